// The view database's schema, version 1: record types, sets and field
// numbers of the database "kesto_db", the record buffers the operations read
// and write whole, the dictionary's declaration in code, and the encodings
// that the record operations share (view dbids, node ids, name-state words,
// cookies).
//
// The dictionary file is made from kxa_db_schema() at build time; the record
// buffers must lay their fields out as the dictionary does
// (kxa_db_schema_check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/dbengine/dbd_writer.h"
#include "lib/dbengine/dbengine.h"
#include "lib/tbs/tbs_uuid.h"

// The one schema this system opens, and the names of its two files in the
// product's server directory and in the database directory.
inline constexpr int KXA_DB_SCHEMA_VERSION = 1;
inline constexpr const char KXA_DB_NAME[] = "kesto_db";
inline constexpr const char KXA_DB_DICTIONARY[] = "kesto_db.dbd";
inline constexpr const char KXA_DB_SCHEMA_FILE[] = "kesto_db_schema_version";

// Record types.
inline constexpr int DB_VOB = 10000;
inline constexpr int DB_DIR = 10001;
inline constexpr int DB_DIR_ENT = 10002;
inline constexpr int DB_INODE = 10003;
inline constexpr int DB_CR = 10004;
inline constexpr int DB_DO = 10005;
inline constexpr int DB_SUB_DO = 10006;
inline constexpr int DB_UNELEVATED_REF = 10007;
inline constexpr int DB_CR_FREE = 10008;
inline constexpr int DB_BYTES = 10009;
inline constexpr int DB_BYTES_SMALL = 10010;
inline constexpr int DB_BYTES_MED = 10011;
inline constexpr int VNS_DB_OBJ = 10012;
inline constexpr int DIR_VER = 10013;
inline constexpr int DIR_VER_ENT = 10014;
inline constexpr int VNS_DB_VER = 10015;
inline constexpr int VNS_SLINK = 10016;
inline constexpr int VNS_DB_ELEM = 10017;
inline constexpr int LR_SCOPE = 10018;
inline constexpr int VNS_VIEW = 10019;
inline constexpr int KXA_DB_RECORD_TYPES = 20;

// Sets; every set keeps its members in the order they were connected.
inline constexpr int DO_OID_SET = 20000;         // DB_CR -> DB_DO
inline constexpr int SUB_DO_SET = 20001;         // DB_CR -> DB_SUB_DO
inline constexpr int UNELEVATED_CR_SET = 20002;  // DB_CR -> DB_UNELEVATED_REF
inline constexpr int DB_BYTES_SET = 20003;       // DB_BYTES -> DB_BYTES_SMALL, DB_BYTES_MED
inline constexpr int DIR_ENT_SET = 20004;        // DB_DIR -> DB_DIR_ENT
inline constexpr int INODE_OID_SET = 20005;      // DB_INODE -> DB_DIR, DB_DIR_ENT
inline constexpr int DIR_VER_ENT_SET = 20006;    // DIR_VER -> DIR_VER_ENT
inline constexpr int VER_NAME_SET = 20007;       // VNS_DB_VER -> DIR_VER_ENT
inline constexpr int SLINK_NAME_SET = 20008;     // VNS_SLINK -> DIR_VER_ENT
inline constexpr int ELEM_VER_SET = 20009;       // VNS_DB_ELEM -> VNS_DB_VER
inline constexpr int SCOPE_NAME_SET = 20010;     // LR_SCOPE -> DIR_VER_ENT

// Fields: record index * 1000 + the field's place among the record's
// declared fields (group elements and compound keys counted).
inline constexpr int REPLICA_UUID = 0;
inline constexpr int VOB_REF_CNT = 1;
inline constexpr int VOB_NODE_CNT = 2;
inline constexpr int VOB_GEN_NUM = 3;
inline constexpr int VOB_ROOT_DIR = 4;
inline constexpr int VOB_BYTES_DBA = 5;
inline constexpr int VOB_FLAGS = 6;
inline constexpr int VOB_NAME_LEN = 7;
inline constexpr int VOB_NAME = 8;

inline constexpr int DIR_FILLER = 1000;

