// Access tokens built from POSIX credentials.
#include "platform/token.h"

#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/nss.h"
#include "platform/token_int.h"

using token_int::Group;
using token_int::new_luid;
using token_int::sid_bytes;
using token_int::SidBytes;
using token_int::TokenPtr;
using token_int::TokenRecord;

namespace token_int {

namespace {
// Starts above the privilege values in kPrivileges, which run from 2 to 30. Atomic, because tokens
// are made and changed under different locks.
std::atomic<DWORD> g_next_luid{0x10000};
}  // namespace

// The count fills the low part alone, so ids are distinct until 32 bits wrap around.
LUID new_luid() { return LUID{g_next_luid.fetch_add(1), 0}; }

// Reads the length out of the SID itself, so the caller must pass a valid one. The copy owns its
// bytes.
SidBytes sid_bytes(PSID sid) {
    auto* p = static_cast<const uint8_t*>(sid);
    return SidBytes(p, p + GetLengthSid(sid));
}

// Guards which record is the process token. What is inside a record is guarded by that record's
// own mu.
std::mutex g_process_mu;
// Null means not built yet: process_token then makes one from the credentials and keeps it here.
TokenPtr g_process_token;

}  // namespace token_int

namespace {

using token_int::g_process_mu;
using token_int::g_process_token;

// Process ids and the thread's pseudo handle value, as Windows has them.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
// These two values are compared directly and stand for no object in the handle table, so each
// function that takes a handle has to deal with them before a look-up.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Capability bits of CAP_CHOWN and CAP_FOWNER.
constexpr uint64_t kOwnerCaps = (uint64_t{1} << 0) | (uint64_t{1} << 3);

// Privilege identifiers (the Windows values).
struct PrivilegeName {
    const char* name;
    DWORD value;
};
// The value is stored with each name, not taken from its position, so the order of the rows
// carries no meaning.
constexpr PrivilegeName kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},
    {"SeAssignPrimaryTokenPrivilege", 3},
    {"SeLockMemoryPrivilege", 4},
    {"SeIncreaseQuotaPrivilege", 5},
    {"SeMachineAccountPrivilege", 6},
    {"SeTcbPrivilege", 7},
    {"SeSecurityPrivilege", 8},
    {"SeTakeOwnershipPrivilege", 9},
    {"SeLoadDriverPrivilege", 10},
    {"SeSystemProfilePrivilege", 11},
    {"SeSystemtimePrivilege", 12},
    {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14},
    {"SeCreatePagefilePrivilege", 15},
    {"SeCreatePermanentPrivilege", 16},
    {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},
    {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},
    {"SeAuditPrivilege", 21},
    {"SeSystemEnvironmentPrivilege", 22},
    {"SeChangeNotifyPrivilege", 23},
    {"SeRemoteShutdownPrivilege", 24},
    {"SeUndockPrivilege", 25},
    {"SeSyncAgentPrivilege", 26},
    {"SeEnableDelegationPrivilege", 27},
    {"SeManageVolumePrivilege", 28},
    {"SeImpersonatePrivilege", 29},
    {"SeCreateGlobalPrivilege", 30},
};
// These must match the rows above: callers get a value by name from LookupPrivilegeValueA, and
// find_privilege then compares it with what build_token stored.
constexpr DWORD kTakeOwnership = 9, kRestore = 18, kChangeNotify = 23, kCreateGlobal = 30;

bool same_luid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

SidBytes token_posix_sid(int kind, uint32_t id) {
    SidBytes out(POSIX_SID_SIZE);
    posix_id_to_sid(kind, id, out.data(), static_cast<DWORD>(out.size()));
    // Cut to the real length because SIDs are compared as whole vectors; spare bytes at the end
    // would make equal SIDs differ.
    out.resize(GetLengthSid(out.data()));
    return out;
}

SidBytes token_make_sid(uint8_t authority, std::initializer_list<DWORD> subs) {
    SidBytes out(GetSidLengthRequired(static_cast<uint8_t>(subs.size())));
    // The authority is a six-byte big-endian number, so a small one sits in the last byte. With
    // authority 5 and the subauthorities 32 and 544 the result is S-1-5-32-544.
    const SID_IDENTIFIER_AUTHORITY auth = {{0, 0, 0, 0, 0, authority}};
    InitializeSid(out.data(), &auth, static_cast<uint8_t>(subs.size()));
    DWORD i = 0;
    for (DWORD s : subs) *GetSidSubAuthority(out.data(), i++) = s;
    return out;
}

