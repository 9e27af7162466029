// Test machinery of the platform stand-ins: failures on demand, small look-up
// buffers and another process token. Linked by tests and fuzz targets only;
// no program can call these.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/platform_test_slots.h"
#include "platform/token.h"

// Called first by CreateEventA; a nonzero Windows error makes the creation
// fail with it. Null removes the hook.
using event_fault_hook_t = platform_test_slots::event_fault_hook_t;
void event_set_fault_hook_for_test(event_fault_hook_t hook);

// Called first by CreateFileA ("CreateFile"), DeleteFileA ("DeleteFile"),
// RemoveDirectoryA ("RemoveDirectory"), MoveFileA ("MoveFile") and
// SetFileSecurityA ("SetFileSecurity") with the path: a nonzero Windows error
// makes the call fail with it (a file held open by another process:
// ERROR_SHARING_VIOLATION). Null removes the hook.
using filesec_fault_hook_t = platform_test_slots::filesec_fault_hook_t;
void filesec_set_fault_hook_for_test(filesec_fault_hook_t hook);

// Called by logappend_write after a write cut short, before it takes the
// write back, with the descriptor and the file's lock held: another writer
// may try to append meanwhile. Null removes the hook.
using logappend_cut_hook_t = platform_test_slots::logappend_cut_hook_t;
void logappend_set_cut_hook_for_test(logappend_cut_hook_t hook);

// The size of the first buffer a user or group look-up tries (0 restores
// the default), so that the growth is exercised by records of any size.
void nss_set_first_buffer_for_test(size_t size);

// The record of an injected process token; SIDs and arrays are copied.
struct token_spec_t {
    PSID user;
    PSID primary_group;
    DWORD group_count;
    const SID_AND_ATTRIBUTES* groups;
    DWORD privilege_count;
    const LUID_AND_ATTRIBUTES* privileges;
    LUID authentication_id;
};

// Replaces the process token that later OpenProcessToken calls give (handles
// already open keep theirs); null brings back one built from the process's
// credentials.
void token_inject_for_test(const token_spec_t* spec);

// Makes both buffers of a socket as small as the system allows: true when
// both were set.
bool shrink_socket_buffers_for_test(int fd);
// Makes both buffers of each of the process's connections to the driver's
// socket at path (devices the process opened, platform/device.h, and the
// connections it keeps) as small as the system allows: how many, or -1.
int shrink_device_connections_for_test(const std::string& path);
// Makes both buffers of every connection that the driver process pid
// accepted on its socket at path as small as the system allows (reaching into
// the process, which must be the caller's to trace): how many, or -1.
int shrink_driver_connections_for_test(pid_t pid, const std::string& path);
