// The activity file and the automatic recovery: making the file, reading
// damaged ones, waiting for a free entry, the lock, replaying a log, and a
// commit whose copy was cut short being completed at the next open.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::expect_clean;
using dbe_testing::le16;
using dbe_testing::le32;
using dbe_testing::MemEngine;
using dbe_testing::r0_create;
using dbe_testing::r0_has;
using dbe_testing::r0_remove;
using dbe_testing::StderrCapture;
using dbe_testing::StdoutCapture;

// many_files_schema(2): R0 in m0.dat with a keyed long field, the key file
// m.key; 512-byte pages.
enum : int { kPage = 512 };

uint16_t checksum(const std::string& name) {
    uint32_t sum = 48879;
    for (unsigned char c : name) {
        sum += c;
    }
    return uint16_t(sum);
}

// An activity file listing names; entry `corrupt` gets a wrong checksum.
std::vector<uint8_t> taf_image(uint16_t kind, const std::vector<std::string>& names, int corrupt = -1) {
    const size_t head = kind == 7855 ? 2 : 14;
    std::vector<uint8_t> b(head + 5 * 1028, 0);
    dbe_put_u16(b.data(), kind);
    if (kind != 7855) {
        dbe_put_u32(b.data() + 2, 1000);
    }
    for (int i = 0; i < 5; ++i) {
        const std::string name = size_t(i) < names.size() ? names[size_t(i)] : "";
        uint8_t* e = b.data() + head + 1028 * size_t(i);
        dbe_put_u16(e, uint16_t(checksum(name) + (i == corrupt ? 1 : 0)));
        std::copy(name.begin(), name.end(), e + 2);
    }
    return b;
}

std::string entry_name(const std::vector<uint8_t>& taf, int i) {
    return std::string(reinterpret_cast<const char*>(&taf.at(14 + 1028 * size_t(i) + 2)));
}

// A log as a commit leaves it: pages and page zero per file.
struct log_spec {
    struct file {
        int16_t page_size = kPage;
        std::string path;
        int32_t pages = 0;                                // at the first touch; 0 with no images: no area
        std::vector<std::pair<int32_t, uint8_t>> images;  // page, fill byte
        bool pz = false;
        int32_t pz_next = 0;
    };
    uint32_t number = 0;
    std::vector<file> files;
};

std::vector<uint8_t> log_image(const log_spec& s) {
    const size_t n = s.files.size();
    std::vector<uint8_t> b(6 + 1043 * n, 0);
    dbe_put_u16(b.data(), uint16_t(n));
    dbe_put_u32(b.data() + 2, s.number);
    auto grow = [&b](size_t size) {
        const size_t at = b.size();
        b.resize(at + size, 0);
        return at;
    };
    std::vector<size_t> areas(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const log_spec::file& f = s.files[i];
        uint8_t* r = b.data() + 6 + 1027 * i;
        dbe_put_i16(r, f.page_size);
        std::copy(f.path.begin(), f.path.end(), r + 2);
        if (f.images.empty() && !f.pz) {
            continue;
        }
        const int32_t groups = (f.pages + 255) / 256;
        const int32_t words = (groups + 31) / 32;
        areas[i] = grow(1024 * size_t(groups) + 4 * size_t(words) + 20);
        uint8_t* e = b.data() + 6 + 1027 * n + 16 * i;
        dbe_put_i32(e, f.pages);
        dbe_put_i32(e + 4, int32_t(areas[i]));
        dbe_put_i32(e + 8, f.pz ? 1 : 0);
        if (f.pz) {
            dbe_put_i32(b.data() + areas[i] + 4 * size_t(words) + 1024 * size_t(groups) + 4, f.pz_next);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const log_spec::file& f = s.files[i];
        const int32_t words = ((f.pages + 255) / 256 + 31) / 32;
        for (const auto& [page, fill] : f.images) {
            const size_t location = grow(size_t(f.page_size));
            std::fill(b.begin() + long(location), b.end(), fill);
            const int32_t g = (page - 1) / 256;
            uint8_t* bitmap = b.data() + areas[i] + 4 * size_t(g / 32);
            dbe_put_u32(bitmap, dbe_get_u32(bitmap) | (1u << (31 - g % 32)));
            dbe_put_u32(b.data() + areas[i] + 4 * size_t(words) + 1024 * size_t(g) + 4 * size_t((page - 1) % 256),
                        uint32_t(location));
        }
    }
    return b;
}

class DbeTaf : public MemEngine {
protected:
    // A database made and closed again, with nothing listed.
    void make_db() {
        put_dictionary("mdb", dbe_testing::many_files_schema(2));
        ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        for (int32_t v = 1; v <= 3; ++v) {
            ASSERT_EQ(r0_create(v), DB_OKAY);
        }
        ASSERT_EQ(d_trend(nullptr), DB_OKAY);
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
    }
    int open_db() { return d_open("mdb", "o", nullptr); }
    static db_task_ctx* ctx() { return dbe_task(); }
};

TEST_F(DbeTaf, MissingFileIsMadeWholeWithFiveFreeEntries) {
    const uint32_t now = uint32_t(std::time(nullptr));
    make_db();
    ASSERT_EQ(open_db(), DB_OKAY);
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        if (journal) {
            ASSERT_EQ(taf_close(), DB_OKAY);
            ASSERT_EQ(mem_.unlink("recdb.taf"), 0);
            ctx()->options |= DB_OPT_JOURNAL;
            ASSERT_EQ(taf_open(), DB_OKAY);
            ctx()->options &= ~DB_OPT_JOURNAL;
        }
        const std::vector<uint8_t> b = mem_.bytes("recdb.taf");
        ASSERT_EQ(b.size(), 5154u);
        EXPECT_EQ(b, mem_.durable_bytes("recdb.taf"));
        EXPECT_EQ(uint16_t(le16(b, 0)), journal ? 11951 : 16047);
        EXPECT_GE(uint32_t(le32(b, 2)), now);
        EXPECT_LE(uint32_t(le32(b, 2)), now + 60);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(uint16_t(le16(b, 14 + 1028 * size_t(i))), 0xBEEF) << i;
            EXPECT_EQ(entry_name(b, i), "") << i;
        }
        for (const std::string& p : mem_.paths()) {
            EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
        }
    }
}

