// Crash dumps of daemons: the exception filter and dumps on request. A dump
// is a text file written with async-signal-safe calls only, because the
// filter runs inside the fault-signal handler of the failing thread.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntsysutl.h"
#include "lib/nt/ntutil.h"
#include "platform/filereplace.h"
#include "platform/process.h"
#include "platform/seh.h"

namespace {

// With data segments, full memory, handle data, unloaded modules and
// process-thread data: the type the dump records when none is set.
constexpr uint32_t kDefaultDumpType = 0x127;
constexpr size_t kPathSize = 1024;
constexpr size_t kTickRoom = 11;  // "%u." of a 32-bit tick count
constexpr const char* kCrashComment = "Unhandled exception was caught!";

// Settled once per process (-1 not yet, 0 off for good, 1 on); the state
// below is written before 1 is published and never changes afterwards.
std::atomic<int> g_enabled{-1};
uint32_t g_dump_type = kDefaultDumpType;
char g_default_path[kPathSize];
char g_program[kPathSize];

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_previous{nullptr};
std::atomic<bool> g_daemon_done{false};

bool is_directory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a number parameter; false when it cannot be read.
// The program's file name without directory and extension.
void program_stem(const char* program, char* out, size_t size) {
    const char* base = strrchr(program, '/');
    base = base != nullptr ? base + 1 : program;
    const char* dot = strrchr(base, '.');
    size_t n = dot != nullptr && dot != base ? static_cast<size_t>(dot - base) : strlen(base);
    if (n == 0) {
        snprintf(out, size, "MiniDump");
        return;
    }
    snprintf(out, size, "%.*s", static_cast<int>(n), base);
}

// Decides once whether dumps are on. Nothing is held while the registry
// and the product directories are read: the host-data procedure may print
// through the message layer, whose lock is taken before the library's.
int enable() {
    int state = g_enabled.load(std::memory_order_acquire);
    if (state >= 0) return state;

    bool on = true;
    uint32_t disabled = 0;
    if (ntregy_get_number(NTREGY_PARAM_DISABLE_MINI_DUMP, &disabled) && disabled != 0) on = false;
    char dir[NT_HOSTDATA_BUF_SIZE];
    char bin[NT_HOSTDATA_BUF_SIZE];
    if (on && (nt_hostdata_dir(dir, "log", nullptr) == nullptr || nt_product_dir(bin, "bin", nullptr) == nullptr ||
               !is_directory(dir) || !is_directory(bin)))
        on = false;
    uint32_t type = kDefaultDumpType;
    if (on) ntregy_get_number(NTREGY_PARAM_MINI_DUMP_TYPE, &type);

    char program[kPathSize] = "";
    char stem[kPathSize];
    char path[kPathSize];
    if (on) {
        DWORD n = GetModuleFileNameA(nullptr, program, sizeof(program));
        if (n == 0 || n >= sizeof(program)) snprintf(program, sizeof(program), "MiniDump");
        program_stem(program, stem, sizeof(stem));
        int len = snprintf(path, sizeof(path), "%s/%s.%u.dmp", dir, stem, static_cast<unsigned>(getpid()));
        // Room is kept for the tick count of a dump on request.
        if (len < 0 || static_cast<size_t>(len) + kTickRoom >= sizeof(path)) on = false;
        // The first backtrace loads the unwinder, which allocates: not in a
        // signal handler.
        void* frames[2];
        backtrace(frames, 2);
    }

    nt_lib_lock();
    state = g_enabled.load(std::memory_order_acquire);
    if (state < 0) {
        if (on) {
            g_dump_type = type;
            memcpy(g_default_path, path, sizeof(path));
            memcpy(g_program, program, sizeof(program));
        }
        state = on ? 1 : 0;
        g_enabled.store(state, std::memory_order_release);
    }
    nt_lib_unlock();
    return state;
}

// ---------------------------------------------------------------------------
// The dump writer: a buffer on the stack, the replacement's writes and
// nothing that allocates or locks. Every byte goes through
// file_replace_write, so that a failed write is known (and a test can fail
// each one); after the first failure nothing more is written.
// ---------------------------------------------------------------------------

class dump_writer {
public:
    explicit dump_writer(file_replace_t* replacement) : replacement_(replacement) {}
    void put(const char* text) {
        if (text == nullptr) return;
        for (; *text != '\0'; ++text) {
            if (len_ == sizeof(buf_)) flush();
            buf_[len_++] = *text;
        }
    }
    void hex(uint64_t v, int min_digits = 1) {
        char digits[17];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0 || n < min_digits);
        put("0x");
        char out[17];
        for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
        out[n] = '\0';
        put(out);
    }
    void dec(int64_t v) {
        char digits[21];
        int n = 0;
        const bool negative = v < 0;
        uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        char out[23];
        int k = 0;
        if (negative) out[k++] = '-';
        while (n > 0) out[k++] = digits[--n];
        out[k] = '\0';
        put(out);
    }
    // Writes what is buffered, then size bytes of data.
    void write(const void* data, size_t size) {
        flush();
        if (ok_ && size > 0) ok_ = file_replace_write(replacement_, data, size) == 0;
    }
    void flush() {
        if (ok_ && len_ > 0) ok_ = file_replace_write(replacement_, buf_, len_) == 0;
        len_ = 0;
    }
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }

