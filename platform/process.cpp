/*
 * Answers which program is running, by reading the /proc/self/exe link, and which kernel thread is
 * calling. Failures are told through SetLastError beside the return value.
 */
#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

DWORD GetModuleFileNameA(HMODULE module, char* filename, DWORD size) {
    if (module != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::vector<char> path(4096);
    ssize_t n;
    // readlink cuts silently and adds no terminator, so a completely filled buffer may hold a cut
    // path. It is doubled from 4096 bytes, up to 1 MiB, and read again.
    while ((n = readlink("/proc/self/exe", path.data(), path.size())) >= 0 && static_cast<size_t>(n) == path.size() &&
           path.size() < (size_t{1} << 20))
        path.resize(path.size() * 2);
    if (n <= 0) {
        SetLastError(n < 0 ? win_error_of_errno(errno, ERROR_FILE_NOT_FOUND) : ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (filename == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const size_t length = static_cast<size_t>(n);
    // Equality does not fit either, as the terminator needs a byte: "/bin/x" with size 5 gives
    // "/bin" and returns 5.
    if (length >= size) {
        memcpy(filename, path.data(), size - 1);
        filename[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(filename, path.data(), length);
    filename[length] = '\0';
    return static_cast<DWORD>(length);
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }
