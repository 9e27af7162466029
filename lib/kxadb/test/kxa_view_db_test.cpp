// The object layer: scopes through the handle, the factory, root
// directories of older generations, the file status of new objects, the
// identifier mappings, directory reads that invalidate the view's caches,
// and the transactions and lock that every wrapped operation leaves behind.
#include "lib/kxadb/kxa_view_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vns.h"
#include "lib/kxadb/test/kxa_ns_recording_util.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"

using namespace kxa_vns_testing;
using Calls = std::vector<std::string>;

namespace {

// A database with one small tree and a view installed over it. In add() the first number is the
// element's identifier and the second the version's, so "f" is version 6 of element 5 in directory
// "d" (version 4 of element 3), beside the link "l", whose identifier is 7. The tests compare
// against these numbers.
class KxaViewDb : public VnsDb {
protected:
    void SetUp() override {
        VnsDb::SetUp();
        install(false);
        const tbs_oid_t o = oid(900);
        // The uuid has the bytes of oid(900); looked up by it, the VOB is the one numbered
        // vob_dbid_.
        std::memcpy(&vob_uuid_, &o, sizeof vob_uuid_);
        root_ = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
        dir_ = add(root_, "d", 3, 4, VOB_MTYPE_DIR_VERSION);
        file_ = add(dir_, "f", 5, 6, 6);
        link_ = add_link(dir_, "l", 7, "f");
    }

    void TearDown() override {
        // The handler keeps a bare pointer to the view, so it must let go before view_ is
        // destroyed with the fixture.
        KXAgent_View_Handler::set_view(nullptr);
        VnsDb::TearDown();
    }

    // preserve decides whether ptime_fstat keeps a modification time; the rest of the view is the
    // same for every test.
    void install(bool preserve) {
        // A view is installed once: the one before goes first.
        KXAgent_View_Handler::set_view(nullptr);
        view_.reset(KXAgent_View::new_from_fields(storage_.dir(), "/cache", "", "tag", "", "", preserve));
        // The tree counts as current under generation 1; tests set another number to make it
        // stale.
        view_->set_current_gn(1, true);
        KXAgent_View_Handler::set_view(view_.get());
    }

    // Element number for an identifier. A failed lookup fails the test but still returns 0, so the
    // caller goes on.
    uint32_t elem_node(uint32_t n) {
        uint32_t node = 0;
        const tbs_oid_t o = oid(n);
        EXPECT_EQ(kesto_db_vns_elem_lookup(vob_dbid_, &o, &node), 0);
        return node;
    }

    std::unique_ptr<KXAgent_View> view_;
    // Installed when the fixture is constructed, thus before SetUp, whose own cache calls it
    // records as well.
    kxadb_testing::RecordingNs ns_;
    tbs_uuid_t vob_uuid_{};
    uint32_t root_ = 0, dir_ = 0, file_ = 0, link_ = 0;
};

// Without a buffer the line goes to standard output, with one into the buffer; both must be the
// same text, newline included.
TEST(KxaViewDbVersion, LineOnOutputAndInABuffer) {
    ::testing::internal::CaptureStdout();
    libkesto_agent_db_version();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "libkesto_agent_db                 8.0.1.8 (Fri Oct 13 22:36:30 2017)\n");
    char buf[128];
    libkesto_agent_db_version(buf);
    EXPECT_EQ(out, buf);
}

TEST_F(KxaViewDb, GetScopesByType) {
    KXAgent_View_db db(storage_.dir());
    ASSERT_EQ(db.add_lr_scope("/vob/a"), 0);
    kesto_scope_t b{};
    const tbs_oid_t b_oid = oid(60);
    std::memcpy(&b.scope_oid, &b_oid, sizeof b.scope_oid);
    std::strcpy(b.path, "/vob/b");
    ASSERT_EQ(db.add_lr_scope(b), 0);
    // The scope keeps its record but moves from the load rules to the removed ones, type 3.
    ASSERT_EQ(kesto_db_mark_lr_scope_removed(&b_oid), 0);
    ASSERT_EQ(kesto_db_begin_def_scope(7), 0);

    // Writes each scope as path@generation, so one comparison covers the choice, the order and the
    // generations.
    auto paths = [&](int type, tbs_status_t want) {
        std::vector<kesto_scope_t> list;
        EXPECT_EQ(db.get_scopes(type, &list), want) << type;
        std::vector<std::string> out;
        for (const kesto_scope_t& s : list) {
            out.push_back(std::string(s.path) + "@" + std::to_string(s.generation));
        }
        return out;
    };
    // Type 0 joins the default scope and the live load rules, 1 and 2 give them singly, and an
    // unknown type is an error with an empty list.
    EXPECT_EQ(paths(0, 0), (std::vector<std::string>{"Automatic@7", "/vob/a@0"}));
    EXPECT_EQ(paths(1, 0), (std::vector<std::string>{"/vob/a@0"}));
    EXPECT_EQ(paths(2, 0), (std::vector<std::string>{"Automatic@7"}));
    EXPECT_EQ(paths(3, 0), (std::vector<std::string>{"/vob/b@0"}));
    EXPECT_EQ(paths(99, KXA_ST_INTERNAL), (std::vector<std::string>{}));

    std::vector<kesto_scope_t> list;
    ASSERT_EQ(db.get_scopes(2, &list), 0);
    EXPECT_TRUE(kxa_db_is_def_scope(reinterpret_cast<const tbs_oid_t*>(&list[0].scope_oid)));
    // Being marked removed did not delete the record, so the first delete still finds it and the
    // second does not.
    EXPECT_EQ(db.delete_lr_scope(&b_oid), 0);
    EXPECT_EQ(db.delete_lr_scope(&b_oid), KXA_ST_NOT_FOUND);
}

