// Named versioned objects: what a name the server reports does to the names
// and objects already stored, removal of trees, readdir completion, and the
// ends of cycles in directory data.
#include "lib/kxadb/kxa_db_named.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "testing/message_capture.h"

using namespace kxa_vns_testing;

namespace {

// A name as the cases compare it: text, kind, validated flag, object number.
using Shown = std::tuple<std::string, vob_mtype_t, uint32_t, uint32_t>;

// Turns names into tuples that EXPECT_EQ can compare and print. It keeps the order of names_in, so
// an expected list must give the names in that order too. The node id is left out; cases that care
// about it compare it separately.
std::vector<Shown> shown(const std::vector<Name>& names) {
    std::vector<Shown> out;
    for (const Name& n : names) {
        out.emplace_back(n.name, n.kind, n.valid, n.number);
    }
    return out;
}

// The using lines make these base members public here, because the lambdas of the Replacement
// cases are not members and reach them through a KxaDbNamed reference.
class KxaDbNamed : public VnsDb {
public:
    using VnsDb::add;
    using VnsDb::add_link;
    using VnsDb::vob_;
    using VnsDb::vob_dbid_;

    void SetUp() override {
        VnsDb::SetUp();
        // The root has no parent and no name. Its element is object 1 and its version object 2,
        // which is why those two numbers turn up in the expected object sets.
        root_ = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
        // A fatal failure in SetUp makes gtest skip the test body, so no case runs with a root of
        // 0.
        ASSERT_NE(root_, 0u);
    }

    // The address of the name in directory version parent.
    DB_ADDR name_addr(uint32_t parent, const char* name) {
        // Stays 0 when the lookup finds nothing. The checks below are EXPECT because ASSERT
        // returns without a value and cannot be used in a lambda that returns a status.
        DB_ADDR addr = 0;
        in_read([&] {
            int found = 0;
            EXPECT_EQ(kxa_db_dir_ver_ent_lookup_name(parent, name, vob_, &found, &addr), 0);
            EXPECT_EQ(found, 1) << name;
            return tbs_status_t(0);
        });
        return addr;
    }

    // The status of the read is dropped. Since done starts at -1, a read that stores nothing gives
    // a value that matches neither 0 nor 1 in the callers' checks.
    int readdir_done(uint32_t dir) {
        int done = -1;
        in_read([&] { return kxa_db_ver_get_readdir_done(vob_dbid_, dir, &done, nullptr, nullptr); });
        return done;
    }

    // Runs fn on another thread and gives its status; a run that does not
    // end within a minute ends the test program.
    static tbs_status_t bounded(const std::function<tbs_status_t()>& fn) {
        // The async policy is needed: a deferred task would not start by itself, and wait_for
        // would report it as deferred at once, which the test below would take for a run that does
        // not end.
        auto done = std::async(std::launch::async, fn);
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the operation does not end";
            // Returning is no way out here, since the destructor of a future made by std::async
            // waits for its task and would hang as well.
            std::abort();
        }
        return done.get();
    }

    uint32_t root_ = 0;
};

// --- What a reported name does to what is stored ---------------------------------

struct Replacement {
    // One case of the table. before and report run in this order on the same fixture, each through
    // add calls, and the last two fields are compared once both have run.
    const char* title;
    std::function<void(KxaDbNamed&)> before;  // what is stored
    std::function<void(KxaDbNamed&)> report;  // what the server reports
    std::vector<Shown> root_names;            // the root's names afterwards
    std::set<uint32_t> objects;               // the objects afterwards (by oid number)
};

// Lets gtest print a failing case by its title instead of by the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Replacement& r) { return os << r.title; }

// The cases that store this target have its link replaced by the report, so a chain that did not
// go with its link would show up in the DB_BYTES count.
const std::string kLongTarget(100, 'T');  // a target with a chain

// KxaDbNamed is already a test fixture, so the parameter comes in through WithParamInterface and
// not through TestWithParam, which would bring a second Test base.
class KxaDbNamedReplace : public KxaDbNamed, public ::testing::WithParamInterface<Replacement> {};

