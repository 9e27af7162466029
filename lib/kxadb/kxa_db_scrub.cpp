// The scrubber of stranded containers, and lost+found.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_storage.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/rt.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/nt/ntfile.h"

namespace {

// Stranded inodes handled by one run.
constexpr int kScrubBatch = 1000;
constexpr size_t kNameSize = 1024;

bool after(const tbs_timeval_t& t, const timeval& now) {
    return t.tv_sec > now.tv_sec || (t.tv_sec == now.tv_sec && t.tv_usec > now.tv_usec);
}

// One run over the next batch of stranded inodes, inside the write
// transaction; *rearm when some may remain.
tbs_status_t scrub(bool* rearm) {
    tbs_oid_t& cursor = kxa_db_g.scrub_cursor;
    uint32_t batch[kScrubBatch];
    int count = 0;
    *rearm = true;
    if (tbs_status_t st = kxa_db_inode_inventory(0, &cursor, batch, kScrubBatch, 1, &count); st != 0) {
        return st;
    }
    if (count == kScrubBatch) {
        if (tbs_status_t st = kxa_db_inode_read(batch[count - 1], nullptr, &cursor, nullptr, nullptr, nullptr);
            st != 0) {
            return st;
        }
    } else {
        // Inodes before the cursor were not looked at in this round.
        *rearm = std::memcmp(&cursor, &TBS_OID_NULL, sizeof cursor) != 0;
        cursor = TBS_OID_NULL;
    }
    timeval now{};
    rt_get_time(&now);
    for (int i = 0; i < count; ++i) {
        char name[kNameSize];
        if (tbs_status_t st = kxa_db_inode_read_text(batch[i], name, sizeof name); st != 0) {
            return st;
        }
        const tbs_status_t removed = name[0] != '\0' ? kesto_storage_remove(name) : 0;
        if (removed == TBS_ST_EACCES) {
            tbs_fstat_db_s fs{};
            if (tbs_status_t st = kxa_db_inode_read(batch[i], nullptr, nullptr, &fs, nullptr, nullptr); st != 0) {
                return st;
            }
            if (after(fs.xtime, now)) {
                *rearm = true;  // still in use, and not expired
                continue;
            }
            imsg_print(IMSG_KIND_WARNING, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_UNLINK_FILE, name,
                       kxa_db_errtext(EACCES));
        } else if (removed != 0 && kesto_storage_may_remain(name, removed)) {
            // The container is still there, and only this record leads to
            // it: a later run tries again.
            *rearm = true;
            continue;
        }
        if (kxa_db_inode_delete(batch[i], 0) != 0) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    return 0;
}

}  // namespace

// No object with a destructor lives in this frame: ending the transaction
// delivers a raise deferred meanwhile.
void kesto_db_scrubber(void* arg) {
    tvthread_mutex_lock(&kxa_db_g.lock);
    const bool current = kxa_db_timer_fired(&kxa_db_g.scrub_timer, arg);
    tvthread_mutex_unlock(&kxa_db_g.lock);
    if (!current) {
        return;
    }
    if (kxa_db_trans_start(1) != 0) {
        kxa_utl_say(KXA_UTL_STRANDED_FAILED);
        // The database may be closed for a while (a load, a reset): the
        // stranded containers wait for a later run, not for the next start.
        tvthread_mutex_lock(&kxa_db_g.lock);
        kxa_db_timer_arm(&kxa_db_g.scrub_timer, kesto_db_scrubber, KXA_DB_SCRUB_SECONDS);
        tvthread_mutex_unlock(&kxa_db_g.lock);
        return;
    }
    bool rearm = false;
    const tbs_status_t st = kxa_trans_guarded(1, [&rearm] { return scrub(&rearm); });
    if (rearm) {
        kesto_db_sched_scrubber();
    }
    kxa_db_trans_end(1);
    if (st != 0) {
        kxa_utl_say(KXA_UTL_STRANDED_FAILED);
    }
}

tbs_status_t kesto_db_move_to_lost_found(const char* path, char* out, size_t size) {
    const char* slash = std::strrchr(path, '/');
    return kxa_db_move_into_lost_found(path, slash != nullptr ? slash + 1 : path, out, size);
}

tbs_status_t kxa_db_move_into_lost_found(const char* path, const char* leaf, char* out, size_t size) {
    // Made on each use: the storage may be new since the last.
    const std::string lost_found = std::string(KXA_STORAGE_ROOT) + "/lost+found";
    if (nt_mkdir(lost_found.c_str(), 0777) != 0 && errno != EEXIST) {
        imsg_print(IMSG_KIND_WARNING, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_CREATE_DIR, lost_found.c_str(),
                   kxa_db_errtext(errno));
    }
    if (size > 0) {
        out[0] = '\0';
    }
    std::string target = lost_found + "/" + leaf;
    if (nt_access(target.c_str(), F_OK) == 0) {
        tbs_uuid_t id{};
        char text[TBS_UUID_STR_SIZE];
        tbs_uuid_gen(&id);
        target = lost_found + "/" + tbs_uuid_to_str(&id, text);
    }
    if (target.size() >= size) {
        return TBS_ST_ENAMETOOLONG;
    }
    if (nt_rename(path, target.c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            return TBS_ST_ENOENT;
        }
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_LINK_FILE, target.c_str(),
                   kxa_db_errtext(err));
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    strutl_cpy_buf(out, target.c_str(), size);
    return 0;
}
