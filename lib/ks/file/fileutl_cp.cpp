#include "lib/ks/file/fileutl_cp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl_int.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/stg.h"
#include "platform/filesec.h"
#include "lib/nt/ntfile.h"

namespace {

constexpr size_t kTargetMax = 1024;  // bytes of a target path, without the terminator
constexpr size_t kCopyPiece = 65536;

constexpr unsigned kEndListing = static_cast<unsigned>(-2);
constexpr unsigned kCopyError = static_cast<unsigned>(-4);
constexpr unsigned kAttrError = static_cast<unsigned>(-8);

struct CopyContext {
    const char* target_root;
    unsigned flags;
    // Per depth: the directory met there was made by this copy, so its
    // attributes are set after its contents are in.
    std::vector<bool> created;
};

bool is_regular(const fileutl_stat_t& st) { return st.st_nlink != 0 && (st.st_mode & 0xF000) == 0x8000; }

// The target path of an object; false with ENAMETOOLONG when it is too long.
bool target_path(const CopyContext& ctx, const char* rel, const char* name, std::string& out) {
    out = ctx.target_root;
    for (const char* part : {rel, name}) {
        if (part != nullptr) {
            out.push_back('/');
            out.append(part);
        }
    }
    if (out.size() > kTargetMax) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Removal of a target in the way: its whole tree, never through a link.
int remove_target(const char* target, unsigned flags) {
    return fileutl_rm(target, (flags & ~(FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_ALL)) | FILEUTL_WALK_DESCEND);
}

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the bytes of source to target. 0, or -4 with errno.
int copy_file(const char* source, const char* target, int mode, unsigned flags) {
    int in = nt_open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        int err = errno;
        fileutl_report_path_error(flags, source, err);
        errno = err;
        return -4;
    }
    if (flags & FILEUTL_CP_OWNER_WRITE) {
        mode |= 0200;
    }
    const bool existing_ok = (flags & (FILEUTL_CP_MERGE | FILEUTL_CP_REPLACE)) != 0;
    int out = nt_open(target, O_WRONLY | O_CREAT | O_CLOEXEC | (existing_ok ? 0 : O_EXCL), mode & 07777);
    const char* failed = target;
    int err = 0;
    if (out < 0) {
        err = errno;
    } else if (existing_ok && nt_ftruncate(out, 0) != 0) {
        err = errno;
    } else {
        std::vector<char> buffer(kCopyPiece);
        for (;;) {
            ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                err = errno;
                failed = source;
                break;
            }
            if (got == 0) {
                break;
            }
            if (!write_all(out, buffer.data(), static_cast<size_t>(got))) {
                err = errno;
                break;
            }
        }
    }
    if (nt_close(in) != 0 && err == 0) {
        err = errno;
        failed = source;
    }
    if (out >= 0) {
        if (err == 0 && (flags & FILEUTL_CP_NO_FLUSH) == 0 && ::fsync(out) != 0) {
            err = errno;
        }
        if (nt_close(out) != 0 && err == 0) {
            err = errno;
        }
    }
    if (err == 0) {
        return 0;
    }
    fileutl_report_path_error(flags, failed, err);
    errno = err;
    return -4;
}

// The attributes the flags ask for; false when one could not be set.
bool set_attributes(const char* source, const char* target, const fileutl_stat_t& status, unsigned flags) {
    bool ok = true;
    if ((flags & FILEUTL_CP_SD) && fileutl_cp_sd(source, target) != 0) {
        fileutl_report_path_error(flags, target, errno);
        ok = false;
    }
    if ((flags & FILEUTL_CP_TIMES) && !fileutl_is_dir_status(status)) {
        struct utimbuf times {};
        times.actime = status.st_atime;
        times.modtime = status.st_mtime;
        if (nt_utime(target, &times) != 0) {
            fileutl_report_path_error(flags, target, errno);
            ok = false;
        }
    }
    if ((flags & FILEUTL_CP_MODE) && nt_chmod(target, static_cast<int>(status.st_mode & 07777)) != 0) {
        fileutl_report_path_error(flags, target, errno);
        ok = false;
    }
    return ok;
}