TEST_P(KxaDbNamedReplace, NamesAndObjects) {
    const Replacement& r = GetParam();
    r.before(*this);
    r.report(*this);
    // Both checks are needed. The names show what the root lists, while the objects show whether a
    // replaced version or link was really removed or merely lost its name.
    EXPECT_EQ(shown(names_in(vob_, root_)), r.root_names);
    EXPECT_EQ(objects(), r.objects);
    // The census has no entry for a record type without records, so the check asks for the absence
    // of the key and not for a zero.
    const auto counts = kxadb_testing::census();
    EXPECT_EQ(counts.count(DB_BYTES), 0u) << "no text chain is left behind";
}

// Object numbers read as pairs of element and version: 10 and 11 are one element with its version,
// 10 and 12 the same element with a newer one. Links have a single number. An ASSERT that fails in
// one of these lambdas ends that lambda, not the test.
INSTANTIATE_TEST_SUITE_P(
    Reported, KxaDbNamedReplace,
    ::testing::Values(Replacement{
                          "the same version is only confirmed",
                          [](KxaDbNamed& t) {
                              // The name is first made unvalidated and the version stale, so the
                              // report has two flags to restore. Without this the expected values
                              // would hold even if the report did nothing.
                              const uint32_t v = t.add(t.root_, "f", 10, 11, 6);
                              ASSERT_EQ(
                                  in_write([&] { return kxa_db_ver_set_validated(t.vob_dbid_, t.root_, "f", 0); }), 0);
                              ASSERT_EQ(in_write([&] { return kxa_db_ver_set_stale(t.vob_dbid_, v, 1); }), 0);
                          },
                          [](KxaDbNamed& t) {
                              // The same object numbers again, so the existing record has to be
                              // found. With 2 and 3 taken by the root, the element and version of
                              // "f" follow as 4 and 5, and a duplicate record would give another
                              // id.
                              const uint32_t v = t.add(t.root_, "f", 10, 11, 6);
                              EXPECT_EQ(v, 5u) << "the node id it had (the root's element and version took 2 and 3)";
                              EXPECT_EQ(stale_of(t.vob_, v), 0);
                          },
                          {{"f", 6, 1, 11}},
                          {1, 2, 10, 11}},
                      Replacement{"a newer version takes the name of one with no other",
                                  [](KxaDbNamed& t) { t.add(t.root_, "f", 10, 11, 6); },
                                  [](KxaDbNamed& t) { t.add(t.root_, "f", 10, 12, 6); },
                                  {{"f", 6, 1, 12}},
                                  {1, 2, 10, 12}},
                      Replacement{"an older version with another name survives under it",
                                  [](KxaDbNamed& t) {
                                      t.add(t.root_, "f", 10, 11, 6);
                                      // The second name is what keeps version 11. The report moves
                                      // "f" to version 12 and leaves "g" alone, so both versions
                                      // are expected in the objects. In the case before, 11 had no
                                      // such name and went.
                                      t.add(t.root_, "g", 10, 11, 6);
                                  },
                                  [](KxaDbNamed& t) { t.add(t.root_, "f", 10, 12, 6); },
                                  {{"f", 6, 1, 12}, {"g", 6, 1, 11}},
                                  {1, 2, 10, 11, 12}},
                      Replacement{"a version over a link's name",
                                  [](KxaDbNamed& t) { t.add_link(t.root_, "f", 20, kLongTarget); },
                                  [](KxaDbNamed& t) { t.add(t.root_, "f", 10, 11, 6); },
                                  {{"f", 6, 1, 11}},
                                  {1, 2, 10, 11}},
                      Replacement{"an evil twin, the name enters another element",
                                  [](KxaDbNamed& t) { t.add(t.root_, "f", 10, 11, 6); },
                                  [](KxaDbNamed& t) { t.add(t.root_, "f", 30, 31, 6); },
                                  {{"f", 6, 1, 31}},
                                  {1, 2, 10, 30, 31}},
                      Replacement{"an evil twin, the name enters a version of another kind",
                                  [](KxaDbNamed& t) { t.add(t.root_, "f", 10, 11, 6); },
                                  [](KxaDbNamed& t) { t.add(t.root_, "f", 10, 12, 8); },
                                  {{"f", 8, 1, 12}},
                                  {1, 2, 10, 12}},
                      Replacement{"a newer link takes the name",
                                  [](KxaDbNamed& t) { t.add_link(t.root_, "l", 20, kLongTarget); },
                                  [](KxaDbNamed& t) { t.add_link(t.root_, "l", 21, "short"); },
                                  {{"l", VOB_MTYPE_SLINK, 1, 21}},
                                  {1, 2, 21}},
                      Replacement{"a known link under a second name",
                                  [](KxaDbNamed& t) { t.add_link(t.root_, "l", 20, "x"); },
                                  [](KxaDbNamed& t) { t.add_link(t.root_, "l2", 20, "x"); },
                                  {{"l", VOB_MTYPE_SLINK, 1, 20}, {"l2", VOB_MTYPE_SLINK, 1, 20}},
                                  {1, 2, 20}},
                      Replacement{"a newer directory version takes the older one's names",
                                  [](KxaDbNamed& t) {
                                      // Version 41 holds "x". After the report 41 is gone, yet 42
                                      // and 43 remain, so "x" has to change over to the new
                                      // version before the old one is removed with what it holds.
                                      const uint32_t d = t.add(t.root_, "d", 40, 41, VOB_MTYPE_DIR_VERSION);
                                      t.add(d, "x", 42, 43, 6);
                                  },
                                  [](KxaDbNamed& t) {
                                      const uint32_t d = t.add(t.root_, "d", 40, 44, VOB_MTYPE_DIR_VERSION);
                                      // The flag of "x" is 0: a name taken over from the older
                                      // version is not yet confirmed for the newer one. The check
                                      // sits here because d is known only inside this lambda.
                                      EXPECT_EQ(shown(names_in(t.vob_, d)), (std::vector<Shown>{{"x", 6, 0, 43}}));
                                  },
                                  {{"d", VOB_MTYPE_DIR_VERSION, 1, 44}},
                                  {1, 2, 40, 42, 43, 44}}),
    [](const ::testing::TestParamInfo<Replacement>& info) { return "case" + std::to_string(info.index); });

