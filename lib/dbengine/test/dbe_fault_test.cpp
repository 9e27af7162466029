// Write faults during a transaction: EIO, ENOSPC, a short write and a failed
// fsync at every write and sync call of one transaction (while its pages
// leave an 8-page cache for the overflow log, and inside its commit), for the
// option words 3, 3|16 and 1|16 (a failed fsync also with 3|16|32 and
// 1|16|32, every file closed after each access). A failure before the commit point returns a
// status and leaves the transaction abortable: after d_trabort the content is
// the one before it, and the transaction then commits (after a failed fsync
// only once the database is opened again: until then every commit is
// refused). A failure inside the commit window ends the process; the next
// open repairs it. Each trial runs
// in a child over in-memory files that tells the parent every change it makes
// to them, so that the parent can open what the child left. Then faults
// inside the automatic recovery of a listed log, and last a real disk-full: a
// child on real files under a small RLIMIT_FSIZE.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/test/dbe_test_util.h"
#include "lib/dbengine/test/dbe_workload_util.h"
#include "lib/dbengine/testing/dbe_crash_env.h"
#include "lib/dbengine/testing/dbe_test_io.h"

// Each trial runs in a forked child, and every page of the sanitizer's stack
// depot that the child writes is a copy-on-write fault. Deep allocation stacks
// fill far more of the depot than six frames do, which still name the caller
// in a report; this file's trials run in about two thirds of the time.
// ASAN_OPTIONS=malloc_context_size=30 brings the deep stacks back.
extern "C" const char* __asan_default_options() { return "malloc_context_size=6"; }

namespace {

namespace fs = std::filesystem;
using namespace dbe_workload;

// --- A layer that tells another process every change it makes ------------------------

enum rec_kind : char { R_OPEN = 'O', R_WRITE = 'W', R_TRUNC = 'T', R_UNLINK = 'U', R_RENAME = 'R', R_MSG = 'M' };

void put_u32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s->push_back(char(v >> (8 * i)));
    }
}

void put_i64(std::string* s, int64_t v) {
    for (int i = 0; i < 8; ++i) {
        s->push_back(char(uint64_t(v) >> (8 * i)));
    }
}

void put_str(std::string* s, const std::string& v) {
    put_u32(s, uint32_t(v.size()));
    *s += v;
}

// Sends one record (kind, a path or text, a number, bytes) whole.
void send_record(int fd, char kind, const std::string& a, int64_t n, const std::string& b) {
    std::string r(1, kind);
    put_str(&r, a);
    put_i64(&r, n);
    put_str(&r, b);
    for (size_t done = 0; done < r.size();) {
        const ssize_t w = ::write(fd, r.data() + done, r.size() - done);
        if (w <= 0) {
            ::_exit(5);
        }
        done += size_t(w);
    }
}

class stream_io : public dbe_io {
public:
    stream_io(dbe_io* base, int fd) : base_(base), fd_(fd) {}

    int open(const char* path, int flags, int mode) override {
        const int fd = base_->open(path, flags, mode);
        if (fd >= 0) {
            paths_[fd] = path;
            if (flags & (O_CREAT | O_TRUNC)) {
                send_record(fd_, R_OPEN, path, flags, "");
            }
        }
        return fd;
    }
    int close(int fd) override {
        paths_.erase(fd);
        return base_->close(fd);
    }
    ssize_t pread(int fd, void* buf, size_t size, int64_t offset) override {
        return base_->pread(fd, buf, size, offset);
    }
    ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) override {
        const ssize_t n = base_->pwrite(fd, buf, size, offset);
        if (n > 0) {
            send_record(fd_, R_WRITE, paths_[fd], offset, std::string(static_cast<const char*>(buf), size_t(n)));
        }
        return n;
    }
    int fsync(int fd) override { return base_->fsync(fd); }
    int fsize(int fd, int64_t* size) override { return base_->fsize(fd, size); }
    int ftruncate(int fd, int64_t length) override {
        const int rc = base_->ftruncate(fd, length);
        if (rc == 0) {
            send_record(fd_, R_TRUNC, paths_[fd], length, "");
        }
        return rc;
    }
    int unlink(const char* path) override {
        const int rc = base_->unlink(path);
        if (rc == 0) {
            send_record(fd_, R_UNLINK, path, 0, "");
        }
        return rc;
    }
    int rename(const char* from, const char* to) override {
        const int rc = base_->rename(from, to);
        if (rc == 0) {
            send_record(fd_, R_RENAME, from, 0, to);
        }
        return rc;
    }
    int exists(const char* path) override { return base_->exists(path); }
    int lock(int fd, int64_t offset, int64_t length, bool on) override { return base_->lock(fd, offset, length, on); }

