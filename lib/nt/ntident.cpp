// Process identity and group overrides.
#include "lib/nt/ntident.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/nt/ntacct.h"
#include "lib/nt/ntlookup.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/phash.h"

namespace {

// Answers whom the calling thread acts as: user, groups, primary group and home directory, read
// from the thread's token when it has one and otherwise from the process token. SID answers are
// worked out on first use and kept in slots of the thread record, so callers get pointers they
// must not free, valid until forget_thread_answers drops them. Group texts from the environment
// become SIDs in resolve_group_text. The list of override groups is read once for the whole
// process under the library lock, and build_group_list merges it with the token's groups and the
// primary group.
constexpr size_t kSidSize = NT_SID_KEY_SIZE;  // room for any SID kept here
// One less than the name buffers, which leaves room for the terminating null.
constexpr size_t kItemMax = NT_QUALIFIED_NAME_SIZE - 1;

// The thread's group list: `sids` holds count SIDs, all in the thread heap.
struct GroupList {
    // Entries filled so far, not the room in sids; it is raised only once an entry is stored.
    int count;
    PSID* sids;
};

// Also takes a half-built list, because count covers just the entries already stored;
// build_group_list relies on this when a copy fails midway.
void free_group_list(nt_thread_rec* rec, GroupList* list) {
    if (list == nullptr) return;
    if (list->sids != nullptr) {
        for (int i = 0; i < list->count; ++i) nt_thread_free(rec, list->sids[i]);
        nt_thread_free(rec, list->sids);
    }
    nt_thread_free(rec, list);
}

// Forgets the calling thread's answers (run by nt_reset_account_caches).
void forget_thread_answers() {
    nt_thread_rec* rec = nt_thread_record();
    if (rec == nullptr) return;
    // NT_IDENT_SLOT_OVERRIDE_SID is left out on purpose of its use: it is no cached answer but a
    // block that nt_get_primary_group_override refills on each successful call.
    for (int slot : {NT_IDENT_SLOT_USER_SID, NT_IDENT_SLOT_TOKEN_GROUPS, NT_IDENT_SLOT_TOKEN_PRIMARY_GROUP,
                     NT_IDENT_SLOT_PRIMARY_GROUP_SID}) {
        nt_thread_free(rec, rec->slot[slot]);
        // A null slot is what makes the getters compute the answer again; left set, they would
        // hand out freed memory.
        rec->slot[slot] = nullptr;
    }
    free_group_list(rec, static_cast<GroupList*>(rec->slot[NT_IDENT_SLOT_GROUP_LIST]));
    rec->slot[NT_IDENT_SLOT_GROUP_LIST] = nullptr;
}

std::once_flag g_reset_once;

// The getters that fill slots come through here, so the reset function is registered before there
// is anything for it to drop.
nt_thread_rec* thread_record() {
    std::call_once(g_reset_once, [] { nt_add_account_cache_reset(forget_thread_answers); });
    return nt_thread_record();
}

// A copy of a SID in the thread heap; null (traced) on failure.
PSID thread_sid_copy(nt_thread_rec* rec, PSID sid, int line) {
    // A SID's length depends on its parts: 8 bytes plus 4 for each subauthority, so S-1-5-32-544
    // with two of them takes 16. The line argument is the caller's, so that a trace points there.
    const DWORD length = GetLengthSid(sid);
    PSID copy = nt_thread_alloc(rec, length);
    if (copy == nullptr) {
        nt_trace_failure("ntident", "malloc", ERROR_NOT_ENOUGH_MEMORY, line);
        return nullptr;
    }
    if (!CopySid(length, copy, sid)) {
        nt_trace_failure("ntident", "CopySid", GetLastError(), line);
        nt_thread_free(rec, copy);
        return nullptr;
    }
    return copy;
}

// One class of the token in force, read and closed.
void* read_token(TOKEN_INFORMATION_CLASS cls) {
    HANDLE token;
    if (nt_open_token(TOKEN_QUERY, nullptr, &token) != 0) return nullptr;
    void* info = nullptr;
    DWORD status = nt_get_token_information(cls, token, &info);
    CloseHandle(token);
    return status == 0 ? info : nullptr;
}

PSID token_primary_group(nt_thread_rec* rec) {
    auto*& slot = rec->slot[NT_IDENT_SLOT_TOKEN_PRIMARY_GROUP];
    if (slot == nullptr) {
        auto* info = static_cast<TOKEN_PRIMARY_GROUP*>(read_token(TokenPrimaryGroup));
        if (info == nullptr) return nullptr;
        // PrimaryGroup points into info, so it has to be copied before info is freed. If the copy
        // fails the slot stays null and the next call tries again.
        slot = thread_sid_copy(rec, info->PrimaryGroup, __LINE__);
        free(info);
    }
    return slot;
}

bool valid_sid_value(const uint8_t* value) {
    // The order matters: GetLengthSid gives a meaningful length only for a valid SID.
    return IsValidSid(const_cast<uint8_t*>(value)) && GetLengthSid(const_cast<uint8_t*>(value)) <= kSidSize;
}

// The private "Account name->Sid" cache of the override names.
bool name_cache_lookup(const char* text, uint8_t* out) {
    phash_table_t* table = nt_get_account_cache(NT_CACHE_PRIVATE_NAME_SID);
    // A text that would fill the key without leaving a terminating null counts as a miss;
    // name_cache_enter refuses the same lengths.
    if (table == nullptr || strlen(text) >= NT_ACCOUNT_NAME_SIZE) return false;
    // The key is zero-filled to its full size exactly as in name_cache_enter; change one and the
    // other must follow, or entries are no longer found.
    char key[NT_ACCOUNT_NAME_SIZE] = {};
    memcpy(key, text, strlen(text));
    uint8_t value[kSidSize] = {};
    uint32_t length = sizeof(value);
    // On the way from nt_get_group_overrides the thread already holds this lock, so the library
    // lock must be one that its owner can take again.
    nt_lib_lock();
    int hit = phash_lookup(table, key, value, &length);
    nt_lib_unlock();
    // Another process of the user wrote the entry: check it before use.
    if (!hit || !valid_sid_value(value)) return false;
    memcpy(out, value, GetLengthSid(value));
    return true;
}

void name_cache_enter(const char* text, PSID sid) {
    phash_table_t* table = nt_get_account_cache(NT_CACHE_PRIVATE_NAME_SID);
    if (table == nullptr || strlen(text) >= NT_ACCOUNT_NAME_SIZE) return;
    char key[NT_ACCOUNT_NAME_SIZE] = {};
    memcpy(key, text, strlen(text));
    // The whole fixed-size value is stored, so the bytes after a shorter SID are zeros rather than
    // stack contents.
    uint8_t value[kSidSize] = {};
    memcpy(value, sid, std::min<size_t>(GetLengthSid(sid), sizeof(value)));
    nt_lib_lock();
    phash_enter(table, key, value, sizeof(value));
    nt_lib_unlock();
}

// A group named by an override text: the name cache, then the group lookup,
// then the "S-" form when the SID has a group entry. out holds 68 bytes.
bool resolve_group_text(const char* text, uint8_t* out) {
    if (name_cache_lookup(text, out)) return true;
    DWORD sid_size = kSidSize;
    char domain[NT_QUALIFIED_NAME_SIZE];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use = SidTypeUnknown;
    char qualified[NT_QUALIFIED_NAME_SIZE];
    // Groups only: a user-private group shares its name with its user.
    if (nt_lookup_group_name(nullptr, text, out, &sid_size, domain, &domain_size, &use, qualified) &&
        nt_is_group_use(use)) {
        // Entered under the text as given, not the qualified name, because the next lookup will
        // come with that same text.
        name_cache_enter(text, out);
        return true;
    }
    // Reached only when the name lookup found no group, so a group whose name happens to begin
    // with "S-" wins over the SID reading.
    if (strncmp(text, "S-", 2) != 0) return false;
    PSID parsed = nullptr;
    if (nt_str_to_sid(text, &parsed) != 0) return false;
    // A well-formed SID is not enough: without a group entry it is refused, and nothing is cached.
    bool found = GetLengthSid(parsed) <= kSidSize && nt_get_group_by_sid(parsed) != nullptr;
    if (found) {
        memcpy(out, parsed, GetLengthSid(parsed));
        name_cache_enter(text, out);
    }
    FreeSid(parsed);
    return found;
}

// Shared by all threads, so its SIDs come from malloc and not from the heap of the thread that
// happened to read them.
nt_group_overrides_t g_overrides;
// Set with release after g_overrides is filled and read with acquire, so a thread that sees true
// also sees the finished table without taking the lock.
std::atomic<bool> g_overrides_done{false};

void read_group_overrides() {
    size_t length = 0;
    // This call asks only for the length, which includes the terminating null; 1 or less therefore
    // means there is no text to read.
    nt_getenv("TORVANE_GROUPS", nullptr, 0, &length);
    if (length <= 1) return;
    char* value = static_cast<char*>(malloc(length));
    if (value == nullptr) {
        nt_trace_failure("ntident", "malloc", ERROR_NOT_ENOUGH_MEMORY, __LINE__);
        return;
    }
    // The variable can change between the two calls; if it cannot be read now, an empty text makes
    // the loop below run zero times.
    if (nt_getenv("TORVANE_GROUPS", value, length, nullptr) == nullptr) value[0] = '\0';
    std::string_view rest(value);
    // Only resolved groups count towards the limit. For "A;;B" the items are "A" (rest ";B"), an
    // empty one (rest "B"), then "B", where no semicolon is left and rest becomes empty.
    while (!rest.empty() && g_overrides.count < NT_MAX_GROUP_OVERRIDES) {
        size_t semi = rest.find(';');
        std::string item(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        // Empty items are skipped; an over-long one names no group we could
        // have entered, and a cut copy might name another.
        if (item.empty() || item.size() > kItemMax) continue;
        uint8_t sid[kSidSize] = {};
        // An unknown name costs only its own item, whereas running out of memory below ends the
        // reading and keeps the groups gathered so far.
        if (!resolve_group_text(item.c_str(), sid)) continue;
        const DWORD sid_length = GetLengthSid(sid);
        PSID copy = malloc(sid_length);
        if (copy == nullptr) {
            nt_trace_failure("ntident", "malloc", ERROR_NOT_ENOUGH_MEMORY, __LINE__);
            break;
        }
        if (!CopySid(sid_length, copy, sid)) {
            nt_trace_failure("ntident", "CopySid", GetLastError(), __LINE__);
            free(copy);
            break;
        }
        g_overrides.sids[g_overrides.count++] = copy;
    }
    free(value);
}

// Builds the list in the order override groups, other token groups, primary group. On failure
// everything allocated here is released and *out is left alone.
int build_group_list(nt_thread_rec* rec, GroupList** out) {
    PSID primary = nullptr;
    // An unknown primary group is not fatal: the list is then built without one.
    if (!nt_get_primary_group_sid(&primary)) primary = nullptr;
    TOKEN_GROUPS* groups = nt_get_token_groups();
    if (groups == nullptr) return -1;
    auto* list = static_cast<GroupList*>(nt_thread_alloc(rec, sizeof(GroupList)));
    // The extra place is for the primary group, which is appended at the end even if no token
    // group was dropped.
    PSID* sids = static_cast<PSID*>(nt_thread_alloc(rec, (groups->GroupCount + 1) * sizeof(PSID)));
    if (list == nullptr || sids == nullptr) {
        nt_trace_failure("ntident", "malloc", ERROR_NOT_ENOUGH_MEMORY, __LINE__);
        nt_thread_free(rec, list);
        nt_thread_free(rec, sids);
        return -1;
    }
    list->count = 0;
    list->sids = sids;
    // Compares mapped SIDs, since two different token groups may map to the same one.
    auto held = [&](PSID sid) {
        return std::any_of(sids, sids + list->count, [sid](PSID s) { return EqualSid(s, sid) != 0; });
    };
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        PSID sid = groups->Groups[i].Sid;
        if (nt_is_logon_session_sid(sid)) continue;
        PSID mapped = nt_map_domain_group_sid(sid);
        // The primary group is held back here so that it appears once, at the end.
        if (mapped == nullptr || (primary != nullptr && EqualSid(mapped, primary)) || held(mapped)) continue;
        PSID copy = thread_sid_copy(rec, mapped, __LINE__);
        if (copy == nullptr) {
            free_group_list(rec, list);
            return -1;
        }
        sids[list->count++] = copy;
    }
    // The override groups lead, in their order; groups the token lacks are
    // not added.
    const nt_group_overrides_t* overrides = nt_get_group_overrides();
    int lead = 0;
    for (int o = 0; o < overrides->count; ++o) {
        // The search starts at lead, so groups already placed stay put and an override named twice
        // has no further effect. With A B C D and overrides C, X, A: C swaps with A giving C B A
        // D, X matches nothing, then A swaps with B giving C A B D. The groups that do not lead
        // may thus change order.
        for (int j = lead; j < list->count; ++j) {
            if (!EqualSid(sids[j], overrides->sids[o])) continue;
            std::swap(sids[lead], sids[j]);
            ++lead;
            break;
        }
    }
    // Appended after the swaps, so an override that names the primary group does not move it to
    // the front.
    if (primary != nullptr) {
        PSID copy = thread_sid_copy(rec, primary, __LINE__);
        if (copy == nullptr) {
            free_group_list(rec, list);
            return -1;
        }
        sids[list->count++] = copy;
    }
    *out = list;
    return 0;
}

}  // namespace

