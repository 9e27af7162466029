// The name-space operations behind the driver's requests. Each takes
// ns_lock for its whole run (the caller may hold it already), releases the
// objects it located and returns a tbs_status_t.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ns/ns_obj.h"
#include "lib/tavo/xdr_view.h"

// ---- directories, links and cleartext ----

// The text of the symbolic link of fh into buffer (size bytes), terminated
// within them; *length its string length. A VOB link longer than size - 1
// bytes is cut. 1072 for size 0; 1008 for a VOB object without readable
// metadata or that is no link.
tbs_status_t ns_readlink(view_fhandle_t* fh, size_t size, uint32_t* length, char* buffer);
