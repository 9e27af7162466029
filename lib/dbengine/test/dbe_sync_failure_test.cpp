// A sync that fails the way Linux fails it, then a power cut. Each seeded
// power-cut workload (option word 3|16, and 3|16|32, which closes each file
// after every access) runs once for every fsync it makes, of
// a file or a directory, that one failing; then the automatic recovery of a
// listed log runs once for every fsync it makes, that one failing, and the
// workload goes on after it.
//
// The fault is what the kernel does when the write-back of a file's pages
// fails (a disk with a passing write error: a thin-provisioned volume that
// fills, a flaky device, a network block device that drops): fsync reports
// the error once; the pages are marked clean, so their bytes still read back
// from the page cache but never reach the disk unless written again, and a
// later fsync of the file returns 0 without writing them, through the same
// descriptor or through one opened after a close, which never sees the
// error. Two page caches: a later write into such a page makes the whole
// 4 KiB page dirty again (the kernel's unit of write-back), or only its own
// bytes (the harshest case: what else the page held never reaches the disk).
// A directory whose sync fails lets go of the name changes in it alike.
//
// The caller does what a careful one does: a failed transaction is aborted
// and run again; refused again, the database is closed and opened again
// first. A failure inside the commit window ends the process, and the next
// open recovers. Each run happens in a child process over in-memory files
// that streams its record to the parent, so that the record outlives the
// process. From the record the parent builds the images a power cut could
// leave at every moment after the failure, names durable only once their
// directory is synced: what the syncs made durable alone, at every moment;
// with every later write, and with a seeded part of them, before each sync
// and at each step of the caller. Every image must open sound and hold every
// acknowledged transaction, and every transaction must in the end be
// acknowledged.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/test/dbe_power_util.h"
#include "lib/dbengine/test/dbe_workload_util.h"
#include "lib/dbengine/testing/dbe_power_cut.h"
#include "lib/dbengine/testing/dbe_test_io.h"

// Each run happens in a forked child: shallow allocation stacks spare the
// children copying the sanitizer's stack depot (ASAN_OPTIONS=
// malloc_context_size=30 brings the deep stacks back).
extern "C" const char* __asan_default_options() { return "malloc_context_size=6"; }

namespace {

using namespace dbe_workload;
using namespace dbe_power;
using event = dbe_mem_io::event;

constexpr int kWord = DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC;
// Every file closed after each access: each close syncs what the task
// wrote, inside the commit too.
constexpr int kClosingWord = kWord | DB_OPT_CLOSE_FILES;
// Attempts at one transaction (the database opened again before every
// second one) before the caller gives up.
constexpr int kAttempts = 6;

// A step of the caller, after `at` events of the record: 'c' d_trend called
// for transaction t, 'a' it returned 0, 'f' it failed; 'r' an open found the
// content of model t; 'e' every transaction acknowledged; 'x' the caller
// could not go on (t: the transaction).
struct mark {
    size_t at;
    char kind;
    int t;
};

// One run: the record, the caller's steps, and how each process ended.
struct run {
    std::vector<event> events;
    std::vector<mark> marks;
    std::vector<std::string> notes;  // the caller's words for its 'x' marks
    int ended_in_commit = 0;         // processes that ended (abort)
    std::string trouble;
};

bool is_sync(const event& e) {
    return e.kind == event::sync || e.kind == event::dir_sync || e.kind == event::sync_failed ||
           e.kind == event::dir_sync_failed;
}

// What the images at a moment must hold: the models lo..hi.
std::pair<int, int> models_at(const std::vector<mark>& marks, int acked, size_t cut) {
    bool committing = false;
    for (const mark& m : marks) {
        if (m.kind == 'c' ? m.at >= cut : m.at > cut) {
            continue;
        }
        switch (m.kind) {
        case 'c': committing = true; break;
        case 'a':
        case 'r':
            acked = m.t;
            committing = false;
            break;
        case 'f': committing = false; break;
        default: break;
        }
    }
    return {acked, committing ? acked + 1 : acked};
}

// Whether the event at index i happened between a call of d_trend and its
// return (or the end of its process).
bool in_commit(const std::vector<mark>& marks, size_t i) {
    bool inside = false;
    for (const mark& m : marks) {
        if (m.at > i) {
            break;
        }
        inside = m.kind == 'c';
    }
    return inside;
}

// The page cache's unit of write-back again (dbe_write_back), the workload's
// seed and the option word.
using sweep_case = std::tuple<int64_t, unsigned, int>;

class SyncFailure : public ::testing::TestWithParam<sweep_case> {
protected:
    void SetUp() override {
        dbe_layers_install(nullptr);
        dbe_io_install(nullptr);
    }
    void TearDown() override {
        d_close(nullptr);
        dbe_io_install(nullptr);
    }

