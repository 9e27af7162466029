// End-to-end runs of kesto_agent: the stand-in driver (tavod) and the fake
// remote server as child processes, a temporary home, registry, pipe root
// and view-storage directory named in the environment that the agents
// inherit, and kesto_agent itself as a child process that gets its start-up
// request framed on standard input and answers framed on standard output.
// Every wait is bounded, so a broken agent fails a test instead of hanging
// it. Clients reach a started agent with orvel_testing::PipeClient.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/tavod/tavod_harness.h"
#include "testing/fake_server/fake_server_process.h"

namespace orvel_testing {

// The path of a program of the build (bin/ beside the test's directory, or
// $TAVOD_BIN_DIR).
std::string agent_bin_path(const std::string& program);

// A start-up request, framed as a client tool writes it: "<size>\n" and the
// document.
std::string frame_request(const std::string& document);
// The document of a framed response ("<size>\n<document>0\n"); false when
// the text is not one.
bool unframe_response(const std::string& text, std::string* document);

// The "status-code" attribute of a response document, or -1.
int status_of(const std::string& document);
// The text of the first element of that name in a document, "" without it.
std::string child_of(const std::string& document, const std::string& name);

// One kesto_agent process.
class Agent_Process {
public:
    // program: the program of the build that start runs.
    explicit Agent_Process(std::string program = "kesto_agent") : program_(std::move(program)) {}
    // Kills a process still running (SIGKILL) and reaps it.
    ~Agent_Process();
    Agent_Process(const Agent_Process&) = delete;
    Agent_Process& operator=(const Agent_Process&) = delete;

    // Starts kesto_agent with the arguments (argument 0 is added); standard
    // input and output are pipes, standard error goes to stderr_path when
    // it is not empty. False when the program does not start.
    bool start(const std::vector<std::string>& args, const std::string& stderr_path = "");
    // Writes text to standard input and closes it (the agent reads to the end).
    bool write_input(const std::string& text);
    // Reads standard output until a whole framed response has come, the
    // agent closes it, or timeout: the document, false on time-out or a
    // broken frame.
    bool read_response(std::string* document, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Everything read from standard output so far.
    const std::string& output() const { return out_; }
    // Reads standard output to its end (bounded), then waits for the exit:
    // the exit status, 128 + the signal, or -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool signal(int sig) const;
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    bool read_some(std::chrono::steady_clock::time_point deadline);

    std::string program_;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string out_;
};

// Runs kesto_agent to its end with input on standard input: the exit status
// (-1 on time-out) and standard output.
struct Agent_Run {
    int status = -1;
    std::string out;
};
Agent_Run run_agent(const std::vector<std::string>& args, const std::string& input = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The world an agent runs in: driver, fake server, temporary directories.
class Agent_Harness {
public:
    // Sets the environment (HOME, ORVEL_REGISTRY_DIR, ORVEL_PIPE_DIR;
    // TAVO_DEVICE_DIR by the driver) and starts nothing.
    Agent_Harness();
    ~Agent_Harness();
    Agent_Harness(const Agent_Harness&) = delete;
    Agent_Harness& operator=(const Agent_Harness&) = delete;

    // Starts the driver and the fake server with a scenario text (see
    // testing/fake_server/fake_scenario_file.h); the scenario's user is
    // "user" with password "secret" unless the text names another. False
    // when either does not come up.
    bool start(const std::string& scenario = "");
    // The same with more arguments of the fake server program (such as
    // "--block-size 64 --block-pause 40" for replies that take their time).
    // A large scenario takes the fake server a while to read on a busy
    // machine: server_timeout bounds its start.
    bool start_with(const std::string& scenario, const std::vector<std::string>& server_args,
                    std::chrono::milliseconds server_timeout = std::chrono::seconds(20));

    // A new path under the harness's directory (not created).
    std::string path(const std::string& name) const;
    const std::string& dir() const { return dir_; }
    tavod_harness::driver& driver() { return *driver_; }
    Fake_Server_Process& server() { return server_; }
    std::string server_url() const;
    // The lines of the fake server's request log that hold text (and also,
    // when it is not empty). The server writes a request's line before its
    // reply leaves, so every request answered so far is there; with want,
    // this waits (bounded) until there are want of them, for requests still
    // under way.
    std::vector<std::string> server_log_lines(const std::string& text, size_t want = 0,
                                              const std::string& also = "") const;

    // The "server" element of a start-up request (with "online" when it is
    // not empty).
    std::string server_element(const std::string& online = "", const std::string& password = "secret") const;
    std::string mkview_request(const std::string& uuid, const std::string& server_tag, const std::string& cache_dir,
                               const std::string& password = "secret") const;
    std::string startview_request(const std::string& online = "true") const;

    // The program start_agent runs: kesto_agent, or a test's build of it
    // (such as kesto_agent_faults) with the same command line.
    void set_agent_program(const std::string& program) { agent_program_ = program; }
    // Starts kesto_agent on storage with the framed request and reads its
    // response (bounded): the process (its standard error in
    // "<storage>.stderr"), with the response document in *response (empty
    // when none came).
    std::unique_ptr<Agent_Process> start_agent(const std::string& storage, const std::string& request,
                                               std::string* response, const std::vector<std::string>& extra = {});

    // ---- Restarting the fake server ----
    // Stops the fake server and starts it again on the same port with
    // another scenario (a scenario that only adds statements at its end
    // keeps every identifier); sessions handed out before are gone, and the
    // log goes on. False when it does not come up.
    bool restart_server(const std::string& scenario);

private:
    bool start_server(const std::string& scenario, std::vector<std::string> args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::string dir_;
    std::string saved_home_;
    bool had_home_ = false;
    // The fake server's options given at start, kept for a restart.
    std::vector<std::string> server_args_;
    std::string agent_program_ = "kesto_agent";
    std::unique_ptr<tavod_harness::driver> driver_;
    Fake_Server_Process server_;
};

}  // namespace orvel_testing
