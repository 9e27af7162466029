/*
 * Checks how the server judges credentials: bytes built by hand or by the encoder go through
 * _ks_authenticate, and the tests compare the status, the parsed parameters and the reply
 * verifier. auth_call holds the state of one call, so table cases use a new one each. ntsid_creds
 * owns the SIDs and the parameter block behind the NTSID bytes, which lets encoder output serve as
 * decoder input. Further tests run the XDR routines without the server, register flavour handlers,
 * and exercise the client's handle for flavour zero.
 */
#include "lib/rpc/svc_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/rpc/test/svc_test_util.h"

namespace {

using svc_test::bytes;
using svc_test::cat;
using svc_test::units;

// One call's request, transport and credential area, as the dispatcher
// lays them out.
struct auth_call {
    svc_xprt xprt{};
    char verf_body[KS_MAX_AUTH_BYTES];
    // Two credential-sized stretches followed by room for the parsed form. The alignment matters
    // because the accessors below read a structure with pointers straight out of this buffer.
    alignas(8) char area[2 * KS_MAX_AUTH_BYTES + KS_RQCRED_SIZE];
    rpc_request r{};
    rpc_msg m{};

    // Puts the raw credential at the start of the area and points clntcred past the first two
    // stretches, where the parsed form goes. The body must fit KS_MAX_AUTH_BYTES. The verifier
    // starts with flavour 9 and length 12, so a test can see whether the call resets it.
    int32_t run(int32_t flavor, const bytes& body) {
        EXPECT_LE(body.size(), KS_MAX_AUTH_BYTES);
        std::memset(area, 0, sizeof area);
        if (!body.empty()) std::memcpy(area, body.data(), body.size());
        m.call.cred = opaque_auth{flavor, area, static_cast<uint32_t>(body.size())};
        xprt.verf = opaque_auth{9, verf_body, 12};  // whatever the last call left
        r.xprt = &xprt;
        r.clntcred = area + 2 * KS_MAX_AUTH_BYTES;
        return _ks_authenticate(&r, &m);
    }
    // Use the accessors only after run has returned KS_AUTH_OK for that flavour. They give a view
    // into area, not a copy, so the result lasts no longer than this object and changes with the
    // next run.
    const ks_authunix_parms& unix_parms() const { return *static_cast<const ks_authunix_parms*>(r.clntcred); }
    const ks_authntsid_parms& ntsid_parms() const { return *static_cast<const ks_authntsid_parms*>(r.clntcred); }
};

// Wire order is time, name, uid, gid, group count, groups. The count is a separate argument so
// that it can disagree with the list: name "host", one group and a count of 3 make 4 + 8 + 12 + 4
// = 28 bytes, where three groups would need 36.
bytes unix_body(const std::string& name, std::vector<uint32_t> gids, uint32_t announced_gids) {
    bytes out = cat({units({1700000000}), svc_test::xdr_string_bytes(name), units({1000, 100, announced_gids})});
    for (uint32_t g : gids) out = cat({out, units({g})});
    return out;
}

TEST(AuthUnix, CheckedFieldByField) {
    struct tc {
        const char* name;
        bytes body;
        int32_t expect;
        const char* printed;
    };
    // A name of 255 and 16 groups are the largest values accepted. One more of either is refused
    // silently, while a body too short for its own counts is refused with a printed line giving
    // those counts and the body length.
    const tc cases[] = {
        {"two groups", unix_body("host", {3, 4}, 2), KS_AUTH_OK, ""},
        {"name of 255, 16 groups", unix_body(std::string(255, 'n'), std::vector<uint32_t>(16, 7), 16), KS_AUTH_OK, ""},
        {"name of 256", unix_body(std::string(256, 'n'), {}, 0), KS_AUTH_BADCRED, ""},
        {"17 groups", unix_body("host", std::vector<uint32_t>(17, 7), 17), KS_AUTH_BADCRED, ""},
        {"groups announced, not sent", unix_body("host", {1}, 3), KS_AUTH_BADCRED,
         "bad auth_len gid 3 str 4 auth 28\n"},
        {"cut inside the name", bytes{0, 0, 0, 1, 0, 0, 0, 40, 'a', 'b', 'c', 'd'}, KS_AUTH_BADCRED,
         "bad auth_len gid 0 str 40 auth 12\n"},
        {"four bytes", units({1}), KS_AUTH_BADCRED, "bad auth_len gid 0 str 0 auth 4\n"},
    };
    for (const tc& c : cases) {
        auth_call call;
        // Capturing spans the call alone, so the comparison below covers exactly what the check
        // printed, including nothing at all.
        testing::internal::CaptureStdout();
        EXPECT_EQ(call.run(KS_AUTH_UNIX, c.body), c.expect) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
        // The verifier must be reset for refused credentials as well as accepted ones.
        EXPECT_EQ(call.xprt.verf.flavor, KS_AUTH_NONE) << c.name;
        EXPECT_EQ(call.xprt.verf.length, 0u) << c.name;
    }
    auth_call call;
    ASSERT_EQ(call.run(KS_AUTH_UNIX, unix_body("host", {3, 4}, 2)), KS_AUTH_OK);
    const ks_authunix_parms& p = call.unix_parms();
    EXPECT_EQ(p.aup_time, 1700000000u);
    EXPECT_STREQ(p.aup_machname, "host");
    EXPECT_EQ(p.aup_uid, 1000);
    EXPECT_EQ(p.aup_gid, 100);
    // ASSERT rather than EXPECT, since the lines below index the array.
    ASSERT_EQ(p.aup_len, 2u);
    EXPECT_EQ(p.aup_gids[0], 3);
    EXPECT_EQ(p.aup_gids[1], 4);
}

TEST(AuthUnix, RoutineRoundTrip) {
    int32_t gids[] = {4, 5};
    char name[] = "box";
    // After the time and name come uid 1, gid 2 and the group count 2; the count must match the
    // array.
    ks_authunix_parms in{7, name, 1, 2, 2, gids};
    char buf[128];
    xdr_stream x;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_ks_authunix_parms(&x, &in));
    const uint32_t len = xdrs_getpos(&x);
    EXPECT_EQ(bytes(buf, buf + len), cat({units({7}), svc_test::xdr_string_bytes("box"), units({1, 2, 2, 4, 5})}));
    // Zeroed pointers make the decoder allocate the name and the group array, which xdr_free
    // releases at the end.
    ks_authunix_parms out{};
    // The stream is bounded to the bytes encoded, so a decoder that reads further fails.
    xdrmem_create(&x, buf, len, XDR_OP_DECODE);
    ASSERT_TRUE(xdr_ks_authunix_parms(&x, &out));
    EXPECT_STREQ(out.aup_machname, "box");
    EXPECT_EQ(out.aup_gids[1], 5);
    xdr_free(xdr_proc<xdr_ks_authunix_parms>, &out);
}

