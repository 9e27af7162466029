// The driver's changes to view-private objects through the channel: each
// change and its refusals, the directory-unchanged flag, the owner's right
// to remove where the directory's mode refuses, and the changes of kind and
// identity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/ns/ops/ns_tavo_change_ops.h"
#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/channel/test/ns_tavo_call_util.h"
#include "lib/ns/cache/test/ns_name_test_util.h"

namespace {

using ns_testing::Decoded;
using ns_testing::tavo_call;

using Create_Reply = Decoded<xdr_view_create_reply_t, view_create_reply_t>;
using Symlink_Reply = Decoded<xdr_view_symlink_reply_t, view_symlink_reply_t>;
using Dir_Mod_Reply = Decoded<xdr_view_dir_mod_reply_t, view_dir_mod_reply_t>;
using Dir_Reply = Decoded<xdr_view_dir_reply_t, view_dir_reply_t>;

// Sends change requests for files, directories, links and identities through the channel, then
// checks the decoded replies and what the directory holds afterwards. The fixture keeps one VOB
// directory located for the length of a test, with handles for it and for the root, and its
// helpers build one request apiece around a sample header. Helpers whose names end in _ok expect
// status 0 and return the new object's handle for later steps. Look-ups and time reads bypass the
// channel and ask the name cache directly, so a reply is checked against a second source. Requests
// borrow the characters of the caller's strings, which must outlive the call.
char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Only the mode flag is raised, so a test that wants another attribute honoured has to add that
// flag itself, as the test with a second owner does with VIEW_SATTR_USID.
view_set_attr_t attrs(tbs_ftype_t type, uint32_t mode = 0644) {
    view_set_attr_t a{};
    a.flags = VIEW_SATTR_MODE;
    a.ftype = type;
    a.mode = mode;
    return a;
}

// The base class must be set up first, since locating the directory and the root needs its
// database. The object in d is a held reference that TearDown gives back.
class ChangeOps : public ns_testing::NameDb {
protected:
    void SetUp() override {
        NameDb::SetUp();
        d = located(dir);
        makehandle(d, 0, &dir_fh);
        obj_entry* r = located(root);
        makehandle(r, 0, &root_fh);
        // The handle is a value of its own, so the root's object can go at once; d stays because
        // some tests pass it as the parent of objects they create directly.
        obj_free(r);
    }
    void TearDown() override {
        // Released before the base class's TearDown runs, the reverse of the order in SetUp.
        obj_free(d);
        NameDb::TearDown();
    }

    // The modification time the driver holds for the directory of fh.
    tbs_timeval_t mtime_of(view_fhandle_t fh) {
        int hm = 0;
        tbs_status_t st = 0;
        // The handle was taken by value because this call wants a pointer it may write through.
        obj_entry* obj = locate_validate_fhandle(&fh, &hm, &st);
        view_vstat_t v{};
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a method with a
        // result cannot do. After a failure the zeroed v still gives a defined result.
        EXPECT_EQ(fstat_vstat(obj, 0, &v), 0);
        obj_free(obj);
        return v.fstat.mtime;
    }

