// The account-database query, from NSS.
#include "platform/netapi.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/nss.h"

namespace {

// A null or empty name means this host. Leading backslashes are skipped, so "\\alpha" is compared
// as "alpha", first with the full host name and then with its part before the first dot.
bool is_this_host(const char* server) {
    if (server == nullptr || server[0] == '\0') return true;
    while (*server == '\\') ++server;
    // The last byte is held back and stays zero, so the name is terminated even when gethostname
    // cuts it.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return false;
    std::string short_host(host, strcspn(host, "."));
    return strcasecmp(server, host) == 0 || strcasecmp(server, short_host.c_str()) == 0 ||
           strcmp(server, "localhost") == 0 || strcmp(server, ".") == 0;
}

}  // namespace

NET_API_STATUS NetUserGetInfo(const char* server, const char* user, DWORD level, uint8_t** buffer) {
    if (user == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
    if (level != 3) return ERROR_INVALID_LEVEL;
    if (!is_this_host(server)) return NERR_InvalidComputer;
    nss_user account;
    if (!nss_user_by_name(user, &account)) return NERR_UserNotFound;
    const struct passwd& pw = account.pw;
    // The comment and home fields may be null in a record. An empty text stands in, because strlen
    // and memcpy below need a real string.
    const char* texts[3] = {pw.pw_name, pw.pw_gecos != nullptr ? pw.pw_gecos : "",
                            pw.pw_dir != nullptr ? pw.pw_dir : ""};
    // The texts lie behind the struct in the same block, so one free releases all. "ann", "Ann"
    // and "/home/ann" add 4 + 4 + 10 = 18 bytes with their terminators.
    size_t size = sizeof(USER_INFO_3);
    for (const char* t : texts) size += strlen(t) + 1;
    auto* block = static_cast<uint8_t*>(calloc(1, size));
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* info = reinterpret_cast<USER_INFO_3*>(block);
    char* next = reinterpret_cast<char*>(block + sizeof(USER_INFO_3));
    // The order must match texts: entry i of one is stored through entry i of the other.
    char** fields[3] = {&info->usri3_name, &info->usri3_full_name, &info->usri3_home_dir};
    for (int i = 0; i < 3; ++i) {
        size_t n = strlen(texts[i]) + 1;
        memcpy(next, texts[i], n);
        *fields[i] = next;
        next += n;
    }
    info->usri3_user_id = pw.pw_uid;
    info->usri3_primary_group_id = pw.pw_gid;
    *buffer = block;
    return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
    free(buffer);
    return NERR_Success;
}