// ---- Flavour 127 ----

PSID sid(std::initializer_list<DWORD> subs, uint8_t authority = 5) {
    // The authority goes in the last of six bytes: sid({21, 1, 2, 3, 513}) reads
    // S-1-5-21-1-2-3-513. Pass at most 8 sub-authorities, the size of s and the limit of the
    // allocating call. The caller must release the result with FreeSid.
    SID_IDENTIFIER_AUTHORITY auth{{0, 0, 0, 0, 0, authority}};
    DWORD s[8] = {};
    uint8_t n = 0;
    for (DWORD v : subs) s[n++] = v;
    PSID out = nullptr;
    EXPECT_TRUE(AllocateAndInitializeSid(&auth, n, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], &out));
    return out;
}

std::string text(PSID s) {
    char buf[128];
    return sid_to_string(s, buf, sizeof buf) ? buf : "?";
}

// owned lists every SID for release, while groups is just the list that p shows to the encoder. p
// points into groups and name, and the destructor frees the SIDs, so use the object in place and
// do not copy it.
struct ntsid_creds {
    std::vector<PSID> owned;
    std::vector<PSID> groups;
    ks_authntsid_parms p{};
    char name[8] = "pc-12";

    explicit ntsid_creds(size_t domain_groups, bool well_known = true) {
        p.ans_time = 99;
        p.ans_machname = name;
        p.ans_user = keep(sid({21, 1, 2, 3, 1001}));
        p.ans_group = keep(sid({21, 1, 2, 3, 513}));
        // Numbers rise from 1100, so a test can tell from the text which group landed at which
        // index.
        for (size_t i = 0; i < domain_groups; ++i) groups.push_back(keep(sid({21, 1, 2, 3, DWORD(1100 + i)})));
        if (well_known) {
            groups.push_back(keep(sid({32, 544})));  // BUILTIN\Administrators
            groups.push_back(keep(sid({0}, 1)));     // Everyone
        }
        // Taken after the last push_back, because a growing vector moves its array and would leave
        // ans_groups dangling.
        p.ans_ngroups = static_cast<uint32_t>(groups.size());
        p.ans_groups = groups.data();
    }
    ~ntsid_creds() {
        for (PSID s : owned) FreeSid(s);
    }
    PSID keep(PSID s) {
        owned.push_back(s);
        return s;
    }
    bytes encode() {
        // Larger than a credential may be, so that the encoder's own limit and not the end of the
        // buffer decides how much goes out.
        char buf[KS_MAX_AUTH_BYTES * 2];
        xdr_stream x;
        xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
        EXPECT_TRUE(xdr_ks_authntsid_parms(&x, &p));
        return bytes(buf, buf + xdrs_getpos(&x));
    }
};

