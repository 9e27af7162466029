// Client credentials: callers of RPC requests (through a request seam of the
// test's own), string credentials, qualified names and machine names, and
// the privileged-caller test built on them.
#include "lib/ks/cred/credutl_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/cred/ntcreds.h"
#include "lib/ks/cred/ntpriv.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntlookup.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/test/acct_util.h"
#include "lib/nt/test/shmem_util.h"

namespace {

// The product group of these tests: adm (gid 4), which every Debian has.
constexpr int32_t kProductGid = 4;
// A group that is neither the product group nor nobody, so it should survive the filtering that
// the tests check.
constexpr int32_t kOtherGid = 1;

// A request as the fake seam reads it.
struct fake_request {
    // Holds raw pointers into the members below once settle has run. Copying or moving the request
    // leaves them aimed at the old storage, so settle has to run on the object in its final place.
    credutl_rpc_auth_t auth{};
    // What the seam reports as the caller's location. It is independent of machname, so a test can
    // let the two contradict each other.
    bool local = false;
    std::string machname;
    std::vector<int32_t> gids;
    std::vector<acct_sid> sids;  // flavour 127: user, group, then the groups
    std::vector<PSID> sid_ptrs;
};

// Hands out a shallow copy: the name, gid and SID pointers still belong to the request, which must
// outlive their use.
int fake_auth(const void* request, credutl_rpc_auth_t* out) {
    auto* r = static_cast<const fake_request*>(request);
    *out = r->auth;
    return 0;
}
int fake_is_local(const void* request) { return static_cast<const fake_request*>(request)->local ? 1 : 0; }
constexpr credutl_rpc_seam_t kFakeSeam = {fake_auth, fake_is_local};

// Builds a flavour 1 request whose machine name and gid pointers are still unset; settle fills
// them in. The machname argument must not be null, as it is assigned to a std::string.
fake_request unix_request(bool local, const char* machname, int32_t uid, int32_t gid, std::vector<int32_t> gids) {
    fake_request r;
    r.local = local;
    r.machname = machname;
    r.gids = std::move(gids);
    r.auth.flavour = 1;
    r.auth.uid = uid;
    r.auth.gid = gid;
    return r;
}

// Points the request's fields at its own storage (after it stopped moving).
void settle(fake_request* r) {
    r->auth.machname = r->machname.c_str();
    if (r->auth.flavour == 1) {
        r->auth.gids = r->gids.data();
        r->auth.ngids = static_cast<uint32_t>(r->gids.size());
    }
    if (r->auth.flavour == 127) {
        // Settling the same request again must start from an empty list; otherwise the pointers of
        // the earlier round would stay in front and be taken for the user and the group.
        r->sid_ptrs.clear();
        for (acct_sid& s : r->sids) r->sid_ptrs.push_back(s.data());
        r->auth.user = r->sid_ptrs[0];
        r->auth.group = r->sid_ptrs[1];
        // Needs at least two SIDs, or the subtraction below wraps around. Five SIDs give one user,
        // one primary group and nsids 3.
        r->auth.sids = r->sid_ptrs.data() + 2;
        r->auth.nsids = static_cast<uint32_t>(r->sid_ptrs.size() - 2);
    }
}

// The result is a std::string, so the text is copied before buf goes out of scope.
std::string text(const credutl_sid_t* sid) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(sid, buf);
}

// Puts the primary group first and the other groups after it in their stored order, so an expected
// list of one element means that no further groups are left.
std::vector<std::string> group_texts(const credutl_sid_credentials_t& c) {
    std::vector<std::string> out{text(&c.group)};
    for (int i = 0; i < c.ngroups; ++i) out.push_back(text(&c.groups[i]));
    return out;
}

// The text of a Linux group id in SID form: gid 4 gives "NT:S-1-22-2-4". User ids appear under
// S-1-22-1 instead.
std::string gid_text(int32_t gid) { return "NT:S-1-22-2-" + std::to_string(gid); }

std::string this_host() {
    char buf[256] = {};
    // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
    // off.
    gethostname(buf, sizeof(buf) - 1);
    return buf;
}

class CredClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous seam is kept and put back in TearDown, so a test may change the seam
        // itself, as NoSeamReadsNoRequest does, without affecting later tests.
        previous_ = credutl_set_rpc_seam(&kFakeSeam);
        // Makes kProductGid the product group; the expectations about dropped groups and
        // privileged callers rest on this setting.
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "adm", nullptr), 0);
    }
    void TearDown() override { credutl_set_rpc_seam(previous_); }

    // Cracks a family-2 client on request r.
    credutl_sid_credentials_t crack(fake_request* r, std::string* domain = nullptr, std::string* host = nullptr) {
        settle(r);
        credutl_client_t client{CREDUTL_AUTH_FAMILY_ONC, r};
        // The flags start at -1 and the texts at "x", values the call should not produce, so an
        // output it failed to write shows up in the checks.
        int sid_valid = -1, string_valid = -1;
        credutl_sid_credentials_t creds{};
        credutl_string_credentials_t strings{};
        char d[CREDUTL_NAME_BUF_SIZE] = "x", h[CREDUTL_NAME_BUF_SIZE] = "x";
        EXPECT_EQ(
            credutl_crack_client(&client, &sid_valid, &string_valid, &creds, &strings, sizeof(d), d, sizeof(h), h), 0);
        EXPECT_EQ(sid_valid, 1);
        EXPECT_EQ(string_valid, 0);
        if (domain != nullptr) *domain = d;
        if (host != nullptr) *host = h;
        return creds;
    }

    // As a member it is constructed before SetUp writes the registry setting and destroyed after
    // TearDown.
    shmem_test_host host_;
    const credutl_rpc_seam_t* previous_ = nullptr;
};

// Covers a missing client, an unknown family and a known family without data. The three share one
// result: valid SID credentials of nobody with no groups, and a status of 0 rather than an error.
TEST_F(CredClient, NullClientAndUnknownFamilyAreNobody) {
    credutl_client_t odd{7, nullptr};
    credutl_client_t bare_family1{CREDUTL_AUTH_FAMILY_TORVANE, nullptr};
    for (const credutl_client_t* client :
         {static_cast<const credutl_client_t*>(nullptr), static_cast<const credutl_client_t*>(&odd),
          static_cast<const credutl_client_t*>(&bare_family1)}) {
        int sid_valid = -1, string_valid = -1;
        credutl_sid_credentials_t creds;
        // Fills the record with a pattern so that a user, group or count left unwritten would not
        // pass for nobody or zero.
        memset(&creds, 0x5a, sizeof(creds));
        credutl_string_credentials_t strings{};
        char d[16], h[16];
        EXPECT_EQ(credutl_crack_client(client, &sid_valid, &string_valid, &creds, &strings, sizeof(d), d, sizeof(h), h),
                  0);
        EXPECT_EQ(sid_valid, 1);
        EXPECT_EQ(string_valid, 0);
        EXPECT_EQ(text(&creds.user), "NOBODY");
        EXPECT_EQ(text(&creds.group), "NOBODY");
        EXPECT_EQ(creds.ngroups, 0);
        EXPECT_STREQ(d, "<unknown>");
        EXPECT_STREQ(h, "<unknown>");
    }
}

TEST_F(CredClient, UnsupportedFlavours) {
    struct {
        int32_t flavour;
        int result;
    } cases[] = {{0, 2}, {3, 1}, {2, 1}};
    // Both layers are checked on the same request. The direct call reports the unsupported flavour
    // by its result and an empty domain, although the request carries "CORP/host1"; the client
    // call turns that into nobody and status 0.
    for (const auto& c : cases) {
        fake_request r = unix_request(true, "CORP/host1", 0, 0, {});
        r.auth.flavour = c.flavour;
        settle(&r);
        credutl_sid_credentials_t creds;
        char d[32] = "x", h[32] = "x";
        EXPECT_EQ(credutl_crack_rpc_auth(&r, &creds, sizeof(d), d, sizeof(h), h), c.result) << c.flavour;
        EXPECT_EQ(text(&creds.user), "NOBODY");
        EXPECT_EQ(creds.ngroups, 0);
        EXPECT_STREQ(d, "");
        // Through the client: never an error, and "<unknown>" texts.
        std::string domain, host;
        credutl_sid_credentials_t cracked = crack(&r, &domain, &host);
        EXPECT_EQ(text(&cracked.user), "NOBODY");
        EXPECT_EQ(domain, "<unknown>");
        EXPECT_EQ(host, "<unknown>");
    }
}