// A crash while the file was first made must not leave a file cut short
// that refuses every later open. A short write goes on with the rest; one
// that takes nothing (a full disk) fails the open.
TEST_F(DbeTaf, FileCutWhileBeingMadeDoesNotBlockTheNextOpen) {
    put_dictionary("mdb", dbe_testing::many_files_schema(2));
    io_.short_write(100, 1, "recdb.taf");
    ASSERT_EQ(open_db(), DB_OKAY);
    EXPECT_EQ(mem_.durable_bytes("recdb.taf").size(), 5154u);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    ASSERT_EQ(mem_.unlink("recdb.taf"), 0);
    {
        StderrCapture quiet;
        io_.short_write(0, 1, "recdb.taf");
        EXPECT_EQ(open_db(), DB_E_TAF_LOG);
    }
    io_.clear_faults();
    mem_.drop_unsynced();
    EXPECT_FALSE(mem_.has("recdb.taf"));
    // Temporaries that crashes left behind, of this engine and an older one,
    // stand in no open's way.
    const std::vector<std::string> left = {"recdb.taf.1.new", "recdb.taf.1.0.tmp",
                                           "recdb.taf." + std::to_string(::getpid()) + ".0.tmp"};
    for (const std::string& name : left) {
        mem_.put(name, std::vector<uint8_t>(7, 0xEE));
    }
    ASSERT_EQ(open_db(), DB_OKAY);
    EXPECT_EQ(mem_.bytes("recdb.taf").size(), 5154u);
    for (const std::string& name : left) {
        EXPECT_EQ(mem_.bytes(name), std::vector<uint8_t>(7, 0xEE)) << name;
    }
}

TEST_F(DbeTaf, CorruptEntryIsReadAsFreeWithANote) {
    make_db();
    mem_.put("recdb.taf", taf_image(16047, {"", "", "x.log"}, 2));
    StdoutCapture out;
    StderrCapture err;
    ASSERT_EQ(open_db(), DB_OKAY);
    const std::string note = "TKNEV0534W Note:  TAF entry #2 is corrupt, skipping\n";
    EXPECT_NE(out.text().find(note), std::string::npos) << out.text();
    EXPECT_EQ(err.text().find("Auto-recovery"), std::string::npos) << err.text();
    EXPECT_EQ(ctx()->taf.names[2], "");
}

struct fixture_case {
    const char* name;
    int status;
    int location;
};

