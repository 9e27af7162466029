// Records and currency: creating, reading, writing and deleting records with
// their keys, the delete chain and its reuse, the record limit, record scans,
// saved currency, key values, optional keys and time stamps.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::le16;
using dbe_testing::le32;
using dbe_testing::MemEngine;
using dbe_testing::StderrCapture;

// The records of the sample schema as C structures.
struct person {
    // Field order and sizes must agree with the schema's person record, since records go to and
    // from the engine as raw structure bytes and one test compares them with the stored slot.
    char name[32];
    int16_t age;
    int32_t id;
    char nick[16];
    DB_ADDR addr;
    double weight;
};

// The first two fields together form the compound key I_CODE_DESCR, and code is also a key by
// itself. That bars both from single-field writes, so tests change them with d_recwrite.
struct item {
    int32_t code;
    char descr[40];
    struct {
        int16_t width;
        int32_t height;
    } dims;
    float price;
};

// Record numbers start at 10000 and set numbers at 20000. A field number is 1000 times the
// record's place plus the field's place, so I_HEIGHT is 2 * 1000 + 4. By the same count the price
// is 2005, which the tests write as a bare number.
enum : int {
    SYSREC = 10000,
    PERSON = 10001,
    ITEM = 10002,
    P_NAME = 1000,
    P_AGE = 1001,
    P_ID = 1002,
    P_NICK = 1003,
    P_ADDR = 1004,
    P_WEIGHT = 1005,
    I_CODE = 2000,
    I_DESCR = 2001,
    I_DIMS = 2002,
    I_HEIGHT = 2004,
    I_CODE_DESCR = 2006,
    ALL = 20000,
    ITEMS = 20001,
};

// The zeroed structure and the copy limit of one byte less than the field keep the name terminated
// even when it is too long. The nick stays empty unless a test fills it in.
person make_person(const char* name, int32_t id, int16_t age = 30) {
    person p{};
    std::strncpy(p.name, name, sizeof p.name - 1);
    p.id = id;
    p.age = age;
    p.weight = 70.5;
    return p;
}

item make_item(int32_t code, const char* descr) {
    item it{};
    it.code = code;
    std::strncpy(it.descr, descr, sizeof it.descr - 1);
    it.dims.width = 3;
    it.dims.height = 4;
    it.price = 1.5f;
    return it;
}

class DbeRecords : public MemEngine {
protected:
    // The base fixture must be up before the sample database is opened, and d_init needs the open
    // database. A failed assertion here keeps the test body from running.
    void SetUp() override {
        MemEngine::SetUp();
        open_sample();
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    }

    // A successful d_fillnew makes the new record the current one, which is how d_crget can tell
    // its address. Tests rely on that side effect too, calling d_setor or d_connect straight
    // afterwards. The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    DB_ADDR add_person(const char* name, int32_t id) {
        const person p = make_person(name, id);
        EXPECT_EQ(d_fillnew(PERSON, &p, nullptr, CURR_DB), DB_OKAY) << name;
        DB_ADDR a = 0;
        d_crget(&a, nullptr, CURR_DB);
        return a;
    }

    DB_ADDR add_item(int32_t code, const char* descr) {
        const item it = make_item(code, descr);
        EXPECT_EQ(d_fillnew(ITEM, &it, nullptr, CURR_DB), DB_OKAY) << code;
        DB_ADDR a = 0;
        d_crget(&a, nullptr, CURR_DB);
        return a;
    }

    // The checker finds nothing.
    void expect_consistent() {
        // A failed ASSERT leaves only this helper, not the calling test. Each problem is reported
        // as its own failure, so one run shows the whole damage.
        std::vector<dbe_check_problem> problems;
        ASSERT_EQ(dbe_check(nullptr, CURR_DB, &problems), DB_OKAY);
        for (const dbe_check_problem& p : problems) {
            ADD_FAILURE() << dbe_damage_name(p.kind) << " " << p.file << " @" << p.where << ": " << p.text;
        }
    }

    // The addresses of a key field in scan order.
    std::vector<DB_ADDR> key_scan(int field) {
        std::vector<DB_ADDR> out;
        d_keyfind(field, nullptr, nullptr, CURR_DB);
        while (d_keynext(field, nullptr, CURR_DB) == DB_OKAY) {
            DB_ADDR a = 0;
            d_crget(&a, nullptr, CURR_DB);
            out.push_back(a);
        }
        return out;
    }
};

