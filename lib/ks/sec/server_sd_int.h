// Reading the parts of a descriptor in either form, shared by the server
// storage library and the ACL module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/filesec.h"

// The parts of a descriptor: pointers into sd itself (a self-relative
// descriptor of this process's making, whose parts are 4-byte aligned, or an
// absolute one).
struct server_sd_parts_t {
    uint16_t control;
    PSID owner;      // null when absent
    PSID group;      // null when absent
    ACL* dacl;       // null when absent or null
    int dacl_present;
};

// 1 with *out filled, or 0 with the last error set (1338 for a descriptor of
// another revision).
int server_sd_get_parts(PSECURITY_DESCRIPTOR sd, server_sd_parts_t* out);

// Prints message index of the server storage table as an error with the
// path and the text of the Windows error.
void server_print_error(int index, const char* path, DWORD error);

// The text of a Windows error into buf.
const char* server_error_text(DWORD error, char* buf, size_t size);
