// A small file system of a test's own, which the test can fill: a tmpfs, or
// ext4 in an image file on a loop device that goes with its mount, so that a
// test of a full disk checks what the kernel does. Mounting takes root (and,
// for ext4, mkfs.ext4 and a free loop device): a test skips without them.
#pragma once

#include <string>

#include "testing/temp_dir.h"

namespace orvel_testing {

class Small_Fs {
public:
    // type: "tmpfs" or "ext4"; size in bytes.
    Small_Fs(const std::string& type, long size);
    ~Small_Fs();
    Small_Fs(const Small_Fs&) = delete;
    Small_Fs& operator=(const Small_Fs&) = delete;

    // "" when mounted, else why not (the test skips with it).
    std::string mount_it();
    // Unmounts lazily, or (wait) at once, so that the image can be mounted
    // again.
    void unmount(bool wait = false);
    // Mounts the ext4 image again (after a crash that unmount ended).
    bool mount_image();

    // The mounted directory.
    std::string dir() const { return base_.path() + "/fs"; }
    const std::string& type() const { return type_; }

    // Takes every free block with a file of its own ("filler" in dir()):
    // false when blocks are left.
    bool fill();

private:
    std::string image() const { return base_.path() + "/image"; }

    std::string type_;
    long size_;
    TempDir base_;
    bool mounted_ = false;
};

}  // namespace orvel_testing
