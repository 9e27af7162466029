// Storage object protection: owner, group and mode kept as a DACL of one
// fixed layout, created, changed, read back and compared.
#include "lib/ks/sec/server_id_nt.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl_walk.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/msg/imsg_list.h"
#include "lib/ks/sec/server_id_nt_test_slots.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/sec/server_sd_int.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/sec/sysutl_acl.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntsysutl.h"
#include "lib/nt/nttoken.h"
#include "lib/nt/ntutil.h"

namespace {

// Leaves out READ_CONTROL and SYNCHRONIZE, which FILE_GENERIC_WRITE also contains. Denying those
// two would stop network logons from reading as well, because FILE_GENERIC_READ needs them.
constexpr DWORD kNetworkDenyMask = 0x10116;  // write data, append, write EA and attributes, delete
// The owner entry carries these two rights even for mode 0, so an owner without read or write
// permission can still change the protections.
constexpr DWORD kOwnerAlways = WRITE_DAC | WRITE_OWNER;
constexpr DWORD kOwnerWrite = DWORD{FILE_GENERIC_WRITE} | DELETE;  // 0x130116
// One bit short of FILE_GENERIC_READ: FILE_READ_ATTRIBUTES is not required, so an entry that lacks
// only that right still counts as readable in server_access_to_mode.
constexpr DWORD kReadCore = 0x120009;  // READ_CONTROL, SYNCHRONIZE, FILE_READ_EA, FILE_READ_DATA
constexpr DWORD kInheritedOwner = 0xE00D0000;
// On a directory's own entries: they apply to the directory and pass to new subdirectories, but
// not to new files. Files get their rights from the separate kInheritOnly entries.
constexpr uint8_t kDirInherit = CONTAINER_INHERIT_ACE;
constexpr uint8_t kDirInheritBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// Such an entry has no effect on the directory that carries it. It takes effect on files created
// inside, and server_parse_sd skips it because it says nothing about the object itself.
constexpr uint8_t kInheritOnly = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE;
constexpr size_t kSidBuf = CREDUTL_NT_SID_BUF_SIZE;
constexpr DWORD kUnknownStyle = ERROR_INVALID_DATA;  // 13: protections of an unknown style

// While this is nonzero, server_build_sd leaves out the Network deny entry. It is read at each
// build, so a change affects descriptors built later and not objects already protected.
std::atomic<int> g_network_write{0};
std::atomic<int> g_impersonation_advised{0};

const imsg_msg_table_t* table() { return _server_id_nt_ks_msg_table_adr(); }

bool holds_all(DWORD mask, DWORD bits) { return (mask & bits) == bits; }

// A null SID equals nothing, not even another null, so a missing owner or group can never pass for
// a match.
bool same(PSID a, PSID b) { return a != nullptr && b != nullptr && EqualSid(a, b); }

bool is_dontcare(const credutl_sid_t& id) { return id.type == CREDUTL_SID_TYPE_DONTCARE; }

// A clear of -1 drops every current bit and a set of -1 adds none. With current 0777, clear 027
// and set -1 the result is 0750; with clear -1 and set 0640 it is 0640 whatever was there. Bits
// are cleared before they are set, so a bit in both arguments ends up set.
int new_mode(int current, int clear, int set) {
    return ((clear == -1 ? 0 : (current & ~clear)) | (set == -1 ? 0 : set)) & 07777;
}

void trace(const char* subsys, int level, const char* format, ...) {
    if (imsg_get_desired_verbosity() <= 0 || !imsg_should_trace(subsys, level)) return;
    va_list args;
    va_start(args, format);
    imsg_print_sharedv(IMSG_KIND_TRACE, subsys, format, -1, args);
    va_end(args);
}

}  // namespace

// Writes into a caller's buffer that must hold kSidBuf bytes. A Unix id goes through
// posix_id_to_sid as a user or a group according to kind; if the number is negative or has no
// mapping, the SID of CREDUTL_SID_NOBODY is written instead. Other id types are converted
// directly.
void server_id_to_nt_sid(const credutl_sid_t& id, int kind, PSID buf) {
    if (id.type == CREDUTL_SID_TYPE_UNIX) {
        const int32_t n = kind == POSIX_SID_USER ? credutl_sid_to_unix_uid(&id) : credutl_sid_to_unix_gid(&id);
        if (n >= 0 && posix_id_to_sid(kind, static_cast<uint32_t>(n), buf, kSidBuf)) return;
        credutl_sid_to_nt_sid(&CREDUTL_SID_NOBODY, kSidBuf, buf);
        return;
    }
    credutl_sid_to_nt_sid(&id, kSidBuf, buf);
}

// The reverse direction. A null or malformed SID becomes CREDUTL_SID_NOBODY instead of an error,
// so callers get an id in every case.
credutl_sid_t server_sid_to_credutl(PSID sid) {
    credutl_sid_t out{};
    if (sid != nullptr && IsValidSid(sid))
        credutl_nt_sid_to_sid(sid, &out);
    else
        out = CREDUTL_SID_NOBODY;
    return out;
}

// ---------------------------------------------------------------------------
// Shared helpers.
// ---------------------------------------------------------------------------

const char* server_error_text(DWORD error, char* buf, size_t size) { return nt_error_text(error, 0, size, buf); }

void server_print_error(int index, const char* path, DWORD error) {
    char text[512];
    imsg_print(IMSG_KIND_ERROR, table(), index, path, server_error_text(error, text, sizeof(text)));
}

// Splits a descriptor into owner, group and DACL without copying. The pointers in out lead into
// sd, or to what sd points at, and are valid only as long as that memory is. Returns 1, or 0 with
// the reason in GetLastError.
int server_sd_get_parts(PSECURITY_DESCRIPTOR sd, server_sd_parts_t* out) {
    if (sd == nullptr || out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uint16_t control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(sd, &control, &revision)) return 0;
    *out = server_sd_parts_t{control, nullptr, nullptr, nullptr, (control & SE_DACL_PRESENT) != 0};
    // A self-relative descriptor stores 32-bit offsets from its own start: owner at byte 4, group
    // at 8, DACL at 16. An offset of 0 means the part is absent. The memcpy avoids any assumption
    // about the alignment of the buffer.
    if (control & SE_SELF_RELATIVE) {
        auto* p = static_cast<uint8_t*>(sd);
        auto at = [&](size_t field) -> uint8_t* {
            uint32_t off;
            memcpy(&off, p + field, sizeof(off));
            return off == 0 ? nullptr : p + off;
        };
        out->owner = at(4);
        out->group = at(8);
        // dacl_present with a null dacl is a state of its own: the descriptor says it has a list,
        // but the list is null. server_parse_sd rejects both that and a list that is not present.
        if (out->dacl_present) out->dacl = reinterpret_cast<ACL*>(at(16));
        return 1;
    }
    // An absolute descriptor holds real pointers, so the system getters are used. When there is no
    // DACL the call leaves the pointer alone, and it keeps the null stored above.
    int present = 0, defaulted = 0;
    if (!GetSecurityDescriptorOwner(sd, &out->owner, &defaulted) ||
        !GetSecurityDescriptorGroup(sd, &out->group, &defaulted) ||
        !GetSecurityDescriptorDacl(sd, &present, &out->dacl, &defaulted))
        return 0;
    out->dacl_present = present;
    return 1;
}

// The value -1 means that the volume itself is asked. A value of 0 or more is handed back by
// server_volume_has_acls in place of the real answer.
constinit std::atomic<int> server_id_nt_test_slots::volume_acls{-1};

