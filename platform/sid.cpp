// Security identifiers and the local account lookup by SID.
#include "platform/sid.h"

#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/nss.h"

namespace {

// One revision byte, one count byte and six authority bytes come before the sub-authorities, so
// sub-authority i starts at byte 8 + 4 * i.
constexpr size_t kHeader = 8;

uint8_t* bytes(PSID sid) { return static_cast<uint8_t*>(sid); }

// Reads the six authority bytes most significant first, so {0, 0, 0, 0, 0, 22} gives 22. The
// result never exceeds 48 bits.
uint64_t authority_value(PSID sid) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | bytes(sid)[2 + i];
    return v;
}

// Copies the value out because a SID may sit in a plain byte array without DWORD alignment. i is
// not checked here: callers compare the count byte first, or they would read past the SID.
DWORD sub(PSID sid, unsigned i) {
    DWORD v;
    memcpy(&v, bytes(sid) + kHeader + 4 * i, sizeof(v));
    return v;
}

std::string account_domain() {
    char host[256] = {};
    // One byte less than the array is offered, so the zeroed last byte still terminates a name
    // that was cut off.
    if (gethostname(host, sizeof(host) - 1) != 0) return "LOCALHOST";
    // Keeps the part before the first dot: "web1.example.org" becomes "web1", then "WEB1" below.
    std::string d(host, strcspn(host, "."));
    for (char& c : d) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return d;
}

// Null and empty mean this host. Leading backslashes are dropped, so "\\WEB1" is compared as
// "WEB1", without case, against both the short and the full host name; "localhost" must be in
// lower case.
bool is_local(const char* system) {
    if (system == nullptr || system[0] == '\0') return true;
    while (*system == '\\') ++system;
    std::string want(system);
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    std::string h(host, strcspn(host, "."));
    return strcasecmp(want.c_str(), h.c_str()) == 0 || strcasecmp(want.c_str(), host) == 0 || want == "localhost" ||
           want == "127.0.0.1" || want == ".";
}

bool lookup_user(uid_t uid, std::string& name) {
    nss_user user;
    if (!nss_user_by_id(uid, &user)) return false;
    // The name is copied into the caller's string because user ends with this call. On failure the
    // string is left alone.
    name = user.pw.pw_name;
    return true;
}

bool lookup_group(gid_t gid, std::string& name) {
    nss_group group;
    if (!nss_group_by_id(gid, &group)) return false;
    name = group.gr.gr_name;
    return true;
}

// The well-known accounts the stand-in knows by name and by SID.
struct WellKnownAccount {
    // Only the last of the six authority bytes is kept; the name lookup fills the other five with
    // zeros.
    uint8_t authority;
    uint8_t count;
    // With a count of 1 the second value is padding and is neither compared nor copied.
    DWORD subs[2];
    const char* name;
    const char* domain;
    SID_NAME_USE use;
};

