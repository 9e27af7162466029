// The page cache: reading beyond the end, the clock sweep, held and changed
// pages, the overflow log during a transaction, the open-file limit, page
// zero and its delete chains, and injected I/O faults.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::le16;
using dbe_testing::le32;
using dbe_testing::MemEngine;
using dbe_testing::sample_schema;
using dbe_testing::StderrCapture;

constexpr int kItemFile = 1;  // t.d02, file 1 of the sample database
constexpr int kKeyFile = 2;   // t.k01

// The overflow log as the page cache sees it: pages go to "recdb.log" at
// locations handed out in order, and are found there again.
class FakeLog : public dbe_layers {
public:
    int o_fileinit(int file) override {
        touched.insert(file);
        return DB_OKAY;
    }
    int o_find(int file, int32_t page, int32_t* location) override {
        auto it = where.find({file, page});
        *location = it == where.end() ? 0 : it->second;
        ++finds;
        return DB_OKAY;
    }
    int o_write(int entry, bool* to_file) override {
        dio_entry& e = dio_g.db->e[size_t(entry)];
        if (e.ovfl == 0) {
            e.ovfl = next;
            next += dbe_task()->files[size_t(e.file)].page_size;
        }
        where[{e.file, e.page}] = e.ovfl;
        written.push_back({e.file, e.page});
        *to_file = false;
        return dio_out(*dio_g.db, entry);
    }
    int o_pzwrite(int file) override {
        pz_logged.push_back(file);
        return DB_OKAY;
    }

    std::set<int> touched;
    std::map<std::pair<int, int32_t>, int32_t> where;
    std::vector<std::pair<int, int32_t>> written;
    std::vector<int> pz_logged;
    int32_t next = 1024;
    int finds = 0;
};

class DbePageCache : public MemEngine {
protected:
    void SetUp() override {
        MemEngine::SetUp();
        ASSERT_EQ(d_setpages(8, 2), DB_OKAY);
        open_sample();
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        ctx_ = dbe_task();
        slots_ = ctx_->files[kItemFile].slots;
        io_.reset_counts();
        mem_.clear_events();
    }

    void TearDown() override {
        dbe_layers_install(nullptr);
        MemEngine::TearDown();
    }

public:
    // The first slot of a page of the item file.
    DB_ADDR on_page(int page) const { return db_addr_make(kItemFile, uint32_t((page - 1) * slots_ + 1)); }

    // Lets slots up to a high page count as existing.
    void allow_slots() { ctx_->pz[kItemFile].next = 1000000; }

    bool cached(int file, int32_t page) {
        int entry = -1;
        return dio_findpg(file, page, dio_kind::probe, &entry) == DB_OKAY;
    }

    void read_page(int page, bool hold = false) {
        uint8_t* p = nullptr;
        ASSERT_EQ(dio_read(on_page(page), &p, hold), DB_OKAY) << "page " << page;
    }

    void write_page(int page, uint8_t fill) {
        std::vector<uint8_t> slot(size_t(ctx_->files[kItemFile].slot_size), fill);
        ASSERT_EQ(dio_write(on_page(page), slot.data(), false), DB_OKAY) << "page " << page;
    }

protected:
    db_task_ctx* ctx_ = nullptr;
    int slots_ = 0;
};

TEST_F(DbePageCache, ReadBeyondTheEndAllocatesTheBlockAndReturnsZeros) {
    ASSERT_EQ(mem_.bytes("t.d02").size(), 512u);
    const DB_ADDR addr = on_page(3);
    uint8_t* p = nullptr;
    StderrCapture err;
    EXPECT_EQ(dio_read(addr, &p, false), DB_E_INVALID_ADDR);
    EXPECT_EQ(err.text(), "TKNEV0023E *** recdb database error -6 - invalid db_address\n");
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < ctx_->files[kItemFile].slot_size; ++i) {
        ASSERT_EQ(p[i], 0);
    }
    // One zero byte at the end of the 4096-byte block, then the zeroed page.
    const auto& ev = mem_.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, dbe_mem_io::event::write);
    EXPECT_EQ(ev[0].offset, 4095);
    EXPECT_EQ(ev[0].bytes, std::vector<uint8_t>(1, 0));
    EXPECT_EQ(ev[1].offset, 1536);
    EXPECT_EQ(ev[1].bytes, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(mem_.bytes("t.d02").size(), 4096u);
}

