/*
 * Turns a schema description into dictionary tables, has dbd_check verify them, and writes their
 * image to a file. One builder fills the tables in passes, each relying on the name maps and
 * indexes left by the earlier ones. Table order follows schema order, so a position in the
 * schema's records or sets is also the index in the dictionary. A failed rule throws build_error,
 * which dbd_build turns into -1 and a message.
 */
#include "lib/dbengine/dbd_writer.h"

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "lib/dbengine/dbe_dict.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbengine.h"
#include "platform/filereplace.h"

namespace {

constexpr int kNodeOverhead = 10;  // node header and the last child pointer
// Largest signed 16-bit value; it bounds element counts, page sizes and record slot lengths.
constexpr int kMaxShort = 0x7FFF;

// Thrown through writer_fail and caught in dbd_build, so the passes need no return codes.
struct build_error {
    std::string text;
};

[[noreturn]] void writer_fail(const std::string& text) { throw build_error{text}; }

// Integer division drops the remainder, so round_up(5, 4) is 8 / 4 * 4 = 8, while round_up(8, 4)
// stays 8. Needs v >= 0 and align > 0.
int round_up(int v, int align) { return (v + align - 1) / align * align; }

// Multiplies the nonzero dimensions; zero means unused, so {3, 0, 2} gives 6 and all zeros give 1,
// a single value.
int element_count(const dbd_field_def& f) {
    long n = 1;
    for (int d : f.dims) {
        if (d < 0) {
            writer_fail("field " + f.name + ": negative dimension");
        }
        if (d > 0) {
            n *= d;
        }
        // Tested after each factor, so n is at most 32767 when the next one is applied.
        if (n > kMaxShort) {
            writer_fail("field " + f.name + ": too large");
        }
    }
    return int(n);
}

// Size and alignment of a plain field, as a C compiler lays it out.
void plain_layout(const dbd_field_def& f, int* size, int* align) {
    // The alignment is that of one element, not of the array: a 4-byte type with one dimension of
    // 3 has size 12 and alignment 4.
    const int unit = dbd_type_size(f.type);
    if (unit == 0) {
        writer_fail("field " + f.name + ": unknown type '" + std::string(1, f.type) + "'");
    }
    *size = unit * element_count(f);
    *align = unit;
}

// Meant for one build: the passes append to d_ and the name maps and never clear them. The schema
// is held by reference and must outlive the builder.
class builder {
public:
    explicit builder(const dbd_schema& s) : s_(s) {}

    // The order matters: records look up files, sets look up records, layout uses both maps, and
    // sizes needs the record and key lengths that layout computes.
    dbe_dictionary build() {
        files();
        records();
        sets();
        layout();
        sizes();
        return d_;
    }

private:
    // A name of the wrong kind fails like an unknown one, so a record cannot be put in a key file
    // nor a key in a data file.
    int file_index(const std::string& name, char kind, const std::string& who) {
        auto it = file_.find(name);
        if (it == file_.end() || d_.files[size_t(it->second)].type != kind) {
            writer_fail(who + ": no " + (kind == 'd' ? "data" : "key") + " file \"" + name + "\"");
        }
        return it->second;
    }

    int record_index(const std::string& name, const std::string& who) {
        auto it = record_.find(name);
        if (it == record_.end()) {
            writer_fail(who + ": no record \"" + name + "\"");
        }
        return it->second;
    }

    void files() {
        d_.page_size = 0;
        for (const dbd_file_def& f : s_.files) {
            if (f.kind != 'd' && f.kind != 'k') {
                writer_fail("file " + f.name + ": kind must be 'd' or 'k'");
            }
            if (f.name.empty() || f.name.size() >= DBD_FILE_NAME_SIZE) {
                writer_fail("file name \"" + f.name + "\" empty or too long");
            }
            // The size before the push_back below is the index this entry will get.
            if (!file_.emplace(f.name, int(d_.files.size())).second) {
                writer_fail("file " + f.name + " declared twice");
            }
            dbe_file_entry e;
            e.name = f.name;
            e.type = f.kind;
            // A page size of 0 in the file falls back to the schema's; the range check below sees
            // the resolved value.
            e.page_size = f.page_size != 0 ? f.page_size : s_.page_size;
            if (e.page_size < DBD_MIN_PAGE_SIZE || e.page_size > kMaxShort) {
                writer_fail("file " + f.name + ": page size " + std::to_string(e.page_size));
            }
            e.flags = f.is_static ? DBF_STATIC : 0;
            // The dictionary's page size ends as the largest of its files: pages of 512 and 1024
            // give 1024.
            d_.page_size = std::max(d_.page_size, e.page_size);
            d_.files.push_back(e);
        }
    }

