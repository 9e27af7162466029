// Scans for hijacked names, checked-out elements and view-private objects.
#include "lib/kxadb/kxa_db_find.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "testing/message_capture.h"

namespace {

// A result as numbers the fixtures gave out: the VOB's and the directory's
// (0 for the null oid), and the name.
struct Found {
    uint32_t vob;
    uint32_t dir;
    std::string name;
    // The defaulted comparison also supplies ==, and it orders by vob, then dir, then name.
    // Expected lists must be written in that order because found() sorts its result: {1, 1,
    // "hijacked"} comes before {1, 3, ...}, and both come before {2, 10, "ph"}.
    auto operator<=>(const Found&) const = default;
};

// gtest picks this operator up by argument lookup and prints readable entries when two lists
// differ.
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{" << f.vob << ", " << f.dir << ", " << f.name << "}";
}

// The identifiers' number is in their first byte.
uint32_t number(const void* id) {
    // One byte holds 0 to 255, so numbers compared through this helper must stay below 256 or two
    // identifiers could look alike.
    uint8_t first = 0;
    std::memcpy(&first, id, 1);
    return first;
}

// Turns a scan's result into comparable numbers. Sorting is the default so that a test does not
// depend on the order in which the scan meets the records.
std::vector<Found> found(const kxagent_hijack_co_list& list, bool sorted = true) {
    std::vector<Found> out;
    for (const kxagent_hijack_co_info& i : list) {
        out.push_back({number(&i.vob_uuid), number(&i.dir_oid), i.name});
    }
    if (sorted) {
        std::sort(out.begin(), out.end());
    }
    return out;
}

using kxadb_testing::test_oid;
using kxadb_testing::test_uuid;

// VOB 1 has the VOB directory 1 holding the private directory "sub" (3), a
// private file (4) named "sub/a" and "b", objects whose only names are
// marked (5 hijacked, 6 with 0x20), a covered VOB file (7) and a white-out;
// VOB 2 has the VOB directory 10 holding the private file "p" (11).
class KxaDbFind : public kxadb_testing::RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        vob1_ = make_vob(1);
        vob2_ = make_vob(2);
        // The last argument sets these objects apart: 2 is used for the VOB directories and 6 for
        // the covered file, and neither kind appears in an expected list. Inodes made without it
        // are the ones the private scans report.
        root1_ = make_inode(vob1_, 1, TBS_FTYPE_DIR, 2);
        root2_ = make_inode(vob2_, 10, TBS_FTYPE_DIR, 2);
        sub_ = make_inode(vob1_, 3, TBS_FTYPE_DIR);
        file_ = make_inode(vob1_, 4, TBS_FTYPE_REG);
        link(root1_, "sub", sub_, 0);
        // The order of these links matters. The file gets "sub/a" before "b", so "sub/a" is its
        // first name and the one the scan by inode reports.
        link(sub_, "a", file_, 0);
        link(root1_, "b", file_, 0);
        link(root1_, "hijacked", make_inode(vob1_, 5, TBS_FTYPE_REG), 0x200000);
        link(root1_, "state20", make_inode(vob1_, 6, TBS_FTYPE_REG), 0x20);
        link(root1_, "covered", make_inode(vob1_, 7, TBS_FTYPE_REG, 6), 0);
        // Object 0 makes a name with nothing behind it, so the name scan has to pass over it even
        // though its state is 0.
        link(root1_, "whiteout", 0, 0);
        link(root2_, "p", make_inode(vob2_, 11, TBS_FTYPE_REG), 0);
    }

    // The ASSERT leaves only this helper, so a test goes on after a failed link; the name in the
    // message tells which link it was.
    void link(uint32_t dir, const char* name, uint32_t obj, uint32_t state) {
        ASSERT_EQ(kxa_db_link(dir, name, obj, state, nullptr, nullptr, 0, nullptr, nullptr), 0) << name;
    }

    uint32_t vob1_ = 0, vob2_ = 0, root1_ = 0, root2_ = 0, sub_ = 0, file_ = 0;
};

