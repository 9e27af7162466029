// Tokens, privileges and the system's own security descriptors.
#include "lib/nt/nttoken.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/nt/ntacct.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntutil.h"

namespace {

// Enables and restores the take-ownership and restore privileges on the token in force, reads
// privilege and logon facts from tokens, and builds security descriptors. The owner-privilege
// calls share one cached answer, g_owner, which compute_owner_state fills under the library lock
// and an account-cache reset clears. An enabling call hands back the previous state, which the
// caller passes to a restore call when the work is done. Private descriptors sit in g_private
// under a mutex of its own and stay there, because callers hold pointers into them.
bool same_luid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// The owner-privilege state, under the library lock.
struct OwnerState {
    // Tells "not looked up yet" from "looked up, and the answer is no"; without it a token lacking
    // the privileges would be read again on each call.
    bool computed = false;
    bool holds = false;
    LUID take_ownership{};
    LUID restore{};
    bool has_take_ownership = false;
    bool has_restore = false;
    DWORD take_ownership_attributes = 0;
    DWORD restore_attributes = 0;
};
OwnerState g_owner;

// Puts computed back to false, so the next nt_holds_owner_privileges reads the token afresh.
void forget_owner_state() { g_owner = OwnerState{}; }

std::once_flag g_token_reset_once;

void register_token_reset() {
    // nt_holds_owner_privileges comes through here on each call; the once flag keeps the reset
    // from being registered again every time.
    std::call_once(g_token_reset_once, [] { nt_add_account_cache_reset(forget_owner_state); });
}

// Under the library lock.
void compute_owner_state() {
    g_owner = OwnerState{};
    // The state counts as computed from here on: a failure answers 0 for good.
    g_owner.computed = true;
    if (!LookupPrivilegeValueA(nullptr, SE_TAKE_OWNERSHIP_NAME, &g_owner.take_ownership) ||
        !LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &g_owner.restore)) {
        nt_trace_failure("nttoken", "LookupPrivilegeValue", GetLastError(), __LINE__);
        return;
    }
    HANDLE token;
    if (nt_open_token(TOKEN_QUERY, nullptr, &token) != 0) return;
    void* info = nullptr;
    DWORD status = nt_get_token_information(TokenPrivileges, token, &info);
    CloseHandle(token);
    if (status != 0) return;
    const auto* privileges = static_cast<TOKEN_PRIVILEGES*>(info);
    // A token lists the privileges it holds whether or not they are enabled, so being in the list
    // decides the has_ flags, and the enabled bit is kept apart in the attributes.
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
        if (same_luid(p.Luid, g_owner.take_ownership)) {
            g_owner.has_take_ownership = true;
            g_owner.take_ownership_attributes = p.Attributes;
        } else if (same_luid(p.Luid, g_owner.restore)) {
            g_owner.has_restore = true;
            g_owner.restore_attributes = p.Attributes;
        }
    }
    free(info);
    g_owner.holds = g_owner.has_take_ownership && g_owner.has_restore;
}

// The token in force opened for adjusting and query; null on failure.
HANDLE open_for_adjust() {
    HANDLE token;
    // The caller closes the handle.
    return nt_open_token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, nullptr, &token) == 0 ? token : nullptr;
}

// ---------------------------------------------------------------------------
// Descriptors.
// ---------------------------------------------------------------------------

struct PrivateSd {
    // Mask and mode together are the key that nt_get_private_sd searches for.
    ACCESS_MASK mask = 0;
    int mode = 0;
    // The descriptor is in absolute form: it only points at the owner bytes and the access list.
    // Both must live as long as it does, and the owner vector must not be resized after the
    // descriptor is set up.
    SECURITY_DESCRIPTOR sd{};
    std::vector<uint8_t> owner;
    ACL* acl = nullptr;
    // LocalFree accepts null, so an object given up before its list was allocated can be destroyed
    // as well.
    ~PrivateSd() { LocalFree(acl); }
};

// Held over both the search and the build, so two threads asking for the same mask and mode cannot
// each add a descriptor.
std::mutex g_private_mu;
std::vector<std::unique_ptr<PrivateSd>> g_private;  // one per mask and mode, never rebuilt

struct AceSpec {
    bool deny;
    PSID sid;
};

