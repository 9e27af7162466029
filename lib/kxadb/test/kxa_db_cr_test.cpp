// Configuration records and derived objects.
#include "lib/kxadb/kxa_db_cr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_crs.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "testing/message_capture.h"

using kxadb_testing::count_of;
using kxadb_testing::engine_damage;
using kxadb_testing::test_oid;
using kxadb_testing::test_uuid;

namespace {

// Tests the store of compressed configuration records, each shared by the derived objects made
// with it and kept while references to it remain. The tests create records through store, change
// their references through inodes, lists of used derived objects, build sessions and VOBs, and
// then read the database directly to see counts, lists and free space. The helpers share the
// engine's current record, owner and member, so a lookup decides what the next engine call works
// on. Records take their room from one extent space, {0, 0xFFFFFFFF} when empty, which must be
// whole again once the last record is gone.
class KxaDbCr : public kxadb_testing::RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        // The number 1 in both lines makes vob_ and uuid_ name the same VOB, one as a database id
        // for inode calls, the other as the uuid that the record calls take.
        vob_ = make_vob(1);
        uuid_ = test_uuid(1);
    }

    // A compressed record of len bytes numbered from seed.
    struct Bytes {
        // ccr.bytes points into this string, so a Bytes must outlive the call that is given its
        // ccr, and a copy would still point into the string of its source.
        std::string bytes;
        tbs_cr_compressed_t ccr{};
        Bytes(size_t len, char seed) : bytes(len, '\0') {
            for (size_t i = 0; i < len; ++i) {
                // The value wraps within a char, so a long record or a high seed repeats values;
                // Bytes(100, 1) holds 1 to 100.
                bytes[i] = static_cast<char>(seed + i);
            }
            ccr.format_version = 1;
            ccr.length = uint32_t(len);
            ccr.bytes = bytes.data();
        }
    };

    // Stores a record for the derived objects numbered dos (in this test's
    // VOB), using the derived objects numbered subs.
    tbs_status_t store(const std::vector<uint32_t>& dos, const std::vector<uint32_t>& subs = {}, size_t len = 16,
                       int keep_going = 1) {
        // oids and vobs are parallel arrays: entry i of one belongs to entry i of the other, and
        // only the length of oids is passed.
        std::vector<tbs_oid_t> oids;
        std::vector<tbs_uuid_t> vobs;
        for (uint32_t n : dos) {
            oids.push_back(test_oid(n));
            vobs.push_back(uuid_);
        }
        std::vector<tbs_oid_t> sub_oids;
        for (uint32_t n : subs) {
            sub_oids.push_back(test_oid(n));
        }
        // The first derived object's number seeds the bytes, so a test can rebuild what was
        // stored: store({1, 2, 3}, {}, 100) stores the bytes of Bytes(100, 1). An empty dos has no
        // first element to read, hence the 0.
        Bytes b(len, char(dos.empty() ? 0 : dos[0]));
        return kxa_db_cr_create(oids.data(), vobs.data(), int(oids.size()), sub_oids.data(), int(sub_oids.size()),
                                &b.ccr, 0, keep_going);
    }

    // The record of a derived object, or an all-0xFF record when there is none.
    static db_cr record_of(uint32_t n) {
        db_cr rec;
        // With every byte set, the count of a missing record reads 0xFFFFFFFF, which no test can
        // mistake for a stored record with count 0.
        std::memset(&rec, 0xFF, sizeof rec);
        const tbs_oid_t oid = test_oid(n);
        // The key lookup makes the derived object current; d_setmr makes it the current member of
        // its set, and d_setro then makes that set's owner, the configuration record, current for
        // the read. Callers rely on the record staying current afterwards.
        if (d_keyfind(DO_OID, &oid, &view_db_task, CURR_DB) == DB_OKAY) {
            EXPECT_EQ(d_setmr(DO_OID_SET, &view_db_task, CURR_DB), DB_OKAY);
            EXPECT_EQ(d_setro(DO_OID_SET, &view_db_task, CURR_DB), DB_OKAY);
            EXPECT_EQ(d_recread(&rec, &view_db_task, CURR_DB), DB_OKAY);
        }
        return rec;
    }
    static uint32_t refs_of(uint32_t n) { return record_of(n).cr_parent_ref_cnt; }

    // The free extents {offset, length} in offset order.
    static std::vector<std::pair<uint32_t, uint32_t>> free_extents() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        // The result is not checked, as this only places the key cursor. The tests expect an
        // extent at offset 0 in the list, so the first d_keynext after it has to give the lowest
        // offset.
        d_keyfind(CR_FREE_OFFSET, nullptr, &view_db_task, CURR_DB);
        for (int rc = d_keynext(CR_FREE_OFFSET, &view_db_task, CURR_DB); rc == DB_OKAY;
             rc = d_keynext(CR_FREE_OFFSET, &view_db_task, CURR_DB)) {
            db_cr_free f{};
            EXPECT_EQ(d_recread(&f, &view_db_task, CURR_DB), DB_OKAY);
            out.emplace_back(f.cr_free_offset, f.cr_free_len);
        }
        return out;
    }

    // The filled slots of each sub-derived-object list.
    static std::vector<int> sub_lists_of(uint32_t n) {
        std::vector<int> filled;
        // Called for its side effect: it leaves n's record current, and d_setor makes the current
        // record the owner whose lists are walked. n must therefore have a record.
        record_of(n);
        EXPECT_EQ(d_setor(SUB_DO_SET, &view_db_task, CURR_DB), DB_OKAY);
        for (int rc = d_findfm(SUB_DO_SET, &view_db_task, CURR_DB); rc == DB_OKAY;
             rc = d_findnm(SUB_DO_SET, &view_db_task, CURR_DB)) {
            db_sub_do list{};
            EXPECT_EQ(d_recread(&list, &view_db_task, CURR_DB), DB_OKAY);
            int k = 0;
            for (const tbs_oid_t& o : list.sub_do_oids) {
                // Unused slots hold the null oid, so a list with one entry counts 1 whatever its
                // capacity.
                k += std::memcmp(&o, &TBS_OID_NULL, sizeof o) != 0 ? 1 : 0;
            }
            filled.push_back(k);
        }
        return filled;
    }

    uint32_t vob_ = 0;
    tbs_uuid_t uuid_{};
};

