// Records, keys and sets inside the engine: the byte layout of record slots,
// set and member pointers and key nodes, the numbers that name schema
// objects, field values (comparison, key forms, writing), and the record,
// key and set operations the entry points share. Everything here works on
// the selected database of the current task. Internal to lib/dbengine.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/dbengine/dbe_int.h"

// Record slot: identifier, own address, stamps of time-stamped types, then the
// optional-key bitmap, set pointers, member pointers and the data fields.
enum : int {
    REC_RID = 0,
    REC_ADDR = 2,
    REC_CTIME = 6,
    REC_UTIME = 10,
    REC_HEADER = 6,
    REC_STAMPS = 8,
};
constexpr uint16_t RID_TYPE = 0x3FFF;
constexpr uint16_t RID_LOCK = 0x4000;
constexpr uint16_t RID_DELETED = 0x8000;

// Set pointer (in the owner) and member pointer (in the member).
enum : int {
    SP_COUNT = 0,
    SP_FIRST = 4,
    SP_LAST = 8,
    SP_STAMP = 12,
    MP_OWNER = 0,
    MP_PREV = 4,
    MP_NEXT = 8,
};

// Key node: stamp, key count, key slots; pointer i (0..n) lies at
// ND_SLOTS + i * slot size, the last one where slot n would begin.
// Key slot: child pointer, key number, value, then the record's address.
enum : int {
    ND_COUNT = 4,
    ND_SLOTS = 6,
    KS_CHILD = 0,
    KS_KEYNO = 4,
    KS_VALUE = 6,
};

// Change kinds of record slots and key nodes for the transaction journal.
enum : int {
    DBE_CHG_SLOT = 1,
    DBE_CHG_NODE = 2,
};

// --- Numbers of the selected database -----------------------------------------
// The joined index of a record type (10000 on; DB_E_INVALID_RECORD at 401), a
// set (20000 on; DB_E_INVALID_SET at 400) or a field (record * 1000 + field;
// DB_E_INVALID_FIELD at 402). The field part must lie below its record's field
// count.
int dbe_rec_index(int rectype, int* rt);
int dbe_set_index(int set, int* s);
int dbe_fld_index(int field, int* fld);
// DB_OKAY when the address names a slot of a data file of the selected
// database below the file's next free slot, else DB_E_INVALID_ADDR; the
// status of a page zero that cannot be read.
int dbe_addr_check(DB_ADDR addr);
// The absolute file index of a database-relative file number.
int dbe_db_file(int fno);

// --- Record images ---------------------------------------------------------------
// A copy of one record slot. Operations read slots into images, change the
// images, and write them back whole, so that nothing keeps a pointer into a
// page that the cache may replace.
// The bytes of a slot image: held in place up to kInline bytes (no
// allocation per record read), on the heap beyond.
class dbe_slot_bytes {
public:
    dbe_slot_bytes() = default;
    dbe_slot_bytes(const dbe_slot_bytes& o) { assign(o.data(), o.data() + o.size()); }
    dbe_slot_bytes& operator=(const dbe_slot_bytes& o) {
        if (this != &o) {
            assign(o.data(), o.data() + o.size());
        }
        return *this;
    }
    dbe_slot_bytes& operator=(const std::vector<uint8_t>& v) {
        assign(v.data(), v.data() + v.size());
        return *this;
    }
    operator std::vector<uint8_t>() const { return std::vector<uint8_t>(data(), data() + size()); }

    void assign(const uint8_t* first, const uint8_t* last) {
        const size_t n = size_t(last - first);
        if (n > kInline && n > heap_.size()) {
            heap_.resize(n);
        }
        size_ = n;
        if (n != 0) {
            std::memmove(data(), first, n);
        }
    }
    uint8_t* data() { return size_ > kInline ? heap_.data() : inline_; }
    const uint8_t* data() const { return size_ > kInline ? heap_.data() : inline_; }
    size_t size() const { return size_; }
    uint8_t& operator[](size_t i) { return data()[i]; }
    const uint8_t& operator[](size_t i) const { return data()[i]; }
    bool operator==(const std::vector<uint8_t>& v) const {
        return v.size() == size_ && (size_ == 0 || std::memcmp(v.data(), data(), size_) == 0);
    }

private:
    static constexpr size_t kInline = 256;
    uint8_t inline_[kInline];
    std::vector<uint8_t> heap_;
    size_t size_ = 0;
};

inline bool operator==(const std::vector<uint8_t>& v, const dbe_slot_bytes& b) { return b == v; }

struct dbe_rec {
    DB_ADDR addr = 0;
    int rt = -1;       // joined record-type index
    dbe_slot_bytes b;  // the slot
};

// Reads a live record: 0; DB_DELETED when the slot is deleted;
// DB_E_INVALID_ADDR for an address that names no slot or a slot holding another
// address; DB_E_INVALID_RECORD for a type beyond the database's.
// Both are reported at loc unless loc is 0.
int dbe_rec_read(DB_ADDR addr, dbe_rec* r, int loc);
// Writes the image back into its slot through the page cache.
int dbe_rec_write(const dbe_rec& r);

