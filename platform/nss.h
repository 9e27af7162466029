// The system's account databases (NSS): one user or group record by id or
// by name, for every account look-up of the stand-ins. The record's texts
// live in a buffer that grows until the record fits (a group with many
// members needs far more than a fixed buffer holds).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

// A user record; its texts point into storage, so it is not copied.
struct nss_user {
    struct passwd pw {};
    std::vector<char> storage;
    nss_user() = default;
    nss_user(const nss_user&) = delete;
    nss_user& operator=(const nss_user&) = delete;
};

// A group record; its texts and member list point into storage.
struct nss_group {
    struct group gr {};
    std::vector<char> storage;
    nss_group() = default;
    nss_group(const nss_group&) = delete;
    nss_group& operator=(const nss_group&) = delete;
};

// True with the record in *out; false when there is no such account (errno
// 0) or the look-up failed (errno set). A null name finds nothing.
bool nss_user_by_id(uid_t uid, nss_user* out);
bool nss_user_by_name(const char* name, nss_user* out);
bool nss_group_by_id(gid_t gid, nss_group* out);
bool nss_group_by_name(const char* name, nss_group* out);
