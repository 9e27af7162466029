// The NT helper library: its lock and run-once gates, the per-thread record
// with its private heap, the debug trace, platform detection, error mapping
// and the environment under one lock.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/heap.h"
#include "platform/sid.h"

// ---------------------------------------------------------------------------
// Start-up, lock and run-once.
// ---------------------------------------------------------------------------

// The library lock: recursive; the first nt_lib_lock starts the library.
void nt_lib_lock();
void nt_lib_unlock();
// Holds the library lock for its scope.
class nt_lock_guard {
public:
    nt_lock_guard() { nt_lib_lock(); }
    ~nt_lock_guard() { nt_lib_unlock(); }
    nt_lock_guard(const nt_lock_guard&) = delete;
    nt_lock_guard& operator=(const nt_lock_guard&) = delete;
};
// Creates the lock and the thread slot once per process, even when called
// by several threads together. 0.
int nt_lib_start();

// A run-once control: state 0 not run, 1 running, 2 done; the event lets late
// callers wait until the routine has finished.
struct nt_once_t {
    std::atomic<long> state;
    std::atomic<void*> event;
};
#define NT_ONCE_INIT     \
    {                    \
        {0}, { nullptr } \
    }
// Runs routine exactly once per control; concurrent callers return only when
// it has finished. 0.
int nt_once(nt_once_t* control, void (*routine)());

// Entry for a host that loads the library as a module: reason 1 (process
// attach) starts it, 0 (process detach) frees the thread slot, 3 (thread
// detach) destroys the calling thread's heap. 1.
int nt_lib_attach(void* module, unsigned long reason);

// ---------------------------------------------------------------------------
// Per-thread record: zero-filled, in the thread's own private heap, with
// result buffers of the library's lookups allocated from the same heap and
// reused by later calls on that thread. Freed when the thread ends.
// ---------------------------------------------------------------------------

enum { NT_THREAD_SLOTS = 76 };

struct nt_thread_rec {
    HANDLE heap;
    void* slot[NT_THREAD_SLOTS];  // result buffers, by the lookups' own indices
};

// The calling thread's record, made on first use; null when out of memory.
nt_thread_rec* nt_thread_record();
void* nt_thread_alloc(nt_thread_rec* record, size_t size);  // zero-filled; null when out of memory
void nt_thread_free(nt_thread_rec* record, void* ptr);      // null does nothing
// Clears the calling thread's slot and destroys the heap with everything in it.
void nt_thread_detach(nt_thread_rec* record);

// "RuVaviR(pid: %u, tid: %u) " and the message, cut at 1023 characters, to
// the debugger output.
void ntx_debug_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "NT_TRACE: Call to <call>() at <module>\<line> failed with status=0x<status>".
void nt_trace_failure(const char* module, const char* call, unsigned long status, int line);

// ---------------------------------------------------------------------------
// Accounts and SIDs.
// ---------------------------------------------------------------------------

// "%s\\%s" (domain, name) into buffer when the name has no backslash, the
// domain is not empty and the result fits size; else the name (at most size
// bytes, terminated).
void nt_qualify_account_name(size_t size, const char* name, char* buffer, const char* domain);
// The name of a Windows account type 1..10 ("User" ... "Integrity level"),
// null for any other number.
const char* nt_account_type_name(int type);
// 1 when the local account lookup calls the SID a group, an alias or a
// well-known group; 0 otherwise, also when the lookup fails.
int nt_is_group_sid(PSID sid);
// Parses "S-1-<authority>-<sub>..." (the first 100 characters; numbers in C
// notation: 0x hexadecimal, leading 0 octal): revision 1, authority below 256,
// at most 8 sub-authorities. 0 with *sid allocated (release with FreeSid), or
// -1 for a malformed text.
int nt_str_to_sid(const char* text, PSID* sid);
// 1 when the SID is of the mandatory-label authority (S-1-16).
int nt_is_integrity_label_sid(PSID sid);
// A heap copy of a valid SID with one more sub-authority holding rid (release
// with free); null when the SID is not valid, is full or memory runs out.
PSID nt_sid_append_rid(PSID sid, unsigned long rid);

