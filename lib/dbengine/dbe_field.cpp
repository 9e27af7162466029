// Numbers of schema objects and field values: comparison, the stored forms of
// keys and compound keys, and how a write stores a value.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

namespace {

// Takes an index into the task's joined field table, not a database-relative number, and does not
// check its range; callers get theirs from dbe_fld_index or from other table entries.
const dbe_field_entry& field(int fld) { return dbe_task()->fields[size_t(fld)]; }

// A string has exactly one dimension. A lone char (no dimension) and a two-dimensional array
// (is_bytes) are handled apart, since they have no end mark to look for.
bool is_string(const dbe_field_entry& f) { return f.type == 'c' && f.dims[0] != 0 && f.dims[1] == 0; }

bool is_bytes(const dbe_field_entry& f) { return f.type == 'c' && f.dims[1] != 0; }

template <typename T>
int sign_of(T a, T b) {
    // Two comparisons instead of a subtraction, which could overflow, for instance with
    // -2147483648 and 1. A NaN is neither below nor above anything, so it gives 0 and counts as
    // equal.
    return a < b ? -1 : (b < a ? 1 : 0);
}

float get_float(const uint8_t* p) {
    // The bits move over unchanged. A cast would convert the number instead and make 1065353216
    // out of the bits 0x3F800000, which stand for 1.0.
    const uint32_t u = dbe_get_u32(p);
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

double get_double(const uint8_t* p) {
    // The low half lies at p and the high half at p + 4, the order put_double writes. Each half is
    // widened before the shift, because a 32-bit value cannot be shifted by 32.
    const uint64_t u = uint64_t(dbe_get_u32(p)) | uint64_t(dbe_get_u32(p + 4)) << 32;
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

void put_float(uint8_t* p, float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    dbe_put_u32(p, u);
}

void put_double(uint8_t* p, double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    dbe_put_u32(p, uint32_t(u));
    dbe_put_u32(p + 4, uint32_t(u >> 32));
}

// A string copied up to its end (at most n bytes) and zero-filled.
void copy_string(uint8_t* out, const uint8_t* in, int n) {
    // Without a NUL in the first n bytes len is n: nothing is filled and the copy has no
    // terminator. Input after the NUL is not read, so a caller's buffer may be shorter than n.
    const size_t len = strnlen(reinterpret_cast<const char*>(in), size_t(n));
    std::memcpy(out, in, len);
    std::memset(out + len, 0, size_t(n) - len);
}

// A descending component is stored so that ascending comparison of the
// stored bytes gives its order from high to low.
void flip(const dbe_field_entry& c, uint8_t* p) {
    // Negation reverses the order of floats. Other types are complemented, which reverses both
    // signed and unsigned order and cannot overflow: as integers 5 and 7 become -6 and -8, so 7
    // sorts first. Applying either twice gives the value back, on which dbe_key_to_plain relies.
    switch (c.type) {
    case 'f': put_float(p, -get_float(p)); return;
    case 'F': put_double(p, -get_double(p)); return;
    default:
        for (int i = 0; i < c.len; ++i) {
            p[i] = static_cast<uint8_t>(~p[i]);
        }
        // A complemented string has no end; its last byte ends it.
        if (c.type == 'c' && c.dims[0] > 1 && c.dims[1] == 0) {
            // "ab" in a 5-byte field is 61 62 00 00 00 and becomes 9E 9D FF FF 00. The former fill
            // is now high, so by bytes "ab" follows "abc", as descending order wants.
            p[c.len - 1] = 0;
        }
        return;
    }
}

// Copies one plain value in its stored form (strings up to their end).
void copy_value(const dbe_field_entry& f, uint8_t* out, const uint8_t* in) {
    // Bytes after a string's NUL may be leftovers of an earlier value; zero-filling them gives
    // equal strings equal stored bytes.
    if (is_string(f)) {
        copy_string(out, in, f.len);
    } else {
        std::memcpy(out, in, size_t(f.len));
    }
}

// The key components of a compound key: entries from its first one on that
// name it (the dictionary check keeps them together).
template <typename Fn>
void each_component(int fld, Fn fn) {
    const db_task_ctx* ctx = dbe_task();
    // For a compound key ptr is an index into keycomps, not a slot offset. The scan ends at the
    // first entry of another key, or at the table's end for the last key.
    for (size_t k = size_t(field(fld).ptr); k < ctx->keycomps.size() && ctx->keycomps[k].key_fld == fld; ++k) {
        fn(ctx->keycomps[k]);
    }
}

// The elements of a group: the fields after it flagged as group elements.
template <typename Fn>
void each_element(int fld, Fn fn) {
    const db_task_ctx* ctx = dbe_task();
    // The record test stops the walk at the record's last field even if the next record's first
    // field carries the element flag.
    for (size_t e = size_t(fld) + 1;
         e < ctx->fields.size() && (ctx->fields[e].flags & DBFLD_GROUP_ELEMENT) && ctx->fields[e].rec == field(fld).rec;
         ++e) {
        fn(int(e));
    }
}

// Kinds of element comparisons.
enum : uint8_t {
    CMP_BYTES,   // unsigned bytes over len
    CMP_STRING,  // a string of at most len bytes (through the country table when loaded)
    CMP_CHAR,
    CMP_UCHAR,
    CMP_I16,
    CMP_U16,
    CMP_I32,
    CMP_U32,  // also database addresses: file number, then slot
    CMP_F32,
    CMP_F64,
};

// Appends the comparisons of a field's values at offset `at` of the values,
// in the order they decide: array elements, group elements within each group
// element, key components.
void plan_of(int fld, int at, std::vector<dbe_cmp_op>* out) {
    // Groups and compound keys recurse, so the finished plan is a flat list and comparing needs no
    // look at the schema. A descending component gets the same operation as an ascending one,
    // because flip has already reversed its stored value.
    const dbe_field_entry& f = field(fld);
    switch (f.type) {
    case 'c':
        if (is_bytes(f)) {
            out->push_back({CMP_BYTES, at, f.len});
        } else if (is_string(f)) {
            out->push_back({CMP_STRING, at, f.len});
        } else {
            out->push_back({uint8_t((f.flags & DBFLD_UNSIGNED) ? CMP_UCHAR : CMP_CHAR), at, 1});
        }
        return;
    case 'g': {
        const int count = dbd_element_count(f);
        // The length covers all repetitions: 24 bytes with 3 elements give a stride of 8. A member
        // 4 bytes into the group is then compared at 4, 12 and 20 from the group's start.
        const int stride = f.len / (count > 0 ? count : 1);
        for (int i = 0; i < count; ++i) {
            each_element(fld, [&](int e) { plan_of(e, at + i * stride + field(e).ptr - f.ptr, out); });
        }
        return;
    }
    case 'k': each_component(fld, [&](const dbe_keycomp_entry& k) { plan_of(k.fld, at + k.ptr, out); }); return;
    default: break;
    }
    const bool unsig = (f.flags & DBFLD_UNSIGNED) != 0;
    uint8_t kind;
    switch (f.type) {
    case 's': kind = unsig ? CMP_U16 : CMP_I16; break;
    case 'i':
    case 'l': kind = unsig ? CMP_U32 : CMP_I32; break;
    case 'f': kind = CMP_F32; break;
    case 'F': kind = CMP_F64; break;
    case 'd': kind = CMP_U32; break;
    default:
        // A type without an order compares equal.
        return;
    }
    const int size = dbd_type_size(f.type);
    const int count = dbd_element_count(f);
    // An 's' field of dimension 3 at offset 10 gives operations at 10, 12 and 14, so the first
    // differing element decides.
    for (int i = 0; i < count; ++i) {
        out->push_back({kind, at + i * size, size});
    }
}

}  // namespace

// --- Numbers -----------------------------------------------------------------------

int dbe_rec_index(int rectype, int* rt) {
    // Turns a record number of the selected database into an index of the joined tables by adding
    // the database's base. On an error *rt keeps its old value.
    const dbe_db_entry& db = dbe_task()->seldb();
    const int r = rectype - DB_RECMARK;
    if (r < 0 || r >= db.records) {
        return db_err(DB_E_INVALID_RECORD, 401, "record type %d", rectype);
    }
    *rt = db.rec_base + r;
    return DB_OKAY;
}

// Works as dbe_rec_index does, with the set mark and the set base.
int dbe_set_index(int set, int* s) {
    const dbe_db_entry& db = dbe_task()->seldb();
    const int i = set - DB_SETMARK;
    if (i < 0 || i >= db.sets) {
        return db_err(DB_E_INVALID_SET, 400, "set %d", set);
    }
    *s = db.set_base + i;
    return DB_OKAY;
}

int dbe_fld_index(int fldno, int* fld) {
    const db_task_ctx* ctx = dbe_task();
    const dbe_db_entry& db = ctx->seldb();
    // The quotient is the record number within the database, the remainder the field's position in
    // that record. A negative number must be refused explicitly, since division truncates towards
    // zero and a small one would pass as record 0.
    const int r = fldno / DB_FLDMARK;
    const int f = fldno % DB_FLDMARK;
    if (fldno < 0 || r >= db.records) {
        return db_err(DB_E_INVALID_FIELD, 402, "field %d", fldno);
    }
    const dbe_record_entry& rec = ctx->records[size_t(db.rec_base + r)];
    // A field part beyond its record's fields would name another record's
    // field.
    if (f >= rec.fields) {
        return db_err(DB_E_INVALID_FIELD, 402, "field %d", fldno);
    }
    *fld = rec.first_fld + f;
    return DB_OKAY;
}

// Adds the base without a range check; the caller must know that fno lies within the selected
// database.
int dbe_db_file(int fno) { return dbe_task()->seldb().file_base + fno; }

// Tells whether an address can name a record: a data file of the selected database and a slot
// already handed out. A deleted slot still passes, as the slot itself is not read.
int dbe_addr_check(DB_ADDR addr) {
    db_task_ctx* ctx = dbe_task();
    const dbe_db_entry& db = ctx->seldb();
    const int fno = int(db_addr_file(addr));
    const uint32_t slot = db_addr_slot(addr);
    if (fno >= db.files || slot == 0) {
        return DB_E_INVALID_ADDR;
    }
    const int file = db.file_base + fno;
    if (ctx->files[size_t(file)].type != 'd') {
        return DB_E_INVALID_ADDR;
    }
    // A page zero that cannot be read tells nothing of the address: its
    // failure goes back, or a record that is there would pass for gone.
    int32_t next = 0;
    if (int rc = dio_pznext(file, &next); rc != DB_OKAY) {
        return rc;
    }
    // Page zero holds the next unused slot, so with next at 5 the slots 1 to 4 pass. Both sides
    // are widened because a negative next, converted to unsigned, would let nearly any slot
    // through.
    return int64_t(slot) < int64_t(next) ? DB_OKAY : DB_E_INVALID_ADDR;
}

// --- Field values ---------------------------------------------------------------------

int dbe_cmp_plans() {
    // Builds one plan for each joined field, at the same index. The plans hold offsets taken from
    // the tables, so they must be built again after the tables change.
    db_task_ctx* ctx = dbe_task();
    try {
        ctx->cmp_plans.assign(ctx->fields.size(), {});
        for (size_t fld = 0; fld < ctx->fields.size(); ++fld) {
            plan_of(int(fld), 0, &ctx->cmp_plans[fld]);
        }
    } catch (const std::bad_alloc&) {
        // Half-built plans must go: an empty plan compares everything as equal. With none left,
        // dbe_fldcmp makes a plan for each call.
        ctx->cmp_plans.clear();
        return db_err(DB_E_NO_MEMORY, 455);
    }
    return DB_OKAY;
}

// Both values must have the layout the plan was made for. The first operation that finds a
// difference decides; an empty plan gives 0.
int dbe_plancmp(const std::vector<dbe_cmp_op>& plan, const uint8_t* a, const uint8_t* b) {
    for (const dbe_cmp_op& op : plan) {
        const uint8_t* x = a + op.at;
        const uint8_t* y = b + op.at;
        int d = 0;
        switch (op.kind) {
        case CMP_BYTES: d = std::memcmp(x, y, size_t(op.len)); break;
        case CMP_STRING:
            d = dbe_ctb_compare(dbe_task(), reinterpret_cast<const char*>(x), reinterpret_cast<const char*>(y), op.len);
            break;
        case CMP_CHAR: d = sign_of(static_cast<int8_t>(x[0]), static_cast<int8_t>(y[0])); break;
        case CMP_UCHAR: d = sign_of(x[0], y[0]); break;
        case CMP_I16: d = sign_of(dbe_get_i16(x), dbe_get_i16(y)); break;
        case CMP_U16: d = sign_of(dbe_get_u16(x), dbe_get_u16(y)); break;
        case CMP_I32: d = sign_of(dbe_get_i32(x), dbe_get_i32(y)); break;
        case CMP_U32: d = sign_of(dbe_get_u32(x), dbe_get_u32(y)); break;
        case CMP_F32: d = sign_of(get_float(x), get_float(y)); break;
        case CMP_F64: d = sign_of(get_double(x), get_double(y)); break;
        default: break;
        }
        if (d != 0) {
            // memcmp and the country table may give any nonzero number, so the result is brought
            // to -1 or 1.
            return d < 0 ? -1 : 1;
        }
    }
    return 0;
}

int dbe_fldcmp(int fld, const uint8_t* a, const uint8_t* b) {
    const db_task_ctx* ctx = dbe_task();
    if (size_t(fld) >= ctx->cmp_plans.size()) {
        // Not open yet (a dictionary being checked): the plan made for the call.
        std::vector<dbe_cmp_op> plan;
        plan_of(fld, 0, &plan);
        return dbe_plancmp(plan, a, b);
    }
    return dbe_plancmp(ctx->cmp_plans[size_t(fld)], a, b);
}

// Makes the stored form of a key from a record slot: strings zero-filled, descending components
// flipped. dbe_key_from_plain must give the same bytes for the same values, or a search would miss
// keys that were stored.
void dbe_key_build(int fld, const uint8_t* slot, uint8_t* out) {
    const dbe_field_entry& f = field(fld);
    if (f.type != 'k') {
        if (f.type == 'g') {
            // Elements only: the padding between them is no part of the key.
            std::memset(out, 0, size_t(f.len));
            each_element(fld, [&](int e) {
                const dbe_field_entry& el = field(e);
                copy_value(el, out + (el.ptr - f.ptr), slot + el.ptr);
            });
            return;
        }
        copy_value(f, out, slot + f.ptr);
        return;
    }
    // Gaps between components are zeroed, so that equal keys are equal byte for byte whatever out
    // held before.
    std::memset(out, 0, size_t(f.len));
    each_component(fld, [&](const dbe_keycomp_entry& k) {
        const dbe_field_entry& c = field(k.fld);
        copy_value(c, out + k.ptr, slot + c.ptr);
        // The flip works on the copy in out, so the record's slot keeps its value. A short of 3
        // (03 00) is stored as FC FF, which reads as -4.
        if (k.order == DBK_DESCENDING) {
            flip(c, out + k.ptr);
        }
    });
}

// Gathers a key from a slot in the caller's form, with descending components left as they are. A
// group is copied whole, padding included, unlike in dbe_key_build.
void dbe_key_plain_of(int fld, const uint8_t* slot, uint8_t* out) {
    const dbe_field_entry& f = field(fld);
    if (f.type != 'k') {
        copy_value(f, out, slot + f.ptr);
        return;
    }
    std::memset(out, 0, size_t(f.len));
    each_component(fld, [&](const dbe_keycomp_entry& k) {
        const dbe_field_entry& c = field(k.fld);
        copy_value(c, out + k.ptr, slot + c.ptr);
    });
}

// As dbe_key_build, but the values come from a key in plain form, so offsets count from the start
// of the key and not of the slot.
void dbe_key_from_plain(int fld, const uint8_t* plain, uint8_t* out) {
    const dbe_field_entry& f = field(fld);
    if (f.type != 'k') {
        if (f.type == 'g') {
            std::memset(out, 0, size_t(f.len));
            each_element(fld, [&](int e) {
                const dbe_field_entry& el = field(e);
                copy_value(el, out + (el.ptr - f.ptr), plain + (el.ptr - f.ptr));
            });
            return;
        }
        copy_value(f, out, plain);
        return;
    }
    std::memset(out, 0, size_t(f.len));
    each_component(fld, [&](const dbe_keycomp_entry& k) {
        const dbe_field_entry& c = field(k.fld);
        copy_value(c, out + k.ptr, plain + k.ptr);
        if (k.order == DBK_DESCENDING) {
            flip(c, out + k.ptr);
        }
    });
}

// The way back from the stored form. Ascending components and simple keys need no change after the
// copy; each descending component is flipped a second time.
void dbe_key_to_plain(int fld, const uint8_t* stored, uint8_t* out) {
    const dbe_field_entry& f = field(fld);
    std::memcpy(out, stored, size_t(f.len));
    if (f.type != 'k') {
        return;
    }
    each_component(fld, [&](const dbe_keycomp_entry& k) {
        if (k.order != DBK_DESCENDING) {
            return;
        }
        const dbe_field_entry& c = field(k.fld);
        flip(c, out + k.ptr);
        // Ends the restored string at its first NUL and clears what follows, so the result has the
        // same form as an ascending component.
        if (is_string(c)) {
            copy_string(out + k.ptr, out + k.ptr, c.len);
        }
    });
}

// Writes one field into a slot; value has the field's own layout and starts at its first byte.
void dbe_field_store(int fld, uint8_t* slot, const uint8_t* value) {
    const dbe_field_entry& f = field(fld);
    uint8_t* to = slot + f.ptr;
    if (f.type == 'c') {
        // A string value is read up to its NUL, so callers may pass a short literal for a long
        // field.
        if (is_string(f)) {
            copy_string(to, value, f.len);
        } else if (is_bytes(f)) {
            std::memcpy(to, value, size_t(f.len));
        } else {
            to[0] = value[0];
        }
        return;
    }
    // A single group is stored element by element, so its strings are zero-filled and the padding
    // in the slot stays untouched. An array of groups goes to the plain copy below.
    if (f.type == 'g' && f.dims[0] == 0) {
        each_element(fld, [&](int e) { dbe_field_store(e, slot, value + (field(e).ptr - f.ptr)); });
        return;
    }
    std::memcpy(to, value, size_t(f.len));
}

bool dbe_key_optional(int fld) { return field(fld).flags >= DBFLD_OPTIONAL_UNIT; }

namespace {

void opt_bit_place(int fld, int* byte, uint8_t* mask) {
    const dbe_field_entry& f = field(fld);
    // The division drops the flags below 1024: 3073 is 3 * 1024 + 1 and gives bit 2, mask 0x20 in
    // the bitmap's first byte. Bit 9 gives mask 0x40 in the second. The field must be an optional
    // key, or the bit would be -1.
    const int bit = f.flags / DBFLD_OPTIONAL_UNIT - 1;
    const bool stamped = dbe_rec_stamped(f.rec);
    *byte = REC_HEADER + (stamped ? REC_STAMPS : 0) + bit / 8;
    *mask = static_cast<uint8_t>(0x80u >> (bit % 8));
}

}  // namespace

// A key that is not optional counts as stored without a look at the slot, since it has no bit in
// the bitmap.
bool dbe_key_stored(int fld, const uint8_t* slot) {
    const dbe_field_entry& f = field(fld);
    if (f.key == 'n') {
        return false;
    }
    if (!dbe_key_optional(fld)) {
        return true;
    }
    int byte;
    uint8_t mask;
    opt_bit_place(fld, &byte, &mask);
    return (slot[byte] & mask) != 0;
}

// Changes the one bit in the slot and leaves its neighbours alone; the key file is not touched
// here. The field must be an optional key.
void dbe_opt_bit_set(int fld, uint8_t* slot, bool on) {
    int byte;
    uint8_t mask;
    opt_bit_place(fld, &byte, &mask);
    if (on) {
        slot[byte] = static_cast<uint8_t>(slot[byte] | mask);
    } else {
        slot[byte] = static_cast<uint8_t>(slot[byte] & ~mask);
    }
}

// Finds a group element's group by walking back over its fellow elements; the first field without
// the element flag must be the group. Gives -1 for a field outside a group.
int dbe_group_of(int fld) {
    const db_task_ctx* ctx = dbe_task();
    if (!(field(fld).flags & DBFLD_GROUP_ELEMENT)) {
        return -1;
    }
    for (int g = fld - 1; g >= 0; --g) {
        const dbe_field_entry& f = ctx->fields[size_t(g)];
        if (f.rec != field(fld).rec) {
            return -1;
        }
        if (!(f.flags & DBFLD_GROUP_ELEMENT)) {
            return f.type == 'g' ? g : -1;
        }
    }
    return -1;
}
