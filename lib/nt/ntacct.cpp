// Account caches, SID-to-id mapping, the domain group map, the well-known
// SIDs and the product group.
#include "lib/nt/ntacct.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/ntx.h"
#include "lib/nt/phash.h"

namespace {

// ---------------------------------------------------------------------------
// The caches.
// ---------------------------------------------------------------------------

constexpr GUID kNameSidUuid = {0xC7534560, 0x08F7, 0x11D1, {0xBE, 0x5D, 0x00, 0x60, 0x97, 0x30, 0xD4, 0x7D}};
constexpr GUID kSidUidUuid = {0xA461E5E0, 0x0D99, 0x11D1, {0xBE, 0x5D, 0x00, 0x60, 0x97, 0x30, 0xD4, 0x7D}};
constexpr GUID kGroupMapUuid = {0x816DE080, 0xC33E, 0x11D1, {0x97, 0xA0, 0x00, 0x60, 0x08, 0x33, 0x17, 0xB0}};

// One row holds the arguments for phash_create. The two name tables share a GUID, a shape and a
// printed name, and differ only in PHASH_FLAG_GLOBAL, so the flag is what tells the shared one
// from the private one.
struct CacheSpec {
    const GUID* uuid;
    uint32_t capacity;
    uint32_t key_size;
    uint32_t value_size;
    phash_hash_fn_t hash;
    phash_keycmp_fn_t keycmp;
    const char* name;
    uint32_t flags;
};

// Order: NT_CACHE_*.
const CacheSpec kCaches[NT_CACHE_COUNT] = {
    {&kNameSidUuid, 32, NT_ACCOUNT_NAME_SIZE, NT_SID_KEY_SIZE, phash_str_hash_fn, phash_str_keycmp_fn,
     "Account name->Sid", PHASH_FLAG_GLOBAL},
    {&kSidUidUuid, 100, NT_SID_KEY_SIZE, 4, phash_sid_hash_fn, phash_sid_keycmp_fn, "Sid->Uid", PHASH_FLAG_GLOBAL},
    {&kGroupMapUuid, 200, NT_SID_KEY_SIZE, NT_SID_KEY_SIZE, phash_sid_hash_fn, phash_sid_keycmp_fn,
     "Domain group SID map", 0},
    {&kNameSidUuid, 32, NT_ACCOUNT_NAME_SIZE, NT_SID_KEY_SIZE, phash_str_hash_fn, phash_str_keycmp_fn,
     "Account name->Sid", 0},
};

std::once_flag g_caches_once;
// An entry stays null when the platform check fails, when its table could not be created, or
// before nt_init_account_caches has run. The lookups here treat null as a miss and the entering
// code skips it, so account mapping works without caches.
std::atomic<phash_table_t*> g_caches[NT_CACHE_COUNT];

// A SID as a cache key or value: the SID, then zeros up to 68 bytes.
struct SidKey {
    uint8_t bytes[NT_SID_KEY_SIZE] = {};
    // The SID must be valid already, since its length is computed from its own header. The zero
    // tail matters because all 68 bytes are handed to the tables; without it stray stack bytes
    // would be stored with the SID.
    explicit SidKey(PSID sid) { memcpy(bytes, sid, std::min<DWORD>(GetLengthSid(sid), sizeof(bytes))); }
};

// A name key: the text, cut to 321 bytes, then zeros.
struct NameKey {
    char bytes[NT_ACCOUNT_NAME_SIZE] = {};
    // The last byte is never copied over, so even a name that is cut still ends in a zero.
    explicit NameKey(const char* name) { memcpy(bytes, name, strnlen(name, sizeof(bytes) - 1)); }
};

// A SID value read from a cache, checked before use: the shared tables are
// written by other processes.
bool sid_from_value(const uint8_t* value, uint32_t length, uint8_t* out) {
    // Eight bytes are the fixed SID header, which holds the sub-authority count, so it must be
    // present before the length can be computed. That length is 8 + 4 * count: a 12-byte value
    // claiming 15 sub-authorities would need 68 bytes and is refused. The output must have room
    // for NT_SID_KEY_SIZE bytes and is written only on success.
    if (length < 8 || !IsValidSid(const_cast<uint8_t*>(value))) return false;
    DWORD need = GetLengthSid(const_cast<uint8_t*>(value));
    if (need > length) return false;
    memcpy(out, value, need);
    return true;
}

// A missing table, a missing entry and a malformed value all come back as false, so callers
// resolve the SID again in each case. The output is untouched then, which nt_map_domain_group_sid
// relies on.
bool cache_lookup_sid(int cache, const void* key, uint8_t* out) {
    phash_table_t* table = nt_get_account_cache(cache);
    if (table == nullptr) return false;
    uint8_t value[NT_SID_KEY_SIZE];
    uint32_t length = sizeof(value);
    if (!phash_lookup(table, key, value, &length)) return false;
    return sid_from_value(value, length, out);
}

void cache_enter_sid(int cache, const void* key, PSID sid) {
    phash_table_t* table = nt_get_account_cache(cache);
    if (table == nullptr) return;
    SidKey value(sid);
    phash_enter(table, key, value.bytes, sizeof(value.bytes));
}

// ---------------------------------------------------------------------------
// Well-known SIDs.
// ---------------------------------------------------------------------------

struct FixedSid {
    uint8_t bytes[16];
};

// Lays a SID out byte by byte so that the table can be a compile-time constant on any byte order.
// The authority is big-endian, so a small one lands in byte 7; sub-authorities are little-endian
// from byte 8. make_sid(5, 1, 18) gives 01 01 00 00 00 00 00 05 12 00 00 00, which is S-1-5-18.
// The 16 bytes have room for at most two sub-authorities.
constexpr FixedSid make_sid(uint8_t authority, uint8_t count, uint32_t s0, uint32_t s1 = 0) {
    FixedSid f{};
    f.bytes[0] = SID_REVISION;
    f.bytes[1] = count;
    f.bytes[7] = authority;
    const uint32_t subs[2] = {s0, s1};
    for (int i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) f.bytes[8 + 4 * i + b] = static_cast<uint8_t>(subs[i] >> (8 * b));
    }
    return f;
}

