// The view log and the base of the agent's log files.
#include "lib/agentcore/kxagent_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_list.h"
#include "platform/logappend.h"
#include "platform/timefmt.h"

namespace {

const char k_base_class[] = "KXAgent_Log_Base";
const char k_log_class[] = "KXAgent_Log";

// Starts closed, and a record that comes while it is closed is dropped, not queued for later.
std::atomic<bool> g_gate{false};
std::once_flag g_log_once;
// Assigned once under g_log_once and not deleted here, so a pointer from get_instance stays usable
// while static objects are destroyed.
KXAgent_Log* g_log = nullptr;

const char* type_name(int type) {
    switch (type) {
    case KXA_LOG_INFO: return "INFO";
    case KXA_LOG_WARN: return "WARN";
    case KXA_LOG_ERROR: return "ERROR";
    default: return "UNKNOWN";
    }
}

// "Mon dd,yyyy hh:mm:ss.mmm" of the local time now.
std::string record_time() {
    struct timeval now;
    date_get_timeval(&now);
    char stamp[64];
    timefmt_local_fraction(&now, "%b %d,%Y %H:%M:%S", 3, stamp, sizeof(stamp));
    return stamp;
}

// Without O_CREAT a missing file shows up as ENOENT, which open_for_append relies on to take its
// slower path. O_NOFOLLOW makes the open fail when the log path itself is a symbolic link.
constexpr int k_append_flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;

}  // namespace

void kxa_log_cut_outcome_line(std::string& text) {
    if (text.size() <= KXA_LOG_OUTCOME_LINE) return;
    const bool ended = text.back() == '\n';
    // One byte is held back for the line end: a 3000-byte text ending in a newline is cut to at
    // most 2047 bytes and gets its newline again, 2048 at most. The size still counts the old tail
    // until the resize below.
    imsg_truncate(text.data(), KXA_LOG_OUTCOME_LINE - (ended ? 1 : 0));
    text.resize(strlen(text.c_str()));
    if (ended) text += '\n';
}

// ---- KXAgent_Log_Base ----------------------------------------------------------

KXAgent_Log_Base::KXAgent_Log_Base(const std::string& view_dir)
    : view_dir_(view_dir), log_dir_(view_dir + "/log"), out_(nullptr) {}

// buf_ is declared after out_ and so destroyed before it; closing here flushes and detaches the
// stream while the buffer still exists.
KXAgent_Log_Base::~KXAgent_Log_Base() { close_log_file(); }

void KXAgent_Log_Base::write_log(int, const imsg_msg_table_t*, int, ...) {}

void KXAgent_Log_Base::write_log(int, const char*, ...) {}

void KXAgent_Log_Base::open_log_file() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base_class, "open_log_file");
    trace.print(5, "View dir = %s, log dir = %s, log path = %s", view_dir_.c_str(), log_dir_.c_str(),
                log_path_.c_str());
    if (buf_) return;
    trace.print(4, "Opening %s", log_path_.c_str());
    bool made = false;
    const int fd = open_for_append(&made);
    if (fd < 0) {
        // buf_ stays empty on this path, so a later call tries the open again.
        out_.setstate(std::ios::failbit);
        return;
    }
    // The buffer owns the descriptor from here on.
    buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
    out_.rdbuf(buf_.get());
    out_.clear();
}

void KXAgent_Log_Base::close_log_file() {
    if (!buf_) return;
    out_.flush();
    // A null buffer also sets badbit, so the stream tests as not open. Detaching comes before the
    // reset, which frees the buffer and closes the descriptor.
    out_.rdbuf(nullptr);
    buf_.reset();
}

std::string KXAgent_Log_Base::get_log_dir() const { return log_dir_; }