private:
    file_replace_t* replacement_;
    char buf_[1024];
    size_t len_ = 0;
    bool ok_ = true;
};

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void put_registers(dump_writer& w, const ucontext_t* uc) {
    w.put("registers:\n");
    if (uc == nullptr) {
        w.put("  not known\n");
        return;
    }
#if defined(__x86_64__)
    static const char* const kNames[NGREG] = {"r8",  "r9",  "r10",    "r11", "r12",    "r13",     "r14", "r15",
                                              "rdi", "rsi", "rbp",    "rbx", "rdx",    "rax",     "rcx", "rsp",
                                              "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
    for (int i = 0; i < NGREG; ++i) {
        w.put(i % 4 == 0 ? "  " : " ");
        w.put(kNames[i]);
        w.put("=");
        w.hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[i]), 16);
        if (i % 4 == 3 || i == NGREG - 1) w.put("\n");
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        w.put(i % 4 == 0 ? "  x" : " x");
        w.dec(i);
        w.put("=");
        w.hex(uc->uc_mcontext.regs[i], 16);
        if (i % 4 == 3) w.put("\n");
    }
    w.put("\n  sp=");
    w.hex(uc->uc_mcontext.sp, 16);
    w.put(" pc=");
    w.hex(uc->uc_mcontext.pc, 16);
    w.put(" pstate=");
    w.hex(uc->uc_mcontext.pstate, 16);
    w.put("\n");
#else
    (void)uc;
    w.put("  not known on this machine\n");
#endif
}

// The backtrace of the failing thread, one line a frame.
// backtrace_symbols_fd writes each line itself and reports nothing, so a
// line goes into a file in memory first and from there through the dump's
// writes. A frame whose line does not come out whole gets its address alone,
// as backtrace_symbols_fd writes a frame it cannot name.
void put_backtrace(dump_writer& w) {
    w.put("backtrace:\n");
    void* frames[64];
    const int depth = backtrace(frames, 64);
    const int lines = memfd_create("dump backtrace", MFD_CLOEXEC);
    for (int i = 0; i < depth && w.ok(); ++i) {
        off_t size = -1;
        char last = '\0';
        if (lines >= 0 && ftruncate(lines, 0) == 0 && lseek(lines, 0, SEEK_SET) == 0) {
            backtrace_symbols_fd(&frames[i], 1, lines);
            size = lseek(lines, 0, SEEK_CUR);
        }
        if (size <= 0 || pread(lines, &last, 1, size - 1) != 1 || last != '\n') {
            w.put("[");
            w.hex(reinterpret_cast<uintptr_t>(frames[i]));
            w.put("]\n");
            continue;
        }
        char chunk[1024];
        for (off_t at = 0; at < size && w.ok();) {
            const ssize_t n = pread(lines, chunk, sizeof(chunk), at);
            if (n < 0 && errno == EINTR) continue;
            // The line was there a moment ago: a dump without it is not whole.
            if (n <= 0) {
                w.fail();
                break;
            }
            w.write(chunk, static_cast<size_t>(n));
            at += n;
        }
    }
    if (lines >= 0) close(lines);
}

// Copies the process's memory map into the dump.
void put_maps(dump_writer& w) {
    w.put("maps:\n");
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        w.put("  not readable\n");
        return;
    }
    char chunk[1024];
    while (w.ok()) {
        ssize_t n = read(maps, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) w.put("\n  not readable to the end\n");
        if (n <= 0) break;
        w.write(chunk, static_cast<size_t>(n));
    }
    close(maps);
}

