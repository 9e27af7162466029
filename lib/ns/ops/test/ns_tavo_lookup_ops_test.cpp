// The driver's look-up, attribute and root requests, served as the driver
// thread serves a channel buffer, over a view database holding the VOB root,
// the directories "d" and "d/e" and the file "d/f.c".
#include "lib/ns/ops/ns_tavo_lookup_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/ns/channel/ns_tavo_request_handler.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/channel/test/ns_tavo_call_util.h"
#include "lib/ns/cache/test/ns_name_test_util.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/test/view_wire_util.h"

namespace {

using view_testing::bytes;
using view_testing::wire;

// Each typed helper builds on the one before: handle_of() walks from root_fh(), which asks
// root_req(), and the requests end in serve(), which encodes, serves and decodes. serve_raw()
// takes bytes that the encoders would refuse. Some tests also call ns_lookup_flags() directly, to
// read outputs such as the directory holding the result.
class LookupOps : public ns_testing::NameDb {
protected:
    void SetUp() override {
        NameDb::SetUp();
        // "d/e" gives the walks a second directory level. The 8 comes back as the time_low of its
        // obj_oid, as 2, 4 and 6 do for the root, "d" and "d/f.c".
        sub = add(dir, "e", 7, 8, VOB_MTYPE_DIR_VERSION);
        ASSERT_NE(sub, 0u);
    }

    // A record that the encoders would refuse, through the handler table:
    // the RPC status, with the reply record's bytes in *reply.
    static uint32_t serve_raw(uint32_t procedure, const bytes& record, bytes* reply) {
        // Sized from the record with 4096 bytes to spare, so that even a 100000-byte name fits and
        // is refused by the decoder instead of overrunning the buffer here.
        const uint32_t size = std::max<uint32_t>(
            KXA_TAVO_BUFFER_SIZE, ns_testing::k_call_header + static_cast<uint32_t>(record.size()) + 4096);
        bytes passed(size, 0);
        // Header words: whole buffer size at 0, header size at 4, procedure at 8, record length at
        // 12, room for the reply record at 16. The record follows at k_call_header.
        tavo_wire_put_u32(passed.data(), size);
        tavo_wire_put_u32(passed.data() + 4, ns_testing::k_call_header);
        tavo_wire_put_u32(passed.data() + 8, procedure);
        tavo_wire_put_u32(passed.data() + 12, static_cast<uint32_t>(record.size()));
        tavo_wire_put_u32(passed.data() + 16, size - ns_testing::k_call_header);
        std::copy(record.begin(), record.end(), passed.begin() + ns_testing::k_call_header);
        bytes kept(size, 0);
        EXPECT_TRUE(KXAgent_TAVO_Thread_Win::serve_request(
            passed.data(), ns_testing::k_call_header + static_cast<uint32_t>(record.size()), kept.data(), size));
        // In the reply the word at 12 is the length of the reply record, and the word at 8, which
        // held the procedure, is the RPC status.
        const uint32_t length = tavo_wire_get_u32(kept.data() + 12);
        reply->assign(kept.begin() + ns_testing::k_call_header, kept.begin() + ns_testing::k_call_header + length);
        return tavo_wire_get_u32(kept.data() + 8);
    }

    // A typed request and reply (none of these replies carries a text); the
    // reply's status.
    template <auto RequestProc, auto ReplyProc, class Request, class Reply>
    static tbs_status_t serve(uint32_t procedure, Request* request, Reply* reply) {
        request->hdr = view_testing::sample_hdr_req();
        ns_testing::Decoded<ReplyProc, Reply> out;
        ns_testing::tavo_call<RequestProc, ReplyProc>(procedure, *request, &out);
        // EXPECT and not ASSERT, since a fatal assertion cannot stand in a function that returns a
        // value. The RPC status tells whether the call was decoded and served; the operation's own
        // result is in the reply header.
        EXPECT_EQ(out.rpc, VIEW_RPC_SUCCESS);
        EXPECT_EQ(out.record.hdr.xid, request->hdr.xid);
        *reply = out.record;
        return reply->hdr.status;
    }

