#include "testing/agent/agent_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace orvel_testing {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for pid until deadline: its status (exit status or 128 + signal),
// or -1 when it is still running.
int wait_until(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string agent_bin_path(const std::string& program) { return tavod_harness::bin_dir() + "/" + program; }

std::string frame_request(const std::string& document) { return std::to_string(document.size()) + "\n" + document; }

bool unframe_response(const std::string& text, std::string* document) {
    size_t eol = text.find('\n');
    if (eol == std::string::npos || eol == 0 || eol > 12) return false;
    size_t size = 0;
    for (size_t i = 0; i < eol; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        size = size * 10 + static_cast<size_t>(text[i] - '0');
    }
    if (text.size() < eol + 1 + size + 2) return false;
    if (text.compare(eol + 1 + size, 2, "0\n") != 0) return false;
    *document = text.substr(eol + 1, size);
    return true;
}

int status_of(const std::string& document) {
    const std::string key = "status-code=\"";
    size_t at = document.find(key);
    if (at == std::string::npos) return -1;
    // atoi's result is undefined beyond an int; such a status is no status.
    const char* p = document.c_str() + at + key.size();
    int status = -1;
    if (std::from_chars(p, document.c_str() + document.size(), status).ec != std::errc()) return -1;
    return status;
}

std::string child_of(const std::string& document, const std::string& name) {
    const std::string open = "<" + name + ">";
    size_t at = document.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    const size_t end = document.find("</" + name + ">", at);
    return end == std::string::npos ? "" : document.substr(at, end - at);
}

// ---- Agent_Process ----------------------------------------------------------------------

Agent_Process::~Agent_Process() {
    if (in_fd_ >= 0) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Agent_Process::start(const std::vector<std::string>& args, const std::string& stderr_path) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<std::string> words{"kesto_agent"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stderr_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    const std::string path = agent_bin_path(program_);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool Agent_Process::write_input(const std::string& text) {
    if (in_fd_ < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(in_fd_);
    in_fd_ = -1;
    return ok;
}

bool Agent_Process::read_some(Clock::time_point deadline) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
        close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    out_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Agent_Process::read_response(std::string* document, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (unframe_response(out_, document)) return true;
        if (!read_some(deadline)) return unframe_response(out_, document);
    }
}

int Agent_Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (out_fd_ >= 0 && read_some(deadline)) {}
    int status = wait_until(pid_, deadline);
    if (status >= 0) pid_ = -1;
    return status;
}

bool Agent_Process::signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

Agent_Run run_agent(const std::vector<std::string>& args, const std::string& input, std::chrono::milliseconds timeout) {
    Agent_Run run;
    Agent_Process agent;
    if (!agent.start(args)) return run;
    agent.write_input(input);
    run.status = agent.wait(timeout);
    run.out = agent.output();
    return run;
}

// ---- Agent_Harness ----------------------------------------------------------------------

Agent_Harness::Agent_Harness() {
    char pattern[] = "/tmp/agent-e2e-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    for (const char* sub : {"home", "registry", "pipes", "views"}) mkdir((dir_ + "/" + sub).c_str(), 0700);
    const char* home = getenv("HOME");
    had_home_ = home != nullptr;
    if (had_home_) saved_home_ = home;
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("ORVEL_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    setenv("ORVEL_PIPE_DIR", (dir_ + "/pipes").c_str(), 1);
}

Agent_Harness::~Agent_Harness() {
    server_.stop();
    driver_.reset();
    if (had_home_)
        setenv("HOME", saved_home_.c_str(), 1);
    else
        unsetenv("HOME");
    unsetenv("ORVEL_REGISTRY_DIR");
    unsetenv("ORVEL_PIPE_DIR");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool Agent_Harness::start(const std::string& scenario) { return start_with(scenario, {}); }

bool Agent_Harness::start_with(const std::string& scenario, const std::vector<std::string>& server_args,
                               std::chrono::milliseconds server_timeout) {
    driver_ = std::make_unique<tavod_harness::driver>();
    if (!driver_->ready()) return false;
    server_args_ = server_args;
    return start_server(scenario, server_args, server_timeout);
}

bool Agent_Harness::start_server(const std::string& scenario, std::vector<std::string> args,
                                 std::chrono::milliseconds timeout) {
    const std::string scenario_path = dir_ + "/scenario";
    {
        std::ofstream out(scenario_path);
        if (scenario.find("user ") != 0 && scenario.find("\nuser ") == std::string::npos) out << "user user secret\n";
        out << scenario << "\n";
    }
    args.insert(args.end(), {"--scenario", scenario_path, "--log", dir_ + "/server.log"});
    return server_.start(args, timeout);
}

// ---- Restarting the fake server ----

bool Agent_Harness::restart_server(const std::string& scenario) {
    const int port = server_.port();
    server_.stop();
    std::vector<std::string> args = server_args_;
    args.insert(args.end(), {"--port", std::to_string(port)});
    return start_server(scenario, args);
}

std::string Agent_Harness::path(const std::string& name) const { return dir_ + "/views/" + name; }

std::vector<std::string> Agent_Harness::server_log_lines(const std::string& text, size_t want,
                                                         const std::string& also) const {
    std::vector<std::string> found;
    for (int tries = 0; tries < 200; ++tries) {
        found.clear();
        for (const std::string& line : tavod_harness::lines(tavod_harness::slurp(dir_ + "/server.log")))
            if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) found.push_back(line);
        if (found.size() >= want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
}

std::string Agent_Harness::server_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }

std::string Agent_Harness::server_element(const std::string& online, const std::string& password) const {
    std::string element = "<server";
    if (!online.empty()) element += " online=\"" + online + "\"";
    element += "><server-url>" + xml_escape(server_url()) + "</server-url><username>user</username><password>" +
               xml_escape(password) + "</password></server>";
    return element;
}

std::string Agent_Harness::mkview_request(const std::string& uuid, const std::string& server_tag,
                                          const std::string& cache_dir, const std::string& password) const {
    return "<MkView version=\"1\"><view-uuid>" + uuid + "</view-uuid><view-type>dynamic</view-type>" +
           "<cltxt-cache-dir>" + xml_escape(cache_dir) + "</cltxt-cache-dir><server-tag>" + server_tag +
           "</server-tag><text-mode>unix</text-mode>" + server_element("", password) + "</MkView>";
}

std::string Agent_Harness::startview_request(const std::string& online) const {
    return "<StartView version=\"1\">" + server_element(online) + "</StartView>";
}

std::unique_ptr<Agent_Process> Agent_Harness::start_agent(const std::string& storage, const std::string& request,
                                                          std::string* response,
                                                          const std::vector<std::string>& extra) {
    auto agent = std::make_unique<Agent_Process>(agent_program_);
    std::vector<std::string> args{storage};
    args.insert(args.end(), extra.begin(), extra.end());
    response->clear();
    if (!agent->start(args, storage + ".stderr")) return agent;
    agent->write_input(frame_request(request));
    agent->read_response(response);
    return agent;
}

}  // namespace orvel_testing