// On success *out is a malloc block the caller frees; on failure it is not written and the Windows
// error code is returned.
DWORD nt_get_token_information(TOKEN_INFORMATION_CLASS cls, HANDLE token, void** out) {
    DWORD length = 0;
    // With no buffer the call is expected to fail with ERROR_INSUFFICIENT_BUFFER and report the
    // size needed; any other error is a real one.
    if (!GetTokenInformation(token, cls, nullptr, 0, &length)) {
        DWORD status = GetLastError();
        if (status != ERROR_INSUFFICIENT_BUFFER) {
            nt_trace_failure("ntident", "GetTokenInformation", status, __LINE__);
            return status;
        }
    }
    // malloc(0) may return null, which would be taken for lack of memory.
    void* buffer = malloc(length == 0 ? 1 : length);
    if (buffer == nullptr) {
        nt_trace_failure("ntident", "malloc", ERROR_NOT_ENOUGH_MEMORY, __LINE__);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!GetTokenInformation(token, cls, buffer, length, &length)) {
        DWORD status = GetLastError();
        nt_trace_failure("ntident", "GetTokenInformation", status, __LINE__);
        free(buffer);
        return status;
    }
    *out = buffer;
    return 0;
}

int nt_open_token(DWORD access, int* was_thread_token, HANDLE* token) {
    // The third argument, 1, has access checked against the process's own identity, so a thread
    // impersonating a weaker user can still open its token.
    if (OpenThreadToken(GetCurrentThread(), access, 1, token)) {
        if (was_thread_token != nullptr) *was_thread_token = 1;
        return 0;
    }
    DWORD status = GetLastError();
    // Only ERROR_NO_TOKEN means the thread is not impersonating. Falling back to the process token
    // on another error would answer for the wrong user.
    if (status != ERROR_NO_TOKEN) {
        nt_trace_failure("ntident", "OpenThreadToken", status, __LINE__);
        return -1;
    }
    if (!OpenProcessToken(GetCurrentProcess(), access, token)) {
        nt_trace_failure("ntident", "OpenProcessToken", GetLastError(), __LINE__);
        return -1;
    }
    if (was_thread_token != nullptr) *was_thread_token = 0;
    return 0;
}

