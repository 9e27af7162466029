// The consistency checker: a good database passes; each kind of damage planted
// in a copy of it is reported; random bytes never crash it; the program's
// exit statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::MemEngine;
using dbe_testing::StderrCapture;
using dbe_testing::StdoutCapture;

// Owners with a unique and an optional key, members with a unique key and a
// sort field, an ascending set of members and a set of owners under the
// system record. Key nodes of 128 bytes hold 6 keys: the tree gets three
// levels.
dbd_schema check_schema() {
    dbd_schema s;
    // Data pages take this size, while the 128 given for the key file below makes its nodes
    // smaller, so the roughly 200 keys stored by build() are enough for a deep tree.
    s.page_size = 512;
    s.files = {{"c.d01", 'd'}, {"c.k01", 'k', 128}};
    dbd_record_def sys{"SYS", "c.d01", false, false, true, {}};
    dbd_record_def o{"OWNER",
                     "c.d01",
                     true,
                     false,
                     false,
                     {
                         {"oid", 'l', {}, 'u', false, false, "c.k01", 0, {}},
                         {"tag", 'c', {8, 0, 0}, 'd', true, false, "c.k01", 0, {}},
                     }};
    dbd_record_def m{"MEMBER",
                     "c.d01",
                     false,
                     false,
                     false,
                     {
                         {"k", 'l', {}, 'n', false, false, "", 0, {}},
                         {"mid", 'l', {}, 'u', false, false, "c.k01", 0, {}},
                     }};
    // The order of these lists fixes the numbers used below. SYS is record 0 and has no fields, so
    // OWNER is record 1 and its oid is field 0 of the whole dictionary. Reordering records, fields
    // or sets means changing the enum and the indexes in build().
    s.records = {sys, o, m};
    s.sets = {{"SA", 'a', "OWNER", {{"MEMBER", {"k"}}}, true}, {"SL", 'l', "SYS", {{"OWNER", {}}}, false}};
    return s;
}

// Passed to d_fillnew as raw bytes, so the members must keep the order and sizes of OWNER's
// fields: 4 bytes of oid, then 8 of tag, with no padding between.
struct orec {
    int32_t oid;
    char tag[8];
};

// Raw image of MEMBER's fields, sort field first, as in the schema.
struct mrec {
    int32_t k;
    int32_t mid;
};

// Numbers follow positions in the schema: 10000 plus the record's index, 1000 times the record's
// index plus the field's index within it, and 20000 plus the set's index. M_MID is thus field 1 of
// record 2. DATA and KEYS are indexes into the file list.
enum : int {
    OWNER = 10001,
    MEMBER = 10002,
    O_OID = 1000,
    O_TAG = 1001,
    M_MID = 2001,
    SA = 20000,
    SL = 20001,
    DATA = 0,
    KEYS = 1,
};

// What a damage planter needs to know of the layout.
struct layout {
    // Must equal the page size in check_schema(); slot_at() computes file offsets from it.
    int page_size = 512;
    int slots = 0, slot_size = 0;     // data file
    int node_slots = 0, node_ss = 0;  // key file
    int o_data = 0, m_data = 0;       // data offsets
    int sa_own = 0, sl_own = 0;       // set pointers in the owner
    int sa_mem = 0;                   // member pointer of SA
    int opt_byte = 0;                 // optional-key bitmap byte of an owner
    int oid_keyno = 0;
    std::map<int32_t, DB_ADDR> owners;   // oid -> address
    std::map<int32_t, DB_ADDR> members;  // mid -> address
    std::vector<DB_ADDR> tagged;         // owners with their tag key stored
    std::vector<int32_t> deleted_slots;
};

using images = std::map<std::string, std::vector<uint8_t>>;

// Each test gets a freshly built database whose closed files are kept in good_. Tests then work on
// copies made by open_copy(), with lay_ telling them where in the raw bytes to plant damage.
class DbeCheck : public MemEngine {
protected:
    void SetUp() override {
        MemEngine::SetUp();
        open_sample("cdb", check_schema());
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        build();
    }

