// The server storage library: POSIX-style protections (owner, group and nine
// mode bits) on files and directories of a storage area, kept in each
// object's security descriptor as a DACL of one fixed layout; checks and
// comparisons of protections; removal of objects and trees, taking objects
// over when their protections forbid it; the identity files of a storage
// directory.
//
// Identities given by callers are a pair of credutl_sid_t, owner first and
// group second (the first two fields of a credutl_sid_credentials_t); a
// don't-care identity keeps the object's current one. On a volume without
// persistent ACLs only the read-only attribute carries the protection.
//
// Results are errno values (0 success) unless stated; -1 means protections
// of an unknown style. Failures print one message of the module's table
// (catalog "ks_lib", set 17) with the path and the system error text; a
// missing object on removal and an existing object on creation print
// nothing. Any thread may call these functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/thread/imsg_table.h"
#include "platform/filesec.h"

struct sysutl_acl_handle_t;

// The module's table: catalog "ks_lib", module "server_id_nt", set 17.
const imsg_msg_table_t* _server_id_nt_ks_msg_table_adr();

// Message indexes of the table that other modules print.
enum {
    SERVER_MSG_READ_SECURITY_FILE = 2,
    SERVER_MSG_CREATE_SECURITY_FILE = 7,
    SERVER_MSG_WRITE_SECURITY_FILE = 8,
    SERVER_MSG_NO_ACL_SUPPORT_TEST = 9,
    SERVER_MSG_GET_SD = 10,
    SERVER_MSG_SET_ACL = 12,
    SERVER_MSG_GET_OWNER = 13,
    SERVER_MSG_SET_OWNER = 14,
    SERVER_MSG_GET_GROUP = 15,
    SERVER_MSG_GET_GROUPS = 17,
    SERVER_MSG_CREATE_SD = 18,
    SERVER_MSG_GET_ATTR = 19,
    SERVER_MSG_SET_ATTR = 20,
    SERVER_MSG_NO_USER_SID = 21,
    SERVER_MSG_OUT_OF_SYNCH = 26,
    SERVER_MSG_UNKNOWN_STYLE = 27,
    SERVER_MSG_CREATE_DIR = 28,
    SERVER_MSG_CREATE_FILE = 29,
    SERVER_MSG_REMOVE = 30,
    SERVER_MSG_UNKNOWN_STYLE_SHORT = 43,
    SERVER_MSG_RELOGIN = 44,
    SERVER_MSG_NO_PRODUCT_GROUP = 45,
    SERVER_MSG_READ_OWNERSHIP_FILE = 57,
    SERVER_MSG_CORRUPT_OWNERSHIP_FILE = 58,
    SERVER_MSG_BAD_SID_TEXT = 59,
    SERVER_MSG_MISPROTECTED_OWNERSHIP_FILE = 60,
    SERVER_MSG_PROTECTING = 61,
    SERVER_MSG_NO_ABSOLUTE_PATH = 62,
    SERVER_MSG_TOO_MANY_GROUPS = 63,
    SERVER_MSG_GROUP_ADDED = 64,
    SERVER_MSG_NO_SUCH_GROUP = 65,
};

// The access masks of a protection and the descriptor fields they came from.
struct server_protection_t {
    PSID owner;  // the owner entry's SID
    PSID group;  // the group entry's SID
    uint32_t owner_mask;
    uint32_t group_mask;
    uint32_t other_mask;
    uint8_t owner_recorded;  // the descriptor's owner field is the owner SID
    uint8_t group_recorded;  // the descriptor's group field is the group SID
    uint8_t group_writable;  // the group mask holds FILE_GENERIC_WRITE (020)
};

// ---------------------------------------------------------------------------
// Objects and their protections.
// ---------------------------------------------------------------------------

// = server_create_fsobj_acl(path, ids, mode, NULL, is_dir).
int server_create_fsobj(const char* path, const credutl_sid_t* ids, int mode, int is_dir);
// Creates a file (is_dir 0) or directory with the protections, or with the
// ACL when one is given. An existing object gives EEXIST and no message.
int server_create_fsobj_acl(const char* path, const credutl_sid_t* ids, int mode, sysutl_acl_handle_t* acl, int is_dir);
// Changes owner, group and mode: the new mode is (clear -1 ? 0 : current
// without clear) | (set -1 ? 0 : set).
int server_protect_fsobj(const char* path, const credutl_sid_t* ids, int clear, int set);
// use_acl 0 and no acl: server_protect_fsobj. Otherwise the read-only
// attribute follows the new mode and the ACL is written (acl given) or the
// DACL is edited in place as the ACL module lays it out.
int server_protect_fsobj_acl(const char* path, const credutl_sid_t* ids, int clear, int set, int use_acl,
                             sysutl_acl_handle_t* acl);
