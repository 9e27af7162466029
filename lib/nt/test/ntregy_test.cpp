// Registry parameters: the wrappers, the product and driver tables with their
// defaults, per-application values, the list settings and the trace of a
// malformed hive.
#include "lib/nt/ntregy.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/nt/phash.h"
#include "platform/sid.h"

namespace {

// Gives a test its own registry: SetUp makes a temporary directory and points ORVEL_REGISTRY_DIR
// at it, and TearDown removes it. The roots are stored there as the text files HKLM.reg and
// HKCU.reg, so tests can write through the ntregy calls and check the file, or write a file and
// read it through the calls.
class NtregyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ntregy_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("ORVEL_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A file that does not exist reads as an empty string; tests use this to show that nothing has
    // been written to a hive.
    std::string read_file(const std::string& name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void write_file(const std::string& name, const std::string& text) {
        // Replaces the whole hive file. Binary mode keeps the bytes exactly as given.
        std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // The text of a string parameter, or "<status>" when it cannot be read.
    std::string text_param(int index) {
        // The buffer is zeroed and offered one byte short, so the text is terminated whatever the
        // call writes. The size goes in as capacity and comes back as the stored length.
        char buf[256] = {};
        uint32_t size = sizeof(buf) - 1;
        long st = ntregy_get_param(index, &size, buf, nullptr);
        // Status 2 is ERROR_FILE_NOT_FOUND, so "<2>" in the tests below means that the value is
        // absent, which differs from "" for a stored empty string.
        if (st != 0) return "<" + std::to_string(st) + ">";
        // The returned size counts the terminator; strnlen leaves it out of the result.
        return std::string(buf, strnlen(buf, size));
    }

    std::string dir_;
};

// Returns a key's last write time as one number. A key that cannot be opened gives 0, so comparing
// the result with 0 also tests that the key exists.
uint64_t modified(HKEY root, const char* path) {
    HKEY k = nullptr;
    if (ntregy_get_handle(root, path, KEY_READ, &k) != 0) return 0;
    FILETIME t{};
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &t);
    ntregy_close_key(k);
    // FILETIME comes in two 32-bit halves; joined into 64 bits, two times can be compared with a
    // plain < or >.
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

TEST_F(NtregyTest, CommonKeyTexts) {
    EXPECT_STREQ(ntregy_get_common_key(), "\\Software\\Orvel\\Torvane\\CurrentVersion");
    EXPECT_STREQ(ntregy_get_common_key_mfc_style(), "Orvel\\Torvane\\CurrentVersion");
    // Compares the pointers, not the texts: repeated calls return the same address, so the text
    // does not belong to the caller.
    EXPECT_EQ(ntregy_get_common_key(), ntregy_get_common_key());
}

TEST_F(NtregyTest, GetValueSkipsLeadingBackslashes) {
    HKEY k = nullptr;
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "Software\\Orvel", "Name", "v", 2, REG_SZ, &k), 0);
    ntregy_close_key(k);
    char buf[8] = {};
    uint32_t size = sizeof(buf);
    // Cleared so that the non-null check below proves that the call handed out an open key.
    k = nullptr;
    ASSERT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "\\\\\\Software\\Orvel", "Name", buf, &size, &k), 0);
    EXPECT_STREQ(buf, "v");
    // The size counts the terminator: "v" takes 2 bytes.
    EXPECT_EQ(size, 2u);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(ntregy_close_key(k), 0);
    // Without data only the key is opened.
    k = nullptr;
    // The value "Nothing" does not exist, yet the status is 0 because no data is asked for. The
    // same name with a buffer fails below.
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "Software\\Orvel", "Nothing", nullptr, nullptr, &k), 0);
    EXPECT_EQ(ntregy_close_key(k), 0);
    // A failed read closes the key and hands none back.
    k = nullptr;
    size = sizeof(buf);
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "Software\\Orvel", "Nothing", buf, &size, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    // A null path is refused with an error before a key is opened, and the same holds for the two
    // calls that follow.
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, nullptr, "Name", buf, &size, &k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ntregy_get_handle(HKEY_LOCAL_MACHINE, nullptr, KEY_READ, &k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ntregy_del_value(HKEY_LOCAL_MACHINE, nullptr, "Name"), ERROR_INVALID_PARAMETER);
}

TEST_F(NtregyTest, GetValueTerminatesMultiStrings) {
    HKEY k = nullptr;
    // Stores 5 bytes: "ab", zero, "c", zero. The final zero that would end the list is left out on
    // purpose.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "S", "List", "ab\0c\0", 5, REG_MULTI_SZ, &k), 0);
    ntregy_close_key(k);
    char buf[8];
    // Filling the buffer with 'x' makes a missing terminator visible, since a zero found later
    // must have been written by the call. The size of 7 leaves the eighth byte out of the call's
    // reach.
    memset(buf, 'x', sizeof(buf));
    uint32_t size = 7;
    ASSERT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "S", "List", buf, &size, nullptr), 0);
    EXPECT_EQ(size, 5u);
    // Bytes 0 to 4 are the stored data, and byte 5 is the zero that the read adds. The reported
    // size stays 5, so the added zero is not counted.
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0c\0\0", 6));
}