void PrintTo(const fixture_case& c, std::ostream* os) { *os << c.name; }

// Damaged activity files and listed logs: the open fails with a status and
// writes nothing into any file.
class DbeTafFixture : public DbeTaf, public ::testing::WithParamInterface<fixture_case> {
protected:
    void put_fixture(const std::string& name) {
        const std::vector<uint8_t> listed = taf_image(16047, {"recdb.log"});
        log_spec good;
        good.files = {{kPage, "m0.dat", 1, {{1, 0x5A}}, false, 0}, {kPage, "m.key", 1, {}, false, 0}};
        if (name == "truncated") {
            mem_.put("recdb.taf", std::vector<uint8_t>(listed.begin(), listed.begin() + 3000));
        } else if (name == "empty") {
            mem_.put("recdb.taf", {});
        } else if (name == "unknown_kind") {
            mem_.put("recdb.taf", taf_image(1234, {}));
        } else if (name == "journal_kind") {
            mem_.put("recdb.taf", taf_image(11951, {}));
        } else if (name == "log_missing") {
            mem_.put("recdb.taf", listed);
            mem_.unlink("recdb.log");
        } else if (name == "log_cut") {
            mem_.put("recdb.taf", listed);
            std::vector<uint8_t> log = log_image(good);
            log.resize(log.size() - 100);
            mem_.put("recdb.log", log);
        } else if (name == "log_header_cut") {
            mem_.put("recdb.taf", listed);
            std::vector<uint8_t> log = log_image(good);
            log.resize(1000);
            mem_.put("recdb.log", log);
        } else if (name == "foreign_file") {
            mem_.put("recdb.taf", listed);
            log_spec bad = good;
            bad.files[0].path = "../victim";
            mem_.put("recdb.log", log_image(bad));
        } else if (name == "page_size") {
            mem_.put("recdb.taf", listed);
            log_spec bad = good;
            bad.files[0].page_size = 1024;
            mem_.put("recdb.log", log_image(bad));
        } else if (name == "image_in_tables") {
            mem_.put("recdb.taf", listed);
            std::vector<uint8_t> log = log_image(good);
            dbe_put_u32(log.data() + 2092 + 4, 10);  // page 1 of m0.dat
            mem_.put("recdb.log", log);
        } else if (name == "page_count") {
            mem_.put("recdb.taf", listed);
            std::vector<uint8_t> log = log_image(good);
            dbe_put_i32(log.data() + 6 + 1027 * 2, 0x7FFFFFFF);
            mem_.put("recdb.log", log);
        }
    }
};

