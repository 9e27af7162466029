// The handlers of the driver's look-up, attribute and root requests
// (procedures 105 to 109): each decodes its request, runs one name-space
// operation of ns_rpc.h and answers with that operation's status.
#pragma once

#include "lib/ns/channel/ns_tavo_abstract_op.h"

// Procedure 105: the root of a VOB replica, answered with the attribute reply.
class KXAgent_TAVO_Root : public KXAgent_TAVO_Op<view_replica_root_req_t, view_getattr_reply_t,
                                                 xdr_view_replica_root_req_t, xdr_view_getattr_reply_t> {
public:
    KXAgent_TAVO_Root(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}

protected:
    void do_request() override;
};

// Procedure 106: a handle revalidated, answered with the root reply.
class KXAgent_TAVO_Revalidate
    : public KXAgent_TAVO_Op<view_getattr_req_t, view_root_reply_t, xdr_view_getattr_req_t, xdr_view_root_reply_t> {
public:
    KXAgent_TAVO_Revalidate(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}

protected:
    void do_request() override;
};

// Procedure 107: a name and an optional residual path in a directory.
class KXAgent_TAVO_Lookup
    : public KXAgent_TAVO_Op<view_lookup_req_t, view_lookup_reply_t, xdr_view_lookup_req_t, xdr_view_lookup_reply_t> {
public:
    KXAgent_TAVO_Lookup(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}

protected:
    void do_request() override;
};

// Procedure 108: the attributes of a handle.
class KXAgent_TAVO_Getattr : public KXAgent_TAVO_Op<view_getattr_req_t, view_getattr_reply_t, xdr_view_getattr_req_t,
                                                    xdr_view_getattr_reply_t> {
public:
    KXAgent_TAVO_Getattr(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}

protected:
    void do_request() override;
};

// Procedure 109: an attribute change of a view-private object.
class KXAgent_TAVO_Setattr
    : public KXAgent_TAVO_Op<view_setattr_req_t, view_dir_reply_t, xdr_view_setattr_req_t, xdr_view_dir_reply_t> {
public:
    KXAgent_TAVO_Setattr(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}

protected:
    void do_request() override;
};
