// The credentials of the running process, built on the credential lookups.
// Kept apart from the record conversions so that programs using only those
// need not link the lookups.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/thread/stg.h"

namespace {

enum { MSG_GETGROUPS_FAILED = 3, KS_MSG_NO_MEMORY = 15 };

void report_getgroups_failure() {
    imsg_print(IMSG_KIND_ERROR, _credutl_ks_msg_table_adr(), MSG_GETGROUPS_FAILED, imsg_strerror(errno));
}

}  // namespace

// Asks for at most CREDUTL_MAX_GROUPS groups in a fixed array; credutl_get_whole_credentials sizes
// its list first. On failure out is not touched.
int credutl_get_sid_credentials(credutl_sid_credentials_t* out) {
    credutl_sid_t user = *credutl_getusid();
    credutl_sid_t group = *credutl_getgsid();
    credutl_sid_t groups[CREDUTL_MAX_GROUPS];
    int n = credutl_getgroups(CREDUTL_MAX_GROUPS, groups);
    if (n < 0) {
        report_getgroups_failure();
        return 1;
    }
    credutl_init_sid_credentials(&user, &group, n, groups, out);
    return 0;
}

int credutl_get_whole_credentials(credutl_whole_credentials_t* out) {
    // A count of 0 only asks how many groups there are, so that the list can be sized.
    int count = credutl_getgroups(0, nullptr);
    if (count < 0) {
        report_getgroups_failure();
        return 1;
    }
    credutl_sid_t* groups = nullptr;
    if (count > 0) {
        groups = static_cast<credutl_sid_t*>(stg_malloc(static_cast<size_t>(count) * sizeof(credutl_sid_t)));
        if (groups == nullptr) {
            imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), KS_MSG_NO_MEMORY);
            return 1;
        }
        int got = credutl_getgroups(count, groups);
        if (got < 0) {
            stg_free(groups);
            report_getgroups_failure();
            return 1;
        }
        // TORVANE_GRP_LIMIT cuts this second answer but not the count: with 12 groups and a limit
        // of 5, count goes from 12 to 5.
        if (got < count) count = got;
    }
    credutl_sid_t primary = *credutl_getgsid();
    for (int i = 0; i < count; ++i) {
        // The primary group is reported in out->group, so its first match leaves the list; the
        // rest keep their order.
        if (!credutl_sid_eq(&groups[i], &primary)) continue;
        memmove(&groups[i], &groups[i + 1], static_cast<size_t>(count - i - 1) * sizeof(credutl_sid_t));
        --count;
        break;
    }
    out->user = *credutl_getusid();
    out->group = primary;
    out->ngroups = static_cast<uint32_t>(count);
    // The list passes to the caller, who releases it with credutl_free_whole_credentials; it is
    // null when the first call counted no groups.
    out->groups = groups;
    return 0;
}