    int64_t unit() const { return std::get<0>(GetParam()); }
    static int word() { return std::get<2>(GetParam()); }
    static config seeded() {
        config c = workload();
        c.seed = std::get<1>(GetParam());
        // Every file closed after each access makes the fsyncs many times as
        // many: two transactions, the big one and a rewriting one, keep the
        // sweep's time within twice the others'.
        if (word() & DB_OPT_CLOSE_FILES) {
            c.transactions = 2;
            c.big_txn = 1;
            c.rewrite_txn = 2;
        }
        return c;
    }

    // The database as made, whole on disk, for each option word.
    static const files& made() {
        static std::map<int, files> by_word;
        auto [it, fresh] = by_word.try_emplace(word());
        if (!fresh) {
            return it->second;
        }
        it->second = [] {
            dbe_mem_io mem;
            dbe_io_install(&mem);
            std::string why;
            files out;
            EXPECT_EQ(d_setpages(8, 2), DB_OKAY);
            d_off_opt(kClosingWord, nullptr);
            d_on_opt(word(), nullptr);
            EXPECT_EQ(create_db("", &why), DB_OKAY) << why;
            EXPECT_EQ(d_close(nullptr), DB_OKAY);
            for (const std::string& p : mem.paths()) {
                out[p] = mem.bytes(p);
            }
            dbe_io_install(nullptr);
            return out;
        }();
        return it->second;
    }

    // --- The child ---------------------------------------------------------------------

    // Runs transactions from..n on the open database as the caller does.
    void drive(int from, const std::function<void(char, int)>& say) {
        std::string why;
        for (int t = from; t <= int(txns().size()); ++t) {
            for (int attempt = 0;; ++attempt) {
                if (attempt == kAttempts) {
                    say('x', t);
                    return;
                }
                if (attempt >= 2 && attempt % 2 == 0) {
                    d_close(nullptr);
                    if (d_open(kDbName, "o", nullptr) != DB_OKAY) {
                        continue;
                    }
                }
                if (d_trbegin("tid", nullptr) != DB_OKAY) {
                    continue;
                }
                bool ran = true;
                for (const op& o : txns()[size_t(t - 1)]) {
                    if (run_op(o, &why) != DB_OKAY) {
                        ran = false;
                        break;
                    }
                }
                if (ran) {
                    say('c', t);
                    if (d_trend(nullptr) == DB_OKAY) {
                        say('a', t);
                        break;
                    }
                    say('f', t);
                }
                d_trabort(nullptr);
            }
        }
        say('e', int(txns().size()));
    }