std::unique_ptr<PrivateSd> build_private_sd(PSID user, ACCESS_MASK mask, int mode) {
    auto built = std::make_unique<PrivateSd>();
    built->mask = mask;
    built->mode = mode;
    // The SID is copied so that the descriptor does not depend on how long the caller's SID lives.
    built->owner.assign(static_cast<uint8_t*>(user), static_cast<uint8_t*>(user) + GetLengthSid(user));
    PSID owner = built->owner.data();
    if (!InitializeSecurityDescriptor(&built->sd, SECURITY_DESCRIPTOR_REVISION)) {
        nt_trace_failure("nttoken", "InitializeSecurityDescriptor", GetLastError(), __LINE__);
        return nullptr;
    }
    std::vector<AceSpec> entries;
    if (mode == 0) {
        PSID second = nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP);
        if (second == nullptr) second = nt_get_well_known_sid(NT_WKSID_LOCAL_SYSTEM);
        PSID system = nt_get_well_known_sid(NT_WKSID_LOCAL_SYSTEM);
        entries = {{false, owner}, {false, second}, {false, nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS)}};
        // When there is no product group, second already is local system, and this test keeps it
        // from being listed twice. It is also skipped when the owner is local system.
        if (!EqualSid(system, second) && !EqualSid(system, owner)) entries.push_back({false, system});
    } else {
        // Entries are checked in order, so the denial has to come first. With the user's entry
        // ahead of it, a network logon of that same user would be granted access before the denial
        // was reached.
        entries = {{true, nt_get_well_known_sid(NT_WKSID_NETWORK)}, {false, owner}};
    }
    DWORD size = sizeof(ACL);
    // Each entry takes 8 bytes (header and mask) plus its SID. In mode 1 with the 12-byte network
    // SID and a 28-byte user SID, the list needs 8 + 20 + 36 = 64 bytes. An invalid SID counts as
    // 0 here, since its length cannot be asked for.
    for (const AceSpec& e : entries) size += 8 + (IsValidSid(e.sid) ? GetLengthSid(e.sid) : 0);
    built->acl = static_cast<ACL*>(LocalAlloc(LPTR, size));
    if (built->acl == nullptr) {
        nt_trace_failure("nttoken", "LocalAlloc", GetLastError(), __LINE__);
        return nullptr;
    }
    if (!InitializeAcl(built->acl, size, ACL_REVISION)) {
        nt_trace_failure("nttoken", "InitializeAcl", GetLastError(), __LINE__);
        return nullptr;
    }
    for (const AceSpec& e : entries) {
        int ok = e.deny ? AddAccessDeniedAce(built->acl, ACL_REVISION, mask, e.sid)
                        : AddAccessAllowedAce(built->acl, ACL_REVISION, mask, e.sid);
        if (!ok) {
            nt_trace_failure("nttoken", e.deny ? "AddAccessDeniedAce" : "AddAccessAllowedAce", GetLastError(),
                             __LINE__);
            return nullptr;
        }
    }
    if (!IsValidAcl(built->acl)) {
        nt_trace_failure("nttoken", "IsValidAcl", GetLastError(), __LINE__);
        return nullptr;
    }
    // The 1 says that a list is present, the 0 that it was not supplied by a default.
    if (!SetSecurityDescriptorDacl(&built->sd, 1, built->acl, 0)) {
        nt_trace_failure("nttoken", "SetSecurityDescriptorDacl", GetLastError(), __LINE__);
        return nullptr;
    }
    if (!SetSecurityDescriptorOwner(&built->sd, owner, 0)) {
        nt_trace_failure("nttoken", "SetSecurityDescriptorOwner", GetLastError(), __LINE__);
        return nullptr;
    }
    if (!IsValidSecurityDescriptor(&built->sd)) {
        nt_trace_failure("nttoken", "IsValidSecurityDescriptor", GetLastError(), __LINE__);
        return nullptr;
    }
    return built;
}

PSECURITY_DESCRIPTOR g_open_sd = nullptr;  // under the library lock

}  // namespace

int nt_holds_owner_privileges() {
    register_token_reset();
    nt_lib_lock();
    if (!g_owner.computed) compute_owner_state();
    int holds = g_owner.holds;
    nt_lib_unlock();
    return holds;
}