// Writes a dump into file as a replacement (platform/filereplace.h): the
// file appears whole and synced or not at all, and a file or a link already
// at that name is replaced, never written through. True when every byte was
// written and the file is in place.
bool write_dump(const char* file, const char* comment, const EXCEPTION_POINTERS* exception) {
    file_replace_t replacement;
    // Readable and writable by its owner alone, whatever the file-creation
    // mask takes away.
    if (file_replace_begin(&replacement, file, 0600, FILE_REPLACE_EXACT_MODE) != 0) return false;

    dump_writer w(&replacement);
    w.put("Torvane crash dump\ncomment: ");
    w.put(comment != nullptr ? comment : "");
    w.put("\nprogram: ");
    w.put(g_program);
    w.put("\nprocess: ");
    w.dec(getpid());
    w.put("\nthread: ");
    w.dec(GetCurrentThreadId());
    w.put("\ndump type: ");
    w.hex(g_dump_type);
    w.put("\n");

    const EXCEPTION_RECORD* record = exception != nullptr ? exception->ExceptionRecord : nullptr;
    const CONTEXT* context = exception != nullptr ? exception->ContextRecord : nullptr;
    if (record != nullptr) {
        w.put("exception: code ");
        w.hex(record->ExceptionCode, 8);
        w.put(" flags ");
        w.hex(record->ExceptionFlags);
        w.put(" address ");
        w.hex(reinterpret_cast<uintptr_t>(record->ExceptionAddress));
        w.put("\nparameters:");
        for (uint32_t i = 0; i < record->NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) {
            w.put(" ");
            w.hex(record->ExceptionInformation[i]);
        }
        w.put("\n");
    } else {
        w.put("exception: none\n");
    }
    if (context != nullptr && context->Signal != 0) {
        w.put("signal: ");
        w.dec(context->Signal);
        w.put(" (");
        w.put(signal_name(context->Signal));
        w.put(")");
        if (context->SignalInfo != nullptr) {
            w.put(" code ");
            w.dec(context->SignalInfo->si_code);
            w.put(" address ");
            w.hex(reinterpret_cast<uintptr_t>(context->SignalInfo->si_addr));
        }
        w.put("\n");
    } else {
        w.put("signal: none\n");
    }
    put_registers(w, context != nullptr ? context->Registers : nullptr);

    put_backtrace(w);
    put_maps(w);
    w.flush();
    if (!w.ok()) {
        file_replace_abandon(&replacement);
        return false;
    }
    return file_replace_commit(&replacement) == 0;
}

long top_level_filter(EXCEPTION_POINTERS* info) {
    write_dump(g_default_path, kCrashComment, info);
    LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previous.load();
    return previous != nullptr ? previous(info) : EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int nt_daemon_init(int /*suppress_box*/) {
    // No fault dialog box and no runtime assertion box exist here, so the
    // flag and the program's kind change nothing.
    if (g_daemon_done.exchange(true)) return 0;
    if (enable() == 1) {
        nt_lib_lock();
        g_previous.store(SetUnhandledExceptionFilter(top_level_filter));
        nt_lib_unlock();
    }
    return 1;
}

void nt_gendump(const char* comment, EXCEPTION_POINTERS* exception, const char* file) {
    if (file == nullptr || file[0] == '\0' || enable() != 1) return;
    if (write_dump(file, comment, exception))
        nt_report_event(NT_EVENT_ERROR, "nt_gendump(\"%s\"): %s", file, comment != nullptr ? comment : "");
}

const char* nt_write_minidump(const char* path, const char* comment) {
    if (enable() != 1) return path;
    char file[kPathSize];
    if (path != nullptr) {
        snprintf(file, sizeof(file), "%s", path);
    } else {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto tick = static_cast<unsigned>(static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        const size_t stem = strlen(g_default_path) - strlen("dmp");
        snprintf(file, sizeof(file), "%.*s%u.dmp", static_cast<int>(stem), g_default_path, tick);
    }
    // The exception a raise would carry: the fatal code with "MiniDump".
    uint32_t words[2];
    memcpy(words, "MiniDump", sizeof(words));
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xCCCCDEADu;
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = 3;
    record.ExceptionInformation[0] = words[0];
    record.ExceptionInformation[1] = words[1];
    ucontext_t registers;
    CONTEXT context{0, nullptr, getcontext(&registers) == 0 ? &registers : nullptr};
    EXCEPTION_POINTERS pointers{&record, &context};
    nt_gendump(comment, &pointers, file);
    ntx_debug_trace("nt_write_minidump(%s): %s\n", file, comment != nullptr ? comment : "");
    return path;
}

unsigned long nt_get_parent_pid(unsigned long pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%lu/stat", pid);
    FILE* f = fopen(path, "re");
    char line[1024] = "";
    const bool read = f != nullptr && fgets(line, sizeof(line), f) != nullptr;
    if (f != nullptr) fclose(f);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* end = read ? strrchr(line, ')') : nullptr;
    char state = 0;
    unsigned long parent = 0;
    if (end == nullptr || sscanf(end + 1, " %c %lu", &state, &parent) != 2) {
        ntx_debug_trace("nt_get_parent_pid(%lu): cannot read %s\n", pid, path);
        return 0;
    }
    return parent;
}
