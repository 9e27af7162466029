// The token records of token.cpp and the process token they make, shared
// with the test library (platform/testing), which replaces the process
// token. No program includes this header: a program has no way to give the
// process another identity.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/token.h"

namespace token_int {

using SidBytes = std::vector<uint8_t>;

struct Group {
    SidBytes sid;
    DWORD attributes;
};

struct TokenRecord {
    mutable std::mutex mu;
    SidBytes user;
    SidBytes primary_group;
    std::vector<Group> groups;
    std::vector<LUID_AND_ATTRIBUTES> privileges;
    LUID token_id{};
    LUID authentication_id{};
    LUID modified_id{};
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
};
using TokenPtr = std::shared_ptr<TokenRecord>;

// A new locally unique identifier.
LUID new_luid();
// The bytes of a valid SID.
SidBytes sid_bytes(PSID sid);

// The process token, under g_process_mu; null until the first opening
// builds it from the process's credentials.
extern std::mutex g_process_mu;
extern TokenPtr g_process_token;

}  // namespace token_int
