// Account and group lookups.
#include "lib/nt/ntlookup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/nt/ntacct.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/ntx.h"

namespace {

constexpr size_t kLookupSidSize = NT_LOOKUP_SID_SIZE;
// Both sizes count the terminator, while copy_cut takes the length without it: a domain cut to
// NT_DOMAIN_NAME_MAX, 64 characters, exactly fills a buffer of kDomainSize, 65 bytes.
constexpr DWORD kNameSize = NT_ACCOUNT_NAME_MAX + 1;   // 257
constexpr DWORD kDomainSize = NT_DOMAIN_NAME_MAX + 1;  // 65
constexpr char kUnknownDomain[] = "UNKNOWN";
constexpr char kNtAuthority[] = "NT AUTHORITY\\";  // 13 characters

// Copies at most max characters of text into out, terminated.
void copy_cut(char* out, const char* text, size_t max) {
    // strnlen looks at no more than max bytes, so a longer text is cut without a search for its
    // end. The terminator comes on top, so out needs room for max + 1 bytes.
    size_t n = strnlen(text, max);
    memcpy(out, text, n);
    out[n] = '\0';
}

// ---------------------------------------------------------------------------
// Settings and process-wide answers.
// ---------------------------------------------------------------------------

struct Settings {
    // When set, names are looked up as given, without the process user's domain put in front
    // first. only_fq_names then has no effect, since it is tested on the prefixed path.
    bool disable_prefix = false;
    // When set, a name that fails with the domain prefix is not tried again bare.
    bool only_fq_names = false;
};
Settings g_settings;
std::atomic<bool> g_settings_read{false};

// Under the library lock.
const Settings& settings() {
    // Both values are read together at the first request and kept; nt_reset_account_caches does
    // not clear this flag, so a later registry change goes unnoticed by the process.
    if (!g_settings_read.load(std::memory_order_acquire)) {
        uint32_t v = 0;
        g_settings.disable_prefix = ntregy_get_number(NTREGY_PARAM_DISABLE_DOMAIN_PREFIX, &v) && v != 0;
        v = 0;
        g_settings.only_fq_names = ntregy_get_number(NTREGY_PARAM_LOOKUP_ONLY_FQ_NAMES, &v) && v != 0;
        g_settings_read.store(true, std::memory_order_release);
    }
    return g_settings;
}

// The process user's domain: computed once (under the library lock) and
// forgotten by nt_reset_account_caches.
char g_user_domain[kDomainSize];
// False while g_user_domain holds the "UNKNOWN" placeholder, so that callers can tell it from a
// real domain of that name.
bool g_user_domain_found = false;
std::atomic<bool> g_user_domain_done{false};
// The qualified process user name; retried while it cannot be had.
char g_user_name[NT_QUALIFIED_NAME_SIZE];
std::atomic<bool> g_user_name_done{false};

// Clears the flags and leaves the texts in place; the next request for either one computes it
// afresh and overwrites the buffer.
void forget_process_answers() {
    g_user_domain_done.store(false, std::memory_order_release);
    g_user_name_done.store(false, std::memory_order_release);
}

std::once_flag g_lookup_reset_once;

// Called before either answer is computed, so that a reset reaches it from the start. call_once
// keeps the callback from being added again at later requests.
void register_reset() {
    std::call_once(g_lookup_reset_once, [] { nt_add_account_cache_reset(forget_process_answers); });
}

// Tries the known domain entries by the user's SID first and the system's account lookup second.
// The placeholder is stored before either, so an early return leaves a valid text with
// g_user_domain_found false.
void compute_user_domain() {
    g_user_domain_found = false;
    snprintf(g_user_domain, sizeof(g_user_domain), "%s", kUnknownDomain);
    PSID user = nullptr;
    if (!nt_get_process_user_sid(&user)) return;
    if (ntx_tpo_entry_t* entry = ntx_domain_entry_of_sid(user)) {
        copy_cut(g_user_domain, entry->name, NT_DOMAIN_NAME_MAX);
        g_user_domain_found = true;
        return;
    }
    char name[kNameSize];
    char domain[kDomainSize];
    DWORD name_size = sizeof(name), domain_size = sizeof(domain);
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, user, name, &name_size, domain, &domain_size, &use)) {
        copy_cut(g_user_domain, domain, NT_DOMAIN_NAME_MAX);
        g_user_domain_found = true;
    }
}

