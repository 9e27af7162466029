// Places another local user could make first (see ownplace.h).
#include "platform/ownplace.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* kind_name(mode_t kind) {
    switch (kind) {
    case S_IFDIR: return "a directory";
    case S_IFREG: return "a regular file";
    case S_IFSOCK: return "a socket";
    default: return "of the kind expected";
    }
}

// Returns the error code along with setting the text, so that a check can refuse in one return
// statement.
int refuse(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return EACCES;
}

}  // namespace

// The tests run from kind to owner to mode and stop at the first that fails, so why names one
// reason only. The result is an errno value; errno itself is not set here.
int place_check_stat(const struct stat& st, const place_rule& rule, std::string* why) {
    if (S_ISLNK(st.st_mode)) return refuse(why, "it is a symbolic link");
    if ((st.st_mode & S_IFMT) != rule.kind) return refuse(why, std::string("it is not ") + kind_name(rule.kind));
    const bool owner_ok = rule.owner == place_owner::anyone || st.st_uid == geteuid() ||
                          (rule.owner == place_owner::user_or_root && st.st_uid == 0);
    if (!owner_ok)
        return refuse(why, "it belongs to user id " + std::to_string(st.st_uid) + ", not to user id " +
                               std::to_string(geteuid()));
    // One forbidden bit is enough: mode 0755 under a rule of 077 leaves 0055 and is refused, while
    // under 022 it leaves 0 and passes.
    if ((st.st_mode & rule.forbidden) != 0) {
        char mode[16];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        // The wording follows the rule, not the mode: 077 & 055 is nonzero and speaks of entering,
        // 022 & 055 is 0 and speaks of writing.
        const char* who = (rule.forbidden & 055) != 0 ? "others may enter it" : "others may write it";
        return refuse(why, std::string(who) + " (mode " + mode + ")");
    }
    return 0;
}

int place_check(const std::string& path, const place_rule& rule, std::string* why) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // Saved first, since strerror and the string assignment may change errno.
        const int error = errno;
        if (why != nullptr) *why = strerror(error);
        return error;
    }
    return place_check_stat(st, rule, why);
}

int place_open(const std::string& path, int flags, mode_t mode, const place_rule& rule, std::string* why) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; the kind check then
    // refuses it. O_NOFOLLOW covers only the last component of the path.
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        const int error = errno;
        // O_NOFOLLOW reports a final link as ELOOP. It becomes EACCES, so that callers see the
        // same error as from place_check.
        if (error == ELOOP) {
            refuse(why, "it is a symbolic link");
            errno = EACCES;
        } else {
            if (why != nullptr) *why = strerror(error);
            errno = error;
        }
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        if (why != nullptr) *why = strerror(error);
        close(fd);
        errno = error;
        return -1;
    }
    // The check looks at the open descriptor, not at the path again, so what was judged is what
    // the caller gets even if the path is replaced meanwhile.
    if (const int error = place_check_stat(st, rule, why); error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    // Takes back the O_NONBLOCK added above unless the caller asked for it.
    if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int place_check_peer(int fd, std::string* why) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // For a connected AF_UNIX socket the kernel recorded these credentials itself; the peer does
    // not send them as data.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        const int error = errno;
        if (why != nullptr) *why = strerror(error);
        return error;
    }
    if (cred.uid != geteuid())
        return refuse(why, "its process runs as user id " + std::to_string(cred.uid) + ", not as user id " +
                               std::to_string(geteuid()));
    return 0;
}