TEST_F(KxaDbFind, PrivatesByNameReportEveryName) {
    kxagent_hijack_co_list list;
    ASSERT_EQ(kxa_db_find_privates(&TBS_UUID_NULL, &list, 1), 0);
    // Names are paths below the VOB directory, and the directory reported is that VOB directory:
    // "sub/a" comes with 1, although directory 3 holds it. The file appears twice, as "b" and as
    // "sub/a".
    EXPECT_EQ(found(list), (std::vector<Found>{{1, 1, "b"}, {1, 1, "sub"}, {1, 1, "sub/a"}, {2, 10, "p"}}));

    // The list is emptied first so that the count of 4 belongs to the second scan alone.
    list.clear();
    ASSERT_EQ(kxa_db_find_privates(nullptr, &list, 1), 0) << "no uuid: every VOB";
    EXPECT_EQ(list.size(), 4u);
}

TEST_F(KxaDbFind, PrivatesByInodeReportOneNamePerObject) {
    kxagent_hijack_co_list list;
    ASSERT_EQ(kxa_db_find_privates(&TBS_UUID_NULL, &list, 0), 0);
    // The file's first name stands for it.
    EXPECT_EQ(found(list), (std::vector<Found>{{1, 1, "sub"}, {1, 1, "sub/a"}, {2, 10, "p"}}));
}

TEST_F(KxaDbFind, PrivatesOfOneVob) {
    const tbs_uuid_t u2 = test_uuid(2);
    const tbs_uuid_t unknown = test_uuid(99);
    // Object 11 has a single name, so the scan by inode (0) and the scan by name (1) must agree
    // here.
    for (int by_name : {0, 1}) {
        SCOPED_TRACE(by_name);
        kxagent_hijack_co_list list;
        ASSERT_EQ(kxa_db_find_privates(&u2, &list, by_name), 0);
        EXPECT_EQ(found(list), (std::vector<Found>{{2, 10, "p"}}));
        // found() compares one byte of the identifier; this checks the whole uuid.
        EXPECT_TRUE(tbs_uuid_eq(&list.at(0).vob_uuid, &u2));
        list.clear();
        orvel_testing::MessageCapture messages;
        // A uuid that no VOB has is not an error: the scan returns 0, leaves the list empty and
        // prints nothing.
        ASSERT_EQ(kxa_db_find_privates(&unknown, &list, by_name), 0);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(messages.text(), "");
    }
}

TEST_F(KxaDbFind, PrivateWhoseFirstNameIsMarked) {
    // The name scan still finds the object's plain name; the inode scan
    // judges by the first name only.
    const uint32_t obj = make_inode(vob1_, 8, TBS_FTYPE_REG);
    // The marked name is linked before the plain one, which makes it the object's first name.
    // Swapping the two links would make the inode scan report the object too.
    link(root1_, "first", obj, 0x200000);
    link(sub_, "second", obj, 0);
    kxagent_hijack_co_list by_name, by_inode;
    // The two scans are called directly here, not through the flag of kxa_db_find_privates, so
    // their results for the same object can be set side by side.
    ASSERT_EQ(kxa_db_find_privates_dir_ent(&TBS_UUID_NULL, &by_name), 0);
    ASSERT_EQ(kxa_db_find_privates_inode(&TBS_UUID_NULL, &by_inode), 0);
    EXPECT_EQ(found(by_name),
              (std::vector<Found>{{1, 1, "b"}, {1, 1, "sub"}, {1, 1, "sub/a"}, {1, 1, "sub/second"}, {2, 10, "p"}}));
    EXPECT_EQ(found(by_inode), (std::vector<Found>{{1, 1, "sub"}, {1, 1, "sub/a"}, {2, 10, "p"}}));
}