    // A database with every part the checker looks at: deleted slots on their
    // chain, free nodes, optional keys, sorted and unsorted sets.
    void build() {
        // The system record sits in the first slot of the data file once d_init has run; it owns
        // the SL set.
        const DB_ADDR sys = db_addr_make(0, 1);
        // A fixed seed gives the same sort values, and so the same file images, on each run.
        std::mt19937 rng(7);
        for (int32_t oid = 1; oid <= 40; ++oid) {
            orec o{oid, {}};
            // Only seven different tags, t0 to t6, so the tag key holds duplicates.
            std::snprintf(o.tag, sizeof o.tag, "t%d", int(oid % 7));
            ASSERT_EQ(d_fillnew(OWNER, &o, nullptr, CURR_DB), DB_OKAY);
            DB_ADDR a = 0;
            d_crget(&a, nullptr, CURR_DB);
            lay_.owners[oid] = a;
            // Filling a record does not store its optional key; d_keystore does. Owners 3, 6, up
            // to 39 get one, 13 in all, so the checker meets owners both with and without the key.
            if (oid % 3 == 0) {
                ASSERT_EQ(d_keystore(O_TAG, nullptr, CURR_DB), DB_OKAY);
                lay_.tagged.push_back(a);
            }
            // d_connect links the current record under the set's current owner. The new record is
            // current after d_fillnew, so just the owner has to be set first.
            ASSERT_EQ(d_csoset(SL, &sys, nullptr, CURR_DB), DB_OKAY);
            ASSERT_EQ(d_connect(SL, nullptr, CURR_DB), DB_OKAY);
        }
        for (int32_t mid = 1; mid <= 160; ++mid) {
            // Sort values run from 0 to 19, so 160 members bring many ties, and 1000, planted
            // later, is above them all.
            const mrec m{int32_t(rng() % 20), mid};
            ASSERT_EQ(d_fillnew(MEMBER, &m, nullptr, CURR_DB), DB_OKAY);
            DB_ADDR a = 0;
            d_crget(&a, nullptr, CURR_DB);
            lay_.members[mid] = a;
            // Members go to owners 1 to 10, 16 to each, and owners 11 to 40 keep empty sets.
            // Member 2 gets owner 1 + 2 % 10 = 3, the pair that several damage cases rely on.
            const DB_ADDR owner = lay_.owners[1 + mid % 10];
            ASSERT_EQ(d_csoset(SA, &owner, nullptr, CURR_DB), DB_OKAY);
            ASSERT_EQ(d_connect(SA, nullptr, CURR_DB), DB_OKAY);
        }
        // Members go again, leaving deleted slots and free nodes.
        for (int32_t mid = 1; mid <= 160; mid += 3) {
            // The key search makes the member the current record, which d_disdel then takes out of
            // its set and deletes. This removes mids 1, 4, up to 160, 54 in all; mid 2 survives
            // for the tests.
            ASSERT_EQ(d_keyfind(M_MID, &mid, nullptr, CURR_DB), DB_OKAY);
            ASSERT_EQ(d_disdel(nullptr, CURR_DB), DB_OKAY);
            // The slot number has to be noted before the map entry goes, as the address is known
            // from nowhere else here.
            lay_.deleted_slots.push_back(int32_t(db_addr_slot(lay_.members[mid])));
            lay_.members.erase(mid);
        }
        db_task_ctx* ctx = dbe_task();
        // The two files mark an empty chain differently, -1 for nodes and 0 for data slots. The
        // delete chain and lost slot cases need both chains filled.
        ASSERT_NE(ctx->pz[KEYS].dchain, -1) << "no free node";
        ASSERT_NE(ctx->pz[DATA].dchain, 0) << "no deleted slot";
        // Sizes and offsets come from the engine's own tables while the database is open, so the
        // damage cases follow the layout the dictionary really has.
        lay_.slots = ctx->files[DATA].slots;
        lay_.slot_size = ctx->files[DATA].slot_size;
        lay_.node_slots = ctx->files[KEYS].slots;
        lay_.node_ss = ctx->files[KEYS].slot_size;
        lay_.o_data = ctx->records[1].data;
        lay_.m_data = ctx->records[2].data;
        lay_.sa_own = ctx->sets[0].own_ptr;
        lay_.sl_own = ctx->sets[1].own_ptr;
        lay_.sa_mem = ctx->members[size_t(ctx->sets[0].members)].mem_ptr;
        // A slot starts with 2 bytes of record number and 4 of address; 8 more bytes follow in an
        // owner before the bitmap, which puts it at byte 14.
        lay_.opt_byte = 6 + 8;
        lay_.oid_keyno = ctx->fields[0].keyno;
        // The starting point must be free of problems, or a damage case could pass on a problem
        // that was there before.
        expect_clean("the good database");
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        // Copied after the close, because changes may stay in the page cache until then. The
        // dictionary is not among the images, so no damage reaches it.
        for (const char* f : {"c.d01", "c.k01"}) {
            good_[f] = mem_.bytes(f);
        }
    }