// --- Removal ---------------------------------------------------------------------------

// Removing the only name of a directory version removes what it holds,
// level by level, except what keeps a name elsewhere.
TEST_F(KxaDbNamed, RemovingATreeOfThreeLevels) {
    // The tree is a with b and "g", b with c and "l", and c with a file. The long file name and
    // the long link target put text chains on two different levels.
    const uint32_t a = add(root_, "a", 10, 11, VOB_MTYPE_DIR_VERSION);
    const uint32_t b = add(a, "b", 12, 13, VOB_MTYPE_DIR_VERSION);
    const uint32_t c = add(b, "c", 14, 15, VOB_MTYPE_DIR_VERSION);
    add(c, std::string(150, 'f').c_str(), 16, 17, 6);
    add_link(b, "l", 18, kLongTarget);
    add(a, "g", 19, 20, 6);
    add(root_, "g2", 19, 20, 6);  // the same version under a second name
    // Makes the later check for no chains mean something: it would also pass if the long texts had
    // never been stored in chains.
    EXPECT_GT(kxadb_testing::census()[DB_BYTES], 0);

    // Versions 11, 13, 15 and 17 and link 18 go. Version 20 loses the name "g" in a but stays,
    // because "g2" in the root still refers to it.
    ASSERT_EQ(in_write([&] { return kxa_db_delete_vns_ver(vob_dbid_, a); }), 0);
    EXPECT_EQ(shown(names_in(vob_, root_)), (std::vector<Shown>{{"g2", 6, 1, 20}}));
    EXPECT_EQ(objects(), (std::set<uint32_t>{1, 2, 10, 12, 14, 16, 19, 20})) << "elements outlive their versions";
    // The copy is not const because operator[] is used on it. That operator adds a zero entry for
    // a missing type, so a type checked with count must not have been read with [] before.
    auto counts = kxadb_testing::census();
    EXPECT_EQ(counts[DIR_VER], 1);
    EXPECT_EQ(counts[DIR_VER_ENT], 2) << "the root's entry and g2";
    EXPECT_EQ(counts.count(DB_BYTES), 0u);
    EXPECT_EQ(counts.count(VNS_SLINK), 0u);

    // Elements 10, 12, 14 and 16 have no version left and go. Elements 1 and 19 stay, as versions
    // 2 and 20 are still theirs.
    ASSERT_EQ(in_write([] { return kxa_db_cleanup_unused_elem(); }), 0);
    EXPECT_EQ(objects(), (std::set<uint32_t>{1, 2, 19, 20}));
}

