// System utilities: the host name and id, user and group SIDs by name and
// names by SID, the process user's names, home directories, the process
// file-creation mask, flushing to disk and the platform line. The sockets
// (sysutl_sock.h) belong to the same module and share its message table.
//
// Per-thread results (names by SID, login, group and full name) stay valid
// until the same thread calls the same function again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lib/ks/thread/imsg_table.h"

struct credutl_sid_t;
struct ks_tls_block;

// The module's message table (catalog "ks_lib", module "ks/sysutl", set 14).
const imsg_msg_table_t* _sysutl_ks_msg_table_adr();

// --- Host --------------------------------------------------------------------

// The host name (at most 1023 characters), or "UnknownHost"; the same text
// for the life of the process.
const char* sysutl_myhostname();
// The first IPv4 address of the host name (as stored, network order), else
// the last four bytes of its first IPv6 address; 0 when there is none (then
// the next call tries again).
uint32_t sysutl_myhostid();

// --- SIDs by name (quiet non-zero: no message) ----------------------------------

// A SID text form, else the user SID of the account `name`: 0, or ENOENT
// after "Unknown user name" (unless quiet).
int sysutl_user_to_usid(const char* name, int quiet, credutl_sid_t* out);
// As sysutl_user_to_usid, giving the account's primary group SID.
int sysutl_user_to_gsid(const char* name, int quiet, credutl_sid_t* out);
// A SID text form, else the SID of the group `name`: 0, or ENOENT after
// "Unknown group name" (unless quiet).
int sysutl_group_to_gsid(const char* name, int quiet, credutl_sid_t* out);
// Copy the process user or primary group SID into out; return out.
credutl_sid_t* sysutl_myusid(credutl_sid_t* out);
credutl_sid_t* sysutl_mygsid(credutl_sid_t* out);

// --- Names by SID --------------------------------------------------------------

// Formats: 1 and 5 the name without its domain, 2, 6 and 7 domain and name,
// 3 as 2 (as 1 when TORVANE_DISABLE_NAME_TYPE_CONTEXT is set), 4 the full name
// (users only); 5, 6 and 7 turn blanks into "+".
enum {
    SYSUTL_NAME_SHORT = 1,
    SYSUTL_NAME_QUALIFIED = 2,
    SYSUTL_NAME_CONTEXT = 3,
    SYSUTL_NAME_FULL = 4,
    SYSUTL_NAME_SHORT_PLUS = 5,
    SYSUTL_NAME_QUALIFIED_PLUS = 6,
    SYSUTL_NAME_QUALIFIED_PLUS2 = 7,
};
// The name in the thread's 256-byte buffer, never null; *found (may be null)
// is 1 when a name was produced, 0 when the SID's text form stands in.
const char* sysutl_usid_to_user(const credutl_sid_t* sid, int format, int* found);
const char* sysutl_gsid_to_group(const credutl_sid_t* sid, int format, int* found);

// --- The process user's names (per thread) ---------------------------------------

const char* sysutl_myloginname();  // the user's name without domain; null on failure
const char* sysutl_mygroupname();  // the primary group's name without domain; null on failure
const char* sysutl_myfullname();   // gecos, else the login name; null without a login name
// The account's gecos text (per thread), or null when there is no such account.
const char* sysutl_user_to_fullname(const char* name);
// 1 with the account's home directory in buf (cut to size-1, terminated), or
// 0 when there is no such account.
int sysutl_get_homedir(const char* name, size_t size, char* buf);
// Frees the four per-thread texts of a block (the block's destructor runs it).
void sysutl_tls_cleanup(ks_tls_block* block);

// --- File-creation mask ----------------------------------------------------------

// Reads the process mask once (ks_system_init runs it).
void sysutl_record_umask();
// 0 and the mask, or 1 (after message 38) when it was never recorded or set.
int sysutl_get_umask(mode_t* out);
// Installs mask (merge non-zero: OR-ed into the current one) once per
// process: 0, or 1 when already called.
int sysutl_initialize_umask(int merge, mode_t mask);
// Installs mask, saves the previous one and returns 0 holding the mask mutex
// (raises are deferred until sysutl_restore_umask); 1 after message 39 when
// the mask was never recorded or a set is not yet restored.
int sysutl_set_umask(mode_t mask);
// Puts the saved mask back and releases the mask mutex; only after a
// successful sysutl_set_umask on the same thread (else an assertion failure).
void sysutl_restore_umask();

// --- Other -----------------------------------------------------------------------

int sysutl_fsync(int fd);         // fsync's result
int sysutl_fsync_fptr(FILE* fp);  // a failing flush's result, else sysutl_fsync of its descriptor
// "<system> <release> (<machine>)", or "UNKNOWN_HW_PLATFORM" when the system
// cannot be named; cut to size - 1 bytes (size at least 20). Returns buf.
enum { SYSUTL_PLATFORM_BUF_SIZE = 64 };
char* sysutl_platform_description(char* buf, size_t size = SYSUTL_PLATFORM_BUF_SIZE);
int sysutl_get_max_fds();  // -1: no limit on descriptors
double uint64_to_double(uint64_t value);