    std::vector<dbe_check_problem> check() {
        // Damage does not make dbe_check fail: the status tells that the check ran, and the
        // findings come in the list.
        std::vector<dbe_check_problem> problems;
        EXPECT_EQ(dbe_check(nullptr, CURR_DB, &problems), DB_OKAY);
        return problems;
    }

    void expect_clean(const char* what) {
        for (const dbe_check_problem& p : check()) {
            ADD_FAILURE() << what << ": " << dbe_damage_name(p.kind) << " " << p.file << " @" << p.where << ": "
                          << p.text;
        }
    }

    // Opens a copy of the good database changed by plant.
    void open_copy(const std::function<void(images&)>& plant) {
        // The plant works on this copy, so good_ stays whole for the next case.
        images files = good_;
        plant(files);
        for (const auto& [path, bytes] : files) {
            mem_.put(path, bytes);
        }
        // The files are in place before the open, which has to succeed even with a damaged page
        // zero, since the checker needs an open database. A caller that loops closes the database
        // before the next copy.
        ASSERT_EQ(d_open("cdb", "o", nullptr), DB_OKAY);
    }

    // Byte offset of a record's slot in the data file. Slots count from 1, page 0 is page zero,
    // and each later page starts with 4 bytes before its slots. Slot 1 lies at 512 * (0 + 1) + 4 =
    // 516; the first slot of the second data page lies at 512 * 2 + 4 = 1028.
    int64_t slot_at(DB_ADDR a) const {
        const uint32_t s = db_addr_slot(a);
        return int64_t(lay_.page_size) * ((s - 1) / uint32_t(lay_.slots) + 1) + 4 +
               int64_t(lay_.slot_size) * ((s - 1) % uint32_t(lay_.slots));
    }

    // A node has its key count at byte 4 and its slots from byte 6. A slot holds a 4-byte child
    // pointer, a 2-byte key number, the key value and the record's address. For a 4-byte key the
    // value is at 6 and the address at 10 within the slot.
    uint8_t* node(images& f, int32_t page) { return f["c.k01"].data() + int64_t(page) * 128; }

    // The first leaf reached by always taking child i of the root and then
    // child 0.
    int32_t leaf(images& f, int i = 0) {
        // The root is page 1. A first child of -1 marks a leaf, which ends the descent below. This
        // needs an undamaged tree, so plants call it before they change any pointer.
        int32_t page = dbe_get_i32(node(f, 1) + 6 + i * lay_.node_ss);
        while (dbe_get_i32(node(f, page) + 6) != -1) {
            page = dbe_get_i32(node(f, page) + 6);
        }
        return page;
    }

    // A leaf holding at least two keys of the key number, and the index of
    // the second one.
    std::pair<int32_t, int> leaf_with(images& f, int keyno) {
        // Page zero holds the next unused page at byte 4, so the scan covers the pages handed out
        // so far, after the root.
        const int32_t next = dbe_get_i32(f["c.k01"].data() + 4);
        for (int32_t p = 2; p < next; ++p) {
            const uint8_t* n = node(f, p);
            const int count = dbe_get_i16(n + 4);
            if (count < 2 || dbe_get_i32(n + 6) != -1) {
                continue;
            }
            for (int i = 1; i < count; ++i) {
                // Both neighbours must carry the key number, so that a caller may change key i or
                // compare it with key i - 1 without touching another key's entries.
                if (dbe_get_i16(n + 6 + i * lay_.node_ss + 4) == keyno &&
                    dbe_get_i16(n + 6 + (i - 1) * lay_.node_ss + 4) == keyno) {
                    return {p, i};
                }
            }
        }
        ADD_FAILURE() << "no leaf with two keys of key number " << keyno;
        // Any valid pair will do here: the failure is already recorded, and the caller can go on.
        return {2, 1};
    }