unsigned copy_proc(void* user, const char* path, const char*, const char* rel, const char* name,
                   const fileutl_stat_t* status, int, int depth) {
    auto* ctx = static_cast<CopyContext*>(user);
    const unsigned flags = ctx->flags;
    if (ctx->created.size() <= static_cast<size_t>(depth)) {
        ctx->created.resize(static_cast<size_t>(depth) + 1);
    }
    ctx->created[static_cast<size_t>(depth)] = false;

    std::string target;
    if (!target_path(*ctx, rel, name, target)) {
        return kEndListing;
    }
    const bool merge = (flags & FILEUTL_CP_MERGE) != 0;
    const bool replace = (flags & FILEUTL_CP_REPLACE) != 0;

    // A link counts as a target in the way even when it leads nowhere:
    // writing through it would create its target instead.
    fileutl_stat_t existing{};
    const bool root_taken = depth == 0 && fileutl_stat(target.c_str(), 0, &existing) == 0;
    if (root_taken && !merge && !replace) {
        fileutl_report_path_error(flags, target.c_str(), EEXIST);
        return kEndListing;
    }
    // Both flags: the root is replaced, and what lies below it is merged.
    if (root_taken && replace && remove_target(target.c_str(), flags) != 0) {
        return kEndListing;
    }
    if (merge) {
        const unsigned follow_bits =
            depth == 0 ? (FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_ALL) : FILEUTL_WALK_FOLLOW_ALL;
        if (fileutl_stat(target.c_str(), (flags & follow_bits) != 0, &existing) == 0) {
            if (fileutl_is_dir_status(existing) && fileutl_is_dir_status(*status)) {
                return 0;
            }
            // Only a regular file is written over: a link in its place would
            // send the bytes to wherever it points.
            bool overwrite = !fileutl_is_dir_status(*status) && is_regular(existing);
            if (!overwrite && remove_target(target.c_str(), flags) != 0) {
                return kEndListing;
            }
        }
    }

    const int mode = static_cast<int>(status->st_mode & 07777);
    if (is_regular(*status)) {
        if (flags & FILEUTL_WALK_TRACE) {
            printf("cp_file( %s, %s, %o )\n", path, target.c_str(), static_cast<unsigned>(mode));
            fflush(stdout);
        }
        if (copy_file(path, target.c_str(), mode, flags) != 0) {
            return kCopyError;
        }
    } else if (fileutl_is_dir_status(*status)) {
        if (flags & FILEUTL_WALK_TRACE) {
            printf("mkdir( %s, %o ) from %s\n", target.c_str(), static_cast<unsigned>(mode), path);
            fflush(stdout);
        }
        // The owner can always fill the copy; the source's bits follow after
        // the contents when the flags ask for them.
        if (nt_mkdir(target.c_str(), mode | 0700) != 0) {
            fileutl_report_path_error(flags, target.c_str(), errno);
            return kCopyError;
        }
        ctx->created[static_cast<size_t>(depth)] = true;
    } else {
        // Links (not followed), devices, pipes and sockets are not copied.
        return 0;
    }

    if (fileutl_is_dir_status(*status)) {
        return 0;  // attributes after the contents (dir_done_proc)
    }
    return set_attributes(path, target.c_str(), *status, flags) ? 0 : kAttrError;
}

// After a directory's contents: the attributes of a directory made by this
// copy, so that read-only bits do not keep its contents out.
unsigned dir_done_proc(void* user, const char* path, const char*, const char* rel, const char* name,
                       const fileutl_stat_t* status, int, int depth) {
    auto* ctx = static_cast<CopyContext*>(user);
    std::string target;
    if (!target_path(*ctx, rel, name, target)) {
        return kEndListing;
    }
    const size_t d = static_cast<size_t>(depth);
    if (d < ctx->created.size() && ctx->created[d]) {
        ctx->created[d] = false;
        if (!set_attributes(path, target.c_str(), *status, ctx->flags)) {
            return kAttrError;
        }
    }
    return 0;
}