TokenPtr copy_token(const TokenRecord& from) {
    auto to = std::make_shared<TokenRecord>();
    // Just the source is locked, since no one else can see the new record yet.
    std::lock_guard<std::mutex> guard(from.mu);
    to->user = from.user;
    to->primary_group = from.primary_group;
    to->groups = from.groups;
    to->privileges = from.privileges;
    to->authentication_id = from.authentication_id;
    to->type = from.type;
    to->level = from.level;
    // The copy is a token of its own and gets a new id, but it keeps the authentication id because
    // it belongs to the same logon.
    to->token_id = new_luid();
    to->modified_id = to->token_id;
    return to;
}

// The credentials of a process as the token needs them.
struct ProcessCreds {
    uid_t euid = 0;
    gid_t egid = 0;
    std::vector<gid_t> groups;
    uint64_t cap_effective = 0;
    uint32_t session = 0;
};

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

uint32_t session_of(pid_t pid) {
    std::ifstream in(proc_path(pid, "sessionid"));
    unsigned long id = 0;
    // 4294967295 is the audit layer's "unset".
    if (in >> id && id != 0xffffffffUL) return static_cast<uint32_t>(id);
    // Reached when the session file cannot be read or holds the unset value. The POSIX session id
    // stands in for it, and 0 if that fails too.
    pid_t sid = getsid(pid);
    return sid < 0 ? 0 : static_cast<uint32_t>(sid);
}

// From /proc/<pid>/status: effective ids, groups and effective capabilities.
bool read_status(pid_t pid, ProcessCreds& out) {
    std::ifstream in(proc_path(pid, "status"));
    if (!in) return false;
    bool uid = false, gid = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        unsigned long a = 0, b = 0;
        // The line gives the real id first and the effective id second, so b is the one kept:
        // "Uid: 1000 0 0 0" yields 0.
        if (key == "Uid:" && (fields >> a >> b)) {
            out.euid = static_cast<uid_t>(b);
            uid = true;
        } else if (key == "Gid:" && (fields >> a >> b)) {
            out.egid = static_cast<gid_t>(b);
            gid = true;
        } else if (key == "Groups:") {
            while (fields >> a) out.groups.push_back(static_cast<gid_t>(a));
        } else if (key == "CapEff:") {
            std::string hex;
            fields >> hex;
            // The mask is printed in hexadecimal without a prefix. If the line is absent the mask
            // stays 0, which costs the token its owner privileges but is no failure.
            out.cap_effective = strtoull(hex.c_str(), nullptr, 16);
        }
    }
    // Both ids are required, since 0 left over from a missing line would pass for root.
    return uid && gid;
}

bool own_creds(ProcessCreds& out) {
    out.euid = geteuid();
    out.egid = getegid();
    // The first call asks for the count alone. The second may return fewer, hence the second
    // resize; if the list has grown in between, it fails and so does this function.
    int n = getgroups(0, nullptr);
    if (n < 0) return false;
    out.groups.resize(static_cast<size_t>(n));
    n = getgroups(n, out.groups.data());
    if (n < 0) return false;
    out.groups.resize(static_cast<size_t>(n));
    ProcessCreds status;
    // System calls give the ids; the capabilities are read from /proc, and if that fails they stay
    // 0.
    if (read_status(getpid(), status)) out.cap_effective = status.cap_effective;
    out.session = session_of(getpid());
    return true;
}