// Open alone, the task knows where its files end: a page at or beyond the
// end is allocated without a read, and the rest of the block its allocation
// added reads as zeros without a read. The file holds what the zero byte at
// the block's end and the zeroed page would leave; with the end known, the
// byte alone gives it.
TEST_F(DbePageCache, PagesPastTheKnownEndAreNotRead) {
    allow_slots();
    read_page(1);  // the file ends after page zero: this read finds the end
    EXPECT_EQ(io_.calls(dbe_fault_io::PREAD), 1);
    for (int page = 2; page <= 9; ++page) {
        read_page(page);
    }
    EXPECT_EQ(io_.calls(dbe_fault_io::PREAD), 1);
    // Pages 1 and 8 began blocks: page 1, whose read found the end, a zero
    // byte at its block's end and the page; page 8 the byte alone.
    std::vector<std::pair<int64_t, size_t>> writes;
    for (const auto& e : mem_.events()) {
        ASSERT_EQ(e.kind, dbe_mem_io::event::write);
        writes.emplace_back(e.offset, e.bytes.size());
    }
    const std::vector<std::pair<int64_t, size_t>> want = {{4095, 1}, {512, 512}, {8191, 1}};
    EXPECT_EQ(writes, want);
    EXPECT_EQ(mem_.bytes("t.d02").size(), 8192u);
    const std::vector<uint8_t> bytes = mem_.bytes("t.d02");
    EXPECT_TRUE(std::all_of(bytes.begin() + 512, bytes.end(), [](uint8_t b) { return b == 0; }));

    // A page written over the zeros is read again from the file.
    write_page(3, 0x3C);
    ASSERT_EQ(dio_flush(), DB_OKAY);
    ASSERT_EQ(dio_clear_file(kItemFile), DB_OKAY);
    allow_slots();
    io_.reset_counts();
    uint8_t* p = nullptr;
    ASSERT_EQ(dio_read(on_page(3), &p, false), DB_OKAY);
    EXPECT_EQ(p[0], 0x3C);
    EXPECT_EQ(io_.calls(dbe_fault_io::PREAD), 1);
    // Closed, the file's end is learnt again.
    ASSERT_EQ(dio_close(kItemFile), DB_OKAY);
    io_.reset_counts();
    read_page(10);
    EXPECT_EQ(io_.calls(dbe_fault_io::PREAD), 1);
}

// Outside a logged transaction the flush writes neighbouring pages of a file
// in one write.
TEST_F(DbePageCache, FlushWritesNeighbouringPagesInOneWrite) {
    allow_slots();
    for (int page : {5, 3, 4, 7}) {
        write_page(page, uint8_t(page));
    }
    mem_.clear_events();
    io_.reset_counts();
    ASSERT_EQ(dio_flush(), DB_OKAY);
    std::vector<std::pair<int64_t, size_t>> writes;
    for (const auto& e : mem_.events()) {
        if (e.kind == dbe_mem_io::event::write) {
            writes.emplace_back(e.offset, e.bytes.size());
        }
    }
    const std::vector<std::pair<int64_t, size_t>> want = {{1536, 1536}, {3584, 512}};
    EXPECT_EQ(writes, want);
    EXPECT_EQ(io_.calls(dbe_fault_io::PWRITEV), 1);
    const std::vector<uint8_t> file = mem_.bytes("t.d02");
    for (int page : {3, 4, 5, 7}) {
        EXPECT_EQ(file[size_t(page) * 512 + 4], page);
    }
}

TEST_F(DbePageCache, ClockSweepGivesRecentlyUsedPagesASecondChance) {
    allow_slots();
    for (int page = 1; page <= 8; ++page) {
        read_page(page);
    }
    // Every entry was just used: the sweep clears them all and takes the
    // first.
    read_page(9);
    EXPECT_FALSE(cached(kItemFile, 1));
    // Page 2 was not used since: it goes next.
    read_page(10);
    EXPECT_FALSE(cached(kItemFile, 2));
    // Page 3 is used again, so page 4 goes in its place.
    read_page(3);
    read_page(11);
    EXPECT_TRUE(cached(kItemFile, 3));
    EXPECT_FALSE(cached(kItemFile, 4));
    for (int page : {5, 6, 7, 8, 9, 10, 11}) {
        EXPECT_TRUE(cached(kItemFile, page)) << page;
    }
    long lookups = 0, hits = 0, misses = 0;
    ASSERT_EQ(d_cachestats(&lookups, &hits, &misses, nullptr), DB_OKAY);
    EXPECT_EQ(misses, 11);
}

TEST_F(DbePageCache, EveryPageHeldGivesPageFault) {
    allow_slots();
    for (int page = 1; page <= 8; ++page) {
        read_page(page, true);
    }
    EXPECT_EQ(dio_g.pinned, 8);
    const int hand = dio_g.db->hand;
    uint8_t* p = nullptr;
    {
        StderrCapture err;
        EXPECT_EQ(dio_read(on_page(9), &p, false), DB_E_PAGE_FAULT);
        EXPECT_EQ(err.text(), "TKNEV0043E *** recdb database error -902 - page fault\n");
    }
    // The sweep gave up after two full turns.
    EXPECT_EQ(dio_g.db->hand, hand);
    EXPECT_EQ(dio_release(on_page(5)), DB_OKAY);
    EXPECT_EQ(dio_g.pinned, 7);
    EXPECT_EQ(dio_read(on_page(9), &p, false), DB_OKAY);
    EXPECT_FALSE(cached(kItemFile, 5));
}

