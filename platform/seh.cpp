// Structured exceptions: the installed filter, then abort().
#include "platform/seh.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    return g_filter.exchange(filter);
}

void RaiseException(uint32_t code, uint32_t flags, uint32_t nargs, const uintptr_t* args) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionFlags = flags;
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = nargs < EXCEPTION_MAXIMUM_PARAMETERS ? nargs : EXCEPTION_MAXIMUM_PARAMETERS;
    for (uint32_t i = 0; i < record.NumberParameters && args != nullptr; ++i)
        record.ExceptionInformation[i] = args[i];
    EXCEPTION_POINTERS pointers{&record, nullptr};
    if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) filter(&pointers);
    abort();
}
