// What the record operations of the view-private objects, VOB records and
// configuration records share: engine calls reported the one way the view
// database reports them, the engine message table, the images of their
// compound keys, and texts kept partly inline and partly in a byte chain.
// Internal to lib/kxadb.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// Engine messages these operations print, by index.
enum {
    KXA_ENG_LINK = 0,
    KXA_ENG_VOB_DELETE = 2,
    KXA_ENG_VOB_CREATE = 3,
    KXA_ENG_VOB_READ = 4,
    KXA_ENG_VOB_UPDATE = 5,
    KXA_ENG_INODE_WRITE_TEXT = 6,
    KXA_ENG_DIR_CREATE = 7,
    KXA_ENG_DIR_DELETE = 8,
    KXA_ENG_DIR_ENTRY_STATE_SET = 11,
    KXA_ENG_INODE_SET_OID = 12,
    KXA_ENG_INODE_FIND_PARENT = 13,
    KXA_ENG_DIR_LOOKUP = 14,
    KXA_ENG_DIR_ENTRY_LOOKUP = 15,
    KXA_ENG_READDIR = 16,
    KXA_ENG_DIR_EMPTY = 17,
    KXA_ENG_FIND_PARENT = 18,
    KXA_ENG_DIR_ENTRY_CREATE = 19,
    KXA_ENG_DIR_ENTRY_DELETE = 20,
    KXA_ENG_INODE_LOOKUP = 21,
    KXA_ENG_INODE_READ = 22,
    KXA_ENG_INODE_DELETE = 23,
    KXA_ENG_INODE_REWRITE = 24,
    KXA_ENG_INODE_CREATE = 25,
    KXA_ENG_CR_WRITE_IO = 29,
    KXA_ENG_CR_NO_SPACE = 49,
    KXA_ENG_CR_CREATE = 51,
    KXA_ENG_DIR_STRING_READ = 56,
    KXA_ENG_INODE_DUPLICATE = 59,
    KXA_ENG_INVENTORY = 61,
    KXA_ENG_CR_GET = 62,
    KXA_ENG_CR_RM_VOB_REF = 63,
    KXA_ENG_CR_DISCON = 64,
    KXA_ENG_CR_ADD_REF = 68,
    KXA_ENG_VOB_ADD_REF = 69,
    KXA_ENG_VOB_RM_REF = 70,
    KXA_ENG_VOB_GET_UUID = 71,
    KXA_ENG_VOB_FIND = 72,
    KXA_ENG_CR_ADD_VOB_REF = 73,
    KXA_ENG_CR_RM_REF = 74,
    KXA_ENG_FSCK_CRS = 77,
    KXA_ENG_CHANGE_VOB_OID = 78,
    KXA_ENG_VOB_SET_SETWORK = 79,
    KXA_ENG_CR_RM_BUILD_SESSION = 81,
    KXA_ENG_VOB_SET_HLINK = 82,
    KXA_ENG_MARK_STRANDED = 89,
    KXA_ENG_GET_DOS = 90,
    KXA_ENG_DOS_FOUND = 91,
    KXA_ENG_HIJACK = 92,
    KXA_ENG_HIJACK_GET = 93,
    KXA_ENG_FIND_CHECKOUTS = 94,
};

// Prints engine message index (kind 6) with the arguments its text takes.
template <typename... A>
void kxa_eng_say(int index, A... args) {
    imsg_print(IMSG_KIND_ERROR, _kxagent_engine_db_kxadb_msg_table_adr(), index, args...);
}

// Prints utilities message index (kind 6) with the arguments its text takes.
template <typename... A>
void kxa_utl_say(int index, A... args) {
    imsg_print(IMSG_KIND_ERROR, _kxagent_db_utls_kxadb_msg_table_adr(), index, args...);
}

// Abandons the calling thread's transaction (write as it was started) when
// destroyed armed. A body that leaves by an exception, such as the
// allocation failure of a container it builds, would otherwise keep the
// view-database lock and the transaction state, and the next transaction
// would deadlock or assert.
class kxa_trans_guard {
public:
    explicit kxa_trans_guard(int write) : write_(write) {}
    // Runs while an exception unwinds: a raise posted meanwhile waits.
    ~kxa_trans_guard() {
        if (armed_) {
            kxa_db_trans_abandon(write_);
        }
    }
    kxa_trans_guard(const kxa_trans_guard&) = delete;
    kxa_trans_guard& operator=(const kxa_trans_guard&) = delete;
    void dismiss() { armed_ = false; }

private:
    int write_;
    bool armed_ = true;
};

// body() inside the calling thread's transaction (write as it was started),
// which is abandoned if body throws; body's result. The guard is gone when
// this returns: the end of the transaction may deliver a raise, which runs
// no destructor.
template <typename Body>
auto kxa_trans_guarded(int write, Body&& body) {
    kxa_trans_guard guard(write);
    auto result = body();
    guard.dismiss();
    return result;
}