TEST_F(NtregyTest, CreateValueCreatesOnlyTheMissingComponents) {
    HKEY k = nullptr;
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "One\\Two", "Keep", "k", 2, REG_SZ, &k), 0);
    ntregy_close_key(k);
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "One\\Two\\Sibling", "s", "s", 2, REG_SZ, &k), 0);
    ntregy_close_key(k);
    // These times are taken before the next creation, so that a later comparison can show whether
    // an existing key was written again.
    uint64_t one = modified(HKEY_LOCAL_MACHINE, "One");
    uint64_t sibling = modified(HKEY_LOCAL_MACHINE, "One\\Two\\Sibling");
    // Without the pause a rewritten key could get the same time as before, and the test would not
    // notice the write.
    usleep(2000);
    uint32_t v = 42;
    // One leading backslash is accepted. One and Two exist already; Three and Four are created on
    // the way.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "\\One\\Two\\Three\\Four", "N", &v, 4, REG_DWORD, &k), 0);
    // The key handed back is the last component, open for writing.
    uint32_t w = 43;
    EXPECT_EQ(RegSetValueExA(k, "M", 0, REG_DWORD, reinterpret_cast<BYTE*>(&w), 4), 0);
    ntregy_close_key(k);
    // The existing components are untouched: only Two gained a subkey.
    EXPECT_EQ(modified(HKEY_LOCAL_MACHINE, "One"), one);
    EXPECT_EQ(modified(HKEY_LOCAL_MACHINE, "One\\Two\\Sibling"), sibling);
    EXPECT_GT(modified(HKEY_LOCAL_MACHINE, "One\\Two"), one);
    EXPECT_GT(modified(HKEY_LOCAL_MACHINE, "One\\Two\\Three"), 0u);
    char buf[4];
    uint32_t size = sizeof(buf);
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "One\\Two", "Keep", buf, &size, nullptr), 0);
    // The size is overwritten by the previous read, so it is set again before a buffer of another
    // size is passed.
    size = sizeof(v);
    v = 0;
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "One\\Two\\Three\\Four", "N", &v, &size, nullptr), 0);
    // 42 was written to N at creation and 43 to M through the returned handle, so N must still be
    // 42.
    EXPECT_EQ(v, 42u);
    HKEY two = nullptr;
    ASSERT_EQ(ntregy_get_handle(HKEY_LOCAL_MACHINE, "One\\Two", KEY_READ, &two), 0);
    char name[32];
    uint32_t len = sizeof(name);
    EXPECT_EQ(ntregy_enum_subkeys(two, 0, name, &len), 0);
    EXPECT_STREQ(name, "Sibling");
    // The length is the buffer's capacity on input and the name's length on output. Without
    // resetting it, the longer or shorter previous name would limit the next one.
    len = sizeof(name);
    EXPECT_EQ(ntregy_enum_subkeys(two, 1, name, &len), 0);
    EXPECT_STREQ(name, "Three");
    len = sizeof(name);
    // Two has just the subkeys Sibling and Three, so index 2 is past the end. This status ends an
    // enumeration and is no failure.
    EXPECT_EQ(ntregy_enum_subkeys(two, 2, name, &len), ERROR_NO_MORE_ITEMS);
    ntregy_close_key(two);
    // When every component exists the last one is reopened for writing.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "One\\Two", "Keep", "z", 2, REG_SZ, nullptr), 0);
    // An empty component is refused, whether from a doubled backslash inside the path or from one
    // at its end. Leading backslashes are the exception.
    EXPECT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "One\\\\Two", "x", "z", 2, REG_SZ, nullptr), ERROR_BAD_PATHNAME);
    EXPECT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "One\\New\\", "x", "z", 2, REG_SZ, nullptr), ERROR_BAD_PATHNAME);
}

TEST_F(NtregyTest, EnumValueTerminatesNameAndData) {
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "E", "Bytes", "\x01\x02", 2, REG_BINARY, nullptr), 0);
    HKEY k = nullptr;
    ASSERT_EQ(ntregy_get_handle(HKEY_LOCAL_MACHINE, "E", KEY_READ, &k), 0);
    char name[16];
    char data[8];
    // The array is filled with 'x' and its size is given as one less, so the zero expected after
    // the two data bytes can come from the call alone.
    memset(data, 'x', sizeof(data));
    uint32_t name_len = sizeof(name), data_len = sizeof(data) - 1, type = 0;
    ASSERT_EQ(ntregy_enum_value(k, 0, name, &name_len, &type, data, &data_len), 0);
    EXPECT_STREQ(name, "Bytes");
    EXPECT_EQ(type, static_cast<uint32_t>(REG_BINARY));
    EXPECT_EQ(std::string(data, 3), std::string("\x01\x02\0", 3));
    name_len = sizeof(name);
    EXPECT_EQ(ntregy_enum_value(k, 1, name, &name_len, &type, data, &data_len), ERROR_NO_MORE_ITEMS);
    ntregy_close_key(k);
}

