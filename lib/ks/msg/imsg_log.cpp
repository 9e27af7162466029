// Log destinations of the default output procedure: the event log, the log
// file and daemon output, in which the process's own standard output and
// standard error are caught through a pipe and forwarded line by line.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntsysutl.h"
#include "platform/eventlog.h"

namespace {

const char k_pipe_mark[] = "*PIPEMARK*";
const size_t k_line_max = 200;
const int k_drain_wait_ms = 5000;
const int k_max_crs = 100;
const int k_event_id = 1024;
const WORD k_default_category = 8;

// Guarded by the message lock.
HANDLE g_event_log = nullptr;
int g_event_refs = 0;
int g_log_count = 0;
FILE* g_log_dest = nullptr;
bool g_log_is_file = false;
FILE* g_saved_out = nullptr;
FILE* g_saved_err = nullptr;

std::atomic<bool> g_daemon{false};
std::atomic<WORD> g_category{k_default_category};
// Installed by a static initializer of a library above, which may run
// before this file's: constinit, so that no later construction clears it.
constinit std::atomic<imsg_log_names_proc_t> g_names_proc{nullptr};

// The lines the pipe reader has taken out of the pipe and not yet forwarded,
// and the marks it has seen. The reader never waits for the message lock:
// a printing thread that holds it while it flushes into a full pipe needs
// the reader to keep emptying the pipe.
tvthread_mutex_t g_pipe_lock = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_NOT_COUNTED);
tvthread_cond_t g_pipe_cond = TVTHREAD_COND_INITIALIZER;
// Never destroyed: the reader may still run while the process exits.
std::deque<std::string>& g_pending = *new std::deque<std::string>;
unsigned long g_marks_seen = 0;
unsigned long g_marks_sent = 0;
bool g_pipe_open = false;
tvthread_t g_reader;  // set once, before the reader can end

struct pipe_guard {
    pipe_guard() { tvthread_mutex_lock(&g_pipe_lock); }
    ~pipe_guard() { tvthread_mutex_unlock(&g_pipe_lock); }
    pipe_guard(const pipe_guard&) = delete;
    pipe_guard& operator=(const pipe_guard&) = delete;
};

bool blank_line(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

// Under the message lock.
void forward_line(const std::string& line) {
    if (g_log_count == 0) {
        imsg_report_event(imsg_nt_event_type(IMSG_KIND_WARNING), line.c_str());
    } else if (g_log_dest != nullptr) {
        imsg_fputs(line.c_str(), g_log_dest);
        imsg_fputs("\n", g_log_dest);
    }
}

// Under the message lock: forwards what the reader has collected.
void forward_pending() {
    for (;;) {
        std::deque<std::string> lines;
        {
            pipe_guard guard;
            lines.swap(g_pending);
        }
        if (lines.empty()) return;
        for (const std::string& line : lines) forward_line(line);
    }
}

// Takes one complete line out of the pipe's text.
void collect_line(std::string& line) {
    // The platform's text-mode pipe ends lines with CR LF; only a CR that is
    // there is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Another thread's unfinished line may stand before the mark.
    size_t mark = line.find(k_pipe_mark);
    if (mark != std::string::npos) {
        line.resize(mark);
        pipe_guard guard;
        if (!blank_line(line)) g_pending.push_back(line);
        ++g_marks_seen;
        tvthread_cond_broadcast(&g_pipe_cond);
    } else if (!blank_line(line)) {
        pipe_guard guard;
        g_pending.push_back(line);
    }
    line.clear();
}

bool have_pending() {
    pipe_guard guard;
    return !g_pending.empty();
}

void* pipe_reader(void* arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    std::string line;
    bool at_cut = false;  // the rest of an over-long line is dropped
    char chunk[k_line_max];
    for (;;) {
        // With lines waiting, look for the lock now and then; otherwise sleep
        // in the read.
        bool waiting = have_pending();
        if (waiting && imsg_trylock()) {
            forward_pending();
            imsg_unlock();
            waiting = false;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, waiting ? 20 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                collect_line(line);
                at_cut = false;
            } else if (!at_cut) {
                if (line.size() < k_line_max) {
                    line += chunk[i];
                } else {
                    at_cut = true;
                }
            }
        }
    }
    close(fd);
    imsg_lock();
    forward_pending();
    imsg_unlock();
    // Last: whoever waits for the end may then let the process go.
    pipe_guard guard;
    g_pipe_open = false;
    tvthread_cond_broadcast(&g_pipe_cond);
    return nullptr;
}

// Under the message lock. 0, or the platform error.
DWORD open_event_log() {
    if (g_event_log != nullptr) return 0;
    g_event_log = nt_open_event_source();
    return g_event_log != nullptr ? 0 : GetLastError();
}

void close_event_log() {
    if (g_event_log != nullptr) DeregisterEventSource(g_event_log);
    g_event_log = nullptr;
}