    // Enters each record with its file and flags only. Offsets, lengths and field ranges are
    // filled in by layout, once every record can be found by name.
    void records() {
        int systems = 0;
        for (const dbd_record_def& r : s_.records) {
            if (!record_.emplace(r.name, int(d_.records.size())).second) {
                writer_fail("record " + r.name + " declared twice");
            }
            dbe_record_entry e;
            e.file = file_index(r.file, 'd', "record " + r.name);
            e.flags = (r.timestamped ? DBR_TIMESTAMPED : 0) | (r.is_static ? DBR_STATIC : 0);
            if (r.system) {
                ++systems;
                if (!r.fields.empty()) {
                    writer_fail("system record " + r.name + " has fields");
                }
            }
            d_.records.push_back(e);
        }
        if (systems > 1) {
            writer_fail("more than one system record");
        }
    }

    // Only validates; the set and member entries are written at the end of layout, when the
    // pointer offsets are known.
    void sets() {
        std::set<std::string> names;
        for (const dbd_set_def& s : s_.sets) {
            if (!names.insert(s.name).second) {
                writer_fail("set " + s.name + " declared twice");
            }
            // strchr also matches the terminating null of its string, so an order of 0 needs its
            // own test.
            if (std::strchr("flnad", s.order) == nullptr || s.order == 0) {
                writer_fail("set " + s.name + ": unknown order");
            }
            // Called for its failure alone; the index is looked up again in layout.
            record_index(s.owner, "set " + s.name);
            // Fresh for each set: a record may be a member of several sets but only once in each.
            std::set<std::string> members;
            for (const dbd_member_def& m : s.members) {
                record_index(m.record, "set " + s.name);
                if (!members.insert(m.record).second) {
                    writer_fail("set " + s.name + ": member " + m.record + " twice");
                }
            }
        }
    }