TokenPtr build_token(const ProcessCreds& creds) {
    auto token = std::make_shared<TokenRecord>();
    constexpr DWORD kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    token->user = token_posix_sid(POSIX_SID_USER, creds.euid);
    token->primary_group = token_posix_sid(POSIX_SID_GROUP, creds.egid);
    // The first entry for a SID wins, so a group that is both supplementary and effective appears
    // once.
    auto add = [&](SidBytes sid, DWORD attributes) {
        for (const Group& g : token->groups)
            if (g.sid == sid) return;
        token->groups.push_back({std::move(sid), attributes});
    };
    for (gid_t gid : creds.groups) add(token_posix_sid(POSIX_SID_GROUP, gid), kEnabled);
    // Added even when getgroups does not list it, so that the primary group is among the token's
    // groups.
    add(token_posix_sid(POSIX_SID_GROUP, creds.egid), kEnabled);
    add(token_make_sid(1, {0}), kEnabled);                                              // Everyone
    add(token_make_sid(5, {11}), kEnabled);                                             // Authenticated Users
    if (creds.euid == 0) add(token_make_sid(5, {32, 544}), kEnabled | SE_GROUP_OWNER);  // Administrators
    token->privileges.push_back({{kChangeNotify, 0}, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT});
    // Both capabilities are needed: the mask is binary 1001, so a process with CAP_CHOWN alone
    // (0001) gets neither privilege.
    if ((creds.cap_effective & kOwnerCaps) == kOwnerCaps) {
        // Held but not enabled: the attributes are 0 until AdjustTokenPrivileges turns the
        // privilege on, and PrivilegeCheck does not count it before that.
        token->privileges.push_back({{kTakeOwnership, 0}, 0});
        token->privileges.push_back({{kRestore, 0}, 0});
    }
    if (creds.euid == 0)
        token->privileges.push_back({{kCreateGlobal, 0}, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT});
    // Root runs in the local system's logon session; others in their own.
    token->authentication_id = creds.euid == 0 ? LUID{SYSTEM_LUID_LOW, 0} : LUID{creds.session, 1};
    token->token_id = new_luid();
    // The two ids start equal. Later changes to the primary group or the privileges renew
    // modified_id alone.
    token->modified_id = token->token_id;
    return token;
}

TokenPtr process_token() {
    // Held while the token is built, so that two first callers end up sharing one record. A
    // failure is not stored, and the next call tries again.
    std::lock_guard<std::mutex> guard(g_process_mu);
    if (g_process_token == nullptr) {
        ProcessCreds creds;
        if (!own_creds(creds)) return nullptr;
        g_process_token = build_token(creds);
    }
    // Callers share this record, so a privilege adjusted through one handle shows through the
    // others opened on it.
    return g_process_token;
}

// The token this thread impersonates, or null. It shares the record with the handle it came from
// and keeps it alive after that handle is closed.
thread_local TokenPtr t_thread_token;

// The access mask belongs to the handle and the record is shared, so two handles to one token can
// allow different things.
struct TokenHandle : platform_object {
    TokenPtr token;
    DWORD access;
    TokenHandle(TokenPtr t, DWORD a) : token(std::move(t)), access(a) {}
};

// Holds the process's number, not the process: OpenProcessToken reads its credentials when it is
// called.
struct ProcessHandle : platform_object {
    pid_t pid;
    DWORD access;
    ProcessHandle(pid_t p, DWORD a) : pid(p), access(a) {}
};

// MAXIMUM_ALLOWED is turned into full access here, so token_of can test plain bits. Other masks
// are kept as asked.
DWORD effective_access(DWORD access) { return (access & MAXIMUM_ALLOWED) != 0 ? TOKEN_ALL_ACCESS : access; }

HANDLE open_token_handle(TokenPtr token, DWORD access) {
    return platform_handle_open(new TokenHandle(std::move(token), effective_access(access)));
}

