// The view protocol spoken with the tavo driver: the request and reply records
// of every operation, their parts (headers, file handle, view status, attribute
// changes, directory entries) and one XDR routine per record.
//
// Every routine takes the stream and the record, encodes, decodes or frees as
// the stream says, and returns 1 for success and 0 as soon as a primitive fails.
// The agent decodes requests and encodes replies; the driver does the reverse.
// Names and texts are char pointers: decoding a null pointer allocates them and
// free mode frees them (and the entry buffer of the two directory-read replies).
// Fixed parts are converted in place when a memory stream can hand out a
// contiguous window; the bytes are the same either way.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/ks/cred/credutl.h"
#include "lib/rpc/xdr.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// Longest name of a request or directory entry, and of the Root request's text.
constexpr uint32_t VIEW_MAX_NAME = 255;
constexpr uint32_t VIEW_MAX_ROOT_TEXT = 1023;
// Entry bytes a directory-read reply carries at most after its header.
constexpr uint32_t VIEW_READDIR_MAX_BYTES = 8744;

typedef int32_t view_hm_warp_opt;        // option of lookups and roots
typedef int32_t view_change_oid_option;  // option of Change_oid
typedef int32_t view_invalidate_type;    // kind of an invalidation
typedef uint32_t view_name_state_t;
typedef uint32_t view_build_session_t;

struct view_bhandle_t {
    uint32_t word0;
    uint32_t word1;
};

// A file handle: the VOB, then five words that the name space makes and reads.
struct view_fhandle {
    tbs_uuid_t vob_uuid;
    uint32_t dbid;  // the object's database id
    uint32_t elem_dbid;
    uint32_t build_session;
    uint32_t flags;
    uint32_t spare;
};
typedef view_fhandle view_fhandle_t;

// The status of an object as the driver sees it.
struct view_vstat {
    tbs_fstat_db_t fstat;
    vob_mtype_t mtype;
    tbs_oid_t elem_oid;  // nil when the object is itself an element
    tbs_oid_t obj_oid;
    tbs_timeval_t event_time;
    tbs_oid_t rmap_oid;  // role map; nil for view-private objects
    tbs_timeval_t spare_time;
};
typedef view_vstat view_vstat_t;

// view_vstat without its last two fields (records of an older protocol).
struct view_vstat_v8 {
    tbs_fstat_db_t fstat;
    vob_mtype_t mtype;
    tbs_oid_t elem_oid;
    tbs_oid_t obj_oid;
    tbs_timeval_t event_time;
};
typedef view_vstat_v8 view_vstat_v8_t;

// Which attributes a view_set_attr sets.
enum : uint32_t {
    VIEW_SATTR_MODE = 0x2,  // mode bits 0-11
    VIEW_SATTR_USID = 0x4,
    VIEW_SATTR_GSID = 0x8,
    VIEW_SATTR_SIZE = 0x80,
    VIEW_SATTR_ATIME = 0x100,
    VIEW_SATTR_MTIME = 0x200,
    VIEW_SATTR_MODE_HIGH = 0x80000000u,  // mode bit 31
};

// An attribute change. Owner and group travel only when their flag is set;
// otherwise the DONTCARE identity goes out in their place.
struct view_set_attr {
    uint32_t flags;
    tbs_ftype_t ftype;  // the type object creation gives the new object
    uint32_t mode;      // tbs_fmode_t in bits 0-11, a further bit in bit 31
    credutl_sid_t usid;
    credutl_sid_t gsid;
    uint64_t size;
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
};
typedef view_set_attr view_set_attr_t;

// A directory's status after a change, and whether it was unchanged before.
struct view_dir_mod_t {
    view_vstat_t vstat;
    bool_t unchanged;
};

struct view_dir_mod_v8_t {
    view_vstat_v8_t vstat;
    bool_t unchanged;
};

// ---- Headers ----

struct view_hdr_req_t {
    int64_t hdr_word;  // one int on the wire: encoding fails outside 32 bits
    xid_t xid;
    tbs_uuid_t view_uuid;
    view_bhandle_t bhandle;
};

struct view_hdr_reply_t {
    xid_t xid;
    tbs_status_t status;  // a reply carries its body only when this is 0
};

// ---- Requests ----

struct view_null_req_t {
    view_hdr_req_t hdr;
};

struct view_getattr_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
};

struct view_dir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char* name;
    tbs_timeval_t req_time;
};

struct view_lookup_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char* name;
    view_hm_warp_opt warp_opt;
    char* residual;  // path name, may be null
};

struct view_replica_root_req_t {
    view_hdr_req_t hdr;
    tbs_oid_t vob_oid;
    tbs_uuid_t replica_uuid;
    char* pname;  // at most 255 bytes
    char* text;   // at most 1023 bytes
    view_hm_warp_opt warp_opt;
    char* ext_pname;  // path name, may be null
};