TEST_P(DbeTafFixture, OpenFailsWithAStatusAndChangesNothing) {
    const fixture_case& c = GetParam();
    make_db();
    mem_.put("../victim", std::vector<uint8_t>(4096, 0x11));
    put_fixture(c.name);
    std::vector<std::vector<uint8_t>> before;
    const std::vector<std::string> paths = mem_.paths();
    for (const std::string& p : paths) {
        before.push_back(mem_.bytes(p));
    }
    StderrCapture err;
    EXPECT_EQ(open_db(), c.status);
    char where[16];
    std::snprintf(where, sizeof where, "TKNEV%04dE", c.location);
    EXPECT_NE(err.text().find(where), std::string::npos) << err.text();
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(mem_.bytes(paths[i]), before[i]) << paths[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DbeTafFixture,
    ::testing::Values(fixture_case{"truncated", DB_E_TAF_LOG, 287}, fixture_case{"empty", DB_E_TAF_LOG, 283},
                      fixture_case{"unknown_kind", DB_E_TAF_LOG, 286},
                      fixture_case{"journal_kind", DB_E_NO_LOCKMGR, 98},
                      fixture_case{"log_missing", DB_E_FILE_OPEN, 328}, fixture_case{"log_cut", DB_E_READ, 336},
                      fixture_case{"log_header_cut", DB_E_READ, 336}, fixture_case{"foreign_file", DB_E_TAF_LOG, 331},
                      fixture_case{"page_size", DB_E_TAF_LOG, 331}, fixture_case{"page_count", DB_E_TAF_LOG, 336},
                      fixture_case{"image_in_tables", DB_E_TAF_LOG, 336}),
    [](const ::testing::TestParamInfo<fixture_case>& info) { return std::string(info.param.name); });

TEST_F(DbeTaf, OldKindIsReadWithItsShorterHeader) {
    make_db();
    mem_.put("recdb.taf", taf_image(7855, {}));
    ASSERT_EQ(open_db(), DB_OKAY);
    EXPECT_EQ(ctx()->taf.kind, 16047);
    EXPECT_EQ(ctx()->taf.time, 1u);
    // The next write gives it the current layout.
    ASSERT_EQ(taf_add("a.log"), DB_OKAY);
    const std::vector<uint8_t> b = mem_.bytes("recdb.taf");
    ASSERT_EQ(b.size(), 5154u);
    EXPECT_EQ(le16(b, 0), 16047);
    EXPECT_EQ(entry_name(b, 0), "a.log");
    EXPECT_EQ(uint16_t(le16(b, 14)), checksum("a.log"));
}

TEST_F(DbeTaf, SixthLogWaitsUntilAnEntryIsFree) {
    make_db();
    ASSERT_EQ(open_db(), DB_OKAY);
    const std::vector<std::string> five = {"a.log", "b.log", "c.log", "d.log", "e.log"};
    mem_.put("recdb.taf", taf_image(16047, five));
    // Opened again, the task reads the file as it now stands.
    ASSERT_EQ(taf_close(), DB_OKAY);
    ASSERT_EQ(taf_open(), DB_OKAY);
    ctx()->taf.full_pause_ms = 5;
    std::atomic<bool> freed{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        freed = true;
        mem_.put("recdb.taf", taf_image(16047, {"a.log", "b.log", "", "d.log", "e.log"}));
    });
    const int rc = taf_add("f.log");
    const bool waited = freed;
    other.join();
    ASSERT_EQ(rc, DB_OKAY);
    EXPECT_TRUE(waited);
    const std::vector<uint8_t> b = mem_.bytes("recdb.taf");
    EXPECT_EQ(entry_name(b, 2), "f.log");
    EXPECT_EQ(entry_name(b, 4), "e.log");
    // Removing compares without case.
    ASSERT_EQ(taf_del("B.LOG"), DB_OKAY);
    EXPECT_EQ(entry_name(mem_.bytes("recdb.taf"), 1), "");
}

// A commit lists its log and drops it again: each writes the bytes of that
// entry and little more, and the file reads as a whole write would leave it,
// also after a write cut short (the next one goes by what the file then
// holds, not by what the task meant to write).
TEST_F(DbeTaf, ListingALogWritesOnlyTheBytesThatChange) {
    make_db();
    ASSERT_EQ(open_db(), DB_OKAY);
    const std::vector<uint8_t> head = mem_.bytes("recdb.taf");
    auto expect_file = [&](const std::vector<std::string>& names) {
        std::vector<uint8_t> want = taf_image(16047, names);
        std::copy(head.begin(), head.begin() + 14, want.begin());
        EXPECT_EQ(mem_.bytes("recdb.taf"), want);
    };
    mem_.clear_events();
    ASSERT_EQ(taf_add("a.log"), DB_OKAY);
    ASSERT_EQ(taf_add("bb.log"), DB_OKAY);
    ASSERT_EQ(taf_del("a.log"), DB_OKAY);
    expect_file({"", "bb.log"});
    // Each write covers the checksum and name of the entry it changes, and
    // little more.
    std::vector<int64_t> entries;
    for (const dbe_mem_io::event& e : mem_.events()) {
        if (e.kind == dbe_mem_io::event::write && e.path == "recdb.taf") {
            EXPECT_LE(e.bytes.size(), 128u) << e.offset;
            const int64_t entry = (e.offset + int64_t(e.bytes.size()) - 14 - 1) / 1028;
            EXPECT_LE(e.offset, 14 + 1028 * entry);
            EXPECT_GE(e.offset + int64_t(e.bytes.size()), 14 + 1028 * entry + 8);
            entries.push_back(entry);
        }
    }
    EXPECT_EQ(entries, (std::vector<int64_t>{0, 1, 0}));

    {
        StderrCapture quiet;
        StdoutCapture notes;
        // Cut inside the name, beyond the first 64 bytes.
        io_.short_write(96, 1, "recdb.taf");
        EXPECT_EQ(taf_add((std::string(100, 'c') + ".log").c_str()), DB_E_TAF_LOG);
        io_.clear_faults();
        ASSERT_EQ(taf_add("dd.log"), DB_OKAY);
    }
    expect_file({"dd.log", "bb.log"});
}