TEST_F(NtregyTest, DelKeyDeletesTheLastComponent) {
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "Top\\Mid\\Leaf", "v", "1", 2, REG_SZ, nullptr), 0);
    // Mid still has the subkey Leaf. A key with subkeys cannot be deleted, so a tree has to be
    // taken down from the leaf upwards, as the next lines do.
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "Top\\Mid"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "\\Top\\Mid\\Leaf"), 0);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "Top\\Mid"), 0);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "Top"), 0);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "Top"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(NtregyTest, ParametersOfEachTypeRoundTrip) {
    EXPECT_EQ(text_param(NTREGY_PARAM_PRODUCT_HOME), "<2>");
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_PRODUCT_HOME, "/opt/orvel", nullptr), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PRODUCT_HOME), "/opt/orvel");

    uint32_t n = 1234;
    // Numbers are passed by address, while strings and lists are passed as the text itself; the
    // parameter's type in the table decides how the pointer is read.
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_SHMEM_TOTAL_AREA_SIZE, &n, nullptr), 0);
    uint32_t got = 0, size = sizeof(got);
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_SHMEM_TOTAL_AREA_SIZE, &size, &got, nullptr), 0);
    EXPECT_EQ(got, 1234u);
    EXPECT_EQ(size, 4u);

    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_CREDMAP_ALLOWED_DOMAIN_LIST, "DOM1\0DOM2\0", nullptr), 0);
    char list[32];
    size = sizeof(list) - 1;
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_CREDMAP_ALLOWED_DOMAIN_LIST, &size, list, nullptr), 0);
    // The two items take 5 bytes with their terminators, and the closing zero of the list makes 5
    // + 5 + 1 = 11.
    EXPECT_EQ(size, 11u);
    // Looks one byte past the reported size: the twelfth byte is the extra zero added by the read,
    // which is why the buffer was offered one byte short.
    EXPECT_EQ(std::string(list, 12), std::string("DOM1\0DOM2\0\0\0", 12));
    // An empty list is stored empty.
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_CREDMAP_ALLOWED_DOMAIN_LIST, "\0", nullptr), 0);
    size = sizeof(list) - 1;
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_CREDMAP_ALLOWED_DOMAIN_LIST, &size, list, nullptr), 0);
    // An empty list has size 0, not 1, and reading it succeeds; it is not the same as a missing
    // value.
    EXPECT_EQ(size, 0u);

    // Rows under the current user live in the user's hive.
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_CONNECTED, &n, nullptr), 0);
    EXPECT_NE(read_file("HKCU.reg").find("[Software\\Orvel\\Torvane\\CurrentVersion]\n"), std::string::npos);
    // The number 1234 is written in hexadecimal with eight digits: 0x4d2.
    EXPECT_NE(read_file("HKCU.reg").find("\"Connected\"=dword:000004d2"), std::string::npos);
    EXPECT_EQ(read_file("HKLM.reg").find("Connected"), std::string::npos);

    ASSERT_EQ(ntregy_del_param(NTREGY_PARAM_PRODUCT_HOME, nullptr), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PRODUCT_HOME), "<2>");
    // The second delete reports the missing value, so a caller who wants it gone in either case
    // must accept this status.
    EXPECT_EQ(ntregy_del_param(NTREGY_PARAM_PRODUCT_HOME, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(NtregyTest, TableRowsAndReservedIndexes) {
    // Covers table rows of several types, reserved indexes inside the range and an index below it.
    const struct {
        int index;
        uint32_t type;
    } rows[] = {
        {NTREGY_PARAM_ORVEL_REGY, REG_SZ},
        {NTREGY_PARAM_PRODUCT_INFO_KEYS, REG_MULTI_SZ},
        {NTREGY_PARAM_HOST_DATA, REG_SZ},
        {NTREGY_PARAM_SHMEM_TOTAL_AREA_SIZE, REG_DWORD},
        {NTREGY_PARAM_ENFORCE_ACLS, REG_DWORD},
        {NTREGY_PARAM_CREDMAP_ALLOWED_DOMAIN_LIST, REG_MULTI_SZ},
        {4, REG_NONE},
        {5, REG_NONE},
        {53, REG_NONE},
        {69, REG_NONE},
        {-1, REG_NONE},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ntregy_get_datatype(row.index), row.type) << row.index;
        // An index without a type is refused for reading and writing alike, so neither call can
        // touch a value through a reserved row.
        if (row.type == REG_NONE) {
            char buf[8];
            uint32_t size = sizeof(buf);
            EXPECT_EQ(ntregy_get_param(row.index, &size, buf, nullptr), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(ntregy_set_param(row.index, "x", nullptr), ERROR_INVALID_PARAMETER);
        }
    }
    // 36/55 and 37/56 are one name under the two roots.
    uint32_t one = 1, two = 2;
    // The two writes share a value name. Reading back 1 and 2 shows that the user's and the
    // machine's value do not overwrite one another.
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED_USER, &one, nullptr), 0);
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED, &two, nullptr), 0);
    uint32_t v = 0, size = 4;
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED_USER, &size, &v, nullptr), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_DOMAIN_MAPPING_ENABLED, &size, &v, nullptr), 0);
    EXPECT_EQ(v, 2u);
}

TEST_F(NtregyTest, ProductInfoKeysFromLines) {
    // A line becomes one item. The tab before "=" and the control character after "1.0" are
    // dropped, and the last line counts although no newline ends it.
    ASSERT_EQ(ntregy_update_product_info_keys("Name=Orvel\nVersion\t=1.0\x01\nLast", nullptr), 0);
    char buf[64];
    uint32_t size = sizeof(buf) - 1;
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_PRODUCT_INFO_KEYS, &size, buf, nullptr), 0);
    // The items take 11, 12 and 5 bytes with their terminators; the closing zero brings the list
    // to 29.
    EXPECT_EQ(std::string(buf, size), std::string("Name=Orvel\0Version=1.0\0Last\0\0", 29));
    FILETIME t{};
    EXPECT_EQ(ntregy_modtime_product_info_keys(&t, nullptr), 0);
    EXPECT_NE(t.dwHighDateTime, 0u);
    FILETIME u{};
    EXPECT_EQ(ntregy_modtime_tvrgy_keys(&u, nullptr), 0);
    // Both calls report the same time for the one write made above, low half and high half alike.
    EXPECT_EQ(u.dwLowDateTime, t.dwLowDateTime);
    EXPECT_EQ(u.dwHighDateTime, t.dwHighDateTime);
}

