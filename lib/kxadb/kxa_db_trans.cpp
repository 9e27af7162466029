// Transactions: the process-wide view-database lock, the per-thread
// transaction state, and the report of failed engine calls.
//
// No function here that enables raises holds an object with a destructor: a
// raise delivered when the inhibit count falls back to 0 unwinds with
// longjmp.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/thread/pfm.h"

kxa_db_globals kxa_db_g;

namespace {

// The per-thread block: the memory area that holds it (the first,
// pointer-sized word, which tvthread_alloc_tls fills) and the thread's own
// transaction state.
struct kxa_db_tls {
    void* area;
    int32_t tls_db_trans_state;
};

tvthread_key_t tls_key;
std::once_flag tls_once;

void free_tls(void* block) { tvthread_free_tls(block); }

kxa_db_tls* get_tls() {
    std::call_once(tls_once, [] {
        if (tvthread_key_create(&tls_key, free_tls) != 0) {
            pfm_panic(__FILE__, __LINE__);
        }
    });
    auto* tls = static_cast<kxa_db_tls*>(tvthread_get_tls(tls_key));
    if (tls == nullptr) {
        tls = static_cast<kxa_db_tls*>(tvthread_alloc_tls(sizeof(kxa_db_tls)));
        if (tls == nullptr || tvthread_set_tls(tls_key, tls) != 0) {
            pfm_panic(__FILE__, __LINE__);
        }
    }
    return tls;
}

// The expression texts are those the process's death names.
#define KXA_TRANS_ASSERT(cond, text) ((cond) ? (void)0 : pfm_assert_fail(text, __FILE__, __LINE__))

// Unlocks; with enable the deferral of raises ends, and with deliver a
// pending raise is delivered at once.
void release(bool enable, bool deliver = true) {
    tvthread_mutex_unlock(&kxa_db_g.lock);
    if (enable) {
        deliver ? pfm_enable() : pfm_enable_undelivered();
    }
}

tbs_status_t trans_abort(int write, bool deliver);

std::atomic<kxa_db_lost_writes_proc> g_lost_writes_proc{nullptr};

// The record of the first write of this process that did not reach the disk.
std::mutex g_record_mutex;
std::string g_record;

}  // namespace

void kxa_db_set_lost_writes_proc(kxa_db_lost_writes_proc proc) { g_lost_writes_proc.store(proc); }

void kxa_db_writes_lost(const char* record) {
    if (record != nullptr) {
        std::lock_guard<std::mutex> hold(g_record_mutex);
        if (g_record.empty()) {
            g_record = record;
        }
    }
    if (const kxa_db_lost_writes_proc proc = g_lost_writes_proc.load(); proc != nullptr) {
        proc();
    }
}

std::string kxa_db_lost_writes_record() {
    std::lock_guard<std::mutex> hold(g_record_mutex);
    return g_record;
}

const char* kxa_db_errtext(int err) { return imsg_strerror(err); }

namespace {

// A write of the database did not reach the disk: errno now says nothing of
// why, the engine's first failure does. Said once per open, and the agent is
// told once.
tbs_status_t writes_lost(const char* label, const char* object, const char* what, int err) {
    bool first = false;
    {
        tvthread_lock_guard guard(&kxa_db_g.lock);
        first = !kxa_db_g.lost_writes_said;
        kxa_db_g.lost_writes_said = true;
    }
    if (first) {
        const imsg_msg_table_t* table = _kxagent_engine_db_kxadb_msg_table_adr();
        const char* text = kxa_db_errtext(err);
        imsg_print(IMSG_KIND_ERROR, table, KXA_ENG_WRITES_LOST, what, text, label, object);
        char record[2 * KS_PATH_BUF_SIZE];
        imsg_snprintf(record, sizeof record, table, KXA_ENG_WRITES_LOST, what, text, label, object);
        kxa_db_writes_lost(record);
    }
    return TBS_ST_VIEWDB_NEEDS_RECOVERY;
}

}  // namespace

tbs_status_t kxa_engine_err(const char* label, const char* object, int status) {
    const int err = errno;
    char what[KS_PATH_BUF_SIZE];
    int lost = 0;
    if (d_lostwrites(what, sizeof what, &lost, &view_db_task) != 0) {
        return writes_lost(label, object, what, lost);
    }
    const imsg_msg_table_t* table = _kxagent_engine_db_kxadb_msg_table_adr();
    if (err != ENOENT) {
        imsg_print(IMSG_KIND_ERROR, table, KXA_ENG_INTERNAL, label, object, status, kxa_db_errtext(err));
    } else if (std::strcmp(object, "kesto_db") == 0) {
        imsg_print(IMSG_KIND_ERROR, table, KXA_ENG_NO_DATABASE, label);
    } else {
        imsg_print(IMSG_KIND_ERROR, table, KXA_ENG_NO_COMPONENT, object, label);
    }
    return TBS_ST_VIEW_UNKNOWN_ERR;
}

tbs_status_t kxa_db_trans_start(int write) { return kxa_db_trans_start_int(write, 1); }