    // The reply is left unchecked so that refusals can use this too. size is the room offered for
    // the container's path, and req_time is the directory time the driver claims to know: pass
    // mtime_of() to get the unchanged flag set.
    void create(const view_fhandle_t& in, const std::string& name, view_set_attr_t a, uint32_t size, Create_Reply* out,
                tbs_timeval_t req_time = {1, 1}) {
        tavo_call<xdr_view_create_req_t>(
            VIEW_PROC_CREATE, view_create_req_t{view_testing::sample_hdr_req(), in, text(name), a, size, req_time},
            out);
    }
    // A failed create is reported with its name but does not stop the test; the returned handle is
    // then whatever the reply record holds.
    view_fhandle_t create_ok(const view_fhandle_t& in, const std::string& name) {
        Create_Reply r;
        create(in, name, attrs(TBS_FTYPE_REG), 1024, &r);
        EXPECT_EQ(r.status(), 0) << name;
        return r.record.file;
    }
    void mkdir(const view_fhandle_t& in, const std::string& name, Symlink_Reply* out, uint32_t mode = 0755) {
        tavo_call<xdr_view_mkdir_req_t>(
            VIEW_PROC_MKDIR,
            view_mkdir_req_t{view_testing::sample_hdr_req(), in, text(name), attrs(TBS_FTYPE_DIR, mode), {1, 1}}, out);
    }
    // The mode is a parameter, but a directory that is to be filled through the channel needs its
    // write bit until the filling is done.
    view_fhandle_t mkdir_ok(const view_fhandle_t& in, const std::string& name, uint32_t mode = 0755) {
        Symlink_Reply r;
        mkdir(in, name, &r, mode);
        EXPECT_EQ(r.status(), 0) << name;
        return r.record.file;
    }
    // Remove and rmdir share one request layout and one reply layout, so the procedure number
    // alone tells them apart.
    tbs_status_t dir_change(uint32_t procedure, const view_fhandle_t& in, const std::string& name,
                            Dir_Mod_Reply* out = nullptr, tbs_timeval_t req_time = {1, 1}) {
        Dir_Mod_Reply local;
        // A caller that needs just the status passes no reply, and the local one takes its place.
        Dir_Mod_Reply* r = out != nullptr ? out : &local;
        tavo_call<xdr_view_dir_req_t>(procedure,
                                      view_dir_req_t{view_testing::sample_hdr_req(), in, text(name), req_time}, r);
        return r->status();
    }
    // Both directories go by handle, so a move between directories and a rename within one take
    // the same path; for the latter, from and to are equal.
    tbs_status_t rename(const view_fhandle_t& from, const std::string& from_name, const view_fhandle_t& to,
                        const std::string& to_name) {
        Dir_Mod_Reply r;
        tavo_call<xdr_view_rename_req_t>(
            VIEW_PROC_RENAME,
            view_rename_req_t{view_testing::sample_hdr_req(), from, text(from_name), to, text(to_name), {1, 1}}, &r);
        return r.status();
    }
    // obj is the file that exists already; in and name say where its additional name goes.
    tbs_status_t link(const view_fhandle_t& obj, const view_fhandle_t& in, const std::string& name) {
        Dir_Mod_Reply r;
        tavo_call<xdr_view_link_req_t>(
            VIEW_PROC_LINK, view_link_req_t{view_testing::sample_hdr_req(), obj, in, text(name), {1, 1}}, &r);
        return r.status();
    }
    // The status a look-up of name in the directory of fh gives, and its
    // object's dbid.
    tbs_status_t lookup(view_fhandle_t fh, const std::string& name, uint32_t* dbid = nullptr) {
        int hm = 0;
        tbs_status_t st = 0;
        obj_entry* in = locate_validate_fhandle(&fh, &hm, &st);
        EXPECT_NE(in, nullptr);
        uint32_t state = 0;
        int flag = 0;
        obj_entry* obj = lookup_name(in, name.c_str(), &state, &flag, &st);
        // dbid is written only when the name was found. A caller that reuses its variable after a
        // failed look-up still sees the earlier value, so the status must be checked as well.
        if (obj != nullptr && dbid != nullptr) {
            *dbid = obj->dbid;
        }
        obj_free(obj);
        obj_free(in);
        return st;
    }

