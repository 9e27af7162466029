// Transactions: begin, commit, abort and synchronisation.
//
// A commit with transaction logging first puts every changed page and page
// zero into the overflow log and forces it, then lists the log in the
// activity file: from that point on the commit cannot be taken back, and a
// failure ends the process so that the next open completes the copy from the
// log. Before it, a failure leaves the transaction active for the caller to
// abort.
//
// A sync or close that failed on the way (dio_writes_lost) is that step's
// failure; the commit point and the window's end check the mark as well, so
// that none passed over by a step acknowledges the commit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_crash.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

namespace {

// A failure inside the commit window: nothing may run that could write or
// clean up, the next open repairs from the activity file.
[[noreturn]] void commit_failed(int status) {
    db_err(status, 549, "*** recdb error during commit, exiting");
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

// The transaction's end, whichever way it went: the identifier and the
// overflow state start afresh.
void end_transaction(db_task_ctx* ctx) {
    dio_g.commit_in_progress = false;
    std::memset(ctx->trans_id, 0, sizeof ctx->trans_id);
    o_begin();
    dio_g.ov_in_use = false;
}

// Step 3.2: files written outside the log since the last synchronisation
// are forced (option 16) before the log is.
int sync_written_files(db_task_ctx* ctx) {
    for (int file = 0; file < ctx->file_count(); ++file) {
        if (file == ctx->ov_file || !(ctx->files[size_t(file)].flags & DBF_WRITTEN)) {
            continue;
        }
        if (int rc = dio_open(file); rc != DB_OKAY) {
            return rc;
        }
        if (int rc = dio_sync(file, false, 384); rc != DB_OKAY) {
            return rc;
        }
        ctx->files[size_t(file)].flags &= ~DBF_WRITTEN;
    }
    return DB_OKAY;
}

int request_pending_checkpoint(db_task_ctx* ctx) {
    if (!ctx->checkpoint_pending) {
        return DB_OKAY;
    }
    ctx->checkpoint_pending = false;
    return dbe_lock_checkpoint();
}

// While it lives, the writes of the commit's first steps are gathered: the
// changed pages, page zeros, tables and index pages reach the log together,
// and the pages beyond the files' ends reach their files together, each in
// as few writes as their runs allow, before the files are forced.
class commit_gathering {
public:
    commit_gathering() { dio_gather_begin(); }
    ~commit_gathering() { dio_gather_end(); }
    commit_gathering(const commit_gathering&) = delete;
    commit_gathering& operator=(const commit_gathering&) = delete;
};

// The logged commit (option 2). Returns only before the commit point or
// after the whole commit.
int commit_logged(db_task_ctx* ctx) {
    const char* id = ctx->trans_id;
    dbe_crash_point("trend.begin");
    commit_gathering gathering;
    if (int rc = dio_flush(); rc != DB_OKAY) {
        std::fprintf(stderr, "Trend, dio_flush failed %s\n", id);
        return rc;
    }
    if (int rc = sync_written_files(ctx); rc != DB_OKAY) {
        return rc;
    }
    dbe_crash_point("trend.log_flush");
    if (int rc = o_flush(); rc != DB_OKAY) {
        std::fprintf(stderr, "Trend, o_flush failed %s\n", id);
        return rc;
    }
    // The files and the log were synchronised, which sent their writes:
    // nothing is gathered past this point.
    if (int rc = dio_gather_end(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = tjf_files(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = dio_refuse_if_lost(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = dbe_lock_trans_hold(); rc != DB_OKAY) {
        return rc;
    }

    // The commit point.
    dio_g.commit_in_progress = true;
    if (int rc = dbe_lock_log_in_use(ctx->log_path.c_str()); rc != DB_OKAY) {
        commit_failed(rc);
    }
    dbe_crash_point("trend.taf_add");
    if (int rc = taf_add(ctx->log_path.c_str()); rc != DB_OKAY) {
        db_err(rc, 672, "Trend, taf_add failed %s", id);
        commit_failed(rc);
    }
    dbe_crash_point("trend.tjf_commit");
    if (int rc = tjf_commit(); rc != DB_OKAY) {
        db_err(rc, 673, "Trend, tjf_commit failed %s", id);
        commit_failed(rc);
    }
    dbe_crash_point("trend.update");
    // When no page left the cache for the log, every logged page is still
    // cached and changed: the final flush writes them and the copy has
    // nothing to do (alone, the log stays open as well).
    if (dio_g.ov_in_use && (dio_g.ov_evicted || !ctx->alone())) {
        if (int rc = O_update(); rc != DB_OKAY) {
            db_err(rc, 674, "Trend, o_update failed %s", id);
            commit_failed(rc);
        }
    }
    dbe_crash_point("trend.flush");
    if (int rc = dio_flush(); rc != DB_OKAY) {
        db_err(rc, 675, "Trend, dio_flush(2) failed %s", id);
        commit_failed(rc);
    }
    if (int rc = dio_refuse_if_lost(); rc != DB_OKAY) {
        commit_failed(rc);
    }
    dbe_crash_point("trend.taf_del");
    if (int rc = taf_del(ctx->log_path.c_str()); rc != DB_OKAY) {
        db_err(rc, 676, "Trend, o_update failed %s", id);
        commit_failed(rc);
    }
    dbe_crash_point("trend.done");
    if (int rc = dbe_lock_log_done(); rc != DB_OKAY) {
        commit_failed(rc);
    }
    return DB_OKAY;
}

// The commit without logging: the pages go straight to their files. Once
// the first of them may be written a failure cannot be returned as if
// nothing happened (the caller would abort a half-written transaction and
// later mark the database clean), so it ends the process like the logged
// commit's window does.
int commit_unlogged(db_task_ctx* ctx) {
    const char* id = ctx->trans_id;
    // The journal (option 256) must hold the commit before the files
    // change, as in the logged commit; otherwise its transactions would
    // never count as committed.
    if (int rc = tjf_files(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = dio_refuse_if_lost(); rc != DB_OKAY) {
        return rc;
    }
    dio_g.commit_in_progress = true;
    if (int rc = tjf_commit(); rc != DB_OKAY) {
        db_err(rc, 673, "Trend, tjf_commit failed %s", id);
        commit_failed(rc);
    }
    if (dio_g.ov_in_use) {
        if (int rc = O_update(); rc != DB_OKAY) {
            db_err(rc, 677, "Trend, o_update failed %s", id);
            commit_failed(rc);
        }
    }
    if (int rc = dio_flush(); rc != DB_OKAY) {
        db_err(rc, 678, "Trend, dio_flush(2) failed %s", id);
        commit_failed(rc);
    }
    if (int rc = dio_refuse_if_lost(); rc != DB_OKAY) {
        commit_failed(rc);
    }
    return DB_OKAY;
}

}  // namespace

int d_trbegin(const char* id, DB_TASK_S* task) {
    if (int rc = db_check_write(DBE_NO_DB, task, 144); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state == 0) {
        return db_err(DB_E_NOT_OPEN, 145);
    }
    // An empty identifier would leave no transaction active.
    if (id == nullptr || *id == '\0') {
        return db_err(DB_E_NO_TRANS_ID, 146);
    }
    if (ctx->in_transaction()) {
        return db_err(DB_E_TRANS_ACTIVE, 147);
    }
    if (int rc = dio_refuse_if_lost(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = dio_flush(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = taf_open(); rc != DB_OKAY) {
        return rc;
    }
    // A forced commit point lists the log in the activity file: the file, as
    // the task knows it, must be on disk before, and before the log is made
    // anew (a listing of the last commit that a failed sync let go of in the
    // cache alone would replay the new log).
    if ((ctx->options & DB_OPT_TXLOG) && (ctx->options & DB_OPT_FORCE_SYNC)) {
        if (int rc = taf_make_durable(); rc != DB_OKAY) {
            return rc;
        }
    }
    // A listed log of this task holds a commit that an open without
    // recovery (mode 'c') left unfinished; a new transaction would
    // overwrite it.
    if (taf_listed(ctx->log_path.c_str())) {
        return db_err(DB_E_TAF_LOG, 146, "%s awaits automatic recovery", ctx->log_path.c_str());
    }
    if (int rc = tjf_reset(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = o_begin(); rc != DB_OKAY) {
        return rc;
    }
    dio_g.ov_in_use = false;
    std::strncpy(ctx->trans_id, id, DBE_TRANS_ID_LEN);
    ctx->trans_id[DBE_TRANS_ID_LEN] = '\0';
    return db_status = DB_OKAY;
}

int d_trend(DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (!ctx->in_transaction()) {
        return db_err(DB_E_TRANS_NOT_ACTIVE, 148);
    }
    // A sync that failed inside the transaction (a file closed to open
    // another) may have let go of what the commit builds on.
    if (int rc = dio_refuse_if_lost(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = request_pending_checkpoint(ctx); rc != DB_OKAY) {
        return rc;
    }
    // The files take the length the transaction's new pages gave them
    // before the commit's first step.
    if (int rc = dio_grow_all(); rc != DB_OKAY) {
        return rc;
    }
    const int rc = (ctx->options & DB_OPT_TXLOG) ? commit_logged(ctx) : commit_unlogged(ctx);
    if (rc != DB_OKAY) {
        return rc;
    }
    end_transaction(ctx);
    if (ctx->shared()) {
        if (int lrc = dbe_lock_trans_end(); lrc != DB_OKAY) {
            return lrc;
        }
        // Other processes may change the key files once the locks go.
        dbe_key_mark_all();
    }
    return db_status = DB_OKAY;
}

// The abort itself, also run by close on an active transaction.
int dbe_trans_abort() {
    db_task_ctx* ctx = dbe_task();
    int first = request_pending_checkpoint(ctx);
    auto keep = [&first](int rc) {
        if (first == DB_OKAY) {
            first = rc;
        }
    };
    keep(dio_grow_all());
    keep(tjf_abort());
    end_transaction(ctx);
    // Changed index pages of the log would otherwise be written over the
    // next transaction's images.
    dio_clear_ix();
    dio_clear_task();
    dio_pzclr();
    if (ctx->shared()) {
        keep(dbe_lock_trans_abort());
    }
    // The key files go back to what they were: every scan searches again.
    dbe_key_mark_all();
    return first;
}

int d_trabort(DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (!ctx->in_transaction()) {
        return db_err(DB_E_TRANS_NOT_ACTIVE, 151);
    }
    dbe_trans_abort();
    return db_status = DB_OKAY;
}

int d_syncfiles(DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state == 0) {
        return db_status = DB_OKAY;
    }
    if (ctx->in_transaction()) {
        return db_err(DB_E_TRANS_ACTIVE, 157);
    }
    // A sync again would return 0 without writing what a failed one let go.
    if (int rc = dio_refuse_if_lost(); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = dio_flush(); rc != DB_OKAY) {
        return rc;
    }
    for (int file = 0; file < ctx->file_count(); ++file) {
        if (file == ctx->ov_file) {
            continue;
        }
        if (int rc = dio_sync(file, true, 384); rc != DB_OKAY) {
            return rc;
        }
        ctx->files[size_t(file)].flags &= ~DBF_WRITTEN;
    }
    if (int rc = taf_sync(); rc != DB_OKAY) {
        return rc;
    }
    return db_status = DB_OKAY;
}
