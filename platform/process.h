// The running program and the calling thread: the module-name query
// (GetModuleFileNameA) for the program itself, and the thread id
// (GetCurrentThreadId) that traces, lock owners and temporary names carry.
#pragma once

#include "platform/winerror.h"

typedef void* HMODULE;

// The path of the running program (module null) into filename, size
// characters with the terminator: its length. A path that does not fit is
// cut (and terminated), with size returned and the last error
// ERROR_INSUFFICIENT_BUFFER. 0 with the last error ERROR_MOD_NOT_FOUND for
// any other module (there are none), or the error met reading the path.
DWORD GetModuleFileNameA(HMODULE module, char* filename, DWORD size);

// The kernel's id of the calling thread: unique in the system while the
// thread lives.
DWORD GetCurrentThreadId();