TEST_F(DbePageCache, ChangedPagesOutsideATransactionAreWrittenWhenReplaced) {
    allow_slots();
    for (int page = 1; page <= 8; ++page) {
        write_page(page, uint8_t(page));
    }
    EXPECT_EQ(dio_g.pinned, 8);
    read_page(9);
    EXPECT_EQ(dio_g.pinned, 7);
    const std::vector<uint8_t> file = mem_.bytes("t.d02");
    ASSERT_GE(file.size(), 1024u);
    EXPECT_EQ(file[512 + 4], 1);
    EXPECT_EQ(file[512 + 4 + size_t(ctx_->files[kItemFile].slot_size) - 1], 1);
    EXPECT_NE(le32(file, 512), 0);  // stamped when written
}

TEST_F(DbePageCache, ChangedPagesInsideATransactionGoToTheOverflowLog) {
    FakeLog log;
    dbe_layers_install(&log);
    mem_.put("recdb.log", {});
    allow_slots();
    std::strcpy(ctx_->trans_id, "tid");
    for (int page = 1; page <= 7; ++page) {
        write_page(page, uint8_t(page));
    }
    read_page(8);
    EXPECT_EQ(log.touched, std::set<int>{kItemFile});
    // One entry still unchanged: a miss takes it and nothing is logged.
    read_page(9);
    EXPECT_TRUE(log.written.empty());
    EXPECT_FALSE(dio_g.ov_in_use);
    write_page(9, 9);
    EXPECT_EQ(dio_g.pinned, 8);
    // Every entry changed: instead of failing, the next miss sends one of
    // them to the log.
    read_page(10);
    EXPECT_TRUE(dio_g.ov_in_use);
    ASSERT_EQ(log.written.size(), 1u);
    EXPECT_EQ(log.written[0], std::make_pair(kItemFile, int32_t(1)));
    const std::vector<uint8_t> logged = mem_.bytes("recdb.log");
    ASSERT_GE(logged.size(), 1024u + 512u);
    EXPECT_EQ(logged[1024 + 4], 1);
    // The database file has none of the transaction's pages: page 1 is
    // still the zeroed page that reading it beyond the end allocated.
    EXPECT_EQ(mem_.bytes("t.d02").at(512 + 4), 0);
    // The logged page comes back from the log.
    uint8_t* p = nullptr;
    ASSERT_EQ(dio_read(on_page(1), &p, false), DB_OKAY);
    EXPECT_EQ(p[0], 1);
    EXPECT_GT(log.finds, 0);
    ctx_->trans_id[0] = '\0';
    dio_g.ov_in_use = false;
}

TEST_F(DbePageCache, AtMostEightDescriptorsWhileTwelveFilesAreUsed) {
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    put_dictionary("mdb", dbe_testing::many_files_schema(12));
    ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
    // The activity file stays open beside the database files the limit
    // counts.
    constexpr int kLimit = 8 + 1;
    io_.reset_counts();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    EXPECT_LE(io_.open_max(), kLimit);
    db_task_ctx* ctx = dbe_task();
    for (int round = 0; round < 3; ++round) {
        for (int f = 0; f < 11; ++f) {
            uint8_t* p = nullptr;
            ctx->pz[size_t(f)].next = 100;
            ASSERT_EQ(dio_read(db_addr_make(unsigned(f), uint32_t(1 + round)), &p, false), DB_OKAY);
            ASSERT_LE(ctx->open_files, 8);
        }
        dio_set_key_file(11);
        uint8_t* node = nullptr;
        ASSERT_EQ(dio_get(1, &node, false), DB_OKAY);
        EXPECT_EQ(dbe_get_i32(node + 6), -1);
    }
    EXPECT_LE(io_.open_max(), kLimit);
    EXPECT_EQ(io_.open_now(), kLimit);
    EXPECT_GE(io_.calls(dbe_fault_io::OPEN), 12);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    EXPECT_EQ(io_.open_now(), 0);
}

TEST_F(DbePageCache, AtTheLimitTheLeastRecentlyUsedFileCloses) {
    ASSERT_EQ(d_setfiles(2, nullptr), DB_OKAY);
    EXPECT_EQ(io_.open_now(), 0);
    ASSERT_EQ(dio_open(0), DB_OKAY);
    ASSERT_EQ(dio_open(1), DB_OKAY);
    for (dbe_ofile& o : ctx_->ofiles) {
        o.recent = false;
    }
    ASSERT_EQ(dio_open(1), DB_OKAY);  // used again
    ASSERT_EQ(dio_open(2), DB_OKAY);
    EXPECT_EQ(ctx_->files[0].status, 'c');
    EXPECT_EQ(ctx_->files[1].status, 'o');
    EXPECT_EQ(ctx_->files[2].status, 'o');
    EXPECT_EQ(ctx_->open_files, 2);
    EXPECT_EQ(io_.open_now(), 2);
    // Limits outside 1..255 are ignored.
    ASSERT_EQ(d_setfiles(0, nullptr), DB_OKAY);
    EXPECT_EQ(ctx_->max_open_files, 2);
    EXPECT_EQ(io_.open_now(), 0);
}

