// Shared inside the system utilities.
#pragma once

#include <limits.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/thread/tvthread.h"

// The module mutex (counted): the host caches, the name-type context, and the
// process starts.
tvthread_mutex_t* sysutl_module_mutex();
// 2 when TORVANE_DISABLE_NAME_TYPE_CONTEXT is set and not empty, else 1;
// read once.
int sysutl_name_type_context();

// Formats a stored account or group name ("DOMAIN\name") by a format of
// sysutl_usid_to_user into buf (256 bytes, cut to 255): 1, or 0 when the
// format gives no name (then buf is untouched). gecos is the account's full
// name (users only; null for groups).
int sysutl_format_name(const char* stored, const char* gecos, int format, char* buf);

// ---------------------------------------------------------------------------
// Account and group entries, read from the system's account database (NSS,
// through the platform's account lookups). Plain data: an entry may stay
// alive across a delivery point of raises.
// ---------------------------------------------------------------------------

struct sysutl_account_t {
    char name[322];       // "<DOMAIN>\<name>"
    credutl_sid_t sid;    // the account's or group's SID
    credutl_sid_t group;  // accounts: the primary group's SID
    char gecos[257];      // accounts: the full name
    char home[PATH_MAX];  // accounts: the home directory
};

// 1 and the entry, or 0 when there is no such account or group. The name
// "nobody" (any case) is the nobody identity; SIDs of kind nobody and
// don't-care name nothing.
int sysutl_account_by_name(const char* name, sysutl_account_t* out);
int sysutl_account_by_sid(const credutl_sid_t* sid, sysutl_account_t* out);
int sysutl_group_by_name(const char* name, sysutl_account_t* out);
int sysutl_group_by_sid(const credutl_sid_t* sid, sysutl_account_t* out);
// The process user (the effective user) and primary group (the effective group).
void sysutl_process_usid(credutl_sid_t* out);
void sysutl_process_gsid(credutl_sid_t* out);
