/*
 * Pins down the results of the nt_ helper functions on this system: error texts, path roots, file
 * attributes, volume queries, executable headers and the calls that have no real answer here.
 * Cases that need files derive from TempDirTest, which gives each one its own directory and
 * removes it afterwards. Return conventions differ between the functions, so the cases check the
 * result and the output argument separately. Output variables are often preset to a marker value,
 * which shows whether a call wrote to them or left them alone.
 */
#include "lib/nt/ntsysutl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "lib/nt/ntregy.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ntsysutl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights are added back first, because a directory without them could not be listed
        // or emptied by remove_all. The error code keeps a failed cleanup from throwing.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    // Creates the file or replaces its content; without bytes it is empty. The stream closes on
    // return, so the content is written out before the caller uses the path.
    std::string make_file(const std::string& name, const std::vector<unsigned char>& bytes = {}) {
        std::string path = (root_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    fs::path root_;
};

}  // namespace

// ---- Error texts ----

TEST(NtErrorText, SystemTextWithoutLineEnd) {
    char buf[256];
    // The function returns the caller's own buffer, so the result can be used directly in an
    // expression.
    EXPECT_EQ(nt_error_text(ERROR_FILE_NOT_FOUND, NT_ERRTEXT_ANY, sizeof(buf), buf), buf);
    EXPECT_STREQ(buf, "The system cannot find the file specified.");
    nt_error_text(ERROR_ACCESS_DENIED, NT_ERRTEXT_ANY, sizeof(buf), buf);
    EXPECT_STREQ(buf, "Access is denied.");
}

TEST(NtErrorText, CodeWithoutTextGivesTheFallback) {
    char buf[256];
    nt_error_text(99999, NT_ERRTEXT_ANY, sizeof(buf), buf);
    EXPECT_STREQ(buf, "Error 99999: No additional description available for this system error.");
    // Network codes and NT statuses come from tables this system does not
    // have: the fallback, whatever the code.
    nt_error_text(ERROR_FILE_NOT_FOUND, NT_ERRTEXT_NETWORK, sizeof(buf), buf);
    EXPECT_STREQ(buf, "Error 2: No additional description available for this system error.");
    nt_error_text(2102, NT_ERRTEXT_ANY, sizeof(buf), buf);
    EXPECT_STREQ(buf, "Error 2102: No additional description available for this system error.");
    // The code is printed as a signed 32-bit number: 0xC0000005 is 3221225477, and less 4294967296
    // that gives -1073741819.
    nt_error_text(0xC0000005, NT_ERRTEXT_NTSTATUS, sizeof(buf), buf);
    EXPECT_STREQ(buf, "Error -1073741819: No additional description available for this system error.");
    // Code 5 has a system text, as the case above shows, but with 7 as the kind of text the
    // fallback is still used.
    nt_error_text(ERROR_ACCESS_DENIED, 7, sizeof(buf), buf);
    EXPECT_STREQ(buf, "Error 5: No additional description available for this system error.");
}

TEST(NtErrorText, SmallBufferIsCutAndTerminated) {
    char buf[12];
    memset(buf, 'X', sizeof(buf));
    // With room for 10 bytes, the result is the start of the fallback and not of the system text:
    // "Error 2: " is 9 characters plus the terminator. The X at index 10 proves that nothing was
    // written past the given size.
    nt_error_text(ERROR_FILE_NOT_FOUND, NT_ERRTEXT_ANY, 10, buf);
    EXPECT_STREQ(buf, "Error 2: ");
    EXPECT_EQ(buf[10], 'X');
    // A size of 1 leaves room for the terminator alone.
    nt_error_text(99999, NT_ERRTEXT_ANY, 1, buf);
    EXPECT_STREQ(buf, "");
}

// ---- Roots ----