// Rows that are constants; the others are built on first use. Index order.
constexpr std::array<FixedSid, NT_WKSID_COUNT> kFixed = {
    make_sid(1, 1, 0),   // 0 everyone
    FixedSid{},          // 1 product group
    make_sid(3, 1, 0),   // 2 creator owner
    make_sid(3, 1, 1),   // 3 creator group
    FixedSid{},          // 4 administrators
    make_sid(5, 1, 18),  // 5 local system
    make_sid(5, 1, 2),   // 6 network
    make_sid(5, 1, 3),   // 7 batch
    make_sid(5, 1, 4),   // 8 interactive
    make_sid(5, 1, 6),   // 9 service
    make_sid(5, 1, 11),  // 10 authenticated users
    make_sid(2, 1, 0),   // 11 local
    FixedSid{},          // 12 local administrator
    FixedSid{},          // 13 domain administrators
    FixedSid{},          // 14 logon
    FixedSid{},          // 15 account domain
    FixedSid{},          // 16 builtin domain
    FixedSid{},          // 17 primary domain
    make_sid(5, 1, 1),   // 18 dial-up
    make_sid(5, 1, 7),   // 19 anonymous logon
    make_sid(5, 1, 8),   // 20 proxy
    make_sid(5, 1, 9),   // 21 enterprise domain controllers
    make_sid(5, 1, 10),  // 22 principal self
    make_sid(5, 1, 12),  // 23 restricted code
    make_sid(5, 1, 13),  // 24 terminal server user
    FixedSid{},          // 25 power users
    make_sid(0, 1, 0),   // 26 null
};

// An empty FixedSid has 0 in its revision byte, so this byte alone tells the constant rows from
// those computed at run time.
bool is_fixed_row(int index) { return kFixed[index].bytes[0] == SID_REVISION; }

struct BuiltRow {
    bool present = false;
    uint8_t bytes[NT_SID_KEY_SIZE] = {};
};

// 0 not built, 1 being built, 2 built. The domain queries may open the shared
// area, whose protection asks for well-known SIDs again on the same thread:
// such a nested call gets the rows built so far.
std::atomic<int> g_built_state{0};
BuiltRow g_built[NT_WKSID_COUNT];

// Null, invalid or oversized SIDs leave the row absent, so callers may pass a failed query's
// result straight in. The bytes are copied before the row is marked present, because a nested call
// may read the rows while they are still being built.
void set_row(int index, PSID sid) {
    if (sid == nullptr || !IsValidSid(sid) || GetLengthSid(sid) > NT_SID_KEY_SIZE) return;
    memcpy(g_built[index].bytes, sid, GetLengthSid(sid));
    g_built[index].present = true;
}

