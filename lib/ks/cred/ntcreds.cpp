// Credential lookups with persistent caches.
#include "lib/ks/cred/ntcreds.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntlookup.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/ntx.h"
#include "lib/nt/phash.h"

namespace {

constexpr size_t kNameBuf = NTCREDS_NAME_MAX + 1;      // 322
constexpr size_t kGecosBuf = NTCREDS_GECOS_MAX + 1;    // 257
constexpr size_t kHomeBuf = NTCREDS_HOME_MAX + 1;      // 51
constexpr size_t kNameKey = NTCREDS_KEY_NAME_MAX + 1;  // 257
constexpr size_t kNtSidBuf = CREDUTL_NT_SID_BUF_SIZE;  // 68

// Cached account record: offsets of its fields.
enum : size_t {
    // Byte offsets in the stored record, which other processes read too, so moving a field changes
    // the format for all of them. A name takes 322 bytes and the id after it starts at 324, a
    // multiple of 4. Home follows gecos without a gap: 728 + 257 = 985, and 985 + 51 = 1036 is the
    // record size.
    kPwName = 0,
    kPwUid = 324,
    kPwUserSid = 328,
    kPwGroupName = 364,
    kPwGid = 688,
    kPwGroupSid = 692,
    kPwGecos = 728,
    kPwHome = 985,
};
// Cached group record.
enum : size_t { kGrName = 0, kGrGid = 324, kGrSid = 328 };
// Ties the offsets to the size the tables are created with; the lookups treat a value of another
// length as a miss.
static_assert(size_t{kPwHome} + kHomeBuf == NTCREDS_PASSWD_RECORD_SIZE);
static_assert(size_t{kGrSid} + CREDUTL_SID_SIZE + 2 == NTCREDS_GROUP_RECORD_SIZE);

// ---------------------------------------------------------------------------
// The six tables.
// ---------------------------------------------------------------------------

// Name hash of the tables: case-blind, as the names of the Windows product
// were. Comparison is exact: Linux account names are case-sensitive, and
// folding them would merge distinct accounts.
uint32_t name_hash_fn(const void* key) {
    // Signed on purpose of a stable result: a byte above 127 gives the same hash whether or not
    // plain char is signed on the platform.
    const auto* p = static_cast<const signed char*>(key);
    uint32_t h = 0;
    for (size_t i = 0; i < kNameKey && p[i] != 0; ++i) {
        int v = p[i];
        if (v >= 'A' && v <= 'Z') v += 'a' - 'A';
        // For "Ab", 'A' folds to 97 and h becomes 97; then 98 ^ (97 << 7) = 98 ^ 12416 = 12514,
        // and h ends at 97 + 12514 = 12611. "ab" ends at the same value. Unsigned arithmetic lets
        // long names wrap around.
        h = h + (static_cast<uint32_t>(v) ^ (h << 7));
    }
    return h;
}

// Returns 1 for equal keys, the reverse of strncmp. "Bob" and "bob" share a hash but stay two
// keys.
int name_keycmp_fn(const void* a, const void* b) {
    return strncmp(static_cast<const char*>(a), static_cast<const char*>(b), kNameKey) == 0;
}

// Indexes both kTables and g_tables, so a new table needs its place here and in kTables at the
// same position.
enum Table { UID_PW, NAME_PW, SID_PW, GID_GR, NAME_GR, SID_GR, TABLE_COUNT };

// The parameters phash_create gets for one table. key_size and value_size must match what NameKey,
// SidKey or a 4-byte id supply as key and what pack_passwd or pack_group write as value.
struct TableSpec {
    GUID uuid;
    uint32_t capacity;
    uint32_t key_size;
    uint32_t value_size;
    phash_hash_fn_t hash;
    phash_keycmp_fn_t keycmp;
    const char* title;
    uint32_t flags;
};

// In dump order.
const TableSpec kTables[TABLE_COUNT] = {
    {{0x4B302F4C, 0x4B5F, 0x4936, {0x8F, 0xEB, 0x98, 0xBD, 0x5F, 0x54, 0xB2, 0x63}},
     200,
     4,
     NTCREDS_PASSWD_RECORD_SIZE,
     phash_int_hash_fn,
     phash_int_keycmp_fn,
     "Uid->Passwd info",
     PHASH_FLAG_GLOBAL},
    {{0x6B496F5B, 0x0247, 0x4B96, {0x91, 0x49, 0x84, 0xBE, 0xD8, 0x51, 0xAD, 0x93}},
     200,
     kNameKey,
     NTCREDS_PASSWD_RECORD_SIZE,
     name_hash_fn,
     name_keycmp_fn,
     "User name->Passwd info",
     0},
    {{0xA0DBCC4E, 0x2900, 0x46DA, {0x8A, 0x12, 0x8F, 0x73, 0x09, 0x15, 0xC2, 0x16}},
     200,
     CREDUTL_SID_SIZE,
     NTCREDS_PASSWD_RECORD_SIZE,
     credutl_sid_hash_fn,
     credutl_sid_keycmp_fn,
     "Sid->Passwd info",
     PHASH_FLAG_GLOBAL},
    {{0xE529FE90, 0x033B, 0x11D3, {0x9F, 0x13, 0x00, 0x60, 0x08, 0x33, 0x15, 0x48}},
     200,
     4,
     NTCREDS_GROUP_RECORD_SIZE,
     phash_int_hash_fn,
     phash_int_keycmp_fn,
     "Gid->Group info",
     PHASH_FLAG_GLOBAL},
    {{0x02680A20, 0x033C, 0x11D3, {0x9F, 0x13, 0x00, 0x60, 0x08, 0x33, 0x15, 0x48}},
     200,
     kNameKey,
     NTCREDS_GROUP_RECORD_SIZE,
     name_hash_fn,
     name_keycmp_fn,
     "Group name->Group info",
     0},
    {{0x815C082D, 0x015C, 0x429C, {0x8E, 0x7F, 0x57, 0x29, 0xEF, 0xF2, 0xB4, 0xC5}},
     300,
     CREDUTL_SID_SIZE,
     NTCREDS_GROUP_RECORD_SIZE,
     credutl_sid_hash_fn,
     credutl_sid_keycmp_fn,
     "Sid->Group info",
     PHASH_FLAG_GLOBAL},
};

// A null slot means not opened yet or failed to open; table() makes no difference between the two.
std::atomic<phash_table_t*> g_tables[TABLE_COUNT];
std::mutex g_create_mu;

// The table, opened on first use; null when it cannot be (the lookups then
// go to the account database and cache nothing).
phash_table_t* table(Table which) {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the table set up behind it. The second load, under the mutex, keeps two threads from
    // both creating the table.
    phash_table_t* t = g_tables[which].load(std::memory_order_acquire);
    if (t != nullptr) return t;
    std::lock_guard<std::mutex> guard(g_create_mu);
    t = g_tables[which].load(std::memory_order_relaxed);
    if (t == nullptr) {
        const TableSpec& s = kTables[which];
        if (!phash_create(&s.uuid, s.capacity, s.key_size, s.value_size, s.hash, s.keycmp, s.title, s.flags, &t))
            t = nullptr;
        // After a failed create this stores null, so the next call tries again instead of giving
        // up for the life of the process.
        g_tables[which].store(t, std::memory_order_release);
    }
    return t;
}

// ---------------------------------------------------------------------------
// Keys.
// ---------------------------------------------------------------------------

struct NameKey {
    // Zero-filled over its full length, so the bytes after the name are the same for equal names.
    char bytes[kNameKey] = {};
    bool ok = false;  // the name fits a key
    explicit NameKey(const char* name) {
        // A null name gets length 257, one more than the 256 allowed, and so fails the same test
        // as a name that is too long.
        size_t n = name != nullptr ? strlen(name) : kNameKey;
        ok = n <= NTCREDS_KEY_NAME_MAX;
        if (ok) memcpy(bytes, name, n);
    }
};

// A SID key: the meaningful bytes, zeros after them.
struct SidKey {
    // Cleared first, so that two SIDs with equal meaningful bytes give the same key whatever lies
    // behind those bytes in the source.
    credutl_sid_t sid{};
    bool ok = false;  // neither nobody nor don't-care, and well-formed
    explicit SidKey(const credutl_sid_t* from) {
        if (from == nullptr) return;
        // Read as a signed byte: a stored 200 becomes -56 and fails the range test below instead
        // of passing as a large length. The length counts from the start of the structure, so the
        // shortest valid SID, with no data, has 2.
        int length = static_cast<int8_t>(from->length);
        ok = from->type != CREDUTL_SID_TYPE_NOBODY && from->type != CREDUTL_SID_TYPE_DONTCARE && length >= 2 &&
             length <= CREDUTL_SID_SIZE;
        if (ok) memcpy(&sid, from, static_cast<size_t>(length));
    }
};

// Both placeholder ids are refused as keys; without this, unrelated accounts without an id would
// overwrite each other under one key.
bool id_key_ok(int32_t id) { return id != CREDUTL_ID_DONTCARE && id != CREDUTL_ID_NOBODY; }

// ---------------------------------------------------------------------------
// Per-thread records.
// ---------------------------------------------------------------------------

struct PasswdRecord {
    // What the lookups return a pointer to. The text pointers in entry lead into the buffers of
    // the same record, so a copy of entry alone still refers to this record's texts and changes
    // with them.
    credutl_passwd_sid_t entry;
    char name[kNameBuf];
    char group_name[kNameBuf];
    char gecos[kGecosBuf];
    char home[kHomeBuf];
};

struct GroupRecord {
    credutl_group_sid_t entry;
    char name[kNameBuf];
};

// Hands out the calling thread's record in the given slot, allocating it on first use. A later
// lookup on the same thread that uses the slot overwrites it, so a caller who needs an entry for
// longer must copy the texts as well. If the allocation fails the slot stays null and the next
// call tries again.
PasswdRecord* passwd_record(void* ks_tls_block::*field) {
    ks_tls_block* block = ks_tls_get();
    void*& slot = block->*field;
    if (slot == nullptr) {
        auto* r = static_cast<PasswdRecord*>(stg_alloc(block->area, sizeof(PasswdRecord)));
        if (r == nullptr) return nullptr;
        memset(r, 0, sizeof(*r));
        // The pointers are set once here; later fills only write into the buffers behind them.
        r->entry.user.name = r->name;
        r->entry.group.name = r->group_name;
        r->entry.gecos = r->gecos;
        r->entry.home = r->home;
        slot = r;
    }
    return static_cast<PasswdRecord*>(slot);
}

// Works as passwd_record does, with one text buffer instead of four.
GroupRecord* group_record(void* ks_tls_block::*field) {
    ks_tls_block* block = ks_tls_get();
    void*& slot = block->*field;
    if (slot == nullptr) {
        auto* r = static_cast<GroupRecord*>(stg_alloc(block->area, sizeof(GroupRecord)));
        if (r == nullptr) return nullptr;
        memset(r, 0, sizeof(*r));
        r->entry.name = r->name;
        slot = r;
    }
    return static_cast<GroupRecord*>(slot);
}

credutl_sid_t* sid_record(void* ks_tls_block::*field) {
    ks_tls_block* block = ks_tls_get();
    void*& slot = block->*field;
    // The memory is not cleared here; the callers write a SID into it before they return it.
    if (slot == nullptr) slot = stg_alloc(block->area, sizeof(credutl_sid_t));
    return static_cast<credutl_sid_t*>(slot);
}

// out needs max + 1 bytes. strnlen stops at max, so a text without a terminator is read no further
// than that, and a null text becomes an empty one.
void copy_cut(char* out, const char* text, size_t max) {
    if (text == nullptr) text = "";
    size_t n = strnlen(text, max);
    memcpy(out, text, n);
    out[n] = '\0';
}

// The constant entries of "nobody".
char g_nobody_name[] = "nobody";
char g_nobody_group_name[] = "nobody";
char g_empty_gecos[] = "";
char g_empty_home[] = "";
// One entry shared by all threads and returned as it is, so whoever gets it must not write to it.
// Its SIDs have length 2: length and type, no data.
credutl_passwd_sid_t g_nobody_passwd = {{g_nobody_name, CREDUTL_ID_NOBODY, {2, CREDUTL_SID_TYPE_NOBODY, {}}},
                                        {g_nobody_group_name, CREDUTL_ID_NOBODY, {2, CREDUTL_SID_TYPE_NOBODY, {}}},
                                        g_empty_gecos,
                                        g_empty_home};
char g_nobody_group_text[] = "nobody";
credutl_group_sid_t g_nobody_group = {g_nobody_group_text, CREDUTL_ID_NOBODY, {2, CREDUTL_SID_TYPE_NOBODY, {}}};

bool is_nobody(const char* name) { return strutl_stricoll(name, "nobody") == 0; }

// ---------------------------------------------------------------------------
// Records in the tables.
// ---------------------------------------------------------------------------

bool passwd_fits(const credutl_passwd_sid_t* e) {
    // A text that is too long keeps the entry out of the table; it is not cut, as a cut home would
    // be served later as the real one. build_passwd has already cut its texts to these limits, so
    // the test matters for entries changed afterwards, such as the home set in prime_locked.
    return e != nullptr && e->user.name != nullptr && e->group.name != nullptr && e->gecos != nullptr &&
           e->home != nullptr && strlen(e->user.name) <= NTCREDS_NAME_MAX &&
           strlen(e->group.name) <= NTCREDS_NAME_MAX && strlen(e->gecos) <= NTCREDS_GECOS_MAX &&
           strlen(e->home) <= NTCREDS_HOME_MAX;
}

bool group_fits(const credutl_group_sid_t* g) {
    return g != nullptr && g->name != nullptr && strlen(g->name) <= NTCREDS_NAME_MAX;
}

// The entry must have passed passwd_fits: the texts are copied by their own length, without a
// check against the room between the offsets.
void pack_passwd(const credutl_passwd_sid_t* e, uint8_t* r) {
    // The zeros terminate the texts, which are copied without their terminators, and fill the gaps
    // between fields.
    memset(r, 0, NTCREDS_PASSWD_RECORD_SIZE);
    memcpy(r + kPwName, e->user.name, strlen(e->user.name));
    memcpy(r + kPwUid, &e->user.id, 4);
    memcpy(r + kPwUserSid, &e->user.sid, CREDUTL_SID_SIZE);
    memcpy(r + kPwGroupName, e->group.name, strlen(e->group.name));
    memcpy(r + kPwGid, &e->group.id, 4);
    memcpy(r + kPwGroupSid, &e->group.sid, CREDUTL_SID_SIZE);
    memcpy(r + kPwGecos, e->gecos, strlen(e->gecos));
    memcpy(r + kPwHome, e->home, strlen(e->home));
}

void pack_group(const credutl_group_sid_t* g, uint8_t* r) {
    memset(r, 0, NTCREDS_GROUP_RECORD_SIZE);
    memcpy(r + kGrName, g->name, strlen(g->name));
    memcpy(r + kGrGid, &g->id, 4);
    memcpy(r + kGrSid, &g->sid, CREDUTL_SID_SIZE);
}

// A SID read from a table, which any process of the product writes: a
// length out of range stands for nobody.
void unpack_sid(const uint8_t* from, credutl_sid_t* out) {
    memcpy(out, from, CREDUTL_SID_SIZE);
    int length = static_cast<int8_t>(out->length);
    if (length < 2 || length > CREDUTL_SID_SIZE) *out = CREDUTL_SID_NOBODY;
}

// Fills the buffers of out but not the text pointers of its entry; those are right only in a
// record that came from passwd_record. The maximum lengths bound the reading if a stored text has
// no terminator.
void unpack_passwd(const uint8_t* r, PasswdRecord* out) {
    copy_cut(out->name, reinterpret_cast<const char*>(r + kPwName), NTCREDS_NAME_MAX);
    memcpy(&out->entry.user.id, r + kPwUid, 4);
    unpack_sid(r + kPwUserSid, &out->entry.user.sid);
    copy_cut(out->group_name, reinterpret_cast<const char*>(r + kPwGroupName), NTCREDS_NAME_MAX);
    memcpy(&out->entry.group.id, r + kPwGid, 4);
    unpack_sid(r + kPwGroupSid, &out->entry.group.sid);
    copy_cut(out->gecos, reinterpret_cast<const char*>(r + kPwGecos), NTCREDS_GECOS_MAX);
    copy_cut(out->home, reinterpret_cast<const char*>(r + kPwHome), NTCREDS_HOME_MAX);
}

void unpack_group(const uint8_t* r, GroupRecord* out) {
    copy_cut(out->name, reinterpret_cast<const char*>(r + kGrName), NTCREDS_NAME_MAX);
    memcpy(&out->entry.id, r + kGrGid, 4);
    unpack_sid(r + kGrSid, &out->entry.sid);
}

// Caching is best effort: without a table, or with an entry that does not fit, this returns
// silently, and the lookup that called it still has its answer.
void enter_passwd(Table which, const void* key, const credutl_passwd_sid_t* e) {
    phash_table_t* t = table(which);
    if (t == nullptr || !passwd_fits(e)) return;
    uint8_t r[NTCREDS_PASSWD_RECORD_SIZE];
    pack_passwd(e, r);
    phash_enter(t, key, r, sizeof(r));
}

void enter_group(Table which, const void* key, const credutl_group_sid_t* g) {
    phash_table_t* t = table(which);
    if (t == nullptr || !group_fits(g)) return;
    uint8_t r[NTCREDS_GROUP_RECORD_SIZE];
    pack_group(g, r);
    phash_enter(t, key, r, sizeof(r));
}

void enter_passwd_by_name(const char* name, const credutl_passwd_sid_t* e) {
    NameKey key(name);
    if (key.ok) enter_passwd(NAME_PW, key.bytes, e);
}

void enter_passwd_by_id(int32_t id, const credutl_passwd_sid_t* e) {
    if (id_key_ok(id)) enter_passwd(UID_PW, &id, e);
}

// Enters e under the SID given here, which may differ from e->user.sid: credutl_getpwsid passes
// the SID it was asked for.
void enter_passwd_by_sid(const credutl_sid_t* sid, const credutl_passwd_sid_t* e) {
    SidKey key(sid);
    if (key.ok) enter_passwd(SID_PW, &key.sid, e);
}

void enter_group_by_name(const char* name, const credutl_group_sid_t* g) {
    NameKey key(name);
    if (key.ok) enter_group(NAME_GR, key.bytes, g);
}

void enter_group_by_id(int32_t id, const credutl_group_sid_t* g) {
    if (id_key_ok(id)) enter_group(GID_GR, &id, g);
}

credutl_passwd_sid_t* lookup_passwd(Table which, const void* key) {
    phash_table_t* t = table(which);
    if (t == nullptr) return nullptr;
    uint8_t r[NTCREDS_PASSWD_RECORD_SIZE];
    uint32_t length = sizeof(r);
    // A value of another length cannot be unpacked with these offsets, so it counts as a miss and
    // the caller goes on to the account database.
    if (!phash_lookup(t, key, r, &length) || length != sizeof(r)) return nullptr;
    // Hits use a slot of their own, apart from the one build_passwd fills, so a hit does not
    // disturb an entry built from the database earlier on the same thread.
    PasswdRecord* out = passwd_record(&ks_tls_block::credutl_cache_passwd);
    if (out == nullptr) return nullptr;
    unpack_passwd(r, out);
    return &out->entry;
}

// The group counterpart of lookup_passwd: same length test, and a slot apart from that of
// build_group.
credutl_group_sid_t* lookup_group(Table which, const void* key) {
    phash_table_t* t = table(which);
    if (t == nullptr) return nullptr;
    uint8_t r[NTCREDS_GROUP_RECORD_SIZE];
    uint32_t length = sizeof(r);
    if (!phash_lookup(t, key, r, &length) || length != sizeof(r)) return nullptr;
    GroupRecord* out = group_record(&ks_tls_block::credutl_cache_group);
    if (out == nullptr) return nullptr;
    unpack_group(r, out);
    return &out->entry;
}

// Only tells whether the name is there. It reads into a local buffer and not into a thread record,
// which matters to its callers: their short name still points into such a record.
bool name_table_holds(Table which, const char* name) {
    NameKey key(name);
    phash_table_t* t = table(which);
    if (!key.ok || t == nullptr) return false;
    // Serves both name tables; an account record has room for a group record, since it holds a
    // name, an id and a SID at the same offsets and more after them.
    uint8_t r[NTCREDS_PASSWD_RECORD_SIZE];
    uint32_t length = sizeof(r);
    return phash_lookup(t, key.bytes, r, &length) != 0;
}

// ---------------------------------------------------------------------------
// Entries from the account database.
// ---------------------------------------------------------------------------

int32_t id_of(PSID sid) {
    int32_t id = nt_sid_to_id(sid);
    return id == -1 ? CREDUTL_ID_NOBODY : id;
}

// Fills the calling thread's database record from the account; the result lasts until the next
// build on this thread. Texts over the limits are cut here, so what the caller sees and what the
// tables store agree.
credutl_passwd_sid_t* build_passwd(const nt_account_t* account) {
    PasswdRecord* r = passwd_record(&ks_tls_block::credutl_db_passwd);
    if (r == nullptr) return nullptr;
    copy_cut(r->name, account->name, NTCREDS_NAME_MAX);
    PSID user = const_cast<uint8_t*>(account->sid);
    r->entry.user.id = id_of(user);
    credutl_nt_sid_to_sid(user, &r->entry.user.sid);
    if (account->primary_group != nullptr) {
        PSID group = account->primary_group;
        const nt_group_t* g = nt_get_group_by_sid(group);
        // A primary group that has no group account keeps its id and SID, with an empty name.
        copy_cut(r->group_name, g != nullptr ? g->name : "", NTCREDS_NAME_MAX);
        r->entry.group.id = id_of(group);
        credutl_nt_sid_to_sid(group, &r->entry.group.sid);
    } else {
        // The record is reused, so the group fields of the previous account must be overwritten
        // even when this one has no primary group.
        r->group_name[0] = '\0';
        r->entry.group.id = CREDUTL_ID_NOBODY;
        r->entry.group.sid = CREDUTL_SID_NOBODY;
    }
    copy_cut(r->gecos, account->full_name, NTCREDS_GECOS_MAX);
    copy_cut(r->home, account->home, NTCREDS_HOME_MAX);
    return &r->entry;
}

credutl_group_sid_t* build_group(const nt_group_t* group) {
    GroupRecord* r = group_record(&ks_tls_block::credutl_db_group);
    if (r == nullptr) return nullptr;
    copy_cut(r->name, group->name, NTCREDS_NAME_MAX);
    PSID sid = const_cast<uint8_t*>(group->sid);
    r->entry.id = id_of(sid);
    credutl_nt_sid_to_sid(sid, &r->entry.sid);
    return &r->entry;
}

// The account of a user id; entered under its SID, and under the id when asked.
credutl_passwd_sid_t* passwd_by_uid(credutl_uid_t uid, bool enter_id) {
    // Goes from id to SID to account. Placeholder ids stop here, before the conversion, and give
    // null.
    PSID sid = nullptr;
    if (!id_key_ok(uid) || ntx_uid_to_sid(static_cast<uint32_t>(uid), &sid) != 0) return nullptr;
    const nt_account_t* account = nt_get_account_by_sid(sid);
    // Released before the result is tested, so that the failing path does not leak it.
    FreeSid(sid);
    if (account == nullptr) return nullptr;
    credutl_passwd_sid_t* e = build_passwd(account);
    if (e == nullptr) return nullptr;
    enter_passwd_by_sid(&e->user.sid, e);
    // credutl_getpwuid asks for this; credutl_getpwsid, which worked the id out from a SID, does
    // not.
    if (enter_id) enter_passwd_by_id(uid, e);
    return e;
}

// Same path as passwd_by_uid, over the group lookups: id to SID to group, entered under the SID
// found and, on request, under the id.
credutl_group_sid_t* group_by_gid(credutl_gid_t gid, bool enter_id) {
    PSID sid = nullptr;
    if (!id_key_ok(gid) || ntx_gid_to_sid(static_cast<uint32_t>(gid), &sid) != 0) return nullptr;
    const nt_group_t* group = nt_get_group_by_sid(sid);
    FreeSid(sid);
    if (group == nullptr) return nullptr;
    credutl_group_sid_t* g = build_group(group);
    if (g == nullptr) return nullptr;
    SidKey key(&g->sid);
    if (key.ok) enter_group(SID_GR, &key.sid, g);
    if (enter_id) enter_group_by_id(gid, g);
    return g;
}

// These SIDs have no entry: the lookups by SID answer null for them, while the name "nobody" does
// get the constant entry from the lookups by name.
bool is_placeholder(const credutl_sid_t* sid) {
    return sid == nullptr || sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE;
}

// ---------------------------------------------------------------------------
// Priming.
// ---------------------------------------------------------------------------

std::atomic<bool> g_primed{false};
// Held while prime_locked runs. The code under it uses the lookups by SID, which do not prime; the
// lookups by name call ntcreds_prime_caches and would come back to this mutex.
tvthread_mutex_t g_prime_mu = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);

