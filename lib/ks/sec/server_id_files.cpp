// The identity files of a storage directory: who owns the storage, its
// supplementary groups, a pending owner change and the serving host.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/file/fileutl_walk.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/sec/server_sd_int.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/sys/fileutl_host.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/ntx.h"

namespace {

constexpr const char* kIdentityFile = "identity.sd";
constexpr const char* kGroupsFile = "groups.sd";
constexpr const char* kNewOwnerFile = "new.owner";
constexpr const char* kHostnameFile = ".hostname";
constexpr size_t kPathSize = 1025;  // 1024 bytes and the terminator
constexpr size_t kSidBufSize = CREDUTL_NT_SID_BUF_SIZE;
// server_read_sd_file refuses larger files before it allocates, so a wrong file under one of these
// names costs no memory.
constexpr DWORD kMaxDescriptor = 65536;
// Stands for a descriptor whose entries do not form the pattern expected here, for example three
// different groups with full access. server_get_ids also reports it when the mode of "identity.sd"
// could not be worked out.
constexpr DWORD kUnknownStyleError = ERROR_INVALID_DATA;

const imsg_msg_table_t* msg_table() { return _server_id_nt_ks_msg_table_adr(); }

// A null on either side counts as different. Callers rely on this to pass an optional product
// group, or an owner that may be absent, without testing it first.
bool same_sid(PSID a, PSID b) { return a != nullptr && b != nullptr && EqualSid(a, b); }

// Callers test this before printing: an absent identity file is often a normal state, such as no
// groups recorded, and not a failure.
bool is_missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// "<dir>/<name>" into out; false when it does not fit.
bool form_path(char (&out)[kPathSize], const char* dir, const char* name) {
    return strutl_concat(out, sizeof(out), 3, dir, "/", name) == 0;
}

void print_errno(int kind, int index, const char* path, int err) {
    imsg_print(kind, msg_table(), index, path, imsg_strerror(err));
}

}  // namespace

// Reads back what build_groups_sd stores. The SIDs are copied into out, so the record does not
// depend on sd afterwards. On an error out may already be partly filled and must not be used.
// product_group may be null; then no entry is dropped on its account.
DWORD server_parse_groups_sd(PSECURITY_DESCRIPTOR sd, PSID product_group, server_groups_record* out) {
    server_sd_parts_t parts;
    if (!server_sd_get_parts(sd, &parts)) return GetLastError();
    if (parts.owner == nullptr || (parts.control & SE_OWNER_DEFAULTED) || parts.group == nullptr ||
        (parts.control & SE_GROUP_DEFAULTED))
        return ERROR_INVALID_SECURITY_DESCR;
    // A DACL that is present but null has no entry list to read, so it is refused along with an
    // absent or defaulted one. An empty list passes and means no supplementary groups.
    if (!parts.dacl_present || parts.dacl == nullptr || (parts.control & SE_DACL_DEFAULTED) ||
        parts.dacl->AclRevision != ACL_REVISION)
        return ERROR_INVALID_ACL;
    if (!CopySid(kSidBufSize, out->owner.get(), parts.owner) || !CopySid(kSidBufSize, out->group.get(), parts.group))
        return GetLastError();
    PSID creator = nt_get_well_known_sid(NT_WKSID_CREATOR_OWNER);
    PSID everyone = nt_get_well_known_sid(NT_WKSID_EVERYONE);
    out->groups.clear();
    // Entries beyond CREDUTL_MAX_GROUPS are ignored without an error. read_ids copies the result
    // with no limit of its own and depends on this one.
    for (DWORD i = 0; i < parts.dacl->AceCount && out->groups.size() < CREDUTL_MAX_GROUPS; ++i) {
        void* ace = nullptr;
        if (!GetAce(parts.dacl, i, &ace)) return GetLastError();
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The header is common to the entry types, the position of the SID is not. The type is
        // therefore tested before SidStart is used, and deny or inherit-only entries are not taken
        // for groups.
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (a->Header.AceFlags & INHERIT_ONLY_ACE)) continue;
        PSID sid = &a->SidStart;
        // These SIDs are not memberships. set_ids_internal and server_add_group_id keep them out
        // when writing; dropping them here too covers a file that holds them all the same.
        if (same_sid(sid, creator) || same_sid(sid, product_group) || same_sid(sid, everyone)) continue;
        server_sid_buf copy;
        if (!CopySid(kSidBufSize, copy.get(), sid)) return GetLastError();
        out->groups.push_back(copy);
    }
    return 0;
}

// Infers the process group from who has full access. Allowed entries in effect on the object
// itself are collected, without Everyone and Creator Owner. A single one is the answer, even if it
// is Administrators; of two, exactly one must be Administrators and the other is the answer. With
// Administrators and a group G the result is G; with G and H it is an unknown style.
DWORD server_sd_process_group(PSECURITY_DESCRIPTOR sd, PSID buffer, size_t size) {
    server_sd_parts_t parts;
    if (!server_sd_get_parts(sd, &parts) || parts.dacl == nullptr) return kUnknownStyleError;
    PSID network = nt_get_well_known_sid(NT_WKSID_NETWORK);
    PSID everyone = nt_get_well_known_sid(NT_WKSID_EVERYONE);
    PSID creator = nt_get_well_known_sid(NT_WKSID_CREATOR_OWNER);
    PSID admins = nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS);
    PSID full[2] = {nullptr, nullptr};
    int n = 0;
    for (DWORD i = 0; i < parts.dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(parts.dacl, i, &ace)) return kUnknownStyleError;
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &a->SidStart;
        // A deny entry for Network may accompany the normal entries, so it is passed over. This
        // must come before the next test, which refuses the other entry types, deny entries for
        // other SIDs included.
        if (a->Header.AceType == ACCESS_DENIED_ACE_TYPE && same_sid(sid, network)) continue;
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return kUnknownStyleError;
        if (a->Header.AceFlags & INHERIT_ONLY_ACE) continue;
        // The mask must contain the full FILE_ALL_ACCESS set. An entry with part of it is an
        // ordinary grant and says nothing about the process group.
        if ((a->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS || same_sid(sid, everyone) || same_sid(sid, creator))
            continue;
        // The array has two places and a third candidate would be ambiguous anyway, so the search
        // gives up here.
        if (n == 2) return kUnknownStyleError;
        full[n++] = sid;
    }
    PSID found = nullptr;
    if (n == 1) {
        found = full[0];
    } else if (n == 2 && same_sid(full[0], admins) != same_sid(full[1], admins)) {
        found = same_sid(full[0], admins) ? full[1] : full[0];
    }
    if (found == nullptr) return kUnknownStyleError;
    // size is in bytes. Testing it first gives a buffer that is too small an error of its own,
    // distinct from an unknown style.
    if (GetLengthSid(found) > size) return ERROR_INSUFFICIENT_BUFFER;
    return CopySid(static_cast<DWORD>(size), buffer, found) ? 0 : GetLastError();
}