// The process user's domain ("UNKNOWN" when it cannot be had); *found tells
// which. Copies under the lock.
void user_domain(char* out, bool* found) {
    register_reset();
    // lookup_with_rules already holds this lock when it comes here through
    // nt_qualify_with_user_domain, so the lock must allow the same thread to take it again.
    nt_lib_lock();
    if (!g_user_domain_done.load(std::memory_order_acquire)) {
        compute_user_domain();
        // Set after a failure too: "UNKNOWN" is kept until the next reset, unlike the user name,
        // which is retried.
        g_user_domain_done.store(true, std::memory_order_release);
    }
    // Copies the whole array, so out must have room for kDomainSize bytes whatever the length of
    // the name.
    memcpy(out, g_user_domain, kDomainSize);
    if (found != nullptr) *found = g_user_domain_found;
    nt_lib_unlock();
}

// ---------------------------------------------------------------------------
// Name lookups.
// ---------------------------------------------------------------------------

typedef int (*name_lookup_fn)(const char*, const char*, PSID, DWORD*, char*, DWORD*, SID_NAME_USE*);

// Looks up the name with the process user's domain in front, then bare. With user domain CORP,
// "alice" is tried as "CORP\alice" and, if that fails and only_fq_names is off, as "alice". A name
// that already has a backslash is tried once, as given. Returns 1 with sid, domain, use and
// qualified filled, or 0. On success by the first path qualified is the text that was tried; by
// the second it is built from the domain the lookup reported.
int lookup_with_rules(name_lookup_fn lookup, const char* system, const char* name, PSID sid, DWORD* sid_size,
                      char* domain, DWORD* domain_size, SID_NAME_USE* use, char* qualified) {
    if (name == nullptr || sid_size == nullptr || domain_size == nullptr || use == nullptr) return 0;
    char scratch[NT_QUALIFIED_NAME_SIZE];
    // With a stand-by buffer both paths can write the qualified name without testing for null.
    if (qualified == nullptr) qualified = scratch;
    // Each attempt starts from the caller's sizes: a failed call rewrites them.
    const DWORD sid_room = *sid_size;
    // LookupAccountNameA overwrites the sizes with the ones it needs when a buffer is too small,
    // so the second attempt must not start from what the first left behind.
    const DWORD domain_room = *domain_size;
    nt_lib_lock();
    // A copy, because only_fq_names is still read after the lock is released.
    const Settings s = settings();
    if (!s.disable_prefix) {
        const bool already = strchr(name, '\\') != nullptr;
        if (already)
            copy_cut(qualified, name, NT_QUALIFIED_NAME_SIZE - 1);
        else
            nt_qualify_with_user_domain(name, qualified);
        int ok = lookup(system, qualified, sid, sid_size, domain, domain_size, use);
        nt_lib_unlock();
        if (ok) return 1;
        // A name with its own backslash was just tried as it stands, so a second attempt would
        // repeat the first.
        if (already || s.only_fq_names) return 0;
        *sid_size = sid_room;
        *domain_size = domain_room;
    } else {
        nt_lib_unlock();
    }
    // Reached with the prefix disabled or after the prefixed name failed; either way the lock has
    // been released by now.
    if (!lookup(system, name, sid, sid_size, domain, domain_size, use)) return 0;
    char short_domain[kDomainSize];
    // The domain reported by the lookup is read here, so callers must pass a real domain buffer.
    copy_cut(short_domain, domain, NT_DOMAIN_NAME_MAX);
    char short_name[kNameSize];
    copy_cut(short_name, name, NT_ACCOUNT_NAME_MAX);
    nt_qualify_account_name(NT_QUALIFIED_NAME_SIZE, short_name, qualified, short_domain);
    return 1;
}

// ---------------------------------------------------------------------------
// Entries.
// ---------------------------------------------------------------------------

template <typename T>
T* thread_entry(int slot) {
    // The block is allocated at the thread's first use of the slot and reused afterwards, so a
    // returned entry holds its contents until the same thread makes another request for that slot.
    // If the allocation fails the slot stays null and the next call tries again.
    nt_thread_rec* rec = nt_thread_record();
    if (rec == nullptr) return nullptr;
    if (rec->slot[slot] == nullptr) rec->slot[slot] = nt_thread_alloc(rec, sizeof(T));
    return static_cast<T*>(rec->slot[slot]);
}

