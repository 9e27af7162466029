// The directory-read cache: for each listed directory version, the merged
// listing of its VOB entries (from the metadata layer) and the view-private
// names the view database links under it, in cookie order, with for each
// name present in both halves the decision which one is visible. Listings
// are kept in a least-recently-used list bounded by readdir_max bytes; they
// answer the driver's directory reads and speed up name resolution.
//
// Every function but ns_readdir and ns_readdir_ext expects the caller to
// hold ns_lock; those two take it themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ns/cache/ns_obj.h"
#include "lib/tavo/xdr_view.h"

// Flags of a listing (readdir_root).
enum : uint32_t {
    READDIR_VOB_COMPLETE = 0x1,
    READDIR_VIEW_COMPLETE = 0x2,
    READDIR_SETTLED = 0x4,  // the visibility of names in both halves is settled
};
// Cookies of view-private entries start here.
inline constexpr uint32_t READDIR_VIEW_COOKIE_BASE = 0x40000000;
// What a root and an entry (beside its name's length) count.
inline constexpr uint32_t READDIR_ROOT_SIZE = 32;
inline constexpr uint32_t READDIR_ENTRY_SIZE = 17;

struct readdir_cache_stats_t {
    uint32_t requests;
    uint32_t hits;
    uint32_t size;
    uint32_t count;
    uint32_t flushes;
    uint32_t ejects;
};
extern readdir_cache_stats_t readdir_cache_stats;
extern uint32_t readdir_max;

// Empties the list of recent use and sets the capacity: 0.
tbs_status_t readdir_cache_init(uint32_t capacity);
// Disposes of every listing; the cache is empty afterwards.
void readdir_cache_flush();
// Disposes of the listing: releases its directory and frees its entries.
void readdir_dispose(readdir_root* root);

// What the listing of dir knows of name: the bits READDIR_VOB_COMPLETE and
// READDIR_VIEW_COMPLETE of the halves it holds completely (0 without a
// listing), and from those halves the element dbid with bit 0x2000 (VOB) and
// the view-private dbid with the bits of 0x201C20 (view) added to *state.
uint32_t readdir_lookup_name(obj_entry* dir, const char* name, uint32_t* elem_dbid, uint32_t* view_dbid,
                             uint32_t* state);
// which 0x2 marks the VOB half incomplete, 0x1 the view half; the names'
// visibility is settled again (every name's for an empty name).
void readdir_invalidate_name(obj_entry* dir, const char* name, uint32_t which);
// Reflect a view-private link made (dbid 0: a name without object) or removed
// by the view database: 0, or TBS_ST_ERR when the entry cannot be added.
tbs_status_t readdir_view_add(obj_entry* dir, uint32_t dbid, const char* name, uint32_t cookie, uint32_t state);
void readdir_view_rm(obj_entry* dir, const char* name, uint32_t state);

// The name under which obj is listed in dir, into name (len bytes): 0,
// TBS_ST_NOT_FOUND when it is not listed, TBS_ST_ENAMETOOLONG when it does not
// fit, TBS_ST_ERR when the VOB directory cannot be read.
tbs_status_t ns_readdir_get_parent_name(obj_entry* dir, obj_entry* obj, size_t len, char* name);

// The driver's directory reads: records from cookie on into buffer (len bytes),
// view_dirent or view_dirent_ext. TBS_ST_EINVAL when not a single record fits
// and the end is not reached. ns_readdir_ext: a nonempty name keeps only the
// entries of that name; want 0x2 asks for the directory's own name state in
// "."; a nonzero want asks for the details of every entry.
tbs_status_t ns_readdir(view_fhandle_t* fh, uint32_t cookie, uint32_t len, uint32_t* next_cookie, uint32_t* bytes,
                        int* eof, char* buffer);
tbs_status_t ns_readdir_ext(view_fhandle_t* fh, uint32_t cookie, const char* name, uint32_t want, uint32_t len,
                            uint32_t* next_cookie, uint32_t* bytes, int* eof, char* buffer);
