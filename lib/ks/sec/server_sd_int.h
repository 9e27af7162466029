// Reading the parts of a descriptor in either form, shared by the server
// storage library and the ACL module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/sec/server_id_nt.h"
#include "lib/nt/nttoken.h"
#include "platform/filesec.h"

// The parts of a descriptor: pointers into sd itself (a self-relative
// descriptor of this process's making, whose parts are 4-byte aligned, or an
// absolute one).
struct server_sd_parts_t {
    uint16_t control;
    PSID owner;  // null when absent
    PSID group;  // null when absent
    ACL* dacl;   // null when absent or null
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

// The Windows SID of an identity into buf (68 bytes); kind is POSIX_SID_USER
// or POSIX_SID_GROUP. Numeric identities of the UNIX kind become POSIX
// account SIDs.
void server_id_to_nt_sid(const credutl_sid_t& id, int kind, PSID buf);
// The credential identity of a SID (nobody for null or an invalid one).
credutl_sid_t server_sid_to_credutl(PSID sid);

// Owner privileges enabled for one call, restored when it ends.
struct server_privilege_scope {
    nt_token_privileges_t saved{};
    bool enabled = false;
    bool enable() {
        if (!enabled) enabled = nt_enable_owner_privileges(&saved) != 0;
        return enabled;
    }
    void restore() {
        if (enabled) nt_restore_privileges(&saved);
        enabled = false;
    }
    ~server_privilege_scope() { restore(); }
};

// A descriptor of this library, freed when it goes.
struct server_sd_holder {
    PSECURITY_DESCRIPTOR sd = nullptr;
    server_sd_holder() = default;
    server_sd_holder(const server_sd_holder&) = delete;
    server_sd_holder& operator=(const server_sd_holder&) = delete;
    ~server_sd_holder() { server_sd_free(sd); }
};

// A SID in a buffer of its own.
struct server_sid_buf {
    alignas(8) uint8_t bytes[CREDUTL_NT_SID_BUF_SIZE];
    PSID get() { return bytes; }
};

// The owner, group and supplementary groups of a "groups.sd" descriptor.
struct server_groups_record {
    server_sid_buf owner, group;
    std::vector<server_sid_buf> groups;  // at most 32
};
// Reads a "groups.sd" descriptor: owner, group and a revision-2 DACL must be
// there and not defaulted; the effective access-allowed entries other than
// Creator Owner, the product group and Everyone are the groups. A Windows
// error.
DWORD server_parse_groups_sd(PSECURITY_DESCRIPTOR sd, PSID product_group, server_groups_record* out);
// The group an "identity.sd" descriptor gives full access (besides
// Administrators), copied into buffer. A Windows error: 13 when there is no
// single such group.
DWORD server_sd_process_group(PSECURITY_DESCRIPTOR sd, PSID buffer, size_t size);

// One entry of a descriptor's DACL.
struct server_ace_t {
    bool deny;
    uint8_t flags;
    DWORD mask;
    PSID sid;
};
// An absolute descriptor in one block (server_sd_free): owner, group and a
// revision-2 DACL of the n entries in order, checked valid. Null with the
// last error set.
PSECURITY_DESCRIPTOR server_build_sd_block(PSID owner, PSID group, const server_ace_t* entries, int n);