// Prepares the slot for a new answer by releasing the primary group of the last one, which lives
// in a block of its own. A pointer to that group kept from an earlier call is invalid from here
// on. The test relies on nt_thread_alloc handing out zeroed memory for a new entry.
nt_account_t* account_entry(int slot) {
    nt_account_t* entry = thread_entry<nt_account_t>(slot);
    if (entry != nullptr && entry->primary_group != nullptr) {
        nt_thread_free(nt_thread_record(), entry->primary_group);
        // Lookups can fail before fill_details runs; without this the next call would free the
        // same block twice.
        entry->primary_group = nullptr;
    }
    return entry;
}

}  // namespace

// Takes the text before the first separator or opening bracket and trims blanks at both ends: "
// Build User (nightly), x" is cut to "  Build User " and becomes "Build User". Text with nothing
// but blanks before the separator gives an empty string. out must hold NT_FULL_NAME_SIZE bytes.
void nt_full_name_of_comment(const char* comment, char* out) {
    std::string text(comment, strcspn(comment, ",;:([<{"));
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        out[0] = '\0';
        return;
    }
    size_t last = text.find_last_not_of(" \t");
    // Both positions are inclusive, hence the + 1: in the example first is 2 and last is 11, which
    // gives 10 characters.
    text = text.substr(first, last - first + 1);
    copy_cut(out, text.c_str(), NT_FULL_NAME_SIZE - 1);
}

namespace {

// The primary group SID of an account: the domain plus the group RID; a
// POSIX account's group is S-1-22-2-<gid>.
PSID primary_group_of(PSID user, PSID domain, DWORD rid) {
    int kind = 0;
    // For a POSIX account rid is taken as a gid. Otherwise it is appended to the domain:
    // S-1-5-21-1-2-3 and 513 give S-1-5-21-1-2-3-513. Either way the SID is a heap block for the
    // caller to free, or null.
    if (posix_sid_to_id(user, &kind, nullptr)) {
        PSID sid = nullptr;
        return ntx_gid_to_sid(rid, &sid) == 0 ? sid : nullptr;
    }
    return nt_sid_append_rid(domain, rid);
}

bool is_process_user(PSID sid) {
    PSID user = nullptr;
    return nt_get_process_user_sid(&user) && EqualSid(user, sid);
}

// Fills full name, home and primary group, as far as they can be had; what cannot be found stays
// empty or null and the account is still returned. The caller must have released the old primary
// group, as account_entry does, since the pointer is simply cleared here.
void fill_details(const char* name, PSID sid, nt_account_t* entry, const char* domain) {
    entry->full_name[0] = '\0';
    entry->home[0] = '\0';
    entry->primary_group = nullptr;
    USER_INFO_3* info = nullptr;
    PSID domain_sid = nullptr;
    // A SID with a single sub-authority, such as S-1-5-18, has no domain in front of an account
    // number, so no user record is requested for it.
    if (*GetSidSubAuthorityCount(sid) >= 2 && nt_account_domain_part(sid, &domain_sid) == 0) {
        info = nt_get_user_info(domain_sid, name, domain);
        // DisableGecos holds back the full name and home, but the record is still fetched because
        // the primary group below is taken from it.
        if (info != nullptr && !nt_disable_gecos()) {
            nt_full_name_of_comment(info->usri3_full_name != nullptr ? info->usri3_full_name : "", entry->full_name);
            copy_cut(entry->home, info->usri3_home_dir != nullptr ? info->usri3_home_dir : "", NT_HOME_DIR_SIZE - 1);
        }
    }
    // Comes after the user record on purpose of order: for the process user, a home found here
    // replaces the one from the record, and is filled in even with DisableGecos set.
    if (is_process_user(sid)) {
        char home[NT_HOME_DIR_SIZE];
        nt_lib_lock();
        const char* found = nt_get_home_dir(home, sizeof(home));
        nt_lib_unlock();
        if (found != nullptr) copy_cut(entry->home, found, NT_HOME_DIR_SIZE - 1);
    }
    if (info != nullptr) {
        if (PSID group = primary_group_of(sid, domain_sid, info->usri3_primary_group_id)) {
            nt_thread_rec* rec = nt_thread_record();
            const DWORD length = GetLengthSid(group);
            // The group is copied into thread memory, which account_entry can release at the next
            // request; the heap original is freed at once.
            entry->primary_group = nt_thread_alloc(rec, length);
            if (entry->primary_group != nullptr) memcpy(entry->primary_group, group, length);
            free(group);
        }
    }
    // Freed last, because the group computation reads both the record and the domain SID. Both
    // calls accept null, the state when no domain part or record was found.
    nt_free_net_buffer(info);
    free(domain_sid);
}

// Checks the SID and copies it into a buffer of kLookupSidSize bytes; CopySid refuses one that
// does not fit. line is the caller's line number, so the trace points to the lookup that failed.
bool copy_sid_into(uint8_t* out, PSID sid, int line) {
    if (!IsValidSid(sid) || !CopySid(kLookupSidSize, out, sid)) {
        nt_trace_failure("ntlookup", "CopySid", GetLastError(), line);
        return false;
    }
    return true;
}

// Gives thread_entry a type of the right size for the slot that holds a domain controller name.
struct DcName {
    char name[NT_DOMAIN_NAME_MAX + 1];
};

// DisableGecos, read once: -1 not read yet, else 0 or 1.
std::atomic<int> g_disable_gecos{-1};

}  // namespace

