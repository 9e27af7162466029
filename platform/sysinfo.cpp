// The system version query.
#include "platform/sysinfo.h"

#include <cstring>

#include "platform/winerror.h"

// The caller must fill in dwOSVersionInfoSize beforehand: 148 bytes, five 4-byte fields and 128
// characters. On a mismatch nothing in the structure is changed.
int GetVersionExA(OSVERSIONINFOA* info) {
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 0;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return 1;
}