TEST_F(DbePageCache, InjectedReadAndWriteFaults) {
    allow_slots();
    struct fault_case {
        const char* what;
        void (*arm)(dbe_fault_io*);
        int (*act)(DbePageCache*);
        int status;
        const char* prefix;
    };
    const fault_case cases[] = {
        {"EIO on read", [](dbe_fault_io* io) { io->fail(dbe_fault_io::PREAD, EIO, 1, "t.d02"); },
         [](DbePageCache* t) {
             uint8_t* p;
             return dio_read(t->on_page(2), &p, false);
         },
         -901, "TKNEV0061E *** recdb database error -901 - system error: read of t.d02 @ 1024: Input/output error\n"},
        {"six EINVAL reads",
         [](dbe_fault_io* io) {
             for (int i = 0; i < 6; ++i) {
                 io->fail(dbe_fault_io::PREAD, EINVAL, 1, "t.d02");
             }
         },
         [](DbePageCache* t) {
             uint8_t* p;
             return dio_read(t->on_page(3), &p, false);
         },
         -901, "TKNEV0061E"},
        {"short write of a page", [](dbe_fault_io* io) { io->short_write(100, 1, "t.d02"); },
         [](DbePageCache* t) {
             t->write_page(2, 7);
             return dio_flush();
         },
         -900, "TKNEV0050E *** recdb database error -900 - no more space on file: t.d02 @ 1024\n"},
        {"failed write of a page", [](dbe_fault_io* io) { io->fail(dbe_fault_io::PWRITE, EIO, 1, "t.d02"); },
         [](DbePageCache* t) {
             t->write_page(2, 7);
             return dio_flush();
         },
         -919, "TKNEV0051E"},
        {"short write of page zero", [](dbe_fault_io* io) { io->short_write(10, 1, "t.d01"); },
         [](DbePageCache*) {
             dbe_task()->pz[0].modified = true;
             return dio_pzflush();
         },
         -919, "TKNEV0063E"},
        {"allocating beyond the end fails", [](dbe_fault_io* io) { io->fail(dbe_fault_io::PWRITE, EIO, 1, "t.d02"); },
         [](DbePageCache* t) {
             uint8_t* p;
             return dio_read(t->on_page(40), &p, false);
         },
         -919, "TKNEV0056E"},
        {"allocated page short", [](dbe_fault_io* io) { io->short_write(3, 2, "t.d02"); },
         [](DbePageCache* t) {
             uint8_t* p;
             return dio_read(t->on_page(50), &p, false);
         },
         -900, "TKNEV0060E"},
        {"open fails", [](dbe_fault_io* io) { io->fail(dbe_fault_io::OPEN, EACCES, 1, "t.d02"); },
         [](DbePageCache* t) {
             dio_close(kItemFile);
             uint8_t* p;
             return dio_read(t->on_page(60), &p, false);
         },
         -905, "TKNEV0008E *** recdb database error -905 - error opening file: t.d02: Permission denied\n"},
    };
    // Pages 1 to 5 exist on disk with content (zeros the task knows it
    // added need no read); the faults below meet pages that do.
    for (int page = 1; page <= 5; ++page) {
        write_page(page, 0x11);
    }
    ASSERT_EQ(dio_flush(), DB_OKAY);
    ASSERT_EQ(dio_clear_file(kItemFile), DB_OKAY);
    allow_slots();
    for (const fault_case& c : cases) {
        dio_flush();
        io_.clear_faults();
        const int fired = io_.fired();
        const int pinned = dio_g.pinned;
        c.arm(&io_);
        StderrCapture err;
        EXPECT_EQ(c.act(this), c.status) << c.what;
        const std::string text = err.text();
        if (std::strchr(c.prefix, '\n') != nullptr) {
            EXPECT_EQ(text, c.prefix) << c.what;
        } else {
            EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
        }
        EXPECT_GT(io_.fired(), fired) << c.what;
        io_.clear_faults();
        if (c.status != -900 && c.status != -919) {
            EXPECT_EQ(dio_g.pinned, pinned) << c.what;
        }
        if (std::strcmp(c.what, "EIO on read") == 0) {
            // A failed read leaves no entry behind.
            EXPECT_FALSE(cached(kItemFile, 2));
        }
    }
    // A read retried after EINVAL succeeds.
    io_.fail(dbe_fault_io::PREAD, EINVAL, 1, "t.d02");
    uint8_t* p = nullptr;
    EXPECT_EQ(dio_read(on_page(70), &p, false), DB_OKAY);
}

