/*
 * Makes a uniquely named directory below /tmp and removes it with its contents in two walks of the
 * tree. The first walk goes from the top down and opens up each directory it reaches, so that the
 * second can enter it and empty it from the bottom up. The steps on single entries ignore their
 * own failures, so removal is best effort and reports nothing.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvel_testing {

namespace {

void clear_immutable(const char* path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW keeps a link's
    // target untouched.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    int attr = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0 && (attr & FS_IMMUTABLE_FL)) {
        attr &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &attr);
    }
    close(fd);
}

int make_writable(const char* path, const struct stat* st, int, struct FTW*) {
    if (S_ISDIR(st->st_mode)) {
        clear_immutable(path);
        chmod(path, 0700);
    }
    return 0;
}

int remove_one(const char* path, const struct stat* st, int, struct FTW*) {
    if (!S_ISLNK(st->st_mode)) clear_immutable(path);
    if (S_ISDIR(st->st_mode)) {
        chmod(path, 0700);
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;
}

}  // namespace

TempDir::TempDir() {
    char tmpl[] = "/tmp/orvel_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

void remove_tree(const std::string& path) {
    // Directories first made searchable, writable and mutable (pre-order), then
    // everything removed bottom-up.
    nftw(path.c_str(), make_writable, 16, FTW_PHYS);
    nftw(path.c_str(), remove_one, 16, FTW_PHYS | FTW_DEPTH);
}

}  // namespace orvel_testing
