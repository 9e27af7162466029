// Crash safety of the logged commit (option word 3) on real files: a seeded
// workload runs in a child process that is killed at the n-th crash point of
// the engine, for every point of a small workload and a seeded sample of a
// large one (one transaction creates many entries, a later one rewrites them
// all while an 8-page cache overflows into the overflow log). The parent
// reopens the files (automatic recovery runs at open), runs the checker and
// compares the content with the model: it is the content after the last
// acknowledged transaction; after the one being committed once its log was
// listed in the activity file; either of the two while that entry was being
// written. A crash inside the recovery itself is recovered again to the same
// content.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_workload_util.h"
#include "lib/dbengine/testing/dbe_crash_env.h"

// Each trial runs in a forked child, and every page of the sanitizer's stack
// depot that the child writes is a copy-on-write fault. Deep allocation stacks
// fill far more of the depot than six frames do, which still name the caller
// in a report; this file's trials run in about two thirds of the time.
// ASAN_OPTIONS=malloc_context_size=30 brings the deep stacks back.
extern "C" const char* __asan_default_options() { return "malloc_context_size=6"; }

namespace {

namespace fs = std::filesystem;
using namespace dbe_workload;

// The commit's own points (dbe_trans.cpp), in their order. "trend.taf_add"
// lies before the log is listed; every later one after it.
const char* const kAfterListing[] = {"trend.tjf_commit", "trend.update", "trend.flush", "trend.taf_del", "trend.done"};

bool after_listing(const std::string& point) {
    return std::find(std::begin(kAfterListing), std::end(kAfterListing), point) != std::end(kAfterListing);
}

// What a child did: how it ended and the lines of its trace (the engine's
// points and the child's own '#' markers, in order).
struct child_result {
    bool killed = false;  // SIGKILL at the crash point
    int exit_code = -1;   // when it exited
    int signal = 0;       // any other signal
    std::vector<std::string> trace;
    int points() const {
        return int(std::count_if(trace.begin(), trace.end(), [](const std::string& l) { return l[0] != '#'; }));
    }
    std::string last_point() const {
        for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
            if ((*it)[0] != '#') {
                return *it;
            }
        }
        return "(none)";
    }
    std::string how() const {
        if (killed) {
            return "killed at '" + last_point() + "'";
        }
        if (signal != 0) {
            return "ended by signal " + std::to_string(signal);
        }
        return "exited " + std::to_string(exit_code);
    }
};

// The models the reopened content may equal: lo..hi.
struct expectation {
    int lo = 0, hi = 0;
    bool listed = false;  // the log was listed and not yet removed: recovery has work
};

// Reads the trace of a crashed workload child.
expectation expect_from(const std::vector<std::string>& trace) {
    int acked = 0, committing = 0;
    bool at_taf = false, past_taf = false, done = false;
    for (const std::string& l : trace) {
        if (l.rfind("#ack ", 0) == 0) {
            acked = std::atoi(l.c_str() + 5);
            committing = 0;
        } else if (l.rfind("#commit ", 0) == 0) {
            committing = std::atoi(l.c_str() + 8);
            at_taf = past_taf = done = false;
        } else if (committing != 0 && l == "trend.taf_add") {
            at_taf = true;
        } else if (committing != 0 && after_listing(l)) {
            past_taf = true;
            done = done || l == "trend.done";
        }
    }
    expectation e{acked, acked, false};
    if (committing == 0) {
        return e;
    }
    if (past_taf) {
        e.lo = e.hi = acked + 1;
        e.listed = !done;
    } else if (at_taf && trace.back() != "trend.taf_add") {
        // Killed inside the listing: the entry may or may not have reached the file.
        e.hi = acked + 1;
    }
    return e;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) {
            out.push_back(l);
        }
    }
    return out;
}

class Crash : public ::testing::Test {
protected:
    void SetUp() override {
        dbe_io_install(nullptr);
        dbe_layers_install(nullptr);
        ASSERT_FALSE(tmp_.path().empty());
    }

    void TearDown() override { d_close(nullptr); }

    // A directory holding a new database (dictionary and initialised files,
    // made once and copied): the crash runs start from files that are whole.
    std::string fresh_dir(const std::string& name) {
        const std::string tmpl = root_ + "/template";
        if (!fs::exists(tmpl)) {
            fs::create_directories(tmpl);
            std::string why;
            EXPECT_EQ(create_db(tmpl, &why), DB_OKAY) << why;
            EXPECT_EQ(d_close(nullptr), DB_OKAY);
            // The first open of each run creates the activity file and the log,
            // so that crashes while they are made are tried too.
            fs::remove(tmpl + "/recdb.taf");
            fs::remove(tmpl + "/recdb.log");
        }
        const std::string dir = root_ + "/" + name;
        copy_dir(tmpl, dir);
        return dir;
    }

