// Storage containers: their directories and names, and the container
// operations on view-storage paths.
#include "lib/kxadb/kxa_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>

#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"
#include "platform/filesec.h"
#include "platform/testing/platform_testing.h"
#include "testing/message_capture.h"

using kxadb_testing::ViewStorage;

namespace {

// Gives each test a storage of its own with the container directories made. Paths are relative to
// the working directory: names from kesto_storage_create lie below .s, while the _container
// operations take paths as they stand, beside .s.
class KxaStorage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kesto_storage_init(), 0);
        ASSERT_EQ(credutl_get_sid_credentials(&creds_), 0);
    }

    // Identifiers differ in time_low alone, which is enough to tell them apart and to vary the
    // hash that picks the directory.
    static tbs_oid_t oid(uint8_t first) {
        tbs_oid_t o{};
        o.time_low = first;
        o.node[5] = 7;
        return o;
    }

    // Gives the name relative to .s, so callers put ".s/" before it to reach the file. size is the
    // capacity announced to the function, not the buffer's real one, which lets a test force a
    // cut.
    static std::string make(const tbs_oid_t& o, const char* suffix, uint32_t number = 0x1234, size_t size = 256) {
        char name[512];
        EXPECT_EQ(kesto_storage_create(&o, nullptr, suffix, number, name, size), 0) << strerror(errno);
        return name;
    }

    static void touch(const std::string& path) { kxadb_testing::write_file(path, "x"); }

    // lstat, so that a symbolic link would show as itself and not as its target.
    static struct stat stat_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    ViewStorage storage_;
    credutl_sid_credentials_t creds_{};
};

TEST_F(KxaStorage, RootAndContainerDirectories) {
    for (int i = 0; i < KXA_STORAGE_DIRS; ++i) {
        char dir[16];
        snprintf(dir, sizeof dir, ".s/%05d", i);
        EXPECT_TRUE(S_ISDIR(stat_of(dir).st_mode)) << dir;
    }
    // The directories count from 0, so with 57 of them the last is 00056.
    EXPECT_FALSE(kxadb_testing::exists(".s/00057"));
    EXPECT_EQ(kesto_storage_init(), 0);  // again: what exists stays
}

TEST_F(KxaStorage, Names) {
    const tbs_oid_t o = oid(200);
    char dir[8];
    // The identifier's hash modulo 57 picks the directory, printed with five digits.
    snprintf(dir, sizeof dir, "%05u", tbs_oid_to_hash32(&o) % 57);

    const std::string first = make(o, "file.c");
    // Directory, slash, the number as eight hex digits (0x1234 becomes 00001234), a counter of six
    // hex digits or more, then the suffix. The counter is the captured group.
    const std::regex form(std::string(dir) + "/00001234([0-9a-f]{6,})file\\.c");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, form)) << first;
    // Two names in a row: the counter moved by one.
    const std::string second = make(o, "file.c");
    std::smatch m2;
    ASSERT_TRUE(std::regex_match(second, m2, form)) << second;
    EXPECT_EQ(std::stoull(m2[1].str(), nullptr, 16), std::stoull(m[1].str(), nullptr, 16) + 1);

    // Separators and control characters become "_", and a final dot becomes "!": in "../.." the
    // slash turns into "_" and the last dot into "!", giving ".._.!".
    struct {
        const char* suffix;
        const char* ends;
    } cases[] = {
        {"name.", "name!"},
        {"a/b\\c", "a_b_c"},  // one component whatever the separator
        {"../..", ".._.!"},
        {"tab\tnewline\n", "tab_newline_"},
    };
    for (const auto& c : cases) {
        const std::string name = make(o, c.suffix);
        EXPECT_EQ(name.substr(name.size() - strlen(c.ends)), c.ends) << c.suffix;
        // The first slash is the one after the five-digit directory.
        EXPECT_EQ(name.find('/'), 5u) << name;
    }
    // A capacity of 26 leaves 25 characters and the terminator: 6 for directory and slash, 8 for
    // the number, 6 for the counter, so 5 of the suffix's 16 remain. A long suffix is cut, not
    // refused.
    EXPECT_EQ(make(o, "1234567890abcdef", 0x1234, 26).size(), 25u);

    char name[64];
    errno = 0;
    // Directory, number and counter alone take 20 characters, which leaves no room for the
    // terminator in 20 bytes; this part is never cut.
    EXPECT_EQ(kesto_storage_create(&o, nullptr, "x", 1, name, 20), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // The next name is taken: EEXIST, and the one after is free.
    const std::string last = make(o, "z");
    ASSERT_TRUE(std::regex_match(last, m, std::regex(std::string(dir) + "/00001234([0-9a-f]{6,})z")));
    char next[32];
    // Foretells the next name from the counter just read, so no other name may be made between
    // that reading and the call that must collide.
    snprintf(next, sizeof next, "%s/00001234%06llxz", dir, std::stoull(m[1].str(), nullptr, 16) + 1);
    touch(std::string(".s/") + next);
    errno = 0;
    EXPECT_EQ(kesto_storage_create(&o, nullptr, "z", 0x1234, name, sizeof name), -1);
    EXPECT_EQ(errno, EEXIST);
    // The refused attempt used up its counter value, so the same call now gets past the taken
    // name.
    EXPECT_EQ(kesto_storage_create(&o, nullptr, "z", 0x1234, name, sizeof name), 0);
}

