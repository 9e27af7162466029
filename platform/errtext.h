// The system message table stand-in: texts of the Windows error codes that
// this system meets (platform/winerror.h), in the system's own words.
#pragma once

#include <cstdarg>

#include "platform/winerror.h"

enum : DWORD {
    FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200,
    FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000,
    ERROR_MR_MID_NOT_FOUND = 317,
};

// Only FORMAT_MESSAGE_FROM_SYSTEM is served (source, language and arguments
// are not used). Writes the text of message_id followed by "\r\n" into buffer
// and returns its length; 0 with the last error 317 when the code has no
// text, 122 when buffer (size bytes, the terminator included) is too small,
// 87 for other flags.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language, char* buffer, DWORD size,
                     va_list* args);