// Returns 0 with the answer in acls, or -1 when the volume could not be queried. Callers must test
// the result before they read acls.
int server_volume_has_acls(const char* path, int* acls) {
    const int forced = server_id_nt_test_slots::volume_acls.load();
    if (forced >= 0) {
        *acls = forced;
        return 0;
    }
    return nt_has_persistent_acls(path, acls) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Masks and descriptors.
// ---------------------------------------------------------------------------

void server_mode_to_access(int mode, uint32_t* owner_mask, uint32_t* group_mask, uint32_t* other_mask,
                           int* group_writable) {
    // Each rwx digit becomes one access mask. Mode 0640 gives the owner 0xC0000 | 0x120089 |
    // 0x130116 = 0x1F019F, the group 0x120089 and others 0. Only the owner's write includes
    // DELETE. The bits above 0777 have no counterpart in the masks and are lost here.
    uint32_t owner = kOwnerAlways, group = 0, other = 0;
    if (mode & 0400) owner |= FILE_GENERIC_READ;
    if (mode & 0200) owner |= kOwnerWrite;
    if (mode & 0100) owner |= FILE_GENERIC_EXECUTE;
    if (mode & 040) group |= FILE_GENERIC_READ;
    if (mode & 020) group |= FILE_GENERIC_WRITE;
    if (mode & 010) group |= FILE_GENERIC_EXECUTE;
    if (mode & 04) other |= FILE_GENERIC_READ;
    if (mode & 02) other |= FILE_GENERIC_WRITE;
    if (mode & 01) other |= FILE_GENERIC_EXECUTE;
    if (owner_mask) *owner_mask = owner;
    if (group_mask) *group_mask = group;
    if (other_mask) *other_mask = other;
    // Reported separately because server_build_sd needs it to decide on the Network deny entry,
    // which has to go when the group may write.
    if (group_writable) *group_writable = (mode & 020) != 0;
}

// A permission counts only when all of its rights are present. The owner mask 0x1F019F holds the
// read and write sets but lacks FILE_EXECUTE (0x20) from 0x1200A0, so its digit is 6; with group
// 0x120089 and other 0 the result is 0640. The result never exceeds 0777.
int server_access_to_mode(uint32_t owner_mask, uint32_t group_mask, uint32_t other_mask) {
    auto bits = [](uint32_t m) {
        return (holds_all(m, kReadCore) ? 4 : 0) | (holds_all(m, FILE_GENERIC_WRITE) ? 2 : 0) |
               (holds_all(m, FILE_GENERIC_EXECUTE) ? 1 : 0);
    };
    return bits(owner_mask) << 6 | bits(group_mask) << 3 | bits(other_mask);
}

// Two owners are involved. sd_owner goes into the descriptor's owner field, while prot->owner is
// the recorded owner and appears as an entry in the list. server_parse_sd finds entries by
// position, so their order here is part of the stored format and both functions must change
// together. On failure the result is null and GetLastError tells why.
PSECURITY_DESCRIPTOR server_build_sd(PSID sd_owner, const server_protection_t* prot, int is_dir, PSID product_group) {
    PSID pg = product_group != nullptr ? product_group : nt_get_product_group_sid();
    if (pg == nullptr) {
        imsg_print(IMSG_KIND_ERROR, table(), SERVER_MSG_NO_PRODUCT_GROUP);
        SetLastError(ERROR_NONE_MAPPED);
        return nullptr;
    }
    PSID network = nt_get_well_known_sid(NT_WKSID_NETWORK);
    PSID everyone = nt_get_well_known_sid(NT_WKSID_EVERYONE);
    PSID admins = nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS);
    if (prot == nullptr || sd_owner == nullptr || prot->owner == nullptr || prot->group == nullptr ||
        network == nullptr || everyone == nullptr || admins == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool group_is_pg = same(prot->group, pg);
    const bool group_is_admins = same(prot->group, admins);

    // These entries only borrow their SID pointers; server_build_sd_block copies the SIDs. At most
    // ten slots are used: the deny, group, everyone, owner and product group, four inherit-only
    // entries for a directory, and administrators.
    server_ace_t entries[12];
    int n = 0;
    const uint8_t inherit = is_dir ? kDirInherit : 0;
    const uint8_t inherit_both = is_dir ? kDirInheritBoth : 0;
    // The deny must come first because Windows checks entries in order, and an allow placed ahead
    // of it would already have granted the write.
    if (!g_network_write.load() && !prot->group_writable)
        entries[n++] = {true, inherit_both, kNetworkDenyMask, network};
    // The product group and the administrators keep full access even when they are the object's
    // group. The mode's group digit then has no effect: mode 0640 with the product group as group
    // reads back as 0670.
    DWORD group_mask = prot->group_mask;
    if (group_is_pg)
        group_mask = FILE_ALL_ACCESS;
    else if (group_is_admins)
        group_mask |= FILE_ALL_ACCESS;
    entries[n++] = {false, inherit, group_mask, prot->group};
    entries[n++] = {false, inherit, prot->other_mask, everyone};
    entries[n++] = {false, inherit, prot->owner_mask, prot->owner};
    // Skipped when the product group is already the group entry. server_parse_sd therefore accepts
    // a missing product group entry only if the first entry is the product group with full access.
    if (!group_is_pg) entries[n++] = {false, inherit, FILE_ALL_ACCESS, pg};
    // Files created in the directory take their rights from these entries. The group's share
    // follows the directory's group digit: write also brings DELETE, and read also brings execute.
    // A group digit of 5 thus gives GENERIC_READ | GENERIC_EXECUTE.
    if (is_dir) {
        DWORD inherited = 0;
        if (group_is_pg || group_is_admins) {
            inherited = GENERIC_ALL;
        } else {
            if (holds_all(prot->group_mask, FILE_GENERIC_WRITE)) inherited |= GENERIC_WRITE | DELETE;
            if (holds_all(prot->group_mask, FILE_GENERIC_EXECUTE)) inherited |= GENERIC_EXECUTE;
            if (holds_all(prot->group_mask, FILE_GENERIC_READ)) inherited |= GENERIC_READ | GENERIC_EXECUTE;
        }
        entries[n++] = {false, kInheritOnly, inherited, prot->group};
        entries[n++] = {false, kInheritOnly, GENERIC_READ | GENERIC_EXECUTE, everyone};
        entries[n++] = {false, kInheritOnly, kInheritedOwner, prot->owner};
        if (!group_is_pg) entries[n++] = {false, kInheritOnly, GENERIC_ALL, pg};
    }
    // Comes last and is inherited by files and subdirectories alike, so it needs no inherit-only
    // twin. When administrators are the object's group, their full access is already in the group
    // entry.
    if (!group_is_admins) entries[n++] = {false, inherit_both, FILE_ALL_ACCESS, admins};

    return server_build_sd_block(sd_owner, prot->group, entries, n);
}

// Builds an absolute descriptor whose pointers lead back into its own allocation. One
// server_sd_free releases everything, and the block must not be copied or moved bytewise. The
// caller's SIDs and entries are no longer needed after the call.
PSECURITY_DESCRIPTOR server_build_sd_block(PSID owner, PSID group, const server_ace_t* entries, int n) {
    DWORD acl_size = sizeof(ACL);
    // The 8 bytes are the ACE header and the mask, followed by the SID. The Everyone SID is 12
    // bytes long, so its entry takes 20.
    for (int i = 0; i < n; ++i) acl_size += 8 + GetLengthSid(entries[i].sid);
    const DWORD owner_size = GetLengthSid(owner);
    const DWORD group_size = GetLengthSid(group);
    // One block: the descriptor, the two SIDs and the list, each 8-aligned.
    auto round8 = [](size_t v) { return (v + 7) & ~size_t{7}; };
    // With rounding, a 28-byte SID takes 32 bytes, so whatever follows it stays 8-aligned.
    const size_t at_owner = round8(sizeof(SECURITY_DESCRIPTOR));
    const size_t at_group = at_owner + round8(owner_size);
    const size_t at_acl = at_group + round8(group_size);
    auto* block = static_cast<uint8_t*>(calloc(1, at_acl + acl_size));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    PSID owner_copy = block + at_owner;
    PSID group_copy = block + at_group;
    auto* acl = reinterpret_cast<ACL*>(block + at_acl);
    // The chain stops at the first failure, so GetLastError still describes the step that failed.
    // The two validity checks further down set their own codes.
    bool ok = CopySid(owner_size, owner_copy, owner) && CopySid(group_size, group_copy, group) &&
              InitializeAcl(acl, acl_size, ACL_REVISION);
    for (int i = 0; ok && i < n; ++i) {
        const server_ace_t& e = entries[i];
        ok = e.deny ? AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.mask, e.sid)
                    : AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.mask, e.sid);
    }
    if (ok && !IsValidAcl(acl)) {
        SetLastError(ERROR_INVALID_ACL);
        ok = false;
    }
    ok = ok && InitializeSecurityDescriptor(block, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(block, owner_copy, 0) && SetSecurityDescriptorGroup(block, group_copy, 0) &&
         SetSecurityDescriptorDacl(block, 1, acl, 0);
    if (ok && !IsValidSecurityDescriptor(block)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        ok = false;
    }
    if (!ok) {
        // The error is saved before free, which may overwrite it. A zero is replaced so that
        // callers, who turn GetLastError into their return value, cannot mistake the failure for
        // success.
        const DWORD e = GetLastError();
        free(block);
        SetLastError(e != 0 ? e : ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return block;
}

// Serves both kinds of descriptor made here, the calloc block of server_build_sd_block and the
// malloc buffer of server_get_file_sd, since each is a single allocation.
void server_sd_free(PSECURITY_DESCRIPTOR sd) { free(sd); }

// Returns 0 or a Windows error code, not an errno. On success the caller owns the descriptor and
// releases it with server_sd_free; on failure after the argument check, sd_out holds null.
DWORD server_get_file_sd(const char* path, PSECURITY_DESCRIPTOR* sd_out) {
    if (path == nullptr || sd_out == nullptr) return ERROR_INVALID_PARAMETER;
    *sd_out = nullptr;
    constexpr SECURITY_INFORMATION info =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 4096;
    void* buf = malloc(size);
    if (buf == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD needed = 0;
    if (!GetFileSecurityA(path, info, buf, size, &needed)) {
        DWORD e = GetLastError();
        // One retry with the size the system asked for. If the descriptor grows again between the
        // two calls, the second error is returned and there is no further attempt.
        if (e == ERROR_INSUFFICIENT_BUFFER && needed > size) {
            void* bigger = realloc(buf, needed);
            if (bigger == nullptr) {
                // A failed realloc leaves the old buffer allocated, so it still has to be freed.
                free(buf);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            buf = bigger;
            size = needed;
            e = GetFileSecurityA(path, info, buf, size, &needed) ? 0 : GetLastError();
        }
        if (e != 0) {
            free(buf);
            return e;
        }
    }
    uint16_t control = 0;
    DWORD revision = 0;
    // What is stored in sd_out is self-relative and of the known revision. server_parse_sd insists
    // on that form, and the descriptor can be passed back to SetFileSecurityA as it is.
    if (!GetSecurityDescriptorControl(buf, &control, &revision) || revision != SECURITY_DESCRIPTOR_REVISION ||
        !(control & SE_SELF_RELATIVE)) {
        free(buf);
        return ERROR_INVALID_SECURITY_DESCR;
    }
    *sd_out = buf;
    return 0;
}

// Recovers owner, group and masks from the DACL, not from the descriptor's owner and group fields.
// The SIDs in out point into sd, so sd must outlive them. Returns 0 or a Windows error, with
// kUnknownStyle for a list that fits neither accepted layout; message_out gets an index into the
// message table, or -1 if there is none.
DWORD server_parse_sd(PSECURITY_DESCRIPTOR sd, int is_dir, PSID product_group, server_protection_t* out,
                      int* message_out) {
    int message = -1;
    auto result = [&](DWORD e, int m) {
        message = m;
        if (message_out) *message_out = message;
        return e;
    };
    if (message_out) *message_out = -1;
    if (product_group == nullptr) product_group = nt_get_product_group_sid();
    if (product_group == nullptr) return result(ERROR_NONE_MAPPED, 45);
    server_sd_parts_t parts;
    if (!server_sd_get_parts(sd, &parts) || !(parts.control & SE_SELF_RELATIVE))
        return result(ERROR_INVALID_SECURITY_DESCR, -1);
    // A defaulted owner, group or DACL was filled in by the system and not set explicitly, so it
    // is refused just like a missing one.
    if (parts.owner == nullptr || (parts.control & SE_OWNER_DEFAULTED)) return result(ERROR_INVALID_SECURITY_DESCR, 46);
    if (parts.group == nullptr || (parts.control & SE_GROUP_DEFAULTED)) return result(ERROR_INVALID_SECURITY_DESCR, 47);
    if (!parts.dacl_present || parts.dacl == nullptr || (parts.control & SE_DACL_DEFAULTED))
        return result(ERROR_INVALID_ACL, 48);
    ACL* dacl = parts.dacl;
    if (dacl->AclRevision != ACL_REVISION) return result(ERROR_INVALID_ACL, -1);

    PSID network = nt_get_well_known_sid(NT_WKSID_NETWORK);
    PSID everyone = nt_get_well_known_sid(NT_WKSID_EVERYONE);
    PSID creator = nt_get_well_known_sid(NT_WKSID_CREATOR_OWNER);
    PSID admins = nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS);
    enum kind_t { kPG, kEveryone, kAdmins, kPlain };
    struct eff_t {
        PSID sid;
        DWORD mask;
        unsigned position;
        kind_t kind;
    };
    // n_plain counts entries for accounts other than the product group, Everyone and the
    // administrators. The layout written by server_build_sd has at most two of them, the group and
    // the owner. Administrators are kept in the list but not counted.
    unsigned n_pg = 0, n_everyone = 0, n_plain = 0, n_creator = 0;
    DWORD other_mask = 0;
    std::vector<eff_t> all;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return result(GetLastError(), -1);
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &a->SidStart;
        // The Network deny is the only deny entry accepted. It is left out of the collected
        // entries, yet it still uses up an index, so position (the index in the DACL) and the
        // index in all can differ by one.
        if (a->Header.AceType == ACCESS_DENIED_ACE_TYPE && same(sid, network)) continue;
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return result(kUnknownStyle, 49);
        if (same(sid, creator)) {
            // CREATOR OWNER is tolerated only as an inherit-only entry, where it concerns future
            // children. As an effective entry it would make the list an unknown style.
            if (!(a->Header.AceFlags & INHERIT_ONLY_ACE)) return result(kUnknownStyle, 52);
            ++n_creator;
            continue;
        }
        if (a->Header.AceFlags & INHERIT_ONLY_ACE) continue;
        kind_t kind = kPlain;
        // The product group is tested first and each entry gets a single kind, so an object whose
        // group is the product group shows that entry as kPG and not as plain.
        if (same(sid, product_group)) {
            kind = kPG;
            ++n_pg;
        } else if (same(sid, everyone)) {
            kind = kEveryone;
            ++n_everyone;
            // Several Everyone entries are merged, and the result is the access for others in both
            // layouts.
            other_mask |= a->Mask;
        } else if (same(sid, admins)) {
            kind = kAdmins;
        } else {
            ++n_plain;
        }
        all.push_back({sid, a->Mask, i, kind});
    }
    auto at_position = [&](unsigned pos) -> const eff_t* {
        for (const eff_t& e : all)
            if (e.position == pos) return &e;
        return nullptr;
    };
    server_protection_t r{};
    const eff_t* p1 = at_position(1);
    const eff_t* p2 = at_position(2);
    // The test uses DACL positions, so it expects one entry ahead of the product group. Three or
    // more plain entries rule out the current layout, which has two at most.
    if (p1 != nullptr && p1->kind == kPG && p2 != nullptr && !nt_is_group_sid(p2->sid) && n_plain >= 3) {
        // The older layout: owner at position 2, then the group and its kin.
        r.owner = p2->sid;
        r.owner_mask = p2->mask;
        for (const eff_t& e : all) {
            if (e.position <= 2) continue;
            // Further entries for the owner add to the owner's rights. All other plain entries are
            // merged into the group mask, and the first of them that is a group SID becomes the
            // group.
            if (same(e.sid, r.owner)) {
                r.owner_mask |= e.mask;
                continue;
            }
            if (e.kind != kPlain) continue;
            if (r.group == nullptr && nt_is_group_sid(e.sid)) r.group = e.sid;
            r.group_mask |= e.mask;
        }
        if (r.group == nullptr || n_everyone == 0) return result(kUnknownStyle, 50);
    } else {
        // The current layout. CREATOR OWNER entries are inherit-only by now, which makes sense
        // only on a directory, so a file that has them is rejected.
        if (n_pg == 0 || n_everyone == 0 || n_plain < 1 || n_plain > 2 || (n_creator > 0 && !is_dir))
            return result(kUnknownStyle, n_pg > 0 ? 50 : 45);
        // Index in all, with the deny and inherit-only entries gone: group, everyone, owner,
        // product group, administrators. A mode 0750 directory with ordinary owner and group has
        // ten DACL entries; the deny at 0 and the inherit-only ones at 5 to 8 drop out, which
        // leaves exactly these five.
        const eff_t* e0 = all.size() > 0 ? &all[0] : nullptr;
        const eff_t* e1 = all.size() > 1 ? &all[1] : nullptr;
        const eff_t* e2 = all.size() > 2 ? &all[2] : nullptr;
        const eff_t* e3 = all.size() > 3 ? &all[3] : nullptr;
        if (e1 == nullptr || e1->kind != kEveryone) return result(kUnknownStyle, 51);
        if (e2 == nullptr) return result(kUnknownStyle, 56);
        // No separate product group entry at index 3 means that the product group is the object's
        // group. Then the first entry must be the product group with full access, and the owner is
        // the only plain entry.
        if (e3 == nullptr || e3->kind == kAdmins) {
            if (n_plain != 1 || e0->kind != kPG || !holds_all(e0->mask, FILE_ALL_ACCESS))
                return result(kUnknownStyle, 54);
        } else {
            if (e3->kind != kPG) return result(kUnknownStyle, 54);
            // server_build_sd writes full access here. Two narrower forms are also accepted: the
            // same mask as the owner entry, if it holds at least the listed bits, and for files
            // only a mask that holds the second set of bits.
            const bool full = holds_all(e3->mask, FILE_ALL_ACCESS);
            const bool as_owner = e3->mask == e2->mask && holds_all(e3->mask, 0x1F0110);
            const bool file_read = !is_dir && holds_all(e3->mask, 0x1E0089);
            if (!full && !as_owner && !file_read) return result(kUnknownStyle, 50);
            if (e0->kind == kEveryone || same(e0->sid, creator)) return result(kUnknownStyle, 55);
        }
        if (e2->kind == kPG || e2->kind == kEveryone || same(e2->sid, creator)) return result(kUnknownStyle, 56);
        r.group = e0->sid;
        r.group_mask = e0->mask;
        r.owner = e2->sid;
        r.owner_mask = e2->mask;
    }
    r.other_mask = other_mask;
    // Tells whether the descriptor's own owner field agrees with the owner entry. They differ when
    // the object was created for somebody else and the field still names the process user.
    // server_protect_fsobj_sd uses this to decide whether to rewrite the field.
    r.owner_recorded = same(parts.owner, r.owner);
    r.group_recorded = same(parts.group, r.group);
    r.group_writable = holds_all(r.group_mask, FILE_GENERIC_WRITE);
    if (out) *out = r;
    return result(0, -1);
}

// Changes only the owner field and leaves group and DACL as they are. Naming an owner other than
// the caller needs a privilege, so callers here enable theirs first. A failure is traced and
// returned, not printed.
DWORD server_assign_owner(PSID sid, const char* path) {
    SECURITY_DESCRIPTOR sd;
    DWORD e = 0;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorOwner(&sd, sid, 0) ||
        !SetFileSecurityA(path, OWNER_SECURITY_INFORMATION, &sd))
        e = GetLastError();
    if (e == 0) {
        trace("server_id_nt", 4, "assign_owner(%s) took ownership\n", path);
    } else {
        char text[512];
        trace("server_id_nt", 2, "assign_owner(%s) failed: %s\n", path, server_error_text(e, text, sizeof(text)));
    }
    return e;
}

// Replaces the whole DACL with full access for sid and the product group, so the stored layout is
// gone until the caller writes a new one or puts the old one back. Returns 1 on success and 0
// after printing an error, unlike the errno-style functions around it.
int server_grant_access(PSID sid, PSID product_group, const char* path) {
    SECURITY_DESCRIPTOR sd;
    // Room for exactly two allow entries with SIDs of the largest size.
    alignas(8) uint8_t acl_buf[sizeof(ACL) + 2 * (8 + kSidBuf)];
    auto* acl = reinterpret_cast<ACL*>(acl_buf);
    bool ok = InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    if (ok && sid != nullptr) {
        PSID pg = product_group != nullptr ? product_group : nt_get_product_group_sid();
        if (pg == nullptr) {
            imsg_print(IMSG_KIND_ERROR, table(), SERVER_MSG_NO_PRODUCT_GROUP);
            return 0;
        }
        ok = InitializeAcl(acl, sizeof(acl_buf), ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
             AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, pg) && SetSecurityDescriptorDacl(&sd, 1, acl, 0);
    } else if (ok) {
        // With no sid the descriptor gets a DACL that is present but null, which Windows treats as
        // full access for everyone; an empty list would grant nothing.
        ok = SetSecurityDescriptorDacl(&sd, 1, nullptr, 0);
    }
    if (!ok) {
        server_print_error(SERVER_MSG_CREATE_SD, path, GetLastError());
        return 0;
    }
    if (!SetFileSecurityA(path, DACL_SECURITY_INFORMATION, &sd)) {
        server_print_error(SERVER_MSG_SET_ACL, path, GetLastError());
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Objects.
// ---------------------------------------------------------------------------

int server_create_fsobj(const char* path, const credutl_sid_t* ids, int mode, int is_dir) {
    return server_create_fsobj_acl(path, ids, mode, nullptr, is_dir);
}

// With an acl the ids and mode are not used: the ACL module writes the protections. Without one
// the call goes on to server_create_fsobj_sd with the default product group.
int server_create_fsobj_acl(const char* path, const credutl_sid_t* ids, int mode, sysutl_acl_handle_t* acl,
                            int is_dir) {
    if (acl != nullptr) {
        // Writing an ACL to an existing object would change it: a creation
        // leaves it alone.
        if (path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return EEXIST;
        return sysutl_acl_set_nt_sd(path, is_dir, acl);
    }
    return server_create_fsobj_sd(path, ids, mode, is_dir, nullptr);
}

// ids[0] is the user and ids[1] the group. The descriptor's owner field gets the process user,
// because naming someone else there needs a privilege; the requested owner is recorded in the
// DACL. Returns 0 or an errno value.
int server_create_fsobj_sd(const char* path, const credutl_sid_t* ids, int mode, int is_dir, PSID product_group) {
    if (path == nullptr || ids == nullptr) return EINVAL;
    PSID user = nullptr;
    if (!nt_get_process_user_sid(&user)) {
        imsg_print(IMSG_KIND_ERROR, table(), SERVER_MSG_NO_USER_SID);
        return EIO;
    }
    alignas(8) uint8_t owner[kSidBuf], group[kSidBuf];
    server_id_to_nt_sid(ids[0], POSIX_SID_USER, owner);
    server_id_to_nt_sid(ids[1], POSIX_SID_GROUP, group);
    server_protection_t prot{owner, group, 0, 0, 0, 0, 0, 0};
    int writable = 0;
    server_mode_to_access(mode, &prot.owner_mask, &prot.group_mask, &prot.other_mask, &writable);
    prot.group_writable = static_cast<uint8_t>(writable);
    server_sd_holder sd;
    sd.sd = server_build_sd(user, &prot, is_dir, product_group);
    if (sd.sd == nullptr) {
        server_print_error(SERVER_MSG_CREATE_SD, path, GetLastError());
        return nt_dos_to_errno(GetLastError());
    }
    // The descriptor is passed to the creating call itself, so the object never exists with
    // inherited default protections.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.sd, 0};
    DWORD e = 0;
    if (is_dir) {
        if (!CreateDirectoryA(path, &sa)) e = GetLastError();
    } else {
        // A mode without any write bit, such as 0444, also gets the read-only attribute.
        // server_check_fsobj_protections_acl later tests that the attribute and the mode agree.
        const DWORD attributes = FILE_ATTRIBUTE_ARCHIVE | ((mode & 0222) ? 0u : DWORD{FILE_ATTRIBUTE_READONLY});
        // CREATE_NEW makes an existing file an error, so its contents and protections are not
        // touched. The handle serves only to create the file and is closed at once.
        HANDLE h = CreateFileA(path, GENERIC_READ, 0, &sa, CREATE_NEW, attributes, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            e = GetLastError();
        else
            CloseHandle(h);
    }
    if (e == 0) return 0;
    // An existing object is reported to the caller without a printed message, unlike the other
    // creation failures.
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return EEXIST;
    server_print_error(is_dir ? SERVER_MSG_CREATE_DIR : SERVER_MSG_CREATE_FILE, path, e);
    return nt_dos_to_errno(e);
}

int server_protect_fsobj(const char* path, const credutl_sid_t* ids, int clear, int set) {
    return server_protect_fsobj_acl(path, ids, clear, set, 0, nullptr);
}

namespace {

// Sets or clears the read-only attribute of a file for a mode.
DWORD set_readonly_for(const char* path, DWORD attributes, int mode) {
    // Any one of the three write bits is enough to keep the file writable: 0640 clears the
    // attribute, 0440 sets it. Nothing is written when the attribute already fits.
    const DWORD want = (mode & 0222) ? (attributes & ~FILE_ATTRIBUTE_READONLY) : (attributes | FILE_ATTRIBUTE_READONLY);
    if (want == attributes) return 0;
    return SetFileAttributesA(path, want) ? 0 : GetLastError();
}

// Reads a descriptor for a change, printing the failure. Returns 0, or the
// result the caller gives back (-1 for unknown-style protections).
int read_for_change(const char* path, int is_dir, PSID pg, server_sd_holder& old, server_protection_t& cur,
                    bool quiet) {
    // On success cur points into the descriptor in old, so old has to live as long as cur is used.
    DWORD e = server_get_file_sd(path, &old.sd);
    if (e == kUnknownStyle) {
        // A stored descriptor that is not one has protections of no known style.
        if (!quiet) server_print_error(SERVER_MSG_UNKNOWN_STYLE, path, e);
        return -1;
    }
    if (e != 0) {
        if (!quiet) server_print_error(SERVER_MSG_GET_SD, path, e);
        return nt_dos_to_errno(e);
    }
    e = server_parse_sd(old.sd, is_dir, pg, &cur, nullptr);
    if (e != 0) {
        if (!quiet) server_print_error(SERVER_MSG_UNKNOWN_STYLE, path, e);
        // The value -1 lies outside the errno range and lets callers tell an unrecognised layout
        // from a system failure. server_check_fsobj_access, for example, turns it into EACCES.
        return e == kUnknownStyle ? -1 : nt_dos_to_errno(e);
    }
    return 0;
}

}  // namespace

// Changes owner, group and mode of an existing object. An id of the DONTCARE type keeps the
// present value, and clear and set work as in new_mode. Returns 0, an errno value, or -1 when the
// present protections had to be read and have an unknown style.
int server_protect_fsobj_sd(const char* path, const credutl_sid_t* ids, int clear, int set, PSID product_group) {
    if (path == nullptr || ids == nullptr) return EINVAL;
    int acls = 0;
    if (server_volume_has_acls(path, &acls) != 0) {
        imsg_print(IMSG_KIND_ERROR, table(), SERVER_MSG_NO_ACL_SUPPORT_TEST, path);
        return EINVAL;
    }
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        server_print_error(SERVER_MSG_GET_ATTR, path, e);
        return nt_dos_to_errno(e);
    }
    const bool owner_dc = is_dontcare(ids[0]);
    const bool group_dc = is_dontcare(ids[1]);
    // Nothing would change, so the object is neither read nor written, and an unknown style is not
    // reported either.
    if (owner_dc && group_dc && clear == 0 && (set == -1 || set == 0)) return 0;
    const int is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;

    // Without ACLs only the read-only attribute can carry a mode, so the ids are ignored and
    // directories are left as they are. A read-only file counts as 0555; with clear 0 and set 0200
    // it becomes 0755 and the attribute is removed.
    if (!acls) {
        if (is_dir) return 0;
        const int mode = new_mode((attributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777, clear, set);
        const DWORD e = set_readonly_for(path, attributes, mode);
        if (e != 0) {
            server_print_error(SERVER_MSG_SET_ATTR, path, e);
            return nt_dos_to_errno(e);
        }
        return 0;
    }

    PSID user = nullptr;
    if (!nt_get_process_user_sid(&user)) {
        imsg_print(IMSG_KIND_ERROR, table(), SERVER_MSG_NO_USER_SID);
        return EIO;
    }
    PSID pg = product_group != nullptr ? product_group : nt_get_product_group_sid();
    alignas(8) uint8_t owner_buf[kSidBuf], group_buf[kSidBuf];
    server_id_to_nt_sid(ids[0], POSIX_SID_USER, owner_buf);
    server_id_to_nt_sid(ids[1], POSIX_SID_GROUP, group_buf);
    PSID owner = owner_buf;
    PSID group = group_buf;

    server_sd_holder old;
    server_protection_t cur{};
    server_sd_parts_t old_parts{};
    int mode = 0;
    bool rewrite_owner = true, rewrite_group = true;
    // The old protections are needed only if some part of them is kept. With both ids given and
    // clear -1 everything is replaced, and the call can then also repair an object whose
    // protections are of an unknown style.
    if (owner_dc || group_dc || clear != -1) {
        const int rc = read_for_change(path, is_dir, pg, old, cur, false);
        if (rc != 0) return rc;
        server_sd_get_parts(old.sd, &old_parts);
        mode = new_mode(server_access_to_mode(cur.owner_mask, cur.group_mask, cur.other_mask), clear, set);
        // From here owner or group may point into the old descriptor, which therefore has to stay
        // allocated until the end of the function.
        if (owner_dc) owner = cur.owner;
        if (group_dc) group = cur.group;
        // The field is rewritten when the owner changes, and also when the recorded owner is the
        // process user but the field names somebody else. Otherwise it is left alone, which avoids
        // asking for rights the change does not need.
        rewrite_owner = !same(owner, cur.owner) || (!cur.owner_recorded && same(cur.owner, user));
        rewrite_group = !same(group, cur.group);
    } else {
        mode = set == -1 ? 0 : set;
    }

    server_protection_t prot{owner, group, 0, 0, 0, 0, 0, 0};
    int writable = 0;
    server_mode_to_access(mode, &prot.owner_mask, &prot.group_mask, &prot.other_mask, &writable);
    prot.group_writable = static_cast<uint8_t>(writable);
    server_sd_holder sd;
    sd.sd = server_build_sd(user, &prot, is_dir, pg);
    if (sd.sd == nullptr) {
        const DWORD e = GetLastError();
        server_print_error(SERVER_MSG_CREATE_SD, path, e);
        return nt_dos_to_errno(e);
    }

    // What the object has now, so that a take-over that does not help can
    // be undone (the descriptor read above, else a fresh read).
    server_sd_holder fresh;
    PSECURITY_DESCRIPTOR original = old.sd;
    if (original == nullptr && server_get_file_sd(path, &fresh.sd) == 0) original = fresh.sd;

    server_privilege_scope privileges;
    bool retried = false;
    bool force = false;
    // Runs at most twice. The second pass happens only after an access denial and a successful
    // take-over, and retried prevents a third.
    for (;;) {
        DWORD e = 0;
        int message = 0;
        // Owner and group are written together even if only one changes; the owner field receives
        // the process user, as in server_create_fsobj_sd.
        if (rewrite_owner || rewrite_group || force) {
            if (!SetFileSecurityA(path, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, sd.sd)) {
                e = GetLastError();
                message = SERVER_MSG_SET_OWNER;
            }
        }
        // The attribute is set before the DACL, since the new DACL may take away the process's own
        // right to change attributes. It is read again on each pass and not taken from the value
        // fetched at the start.
        if (e == 0 && !is_dir) {
            const DWORD now = GetFileAttributesA(path);
            e = now == INVALID_FILE_ATTRIBUTES ? GetLastError() : set_readonly_for(path, now, mode);
            if (e != 0) message = SERVER_MSG_SET_ATTR;
        }
        if (e == 0 && !SetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd.sd)) {
            e = GetLastError();
            message = SERVER_MSG_SET_ACL;
        }
        if (e == 0) break;
        // Take-over: the process user becomes owner, an owner may normally replace the DACL, and
        // the temporary DACL then grants the rights the second pass needs. The result of the
        // ownership step is not tested here; if the DACL cannot be replaced, the original denial
        // is reported below.
        if (e == ERROR_ACCESS_DENIED && !retried) {
            retried = true;
            privileges.enable();
            server_assign_owner(user, path);
            if (server_grant_access(user, pg, path)) {
                // The take-over changed the owner field and replaced the DACL, so the second pass
                // must write owner and group even if neither was to change.
                force = true;
                continue;
            }
        }
        server_print_error(message, path, e);
        if (retried && original != nullptr) {
            // The take-over gave the process user and the product group full
            // access; the change failed all the same, so that grant must not
            // stay on the object.
            SetFileSecurityA(path, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                             original);
            if (!is_dir) SetFileAttributesA(path, attributes);
        }
        return nt_dos_to_errno(e);
    }

    // The recorded owner becomes the descriptor's owner when this call wrote
    // the process user there (or found another owner there) and may change it.
    PSID owner_field = (rewrite_owner || rewrite_group || force) ? user : old_parts.owner;
    // After a take-over, or when the owner field differs from the wanted owner, the field is
    // brought into line with the DACL. Without the privileges it keeps its present value, and
    // server_parse_sd reports owner_recorded as 0 if the two differ. A failure here is only
    // traced, and the call still returns 0.
    if (nt_holds_owner_privileges() && (retried || !same(owner_field, owner))) {
        privileges.enable();
        server_assign_owner(owner, path);
    }
    return 0;
}

// With use_acl or an acl the object has the ACL module's layout, which server_parse_sd is not
// asked to read. The read-only attribute is adjusted first; then either the given acl is written
// whole, or the masks of the existing entries are edited in place. The ids are not applied on this
// path.
int server_protect_fsobj_acl(const char* path, const credutl_sid_t* ids, int clear, int set, int use_acl,
                             sysutl_acl_handle_t* acl) {
    if (!use_acl && acl == nullptr) return server_protect_fsobj_sd(path, ids, clear, set, nullptr);
    if (path == nullptr || ids == nullptr) return EINVAL;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        server_print_error(SERVER_MSG_GET_ATTR, path, e);
        return nt_dos_to_errno(e);
    }
    if (is_dontcare(ids[0]) && is_dontcare(ids[1]) && clear == 0 && (set == -1 || set == 0)) return 0;
    const int is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Only the attribute is consulted, so this is a rough mode that serves to decide the new
    // read-only state. The permissions themselves are changed further down, entry by entry.
    const int current = (attributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
    const int mode = new_mode(current, clear, set);
    if (!is_dir) {
        const DWORD e = set_readonly_for(path, attributes, mode);
        if (e != 0) {
            server_print_error(SERVER_MSG_SET_ATTR, path, e);
            return nt_dos_to_errno(e);
        }
    }
    if (acl != nullptr) {
        const int rc = sysutl_acl_set_nt_sd(path, is_dir, acl);
        if (rc != 0) imsg_print(IMSG_KIND_ERROR, table(), SERVER_MSG_SET_ACL, path, imsg_strerror(rc));
        return rc;
    }
    // Here -1 for clear becomes a mask of all bits, which gives the same meaning as in new_mode:
    // everything old goes, then set is added.
    const int cleared = clear == -1 ? 07777 : clear;
    const int added = set == -1 ? 0 : set;
    if (cleared == 0 && added == 0) return 0;
    server_sd_holder sd;
    DWORD e = server_get_file_sd(path, &sd.sd);
    if (e != 0) {
        server_print_error(SERVER_MSG_GET_SD, path, e);
        return nt_dos_to_errno(e);
    }
    server_sd_parts_t parts;
    // Four entries are the least this layout can have: deny, product group, owner and other. With
    // fewer, the positions used below would pick the wrong entry.
    if (!server_sd_get_parts(sd.sd, &parts) || parts.dacl == nullptr || parts.dacl->AceCount < 4) {
        server_print_error(SERVER_MSG_SET_ACL, path, ERROR_INVALID_ACL);
        return nt_dos_to_errno(ERROR_INVALID_ACL);
    }
    // The ACL module's layout: Network deny, product group, owner, the
    // groups, and other last.
    ACL* dacl = parts.dacl;
    auto rights = [](int bits, bool owner) {
        DWORD m = 0;
        if (bits & 4) m |= FILE_GENERIC_READ;
        // The owner's write leaves DELETE alone, so clearing or setting it does not change whether
        // the owner may delete. For the group and others DELETE goes with write.
        if (bits & 2) m |= owner ? 0x116 : 0x10116;
        if (bits & 1) m |= FILE_GENERIC_EXECUTE;
        return m;
    };
    // Starting at 2 leaves the Network deny and the product group untouched. The position picks
    // the digit: with five entries, 2 uses the owner digit, 3 the group digit and 4 the other
    // digit. Clearing 022 thus takes write from entries 3 and 4 and leaves the owner as it was.
    for (DWORD i = 2; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) break;
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        int shift = 3;
        if (i == 2)
            shift = 6;
        else if (i + 1 == dacl->AceCount)
            shift = 0;
        const bool owner = shift == 6;
        // The mask is changed inside the buffer that was read. No entry changes size, so the
        // descriptor needs no rebuilding before it is written back.
        a->Mask = (a->Mask & ~rights((cleared >> shift) & 7, owner)) | rights((added >> shift) & 7, owner);
    }
    if (!SetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd.sd)) {
        e = GetLastError();
        server_print_error(SERVER_MSG_SET_ACL, path, e);
        return nt_dos_to_errno(e);
    }
    return 0;
}

int server_get_fsobj_protections(const char* path, int quiet, credutl_sid_credentials_t* ids_out, int* mode_out) {
    return server_get_fsobj_protections_sd(mode_out, path, quiet, nullptr, ids_out);
}

// Returns 0, an errno value, or -1 for protections of an unknown style. With quiet set, the
// failures are returned without a printed message.
int server_get_fsobj_protections_sd(int* mode_out, const char* path, int quiet, PSID product_group,
                                    credutl_sid_credentials_t* ids_out) {
    if (path == nullptr || ids_out == nullptr) return EINVAL;
    int acls = 0;
    if (server_volume_has_acls(path, &acls) != 0) {
        if (!quiet) imsg_print(IMSG_KIND_ERROR, table(), SERVER_MSG_NO_ACL_SUPPORT_TEST, path);
        return EINVAL;
    }
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        if (!quiet) server_print_error(SERVER_MSG_GET_ATTR, path, e);
        return nt_dos_to_errno(e);
    }
    const int is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // On a volume without ACLs there is no owner or group to report, so both ids come back as
    // DONTCARE. A read-only file reads as 0555; a directory always reads as 0777.
    if (!acls) {
        if (mode_out) *mode_out = (!is_dir && (attributes & FILE_ATTRIBUTE_READONLY)) ? 0555 : 0777;
        ids_out->user = CREDUTL_SID_DONTCARE;
        ids_out->group = CREDUTL_SID_DONTCARE;
        ids_out->ngroups = 0;
        return 0;
    }
    server_sd_holder sd;
    server_protection_t prot{};
    const int rc = read_for_change(path, is_dir, product_group, sd, prot, quiet != 0);
    if (rc != 0) return rc;
    if (mode_out) *mode_out = server_access_to_mode(prot.owner_mask, prot.group_mask, prot.other_mask);
    // The SIDs in prot lie inside the descriptor read above, so they are converted to ids before
    // the function returns.
    ids_out->user = server_sid_to_credutl(prot.owner);
    ids_out->group = server_sid_to_credutl(prot.group);
    ids_out->ngroups = 0;
    return 0;
}

// Only one class applies, as in Unix: owner if the user matches, else group, else other. An owner
// whose digit lacks read is refused even if the other digit allows it. An unknown style gives
// EACCES.
int server_check_fsobj_access(const char* path, const credutl_sid_credentials_t* creds, int want_read,
                              int* granted_out) {
    if (granted_out) *granted_out = 0;
    if (creds == nullptr || granted_out == nullptr) return EINVAL;
    credutl_sid_credentials_t ids{};
    int mode = 0;
    const int rc = server_get_fsobj_protections(path, 1, &ids, &mode);
    if (rc == -1) return EACCES;
    if (rc != 0) return rc;
    // The result is the mode bit itself and not 1: a group member reading a 0640 object gets 040.
    // Callers should test for nonzero.
    int shift = 0;
    if (credutl_sid_eq(&ids.user, &creds->user))
        shift = 6;
    else if (credutl_has_group_sid(&ids.group, creds))
        shift = 3;
    *granted_out = mode & ((want_read ? 04 : 02) << shift);
    return 0;
}

// Access is granted by the first entry that both fits the caller and holds the permission. An
// entry that fits but lacks the permission does not end the search, so a later one may still grant
// it; server_check_fsobj_access, by contrast, stops at the first matching class.
int server_check_fsobj_access_acl(const char* path, const credutl_sid_credentials_t* creds, int want_read,
                                  int* granted_out) {
    if (granted_out) *granted_out = 0;
    if (creds == nullptr || granted_out == nullptr) return EINVAL;
    sysutl_acl_handle_t* acl = nullptr;
    int rc = sysutl_acl_get_file(path, SYSUTL_ACL_TYPE_ACCESS, &acl);
    if (rc != 0) return rc;
    const uint32_t perm = want_read ? SYSUTL_ACL_READ : SYSUTL_ACL_WRITE;
    sysutl_acl_handle_t* entry = nullptr;
    for (rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_FIRST_ENTRY, &entry); rc == 0 && entry != nullptr;
         rc = sysutl_acl_get_entry(acl, SYSUTL_ACL_NEXT_ENTRY, &entry)) {
        uint32_t tag = 0;
        credutl_sid_t q{};
        sysutl_acl_handle_t* permset = nullptr;
        int present = 0;
        rc = sysutl_acl_get_tag_type(entry, &tag);
        if (rc == 0) rc = sysutl_acl_get_qualifier(entry, &q);
        if (rc == 0) rc = sysutl_acl_get_permset(entry, &permset);
        if (rc == 0) rc = sysutl_acl_check_perm(permset, perm, &present);
        // Both handles are released before rc is tested, so an error in any of the four calls, a
        // skip and a match all leave nothing behind from this round.
        sysutl_acl_free(&permset);
        sysutl_acl_free(&entry);
        if (rc != 0) break;
        if (!present) continue;
        const bool user = (tag == SYSUTL_ACL_USER_OBJ || tag == SYSUTL_ACL_USER) && credutl_sid_eq(&q, &creds->user);
        const bool group = (tag == SYSUTL_ACL_GROUP_OBJ || tag == SYSUTL_ACL_GROUP) && credutl_has_group_sid(&q, creds);
        if (user || group || tag == SYSUTL_ACL_OTHER) {
            *granted_out = 1;
            break;
        }
    }
    sysutl_acl_free(&entry);
    sysutl_acl_free(&acl);
    return rc;
}