TEST(NtSplitRoot, Table) {
    // A share root always ends in an added "/", even when the path uses backslashes, and the
    // separator after the share is dropped from the rest. A drive root keeps its own separator,
    // while a single leading "\" or "/" becomes "/". A server without a share, an empty server
    // name, a drive without a separator, a relative path and an empty path are refused.
    const struct {
        const char* path;
        int result;
        const char* root;
        const char* rest;
    } cases[] = {
        {"\\\\srv\\share\\dir\\f", 0, "\\\\srv\\share/", "dir\\f"},
        {"\\\\srv\\share", 0, "\\\\srv\\share/", ""},
        {"//srv/share/dir/f", 0, "//srv/share/", "dir/f"},
        {"\\\\srv", -1, "", ""},
        {"\\\\srv\\", -1, "", ""},
        {"\\\\\\share", -1, "", ""},
        {"C:/x", 0, "C:/", "x"},
        {"C:\\x\\y", 0, "C:\\", "x\\y"},
        {"C:x", -1, "", ""},
        {"\\x", 0, "/", "x"},
        {"/usr/lib", 0, "/", "usr/lib"},
        {"/", 0, "/", ""},
        {"relative\\x", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const auto& c : cases) {
        char root[64] = {}, rest[64] = {};
        EXPECT_EQ(nt_split_root(c.path, root, sizeof(root), rest, sizeof(rest)), c.result) << c.path;
        // Buffer contents are compared for successful splits only; the empty strings in the -1
        // rows are not an expectation.
        if (c.result == 0) {
            EXPECT_STREQ(root, c.root) << c.path;
            EXPECT_STREQ(rest, c.rest) << c.path;
        }
    }
}

TEST(NtSplitRoot, BuffersMustHoldTheTerminator) {
    char root[16], rest[16];
    // "dir\f" is 5 bytes: a rest buffer of 5 holds the text, not its terminator.
    EXPECT_EQ(nt_split_root("\\\\srv\\share\\dir\\f", root, sizeof(root), rest, 5), -1);
    EXPECT_EQ(nt_split_root("\\\\srv\\share\\dir\\f", root, sizeof(root), rest, 6), 0);
    // "\\srv\share/" is 12 bytes.
    EXPECT_EQ(nt_split_root("\\\\srv\\share\\dir\\f", root, 12, rest, sizeof(rest)), -1);
    EXPECT_EQ(nt_split_root("\\\\srv\\share\\dir\\f", root, 13, rest, sizeof(rest)), 0);
    // The root "/" needs 2 bytes with its terminator, and "C:/" needs 4, so sizes 1 and 3 must
    // fail.
    EXPECT_EQ(nt_split_root("/x", root, 1, rest, sizeof(rest)), -1);
    EXPECT_EQ(nt_split_root("C:/x", root, 3, rest, sizeof(rest)), -1);
    EXPECT_EQ(nt_split_root("C:/x", root, 4, rest, sizeof(rest)), 0);
}

// ---- Attributes ----

TEST_F(TempDirTest, ReadOnlyIsTheMissingOwnerWriteBit) {
    std::string f = make_file("f");
    // chmod sets the exact mode whatever the umask was, so the modes below can be compared in
    // full.
    ASSERT_EQ(chmod(f.c_str(), 0664), 0);
    EXPECT_EQ(nt_is_readonly(f.c_str()), 0);
    EXPECT_NE(nt_set_readonly(f.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);  // nobody writes; read bits kept
    EXPECT_NE(nt_is_readonly(f.c_str()), 0);
    EXPECT_NE(nt_set_readonly(f.c_str()), 0);  // already read-only

    EXPECT_NE(nt_clear_readonly(f.c_str()), 0);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // Clearing gives back the owner's write bit alone: 0664 became 0444, and 0444 plus 0200 is
    // 0644. The group's earlier write bit is not restored.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(nt_is_readonly(f.c_str()), 0);
}

TEST_F(TempDirTest, ClearingAWritableFileWritesNothing) {
    std::string f = make_file("f");
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    // File times advance in coarse steps. The pause makes sure that a needless chmod would show up
    // as a later change time.
    usleep(20000);
    EXPECT_NE(nt_clear_readonly(f.c_str()), 0);
    struct stat after {};
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Even a chmod to the same mode updates the change time, so equal times show that no write was
    // made; equal modes alone would not.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(TempDirTest, AttributesOfAMissingFile) {
    std::string missing = (root_ / "missing").string();
    EXPECT_EQ(nt_clear_readonly(missing.c_str()), 0);
    EXPECT_EQ(nt_set_readonly(missing.c_str()), 0);
    EXPECT_EQ(nt_set_archive(missing.c_str()), 0);
    EXPECT_EQ(nt_set_hidden(missing.c_str()), 0);
    // A missing file counts as read-only, whereas the setters above report failure with 0. A
    // nonzero answer is therefore no proof that the file exists.
    EXPECT_NE(nt_is_readonly(missing.c_str()), 0);

    // Archive and hidden keep nothing: they only need the file.
    std::string f = make_file("f");
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    EXPECT_NE(nt_set_archive(f.c_str()), 0);
    EXPECT_NE(nt_set_hidden(f.c_str()), 0);
    EXPECT_EQ(nt_is_readonly(f.c_str()), 0);
}

// ---- Volumes ----

TEST_F(TempDirTest, FileSystemKindOfAPath) {
    struct statfs sfs {};
    ASSERT_EQ(statfs(root_.c_str(), &sfs), 0);
    // The expectation is worked out from the statfs type of the real temporary directory, so the
    // case holds on whatever file system the machine uses for /tmp.
    int expected = NT_FS_OTHER;
    if (sfs.f_type == 0x4d44) expected = NT_FS_FAT;
    if (sfs.f_type == 0x5346544e) expected = NT_FS_NTFS;
    if (sfs.f_type == 0x9660) expected = NT_FS_CDFS;

    int type = -5;
    EXPECT_EQ(nt_get_fs_type(root_.c_str(), &type), 0);
    EXPECT_EQ(type, expected);
    // A path that does not exist yet lies on the volume of its parent.
    type = -5;
    EXPECT_EQ(nt_get_fs_type((root_ / "new/deeper/file").c_str(), &type), 0);
    EXPECT_EQ(type, expected);
    type = -5;
    EXPECT_EQ(nt_get_fs_type("relative/name", &type), 0);
    // The volume of the working directory is not known here, so the check is just that some type
    // was stored.
    EXPECT_NE(type, -5);

    // A full path longer than 1023 characters cannot be had: type unchanged.
    std::string long_path = root_.string() + "/" + std::string(1100, 'a');
    type = -5;
    EXPECT_EQ(nt_get_fs_type(long_path.c_str(), &type), -1);
    EXPECT_EQ(type, -5);
}

TEST_F(TempDirTest, PersistentAclsFollowUserAttributes) {
    // A length query succeeds if the attribute exists, and ENODATA means the file system supports
    // such attributes but this one is not set. Both count as support (1); other errors count as
    // none (0).
    errno = 0;
    ssize_t n = getxattr(root_.c_str(), "user.orvel.sd", nullptr, 0);
    int expected = (n >= 0 || errno == ENODATA) ? 1 : 0;
    int flag = -1;
    EXPECT_EQ(nt_has_persistent_acls(root_.c_str(), &flag), 0);
    EXPECT_EQ(flag, expected);
    flag = -1;
    EXPECT_EQ(nt_has_persistent_acls((root_ / "not/yet").c_str(), &flag), 0);
    EXPECT_EQ(flag, expected);

    // The directory name has 20 characters, so this path has 20 + 1 + 260 = 281. That is already
    // too long for this call, well below the 1023 of nt_get_fs_type.
    std::string long_path = root_.string() + "/" + std::string(260, 'a');
    EXPECT_EQ(nt_has_persistent_acls(long_path.c_str(), &flag), -1);
}

TEST_F(TempDirTest, PersistentAclsOfProcIsNone) {
    // /proc keeps no user attributes.
    int flag = -1;
    // Lack of support is an answer and not a failure: the call returns 0 and stores 0 in the flag.
    EXPECT_EQ(nt_has_persistent_acls("/proc/self", &flag), 0);
    EXPECT_EQ(flag, 0);
}

// ---- Windowed programs ----

namespace {

// An executable image: the DOS header with the MZ mark and the offset of the
// new header at byte 60, then the new header's signature and headers.
std::vector<unsigned char> image(const char* signature, size_t header_bytes, unsigned subsystem) {
    std::vector<unsigned char> bytes(128, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The offset is stored low byte first, so this single byte means 128 and the new header
    // follows directly after the DOS part.
    bytes[60] = 128;
    // Exactly four bytes are copied by count, since signatures may contain zero bytes and need no
    // terminator.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(signature[i]));
    std::vector<unsigned char> headers(header_bytes, 0);
    // The subsystem lies 68 bytes into the optional header, which follows the 20-byte file header.
    // Its two bytes take indexes 88 and 89, so at least 90 header bytes are needed; shorter images
    // go without it.
    if (header_bytes > 20 + 69) {
        headers[20 + 68] = static_cast<unsigned char>(subsystem & 0xff);
        headers[20 + 69] = static_cast<unsigned char>(subsystem >> 8);
    }
    bytes.insert(bytes.end(), headers.begin(), headers.end());
    return bytes;
}

}  // namespace

TEST_F(TempDirTest, WindowedProgramsByTheirHeaders) {
    const char pe[4] = {'P', 'E', 0, 0};
    // For PE images the subsystem decides: 2 is windowed, 3 is console. The 100-byte PE header
    // does hold subsystem 2, yet it is cut short and gives EINVAL. NE and LE images count as
    // windowed by signature alone. Files without a usable new header are not errors, just not
    // windowed.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        int result;
        int flag;
    } cases[] = {
        {"gui.exe", image(pe, 244, 2), 0, 1},
        {"console.exe", image(pe, 244, 3), 0, 0},
        {"short_pe.exe", image(pe, 100, 2), EINVAL, 0},
        {"ne.exe", image("NE\x05\x0a", 0, 0), 0, 1},
        {"le.exe", image("LE\x00\x00", 0, 0), 0, 1},
        {"other.exe", image("XY\x00\x00", 0, 0), 0, 0},
        {"short_mz", {'M', 'Z', 1, 2, 3}, 0, 0},
        {"text", std::vector<unsigned char>(100, 'a'), 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const auto& c : cases) {
        std::string path = make_file(c.name, c.bytes);
        // Starting at -1 proves that the flag is stored in each row, including the one that
        // returns EINVAL.
        int flag = -1;
        EXPECT_EQ(nt_is_gui_image(path.c_str(), &flag), c.result) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
    }
    // A new-header offset past the end of the file: not windowed.
    std::vector<unsigned char> beyond = image(pe, 244, 2);
    // Byte 61 is the second byte of the offset, which becomes 0x1080 = 4224, while the file has
    // 128 + 4 + 244 = 376 bytes.
    beyond[61] = 0x10;
    std::string path = make_file("beyond.exe", beyond);
    int flag = -1;
    EXPECT_EQ(nt_is_gui_image(path.c_str(), &flag), 0);
    EXPECT_EQ(flag, 0);

    EXPECT_EQ(nt_is_gui_image((root_ / "missing").c_str(), &flag), ENOENT);
}

// ---- What only Windows answers ----

TEST(NtWindowsOnly, AnswerNotFound) {
    // On failure this function resets the type to 0, unlike nt_get_fs_type, which leaves it
    // unchanged. The 9 makes the reset visible.
    int type = 9;
    EXPECT_EQ(nt_get_drive_type("C:\\x", &type), -1);
    EXPECT_EQ(type, 0);
    type = 9;
    EXPECT_EQ(nt_get_drive_type("/tmp", &type), -1);
    EXPECT_EQ(type, 0);

    char buf[64];
    strcpy(buf, "untouched");
    EXPECT_EQ(nt_get_share_path("share", buf, sizeof(buf)), ENOENT);
    EXPECT_STREQ(buf, "untouched");

    // A non-null start value that is never dereferenced; it shows that the call itself stores the
    // null pointer on failure.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(nt_dos_device_path("\\Device\\HarddiskVolume1\\x", &out), static_cast<int>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(nt_dos_device_path("\\DosDevices\\C:\\x", &out), static_cast<int>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(nt_load_resource_dll(nullptr, 0), nullptr);
    EXPECT_EQ(nt_load_resource_dll(nullptr, 1), nullptr);
    char clsid[260];
    strcpy(clsid, "untouched");
    EXPECT_EQ(nt_get_resource_clsid("Torvane.App", clsid), -1);
    EXPECT_STREQ(clsid, "untouched");
    EXPECT_EQ(nt_is_client_network(), 0);
    EXPECT_EQ(nt_get_driver_control_code(), 618208ul);
    // There is no result to check; the call just has to return.
    nt_thread_rec_destroy_hook();
}

// Expects 1 without any product suite being set up. The fixture below leaves ORVEL_FORCE_PLATFORM
// in the environment, so this case has to run before it.
TEST(NtTerminalServices, PresentOnEveryPlatformHere) { EXPECT_EQ(nt_is_terminal_services(), 1); }

// Forces the platform to "nt4", where the answer depends on the ProductSuite value in a registry
// private to the case. The base SetUp runs first because it creates root_, and each case then
// stores a suite list or none.
class TerminalServicesBeforeNt5 : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directories(root_ / "registry");
        setenv("ORVEL_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
        setenv("ORVEL_FORCE_PLATFORM", "nt4", 1);
    }
    // Stores a list of zero-terminated strings closed by an empty one. The size has to count all
    // the zeros, because the embedded ones rule out measuring the text with strlen.
    void set_suite(const char* items, uint32_t size) {
        HKEY key = nullptr;
        ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions",
                                      "ProductSuite", items, size, REG_MULTI_SZ, &key),
                  0);
        // ntregy_create_value hands back an open key, which is closed here once the value is
        // stored.
        ntregy_close_key(key);
    }
};

TEST_F(TerminalServicesBeforeNt5, NeedTheProductSuite) {
    // 10 + 1 for the first name, 15 + 1 for the second and 1 for the literal's own terminator,
    // which closes the list: 28.
    set_suite("Enterprise\0Terminal Server\0", 28);
    EXPECT_EQ(nt_is_terminal_services(), 1);
}

TEST_F(TerminalServicesBeforeNt5, AbsentWithoutTheProductSuite) {
    // A suite list without "Terminal Server" gives 0; the size is 10 + 1 + 1 = 12.
    set_suite("Enterprise\0", 12);
    EXPECT_EQ(nt_is_terminal_services(), 0);
}

// A missing value is treated like a list without the entry and not as an error.
TEST_F(TerminalServicesBeforeNt5, AbsentWithoutAnyValue) { EXPECT_EQ(nt_is_terminal_services(), 0); }