inline constexpr int DIR_ENT_DIR_DBA = 2000;
inline constexpr int DIR_ENT_VOB_DBA = 2001;
inline constexpr int DIR_ENT_HIJACK_OID = 2002;
inline constexpr int DIR_ENT_HIJACK_ELEM = 2003;
inline constexpr int DIR_ENT_HASH = 2004;
inline constexpr int DIR_ENT_OFFSET = 2005;
inline constexpr int DIR_ENT_BYTES_DBA = 2006;
inline constexpr int DIR_ENT_NAME_STATE = 2007;
inline constexpr int DIR_ENT_NAME_LEN = 2008;
inline constexpr int DIR_ENT_NAME = 2009;
inline constexpr int DIR_ENT_KEY = 2010;         // directory address, name hash; duplicates
inline constexpr int DIR_ENT_HIJACK_VER = 2011;  // hijacked version and element; optional, duplicates

inline constexpr int INODE_VOB_DBA = 3000;
inline constexpr int INODE_OID = 3001;
inline constexpr int INODE_FSTAT = 3002;
inline constexpr int INODE_FSTAT_TYPE = 3003;
inline constexpr int INODE_FSTAT_MODE = 3004;
inline constexpr int INODE_FSTAT_NLINK = 3005;
inline constexpr int INODE_FSTAT_WORD = 3006;
inline constexpr int INODE_FSTAT_SIZE_LO = 3007;
inline constexpr int INODE_FSTAT_SIZE_HI = 3008;
inline constexpr int INODE_FSTAT_ATIME_SEC = 3009;
inline constexpr int INODE_FSTAT_ATIME_USEC = 3010;
inline constexpr int INODE_FSTAT_MTIME_SEC = 3011;
inline constexpr int INODE_FSTAT_MTIME_USEC = 3012;
inline constexpr int INODE_FSTAT_CTIME_SEC = 3013;
inline constexpr int INODE_FSTAT_CTIME_USEC = 3014;
inline constexpr int INODE_FSTAT_XTIME_SEC = 3015;
inline constexpr int INODE_FSTAT_XTIME_USEC = 3016;
inline constexpr int INODE_FSTAT_USID_BYTES_DBA = 3017;
inline constexpr int INODE_FSTAT_GSID_BYTES_DBA = 3018;
inline constexpr int INODE_FSTAT_USID_LEN = 3019;
inline constexpr int INODE_FSTAT_GSID_LEN = 3020;
inline constexpr int INODE_FSTAT_USID = 3021;
inline constexpr int INODE_FSTAT_GSID = 3022;
inline constexpr int INODE_MTYPE = 3023;
inline constexpr int INODE_GEN_NUM = 3024;
inline constexpr int INODE_TEXT_BYTES_DBA = 3025;
inline constexpr int INODE_TEXT_LEN = 3026;
inline constexpr int INODE_TEXT = 3027;
inline constexpr int INODE_KEY = 3028;  // VOB address, oid; unique

inline constexpr int CR_PARENT_REF_CNT = 4000;
inline constexpr int CR_CRC = 4001;
inline constexpr int CR_OFFSET = 4002;
inline constexpr int CR_FORMAT = 4003;
inline constexpr int CR_LEN = 4004;

inline constexpr int DO_VOB_UUID = 5000;
inline constexpr int DO_OID = 5001;           // unique
inline constexpr int DO_SESSION_HOLD = 5002;  // optional, duplicates

inline constexpr int SUB_DO_OIDS = 6000;

inline constexpr int UNELEVATED_VOB_UUID = 7000;

inline constexpr int CR_FREE_LEN = 8000;     // duplicates
inline constexpr int CR_FREE_OFFSET = 8001;  // unique

inline constexpr int BYTES_OWNER = 9000;
inline constexpr int BYTES_DATA = 9001;

inline constexpr int BYTES_SMALL_OWNER = 10000;
inline constexpr int BYTES_SMALL_DATA = 10001;
inline constexpr int BYTES_MED_OWNER = 11000;
inline constexpr int BYTES_MED_DATA = 11001;

