// Kernel-object handles: every kind of object that a handle can stand for
// derives from platform_object; CloseHandle and WaitForSingleObject dispatch
// on it. A handle that is not (or no longer) open gives ERROR_INVALID_HANDLE.
#pragma once

#include <cstdint>

#include "platform/heap.h"
#include "platform/winerror.h"

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu

enum : DWORD {
    WAIT_OBJECT_0 = 0,
    WAIT_ABANDONED = 0x80,
    WAIT_TIMEOUT = 0x102,
    WAIT_FAILED = 0xFFFFFFFFu,
};

struct OVERLAPPED;

struct platform_object {
    virtual ~platform_object() = default;
    // The wait of WaitForSingleObject; objects that cannot be waited on fail
    // with ERROR_INVALID_HANDLE.
    virtual DWORD wait(DWORD milliseconds);
    // GetOverlappedResult (platform/namedpipe.h) of an object other than a
    // pipe; objects without overlapped calls fail with ERROR_INVALID_HANDLE.
    virtual int overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, int wait);
};

// Registers a new object and gives its handle; the handle owns the object.
HANDLE platform_handle_open(platform_object* object);
// The object of an open handle, or null with ERROR_INVALID_HANDLE. The object
// stays valid until the handle is closed.
platform_object* platform_handle_object(HANDLE handle);

// Closes the handle and destroys its object. Nonzero on success.
int CloseHandle(HANDLE handle);
// WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, or WAIT_FAILED with the last
// error set. INFINITE waits for ever.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
