// Process start with redirected handles, the command interpreter and the
// edit-and-apply loop.
#include "lib/ks/sys/sysutl_proc.h"
#include "lib/ks/sys/imsg_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/ks/sys/clp.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/sys/fileutl_resolve.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/sys/sysutl_int.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntutil.h"

extern char** environ;

namespace {

enum {
    MSG_CANT_EXEC = 0,
    MSG_LINE = 10,
    MSG_OP_FAILED = 21,
    MSG_EDITOR_STATUS = 30,
    MSG_TMPFILE = 31,
};

constexpr size_t kProgramMax = 1023;
constexpr size_t kExpandMax = 32768;
constexpr size_t kGuiBuffer = 4096;

const imsg_msg_table_t* table() { return _sysutl_ks_msg_table_adr(); }

using Clock = std::chrono::steady_clock;

// The listener's timer: running events every interval, re-armed from the
// moment each one fires.
class Ticker {
public:
    explicit Ticker(const sysutl_listener_t* l) : l_(l != nullptr && l->callback != nullptr ? l : nullptr) {}
    void event(int what, int code) const {
        if (l_ != nullptr) l_->callback(what, l_->user_data, code);
    }
    bool ticking() const { return l_ != nullptr && l_->interval > 0; }
    void arm() {
        if (ticking()) next_ = Clock::now() + std::chrono::milliseconds(l_->interval);
    }
    // Fires a due running event; the milliseconds to the next one (-1: none).
    int poll_ms() {
        if (!ticking()) return -1;
        Clock::time_point now = Clock::now();
        if (now >= next_) {
            event(SYSUTL_LISTENER_RUNNING, 0);
            arm();
            now = Clock::now();
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now).count();
        return left < 0 ? 0 : static_cast<int>(left) + 1;
    }

private:
    const sysutl_listener_t* l_;
    Clock::time_point next_{};
};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool std_fd_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A descriptor above the standard ones (a pipe made while they are closed
// could land on them).
int above_std(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

std::string env_value(const std::string& name, bool* set) {
    size_t len = 0;
    char probe[1];
    *set = nt_getenv(name.c_str(), probe, sizeof(probe), &len) != nullptr && len > 0;
    if (!*set) return std::string();
    std::string value(len, '\0');
    nt_getenv(name.c_str(), value.data(), len, nullptr);
    value.resize(std::strlen(value.c_str()));
    return value;
}

// "$NAME" and "${NAME}" of set variables, within one argument: a value never
// splits into more arguments. Unset names stay as written.
std::string expand_refs(const std::string& arg) {
    std::string out;
    for (size_t i = 0; i < arg.size();) {
        if (arg[i] == '$') {
            bool braced = i + 1 < arg.size() && arg[i + 1] == '{';
            size_t start = i + (braced ? 2 : 1);
            size_t end = start;
            auto name_char = [&](size_t k) {
                unsigned char c = static_cast<unsigned char>(arg[k]);
                return std::isalnum(c) || c == '_';
            };
            if (end < arg.size() && !std::isdigit(static_cast<unsigned char>(arg[end])))
                while (end < arg.size() && name_char(end)) ++end;
            bool closed = !braced || (end < arg.size() && arg[end] == '}');
            if (end > start && closed) {
                bool set = false;
                std::string value = env_value(arg.substr(start, end - start), &set);
                if (set) {
                    out += value;
                    i = end + (braced ? 1 : 0);
                    continue;
                }
            }
        }
        out += arg[i++];
    }
    return out;
}

// What one start runs.
struct Plan {
    std::string display;  // the command line as messages show it
    std::string program;  // the file posix_spawn runs
    std::vector<std::string> args;
};

// A command line for messages; an argument vector that clp_argv_to_string
// cannot show (a lone quote is a valid argument here) is joined plainly.
std::string display_of(char* const* argv) {
    int argc = 0;
    bool plain = false;
    for (; argv[argc] != nullptr; ++argc) {
        const char* a = argv[argc];
        size_t len = std::strlen(a);
        if ((a[0] == '"' || a[0] == '\'') && (len < 2 || a[len - 1] != a[0])) plain = true;
    }
    std::string out;
    char* text = nullptr;
    if (!plain && clp_argv_to_string(argc, argv, STG_AREA_HEAP, '\0', &text) == 0) {
        out = text;
        stg_free(text);
        return out;
    }
    for (int i = 0; i < argc; ++i) {
        if (i > 0) out += ' ';
        out += argv[i];
    }
    return out;
}

// The program file: 0 with *path, or ENOENT for a bare name found nowhere
// along PATH (posix_spawn would take it from the current directory).
int expand_program(const std::string& program, std::string* path) {
    char found[1024];
    int not_found = 0;
    fileutl_expand_prog_pn(program.c_str(), &not_found, found, sizeof(found));
    if (not_found && program.find_first_of("/\\") == std::string::npos) return ENOENT;
    *path = found;
    return 0;
}

// Builds the plan: 0, or the errno value that stops the start.
int plan_argv(const char* command, char* const* argv, Plan* plan) {
    if (command == nullptr || argv == nullptr || argv[0] == nullptr) return EINVAL;
    plan->display = display_of(argv);
    std::string program(command);
    if (program.size() > kProgramMax) program.resize(kProgramMax);
    for (int i = 0; argv[i] != nullptr; ++i) plan->args.emplace_back(argv[i]);
    return expand_program(program, &plan->program);
}

int plan_line(const char* command, Plan* plan) {
    if (command == nullptr) return EINVAL;
    std::string line(command);
    size_t first = line.find_first_not_of(" \t");
    size_t last = line.find_last_not_of(" \t");
    line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    plan->display = line;
    stg_area_t area = stg_create_area(1024);
    if (area == STG_AREA_NULL) return ENOMEM;
    int argc = 0;
    char** argv = nullptr;
    int err = 0;
    size_t total = 0;
    if (clp_parse_string(line.c_str(), area, &argc, &argv) != 0) {
        err = EINVAL;  // the parser has said why
    } else if (argc == 0) {
        err = ENOENT;
    } else {
        for (int i = 0; i < argc && err == 0; ++i) {
            plan->args.push_back(expand_refs(argv[i]));
            total += plan->args.back().size() + 1;
            if (total > kExpandMax) err = E2BIG;
        }
    }
    stg_delete_area(&area);
    if (err == 0) err = expand_program(plan->args[0], &plan->program);
    return err;
}

// posix_spawn's records, released however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the plan; 0 with *pid, or the errno value. out_fd >= 0 becomes the
// child's standard output and error; null_stdin gives it /dev/null as input.
int spawn(const Plan& plan, int out_fd, bool null_stdin, pid_t* pid) {
    SpawnSetup s;
    int rc = 0;
    if (out_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 2);
    }
    // A standard descriptor the parent lacks becomes /dev/null, so that the
    // child's first open file is not taken for its output.
    for (int fd = 0; fd < 3 && rc == 0; ++fd) {
        if (fd > 0 && out_fd >= 0) break;
        if ((fd == 0 && null_stdin) || std_fd_closed(fd))
            rc = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return rc;
    std::vector<char*> argv;
    for (const std::string& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The environment is read while no other thread changes it.
    nt_env_lock();
    rc = posix_spawn(pid, plan.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
    nt_env_unlock();
    return rc;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child, firing running events; 0 with *status, or the errno value.
int wait_child(pid_t pid, int pidfd, Ticker& ticker, int* status) {
    for (;;) {
        if (!ticker.ticking()) {
            if (waitpid(pid, status, 0) == pid) return 0;
            if (errno != EINTR) return errno;
            continue;
        }
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return 0;
        if (r < 0 && errno != EINTR) return errno;
        int ms = ticker.poll_ms();
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, ms);
        } else {
            usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000);
        }
    }
}

// GUI mode: the child's output, line by line, as output kind 0.
class OutputRelay {
public:
    void add(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            buf_[len_++] = data[i];
            if (data[i] == '\n' || len_ == kGuiBuffer - 1) flush();
        }
    }
    void flush() {
        if (len_ == 0) return;
        // The message adds its own newline.
        size_t n = len_;
        if (buf_[n - 1] == '\n') --n;
        buf_[n] = '\0';
        imsg_print(IMSG_KIND_INFO, table(), MSG_LINE, buf_);
        len_ = 0;
    }
    size_t room() const { return kGuiBuffer - 1 - len_; }

private:
    char buf_[kGuiBuffer];
    size_t len_ = 0;
};

// Reads the pipe until it ends or the child has ended (then what is left is
// drained); the child's status in *status when it was reaped here.
void relay_output(int read_fd, pid_t pid, int pidfd, Ticker& ticker, bool* reaped, int* status) {
    OutputRelay relay;
    char chunk[kGuiBuffer];
    bool child_done = false;
    for (;;) {
        int ms = ticker.poll_ms();
        int timeout = ms < 0 ? 100 : std::min(ms, 100);
        struct pollfd p[2] = {{read_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int n = poll(p, pidfd >= 0 ? 2 : 1, child_done ? 0 : timeout);
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(read_fd, chunk, relay.room());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // the end of the output, or a failed read
            relay.add(chunk, static_cast<size_t>(got));
            continue;
        }
        if (child_done) break;  // nothing more is waiting in the pipe
        if (!*reaped && waitpid(pid, status, WNOHANG) == pid) {
            *reaped = true;
            child_done = true;  // drain what it left without waiting
        }
    }
    relay.flush();
}

// The common start: the child's exit status, or -1 (errno and *error
// ENOEXEC, *sys_error the system error that stopped it).
int common_start(const char* command, int is_argv, char* const* argv, const sysutl_listener_t* listener, int* error,
                 int* sys_error) {
    tvthread_lock_guard guard(sysutl_module_mutex());
    Ticker ticker(listener);
    *sys_error = 0;

    Fd read_end, write_end;
    bool gui = imsg_in_gui() != 0;
    if (gui) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            int err = errno;
            if (error != nullptr) *error = err;
            *sys_error = err;
            imsg_print(IMSG_KIND_ERROR, table(), MSG_CANT_EXEC, "pipe()", imsg_strerror(err));
            errno = err;
            return -1;
        }
        read_end.reset(above_std(fds[0]));
        write_end.reset(above_std(fds[1]));
        if (read_end.get() < 0 || write_end.get() < 0) gui = false;
    }

    Plan plan;
    int err = is_argv ? plan_argv(command, argv, &plan) : plan_line(command, &plan);
    int result = -1;
    if (err == 0) {
        // Through the web interface the child reads no input unless asked to.
        char probe[2];
        bool null_stdin =
            ks_web_gui() && nt_getenv("TORV_DRAVO_PERLIO_PATCH", probe, sizeof(probe), nullptr) == nullptr;
        ticker.event(SYSUTL_LISTENER_START, 0);
        ticker.arm();
        pid_t pid = -1;
        err = spawn(plan, gui ? write_end.get() : -1, null_stdin, &pid);
        if (err == 0) {
            Fd pidfd(ticker.ticking() || gui ? open_pidfd(pid) : -1);
            int status = 0;
            bool reaped = false;
            if (gui) {
                write_end.reset();
                relay_output(read_end.get(), pid, pidfd.get(), ticker, &reaped, &status);
                read_end.reset();
            }
            if (!reaped) err = wait_child(pid, pidfd.get(), ticker, &status);
            if (err == 0) {
                result = exit_code(status);
            } else {
                imsg_print(IMSG_KIND_ERROR, table(), MSG_OP_FAILED, "waitpid");
            }
        }
    }
    if (err != 0) {
        *sys_error = err;
        if (error != nullptr) *error = ENOEXEC;
        imsg_print(IMSG_KIND_ERROR, table(), MSG_CANT_EXEC, plan.display.c_str(), imsg_strerror(err));
        ticker.event(SYSUTL_LISTENER_END, err);
        errno = ENOEXEC;
        return -1;
    }
    if (error != nullptr) *error = 0;
    ticker.event(SYSUTL_LISTENER_END, 0);
    return result;
}

}  // namespace