inline constexpr int VNS_OBJ_VOB_DBA = 12000;
inline constexpr int VNS_OBJ_OID = 12001;
inline constexpr int VNS_OBJ_MTYPE = 12002;
inline constexpr int VNS_OBJ_NODE_ID = 12003;
inline constexpr int VNS_OBJ_FTYPE = 12004;
inline constexpr int VNS_OBJ_MODE = 12005;
inline constexpr int VNS_OBJ_INO = 12006;
inline constexpr int VNS_OBJ_ATIME_SEC = 12007;
inline constexpr int VNS_OBJ_ATIME_USEC = 12008;
inline constexpr int VNS_OBJ_MTIME_SEC = 12009;
inline constexpr int VNS_OBJ_MTIME_USEC = 12010;
inline constexpr int VNS_OBJ_CTIME_SEC = 12011;
inline constexpr int VNS_OBJ_CTIME_USEC = 12012;
inline constexpr int VNS_OBJ_XTIME_SEC = 12013;
inline constexpr int VNS_OBJ_XTIME_USEC = 12014;
inline constexpr int VNS_OBJ_NODE_KEY = 12015;  // VOB address, node id; unique
inline constexpr int VNS_OBJ_OID_KEY = 12016;   // VOB address, oid; unique

inline constexpr int DIR_VER_VOB_DBA = 13000;
inline constexpr int DIR_VER_NODE_ID = 13001;
inline constexpr int DIR_VER_PARENT = 13002;
inline constexpr int DIR_VER_WORD = 13003;
inline constexpr int DIR_VER_RDDIR_DONE = 13004;
inline constexpr int DIR_VER_SAVED = 13005;
inline constexpr int DIR_VER_KEY = 13006;  // VOB address, node id; unique

inline constexpr int DIR_VER_ENT_VOB_DBA = 14000;
inline constexpr int DIR_VER_ENT_BYTES_DBA = 14001;
inline constexpr int DIR_VER_ENT_NODE_ID = 14002;
inline constexpr int DIR_VER_ENT_PARENT = 14003;
inline constexpr int DIR_VER_ENT_SCOPE = 14004;
inline constexpr int DIR_VER_ENT_HASH = 14005;
inline constexpr int DIR_VER_ENT_WORD = 14006;
inline constexpr int DIR_VER_ENT_MTYPE = 14007;
inline constexpr int DIR_VER_ENT_VALID = 14008;
inline constexpr int DIR_VER_ENT_GN = 14009;
inline constexpr int DIR_VER_ENT_NAME_LEN = 14010;
inline constexpr int DIR_VER_ENT_REMOVE = 14011;
inline constexpr int DIR_VER_ENT_NAME = 14012;
inline constexpr int DIR_VER_ENT_NODE_KEY = 14013;  // VOB address, named object's node id; duplicates
inline constexpr int DIR_VER_ENT_NAME_KEY = 14014;  // VOB address, parent node id, name hash; duplicates

inline constexpr int VER_VOB_DBA = 15000;
inline constexpr int VER_NODE_ID = 15001;
inline constexpr int VER_TIME_SEC = 15002;
inline constexpr int VER_SIZE_LO = 15003;
inline constexpr int VER_SIZE_HI = 15004;
inline constexpr int VER_TIME_USEC = 15005;
inline constexpr int VER_FSTAT_WORD = 15006;
inline constexpr int VER_MTYPE = 15007;
inline constexpr int VER_STALE = 15008;
inline constexpr int VER_KEY = 15009;  // VOB address, node id; unique

inline constexpr int SLINK_VOB_DBA = 16000;
inline constexpr int SLINK_NODE_ID = 16001;
inline constexpr int SLINK_TEXT_BYTES_DBA = 16002;
inline constexpr int SLINK_TIME_SEC = 16003;
inline constexpr int SLINK_TIME_USEC = 16004;
inline constexpr int SLINK_TEXT_LEN = 16005;
inline constexpr int SLINK_TEXT = 16006;
inline constexpr int SLINK_KEY = 16007;  // VOB address, node id; unique

inline constexpr int ELEM_VOB_DBA = 17000;
inline constexpr int ELEM_NODE_ID = 17001;
inline constexpr int ELEM_CHECKOUT_OID = 17002;
inline constexpr int ELEM_TIME_SEC = 17003;
inline constexpr int ELEM_TIME_USEC = 17004;
inline constexpr int ELEM_WORD = 17005;
inline constexpr int ELEM_CHECKOUT = 17006;  // the optional key ELEM_CHECKOUT_KEY; duplicates
inline constexpr int ELEM_KEY = 17007;       // VOB address, node id; unique