int nt_get_token_user(void* buffer) {
    HANDLE token;
    if (buffer == nullptr || nt_open_token(TOKEN_QUERY, nullptr, &token) != 0) return -1;
    DWORD length = 0;
    // The caller's buffer must hold 100 bytes. In a 64-bit process TOKEN_USER takes 16 and the
    // longest SID 68, together 84; the SID lies in the same buffer, so it lives only as long as
    // that does.
    int ok = GetTokenInformation(token, TokenUser, buffer, 100, &length);
    if (!ok) nt_trace_failure("ntident", "GetTokenInformation", GetLastError(), __LINE__);
    CloseHandle(token);
    return ok ? 0 : -1;
}

// Returns 1 or 0, not an errno-style result. Despite the name, an impersonating thread gets the
// user of its thread token, and the first answer stays until the caches are reset.
int nt_get_process_user_sid(PSID* out) {
    nt_thread_rec* rec = thread_record();
    if (rec == nullptr || out == nullptr) return 0;
    auto*& slot = rec->slot[NT_IDENT_SLOT_USER_SID];
    if (slot == nullptr) {
        alignas(TOKEN_USER) uint8_t buffer[100];
        if (nt_get_token_user(buffer) != 0) return 0;
        slot = thread_sid_copy(rec, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, __LINE__);
        if (slot == nullptr) return 0;
    }
    *out = slot;
    return 1;
}