int server_check_fsobj_protections(const char* path, const credutl_sid_t* ids, int mode, int* ok_out,
                                   char** report_out) {
    return server_check_fsobj_protections_acl(path, ids, mode, nullptr, ok_out, report_out);
}

// A mismatch is not an error: the call returns 0 with ok_out at 0 and, if asked for, a report
// text. A nonzero result means that the check itself could not be made. A mode of -1 compares only
// owner and group.
int server_check_fsobj_protections_acl(const char* path, const credutl_sid_t* ids, int mode, sysutl_acl_handle_t* acl,
                                       int* ok_out, char** report_out) {
    if (path == nullptr || ids == nullptr || ok_out == nullptr) return EINVAL;
    *ok_out = 0;
    if (report_out) *report_out = nullptr;
    int acls = 0;
    if (server_volume_has_acls(path, &acls) != 0) {
        imsg_print(IMSG_KIND_ERROR, table(), SERVER_MSG_NO_ACL_SUPPORT_TEST, path);
        return EINVAL;
    }
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        server_print_error(SERVER_MSG_GET_ATTR, path, e);
        return nt_dos_to_errno(e);
    }
    const int is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    imsg_list_t report;
    imsg_list_create(&report);
    int result = 0;
    // Stays true unless the ACL comparison settles the matter. When the ACL cannot be fetched with
    // code 40 or 129, the object is checked by owner, group and mode instead.
    bool compare_mode = true;

    if (acl != nullptr && acls) {
        sysutl_acl_handle_t* actual = nullptr;
        const int rc = sysutl_acl_get_file(path, SYSUTL_ACL_TYPE_ACCESS, &actual);
        if (rc == 0) {
            compare_mode = false;
            int equal = 1;
            const int eq = sysutl_acl_eq(acl, actual, &equal);
            if (eq != 0 && eq != 40 && eq != 129) {
                char text[512];
                imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 3, "sysutl_acl_eq", path,
                           server_error_text(static_cast<DWORD>(eq), text, sizeof(text)));
                result = eq;
            } else if (eq == 0 && !equal) {
                imsg_list_add_msg(&report, table(), 35);
                char* text = nullptr;
                const int t1 = sysutl_acl_to_text(acl, nullptr, &text);
                if (t1 == 0)
                    imsg_list_add_str(&report, text);
                else
                    imsg_list_add_msg(&report, table(), 68, imsg_strerror(t1));
                sysutl_acl_free(&text);
                imsg_list_add_msg(&report, table(), 36);
                const int t2 = sysutl_acl_to_text(actual, nullptr, &text);
                if (t2 == 0)
                    imsg_list_add_str(&report, text);
                else
                    imsg_list_add_msg(&report, table(), 68, imsg_strerror(t2));
                sysutl_acl_free(&text);
            }
        } else if (rc != 40 && rc != 129) {
            // Other failures to fetch the ACL go into the report and not into the result, so the
            // caller sees an object that did not pass together with the reason.
            compare_mode = false;
            char text[512];
            imsg_list_add_msg(&report, table(), 67, path,
                              server_error_text(static_cast<DWORD>(rc), text, sizeof(text)));
        }
        sysutl_acl_free(&actual);
    }

    if (compare_mode && result == 0) {
        credutl_sid_credentials_t actual{};
        int actual_mode = -1;
        bool known = true;
        if (acls) {
            server_sd_holder sd;
            server_protection_t prot{};
            DWORD e = server_get_file_sd(path, &sd.sd);
            int message = -1;
            if (e == 0) e = server_parse_sd(sd.sd, is_dir, nullptr, &prot, &message);
            if (e != 0) {
                char text[512];
                imsg_list_add_msg(&report, table(), SERVER_MSG_UNKNOWN_STYLE_SHORT,
                                  server_error_text(e, text, sizeof(text)));
                if (message >= 0) imsg_list_add_msg(&report, table(), message);
                // The style could not be read, so there are no actual values to compare. The
                // report already holds the reason, which is enough to keep ok_out at 0.
                known = false;
            } else {
                actual.user = server_sid_to_credutl(prot.owner);
                actual.group = server_sid_to_credutl(prot.group);
                actual_mode = server_access_to_mode(prot.owner_mask, prot.group_mask, prot.other_mask);
            }
        } else {
            actual.user = CREDUTL_SID_DONTCARE;
            actual.group = CREDUTL_SID_DONTCARE;
            actual_mode = (!is_dir && (attributes & FILE_ATTRIBUTE_READONLY)) ? 0555 : 0777;
        }
        if (known) {
            const bool owner_ok = credutl_sid_eq(&ids[0], &actual.user);
            const bool group_ok = credutl_sid_eq(&ids[1], &actual.group);
            const char* wrong = "";
            char wrong_text[32];
            // The marker text is placed only after the values that differ in the line on the
            // actual state; the line on the expected state never carries it.
            imsg_snprintf(wrong_text, sizeof(wrong_text), table(), 34);
            wrong = wrong_text;
            std::string names[4] = {sysutl_usid_to_user(&ids[0], SYSUTL_NAME_QUALIFIED, nullptr),
                                    sysutl_gsid_to_group(&ids[1], SYSUTL_NAME_QUALIFIED, nullptr),
                                    sysutl_usid_to_user(&actual.user, SYSUTL_NAME_QUALIFIED, nullptr),
                                    sysutl_gsid_to_group(&actual.group, SYSUTL_NAME_QUALIFIED, nullptr)};
            if (mode != -1) {
                const bool mode_ok = (mode & 07777) == actual_mode;
                if (!owner_ok || !group_ok || !mode_ok) {
                    imsg_list_add_msg(&report, table(), 35);
                    imsg_list_add_msg(&report, table(), 37, names[0].c_str(), "", names[1].c_str(), "", mode & 07777,
                                      "");
                    imsg_list_add_msg(&report, table(), 36);
                    imsg_list_add_msg(&report, table(), 37, names[2].c_str(), owner_ok ? "" : wrong, names[3].c_str(),
                                      group_ok ? "" : wrong, actual_mode, mode_ok ? "" : wrong);
                }
            } else if (!owner_ok || !group_ok) {
                imsg_list_add_msg(&report, table(), 38);
                imsg_list_add_msg(&report, table(), 40, names[0].c_str(), "", names[1].c_str(), "");
                imsg_list_add_msg(&report, table(), 39);
                imsg_list_add_msg(&report, table(), 40, names[2].c_str(), owner_ok ? "" : wrong, names[3].c_str(),
                                  group_ok ? "" : wrong);
            }
        }
    }
    // The attribute is checked apart from the DACL because it can disagree with it: a file whose
    // mode allows writing cannot be written while the attribute is set. This also runs after an
    // ACL comparison.
    if (result == 0 && !is_dir && mode != -1) {
        const bool readonly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (!(mode & 0222) && !readonly) imsg_list_add_msg(&report, table(), 41);
        if ((mode & 0222) && readonly) imsg_list_add_msg(&report, table(), 42);
    }
    if (result == 0) {
        // An empty report is what defines success. Otherwise the text is duplicated for the
        // caller, who releases it with free, because the list itself is destroyed below.
        if (report.list_len == 0) {
            *ok_out = 1;
        } else if (report_out != nullptr) {
            *report_out = strdup(imsg_list_get_buf(&report, nullptr));
        }
    }
    imsg_list_destroy(&report);
    return result;
}

