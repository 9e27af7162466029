// Registry parameters of the NT helper library: status-returning wrappers
// over the registry, the product's common key with its indexed table of
// product parameters, the driver's parameter table with defaults,
// per-application values under the current user and two list-valued
// settings. Every function returns a Win32 status (0 success, 2 value or key
// not found, 5 access denied, 8 not enough memory, 13 invalid data,
// 87 invalid parameter, 160 bad arguments) unless its line says otherwise.
//
// A `machine` argument names a computer: non-null opens that computer's root
// with RegConnectRegistryA (only this host answers) and closes it again
// before returning; null means the local registry.
#pragma once

#include <cstdint>

#include "platform/registry.h"

// ---------------------------------------------------------------------------
// Registry primitives. Leading backslashes of a subkey are skipped; a null
// subkey gives 87.
// ---------------------------------------------------------------------------

long ntregy_close_key(HKEY key);
// Opens the root key of machine into *key (caller closes).
long ntregy_connect_remote(const char* machine, HKEY root, HKEY* key);
// Opens subkey below root with the access mask into *key (caller closes).
long ntregy_get_handle(HKEY root, const char* subkey, REGSAM access, HKEY* key);
// Opens subkey for reading; with data non-null reads value_name into it (*size
// in and out). A multi-string value gets one more NUL after the returned
// bytes, so data must hold *size + 1 bytes. Success hands the open key back
// in *key (caller closes); on a failure the key is closed.
long ntregy_get_value(HKEY root, const char* subkey, const char* value_name, void* data, uint32_t* size, HKEY* key);
// Opens subkey component by component, creating only the missing ones, then
// sets the value; the key is handed back in *key (caller closes).
long ntregy_create_value(HKEY root, const char* subkey, const char* value_name, const void* data, uint32_t size,
                         uint32_t type, HKEY* key);
long ntregy_del_value(HKEY root, const char* subkey, const char* value_name);
// Deletes the last component of path below its parent (path without a
// backslash: directly below root).
long ntregy_del_key(HKEY root, const char* path);
// Name of the index-th subkey; *name_len is the buffer size in and the name
// length out. Past the last: 259.
long ntregy_enum_subkeys(HKEY key, uint32_t index, char* name, uint32_t* name_len);
// The index-th value; name and data are NUL-terminated at their returned
// lengths, so each buffer needs one byte more than its in-length says.
long ntregy_enum_value(HKEY key, uint32_t index, char* name, uint32_t* name_len, uint32_t* type, void* data,
                       uint32_t* data_len);

// ---------------------------------------------------------------------------
// Common key.
// ---------------------------------------------------------------------------

// "\Software\Orvel\Torvane\CurrentVersion" (static, built once).
const char* ntregy_get_common_key();
// "Orvel\Torvane\CurrentVersion": the same below the software root.
const char* ntregy_get_common_key_mfc_style();
// Last-write time of the common key under HKEY_LOCAL_MACHINE.
long ntregy_get_common_key_modtime(FILETIME* time, const char* machine);
long ntregy_modtime_product_info_keys(FILETIME* time, const char* machine);
long ntregy_modtime_tvrgy_keys(FILETIME* time, const char* machine);

// ---------------------------------------------------------------------------
// Product parameters: rows of the product table, by index.
// ---------------------------------------------------------------------------

