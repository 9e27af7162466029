// Key files: the B-tree's splits, merges and rotations seen node by node,
// duplicates, scans in both directions and across key numbers, a scan that
// finds its place again after the key file changed, compound keys with a
// descending component, optional keys, and damaged nodes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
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

// a: an optional key with duplicates; b: a unique key. Both live in a key
// file of 128-byte pages, 8 keys of 14 bytes to a node (a split leaves 4 and
// 3). xn: x ascending and name descending, in a key file of its own.
dbd_schema key_schema() {
    dbd_schema s;
    s.page_size = 512;
    s.files = {{"k.dat", 'd'}, {"k.key", 'k', 128}, {"c.key", 'k'}};
    dbd_record_def sys;
    sys.name = "SYS";
    sys.file = "k.dat";
    sys.system = true;
    dbd_record_def r;
    r.name = "R";
    r.file = "k.dat";
    r.fields = {
        {"a", 'l', {}, 'd', true, false, "k.key", 0, {}},
        {"b", 'l', {}, 'u', false, false, "k.key", 0, {}},
        {"x", 'l', {}, 'n', false, false, "", 0, {}},
        {"name", 'c', {8, 0, 0}, 'n', false, false, "", 0, {}},
        {"xn", 'k', {}, 'd', false, false, "c.key", 0, {{"x", false}, {"name", true}}},
    };
    s.records = {sys, r};
    return s;
}

struct rrec {
    int32_t a;
    int32_t b;
    int32_t x;
    char name[8];
};

enum : int {
    R = 10001,
    F_A = 1000,
    F_B = 1001,
    F_XN = 1004,
    KEY_FILE = 1,
    COMPOUND_FILE = 2,
};

class DbeKeys : public MemEngine {
protected:
    void SetUp() override {
        MemEngine::SetUp();
        open_sample("kdb", key_schema());
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        ASSERT_EQ(dbe_task()->files[KEY_FILE].slots, 8);
    }

    // Creates a record; with a set, its optional key a is stored.
    DB_ADDR add(int32_t b, int32_t x = 0, const char* name = "", bool with_a = false, int32_t a = 0) {
        rrec r{};
        r.a = a;
        r.b = b;
        r.x = x;
        std::strncpy(r.name, name, sizeof r.name - 1);
        EXPECT_EQ(d_fillnew(R, &r, nullptr, CURR_DB), DB_OKAY) << b;
        if (with_a) {
            EXPECT_EQ(d_keystore(F_A, nullptr, CURR_DB), DB_OKAY);
        }
        DB_ADDR addr = 0;
        d_crget(&addr, nullptr, CURR_DB);
        by_b_[b] = addr;
        return addr;
    }

    void remove(int32_t b) {
        ASSERT_EQ(d_keyfind(F_B, &b, nullptr, CURR_DB), DB_OKAY) << b;
        ASSERT_EQ(d_delete(nullptr, CURR_DB), DB_OKAY) << b;
        by_b_.erase(b);
    }

    int32_t current_b() {
        rrec r{};
        EXPECT_EQ(d_recread(&r, nullptr, CURR_DB), DB_OKAY);
        return r.b;
    }

    DB_ADDR current() {
        DB_ADDR a = 0;
        d_crget(&a, nullptr, CURR_DB);
        return a;
    }

    // The tree of a key file of b keys: "page:[keys](children)".
    std::string shape(int32_t page = 1) {
        db_task_ctx* ctx = dbe_task();
        const dbe_file_entry& f = ctx->files[KEY_FILE];
        dio_set_key_file(KEY_FILE);
        uint8_t* p = nullptr;
        if (dio_get(page, &p, false) != DB_OKAY) {
            return "?";
        }
        const std::vector<uint8_t> b(p, p + f.page_size);
        const int n = dbe_get_i16(b.data() + 4);
        std::string out = std::to_string(page) + ":[";
        for (int i = 0; i < n; ++i) {
            out += (i ? " " : "") + std::to_string(dbe_get_i32(b.data() + 6 + i * f.slot_size + 6));
        }
        out += "]";
        if (dbe_get_i32(b.data() + 6) != -1) {
            out += "(";
            for (int i = 0; i <= n; ++i) {
                out += (i ? " " : "") + shape(dbe_get_i32(b.data() + 6 + i * f.slot_size));
            }
            out += ")";
        }
        return out;
    }