namespace {

// A "groups.sd" descriptor (absolute, one block; server_sd_free): owner,
// group and one access-allowed entry of mask 0 per group. Null with the last
// error set.
PSECURITY_DESCRIPTOR build_groups_sd(PSID owner, PSID group, std::vector<server_sid_buf>& groups) {
    // The entries hold pointers into groups, so the vector must not grow or shrink until the block
    // has been built.
    std::vector<server_ace_t> entries;
    for (server_sid_buf& g : groups) entries.push_back({false, 0, 0, g.get()});
    return server_build_sd_block(owner, group, entries.data(), static_cast<int>(entries.size()));
}

// The recorded identity. Windows errors; *identity_read tells whether
// "identity.sd" was there; *mode_out (may be null) is -1 when unknown.
DWORD read_ids(const char* dir, PSID product_group, credutl_sid_credentials_t* ids, int* mode_out,
               bool* identity_read) {
    *identity_read = false;
    // Set before anything can fail, so that an early return leaves the mode unknown instead of
    // stale.
    if (mode_out) *mode_out = -1;
    *ids = credutl_sid_credentials_t{};
    char path[kPathSize];
    if (!form_path(path, dir, kIdentityFile)) return ERROR_FILENAME_EXCED_RANGE;
    char text[512];
    server_sd_holder identity;
    DWORD e = server_read_sd_file(path, &identity.sd);
    if (e == 0) {
        server_sd_parts_t parts{};
        server_sd_get_parts(identity.sd, &parts);
        // server_read_sd_file has checked the structure, but a well-formed descriptor may still
        // lack an owner or a group. Without an explicit one there is no identity to report.
        if (parts.owner == nullptr || (parts.control & SE_OWNER_DEFAULTED)) {
            server_print_error(SERVER_MSG_GET_OWNER, path, ERROR_INVALID_SECURITY_DESCR);
            return ERROR_INVALID_SECURITY_DESCR;
        }
        if (parts.group == nullptr || (parts.control & SE_GROUP_DEFAULTED)) {
            server_print_error(SERVER_MSG_GET_GROUP, path, ERROR_INVALID_SECURITY_DESCR);
            return ERROR_INVALID_SECURITY_DESCR;
        }
        ids->user = server_sid_to_credutl(parts.owner);
        ids->group = server_sid_to_credutl(parts.group);
        ids->ngroups = 0;
        *identity_read = true;
        // A protection that cannot be parsed does not spoil the identity: a message may be
        // printed, the mode stays -1 and reading goes on. server_get_ids turns that -1 into an
        // error, but on volumes with ACLs alone.
        if (mode_out) {
            server_protection_t prot{};
            int message = -1;
            if (server_parse_sd(identity.sd, 1, product_group, &prot, &message) == 0)
                *mode_out = server_access_to_mode(prot.owner_mask, prot.group_mask, prot.other_mask);
            else if (message >= 0)
                imsg_print(IMSG_KIND_ERROR, msg_table(), message);
        }
    } else if (!is_missing(e)) {
        // A missing "identity.sd" does not end up here, because "groups.sd" holds a second copy of
        // the owner and group that can stand in for it.
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_READ_SECURITY_FILE, path,
                   server_error_text(e, text, sizeof(text)));
        return e;
    }

    if (!form_path(path, dir, kGroupsFile)) return ERROR_FILENAME_EXCED_RANGE;
    server_sd_holder groups_sd;
    e = server_read_sd_file(path, &groups_sd.sd);
    if (e != 0) {
        // With "identity.sd" read, a missing "groups.sd" means no supplementary groups. With both
        // gone the missing-file error goes back without a message, and server_get_ids makes ENOENT
        // of it on a volume without ACLs.
        if (is_missing(e)) return *identity_read ? 0 : e;
        server_print_error(SERVER_MSG_GET_GROUPS, dir, e);
        return e;
    }
    server_groups_record record;
    e = server_parse_groups_sd(groups_sd.sd, product_group, &record);
    if (e != 0) {
        server_print_error(SERVER_MSG_GET_GROUPS, dir, e);
        return e;
    }
    const credutl_sid_t owner = server_sid_to_credutl(record.owner.get());
    const credutl_sid_t group = server_sid_to_credutl(record.group.get());
    if (*identity_read) {
        // The two files should name the same owner and group. If they differ, "identity.sd" wins
        // and the caller gets a warning on the console, not an error; the groups are still taken
        // from "groups.sd".
        if (!credutl_sid_eq(&owner, &ids->user) || !credutl_sid_eq(&group, &ids->group))
            imsg_print(IMSG_KIND_WARNING, msg_table(), SERVER_MSG_OUT_OF_SYNCH, dir, kIdentityFile, kGroupsFile);
    } else {
        ids->user = owner;
        ids->group = group;
    }
    ids->ngroups = 0;
    // Relies on server_parse_groups_sd having stopped at CREDUTL_MAX_GROUPS entries.
    for (server_sid_buf& g : record.groups) ids->groups[ids->ngroups++] = server_sid_to_credutl(g.get());
    return 0;
}

// The bytes of a descriptor file: sd in self-relative form. A Windows error
// (1338 for a descriptor that is not valid or not of revision 1).
DWORD sd_file_bytes(PSECURITY_DESCRIPTOR sd, std::vector<uint8_t>* bytes) {
    uint16_t control = 0;
    DWORD revision = 0;
    // Validity is tested first, since the control bits and revision can be trusted to be there
    // only in a valid descriptor.
    if (sd == nullptr || !IsValidSecurityDescriptor(sd) || !GetSecurityDescriptorControl(sd, &control, &revision) ||
        revision != SECURITY_DESCRIPTOR_REVISION)
        return ERROR_INVALID_SECURITY_DESCR;
    DWORD length = GetSecurityDescriptorLength(sd);
    bytes->resize(length);
    // A self-relative descriptor holds offsets and can be copied as it is. An absolute one holds
    // pointers, which would mean nothing in a file, so it is converted.
    if (control & SE_SELF_RELATIVE) {
        memcpy(bytes->data(), sd, length);
    } else if (!MakeSelfRelativeSD(sd, bytes->data(), &length)) {
        return GetLastError();
    }
    bytes->resize(length);
    return 0;
}

