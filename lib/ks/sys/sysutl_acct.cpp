// Account and group entries of the system utilities, from the account
// database: SIDs and names through the platform's account lookups, the full
// name and home directory from the password entry.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/sys/sysutl_int.h"
#include "platform/nss.h"
#include "platform/sid.h"

namespace {

// The SID of an NT-kind record, or of a UNIX-kind record as the POSIX
// account SID of its id kind; false for any other kind.
bool to_nt_sid(const credutl_sid_t* sid, unsigned char* buf, size_t size) {
    if (sid->type == CREDUTL_SID_TYPE_NT) {
        credutl_sid_to_nt_sid(sid, size, buf);
        return true;
    }
    // A UNIX-kind record holds the id in its first four data bytes, highest byte first, and the id
    // kind in the fifth. Bytes 0, 0, 3, 232 give 3 * 256 + 232 = 1000.
    if (sid->type == CREDUTL_SID_TYPE_UNIX && sid->length == 7) {
        int kind = sid->data[4] == CREDUTL_SID_UNIX_UID   ? POSIX_SID_USER
                   : sid->data[4] == CREDUTL_SID_UNIX_GID ? POSIX_SID_GROUP
                                                          : 0;
        uint32_t id = (uint32_t{sid->data[0]} << 24) | (uint32_t{sid->data[1]} << 16) | (uint32_t{sid->data[2]} << 8) |
                      uint32_t{sid->data[3]};
        // An unknown id kind leaves kind at 0 and fails here before any conversion is tried.
        return kind != 0 && posix_id_to_sid(kind, id, buf, static_cast<DWORD>(size)) != 0;
    }
    return false;
}

void qualify(char* out, size_t size, const char* domain, const char* name) {
    // Domain "HOST" and name "bob" give "HOST\bob"; an empty domain gives "bob" with no leading
    // backslash.
    if (domain[0] != '\0')
        strutl_snprintf(out, size, "%s\\%s", domain, name);
    else
        strutl_cpy_buf(out, name, size);
}

const char* short_of(const char* name) {
    // Cuts at the first backslash and returns a pointer into the argument, so the result lives
    // only as long as name does.
    const char* slash = strchr(name, '\\');
    return slash != nullptr ? slash + 1 : name;
}

// The full name and home directory of a user, and its primary group's SID.
void add_passwd(const char* short_name, sysutl_account_t* out) {
    nss_user account;
    // Set before the lookup so that the group has a value when there is no password entry or its
    // group id cannot be converted. The gecos and home texts rely on the caller having zeroed the
    // entry, and stay empty when the lookup fails.
    out->group = CREDUTL_SID_NOBODY;
    if (!nss_user_by_name(short_name, &account)) return;
    const struct passwd& pw = account.pw;
    strutl_cpy_buf(out->gecos, pw.pw_gecos != nullptr ? pw.pw_gecos : "", sizeof(out->gecos));
    strutl_cpy_buf(out->home, pw.pw_dir != nullptr ? pw.pw_dir : "", sizeof(out->home));
    unsigned char gsid[POSIX_SID_SIZE];
    if (posix_id_to_sid(POSIX_SID_GROUP, pw.pw_gid, gsid, sizeof(gsid))) credutl_nt_sid_to_sid(gsid, &out->group);
}

void set_nobody(sysutl_account_t* out) {
    // Zeroing leaves the full name and home directory empty for the nobody identity.
    memset(out, 0, sizeof(*out));
    strutl_cpy_buf(out->name, "nobody", sizeof(out->name));
    out->sid = CREDUTL_SID_NOBODY;
    out->group = CREDUTL_SID_NOBODY;
}

bool is_nobody(const char* name) { return strutl_stricoll(name, "nobody") == 0; }

// Name to SID through the platform's lookups; groups only when `group`.
int by_name(const char* name, bool group, sysutl_account_t* out) {
    if (name == nullptr || name[0] == '\0') return 0;
    // Tested before the platform lookup, so an account or group of this name in the database is
    // not consulted. The same entry answers both user and group requests.
    if (is_nobody(name)) {
        set_nobody(out);
        return 1;
    }
    unsigned char sid[CREDUTL_NT_SID_BUF_SIZE];
    DWORD sid_size = sizeof(sid);
    char domain[256];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeUnknown;
    int ok = group ? LookupGroupNameA(nullptr, name, sid, &sid_size, domain, &domain_size, &use)
                   : LookupAccountNameA(nullptr, name, sid, &sid_size, domain, &domain_size, &use);
    if (!ok) return 0;
    // One name can belong to another kind of account than the one asked for. A group request
    // refuses users, and a user request refuses everything except users.
    if (group ? use == SidTypeUser : use != SidTypeUser) return 0;
    memset(out, 0, sizeof(*out));
    // The domain comes from the lookup and replaces one typed by the caller, while the part after
    // the backslash keeps the caller's spelling.
    qualify(out->name, sizeof(out->name), domain, short_of(name));
    credutl_nt_sid_to_sid(sid, &out->sid);
    if (!group) add_passwd(short_of(name), out);
    return 1;
}

int by_sid(const credutl_sid_t* sid, bool group, sysutl_account_t* out) {
    unsigned char nt_sid[CREDUTL_NT_SID_BUF_SIZE];
    // Records of kind nobody or don't-care stop here, because to_nt_sid converts only NT and UNIX
    // kinds.
    if (sid == nullptr || !to_nt_sid(sid, nt_sid, sizeof(nt_sid))) return 0;
    char name[322];
    DWORD name_size = sizeof(name);
    char domain[256];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountSidA(nullptr, nt_sid, name, &name_size, domain, &domain_size, &use)) return 0;
    bool is_group = use == SidTypeGroup || use == SidTypeAlias || use == SidTypeWellKnownGroup;
    // Aliases and well-known groups count as groups; a SID of the wrong kind is reported as not
    // found.
    if (group ? !is_group : use != SidTypeUser) return 0;
    memset(out, 0, sizeof(*out));
    qualify(out->name, sizeof(out->name), domain, name);
    // The entry's SID is converted back from the NT form, not copied from the argument, so a
    // UNIX-kind argument may come back as a record of another kind.
    credutl_nt_sid_to_sid(nt_sid, &out->sid);
    if (!group) add_passwd(name, out);
    return 1;
}

}  // namespace

int sysutl_account_by_name(const char* name, sysutl_account_t* out) { return by_name(name, false, out); }

int sysutl_group_by_name(const char* name, sysutl_account_t* out) { return by_name(name, true, out); }

int sysutl_account_by_sid(const credutl_sid_t* sid, sysutl_account_t* out) { return by_sid(sid, false, out); }

int sysutl_group_by_sid(const credutl_sid_t* sid, sysutl_account_t* out) { return by_sid(sid, true, out); }

void sysutl_process_usid(credutl_sid_t* out) {
    unsigned char sid[POSIX_SID_SIZE];
    // The effective id is read at each call, so a change of user shows up in the next result. An
    // id that cannot be converted gives the nobody SID.
    if (posix_id_to_sid(POSIX_SID_USER, geteuid(), sid, sizeof(sid)))
        credutl_nt_sid_to_sid(sid, out);
    else
        *out = CREDUTL_SID_NOBODY;
}

void sysutl_process_gsid(credutl_sid_t* out) {
    unsigned char sid[POSIX_SID_SIZE];
    if (posix_id_to_sid(POSIX_SID_GROUP, getegid(), sid, sizeof(sid)))
        credutl_nt_sid_to_sid(sid, out);
    else
        *out = CREDUTL_SID_NOBODY;
}
