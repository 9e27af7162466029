// Kernel-object handles: a process-wide register of open objects, so that a
// stale or foreign handle is refused instead of followed.
#include "platform/handle.h"

#include <mutex>
#include <unordered_set>

namespace {

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

std::unordered_set<platform_object*>& table() {
    static auto* t = new std::unordered_set<platform_object*>;  // outlives static destructors
    return *t;
}

}  // namespace

DWORD platform_object::wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

int platform_object::overlapped_result(OVERLAPPED*, DWORD*, int) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

// The handle is the object's own address, so registering only adds that address to the set. A null
// object gives a null handle and leaves the set alone.
HANDLE platform_handle_open(platform_object* object) {
    if (object == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(table_mutex());
    table().insert(object);
    return object;
}

platform_object* platform_handle_object(HANDLE handle) {
    auto* object = static_cast<platform_object*>(handle);
    std::lock_guard<std::mutex> guard(table_mutex());
    // The set is searched by address alone and the object is not read, so a handle that is no
    // longer open can be tested without touching freed memory.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || table().count(object) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

int CloseHandle(HANDLE handle) {
    auto* object = static_cast<platform_object*>(handle);
    {
        std::lock_guard<std::mutex> guard(table_mutex());
        // Erasing under the lock both tests and closes: when two threads close the same handle,
        // one erases it and the other gets ERROR_INVALID_HANDLE.
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE || table().erase(object) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    // The destructor runs after the lock is released, so it may itself use handles without
    // deadlock.
    delete object;
    return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    platform_object* object = platform_handle_object(handle);
    if (object == nullptr) return WAIT_FAILED;
    return object->wait(milliseconds);
}
