// The update log: its file name, its line formats and its one-write-per-text
// file handling.
#include "lib/agentcore/kxagent_update_log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg.h"

namespace {

const char k_update_log_class[] = "KXAgent_Log_Update";

// The key padded to the key column, a blank, then each field followed by the
// separator it needs: fields are joined by one blank and the line ends "\n".
std::string change_line(std::string_view key, std::initializer_list<std::string_view> fields) {
    std::string line(key);
    if (line.size() < KXA_ULOG_KEY_WIDTH) line.append(KXA_ULOG_KEY_WIDTH - line.size(), ' ');
    for (std::string_view f : fields) {
        line += ' ';
        line += f;
    }
    line += '\n';
    return line;
}

const char* symlink_field(bool symlink) { return symlink ? KXA_ULOG_SYMLINK : ""; }

// "<dir>/update.<token>.updt", or with "_2", "_3"... after the token for the
// second and later logs of one second: two updates of one second must not
// write one file, and its name must not lead a client to the other's outcome.
// A name is taken once in this process and never over a file that is there
// (a log of an earlier agent of the view).
std::string unique_log_path(const std::string& dir, const std::string& token) {
    static std::mutex mutex;
    static std::string last_token;
    static int last_number = 0;
    std::lock_guard<std::mutex> hold(mutex);
    int number = token == last_token ? last_number + 1 : 1;
    std::string path;
    for (;; ++number) {
        path = dir + "/" + KXA_ULOG_FILE_PREFIX + token +
               (number > 1 ? KXA_ULOG_NUMBER_MARK + std::to_string(number) : "") + KXA_ULOG_FILE_SUFFIX;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) break;
    }
    last_token = token;
    last_number = number;
    return path;
}

}  // namespace

KXAgent_Log_Update::KXAgent_Log_Update(const std::string& view_dir) : KXAgent_Log_Base(view_dir) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_log_class, "KXAgent_Log_Update");
    const char* token = date_fmt_token_date_time_pname(time(nullptr));
    log_path_ = unique_log_path(log_dir_, token != nullptr ? token : "");
    // The name is this process's alone: no other process appends to it.
    own_ = std::make_shared<logappend_own>();
    trace.print(4, "Update log path = %s", log_path_.c_str());
}

KXAgent_Log_Update::KXAgent_Log_Update(const KXAgent_Log_Update& other) : KXAgent_Log_Base(other.view_dir_) {
    log_path_ = other.log_path_;
    own_ = other.own_;
}

KXAgent_Log_Update::~KXAgent_Log_Update() = default;

tbs_status_t KXAgent_Log_Update::write_log(int, const std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_log_class, "write_log");
    // Not synced: a report for the user, which no start reads.
    const int error = append_to_log(text);
    if (error == 0) return 0;
    trace.print(1, "Unable to write update log %s: %s", log_path_.c_str(), strerror(error));
    return KXA_ST_WRITE_FILE;
}

tbs_status_t KXAgent_Log_Update::write_outcome(const std::string& trailer, const std::string& short_form) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_log_class, "write_outcome");
    // The whole trailer is asked room for before it is written: where there
    // is none, nothing of it is there to take back, and the short form goes
    // in the room kept.
    int error = append_to_log(trailer, true);
    if (error != 0 && short_form != trailer) {
        trace.print(1, "Update log %s has no room for its trailer: %s", log_path_.c_str(), strerror(error));
        error = append_to_log(short_form, true);
    }
    (void)give_back_room();
    if (error == 0) return 0;
    trace.print(1, "Unable to write update log %s: %s", log_path_.c_str(), strerror(error));
    return KXA_ST_WRITE_FILE;
}

void KXAgent_Log_Update::write_log(int type, const imsg_msg_table_t* table, int index, ...) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_log_class, "write_log (2)");
    trace.print(4, "log_type = %d", type);
    auto text = std::make_unique<char[]>(KXA_LOG_TEXT_SIZE);
    va_list args;
    va_start(args, index);
    const int need = imsg_vsnprintf_msg(text.get(), KXA_LOG_TEXT_SIZE, table, index, args);
    va_end(args);
    if (need < 0) return;
    write_log(type, std::string(text.get()));
}