TEST_F(DbePageCache, ForcedSyncFailureIsReported) {
    ASSERT_EQ(d_on_opt(DB_OPT_FORCE_SYNC, nullptr), DB_OKAY);
    allow_slots();
    write_page(1, 1);
    io_.fail(dbe_fault_io::FSYNC, EIO, 1, "t.d02");
    StderrCapture err;
    EXPECT_EQ(dio_flush(), DB_E_WRITE);
    EXPECT_EQ(err.text().rfind("TKNEV0383E *** recdb database error -919", 0), 0u) << err.text();
}

// A forced sync that fails is never passed over: the step that ran it
// returns the failure (also a close made to open another file within the
// limit). As on Linux, the sync let go of what it did not write, and a sync
// of the file again returns 0 without writing it: from then on the task
// refuses every commit and every sync that would call the files forced,
// until the database is opened again.
TEST_F(DbePageCache, AFailedForcedSyncIsReturnedAndRefusesCommitsUntilTheNextOpen) {
    struct row {
        const char* name;
        int (*step)();
    } rows[] = {
        {"a flush", [] { return dio_flush(); }},
        {"closing the file", [] { return dio_close(kItemFile); }},
        {"closing the file to open another", [] { return dio_open(0); }},
    };
    int page = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        allow_slots();
        ASSERT_EQ(d_off_opt(DB_OPT_FORCE_SYNC, nullptr), DB_OKAY);
        ASSERT_EQ(d_setfiles(1, nullptr), DB_OKAY);
        write_page(page++, 0x33);
        ASSERT_EQ(dio_flush(), DB_OKAY);
        // Written and not forced, as pages that left the cache leave a file.
        ASSERT_EQ(ctx_->files[kItemFile].status, 'o');
        ctx_->files[kItemFile].flags |= DBF_WRITTEN;
        ASSERT_NE(mem_.durable_bytes("t.d02"), mem_.bytes("t.d02"));
        ASSERT_EQ(d_on_opt(DB_OPT_FORCE_SYNC, nullptr), DB_OKAY);
        io_.fail(dbe_fault_io::FSYNC, EIO, 1, "t.d02");
        {
            StderrCapture err;
            EXPECT_EQ(r.step(), DB_E_WRITE);
        }
        io_.clear_faults();
        EXPECT_NE(mem_.durable_bytes("t.d02"), mem_.bytes("t.d02"));
        ASSERT_EQ(dio_flush(), DB_OKAY);
        EXPECT_NE(mem_.durable_bytes("t.d02"), mem_.bytes("t.d02")) << "a sync again wrote what the failed one let go";
        {
            StderrCapture err;
            EXPECT_EQ(d_syncfiles(nullptr), DB_E_WRITE);
            EXPECT_EQ(d_trbegin("tid", nullptr), DB_E_WRITE);
            EXPECT_EQ(d_close(nullptr), DB_E_WRITE);
        }
        open_sample();
        EXPECT_EQ(d_syncfiles(nullptr), DB_OKAY);
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    }
    EXPECT_EQ(d_setfiles(DBE_DEFAULT_OPEN_FILES, nullptr), DB_OKAY);
}

TEST_F(DbePageCache, FlushWritesChangedPagesAndPageZero) {
    allow_slots();
    write_page(1, 0x5A);
    ctx_->pz[kItemFile].next = 7;
    ctx_->pz[kItemFile].modified = true;
    ASSERT_EQ(dio_flush(), DB_OKAY);
    EXPECT_EQ(dio_g.pinned, 0);
    const std::vector<uint8_t> file = mem_.bytes("t.d02");
    ASSERT_EQ(file.size(), 4096u);  // the block that holds page 1
    EXPECT_EQ(le32(file, 4), 7);
    EXPECT_EQ(file[512 + 4], 0x5A);
    EXPECT_FALSE(ctx_->pz[kItemFile].modified);
    // Nothing changed: a second flush writes nothing.
    mem_.clear_events();
    ASSERT_EQ(dio_flush(), DB_OKAY);
    EXPECT_TRUE(mem_.events().empty());
}

TEST_F(DbePageCache, ReadOnlyRefusesWrites) {
    allow_slots();
    write_page(1, 1);
    ASSERT_EQ(d_on_opt(DB_OPT_READ_ONLY, nullptr), DB_OKAY);
    StderrCapture err;
    EXPECT_EQ(dio_flush(), DB_E_READ_ONLY);
    allow_slots();
    uint8_t* p = nullptr;
    EXPECT_EQ(dio_read(on_page(20), &p, false), DB_E_READ_ONLY);
    EXPECT_EQ(err.text(),
              "TKNEV0047E *** recdb database error -939 - database is read-only\n"
              "TKNEV0054E *** recdb database error -939 - database is read-only\n");
    ASSERT_EQ(d_off_opt(DB_OPT_READ_ONLY, nullptr), DB_OKAY);
}