    // A warp of 0 asks for the normal root and 1 for the history-mode root. req.text points into
    // the local string, which therefore has to outlive the call to serve().
    tbs_status_t root_req(const char* pname, int32_t warp, view_getattr_reply_t* reply) {
        std::string empty;
        view_replica_root_req_t req{};
        req.vob_oid = kxa_vns_testing::oid(77);
        req.replica_uuid = vob->uuid;
        req.pname = const_cast<char*>(pname);
        req.text = empty.data();
        req.warp_opt = warp;
        return serve<xdr_view_replica_root_req_t, xdr_view_getattr_reply_t>(VIEW_PROC_ROOT, &req, reply);
    }

    view_fhandle_t root_fh() {
        view_getattr_reply_t reply{};
        EXPECT_EQ(root_req("", 0, &reply), 0);
        return reply.file;
    }

    // The name is looked up in the directory given, then the residual is walked from what was
    // found; a null residual asks for the name alone. Status 0 does not mean that the whole
    // residual resolved: reply->consumed tells how many of its bytes did.
    tbs_status_t lookup(const view_fhandle_t& in, const char* name, const char* residual, view_lookup_reply_t* reply,
                        int32_t warp = 0) {
        view_lookup_req_t req{};
        req.dir = in;
        req.name = const_cast<char*>(name);
        req.warp_opt = warp;
        req.residual = const_cast<char*>(residual);
        return serve<xdr_view_lookup_req_t, xdr_view_lookup_reply_t>(VIEW_PROC_LOOKUP, &req, reply);
    }

    // With "." as the name the walk starts at the root itself, so consumed counts the bytes of the
    // whole path, 5 for "d/f.c". The length check is needed because a walk that stops early still
    // returns status 0, with the handle of the last object reached.
    view_fhandle_t handle_of(const char* path) {
        view_lookup_reply_t reply{};
        EXPECT_EQ(lookup(root_fh(), ".", path, &reply), 0);
        EXPECT_EQ(reply.consumed, std::strlen(path)) << path;
        return reply.file;
    }

    tbs_status_t getattr(const view_fhandle_t& fh, view_getattr_reply_t* reply) {
        view_getattr_req_t req{};
        req.file = fh;
        return serve<xdr_view_getattr_req_t, xdr_view_getattr_reply_t>(VIEW_PROC_GETATTR, &req, reply);
    }