// ---------------------------------------------------------------------------
// Trees and switches.
// ---------------------------------------------------------------------------

namespace {

// Carries the arguments of server_protect_tree to each visited object. Directories and all other
// objects have separate ids and modes. quiet suppresses only the line printed per directory, not
// the errors, and first_error keeps the first failure as an errno value.
struct protect_tree_ctx {
    const credutl_sid_t* dir_ids;
    const credutl_sid_t* file_ids;
    int dir_clear, dir_set, file_clear, file_set;
    int quiet;
    int first_error;
};

unsigned protect_tree_proc(void* user, const char* path, const char*, const char*, const char*,
                           const fileutl_stat_t* status, int, int) {
    auto* ctx = static_cast<protect_tree_ctx*>(user);
    // A link inside the tree is left alone: protecting through it would change
    // an object outside the storage.
    if (S_ISLNK(status->st_mode)) return 0;
    char abs[1025];
    if (fileutl_abspn(path, abs, sizeof(abs)) != 0) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 14, path);
        // An errno of 0 is replaced by EINVAL, since 0 in first_error stands for no failure yet.
        if (ctx->first_error == 0) ctx->first_error = errno != 0 ? errno : EINVAL;
        return static_cast<unsigned>(-4);
    }
    int rc;
    if (S_ISDIR(status->st_mode)) {
        if (!ctx->quiet) imsg_print(IMSG_KIND_INFO, _ks_ks_msg_table_adr(), 12, abs);
        rc = server_protect_fsobj(abs, ctx->dir_ids, ctx->dir_clear, ctx->dir_set);
    } else {
        rc = server_protect_fsobj(abs, ctx->file_ids, ctx->file_clear, ctx->file_set);
    }
    if (rc == 0) return 0;
    // The -1 for an unknown style is not a valid errno, so it is recorded as EACCES.
    if (ctx->first_error == 0) ctx->first_error = rc == -1 ? EACCES : rc;
    return static_cast<unsigned>(-4);
}

}  // namespace

