/*
 * Answers access questions from an object's attributes and completes the owner and group of
 * set-attribute requests. acl_check hands over to acl_check_ext, which has fstat_vstat fill the
 * caller's record and then tests a single owner bit chosen by owner_bit; a failed fetch comes back
 * before the mode is looked at. acl_check_attr fetches no attributes: it works from those the
 * caller passes and compares groups with the credentials from kxagent_my_creds.
 */
#include "lib/ns/cache/ns_acl.h"

#include "lib/ks/thread/imsg_seam.h"
#include "lib/kxadb/kxa_ns.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_msg.h"

namespace {

const char* const mode_names[] = {"NONE", "EXECUTE", "WRITE", "READ", "SEARCH", "DIR_ADD", "DIR_RM", "READ_ACLS"};

const char* mode_name(acl_check_mode_t mode) {
    const auto i = static_cast<unsigned>(mode);
    // A value past the table, such as 8, is traced as "?" instead of reading beyond the eight
    // names.
    return i < sizeof mode_names / sizeof mode_names[0] ? mode_names[i] : "?";
}

// The owner bit a mode needs; 0 for modes no bit grants.
uint32_t owner_bit(acl_check_mode_t mode) {
    switch (mode) {
    case ACL_CHECK_EXECUTE:
    case ACL_CHECK_SEARCH: return 0100;
    case ACL_CHECK_WRITE:
    case ACL_CHECK_DIR_ADD:
    case ACL_CHECK_DIR_RM: return 0200;
    case ACL_CHECK_READ: return 0400;
    default: return 0;
    }
}

bool is_nobody(const credutl_sid_t& sid) { return sid.type == CREDUTL_SID_TYPE_NOBODY; }

}  // namespace

const credutl_sid_credentials_t* kxagent_my_creds() {
    // The view database's seam keeps the one copy, fetched once under
    // std::call_once (a failure ends the process), which the dump tool,
    // without a name space, shares.
    return kxa_ns().kxagent_my_creds();
}

tbs_status_t acl_check(obj_entry* obj, int hm, view_vstat_t* vstat, acl_check_mode_t mode, int want_dir) {
    uint32_t rights = 0;
    return acl_check_ext(obj, hm, vstat, &rights, mode, want_dir);
}

tbs_status_t acl_check_ext(obj_entry* obj, int hm, view_vstat_t* vstat, uint32_t* rights, acl_check_mode_t mode,
                           int want_dir) {
    const bool traced = imsg_should_trace(NS_TRACE_VIEW, 5) != 0;
    if (traced) {
        imsg_print(IMSG_KIND_TRACE, "acl_check5 mode=%s\n", -1, mode_name(mode));
    }
    *rights = 0;
    if (tbs_status_t st = fstat_vstat(obj, hm, vstat); st != 0) {
        return st;
    }
    const tbs_fstat_db_s& fs = vstat->fstat;
    tbs_status_t result = 0;
    // The directory demand is tested first, so a regular file fails it with TBS_ST_ENOTDIR;
    // without that demand a regular file gets 0 whatever its mode bits. A directory of mode 0555
    // asked for DIR_ADD gives 0555 & 0200 = 0 and so TBS_ST_EACCES, as does a mode for which
    // owner_bit returns 0.
    if (want_dir != 0 && fs.type != TBS_FTYPE_DIR) {
        result = TBS_ST_ENOTDIR;
    } else if (fs.type != TBS_FTYPE_REG) {
        const uint32_t bit = owner_bit(mode);
        result = bit != 0 && (fs.mode & bit) != 0 ? 0 : TBS_ST_EACCES;
    }
    if (traced) {
        imsg_print(IMSG_KIND_TRACE, "acl_check9 acl_check_rights and acl_check returning mode-based %d\n", -1,
                   int(result));
    }
    return result;
}

tbs_status_t acl_check_attr(const tbs_fstat_db_s* fstat, view_set_attr_t* sattr) {
    // Keeps the flags as the caller sent them, because the defaults below add bits to
    // sattr->flags.
    const uint32_t flags = sattr->flags;
    const credutl_sid_credentials_t* mine = kxagent_my_creds();
    if ((flags & VIEW_SATTR_USID) == 0 && fstat == nullptr) {
        sattr->usid = mine->user;
        sattr->flags |= VIEW_SATTR_USID;
    }
    if ((flags & VIEW_SATTR_GSID) != 0) {
        if (credutl_has_group_sid(&sattr->gsid, mine) == 0 && !(is_nobody(sattr->gsid) && is_nobody(mine->group))) {
            return TBS_ST_EPERM;
        }
        if (fstat == nullptr) {
            return 0;
        }
    } else if (fstat == nullptr) {
        sattr->gsid = mine->group;
        sattr->flags |= VIEW_SATTR_GSID;
        return 0;
    }
    const bool regular = fstat->type == TBS_FTYPE_REG;
    if ((flags & (VIEW_SATTR_SIZE | VIEW_SATTR_MTIME)) != 0 && !regular && (fstat->mode & 0200) == 0) {
        return TBS_ST_EACCES;
    }
    // Either bit is enough here: mode 0400 passes, although it fails the size and mtime check
    // above, which needs 0200.
    if ((flags & (VIEW_SATTR_ATIME | VIEW_SATTR_MODE_HIGH)) != 0 && !regular && (fstat->mode & 0600) == 0) {
        return TBS_ST_EACCES;
    }
    return 0;
}
