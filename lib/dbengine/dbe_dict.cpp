/*
 * Turns the bytes of a database dictionary into tables, proves that the tables' references to each
 * other can be followed, and writes tables back as bytes. Reading goes from version to header
 * counts to a size test to the tables and ends in the consistency check. The parsing steps test no
 * bounds themselves, so the size tests must come before them. The checks stop at the first fault,
 * and later ones index with values that earlier ones have proved. Reader and writer repeat the
 * same entry offsets and table order, so a change to one needs the same change in the other.
 */
#include "lib/dbengine/dbe_dict.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbengine.h"

// Six raw bytes with no terminating zero: compare and copy them with sizeof, not with string
// functions.
const char dbd_version[6] = {'V', '3', '.', '0', '0', 0x1A};

namespace {

// Record identifiers keep the record-type index in 14 bits; addresses keep the
// file number in 8.
constexpr int kMaxRecords = 0x4000;
constexpr int kMaxFiles = 255;
constexpr int kMinNodeSlots = 3;  // a split needs a middle key and one on each side
constexpr int kMaxKeySlot = DBD_MAX_KEY_SLOT;

// Gives back false in every case, so a check can store its reason and leave in one statement. A
// caller that wants no text passes null for why.
bool fail(std::string* why, const std::string& text) {
    if (why != nullptr) {
        *why = text;
    }
    return false;
}

// Starts a message with the table and the zero-based index, as in "file entry 3: ".
std::string at(const char* table, size_t i) { return std::string(table) + " entry " + std::to_string(i) + ": "; }

// The bytes at the front of a slot that set pointers, member pointers, the optional-key bitmap and
// data must stay behind. Timestamped records have a longer header, so the lower bound is worked
// out for each record.
int record_header(const dbe_record_entry& r) {
    return DBE_SLOT_HEADER + ((r.flags & DBR_TIMESTAMPED) ? DBE_STAMP_BYTES : 0);
}

bool check_files(const dbe_dictionary& d, std::string* why) {
    for (size_t i = 0; i < d.files.size(); ++i) {
        const dbe_file_entry& f = d.files[i];
        if (f.name.empty() || f.name.size() >= DBD_FILE_NAME_SIZE) {
            return fail(why, at("file", i) + "name empty or not terminated");
        }
        // The dictionary's own page size is the upper limit for its files' pages, which is why
        // dbd_check tests that value before it comes here.
        if (f.page_size < DBD_MIN_PAGE_SIZE || f.page_size > d.page_size) {
            return fail(why, at("file", i) + "page size " + std::to_string(f.page_size) + " outside " +
                                 std::to_string(DBD_MIN_PAGE_SIZE) + ".." + std::to_string(d.page_size));
        }
        if (f.slots < 1 || f.slot_size < 1) {
            return fail(why, at("file", i) + "no slots");
        }
        // Four bytes of a data page are not available to slots: 10 slots of 100 bytes need a page
        // of at least 1004.
        if (f.type == 'd') {
            if (f.slot_size < DBE_SLOT_HEADER || 4L + long(f.slots) * f.slot_size > f.page_size) {
                return fail(why, at("file", i) + "data slots do not fit the page");
            }
        } else if (f.type == 'k') {
            // The overhead test refuses equality too, since a slot must have room for at least one
            // byte of key value. The node's header, its slots and four further bytes must all fit
            // in the page.
            if (f.slots < kMinNodeSlots || f.slot_size <= DBE_KEY_SLOT_OVERHEAD || f.slot_size > kMaxKeySlot ||
                long(DBE_NODE_HEADER) + long(f.slots) * f.slot_size + 4 > f.page_size) {
                return fail(why, at("file", i) + "key slots do not fit the node");
            }
        } else {
            return fail(why, at("file", i) + "unknown file kind");
        }
    }
    return true;
}

// Proves the record table's references to files and fields. Together with check_fields it ties
// both directions: here each field in a record's range must name that record, there each field
// must lie in the range of the record it names.
bool check_records(const dbe_dictionary& d, std::string* why) {
    const int nf = int(d.files.size());
    const int nd = int(d.fields.size());
    int systems = 0;
    for (size_t i = 0; i < d.records.size(); ++i) {
        const dbe_record_entry& r = d.records[i];
        // The range tests stand first because the last operand indexes the file table with the
        // same value.
        if (r.file < 0 || r.file >= nf || d.files[r.file].type != 'd') {
            return fail(why, at("record", i) + "not in a data file");
        }
        if (r.fields < -1) {
            return fail(why, at("record", i) + "negative field count");
        }
        // A count of -1 marks the system record, of which there may be one at most. Its first_fld
        // is not looked at, as it has no fields to find.
        if (r.fields == -1) {
            ++systems;
        } else if (r.first_fld < 0 || r.first_fld + r.fields > nd) {
            return fail(why, at("record", i) + "fields beyond the field table");
        }
        // Keeps the order header <= data <= len <= slot size that later checks build on. In a file
        // with 100-byte slots, data 20 and len 90 pass as long as the header takes no more than 20
        // bytes.
        if (r.data < record_header(r) || r.len < r.data || r.len > d.files[r.file].slot_size) {
            return fail(why, at("record", i) + "slot layout does not fit its file's slots");
        }
        for (int k = 0; r.fields > 0 && k < r.fields; ++k) {
            if (d.fields[r.first_fld + k].rec != int(i)) {
                return fail(
                    why, at("record", i) + "field " + std::to_string(r.first_fld + k) + " belongs to another record");
            }
        }
    }
    if (systems > 1) {
        return fail(why, "more than one system record");
    }
    return true;
}

// Walks the field table once, in order. The order matters for groups, whose elements are judged
// against the group field before them, and r.data and r.len can be used as limits because
// check_records has already proved them.
bool check_fields(const dbe_dictionary& d, std::string* why) {
    const int nr = int(d.records.size());
    const int nf = int(d.files.size());
    const int nk = int(d.keycomps.size());
    int keys = 0;
    // Counted ahead of the main loop because each key number must lie below the total, including
    // keys that come later in the table.
    for (const dbe_field_entry& f : d.fields) {
        keys += f.key != 'n' ? 1 : 0;
    }
    std::set<int> keynos;
    int group = -1;  // the group whose elements follow
    for (size_t i = 0; i < d.fields.size(); ++i) {
        const dbe_field_entry& f = d.fields[i];
        if (f.key != 'n' && f.key != 'd' && f.key != 'u') {
            return fail(why, at("field", i) + "unknown key kind");
        }
        // strchr also finds the terminating zero of its string, so a type byte of 0 would pass
        // without the second test.
        if (std::strchr("csilfFdgk", f.type) == nullptr || f.type == 0) {
            return fail(why, at("field", i) + "unknown field type");
        }
        if (f.len < 1 || f.dims[0] < 0 || f.dims[1] < 0 || f.dims[2] < 0 || f.flags < 0) {
            return fail(why, at("field", i) + "bad length, dimension or flags");
        }
        if (f.rec < 0 || f.rec >= nr) {
            return fail(why, at("field", i) + "record index out of range");
        }
        const dbe_record_entry& r = d.records[f.rec];
        if (r.fields < 0 || int(i) < r.first_fld || int(i) >= r.first_fld + r.fields) {
            return fail(why, at("field", i) + "not among its record's fields");
        }
        // For a compound key ptr is an index into the component table, not an offset in the
        // record. It must name an entry that points back to this field, and check_keycomps relies
        // on that when it starts its scan there.
        if (f.type == 'k') {
            if (f.key == 'n' || f.ptr < 0 || f.ptr >= nk || d.keycomps[f.ptr].key_fld != int(i)) {
                return fail(why, at("field", i) + "compound key without its components");
            }
        } else {
            if (f.ptr < r.data || long(f.ptr) + f.len > r.len) {
                return fail(why, at("field", i) + "lies outside the record's data");
            }
            // dbd_type_size gives 0 for a group, so a group counts one byte per element here and
            // cannot slip through with a need of 0. A field of type 's' with dimensions 3 and 4
            // needs 12 * 2 = 24 bytes.
            const long need = long(dbd_element_count(f)) * (f.type == 'g' ? 1 : dbd_type_size(f.type));
            if (need > f.len) {
                return fail(why, at("field", i) + "length below its type and dimensions");
            }
        }
        if (f.flags & DBFLD_GROUP_ELEMENT) {
            if (f.type == 'g' || f.type == 'k') {
                return fail(why, at("field", i) + "group element of type group or compound key");
            }
            if (group >= 0) {
                // The group stands earlier in the table, so its own offset and length have already
                // passed the tests above.
                const dbe_field_entry& g = d.fields[group];
                if (g.rec != f.rec || f.ptr < g.ptr || long(f.ptr) + f.len > long(g.ptr) + g.len) {
                    return fail(why, at("field", i) + "group element outside its group");
                }
            }
        } else {
            // Any field that is not an element ends the group before it, and a group field starts
            // a new one.
            group = f.type == 'g' ? int(i) : -1;
        }
        if (f.key != 'n') {
            if (f.keyfile < 0 || f.keyfile >= nf || d.files[f.keyfile].type != 'k') {
                return fail(why, at("field", i) + "key without a key file");
            }
            if (f.len > DBD_MAX_KEY_LENGTH) {
                return fail(why, at("field", i) + "key of " + std::to_string(f.len) + " bytes, above " +
                                     std::to_string(DBD_MAX_KEY_LENGTH));
            }
            // The key file's slot holds the overhead besides the value, so the field's length
            // alone is not enough to compare.
            if (DBE_KEY_SLOT_OVERHEAD + f.len > d.files[f.keyfile].slot_size) {
                return fail(why, at("field", i) + "key does not fit its key file's slots");
            }
            // Numbers lie in 0 to keys - 1 and none repeats, so once all fields pass, the keys use
            // each number in that range exactly once. The insert comes last, after the range is
            // known to be good.
            if (f.keyno < 0 || f.keyno >= keys || !keynos.insert(f.keyno).second) {
                return fail(why, at("field", i) + "bad or repeated key number");
            }
        }
        // The upper part of flags holds the optional key's number, counted from 1, so that 0 can
        // mean a key that is not optional.
        if (f.flags >= DBFLD_OPTIONAL_UNIT) {
            // A quotient of 10 gives bit 9, which lies in the bitmap's byte 1. That byte, counted
            // from the end of the record header, must come before the record's data.
            const int bit = f.flags / DBFLD_OPTIONAL_UNIT - 1;
            if (f.key == 'n' || record_header(r) + bit / 8 >= r.data) {
                return fail(why, at("field", i) + "optional key bit outside the record's bitmap");
            }
        }
    }
    return true;
}

// Follows each set to its owner, its run of members and each member's run of sort fields, testing
// every index before it is used. Pointers of both owner and member must lie between the record's
// header and its data.
bool check_sets(const dbe_dictionary& d, std::string* why) {
    const int nr = int(d.records.size());
    const int nm = int(d.members.size());
    const int ns = int(d.sorts.size());
    const int nd = int(d.fields.size());
    for (size_t i = 0; i < d.sets.size(); ++i) {
        const dbe_set_entry& s = d.sets[i];
        if (std::strchr("flnad", s.order) == nullptr || s.order == 0) {
            return fail(why, at("set", i) + "unknown order");
        }
        if (s.own_rt < 0 || s.own_rt >= nr) {
            return fail(why, at("set", i) + "owner out of range");
        }
        const dbe_record_entry& o = d.records[s.own_rt];
        // A timestamped set keeps a stamp with its pointer in the owner, so it takes more room
        // there than a plain one.
        const int width = DBE_SET_POINTER + ((s.flags & DBS_TIMESTAMPED) ? DBE_SET_STAMP : 0);
        if (s.own_ptr < record_header(o) || s.own_ptr + width > o.data) {
            return fail(why, at("set", i) + "set pointer outside the owner's header");
        }
        if (s.members < 0 || s.memtot < 0 || s.members + s.memtot > nm) {
            return fail(why, at("set", i) + "members beyond the member table");
        }
        // A set's members are one contiguous run: members 4 and memtot 3 mean entries 4, 5 and 6.
        // A memtot of 0 is accepted and skips the loop.
        for (int m = s.members; m < s.members + s.memtot; ++m) {
            const dbe_member_entry& me = d.members[m];
            if (me.rt < 0 || me.rt >= nr) {
                return fail(why, at("member", m) + "record out of range");
            }
            const dbe_record_entry& r = d.records[me.rt];
            if (me.mem_ptr < record_header(r) || me.mem_ptr + DBE_MEMBER_POINTER > r.data) {
                return fail(why, at("member", m) + "member pointer outside the record's header");
            }
            if (me.sort_fld < 0 || me.totsf < 0 || me.sort_fld + me.totsf > ns) {
                return fail(why, at("member", m) + "sort fields beyond the sort table");
            }
            for (int k = me.sort_fld; k < me.sort_fld + me.totsf; ++k) {
                const dbe_sort_entry& so = d.sorts[k];
                // A sort entry must agree with the path that led to it: its field belongs to this
                // member's record type and its set is the one being checked.
                if (so.fld < 0 || so.fld >= nd || d.fields[so.fld].rec != me.rt || so.set != int(i)) {
                    return fail(why, at("sort", k) + "not a field of the member in this set");
                }
            }
        }
    }
    // The loop above sees just the entries some set leads to. These two loops also range-check the
    // sort and member entries that no set reaches.
    for (size_t k = 0; k < d.sorts.size(); ++k) {
        const dbe_sort_entry& so = d.sorts[k];
        if (so.fld < 0 || so.fld >= nd || so.set < 0 || so.set >= int(d.sets.size())) {
            return fail(why, at("sort", k) + "index out of range");
        }
    }
    for (size_t m = 0; m < d.members.size(); ++m) {
        const dbe_member_entry& me = d.members[m];
        if (me.rt < 0 || me.rt >= nr) {
            return fail(why, at("member", m) + "record out of range");
        }
    }
    return true;
}

// Checks each component by itself first, then the run of components of every compound key. It
// needs check_fields to have passed, since it uses a compound key's ptr as a start index without
// testing it again.
bool check_keycomps(const dbe_dictionary& d, std::string* why) {
    const int nd = int(d.fields.size());
    for (size_t i = 0; i < d.keycomps.size(); ++i) {
        const dbe_keycomp_entry& k = d.keycomps[i];
        if (k.key_fld < 0 || k.key_fld >= nd || d.fields[k.key_fld].type != 'k') {
            return fail(why, at("key component", i) + "not part of a compound key");
        }
        if (k.fld < 0 || k.fld >= nd) {
            return fail(why, at("key component", i) + "field out of range");
        }
        const dbe_field_entry& key = d.fields[k.key_fld];
        const dbe_field_entry& comp = d.fields[k.fld];
        if (comp.type == 'k' || comp.type == 'g' || comp.rec != key.rec) {
            return fail(why, at("key component", i) + "component is not a plain field of the key's record");
        }
        // The component's ptr is its offset within the key value: a 4-byte field at offset 8 needs
        // a key length of at least 12.
        if (k.ptr < 0 || long(k.ptr) + comp.len > key.len) {
            return fail(why, at("key component", i) + "component outside the key value");
        }
    }
    // A compound key's components are the entries from its first one on that
    // name it; they must not be interrupted by another key's.
    for (size_t i = 0; i < d.fields.size(); ++i) {
        const dbe_field_entry& f = d.fields[i];
        if (f.type != 'k') {
            continue;
        }
        bool ended = false;
        // Once an entry of another key has been seen, a further one of this key is an error. For
        // field 5 starting at entry 0, owners 5, 5, 7 pass, while 5, 7, 5 fail at entry 2.
        for (size_t k = size_t(f.ptr); k < d.keycomps.size(); ++k) {
            const bool mine = d.keycomps[k].key_fld == int(i);
            if (mine && ended) {
                return fail(why, at("field", i) + "compound key components not contiguous");
            }
            ended = ended || !mine;
        }
    }
    return true;
}

// The value is signed, so stored counts and indexes can come out negative. The checks therefore
// test for values below 0, and the system record's -1 survives reading.
int get16(const uint8_t* p) { return dbe_get_i16(p); }

}  // namespace

