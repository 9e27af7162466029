// File security with the shapes of the Windows calls: security descriptors
// of files and directories, the self-relative form, ACL editing, file
// attributes and the file calls whose success depends on them.
//
// A file's descriptor is kept, self-relative in the Windows byte layout, in
// its extended attribute "user.orvel.sd". Owner, group and permission bits
// are mirrored onto the file: the owner by chown (refused without
// privilege, and then left as it is), the group by chown (a POSIX group, or
// group 0 for Administrators; when it cannot be set the group bits are
// dropped), and each class's bits from the allowed entries of the owner,
// the group and Everyone (read FILE_READ_DATA, write FILE_WRITE_DATA,
// execute FILE_EXECUTE). A null DACL changes no bits. Read-only is the
// missing owner-write bit.
//
// A file without the attribute, or on a file system that refuses user
// attributes (a volume without persistent ACLs), presents a descriptor made
// from its owner, group and mode. A stored attribute that is not a whole,
// well-formed descriptor is refused by GetFileSecurityA with
// ERROR_INVALID_DATA; access checks then go by the mode.
//
// Access checks use the DACL and the token in force for the calling thread
// (its own token, else the process's): allowed and denied entries in order,
// inherit-only entries skipped, the owner implicitly holding READ_CONTROL
// and WRITE_DAC; an enabled take-ownership privilege grants WRITE_OWNER, an
// enabled restore privilege WRITE_OWNER, WRITE_DAC and DELETE. Setting a
// descriptor needs WRITE_OWNER (owner, group) and WRITE_DAC (DACL); the new
// owner must be the token's user or one of its groups unless the restore
// privilege is enabled (else ERROR_INVALID_OWNER). Removing an object needs
// DELETE on it or FILE_DELETE_CHILD on its directory. Reading is not
// checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"
#include "platform/security.h"
#include "platform/token.h"

// The extended attribute that holds a file's descriptor.
inline constexpr char FILESEC_ATTRIBUTE[] = "user.orvel.sd";

typedef DWORD SECURITY_INFORMATION;
enum : DWORD {
    OWNER_SECURITY_INFORMATION = 0x1,
    GROUP_SECURITY_INFORMATION = 0x2,
    DACL_SECURITY_INFORMATION = 0x4,
    SACL_SECURITY_INFORMATION = 0x8,
};

// Entry flags.
enum : uint8_t {
    OBJECT_INHERIT_ACE = 0x1,
    CONTAINER_INHERIT_ACE = 0x2,
    NO_PROPAGATE_INHERIT_ACE = 0x4,
    INHERIT_ONLY_ACE = 0x8,
};

// File rights.
enum : DWORD {
    FILE_READ_DATA = 0x1,
    FILE_LIST_DIRECTORY = 0x1,
    FILE_WRITE_DATA = 0x2,
    FILE_ADD_FILE = 0x2,
    FILE_APPEND_DATA = 0x4,
    FILE_ADD_SUBDIRECTORY = 0x4,
    FILE_READ_EA = 0x8,
    FILE_WRITE_EA = 0x10,
    FILE_EXECUTE = 0x20,
    FILE_TRAVERSE = 0x20,
    FILE_DELETE_CHILD = 0x40,
    FILE_READ_ATTRIBUTES = 0x80,
    FILE_WRITE_ATTRIBUTES = 0x100,
    STANDARD_RIGHTS_ALL = 0x1F0000,
    SPECIFIC_RIGHTS_ALL = 0xFFFF,
    FILE_GENERIC_READ = 0x120089,
    FILE_GENERIC_WRITE = 0x120116,
    FILE_GENERIC_EXECUTE = 0x1200A0,
};

// File attributes.
enum : DWORD {
    FILE_ATTRIBUTE_READONLY = 0x1,
    FILE_ATTRIBUTE_HIDDEN = 0x2,
    FILE_ATTRIBUTE_SYSTEM = 0x4,
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_ARCHIVE = 0x20,
    INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu,
};

