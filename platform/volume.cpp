#include "platform/volume.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "platform/filesec.h"

namespace {

struct FsName {
    unsigned long magic;
    const char* name;
};

// The Windows names first: callers tell the kinds apart by them.
constexpr FsName kNames[] = {
    {0x5346544eUL, "NTFS"},  // ntfs and ntfs3
    {MSDOS_SUPER_MAGIC, "FAT"},   {0xf995e849UL, "HPFS"},
    {ISOFS_SUPER_MAGIC, "CDFS"},  {EXT4_SUPER_MAGIC, "EXT4"},
    {TMPFS_MAGIC, "TMPFS"},       {XFS_SUPER_MAGIC, "XFS"},
    {BTRFS_SUPER_MAGIC, "BTRFS"}, {OVERLAYFS_SUPER_MAGIC, "OVERLAY"},
    {NFS_SUPER_MAGIC, "NFS"},     {PROC_SUPER_MAGIC, "PROC"},
};

bool put(char* buf, DWORD size, const char* text) {
    if (buf == nullptr || size == 0) return true;
    const size_t n = strlen(text);
    if (n + 1 > size) return false;
    memcpy(buf, text, n + 1);
    return true;
}

}  // namespace

int GetVolumeInformationA(const char* root, char* label, DWORD label_size, DWORD* serial, DWORD* max_component,
                          DWORD* flags, char* fs_name, DWORD fs_name_size) {
    if (root == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct statfs sfs {};
    if (statfs(root, &sfs) != 0) {
        SetLastError(win_error_of_errno(errno, ERROR_PATH_NOT_FOUND));
        return 0;
    }
    DWORD bits = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES;
    if (flags != nullptr) {
        // Asking for the attribute tells whether the file system keeps user
        // attributes at all: "absent" and "too small" both say it does.
        if (getxattr(root, FILESEC_ATTRIBUTE, nullptr, 0) >= 0 || errno == ENODATA || errno == ERANGE) {
            bits |= FILE_PERSISTENT_ACLS;
        } else if (errno != ENOTSUP && errno != EPERM) {
            SetLastError(win_error_of_errno(errno, ERROR_GEN_FAILURE));
            return 0;
        }
    }
    const char* name = "UNKNOWN";
    for (const FsName& n : kNames) {
        if (static_cast<unsigned long>(sfs.f_type) == n.magic) {
            name = n.name;
            break;
        }
    }
    if (!put(label, label_size, "") || !put(fs_name, fs_name_size, name)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (serial != nullptr) {
        int words[2];
        memcpy(words, &sfs.f_fsid, sizeof(words));
        *serial = static_cast<DWORD>(words[0]) ^ static_cast<DWORD>(words[1]);
    }
    if (max_component != nullptr) *max_component = static_cast<DWORD>(sfs.f_namelen);
    if (flags != nullptr) *flags = bits;
    return 1;
}
