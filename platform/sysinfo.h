// The system version query: this platform reports itself as the newest NT
// family (major version 10).
#pragma once

#include <cstdint>

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

struct OSVERSIONINFOA {
    uint32_t dwOSVersionInfoSize;  // must be sizeof(OSVERSIONINFOA)
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char szCSDVersion[128];
};

// Nonzero on success; 0 when the size field is wrong.
int GetVersionExA(OSVERSIONINFOA* info);