// ---------------------------------------------------------------------------
// Platform detection, error mapping and the environment.
// ---------------------------------------------------------------------------

enum {
    NT_PLATFORM_WIN32S = 1,
    NT_PLATFORM_WIN95 = 2,
    NT_PLATFORM_WIN98 = 4,
    NT_PLATFORM_NT3 = 256,
    NT_PLATFORM_NT4 = 512,
    NT_PLATFORM_NT5 = 1024,
    NT_PLATFORM_VISTA = 2048,
    NT_PLATFORM_WIN7 = 4096,
    NT_PLATFORM_ANY_NT = 0x1f00,
    NT_PLATFORM_NT5_ON = 0x1c00,
    NT_PLATFORM_NT3_NT4 = 0x300,
    NT_PLATFORM_WIN95_FAMILY = 6,
};

int nt_get_forced_platform();  // the platform ORVEL_FORCE_PLATFORM names, or 0
int nt_get_platform();         // the forced one, else the running one
int nt_platform_family();      // 2 NT, 1 Windows 95 family, 0 otherwise
// The errno value of a Windows error code (0 for 0); errno and the DOS error
// value are left as they were.
int nt_dos_to_errno(unsigned long code);
// ASCII case-insensitive: only A-Z fold. The difference of the first folded
// bytes that differ, 0 when equal; the second stops after n bytes.
int nt_strcasecmp(const char* a, const char* b);
int nt_strncasecmp(const char* a, const char* b, size_t n);

// The environment lock: hold it around several reads or changes of the
// environment. It is taken last: print nothing and take no other lock under it.
void nt_env_lock();
void nt_env_unlock();
// Copies at most size-1 bytes of the value; *out_len is the value's length
// plus one (0 when unset). Returns buf, or null when unset or buf is null.
char* nt_getenv(const char* name, char* buf, size_t size, size_t* out_len);
// "NAME=value" sets, "NAME=" removes; 0, or -1 with errno set.
int nt_putenv(const char* assignment);

// The object-manager form of a path: absolute, with "." and ".." resolved,
// and with symbolic links expanded when expand_links is not 0. 0, or -1 with
// the last error set (ERROR_BUFFER_OVERFLOW when it does not fit size).
int nt_get_object_pname(const char* path, int expand_links, char* buffer, size_t size);

// ---------------------------------------------------------------------------
// The product's host-data directory.
// ---------------------------------------------------------------------------

// The shared memory area, the event log and the crash dumps keep their files
// below the host-data directory, which the product-directory module of the base
// library computes (ks_hostdata_dir, lib/ks/sys/ks_product.h); it installs
// that procedure here when the program starts.
enum { NT_HOSTDATA_BUF_SIZE = 1024 };
typedef char* (*nt_hostdata_dir_proc_t)(char* buf, const char* name1, const char* name2);
// Null removes the procedure.
void nt_set_hostdata_dir_proc(nt_hostdata_dir_proc_t proc);
// The installed procedure's answer: "<host data>/<name1>/<name2>" (null names
// left out) in buf of NT_HOSTDATA_BUF_SIZE bytes, and buf; a process whose
// host-data directory does not exist ends there with status 2. Null, and buf
// untouched, while no procedure is installed: a program without the base
// library has no host data, so its shared memory areas are not opened and
// its events go to the debugger output.
char* nt_hostdata_dir(char* buf, const char* name1, const char* name2);
// The product home the same way (ks_product_dir): "<home>/<name1>/<name2>"
// and buf, or null while no procedure is installed.
void nt_set_product_dir_proc(nt_hostdata_dir_proc_t proc);
char* nt_product_dir(char* buf, const char* name1, const char* name2);