// Sizes are those of the stored data, not of the host's C types: 'l' takes 4 bytes even where a
// long has 8. Groups, compound keys and unknown types give 0, which callers must handle.
int dbd_type_size(char type) {
    switch (type) {
    case 'c': return 1;
    case 's': return 2;
    case 'i':
    case 'l':
    case 'f':
    case 'd': return 4;
    case 'F': return 8;
    default: return 0;
    }
}

// Multiplies the dimensions that are above 0, so 30, 0, 0 gives 30 and a field without dimensions
// gives 1.
int dbd_element_count(const dbe_field_entry& f) {
    long n = 1;
    for (int d : f.dims) {
        if (d > 0) {
            n *= d;
        }
        // Stopping here keeps the product small enough for the next multiplication. Dimensions 200
        // and 200 make 40000 and return 0x8000, which is more than a signed 16-bit length can
        // hold, so check_fields refuses the field.
        if (n > 0x7FFF) {
            return 0x8000;  // beyond any field length
        }
    }
    return int(n);
}

// Reads 22 bytes without knowing the buffer's size; the caller makes sure they are there. Counts
// are passed on as stored, negative ones included, and *h is left untouched when the version
// differs.
int dbd_parse_header(const uint8_t* b, dbd_header* h) {
    if (std::memcmp(b, dbd_version, sizeof dbd_version) != 0) {
        return DB_E_INCOMPATIBLE_DICT;
    }
    h->page_size = get16(b + 6);
    h->files = get16(b + 8);
    h->records = get16(b + 10);
    h->fields = get16(b + 12);
    h->sets = get16(b + 14);
    h->members = get16(b + 16);
    h->sorts = get16(b + 18);
    h->keycomps = get16(b + 20);
    return DB_OKAY;
}

