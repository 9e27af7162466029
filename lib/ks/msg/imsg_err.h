// System error texts: runtime error numbers, socket and host-lookup codes
// (catalogued in the message layer's table) and any other number as digits.
#pragma once

// The text of error number n in the calling thread's 256-byte buffer, valid
// until the thread's next call; never null. Runtime numbers (errno values)
// give the runtime's text, socket codes their catalogued text, anything else
// the number. With TORVANE_PRINT_WIN32_STATUS set at the message layer's
// initialisation (imsg_print_win32_status), the platform's error codes come
// first in brackets.
const char* imsg_strerror(long n);
// The runtime's text for 1 <= n < the size of its error list, else null.
const char* imsg_errno_text(long n);
// The catalogued socket or host-lookup text of n, else null.
const char* imsg_socket_error_text(long n);

