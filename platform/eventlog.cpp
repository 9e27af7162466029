// The event log stand-in.
#include "platform/eventlog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/logappend.h"
#include "platform/ownplace.h"

namespace {

std::mutex g_mutex;
// Read and written under g_mutex; an empty string means no file has been named.
std::string g_file;

// One registered source: the HANDLE callers hold is a pointer to this, and it owns fd until
// DeregisterEventSource closes it.
struct event_source {
    int fd;
    std::string name;
};

bool eventlog_is_local(const char* server) {
    if (server == nullptr || server[0] == '\0' || strcmp(server, ".") == 0) return true;
    while (*server == '\\') ++server;
    // The zeroed buffer keeps its last byte out of gethostname's reach, so the name ends in a null
    // even when it fills the rest.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return false;
    if (strcasecmp(server, host) == 0 || strcasecmp(server, "localhost") == 0) return true;
    // The name up to the first dot also counts as this host. With db1.example.org short_len is 3,
    // so "db1" matches, while "db" fails on length before a prefix comparison could accept it.
    const char* dot = strchr(host, '.');
    size_t short_len = dot != nullptr ? static_cast<size_t>(dot - host) : strlen(host);
    return strlen(server) == short_len && strncasecmp(server, host, short_len) == 0;
}

const char* type_word(WORD type) {
    switch (type) {
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    default: return "unknown";
    }
}

// The conditional covers both tests, so a null SID and one that cannot be converted each append
// "-" and the field is never left empty.
void append_sid(std::string& line, PSID sid) {
    char text[256];
    line += sid != nullptr && sid_to_string(sid, text, sizeof(text)) ? text : "-";
}

// Keeps an event on one line whatever its text holds. The backslash is doubled so that a real
// newline, written \n, stays distinct from a backslash and an n in the text, written \\n.
void append_escaped(std::string& line, const char* text) {
    for (; *text != '\0'; ++text) {
        switch (*text) {
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\\': line += "\\\\"; break;
        default: line += *text;
        }
    }
}

}  // namespace

void eventlog_set_file(const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_file = path != nullptr ? path : "";
}

HANDLE RegisterEventSourceA(const char* server, const char* source) {
    if (!eventlog_is_local(server)) {
        SetLastError(ERROR_BAD_NETPATH);
        return nullptr;
    }
    std::string file;
    {
        // Copies the name so that the lock is not held while the file is opened.
        std::lock_guard<std::mutex> lock(g_mutex);
        file = g_file;
    }
    if (file.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // Every program of the host appends here, so any user may have made the
    // file; but a link put in its place would have the events appended to
    // whatever it names, and a FIFO would hold the program at the open.
    int fd = place_open(file, O_WRONLY | O_APPEND | O_CREAT, 0600, k_place_shared_file);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                     : errno == EACCES                   ? ERROR_ACCESS_DENIED
                                                         : ERROR_OPEN_FAILED);
        return nullptr;
    }
    return new event_source{fd, source != nullptr ? source : ""};
}

int ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD num_strings, DWORD data_size,
                 const char** strings, const void* data) {
    auto* es = static_cast<event_source*>(source);
    if (es == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tmv {};
    gmtime_r(&now, &tmv);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);
    char head[160];
    snprintf(head, sizeof(head), "%s UTC ", stamp);
    std::string line(head);
    append_escaped(line, es->name.c_str());
    // head is only scratch space for short pieces; names and strings of unknown length go straight
    // into line, where they cannot be cut off.
    snprintf(head, sizeof(head), " %s category=%u id=%u user=", type_word(type), static_cast<unsigned>(category),
             static_cast<unsigned>(event_id));
    line += head;
    append_sid(line, user);
    // A null entry keeps its place: "a", null, "b" gives " a |  | b", so later strings do not
    // shift position.
    for (WORD i = 0; i < num_strings && strings != nullptr; ++i) {
        line += i == 0 ? " " : " | ";
        if (strings[i] != nullptr) append_escaped(line, strings[i]);
    }
    if (data_size > 0 && data != nullptr) {
        line += " data=";
        // Read as unsigned so that a byte such as 0xff prints as two digits, not as a
        // sign-extended int; bytes 0x0a 0xff become " data=0aff".
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (DWORD i = 0; i < data_size; ++i) {
            snprintf(head, sizeof(head), "%02x", bytes[i]);
            line += head;
        }
    }
    line += '\n';
    // Every process of the host appends here: a line goes in whole or not at
    // all, and a write cut short takes back nothing another process wrote.
    if (const int error = logappend_write(es->fd, line, 0); error != 0) {
        SetLastError(error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        return 0;
    }
    return 1;
}

// Frees the object behind the handle, so the handle must not be used again, nor be in use by a
// ReportEventA on another thread.
int DeregisterEventSource(HANDLE source) {
    auto* es = static_cast<event_source*>(source);
    if (es == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    close(es->fd);
    delete es;
    return 1;
}