// ---- Starting and waiting ----------------------------------------------------

int sysutl_invoke_general_redirect_with_listener(int is_argv, const char* command, char* const* argv,
                                                 const sysutl_listener_t* listener, int* error) {
    int sys_error = 0;
    return common_start(command, is_argv, argv, listener, error, &sys_error);
}

int sysutl_invoke_general_redirect(int is_argv, const char* command, char* const* argv, int* error) {
    return sysutl_invoke_general_redirect_with_listener(is_argv, command, argv, nullptr, error);
}

int sysutl_system_redirect(const char* command_line, int* error) {
    return sysutl_invoke_general_redirect_with_listener(0, command_line, nullptr, nullptr, error);
}

int sysutl_system_redirect_with_listener(const char* command_line, const sysutl_listener_t* listener, int* error) {
    return sysutl_invoke_general_redirect_with_listener(0, command_line, nullptr, listener, error);
}

int sysutl_invokev_redirect(const char* program, char* const* argv, int* error) {
    return sysutl_invoke_general_redirect_with_listener(1, program, argv, nullptr, error);
}

// ---- The command interpreter -------------------------------------------------------

namespace {

struct ShellInfo {
    char path[1024];
    char name[256];
    int result;
};

ShellInfo g_shell[2];
std::once_flag g_shell_once[2];

void compute_shell(ShellInfo* info, bool ignore_var) {
    info->path[0] = '\0';
    info->result = 0;
    if (!ignore_var) {
        char value[1024];
        size_t len = 0;
        if (nt_getenv("SHELL", value, sizeof(value), &len) != nullptr && len > 0) {
            if (len - 1 > 1023) {
                info->result = 1;
            } else if (value[0] != '\0') {
                strutl_cpy_buf(info->path, value, sizeof(info->path));
                char dir[1024];
                if (fileutl_strip_leaf(value, sizeof(dir), dir, sizeof(info->name), info->name) != 0)
                    strutl_cpy_buf(info->name, value, sizeof(info->name));
            }
        }
    }
    if (info->path[0] == '\0') {
        strutl_cpy_buf(info->path, "/bin/sh", sizeof(info->path));
        strutl_cpy_buf(info->name, "sh", sizeof(info->name));
    }
}

// Starts "<shell> -c command" with no window of its own; waits when asked.
int run_shell(const char* command, bool wait) {
    if (command == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char* path = nullptr;
    const char* option = nullptr;
    sysutl_get_shell_info(&path, nullptr, &option, 1);
    Plan plan;
    plan.program = path;
    plan.args = {path, option, command};
    pid_t pid = -1;
    int err = spawn(plan, -1, false, &pid);
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (!wait) return 0;
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) return -1;
    }
    return exit_code(status);
}

}  // namespace