    static void copy_dir(const std::string& from, const std::string& to) {
        std::error_code ec;
        fs::remove_all(to, ec);
        fs::copy(from, to, fs::copy_options::recursive);
    }

    // A child that runs txns on the database in dir (with txns empty it only
    // opens and closes it); the n-th crash point kills it (0: none).
    child_result run_child(const std::string& dir, const std::vector<txn>& txns, long crash_at, int db_pages) {
        const std::string trace = dir + ".trace";
        ::unlink(trace.c_str());
        // Nothing buffered may be written twice by the child.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            child_body(dir, trace, txns, crash_at, db_pages);
        }
        child_result r;
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            r.killed = WTERMSIG(status) == SIGKILL;
            r.signal = r.killed ? 0 : WTERMSIG(status);
        } else if (WIFEXITED(status)) {
            r.exit_code = WEXITSTATUS(status);
        }
        r.trace = read_lines(trace);
        return r;
    }

    [[noreturn]] static void child_body(const std::string& dir, const std::string& trace, const std::vector<txn>& txns,
                                        long crash_at, int db_pages) {
        ::setenv("ORVEL_DBE_CRASH_TRACE", trace.c_str(), 1);
        ::setenv("ORVEL_DBE_CRASH_AT", std::to_string(crash_at).c_str(), 1);
        dbe_crash_setup();
        const int fd = ::open(trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        auto mark = [fd](const std::string& text) {
            const std::string line = "#" + text + "\n";
            if (::write(fd, line.data(), line.size()) < 0) {
                ::_exit(4);
            }
        };
        auto fail = [&](const std::string& what) {
            mark("fail " + what);
            ::_exit(3);
        };
        if (db_pages > 0 && d_setpages(db_pages, 2) != DB_OKAY) {
            fail("d_setpages");
        }
        if (d_dbwdir(dir.c_str(), nullptr) != DB_OKAY) {
            fail("d_dbwdir");
        }
        if (int rc = d_open(kDbName, "o", nullptr); rc != DB_OKAY) {
            fail("d_open " + std::to_string(rc));
        }
        for (size_t k = 0; k < txns.size(); ++k) {
            const std::string n = std::to_string(k + 1);
            mark("begin " + n);
            std::string why;
            if (d_trbegin("tid", nullptr) != DB_OKAY) {
                fail("d_trbegin " + n);
            }
            for (const op& o : txns[k]) {
                if (run_op(o, &why) != DB_OKAY) {
                    fail(why);
                }
            }
            mark("commit " + n);
            if (int rc = d_trend(nullptr); rc != DB_OKAY) {
                fail("d_trend " + n + " gave " + std::to_string(rc));
            }
            mark("ack " + n);
        }
        if (d_close(nullptr) != DB_OKAY) {
            fail("d_close");
        }
        mark("closed");
        ::_exit(0);
    }

    // Opens the database in dir in this process (recovery runs), checks it and
    // dumps it.
    struct reopened {
        int open_status = 0;
        std::string problems, content;
    };
    reopened reopen(const std::string& dir) {
        reopened r;
        EXPECT_EQ(d_dbwdir(dir.c_str(), nullptr), DB_OKAY);
        r.open_status = d_open(kDbName, "o", nullptr);
        if (r.open_status != DB_OKAY) {
            return r;
        }
        r.problems = check_db();
        dump_db(&r.content);
        d_close(nullptr);
        return r;
    }

    // Reopens after a crash and compares with the allowed models; "" when
    // sound, else what went wrong.
    std::string verify(const std::string& dir, const expectation& e, const std::vector<std::string>& dumps) {
        const reopened r = reopen(dir);
        if (r.open_status != DB_OKAY) {
            return "open after the crash gave " + std::to_string(r.open_status);
        }
        std::string out;
        if (!r.problems.empty()) {
            out += "checker: " + r.problems;
        }
        const int got = match(dumps, r.content, e.lo, e.hi);
        if (got < e.lo || got > e.hi) {
            out += "content is model " + std::to_string(got) + ", wanted " + std::to_string(e.lo) +
                   (e.hi != e.lo ? ".." + std::to_string(e.hi) : "") +
                   "; against the wanted one: " + first_difference(dumps[size_t(e.hi)], r.content);
        }
        return out;
    }

    // Crashes the workload at each of the points (1-based) and verifies each.
    void crash_at_points(const std::vector<txn>& txns, const std::vector<long>& points, int db_pages) {
        const std::vector<std::string> dumps = model_dumps(txns);
        int failures = 0;
        for (long n : points) {
            const std::string dir = fresh_dir("db");
            const child_result c = run_child(dir, txns, n, db_pages);
            ASSERT_TRUE(c.killed) << "crash point " << n << ": the child " << c.how()
                                  << (c.trace.empty() ? "" : ", last line " + c.trace.back());
            ASSERT_EQ(c.points(), n);
            const std::string bad = verify(dir, expect_from(c.trace), dumps);
            if (!bad.empty() && ++failures <= 10) {
                ADD_FAILURE() << "crash at point " << n << " ('" << c.last_point() << "'): " << bad;
            }
        }
        EXPECT_EQ(failures, 0) << "of " << points.size() << " crash points";
    }

    // The trace of a whole run without a crash.
    child_result trace_run(const std::vector<txn>& txns, int db_pages) {
        const std::string dir = fresh_dir("traced");
        child_result c = run_child(dir, txns, 0, db_pages);
        EXPECT_EQ(c.exit_code, 0) << c.how() << (c.trace.empty() ? "" : ", last line " + c.trace.back());
        return c;
    }

    temp_dir tmp_;
    const std::string root_ = tmp_.path();
};