bool copy_domain_sid(PSID sid, uint8_t* out) {
    if (sid == nullptr || !IsValidSid(sid) || GetLengthSid(sid) > NT_SID_KEY_SIZE) return false;
    memcpy(out, sid, GetLengthSid(sid));
    return true;
}

// The appended SID is allocated for the caller and released with free, unlike the SIDs from
// ntx_domain_part_of_sid, which go to FreeSid. It can be released at once because set_row keeps
// its own copy.
void set_row_plus_rid(int index, PSID domain, unsigned long rid) {
    if (domain == nullptr) return;
    PSID sid = nt_sid_append_rid(domain, rid);
    set_row(index, sid);
    free(sid);
}

// Rows 4, 12, 13, 15, 16, 17 and 25 from the domain SIDs, once per process.
void build_domain_rows() {
    // State 2 is stored with release after the last row is written, so a thread that sees it here
    // may read the rows without the lock. Other threads arriving during the build wait for the
    // lock, while a nested call on the building thread passes through it, finds state 1 and
    // returns without building again.
    if (g_built_state.load(std::memory_order_acquire) == 2) return;
    nt_lib_lock();
    if (g_built_state.load(std::memory_order_relaxed) == 0) {
        g_built_state.store(1, std::memory_order_relaxed);
        // The builtin domain is a constant: its rows first, so that a nested
        // call has them.
        PSID builtin = ntx_builtin_domain_sid();
        set_row(NT_WKSID_BUILTIN_DOMAIN, builtin);
        set_row_plus_rid(NT_WKSID_ADMINISTRATORS, builtin, 544);
        set_row_plus_rid(NT_WKSID_POWER_USERS, builtin, 547);
        uint8_t account[NT_SID_KEY_SIZE], primary[NT_SID_KEY_SIZE];
        // Both domain SIDs are copied to local buffers before any row that depends on them is set.
        // A nested call made during these two queries therefore finds the builtin rows and gets
        // null for the account and primary domain rows.
        bool have_account = copy_domain_sid(ntx_account_domain_sid(), account);
        bool have_primary = copy_domain_sid(ntx_primary_domain_sid(), primary);
        if (have_account) {
            set_row(NT_WKSID_ACCOUNT_DOMAIN, account);
            set_row_plus_rid(NT_WKSID_LOCAL_ADMINISTRATOR, account, 500);
        }
        if (have_primary) {
            set_row(NT_WKSID_PRIMARY_DOMAIN, primary);
            set_row_plus_rid(NT_WKSID_DOMAIN_ADMINS, primary, 512);
        }
        // The state becomes 2 even when a domain query gave nothing. The missing rows are not
        // asked for again and stay null for the life of the process.
        g_built_state.store(2, std::memory_order_release);
    }
    nt_lib_unlock();
}

// ---------------------------------------------------------------------------
// Product group.
// ---------------------------------------------------------------------------

constexpr uint32_t kInstallScrambledName = 0x800;

// 0 not computed, 1 being computed, 2 computed. Qualifying a ".\\" name asks
// the domain queries, which may open the shared area, whose protection asks
// for the product group again on the same thread: that nested call gets the
// name as read so far.
std::atomic<int> g_group_name_state{0};
char g_group_name[NT_ACCOUNT_NAME_SIZE];

std::atomic<bool> g_group_sid_done{false};
uint8_t g_group_sid[NT_SID_KEY_SIZE];

// The buffer is zeroed first and one byte less than its size is offered, so the text is terminated
// even when the stored value fills it. On failure the content is not to be used; callers put in a
// default or skip the step.
bool read_text_param(int index, char* buffer, size_t size) {
    uint32_t length = static_cast<uint32_t>(size - 1);
    memset(buffer, 0, size);
    if (ntregy_get_param(index, &length, buffer, nullptr) != 0) return false;
    buffer[size - 1] = '\0';
    return true;
}

// A value of any size other than four bytes counts as a failure, and the output then keeps what
// the caller put there.
bool read_number_param(int index, uint32_t* value) {
    uint32_t v = 0;
    uint32_t length = sizeof(v);
    if (ntregy_get_param(index, &length, &v, nullptr) != 0 || length != sizeof(v)) return false;
    *value = v;
    return true;
}

