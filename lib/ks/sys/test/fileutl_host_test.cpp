// Host names compared by text and by address, and this host's alternate
// names (a product home of the test's own holds the configuration).
#include "lib/ks/sys/fileutl_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/ks/sys/sysutl.h"
#include "lib/nt/ntregy.h"

namespace fs = std::filesystem;

namespace {

// Each case builds a registry directory and a product home under a fresh root_, and TearDown
// removes the whole tree, so no names file is carried over from one case to the next.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fileutl_host_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* sub : {"registry", "home/var/config", "home/var/log"}) fs::create_directories(root_ / sub);
        setenv("ORVEL_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
        // The registry directory has to be named in the environment first, so that the product
        // home is recorded in the case's own registry.
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_PRODUCT_HOME, (root_ / "home").c_str(), nullptr), 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void alt_names(const std::string& text) { std::ofstream(root_ / "home/var/config/alternate_hostnames") << text; }
    fs::path root_;
};

TEST_F(HostTest, NamesCompared) {
    std::string long_a = std::string(63, 'X') + "-one";
    std::string long_b = std::string(63, 'x') + "-two";
    const struct {
        std::string a;
        std::string b;
        int by_text;
        int by_address;
    } cases[] = {
        {"Build01", "build01", 1, 1},
        {"build01", "build01", 1, 1},
        {long_a, long_b, 1, 1},  // only the first 63 bytes count
        {"localhost", "127.0.0.1", 0, 1},
        {"LOCALHOST", "127.0.0.1", 0, 1},
        {"localhost", "no-such-host.invalid", 0, 0},
        {"no-such-host.invalid", "other-host.invalid", 0, 0},
        {"127.0.0.1", "127.0.0.2", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileutl_hostnames_equal(c.a.c_str(), c.b.c_str()), c.by_text) << c.a << " " << c.b;
        EXPECT_EQ(fileutl_hosts_equal(c.a.c_str(), c.b.c_str()), c.by_address) << c.a << " " << c.b;
    }
}

TEST_F(HostTest, OwnNameIsLocal) {
    const char* me = sysutl_myhostname();
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(fileutl_is_localhost(me), 1);
}

// The miss lasts as long as the process, so this case cannot share one with
// AlternateNamesMatchWithoutTheirNewline, which needs the file to be read.
TEST_F(HostTest, MissingNamesFileIsNotTriedAgain) {
    EXPECT_EQ(fileutl_is_localhost("alias.invalid"), 0);
    // Made after the miss: this process does not read it.
    alt_names("alias.invalid\n");
    EXPECT_EQ(fileutl_is_localhost("alias.invalid"), 0);
    EXPECT_EQ(fileutl_set_alt_hostname(), nullptr);
}

TEST_F(HostTest, AlternateNamesMatchWithoutTheirNewline) {
    alt_names("first.invalid\nAlias.Invalid\n");
    // The match is on the second line and differs in case, so the search goes past the first name
    // and ignores case.
    EXPECT_EQ(fileutl_is_localhost("alias.invalid"), 1);
    EXPECT_EQ(fileutl_is_localhost("other.invalid"), 0);
    FILE* f = fileutl_set_alt_hostname();
    ASSERT_NE(f, nullptr);
    char line[64];
    // The reader hands out names in file order with their case kept, then null at the end; the
    // handle still has to be closed by fileutl_end_alt_hostname.
    ASSERT_NE(fileutl_get_alt_hostname(f, line, sizeof(line)), nullptr);
    EXPECT_STREQ(line, "first.invalid");
    ASSERT_NE(fileutl_get_alt_hostname(f, line, sizeof(line)), nullptr);
    EXPECT_STREQ(line, "Alias.Invalid");
    EXPECT_EQ(fileutl_get_alt_hostname(f, line, sizeof(line)), nullptr);
    fileutl_end_alt_hostname(f);
}

}  // namespace
