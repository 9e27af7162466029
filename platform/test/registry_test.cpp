// The registry stand-in: values of every type through the hive file, names
// without case, last-write times, deletion rules, concurrent writers in
// several processes, malformed and oversized hive files, remote connections.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_hive.h"
#include "platform/testing/platform_testing.h"

namespace {

// Drives the registry calls against hive files in a temporary directory and checks both sides:
// what the calls return and what text the files hold. The fixture points ORVEL_REGISTRY_DIR at a
// new directory and sends trace messages to g_traces, so a test can demand silence or read the
// problems reported. Some tests place hive text by hand, others fork or start threads to write one
// hive together or to run without root's rights. The RegistryHive tests at the end call the parser
// and writer directly on strings.
std::vector<std::string> g_traces;

// Copies the text, so the tests do not depend on how long the caller keeps it.
void capture(const char* text) { g_traces.emplace_back(text); }

// A directory for each test keeps hives and leftover copies of one test out of the next.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/registry_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("ORVEL_REGISTRY_DIR", dir_.c_str(), 1);
        // Messages of an earlier test would otherwise fail the tests that expect none.
        g_traces.clear();
        registry_set_trace_sink(capture);
    }
    void TearDown() override {
        registry_set_trace_sink(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // The path of any file in the test's directory; without a name it is the hive behind
    // HKEY_LOCAL_MACHINE.
    std::string hive(const char* name = "HKLM.reg") const { return dir_ + "/" + name; }

    void write_file(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Opens the key or makes it, and the caller closes the handle. A failure is noted with EXPECT
    // because ASSERT can be used only in functions that return nothing; the test then goes on with
    // whatever handle the call left.
    HKEY create(HKEY root, const char* path) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0) << path;
        return k;
    }

    // Opens, reads and closes in one go and returns the first status that is not 0, so a missing
    // key and a missing value look alike to the caller. The data is taken by the returned size,
    // which keeps embedded NULs and the terminator; it is left alone on failure. A value above
    // 4096 bytes does not fit the buffer.
    LONG query(HKEY root, const char* path, const char* name, DWORD* type, std::string* data) {
        HKEY k = nullptr;
        LONG st = RegOpenKeyExA(root, path, 0, KEY_READ, &k);
        if (st != 0) return st;
        char buf[4096];
        DWORD size = sizeof(buf);
        st = RegQueryValueExA(k, name, nullptr, type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(k);
        if (st == 0 && data != nullptr) data->assign(buf, size);
        return st;
    }

    std::string dir_;
};

// One value to store. The data holds the exact bytes, terminators included, because the calls take
// a pointer and a length and not a C string.
struct typed_case {
    const char* name;
    DWORD type;
    std::string data;
};

// Stores all the cases in one key, then looks at the file as text and reads each value back.
// Several cases do not fit their type, such as a text without a terminator, a list with an empty
// item inside or a number of one byte; these too must come back byte for byte. The case without a
// name is the key's default value.
TEST_F(RegistryTest, EveryTypeIsWrittenAndReadBackFromTheFile) {
    const typed_case cases[] = {
        {"Text", REG_SZ, std::string("C:\\orvel \"home\"\n\x01\xc3\xa9", 18) + '\0'},
        {"Empty text", REG_SZ, std::string(1, '\0')},
        {"Unterminated", REG_SZ, "abc"},
        {"Embedded NUL", REG_SZ, std::string("a\0b\0", 4)},
        {"Expand", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9)},
        {"Binary", REG_BINARY, std::string("\x00\xff\x10", 3)},
        {"No bytes", REG_BINARY, ""},
        {"Number", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {"Big endian", REG_DWORD_BIG_ENDIAN, std::string("\x12\x34\x56\x78", 4)},
        {"Wide", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x88", 8)},
        {"List", REG_MULTI_SZ, std::string("one\0two,x\0\0", 11)},
        {"Empty list", REG_MULTI_SZ, std::string(1, '\0')},
        {"Odd list", REG_MULTI_SZ, std::string("a\0\0b\0\0", 6)},
        {"Short number", REG_DWORD, std::string("\x01", 1)},
        {"Own type", 42, "xyz"},
        {"", REG_SZ, std::string("default\0", 8)},
    };
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Orvel\\Types");
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                                 static_cast<DWORD>(c.data.size())),
                  0)
            << c.name;
    RegCloseKey(k);
    // Plain values are readable text in the file.
    std::string text = read_file(hive());
    EXPECT_NE(text.find("[Software\\Orvel\\Types]"), std::string::npos);
    // The stored bytes 78 56 34 12 are a little-endian number, so the file shows 12345678.
    EXPECT_NE(text.find("\"Number\"=dword:12345678"), std::string::npos) << text;
    // The eleven bytes "one", NUL, "two,x", NUL, NUL become two quoted items. The comma inside the
    // second is told from the separator by the quotes.
    EXPECT_NE(text.find("\"List\"=multi:\"one\",\"two,x\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Expand\"=expand:\"%HOME%\\\\x\""), std::string::npos) << text;
    for (const auto& c : cases) {
        DWORD type = 0;
        std::string data;
        ASSERT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Orvel\\Types", c.name, &type, &data), 0) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    // A line that the parser could not read in the writer's own output would have left a message
    // here.
    EXPECT_TRUE(g_traces.empty());
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirSpelling) {
    HKEY k = create(HKEY_CURRENT_USER, "Software\\Orvel");
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(k, "Connected", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
    DWORD two = 2;
    ASSERT_EQ(RegSetValueExA(k, "CONNECTED", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4), 0);
    RegCloseKey(k);
    std::string data;
    ASSERT_EQ(query(HKEY_CURRENT_USER, "SOFTWARE\\orvel", "connected", nullptr, &data), 0);
    EXPECT_EQ(data, std::string("\x02\0\0\0", 4));
    // One value, under its first spelling; one key.
    std::string text = read_file(hive("HKCU.reg"));
    EXPECT_NE(text.find("\"Connected\"=dword:00000002"), std::string::npos) << text;
    EXPECT_EQ(text.find("CONNECTED"), std::string::npos);
    HKEY sw = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software", 0, KEY_READ, &sw), 0);
    char name[32];
    DWORD len = sizeof(name);
    ASSERT_EQ(RegEnumKeyExA(sw, 0, name, &len, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "Orvel");
    EXPECT_EQ(len, 5u);
    // The call before put the name's length, 5, in here; the next one needs the buffer's size
    // again.
    len = sizeof(name);
    EXPECT_EQ(RegEnumKeyExA(sw, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(sw);
    // The two hives are separate files.
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Orvel", "Connected", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MissingHiveKeyOrValueIsNotFound) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    // This first write makes the hive file. The open above failed for want of a hive, the look-ups
    // below fail inside one that exists.
    k = create(HKEY_LOCAL_MACHINE, "Software\\Orvel");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(k, "Nothing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Other", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // Paths with empty components are refused, not guessed at.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\\\Orvel", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_BAD_PATHNAME);
    // A control character in a name has an error of its own, apart from the one for empty path
    // components.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Bad\x01name", 0, KEY_READ, &k), ERROR_INVALID_PARAMETER);
    // Roots without a hive have nothing in them.
    EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, "Software", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, QuerySizesFollowTheWindowsRules) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software");
    // Ten characters and the terminator make the 11 bytes that the sizes below are checked
    // against.
    ASSERT_EQ(RegSetValueExA(k, "Home", 0, REG_SZ, reinterpret_cast<const BYTE*>("/opt/orvel"), 11), 0);
    DWORD type = 0, size = 0;
    // Without a data buffer the call succeeds and reports the type and the size, which is how a
    // caller learns what to allocate.
    EXPECT_EQ(RegQueryValueExA(k, "Home", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 11u);
    char small[4] = {'x', 'x', 'x', 'x'};
    size = sizeof(small);
    EXPECT_EQ(RegQueryValueExA(k, "Home", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    // The failed call still gives the full size and not the 4 bytes offered, so the caller can try
    // again with enough room.
    EXPECT_EQ(size, 11u);
    char buf[11];
    size = sizeof(buf);
    EXPECT_EQ(RegQueryValueExA(k, "Home", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0);
    EXPECT_STREQ(buf, "/opt/orvel");
    EXPECT_EQ(RegQueryValueExA(k, "Home", nullptr, &type, reinterpret_cast<BYTE*>(buf), nullptr),
              ERROR_INVALID_PARAMETER);
    // One byte above the limit, the smallest size that must be refused.
    std::string big(REG_MAX_DATA + 1, 'x');
    EXPECT_EQ(RegSetValueExA(k, "Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                             static_cast<DWORD>(big.size())),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(k);
}

TEST_F(RegistryTest, HandlesCarryTheirAccess) {
    // The opens below do not create anything, so the key has to exist first.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software"));
    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &ro), 0);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(ro, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(ro, "X"), ERROR_ACCESS_DENIED);
    RegCloseKey(ro);
    HKEY wo = nullptr;
    // Write access does not include reading: the set succeeds and the query on the same handle is
    // denied. The rights belong to the handle, since the same key was readable through the one
    // before.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_WRITE, &wo), 0);
    EXPECT_EQ(RegSetValueExA(wo, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExA(wo, "X", nullptr, nullptr, reinterpret_cast<BYTE*>(&one), &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(wo), 0);
    // A handle closed twice, or never made, is refused rather than followed.
    EXPECT_EQ(RegCloseKey(wo), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&size)), ERROR_INVALID_HANDLE);
    // The root keys are constants that were never opened; closing one succeeds and changes nothing
    // for later calls.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);
}

TEST_F(RegistryTest, DeletionRules) {
    // This handle stays open while its key is deleted through another one, which the checks
    // further down rely on.
    HKEY leaf = create(HKEY_LOCAL_MACHINE, "Software\\Orvel\\Torvane");
    ASSERT_EQ(RegSetValueExA(leaf, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("v"), 2), 0);
    HKEY sw = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS, &sw), 0);
    // A key with subkeys stays, as on Windows.
    EXPECT_EQ(RegDeleteKeyA(sw, "Orvel"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(sw, "Orvel\\Nothing"), ERROR_FILE_NOT_FOUND);
    // The path is relative to the open key and matches without regard to case.
    EXPECT_EQ(RegDeleteKeyA(sw, "orvel\\TORVANE"), 0);
    // The open handle of a deleted key says so.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(leaf, "V", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExA(leaf, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("v"), 2), ERROR_KEY_DELETED);
    RegCloseKey(leaf);
    // The same call was refused above; with the only subkey gone it succeeds.
    EXPECT_EQ(RegDeleteKeyA(sw, "Orvel"), 0);
    EXPECT_EQ(RegDeleteValueA(sw, "Missing"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(sw);
}

TEST_F(RegistryTest, EnumerationInCreationOrder) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Enum");
    // Sorted without case these would be Alpha, mid, zeta, so a sorted listing would fail the
    // comparison.
    const char* names[] = {"zeta", "Alpha", "mid"};
    for (const char* n : names) {
        // A subkey and a value share each name, which shows that the two are kept and numbered
        // apart.
        RegCloseKey(create(k, n));
        ASSERT_EQ(RegSetValueExA(k, n, 0, REG_SZ, reinterpret_cast<const BYTE*>(n), static_cast<DWORD>(strlen(n) + 1)),
                  0);
    }
    for (DWORD i = 0; i < 3; ++i) {
        char name[16];
        DWORD len = sizeof(name);
        FILETIME t{};
        ASSERT_EQ(RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, &t), 0);
        EXPECT_STREQ(name, names[i]);
        EXPECT_NE(t.dwHighDateTime, 0u);
        char data[16];
        DWORD type = 0, dlen = sizeof(data);
        // The key call above replaced the size by the name's length, so it is set again for the
        // value call.
        len = sizeof(name);
        ASSERT_EQ(RegEnumValueA(k, i, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(data), &dlen), 0);
        EXPECT_STREQ(name, names[i]);
        EXPECT_STREQ(data, names[i]);
        // A data size counts the terminator of the text, while a name's length does not.
        EXPECT_EQ(dlen, strlen(names[i]) + 1);
    }
    char tiny[4];
    DWORD len = sizeof(tiny);
    // "Alpha" needs 6 bytes with its terminator and 4 are offered.
    EXPECT_EQ(RegEnumKeyExA(k, 1, tiny, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    char name[16];
    len = sizeof(name);
    EXPECT_EQ(RegEnumValueA(k, 3, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    DWORD subkeys = 0, values = 0, longest = 0, longest_data = 0;
    EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, &values, nullptr,
                               &longest_data, nullptr, nullptr),
              0);
    EXPECT_EQ(subkeys, 3u);
    EXPECT_EQ(values, 3u);
    // The longest key name is "Alpha", 5 without the terminator; the longest data is the same word
    // stored with it, 6 bytes.
    EXPECT_EQ(longest, 5u);
    EXPECT_EQ(longest_data, 6u);
    RegCloseKey(k);
}

// Joins the two 32-bit halves so that times can be compared as one number. The cast comes before
// the shift, as a 32-bit value cannot be shifted by 32; high 1 and low 5 give 4294967301.
uint64_t as_u64(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

TEST_F(RegistryTest, LastWriteTimeMovesOnlyWithChanges) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Timed");
    FILETIME before{}, after{};
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &before),
              0);
    // A file time of now: after 2020 and before 2100.
    EXPECT_GT(as_u64(before), 132223104000000000ull);
    // File times count steps of 100 nanoseconds from 1601. This bound is 15746918400 seconds; less
    // the 11644473600 between 1601 and 1970 that is Unix time 4102444800, the start of 2100.
    EXPECT_LT(as_u64(before), 157469184000000000ull);
    char cls[1];
    // No room even for a terminator, so the class name cannot be returned; the time must be filled
    // in all the same, as the comparison below shows.
    DWORD cls_size = 0;
    EXPECT_EQ(RegQueryInfoKeyA(k, cls, &cls_size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &after),
              ERROR_MORE_DATA);
    EXPECT_EQ(as_u64(after), as_u64(before));
    // Lets the clock move on, since the check for a later time would fail on two equal ones.
    usleep(2000);
    DWORD v = 7;
    ASSERT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &after),
              0);
    EXPECT_GT(as_u64(after), as_u64(before));
    // Reading and reopening leave it alone; the time survives the file.
    FILETIME again{};
    HKEY k2 = create(HKEY_LOCAL_MACHINE, "Software\\Timed");
    ASSERT_EQ(RegQueryInfoKeyA(k2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &again),
              0);
    EXPECT_EQ(as_u64(again), as_u64(after));
    RegCloseKey(k2);
    RegCloseKey(k);
}

TEST_F(RegistryTest, CreateReportsWhatItDid) {
    HKEY k = nullptr;
    DWORD disposition = 0;
    // Neither key exists yet, so the parent A is made on the way to B.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition), 0);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(k);
    struct stat st1 {
    }, st2{};
    ASSERT_EQ(stat(hive().c_str(), &st1), 0);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "a\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition), 0);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(k);
    // Opening an existing key does not rewrite the hive.
    ASSERT_EQ(stat(hive().c_str(), &st2), 0);
    // A write renames a new file into place, so an unchanged inode number means that the first
    // file is still there.
    EXPECT_EQ(st1.st_ino, st2.st_ino);
}

TEST_F(RegistryTest, HiveFilesArePrivateAndReplacedWhole) {
    RegCloseKey(create(HKEY_CURRENT_USER, "Software"));
    struct stat st {};
    ASSERT_EQ(stat(hive("HKCU.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A mode the administrator chose is kept across writes.
    ASSERT_EQ(chmod(hive("HKCU.reg").c_str(), 0640), 0);
    // Two changes follow, the new key and then its value. Each puts a new file in place of the old
    // one, so the mode has to be carried over to it.
    HKEY k = create(HKEY_CURRENT_USER, "Software\\More");
    ASSERT_EQ(RegSetValueExA(k, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2), 0);
    RegCloseKey(k);
    ASSERT_EQ(stat(hive("HKCU.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file stays behind.
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"HKCU.reg"});
}

// A hive directory its writer may change but not read cannot be synced: a
// write whose rename may not outlive a power cut is not reported done.
TEST_F(RegistryTest, AWriteInADirectoryThatCannotBeSyncedFails) {
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software"));
    const std::string before = read_file(hive());
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
        // The child gives up root's rights below. It must own the directory and the hive, or its
        // write would fail for lack of permission before it ever reached the sync.
        ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(hive().c_str(), nobody, nobody), 0);
    }
    // Write and search without read: files can be made and renamed in the directory, but it cannot
    // be opened for reading, and a descriptor is what a sync needs.
    ASSERT_EQ(chmod(dir_.c_str(), 0300), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root opens every directory: write as an unprivileged user instead.
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(10);
        HKEY k = nullptr;
        LONG st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        // The child reports through its exit status: 0 when the write failed as it should, 1 when
        // it was reported done, 10 when the rights could not be dropped. _exit keeps it out of the
        // test framework's own ending.
        _exit(st != ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Done before the status is judged, so that a failed assertion still leaves TearDown a
    // directory it can list and remove.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was reported done";
    // The old hive or the new one, whole; no copy left beside it.
    const std::string after = read_file(hive());
    // Either text is right, because the rename may already have happened when the sync fails; only
    // a mixture or a cut file is wrong.
    EXPECT_TRUE(after == before || after.find("[Other]") != std::string::npos) << after;
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"HKLM.reg"});
}

// Each step of the hive's replacement failing in turn: the call fails, the
// old hive or the new one is whole, no copy stays.
TEST_F(RegistryTest, EveryFailedStepOfAWriteIsReported) {
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software"));
    const std::string old_hive = read_file(hive());
    // The sweep is given the hive's path, a way to put the old text back, the write to be tried,
    // and two checks that recognise the old and the new hive as whole.
    replace_sweep_writer writer{
        hive(),
        [&] { write_file(hive(), old_hive); },
        [&] {
            // True only if both the open and the set report success, so an error from either one
            // counts as a failed write.
            HKEY k = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return false;
            const LONG st = RegSetValueExA(k, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2);
            RegCloseKey(k);
            return st == ERROR_SUCCESS;
        },
        [&](const std::string& text) { return text == old_hive; },
        [&](const std::string& text) {
            // A new hive counts as whole if parsing it and writing it again gives the same text
            // and the new value is in it; a file cut short or mixed up would not pass.
            reg_hive::key root;
            reg_hive::parse(text, root, nullptr);
            return text != old_hive && text == reg_hive::write(root) && text.find("\"x\"") != std::string::npos;
        },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

TEST_F(RegistryTest, AWriterRemovesTheCopiesOfWritersThatDied) {
    // A writer killed between writing its copy and the rename left a whole
    // hive behind for good.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software"));
    for (const char* name : {"HKLM.reg.4194305.4194305.tmp", "HKLM.reg.12.34.tmp"})
        write_file(hive(name), "[Software]\nleft=by a dead writer\n");
    // Not a writer's copy of this hive: stays.
    const std::vector<std::string> others = {"HKCU.reg.12.34.tmp", "HKLM.reg.x.1.tmp", "HKLM.reg.1.tmp",
                                             "HKLM.reg.1.2.3.tmp", "HKLM.reg.keep",    "notes.tmp"};
    // A copy is named after its hive, followed by two numbers and "tmp". Each of these breaks that
    // pattern in one way: another hive, a letter for a number, one number, three numbers, no
    // "tmp", no hive.
    for (const std::string& name : others) write_file(hive(name.c_str()), "other\n");

    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\More");
    ASSERT_EQ(RegSetValueExA(k, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2), 0);
    RegCloseKey(k);
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    // readdir promises no order, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = others;
    expected.push_back("HKLM.reg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(RegistryTest, DefaultPlacesWithoutTheDirectorySetting) {
    unsetenv("ORVEL_REGISTRY_DIR");
    // This directory does not exist yet, so the first write has to make it along with
    // .config/orvel below it.
    std::string home = dir_ + "/home";
    setenv("HOME", home.c_str(), 1);
    char buf[512];
    ASSERT_NE(registry_hive_path(HKEY_CURRENT_USER, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(std::string(buf), home + "/.config/orvel/HKCU.reg");
    ASSERT_NE(registry_hive_path(HKEY_LOCAL_MACHINE, buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "/etc/opt/orvel/registry/HKLM.reg");
    EXPECT_EQ(registry_hive_path(HKEY_USERS, buf, sizeof(buf)), nullptr);
    // Eight bytes cannot hold the path; the answer is null and not a shortened path, which would
    // name some other file.
    EXPECT_EQ(registry_hive_path(HKEY_LOCAL_MACHINE, buf, 8), nullptr);
    // The user's hive directory is made on the first write, private.
    RegCloseKey(create(HKEY_CURRENT_USER, "Software"));
    struct stat st {};
    ASSERT_EQ(stat((home + "/.config/orvel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((home + "/.config/orvel/HKCU.reg").c_str(), &st), 0);
}

TEST_F(RegistryTest, RemoteConnectionsReachOnlyThisHost) {
    // gethostname may leave a name that was cut without a terminator. The zeroed array and the
    // size less one make sure that there is one.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    // strcspn counts the characters before the first dot, or all of them if there is none:
    // "box.example" gives "box", and "box" stays as it is.
    std::string shortname(host, strcspn(host, "."));
    std::string unc = "\\\\" + shortname;
    // Each of these has to count as this host: no name at all, a dot, localhost in either case,
    // the name with and without its domain, and the form with two leading backslashes.
    const char* local[] = {nullptr, "", ".", "localhost", "LOCALHOST", host, shortname.c_str(), unc.c_str()};
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software"));
    for (const char* m : local) {
        HKEY root = nullptr;
        // The connected root is a handle of its own. It opens keys like the predefined one and is
        // closed after use.
        ASSERT_EQ(RegConnectRegistryA(m, HKEY_LOCAL_MACHINE, &root), 0) << (m ? m : "(null)");
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyExA(root, "Software", 0, KEY_READ, &k), 0);
        RegCloseKey(k);
        EXPECT_EQ(RegCloseKey(root), 0);
    }
    HKEY root = nullptr;
    // A name that is not this host is refused, and the pointer, null beforehand, stays null.
    EXPECT_EQ(RegConnectRegistryA("\\\\far-away-host", HKEY_LOCAL_MACHINE, &root), ERROR_BAD_NETPATH);
    EXPECT_EQ(root, nullptr);
}

// Each child writes its own values into one hive; none may be lost.
void write_many(const char* prefix, int count) {
    for (int i = 0; i < count; ++i) {
        HKEY k = nullptr;
        // Both processes use the same two keys, even numbers in one and odd in the other, so they
        // meet in the same keys as well as in the same file.
        std::string key = std::string("Software\\Shared\\") + (i % 2 ? "Odd" : "Even");
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0)
            _exit(2);
        std::string name = std::string(prefix) + std::to_string(i);
        DWORD v = static_cast<DWORD>(i);
        // The exit status tells which call failed: 2 for making the key, 3 for setting the value.
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0) _exit(3);
        RegCloseKey(k);
    }
}

TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    constexpr int kCount = 150;
    pid_t pids[2];
    const char* prefixes[2] = {"first", "second"};
    for (int p = 0; p < 2; ++p) {
        // Both children are started before either is waited for; waiting inside this loop would
        // run them one after the other and test nothing.
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            write_many(prefixes[p], kCount);
            // The child has to end here. Going on, it would fork again in this loop and later run
            // TearDown, which removes the directory the other child is still writing to.
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    for (const char* prefix : prefixes) {
        for (int i = 0; i < kCount; ++i) {
            std::string key = std::string("Software\\Shared\\") + (i % 2 ? "Odd" : "Even");
            std::string name = prefix + std::to_string(i);
            std::string data;
            ASSERT_EQ(query(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), nullptr, &data), 0) << name;
            // The number was stored as a DWORD of four bytes, the same bytes that the int of equal
            // value has in memory.
            EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(&i), 4));
        }
    }
    // The children collected messages in their own copies of this list, so it speaks only for the
    // reads made by the parent.
    EXPECT_TRUE(g_traces.empty());
}

TEST_F(RegistryTest, ConcurrentWritersInOneProcessLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kCount = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number is captured by value, since the loop changes its variable while the threads
        // run. An ASSERT in here leaves only the lambda; the counts checked after the join would
        // show what is missing.
        threads.emplace_back([t] {
            for (int i = 0; i < kCount; ++i) {
                HKEY k = nullptr;
                std::string key = "Software\\T" + std::to_string(t);
                ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                          nullptr),
                          0);
                DWORD v = static_cast<DWORD>(i);
                ASSERT_EQ(
                    RegSetValueExA(k, ("v" + std::to_string(i)).c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                    0);
                RegCloseKey(k);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Software\\T" + std::to_string(t)).c_str(), 0, KEY_READ, &k), 0);
        DWORD values = 0;
        ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                                   nullptr, nullptr),
                  0);
        // Each thread had a key of its own, but all keys are in one file. A writer that saved an
        // older state of the hive would drop another thread's values and lower the count.
        EXPECT_EQ(values, static_cast<DWORD>(kCount));
        RegCloseKey(k);
    }
}

TEST_F(RegistryTest, MalformedHiveReadsAsNotFoundAndKeepsItsLines) {
    // Each line fails in its own way: digits that are not hexadecimal, a quote in the wrong place,
    // an unknown escape, nine digits where a dword has room for eight, no value at all, a time
    // that is no number.
    const std::string bad_lines[] = {
        "\"Broken\"=dword:xyz", "\"Unclosed=\"text", "\"Escape\"=\"\\q\"",   "\"TooBig\"=dword:123456789",
        "\"Hex\"=hex:0g",       "garbage line",      "@modified=notanumber",
    };
    std::string text = "[Software\\Orvel]\n\"Good\"=\"yes\"\n";
    for (const auto& line : bad_lines) text += line + "\n";
    // The doubled backslash leaves an empty component, so this header names no key and the value
    // below it belongs to none. It must not end up in Software. Header and value are the two
    // problems counted on top of the bad lines.
    text += "[Software\\\\Broken key]\n\"Orphan\"=\"lost?\"\n";
    text += "[Software\\Later]\n\"Fine\"=dword:00000001\n";
    write_file(hive(), text);

    std::string data;
    ASSERT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Orvel", "Good", nullptr, &data), 0);
    EXPECT_EQ(data, std::string("yes\0", 4));
    for (const char* name : {"Broken", "Escape", "TooBig", "Hex"})
        EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Orvel", name, nullptr, nullptr), ERROR_FILE_NOT_FOUND) << name;
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software", "Orphan", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    // The broken header does not end the reading: the next good one starts a key as usual.
    ASSERT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Later", "Fine", nullptr, &data), 0);
    // Each problem is reported once per version of the file.
    ASSERT_GE(g_traces.size(), std::size(bad_lines) + 2);
    EXPECT_NE(g_traces[0].find(hive()), std::string::npos);
    EXPECT_NE(g_traces[0].find("line 3"), std::string::npos) << g_traces[0];
    // The file has not changed between the two queries, so the second must add no message.
    size_t reported = g_traces.size();
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Orvel", "Good", nullptr, nullptr), 0);
    EXPECT_EQ(g_traces.size(), reported);

    // A writer keeps what it could not read, and the orphan stays an orphan.
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Orvel");
    ASSERT_EQ(RegSetValueExA(k, "New", 0, REG_SZ, reinterpret_cast<const BYTE*>("n"), 2), 0);
    RegCloseKey(k);
    std::string after = read_file(hive());
    for (const auto& line : bad_lines) EXPECT_NE(after.find(line), std::string::npos) << line;
    // The header and its value have to stay together. Written apart, the value would follow some
    // other header and turn up in that key at the next read.
    EXPECT_NE(after.find("[Software\\\\Broken key]\n\"Orphan\""), std::string::npos) << after;
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software", "Orphan", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Orvel", "New", nullptr, nullptr), 0);
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software\\Later", "Fine", nullptr, nullptr), 0);
}

TEST_F(RegistryTest, BinaryGarbageHiveIsEmptyNotACrash) {
    std::string junk;
    // 7919 is odd, so the bytes run through all 256 values before they repeat, with NUL, line ends
    // and quotes among them. The junk is the same on every run.
    for (int i = 0; i < 5000; ++i) junk += static_cast<char>((i * 7919) % 256);
    write_file(hive(), junk);
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software", "x", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(g_traces.empty());
    // Writing adds to it without losing a byte of what was there.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software"));
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software", "x", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), 0);
    RegCloseKey(k);
}

TEST_F(RegistryTest, OversizedHiveIsReadAsEmptyAndNeverRewritten) {
    // The file begins with a good value, so a reader that took only the first part would find it.
    // The long comment line then takes the size over the limit.
    std::string text = "[Software]\n\"Kept\"=\"1\"\n;";
    text.append(reg_hive::kMaxFileSize, 'x');
    write_file(hive(), text);
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, "Software", "Kept", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    HKEY k = nullptr;
    // The hive was read as empty; a write based on that would replace the whole file with a single
    // key, so the call must fail instead.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_INVALID_DATA);
    struct stat st {};
    ASSERT_EQ(stat(hive().c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), text.size());
    EXPECT_FALSE(g_traces.empty());
}

TEST_F(RegistryTest, UnreadableHiveIsAccessDenied) {
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software"));
    ASSERT_EQ(chmod(hive().c_str(), 0), 0);
    // mkdtemp made the directory private to its owner. The child under another id must be able to
    // enter it, or the refusal would come from the directory and not from the hive's own mode.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // Root reads every file: ask as an unprivileged user instead.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        HKEY k = nullptr;
        LONG read = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k);
        LONG write = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        // Reading and writing must both be denied: a hive that cannot be read must not pass for a
        // missing one, which a write would then create anew.
        _exit(read == ERROR_ACCESS_DENIED && write == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// The hive text itself.
// ---------------------------------------------------------------------------

TEST(RegistryHive, TextRoundTripIsStable) {
    // Inputs that a writer may well put in another form: values of the root itself, lines before
    // the first key, a key named twice, a header with an empty component, escapes inside a text.
    const std::string inputs[] = {
        "[]\n\"root\"=\"r\"\n[A]\n@modified=5\n\"x\"=hex(9):01,02\n[A\\B]\n",
        "stray before any key\n\"orphan\"=dword:1\n[K]\n\"v\"=multi:\n\"w\"=hex:\n",
        "[K]\n\"dup\"=dword:1\n\"DUP\"=dword:2\n[k]\n\"other\"=qword:ff\n",
        "[K\\\\L]\n\"o\"=\"1\"\n[K]\n\"a\"=\"\\x00\\t\\\"\"\n",
    };
    for (const auto& in : inputs) {
        reg_hive::key first;
        reg_hive::parse(in, first, nullptr);
        std::string once = reg_hive::write(first);
        reg_hive::key second;
        std::vector<std::string> problems;
        reg_hive::parse(once, second, &problems);
        // The comparison is between the first output and the second, not with the input, since the
        // first pass may change the form. After that nothing may move any more.
        EXPECT_EQ(reg_hive::write(second), once) << in;
    }
}

TEST(RegistryHive, DuplicatesKeepTheLastValueAndMergeKeys) {
    reg_hive::key root;
    std::vector<std::string> problems;
    reg_hive::parse("[K]\n\"dup\"=dword:1\n\"DUP\"=dword:2\n[k]\n\"other\"=qword:ff\n", root, &problems);
    // [K] and [k] differ only in case, so the second header goes on with the first key and its
    // value joins the one already there.
    ASSERT_EQ(root.subkeys.size(), 1u);
    const reg_hive::key& k = *root.subkeys[0];
    ASSERT_EQ(k.values.size(), 2u);
    EXPECT_EQ(k.values[0].name, "dup");
    EXPECT_EQ(k.values[0].data, std::string("\x02\0\0\0", 4));
    // Only the repeated value counts as a problem; naming a key a second time is accepted
    // silently.
    EXPECT_EQ(problems.size(), 1u);
}

TEST(RegistryHive, DeepAndWideInputStaysBounded) {
    std::string deep = "[";
    // The loop runs up to and including the limit, which gives one component more than the deepest
    // path allowed.
    for (size_t i = 0; i <= reg_hive::kMaxDepth; ++i) deep += (i ? "\\k" : "k");
    deep += "]\n\"v\"=\"1\"\n";
    reg_hive::key root;
    std::vector<std::string> problems;
    reg_hive::parse(deep, root, &problems);
    // The header is refused as a whole; the part of the path within the limit is not made either.
    EXPECT_TRUE(root.subkeys.empty());
    // One problem for the header and one for the value, which is left without a key.
    EXPECT_EQ(problems.size(), 2u);
    // Many problems are summed up rather than listed one by one.
    std::string noisy;
    for (int i = 0; i < 1000; ++i) noisy += "junk\n";
    reg_hive::key other;
    problems.clear();
    reg_hive::parse(noisy, other, &problems);
    // Twenty problems are listed and one line sums up the rest: 1000 less 20 gives the 980 in it.
    EXPECT_LE(problems.size(), 21u);
    EXPECT_EQ(problems.back(), "980 more problems");
    // The cap is on the messages only. All the lines that could not be read are kept, so that a
    // later write can put them back.
    EXPECT_EQ(other.opaque.size(), 1000u);
}

}  // namespace
