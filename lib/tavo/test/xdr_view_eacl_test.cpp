// The effective-ACL request and reply of the view protocol.
#include <gtest/gtest.h>

#include <string>

#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_acl.h"

namespace {

// Encodes a record into a 16 KiB buffer, decodes exactly the bytes written into a second record,
// and reports whether both steps succeeded. The tests compare the two records field by field for
// the request and the reply. The length in used is stored before decoding starts, and a false
// result does not say which of the two steps refused.
template <class T>
bool eacl_round_trip(bool_t (*proc)(xdr_stream*, T*), T* in, T* out, uint32_t* used = nullptr) {
    static char buf[16 * 1024];
    xdr_stream xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_OP_ENCODE);
    if (!proc(&xdrs, in)) return false;
    const uint32_t len = xdrs_getpos(&xdrs);
    if (used != nullptr) *used = len;
    xdrmem_create(&xdrs, buf, len, XDR_OP_DECODE);
    return proc(&xdrs, out) != 0;
}

TEST(ViewEaclRolemap, RequestRoundTrips) {
    view_eacl_rolemap_req_t req{};
    req.hdr.hdr_word = -3;
    req.hdr.xid = 77;
    req.vob_uuid.time_low = 0x12345678;
    req.oid.time_mid = 0x9abc;
    req.time = -1;
    req.word = 5;
    view_eacl_rolemap_req_t back{};
    uint32_t len = 0;
    ASSERT_TRUE(eacl_round_trip(xdr_view_eacl_rolemap_req_t, &req, &back, &len));
    EXPECT_EQ(back.hdr.hdr_word, -3);
    EXPECT_EQ(back.hdr.xid, 77u);
    EXPECT_EQ(back.vob_uuid.time_low, 0x12345678u);
    EXPECT_EQ(back.oid.time_mid, 0x9abc);
    EXPECT_EQ(back.time, -1);
    EXPECT_EQ(back.word, 5u);
    // 1LL << 31 is 2147483648, one more than a signed 32-bit unit holds, so the round trip has to
    // fail, while the -1 above fits and keeps its sign.
    req.time = 1LL << 31;  // one unit on the wire
    view_eacl_rolemap_req_t none{};
    EXPECT_FALSE(eacl_round_trip(xdr_view_eacl_rolemap_req_t, &req, &none));
}

TEST(ViewEaclRolemap, ReplyCarriesTheAclFragmentOnlyOnSuccess) {
    tbs_sid_acl_h_t acl;
    ASSERT_EQ(tbs_sid_acl_create(&acl), TBS_ST_OK);
    const tbs_sid_acl_id_t role{TBS_ACL_ID_KIND_ROLE, nullptr, const_cast<char*>("r"), CREDUTL_SID_NOBODY};
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &role, 0x3), TBS_ST_OK);
    view_eacl_rolemap_reply_t reply{};
    reply.hdr.xid = 9;
    reply.fragment.acl = acl;
    reply.time = 1234;
    reply.word = 6;
    reply.tv = {7, 8};
    reply.uuid.time_low = 42;
    view_eacl_rolemap_reply_t back{};
    ASSERT_TRUE(eacl_round_trip(xdr_view_eacl_rolemap_reply_t, &reply, &back));
    ASSERT_NE(back.fragment.acl, nullptr);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(acl, back.fragment.acl), 1);
    EXPECT_EQ(back.time, 1234);
    EXPECT_EQ(back.word, 6u);
    EXPECT_EQ(back.tv.tv_usec, 8);
    EXPECT_EQ(back.uuid.time_low, 42u);
    // Only op is set, because a free pass walks the record and touches no stream buffer. It
    // releases the ACL that the decoder made for back and nulls the pointer.
    xdr_stream release{};
    release.op = XDR_OP_FREE;
    xdr_view_eacl_rolemap_reply_t(&release, &back);
    EXPECT_EQ(back.fragment.acl, nullptr);
    // The reply still holds its ACL, but with a failure status only xid and status travel, 2 * 4 =
    // 8 bytes. The test keeps ownership of acl and frees it last.
    reply.hdr.status = TBS_ST_EACCES;
    view_eacl_rolemap_reply_t failed{};
    uint32_t len = 0;
    ASSERT_TRUE(eacl_round_trip(xdr_view_eacl_rolemap_reply_t, &reply, &failed, &len));
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(failed.fragment.acl, nullptr);
    tbs_sid_acl_free(&acl);
}

}  // namespace
