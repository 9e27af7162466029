// Storage object removal: files and directories that are in use or whose
// protections forbid removal, and whole trees.
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/file/fileutl_walk.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/sec/server_sd_int.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntident.h"
#include "lib/nt/nttoken.h"
#include "lib/nt/ntutil.h"

namespace {

// Deletes files, directories and whole trees, and strips a Network deny entry from an object's
// DACL. Both removal entry points end in remove_fsobj, which lets unlink_fsobj do the deletion
// and, when access is denied, takes the object over and runs that step a second time. The tree
// walk calls it in its quiet form, prints its own message for a failed object and keeps the first
// error in a context shared by the callbacks. The Network entry function stands apart: it edits a
// DACL in a stack buffer and reports failures only through trace output.
constexpr DWORD kCleared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

void trace_ks(int level, const char* format, const char* call, DWORD error) {
    if (imsg_get_desired_verbosity() <= 0 || !imsg_should_trace("ks", level)) return;
    imsg_print_shared(IMSG_KIND_TRACE, "ks", format, -1, call, static_cast<int>(error));
}

// The removal step: a Windows error, 0 when the object is gone.
DWORD unlink_fsobj(const char* path, bool quiet) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        const int err = nt_dos_to_errno(e);
        // ENOENT and EACCES stay silent because remove_fsobj deals with them: the first is
        // returned without a message, the second leads to the take-over.
        if (!quiet && err != ENOENT && err != EACCES) server_print_error(SERVER_MSG_GET_ATTR, path, e);
        return e;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryA(path) ? 0 : GetLastError();

    const bool cleared = (attributes & kCleared) != 0;
    // Windows refuses to delete a read-only file, so the three attributes go first and the others
    // stay: 0x21 (archive, read-only) becomes 0x20.
    if (cleared && !SetFileAttributesA(path, attributes & ~kCleared)) return GetLastError();
    DWORD e = 0;
    // Share mode 0 makes the open fail while another handle is open; when it succeeds, closing the
    // handle deletes the file.
    HANDLE h = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    } else {
        e = GetLastError();
        if (e == ERROR_SHARING_VIOLATION) {
            // In use: move it out of the way and delete it under the new name,
            // so that its name is free at once.
            char moved[1025];
            if (fileutl_rename_unique(path, ".being-deleted", sizeof(moved), moved) != 0) {
                e = 1;
            } else if (DeleteFileA(moved)) {
                e = 0;
            } else {
                // Saved before MoveFileA, which can overwrite the last error.
                e = GetLastError();
                // A file that cannot go back stays under a name nobody keeps:
                // the message names it.
                if (!MoveFileA(moved, path)) server_print_error(SERVER_MSG_REMOVE, moved, e);
            }
        }
    }
    // A file that could not be removed gets back the attributes cleared above.
    if (e != 0 && cleared) SetFileAttributesA(path, attributes);
    return e;
}

// server_remove_fsobj with the final message optional.
int remove_fsobj(const char* path, bool quiet) {
    if (path == nullptr) return EINVAL;
    DWORD e = unlink_fsobj(path, quiet);
    if (e == 0) return 0;
    if (nt_dos_to_errno(e) == ENOENT) return ENOENT;
    if (nt_dos_to_errno(e) == EACCES) {
        int acls = 0;
        if (server_volume_has_acls(path, &acls) == 0 && acls) {
            PSID user = nullptr;
            if (!nt_get_process_user_sid(&user)) {
                if (!quiet) imsg_print(IMSG_KIND_ERROR, _server_id_nt_ks_msg_table_adr(), SERVER_MSG_NO_USER_SID);
                return EIO;
            }
            nt_token_privileges_t saved{};
            // Enabled before the descriptor is read and kept until it has been written back,
            // because restoring an owner other than the process user needs a privilege.
            const bool enabled = nt_enable_owner_privileges(&saved) != 0;
            // What the object had, so that a take-over that does not lead to
            // the removal can be undone.
            PSECURITY_DESCRIPTOR before = nullptr;
            // Failing to read the old descriptor does not stop the removal; it only means there is
            // nothing to put back.
            if (server_get_file_sd(path, &before) != 0) before = nullptr;
            // Ownership comes first because an owner may rewrite the DACL even when the DACL
            // itself denies it. The grant alone decides whether to go on, since it can succeed
            // without the change of owner.
            const bool owned = server_assign_owner(user, path) == 0;
            const bool granted = server_grant_access(nullptr, nullptr, path) != 0;
            e = granted ? unlink_fsobj(path, quiet) : ERROR_ACCESS_DENIED;
            if (e != 0 && (owned || granted) && before != nullptr)
                SetFileSecurityA(
                    path, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, before);
            server_sd_free(before);
            if (enabled) nt_restore_privileges(&saved);
        } else {
            // Without ACLs there is nothing to take over, so the removal is simply tried once
            // more.
            e = unlink_fsobj(path, quiet);
        }
    }
    if (e == 0) return 0;
    if (!quiet) server_print_error(SERVER_MSG_REMOVE, path, e);
    return nt_dos_to_errno(e);
}