// The hook is a plain function without a context argument, so the error it gives is passed through
// this variable.
DWORD fault_error;
// Only the CreateFile step fails; 0 leaves the other calls alone.
DWORD fault(const char* call, const char*) { return std::string(call) == "CreateFile" ? fault_error : 0; }

TEST_F(KxaStorage, RemoveContainersAndDirectories) {
    const std::string name = make(oid(3), "data");
    touch(".s/" + name);
    EXPECT_EQ(kesto_storage_remove(name.c_str()), 0);
    EXPECT_FALSE(kxadb_testing::exists(".s/" + name));
    EXPECT_EQ(kesto_storage_remove(name.c_str()), 0);  // missing counts as removed

    touch(".s/" + name);
    // Two errors mean that the file is in use and give 1063 without a message; the other one gives
    // 1072 and a message.
    struct {
        DWORD error;
        tbs_status_t status;
        bool message;
    } cases[] = {
        {ERROR_ACCESS_DENIED, 1063, false},  // busy: left to the scrubber, quietly
        {ERROR_SHARING_VIOLATION, 1063, false},
        {ERROR_INVALID_PARAMETER, 1072, true},
    };
    for (const auto& c : cases) {
        fault_error = c.error;
        filesec_set_fault_hook_for_test(fault);
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kesto_storage_remove(name.c_str()), c.status);
        // Taken out before the checks below, so that the fault reaches nothing but the removal.
        filesec_set_fault_hook_for_test(nullptr);
        EXPECT_EQ(capture.text().find("Unable to unlink file") != std::string::npos, c.message) << capture.text();
        // The failed removal leaves the file, which the next case needs.
        EXPECT_TRUE(kxadb_testing::exists(".s/" + name));
    }
    // A name of 1100 characters has a status of its own, apart from the busy and the failed
    // removal.
    EXPECT_EQ(kesto_storage_remove(std::string(1100, 'n').c_str()), 1084);

    ASSERT_EQ(mkdir(".s/00001/d", 0700), 0);
    touch(".s/00001/d/f");
    // 1 says that the directory still holds something and stays; 0 that it is gone, whether
    // removed now or missing before.
    EXPECT_EQ(kesto_storage_remove_dir("00001/d"), 1);
    ASSERT_EQ(unlink(".s/00001/d/f"), 0);
    EXPECT_EQ(kesto_storage_remove_dir("00001/d"), 0);
    EXPECT_EQ(kesto_storage_remove_dir("00001/d"), 0);
}

// A stored name is joined below .s: one that leads out of it (a damaged
// record) removes nothing and gives a status.
TEST_F(KxaStorage, RemovalsStayInsideTheStorage) {
    // Both victims lie beside .s, just where "../victim" joined below .s would lead.
    touch("victim");
    ASSERT_EQ(mkdir("victim_dir", 0700), 0);
    for (const char* name : {"../victim", "00001/../../victim", "/victim"}) {
        SCOPED_TRACE(name);
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kesto_storage_remove(name), 1072);
        EXPECT_NE(capture.text().find("Unable to unlink file"), std::string::npos) << capture.text();
        EXPECT_TRUE(kxadb_testing::exists("victim"));
    }
    for (const char* name : {"../victim_dir", "00001/../../victim_dir"}) {
        SCOPED_TRACE(name);
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kesto_storage_remove_dir(name), -1);
        EXPECT_NE(capture.text().find("Unable to remove"), std::string::npos) << capture.text();
        EXPECT_TRUE(kxadb_testing::exists("victim_dir"));
    }
}