// A write or sync of the file that fails leaves unknown what the disk holds:
// a failed sync may have let go of bytes written before it, which the task's
// copy of the file still shows. The next write is whole, so that once it is
// forced the file lists what the task lists.
TEST_F(DbeTaf, AFailedWriteOrSyncMakesTheNextWriteWhole) {
    struct row {
        const char* name;
        dbe_fault_io::op o;
        int keep;  // a short write's bytes; -1 a failure
        bool by_taf_sync;
    } rows[] = {
        {"a forced listing whose sync fails", dbe_fault_io::FSYNC, -1, false},
        {"a listing, then a sync of the file that fails", dbe_fault_io::FSYNC, -1, true},
        {"a listing whose write fails", dbe_fault_io::PWRITE, -1, false},
        {"a listing whose write is cut short", dbe_fault_io::PWRITE, 20, false},
    };
    make_db();
    StderrCapture quiet;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        mem_.put("recdb.taf", taf_image(16047, {}));
        ASSERT_EQ(open_db(), DB_OKAY);
        const int fired = io_.fired();
        if (r.by_taf_sync) {
            d_off_opt(DB_OPT_FORCE_SYNC, nullptr);
            ASSERT_EQ(taf_add("a.log"), DB_OKAY);
            io_.fail(r.o, EIO, 1, "recdb.taf");
            EXPECT_EQ(taf_sync(), DB_E_WRITE);
        } else {
            d_on_opt(DB_OPT_FORCE_SYNC, nullptr);
            if (r.keep >= 0) {
                io_.short_write(r.keep, 1, "recdb.taf");
            } else {
                io_.fail(r.o, EIO, 1, "recdb.taf");
            }
            EXPECT_NE(taf_add("a.log"), DB_OKAY);
        }
        EXPECT_EQ(io_.fired(), fired + 1);
        io_.clear_faults();
        // The device lost what the failed step left unsynced.
        mem_.put("recdb.taf", mem_.durable_bytes("recdb.taf"));
        d_on_opt(DB_OPT_FORCE_SYNC, nullptr);
        ASSERT_EQ(taf_add("b.log"), DB_OKAY);
        const std::vector<uint8_t> durable = mem_.durable_bytes("recdb.taf");
        ASSERT_EQ(durable.size(), 5154u);
        bool listed = false;
        for (int i = 0; i < 5; ++i) {
            const std::string& name = ctx()->taf.names[i];
            EXPECT_EQ(entry_name(durable, i), name) << i;
            EXPECT_EQ(uint16_t(le16(durable, 14 + 1028 * size_t(i))), checksum(name)) << i;
            listed = listed || name == "b.log";
        }
        EXPECT_TRUE(listed);
        // A failed sync is reported again at the close: the task's writes
        // since may not be on disk, though the close's syncs return 0.
        ASSERT_EQ(d_close(nullptr), r.o == dbe_fault_io::FSYNC ? DB_E_WRITE : DB_OKAY);
    }
}

// The file's name is synced into its directory when the file is made: an
// open that cannot open the directory makes nothing and fails, and the next
// one makes the file. The name of a file that an open finds may be one that
// a failed directory sync let go of; a forced commit point lists its log in
// the file, so the first transaction that may reach one places the file anew
// and syncs the name before it begins, or fails. The file here has a
// directory of its own, which the log's sync does not cover.
TEST_F(DbeTaf, ANameTheOpenFoundIsSyncedBeforeAForcedCommit) {
    make_db();
    struct kept_name {
        std::string name = ctx()->taf_name;
        ~kept_name() { ctx()->taf_name = name; }
    } kept;
    ctx()->taf_name = "taf/recdb.taf";
    const int fired = io_.fired();
    {
        StderrCapture quiet;
        io_.fail(dbe_fault_io::OPENDIR, EMFILE, 1, "taf");
        EXPECT_EQ(open_db(), DB_E_WRITE);
        EXPECT_EQ(io_.fired(), fired + 1);
    }
    for (const std::string& p : mem_.paths()) {
        EXPECT_NE(p.rfind("taf/", 0), 0u) << p;
    }
    ASSERT_EQ(open_db(), DB_OKAY);
    ASSERT_TRUE(mem_.has("taf/recdb.taf"));
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    ASSERT_EQ(open_db(), DB_OKAY);
    d_on_opt(DB_OPT_TXLOG | DB_OPT_FORCE_SYNC, nullptr);
    mem_.clear_events();
    {
        StderrCapture quiet;
        io_.fail(dbe_fault_io::OPENDIR, EMFILE, 1, "taf");
        EXPECT_EQ(d_trbegin("tid", nullptr), DB_E_WRITE);
        EXPECT_EQ(io_.fired(), fired + 2);
    }
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(4), DB_OKAY);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    const std::vector<dbe_mem_io::event>& events = mem_.events();
    auto first = [&](dbe_mem_io::event::kind_t kind, const std::string& path) {
        return std::find_if(events.begin(), events.end(),
                            [&](const dbe_mem_io::event& e) { return e.kind == kind && e.path == path; });
    };
    const auto synced = first(dbe_mem_io::event::dir_sync, "taf");
    const auto listed = first(dbe_mem_io::event::write, "taf/recdb.taf");
    EXPECT_NE(synced, events.end());
    EXPECT_NE(listed, events.end());
    EXPECT_LT(synced, listed);
    EXPECT_EQ(d_close(nullptr), DB_OKAY);
}