    // Record slots, fields, keys and the set tables.
    void layout() {
        // Sort fields and compound-key components, to flag them.
        std::set<std::pair<int, std::string>> sort_fields, parts;
        // Pairs of record index and field name, because a field name is unique only within its
        // record. They are gathered before any field entry is made, since entry_of sets the flags
        // from them. A name that matches no field passes here and fails later in field_of or
        // compound.
        for (const dbd_set_def& s : s_.sets) {
            for (const dbd_member_def& m : s.members) {
                for (const std::string& f : m.sort_fields) {
                    sort_fields.insert({record_index(m.record, s.name), f});
                }
            }
        }
        for (size_t r = 0; r < s_.records.size(); ++r) {
            for (const dbd_field_def& f : s_.records[r].fields) {
                for (const dbd_component_def& c : f.components) {
                    parts.insert({int(r), c.field});
                }
            }
        }

        // Filled while the records are laid out, read when the set tables are written below.
        std::vector<int> own_ptr(s_.sets.size(), 0);
        std::map<std::pair<size_t, size_t>, int> mem_ptr;  // (set, member) -> offset
        // Runs on across all records, so every key in the dictionary has its own number;
        // next_optional, by contrast, restarts with each record.
        int keyno = 0;
        for (size_t r = 0; r < s_.records.size(); ++r) {
            const dbd_record_def& rd = s_.records[r];
            dbe_record_entry& re = d_.records[r];
            // Group elements are ordinary entries of rd.fields, so optional keys inside groups are
            // counted too.
            int optional = 0;
            for (const dbd_field_def& f : rd.fields) {
                optional += f.optional ? 1 : 0;
            }
            // One bit for each optional key, rounded up to whole bytes: 8 optional keys take 1
            // byte, 9 take 2. The set pointers follow.
            int offset = DBE_SLOT_HEADER + (rd.timestamped ? DBE_STAMP_BYTES : 0) + (optional + 7) / 8;
            // Pointers for owned sets come first, in schema order, then those for memberships.
            // Changing this order moves the data of every record that takes part in a set.
            for (size_t s = 0; s < s_.sets.size(); ++s) {
                if (s_.sets[s].owner == rd.name) {
                    own_ptr[s] = offset;
                    offset += DBE_SET_POINTER + (s_.sets[s].timestamped ? DBE_SET_STAMP : 0);
                }
            }
            for (size_t s = 0; s < s_.sets.size(); ++s) {
                for (size_t m = 0; m < s_.sets[s].members.size(); ++m) {
                    if (s_.sets[s].members[m].record == rd.name) {
                        mem_ptr[{s, m}] = offset;
                        offset += DBE_MEMBER_POINTER;
                    }
                }
            }
            // Field data starts here. Alignment below is applied to pos, which counts from this
            // point and not from the slot's start, so the data part has the layout of a C
            // structure of its own.
            re.data = offset;
            re.first_fld = int(d_.fields.size());
            // A system record is marked by -1 and has no fields, which is why loops over fields
            // test for a positive count first.
            re.fields = rd.system ? -1 : int(rd.fields.size());

            // Grows as fields are added, so a compound key can find only components declared
            // before it.
            std::map<std::string, int> by_name;  // field name -> field index
            int pos = 0, max_align = 1, next_optional = 0;
            bool compound_seen = false;
            for (size_t i = 0; i < rd.fields.size(); ++i) {
                const dbd_field_def& f = rd.fields[i];
                const std::string who = "field " + rd.name + "." + f.name;
                dbe_field_entry e = entry_of(f, int(r), sort_fields, parts, who);
                if (f.type == 'k') {
                    compound_seen = true;
                    // Must run before add_field, whose key length check reads the length computed
                    // here. The current size of d_.fields is the index this key is about to get,
                    // and its components refer back to it.
                    compound(rd, f, int(d_.fields.size()), by_name, &e, who);
                    re.flags |= DBR_COMPOUND;
                    add_field(f, who, &by_name, &keyno, &next_optional, e);
                    continue;
                }
                if (compound_seen) {
                    writer_fail(who + ": plain fields come before the compound keys");
                }
                if (f.type != 'g') {
                    int size = 0, align = 1;
                    plain_layout(f, &size, &align);
                    // A 1-byte field followed by a 4-byte one: the first sits at 0 and leaves pos
                    // at 1, the second is rounded up to 4 and leaves pos at 8.
                    pos = round_up(pos, align);
                    e.ptr = offset + pos;
                    e.len = size;
                    max_align = std::max(max_align, align);
                    add_field(f, who, &by_name, &keyno, &next_optional, e);
                    pos += size;
                    continue;
                }
                // A group: its elements follow it, laid out inside it as the
                // members of a nested structure.
                if (f.group_elements < 1 || i + size_t(f.group_elements) >= rd.fields.size()) {
                    // The elements must all exist after the group: with 5 fields and the group at
                    // index 2, two elements fit (2 + 2 < 5) but three do not.
                    writer_fail(who + ": group without its elements");
                }
                if (f.dims[0] != 0 || f.dims[1] != 0 || f.dims[2] != 0) {
                    writer_fail(who + ": groups have no dimensions here");
                }
                // The group's entry comes before its elements yet needs their total size and
                // strictest alignment, so one loop measures and a second adds the entries.
                // Elements of 1, 4 and 2 bytes land at 0, 4 and 8; gpos ends at 10 and gsize is
                // padded to 12.
                std::vector<std::pair<int, int>> places;  // offset in the group, size
                int gpos = 0, galign = 1;
                for (int k = 1; k <= f.group_elements; ++k) {
                    const dbd_field_def& el = rd.fields[i + size_t(k)];
                    if (el.type == 'g' || el.type == 'k') {
                        writer_fail(who + ": element " + el.name + " is a group or compound key");
                    }
                    int size = 0, align = 1;
                    plain_layout(el, &size, &align);
                    gpos = round_up(gpos, align);
                    places.push_back({gpos, size});
                    gpos += size;
                    galign = std::max(galign, align);
                }
                const int gsize = round_up(gpos, galign);
                pos = round_up(pos, galign);
                e.ptr = offset + pos;
                e.len = gsize;
                max_align = std::max(max_align, galign);
                add_field(f, who, &by_name, &keyno, &next_optional, e);
                for (int k = 1; k <= f.group_elements; ++k) {
                    const dbd_field_def& el = rd.fields[i + size_t(k)];
                    const std::string ewho = "field " + rd.name + "." + el.name;
                    dbe_field_entry ee = entry_of(el, int(r), sort_fields, parts, ewho);
                    // Three parts: start of the data in the slot, start of the group in the data,
                    // and place of the element in the group.
                    ee.ptr = offset + pos + places[size_t(k - 1)].first;
                    ee.len = places[size_t(k - 1)].second;
                    ee.flags |= DBFLD_GROUP_ELEMENT;
                    add_field(el, ewho, &by_name, &keyno, &next_optional, ee);
                }
                pos += gsize;
                // Skips the elements just added; the loop's own increment then steps past the
                // group.
                i += size_t(f.group_elements);
            }
            // Tail padding as in a C structure: data ending at 9 with a strictest alignment of 4
            // takes 12 bytes.
            re.len = offset + round_up(pos, max_align);
            if (re.len > kMaxShort) {
                writer_fail("record " + rd.name + ": slot too long");
            }
        }
        // Comes after all records because field_of needs every record's first_fld and field count.
        for (size_t s = 0; s < s_.sets.size(); ++s) {
            const dbd_set_def& sd = s_.sets[s];
            dbe_set_entry e;
            e.order = sd.order;
            e.own_rt = record_index(sd.owner, sd.name);
            e.own_ptr = own_ptr[s];
            // Index of the set's first member entry; its memtot members follow without a gap
            // because they are pushed before the next set begins. The sort entries of each member
            // are found the same way, through sort_fld and totsf.
            e.members = int(d_.members.size());
            e.memtot = int(sd.members.size());
            e.flags = sd.timestamped ? DBS_TIMESTAMPED : 0;
            d_.sets.push_back(e);
            for (size_t m = 0; m < sd.members.size(); ++m) {
                const dbd_member_def& md = sd.members[m];
                dbe_member_entry me;
                me.rt = record_index(md.record, sd.name);
                me.mem_ptr = mem_ptr[{s, m}];
                me.sort_fld = int(d_.sorts.size());
                me.totsf = int(md.sort_fields.size());
                for (const std::string& f : md.sort_fields) {
                    d_.sorts.push_back({field_of(me.rt, f, "set " + sd.name), int(s)});
                }
                d_.members.push_back(me);
            }
        }
    }