struct view_setattr_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    view_set_attr_t sattr;
};

struct view_readlink_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    uint32_t bufsize;
};

struct view_create_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char* name;
    view_set_attr_t sattr;
    uint32_t cltxt_bufsize;
    tbs_timeval_t req_time;
};

struct view_mkdir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char* name;
    view_set_attr_t sattr;
    tbs_timeval_t req_time;
};

struct view_symlink_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char* name;
    char* text;  // link text, path name
    view_set_attr_t sattr;
    tbs_timeval_t req_time;
};

struct view_link_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    view_fhandle_t dir;
    char* name;
    tbs_timeval_t req_time;
};

struct view_rename_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t from_dir;
    char* from_name;
    view_fhandle_t to_dir;
    char* to_name;
    tbs_timeval_t req_time;
};

// An int 0 travels between cookie and size; decoding drops it.
struct view_readdir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    uint32_t cookie;
    uint32_t size;
};

struct view_readdir_ext_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    uint32_t cookie;
    char* name;  // at most 255 bytes
    uint32_t want;
    uint32_t size;
};

struct view_invalidate_req_t {
    view_hdr_req_t hdr;
    view_invalidate_type kind;
    tbs_oid_t vob_oid;
    tbs_oid_t obj_oid;
    char* name;
};

struct view_change_mtype_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    vob_mtype_t mtype;
};

struct view_change_oid_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    view_change_oid_option option;
};

struct view_gpath_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    int32_t flags;
    uint32_t pname_size;
    uint32_t ext_pname_size;
};

// ---- Replies ----

struct view_null_reply_t {
    view_hdr_reply_t hdr;
};

struct view_dir_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
};

struct view_dir_mod_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    bool_t unchanged;
};

struct view_root_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    view_fhandle_t file;
    bool_t flag;
};

// The state word travels whatever the status (bit 0x20: a checked-out element).
struct view_lookup_reply_t {
    view_hdr_reply_t hdr;
    view_name_state_t state;
    view_fhandle_t file;
    view_vstat_t vstat;
    uint32_t consumed;  // bytes of the residual path used
    bool_t name_flag;
    tbs_timeval_t lvut;  // the VOB's last view update time
};

// With status TBS_ST_EACCES only the state word follows the header.
struct view_getattr_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    view_name_state_t state;
    view_fhandle_t file;
    tbs_timeval_t lvut;
    bool_t flag;
};

struct view_readlink_reply_t {
    view_hdr_reply_t hdr;
    uint32_t len;
    char* text;
};

struct view_cltxt_reply_t {
    view_hdr_reply_t hdr;
    uint32_t len;
    char* pname;  // relative to the cleartext cache root
    bool_t flag;
};

struct view_gpath_reply_t {
    view_hdr_reply_t hdr;
    uint32_t len;
    char* pname;
    uint32_t ext_len;
    char* ext_pname;
};

struct view_create_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    view_dir_mod_t dir_mod;
    uint32_t cltxt_len;
    char* cltxt_pname;
};

struct view_symlink_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    view_dir_mod_t dir_mod;
};

// ---- Directory reads ----

// A Readdir entry in the reply's buffer: 12 bytes of fixed fields, the name and
// a NUL, rounded up to 4 bytes; record length (name length + 16) & ~3.
struct view_dirent {
    uint32_t fileid;
    uint32_t cookie;
    uint16_t reclen;
    uint16_t namlen;
    char name[4];  // namlen bytes and a NUL
};

// A Readdir_Ext entry: 58 bytes of fixed fields, the name and a NUL, rounded
// up to 4 bytes; its length, (name length + 62) & ~3, is not stored.
struct view_dirent_ext {
    uint32_t fileid;
    uint32_t cookie;
    view_name_state_t state;
    uint32_t word;
    tbs_oid_t oid;
    vob_mtype_t mtype;
    tbs_oid_t ver_oid;
    int32_t ver_mtype;
    uint16_t namlen;
    char name[2];  // namlen bytes and a NUL
};

constexpr uint32_t VIEW_DIRENT_FIXED = 12;
constexpr uint32_t VIEW_DIRENT_EXT_FIXED = 58;

// Buffer bytes of one entry.
constexpr uint32_t view_dirent_reclen(uint32_t namlen) { return (namlen + 16) & ~3u; }
constexpr uint32_t view_dirent_ext_reclen(uint32_t namlen) { return (namlen + 62) & ~3u; }

