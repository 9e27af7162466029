/*
 * Turns objects into short printable texts and runs the view database's record operations, each
 * look-up inside its own kxa_in_trans call. A look-up packs its arguments into a lambda, and
 * kxa_in_trans gives back the status. Three look-ups print an unexpected status once that call has
 * returned, one of them naming the directory through obj_2str. The texts live in two file-wide
 * slots with no lock of their own, so callers must serialise their use, which includes calls to
 * kesto_db_lookup, whose error path writes a slot.
 */
#include "lib/kxadb/kxa_db_lookup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vob.h"

namespace {

constexpr char kNoMemory[] = "** Out of memory **";

// A family's previous result, freed by its next call.
struct text_slot {
    // Null before the first call and after a failed allocation; free accepts null, so set needs no
    // test.
    char* text = nullptr;

    const char* set(const char* tag, const char* id) {
        // The old text goes first, so neither tag nor id may point into this slot's previous
        // result.
        std::free(text);
        // One byte for the colon and one for the terminator: tag "src" with id "0x1F" needs 3 + 1
        // + 4 + 1 = 9.
        const size_t size = std::strlen(tag) + 1 + std::strlen(id) + 1;
        text = static_cast<char*>(std::malloc(size));
        if (text == nullptr) {
            // This literal is never stored in text, so the next call cannot pass it to free.
            return kNoMemory;
        }
        std::snprintf(text, size, "%s:%s", tag, id);
        return text;
    }
};

// Separate slots let one message hold an oid text and a dbid text together; two texts of the same
// family would leave the first pointer dangling.
text_slot oid_slot;
text_slot dbid_slot;

// Replaces a null vob or a null tag with an empty string, because set runs strlen on whatever it
// gets.
const char* tag_of(view_vob* vob) {
    const char* tag = vob != nullptr ? kxa_ns().vob_tag(vob) : nullptr;
    return tag != nullptr ? tag : "";
}

}  // namespace

const char* kesto_oid2str(view_vob* vob, const tbs_oid_t* oid) {
    // The id text is copied into the slot before this full expression ends, so a temporary from
    // kxa_id_text lives long enough.
    return oid_slot.set(tag_of(vob), kxa_id_text(oid).text);
}

const char* kesto_dbid2str(view_vob* vob, uint32_t dbid) {
    // Holds the longest case exactly: 0xFFFFFFFF is ten characters plus the terminator.
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(dbid));
    return dbid_slot.set(tag_of(vob), hex);
}

const char* obj_2str(obj_entry* obj) {
    kxa_ns_services& ns = kxa_ns();
    return kesto_dbid2str(ns.obj_vob(obj), ns.obj_dbid(obj));
}

