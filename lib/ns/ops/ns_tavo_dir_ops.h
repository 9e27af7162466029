// The driver's reads of what a file handle stands for: directory entries,
// link texts, paths and the file that holds the contents, and its request
// to forget cached objects or names. The text buffers of a reply are the
// handler's: allocated before the operation runs, freed with the handler.
#pragma once

#include "lib/ns/channel/ns_tavo_abstract_op.h"

// The bytes a directory read fills: the driver's size, cut at what one reply
// carries. Its buffer has one byte more, so that no size wraps to 0.
uint32_t kxa_tavo_readdir_size(uint32_t requested);
// Text buffers of Readlink, Getcleartext and Gpath: the driver's size, cut
// at 1024 bytes.
inline constexpr uint32_t KXA_TAVO_TEXT_MAX = 1024;

// Procedure 10.
class KXAgent_TAVO_Readdir : public KXAgent_TAVO_Op<view_readdir_req_t, view_readdir_reply_t, xdr_view_readdir_req_t,
                                                    xdr_view_readdir_reply_t> {
public:
    KXAgent_TAVO_Readdir(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}
    ~KXAgent_TAVO_Readdir() override;

protected:
    void do_request() override;

private:
    char* buffer_ = nullptr;
};

// Procedure 14.
class KXAgent_TAVO_Readdir_Ext : public KXAgent_TAVO_Op<view_readdir_ext_req_t, view_readdir_ext_reply_t,
                                                        xdr_view_readdir_ext_req_t, xdr_view_readdir_ext_reply_t> {
public:
    KXAgent_TAVO_Readdir_Ext(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}
    ~KXAgent_TAVO_Readdir_Ext() override;

protected:
    void do_request() override;

private:
    char* buffer_ = nullptr;
};

// Procedure 29.
class KXAgent_TAVO_Readlink : public KXAgent_TAVO_Op<view_readlink_req_t, view_readlink_reply_t,
                                                     xdr_view_readlink_req_t, xdr_view_readlink_reply_t> {
public:
    KXAgent_TAVO_Readlink(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}
    ~KXAgent_TAVO_Readlink() override;

protected:
    void do_request() override;

private:
    char* buffer_ = nullptr;
};

// Procedure 12.
class KXAgent_TAVO_Getcleartext
    : public KXAgent_TAVO_Op<view_readlink_req_t, view_cltxt_reply_t, xdr_view_readlink_req_t, xdr_view_cltxt_reply_t> {
public:
    KXAgent_TAVO_Getcleartext(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}
    ~KXAgent_TAVO_Getcleartext() override;

protected:
    void do_request() override;

private:
    char* buffer_ = nullptr;
};

// Procedure 15.
class KXAgent_TAVO_Gpath
    : public KXAgent_TAVO_Op<view_gpath_req_t, view_gpath_reply_t, xdr_view_gpath_req_t, xdr_view_gpath_reply_t> {
public:
    KXAgent_TAVO_Gpath(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}
    ~KXAgent_TAVO_Gpath() override;

protected:
    void do_request() override;

private:
    char* path_ = nullptr;
    char* ext_path_ = nullptr;
};

// Procedure 19.
class KXAgent_TAVO_Invalidate : public KXAgent_TAVO_Op<view_invalidate_req_t, view_null_reply_t,
                                                       xdr_view_invalidate_req_t, xdr_view_null_reply_t> {
public:
    KXAgent_TAVO_Invalidate(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_Op(procedure, decode, encode) {}

protected:
    void do_request() override;
};
