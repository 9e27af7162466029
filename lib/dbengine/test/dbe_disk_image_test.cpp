// What reaches the engine's files, in which order, and what is forced before
// what. A seeded workload (one transaction larger than the page cache, one
// that rewrites every entry) runs on in-memory files under a fixed clock and
// fixed random bytes. The files are hashed at every step of each commit, each
// file at each of its syncs, and all of them at the end of every transaction;
// the hashes must equal those of the engine that wrote every page, index page
// and table entry with a call of its own. Gathering writes into vectored ones
// may change how many calls reach a file, never the bytes nor the order of
// the steps.
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_crash.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/test/dbe_workload_util.h"
#include "lib/dbengine/testing/dbe_test_io.h"

// The clock and the random bytes of this program: page stamps, the activity
// file's time and identity come out the same in every run.
extern "C" time_t time(time_t* t) noexcept {
    const time_t fixed = 1700000000;
    if (t != nullptr) {
        *t = fixed;
    }
    return fixed;
}

namespace {
uint32_t g_random = 0;
}  // namespace

extern "C" ssize_t getrandom(void* buf, size_t size, unsigned int) {
    auto* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < size; ++i) {
        g_random = g_random * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(g_random >> 16);
    }
    return ssize_t(size);
}

namespace {

using namespace dbe_workload;

uint64_t fnv(uint64_t h, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

uint64_t fnv(uint64_t h, const std::string& s) { return fnv(h, s.data(), s.size() + 1); }

constexpr uint64_t kFnvBasis = 14695981039346656037ull;

// A path without the process and serial numbers that the names of
// temporaries carry ("<name>.<pid>.<n>.tmp" is "<name>.tmp"); the activity
// file's temporary is "recdb.taf.*".
std::string stable(const std::string& path) {
    std::string out = path;
    const size_t tmp = out.size() >= 4 ? out.size() - 4 : 0;
    if (out.compare(tmp, 4, ".tmp") == 0) {
        const size_t n = out.rfind('.', tmp - 1);
        const size_t pid = n == std::string::npos || n == 0 ? std::string::npos : out.rfind('.', n - 1);
        auto digits = [&](size_t from, size_t to) {
            return to > from && out.find_first_not_of("0123456789", from) >= to;
        };
        if (pid != std::string::npos && digits(pid + 1, n) && digits(n + 1, tmp)) {
            out = out.substr(0, pid) + ".tmp";
        }
    }
    const size_t dot = out.find(".taf.");
    return dot == std::string::npos ? out : out.substr(0, dot + 4) + ".*";
}

// Points of the commit at which the files are compared. "trend.log_flush"
// is not one: the log's pages may still be on their way there, gathered
// for the log's own flush.
const std::set<std::string> kSteps = {"trend.begin", "trend.taf_add", "trend.tjf_commit", "trend.update",
                                      "trend.flush", "trend.taf_del", "trend.done"};

struct mark {
    size_t events;
    std::string name;
};

dbe_mem_io* g_mem = nullptr;
std::vector<mark>* g_marks = nullptr;

void on_point(const char* name) {
    if (g_mem != nullptr && kSteps.count(name) != 0) {
        g_marks->push_back({g_mem->events().size(), name});
    }
}

// One run: its hashes, in order, and what each transaction (from its
// d_trbegin to the end of its d_trend) wrote and forced, in order: "w <path>"
// for a write to a database file, "s <path>" for a sync.
struct run_result {
    std::vector<std::string> snapshots;  // label and hash, one per line
    uint64_t digest = kFnvBasis;
    std::vector<std::vector<std::string>> io;
};

bool is_database_file(const std::string& path) {
    return path.find(".taf") == std::string::npos && path != "recdb.log" && path.find(".dbd") == std::string::npos;
}

// The workload under the option word, with a page cache of the given size.
run_result run_workload(int options, int pages) {
    run_result out;
    g_random = 12345;
    dbe_mem_io mem;
    std::vector<mark> marks;
    dbe_io_install(&mem);
    dbe_layers_install(nullptr);
    g_mem = &mem;
    g_marks = &marks;
    const dbe_crash_hook was = dbe_crash_install(on_point);

    config c;
    c.seed = 31;
    c.transactions = 14;
    c.min_ops = 1;
    c.max_ops = 6;
    c.big_txn = 4;
    c.big_ops = 200;
    c.rewrite_txn = 9;
    const std::vector<txn> txns = generate(c);

    EXPECT_EQ(d_setpages(pages, 2), DB_OKAY);
    // The files are made under the initial option word, then the run's.
    EXPECT_EQ(d_off_opt(~0, nullptr), DB_OKAY);
    EXPECT_EQ(d_on_opt(DB_OPT_REUSE | DB_OPT_TXLOG, nullptr), DB_OKAY);
    std::string why;
    EXPECT_EQ(create_db("", &why), DB_OKAY) << why;
    EXPECT_EQ(d_off_opt(~0, nullptr), DB_OKAY);
    EXPECT_EQ(d_on_opt(options, nullptr), DB_OKAY);
    std::vector<std::pair<size_t, size_t>> spans;  // events of each transaction
    for (size_t k = 0; k < txns.size(); ++k) {
        const size_t from = mem.events().size();
        marks.push_back({from, "begin " + std::to_string(k + 1)});
        EXPECT_EQ(run_txn(txns[k], &why), DB_OKAY) << "transaction " << k + 1 << ": " << why;
        spans.emplace_back(from, mem.events().size());
        marks.push_back({mem.events().size(), "end " + std::to_string(k + 1)});
    }
    EXPECT_EQ(d_close(nullptr), DB_OKAY);
    marks.push_back({mem.events().size(), "closed"});

    dbe_crash_install(was);
    g_mem = nullptr;
    g_marks = nullptr;
    dbe_io_install(nullptr);

    // Replays the events, hashing at each mark and each sync.
    const std::vector<dbe_mem_io::event>& events = mem.events();
    std::map<std::string, std::vector<uint8_t>> files;
    auto hash_file = [&](const std::string& path) {
        const std::vector<uint8_t>& b = files[path];
        return fnv(fnv(kFnvBasis, stable(path)), b.data(), b.size());
    };
    auto snapshot = [&](const std::string& label, uint64_t h) {
        char line[160];
        std::snprintf(line, sizeof line, "%s %016llx", label.c_str(), static_cast<unsigned long long>(h));
        out.snapshots.emplace_back(line);
        out.digest = fnv(out.digest, line);
    };
    size_t next_mark = 0;
    out.io.resize(txns.size());
    for (size_t i = 0; i <= events.size(); ++i) {
        for (; next_mark < marks.size() && marks[next_mark].events == i; ++next_mark) {
            uint64_t h = kFnvBasis;
            for (const auto& [path, bytes] : files) {
                const uint64_t f = hash_file(path);
                h = fnv(h, &f, sizeof f);
            }
            snapshot(marks[next_mark].name, h);
        }
        if (i == events.size()) {
            break;
        }
        const dbe_mem_io::event& e = events[i];
        switch (e.kind) {
        case dbe_mem_io::event::create: files[e.path]; break;
        case dbe_mem_io::event::truncate: files[e.path].resize(size_t(e.offset)); break;
        case dbe_mem_io::event::write: {
            std::vector<uint8_t>& b = files[e.path];
            if (b.size() < size_t(e.offset) + e.bytes.size()) {
                b.resize(size_t(e.offset) + e.bytes.size());
            }
            std::memcpy(b.data() + e.offset, e.bytes.data(), e.bytes.size());
            break;
        }
        case dbe_mem_io::event::remove: files.erase(e.path); break;
        case dbe_mem_io::event::rename:
            files[e.to] = files[e.path];
            files.erase(e.path);
            break;
        case dbe_mem_io::event::sync: snapshot("sync " + stable(e.path), hash_file(e.path)); break;
        case dbe_mem_io::event::dir_sync:
        case dbe_mem_io::event::sync_failed:
        case dbe_mem_io::event::dir_sync_failed: break;
        }
        for (size_t k = 0; k < spans.size(); ++k) {
            if (i >= spans[k].first && i < spans[k].second) {
                if (e.kind == dbe_mem_io::event::sync) {
                    out.io[k].push_back("s " + stable(e.path));
                }
                if (e.kind == dbe_mem_io::event::write && is_database_file(e.path)) {
                    out.io[k].push_back("w " + e.path);
                }
            }
        }
    }
    if (std::getenv("DBE_DISK_IMAGE_PRINT") != nullptr) {
        for (const std::string& s : out.snapshots) {
            std::printf("%d/%d %s\n", options, pages, s.c_str());
        }
    }
    return out;
}

struct image_case {
    const char* name;
    int options;
    int pages;
    uint64_t digest;
};

class DiskImage : public ::testing::TestWithParam<image_case> {
protected:
    void TearDown() override { d_close(nullptr); }
};

TEST_P(DiskImage, TheFilesHoldWhatTheyHeldBefore) {
    const image_case& c = GetParam();
    const run_result r = run_workload(c.options, c.pages);
    ASSERT_FALSE(r.snapshots.empty());
    EXPECT_EQ(r.digest, c.digest) << std::hex << "digest 0x" << r.digest
                                  << " (DBE_DISK_IMAGE_PRINT=1 lists the hashes behind it)";
}

// An 8-page cache overflows into the log in the big transactions; with 512
// pages every transaction fits the cache.
constexpr int kLogged = DB_OPT_REUSE | DB_OPT_TXLOG;
constexpr int kForced = DB_OPT_FORCE_SYNC;
INSTANTIATE_TEST_SUITE_P(
    OptionWords, DiskImage,
    ::testing::Values(image_case{"logged", kLogged, 8, 0xf7c837572b6bc0d3ull},
                      image_case{"logged_forced", kLogged | kForced, 8, 0xcf35dfd185f12903ull},
                      image_case{"unlogged_forced", DB_OPT_REUSE | kForced, 8, 0xf15492858b79c211ull},
                      image_case{"logged_cached", kLogged, 512, 0xa609e07d8da4fde6ull},
                      image_case{"logged_forced_cached", kLogged | kForced, 512, 0xca4461a14343e136ull}),
    [](const ::testing::TestParamInfo<image_case>& info) { return std::string(info.param.name); });

// The forced writes of each transaction of a run at option word 19.
void check_forced_writes(const run_result& r) {
    ASSERT_FALSE(r.io.empty());
    size_t outside = 0, copies = 0;
    for (size_t k = 0; k < r.io.size(); ++k) {
        const std::vector<std::string>& io = r.io[k];
        std::string seen;
        for (const std::string& x : io) {
            seen += x + ", ";
        }
        SCOPED_TRACE("transaction " + std::to_string(k + 1) + ": " + seen);
        std::vector<std::string> syncs;
        for (const std::string& x : io) {
            if (x[0] == 's') {
                syncs.push_back(x.substr(2));
            }
        }
        auto log = std::find(syncs.begin(), syncs.end(), "recdb.log");
        ASSERT_NE(log, syncs.end());
        ASSERT_GE(syncs.end() - log, 3);
        EXPECT_EQ(*(log + 1), "recdb.taf");
        EXPECT_EQ(syncs.back(), "recdb.taf");
        // What was written before the log's sync and after the listing.
        std::set<std::string> before, after;
        bool listed = false;
        size_t taf_syncs = 0;
        for (const std::string& x : io) {
            const std::string path = x.substr(2);
            if (x[0] == 's' && path == "recdb.taf") {
                listed = ++taf_syncs == 1;
            } else if (x[0] == 'w') {
                (listed ? after : before).insert(path);
            }
        }
        const std::vector<std::string> first(syncs.begin(), log);
        const std::vector<std::string> copy(log + 2, syncs.end() - 1);
        EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), before);
        EXPECT_EQ(first.size(), before.size());
        EXPECT_EQ(std::set<std::string>(copy.begin(), copy.end()), after);
        EXPECT_EQ(copy.size(), after.size());
        EXPECT_EQ(syncs.size(), 3 + after.size() + before.size());
        outside += before.size();
        copies += after.size();
    }
    std::printf("%zu commits: %zu forced writes of changed files, %zu of files written outside the log\n", r.io.size(),
                copies, outside);
}

// With option word 19 a commit forces the log, the activity file when it
// lists the log, each database file the copy changed, and the activity file
// when it removes the log: 3 + k forced writes. Before the log, the commit
// also forces each database file written outside the log (pages beyond a
// file's end at the transaction's start go straight to the file), so that
// the listed log never names pages that a power cut could take back.
// Nothing else is forced, and nothing twice in one step.
TEST(ForcedCommit, ForcesTheLogTheActivityFileAndEachChangedFile) {
    for (const int pages : {8, 512}) {
        SCOPED_TRACE("cache of " + std::to_string(pages) + " pages");
        check_forced_writes(run_workload(kLogged | kForced, pages));
        d_close(nullptr);
    }
}

}  // namespace
