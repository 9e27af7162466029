// Whole appends to shared logs, and room kept past their ends.
#include "platform/logappend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/filelock.h"
#include "platform/fileroom.h"
#include "platform/platform_test_slots.h"

constinit std::atomic<platform_test_slots::logappend_cut_hook_t> platform_test_slots::logappend_cut{nullptr};

namespace {

// The most room an own log asks for past what an append needs: one call in
// about a thousand lines of an update log.
constexpr off_t k_room_step = 64 << 10;

// The whole file, however it grows.
bool lock_whole(int fd) { return filelock_wait(fd, 0, 0, F_WRLCK) == 0; }
void unlock_whole(int fd) { (void)filelock_wait(fd, 0, 0, F_UNLCK); }

// Room past a log's end is kept with file_keep_room (its EFBIG: tmpfs
// applies the file-size limit there, ext4 only to the write). Writing into
// such a range takes no block from the file system, on tmpfs as on ext4; a
// crash leaves the size and the text as they were synced, and the blocks
// still held past the end until the file is next cut.

// Writes the whole text at the end of fd: 0, or the errno of the write that
// failed, with *done the bytes that went in before it.
int write_whole(int fd, std::string_view text, size_t* done) {
    *done = 0;
    while (*done < text.size()) {
        const ssize_t n = write(fd, text.data() + *done, text.size() - *done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        *done += static_cast<size_t>(n);
    }
    return 0;
}

// A reader must never find a line in part, nor the next text run on from
// one: what a cut write put there goes (cutting takes no room), and ahead
// bytes of room are kept again from there. An append leaves the offset at
// the end of what it wrote; unless alone (no other writer can have appended
// since, under the lock on the file), the text is taken back only while it
// still ends the file. Where the file ends now, or -1 when nothing was cut.
off_t take_back(int fd, size_t done, off_t ahead, bool alone) {
    if (platform_test_slots::logappend_cut_hook_t hook = platform_test_slots::logappend_cut.load()) hook(fd);
    const off_t end = lseek(fd, 0, SEEK_CUR);
    const off_t start = end - static_cast<off_t>(done);
    struct stat st {};
    const bool ours = end >= static_cast<off_t>(done) && (alone || (fstat(fd, &st) == 0 && st.st_size == end));
    if (!ours || ftruncate(fd, start) != 0) return -1;
    (void)file_keep_room(fd, start, ahead);
    return start;
}

// Cuts the file to its own size, which frees what lies past its end (tmpfs
// and ext4 alike; punching a hole there does not on ext4): 0, or the errno,
// with *size the size.
int cut_to_size(int fd, off_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || ftruncate(fd, st.st_size) != 0) return errno;
    *size = st.st_size;
    return 0;
}

}  // namespace

int logappend_write(int fd, std::string_view text, size_t keep_room) {
    if (text.empty()) return 0;
    const bool locked = lock_whole(fd);
    // Under the lock no writer that appends through here moves the end.
    const off_t start = lseek(fd, 0, SEEK_END);
    const off_t ahead = static_cast<off_t>(text.size() + keep_room);
    int error = start < 0 ? 0 : file_keep_room(fd, start, ahead);
    size_t done = 0;
    if (error == 0) error = write_whole(fd, text, &done);
    if (error != 0 && done > 0) (void)take_back(fd, done, ahead, locked);
    if (locked) unlock_whole(fd);
    return error;
}

int logappend_give_back(int fd) {
    const bool locked = lock_whole(fd);
    off_t size = 0;
    const int error = cut_to_size(fd, &size);
    if (locked) unlock_whole(fd);
    return error;
}

int logappend_own::write(int fd, std::string_view text, size_t keep_room) {
    if (text.empty()) return 0;
    const off_t need = static_cast<off_t>(text.size() + keep_room);
    if (end_ < 0 || kept_to_ - end_ < need) {
        struct stat st {};
        end_ = fstat(fd, &st) == 0 ? st.st_size : -1;
        kept_to_ = end_;
        if (end_ >= 0) {
            // The step where the file system has it; what the append needs
            // where it has only that.
            const off_t step = std::min(k_room_step, end_);
            if (step > 0 && file_keep_room(fd, end_, need + step) == 0) {
                kept_to_ = end_ + need + step;
            } else if (const int error = file_keep_room(fd, end_, need); error != 0) {
                return error;
            } else {
                kept_to_ = end_ + need;
            }
        }
    }
    size_t done = 0;
    const int error = write_whole(fd, text, &done);
    if (error == 0) {
        if (end_ >= 0) end_ += static_cast<off_t>(text.size());
    } else if (done > 0) {
        // No lock kept the file's other writers out: it keeps them out of
        // the taking back, which takes back only what ends the file. The
        // room kept again is asked for again by the next append.
        const bool locked = lock_whole(fd);
        end_ = take_back(fd, done, need, false);
        kept_to_ = end_;
        if (locked) unlock_whole(fd);
    }
    return error;
}

int logappend_own::give_back(int fd) {
    off_t size = 0;
    const int error = cut_to_size(fd, &size);
    end_ = error == 0 ? size : -1;
    kept_to_ = end_;
    return error;
}
