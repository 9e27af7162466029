// A lock manager for the tests: a loopback TCP server in a thread that
// publishes its address in its shared-memory section the way the client
// finds it, speaks the message framing, records every message it receives
// and answers as the test scripts it.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/filemap.h"

namespace dbe_testing {

// One message as the lock manager received it.
struct lm_message {
    uint32_t kind = 0;
    uint32_t user = 0;
    std::vector<uint8_t> bytes;  // the whole message, length word included

    uint32_t word(size_t at) const;
    // Kinds 1, 2 and 4: the (file identity, character) pairs.
    std::vector<std::pair<uint16_t, char>> pairs() const;
    // Kind 3: the file paths; kind 5: the log path; kind 9: the user identity.
    std::vector<std::string> paths() const;
    std::string text() const;
};

// An answer to a request of kind 1 or 3, length word included: status, word
// 1 (grant flag or first opener), the entries (file counters as {identity,
// known, new} triples, or file identities) and, for -5, the log name.
std::vector<uint8_t> lm_answer(uint32_t kind, int32_t status, uint32_t word1 = 0,
                               const std::vector<uint32_t>& entries = {}, size_t entry_words = 1,
                               const std::string& log = "");

class FakeLockManager {
public:
    // Listens on the loopback address of the family (AF_INET or AF_INET6),
    // publishes it under a name of its own and sets LOCKMGR to that name.
    explicit FakeLockManager(int family = AF_INET);
    ~FakeLockManager();
    FakeLockManager(const FakeLockManager&) = delete;
    FakeLockManager& operator=(const FakeLockManager&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // The registration's answer (default: status 0, user number 7).
    void registration(int16_t status, int16_t user = 7);
    // Answers for the next requests of a kind (1 or 3), in order; once they
    // are used up a request is granted: kind 1 with the grant flag, kind 3
    // with new identities 1, 2, ... (not first opener). With hang_up the
    // connection is closed after those bytes.
    void script(uint32_t kind, std::vector<uint8_t> answer, bool hang_up = false);
    // Kind 3 grants name the task the first opener.
    void first_opener(bool on);

    std::vector<lm_message> received() const;
    std::vector<uint32_t> kinds() const;
    // Waits until at least count messages arrived; false after ms.
    bool wait_messages(size_t count, int ms = 5000) const;
    // Waits until no client is connected; false after ms.
    bool wait_disconnected(int ms = 5000) const;
    int connections() const;
    // The address family of the last client's socket as accepted.
    int peer_family() const;

private:
    void run();
    bool serve(int fd);
    bool answer(int fd, const lm_message& m);

    int family_;
    std::string name_;
    std::string path_;
    bool ok_ = false;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    HANDLE file_ = nullptr;
    HANDLE map_ = nullptr;
    void* view_ = nullptr;
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<lm_message> received_;
    struct scripted {
        std::vector<uint8_t> bytes;
        bool hang_up = false;
    };
    std::deque<scripted> script1_, script3_;
    int16_t reg_status_ = 0;
    int16_t reg_user_ = 7;
    bool first_opener_ = false;
    uint32_t next_id_ = 1;
    int connections_ = 0;
    bool connected_ = false;
    int peer_family_ = 0;
};

}  // namespace dbe_testing