TEST_F(NtregyTest, CommonKeyModtimeWithoutKeyIsNotFound) {
    FILETIME t{};
    // Nothing has been stored in this test's registry, so the common key does not exist yet and
    // there is no time to report.
    EXPECT_EQ(ntregy_get_common_key_modtime(&t, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(NtregyTest, RemoteMachineOnlyThisHost) {
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_HOST_DATA, "/var/opt/orvel", nullptr), 0);
    char host[256] = {};
    // One byte is held back because gethostname need not terminate a name that it cuts; the zeroed
    // array then ends the text.
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    char buf[64] = {};
    uint32_t size = sizeof(buf) - 1;
    EXPECT_EQ(ntregy_get_param(NTREGY_PARAM_HOST_DATA, &size, buf, host), 0);
    EXPECT_STREQ(buf, "/var/opt/orvel");
    size = sizeof(buf) - 1;
    EXPECT_EQ(ntregy_get_param(NTREGY_PARAM_HOST_DATA, &size, buf, "elsewhere"), ERROR_BAD_NETPATH);
    // Writing is refused like reading, with the same status, so a value meant for another machine
    // does not end up in the local hive.
    EXPECT_EQ(ntregy_set_param(NTREGY_PARAM_HOST_DATA, "x", "elsewhere"), ERROR_BAD_NETPATH);
    FILETIME t{};
    EXPECT_EQ(ntregy_get_common_key_modtime(&t, "elsewhere"), ERROR_BAD_NETPATH);
    // "localhost" counts as this machine as well as its host name. The key exists by now because a
    // parameter was set above.
    EXPECT_EQ(ntregy_get_common_key_modtime(&t, "localhost"), 0);
    HKEY root = nullptr;
    EXPECT_EQ(ntregy_connect_remote(host, HKEY_LOCAL_MACHINE, &root), 0);
    // The root from a remote connection is a handle of its own, and the caller closes it.
    EXPECT_EQ(ntregy_close_key(root), 0);
}

TEST_F(NtregyTest, AdminsArePrivilegedByTheHostValue) {
    char host[64] = {};
    ASSERT_EQ(sid_account_domain_name(host, sizeof(host)), 1);
    // The computer name is cut to 15 characters before it is hashed, so a longer host name gives
    // the same value name as its first 15 characters.
    std::string computer(host, strnlen(host, 15));
    // The hash is written as a signed number, so a hash with its top bit set gives a minus sign:
    // 0xFFFFFFFF would end the name in "_-1". Printing it unsigned would name another value.
    std::string name =
        "AdminsArePrivileged_" + std::to_string(static_cast<int32_t>(phash_str_hash_fn(computer.c_str())));
    uint32_t one = 1;
    ASSERT_EQ(
        ntregy_create_value(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), name.c_str(), &one, 4, REG_DWORD, nullptr), 0);
    EXPECT_EQ(ntregy_admins_are_privileged(), 1);
    // The answer is kept for the life of the process.
    uint32_t zero = 0;
    ASSERT_EQ(
        ntregy_create_value(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), name.c_str(), &zero, 4, REG_DWORD, nullptr),
        0);
    // Still 1 although the stored value is now 0: the first answer stands. A test that needs the
    // other answer cannot get it after this call in the same process.
    EXPECT_EQ(ntregy_admins_are_privileged(), 1);
    // The other privilege question has its own answer and does not follow the value set for the
    // administrators.
    EXPECT_EQ(ntregy_tvgroup_is_privileged(), 0);
}

TEST_F(NtregyTest, AdminsAreNotPrivilegedWithoutTheValue) {
    // The generic row does not count: only the value named for this host.
    uint32_t one = 1;
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_ADMINS_ARE_PRIVILEGED, &one, nullptr), 0);
    // The stored 1 has no effect here, because the check reads the name that ends in the host's
    // hash.
    EXPECT_EQ(ntregy_admins_are_privileged(), 0);
}

TEST_F(NtregyTest, RegistryPasswordAndServerType) {
    char buf[16];
    EXPECT_EQ(ntregy_get_rgy_passwd(buf, sizeof(buf), nullptr), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(ntregy_set_rgy_passwd("s3cret", nullptr), 0);
    ASSERT_EQ(ntregy_get_rgy_passwd(buf, sizeof(buf), nullptr), 0);
    EXPECT_STREQ(buf, "s3cret");
    char tiny[4];
    // "s3cret" needs 7 bytes with its terminator. A 4-byte buffer gives ERROR_MORE_DATA instead of
    // a cut password.
    EXPECT_EQ(ntregy_get_rgy_passwd(tiny, sizeof(tiny), nullptr), ERROR_MORE_DATA);

    // Deleting a server type that was not set succeeds, unlike ntregy_del_param, which reports
    // ERROR_FILE_NOT_FOUND for a missing value.
    EXPECT_EQ(ntregy_del_rgy_svrtype(nullptr), 0);
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_SERVER_TYPE, "client", nullptr), 0);
    EXPECT_EQ(ntregy_del_rgy_svrtype(nullptr), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_SERVER_TYPE), "<2>");
}