// Without a seam the request cannot be read: cracking returns 1, and the caller counts as not
// local although the request says local. The call also takes null text buffers of size 0.
TEST_F(CredClient, NoSeamReadsNoRequest) {
    credutl_set_rpc_seam(nullptr);
    fake_request r = unix_request(true, "CORP/h", 0, 0, {});
    settle(&r);
    credutl_sid_credentials_t creds;
    EXPECT_EQ(credutl_crack_rpc_auth(&r, &creds, 0, nullptr, 0, nullptr), 1);
    credutl_client_t client{CREDUTL_AUTH_FAMILY_ONC, &r};
    EXPECT_EQ(credutl_client_is_local(&client), 0);
}

TEST_F(CredClient, UnixCredentialsOfALocalCaller) {
    // With primary group 4, the list 1, -2, -1, 4, 0 shrinks to 1, 0 in the same order. Gid 0 is
    // an ordinary group here and stays.
    fake_request r = unix_request(true, "CORP/elsewhere", 1000, kProductGid, {kOtherGid, -2, -1, kProductGid, 0});
    std::string domain, host;
    credutl_sid_credentials_t c = crack(&r, &domain, &host);
    EXPECT_EQ(domain, "CORP");
    EXPECT_EQ(host, "elsewhere");
    EXPECT_EQ(text(&c.user), "NT:S-1-22-1-1000");
    // Nobody, don't-care and the primary group leave the list.
    EXPECT_EQ(group_texts(c), (std::vector<std::string>{gid_text(kProductGid), gid_text(kOtherGid), gid_text(0)}));
}

TEST_F(CredClient, RemoteCallerLosesTheProductGroup) {
    // Its machine name names this host: that is the caller's own word.
    const std::string machname = "CORP/" + this_host();
    fake_request r = unix_request(false, machname.c_str(), 1000, kProductGid, {kOtherGid, kProductGid});
    credutl_sid_credentials_t c = crack(&r);
    // The product group is treated differently by position: as the primary group it is replaced by
    // nobody, since that field cannot be left out, while in the list it is removed.
    EXPECT_EQ(group_texts(c), (std::vector<std::string>{"NOBODY", gid_text(kOtherGid)}));
    // Here the product group stands in the list alone, so the primary group is kept and the list
    // ends up empty.
    fake_request primary_only = unix_request(false, "h", 1000, kOtherGid, {kProductGid});
    EXPECT_EQ(group_texts(crack(&primary_only)), (std::vector<std::string>{gid_text(kOtherGid)}));
}

TEST_F(CredClient, NtSidCredentials) {
    fake_request r;
    r.local = true;
    r.machname = "DOM/host2";
    r.auth.flavour = 127;
    // The order matters to settle: user, primary group, then three further groups, of which the
    // middle one is expected to vanish.
    r.sids = {acct_sid_of("S-1-5-21-1-2-3-1001"), acct_sid_of("S-1-5-21-1-2-3-513"), acct_sid_of("S-1-5-32-545"),
              // Seven sub-authorities do not fit a record: nobody, dropped.
              acct_sid_of("S-1-5-21-1-2-3-4-5-6"), acct_group_sid(kProductGid)};
    std::string domain, host;
    credutl_sid_credentials_t c = crack(&r, &domain, &host);
    EXPECT_EQ(domain, "DOM");
    EXPECT_EQ(host, "host2");
    EXPECT_EQ(text(&c.user), "NT:S-1-5-21-1-2-3-1001");
    EXPECT_EQ(group_texts(c),
              (std::vector<std::string>{"NT:S-1-5-21-1-2-3-513", "NT:S-1-5-32-545", gid_text(kProductGid)}));

    // A user of seven sub-authorities is nobody; so is the product group of a
    // remote caller.
    r.local = false;
    r.sids[0] = acct_sid_of("S-1-5-21-1-2-3-4-5-1001");
    r.sids[1] = acct_group_sid(kProductGid);
    // crack settles the request again, so the replaced SIDs are picked up. The list still holds
    // the product group as its last entry, and it is dropped now because the caller is remote.
    c = crack(&r);
    EXPECT_EQ(text(&c.user), "NOBODY");
    EXPECT_EQ(group_texts(c), (std::vector<std::string>{"NOBODY", "NT:S-1-5-32-545"}));
}