uint16_t dbe_rid(const uint8_t* slot);
bool dbe_rec_stamped(int rt);
// The update stamp of a record image (0 for types without stamps).
uint32_t dbe_rec_utime(const dbe_rec& r);
// A new stamp of the file that holds the record type's records.
int dbe_new_stamp(int file, uint32_t* stamp);

// --- Field values ------------------------------------------------------------------
// Makes every field's comparison plan (at open, once the dictionary tables
// are joined): the field's type, array, group elements or key components
// unrolled into element comparisons. DB_E_NO_MEMORY.
int dbe_cmp_plans();
// Compares two values of a field laid out as the field is (a compound key in
// its stored form): <0, 0, >0.
int dbe_fldcmp(int fld, const uint8_t* a, const uint8_t* b);
// The same through a plan of dbe_cmp_plans.
int dbe_plancmp(const std::vector<dbe_cmp_op>& plan, const uint8_t* a, const uint8_t* b);
// The stored key value of a key field of a record image (f.len bytes):
// strings up to their end and zero-filled, compound keys assembled with their
// descending components transformed.
void dbe_key_build(int fld, const uint8_t* slot, uint8_t* out);
// The stored form of a key value a caller gives (a compound key in its layout
// with plain components), and back.
void dbe_key_from_plain(int fld, const uint8_t* plain, uint8_t* out);
void dbe_key_to_plain(int fld, const uint8_t* stored, uint8_t* out);
// A compound key assembled from a record image with plain components.
void dbe_key_plain_of(int fld, const uint8_t* slot, uint8_t* out);
// Stores a value into a field of a record image as a write does (strings up
// to their end and padded with NUL, groups element by element).
void dbe_field_store(int fld, uint8_t* slot, const uint8_t* value);
// Whether a record image holds the key of a key field: always for a plain
// key, for an optional key while its bit is set.
bool dbe_key_stored(int fld, const uint8_t* slot);
bool dbe_key_optional(int fld);
void dbe_opt_bit_set(int fld, uint8_t* slot, bool on);
// The group a field is an element of, or -1.
int dbe_group_of(int fld);

// --- Keys ------------------------------------------------------------------------
// Where dbe_key_lookup found no key of a unique field's value: an insertion of
// that value goes there as long as the key file did not change in between.
struct dbe_key_hint {
    int fld = -1;
    int file = -1;
    uint32_t changes = 0;  // the file's changes when the search ran
    int status = 0;
    int level = 0;
    std::array<dbe_key_scan::step, DBE_KEY_LEVELS> path{};
};

// Inserts the key (field, stored value, address): DB_E_SYSTEM (426) when it
// exists. hint: a search of dbe_key_lookup for the value that found none.
int dbe_key_insert(int fld, const uint8_t* value, DB_ADDR addr, const dbe_key_hint* hint = nullptr);
// Deletes it: 2 when it is not there.
int dbe_key_delete(int fld, const uint8_t* value, DB_ADDR addr);
// Whether any record holds the value in the field's key: 0 found, 2 not.
// Leaves every scan as it is; when not found and hint is given, it receives
// where the value's key would go.
int dbe_key_lookup(int fld, const uint8_t* value, dbe_key_hint* hint = nullptr);
// Marks every scan that stands on or between keys to be found again (the
// files changed under it).
void dbe_key_mark_all();
// Builds the scans at open; frees them and the remembered key values at close.
int dbe_keys_open();
void dbe_keys_close();

// --- Sets ------------------------------------------------------------------------
// The member-table index of the record type in the set, or -1.
int dbe_member_index(int set, int rt);
// Connects member under owner in the set's order ('n': after `after`, or
// first when it is 0 or not in the owner's chain). The records' links, count
// and set stamp change; the task's currency does not.
int dbe_set_connect(int set, DB_ADDR member, DB_ADDR owner, DB_ADDR after);
// Disconnects a connected member; *next receives the member that followed it.
int dbe_set_disconnect(int set, DB_ADDR member, DB_ADDR* next);
// Compares two members of a set (record types and slot images) by their
// sort fields: <0, 0, >0.
int dbe_sort_cmp(int set, int rt_a, const uint8_t* a, int rt_b, const uint8_t* b);
// Moves a connected member to its place in a sorted set after its sort field
// changed (a disconnect and a connect under the same owner).
int dbe_set_resort(int set, DB_ADDR member);

// --- Owners as records (for the set calls) -----------------------------------------
// d_csoread and d_csowrite on the set's current owner (DB_E_NO_CURRENT_OWNER
// without one).
int dbe_owner_field_read(DB_ADDR owner, int field, void* data);
int dbe_owner_field_write(DB_ADDR owner, int field, const void* data, uint32_t* stamp);
// The update stamp of a record (0 when it cannot be read or has none).
int dbe_record_stamp(DB_ADDR addr, uint32_t* stamp);

// --- Currency and the journal ---------------------------------------------------
// Makes addr the current record with its update stamp.
void dbe_make_current(DB_ADDR addr, uint32_t stamp);
// Drops every currency that names addr (the record was deleted).
void dbe_forget_record(DB_ADDR addr);
// Records a change of bytes of a database file for the journal (option 256
// inside a transaction).
int dbe_note_change(int file, int64_t offset, const uint8_t* bytes, int length, int kind);
