// Test set-up for the storage protection tests.
#include "lib/ks/sec/test/server_id_nt_util.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/sec/testing/ks_sec_testing.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntregy.h"
#include "platform/filesec.h"
#include "platform/sid.h"
#include "platform/testing/platform_testing.h"
#include "platform/token.h"

namespace storage_testing {

// Gives a storage test its own temporary directory tree, points the registry and host-data
// settings at it, and lets the test act as another identity. The settings, the injected token and
// the identity caches belong to the whole process, so StorageEnv objects alive at the same time
// would share them, and the destructor resets the token and the test overrides before it deletes
// the tree. The helpers turn POSIX ids into credutl identities and read back a path's mode or
// stored descriptor for comparison.
StorageEnv::StorageEnv(const char* product_group) {
    char pattern[] = "/tmp/storage-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/var/cache");
    std::filesystem::create_directories(root_ + "/var/log");
    std::filesystem::create_directories(root_ + "/registry");
    std::filesystem::create_directories(root_ + "/storage");
    dir_ = root_ + "/storage";
    setenv("ORVEL_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
    if (ntregy_set_param(NTREGY_PARAM_HOST_DATA, root_.c_str(), nullptr) != 0) abort();
    if (ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, product_group, nullptr) != 0) abort();
}

StorageEnv::~StorageEnv() {
    // Runs even when a failed ASSERT ended the test early, so an injected token, fault hook or
    // forced ACL setting does not leak into the next test.
    become_self();
    filesec_set_fault_hook_for_test(nullptr);
    server_force_volume_acls_for_test(-1);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

long gid_of(const char* name) {
    struct group* g = getgrnam(name);
    return g == nullptr ? -1 : static_cast<long>(g->gr_gid);
}

long another_gid(long not1, long not2) {
    for (const char* name : {"tape", "floppy", "users", "daemon", "staff"}) {
        const long gid = gid_of(name);
        if (gid >= 0 && gid != not1 && gid != not2) return gid;
    }
    return -1;
}

namespace {

credutl_sid_t from_posix(int kind, uint32_t id) {
    unsigned char buf[POSIX_SID_SIZE];
    posix_id_to_sid(kind, id, buf, sizeof(buf));
    credutl_sid_t out{};
    credutl_nt_sid_to_sid(buf, &out);
    return out;
}

}  // namespace

credutl_sid_t user_id(uid_t uid) { return from_posix(POSIX_SID_USER, uid); }

credutl_sid_t group_id(gid_t gid) { return from_posix(POSIX_SID_GROUP, gid); }

credutl_sid_t administrators_id() {
    credutl_sid_t out{};
    credutl_nt_sid_to_sid(nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS), &out);
    return out;
}

std::vector<unsigned char> stored_sd(const std::string& path) {
    std::vector<unsigned char> buf(65536);
    const ssize_t n = getxattr(path.c_str(), "user.orvel.sd", buf.data(), buf.size());
    // A missing path, a missing attribute and one larger than the 65536-byte buffer all make
    // getxattr return -1 and so give an empty vector.
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
}

void become_stranger(bool privileges) {
    // Static, so the SIDs and the group list that spec points to outlive this call.
    static unsigned char user[POSIX_SID_SIZE], group[POSIX_SID_SIZE];
    posix_id_to_sid(POSIX_SID_USER, 4242, user, sizeof(user));
    posix_id_to_sid(POSIX_SID_GROUP, 4242, group, sizeof(group));
    static SID_AND_ATTRIBUTES groups[2];
    groups[0] = {group, SE_GROUP_ENABLED};
    groups[1] = {nt_get_well_known_sid(NT_WKSID_EVERYONE), SE_GROUP_ENABLED};
    LUID_AND_ATTRIBUTES privs[2] = {};
    LookupPrivilegeValueA(nullptr, SE_TAKE_OWNERSHIP_NAME, &privs[0].Luid);
    LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &privs[1].Luid);
    // Without privileges the count is 0, so the filled-in privs entries do not apply.
    token_spec_t spec{user, group, 2, groups, privileges ? 2u : 0u, privs, {0, 0}};
    token_inject_for_test(&spec);
    nt_reset_account_caches();
}

void become_self() {
    token_inject_for_test(nullptr);
    nt_reset_account_caches();
}

int mode_of(const std::string& path) {
    struct stat st {};
    // A regular file of mode 0644 has st_mode 0100644; the mask drops the file type but keeps
    // setuid, setgid and sticky.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace storage_testing