// The calls of a replacement (fileutl_replace) whose temporary is created as
// server_create_fsobj_sd creates a file: its descriptor gives the creator
// the file, as the process's user, before anything is written.
class created_for final : public file_replace_libc_io {
public:
    // Both pointers are kept, not what they point to. The creator array and the product group must
    // live until the replacement is finished.
    created_for(const credutl_sid_t* creator, PSID product_group) : creator_(creator), product_group_(product_group) {}
    int open(const char* path, int flags, mode_t mode) override {
        // The replacement also opens directories through this call. Those must not be created as
        // files, so they go straight to the base class.
        if ((flags & O_DIRECTORY) != 0) return file_replace_libc_io::open(path, flags, mode);
        // Creation and opening are two steps: the first makes the file with its descriptor, the
        // second opens it for writing without O_CREAT and refuses a symbolic link in its place.
        // The caller's own flags and mode are not used for files. The failure is moved into errno,
        // as the caller expects from an open call.
        const int rc = server_create_fsobj_sd(path, creator_, 0664, 0, product_group_);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        return file_replace_libc_io::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    }

private:
    const credutl_sid_t* creator_;
    PSID product_group_;
};

// Writes "new.owner": the new owner's name and SID, protected to the
// identity read-only. An errno value; the file is gone again on failure.
int write_new_owner(const char* dir, const credutl_sid_credentials_t* ids, PSID user, PSID product_group) {
    char path[kPathSize];
    if (!form_path(path, dir, kNewOwnerFile)) return ENAMETOOLONG;
    // A record left from an earlier owner change must not outlive the start of a new one. A
    // missing file is the usual case; another failure stops before anything is written.
    int rc = server_remove_fsobj(path);
    if (rc != 0 && rc != ENOENT) return rc;

    server_sid_buf owner;
    server_id_to_nt_sid(ids->user, POSIX_SID_USER, owner.get());
    // As large as the buffer server_take_ownership scans the SID into: 99 characters and the
    // terminator.
    char sid_text[100];
    if (ntx_sid_to_string(owner.get(), sid_text, sizeof(sid_text)) == nullptr) {
        rc = EINVAL;
    } else {
        // An empty or cut file would lose the pending owner change: the file
        // takes its name whole, protected to the identity read-only, or not
        // at all.
        const std::string text =
            std::string(sysutl_usid_to_user(&ids->user, SYSUTL_NAME_QUALIFIED, nullptr)) + " " + sid_text + "\n";
        // The process user comes first, not the new owner: this process has to write the file
        // before it can give it away. The callback below then passes it to ids->user.
        const credutl_sid_t creator[2] = {server_sid_to_credutl(user), ids->group};
        created_for io(creator, product_group);
        // The protection goes onto the temporary, before it takes the final name.
        // server_take_ownership believes the record if the file's owner is the SID written in it,
        // so the file must not appear under its name with another owner.
        rc = fileutl_replace(
            path, text.data(), text.size(),
            [&](const char* temp) {
                // -1: protections of an unknown style.
                const int protected_rc = server_protect_fsobj_sd(temp, &ids->user, -1, 0444, product_group);
                return protected_rc == -1 ? EIO : protected_rc;
            },
            nullptr, &io);
    }
    if (rc != 0) {
        print_errno(IMSG_KIND_ERROR, SERVER_MSG_WRITE_SECURITY_FILE, path, rc);
        server_remove_fsobj(path);
    }
    return rc;
}

// Removes "new.owner"; a missing file is no error.
int remove_new_owner(const char* dir) {
    char path[kPathSize];
    if (!form_path(path, dir, kNewOwnerFile)) return ENAMETOOLONG;
    if (nt_get_platform() & NT_PLATFORM_ANY_NT) server_remove_network_denied_ace(path);
    const int rc = server_remove_fsobj(path);
    return rc == ENOENT ? 0 : rc;
}

// Creates one identity file with its descriptor, protected for creator as a
// new file of mode 0664; it takes its name whole or not at all. An errno
// value.
int create_sd_file(const char* dir, const char* name, const credutl_sid_t* creator, PSECURITY_DESCRIPTOR sd,
                   PSID product_group) {
    char path[kPathSize];
    if (!form_path(path, dir, name)) return ENAMETOOLONG;
    std::vector<uint8_t> bytes;
    // The bytes are prepared first, so a descriptor that cannot be stored fails before a file is
    // created.
    const DWORD e = sd_file_bytes(sd, &bytes);
    if (e != 0) {
        server_print_error(SERVER_MSG_WRITE_SECURITY_FILE, path, e);
        return nt_dos_to_errno(e);
    }
    // Tells a file that could not be created from one that was opened but not written, which have
    // different messages.
    bool opened = false;
    created_for io(creator, product_group);
    // The creation gave the file its protection.
    const int rc = fileutl_replace(
        path, bytes.data(), bytes.size(), [](const char*) { return 0; }, &opened, &io);
    if (rc != 0)
        print_errno(IMSG_KIND_ERROR, opened ? SERVER_MSG_WRITE_SECURITY_FILE : SERVER_MSG_CREATE_SECURITY_FILE, path,
                    rc);
    return rc;
}