int sysutl_get_shell_info(const char** path, const char** name, const char** option, int ignore_shell_var) {
    int which = ignore_shell_var ? 1 : 0;
    ShellInfo* info = &g_shell[which];
    // Each setting keeps its own answer: a caller that ignores the variable
    // never gets one computed from it.
    int result = 0;  // the fallback is reported to the call that computed it
    std::call_once(g_shell_once[which], [info, which, &result] {
        tvthread_lock_guard guard(sysutl_module_mutex());
        compute_shell(info, which == 1);
        result = info->result;
    });
    if (path != nullptr) *path = info->path;
    if (name != nullptr) *name = info->name;
    if (option != nullptr) *option = "-c";
    return result;
}

int sysutl_system_no_window(const char* command) { return run_shell(command, true); }

int sysutl_invoke_no_window_no_wait(const char* command) { return run_shell(command, false); }

// ---- Editing -----------------------------------------------------------------

namespace {

int ask_yes_no(const char* question, int choices, int default_answer) {
    return imsg_prompt_yes_no(IMSG_KIND_INFO, question, choices, default_answer);
}

enum { ANSWER_YES = IMSG_YES };

// The editor's words and the path, as an argument vector in area.
char** editor_argv(const char* editor, const char* path, stg_area_t area) {
    int argc = 0;
    char** words = nullptr;
    if (clp_parse_string(editor, area, &argc, &words) != 0 || argc == 0) return nullptr;
    auto** argv = static_cast<char**>(stg_alloc(area, sizeof(char*) * (argc + 2)));
    if (argv == nullptr) return nullptr;
    for (int i = 0; i < argc; ++i) argv[i] = words[i];
    argv[argc] = const_cast<char*>(path);
    argv[argc + 1] = nullptr;
    return argv;
}

}  // namespace