// Counts below 0 are taken as 0, since converting them to size_t would give huge sizes.
// dbd_parse_tables uses the same rule, so the result is exactly the number of bytes it walks over.
size_t dbd_tables_size(const dbd_header& h) {
    auto n = [](int count) { return count > 0 ? size_t(count) : 0; };
    return n(h.files) * DBD_FILE_ENTRY_SIZE + n(h.records) * DBD_RECORD_ENTRY_SIZE +
           n(h.fields) * DBD_FIELD_ENTRY_SIZE + n(h.sets) * DBD_SET_ENTRY_SIZE + n(h.members) * DBD_MEMBER_ENTRY_SIZE +
           n(h.sorts) * DBD_SORT_ENTRY_SIZE + n(h.keycomps) * DBD_KEYCOMP_ENTRY_SIZE;
}

// Needs dbd_tables_size(h) readable bytes at p. The tables follow each other without gaps, so p
// must advance by the full entry size after each entry, whatever part of it was used.
void dbd_parse_tables(const uint8_t* p, const dbd_header& h, dbe_dictionary* d) {
    auto n = [](int count) { return count > 0 ? size_t(count) : 0; };
    d->page_size = h.page_size;
    d->files.resize(n(h.files));
    for (dbe_file_entry& f : d->files) {
        // The length is bounded by the name's size in the entry, so a name without a terminating
        // zero does not run on into other bytes. It then comes out at full length, and check_files
        // refuses it.
        f.name.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), DBD_FILE_NAME_SIZE));
        // The descriptor and status belong to the running engine and get starting values here
        // instead of being read from the image.
        f.fd = -1;
        f.status = 'c';
        f.type = static_cast<char>(p[1029]);
        f.slots = get16(p + 1030);
        f.slot_size = get16(p + 1032);
        f.page_size = get16(p + 1034);
        // These two bits are dropped on reading as well as on writing, so they do not pass from
        // one run to another through the dictionary.
        f.flags = get16(p + 1036) & ~(DBF_WRITTEN | DBF_TXCHANGED);
        p += DBD_FILE_ENTRY_SIZE;
    }
    d->records.resize(n(h.records));
    for (dbe_record_entry& r : d->records) {
        // The braces fill the members in the order the struct declares them. Reordering the struct
        // would put values in the wrong members without a compile error, as all six are plain
        // numbers; the same goes for the tables below.
        r = {get16(p), get16(p + 2), get16(p + 4), get16(p + 6), get16(p + 8), get16(p + 10)};
        p += DBD_RECORD_ENTRY_SIZE;
    }
    d->fields.resize(n(h.fields));
    for (dbe_field_entry& f : d->fields) {
        f.key = static_cast<char>(p[0]);
        f.type = static_cast<char>(p[1]);
        f.len = get16(p + 2);
        f.dims[0] = get16(p + 4);
        f.dims[1] = get16(p + 6);
        f.dims[2] = get16(p + 8);
        f.keyfile = get16(p + 10);
        f.keyno = get16(p + 12);
        f.ptr = get16(p + 14);
        f.rec = get16(p + 16);
        f.flags = get16(p + 18);
        p += DBD_FIELD_ENTRY_SIZE;
    }
    d->sets.resize(n(h.sets));
    for (dbe_set_entry& s : d->sets) {
        s = {get16(p), get16(p + 2), get16(p + 4), get16(p + 6), get16(p + 8), get16(p + 10)};
        p += DBD_SET_ENTRY_SIZE;
    }
    d->members.resize(n(h.members));
    for (dbe_member_entry& m : d->members) {
        m = {get16(p), get16(p + 2), get16(p + 4), get16(p + 6)};
        p += DBD_MEMBER_ENTRY_SIZE;
    }
    d->sorts.resize(n(h.sorts));
    for (dbe_sort_entry& s : d->sorts) {
        s = {get16(p), get16(p + 2)};
        p += DBD_SORT_ENTRY_SIZE;
    }
    d->keycomps.resize(n(h.keycomps));
    for (dbe_keycomp_entry& k : d->keycomps) {
        k = {get16(p), get16(p + 2), get16(p + 4), get16(p + 6)};
        p += DBD_KEYCOMP_ENTRY_SIZE;
    }
}

