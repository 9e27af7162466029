// A procedure that a later part of the agent installs into the core.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

// One installed procedure (a std::function type), taken by copy so that it
// is called unlocked. The libraries above install theirs from static
// initializers, which in a static link may run before this library's own:
// a hook is declared constinit, so that it is made before any initializer
// runs and no later construction empties it.
template <class Proc>
class kxa_hook {
public:
    constexpr kxa_hook() = default;
    kxa_hook(const kxa_hook&) = delete;
    kxa_hook& operator=(const kxa_hook&) = delete;

    // Installs proc (an empty one: none).
    void set(Proc proc) {
        std::lock_guard<std::mutex> hold(mutex_);
        proc_ = std::move(proc);
    }
    // The installed procedure; empty when none is.
    Proc get() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return proc_ ? *proc_ : Proc();
    }

private:
    mutable std::mutex mutex_;
    std::optional<Proc> proc_;
};