// Behind the set and save functions; product_group null: the current one.
int set_ids_internal(const char* dir, const credutl_sid_credentials_t* ids, int flags, PSID product_group) {
    // Works in a fixed order. The descriptors are built first, so a failure there leaves the
    // storage as it was. Then the old files go, and on a volume with ACLs the process takes the
    // directory and records the pending owner. The two identity files are created and made
    // read-only for the new owner, and the directory is given away last, since this process may
    // lose its access with it.
    if (dir == nullptr || ids == nullptr) return EINVAL;
    int acls = 0;
    if (server_volume_has_acls(dir, &acls) != 0) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_ACL_SUPPORT_TEST, dir);
        return EINVAL;
    }
    PSID pg = product_group != nullptr ? product_group : nt_get_product_group_sid();
    if (pg == nullptr) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_PRODUCT_GROUP);
        return 1;
    }
    // user is the process's own SID, owner the one being recorded. They differ when the storage is
    // set up for somebody else, and most of the steps below exist for that case.
    PSID user = nullptr;
    if (!nt_get_process_user_sid(&user)) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_USER_SID);
        return EIO;
    }
    PSID everyone = nt_get_well_known_sid(NT_WKSID_EVERYONE);
    PSID creator = nt_get_well_known_sid(NT_WKSID_CREATOR_OWNER);
    server_sid_buf owner, group;
    server_id_to_nt_sid(ids->user, POSIX_SID_USER, owner.get());
    server_id_to_nt_sid(ids->group, POSIX_SID_GROUP, group.get());
    // As the primary group these two are an error. In the supplementary list below the same SIDs
    // are just left out.
    if (same_sid(group.get(), everyone) || same_sid(group.get(), creator)) return EINVAL;
    std::vector<server_sid_buf> groups;
    // What is skipped here would be dropped by server_parse_groups_sd on reading anyway. A
    // recorded list read without a product group can still contain it, and is cleaned at this
    // point.
    for (int i = 0; i < ids->ngroups && i < CREDUTL_MAX_GROUPS; ++i) {
        server_sid_buf g;
        server_id_to_nt_sid(ids->groups[i], POSIX_SID_GROUP, g.get());
        if (same_sid(g.get(), pg) || same_sid(g.get(), everyone) || same_sid(g.get(), creator)) continue;
        groups.push_back(g);
    }

    server_protection_t prot{owner.get(), group.get(), 0, 0, 0, 0, 0, 0};
    int writable = 0;
    // The two modes differ in 020, the group's write bit. server_replace_server_process_group
    // reads that bit back from "identity.sd" to keep the choice when it rewrites the files.
    server_mode_to_access((flags & SERVER_IDS_GROUP_WRITE) ? 0775 : 0755, &prot.owner_mask, &prot.group_mask,
                          &prot.other_mask, &writable);
    // SERVER_IDS_NETWORK_WRITE given alone affects this field and leaves the masks at those of
    // 0755.
    prot.group_writable = static_cast<uint8_t>(writable || (flags & SERVER_IDS_NETWORK_WRITE));
    server_sd_holder dir_sd, identity_sd, groups_sd;
    // The directory's descriptor names the process user as owner, that of "identity.sd" the
    // recorded owner. Each build runs only if the one before succeeded, so the last error read
    // below belongs to the one that failed.
    dir_sd.sd = server_build_sd(user, &prot, 1, pg);
    if (dir_sd.sd != nullptr) identity_sd.sd = server_build_sd(owner.get(), &prot, 1, pg);
    if (identity_sd.sd != nullptr) groups_sd.sd = build_groups_sd(owner.get(), group.get(), groups);
    if (groups_sd.sd == nullptr) {
        const DWORD e = GetLastError();
        server_print_error(SERVER_MSG_CREATE_SD, dir, e);
        return nt_dos_to_errno(e);
    }

    char identity_path[kPathSize], groups_path[kPathSize];
    if (!form_path(identity_path, dir, kIdentityFile) || !form_path(groups_path, dir, kGroupsFile)) return ENAMETOOLONG;
    int result = 0;
    // Both removals are tried even if the first fails, and the first error is kept: EACCES for
    // "identity.sd" is returned whatever happens to "groups.sd". A missing file is normal when the
    // storage is new.
    for (const char* path : {identity_path, groups_path}) {
        const int rc = server_remove_fsobj(path);
        if (rc != 0 && rc != ENOENT && result == 0) result = rc;
    }
    if (result != 0) return result;

    // Once this is set, a failure can leave the directory and the identity files disagreeing, and
    // the message at the end says so.
    bool dir_changed = false;
    if (acls) {
        // The privileges are held for taking the directory and granting access to it, and given
        // back before files are created. The result of the ownership call is not used; whether
        // access could be granted decides if the work goes on.
        server_privilege_scope privileges;
        privileges.enable();
        server_assign_owner(user, dir);
        dir_changed = true;
        if (!server_grant_access(user, pg, dir)) result = EACCES;
        privileges.restore();
        // Written before the identity files and the hand-over, so that a change broken off later
        // still has the record from which the new owner can finish it.
        if (result == 0) result = write_new_owner(dir, ids, user, pg);
    }

    // The files are created for the process user with the recorded group. They are given to the
    // new owner further down, when both exist.
    const credutl_sid_t file_creator[2] = {server_sid_to_credutl(user), ids->group};
    if (result == 0) result = create_sd_file(dir, kIdentityFile, file_creator, identity_sd.sd, pg);
    if (result == 0) result = create_sd_file(dir, kGroupsFile, file_creator, groups_sd.sd, pg);
    // Both files must be complete before this point: 0444 takes away the write access that the
    // 0664 at creation gave.
    if (result == 0) result = server_protect_fsobj_sd(identity_path, &ids->user, -1, 0444, pg);
    if (result == 0) result = server_protect_fsobj_sd(groups_path, &ids->user, -1, 0444, pg);

    if (result == 0 && acls) {
        // dir_sd still names the process user as owner, so this sets the group without giving the
        // directory away. The hand-over follows as a step of its own because the system may refuse
        // it.
        if (!SetFileSecurityA(dir, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, dir_sd.sd)) {
            const DWORD e = GetLastError();
            server_print_error(SERVER_MSG_SET_OWNER, dir, e);
            result = nt_dos_to_errno(e);
        } else {
            server_privilege_scope privileges;
            privileges.enable();
            const DWORD e = server_assign_owner(owner.get(), dir);
            privileges.restore();
            // A refused hand-over is not a failure of the function: result stays 0, "new.owner"
            // remains and the new owner is told to log in again. If the hand-over worked, or
            // server_impersonation_advised says so, nothing is pending and the record is removed.
            if (e == 0 || server_impersonation_advised()) {
                remove_new_owner(dir);
            } else {
                // The new owner completes the change (server_take_ownership).
                char text[512];
                imsg_print(IMSG_KIND_WARNING, msg_table(), SERVER_MSG_SET_OWNER, dir,
                           server_error_text(e, text, sizeof(text)));
                imsg_print(IMSG_KIND_WARNING, msg_table(), SERVER_MSG_RELOGIN,
                           sysutl_usid_to_user(&ids->user, SYSUTL_NAME_QUALIFIED, nullptr));
            }
            // Done whether or not the owner could be changed. It replaces the DACL left by
            // server_grant_access with the one built for the storage.
            if (!SetFileSecurityA(dir, DACL_SECURITY_INFORMATION, dir_sd.sd)) {
                const DWORD e2 = GetLastError();
                server_print_error(SERVER_MSG_SET_ACL, dir, e2);
                result = nt_dos_to_errno(e2);
            }
        }
    }
    if (result != 0 && dir_changed)
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_OUT_OF_SYNCH, dir, kIdentityFile, kGroupsFile);
    return result;
}

// An edit of "groups.sd": the group's SID and the file as it stands.
struct group_edit {
    server_sid_buf sid;
    // Filled in by begin and passed on to write_groups, so the edit goes back to the file it was
    // read from.
    char path[kPathSize];
    // The parsed contents, meaningful once begin has returned 0. The callers change its group list
    // in place.
    server_groups_record record;