// A directory-read reply: the entries are the first nbytes of buf. Encoding
// sends entries while they fit within 8744 bytes after the header, clearing eof
// when one does not; an entry with an empty or over-long name, or a record
// length too small or running past nbytes, fails it. Decoding fills buf (of
// bufsize bytes; stg_malloc'd when null) with the entries that fit, clearing
// eof when one does not, and records the bytes used and the last entry's
// cookie. Free mode frees buf with stg_free.
struct view_readdir_reply_t {
    view_hdr_reply_t hdr;
    uint32_t cookie;
    uint32_t nbytes;
    bool_t eof;
    uint32_t bufsize;
    char* buf;
};

struct view_readdir_ext_reply_t {
    view_hdr_reply_t hdr;
    uint32_t cookie;
    uint32_t nbytes;
    bool_t eof;
    uint32_t bufsize;
    char* buf;
};

// ---- Records of the protocol this system does not use ----

struct view_dir_v8_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
};

struct view_dir_mod_v8_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
    bool_t unchanged;
};

struct view_root_v8_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
    view_fhandle_t file;
    bool_t flag;
};

struct view_lookup_v8_reply_t {
    view_hdr_reply_t hdr;
    view_name_state_t state;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    uint32_t consumed;
    bool_t name_flag;
    tbs_timeval_t lvut;
};

struct view_create_v8_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    view_dir_mod_v8_t dir_mod;
    uint32_t cltxt_len;
    char* cltxt_pname;
};

struct view_symlink_v8_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    view_dir_mod_v8_t dir_mod;
};

struct view_getattr_v8_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
    view_fhandle_t file;
    tbs_timeval_t lvut;
    bool_t flag;
};

struct view_getprop_req_t {
    view_hdr_req_t hdr;
    int32_t prop;
};

// The value travels whatever the status.
struct view_getprop_reply_t {
    view_hdr_reply_t hdr;
    uint32_t value;
};

// Asks for the effective ACL of an object: VOB and object, then a time and a
// word of the caller's.
struct view_eacl_rolemap_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t vob_uuid;
    tbs_oid_t oid;
    time_t time;
    uint32_t word;
};

// The ACL travels as one fragment of its SID list (fragment.cursor tells the
// next entry to send); decoding appends to fragment.acl, which the caller
// frees (xdr free mode, or tbs_sid_acl_free).
struct view_eacl_rolemap_reply_t {
    view_hdr_reply_t hdr;
    tbs_sid_acl_fragment_t fragment;
    time_t time;
    uint32_t word;
    tbs_timeval_t tv;
    tbs_uuid_t uuid;
};

struct view_dir_arg_t {
    view_fhandle_t dir;
    char* name;
};

struct view_handle_t {
    tbs_uuid_t uuid;
};

// ---- XDR routines ----

bool_t xdr_view_bhandle_t(xdr_stream* xdrs, view_bhandle_t* bh);
bool_t xdr_view_fhandle_t(xdr_stream* xdrs, view_fhandle_t* fh);
bool_t xdr_view_hm_warp_opt(xdr_stream* xdrs, view_hm_warp_opt* opt);
bool_t xdr_view_change_oid_option(xdr_stream* xdrs, view_change_oid_option* opt);
bool_t xdr_view_invalidate_type(xdr_stream* xdrs, view_invalidate_type* kind);
bool_t xdr_view_name_state_t(xdr_stream* xdrs, view_name_state_t* state);
bool_t xdr_view_build_session_t(xdr_stream* xdrs, view_build_session_t* session);
bool_t xdr_view_vstat_t(xdr_stream* xdrs, view_vstat_t* vs);
bool_t xdr_view_vstat_v8_t(xdr_stream* xdrs, view_vstat_v8_t* vs);
bool_t xdr_view_set_attr_t(xdr_stream* xdrs, view_set_attr_t* sa);
bool_t xdr_view_dir_mod_t(xdr_stream* xdrs, view_dir_mod_t* dm);
bool_t xdr_view_dir_mod_v8_t(xdr_stream* xdrs, view_dir_mod_v8_t* dm);

bool_t xdr_view_hdr_req_t(xdr_stream* xdrs, view_hdr_req_t* hdr);
bool_t xdr_view_hdr_reply_t(xdr_stream* xdrs, view_hdr_reply_t* hdr);

