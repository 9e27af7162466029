// The driver's changes to view-private objects: creating files, directories
// and symbolic links, removing, renaming and linking names, and changing an
// object's kind or identity. Each handler runs one name-space operation and
// answers with the attributes of the object and of its directory.
#pragma once

#include "lib/ns/channel/ns_tavo_abstract_op.h"

// The most bytes of the container path a Create reply carries.
inline constexpr uint32_t KXA_TAVO_CLTXT_NAME_MAX = 1024;

// A change handler whose reply holds nothing of its own.
template <class Request, class Reply, bool_t (*ArgumentRoutine)(xdr_stream*, Request*),
          bool_t (*ResultRoutine)(xdr_stream*, Reply*)>
class KXAgent_TAVO_Change_Op : public KXAgent_TAVO_Op<Request, Reply, ArgumentRoutine, ResultRoutine> {
public:
    KXAgent_TAVO_Change_Op(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op<Request, Reply, ArgumentRoutine, ResultRoutine>(procedure, decode, encode) {}
};

// Procedures 111 to 118.
class KXAgent_TAVO_Remove : public KXAgent_TAVO_Change_Op<view_dir_req_t, view_dir_mod_reply_t, xdr_view_dir_req_t,
                                                          xdr_view_dir_mod_reply_t> {
public:
    using KXAgent_TAVO_Change_Op::KXAgent_TAVO_Change_Op;

protected:
    void do_request() override;
};

class KXAgent_TAVO_Mkdir : public KXAgent_TAVO_Change_Op<view_mkdir_req_t, view_symlink_reply_t, xdr_view_mkdir_req_t,
                                                         xdr_view_symlink_reply_t> {
public:
    using KXAgent_TAVO_Change_Op::KXAgent_TAVO_Change_Op;

protected:
    void do_request() override;
};

class KXAgent_TAVO_Rmdir : public KXAgent_TAVO_Change_Op<view_dir_req_t, view_dir_mod_reply_t, xdr_view_dir_req_t,
                                                         xdr_view_dir_mod_reply_t> {
public:
    using KXAgent_TAVO_Change_Op::KXAgent_TAVO_Change_Op;

protected:
    void do_request() override;
};

class KXAgent_TAVO_Rename : public KXAgent_TAVO_Change_Op<view_rename_req_t, view_dir_mod_reply_t,
                                                          xdr_view_rename_req_t, xdr_view_dir_mod_reply_t> {
public:
    using KXAgent_TAVO_Change_Op::KXAgent_TAVO_Change_Op;

protected:
    void do_request() override;
};

class KXAgent_TAVO_Link : public KXAgent_TAVO_Change_Op<view_link_req_t, view_dir_mod_reply_t, xdr_view_link_req_t,
                                                        xdr_view_dir_mod_reply_t> {
public:
    using KXAgent_TAVO_Change_Op::KXAgent_TAVO_Change_Op;

protected:
    void do_request() override;
};

class KXAgent_TAVO_Symlink : public KXAgent_TAVO_Change_Op<view_symlink_req_t, view_symlink_reply_t,
                                                           xdr_view_symlink_req_t, xdr_view_symlink_reply_t> {
public:
    using KXAgent_TAVO_Change_Op::KXAgent_TAVO_Change_Op;

protected:
    void do_request() override;
};

class KXAgent_TAVO_Change_Mtype : public KXAgent_TAVO_Change_Op<view_change_mtype_req_t, view_dir_reply_t,
                                                                xdr_view_change_mtype_req_t, xdr_view_dir_reply_t> {
public:
    using KXAgent_TAVO_Change_Op::KXAgent_TAVO_Change_Op;

protected:
    void do_request() override;
};

class KXAgent_TAVO_Change_oid : public KXAgent_TAVO_Change_Op<view_change_oid_req_t, view_dir_reply_t,
                                                              xdr_view_change_oid_req_t, xdr_view_dir_reply_t> {
public:
    using KXAgent_TAVO_Change_Op::KXAgent_TAVO_Change_Op;

protected:
    void do_request() override;
};

// Procedure 110: the reply's container path is the handler's buffer.
class KXAgent_TAVO_Create
    : public KXAgent_TAVO_Op<view_create_req_t, view_create_reply_t, xdr_view_create_req_t, xdr_view_create_reply_t> {
public:
    KXAgent_TAVO_Create(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}
    ~KXAgent_TAVO_Create() override;

protected:
    void do_request() override;

private:
    char* buffer_ = nullptr;
};
