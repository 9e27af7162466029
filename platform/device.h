// The tavo driver's devices, with the shapes of CreateFile, DeviceIoControl
// and CloseHandle. The driver is the program tavod; its devices are AF_UNIX
// SOCK_SEQPACKET sockets in the device directory ($TAVO_DEVICE_DIR, default
// /tmp/tavo-<euid>):
//   "\\.\tavo_specdev", "\\.\tavo_rspecdev"  control devices: <dir>/<name>
//   "\\.\tavo_lpc\<view uuid>"               a view's request channel:
//                                            <dir>/tavo_lpc/<view uuid>
// The directory must be the user's own and writable by nobody else, the
// socket must not be a link, and the driver must run as the same user;
// anything else is refused with ERROR_ACCESS_DENIED.
//
// Control call: one datagram carries the control code (u32, little-endian)
// and the input bytes; the reply datagram carries the driver's system error
// (u32) and the output bytes. The caller marshals what the bytes mean. A
// failed control call leaves an errno value in the last error, as the
// driver's system errors are: the driver's own (EINTR for an interrupted
// command), ENODEV when the driver has gone, ECANCELED when the handle was
// closed during the call, EIO or EMSGSIZE for a reply that does not fit the
// output buffer. Several threads may call through one handle at once.
//
// Opening a control device costs a connection only the first time: the
// process keeps the connections that no call uses (16 at most, all devices
// together) and takes one for the next call or open of the same device. An
// open checks that the one it takes is still up; a call whose kept
// connection the driver has closed (the driver ended or started again)
// makes a new one and sends there, since nothing reached the driver. A child
// made by fork must not use a device its parent has open.
//
// A control device opened with FILE_FLAG_OVERLAPPED takes overlapped calls:
// DeviceIoControl with an OVERLAPPED sends the call and returns 0 with
// ERROR_IO_PENDING, or 0 with the error when it could not be sent; the buffers
// and the record must then stay valid until GetOverlappedResult
// (platform/namedpipe.h) gives the result. The driver answers the calls of one
// thread in the order they were made, calls made without an OVERLAPPED among
// them; those of other threads go their own way. The record's event is not
// used: the result is read in GetOverlappedResult, which the caller must call.
// A call without an OVERLAPPED completes before it returns. A thread's calls
// under way hold at most what its connection's send buffer holds, the
// replies counted as large as their calls: a call that needs more room waits
// in DeviceIoControl, reading the replies of the thread's earlier calls
// (which complete then), so that however many calls go out, the thread and
// the driver never both wait to send. A call larger than the connection can
// carry at all fails alone with EMSGSIZE; one that finds the driver gone
// fails with ENODEV, and the calls before it still get what the driver
// answered.
//
// Channel call (TAVO_LPC_IOCTL, no input): the output buffer holds the reply
// to the previous request, or zeros; a reply is sent when the header length
// word (offset 4) is not 0, as header length + reply length (offset 12) bytes.
// The call then returns the next request of the driver in the buffer. A
// request larger than the buffer fails with ERROR_MORE_DATA, the size it
// needs in the word at offset 0, and stays queued for the next call that can
// take it. Closing the handle wakes every caller blocked on it with
// ERROR_OPERATION_ABORTED; a driver that goes away gives ERROR_BROKEN_PIPE.
//
// Channel calls complete before they return (an overlapped call may always
// do so); the overlapped argument is accepted and not used there.
#pragma once

#include <string>

#include "platform/filemap.h"
#include "platform/handle.h"

enum : DWORD {
    // The exchange call of a request channel (device type 0x22, function 0x800).
    TAVO_LPC_IOCTL = 0x222002,
};

// The device directory: $TAVO_DEVICE_DIR when set and not empty, else
// /tmp/tavo-<euid>.
std::string tavo_device_dir();

// The socket path of a device name within dir: 0, or ERROR_INVALID_NAME for a
// name that is not "\\.\" and one name, or "\\.\tavo_lpc\" and one name, made
// of [A-Za-z0-9._:-] (not "." or ".."), or ERROR_FILENAME_EXCED_RANGE when
// the path does not fit a socket address. Either separator is accepted.
DWORD tavo_device_socket_path(const std::string& dir, const char* name, std::string* path);

// For the driver: makes dir (mode 0700) unless it exists, and checks it as
// the opens do. 0, or the errno value (EACCES for a directory that is a link,
// belongs to another user or that others may write).
int tavo_device_dir_prepare(const std::string& dir);

// Opens a device (disposition OPEN_EXISTING; flags FILE_FLAG_OVERLAPPED or 0,
// the other arguments are accepted and not used). A handle, or INVALID_HANDLE_VALUE with the last error set:
// ERROR_FILE_NOT_FOUND when the device does not exist or no driver serves it,
// ERROR_ACCESS_DENIED, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER.
HANDLE CreateDeviceFileA(const char* name, DWORD access, DWORD share, const OBJECT_SECURITY* security,
                         DWORD disposition, DWORD flags, HANDLE template_file);

// One call (see above). Nonzero on success with *returned (may be null) the
// bytes written to out; 0 with the last error set on failure or, for an
// overlapped control call, ERROR_IO_PENDING.
int DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
                    void* overlapped);