    // 0 ready, -1 when the file is missing (nothing to do), else the
    // call's result (a message printed). Adding refuses the product group,
    // Everyone and Creator Owner.
    int begin(const char* dir, const credutl_sid_t* group, bool adding) {
        if (dir == nullptr || group == nullptr) return EINVAL;
        PSID pg = nt_get_product_group_sid();
        if (pg == nullptr) {
            imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_PRODUCT_GROUP);
            return 1;
        }
        server_id_to_nt_sid(*group, POSIX_SID_GROUP, sid.get());
        // Removing needs no such test: server_parse_groups_sd leaves these SIDs out of the record,
        // so the search finds nothing and the caller prints a warning.
        if (adding && (same_sid(sid.get(), pg) || same_sid(sid.get(), nt_get_well_known_sid(NT_WKSID_EVERYONE)) ||
                       same_sid(sid.get(), nt_get_well_known_sid(NT_WKSID_CREATOR_OWNER))))
            return EINVAL;
        if (!form_path(path, dir, kGroupsFile)) return ENAMETOOLONG;
        server_sd_holder sd;
        DWORD e = server_read_sd_file(path, &sd.sd);
        // Tested before the other errors so that storage without a group file causes no message.
        // Both callers turn the -1 into success.
        if (is_missing(e)) return -1;
        char text[512];
        if (e != 0) {
            imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_READ_SECURITY_FILE, path,
                       server_error_text(e, text, sizeof(text)));
            return nt_dos_to_errno(e);
        }
        e = server_parse_groups_sd(sd.sd, pg, &record);
        if (e != 0) {
            server_print_error(SERVER_MSG_GET_GROUPS, dir, e);
            return nt_dos_to_errno(e);
        }
        return 0;
    }
};

// Rebuilds the whole descriptor from the record instead of patching the old one. Entries that
// server_parse_groups_sd skipped, such as deny entries, are therefore gone after an edit.
int write_groups(const char* dir, const char* path, server_groups_record* record) {
    server_sd_holder sd;
    sd.sd = build_groups_sd(record->owner.get(), record->group.get(), record->groups);
    if (sd.sd == nullptr) {
        const DWORD e = GetLastError();
        server_print_error(SERVER_MSG_CREATE_SD, dir, e);
        return nt_dos_to_errno(e);
    }
    const DWORD e = server_write_sd_file(path, sd.sd);
    if (e != 0) {
        server_print_error(SERVER_MSG_WRITE_SECURITY_FILE, path, e);
        return nt_dos_to_errno(e);
    }
    return 0;
}

// ---- Tree walks ----

struct owner_walk_ctx {
    PSID user;
};

unsigned take_ownership_proc(void* user_data, const char* path, const char*, const char*, const char*,
                             const fileutl_stat_t* status, int, int) {
    // A link inside the storage leads outside it: it is neither followed nor
    // changed.
    if (S_ISLNK(status->st_mode)) return 0;
    auto* ctx = static_cast<owner_walk_ctx*>(user_data);
    char abs[kPathSize];
    // The walk may report a path relative to the current directory; the ownership call and the
    // messages get the absolute one.
    if (fileutl_abspn(path, abs, sizeof(abs)) != 0) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_ABSOLUTE_PATH, path);
        return static_cast<unsigned>(-4);
    }
    if (S_ISDIR(status->st_mode)) imsg_print(IMSG_KIND_INFO, msg_table(), SERVER_MSG_PROTECTING, abs);
    return server_assign_owner(ctx->user, abs) == 0 ? 0 : static_cast<unsigned>(-4);
}

struct regroup_walk_ctx {
    PSID old_group;
    PSID new_group;
    // The errno value of the first object that failed, 0 while there is none. Later failures do
    // not overwrite it: EACCES on one file followed by EIO on another leaves EACCES. It is needed
    // because the callback's own result, -4, does not tell the cause.
    int first_error;
};

unsigned regroup_proc(void* user_data, const char* path, const char*, const char*, const char*,
                      const fileutl_stat_t* status, int, int) {
    if (S_ISLNK(status->st_mode)) return 0;
    auto* ctx = static_cast<regroup_walk_ctx*>(user_data);
    auto fail = [ctx](int err) {
        if (ctx->first_error == 0) ctx->first_error = err;
        return static_cast<unsigned>(-4);
    };
    char abs[kPathSize];
    if (fileutl_abspn(path, abs, sizeof(abs)) != 0) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_ABSOLUTE_PATH, path);
        // EINVAL stands in when errno is 0, so that a failure here does not leave first_error at
        // 0, which means none.
        return fail(errno != 0 ? errno : EINVAL);
    }
    credutl_sid_credentials_t ids{};
    int mode = 0;
    // The mode is worked out against the old group and then applied with the new one. A file that
    // reads as 0640 under the old group is protected as 0640 under the new, with its owner
    // unchanged. The reading has to come first, because the call below replaces the entries it is
    // based on.
    int rc = server_get_fsobj_protections_sd(&mode, abs, 1, ctx->old_group, &ids);
    if (rc != 0) {
        // Protections of an unknown style are reported as an I/O error.
        const int err = rc == -1 ? EIO : rc;
        print_errno(IMSG_KIND_ERROR, SERVER_MSG_GET_OWNER, abs, err);
        return fail(err);
    }
    rc = server_protect_fsobj_sd(abs, &ids.user, -1, mode, ctx->new_group);
    return rc == 0 ? 0 : fail(rc == -1 ? EIO : rc);
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptor files.
// ---------------------------------------------------------------------------

DWORD server_write_sd_file(const char* path, PSECURITY_DESCRIPTOR sd) {
    if (path == nullptr) return ERROR_INVALID_SECURITY_DESCR;
    std::vector<uint8_t> relative;
    // Checked and converted before the file is touched, so an invalid descriptor leaves the old
    // contents in place.
    const DWORD invalid = sd_file_bytes(sd, &relative);
    if (invalid != 0) return invalid;
    const void* bytes = relative.data();
    const auto length = static_cast<DWORD>(relative.size());
    // The file must exist already. This function changes a descriptor file, while create_sd_file
    // makes new ones.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    // The process's own file (or any, for one that may give files away) is
    // replaced whole and synced, keeping its protection: a crash leaves the
    // old descriptor or the new one. Another user's file that was made
    // writable to this process (server_allow_add_group_id) can only be
    // written in place: a replacement could neither keep its owner nor be
    // made in a directory this process may not write.
    struct stat st {};
    if (stat(path, &st) != 0) return win_error_of_errno(errno, ERROR_ACCESS_DENIED);
    if (st.st_uid == geteuid() || geteuid() == 0) {
        const int rc = fileutl_replace(path, bytes, length);
        return rc == 0 ? 0 : win_error_of_errno(rc, ERROR_WRITE_FAULT);
    }
    // A read-only file could not be opened for writing, so the attribute is lifted for the time of
    // the write. Both ways out put it back, since attributes still holds the value from before:
    // with the archive bit added after success, unchanged after a failure.
    const bool readonly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readonly && !SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY)) return GetLastError();
    DWORD e = 0;
    const int fd = nt_open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        e = win_error_of_errno(errno, ERROR_ACCESS_DENIED);
    } else {
        // One call has to take the whole descriptor; a smaller count is reported as invalid data
        // and not continued. The negative case is tested first, because the cast to an unsigned
        // type would hide it.
        const ssize_t n = write(fd, bytes, length);
        if (n < 0)
            e = win_error_of_errno(errno, ERROR_WRITE_FAULT);
        else if (static_cast<DWORD>(n) != length)
            e = ERROR_INVALID_DATA;
        else if (fsync(fd) != 0)
            e = win_error_of_errno(errno, ERROR_WRITE_FAULT);
        // A failed close may be the first sign of a write error, but it does not replace an error
        // found earlier.
        if (nt_close(fd) != 0 && e == 0) e = win_error_of_errno(errno, ERROR_WRITE_FAULT);
    }
    if (e == 0) {
        if (!SetFileAttributesA(path, attributes | FILE_ATTRIBUTE_ARCHIVE)) e = GetLastError();
    } else if (readonly) {
        SetFileAttributesA(path, attributes);
    }
    return e;
}

