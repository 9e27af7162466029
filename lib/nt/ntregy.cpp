// Registry parameters: the wrappers, the product and driver parameter tables,
// per-application values and the two list settings.
#include "lib/nt/ntregy.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "lib/nt/ntutil.h"
#include "lib/nt/phash.h"
#include "platform/sid.h"

namespace {

// ---------------------------------------------------------------------------
// Tables.
// ---------------------------------------------------------------------------

struct param_row {
    const char* name;  // null for a reserved index
    bool machine;      // HKEY_LOCAL_MACHINE, else HKEY_CURRENT_USER
    // Registry type stored with the value and used to work out its length on writing. Reading does
    // not compare it with the type found in the registry, so a caller that needs a number must
    // check the returned size.
    uint32_t type;
};

// Shorthand for the table rows below: L and U fill the machine flag, S, N and M the type. L
// therefore sends a row to HKEY_LOCAL_MACHINE and U to HKEY_CURRENT_USER, by way of row_root.
constexpr bool L = true;
constexpr bool U = false;
constexpr uint32_t S = REG_SZ;
constexpr uint32_t N = REG_DWORD;
constexpr uint32_t M = REG_MULTI_SZ;

// A row's position is the index callers pass, so rows must not be moved or removed; a reserved
// index keeps its place with a null name, which param() rejects. A name may occur twice with
// different roots: DomainMappingEnabled is the user's value at 36 and the machine's at 55, and
// DomainMappingKeyword likewise at 37 and 56.
constexpr param_row kParams[NTREGY_PARAM_COUNT] = {
    {"OrvelRegy", L, S},                         // 0
    {"Region", L, S},                            // 1
    {"InteropRegion", L, S},                     // 2
    {"Geometry", L, S},                          // 3
    {nullptr, L, REG_NONE},                      // 4
    {nullptr, L, REG_NONE},                      // 5
    {"ProductInfoKeys", L, M},                   // 6
    {"OrvelMsgHome", L, S},                      // 7
    {"ProductHome", L, S},                       // 8
    {"DisableAutomounting", L, N},               // 9
    {"NoPersistentVOBPopup", U, N},              // 10
    {"LookupOnlyFqNames", L, N},                 // 11
    {"AdminsArePrivileged", L, N},               // 12
    {"TorvaneGroupName", L, S},                  // 13
    {"LockmgrCmdLine", L, S},                    // 14
    {"ServerType", L, S},                        // 15
    {"HostData", L, S},                          // 16
    {"IdHelper", L, S},                          // 17
    {"RegBackup", L, S},                         // 18
    {"PersistentVOBs", U, S},                    // 19
    {"RecentlyUsedViews", U, S},                 // 20
    {"RecentlyUsedViewsMaxLen", U, N},           // 21
    {"UseNonAlphaDrives", U, N},                 // 22
    {"SCC", U, S},                               // 23
    {"ProjectRoot", L, S},                       // 24
    {"Connected", U, N},                         // 25
    {"ViewInterop", U, N},                       // 26
    {"EnableCredmap", L, N},                     // 27
    {"DisableDomainPrefix", L, N},               // 28
    {"DisableTvfsServer", L, N},                 // 29
    {"DisableTvfsClient", L, N},                 // 30
    {"TvfsServerMaxConnections", L, N},          // 31
    {"TvfsServerDataTimeout", L, N},             // 32
    {"TvfsClientMaxDataRetransmissions", L, N},  // 33
    {"TvfsClientDataTimeout", L, N},             // 34
    {"TvfsClientAllowedServerType", L, N},       // 35
    {"DomainMappingEnabled", U, N},              // 36
    {"DomainMappingKeyword", U, S},              // 37
    {"InstallConfiguration", L, N},              // 38
    {"NetworkReleaseArea", L, S},                // 39
    {"DisableHubdGroupCheck", L, N},             // 40
    {"LargeRIDs", L, N},                         // 41
    {"SmtpServerHost", L, S},                    // 42
    {"TvfsClientUseUnsharedServer", L, N},       // 43
    {"DisallowRemoteAdministration", L, N},      // 44
    {"ShmemTotalAreaSize", L, N},                // 45
    {"ShmemMaxNumberOfSubAreas", L, N},          // 46
    {"VobSchemaRev", L, N},                      // 47
    {"CredmapAllowedDomainList", L, M},          // 48
    {"ServerSetupComplete", L, N},               // 49
    {"CredmapNoEntTimeToLive", L, N},            // 50
    {"HistoryModeSuffix_Obsolete", L, S},        // 51
    {"SavedOrvelRegy", L, S},                    // 52
    {nullptr, L, REG_NONE},                      // 53
    {"EnablePrivateShmem", L, N},                // 54
    {"DomainMappingEnabled", L, N},              // 55
    {"DomainMappingKeyword", L, S},              // 56
    {"WsRootCacheLifetime", L, N},               // 57
    {"CheckinPreserveTime", U, N},               // 58
    {"CheckoutPreserveTime", U, N},              // 59
    {"UseRCL", L, N},                            // 60
    {"SetPrimaryGroupAtLogon", L, N},            // 61
    {"DisableUnicodeLongPath", L, N},            // 62
    {"DisableMiniDump", L, N},                   // 63
    {"MiniDumpType", L, N},                      // 64
    {"MailDomainName", L, S},                    // 65
    {"DisableGecos", L, N},                      // 66
    {"TVGroupIsPrivileged", L, N},               // 67
    {"EnforceAcls", U, N},                       // 68
};

// A driver parameter with its built-in default. The type decides which default field counts:
// number for REG_DWORD, text otherwise. A string row must have a non-null text, because
// default_size and ntregy_get_default_param take its length without a check.
struct tavo_row {
    const char* name;
    uint32_t type;
    uint32_t number;   // default of a number row
    const char* text;  // default of a string row
};

// Indexed by position like the product table, but without reserved rows, so tavo() checks the
// range alone. Inserting a row would also shift the numbers listed in
// ntregy_should_install_default_tavo_param.
constexpr tavo_row kTavo[NTREGY_TAVO_COUNT] = {
    {"acenabled", N, 1, nullptr},                     // 0
    {"auditbufsiz", N, 16384, nullptr},               // 1
    {"cowbufsiz", N, 4096, nullptr},                  // 2
    {"ctoenabled", N, 1, nullptr},                    // 3
    {"cvpfreemax", N, 0, nullptr},                    // 4
    {"dncdirmax", N, 0, nullptr},                     // 5
    {"dncenabled", N, 1, nullptr},                    // 6
    {"dncnoentenabled", N, 1, nullptr},               // 7
    {"dncnoentmax", N, 0, nullptr},                   // 8
    {"dncregmax", N, 0, nullptr},                     // 9
    {"duplsearchmax", N, 40, nullptr},                // 10
    {"idleview_timeout", N, 300, nullptr},            // 11
    {"largeinit", N, 1, nullptr},                     // 12
    {"major", N, 200, nullptr},                       // 13
    {"max_rpcdelay", N, 30, nullptr},                 // 14
    {"mnmax", N, 0, nullptr},                         // 15
    {"rebind_dir_enable", N, 1, nullptr},             // 16
    {"rebind_view_enable", N, 1, nullptr},            // 17
    {"rlenabled", N, 1, nullptr},                     // 18
    {"rvcenabled", N, 1, nullptr},                    // 19
    {"vobfreemax", N, 0, nullptr},                    // 20
    {"xnsuffix", S, 0, "@@"},                         // 21
    {"logdir", S, 0, "\\DosDevices\\C:\\tavologs"},   // 22
    {"ciflag", N, 1, nullptr},                        // 23
    {"hubdwkp", N, 371, nullptr},                     // 24
    {"drive", S, 0, "M"},                             // 25
    {"logonaction", N, 0, nullptr},                   // 26
    {"rpccache", N, 0, nullptr},                      // 27
    {"view_netname", S, 0, "view"},                   // 28
    {"ulogdir", S, 0, "C:\\tavologs"},                // 29
    {"viewtagdiropt", N, 1, nullptr},                 // 30
    {"tvcredscantime", N, 60, nullptr},               // 31
    {"rddirblocks", N, 0, nullptr},                   // 32
    {"view_rebind_timeout", N, 7200, nullptr},        // 33
    {"vobfreemin", N, 0, nullptr},                    // 34
    {"age_cvp_time_sec", N, 172800, nullptr},         // 35
    {"cvpfreemin", N, 0, nullptr},                    // 36
    {"vobhashtab_sz", N, 0, nullptr},                 // 37
    {"cvphashtab_sz", N, 0, nullptr},                 // 38
    {"dnchashtab_sz", N, 0, nullptr},                 // 39
    {"threadhashtab_sz", N, 0, nullptr},              // 40
    {"prochashtab_sz", N, 0, nullptr},                // 41
    {"otherhashtab_sz", N, 0, nullptr},               // 42
    {"vobfreehashtab_sz", N, 0, nullptr},             // 43
    {"logbuffer_sz", N, 100, nullptr},                // 44
    {"logbuffer_write_sz", N, 40, nullptr},           // 45
    {"Tot_Allocation_kunits", N, 160000, nullptr},    // 46
    {"Avail_Allocation_kunits", N, 100000, nullptr},  // 47
    {"ctxt_atime_refresh", N, 3600, nullptr},         // 48
    {"MiniFilterMask", N, 0, nullptr},                // 49
    {"TavoViewAttachMup", N, 0, nullptr},             // 50
    {"rdcenabled", N, 1, nullptr},                    // 51
    {"HistoryModeSuffix", S, 0, "@@"},                // 52
    {"LeakFinder", N, 0, nullptr},                    // 53
    {"drive_au", S, 0, "R"},                          // 54
    {"kesto_netname", S, 0, "kesto"},                 // 55
    {"max_lpcdelay", N, 10, nullptr},                 // 56
};

// Both driver paths start with a backslash, as the common key does; the registry primitives strip
// it before opening. Current settings are read and written under Parameters, while
// InstallParameters is read by ntregy_get_installed_tavo_param alone.
constexpr const char* kTavoParameters = "\\SYSTEM\\CurrentControlSet\\Services\\tavo\\Parameters";
constexpr const char* kTavoInstallParameters = "\\SYSTEM\\CurrentControlSet\\Services\\tavo\\InstallParameters";

// Lists are read into a buffer of this size and must stay under one byte less.
constexpr size_t kListBuffer = 8192;
// Exclusive limit on the length of a list's text. The longest list is thus 8190 characters, 8191
// bytes with its NUL, which is exactly the size read_list offers. A longer stored list would not
// fit there and would read as empty, so the add functions check against this before writing.
constexpr size_t kListMax = 8191;
// Length of the recent-views list when no usable maximum is stored; ntregy_add_to_recent_views
// then also writes this number to the registry.
constexpr uint32_t kDefaultRecentMax = 5;

// Turns a caller's index into its row, or null for one that is out of range or reserved. A row
// from here has a name and one of the three table types, which ntregy_set_param relies on when it
// treats whatever is neither string nor number as a multi-string.
const param_row* param(int index) {
    if (index < 0 || index >= NTREGY_PARAM_COUNT || kParams[index].name == nullptr) return nullptr;
    return &kParams[index];
}

// The row of a driver parameter, or null when the index is out of range. Public functions turn the
// null into an error or a neutral answer before touching a field.
const tavo_row* tavo(int index) {
    if (index < 0 || index >= NTREGY_TAVO_COUNT) return nullptr;
    return &kTavo[index];
}

// ---------------------------------------------------------------------------
// Helpers.
// ---------------------------------------------------------------------------

void trace_sink(const char* text) { ntx_debug_trace("%s\n", text); }

// Problems of hive files go to the library's debugger trace.
void ensure_trace() {
    // The sink is installed once per process, by whichever primitive runs first. Each registry
    // primitive that can meet a hive problem calls this before its own work, so no separate
    // start-up call is needed.
    static std::once_flag once;
    std::call_once(once, [] { registry_set_trace_sink(trace_sink); });
}

// Registry calls take a path relative to the root handle, without a leading backslash, while the
// paths built here begin with one: "\Software\Orvel" becomes "Software\Orvel". The result points
// into the argument and lives as long as it does.
const char* skip_backslashes(const char* subkey) {
    while (*subkey == '\\') ++subkey;
    return subkey;
}

// The root to work on: the local one, or machine's (closed by the holder).
class root_key {
public:
    // With a null machine the predefined local root is used as it stands and status stays 0.
    // Otherwise the same root is opened on the named machine, and the result must be checked
    // through status() before get() is used.
    root_key(HKEY local, const char* machine) : key_(local) {
        if (machine == nullptr) return;
        status_ = ntregy_connect_remote(machine, local, &key_);
        owned_ = status_ == 0;
    }
    // Only a handle obtained by a successful connection is closed; the predefined roots are not
    // this object's to release.
    ~root_key() {
        if (owned_) RegCloseKey(key_);
    }
    // A copy would close the same remote handle a second time, so copying is ruled out.
    root_key(const root_key&) = delete;
    root_key& operator=(const root_key&) = delete;
    long status() const { return status_; }
    HKEY get() const { return key_; }

private:
    HKEY key_;
    long status_ = 0;
    bool owned_ = false;
};

HKEY row_root(const param_row& row) { return row.machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Length of a multi-string: each string with its NUL, then one more NUL; an
// empty list is stored empty.
uint32_t multi_length(const char* list) {
    // Without this test an empty list would come out as 1, the final NUL alone, instead of the 0
    // bytes wanted for it.
    if (list[0] == '\0') return 0;
    size_t total = 0;
    const char* p = list;
    // Steps from string to string until an empty one marks the end. For "a", "bc" the sizes are 2
    // and 3, and the list's own NUL makes 6. The caller must supply that closing empty string, or
    // the scan runs past the data.
    while (*p != '\0') {
        size_t n = strlen(p) + 1;
        total += n;
        p += n;
    }
    return static_cast<uint32_t>(total + 1);
}

// "<common key>\<suffix>"; 8 when memory runs out.
long key_path(const char* suffix, std::string& out) {
    try {
        // Gives, for the suffix Security, "\Software\Orvel\Torvane\CurrentVersion\Security". The
        // allocation failure is turned into an error code here so that callers can pass it on like
        // any registry status.
        out = ntregy_get_common_key();
        out += '\\';
        out += suffix;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

// The computer name as Windows gives it: at most 15 characters.
bool computer_name(std::string& out) {
    char host[256] = {};
    // A return of 0 or an empty name means that no name is known. The caller then skips the lookup
    // that depends on it.
    if (sid_account_domain_name(host, sizeof(host)) == 0 || host[0] == '\0') return false;
    // Longer host names are cut, so two hosts that agree in their first 15 characters get the same
    // name here, and the same hash in ntregy_admins_are_privileged.
    out.assign(host, strnlen(host, 15));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry primitives.
// ---------------------------------------------------------------------------

long ntregy_close_key(HKEY key) { return RegCloseKey(key); }

// On success the caller owns the returned key and must close it; root_key does this for the
// functions below that take a machine name.
long ntregy_connect_remote(const char* machine, HKEY root, HKEY* key) {
    ensure_trace();
    return RegConnectRegistryA(machine, root, key);
}

// Opens an existing key with the access asked for and creates nothing. The caller closes the
// handle.
long ntregy_get_handle(HKEY root, const char* subkey, REGSAM access, HKEY* key) {
    ensure_trace();
    if (subkey == nullptr) return ERROR_INVALID_PARAMETER;
    return RegOpenKeyExA(root, skip_backslashes(subkey), 0, access, key);
}

// Opens the key, reads the value if a buffer is given, and either hands the open key to the caller
// or closes it. With null data only the key is opened, so success then says nothing about whether
// the value exists. On failure no handle is left open and *key is not written.
long ntregy_get_value(HKEY root, const char* subkey, const char* value_name, void* data, uint32_t* size, HKEY* key) {
    ensure_trace();
    if (subkey == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY opened = nullptr;
    long status = RegOpenKeyExA(root, skip_backslashes(subkey), 0, KEY_READ, &opened);
    if (status != 0) return status;
    if (data != nullptr) {
        DWORD type = REG_NONE;
        // The size goes in as the buffer's capacity and comes back as the number of bytes stored.
        // The type is used below only to recognise a multi-string; a value of another type than
        // the caller expects is still returned as raw bytes.
        status = RegQueryValueExA(opened, value_name, nullptr, &type, static_cast<BYTE*>(data), size);
        if (status != 0) {
            RegCloseKey(opened);
            return status;
        }
        // The extra NUL lands just after the returned bytes, so a caller who may meet a
        // multi-string must have one byte more than the size it passes in. ntregy_get_rgy_passwd
        // and read_list pass one less than their buffer for this reason among others.
        if (type == REG_MULTI_SZ) static_cast<char*>(data)[*size] = '\0';
    }
    if (key != nullptr)
        *key = opened;
    else
        RegCloseKey(opened);
    return 0;
}

// Sets a value, creating missing keys on the way. The path is walked one component at a time:
// existing keys are opened, and from the first missing one onward keys are created. If the whole
// path existed, it is opened once more with write access before the value is set. Keys already
// created stay when a later step fails.
long ntregy_create_value(HKEY root, const char* subkey, const char* value_name, const void* data, uint32_t size,
                         uint32_t type, HKEY* key) {
    ensure_trace();
    if (subkey == nullptr) return ERROR_INVALID_PARAMETER;
    const char* path = skip_backslashes(subkey);
    // Existing components are only opened for reading: a caller allowed to
    // set this value need not be allowed to change the keys above it.
    // Paths are UTF-8 here, where a backslash byte never sits inside a
    // multibyte character, so a byte scan finds the separators.
    HKEY current = root;
    // Tells whether current was opened here. It is false while current is still the caller's root,
    // which must stay open.
    bool owned = false;
    // Turns true at the first missing component and stays so: nothing can exist below a key that
    // was just created, so the remaining components go straight to creation.
    bool creating = false;
    long status = 0;
    std::string part;
    const char* p = path;
    while (*p != '\0') {
        const char* sep = strchr(p, '\\');
        part.assign(p, sep != nullptr ? static_cast<size_t>(sep - p) : strlen(p));
        // Moves past the separator, or to the end of the text after the last component. For "a\b"
        // the first round takes "a" and leaves p at "b"; the second takes "b" and leaves p at the
        // NUL, which ends the loop.
        p = sep != nullptr ? sep + 1 : p + part.size();
        HKEY next = nullptr;
        if (!creating) {
            status = RegOpenKeyExA(current, part.c_str(), 0, KEY_READ, &next);
            // Only a missing key switches to creation. Another error, such as denied access,
            // leaves creating false and is returned once the parent handle has been closed.
            if (status == ERROR_FILE_NOT_FOUND) creating = true;
        }
        if (creating) {
            char empty_class[] = "";
            status = RegCreateKeyExA(current, part.c_str(), 0, empty_class, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, &next, nullptr);
        }
        // The parent is released only after the child has been opened or tried, since the child is
        // opened relative to it. Doing so before the status test means that the error return leaks
        // nothing.
        if (owned) RegCloseKey(current);
        if (status != 0) return status;
        current = next;
        owned = true;
        // "a\" ends with an empty component, which the registry refuses.
        if (sep != nullptr && *p == '\0') {
            RegCloseKey(current);
            return ERROR_BAD_PATHNAME;
        }
    }
    // The walk gave only read access to the last key when nothing was created, so the full path is
    // opened again for writing. A created key already has both rights and is used directly.
    if (!creating) {
        if (owned) RegCloseKey(current);
        status = RegOpenKeyExA(root, path, 0, KEY_READ | KEY_WRITE, &current);
        if (status != 0) return status;
    }
    status = RegSetValueExA(current, value_name, 0, type, static_cast<const BYTE*>(data), size);
    if (status != 0) {
        RegCloseKey(current);
        return status;
    }
    if (key != nullptr)
        *key = current;
    else
        RegCloseKey(current);
    return 0;
}

// A missing key and a missing value both come back as an error from here; callers for whom absence
// is fine, such as ntregy_del_rgy_svrtype, map it to success themselves.
long ntregy_del_value(HKEY root, const char* subkey, const char* value_name) {
    ensure_trace();
    if (subkey == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY opened = nullptr;
    long status = RegOpenKeyExA(root, skip_backslashes(subkey), 0, KEY_WRITE, &opened);
    if (status != 0) return status;
    status = RegDeleteValueA(opened, value_name);
    RegCloseKey(opened);
    return status;
}

// Deletes the last component of the path: "\Software\Orvel" opens "Software" for writing and
// deletes "Orvel" in it. A path without a backslash names a key directly under the root.
long ntregy_del_key(HKEY root, const char* path) {
    ensure_trace();
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    const char* last = strrchr(path, '\\');
    if (last == nullptr) return RegDeleteKeyA(root, path);
    std::string parent(path, static_cast<size_t>(last - path));
    HKEY opened = nullptr;
    long status = RegOpenKeyExA(root, skip_backslashes(parent.c_str()), 0, KEY_WRITE, &opened);
    if (status != 0) return status;
    status = RegDeleteKeyA(opened, last + 1);
    RegCloseKey(opened);
    return status;
}

// The index counts from 0, and name_len carries the buffer's capacity in and the name's length
// out, so it has to be set again before each call. Adding or deleting subkeys between calls can
// shift the indexes.
long ntregy_enum_subkeys(HKEY key, uint32_t index, char* name, uint32_t* name_len) {
    ensure_trace();
    return RegEnumKeyExA(key, index, name, name_len, nullptr, nullptr, nullptr, nullptr);
}

// Both lengths go in as capacities and come back as actual lengths. Name and data are then
// terminated at those lengths, so the data buffer needs one byte beyond the capacity passed in.
// name_len must be valid if name is given, and data_len if data is given.
long ntregy_enum_value(HKEY key, uint32_t index, char* name, uint32_t* name_len, uint32_t* type, void* data,
                       uint32_t* data_len) {
    ensure_trace();
    long status = RegEnumValueA(key, index, name, name_len, nullptr, type, static_cast<BYTE*>(data), data_len);
    if (status != 0) return status;
    if (name != nullptr) name[*name_len] = '\0';
    if (data != nullptr) static_cast<char*>(data)[*data_len] = '\0';
    return 0;
}

// ---------------------------------------------------------------------------
// Common key.
// ---------------------------------------------------------------------------

namespace {

// Both texts are written once under g_common_once and only read afterwards, so the pointers handed
// out stay valid for the life of the process and need no lock.
char g_common_key[256];
char g_common_key_mfc[256];
std::once_flag g_common_once;

void build_common_keys() {
    static const char* const kParts[] = {"\\Software", "Orvel", "Torvane", "CurrentVersion"};
    std::string key;
    for (const char* part : kParts) {
        // Empty parts are passed over so that they leave no doubled backslash in the joined path.
        if (part[0] == '\0') continue;
        if (!key.empty()) key += '\\';
        key += part;
    }
    // The four parts join to "\Software\Orvel\Torvane\CurrentVersion". The leading backslash
    // belongs to the first part; the others get theirs from the loop.
    snprintf(g_common_key, sizeof(g_common_key), "%s", key.c_str());
    // The same below the software root, for callers that name keys from there.
    const char* rest = g_common_key + strlen(kParts[0]);
    // Cutting the first part leaves "\Orvel\Torvane\CurrentVersion", and dropping its backslash
    // gives "Orvel\Torvane\CurrentVersion".
    if (*rest == '\\') ++rest;
    snprintf(g_common_key_mfc, sizeof(g_common_key_mfc), "%s", rest);
}

}  // namespace

const char* ntregy_get_common_key() {
    std::call_once(g_common_once, build_common_keys);
    return g_common_key;
}

const char* ntregy_get_common_key_mfc_style() {
    std::call_once(g_common_once, build_common_keys);
    return g_common_key_mfc;
}

// Reads the last write time of the common key itself. The two functions after this one return the
// same time, so a change to one value directly under that key shows up in both.
long ntregy_get_common_key_modtime(FILETIME* time, const char* machine) {
    root_key root(HKEY_LOCAL_MACHINE, machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    long status = ntregy_get_handle(root.get(), ntregy_get_common_key(), KEY_READ, &key);
    if (status != 0) return status;
    // The class text is not wanted, so the buffer holds a single byte. A longer class then reports
    // ERROR_MORE_DATA, which is taken as success below because only the time matters.
    char key_class[1];
    DWORD class_size = sizeof(key_class);
    status = RegQueryInfoKeyA(key, key_class, &class_size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, time);
    RegCloseKey(key);
    return status == ERROR_MORE_DATA ? 0 : status;
}

long ntregy_modtime_product_info_keys(FILETIME* time, const char* machine) {
    return ntregy_get_common_key_modtime(time, machine);
}

long ntregy_modtime_tvrgy_keys(FILETIME* time, const char* machine) {
    return ntregy_get_common_key_modtime(time, machine);
}

// ---------------------------------------------------------------------------
// Product parameters.
// ---------------------------------------------------------------------------

long ntregy_get_param(int index, uint32_t* size, void* buffer, const char* machine) {
    const param_row* row = param(index);
    // The size is required even when the buffer is null, while a null buffer is let through to
    // ntregy_get_value, which then only opens the key.
    if (row == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    // The row chooses between the machine and the user root, and the machine argument decides on
    // which computer that root is opened.
    root_key root(row_root(*row), machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    long status = ntregy_get_value(root.get(), ntregy_get_common_key(), row->name, buffer, size, &key);
    // The key is asked for and closed at once: only the value is of interest here. The same
    // pattern recurs in the other readers and writers of this part.
    if (status == 0) RegCloseKey(key);
    return status;
}

bool ntregy_get_number(int index, uint32_t* value) {
    uint32_t v = 0;
    uint32_t size = sizeof(v);
    // A stored value of another size, such as a longer string put there by hand, is refused rather
    // than taken as a number. *value is left alone on failure, so a caller can preset its default.
    if (ntregy_get_param(index, &size, &v, nullptr) != 0 || size != sizeof(v)) return false;
    *value = v;
    return true;
}

// For a number row the value points to 4 bytes holding it, unlike ntregy_set_tavo_param, which
// takes the number in the pointer itself.
long ntregy_set_param(int index, const void* value, const char* machine) {
    const param_row* row = param(index);
    if (row == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
    // Strings are stored with their NUL, so "abc" takes 4 bytes. A multi-string must end with an
    // empty string for multi_length to find its end.
    uint32_t length = row->type == REG_SZ      ? static_cast<uint32_t>(strlen(static_cast<const char*>(value)) + 1)
                      : row->type == REG_DWORD ? 4
                                               : multi_length(static_cast<const char*>(value));
    root_key root(row_root(*row), machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    long status = ntregy_create_value(root.get(), ntregy_get_common_key(), row->name, value, length, row->type, &key);
    if (status == 0) RegCloseKey(key);
    return status;
}

long ntregy_del_param(int index, const char* machine) {
    const param_row* row = param(index);
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    root_key root(row_root(*row), machine);
    if (root.status() != 0) return root.status();
    return ntregy_del_value(root.get(), ntregy_get_common_key(), row->name);
}

uint32_t ntregy_get_datatype(int index) {
    const param_row* row = param(index);
    return row != nullptr ? row->type : static_cast<uint32_t>(REG_NONE);
}

// Turns text with one item per line into the stored multi-string.
long ntregy_update_product_info_keys(const char* text, const char* machine) {
    if (text == nullptr) return ERROR_INVALID_PARAMETER;
    std::string list;
    try {
        for (const char* p = text; *p != '\0'; ++p) {
            // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative.
            // Line feeds become item ends, printable ASCII is kept, and the rest is dropped,
            // carriage returns included. "a\r\nb" gives a, NUL, b, NUL, NUL: 5 bytes.
            auto c = static_cast<unsigned char>(*p);
            if (c == '\n')
                list += '\0';
            else if (c >= 0x20 && c < 0x7f)
                list += static_cast<char>(c);
        }
        // The list ends with two NULs: the last item's and the list's own.
        if (list.empty() || list.back() != '\0') list += '\0';
        list += '\0';
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const param_row& row = kParams[NTREGY_PARAM_PRODUCT_INFO_KEYS];
    root_key root(row_root(row), machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    // The size is passed explicitly because the text contains NULs. Empty input stores two NULs
    // here, whereas an empty list given to ntregy_set_param is stored with length 0.
    long status = ntregy_create_value(root.get(), ntregy_get_common_key(), row.name, list.data(),
                                      static_cast<uint32_t>(list.size()), REG_MULTI_SZ, &key);
    if (status == 0) RegCloseKey(key);
    return status;
}

namespace {
// The state is checked without the lock and changed under it. Once it is nonzero the registry is
// not asked again, so a later change of the value is seen only by a new process.
std::atomic<int> g_admins_state{0};  // 0 not asked, 1 asking or answered
std::atomic<int> g_admins_answer{0};
}  // namespace

int ntregy_admins_are_privileged() {
    // The fast path for calls after the first. It also lets a nested call on the asking thread
    // return before it reaches the library lock.
    if (g_admins_state.load(std::memory_order_acquire) != 0) return g_admins_answer.load();
    nt_lib_lock();
    // Tested again under the lock, since another thread may have asked while this one was waiting.
    if (g_admins_state.load() == 0) {
        // Marked before asking: a call made while asking answers 0.
        g_admins_state.store(1, std::memory_order_release);
        int answer = 0;
        std::string host;
        if (computer_name(host)) {
            // The value is specific to the computer: its name is "AdminsArePrivileged_" followed
            // by the hash of the computer name as a signed decimal. Those 20 characters and at
            // most 11 for the number fit the 46 bytes with the NUL. The plain AdminsArePrivileged
            // row of the table is not read here.
            char name[46];
            int n = snprintf(name, sizeof(name), "%s_%d", "AdminsArePrivileged",
                             static_cast<int32_t>(phash_str_hash_fn(host.c_str())));
            if (n >= 0 && static_cast<size_t>(n) < sizeof(name)) {
                uint32_t value = 0;
                uint32_t size = sizeof(value);
                HKEY key = nullptr;
                if (ntregy_get_value(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), name, &value, &size, &key) == 0) {
                    RegCloseKey(key);
                    // Only a 4-byte nonzero value answers 1. A missing key, a missing value, an
                    // unknown computer name or a wrong size leaves the answer at 0, and that is
                    // remembered too.
                    answer = size == sizeof(value) && value != 0 ? 1 : 0;
                }
            }
        }
        g_admins_answer.store(answer);
    }
    nt_lib_unlock();
    return g_admins_answer.load();
}

int ntregy_tvgroup_is_privileged() { return 0; }

long ntregy_get_rgy_passwd(char* buffer, uint32_t size, const char* machine) {
    if (buffer == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
    std::string path;
    long status = key_path("Security", path);
    if (status != 0) return status;
    root_key root(HKEY_LOCAL_MACHINE, machine);
    if (root.status() != 0) return root.status();
    // One byte is kept for the terminating NUL, which a stored text may lack.
    uint32_t length = size - 1;
    HKEY key = nullptr;
    status = ntregy_get_value(root.get(), path.c_str(), "RegPasswd", buffer, &length, &key);
    if (status != 0) return status;
    RegCloseKey(key);
    // On success length is at most size - 1, so this stays inside the buffer even when the value
    // fills it. On failure the function returns earlier, and the buffer must not be read as text.
    buffer[length] = '\0';
    return 0;
}

long ntregy_set_rgy_passwd(const char* text, const char* machine) {
    if (text == nullptr) return ERROR_INVALID_PARAMETER;
    std::string path;
    long status = key_path("Security", path);
    if (status != 0) return status;
    root_key root(HKEY_LOCAL_MACHINE, machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    status = ntregy_create_value(root.get(), path.c_str(), "RegPasswd", text, static_cast<uint32_t>(strlen(text) + 1),
                                 REG_SZ, &key);
    if (status == 0) RegCloseKey(key);
    return status;
}

// Removes the ServerType value from the machine root. The aim is that it be gone, so a value or
// key that was not there counts as success.
long ntregy_del_rgy_svrtype(const char* machine) {
    root_key root(HKEY_LOCAL_MACHINE, machine);
    if (root.status() != 0) return root.status();
    long status = ntregy_del_value(root.get(), ntregy_get_common_key(), "ServerType");
    return status == ERROR_FILE_NOT_FOUND ? 0 : status;
}

// Deletes the Security key and then its parents from the bottom up, since a key can be deleted
// only after its subkeys. The order is Security, CurrentVersion, Torvane, Orvel; \Software itself
// is not deleted.
long ntregy_del_torvane_tree(const char* machine) {
    std::string path;
    long status = key_path("Security", path);
    if (status != 0) return status;
    root_key root(HKEY_LOCAL_MACHINE, machine);
    if (root.status() != 0) return root.status();
    const std::string_view head = "\\Software";
    for (;;) {
        status = ntregy_del_key(root.get(), path.c_str());
        // A key still in use by another product (or one we may not touch)
        // ends the walk: what is ours is gone.
        if (status == ERROR_ACCESS_DENIED) return 0;
        // A key that is already missing does not stop the walk, so a partly removed tree can be
        // finished by a second call.
        if (status != 0 && status != ERROR_FILE_NOT_FOUND) return status;
        size_t cut = path.rfind('\\');
        if (cut == std::string::npos) return 0;
        path.resize(cut);
        // After Orvel has been deleted the path is cut to "\Software", whose 9 characters equal
        // the length of head, and the walk ends before that key is tried.
        if (path.size() <= head.size()) return 0;
    }
}

// ---------------------------------------------------------------------------
// Driver parameters.
// ---------------------------------------------------------------------------

namespace {

// Shared reader for both driver keys. It rejects a bad index or null pointer with
// ERROR_INVALID_PARAMETER, and ntregy_get_tavo_param relies on that when it uses its arguments
// after a not-found result.
long read_tavo(const char* subkey, int index, void* buffer, uint32_t* size, const char* machine) {
    const tavo_row* row = tavo(index);
    if (row == nullptr || buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    root_key root(HKEY_LOCAL_MACHINE, machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    long status = ntregy_get_value(root.get(), subkey, row->name, buffer, size, &key);
    if (status == 0) RegCloseKey(key);
    return status;
}

// Bytes needed for a default: 4 for a number, or the text with its NUL, so "@@" needs 3 and "view"
// needs 5.
uint32_t default_size(const tavo_row& row) {
    return row.type == REG_DWORD ? 4 : static_cast<uint32_t>(strlen(row.text) + 1);
}

}  // namespace

long ntregy_get_tavo_param(int index, void* buffer, uint32_t* size, const char* machine) {
    long status = read_tavo(kTavoParameters, index, buffer, size, machine);
    // Only a missing key or value leads to the default. Success, a buffer too small for the stored
    // value, and denied access are returned as they are.
    if (status != ERROR_FILE_NOT_FOUND) return status;
    // Nothing stored: the driver runs with the table's default.
    uint32_t need = default_size(*tavo(index));
    // The needed size is reported with ERROR_MORE_DATA, as the registry does for a stored value,
    // so callers can enlarge their buffer and retry in the same way for both.
    if (*size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    ntregy_get_default_param(index, buffer, *size);
    *size = need;
    return 0;
}

// Unlike ntregy_get_tavo_param, a value that is not stored stays ERROR_FILE_NOT_FOUND here, so the
// caller can tell whether the installation recorded one.
long ntregy_get_installed_tavo_param(int index, void* buffer, uint32_t* size, const char* machine) {
    return read_tavo(kTavoInstallParameters, index, buffer, size, machine);
}

// The meaning of value depends on the row: a number row takes the number itself cast to a pointer,
// a string row a pointer to text. Null is therefore the number 0 for the first and an error for
// the second.
long ntregy_set_tavo_param(int index, const void* value, const char* machine) {
    const tavo_row* row = tavo(index);
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    // This row can be read and has a default, but is not to be changed through here.
    // ntregy_default_tavo_param skips it for the same reason.
    if (index == NTREGY_TAVO_XNSUFFIX) return ERROR_BAD_ARGUMENTS;
    uint32_t number = 0;
    const void* data = nullptr;
    uint32_t length = 0;
    if (row->type == REG_DWORD) {
        // The pointer is converted, not followed: 300 arrives as the address 300. The local copy
        // gives the registry call something to point at until it returns.
        number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
        data = &number;
        length = 4;
    } else {
        if (value == nullptr) return ERROR_INVALID_PARAMETER;
        data = value;
        length = static_cast<uint32_t>(strlen(static_cast<const char*>(value)) + 1);
    }
    root_key root(HKEY_LOCAL_MACHINE, machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    long status = ntregy_create_value(root.get(), kTavoParameters, row->name, data, length, row->type, &key);
    if (status == 0) RegCloseKey(key);
    return status;
}

long ntregy_del_tavo_param(int index) {
    const tavo_row* row = tavo(index);
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    return ntregy_del_value(HKEY_LOCAL_MACHINE, kTavoParameters, row->name);
}

uint32_t ntregy_get_tavo_datatype(int index) {
    const tavo_row* row = tavo(index);
    return row != nullptr ? row->type : static_cast<uint32_t>(REG_NONE);
}

// Copies the table's default and returns 0, or returns 1 and leaves the buffer untouched when the
// index is bad or the space is short. No registry access takes place.
int ntregy_get_default_param(int index, void* buffer, uint32_t size) {
    const tavo_row* row = tavo(index);
    if (row == nullptr || buffer == nullptr || size < default_size(*row)) return 1;
    if (row->type == REG_DWORD)
        memcpy(buffer, &row->number, 4);
    else
        memcpy(buffer, row->text, strlen(row->text) + 1);
    return 0;
}

long ntregy_default_tavo_param(int index, const char* machine) {
    const tavo_row* row = tavo(index);
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    // Setting this row would be refused, so it reports success without writing; a loop that resets
    // the rows one by one does not stop here.
    if (index == NTREGY_TAVO_XNSUFFIX) return 0;
    // Packs the default in the form ntregy_set_tavo_param expects: the number inside the pointer,
    // or the address of the text.
    const void* value = row->type == REG_DWORD ? reinterpret_cast<const void*>(uintptr_t{row->number})
                                               : static_cast<const void*>(row->text);
    return ntregy_set_tavo_param(index, value, machine);
}

// Tells, by index alone, whether a row's default is to be written at installation. Rows answering
// 0 can still be read with their default, because ntregy_get_tavo_param falls back to the table
// when nothing is stored.
int ntregy_should_install_default_tavo_param(int index) {
    if (index < 0 || index >= NTREGY_TAVO_COUNT) return 0;
    // Rows after 51 answer 1 without being listed, so a row appended to the table is installed
    // unless this test is changed with it. Of the earlier rows the switch names the ones to leave
    // out; 1, 10 and 22, for example, reach its default.
    if (index > 51) return 1;
    switch (index) {
    case 0:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 15:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 27:
    case 32:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
    case 48:
    case 51: return 0;
    default: return 1;
    }
}

// ---------------------------------------------------------------------------
// Per-application values.
// ---------------------------------------------------------------------------

long ntregy_set_app_geometry(const char* application, long x, long y, long width, long height, const char* machine) {
    // Four longs of up to 20 characters with three blanks take at most 83 characters, so the text
    // is not cut.
    char text[128];
    snprintf(text, sizeof(text), "%ld %ld %ld %ld", x, y, width, height);
    return ntregy_set_app_param(application, "Geometry", REG_SZ, text, machine);
}

long ntregy_get_app_geometry(const char* application, long* x, long* y, long* width, long* height,
                             const char* machine) {
    if (x == nullptr || y == nullptr || width == nullptr || height == nullptr) return ERROR_INVALID_PARAMETER;
    // Zero-filled and one byte larger than the size offered to the read, which leaves room for a
    // terminator after a value that fills all 50 bytes. A longer stored value fails with the
    // read's error.
    char text[51] = {};
    uint32_t size = 50;
    long status = ntregy_get_app_param(application, "Geometry", &size, text, machine);
    if (status != 0) return status;
    text[size < 50 ? size : 50] = '\0';
    // Four numbers as "%ld %ld %ld %ld" reads them, but one beyond a long is
    // no geometry rather than the nearest long.
    long v[4];
    const char* p = text;
    for (long& number : v) {
        char* end = nullptr;
        // strtol reports overflow only through errno and does not clear it, so it is reset before
        // each number.
        errno = 0;
        number = strtol(p, &end, 10);
        // end equals p when no digits were found, as with an empty text or fewer than four
        // numbers. The outputs are assigned only after all four have been read, so a failure
        // leaves the caller's variables as they were. Text after the fourth number is ignored.
        if (end == p || errno == ERANGE) return ERROR_INVALID_DATA;
        p = end;
    }
    *x = v[0];
    *y = v[1];
    *width = v[2];
    *height = v[3];
    return 0;
}

// Per-application values live under the user root, in a subkey of the common key named by the
// application. The size is in and out as in ntregy_get_value.
long ntregy_get_app_param(const char* application, const char* value_name, uint32_t* size, void* buffer,
                          const char* machine) {
    if (application == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    std::string path;
    long status = key_path(application, path);
    if (status != 0) return status;
    root_key root(HKEY_CURRENT_USER, machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    status = ntregy_get_value(root.get(), path.c_str(), value_name, buffer, size, &key);
    if (status == 0) RegCloseKey(key);
    return status;
}

long ntregy_set_app_param(const char* application, const char* value_name, uint32_t type, const void* data,
                          const char* machine) {
    if (application == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
    // No length is passed in, so it must follow from the type and the data. Types for which it
    // cannot be derived, such as REG_BINARY, are refused.
    uint32_t length;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: length = static_cast<uint32_t>(strlen(static_cast<const char*>(data)) + 1); break;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: length = 4; break;
    case REG_MULTI_SZ: {
        // Every string with its NUL, then the final NUL.
        const char* p = static_cast<const char*>(data);
        size_t total = 0;
        while (p[total] != '\0') total += strlen(p + total) + 1;
        // "a", "bc" gives 2 + 3 + 1 = 6. An empty list is stored as the single final NUL, 1 byte,
        // unlike in ntregy_set_param, where it has length 0.
        length = static_cast<uint32_t>(total + 1);
        break;
    }
    default: return ERROR_INVALID_PARAMETER;
    }
    std::string path;
    long status = key_path(application, path);
    if (status != 0) return status;
    root_key root(HKEY_CURRENT_USER, machine);
    if (root.status() != 0) return root.status();
    HKEY key = nullptr;
    status = ntregy_create_value(root.get(), path.c_str(), value_name, data, length, type, &key);
    if (status == 0) RegCloseKey(key);
    return status;
}

// ---------------------------------------------------------------------------
// Lists.
// ---------------------------------------------------------------------------

namespace {

// The list value, or empty when it cannot be read.
std::string read_list(int index) {
    char buf[kListBuffer] = {};
    // One byte less than the zero-filled buffer, so the text stays terminated even if the stored
    // value has no NUL of its own.
    uint32_t size = kListBuffer - 1;
    // A value that does not exist yet is the normal case for a first add; it then works on an
    // empty list.
    if (ntregy_get_param(index, &size, buf, nullptr) != 0) return {};
    return std::string(buf, strnlen(buf, size));
}

// Splits at commas without trimming. "a,,b" gives "a", "" and "b", while a comma at the end adds
// no empty item: "a," gives just "a". The views point into the list's text, which must outlive
// them and stay unchanged meanwhile.
std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> items;
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string_view::npos) j = list.size();
        items.push_back(list.substr(i, j - i));
        i = j + 1;
    }
    return items;
}

bool contains(std::string_view list, std::string_view item) {
    for (std::string_view it : split_list(list))
        if (it == item) return true;
    return false;
}

// Removes the first item equal to item with the comma after it, or for the
// last item the comma before it. False when it is not there.
bool remove_item(std::string& list, std::string_view item) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        // Whole items are compared, so removing "b" does not touch "ab".
        if (std::string_view(list).substr(start, end - start) == item) {
            // In "a,b,c", removing b erases "b," and leaves "a,c"; removing c erases ",c" and
            // leaves "a,b". A sole item has no comma and leaves the list empty. No stray comma is
            // left behind that would later read as an empty item.
            if (end < list.size())
                list.erase(start, end - start + 1);
            else if (start > 0)
                list.erase(start - 1);
            else
                list.clear();
            return true;
        }
        if (end == list.size()) break;
        start = end + 1;
    }
    return false;
}

// An item is a name: a comma would make two items of it.
bool valid_item(const char* item) {
    // The length bound makes a lone item fit the list limit, so ntregy_add_to_recent_views can put
    // its new view first without checking the size again.
    return item != nullptr && item[0] != '\0' && strchr(item, ',') == nullptr && strlen(item) < kListMax;
}

// Holds the library lock for a scope. The list functions read a value, change it and write it
// back; without the lock two threads could start from the same old list and one change would be
// lost. The lock is released on each return path.
class lib_guard {
public:
    lib_guard() { nt_lib_lock(); }
    ~lib_guard() { nt_lib_unlock(); }
    lib_guard(const lib_guard&) = delete;
    lib_guard& operator=(const lib_guard&) = delete;
};

}  // namespace

long ntregy_add_persistent_vob(const char* tag) {
    if (!valid_item(tag)) return ERROR_INVALID_PARAMETER;
    lib_guard guard;
    std::string list = read_list(NTREGY_PARAM_PERSISTENT_VOBS);
    // Adding a tag twice succeeds without writing, so the list gets no duplicates and keeps its
    // order.
    if (contains(list, tag)) return 0;
    // The new length counts a comma only if there is something before it: "a,b" plus "c" gives 3 +
    // 1 + 1 = 5. If that reaches the limit, the stored list stays as it was and
    // ERROR_NOT_ENOUGH_QUOTA is returned.
    size_t grown = list.size() + (list.empty() ? 0 : 1) + strlen(tag);
    if (grown >= kListMax) return ERROR_NOT_ENOUGH_QUOTA;
    if (!list.empty()) list += ',';
    list += tag;
    return ntregy_set_param(NTREGY_PARAM_PERSISTENT_VOBS, list.c_str(), nullptr);
}

long ntregy_remove_persistent_vob(const char* tag) {
    lib_guard guard;
    // A null tag empties the whole list. ntregy_del_from_recent_views rejects null instead.
    if (tag == nullptr) return ntregy_set_param(NTREGY_PARAM_PERSISTENT_VOBS, "", nullptr);
    std::string list = read_list(NTREGY_PARAM_PERSISTENT_VOBS);
    // A tag that is not listed is already removed: success, with no write.
    if (!remove_item(list, tag)) return 0;
    return ntregy_set_param(NTREGY_PARAM_PERSISTENT_VOBS, list.c_str(), nullptr);
}

// Puts the view at the front and keeps the older ones behind it up to the maximum. With a maximum
// of 3, "a,b,c,d" and view b, the result is "b,a,c": b moves to the front, its old entry is
// skipped, and d falls off.
long ntregy_add_to_recent_views(const char* view) {
    if (!valid_item(view)) return ERROR_INVALID_PARAMETER;
    lib_guard guard;
    uint32_t max = 0;
    uint32_t size = sizeof(max);
    // A size other than 4 means that the stored value is no number, and max may then hold part of
    // something else; the default replaces it in both cases. The result of storing the default is
    // ignored, since the list can be updated without it.
    if (ntregy_get_param(NTREGY_PARAM_RECENTLY_USED_VIEWS_MAX_LEN, &size, &max, nullptr) != 0 || size != 4) {
        max = kDefaultRecentMax;
        ntregy_set_param(NTREGY_PARAM_RECENTLY_USED_VIEWS_MAX_LEN, &max, nullptr);
    }
    std::string old = read_list(NTREGY_PARAM_RECENTLY_USED_VIEWS);
    std::string list;
    uint32_t count = 0;
    // A maximum of 0 turns the list off: the view is not added, the loop ends at once, and an
    // empty list is stored.
    if (max > 0) {
        list = view;
        count = 1;
    }
    // The new list is built in a separate string because the items are views into old, which must
    // not change while they are in use.
    for (std::string_view item : split_list(old)) {
        if (count >= max) break;
        // Dropping empty entries and the view's earlier entry before counting keeps them from
        // using up places.
        if (item.empty() || item == view) continue;
        size_t grown = list.size() + (list.empty() ? 0 : 1) + item.size();
        // When the next older view no longer fits, it and those after it are dropped and the
        // shorter list is stored. ntregy_add_persistent_vob refuses the addition in that case, as
        // its entries may not be lost.
        if (grown >= kListMax) break;
        if (!list.empty()) list += ',';
        list.append(item);
        ++count;
    }
    return ntregy_set_param(NTREGY_PARAM_RECENTLY_USED_VIEWS, list.c_str(), nullptr);
}

// Removes the first matching entry. A view that is not in the list is a success without a write,
// and the stored maximum is not touched.
long ntregy_del_from_recent_views(const char* view) {
    if (view == nullptr) return ERROR_INVALID_PARAMETER;
    lib_guard guard;
    std::string list = read_list(NTREGY_PARAM_RECENTLY_USED_VIEWS);
    if (!remove_item(list, view)) return 0;
    return ntregy_set_param(NTREGY_PARAM_RECENTLY_USED_VIEWS, list.c_str(), nullptr);
}
