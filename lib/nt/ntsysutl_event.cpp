// Reports to the event log.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "lib/nt/ntsysutl.h"
#include "lib/nt/ntutil.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/sid.h"

// Writes the program's events to the event log, with the debug trace as the fallback.
// nt_report_event builds one line from the program, process, thread and message, opens the source
// through nt_open_event_source, reports the line and closes the handle. The first open that finds
// a host-data directory names the log file for the process; until then each open tries again.
HANDLE nt_open_event_source() {
    static std::atomic<bool> file_named{false};
    if (!file_named.load(std::memory_order_acquire)) {
        char file[NT_HOSTDATA_BUF_SIZE];
        // Without host data the log stays where it was named before (if at all).
        if (nt_hostdata_dir(file, "log", "events.log") != nullptr) {
            eventlog_set_file(file);
            file_named.store(true, std::memory_order_release);
        }
    }
    return RegisterEventSourceA(nullptr, "Torvane");
}

void nt_report_event(int type, const char* format, ...) {
    char program[1024];
    DWORD n = GetModuleFileNameA(nullptr, program, sizeof(program));
    if (n == 0 || n >= sizeof(program)) snprintf(program, sizeof(program), "Unknown");

    char text[1324];
    int head = snprintf(text, sizeof(text), "%s (pid: %u, tid: %u) ", program, static_cast<unsigned>(getpid()),
                        static_cast<unsigned>(GetCurrentThreadId()));
    // snprintf returns the length it wanted, so a head of 1324 or more means the prefix alone
    // filled text, and the size left for the message would wrap below zero.
    if (head >= 0 && static_cast<size_t>(head) < sizeof(text)) {
        va_list args;
        va_start(args, format);
        vsnprintf(text + head, sizeof(text) - static_cast<size_t>(head), format, args);
        va_end(args);
    }

    HANDLE log = nt_open_event_source();
    if (log == nullptr) {
        ntx_debug_trace("OpenEventLog(): %u\n", static_cast<unsigned>(GetLastError()));
        ntx_debug_trace("%s\n", text);
        return;
    }
    // The process user as the token names it: the effective user.
    unsigned char sid[POSIX_SID_SIZE] = {};
    // A user that cannot be turned into a SID is passed as null, and the event is still reported.
    PSID user = posix_id_to_sid(POSIX_SID_USER, geteuid(), sid, sizeof(sid)) ? sid : nullptr;
    const char* strings[1] = {text};
    if (!ReportEventA(log, static_cast<WORD>(type), 8, 1024, user, 1, 0, strings, nullptr)) {
        ntx_debug_trace("ReportEvent(): %u\n", static_cast<unsigned>(GetLastError()));
        ntx_debug_trace("%s\n", text);
    }
    DeregisterEventSource(log);
}