TEST_F(DbeRecords, CreatedRecordReadsBackAndBecomesCurrent) {
    const person p = make_person("ada", 7, 36);
    ASSERT_EQ(d_fillnew(PERSON, &p, nullptr, CURR_DB), DB_OKAY);
    DB_ADDR a = 0;
    ASSERT_EQ(d_crget(&a, nullptr, CURR_DB), DB_OKAY);
    // Slot 1 of the first file is the system record.
    EXPECT_EQ(a, db_addr_make(0, 2));
    person back{};
    ASSERT_EQ(d_recread(&back, nullptr, CURR_DB), DB_OKAY);
    EXPECT_STREQ(back.name, "ada");
    EXPECT_EQ(back.age, 36);
    EXPECT_EQ(back.id, 7);
    int16_t age = 0;
    ASSERT_EQ(d_crread(P_AGE, &age, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(age, 36);
    int type = 0;
    ASSERT_EQ(d_crtype(&type, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(type, PERSON);

    // The slot as the file holds it: identifier, own address, stamps.
    db_task_ctx* ctx = dbe_task();
    // The fixed head of a slot is read here: two bytes of record type, four of address, then two
    // stamps of four bytes each. The type counts from SYSREC, so PERSON is 10001 - 10000 = 1,
    // which is also its index in ctx->records.
    uint8_t* slot = nullptr;
    ASSERT_EQ(dio_read(a, &slot, false), DB_OKAY);
    EXPECT_EQ(dbe_get_u16(slot), 1);
    EXPECT_EQ(dbe_get_u32(slot + 2), a);
    EXPECT_EQ(dbe_get_u32(slot + 6), 1u);
    EXPECT_EQ(dbe_get_u32(slot + 10), 1u);
    const dbe_record_entry& re = ctx->records[1];
    // The data part begins at the offset re.data and has to equal the C structure byte for byte.
    EXPECT_EQ(std::memcmp(slot + re.data, &back, sizeof back), 0);

    // Found by each of its keys.
    ASSERT_EQ(d_crset(nullptr, nullptr, CURR_DB), DB_OKAY);
    // With currency just cleared, the address read next can only come from the key lookup.
    EXPECT_EQ(d_keyfind(P_NAME, "ada", nullptr, CURR_DB), DB_OKAY);
    DB_ADDR found = 0;
    d_crget(&found, nullptr, CURR_DB);
    EXPECT_EQ(found, a);
    const int32_t id = 7;
    EXPECT_EQ(d_keyfind(P_ID, &id, nullptr, CURR_DB), DB_OKAY);
    expect_consistent();
}

TEST_F(DbeRecords, UniqueKeyRefusesASecondValueAndCreatesNothing) {
    add_person("bob", 1);
    // Page zero's next free slot is noted so that a refused create can be shown to have taken no
    // slot.
    int32_t next_before = dbe_task()->pz[0].next;
    const person twin = make_person("bob", 2);
    EXPECT_EQ(d_fillnew(PERSON, &twin, nullptr, CURR_DB), DB_DUPLICATE);
    EXPECT_EQ(dbe_task()->pz[0].next, next_before);
    // The twin differs in its id, so finding id 2 would mean that one key had been entered before
    // the name was refused.
    const int32_t two = 2;
    EXPECT_EQ(d_keyfind(P_ID, &two, nullptr, CURR_DB), DB_NOT_FOUND);

    // A write that would repeat a unique value changes nothing either.
    add_person("carl", 3);
    EXPECT_EQ(d_crwrite(P_NAME, "bob", nullptr, CURR_DB), DB_DUPLICATE);
    person back{};
    ASSERT_EQ(d_recread(&back, nullptr, CURR_DB), DB_OKAY);
    EXPECT_STREQ(back.name, "carl");
    // Only the name differs from what is stored, so the refusal of the whole-record write can come
    // from nothing but the repeated unique value.
    person whole = back;
    std::strcpy(whole.name, "bob");
    EXPECT_EQ(d_recwrite(&whole, nullptr, CURR_DB), DB_DUPLICATE);
    expect_consistent();
}

TEST_F(DbeRecords, WritingAKeyFieldMovesItsKey) {
    const DB_ADDR a = add_person("dora", 10);
    ASSERT_EQ(d_crwrite(P_NAME, "doris", nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keyfind(P_NAME, "dora", nullptr, CURR_DB), DB_NOT_FOUND);
    ASSERT_EQ(d_keyfind(P_NAME, "doris", nullptr, CURR_DB), DB_OKAY);
    DB_ADDR found = 0;
    d_crget(&found, nullptr, CURR_DB);
    EXPECT_EQ(found, a);

    // A whole-record write moves every changed key, compound keys included.
    add_item(5, "bolt");
    // The new bolt is current, so the whole-record write turns that same record into the nut.
    // Field by field this would be refused, because code and descr are members of a compound key.
    item it = make_item(6, "nut");
    ASSERT_EQ(d_recwrite(&it, nullptr, CURR_DB), DB_OKAY);
    const int32_t five = 5, six = 6;
    EXPECT_EQ(d_keyfind(I_CODE, &five, nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keyfind(I_CODE, &six, nullptr, CURR_DB), DB_OKAY);
    // A compound key value is passed as its member fields in key order. It starts zeroed, so the
    // bytes after the string are zero as well.
    struct {
        int32_t code;
        char descr[40];
    } key{};
    key.code = 6;
    std::strcpy(key.descr, "nut");
    EXPECT_EQ(d_keyfind(I_CODE_DESCR, &key, nullptr, CURR_DB), DB_OKAY);
    // A string field is written up to its end and padded.
    ASSERT_EQ(d_crset(&a, nullptr, CURR_DB), DB_OKAY);
    char name[32];
    // The copy takes 11 bytes: "washer", a null and "junk", leaving bytes 11 to 31 as 'x'. If the
    // engine copied the field blindly, the junk from byte 7 on would be stored. Instead bytes 6 to
    // 31 must read back as zero.
    std::memset(name, 'x', sizeof name);
    std::memcpy(name, "washer\0junk", 11);
    ASSERT_EQ(d_crwrite(P_NAME, name, nullptr, CURR_DB), DB_OKAY);
    char back[32];
    ASSERT_EQ(d_crread(P_NAME, back, nullptr, CURR_DB), DB_OKAY);
    EXPECT_STREQ(back, "washer");
    for (size_t i = 6; i < sizeof back; ++i) {
        EXPECT_EQ(back[i], 0) << i;
    }
    expect_consistent();
}

TEST_F(DbeRecords, FieldCallsRefuseWhatTheyCannotDo) {
    StderrCapture err;
    const char value[40] = "x";
    // The system record is current after the open: it has no such field.
    EXPECT_EQ(d_crwrite(P_AGE, value, nullptr, CURR_DB), DB_E_INVALID_FIELD);
    add_item(1, "a");
    EXPECT_EQ(d_crwrite(I_CODE_DESCR, value, nullptr, CURR_DB), DB_E_COMPOUND_KEY);
    EXPECT_EQ(d_crwrite(I_DESCR, value, nullptr, CURR_DB), DB_E_COMPOUND_MEMBER);
    const float price = 2.5f;
    // The price is in no key, so its write succeeds and shows that the two refusals before it were
    // due to the fields, not to the item.
    EXPECT_EQ(d_crwrite(2005, &price, nullptr, CURR_DB), DB_OKAY);
    // P_AGE does exist, but in the person record, while an item is current.
    EXPECT_EQ(d_crwrite(P_AGE, value, nullptr, CURR_DB), DB_E_INVALID_FIELD);
    EXPECT_EQ(d_crread(1999, nullptr, nullptr, CURR_DB), DB_E_INVALID_FIELD);
    // The schema's record types end at 10002. The system record is a known type, yet it cannot be
    // created by a caller either.
    EXPECT_EQ(d_fillnew(10003, value, nullptr, CURR_DB), DB_E_INVALID_RECORD);
    EXPECT_EQ(d_fillnew(SYSREC, value, nullptr, CURR_DB), DB_E_INVALID_RECORD);
    // A null address clears the current record. Every call from here to the delete depends on one
    // and must report its absence, even where the output pointer is null.
    d_crset(nullptr, nullptr, CURR_DB);
    EXPECT_EQ(d_crwrite(2005, &price, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_EQ(d_crread(P_AGE, nullptr, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_EQ(d_recread(nullptr, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    DB_ADDR a = 0;
    EXPECT_EQ(d_crget(&a, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_EQ(d_crtype(nullptr, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_EQ(d_delete(nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    const std::string text = err.text();
    EXPECT_NE(text.find("TKNEV0184E *** recdb database error -15 - field is a compound key"), std::string::npos)
        << text;
    EXPECT_NE(text.find("TKNEV0186E *** recdb database error -7 - no current record"), std::string::npos) << text;
}

TEST_F(DbeRecords, FieldOfACompoundKeyIsRefused) {
    // The code also has a key of its own, by which other tests find items, but its membership in
    // the compound key decides the answer.
    add_item(1, "a");
    // code and descr make the compound key.
    const int32_t code = 2;
    StderrCapture err;
    EXPECT_EQ(d_crwrite(I_CODE, &code, nullptr, CURR_DB), DB_E_COMPOUND_MEMBER);
    EXPECT_NE(err.text().find("TKNEV0185E"), std::string::npos);
}

TEST_F(DbeRecords, DeleteRefusesTheSystemRecordOwnersAndMembers) {
    StderrCapture err;
    const DB_ADDR sys = db_addr_make(0, 1);
    ASSERT_EQ(d_crset(&sys, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_delete(nullptr, CURR_DB), DB_E_DELETE_SYSTEM);
    EXPECT_EQ(d_disdel(nullptr, CURR_DB), DB_E_DELETE_SYSTEM);

    // The order matters: each create changes the current record. The person is made owner of ITEMS
    // while she is current, then the item becomes current and d_connect links it to that owner.
    const DB_ADDR p = add_person("olga", 1);
    ASSERT_EQ(d_setor(ITEMS, nullptr, CURR_DB), DB_OKAY);
    const DB_ADDR i = add_item(9, "screw");
    ASSERT_EQ(d_connect(ITEMS, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crset(&p, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_delete(nullptr, CURR_DB), DB_E_HAS_MEMBERS);
    ASSERT_EQ(d_crset(&i, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_delete(nullptr, CURR_DB), DB_E_IS_MEMBER);
    const std::string text = err.text();
    EXPECT_NE(text.find("TKNEV0080E"), std::string::npos);
    EXPECT_NE(text.find("TKNEV0081E"), std::string::npos);
    EXPECT_NE(text.find("TKNEV0082E"), std::string::npos);

    // Once disconnected both go.
    ASSERT_EQ(d_discon(ITEMS, nullptr, CURR_DB), DB_END_OF_SET);
    // The item is still current after being disconnected, so it goes first. The disconnect gave
    // DB_END_OF_SET because no member was left in the set, which also frees the person for
    // deletion.
    EXPECT_EQ(d_delete(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crset(&p, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_delete(nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keyfind(P_NAME, "olga", nullptr, CURR_DB), DB_NOT_FOUND);
    // The deleted record names nothing any more.
    EXPECT_EQ(d_crset(&p, nullptr, CURR_DB), DB_E_INVALID_ADDR);
    EXPECT_EQ(d_crget(nullptr, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    // The deleted person had been the current owner of ITEMS. No owner may remain now, or later
    // set calls would work on a slot that is free for reuse.
    DB_ADDR owner = 0;
    EXPECT_EQ(d_csoget(ITEMS, &owner, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    expect_consistent();
}

TEST_F(DbeRecords, DisdelEmptiesTheRecordsSetsFirst) {
    const DB_ADDR p = add_person("pia", 1);
    ASSERT_EQ(d_setor(ITEMS, nullptr, CURR_DB), DB_OKAY);
    std::vector<DB_ADDR> items;
    // Each new item is current when it is connected, while the owner of ITEMS stays the person, so
    // all three end up in her set.
    for (int code = 1; code <= 3; ++code) {
        items.push_back(add_item(code, "x"));
        ASSERT_EQ(d_connect(ITEMS, nullptr, CURR_DB), DB_OKAY);
    }
    const DB_ADDR sys = db_addr_make(0, 1);
    // The person is made a member as well as an owner: she joins ALL under the system record.
    // d_disdel therefore has to undo links in both directions before it can delete her.
    ASSERT_EQ(d_crset(&p, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_csoset(ALL, &sys, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_connect(ALL, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_disdel(nullptr, CURR_DB), DB_OKAY);
    // Starting from -1 keeps a count that was never written from passing as the expected zero.
    long count = -1;
    ASSERT_EQ(d_members(ALL, &count, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(count, 0);
    // The items themselves survive. DB_END_OF_SET from d_ismember says that the current record is
    // in no such set.
    for (DB_ADDR i : items) {
        ASSERT_EQ(d_crset(&i, nullptr, CURR_DB), DB_OKAY);
        EXPECT_EQ(d_ismember(ITEMS, nullptr, CURR_DB), DB_END_OF_SET);
    }
    // A member goes the same way.
    ASSERT_EQ(d_crset(&items[0], nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_disdel(nullptr, CURR_DB), DB_OKAY);
    expect_consistent();
}

TEST_F(DbeRecords, DeletedSlotsAreChainedAndReused) {
    // Slots per page decide the layout. Items start at slot 1 of their file, so a[n] is in slot n
    // + 1 and a[slots] is the first one on page 2. At least three slots are needed for a[1] and
    // a[2] to share page 1.
    const int slots = dbe_task()->files[1].slots;
    ASSERT_GE(slots, 3);
    std::vector<DB_ADDR> a;
    for (int code = 1; code <= slots + 2; ++code) {
        a.push_back(add_item(code, "x"));
    }
    // Two slots of page 1, then one of page 2.
    for (DB_ADDR d : {a[1], a[2], size_t(slots) < a.size() ? a[size_t(slots)] : a.back()}) {
        ASSERT_EQ(d_crset(&d, nullptr, CURR_DB), DB_OKAY);
        ASSERT_EQ(d_delete(nullptr, CURR_DB), DB_OKAY);
    }
    // Taking 10 slots per page as an example, items fill slots 1 to 12, and 2, 3 and 11 are
    // deleted in that order. The chain then reads 11, 2, 3, 0: slot 3 is linked behind its page
    // neighbour, slot 11 goes to the head.
    db_task_ctx* ctx = dbe_task();
    const int32_t s2 = int32_t(db_addr_slot(a[1])), s3 = int32_t(db_addr_slot(a[2]));
    const int32_t s_other = int32_t(db_addr_slot(a[size_t(slots)]));
    // Slot 3 went behind slot 2 on the same page; page zero heads the chain
    // with the slot of the other page.
    EXPECT_EQ(ctx->pz[1].dchain, s_other);
    uint8_t* p = nullptr;
    // In a deleted slot, the four bytes at offset 2, which hold a live record's own address, hold
    // the number of the next chained slot. Zero ends the chain.
    ASSERT_EQ(dio_read(a[size_t(slots)], &p, false), DB_OKAY);
    EXPECT_EQ(dbe_get_i32(p + 2), s2);
    ASSERT_EQ(dio_read(a[1], &p, false), DB_OKAY);
    EXPECT_TRUE(dbe_get_u16(p) & 0x8000);
    // The complement of the identifier (type 2).
    EXPECT_EQ(dbe_get_u16(p), 0xFFFD);
    EXPECT_EQ(dbe_get_i32(p + 2), s3);
    ASSERT_EQ(dio_read(a[2], &p, false), DB_OKAY);
    EXPECT_EQ(dbe_get_i32(p + 2), 0);
    expect_consistent();

    // New records take the chained slots in chain order before the file grows.
    const int32_t next = ctx->pz[1].next;
    // In the example with 10 slots per page, the new items take slots 11, 2 and 3, and next stays
    // at 13 all the while. Only the fourth, with the chain empty, takes slot 13 and moves next on.
    EXPECT_EQ(db_addr_slot(add_item(100, "y")), uint32_t(s_other));
    EXPECT_EQ(db_addr_slot(add_item(101, "y")), uint32_t(s2));
    EXPECT_EQ(db_addr_slot(add_item(102, "y")), uint32_t(s3));
    EXPECT_EQ(ctx->pz[1].dchain, 0);
    EXPECT_EQ(db_addr_slot(add_item(103, "y")), uint32_t(next));
    expect_consistent();

    // Without option 1 the file grows instead.
    ASSERT_EQ(d_crset(&a[0], nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_delete(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_off_opt(DB_OPT_REUSE, nullptr), DB_OKAY);
    // The slot of a[0] is on the chain but passed over. Item 103 used up next, so this one lands a
    // slot further.
    EXPECT_EQ(db_addr_slot(add_item(104, "y")), uint32_t(next + 1));
}

TEST_F(DbeRecords, AllocatingPastTheLastSlotGivesRecordLimit) {
    db_task_ctx* ctx = dbe_task();
    ASSERT_EQ(d_off_opt(DB_OPT_REUSE, nullptr), DB_OKAY);
    // Slot 16777213 is the last one; the allocation itself writes nothing.
    ctx->pz[1].next = 16777213;
    // This call takes the last slot directly from page zero and moves next to 16777214. The create
    // that follows is then the first request past the limit, and no huge file had to be built for
    // it.
    int32_t slot = 0;
    ASSERT_EQ(dio_pzalloc(1, &slot), DB_OKAY);
    EXPECT_EQ(slot, 16777213);
    StderrCapture err;
    const item it = make_item(1, "last");
    EXPECT_EQ(d_fillnew(ITEM, &it, nullptr, CURR_DB), DB_E_RECORD_LIMIT);
    EXPECT_NE(err.text().find("TKNEV0071E *** recdb database error -909 - file record limit exceeded"),
              std::string::npos);
    // A refused allocation must leave next where it was, one past the last slot, so that later
    // requests are refused in the same way.
    EXPECT_EQ(ctx->pz[1].next, 16777214);
    // No key may point to a record that never got a slot.
    const int32_t code = 1;
    EXPECT_EQ(d_keyfind(I_CODE, &code, nullptr, CURR_DB), DB_NOT_FOUND);
}

TEST_F(DbeRecords, RecordScanVisitsOneTypeInSlotOrder) {
    // The system record shares this file, so the scan has to go by type and not just by used
    // slots. As nothing was found, no scan type is remembered, and d_recnext has none to go on
    // with.
    EXPECT_EQ(d_recfrst(PERSON, nullptr, CURR_DB), DB_NOT_FOUND);
    StderrCapture err;
    EXPECT_EQ(d_recnext(nullptr, CURR_DB), DB_E_NO_RECORD_TYPE);
    std::vector<DB_ADDR> people;
    for (int i = 0; i < 5; ++i) {
        people.push_back(add_person(("p" + std::to_string(i)).c_str(), i));
    }
    // Delete one in the middle.
    ASSERT_EQ(d_crset(&people[2], nullptr, CURR_DB), DB_OKAY);
    // The gap this leaves in the middle must be skipped by the scan, not end it.
    ASSERT_EQ(d_delete(nullptr, CURR_DB), DB_OKAY);
    std::vector<DB_ADDR> seen;
    for (int rc = d_recfrst(PERSON, nullptr, CURR_DB); rc == DB_OKAY; rc = d_recnext(nullptr, CURR_DB)) {
        DB_ADDR a = 0;
        d_crget(&a, nullptr, CURR_DB);
        seen.push_back(a);
    }
    EXPECT_EQ(seen, (std::vector<DB_ADDR>{people[0], people[1], people[3], people[4]}));
    // At the end the position stays.
    EXPECT_EQ(d_recnext(nullptr, CURR_DB), DB_NOT_FOUND);
    // Asking again shows that the end is a stable state: the scan neither starts over nor changes
    // its answer.
    EXPECT_EQ(d_recnext(nullptr, CURR_DB), DB_NOT_FOUND);
    // d_recset continues from the current record.
    ASSERT_EQ(d_crset(&people[1], nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_recset(PERSON, nullptr, CURR_DB), DB_OKAY);
    // From people[1] the next slot is the deleted one, so the scan has to land on people[3].
    ASSERT_EQ(d_recnext(nullptr, CURR_DB), DB_OKAY);
    DB_ADDR a = 0;
    d_crget(&a, nullptr, CURR_DB);
    EXPECT_EQ(a, people[3]);
    // An item's file is not the person's.
    const DB_ADDR it = add_item(1, "x");
    ASSERT_EQ(d_crset(&it, nullptr, CURR_DB), DB_OKAY);
    // The scan would start from the current record, which lies in the items' file, where no person
    // can follow.
    EXPECT_EQ(d_recset(PERSON, nullptr, CURR_DB), DB_E_INVALID_RECORD);
}

TEST_F(DbeRecords, SavedCurrencyComesBackExactly) {
    const DB_ADDR p = add_person("quin", 1);
    ASSERT_EQ(d_setor(ITEMS, nullptr, CURR_DB), DB_OKAY);
    const DB_ADDR i = add_item(4, "x");
    ASSERT_EQ(d_connect(ITEMS, nullptr, CURR_DB), DB_OKAY);
    DB_ADDR* buf = nullptr;
    int size = 0;
    ASSERT_EQ(d_rdcurr(&buf, &size, nullptr), DB_OKAY);
    // Two sets, record stamps and set stamps: 8 + 16 * 2 + 4 * 2 bytes.
    EXPECT_EQ(size, 8 + 16 * 2 + 4 * 2);
    // The current record comes first, then the owners of all sets, then the members of all sets.
    // ALL is set 0, owned by the system record and without a current member, hence the zero. ITEMS
    // is set 1.
    EXPECT_EQ(buf[0], i);
    EXPECT_EQ(buf[1], db_addr_make(0, 1));
    EXPECT_EQ(buf[2], p);
    EXPECT_EQ(buf[3], 0u);
    EXPECT_EQ(buf[4], i);

    // The owner and the current record are wiped first, so that whatever is read after d_wrcurr
    // must have come from the buffer.
    ASSERT_EQ(d_csoset(ITEMS, nullptr, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crset(nullptr, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_wrcurr(buf, nullptr), DB_OKAY);
    DB_ADDR a = 0;
    ASSERT_EQ(d_crget(&a, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(a, i);
    ASSERT_EQ(d_csoget(ITEMS, &a, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(a, p);
    // The item is the only member. Reaching the end at once shows that the current member of the
    // set was restored too, not just the owner.
    EXPECT_EQ(d_findnm(ITEMS, nullptr, CURR_DB), DB_END_OF_SET);

    // A null buffer changes nothing.
    ASSERT_EQ(d_crset(&p, nullptr, CURR_DB), DB_OKAY);
    // The current record was moved to the person beforehand, so a call that restored anything
    // would show.
    ASSERT_EQ(d_wrcurr(nullptr, nullptr), DB_OKAY);
    ASSERT_EQ(d_crget(&a, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(a, p);
}

TEST_F(DbeRecords, NewByKeysTakesRememberedValues) {
    StderrCapture err;
    // Items have a compound key.
    EXPECT_EQ(d_newbykeys(ITEM, nullptr, CURR_DB), DB_E_COMPOUND_MEMBER);
    EXPECT_EQ(d_keyvalue(P_AGE, "x", nullptr, CURR_DB), DB_E_NOT_KEY);
    // The name and the id must both be given before a person can be made. The nick is an optional
    // key and is not asked for.
    EXPECT_EQ(d_newbykeys(PERSON, nullptr, CURR_DB), DB_E_KEY_REQUIRED);
    char name[32] = "rita";
    ASSERT_EQ(d_keyvalue(P_NAME, name, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_newbykeys(PERSON, nullptr, CURR_DB), DB_E_KEY_REQUIRED);
    const int32_t id = 44;
    ASSERT_EQ(d_keyvalue(P_ID, &id, nullptr, CURR_DB), DB_OKAY);
    // The remembered values are not used up by the create. The second call further down therefore
    // fails on the repeated name and not for want of a key.
    ASSERT_EQ(d_newbykeys(PERSON, nullptr, CURR_DB), DB_OKAY);
    person back{};
    ASSERT_EQ(d_recread(&back, nullptr, CURR_DB), DB_OKAY);
    EXPECT_STREQ(back.name, "rita");
    EXPECT_EQ(back.id, 44);
    // Fields that are no keys have no value to take, so they start as zero.
    EXPECT_EQ(back.age, 0);
    // The same unique value again.
    EXPECT_EQ(d_newbykeys(PERSON, nullptr, CURR_DB), DB_DUPLICATE);
    const std::string text = err.text();
    EXPECT_NE(text.find("TKNEV0396E"), std::string::npos);
    EXPECT_NE(text.find("TKNEV0393E"), std::string::npos);
    EXPECT_NE(text.find("TKNEV0397E"), std::string::npos);
    EXPECT_NE(text.find("TKNEV0398E"), std::string::npos);
    expect_consistent();
}

TEST_F(DbeRecords, OptionalKeyIsStoredOnlyOnRequest) {
    person p = make_person("sam", 1);
    // The nick has a value from the start, so a failed lookup means that its key is missing, not
    // that the field is empty.
    std::strcpy(p.nick, "sammy");
    ASSERT_EQ(d_fillnew(PERSON, &p, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keyfind(P_NICK, "sammy", nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keydel(P_NICK, nullptr, CURR_DB), DB_NOT_FOUND);
    ASSERT_EQ(d_keystore(P_NICK, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keystore(P_NICK, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keyfind(P_NICK, "sammy", nullptr, CURR_DB), DB_OKAY);
    // Storing the key twice was accepted, but a second entry would turn up here right behind the
    // first.
    EXPECT_EQ(d_keynext(P_NICK, nullptr, CURR_DB), DB_NOT_FOUND);
    expect_consistent();
    // While stored, writing the field moves the key.
    ASSERT_EQ(d_crwrite(P_NICK, "sly", nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keyfind(P_NICK, "sammy", nullptr, CURR_DB), DB_NOT_FOUND);
    EXPECT_EQ(d_keyfind(P_NICK, "sly", nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_keydel(P_NICK, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keyfind(P_NICK, "sly", nullptr, CURR_DB), DB_NOT_FOUND);
    // Unstored, a write does not make it.
    ASSERT_EQ(d_crwrite(P_NICK, "slim", nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_keyfind(P_NICK, "slim", nullptr, CURR_DB), DB_NOT_FOUND);
    expect_consistent();

    StderrCapture err;
    EXPECT_EQ(d_keystore(P_NAME, nullptr, CURR_DB), DB_E_NOT_OPTIONAL_KEY);
    // The item becomes current, and P_NICK is no field of it. That gets a different status from a
    // field whose key is not optional.
    add_item(1, "x");
    EXPECT_EQ(d_keystore(P_NICK, nullptr, CURR_DB), DB_E_FIELD_NOT_IN_RECORD);
    EXPECT_EQ(d_keydel(P_NICK, nullptr, CURR_DB), DB_E_FIELD_NOT_IN_RECORD);
    d_crset(nullptr, nullptr, CURR_DB);
    EXPECT_EQ(d_keystore(P_NICK, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    const std::string text = err.text();
    EXPECT_NE(text.find("TKNEV0407E"), std::string::npos);
    EXPECT_NE(text.find("TKNEV0406E"), std::string::npos);
    EXPECT_NE(text.find("TKNEV0448E"), std::string::npos);
    EXPECT_NE(text.find("TKNEV0405E"), std::string::npos);
}

TEST_F(DbeRecords, TimeStampsComeFromTheFilesStampCounter) {
    db_task_ctx* ctx = dbe_task();
    // Outside a transaction the counter does not move: every stamp is the
    // file's current one.
    ctx->pz[0].stamp = 41;
    add_person("tim", 1);
    uint32_t stamp = 0;
    ASSERT_EQ(d_crtime(&stamp, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(stamp, 41u);
    ctx->pz[0].stamp = 42;
    // The two bytes are the int16_t value 5 in little-endian order.
    ASSERT_EQ(d_crwrite(P_AGE, "\x05\x00", nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crtime(&stamp, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(stamp, 42u);
    // The engine's note of the current record's stamp has to follow the caller's own write, or the
    // record would look changed by someone else.
    EXPECT_EQ(ctx->cr_time, 42u);
    ASSERT_EQ(d_setor(ITEMS, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_cotime(ITEMS, &stamp, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(stamp, 42u);
    // Items are not stamped; the set is, with the stamps of the owner's file.
    ctx->pz[0].stamp = 43;
    add_item(1, "x");
    ASSERT_EQ(d_connect(ITEMS, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_cmtime(ITEMS, &stamp, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(stamp, 0u);
    ASSERT_EQ(d_cstime(ITEMS, &stamp, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(stamp, 43u);
    // The index is the set's place, ITEMS - ALL = 1.
    EXPECT_EQ(ctx->cs_time[1], 43u);
    StderrCapture err;
    EXPECT_EQ(d_cmtime(ALL, &stamp, nullptr, CURR_DB), DB_E_NO_CURRENT_MEMBER);
    d_crset(nullptr, nullptr, CURR_DB);
    EXPECT_EQ(d_crtime(&stamp, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_NE(err.text().find("TKNEV0204E"), std::string::npos);
}

TEST_F(DbeRecords, ReadOnlyRefusesEveryChange) {
    // The record has to exist before the option is turned on, so that the later calls fail for
    // being changes and not for lack of a current record.
    const DB_ADDR p = add_person("uma", 1);
    ASSERT_EQ(d_on_opt(DB_OPT_READ_ONLY, nullptr), DB_OKAY);
    StderrCapture err;
    const person q = make_person("vic", 2);
    EXPECT_EQ(d_fillnew(PERSON, &q, nullptr, CURR_DB), DB_E_READ_ONLY);
    // Setting currency is no change to the database and still works.
    ASSERT_EQ(d_crset(&p, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_crwrite(P_AGE, "\x01\x00", nullptr, CURR_DB), DB_E_READ_ONLY);
    EXPECT_EQ(d_recwrite(&q, nullptr, CURR_DB), DB_E_READ_ONLY);
    EXPECT_EQ(d_delete(nullptr, CURR_DB), DB_E_READ_ONLY);
    EXPECT_EQ(d_keystore(P_NICK, nullptr, CURR_DB), DB_E_READ_ONLY);
    EXPECT_EQ(d_connect(ALL, nullptr, CURR_DB), DB_E_READ_ONLY);
    ASSERT_EQ(d_off_opt(DB_OPT_READ_ONLY, nullptr), DB_OKAY);
}

// A page zero that cannot be read says nothing of an address: the failed
// read comes back, not "no record at", which callers take for a record that
// is gone.
TEST_F(DbeRecords, AnUnreadablePageZeroIsNoMissingRecord) {
    const DB_ADDR ann = add_person("Ann", 1);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    // Reopening without d_init keeps Ann's record, and the next d_crset has to read page zero from
    // the file again, where the fault waits for it.
    open_sample();
    io_.fail(dbe_fault_io::PREAD, EIO);
    StderrCapture err;
    const int rc = d_crset(&ann, nullptr, CURR_DB);
    // Without this count the test could pass on some other error, with the fault never reached.
    EXPECT_EQ(io_.fired(), 1);
    EXPECT_NE(rc, DB_OKAY);
    EXPECT_NE(rc, DB_E_INVALID_ADDR) << err.text();
    io_.clear_faults();
    // With the fault cleared the same address works, so the failed read left no lasting mark on
    // the open database.
    EXPECT_EQ(d_crset(&ann, nullptr, CURR_DB), DB_OKAY);
}

TEST_F(DbeRecords, DamagedSlotGivesAStatusNotACrash) {
    const DB_ADDR p = add_person("will", 1);
    // The pointer leads to the page the engine itself works on. Bytes changed through it are what
    // the next calls see, with no write to the file in between.
    uint8_t* slot = nullptr;
    ASSERT_EQ(dio_read(p, &slot, false), DB_OKAY);
    StderrCapture err;
    // Another address in the slot, then a record type beyond the database's.
    dbe_put_u32(slot + 2, db_addr_make(0, 9));
    person back{};
    EXPECT_EQ(d_recread(&back, nullptr, CURR_DB), DB_E_INVALID_ADDR);
    // The address is put right first, so that the record type is the only thing wrong. The type
    // 0x3FF0 has its high bit clear and so does not pass for a deleted slot.
    dbe_put_u32(slot + 2, p);
    dbe_put_u16(slot, 0x3FF0);
    EXPECT_EQ(d_recread(&back, nullptr, CURR_DB), DB_E_INVALID_RECORD);
    EXPECT_EQ(d_crset(&p, nullptr, CURR_DB), DB_E_INVALID_RECORD);
    // An address beyond the file.
    const DB_ADDR far = db_addr_make(0, 5000);
    EXPECT_EQ(d_crset(&far, nullptr, CURR_DB), DB_E_INVALID_ADDR);
    // Slot 1 exists in both data files, so it is the file, not the slot number, that makes this
    // address invalid.
    const DB_ADDR key_file = db_addr_make(2, 1);
    EXPECT_EQ(d_crset(&key_file, nullptr, CURR_DB), DB_E_INVALID_ADDR);
}

}  // namespace

namespace {

// Two databases of one call: record, field and set numbers start again in
// the second, keys and sets stay within their database.
class DbeTwoDatabases : public MemEngine {};

TEST_F(DbeTwoDatabases, EachKeepsItsRecordsKeysAndSets) {
    // The second schema is the first with an "x" before every file name, so the two databases can
    // be open together without sharing a file. Files, records and key fields refer to each other
    // by name and have to be renamed alike.
    dbd_schema other = dbe_testing::sample_schema();
    for (dbd_file_def& f : other.files) {
        f.name = "x" + f.name;
    }
    for (dbd_record_def& r : other.records) {
        r.file = "x" + r.file;
        for (dbd_field_def& fd : r.fields) {
            // An empty name means that the field has no key file. Prefixing it would turn it into
            // a reference to a file called "x".
            if (!fd.key_file.empty()) {
                fd.key_file = "x" + fd.key_file;
            }
        }
    }
    put_dictionary("tdb", dbe_testing::sample_schema());
    put_dictionary("xdb", other);
    ASSERT_EQ(d_open("tdb;xdb", "o", nullptr), DB_OKAY);
    ASSERT_EQ(d_init(nullptr, 0), DB_OKAY);
    ASSERT_EQ(d_init(nullptr, 1), DB_OKAY);
    for (int dbn : {0, 1}) {
        for (int i = 0; i < 30; ++i) {
            // Names repeat across the databases while ids are 100 apart: "n7" has id 7 in database
            // 0 and 107 in database 1. The id read back thus tells which database answered.
            const person p = make_person(("n" + std::to_string(i)).c_str(), i + 100 * dbn);
            ASSERT_EQ(d_fillnew(PERSON, &p, nullptr, dbn), DB_OKAY);
            ASSERT_EQ(d_setor(ITEMS, nullptr, dbn), DB_OKAY);
            const item it = make_item(i, "x");
            ASSERT_EQ(d_fillnew(ITEM, &it, nullptr, dbn), DB_OKAY);
            ASSERT_EQ(d_connect(ITEMS, nullptr, dbn), DB_OKAY);
        }
    }
    // The same unique names in both; each database finds its own.
    for (int dbn : {0, 1}) {
        ASSERT_EQ(d_keyfind(P_NAME, "n7", nullptr, dbn), DB_OKAY);
        person back{};
        ASSERT_EQ(d_recread(&back, nullptr, dbn), DB_OKAY);
        EXPECT_EQ(back.id, 7 + 100 * dbn);
        int count = 0;
        // A null value places the scan before the first key, so the loop counts every entry. A key
        // file shared by mistake would give 60 and not 30.
        d_keyfind(I_CODE, nullptr, nullptr, dbn);
        while (d_keynext(I_CODE, nullptr, dbn) == DB_OKAY) {
            ++count;
        }
        EXPECT_EQ(count, 30);
        std::vector<dbe_check_problem> problems;
        ASSERT_EQ(dbe_check(nullptr, dbn, &problems), DB_OKAY);
        EXPECT_TRUE(problems.empty()) << dbn << ": " << (problems.empty() ? "" : problems[0].text);
    }
    // Each database keeps its own current record.
    ASSERT_EQ(d_keyfind(P_NAME, "n7", nullptr, 0), DB_OKAY);
    ASSERT_EQ(d_keyfind(P_NAME, "n8", nullptr, 1), DB_OKAY);
    // Both lookups were made before either read, so a currency shared between the databases would
    // return the wrong person for database 0. The second id is 8 + 100.
    person p0{}, p1{};
    ASSERT_EQ(d_recread(&p0, nullptr, 0), DB_OKAY);
    ASSERT_EQ(d_recread(&p1, nullptr, 1), DB_OKAY);
    EXPECT_EQ(p0.id, 7);
    EXPECT_EQ(p1.id, 108);
    // The current database is the first one.
    ASSERT_EQ(d_recread(&p0, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(p0.id, 7);
    StderrCapture err;
    // Two databases are open, numbered 0 and 1, so 2 is the first number out of range.
    EXPECT_EQ(d_fillnew(PERSON, &p0, nullptr, 2), DB_E_INVALID_DB);
}

}  // namespace