TEST_F(NtregyTest, TorvaneTreeIsDeletedUpToTheSoftwareKey) {
    ASSERT_EQ(ntregy_set_rgy_passwd("pw", nullptr), 0);
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_HOST_DATA, "/h", nullptr), 0);
    // A second key under Software, so the test can tell whether the deletion stops at the
    // product's own branch.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "Software\\Other", "x", "1", 2, REG_SZ, nullptr), 0);
    EXPECT_EQ(ntregy_del_torvane_tree(nullptr), 0);
    HKEY k = nullptr;
    EXPECT_EQ(ntregy_get_handle(HKEY_LOCAL_MACHINE, "Software\\Orvel", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(ntregy_get_handle(HKEY_LOCAL_MACHINE, "Software\\Other", KEY_READ, &k), 0);
    ntregy_close_key(k);
    // Nothing left to delete is no failure.
    EXPECT_EQ(ntregy_del_torvane_tree(nullptr), 0);
}

TEST_F(NtregyTest, TorvaneTreeStopsAtAKeyStillInUse) {
    ASSERT_EQ(ntregy_set_rgy_passwd("pw", nullptr), 0);
    // Gives Software\Orvel a subkey outside the Torvane tree. The upward deletion must stop there,
    // since a key with subkeys cannot be deleted.
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "Software\\Orvel\\OtherProduct", "x", "1", 2, REG_SZ, nullptr),
              0);
    // Stopping at a key that is still used counts as success, so 0 does not mean that
    // Software\Orvel is gone.
    EXPECT_EQ(ntregy_del_torvane_tree(nullptr), 0);
    HKEY k = nullptr;
    EXPECT_EQ(ntregy_get_handle(HKEY_LOCAL_MACHINE, "Software\\Orvel\\Torvane", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(ntregy_get_handle(HKEY_LOCAL_MACHINE, "Software\\Orvel\\OtherProduct", KEY_READ, &k), 0);
    ntregy_close_key(k);
}

// ---------------------------------------------------------------------------
// Driver parameters.
// ---------------------------------------------------------------------------

struct tavo_default {
    int index;
    uint32_t number;
    // A non-null text marks a string parameter; with null the row is a number, and `number` holds
    // the expected default.
    const char* text;
};

// Needs one row for an index from 0 to the last driver parameter. The test below compares the row
// count with NTREGY_TAVO_COUNT, so a new parameter fails it until its default is added here.
const tavo_default kDefaults[] = {
    {0, 1, nullptr},
    {1, 16384, nullptr},
    {2, 4096, nullptr},
    {3, 1, nullptr},
    {4, 0, nullptr},
    {5, 0, nullptr},
    {6, 1, nullptr},
    {7, 1, nullptr},
    {8, 0, nullptr},
    {9, 0, nullptr},
    {10, 40, nullptr},
    {11, 300, nullptr},
    {12, 1, nullptr},
    {13, 200, nullptr},
    {14, 30, nullptr},
    {15, 0, nullptr},
    {16, 1, nullptr},
    {17, 1, nullptr},
    {18, 1, nullptr},
    {19, 1, nullptr},
    {20, 0, nullptr},
    {21, 0, "@@"},
    {22, 0, "\\DosDevices\\C:\\tavologs"},
    {23, 1, nullptr},
    {24, 371, nullptr},
    {25, 0, "M"},
    {26, 0, nullptr},
    {27, 0, nullptr},
    {28, 0, "view"},
    {29, 0, "C:\\tavologs"},
    {30, 1, nullptr},
    {31, 60, nullptr},
    {32, 0, nullptr},
    {33, 7200, nullptr},
    {34, 0, nullptr},
    {35, 172800, nullptr},
    {36, 0, nullptr},
    {37, 0, nullptr},
    {38, 0, nullptr},
    {39, 0, nullptr},
    {40, 0, nullptr},
    {41, 0, nullptr},
    {42, 0, nullptr},
    {43, 0, nullptr},
    {44, 100, nullptr},
    {45, 40, nullptr},
    {46, 160000, nullptr},
    {47, 100000, nullptr},
    {48, 3600, nullptr},
    {49, 0, nullptr},
    {50, 0, nullptr},
    {51, 1, nullptr},
    {52, 0, "@@"},
    {53, 0, nullptr},
    {54, 0, "R"},
    {55, 0, "kesto"},
    {56, 10, nullptr},
};

TEST_F(NtregyTest, DriverParametersGiveTheirDefaultsWhenNothingIsStored) {
    ASSERT_EQ(std::size(kDefaults), static_cast<size_t>(NTREGY_TAVO_COUNT));
    for (const auto& row : kDefaults) {
        char buf[64] = {};
        uint32_t size = sizeof(buf);
        ASSERT_EQ(ntregy_get_tavo_param(row.index, buf, &size, nullptr), 0) << row.index;
        // The default is fetched a second way, without the registry, and must agree with what the
        // read above fell back to.
        char def[64] = {};
        ASSERT_EQ(ntregy_get_default_param(row.index, def, sizeof(def)), 0) << row.index;
        if (row.text != nullptr) {
            EXPECT_EQ(ntregy_get_tavo_datatype(row.index), static_cast<uint32_t>(REG_SZ)) << row.index;
            EXPECT_STREQ(buf, row.text) << row.index;
            // The size of a string default counts its terminator, just as for a stored string:
            // "view" gives 5.
            EXPECT_EQ(size, strlen(row.text) + 1) << row.index;
            EXPECT_STREQ(def, row.text) << row.index;
        } else {
            EXPECT_EQ(ntregy_get_tavo_datatype(row.index), static_cast<uint32_t>(REG_DWORD)) << row.index;
            uint32_t v;
            // The bytes are copied out because a char array need not be aligned for a uint32_t.
            memcpy(&v, buf, 4);
            EXPECT_EQ(v, row.number) << row.index;
            EXPECT_EQ(size, 4u) << row.index;
            memcpy(&v, def, 4);
            EXPECT_EQ(v, row.number) << row.index;
        }
    }
    // Nothing was written by reading.
    EXPECT_EQ(read_file("HKLM.reg"), "");
}

TEST_F(NtregyTest, StoredDriverParametersWin) {
    // For a driver number the value itself travels in the pointer argument, not its address. The
    // null pointer here means the number 0; passing &v would store part of an address.
    ASSERT_EQ(ntregy_set_tavo_param(NTREGY_TAVO_CIFLAG, reinterpret_cast<const void*>(uintptr_t{0}), nullptr), 0);
    ASSERT_EQ(ntregy_set_tavo_param(NTREGY_TAVO_VIEW_NETNAME, "views", nullptr), 0);
    // Starts at 7 so that the 0 read back must come from the stored value and not from an
    // untouched variable.
    uint32_t v = 7, size = 4;
    ASSERT_EQ(ntregy_get_tavo_param(NTREGY_TAVO_CIFLAG, &v, &size, nullptr), 0);
    EXPECT_EQ(v, 0u);
    char buf[50];
    size = sizeof(buf);
    ASSERT_EQ(ntregy_get_tavo_param(NTREGY_TAVO_VIEW_NETNAME, buf, &size, nullptr), 0);
    EXPECT_STREQ(buf, "views");
    EXPECT_NE(read_file("HKLM.reg").find("[SYSTEM\\CurrentControlSet\\Services\\tavo\\Parameters]"), std::string::npos);
    // Deleting brings the default back.
    ASSERT_EQ(ntregy_del_tavo_param(NTREGY_TAVO_VIEW_NETNAME), 0);
    // The previous read left the length of "views" in size, so the full capacity is restored
    // before the default is read.
    size = sizeof(buf);
    ASSERT_EQ(ntregy_get_tavo_param(NTREGY_TAVO_VIEW_NETNAME, buf, &size, nullptr), 0);
    EXPECT_STREQ(buf, "view");
}

TEST_F(NtregyTest, XnsuffixCannotBeSet) {
    EXPECT_EQ(ntregy_set_tavo_param(NTREGY_TAVO_XNSUFFIX, "##", nullptr), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(read_file("HKLM.reg"), "");
    // Asking for the default of this parameter succeeds but stores nothing, while setting it is an
    // error. The empty hive after both calls shows that neither wrote.
    EXPECT_EQ(ntregy_default_tavo_param(NTREGY_TAVO_XNSUFFIX, nullptr), 0);
    EXPECT_EQ(read_file("HKLM.reg"), "");
}

TEST_F(NtregyTest, DefaultsAreWrittenOnRequest) {
    ASSERT_EQ(ntregy_default_tavo_param(NTREGY_TAVO_HUBDWKP, nullptr), 0);
    ASSERT_EQ(ntregy_default_tavo_param(NTREGY_TAVO_KESTO_NETNAME, nullptr), 0);
    std::string text = read_file("HKLM.reg");
    // 371 is 0x173, so the default is stored as dword:00000173.
    EXPECT_NE(text.find("\"hubdwkp\"=dword:00000173"), std::string::npos) << text;
    EXPECT_NE(text.find("\"kesto_netname\"=\"kesto\""), std::string::npos) << text;
    const int in_set[] = {1,  2,  10, 11, 12, 13, 14, 16, 22, 23, 24, 25, 26, 28, 29, 30,
                          31, 33, 42, 43, 44, 45, 46, 47, 49, 50, 52, 53, 54, 55, 56};
    int count = 0;
    // The loop runs one index past either end, so out-of-range indexes must give 0. The total of
    // 31 and the check of the listed members below together fix the exact set: an extra index
    // would raise the total, and a missing one fails by name.
    for (int i = -1; i <= NTREGY_TAVO_COUNT; ++i) count += ntregy_should_install_default_tavo_param(i);
    EXPECT_EQ(count, static_cast<int>(std::size(in_set)));
    for (int i : in_set) EXPECT_EQ(ntregy_should_install_default_tavo_param(i), 1) << i;
}

TEST_F(NtregyTest, DriverParameterBuffersAndIndexes) {
    char small[3];
    uint32_t size = sizeof(small);
    EXPECT_EQ(ntregy_get_tavo_param(NTREGY_TAVO_KESTO_NETNAME, small, &size, nullptr), ERROR_MORE_DATA);
    // When the buffer is too small, size returns what is needed: "kesto" and its terminator take 6
    // bytes. A caller can allocate that and try again.
    EXPECT_EQ(size, 6u);
    // This function reports failure as a plain 1 and not as a Windows error code. It does so for a
    // string that does not fit, for a 4-byte number in 3 bytes and for an index past the table.
    EXPECT_EQ(ntregy_get_default_param(NTREGY_TAVO_KESTO_NETNAME, small, sizeof(small)), 1);
    EXPECT_EQ(ntregy_get_default_param(NTREGY_TAVO_CIFLAG, small, sizeof(small)), 1);
    EXPECT_EQ(ntregy_get_default_param(NTREGY_TAVO_COUNT, small, sizeof(small)), 1);
    EXPECT_EQ(ntregy_get_tavo_param(NTREGY_TAVO_COUNT, small, &size, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ntregy_get_tavo_datatype(-1), static_cast<uint32_t>(REG_NONE));
    // The installed values have no default.
    uint32_t v = 0;
    size = 4;
    // The installed values live under their own key, InstallParameters. Without an entry the read
    // fails, where ntregy_get_tavo_param would have given a default.
    EXPECT_EQ(ntregy_get_installed_tavo_param(NTREGY_TAVO_CIFLAG, &v, &size, nullptr), ERROR_FILE_NOT_FOUND);
    uint32_t one = 1;
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\tavo\\InstallParameters",
                                  "ciflag", &one, 4, REG_DWORD, nullptr),
              0);
    EXPECT_EQ(ntregy_get_installed_tavo_param(NTREGY_TAVO_CIFLAG, &v, &size, nullptr), 0);
    EXPECT_EQ(v, 1u);
}

// ---------------------------------------------------------------------------
// Per-application values.
// ---------------------------------------------------------------------------

TEST_F(NtregyTest, ApplicationGeometryRoundTrip) {
    // A negative position must survive being stored as text, so x is -10 here.
    ASSERT_EQ(ntregy_set_app_geometry("viewer", -10, 20, 640, 480, nullptr), 0);
    long x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(ntregy_get_app_geometry("viewer", &x, &y, &w, &h, nullptr), 0);
    EXPECT_EQ(x, -10);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_NE(read_file("HKCU.reg").find("[Software\\Orvel\\Torvane\\CurrentVersion\\viewer]"), std::string::npos);
    ASSERT_EQ(ntregy_set_app_param("viewer", "Geometry", REG_SZ, "1 2 3", nullptr), 0);
    // The stored text has three numbers where four are needed. This is told apart from an
    // application with no geometry, which gives ERROR_FILE_NOT_FOUND below.
    EXPECT_EQ(ntregy_get_app_geometry("viewer", &x, &y, &w, &h, nullptr), ERROR_INVALID_DATA);
    EXPECT_EQ(ntregy_get_app_geometry("other", &x, &y, &w, &h, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(NtregyTest, ApplicationParametersByType) {
    uint32_t n = 9;
    ASSERT_EQ(ntregy_set_app_param("app", "Num", REG_DWORD, &n, nullptr), 0);
    ASSERT_EQ(ntregy_set_app_param("app", "Path", REG_EXPAND_SZ, "%HOME%", nullptr), 0);
    ASSERT_EQ(ntregy_set_app_param("app", "List", REG_MULTI_SZ, "a\0bc\0", nullptr), 0);
    // Binary data is refused: the call takes no length, and the bytes carry no end mark from which
    // it could be found.
    EXPECT_EQ(ntregy_set_app_param("app", "Bin", REG_BINARY, "x", nullptr), ERROR_INVALID_PARAMETER);
    uint32_t v = 0, size = 4;
    ASSERT_EQ(ntregy_get_app_param("app", "Num", &size, &v, nullptr), 0);
    EXPECT_EQ(v, 9u);
    char buf[16];
    size = sizeof(buf) - 1;
    ASSERT_EQ(ntregy_get_app_param("app", "List", &size, buf, nullptr), 0);
    // "a" and "bc" take 2 and 3 bytes with their terminators, and the closing zero makes 6. The
    // literal passed in supplies that last zero by itself.
    EXPECT_EQ(std::string(buf, size), std::string("a\0bc\0\0", 6));
    size = sizeof(buf);
    ASSERT_EQ(ntregy_get_app_param("app", "Path", &size, buf, nullptr), 0);
    // The text comes back with %HOME% in it; a value of the expandable type is not expanded on
    // reading.
    EXPECT_STREQ(buf, "%HOME%");
}

// ---------------------------------------------------------------------------
// Lists.
// ---------------------------------------------------------------------------

TEST_F(NtregyTest, PersistentVobList) {
    ASSERT_EQ(ntregy_add_persistent_vob("\\vob1"), 0);
    ASSERT_EQ(ntregy_add_persistent_vob("\\vob2"), 0);
    // Adding a tag that is already listed succeeds and leaves the list as it was, with the tag in
    // its old place.
    ASSERT_EQ(ntregy_add_persistent_vob("\\vob1"), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PERSISTENT_VOBS), "\\vob1,\\vob2");
    // Case matters.
    ASSERT_EQ(ntregy_add_persistent_vob("\\VOB1"), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PERSISTENT_VOBS), "\\vob1,\\vob2,\\VOB1");
    ASSERT_EQ(ntregy_remove_persistent_vob("\\VOB1"), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PERSISTENT_VOBS), "\\vob1,\\vob2");
    ASSERT_EQ(ntregy_remove_persistent_vob("\\vob1"), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PERSISTENT_VOBS), "\\vob2");
    // Removing a tag that is not listed succeeds too.
    ASSERT_EQ(ntregy_remove_persistent_vob("\\absent"), 0);
    ASSERT_EQ(ntregy_remove_persistent_vob("\\vob2"), 0);
    // Removing the last tag leaves an empty string stored. A deleted value would read as "<2>".
    EXPECT_EQ(text_param(NTREGY_PARAM_PERSISTENT_VOBS), "");
    ASSERT_EQ(ntregy_add_persistent_vob("a"), 0);
    // A null tag clears the whole list.
    ASSERT_EQ(ntregy_remove_persistent_vob(nullptr), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PERSISTENT_VOBS), "");
    // A comma would make two items of one tag.
    EXPECT_EQ(ntregy_add_persistent_vob("a,b"), ERROR_INVALID_PARAMETER);
}

