// Test helpers for the file utilities: a temporary directory removed with
// everything in it, small file helpers, and a way to interrupt a thread that
// is blocked in read().
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace fileutl_testing {

using orvel_testing::remove_tree;
using orvel_testing::TempDir;

void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
void make_dir(const std::string& path);
// lstat succeeds.
bool present(const std::string& path);
// Relative paths of every object below root, sorted; directories end in "/",
// links in "@".
std::vector<std::string> tree(const std::string& root);

// The calling thread's kernel id.
pid_t thread_id();
// Installs a SIGUSR1 handler without SA_RESTART for the caller's lifetime.
class InterruptingSignal {
public:
    InterruptingSignal();
    ~InterruptingSignal();
    // Waits until thread tid is blocked in read(), interrupts it and waits
    // until the handler has run; count times.
    void interrupt_read(pid_t tid, int count);

private:
    struct Saved;
    Saved* saved_;
};

}  // namespace fileutl_testing
