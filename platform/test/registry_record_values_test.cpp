// The registry's hive file, which every later call reads back: each field of
// an entry (a key's name, a value's name, a text value's bytes, an item of a
// list) given each value of testing/record_values.h. The call that would
// store it refuses it, and the hive file stays as it was, or the next read
// of the file gives back what was written, byte for byte.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testing/record_values.h"

using orvel_testing::k_record_values;
using orvel_testing::Record_Value;

namespace {

std::string read_hive(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RegistryRecordValues : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/registry_values.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("ORVEL_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A value of the key at path given: 0 and its bytes, or the status.
    LONG query(const std::string& path, const std::string& name, DWORD* type, std::string* data) {
        HKEY k = nullptr;
        LONG st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k);
        if (st != 0) return st;
        std::string buf(8192, '\0');
        DWORD size = static_cast<DWORD>(buf.size());
        st = RegQueryValueExA(k, name.c_str(), nullptr, type, reinterpret_cast<BYTE*>(buf.data()), &size);
        RegCloseKey(k);
        if (st == 0) data->assign(buf.data(), size);
        return st;
    }

    LONG set(const std::string& path, const std::string& name, DWORD type, const std::string& data) {
        HKEY k = nullptr;
        LONG st =
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        if (st != 0) return st;
        st = RegSetValueExA(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size()));
        RegCloseKey(k);
        return st;
    }

    std::string hive() const { return dir_ + "/HKLM.reg"; }

    std::string dir_;
};

TEST_F(RegistryRecordValues, EveryFieldIsRefusedOrReadBackAsWritten) {
    struct Field {
        const char* name;
        const char* head;
        const char* tail;
        // A name the calls take as a C string, which holds no NUL byte.
        bool c_string;
        // Stores text; the key, the value's name, its type and bytes that a
        // read must give back.
        std::function<void(const std::string& text, std::string* key, std::string* value, DWORD* type,
                           std::string* data)>
            place;
    } const fields[] = {
        {"a key's name", "Vie", "ws", true,
         [](const std::string& text, std::string* key, std::string* value, DWORD* type, std::string* data) {
             *key = "Software\\Orvel\\" + text;
             *value = "Tag";
             *type = REG_SZ;
             *data = std::string("vw1\0", 4);
         }},
        {"a value's name", "Ta", "g", true,
         [](const std::string& text, std::string* key, std::string* value, DWORD* type, std::string* data) {
             *key = "Software\\Orvel";
             *value = text;
             *type = REG_SZ;
             *data = std::string("vw1\0", 4);
         }},
        {"a text", "/views/vw", "1", false,
         [](const std::string& text, std::string* key, std::string* value, DWORD* type, std::string* data) {
             *key = "Software\\Orvel";
             *value = "Tag";
             *type = REG_SZ;
             *data = text + std::string(1, '\0');
         }},
        {"an expandable text", "%HOME%/vw", "1", false,
         [](const std::string& text, std::string* key, std::string* value, DWORD* type, std::string* data) {
             *key = "Software\\Orvel";
             *value = "Home";
             *type = REG_EXPAND_SZ;
             *data = text + std::string(1, '\0');
         }},
        {"an item of a list", "vw", "1", false,
         [](const std::string& text, std::string* key, std::string* value, DWORD* type, std::string* data) {
             *key = "Software\\Orvel";
             *value = "Tags";
             *type = REG_MULTI_SZ;
             *data = "vw0" + std::string(1, '\0') + text + std::string(2, '\0');
         }},
    };
    for (const auto& field : fields) {
        for (const Record_Value& v : k_record_values) {
            const std::string text = v.make(field.head, field.tail);
            SCOPED_TRACE(std::string(field.name) + ", " + v.label + ": " + testing::PrintToString(text));
            if (field.c_string && text.find('\0') != std::string::npos) continue;
            std::string key, value, data;
            DWORD type = 0;
            field.place(text, &key, &value, &type, &data);
            const std::string before = read_hive(hive());
            const LONG st = set(key, value, type, data);
            if (st != 0) {
                EXPECT_EQ(before, read_hive(hive()));
                continue;
            }
            DWORD got_type = 0;
            std::string got;
            ASSERT_EQ(0, query(key, value, &got_type, &got));
            EXPECT_EQ(type, got_type);
            EXPECT_EQ(data, got);
            // The key's name is as it was given, in the file too.
            if (std::string(field.name) == "a key's name") {
                HKEY k = nullptr;
                ASSERT_EQ(0, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Orvel", 0, KEY_READ, &k));
                std::set<std::string> names;
                for (DWORD i = 0;; ++i) {
                    char name[300];
                    DWORD size = sizeof name;
                    if (RegEnumKeyExA(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
                    names.insert(std::string(name, size));
                }
                RegCloseKey(k);
                EXPECT_EQ(1u, names.count(text));
                ASSERT_EQ(0, RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str()));
            }
        }
    }
}

}  // namespace