int nt_enable_owner_privileges(nt_token_privileges_t* saved) {
    // The call also fills g_owner, whose LUIDs and attributes are read below, so it must come
    // before them.
    if (saved == nullptr || !nt_holds_owner_privileges()) return 0;
    nt_lib_lock();
    if ((g_owner.take_ownership_attributes & SE_PRIVILEGE_ENABLED) &&
        (g_owner.restore_attributes & SE_PRIVILEGE_ENABLED)) {
        // A count of 0 makes the later restore call do nothing, so privileges that were already on
        // stay on.
        saved->PrivilegeCount = 0;
        nt_lib_unlock();
        return 1;
    }
    HANDLE token = open_for_adjust();
    if (token == nullptr) {
        nt_lib_unlock();
        return 0;
    }
    // TOKEN_PRIVILEGES declares room for one entry; this struct has the same layout with room for
    // two, hence the cast below.
    struct {
        DWORD PrivilegeCount;
        LUID_AND_ATTRIBUTES Privileges[2];
    } wanted = {2, {{g_owner.take_ownership, SE_PRIVILEGE_ENABLED}, {g_owner.restore, SE_PRIVILEGE_ENABLED}}};
    // wanted now holds copies of the LUIDs, so the lock is not needed during the adjustment.
    nt_lib_unlock();
    DWORD returned = 0;
    int result = 0;
    if (!AdjustTokenPrivileges(token, 0, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), sizeof(*saved),
                               reinterpret_cast<TOKEN_PRIVILEGES*>(saved), &returned)) {
        nt_trace_failure("nttoken", "AdjustTokenPrivileges", GetLastError(), __LINE__);
    } else {
        // AdjustTokenPrivileges returns non-zero even when it could not set everything; only the
        // last error tells, so it is read before any other call. A partial result still counts as
        // success when the previous state lists at least one changed privilege.
        DWORD status = GetLastError();
        if (status == ERROR_SUCCESS)
            result = 1;
        else if (status == ERROR_NOT_ALL_ASSIGNED && saved->PrivilegeCount != 0)
            result = 1;
        else
            nt_trace_failure("nttoken", "AdjustTokenPrivileges", status, __LINE__);
    }
    CloseHandle(token);
    return result;
}

void nt_restore_privileges(nt_token_privileges_t* saved) {
    if (saved == nullptr || saved->PrivilegeCount == 0) return;
    HANDLE token = open_for_adjust();
    if (token == nullptr) return;
    // A non-zero return alone does not prove that the whole state was applied, so the last error
    // is checked too. No previous state is asked for.
    if (!AdjustTokenPrivileges(token, 0, reinterpret_cast<TOKEN_PRIVILEGES*>(saved), 0, nullptr, nullptr) ||
        GetLastError() != ERROR_SUCCESS)
        nt_trace_failure("nttoken", "AdjustTokenPrivileges", GetLastError(), __LINE__);
    CloseHandle(token);
}

void nt_restore_owner_privileges(nt_token_privileges_t* saved) { nt_restore_privileges(saved); }

void nt_restore_take_ownership(nt_token_privileges_t* saved) { nt_restore_privileges(saved); }

int nt_enable_take_ownership(nt_token_privileges_t* saved) {
    LUID luid;
    if (!LookupPrivilegeValueA(nullptr, SE_TAKE_OWNERSHIP_NAME, &luid)) {
        nt_trace_failure("nttoken", "LookupPrivilegeValue", GetLastError(), __LINE__);
        return 0;
    }
    HANDLE token = open_for_adjust();
    if (token == nullptr) return 0;
    TOKEN_PRIVILEGES wanted = {1, {{luid, SE_PRIVILEGE_ENABLED}}};
    DWORD returned = 0;
    int result = 0;
    // With saved null the length is 0, and no previous state is written. A token that does not
    // hold the privilege ends with ERROR_NOT_ALL_ASSIGNED, which gives 0.
    if (AdjustTokenPrivileges(token, 0, &wanted, saved != nullptr ? sizeof(*saved) : 0,
                              reinterpret_cast<TOKEN_PRIVILEGES*>(saved), &returned) &&
        GetLastError() == ERROR_SUCCESS) {
        // Asks the token itself whether the privilege is now enabled, so the answer does not rest
        // on the adjustment's return value alone.
        PRIVILEGE_SET check = {1, PRIVILEGE_SET_ALL_NECESSARY, {{luid, 0}}};
        int held = 0;
        result = PrivilegeCheck(token, &check, &held) && held;
    }
    CloseHandle(token);
    return result;
}

