// Versioned objects: node ids, elements and their versions, look-ups by oid,
// attributes and flags.
#include "lib/kxadb/kxa_db_ver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"

using namespace kxa_vns_testing;

namespace {

// Seconds and microseconds differ, so a read that swapped the two fields or filled one from the
// other would not compare equal.
const tbs_timeval_t kTime{7000, 7};

// The helpers name objects by small numbers that oid() turns into oids, and return the node id the
// creation gave out, so tests pass oid numbers in and work with node ids afterwards. Two forms of
// the VOB are in use: vob_ is its record address, which object and version creation take, and
// vob_dbid_ is the dbid with bit 31 set, which element creation and most look-ups take. Mixing
// them up is an error the operations report.
class KxaDbVer : public VnsDb {
protected:
    // The status is checked with EXPECT and not ASSERT because a gtest ASSERT needs a function
    // returning void. A failed creation is therefore reported, but the test goes on with whatever
    // node id was left.
    uint32_t create_obj(uint32_t n, vob_mtype_t kind) {
        uint32_t node = 0;
        const tbs_oid_t o = oid(n);
        const tbs_fstat_db_s f = fstat_of(TBS_FTYPE_REG);
        EXPECT_EQ(in_write([&] { return kxa_db_create_vns_obj(&o, &f, vob_, kind, &node); }), 0);
        return node;
    }
    // Elements are created with kind 5, which KnownElementOnlyTakesItsCheckoutFlag and
    // LookupsByOid expect to read back.
    uint32_t create_elem(uint32_t n, int checkedout = 0) {
        uint32_t node = 0;
        const tbs_oid_t o = oid(n);
        const tbs_fstat_db_s f = fstat_of(TBS_FTYPE_REG);
        EXPECT_EQ(in_write([&] { return kxa_db_create_vns_elem(vob_dbid_, &o, &kTime, &f, 5, checkedout, &node); }), 0);
        return node;
    }
    // The second argument is the oid number of the element, not its node id, and that element need
    // not exist: a version of an unknown element is created all the same and just has nothing to
    // join.
    uint32_t create_ver(uint32_t n, uint32_t elem, int64_t size = 0, vob_mtype_t kind = 6) {
        uint32_t node = 0;
        const tbs_oid_t o = oid(n), e = oid(elem);
        const tbs_fstat_db_s f = fstat_of(TBS_FTYPE_REG, size);
        EXPECT_EQ(in_write([&] { return kxa_db_create_ver_rec(vob_, &o, &e, kind, &kTime, &f, &node); }), 0);
        return node;
    }
    // Counts compared before and after a call show whether it added or removed anything.
    std::map<int, long> census() { return kxadb_testing::census(); }
};

// The VOB record keeps the last node id it gave out. A new record starts that counter at 1, so the
// first object gets 2.
TEST_F(KxaDbVer, NodeIdsStartAtTwo) {
    EXPECT_EQ(create_obj(1, 5), 2u);
    EXPECT_EQ(create_obj(2, 6), 3u);
    // The counter is an id and not a number of objects: two objects exist here, and it stands at
    // 3.
    EXPECT_EQ(read_vob(vob_).vob_node_cnt, 3u);

    // An oid the VOB holds already is refused and takes no node id.
    const tbs_oid_t again = oid(1);
    const tbs_fstat_db_s f = fstat_of(TBS_FTYPE_REG);
    // The 99 shows that a refused creation writes 0 to the node id and does not leave the caller's
    // value there.
    uint32_t node = 99;
    EXPECT_EQ(in_write([&] { return kxa_db_create_vns_obj(&again, &f, vob_, 5, &node); }), TBS_ST_EEXIST);
    EXPECT_EQ(node, 0u);
    EXPECT_EQ(read_vob(vob_).vob_node_cnt, 3u);
    // The same oid in another VOB is another object.
    const DB_ADDR other = make_vob(901);
    // Each VOB counts for itself, so the first object here gets 2 although the other VOB is
    // already at 3.
    EXPECT_EQ(in_write([&] { return kxa_db_create_vns_obj(&again, &f, other, 5, &node); }), 0);
    EXPECT_EQ(node, 2u);

    // An address that names no VOB record.
    DB_ADDR scope = 0;
    // The default scope's record is a real record of another type, so the refusal below has to
    // come from what the record is and not from an address that holds nothing.
    in_read([&] { return kxa_db_lookup_lr_scope_oid(&KXA_DEF_SCOPE_OID, &scope); });
    const tbs_oid_t fresh = oid(3);
    EXPECT_EQ(in_write([&] { return kxa_db_create_vns_obj(&fresh, &f, scope, 5, &node); }), TBS_ST_ESTALE);
}

// The reported inode number: an element's and a link's own node id from the
// start; a version's element's once it joined one.
TEST_F(KxaDbVer, VersionJoinsItsElementWhenKnown) {
    // The size is 21474836487, which does not fit in 32 bits. A field cut to its low half would
    // read back as 7.
    const int64_t size = (int64_t(5) << 32) + 7;
    // The order of these creations is the point of the test. Version 11 comes before element 10
    // exists and stays outside it even once the element is there; versions 13 and 14 come after it
    // and join at creation.
    const uint32_t orphan = create_ver(11, 10, size);
    const uint32_t link = create_obj(12, VOB_MTYPE_SLINK);
    const uint32_t elem = create_elem(10);
    const uint32_t joined = create_ver(13, 10, size);
    const uint32_t second = create_ver(14, 10);

    // The checks inside the lambda are EXPECTs because it returns a status. The closing 0 is what
    // the outer ASSERT compares, so a failing check inside does not stop the test by itself.
    ASSERT_EQ(in_read([&] {
                  tbs_fstat_db_s f{};
                  vob_mtype_t kind = 0;
                  tbs_oid_t o{};
                  EXPECT_EQ(kxa_db_get_obj_info(vob_, orphan, &kind, &o, &f), 0);
                  // Element 10 exists by now, but creating it did not go back to the version that
                  // was waiting for it, so the inode number is still 0.
                  EXPECT_EQ(f.ino, 0u);
                  EXPECT_EQ(kind, 6);
                  EXPECT_EQ(number_of(o), 11u);
                  // Outputs the caller does not want may be null.
                  EXPECT_EQ(kxa_db_get_obj_info(vob_, link, nullptr, nullptr, &f), 0);
                  EXPECT_EQ(f.ino, link);
                  EXPECT_EQ(kxa_db_get_obj_info(vob_, elem, nullptr, nullptr, &f), 0);
                  EXPECT_EQ(f.ino, elem);
                  EXPECT_EQ(kxa_db_get_obj_info(vob_, joined, nullptr, nullptr, &f), 0);
                  // A joined version reports its element's node id, so 13 and its element show the
                  // same inode number.
                  EXPECT_EQ(f.ino, elem);
                  // These times come from the file status given at creation. The version's own
                  // time, kTime, is returned separately by kxa_db_get_ver_vstat below.
                  EXPECT_EQ(f.atime.tv_sec, 1000);
                  EXPECT_EQ(f.xtime.tv_usec, 4);
                  // The full size of the same version does come back from kxa_db_get_ver_vstat
                  // below, so a caller that needs a size must not take it from this call.
                  EXPECT_EQ(f.size, 0) << "the object alone has no size";

                  uint32_t found = 0;
                  EXPECT_EQ(kxa_db_ver_get_elem(vob_dbid_, orphan, &found), TBS_ST_NOT_FOUND);
                  EXPECT_EQ(kxa_db_ver_get_elem(vob_dbid_, joined, &found), 0);
                  EXPECT_EQ(found, elem);
                  // Version 11 is older but never joined, and 14 joined later, so the answer is
                  // 13.
                  EXPECT_EQ(kxa_db_elem_get_ver(vob_dbid_, elem, &found), 0);
                  EXPECT_EQ(found, joined) << "the first version to join";

                  tbs_timeval_t time{};
                  int checkedout = -1;
                  tbs_oid_t elem_oid{};
                  // A version without an element has no version status at all, although
                  // kxa_db_get_obj_info answered for the same node above.
                  EXPECT_EQ(kxa_db_get_ver_vstat(vob_dbid_, orphan, &o, &kind, &time, &f, &checkedout, nullptr),
                            TBS_ST_NOT_FOUND);
                  EXPECT_EQ(kxa_db_get_ver_vstat(vob_dbid_, joined, &o, &kind, &time, &f, &checkedout, &elem_oid), 0);
                  EXPECT_EQ(f.size, size);
                  EXPECT_EQ(f.spare, 0x1234u);
                  EXPECT_EQ(f.ino, elem);
                  EXPECT_EQ(time.tv_sec, kTime.tv_sec);
                  EXPECT_EQ(time.tv_usec, kTime.tv_usec);
                  EXPECT_EQ(checkedout, 0);
                  EXPECT_EQ(number_of(elem_oid), 10u);

                  uint32_t elem_node = 0;
                  tbs_fstat_db_s ef{};
                  // This goes from a version to its element in one step: the file status returned
                  // is the element's, with the element's own node id as inode number.
                  EXPECT_EQ(kxa_db_get_ver_elem_info(vob_dbid_, second, &elem_node, &elem_oid, &ef, &checkedout), 0);
                  EXPECT_EQ(elem_node, elem);
                  EXPECT_EQ(ef.ino, elem);
                  EXPECT_EQ(kxa_db_get_ver_elem_info(vob_dbid_, orphan, &elem_node, nullptr, nullptr, nullptr),
                            TBS_ST_NOT_FOUND);
                  return tbs_status_t(0);
              }),
              0);
}

// Creating an element whose oid is known differs from kxa_db_create_vns_obj, which refuses with
// TBS_ST_EEXIST: here the call succeeds, returns the existing node id and updates the checkout
// flag.
TEST_F(KxaDbVer, KnownElementOnlyTakesItsCheckoutFlag) {
    const uint32_t elem = create_elem(20);
    const uint32_t ver = create_ver(21, 20);
    const auto before = census();
    EXPECT_EQ(create_elem(20, 1), elem);
    // Equal counts show that the second creation reused the records of the first.
    EXPECT_EQ(census(), before);

    const uint32_t one = 1;
    in_read([&] {
        tbs_oid_t co{};
        int flag = 0;
        EXPECT_EQ(kxa_db_elem_get_checkedout(vob_dbid_, ver, &co, &flag), 0) << "through a version";
        EXPECT_EQ(flag, 1);
        // The flag is also a search key. Finding it by the value 1 shows that the index was
        // changed together with the field, which reading the element alone would not show.
        EXPECT_EQ(d_keyfind(ELEM_CHECKOUT_KEY, &one, &view_db_task, CURR_DB), DB_OKAY);
        return tbs_status_t(0);
    });

    // No object with oid 22 exists. The call stores the oid it is given without asking for one.
    const tbs_oid_t recorded = oid(22);
    // The flag is set through the version's node and read back below through the element's, so
    // both must lead to the same record.
    ASSERT_EQ(in_write([&] { return kxa_db_elem_set_checkedout(vob_dbid_, ver, &recorded, 1); }), 0);
    in_read([&] {
        tbs_oid_t co{};
        int flag = 0;
        EXPECT_EQ(kxa_db_elem_get_checkedout(vob_dbid_, elem, &co, &flag), 0);
        EXPECT_EQ(number_of(co), 22u);
        vob_mtype_t kind = 0;
        int checkedout = 0;
        tbs_timeval_t time{};
        EXPECT_EQ(kxa_db_get_vns_elem_info(vob_dbid_, elem, &co, &kind, &checkedout, &time, nullptr), 0);
        // The same variable now receives the element's own oid, 20, and no longer the recorded
        // checkout oid, 22.
        EXPECT_EQ(number_of(co), 20u);
        EXPECT_EQ(kind, 5);
        EXPECT_EQ(checkedout, 1);
        EXPECT_EQ(time.tv_sec, kTime.tv_sec);
        return tbs_status_t(0);
    });
}

TEST_F(KxaDbVer, LookupsByOid) {
    const uint32_t elem = create_elem(30);
    const uint32_t ver = create_ver(31, 30);
    const uint32_t stale = create_ver(32, 30);
    const uint32_t link = create_obj(33, VOB_MTYPE_SLINK);
    // A stale version stays in the database and can still be found; the look-up tells of it by its
    // status.
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_stale(vob_dbid_, stale, 1); }), 0);

    using lookup = tbs_status_t (*)(uint32_t, const tbs_oid_t*, uint32_t*);
    struct Case {
        const char* what;
        lookup fn;
        uint32_t vob_dbid;
        uint32_t n;
        tbs_status_t status;
        uint32_t node;
    };
    // An oid of the wrong kind is not reported alike by all three: the element and version
    // look-ups answer TBS_ST_NOT_FOUND, while the link look-up answers TBS_ST_VIEW_UNKNOWN_ERR
    // when the oid belongs to a version and TBS_ST_NOT_FOUND only when it is unknown.
    const Case cases[] = {
        {"element", kxa_db_vns_elem_lookup, vob_dbid_, 30, 0, elem},
        {"element of a version", kxa_db_vns_elem_lookup, vob_dbid_, 31, TBS_ST_NOT_FOUND, 0},
        {"version", kxa_db_vns_ver_lookup, vob_dbid_, 31, 0, ver},
        {"stale version", kxa_db_vns_ver_lookup, vob_dbid_, 32, KXA_ST_STALE, stale},
        {"version of an element", kxa_db_vns_ver_lookup, vob_dbid_, 30, TBS_ST_NOT_FOUND, 0},
        {"link", kxa_db_vns_slink_lookup, vob_dbid_, 33, 0, link},
        {"link of a version", kxa_db_vns_slink_lookup, vob_dbid_, 31, TBS_ST_VIEW_UNKNOWN_ERR, 0},
        {"unknown", kxa_db_vns_slink_lookup, vob_dbid_, 34, TBS_ST_NOT_FOUND, 0},
        {"no VOB", kxa_db_vns_elem_lookup, 0, 30, TBS_ST_NOT_FOUND, 0},
        {"VOB dbid without bit 31", kxa_db_vns_elem_lookup, uint32_t(vob_), 30, TBS_ST_VIEW_UNKNOWN_ERR, 0},
        {"another VOB", kxa_db_vns_ver_lookup, vob_dbid_ + 1, 31, TBS_ST_NOT_FOUND, 0},
    };
    in_read([&] {
        for (const Case& c : cases) {
            const tbs_oid_t o = oid(c.n);
            // The 77 shows that the node id is written on failure too: it becomes 0 in each
            // failing case except the stale one, which returns the node along with its status.
            uint32_t node = 77;
            EXPECT_EQ(c.fn(c.vob_dbid, &o, &node), c.status) << c.what;
            EXPECT_EQ(node, c.node) << c.what;
        }
        uint32_t node = 0;
        vob_mtype_t kind = 0;
        const tbs_oid_t o = oid(33);
        // Unlike the look-ups in the table, this one does not ask for a particular kind but
        // reports the kind it found.
        EXPECT_EQ(kxa_db_lookup_obj_oid(vob_dbid_, &o, &node, &kind), 0);
        EXPECT_EQ(kind, VOB_MTYPE_SLINK);
        EXPECT_EQ(kxa_db_obj_get_mtype(vob_dbid_, elem, &kind), 0);
        EXPECT_EQ(kind, 5);
        // The four objects of this test have small node ids counted up from 2, so 999 names none
        // of them.
        EXPECT_EQ(kxa_db_obj_get_mtype(vob_dbid_, 999, &kind), TBS_ST_NOT_FOUND);
        return tbs_status_t(0);
    });
}