tbs_status_t kxa_db_trans_start_int(int write, int check_state) {
    kxa_db_tls* tls = get_tls();
    tvthread_mutex_lock(&kxa_db_g.lock);
    KXA_TRANS_ASSERT(kxa_db_g.trans_state == DB_TRANS_NULL, "kxa_engine_db_trans_state == DB_TRANS_NULL");
    KXA_TRANS_ASSERT(tls->tls_db_trans_state == DB_TRANS_NULL, "tls->tls_db_trans_state == DB_TRANS_NULL");

    if (!kxa_db_g.open) {
        const tbs_status_t last = kxa_db_g.last_open_status;
        const bool dumped = (last == 0 || last == TBS_ST_NOT_FOUND) && kxa_db_state() == KXA_DB_STATE_DUMPED;
        release(false);
        return last == TBS_ST_VIEWDB_NEEDS_REFORMAT || dumped ? TBS_ST_VIEWDB_NEEDS_REFORMAT : TBS_ST_VIEW_UNKNOWN_ERR;
    }
    pfm_inhibit();

    if (check_state) {
        switch (kxa_db_state()) {
        case KXA_DB_STATE_NONE:
        case KXA_DB_STATE_DUMPED:
        case KXA_DB_STATE_RECOVER:
            if (write) {
                release(true);
                return TBS_ST_VIEWDB_NEEDS_RECOVERY;
            }
            break;
        case KXA_DB_STATE_CLEAN:
            // The letter reaches the disk before the engine writes anything,
            // so that a crash in this transaction is seen at the next start.
            if (write) {
                if (tbs_status_t st = kxa_db_state_change(KXA_DB_STATE_MODIFIED); st != 0) {
                    release(true);
                    return st;
                }
            }
            break;
        case KXA_DB_STATE_MODIFIED: break;
        default: release(true); return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }

    if (write) {
        kxa_db_g.written = true;
        if (int rc = d_trbegin("tid", &view_db_task); rc != DB_OKAY) {
            const tbs_status_t st = kxa_engine_err("D_TRBEGIN", "", rc);
            release(true);
            return st;
        }
        kxa_db_g.trans_state = DB_TRANS_WRITE;
        tls->tls_db_trans_state = DB_TRANS_WRITE;
    } else {
        kxa_db_g.trans_state = DB_TRANS_READ;
        tls->tls_db_trans_state = DB_TRANS_READ;
    }
    return 0;
}

tbs_status_t kxa_db_trans_end(int write) {
    kxa_db_tls* tls = get_tls();
    tbs_status_t st = 0;
    if (write) {
        KXA_TRANS_ASSERT(kxa_db_g.trans_state == DB_TRANS_WRITE, "kxa_engine_db_trans_state == DB_TRANS_WRITE");
        KXA_TRANS_ASSERT(tls->tls_db_trans_state == DB_TRANS_WRITE, "tls->tls_db_trans_state == DB_TRANS_WRITE");
        if (int rc = d_trend(&view_db_task); rc != DB_OKAY) {
            st = kxa_engine_err("D_TREND", "", rc);
            if (int ab = d_trabort(&view_db_task); ab != DB_OKAY) {
                kxa_engine_err("D_TRABORT", "", ab);
            }
        }
        kxa_db_settle_containers(st == 0);
    } else {
        KXA_TRANS_ASSERT(kxa_db_g.trans_state == DB_TRANS_READ, "kxa_engine_db_trans_state == DB_TRANS_READ");
    }
    kxa_db_g.trans_state = DB_TRANS_NULL;
    tls->tls_db_trans_state = DB_TRANS_NULL;
    release(true);
    return st;
}

tbs_status_t kxa_db_trans_abort(int write) { return trans_abort(write, true); }

tbs_status_t kxa_db_trans_abandon(int write) { return trans_abort(write, false); }

namespace {

tbs_status_t trans_abort(int write, bool deliver) {
    kxa_db_tls* tls = get_tls();
    if (write) {
        if (int rc = d_trabort(&view_db_task); rc != DB_OKAY) {
            kxa_engine_err("D_TRABORT", "", rc);
        }
        kxa_db_settle_containers(false);
        if (int rc = d_syncfiles(&view_db_task); rc != DB_OKAY) {
            kxa_engine_err("D_SYNCFILES", "", rc);
        }
    } else {
        KXA_TRANS_ASSERT(kxa_db_g.trans_state == DB_TRANS_READ, "kxa_engine_db_trans_state == DB_TRANS_READ");
        KXA_TRANS_ASSERT(tls->tls_db_trans_state == DB_TRANS_READ, "tls->tls_db_trans_state == DB_TRANS_READ");
    }
    kxa_db_g.trans_state = DB_TRANS_NULL;
    tls->tls_db_trans_state = DB_TRANS_NULL;
    release(true, deliver);
    return 0;
}

}  // namespace

void kxa_db_trans_read_check() {
    kxa_db_tls* tls = get_tls();
    KXA_TRANS_ASSERT(tls->tls_db_trans_state != DB_TRANS_NULL, "tls->tls_db_trans_state != DB_TRANS_NULL");
}

void kxa_db_trans_write_check() {
    kxa_db_tls* tls = get_tls();
    KXA_TRANS_ASSERT(tls->tls_db_trans_state == DB_TRANS_WRITE, "tls->tls_db_trans_state == DB_TRANS_WRITE");
}

// The file's own macros end with it: the build may compile it with others.
#undef KXA_TRANS_ASSERT
