/*
 * Stores, reads, compares and deletes texts kept as byte chains, moving through the engine's
 * current record and the current owner and member of DB_BYTES_SET. The entry points check for the
 * right transaction, run create_chain, walk_chain or delete_chain, and add a message naming the
 * operation when that fails. Reading and comparing share walk_chain and differ in the visitor they
 * pass it. The engine's currency is the state these functions share, so a caller has to know which
 * record is current afterwards. The name hash at the end uses no database.
 */
#include "lib/kxadb/kxa_db_bytes.h"

#include <algorithm>
#include <cstring>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/tavo/tbs_product.h"

namespace {

const imsg_msg_table_t* engine_table() { return _kxagent_engine_db_kxadb_msg_table_adr(); }

void bytes_say(int index, unsigned long a) { imsg_print(IMSG_KIND_ERROR, engine_table(), index, a); }

void log_record_type(int type, DB_ADDR addr) {
    tbs_log_int_error("kxagent_engine_db", engine_table(), KXA_ENG_RECORD_TYPE, __FILE__, __LINE__, nullptr, type,
                      static_cast<unsigned long>(addr));
}

// Makes head the current record; it must be a chain's head.
tbs_status_t select_head(DB_ADDR head) {
    if (int rc = d_crset(&head, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRSET", "DB_BYTES", rc);
    }
    int type = 0;
    if (int rc = d_crtype(&type, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRTYPE", "DB_BYTES", rc);
    }
    if (type != DB_BYTES) {
        log_record_type(type, head);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

// Reads the current chain record into rec; the owner it names (*found) must
// be owner.
tbs_status_t read_owned(void* rec, const uint32_t* found, DB_ADDR owner, DB_ADDR head) {
    if (int rc = d_recread(rec, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_RECREAD", "DB_BYTES", rc);
    }
    // found points into rec, so it has a value only once d_recread has filled rec. A head address
    // kept by the wrong record fails here instead of yielding another record's text.
    if (*found != owner) {
        imsg_print(IMSG_KIND_ERROR, engine_table(), KXA_ENG_BYTES_OWNER, static_cast<unsigned long>(*found),
                   static_cast<unsigned long>(head));
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

// Walks the chain at head owned by owner over n bytes, handing visit each
// record's share (bytes, count, offset into the text); visit returns true to
// stop the walk there.
template <typename Visit>
tbs_status_t walk_chain(DB_ADDR head, DB_ADDR owner, size_t n, Visit visit) {
    if (tbs_status_t st = select_head(head); st != 0) {
        return st;
    }
    int type = 0;
    db_bytes first{};
    if (tbs_status_t st = read_owned(&first, &first.owner, owner, head); st != 0) {
        return st;
    }
    size_t done = std::min(n, size_t(BYTES_HEAD_DATA));
    // A stop by the visitor counts as success and skips the checks for surplus or missing records
    // further down, which need a walk to the end.
    if (visit(first.data, done, size_t(0))) {
        return 0;
    }
    if (int rc = d_setor(DB_BYTES_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_SETOR", "DB_BYTES_SET", rc);
    }
    int rc = d_findfm(DB_BYTES_SET, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_findnm(DB_BYTES_SET, &view_db_task, CURR_DB)) {
        if (done == n) {
            bytes_say(KXA_ENG_BYTES_EXTRA, head);
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        if (int t = d_crtype(&type, &view_db_task, CURR_DB); t != DB_OKAY) {
            return kxa_engine_err("D_CRTYPE", "DB_BYTES", t);
        }
        if (type != DB_BYTES_SMALL && type != DB_BYTES_MED) {
            DB_ADDR at = 0;
            d_crget(&at, &view_db_task, CURR_DB);
            log_record_type(type, at);
            return TBS_ST_EIO;
        }
        // Both chunk types are read into this one buffer, which needs owner and data at the same
        // offsets in the two records and room for the larger.
        db_bytes_med chunk{};  // the larger of the two chunk records
        if (tbs_status_t st = read_owned(&chunk, &chunk.owner, owner, head); st != 0) {
            return st;
        }
        const size_t size = type == DB_BYTES_MED ? size_t(BYTES_MED_DATA_SIZE) : size_t(BYTES_SMALL_DATA_SIZE);
        // The last chunk may be partly filled: for n = 500 the head gives 90 bytes, the first
        // DB_BYTES_MED 232 and the second 178, which brings done to 500.
        const size_t take = std::min(n - done, size);
        if (visit(chunk.data, take, done)) {
            return 0;
        }
        done += take;
    }
    if (rc != DB_END_OF_SET) {
        return kxa_engine_err("D_FINDNM", "DB_BYTES_SET", rc);
    }
    if (done < n) {
        bytes_say(KXA_ENG_BYTES_SHORT, head);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

// Undoes nothing when a step fails: the records made so far stay in the transaction and *head may
// be set already, so *head is of use only when 0 is returned.
tbs_status_t create_chain(DB_ADDR owner, const char* bytes, size_t n, DB_ADDR* head) {
    db_bytes first{};
    first.owner = owner;
    size_t done = std::min(n, size_t(BYTES_HEAD_DATA));
    std::memcpy(first.data, bytes, done);
    if (int rc = d_fillnew(DB_BYTES, &first, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_FILLNEW", "DB_BYTES", rc);
    }
    if (int rc = d_crget(head, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRGET", "DB_BYTES", rc);
    }
    if (int rc = d_setor(DB_BYTES_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_SETOR", "DB_BYTES_SET", rc);
    }
    while (done < n) {
        const size_t left = n - done;
        int rc;
        size_t take;
        // DB_BYTES_SMALL is chosen once the rest fits in one: 400 bytes make a head of 90, a
        // DB_BYTES_MED of 232 and a DB_BYTES_SMALL of 78, while a rest of 91 still takes a
        // DB_BYTES_MED.
        if (left > size_t(BYTES_SMALL_DATA_SIZE)) {
            db_bytes_med chunk{};
            chunk.owner = owner;
            take = std::min(left, size_t(BYTES_MED_DATA_SIZE));
            std::memcpy(chunk.data, bytes + done, take);
            rc = d_fillnew(DB_BYTES_MED, &chunk, &view_db_task, CURR_DB);
        } else {
            db_bytes_small chunk{};
            chunk.owner = owner;
            take = left;
            std::memcpy(chunk.data, bytes + done, take);
            rc = d_fillnew(DB_BYTES_SMALL, &chunk, &view_db_task, CURR_DB);
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_FILLNEW", "DB_BYTES", rc);
        }
        if (rc = d_connect(DB_BYTES_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_CONNECT", "DB_BYTES_SET", rc);
        }
        done += take;
    }
    if (int rc = d_crset(&owner, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRSET", "DB_BYTES OWNER", rc);
    }
    return 0;
}

tbs_status_t delete_chain(DB_ADDR head) {
    if (tbs_status_t st = select_head(head); st != 0) {
        return st;
    }
    if (int rc = d_setor(DB_BYTES_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_SETOR", "DB_BYTES_SET", rc);
    }
    if (tbs_status_t st = kxa_delete_members(DB_BYTES_SET, "DB_BYTES_SET", "DB_BYTES"); st != 0) {
        return st;
    }
    // d_disdel takes the current record, so the head is fetched back as owner of the set. It goes
    // last because the chunks are reached through it.
    if (int rc = d_setro(DB_BYTES_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_SETRO", "DB_BYTES_SET", rc);
    }
    if (int rc = d_disdel(&view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_DISDEL", "DB_BYTES", rc);
    }
    return 0;
}

void report(int index, tbs_status_t st) { imsg_print(IMSG_KIND_ERROR, engine_table(), index, tbs_strerror(st)); }

}  // namespace

tbs_status_t kxa_db_bytes_create(DB_ADDR owner, const void* bytes, size_t n, DB_ADDR* head) {
    if (n == 0) {
        pfm_assert_fail("n > 0", __FILE__, __LINE__);
    }
    kxa_db_trans_write_check();
    const tbs_status_t st = create_chain(owner, static_cast<const char*>(bytes), n, head);
    if (st != 0) {
        report(KXA_ENG_BYTES_CREATE, st);
    }
    return st;
}

tbs_status_t kxa_db_bytes_read(DB_ADDR head, DB_ADDR owner, void* buffer, size_t n) {
    if (n == 0) {
        return 0;
    }
    kxa_db_trans_read_check();
    char* out = static_cast<char*>(buffer);
    const tbs_status_t st = walk_chain(head, owner, n, [out](const char* data, size_t take, size_t at) {
        std::memcpy(out + at, data, take);
        return false;
    });
    if (st != 0) {
        report(KXA_ENG_BYTES_READ, st);
    }
    return st;
}

// The caller has to compare lengths beforehand: 50 bytes against a stored 80 that begin the same
// give 0, as both end inside the head and the chain holds no length. After an error *result is 0
// too, so the status has to be looked at first.
tbs_status_t kxa_db_bytes_cmp(DB_ADDR head, const void* bytes, size_t n, int* result) {
    *result = 0;
    if (n == 0) {
        return 0;
    }
    kxa_db_trans_read_check();
    DB_ADDR owner = 0;
    tbs_status_t st = 0;
    // The owner is known just by being current and the walk moves away from it, so its address is
    // taken first, both as the expected owner and for the way back.
    if (int rc = d_crget(&owner, &view_db_task, CURR_DB); rc != DB_OKAY) {
        st = kxa_engine_err("D_CRGET", "DB_BYTES OWNER", rc);
    }
    const auto* given = static_cast<const unsigned char*>(bytes);
    bool differ = false;
    if (st == 0) {
        st = walk_chain(head, owner, n, [&](const char* data, size_t take, size_t at) {
            for (size_t i = 0; i < take; ++i) {
                // Read as unsigned, a given 0x80 sorts after a stored 0x7f; as signed characters
                // it would be -128 and sort before.
                const unsigned char stored = static_cast<unsigned char>(data[i]);
                if (given[at + i] != stored) {
                    *result = given[at + i] < stored ? -1 : 1;
                    differ = true;
                    return true;
                }
            }
            return false;
        });
    }
    if (st == 0 && !differ) {
        if (int rc = d_crset(&owner, &view_db_task, CURR_DB); rc != DB_OKAY) {
            st = kxa_engine_err("D_CRSET", "DB_BYTES OWNER", rc);
        }
    }
    if (st != 0) {
        report(KXA_ENG_BYTES_CMP, st);
    }
    return st;
}

tbs_status_t kxa_db_bytes_delete(DB_ADDR head) {
    if (head == 0) {
        return 0;
    }
    kxa_db_trans_write_check();
    DB_ADDR* saved = nullptr;
    int size = 0;
    tbs_status_t st = 0;
    // The currency table is saved because the deletion moves the current record and the position
    // in DB_BYTES_SET. It is written back even when delete_chain fails, and the first error is the
    // one returned.
    if (int rc = d_rdcurr(&saved, &size, &view_db_task); rc != DB_OKAY) {
        st = kxa_engine_err("D_RDCURR", "DB_BYTES", rc);
    } else {
        st = delete_chain(head);
        if (int rc = d_wrcurr(saved, &view_db_task); rc != DB_OKAY && st == 0) {
            st = kxa_engine_err("D_WRCURR", "DB_BYTES", rc);
        }
    }
    if (st != 0) {
        report(KXA_ENG_BYTES_DELETE, st);
    }
    return st;
}

uint32_t kxa_db_hash_name(const char* text) {
    uint32_t h = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // The rotation brings the top five bits back in at the bottom. The text ab gives 97, then
        // 97 * 32 + 98 = 3202. The signed char cast makes a byte 0xE9 add -23 modulo 2^32, also
        // where plain char is unsigned. An empty text gives 0.
        h = ((h << 5) | (h >> 27)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}