constexpr WellKnownAccount kWellKnown[] = {
    {0, 1, {0, 0}, "NULL SID", "", SidTypeWellKnownGroup},
    {1, 1, {0, 0}, "Everyone", "", SidTypeWellKnownGroup},
    {2, 1, {0, 0}, "LOCAL", "", SidTypeWellKnownGroup},
    {3, 1, {0, 0}, "CREATOR OWNER", "", SidTypeWellKnownGroup},
    {3, 1, {1, 0}, "CREATOR GROUP", "", SidTypeWellKnownGroup},
    {5, 1, {1, 0}, "DIALUP", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {2, 0}, "NETWORK", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {3, 0}, "BATCH", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {4, 0}, "INTERACTIVE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {6, 0}, "SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {7, 0}, "ANONYMOUS LOGON", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {8, 0}, "PROXY", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {9, 0}, "ENTERPRISE DOMAIN CONTROLLERS", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {10, 0}, "SELF", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {11, 0}, "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {12, 0}, "RESTRICTED", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {13, 0}, "TERMINAL SERVER USER", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 1, {18, 0}, "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
    {5, 2, {32, 544}, "Administrators", "BUILTIN", SidTypeAlias},
    {5, 2, {32, 545}, "Users", "BUILTIN", SidTypeAlias},
    {5, 2, {32, 547}, "Power Users", "BUILTIN", SidTypeAlias},
};

// Finds the table entry equal to a SID. The count is compared before any sub-authority is read, so
// a SID with none is never read past its header. S-1-5-32-544 has authority 5, count 2 and values
// 32 and 544, which gives Administrators.
const WellKnownAccount* find_well_known(PSID sid) {
    uint64_t auth = authority_value(sid);
    unsigned count = bytes(sid)[1];
    for (const WellKnownAccount& wk : kWellKnown) {
        if (auth != wk.authority || count != wk.count) continue;
        if (sub(sid, 0) == wk.subs[0] && (count < 2 || sub(sid, 1) == wk.subs[1])) return &wk;
    }
    return nullptr;
}

const WellKnownAccount* find_well_known(const std::string& domain, const std::string& name) {
    for (const WellKnownAccount& wk : kWellKnown) {
        // Windows matches these names without case.
        if (strcasecmp(name.c_str(), wk.name) != 0) continue;
        // An empty domain accepts an entry of any domain, so "users" alone finds BUILTIN's Users.
        // A given domain must match: "BUILTIN\SYSTEM" finds nothing, as SYSTEM is under NT
        // AUTHORITY.
        if (domain.empty() || strcasecmp(domain.c_str(), wk.domain) == 0) return &wk;
    }
    return nullptr;
}

bool lookup_user_name(const std::string& name, uid_t& uid) {
    nss_user user;
    if (!nss_user_by_name(name.c_str(), &user)) return false;
    uid = user.pw.pw_uid;
    return true;
}

bool lookup_group_name(const std::string& name, gid_t& gid) {
    nss_group group;
    if (!nss_group_by_name(name.c_str(), &group)) return false;
    gid = group.gr.gr_gid;
    return true;
}

// The name lookup of both LookupAccountNameA and LookupGroupNameA.
int lookup_account_name(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                        DWORD* domain_size, SID_NAME_USE* use, bool groups_only) {
    // sid and domain may be null here: that is a size query, answered further down once the
    // account is known.
    if (name == nullptr || sid_size == nullptr || domain_size == nullptr || use == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!is_local(system)) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    std::string full(name), dom, acct(name);
    // The first backslash splits the name: "BUILTIN\Users" gives dom "BUILTIN" and acct "Users".
    // Without one, dom stays empty and the whole name is the account.
    if (size_t slash = full.find('\\'); slash != std::string::npos) {
        dom = full.substr(0, slash);
        acct = full.substr(slash + 1);
    }
    // The SID is built here first, so the caller's buffers stay untouched until the name is
    // resolved and both sizes are known to suffice.
    uint8_t sidbuf[POSIX_SID_SIZE] = {};
    std::string out_domain;
    SID_NAME_USE kind = SidTypeUnknown;
    bool found = false;
    // POSIX accounts come first: a plain name such as "users" means the
    // host's group, not the builtin alias of the same name.
    if (!acct.empty() && (dom.empty() || strcasecmp(dom.c_str(), account_domain().c_str()) == 0)) {
        uid_t uid;
        gid_t gid;
        // With groups_only the user lookup is skipped, so a group that shares its name with a user
        // is reached. Otherwise the user wins and the group is not tried.
        if (!groups_only && lookup_user_name(acct, uid)) {
            found = posix_id_to_sid(POSIX_SID_USER, uid, sidbuf, sizeof(sidbuf)) != 0, kind = SidTypeUser;
        } else if (lookup_group_name(acct, gid)) {
            found = posix_id_to_sid(POSIX_SID_GROUP, gid, sidbuf, sizeof(sidbuf)) != 0, kind = SidTypeGroup;
        }
        // Set even when neither lookup succeeded; a well-known match below replaces it.
        out_domain = account_domain();
    }
    if (!found) {
        if (const WellKnownAccount* wk = find_well_known(dom, acct)) {
            // The authority is stored most significant byte first, so a one-byte value belongs in
            // the last place.
            const SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, wk->authority}};
            InitializeSid(sidbuf, &authority, wk->count);
            // InitializeSid writes only the header; the sub-authorities must follow before the SID
            // is complete. Administrators copies 8 bytes, which makes a SID of 16.
            memcpy(sidbuf + kHeader, wk->subs, 4u * wk->count);
            out_domain = wk->domain, kind = wk->use, found = true;
        }
    }
    if (!found || (groups_only && kind == SidTypeUser)) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    DWORD need = GetLengthSid(sidbuf);
    // Both needed sizes are reported together, so a caller can allocate both buffers and call once
    // more. For "BUILTIN" the domain size is 8 here, with the terminator, but 7 after success,
    // without it.
    if (*sid_size < need || *domain_size < out_domain.size() + 1 || sid == nullptr || domain == nullptr) {
        *sid_size = need;
        *domain_size = static_cast<DWORD>(out_domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(sid, sidbuf, need);
    memcpy(domain, out_domain.c_str(), out_domain.size() + 1);
    *sid_size = need;
    *domain_size = static_cast<DWORD>(out_domain.size());
    *use = kind;
    return 1;
}

}  // namespace