    layout lay_;
    images good_;
};

TEST_F(DbeCheck, GoodDatabasePassesAndReopensClean) {
    open_copy([](images&) {});
    expect_clean("reopened");
    // Three levels of nodes.
    images f = good_;
    // The root's first child has a child itself, so there are at least three levels.
    const int32_t child = dbe_get_i32(node(f, 1) + 6);
    EXPECT_NE(dbe_get_i32(node(f, child) + 6), -1);
}

TEST_F(DbeCheck, EachKindOfDamageIsReported) {
    struct damage {
        const char* what;
        dbe_damage kind;
        std::function<void(images&)> plant;
    };
    const layout& l = lay_;
    auto d01 = [](images& f) -> std::vector<uint8_t>& { return f["c.d01"]; };
    // Points into the image's own bytes, so it must not be used after the image is resized.
    auto slot = [this, d01](images& f, DB_ADDR a) { return d01(f).data() + slot_at(a); };
    const std::vector<damage> cases = {
        {"version text", dbe_damage::page_zero, [&](images& f) { d01(f)[20] = 'X'; }},
        {"delete chain head beyond the slots", dbe_damage::page_zero,
         [&](images& f) { dbe_put_i32(d01(f).data(), dbe_get_i32(d01(f).data() + 4) + 5); }},
        {"next free slot beyond the file", dbe_damage::file_size,
         [&](images& f) { dbe_put_i32(d01(f).data() + 4, dbe_get_i32(d01(f).data() + 4) + 100 * l.slots); }},
        {"data file cut short", dbe_damage::file_size,
         [&](images& f) {
             // Up to the page that holds the last slot.
             const int32_t last = dbe_get_i32(d01(f).data() + 4) - 1;
             // The new length is the offset where the last slot's page begins, so that page goes
             // entirely. With 8 slots to a page and last = 17, (17 - 1) / 8 + 1 = 3 pages remain,
             // numbers 0 to 2, and slot 17 was on page 3.
             d01(f).resize(size_t((last - 1) / l.slots + 1) * size_t(l.page_size));
         }},
        {"delete chain through a live record", dbe_damage::delete_chain,
         [&](images& f) { dbe_put_i32(d01(f).data(), int32_t(db_addr_slot(l.members.begin()->second))); }},
        {"deleted slots on no chain", dbe_damage::lost_slot, [&](images& f) { dbe_put_i32(d01(f).data(), 0); }},
        {"free node chain looping", dbe_damage::delete_chain,
         [&](images& f) {
             // A free node keeps the link to the next free one where a used node has its first
             // child pointer. Pointing the head at itself makes a chain that never ends, which the
             // checker has to notice.
             const int32_t head = dbe_get_i32(f["c.k01"].data());
             dbe_put_i32(node(f, head) + 6, head);
         }},
        {"free nodes on no chain", dbe_damage::lost_slot, [&](images& f) { dbe_put_i32(f["c.k01"].data(), -1); }},
        {"slot holding another address", dbe_damage::slot,
         [&](images& f) { dbe_put_u32(slot(f, l.owners.at(5)) + 2, l.owners.at(6)); }},
        {"system record gone", dbe_damage::slot, [&](images& f) { dbe_put_u16(d01(f).data() + 512 + 4, 0x3FFF); }},
        {"node holding too many keys", dbe_damage::tree_node,
         [&](images& f) { dbe_put_i16(node(f, leaf(f)) + 4, int16_t(l.node_slots)); }},
        {"child pointer out of range", dbe_damage::tree_node, [&](images& f) { dbe_put_i32(node(f, 1) + 6, 9999); }},
        {"keys swapped in a leaf", dbe_damage::tree_order,
         [&](images& f) {
             uint8_t* n = node(f, leaf(f, 1));
             // Starts 4 bytes into the slot, so key number, value and address change places while
             // the child pointers stay, and the order of the keys is what breaks.
             std::vector<uint8_t> a(n + 6 + 4, n + 6 + l.node_ss);
             std::memcpy(n + 6 + 4, n + 6 + l.node_ss + 4, size_t(l.node_ss - 4));
             std::memcpy(n + 6 + l.node_ss + 4, a.data(), a.size());
         }},
        {"leaf at another depth", dbe_damage::tree_depth, [&](images& f) { dbe_put_i32(node(f, 1) + 6, leaf(f, 0)); }},
        {"key naming a deleted slot", dbe_damage::key_record,
         [&](images& f) {
             // The key keeps its value and place, and its address, 10 bytes into the slot, is
             // replaced by that of a member deleted in build().
             const auto [p, i] = leaf_with(f, l.oid_keyno);
             dbe_put_u32(node(f, p) + 6 + i * l.node_ss + 6 + 4, db_addr_make(0, uint32_t(l.deleted_slots[0])));
         }},
        {"record field changed under its key", dbe_damage::key_value,
         [&](images& f) { dbe_put_i32(slot(f, l.owners.at(7)) + l.o_data, 7000); }},
        {"key dropped from its leaf", dbe_damage::key_missing,
         [&](images& f) {
             const auto [p, i] = leaf_with(f, l.oid_keyno);
             uint8_t* n = node(f, p);
             // The move below takes 4 bytes beyond the last slot, because a node with n keys has n
             // + 1 child pointers. With 5 keys and i = 1, slots 2, 3 and 4 and the final pointer
             // move down.
             const int count = dbe_get_i16(n + 4);
             // Remove key i: the rest moves one slot down.
             std::memmove(n + 6 + i * l.node_ss, n + 6 + (i + 1) * l.node_ss,
                          size_t(count - i - 1) * size_t(l.node_ss) + 4);
             dbe_put_i16(n + 4, int16_t(count - 1));
         }},
        {"optional key bit cleared", dbe_damage::optional_key,
         [&](images& f) { slot(f, l.tagged[0])[l.opt_byte] = 0; }},
        {"unique value twice", dbe_damage::unique_key,
         [&](images& f) {
             const auto [p, i] = leaf_with(f, l.oid_keyno);
             uint8_t* n = node(f, p);
             // The address order of the two decides where the equal values sort.
             uint8_t* a = n + 6 + (i - 1) * l.node_ss;
             uint8_t* b = n + 6 + i * l.node_ss;
             // Equal values sort by address, so the lower address must come first. Otherwise
             // copying the value would also break the order of the tree, and the case is about the
             // duplicate.
             if (dbe_get_u32(a + 10) > dbe_get_u32(b + 10)) {
                 const uint32_t t = dbe_get_u32(a + 10);
                 dbe_put_u32(a + 10, dbe_get_u32(b + 10));
                 dbe_put_u32(b + 10, t);
             }
             dbe_put_i32(b + 6, dbe_get_i32(a + 6));
         }},
        {"member naming another owner", dbe_damage::set_owner,
         [&](images& f) { dbe_put_u32(slot(f, l.members.at(2)) + l.sa_mem, l.owners.at(20)); }},
        {"previous link broken", dbe_damage::set_links,
         [&](images& f) { dbe_put_u32(slot(f, l.members.at(2)) + l.sa_mem + 4, l.members.at(2)); }},
        {"owner's last link broken", dbe_damage::set_links,
         [&](images& f) { dbe_put_u32(slot(f, l.owners.at(3)) + l.sa_own + 8, 0); }},
        {"member count off by one", dbe_damage::set_count,
         [&](images& f) {
             // An owner's set pointer holds the member count, then the first member's address at 4
             // and the last one's at 8. Owner 3 has 11 members left of its 16, so the count
             // becomes 12.
             uint8_t* o = slot(f, l.owners.at(3)) + l.sa_own;
             dbe_put_i32(o, dbe_get_i32(o) + 1);
         }},
        {"sort field changed in place", dbe_damage::set_order,
         [&](images& f) {
             // The first member of owner 3 gets the highest sort value.
             uint8_t* o = slot(f, l.owners.at(3)) + l.sa_own;
             // 1000 in front of members whose values are at most 19 breaks the ascending order,
             // while links and count stay right.
             dbe_put_i32(slot(f, dbe_get_u32(o + 4)) + l.m_data, 1000);
         }},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        open_copy(c.plant);
        const std::vector<dbe_check_problem> problems = check();
        bool found = false;
        std::string seen;
        for (const dbe_check_problem& p : problems) {
            // One change can upset several things at once, so the expected kind has to be among
            // the problems but need not be the only one.
            found = found || p.kind == c.kind;
            seen += std::string(dbe_damage_name(p.kind)) + ": " + p.text + "\n";
        }
        EXPECT_TRUE(found) << "expected " << dbe_damage_name(c.kind) << ", found:\n" << seen;
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
    }
}

