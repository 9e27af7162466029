// The slots through which the test library (platform/testing) makes the
// stand-ins fail or use other sizes on demand. They stay empty in a program:
// a stand-in then pays one load of an empty slot. No program includes this
// header.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/filereplace.h"
#include "platform/winerror.h"

namespace platform_test_slots {

// Called first by CreateEventA; a nonzero Windows error makes the creation
// fail with it.
using event_fault_hook_t = DWORD (*)();
extern constinit std::atomic<event_fault_hook_t> event_fault;

// Called first by the file calls of filesec.h with the call's name and the
// path; a nonzero Windows error makes the call fail with it.
using filesec_fault_hook_t = DWORD (*)(const char* call, const char* path);
extern constinit std::atomic<filesec_fault_hook_t> filesec_fault;

// The size of the first buffer of a user or group look-up; 0 for the
// system's hint.
extern constinit std::atomic<size_t> nss_first_buffer;

// The steps of a file replacement (filereplace.h).
using file_replace_step = ::file_replace_step;
// Called before each step of a replacement with the replacement (its target's
// path is set) and, for a write, the size it is about to write: a
// nonzero errno value makes the step fail with it without the call being
// made; for a write, 0 with *size lowered writes that much only.
using file_replace_fault_hook_t = int (*)(const file_replace_t* r, file_replace_step step, size_t* size);
extern constinit std::atomic<file_replace_fault_hook_t> file_replace_fault;

// Called by logappend_write and logappend_own::write after a write cut
// short, before it is taken back, with the descriptor (its lock held).
using logappend_cut_hook_t = void (*)(int fd);
extern constinit std::atomic<logappend_cut_hook_t> logappend_cut;

}  // namespace platform_test_slots