// "DOM\bob" gives "bob", a pointer into the same text and valid only as long as that is; a name
// without a backslash gives null.
const char* short_name_of(const char* name) {
    const char* slash = strchr(name, '\\');
    return slash != nullptr ? slash + 1 : nullptr;
}

// The lookup itself enters the group under its SID and id; what is left to do here is the entry
// under the short name, or a "nobody" entry when there is no such group.
void prime_group(const credutl_sid_t* sid) {
    const credutl_group_sid_t* g = credutl_getgrsid(sid);
    if (g == nullptr) {
        // No group account: remember the SID as "nobody" with its id.
        credutl_group_sid_t nobody{};
        nobody.name = g_nobody_group_text;
        nobody.id = CREDUTL_ID_NOBODY;
        nobody.sid = *sid;
        if (sid->type == CREDUTL_SID_TYPE_NT) {
            uint8_t nt[kNtSidBuf];
            credutl_sid_to_nt_sid(sid, sizeof(nt), nt);
            nobody.id = id_of(nt);
        }
        // Turns later lookups of this SID into hits, sparing a search of the account database that
        // would fail again. The id entry after it is skipped when the SID has no id.
        ntcreds_update_getgrsid_cache(sid, &nobody);
        enter_group_by_id(nobody.id, &nobody);
        return;
    }
    const char* short_name = short_name_of(g->name);
    // A group already known by this short name keeps its entry, so the first one entered wins.
    if (short_name == nullptr || is_nobody(short_name) || name_table_holds(NAME_GR, short_name)) return;
    // Only the key is the short name; the value keeps the full one, so looking up "staff" can
    // return an entry named "DOM\staff".
    credutl_group_sid_t copy = *g;
    char name[kNameBuf];
    copy_cut(name, short_name, NTCREDS_NAME_MAX);
    enter_group_by_name(name, &copy);
}