TEST_F(DbePageCache, SlotAtNextFreeIsReportedButReadable) {
    uint8_t* p = nullptr;
    StderrCapture err;
    EXPECT_EQ(dio_read(db_addr_make(0, 2), &p, false), DB_E_INVALID_ADDR);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(dio_read(db_addr_make(0, 1), &p, false), DB_OKAY);
    EXPECT_EQ(dbe_get_u32(p + 2), db_addr_make(0, 1));
    EXPECT_EQ(dio_read(db_addr_make(0, 0), &p, false), DB_E_INVALID_ADDR);
    EXPECT_EQ(dio_read(db_addr_make(5, 1), &p, false), DB_E_SYSTEM);
    EXPECT_EQ(err.text(),
              "TKNEV0023E *** recdb database error -6 - invalid db_address\n"
              "TKNEV0023E *** recdb database error -6 - invalid db_address\n"
              "TKNEV0021E *** recdb database error -901 - system error\n");
}

TEST_F(DbePageCache, KeyNodeMayBeHeldOnlyOnce) {
    dio_set_key_file(kKeyFile);
    uint8_t* node = nullptr;
    ASSERT_EQ(dio_get(1, &node, true), DB_OKAY);
    StderrCapture err;
    EXPECT_EQ(dio_get(1, &node, true), DB_E_SYSTEM);
    EXPECT_EQ(err.text(), "TKNEV0018E *** recdb database error -901 - system error: node 1 held twice\n");
    ASSERT_EQ(dio_unget(1), DB_OKAY);
    EXPECT_EQ(dio_g.pinned, 0);
    ASSERT_EQ(dio_get(1, &node, true), DB_OKAY);
    ASSERT_EQ(dio_touch(1), DB_OKAY);
    EXPECT_EQ(dio_g.pinned, 1);
    EXPECT_EQ(dio_get(0, &node, false), DB_E_SYSTEM);
    // No node lies at 2^31 bytes or beyond; nothing is allocated there.
    mem_.clear_events();
    EXPECT_EQ(dio_get(2147483647 / 512, &node, false), DB_E_SYSTEM);
    EXPECT_TRUE(mem_.events().empty());
}

TEST_F(DbePageCache, SlotsComeFromTheDeleteChainFirst) {
    int32_t slot = 0;
    std::vector<int32_t> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dio_pzalloc(kItemFile, &slot), DB_OKAY);
        got.push_back(slot);
        std::vector<uint8_t> rec(size_t(ctx_->files[kItemFile].slot_size), 0);
        dbe_put_u16(rec.data(), 2);
        dbe_put_u32(rec.data() + 2, db_addr_make(kItemFile, uint32_t(slot)));
        ASSERT_EQ(dio_write(db_addr_make(kItemFile, uint32_t(slot)), rec.data(), false), DB_OKAY);
    }
    EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(dio_flush(), DB_OKAY);

    // The first deleted slot of a page heads the chain; the second is
    // chained behind it and page zero is left alone.
    ASSERT_EQ(dio_pzdel(kItemFile, 1), DB_OKAY);
    EXPECT_EQ(ctx_->pz[kItemFile].dchain, 1);
    EXPECT_TRUE(ctx_->pz[kItemFile].modified);
    ASSERT_EQ(dio_flush(), DB_OKAY);
    ASSERT_EQ(dio_pzdel(kItemFile, 3), DB_OKAY);
    EXPECT_FALSE(ctx_->pz[kItemFile].modified);
    EXPECT_EQ(ctx_->pz[kItemFile].dchain, 1);
    uint8_t* p = nullptr;
    ASSERT_EQ(dio_read(db_addr_make(kItemFile, 1), &p, false), DB_OKAY);
    EXPECT_EQ(dbe_get_u16(p), 0xFFFD);
    EXPECT_EQ(dbe_get_i32(p + 2), 3);
    ASSERT_EQ(dio_read(db_addr_make(kItemFile, 3), &p, false), DB_OKAY);
    EXPECT_EQ(dbe_get_i32(p + 2), 0);
    {
        StderrCapture err;
        EXPECT_EQ(dio_pzdel(kItemFile, 3), DB_E_SYSTEM);
        EXPECT_EQ(err.text().rfind("TKNEV0076E", 0), 0u);
    }
    // Reuse follows the chain, then the file grows.
    got.clear();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dio_pzalloc(kItemFile, &slot), DB_OKAY);
        got.push_back(slot);
    }
    EXPECT_EQ(got, (std::vector<int32_t>{1, 3, 4}));
    EXPECT_EQ(ctx_->pz[kItemFile].dchain, 0);
}