enum ntregy_param_t {
    NTREGY_PARAM_ORVEL_REGY = 0,
    NTREGY_PARAM_REGION = 1,
    NTREGY_PARAM_INTEROP_REGION = 2,
    NTREGY_PARAM_GEOMETRY = 3,
    NTREGY_PARAM_PRODUCT_INFO_KEYS = 6,
    NTREGY_PARAM_ORVEL_MSG_HOME = 7,
    NTREGY_PARAM_PRODUCT_HOME = 8,
    NTREGY_PARAM_DISABLE_AUTOMOUNTING = 9,
    NTREGY_PARAM_NO_PERSISTENT_VOB_POPUP = 10,
    NTREGY_PARAM_LOOKUP_ONLY_FQ_NAMES = 11,
    NTREGY_PARAM_ADMINS_ARE_PRIVILEGED = 12,
    NTREGY_PARAM_TORVANE_GROUP_NAME = 13,
    NTREGY_PARAM_LOCKMGR_CMD_LINE = 14,
    NTREGY_PARAM_SERVER_TYPE = 15,
    NTREGY_PARAM_HOST_DATA = 16,
    NTREGY_PARAM_ID_HELPER = 17,
    NTREGY_PARAM_REG_BACKUP = 18,
    NTREGY_PARAM_PERSISTENT_VOBS = 19,
    NTREGY_PARAM_RECENTLY_USED_VIEWS = 20,
    NTREGY_PARAM_RECENTLY_USED_VIEWS_MAX_LEN = 21,
    NTREGY_PARAM_USE_NON_ALPHA_DRIVES = 22,
    NTREGY_PARAM_SCC = 23,
    NTREGY_PARAM_PROJECT_ROOT = 24,
    NTREGY_PARAM_CONNECTED = 25,
    NTREGY_PARAM_VIEW_INTEROP = 26,
    NTREGY_PARAM_ENABLE_CREDMAP = 27,
    NTREGY_PARAM_DISABLE_DOMAIN_PREFIX = 28,
    NTREGY_PARAM_DISABLE_TVFS_SERVER = 29,
    NTREGY_PARAM_DISABLE_TVFS_CLIENT = 30,
    NTREGY_PARAM_TVFS_SERVER_MAX_CONNECTIONS = 31,
    NTREGY_PARAM_TVFS_SERVER_DATA_TIMEOUT = 32,
    NTREGY_PARAM_TVFS_CLIENT_MAX_DATA_RETRANSMISSIONS = 33,
    NTREGY_PARAM_TVFS_CLIENT_DATA_TIMEOUT = 34,
    NTREGY_PARAM_TVFS_CLIENT_ALLOWED_SERVER_TYPE = 35,
    NTREGY_PARAM_DOMAIN_MAPPING_ENABLED_USER = 36,
    NTREGY_PARAM_DOMAIN_MAPPING_KEYWORD_USER = 37,
    NTREGY_PARAM_INSTALL_CONFIGURATION = 38,
    NTREGY_PARAM_NETWORK_RELEASE_AREA = 39,
    NTREGY_PARAM_DISABLE_HUBD_GROUP_CHECK = 40,
    NTREGY_PARAM_LARGE_RIDS = 41,
    NTREGY_PARAM_SMTP_SERVER_HOST = 42,
    NTREGY_PARAM_TVFS_CLIENT_USE_UNSHARED_SERVER = 43,
    NTREGY_PARAM_DISALLOW_REMOTE_ADMINISTRATION = 44,
    NTREGY_PARAM_SHMEM_TOTAL_AREA_SIZE = 45,
    NTREGY_PARAM_SHMEM_MAX_NUMBER_OF_SUB_AREAS = 46,
    NTREGY_PARAM_VOB_SCHEMA_REV = 47,
    NTREGY_PARAM_CREDMAP_ALLOWED_DOMAIN_LIST = 48,
    NTREGY_PARAM_SERVER_SETUP_COMPLETE = 49,
    NTREGY_PARAM_CREDMAP_NO_ENT_TIME_TO_LIVE = 50,
    NTREGY_PARAM_HISTORY_MODE_SUFFIX_OBSOLETE = 51,
    NTREGY_PARAM_SAVED_ORVEL_REGY = 52,
    NTREGY_PARAM_ENABLE_PRIVATE_SHMEM = 54,
    NTREGY_PARAM_DOMAIN_MAPPING_ENABLED = 55,
    NTREGY_PARAM_DOMAIN_MAPPING_KEYWORD = 56,
    NTREGY_PARAM_WS_ROOT_CACHE_LIFETIME = 57,
    NTREGY_PARAM_CHECKIN_PRESERVE_TIME = 58,
    NTREGY_PARAM_CHECKOUT_PRESERVE_TIME = 59,
    NTREGY_PARAM_USE_RCL = 60,
    NTREGY_PARAM_SET_PRIMARY_GROUP_AT_LOGON = 61,
    NTREGY_PARAM_DISABLE_UNICODE_LONG_PATH = 62,
    NTREGY_PARAM_DISABLE_MINI_DUMP = 63,
    NTREGY_PARAM_MINI_DUMP_TYPE = 64,
    NTREGY_PARAM_MAIL_DOMAIN_NAME = 65,
    NTREGY_PARAM_DISABLE_GECOS = 66,
    NTREGY_PARAM_TV_GROUP_IS_PRIVILEGED = 67,
    NTREGY_PARAM_ENFORCE_ACLS = 68,
    NTREGY_PARAM_COUNT = 69,
};

