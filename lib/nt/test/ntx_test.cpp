// Domains and the mapping between SIDs and POSIX-style ids.
#include "lib/nt/ntx.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/test/shmem_util.h"

namespace {

// Frees SIDs the nt and ntx calls hand out through a PSID out-parameter. PSID is a plain void
// pointer, so the unique_ptr holds void and needs this deleter; it is not called for a null
// pointer.
struct sid_deleter {
    void operator()(void* sid) const { FreeSid(sid); }
};
using sid_ptr = std::unique_ptr<void, sid_deleter>;

// Turns SID text into an owned SID. The check does not stop the test, because a function that
// returns a value cannot use the ASSERT forms. A temporary result lives to the end of the full
// expression, so parse(x).get() may be passed straight to a call, but the raw pointer must not be
// kept past that statement.
sid_ptr parse(const char* text) {
    PSID sid = nullptr;
    EXPECT_EQ(nt_str_to_sid(text, &sid), 0) << text;
    return sid_ptr(sid);
}

// Builds comparable text from a SID. When the conversion gives null the result is "(null)", since
// a std::string must not be built from a null pointer.
std::string text_of(PSID sid) {
    char buf[128];
    return ntx_sid_to_string(sid, buf, sizeof(buf)) ? buf : "(null)";
}

// The account domain name expected on this machine: the host name up to its first dot, in
// capitals, so "box.lan" gives "BOX". The buffer starts zeroed and gethostname gets one byte less
// than its size, so even a cut name ends in a zero. The cast to unsigned char is needed because
// toupper is undefined for negative char values.
std::string host_domain() {
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    std::string d(host, strcspn(host, "."));
    for (char& c : d) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return d;
}

class NtxTest : public ::testing::Test {
protected:
    shmem_test_host host;
};

// Ids of the built-in domain are 0x20000 plus the RID: 544 is 0x220, so S-1-5-32-544 becomes
// 0x20220. A RID of 65536 does not fit in the low 16 bits and is refused rather than spilling into
// the domain part. POSIX SIDs map to the bare number.
TEST_F(NtxTest, SidsMapToIdsAndBack) {
    const struct {
        const char* sid;
        int32_t id;
    } cases[] = {
        {"S-1-5-32-544", 0x20220},  // built-in administrators
        {"S-1-5-32-547", 0x20223},  // built-in power users
        {"S-1-22-1-1000", 1000},    // a POSIX user
        {"S-1-22-2-1000", 1000},    // the POSIX group of the same number
        {"S-1-22-1-0", 0},
        {"S-1-5-18", -1},             // well-known: no id
        {"S-1-5-32-65536", -1},       // past the built-in domain's RIDs
        {"S-1-5-21-1-2-3-1001", -1},  // a domain this machine does not know
        {"S-1-1-0", -1},
        {"S-1-22-3-5", -1},  // neither user nor group
    };
    for (const auto& c : cases) EXPECT_EQ(ntx_sid_to_id(parse(c.sid).get()), c.id) << c.sid;

    PSID back = nullptr;
    // On success the caller owns the SID and frees it. The way back works for built-in ids only:
    // 1000 could have come from S-1-22-1-1000 or S-1-22-2-1000, and 0x303e9, RID 1001 of the
    // account domain, has no SID to be appended to.
    ASSERT_EQ(ntx_id_to_sid(0x20220, &back), 0);
    EXPECT_EQ(text_of(back), "S-1-5-32-544");
    FreeSid(back);
    EXPECT_EQ(ntx_id_to_sid(1000, &back), -1) << "a POSIX id carries no kind";
    EXPECT_EQ(ntx_id_to_sid(0x303e9, &back), -1) << "the account domain has no SID here";
    EXPECT_EQ(ntx_id_to_sid(0x2000001, &back), -1) << "no trusted domains";
    EXPECT_EQ(ntx_sid_to_id(nullptr), -1);
}

TEST_F(NtxTest, PosixUsersAndGroupsStayDistinct) {
    PSID user = nullptr, group = nullptr;
    ASSERT_EQ(ntx_uid_to_sid(1000, &user), 0);
    ASSERT_EQ(ntx_gid_to_sid(1000, &group), 0);
    // The owners take over only after both calls succeeded; the raw pointers stay in use below and
    // are valid until the end of the test.
    sid_ptr u(user), g(group);
    EXPECT_EQ(text_of(user), "S-1-22-1-1000");
    EXPECT_EQ(text_of(group), "S-1-22-2-1000");
    EXPECT_FALSE(EqualSid(user, group));
    EXPECT_EQ(ntx_sid_to_uid(user), 1000);
    EXPECT_EQ(ntx_sid_to_gid(group), 1000);
    EXPECT_EQ(ntx_sid_to_uid(group), -1) << "a group has no uid";
    EXPECT_EQ(ntx_sid_to_gid(user), -1) << "a user has no gid";
    EXPECT_EQ(ntx_sid_to_uid(parse("S-1-5-32-544").get()), -1);
    PSID none = nullptr;
    // The two highest 32-bit ids are refused. A failing call leaves its out-parameter alone, which
    // the check that none is still null confirms for both.
    EXPECT_EQ(ntx_uid_to_sid(0xFFFFFFFFu, &none), -1) << "don't-care";
    EXPECT_EQ(ntx_gid_to_sid(0xFFFFFFFEu, &none), -1) << "nobody";
    EXPECT_EQ(none, nullptr);
}

// The high bits of an id choose the domain and the mask reports which bits those were. The primary
// domain keeps a 20-bit RID, so it runs from 0x100000 to 0x1fffff and 0x200000 is the first
// trusted id. Built-in and account ids keep 16 bits. Negative ids and small POSIX numbers belong
// to no kind.
TEST_F(NtxTest, IdsAreClassifiedByTheirDomainPart) {
    const struct {
        int32_t id;
        int kind;
        uint32_t mask;
    } cases[] = {
        {-1, NTX_KIND_NONE, 0},
        {1000, NTX_KIND_NONE, 0},
        {0x20220, NTX_KIND_BUILTIN, 0xffff0000},
        {0x303e9, NTX_KIND_ACCOUNT, 0xffff0000},
        {0x1003e8, NTX_KIND_PRIMARY, 0xfff00000},
        {0x1fffff, NTX_KIND_PRIMARY, 0xfff00000},
        {0x200000, NTX_KIND_TRUSTED, 0xfff00000},
        {0x7ffff000, NTX_KIND_TRUSTED, 0xfff00000},
    };
    for (const auto& c : cases) {
        // Starts at 1 so that the zero expected for ids without a domain proves that the call
        // wrote the mask.
        uint32_t mask = 1;
        EXPECT_EQ(ntx_classify_id(&mask, c.id), c.kind) << std::hex << c.id;
        EXPECT_EQ(mask, c.mask) << std::hex << c.id;
    }
}

// With large RIDs the primary and trusted offsets move up by four bits: 0x100000 becomes 0x1000000
// and 0x200000 becomes 0x2000000, leaving 24 bits for the RID. 0x1003e8, a primary id before, now
// lies below the primary range and has no kind.
TEST_F(NtxTest, LargeRidsWidenThePrimaryAndTrustedDomains) {
    const uint32_t on = 1;
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_LARGE_RIDS, &on, nullptr), 0);
    uint32_t mask = 0;
    EXPECT_EQ(ntx_classify_id(&mask, 0x10003e8), NTX_KIND_PRIMARY);
    EXPECT_EQ(mask, 0xff000000u);
    EXPECT_EQ(ntx_classify_id(&mask, 0x1003e8), NTX_KIND_NONE);
    EXPECT_EQ(ntx_classify_id(&mask, 0x2000000), NTX_KIND_TRUSTED);
    EXPECT_EQ(ntx_classify_id(&mask, 0x20220), NTX_KIND_BUILTIN) << "the built-in domain is not shifted";
}

