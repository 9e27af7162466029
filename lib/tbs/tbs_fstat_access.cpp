// The access check of the calling process on a file status; apart from the
// other conversions because it needs the process's credentials.
#include <cerrno>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_fstat.h"

int tbs_access_fstat(const tbs_fstat_db_s* fs, int* perm, int* err) {
    credutl_sid_credentials_t creds;
    if (credutl_get_sid_credentials(&creds) != 0) {
        *err = EINVAL;
        return 1;
    }
    tbs_fmode_t r, w, x;
    if (credutl_sid_eq(&creds.user, &fs->usid)) {
        r = 0400, w = 0200, x = 0100;
    } else if (credutl_has_group_sid(&fs->gsid, &creds)) {
        r = 040, w = 020, x = 010;
    } else {
        r = 04, w = 02, x = 01;
    }
    *perm = ((fs->mode & r) ? 4 : 0) + ((fs->mode & w) ? 2 : 0) + ((fs->mode & x) ? 1 : 0);
    return 0;
}