TEST_F(DbePageCache, DamagedDeleteChainIsRefused) {
    ctx_->pz[kItemFile].next = 5;
    ctx_->pz[kItemFile].dchain = 2;  // slot 2 is not marked deleted
    int32_t slot = 0;
    StderrCapture err;
    EXPECT_EQ(dio_pzalloc(kItemFile, &slot), DB_E_SYSTEM);
    ctx_->pz[kItemFile].dchain = 9;  // beyond next free
    EXPECT_EQ(dio_pzalloc(kItemFile, &slot), DB_E_SYSTEM);
    EXPECT_EQ(err.text().find("TKNEV0072E"), 0u);
    // Without reuse the chain is not looked at.
    ASSERT_EQ(d_off_opt(DB_OPT_REUSE, nullptr), DB_OKAY);
    EXPECT_EQ(dio_pzalloc(kItemFile, &slot), DB_OKAY);
    EXPECT_EQ(slot, 5);
}

TEST_F(DbePageCache, FreeNodesLinkThroughTheFirstChildPointer) {
    int32_t page = 0;
    {
        StderrCapture err;
        EXPECT_EQ(dio_pzalloc(kKeyFile, &page), DB_E_NO_WORK_FILE);
        EXPECT_EQ(err.text(), "TKNEV0069E *** recdb database error -903 - no working file in dio\n");
    }
    dio_set_key_file(kKeyFile);
    ASSERT_EQ(dio_pzalloc(kKeyFile, &page), DB_OKAY);
    EXPECT_EQ(page, 2);
    ASSERT_EQ(dio_pzalloc(kKeyFile, &page), DB_OKAY);
    EXPECT_EQ(page, 3);
    ASSERT_EQ(dio_pzdel(kKeyFile, 2), DB_OKAY);
    ASSERT_EQ(dio_pzdel(kKeyFile, 3), DB_OKAY);
    EXPECT_EQ(ctx_->pz[kKeyFile].dchain, 3);
    ASSERT_EQ(dio_flush(), DB_OKAY);
    const std::vector<uint8_t> file = mem_.bytes("t.k01");
    ASSERT_EQ(file.size(), 4096u);
    EXPECT_EQ(le32(file, 0), 3);
    EXPECT_EQ(le32(file, 4), 4);
    EXPECT_EQ(le16(file, 2 * 512 + 4), 0);   // the key count stays 0
    EXPECT_EQ(le32(file, 2 * 512 + 6), -1);  // end of the chain
    EXPECT_EQ(le16(file, 3 * 512 + 4), 0);
    EXPECT_EQ(le32(file, 3 * 512 + 6), 2);
    std::vector<int32_t> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dio_pzalloc(kKeyFile, &page), DB_OKAY);
        got.push_back(page);
    }
    EXPECT_EQ(got, (std::vector<int32_t>{3, 2, 4}));
    EXPECT_EQ(ctx_->pz[kKeyFile].dchain, -1);
}

TEST_F(DbePageCache, AllocationStopsAtTheRecordLimit) {
    int32_t slot = 0;
    StderrCapture err;
    ctx_->pz[kItemFile].next = 16777213;
    EXPECT_EQ(dio_pzalloc(kItemFile, &slot), DB_OKAY);
    EXPECT_EQ(slot, 16777213);
    EXPECT_EQ(dio_pzalloc(kItemFile, &slot), DB_E_RECORD_LIMIT);
    dio_set_key_file(kKeyFile);
    ctx_->pz[kKeyFile].next = 2147483647 / 512;
    EXPECT_EQ(dio_pzalloc(kKeyFile, &slot), DB_E_RECORD_LIMIT);
    EXPECT_EQ(err.text(),
              "TKNEV0071E *** recdb database error -909 - file record limit exceeded\n"
              "TKNEV0070E *** recdb database error -909 - file record limit exceeded\n");
}

TEST_F(DbePageCache, PageZeroOfALoggedTransactionStaysMarkedUntilTheCommitFlush) {
    FakeLog log;
    dbe_layers_install(&log);
    int32_t slot = 0;
    std::strcpy(ctx_->trans_id, "tid");
    ASSERT_EQ(dio_pzalloc(kItemFile, &slot), DB_OKAY);
    ASSERT_EQ(dio_pzflush(), DB_OKAY);
    EXPECT_EQ(log.pz_logged, std::vector<int>{kItemFile});
    EXPECT_TRUE(ctx_->pz[kItemFile].modified);
    EXPECT_EQ(le32(mem_.bytes("t.d02"), 4), 1);
    // The commit's final flush writes it to the file.
    dio_g.commit_in_progress = true;
    ASSERT_EQ(dio_flush(), DB_OKAY);
    dio_g.commit_in_progress = false;
    EXPECT_FALSE(ctx_->pz[kItemFile].modified);
    EXPECT_EQ(le32(mem_.bytes("t.d02"), 4), 2);
    ctx_->trans_id[0] = '\0';
}