// Under the message lock: the event log of a daemon; -1 with message 72 on
// the error stream when it cannot be opened.
int daemon_event_log() {
    DWORD err = open_event_log();
    if (err != 0) {
        char text[256];
        imsg_snprintf(text, sizeof(text), _imsg_ks_msg_table_adr(), IMSG_MSG_NO_EVENT_LOG, static_cast<int>(err));
        fprintf(stderr, "%s", text);
        return -1;
    }
    ++g_event_refs;
    return 0;
}

void names_default(char* host, size_t host_size, char* user, size_t user_size) {
    if (gethostname(host, host_size) != 0) host[0] = '\0';
    host[host_size - 1] = '\0';
    user[0] = '\0';
    (void)user_size;
}

// Under the message lock.
void write_header(FILE* dest) {
    char host[256];
    char user[256];
    imsg_log_names_proc_t names = g_names_proc.load();
    (names != nullptr ? names : names_default)(host, sizeof(host), user, sizeof(user));
    char* when = date_fmt_long_date_time(time(nullptr));
    char text[1024];
    imsg_snprintf(text, sizeof(text), _imsg_ks_msg_table_adr(), IMSG_MSG_LOG_HEADER, when != nullptr ? when : "", host,
                  static_cast<int>(getpid()), user);
    std::string head = "\n" + std::string(67, '*') + "\n" + text;
    imsg_fputs(head.c_str(), dest);
}

// A new log file is the user's own; an existing one is not followed through
// a link.
FILE* open_log_file(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r+");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    fseeko(f, 0, SEEK_END);
    return f;
}

// Standard output and standard error of a process started without them
// write to the null device.
void ensure_standard_descriptors() {
    for (int fd : {1, 2}) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// At exit the reader must be done before the libraries' static data goes:
// what was written is forwarded, the standard descriptors move to the null
// device (the pipe then ends) and the reader is waited for, a bounded time
// (a child still holding the pipe keeps it open).
void stop_pipe_reader() {
    imsg_drain_pipes();
    fflush(stdout);
    fflush(stderr);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += k_drain_wait_ms / 1000;
    bool ended;
    {
        pipe_guard guard;
        while (g_pipe_open)
            if (tvthread_cond_timedwait(&g_pipe_cond, &g_pipe_lock, &until) == ETIMEDOUT) break;
        ended = !g_pipe_open;
    }
    // Its last step is done: the join returns at once.
    if (ended) tvthread_join(g_reader, nullptr);
}

// Step failures of imsg_init_daemon: the message through perror, the
// standard descriptors as they were.
int daemon_failure(int index, int read_fd, int saved_out, int saved_err) {
    char text[256];
    imsg_snprintf(text, sizeof(text), _imsg_ks_msg_table_adr(), index);
    if (read_fd >= 0) close(read_fd);
    if (saved_out >= 0) {
        dup2(saved_out, 1);
        close(saved_out);
    }
    if (saved_err >= 0) {
        dup2(saved_err, 2);
        close(saved_err);
    }
    perror(text);
    return -1;
}

}  // namespace

int imsg_log_file_count() {
    tvthread_lock_guard guard(imsg_lock_mutex());
    return g_log_count;
}

FILE* imsg_log_destination() {
    tvthread_lock_guard guard(imsg_lock_mutex());
    return g_log_dest;
}

int imsg_event_log_open() {
    tvthread_lock_guard guard(imsg_lock_mutex());
    return g_event_log != nullptr;
}

int imsg_am_daemon() { return g_daemon.load() ? 1 : 0; }

void imsg_set_log_names_proc(imsg_log_names_proc_t proc) { g_names_proc.store(proc); }

int imsg_nt_event_type(int kind) {
    switch (kind) {
    case IMSG_KIND_WARNING:
    case IMSG_KIND_WARNING_NOPREFIX: return EVENTLOG_WARNING_TYPE;
    case IMSG_KIND_ERROR:
    case IMSG_KIND_ERROR_NOPREFIX:
    case IMSG_KIND_SUPPRESSED: return EVENTLOG_ERROR_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
    }
}

void imsg_nt_set_category(const char* /*app_name*/) {
    // The table of category names holds only other products' programs: every
    // name of this system gets the default.
    g_category.store(k_default_category);
}

int imsg_report_event(int type, const char* text) {
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_event_log == nullptr) return 0;
    PSID user = nullptr;
    if (!nt_get_process_user_sid(&user)) user = nullptr;
    const char* strings[1] = {text};
    uint32_t pid = static_cast<uint32_t>(getpid());
    return ReportEventA(g_event_log, static_cast<WORD>(type), g_category.load(), k_event_id, user, 1, sizeof(pid),
                        strings, &pid);
}