    // One process of a run: the files are those of start and the record so
    // far; the fail_nth-th fsync from here fails (0: none). It opens the
    // database (automatic recovery runs), finds which model the files hold
    // (acked, or acked + 1 while a commit was under way), and runs the
    // transactions after it.
    [[noreturn]] void child(const files& start, const run& so_far, int fail_nth, int acked, bool committing, int ev_fd,
                            int mark_fd) {
        dbe_mem_io mem;
        mem.set_redirty_unit(unit());
        for (const auto& [path, bytes] : start) {
            mem.put(path, bytes);
        }
        for (const event& e : so_far.events) {
            mem.apply(e);
        }
        mem.clear_events();
        mem.stream_to(ev_fd);
        dbe_fault_io io(&mem);
        if (fail_nth > 0) {
            io.fail(dbe_fault_io::FSYNC, EIO, fail_nth);
        }
        dbe_io_install(&io);
        d_off_opt(kClosingWord, nullptr);
        d_on_opt(word(), nullptr);
        auto say = [&](char kind, int t) { dprintf(mark_fd, "%c %d %zu\n", kind, t, mem.events().size()); };
        int rc = DB_OKAY;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if ((rc = d_open(kDbName, "o", nullptr)) == DB_OKAY) {
                break;
            }
        }
        if (rc != DB_OKAY) {
            dprintf(mark_fd, "x %d %zu no open: %d\n", acked, mem.events().size(), rc);
            ::_exit(0);
        }
        std::string content;
        dump_db(&content);
        const std::string problems = check_db();
        const int got = match(dumps(), content, acked, committing ? acked + 1 : acked);
        if (!problems.empty() || got < acked || got > (committing ? acked + 1 : acked)) {
            dprintf(mark_fd, "x %d %zu the open found model %d: %s\n", acked, mem.events().size(), got,
                    problems.substr(0, problems.find('\n')).c_str());
            ::_exit(0);
        }
        say('r', got);
        drive(got + 1, say);
        d_close(nullptr);
        ::_exit(0);
    }

    // --- The parent --------------------------------------------------------------------