TEST_F(KxaViewDb, FactoryByKind) {
    uint32_t kind4 = 0;
    const tbs_oid_t odd = oid(40);
    // A record of kind 4, for which the factory has no class: it must return null and still report
    // the kind.
    ASSERT_EQ(in_write([&] {
                  const tbs_fstat_db_s fs = fstat_of(TBS_FTYPE_REG);
                  return kxa_db_create_vns_obj(&odd, &fs, vob_, 4, &kind4);
              }),
              0);
    struct Case {
        uint32_t node;
        vob_mtype_t kind;
        const char* made;
    };
    const Case cases[] = {
        {elem_node(3), 2, "element"}, {elem_node(5), 5, "element"}, {root_, 3, "version"},
        {file_, 6, "version"},        {link_, 7, "symlink"},        {kind4, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // -1 is no kind in the table, so a match shows that the call wrote it, even where it
        // returns no object.
        vob_mtype_t kind = -1;
        std::unique_ptr<KXAgent_View_db_object> obj(KXAgent_View_db_object::get_object(vob_uuid_, c.node, &kind));
        EXPECT_EQ(kind, c.kind);
        // A dynamic_cast of null is null, so a missing object falls through to null, and
        // EXPECT_STREQ takes two nulls as equal.
        const char* made = dynamic_cast<KXAgent_View_db_element*>(obj.get()) != nullptr   ? "element"
                           : dynamic_cast<KXAgent_View_db_version*>(obj.get()) != nullptr ? "version"
                           : dynamic_cast<KXAgent_View_db_symlink*>(obj.get()) != nullptr ? "symlink"
                                                                                          : nullptr;
        EXPECT_STREQ(made, c.made);
        if (obj != nullptr) {
            EXPECT_EQ(obj->vob_dbid(), vob_dbid_);
            EXPECT_EQ(obj->dbid(), c.node);
        }
    }
    vob_mtype_t kind = -1;
    const tbs_oid_t file_oid = oid(6), unknown = oid(99);
    std::unique_ptr<KXAgent_View_db_object> by_oid(KXAgent_View_db_object::get_object_oid(vob_uuid_, &file_oid, &kind));
    ASSERT_NE(dynamic_cast<KXAgent_View_db_version*>(by_oid.get()), nullptr);
    EXPECT_EQ(by_oid->dbid(), file_);
    EXPECT_EQ(KXAgent_View_db_object::get_object_oid(vob_uuid_, &unknown, &kind), nullptr);
    const tbs_uuid_t other{};
    EXPECT_EQ(KXAgent_View_db_object::get_object(other, file_, &kind), nullptr);

    kesto_vstat_t kx{};
    ASSERT_EQ(by_oid->get_kxstat(&kx), 0);
    EXPECT_EQ(number_of(kx.vstat.obj_oid), 6u);
    EXPECT_EQ(number_of(kx.vstat.elem_oid), 5u);
    // A link's status carries its target text, "f", in path.
    KXAgent_View_db_symlink link(vob_uuid_, vob_dbid_, link_);
    ASSERT_EQ(link.get_kxstat(&kx), 0);
    EXPECT_STREQ(kx.path, "f");
    EXPECT_EQ(kx.vstat.mtype, VOB_MTYPE_SLINK);
}

// A root stored under an older generation is returned with 1033 and read
// again by the next call.
TEST_F(KxaViewDb, StaleRootIsReadAgain) {
    // The root was stored under generation 1, so moving the view to 2 makes it stale without
    // touching the record.
    view_->set_current_gn(2, true);
    KXAgent_View_db_root_dir root(vob_uuid_);
    uint32_t dbid = 0;
    EXPECT_EQ(root.get_root_dir(&dbid), TBS_ST_OK_WITH_EXCEPTION);
    EXPECT_EQ(dbid, root_);
    // The number is handed to the caller but not kept in the object, which is why the next call
    // reads the database again.
    EXPECT_EQ(root.dbid(), 0u);
    view_->set_current_gn(1, true);
    dbid = 0;
    EXPECT_EQ(root.get_root_dir(&dbid), 0);
    EXPECT_EQ(dbid, root_);
    EXPECT_TRUE(root.has_root_dir());

    // A VOB without a record gets one (empty host and path) and no root.
    tbs_uuid_t fresh{};
    // An identifier no VOB has: load_data must make the record itself, as the non-zero number
    // shows.
    fresh.time_low = 77;
    KXAgent_View_db_root_dir none(fresh);
    EXPECT_EQ(none.load_data(), 0);
    EXPECT_NE(none.vob_dbid(), 0u);
    EXPECT_FALSE(none.has_root_dir());
}

TEST_F(KxaViewDb, PtimeFstat) {
    tbs_fstat_db_s fs = fstat_of(TBS_FTYPE_REG);
    // A time long past, so that a stamp with another time cannot be mistaken for it.
    fs.mtime = {1000, 5};
    const ptime_fstat stamped(fs);
    // The installed view does not preserve times: the modification time is replaced and the change
    // time stays.
    EXPECT_NE(stamped.fstat.mtime.tv_sec, 1000);
    EXPECT_EQ(stamped.fstat.ctime.tv_sec, fs.ctime.tv_sec);
    // The constructor asks the installed view, so the same status is now copied byte for byte.
    install(true);
    const ptime_fstat kept(fs);
    EXPECT_EQ(std::memcmp(&kept.fstat, &fs, sizeof fs), 0);
}

TEST_F(KxaViewDb, IdentifierMappings) {
    const tbs_oid_t file_oid = oid(6), elem_oid = oid(5), unknown = oid(99);
    const tbs_uuid_t no_vob{};
    // Odd starting values, so that the zeros expected next must have been written by the call.
    uint32_t dbid = 7;
    vob_mtype_t kind = 9;
    // The null identifier is a valid input that maps to number 0 and kind 0.
    EXPECT_TRUE(KXAgent_View_db::obj_oid_to_dbid_mtype(&TBS_OID_NULL, &vob_uuid_, &dbid, &kind));
    EXPECT_EQ(dbid, 0u);
    EXPECT_EQ(kind, 0);
    EXPECT_TRUE(KXAgent_View_db::obj_oid_to_dbid_mtype(&file_oid, &vob_uuid_, &dbid, &kind));
    EXPECT_EQ(dbid, file_);
    EXPECT_EQ(kind, 6);
    // An unknown identifier also gives 0, so only the return value tells it from the null one.
    EXPECT_FALSE(KXAgent_View_db::obj_oid_to_dbid(&unknown, &vob_uuid_, &dbid));
    EXPECT_EQ(dbid, 0u);
    EXPECT_FALSE(KXAgent_View_db::obj_oid_to_dbid(&file_oid, &no_vob, &dbid));
    // Refused because it is no element, yet dbid still receives the version's number: a non-zero
    // dbid is no proof of success.
    EXPECT_FALSE(KXAgent_View_db::elem_oid_to_dbid(&file_oid, &vob_uuid_, &dbid)) << "a version";
    EXPECT_EQ(dbid, file_);
    ASSERT_TRUE(KXAgent_View_db::elem_oid_to_dbid(&elem_oid, &vob_uuid_, &dbid));
    const uint32_t elem = dbid;

    tbs_oid_t o{};
    ASSERT_TRUE(KXAgent_View_db::elem_dbid_to_oid(elem, &vob_uuid_, &o));
    EXPECT_EQ(number_of(o), 5u);
    struct Case {
        uint32_t dbid;
        uint32_t number;
    };
    view_->set_current_gn(3, true);  // the root is stale, and still found
    // Node 1 answers with the root version's identifier, 2; the others are a file version, a link,
    // an element and a directory version.
    for (const Case& c : {Case{1, 2}, Case{file_, 6}, Case{link_, 7}, Case{elem, 5}, Case{dir_, 4}}) {
        // Cleared each time, or the identifier of the case before could pass for an answer.
        o = {};
        EXPECT_TRUE(KXAgent_View_db::obj_dbid_to_oid(c.dbid, &vob_uuid_, &o)) << c.dbid;
        EXPECT_EQ(number_of(o), c.number) << c.dbid;
    }
    EXPECT_FALSE(KXAgent_View_db::obj_dbid_to_oid(999, &vob_uuid_, &o));
}

// Marking a directory read removes its names not validated; then, and only
// then, the view's name-space and driver caches are invalidated, once.
TEST_F(KxaViewDb, SetReaddirDoneInvalidatesTheView) {
    // Makes "f" a name not validated, which set_readdir_done is to remove.
    ASSERT_EQ(kesto_db_ver_set_validated(vob_dbid_, dir_, "f", 0), 0);
    KXAgent_View_db_version dir(vob_uuid_, vob_dbid_, dir_);
    // Drops the calls recorded so far, so that the next take holds only those of set_readdir_done.
    ns_.take();
    ASSERT_EQ(dir.set_readdir_done(1), 0);
    // The text lacks "no command", so the invalidation was given a command; db=0 leaves the
    // database's records out.
    EXPECT_EQ(ns_.take(), (Calls{"view_inval_view ns=1 driver=1 db=0"}));
    EXPECT_EQ(names_in(vob_, dir_).size(), 1u) << "the name not validated went";
    EXPECT_TRUE(dir.is_readdir_done());

    KXAgent_View_db_version root(vob_uuid_, vob_dbid_, root_);
    ASSERT_EQ(root.set_readdir_done(1), 0);
    EXPECT_EQ(ns_.take(), (Calls{})) << "nothing removed, nothing invalidated";

    // Another name to remove, since without one the invalidation would not run and its failure
    // could not come back as the result.
    ASSERT_EQ(kesto_db_ver_set_validated(vob_dbid_, dir_, "l", 0), 0);
    ns_.inval_view_status = TBS_ST_ERR;
    EXPECT_EQ(dir.set_readdir_done(1), TBS_ST_ERR);
}

TEST_F(KxaViewDb, AddDbEntry) {
    kesto_vstat_t ver{}, elem{};
    ver.vstat.mtype = 6;
    ver.vstat.obj_oid = oid(20);
    ver.vstat.elem_oid = oid(21);
    ver.vstat.fstat = fstat_of(TBS_FTYPE_REG, 3);
    elem.vstat.mtype = 5;
    elem.vstat.elem_oid = oid(21);
    elem.vstat.fstat = ver.vstat.fstat;
    uint32_t dbid = 0, elem_dbid = 0;
    // Adds version 20 of the new element 21 under the name "g" and returns both numbers.
    ASSERT_EQ(
        KXAgent_View_db::add_db_entry(&vob_uuid_, 6, "g", dir_, nullptr, 1, 0, &ver, &elem, &dbid, &elem_dbid, nullptr),
        0);
    EXPECT_NE(dbid, 0u);
    EXPECT_EQ(elem_dbid, elem_node(21));
    // The version's status is altered in place: its inode number is the element's number, not the
    // version's.
    EXPECT_EQ(ver.vstat.fstat.ino, elem_dbid);

    kesto_vstat_t link{}, copy{};
    link.vstat.obj_oid = oid(22);
    link.vstat.fstat = fstat_of(TBS_FTYPE_LNK);
    std::strcpy(link.path, "g");
    ASSERT_EQ(KXAgent_View_db::add_db_entry(&vob_uuid_, 7, "h", dir_, nullptr, 1, 0, &link, &copy, &dbid, &elem_dbid,
                                            nullptr),
              0);
    // A link has no element, so both numbers are the link's own, and the second status is filled
    // in with the link's data.
    EXPECT_EQ(elem_dbid, dbid);
    EXPECT_EQ(copy.vstat.fstat.ino, dbid);
    EXPECT_EQ(number_of(copy.vstat.obj_oid), 22u);

    // Counts the records first, so that the refused element kind can be shown to have added none.
    const auto census = kxadb_testing::census();
    EXPECT_EQ(
        KXAgent_View_db::add_db_entry(&vob_uuid_, 5, "e", dir_, nullptr, 1, 0, &ver, &elem, &dbid, &elem_dbid, nullptr),
        KXA_ST_FAILURE);
    EXPECT_EQ(kxadb_testing::census(), census) << "an element kind touches nothing";
}

// After every wrapped operation, whether it succeeded or failed, no
// transaction is open and another thread can take the lock.
TEST_F(KxaViewDb, WrappersLeaveNoTransaction) {
    const tbs_oid_t unknown = oid(99), file_oid = oid(6);
    uint32_t u = 0;
    int flag = 0;
    bool b = false;
    tbs_oid_t o{};
    vob_mtype_t kind = 0;
    kxagent_hijack_co_list hijacks;
    struct Case {
        const char* what;
        std::function<tbs_status_t()> run;
        bool fails;
    };
    // Both outcomes are listed on purpose, since a wrapper has to end its transaction on either
    // path. The cases run in order on one database, so end_def_scope(1) follows the
    // begin_def_scope(1) above it.
    const Case cases[] = {
        {"get_lr_scope_gn", [&] { return kesto_db_get_lr_scope_gn(&unknown, &u); }, true},
        {"begin_def_scope", [&] { return kesto_db_begin_def_scope(1); }, false},
        {"end_lr_scope_update", [&] { return kesto_db_end_lr_scope_update(&unknown, 2); }, true},
        {"end_def_scope", [&] { return kesto_db_end_def_scope(1); }, false},
        {"get_vns_view_gn", [&] { return kesto_db_get_vns_view_gn(&u); }, true},
        {"vns_ver_lookup", [&] { return kesto_db_vns_ver_lookup(vob_dbid_, &file_oid, &u); }, false},
        {"obj_lookup", [&] { return kesto_db_obj_lookup(vob_dbid_, &unknown, &u, &kind); }, true},
        {"get_parent_dir", [&] { return kesto_db_get_parent_dir(vob_dbid_, elem_node(5), &u); }, true},
        {"ver_get_info",
         [&] { return kesto_db_ver_get_info(vob_dbid_, 999, 0, &o, &kind, &flag, nullptr, nullptr, nullptr, nullptr); },
         true},
        {"ver_get_stale", [&] { return kesto_db_ver_get_stale(vob_dbid_, file_, &flag); }, false},
        {"ver_set_stale", [&] { return kesto_db_ver_set_stale(vob_dbid_, 999, 1); }, true},
        {"elem_get_checkedout", [&] { return kesto_db_elem_get_checkedout(vob_dbid_, 999, &o, &flag); }, true},
        {"has_checkouts", [&] { return kesto_db_has_checkouts(&b); }, false},
        {"find_hijacks", [&] { return kesto_db_find_hijacks(&hijacks); }, false},
        {"dbid2oid", [&] { return kesto_db_dbid2oid(vob_dbid_, &o, nullptr, nullptr, nullptr, nullptr); }, true},
        {"vob_has_root_dir", [&] { return kesto_db_vob_has_root_dir(vob_dbid_) ? 0 : TBS_ST_ERR; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run() != 0, c.fails);
        int lock = -1;
        // Starts as a state that fails the check, so that a lock not obtained cannot pass for a
        // closed transaction.
        db_trans_state state = DB_TRANS_WRITE;
        // The try must come from a different thread: if the lock may be taken again by its holder,
        // a try from this one would succeed even with the lock left held.
        std::thread other([&] {
            lock = tvthread_mutex_trylock(&kxa_db_g.lock);
            if (lock == 0) {
                // Read while the lock is held, as other threads may change it otherwise.
                state = kxa_db_g.trans_state;
                tvthread_mutex_unlock(&kxa_db_g.lock);
            }
        });
        // Joined before lock and state are read, which the other thread writes.
        other.join();
        EXPECT_EQ(lock, 0) << "the lock is free";
        EXPECT_EQ(state, DB_TRANS_NULL);
    }
}

}  // namespace

namespace {

TEST_F(KxaViewDb, StartCloseReset) {
    KXAgent_View_db db(storage_.dir());
    // The fixture has opened the database already, so it is closed for start_db to do the opening.
    ASSERT_EQ(kesto_db_close(), 0);
    ASSERT_EQ(db.start_db(), 0);
    EXPECT_TRUE(db.is_open());
    uint32_t gn = 0;
    // An actual read, which shows that the started database answers and not merely that it is
    // marked open.
    EXPECT_EQ(kesto_db_get_def_scope_gn(&gn), 0);
    // The status does not tell whether the reset worked; the test turns to is_open for that.
    EXPECT_EQ(db.reset_db(), KXA_ST_FAILURE) << "even when the reset worked";
    EXPECT_TRUE(db.is_open());
    EXPECT_EQ(db.close_db(), 0);
    EXPECT_FALSE(db.is_open());
    KXAgent_View_db missing(storage_.dir() + "/no-such-dir");
    // The directory does not exist, so there is nothing to open and the start fails.
    EXPECT_EQ(missing.start_db(), KXA_ST_FAILURE);
    // Leaves the database open for TearDown, as SetUp had it.
    ASSERT_EQ(db.start_db(), 0);
}

}  // namespace
