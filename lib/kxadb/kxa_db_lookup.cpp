#include "lib/kxadb/kxa_db_lookup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_rec.h"

namespace {

constexpr char kNoMemory[] = "** Out of memory **";

// A family's previous result, freed by its next call.
struct text_slot {
    char* text = nullptr;

    const char* set(const char* tag, const char* id)
    {
        std::free(text);
        const size_t size = std::strlen(tag) + 1 + std::strlen(id) + 1;
        text = static_cast<char*>(std::malloc(size));
        if (text == nullptr) {
            return kNoMemory;
        }
        std::snprintf(text, size, "%s:%s", tag, id);
        return text;
    }
};

text_slot oid_slot;
text_slot dbid_slot;

const char* tag_of(view_vob* vob)
{
    const char* tag = vob != nullptr ? kxa_ns().vob_tag(vob) : nullptr;
    return tag != nullptr ? tag : "";
}

}  // namespace

const char* kesto_oid2str(view_vob* vob, const tbs_oid_t* oid)
{
    return oid_slot.set(tag_of(vob), kxa_id_text(oid).text);
}

const char* kesto_dbid2str(view_vob* vob, uint32_t dbid)
{
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(dbid));
    return dbid_slot.set(tag_of(vob), hex);
}

const char* obj_2str(obj_entry* obj)
{
    kxa_ns_services& ns = kxa_ns();
    return kesto_dbid2str(ns.obj_vob(obj), ns.obj_dbid(obj));
}

tbs_status_t kesto_db_lookup(obj_entry* dir, const char* name, uint32_t* dbid, uint32_t* state)
{
    obj_entry* cover = kxa_ns().obj_2view_obj(dir);
    if (cover == nullptr) {
        return TBS_ST_NOT_FOUND;
    }
    const uint32_t cover_dbid = kxa_ns().obj_dbid(cover);
    const tbs_status_t st =
        kxa_in_trans(0, [&] { return kxa_db_dir_entry_lookup(cover_dbid, name, dbid, state); });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_NOT_FOUND) {
        kxa_utl_say(KXA_UTL_LOOKUP, name, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_oid2dbid(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* dbid, tbs_fstat_db_s* fstat,
                               vob_mtype_t* mtype)
{
    const tbs_status_t st = kxa_in_trans(0, [&] {
        tbs_status_t s = kxa_db_inode_lookup(vob_dbid, oid, dbid);
        return s != 0 ? s : kxa_db_inode_read(*dbid, nullptr, nullptr, fstat, mtype, nullptr);
    });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_NOT_FOUND) {
        kxa_utl_say(KXA_UTL_OID2DBID, kxa_id_text(oid).text, tbs_strerror(st));
    }
    return st;
}