int imsg_event_log_output(int kind, const char* text) {
    imsg_drain_pipes();
    std::string copy(text);
    if (!copy.empty() && copy.back() == '\n') copy.pop_back();
    // One record for the whole text: the viewer wants CR LF between lines.
    std::string record;
    record.reserve(copy.size() + k_max_crs);
    int crs = 0;
    for (char c : copy) {
        if (c == '\n' && crs < k_max_crs) {
            record += '\r';
            ++crs;
        }
        record += c;
    }
    std::string plain(record.size() + 1, '\0');
    imsg_strip_style_chars(&plain[0], record.c_str());
    return imsg_report_event(imsg_nt_event_type(kind), plain.c_str()) ? 0 : -1;
}

FILE* imsg_start_log() {
    imsg_init_env();
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_log_count == 0) {
        open_event_log();
        ++g_event_refs;
        g_log_dest = imsg_err_stream();
    }
    return imsg_err_stream();
}

void imsg_end_log() {
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_event_refs == 0) return;
    if (--g_event_refs > 0) return;
    close_event_log();
    if (g_log_count == 0) g_log_dest = nullptr;
}

FILE* imsg_open_log_file(int header, const char* path) {
    imsg_drain_pipes();
    imsg_init_env();
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_log_count == 0) {
        FILE* f = path != nullptr ? open_log_file(path) : nullptr;
        g_log_is_file = f != nullptr;
        g_log_dest = f != nullptr ? f : imsg_err_stream();
        g_log_count = 1;
    }
    if (header) write_header(g_log_dest);
    return g_log_dest;
}

FILE* imsg_start_log_file(const char* path) { return imsg_open_log_file(1, path); }

void imsg_end_log_file() {
    if (imsg_log_file_count() == 0) return;
    imsg_drain_pipes();
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_log_count == 0 || --g_log_count > 0) return;
    if (g_log_is_file && g_log_dest != nullptr) fclose(g_log_dest);
    g_log_is_file = false;
    g_log_dest = nullptr;
}

int imsg_init_daemon() {
    imsg_init_env();
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_daemon.load()) return 0;
    // First: whatever opens next would otherwise become standard output.
    ensure_standard_descriptors();
    if (daemon_event_log() != 0) return -1;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return daemon_failure(IMSG_MSG_NO_PIPE, -1, -1, -1);
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1);
    int saved_err = dup(2);
    if (saved_out < 0 || saved_err < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) {
        close(fds[1]);
        return daemon_failure(IMSG_MSG_NO_DUP, fds[0], saved_out, saved_err);
    }
    close(fds[1]);
    {
        pipe_guard pg;
        g_pipe_open = true;
    }
    if (tvthread_create(&g_reader, nullptr, pipe_reader, reinterpret_cast<void*>(static_cast<intptr_t>(fds[0]))) != 0) {
        pipe_guard pg;
        g_pipe_open = false;
        return daemon_failure(IMSG_MSG_NO_READER, fds[0], saved_out, saved_err);
    }
    close(saved_out);
    close(saved_err);
    atexit(stop_pipe_reader);
    nt_daemon_init(1);
    g_daemon.store(true);
    return 0;
}

int imsg_init_qur() {
    imsg_init_env();
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_daemon.load()) return 0;
    // First: the event log would otherwise take a free descriptor 1 or 2.
    ensure_standard_descriptors();
    if (daemon_event_log() != 0) return -1;
    g_daemon.store(true);
    return 0;
}

void imsg_drain_pipes() {
    imsg_init_env();
    unsigned long target;
    {
        pipe_guard guard;
        if (!g_pipe_open) return;
        target = ++g_marks_sent;
    }
    fputs("*PIPEMARK*\n", stdout);
    fflush(stdout);
    fflush(stderr);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += k_drain_wait_ms / 1000;
    {
        pipe_guard guard;
        while (g_pipe_open && g_marks_seen < target) {
            if (tvthread_cond_timedwait(&g_pipe_cond, &g_pipe_lock, &until) == ETIMEDOUT) break;
        }
    }
    // Everything before the mark is out of the pipe: forward it in order,
    // ahead of what the caller prints next.
    imsg_lock();
    forward_pending();
    imsg_unlock();
}

void imsg_suspend_daemon_logging() {
    if (!g_daemon.load()) {
        errno = EINVAL;
        perror("Can't suspend daemon logging, process not a daemon");
        return;
    }
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_saved_out != nullptr || g_saved_err != nullptr) return;
    imsg_set_ok_flag(0);
    g_saved_err = imsg_err_stream();
    g_saved_out = imsg_out_stream();
    imsg_set_streams(stdout, stderr);
}

void imsg_resume_daemon_logging() {
    if (!g_daemon.load()) {
        errno = EINVAL;
        perror("Can't resume daemon logging, process not a daemon");
        return;
    }
    tvthread_lock_guard guard(imsg_lock_mutex());
    if (g_saved_out == nullptr && g_saved_err == nullptr) return;
    imsg_set_ok_flag(1);
    imsg_set_streams(g_saved_out, g_saved_err);
    g_saved_out = g_saved_err = nullptr;
}