TEST_F(DbeTaf, LockIsTakenOnlyWithALockManagerAndGivesUpAfterItsTries) {
    make_db();
    ASSERT_EQ(open_db(), DB_OKAY);
    const int holder = mem_.open("recdb.taf", O_RDWR, 0);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(mem_.lock(holder, 0, 5140, true), 0);
    io_.reset_counts();
    ASSERT_EQ(taf_add("a.log"), DB_OKAY);
    EXPECT_EQ(io_.calls(dbe_fault_io::LOCK), 0);

    ctx()->use_lockmgr = true;
    ASSERT_EQ(d_settafwait(1, 3, nullptr), DB_OKAY);
    {
        StderrCapture err;
        EXPECT_EQ(taf_del("a.log"), DB_E_TAF_ACCESS);
        EXPECT_NE(err.text().find("TKNEV0292E"), std::string::npos) << err.text();
    }
    EXPECT_EQ(io_.calls(dbe_fault_io::LOCK), 3);
    EXPECT_EQ(ctx()->taf.fd, -1);
    ASSERT_EQ(mem_.lock(holder, 0, 5140, false), 0);
    ASSERT_EQ(taf_del("a.log"), DB_OKAY);
    EXPECT_FALSE(ctx()->taf.locked);
    EXPECT_EQ(entry_name(mem_.bytes("recdb.taf"), 0), "");
    mem_.close(holder);
    ctx()->use_lockmgr = false;
}

TEST_F(DbeTaf, LogOfATransactionTheJournalDidNotCommitIsDroppedUncopied) {
    make_db();
    const std::vector<uint8_t> data = mem_.bytes("m0.dat");
    log_spec s;
    s.number = 7;
    s.files = {{kPage, "m0.dat", 1, {{1, 0x5A}}, true, 99}, {}};
    s.files[1].path = "m.key";
    mem_.put("recdb.log", log_image(s));
    mem_.put("recdb.taf", taf_image(16047, {"recdb.log"}));
    StderrCapture err;
    ASSERT_EQ(open_db(), DB_OKAY);
    EXPECT_NE(err.text().find("Auto-recovery of recdb.log: tfj_tid 7 not commited\n"), std::string::npos) << err.text();
    EXPECT_EQ(mem_.bytes("m0.dat"), data);
    EXPECT_EQ(entry_name(mem_.bytes("recdb.taf"), 0), "");
}

