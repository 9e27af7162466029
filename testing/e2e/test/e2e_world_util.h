// The world of a whole-system run: tavod, the fake remote server and a real
// kesto_agent on temporary directories (Agent_Harness), spoken to as a client
// tool speaks to the agent (framed documents over its pipes) and as an
// application uses the view (tavoctl's commands on tavod), and watched
// through what each program shows: the driver's dumps, the server's request
// log, the agent's logs and its standard error.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_update_log_format.h"
#include "testing/agent/agent_e2e.h"
#include "testing/agent/agent_harness.h"
#include "testing/fake_server/fake_reply.h"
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
// The version oid tavoctl stat shows ("" without one).
std::string obj_of(const std::string& stat);

// An environment variable of the agents a story starts, for the story's run.
class Scoped_Env {
public:
    Scoped_Env(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~Scoped_Env() { unsetenv(name_); }
    Scoped_Env(const Scoped_Env&) = delete;
    Scoped_Env& operator=(const Scoped_Env&) = delete;

private:
    const char* name_;
};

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
    // The same without a restart: the statements go to the server through
    // its reply directory (--reply-dir), which takes them before it answers
    // its next request; the model follows at once. False when they could not
    // be written or do not apply.
    bool add_to_server(const std::string& reply_dir, const std::string& statements);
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
    // log once its trailer is written. document: the request, flags and all.
    std::string update(std::string* log = nullptr, const std::string& document = "<Update version=\"1\" tx-id=\"3\"/>");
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
    // waiting (bounded) for want of them (Agent_Harness::server_log_lines).
    std::vector<std::string> server_lines(const std::string& text, size_t want, const std::string& also = "") const;
    // Cleartext fetches of a version (by its oid in the model), as server_lines.
    size_t cltxt_gets(const std::string& in_vob, size_t want) const;

    // ---- The scenario as the server holds it ----
    const orvel_testing::Fake_Scenario& model() const { return *model_; }
    std::string version_of(const std::string& in_vob) const;
    std::string replica() const;
    // The generation the server's next update stream announces: one past the
    // streams it answered (a scripted one moves it on as well).
    uint32_t next_gn() const;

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

// The next call to the server (an RPC name without "Kesto_Torv::") is
// answered with text, from the reply directory dir (the server's
// --reply-dir); with cut, the connection drops after that many bytes of it.
// False when the files could not be written.
bool script_reply(const std::string& dir, const std::string& call, const std::string& text, size_t cut = SIZE_MAX);

// The parts of an update stream of the default scope of the world's VOB, as
// the fake server writes them, each a step a case may leave out, reorder or
// cut after.
class Stream {
public:
    Stream(const World& world, uint32_t gn) : world_(world), gn_(gn) {}

    Stream& begin();
    Stream& scope();
    Stream& vob();
    // Every object of the VOB as the model has it, each a step; with in_vob,
    // the object of that path inside the VOB and those under it.
    Stream& objects(const std::string& in_vob = "");
    // An object named path that carries the records of the model's object
    // in_vob; path's bytes go out as they are (a NUL byte too).
    Stream& named(const std::string& path, const std::string& in_vob);
    // The unload of an object as a model that held it had it (its parent
    // still in the world's model).
    Stream& unloaded(const orvel_testing::Fake_Object& object);
    Stream& part(const std::string& id);
    // The ends of the VOB, the scope and the operation, each a step.
    Stream& end();
    Stream& status(const std::string& code);
    // A whole well-formed stream.
    Stream& whole() { return begin().scope().vob().objects().end().status("0"); }

    std::string text(bool end_marker = true) const { return end_marker ? reply_.finish() : reply_.text(); }
    // Where each step ends in the text, in order.
    const std::vector<size_t>& step_ends() const { return ends_; }

private:
    Stream& step();
    void loaded(const std::string& path, const orvel_testing::Fake_Object& object);
    // The element of a directory version of the model (a VOB root's parent:
    // the VOB's family).
    tbs_oid_t parent_element(const tbs_oid_t& parent_version) const;

    const World& world_;
    uint32_t gn_;
    orvel_testing::Fake_Reply_Builder reply_;
    std::vector<size_t> ends_;
};

}  // namespace e2e_testing