int sysutl_edit_and_apply_until_ok(const char* path, const char* subsystem, const char* confirm, int confirm_default,
                                   const char* retry, int retry_default, void* user, sysutl_apply_proc_t apply) {
    char editor[1024];
    if (nt_getenv("WINEDITOR", editor, sizeof(editor), nullptr) == nullptr &&
        nt_getenv("VISUAL", editor, sizeof(editor), nullptr) == nullptr &&
        nt_getenv("EDITOR", editor, sizeof(editor), nullptr) == nullptr)
        strutl_cpy_buf(editor, "vi", sizeof(editor));
    // The file name is one argument of the editor, never part of a line that
    // an interpreter would read.
    char line[2200];
    std::snprintf(line, sizeof(line), "%s \"%s\"", editor, path != nullptr ? path : "");
    for (;;) {
        stg_area_t area = stg_create_area(1024);
        char** argv = area != STG_AREA_NULL && path != nullptr ? editor_argv(editor, path, area) : nullptr;
        int error = 0;
        int sys_error = EINVAL;
        int status = -1;
        if (argv != nullptr) status = common_start(argv[0], 1, argv, nullptr, &error, &sys_error);
        stg_delete_area(&area);
        if (status == -1) {
            imsg_print_shared(IMSG_KIND_ERROR, subsystem, table(), MSG_CANT_EXEC, line, imsg_strerror(sys_error));
            return 1;
        }
        if (status != 0) imsg_print(IMSG_KIND_WARNING, table(), MSG_EDITOR_STATUS, editor, status);
        if (confirm != nullptr && ask_yes_no(confirm, 13, confirm_default) != ANSWER_YES) return 1;
        int result = apply != nullptr ? apply(user, path) : 0;
        if (result == 0) return 0;
        if (retry == nullptr || ask_yes_no(retry, 12, retry_default) != ANSWER_YES) return result;
    }
}

int sysutl_edit_content_from_imsg_list_and_apply_until_ok(imsg_list_t* list, const char* subsystem, const char* confirm,
                                                          const char* retry, void* user, sysutl_apply_proc_t apply) {
    char path[1024];
    FILE* stream = fileutl_tmpfile_ext(nullptr, "edt", "txt", path, sizeof(path));
    if (stream == nullptr) {
        imsg_print(IMSG_KIND_ERROR, table(), MSG_TMPFILE, imsg_strerror(errno));
        return 1;
    }
    // A raise removes the file and goes on to the caller's record.
    FILE* volatile open_stream = stream;
    cl_rec rec{};
    if (const int status = PFM_CLEANUP_START(&rec, 0)) {
        if (open_stream != nullptr) std::fclose(open_stream);
        fileutl_unlink_or_warn(path);
        pfm_raise(status);
        return 0;
    }
    if (list != nullptr) imsg_list_fprint(list, stream);
    std::fclose(stream);
    open_stream = nullptr;
    int result = sysutl_edit_and_apply_until_ok(path, subsystem, confirm, ANSWER_YES, retry, ANSWER_YES, user, apply);
    pfm_cleanup_rls(&rec);
    fileutl_unlink_or_warn(path);
    return result;
}
