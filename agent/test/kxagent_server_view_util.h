// Test set-up of the operations that change a view's config spec and
// restore it: a fake remote server holding the VOB "/proj" with the
// directories "src" (with a.c), "doc" and "old"; a stand-in driver with the
// view "vw1" registered, whose channel the driver threads serve; the view
// installed over a fresh view database; logged in and online. No VOB is
// mounted and no load rule cached.
//
// A test program using it registers CacheEnvironment and the pool
// (ns_testing::PoolEnvironment) as global environments.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_view.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "lib/tavo/kesto_xdr.h"
#include "tools/tavod/tavod_harness.h"

namespace kxagent_op_testing {

// The name-space caches sized once, before the pool's threads start.
class CacheEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
};

class ServerView : public qclient_testing::Remote_Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The requests of one remote procedure, in order.
    std::vector<orvel_testing::Fake_Request> calls(const char* rpc) const;
    // The cached load-rule scopes' paths, sorted.
    std::vector<std::string> cached_scopes();
    // ".config_spec" as stored.
    std::string elem_rules_file();
    // What a refused request must leave as it was, as text: the view
    // database's records by type (their oids, or their count), the view's
    // generation, its scopes (removed ones too) with their generations,
    // ".config_spec", the mount records, ".mounted_vobs" and the driver's
    // mounts.
    std::string kept_state();
    // Mounts "/proj" through the MountVob operation.
    void mount_proj();
    // The version a walk through the caches shows at path: its oid's text,
    // or the walk's error text.
    static std::string version_shown(const std::string& path);
    // With "/proj" mounted: "/proj/src/a.c" looked up (its directory read in
    // the background too), then given a new version by the server; request
    // runs with a reader that looks the file up at each invalidation of the
    // view (what it saw in *read). The new version's oid text; the
    // response, with the request's status in *status.
    std::string read_at_view_invalidation(const std::string& request, std::vector<std::string>* read, int* status,
                                          std::string* response);
    // The background work of the pool (directory reads, cleartext fetches)
    // is over.
    static void settle();

    kxadb_testing::ViewStorage storage_;
    std::unique_ptr<tavod_harness::driver> driver_;
    std::unique_ptr<KXAgent_View> view_;
};

// Over a fresh view database with its default scope: starts the stand-in
// driver, installs the view "vw1" of view_uuid with its storage, registers
// it with the driver and goes online. The server is started and logged in.
void install_server_view(kxadb_testing::ViewStorage& storage, std::unique_ptr<tavod_harness::driver>& driver,
                         std::unique_ptr<KXAgent_View>& view, const tbs_uuid_t& view_uuid);
// Drops every mount record (and so empties ".mounted_vobs").
void forget_mount_records();
// Undoes install_server_view after forgetting the mount records.
void remove_server_view(std::unique_ptr<tavod_harness::driver>& driver, std::unique_ptr<KXAgent_View>& view);

// The scopes' paths, sorted.
std::vector<std::string> paths_of(const std::vector<kesto_scope_t>& scopes);

// The message that refuses text, as whom ("The server", "The request", a
// file in quotes) names it, a name, a path or a VOB tag (what), without its
// line end; a NUL byte of the text shown as "\0".
std::string refusal_of(const std::string& whom, const std::string& text, const char* what, tbs_status_t status);

}  // namespace kxagent_op_testing