int KXAgent_Log_Base::open_for_append(bool* made) const {
    *made = false;
    if (view_dir_.empty() || log_path_.empty()) {
        // Callers read the reason from errno, so it is set by hand where no system call has
        // failed.
        errno = ENOENT;
        return -1;
    }
    // Most writes find the file there: the directory is looked at (and
    // made) only when the file does not open, and a file that was not there
    // is known to be made anew.
    const int fd = open(log_path_.c_str(), k_append_flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // A missing view directory ends the attempt; otherwise fileutl_mkpath could bring back the
    // directory of a view that has been removed.
    if (!fileutl_exists(view_dir_.c_str())) {
        errno = ENOENT;
        return -1;
    }
    // Writers of several threads or processes may make it at once.
    if (!fileutl_exists(log_dir_.c_str()) && fileutl_mkpath(log_dir_.c_str(), 0700, 1) != 0 && errno != EEXIST)
        return -1;
    *made = true;
    // There is no O_EXCL, so a file that another writer made in the meantime is opened and
    // appended to.
    return open(log_path_.c_str(), k_append_flags | O_CREAT, 0600);
}

int KXAgent_Log_Base::append_to_log(std::string_view text, bool outcome) const {
    const size_t keep_room = outcome ? 0 : KXA_LOG_KEPT_ROOM;
    // Declared ahead of the descriptor and held until the return, so threads sharing own_ take
    // turns over the whole open, write and close.
    std::unique_lock<std::mutex> turn;
    if (own_) turn = own_->hold();
    bool made = false;
    const int fd = open_for_append(&made);
    // EIO stands in for a zero errno, because a returned 0 would tell the caller that the text was
    // written.
    if (fd < 0) return errno != 0 ? errno : EIO;
    int error = 0;
    if (own_) {
        if (made) own_->made_anew();
        error = own_->write(fd, text, keep_room);
    } else {
        error = logappend_write(fd, text, keep_room);
    }
    close(fd);
    return error;
}

int KXAgent_Log_Base::give_back_room() const {
    if (log_path_.empty()) return ENOENT;
    std::unique_lock<std::mutex> turn;
    if (own_) turn = own_->hold();
    // Opened without O_CREAT: a log that does not exist gives ENOENT and is not made just to
    // release its room.
    const int fd = open(log_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    const int error = own_ ? own_->give_back(fd) : logappend_give_back(fd);
    close(fd);
    return error;
}

// ---- KXAgent_Log -----------------------------------------------------------------

KXAgent_Log::KXAgent_Log(const std::string& view_dir) : KXAgent_Log_Base(view_dir) {
    log_path_ = log_dir_ + "/kxa.log";
}

KXAgent_Log* KXAgent_Log::get_instance(const std::string& view_dir) {
    // Threads racing on the first call wait until the object is built. If the construction throws,
    // the next call tries again with its own view_dir.
    std::call_once(g_log_once, [&view_dir] { g_log = new KXAgent_Log(view_dir); });
    return g_log;
}

bool KXAgent_Log::should_log() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_log_class, "should_log");
    return g_gate.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in should_log: a thread that sees the gate open
// also sees what was written before it was opened.
void KXAgent_Log::set_should_log(bool open) { g_gate.store(open, std::memory_order_release); }

void KXAgent_Log::write_log(int type, const imsg_msg_table_t* table, int index, ...) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_log_class, "write_log (2)");
    trace.print(4, "log_type = %d", type);
    auto text = std::make_unique<char[]>(KXA_LOG_TEXT_SIZE);
    va_list args;
    va_start(args, index);
    int need = imsg_vsnprintf_msg(text.get(), KXA_LOG_TEXT_SIZE, table, index, args);
    va_end(args);
    // A negative result means that there is no usable text, so no record is written.
    if (need < 0) return;
    write_record(type, text.get());
}

void KXAgent_Log::write_log(int type, const char* format, ...) {
    auto text = std::make_unique<char[]>(KXA_LOG_TEXT_SIZE);
    va_list args;
    va_start(args, format);
    // A longer text is cut to 16383 characters and a terminating zero. The gate is looked at only
    // in write_record, so the formatting is done even while it is closed.
    vsnprintf(text.get(), KXA_LOG_TEXT_SIZE, format, args);
    va_end(args);
    write_record(type, text.get());
}

void KXAgent_Log::write_outcome(int type, std::string text) {
    kxa_log_cut_outcome_line(text);
    write_record(type, text, true);
}

void KXAgent_Log::write_record(int type, const std::string& text, bool outcome) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_log_class, "write_log");
    if (!should_log()) {
        trace.print(4, "Not logging %s,", type_name(type));
        return;
    }
    std::string record = type_name(type);
    record += "::";
    record += record_time();
    record += "::";
    record += std::to_string(getpid());
    record += "::";
    // Masking comes before both the trace print and the append, so the two get the same masked
    // text.
    record += KXAgent_Util::mask_secrets(text);
    trace.print(4, "Writing %s to log", record.c_str());
    // A failed append goes to the trace alone; the caller gets no result and carries on.
    if (const int error = append_to_log(record, outcome); error != 0) {
        trace.print(4, "Not written: %s", strerror(error));
    }
}