// Enters the process user and its groups under their short names, so that a lookup without the
// domain part finds them. Runs with g_prime_mu held.
void prime_locked() {
    credutl_whole_credentials_t whole{};
    // Returning before g_primed is set, here or when the user has no account, makes the next
    // lookup by name try again.
    if (credutl_get_whole_credentials(&whole) != 0) return;
    const credutl_passwd_sid_t* user = credutl_getpwsid(&whole.user);
    if (user == nullptr) {
        credutl_free_whole_credentials(&whole);
        return;
    }
    // Set before the tables are filled: from here on priming is not repeated, even if an entry
    // below cannot be stored. Other threads may now look up names while the filling goes on; at
    // worst they miss and ask the account database.
    g_primed.store(true, std::memory_order_release);
    // A user without a domain part, or one whose short name some process
    // already entered, leaves the tables as they are.
    const char* short_name = short_name_of(user->user.name);
    // The groups depend on this test too: if another process has already entered "bob", neither
    // the user nor the groups are entered again.
    if (short_name != nullptr && !is_nobody(short_name) && !name_table_holds(NAME_PW, short_name)) {
        // The copy takes the process's home directory without changing the thread's record. If
        // that directory cannot be had, the account's own home stays.
        credutl_passwd_sid_t copy = *user;
        char name[kNameBuf];
        copy_cut(name, short_name, NTCREDS_NAME_MAX);
        char home[NT_HOME_DIR_SIZE];
        if (nt_get_home_dir(home, sizeof(home)) != nullptr) copy.home = home;
        // A home directory longer than the record's slot keeps the entry out.
        enter_passwd_by_name(name, &copy);
        credutl_sid_t primary = whole.group;
        prime_group(&primary);
        for (uint32_t i = 0; i < whole.ngroups; ++i) {
            credutl_sid_t group = whole.groups[i];
            prime_group(&group);
        }
    }
    credutl_free_whole_credentials(&whole);
}