// CreateFileA.
enum : DWORD {
    FILE_FLAG_BACKUP_SEMANTICS = 0x02000000,
    FILE_FLAG_DELETE_ON_CLOSE = 0x04000000,
};

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation = 2 };
struct ACL_REVISION_INFORMATION {
    DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};

// Size of the self-relative header: revision, reserved byte, control word and
// the offsets of owner, group, SACL and DACL (0 when absent).
enum : DWORD { SECURITY_DESCRIPTOR_RELATIVE_LENGTH = 20 };

// Every call: nonzero on success, else 0 with the last error set.

// ---- Access-control lists ----

// As AddAccessAllowedAce / AddAccessDeniedAce with the entry's flags.
int AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
int AddAccessDeniedAceEx(ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
// Removes the entry of an index, moving the later ones down.
int DeleteAce(ACL* acl, DWORD index);
// Revision or size information of a list (length: the record's size).
int GetAclInformation(ACL* acl, void* information, DWORD length, ACL_INFORMATION_CLASS cls);

// ---- Descriptors in either form ----

// The control word and revision of an absolute or self-relative descriptor.
int GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, uint16_t* control, DWORD* revision);
// The bytes a self-relative descriptor uses, or the size an absolute one
// needs in self-relative form; 0 for null.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);
// An absolute descriptor in self-relative form into relative (*length bytes);
// too small gives ERROR_INSUFFICIENT_BUFFER with *length the size needed.
int MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, DWORD* length);
// A self-relative descriptor in absolute form: the descriptor and each part
// into caller buffers with their sizes (a part the descriptor lacks needs
// none); too small gives ERROR_INSUFFICIENT_BUFFER with every size set to
// what it needs. The descriptor must be valid (IsValidRelativeSecurityDescriptor).
int MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute, DWORD* absolute_size, ACL* dacl,
                   DWORD* dacl_size, ACL* sacl, DWORD* sacl_size, PSID owner, DWORD* owner_size, PSID primary_group,
                   DWORD* group_size);
// Nonzero when length bytes hold a whole self-relative descriptor: revision
// 1, the self-relative bit, each part inside the bytes, well-formed SIDs and
// lists, and the parts of required present. Never reads past length.
int IsValidRelativeSecurityDescriptor(const void* sd, DWORD length, SECURITY_INFORMATION required);

// ---- File security ----

// The asked parts of a file's descriptor, self-relative, into sd (length
// bytes); *needed receives the size. Too small: ERROR_INSUFFICIENT_BUFFER.
int GetFileSecurityA(const char* path, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR sd, DWORD length,
                     DWORD* needed);
// Replaces the given parts of a file's descriptor (absolute or self-relative).
int SetFileSecurityA(const char* path, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR sd);

// ---- Files ----

// Attributes (directory, read-only; normal when none), or
// INVALID_FILE_ATTRIBUTES with the last error set.
DWORD GetFileAttributesA(const char* path);
// Only read-only is kept (files; directories ignore it).
int SetFileAttributesA(const char* path, DWORD attributes);
// CREATE_NEW makes a file with the descriptor of security (null: the mode
// the process's file-creation mask gives), read-only when flags hold
// FILE_ATTRIBUTE_READONLY; OPEN_EXISTING opens one. With
// FILE_FLAG_DELETE_ON_CLOSE the file must be removable (access, and not
// read-only: else ERROR_ACCESS_DENIED) and its name is gone when the call
// returns. A handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
// A new directory with the descriptor of security (null: the default mode).
int CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* security);
// An empty directory (ERROR_DIR_NOT_EMPTY otherwise).
int RemoveDirectoryA(const char* path);
// A file that is not read-only.
int DeleteFileA(const char* path);
// Renames; an existing target gives ERROR_ALREADY_EXISTS.
int MoveFileA(const char* from, const char* to);
