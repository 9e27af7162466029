/*
 * Declares the database's record types, fields, keys and sets in code, and checks that declaration
 * against the C++ record buffers before writing it out as a dictionary. A builder appends records
 * and fields in order and notes where each plain field sits in its buffer, along with the first
 * numbering mistake. The result is built once, on first use, and the accessor, the check and the
 * writer all share it. The check builds a dictionary in memory and compares its offsets and record
 * sizes with the noted ones. The writer runs that check first, then writes the dictionary, then
 * the version file. Two small helpers at the end convert name-state bits between their stored and
 * their full form.
 */
#include "lib/kxadb/kxa_db_schema.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_dict.h"
#include "platform/filereplace.h"

namespace {

constexpr int kPageSize = 4096;
// Records of one slot size share a data file; keys of the view-private and
// configuration records and keys of the versioned name space have a key file
// each. Five files in all, so that with the overflow log the engine keeps
// every file open.
constexpr const char kLarge[] = "kesto_db.d01";
// The buffer sizes fall into three bands: 200 to 248 bytes in kLarge, 72 to 96 in kMedium and 4 to
// 40 in kSmall. A record type that grows out of its band belongs in another file.
constexpr const char kMedium[] = "kesto_db.d02";
constexpr const char kSmall[] = "kesto_db.d03";
constexpr const char kKeysPrivate[] = "kesto_db.k01";
constexpr const char kKeysNames[] = "kesto_db.k02";

// Where the record buffers put a field, to hold the dictionary against.
struct place {
    std::string record;
    std::string field;
    int offset;
    int size;
};

// Everything one run of declare() produces: the schema itself, plus what the check needs later to
// compare it with the buffers.
struct built {
    dbd_schema schema;
    std::vector<place> places;
    // One entry per record type in declaration order, so that the check can pair an entry with the
    // dictionary's record of the same index.
    std::vector<std::pair<std::string, int>> sizes;  // record buffer sizes
    std::string error;                               // a numbering mistake
};

// Appends to the schema in call order: record() opens a record type, the field calls add to the
// latest record, and key() and optional() change the latest field. Mistakes do not stop it; the
// first one is kept in built::error for kxa_db_schema_check. It does not own the built it fills.
class builder {
public:
    explicit builder(built* b) : b_(b) {}

    void record(int type, const char* name, const char* file, size_t size) {
        dbd_schema& s = b_->schema;
        // The type must equal the mark plus the number of records already declared: DB_DIR_ENT,
        // 10002, is accepted only as the third record. On a mismatch the record is still added, so
        // that the field calls that follow have a record to go to.
        if (type != DB_RECMARK + int(s.records.size())) {
            fail(std::string(name) + " is not record type " + std::to_string(type));
        }
        dbd_record_def r;
        r.name = name;
        r.file = file;
        s.records.push_back(r);
        b_->sizes.emplace_back(name, int(size));
    }

    // An unsigned 32-bit field ('l'), 16-bit field ('s'), or a byte array of
    // count bytes ('c' with two dimensions: never cut at a zero byte).
    builder& u32(int number, const char* name, size_t offset) { return plain(number, name, 'l', 0, offset, 4); }
    builder& u16(int number, const char* name, size_t offset) { return plain(number, name, 's', 0, offset, 2); }
    builder& bytes(int number, const char* name, size_t offset, int count) {
        return plain(number, name, 'c', count, offset, size_t(count));
    }
    // A structured field whose elements are the next `elements` fields.
    builder& group(int number, const char* name, int elements) {
        // The group itself takes a field number but gets no entry in places; its elements are
        // declared by calls of their own and are compared one by one.
        dbd_field_def f;
        f.name = name;
        f.type = 'g';
        f.group_elements = elements;
        return add(number, f);
    }
    // A compound key over plain fields of the same record.
    builder& compound(int number, const char* name, char kind, const char* key_file,
                      std::initializer_list<const char*> parts) {
        dbd_field_def f;
        f.name = name;
        f.type = 'k';
        for (const char* p : parts) {
            f.components.push_back({p, false});
        }
        // The field has to be added before key() runs, because key() changes the stored last
        // field; the other way round it would turn the preceding field into a key.
        add(number, f);
        return key(kind, key_file);
    }
    // Makes the last field a key of the kind ('u' unique, 'd' duplicates).
    builder& key(char kind, const char* key_file) {
        // This is a reference to the copy stored in the record, so the change takes effect in the
        // schema. It is valid only until another field or record is appended.
        dbd_field_def& f = last();
        f.key = kind;
        f.key_file = key_file;
        return *this;
    }
    builder& optional() {
        last().optional = true;
        return *this;
    }

private:
    builder& plain(int number, const char* name, char type, int count, size_t offset, size_t size) {
        dbd_field_def f;
        f.name = name;
        f.type = type;
        f.is_unsigned = type != 'c';
        if (type == 'c') {
            f.dims = {1, count, 0};
        }
        // Notes the buffer's own offset, taken with offsetof, under the same record and field
        // names that the check later looks up in the dictionary.
        b_->places.push_back({b_->schema.records.back().name, name, int(offset), int(size)});
        return add(number, f);
    }