void compute_group_name() {
    char name[NT_ACCOUNT_NAME_SIZE];
    if (!read_text_param(NTREGY_PARAM_TORVANE_GROUP_NAME, name, sizeof(name))) strcpy(name, "torvane");
    uint32_t install = 0;
    if (read_number_param(NTREGY_PARAM_INSTALL_CONFIGURATION, &install) && (install & kInstallScrambledName)) {
        // When unscrambling fails, the name stays as it was read.
        char plain[NT_ACCOUNT_NAME_SIZE];
        if (nt_unscramble_group_name(name, plain, sizeof(plain)) == 0) strcpy(name, plain);
    }
    // Stored before the domain query below, so that a nested call finds the unqualified name
    // instead of an empty one. The final name overwrites it at the end.
    memcpy(g_group_name, name, sizeof(g_group_name));
    char domain[NT_ACCOUNT_NAME_SIZE];
    if (strncmp(name, ".\\", 2) == 0 && ntx_account_domain_name(domain, sizeof(domain))) {
        // With the account domain HOST, the name .\staff becomes HOST\staff. The joined text is
        // built in a separate string because name is both source and destination, and snprintf
        // must not read from the buffer it writes. A result that is too long is cut.
        std::string joined = std::string(domain) + "\\" + (name + 2);
        snprintf(name, sizeof(name), "%s", joined.c_str());
    }
    memcpy(g_group_name, name, sizeof(g_group_name));
}

// ---------------------------------------------------------------------------
// Domain group map settings.
// ---------------------------------------------------------------------------

std::once_flag g_mapping_once;
bool g_mapping_enabled = false;

void read_mapping_settings() {
    uint32_t enabled = 0;
    // The _USER parameter wins whenever it can be read, even when it is 0; the other is consulted
    // only when that read fails. With neither readable, mapping is off.
    if (!read_number_param(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED_USER, &enabled) &&
        !read_number_param(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED, &enabled))
        enabled = 0;
    g_mapping_enabled = enabled != 0;
}

bool domain_kind_is_mapped(int kind) {
    return kind == NTX_KIND_PRIMARY || kind == NTX_KIND_TRUSTED || kind == NTX_KIND_NO_OFFSET;
}

// The kind of a SID's domain part (NTX_KIND_*), NTX_KIND_NONE when it has none.
int domain_kind_of(PSID sid) {
    PSID domain = nullptr;
    if (ntx_domain_part_of_sid(sid, &domain) != 0) return NTX_KIND_NONE;
    uint32_t offset = 0;
    int kind = ntx_domain_sid_to_tpo(domain, &offset);
    FreeSid(domain);
    return kind;
}

// ---------------------------------------------------------------------------
// Reset procedures.
// ---------------------------------------------------------------------------

constexpr int kMaxResets = 16;
// Filled from the front without duplicates; the array and its count are touched only under the
// library lock.
void (*g_resets[kMaxResets])();
int g_reset_count = 0;

// ---------------------------------------------------------------------------
// Scrambled names: 6-bit values combined with a key table, written in a
// 64-symbol alphabet; the last symbol carries the key start.
// ---------------------------------------------------------------------------

constexpr char kAlphabet[] = "Gk8qZ2vLmX0aRt5YbNc7WpE3hFj9DsTu1KoVxQi6CnB4yUeHlAzPrM-gJwSdI_fO";
// 64 symbols and the terminator: each 6-bit value must have a symbol, or indexing with one would
// run past the alphabet.
static_assert(sizeof(kAlphabet) == 65);

// Derives the key with a fixed linear recurrence, taking six bits from the middle of each state.
// Scrambling and unscrambling share this table, so changing a constant here or the order of the
// alphabet makes names that are already stored unreadable.
constexpr std::array<uint8_t, 64> make_key() {
    std::array<uint8_t, 64> key{};
    uint32_t x = 0x2545F491u;
    for (auto& k : key) {
        x = x * 1103515245u + 12345u;
        k = static_cast<uint8_t>((x >> 16) & 0x3f);
    }
    return key;
}
constexpr std::array<uint8_t, 64> kKey = make_key();

int symbol_value(char c) {
    const char* p = strchr(kAlphabet, c);
    // strchr also finds the terminator, which would yield 64, so the zero character is rejected
    // explicitly.
    return (c == '\0' || p == nullptr) ? -1 : static_cast<int>(p - kAlphabet);
}

}  // namespace

// ---------------------------------------------------------------------------
// Caches.
// ---------------------------------------------------------------------------

