// Conversion of SID ACLs into system ACLs: the entries that grant a set of
// repository permissions become entries of the system services' ACL, with
// write and execute rights from the object's file mode.
#pragma once

#include <cstdint>

#include "lib/ks/sec/sysutl_acl.h"
#include "lib/tbs/tbs_acl.h"

// owner: its user and primary group SIDs are the object's owner and group. 0
// with *out the system ACL (null for a null or empty SID ACL);
// TBS_ST_OK_WITH_EXCEPTION with *out null when the system has no ACLs;
// TBS_ST_ERR for a SID ACL without SID list; else the status of the system ACL
// services' error. out may be null.
tbs_status_t tbs_sid_acl_convert_to_sysutl_acl(tbs_sid_acl_h_t acl, const credutl_sid_credentials_t* owner,
                                               uint32_t mode, tbs_acl_permission_set_t required,
                                               sysutl_acl_handle_t** out);
