// System error texts: runtime error numbers, socket and host-lookup codes
// (catalogued in the message layer's table) and any other number as digits.
// imsg_strerror itself is declared in lib/ks/thread/imsg_seam.h.
#pragma once

#include "lib/ks/thread/imsg_seam.h"

// The runtime's text for 1 <= n < the size of its error list, else null.
const char* imsg_errno_text(long n);
// The catalogued socket or host-lookup text of n, else null.
const char* imsg_socket_error_text(long n);