void nt_init_account_caches() {
    // Runs once even when the platform check turns it away, so a later call does not try again. A
    // table that fails to open does not stop the ones after it.
    std::call_once(g_caches_once, [] {
        if ((nt_get_platform() & NT_PLATFORM_ANY_NT) == 0) return;
        for (int i = 0; i < NT_CACHE_COUNT; ++i) {
            const CacheSpec& c = kCaches[i];
            phash_table_t* table = nullptr;
            if (phash_create(c.uuid, c.capacity, c.key_size, c.value_size, c.hash, c.keycmp, c.name, c.flags, &table))
                g_caches[i].store(table, std::memory_order_release);
        }
    });
}

phash_table_t* nt_get_account_cache(int cache) {
    if (cache < 0 || cache >= NT_CACHE_COUNT) return nullptr;
    return g_caches[cache].load(std::memory_order_acquire);
}

int32_t nt_sid_to_id(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return -1;
    // A POSIX account SID carries its id; the cache would only crowd out the
    // domain accounts it is there for.
    if (posix_sid_to_id(sid, nullptr, nullptr)) return ntx_sid_to_id(sid);
    // The lock is held from the lookup to the entry, so threads asking for the same new SID
    // resolve it once and the later ones find it in the table.
    nt_lib_lock();
    int32_t id = -1;
    SidKey key(sid);
    phash_table_t* table = nt_get_account_cache(NT_CACHE_SID_UID);
    uint32_t length = sizeof(id);
    if (table == nullptr || !phash_lookup(table, key.bytes, &id, &length)) {
        id = ntx_sid_to_id(sid);
        // A failed mapping is not cached: -1 is returned now, and the next call asks again.
        if (id != -1 && table != nullptr) phash_enter(table, key.bytes, &id, sizeof(id));
    }
    nt_lib_unlock();
    return id;
}

// Returns either the caller's own pointer or a buffer belonging to the calling thread, so the
// result must not be freed. The next mapping on the same thread overwrites that buffer, and a
// caller that needs the SID longer must copy it.
PSID nt_map_domain_group_sid(PSID sid) {
    nt_lib_lock();
    std::call_once(g_mapping_once, read_mapping_settings);
    nt_lib_unlock();
    if (!g_mapping_enabled || sid == nullptr || !IsValidSid(sid)) return sid;
    nt_thread_rec* record = nt_thread_record();
    if (record == nullptr) return sid;
    auto*& slot = record->slot[NT_ACCT_THREAD_SLOT_MAPPED_SID];
    if (slot == nullptr) slot = nt_thread_alloc(record, NT_SID_KEY_SIZE);
    if (slot == nullptr) return sid;
    auto* result = static_cast<uint8_t*>(slot);

    // The key is copied before anything is written to the result, because sid may be this thread's
    // buffer from an earlier call.
    SidKey key(sid);
    nt_lib_lock();
    bool hit = cache_lookup_sid(NT_CACHE_GROUP_MAP, key.bytes, result);
    nt_lib_unlock();
    if (hit) return result;
    if (!domain_kind_is_mapped(domain_kind_of(sid))) return sid;
    // A domain group maps by the keyword in its comment; there are no domain
    // groups or group comments here, so the group stands for itself.
    memcpy(result, key.bytes, sizeof(key.bytes));
    nt_lib_lock();
    cache_enter_sid(NT_CACHE_GROUP_MAP, key.bytes, result);
    nt_lib_unlock();
    return result;
}

// ---------------------------------------------------------------------------
// Well-known SIDs.
// ---------------------------------------------------------------------------

PSID nt_get_well_known_sid(int index) {
    if (index < 0 || index >= NT_WKSID_COUNT) return nullptr;
    // The pointer leads into constant storage; the cast only serves the PSID type, and callers
    // must neither write through it nor free it.
    if (is_fixed_row(index)) return const_cast<uint8_t*>(kFixed[index].bytes);
    switch (index) {
    case NT_WKSID_PRODUCT_GROUP: return nt_get_product_group_sid();
    case NT_WKSID_LOGON:
        // The logon session SID is a token group of a Windows logon; the
        // tokens of POSIX processes carry none.
        return nullptr;
    default: build_domain_rows(); return g_built[index].present ? g_built[index].bytes : nullptr;
    }
}

// ---------------------------------------------------------------------------
// Product group.
// ---------------------------------------------------------------------------

