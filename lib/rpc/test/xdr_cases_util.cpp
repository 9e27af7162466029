/*
 * Builds a table of XDR decoder cases and hands it out through one accessor. Small filters fix the
 * limits, element sizes and element procedures of the library routines, so that each has the
 * two-argument form (stream, object) that the case templates call. Each table row pairs such a
 * filter with a function that encodes a sample object, and the same filter later decodes, encodes
 * back and frees. Samples are encoded only when a case's sample function is called, so the objects
 * they refer to must outlive the building of the table.
 */
#include "lib/rpc/test/xdr_cases_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/rpc_msg.h"
#include "lib/rpc/test/xdr_case_build.h"
#include "lib/rpc/xdr.h"
#include "lib/rpc/xdr_ez.h"
#include "lib/rpc/xdrstg.h"

namespace xdr_cases {
namespace {

// Drops const to fit the char* fields. These texts are only ever encoded: decode starts from an
// empty object of its own, so freeing never reaches a literal.
char* s(const char* text) { return const_cast<char*>(text); }

struct opaque5 {
    unsigned char b[5];
};
// Five bytes do not fill an XDR unit of four, so three bytes of padding follow and the sample
// takes 8 bytes.
bool_t xdr_opaque5(xdr_stream* x, opaque5* o) { return xdr_opaque(x, o->b, 5); }

struct bytes_obj {
    char* p;
    uint32_t n;
};
// The same object under two limits: here a count above 100 is refused, while XDR_NO_LIMIT below
// sets no such cap.
bool_t xdr_bytes_100(xdr_stream* x, bytes_obj* o) { return xdr_bytes(x, &o->p, &o->n, 100); }
bool_t xdr_bytes_any(xdr_stream* x, bytes_obj* o) { return xdr_bytes(x, &o->p, &o->n, XDR_NO_LIMIT); }

bool_t xdr_string_64(xdr_stream* x, char** sp) { return xdr_string(x, sp, 64); }

struct int_array {
    int32_t* p;
    uint32_t n;
};
// A count of up to 1000, then the elements. The sample's three integers give 4 + 3 * 4 = 16 bytes.
bool_t xdr_int_array(xdr_stream* x, int_array* a) {
    return xdr_array(x, reinterpret_cast<void**>(&a->p), &a->n, 1000, sizeof(int32_t), xdr_proc<xdr_int>);
}

struct str_array {
    char** p;
    uint32_t n;
};
// Each element is a string with memory of its own, so freeing has to go through the elements
// before the array itself. The sample takes 4 for the count, then 12, 4 and 12 for "alpha", "" and
// "gamma!", 32 bytes in all.
bool_t xdr_str_array(xdr_stream* x, str_array* a) {
    return xdr_array(x, reinterpret_cast<void**>(&a->p), &a->n, XDR_NO_LIMIT, sizeof(char*), xdr_proc<xdr_wrapstring>);
}

struct hyper3 {
    int64_t v[3];
};
// The length is fixed by the type, so no count is sent: three hypers are 24 bytes.
bool_t xdr_hyper3(xdr_stream* x, hyper3* h) { return xdr_vector(x, h->v, 3, sizeof(int64_t), xdr_proc<xdr_hyper>); }

struct node {
    int32_t v;
    node* next;
};
// Recurses through xdr_pointer, which puts a presence flag before each node; a zero flag ends the
// list. The sample 5, -7 becomes 1, 5, 1, -7, 0, or 20 bytes.
bool_t xdr_node(xdr_stream* x, node* n) {
    return xdr_int(x, &n->v) && xdr_pointer(x, reinterpret_cast<void**>(&n->next), sizeof(node), xdr_proc<xdr_node>);
}
struct list_head {
    node* first;
};
// The head is a pointer too, so that an empty list can be expressed, as a single zero flag.
bool_t xdr_list(xdr_stream* x, list_head* l) {
    return xdr_pointer(x, reinterpret_cast<void**>(&l->first), sizeof(node), xdr_proc<xdr_node>);
}

struct tagged {
    int32_t tag;
    union {
        int32_t i;
        char* str;
        int64_t h;
    } u;
};
bool_t xdr_tagged(xdr_stream* x, tagged* t) {
    // The entry with a null procedure ends the table. As no default arm is passed to xdr_union, a
    // tag other than 1, 2 or 3 is refused.
    static const xdr_discrim arms[] = {
        {1, xdr_proc<xdr_int>}, {2, xdr_proc<xdr_wrapstring>}, {3, xdr_proc<xdr_hyper>}, {0, nullptr}};
    return xdr_union(x, &t->tag, &t->u, arms, nullptr);
}

struct ref_obj {
    xdr_timeval_t* t;
};
// A reference has no presence flag, so the pointer must not be null when encoding. The sample is
// just the two words of the timeval, 8 bytes.
bool_t xdr_ref(xdr_stream* x, ref_obj* r) {
    return xdr_reference(x, reinterpret_cast<void**>(&r->t), sizeof(xdr_timeval_t), xdr_proc<xdr_timeval>);
}

// The message holds only an address and a procedure for its result, so the string itself is kept
// beside it.
struct reply_obj {
    rpc_msg m;
    char* result;
};
bool_t xdr_reply(xdr_stream* x, reply_obj* r) {
    // The result's procedure shares room with the other arms: set it only where
    // the message is (or may become) an accepted reply.
    if (x->op == XDR_OP_DECODE || (r->m.reply.stat == KS_MSG_ACCEPTED && r->m.reply.accepted.stat == KS_SUCCESS)) {
        // Set on every such call rather than when the object is built: encode takes its object by
        // value, and an address stored earlier would point into the caller's copy.
        r->m.reply.accepted.results.where = &r->result;
        r->m.reply.accepted.results.proc = xdr_proc<xdr_wrapstring>;
    }
    return xdr_ks_replymsg(x, &r->m);
}

bool_t xdr_ez_string8_64(xdr_stream* x, char** sp) { return xdr_ez_string8(x, sp, 64); }

struct ez_parr {
    void** p;
    uint32_t n;
};
// Two levels of pointers: each present element points to a char*, which points to the text. The
// last argument reaches xdr_ez_string8 as its maximum, all ones being -1, no limit. The sample is
// a count, "one", an absent element and "three": 4 + 12 + 4 + 16 = 36 bytes.
bool_t xdr_ez_parr(xdr_stream* x, ez_parr* a) {
    return xdr_ez_parray(x, &a->p, &a->n, 100, sizeof(char*), xdr_proc<xdr_ez_string8>, 0xFFFFFFFFu);
}

bool_t xdr_ez_int_array(xdr_stream* x, int_array* a) {
    return xdr_ez_array(x, reinterpret_cast<void**>(&a->p), &a->n, 1000, sizeof(int32_t), xdr_proc<xdr_int>, 0);
}

// Elements that take no bytes of the input, under no count limit.
struct empty_record {};
bool_t xdr_empty_record(xdr_stream*, empty_record*) { return 1; }
struct empty_array {
    empty_record* p;
    uint32_t n;
};
// An empty struct still has size 1 in C++, so the element size passed is not zero. On the wire
// only the count appears: three elements take 4 bytes.
bool_t xdr_empty_array(xdr_stream* x, empty_array* a) {
    return xdr_array(x, reinterpret_cast<void**>(&a->p), &a->n, XDR_NO_LIMIT, sizeof(empty_record),
                     xdr_proc<xdr_empty_record>);
}
bool_t xdr_ez_empty_array(xdr_stream* x, empty_array* a) {
    return xdr_ez_array(x, reinterpret_cast<void**>(&a->p), &a->n, XDR_NO_LIMIT, sizeof(empty_record),
                        xdr_proc<xdr_empty_record>, 0);
}

struct ez_pvec {
    int64_t* p[3];
};
// The three slots lie inside the object and no count is sent. The sample has its middle slot null,
// giving 12 + 4 + 12 = 28 bytes.
bool_t xdr_ez_pvec(xdr_stream* x, ez_pvec* v) {
    return xdr_ez_pvector(x, reinterpret_cast<void**>(v->p), 3, sizeof(int64_t), xdr_proc<xdr_hyper>, 0);
}

struct ez_ptr {
    xdr_timeval_t* t;
};
// Unlike xdr_ref, this sends a presence flag first, so null is a valid value and the sample takes
// 12 bytes instead of 8.
bool_t xdr_ez_ptr(xdr_stream* x, ez_ptr* p) {
    return xdr_ez_pointer(x, reinterpret_cast<void**>(&p->t), sizeof(xdr_timeval_t), xdr_proc<xdr_timeval>, 0);
}

// The sample objects are static because the lambdas run after this function has returned, and
// because only lambdas without captures convert to the plain function pointer a case stores.
std::vector<decoder_case> build() {
    static node tail{-7, nullptr};
    static node head{5, &tail};
    static xdr_timeval_t tv{1234, 567890};
    static char auth_body[] = "0123456789a";
    static int32_t ints[] = {1, -2, 3};
    static empty_record empties[3];
    static char* strs[] = {s("alpha"), s(""), s("gamma!")};
    static int64_t h1 = -9, h3 = 1ll << 40;
    static char* pstr1 = s("one");
    static char* pstr3 = s("three");
    static void* ptrs[] = {&pstr1, nullptr, &pstr3};

    std::vector<decoder_case> v;
    // In each row the filter appears twice, in make for decoding and in SAMPLE for encoding.
    // Nothing ties the two together, so they must be kept the same.
    v.push_back(make<int32_t, xdr_int>("int", SAMPLE(int32_t, xdr_int, -5)));
    v.push_back(make<uint32_t, xdr_u_int>("u_int", SAMPLE(uint32_t, xdr_u_int, 0xDEADBEEFu)));
    // Short types travel as full 4-byte units. -300 must be sign-extended to 0xFFFFFED4, while
    // 65000 below, too large for a signed short, must stay 0x0000FDE8.
    v.push_back(make<int16_t, xdr_short>("short", SAMPLE(int16_t, xdr_short, int16_t{-300})));
    v.push_back(make<uint16_t, xdr_u_short>("u_short", SAMPLE(uint16_t, xdr_u_short, uint16_t{65000})));
    v.push_back(make<char, xdr_char>("char", SAMPLE(char, xdr_char, 'x')));
    v.push_back(make<unsigned char, xdr_u_char>("u_char", SAMPLE(unsigned char, xdr_u_char, 0xF0)));
    v.push_back(make<bool_t, xdr_bool>("bool", SAMPLE(bool_t, xdr_bool, 1)));
    v.push_back(make<int64_t, xdr_hyper>("hyper", SAMPLE(int64_t, xdr_hyper, -1234567890123ll)));
    v.push_back(make<uint64_t, xdr_u_hyper>("u_hyper", SAMPLE(uint64_t, xdr_u_hyper, 0xFEDCBA9876543210ull)));
    v.push_back(make<float, xdr_float>("float", SAMPLE(float, xdr_float, 1.5f)));
    v.push_back(make<double, xdr_double>("double", SAMPLE(double, xdr_double, -2.25)));
    v.push_back(make<xdr_timeval_t, xdr_timeval>("timeval", SAMPLE(xdr_timeval_t, xdr_timeval, tv)));
    v.push_back(make<opaque5, xdr_opaque5>("opaque5", SAMPLE(opaque5, xdr_opaque5, opaque5{{1, 2, 3, 4, 5}})));
    // "hello" needs three bytes of padding and "abcdefgh" in the next case none, yet both encode
    // to 12 bytes.
    v.push_back(
        make<bytes_obj, xdr_bytes_100>("bytes_max100", SAMPLE(bytes_obj, xdr_bytes_100, bytes_obj{s("hello"), 5})));
    v.push_back(
        make<bytes_obj, xdr_bytes_any>("bytes_nolimit", SAMPLE(bytes_obj, xdr_bytes_any, bytes_obj{s("abcdefgh"), 8})));
    v.push_back(make<netobj, xdr_netobj>("netobj", SAMPLE(netobj, xdr_netobj, netobj{3, s("xyz")})));
    v.push_back(make<char*, xdr_string_64>("string_max64", SAMPLE(char*, xdr_string_64, s("a string"))));
    v.push_back(make<char*, xdr_wrapstring>("wrapstring", SAMPLE(char*, xdr_wrapstring, s("unbounded"))));
    v.push_back(make<int_array, xdr_int_array>("int_array", SAMPLE(int_array, xdr_int_array, int_array{ints, 3})));
    v.push_back(make<str_array, xdr_str_array>("string_array", SAMPLE(str_array, xdr_str_array, str_array{strs, 3})));
    v.push_back(make<hyper3, xdr_hyper3>("hyper_vector", SAMPLE(hyper3, xdr_hyper3, hyper3{{1, -1, 1ll << 62}})));
    v.push_back(make<list_head, xdr_list>("pointer_list", SAMPLE(list_head, xdr_list, list_head{&head})));
    // The union member initialised must be the one the tag selects in xdr_tagged: str for 2, h for
    // 3.
    v.push_back(make<tagged, xdr_tagged>("union_string", SAMPLE(tagged, xdr_tagged, tagged{2, {.str = s("arm")}})));
    v.push_back(make<tagged, xdr_tagged>("union_hyper", SAMPLE(tagged, xdr_tagged, tagged{3, {.h = 77}})));
    v.push_back(make<ref_obj, xdr_ref>("reference", SAMPLE(ref_obj, xdr_ref, ref_obj{&tv})));
    // The length is 11, without the terminating zero of auth_body, so one byte of padding follows.
    v.push_back(make<opaque_auth, xdr_ks_opaque_auth>(
        "opaque_auth", SAMPLE(opaque_auth, xdr_ks_opaque_auth, opaque_auth{127, auth_body, 11})));
    v.push_back(make<rpc_msg, xdr_ks_callmsg>(
        "callmsg", +[]() {
            rpc_msg m{};
            m.xid = 0x01020304;
            m.direction = KS_RPC_CALL;
            m.call = ks_call_body{KS_RPC_VERSION, 100000, 4, 3, {1, auth_body, 11}, {0, nullptr, 0}};
            return encode<rpc_msg, xdr_ks_callmsg>(m);
        }));
    // The reverse of the case before: the first authentication field is empty and the second
    // carries a body, the first 5 bytes of auth_body.
    v.push_back(make<rpc_msg, xdr_ks_callmsg>(
        "callmsg_verifier", +[]() {
            rpc_msg m{};
            m.xid = 9;
            m.direction = KS_RPC_CALL;
            m.call = ks_call_body{KS_RPC_VERSION, 7, 1, 2, {0, nullptr, 0}, {3, auth_body, 5}};
            return encode<rpc_msg, xdr_ks_callmsg>(m);
        }));
    v.push_back(make<reply_obj, xdr_reply>(
        "replymsg_success", +[]() {
            reply_obj r{};
            r.m.xid = 42;
            r.m.direction = KS_RPC_REPLY;
            r.m.reply.stat = KS_MSG_ACCEPTED;
            r.m.reply.accepted.verf = opaque_auth{1, auth_body, 6};
            r.m.reply.accepted.stat = KS_SUCCESS;
            // Only the string is set here; xdr_reply points the message's result at it.
            r.result = s("result text");
            return encode<reply_obj, xdr_reply>(r);
        }));
    v.push_back(make<reply_obj, xdr_reply>(
        "replymsg_progvers", +[]() {
            reply_obj r{};
            r.m.xid = 43;
            r.m.direction = KS_RPC_REPLY;
            r.m.reply.stat = KS_MSG_ACCEPTED;
            r.m.reply.accepted.stat = KS_PROG_MISMATCH;
            // The mismatch range shares storage with the result. As the status is not KS_SUCCESS,
            // xdr_reply leaves that storage alone when encoding.
            r.m.reply.accepted.mismatch = {2, 4};
            return encode<reply_obj, xdr_reply>(r);
        }));
    v.push_back(make<reply_obj, xdr_reply>(
        "replymsg_denied", +[]() {
            reply_obj r{};
            r.m.xid = 44;
            r.m.direction = KS_RPC_REPLY;
            r.m.reply.stat = KS_MSG_DENIED;
            // A denied reply fills the rejected arm. xdr_reply tests the reply's stat first, so it
            // does not read the accepted arm when encoding this.
            r.m.reply.rejected.stat = KS_AUTH_ERROR;
            r.m.reply.rejected.why = KS_AUTH_TOOWEAK;
            return encode<reply_obj, xdr_reply>(r);
        }));
    v.push_back(make<char*, xdr_ez_string8_64>("ez_string8", SAMPLE(char*, xdr_ez_string8_64, s("ez text"))));
    v.push_back(make<char*, xdr_ez_string8_nolimit>("ez_string8_nolimit",
                                                    SAMPLE(char*, xdr_ez_string8_nolimit, s("no limit here"))));
    v.push_back(make<ez_parr, xdr_ez_parr>("ez_parray", SAMPLE(ez_parr, xdr_ez_parr, ez_parr{ptrs, 3})));
    v.push_back(make<int_array, xdr_ez_int_array>("ez_array", SAMPLE(int_array, xdr_ez_int_array, int_array{ints, 3})));
    v.push_back(make<ez_pvec, xdr_ez_pvec>("ez_pvector", SAMPLE(ez_pvec, xdr_ez_pvec, ez_pvec{{&h1, nullptr, &h3}})));
    v.push_back(make<ez_ptr, xdr_ez_ptr>("ez_pointer", SAMPLE(ez_ptr, xdr_ez_ptr, ez_ptr{&tv})));
    v.push_back(make<empty_array, xdr_empty_array>("empty_record_array",
                                                   SAMPLE(empty_array, xdr_empty_array, empty_array{empties, 3})));
    v.push_back(make<empty_array, xdr_ez_empty_array>(
        "ez_empty_record_array", SAMPLE(empty_array, xdr_ez_empty_array, empty_array{empties, 3})));
    return v;
}

}  // namespace

const std::vector<decoder_case>& all() {
    // Built on the first call, once even if several threads call together, and the reference stays
    // valid until the program ends.
    static const std::vector<decoder_case> cases = build();
    return cases;
}

}  // namespace xdr_cases
