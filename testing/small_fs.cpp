/*
 * Gives a test a small file system that it can fill to the last byte. mount_it mounts either a
 * tmpfs of the given size or an ext4 image on a loop device, and returns an empty string on
 * success or else the reason. mounted_ records a mount in place, and unmount, which the destructor
 * also calls, acts only when it is set. fill writes under the mount directory, so it must follow a
 * successful mount.
 */
#include "testing/small_fs.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace orvel_testing {

namespace {

// Runs a program found in /usr/sbin, /sbin or on the path to its end:
// whether it exited 0.
bool run(std::vector<std::string> args) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", ""}) {
        std::vector<std::string> owned = args;
        owned[0] = dir + args[0];
        if (dir[0] != '\0' && access(owned[0].c_str(), X_OK) != 0) continue;
        std::vector<char*> argv;
        for (std::string& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) continue;
        int status = 0;
        // The first program that starts decides the result; its failure does not lead to the next
        // directory.
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return false;
}

// A free loop device on the image, open: the kernel clears it when it is
// closed with no file system mounted from it. Its descriptor, or -1.
int attach_loop(const std::string& image, std::string* device) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return -1;
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    close(control);
    if (number < 0) return -1;
    *device = "/dev/loop" + std::to_string(number);
    int loop = open(device->c_str(), O_RDWR | O_CLOEXEC);
    const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = loop >= 0 && file >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0;
    if (ok) {
        struct loop_info64 info {};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        ok = ioctl(loop, LOOP_SET_STATUS64, &info) == 0;
        // Without the autoclear flag, closing the device would leave the image attached, so it is
        // detached by hand.
        if (!ok) ioctl(loop, LOOP_CLR_FD, 0);
    }
    if (file >= 0) close(file);
    if (!ok && loop >= 0) {
        close(loop);
        loop = -1;
    }
    return loop;
}

}  // namespace

Small_Fs::Small_Fs(const std::string& type, long size) : type_(type), size_(size) {}

Small_Fs::~Small_Fs() { unmount(); }

std::string Small_Fs::mount_it() {
    if (geteuid() != 0) return "a file system of the test's own is mounted by root only";
    if (mkdir(dir().c_str(), 0700) != 0 && errno != EEXIST) return strerror(errno);
    if (type_ == "tmpfs") {
        const std::string options = "size=" + std::to_string(size_);
        if (mount("tmpfs", dir().c_str(), "tmpfs", 0, options.c_str()) != 0)
            return std::string("tmpfs: ") + strerror(errno);
        mounted_ = true;
        return "";
    }
    const int fd = open(image().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, size_) != 0) return strerror(errno);
    close(fd);
    // Root's blocks, reserved by default, would hide the fill from root.
    if (!run({"mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096", image()})) return "no mkfs.ext4";
    return mount_image() ? "" : "no loop device, or no ext4 on it";
}

void Small_Fs::unmount(bool wait) {
    // With wait, an ordinary unmount is tried first and the lazy detach is used only if that
    // fails, for instance while a file is open; without wait, it detaches straight away.
    if (mounted_ && (!wait || umount2(dir().c_str(), 0) != 0)) umount2(dir().c_str(), MNT_DETACH);
    mounted_ = false;
}

bool Small_Fs::mount_image() {
    std::string device;
    const int loop = attach_loop(image(), &device);
    if (loop < 0) return false;
    mounted_ = mount(device.c_str(), dir().c_str(), "ext4", 0, nullptr) == 0;
    // A successful mount holds the device by itself; after a failed one this close lets autoclear
    // free it.
    close(loop);
    return mounted_;
}

bool Small_Fs::fill() {
    const int fd = open((dir() + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct statvfs fs {};
    // Takes all blocks but one in a single step: 100 free blocks of 4096 bytes give 405504 bytes.
    // The result can be ignored, because the writes below use up whatever is left.
    if (fstatvfs(fd, &fs) == 0 && fs.f_bavail > 1)
        (void)fallocate(fd, 0, 0, static_cast<off_t>(fs.f_bavail - 1) * static_cast<off_t>(fs.f_frsize));
    // What an allocation in blocks left, byte by byte.
    char bytes[4096] = {};
    // Each size repeats until a write fails or falls short, then halves from 4096 down to 1.
    for (size_t n = sizeof(bytes); n >= 1; n /= 2)
        while (write(fd, bytes, n) == static_cast<ssize_t>(n)) {}
    close(fd);
    return statvfs(dir().c_str(), &fs) == 0 && fs.f_bavail == 0;
}

}  // namespace orvel_testing