TEST_F(KxaDbNamed, RemovingAVobRootAndRecordingItAgain) {
    const uint32_t d = add(root_, "d", 10, 11, VOB_MTYPE_DIR_VERSION);
    add(d, "f", 12, 13, 6);
    // The root has no parent entry to remove, so this takes a different way from the test above.
    // The VOB's root field must be cleared too, or it would refer to a record that is gone.
    ASSERT_EQ(in_write([&] { return kxa_db_delete_vns_ver(vob_dbid_, root_); }), 0);
    EXPECT_EQ(read_vob(vob_).vob_root_dir, 0u);
    EXPECT_EQ(objects(), (std::set<uint32_t>{1, 10, 12}));
    auto counts = kxadb_testing::census();
    EXPECT_EQ(counts.count(DIR_VER) + counts.count(DIR_VER_ENT) + counts.count(VNS_DB_VER), 0u);

    // Element 1 outlived the removal, so the report finds the element and makes just the version
    // anew, which must become the VOB's root again.
    const uint32_t again = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
    EXPECT_NE(again, root_) << "a new record";
    EXPECT_EQ(read_vob(vob_).vob_root_dir, again);
}

// The existing root is recorded as the VOB's root again when its version is
// reported, so a VOB whose root was cleared without its version going does
// not stay rootless.
TEST_F(KxaDbNamed, ReportedRootIsTheVobsRootAgain) {
    // Clears the VOB's root field but leaves the version's record, so the next add must find the
    // same node and set the field again.
    ASSERT_EQ(in_write([&] { return kxa_db_add_vob_root_dir(vob_dbid_, 0); }), 0);
    EXPECT_EQ(add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION), root_);
    EXPECT_EQ(read_vob(vob_).vob_root_dir, root_);

    // A newer root version of the element takes the root entry and the
    // older one's names.
    add(root_, "f", 10, 11, 6);
    // Version 3 belongs to the same element 1, so it replaces version 2, which leaves the objects.
    // "f" moves over with its flag at 0, as for a directory below the root.
    const uint32_t newer = add(0, nullptr, 1, 3, VOB_MTYPE_DIR_VERSION);
    EXPECT_EQ(read_vob(vob_).vob_root_dir, newer);
    EXPECT_EQ(shown(names_in(vob_, newer)), (std::vector<Shown>{{"f", 6, 0, 11}}));
    EXPECT_EQ(objects(), (std::set<uint32_t>{1, 3, 10, 11}));
    in_read([&] {
        EXPECT_EQ(kxa_db_vob_has_root_dir(vob_dbid_), 1);
        return tbs_status_t(0);
    });
}

