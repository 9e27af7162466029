// Test machinery of the platform stand-ins: failures on demand, small look-up
// buffers and another process token. Linked by tests and fuzz targets only;
// no program can call these.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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

// Called before each step of a file replacement (filereplace.h): a nonzero
// errno value fails the step, a write may be cut short. Null removes the hook.
using file_replace_step = platform_test_slots::file_replace_step;
using file_replace_fault_hook_t = platform_test_slots::file_replace_fault_hook_t;
void file_replace_set_fault_hook_for_test(file_replace_fault_hook_t hook);

// A writer that replaces one file through file_replace, as a sweep runs it.
struct replace_sweep_writer {
    std::string path;                                // the file it replaces
    std::function<void()> prepare;                   // puts the old file in place before each run
    std::function<bool()> write;                     // one write: true when the writer reported success
    std::function<bool(const std::string&)> is_old;  // the old file's contents, whole
    std::function<bool(const std::string&)> is_new;  // the new file's contents, whole
};
// Runs the writer once as it is, then once for each step its replacement of
// path makes, each time it makes it (every write in turn), that step failing
// with EIO (as a disk that fails it does; after a failed sync the written
// pages are lost). The problems found, one line each: a failure reported as
// success, a file that is not the old one whole (a step before the rename
// failed; none when prepare left none) or the new one whole (a later step
// failed), a temporary left beside it, bytes of the new file that did not go
// through file_replace_write (no sweep could fail them). Empty when none.
std::vector<std::string> file_replace_sweep_for_test(const replace_sweep_writer& writer);

// Called by logappend_write and logappend_own::write after a write cut
// short, before the write is taken back, with the descriptor and the file's
// lock held: another writer may try to append meanwhile. Null removes the
// hook.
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