TOKEN_GROUPS* nt_get_token_groups() {
    nt_thread_rec* rec = thread_record();
    if (rec == nullptr) return nullptr;
    auto*& slot = rec->slot[NT_IDENT_SLOT_TOKEN_GROUPS];
    if (slot == nullptr) {
        auto* info = static_cast<TOKEN_GROUPS*>(read_token(TokenGroups));
        if (info == nullptr) return nullptr;
        // One block in the thread heap: the records, then the SIDs.
        size_t header = offsetof(TOKEN_GROUPS, Groups) + info->GroupCount * sizeof(SID_AND_ATTRIBUTES);
        // TOKEN_GROUPS declares one record even when GroupCount is 0. In a 64-bit process three
        // groups need 8 + 3 * 16 = 56 bytes, while none gives 8, raised here to 24.
        header = std::max(header, sizeof(TOKEN_GROUPS));
        size_t size = header;
        for (DWORD i = 0; i < info->GroupCount; ++i) size += GetLengthSid(info->Groups[i].Sid);
        auto* copy = static_cast<TOKEN_GROUPS*>(nt_thread_alloc(rec, size));
        if (copy == nullptr) {
            nt_trace_failure("ntident", "malloc", ERROR_NOT_ENOUGH_MEMORY, __LINE__);
            free(info);
            return nullptr;
        }
        copy->GroupCount = info->GroupCount;
        auto* next = reinterpret_cast<uint8_t*>(copy) + header;
        for (DWORD i = 0; i < info->GroupCount; ++i) {
            const DWORD length = GetLengthSid(info->Groups[i].Sid);
            memcpy(next, info->Groups[i].Sid, length);
            // The pointers must lead into the new block, because the SIDs they had pointed to go
            // away with info. SID lengths are multiples of 4, so packing them end to end keeps
            // each aligned.
            copy->Groups[i].Sid = next;
            copy->Groups[i].Attributes = info->Groups[i].Attributes;
            next += length;
        }
        free(info);
        slot = copy;
    }
    return static_cast<TOKEN_GROUPS*>(slot);
}