tbs_status_t kesto_db_lookup(obj_entry* dir, const char* name, uint32_t* dbid, uint32_t* state) {
    obj_entry* cover = kxa_ns().obj_2view_obj(dir);
    if (cover == nullptr) {
        return TBS_ST_NOT_FOUND;
    }
    const uint32_t cover_dbid = kxa_ns().obj_dbid(cover);
    const tbs_status_t st = kxa_in_trans(0, [&] { return kxa_db_dir_entry_lookup(cover_dbid, name, dbid, state); });
    // A missing name is an ordinary answer and stays quiet. Printing calls obj_2str, which frees
    // any kesto_dbid2str or obj_2str text the caller still holds.
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_NOT_FOUND) {
        kxa_utl_say(KXA_UTL_LOOKUP, name, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_oid2dbid(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* dbid, tbs_fstat_db_s* fstat,
                               vob_mtype_t* mtype) {
    // Both steps share one transaction, and the first hands its result to the second through
    // *dbid, so dbid must not be null even though fstat and mtype may be.
    const tbs_status_t st = kxa_in_trans(0, [&] {
        tbs_status_t s = kxa_db_inode_lookup(vob_dbid, oid, dbid);
        return s != 0 ? s : kxa_db_inode_read(*dbid, nullptr, nullptr, fstat, mtype, nullptr);
    });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_NOT_FOUND) {
        kxa_utl_say(KXA_UTL_OID2DBID, kxa_id_text(oid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_dbid2oid(uint32_t dbid, tbs_oid_t* oid, tbs_fstat_db_s* fstat, vob_mtype_t* mtype,
                               uint32_t* gen_num, uint32_t* vob_dbid) {
    const tbs_status_t st =
        kxa_in_trans(0, [&] { return kxa_db_inode_read(dbid, gen_num, oid, fstat, mtype, vob_dbid); });
    // Unlike in the two look-ups above, TBS_ST_NOT_FOUND is printed here and TBS_ST_ESTALE is the
    // quiet one.
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_ESTALE) {
        kxa_utl_say(KXA_UTL_DBID2OID, static_cast<unsigned long>(dbid), tbs_strerror(st));
    }
    return st;
}

// clang-format off
tbs_status_t kesto_db_obj_get_mtype(uint32_t vob_dbid, uint32_t node, vob_mtype_t* mtype)
{ return kxa_in_trans(0, [&] { return kxa_db_obj_get_mtype(vob_dbid, node, mtype); }); }
// In these one-line wrappers the output pointers go straight to the record operation, so after a
// failure they hold whatever it left there.
tbs_status_t kesto_db_obj_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node, vob_mtype_t* mtype)
{ return kxa_in_trans(0, [&] { return kxa_db_lookup_obj_oid(vob_dbid, oid, node, mtype); }); }
tbs_status_t kesto_db_vns_ver_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node)
{ return kxa_in_trans(0, [&] { return kxa_db_vns_ver_lookup(vob_dbid, oid, node); }); }
tbs_status_t kesto_db_vns_ver_lookup_name(uint32_t vob_dbid, uint32_t parent, const char* name, uint32_t* node,
                                          vob_mtype_t* kind, tbs_oid_t* scope, uint32_t* gn)
{ return kxa_in_trans(0, [&] { return kxa_db_vns_ver_lookup_name(vob_dbid, parent, name, node, kind, scope, gn); }); }
tbs_status_t kesto_db_slink_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node)
{ return kxa_in_trans(0, [&] { return kxa_db_vns_slink_lookup(vob_dbid, oid, node); }); }
tbs_status_t kesto_db_vns_elem_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node)
{ return kxa_in_trans(0, [&] { return kxa_db_vns_elem_lookup(vob_dbid, oid, node); }); }
tbs_status_t kesto_db_ver_get_elem(uint32_t vob_dbid, uint32_t ver_node, uint32_t* elem_node)
{ return kxa_in_trans(0, [&] { return kxa_db_ver_get_elem(vob_dbid, ver_node, elem_node); }); }
tbs_status_t kesto_db_elem_get_ver(uint32_t vob_dbid, uint32_t elem_node, uint32_t* ver_node)
{ return kxa_in_trans(0, [&] { return kxa_db_elem_get_ver(vob_dbid, elem_node, ver_node); }); }
tbs_status_t kesto_db_vob_get_uuid(uint32_t vob_dbid, tbs_uuid_t* uuid)
{ return kxa_in_trans(0, [&] { return kxa_db_vob_get_uuid(vob_dbid, uuid); }); }
tbs_status_t kesto_db_ver_get_sub_vers_dbid(uint32_t vob_dbid, uint32_t node, std::vector<kxa_sub_ver>* list)
{ return kxa_in_trans(0, [&] { return kxa_db_ver_get_sub_vers_dbid(vob_dbid, node, list); }); }
tbs_status_t kesto_db_ver_get_sub_vers(uint32_t vob_dbid, uint32_t node, std::vector<kxa_sub_ver_entry>* list)
{ return kxa_in_trans(0, [&] { return kxa_db_ver_get_sub_vers(vob_dbid, node, list); }); }
// clang-format on

tbs_status_t kesto_db_get_parent_dir(uint32_t vob_dbid, uint32_t node, uint32_t* parent) {
    // The kind check and the parent look-up share one transaction. The spelled-out return type
    // makes every return convert to tbs_status_t.
    return kxa_in_trans(0, [&]() -> tbs_status_t {
        vob_mtype_t kind = 0;
        if (tbs_status_t st = kxa_db_obj_get_mtype(vob_dbid, node, &kind); st != 0) {
            return st;
        }
        // Tested before the parent is asked for, so an object that is neither a version nor a link
        // leaves *parent unwritten.
        if (!kxa_vns_is_ver(kind) && kind != VOB_MTYPE_SLINK) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        return kxa_db_ver_get_parent(vob_dbid, node, parent, nullptr, nullptr);
    });
}

tbs_status_t kesto_db_get_parent_elem(uint32_t vob_dbid, uint32_t node, uint32_t* elem_node) {
    *elem_node = 0;
    // The answer lands in a local first, so a failed look-up leaves the caller's 0 in place even
    // if found was partly set.
    uint32_t found = 0;
    const tbs_status_t st = kxa_in_trans(0, [&] { return kxa_db_obj_get_parent_elem(vob_dbid, node, &found); });
    if (st == 0) {
        *elem_node = found;
    }
    return st;
}

tbs_status_t kesto_db_find_parent(obj_entry* obj, uint32_t* parent_dbid, char* name) {
    const uint32_t dbid = kxa_ns().obj_dbid(obj);
    // The record operation takes name before parent_dbid, the reverse of this function's own
    // order.
    return kxa_in_trans(0, [&] { return kxa_db_find_parent(dbid, name, parent_dbid); });
}