const char* nt_get_product_group_name() {
    if (g_group_name_state.load(std::memory_order_acquire) == 2) return g_group_name;
    nt_lib_lock();
    if (g_group_name_state.load(std::memory_order_relaxed) == 0) {
        g_group_name_state.store(1, std::memory_order_relaxed);
        compute_group_name();
        g_group_name_state.store(2, std::memory_order_release);
    }
    nt_lib_unlock();
    return g_group_name;
}

PSID nt_get_product_group_sid() {
    if (g_group_sid_done.load(std::memory_order_acquire)) return g_group_sid;
    // The name is settled before the lock is taken for the SID, since it is the key for both the
    // cache and the account lookup.
    const char* name = nt_get_product_group_name();
    NameKey key(name);
    uint8_t sid[NT_SID_KEY_SIZE] = {};
    nt_lib_lock();
    // Another thread may have finished while this one waited for the lock; g_group_sid is then
    // complete and the lookup is skipped.
    bool found = g_group_sid_done.load(std::memory_order_relaxed) ||
                 cache_lookup_sid(NT_CACHE_SHARED_NAME_SID, key.bytes, g_group_sid);
    if (!found) {
        DWORD sid_size = sizeof(sid);
        char domain[NT_ACCOUNT_NAME_SIZE];
        DWORD domain_size = sizeof(domain);
        SID_NAME_USE use;
        // The product group is a group: a user of the same name (a user's
        // private group) must not stand in for it.
        found = LookupGroupNameA(nullptr, name, sid, &sid_size, domain, &domain_size, &use) != 0;
        PSID parsed = nullptr;
        // A name that is no known group may be a SID in text form. It is accepted only when it
        // denotes a group and fits the buffer, by the same rule that keeps users out above.
        if (!found && strncmp(name, "S-", 2) == 0 && nt_str_to_sid(name, &parsed) == 0) {
            found = nt_is_group_sid(parsed) && GetLengthSid(parsed) <= sizeof(sid);
            if (found) memcpy(sid, parsed, GetLengthSid(parsed));
        }
        if (parsed != nullptr) FreeSid(parsed);
        if (found) {
            memcpy(g_group_sid, sid, sizeof(g_group_sid));
            // The table is shared with other processes, so a SID found under a name that is not
            // yet final is not entered.
            if (g_group_name_state.load(std::memory_order_acquire) == 2)
                cache_enter_sid(NT_CACHE_SHARED_NAME_SID, key.bytes, g_group_sid);
        }
    }
    // A nested call made while the name is being qualified must not settle
    // the answer for good.
    if (found && g_group_name_state.load(std::memory_order_acquire) == 2)
        g_group_sid_done.store(true, std::memory_order_release);
    nt_lib_unlock();
    // A miss is not remembered, so a group created later is found by a later call.
    return found ? g_group_sid : nullptr;
}

// Returns 0 when the install configuration cannot be read or a scrambled name does not decode, and
// 1 otherwise, also when the name is already in the wanted form. That test against the stored bit
// keeps a name from being scrambled twice.
int nt_set_group_name_scrambled(int flag) {
    uint32_t install = 0;
    if (!read_number_param(NTREGY_PARAM_INSTALL_CONFIGURATION, &install)) return 0;
    int result = 1;
    nt_lib_lock();
    char name[NT_ACCOUNT_NAME_SIZE];
    if (read_text_param(NTREGY_PARAM_TORVANE_GROUP_NAME, name, sizeof(name))) {
        // Scrambling turns three bytes into four symbols and adds one more, so twice the name size
        // is ample: 321 bytes become 429 symbols and a terminator.
        char out[2 * NT_ACCOUNT_NAME_SIZE];
        bool scrambled = (install & kInstallScrambledName) != 0;
        if (flag == 1 && !scrambled) {
            if (nt_scramble_group_name(name, out, sizeof(out)) == 0 &&
                ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, out, nullptr) == 0) {
                // The bit describes the stored name, so it changes only after the new name has
                // been written. The other bits of the value are written back as they were read.
                install |= kInstallScrambledName;
                ntregy_set_param(NTREGY_PARAM_INSTALL_CONFIGURATION, &install, nullptr);
            }
        } else if (flag == 0 && scrambled) {
            if (nt_unscramble_group_name(name, out, sizeof(out)) != 0) {
                result = 0;
            } else if (ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, out, nullptr) == 0) {
                install &= ~kInstallScrambledName;
                ntregy_set_param(NTREGY_PARAM_INSTALL_CONFIGURATION, &install, nullptr);
            }
        }
    }
    nt_lib_unlock();
    return result;
}

