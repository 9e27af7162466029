// What the repository-type library asks of the tavo driver: whether its
// control devices are there, the view-root directory per root type, and the
// suffix that marks a version-extended path name ("@@" unless the driver or
// the registry says otherwise), with the path-name functions built on it.
//
// Each value is asked for once and kept for the life of the process (a
// driver query that fails is asked again at the next call); the values are
// filled race-free. Buffers are TBS_MAX_PNAME (1024) bytes unless said.
#pragma once

#include <cstdint>

#include "lib/tbs/tbs_status.h"

// Driver flags (tbs_tavo_ws_flags) and dynamic-root flags (tbs_tavo_ws_dyn_flags).
enum : uint32_t {
    TBS_TAVO_WS_NO_DEVICE = 0x1,    // no control device of the driver opens
    TBS_TAVO_WS_NO_WS = 0x2,        // ORVEL_NO_WS is "TRUE"
    TBS_TAVO_WS_NO_DYN_ROOT = 0x4,  // the dynamic-root device does not open
};

uint32_t tbs_tavo_ws_flags();
uint32_t tbs_tavo_ws_dyn_flags();

// The view-root directory of root type 0 or 1 (another type is an internal
// contradiction) into buf, followed by "/" and leaf when leaf is not empty. 0;
// TBS_ST_ERR when the driver reports no view root (and no leaf is given);
// TBS_ST_NOT_FOUND when the driver query fails; the open's status
// (TBS_ST_NOT_TORVANE_OBJ) when the device does not open. With the driver
// absent the view root is empty.
tbs_status_t tbs_view_root_type(int32_t vrtype, char* buf, const char* leaf);
// tbs_view_root_type for root type 0.
tbs_status_t tbs_view_root(char* buf, const char* leaf);

// out = first, suffix, last (both may be null). 0.
tbs_status_t tbs_version_ext_pname(char* out, const char* first, const char* last);
tbs_status_t tbs_version_ext_pname_sil(char* out, const char* first, const char* last, int silent);
// out = directory of path, "/", "^" + suffix, "/", last component, tail
// (separators only between non-empty parts; path and tail may be null).
// 0, or TBS_ST_ERR when the path cannot be split.
tbs_status_t tbs_version_prefix_pname(char* out, const char* path, const char* tail);
tbs_status_t tbs_version_prefix_pname_sil(char* out, const char* path, const char* tail, int silent);
// 1 with *index the suffix's position when path or one of its parents ends
// with the suffix, else 0. Paths longer than 1023 bytes are looked at in
// their first 1023 bytes.
int tbs_pname_contains_version_suffix_at_index(const char* path, int* index);
int tbs_pname_contains_version_suffix(const char* path);
// Cuts the suffix off a text that ends with it (case matters).
void tbs_strip_ver_ext_chars(char* text);
// A derived-object path name: name, suffix, date token, ".", number. 0 with the
// suffix's position and the number (either output may be null), or TBS_ST_ERR.
tbs_status_t tbs_decode_do_pname(const char* pname, int* pos, unsigned long* num);
