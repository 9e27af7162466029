// Test set-up for the storage protection tests: a registry and host-data
// directory of the test's own naming an existing group as the product group,
// a storage directory, identities, and the stored descriptor of a path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "testing/product_dirs.h"

namespace storage_testing {

class StorageEnv {
public:
    // product_group: the group TorvaneGroupName names.
    explicit StorageEnv(const char* product_group = "adm");
    ~StorageEnv();
    StorageEnv(const StorageEnv&) = delete;
    StorageEnv& operator=(const StorageEnv&) = delete;

    // The storage directory (below the test's own root).
    const std::string& dir() const { return dir_; }
    std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }

private:
    // The host data named here, not that of an earlier test of the process.
    orvel_testing::ProductDirs product_dirs_;
    std::string root_;
    std::string dir_;
};

// The gid of a group name, or -1.
long gid_of(const char* name);
// The gid of a group of this machine that is none of those given, or -1.
long another_gid(long not1, long not2 = -1);
// Identities of the NT kind for POSIX ids and for Administrators.
credutl_sid_t user_id(uid_t uid);
credutl_sid_t group_id(gid_t gid);
credutl_sid_t administrators_id();
// An owner and group pair, as the protection calls take them.
struct Ids {
    credutl_sid_t owner;
    credutl_sid_t group;
    const credutl_sid_t* get() const { return &owner; }
};
// The stored descriptor attribute of a path (empty when none).
std::vector<unsigned char> stored_sd(const std::string& path);
// Replaces the process token by one of user 4242 with group 4242 and
// Everyone (with the owner privileges when asked), and forgets the identity
// answers made from the old one.
void become_stranger(bool privileges);
// Puts the process's own token back.
void become_self();
// mode & 07777 of a path, or -1.
int mode_of(const std::string& path);

}  // namespace storage_testing
