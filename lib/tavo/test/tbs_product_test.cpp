// The product's directories, components, test fixes, logs and version lines,
// on a product home of the test's own (named in a registry of the test's own).
#include "lib/tavo/tbs_product.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/tbs/tbs_status.h"
#include "lib/nt/ntregy.h"
#include "tools/tavod/tavod_harness.h"
#include "testing/message_capture.h"

namespace {

namespace fs = std::filesystem;
using orvel_testing::MessageCapture;

// Everything a test writes lies below root. The home sits two levels down, at root/opt/orvel, so
// that the common directory expected beside it, root/opt/common, still falls inside the tree that
// TearDown removes.
class Product : public ::testing::Test {
protected:
    std::string root, home;
    // A member, so it is in place before SetUp and the test body run. The component test for 0x40
    // relies on it to find no device that opens.
    tavod_harness::device_dir no_driver;
    char buf[KS_PATH_BUF_SIZE];

    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tbs-product-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        home = root + "/opt/orvel";
        fs::create_directories(home + "/var/log");
        fs::create_directories(home + "/bin");
        fs::create_directories(root + "/registry");
        // Must come before ntregy_set_param, or the product home would be written to whatever
        // registry the environment named before. The last argument makes setenv replace the value
        // left by an earlier test.
        setenv("ORVEL_REGISTRY_DIR", (root + "/registry").c_str(), 1);
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_PRODUCT_HOME, home.c_str(), nullptr), 0);
    }
    // GoogleTest calls this even after a fatal failure in SetUp. If mkdtemp failed, root is still
    // empty and remove_all finds nothing to remove; the error_code overload keeps a failed removal
    // from throwing.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Leaves a one-byte file with no execute permission, which is enough for a program to count as
    // present. The parent directory must already exist, since ofstream makes none and a failed
    // open goes unnoticed here.
    void touch(const std::string& rel) { std::ofstream(home + "/" + rel).put('x'); }
    // The number is passed by address, whereas the home in SetUp is passed as the string itself. A
    // failed ASSERT returns only from this helper, so the test body would carry on.
    void set_config(uint32_t value) {
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_INSTALL_CONFIGURATION, &value, nullptr), 0);
    }
};