TEST_F(DbeCheck, SeesTheCacheAndPageZerosOfTheTask) {
    // A cache large enough to keep every change.
    ASSERT_EQ(d_setpages(400, 4), DB_OKAY);
    open_copy([](images&) {});
    // Changes still in the cache are what the check sees.
    const int32_t mid = 2;
    ASSERT_EQ(d_keyfind(M_MID, &mid, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_disdel(nullptr, CURR_DB), DB_OKAY);
    // More than the deleted slots: the file grows.
    for (int32_t m = 500; m < 600; ++m) {
        // 55 slots are free by now, 54 from build() and the one just deleted, so 100 records need
        // 45 slots beyond the old end. The mids from 500 up cannot clash with the existing ones,
        // which stop at 160.
        const mrec r{m, m};
        ASSERT_EQ(d_fillnew(MEMBER, &r, nullptr, CURR_DB), DB_OKAY);
    }
    expect_clean("with unwritten pages");
    // Page zero in the file is the old one still.
    EXPECT_EQ(dbe_testing::le32(mem_.bytes("c.d01"), 4), dbe_testing::le32(good_["c.d01"], 4));
    // The engine's page zero has moved on while the file's has not, which shows that the clean
    // result above came from the cache.
    EXPECT_NE(dbe_task()->pz[DATA].next, dbe_testing::le32(good_["c.d01"], 4));
}

TEST_F(DbeCheck, RandomBytesNeverCrashIt) {
    std::mt19937 rng(99);
    for (int round = 0; round < 40; ++round) {
        open_copy([&](images& f) {
            for (auto& [path, bytes] : f) {
                // Up to 40 bytes change in each file. One hit in eight is aimed at the first 20
                // bytes, where the chain head and the next free slot are; chance alone would
                // seldom strike there.
                const int hits = 1 + int(rng() % 40);
                for (int i = 0; i < hits; ++i) {
                    // Page zero now and then; mostly the pages after it.
                    const size_t at = rng() % 8 == 0 ? rng() % 20 : rng() % bytes.size();
                    bytes[at] = static_cast<uint8_t>(rng());
                }
            }
        });
        std::vector<dbe_check_problem> problems;
        {
            StderrCapture quiet;
            EXPECT_EQ(dbe_check(nullptr, CURR_DB, &problems), DB_OKAY);
        }
        // The list of problems has to stay bounded however badly the files are damaged.
        EXPECT_LE(problems.size(), 1000u);
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
    }
}

// The program on files in a directory.
class RecdbCheckProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the name it chose in place of the X's.
        char tmpl[] = "/tmp/recdb_check_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string why;
        ASSERT_EQ(dbd_write(check_schema(), dir_ + "/cdb.dbd", &why), 0) << why;
        ASSERT_EQ(d_open((dir_ + "/cdb").c_str(), "o", nullptr), DB_OKAY);
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        for (int32_t oid = 1; oid <= 30; ++oid) {
            // These owners are in no set and have no tag key stored, and that still counts as
            // consistent.
            const orec o{oid, "x"};
            ASSERT_EQ(d_fillnew(OWNER, &o, nullptr, CURR_DB), DB_OKAY);
        }
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
    }

    void TearDown() override {
        // rmdir removes just an empty directory, so a test that makes another file here must have
        // it unlinked too.
        for (const char* f : {"cdb.dbd", "c.d01", "c.k01"}) {
            ::unlink((dir_ + "/" + f).c_str());
        }
        ::rmdir(dir_.c_str());
    }

    int run(std::vector<std::string> args, std::string* out) {
        // The pointers lead into the strings of args, which is this function's own copy and must
        // stay unchanged until the program returns.
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        StdoutCapture capture;
        StderrCapture err;
        const int rc = dbe_check_main(int(argv.size()), argv.data());
        *out = capture.text() + err.text();
        return rc;
    }

    std::string dir_;
};