TEST_F(NtregyTest, PersistentVobListStaysUnderItsLimit) {
    std::string big(8000, 'v');
    ASSERT_EQ(ntregy_add_persistent_vob(big.c_str()), 0);
    std::string more(189, 'w');
    // 8000 + 1 for the comma + 189 = 8190.
    ASSERT_EQ(ntregy_add_persistent_vob(more.c_str()), 0);  // 8190 bytes: the most a list holds
    // One more tag would need a comma and a character, 8192 in all, so it is refused and the
    // stored list stays at its former length.
    EXPECT_EQ(ntregy_add_persistent_vob("x"), ERROR_NOT_ENOUGH_QUOTA);
    char buf[8192];
    uint32_t size = sizeof(buf) - 1;
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_PERSISTENT_VOBS, &size, buf, nullptr), 0);
    // The 8190 characters and the terminator fill the 8191 bytes offered exactly.
    EXPECT_EQ(size, 8191u);
}

TEST_F(NtregyTest, RemovingTheLastOfThreeRemovesTheCommaBeforeIt) {
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_PERSISTENT_VOBS, "a,b,c", nullptr), 0);
    // The last tag has no comma after it, so the one before it has to go. For "b" in the middle
    // one of its two commas goes, which gives "a,c" and no empty item.
    ASSERT_EQ(ntregy_remove_persistent_vob("c"), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PERSISTENT_VOBS), "a,b");
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_PERSISTENT_VOBS, "a,b,c", nullptr), 0);
    ASSERT_EQ(ntregy_remove_persistent_vob("b"), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_PERSISTENT_VOBS), "a,c");
}