// The lengths add up as follows: four names of 254 bytes and three slashes are 1019, "/f" brings
// that to 1021, and "/dd/g" to 1024. With its closing null the last path needs 1025 bytes, one
// more than the buffer has.
TEST_F(KxaDbFind, PathThatOutgrowsItsBufferEndsTheScanKeepingWhatWasFound) {
    // Below four directories of 254-byte names, "f" makes a path of 1021
    // bytes; "dd/g" one of 1024, which outgrows the 1024-byte buffer.
    uint32_t dir = root1_;
    for (uint32_t level = 0; level < 4; ++level) {
        const uint32_t next = make_inode(vob1_, 20 + level, TBS_FTYPE_DIR);
        link(dir, std::string(254, char('k' + level)).c_str(), next, 0);
        // Moving down a level puts the next directory inside the one just made, so the path grows
        // by 255 bytes a turn.
        dir = next;
    }
    link(dir, "f", make_inode(vob1_, 30, TBS_FTYPE_REG), 0);
    kxagent_hijack_co_list list;
    ASSERT_EQ(kxa_db_find_privates(&TBS_UUID_NULL, &list, 1), 0);
    const std::string deep =
        std::string(254, 'k') + "/" + std::string(254, 'l') + "/" + std::string(254, 'm') + "/" + std::string(254, 'n');
    // Only the deep path is counted, since the list also holds the fixture's own names and the
    // four long directories.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const auto& i) { return i.name == deep + "/f"; }), 1);

    const uint32_t last = make_inode(vob1_, 31, TBS_FTYPE_DIR);
    // The path to "dd" is 1022 bytes and still fits, so it is the file below it that ends the
    // scan.
    link(dir, "dd", last, 0);
    link(last, "g", make_inode(vob1_, 32, TBS_FTYPE_REG), 0);
    list.clear();
    EXPECT_EQ(kxa_db_find_privates(&TBS_UUID_NULL, &list, 1), TBS_ST_ENAMETOOLONG);
    // An error does not empty the caller's list, so the status has to be checked before the list
    // is taken as complete. Only a lower bound is tested, which leaves the scan free in its order.
    EXPECT_GE(list.size(), 4u) << "the names met before stay";
}

TEST_F(KxaDbFind, HijackedNames) {
    const tbs_oid_t ver = test_oid(50);
    const tbs_oid_t elem = test_oid(51);
    const std::string long_name(30, 'h');  // continues in a byte chain
    // These names have no object, only the 0x200000 mark; the version and element are added by
    // kxa_db_hijack below.
    link(sub_, long_name.c_str(), 0, 0x200000);
    link(root1_, "cleared", 0, 0x200000);
    link(root2_, "ph", 0, 0x200000);
    // The first element spells out std::pair and so fixes the type as a number and a const char*;
    // the others can then be plain braces. The long name is passed as c_str(), so long_name must
    // outlive the loop.
    for (auto [dir, name] :
         {std::pair{root1_, "hijacked"}, {sub_, long_name.c_str()}, {root1_, "cleared"}, {root2_, "ph"}}) {
        ASSERT_EQ(kxa_db_hijack(dir, name, &ver, &elem), 0) << name;
    }
    // Null oids for both the version and the element clear a hijack. The name "cleared" is
    // therefore absent from the list expected below, while the three others remain.
    ASSERT_EQ(kxa_db_hijack(root1_, "cleared", &TBS_OID_NULL, &TBS_OID_NULL), 0);
    kxagent_hijack_co_list list;
    ASSERT_EQ(kxa_db_find_hijacks(&list), 0);
    // The directory is the one that holds the name, private or not.
    EXPECT_EQ(found(list), (std::vector<Found>{{1, 1, "hijacked"}, {1, 3, long_name}, {2, 10, "ph"}}));

    for (auto [dir, name] : {std::pair{root1_, "hijacked"}, {sub_, long_name.c_str()}, {root2_, "ph"}}) {
        ASSERT_EQ(kxa_db_hijack(dir, name, &TBS_OID_NULL, &TBS_OID_NULL), 0) << name;
    }
    list.clear();
    ASSERT_EQ(kxa_db_find_hijacks(&list), 0);
    EXPECT_TRUE(list.empty()) << "cleared hijacks keep their keys but are not reported";
}

class KxaDbFindEmpty : public kxadb_testing::RecordTest {};

TEST_F(KxaDbFindEmpty, NothingStored) {
    kxagent_hijack_co_list list;
    // With no VOB made, the scans still return 0: finding nothing is success, not
    // TBS_ST_NOT_FOUND. One list serves all four calls, so the final check covers them together.
    EXPECT_EQ(kxa_db_find_hijacks(&list), 0);
    EXPECT_EQ(kxa_db_find_checkouts(&list), 0);
    EXPECT_EQ(kxa_db_find_privates(&TBS_UUID_NULL, &list, 1), 0);
    EXPECT_EQ(kxa_db_find_privates(&TBS_UUID_NULL, &list, 0), 0);
    EXPECT_TRUE(list.empty());
}