// Removing one of two names of a directory version marks it and everything
// below it stale when the name left is in the default scope, and changes
// nothing else when it is in a load-rule scope.
TEST_F(KxaDbNamed, OtherNamesDecideTheStaleMarking) {
    // Object 90 lies outside the ranges of both rounds, which use 101 to 111 and 201 to 211. The
    // base in the object numbers and names keeps the second round from finding objects of the
    // first.
    const tbs_oid_t scope = oid(90);
    ASSERT_EQ(in_write([&] { return kxa_db_create_lr_scope(&scope, 3, "/vob/p"); }), 0);
    for (bool other_default : {true, false}) {
        SCOPED_TRACE(other_default ? "other name in the default scope" : "other name in a load-rule scope");
        const uint32_t base = other_default ? 100 : 200;
        // first_scope is for the name that gets removed and second_scope for the one that stays. A
        // null scope stands for the default one, so the round with other_default removes the
        // load-rule name.
        const tbs_oid_t* first_scope = other_default ? &scope : nullptr;
        const tbs_oid_t* second_scope = other_default ? nullptr : &scope;
        const std::string dname = "d" + std::to_string(base), pname = "p" + std::to_string(base);
        const uint32_t p = add(root_, pname.c_str(), base + 1, base + 2, VOB_MTYPE_DIR_VERSION);
        const uint32_t d = add(root_, dname.c_str(), base + 3, base + 4, VOB_MTYPE_DIR_VERSION, first_scope, 3);
        // Must give back d: the same version gets a second name, not a second record. Otherwise
        // the removal below would take the last name of d and delete the tree.
        ASSERT_EQ(add(p, "d2", base + 3, base + 4, VOB_MTYPE_DIR_VERSION, second_scope, 3), d);
        const uint32_t f = add(d, "f", base + 5, base + 6, 6);
        const uint32_t e = add(d, "e", base + 7, base + 8, VOB_MTYPE_DIR_VERSION);
        const uint32_t g = add(e, "g", base + 9, base + 10, 8);
        const uint32_t l = add_link(e, "l", base + 11, "g");
        int changed = 0;
        // Sets the directories to done first, so that a reset can be seen. The 0 passed here is
        // not the done value: the load-rule round reads 1 afterwards.
        for (uint32_t dir : {root_, d, e}) {
            ASSERT_EQ(in_write([&] { return kxa_db_ver_set_load_done(vob_dbid_, dir, 0); }), 0);
        }

        // The address has to be looked up while the name is still there. It tells the removal
        // which of the two names of d is meant.
        const DB_ADDR x = name_addr(root_, dname.c_str());
        ASSERT_EQ(in_write([&] { return kxa_db_remove_version(vob_, d, VOB_MTYPE_DIR_VERSION, root_, x, &changed); }),
                  0);
        EXPECT_EQ(names_in(vob_, p).size(), 1u);
        const int expect_stale = other_default ? 1 : 0;
        EXPECT_EQ(changed, expect_stale);
        // The link is left out of this list; below it is checked only for still being readable.
        for (uint32_t v : {d, f, e, g}) {
            EXPECT_EQ(stale_of(vob_, v), expect_stale) << "node " << v;
        }
        // With the default-scope name left, the directory that lost the name has to be read again
        // too, not just d and e below it.
        EXPECT_EQ(readdir_done(root_), 1 - expect_stale);
        EXPECT_EQ(readdir_done(d), 1 - expect_stale);
        EXPECT_EQ(readdir_done(e), 1 - expect_stale);
        EXPECT_EQ(names_in(vob_, d)[0].valid, uint32_t(1 - expect_stale)) << "the directory's own names";
        EXPECT_EQ(names_in(vob_, e)[0].valid, 1u) << "names further down stay";
        in_read([&] {
            tbs_oid_t o{};
            EXPECT_EQ(kxa_db_get_slink_info(vob_dbid_, l, 8, &o, nullptr, nullptr, nullptr, nullptr), 0);
            return tbs_status_t(0);
        });
        // Put the root back to done for the next round.
        ASSERT_EQ(in_write([&] { return kxa_db_ver_set_load_done(vob_dbid_, root_, 0); }), 0);
    }
}

// A complete read removes exactly the names not confirmed since the
// directory was invalidated, with what only they kept.
TEST_F(KxaDbNamed, ReaddirCompletionRemovesExactlyTheUnconfirmed) {
    // "keep" and "keepdir" get confirmed in two different ways. "drop", "dropdir" and "droplink"
    // do not, and neither does "hard", whose version has a second name in the root.
    const uint32_t d = add(root_, "d", 10, 11, VOB_MTYPE_DIR_VERSION);
    add(d, "keep", 12, 13, 6);
    add(d, "drop", 14, 15, 6);
    const uint32_t keepdir = add(d, "keepdir", 16, 17, VOB_MTYPE_DIR_VERSION);
    add(keepdir, "inside", 18, 19, 6);
    const uint32_t dropdir = add(d, "dropdir", 20, 21, VOB_MTYPE_DIR_VERSION);
    add(dropdir, "x", 22, 23, 6);
    add_link(d, "droplink", 24, kLongTarget);
    add(d, "hard", 25, 26, 6);
    add(root_, "hard2", 25, 26, 6);

    // Takes back the validation of the names directly in d. "inside", one level further down,
    // keeps its flag, as the check on keepdir shows after the completion.
    ASSERT_EQ(in_write([&] { return kxa_db_mark_sub_ver_stale(vob_, d, 1); }), 0);
    EXPECT_EQ(add(d, "keep", 12, 13, 6), 0u + names_in(vob_, d)[0].node);
    // The second way to confirm a name, by its text and without a report of the version. Without
    // it the completion would remove "keepdir" and, with it, "inside".
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_validated(vob_dbid_, d, "keepdir", 1); }), 0);

    int changed = 0;
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_readdir_done(vob_dbid_, d, 1, &changed); }), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(shown(names_in(vob_, d)),
              (std::vector<Shown>{{"keep", 6, 1, 13}, {"keepdir", VOB_MTYPE_DIR_VERSION, 1, 17}}));
    EXPECT_EQ(shown(names_in(vob_, keepdir)), (std::vector<Shown>{{"inside", 6, 1, 19}}));
    // Missing are versions 15, 21 and 23 and link 24. Their elements 14, 20 and 22 stay until a
    // cleanup, and version 26 stays through "hard2".
    EXPECT_EQ(objects(), (std::set<uint32_t>{1, 2, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 22, 25, 26}));
    EXPECT_EQ(readdir_done(d), 1);

    // changed still holds 1 from the first call, so the 0 expected next also shows that the call
    // writes its result when it removes nothing.
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_readdir_done(vob_dbid_, d, 1, &changed); }), 0);
    EXPECT_EQ(changed, 0) << "nothing left to remove";
}