int nt_scramble_group_name(const char* name, char* out, size_t size) {
    size_t n = strlen(name);
    // The data symbols are the bits divided by six, rounded up, plus one for the key start. Two
    // bytes are 16 bits and give 3 + 1 = 4 symbols, so the buffer needs 5 bytes. An empty name
    // gives a single symbol.
    size_t symbols = (n * 8 + 5) / 6 + 1;
    if (out == nullptr || size < symbols + 1) return -1;
    // The key start follows the clock, so one name can give different texts at different times.
    // Compare names only after unscrambling them.
    unsigned start = static_cast<unsigned>(time(nullptr) % 64);
    unsigned check = 0;
    size_t k = 0;
    uint32_t bits = 0;
    int have = 0;
    auto put = [&](unsigned v) {
        unsigned s = (v ^ kKey[(start + k) % 64]) & 0x3f;
        check ^= s;
        out[k++] = kAlphabet[s];
    };
    for (size_t i = 0; i < n; ++i) {
        // For "ab" the bytes 0x61 and 0x62 yield the 6-bit values 24 and 22 and leave four bits,
        // which are padded with zeros on the right to 8. Bits shifted out of the top have already
        // been written, since at most four are pending when a byte comes in.
        bits = (bits << 8) | static_cast<uint8_t>(name[i]);
        have += 8;
        while (have >= 6) {
            have -= 6;
            put((bits >> have) & 0x3f);
        }
    }
    if (have > 0) put((bits << (6 - have)) & 0x3f);
    // The start is combined with the XOR of the data symbols written so far, so the reader must
    // gather the same XOR over the data symbols before it can recover the start.
    out[k++] = kAlphabet[(start ^ check) & 0x3f];
    out[k] = '\0';
    return 0;
}

int nt_unscramble_group_name(const char* text, char* out, size_t size) {
    size_t n = strlen(text);
    if (out == nullptr || size == 0 || n == 0) return -1;
    unsigned check = 0;
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(text[i]) > 127) return -1;
        int v = symbol_value(text[i]);
        if (v < 0) return -1;
        // The last symbol is left out, as it carries the start and was not part of the sum when
        // written.
        if (i + 1 < n) check ^= static_cast<unsigned>(v);
    }
    size_t data = n - 1;
    // Three bytes make four symbols; a lone trailing symbol cannot occur.
    if (data % 4 == 1) return -1;
    // Rounding down drops the padding: three data symbols are 18 bits and give two bytes. A text
    // of one symbol has no data and gives an empty name.
    size_t bytes = data * 6 / 8;
    if (bytes + 1 > size) return -1;
    unsigned start = (static_cast<unsigned>(symbol_value(text[n - 1])) ^ check) & 0x3f;
    uint32_t bits = 0;
    int have = 0;
    size_t k = 0;
    for (size_t i = 0; i < data; ++i) {
        unsigned v = (static_cast<unsigned>(symbol_value(text[i])) ^ kKey[(start + i) % 64]) & 0x3f;
        bits = (bits << 6) | v;
        have += 6;
        if (have >= 8) {
            have -= 8;
            char c = static_cast<char>((bits >> have) & 0xff);
            // A zero byte would end the name early, so the text is refused. The output may already
            // hold some characters without a terminator, and callers must ignore it after -1.
            if (c == '\0') return -1;
            out[k++] = c;
        }
    }
    out[k] = '\0';
    return 0;
}

// ---------------------------------------------------------------------------
// SID classes.
// ---------------------------------------------------------------------------

namespace {

bool is_nt_authority(PSID sid) {
    static const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    return memcmp(GetSidIdentifierAuthority(sid)->Value, nt.Value, sizeof(nt.Value)) == 0;
}

// S-1-5-21-... with at least 2 sub-authorities.
bool is_domain_account_form(PSID sid) {
    return is_nt_authority(sid) && *GetSidSubAuthorityCount(sid) >= 2 && *GetSidSubAuthority(sid, 0) == 21;
}

}  // namespace

int nt_is_logon_session_sid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid) || !is_nt_authority(sid)) return 0;
    // The form is S-1-5-5-X-Y: three sub-authorities, the first of them 5.
    return *GetSidSubAuthorityCount(sid) == 3 && *GetSidSubAuthority(sid, 0) == 5;
}