// Owner and group (ids_out, group count 0) and mode of an object; quiet
// prints nothing.
int server_get_fsobj_protections(const char* path, int quiet, credutl_sid_credentials_t* ids_out, int* mode_out);
// *granted_out nonzero when the class of creds (owner, group, other) has the
// read (want_read) or write bit. Unknown-style protections give EACCES.
int server_check_fsobj_access(const char* path, const credutl_sid_credentials_t* creds, int want_read,
                              int* granted_out);
// The same over the object's ACL entries (errors of the ACL module).
int server_check_fsobj_access_acl(const char* path, const credutl_sid_credentials_t* creds, int want_read,
                                  int* granted_out);
// = server_check_fsobj_protections_acl(path, ids, mode, NULL, ok_out, report_out).
int server_check_fsobj_protections(const char* path, const credutl_sid_t* ids, int mode, int* ok_out,
                                   char** report_out);
// Compares an object with expected owner, group and mode (mode -1: ownership
// only), or with an ACL. *ok_out 1 when they agree; otherwise, when
// report_out is given, *report_out is a heap text (free()) saying how.
int server_check_fsobj_protections_acl(const char* path, const credutl_sid_t* ids, int mode, sysutl_acl_handle_t* acl,
                                       int* ok_out, char** report_out);
// Protects a tree: directories after their contents with the directory
// triple, files with the file triple. A link at the root is followed; links
// inside the tree are neither followed nor changed. 1 success, 0 failure
// (errno set).
int server_protect_tree(const char* path, const credutl_sid_t* dir_ids, const credutl_sid_t* file_ids, int dir_clear,
                        int dir_set, int file_clear, int file_set, int quiet);

// Owner, group and DACL of an object, self-relative, into *sd_out (release
// with server_sd_free). A Windows error: 0, 87 null argument, 8 no memory,
// 1338 not self-relative revision 1, 13 a stored descriptor that is not one.
DWORD server_get_file_sd(const char* path, PSECURITY_DESCRIPTOR* sd_out);
// Frees any descriptor of this library; null does nothing.
void server_sd_free(PSECURITY_DESCRIPTOR sd);

// Sets the process-wide network-write switch; returns its previous value.
int server_enable_network_write(int flag);
// Sets the impersonation-advised switch unless the process holds both owner
// privileges; nonzero when it holds both.
int server_advice_impersonation();
// The impersonation-advised switch.
int server_impersonation_advised();
// Do nothing; 0.
int server_establish_identity();
int server_establish_nonpriv_identity();

// ---------------------------------------------------------------------------
// The descriptor layer, shared with the identity files.
// ---------------------------------------------------------------------------

// Masks of a mode; *group_writable (may be null) tells whether 020 is set.
void server_mode_to_access(int mode, uint32_t* owner_mask, uint32_t* group_mask, uint32_t* other_mask,
                           int* group_writable);
// The mode of three masks.
int server_access_to_mode(uint32_t owner_mask, uint32_t group_mask, uint32_t other_mask);
// A protection descriptor (absolute, one block; server_sd_free) whose owner
// field is sd_owner and whose DACL has the layout for prot. product_group
// null: the current one. Null with the last error set (1332 and message 45
// when there is no product group).
PSECURITY_DESCRIPTOR server_build_sd(PSID sd_owner, const server_protection_t* prot, int is_dir, PSID product_group);
// Reads a protection descriptor back into *out (its SIDs point into sd). A
// Windows error: 13 means protections of an unknown style. *message_out
// (may be null) receives the index of the message naming the fault, or -1.
DWORD server_parse_sd(PSECURITY_DESCRIPTOR sd, int is_dir, PSID product_group, server_protection_t* out,
                      int* message_out);
// Makes sid the object's owner. A Windows error.
DWORD server_assign_owner(PSID sid, const char* path);
// Replaces the DACL: full access for sid and the product group, or a null
// DACL when sid is null. 1 success, 0 failure (a message printed).
int server_grant_access(PSID sid, PSID product_group, const char* path);
// Creation, protection and reading with a given product group (null: the
// current one).
int server_create_fsobj_sd(const char* path, const credutl_sid_t* ids, int mode, int is_dir, PSID product_group);
int server_protect_fsobj_sd(const char* path, const credutl_sid_t* ids, int clear, int set, PSID product_group);
int server_get_fsobj_protections_sd(int* mode_out, const char* path, int quiet, PSID product_group,
                                    credutl_sid_credentials_t* ids_out);