    // The b values of a whole forward (or backward) scan.
    std::vector<int32_t> scan_b(bool forward = true) {
        std::vector<int32_t> out;
        d_keyfind(F_B, nullptr, nullptr, CURR_DB);
        while ((forward ? d_keynext(F_B, nullptr, CURR_DB) : d_keyprev(F_B, nullptr, CURR_DB)) == DB_OKAY) {
            out.push_back(current_b());
            if (out.size() > 100000) {
                ADD_FAILURE() << "the scan does not end";
                break;
            }
        }
        return out;
    }

    void expect_consistent(const char* when = "") {
        std::vector<dbe_check_problem> problems;
        ASSERT_EQ(dbe_check(nullptr, CURR_DB, &problems), DB_OKAY);
        for (const dbe_check_problem& p : problems) {
            ADD_FAILURE() << when << ": " << dbe_damage_name(p.kind) << " " << p.file << " @" << p.where << ": "
                          << p.text;
        }
    }

    // A split root: 1..8 give [5] over [1 2 3 4] and [6 7 8].
    void split_root() {
        for (int32_t b = 1; b <= 7; ++b) {
            add(b);
        }
        ASSERT_EQ(shape(), "1:[1 2 3 4 5 6 7]");
        add(8);
        ASSERT_EQ(shape(), "1:[5](2:[1 2 3 4] 3:[6 7 8])");
    }

    std::map<int32_t, DB_ADDR> by_b_;
};