inline constexpr int LR_SCOPE_OID = 18000;   // unique
inline constexpr int LR_SCOPE_HASH = 18001;  // duplicates
inline constexpr int LR_SCOPE_GN = 18002;
inline constexpr int LR_SCOPE_FINISHED_GN = 18003;
inline constexpr int LR_SCOPE_NAME_LEN = 18004;
inline constexpr int LR_SCOPE_BYTES_DBA = 18005;
inline constexpr int LR_SCOPE_RESERVED = 18006;
inline constexpr int LR_SCOPE_OP = 18007;
inline constexpr int LR_SCOPE_NAME = 18008;

inline constexpr int VNS_VIEW_UUID = 19000;
inline constexpr int VNS_VIEW_GN = 19001;
inline constexpr int VNS_VIEW_GN2 = 19002;
inline constexpr int ELEM_CHECKOUT_KEY = ELEM_CHECKOUT;

// Inline sizes of the texts a record keeps in itself; longer texts continue
// in a byte chain (kxa_db_bytes.h).
inline constexpr int VOB_NAME_INLINE = 208;
inline constexpr int DIR_ENT_NAME_INLINE = 25;
inline constexpr int INODE_SID_INLINE = 30;
inline constexpr int INODE_TEXT_INLINE = 74;
inline constexpr int DIR_VER_ENT_NAME_INLINE = 144;
inline constexpr int SLINK_TEXT_INLINE = 72;
inline constexpr int LR_SCOPE_NAME_INLINE = 54;
inline constexpr int SUB_DO_OID_SLOTS = 14;
inline constexpr int BYTES_HEAD_DATA = 90;
inline constexpr int BYTES_SMALL_DATA_SIZE = 90;
inline constexpr int BYTES_MED_DATA_SIZE = 232;

// --- Record buffers ------------------------------------------------------------
// Texts and identities are kept as bytes, never terminated; oids and uuids
// compare over all 16 bytes.

struct db_vob {
    tbs_uuid_t replica_uuid;
    uint32_t vob_ref_cnt;
    uint32_t vob_node_cnt;
    uint32_t vob_gen_num;
    uint32_t vob_root_dir;
    uint32_t vob_bytes_dba;
    uint16_t vob_flags;
    uint16_t vob_name_len;
    char vob_name[VOB_NAME_INLINE];
};

struct db_dir {
    uint32_t dir_filler;
};

struct db_dir_ent {
    uint32_t dir_ent_dir_dba;
    uint32_t dir_ent_vob_dba;
    tbs_oid_t dir_ent_hijack_oid;
    tbs_oid_t dir_ent_hijack_elem;
    uint32_t dir_ent_hash;
    uint32_t dir_ent_offset;
    uint32_t dir_ent_bytes_dba;
    uint16_t dir_ent_name_state;
    uint16_t dir_ent_name_len;
    char dir_ent_name[DIR_ENT_NAME_INLINE];
};

// The file status kept in an inode (the structured field INODE_FSTAT).
struct db_inode_fstat {
    uint32_t type;
    uint32_t mode;
    uint32_t nlink;
    uint32_t word;
    uint32_t size_lo;
    uint32_t size_hi;
    uint32_t atime_sec;
    uint32_t atime_usec;
    uint32_t mtime_sec;
    uint32_t mtime_usec;
    uint32_t ctime_sec;
    uint32_t ctime_usec;
    uint32_t xtime_sec;
    uint32_t xtime_usec;
    uint32_t usid_bytes_dba;
    uint32_t gsid_bytes_dba;
    uint16_t usid_len;
    uint16_t gsid_len;
    uint8_t usid[INODE_SID_INLINE];
    uint8_t gsid[INODE_SID_INLINE];
};

struct db_inode {
    uint32_t inode_vob_dba;
    tbs_oid_t inode_oid;
    db_inode_fstat inode_fstat;
    uint32_t inode_mtype;
    uint32_t inode_gen_num;
    uint32_t inode_text_bytes_dba;
    uint16_t inode_text_len;
    char inode_text[INODE_TEXT_INLINE];
};

