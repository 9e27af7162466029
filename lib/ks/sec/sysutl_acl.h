// Access-control lists in the POSIX.1e draft style (entries with a tag, a
// qualifier and a permission set) over Windows security descriptors. An ACL
// lives in memory as a list of entries whose permission sets are Windows
// access masks; written to a file it becomes a DACL of one fixed layout that
// this module reads back.
//
// ACLs, entries and permission sets are passed as handles; every handle is a
// separate allocation freed with sysutl_acl_free (freeing an ACL handle
// destroys the ACL and its entries). Entry and permission-set handles must
// not outlive their ACL or entry. No locking: an ACL and its handles belong
// to one thread at a time.
//
// Results are 0 or an error: 12 out of memory, 22 invalid argument, 40 not
// supported, or a Windows error for file and descriptor work. A null handle
// or out-pointer where nothing is wanted gives 0; a handle without its
// object gives 22.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/str/llist_d.h"
#include "platform/filesec.h"

// Tags.
enum : uint32_t {
    SYSUTL_ACL_USER_OBJ = 1,
    SYSUTL_ACL_USER = 2,
    SYSUTL_ACL_GROUP_OBJ = 4,
    SYSUTL_ACL_GROUP = 8,
    SYSUTL_ACL_MASK = 16,
    SYSUTL_ACL_OTHER = 32,
};
// Permissions.
enum : uint32_t { SYSUTL_ACL_READ = 4, SYSUTL_ACL_WRITE = 2, SYSUTL_ACL_EXECUTE = 1 };
// Entry selectors of sysutl_acl_get_entry.
enum { SYSUTL_ACL_FIRST_ENTRY = 0, SYSUTL_ACL_NEXT_ENTRY = 1 };
// The access ACL, as callers pass the (uninterpreted) type of file calls.
enum { SYSUTL_ACL_TYPE_ACCESS = 0x8000 };

enum : uint32_t {
    NT_ACL_MAGIC = 0x4E61636C,
    NT_ACLENT_MAGIC = 0x4E656E74,
    SYSUTL_ACL_HANDLE_MAGIC = 0x9F929D83,
};
enum { NT_ACL_SID_SIZE = 68 };

// An entry: tag (0 when new), qualifier (a 68-byte SID buffer of its own, or
// for OTHER the shared Everyone SID) and the Windows access mask.
struct nt_aclent_t {
    uint32_t aclnt_magic;
    uint32_t tag;
    PSID qualifier;
    uint32_t permset;
};

// An ACL: a circular list of entries whose data word is the get-entry cursor.
struct nt_acl_t {
    uint32_t ent_magic;
    llist_d_node entries;
    int32_t count;
};

enum { SYSUTL_ACL_KIND_ACL = 0, SYSUTL_ACL_KIND_ENTRY = 1, SYSUTL_ACL_KIND_PERMSET = 2 };

// What the interface passes as an ACL, an entry or a permission set.
struct sysutl_acl_handle_t {
    uint32_t magic;  // SYSUTL_ACL_HANDLE_MAGIC
    uint32_t kind;   // SYSUTL_ACL_KIND_*
    void* ptr;       // the nt_acl_t, the entry's list node, or the entry's permset
};

