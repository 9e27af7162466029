// The agent's trace facility.
#include "lib/agentcore/kxagent_trace.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/tvthread.h"
#include "platform/logappend.h"
#include "platform/ownplace.h"
#include "platform/timefmt.h"

namespace {

constexpr size_t k_buf_size = 1024;
constexpr size_t k_text_size = KXA_TRACE_TEXT_MAX + 1;

std::atomic<int> g_level{0};
std::atomic<bool> g_set{false};
std::atomic<int> g_pid{0};
// Handed to the message layer, which keeps the pointer: written only under
// the message lock, under which the layer reads it.
char g_list[k_buf_size];

// Guards the name, the path and the descriptor, and serialises the writes.
std::mutex g_mutex;
std::string g_user;
std::string g_path;
int g_fd = -1;
// The file's name carries the process's id: no other process appends to it.
logappend_own g_own;

// Opens the named file unless it is open; g_mutex held.
bool open_locked() {
    if (g_fd != -1) return true;
    if (g_path.empty()) return false;
    // The trace can hold what users type: readable by its owner only.
    g_fd = open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (g_fd == -1) return false;
    const std::unique_lock<std::mutex> turn = g_own.hold();
    g_own.made_anew();
    return true;
}

// Local time of the clock with microseconds: "%Y-%m-%dT%H:%M:%S.uuuuuu".
std::string line_timestamp() {
    struct timeval now;
    date_get_timeval(&now);
    char stamp[96];
    timefmt_local_fraction(&now, "%Y-%m-%dT%H:%M:%S", 6, stamp, sizeof(stamp));
    return stamp;
}

}  // namespace

KXAgent_Trace::KXAgent_Trace(const char* subsys, const char* cls, const char* method)
    : subsys_(subsys), class_(cls), method_(method) {
    if (should_trace(3)) write_entering();
}

KXAgent_Trace::~KXAgent_Trace() {
    if (method_ != nullptr && should_trace(3)) write_exiting();
}

bool KXAgent_Trace::should_trace(int level) const {
    if (g_level.load(std::memory_order_relaxed) == KXA_TRACE_SPECIAL_LEVEL) return level == KXA_TRACE_SPECIAL_LEVEL;
    if (imsg_get_desired_verbosity() < level) return false;
    return imsg_should_trace(subsys_, level) != 0;
}

void KXAgent_Trace::print(int level, const char* fmt, ...) const {
    if (!should_trace(level)) return;
    char text[k_text_size];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    write_line(method_, text);
}

void KXAgent_Trace::write(const char* fmt, ...) const {
    char text[k_text_size];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    write_line(method_, text);
}

void KXAgent_Trace::write_method(const char* method, const char* fmt, ...) const {
    char text[k_text_size];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    write_line(method, text);
}

void KXAgent_Trace::write_method_text(const char* method, const char* text) const {
    char cut[k_text_size];
    strutl_cpy_buf(cut, text != nullptr ? text : "", sizeof(cut));
    write_line(method, cut);
}

void KXAgent_Trace::write_entering() const { write_line(method_, "Entering"); }

void KXAgent_Trace::write_exiting() const { write_line(method_, "Exiting"); }

void KXAgent_Trace::write_line(const char* method, const char* text) const {
    std::string line = line_timestamp();
    if (g_level.load(std::memory_order_relaxed) == KXA_TRACE_SPECIAL_LEVEL) {
        line += "::";
        line += text;
        line += '\n';
    } else {
        int pid = g_pid.load(std::memory_order_relaxed);
        char ids[64];
        snprintf(ids, sizeof(ids), "%d::%lx", pid != 0 ? pid : static_cast<int>(getpid()),
                 static_cast<unsigned long>(tvthread_self_id()));
        line += "::TRACE::";
        line += subsys_ != nullptr ? subsys_ : "";
        line += "::";
        line += class_ != nullptr ? class_ : "";
        line += "::";
        line += method != nullptr ? method : "";
        line += "::";
        line += ids;
        line += "::";
        line += text;
        line += '\n';
    }
    write_raw(line.c_str());
}

void KXAgent_Trace::set_trace(const char* list, int level) {
    g_level.store(level, std::memory_order_relaxed);
    imsg_lock();
    strutl_cpy_buf(g_list, list != nullptr ? list : "", sizeof(g_list));
    g_set.store(level >= 1 && g_list[0] != '\0', std::memory_order_relaxed);
    imsg_set_trace_subsys(g_list);
    imsg_unlock();
    imsg_set_trace_verbosity(level);
}

bool KXAgent_Trace::is_trace_set() { return g_set.load(std::memory_order_relaxed); }

int KXAgent_Trace::get_trace_level() { return g_level.load(std::memory_order_relaxed); }

void KXAgent_Trace::set_trace_file(const char* user, int pid) {
    std::string name = user != nullptr ? user : "";
    if (name.size() >= k_buf_size) name.resize(k_buf_size - 1);
    std::string home = KXAgent_Util::get_user_home();
    std::string path;
    // Without a home there is no place for the file: nothing is traced
    // rather than a directory made at the root.
    const std::string dir = home.empty() ? std::string() : home + "/kxagent_trace";
    if (!dir.empty() && !fileutl_exists(dir.c_str())) fileutl_mkpath(dir.c_str(), 0700, 1);
    // The trace holds what the user's clients send: nothing goes into a
    // directory that someone else made, could change, or that is a link.
    std::string why;
    if (!dir.empty() && place_check(dir, k_place_own_dir, &why) != 0) {
        fprintf(stderr, "The trace directory \"%s\" is refused: %s; nothing is traced.\n", dir.c_str(), why.c_str());
    } else if (!dir.empty()) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        char stamp[64];
        strftime(stamp, sizeof(stamp), "d%Y%m%d_t%H%M%S", &local);
        char id[32];
        snprintf(id, sizeof(id), "_p%d.log", pid);
        path = dir + "/kxagent_";
        if (!name.empty()) path += name + "_";
        path += stamp;
        path += id;
        if (path.size() >= k_buf_size) path.resize(k_buf_size - 1);
    }
    std::lock_guard<std::mutex> hold(g_mutex);
    g_user = name;
    g_pid.store(pid, std::memory_order_relaxed);
    g_path = path;
}

std::string KXAgent_Trace::get_trace_path() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_path;
}

void KXAgent_Trace::write_raw(const char* text) {
    if (text == nullptr) return;
    // Requests carry passwords: nothing reaches the file unmasked.
    std::string masked = KXAgent_Util::mask_secrets(text);
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!open_locked()) return;
    const std::unique_lock<std::mutex> turn = g_own.hold();
    (void)g_own.write(g_fd, masked, 0);
}

void KXAgent_Trace::open_trace_file() {
    std::lock_guard<std::mutex> hold(g_mutex);
    open_locked();
}

void KXAgent_Trace::close_trace_file() {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_fd == -1) return;
    {
        const std::unique_lock<std::mutex> turn = g_own.hold();
        (void)g_own.give_back(g_fd);
    }
    close(g_fd);
    g_fd = -1;
}