int nt_has_create_global_privilege() {
    LUID luid;
    if (!LookupPrivilegeValueA(nullptr, SE_CREATE_GLOBAL_NAME, &luid)) {
        nt_trace_failure("nttoken", "LookupPrivilegeValue", GetLastError(), __LINE__);
        return 0;
    }
    HANDLE token;
    if (nt_open_token(TOKEN_QUERY, nullptr, &token) != 0) return 0;
    void* info = nullptr;
    DWORD status = nt_get_token_information(TokenPrivileges, token, &info);
    CloseHandle(token);
    if (status != 0) return 0;
    const auto* privileges = static_cast<TOKEN_PRIVILEGES*>(info);
    int held = 0;
    // Being listed is enough: the attributes are not looked at, so a disabled privilege counts as
    // held.
    for (DWORD i = 0; i < privileges->PrivilegeCount && !held; ++i)
        held = same_luid(privileges->Privileges[i].Luid, luid);
    free(info);
    return held;
}

uint64_t nt_get_process_logon_id(DWORD pid) {
    HANDLE process = OpenProcess(READ_CONTROL | PROCESS_QUERY_INFORMATION, 0, pid);
    if (process == nullptr) {
        // Being refused is a normal outcome for another user's process, so it gives 0 without a
        // trace; other errors are traced.
        if (GetLastError() != ERROR_ACCESS_DENIED) nt_trace_failure("nttoken", "OpenProcess", GetLastError(), __LINE__);
        return 0;
    }
    HANDLE token;
    if (!OpenProcessToken(process, TOKEN_READ, &token)) {
        if (GetLastError() != ERROR_ACCESS_DENIED)
            nt_trace_failure("nttoken", "OpenProcessToken", GetLastError(), __LINE__);
        CloseHandle(process);
        return 0;
    }
    TOKEN_STATISTICS stats{};
    DWORD returned = 0;
    uint64_t id = 0;
    // HighPart is signed and goes through uint32_t first, so a negative value does not spread ones
    // over the upper half. High 1 and low 0x3E7 give 0x1000003E7.
    if (GetTokenInformation(token, TokenStatistics, &stats, sizeof(stats), &returned))
        id = (static_cast<uint64_t>(static_cast<uint32_t>(stats.AuthenticationId.HighPart)) << 32) |
             stats.AuthenticationId.LowPart;
    CloseHandle(token);
    CloseHandle(process);
    return id;
}

int nt_dup_token_as_primary(HANDLE* out) {
    if (out == nullptr) return -1;
    *out = INVALID_HANDLE_VALUE;
    const DWORD access = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;
    HANDLE thread_token;
    // The 1 has the access check made as the process and not as the impersonated user, who may
    // lack the right to open the token. A thread without a token of its own is no failure: the
    // result is 0, and the caller must look at *out to tell the cases apart.
    if (!OpenThreadToken(GetCurrentThread(), access, 1, &thread_token))
        return GetLastError() == ERROR_NO_TOKEN ? 0 : -1;
    HANDLE primary;
    int result = -1;
    // The new token is independent of the thread's, which is closed below; the caller owns *out
    // and closes it.
    if (DuplicateTokenEx(thread_token, access, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
        *out = primary;
        result = 0;
    }
    CloseHandle(thread_token);
    return result;
}

PSECURITY_DESCRIPTOR nt_get_private_sd(ACCESS_MASK mask, int mode) {
    PSID user = nullptr;
    if (!nt_get_process_user_sid(&user)) return nullptr;
    std::lock_guard<std::mutex> guard(g_private_mu);
    for (const auto& sd : g_private)
        if (sd->mask == mask && sd->mode == mode) return &sd->sd;
    std::unique_ptr<PrivateSd> built = build_private_sd(user, mask, mode);
    if (built == nullptr) return nullptr;
    // The vector may move its elements when it grows, but those are only pointers; the PrivateSd
    // objects stay put, so descriptors handed out earlier remain valid.
    g_private.push_back(std::move(built));
    return &g_private.back()->sd;
}

PSECURITY_DESCRIPTOR nt_get_open_sd() {
    nt_lib_lock();
    // Only a fully built descriptor is stored, so after a failure the pointer is still null and
    // the next call tries again.
    if (g_open_sd == nullptr) {
        PSECURITY_DESCRIPTOR sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
        if (sd != nullptr && InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(sd, 1, nullptr, 0))
            g_open_sd = sd;
        else
            LocalFree(sd);
    }
    PSECURITY_DESCRIPTOR result = g_open_sd;
    nt_lib_unlock();
    return result;
}
