// Whole appends to shared logs, and room kept past their ends.
#include "platform/logappend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/filelock.h"
#include "platform/platform_test_slots.h"

constinit std::atomic<platform_test_slots::logappend_cut_hook_t> platform_test_slots::logappend_cut{nullptr};

namespace {

// The whole file, however it grows.
bool lock_whole(int fd) { return filelock_wait(fd, 0, 0, F_WRLCK) == 0; }
void unlock_whole(int fd) { (void)filelock_wait(fd, 0, 0, F_UNLCK); }

// Allocates length bytes from offset without changing the file's size: 0,
// or why the file may not take them (ENOSPC, EDQUOT; EFBIG past the
// file-size limit, which tmpfs applies here and ext4 only to the write).
// Anything else (no allocation ahead on this file system, not a regular
// file) is 0: the text is written unchecked. Writing into such a range takes
// no block from the file system, on tmpfs as on ext4; a crash leaves the
// size and the text as they were synced, and the blocks still held past the
// end until the file is next cut.
int keep_ahead(int fd, off_t offset, off_t length) {
    while (fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
        if (errno == EINTR) continue;
        return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? errno : 0;
    }
    return 0;
}

}  // namespace

int logappend_write(int fd, std::string_view text, size_t keep_room) {
    if (text.empty()) return 0;
    const bool locked = lock_whole(fd);
    // Under the lock no writer that appends through here moves the end.
    const off_t start = lseek(fd, 0, SEEK_END);
    const off_t ahead = static_cast<off_t>(text.size() + keep_room);
    int error = start < 0 ? 0 : keep_ahead(fd, start, ahead);
    size_t done = 0;
    while (error == 0 && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A reader must never find a line in part, nor the next text run on from
    // one: what a cut write put there goes (cutting takes no room). An append
    // leaves the offset at the end of what it wrote.
    if (error != 0 && done > 0) {
        if (platform_test_slots::logappend_cut_hook_t hook = platform_test_slots::logappend_cut.load()) hook(fd);
        const off_t end = lseek(fd, 0, SEEK_CUR);
        struct stat st {};
        const bool ours = end >= static_cast<off_t>(done) && (locked || (fstat(fd, &st) == 0 && st.st_size == end));
        if (ours && ftruncate(fd, end - static_cast<off_t>(done)) == 0) {
            (void)keep_ahead(fd, end - static_cast<off_t>(done), ahead);
        }
    }
    if (locked) unlock_whole(fd);
    return error;
}

int logappend_give_back(int fd) {
    const bool locked = lock_whole(fd);
    struct stat st {};
    // Cutting a file to its own size frees what lies past its end (tmpfs and
    // ext4 alike; punching a hole there does not on ext4).
    const int error = fstat(fd, &st) == 0 && ftruncate(fd, st.st_size) == 0 ? 0 : errno;
    if (locked) unlock_whole(fd);
    return error;
}