int nt_lookup_account_name(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                           DWORD* domain_size, SID_NAME_USE* use, char* qualified) {
    return lookup_with_rules(LookupAccountNameA, system, name, sid, sid_size, domain, domain_size, use, qualified);
}

int nt_lookup_account_name_local(const char* name, PSID sid, DWORD* sid_size, char* domain, DWORD* domain_size,
                                 SID_NAME_USE* use, char* qualified) {
    return nt_lookup_account_name(nullptr, name, sid, sid_size, domain, domain_size, use, qualified);
}

// Follows the same prefix and retry rules as the account lookup but asks LookupGroupNameA.
int nt_lookup_group_name(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                         DWORD* domain_size, SID_NAME_USE* use, char* qualified) {
    return lookup_with_rules(LookupGroupNameA, system, name, sid, sid_size, domain, domain_size, use, qualified);
}

// Returns name itself, leaving out untouched, when it is null or already has a domain; otherwise
// fills out and returns it. Callers should therefore use the returned pointer unless, like
// lookup_with_rules, they have ruled those cases out. "alice" becomes "CORP\alice", or
// "UNKNOWN\alice" when the user's domain cannot be had.
const char* nt_qualify_with_user_domain(const char* name, char* out) {
    if (name == nullptr || strchr(name, '\\') != nullptr) return name;
    char domain[kDomainSize];
    user_domain(domain, nullptr);
    char short_name[kNameSize];
    copy_cut(short_name, name, NT_ACCOUNT_NAME_MAX);
    snprintf(out, NT_QUALIFIED_NAME_SIZE, "%s\\%s", domain, short_name);
    return out;
}

// Answers from a per-thread entry that the next lookup by name in the same thread overwrites, even
// if that lookup fails. Groups and other kinds of account give null.
nt_account_t* nt_get_account_by_name(const char* name) {
    if (name == nullptr) return nullptr;
    nt_account_t* entry = account_entry(NT_LOOKUP_SLOT_ACCOUNT_BY_NAME);
    if (entry == nullptr) return nullptr;
    DWORD sid_size = kLookupSidSize;
    char domain[kDomainSize];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeUnknown;
    char qualified[NT_QUALIFIED_NAME_SIZE];
    if (!nt_lookup_account_name(nullptr, name, entry->sid, &sid_size, domain, &domain_size, &use, qualified) ||
        use != SidTypeUser)
        return nullptr;
    fill_details(name, entry->sid, entry, domain);
    nt_qualify_account_name(NT_QUALIFIED_NAME_SIZE, name, entry->name, domain);
    return entry;
}

