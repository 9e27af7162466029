// Records that remote replies carry in XDR form inside their parts: an object's
// status with its path, a directory entry, a load scope and an element-sync
// record of a view update; with one encoder (record to a new heap buffer) and
// one decoder (bytes to a record) per record. Nothing here prints.
#pragma once

#include <cstdint>

#include "lib/rpc/xdr.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// An object's status, whether it is checked out, and a path (the target of a
// symbolic link).
struct kesto_vstat_t {
    view_vstat_t vstat;
    bool_t checked_out;
    tbs_pname_t path;
};

constexpr uint32_t KESTO_DIRENT_NAME_SIZE = 258;

// A directory entry: the fields of view_dirent_ext, a counted name that is
// not terminated, and a flag.
struct kesto_dirent_t {
    uint32_t fileid;
    uint32_t cookie;
    view_name_state_t state;
    uint32_t word;
    tbs_oid_t oid;
    vob_mtype_t mtype;
    tbs_oid_t ver_oid;
    int32_t ver_mtype;
    uint16_t namlen;
    char name[KESTO_DIRENT_NAME_SIZE];
    bool_t flag;
};

// A load-rule scope.
struct kesto_scope_t {
    tbs_uuid_t scope_oid;
    tbs_uuid_t root_parent_oid;
    tbs_pname_t path;
    uint32_t generation;
};

// An element-sync record of a view update.
struct kesto_synceleminfo_t {
    tbs_pname_t path;
    tbs_uuid_t parent_oid;
    tbs_uuid_t replica_uuid;
    tbs_uuid_t obj_oid;
    tbs_pname_t prev_version;
    tbs_pname_t curr_version;
};

// Bytes an encoder allocates for one record.
constexpr uint32_t KESTO_VSTAT_ENCODE_SIZE = 1368;
constexpr uint32_t KESTO_DIRENT_ENCODE_SIZE = 444;
constexpr uint32_t KESTO_SCOPE_ENCODE_SIZE = 1188;
constexpr uint32_t KESTO_SYNCELEMINFO_ENCODE_SIZE = 3248;

// Record routines. Paths are strings of at most 1023 bytes; the entry's name
// is opaque of its length, at most 258 bytes.
// vstat, flag, path.
bool_t do_xdr_kesto_vstat_t(xdr_stream* xdrs, kesto_vstat_t* rec);
// Name length, name, file id, cookie, state, word, oid, kind, oid, kind, flag.
// A failed decode leaves the length read in namlen (cut to 16 bits).
bool_t do_xdr_kesto_dirent_t(xdr_stream* xdrs, kesto_dirent_t* rec);
// oid, oid, path, generation.
bool_t do_xdr_kesto_scope_t(xdr_stream* xdrs, kesto_scope_t* rec);
// path, three identifiers, two paths.
bool_t do_xdr_kesto_synceleminfo_t(xdr_stream* xdrs, kesto_synceleminfo_t* rec);

// Encoders: 0 with a new heap buffer in *buf (free it with stg_free) and the
// encoded length in *len; TBS_ST_EINVAL for a null record; TBS_ST_ENOMEM when
// the buffer cannot be had or the record does not encode.
tbs_status_t kesto_vstat_encode(const kesto_vstat_t* rec, uint32_t* len, char** buf);
tbs_status_t kesto_dirent_encode(const kesto_dirent_t* rec, uint32_t* len, char** buf);
tbs_status_t kesto_scope_encode(const kesto_scope_t* rec, uint32_t* len, char** buf);
tbs_status_t kesto_synceleminfo_encode(const kesto_synceleminfo_t* rec, uint32_t* len, char** buf);

// Decoders of len bytes into *out (strings into its arrays; nothing is
// allocated): 0; TBS_ST_EINVAL for a null out; TBS_ST_ERR when the bytes do not
// decode (out may be partly filled).
tbs_status_t kesto_vstat_decode(uint32_t len, const char* bytes, kesto_vstat_t* out);
tbs_status_t kesto_dirent_decode(uint32_t len, const char* bytes, kesto_dirent_t* out);
tbs_status_t kesto_scope_decode(uint32_t len, const char* bytes, kesto_scope_t* out);
tbs_status_t kesto_synceleminfo_decode(uint32_t len, const char* bytes, kesto_synceleminfo_t* out);

// The general forms: as the encoders with a buffer of size bytes (TBS_ST_EINVAL
// when proc, record or size is missing), and as the decoders (TBS_ST_EINVAL
// when proc or out is missing).
tbs_status_t kesto_xdr_encode(xdrproc_t proc, const void* rec, uint32_t size, uint32_t* len, char** buf);
tbs_status_t kesto_xdr_decode(xdrproc_t proc, uint32_t len, const char* bytes, void* out);