// The limit is 8, not SID_MAX_SUB_AUTHORITIES, because only eight values can be passed. *sid is
// written only on success, and the caller then owns the block.
int AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count, DWORD s0, DWORD s1, DWORD s2,
                             DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
    if (authority == nullptr || sid == nullptr || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    void* p = calloc(1, GetSidLengthRequired(count));
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // The result needs no check: count is at most 8 here, and InitializeSid refuses only counts
    // above 15.
    InitializeSid(p, authority, count);
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    memcpy(bytes(p) + kHeader, subs, 4u * count);
    *sid = p;
    return 1;
}

// The block came from calloc, so free releases it, and null is accepted. Do not pass a SID that
// lives in a caller's own buffer.
void* FreeSid(PSID sid) {
    free(sid);
    return nullptr;
}

// Looks at the first two bytes only. It cannot tell whether the buffer really holds as many
// sub-authorities as the count byte says.
int IsValidSid(PSID sid) {
    return sid != nullptr && bytes(sid)[0] == SID_REVISION && bytes(sid)[1] <= SID_MAX_SUB_AUTHORITIES;
}

// A count of 2 gives 16 bytes, and the largest valid count, 15, gives 68.
DWORD GetSidLengthRequired(uint8_t count) { return static_cast<DWORD>(kHeader + 4u * count); }

// Relies on the count byte, so the SID must be non-null and its header already written.
DWORD GetLengthSid(PSID sid) { return GetSidLengthRequired(bytes(sid)[1]); }

// Writes the 8 header bytes and leaves the sub-authorities as they were, for the caller to fill.
// The buffer must have room for count of them. A refused count sets no last error.
int InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count) {
    if (count > SID_MAX_SUB_AUTHORITIES) return 0;
    bytes(sid)[0] = SID_REVISION;
    bytes(sid)[1] = count;
    memcpy(bytes(sid) + 2, authority->Value, 6);
    return 1;
}

// Points into the SID itself: writes through it change the SID, and it is valid only as long as
// the SID's memory.
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid) {
    return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(bytes(sid) + 2);
}

// Also a pointer into the SID. Changing the count changes what GetLengthSid returns.
uint8_t* GetSidSubAuthorityCount(PSID sid) { return bytes(sid) + 1; }

// index is not compared with the count, so the caller must keep it below the number of
// sub-authorities the buffer holds.
DWORD* GetSidSubAuthority(PSID sid, DWORD index) { return reinterpret_cast<DWORD*>(bytes(sid) + kHeader + 4u * index); }

// length is the room at dest in bytes. src is not validated, and dest stays untouched when it is
// too small.
int CopySid(DWORD length, PSID dest, PSID src) {
    DWORD need = GetLengthSid(src);
    if (length < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dest, src, need);
    return 1;
}

int EqualSid(PSID a, PSID b) {
    if (!IsValidSid(a) || !IsValidSid(b)) return 0;
    DWORD la = GetLengthSid(a);
    // Comparing lengths first keeps memcmp within both SIDs. The bytes compared cover revision,
    // count, authority and all sub-authorities.
    return la == GetLengthSid(b) && memcmp(a, b, la) == 0;
}

