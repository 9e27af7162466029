// Named pipes with the shapes of the Windows calls, over AF_UNIX stream
// sockets.
//
// Names: "\\.\pipe\<dir>\<leaf>" (or "\\.\pipe\<leaf>") is the socket file
// <root>/<dir>/<leaf>. The root is $ORVEL_PIPE_DIR, default
// /tmp/orvel-pipes-<euid>; it and <dir> are made mode 0700 and must be
// directories of the effective user, not links, that nobody else may enter.
// Each component is checked: [A-Za-z0-9._-] only, not "." or "..", and the
// whole path must fit a socket address; else ERROR_INVALID_NAME or
// ERROR_FILENAME_EXCED_RANGE and nothing is made.
//
// Wire: one pipe message is a little-endian u32 byte count followed by the
// bytes; pipes are always in message mode. A server pipe file has mode 0600
// (the private security descriptor's effect; the descriptor itself is not
// kept) and accepts only a peer of the effective user (SO_PEERCRED): another
// peer is dropped as if it had never connected. A server instance accepts one
// client; while it serves one, further clients find it busy.
//
// Overlapped operations complete in the waits on their event (see
// platform/event.h); at most one is in progress per handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/security.h"

struct OVERLAPPED {
    uintptr_t Internal;      // STATUS_PENDING while in progress, then the Windows error (0 success)
    uintptr_t InternalHigh;  // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;  // manual-reset event, signalled at completion
};

inline constexpr uintptr_t STATUS_PENDING = 0x103;

enum : DWORD {
    PIPE_ACCESS_INBOUND = 0x1,
    PIPE_ACCESS_OUTBOUND = 0x2,
    PIPE_ACCESS_DUPLEX = 0x3,
    FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000,
    FILE_FLAG_OVERLAPPED = 0x40000000,
    PIPE_WAIT = 0x0,
    PIPE_READMODE_MESSAGE = 0x2,
    PIPE_TYPE_MESSAGE = 0x4,
    PIPE_REJECT_REMOTE_CLIENTS = 0x8,
};

// A server instance (the only one: max_instances must be 1, pipe_mode must
// hold PIPE_TYPE_MESSAGE; else ERROR_INVALID_PARAMETER). A name in use by
// this process gives ERROR_ACCESS_DENIED with FILE_FLAG_FIRST_PIPE_INSTANCE,
// else ERROR_PIPE_BUSY; so does a live pipe of another process (a stale
// socket file left by a dead one is replaced). Buffer sizes and the time-out
// are not used. INVALID_HANDLE_VALUE on failure with the last error set.
HANDLE CreateNamedPipeA(const char* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_buffer_size,
                        DWORD in_buffer_size, DWORD default_timeout, SECURITY_ATTRIBUTES* security);
// Waits for a client. Without overlapped: blocks, nonzero when connected.
// With it (handle made with FILE_FLAG_OVERLAPPED): 0 with ERROR_IO_PENDING
// (completion signals overlapped->hEvent) or ERROR_PIPE_CONNECTED when a
// client is connected already. ERROR_INVALID_FUNCTION on a client handle.
int ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);
// The client side of a pipe (CreateFileA with OPEN_EXISTING on a pipe name):
// access GENERIC_READ and/or GENERIC_WRITE; flags 0 or FILE_FLAG_OVERLAPPED.
// ERROR_FILE_NOT_FOUND when no server instance exists, ERROR_PIPE_BUSY when
// it serves another client, ERROR_ACCESS_DENIED when the server or the
// directories are not the effective user's own.
HANDLE OpenNamedPipeA(const char* name, DWORD access, DWORD flags);

// One message (or the next part of it when the buffer is too small:
// ERROR_MORE_DATA with the buffer full; the rest comes with the next reads).
// ERROR_BROKEN_PIPE once the other end has closed (a message cut short is
// dropped), ERROR_PIPE_LISTENING on a server no client has connected to,
// ERROR_ACCESS_DENIED on a handle not open for reading. With overlapped on an
// overlapped handle: nonzero or an error at once (the event is then
// signalled), or 0 with ERROR_IO_PENDING.
int ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped);
// One message of size bytes, written whole (messages of several threads never
// interleave); waits while the other end has no room. ERROR_NO_DATA when the
// other end has closed, ERROR_PIPE_LISTENING on a server no client has
// connected to, ERROR_OPERATION_ABORTED when the pipe's abort event is
// signalled while the write waits (the pipe then takes no further message).
// An overlapped write completes before the call returns.
int WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped);
// Result of an overlapped operation: nonzero, or 0 with its error (bytes are
// set for ERROR_MORE_DATA too). In progress: waits (driving it) when wait is
// nonzero, else ERROR_IO_INCOMPLETE. Also for the control calls of a device
// (platform/device.h).
int GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, int wait);
// Ends the handle's overlapped operation with ERROR_OPERATION_ABORTED and
// signals its event; nothing of it reached the caller's buffer. Nonzero.
int CancelIo(HANDLE file);
// Ends the connection of a connected server pipe: the waits of its reads,
// writes and flushes end (ERROR_BROKEN_PIPE, ERROR_NO_DATA) and nothing more
// goes through; the client still reads what it was sent, then the end of
// input. The handle stays to be closed. ERROR_INVALID_FUNCTION on a client
// handle; nonzero otherwise (also when no client has connected: nothing
// changes then).
int DisconnectNamedPipe(HANDLE pipe);
// Waits until the other end has read everything written. 0 with
// ERROR_BROKEN_PIPE when it has closed, ERROR_OPERATION_ABORTED when the
// pipe's abort event is signalled first.
int FlushFileBuffers(HANDLE file);

// ---- Linux additions -----------------------------------------------------------

// An event that ends the waits of WriteFile and FlushFileBuffers on this pipe
// (a manual-reset event that is never reset, such as a shutdown event). Null
// removes it. Nonzero on success.
int platform_pipe_set_abort_event(HANDLE pipe, HANDLE event);
// When the other end last took bytes of what this end wrote, as far as the
// waits of WriteFile and FlushFileBuffers and this call can tell: a write
// that waited for room went on, or the connection holds less for the other
// end than when last looked (it lets go of what it holds a block at a time,
// some 32 KiB). The clock's epoch while nothing has shown it. Nonzero on
// success.
int platform_pipe_last_taken(HANDLE pipe, std::chrono::steady_clock::time_point* when);
// The root directory of the pipe files.
std::string platform_pipe_root();
// The socket file of a pipe name: 0, or ERROR_INVALID_NAME /
// ERROR_FILENAME_EXCED_RANGE.
DWORD platform_pipe_path(const char* name, std::string* path);