// The environment is read on every call; the slot only provides storage. The next successful call
// on the thread overwrites the result, so callers that keep it take a copy.
PSID nt_get_primary_group_override() {
    char text[NT_QUALIFIED_NAME_SIZE];
    if (nt_getenv("TORVANE_PRIMARY_GROUP", text, sizeof(text), nullptr) == nullptr || text[0] == '\0') return nullptr;
    uint8_t sid[kSidSize] = {};
    if (!resolve_group_text(text, sid)) return nullptr;
    nt_thread_rec* rec = thread_record();
    if (rec == nullptr) return nullptr;
    auto*& slot = rec->slot[NT_IDENT_SLOT_OVERRIDE_SID];
    if (slot == nullptr) slot = nt_thread_alloc(rec, kSidSize);
    if (slot == nullptr) return nullptr;
    memcpy(slot, sid, kSidSize);
    return slot;
}

const nt_group_overrides_t* nt_get_group_overrides() {
    if (!g_overrides_done.load(std::memory_order_acquire)) {
        nt_lib_lock();
        // Checked again under the lock, since another thread may have filled the table while this
        // one waited.
        if (!g_overrides_done.load(std::memory_order_relaxed)) {
            read_group_overrides();
            // Set even when no group was found, so later changes to the variable are not noticed.
            g_overrides_done.store(true, std::memory_order_release);
        }
        nt_lib_unlock();
    }
    return &g_overrides;
}

// The override counts only if the token holds that group; otherwise the token's own primary group
// is used. Either way the mapped SID is returned.
int nt_get_primary_group_sid(PSID* out) {
    nt_thread_rec* rec = thread_record();
    if (rec == nullptr || out == nullptr) return 0;
    auto*& slot = rec->slot[NT_IDENT_SLOT_PRIMARY_GROUP_SID];
    if (slot == nullptr) {
        uint8_t answer[kSidSize] = {};
        bool found = false;
        if (PSID override_sid = nt_get_primary_group_override()) {
            uint8_t wanted[kSidSize];
            memcpy(wanted, override_sid, kSidSize);
            TOKEN_GROUPS* groups = nt_get_token_groups();
            // Without the groups the override cannot be checked, so the call fails and caches
            // nothing rather than settle on the token's primary group.
            if (groups == nullptr) return 0;
            for (DWORD i = 0; i < groups->GroupCount && !found; ++i) {
                PSID mapped = nt_map_domain_group_sid(groups->Groups[i].Sid);
                if (mapped == nullptr) continue;
                // The override may name the group as the token has it or as it is after mapping.
                if (EqualSid(groups->Groups[i].Sid, wanted) || EqualSid(mapped, wanted)) {
                    found = GetLengthSid(mapped) <= kSidSize;
                    if (found) memcpy(answer, mapped, GetLengthSid(mapped));
                }
            }
        }
        if (!found) {
            PSID primary = token_primary_group(rec);
            if (primary == nullptr) return 0;
            PSID mapped = nt_map_domain_group_sid(primary);
            if (mapped == nullptr || GetLengthSid(mapped) > kSidSize) return 0;
            memcpy(answer, mapped, GetLengthSid(mapped));
        }
        slot = thread_sid_copy(rec, answer, __LINE__);
        if (slot == nullptr) return 0;
    }
    *out = slot;
    return 1;
}