int LookupAccountSidA(const char* system, PSID sid, char* name, DWORD* name_size, char* domain, DWORD* domain_size,
                      SID_NAME_USE* use) {
    if (!IsValidSid(sid) || name_size == nullptr || domain_size == nullptr || use == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!is_local(system)) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    uint64_t auth = authority_value(sid);
    unsigned count = bytes(sid)[1];
    std::string n, d;
    SID_NAME_USE kind = SidTypeUnknown;
    bool found = false;
    // S-1-22-1-1000 is looked up as uid 1000 and S-1-22-2-1000 as gid 1000. An id without an
    // account ends in ERROR_NONE_MAPPED and does not go on to the well-known table.
    if (auth == 22 && count == 2 && sub(sid, 0) == 1) {
        found = lookup_user(static_cast<uid_t>(sub(sid, 1)), n);
        d = account_domain();
        kind = SidTypeUser;
    } else if (auth == 22 && count == 2 && sub(sid, 0) == 2) {
        found = lookup_group(static_cast<gid_t>(sub(sid, 1)), n);
        d = account_domain();
        kind = SidTypeGroup;
    } else if (const WellKnownAccount* wk = find_well_known(sid)) {
        found = true, n = wk->name, d = wk->domain, kind = wk->use;
    }
    if (!found) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    // A null buffer counts as too small, so a first call can ask for both sizes. After success the
    // sizes leave out the terminator.
    if (*name_size < n.size() + 1 || *domain_size < d.size() + 1 || name == nullptr || domain == nullptr) {
        *name_size = static_cast<DWORD>(n.size() + 1);
        *domain_size = static_cast<DWORD>(d.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(name, n.c_str(), n.size() + 1);
    memcpy(domain, d.c_str(), d.size() + 1);
    *name_size = static_cast<DWORD>(n.size());
    *domain_size = static_cast<DWORD>(d.size());
    *use = kind;
    return 1;
}

int posix_id_to_sid(int kind, uint32_t id, PSID buffer, DWORD size) {
    // Two sub-authorities need 16 bytes. Failure returns 0 without setting the last error.
    if ((kind != POSIX_SID_USER && kind != POSIX_SID_GROUP) || buffer == nullptr || size < GetSidLengthRequired(2))
        return 0;
    const SID_IDENTIFIER_AUTHORITY authority = SECURITY_UNIX_AUTHORITY;
    InitializeSid(buffer, &authority, 2);
    const DWORD subs[2] = {static_cast<DWORD>(kind), id};
    memcpy(bytes(buffer) + kHeader, subs, sizeof(subs));
    return 1;
}

int posix_sid_to_id(PSID sid, int* kind, uint32_t* id) {
    // The order matters: validity covers null, and the count of 2 must hold before either
    // sub-authority is read.
    if (!IsValidSid(sid) || authority_value(sid) != 22 || bytes(sid)[1] != 2) return 0;
    DWORD k = sub(sid, 0);
    if (k != POSIX_SID_USER && k != POSIX_SID_GROUP) return 0;
    if (kind != nullptr) *kind = static_cast<int>(k);
    if (id != nullptr) *id = sub(sid, 1);
    return 1;
}

int sid_to_string(PSID sid, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    // Emptied first, so each later failure leaves a terminated empty string.
    buffer[0] = '\0';
    if (!IsValidSid(sid)) return 0;
    uint64_t auth = authority_value(sid);
    std::string text = "S-" + std::to_string(bytes(sid)[0]) + "-";
    if (auth >> 32) {
        // Authorities past 32 bits print in hexadecimal, as Windows does.
        char hex[20];
        // Twelve digits cover the 48 bits of an authority; with "0x" and the terminator that takes
        // 15 of the 20 bytes.
        snprintf(hex, sizeof(hex), "0x%012llX", static_cast<unsigned long long>(auth));
        text += hex;
    } else {
        text += std::to_string(auth);
    }
    // Administrators comes out as "S-1-5-32-544".
    for (unsigned i = 0; i < bytes(sid)[1]; ++i) text += "-" + std::to_string(sub(sid, i));
    if (text.size() + 1 > size) return 0;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

int sid_account_domain_name(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    std::string d = account_domain();
    // "WEB1" needs a size of at least 5. A shorter buffer gets an empty string, not a cut-off
    // name.
    if (d.size() + 1 > size) {
        buffer[0] = '\0';
        return 0;
    }
    memcpy(buffer, d.c_str(), d.size() + 1);
    return 1;
}

int LookupAccountNameA(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                       DWORD* domain_size, SID_NAME_USE* use) {
    return lookup_account_name(system, name, sid, sid_size, domain, domain_size, use, false);
}

int LookupGroupNameA(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain, DWORD* domain_size,
                     SID_NAME_USE* use) {
    return lookup_account_name(system, name, sid, sid_size, domain, domain_size, use, true);
}
