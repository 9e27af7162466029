// Structured exceptions, as far as this system meets them: the fatal
// exception of the process framework and the fault signals. RaiseException
// calls the filter installed with SetUnhandledExceptionFilter (if any) with
// the exception record, then aborts the process: no exception is ever
// continued here. The process framework's fault-signal handlers hand their
// fault to UnhandledExceptionFilter the same way.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_NONCONTINUABLE 0x1u
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

// Exception codes of the fault signals.
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u       // SIGSEGV
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u          // SIGBUS
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du    // SIGILL
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u     // SIGFPE, integer division
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u  // SIGFPE, any other
#define STATUS_FATAL_APP_EXIT 0x40000015u            // SIGABRT

struct EXCEPTION_RECORD {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

// The processor state of an exception: the signal that brought it (0 for a
// raised exception) with the kernel's information, and the thread's
// registers at that point (null when not known).
struct CONTEXT {
    int Signal;
    const siginfo_t* SignalInfo;
    const ucontext_t* Registers;
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;  // null when no state was taken
};

typedef long (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* info);

// Installs the process's filter; returns the previous one (null: none).
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Runs the installed filter for an exception nothing else handles and
// returns its answer (EXCEPTION_CONTINUE_SEARCH without one). The process
// ends after such an exception, so the filter runs once per process: a later
// call (the abort that ends RaiseException, a fault of another thread
// meanwhile) returns EXCEPTION_CONTINUE_SEARCH at once. Async-signal-safe.
long UnhandledExceptionFilter(EXCEPTION_POINTERS* info);

// Keeps at most EXCEPTION_MAXIMUM_PARAMETERS arguments; runs
// UnhandledExceptionFilter with the caller's registers, then aborts.
[[noreturn]] void RaiseException(uint32_t code, uint32_t flags, uint32_t nargs, const uintptr_t* args);

// The exception record of a fault signal (its code, the faulting
// instruction, and for SIGSEGV and SIGBUS the parameters {0, address}).
// Async-signal-safe.
void seh_record_of_signal(int sig, const siginfo_t* info, const void* ucontext, EXCEPTION_RECORD* record);