// The volume test: 0 with *acls 1 when the volume of path keeps ACLs, -1
// when that cannot be told.
int server_volume_has_acls(const char* path, int* acls);

// ---------------------------------------------------------------------------
// Removal.
// ---------------------------------------------------------------------------

// Removes one file or empty directory, taking it over (owner and a null
// DACL) when access is denied; the earlier protection is put back when the
// removal still fails. A missing object gives ENOENT without a message.
int server_remove_fsobj(const char* path);
// Removes a tree bottom-up (walk flags: FILEUTL_WALK_*; 0x20 announces each
// removal, 0x10 prints nothing). 0, or the walk's failure with errno set.
int server_remove_tree(const char* path, unsigned walk_flags);
// Deletes the first Network deny entry that is not inherit-only and writes
// the DACL back: 1 done (also when there was none), 0 failure.
int server_remove_network_denied_ace(const char* path);

// ---------------------------------------------------------------------------
// Identity files of a storage directory: "identity.sd" (owner, group and the
// directory's protection layout), "groups.sd" (the supplementary groups),
// "new.owner" (an owner change still to be completed by the new owner) and
// ".hostname" (the host that serves the storage). Tree walks here never
// follow or change a link inside the storage.
// ---------------------------------------------------------------------------

// Flags of the _flag variants.
enum {
    SERVER_IDS_GROUP_WRITE = 0x1,    // mode 0775 instead of 0755
    SERVER_IDS_NETWORK_WRITE = 0x2,  // the group writes over the network too (no Network deny entry)
};

// Records the identity (owner, group, up to 32 supplementary groups) in the
// directory's files and protects the directory to it. When the process may
// not give the directory to the owner, the change is left in "new.owner"
// and a message asks the owner to complete it (server_take_ownership).
int server_set_ids(const char* dir, const credutl_sid_credentials_t* ids);
// The same with flags; an empty identity (owner and group don't-care, no
// groups) stands for the one already recorded.
int server_set_ids_flag(const char* dir, const credutl_sid_credentials_t* ids, int flags);
// The identity of the running process, without supplementary groups.
int server_save_ids(const char* dir);
int server_save_ids_flag(const char* dir, int flags);
// The recorded identity as the directory presents it (ENOENT on a volume
// without ACLs when nothing is recorded).
int server_get_ids(const char* dir, credutl_sid_credentials_t* ids_out);
// Adds or removes a supplementary group of "groups.sd"; a missing file is
// left missing (0). Adding one already there or removing one that is not
// there warns and gives 0; a 33rd group gives EINVAL.
int server_add_group_id(const char* dir, const credutl_sid_t* group);
int server_remove_group_id(const char* dir, const credutl_sid_t* group);
// Makes "groups.sd" writable by everyone (allow nonzero) or read-only.
int server_allow_add_group_id(const char* dir, int allow);
// Completes an owner change left in "new.owner" when the process user is the
// new owner: every object of the tree becomes the process user's.
// *changed_out 1 when the tree was changed. 1 done or nothing pending, 0
// failure (a message printed).
int server_take_ownership(const char* dir, int* changed_out);
// Moves a storage tree from old_group (null: the one "identity.sd" gives
// full access) to new_group (null: the product group): every object keeps
// owner, group and mode, then the identity is set again. 0, or -4 with errno.
int server_replace_server_process_group(const char* dir, PSID old_group, PSID new_group);
// 1 when ".hostname" names this host, -1 another host, 0 when it cannot be
// read or is empty; buf (64 bytes) receives the name.
int server_validate_hostname(const char* dir, char* buf);
// Writes ".hostname" with the host name, then protects it to ids read-only.
// 0 success, 1 failure (also when the name could not be written whole).
int server_create_hostname_file(const char* dir, const credutl_sid_credentials_t* ids, const char* hostname);

// The descriptor files. Windows errors: 1338 for a descriptor that is not
// valid, of revision 1 and (on reading) self-relative, or a file shorter
// than a descriptor; 13 for a short read or write.
// Writes sd (absolute or self-relative) into the existing file path.
DWORD server_write_sd_file(const char* path, PSECURITY_DESCRIPTOR sd);
// Reads the file's descriptor into *sd_out (release with server_sd_free).
DWORD server_read_sd_file(const char* path, PSECURITY_DESCRIPTOR* sd_out);
// The product group the directory's "identity.sd" gives full access, copied
// into buffer (size bytes, 68 are enough). A Windows error: 13 when no single
// such group is found.
DWORD server_get_process_group(const char* dir, PSID buffer, size_t size);