// Uses a different slot from the lookup by name, so one answer of each kind can be held at the
// same time.
nt_account_t* nt_get_account_by_sid(PSID sid) {
    nt_account_t* entry = account_entry(NT_LOOKUP_SLOT_ACCOUNT_BY_SID);
    if (entry == nullptr || !copy_sid_into(entry->sid, sid, __LINE__)) return nullptr;
    char name[kNameSize];
    char domain[kDomainSize];
    DWORD name_size = sizeof(name), domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountSidA(nullptr, entry->sid, name, &name_size, domain, &domain_size, &use) || use != SidTypeUser)
        return nullptr;
    fill_details(name, entry->sid, entry, domain);
    nt_qualify_account_name(NT_QUALIFIED_NAME_SIZE, name, entry->name, domain);
    return entry;
}

nt_group_t* nt_get_group_by_name(const char* name) {
    if (name == nullptr) return nullptr;
    nt_group_t* entry = thread_entry<nt_group_t>(NT_LOOKUP_SLOT_GROUP_BY_NAME);
    if (entry == nullptr) return nullptr;
    DWORD sid_size = kLookupSidSize;
    char domain[kDomainSize];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeUnknown;
    char qualified[NT_QUALIFIED_NAME_SIZE];
    int ok = nt_lookup_group_name(nullptr, name, entry->sid, &sid_size, domain, &domain_size, &use, qualified);
    // A name given under NT AUTHORITY is tried again without that prefix, but the second answer
    // counts only if it is a well-known group. For "NT AUTHORITY\Everyone" the retry asks for
    // "Everyone", so an ordinary group that shares the bare name is not taken for it.
    if (!ok && nt_strncasecmp(name, kNtAuthority, sizeof(kNtAuthority) - 1) == 0) {
        // The failed lookup may have changed both sizes, so they are set back to the full buffers.
        sid_size = kLookupSidSize;
        domain_size = sizeof(domain);
        ok = nt_lookup_group_name(nullptr, name + sizeof(kNtAuthority) - 1, entry->sid, &sid_size, domain, &domain_size,
                                  &use, qualified) &&
             use == SidTypeWellKnownGroup;
    }
    if (!ok || !nt_is_group_use(use)) return nullptr;
    nt_qualify_account_name(NT_QUALIFIED_NAME_SIZE, name, entry->name, domain);
    return entry;
}

// Accepts a SID in three cases: the lookup calls it a group, it is Local System, or it is a user
// SID that its own name no longer leads back to. entry->sid is the SID asked for in all of them.
nt_group_t* nt_get_group_by_sid(PSID sid) {
    nt_group_t* entry = thread_entry<nt_group_t>(NT_LOOKUP_SLOT_GROUP_BY_SID);
    if (entry == nullptr || !copy_sid_into(entry->sid, sid, __LINE__)) return nullptr;
    char name[kNameSize];
    char domain[kDomainSize];
    DWORD name_size = sizeof(name), domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountSidA(nullptr, entry->sid, name, &name_size, domain, &domain_size, &use)) return nullptr;
    if (nt_is_group_use(use)) {
        nt_qualify_account_name(NT_QUALIFIED_NAME_SIZE, name, entry->name, domain);
        return entry;
    }
    if (use != SidTypeUser) return nullptr;
    // Local System passes as a group even when the lookup reports it as a user.
    PSID system = nt_get_well_known_sid(NT_WKSID_LOCAL_SYSTEM);
    if (system != nullptr && EqualSid(entry->sid, system)) {
        nt_qualify_account_name(NT_QUALIFIED_NAME_SIZE, name, entry->name, domain);
        return entry;
    }
    // A user SID stands for a group only in a directory domain, when its
    // qualified name resolves to another account of the same use.
    if (!ntx_domain_is_directory()) return nullptr;
    char qualified[NT_QUALIFIED_NAME_SIZE];
    nt_qualify_account_name(sizeof(qualified), name, qualified, domain);
    uint8_t again[kLookupSidSize];
    DWORD sid_size = sizeof(again);
    char again_domain[kDomainSize];
    DWORD again_domain_size = sizeof(again_domain);
    SID_NAME_USE again_use;
    // Translates the name back to a SID, calling the system directly because the name is already
    // qualified. If SID A gives a name that resolves to a different SID B of the same use, the
    // entry is named "nobody"; if it resolves to A again, A is an ordinary user and the answer is
    // null.
    if (LookupAccountNameA(nullptr, qualified, again, &sid_size, again_domain, &again_domain_size, &again_use) &&
        again_use == use && !EqualSid(again, entry->sid)) {
        snprintf(entry->name, sizeof(entry->name), "nobody");
        return entry;
    }
    return nullptr;
}

