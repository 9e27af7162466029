// Security identifiers and the local account lookup by SID.
#include "platform/sid.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeader = 8;

uint8_t* bytes(PSID sid) {
    return static_cast<uint8_t*>(sid);
}

uint64_t authority_value(PSID sid) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | bytes(sid)[2 + i];
    return v;
}

DWORD sub(PSID sid, unsigned i) {
    DWORD v;
    memcpy(&v, bytes(sid) + kHeader + 4 * i, sizeof(v));
    return v;
}

std::string account_domain() {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return "LOCALHOST";
    std::string d(host, strcspn(host, "."));
    for (char& c : d) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return d;
}

bool is_local(const char* system) {
    if (system == nullptr || system[0] == '\0') return true;
    while (*system == '\\') ++system;
    std::string want(system);
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    std::string h(host, strcspn(host, "."));
    return strcasecmp(want.c_str(), h.c_str()) == 0 || strcasecmp(want.c_str(), host) == 0 ||
           want == "localhost" || want == "127.0.0.1" || want == ".";
}

bool lookup_user(uid_t uid, std::string& name) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return false;
    name = pw.pw_name;
    return true;
}

bool lookup_group(gid_t gid, std::string& name) {
    struct group gr, *res = nullptr;
    std::vector<char> buf(65536);
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr) return false;
    name = gr.gr_name;
    return true;
}

}  // namespace

int AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count, DWORD s0, DWORD s1,
                             DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
    if (authority == nullptr || sid == nullptr || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    void* p = calloc(1, GetSidLengthRequired(count));
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    InitializeSid(p, authority, count);
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    memcpy(bytes(p) + kHeader, subs, 4u * count);
    *sid = p;
    return 1;
}

void* FreeSid(PSID sid) {
    free(sid);
    return nullptr;
}

int IsValidSid(PSID sid) {
    return sid != nullptr && bytes(sid)[0] == SID_REVISION && bytes(sid)[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetSidLengthRequired(uint8_t count) {
    return static_cast<DWORD>(kHeader + 4u * count);
}

DWORD GetLengthSid(PSID sid) {
    return GetSidLengthRequired(bytes(sid)[1]);
}

int InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count) {
    if (count > SID_MAX_SUB_AUTHORITIES) return 0;
    bytes(sid)[0] = SID_REVISION;
    bytes(sid)[1] = count;
    memcpy(bytes(sid) + 2, authority->Value, 6);
    return 1;
}

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid) {
    return reinterpret_cast<SID_IDENTIFIER_AUTHORITY*>(bytes(sid) + 2);
}

uint8_t* GetSidSubAuthorityCount(PSID sid) {
    return bytes(sid) + 1;
}

DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
    return reinterpret_cast<DWORD*>(bytes(sid) + kHeader + 4u * index);
}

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
    return la == GetLengthSid(b) && memcmp(a, b, la) == 0;
}

int LookupAccountSidA(const char* system, PSID sid, char* name, DWORD* name_size, char* domain,
                      DWORD* domain_size, SID_NAME_USE* use) {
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
    if (auth == 22 && count == 2 && sub(sid, 0) == 1) {
        found = lookup_user(static_cast<uid_t>(sub(sid, 1)), n);
        d = account_domain();
        kind = SidTypeUser;
    } else if (auth == 22 && count == 2 && sub(sid, 0) == 2) {
        found = lookup_group(static_cast<gid_t>(sub(sid, 1)), n);
        d = account_domain();
        kind = SidTypeGroup;
    } else if (auth == 1 && count == 1 && sub(sid, 0) == 0) {
        found = true, n = "Everyone", kind = SidTypeWellKnownGroup;
    } else if (auth == 5 && count == 1 && sub(sid, 0) == 11) {
        found = true, n = "Authenticated Users", d = "NT AUTHORITY", kind = SidTypeWellKnownGroup;
    } else if (auth == 5 && count == 1 && sub(sid, 0) == 18) {
        found = true, n = "SYSTEM", d = "NT AUTHORITY", kind = SidTypeWellKnownGroup;
    } else if (auth == 5 && count == 2 && sub(sid, 0) == 32 && sub(sid, 1) == 544) {
        found = true, n = "Administrators", d = "BUILTIN", kind = SidTypeAlias;
    }
    if (!found) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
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