bool_t xdr_view_null_req_t(xdr_stream* xdrs, view_null_req_t* req);
bool_t xdr_view_getattr_req_t(xdr_stream* xdrs, view_getattr_req_t* req);
bool_t xdr_view_dir_req_t(xdr_stream* xdrs, view_dir_req_t* req);
bool_t xdr_view_lookup_req_t(xdr_stream* xdrs, view_lookup_req_t* req);
bool_t xdr_view_replica_root_req_t(xdr_stream* xdrs, view_replica_root_req_t* req);
bool_t xdr_view_setattr_req_t(xdr_stream* xdrs, view_setattr_req_t* req);
bool_t xdr_view_readlink_req_t(xdr_stream* xdrs, view_readlink_req_t* req);
bool_t xdr_view_create_req_t(xdr_stream* xdrs, view_create_req_t* req);
bool_t xdr_view_mkdir_req_t(xdr_stream* xdrs, view_mkdir_req_t* req);
bool_t xdr_view_symlink_req_t(xdr_stream* xdrs, view_symlink_req_t* req);
bool_t xdr_view_link_req_t(xdr_stream* xdrs, view_link_req_t* req);
bool_t xdr_view_rename_req_t(xdr_stream* xdrs, view_rename_req_t* req);
bool_t xdr_view_readdir_req_t(xdr_stream* xdrs, view_readdir_req_t* req);
bool_t xdr_view_readdir_ext_req_t(xdr_stream* xdrs, view_readdir_ext_req_t* req);
bool_t xdr_view_invalidate_req_t(xdr_stream* xdrs, view_invalidate_req_t* req);
bool_t xdr_view_change_mtype_req_t(xdr_stream* xdrs, view_change_mtype_req_t* req);
bool_t xdr_view_change_oid_req_t(xdr_stream* xdrs, view_change_oid_req_t* req);
bool_t xdr_view_gpath_req_t(xdr_stream* xdrs, view_gpath_req_t* req);

bool_t xdr_view_null_reply_t(xdr_stream* xdrs, view_null_reply_t* reply);
bool_t xdr_view_dir_reply_t(xdr_stream* xdrs, view_dir_reply_t* reply);
bool_t xdr_view_dir_mod_reply_t(xdr_stream* xdrs, view_dir_mod_reply_t* reply);
bool_t xdr_view_root_reply_t(xdr_stream* xdrs, view_root_reply_t* reply);
bool_t xdr_view_lookup_reply_t(xdr_stream* xdrs, view_lookup_reply_t* reply);
bool_t xdr_view_getattr_reply_t(xdr_stream* xdrs, view_getattr_reply_t* reply);
bool_t xdr_view_readlink_reply_t(xdr_stream* xdrs, view_readlink_reply_t* reply);
bool_t xdr_view_cltxt_reply_t(xdr_stream* xdrs, view_cltxt_reply_t* reply);
bool_t xdr_view_gpath_reply_t(xdr_stream* xdrs, view_gpath_reply_t* reply);
bool_t xdr_view_create_reply_t(xdr_stream* xdrs, view_create_reply_t* reply);
bool_t xdr_view_symlink_reply_t(xdr_stream* xdrs, view_symlink_reply_t* reply);
bool_t xdr_view_readdir_reply_t(xdr_stream* xdrs, view_readdir_reply_t* reply);
bool_t xdr_view_readdir_ext_reply_t(xdr_stream* xdrs, view_readdir_ext_reply_t* reply);

bool_t xdr_view_dir_v8_reply_t(xdr_stream* xdrs, view_dir_v8_reply_t* reply);
bool_t xdr_view_dir_mod_v8_reply_t(xdr_stream* xdrs, view_dir_mod_v8_reply_t* reply);
bool_t xdr_view_root_v8_reply_t(xdr_stream* xdrs, view_root_v8_reply_t* reply);
bool_t xdr_view_lookup_v8_reply_t(xdr_stream* xdrs, view_lookup_v8_reply_t* reply);
bool_t xdr_view_create_v8_reply_t(xdr_stream* xdrs, view_create_v8_reply_t* reply);
bool_t xdr_view_symlink_v8_reply_t(xdr_stream* xdrs, view_symlink_v8_reply_t* reply);
bool_t xdr_view_getattr_v8_reply_t(xdr_stream* xdrs, view_getattr_v8_reply_t* reply);
bool_t xdr_view_getprop_req_t(xdr_stream* xdrs, view_getprop_req_t* req);
bool_t xdr_view_getprop_reply_t(xdr_stream* xdrs, view_getprop_reply_t* reply);
// hdr, VOB uuid, object oid, time, word.
bool_t xdr_view_eacl_rolemap_req_t(xdr_stream* xdrs, view_eacl_rolemap_req_t* req);
// Header; if 0: the ACL fragment, time, word, timeval, uuid.
bool_t xdr_view_eacl_rolemap_reply_t(xdr_stream* xdrs, view_eacl_rolemap_reply_t* reply);
bool_t xdr_view_dir_arg_t(xdr_stream* xdrs, view_dir_arg_t* arg);
bool_t xdr_view_handle_t(xdr_stream* xdrs, view_handle_t* handle);