TEST_F(KxaDbNamed, DeleteGoesThroughTheFirstName) {
    const uint32_t p = add(root_, "p", 10, 11, VOB_MTYPE_DIR_VERSION);
    const uint32_t d = add(root_, "d", 12, 13, VOB_MTYPE_DIR_VERSION);
    add(p, "d2", 12, 13, VOB_MTYPE_DIR_VERSION);
    add(d, "f", 14, 15, 6);
    // The call gets a node and no name, so with two names it must choose one. The entry made
    // first, in the root, goes; "d2" keeps the version and its contents.
    ASSERT_EQ(in_write([&] { return kxa_db_delete_vns_ver(vob_dbid_, d); }), 0);
    EXPECT_EQ(shown(names_in(vob_, root_)), (std::vector<Shown>{{"p", VOB_MTYPE_DIR_VERSION, 1, 11}}));
    EXPECT_EQ(shown(names_in(vob_, p)), (std::vector<Shown>{{"d2", VOB_MTYPE_DIR_VERSION, 1, 13}}));
    EXPECT_EQ(names_in(vob_, d).size(), 1u) << "kept under its other name";

    uint32_t elem = 0;
    in_read([&] { return kxa_db_ver_get_elem(vob_dbid_, d, &elem); });
    // An element's id is a valid node but not a version, and 999 is no node at all. Both must give
    // the same status.
    EXPECT_EQ(in_write([&] { return kxa_db_delete_vns_ver(vob_dbid_, elem); }), TBS_ST_NOT_FOUND);
    EXPECT_EQ(in_write([&] { return kxa_db_delete_vns_ver(vob_dbid_, 999); }), TBS_ST_NOT_FOUND);
}