// Returns 1 when the walk succeeds and 0 when it does not, with the reason in errno. This is the
// reverse of the single-object functions, where 0 means success.
int server_protect_tree(const char* path, const credutl_sid_t* dir_ids, const credutl_sid_t* file_ids, int dir_clear,
                        int dir_set, int file_clear, int file_set, int quiet) {
    protect_tree_ctx ctx{dir_ids, file_ids, dir_clear, dir_set, file_clear, file_set, quiet, 0};
    fileutl_walk_node_t node{nullptr, FILEUTL_WALK_AFTER, protect_tree_proc, &ctx};
    // Cleared so that a nonzero value after the walk can be taken as its reason. Only when errno
    // is still 0 does the first recorded failure, or else EIO, take its place.
    errno = 0;
    const int rc = fileutl_walk_tree(path, &node, FILEUTL_WALK_DESCEND | FILEUTL_WALK_FOLLOW_ROOT);
    if (rc == 0) return 1;
    if (errno == 0) errno = ctx.first_error != 0 ? ctx.first_error : EIO;
    return 0;
}

// Returns the previous value, so a caller can restore it afterwards.
int server_enable_network_write(int flag) { return g_network_write.exchange(flag); }

// Returns 1 when the process holds the owner privileges. Otherwise it returns 0 and sets a flag
// that nothing here resets, which server_impersonation_advised reports from then on.
int server_advice_impersonation() {
    if (nt_holds_owner_privileges()) return 1;
    g_impersonation_advised.store(1);
    return 0;
}

int server_impersonation_advised() { return g_impersonation_advised.load(); }

int server_establish_identity() { return 0; }

int server_establish_nonpriv_identity() { return 0; }