// A count of 0 asks for the size. A short array is not an error: with 5 groups, count 3 gives the
// first 3 and count 8 gives 5. The primary group stands last, so it is the first to be cut off.
// The SIDs still belong to the thread.
int nt_get_group_list(int count, PSID* out) {
    nt_thread_rec* rec = thread_record();
    if (rec == nullptr || count < 0 || (count > 0 && out == nullptr)) return -1;
    auto* list = static_cast<GroupList*>(rec->slot[NT_IDENT_SLOT_GROUP_LIST]);
    if (list == nullptr) {
        if (build_group_list(rec, &list) != 0) return -1;
        rec->slot[NT_IDENT_SLOT_GROUP_LIST] = list;
    }
    if (count == 0) return list->count;
    const int n = std::min(count, list->count);
    std::copy(list->sids, list->sids + n, out);
    return n;
}

// Without a usable override the process is left alone and the result is 0; otherwise failures come
// back as Windows error codes.
DWORD nt_set_process_primary_group(DWORD pid) {
    PSID override_sid = nt_get_primary_group_override();
    if (override_sid == nullptr) return 0;
    uint8_t wanted[kSidSize];
    memcpy(wanted, override_sid, kSidSize);
    HANDLE process = OpenProcess(READ_CONTROL | PROCESS_QUERY_INFORMATION, 0, pid);
    if (process == nullptr) {
        DWORD status = GetLastError();
        nt_trace_failure("ntident", "OpenProcess", status, __LINE__);
        return status;
    }
    HANDLE token;
    if (!OpenProcessToken(process, TOKEN_READ | TOKEN_ADJUST_DEFAULT, &token)) {
        DWORD status = GetLastError();
        nt_trace_failure("ntident", "OpenProcessToken", status, __LINE__);
        CloseHandle(process);
        return status;
    }
    DWORD status = 0;
    void* info = nullptr;
    status = nt_get_token_information(TokenPrimaryGroup, token, &info);
    if (status == 0) {
        // Nothing is written when the group is already right. The system refuses a group that the
        // token does not hold, and that error becomes the result.
        if (!EqualSid(static_cast<TOKEN_PRIMARY_GROUP*>(info)->PrimaryGroup, wanted)) {
            TOKEN_PRIMARY_GROUP group = {wanted};
            if (!SetTokenInformation(token, TokenPrimaryGroup, &group, sizeof(group))) {
                status = GetLastError();
                nt_trace_failure("ntident", "SetTokenInformation", status, __LINE__);
            }
        }
        free(info);
    }
    CloseHandle(token);
    CloseHandle(process);
    return status;
}

// Tries the user's profile directory, then HOME, then HOMEDRIVE with HOMEPATH. A buffer smaller
// than NT_HOME_DIR_SIZE is refused with null before anything is written.
char* nt_get_home_dir(char* buffer, size_t size) {
    if (buffer == nullptr || size < NT_HOME_DIR_SIZE) return nullptr;
    buffer[0] = '\0';
    HANDLE token;
    if (nt_open_token(TOKEN_QUERY, nullptr, &token) == 0) {
        DWORD length = static_cast<DWORD>(std::min<size_t>(size, UINT32_MAX));
        int ok = GetUserProfileDirectoryA(token, buffer, &length);
        CloseHandle(token);
        if (ok && buffer[0] != '\0') return buffer;
        // Clears whatever the failed call may have left, so it cannot pass for an answer.
        buffer[0] = '\0';
    }
    if (nt_getenv("HOME", buffer, size, nullptr) != nullptr && buffer[0] != '\0') return buffer;
    char drive[NT_HOME_DIR_SIZE];
    if (nt_getenv("HOMEDRIVE", drive, sizeof(drive), nullptr) != nullptr) {
        char path[NT_HOME_DIR_SIZE];
        // A drive without a path means its root: "C:" becomes "C:\".
        if (nt_getenv("HOMEPATH", path, sizeof(path), nullptr) == nullptr) snprintf(path, sizeof(path), "\\");
        std::string joined = std::string(drive) + path;
        // A joined path too long for the buffer is cut to size - 1 characters.
        snprintf(buffer, size, "%.*s", static_cast<int>(size - 1), joined.c_str());
        return buffer;
    }
    buffer[0] = '\0';
    return nullptr;
}