// An absent part is reported as "<unknown>" on its own: "host1" loses only the domain, the empty
// name both parts. The lower-level split checked in MachineNames gives empty strings instead.
TEST_F(CredClient, MachineNameWithoutDomain) {
    fake_request r = unix_request(true, "", 0, 0, {});
    std::string domain, host;
    crack(&r, &domain, &host);
    EXPECT_EQ(domain, "<unknown>");
    EXPECT_EQ(host, "<unknown>");
    fake_request bare = unix_request(true, "host1", 0, 0, {});
    crack(&bare, &domain, &host);
    EXPECT_EQ(domain, "<unknown>");
    EXPECT_EQ(host, "host1");
}

TEST_F(CredClient, FamilyOneGivesStringCredentials) {
    credutl_auth_torvane_t auth{};
    strcpy(auth.domain, "CORP");
    strcpy(auth.host, "host1");
    auth.kind = CREDUTL_AUTH_TORVANE_NAMES;
    credutl_client_t client{CREDUTL_AUTH_FAMILY_TORVANE, &auth};
    int sid_valid = -1, string_valid = -1;
    credutl_sid_credentials_t creds{};
    credutl_string_credentials_t strings{};
    // Room for two characters and the terminator, so "CORP" must come back as "CO" without
    // spilling over.
    char d[3], h[256];
    ASSERT_EQ(credutl_crack_client(&client, &sid_valid, &string_valid, &creds, &strings, sizeof(d), d, sizeof(h), h),
              0);
    EXPECT_EQ(sid_valid, 0);
    EXPECT_EQ(string_valid, 1);
    EXPECT_STREQ(d, "CO");  // bounded by its size
    EXPECT_STREQ(h, "host1");
    // The names kind carries a domain and a host but no identities, so the user and the group read
    // as nobody.
    EXPECT_STREQ(strings.user, "nobody");
    EXPECT_STREQ(strings.group, "nobody");
    EXPECT_EQ(strings.ngroups, 0);
    credutl_free_string_credentials(&strings);

    auth.kind = CREDUTL_AUTH_TORVANE_CREDS;
    // Writable arrays rather than literals, because the credential fields are pointers to
    // non-const char.
    char user[] = "CORP\\smith", group[] = "CORP\\dev", g0[] = "CORP\\qa";
    auth.credentials.user = user;
    auth.credentials.group = group;
    auth.credentials.ngroups = 1;
    auth.credentials.groups[0] = g0;
    ASSERT_EQ(credutl_crack_client(&client, &sid_valid, &string_valid, &creds, &strings, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(string_valid, 1);
    EXPECT_STREQ(strings.user, user);
    // The strings must not alias the caller's auth record, as credutl_free_string_credentials
    // releases them; after that call the user pointer is null again.
    EXPECT_NE(strings.user, user);  // a copy of its own
    EXPECT_STREQ(strings.groups[0], g0);
    credutl_free_string_credentials(&strings);
    EXPECT_EQ(strings.user, nullptr);
}

// The first slash or backslash divides the name, so "A/b\c" keeps "b\c" as its account. A leading
// separator means an empty domain, which is distinct from "<unknown>" for no separator at all.
TEST_F(CredClient, FqNames) {
    struct {
        const char* name;
        const char* domain;
        const char* account;
    } cases[] = {
        {"CORP\\smith", "CORP", "smith"},
        {"smith", "<unknown>", "smith"},
        {"CORP/", "CORP", ""},
        {"", "<unknown>", ""},
        {"A/b\\c", "A", "b\\c"},
        {"\\x", "", "x"},
    };
    for (const auto& c : cases) {
        char domain[64] = "?", account[64] = "?";
        credutl_crack_fq_name(c.name, domain, sizeof(domain), account, sizeof(account));
        EXPECT_STREQ(domain, c.domain) << c.name;
        EXPECT_STREQ(account, c.account) << c.name;
    }
    // The two buffers have different sizes to show that each part is cut to its own limit: two
    // characters of the domain, three of the account.
    char domain[3], account[4];
    credutl_crack_fq_name("LONGDOMAIN\\longaccount", domain, sizeof(domain), account, sizeof(account));
    EXPECT_STREQ(domain, "LO");
    EXPECT_STREQ(account, "lon");
}

// The split is at the first slash, so "a/b/c" gives host "b/c". A name without a slash is taken as
// the host, and a null name gives two empty strings.
TEST_F(CredClient, MachineNames) {
    struct {
        const char* machname;
        const char* domain;
        const char* host;
    } cases[] = {
        {"CORP/host1", "CORP", "host1"},
        {"host1", "", "host1"},
        {nullptr, "", ""},
        {"a/b/c", "a", "b/c"},
    };
    for (const auto& c : cases) {
        char domain[64] = "?", host[64] = "?";
        credutl_crack_authunix_machname(c.machname, domain, sizeof(domain), host, sizeof(host));
        EXPECT_STREQ(domain, c.domain) << (c.machname ? c.machname : "null");
        EXPECT_STREQ(host, c.host) << (c.machname ? c.machname : "null");
    }

    char out[CREDUTL_NAME_BUF_SIZE * 2];
    EXPECT_EQ(std::string(credutl_mk_authunix_machname(out, sizeof(out))),
              std::string(credutl_get_domain()) + "/" + this_host());
    EXPECT_EQ(std::string(credutl_get_domain()), acct_domain());

    testing::internal::CaptureStderr();
    char small[4];  // "/" and a host name take more already
    credutl_mk_authunix_machname(small, sizeof(small));
    std::string err = testing::internal::GetCapturedStderr();
    // When the name does not fit, the replacement text is written instead and is itself cut to the
    // buffer: three characters of it and the terminator. The message on standard error quotes it
    // in full.
    EXPECT_STREQ(small, "<cr");
    EXPECT_NE(err.find("exceed 4 bytes.  Using bogus string \"<credutl authunix machname too long>\""),
              std::string::npos)
        << err;
}

// The comparison looks at the account part alone, so a missing domain matches any other, and
// "CORP\" equals "OTHER\" because both accounts are empty.
TEST_F(CredClient, AccountNamesCompareExactly) {
    const char* same = "CORP\\smith";
    struct {
        const char* a;
        const char* b;
        int eq;
    } cases[] = {
        {same, same, 1},
        {"CORP\\smith", "OTHER\\SMITH", 0},  // account names keep their case here
        {"CORP\\smith", "OTHER\\smith", 1},  // the domains play no part
        {"corp\\smith", "CORP/smith", 1},
        {"smith", "CORP\\smith", 1},
        {"smith", "smithy", 0},
        {"CORP\\", "OTHER\\", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(credutl_string_eq(c.a, c.b), c.eq) << c.a << " " << c.b;
    const char* me = nt_get_process_user_name();
    ASSERT_NE(me, nullptr);
    // A null name on either side stands for the user of this process.
    EXPECT_EQ(credutl_string_eq(nullptr, me), 1);
    EXPECT_EQ(credutl_string_eq(me, nullptr), 1);
    EXPECT_EQ(credutl_string_eq(nullptr, "CORP\\no-such-user-here"), 0);
}

TEST_F(CredClient, StringCredentialsRoundTrip) {
    credutl_credentials_t ids{};
    ids.uid = 0;
    ids.gid = kProductGid;
    ids.ngroups = 3;
    ids.groups[0] = 0;
    ids.groups[1] = -2;
    ids.groups[2] = 987654;  // no such group
    credutl_string_credentials_t names{};
    ASSERT_EQ(credutl_credentials_to_string_credentials(&ids, &names), 0);
    const std::string root = acct_domain() + "\\root";
    EXPECT_EQ(std::string(names.user), root);
    EXPECT_EQ(std::string(names.group), acct_domain() + "\\adm");
    // Ids without a name become nobody but keep their place, so the count stays 3. This differs
    // from cracking a client, where nobody entries leave the list.
    ASSERT_EQ(names.ngroups, 3);
    // Gid 0 is named root just as uid 0 is; the way back below must still give the group SID for
    // it and the user SID for the user.
    EXPECT_EQ(std::string(names.groups[0]), root);
    EXPECT_STREQ(names.groups[1], "nobody");
    EXPECT_STREQ(names.groups[2], "nobody");

    credutl_sid_credentials_t sids{};
    ASSERT_EQ(credutl_string_credentials_to_sid_credentials(&names, &sids), 0);
    EXPECT_EQ(text(&sids.user), "NT:S-1-22-1-0");
    EXPECT_EQ(group_texts(sids), (std::vector<std::string>{gid_text(kProductGid), gid_text(0), "NOBODY", "NOBODY"}));

    credutl_string_credentials_t again{};
    ASSERT_EQ(credutl_sid_credentials_to_string_credentials(&sids, &again), 0);
    EXPECT_EQ(std::string(again.user), root);
    EXPECT_EQ(std::string(again.groups[0]), root);
    EXPECT_STREQ(again.groups[2], "nobody");

    credutl_string_credentials_t copy{};
    // The copy is released separately from its source at the end, so it has to own its strings.
    ASSERT_EQ(credutl_copy_string_credentials(&again, &copy), 0);
    EXPECT_EQ(copy.ngroups, 3);
    EXPECT_STREQ(copy.group, again.group);
    credutl_free_string_credentials(&names);
    credutl_free_string_credentials(&again);
    credutl_free_string_credentials(&copy);

    // Empty and missing names are nobody.
    credutl_string_credentials_t blanks{};
    char empty[] = "";
    blanks.user = empty;
    blanks.ngroups = 1;
    ASSERT_EQ(credutl_string_credentials_to_sid_credentials(&blanks, &sids), 0);
    EXPECT_EQ(text(&sids.user), "NOBODY");
    EXPECT_EQ(group_texts(sids), (std::vector<std::string>{"NOBODY", "NOBODY"}));
}

TEST_F(CredClient, DescriptionOfThisProcess) {
    credutl_auth_torvane_t auth;
    memset(&auth, 0x5a, sizeof(auth));
    // The request field starts out non-null so that the check for null below proves that the call
    // clears it.
    credutl_client_t client{0, nullptr, &auth};
    ASSERT_EQ(credutl_mk_client_torvane(CREDUTL_AUTH_TORVANE_CREDS, &auth, &client), 0);
    EXPECT_EQ(client.auth_family, static_cast<uint32_t>(CREDUTL_AUTH_FAMILY_TORVANE));
    EXPECT_EQ(client.auth_data, &auth);
    EXPECT_EQ(client.request, nullptr);
    EXPECT_EQ(std::string(auth.domain), acct_domain());
    EXPECT_EQ(std::string(auth.host), this_host());
    ASSERT_NE(auth.credentials.user, nullptr);
    // The null second name stands for the process user, so this checks that the description names
    // that user.
    EXPECT_EQ(credutl_string_eq(auth.credentials.user, nullptr), 1);
    // Freeing clears the auth record as well as the client, which is why the same two objects can
    // be filled again below.
    credutl_free_client(&client);
    EXPECT_EQ(client.auth_family, 0u);
    EXPECT_EQ(auth.credentials.user, nullptr);
    EXPECT_STREQ(auth.domain, "");

    // The names kind leaves the credentials unset, in contrast to the first call.
    ASSERT_EQ(credutl_mk_client_torvane(CREDUTL_AUTH_TORVANE_NAMES, &auth, &client), 0);
    EXPECT_EQ(auth.credentials.user, nullptr);
    credutl_free_client(&client);
}

TEST_F(CredClient, WellKnownGroupsLeave) {
    credutl_sid_credentials_t c{};
    c.ngroups = 3;
    credutl_gid_to_sid(&c.groups[0], kOtherGid);
    // S-1-1-0 sits between two ordinary groups, so the check also covers that the entries after it
    // move up and the order is kept. The zeroed primary group reads as nobody.
    acct_sid everyone = acct_sid_of("S-1-1-0");
    credutl_nt_sid_to_sid(everyone.data(), &c.groups[1]);
    credutl_gid_to_sid(&c.groups[2], kProductGid);
    ASSERT_EQ(credutl_remove_well_known_groups(&c), 0);
    EXPECT_EQ(group_texts(c), (std::vector<std::string>{"NOBODY", gid_text(kOtherGid), gid_text(kProductGid)}))
        << text(&c.group);
}

// ---- The privileged caller ----

class PrivilegedCaller : public CredClient {
protected:
    int privileged(const credutl_client_t* client) {
        // If the call left the output alone, -1 would be returned, which matches no expected
        // value.
        int out = -1;
        EXPECT_EQ(credutl_client_is_privileged(client, &out), 0);
        return out;
    }
};

TEST_F(PrivilegedCaller, OnlyLocalCallersHoldingTheProductGroup) {
    const std::string mine = "CORP/" + this_host();
    // The product group counts in the list and as the primary group. The third row shows that gid
    // 0 gives no privilege, the last that holding the group and naming this host do not help a
    // remote caller.
    struct {
        bool local;
        const char* machname;
        int32_t gid;
        std::vector<int32_t> gids;
        int privileged;
    } cases[] = {
        {true, "CORP/elsewhere", kOtherGid, {kProductGid}, 1},
        {true, "CORP/elsewhere", kProductGid, {}, 1},
        {true, mine.c_str(), kOtherGid, {0}, 0},
        {false, mine.c_str(), kProductGid, {kProductGid}, 0},  // a caller from another host never is
    };
    for (auto& c : cases) {
        fake_request r = unix_request(c.local, c.machname, 1000, c.gid, c.gids);
        // Runs after r has reached its place in this loop turn, since the pointers refer to its
        // own members.
        settle(&r);
        credutl_client_t client{CREDUTL_AUTH_FAMILY_ONC, &r};
        EXPECT_EQ(privileged(&client), c.privileged) << c.local << " " << c.machname;
    }
    // A null client cracks to nobody and holds no product group, so the result is 0 with a
    // successful status.
    EXPECT_EQ(privileged(nullptr), 0);
}

TEST_F(PrivilegedCaller, StringCredentialsNeedTheRequestAndTheExactName) {
    const std::string product = acct_domain() + "\\adm";
    const std::string lower_domain = [&] {
        std::string s = product;
        // Lowers the whole name, which suits the exact account comparison because "adm" is lower
        // case already. The cast avoids passing a negative char to tolower.
        for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return s;
    }();
    // The requests serve to say where the caller is; their own gids are 0 and the identities
    // tested come from the string credentials.
    fake_request local_request = unix_request(true, "", 0, 0, {});
    fake_request remote_request = unix_request(false, "", 0, 0, {});
    struct {
        std::string group;
        fake_request* request;
        int privileged;
    } cases[] = {
        {product, &local_request, 1},
        {lower_domain, &local_request, 1},             // domains compare without case
        {acct_domain() + "\\ADM", &local_request, 0},  // account names exactly
        {"OTHERDOM\\adm", &local_request, 0},          // another domain's group
        {"adm", &local_request, 0},                    // "<unknown>" is no domain of ours
        {product, &remote_request, 0},
        {product, nullptr, 0},  // no request handed over: remote
    };
    for (auto& c : cases) {
        credutl_auth_torvane_t auth{};
        auth.kind = CREDUTL_AUTH_TORVANE_CREDS;
        char user[] = "someone";
        char other[] = "CORP\\dev";
        auth.credentials.user = user;
        auth.credentials.group = other;
        auth.credentials.ngroups = 2;
        auth.credentials.groups[0] = other;
        // The tested name is the last of the groups, behind an unrelated primary group and first
        // entry, so a match requires the whole list to be searched.
        auth.credentials.groups[1] = c.group.data();
        credutl_client_t client{CREDUTL_AUTH_FAMILY_TORVANE, &auth, c.request};
        EXPECT_EQ(privileged(&client), c.privileged) << c.group << " " << (c.request != nullptr);
    }
}

}  // namespace