TEST_F(DbeKeys, EmptyKeyFileHoldsNothing) {
    const int32_t b = 1;
    EXPECT_EQ(d_keyfind(F_B, &b, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keyprev(F_B, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keylast(F_B, nullptr, CURR_DB), DB_NOT_FOUND);
    char buf[8];
    EXPECT_EQ(d_keyread(buf, nullptr), DB_NO_KEY_POSITION);
    StderrCapture err;
    EXPECT_EQ(d_keyfind(1002, &b, nullptr, CURR_DB), DB_E_NOT_KEY);
    EXPECT_NE(err.text().find("TKNEV0410E *** recdb database error -17 - field is not a valid key"), std::string::npos);
}

TEST_F(DbeKeys, RootSplitKeepsPageOneAsTheRoot) {
    split_root();
    EXPECT_EQ(dbe_task()->pz[KEY_FILE].next, 4);
    EXPECT_EQ(scan_b(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(scan_b(false), (std::vector<int32_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    // The key in the root is found there and scans go on both ways.
    const int32_t five = 5;
    ASSERT_EQ(d_keyfind(F_B, &five, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 6);
    ASSERT_EQ(d_keyfind(F_B, &five, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_keyprev(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 4);
    expect_consistent();
}

TEST_F(DbeKeys, MergeShrinksTheTreeBackToOneLevel) {
    split_root();
    remove(8);
    EXPECT_EQ(shape(), "1:[1 2 3 4 5 6 7]");
    // Both pages went to the free chain; the next split takes them back.
    db_task_ctx* ctx = dbe_task();
    EXPECT_EQ(ctx->pz[KEY_FILE].dchain, 3);
    uint8_t* node = nullptr;
    dio_set_key_file(KEY_FILE);
    ASSERT_EQ(dio_get(3, &node, false), DB_OKAY);
    EXPECT_EQ(dbe_get_i16(node + 4), 0);
    EXPECT_EQ(dbe_get_i32(node + 6), 2);
    ASSERT_EQ(dio_get(2, &node, false), DB_OKAY);
    EXPECT_EQ(dbe_get_i32(node + 6), -1);
    expect_consistent("after the merge");
    add(8);
    EXPECT_EQ(shape(), "1:[5](3:[1 2 3 4] 2:[6 7 8])");
    EXPECT_EQ(ctx->pz[KEY_FILE].dchain, -1);
    EXPECT_EQ(ctx->pz[KEY_FILE].next, 4);
    expect_consistent("after the second split");
}

TEST_F(DbeKeys, MergeInsideALevelRemovesTheSeparator) {
    split_root();
    for (int32_t b = 9; b <= 13; ++b) {
        add(b);
    }
    ASSERT_EQ(shape(), "1:[5 10](2:[1 2 3 4] 3:[6 7 8 9] 4:[11 12 13])");
    // The last leaf falls below half: its left neighbour, the separator and
    // it become one node on the right page; the root keeps the other keys.
    remove(12);
    EXPECT_EQ(shape(), "1:[5](2:[1 2 3 4] 4:[6 7 8 9 10 11 13])");
    expect_consistent();
}

TEST_F(DbeKeys, RotationsGoBothWays) {
    split_root();
    add(0);
    add(-1);
    ASSERT_EQ(shape(), "1:[5](2:[-1 0 1 2 3 4] 3:[6 7 8])");
    // The right node underflows; its left neighbour is too full to merge.
    remove(8);
    EXPECT_EQ(shape(), "1:[4](2:[-1 0 1 2 3] 3:[5 6 7])");
    expect_consistent("after the rotation to the right");

    for (int32_t b = 8; b <= 10; ++b) {
        add(b);
    }
    ASSERT_EQ(shape(), "1:[4](2:[-1 0 1 2 3] 3:[5 6 7 8 9 10])");
    remove(-1);
    remove(0);
    // The left node underflows; its right neighbour hands one over.
    EXPECT_EQ(shape(), "1:[5](2:[1 2 3 4] 3:[6 7 8 9 10])");
    expect_consistent("after the rotation to the left");
    EXPECT_EQ(scan_b(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(DbeKeys, DeletingAnInnerKeyTakesItsSuccessor) {
    split_root();
    remove(5);
    // 6 moves up, its leaf falls below half and merges back into the root.
    EXPECT_EQ(shape(), "1:[1 2 3 4 6 7 8]");
    expect_consistent();
}

TEST_F(DbeKeys, RandomInsertsAndDeletesKeepTheTreeWhole) {
    std::mt19937 rng(20240611);
    std::set<int32_t> model;
    for (int step = 0; step < 700; ++step) {
        const int32_t b = int32_t(rng() % 300);
        if (model.count(b)) {
            remove(b);
            model.erase(b);
        } else {
            add(b);
            model.insert(b);
        }
        if (step % 70 == 0) {
            expect_consistent(("step " + std::to_string(step)).c_str());
        }
    }
    EXPECT_EQ(scan_b(), std::vector<int32_t>(model.begin(), model.end()));
    // Everything out again, in random order: back to an empty root.
    std::vector<int32_t> rest(model.begin(), model.end());
    std::shuffle(rest.begin(), rest.end(), rng);
    for (int32_t b : rest) {
        remove(b);
    }
    EXPECT_EQ(shape(), "1:[]");
    expect_consistent("empty");
}

TEST_F(DbeKeys, DuplicatesComeInAddressOrder) {
    // Enough equal values to fill several nodes, with a hole that a later
    // record fills at a lower address.
    std::vector<DB_ADDR> sevens;
    for (int32_t b = 0; b < 12; ++b) {
        add(b, 0, "", b != 3, b == 3 ? 1 : 7);
    }
    remove(2);
    for (int32_t b = 100; b < 112; ++b) {
        add(b, 0, "", true, 7);
    }
    add(200, 0, "", true, 6);
    add(201, 0, "", true, 8);
    for (const auto& [b, addr] : by_b_) {
        if (b != 3 && b != 200 && b != 201) {
            sevens.push_back(addr);
        }
    }
    std::sort(sevens.begin(), sevens.end());
    const int32_t seven = 7;
    ASSERT_EQ(d_keyfind(F_A, &seven, nullptr, CURR_DB), DB_OKAY);
    std::vector<DB_ADDR> seen{current()};
    while (d_keynext(F_A, nullptr, CURR_DB) == DB_OKAY && current_b() != 201) {
        seen.push_back(current());
    }
    EXPECT_EQ(seen, sevens);
    // Backwards from the last of them.
    ASSERT_EQ(d_keyfind(F_A, &seven, nullptr, CURR_DB), DB_OKAY);
    std::vector<DB_ADDR> back;
    const int32_t eight = 8;
    ASSERT_EQ(d_keyfind(F_A, &eight, nullptr, CURR_DB), DB_OKAY);
    while (d_keyprev(F_A, nullptr, CURR_DB) == DB_OKAY && current_b() != 200) {
        back.push_back(current());
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, sevens);
    expect_consistent();
}

TEST_F(DbeKeys, FindBetweenKeysThenMoveEitherWay) {
    for (int32_t b = 10; b <= 100; b += 10) {
        add(b);
    }
    const DB_ADDR before = current();
    const int32_t probe = 45;
    EXPECT_EQ(d_keyfind(F_B, &probe, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(current(), before);
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 50);
    EXPECT_EQ(d_keyfind(F_B, &probe, nullptr, CURR_DB), DB_NOT_FOUND);
    ASSERT_EQ(d_keyprev(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 40);
    // Below the first and above the last key.
    const int32_t low = 1, high = 1000;
    EXPECT_EQ(d_keyfind(F_B, &low, nullptr, CURR_DB), DB_NOT_FOUND);
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 10);
    EXPECT_EQ(d_keyfind(F_B, &low, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keyprev(F_B, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keyfind(F_B, &high, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_NOT_FOUND);
    // After the end the scan starts again from the first key.
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 10);
    ASSERT_EQ(d_keylast(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 100);
    int32_t value = 0;
    ASSERT_EQ(d_keyread(&value, nullptr), DB_OKAY);
    EXPECT_EQ(value, 100);
    ASSERT_EQ(d_keyprev(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 90);
}

TEST_F(DbeKeys, ScanFindsItsPlaceAgainAfterTheKeyFileChanged) {
    for (int32_t b = 10; b <= 200; b += 10) {
        add(b);
    }
    const int32_t fifty = 50;
    ASSERT_EQ(d_keyfind(F_B, &fifty, nullptr, CURR_DB), DB_OKAY);
    db_task_ctx* ctx = dbe_task();
    const dbe_key_scan& s = ctx->key_scans[size_t(ctx->fields[1].keyno)];
    EXPECT_EQ(s.status, 1);
    // Another record's keys go in, splitting nodes under the scan.
    add(55);
    EXPECT_EQ(s.status, 3);
    for (int32_t b = 51; b <= 54; ++b) {
        add(b);
    }
    // The scan stands on 50 still; the record made last is current.
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 51);
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 52);
    // Its own key deleted, the scan goes on from where it was.
    remove(52);
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 53);
    remove(53);
    ASSERT_EQ(d_keyprev(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 51);

    // Between keys: the gap after 60 stays where it was.
    const int32_t probe = 65;
    EXPECT_EQ(d_keyfind(F_B, &probe, nullptr, CURR_DB), DB_NOT_FOUND);
    add(190 + 5);
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 70);
    EXPECT_EQ(d_keyfind(F_B, &probe, nullptr, CURR_DB), DB_NOT_FOUND);
    add(1);
    ASSERT_EQ(d_keyprev(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 60);
    // A gap at the start of a leaf keeps the key after it as its reference.
    const int32_t zero = 0;
    EXPECT_EQ(d_keyfind(F_B, &zero, nullptr, CURR_DB), DB_NOT_FOUND);
    add(300);
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 1);
    expect_consistent();
}

TEST_F(DbeKeys, NextStopsAtAnotherKeyNumber) {
    // a (key number 0) sorts before b (key number 1) in the same file.
    for (int32_t i = 1; i <= 20; ++i) {
        add(i, 0, "", i % 2 == 0, i * 100);
    }
    const int32_t last_a = 2000;
    ASSERT_EQ(d_keyfind(F_A, &last_a, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keynext(F_A, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(current_b(), 20);
    ASSERT_EQ(d_keylast(F_A, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 20);
    ASSERT_EQ(d_keynext(F_B, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 1);
    EXPECT_EQ(d_keyprev(F_B, nullptr, CURR_DB), DB_NOT_FOUND);
    // Ten a keys, twenty b keys.
    int count = 0;
    d_keyfind(F_A, nullptr, nullptr, CURR_DB);
    while (d_keynext(F_A, nullptr, CURR_DB) == DB_OKAY) {
        ++count;
    }
    EXPECT_EQ(count, 10);
    EXPECT_EQ(scan_b().size(), 20u);
}

TEST_F(DbeKeys, DescendingComponentScansFromHighToLow) {
    const char* names[] = {"ann", "bob", "bo", "cy"};
    int32_t b = 0;
    for (int32_t x : {2, 1}) {
        for (const char* n : names) {
            add(++b, x, n);
        }
    }
    struct {
        int32_t x;
        char name[8];
    } key{};
    std::vector<std::string> seen;
    d_keyfind(F_XN, nullptr, nullptr, CURR_DB);
    while (d_keynext(F_XN, nullptr, CURR_DB) == DB_OKAY) {
        ASSERT_EQ(d_keyread(&key, nullptr), DB_OKAY);
        seen.push_back(std::to_string(key.x) + key.name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1cy", "1bob", "1bo", "1ann", "2cy", "2bob", "2bo", "2ann"}));
    // A caller's value has plain components.
    key.x = 2;
    std::memset(key.name, 0, sizeof key.name);
    std::strcpy(key.name, "bo");
    ASSERT_EQ(d_keyfind(F_XN, &key, nullptr, CURR_DB), DB_OKAY);
    rrec r{};
    ASSERT_EQ(d_recread(&r, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(r.x, 2);
    EXPECT_STREQ(r.name, "bo");
    ASSERT_EQ(d_keyprev(F_XN, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_keyread(&key, nullptr), DB_OKAY);
    EXPECT_STREQ(key.name, "bob");
    // d_crread assembles the compound key in its plain form.
    ASSERT_EQ(d_crread(F_XN, &key, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(key.x, 2);
    EXPECT_STREQ(key.name, "bob");
    expect_consistent();
}

TEST_F(DbeKeys, CurrkeysPositionsEveryScanOnTheRecord) {
    for (int32_t b = 1; b <= 10; ++b) {
        add(b, 10 - b, "n", true, b * 3);
    }
    const int32_t five = 5;
    ASSERT_EQ(d_keyfind(F_B, &five, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_currkeys(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_keynext(F_A, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 6);
    ASSERT_EQ(d_keyfind(F_B, &five, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_currkeys(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_keynext(F_XN, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current_b(), 4);
    StderrCapture err;
    d_crset(nullptr, nullptr, CURR_DB);
    EXPECT_EQ(d_currkeys(nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
}

TEST_F(DbeKeys, CaseFoldingMakesAUniqueKeyRefuseOtherCase) {
    d_close(nullptr);
    open_sample();
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    char rec[72] = {};
    std::strcpy(rec, "Abc");
    ASSERT_EQ(d_on_opt(DB_OPT_IGNORECASE, nullptr), DB_OKAY);
    ASSERT_EQ(d_fillnew(10001, rec, nullptr, CURR_DB), DB_OKAY);
    std::strcpy(rec, "aBC");
    EXPECT_EQ(d_fillnew(10001, rec, nullptr, CURR_DB), DB_DUPLICATE);
    EXPECT_EQ(d_keyfind(1000, "ABC", nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_off_opt(DB_OPT_IGNORECASE, nullptr), DB_OKAY);
    EXPECT_EQ(d_keyfind(1000, "ABC", nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_fillnew(10001, rec, nullptr, CURR_DB), DB_OKAY);
}

// Damage comes from the disk: the key file's changed pages are written out,
// the node is changed in the file, and the cache forgets the file's pages,
// so that the next search reads the damaged node.
TEST_F(DbeKeys, DamagedNodesGiveKeyFileInconsistency) {
    split_root();
    db_task_ctx* ctx = dbe_task();
    const int ss = ctx->files[KEY_FILE].slot_size;
    const std::string path = ctx->files[KEY_FILE].name;
    ASSERT_EQ(dio_flush(), DB_OKAY);
    const std::vector<uint8_t> good = mem_.bytes(path);
    ASSERT_GE(good.size(), 3 * 128u);
    // The file as it was with one word of a node changed.
    auto damage_on_disk = [&](int32_t page, int offset, int32_t value, bool wide) {
        ASSERT_EQ(dio_flush(), DB_OKAY);
        ASSERT_EQ(dio_clear_file(KEY_FILE), DB_OKAY);
        std::vector<uint8_t> b = good;
        if (wide) {
            dbe_put_i32(b.data() + 128 * page + offset, value);
        } else {
            dbe_put_i16(b.data() + 128 * page + offset, static_cast<int16_t>(value));
        }
        mem_.put(path, b);
    };
    struct damage {
        const char* what;
        int offset;
        int32_t value;
        bool wide;
        int32_t probe;   // a search that meets the damage
        int32_t insert;  // a new key that meets it
    };
    const damage cases[] = {
        {"count above the slots", 4, 9, false, 7, 99}, {"count below zero", 4, -1, false, 7, 99},
        {"null child pointer", 6, 0, true, 3, 0},      {"child beyond the file", 6 + ss, 4000, true, 7, 99},
        {"child below page 1", 6, -5, true, 3, 0},     {"key number of no key", 6 + 4, 77, false, 7, 99},
    };
    for (const damage& c : cases) {
        damage_on_disk(1, c.offset, c.value, c.wide);
        StderrCapture err;
        EXPECT_EQ(d_keyfind(F_B, &c.probe, nullptr, CURR_DB), DB_E_KEY_FILE) << c.what;
        EXPECT_NE(err.text().find("-910 - key file inconsistency"), std::string::npos) << c.what;
        // Found again by the next search of the node, still cached.
        EXPECT_EQ(d_keyfind(F_B, &c.probe, nullptr, CURR_DB), DB_E_KEY_FILE) << c.what;
        rrec r{};
        r.b = c.insert;
        EXPECT_EQ(d_fillnew(R, &r, nullptr, CURR_DB), DB_E_KEY_FILE) << c.what;
    }
    // A loop of child pointers ends at the depth limit.
    damage_on_disk(2, 6, 2, true);
    StderrCapture err;
    const int32_t seven = 7, zero = 0;
    EXPECT_EQ(d_keyfind(F_B, &seven, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keyfind(F_B, &zero, nullptr, CURR_DB), DB_E_KEY_FILE);
}

}  // namespace
