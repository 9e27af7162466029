// Path names as text: both "/" and "\" separate components.
#pragma once

// The first separator of `path`, or null (also for a null path). Trailing
// bytes of multibyte characters are never taken for separators.
const char* fileutl_find_pname_sep_left(const char* path);
