// Helpers of the identity tests: SIDs as texts and bytes, and a token of the
// test's own making for the token injection hook.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/token.h"

using acct_sid = std::vector<uint8_t>;

// S-1-22-1-<uid> / S-1-22-2-<gid>.
acct_sid acct_user_sid(uint32_t uid);
acct_sid acct_group_sid(uint32_t gid);
// A SID from its text (S-1-...).
acct_sid acct_sid_of(const char* text);
// The text of a SID, "<null>" for null.
std::string acct_sid_text(PSID sid);
// The short host name in upper case (the account domain).
std::string acct_domain();

// A token to inject: user, primary group, groups with attributes, privileges.
struct acct_token {
    acct_sid user;
    acct_sid primary;
    std::vector<std::pair<acct_sid, DWORD>> groups;
    std::vector<LUID_AND_ATTRIBUTES> privileges;
    LUID logon{1234, 1};

    acct_token(uint32_t uid, uint32_t gid);
    acct_token& group(acct_sid sid,
                      DWORD attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED);
    acct_token& privilege(const char* name, DWORD attributes);
    // Makes this the process token (copied; later changes need another call).
    void inject();
};

// The texts of a list of SIDs.
std::vector<std::string> acct_texts(const std::vector<PSID>& sids);