    uint32_t sub = 0;
};

TEST_F(LookupOps, RootGivesTheVobRootAndItsLvut) {
    view_getattr_reply_t reply{};
    ASSERT_EQ(root_req("", 0, &reply), 0);
    EXPECT_EQ(reply.file.dbid, root);
    EXPECT_TRUE(view_testing::same(reply.file.vob_uuid, vob->uuid));
    EXPECT_EQ(reply.file.flags & VIEW_FHANDLE_HM, 0u);
    EXPECT_EQ(reply.vstat.fstat.type, TBS_FTYPE_DIR);
    EXPECT_TRUE(view_testing::same(reply.lvut, vob->lvut));

    // The history-mode root: a handle in history mode, name flag 1.
    view_getattr_reply_t hm{};
    ASSERT_EQ(root_req("", 1, &hm), 0);
    EXPECT_NE(hm.file.flags & VIEW_FHANDLE_HM, 0u);
    EXPECT_EQ(hm.flag, 1);

    // The first row has a valid warp and fails on its path name; the other two have an empty path
    // name and fail on a warp that is neither 0 nor 1.
    for (auto [pname, warp] : {std::pair<const char*, int32_t>{"vob", 0}, {"", 3}, {"", -1}}) {
        view_getattr_reply_t refused{};
        EXPECT_EQ(root_req(pname, warp, &refused), TBS_ST_EINVAL) << pname << " " << warp;
    }
}

TEST_F(LookupOps, LookupWalksTheResidualAsFarAsItResolves) {
    const view_fhandle_t top = root_fh();
    const view_fhandle_t d = handle_of("d");
    const std::string too_long(300, 'x');
    // consumed includes the separators after a resolved component. For "e" in "d" with "../../d",
    // the first ".." reaches "d" and the second the root, where the walk stops: 6 bytes are
    // consumed and the last "d" is left over.
    struct Case {
        const view_fhandle_t* in;
        const char* name;
        const char* residual;
        uint32_t result;
        uint32_t consumed;
    } cases[] = {
        {&top, ".", nullptr, root, 0},
        {&top, "d", nullptr, dir, 0},
        {&d, "..", nullptr, root, 0},
        {&d, "..", "d/f.c", root, 0},  // ".." walks no residual
        {&top, "d", "f.c", file, 3},
        {&top, "d", "//f.c", file, 5},    // leading separators one by one
        {&top, "d", "f.c/x/y", file, 4},  // the file ends the walk
        {&d, "f.c", "a/b", file, 0},      // a file walks nothing
        {&top, "d", "missing/x", dir, 0},
        {&top, ".", "d/missing", dir, 2},
        {&top, ".", "d/./e", sub, 5},
        {&d, "e", "../../d", root, 6},           // one level above the request's directory at most
        {&top, ".", too_long.c_str(), root, 0},  // a component too long ends the walk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.residual != nullptr ? c.residual : "(null)"));
        view_lookup_reply_t reply{};
        // A residual that does not resolve to its end is no error, so status 0 is required in
        // every row.
        ASSERT_EQ(lookup(*c.in, c.name, c.residual, &reply), 0);
        EXPECT_EQ(reply.file.dbid, c.result);
        EXPECT_EQ(reply.consumed, c.consumed);
        // The attributes must belong to the object in the handle, not to the name first asked for.
        // For "d" with "f.c/x/y" the walk ends on the file, so the oid is 6 and not the 4 of "d".
        EXPECT_EQ(reply.vstat.obj_oid.time_low, reply.file.dbid == root   ? 2u
                                                : reply.file.dbid == dir  ? 4u
                                                : reply.file.dbid == file ? 6u
                                                                          : 8u);
        EXPECT_TRUE(view_testing::same(reply.lvut, vob->lvut));
    }
}

// out_dir is the directory in which the last resolved component was found, so it stays one level
// above out. The stop flag tells a walk ended by ".." from one ended by a missing component.
TEST_F(LookupOps, TheDirectoryOfTheResultAndTheStopAtDotDot) {
    tvthread_lock_guard hold(&ns_lock);
    view_fhandle_t top = root_fh();
    view_fhandle_t out{}, out_dir{};
    view_vstat_t vstat{};
    uint32_t consumed = 0, state = 0;
    // stopped starts at 1, so the 0 expected after the first walk must have been written by the
    // call.
    bool_t flag = 0, stopped = 1;
    tbs_timeval_t time{};
    // A second component missing: the first one and the directory holding it.
    ASSERT_EQ(ns_lookup_flags(&top, ".", 0, "d/missing", &out, &out_dir, &vstat, &consumed, &flag, &state, &time,
                              nullptr, nullptr, nullptr, nullptr, &stopped),
              0);
    EXPECT_EQ(out.dbid, dir);
    EXPECT_EQ(out_dir.dbid, root);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(stopped, 0);

    ASSERT_EQ(ns_lookup_flags(&top, ".", 0, "d/e", &out, &out_dir, &vstat, &consumed, &flag, &state, &time, nullptr,
                              nullptr, nullptr, nullptr, &stopped),
              0);
    EXPECT_EQ(out.dbid, sub);
    EXPECT_EQ(out_dir.dbid, dir);

    // Asked for, a ".." stops the walk with it and the separators after it consumed.
    ASSERT_EQ(ns_lookup_flags(&top, ".", 0, "d/..//e", &out, &out_dir, &vstat, &consumed, &flag, &state, &time, nullptr,
                              nullptr, nullptr, nullptr, &stopped),
              0);
    // "d/", ".." and "//" make up the 6 bytes, and "e" is left. out is still "d": the ".." is
    // consumed but not applied, so that step is left to the caller.
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(out.dbid, dir);
    EXPECT_EQ(consumed, 6u);
}

TEST_F(LookupOps, LookupFailuresAndRefusals) {
    const view_fhandle_t top = root_fh();
    view_lookup_reply_t reply{};
    // The name itself must exist; a missing component is tolerated only in the residual, where it
    // ends the walk.
    EXPECT_EQ(lookup(top, "nothing", nullptr, &reply), TBS_ST_ENOENT);
    EXPECT_EQ(lookup(top, "d", nullptr, &reply, 1), TBS_ST_EINVAL);
    view_fhandle_t no_object = top;
    no_object.dbid = 0;
    EXPECT_EQ(lookup(no_object, "d", nullptr, &reply), TBS_ST_EINVAL);

    // Names beyond 255 bytes do not decode: status 4, the record says 1001.
    view_fhandle_t fh = top;
    // 256 is the first length past the limit. The fields are written in the order of the request:
    // header, directory handle, name, warp option, residual.
    for (size_t length : {size_t{256}, size_t{5000}}) {
        bytes record =
            wire().hdr_req(view_testing::sample_hdr_req()).fh(fh).str(std::string(length, 'n')).i32(0).pname(nullptr).b;
        bytes out;
        EXPECT_EQ(serve_raw(VIEW_PROC_LOOKUP, record, &out), VIEW_RPC_GARBAGE_ARGS) << length;
        view_lookup_reply_t refused{};
        // Arguments that do not decode still get a well-formed reply record, from which a status
        // can be read.
        ASSERT_TRUE(view_testing::decode<xdr_view_lookup_reply_t>(out, &refused));
        EXPECT_EQ(refused.hdr.status, TBS_ST_ERR);
    }
    // A Root request's path name beyond 255 bytes, or its text beyond 1023.
    const view_hdr_req_t hdr = view_testing::sample_hdr_req();
    const tbs_oid_t vob_oid = kxa_vns_testing::oid(77);
    // Each row exceeds one limit while the other text is empty. A non-empty path name that decodes
    // is refused with TBS_ST_EINVAL in the reply; here the RPC status itself reports the failure.
    for (auto [pname, text] : {std::pair<size_t, size_t>{256, 0}, {0, 1024}, {100000, 0}}) {
        bytes record = wire()
                           .hdr_req(hdr)
                           .oid(vob_oid)
                           .uuid(vob->uuid)
                           .str(std::string(pname, 'p'))
                           .str(std::string(text, 't'))
                           .i32(0)
                           .pname(nullptr)
                           .b;
        bytes out;
        EXPECT_EQ(serve_raw(VIEW_PROC_ROOT, record, &out), VIEW_RPC_GARBAGE_ARGS) << pname << " " << text;
    }
    // A 255-byte name is served (and found missing).
    EXPECT_EQ(lookup(top, std::string(255, 'n').c_str(), nullptr, &reply), TBS_ST_ENOENT);
}

TEST_F(LookupOps, TheDriverSeesNoStoredStateBitsOfAHijackedName) {
    obj_entry* d = located(dir);
    // A hijacked file: a view-private copy under the VOB name.
    ASSERT_NE(create_file(d, "f.c", 55), 0u);
    ASSERT_EQ(kesto_db_state_set(d, "f.c", KXA_STATE_HIJACK | KXA_STATE_WHITEOUT), 0);
    view_vstat_t recorded{};
    recorded.obj_oid = kxa_vns_testing::oid(60);
    recorded.elem_oid = kxa_vns_testing::oid(61);
    // The oids 60 and 61 differ from the 6 of the VOB version of "f.c", so the attributes read
    // below show which source they came from.
    ASSERT_EQ(kesto_db_hijack_set(d, "f.c", &recorded), 0);
    // The state and the oids were written straight to the database, so the name's cached look-up
    // is dropped before the name is looked up again.
    lookup_invalidate(d, "f.c");
    obj_free(d);

    tvthread_lock_guard hold(&ns_lock);
    view_fhandle_t dfh = handle_of("d");
    view_fhandle_t out{}, out_dir{};
    view_vstat_t vstat{};
    uint32_t consumed = 0, state = 0;
    // Both flags start at the opposite of what is expected, so an output left unwritten fails the
    // test.
    bool_t flag = 0, hijacked = 0, plain = 1;
    tbs_timeval_t time{};
    // The pointers after the time are optional outputs: checked-out flag, plain flag, hijacked
    // flag, checked-out version oid and the stop at "..". Null is passed for those not wanted.
    ASSERT_EQ(ns_lookup_flags(&dfh, "f.c", 0, nullptr, &out, &out_dir, &vstat, &consumed, &flag, &state, &time, nullptr,
                              &plain, &hijacked, nullptr, nullptr),
              0);
    // If the unmasked state lacked this bit, the checks on the driver's reply would pass with
    // nothing to hide, so the test ends here in that case.
    ASSERT_NE(state & VIEW_NAME_STATE_HIJACKED, 0u);
    EXPECT_EQ(hijacked, 1);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(vstat.obj_oid.time_low, 60u);  // the oids recorded for the hijack
    EXPECT_EQ(vstat.elem_oid.time_low, 61u);

    view_lookup_reply_t reply{};
    ASSERT_EQ(lookup(dfh, "f.c", nullptr, &reply), 0);
    EXPECT_EQ(reply.state, state & NS_LOOKUP_STATE_DRIVER_MASK);
    // The bits are also named one by one, because the comparison above uses the mask itself and
    // would still hold if one of them were added to it.
    EXPECT_EQ(reply.state & (VIEW_NAME_STATE_HIJACKED | VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_IN_VOB |
                             VIEW_NAME_STATE_NO_OBJECT | VIEW_NAME_STATE_WHITE_OUT),
              0u);
}

TEST_F(LookupOps, ACheckedOutDirectoryGivesItsCheckedOutVersion) {
    checked_out.insert("d");
    const tbs_oid_t co_ver = kxa_vns_testing::oid(60);
    // Marks the element of "d" as checked out with version 60. The handle stays that of the
    // directory; the version comes back separately in got.
    ASSERT_EQ(kesto_db_elem_set_checkedout(vob_dbid_, elem_of(dir), &co_ver, 1), 0);

    tvthread_lock_guard hold(&ns_lock);
    view_fhandle_t top = root_fh();
    view_fhandle_t out{}, out_dir{};
    view_vstat_t vstat{};
    uint32_t consumed = 0, state = 0;
    bool_t flag = 0, co = 0, plain = 1;
    tbs_timeval_t time{};
    tbs_oid_t got{};
    ASSERT_EQ(ns_lookup_flags(&top, "d", 0, nullptr, &out, &out_dir, &vstat, &consumed, &flag, &state, &time, &co,
                              &plain, nullptr, &got, nullptr),
              0);
    EXPECT_EQ(out.dbid, dir);
    EXPECT_EQ(co, 1);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(got.time_low, 60u);

    // The driver sees the checkout bit.
    view_lookup_reply_t reply{};
    ASSERT_EQ(lookup(top, "d", nullptr, &reply), 0);
    // Unlike the hijack bits, this one passes the mask applied to the driver's replies.
    EXPECT_NE(reply.state & VIEW_NAME_STATE_CHECKEDOUT, 0u);
}

TEST_F(LookupOps, GetattrAndRevalidate) {
    const view_fhandle_t f = handle_of("d/f.c");
    view_getattr_reply_t reply{};
    ASSERT_EQ(getattr(f, &reply), 0);
    EXPECT_EQ(reply.file.dbid, file);
    EXPECT_EQ(reply.vstat.fstat.type, TBS_FTYPE_REG);
    EXPECT_EQ(reply.vstat.mtype, 6);
    EXPECT_EQ(reply.state, 0u);
    EXPECT_EQ(reply.flag, 0);
    EXPECT_TRUE(view_testing::same(reply.lvut, vob->lvut));

    // A handle of another build session is stale; one that names no
    // session takes the object's, for getattr and revalidation alike.
    view_fhandle_t old = f;
    // The handle differs from f in its session alone, so the stale status can come from nothing
    // else.
    old.build_session = 99;
    EXPECT_EQ(getattr(old, &reply), TBS_ST_ESTALE);
    // serve() is static, so the lambda needs no capture. Revalidation takes the same request as
    // Getattr but answers with a different record type.
    auto revalidate = [](const view_fhandle_t& fh, view_root_reply_t* again) {
        view_getattr_req_t req{};
        req.file = fh;
        return serve<xdr_view_getattr_req_t, xdr_view_root_reply_t>(VIEW_PROC_REVALIDATE, &req, again);
    };
    view_root_reply_t again{};
    EXPECT_EQ(revalidate(old, &again), TBS_ST_ESTALE);
    view_fhandle_t any = f;
    any.build_session = 0;
    ASSERT_EQ(revalidate(any, &again), 0);
    EXPECT_TRUE(view_testing::same(again.file, f));
    EXPECT_EQ(again.vstat.fstat.type, TBS_FTYPE_REG);
    EXPECT_EQ(again.vstat.obj_oid.time_low, 6u);
    EXPECT_EQ(again.flag, 0);
    view_fhandle_t none = f;
    none.dbid = 0;
    EXPECT_EQ(revalidate(none, &again), TBS_ST_EINVAL);
}

TEST_F(LookupOps, SetattrChangesOnlyViewPrivateObjects) {
    obj_entry* d = located(dir);
    const uint32_t mine = create_file(d, "mine.c", 50);
    // Released before the assertion, which would otherwise leave the test with the entry still
    // held.
    obj_free(d);
    ASSERT_NE(mine, 0u);

    auto setattr = [](const view_fhandle_t& fh, uint32_t mode, view_dir_reply_t* reply) {
        view_setattr_req_t req{};
        req.file = fh;
        req.sattr.flags = VIEW_SATTR_MODE;
        req.sattr.mode = mode;
        return serve<xdr_view_setattr_req_t, xdr_view_dir_reply_t>(VIEW_PROC_SETATTR, &req, reply);
    };
    view_dir_reply_t reply{};
    const view_fhandle_t vob_file = handle_of("d/f.c");
    view_getattr_reply_t before{};
    ASSERT_EQ(getattr(vob_file, &before), 0);
    EXPECT_EQ(setattr(vob_file, 0600, &reply), TBS_ST_EROFS);
    view_getattr_reply_t after{};
    ASSERT_EQ(getattr(vob_file, &after), 0);
    // A refusal must also leave the stored mode untouched, so it is compared with the one read
    // before the attempt.
    EXPECT_EQ(after.vstat.fstat.mode, before.vstat.fstat.mode);
    view_getattr_reply_t hm_root{};
    ASSERT_EQ(root_req("", 1, &hm_root), 0);
    EXPECT_EQ(setattr(hm_root.file, 0700, &reply), TBS_ST_EROFS);

    const view_fhandle_t view_file = handle_of("d/mine.c");
    ASSERT_EQ(view_file.dbid, mine);
    ASSERT_EQ(setattr(view_file, 0600, &reply), 0);
    EXPECT_EQ(reply.vstat.fstat.mode & 07777, 0600u);
    // The Setattr reply alone would not show that the mode was stored, so a separate request reads
    // it back.
    ASSERT_EQ(getattr(view_file, &after), 0);
    EXPECT_EQ(after.vstat.fstat.mode & 07777, 0600u);
}

}  // namespace
