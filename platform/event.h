// Events and waits with the shapes of the Windows calls. An event is an
// eventfd (signalled while its counter is not 0); WaitForMultipleObjects is a
// poll() over the events' descriptors and reports the lowest signalled index,
// so a caller that puts its shutdown event first sees it before any other.
//
// Overlapped I/O (platform/namedpipe.h) rides on the events: an operation
// that cannot finish at once is attached to the event of its OVERLAPPED
// record, and every wait on that event also polls the operation's descriptor
// and moves the operation on when it is ready. The I/O therefore happens in
// the waiting thread; an operation that is cancelled has transferred nothing
// into the caller's buffer. Only waits that begin after the operation was
// issued drive it.
#pragma once

#include <memory>

#include "platform/handle.h"
#include "platform/security.h"

enum : DWORD { MAXIMUM_WAIT_OBJECTS = 64 };

// A new unnamed event (a non-null name gives ERROR_NOT_SUPPORTED; security is
// not used: the event is this process's own). manual_reset nonzero: stays
// signalled until ResetEvent; zero: a wait that reports it resets it. Null on
// failure with the last error set (ERROR_TOO_MANY_OPEN_FILES when no
// descriptor is left).
HANDLE CreateEventA(SECURITY_ATTRIBUTES* security, int manual_reset, int initial_state, const char* name);
// Nonzero on success; ERROR_INVALID_HANDLE for a handle that is not an event.
int SetEvent(HANDLE event);
int ResetEvent(HANDLE event);
// wait_all must be 0 (else ERROR_NOT_SUPPORTED); 1 to MAXIMUM_WAIT_OBJECTS
// events. WAIT_OBJECT_0 + the lowest index signalled, WAIT_TIMEOUT, or
// WAIT_FAILED with the last error set (a handle that is not an event:
// ERROR_INVALID_HANDLE). INFINITE waits for ever.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, int wait_all, DWORD milliseconds);

// ---- For the overlapped I/O of the stand-ins -------------------------------

// An operation in progress on a descriptor.
class platform_overlapped_io {
public:
    virtual ~platform_overlapped_io() = default;
    // The descriptor and poll() events the operation waits for.
    virtual int io_fd() const = 0;
    virtual short io_events() const = 0;
    // Called by a wait when the descriptor is ready (or in error): moves the
    // operation on without blocking; once it is complete it detaches itself
    // and signals its event.
    virtual void io_progress() = 0;
};

struct platform_event_core;
using platform_event_ref = std::shared_ptr<platform_event_core>;

// The event behind a handle (kept alive by the reference even after the
// handle is closed), or null with ERROR_INVALID_HANDLE.
platform_event_ref platform_event_of(HANDLE event);
// The descriptor of the event: readable while signalled.
int platform_event_fd(const platform_event_ref& event);
void platform_event_set(const platform_event_ref& event);
void platform_event_reset(const platform_event_ref& event);
// Whether the event is signalled now (nothing is consumed).
bool platform_event_is_set(const platform_event_ref& event);
// Attaches the operation to the event; false when another one is attached.
bool platform_event_attach(const platform_event_ref& event, std::shared_ptr<platform_overlapped_io> io);
// Detaches io when it is the one attached.
void platform_event_detach(const platform_event_ref& event, const platform_overlapped_io* io);