    static std::string read_all(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A run from start (acked: the model it holds) with the fail_nth-th
    // fsync failing; each process that ends inside a commit is followed by
    // one that opens what it left.
    run run_with(const files& start, int acked, int fail_nth) {
        run r;
        bool committing = false;
        for (int process = 0; process < 3; ++process) {
            const std::string ev_path = tmp_.path() + "/events", mark_path = tmp_.path() + "/marks";
            const int ev_fd = ::open(ev_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int mark_fd = ::open(mark_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (ev_fd < 0 || mark_fd < 0) {
                r.trouble = "no record files";
                return r;
            }
            // Nothing buffered may be written twice by the child.
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                child(start, r, process == 0 ? fail_nth : 0, acked, committing, ev_fd, mark_fd);
            }
            ::close(ev_fd);
            ::close(mark_fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            const size_t base = r.events.size();
            if (!dbe_mem_io::read_stream(read_all(ev_path), &r.events)) {
                r.trouble = "the child's record is cut";
                return r;
            }
            std::istringstream marks(read_all(mark_path));
            for (std::string line; std::getline(marks, line);) {
                mark m{0, line[0], 0};
                std::istringstream l(line.substr(1));
                l >> m.t >> m.at;
                m.at += base;
                r.marks.push_back(m);
                if (m.kind == 'x') {
                    std::string rest;
                    std::getline(l, rest);
                    r.notes.push_back("transaction " + std::to_string(m.t) + ":" + rest);
                }
            }
            std::tie(acked, std::ignore) = models_at(r.marks, acked, r.events.size());
            committing = !r.marks.empty() && r.marks.back().kind == 'c';
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && committing) {
                ++r.ended_in_commit;
                continue;
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                r.trouble = "a process ended with status " + std::to_string(status);
            }
            return r;
        }
        r.trouble = "the commit ended the process every time";
        return r;
    }

    // The outcome of the images of one run after its failure.
    struct tally {
        int images = 0;
        std::map<verdict, int> counts;
        std::string first;  // the first image that was not sound
    };

    // The images of a run at every moment after its first failed sync.
    tally images_after_failure(const files& start, int acked, const run& r, uint32_t seed) {
        tally out;
        const auto failed = std::find_if(r.events.begin(), r.events.end(), [](const event& e) {
            return e.kind == event::sync_failed || e.kind == event::dir_sync_failed;
        });
        if (failed == r.events.end()) {
            out.first = "no sync failed";
            return out;
        }
        const size_t from = size_t(failed - r.events.begin()) + 1;
        std::vector<bool> step(r.events.size() + 1, false);
        for (const mark& m : r.marks) {
            step[std::min(m.at, r.events.size())] = true;
        }
        step[r.events.size()] = true;
        std::mt19937 rng(seed);
        int torn = 0;
        dbe_power_cut disk(start, true, unit());
        for (size_t cut = 0; cut <= r.events.size(); ++cut) {
            if (cut > 0) {
                disk.apply(r.events[cut - 1]);
            }
            if (cut < from) {
                continue;
            }
            const auto [lo, hi] = models_at(r.marks, acked, cut);
            std::vector<std::tuple<int, int, int>> shapes = {{0, 0, 0}};
            if (step[cut] || (cut < r.events.size() && is_sync(r.events[cut]))) {
                shapes.insert(shapes.end(), {{100, 0, 100}, {50, 30, 50}});
            }
            for (const auto& [keep, tear, names] : shapes) {
                std::string detail;
                const verdict v =
                    judge().judge(disk.image(&rng, keep, tear, &torn, names), word(), dumps(), lo, hi, &detail);
                ++out.images;
                ++out.counts[v];
                if (v != verdict::sound && out.first.empty()) {
                    out.first = "cut at event " + std::to_string(cut) + " of " + std::to_string(r.events.size()) +
                                " (models " + std::to_string(lo) + ".." + std::to_string(hi) + "), " +
                                std::to_string(keep) + "% of the unsynced writes kept: " + verdict_name(v) + ": " +
                                detail.substr(0, detail.find('\n'));
                }
            }
        }
        return out;
    }

    // Sweeps every fsync of the runs from start: the run without a failure
    // gives the count (those before the first open's 'r' mark alone when
    // only_open, those inside a commit alone when only_commits), then a run
    // for each with that one failing.
    void sweep(const files& start, int acked, bool only_open, bool only_commits, const std::string& what) {
        const run base = run_with(start, acked, 0);
        ASSERT_EQ(base.trouble, "");
        ASSERT_TRUE(base.notes.empty()) << base.notes[0];
        size_t until = base.events.size();
        if (only_open) {
            for (const mark& m : base.marks) {
                if (m.kind == 'r') {
                    until = m.at;
                    break;
                }
            }
        }
        const long syncs = std::count_if(base.events.begin(), base.events.begin() + long(until), is_sync);
        ASSERT_GT(syncs, 0);
        std::vector<int> swept;
        for (size_t i = 0, nth = 0; i < until; ++i) {
            if (!is_sync(base.events[i])) {
                continue;
            }
            ++nth;
            if (!only_commits || in_commit(base.marks, i)) {
                swept.push_back(int(nth));
            }
        }
        ASSERT_FALSE(swept.empty());
        const long opened = judge().opened();
        int images = 0, damaged_runs = 0, refused = 0, ended = 0, failures = 0;
        std::map<verdict, int> counts;
        for (const int nth : swept) {
            const run r = run_with(start, acked, nth);
            std::string trouble = r.trouble;
            for (const std::string& n : r.notes) {
                trouble += n + "; ";
            }
            if (std::none_of(r.marks.begin(), r.marks.end(), [](const mark& m) { return m.kind == 'e'; })) {
                trouble += "not every transaction was acknowledged; ";
            }
            refused += int(std::count_if(r.marks.begin(), r.marks.end(), [](const mark& m) { return m.kind == 'f'; }));
            ended += r.ended_in_commit;
            const tally t = images_after_failure(start, acked, r, uint32_t(nth) * 7919u + uint32_t(unit()));
            images += t.images;
            for (const auto& [v, n] : t.counts) {
                counts[v] += n;
            }
            if (t.counts.count(verdict::sound) == 0 || t.counts.at(verdict::sound) != t.images) {
                ++damaged_runs;
                trouble += t.first;
            }
            if (!trouble.empty() && ++failures <= 8) {
                const auto failed = std::find_if(r.events.begin(), r.events.end(), [](const event& e) {
                    return e.kind == event::sync_failed || e.kind == event::dir_sync_failed;
                });
                ADD_FAILURE() << what << ", fsync " << nth << " of " << syncs << " failing ("
                              << (failed == r.events.end() ? std::string("none") : failed->path) << "): " << trouble;
            }
        }
        std::printf(
            "%s, seed %u, option word %d, %s: %ld fsyncs, %zu of them failed in turn: d_trend failed %d times, %d "
            "processes ended in a "
            "commit; "
            "%d images (%ld new ones opened), %d of the runs leave damaged images:\n",
            unit() == 1 ? "a write makes dirty only its own bytes" : "a write makes its 4 KiB page dirty",
            seeded().seed, word(), what.c_str(), syncs, swept.size(), refused, ended, images, judge().opened() - opened,
            damaged_runs);
        for (const auto& [v, n] : counts) {
            std::printf("  %6d %s\n", n, verdict_name(v));
        }
        EXPECT_EQ(failures, 0);
    }

    // The workload of the case's seed and the content after each transaction.
    const std::vector<txn>& txns() {
        if (txns_.empty()) {
            txns_ = generate(seeded());
        }
        return txns_;
    }
    const std::vector<std::string>& dumps() {
        if (dumps_.empty()) {
            dumps_ = model_dumps(txns());
        }
        return dumps_;
    }
    static image_judge& judge() {
        static image_judge j;
        return j;
    }

    temp_dir tmp_;
    std::vector<txn> txns_;
    std::vector<std::string> dumps_;
};

// Every fsync of the workload, from the first open of the new database. With
// every file closed after each access, each close syncs what the task wrote:
// most fsyncs come before d_trend, whose start refuses once any of them
// failed, and those inside the commits alone are swept.
TEST_P(SyncFailure, EveryFsyncOfTheWorkload) {
    sweep(made(), 0, false, (word() & DB_OPT_CLOSE_FILES) != 0, "the workload");
}

// Every fsync of the automatic recovery of a listed log: a process ended
// halfway through the copy of the rewriting transaction, the next open
// replays its log with one fsync failing, and the workload goes on.
TEST_P(SyncFailure, EveryFsyncOfTheRecovery) {
    const run base = run_with(made(), 0, 0);
    ASSERT_EQ(base.trouble, "");
    const int k = seeded().rewrite_txn;
    size_t called = 0, acked = 0;
    for (const mark& m : base.marks) {
        if (m.t == k && m.kind == 'c') {
            called = m.at;
        } else if (m.t == k && m.kind == 'a') {
            acked = m.at;
            break;
        }
    }
    size_t listed_at = 0, unlisted_at = 0;
    for (size_t i = called; i < acked; ++i) {
        if (base.events[i].kind == event::write && base.events[i].path.find("recdb.taf") != std::string::npos) {
            (listed_at == 0 ? listed_at : unlisted_at) = i;
        }
    }
    ASSERT_GT(unlisted_at, listed_at) << "the commit never listed its log";
    // What a crash of the process leaves: every write, on disk or not.
    dbe_power_cut crashed(made());
    for (size_t i = 0; i < (listed_at + 1 + unlisted_at) / 2; ++i) {
        crashed.apply(base.events[i]);
    }
    std::mt19937 rng(7);
    int torn = 0;
    sweep(crashed.image(&rng, 100, 0, &torn), k, true, false, "the recovery of a listed log");
}

std::string case_name(const ::testing::TestParamInfo<sweep_case>& i) {
    return (std::get<0>(i.param) == 1 ? std::string("OwnBytesDirty") : std::string("PageDirty")) + "Seed" +
           std::to_string(std::get<1>(i.param));
}

// The seeds of the power-cut test's workloads at option word 3|16.
INSTANTIATE_TEST_SUITE_P(PageCaches, SyncFailure,
                         ::testing::Combine(::testing::Values(dbe_write_back::kPage, int64_t(1)),
                                            ::testing::Values(43u, 1009u, 50021u), ::testing::Values(kWord)),
                         case_name);

// Every file closed after each access: a close syncs, and one that fails
// inside the commit must not pass unseen. One seed and the harsher page
// cache keep the time near one of the cases above.
INSTANTIATE_TEST_SUITE_P(ClosingFiles, SyncFailure,
                         ::testing::Combine(::testing::Values(int64_t(1)), ::testing::Values(43u),
                                            ::testing::Values(kClosingWord)),
                         case_name);

}  // namespace
