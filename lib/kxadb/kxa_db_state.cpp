// The state file kesto_db.state and the timer that marks a quiet database
// clean again.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/nt/ntfile.h"
#include "platform/filereplace.h"

namespace {

constexpr const char kStateClass[] = "kxa_db";

void print_file_error(int index, const char* path, int err) {
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), index, path, kxa_db_errtext(err));
}

// The state sync, on the main thread's event loop: a database written since
// the timer was armed stays 'm' and is looked at again later; a quiet one is
// synced and marked 'i'. A sync or a letter that fails ends the agent (the
// lost-writes procedure; the loop alone stopping would leave its other
// threads serving) and stops the loop: the next start repairs the database.
void kxa_db_state_sync(void* arg) {
    tvthread_mutex_lock(&kxa_db_g.lock);
    if (!kxa_db_timer_fired(&kxa_db_g.sync_timer, arg)) {
        tvthread_mutex_unlock(&kxa_db_g.lock);
        return;
    }
    if (!kxa_db_g.written) {
        if (kxa_db_state_purify() != 0) {
            kxa_db_writes_lost(nullptr);
            rt_shutdown();
        }
    } else {
        kxa_db_g.written = false;
        kxa_db_timer_arm(&kxa_db_g.sync_timer, kxa_db_state_sync, KXA_DB_SYNC_SECONDS);
    }
    tvthread_mutex_unlock(&kxa_db_g.lock);
}

void arm_sync_if_modified() {
    if (kxa_db_g.db_state[0] == KXA_DB_STATE_MODIFIED && !kxa_db_g.sync_timer.armed) {
        // Writes count from the arming on: one made before the state file
        // was last closed is no reason to put the next sync off.
        kxa_db_g.written = false;
        kxa_db_timer_arm(&kxa_db_g.sync_timer, kxa_db_state_sync, KXA_DB_SYNC_SECONDS);
    }
}

// Writes the letter at offset 0 and forces it to disk; the caller holds the lock.
bool write_letter(int letter) {
    FILE* f = kxa_db_g.state_stream;
    if (f == nullptr || std::fseek(f, 0, SEEK_SET) != 0) {
        return false;
    }
    if (letter != KXA_DB_STATE_NONE) {
        const char text[2] = {static_cast<char>(letter), '\n'};
        if (std::fwrite(text, 1, sizeof text, f) != sizeof text) {
            return false;
        }
    }
    return std::fflush(f) == 0 && fsync(fileno(f)) == 0;
}

