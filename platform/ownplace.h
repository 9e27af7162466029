// Places another local user could make first: a directory, file or socket at
// a path that someone else may create before the programs do (the defaults
// under /tmp, the cleartext cache, the private shared-memory area...). Before
// such a place is trusted it must be of the kind expected, not a symbolic
// link, the effective user's own (or root's, where the rule allows) and have
// none of the rule's forbidden permission bits. Places shared by design (the
// product group's machine-wide area, /tmp itself) follow their own rules.
#pragma once

#include <sys/stat.h>

#include <string>

// Who may own a place.
enum class place_owner {
    user,          // the effective user
    user_or_root,  // the effective user or root, who may change anything anyway
    anyone,        // shared by design: whoever made it first
};

struct place_rule {
    mode_t kind;       // S_IFDIR, S_IFREG or S_IFSOCK
    mode_t forbidden;  // permission bits it must not have: 022 nobody else writes, 077 nobody else enters
    place_owner owner;
};

// A directory nobody else may enter: the client pipes' directories.
inline constexpr place_rule k_place_private_dir{S_IFDIR, 077, place_owner::user};
// A directory of the user's that nobody else may write: the driver's
// devices, the trace directory.
inline constexpr place_rule k_place_own_dir{S_IFDIR, 022, place_owner::user};
// A directory of the user's or root's that nobody else may write: the
// cleartext cache and every directory below it.
inline constexpr place_rule k_place_trusted_dir{S_IFDIR, 022, place_owner::user_or_root};
// A file of the user's that nobody else may write: a cached cleartext, the
// private shared-memory area and its lock.
inline constexpr place_rule k_place_own_file{S_IFREG, 022, place_owner::user};
// A file of the user's or root's that nobody else may write: the registry's
// hives, whose values name the programs the agent starts.
inline constexpr place_rule k_place_trusted_file{S_IFREG, 022, place_owner::user_or_root};
// A regular file every user of the host appends to (the host's event log,
// the command history): any owner and mode, but not a link, a FIFO or a
// device.
inline constexpr place_rule k_place_shared_file{S_IFREG, 0, place_owner::anyone};

// 0 when the place at path (a final link is not followed) is as the rule
// says; else the errno value: lstat's (ENOENT when there is nothing), or
// EACCES for a link, another kind, another owner or a forbidden bit. why (may
// be null) gets what is wrong, in words a message can follow the path with.
int place_check(const std::string& path, const place_rule& rule, std::string* why = nullptr);

// The same for what lstat or fstat gave of a place.
int place_check_stat(const struct stat& st, const place_rule& rule, std::string* why = nullptr);

// Opens (with O_CREAT in flags, makes with mode) the file at path without
// following a link and without waiting on a FIFO, and checks what was opened
// by the rule: the descriptor (close-on-exec, in blocking mode unless flags
// ask otherwise), or -1 with errno set (EACCES for a link or a refused place)
// and why (may be null) saying what is wrong.
int place_open(const std::string& path, int flags, mode_t mode, const place_rule& rule, std::string* why = nullptr);

// 0 when the peer of the connected AF_UNIX socket fd runs as the effective
// user; else EACCES, or getsockopt's errno. why as above.
int place_check_peer(int fd, std::string* why = nullptr);