using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(KxaDbCr, StoredAndReadBackWithItsCount) {
    // The inode is made before the record, so the creation itself has to find it and count it.
    make_inode(vob_, 1, TBS_FTYPE_REG);
    ASSERT_EQ(store({1, 2, 3}, {}, 100), 0);
    EXPECT_EQ(refs_of(2), 1u);  // only the first has an inode
    EXPECT_EQ(count_of(DB_DO), 3);
    // The first oid is unknown and the second is not, so the lookup has to go on past a miss.
    const tbs_oid_t ask[] = {test_oid(9), test_oid(3)};
    tbs_cr_compressed_t* ccr = nullptr;
    ASSERT_EQ(kxa_db_cr_get(ask, 2, &ccr), 0);
    ASSERT_NE(ccr, nullptr);
    Bytes want(100, 1);
    EXPECT_EQ(ccr->length, 100u);
    EXPECT_EQ(ccr->format_version, 1u);
    EXPECT_EQ(std::string(ccr->bytes, ccr->length), want.bytes);
    // The record handed out by kxa_db_cr_get belongs to the caller, who gives it back here; the
    // stored one stays, as the extents below show.
    kxa_db_cr_free(ccr);
    // The 100 bytes came off the front of the empty space, so what is free starts at 100 and is
    // 100 shorter.
    EXPECT_EQ(free_extents(), (Extents{{100, 0xFFFFFFFFu - 100}}));

    orvel_testing::MessageCapture messages;
    // With a count of 1 only the unknown oid is asked for.
    EXPECT_EQ(kxa_db_cr_get(ask, 1, &ccr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(store({3}), TBS_ST_EEXIST);
    // Not found and already there are ordinary answers and log nothing. This has to be checked
    // before the calls with no oids, which do log.
    EXPECT_EQ(messages.text(), "");
    EXPECT_EQ(kxa_db_cr_get(ask, 0, &ccr), TBS_ST_EINVAL);
    EXPECT_EQ(store({}), TBS_ST_EINVAL);
    EXPECT_NE(messages.text().find("db_cr_create of "), std::string::npos);

    // Without keep-going a derived object whose VOB has no inode for it ends
    // the creation; an unknown VOB too.
    EXPECT_EQ(store({20}, {}, 16, 0), TBS_ST_NOT_FOUND);
    const tbs_oid_t oid = test_oid(21);
    const tbs_uuid_t unknown = test_uuid(9);
    Bytes b(4, 0);
    // Keep-going is 1 here: it excuses a missing inode, but not a VOB that does not exist.
    EXPECT_EQ(kxa_db_cr_create(&oid, &unknown, 1, nullptr, 0, &b.ccr, 0, 1), TBS_ST_NOT_FOUND);
}

TEST_F(KxaDbCr, FifteenSubDerivedObjectsTakeTwoLists) {
    for (uint32_t n = 100; n < 115; ++n) {
        // Each gets a record of its own, without an inode, so the counts checked below come from
        // lists alone.
        ASSERT_EQ(store({n}), 0);
    }
    ASSERT_EQ(store({1}, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114}), 0);
    // A list has fourteen slots, so the fifteenth oid opens a second one.
    EXPECT_EQ(sub_lists_of(1), (std::vector<int>{14, 1}));
    for (uint32_t n = 100; n < 115; ++n) {
        EXPECT_EQ(refs_of(n), 1u) << n;
    }
    // Fourteen known with an unknown one among them fit one list.
    ASSERT_EQ(store({2}, {100, 101, 102, 103, 104, 105, 106, 999, 107, 108, 109, 110, 111, 112, 113}), 0);
    // 999 has no record and takes no slot: fifteen asked for less one leaves fourteen.
    EXPECT_EQ(sub_lists_of(2), (std::vector<int>{14}));
    // 107 is listed by the records of both 1 and 2, while 114 was left out of the second request.
    EXPECT_EQ(refs_of(107), 2u);
    EXPECT_EQ(refs_of(114), 1u);

    // A list holds the first derived object of the record it names.
    ASSERT_EQ(store({200, 201}), 0);
    ASSERT_EQ(store({3}, {201}), 0);
    // The result is dropped; the call makes 3's record current, which d_setor needs in the next
    // line.
    record_of(3);
    ASSERT_EQ(d_setor(SUB_DO_SET, &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_findfm(SUB_DO_SET, &view_db_task, CURR_DB), DB_OKAY);
    db_sub_do list{};
    ASSERT_EQ(d_recread(&list, &view_db_task, CURR_DB), DB_OKAY);
    const tbs_oid_t first = test_oid(200);
    // 201 was asked for, but the list names 200, which stands first in the record they share.
    EXPECT_EQ(std::memcmp(&list.sub_do_oids[0], &first, sizeof first), 0);
    EXPECT_EQ(engine_damage(), "");
}

TEST_F(KxaDbCr, FreedExtentsMergeWithTheirNeighbours) {
    // No inode or list refers to these records, so their counts are 0 and a single
    // kxa_db_cr_rm_ref deletes each. Lengths 10, 20 and 30 are laid end to end at 0, 10 and 30,
    // leaving the rest from 60.
    ASSERT_EQ(store({1}, {}, 10), 0);
    ASSERT_EQ(store({2}, {}, 20), 0);
    ASSERT_EQ(store({3}, {}, 30), 0);
    ASSERT_EQ(store({4}, {}, 0), 0);  // no room taken
    EXPECT_EQ(record_of(1).cr_offset, 0u);
    EXPECT_EQ(record_of(2).cr_offset, 10u);
    EXPECT_EQ(record_of(3).cr_offset, 30u);
    const Extents rest{{60, 0xFFFFFFFFu - 60}};
    EXPECT_EQ(free_extents(), rest);

    const tbs_oid_t one = test_oid(1);
    const tbs_oid_t two = test_oid(2);
    const tbs_oid_t three = test_oid(3);
    const tbs_oid_t four = test_oid(4);
    ASSERT_EQ(kxa_db_cr_rm_ref(0, &four), 0);
    // A record of length 0 holds no extent, so deleting it must not add an empty one.
    EXPECT_EQ(free_extents(), rest);
    ASSERT_EQ(kxa_db_cr_rm_ref(0, &one), 0);
    // Bytes 0 to 9 border on record 2, still stored, so they stay an extent of their own.
    EXPECT_EQ(free_extents(), (Extents{{0, 10}, {60, 0xFFFFFFFFu - 60}}));
    ASSERT_EQ(kxa_db_cr_rm_ref(0, &three), 0);
    // Record 3 ended at 60, where the free rest began, so the two join into one extent from 30.
    EXPECT_EQ(free_extents(), (Extents{{0, 10}, {30, 0xFFFFFFFFu - 30}}));

    // The smallest extent that holds a record is used first.
    ASSERT_EQ(store({5}, {}, 4), 0);
    EXPECT_EQ(record_of(5).cr_offset, 0u);
    // Four bytes taken from the front of {0, 10} leave {4, 6}.
    EXPECT_EQ(free_extents(), (Extents{{4, 6}, {30, 0xFFFFFFFFu - 30}}));
    ASSERT_EQ(store({6}, {}, 6), 0);
    // An exact fit uses up the extent, and its record goes rather than staying with length 0.
    EXPECT_EQ(free_extents(), (Extents{{30, 0xFFFFFFFFu - 30}}));
    const tbs_oid_t five = test_oid(5);
    const tbs_oid_t six = test_oid(6);
    // Freed in this order, {4, 6} comes back first and {0, 4} then joins it from below.
    ASSERT_EQ(kxa_db_cr_rm_ref(0, &six), 0);
    ASSERT_EQ(kxa_db_cr_rm_ref(0, &five), 0);
    EXPECT_EQ(free_extents(), (Extents{{0, 10}, {30, 0xFFFFFFFFu - 30}}));

    // Between two free extents: one extent covers all three.
    ASSERT_EQ(kxa_db_cr_rm_ref(0, &two), 0);
    // {0, 10}, {10, 20} and the rest from 30 become the one extent of an empty store.
    EXPECT_EQ(free_extents(), (Extents{{0, 0xFFFFFFFFu}}));
    EXPECT_EQ(count_of(DB_CR), 0);
    EXPECT_EQ(count_of(DB_DO), 0);
    EXPECT_EQ(engine_damage(), "");
}

TEST_F(KxaDbCr, NoRoomOrAFailedWriteFails) {
    // The zeroed offset is also the search key: before anything is stored the only free extent
    // starts at 0.
    db_cr_free whole{};
    ASSERT_EQ(d_keyfind(CR_FREE_OFFSET, &whole.cr_free_offset, &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_recread(&whole, &view_db_task, CURR_DB), DB_OKAY);
    whole.cr_free_len = 10;
    // d_recwrite overwrites the current record, which the key lookup above chose, so no other
    // lookup may come between.
    ASSERT_EQ(d_recwrite(&whole, &view_db_task, CURR_DB), DB_OKAY);
    orvel_testing::MessageCapture messages;
    EXPECT_EQ(store({1}, {}, 11), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_NE(messages.text().find("Not enough space 10 for cr 11"), std::string::npos) << messages.text();

    messages.clear();
    // The descriptor is saved so that it can be put back before anything else uses the file.
    // Between the two assignments stands an EXPECT, not an ASSERT, as a failed ASSERT would return
    // with -1 in place.
    const int fd = kxa_db_g.db_cr_file_fd;
    kxa_db_g.db_cr_file_fd = -1;
    // Five bytes fit the ten that are free, so this failure comes from the write and not from a
    // lack of room.
    EXPECT_EQ(store({2}, {}, 5), TBS_ST_VIEW_UNKNOWN_ERR);
    kxa_db_g.db_cr_file_fd = fd;
    EXPECT_NE(messages.text().find("db_cr_create write into kesto_db.crs_file at 0x0 for 5 failed:"), std::string::npos)
        << messages.text();
}

TEST_F(KxaDbCr, ReferencesFromInodesAndLists) {
    make_inode(vob_, 1, TBS_FTYPE_REG);
    ASSERT_EQ(store({1, 2}), 0);
    EXPECT_EQ(refs_of(1), 1u);
    // An inode made with the oid of a derived object takes a reference.
    const uint32_t second = make_inode(vob_, 2, TBS_FTYPE_REG);
    EXPECT_EQ(refs_of(1), 2u);
    // A record that lists it as used takes one.
    ASSERT_EQ(store({10}, {2}), 0);
    EXPECT_EQ(refs_of(1), 3u);

    // Deleting an inode releases it; giving an inode another oid moves it.
    ASSERT_EQ(kxa_db_inode_delete(second, 0), 0);
    EXPECT_EQ(refs_of(1), 2u);
    ASSERT_EQ(store({20}), 0);
    EXPECT_EQ(refs_of(20), 0u);
    // 30 is no derived object, so this inode refers to no record until its oid is changed.
    const uint32_t other = make_inode(vob_, 30, TBS_FTYPE_REG);
    const tbs_oid_t to20 = test_oid(20);
    ASSERT_EQ(kxa_db_inode_set_oid(other, &to20, 19, 0), 0);
    EXPECT_EQ(refs_of(20), 1u);
    const tbs_oid_t to1 = test_oid(1);
    const tbs_oid_t to2 = test_oid(2);  // free again in the VOB
    const tbs_oid_t to40 = test_oid(40);
    ASSERT_EQ(kxa_db_inode_set_oid(other, &to2, 19, 0), 0);
    // Moving the inode from 20 to 2 took 20's count from 1 to 0. Left are the record of 1 and 2
    // and that of 10.
    EXPECT_EQ(count_of(DB_CR), 2);  // 20's record went with its last reference
    // The three are inode 1, the list of 10, and the inode that now carries oid 2.
    EXPECT_EQ(refs_of(1), 3u);
    ASSERT_EQ(kxa_db_inode_set_oid(other, &to40, 19, 0), 0);
    EXPECT_EQ(refs_of(1), 2u);

    // The last release deletes the record; one that listed it is untouched
    // until deleted itself, which then releases what it listed.
    ASSERT_EQ(kxa_db_cr_rm_ref(0, &to1), 0);
    // The reference left is the one from 10's list.
    EXPECT_EQ(refs_of(1), 1u);
    const tbs_oid_t ten = test_oid(10);
    // 10's count is 0 already, so this deletes its record; that releases the list's reference, the
    // last one on the record of 1 and 2, which goes too.
    ASSERT_EQ(kxa_db_cr_rm_ref(0, &ten), 0);
    EXPECT_EQ(count_of(DB_CR), 0);
    EXPECT_EQ(count_of(DB_DO), 0);
    EXPECT_EQ(count_of(DB_SUB_DO), 0);
    EXPECT_EQ(free_extents(), (Extents{{0, 0xFFFFFFFFu}}));
    EXPECT_EQ(kxa_db_cr_rm_ref(0, &ten), 0);  // none: nothing to do

    tbs_oid_t first{};
    orvel_testing::MessageCapture messages;
    // Adding to a missing record is an error the caller sees, unlike removing from one, which
    // returns 0.
    EXPECT_EQ(kxa_db_cr_add_ref(&first, &ten), TBS_ST_NOT_FOUND);
    EXPECT_EQ(messages.text(), "");
    EXPECT_EQ(engine_damage(), "");
}

TEST_F(KxaDbCr, BuildSessionsHoldTheirReleases) {
    make_inode(vob_, 1, TBS_FTYPE_REG);
    make_inode(vob_, 2, TBS_FTYPE_REG);
    make_inode(vob_, 3, TBS_FTYPE_REG);
    make_inode(vob_, 4, TBS_FTYPE_REG);
    ASSERT_EQ(store({1, 2}), 0);  // two references
    ASSERT_EQ(store({3}), 0);
    ASSERT_EQ(store({4}), 0);
    EXPECT_EQ(refs_of(1), 2u);
    const tbs_oid_t d[] = {test_oid(1), test_oid(2), test_oid(3), test_oid(4)};

    // A session number other than 0 holds the release back: it is noted on the derived object and
    // the count stays until that session is released. Session 0 in the other tests releases at
    // once.
    ASSERT_EQ(kxa_db_cr_rm_ref(5, &d[0]), 0);
    ASSERT_EQ(kxa_db_cr_rm_ref(5, &d[1]), 0);
    ASSERT_EQ(kxa_db_cr_rm_ref(9, &d[1]), 0);  // held by 5 already: no change
    ASSERT_EQ(kxa_db_cr_rm_ref(3, &d[2]), 0);
    ASSERT_EQ(kxa_db_cr_rm_ref(8, &d[3]), 0);
    EXPECT_EQ(refs_of(1), 2u);
    const uint32_t five = 5;
    EXPECT_EQ(d_keyfind(DO_SESSION_HOLD, &five, &view_db_task, CURR_DB), DB_OKAY);

    // Session 9 got no hold, since 2 was already held by 5, so its release changes nothing.
    ASSERT_EQ(kxa_db_cr_rm_build_session(9), 0);
    EXPECT_EQ(refs_of(1), 2u);
    // Releasing session 5 lets both go: the record goes with the second.
    ASSERT_EQ(kxa_db_cr_rm_build_session(5), 0);
    // Both holds were on one record with two references, so its count went from 2 to 0; the
    // records of 3 and 4 remain.
    EXPECT_EQ(count_of(DB_CR), 2);
    EXPECT_EQ(refs_of(3), 1u);
    // Session 0 releases every session's holds, each once.
    ASSERT_EQ(kxa_db_cr_rm_build_session(0), 0);
    EXPECT_EQ(count_of(DB_CR), 0);
    EXPECT_EQ(count_of(DB_DO), 0);
    EXPECT_EQ(kxa_db_cr_rm_build_session(0), 0);
    EXPECT_EQ(engine_damage(), "");
}

// A derived object whose hold a session release ended can be held again by
// a later session, and that session's release counts.
TEST_F(KxaDbCr, AReleasedHoldCanBeTakenAgain) {
    make_inode(vob_, 1, TBS_FTYPE_REG);
    make_inode(vob_, 2, TBS_FTYPE_REG);
    ASSERT_EQ(store({1, 2}), 0);
    const tbs_oid_t one = test_oid(1);
    ASSERT_EQ(kxa_db_cr_rm_ref(5, &one), 0);
    ASSERT_EQ(kxa_db_cr_rm_build_session(5), 0);
    // Only the hold on 1 was released, so the count drops from 2 to 1 and the record survives for
    // the second round.
    EXPECT_EQ(refs_of(1), 1u);
    ASSERT_EQ(kxa_db_cr_rm_ref(6, &one), 0);
    const uint32_t six = 6;
    EXPECT_EQ(d_keyfind(DO_SESSION_HOLD, &six, &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(kxa_db_cr_rm_build_session(6), 0);
    // 2 was never released itself: both releases went through 1, but the count belongs to the
    // shared record.
    EXPECT_EQ(count_of(DB_CR), 0);
    EXPECT_EQ(engine_damage(), "");
}

TEST_F(KxaDbCr, VobReferences) {
    ASSERT_EQ(store({1, 2}), 0);
    // 7 has no record, so a call given both oids has to reach the record through 2.
    const tbs_oid_t oids[] = {test_oid(7), test_oid(2)};
    const tbs_uuid_t a = test_uuid(1);
    const tbs_uuid_t b = test_uuid(2);
    const tbs_uuid_t c = test_uuid(3);
    orvel_testing::MessageCapture messages;
    ASSERT_EQ(kxa_db_cr_add_vob_ref(oids, 2, &a), 0);
    ASSERT_EQ(kxa_db_cr_add_vob_ref(oids, 2, &b), 0);
    // A VOB can refer to a record once; the second attempt is refused without a message.
    EXPECT_EQ(kxa_db_cr_add_vob_ref(oids, 2, &a), TBS_ST_EEXIST);
    EXPECT_EQ(kxa_db_cr_rm_vob_ref(oids, 2, &c), TBS_ST_NOT_FOUND);
    // With a count of 1 only the unknown 7 is passed.
    EXPECT_EQ(kxa_db_cr_add_vob_ref(oids, 1, &c), TBS_ST_NOT_FOUND);
    EXPECT_EQ(messages.text(), "");
    EXPECT_EQ(kxa_db_cr_add_vob_ref(oids, 0, &c), TBS_ST_EINVAL);
    EXPECT_EQ(count_of(DB_UNELEVATED_REF), 2);
    ASSERT_EQ(kxa_db_cr_rm_vob_ref(oids, 2, &a), 0);
    // The reference of b still keeps the record after that of a is gone.
    EXPECT_EQ(count_of(DB_CR), 1);
    ASSERT_EQ(kxa_db_cr_rm_vob_ref(oids, 2, &b), 0);
    EXPECT_EQ(count_of(DB_CR), 0);
    EXPECT_EQ(count_of(DB_UNELEVATED_REF), 0);
}

TEST_F(KxaDbCr, DerivedObjectsOfAVobByKind) {
    const uint32_t vob2 = make_vob(2);
    std::vector<uint32_t> want;
    for (uint32_t n : {1u, 2u, 3u}) {
        want.push_back(make_inode(vob_, n, TBS_FTYPE_REG));
    }
    // This inode has kind 26 and the three above are listed under 19, so 4 must stay out of that
    // listing although it shares a record with 1.
    make_inode(vob_, 4, TBS_FTYPE_REG, 26);
    make_inode(vob2, 5, TBS_FTYPE_REG);
    ASSERT_EQ(store({1, 4}), 0);
    ASSERT_EQ(store({2}), 0);
    std::vector<tbs_oid_t> oids = {test_oid(5)};
    std::vector<tbs_uuid_t> vobs = {test_uuid(2)};
    Bytes b(3, 0);
    // 5 belongs to the other VOB and is stored between 2 and 3, so the listing has to pass over
    // it.
    ASSERT_EQ(kxa_db_cr_create(oids.data(), vobs.data(), 1, nullptr, 0, &b.ccr, 0, 0), 0);
    ASSERT_EQ(store({3}), 0);

    tbs_oid_t got[4];
    uint32_t dbids[4];
    uint32_t links[4];
    int count = 0;
    int end = 0;
    uint32_t cursor = 0;
    // A cursor of 0 starts the list. Two of the three matches fill the room given, so end stays 0
    // and cursor tells where to go on.
    ASSERT_EQ(kxa_db_get_dos(0, 19, &uuid_, 2, got, dbids, links, &count, &cursor, &end), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(dbids[0], want[0]);
    EXPECT_EQ(dbids[1], want[1]);
    EXPECT_EQ(links[0], 0u);
    const tbs_oid_t two = test_oid(2);
    EXPECT_EQ(std::memcmp(&got[1], &two, sizeof two), 0);
    // cursor is both the start, passed by value, and the place for the new position.
    ASSERT_EQ(kxa_db_get_dos(cursor, 19, &uuid_, 2, got, dbids, links, &count, &cursor, &end), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(dbids[0], want[2]);
    EXPECT_EQ(end, 1);
    ASSERT_EQ(kxa_db_get_dos(0, 26, &uuid_, 4, got, dbids, links, &count, &cursor, &end), 0);
    EXPECT_EQ(count, 1);

    // A derived object of the VOB without its inode ends the list.
    ASSERT_EQ(store({6}), 0);
    orvel_testing::MessageCapture messages;
    EXPECT_EQ(kxa_db_get_dos(0, 19, &uuid_, 4, got, dbids, links, &count, &cursor, &end), TBS_ST_NOT_FOUND);
    // 1, 2 and 3 would have fitted the four places, but a failed call reports none of them.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(end, 1);
    EXPECT_NE(messages.text().find("db_get_dos at offset 0x0 failed"), std::string::npos) << messages.text();

    const tbs_oid_t ask[] = {test_oid(1), test_oid(99), test_oid(6)};
    // The 7s show that each flag is written, for a miss as well as for a hit.
    int flags[3] = {7, 7, 7};
    ASSERT_EQ(kxa_db_dos_found(ask, 3, flags), 0);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    // 6 counts as found without an inode, since only its derived object record is asked for.
    EXPECT_EQ(flags[2], 1);
}

TEST_F(KxaDbCr, FsckDeletesUnreferencedRecords) {
    make_inode(vob_, 1, TBS_FTYPE_REG);
    ASSERT_EQ(store({1}), 0);
    ASSERT_EQ(store({2}), 0);  // no inode: count 0
    ASSERT_EQ(store({3}), 0);
    const tbs_oid_t one[] = {test_oid(1)};
    const tbs_oid_t two[] = {test_oid(2)};
    ASSERT_EQ(kxa_db_cr_add_vob_ref(one, 1, &uuid_), 0);
    ASSERT_EQ(kxa_db_cr_add_vob_ref(two, 1, &uuid_), 0);
    ASSERT_EQ(kxa_db_fsck_crs(), 0);
    // A VOB reference does not keep a record through this pass: 2 had one and is deleted, as is 3,
    // which had nothing.
    EXPECT_EQ(count_of(DB_CR), 1);
    // 1 had its inode and a VOB reference; one reference is left.
    EXPECT_EQ(refs_of(1), 1u);
}

TEST_F(KxaDbCr, VobUuidChangesInTheirOwnTransaction) {
    ASSERT_EQ(store({1}), 0);
    const tbs_oid_t one[] = {test_oid(1)};
    ASSERT_EQ(kxa_db_cr_add_vob_ref(one, 1, &uuid_), 0);
    // The calls below run transactions of their own, so the open one has to end first. From here
    // on the test brackets its own reads with kxa_db_trans_start(0) and its writes with
    // kxa_db_trans_start(1).
    end_transaction();

    const tbs_uuid_t moved = test_uuid(50);
    EXPECT_EQ(kxa_db_change_vob_oid(&uuid_, &moved), 0);
    const tbs_uuid_t unknown = test_uuid(51);
    orvel_testing::MessageCapture messages;
    EXPECT_EQ(kxa_db_change_vob_oid(&unknown, &moved), TBS_ST_NOT_FOUND);
    EXPECT_EQ(kxa_db_reparent_replica_uuid(&unknown, &moved), TBS_ST_NOT_FOUND);
    EXPECT_EQ(messages.text(), "");

    ASSERT_EQ(kxa_db_trans_start(0), 0);
    uint32_t dbid = 0;
    EXPECT_EQ(kxa_db_vob_lookup(&moved, &dbid), 0);
    EXPECT_EQ(dbid, vob_);
    EXPECT_EQ(kxa_db_vob_lookup(&uuid_, &dbid), TBS_ST_NOT_FOUND);
    db_do d{};
    ASSERT_EQ(d_keyfind(DO_OID, &one[0], &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_recread(&d, &view_db_task, CURR_DB), DB_OKAY);
    // The change reaches beyond the VOB record: the derived object and, below, the VOB reference
    // carry the new uuid too.
    EXPECT_TRUE(tbs_uuid_eq(&d.do_vob_uuid, &moved));
    db_unelevated_ref ref{};
    ASSERT_EQ(d_recfrst(DB_UNELEVATED_REF, &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_recread(&ref, &view_db_task, CURR_DB), DB_OKAY);
    EXPECT_TRUE(tbs_uuid_eq(&ref.unelevated_vob_uuid, &moved));
    // Ended before the next call that opens its own transaction.
    ASSERT_EQ(kxa_db_trans_end(0), 0);

    // Reparenting moves the VOB record only; onto a uuid in use it fails
    // and changes nothing.
    EXPECT_EQ(kxa_db_reparent_replica_uuid(&moved, &uuid_), 0);
    ASSERT_EQ(kxa_db_trans_start(1), 0);
    make_vob(60);
    ASSERT_EQ(kxa_db_trans_end(1), 0);
    const tbs_uuid_t taken = test_uuid(60);
    EXPECT_EQ(kxa_db_change_vob_oid(&uuid_, &taken), TBS_ST_EEXIST);
    EXPECT_NE(messages.text().find("db_change_vob_oid failed: "), std::string::npos);
    ASSERT_EQ(kxa_db_trans_start(0), 0);
    ASSERT_EQ(d_keyfind(DO_OID, &one[0], &view_db_task, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_recread(&d, &view_db_task, CURR_DB), DB_OKAY);
    // The derived object still has the uuid of the first change: the reparenting left it alone,
    // and the refused change did not touch it.
    EXPECT_TRUE(tbs_uuid_eq(&d.do_vob_uuid, &moved));
    EXPECT_EQ(kxa_db_vob_lookup(&uuid_, &dbid), 0);
    ASSERT_EQ(kxa_db_trans_end(0), 0);
}

}  // namespace
