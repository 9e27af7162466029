// The registry stand-in: one text file per hive ("HKLM.reg", "HKCU.reg") in
// $ORVEL_REGISTRY_DIR, by default /etc/opt/orvel/registry for the local
// machine and $HOME/.config/orvel for the current user. Keys are sections,
// names compare without case (ASCII), each key keeps its last-write time.
// Readers take a shared flock on the hive, writers an exclusive one and
// replace the file by rename, so a reader always sees a whole hive and two
// writers never lose each other's changes.
//
// The calls keep the shape and the statuses of the Windows registry calls:
// 0 success, 2 key or value not found, 5 access denied, 6 invalid handle,
// 13 invalid data, 53 remote computer not found, 87 invalid parameter,
// 161 bad path name, 234 more data, 259 no more items, 1018 key deleted.
// A hive file that cannot be read, or the part of one that is malformed,
// reads as "not found" and is reported to the trace sink; writers keep the
// lines they could not read.
#pragma once

#include <cstdint>

#include "platform/winerror.h"

typedef int32_t LONG;
typedef uint8_t BYTE;
typedef DWORD REGSAM;

// An open key. The predefined roots are constants; every other handle comes
// from RegOpenKeyExA, RegCreateKeyExA or RegConnectRegistryA and is released
// with RegCloseKey.
typedef struct reg_key_handle* HKEY;
typedef HKEY* PHKEY;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

// Windows file time: 100-nanosecond units since 1601-01-01 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Value types.
enum : DWORD {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_DWORD_BIG_ENDIAN = 5,
    REG_LINK = 6,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

// Access rights. The stand-in checks writes against the handle's rights; the
// hive file's own permissions decide the rest (EACCES gives 5).
enum : DWORD {
    KEY_QUERY_VALUE = 0x0001,
    KEY_SET_VALUE = 0x0002,
    KEY_CREATE_SUB_KEY = 0x0004,
    KEY_ENUMERATE_SUB_KEYS = 0x0008,
    KEY_NOTIFY = 0x0010,
    KEY_CREATE_LINK = 0x0020,
    KEY_WOW64_64KEY = 0x0100,
    KEY_WOW64_32KEY = 0x0200,
    KEY_READ = 0x20019,
    KEY_WRITE = 0x20006,
    KEY_EXECUTE = 0x20019,
    KEY_ALL_ACCESS = 0xF003F,
};

enum : DWORD {
    REG_OPTION_NON_VOLATILE = 0,
    REG_OPTION_VOLATILE = 1,
    REG_CREATED_NEW_KEY = 1,
    REG_OPENED_EXISTING_KEY = 2,
};

// Limits of names and data (Windows' own: key components 255 characters,
// value names 16383; data is bounded so a hive stays a manageable text).
enum : DWORD {
    REG_MAX_KEY_NAME = 255,
    REG_MAX_VALUE_NAME = 16383,
    REG_MAX_DATA = 1u << 20,
};

// Opens subkey (backslash-separated; null or "" reopens key) below key.
// Missing key: 2. An empty path component (a leading backslash, "a\\b"): 161.
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM access, PHKEY result);
// Opens subkey, creating every missing component; *disposition (may be null)
// tells which. Volatile keys are kept like the others.
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* key_class, DWORD options, REGSAM access,
                     void* security, PHKEY result, DWORD* disposition);
// Releases a handle from this layer; predefined roots are ignored. 0, or 6.
LONG RegCloseKey(HKEY key);

// Reads value name (null or "" names the default value). data null asks only
// for the type and size. A buffer smaller than the data: 234 with *size set
// to the size needed. type and size may be null when data is null.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// Stores size bytes of data under name with the type; the key's last-write
// time becomes now. Data above REG_MAX_DATA: 87.
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// Removes a value; 2 when it does not exist.
LONG RegDeleteValueA(HKEY key, const char* name);
// Removes subkey with its values. A key that still has subkeys cannot be
// removed: 5, as Windows answers.
LONG RegDeleteKeyA(HKEY key, const char* subkey);

// The index-th subkey's name (in creation order). *name_size is the buffer
// size in characters on entry and the name length without the NUL on
// success; too small: 234. Past the end: 259. class and time may be null.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved, char* key_class,
                   DWORD* class_size, FILETIME* last_write);
// The index-th value: name as for RegEnumKeyExA, data as for
// RegQueryValueExA (either buffer may be null). Past the end: 259.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* data_size);
// Counts and the last-write time of key. Keys have no class: the class is
// "" (a class buffer of size 0 gives 234 with the rest filled). Any out
// pointer may be null.
LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_size, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                      DWORD* max_value_len, DWORD* security_size, FILETIME* last_write);

// The root key of machine's registry: machine null, "", "." or this host's
// name (short or full, with or without leading backslashes; "localhost")
// opens the local root as a handle to close; any other computer: 53. Only
// HKEY_LOCAL_MACHINE and HKEY_USERS are remote roots on Windows; the stand-in
// also gives HKEY_CURRENT_USER (the local user's), which the product reads.
LONG RegConnectRegistryA(const char* machine, HKEY root, PHKEY result);

// Where problems of hive files are reported (one line each, without a
// trailing newline). The default writes them to the debugger output.
// Passing null restores the default.
void registry_set_trace_sink(void (*sink)(const char* text));

// The hive file path of a root (HKLM or HKCU) as the calls use it now, in
// buffer; null when the root has no hive or the path does not fit.
const char* registry_hive_path(HKEY root, char* buffer, DWORD size);