// Reads the row's value under the common key of the row's root into buffer;
// *size is the buffer size in and the value's size out. A reserved or
// unknown index: 87.
long ntregy_get_param(int index, uint32_t* size, void* buffer, const char* machine);
// The row's 4-byte number on this machine; false when it cannot be read or
// has another size.
bool ntregy_get_number(int index, uint32_t* value);
// Writes the row's value with its type: value is a NUL-terminated text, a
// pointer to the 32-bit number, or a multi-string (strings with their NULs,
// then one more NUL; an empty list is a single NUL and is stored empty).
long ntregy_set_param(int index, const void* value, const char* machine);
long ntregy_del_param(int index, const char* machine);
// The row's type (REG_SZ, REG_DWORD or REG_MULTI_SZ); REG_NONE for an index
// that has no row.
uint32_t ntregy_get_datatype(int index);
// Stores text's lines as the multi-string ProductInfoKeys: each newline ends
// an item, other unprintable characters are dropped.
long ntregy_update_product_info_keys(const char* text, const char* machine);
// 1 when the "AdminsArePrivileged_<hash of computer name>" value is set and
// non-zero; 0 otherwise. Computed once per process.
int ntregy_admins_are_privileged();
// 0: nothing in this system makes the product group privileged by setting.
int ntregy_tvgroup_is_privileged();
// The string value RegPasswd of "<common key>\Security" (local machine).
long ntregy_get_rgy_passwd(char* buffer, uint32_t size, const char* machine);
long ntregy_set_rgy_passwd(const char* text, const char* machine);
// Deletes ServerType under the common key; a missing value is success.
long ntregy_del_rgy_svrtype(const char* machine);
// Deletes "<common key>\Security" and then each parent up to, not including,
// "\Software", stopping with success at the first key still in use.
long ntregy_del_torvane_tree(const char* machine);

// ---------------------------------------------------------------------------
// Driver parameters: rows of the driver table, by index.
// ---------------------------------------------------------------------------

enum ntregy_tavo_param_t {
    NTREGY_TAVO_ACENABLED = 0,
    NTREGY_TAVO_AUDITBUFSIZ = 1,
    NTREGY_TAVO_COWBUFSIZ = 2,
    NTREGY_TAVO_CTOENABLED = 3,
    NTREGY_TAVO_CVPFREEMAX = 4,
    NTREGY_TAVO_DNCDIRMAX = 5,
    NTREGY_TAVO_DNCENABLED = 6,
    NTREGY_TAVO_DNCNOENTENABLED = 7,
    NTREGY_TAVO_DNCNOENTMAX = 8,
    NTREGY_TAVO_DNCREGMAX = 9,
    NTREGY_TAVO_DUPLSEARCHMAX = 10,
    NTREGY_TAVO_IDLEVIEW_TIMEOUT = 11,
    NTREGY_TAVO_LARGEINIT = 12,
    NTREGY_TAVO_MAJOR = 13,
    NTREGY_TAVO_MAX_RPCDELAY = 14,
    NTREGY_TAVO_MNMAX = 15,
    NTREGY_TAVO_REBIND_DIR_ENABLE = 16,
    NTREGY_TAVO_REBIND_VIEW_ENABLE = 17,
    NTREGY_TAVO_RLENABLED = 18,
    NTREGY_TAVO_RVCENABLED = 19,
    NTREGY_TAVO_VOBFREEMAX = 20,
    NTREGY_TAVO_XNSUFFIX = 21,
    NTREGY_TAVO_LOGDIR = 22,
    NTREGY_TAVO_CIFLAG = 23,
    NTREGY_TAVO_HUBDWKP = 24,
    NTREGY_TAVO_DRIVE = 25,
    NTREGY_TAVO_LOGONACTION = 26,
    NTREGY_TAVO_RPCCACHE = 27,
    NTREGY_TAVO_VIEW_NETNAME = 28,
    NTREGY_TAVO_ULOGDIR = 29,
    NTREGY_TAVO_VIEWTAGDIROPT = 30,
    NTREGY_TAVO_TVCREDSCANTIME = 31,
    NTREGY_TAVO_RDDIRBLOCKS = 32,
    NTREGY_TAVO_VIEW_REBIND_TIMEOUT = 33,
    NTREGY_TAVO_VOBFREEMIN = 34,
    NTREGY_TAVO_AGE_CVP_TIME_SEC = 35,
    NTREGY_TAVO_CVPFREEMIN = 36,
    NTREGY_TAVO_VOBHASHTAB_SZ = 37,
    NTREGY_TAVO_CVPHASHTAB_SZ = 38,
    NTREGY_TAVO_DNCHASHTAB_SZ = 39,
    NTREGY_TAVO_THREADHASHTAB_SZ = 40,
    NTREGY_TAVO_PROCHASHTAB_SZ = 41,
    NTREGY_TAVO_OTHERHASHTAB_SZ = 42,
    NTREGY_TAVO_VOBFREEHASHTAB_SZ = 43,
    NTREGY_TAVO_LOGBUFFER_SZ = 44,
    NTREGY_TAVO_LOGBUFFER_WRITE_SZ = 45,
    NTREGY_TAVO_TOT_ALLOCATION_KUNITS = 46,
    NTREGY_TAVO_AVAIL_ALLOCATION_KUNITS = 47,
    NTREGY_TAVO_CTXT_ATIME_REFRESH = 48,
    NTREGY_TAVO_MINI_FILTER_MASK = 49,
    NTREGY_TAVO_TAVO_VIEW_ATTACH_MUP = 50,
    NTREGY_TAVO_RDCENABLED = 51,
    NTREGY_TAVO_HISTORY_MODE_SUFFIX = 52,
    NTREGY_TAVO_LEAK_FINDER = 53,
    NTREGY_TAVO_DRIVE_AU = 54,
    NTREGY_TAVO_KESTO_NETNAME = 55,
    NTREGY_TAVO_MAX_LPCDELAY = 56,
    NTREGY_TAVO_COUNT = 57,
};