private:
    dbe_io* base_;
    int fd_;
    std::map<int, std::string> paths_;
};

// Applies the records of a child to files (the child's starting point), and
// collects its messages.
struct replay {
    std::vector<std::string> messages;
    bool ok = true;

    void run(const std::string& data, dbe_mem_io* mem) {
        size_t at = 0;
        auto u32 = [&](uint32_t* v) {
            if (at + 4 > data.size()) {
                return false;
            }
            *v = 0;
            for (int i = 0; i < 4; ++i) {
                *v |= uint32_t(uint8_t(data[at + size_t(i)])) << (8 * i);
            }
            at += 4;
            return true;
        };
        auto str = [&](std::string* s) {
            uint32_t n;
            if (!u32(&n) || at + n > data.size()) {
                return false;
            }
            s->assign(data, at, n);
            at += n;
            return true;
        };
        while (at < data.size()) {
            const char kind = data[at++];
            std::string a, b;
            uint64_t n = 0;
            if (!str(&a) || at + 8 > data.size()) {
                ok = false;
                return;
            }
            for (int i = 0; i < 8; ++i) {
                n |= uint64_t(uint8_t(data[at + size_t(i)])) << (8 * i);
            }
            at += 8;
            if (!str(&b)) {
                ok = false;
                return;
            }
            switch (kind) {
            case R_OPEN: {
                const int fd = mem->open(a.c_str(), int(n) & (O_CREAT | O_TRUNC | O_ACCMODE), 0600);
                mem->close(fd);
                break;
            }
            case R_WRITE: {
                const int fd = mem->open(a.c_str(), O_RDWR, 0);
                mem->pwrite(fd, b.data(), b.size(), int64_t(n));
                mem->close(fd);
                break;
            }
            case R_TRUNC: {
                const int fd = mem->open(a.c_str(), O_RDWR, 0);
                mem->ftruncate(fd, int64_t(n));
                mem->close(fd);
                break;
            }
            case R_UNLINK: mem->unlink(a.c_str()); break;
            case R_RENAME: mem->rename(a.c_str(), b.c_str()); break;
            case R_MSG: messages.push_back(a); break;
            default: ok = false; return;
            }
        }
    }