// On success the caller owns the buffer, which comes from malloc. On a failure after the argument
// check *sd_out is null and there is nothing to free.
DWORD server_read_sd_file(const char* path, PSECURITY_DESCRIPTOR* sd_out) {
    if (path == nullptr || sd_out == nullptr) return ERROR_INVALID_PARAMETER;
    *sd_out = nullptr;
    const int fd = nt_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return win_error_of_errno(errno, ERROR_ACCESS_DENIED);
    struct stat st {};
    DWORD e = 0;
    void* buf = nullptr;
    // Asks about the open file, not the path, so type and size belong to what is read below.
    // Anything but a regular file, and sizes below the fixed descriptor header or above
    // kMaxDescriptor, are refused before memory is taken.
    if (nt_fstat(fd, &st) != 0) {
        e = win_error_of_errno(errno, ERROR_ACCESS_DENIED);
    } else if (!S_ISREG(st.st_mode) || st.st_size < SECURITY_DESCRIPTOR_RELATIVE_LENGTH ||
               st.st_size > kMaxDescriptor) {
        e = ERROR_INVALID_SECURITY_DESCR;
    } else if ((buf = malloc(static_cast<size_t>(st.st_size))) == nullptr) {
        e = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        const auto size = static_cast<size_t>(st.st_size);
        size_t done = 0;
        // A read may return less than asked for: 200 bytes can come as 120 and then 80. An
        // interrupted call is repeated. If the file has shrunk since its size was taken, the loop
        // ends early and the count below shows it.
        while (done < size) {
            const ssize_t n = read(fd, static_cast<uint8_t*>(buf) + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != size)
            e = ERROR_INVALID_DATA;
        else if (!IsValidRelativeSecurityDescriptor(buf, static_cast<DWORD>(size), 0))
            e = ERROR_INVALID_SECURITY_DESCR;
    }
    nt_close(fd);
    if (e != 0) {
        free(buf);
        return e;
    }
    *sd_out = buf;
    return 0;
}

// Takes the group from the descriptor stored in "identity.sd", not from the directory's own
// protection. Unlike read_ids it treats a missing file as an error and prints a message.
DWORD server_get_process_group(const char* dir, PSID buffer, size_t size) {
    if (dir == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
    char path[kPathSize];
    if (!form_path(path, dir, kIdentityFile)) return ERROR_FILENAME_EXCED_RANGE;
    server_sd_holder sd;
    const DWORD e = server_read_sd_file(path, &sd.sd);
    if (e != 0) {
        char text[512];
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_READ_SECURITY_FILE, path,
                   server_error_text(e, text, sizeof(text)));
        return e;
    }
    return server_sd_process_group(sd.sd, buffer, size);
}

// ---------------------------------------------------------------------------
// Identity.
// ---------------------------------------------------------------------------

int server_set_ids(const char* dir, const credutl_sid_credentials_t* ids) {
    return set_ids_internal(dir, ids, 0, nullptr);
}

int server_set_ids_flag(const char* dir, const credutl_sid_credentials_t* ids, int flags) {
    // Don't-care for both user and group, with no groups, asks to keep the recorded identity and
    // apply the flags alone: it is read back and written again. If just one of the two is
    // don't-care, the request is passed on as it stands.
    if (dir != nullptr && ids != nullptr && ids->user.type == CREDUTL_SID_TYPE_DONTCARE &&
        ids->group.type == CREDUTL_SID_TYPE_DONTCARE && ids->ngroups == 0) {
        credutl_sid_credentials_t recorded{};
        bool identity_read = false;
        const DWORD e = read_ids(dir, nullptr, &recorded, nullptr, &identity_read);
        if (e != 0) {
            char text[512];
            imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_READ_SECURITY_FILE, dir,
                       server_error_text(e, text, sizeof(text)));
            return nt_dos_to_errno(e);
        }
        return set_ids_internal(dir, &recorded, flags, nullptr);
    }
    return set_ids_internal(dir, ids, flags, nullptr);
}

int server_save_ids(const char* dir) { return server_save_ids_flag(dir, 0); }

int server_save_ids_flag(const char* dir, int flags) {
    credutl_sid_credentials_t ids{};
    if (credutl_get_sid_credentials(&ids) != 0) return 1;
    // The process's own supplementary groups are not taken over. "groups.sd" starts empty and
    // grows through server_add_group_id.
    ids.ngroups = 0;
    return set_ids_internal(dir, &ids, flags, nullptr);
}

// Combines two sources. Without ACLs the identity files are the whole answer. With ACLs the
// directory's own owner and group count, while the files supply the supplementary groups and a
// recorded identity to compare with.
int server_get_ids(const char* dir, credutl_sid_credentials_t* ids_out) {
    if (dir == nullptr || ids_out == nullptr) return EINVAL;
    int acls = 0;
    if (server_volume_has_acls(dir, &acls) != 0) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_ACL_SUPPORT_TEST, dir);
        return EINVAL;
    }
    credutl_sid_credentials_t ids{};
    int mode = -1;
    bool identity_read = false;
    char text[512];
    DWORD e = read_ids(dir, nullptr, &ids, &mode, &identity_read);
    if (e != 0) {
        if (!acls) {
            if (is_missing(e)) return ENOENT;
            imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_READ_SECURITY_FILE, dir,
                       server_error_text(e, text, sizeof(text)));
            return nt_dos_to_errno(e);
        }
        // With ACLs, unreadable files are not fatal. What read_ids filled in before failing is
        // cleared, so no groups are reported, and the owner and group are taken from the directory
        // below. Clearing identity_read also turns off the comparison.
        ids = credutl_sid_credentials_t{};
        ids.user = CREDUTL_SID_NOBODY;
        ids.group = CREDUTL_SID_NOBODY;
        identity_read = false;
    }
    if (!acls) {
        *ids_out = ids;
        return 0;
    }
    server_sd_holder sd;
    e = server_get_file_sd(dir, &sd.sd);
    if (e != 0) {
        server_print_error(SERVER_MSG_GET_SD, dir, e);
        return nt_dos_to_errno(e);
    }
    server_sd_parts_t parts{};
    server_sd_get_parts(sd.sd, &parts);
    if (parts.owner == nullptr) {
        server_print_error(SERVER_MSG_GET_OWNER, dir, ERROR_INVALID_SECURITY_DESCR);
        return nt_dos_to_errno(ERROR_INVALID_SECURITY_DESCR);
    }
    if (parts.group == nullptr) {
        server_print_error(SERVER_MSG_GET_GROUP, dir, ERROR_INVALID_SECURITY_DESCR);
        return nt_dos_to_errno(ERROR_INVALID_SECURITY_DESCR);
    }
    // The copy keeps the supplementary groups from the files; the next two lines replace the user
    // and group.
    credutl_sid_credentials_t result = ids;
    result.user = server_sid_to_credutl(parts.owner);
    result.group = server_sid_to_credutl(parts.group);
    if (identity_read) {
        if (mode == -1) {
            imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_UNKNOWN_STYLE_SHORT, dir);
            return nt_dos_to_errno(kUnknownStyleError);
        }
        // If the directory belongs to A, the files name B and the groups agree, the answer is B.
        // If the groups differ too, it is not a pending change: a warning is printed and A is
        // returned.
        if (!credutl_sid_eq(&result.user, &ids.user)) {
            // The directory may still be the process user's while the owner
            // change is pending: the recorded owner is the storage's.
            if (credutl_sid_eq(&result.group, &ids.group))
                result.user = ids.user;
            else
                imsg_print(IMSG_KIND_WARNING, msg_table(), SERVER_MSG_OUT_OF_SYNCH, dir, kIdentityFile, kGroupsFile);
        }
    }
    *ids_out = result;
    return 0;
}