TEST_F(NtregyTest, RecentViewsPutTheNewestFirstWithinTheMaximum) {
    // Adding "b" to "a,b,c" moves it to the front without a second copy. With a maximum of 3,
    // adding "d" pushes out "c"; with 2, the list is cut to "b,a"; with 0 the new view itself is
    // not kept.
    const struct {
        uint32_t max;
        const char* old;
        const char* add;
        const char* want;
    } cases[] = {
        {3, "a,b,c", "b", "b,a,c"}, {2, "a,b,c", "b", "b,a"}, {3, "", "a", "a"},
        {3, "a,b,c", "d", "d,a,b"}, {0, "a,b", "c", ""},      {1, "a", "a", "a"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_RECENTLY_USED_VIEWS_MAX_LEN, &c.max, nullptr), 0);
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_RECENTLY_USED_VIEWS, c.old, nullptr), 0);
        ASSERT_EQ(ntregy_add_to_recent_views(c.add), 0);
        EXPECT_EQ(text_param(NTREGY_PARAM_RECENTLY_USED_VIEWS), c.want) << c.max << " " << c.old << " + " << c.add;
    }
    // The last case left the list as "a", so neither name is in it; deleting an absent view still
    // succeeds.
    ASSERT_EQ(ntregy_del_from_recent_views("b"), 0);
    ASSERT_EQ(ntregy_del_from_recent_views("zz"), 0);
}

