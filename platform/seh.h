// Structured exceptions, as far as this system raises them: the fatal
// exception of the process framework. RaiseException calls the filter
// installed with SetUnhandledExceptionFilter (if any) with the exception
// record, then aborts the process: no exception is ever continued here.
#pragma once

#include <cstdint>

#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_NONCONTINUABLE 0x1u
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

struct EXCEPTION_RECORD {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    void* ContextRecord;  // no processor context on this platform: null
};

typedef long (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* info);

// Installs the process's filter; returns the previous one (null: none).
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Keeps at most EXCEPTION_MAXIMUM_PARAMETERS arguments; never returns.
[[noreturn]] void RaiseException(uint32_t code, uint32_t flags, uint32_t nargs, const uintptr_t* args);