int server_add_group_id(const char* dir, const credutl_sid_t* group) {
    group_edit edit;
    const int rc = edit.begin(dir, group, true);
    // Without a "groups.sd" there is nothing to extend, and that counts as success.
    if (rc != 0) return rc == -1 ? 0 : rc;
    server_groups_record& record = edit.record;
    server_sid_buf& sid = edit.sid;
    const char* name = sysutl_gsid_to_group(group, SYSUTL_NAME_QUALIFIED, nullptr);
    for (server_sid_buf& g : record.groups) {
        if (same_sid(g.get(), sid.get())) {
            imsg_print(IMSG_KIND_WARNING, msg_table(), SERVER_MSG_GROUP_ADDED, name);
            return 0;
        }
    }
    // Comes after the search for duplicates, so adding a group that is already there succeeds even
    // when the list is full. One group more than the limit would not be read back by
    // server_parse_groups_sd.
    if (record.groups.size() >= CREDUTL_MAX_GROUPS) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_TOO_MANY_GROUPS, name);
        return EINVAL;
    }
    record.groups.push_back(sid);
    return write_groups(dir, edit.path, &record);
}

int server_remove_group_id(const char* dir, const credutl_sid_t* group) {
    group_edit edit;
    const int rc = edit.begin(dir, group, false);
    if (rc != 0) return rc == -1 ? 0 : rc;
    server_groups_record& record = edit.record;
    server_sid_buf& sid = edit.sid;
    const size_t before = record.groups.size();
    // Removes repeated entries of the group together. The size before and after tells whether
    // there was a match; without one the file is not rewritten.
    std::erase_if(record.groups, [&sid](server_sid_buf& g) { return same_sid(g.get(), sid.get()); });
    if (record.groups.size() == before) {
        imsg_print(IMSG_KIND_WARNING, msg_table(), SERVER_MSG_NO_SUCH_GROUP,
                   sysutl_gsid_to_group(group, SYSUTL_NAME_QUALIFIED, nullptr));
        return 0;
    }
    return write_groups(dir, edit.path, &record);
}

int server_allow_add_group_id(const char* dir, int allow) {
    if (dir == nullptr) return EINVAL;
    char path[kPathSize];
    if (!form_path(path, dir, kGroupsFile)) return ENAMETOOLONG;
    // Don't-care for user and group leaves both as they are, so the call changes the mode alone.
    // With 0666 other users can add their groups, which server_write_sd_file then writes in place;
    // 0444 closes the file again.
    const credutl_sid_t keep[2] = {CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE};
    return server_protect_fsobj(path, keep, -1, allow ? 0666 : 0444);
}

int server_take_ownership(const char* dir, int* changed_out) {
    // The result is 1 for success or nothing to do and 0 for failure, the reverse of the errno
    // functions above. It completes a change that set_ids_internal left pending: read "new.owner",
    // check that the record is genuine and meant for this user, then take over the tree.
    // *changed_out becomes 1 when the walk has succeeded.
    if (dir == nullptr || changed_out == nullptr) return 1;
    *changed_out = 0;
    int acls = 0;
    if (server_volume_has_acls(dir, &acls) != 0) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_ACL_SUPPORT_TEST, dir);
        return 0;
    }
    if (!acls) return 1;
    PSID user = nullptr;
    if (!nt_get_process_user_sid(&user)) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_USER_SID);
        return 0;
    }
    char path[kPathSize];
    if (!form_path(path, dir, kNewOwnerFile)) return 0;
    FILE* f = nt_fopen(path, "r");
    if (f == nullptr) {
        if (errno == ENOENT) return 1;
        print_errno(IMSG_KIND_ERROR, SERVER_MSG_READ_OWNERSHIP_FILE, path, errno);
        return 0;
    }
    char name[64] = "";
    char sid_text[100] = "";
    // The widths leave room for the terminators in name and sid_text. Both fields of the line
    // written by write_new_owner must be there.
    const int fields = fscanf(f, "%63s %99s\n", name, sid_text);
    fclose(f);
    if (fields != 2) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_CORRUPT_OWNERSHIP_FILE, path);
        return 0;
    }
    PSID new_owner = nullptr;
    if (nt_str_to_sid(sid_text, &new_owner) != 0) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_BAD_SID_TEXT, sid_text);
        return 0;
    }
    // Releases the parsed SID on each of the returns below.
    struct sid_guard {
        PSID sid;
        ~sid_guard() { FreeSid(sid); }
    } guard{new_owner};

    server_sd_holder file_sd;
    DWORD e = server_get_file_sd(path, &file_sd.sd);
    if (e != 0) {
        server_print_error(SERVER_MSG_GET_SD, path, e);
        return 0;
    }
    server_protection_t prot{};
    e = server_parse_sd(file_sd.sd, 0, nullptr, &prot, nullptr);
    if (e != 0) {
        server_print_error(SERVER_MSG_UNKNOWN_STYLE, path, e);
        return 0;
    }
    // Only the recorded owner could have written the file as it stands.
    if (!same_sid(prot.owner, new_owner)) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_MISPROTECTED_OWNERSHIP_FILE, path);
        return 0;
    }
    server_sd_holder dir_sd;
    e = server_get_file_sd(dir, &dir_sd.sd);
    if (e != 0) {
        server_print_error(SERVER_MSG_GET_SD, dir, e);
        return 0;
    }
    server_sd_parts_t parts{};
    server_sd_get_parts(dir_sd.sd, &parts);
    if (parts.owner == nullptr) {
        server_print_error(SERVER_MSG_GET_OWNER, dir, ERROR_INVALID_SECURITY_DESCR);
        return 0;
    }
    // Tested after the record has been checked against its file's owner. A process of another user
    // cannot finish the change and is told which user has to log in.
    if (!same_sid(user, new_owner)) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_RELOGIN, name);
        return 0;
    }
    // The directory has its new owner already, so what is left is the record. *changed_out stays
    // 0, because nothing was taken over in this call.
    if (same_sid(parts.owner, new_owner)) return remove_new_owner(dir) == 0 ? 1 : 0;

    owner_walk_ctx ctx{user};
    fileutl_walk_node_t node{nullptr, FILEUTL_WALK_AFTER, take_ownership_proc, &ctx};
    // The storage directory itself may be reached through a link, whereas the callback skips links
    // inside it. If the walk fails, "new.owner" is kept, so a later call can try again.
    if (fileutl_walk_tree(dir, &node, FILEUTL_WALK_DESCEND | FILEUTL_WALK_FOLLOW_ROOT) != 0) return 0;
    *changed_out = 1;
    // The ownership has changed by now, so *changed_out is 1 even if the record cannot be removed
    // and the result is 0.
    return remove_new_owner(dir) == 0 ? 1 : 0;
}

