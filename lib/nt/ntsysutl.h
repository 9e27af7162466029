// Small file, volume and system services of the NT helper library: the text
// of a Windows error, the root of a path, file attributes, the volume's file
// system and access-list support, windowed programs, terminal services and
// the event log.
//
// Services that only a Windows installation can answer (drive types, shared
// folders, DOS device names, language resource libraries, the network
// provider) answer "not found" or null here.
#pragma once

#include <cstddef>

#include "platform/heap.h"

// Sources of nt_error_text.
enum {
    NT_ERRTEXT_ANY = 0,       // network codes 2100..2999 from the network table, else the system's
    NT_ERRTEXT_NETWORK = 1,   // the network message table only
    NT_ERRTEXT_NTSTATUS = 2,  // NT status texts
    NT_ERRTEXT_NTSTATUS2 = 3,
};
// The text of a Windows error without its line end, cut to size - 1 bytes and
// terminated; a code without text gives "Error <code>: No additional
// description available for this system error.". Returns buffer.
char* nt_error_text(unsigned long code, int source, size_t size, char* buffer);

// Splits path into its root and the rest; either separator is accepted. The
// root is "\\server\share" followed by "/" (the host separator, also when the
// share ends the path), a single "/" for a path that begins with one
// separator, or "X:" and its separator as given. 0, or -1 when the path has
// no root or a buffer cannot hold its text and the terminator.
int nt_split_root(const char* path, char* root, size_t root_size, char* rest, size_t rest_size);

// Attributes. Read-only is the missing owner-write bit; archive and hidden
// have no equivalent here and keep no state (their setters only check that
// the file exists). The setters keep the other attributes: non-zero on
// success, 0 when the attributes cannot be read or set. Clearing read-only on
// a writable file writes nothing.
int nt_set_readonly(const char* path);
int nt_clear_readonly(const char* path);
int nt_set_archive(const char* path);
int nt_set_hidden(const char* path);
// Non-zero when the file is read-only or its attributes cannot be read.
int nt_is_readonly(const char* path);

// Drive types of nt_get_drive_type.
enum {
    NT_DRIVE_FIXED = 1,
    NT_DRIVE_REMOVABLE = 2,
    NT_DRIVE_REMOTE = 3,
    NT_DRIVE_CDROM = 4,
    NT_DRIVE_RAMDISK = 5,
};
// Drive letters do not exist here: always -1 with *type 0.
int nt_get_drive_type(const char* path, int* type);

// File-system kinds of nt_get_fs_type.
enum {
    NT_FS_FAT = 0,
    NT_FS_NTFS = 1,
    NT_FS_HPFS = 2,
    NT_FS_OTHER = 3,
    NT_FS_CDFS = 4,
};
// The kind of the file system that holds path: 0; -1 with *type unchanged
// when the full path cannot be had (longer than 1023 characters); -1 with
// type 3 when the volume cannot be queried.
int nt_get_fs_type(const char* path, int* type);
// *flag 1 when the volume keeps access lists (user extended attributes), else
// 0: 0, or -1 when the full path (at most 259 characters) or the volume
// cannot be had.
int nt_has_persistent_acls(const char* path, int* flag);

// *flag 1 for a windowed program (PE subsystem 2, or an NE or LE image): 0,
// 22 (EINVAL) for a short PE header, or the errno value of a failing open or
// read. A file without the MZ mark gives 0 with flag 0.
int nt_is_gui_image(const char* path, int* flag);

// Shared folders do not exist here: ENOENT, buffer untouched.
int nt_get_share_path(const char* share, char* buffer, size_t size);
// DOS device names do not exist here: ERROR_PATH_NOT_FOUND (3), *out null.
int nt_dos_device_path(const char* device_path, char** out);

// 1 from NT 5 on (as every platform here reports), else 0.
int nt_is_terminal_services();
// The "Client Network" provider does not exist here: 0.
int nt_is_client_network();

// Event types of nt_report_event.
enum {
    NT_EVENT_ERROR = 1,
    NT_EVENT_WARNING = 2,
    NT_EVENT_INFORMATION = 4,
};
// Writes one event (source "Torvane", category 8, id 1024, the process user
// as the user) whose text is "<program> (pid: %u, tid: %u) " and the message,
// at most 1323 characters, to the log below the host-data directory
// (var/log/events.log; see nt_hostdata_dir). Failures go to the debug trace.
void nt_report_event(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The event source "Torvane" of the local machine, its log below the
// host-data directory (or the file named before when there is none); null
// with the last error set. DeregisterEventSource closes it.
HANDLE nt_open_event_source();
// ---- Crash dumps ----
// A dump is a text file of mode 0600 (never written through a link): the
// comment, the program, process and thread, the dump type (`MiniDumpType`,
// else 0x127), the exception with the signal that brought it, the
// registers, a backtrace and the memory map. Dumps are on when
// `DisableMiniDump` is not set (or is 0) and both <host data>/var/log, where
// they go, and <home>/bin exist; that is read once per process, at the first
// of these calls.

// Once per process (the fault box suppressed when suppress_box is nonzero):
// when dumps are on, installs the exception filter that writes
// "<dump directory>/<program>.<pid>.dmp" with the comment "Unhandled
// exception was caught!" for a fault or a fatal exception, then answers what
// the filter installed before it answers (the process still ends by its
// fault). 1 when this call was the first.
int nt_daemon_init(int suppress_box);
struct EXCEPTION_POINTERS;
// Writes a dump of the calling process into file (replaced when it exists)
// with the comment and the exception (may be null); when it was written, an
// error event "nt_gendump(\"<file>\"): <comment>" goes to the event log.
// Nothing when file is null or empty or dumps are off.
void nt_gendump(const char* comment, EXCEPTION_POINTERS* exception, const char* file);
// A dump of the calling thread's present state into path, or with path null
// into the default file with the millisecond tick count before ".dmp"
// ("<program>.<pid>.<tick>.dmp"); the debug trace names the file. Returns
// path.
const char* nt_write_minidump(const char* path, const char* comment);
// The id of the process that created pid; 0 with a debug trace when it
// cannot be read.
unsigned long nt_get_parent_pid(unsigned long pid);

// Language resource libraries do not exist here: null.
void* nt_load_resource_dll(void* module, int debug);
// No class ids are registered here: -1, out untouched.
int nt_get_resource_clsid(const char* program_id, char* out);
// The control code of the tavo driver's command interface: 618208 (0x96EE0).
unsigned long nt_get_driver_control_code();
// Called when the library destroys a thread's record; does nothing.
void nt_thread_rec_destroy_hook();