// State of one tree removal; first_error is an errno value, 0 as long as no object has failed.
struct remove_tree_ctx {
    unsigned flags;
    int first_error;
};

// An object that has vanished before its turn also counts as a failure, with ENOENT.
unsigned remove_tree_proc(void* user, const char* path, const char*, const char*, const char*, const fileutl_stat_t*,
                          int, int) {
    auto* ctx = static_cast<remove_tree_ctx*>(user);
    if (ctx->flags & FILEUTL_WALK_TRACE) {
        printf("server_remove_fsobj(%s)\n", path);
        fflush(stdout);
    }
    const int rc = remove_fsobj(path, true);
    if (rc == 0) return 0;
    if (!(ctx->flags & FILEUTL_WALK_QUIET))
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 5, path, imsg_strerror(rc));
    if (ctx->first_error == 0) ctx->first_error = rc;
    return static_cast<unsigned>(-4);
}

}  // namespace

int server_remove_fsobj(const char* path) { return remove_fsobj(path, false); }

int server_remove_tree(const char* path, unsigned walk_flags) {
    remove_tree_ctx ctx{walk_flags, 0};
    // Visiting a directory after its contents is what lets RemoveDirectoryA find it empty.
    fileutl_walk_node_t node{nullptr, FILEUTL_WALK_AFTER, remove_tree_proc, &ctx};
    errno = 0;
    const int rc = fileutl_walk_tree(path, &node, walk_flags);
    // The first failure is what the caller learns, not whatever a later
    // step (the removal of a directory left non-empty) left in errno.
    if (rc != 0 && ctx.first_error != 0) errno = ctx.first_error;
    return rc;
}

int server_remove_network_denied_ace(const char* path) {
    // Receives a self-relative descriptor, so the DACL found below lies inside this buffer and
    // editing it changes what is written back. A descriptor larger than the buffer makes the read
    // fail and the function return 0.
    alignas(8) uint8_t buf[2068];
    DWORD needed = 0;
    const char* format = "server_remove_network_denied_ace: %s() failed - %d\n";
    if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, buf, sizeof(buf), &needed)) {
        trace_ks(4, format, "GetFileSecurity", GetLastError());
        return 0;
    }
    server_sd_parts_t parts;
    if (!server_sd_get_parts(buf, &parts)) {
        trace_ks(4, format, "GetSecurityDescriptorDacl", GetLastError());
        return 0;
    }
    ACL* dacl = parts.dacl;
    if (dacl == nullptr) return 0;
    ACL_SIZE_INFORMATION size{};
    if (!GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation)) {
        trace_ks(4, format, "GetAclInformation", GetLastError());
        return 0;
    }
    if (size.AceCount == 0) return 0;
    PSID network = nt_get_well_known_sid(NT_WKSID_NETWORK);
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            trace_ks(4, format, "GetAce", GetLastError());
            return 0;
        }
        auto* a = static_cast<ACCESS_DENIED_ACE*>(ace);
        // An inherit-only entry does not apply to the object itself, so it is passed over.
        if (a->Header.AceType != ACCESS_DENIED_ACE_TYPE || (a->Header.AceFlags & INHERIT_ONLY_ACE)) continue;
        if (network == nullptr || !EqualSid(&a->SidStart, network)) continue;
        // Deleting moves the later entries down by one index, so the loop must end here rather
        // than go on with i + 1.
        if (!DeleteAce(dacl, i)) {
            trace_ks(4, format, "DeleteAce", GetLastError());
            return 0;
        }
        break;
    }
    if (!IsValidAcl(dacl)) {
        trace_ks(4, format, "IsValidAcl", GetLastError());
        return 0;
    }
    if (!SetFileSecurityA(path, DACL_SECURITY_INFORMATION, buf)) {
        trace_ks(4, format, "SetFileSecurity", GetLastError());
        return 0;
    }
    return 1;
}