// The second argument sets how many sub-authorities the SID must have: S-1-5-32 has one, so it
// passes with 1 and fails with 2. The first sub-authority must also name a domain, which 18 does
// not, and the authority must be 5, which rules out S-1-22.
TEST_F(NtxTest, DomainSidsAndTheirParts) {
    const struct {
        const char* sid;
        int n;
        int nt_domain;
    } cases[] = {
        {"S-1-5-21-1-2-3-500", 2, 1}, {"S-1-5-32-544", 2, 1},  {"S-1-5-32", 2, 0}, {"S-1-5-32", 1, 1},
        {"S-1-5-18", 1, 0},           {"S-1-22-1-1000", 2, 0}, {"S-1-5", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ntx_is_nt_domain_sid(parse(c.sid).get(), c.n), c.nt_domain) << c.sid;

    PSID domain = nullptr;
    ASSERT_EQ(ntx_domain_part_of_sid(parse("S-1-5-21-1-2-3-500").get(), &domain), 0);
    EXPECT_EQ(text_of(domain), "S-1-5-21-1-2-3");
    FreeSid(domain);
    EXPECT_EQ(ntx_domain_part_of_sid(parse("S-1-22-1-1000").get(), &domain), -1);
    EXPECT_EQ(text_of(ntx_builtin_domain_sid()), "S-1-5-32");

    // An offset is the id of RID 0 in a domain, so an id is offset plus RID: 0x20000 + 545 gives
    // 0x20221.
    uint32_t offset = 0;
    EXPECT_EQ(ntx_domain_sid_to_tpo(parse("S-1-5-32").get(), &offset), NTX_KIND_BUILTIN);
    EXPECT_EQ(offset, 0x20000u);
    EXPECT_EQ(ntx_domain_sid_to_tpo(parse("S-1-5-21-9-9-9").get(), &offset), NTX_KIND_NONE);
    EXPECT_EQ(ntx_domain_rid_to_id(parse("S-1-5-32").get(), 545), 0x20221);

    // The entry is read after the temporary SID has been freed, so it must not depend on the SID
    // passed in. It is not freed here.
    ntx_tpo_entry_t* entry = ntx_domain_entry_of_sid(parse("S-1-5-32-544").get());
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "BUILTIN");
    EXPECT_EQ(entry->offset, 0x20000u);
    EXPECT_EQ(ntx_domain_entry_of_sid(parse("S-1-22-1-1000").get()), nullptr);
}