// A stored name names one container inside its directory: a container
// directory itself, the root, or a path below a container is no name, and
// its removal touches nothing.
TEST_F(KxaStorage, ContainerNamesNameOneContainer) {
    // Accepted is a directory of exactly five digits within range, one slash and one component.
    // "..a" passes because only a whole component of dots is special; "00057" is out of range,
    // "0001" a digit short, and a backslash separates like a slash.
    struct {
        const char* name;
        tbs_status_t status;
    } cases[] = {
        {"00001/abc", 0},    {"00056/..a", 0},   {"00001", 1063},     {".", 1063},         {"", 1063},
        {"00001/", 1063},    {"00001/.", 1063},  {"00001/..", 1063},  {"00001/a/b", 1063}, {"00001/a\\b", 1063},
        {"00057/abc", 1063}, {"0001/abc", 1063}, {"0000a/abc", 1063}, {"./00001", 1063},   {"/00001/a", 1063},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kesto_storage_check_name(c.name), c.status);
    }
    // A witness: it would vanish if one of these names were taken for the directory and emptied.
    touch(".s/00001/other");
    for (const char* name : {"00001", ".", "00001/."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kesto_storage_remove(name), 1072);
        EXPECT_EQ(kesto_storage_remove_dir(name), -1);
        EXPECT_TRUE(kxadb_testing::exists(".s/00001/other"));
    }
}

TEST_F(KxaStorage, CreateContainers) {
    const credutl_sid_credentials_t* mine = &creds_;
    // type 1 makes a file and 2 a directory. Only the owner and other bits of kept_mode are
    // compared below.
    struct {
        const char* path;
        int type;
        int mode;
        int kept_mode;
    } cases[] = {
        {"f1", 1, 04755, 0755},  // never set-user-id
        {"f2", 1, 02750, 0750},  // set-group-id only without group execute
        {"f3", 1, 02740, 02740},
        {"d1", 2, 0750, 0750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char* used = nullptr;
        ASSERT_EQ(kesto_storage_create_container(nullptr, c.path, 0, mine, c.type, c.mode, &used), 0);
        EXPECT_STREQ(used, c.path);
        stg_free(used);
        // Owner and other bits; the group's also carry the product group,
        // and no descriptor holds set-user-id or set-group-id.
        const struct stat st = stat_of(c.path);
        // The left mask keeps the special bits and the right one drops them, so a set-group-id bit
        // on disk would fail. For f3, 02740 & 0707 is 0700, and the file must show exactly that.
        EXPECT_EQ(int(st.st_mode & 07707), c.kept_mode & 0707);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.type == 2);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_gid, getegid());

        tbs_fstat_db_s fs{};
        ASSERT_EQ(kesto_storage_fstat_container(nullptr, c.path, &fs), 0);
        EXPECT_EQ(int(fs.mode & 0707), c.kept_mode & 0707);
        EXPECT_TRUE(credutl_sid_eq(&fs.usid, &mine->user));
        EXPECT_TRUE(credutl_sid_eq(&fs.gsid, &mine->group));
    }

    char* used = nullptr;
    // With 0 as the third argument a taken name is refused; with 1 a number is added until the
    // name is free. f1 exists from the table, and the first pass makes f1.1, so the second gets
    // f1.2.
    EXPECT_EQ(kesto_storage_create_container(nullptr, "f1", 0, mine, 1, 0644, &used), 1067);
    for (const char* expect : {"f1.1", "f1.2"}) {
        ASSERT_EQ(kesto_storage_create_container(nullptr, "f1", 1, mine, 1, 0644, &used), 0);
        EXPECT_STREQ(used, expect);
        stg_free(used);
    }
    orvel_testing::MessageCapture capture;
    // Neither file nor directory: refused with a message that names the type and the path.
    EXPECT_EQ(kesto_storage_create_container(nullptr, "f9", 0, mine, 5, 0644, &used), 1072);
    EXPECT_NE(capture.text().find("Unexpected file type(5) on f9"), std::string::npos) << capture.text();

    EXPECT_EQ(kesto_storage_protect_container(nullptr, "f3", mine, 0600), 0);
    EXPECT_EQ(int(stat_of("f3").st_mode & 0707), 0600);
}