// Checked-out elements of the versioned name space.
class KxaDbFindCheckouts : public kxa_vns_testing::VnsDb {
protected:
    void checkout(uint32_t node) {
        ASSERT_EQ(kxa_vns_testing::in_write([&] { return kxa_db_elem_set_checkedout(vob_dbid_, node, nullptr, 1); }),
                  0);
    }

    // Runs the scan in a read transaction and checks the status and the full VOB uuid of what it
    // returns, so the tests need to look only at directories and names.
    kxagent_hijack_co_list scan(tbs_status_t expected = 0) {
        kxagent_hijack_co_list list;
        EXPECT_EQ(kxa_vns_testing::in_read([&] { return kxa_db_find_checkouts(&list); }), expected);
        for (const kxagent_hijack_co_info& i : list) {
            EXPECT_TRUE(tbs_uuid_eq(&i.vob_uuid, &vob_uuid_));
        }
        return list;
    }

    void SetUp() override {
        VnsDb::SetUp();
        const tbs_oid_t id = kxa_vns_testing::oid(900);
        // The VOB's uuid has the same bytes as oid 900. The copy takes the size of the oid, so the
        // uuid must not be smaller than that.
        std::memcpy(&vob_uuid_, &id, sizeof id);
    }

    tbs_uuid_t vob_uuid_{};
};

TEST_F(KxaDbFindCheckouts, ByFirstNameOrRootDir) {
    const uint32_t root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
    const uint32_t file = add(root, "f.c", 3, 4, 6);
    const uint32_t dir = add(root, "dir", 5, 6, VOB_MTYPE_DIR_VERSION);
    const uint32_t inner = add(dir, "g.c", 7, 8, 6);
    add(dir, "h.c", 9, 10, 6);  // not checked out
    ASSERT_NE(inner, 0u);
    EXPECT_TRUE(scan().empty());
    for (uint32_t node : {root, file, inner}) {
        checkout(node);
    }
    // The directory given is the element's oid, not the version's: "f.c" lies in element 1
    // (version 2) and "g.c" in element 5 (version 6). The root has no name or parent, so it is
    // listed as "RootDir" with the null oid.
    std::vector<Found> want{{0, 0, "RootDir"}, {0, 1, "f.c"}, {0, 5, "g.c"}};
    std::vector<Found> got;
    for (const kxagent_hijack_co_info& i : scan()) {
        // The VOB field is set to 0 on both sides because scan() has already compared the whole
        // uuid; number() would keep just one byte of 900.
        got.push_back({0, kxa_vns_testing::number_of(i.dir_oid), i.name});
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

TEST_F(KxaDbFindCheckouts, ElementsWithoutANamedVersionArePassedOver) {
    const tbs_oid_t bare = kxa_vns_testing::oid(20);
    const tbs_oid_t unnamed_elem = kxa_vns_testing::oid(21);
    const tbs_oid_t unnamed_ver = kxa_vns_testing::oid(22);
    const tbs_timeval_t time{5000, 5};
    const tbs_fstat_db_s f = kxa_vns_testing::fstat_of(TBS_FTYPE_REG);
    // One element is left without a version, and the other gets a version that no directory names.
    // The first failing status skips the remaining calls and comes out of in_write; the node is
    // overwritten and not used.
    ASSERT_EQ(kxa_vns_testing::in_write([&] {
                  uint32_t node = 0;
                  tbs_status_t st = kxa_db_create_vns_elem(vob_dbid_, &bare, &time, &f, 5, 1, &node);
                  if (st == 0) {
                      st = kxa_db_create_vns_elem(vob_dbid_, &unnamed_elem, &time, &f, 5, 1, &node);
                  }
                  return st != 0 ? st : kxa_db_create_ver_rec(vob_, &unnamed_ver, &unnamed_elem, 6, &time, &f, &node);
              }),
              0);
    const uint32_t root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
    const uint32_t file = add(root, "f.c", 3, 4, 6);
    checkout(file);
    // scan() expects status 0, so elements without a name are skipped and do not end the search
    // for "f.c".
    const kxagent_hijack_co_list list = scan();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "f.c");
}

}  // namespace