TEST(AuthNtsid, OneSharedDomainAndEightByteEntriesWithoutWellKnownGroups) {
    ntsid_creds c(2);
    // A domain is its sub-authority count, six authority bytes padded to eight, then the
    // sub-authorities: 4 + 8 + 16 = 28 bytes.
    const bytes domain = cat({units({4}), bytes{0, 0, 0, 0, 0, 5, 0, 0}, units({21, 1, 2, 3})});
    // After the name come the group index 1 and the domain count 1. The four entries are pairs of
    // domain index and last sub-authority: user 1001 at entry 0, primary group 513 at entry 1,
    // then 1100 and 1101. The two well-known groups are in the input but not here.
    const bytes expect = cat({units({99}), svc_test::xdr_string_bytes("pc-12"), units({1}), units({1}), domain,
                              units({4, 0, 1001, 0, 513, 0, 1100, 0, 1101})});
    EXPECT_EQ(c.encode(), expect);
}

TEST(AuthNtsid, ServerCracksIntoTheRequestArea) {
    // Five groups go in, three of them from the domain; the encoder drops the other two, hence the
    // count of 3 below.
    ntsid_creds c(3);
    auth_call call;
    ASSERT_EQ(call.run(KS_AUTH_NTSID, c.encode()), KS_AUTH_OK);
    const ks_authntsid_parms& p = call.ntsid_parms();
    EXPECT_EQ(p.ans_time, 99u);
    EXPECT_STREQ(p.ans_machname, "pc-12");
    EXPECT_EQ(text(p.ans_user), "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(text(p.ans_group), "S-1-5-21-1-2-3-513");
    ASSERT_EQ(p.ans_ngroups, 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(text(p.ans_groups[i]), "S-1-5-21-1-2-3-" + std::to_string(1100 + i));
    // Every SID lies inside the area, 4-aligned: nothing to release.
    for (PSID s : {p.ans_user, p.ans_group, p.ans_groups[0]}) {
        const char* at = static_cast<const char*>(s);
        EXPECT_GE(at, call.area);
        EXPECT_LT(at, call.area + sizeof call.area);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 4, 0u);
    }
}

TEST(AuthNtsid, AtMost35EntriesGoOutAndTheAreaKeepsWhatFits) {
    // User, primary group and 40 groups would make 42 entries, more than the 35 that are sent.
    ntsid_creds c(40, false);
    const bytes wire = c.encode();
    // Entries follow the one domain: time, name, index, domain count, domain.
    const size_t entries_at = 4 + 12 + 4 + 4 + 28;
    ASSERT_GT(wire.size(), entries_at + 4);
    EXPECT_EQ(bytes(wire.begin() + entries_at, wire.begin() + entries_at + 4), units({35}));

    auth_call call;
    ASSERT_EQ(call.run(KS_AUTH_NTSID, wire), KS_AUTH_OK);
    // 28-byte SIDs in 256 bytes: the user, the group and 7 groups.
    EXPECT_EQ(call.ntsid_parms().ans_ngroups, 7u);
}

TEST(AuthNtsid, MalformedCredentialsAreRefusedWithoutLeaks) {
    const bytes head = cat({units({1}), svc_test::xdr_string_bytes("h")});
    const bytes domain = cat({units({4}), bytes{0, 0, 0, 0, 0, 5, 0, 0}, units({21, 1, 2, 3})});
    const bytes big_domain = cat({units({8}), bytes{0, 0, 0, 0, 0, 5, 0, 0}, units({21, 1, 2, 3, 4, 5, 6, 7})});
    struct tc {
        const char* name;
        bytes body;
    };
    // After head come the group index, the domain count, the domains, the entry count and the
    // entry pairs. With two entries, index 0 is the user and 2 is past the end, so both are
    // refused. The huge entry count times 8 bytes is exactly 2^32, which wraps to 0 in 32 bits and
    // would slip through a size check done at that width.
    const tc cases[] = {
        {"group index 0", cat({head, units({0, 1}), domain, units({2, 0, 1, 0, 2})})},
        {"group index past the entries", cat({head, units({2, 1}), domain, units({2, 0, 1, 0, 2})})},
        {"domain index out of range", cat({head, units({1, 1}), domain, units({2, 0, 1, 1, 2})})},
        {"domain of 8 sub-authorities", cat({head, units({1, 1}), big_domain, units({2, 0, 1, 0, 2})})},
        {"domain of 9 sub-authorities", cat({head, units({1, 1}), units({9})})},
        {"huge domain count", cat({head, units({1, 0x10000000u}), domain})},
        {"huge entry count", cat({head, units({1, 1}), domain, units({0x20000000u, 0, 1})})},
        {"cut in the entries", cat({head, units({1, 1}), domain, units({3, 0, 1, 0, 2, 0})})},
        {"name over 255", cat({units({1}), svc_test::xdr_string_bytes(std::string(256, 'x'))})},
    };
    for (const tc& c : cases) {
        auth_call call;
        EXPECT_EQ(call.run(KS_AUTH_NTSID, c.body), KS_AUTH_BADCRED) << c.name;
    }
}

TEST(AuthNtsid, DecodeIntoItsOwnArrayAndFree) {
    ntsid_creds c(2);
    const bytes wire = c.encode();
    ks_authntsid_parms p{};
    xdr_stream x;
    // The stream takes a writable pointer for both directions; decoding only reads from it.
    xdrmem_create(&x, const_cast<uint8_t*>(wire.data()), static_cast<uint32_t>(wire.size()), XDR_OP_DECODE);
    ASSERT_TRUE(xdr_ks_authntsid_parms(&x, &p));
    EXPECT_STREQ(p.ans_machname, "pc-12");
    ASSERT_EQ(p.ans_ngroups, 2u);
    EXPECT_EQ(text(p.ans_groups[1]), "S-1-5-21-1-2-3-1101");
    xdr_free(xdr_proc<xdr_ks_authntsid_parms>, &p);  // the sanitizer checks nothing is left
    EXPECT_EQ(p.ans_groups, nullptr);
    EXPECT_EQ(p.ans_machname, nullptr);
}

// ---- Flavours and handlers ----

int32_t g_handler_calls = 0;
// TOOWEAK differs from the results expected of the built-in flavours, so the status alone shows
// that this handler ran; the counter shows how often.
int32_t handler(rpc_request*, rpc_msg*) {
    ++g_handler_calls;
    return KS_AUTH_TOOWEAK;
}

// Registration gives 0 for a new flavour and 1 for one already present, built in or added. Flavour
// 300 is not removed afterwards and the call counter is not reset, so the test counts on running
// once per process.
TEST(AuthFlavours, RegistrationAndDispatchByFlavour) {
    EXPECT_EQ(ks_svc_auth_reg(KS_AUTH_UNIX, handler), 1);
    EXPECT_EQ(ks_svc_auth_reg(KS_AUTH_NONE, handler), 1);
    EXPECT_EQ(ks_svc_auth_reg(KS_AUTH_SHORT, handler), 1);
    EXPECT_EQ(ks_svc_auth_reg(300, handler), 0);
    EXPECT_EQ(ks_svc_auth_reg(300, handler), 1);

    auth_call call;
    EXPECT_EQ(call.run(KS_AUTH_NONE, {}), KS_AUTH_OK);
    // SHORT is refused just like the unknown flavour 301, although registration reports it as
    // present.
    EXPECT_EQ(call.run(KS_AUTH_SHORT, {}), KS_AUTH_REJECTEDCRED);
    EXPECT_EQ(call.run(301, {}), KS_AUTH_REJECTEDCRED);
    EXPECT_EQ(call.run(300, {}), KS_AUTH_TOOWEAK);
    EXPECT_EQ(g_handler_calls, 1);
    // Flavour 1 stays the built-in check: the handler was not registered.
    EXPECT_EQ(call.run(KS_AUTH_UNIX, unix_body("h", {}, 0)), KS_AUTH_OK);
    EXPECT_EQ(g_handler_calls, 1);
}

TEST(AuthNone, OneSharedHandleOfFlavourZero) {
    ks_auth* a = ks_authnone_create();
    EXPECT_EQ(ks_authnone_create(), a);
    char buf[32];
    // The non-zero fill proves that marshal writes its zeros: flavour and length of the
    // credential, then of the verifier, four words or 16 bytes.
    std::memset(buf, 0x55, sizeof buf);
    xdr_stream x;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    ASSERT_TRUE(a->ops->marshal(a, &x));
    EXPECT_EQ(xdrs_getpos(&x), 16u);
    EXPECT_EQ(bytes(buf, buf + 16), bytes(16, 0));
    opaque_auth verf{};
    EXPECT_TRUE(a->ops->validate(a, &verf));
    EXPECT_FALSE(a->ops->refresh(a));
    a->ops->nextverf(a);
    // destroy must leave the shared handle usable, as the next create returns the same pointer.
    a->ops->destroy(a);
    EXPECT_EQ(ks_authnone_create(), a);
}

}  // namespace
