// A handler for tests and the fuzz target: it decodes a Readlink request and
// answers with a Readlink reply whose text is as long as the request's buffer
// size asks (at most KXA_TAVO_FILL_MAX bytes), so that a request runs the
// whole decode, operation and encode of a handler and names the size of its
// reply.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/ns/channel/ns_tavo_abstract_op.h"

// A procedure number no table entry will ever take.
inline constexpr uint32_t KXA_TAVO_FILL_PROC = 4000;
inline constexpr uint32_t KXA_TAVO_FILL_MAX = 1 << 16;

class KXAgent_TAVO_Fill : public KXAgent_TAVO_Op<view_readlink_req_t, view_readlink_reply_t, xdr_view_readlink_req_t,
                                                 xdr_view_readlink_reply_t> {
public:
    using KXAgent_TAVO_Op::KXAgent_TAVO_Op;
    ~KXAgent_TAVO_Fill() override { free(text_); }

    static KXAgent_TAVO_AbstractOp* make(uint32_t procedure, xdr_stream* decode, xdr_stream* encode) {
        return new (std::nothrow) KXAgent_TAVO_Fill(procedure, decode, encode);
    }
    // The encoded size of the reply for a text of n bytes.
    static constexpr uint32_t reply_size(uint32_t n) { return 16 + (n + 3) / 4 * 4; }

protected:
    void do_request() override {
        uint32_t n = argument_record_.bufsize < KXA_TAVO_FILL_MAX ? argument_record_.bufsize : KXA_TAVO_FILL_MAX;
        text_ = static_cast<char*>(malloc(n + 1));
        if (text_ == nullptr) {
            result_record_.hdr.status = TBS_ST_ENOMEM;
            return;
        }
        memset(text_, 'f', n);
        text_[n] = '\0';
        result_record_.len = n;
        result_record_.text = text_;
        result_record_.hdr.status = TBS_ST_OK;
    }

private:
    char* text_ = nullptr;
};