void KXAgent_Log_Update::write_log(int type, const char* format, ...) {
    auto text = std::make_unique<char[]>(KXA_LOG_TEXT_SIZE);
    va_list args;
    va_start(args, format);
    vsnprintf(text.get(), KXA_LOG_TEXT_SIZE, format, args);
    va_end(args);
    write_log(type, std::string(text.get()));
}

tbs_status_t KXAgent_Log_Update::log_new(const std::string& path, const std::string& cur_ver, bool symlink) {
    return write_log(0,
                     change_line(KXA_ULOG_NEW, {path, KXAgent_Util::quote_if_blank(cur_ver), symlink_field(symlink)}));
}

tbs_status_t KXAgent_Log_Update::log_updated(const std::string& path, const std::string& prev_ver,
                                             const std::string& cur_ver, bool symlink) {
    return write_log(0, change_line(KXA_ULOG_UPDATED, {path, KXAgent_Util::quote_if_blank(prev_ver),
                                                       KXAgent_Util::quote_if_blank(cur_ver), symlink_field(symlink)}));
}

tbs_status_t KXAgent_Log_Update::log_hijack(int treatment, const std::string& path, const std::string& prev_ver,
                                            const std::string& cur_ver, const std::string& new_name, bool symlink) {
    const std::string prev = KXAgent_Util::quote_if_blank(prev_ver);
    const std::string cur = KXAgent_Util::quote_if_blank(cur_ver);
    switch (treatment) {
    case KXA_HIJACK_KEEP:
        return write_log(0, change_line(KXA_ULOG_HIJACKED_PRESERVED, {path, prev, cur, symlink_field(symlink)}));
    case KXA_HIJACK_OVERWRITE:
        return write_log(0, change_line(KXA_ULOG_HIJACKED_DELETED, {path, prev, cur, symlink_field(symlink)}));
    case KXA_HIJACK_RENAME:
        return write_log(0,
                         change_line(KXA_ULOG_HIJACKED_RENAMED, {path, prev, cur, new_name, symlink_field(symlink)}));
    default: return write_log(0, std::string());
    }
}

tbs_status_t KXAgent_Log_Update::log_unload(int treatment, const std::string& path, const std::string& new_name) {
    switch (treatment) {
    case KXA_HIJACK_KEEP: return write_log(0, change_line(KXA_ULOG_UNLOAD_PRESERVED, {path}));
    case KXA_HIJACK_OVERWRITE: return log_unload_deleted(path);
    case KXA_HIJACK_RENAME: return write_log(0, change_line(KXA_ULOG_UNLOAD_RENAMED, {path, new_name}));
    default: return write_log(0, std::string());
    }
}

tbs_status_t KXAgent_Log_Update::log_unload_deleted(const std::string& path) {
    return write_log(0, change_line(KXA_ULOG_UNLOAD_DELETED, {path}));
}

tbs_status_t KXAgent_Log_Update::log_hijack_sweep(int type, const std::string& path, const std::string& new_name) {
    switch (type) {
    case KXA_HIJACK_OVERWRITE: return write_log(0, change_line(KXA_ULOG_HIJACKED_DELETED, {path}));
    case KXA_HIJACK_RENAME: return write_log(0, change_line(KXA_ULOG_HIJACKED_RENAMED, {path, new_name}));
    default: return 0;
    }
}

tbs_status_t KXAgent_Log_Update::log_error(std::string_view text) { return write_log(0, error_line(text)); }

std::string KXAgent_Log_Update::get_log_path() const { return log_path_; }

std::string KXAgent_Log_Update::key_line(std::string_view key, std::string_view value) {
    return change_line(key, {value});
}

std::string KXAgent_Log_Update::key_line(std::string_view key, int value) {
    return change_line(key, {std::to_string(value)});
}

std::string KXAgent_Log_Update::error_line(std::string_view text) {
    // Messages end with a line end of their own, and fetch and server texts
    // may hold quotes and several lines: the line's last quote must close it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        default: quoted += c;
        }
    }
    quoted += '"';
    return change_line(KXA_ULOG_ERROR, {quoted});
}

std::string KXAgent_Log_Update::comment_line(std::string_view text) {
    std::string line = "#";
    line += text;
    line += '\n';
    return line;
}

std::string KXAgent_Log_Update::comment_line(const imsg_msg_table_t* table, int index) {
    std::string text;
    KXAgent_Util::format(text, table, index);
    return comment_line(text);
}