// The directory part of path ("." for a bare name).
std::string parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The real path of path, or of its deepest ancestor that exists.
bool deepest_existing(std::string path, std::string& real) {
    for (;;) {
        char buffer[PATH_MAX];
        if (realpath(path.c_str(), buffer) != nullptr) {
            real = buffer;
            return true;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || path == "." || path == "/") {
            return false;
        }
        path = parent_of(path);
    }
}

// Whether the real path real is the object st or lies below it.
bool lies_within(std::string real, const struct stat& st) {
    for (;;) {
        struct stat here {};
        if (::stat(real.c_str(), &here) == 0 && here.st_dev == st.st_dev && here.st_ino == st.st_ino) {
            return true;
        }
        if (real == "/") {
            return false;
        }
        real = parent_of(real);
    }
}

// A target inside the source would be copied into itself until the paths
// grow too long; a source inside an existing target would be removed or
// overwritten by its own copy. Both are refused before anything is touched.
bool copies_into_itself(const char* source, const char* target, unsigned flags) {
    struct stat from {};
    const bool follow = (flags & (FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_ALL)) != 0;
    if ((follow ? ::stat(source, &from) : ::lstat(source, &from)) != 0) {
        return false;  // the walk reports a missing source
    }
    std::string real;
    if (deepest_existing(target, real) && lies_within(real, from)) {
        return true;
    }
    struct stat onto {};
    if ((flags & (FILEUTL_CP_MERGE | FILEUTL_CP_REPLACE)) == 0 || ::stat(target, &onto) != 0) {
        return false;
    }
    // A link that is not followed is not walked through: where it stands counts.
    const std::string where = S_ISLNK(from.st_mode) ? parent_of(source) : std::string(source);
    return deepest_existing(where, real) && lies_within(real, onto);
}

}  // namespace

int fileutl_cp(const char* source, const char* target, unsigned flags) {
    if (strcmp(source, target) == 0) {
        fileutl_report_path_error(flags, target, EEXIST);
        errno = EEXIST;
        return -4;
    }
    if (copies_into_itself(source, target, flags)) {
        fileutl_report_path_error(flags, target, EINVAL);
        errno = EINVAL;
        return -4;
    }
    CopyContext ctx{target, flags, {}};
    fileutl_walk_node_t after{nullptr, FILEUTL_WALK_AFTER, dir_done_proc, &ctx};
    fileutl_walk_node_t before{&after, FILEUTL_WALK_BEFORE, copy_proc, &ctx};
    return fileutl_walk_tree(source, &before, flags);
}

int fileutl_cp_sd(const char* source, const char* target) {
    constexpr SECURITY_INFORMATION info = GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    ks_tls_block* tls = ks_tls_get();
    DWORD needed = 0;
    int ok = GetFileSecurityA(source, info, tls->fileutl_sd, tls->fileutl_sd_size, &needed);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > tls->fileutl_sd_size) {
        void* bigger = stg_malloc(needed);
        if (bigger != nullptr) {
            stg_free(tls->fileutl_sd);
            tls->fileutl_sd = bigger;
            tls->fileutl_sd_size = needed;
            ok = GetFileSecurityA(source, info, tls->fileutl_sd, tls->fileutl_sd_size, &needed);
        }
    }
    if (!ok) {
        const DWORD err = GetLastError();
        if (imsg_get_desired_verbosity() > 0 && imsg_should_trace("ks", 1)) {
            imsg_print_shared(IMSG_KIND_TRACE, "ks", "fileutl_cp_sd: GetFileSecurity() failed - %d\n", -1,
                              static_cast<int>(err));
        }
        errno = EINVAL;
        return -1;
    }
    if (!SetFileSecurityA(target, info, tls->fileutl_sd)) {
        const DWORD err = GetLastError();
        if (imsg_get_desired_verbosity() > 0 && imsg_should_trace("ks", 1)) {
            imsg_print_shared(IMSG_KIND_TRACE, "ks", "fileutl_cp_sd: SetFileSecurity() failed - %d\n", -1,
                              static_cast<int>(err));
        }
        errno = EACCES;
        return -1;
    }
    return 0;
}