TEST_F(DbeTaf, RecoveryWritesEachLoggedPageAtItsPlace) {
    make_db();
    log_spec s;
    s.files = {{kPage, "m0.dat", 300, {{1, 0xA1}, {300, 0xB2}}, true, 5}, {}};
    s.files[1].path = "m.key";
    mem_.put("recdb.log", log_image(s));
    mem_.put("recdb.taf", taf_image(16047, {"", "recdb.log"}));
    {
        StderrCapture err;
        ASSERT_EQ(open_db(), DB_OKAY);
        EXPECT_NE(err.text().find("TKNEV0498I *** recdb database error -918 - auto-recovery in process\n"),
                  std::string::npos)
            << err.text();
        EXPECT_NE(err.text().find("Auto-recovery of recdb.log\n"), std::string::npos) << err.text();
    }
    const std::vector<uint8_t> d = mem_.bytes("m0.dat");
    ASSERT_EQ(d.size(), 153600u + kPage);
    EXPECT_EQ(d[512], 0xA1);
    EXPECT_EQ(d[1023], 0xA1);
    EXPECT_EQ(d[1024], 0);
    EXPECT_EQ(d[153599], 0);
    EXPECT_EQ(d[153600], 0xB2);
    EXPECT_EQ(d.back(), 0xB2);
    EXPECT_EQ(le32(d, 4), 5);  // page zero from the log
    EXPECT_EQ(d, mem_.durable_bytes("m0.dat"));
    EXPECT_EQ(entry_name(mem_.bytes("recdb.taf"), 1), "");
}

// A commit listed in the activity file whose copy stopped part-way is
// completed by the next open; a recovery that stops part-way converges when
// it runs again. With option 16 the same holds after a power cut.
class DbeTafCut : public DbeTaf, public ::testing::WithParamInterface<bool> {};

TEST_P(DbeTafCut, InterruptedCopyIsCompletedAtTheNextOpen) {
    const bool power_cut = GetParam();
    ASSERT_EQ(d_setpages(8, 2), DB_OKAY);
    put_dictionary("mdb", dbe_testing::many_files_schema(2));
    if (power_cut) {
        ASSERT_EQ(d_on_opt(DB_OPT_FORCE_SYNC, nullptr), DB_OKAY);
    }
    ASSERT_EQ(open_db(), DB_OKAY);
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_trbegin("fill", nullptr), DB_OKAY);
    for (int32_t v = 0; v < 600; ++v) {
        ASSERT_EQ(r0_create(v), DB_OKAY);
    }
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);

    // The commit's steps up to the copy, which fails at its second write.
    ASSERT_EQ(d_trbegin("empty", nullptr), DB_OKAY);
    for (int32_t v = 0; v < 600; v += 2) {
        ASSERT_EQ(r0_remove(v), DB_OKAY);
    }
    ASSERT_EQ(dio_flush(), DB_OKAY);
    ASSERT_EQ(o_flush(), DB_OKAY);
    dio_g.commit_in_progress = true;
    ASSERT_EQ(taf_add(ctx()->log_path.c_str()), DB_OKAY);
    ASSERT_TRUE(dio_g.ov_in_use);
    io_.fail(dbe_fault_io::PWRITE, EIO, 2, "m0.dat");
    {
        StderrCapture err;
        EXPECT_EQ(O_update(), DB_E_NO_SPACE);
        EXPECT_NE(err.text().find("O_update: write of m0.dat @ "), std::string::npos) << err.text();
    }
    io_.clear_faults();
    dio_g.commit_in_progress = false;
    // The process ends here: nothing more reaches the files.
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    if (power_cut) {
        mem_.drop_unsynced();
    }
    EXPECT_EQ(entry_name(mem_.bytes("recdb.taf"), 0), "recdb.log");

    // The first recovery stops at its third page; the next one completes.
    io_.fail(dbe_fault_io::PWRITE, EIO, 3, "m0.dat");
    {
        StderrCapture err;
        EXPECT_EQ(open_db(), DB_E_NO_SPACE);
        EXPECT_NE(err.text().find("Auto-recovery: write of m0.dat @ "), std::string::npos) << err.text();
    }
    io_.clear_faults();
    StderrCapture err;
    ASSERT_EQ(open_db(), DB_OKAY);
    for (int32_t v = 0; v < 600; ++v) {
        EXPECT_EQ(r0_has(v), v % 2 == 1) << v;
    }
    expect_clean();
    EXPECT_EQ(entry_name(mem_.bytes("recdb.taf"), 0), "");
}

INSTANTIATE_TEST_SUITE_P(Cut, DbeTafCut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("AfterPowerCut") : std::string("AfterCrash");
                         });

TEST_F(DbeTaf, FailedRecoveryOrExitEndsTheProcess) {
    make_db();
    ASSERT_EQ(open_db(), DB_OKAY);
    EXPECT_EXIT(auto_recovery_or_exit("nowhere.log", nullptr), ::testing::KilledBySignal(SIGABRT),
                "Auto-recovery of nowhere.log");
}

}  // namespace
