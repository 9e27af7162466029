// Sets: members in every order, equal sort values in arrival order, a member
// that moves when its sort field is rewritten, walking and leaving the chain,
// the set part of the currency, the error statuses, and damaged chains.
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

using dbe_testing::MemEngine;
using dbe_testing::StderrCapture;

// Exercises the engine's sets, chains of member records hanging from an owner record, with a
// schema whose sets cover five insertion orders. The fixture opens a database on the in-memory I/O
// layer, initialises it and creates one owner; the tests then choose a set's owner, create a
// record, which becomes the current record, and connect it. Chains are read back by walking them
// and comparing tags, and several tests finish with a consistency check of the database. The
// current record and each set's current owner and member live in the engine, and the helpers move
// them, so the order of calls matters.
dbd_schema set_schema() {
    dbd_schema s;
    s.page_size = 512;
    s.files = {{"s.dat", 'd'}, {"s.key", 'k'}};
    dbd_record_def sys{"SYS", "s.dat", false, false, true, {}};
    // The one keyed field of the schema. Its key lives in s.key, and that lets
    // CurrencyCallsMoveBetweenSets look the owner up by a rewritten oid.
    dbd_record_def o{"O", "s.dat", false, false, false, {{"oid", 'l', {}, 'u', false, false, "s.key", 0, {}}}};
    dbd_record_def m{"M",
                     "s.dat",
                     false,
                     false,
                     false,
                     {
                         {"k", 'l', {}, 'n', false, false, "", 0, {}},
                         {"tag", 'l', {}, 'n', false, false, "", 0, {}},
                         {"name", 'c', {8, 0, 0}, 'n', false, false, "", 0, {}},
                     }};
    dbd_record_def n{"N", "s.dat", false, false, false, {{"kk", 'l', {}, 'n', false, false, "", 0, {}}}};
    s.records = {sys, o, m, n};
    // Position in this list fixes a set's number, counted from 20000, so SA as the fourth entry is
    // 20003 and ctx->sets[3]. SA takes two record types, and each names its own sort field.
    s.sets = {
        {"SF", 'f', "O", {{"M", {}}}, false},     {"SL", 'l', "O", {{"M", {}}}, false},
        {"SN", 'n', "O", {{"M", {}}}, false},     {"SA", 'a', "O", {{"M", {"k"}}, {"N", {"kk"}}}, true},
        {"SD", 'd', "O", {{"M", {"k"}}}, false},  {"OWN", 'l', "SYS", {{"O", {}}}, false},
        {"SYSM", 'l', "SYS", {{"M", {}}}, false},
    };
    return s;
}

// Record image of M as passed to d_fillnew, d_recread and d_recwrite. Its fields must keep the
// order and sizes of M's fields in set_schema.
struct member_rec {
    int32_t k;
    int32_t tag;
    char name[8];
};

// Numbers that follow from positions in set_schema: records count from 10000 with SYS first, sets
// from 20000, and a field is 1000 times its record's index plus its own index. M is record 2, so
// its k is 2000 and its tag 2001. Reordering the schema means changing these too.
enum : int {
    O = 10001,
    M = 10002,
    N = 10003,
    M_K = 2000,
    M_TAG = 2001,
    SF = 20000,
    SL = 20001,
    SN = 20002,
    SA = 20003,
    SD = 20004,
    OWN = 20005,
    SYSM = 20006,
};

class DbeSets : public MemEngine {
protected:
    // The base set-up has to run first, and d_init must precede the first record. owner_ gets oid
    // 1, a value that CurrencyCallsMoveBetweenSets reads back.
    void SetUp() override {
        MemEngine::SetUp();
        open_sample("sdb", set_schema());
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        owner_ = add_owner(1);
    }

    // The status is dropped, so callers rely on a record being current, as it is straight after
    // d_fillnew or a successful find.
    DB_ADDR current() {
        DB_ADDR a = 0;
        d_crget(&a, nullptr, CURR_DB);
        return a;
    }

    // Leaves the new owner as the current record but not as the owner of a set; a d_csoset or
    // d_setor must still do that.
    DB_ADDR add_owner(int32_t oid) {
        EXPECT_EQ(d_fillnew(O, &oid, nullptr, CURR_DB), DB_OKAY);
        return current();
    }