    builder& add(int number, const dbd_field_def& f) {
        dbd_record_def& r = b_->schema.records.back();
        // Zero-based record index times the field mark, plus the fields already in the record. For
        // DIR_ENT_KEY three records exist and ten fields precede it, so 2 * 1000 + 10 = 2010.
        // Groups, their elements and compound keys all count.
        const int expected = int(b_->schema.records.size() - 1) * DB_FLDMARK + int(r.fields.size());
        if (number != expected) {
            fail(r.name + "." + f.name + " is field " + std::to_string(expected) + ", not " + std::to_string(number));
        }
        r.fields.push_back(f);
        return *this;
    }

    // Needs a record with at least one field; key() and optional() must therefore follow a field
    // call.
    dbd_field_def& last() { return b_->schema.records.back().fields.back(); }

    void fail(const std::string& text) {
        // Only the first mistake is kept, since one left-out field shifts the expected number of
        // every later field in its record and the messages after the first would only repeat the
        // cause.
        if (b_->error.empty()) {
            b_->error = text;
        }
    }

    built* b_;
};

// Adds a set whose members stay in the order they were connected. Several member types may share
// one set, as in DB_BYTES_SET.
void set(dbd_schema* s, int number, const char* name, const char* owner, std::initializer_list<const char*> members) {
    // A skipped set leaves the count unchanged, so the sets after it are skipped as well. If
    // SUB_DO_SET had a wrong number, UNELEVATED_CR_SET, 20002, would meet an expected 20001, and
    // one set would remain instead of eleven.
    if (number != DB_SETMARK + int(s->sets.size())) {
        return;  // kxa_db_schema_check reports the count
    }
    dbd_set_def d;
    d.name = name;
    d.order = 'l';
    d.owner = owner;
    for (const char* m : members) {
        d.members.push_back({m, {}});
    }
    s->sets.push_back(d);
}

// These expand to a builder call after "b.". The dictionary name is the spelling of the field
// constant, and offset and size come from the buffer struct, so name, number and place cannot
// drift apart within one line.
#define KXA_U32(rec, F, m) u32(F, #F, offsetof(rec, m))
#define KXA_U16(rec, F, m) u16(F, #F, offsetof(rec, m))
#define KXA_BYTES(rec, F, m) bytes(F, #F, offsetof(rec, m), int(sizeof(rec::m)))

// The order of the calls is the numbering. A field inserted in the middle of a record requires the
// later constants of that record to move up, and a new record type in the middle moves the numbers
// of all records and fields after it. Compound keys stand after the fields they name.
void declare(built* out) {
    dbd_schema& s = out->schema;
    s.page_size = kPageSize;
    s.files = {{kLarge, 'd'}, {kMedium, 'd'}, {kSmall, 'd'}, {kKeysPrivate, 'k'}, {kKeysNames, 'k'}};
    builder b(out);

    b.record(DB_VOB, "DB_VOB", kLarge, sizeof(db_vob));
    b.KXA_BYTES(db_vob, REPLICA_UUID, replica_uuid).key('u', kKeysPrivate);
    b.KXA_U32(db_vob, VOB_REF_CNT, vob_ref_cnt);
    b.KXA_U32(db_vob, VOB_NODE_CNT, vob_node_cnt);
    b.KXA_U32(db_vob, VOB_GEN_NUM, vob_gen_num);
    b.KXA_U32(db_vob, VOB_ROOT_DIR, vob_root_dir);
    b.KXA_U32(db_vob, VOB_BYTES_DBA, vob_bytes_dba);
    b.KXA_U16(db_vob, VOB_FLAGS, vob_flags);
    b.KXA_U16(db_vob, VOB_NAME_LEN, vob_name_len);
    b.KXA_BYTES(db_vob, VOB_NAME, vob_name);

    b.record(DB_DIR, "DB_DIR", kSmall, sizeof(db_dir));
    // The record carries no other data; it serves as owner of the entries in DIR_ENT_SET and as a
    // member of INODE_OID_SET.
    b.KXA_U32(db_dir, DIR_FILLER, dir_filler);

    b.record(DB_DIR_ENT, "DB_DIR_ENT", kMedium, sizeof(db_dir_ent));
    b.KXA_U32(db_dir_ent, DIR_ENT_DIR_DBA, dir_ent_dir_dba);
    b.KXA_U32(db_dir_ent, DIR_ENT_VOB_DBA, dir_ent_vob_dba);
    b.KXA_BYTES(db_dir_ent, DIR_ENT_HIJACK_OID, dir_ent_hijack_oid);
    b.KXA_BYTES(db_dir_ent, DIR_ENT_HIJACK_ELEM, dir_ent_hijack_elem);
    b.KXA_U32(db_dir_ent, DIR_ENT_HASH, dir_ent_hash);
    b.KXA_U32(db_dir_ent, DIR_ENT_OFFSET, dir_ent_offset);
    b.KXA_U32(db_dir_ent, DIR_ENT_BYTES_DBA, dir_ent_bytes_dba);
    b.KXA_U16(db_dir_ent, DIR_ENT_NAME_STATE, dir_ent_name_state);
    b.KXA_U16(db_dir_ent, DIR_ENT_NAME_LEN, dir_ent_name_len);
    b.KXA_BYTES(db_dir_ent, DIR_ENT_NAME, dir_ent_name);
    // Duplicates are allowed because two names in one directory can have the same hash; a lookup
    // has to compare the name itself after finding the key.
    b.compound(DIR_ENT_KEY, "DIR_ENT_KEY", 'd', kKeysPrivate, {"DIR_ENT_DIR_DBA", "DIR_ENT_HASH"});
    b.compound(DIR_ENT_HIJACK_VER, "DIR_ENT_HIJACK_VER", 'd', kKeysPrivate,
               {"DIR_ENT_HIJACK_OID", "DIR_ENT_HIJACK_ELEM"})
        .optional();

    b.record(DB_INODE, "DB_INODE", kLarge, sizeof(db_inode));
    b.KXA_U32(db_inode, INODE_VOB_DBA, inode_vob_dba);
    b.KXA_BYTES(db_inode, INODE_OID, inode_oid);
    // The twenty elements are fields 3003 to 3022, from INODE_FSTAT_TYPE to INODE_FSTAT_GSID. A
    // wrong count would take in INODE_MTYPE or leave out the last element.
    b.group(INODE_FSTAT, "INODE_FSTAT", 20);
// Elements are placed from the start of the whole record, so the struct's own offset is added:
// size_lo is at 16 within the status and the status at 20, which gives 36.
#define KXA_FSTAT_U32(F, m) u32(F, #F, offsetof(db_inode, inode_fstat) + offsetof(db_inode_fstat, m))
    b.KXA_FSTAT_U32(INODE_FSTAT_TYPE, type);
    b.KXA_FSTAT_U32(INODE_FSTAT_MODE, mode);
    b.KXA_FSTAT_U32(INODE_FSTAT_NLINK, nlink);
    b.KXA_FSTAT_U32(INODE_FSTAT_WORD, word);
    b.KXA_FSTAT_U32(INODE_FSTAT_SIZE_LO, size_lo);
    b.KXA_FSTAT_U32(INODE_FSTAT_SIZE_HI, size_hi);
    b.KXA_FSTAT_U32(INODE_FSTAT_ATIME_SEC, atime_sec);
    b.KXA_FSTAT_U32(INODE_FSTAT_ATIME_USEC, atime_usec);
    b.KXA_FSTAT_U32(INODE_FSTAT_MTIME_SEC, mtime_sec);
    b.KXA_FSTAT_U32(INODE_FSTAT_MTIME_USEC, mtime_usec);
    b.KXA_FSTAT_U32(INODE_FSTAT_CTIME_SEC, ctime_sec);
    b.KXA_FSTAT_U32(INODE_FSTAT_CTIME_USEC, ctime_usec);
    b.KXA_FSTAT_U32(INODE_FSTAT_XTIME_SEC, xtime_sec);
    b.KXA_FSTAT_U32(INODE_FSTAT_XTIME_USEC, xtime_usec);
    b.KXA_FSTAT_U32(INODE_FSTAT_USID_BYTES_DBA, usid_bytes_dba);
    b.KXA_FSTAT_U32(INODE_FSTAT_GSID_BYTES_DBA, gsid_bytes_dba);
#undef KXA_FSTAT_U32
    const size_t fstat_at = offsetof(db_inode, inode_fstat);
    b.u16(INODE_FSTAT_USID_LEN, "INODE_FSTAT_USID_LEN", fstat_at + offsetof(db_inode_fstat, usid_len));
    b.u16(INODE_FSTAT_GSID_LEN, "INODE_FSTAT_GSID_LEN", fstat_at + offsetof(db_inode_fstat, gsid_len));
    b.bytes(INODE_FSTAT_USID, "INODE_FSTAT_USID", fstat_at + offsetof(db_inode_fstat, usid), INODE_SID_INLINE);
    b.bytes(INODE_FSTAT_GSID, "INODE_FSTAT_GSID", fstat_at + offsetof(db_inode_fstat, gsid), INODE_SID_INLINE);
    b.KXA_U32(db_inode, INODE_MTYPE, inode_mtype);
    b.KXA_U32(db_inode, INODE_GEN_NUM, inode_gen_num);
    b.KXA_U32(db_inode, INODE_TEXT_BYTES_DBA, inode_text_bytes_dba);
    b.KXA_U16(db_inode, INODE_TEXT_LEN, inode_text_len);
    b.KXA_BYTES(db_inode, INODE_TEXT, inode_text);
    // Unique per VOB address: the same oid may occur under two different VOBs, but once under
    // each.
    b.compound(INODE_KEY, "INODE_KEY", 'u', kKeysPrivate, {"INODE_VOB_DBA", "INODE_OID"});

    // DB_CR has no key of its own. It owns three sets, and a DB_DO found by its oid leads to it
    // through DO_OID_SET.
    b.record(DB_CR, "DB_CR", kSmall, sizeof(db_cr));
    b.KXA_U32(db_cr, CR_PARENT_REF_CNT, cr_parent_ref_cnt);
    b.KXA_U32(db_cr, CR_CRC, cr_crc);
    b.KXA_U32(db_cr, CR_OFFSET, cr_offset);
    b.KXA_U32(db_cr, CR_FORMAT, cr_format);
    b.KXA_U32(db_cr, CR_LEN, cr_len);

    b.record(DB_DO, "DB_DO", kSmall, sizeof(db_do));
    b.KXA_BYTES(db_do, DO_VOB_UUID, do_vob_uuid);
    // Unique by the oid alone, unlike INODE_KEY; the VOB's uuid in the field before is not part of
    // the key.
    b.KXA_BYTES(db_do, DO_OID, do_oid).key('u', kKeysPrivate);
    b.KXA_U32(db_do, DO_SESSION_HOLD, do_session_hold).key('d', kKeysPrivate).optional();

    b.record(DB_SUB_DO, "DB_SUB_DO", kLarge, sizeof(db_sub_do));
    // The fourteen 16-byte slots are declared as one field of 224 bytes, so the dictionary knows
    // nothing of single slots and code using the buffer has to divide them itself.
    b.KXA_BYTES(db_sub_do, SUB_DO_OIDS, sub_do_oids);

    b.record(DB_UNELEVATED_REF, "DB_UNELEVATED_REF", kSmall, sizeof(db_unelevated_ref));
    b.KXA_BYTES(db_unelevated_ref, UNELEVATED_VOB_UUID, unelevated_vob_uuid);

    b.record(DB_CR_FREE, "DB_CR_FREE", kSmall, sizeof(db_cr_free));
    // Records may share a length, but no two may have the same offset, hence a duplicate key here
    // and a unique one below.
    b.KXA_U32(db_cr_free, CR_FREE_LEN, cr_free_len).key('d', kKeysPrivate);
    b.KXA_U32(db_cr_free, CR_FREE_OFFSET, cr_free_offset).key('u', kKeysPrivate);

    b.record(DB_BYTES, "DB_BYTES", kMedium, sizeof(db_bytes));
    b.KXA_U32(db_bytes, BYTES_OWNER, owner);
    b.KXA_BYTES(db_bytes, BYTES_DATA, data);

    b.record(DB_BYTES_SMALL, "DB_BYTES_SMALL", kMedium, sizeof(db_bytes_small));
    b.KXA_U32(db_bytes_small, BYTES_SMALL_OWNER, owner);
    b.KXA_BYTES(db_bytes_small, BYTES_SMALL_DATA, data);

    b.record(DB_BYTES_MED, "DB_BYTES_MED", kLarge, sizeof(db_bytes_med));
    b.KXA_U32(db_bytes_med, BYTES_MED_OWNER, owner);
    b.KXA_BYTES(db_bytes_med, BYTES_MED_DATA, data);

    b.record(VNS_DB_OBJ, "VNS_DB_OBJ", kMedium, sizeof(vns_db_obj));
    b.KXA_U32(vns_db_obj, VNS_OBJ_VOB_DBA, vns_obj_vob_dba);
    b.KXA_BYTES(vns_db_obj, VNS_OBJ_OID, vns_obj_oid);
    b.KXA_U32(vns_db_obj, VNS_OBJ_MTYPE, vns_obj_mtype);
    b.KXA_U32(vns_db_obj, VNS_OBJ_NODE_ID, vns_obj_node_id);
    b.KXA_U32(vns_db_obj, VNS_OBJ_FTYPE, vns_obj_ftype);
    b.KXA_U32(vns_db_obj, VNS_OBJ_MODE, vns_obj_mode);
    b.KXA_U32(vns_db_obj, VNS_OBJ_INO, vns_obj_ino);
    b.KXA_U32(vns_db_obj, VNS_OBJ_ATIME_SEC, vns_obj_atime_sec);
    b.KXA_U32(vns_db_obj, VNS_OBJ_ATIME_USEC, vns_obj_atime_usec);
    b.KXA_U32(vns_db_obj, VNS_OBJ_MTIME_SEC, vns_obj_mtime_sec);
    b.KXA_U32(vns_db_obj, VNS_OBJ_MTIME_USEC, vns_obj_mtime_usec);
    b.KXA_U32(vns_db_obj, VNS_OBJ_CTIME_SEC, vns_obj_ctime_sec);
    b.KXA_U32(vns_db_obj, VNS_OBJ_CTIME_USEC, vns_obj_ctime_usec);
    b.KXA_U32(vns_db_obj, VNS_OBJ_XTIME_SEC, vns_obj_xtime_sec);
    b.KXA_U32(vns_db_obj, VNS_OBJ_XTIME_USEC, vns_obj_xtime_usec);
    // An object can be found within its VOB by node id or by oid, and each must be unique there,
    // so storing a record has to satisfy both keys.
    b.compound(VNS_OBJ_NODE_KEY, "VNS_OBJ_NODE_KEY", 'u', kKeysNames, {"VNS_OBJ_VOB_DBA", "VNS_OBJ_NODE_ID"});
    b.compound(VNS_OBJ_OID_KEY, "VNS_OBJ_OID_KEY", 'u', kKeysNames, {"VNS_OBJ_VOB_DBA", "VNS_OBJ_OID"});

    b.record(DIR_VER, "DIR_VER", kSmall, sizeof(dir_ver));
    b.KXA_U32(dir_ver, DIR_VER_VOB_DBA, dir_ver_vob_dba);
    b.KXA_U32(dir_ver, DIR_VER_NODE_ID, dir_ver_node_id);
    b.KXA_U32(dir_ver, DIR_VER_PARENT, dir_ver_parent);
    b.KXA_U32(dir_ver, DIR_VER_WORD, dir_ver_word);
    b.KXA_U16(dir_ver, DIR_VER_RDDIR_DONE, dir_ver_rddir_done);
    b.KXA_U16(dir_ver, DIR_VER_SAVED, dir_ver_saved);
    b.compound(DIR_VER_KEY, "DIR_VER_KEY", 'u', kKeysNames, {"DIR_VER_VOB_DBA", "DIR_VER_NODE_ID"});

    b.record(DIR_VER_ENT, "DIR_VER_ENT", kLarge, sizeof(dir_ver_ent));
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_VOB_DBA, dir_ver_ent_vob_dba);
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_BYTES_DBA, dir_ver_ent_bytes_dba);
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_NODE_ID, dir_ver_ent_node_id);
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_PARENT, dir_ver_ent_parent);
    b.KXA_BYTES(dir_ver_ent, DIR_VER_ENT_SCOPE, dir_ver_ent_scope);
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_HASH, dir_ver_ent_hash);
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_WORD, dir_ver_ent_word);
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_MTYPE, dir_ver_ent_mtype);
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_VALID, dir_ver_ent_valid);
    b.KXA_U32(dir_ver_ent, DIR_VER_ENT_GN, dir_ver_ent_gn);
    b.KXA_U16(dir_ver_ent, DIR_VER_ENT_NAME_LEN, dir_ver_ent_name_len);
    b.KXA_U16(dir_ver_ent, DIR_VER_ENT_REMOVE, dir_ver_ent_remove);
    b.KXA_BYTES(dir_ver_ent, DIR_VER_ENT_NAME, dir_ver_ent_name);
    // Duplicates let several names refer to one node id; the name key below allows them because
    // names under one parent can share a hash.
    b.compound(DIR_VER_ENT_NODE_KEY, "DIR_VER_ENT_NODE_KEY", 'd', kKeysNames,
               {"DIR_VER_ENT_VOB_DBA", "DIR_VER_ENT_NODE_ID"});
    b.compound(DIR_VER_ENT_NAME_KEY, "DIR_VER_ENT_NAME_KEY", 'd', kKeysNames,
               {"DIR_VER_ENT_VOB_DBA", "DIR_VER_ENT_PARENT", "DIR_VER_ENT_HASH"});

    b.record(VNS_DB_VER, "VNS_DB_VER", kSmall, sizeof(vns_db_ver));
    b.KXA_U32(vns_db_ver, VER_VOB_DBA, ver_vob_dba);
    b.KXA_U32(vns_db_ver, VER_NODE_ID, ver_node_id);
    b.KXA_U32(vns_db_ver, VER_TIME_SEC, ver_time_sec);
    b.KXA_U32(vns_db_ver, VER_SIZE_LO, ver_size_lo);
    b.KXA_U32(vns_db_ver, VER_SIZE_HI, ver_size_hi);
    b.KXA_U32(vns_db_ver, VER_TIME_USEC, ver_time_usec);
    b.KXA_U32(vns_db_ver, VER_FSTAT_WORD, ver_fstat_word);
    b.KXA_U32(vns_db_ver, VER_MTYPE, ver_mtype);
    b.KXA_U32(vns_db_ver, VER_STALE, ver_stale);
    b.compound(VER_KEY, "VER_KEY", 'u', kKeysNames, {"VER_VOB_DBA", "VER_NODE_ID"});

    b.record(VNS_SLINK, "VNS_SLINK", kMedium, sizeof(vns_slink));
    b.KXA_U32(vns_slink, SLINK_VOB_DBA, slink_vob_dba);
    b.KXA_U32(vns_slink, SLINK_NODE_ID, slink_node_id);
    b.KXA_U32(vns_slink, SLINK_TEXT_BYTES_DBA, slink_text_bytes_dba);
    b.KXA_U32(vns_slink, SLINK_TIME_SEC, slink_time_sec);
    b.KXA_U32(vns_slink, SLINK_TIME_USEC, slink_time_usec);
    b.KXA_U16(vns_slink, SLINK_TEXT_LEN, slink_text_len);
    b.KXA_BYTES(vns_slink, SLINK_TEXT, slink_text);
    b.compound(SLINK_KEY, "SLINK_KEY", 'u', kKeysNames, {"SLINK_VOB_DBA", "SLINK_NODE_ID"});

    b.record(VNS_DB_ELEM, "VNS_DB_ELEM", kSmall, sizeof(vns_db_elem));
    b.KXA_U32(vns_db_elem, ELEM_VOB_DBA, elem_vob_dba);
    b.KXA_U32(vns_db_elem, ELEM_NODE_ID, elem_node_id);
    b.KXA_BYTES(vns_db_elem, ELEM_CHECKOUT_OID, elem_checkout_oid);
    b.KXA_U32(vns_db_elem, ELEM_TIME_SEC, elem_time_sec);
    b.KXA_U32(vns_db_elem, ELEM_TIME_USEC, elem_time_usec);
    b.KXA_U32(vns_db_elem, ELEM_WORD, elem_word);
    // A plain field that is itself the key, which is why the header's ELEM_CHECKOUT_KEY is the
    // same number and not one more field.
    b.KXA_U32(vns_db_elem, ELEM_CHECKOUT, elem_checkout).key('d', kKeysNames).optional();
    b.compound(ELEM_KEY, "ELEM_KEY", 'u', kKeysNames, {"ELEM_VOB_DBA", "ELEM_NODE_ID"});

    b.record(LR_SCOPE, "LR_SCOPE", kMedium, sizeof(lr_scope));
    // Neither key of this record includes a VOB address, so a scope's oid is unique across the
    // whole database.
    b.KXA_BYTES(lr_scope, LR_SCOPE_OID, lr_scope_oid).key('u', kKeysNames);
    b.KXA_U32(lr_scope, LR_SCOPE_HASH, lr_scope_hash).key('d', kKeysNames);
    b.KXA_U32(lr_scope, LR_SCOPE_GN, lr_scope_gn);
    b.KXA_U32(lr_scope, LR_SCOPE_FINISHED_GN, lr_scope_finished_gn);
    // This length takes 32 bits, while the other name and text lengths take 16; the buffer
    // matches, which puts the name at offset 40.
    b.KXA_U32(lr_scope, LR_SCOPE_NAME_LEN, lr_scope_name_len);
    b.KXA_U32(lr_scope, LR_SCOPE_BYTES_DBA, lr_scope_bytes_dba);
    b.KXA_U16(lr_scope, LR_SCOPE_RESERVED, lr_scope_reserved);
    b.KXA_U16(lr_scope, LR_SCOPE_OP, lr_scope_op);
    b.KXA_BYTES(lr_scope, LR_SCOPE_NAME, lr_scope_name);

    // The record has no key and takes part in no set, so neither a key lookup nor a set walk finds
    // it.
    b.record(VNS_VIEW, "VNS_VIEW", kSmall, sizeof(vns_view));
    b.KXA_BYTES(vns_view, VNS_VIEW_UUID, vns_view_uuid);
    b.KXA_U32(vns_view, VNS_VIEW_GN, vns_view_gn);
    b.KXA_U32(vns_view, VNS_VIEW_GN2, vns_view_gn2);

    set(&s, DO_OID_SET, "DO_OID_SET", "DB_CR", {"DB_DO"});
    set(&s, SUB_DO_SET, "SUB_DO_SET", "DB_CR", {"DB_SUB_DO"});
    set(&s, UNELEVATED_CR_SET, "UNELEVATED_CR_SET", "DB_CR", {"DB_UNELEVATED_REF"});
    set(&s, DB_BYTES_SET, "DB_BYTES_SET", "DB_BYTES", {"DB_BYTES_SMALL", "DB_BYTES_MED"});
    set(&s, DIR_ENT_SET, "DIR_ENT_SET", "DB_DIR", {"DB_DIR_ENT"});
    set(&s, INODE_OID_SET, "INODE_OID_SET", "DB_INODE", {"DB_DIR", "DB_DIR_ENT"});
    set(&s, DIR_VER_ENT_SET, "DIR_VER_ENT_SET", "DIR_VER", {"DIR_VER_ENT"});
    set(&s, VER_NAME_SET, "VER_NAME_SET", "VNS_DB_VER", {"DIR_VER_ENT"});
    set(&s, SLINK_NAME_SET, "SLINK_NAME_SET", "VNS_SLINK", {"DIR_VER_ENT"});
    set(&s, ELEM_VER_SET, "ELEM_VER_SET", "VNS_DB_ELEM", {"VNS_DB_VER"});
    set(&s, SCOPE_NAME_SET, "SCOPE_NAME_SET", "LR_SCOPE", {"DIR_VER_ENT"});
}

