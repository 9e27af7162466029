// Creating, opening, recovering at start, resetting and closing the view
// database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_db_dump.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_test_slots.h"
#include "lib/kxadb/kxa_db_vobrec.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/file/fileutl_cp.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/tavo/tbs_product.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntutil.h"
#include "platform/filereplace.h"

namespace {

constexpr const char kClass[] = "kxa_db";
constexpr int kMinPages = 64;
constexpr int kMaxPages = 32766;
constexpr int kKeyPages = 4;
constexpr size_t kPathMax = 1023;

char view_home[1024];

void file_error(int index, const char* path, int err) {
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), index, path, kxa_db_errtext(err));
}

void utl(int kind, int index, const char* arg) { imsg_print(kind, _kxagent_db_utls_kxadb_msg_table_adr(), index, arg); }

// The buffer sizes the messages and the engine take.
bool path_too_long(const std::string& path) {
    if (path.size() <= kPathMax) {
        return false;
    }
    tbs_log_int_error("kxagent_db_utls", _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_STRING_TOO_SMALL, __FILE__, __LINE__,
                      nullptr);
    return true;
}

std::string in_db(const char* leaf) { return std::string(KXA_DB_DIR) + "/" + leaf; }

// TORV_VIEW_CACHE_SIZE_EV, when it reads as a number of 32 bits, in place of
// the caller's page count.
int page_count(int pages) {
    char value[64];
    if (nt_getenv("TORV_VIEW_CACHE_SIZE_EV", value, sizeof value, nullptr) == nullptr) {
        return pages;
    }
    long n = 0;
    const char* end = nullptr;
    if (strutl_strtol_range(value, 10, INT_MIN, INT_MAX, &n, &end) != 0) {
        return pages;
    }
    return std::clamp(static_cast<int>(n), kMinPages, kMaxPages);
}

bool env_set(const char* name) {
    char value[8];
    return nt_getenv(name, value, sizeof value, nullptr) != nullptr;
}

// Steps 3 to 6 of the open: the engine task and database.
tbs_status_t open_engine(int quiet, int pages) {
    int version = 0;
    if (tbs_status_t st = kxa_db_read_schema(&version); st != 0) {
        return st;
    }
    if (version != KXA_DB_SCHEMA_VERSION) {
        if (!quiet) {
            imsg_print(IMSG_KIND_ERROR, _kxagent_engine_db_kxadb_msg_table_adr(), KXA_ENG_WRONG_SCHEMA, version,
                       KXA_DB_SCHEMA_VERSION);
        }
        return TBS_ST_VIEWDB_NEEDS_REFORMAT;
    }
    if (int rc = d_opentask(&view_db_task); rc != DB_OKAY) {
        return kxa_engine_err("D_OPENTASK", KXA_DB_NAME, rc);
    }
    tbs_status_t st = 0;
    if (int rc = d_dbwdir(KXA_DB_DIR, &view_db_task); rc != DB_OKAY) {
        st = kxa_engine_err("D_DBWDIR", KXA_DB_NAME, rc);
    }
    while (st == 0) {
        if (int rc = d_setpages(pages - kKeyPages, kKeyPages); rc != DB_OKAY) {
            st = kxa_engine_err("D_SETPAGES", KXA_DB_NAME, rc);
            break;
        }
        const int rc = d_open(KXA_DB_NAME, "o", &view_db_task);
        if (rc == DB_OKAY) {
            break;
        }
        if (rc == DB_E_NO_MEMORY && (pages >> 1) >= kMinPages) {
            pages >>= 1;
            continue;
        }
        st = kxa_engine_err("D_OPEN", KXA_DB_NAME, rc);
    }
    if (st != 0) {
        // A task left behind would be lost at the next open.
        d_closetask(&view_db_task);
        return st;
    }
    if (env_set("TORVANE_ZFS_OPTIMIZATION")) {
        d_off_opt(DB_OPT_TXLOG, &view_db_task);
        d_on_opt(DB_OPT_FORCE_SYNC, &view_db_task);
    }
    kxa_db_g.open = true;
    kxa_db_g.lost_writes_said = false;
    return 0;
}

