// The world of a whole-system run: tavod, the fake remote server and a real
// kesto_agent on temporary directories (Agent_Harness), spoken to as a client
// tool speaks to the agent (framed documents over its pipes) and as an
// application uses the view (tavoctl's commands on tavod), and watched
// through what each program shows: the driver's dumps, the server's request
// log, the agent's logs and its standard error.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_update_log_format.h"
#include "testing/agent/agent_e2e.h"
#include "testing/agent/agent_harness.h"
#include "testing/fake_server/fake_scenario.h"

namespace e2e_testing {

// What the server's request log shows of an update stream's call, and of a
// call it answered: server_lines(k_fetch_call, after, k_answered).
inline constexpr const char* k_fetch_call = orvel_testing::agent_e2e::k_fetch;
inline constexpr char k_answered[] = " status=200 ";

// A small VOB whose default scope streams it whole: a directory with two
// files and a file at its root.
inline constexpr char k_small_vob[] =
    "vob /proj\n"
    "dir /proj src\n"
    "file /proj src/a.c int a;\\n\n"
    "file /proj src/b.c int b;\\n\n"
    "file /proj top.c int top;\\n\n"
    "elemrules element * /main/LATEST\n"
    "scope Automatic /proj\n";

// The value of an attribute (the first one of that name), "" without it.
std::string attr_of(const std::string& document, const std::string& name);
// The text of the first element of that name, "" without it.
using orvel_testing::child_of;
// "Key:" padded to the update log's value column, the value and a line feed.
std::string log_line(const std::string& key, const std::string& value);

class World {
public:
    World(std::string view_uuid, std::string view_tag);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Starts the driver and the fake server with the scenario (and more
    // arguments of the server program), makes the view (MkView on a new
    // kesto_agent), turns the driver's live XSTAT on for it and mounts the
    // VOB: "" or what went wrong.
    std::string start(const std::string& scenario, const std::string& vob,
                      const std::vector<std::string>& server_args = {});
    // The server restarted with a scenario that adds statements at the end
    // of the one it had (every identifier kept); the model follows.
    bool restart_server(const std::string& scenario);
    // EndView and the agent's exit: "" or what went wrong. Nothing to do
    // when no agent runs.
    std::string end_view();
    // The sanitizer reports of the agents' standard error ("" when none).
    std::string sanitizer_reports() const;

    // ---- As a client tool ----
    // One framed request over a fresh connection: the response ("" when
    // none came within timeout_ms).
    std::string request(const std::string& document, int timeout_ms = 10000);
    // "status-code" of a response as text ("" without one).
    static std::string status(const std::string& response) { return attr_of(response, "status-code"); }
    // An Update run to its end: the response; *log (when given) the update
    // log once its trailer is written.
    std::string update(std::string* log = nullptr);
    // The log at path once it holds its trailer (bounded).
    static std::string finished_log(const std::string& path);

    // ---- As an application on the view (tavoctl's commands) ----
    // A command sent on tavod's control socket as tavoctl sends it: the
    // reply tavoctl would print, "error <its error text>" when it fails.
    std::string ctl(const std::vector<std::string>& args);
    // The tavoctl program itself (each run is a process start, slow under
    // the sanitizers): its output, "error <its standard error>" on failure.
    std::string tavoctl(const std::vector<std::string>& args) const;
    // The path of a name inside the mounted VOB as the driver serves it.
    std::string view_path(const std::string& in_vob = "") const;
    const std::string& view_root() const { return view_root_; }
    // A local file holding text, for tavoctl write.
    std::string local_file(const std::string& text);
    // The names tavoctl ls lists at path (its last word per line).
    std::vector<std::string> listed(const std::string& path);

    // ---- What the driver and the server saw ----
    // The driver's invalidation journal lines since the last call.
    std::vector<std::string> invalidations();
    // The lines of a driver dump that begin with prefix.
    std::vector<std::string> dump(const std::string& target, const std::string& prefix);
    // The lines of the server's request log holding text (and also),
    // waiting (bounded) for want of them; with want 0 it waits past the
    // log's next write first.
    std::vector<std::string> server_lines(const std::string& text, size_t want, const std::string& also = "") const;
    // Cleartext fetches of a version (by its oid in the model), as server_lines.
    size_t cltxt_gets(const std::string& in_vob, size_t want) const;

    // ---- The scenario as the server holds it ----
    const orvel_testing::Fake_Scenario& model() const { return *model_; }
    std::string version_of(const std::string& in_vob) const;
    std::string replica() const;

    orvel_testing::Agent_Harness& harness() { return harness_; }
    orvel_testing::Agent_Process* agent() { return agent_.get(); }
    const std::string& storage() const { return storage_; }
    const std::string& view_uuid() const { return uuid_; }
    const std::string& vob() const { return vob_; }

private:
    std::string uuid_;
    std::string tag_;
    std::string vob_;
    std::string view_root_;
    orvel_testing::Agent_Harness harness_;
    std::string storage_;
    std::string cache_;
    std::unique_ptr<orvel_testing::Fake_Scenario> model_;
    std::unique_ptr<orvel_testing::Agent_Process> agent_;
    int connection_ = 3000;
    int locals_ = 0;
    size_t seen_ = 0;
};

}  // namespace e2e_testing