#undef KXA_U32
#undef KXA_U16
#undef KXA_BYTES

const built& the_schema() {
    // A function-local static is initialised once, even when threads race for the first call, and
    // references to it stay valid while the program runs normally.
    static const built b = [] {
        built out;
        declare(&out);
        return out;
    }();
    return b;
}

}  // namespace

// Packs three scattered bits into the low bits and drops all others: 0x201800 has 0x800 and
// 0x200000 set and becomes 0x1 | 0x4 = 0x5.
uint16_t kxa_name_state_store(uint32_t state) {
    uint16_t stored = 0;
    stored |= (state & KXA_NAME_STATE_800) != 0 ? 0x1 : 0;
    stored |= (state & KXA_NAME_STATE_20) != 0 ? 0x2 : 0;
    stored |= (state & KXA_NAME_STATE_HIJACK) != 0 ? 0x4 : 0;
    return stored;
}

// Undoes the packing and adds what is not stored: the base bit, and the no-object bit, which the
// caller has to work out. Stored 0x5 with an object gives 0x201800; stored 0x2 without one gives
// 0x1000 | 0x20 | 0x400 = 0x1420. Stored bits above 0x4 are ignored.
uint32_t kxa_name_state_word(uint16_t stored, bool has_object) {
    uint32_t state = KXA_NAME_STATE_BASE;
    state |= (stored & 0x1) != 0 ? KXA_NAME_STATE_800 : 0u;
    state |= (stored & 0x2) != 0 ? KXA_NAME_STATE_20 : 0u;
    state |= (stored & 0x4) != 0 ? KXA_NAME_STATE_HIJACK : 0u;
    state |= has_object ? 0u : KXA_NAME_STATE_NO_OBJECT;
    return state;
}

