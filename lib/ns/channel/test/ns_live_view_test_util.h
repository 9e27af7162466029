// The agent's driver threads serving a registered view's request channel to
// the stand-in driver over NameDb's view database, and the fake remote server
// holding the contents of the version that "d/f.c" selects.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ns/channel/ns_tavo_request_handler.h"
#include "lib/ns/cache/test/ns_name_test_util.h"
#include "tools/tavod/tavod_harness.h"
#include "testing/fake_server/fake_server.h"

namespace ns_testing {

class LiveView : public NameDb {
protected:
    // After NameDb::SetUp: tavod runs, the view "vw1" (its cleartext cache
    // at cache_root) is registered with the VOB "vob" mounted and its paths
    // walked live, and the driver threads, which take ns_lock themselves,
    // serve its channel. pool_threads request threads run queued requests
    // (background ones need two).
    void start_live(const std::string& cache_root, int pool_threads = 1);
    // Stops the driver threads and tavod; the test holds ns_lock again.
    void stop_live();

    kxagent_testing::TempHome home_;
    kxagent_testing::TempDir registry_;
    std::unique_ptr<tavod_harness::driver> driver_;
    std::unique_ptr<KXAgent_View> view_;
    KXAgent_TAVO_Request_Handler* handler_ = nullptr;
};

// The remote server holding "f.c" of "/vobs/src" as version 6, the agent
// logged in to it and online.
class CleartextServer {
public:
    void start();
    void stop();
    // The cleartext fetches it served.
    size_t gets() const;
    orvel_testing::Fake_Remote_Server& server() { return *server_; }

private:
    std::unique_ptr<orvel_testing::Fake_Remote_Server> server_;
};

}  // namespace ns_testing