    // The new member is current but belongs to no set yet. Connecting it is left to the caller,
    // which may first move the set's current member to steer where it lands.
    DB_ADDR add_member(int32_t tag, int32_t k = 0) {
        member_rec m{k, tag, "m"};
        EXPECT_EQ(d_fillnew(M, &m, nullptr, CURR_DB), DB_OKAY);
        return current();
    }

    // Creates a member and connects it under owner_ in the set.
    DB_ADDR join(int set, int32_t tag, int32_t k = 0) {
        // Sets the owner before the record is made, since d_connect joins the current record to
        // the set's current owner. Each call creates a fresh record, so joining tag 1 to two sets
        // gives two records.
        EXPECT_EQ(d_csoset(set, &owner_, nullptr, CURR_DB), DB_OKAY);
        const DB_ADDR a = add_member(tag, k);
        EXPECT_EQ(d_connect(set, nullptr, CURR_DB), DB_OKAY) << tag;
        return a;
    }

    // The tags of the members of owner_ in the set, first to last.
    std::vector<int32_t> tags(int set, DB_ADDR owner = 0) {
        // Address 0 stands for the fixture's own owner.
        const DB_ADDR o = owner != 0 ? owner : owner_;
        EXPECT_EQ(d_csoset(set, &o, nullptr, CURR_DB), DB_OKAY);
        std::vector<int32_t> out;
        // Any status other than DB_OKAY ends the walk, an error as much as the end of the set.
        // Afterwards the current record and the set's current member are no longer what the caller
        // had.
        for (int rc = d_findfm(set, nullptr, CURR_DB); rc == DB_OKAY; rc = d_findnm(set, nullptr, CURR_DB)) {
            member_rec m{};
            EXPECT_EQ(d_recread(&m, nullptr, CURR_DB), DB_OKAY);
            out.push_back(m.tag);
        }
        // The owner's stored count is compared with the number walked, which also exposes a walk
        // that an error cut short.
        long count = -1;
        EXPECT_EQ(d_members(set, &count, nullptr, CURR_DB), DB_OKAY);
        EXPECT_EQ(count, long(out.size()));
        return out;
    }

    // Reports each problem as its own failure, so one run shows all the damage that dbe_check
    // lists.
    void expect_consistent() {
        std::vector<dbe_check_problem> problems;
        ASSERT_EQ(dbe_check(nullptr, CURR_DB, &problems), DB_OKAY);
        for (const dbe_check_problem& p : problems) {
            ADD_FAILURE() << dbe_damage_name(p.kind) << " " << p.file << " @" << p.where << ": " << p.text;
        }
    }

    DB_ADDR owner_ = 0;
};

// Joining 1 to 4 in turn gives 4, 3, 2, 1 where new members go first and 1, 2, 3, 4 where they go
// last.
TEST_F(DbeSets, FirstAndLastOrders) {
    for (int32_t t = 1; t <= 4; ++t) {
        join(SF, t);
        join(SL, t);
    }
    EXPECT_EQ(tags(SF), (std::vector<int32_t>{4, 3, 2, 1}));
    EXPECT_EQ(tags(SL), (std::vector<int32_t>{1, 2, 3, 4}));
    expect_consistent();
}