    // Takes the name's position in the schema record as the position in the dictionary. This holds
    // because layout adds exactly one entry for each schema field, group elements included, in the
    // same order.
    int field_of(int rec, const std::string& name, const std::string& who) {
        const dbe_record_entry& r = d_.records[size_t(rec)];
        for (int i = 0; r.fields > 0 && i < r.fields; ++i) {
            if (s_.records[size_t(rec)].fields[size_t(i)].name == name) {
                return r.first_fld + i;
            }
        }
        writer_fail(who + ": no field " + s_.records[size_t(rec)].name + "." + name);
    }

    // Fills what does not depend on position. The caller sets ptr and len, and add_field then
    // assigns the key file and key number.
    dbe_field_entry entry_of(const dbd_field_def& f, int rec, const std::set<std::pair<int, std::string>>& sort_fields,
                             const std::set<std::pair<int, std::string>>& parts, const std::string& who) {
        if (f.key != 'n' && f.key != 'd' && f.key != 'u') {
            writer_fail(who + ": key kind must be 'n', 'd' or 'u'");
        }
        dbe_field_entry e;
        e.key = f.key;
        e.type = f.type;
        for (int k = 0; k < 3; ++k) {
            e.dims[k] = f.dims[size_t(k)];
        }
        e.rec = rec;
        field_flags(f, rec, sort_fields, parts, &e);
        return e;
    }