// The token of a handle holding all of `need`; null with the last error set.
TokenHandle* token_of(HANDLE handle, DWORD need) {
    if (handle == kCurrentProcess || handle == kCurrentThread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The cast yields null for a handle of another kind, such as one from OpenProcess.
    auto* h = dynamic_cast<TokenHandle*>(platform_handle_object(handle));
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Every bit of need must be there: a handle with TOKEN_QUERY alone fails a call that needs
    // both query and adjust.
    if ((h->access & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return h;
}

// Returns the 0 that the API functions give on failure, so a caller can set the error and leave in
// one statement.
int token_fail(DWORD code) {
    SetLastError(code);
    return 0;
}

// Reports the size needed; false with ERROR_INSUFFICIENT_BUFFER when the
// caller's buffer cannot take it.
bool room_for(DWORD need, const void* buffer, DWORD length, DWORD* returned) {
    *returned = need;
    // The size has been stored by now, so a first call with a null buffer tells the caller how
    // much to allocate.
    if (buffer == nullptr || length < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

// The caller holds t.mu. SID pointers in the result point into the same buffer, so it must stay
// where it is while they are used; a copy of its bytes would still point to the old place.
int token_information(const TokenRecord& t, TOKEN_INFORMATION_CLASS cls, void* buffer, DWORD length, DWORD* returned) {
    auto* out = static_cast<uint8_t*>(buffer);
    switch (cls) {
    case TokenUser:
    case TokenOwner:
    case TokenPrimaryGroup: {
        // All three are one SID pointer followed by the SID.
        const SidBytes& sid = cls == TokenPrimaryGroup ? t.primary_group : t.user;
        const DWORD header = cls == TokenUser ? sizeof(TOKEN_USER) : sizeof(PSID);
        const DWORD need = header + static_cast<DWORD>(sid.size());
        if (!room_for(need, out, length, returned)) return 0;
        // Clearing the header also leaves the attributes of a TOKEN_USER at 0.
        memset(out, 0, header);
        memcpy(out + header, sid.data(), sid.size());
        PSID where = out + header;
        memcpy(out, &where, sizeof(where));  // User.Sid, Owner, PrimaryGroup all sit first
        return 1;
    }
    case TokenGroups: {
        const DWORD n = static_cast<DWORD>(t.groups.size());
        // An array of entries comes first, then the SIDs packed behind it. With 8-byte pointers,
        // two groups take 8 + 2 * 16 = 40 bytes of header; two 12-byte SIDs then start at 40 and
        // 52, and need is 64.
        DWORD header = static_cast<DWORD>(offsetof(TOKEN_GROUPS, Groups) + n * sizeof(SID_AND_ATTRIBUTES));
        // The structure declares one entry, so even an empty list takes its full size.
        if (header < sizeof(TOKEN_GROUPS)) header = sizeof(TOKEN_GROUPS);
        DWORD need = header;
        for (const Group& g : t.groups) need += static_cast<DWORD>(g.sid.size());
        if (!room_for(need, out, length, returned)) return 0;
        memset(out, 0, header);
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(out);
        groups->GroupCount = n;
        uint8_t* next = out + header;
        for (DWORD i = 0; i < n; ++i) {
            memcpy(next, t.groups[i].sid.data(), t.groups[i].sid.size());
            groups->Groups[i].Sid = next;
            groups->Groups[i].Attributes = t.groups[i].attributes;
            next += t.groups[i].sid.size();
        }
        return 1;
    }
    case TokenPrivileges: {
        const DWORD n = static_cast<DWORD>(t.privileges.size());
        // Four bytes of count and 12 for each privilege: three privileges need 40 bytes.
        DWORD need = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + n * sizeof(LUID_AND_ATTRIBUTES));
        if (need < sizeof(TOKEN_PRIVILEGES)) need = sizeof(TOKEN_PRIVILEGES);
        if (!room_for(need, out, length, returned)) return 0;
        memset(out, 0, need);
        auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(out);
        privileges->PrivilegeCount = n;
        for (DWORD i = 0; i < n; ++i) privileges->Privileges[i] = t.privileges[i];
        return 1;
    }
    case TokenType: {
        if (!room_for(sizeof(TOKEN_TYPE), out, length, returned)) return 0;
        memcpy(out, &t.type, sizeof(TOKEN_TYPE));
        return 1;
    }
    case TokenImpersonationLevel: {
        // Checked before the size, so a primary token gets this error and *returned is left
        // untouched.
        if (t.type != TokenImpersonation) return token_fail(ERROR_INVALID_PARAMETER);
        if (!room_for(sizeof(t.level), out, length, returned)) return 0;
        memcpy(out, &t.level, sizeof(t.level));
        return 1;
    }
    case TokenStatistics: {
        if (!room_for(sizeof(TOKEN_STATISTICS), out, length, returned)) return 0;
        // Filled in a local and copied as bytes, so the caller's buffer need not be aligned for
        // the structure.
        TOKEN_STATISTICS s{};
        s.TokenId = t.token_id;
        s.AuthenticationId = t.authentication_id;
        s.ExpirationTime = INT64_MAX;
        s.TokenType = t.type;
        s.ImpersonationLevel = t.level;
        s.GroupCount = static_cast<DWORD>(t.groups.size());
        s.PrivilegeCount = static_cast<DWORD>(t.privileges.size());
        s.ModifiedId = t.modified_id;
        memcpy(out, &s, sizeof(s));
        return 1;
    }
    default: return token_fail(ERROR_INVALID_PARAMETER);
    }
}

// The caller holds t.mu. The pointer is good until the privilege list changes, as an erase moves
// the later entries.
LUID_AND_ATTRIBUTES* find_privilege(TokenRecord& t, const LUID& luid) {
    for (LUID_AND_ATTRIBUTES& p : t.privileges)
        if (same_luid(p.Luid, luid)) return &p;
    return nullptr;
}

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcess; }

HANDLE GetCurrentThread() { return kCurrentThread; }

HANDLE OpenProcess(DWORD access, int, DWORD pid) {
    const pid_t p = static_cast<pid_t>(pid);
    // Signal 0 sends nothing and tests whether the process exists. Failures other than ESRCH, such
    // as EPERM, mean that it does, so a handle is still given; OpenProcessToken decides on the
    // rights.
    if (p <= 0 || (p != getpid() && kill(p, 0) != 0 && errno == ESRCH)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return platform_handle_open(new ProcessHandle(p, access));
}

int OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (token == nullptr) return token_fail(ERROR_INVALID_PARAMETER);
    pid_t pid = getpid();
    if (process != kCurrentProcess) {
        auto* h = dynamic_cast<ProcessHandle*>(platform_handle_object(process));
        if (h == nullptr) return token_fail(ERROR_INVALID_HANDLE);
        // Either of the two query rights is enough.
        if ((h->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0)
            return token_fail(ERROR_ACCESS_DENIED);
        pid = h->pid;
    }
    TokenPtr t;
    // A real handle to the own process leads to the same shared record as the pseudo handle does.
    if (pid == getpid()) {
        t = process_token();
        if (t == nullptr) return token_fail(ERROR_ACCESS_DENIED);
    } else {
        ProcessCreds creds;
        if (!read_status(pid, creds)) return token_fail(ERROR_INVALID_PARAMETER);
        // Unless the caller is root, the other process must run under the caller's effective user
        // id.
        if (geteuid() != 0 && creds.euid != geteuid()) return token_fail(ERROR_ACCESS_DENIED);
        creds.session = session_of(pid);
        // Built anew on each call and not cached, so changes made through this handle stay in this
        // record.
        t = build_token(creds);
    }
    *token = open_token_handle(std::move(t), access);
    return 1;
}

int OpenThreadToken(HANDLE thread, DWORD access, int, HANDLE* token) {
    if (token == nullptr || thread != kCurrentThread) return token_fail(ERROR_INVALID_PARAMETER);
    // There is no fall back to the process token: a caller that wants it must call
    // OpenProcessToken after this error.
    if (t_thread_token == nullptr) return token_fail(ERROR_NO_TOKEN);
    *token = open_token_handle(t_thread_token, access);
    return 1;
}

int SetThreadToken(HANDLE* thread, HANDLE token) {
    if (thread != nullptr && *thread != kCurrentThread) return token_fail(ERROR_INVALID_PARAMETER);
    // A null token ends the impersonation for this thread.
    if (token == nullptr) {
        t_thread_token.reset();
        return 1;
    }
    TokenHandle* h = token_of(token, TOKEN_IMPERSONATE);
    if (h == nullptr) return 0;
    // The record is shared, not copied, so later adjustments through the handle also change what
    // the thread runs with.
    t_thread_token = h->token;
    return 1;
}

int DuplicateTokenEx(HANDLE existing, DWORD access, void*, SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                     HANDLE* token) {
    if (token == nullptr) return token_fail(ERROR_INVALID_PARAMETER);
    TokenHandle* h = token_of(existing, TOKEN_DUPLICATE);
    if (h == nullptr) return 0;
    // A separate record, so adjusting the duplicate leaves the original as it was. Type and level
    // can be set without its lock because no handle leads to it yet.
    TokenPtr copy = copy_token(*h->token);
    copy->type = type;
    copy->level = level;
    *token = open_token_handle(std::move(copy), access == 0 ? h->access : access);
    return 1;
}

int GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* buffer, DWORD length, DWORD* returned) {
    if (returned == nullptr) return token_fail(ERROR_INVALID_PARAMETER);
    TokenHandle* h = token_of(token, TOKEN_QUERY);
    if (h == nullptr) return 0;
    // Held across both the sizing and the copying, so the size checked is the size written even if
    // another thread adjusts the token.
    std::lock_guard<std::mutex> guard(h->token->mu);
    return token_information(*h->token, cls, buffer, length, returned);
}

int SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, const void* buffer, DWORD length) {
    if (cls != TokenPrimaryGroup) return token_fail(ERROR_INVALID_PARAMETER);
    TokenHandle* h = token_of(token, TOKEN_ADJUST_DEFAULT);
    if (h == nullptr) return 0;
    if (buffer == nullptr || length < sizeof(TOKEN_PRIMARY_GROUP)) return token_fail(ERROR_INVALID_PARAMETER);
    PSID sid = static_cast<const TOKEN_PRIMARY_GROUP*>(buffer)->PrimaryGroup;
    if (!IsValidSid(sid)) return token_fail(ERROR_INVALID_SID);
    TokenRecord& t = *h->token;
    std::lock_guard<std::mutex> guard(t.mu);
    SidBytes wanted = sid_bytes(sid);
    // The new primary group must be the token's user or one of its groups; other SIDs are refused
    // and leave the token unchanged.
    bool known = wanted == t.user;
    for (const Group& g : t.groups) known = known || g.sid == wanted;
    if (!known) return token_fail(ERROR_INVALID_PRIMARY_GROUP);
    t.primary_group = std::move(wanted);
    t.modified_id = new_luid();
    return 1;
}

int LookupPrivilegeValueA(const char* system, const char* name, LUID* luid) {
    if (name == nullptr || luid == nullptr) return token_fail(ERROR_INVALID_PARAMETER);
    // A null or empty system name means this machine, the only one whose privileges are known
    // here.
    if (system != nullptr && system[0] != '\0') return token_fail(ERROR_NO_SUCH_PRIVILEGE);
    for (const PrivilegeName& p : kPrivileges) {
        if (strcasecmp(p.name, name) == 0) {
            *luid = LUID{p.value, 0};
            return 1;
        }
    }
    return token_fail(ERROR_NO_SUCH_PRIVILEGE);
}

int AdjustTokenPrivileges(HANDLE token, int disable_all, const TOKEN_PRIVILEGES* new_state, DWORD length,
                          TOKEN_PRIVILEGES* previous, DWORD* returned) {
    // Writing the previous state reveals what the token holds, so it takes the query right as
    // well.
    const DWORD need_access = TOKEN_ADJUST_PRIVILEGES | (previous != nullptr ? DWORD{TOKEN_QUERY} : DWORD{0});
    TokenHandle* h = token_of(token, need_access);
    if (h == nullptr) return 0;
    if (!disable_all && new_state == nullptr) return token_fail(ERROR_INVALID_PARAMETER);
    if (previous != nullptr && returned == nullptr) return token_fail(ERROR_INVALID_PARAMETER);
    TokenRecord& t = *h->token;
    std::lock_guard<std::mutex> guard(t.mu);

    // First the plan: which privileges change and how; nothing changes when
    // the previous state does not fit.
    struct Change {
        LUID luid;
        DWORD old_attributes;
        DWORD new_attributes;  // SE_PRIVILEGE_REMOVED: take it out
    };
    std::vector<Change> changes;
    bool not_all = false;
    if (disable_all) {
        for (const LUID_AND_ATTRIBUTES& p : t.privileges)
            if (p.Attributes & SE_PRIVILEGE_ENABLED)
                changes.push_back({p.Luid, p.Attributes, p.Attributes & ~SE_PRIVILEGE_ENABLED});
    } else {
        for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& want = new_state->Privileges[i];
            LUID_AND_ATTRIBUTES* have = find_privilege(t, want.Luid);
            if (have == nullptr) {
                // A privilege the token lacks does not stop the call: the others are still
                // adjusted, and the last error reports it at the end.
                not_all = true;
                continue;
            }
            DWORD attributes;
            // Removal takes precedence over enabling. Otherwise the enabled bit alone follows the
            // request: 3 (enabled, and by default) asked with 0 becomes 1, so the default bit
            // survives.
            if (want.Attributes & SE_PRIVILEGE_REMOVED)
                attributes = SE_PRIVILEGE_REMOVED;
            else
                attributes = (have->Attributes & ~SE_PRIVILEGE_ENABLED) | (want.Attributes & SE_PRIVILEGE_ENABLED);
            // The plan copies the id and attributes, since the entry that have points to may move
            // once something is erased.
            if (attributes != have->Attributes) changes.push_back({have->Luid, have->Attributes, attributes});
        }
    }
    if (previous != nullptr) {
        DWORD need =
            static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + changes.size() * sizeof(LUID_AND_ATTRIBUTES));
        if (need < sizeof(TOKEN_PRIVILEGES)) need = sizeof(TOKEN_PRIVILEGES);
        *returned = need;
        // Still before the first change, so the caller can retry with a larger buffer and find the
        // token as it was.
        if (length < need) return token_fail(ERROR_INSUFFICIENT_BUFFER);
        previous->PrivilegeCount = static_cast<DWORD>(changes.size());
        // Lists just what changes, with the old attributes, so that passing it back as the new
        // state undoes enabling and disabling. A removed privilege does not return that way.
        for (size_t i = 0; i < changes.size(); ++i)
            previous->Privileges[i] = LUID_AND_ATTRIBUTES{changes[i].luid, changes[i].old_attributes};
    }
    for (const Change& c : changes) {
        // Searched again by id, because an earlier removal may have shifted the entries.
        for (auto it = t.privileges.begin(); it != t.privileges.end(); ++it) {
            if (!same_luid(it->Luid, c.luid)) continue;
            if (c.new_attributes == SE_PRIVILEGE_REMOVED)
                t.privileges.erase(it);
            else
                it->Attributes = c.new_attributes;
            // Needed after an erase, which leaves the iterator invalid.
            break;
        }
    }
    if (!changes.empty()) t.modified_id = new_luid();
    // Set on success too. The return value is 1 either way, so a caller learns of privileges not
    // held from the last error alone.
    SetLastError(not_all ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return 1;
}

int PrivilegeCheck(HANDLE token, PRIVILEGE_SET* required, int* result) {
    if (required == nullptr || result == nullptr) return token_fail(ERROR_INVALID_PARAMETER);
    TokenHandle* h = token_of(token, TOKEN_QUERY);
    if (h == nullptr) return 0;
    TokenRecord& t = *h->token;
    std::lock_guard<std::mutex> guard(t.mu);
    DWORD enabled = 0;
    for (DWORD i = 0; i < required->PrivilegeCount; ++i) {
        LUID_AND_ATTRIBUTES& want = required->Privilege[i];
        const LUID_AND_ATTRIBUTES* have = find_privilege(t, want.Luid);
        if (have != nullptr && (have->Attributes & SE_PRIVILEGE_ENABLED)) {
            // Marks the caller's own entry, which shows which privileges counted. A held but
            // disabled one is neither marked nor counted.
            want.Attributes |= SE_PRIVILEGE_USED_FOR_ACCESS;
            ++enabled;
        }
    }
    // With one of two privileges enabled, the result is 0 when all are necessary and 1 otherwise.
    // An empty set passes both ways.
    if (required->Control & PRIVILEGE_SET_ALL_NECESSARY)
        *result = enabled == required->PrivilegeCount;
    else
        *result = enabled > 0 || required->PrivilegeCount == 0;
    return 1;
}

int GetUserProfileDirectoryA(HANDLE token, char* directory, DWORD* size) {
    if (size == nullptr) return token_fail(ERROR_INVALID_PARAMETER);
    TokenHandle* h = token_of(token, TOKEN_QUERY);
    if (h == nullptr) return 0;
    SidBytes user;
    {
        // Held for the copy alone, so that the account look-up, which may be slow, does not block
        // other users of the token.
        std::lock_guard<std::mutex> guard(h->token->mu);
        user = h->token->user;
    }
    int kind = 0;
    uint32_t uid = 0;
    // The SID must map back to a POSIX user id; one that does not, or that names a group, has no
    // home directory to look up.
    if (!posix_sid_to_id(user.data(), &kind, &uid) || kind != POSIX_SID_USER) return token_fail(ERROR_FILE_NOT_FOUND);
    nss_user account;
    if (!nss_user_by_id(static_cast<uid_t>(uid), &account) || account.pw.pw_dir == nullptr ||
        account.pw.pw_dir[0] == '\0')
        return token_fail(ERROR_FILE_NOT_FOUND);
    const struct passwd& pw = account.pw;
    // Counts the terminator: "/root" needs 6. *size carries the room in and this length out, both
    // on success and when the buffer is too small.
    const DWORD need = static_cast<DWORD>(strlen(pw.pw_dir) + 1);
    if (directory == nullptr || *size < need) {
        *size = need;
        return token_fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(directory, pw.pw_dir, need);
    *size = need;
    return 1;
}