// Moves the storage from one process group to another. Each object is reprotected by regroup_proc,
// then the identity files are written anew for the new group. The result is 0, or nonzero with the
// cause in errno. A null old_group means the one found in "identity.sd", a null new_group the
// current product group.
int server_replace_server_process_group(const char* dir, PSID old_group, PSID new_group) {
    if (dir == nullptr) {
        errno = EINVAL;
        return -4;
    }
    server_sid_buf found;
    if (old_group == nullptr) {
        const DWORD e = server_get_process_group(dir, found.get(), kSidBufSize);
        if (e != 0) {
            errno = nt_dos_to_errno(e);
            return -4;
        }
        // Points into found, which therefore has to live as long as the function.
        old_group = found.get();
    }
    if (new_group == nullptr) new_group = nt_get_product_group_sid();
    if (new_group == nullptr) {
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_NO_PRODUCT_GROUP);
        errno = EINVAL;
        return -4;
    }
    credutl_sid_credentials_t ids{};
    int mode = -1;
    bool identity_read = false;
    // Must come before set_ids_internal, which deletes both files and writes them again. The old
    // group is passed because the protection recorded in "identity.sd" was made with it.
    const DWORD e = read_ids(dir, old_group, &ids, &mode, &identity_read);
    if (e != 0) {
        char text[512];
        imsg_print(IMSG_KIND_ERROR, msg_table(), SERVER_MSG_READ_SECURITY_FILE, dir,
                   server_error_text(e, text, sizeof(text)));
        errno = nt_dos_to_errno(e);
        return -4;
    }
    // The unknown mode has to be excluded first: -1 has all bits set and would look
    // group-writable. Otherwise 0775 & 020 is nonzero and 0755 & 020 is 0.
    const bool group_writable = mode != -1 && (mode & 020) != 0;

    regroup_walk_ctx ctx{old_group, new_group, 0};
    fileutl_walk_node_t node{nullptr, FILEUTL_WALK_BEFORE, regroup_proc, &ctx};
    // Cleared so that a leftover value is not taken for the walk's error, and saved right after
    // the walk because set_ids_internal may change it.
    errno = 0;
    const int walked = fileutl_walk_tree(dir, &node, FILEUTL_WALK_DESCEND | FILEUTL_WALK_FOLLOW_ROOT);
    const int walk_errno = errno;
    // Runs even when the walk has failed, so the identity files are still written for the new
    // group. The walk's failure is the one reported afterwards.
    const int set = set_ids_internal(dir, &ids, group_writable ? SERVER_IDS_GROUP_WRITE : 0, new_group);
    if (walked != 0) {
        // The walk's own errno comes first, then the first error noted by regroup_proc, and EIO if
        // neither is known, so a failure is not returned with errno 0.
        errno = walk_errno != 0 ? walk_errno : (ctx.first_error != 0 ? ctx.first_error : EIO);
        return walked;
    }
    errno = set;
    return set != 0 ? -4 : 0;
}

// ---------------------------------------------------------------------------
// The serving host.
// ---------------------------------------------------------------------------

int server_validate_hostname(const char* dir, char* buf) {
    // Returns 1 if the recorded host is this one, -1 if it is another, and 0 if no name could be
    // read. buf must have room for 64 bytes; when the result is 0 it holds an empty string, unless
    // it is null.
    if (buf == nullptr) return 0;
    buf[0] = '\0';
    char path[kPathSize];
    if (dir == nullptr || !form_path(path, dir, kHostnameFile)) return 0;
    FILE* f = nt_fopen(path, "r");
    if (f == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 4, path, imsg_strerror(errno));
        return 0;
    }
    char line[64] = "";
    const bool got = fgets(line, sizeof(line), f) != nullptr;
    // An empty file makes fgets return null too, but without a stream error; it gives 0 with no
    // message. errno is saved before fclose can change it.
    const bool failed = !got && ferror(f);
    const int err = errno;
    fclose(f);
    if (failed) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 18, path, imsg_strerror(err));
        return 0;
    }
    const size_t n = strlen(line);
    // The length test keeps the index from going below 0. A file with nothing but a newline
    // becomes an empty name here and is treated as having none.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    if (line[0] == '\0') return 0;
    strutl_cpy_buf(buf, line, 64);
    return fileutl_is_localhost(buf) ? 1 : -1;
}

int server_create_hostname_file(const char* dir, const credutl_sid_credentials_t* ids, const char* hostname) {
    char path[kPathSize];
    if (dir == nullptr || hostname == nullptr || !form_path(path, dir, kHostnameFile)) return 1;
    // A name that did not reach the disk is no host file: the file takes its
    // name whole, synced and protected, or the old one stays. Without ids it
    // keeps the old file's protection.
    const std::string text = std::string(hostname) + "\n";
    bool opened = false;
    // Stays empty when ids is null, which tells fileutl_replace that there is no protection to
    // set.
    std::function<int(const char*)> protect;
    if (ids != nullptr) {
        protect = [ids](const char* temp) {
            const int rc = server_protect_fsobj(temp, &ids->user, -1, 0444);
            // -1 is not an errno value, and the message below needs one.
            return rc == -1 ? EIO : rc;
        };
    }
    const int e = fileutl_replace(path, text.data(), text.size(), protect, &opened);
    if (e == 0) return 0;
    if (opened)
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 3, "write", path, imsg_strerror(e));
    else
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 4, path, imsg_strerror(e));
    return 1;
}