// Reports every inconsistency with the same status; just the text in *why tells them apart.
int dbd_check(const dbe_dictionary& d, std::string* why) {
    if (d.page_size < DBD_MIN_PAGE_SIZE) {
        fail(why, "page size " + std::to_string(d.page_size) + " below " + std::to_string(DBD_MIN_PAGE_SIZE));
        return DB_E_INCOMPATIBLE_DICT;
    }
    if (d.files.size() > size_t(kMaxFiles) || d.records.size() > size_t(kMaxRecords)) {
        fail(why, "too many files or record types");
        return DB_E_INCOMPATIBLE_DICT;
    }
    // The order is part of the design: each check runs only when those before it have passed, and
    // it may use what they proved.
    if (!check_files(d, why) || !check_records(d, why) || !check_fields(d, why) || !check_sets(d, why) ||
        !check_keycomps(d, why)) {
        return DB_E_INCOMPATIBLE_DICT;
    }
    return DB_OKAY;
}

// Separates two kinds of failure: DB_E_READ for an image that is too short or has no files or
// records, DB_E_INCOMPATIBLE_DICT for another version or contents that do not fit together.
int dbd_read_image(const uint8_t* bytes, size_t size, dbe_dictionary* dict, std::string* why) {
    if (size < sizeof dbd_version) {
        fail(why, "shorter than the version");
        return DB_E_READ;
    }
    dbd_header h;
    // Compared before the header's size is tested, so a short image of another version is reported
    // as incompatible and not as cut off.
    if (std::memcmp(bytes, dbd_version, sizeof dbd_version) != 0) {
        fail(why, "version bytes differ");
        return DB_E_INCOMPATIBLE_DICT;
    }
    if (size < DBD_HEADER_SIZE) {
        fail(why, "shorter than the header");
        return DB_E_READ;
    }
    dbd_parse_header(bytes, &h);
    if (h.files < 0 || h.records < 0 || h.fields < 0 || h.sets < 0 || h.members < 0 || h.sorts < 0 || h.keycomps < 0) {
        fail(why, "negative count");
        return DB_E_INCOMPATIBLE_DICT;
    }
    // The subtraction cannot wrap, because the size is known to reach the header's end by now.
    // Bytes after the last table are ignored.
    if (h.files == 0 || h.records == 0 || size - DBD_HEADER_SIZE < dbd_tables_size(h)) {
        fail(why, "tables shorter than their counts");
        return DB_E_READ;
    }
    // *dict is filled before it is checked, so after a failure it may hold tables with bad
    // indexes; use it only when the status is DB_OKAY.
    dbd_parse_tables(bytes + DBD_HEADER_SIZE, h, dict);
    return dbd_check(*dict, why);
}

