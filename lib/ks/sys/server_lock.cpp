#include "lib/ks/sys/server_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/nt/ntfile.h"

// The claim is a lock on the open file description (not on the process, as a
// classic POSIX lock would be): a second open in the same process conflicts,
// as it does with the handle locks of other systems, and closing an unrelated
// descriptor of the same file does not drop it.
//
// Removing the lock file can hand the storage to two processes: one still
// holds the old, now nameless file while the next creates and locks a fresh
// one under the same name. So the file is removed only by a holder of its
// lock, and a new claimant checks after locking that the name still leads to
// the file it locked, starting again when it does not. While a claimant holds
// a file the name names, nobody else can remove or replace it, so no two
// claims overlap.

namespace {

constexpr int kMsgOperationFailed = 3;  // "Operation %s, %s: %s\n"
constexpr int kMsgUnableToOpen = 4;     // "Unable to open %s: %s\n"
constexpr int kHolderUnknown = 0xFFFF;

// 0, or the error: EACCES when another open file holds an overlapping lock.
int lock_byte(int fd, short type) {
    int rc = type == F_UNLCK ? fileutl_unlockfd(fd, 0, 1) : fileutl_lockfd(fd, 0, 1);
    return rc == 1 ? EBADF : rc;
}

enum class Names { same, other, gone, error };

// Does path still name the file open on fd?
Names path_names_fd(const char* path, int fd, int* err) {
    struct stat by_fd {};
    struct stat by_path {};
    if (fstat(fd, &by_fd) != 0) {
        *err = errno;
        return Names::error;
    }
    if (stat(path, &by_path) != 0) {
        *err = errno;
        return errno == ENOENT ? Names::gone : Names::error;
    }
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino ? Names::same : Names::other;
}

void print_operation_failed(const char* operation, const char* path, int err) {
    imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kMsgOperationFailed, operation, path, imsg_strerror(err));
}

}  // namespace

int server_lock_set(const char* path, int* holder) {
    for (;;) {
        // Close-on-exec: a started program that inherited the descriptor
        // would keep the claim alive after this process has gone.
        int fd = nt_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kMsgUnableToOpen, path, imsg_strerror(errno));
            return -1;
        }
        if (fd == 0) {
            // Standard input was closed. The clear reads 0 as "no descriptor"
            // and could never release a claim held on it: move it up. The
            // lock belongs to the open file, which the copy shares.
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
            int err = errno;
            close(fd);
            if (moved < 0) {
                print_operation_failed("fcntl", path, err);
                return -1;
            }
            fd = moved;
        }
        int rc = lock_byte(fd, F_WRLCK);
        if (rc == EACCES) {
            *holder = kHolderUnknown;
            close(fd);
            return -2;
        }
        if (rc != 0) {
            print_operation_failed("fileutl_lockfd", path, rc);
            close(fd);
            return -1;
        }
        int err = 0;
        switch (path_names_fd(path, fd, &err)) {
        case Names::same: return fd;
        case Names::other:
        case Names::gone:
            // The previous holder removed the file after we opened it.
            close(fd);
            continue;
        case Names::error:
            print_operation_failed("stat", path, err);
            close(fd);
            return -1;
        }
    }
}

void server_lock_clear(const char* path, int fd) {
    if (fd > 0) {
        int err = 0;
        if (path_names_fd(path, fd, &err) == Names::same) {
            unlink(path);
        }
        lock_byte(fd, F_UNLCK);
        close(fd);
        return;
    }

    // No descriptor: remove the file only as its holder.
    for (;;) {
        int own = nt_open(path, O_RDWR | O_CLOEXEC);
        if (own < 0) {
            return;
        }
        if (lock_byte(own, F_WRLCK) != 0) {
            close(own);
            return;
        }
        int err = 0;
        switch (path_names_fd(path, own, &err)) {
        case Names::same:
            unlink(path);
            close(own);
            return;
        case Names::other: close(own); continue;
        case Names::gone:
        case Names::error: close(own); return;
        }
    }
}