int nt_is_domain_account_sid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid) || !is_domain_account_form(sid)) return 0;
    // The S-1-5-21 form alone is not enough; the domain part must also be of a mapped kind, the
    // same test that nt_map_domain_group_sid uses.
    return domain_kind_is_mapped(domain_kind_of(sid)) ? 1 : 0;
}

int nt_process_user_is_domain_account() {
    // The process user is the effective user's POSIX account.
    PSID user = nullptr;
    if (ntx_uid_to_sid(geteuid(), &user) != 0) return 0;
    int result = nt_is_domain_account_sid(user);
    FreeSid(user);
    return result;
}

int nt_is_local_account_sid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return 0;
    // Any valid SID outside the S-1-5-21 form counts as local, well-known ones such as S-1-1-0
    // included.
    if (!is_domain_account_form(sid)) return 1;
    PSID domain = nullptr;
    if (ntx_domain_part_of_sid(sid, &domain) != 0) return 0;
    PSID primary = ntx_primary_domain_sid();
    PSID account = ntx_account_domain_sid();
    // Where the account domain and the primary domain have the same SID, its accounts are not
    // local. A missing primary domain rules nothing out, but without an account domain the answer
    // is 0.
    int result = (primary == nullptr || !EqualSid(domain, primary)) && account != nullptr && EqualSid(domain, account);
    FreeSid(domain);
    return result;
}

// ---------------------------------------------------------------------------
// Dump and reset.
// ---------------------------------------------------------------------------

namespace {

std::string sid_text(const uint8_t* value, uint32_t length) {
    uint8_t sid[NT_SID_KEY_SIZE];
    char text[101];
    if (!sid_from_value(value, length, sid) || !sid_to_string(sid, text, sizeof(text))) return "<invalid SID>";
    return text;
}

void dump_cache(int cache) {
    const CacheSpec& spec = kCaches[cache];
    printf("%s\n", spec.name);
    phash_table_t* table = nt_get_account_cache(cache);
    // Sized for the longest key of the four tables, a name, so the one buffer serves the SID keys
    // too.
    uint8_t key[NT_ACCOUNT_NAME_SIZE];
    uint8_t value[NT_SID_KEY_SIZE];
    phash_cursor_t* cursor = nullptr;
    bool any = false;
    while (table != nullptr && phash_next(table, &cursor, key, sizeof(key), value, sizeof(value))) {
        any = true;
        switch (cache) {
        case NT_CACHE_SID_UID: {
            int32_t id;
            memcpy(&id, value, sizeof(id));
            printf("    %s -> %d (0x%x)\n", sid_text(key, NT_SID_KEY_SIZE).c_str(), id, static_cast<unsigned>(id));
            break;
        }
        case NT_CACHE_GROUP_MAP:
            printf("    %s -> %s\n", sid_text(key, NT_SID_KEY_SIZE).c_str(), sid_text(value, sizeof(value)).c_str());
            break;
        default:
            // Name keys in the shared table come from other processes, so the terminator is forced
            // before the key is printed as text.
            key[sizeof(key) - 1] = '\0';
            printf("    %s -> %s\n", reinterpret_cast<char*>(key), sid_text(value, sizeof(value)).c_str());
            break;
        }
    }
    if (!any) printf("    Empty\n");
}

}  // namespace

void nt_dump_account_caches() {
    nt_lib_lock();
    const int order[] = {NT_CACHE_PRIVATE_NAME_SID, NT_CACHE_SHARED_NAME_SID, NT_CACHE_SID_UID, NT_CACHE_GROUP_MAP};
    for (int i = 0; i < 4; ++i) {
        dump_cache(order[i]);
        if (i < 3) printf("\n");
    }
    nt_lib_unlock();
}

void nt_reset_account_caches() {
    nt_lib_lock();
    // The procedures run in the order they were added, with the library lock held. The tables are
    // not touched here; what gets reset is up to the procedures.
    for (int i = 0; i < g_reset_count; ++i) g_resets[i]();
    nt_lib_unlock();
}

int nt_add_account_cache_reset(void (*reset)()) {
    if (reset == nullptr) return -1;
    int result = 0;
    nt_lib_lock();
    // Adding a procedure again succeeds without a second entry, even when the array is full. Only
    // a new one that finds no room, or null, gives -1.
    if (std::find(g_resets, g_resets + g_reset_count, reset) == g_resets + g_reset_count) {
        if (g_reset_count < kMaxResets)
            g_resets[g_reset_count++] = reset;
        else
            result = -1;
    }
    nt_lib_unlock();
    return result;
}
