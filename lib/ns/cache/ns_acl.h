// Access checks by the owner permission bits of an object's attributes (no
// access-control lists are evaluated), and the agent's own credentials,
// which own what the agent creates and the repository objects it reports.
#pragma once

#include <cstdint>

#include "lib/ks/cred/credutl.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/tavo/xdr_view.h"

enum acl_check_mode_t {
    ACL_CHECK_NONE = 0,
    ACL_CHECK_EXECUTE = 1,
    ACL_CHECK_WRITE = 2,
    ACL_CHECK_READ = 3,
    ACL_CHECK_SEARCH = 4,
    ACL_CHECK_DIR_ADD = 5,
    ACL_CHECK_DIR_RM = 6,
    ACL_CHECK_READ_ACLS = 7,
};

// The agent's credentials, fetched at the first call and kept; any thread,
// with or without ns_lock. A failure to fetch them ends the process.
const credutl_sid_credentials_t* kxagent_my_creds();

// Under ns_lock: fills vstat with the object's attributes and checks mode
// against them: 0, TBS_ST_EACCES refused, TBS_ST_ENOTDIR (want_dir) not a
// directory, or the status of the attribute fetch. *rights is always 0.
tbs_status_t acl_check(obj_entry* obj, int hm, view_vstat_t* vstat, acl_check_mode_t mode, int want_dir);
tbs_status_t acl_check_ext(obj_entry* obj, int hm, view_vstat_t* vstat, uint32_t* rights, acl_check_mode_t mode,
                           int want_dir);
// Checks and completes a set-attribute request against the object's attributes,
// or with fstat null for a new object (whose owner and group default to the
// agent's): 0, TBS_ST_EPERM for a group the agent is not in, TBS_ST_EACCES.
tbs_status_t acl_check_attr(const tbs_fstat_db_s* fstat, view_set_attr_t* sattr);
