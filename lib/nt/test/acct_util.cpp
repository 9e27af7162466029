// Helpers of the identity tests.
#include "lib/nt/test/acct_util.h"

#include <cstdlib>

#include "lib/nt/ntutil.h"
#include "platform/testing/platform_testing.h"

// Makes up SIDs and whole tokens, so that an identity test can run as an account that need not
// exist. SIDs are kept as byte vectors cut down to the length GetLengthSid reports, and acct_token
// gathers them until inject() passes pointers into those vectors to the token hook. A bad SID text
// or an unknown privilege name aborts the process, since both are fixed inputs of a test.
acct_sid acct_user_sid(uint32_t uid) {
    acct_sid sid(POSIX_SID_SIZE);
    posix_id_to_sid(POSIX_SID_USER, uid, sid.data(), static_cast<DWORD>(sid.size()));
    sid.resize(GetLengthSid(sid.data()));
    return sid;
}

acct_sid acct_group_sid(uint32_t gid) {
    acct_sid sid(POSIX_SID_SIZE);
    posix_id_to_sid(POSIX_SID_GROUP, gid, sid.data(), static_cast<DWORD>(sid.size()));
    sid.resize(GetLengthSid(sid.data()));
    return sid;
}

// Copies the parsed SID into a vector before FreeSid, so the result owns its bytes and the caller
// frees nothing.
acct_sid acct_sid_of(const char* text) {
    PSID sid = nullptr;
    if (nt_str_to_sid(text, &sid) != 0) abort();
    auto* p = static_cast<uint8_t*>(sid);
    acct_sid out(p, p + GetLengthSid(sid));
    FreeSid(sid);
    return out;
}

std::string acct_sid_text(PSID sid) {
    if (sid == nullptr) return "<null>";
    char buf[128];
    return sid_to_string(sid, buf, sizeof(buf)) ? buf : "<invalid>";
}

std::string acct_domain() {
    char buf[256];
    sid_account_domain_name(buf, sizeof(buf));
    return buf;
}

acct_token::acct_token(uint32_t uid, uint32_t gid) : user(acct_user_sid(uid)), primary(acct_group_sid(gid)) {}

// Returns the token itself so that calls can be chained in front of inject().
acct_token& acct_token::group(acct_sid sid, DWORD attributes) {
    groups.emplace_back(std::move(sid), attributes);
    return *this;
}

acct_token& acct_token::privilege(const char* name, DWORD attributes) {
    LUID luid{};
    if (!LookupPrivilegeValueA(nullptr, name, &luid)) abort();
    privileges.push_back({luid, attributes});
    return *this;
}

void acct_token::inject() {
    std::vector<SID_AND_ATTRIBUTES> list;
    // These entries point into the vectors held by groups, so groups must not change until the
    // injection call has returned.
    for (auto& g : groups) list.push_back({g.first.data(), g.second});
    token_spec_t spec = {user.data(),
                         primary.data(),
                         static_cast<DWORD>(list.size()),
                         list.data(),
                         static_cast<DWORD>(privileges.size()),
                         privileges.data(),
                         logon};
    token_inject_for_test(&spec);
}

std::vector<std::string> acct_texts(const std::vector<PSID>& sids) {
    std::vector<std::string> out;
    for (PSID s : sids) out.push_back(acct_sid_text(s));
    return out;
}