int nt_get_user_sid_string_by_name(const char* name, char* buffer, size_t size) {
    nt_account_t* account = nt_get_account_by_name(name);
    if (account == nullptr || !sid_to_string(account->sid, buffer, size)) return -1;
    return 0;
}

// Drops the account's own number from its SID: for S-1-5-21-1-2-3-1001 the string is
// S-1-5-21-1-2-3.
int nt_get_domain_sid_string_by_name(const char* name, char* buffer, size_t size) {
    nt_account_t* account = nt_get_account_by_name(name);
    PSID domain = nullptr;
    if (account == nullptr || nt_account_domain_part(account->sid, &domain) != 0) return -1;
    int ok = sid_to_string(domain, buffer, size);
    free(domain);
    return ok ? 0 : -1;
}

// Works in local buffers, so the thread's account and group entries are left alone. A null name
// gives 0, as the lookup refuses it.
int nt_is_well_known_group_name(const char* name) {
    uint8_t sid[kLookupSidSize];
    DWORD sid_size = sizeof(sid);
    char domain[kDomainSize];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeUnknown;
    return nt_lookup_account_name(nullptr, name, sid, &sid_size, domain, &domain_size, &use, nullptr) &&
           use == SidTypeWellKnownGroup;
}

// Returns a buffer shared by all threads, not to be freed, or null. The first test avoids the lock
// once the name is known.
const char* nt_get_process_user_name() {
    register_reset();
    if (g_user_name_done.load(std::memory_order_acquire)) return g_user_name;
    const char* result = nullptr;
    nt_lib_lock();
    // Another thread may have stored the name while this one waited for the lock. The lock already
    // orders the accesses, so a relaxed load is enough.
    if (g_user_name_done.load(std::memory_order_relaxed)) {
        result = g_user_name;
    } else {
        PSID user = nullptr;
        char name[kNameSize];
        char domain[kDomainSize];
        DWORD name_size = sizeof(name), domain_size = sizeof(domain);
        SID_NAME_USE use;
        if (nt_get_process_user_sid(&user) &&
            LookupAccountSidA(nullptr, user, name, &name_size, domain, &domain_size, &use)) {
            nt_qualify_account_name(sizeof(g_user_name), name, g_user_name, domain);
            // Set after the text is complete, since readers that see the flag use the buffer
            // without the lock. A failed lookup leaves it unset, so the next call tries again.
            g_user_name_done.store(true, std::memory_order_release);
            result = g_user_name;
        }
    }
    nt_lib_unlock();
    return result;
}

int nt_get_process_user_domain(char* buffer, size_t size) {
    char domain[kDomainSize];
    bool found = false;
    user_domain(domain, &found);
    // The "UNKNOWN" placeholder counts as failure here. size must include the terminator: "CORP"
    // needs 5 bytes.
    if (!found || buffer == nullptr || strlen(domain) + 1 > size) return -1;
    memcpy(buffer, domain, strlen(domain) + 1);
    return 0;
}

int nt_get_process_user_sid_string(char* buffer, size_t size) {
    PSID user = nullptr;
    if (!nt_get_process_user_sid(&user) || !sid_to_string(user, buffer, size)) return -1;
    return 0;
}

// On success *out is a heap block that the caller releases with free().
int nt_get_process_user_domain_sid(PSID* out) {
    PSID user = nullptr;
    if (out == nullptr || !nt_get_process_user_sid(&user)) return -1;
    return nt_account_domain_part(user, out);
}

int nt_get_process_user_domain_sid_string(char* buffer, size_t size) {
    PSID domain = nullptr;
    if (nt_get_process_user_domain_sid(&domain) != 0) return -1;
    int ok = sid_to_string(domain, buffer, size);
    free(domain);
    return ok ? 0 : -1;
}