struct db_cr {
    uint32_t cr_parent_ref_cnt;
    uint32_t cr_crc;
    uint32_t cr_offset;
    uint32_t cr_format;
    uint32_t cr_len;
};

struct db_do {
    tbs_uuid_t do_vob_uuid;
    tbs_oid_t do_oid;
    uint32_t do_session_hold;
};

struct db_sub_do {
    tbs_oid_t sub_do_oids[SUB_DO_OID_SLOTS];
};

struct db_unelevated_ref {
    tbs_uuid_t unelevated_vob_uuid;
};

struct db_cr_free {
    uint32_t cr_free_len;
    uint32_t cr_free_offset;
};

struct db_bytes {
    uint32_t owner;
    char data[BYTES_HEAD_DATA];
};

struct db_bytes_small {
    uint32_t owner;
    char data[BYTES_SMALL_DATA_SIZE];
};

struct db_bytes_med {
    uint32_t owner;
    char data[BYTES_MED_DATA_SIZE];
};

struct vns_db_obj {
    uint32_t vns_obj_vob_dba;
    tbs_oid_t vns_obj_oid;
    uint32_t vns_obj_mtype;
    uint32_t vns_obj_node_id;
    uint32_t vns_obj_ftype;
    uint32_t vns_obj_mode;
    uint32_t vns_obj_ino;
    uint32_t vns_obj_atime_sec;
    uint32_t vns_obj_atime_usec;
    uint32_t vns_obj_mtime_sec;
    uint32_t vns_obj_mtime_usec;
    uint32_t vns_obj_ctime_sec;
    uint32_t vns_obj_ctime_usec;
    uint32_t vns_obj_xtime_sec;
    uint32_t vns_obj_xtime_usec;
};

struct dir_ver {
    uint32_t dir_ver_vob_dba;
    uint32_t dir_ver_node_id;
    uint32_t dir_ver_parent;
    uint32_t dir_ver_word;
    uint16_t dir_ver_rddir_done;
    uint16_t dir_ver_saved;
};

struct dir_ver_ent {
    uint32_t dir_ver_ent_vob_dba;
    uint32_t dir_ver_ent_bytes_dba;
    uint32_t dir_ver_ent_node_id;
    uint32_t dir_ver_ent_parent;
    tbs_oid_t dir_ver_ent_scope;
    uint32_t dir_ver_ent_hash;
    uint32_t dir_ver_ent_word;
    uint32_t dir_ver_ent_mtype;
    uint32_t dir_ver_ent_valid;
    uint32_t dir_ver_ent_gn;
    uint16_t dir_ver_ent_name_len;
    uint16_t dir_ver_ent_remove;
    char dir_ver_ent_name[DIR_VER_ENT_NAME_INLINE];
};

struct vns_db_ver {
    uint32_t ver_vob_dba;
    uint32_t ver_node_id;
    uint32_t ver_time_sec;
    uint32_t ver_size_lo;
    uint32_t ver_size_hi;
    uint32_t ver_time_usec;
    uint32_t ver_fstat_word;
    uint32_t ver_mtype;
    uint32_t ver_stale;
};

struct vns_slink {
    uint32_t slink_vob_dba;
    uint32_t slink_node_id;
    uint32_t slink_text_bytes_dba;
    uint32_t slink_time_sec;
    uint32_t slink_time_usec;
    uint16_t slink_text_len;
    char slink_text[SLINK_TEXT_INLINE];
};

struct vns_db_elem {
    uint32_t elem_vob_dba;
    uint32_t elem_node_id;
    tbs_oid_t elem_checkout_oid;
    uint32_t elem_time_sec;
    uint32_t elem_time_usec;
    uint32_t elem_word;
    uint32_t elem_checkout;
};

struct lr_scope {
    tbs_oid_t lr_scope_oid;
    uint32_t lr_scope_hash;
    uint32_t lr_scope_gn;
    uint32_t lr_scope_finished_gn;
    uint32_t lr_scope_name_len;
    uint32_t lr_scope_bytes_dba;
    uint16_t lr_scope_reserved;
    uint16_t lr_scope_op;
    char lr_scope_name[LR_SCOPE_NAME_INLINE];
};