TEST_F(DbePageCache, ForgottenPageZeroIsReadAgain) {
    int32_t slot = 0;
    ASSERT_EQ(dio_pzalloc(kItemFile, &slot), DB_OKAY);
    EXPECT_EQ(ctx_->pz[kItemFile].next, 2);
    dio_pzclr();
    int32_t next = 0;
    ASSERT_EQ(dio_pznext(kItemFile, &next), DB_OKAY);
    EXPECT_EQ(next, 1);
}

TEST_F(DbePageCache, FileIdentityIsMadeOnceAndWrittenAtOnce) {
    uint32_t hi = 0, lo = 0;
    ASSERT_EQ(dio_pzfileid(kItemFile, &hi, &lo), DB_OKAY);
    EXPECT_NE(lo, 0u);
    const std::vector<uint8_t> file = mem_.bytes("t.d02");
    EXPECT_EQ(uint32_t(le32(file, 12)), hi);
    EXPECT_EQ(uint32_t(le32(file, 16)), lo);
    EXPECT_EQ(ctx_->files[kItemFile].status, 'c');
    uint32_t hi2 = 0, lo2 = 0;
    ASSERT_EQ(dio_pzfileid(kItemFile, &hi2, &lo2), DB_OKAY);
    EXPECT_EQ(hi2, hi);
    EXPECT_EQ(lo2, lo);
}

TEST_F(DbePageCache, ClearingDropsPagesWithoutWritingThem) {
    allow_slots();
    write_page(1, 1);
    write_page(2, 2);
    ASSERT_EQ(dio_clear_file(kItemFile), DB_OKAY);
    EXPECT_EQ(dio_g.pinned, 0);
    EXPECT_FALSE(cached(kItemFile, 1));
    EXPECT_EQ(ctx_->pz[kItemFile].next, 0);
    ASSERT_EQ(dio_flush(), DB_OKAY);
    EXPECT_EQ(mem_.bytes("t.d02").at(512 + 4), 0);
    EXPECT_EQ(mem_.bytes("t.d02").at(1024 + 4), 0);
    StderrCapture err;
    EXPECT_EQ(dio_clear_file(9), DB_E_SYSTEM);
    // A file whose change counter moved loses its pages.
    allow_slots();
    read_page(3);
    ASSERT_EQ(dio_filecheck(kItemFile, 0, 5), DB_OKAY);
    EXPECT_TRUE(cached(kItemFile, 3));
    ASSERT_EQ(dio_filecheck(kItemFile, 6, 6), DB_OKAY);
    EXPECT_FALSE(cached(kItemFile, 3));
}

TEST_F(DbePageCache, StatisticsAndThePageHook) {
    struct seen_t {
        std::vector<std::vector<long>> calls;
    } seen;
    auto hook = [](void* user, int kind, int file, long page) {
        static_cast<seen_t*>(user)->calls.push_back({kind, file, page});
    };
    ASSERT_EQ(d_setpagehook(hook, &seen, nullptr), DB_OKAY);
    ASSERT_EQ(d_cachestats_reset(nullptr), DB_OKAY);
    allow_slots();
    read_page(1);
    read_page(1);
    write_page(1, 3);
    ASSERT_EQ(dio_flush(), DB_OKAY);
    long lookups = 0, hits = 0, misses = 0;
    ASSERT_EQ(d_cachestats(&lookups, &hits, &misses, nullptr), DB_OKAY);
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(hits, 2);
    EXPECT_EQ(misses, 1);
    EXPECT_EQ(seen.calls, (std::vector<std::vector<long>>{{0, kItemFile, 1}, {1, kItemFile, 1}}));
    ASSERT_EQ(d_setpagehook(nullptr, nullptr, nullptr), DB_OKAY);
}

TEST(DbeSetPages, RaisedToTheMinimumAndRefusedOnceTheCacheExists) {
    dbe_mem_io mem;
    dbe_io_install(&mem);
    ASSERT_EQ(d_setpages(4, 1), DB_OKAY);
    EXPECT_EQ(dbe_task()->db_pages, 8);
    EXPECT_EQ(dbe_task()->key_pages, 2);
    mem.put("tdb.dbd", dbe_testing::image_of(sample_schema()));
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    EXPECT_EQ(dio_g.db->e.size(), 8u);
    EXPECT_EQ(dio_g.ix->e.size(), 2u);
    {
        StderrCapture err;
        EXPECT_EQ(d_setpages(100, 10), DB_E_SETPAGES);
        EXPECT_EQ(err.text(),
                  "TKNEV0006E *** recdb database error -20 - error in d_setpages (database open or bad param)\n");
    }
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    EXPECT_EQ(d_setpages(100, 10), DB_OKAY);
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    EXPECT_EQ(dio_g.db->e.size(), 100u);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    dbe_io_install(nullptr);
}

}  // namespace