// Fetches the level 3 record for the part of the name after the backslash, so "CORP\alice" asks
// for "alice". The caller releases the result with nt_free_net_buffer.
USER_INFO_3* nt_get_user_info(PSID domain_sid, const char* name, const char* domain) {
    if (name == nullptr) return nullptr;
    const char* slash = strchr(name, '\\');
    char account[kNameSize];
    copy_cut(account, slash != nullptr ? slash + 1 : name, NT_ACCOUNT_NAME_MAX);
    (void)domain;
    // Outside a domain, and for the host's own accounts, the host answers.
    // Domain controllers (and their backups) would answer for the others;
    // there are none to ask here.
    if (ntx_in_domain() && !ntx_is_account_domain_sid(domain_sid)) return nullptr;
    uint8_t* buffer = nullptr;
    // A null server name means the local machine.
    if (NetUserGetInfo(nullptr, account, 3, &buffer) != NERR_Success) return nullptr;
    return reinterpret_cast<USER_INFO_3*>(buffer);
}

// Returns 0 on failure. A result of 1 does not promise a name: *out stays null when the query
// succeeds without naming a controller, so callers must test both. A name lies in a per-thread
// buffer that the thread's next successful query overwrites.
int nt_get_any_dc(const char* domain, char** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    // The zero fill terminates the text, and leaves it empty for a null domain. Bytes are widened
    // one by one to the same value, with no code page conversion.
    char16_t wide[NT_DOMAIN_NAME_MAX + 1] = {};
    for (size_t i = 0; domain != nullptr && domain[i] != '\0' && i < NT_DOMAIN_NAME_MAX; ++i)
        wide[i] = static_cast<unsigned char>(domain[i]);
    char16_t* dc = nullptr;
    DWORD status = ntx_get_any_dc_w(wide, &dc);
    if (status != 0) {
        ntx_debug_trace("NT_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "ntx_get_any_dc_w", "ntlookup",
                        __LINE__, static_cast<unsigned>(status));
        return 0;
    }
    if (dc == nullptr) return 1;
    auto* record = thread_entry<DcName>(NT_LOOKUP_SLOT_DC_NAME);
    char* name = record != nullptr ? record->name : nullptr;
    if (name != nullptr) {
        size_t i = 0;
        // Characters outside ASCII become '?', and a name longer than NT_DOMAIN_NAME_MAX is cut.
        for (; dc[i] != 0 && i < NT_DOMAIN_NAME_MAX; ++i) name[i] = dc[i] < 0x80 ? static_cast<char>(dc[i]) : '?';
        name[i] = '\0';
        *out = name;
    }
    free(dc);
    return name != nullptr;
}

int nt_get_dc_name(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    return ntx_get_dc_name(buffer, size) ? 1 : 0;
}

int nt_disable_gecos() {
    int known = g_disable_gecos.load(std::memory_order_acquire);
    if (known < 0) {
        uint32_t v = 0;
        // Just the value 1 turns this on, whereas the two settings above accept any non-zero
        // number. No lock is taken: threads that arrive together may each read the registry, and
        // the result is a single atomic value.
        known = ntregy_get_number(NTREGY_PARAM_DISABLE_GECOS, &v) && v == 1;
        g_disable_gecos.store(known, std::memory_order_release);
    }
    return known;
}

void nt_free_net_buffer(void* buffer) {
    if (buffer != nullptr) NetApiBufferFree(buffer);
}

// Returns 0 with *domain a heap block for the caller to free, or -1. SIDs that
// ntx_domain_part_of_sid turns down get a second chance as POSIX SIDs, whose domain part is the
// Unix authority followed by the kind alone, without the id.
int nt_account_domain_part(PSID sid, PSID* domain) {
    if (domain == nullptr || !IsValidSid(sid)) return -1;
    if (ntx_domain_part_of_sid(sid, domain) == 0) return 0;
    int kind = 0;
    if (!posix_sid_to_id(sid, &kind, nullptr)) return -1;
    const SID_IDENTIFIER_AUTHORITY authority = SECURITY_UNIX_AUTHORITY;
    PSID part = malloc(GetSidLengthRequired(1));
    if (part == nullptr) return -1;
    // InitializeSid sets the header and leaves the sub-authority without a value, so the kind has
    // to be stored before the SID is handed out.
    InitializeSid(part, &authority, 1);
    *GetSidSubAuthority(part, 0) = static_cast<DWORD>(kind);
    *domain = part;
    return 0;
}