TEST_F(NtregyTest, RecentViewsMaximumDefaultsToFive) {
    for (const char* v : {"v1", "v2", "v3", "v4", "v5", "v6"}) ASSERT_EQ(ntregy_add_to_recent_views(v), 0);
    // Six views are added and the maximum is 5, so the oldest, v1, is dropped.
    EXPECT_EQ(text_param(NTREGY_PARAM_RECENTLY_USED_VIEWS), "v6,v5,v4,v3,v2");
    uint32_t max = 0, size = 4;
    ASSERT_EQ(ntregy_get_param(NTREGY_PARAM_RECENTLY_USED_VIEWS_MAX_LEN, &size, &max, nullptr), 0);
    // Reading the maximum succeeds with 5 although the test did not set it.
    EXPECT_EQ(max, 5u);
    ASSERT_EQ(ntregy_del_from_recent_views("v4"), 0);
    EXPECT_EQ(text_param(NTREGY_PARAM_RECENTLY_USED_VIEWS), "v6,v5,v3,v2");
}

// ---------------------------------------------------------------------------
// Malformed hive.
// ---------------------------------------------------------------------------

TEST_F(NtregyTest, MalformedHiveIsTracedAndReadsAsNotFound) {
    setenv("ORVEL_DEBUG_TRACE", "1", 1);
    write_file("HKLM.reg",
               "[Software\\Orvel\\Torvane\\CurrentVersion]\n"
               "\"ProductHome\"=\"/opt/orvel\n"
               "\"HostData\"=\"/var/opt/orvel\"\n"
               "\"ShmemTotalAreaSize\"=dword:\n");
    // Capture starts before the first read, because the messages are written while the hive is
    // being read.
    testing::internal::CaptureStderr();
    std::string home = text_param(NTREGY_PARAM_PRODUCT_HOME);
    std::string host = text_param(NTREGY_PARAM_HOST_DATA);
    uint32_t v = 0, size = 4;
    long shmem = ntregy_get_param(NTREGY_PARAM_SHMEM_TOTAL_AREA_SIZE, &size, &v, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(home, "<2>");
    // The malformed line before it costs just its own value: parsing resumes at the next line.
    EXPECT_EQ(host, "/var/opt/orvel");
    EXPECT_EQ(shmem, ERROR_FILE_NOT_FOUND);
    EXPECT_NE(err.find("RuVaviR(pid: "), std::string::npos) << err;
    EXPECT_NE(err.find("HKLM.reg: line 2: malformed value"), std::string::npos) << err;
    EXPECT_NE(err.find("line 4"), std::string::npos) << err;
}

}  // namespace