TEST_F(KxaDbNamed, NameAndTargetLimits) {
    const tbs_timeval_t time{1, 0};
    const tbs_fstat_db_s f = fstat_of(TBS_FTYPE_REG);
    const tbs_oid_t e = oid(10), v = oid(11), l = oid(12);
    uint32_t node = 0;
    // The longest accepted name has 255 characters and the longest target 1023. Each refused call
    // below breaks one limit only, so its status cannot come from the other.
    const std::string n255(255, 'n'), n256(256, 'n');
    EXPECT_EQ(in_write([&] {
                  return kxa_db_create_vns_ver(vob_dbid_, root_, &v, &e, 6, &time, n256.c_str(), &f, nullptr, 1, 0,
                                               &node, nullptr);
              }),
              TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(in_write([&] {
                  return kxa_db_create_vns_slink(vob_dbid_, root_, &l, &time, "l", std::string(1024, 't').c_str(), &f,
                                                 nullptr, 1, &node);
              }),
              TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(in_write([&] {
                  return kxa_db_create_vns_slink(vob_dbid_, root_, &l, &time, n256.c_str(), "t", &f, nullptr, 1, &node);
              }),
              TBS_ST_ENAMETOOLONG);
    // Uses objects 10 and 11 again, the ones of the refused version above, so the refusal must not
    // have left anything that stands in the way.
    EXPECT_NE(add(root_, n255.c_str(), 10, 11, 6), 0u);
    const std::string target(1023, 't');
    const uint32_t link = add_link(root_, "l", 13, target);
    EXPECT_NE(link, 0u);
    in_read([&] {
        // 1023 characters and the terminating zero fill the buffer exactly. The comparison reads
        // it as a C string, so it depends on that zero.
        std::vector<char> buf(1024);
        tbs_oid_t o{};
        EXPECT_EQ(kxa_db_get_slink_info(vob_dbid_, link, 1024, &o, nullptr, nullptr, buf.data(), nullptr), 0);
        EXPECT_EQ(std::string(buf.data()), target);
        return tbs_status_t(0);
    });
}

// --- Cycles in directory data --------------------------------------------------------

// A directory version that holds, further down, another name of itself:
// marking its tree stale goes through each directory version once.
TEST_F(KxaDbNamed, StaleMarkingEndsOnACycle) {
    const uint32_t a = add(root_, "a", 10, 11, VOB_MTYPE_DIR_VERSION);
    const uint32_t b = add(a, "b", 12, 13, VOB_MTYPE_DIR_VERSION);
    // Closes the cycle: "up" is a second name of a, placed below it. The add must return a itself,
    // or there would be a third directory and no cycle.
    ASSERT_EQ(add(b, "up", 10, 11, VOB_MTYPE_DIR_VERSION), a);
    const uint32_t f = add(b, "f", 14, 15, 6);
    // Once the root's name is gone, "up" still holds a, so a is marked stale and not deleted. The
    // marking then goes from a to b and through "up" back to a, where it has to stop.
    const DB_ADDR x = name_addr(root_, "a");
    int changed = 0;
    EXPECT_EQ(
        bounded([&] {
            // The whole transaction runs on the other thread. The references it captures stay
            // valid, because bounded returns only after the run has ended.
            return in_write([&] { return kxa_db_remove_version(vob_, a, VOB_MTYPE_DIR_VERSION, root_, x, &changed); });
        }),
        0);
    EXPECT_EQ(changed, 1);
    for (uint32_t v : {a, b, f}) {
        EXPECT_EQ(stale_of(vob_, v), 1) << "node " << v;
    }
}

// A cycle no name outside it reaches cannot be removed in order: the
// removal ends with 1008 and the transaction's abort keeps everything.
TEST_F(KxaDbNamed, RemovingACycleEndsWithAStatus) {
    const uint32_t a = add(root_, "a", 10, 11, VOB_MTYPE_DIR_VERSION);
    const uint32_t b = add(a, "b", 12, 13, VOB_MTYPE_DIR_VERSION);
    ASSERT_EQ(add(b, "up", 10, 11, VOB_MTYPE_DIR_VERSION), a);
    const DB_ADDR x = name_addr(root_, "a");
    int changed = 0;
    // From here on a and b are held just by each other: a by "up" in b, and b by its name in a.
    ASSERT_EQ(in_write([&] { return kxa_db_remove_version(vob_, a, VOB_MTYPE_DIR_VERSION, root_, x, &changed); }), 0);
    // An unconfirmed "up" is what the completion of b will remove. That takes the last name of a,
    // whose removal takes the last name of b, which is the directory being worked on.
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_validated(vob_dbid_, b, "up", 0); }), 0);

    // Taken after the steps that were committed, so it is the state the failed completion has to
    // leave behind.
    const auto before = kxadb_testing::census();
    // Must exist before the call, as the text it collects is searched afterwards for the reason of
    // the failure.
    orvel_testing::MessageCapture messages;
    EXPECT_EQ(bounded([&] { return in_write([&] { return kxa_db_ver_set_readdir_done(vob_dbid_, b, 1, &changed); }); }),
              TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_NE(messages.text().find("holds itself"), std::string::npos) << messages.text();
    EXPECT_EQ(kxadb_testing::census(), before);
    // The flag is 0 because it was cleared in an earlier transaction that ended well. The abort
    // undoes the completion alone, and the name itself is still there.
    EXPECT_EQ(shown(names_in(vob_, b)), (std::vector<Shown>{{"up", VOB_MTYPE_DIR_VERSION, 0, 11}}));
}

}  // namespace