    // Expects len to be final, since the key length check happens here. The entry is taken by
    // value, completed and appended.
    void add_field(const dbd_field_def& f, const std::string& who, std::map<std::string, int>* by_name, int* keyno,
                   int* next_optional, dbe_field_entry e) {
        if (!by_name->emplace(f.name, int(d_.fields.size())).second) {
            writer_fail(who + " declared twice");
        }
        key_number(f, who, keyno, &e, next_optional);
        d_.fields.push_back(e);
    }

    void field_flags(const dbd_field_def& f, int rec, const std::set<std::pair<int, std::string>>& sort_fields,
                     const std::set<std::pair<int, std::string>>& parts, dbe_field_entry* e) {
        if (sort_fields.count({rec, f.name})) {
            e->flags |= DBFLD_SORT;
        }
        if (f.is_unsigned) {
            e->flags |= DBFLD_UNSIGNED;
        }
        if (parts.count({rec, f.name})) {
            e->flags |= DBFLD_COMPOUND_PART;
        }
    }

    void key_number(const dbd_field_def& f, const std::string& who, int* keyno, dbe_field_entry* e,
                    int* next_optional) {
        if (f.key == 'n') {
            if (f.optional) {
                writer_fail(who + ": optional but not a key");
            }
            return;
        }
        e->keyfile = file_index(f.key_file, 'k', who);
        // Numbers are handed out in field order, so moving or inserting a key field in the schema
        // renumbers the keys after it.
        e->keyno = (*keyno)++;
        if (e->len > DBD_MAX_KEY_LENGTH) {
            writer_fail(who + ": key of " + std::to_string(e->len) + " bytes (at most " +
                        std::to_string(DBD_MAX_KEY_LENGTH) + ")");
        }
        if (f.optional) {
            // The ordinal within the record, from 1, is stored in the flags as a multiple of the
            // unit: the first optional key adds one unit, the third adds three. A field with no
            // units is not optional.
            e->flags += ((*next_optional)++ + 1) * DBFLD_OPTIONAL_UNIT;
        }
    }

    // Lays the components out as a structure of their own, apart from their places in the record.
    // A 2-byte component followed by a 4-byte one gets key offsets 0 and 4 and a key length of 8.
    void compound(const dbd_record_def& rd, const dbd_field_def& f, int self, const std::map<std::string, int>& by_name,
                  dbe_field_entry* e, const std::string& who) {
        if (f.key == 'n' || f.components.empty()) {
            writer_fail(who + ": a compound key needs a key kind and components");
        }
        // For a compound key ptr is not a slot offset but the index of its first entry in
        // keycomps.
        e->ptr = int(d_.keycomps.size());
        int pos = 0, max_align = 1;
        for (const dbd_component_def& c : f.components) {
            auto it = by_name.find(c.field);
            if (it == by_name.end()) {
                writer_fail(who + ": no component field " + c.field);
            }
            const dbd_field_def* cf = nullptr;
            for (const dbd_field_def& x : rd.fields) {
                if (x.name == c.field) {
                    cf = &x;
                }
            }
            // Group elements are accepted as components, because they stand in rd.fields with a
            // plain type; whole groups and other compound keys are not.
            if (cf == nullptr || cf->type == 'g' || cf->type == 'k') {
                writer_fail(who + ": component " + c.field + " is not a plain field");
            }
            int s = 0, a = 1;
            plain_layout(*cf, &s, &a);
            pos = round_up(pos, a);
            d_.keycomps.push_back({self, it->second, pos, c.descending ? int(DBK_DESCENDING) : int('a')});
            pos += s;
            max_align = std::max(max_align, a);
        }
        // The padding counts toward the key length limit checked in key_number.
        e->len = round_up(pos, max_align);
    }

