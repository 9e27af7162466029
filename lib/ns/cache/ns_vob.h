// The VOB cache: one entry per VOB the name space has met, tying its uuid
// to the dbid of its view-database record, holding the VOB object and the
// root element, carrying the VOB's LVUT and counting its cached objects. An
// entry handed out lives until the process ends (one whose record cannot be
// read again stays, to be read at the next find). Also the
// error reports of name-space operations that fail inside a VOB.
//
// Every function expects the caller to hold ns_lock.
#pragma once

#include <cstdint>
#include <string>

#include "lib/ns/cache/ns_obj.h"

struct view_vob {
    view_vob* next;
    obj_entry* vob_obj;    // dbid 1, mtype 1; one reference
    obj_entry* root_elem;  // one reference
    tbs_uuid_t uuid;
    uint32_t build_session;  // given to objects the locate layer makes
    std::string host;
    std::string path;
    std::string tag;  // the VOB's name in object texts
    uint32_t dbid;    // of its view-database record; 0 until read
    uint32_t in_use;  // 1 once handed out: held, never freed
    tbs_timeval_t lvut;
    uint32_t obj_count;
};

// The entry of a VOB the view database knows, made when needed: null with
// TBS_ST_VOB_UNKNOWN when the database does not know it or its record cannot be
// read (a cached entry stays, its dbid 0; one just made goes),
// TBS_ST_VIEW_UNKNOWN_ERR without memory.
view_vob* vob_find(const tbs_uuid_t* uuid, tbs_status_t* status);
// The same without first asking the view database: a VOB with no record yet
// gets an entry whose dbid stays 0 until the record exists.
view_vob* vob_create(const tbs_uuid_t* uuid, tbs_status_t* status);
view_vob* vob_find_cached(const tbs_uuid_t* uuid);
// Flushes the cached objects of the VOB, if cached; the entry stays.
void vob_flush_vob_uuid(const tbs_uuid_t* uuid);
// Flushes the objects of every VOB and has each record read again.
void vob_cache_flush();
// Prints the report of a failed operation op in the VOB (object_text may be
// null) and gives the status to pass on: TBS_ST_ERR becomes
// TBS_ST_VOB_UNKNOWN_ERR.
tbs_status_t vob_print_error(view_vob* vob, const char* op, const char* object_text, tbs_status_t status);
tbs_status_t vob_print_error_dbid(view_vob* vob, const char* op, uint32_t dbid, tbs_status_t status);