config small_workload() {
    config c;
    c.seed = 7;
    c.transactions = 5;
    c.min_ops = 1;
    c.max_ops = 4;
    return c;
}

config large_workload() {
    config c;
    c.seed = 11;
    c.transactions = 12;
    c.min_ops = 2;
    c.max_ops = 6;
    c.big_txn = 4;
    c.big_ops = 150;
    c.rewrite_txn = 8;
    return c;
}

constexpr int kSmallCache = 8;

// The harness itself: without a crash every transaction is acknowledged and
// the files hold the last model; the rewriting transaction overflows the cache
// into the log before its commit; and each transaction, abandoned first,
// leaves nothing behind.
TEST_F(Crash, WorkloadRunsToTheModel) {
    const std::vector<txn> txns = generate(large_workload());
    const std::vector<std::string> dumps = model_dumps(txns);
    const child_result c = trace_run(txns, kSmallCache);
    ASSERT_EQ(c.exit_code, 0);
    EXPECT_GT(c.points(), 0) << "the engine passes no crash point";
    const reopened r = reopen(root_ + "/traced");
    ASSERT_EQ(r.open_status, DB_OKAY);
    EXPECT_EQ(r.problems, "");
    EXPECT_EQ(r.content, dumps.back()) << first_difference(dumps.back(), r.content);

    // In this process, each transaction abandoned once and then committed.
    const std::string dir = fresh_dir("inproc");
    ASSERT_EQ(d_setpages(kSmallCache, 2), DB_OKAY);
    ASSERT_EQ(d_dbwdir(dir.c_str(), nullptr), DB_OKAY);
    ASSERT_EQ(d_open(kDbName, "o", nullptr), DB_OKAY);
    const config cfg = large_workload();
    for (size_t k = 0; k < txns.size(); ++k) {
        std::string why;
        // Each transaction is first abandoned: nothing of it stays.
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        for (const op& o : txns[k]) {
            ASSERT_EQ(run_op(o, &why), DB_OKAY) << why;
        }
        ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
        std::string content;
        ASSERT_EQ(dump_db(&content), DB_OKAY) << content;
        ASSERT_EQ(content, dumps[k]) << "after abandoning transaction " << k + 1 << ": "
                                     << first_difference(dumps[k], content);
        ASSERT_EQ(check_db(), "") << "after abandoning transaction " << k + 1;

        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        for (const op& o : txns[k]) {
            ASSERT_EQ(run_op(o, &why), DB_OKAY) << why;
        }
        if (int(k + 1) == cfg.rewrite_txn) {
            EXPECT_TRUE(dio_g.ov_in_use) << "the rewriting transaction never reached the overflow log";
        }
        ASSERT_EQ(d_trend(nullptr), DB_OKAY);
        ASSERT_EQ(dump_db(&content), DB_OKAY) << content;
        ASSERT_EQ(content, dumps[k + 1]) << "after transaction " << k + 1 << ": "
                                         << first_difference(dumps[k + 1], content);
        ASSERT_EQ(check_db(), "") << "after transaction " << k + 1;
    }
}

TEST_F(Crash, EveryPointOfASmallWorkload) {
    const std::vector<txn> txns = generate(small_workload());
    const child_result c = trace_run(txns, 0);
    ASSERT_EQ(c.exit_code, 0);
    const int n = c.points();
    ASSERT_GT(n, 0);
    std::vector<long> points;
    for (long i = 1; i <= n; ++i) {
        points.push_back(i);
    }
    crash_at_points(txns, points, 0);
    std::printf("small workload: %zu transactions, %d crash points, each crashed\n", txns.size(), n);
}