TEST_F(KxaStorage, PathsStayInTheStorage) {
    char* used = nullptr;
    tbs_fstat_db_s fs{};
    // Absolute with either separator, or with ".." as a component at the start, in the middle or
    // at the end.
    for (const char* path : {"/tmp/x", "\\x", "..", "a/../b", "a\\..\\b", "a/.."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kesto_storage_create_container(nullptr, path, 0, &creds_, 1, 0644, &used), 1063);
        EXPECT_EQ(kesto_storage_remove_container(nullptr, path), 1063);
        // Nothing named "a" exists here, yet the answer is 1063 and not the 1052 of a missing
        // source: the paths are checked first.
        EXPECT_EQ(kesto_storage_rename_container(nullptr, "a", path), 1063);
        EXPECT_EQ(kesto_storage_replace_container(nullptr, path, "a"), 1063);
        EXPECT_EQ(kesto_storage_protect_container(nullptr, path, &creds_, 0644), 1063);
        EXPECT_EQ(kesto_storage_fstat_container(nullptr, path, &fs), 1063);
    }
    // A name that merely begins with two dots is a name.
    ASSERT_EQ(kesto_storage_create_container(nullptr, "..a", 0, &creds_, 1, 0644, &used), 0);
    stg_free(used);
}

TEST_F(KxaStorage, RenameReplaceAndRemove) {
    kxadb_testing::write_file("src", "source");
    kxadb_testing::write_file("dst", "target");
    // Renaming never overwrites, and after the refusal src is still there for the next step.
    EXPECT_EQ(kesto_storage_rename_container(nullptr, "src", "dst"), 1067);
    ASSERT_EQ(chmod("src", 0444), 0);
    EXPECT_EQ(kesto_storage_rename_container(nullptr, "src", "moved"), 0);
    EXPECT_FALSE(kxadb_testing::exists("src"));
    EXPECT_EQ(int(stat_of("moved").st_mode & 0777), 0444);  // still read-only
    EXPECT_EQ(kesto_storage_rename_container(nullptr, "missing", "x"), 1052);

    // Replacing: into place when the target is missing, over it otherwise.
    EXPECT_EQ(kesto_storage_replace_container(nullptr, "moved", "fresh"), 0);
    EXPECT_TRUE(kxadb_testing::exists("fresh"));
    kxadb_testing::write_file("src2", "newer");
    EXPECT_EQ(kesto_storage_replace_container(nullptr, "src2", "dst"), 0);
    EXPECT_FALSE(kxadb_testing::exists("src2"));
    {
        FILE* f = fopen("dst", "r");
        ASSERT_NE(f, nullptr);
        char buf[16] = {};
        // Five bytes are "newer" alone; the old "target" had six. One byte of the zeroed buffer is
        // left unread to end the string.
        EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 5u);
        fclose(f);
        EXPECT_STREQ(buf, "newer");
    }
    ASSERT_EQ(mkdir("tree", 0700), 0);
    // A directory is no target for a replacement; dst outlives the refusal and is removed below.
    EXPECT_EQ(kesto_storage_replace_container(nullptr, "dst", "tree"), 1072);

    kxadb_testing::write_file("tree/a", "a");
    ASSERT_EQ(mkdir("tree/sub", 0700), 0);
    kxadb_testing::write_file("tree/sub/b", "b");
    // A directory goes with all it holds, nested ones included.
    EXPECT_EQ(kesto_storage_remove_container(nullptr, "tree"), 0);
    EXPECT_FALSE(kxadb_testing::exists("tree"));
    EXPECT_EQ(kesto_storage_remove_container(nullptr, "dst"), 0);
    EXPECT_FALSE(kxadb_testing::exists("dst"));
    // A missing container is an error here, whereas kesto_storage_remove counts it as removed.
    EXPECT_EQ(kesto_storage_remove_container(nullptr, "dst"), 1052);
}

}  // namespace
