// The lock of a view storage's dump.
#include "lib/kxadb/kxa_dump_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/nt/ntfile.h"

namespace {

struct flock byte_lock(int byte, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fl;
}

void lock_failed(int err) {
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED_ARG, "fcntl", KXA_DUMP_LOCK_FILE,
               kxa_db_errtext(err));
}

// Takes the byte, waiting when another process holds it, after a line in
// the view log naming that process. 0, or the errno after a message.
int wait_for(int fd, int byte) {
    int err = kxa_dump_lock_byte(fd, byte, false);
    if (err == EAGAIN) {
        const pid_t holder = kxa_dump_lock_holder(fd, byte);
        imsg_print(IMSG_KIND_WARNING, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_DUMP_WAIT, long(holder),
                   kxa_db_view_home());
        err = kxa_dump_lock_byte(fd, byte, true);
    }
    if (err != 0) {
        lock_failed(err);
    }
    return err;
}

// The process's claim: its depth, the descriptor that holds the lock, and
// whether the outermost claim got it.
int g_depth = 0;
int g_fd = -1;
tbs_status_t g_status = 0;

}  // namespace

int kxa_dump_lock_open() {
    const int fd = nt_open(KXA_DUMP_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OPEN_FILE, KXA_DUMP_LOCK_FILE,
                   kxa_db_errtext(errno));
    }
    return fd;
}

int kxa_dump_lock_byte(int fd, int byte, bool wait) {
    struct flock fl = byte_lock(byte, F_WRLCK);
    while (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) != 0) {
        if (errno != EINTR) {
            return errno == EACCES ? EAGAIN : errno;
        }
    }
    return 0;
}

pid_t kxa_dump_lock_holder(int fd, int byte) {
    struct flock fl = byte_lock(byte, F_WRLCK);
    if (::fcntl(fd, F_GETLK, &fl) != 0) {
        lock_failed(errno);
        return -1;
    }
    return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

kxa_dump_claim::kxa_dump_claim() {
    if (g_depth++ > 0) {
        status_ = g_status;
        return;
    }
    g_status = TBS_ST_VIEW_UNKNOWN_ERR;
    g_fd = kxa_dump_lock_open();
    // A tool started by an earlier holder, killed since, may still run
    // once the owner's byte is free: it is waited for, and one that comes
    // to its lock later finds the byte held by a process not its parent.
    if (g_fd < 0 || wait_for(g_fd, KXA_DUMP_LOCK_OWNER) != 0 || wait_for(g_fd, KXA_DUMP_LOCK_TOOL) != 0) {
        status_ = g_status;
        return;
    }
    struct flock fl = byte_lock(KXA_DUMP_LOCK_TOOL, F_UNLCK);
    if (::fcntl(g_fd, F_SETLK, &fl) != 0) {
        lock_failed(errno);
        status_ = g_status;
        return;
    }
    g_status = 0;
    status_ = 0;
    dbe_crash_point("reload.claimed");
}

kxa_dump_claim::~kxa_dump_claim() {
    if (--g_depth == 0 && g_fd >= 0) {
        ::close(g_fd);
        g_fd = -1;
    }
}