TEST_F(Crash, SampleOfALargeWorkload) {
    const config cfg = large_workload();
    const std::vector<txn> txns = generate(cfg);
    const child_result c = trace_run(txns, kSmallCache);
    ASSERT_EQ(c.exit_code, 0);
    const int n = c.points();
    ASSERT_GT(n, 0);
    // The points of each transaction (from its begin to its acknowledgement).
    std::vector<std::vector<long>> by_txn(txns.size() + 1);
    int current = 0;
    long index = 0;
    for (const std::string& l : c.trace) {
        if (l.rfind("#begin ", 0) == 0) {
            current = std::atoi(l.c_str() + 7);
        } else if (l[0] != '#') {
            by_txn[size_t(current)].push_back(++index);
        }
    }
    // A seeded sample: two points of each transaction, eight of each big one.
    std::mt19937 rng(20240611);
    std::vector<long> points = {n};
    for (size_t t = 0; t < by_txn.size(); ++t) {
        const std::vector<long>& p = by_txn[t];
        const int want = int(t) == cfg.big_txn || int(t) == cfg.rewrite_txn ? 8 : 2;
        for (int i = 0; i < want && !p.empty(); ++i) {
            points.push_back(p[rng() % p.size()]);
        }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    crash_at_points(txns, points, kSmallCache);
    std::printf("large workload: %zu transactions, %d crash points, %zu crashed\n", txns.size(), n, points.size());
}

// A crash leaves the log listed; a second crash inside the recovery that
// replays it; the third open converges to the committed content.
TEST_F(Crash, CrashDuringRecoveryConverges) {
    const std::vector<txn> txns = generate(large_workload());
    const std::vector<std::string> dumps = model_dumps(txns);
    const child_result full = trace_run(txns, kSmallCache);
    ASSERT_EQ(full.exit_code, 0);

    // The points of the rewriting transaction's commit after its log was listed.
    const config cfg = large_workload();
    const std::string commit_mark = "#commit " + std::to_string(cfg.rewrite_txn);
    std::vector<long> candidates;
    long index = 0;
    bool in_commit = false;
    for (const std::string& l : full.trace) {
        if (l == commit_mark) {
            in_commit = true;
        } else if (l[0] == '#') {
            in_commit = in_commit && l.rfind("#ack", 0) != 0;
        } else {
            ++index;
            if (in_commit && after_listing(l) && l != "trend.done") {
                candidates.push_back(index);
            }
        }
    }
    ASSERT_FALSE(candidates.empty()) << "no crash point lies after the listing of the rewriting transaction";
    // The first (nothing copied yet) and the one before the log leaves the list.
    std::vector<long> firsts = {candidates.front(), candidates.back()};
    firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());

    int failures = 0;
    for (long first : firsts) {
        const std::string dir = fresh_dir("db");
        const child_result c = run_child(dir, txns, first, kSmallCache);
        ASSERT_TRUE(c.killed) << c.how();
        const expectation e = expect_from(c.trace);
        ASSERT_TRUE(e.listed) << "point " << first << " '" << c.last_point() << "' left no listed log";
        const int want = e.lo;
        const std::string crashed = root_ + "/crashed";
        copy_dir(dir, crashed);

        // How many points the recovery passes.
        const child_result rec = run_child(dir, {}, 0, kSmallCache);
        ASSERT_EQ(rec.exit_code, 0) << rec.how();
        const int r = rec.points();
        std::printf("crash at %ld ('%s'): recovery passes %d points\n", first, c.last_point().c_str(), r);
        EXPECT_GT(r, 0) << "the recovery passes no crash point";
        std::vector<long> second;
        if (r <= 60) {
            for (long i = 1; i <= r; ++i) {
                second.push_back(i);
            }
        } else {
            std::mt19937 rng{uint32_t(first)};
            for (int i = 0; i < 60; ++i) {
                second.push_back(1 + long(rng() % unsigned(r)));
            }
            second.push_back(r);
        }
        std::sort(second.begin(), second.end());
        second.erase(std::unique(second.begin(), second.end()), second.end());
        const std::string& want_dump = dumps[size_t(want)];
        for (long s : second) {
            copy_dir(crashed, dir);
            const child_result c2 = run_child(dir, {}, s, kSmallCache);
            ASSERT_TRUE(c2.killed) << "recovery point " << s << ": " << c2.how();
            const reopened r2 = reopen(dir);
            std::string bad;
            if (r2.open_status != DB_OKAY) {
                bad = "open gave " + std::to_string(r2.open_status);
            } else if (!r2.problems.empty() || r2.content != want_dump) {
                bad = r2.problems + first_difference(want_dump, r2.content);
            }
            if (!bad.empty() && ++failures <= 10) {
                ADD_FAILURE() << "crash at " << first << ", then at recovery point " << s << " ('" << c2.last_point()
                              << "'): " << bad;
            }
            // Recovered once more, nothing changes.
            const reopened r3 = reopen(dir);
            if (r3.content != r2.content && ++failures <= 10) {
                ADD_FAILURE() << "a second recovery changed the content: " << first_difference(r2.content, r3.content);
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