// Connecting makes the new member current in the set, so 2 lands after 1. With 1 made current
// again, 3 goes between them, giving 1, 3, 2; with no current member, 4 goes in front.
TEST_F(DbeSets, NextOrderGoesAfterTheCurrentMember) {
    ASSERT_EQ(d_csoset(SN, &owner_, nullptr, CURR_DB), DB_OKAY);
    const DB_ADDR one = add_member(1);
    ASSERT_EQ(d_connect(SN, nullptr, CURR_DB), DB_OKAY);
    add_member(2);
    ASSERT_EQ(d_connect(SN, nullptr, CURR_DB), DB_OKAY);
    // Back to the first member: the next one goes right after it.
    ASSERT_EQ(d_csmset(SN, &one, nullptr, CURR_DB), DB_OKAY);
    add_member(3);
    ASSERT_EQ(d_connect(SN, nullptr, CURR_DB), DB_OKAY);
    // Without a current member a new one goes first.
    ASSERT_EQ(d_csmset(SN, nullptr, nullptr, CURR_DB), DB_OKAY);
    add_member(4);
    ASSERT_EQ(d_connect(SN, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(tags(SN), (std::vector<int32_t>{4, 1, 3, 2}));
    expect_consistent();
}

// Tags 2 and 6 share the value 1, and tags 3 and 4 share 3. The earlier arrival comes first among
// equals in both directions, so the descending chain is not simply the ascending one reversed: 13
// still precedes 14.
TEST_F(DbeSets, SortedOrdersKeepEqualValuesInArrivalOrder) {
    const int32_t k[] = {5, 1, 3, 3, 9, 1};
    for (int32_t t = 1; t <= 6; ++t) {
        join(SA, t, k[t - 1]);
        join(SD, t + 10, k[t - 1]);
    }
    EXPECT_EQ(tags(SA), (std::vector<int32_t>{2, 6, 3, 4, 1, 5}));
    EXPECT_EQ(tags(SD), (std::vector<int32_t>{15, 11, 13, 14, 12, 16}));
    // A member of another type sorts by its own field.
    ASSERT_EQ(d_csoset(SA, &owner_, nullptr, CURR_DB), DB_OKAY);
    // The value 4 falls after 1, 1, 3, 3 and before 5, so the record is fifth: one d_findfm and
    // four d_findnm reach it. The walk is done by hand because tags() reads M records and N has no
    // tag.
    const int32_t kk = 4;
    ASSERT_EQ(d_fillnew(N, &kk, nullptr, CURR_DB), DB_OKAY);
    const DB_ADDR n = current();
    ASSERT_EQ(d_connect(SA, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_findfm(SA, nullptr, CURR_DB), DB_OKAY);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(d_findnm(SA, nullptr, CURR_DB), DB_OKAY);
    }
    EXPECT_EQ(current(), n);
    expect_consistent();
}

// Each member sits in SA and SD at once, so one rewrite of k has to move it in both chains.
TEST_F(DbeSets, RewrittenSortFieldMovesTheMember) {
    std::vector<DB_ADDR> a;
    for (int32_t t = 1; t <= 5; ++t) {
        a.push_back(join(SA, t, t * 10));
        ASSERT_EQ(d_csoset(SD, &owner_, nullptr, CURR_DB), DB_OKAY);
        // Makes the record that join created the current one before connecting it to the second
        // set.
        ASSERT_EQ(d_crset(&a.back(), nullptr, CURR_DB), DB_OKAY);
        ASSERT_EQ(d_connect(SD, nullptr, CURR_DB), DB_OKAY);
    }
    ASSERT_EQ(d_csoset(SA, &owner_, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_csmset(SA, &a[1], nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crset(&a[0], nullptr, CURR_DB), DB_OKAY);
    // Tag 1 goes from 10 to 35, between 30 and 40, so it passes tags 2 and 3 in SA.
    const int32_t k = 35;
    ASSERT_EQ(d_crwrite(M_K, &k, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(tags(SA), (std::vector<int32_t>{2, 3, 1, 4, 5}));
    EXPECT_EQ(tags(SD), (std::vector<int32_t>{5, 4, 1, 3, 2}));
    // The currency of the set stays as it was.
    ASSERT_EQ(d_csoset(SA, &owner_, nullptr, CURR_DB), DB_OKAY);
    // Tag 4 is the set's current member while tag 5 is the current record. Rewriting tag 5 to 1
    // takes it from the end to the front, which leaves tag 4 last; the next step from it therefore
    // reports the end of the set.
    ASSERT_EQ(d_csmset(SA, &a[3], nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crset(&a[4], nullptr, CURR_DB), DB_OKAY);
    member_rec m{};
    ASSERT_EQ(d_recread(&m, nullptr, CURR_DB), DB_OKAY);
    // The record was read in full first, so d_recwrite changes k and writes the other fields back
    // as they were. A whole-record write moves the member just as a field write does.
    m.k = 1;
    ASSERT_EQ(d_recwrite(&m, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_findnm(SA, nullptr, CURR_DB), DB_END_OF_SET);
    EXPECT_EQ(tags(SA), (std::vector<int32_t>{5, 2, 3, 1, 4}));
    // An equal value goes behind the members that hold it already.
    ASSERT_EQ(d_crset(&a[3], nullptr, CURR_DB), DB_OKAY);
    // Tag 2 already holds 20, so tag 4 lands behind it and ahead of tag 3 with 30.
    const int32_t twenty = 20;
    ASSERT_EQ(d_crwrite(M_K, &twenty, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(tags(SA), (std::vector<int32_t>{5, 2, 4, 3, 1}));
    // A field that sorts nothing leaves the order alone.
    const int32_t tag = 99;
    ASSERT_EQ(d_crset(&a[3], nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crwrite(M_TAG, &tag, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(tags(SA), (std::vector<int32_t>{5, 2, 99, 3, 1}));
    expect_consistent();
}

// An empty set is no error: its count is 0 and both ends report DB_END_OF_SET.
TEST_F(DbeSets, WalkingAndLeavingTheChain) {
    long count = -1;
    ASSERT_EQ(d_csoset(SL, &owner_, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_members(SL, &count, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(d_findfm(SL, nullptr, CURR_DB), DB_END_OF_SET);
    EXPECT_EQ(d_findlm(SL, nullptr, CURR_DB), DB_END_OF_SET);
    std::vector<DB_ADDR> a;
    for (int32_t t = 1; t <= 3; ++t) {
        a.push_back(join(SL, t));
    }
    ASSERT_EQ(d_findlm(SL, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current(), a[2]);
    // After the last member the walk starts again at the first.
    EXPECT_EQ(d_findnm(SL, nullptr, CURR_DB), DB_END_OF_SET);
    // Starts at a value that is no member's address, so the comparison shows that d_crget filled
    // it. Running off the end leaves the current record at the last member even though the set has
    // no current member any more.
    DB_ADDR m = 1;
    ASSERT_EQ(d_crget(&m, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(m, a[2]);
    ASSERT_EQ(d_findnm(SL, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current(), a[0]);

    // Leaving from the middle: the next member becomes current.
    ASSERT_EQ(d_findnm(SL, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_discon(SL, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current(), a[1]);
    EXPECT_EQ(d_ismember(SL, nullptr, CURR_DB), DB_END_OF_SET);
    ASSERT_EQ(d_findnm(SL, nullptr, CURR_DB), DB_END_OF_SET);
    EXPECT_EQ(tags(SL), (std::vector<int32_t>{1, 3}));
    // Leaving as the last member gives 1.
    ASSERT_EQ(d_findlm(SL, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_ismember(SL, nullptr, CURR_DB), DB_OKAY);
    // DB_END_OF_SET here is not a failure: the member has left, as the d_ismember call and the
    // remaining tag 1 confirm. A caller that treats anything but DB_OKAY as an error would misread
    // it.
    EXPECT_EQ(d_discon(SL, nullptr, CURR_DB), DB_END_OF_SET);
    EXPECT_EQ(current(), a[2]);
    EXPECT_EQ(d_ismember(SL, nullptr, CURR_DB), DB_END_OF_SET);
    EXPECT_EQ(tags(SL), (std::vector<int32_t>{1}));
    expect_consistent();
}

// Covers the calls that copy currency between a set's owner, a set's member and the current
// record.
TEST_F(DbeSets, CurrencyCallsMoveBetweenSets) {
    const DB_ADDR sys = db_addr_make(0, 1);
    // The system record owns its sets from the open on.
    DB_ADDR o = 0;
    ASSERT_EQ(d_csoget(OWN, &o, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(o, sys);
    ASSERT_EQ(d_crset(&owner_, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_connect(OWN, nullptr, CURR_DB), DB_OKAY);
    // The owner of SA as the current member of OWN.
    ASSERT_EQ(d_setor(SA, nullptr, CURR_DB), DB_OKAY);
    // Clears the owner of OWN, so the system record found below must have been put back by
    // d_setmo, which takes the owner from the new member's own link.
    ASSERT_EQ(d_csoset(OWN, nullptr, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_setmo(OWN, SA, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_csoget(OWN, &o, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(o, sys);
    // owner_ is the sole member of OWN, so nothing follows it.
    ASSERT_EQ(d_findnm(OWN, nullptr, CURR_DB), DB_END_OF_SET);
    // The same owner in every set it owns.
    ASSERT_EQ(d_setoo(SD, SA, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_csoget(SD, &o, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(o, owner_);
    const DB_ADDR m = join(SF, 7);
    // Moves the current record away and back, so that d_setmr takes the member from the current
    // record explicitly. d_setro then goes the other way, from the set's owner to the current
    // record.
    ASSERT_EQ(d_crset(&sys, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crset(&m, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_setmr(SF, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_setro(SF, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current(), owner_);
    int32_t oid = 0;
    ASSERT_EQ(d_csoread(SF, 1000, &oid, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(oid, 1);
    // Writing the oid through the set must update its key as well: looking up 5 has to find the
    // same record.
    oid = 5;
    ASSERT_EQ(d_csowrite(SF, 1000, &oid, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_keyfind(1000, &oid, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(current(), owner_);
    expect_consistent();
}

// Walks through the refusals one precondition at a time, setting the currency so that the wanted
// check is the one that fails. Messages are captured and compared at the end.
TEST_F(DbeSets, ErrorStatuses) {
    StderrCapture err;
    const DB_ADDR m = add_member(1);
    // Valid set numbers run from 20000 to 20006, so these two lie above and below the range.
    EXPECT_EQ(d_connect(20099, nullptr, CURR_DB), DB_E_INVALID_SET);
    EXPECT_EQ(d_connect(19999, nullptr, CURR_DB), DB_E_INVALID_SET);
    // No current owner, then an owner for a record it cannot hold.
    ASSERT_EQ(d_csoset(SA, nullptr, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_connect(SA, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    ASSERT_EQ(d_csoset(SA, &owner_, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_crset(&owner_, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_connect(SA, nullptr, CURR_DB), DB_E_BAD_MEMBER);
    ASSERT_EQ(d_crset(&m, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_connect(SA, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_connect(SA, nullptr, CURR_DB), DB_E_ALREADY_OWNED);
    ASSERT_EQ(d_crset(nullptr, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_connect(SA, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_EQ(d_ismember(SA, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);
    EXPECT_EQ(d_setor(SA, nullptr, CURR_DB), DB_E_NO_CURRENT_RECORD);

    // Types that do not fit the set.
    ASSERT_EQ(d_crset(&m, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_setor(SA, nullptr, CURR_DB), DB_E_BAD_OWNER);
    EXPECT_EQ(d_csoset(SA, &m, nullptr, CURR_DB), DB_E_BAD_OWNER);
    // The owner of SA is an O record, while SYSM belongs to SYS.
    EXPECT_EQ(d_setoo(SYSM, SA, nullptr, CURR_DB), DB_E_BAD_OWNER);
    EXPECT_EQ(d_csmset(SA, &owner_, nullptr, CURR_DB), DB_E_BAD_MEMBER);
    // The owner of OWN is the system record, whose type is not a member type of SA.
    EXPECT_EQ(d_setmo(SA, OWN, nullptr, CURR_DB), DB_E_BAD_MEMBER);
    ASSERT_EQ(d_crset(&owner_, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_setmr(SA, nullptr, CURR_DB), DB_E_BAD_MEMBER);
    EXPECT_EQ(d_ismember(SA, nullptr, CURR_DB), DB_E_BAD_MEMBER);

    // Not connected.
    const DB_ADDR loose = add_member(2);
    EXPECT_EQ(d_setmr(SA, nullptr, CURR_DB), DB_E_NOT_CONNECTED);
    EXPECT_EQ(d_csmset(SA, &loose, nullptr, CURR_DB), DB_E_NOT_CONNECTED);
    ASSERT_EQ(d_csoset(SA, &owner_, nullptr, CURR_DB), DB_OKAY);
    // SA needs an owner again here, or the call would fail for that reason instead. Its owner is
    // of a type OWN accepts, but this test never connected it there.
    EXPECT_EQ(d_setmo(OWN, SA, nullptr, CURR_DB), DB_E_NOT_CONNECTED);

    // No current owner or member.
    ASSERT_EQ(d_csoset(SF, nullptr, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_discon(SF, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    EXPECT_EQ(d_findfm(SF, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    EXPECT_EQ(d_findlm(SF, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    EXPECT_EQ(d_findnm(SF, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    EXPECT_EQ(d_members(SF, nullptr, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    EXPECT_EQ(d_setro(SF, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    EXPECT_EQ(d_setoo(SD, SF, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    EXPECT_EQ(d_setmo(OWN, SF, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    // The missing owner is reported before the value matters, so a null buffer will do.
    EXPECT_EQ(d_csoread(SF, 1000, nullptr, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    EXPECT_EQ(d_csowrite(SF, 1000, &m, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    DB_ADDR o = 1;
    EXPECT_EQ(d_csoget(SF, &o, nullptr, CURR_DB), DB_E_NO_CURRENT_OWNER);
    // With the owner back but no current member, d_discon gets past the owner check and fails on
    // the member.
    ASSERT_EQ(d_csoset(SF, &owner_, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_discon(SF, nullptr, CURR_DB), DB_E_NO_CURRENT_MEMBER);
    // Slot 999 lies far beyond the handful of records this test creates.
    const DB_ADDR bad = db_addr_make(0, 999);
    EXPECT_EQ(d_csoset(SF, &bad, nullptr, CURR_DB), DB_E_INVALID_ADDR);

    // Message number and status do not map one to one: TKNEV0194E appears with both -19 and -14.
    // The search shows that a text occurs somewhere in the output, not how often or in what order.
    const std::string text = err.text();
    for (const char* line : {"TKNEV0400E *** recdb database error -2 - invalid set",
                             "TKNEV0193E *** recdb database error -8 - set has no current owner",
                             "TKNEV0194E *** recdb database error -19 - record not legal member of set",
                             "TKNEV0194E *** recdb database error -14 - member already owned",
                             "TKNEV0192E *** recdb database error -7 - no current record",
                             "TKNEV0303E *** recdb database error -18 - record not legal owner of set",
                             "TKNEV0177E",
                             "TKNEV0304E",
                             "TKNEV0182E",
                             "TKNEV0310E",
                             "TKNEV0308E",
                             "TKNEV0346E *** recdb database error -16 - record not connected to set",
                             "TKNEV0003E",
                             "TKNEV0492E",
                             "TKNEV0490E",
                             "TKNEV0489E",
                             "TKNEV0389E",
                             "TKNEV0301E",
                             "TKNEV0305E",
                             "TKNEV0309E",
                             "TKNEV0178E",
                             "TKNEV0176E",
                             "TKNEV0004E *** recdb database error -9 - set has no current member"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// Damages the middle one of three SA members in three ways, restoring the good image in between,
// so each case has a single cause.
TEST_F(DbeSets, DamagedChainsGiveAStatusNotACrash) {
    std::vector<DB_ADDR> a;
    for (int32_t t = 1; t <= 3; ++t) {
        a.push_back(join(SA, t, t));
    }
    db_task_ctx* ctx = dbe_task();
    // Offset of M's link for SA within the record slot. As the writes below use it, the owner's
    // address is at its start and the next member's address 8 bytes on.
    const int mp = ctx->members[size_t(ctx->sets[3].members)].mem_ptr;
    uint8_t* slot = nullptr;
    ASSERT_EQ(dio_read(a[1], &slot, false), DB_OKAY);
    // A copy of the undamaged slot, needed because the changes are made in place, where the
    // engine's next calls see them.
    std::vector<uint8_t> good(slot, slot + ctx->files[0].slot_size);
    StderrCapture err;
    // The middle member points back at itself: the walk of a sorted insert
    // ends at the member count.
    dbe_put_u32(slot + mp + 8, a[1]);
    ASSERT_EQ(d_csoset(SA, &owner_, nullptr, CURR_DB), DB_OKAY);
    // The value 100 sorts behind all the others, so the insert has to walk through the damaged
    // member instead of stopping before it.
    add_member(9, 100);
    EXPECT_EQ(d_connect(SA, nullptr, CURR_DB), DB_E_SYSTEM);
    // It names another owner.
    ASSERT_EQ(dio_read(a[1], &slot, false), DB_OKAY);
    std::memcpy(slot, good.data(), good.size());
    // The address is that of another member, not of owner_. The record with tag 9 is still current
    // and unconnected after the refused insert, so it is tried again.
    dbe_put_u32(slot + mp, a[0]);
    EXPECT_EQ(d_connect(SA, nullptr, CURR_DB), DB_E_SYSTEM);
    // Tag 3 itself is intact, but taking it out involves its neighbour, tag 2, which carries the
    // wrong owner.
    ASSERT_EQ(d_crset(&a[2], nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_setmr(SA, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_discon(SA, nullptr, CURR_DB), DB_E_SYSTEM);
    // It names a slot beyond the file.
    ASSERT_EQ(dio_read(a[1], &slot, false), DB_OKAY);
    std::memcpy(slot, good.data(), good.size());
    // The first two finds succeed because they do not follow the bad link. The third does, and its
    // failure leaves the current record at the second member.
    dbe_put_u32(slot + mp + 8, db_addr_make(0, 4000));
    ASSERT_EQ(d_csoset(SA, &owner_, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_findfm(SA, nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_findnm(SA, nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(d_findnm(SA, nullptr, CURR_DB), DB_E_SYSTEM);
    EXPECT_EQ(current(), a[1]);
    EXPECT_NE(err.text().find("-901 - system error"), std::string::npos);
}

}  // namespace