// ---------------------------------------------------------------------------
// Dump.
// ---------------------------------------------------------------------------

void print_passwd_line(const uint8_t* r) {
    // A local record, not one from passwd_record: the text pointers in its entry are null, so the
    // texts are printed from the buffers.
    PasswdRecord p{};
    unpack_passwd(r, &p);
    // Two buffers, because both SIDs are turned into text within the same printf call.
    char user_sid[CREDUTL_SID_STR_SIZE], group_sid[CREDUTL_SID_STR_SIZE];
    printf("User: %s UID: %d (0x%x) %s Group: %s GID: %d (0x%x) %s Gecos: %s Home: %s\n", p.name, p.entry.user.id,
           static_cast<unsigned>(p.entry.user.id), credutl_sid_to_str(&p.entry.user.sid, user_sid), p.group_name,
           p.entry.group.id, static_cast<unsigned>(p.entry.group.id), credutl_sid_to_str(&p.entry.group.sid, group_sid),
           p.gecos, p.home);
}

// Prints the title, then one line for each entry. A table that cannot be opened prints as empty.
void dump_table(Table which) {
    printf("%s\n", kTables[which].title);
    phash_table_t* t = table(which);
    // Sized for the largest key, a name, and the larger of the two records, so one pair of buffers
    // serves all six tables.
    uint8_t key[kNameKey];
    uint8_t value[NTCREDS_PASSWD_RECORD_SIZE];
    // Starts at null and is carried from call to call by phash_next, which keeps the place in the
    // table.
    phash_cursor_t* cursor = nullptr;
    bool any = false;
    char text[CREDUTL_SID_STR_SIZE];
    while (t != nullptr && phash_next(t, &cursor, key, sizeof(key), value, sizeof(value))) {
        any = true;
        const bool passwd = which == UID_PW || which == NAME_PW || which == SID_PW;
        // The key as text.
        if (which == UID_PW || which == GID_GR) {
            int32_t id;
            memcpy(&id, key, 4);
            printf("    %d (0x%x) -> ", id, static_cast<unsigned>(id));
        } else if (which == NAME_PW || which == NAME_GR) {
            // The table is shared with other processes, so the terminator is set here and not
            // taken for granted before the key is printed as text.
            key[kNameKey - 1] = 0;
            printf("    %s -> ", reinterpret_cast<char*>(key));
        } else {
            credutl_sid_t sid;
            // Also checks the length of the key, so a malformed one prints as nobody.
            unpack_sid(key, &sid);
            printf("    %s -> ", credutl_sid_to_str(&sid, text));
        }
        if (passwd) {
            print_passwd_line(value);
        } else {
            GroupRecord g{};
            unpack_group(value, &g);
            printf("%s GID: %d (0x%x) %s\n", g.name, g.entry.id, static_cast<unsigned>(g.entry.id),
                   credutl_sid_to_str(&g.entry.sid, text));
        }
    }
    if (!any) printf("    Empty\n");
    printf("\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// The process's identities.
// ---------------------------------------------------------------------------

credutl_sid_t* credutl_getusid() {
    // The result is the thread's own record, written anew on each call, so callers who keep it
    // copy it.
    credutl_sid_t* out = sid_record(&ks_tls_block::credutl_usid);
    PSID sid = nullptr;
    // On failure the shared constant is returned, with its const cast away; writing through the
    // result is not allowed.
    if (out == nullptr || !nt_get_process_user_sid(&sid)) return const_cast<credutl_sid_t*>(&CREDUTL_SID_NOBODY);
    credutl_nt_sid_to_sid(sid, out);
    return out;
}

// Same rules as credutl_getusid, with a slot of its own, so both results can be held at once.
credutl_sid_t* credutl_getgsid() {
    credutl_sid_t* out = sid_record(&ks_tls_block::credutl_gsid);
    PSID sid = nullptr;
    if (out == nullptr || !nt_get_primary_group_sid(&sid)) return const_cast<credutl_sid_t*>(&CREDUTL_SID_NOBODY);
    credutl_nt_sid_to_sid(sid, out);
    return out;
}

// Follows the manner of getgroups: the number of groups stored, or -1 with errno set to EINVAL,
// ENOMEM or EACCES. A count of 0 returns the number of groups without storing any.
int credutl_getgroups(int count, credutl_sid_t* groups) {
    if (count < 0 || (count > 0 && groups == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) {
        // TORVANE_GRP_LIMIT is not applied here, so a call with the count returned may store fewer
        // groups than that.
        int n = nt_get_group_list(0, nullptr);
        if (n < 0) errno = EACCES;
        return n;
    }
    PSID small[CREDUTL_MAX_GROUPS];
    PSID* list = small;
    // Up to CREDUTL_MAX_GROUPS the list lives on the stack; a longer one comes from malloc and is
    // freed below on success and failure alike.
    if (count > CREDUTL_MAX_GROUPS) {
        list = static_cast<PSID*>(malloc(static_cast<size_t>(count) * sizeof(PSID)));
        if (list == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    int n = nt_get_group_list(count, list);
    if (n < 0) {
        errno = EACCES;
    } else {
        // Of 12 groups, a limit of 5 leaves the first 5, 0 leaves none, and 20 or -1 changes
        // nothing.
        char limit[256];
        long value = 0;
        // A negative limit would read as a failure: only a count can cut.
        if (nt_getenv("TORVANE_GRP_LIMIT", limit, sizeof(limit), nullptr) != nullptr &&
            strutl_strtol(limit, 10, &value) == 0 && value >= 0 && value < n)
            n = static_cast<int>(value);
        for (int i = 0; i < n; ++i) credutl_nt_sid_to_sid(list[i], &groups[i]);
    }
    if (list != small) free(list);
    return n;
}

// ---------------------------------------------------------------------------
// Accounts.
// ---------------------------------------------------------------------------

credutl_passwd_sid_t* credutl_getpwnam(const char* name) {
    if (name == nullptr) return nullptr;
    // Must come before the table is read: it is what puts the short names of the process user and
    // its groups there.
    ntcreds_prime_caches();
    NameKey key(name);
    if (key.ok) {
        if (credutl_passwd_sid_t* hit = lookup_passwd(NAME_PW, key.bytes)) return hit;
    }
    credutl_passwd_sid_t* e;
    if (is_nobody(name)) {
        // The constant entry is cached under the name only; its id and SID are placeholders and
        // make no keys.
        e = &g_nobody_passwd;
    } else {
        const nt_account_t* account = nt_get_account_by_name(name);
        if (account == nullptr) return nullptr;
        e = build_passwd(account);
        if (e == nullptr) return nullptr;
        enter_passwd_by_id(e->user.id, e);
        enter_passwd_by_sid(&e->user.sid, e);
    }
    // The key is the name as the caller wrote it, which need not be the account's own name. A name
    // that is not found is not remembered, so it is searched for again next time.
    enter_passwd_by_name(name, e);
    return e;
}

credutl_passwd_sid_t* credutl_getpwuid(credutl_uid_t uid) {
    // For a placeholder id the table is skipped, and passwd_by_uid then returns null.
    if (id_key_ok(uid)) {
        if (credutl_passwd_sid_t* hit = lookup_passwd(UID_PW, &uid)) return hit;
    }
    return passwd_by_uid(uid, true);
}

// An NT SID is searched for directly; any other type is first turned into a user id and resolved
// through that.
credutl_passwd_sid_t* credutl_getpwsid(const credutl_sid_t* sid) {
    if (is_placeholder(sid)) return nullptr;
    SidKey key(sid);
    if (key.ok) {
        if (credutl_passwd_sid_t* hit = lookup_passwd(SID_PW, &key.sid)) return hit;
    }
    credutl_passwd_sid_t* e;
    if (sid->type == CREDUTL_SID_TYPE_NT) {
        uint8_t nt[kNtSidBuf];
        credutl_sid_to_nt_sid(sid, sizeof(nt), nt);
        const nt_account_t* account = nt_get_account_by_sid(nt);
        if (account == nullptr) return nullptr;
        e = build_passwd(account);
        if (e == nullptr) return nullptr;
        enter_passwd_by_id(e->user.id, e);
    } else {
        credutl_uid_t uid = credutl_sid_to_uid(sid);
        if (!id_key_ok(uid)) return nullptr;
        e = passwd_by_uid(uid, false);
        if (e == nullptr) return nullptr;
    }
    // For a SID that is not of NT type, passwd_by_uid has entered the account under its own SID;
    // this adds the form asked for, so next time either one is a hit.
    enter_passwd_by_sid(sid, e);
    return e;
}

// ---------------------------------------------------------------------------
// Groups.
// ---------------------------------------------------------------------------

credutl_group_sid_t* credutl_getgrnam(const char* name) {
    if (name == nullptr) return nullptr;
    ntcreds_prime_caches();
    NameKey key(name);
    if (key.ok) {
        if (credutl_group_sid_t* hit = lookup_group(NAME_GR, key.bytes)) return hit;
    }
    credutl_group_sid_t* g;
    if (is_nobody(name)) {
        g = &g_nobody_group;
    } else {
        // Groups only: a user-private group shares its name with its user.
        const nt_group_t* group = nt_get_group_by_name(name);
        if (group == nullptr) return nullptr;
        g = build_group(group);
        if (g == nullptr) return nullptr;
        enter_group_by_id(g->id, g);
        ntcreds_update_getgrsid_cache(&g->sid, g);
    }
    enter_group_by_name(name, g);
    return g;
}

// Does not prime, as the short names priming adds play no part in a lookup by id.
credutl_group_sid_t* credutl_getgrgid(credutl_gid_t gid) {
    if (id_key_ok(gid)) {
        if (credutl_group_sid_t* hit = lookup_group(GID_GR, &gid)) return hit;
    }
    return group_by_gid(gid, true);
}

// A result does not prove that the group exists: for a SID without a group account, prime_group
// may have left an entry named "nobody" that carries the real SID and id.
credutl_group_sid_t* credutl_getgrsid(const credutl_sid_t* sid) {
    if (is_placeholder(sid)) return nullptr;
    SidKey key(sid);
    if (key.ok) {
        if (credutl_group_sid_t* hit = lookup_group(SID_GR, &key.sid)) return hit;
    }
    credutl_group_sid_t* g;
    if (sid->type == CREDUTL_SID_TYPE_NT) {
        uint8_t nt[kNtSidBuf];
        credutl_sid_to_nt_sid(sid, sizeof(nt), nt);
        const nt_group_t* group = nt_get_group_by_sid(nt);
        if (group == nullptr) return nullptr;
        g = build_group(group);
        if (g == nullptr) return nullptr;
        enter_group_by_id(g->id, g);
    } else {
        credutl_gid_t gid = credutl_sid_to_gid(sid);
        if (!id_key_ok(gid)) return nullptr;
        // The id is not entered here, since it was only derived from the SID; group_by_gid still
        // enters the group under its own SID.
        g = group_by_gid(gid, false);
        if (g == nullptr) return nullptr;
    }
    ntcreds_update_getgrsid_cache(sid, g);
    return g;
}

// Stores group under sid, whatever SID the group itself carries. Placeholder or malformed SIDs and
// a null group are ignored.
void ntcreds_update_getgrsid_cache(const credutl_sid_t* sid, const credutl_group_sid_t* group) {
    SidKey key(sid);
    if (key.ok) enter_group(SID_GR, &key.sid, group);
}

void ntcreds_dump_cache() {
    // Opens all the tables before the first line is printed.
    for (int i = 0; i < TABLE_COUNT; ++i) table(static_cast<Table>(i));
    for (int i = 0; i < TABLE_COUNT; ++i) dump_table(static_cast<Table>(i));
}

// Cheap once priming is done: a single atomic load. The flag is tested again under the mutex
// because another thread may have finished priming while this one waited.
void ntcreds_prime_caches() {
    if (g_primed.load(std::memory_order_acquire)) return;
    tvthread_lock_guard guard(&g_prime_mu);
    if (!g_primed.load(std::memory_order_acquire)) prime_locked();
}
