// kesto_agent whose view database's files go through a layer that fails one
// read or one sync on command, for end-to-end runs of what the failure leaves
// behind. The command is the file ORVEL_FAULT_PLAN names, which the test
// writes and the layer looks at before each read and sync and at each forget:
//
//   after <k>   after the k-th forget of an element by an update listener
//               (k from 1), the next read the forgetting thread makes of the
//               view database's files fails (a disk that answers a read with
//               EIO once: the bytes stay on it)
//   fsync <n>   the n-th sync of the view database's files (n from 1),
//               counted from when the command was written or, for a plan
//               there when the agent starts, from its start, fails with EIO
//               (as the kernel fails one: the engine takes what it wrote
//               since the last good sync for lost)
//
// Any other text, or no file, fails nothing. So that the next read does go
// to the files, the engine's page cache is emptied first, as an aborted write
// transaction empties it. The failure appends "<command> <file>" to
// "<plan>.fired". A command fails one call at most.
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "agent/kxagent_startup.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/ns/testing/ns_testing.h"

namespace {

class Faults : public dbe_fault_io {
public:
    explicit Faults(std::string plan) : dbe_fault_io(dbe_io_posix()), plan_(std::move(plan)) {}

    // An update listener forgot an element on this thread, which holds no
    // lock of the view database.
    void forgot() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            look_at_plan();
            if (after_ <= 0 || ++forgets_ != after_) return;
        }
        // A write transaction that fails is aborted, and the engine's page
        // cache goes with it: the scope's oid names none.
        (void)kesto_db_mark_lr_scope_removed(&TBS_OID_NULL);
        std::lock_guard<std::mutex> hold(mutex_);
        armed_ = true;
        thread_ = pthread_self();
    }

    ssize_t pread(int fd, void* buf, size_t size, int64_t offset) override {
        if (read_fails(fd)) {
            errno = EIO;
            return -1;
        }
        return dbe_fault_io::pread(fd, buf, size, offset);
    }

    int fsync(int fd) override {
        std::lock_guard<std::mutex> hold(mutex_);
        look_at_plan();
        const int had = fired();
        const int rc = dbe_fault_io::fsync(fd);
        if (fired() != had) say_fired(fd);
        return rc;
    }

private:
    // Whether this read fails; a failure is reported.
    bool read_fails(int fd) {
        std::lock_guard<std::mutex> hold(mutex_);
        look_at_plan();
        if (!armed_ || !pthread_equal(thread_, pthread_self())) return false;
        armed_ = false;
        say_fired(fd);
        return true;
    }

    void say_fired(int fd) { std::ofstream(plan_ + ".fired", std::ios::app) << command_ << " " << path_of(fd) << "\n"; }

    // Takes a command written since the last look. Mutex held.
    void look_at_plan() {
        struct stat st {};
        if (::stat(plan_.c_str(), &st) != 0) st = {};
        const std::string seen = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" +
                                 std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
        if (seen == seen_) return;
        seen_ = seen;
        std::ifstream in(plan_);
        std::string word;
        long k = -1;
        command_.clear();
        if (in >> word >> k && (word == "after" || word == "fsync") && k > 0) command_ = word + " " + std::to_string(k);
        after_ = word == "after" && !command_.empty() ? k : -1;
        forgets_ = 0;
        armed_ = false;
        clear_faults();
        if (word == "fsync" && !command_.empty()) fail(FSYNC, EIO, static_cast<int>(k));
    }

    const std::string plan_;
    std::mutex mutex_;
    std::string seen_;
    std::string command_;
    long after_ = -1;
    long forgets_ = 0;
    bool armed_ = false;
    pthread_t thread_{};
};

}  // namespace

int main(int argc, char** argv) {
    const char* plan = std::getenv("ORVEL_FAULT_PLAN");
    if (plan == nullptr || *plan == '\0') return kesto_agent_main(argc, argv);
    // Never destroyed: the engine reads through it to the process's last
    // exit handler.
    static Faults* const faults = new Faults(plan);
    dbe_io_install(faults);
    ns_testing::set_invalidated_for_test([](const tbs_uuid_t*, const tbs_oid_t*, const char* name) {
        if (name != nullptr) faults->forgot();
    });
    return kesto_agent_main(argc, argv);
}
