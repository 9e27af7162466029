// The procedures that the libraries above install into the core from static
// initializers. In a static link (the release build) the initializers of a
// program's own files, like those of the libraries above the core, run
// before the core's: what this file installs before main must still be
// installed when the tests run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_conn_handler.h"
#include "lib/agentcore/test/kxagent_test_util.h"

using kxagent_testing::TempDir;
using kxagent_testing::TempHome;
using kxagent_testing::write_file;

namespace {

// Function-local, so that they exist whenever the installed procedures run.
std::string& storage() {
    static std::string dir;
    return dir;
}
std::vector<std::string>& mounted() {
    static std::vector<std::string> tags;
    return tags;
}

constexpr char k_installed_uuid[] = "installed-at-start";

[[maybe_unused]] const bool g_installed = [] {
    KXAgent_Config::set_storage_proc([] { return storage(); });
    KXAgent_Config::set_mount_proc([](const VOB_mount_info& record) {
        mounted().push_back(record.get_vob_tag());
        return tbs_status_t{0};
    });
    KXAgent_Conn_Handler_Base::set_view_uuid_proc([](KXAgent_View*) { return std::string(k_installed_uuid); });
    return true;
}();

TEST(InstallAtStart, TheStorageAndMountProceduresRemountTheRecordedVobs) {
    TempHome home;
    TempDir view;
    storage() = view.path();
    EXPECT_EQ(view / ".mounted_vobs", get_mounted_file());
    write_file(view / ".mounted_vobs",
               "/vobs/a=11111111.22223333.4444.55:66:77:88:99:aa=aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33="
               "true=false=/srv/vobs/a\n");
    EXPECT_EQ(0, KXAgent_Config::getInstance()->remount_vobs());
    EXPECT_EQ(std::vector<std::string>{"/vobs/a"}, mounted());
}

TEST(InstallAtStart, TheViewUuidProcedureNamesTheListener) {
    std::unique_ptr<KXAgent_Conn_Handler_Base> handler(KXAgent_Conn_Handler_Base::create_conn_handler(nullptr));
    ASSERT_NE(nullptr, handler);
    EXPECT_NE(std::string::npos, handler->get_listener_name().find(k_installed_uuid)) << handler->get_listener_name();
}

}  // namespace