TEST_F(RecdbCheckProgram, ExitStatusTellsConsistentDamagedOrUnusable) {
    std::string out;
    EXPECT_EQ(run({"recdb_check", dir_ + "/cdb.dbd", dir_}, &out), 0) << out;
    EXPECT_NE(out.find("cdb: consistent"), std::string::npos) << out;
    // The program changes nothing.
    struct stat before {};
    ASSERT_EQ(::stat((dir_ + "/c.d01").c_str(), &before), 0);

    // A record's key field changed behind the engine's back.
    const int fd = ::open((dir_ + "/c.k01").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Lands in the key count of page 1, the root node, at 128 + 4. The count becomes 0x7F7F =
    // 32639, far above what a node holds; with two equal bytes the byte order does not matter.
    const uint8_t bad[2] = {0x7F, 0x7F};
    ASSERT_EQ(::pwrite(fd, bad, 2, 128 + 4), 2);
    ::close(fd);
    // The dictionary may be named without its extension, and damage gives exit status 1.
    EXPECT_EQ(run({"recdb_check", dir_ + "/cdb", dir_}, &out), 1) << out;
    EXPECT_NE(out.find("tree_node: " + dir_ + "/c.k01 @ 1: node holds"), std::string::npos) << out;
    struct stat after {};
    ASSERT_EQ(::stat((dir_ + "/c.d01").c_str(), &after), 0);
    EXPECT_EQ(before.st_size, after.st_size);

    EXPECT_EQ(run({"recdb_check"}, &out), 2);
    EXPECT_NE(out.find("usage: recdb_check <dictionary> <database directory>"), std::string::npos);
    EXPECT_EQ(run({"recdb_check", dir_ + "/name_too_long_x.dbd", dir_}, &out), 2);
}

// What cannot be read is said as such (exit 2), never taken for a damaged
// database.
TEST_F(RecdbCheckProgram, SaysWhatItCannotRead) {
    struct unreadable {
        std::string dictionary, directory, says;
    };
    const unreadable cases[] = {
        {dir_ + "/none.dbd", dir_, "recdb_check: no dictionary " + dir_ + "/none.dbd: No such file or directory"},
        {"none.dbd", dir_, "recdb_check: no dictionary ./none.dbd: No such file or directory"},
        {dir_ + "/cdb.dbd", dir_ + "/nowhere",
         "recdb_check: cannot read the directory " + dir_ + "/nowhere: No such file or directory"},
        {dir_ + "/cdb.dbd", dir_ + "/c.d01",
         "recdb_check: cannot read the directory " + dir_ + "/c.d01: Not a directory"},
    };
    for (const unreadable& c : cases) {
        std::string out;
        // Status 2 keeps a wrong path apart from status 1, which stands for a damaged database.
        EXPECT_EQ(run({"recdb_check", c.dictionary, c.directory}, &out), 2) << c.says;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("invalid database"), std::string::npos) << out;
    }
    // A bare name is the dictionary of the current directory.
    char here[4096];
    // The working directory belongs to the whole process, so it is noted here and restored before
    // the result is checked. A failed expectation then cannot leave later tests in a directory
    // that TearDown removes.
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    std::string out;
    const int rc = run({"recdb_check", "cdb.dbd", "."}, &out);
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(rc, 0) << out;
}

}  // namespace