    bool has(const std::string& prefix) const {
        for (const std::string& m : messages) {
            if (m.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::string get(const std::string& prefix) const {
        for (const std::string& m : messages) {
            if (m.rfind(prefix, 0) == 0) {
                return m.substr(prefix.size());
            }
        }
        return "";
    }
};

void copy_files(const dbe_mem_io& from, dbe_mem_io* to) {
    for (const std::string& p : from.paths()) {
        to->put(p, from.bytes(p));
    }
}

// --- The trials ------------------------------------------------------------------------

enum class fault { eio, enospc, short_write, fsync_eio };

const char* fault_name(fault f) {
    switch (f) {
    case fault::eio: return "EIO";
    case fault::enospc: return "ENOSPC";
    case fault::short_write: return "short write";
    case fault::fsync_eio: return "fsync EIO";
    }
    return "?";
}

void PrintTo(fault f, std::ostream* os) { *os << fault_name(f); }

config fault_workload() {
    config c;
    c.seed = 31;
    c.transactions = 4;
    c.min_ops = 3;
    c.max_ops = 6;
    c.big_txn = 1;
    c.big_ops = 20;
    c.rewrite_txn = 3;
    return c;
}

constexpr int kAllOptions = DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC | DB_OPT_CLOSE_FILES;

void set_options(int word) {
    d_off_opt(kAllOptions, nullptr);
    d_on_opt(word, nullptr);
}

// What happened in one trial, as the parent saw it.
struct trial_outcome {
    std::string fault_text;
    bool ended = false;         // the process ended inside the commit (abort)
    bool in_commit = false;     // it had called d_trend
    bool fired_before = false;  // the fault had fired before d_trend was called
    bool listed = false;        // the commit had reached the activity file
    std::string result;         // the child's RESULT message
    int got = -1;               // the model the reopened files hold
    std::string problems;       // checker, after the reopen
    std::string trouble;        // anything that makes the trial fail
};

class Fault : public ::testing::TestWithParam<std::tuple<int, fault>> {
protected:
    void SetUp() override {
        dbe_layers_install(nullptr);
        ASSERT_FALSE(tmp_.path().empty());
    }

    void TearDown() override {
        d_close(nullptr);
        dbe_io_install(nullptr);
    }

    int option() const { return std::get<0>(GetParam()); }
    fault kind() const { return std::get<1>(GetParam()); }
    bool logged() const { return (option() & DB_OPT_TXLOG) != 0; }
    // The transaction under test: the rewrite, whose pages overflow an 8-page
    // cache into the overflow log (with logging off too) before its commit.
    static int target() { return fault_workload().rewrite_txn; }
    static constexpr int kCachePages = 8;

    // The files after the transactions before the target, made with option
    // word 3 in this process.
    void build_start() {
        dbe_io_install(&start_);
        std::string why;
        ASSERT_EQ(d_setpages(kCachePages, 2), DB_OKAY);
        ASSERT_EQ(create_db("", &why), DB_OKAY) << why;
        for (int k = 1; k < target(); ++k) {
            ASSERT_EQ(run_txn(txns_[size_t(k - 1)], &why), DB_OKAY) << why;
        }
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        dbe_io_install(nullptr);
    }

    // Counts the target transaction's writes and syncs without faults.
    void count_calls(long* writes, long* syncs) {
        dbe_mem_io mem;
        copy_files(start_, &mem);
        dbe_fault_io io(&mem);
        dbe_io_install(&io);
        ASSERT_EQ(d_setpages(kCachePages, 2), DB_OKAY);
        set_options(option());
        ASSERT_EQ(d_open(kDbName, "o", nullptr), DB_OKAY);
        io.reset_counts();
        std::string why;
        ASSERT_EQ(run_txn(txns_[size_t(target() - 1)], &why), DB_OKAY) << why;
        *writes = io.calls(dbe_fault_io::PWRITE);
        *syncs = io.calls(dbe_fault_io::FSYNC);
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        dbe_io_install(nullptr);
    }

    // The child of one trial.
    [[noreturn]] void trial_child(int out, fault f, long nth, const std::string& trace) {
        ::setenv("ORVEL_DBE_CRASH_TRACE", trace.c_str(), 1);
        ::unsetenv("ORVEL_DBE_CRASH_AT");
        dbe_crash_setup();
        auto say = [out](const std::string& m) { send_record(out, R_MSG, m, 0, ""); };
        stream_io stream(&start_, out);
        dbe_fault_io io(&stream);
        dbe_io_install(&io);
        if (d_setpages(kCachePages, 2) != DB_OKAY) {
            say("RESULT setpages failed");
            ::_exit(3);
        }
        set_options(option());
        if (int rc = d_open(kDbName, "o", nullptr); rc != DB_OKAY) {
            say("RESULT open gave " + std::to_string(rc));
            ::_exit(3);
        }
        switch (f) {
        case fault::eio: io.fail(dbe_fault_io::PWRITE, EIO, int(nth)); break;
        case fault::enospc: io.fail(dbe_fault_io::PWRITE, ENOSPC, int(nth)); break;
        case fault::short_write: io.short_write(1, int(nth)); break;
        case fault::fsync_eio: io.fail(dbe_fault_io::FSYNC, EIO, int(nth)); break;
        }
        const txn& t = txns_[size_t(target() - 1)];
        std::string why;
        int rc = d_trbegin("tid", nullptr);
        std::string stage = "d_trbegin";
        for (size_t i = 0; rc == DB_OKAY && i < t.size(); ++i) {
            stage = "operation " + std::to_string(i + 1) + " " + describe(t[i]);
            rc = run_op(t[i], &why);
        }
        if (rc == DB_OKAY) {
            say("COMMIT " + std::to_string(io.fired()));
            stage = "d_trend";
            rc = d_trend(nullptr);
        }
        say("FIRED " + std::to_string(io.fired()));
        if (rc == DB_OKAY) {
            say("RESULT acknowledged");
            d_close(nullptr);
            ::_exit(0);
        }
        io.clear_faults();
        // The trace tells how far the failed attempt came; the rest is not traced.
        ::unsetenv("ORVEL_DBE_CRASH_TRACE");
        dbe_crash_setup();
        say("RESULT " + stage + " gave " + std::to_string(rc));
        // A failed d_trbegin leaves no transaction to abort.
        if (int a = d_trabort(nullptr); a != (stage == "d_trbegin" ? DB_E_TRANS_NOT_ACTIVE : DB_OKAY)) {
            say("ABORT gave " + std::to_string(a));
            ::_exit(0);
        }
        std::string content;
        dump_db(&content);
        if (content != dumps_[size_t(target() - 1)]) {
            say("ABORTED CONTENT " + first_difference(dumps_[size_t(target() - 1)], content));
        }
        const std::string problems = check_db();
        if (!problems.empty()) {
            say("ABORTED CHECK " + problems);
        }
        // A failed sync may have let go of what the task wrote, and a sync
        // again would not say so: every commit is refused until the
        // database is opened again.
        if (f == fault::fsync_eio) {
            std::string refused;
            if (int r = run_txn(t, &refused); r != DB_E_WRITE) {
                say("REFUSAL gave " + std::to_string(r));
                ::_exit(0);
            }
            if (int r = d_close(nullptr); r != DB_E_WRITE) {
                say("CLOSE gave " + std::to_string(r));
                ::_exit(0);
            }
            if (int r = d_open(kDbName, "o", nullptr); r != DB_OKAY) {
                say("REOPEN gave " + std::to_string(r));
                ::_exit(0);
            }
        }
        // The task goes on: the same transaction now commits.
        if (int r = run_txn(t, &why); r != DB_OKAY) {
            say("RETRY gave " + std::to_string(r) + " " + why);
            ::_exit(0);
        }
        say("RETRY ok");
        d_close(nullptr);
        ::_exit(0);
    }

    trial_outcome trial(fault f, long nth) {
        trial_outcome o;
        o.fault_text = std::string(fault_name(f)) + " at call " + std::to_string(nth);
        const std::string trace = tmp_.path() + "/trace";
        ::unlink(trace.c_str());
        int fds[2];
        if (::pipe(fds) != 0) {
            o.trouble = "no pipe";
            return o;
        }
        // Nothing buffered may be written twice by the child.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            trial_child(fds[1], f, nth, trace);
        }
        ::close(fds[1]);
        std::string data;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                break;
            }
            data.append(buf, size_t(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);

        dbe_mem_io after;
        copy_files(start_, &after);
        replay r;
        r.run(data, &after);
        if (!r.ok) {
            o.trouble = "the child's records are cut";
            return o;
        }
        o.result = r.get("RESULT ");
        o.in_commit = r.has("COMMIT ");
        o.fired_before = o.in_commit && r.get("COMMIT ") != "0";
        for (std::ifstream in(trace); in;) {
            std::string l;
            std::getline(in, l);
            o.listed = o.listed || l == "trend.taf_add";
        }
        const int before = target() - 1, after_k = target();
        int lo = before, hi = after_k;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) {
            o.ended = true;
            if (!o.in_commit) {
                o.trouble += "the process ended outside d_trend; ";
            } else if (logged() && !o.listed) {
                o.trouble += "a failure before the commit point ended the process; ";
            }
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            if (o.result == "acknowledged") {
                lo = hi = after_k;
                // A short write may be completed by writing the rest; a failed
                // call may not be acknowledged.
                if (r.get("FIRED ") != "0" && f != fault::short_write) {
                    o.trouble += "the commit was acknowledged although a call failed; ";
                }
            } else {
                if (o.in_commit && o.listed) {
                    o.trouble += "a failure after the commit point returned a status; ";
                }
                // A sync that failed before d_trend (a file closed after an
                // access) makes it refuse before it writes anything.
                if (!logged() && o.in_commit && !o.fired_before) {
                    o.trouble += "an unlogged commit failure returned a status; ";
                }
                for (const std::string& m : r.messages) {
                    if (m.rfind("ABORTED ", 0) == 0 || m.rfind("ABORT gave", 0) == 0 || m.rfind("RETRY gave", 0) == 0 ||
                        m.rfind("REFUSAL gave", 0) == 0 || m.rfind("CLOSE gave", 0) == 0 ||
                        m.rfind("REOPEN gave", 0) == 0) {
                        o.trouble += m + "; ";
                    }
                }
                lo = hi = after_k;  // the retry committed
            }
        } else {
            o.trouble += "the child ended with status " + std::to_string(status) + "; ";
            return o;
        }

        // The next open (recovery runs) must find the content before or after.
        dbe_io_install(&after);
        set_options(DB_OPT_REUSE | DB_OPT_TXLOG);
        const int rc = d_open(kDbName, "o", nullptr);
        if (rc != DB_OKAY) {
            o.trouble += "open after the trial gave " + std::to_string(rc) + "; ";
        } else {
            o.problems = check_db();
            std::string content;
            dump_db(&content);
            o.got = match(dumps_, content, lo, hi);
            d_close(nullptr);
            const bool sound = o.problems.empty() && o.got >= lo && o.got <= hi;
            if (!sound && !(o.ended && !logged())) {
                o.trouble += "reopened content is model " + std::to_string(o.got) + " (wanted " + std::to_string(lo) +
                             ".." + std::to_string(hi) + ")" + (o.problems.empty() ? "" : ", checker: " + o.problems) +
                             "; " + (o.got < 0 ? first_difference(dumps_[size_t(hi)], content) : "");
            }
        }
        dbe_io_install(nullptr);
        return o;
    }

    temp_dir tmp_;  // the crash trace of a trial
    const std::vector<txn> txns_ = generate(fault_workload());
    const std::vector<std::string> dumps_ = model_dumps(txns_);
    dbe_mem_io start_;
};

// The fault at every write (or sync) call of the transaction.
TEST_P(Fault, AtEveryCallOfATransaction) {
    build_start();
    long writes = 0, syncs = 0;
    count_calls(&writes, &syncs);
    ASSERT_GT(writes, 0);
    if (option() & DB_OPT_FORCE_SYNC) {
        EXPECT_GT(syncs, 0) << "option 16 forces nothing";
    } else {
        // Without option 16 a transaction forces nothing: no sync can fail.
        EXPECT_EQ(syncs, 0);
    }
    const long calls = kind() == fault::fsync_eio ? syncs : writes;
    int failures = 0, returned = 0, ended = 0, acknowledged = 0, unlogged_sound = 0;
    std::map<std::string, int> unlogged_damage;
    for (long nth = 1; nth <= calls; ++nth) {
        const trial_outcome o = trial(kind(), nth);
        if (o.ended) {
            ++ended;
        } else if (o.result == "acknowledged") {
            ++acknowledged;
        } else {
            ++returned;
        }
        if (o.ended && !logged()) {
            // Without the log nothing can complete a half-written commit: the
            // process ends so that the caller's own state, not the engine,
            // repairs it. Counted, not asserted.
            if (o.got == target() - 1 || o.got == target()) {
                ++unlogged_sound;
            } else {
                ++unlogged_damage[o.problems.empty() ? "mixed content" : "damaged (checker)"];
            }
        }
        if (!o.trouble.empty() && ++failures <= 10) {
            ADD_FAILURE() << o.fault_text << ": " << o.trouble;
        }
    }
    EXPECT_EQ(failures, 0) << "of " << calls << " trials";
    std::printf("option word %d, %s: %ld calls; %d returned a status, %d ended the process, %d acknowledged\n",
                option(), fault_name(kind()), calls, returned, ended, acknowledged);
    if (!logged() && ended > 0) {
        std::printf("  unlogged commits that ended the process: %d left the content before or after", unlogged_sound);
        for (const auto& [what, n] : unlogged_damage) {
            std::printf(", %d %s", n, what.c_str());
        }
        std::printf("\n");
    }
}

std::string trial_name(const ::testing::TestParamInfo<std::tuple<int, fault>>& i) {
    static const char* const kinds[] = {"Eio", "Enospc", "ShortWrite", "FsyncEio"};
    return "Word" + std::to_string(std::get<0>(i.param)) + kinds[int(std::get<1>(i.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Fault,
    ::testing::Combine(::testing::Values(DB_OPT_REUSE | DB_OPT_TXLOG, DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC,
                                         DB_OPT_REUSE | DB_OPT_FORCE_SYNC),
                       ::testing::Values(fault::eio, fault::enospc, fault::short_write, fault::fsync_eio)),
    trial_name);

// Every file closed after each access (option 32): each close syncs what the
// task wrote, inside the commit too, logged or not.
INSTANTIATE_TEST_SUITE_P(ClosingFiles, Fault,
                         ::testing::Combine(::testing::Values(DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC |
                                                                  DB_OPT_CLOSE_FILES,
                                                              DB_OPT_REUSE | DB_OPT_FORCE_SYNC | DB_OPT_CLOSE_FILES),
                                            ::testing::Values(fault::fsync_eio)),
                         trial_name);

// --- Faults inside the automatic recovery ---------------------------------------------------

// A commit that ended right after its log was listed leaves work for the
// recovery at the next open. A write or sync of that recovery fails: the open
// returns the status, and the open after it completes the commit.
TEST(RecoveryFault, AtEveryCallOfTheRecovery) {
    dbe_layers_install(nullptr);
    const std::vector<txn> txns = generate(fault_workload());
    const std::vector<std::string> dumps = model_dumps(txns);
    const int k = fault_workload().rewrite_txn;

    // The files before the transaction, and the record of its commit.
    dbe_mem_io mem;
    dbe_io_install(&mem);
    std::string why;
    ASSERT_EQ(d_setpages(8, 2), DB_OKAY);
    ASSERT_EQ(create_db("", &why), DB_OKAY) << why;
    for (int t = 1; t < k; ++t) {
        ASSERT_EQ(run_txn(txns[size_t(t - 1)], &why), DB_OKAY) << why;
    }
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    for (const op& o : txns[size_t(k - 1)]) {
        ASSERT_EQ(run_op(o, &why), DB_OKAY) << why;
    }
    dbe_mem_io before;
    copy_files(mem, &before);
    mem.clear_events();
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    const std::vector<dbe_mem_io::event> events = mem.events();
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    dbe_io_install(nullptr);

    // The files as a crash right after the listing leaves them.
    dbe_mem_io crashed;
    copy_files(before, &crashed);
    bool listed = false;
    for (const auto& e : events) {
        crashed.apply(e);
        if (e.kind == dbe_mem_io::event::write && e.path.find("recdb.taf") != std::string::npos) {
            listed = true;
            break;
        }
    }
    ASSERT_TRUE(listed) << "the commit never wrote the activity file";

    auto open_counted = [&](dbe_fault_io::op o, int err, long nth, int* status, long* calls) {
        dbe_mem_io files;
        copy_files(crashed, &files);
        dbe_fault_io io(&files);
        dbe_io_install(&io);
        if (nth > 0) {
            io.fail(o, err, int(nth));
        }
        *status = d_open(kDbName, "o", nullptr);
        *calls = io.calls(o);
        const bool fired = io.fired() > 0;
        d_close(nullptr);
        io.clear_faults();
        std::string trouble;
        if (fired && *status == DB_OKAY) {
            trouble += "the open succeeded although its recovery failed; ";
        }
        // The next open completes the commit.
        if (int rc = d_open(kDbName, "o", nullptr); rc != DB_OKAY) {
            trouble += "the next open gave " + std::to_string(rc) + "; ";
        } else {
            const std::string problems = check_db();
            std::string content;
            dump_db(&content);
            d_close(nullptr);
            if (!problems.empty() || content != dumps[size_t(k)]) {
                trouble += "after the next open: " + problems + first_difference(dumps[size_t(k)], content);
            }
        }
        dbe_io_install(nullptr);
        return trouble;
    };

    int status = 0;
    long writes = 0, syncs = 0;
    EXPECT_EQ(open_counted(dbe_fault_io::PWRITE, 0, 0, &status, &writes), "");
    ASSERT_EQ(status, DB_OKAY);
    open_counted(dbe_fault_io::FSYNC, 0, 0, &status, &syncs);
    ASSERT_GT(writes, 1) << "the open replayed nothing";
    int failures = 0;
    for (long i = 1; i <= writes; ++i) {
        for (int err : {EIO, ENOSPC}) {
            long calls = 0;
            const std::string t = open_counted(dbe_fault_io::PWRITE, err, i, &status, &calls);
            if (!t.empty() && ++failures <= 10) {
                ADD_FAILURE() << std::strerror(err) << " at write " << i << " of the recovery: " << t;
            }
        }
    }
    for (long i = 1; i <= syncs; ++i) {
        long calls = 0;
        const std::string t = open_counted(dbe_fault_io::FSYNC, EIO, i, &status, &calls);
        if (!t.empty() && ++failures <= 10) {
            ADD_FAILURE() << "EIO at sync " << i << " of the recovery: " << t;
        }
    }
    EXPECT_EQ(failures, 0);
    std::printf("recovery: %ld writes, %ld syncs, each failed once\n", writes, syncs);
}

// --- A real disk-full ---------------------------------------------------------------------

// The workload on real files in a child whose files may not grow past a
// limit (RLIMIT_FSIZE, SIGXFSZ ignored: writes fail with EFBIG or stop
// short). Each limit ends in a clean status (the transaction aborts to the
// content before it) or in the end of the process inside a commit, which the
// next open repairs; never in a damaged database.
class DiskFull : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        dbe_io_install(nullptr);
        dbe_layers_install(nullptr);
        ASSERT_FALSE(root_.empty());
        const std::string t = root_ + "/template";
        fs::create_directories(t);
        std::string why;
        ASSERT_EQ(create_db(t, &why), DB_OKAY) << why;
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
    }

    void TearDown() override { d_close(nullptr); }

    [[noreturn]] void child(int out, const std::string& dir, long limit) {
        auto say = [out](const std::string& m) {
            const std::string line = m + "\n";
            if (::write(out, line.data(), line.size()) < 0) {
                ::_exit(5);
            }
        };
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit rl = {rlim_t(limit), rlim_t(limit)};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) {
            say("FAIL setrlimit");
            ::_exit(3);
        }
        d_setpages(8, 2);
        set_options(GetParam());
        d_dbwdir(dir.c_str(), nullptr);
        if (int rc = d_open(kDbName, "o", nullptr); rc != DB_OKAY) {
            say("OPEN " + std::to_string(rc));
            ::_exit(0);
        }
        for (size_t k = 0; k < txns_.size(); ++k) {
            std::string why;
            int rc = d_trbegin("tid", nullptr);
            const bool begun = rc == DB_OKAY;
            for (size_t i = 0; rc == DB_OKAY && i < txns_[k].size(); ++i) {
                rc = run_op(txns_[k][i], &why);
            }
            if (rc == DB_OKAY) {
                rc = d_trend(nullptr);
            }
            if (rc == DB_OKAY) {
                say("ACK " + std::to_string(k + 1));
                continue;
            }
            say("STATUS " + std::to_string(rc) + " in transaction " + std::to_string(k + 1));
            if (begun && d_trabort(nullptr) != DB_OKAY) {
                say("FAIL d_trabort");
                ::_exit(0);
            }
            std::string content;
            dump_db(&content);
            if (content != dumps_[k]) {
                say("FAIL after d_trabort the content is not the one before: " + first_difference(dumps_[k], content));
            }
            if (const std::string p = check_db(); !p.empty()) {
                say("FAIL after d_trabort the checker finds: " + p);
            }
            ::_exit(0);
        }
        d_close(nullptr);
        ::_exit(0);
    }

    temp_dir tmp_;
    const std::string root_ = tmp_.path();
    const std::vector<txn> txns_ = generate(fault_workload());
    const std::vector<std::string> dumps_ = model_dumps(txns_);
};

TEST_P(DiskFull, EndsCleanOrRepairable) {
    int failures = 0, statuses = 0, ended = 0, completed = 0;
    for (long limit = 2048; limit <= 20480; limit += 512) {
        const std::string dir = root_ + "/db";
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::copy(root_ + "/template", dir, fs::copy_options::recursive);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            child(fds[1], dir, limit);
        }
        ::close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
            text.append(buf, size_t(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        int acked = 0;
        std::string trouble;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("ACK ", 0) == 0) {
                acked = std::atoi(l.c_str() + 4);
            } else if (l.rfind("FAIL", 0) == 0) {
                trouble += l + "; ";
            }
        }
        int lo = acked, hi = acked;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) {
            ++ended;
            hi = std::min(acked + 1, int(txns_.size()));
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            if (acked == int(txns_.size())) {
                ++completed;
            } else {
                ++statuses;
            }
        } else {
            trouble += "the child ended with status " + std::to_string(status) + "; ";
        }
        ASSERT_EQ(d_dbwdir(dir.c_str(), nullptr), DB_OKAY);
        set_options(DB_OPT_REUSE | DB_OPT_TXLOG);
        if (int rc = d_open(kDbName, "o", nullptr); rc != DB_OKAY) {
            trouble += "the next open gave " + std::to_string(rc) + "; ";
        } else {
            const std::string problems = check_db();
            std::string content;
            dump_db(&content);
            d_close(nullptr);
            const int got = match(dumps_, content, lo, hi);
            if (!problems.empty() || got < lo || got > hi) {
                trouble += "reopened: model " + std::to_string(got) + " (wanted " + std::to_string(lo) + ".." +
                           std::to_string(hi) + ") " + problems;
            }
        }
        if (!trouble.empty() && ++failures <= 10) {
            ADD_FAILURE() << "file size limit " << limit << ": " << trouble;
        }
    }
    EXPECT_EQ(failures, 0);
    std::printf("option word %d under RLIMIT_FSIZE: %d clean statuses, %d ended the process, %d completed\n",
                GetParam(), statuses, ended, completed);
}

INSTANTIATE_TEST_SUITE_P(OptionWords, DiskFull,
                         ::testing::Values(DB_OPT_REUSE | DB_OPT_TXLOG,
                                           DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC),
                         [](const ::testing::TestParamInfo<int>& i) { return "Word" + std::to_string(i.param); });

}  // namespace