// The two node ids fail differently: a missing target element gives TBS_ST_VIEW_UNKNOWN_ERR, a
// missing object to be changed gives TBS_ST_NOT_FOUND.
TEST_F(KxaDbVer, UpdateNodeidNeedsBothObjects) {
    const uint32_t elem = create_elem(40);
    const uint32_t ver = create_ver(41, 49);  // its element is not known
    EXPECT_EQ(in_write([&] { return kxa_db_obj_update_nodeid(vob_dbid_, ver, 999); }), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_EQ(in_write([&] { return kxa_db_obj_update_nodeid(vob_dbid_, 999, elem); }), TBS_ST_NOT_FOUND);
    // Version 41 was created for element 49, yet it takes the node id of element 40: the call sets
    // the reported inode number from the node it is given and does not compare element oids.
    EXPECT_EQ(in_write([&] { return kxa_db_obj_update_nodeid(vob_dbid_, ver, elem); }), 0);
    in_read([&] {
        tbs_fstat_db_s f{};
        EXPECT_EQ(kxa_db_get_obj_info(vob_, ver, nullptr, nullptr, &f), 0);
        EXPECT_EQ(f.ino, elem);
        return tbs_status_t(0);
    });
}

// Every operation that takes a VOB dbid refuses 0 (1002) and a value
// without bit 31 (1008) before it looks at anything else.
TEST_F(KxaDbVer, VobDbidChecked) {
    // The lambdas write to these shared outputs by reference, so they must outlive both lists.
    // Their contents are not examined, only the statuses are.
    uint32_t u = 0;
    int i = 0;
    tbs_oid_t o{};
    char buf[64];
    std::vector<kxa_sub_ver> subs;
    std::vector<tbs_oid_t> dirs;
    // The node id 2 names nothing this test has created. That alone could explain TBS_ST_NOT_FOUND
    // for dbid 0, but not the other status for a dbid without bit 31, so the pair shows that the
    // dbid is looked at first. A new operation that takes a VOB dbid belongs in one of these
    // lists.
    const std::vector<std::pair<const char*, std::function<tbs_status_t(uint32_t)>>> ops = {
        {"obj_get_mtype",
         [&](uint32_t v) {
             vob_mtype_t k;
             return kxa_db_obj_get_mtype(v, 2, &k);
         }},
        {"get_ver_vstat",
         [&](uint32_t v) { return kxa_db_get_ver_vstat(v, 2, &o, nullptr, nullptr, nullptr, &i, nullptr); }},
        {"get_ver_info",
         [&](uint32_t v) {
             return kxa_db_get_ver_info(v, 2, sizeof buf, &o, nullptr, &i, nullptr, buf, nullptr, nullptr);
         }},
        {"get_ver_elem_info",
         [&](uint32_t v) { return kxa_db_get_ver_elem_info(v, 2, &u, nullptr, nullptr, nullptr); }},
        {"get_vns_elem_info",
         [&](uint32_t v) { return kxa_db_get_vns_elem_info(v, 2, &o, nullptr, &i, nullptr, nullptr); }},
        {"get_slink_info",
         [&](uint32_t v) { return kxa_db_get_slink_info(v, 2, sizeof buf, &o, nullptr, buf, buf, nullptr); }},
        {"get_root_dir_info",
         [&](uint32_t v) { return kxa_db_get_root_dir_info(v, &o, &i, nullptr, nullptr, nullptr, nullptr); }},
        {"ver_get_stale", [&](uint32_t v) { return kxa_db_ver_get_stale(v, 2, &i); }},
        {"elem_get_checkedout", [&](uint32_t v) { return kxa_db_elem_get_checkedout(v, 2, &o, &i); }},
        {"obj_get_validated", [&](uint32_t v) { return kxa_db_obj_get_validated(v, 2, &i); }},
        {"obj_forget_dirs", [&](uint32_t v) { return kxa_db_obj_forget_dirs(v, 2, &dirs); }},
        {"ver_get_elem", [&](uint32_t v) { return kxa_db_ver_get_elem(v, 2, &u); }},
        {"elem_get_ver", [&](uint32_t v) { return kxa_db_elem_get_ver(v, 2, &u); }},
        {"ver_get_parent", [&](uint32_t v) { return kxa_db_ver_get_parent(v, 2, &u, nullptr, nullptr); }},
        {"obj_get_parent_elem", [&](uint32_t v) { return kxa_db_obj_get_parent_elem(v, 2, &u); }},
        {"get_vob_root_dir", [&](uint32_t v) { return kxa_db_get_vob_root_dir(v, &u, &u); }},
        {"get_ver_scope", [&](uint32_t v) { return kxa_db_get_ver_scope(v, 2, &o, &u); }},
        {"vns_ver_lookup_name",
         [&](uint32_t v) { return kxa_db_vns_ver_lookup_name(v, 2, "a", &u, nullptr, nullptr, nullptr); }},
        {"ver_get_readdir_done", [&](uint32_t v) { return kxa_db_ver_get_readdir_done(v, 2, &i, &o, &u); }},
        {"ver_get_validated", [&](uint32_t v) { return kxa_db_ver_get_validated(v, 2, "a", &i); }},
        {"ver_get_sub_vers_dbid", [&](uint32_t v) { return kxa_db_ver_get_sub_vers_dbid(v, 2, &subs); }},
    };
    const std::vector<std::pair<const char*, std::function<tbs_status_t(uint32_t)>>> writers = {
        {"ver_set_stale", [&](uint32_t v) { return kxa_db_ver_set_stale(v, 2, 1); }},
        {"elem_set_checkedout", [&](uint32_t v) { return kxa_db_elem_set_checkedout(v, 2, nullptr, 1); }},
        {"obj_set_validated", [&](uint32_t v) { return kxa_db_obj_set_validated(v, 2, 1); }},
        {"obj_update_nodeid", [&](uint32_t v) { return kxa_db_obj_update_nodeid(v, 2, 2); }},
        {"add_vob_root_dir", [&](uint32_t v) { return kxa_db_add_vob_root_dir(v, 2); }},
        {"ver_set_readdir_done", [&](uint32_t v) { return kxa_db_ver_set_readdir_done(v, 2, 1, &i); }},
        {"ver_set_load_done", [&](uint32_t v) { return kxa_db_ver_set_load_done(v, 2, 1); }},
        {"ver_set_validated", [&](uint32_t v) { return kxa_db_ver_set_validated(v, 2, "a", 1); }},
        {"delete_vns_ver", [&](uint32_t v) { return kxa_db_delete_vns_ver(v, 2); }},
    };
    // Reading operations go through in_write as well, so one loop can serve both lists.
    for (const auto* list : {&ops, &writers}) {
        for (const auto& [what, op] : *list) {
            const auto& fn = op;  // clang 14 cannot capture a structured binding
            EXPECT_EQ(in_write([&] { return fn(0); }), TBS_ST_NOT_FOUND) << what;
            // This is the address of the VOB's own record. The record exists, and only the missing
            // bit 31 makes the value wrong.
            EXPECT_EQ(in_write([&] { return fn(uint32_t(vob_)); }), TBS_ST_VIEW_UNKNOWN_ERR) << what;
        }
    }
}

TEST_F(KxaDbVer, CleanupRemovesElementsWithoutVersions) {
    const uint32_t unused = create_elem(50);
    const uint32_t used = create_elem(51);
    create_ver(52, 51);
    // The clean-up takes no VOB argument; what decides is whether an element still has a version.
    ASSERT_EQ(in_write([] { return kxa_db_cleanup_unused_elem(); }), 0);
    // The set holds oid numbers and not node ids: element 50 is gone, element 51 and its version
    // 52 remain.
    EXPECT_EQ(objects(), (std::set<uint32_t>{51, 52}));
    in_read([&] {
        int found = 1;
        // A missing element is not an error here. The status is 0 either way and the answer is in
        // found, which starts at 1 so that the 0 must have been written.
        EXPECT_EQ(kxa_db_elem_lookup(vob_, unused, &found, nullptr), 0);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(kxa_db_elem_lookup(vob_, used, &found, nullptr), 0);
        EXPECT_EQ(found, 1);
        return tbs_status_t(0);
    });
}

// Links report their target's length as size and give their name and
// target to buffers that hold them with a terminator.
TEST_F(KxaDbVer, LinkInfo) {
    // A parent of 0 makes a root directory. The two numbers after the name are the oids of the
    // element and of its version, here 60 and 61.
    const uint32_t root = add(0, nullptr, 60, 61, VOB_MTYPE_DIR_VERSION);
    for (size_t len : {size_t(72), size_t(100)}) {
        SCOPED_TRACE(len);
        std::string target(len, 't');
        // A different last character shows a target that lost its end or had its last piece put in
        // the wrong place.
        target[len - 1] = 'z';
        const std::string name = "link" + std::to_string(len);
        // The oids become 134 and 162, which clash neither with each other nor with the root's 60
        // and 61.
        const uint32_t link = add_link(root, name.c_str(), 62 + uint32_t(len), target);
        in_read([&] {
            // One size is passed for both buffers, so the name buffer must be as large as the
            // target's even though the name is short.
            std::vector<char> text(len + 1), link_name(len + 1);
            tbs_fstat_db_s f{};
            tbs_oid_t o{};
            tbs_timeval_t time{};
            // The size len + 1 is the smallest that works: for 72 characters it is 73, and the
            // call with 72 below is refused.
            EXPECT_EQ(kxa_db_get_slink_info(vob_dbid_, link, len + 1, &o, &time, link_name.data(), text.data(), &f), 0);
            EXPECT_EQ(std::string(text.data()), target);
            EXPECT_EQ(std::string(link_name.data()), name);
            EXPECT_EQ(f.size, int64_t(len));
            EXPECT_EQ(f.type, TBS_FTYPE_LNK);
            EXPECT_EQ(f.mode, 0777u);
            EXPECT_EQ(f.ino, link);
            EXPECT_EQ(time.tv_sec, 6000);
            EXPECT_EQ(kxa_db_get_slink_info(vob_dbid_, link, len, &o, nullptr, nullptr, text.data(), &f),
                      TBS_ST_ENAMETOOLONG);
            return tbs_status_t(0);
        });
    }
}

// Validating an element validates the names of all its versions;
// invalidating it also marks them stale and invalidates what a directory
// version among them holds. The directories whose records that forget
// changes are those naming the versions and each directory version's own.
TEST_F(KxaDbVer, SetValidatedReachesEveryVersionOfAnElement) {
    const uint32_t root = add(0, nullptr, 70, 71, VOB_MTYPE_DIR_VERSION);
    // Both names lead to versions of one element, 72, so an operation on that element has two
    // directory entries to change.
    const uint32_t a = add(root, "a", 72, 73, 6);
    const uint32_t b = add(root, "b", 72, 74, 6);
    const uint32_t dir = add(root, "d", 75, 76, VOB_MTYPE_DIR_VERSION);
    add(dir, "inner", 77, 78, 6);
    int changed = 0;
    // Marked as completely read here, so that the last check can show the mark being taken away
    // again.
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_readdir_done(vob_dbid_, dir, 1, &changed); }), 0);
    uint32_t elem = 0, dir_elem = 0;
    in_read([&] {
        EXPECT_EQ(kxa_db_ver_get_elem(vob_dbid_, a, &elem), 0);
        EXPECT_EQ(kxa_db_ver_get_elem(vob_dbid_, dir, &dir_elem), 0);
        return tbs_status_t(0);
    });

    // The numbers are sorted so that the comparisons do not depend on the order in which the
    // directories are returned. Inside the loop, dir is an oid and hides the node id of the same
    // name.
    auto forget_dirs = [&](uint32_t node) {
        std::vector<tbs_oid_t> dirs;
        EXPECT_EQ(in_read([&] { return kxa_db_obj_forget_dirs(vob_dbid_, node, &dirs); }), 0);
        std::vector<uint32_t> numbers;
        for (const tbs_oid_t& dir : dirs) numbers.push_back(number_of(dir));
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    };
    // Versions 73 and 74 are both named in directory 71, yet it is listed once.
    EXPECT_EQ(forget_dirs(elem), (std::vector<uint32_t>{71}));
    // A version's node is accepted as well as an element's.
    EXPECT_EQ(forget_dirs(b), (std::vector<uint32_t>{71}));
    // Version 76 is named in 71 and is itself a directory with names of its own, so both are
    // listed.
    EXPECT_EQ(forget_dirs(dir_elem), (std::vector<uint32_t>{71, 76}));
    EXPECT_EQ(forget_dirs(root), (std::vector<uint32_t>{71})) << "a root is named in no directory";

    ASSERT_EQ(in_write([&] { return kxa_db_obj_set_validated(vob_dbid_, elem, 0); }), 0);
    EXPECT_EQ(stale_of(vob_, a), 1);
    EXPECT_EQ(stale_of(vob_, b), 1);
    // The directory belongs to another element, so neither its stale flag nor its name in the
    // root, the third entry below, changes.
    EXPECT_EQ(stale_of(vob_, dir), 0);
    auto names = names_in(vob_, root);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].valid, 0u);
    EXPECT_EQ(names[1].valid, 0u);
    EXPECT_EQ(names[2].valid, 1u);
    int validated = 1;
    in_read([&] { return kxa_db_obj_get_validated(vob_dbid_, elem, &validated); });
    EXPECT_EQ(validated, 0);

    ASSERT_EQ(in_write([&] { return kxa_db_obj_set_validated(vob_dbid_, elem, 1); }), 0);
    names = names_in(vob_, root);
    EXPECT_EQ(names[0].valid, 1u);
    EXPECT_EQ(names[1].valid, 1u);
    // Validity of names and staleness of versions are separate states. Invalidating sets both,
    // validating restores only the first, so a caller must clear the stale flag by itself.
    EXPECT_EQ(stale_of(vob_, a), 1) << "validating leaves the stale flag";

    ASSERT_EQ(in_write([&] { return kxa_db_obj_set_validated(vob_dbid_, dir_elem, 0); }), 0);
    EXPECT_EQ(stale_of(vob_, dir), 1);
    EXPECT_EQ(names_in(vob_, dir)[0].valid, 0u) << "the directory's own names";
    in_read([&] {
        int done = 1;
        // Invalidating the directory also withdraws its mark of being completely read, so a later
        // reader cannot take the names held as the full list.
        EXPECT_EQ(kxa_db_ver_get_readdir_done(vob_dbid_, dir, &done, nullptr, nullptr), 0);
        EXPECT_EQ(done, 0);
        return tbs_status_t(0);
    });
}