// A new state file goes into place whole, with its first letter synced, and
// its name synced into the storage: a power cut must not leave an empty one,
// which reads as no letter at all. 0 or 1008.
tbs_status_t make_state_file(int letter) {
    const char text[2] = {static_cast<char>(letter), '\n'};
    file_replace_t r;
    int err = file_replace_begin(&r, KXA_DB_STATE_FILE, 0600, 0);
    if (err == 0) {
        err = file_replace_write(&r, text, sizeof text);
    }
    if (err == 0) {
        // The temporary is written, the old file still in place.
        dbe_crash_point("state.replacing");
        err = file_replace_commit(&r);
    } else {
        file_replace_abandon(&r);
    }
    if (err != 0) {
        print_file_error(TBS_CMSG_WRITE_FILE, KXA_DB_STATE_FILE, err);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

// A point after each letter written, one per letter.
void crash_point_of(int letter) {
    switch (letter) {
    case KXA_DB_STATE_NEW: dbe_crash_point("state.n"); break;
    case KXA_DB_STATE_MODIFIED: dbe_crash_point("state.m"); break;
    case KXA_DB_STATE_RECOVER: dbe_crash_point("state.r"); break;
    case KXA_DB_STATE_DUMPED: dbe_crash_point("state.d"); break;
    case KXA_DB_STATE_CLEAN: dbe_crash_point("state.i"); break;
    default: break;
    }
}

tbs_status_t open_state_stream() {
    kxa_db_g.state_stream = nt_fopen(KXA_DB_STATE_FILE, "r+");
    if (kxa_db_g.state_stream == nullptr) {
        print_file_error(TBS_CMSG_OPEN_FILE, KXA_DB_STATE_FILE, errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

}  // namespace

// --- Timers -----------------------------------------------------------------------------

void kxa_db_timer_arm(kxa_db_timer* t, rt_callback_t callback, int seconds) {
    if (t->armed) {
        return;
    }
    ++t->generation;
    rt_sched_int(callback, reinterpret_cast<void*>(t->generation), timeval{seconds, 0}, &t->record, sizeof t->record);
    t->armed = true;
}

void kxa_db_timer_disarm(kxa_db_timer* t) {
    if (t->armed) {
        rt_unsched(&t->record);
        t->armed = false;
    }
}

bool kxa_db_timer_fired(kxa_db_timer* t, void* arg) {
    if (!t->armed || reinterpret_cast<uintptr_t>(arg) != t->generation) {
        return false;
    }
    t->armed = false;
    return true;
}

// --- The state file ------------------------------------------------------------------------

// As a signed character: a damaged file's byte above 127 reads as below 0.
int kxa_db_state() { return static_cast<signed char>(kxa_db_g.db_state[0]); }

tbs_status_t kxa_db_letter_for_none(int* letter) {
    std::string aside;
    *letter = kxa_db_storage_letter(&aside);
    if (*letter != KXA_DB_STATE_NONE) {
        return 0;
    }
    imsg_print(IMSG_KIND_ERROR, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_ONLY_SET_ASIDE, kxa_db_view_home(),
               aside.c_str());
    return TBS_ST_VIEW_UNKNOWN_ERR;
}

tbs_status_t kxa_db_state_file_open() {
    KXAgent_Trace trace(KXA_TRACE_DB, kStateClass, "kxa_db_state_file_open");
    tvthread_lock_guard guard(&kxa_db_g.lock);
    if (kxa_db_g.state_stream == nullptr) {
        kxa_db_g.state_stream = nt_fopen(KXA_DB_STATE_FILE, "r+");
        if (kxa_db_g.state_stream == nullptr && errno == ENOENT) {
            // A state file gone must not have a new database made over one
            // the storage holds: unless .new_db asks for a new one, the
            // letter follows what is there.
            int letter = KXA_DB_STATE_NEW;
            if (!fileutl_exists(KXA_DB_NEW_MARKER)) {
                if (tbs_status_t st = kxa_db_letter_for_none(&letter); st != 0) {
                    return st;
                }
            }
            if (tbs_status_t st = make_state_file(letter); st != 0) {
                return st;
            }
        } else if (kxa_db_g.state_stream == nullptr) {
            print_file_error(TBS_CMSG_OPEN_FILE, KXA_DB_STATE_FILE, errno);
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        if (kxa_db_g.state_stream == nullptr) {
            if (tbs_status_t st = open_state_stream(); st != 0) {
                return st;
            }
        }
    }
    FILE* f = kxa_db_g.state_stream;
    char buf[3] = {0, 0, 0};
    if (std::fseek(f, 0, SEEK_SET) != 0 || std::fgets(buf, sizeof buf, f) == nullptr) {
        if (std::ferror(f)) {
            print_file_error(TBS_CMSG_READ_FILE, KXA_DB_STATE_FILE, errno);
        }
        std::clearerr(f);
        if (tbs_status_t st = kxa_db_state_change(KXA_DB_STATE_NONE); st != 0) {
            return st;
        }
    } else {
        kxa_db_g.db_state[0] = buf[0];
        kxa_db_g.db_state[1] = buf[1];
    }
    arm_sync_if_modified();
    trace.print(4, "state '%c'", kxa_db_state() != 0 ? kxa_db_state() : '0');
    return 0;
}

tbs_status_t kxa_db_state_change(int letter) {
    KXAgent_Trace trace(KXA_TRACE_DB, kStateClass, "kxa_db_state_change");
    tvthread_lock_guard guard(&kxa_db_g.lock);
    if (!write_letter(letter)) {
        const int err = errno;
        if (kxa_db_g.state_stream != nullptr) {
            std::clearerr(kxa_db_g.state_stream);
        }
        print_file_error(TBS_CMSG_WRITE_FILE, KXA_DB_STATE_FILE, err);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    kxa_db_g.db_state[0] = static_cast<char>(letter);
    kxa_db_g.db_state[1] = letter != KXA_DB_STATE_NONE ? '\n' : 0;
    crash_point_of(letter);
    arm_sync_if_modified();
    trace.print(4, "state '%c'", letter != 0 ? letter : '0');
    return 0;
}

tbs_status_t kxa_db_state_file_remake() {
    KXAgent_Trace trace(KXA_TRACE_DB, kStateClass, "kxa_db_state_file_remake");
    tvthread_lock_guard guard(&kxa_db_g.lock);
    const int letter = kxa_db_state();
    // Its letter is kept in memory, and the file is replaced: what a failed
    // close says of it does not matter.
    if (kxa_db_g.state_stream != nullptr) {
        nt_fclose(kxa_db_g.state_stream);
        kxa_db_g.state_stream = nullptr;
    }
    if (tbs_status_t st = make_state_file(letter); st != 0) {
        return st;
    }
    return open_state_stream();
}

tbs_status_t kxa_db_state_file_close() {
    tvthread_lock_guard guard(&kxa_db_g.lock);
    tbs_status_t st = 0;
    if (kxa_db_g.state_stream != nullptr) {
        if (nt_fclose(kxa_db_g.state_stream) != 0) {
            print_file_error(TBS_CMSG_WRITE_FILE, KXA_DB_STATE_FILE, errno);
            st = TBS_ST_VIEW_UNKNOWN_ERR;
        }
        kxa_db_g.state_stream = nullptr;
    }
    kxa_db_timer_disarm(&kxa_db_g.sync_timer);
    return st;
}

tbs_status_t kxa_db_state_purify() {
    tvthread_lock_guard guard(&kxa_db_g.lock);
    if (kxa_db_state() != KXA_DB_STATE_MODIFIED) {
        return 0;
    }
    if (int rc = d_syncfiles(&view_db_task); rc != DB_OKAY) {
        return kxa_engine_err("D_SYNCFILES", KXA_DB_NAME, rc);
    }
    return kxa_db_state_change(KXA_DB_STATE_CLEAN);
}

tbs_status_t kxa_db_get_mtime(int64_t* seconds) {
    tbs_fstat_db_s fs{};
    int err = 0;
    if (tbs_get_fstat_db(KXA_DB_STATE_FILE, 1, &fs, &err) != 0) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_ACCESS, KXA_DB_STATE_FILE,
                   kxa_db_errtext(err));
        return tbs_errno2status(err);
    }
    *seconds = static_cast<int32_t>(fs.mtime.tv_sec);
    return 0;
}