// A new empty ACL (count is not used).
int sysutl_acl_init(int count, sysutl_acl_handle_t** acl_out);
// obj_p: the address of a handle, or of a text of sysutl_acl_to_text; frees
// it and sets the variable to null.
int sysutl_acl_free(void* obj_p);
// *valid_out 1 when the ACL makes a file descriptor, else 0 and the error.
int sysutl_acl_valid(sysutl_acl_handle_t* acl, int* valid_out);
// Appends a new entry to the ACL *acl_p and gives a handle to it.
int sysutl_acl_create_entry(sysutl_acl_handle_t** acl_p, sysutl_acl_handle_t** entry_out);
// Unlinks and frees the entry; the entry handle stays the caller's to free.
int sysutl_acl_delete_entry(sysutl_acl_handle_t* acl, sysutl_acl_handle_t* entry);
// which 0: the first entry, 1: the one after the current; *entry_out null at
// the end or for an empty ACL (result 0).
int sysutl_acl_get_entry(sysutl_acl_handle_t* acl, int which, sysutl_acl_handle_t** entry_out);
int sysutl_acl_get_tag_type(sysutl_acl_handle_t* entry, uint32_t* tag_out);
// Tags 1 to 32; OTHER makes the qualifier the shared Everyone SID.
int sysutl_acl_set_tag_type(sysutl_acl_handle_t* entry, uint32_t tag);
// The qualifier of a user or group entry; CREDUTL_SID_NOBODY for the others.
int sysutl_acl_get_qualifier(sysutl_acl_handle_t* entry, credutl_sid_t* sid_out);
// Only a SID of the NT kind.
int sysutl_acl_set_qualifier(sysutl_acl_handle_t* entry, const credutl_sid_t* sid);
int sysutl_acl_get_permset(sysutl_acl_handle_t* entry, sysutl_acl_handle_t** permset_out);
int sysutl_acl_add_perm(sysutl_acl_handle_t* permset, uint32_t perm);
int sysutl_acl_clear_perms(sysutl_acl_handle_t* permset);
// perm 4, 2 or 1.
int sysutl_acl_check_perm(sysutl_acl_handle_t* permset, uint32_t perm, int* present_out);
// Does nothing: 0.
int sysutl_acl_calc_mask(sysutl_acl_handle_t** acl_p);
// Not supported: 40.
int sysutl_acl_delete_perm(sysutl_acl_handle_t* permset, uint32_t perm);
int sysutl_acl_set_permset(sysutl_acl_handle_t* entry, sysutl_acl_handle_t* permset);
int sysutl_acl_from_text(const char* text, sysutl_acl_handle_t** acl_out);
int sysutl_acl_size(sysutl_acl_handle_t* acl, size_t* size_out);
int sysutl_acl_get_fd(int fd, sysutl_acl_handle_t** acl_out);
int sysutl_acl_set_fd(int fd, sysutl_acl_handle_t* acl);
// A heap text of the ACL (sysutl_acl_free); *length_out (may be null) its
// length.
int sysutl_acl_to_text(sysutl_acl_handle_t* acl, size_t* length_out, char** text_out);
// *equal_out 1 when the ACLs hold the same entries, whatever their order.
int sysutl_acl_eq(sysutl_acl_handle_t* acl1, sysutl_acl_handle_t* acl2, int* equal_out);
// The object's DACL as a new ACL.
int sysutl_acl_get_file(const char* path, int type, sysutl_acl_handle_t** acl_out);
// Writes the ACL to an existing object.
int sysutl_acl_set_file(const char* path, int type, sysutl_acl_handle_t* acl);
// Writes the ACL to an object, creating it when it does not exist; an errno
// value.
int sysutl_acl_set_nt_sd(const char* path, int is_dir, sysutl_acl_handle_t* acl);
// Gives the entries the permissions of add_mode (owner bits to USER_OBJ and
// USER, group bits to GROUP_OBJ and GROUP, the low bits to OTHER) after
// taking away those of remove_mode.
int sysutl_acl_modify_perms(sysutl_acl_handle_t** acl_p, int remove_mode, int add_mode);

// The file descriptor of an ACL (absolute, one block; server_sd_free), or
// null with the error in *error.
PSECURITY_DESCRIPTOR sysutl_acl_to_nt_sd(sysutl_acl_handle_t* acl, DWORD* error);
// An ACL from a descriptor of this module's layout: 0 with a new handle, or
// a Windows error.
DWORD sysutl_acl_from_nt_sd(PSECURITY_DESCRIPTOR sd, sysutl_acl_handle_t** acl_out);