TEST_F(NtxTest, DomainTablesAreFilledOnceWithTheMarker) {
    EXPECT_EQ(ntx_sid_to_id(parse("S-1-5-21-1-2-3-1001").get()), -1);  // fills the tables
    // Capture starts after the look-up above, so just the report is compared. The unknown domain
    // of that look-up has left no row: both tables hold the marker alone.
    testing::internal::CaptureStdout();
    ntx_print_domain_tables();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Sid->Tpo\n    S-1-0-0 -> Invalid: 0x0000ffff\n\n"
              "Tpo->Sid\n    0x0000ffff -> Invalid: S-1-0-0\n\n");
    EXPECT_EQ(ntx_tpo_to_domain_sid(NTX_TPO_UNKNOWN, nullptr), nullptr) << "the marker is no domain";
    EXPECT_EQ(ntx_tpo_to_domain_sid(0x200000, nullptr), nullptr);
}

TEST_F(NtxTest, ThisMachineIsInNoDomain) {
    EXPECT_EQ(ntx_in_domain(), 0);
    EXPECT_EQ(ntx_primary_domain_info(), nullptr);
    EXPECT_EQ(ntx_primary_domain_sid(), nullptr);
    EXPECT_EQ(ntx_account_domain_sid(), nullptr);
    char name[NTX_DOMAIN_NAME_SIZE];
    EXPECT_EQ(ntx_primary_domain_name(name, sizeof(name)), 0);
    char16_t wide[NTX_DOMAIN_NAME_SIZE];
    EXPECT_EQ(ntx_primary_domain_name_w(wide, NTX_DOMAIN_NAME_SIZE), 0);
    ASSERT_EQ(ntx_account_domain_name(name, sizeof(name)), 1);
    EXPECT_EQ(name, host_domain());
    // A size of 1 has room for the terminator only, so the name is refused, not cut.
    EXPECT_EQ(ntx_account_domain_name(name, 1), 0) << "too long for the buffer";
    ASSERT_NE(ntx_account_domain_info(), nullptr);
    EXPECT_EQ(ntx_account_domain_info()->sid, nullptr);
    EXPECT_EQ(ntx_is_account_domain_sid(parse("S-1-5-21-1-2-3").get()), 0);
    EXPECT_EQ(ntx_trusted_domains(), nullptr);
    EXPECT_EQ(ntx_domain_is_directory(), 0);
    // The outputs below start with values that cannot be right, "x", address 1 and 1, so that the
    // checks show the calls reset them when there is no domain.
    char dc[64] = "x";
    EXPECT_EQ(ntx_get_dc_name(dc, sizeof(dc)), 1);
    EXPECT_STREQ(dc, "");
    char16_t* any = reinterpret_cast<char16_t*>(1);
    EXPECT_EQ(ntx_get_any_dc_w(u"CORP", &any), 2320u);
    EXPECT_EQ(any, nullptr);
    int asked = 1;
    EXPECT_EQ(ntx_same_primary_domain("server", &asked), 0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(ntx_grant_service_logon_right(nullptr, "someone"), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(NtxTest, SidTextIsCutToTheBuffer) {
    sid_ptr sid = parse("S-1-5-21-1-2-3-500");
    // Ten bytes hold nine characters and the terminator, so the text ends after "S-1-5-21-". The
    // cut is not reported: the call still returns the buffer.
    char buf[10];
    ASSERT_EQ(ntx_sid_to_string(sid.get(), buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "S-1-5-21-");
    char full[64];
    EXPECT_STREQ(nt_sid_to_string(sid.get(), full, sizeof(full)), "S-1-5-21-1-2-3-500");
    // Revision 2 with no sub-authorities. A SID has revision 1, so this gives null instead of
    // text.
    uint8_t bad[8] = {2, 0};
    EXPECT_EQ(ntx_sid_to_string(bad, full, sizeof(full)), nullptr);
}

TEST_F(NtxTest, TerminalServerModeCanBeForced) {
    const struct {
        const char* value;
        int server;
        int admin;
    } cases[] = {{"admin", 1, 1}, {"ADMIN", 1, 1}, {"User", 1, 0}, {"other", 0, 0}, {nullptr, 0, 0}};
    for (const auto& c : cases) {
        // Read once per process: each case in its own.
        if (c.value)
            setenv("ORVEL_FORCE_WTS", c.value, 1);
        else
            unsetenv("ORVEL_FORCE_WTS");
        // A child reports one small number, so both answers are packed into it: "admin" gives 1 *
        // 2 + 1 = 3, "User" gives 2, and an unknown or unset value gives 0.
        int expected = c.server * 2 + c.admin;
        int rc = shmem_test_in_child(
            [](void*) -> int {
                // Starts at 7 so that a call that left it alone would show: with no server the
                // result would be 7, not 0.
                int admin = 7;
                int server = ntx_terminal_server_mode(&admin);
                return server * 2 + admin;
            },
            nullptr);
        EXPECT_EQ(rc, expected) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(NtxTest, PingAnswersForTheLoopback) {
    // These two run before the skip below, so they are checked on hosts without ICMP echo sockets
    // too. The .invalid domain is reserved and never resolves.
    EXPECT_EQ(ntx_ping_host("no-such-host.invalid"), 0);
    EXPECT_EQ(ntx_ping_host(""), 0);
    if (!ntx_ping_host("127.0.0.1")) GTEST_SKIP() << "no ICMP echo sockets for this user";
    EXPECT_EQ(ntx_ping_host("localhost"), 1);
}

}  // namespace