    // Each file has one slot size, so it takes the longest record stored in it or the longest key
    // kept in it, plus the key overhead.
    void sizes() {
        std::vector<int> slot(d_.files.size(), 0);
        for (const dbe_record_entry& r : d_.records) {
            slot[size_t(r.file)] = std::max(slot[size_t(r.file)], r.len);
        }
        for (const dbe_field_entry& f : d_.fields) {
            if (f.key != 'n') {
                slot[size_t(f.keyfile)] = std::max(slot[size_t(f.keyfile)], DBE_KEY_SLOT_OVERHEAD + f.len);
            }
        }
        for (size_t i = 0; i < d_.files.size(); ++i) {
            dbe_file_entry& f = d_.files[i];
            if (f.type == 'd') {
                // slot[i] is still 0 when no record uses the file, so the header size serves as
                // the minimum.
                f.slot_size = std::max(slot[i], DBE_SLOT_HEADER);
                // Rounds down: a 512-byte page with 100-byte slots holds 508 / 100 = 5, and the
                // last 8 bytes stay unused.
                f.slots = (f.page_size - 4) / f.slot_size;
                if (f.slots < 1) {
                    writer_fail("file " + f.name + ": a record slot of " + std::to_string(f.slot_size) +
                                " bytes does not fit a page");
                }
            } else {
                f.slot_size = std::max(slot[i], DBE_KEY_SLOT_OVERHEAD + 2);
                f.slots = (f.page_size - kNodeOverhead) / f.slot_size;
                // With 512-byte pages, 200-byte key slots give 502 / 200 = 2 and are refused here.
                if (f.slots < 3) {
                    writer_fail("file " + f.name + ": fewer than 3 keys of " +
                                std::to_string(f.slot_size - DBE_KEY_SLOT_OVERHEAD) + " bytes fit a node");
                }
            }
        }
    }

    const dbd_schema& s_;
    dbe_dictionary d_;
    std::map<std::string, int> file_;
    std::map<std::string, int> record_;
};

}  // namespace

// Returns 0, or -1 with the reason in why, which may be null. When a schema rule fails, *dict is
// left untouched; when dbd_check fails, it already holds the rejected tables.
int dbd_build(const dbd_schema& schema, dbe_dictionary* dict, std::string* why) {
    try {
        builder b(schema);
        *dict = b.build();
    } catch (const build_error& e) {
        if (why != nullptr) {
            *why = e.text;
        }
        return -1;
    }
    std::string reason;
    if (dbd_check(*dict, &reason) != DB_OKAY) {
        if (why != nullptr) {
            *why = "the dictionary does not hold: " + reason;
        }
        return -1;
    }
    return 0;
}

// Offset of a field from the start of the record's data, not of its slot: ptr 24 with data at 20
// gives 4. The dictionary must come from this same schema, as entries are matched by position.
// Returns -1 for an unknown record or field, and for a compound key, whose ptr is no offset.
int dbd_field_offset(const dbd_schema& schema, const dbe_dictionary& dict, const std::string& record,
                     const std::string& field) {
    for (size_t r = 0; r < schema.records.size() && r < dict.records.size(); ++r) {
        if (schema.records[r].name != record) {
            continue;
        }
        const dbe_record_entry& re = dict.records[r];
        for (int i = 0; re.fields > 0 && i < re.fields; ++i) {
            const dbe_field_entry& f = dict.fields[size_t(re.first_fld + i)];
            if (schema.records[r].fields[size_t(i)].name == field) {
                return f.type == 'k' ? -1 : f.ptr - re.data;
            }
        }
    }
    return -1;
}

// The file is not touched unless the whole dictionary has been built and checked.
int dbd_write(const dbd_schema& schema, const std::string& path, std::string* why) {
    dbe_dictionary dict;
    if (dbd_build(schema, &dict, why) != 0) {
        return -1;
    }
    const std::vector<uint8_t> image = dbd_image(dict);
    dbe_replace_io calls;
    // The result is an error number rather than -1, so it goes straight to strerror without
    // reading errno.
    if (const int err = file_replace(path.c_str(), image.data(), image.size(), 0644, 0, &calls); err != 0) {
        if (why != nullptr) {
            *why = path + ": " + std::strerror(err);
        }
        return -1;
    }
    return 0;
}
