// Structured exceptions: the installed filter, then abort().
#include "platform/seh.h"

#include <atomic>
#include <cstdlib>

namespace {
// Holds the one process-wide filter. RaiseException builds a record and hands it to
// UnhandledExceptionFilter, while seh_record_of_signal only fills a record from a signal and
// leaves passing it on to its caller.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// Set when the filter is first run and never reset here.
std::atomic<bool> g_filtered{false};
// An atomic built on a lock could deadlock if the signal interrupted the thread holding that lock.
static_assert(std::atomic<bool>::is_always_lock_free, "the filter gate is used in signal handlers");

// The instruction that faulted, from the registers a signal handler gets.
void* fault_pc(const void* ucontext) {
    if (ucontext == nullptr) return nullptr;
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    return g_filter.exchange(filter);
}

long UnhandledExceptionFilter(EXCEPTION_POINTERS* info) {
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    // The order matters: with no filter installed the gate stays open, so one installed later can
    // still run. The exchange lets a single caller through, even when threads fault together or
    // the filter itself faults.
    if (filter == nullptr || g_filtered.exchange(true)) return EXCEPTION_CONTINUE_SEARCH;
    return filter(info);
}

void RaiseException(uint32_t code, uint32_t flags, uint32_t nargs, const uintptr_t* args) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionFlags = flags;
    // The address in the caller just after this call.
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = nargs < EXCEPTION_MAXIMUM_PARAMETERS ? nargs : EXCEPTION_MAXIMUM_PARAMETERS;
    // With a null args the parameters stay zero, though their number is kept.
    for (uint32_t i = 0; i < record.NumberParameters && args != nullptr; ++i) record.ExceptionInformation[i] = args[i];
    ucontext_t registers;
    CONTEXT context{0, nullptr, getcontext(&registers) == 0 ? &registers : nullptr};
    EXCEPTION_POINTERS pointers{&record, &context};
    // The filter's answer is ignored: this function never returns, whatever the flags say.
    UnhandledExceptionFilter(&pointers);
    abort();
}

void seh_record_of_signal(int sig, const siginfo_t* info, const void* ucontext, EXCEPTION_RECORD* record) {
    *record = EXCEPTION_RECORD{};
    record->ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record->ExceptionAddress = fault_pc(ucontext);
    // A null info reads as code 0, which is not FPE_INTDIV, so SIGFPE then becomes the
    // floating-point code.
    const int code = info != nullptr ? info->si_code : 0;
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        record->ExceptionCode = sig == SIGSEGV ? EXCEPTION_ACCESS_VIOLATION : EXCEPTION_IN_PAGE_ERROR;
        // The first parameter tells a write (1) from a read (0): on x86-64
        // the page-fault error code's bit 1; elsewhere a read is assumed.
        record->NumberParameters = 2;
#if defined(__x86_64__)
        // An error code of 6 has bit 1 set and gives 1, a write; 4 gives 0, a read. Without a
        // context the zero from the cleared record stays.
        if (ucontext != nullptr)
            record->ExceptionInformation[0] =
                (static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
#endif
        record->ExceptionInformation[1] = info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
        break;
    case SIGILL: record->ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION; break;
    case SIGFPE:
        // Only integer division by zero is told apart; other causes share the second code.
        record->ExceptionCode = code == FPE_INTDIV ? EXCEPTION_INT_DIVIDE_BY_ZERO : EXCEPTION_FLT_INVALID_OPERATION;
        break;
    default: record->ExceptionCode = STATUS_FATAL_APP_EXIT; break;
    }
}