// The reverse of reading, without a check of its own: the tables are written as they stand. The
// buffer starts out as zeros, so entry bytes that nothing is stored in are 0.
std::vector<uint8_t> dbd_image(const dbe_dictionary& d) {
    dbd_header h;
    h.page_size = d.page_size;
    h.files = int(d.files.size());
    h.records = int(d.records.size());
    h.fields = int(d.fields.size());
    h.sets = int(d.sets.size());
    h.members = int(d.members.size());
    h.sorts = int(d.sorts.size());
    h.keycomps = int(d.keycomps.size());
    std::vector<uint8_t> out(DBD_HEADER_SIZE + dbd_tables_size(h), 0);
    uint8_t* p = out.data();
    // Keeps the low 16 bits, so values outside -32768 to 32767 do not survive being written and
    // read back.
    auto put = [](uint8_t* q, int v) { dbe_put_i16(q, static_cast<int16_t>(v)); };
    std::memcpy(p, dbd_version, sizeof dbd_version);
    put(p + 6, h.page_size);
    put(p + 8, h.files);
    put(p + 10, h.records);
    put(p + 12, h.fields);
    put(p + 14, h.sets);
    put(p + 16, h.members);
    put(p + 18, h.sorts);
    put(p + 20, h.keycomps);
    p += DBD_HEADER_SIZE;
    for (const dbe_file_entry& f : d.files) {
        // Copies at most one byte less than the name's space, which leaves a zero at the end; a
        // longer name is cut.
        std::memcpy(p, f.name.data(), std::min(f.name.size(), size_t(DBD_FILE_NAME_SIZE - 1)));
        p[1029] = static_cast<uint8_t>(f.type);
        put(p + 1030, f.slots);
        put(p + 1032, f.slot_size);
        put(p + 1034, f.page_size);
        put(p + 1036, f.flags & ~(DBF_WRITTEN | DBF_TXCHANGED));
        p += DBD_FILE_ENTRY_SIZE;
    }
    for (const dbe_record_entry& r : d.records) {
        // The array repeats the order in which dbd_parse_tables reads the entry, two bytes per
        // value, so value i lands at offset 2 * i.
        const int v[] = {r.file, r.len, r.data, r.first_fld, r.fields, r.flags};
        for (int i = 0; i < 6; ++i) {
            put(p + 2 * i, v[i]);
        }
        p += DBD_RECORD_ENTRY_SIZE;
    }
    for (const dbe_field_entry& f : d.fields) {
        p[0] = static_cast<uint8_t>(f.key);
        p[1] = static_cast<uint8_t>(f.type);
        const int v[] = {f.len, f.dims[0], f.dims[1], f.dims[2], f.keyfile, f.keyno, f.ptr, f.rec, f.flags};
        for (int i = 0; i < 9; ++i) {
            put(p + 2 + 2 * i, v[i]);
        }
        p += DBD_FIELD_ENTRY_SIZE;
    }
    for (const dbe_set_entry& s : d.sets) {
        const int v[] = {s.order, s.own_rt, s.own_ptr, s.members, s.memtot, s.flags};
        for (int i = 0; i < 6; ++i) {
            put(p + 2 * i, v[i]);
        }
        p += DBD_SET_ENTRY_SIZE;
    }
    for (const dbe_member_entry& m : d.members) {
        const int v[] = {m.rt, m.mem_ptr, m.sort_fld, m.totsf};
        for (int i = 0; i < 4; ++i) {
            put(p + 2 * i, v[i]);
        }
        p += DBD_MEMBER_ENTRY_SIZE;
    }
    for (const dbe_sort_entry& s : d.sorts) {
        put(p, s.fld);
        put(p + 2, s.set);
        p += DBD_SORT_ENTRY_SIZE;
    }
    for (const dbe_keycomp_entry& k : d.keycomps) {
        const int v[] = {k.key_fld, k.fld, k.ptr, k.order};
        for (int i = 0; i < 4; ++i) {
            put(p + 2 * i, v[i]);
        }
        p += DBD_KEYCOMP_ENTRY_SIZE;
    }
    return out;
}
