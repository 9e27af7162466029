// The event log stand-in: each event is one line appended to a text file,
// <host data>/var/log/events.log. The product names that file (the host-data
// directory is the product's own setting) before opening an event source.
#pragma once

#include <cstdint>

#include "platform/heap.h"
#include "platform/sid.h"
#include "platform/winerror.h"

typedef uint16_t WORD;

enum : WORD {
    EVENTLOG_SUCCESS = 0x0000,
    EVENTLOG_ERROR_TYPE = 0x0001,
    EVENTLOG_WARNING_TYPE = 0x0002,
    EVENTLOG_INFORMATION_TYPE = 0x0004,
    EVENTLOG_AUDIT_SUCCESS = 0x0008,
    EVENTLOG_AUDIT_FAILURE = 0x0010,
};

// The file that event sources opened from now on append to (copied; null
// forgets it).
void eventlog_set_file(const char* path);

// An event source of the local computer (server null, "", "." or this host);
// null with the last error set: 53 for another computer, 3 when no file is
// named, the mapped error when the file cannot be opened. The file is made
// 0600.
HANDLE RegisterEventSourceA(const char* server, const char* source);
// Appends one line: the UTC time, the source, the type, category, event id,
// the user SID ("-" without one) and the strings separated by " | "; a
// newline, carriage return or backslash in a string is written escaped
// (\n, \r, \\), then " data=" and the raw data's bytes in hexadecimal when
// there are any. Nonzero on success.
int ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD num_strings, DWORD data_size,
                 const char** strings, const void* data);
int DeregisterEventSource(HANDLE source);  // nonzero on success
