// Configuration records: how a derived object was built. The agent keeps and
// copies them in their compressed form (the compressed XDR encoding of a
// tbs_cr_t) without looking inside; the full record, its XDR form and the
// conversions complete the library.
#pragma once

#include <cstdint>

#include "lib/ks/thread/stg.h"
#include "lib/rpc/xdr.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

constexpr uint32_t TBS_CR_COMPRESSED_CURR_FORMAT = 1;

// A compressed record: the record and its bytes are two heap blocks (stg_malloc)
// that whoever holds the record frees (tbs_cr_free_compressed_stg).
struct tbs_cr_compressed_t {
    uint32_t format_version;  // 1
    uint32_t length;
    char* bytes;
};

// Format versions of the full record: 6 when a size needs 64 bits, else 5.
enum { TBS_CR_FMT_V4 = 4, TBS_CR_FMT_V5 = 5, TBS_CR_FMT_V6 = 6 };

// A non-VOB object that went into or came out of the build.
struct tbs_cr_fs_predef_t {
    char* pname;
    char* host;
    uint32_t result_obj_flags;  // 16 bits in format 5
    uint8_t obj_type;
    uint8_t obj_flags;
    int64_t size;  // 32 bits in format 5
    uint32_t mode;
    int64_t mtime;
    int64_t ctime;
};

// A VOB object that went into or came out of the build.
struct tbs_cr_mfs_obj_desc_t {
    tbs_oid_t elem_oid;
    int64_t event_time;
    tbs_oid_t ver_oid;
    uint16_t vob_index;
    uint32_t result_obj_flags;  // 16 bits in format 5
    uint8_t obj_type;
    uint8_t obj_flags;
    uint16_t branch_no;
    tbs_oid_t replica_oid;
    char* pname;
};

// A build variable: name, value and its flags.
struct tbs_cr_var_t {
    char* name;
    char* value;
    uint32_t flags;
};

// A VOB the build referred to: its tag and two identifiers.
struct tbs_cr_vob_ref_t {
    char* tag;
    tbs_uuid_t family_uuid;
    tbs_uuid_t replica_uuid;
};

// A name with a count.
struct tbs_cr_count_t {
    char* name;
    uint32_t count;
};

// The full record, fields in their wire order. Lists are a count and an array
// of that many pointers (entries may be null) or strings.
struct tbs_cr_t {
    int32_t format_version;  // 5 or 6
    int64_t build_time;
    uint32_t build_flags;
    uint32_t build_status;
    char* host;
    char* user;
    char* group;
    char* build_dir;
    char* target;
    tbs_uuid_t view_uuid;
    tbs_uuid_t replica_uuid;
    char* view_tag;
    tbs_timeval_t ref_time;
    char* script;
    uint32_t ndos;
    uint32_t n_script_lines;
    char** script_lines;
    uint32_t n_vars;
    tbs_cr_var_t** vars;
    uint32_t n_non_tavo;
    tbs_cr_fs_predef_t** non_tavo_p;
    uint32_t n_notes;
    char** notes;
    uint32_t n_vob_refs;
    tbs_cr_vob_ref_t** vob_refs;
    uint32_t n_tavo;
    tbs_cr_mfs_obj_desc_t** tavo_p;
    uint32_t n_counts;
    tbs_cr_count_t** counts;
};

// Used by the agent.

// A new copy (record and bytes) of src in *out: 0, or TBS_ST_ERR when src's
// format is not 1 or memory runs out (nothing is left allocated).
tbs_status_t tbs_cr_vx_to_cr_compressed(const tbs_cr_compressed_t* src, tbs_cr_compressed_t** out);
// Frees the bytes, then the record; null does nothing.
void tbs_cr_free_compressed_stg(tbs_cr_compressed_t* ccr);

// Further operations of the library.

// Encodes (setting cr's format version first) and compresses cr into a new
// compressed record of format 1: 0, or TBS_ST_ERR.
tbs_status_t tbs_cr_to_compressed(tbs_cr_t* cr, tbs_cr_compressed_t** out);
// Uncompresses and decodes into *out (zeroed first; free it with
// tbs_cr_free_cr_xdr): 0, or TBS_ST_ERR for another format, bytes that do not
// uncompress or decode (nothing is left allocated then).
tbs_status_t tbs_cr_compressed_to_cr(const tbs_cr_compressed_t* ccr, tbs_cr_t* out);
// A deep copy of cr with every string, list and element allocated from area
// (STG_AREA_HEAP: the heap, freed by tbs_cr_free_cr_stg): 0, or TBS_ST_ENOMEM
// when the area runs out.
tbs_status_t tbs_cr_copy_cr(const tbs_cr_t* cr, stg_area_t area, tbs_cr_t* out);
// Frees every string, element and list of a record built on the heap.
void tbs_cr_free_cr_stg(tbs_cr_t* cr);
// Frees what XDR decoding allocated in cr.
void tbs_cr_free_cr_xdr(tbs_cr_t* cr);
// 6 when a non-VOB object's size does not fit 32 signed bits (2 GB or more)
// or an object's flags do not fit 16 bits, else 5.
int32_t tbs_cr_get_fmt_vers(const tbs_cr_t* cr);
// 1 for the formats 4, 5 and 6, else 0.
int tbs_cr_is_supported_fmt(const int32_t* format);

// XDR: format (5 or 6, else decoding fails), then the fields in order; each
// list as its count, the count again (not above the first) and the entries,
// each entry after a presence flag.
bool_t xdr_tbs_cr_t(xdr_stream* xdrs, tbs_cr_t* cr);
// The format-5 wire forms of the elements: result_obj_flags as u_short, and
// the non-VOB object's size as a 32-bit offset.
bool_t xdr_tbs_cr_fs_predef_v6_t(xdr_stream* xdrs, tbs_cr_fs_predef_t* obj);
bool_t xdr_tbs_cr_mfs_obj_desc_v6_t(xdr_stream* xdrs, tbs_cr_mfs_obj_desc_t* obj);