TEST_F(Product, DirectoriesLieBelowHomeAndHostData) {
    // A null leaf and an empty one both name the directory itself, with no slash at the end: null
    // gives home/bin, "" gives home/lib. Most of these directories are never created, so the names
    // are expected whether or not the path exists.
    struct {
        char* (*fn)(char*, const char*);
        const char* leaf;
        std::string want;
    } cases[] = {
        {tbs_product_server_dir, "kesto_dumper_1", home + "/bin/kesto_dumper_1"},
        {tbs_product_tool_dir, nullptr, home + "/bin"},
        {tbs_product_script_dir, "s", home + "/bin/s"},
        {tbs_product_etc_dir, "e", home + "/etc/e"},
        {tbs_product_utils_dir, "u", home + "/etc/utils/u"},
        {tbs_product_library_dir, "", home + "/lib"},
        {tbs_product_config_dir, "c", home + "/config/c"},
        {tbs_product_ui_config_dir, "c", home + "/config/ui/c"},
        {tbs_product_ui_uid_dir, "x", home + "/lib/X11/uid/x"},
        {tbs_product_mgrs_dir, "m", home + "/lib/mgrs/m"},
        {tbs_product_common_dir, "k", root + "/opt/common/k"},
        {tbs_product_host_priv_dir, "p", home + "/var/p"},
        {tbs_product_rgy_dir, "r", home + "/var/rgy/r"},
        {tbs_product_log_dir, nullptr, home + "/var/log"},
        {tbs_product_cache_dir, "c", home + "/var/cache/c"},
        {tbs_product_host_config_dir, "h", home + "/var/config/h"},
        {tbs_product_tool_dir_quoted, "t", home + "/bin/t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.fn(buf, c.leaf)), c.want);
    }
    EXPECT_EQ(std::string(tbs_product_dir(buf, "a", "b")), home + "/a/b");
    EXPECT_EQ(std::string(tbs_product_logfile_pn(buf)), home + "/var/log/error_log");
    EXPECT_STREQ(tbs_product_name(), "Torvane");
    EXPECT_STREQ(tbs_product_version(), "8.0.1.8");
}

TEST_F(Product, ComponentsNeedTheirProgramsAndTheirConfigurationBits) {
    // No "InstallConfiguration": every component whose programs exist.
    EXPECT_EQ(tbs_product_comp_test(0x1 | 0x2 | 0x800 | 0x1000), 0x800u | 0x1000u);
    touch("bin/orvel_base_server");
    touch("bin/orvel_vob_server");
    touch("bin/orvel_cmd");
    // The three programs bring in 0x1, 0x2 and 0x100; 0x4 and 0x20 stay out because something they
    // need is still absent.
    EXPECT_EQ(tbs_product_comp_test(0x1 | 0x2 | 0x4 | 0x20 | 0x100), 0x1u | 0x2u | 0x100u);
    EXPECT_EQ(tbs_product_comp_test(0x40), 0u);  // no driver device opens

    // Now the configuration narrows the answer as well: 0x100 drops out although its program is
    // still there, and 0x1000 although it needs none. The next value swaps the picture, which also
    // shows that the setting is read afresh on each call.
    set_config(1u << 5 | 1u << 7);
    EXPECT_EQ(tbs_product_comp_test(0x1 | 0x2 | 0x100 | 0x800 | 0x1000), 0x1u | 0x2u | 0x800u);
    set_config(1u << 4 | 1u << 8);
    EXPECT_EQ(tbs_product_comp_test(0x1 | 0x100 | 0x800 | 0x1000), 0x100u | 0x1000u);
}

TEST_F(Product, HotfixesAndMonitorInformation) {
    MessageCapture capture;
    tbs_product_list_hotfixes();
    EXPECT_EQ(capture.text(), "");
    fs::create_directories(home + "/doc/testfix");
    // An existing but empty directory prints nothing, not even the heading.
    tbs_product_list_hotfixes();
    EXPECT_EQ(capture.text(), "");
    touch("doc/testfix/fix1");
    touch("doc/testfix/fix2");
    tbs_product_list_hotfixes();
    std::string text = capture.text();
    // Position 0 means the heading comes first. The fixes are looked up separately because
    // directory order is not fixed, and the "." entry must not be listed as a fix.
    EXPECT_EQ(text.find("Testfixes detected:\n"), 0u) << text;
    EXPECT_NE(text.find("\tfix1\n"), std::string::npos);
    EXPECT_NE(text.find("\tfix2\n"), std::string::npos);
    EXPECT_EQ(text.find("\t.\n"), std::string::npos);

    // The capture accumulates, so without this the fix list would still be in the text compared
    // with "".
    capture.clear();
    tbs_product_list_monitor();  // no monitoring product here
    EXPECT_EQ(capture.text(), "");
}

TEST_F(Product, InternalErrorsGoToTheEventLog) {
    // Starts null so that finding stderr afterwards proves the call filled it in.
    FILE* stream = nullptr;
    tbs_log_int_error("ns", _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED, "cache.c", 42, &stream, "lookup",
                      "no memory");
    EXPECT_EQ(stream, stderr);
    imsg_end_log();  // the caller took the stream
    std::string events = tavod_harness::slurp(home + "/var/log/events.log");
    // One call leaves two kinds of record: an information record with the source file and line,
    // and an error record with the formatted message.
    EXPECT_NE(events.find(" information category=8 id=1024 user="), std::string::npos) << events;
    EXPECT_NE(events.find("Internal Error detected in \"cache.c\" line 42"), std::string::npos) << events;
    EXPECT_NE(events.find("error category=8 id=1024"), std::string::npos) << events;
    EXPECT_NE(events.find("Operation \"lookup\" failed: no memory."), std::string::npos) << events;

    tbs_log_access_failure("view", _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_ACCESS, "/v/f", "denied");
    events = tavod_harness::slurp(home + "/var/log/events.log");
    EXPECT_NE(events.find("Unable to access \"/v/f\": denied."), std::string::npos) << events;
}

TEST_F(Product, InternalErrorsReachAnInstalledProcedure) {
    MessageCapture capture;
    // With a null stream pointer no stream is handed back, so there is no imsg_end_log to call
    // here; the notice and both messages arrive in the capture.
    tbs_log_int_error("ns", _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED, "cache.c", 42, nullptr, "lookup",
                      "no memory");
    std::string text = capture.text();
    EXPECT_NE(text.find("INTERNAL ERROR detected and logged with the NT Event Service.\n"
                        "See the Event Viewer for the error message.\n"),
              std::string::npos);
    EXPECT_NE(text.find("Internal Error detected in \"cache.c\" line 42"), std::string::npos) << text;
    EXPECT_NE(text.find("Operation \"lookup\" failed: no memory."), std::string::npos) << text;
}

TEST_F(Product, ViewInteropIsOneOrZero) {
    EXPECT_EQ(tbs_product_view_interop(), 0);
    // The 0 returned here is the status of the call, not the setting. Any nonzero value, here 7,
    // reads back as 1.
    EXPECT_EQ(tbs_product_set_view_interop(7), 0);
    EXPECT_EQ(tbs_product_view_interop(), 1);
    EXPECT_EQ(tbs_product_set_view_interop(0), 0);
    EXPECT_EQ(tbs_product_view_interop(), 0);
}

TEST(ProductVersion, LinesOfBothLibraries) {
    char line[128];
    tbs_version_string(line);
    EXPECT_STREQ(line, "vuvuzovirid                       8.0.1.8 (Tue Sep 19 02:12:19 2017)\n");
    kesto_xdr_version_string(line);
    EXPECT_STREQ(line, "libkestoxdr                       8.0.1.8 (Mon Sep 18 23:09:12 2017)\n");
    MessageCapture capture;
    tbs_version_banner();
    kesto_xdr_version_banner();
    EXPECT_NE(capture.text().find("vuvuzovirid"), std::string::npos);
    EXPECT_NE(capture.text().find("libkestoxdr"), std::string::npos);
}

}  // namespace
