// The base library's per-thread result block: texts and records that
// base-library calls return stay valid until the same thread calls again.
#pragma once

#include <cstdint>

#include "lib/ks/thread/stg.h"

// One block per thread, zero-filled at creation, carved from the thread's own
// memory area. Buffers described as "from the area" are carved on first use
// with stg_alloc(block->area, ...) and vanish with the area. Fields marked
// "owned" are heap blocks (stg_malloc/stg_strdup) that the block's destructor
// frees with stg_free, unless the owning module registered its own clean-up.
struct ks_tls_block {
    // The thread's own memory area, which holds this block; the first word,
    // as the thread library's blocks require.
    stg_area_t area;

    // NT credential lookups, from the area: the account and group records of
    // an account-database lookup, then those copied out of a cache.
    void* credutl_db_passwd;
    void* credutl_db_group;
    void* credutl_cache_passwd;
    void* credutl_cache_group;
    // Identities of credutl_getusid and credutl_getgsid, from the area.
    void* credutl_usid;
    void* credutl_gsid;
    // Domain or host name text of the credentials module.
    char* credutl_domain;

    // Date result buffers from the area (128 bytes each, 32 for the short date).
    char* date_long_date_time;
    char* date_short_date_time;
    char* date_short_date;
    char* date_short_time;
    char* date_ls_date_time;
    // Date token texts, owned.
    char* date_token_date_time;
    char* date_token_date;
    char* date_token_date_time_pname;
    char* date_token_utc;
    char* date_token_short_date_time;
    // From the area: the usage text (1024 bytes), the numeric token (128 bytes).
    char* date_usage;
    char* date_token_numeric;

    // String module: 6-byte character buffer and 33-byte number buffer from
    // the area, the tokenizer's position, the 1024-byte flag-name buffer.
    char* strutl_mb_char;
    char* strutl_u32_str;
    char* strutl_tok_pos;
    char* strutl_flags_str;

    // The message layer's catalog text, owned.
    char* imsg_catalog_text;
    // Prefix of the print path.
    char imsg_prefix[128];
    // Prefix of imsg_snprintf_type.
    char imsg_type_prefix[153600];
    // Error text with platform codes.
    char imsg_platform_text[1024];
    // Result of imsg_strerror.
    char imsg_strerror_text[256];
    // Copy returned by imsg_get_app_name, owned.
    char* imsg_app_name;

    // File utilities: security-descriptor copy (owned) and its size.
    void* fileutl_sd;
    uint32_t fileutl_sd_size;

    // System utilities' caches: the identities last named (34 bytes each),
    // four owned texts, and the two name buffers.
    unsigned char sysutl_gsid[34];
    unsigned char sysutl_usid[34];
    char* sysutl_full_name_login;  // login name the cached full name was made for
    char* sysutl_full_name;
    char* sysutl_group_name;
    char* sysutl_login_name;
    char sysutl_group_buf[256];
    char sysutl_user_buf[256];

    // Command-line handles: the current command record, the parse position
    // and the command stack.
    void* clp_cur_cmd;
    char* clp_parse_pos;
    uintptr_t clp_cmd_stack[5];
};

// The calling thread's block, created on first use; never null (the process
// stops when it cannot be made).
ks_tls_block* ks_tls_get();
// 1 once some thread has created its block, else 0.
int ks_tls_in_use();
// The calling thread's fixed buffer `field` of `size` bytes, carved from the
// thread's area on first use (later calls give the same buffer); null when
// the area cannot give it.
char* ks_tls_buffer(char* ks_tls_block::*field, size_t size);
// Destructor of the thread-local key: runs the module clean-ups, then frees
// the block with its area. A null block is ignored.
void ks_tls_destroy(void* block);

// Module clean-ups that ks_tls_destroy runs, in this order. Each frees only
// the owned fields of its module; a stage without a registered procedure
// frees its owned fields with stg_free.
enum {
    KS_TLS_CLEANUP_DATE = 0,          // the five date token texts
    KS_TLS_CLEANUP_IMSG_CATALOG = 1,  // imsg_catalog_text
    KS_TLS_CLEANUP_IMSG_APP = 2,      // imsg_app_name
    KS_TLS_CLEANUP_FILEUTL = 3,       // fileutl_sd
    KS_TLS_CLEANUP_SYSUTL = 4,        // the four sysutl texts
    KS_TLS_CLEANUP_COUNT = 5,
};
typedef void (*ks_tls_cleanup_t)(ks_tls_block* block);
// Replaces the clean-up of a stage (null restores the default); a stage out
// of range is ignored.
void ks_tls_set_cleanup(int stage, ks_tls_cleanup_t proc);