    // Owned by the fixture: tests may use it as a parent but must not free it.
    obj_entry* d = nullptr;
    view_fhandle_t dir_fh{};
    view_fhandle_t root_fh{};
};

TEST_F(ChangeOps, CreateMakesAViewPrivateFileWithItsContainerPath) {
    // Read before the request, because the flag tells whether this time matches the directory's as
    // it was before the create.
    const tbs_timeval_t now = mtime_of(dir_fh);
    Create_Reply r;
    create(dir_fh, "new.c", attrs(TBS_FTYPE_REG), 2000, &r, now);
    ASSERT_EQ(r.rpc, VIEW_RPC_SUCCESS);
    ASSERT_EQ(r.status(), 0);
    EXPECT_EQ(r.record.dir_mod.unchanged, 1);
    EXPECT_EQ(r.record.vstat.fstat.type, TBS_FTYPE_REG);
    EXPECT_NE(r.record.file.flags & VIEW_FHANDLE_VIEW, 0u);
    const std::string path = r.record.cltxt_pname;
    // A reverse search that starts at position 0 can match nowhere but at the start, so this is a
    // prefix test.
    EXPECT_EQ(path.rfind(".s/", 0), 0u) << path;
    EXPECT_EQ(r.record.cltxt_len, path.size());
    uint32_t found = 0;
    EXPECT_EQ(lookup(dir_fh, "new.c", &found), 0);
    // The name must lead to the very object whose handle the reply gave, not just to some object.
    EXPECT_EQ(found, r.record.file.dbid);

    // A request time other than the directory's: the status does not change.
    Create_Reply other;
    // A FIFO is accepted here, whereas the directory and symbolic link types are refused in the
    // next test. One second more than the earlier time is enough to clear the flag.
    create(dir_fh, "other.c", attrs(TBS_FTYPE_FIFO), 2000, &other, {now.tv_sec + 1, now.tv_usec});
    EXPECT_EQ(other.status(), 0);
    EXPECT_EQ(other.record.dir_mod.unchanged, 0);

    // Size 0: an empty name.
    Create_Reply none;
    create(dir_fh, "none.c", attrs(TBS_FTYPE_REG), 0, &none);
    ASSERT_EQ(none.status(), 0);
    EXPECT_EQ(none.record.cltxt_len, 0u);
    EXPECT_STREQ(none.record.cltxt_pname, "");
    // A size beyond what a reply carries is served with 1024 bytes.
    Create_Reply huge;
    create(dir_fh, "huge.c", attrs(TBS_FTYPE_REG), 0xffffffffu, &huge);
    ASSERT_EQ(huge.status(), 0);
    EXPECT_LT(huge.record.cltxt_len, KXA_TAVO_CLTXT_NAME_MAX);
}

TEST_F(ChangeOps, CreateRefusals) {
    create_ok(dir_fh, "new.c");
    // The same directory with one more flag, so the refusal in that case can come from history
    // mode alone.
    view_fhandle_t hm_fh = dir_fh;
    hm_fh.flags |= VIEW_FHANDLE_HM;
    // Each row differs from a create that would succeed in one respect: the name, the type or the
    // handle.
    struct Case {
        const char* what;
        view_fhandle_t in;
        const char* name;
        tbs_ftype_t type;
        tbs_status_t status;
    } cases[] = {
        {"a view-private name exists", dir_fh, "new.c", TBS_FTYPE_REG, TBS_ST_EEXIST},
        {"a VOB name exists", dir_fh, "f.c", TBS_FTYPE_REG, TBS_ST_EEXIST},
        {"a directory", dir_fh, "x", TBS_FTYPE_DIR, TBS_ST_EACCES},
        {"a symbolic link", dir_fh, "x", TBS_FTYPE_LNK, TBS_ST_EACCES},
        {"an unknown type", dir_fh, "x", 7, TBS_ST_EACCES},
        {"history mode", hm_fh, "x", TBS_FTYPE_REG, TBS_ST_EROFS},
        {"a reserved name", dir_fh, "..", TBS_FTYPE_REG, TBS_ST_EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew for each case, so that no row depends on a time left over from the one before.
        const tbs_timeval_t now = mtime_of(dir_fh);
        Create_Reply r;
        create(c.in, c.name, attrs(c.type), 100, &r, now);
        EXPECT_EQ(r.status(), c.status);
    }
    // Four of the rows asked for "x"; a refusal that still left an entry behind would show here.
    EXPECT_EQ(lookup(dir_fh, "x"), TBS_ST_ENOENT);
}

TEST_F(ChangeOps, CreatingAnExistingNameStillReportsTheUnchangedFlag) {
    create_ok(dir_fh, "new.c");
    // The write check sets the flag before the name is looked up; the
    // handler's reply carries no body after a failure, so ask the operation.
    const tbs_timeval_t now = mtime_of(dir_fh);
    view_set_attr_t a = attrs(TBS_FTYPE_REG);
    view_fhandle_t fh{};
    view_vstat_t vstat{}, dir_vstat{};
    char name[16];
    uint32_t length = 0;
    // Starts at a value that is neither answer, so the 1 expected below must have been written by
    // the operation although it failed.
    int unchanged = -1;
    EXPECT_EQ(ns_create(&dir_fh, "new.c", &a, sizeof name, &fh, &vstat, name, &length, &dir_vstat, &now, &unchanged),
              TBS_ST_EEXIST);
    EXPECT_EQ(unchanged, 1);
}

// The refusals come first, while both the file and the directory exist. A VOB name, a directory
// and a missing name give three different statuses, so the kind of the name is told apart before
// anything is removed.
TEST_F(ChangeOps, RemoveTakesOnlyViewPrivateNames) {
    create_ok(dir_fh, "new.c");
    mkdir_ok(dir_fh, "sub");
    EXPECT_EQ(dir_change(VIEW_PROC_REMOVE, dir_fh, "f.c"), TBS_ST_EROFS);
    EXPECT_EQ(dir_change(VIEW_PROC_REMOVE, dir_fh, "sub"), TBS_ST_EISDIR);
    EXPECT_EQ(dir_change(VIEW_PROC_REMOVE, dir_fh, "gone"), TBS_ST_ENOENT);
    Dir_Mod_Reply r;
    ASSERT_EQ(dir_change(VIEW_PROC_REMOVE, dir_fh, "new.c", &r), 0);
    // The attributes in the reply are those of the directory that was changed, not of the file
    // that went.
    EXPECT_EQ(r.record.vstat.fstat.type, TBS_FTYPE_DIR);
    EXPECT_EQ(lookup(dir_fh, "new.c"), TBS_ST_ENOENT);
    // The VOB name is still found after the refused removal.
    EXPECT_EQ(lookup(dir_fh, "f.c"), 0);
}

TEST_F(ChangeOps, TheOwnerRemovesWhereTheDirectoryModeRefuses) {
    const view_fhandle_t locked = mkdir_ok(dir_fh, "locked");
    int hm = 0;
    tbs_status_t st = 0;
    // This first look-up just shows that the handle resolves; the object is released before the
    // next request and located again afterwards.
    obj_entry* in = locate_validate_fhandle(const_cast<view_fhandle_t*>(&locked), &hm, &st);
    ASSERT_NE(in, nullptr);
    obj_free(in);
    // Has to happen while the mode is still 0755: once it is 0555, a create through the channel
    // gives TBS_ST_EACCES.
    create_ok(locked, "mine");
    in = locate_validate_fhandle(const_cast<view_fhandle_t*>(&locked), &hm, &st);
    ASSERT_NE(in, nullptr);
    view_set_attr_t theirs = attrs(TBS_FTYPE_REG);
    theirs.flags |= VIEW_SATTR_USID;
    // The test relies on 4242 not being the user it runs as; otherwise "theirs" would be the
    // agent's own file and its removal would be allowed.
    credutl_unix_uid_to_sid(4242, &theirs.usid);
    const tbs_oid_t theirs_oid = kxa_vns_testing::oid(81);
    obj_free(kesto_db_create(nullptr, in, "theirs", &theirs_oid, &theirs, 0, 0, nullptr, &st));
    ASSERT_EQ(st, 0);
    view_set_attr_t ro{};
    ro.flags = VIEW_SATTR_MODE;
    // Read and search for everyone and write for no one, the owner included, so the mode by itself
    // refuses every change while names can still be looked up.
    ro.mode = 0555;
    ASSERT_EQ(kesto_db_setattr(in, &ro), 0);
    obj_free(in);

    // Adding is refused by the mode alone; removing the agent's own file is
    // allowed, another user's is not.
    Create_Reply added;
    create(locked, "new", attrs(TBS_FTYPE_REG), 100, &added);
    EXPECT_EQ(added.status(), TBS_ST_EACCES);
    EXPECT_EQ(dir_change(VIEW_PROC_REMOVE, locked, "theirs"), TBS_ST_EACCES);
    EXPECT_EQ(dir_change(VIEW_PROC_REMOVE, locked, "mine"), 0);
    EXPECT_EQ(lookup(locked, "mine"), TBS_ST_ENOENT);
    // A file is no directory: nothing lifts 1070.
    const view_fhandle_t file_fh = create_ok(dir_fh, "plain");
    Create_Reply in_file;
    create(file_fh, "x", attrs(TBS_FTYPE_REG), 100, &in_file);
    EXPECT_EQ(in_file.status(), TBS_ST_ENOTDIR);
}

// The same rmdir request is made twice: with "inner" present it is refused as not empty, and after
// that file is removed it succeeds. The refusals in between show that a plain file and a VOB
// directory are not taken either.
TEST_F(ChangeOps, MkdirAndRmdir) {
    const view_fhandle_t sub = mkdir_ok(dir_fh, "sub");
    Symlink_Reply again;
    mkdir(dir_fh, "sub", &again);
    EXPECT_EQ(again.status(), TBS_ST_EEXIST);
    create_ok(sub, "inner");
    create_ok(dir_fh, "file");
    EXPECT_EQ(dir_change(VIEW_PROC_RMDIR, dir_fh, "sub"), TBS_ST_ENOTEMPTY);
    EXPECT_EQ(dir_change(VIEW_PROC_RMDIR, dir_fh, "file"), TBS_ST_ENOTDIR);
    EXPECT_EQ(dir_change(VIEW_PROC_RMDIR, root_fh, "d"), TBS_ST_EROFS);
    ASSERT_EQ(dir_change(VIEW_PROC_REMOVE, sub, "inner"), 0);
    ASSERT_EQ(dir_change(VIEW_PROC_RMDIR, dir_fh, "sub"), 0);
    EXPECT_EQ(lookup(dir_fh, "sub"), TBS_ST_ENOENT);
}

TEST_F(ChangeOps, RenameMovesViewPrivateNames) {
    // The dbid in this handle identifies the object, so later checks can tell which object a name
    // leads to after each move.
    const view_fhandle_t a = create_ok(dir_fh, "a");
    create_ok(dir_fh, "b");
    mkdir_ok(dir_fh, "sub");
    // Onto itself: nothing changes.
    EXPECT_EQ(rename(dir_fh, "a", dir_fh, "a"), 0);
    uint32_t found = 0;
    EXPECT_EQ(lookup(dir_fh, "a", &found), 0);
    EXPECT_EQ(found, a.dbid);
    // Onto a view-private file, which it replaces.
    ASSERT_EQ(rename(dir_fh, "a", dir_fh, "b"), 0);
    EXPECT_EQ(lookup(dir_fh, "a"), TBS_ST_ENOENT);
    EXPECT_EQ(lookup(dir_fh, "b", &found), 0);
    // "b" now leads to the object that was "a"; had the old target survived, its own dbid would be
    // found here.
    EXPECT_EQ(found, a.dbid);
    // Refusals.
    EXPECT_EQ(rename(dir_fh, "b", dir_fh, "sub"), TBS_ST_EISDIR);
    // A VOB name is refused on either side of a rename, here as the source and next as the target.
    EXPECT_EQ(rename(dir_fh, "f.c", dir_fh, "g.c"), TBS_ST_EROFS);
    EXPECT_EQ(rename(dir_fh, "b", dir_fh, "f.c"), TBS_ST_EROFS);
    EXPECT_EQ(rename(dir_fh, "gone", dir_fh, "x"), TBS_ST_ENOENT);
}

TEST_F(ChangeOps, ADirectoryMovesBesideButNotBelowItself) {
    const view_fhandle_t top = mkdir_ok(dir_fh, "top");
    // Gives the tree top/below, so that both a direct and a deeper descent can be tried as the
    // target.
    const view_fhandle_t below = mkdir_ok(top, "below");
    mkdir_ok(dir_fh, "sibling");
    // Moving top to top/below/moved would make it its own ancestor and cut the loop off from the
    // rest of the tree. The next line tries the shortest such loop, with top itself as the new
    // parent.
    EXPECT_EQ(rename(dir_fh, "top", below, "moved"), TBS_ST_EINVAL);
    EXPECT_EQ(rename(dir_fh, "top", top, "moved"), TBS_ST_EINVAL);
    EXPECT_EQ(lookup(dir_fh, "top"), 0);

    uint32_t sibling = 0;
    // Fatal, because the dbid found here is what the target's handle is built from.
    ASSERT_EQ(lookup(dir_fh, "sibling", &sibling), 0);
    obj_entry* s = located(sibling);
    view_fhandle_t sibling_fh{};
    makehandle(s, 0, &sibling_fh);
    obj_free(s);
    // Fatal as well: the move to the root further down starts from this new place.
    ASSERT_EQ(rename(dir_fh, "top", sibling_fh, "top"), 0);
    EXPECT_EQ(lookup(dir_fh, "top"), TBS_ST_ENOENT);
    EXPECT_EQ(lookup(sibling_fh, "top"), 0);
    // And to the VOB root.
    EXPECT_EQ(rename(sibling_fh, "top", root_fh, "top"), 0);
}

// Both names must lead to one dbid, and the first must survive. The refusals then separate an
// occupied name, a view-private directory, a VOB directory and a file seen in history mode.
TEST_F(ChangeOps, LinkGivesAViewPrivateFileASecondName) {
    const view_fhandle_t a = create_ok(dir_fh, "a");
    const view_fhandle_t sub = mkdir_ok(dir_fh, "sub");
    ASSERT_EQ(link(a, dir_fh, "a2"), 0);
    uint32_t found = 0;
    EXPECT_EQ(lookup(dir_fh, "a2", &found), 0);
    EXPECT_EQ(found, a.dbid);
    EXPECT_EQ(lookup(dir_fh, "a"), 0);
    EXPECT_EQ(link(a, dir_fh, "a2"), TBS_ST_EEXIST);
    EXPECT_EQ(link(sub, dir_fh, "sub2"), TBS_ST_EPERM);
    // A VOB directory version is no kind that links.
    EXPECT_EQ(link(dir_fh, root_fh, "d2"), TBS_ST_EXDEV);
    view_fhandle_t hm = a;
    // A copy of the handle that was linked without trouble above, so the flag alone makes the
    // difference.
    hm.flags |= VIEW_FHANDLE_HM;
    EXPECT_EQ(link(hm, dir_fh, "a3"), TBS_ST_EXDEV);
}

TEST_F(ChangeOps, ASymlinkWithoutTimeGetsNowAndItsTextsLength) {
    view_set_attr_t a{};
    // Stands for no time given; the server is then expected to put in its own clock.
    a.mtime = {-1, -1};
    const std::string target = "../elsewhere/f.c";
    Symlink_Reply r;
    tavo_call<xdr_view_symlink_req_t>(
        VIEW_PROC_SYMLINK,
        view_symlink_req_t{view_testing::sample_hdr_req(), dir_fh, text("ln"), text(target), a, {1, 1}}, &r);
    ASSERT_EQ(r.status(), 0);
    EXPECT_EQ(r.record.vstat.fstat.type, TBS_FTYPE_LNK);
    // The size of a link is the length of its text without the terminator, here 16 for
    // "../elsewhere/f.c".
    EXPECT_EQ(r.record.vstat.fstat.size, int64_t(target.size()));
    // A present-day clock lies well past one billion seconds, while the -1 sent as the time and
    // the 1 sent as the request time do not, so neither can have been stored by mistake.
    EXPECT_GT(r.record.vstat.fstat.mtime.tv_sec, 1000000000);
    char buffer[64];
    uint32_t length = 0;
    // Reads the text back from the stored object by the reply's handle, so the link is checked
    // apart from the reply; 64 bytes hold the 16 characters and their end.
    ASSERT_EQ(ns_readlink(&r.record.file, sizeof buffer, &length, buffer), 0);
    EXPECT_EQ(std::string(buffer), target);
}

TEST_F(ChangeOps, ChangeMtype) {
    const view_fhandle_t a = create_ok(dir_fh, "a");
    // Returns the status and leaves the whole reply with the caller, who needs the new mtype after
    // a success.
    auto change = [&](const view_fhandle_t& fh, vob_mtype_t mtype, Dir_Reply* out) {
        tavo_call<xdr_view_change_mtype_req_t>(VIEW_PROC_CHANGE_MTYPE,
                                               view_change_mtype_req_t{view_testing::sample_hdr_req(), fh, mtype}, out);
        return out->status();
    };
    Dir_Reply r20, vob, ok, back;
    // 20 is refused even for a view-private file, while 26 and 19 are accepted for the same file
    // below. For the VOB directory 26 fails with another status, so there the object is at fault
    // and not the value.
    EXPECT_EQ(change(a, 20, &r20), TBS_ST_EINVAL);
    EXPECT_EQ(change(dir_fh, 26, &vob), TBS_ST_EROFS);
    ASSERT_EQ(change(a, 26, &ok), 0);
    EXPECT_EQ(ok.record.vstat.mtype, 26);
    // The change works in both directions, which shows that 26 does not fix the kind for good.
    ASSERT_EQ(change(a, 19, &back), 0);
    EXPECT_EQ(back.record.vstat.mtype, 19);

    // An object of kind 22 keeps it.
    view_set_attr_t attr = attrs(TBS_FTYPE_REG);
    const tbs_oid_t alt_oid = kxa_vns_testing::oid(90);
    tbs_status_t st = 0;
    obj_entry* alt = kesto_db_create(nullptr, d, "alt", &alt_oid, &attr, 0, 1, nullptr, &st);
    ASSERT_NE(alt, nullptr);
    view_fhandle_t alt_fh{};
    makehandle(alt, 0, &alt_fh);
    obj_free(alt);
    Dir_Reply r22;
    // 19 was accepted for the ordinary file, so this refusal comes from the kind the object
    // already has.
    EXPECT_EQ(change(alt_fh, 19, &r22), TBS_ST_EINVAL);
}

TEST_F(ChangeOps, ChangeOidGivesANewIdentityAndMayMarkTheMode) {
    const view_fhandle_t a = create_ok(dir_fh, "a");
    // Option 1 sets the high mode bit and option 2 clears it. The handle captured here is used for
    // all the changes, so it must go on finding the object after its oid has been replaced.
    auto change = [&](view_change_oid_option option, Dir_Reply* out) {
        tavo_call<xdr_view_change_oid_req_t>(VIEW_PROC_CHANGE_OID,
                                             view_change_oid_req_t{view_testing::sample_hdr_req(), a, option}, out);
        return out->status();
    };
    Dir_Reply first;
    ASSERT_EQ(change(1, &first), 0);
    EXPECT_NE(first.record.vstat.fstat.mode & VIEW_SATTR_MODE_HIGH, 0u);
    // Kept for the comparison after the second change, which must give yet another oid.
    const tbs_oid_t oid1 = first.record.vstat.obj_oid;

    // Set already: only the oid changes.
    Dir_Reply second;
    ASSERT_EQ(change(1, &second), 0);
    EXPECT_NE(second.record.vstat.fstat.mode & VIEW_SATTR_MODE_HIGH, 0u);
    // The whole mode is compared, so a repeated option 1 may not disturb the other bits either.
    EXPECT_EQ(second.record.vstat.fstat.mode, first.record.vstat.fstat.mode);
    EXPECT_NE(std::memcmp(&second.record.vstat.obj_oid, &oid1, sizeof oid1), 0);

    Dir_Reply cleared;
    ASSERT_EQ(change(2, &cleared), 0);
    EXPECT_EQ(cleared.record.vstat.fstat.mode & VIEW_SATTR_MODE_HIGH, 0u);

    Dir_Reply bad;
    // An option outside the known ones is refused as invalid, whereas the VOB directory below is
    // refused as read-only.
    EXPECT_EQ(change(5, &bad), TBS_ST_EINVAL);
    Dir_Reply vob;
    tavo_call<xdr_view_change_oid_req_t>(VIEW_PROC_CHANGE_OID,
                                         view_change_oid_req_t{view_testing::sample_hdr_req(), dir_fh, 0}, &vob);
    EXPECT_EQ(vob.status(), TBS_ST_EROFS);
}

TEST_F(ChangeOps, HostileRequestsAreRefusedWithoutHarm) {
    // A name beyond the longest a request may carry does not decode.
    const view_testing::bytes record = view_testing::wire()
                                           .hdr_req(view_testing::sample_hdr_req())
                                           .fh(dir_fh)
                                           .str(std::string(300, 'n'))
                                           .sattr(attrs(TBS_FTYPE_REG))
                                           .u32(100)
                                           .tv({1, 1})
                                           .b;
    // Builds the call by hand. Five 32-bit words lead it: the size of the whole buffer, the offset
    // where the record starts, the procedure, the record's length and the room left after the
    // header. The encoded record follows at that offset.
    view_testing::bytes passed(KXA_TAVO_BUFFER_SIZE, 0);
    const uint32_t header = ns_testing::k_call_header;
    tavo_wire_put_u32(passed.data(), KXA_TAVO_BUFFER_SIZE);
    tavo_wire_put_u32(passed.data() + 4, header);
    tavo_wire_put_u32(passed.data() + 8, VIEW_PROC_CREATE);
    tavo_wire_put_u32(passed.data() + 12, uint32_t(record.size()));
    tavo_wire_put_u32(passed.data() + 16, KXA_TAVO_BUFFER_SIZE - header);
    std::copy(record.begin(), record.end(), passed.begin() + header);
    view_testing::bytes kept(KXA_TAVO_BUFFER_SIZE, 0);
    // The length handed over covers the header and the record, not the rest of the buffer. A true
    // result means that the request was answered, although its arguments did not decode.
    ASSERT_TRUE(KXAgent_TAVO_Thread_Win::serve_request(passed.data(), header + uint32_t(record.size()), kept.data(),
                                                       KXA_TAVO_BUFFER_SIZE));
    // The word that held the procedure in the call holds the outcome of the call in the reply.
    EXPECT_EQ(tavo_wire_get_u32(kept.data() + 8), VIEW_RPC_GARBAGE_ARGS);
    // Had the 300 characters been cut to 255 instead of refused, a file of this name would exist.
    EXPECT_EQ(lookup(dir_fh, std::string(255, 'n')), TBS_ST_ENOENT);
    // A handle of no object.
    view_fhandle_t nothing = dir_fh;
    // The rest of the handle stays valid, so the zero dbid alone must cause the refusals below.
    nothing.dbid = 0;
    EXPECT_EQ(dir_change(VIEW_PROC_REMOVE, nothing, "x"), TBS_ST_EINVAL);
    Create_Reply none;
    // The largest size goes along with the bad handle; the status must still be that of the
    // handle.
    create(nothing, "x", attrs(TBS_FTYPE_REG), 0xffffffffu, &none);
    EXPECT_EQ(none.status(), TBS_ST_EINVAL);
}

}  // namespace