// Returns the schema even if a numbering mistake was noted while building it; only
// kxa_db_schema_check reports that.
const dbd_schema& kxa_db_schema() { return the_schema().schema; }

// Goes from the cheapest test to the most detailed and stops at the first difference. The caller
// may pass a null why when only the result matters.
int kxa_db_schema_check(std::string* why) {
    const built& b = the_schema();
    auto fail = [why](const std::string& text) {
        if (why != nullptr) {
            *why = text;
        }
        return -1;
    };
    if (!b.error.empty()) {
        return fail(b.error);
    }
    // This is where a set skipped by set() comes to light, since skipping leaves no message of its
    // own. A new set requires the count here to change too.
    if (int(b.schema.records.size()) != KXA_DB_RECORD_TYPES || b.schema.sets.size() != 11) {
        return fail("record types or sets missing");
    }
    dbe_dictionary dict;
    std::string reason;
    if (dbd_build(b.schema, &dict, &reason) != 0) {
        return fail(reason);
    }
    for (const place& p : b.places) {
        // Offsets are compared from the start of the record's data, so the engine's alignment
        // rules must agree with the compiler's for the buffer to be read and written whole.
        const int at = dbd_field_offset(b.schema, dict, p.record, p.field);
        if (at != p.offset) {
            return fail(p.record + "." + p.field + " lies at " + std::to_string(at) + ", the buffer has it at " +
                        std::to_string(p.offset));
        }
    }
    for (size_t r = 0; r < b.sizes.size(); ++r) {
        const dbe_record_entry& re = dict.records[r];
        // The data part of a slot is its length less the offset where data begins. This catches a
        // difference in padding at the end, which field offsets do not show: db_dir_ent's name
        // ends at 56 + 25 = 81, yet the buffer is 84 bytes.
        if (re.len - re.data != b.sizes[r].second) {
            return fail(b.sizes[r].first + " holds " + std::to_string(re.len - re.data) + " bytes, its buffer " +
                        std::to_string(b.sizes[r].second));
        }
    }
    return 0;
}

int kxa_db_schema_write(const std::string& dir, std::string* why) {
    // Checking first means that a declaration at odds with the buffers leaves both files
    // untouched.
    if (kxa_db_schema_check(why) != 0) {
        return -1;
    }
    // The dictionary goes before the version file, so a failure here leaves the old version file
    // in place. The two are not replaced as one step: if the second write fails, the new
    // dictionary remains.
    if (dbd_write(kxa_db_schema(), dir + "/" + KXA_DB_DICTIONARY, why) != 0) {
        return -1;
    }
    const std::string path = dir + "/" + KXA_DB_SCHEMA_FILE;
    const std::string text = std::to_string(KXA_DB_SCHEMA_VERSION) + "\n";
    // The error number comes back as the result and is what strerror is given, not errno. The text
    // written is the version in decimal and a newline, "1\n" for schema 1.
    if (const int err = file_replace(path.c_str(), text.data(), text.size(), 0666, 0); err != 0) {
        if (why != nullptr) {
            *why = path + ": " + std::strerror(err);
        }
        return -1;
    }
    return 0;
}