// Runs body, which returns a status, in a transaction of its own (write 1):
// ended when body gives 0, else abandoned (also when it throws). The status
// of the start, of body or of the end. Whatever body holds is gone before
// the end delivers a raise deferred meanwhile; the caller's frame must hold
// nothing with a destructor.
template <typename Body>
tbs_status_t kxa_in_trans(int write, Body body) {
    tbs_status_t st = kxa_db_trans_start(write);
    if (st != 0) {
        return st;
    }
    st = kxa_trans_guarded(write, body);
    if (st == 0) {
        st = kxa_db_trans_end(write);
    } else {
        kxa_db_trans_abort(write);
    }
    return st;
}

// 0 for DB_OKAY; any other engine status is a failure, reported with the call's
// label and the object concerned (kxa_engine_err): TBS_ST_VIEW_UNKNOWN_ERR.
inline tbs_status_t kxa_eng(int rc, const char* label, const char* object) {
    return rc == DB_OKAY ? 0 : kxa_engine_err(label, object, rc);
}

// Logs, as an internal error, a record of an unexpected type met at dbid
// (engine message 60).
void kxa_log_record_type(int type, uint32_t dbid);

// Makes the record that a view dbid names current. It must carry bit 31 (else
// TBS_ST_VIEW_UNKNOWN_ERR) and name a live record of rectype (a deleted record,
// or one of another type, gives TBS_ST_ESTALE silently); other engine failures
// TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t kxa_select_dbid(uint32_t dbid, int rectype, const char* object);

// Walks the members of the current owner's INODE_OID_SET (an inode's directory
// record and the names that refer to it) to the first of type wanted (DB_DIR or
// DB_DIR_ENT), made current, passing over the other of the two;
// TBS_ST_NOT_FOUND when there is none. A member of any other type is logged as
// an internal error against dbid: TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t kxa_inode_member(int wanted, uint32_t dbid);

// The directory inode that holds the current record, a name (DB_DIR_ENT):
// its address, and that inode the current owner of INODE_OID_SET.
tbs_status_t kxa_entry_dir(DB_ADDR* dir);

// A fresh value of the agent's strictly increasing timestamp.
tbs_timeval_t kxa_timestamp();

// Starts a scan of rectype's records in slot order after cursor (0, or a
// cursor naming a deleted record: at the first record) and makes the record
// current; the engine's status, DB_NOT_FOUND at the end. A scan started
// from the first record meets records at or before the cursor again: callers
// skip every record whose address is not above it.
int kxa_scan_after(int rectype, uint32_t cursor);

// The current record (TBS_ST_VIEW_UNKNOWN_ERR after the report when there is
// none).
tbs_status_t kxa_current(DB_ADDR* addr, const char* object);

// Deletes every member of set under its current owner; set_name and
// member_name name them in a failure's report. Writer.
tbs_status_t kxa_delete_members(int set, const char* set_name, const char* member_name);

// Text the caller prints with %s: the text forms of identifiers, in the
// caller's buffer.
struct kxa_id_text {
    char text[TBS_UUID_STR_SIZE];
    explicit kxa_id_text(const tbs_uuid_t* id) { tbs_uuid_to_str(id, text); }
    explicit kxa_id_text(const tbs_oid_t* id) { tbs_oid_to_str(id, text); }
    explicit kxa_id_text(const tbs_uuid_t& id) : kxa_id_text(&id) {}
    explicit kxa_id_text(const tbs_oid_t& id) : kxa_id_text(&id) {}
};

// --- Key images ------------------------------------------------------------------
// Compound keys as d_keyfind takes them: the components in order, each at
// its own alignment.
struct kxa_inode_key {
    uint32_t vob;  // the VOB's address, bit 31 clear; 0 for stranded inodes
    tbs_oid_t oid;
};
struct kxa_dir_ent_key {
    uint32_t dir;  // the directory inode's address
    uint32_t hash;
};
static_assert(sizeof(kxa_inode_key) == 20 && sizeof(kxa_dir_ent_key) == 8, "key images");

// --- Texts kept inline and in a byte chain -------------------------------------
// The longest text a 16-bit length field can hold.
inline constexpr size_t KXA_TEXT_MAX = 0xFFFF;

// The part of a text of len bytes beyond its inline_size bytes goes into a
// new byte chain owned by owner, whose address is written into the owner's
// field (d_crwrite on the owner, which is current again afterwards); a text
// that fits inline writes nothing. Writer.
tbs_status_t kxa_text_store_rest(DB_ADDR owner, int field, const char* text, size_t len, size_t inline_size);
// The whole text (len bytes, not terminated) into out: the inline part, then
// the rest from the chain at head owned by owner; the current record is then
// owner again. Reader.
tbs_status_t kxa_text_read(DB_ADDR owner, const char* inline_part, size_t inline_size, DB_ADDR head, size_t len,
                           char* out);