// Reads the row's value from the driver's Parameters key into buffer (*size
// in and out); when no value is stored, the row's default is given with
// status 0 (too small a buffer for it: 234 with *size set). An unknown
// index: 87.
long ntregy_get_tavo_param(int index, void* buffer, uint32_t* size, const char* machine);
// The same from the InstallParameters key, without the default: 2 when no
// value was stored at installation.
long ntregy_get_installed_tavo_param(int index, void* buffer, uint32_t* size, const char* machine);
// Writes the row's value: a string row takes a NUL-terminated text, a number
// row the number itself carried in the pointer
// (`reinterpret_cast<const void*>(uintptr_t{n})`). xnsuffix cannot be set: 160.
long ntregy_set_tavo_param(int index, const void* value, const char* machine);
// Deletes the value from the local Parameters key.
long ntregy_del_tavo_param(int index);
// REG_SZ or REG_DWORD; REG_NONE for an unknown index.
uint32_t ntregy_get_tavo_datatype(int index);
// Copies the row's default (text with its NUL, or the 4-byte number) into
// buffer of size bytes: 1 when the buffer is too small or the index unknown,
// 0 otherwise.
int ntregy_get_default_param(int index, void* buffer, uint32_t size);
// Writes the row's default into the Parameters key; xnsuffix is skipped with
// success.
long ntregy_default_tavo_param(int index, const char* machine);
// 1 when installation writes the row's default, else 0.
int ntregy_should_install_default_tavo_param(int index);

// ---------------------------------------------------------------------------
// Per-application values under HKEY_CURRENT_USER, "<common key>\<app>".
// ---------------------------------------------------------------------------

// Geometry = "%ld %ld %ld %ld".
long ntregy_set_app_geometry(const char* application, long x, long y, long width, long height, const char* machine);
// Parses Geometry (at most 50 bytes); fewer than four numbers, or one beyond
// a long: 13.
long ntregy_get_app_geometry(const char* application, long* x, long* y, long* width, long* height, const char* machine);
long ntregy_get_app_param(const char* application, const char* value_name, uint32_t* size, void* buffer,
                          const char* machine);
// Types 1 and 2 take a text, 4 and 5 a pointer to the 32-bit number, 7 a
// multi-string ending in an empty string; any other type: 87.
long ntregy_set_app_param(const char* application, const char* value_name, uint32_t type, const void* data,
                          const char* machine);

// ---------------------------------------------------------------------------
// Lists under HKEY_CURRENT_USER: comma-separated, no blanks, case matters.
// Each read-modify-write runs under the NT library lock.
// ---------------------------------------------------------------------------

// Appends tag to PersistentVOBs unless present or the list would reach 8191
// bytes.
long ntregy_add_persistent_vob(const char* tag);
// Removes the first item equal to tag; null empties the list.
long ntregy_remove_persistent_vob(const char* tag);
// Puts view first in RecentlyUsedViews, keeping at most
// RecentlyUsedViewsMaxLen items (5 is written when unset).
long ntregy_add_to_recent_views(const char* view);
long ntregy_del_from_recent_views(const char* view);