// A database just made, before 'm' says that one is there: its files, the
// config-record file, and their names (in db, in .s, and db's, with the
// marker's removal, in the storage) go to disk first. Until then the letter
// stays 'n', and a start after a power cut makes the database again rather
// than repair one whose files or names the cut lost.
tbs_status_t sync_new_db() {
    tvthread_lock_guard guard(&kxa_db_g.lock);
    if (int rc = d_syncfiles(&view_db_task); rc != DB_OKAY) {
        return kxa_engine_err("D_SYNCFILES", KXA_DB_NAME, rc);
    }
    if (kxa_db_g.db_cr_file_fd >= 0 && ::fsync(kxa_db_g.db_cr_file_fd) != 0) {
        file_error(TBS_CMSG_WRITE_FILE, KXA_CR_FILE_NAME, errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    for (const char* dir : {KXA_DB_DIR, KXA_STORAGE_ROOT, "."}) {
        if (!kxa_db_sync_dir(dir)) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    return 0;
}

// A try before this one may have made the new database's names and had a
// directory's sync fail: a sync again would not write them. So the database
// is made in a directory made for it, and the config-record file anew;
// neither holds anything of the user's yet.
tbs_status_t clear_new_db() {
    // What that try left open goes first: its files are set aside.
    kxa_db_close_db();
    if (tbs_status_t st = kxa_db_state_file_open(); st != 0) {
        return st;
    }
    char aside[KS_PATH_BUF_SIZE];
    if (tbs_status_t st = kxa_db_set_aside_db(aside, sizeof aside); st != 0) {
        return st;
    }
    // One left behind is swept after a later committed load.
    if (aside[0] != '\0' && fileutl_rm(aside, FILEUTL_WALK_DESCEND) != 0) {
        imsg_print(IMSG_KIND_WARNING, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_REMOVE, aside, kxa_db_errtext(errno));
    }
    if (nt_unlink(KXA_CR_FILE) != 0 && errno != ENOENT) {
        file_error(TBS_CMSG_REMOVE, KXA_CR_FILE, errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

// The start steps: open, create or recover by the state letter.
tbs_status_t kesto_db_init_int(int* created) {
    KXAgent_Trace trace(KXA_TRACE_DB, kClass, "kesto_db_init_int");
    *created = 0;
    if (tbs_status_t st = kxa_db_state_file_open(); st != 0) {
        return st;
    }
    int letter = kxa_db_state();
    switch (letter) {
    case KXA_DB_STATE_NONE:
    case KXA_DB_STATE_DUMPED:
    case KXA_DB_STATE_CLEAN:
    case KXA_DB_STATE_MODIFIED:
    case KXA_DB_STATE_NEW:
    case KXA_DB_STATE_RECOVER: break;
    default:
        imsg_print(IMSG_KIND_ERROR, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_BAD_STATE, letter);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }

    if (letter == KXA_DB_STATE_NONE) {
        // .new_db asks for a new database; without it, what the storage holds
        // decides: a database there is repaired, never made anew.
        int found = KXA_DB_STATE_NEW;
        if (!fileutl_exists(KXA_DB_NEW_MARKER)) {
            if (tbs_status_t st = kxa_db_letter_for_none(&found); st != 0) {
                return st;
            }
            if (found == KXA_DB_STATE_NEW) {
                return 0;
            }
        }
        // The letter is on disk before anything acts on it: 'n' before the
        // marker goes, as a power cut between the two must not leave neither.
        if (tbs_status_t st = kxa_db_state_change(found); st != 0) {
            return st;
        }
        letter = found;
    } else if (letter == KXA_DB_STATE_MODIFIED) {
        // A crash left the database modified: it is repaired as 'r' says.
        if (tbs_status_t st = kxa_db_state_change(KXA_DB_STATE_RECOVER); st != 0) {
            return st;
        }
        letter = KXA_DB_STATE_RECOVER;
    }
    // A start that made the state file and had the storage's sync fail may
    // have lost its name, and a sync again would not write it: a start that
    // goes on from a letter a making gives makes the file anew first.
    if (letter == KXA_DB_STATE_NEW || letter == KXA_DB_STATE_RECOVER || letter == KXA_DB_STATE_DUMPED) {
        if (tbs_status_t st = kxa_db_state_file_remake(); st != 0) {
            return st;
        }
    }

    bool recovered = false;
    if (letter == KXA_DB_STATE_NEW) {
        // Also one that a start ended before removing left behind.
        if (fileutl_exists(KXA_DB_NEW_MARKER) && nt_unlink(KXA_DB_NEW_MARKER) != 0) {
            file_error(TBS_CMSG_REMOVE, KXA_DB_NEW_MARKER, errno);
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        if (tbs_status_t st = clear_new_db(); st != 0) {
            return st;
        }
        if (tbs_status_t st = kxa_db_make_db(0); st != 0) {
            return st;
        }
        if (tbs_status_t st = sync_new_db(); st != 0) {
            return st;
        }
        *created = 1;
        if (tbs_status_t st = kxa_db_state_change(KXA_DB_STATE_MODIFIED); st != 0) {
            return st;
        }
        imsg_print(IMSG_KIND_INFO, "Db initialized\n", -1);
        return 0;
    }
    if (letter != KXA_DB_STATE_CLEAN) {
        // Repair by a dump and a reload, or (dumped) by the load alone.
        utl(IMSG_KIND_WARNING, KXA_UTL_RECOVERY_NEEDED, view_home);
        if (kesto_db_rebuild(0) != 0) {
            utl(IMSG_KIND_ERROR, KXA_UTL_RECOVERY_FAILED, view_home);
            return 0;
        }
        utl(IMSG_KIND_WARNING, KXA_UTL_RECOVERY_DONE, view_home);
        recovered = true;
    }

    tbs_status_t st = kxa_db_open_db(0, KXA_DB_PAGES);
    if (st == TBS_ST_VIEWDB_NEEDS_REFORMAT && !recovered) {
        utl(IMSG_KIND_WARNING, KXA_UTL_REFORMATTING, view_home);
        if (kesto_db_rebuild(1) != 0) {
            utl(IMSG_KIND_ERROR, KXA_UTL_REFORMAT_FAILED, view_home);
            return TBS_ST_VIEWDB_NEEDS_REFORMAT;
        }
        st = kxa_db_open_db(0, KXA_DB_PAGES);
    } else if (st == TBS_ST_VIEWDB_NEEDS_REFORMAT) {
        st = 0;
    }
    if (st != 0) {
        return st;
    }
    // What unfinished builds held is let go; a failure here is printed and
    // does not stop the start.
    kesto_db_rm_build_session(0);
    imsg_print(IMSG_KIND_INFO, "Db initialized\n", -1);
    return 0;
}

void kesto_db_close_on_exit(int /*status*/, void* /*arg*/) {
    // An orderly stop has closed the database already: say so only when
    // this handler closed it.
    if (kxa_db_is_open() && kxa_db_close_db() == 0) {
        imsg_print(IMSG_KIND_INFO, "Db closed\n", -1);
    }
}

// Once per process: the handler closes whatever is open when the process ends.
void register_close_at_exit() {
    static std::once_flag registered;
    std::call_once(registered, [] { pfm_on_exit(kesto_db_close_on_exit, nullptr); });
}

// Whether name is "<name>.tmp.<pid>.<n>" (a leaf of its own before ".tmp").
bool earlier_temporary(const std::string& name) {
    const size_t tmp = name.rfind(".tmp.");
    return tmp != std::string::npos && tmp > 0 && kxa_db_numbered_name(name, name.substr(0, tmp + 4), 2, "");
}

// Removes what replacements of an earlier format, cut short, left in the
// storage: kesto_db.state.tmp, "<name>.tmp.<pid>.<n>" of the view's other
// files, and the engine's activity file "recdb.taf.<pid>.new". None is ever
// the only copy of a file: the replacement renamed it over the file only
// once it was whole.
void sweep_earlier_temporaries() {
    fileutl_dir_t* dir = fileutl_opendir(".");
    if (dir == nullptr) {
        return;
    }
    const std::string state = std::string(KXA_DB_STATE_FILE) + ".tmp";
    while (const fileutl_dirent_t* e = fileutl_readdir(dir, 0)) {
        const std::string name = e->d_name;
        const bool earlier =
            name == state || earlier_temporary(name) || kxa_db_numbered_name(name, "recdb.taf", 1, ".new");
        if (earlier && nt_unlink(name.c_str()) != 0 && errno != ENOENT) {
            imsg_print(IMSG_KIND_WARNING, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_REMOVE, name.c_str(),
                       kxa_db_errtext(errno));
        }
    }
    fileutl_closedir(dir);
}

}  // namespace

bool kxa_db_numbered_name(const std::string& name, const std::string& head, int count, const std::string& tail) {
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string numbers = name.substr(head.size(), name.size() - head.size() - tail.size());
    int seen = 0;
    for (size_t at = 0; at < numbers.size(); ++seen) {
        const size_t next = numbers.find('.', at + 1);
        const size_t end = next == std::string::npos ? numbers.size() : next;
        if (numbers[at] != '.' || end == at + 1 || numbers.find_first_not_of("0123456789", at + 1) < end) {
            return false;
        }
        at = end;
    }
    return seen == count;
}

void kxa_db_set_view_home(const char* path) {
    strutl_cpy_buf(view_home, path != nullptr ? path : "", sizeof view_home);
}

const char* kxa_db_view_home() { return view_home; }

bool kxa_db_is_open() {
    tvthread_lock_guard guard(&kxa_db_g.lock);
    return kxa_db_g.open;
}

// No object with a destructor lives in this frame: ending the transaction
// delivers a raise deferred meanwhile.
tbs_status_t kesto_db_init(int* created) {
    tbs_status_t st = kesto_db_init_int(created);
    // A start that left the database closed gets its status from the
    // transaction below.
    if (st == 0 && kxa_db_is_open()) {
        st = kxa_db_settle_removals();
    }
    if (st == 0 && kxa_db_is_open()) {
        // No file of the storage or of db is being replaced at a start:
        // a temporary found was left by a process that ended before its
        // rename (the state file's making, the engine's activity file...).
        file_replace_sweep(".", nullptr);
        file_replace_sweep(KXA_DB_DIR, nullptr);
        sweep_earlier_temporaries();
        // A load that wrote 'i' and ended before it removed the database it
        // set aside left it: the one open is newer.
        kxa_db_sweep_set_aside();
        dbe_crash_point("start.swept");
    }
    if (st == 0) {
        st = kxa_db_trans_start(0);
        if (st == 0) {
            kesto_db_sched_scrubber();
            kxa_db_trans_end(0);
        }
    }
    register_close_at_exit();
    return st;
}

tbs_status_t kesto_db_reset() {
    KXAgent_Trace trace(KXA_TRACE_DB, kClass, "kesto_db_reset");
    if (tbs_status_t st = kxa_db_close_db(); st != 0) {
        return st;
    }
    int created = 0;
    return kesto_db_init_int(&created);
}

tbs_status_t kesto_db_close() {
    const tbs_status_t st = kxa_db_close_db();
    if (st == 0) {
        imsg_print(IMSG_KIND_INFO, "Db closed\n", -1);
    }
    return st;
}

void kesto_db_sched_scrubber() {
    kxa_db_trans_read_check();
    tvthread_lock_guard guard(&kxa_db_g.lock);
    kxa_db_timer_arm(&kxa_db_g.scrub_timer, kesto_db_scrubber, KXA_DB_SCRUB_SECONDS);
}

constinit kxa_db_test_slots::rebuild_fn kxa_db_test_slots::rebuild = nullptr;

tbs_status_t kesto_db_rebuild(int reformat) {
    if (kxa_db_test_slots::rebuild != nullptr) {
        return kxa_db_test_slots::rebuild(reformat);
    }
    return kxa_db_rebuild_by_state(reformat);
}

tbs_status_t kxa_db_open_db(int quiet, int pages) {
    KXAgent_Trace trace(KXA_TRACE_DB, kClass, "kxa_db_open_db");
    pages = page_count(pages);
    tvthread_lock_guard guard(&kxa_db_g.lock);
    tbs_status_t st = 0;
    if (!kxa_db_g.open) {
        st = open_engine(quiet, pages);
    }
    if (st == 0 && kxa_db_g.db_cr_file_fd < 0) {
        kxa_db_g.db_cr_file_fd = nt_open(KXA_CR_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
        if (kxa_db_g.db_cr_file_fd < 0) {
            file_error(TBS_CMSG_OPEN_FILE, KXA_CR_FILE_NAME, errno);
            st = TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    kxa_db_g.last_open_status = st;
    trace.print(4, "status %d", st);
    return st;
}

tbs_status_t kxa_db_close_db() {
    KXAgent_Trace trace(KXA_TRACE_DB, kClass, "kxa_db_close_db");
    tvthread_lock_guard guard(&kxa_db_g.lock);
    tbs_status_t st = 0;
    auto first = [&st](tbs_status_t s) {
        if (st == 0) {
            st = s;
        }
    };
    if (kxa_db_g.open) {
        if (kxa_db_state() == KXA_DB_STATE_MODIFIED) {
            if (int rc = d_syncfiles(&view_db_task); rc != DB_OKAY) {
                first(kxa_engine_err("D_SYNCFILES", KXA_DB_NAME, rc));
            } else {
                first(kxa_db_state_change(KXA_DB_STATE_CLEAN));
            }
        }
        kxa_db_state_file_close();
        if (int rc = d_close(&view_db_task); rc != DB_OKAY) {
            first(kxa_engine_err("D_CLOSE", KXA_DB_NAME, rc));
        }
        if (int rc = d_closetask(&view_db_task); rc != DB_OKAY) {
            first(kxa_engine_err("D_CLOSETASK", KXA_DB_NAME, rc));
        }
        kxa_db_g.open = false;
    }
    if (kxa_db_g.db_cr_file_fd >= 0) {
        if (nt_close(kxa_db_g.db_cr_file_fd) != 0) {
            file_error(TBS_CMSG_CLOSE_FILE, KXA_CR_FILE_NAME, errno);
            first(TBS_ST_VIEW_UNKNOWN_ERR);
        }
        kxa_db_g.db_cr_file_fd = -1;
    }
    kxa_db_g.last_open_status = 0;
    return st;
}

bool kxa_db_holds_view() {
    tvthread_lock_guard guard(&kxa_db_g.lock);
    if (kxa_db_g.open) {
        return true;
    }
    // Read as kxa_db_read_schema reads it, without its messages: a database
    // of another schema cannot be opened here.
    FILE* f = nt_fopen(in_db(KXA_DB_SCHEMA_FILE).c_str(), "r");
    int version = 0;
    const bool current = f != nullptr && std::fscanf(f, "%d", &version) == 1 && version == KXA_DB_SCHEMA_VERSION;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (!current || d_opentask(&view_db_task) != DB_OKAY) {
        return false;
    }
    d_errhook([](int, const char*) {}, &view_db_task);
    const bool holds = d_dbwdir(KXA_DB_DIR, &view_db_task) == DB_OKAY &&
                       d_open(KXA_DB_NAME, "o", &view_db_task) == DB_OKAY &&
                       d_recfrst(VNS_VIEW, &view_db_task, CURR_DB) == DB_OKAY;
    d_close(&view_db_task);
    d_closetask(&view_db_task);
    return holds;
}

tbs_status_t kxa_db_mkdb_dir() {
    if (nt_access(KXA_DB_DIR, F_OK) == 0) {
        return 0;
    }
    const int err = errno;
    if (err != ENOENT) {
        file_error(TBS_CMSG_ACCESS, KXA_DB_DIR, err);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    if (nt_mkdir(KXA_DB_DIR, 0777) != 0) {
        file_error(TBS_CMSG_CREATE_DIR, KXA_DB_DIR, errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

tbs_status_t kxa_db_init_schema() {
    KXAgent_Trace trace(KXA_TRACE_DB, kClass, "kxa_db_init_schema");
    if (tbs_status_t st = kxa_db_mkdb_dir(); st != 0) {
        return st;
    }
    char server_dir[KS_PATH_BUF_SIZE];
    tbs_product_server_dir(server_dir, nullptr);
    // A start that finds 'n' again (a crash during creation) copies over
    // what the first attempt left.
    for (const char* leaf : {KXA_DB_SCHEMA_FILE, KXA_DB_DICTIONARY}) {
        const std::string from = std::string(server_dir) + "/" + leaf;
        const std::string to = in_db(leaf);
        if (path_too_long(from)) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        if (fileutl_cp(from.c_str(), to.c_str(), FILEUTL_CP_SD | FILEUTL_CP_MERGE) != 0) {
            imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_COPY, from.c_str(), to.c_str(),
                       kxa_db_errtext(errno));
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    const std::string dict = in_db(KXA_DB_DICTIONARY);
    struct stat st {};
    if (nt_stat(dict.c_str(), &st) != 0) {
        file_error(TBS_CMSG_ACCESS, dict.c_str(), errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    if (nt_chmod(dict.c_str(), 0640) != 0) {
        file_error(TBS_CMSG_CHMOD, dict.c_str(), errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

tbs_status_t kxa_db_make_db(int quiet) {
    tbs_status_t st = kxa_db_init_schema();
    if (st == 0) {
        st = kxa_db_open_db(quiet, KXA_DB_PAGES);
    }
    return st != 0 ? st : kxa_db_init_db();
}

tbs_status_t kxa_db_init_db() {
    KXAgent_Trace trace(KXA_TRACE_DB, kClass, "kxa_db_init_db");
    tvthread_lock_guard guard(&kxa_db_g.lock);
    if (int rc = d_init(&view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_INIT", KXA_DB_NAME, rc);
    }
    const db_cr_free whole{0xFFFFFFFFu, 0};
    if (int rc = d_fillnew(DB_CR_FREE, &whole, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_FILLNEW", "DB_CR_FREE", rc);
    }
    if (int rc = d_close(&view_db_task); rc != DB_OKAY) {
        return kxa_engine_err("D_CLOSE", KXA_DB_NAME, rc);
    }
    // The engine is closed from here until the open succeeds: a failure
    // leaves the database closed, its task too, so that no transaction runs
    // on a closed engine and the next open starts a new task.
    tbs_status_t st = 0;
    if (int rc = d_dbwdir(KXA_DB_DIR, &view_db_task); rc != DB_OKAY) {
        st = kxa_engine_err("D_DBWDIR", KXA_DB_NAME, rc);
    } else if (int rc2 = d_open(KXA_DB_NAME, "o", &view_db_task); rc2 != DB_OKAY) {
        st = kxa_engine_err("D_OPEN", KXA_DB_NAME, rc2);
    }
    if (st != 0) {
        d_closetask(&view_db_task);
        kxa_db_g.open = false;
        return st;
    }
    if (nt_ftruncate(kxa_db_g.db_cr_file_fd, 0) != 0) {
        file_error(TBS_CMSG_CREATE_FILE, KXA_CR_FILE_NAME, errno);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return 0;
}

tbs_status_t kxa_db_read_schema(int* version) {
    const std::string path = in_db(KXA_DB_SCHEMA_FILE);
    FILE* f = nt_fopen(path.c_str(), "r");
    if (f == nullptr) {
        const int err = errno;
        file_error(TBS_CMSG_OPEN_FILE, path.c_str(), err);
        return tbs_errno2status(err);
    }
    tbs_status_t st = 0;
    // The first word, its number of 32 bits: a longer one is no version.
    char word[32] = {};
    long number = 0;
    const char* end = nullptr;
    if (std::fscanf(f, "%31s", word) != 1 || strutl_strtol_range(word, 10, INT_MIN, INT_MAX, &number, &end) != 0) {
        file_error(TBS_CMSG_READ_FILE, path.c_str(), std::ferror(f) ? errno : EINVAL);
        st = TBS_ST_ERR;
    } else {
        *version = static_cast<int>(number);
    }
    if (nt_fclose(f) != 0) {
        file_error(TBS_CMSG_CLOSE_FILE, path.c_str(), errno);
        st = TBS_ST_ERR;
    }
    return st;
}