struct vns_view {
    tbs_uuid_t vns_view_uuid;
    uint32_t vns_view_gn;
    uint32_t vns_view_gn2;
};

static_assert(sizeof(db_vob) == 248 && sizeof(db_dir) == 4 && sizeof(db_dir_ent) == 84 &&
                  sizeof(db_inode_fstat) == 128 && sizeof(db_inode) == 236 && sizeof(db_cr) == 20 &&
                  sizeof(db_do) == 36 && sizeof(db_sub_do) == 224 && sizeof(db_unelevated_ref) == 16 &&
                  sizeof(db_cr_free) == 8 && sizeof(db_bytes) == 96 && sizeof(db_bytes_small) == 96 &&
                  sizeof(db_bytes_med) == 236,
              "view-private record layouts of schema 1");
static_assert(sizeof(vns_db_obj) == 72 && sizeof(dir_ver) == 20 && sizeof(dir_ver_ent) == 200 &&
                  sizeof(vns_db_ver) == 36 && sizeof(vns_slink) == 96 && sizeof(vns_db_elem) == 40 &&
                  sizeof(lr_scope) == 96 && sizeof(vns_view) == 24,
              "name-space record layouts of schema 1");
static_assert(offsetof(db_inode, inode_fstat) == 20 && offsetof(db_inode, inode_mtype) == 148 &&
                  offsetof(db_inode, inode_text) == 162,
              "DB_INODE offsets");
static_assert(offsetof(dir_ver_ent, dir_ver_ent_name) == 56 && offsetof(lr_scope, lr_scope_name) == 40 &&
                  offsetof(vns_slink, slink_text) == 22 && offsetof(db_dir_ent, dir_ent_name) == 56,
              "inline text offsets");

// --- Shared encodings ------------------------------------------------------------

// A view dbid is the address of a DB_VOB or DB_INODE record with bit 31 set.
inline constexpr uint32_t KXA_VIEW_DBID_BIT = 0x80000000u;
inline constexpr uint32_t kxa_dbid_of(DB_ADDR addr) { return addr | KXA_VIEW_DBID_BIT; }
inline constexpr DB_ADDR kxa_addr_of(uint32_t dbid) { return dbid & ~KXA_VIEW_DBID_BIT; }
inline constexpr bool kxa_is_view_dbid(uint32_t dbid) { return (dbid & KXA_VIEW_DBID_BIT) != 0; }

// Name-state bits of a view-private name as DIR_ENT_NAME_STATE keeps them,
// and the state word of the name space they stand for.
inline constexpr uint32_t KXA_NAME_STATE_BASE = 0x1000;      // every rebuilt word
inline constexpr uint32_t KXA_NAME_STATE_800 = 0x800;        // stored bit 0
inline constexpr uint32_t KXA_NAME_STATE_20 = 0x20;          // stored bit 1
inline constexpr uint32_t KXA_NAME_STATE_HIJACK = 0x200000;  // stored bit 2
inline constexpr uint32_t KXA_NAME_STATE_NO_OBJECT = 0x400;  // the name has no object
// The stored bits of a state word.
uint16_t kxa_name_state_store(uint32_t state);
// The state word of stored bits; has_object false adds 0x400.
uint32_t kxa_name_state_word(uint16_t stored, bool has_object);

// Directory cookies: DIR_ENT_OFFSET + 0x40000000; smaller cookies mean the
// start of the directory.
inline constexpr uint32_t KXA_COOKIE_BASE = 0x40000000u;

// --- The dictionary ------------------------------------------------------------

// The declaration the dictionary file is made from.
const dbd_schema& kxa_db_schema();
// Checks that the record buffers above lay out every field, group element and
// record as the dictionary does: 0, or -1 with the first difference in *why.
int kxa_db_schema_check(std::string* why);
// Writes kesto_db.dbd and kesto_db_schema_version into dir (each under a
// temporary name, synced, renamed, its directory synced): 0, or -1 with the
// reason.
int kxa_db_schema_write(const std::string& dir, std::string* why);