TEST_F(KxaDbVer, ParentElementAndRoot) {
    // kxa_db_vob_has_root_dir returns the answer itself and not a status, so it is carried out by
    // capture and the lambda returns 0. A result of -1 would mean that the lambda never ran.
    auto has_root = [&] {
        int has = -1;
        in_read([&] {
            has = kxa_db_vob_has_root_dir(vob_dbid_);
            return tbs_status_t(0);
        });
        return has;
    };
    EXPECT_EQ(has_root(), 0);
    const tbs_oid_t scope = oid(80);
    // The scope is created first because the root is added with its oid and generation 4; both are
    // read back from the root below.
    ASSERT_EQ(in_write([&] { return kxa_db_create_lr_scope(&scope, 4, "/vob/src"); }), 0);
    const uint32_t root = add(0, nullptr, 81, 82, VOB_MTYPE_DIR_VERSION, &scope, 4, KXA_SCOPE_OP_LOAD);
    const uint32_t dir = add(root, "d", 83, 84, VOB_MTYPE_DIR_VERSION);
    const uint32_t file = add(dir, "f", 85, 86, 6);
    const uint32_t link = add_link(dir, "l", 87, "f");
    EXPECT_EQ(has_root(), 1);

    in_read([&] {
        uint32_t elem = 99, dir_elem = 0, root_elem = 0;
        EXPECT_EQ(kxa_db_ver_get_elem(vob_dbid_, dir, &dir_elem), 0);
        EXPECT_EQ(kxa_db_ver_get_elem(vob_dbid_, root, &root_elem), 0);
        // Having no parent is a success with node 0 and not TBS_ST_NOT_FOUND. The 99 before the
        // call shows that the 0 was written.
        EXPECT_EQ(kxa_db_obj_get_parent_elem(vob_dbid_, root, &elem), 0);
        EXPECT_EQ(elem, 0u) << "the root has no parent";
        EXPECT_EQ(kxa_db_obj_get_parent_elem(vob_dbid_, file, &elem), 0);
        // The parent comes back as the directory's element and not as the directory version that
        // holds the name.
        EXPECT_EQ(elem, dir_elem);
        EXPECT_EQ(kxa_db_obj_get_parent_elem(vob_dbid_, link, &elem), 0);
        EXPECT_EQ(elem, dir_elem);
        EXPECT_EQ(kxa_db_obj_get_parent_elem(vob_dbid_, dir_elem, &elem), 0) << "an element by its version";
        EXPECT_EQ(elem, root_elem);

        uint32_t parent = 0;
        dir_ver_ent name{};
        DB_ADDR name_addr = 0;
        // In contrast to kxa_db_obj_get_parent_elem, this returns the parent version, together
        // with the entry naming the child and that entry's address.
        EXPECT_EQ(kxa_db_ver_get_parent(vob_dbid_, file, &parent, &name, &name_addr), 0);
        EXPECT_EQ(parent, dir);
        EXPECT_NE(name_addr, 0u);
        // The name is taken with its stored length, so the check does not count on a terminator in
        // the record.
        EXPECT_EQ(std::string(name.dir_ver_ent_name, name.dir_ver_ent_name_len), "f");

        uint32_t found_root = 0, gn = 0;
        EXPECT_EQ(kxa_db_get_vob_root_dir(vob_dbid_, &found_root, &gn), 0);
        EXPECT_EQ(found_root, root);
        EXPECT_EQ(gn, 4u);
        tbs_oid_t o{}, scope_oid{};
        int checkedout = -1;
        tbs_timeval_t time{};
        tbs_fstat_db_s f{};
        EXPECT_EQ(kxa_db_get_root_dir_info(vob_dbid_, &o, &checkedout, &time, &f, &scope_oid, &gn), 0);
        EXPECT_EQ(number_of(o), 82u);
        EXPECT_EQ(number_of(scope_oid), 80u);
        EXPECT_EQ(gn, 4u);
        EXPECT_EQ(checkedout, 0);
        EXPECT_EQ(f.type, TBS_FTYPE_DIR);
        return tbs_status_t(0);
    });

    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_stale(vob_dbid_, root, 1); }), 0);
    EXPECT_EQ(has_root(), 0) << "a stale root does not count";
    // Node 0 makes the VOB forget its root. From then on both root reads answer TBS_ST_NOT_FOUND,
    // and the node id is set to 0.
    ASSERT_EQ(in_write([&] { return kxa_db_add_vob_root_dir(vob_dbid_, 0); }), 0);
    in_read([&] {
        uint32_t found_root = 9;
        tbs_oid_t o{};
        EXPECT_EQ(kxa_db_get_vob_root_dir(vob_dbid_, &found_root, nullptr), TBS_ST_NOT_FOUND);
        EXPECT_EQ(found_root, 0u);
        EXPECT_EQ(kxa_db_get_root_dir_info(vob_dbid_, &o, nullptr, nullptr, nullptr, nullptr, nullptr),
                  TBS_ST_NOT_FOUND);
        return tbs_status_t(0);
    });
}

}  // namespace
