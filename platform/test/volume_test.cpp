// The volume query over statfs and the descriptor attribute.
#include "platform/volume.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/filesec.h"

namespace {

// The expectations come from asking the kernel about the same fresh directory, so the test holds
// whatever file system backs /tmp.
TEST(GetVolumeInformationA, WhatTheFileSystemIsAndKeeps) {
    char dir[] = "/tmp/volume_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct statfs sfs {};
    ASSERT_EQ(statfs(dir, &sfs), 0);
    errno = 0;
    // A size of 0 asks for the attribute's length alone. ENODATA means the file system supports
    // the attribute but this directory has none, so it counts as keeping descriptors just as a
    // found one does.
    const bool keeps = getxattr(dir, FILESEC_ATTRIBUTE, nullptr, 0) >= 0 || errno == ENODATA;

    // Filled beforehand so that the empty label below proves that the call wrote it.
    char label[16] = "x";
    char name[16] = "";
    DWORD serial = 0, max_component = 0, flags = 0;
    ASSERT_NE(GetVolumeInformationA(dir, label, sizeof(label), &serial, &max_component, &flags, name, sizeof(name)), 0);
    EXPECT_STREQ(label, "");
    EXPECT_EQ(max_component, static_cast<DWORD>(sfs.f_namelen));
    EXPECT_EQ((flags & FILE_PERSISTENT_ACLS) != 0, keeps);
    EXPECT_EQ(flags & (FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES),
              DWORD{FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES});
    // The name depends on the machine's file system, so the test requires just that there is one.
    EXPECT_NE(std::string(name), "");
    // Only what is asked for.
    ASSERT_NE(GetVolumeInformationA(dir, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
    rmdir(dir);
}

TEST(GetVolumeInformationA, ProcKeepsNoDescriptors) {
    char name[16] = "";
    DWORD flags = 0;
    ASSERT_NE(GetVolumeInformationA("/proc/self", nullptr, 0, nullptr, nullptr, &flags, name, sizeof(name)), 0);
    EXPECT_EQ(flags & FILE_PERSISTENT_ACLS, 0u);
    EXPECT_STREQ(name, "PROC");
}

TEST(GetVolumeInformationA, Failures) {
    EXPECT_EQ(GetVolumeInformationA("/no/such/volume_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_EQ(GetVolumeInformationA(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    // "PROC" needs five bytes with its terminator, so three make the call fail instead of cutting
    // the name.
    char tiny[3];
    EXPECT_EQ(GetVolumeInformationA("/proc", nullptr, 0, nullptr, nullptr, nullptr, tiny, sizeof(tiny)), 0);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
}

}  // namespace
