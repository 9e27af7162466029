/*
 * Walks a file or a directory tree, calling a list of procedures on the objects it meets, and
 * builds recursive removal on that walk. fileutl_walk_tree supplies the default operations;
 * fileutl_walk_tree_any takes the process-wide mutex, checks and visits the root, then hands its
 * contents to Walk::list, which calls itself for subdirectories. Results travel upwards in one
 * unsigned word, into which procedure results are ORed without their two control bits. fileutl_rm
 * runs the walk with a single after-node, so a directory is removed once its contents have been
 * handled.
 */
#include "lib/ks/file/fileutl_walk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/ks/file/fileutl_int.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntfile.h"

namespace {

// Longest paths, in bytes without the terminator: the root as given, and
// every path the walk builds. A longer path is refused, never cut: a cut path
// names another object, which a removal would then remove.
constexpr size_t kRootMax = 1024;
constexpr size_t kPathMax = 1023;

// The value -4 is 0xFFFFFFFC, with its two low bits clear. Masking any of -1 to -4 with ~3u
// therefore gives -4, and ORing more masked results into it leaves it -4.
constexpr unsigned kErrorFloor = 0xFFFFFFFCu;  // -4 .. -1
// Holds neither FILEUTL_WALK_SKIP nor FILEUTL_WALK_STOP, so a procedure that returns it lets the
// walk go on unless FILEUTL_WALK_STOP_ON_ERROR is set.
constexpr unsigned kWalkError = static_cast<unsigned>(-4);

// All walks of the process, procedures included; recursive for nested walks.
tvthread_mutex_t g_walk_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);

bool is_error(unsigned r) { return r >= kErrorFloor; }

bool dir_ends_with_sep(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// Adds a slash only when dir does not end in a separator: "/t" and "/t/" both give "/t/a" for the
// name "a".
std::string join(const std::string& dir, const char* name) {
    std::string out = dir;
    if (!dir_ends_with_sep(out)) {
        out.push_back('/');
    }
    out.append(name);
    return out;
}

// What stays the same through one walk. The pointers are borrowed from the caller and must stay
// valid until the walk returns.
struct Walk {
    const char* root;
    fileutl_walk_node_t* nodes;
    const fileutl_walk_ops_t* ops;
    unsigned flags;

    bool stop_on_error() const { return (flags & FILEUTL_WALK_STOP_ON_ERROR) != 0; }

    // Lists the directory at rel (null: the root) with entries at depth.
    unsigned list(const char* rel, int depth);
};

// Goes depth first. Each level has its own open directory and entry buffer, so name still holds
// for the after-calls once the nested listing has returned; the price is one open directory for
// each level of depth.
unsigned Walk::list(const char* rel, int depth) {
    std::string dir_path = rel == nullptr ? std::string(root) : join(root, rel);
    // Matters for the root: one of exactly 1024 bytes passes the check in fileutl_walk_tree_any
    // but is refused here. Deeper directories were already measured when they were met as entries.
    if (dir_path.size() > kPathMax) {
        fileutl_report_path_error(flags, dir_path.c_str(), ENAMETOOLONG);
        return kWalkError;
    }
    void* dir = ops->opendir(dir_path.c_str());
    if (dir == nullptr) {
        fileutl_report_path_error(flags, dir_path.c_str(), errno);
        return kWalkError;
    }
    unsigned result = 0;
    fileutl_dirent_t entry{};
    fileutl_dirent_t* got = nullptr;
    bool done = false;
    while (!done && ops->readdir(dir, 1, &entry, &got) == 0 && got != nullptr) {
        const char* name = got->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        std::string path = join(dir_path, name);
        fileutl_stat_t st{};
        int rc;
        if (path.size() > kPathMax) {
            errno = ENAMETOOLONG;
            rc = -1;
        } else {
            rc = ops->stat(path.c_str(), (flags & FILEUTL_WALK_FOLLOW_ALL) != 0, &st);
        }
        if (rc != 0) {
            fileutl_report_path_error(flags, path.c_str(), errno);
            result |= kWalkError;
            continue;
        }
        const bool directory = fileutl_is_dir_status(st);

        bool skip = false;
        for (fileutl_walk_node_t* n = nodes; n != nullptr; n = n->next) {
            // The node bits filter directories only. A file reaches a node that has just
            // FILEUTL_WALK_AFTER here too, which is how remove_proc gets to see files.
            if (directory && (n->flags & FILEUTL_WALK_BEFORE) == 0) {
                continue;
            }
            unsigned r = n->proc(n->user, path.c_str(), root, rel, name, &st, FILEUTL_WALK_PHASE_BEFORE, depth);
            result |= r & ~3u;
            // FILEUTL_WALK_STOP was masked out of result, so the level above does not see it and
            // carries on with its after-calls. An error does stay in result and, under
            // FILEUTL_WALK_STOP_ON_ERROR, ends each level above in turn.
            if ((r & FILEUTL_WALK_STOP) != 0 || (is_error(r) && stop_on_error())) {
                done = true;
                break;
            }
            if ((r & FILEUTL_WALK_SKIP) != 0) {
                skip = true;
                break;
            }
        }
        if (done || skip || !directory) {
            continue;
        }

        // Kept relative to the root: with root "/t", rel "a" and name "b", path is "/t/a/b" and
        // sub is "a/b".
        std::string sub = rel == nullptr ? std::string(name) : join(rel, name);
        unsigned inner = list(sub.c_str(), depth + 1);
        result |= inner & ~3u;
        // Leaves before the after-calls, so a removal that stops on errors does not go on to rmdir
        // the directory whose contents failed.
        if (is_error(inner) && stop_on_error()) {
            break;
        }
        for (fileutl_walk_node_t* n = nodes; n != nullptr; n = n->next) {
            if ((n->flags & FILEUTL_WALK_AFTER) == 0) {
                continue;
            }
            unsigned r = n->proc(n->user, path.c_str(), root, rel, name, &st, FILEUTL_WALK_PHASE_AFTER, depth);
            result |= r & ~3u;
            if ((r & FILEUTL_WALK_STOP) != 0 || (is_error(r) && stop_on_error())) {
                done = true;
                break;
            }
            if ((r & FILEUTL_WALK_SKIP) != 0) {
                break;
            }
        }
    }
    // A failure to read further ends the listing quietly: whatever depends
    // on the missing entries (a removal of this directory) reports it.
    ops->closedir(dir);
    return result;
}

// These adapters give the fileutl functions the exact signatures of the table, with the directory
// handle as void*. Casting the function pointers instead would make the calls undefined.
int walk_fileutl_stat(const char* path, int follow, fileutl_stat_t* status) {
    return fileutl_stat(path, follow, status);
}

void* walk_fileutl_opendir(const char* path) { return fileutl_opendir(path); }

int walk_fileutl_readdir(void* dir, int lower, fileutl_dirent_t* entry, fileutl_dirent_t** result) {
    return fileutl_readdir_r(static_cast<fileutl_dir_t*>(dir), lower, entry, result);
}

int walk_fileutl_closedir(void* dir) { return fileutl_closedir(static_cast<fileutl_dir_t*>(dir)); }

const fileutl_walk_ops_t kFileutlOps = {walk_fileutl_stat, walk_fileutl_opendir, walk_fileutl_readdir,
                                        walk_fileutl_closedir};

}  // namespace

void fileutl_report_path_error(unsigned flags, const char* path, int err) {
    constexpr int kMsgPathError = 5;  // "%s: %s\n"
    if ((flags & FILEUTL_WALK_QUIET) == 0) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kMsgPathError, path, imsg_strerror(err));
    }
    // Set last because printing can change errno, and callers of the walk read it after a failure.
    errno = err;
}

int fileutl_walk_tree_any(const char* root, fileutl_walk_node_t* nodes, const fileutl_walk_ops_t* ops, unsigned flags) {
    tvthread_lock_guard guard(&g_walk_mutex);
    Walk walk{root, nodes, ops, flags};

    fileutl_stat_t st{};
    int rc;
    if (strlen(root) > kRootMax) {
        errno = ENAMETOOLONG;
        rc = -1;
    } else {
        rc = ops->stat(root, (flags & (FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_ALL)) != 0, &st);
    }
    if (rc != 0) {
        fileutl_report_path_error(flags, root, errno);
        return static_cast<int>(kWalkError);
    }
    const bool directory = fileutl_is_dir_status(st);

    unsigned result = 0;
    for (fileutl_walk_node_t* n = nodes; n != nullptr; n = n->next) {
        if (directory && (n->flags & FILEUTL_WALK_BEFORE) == 0) {
            continue;
        }
        unsigned r = n->proc(n->user, root, root, nullptr, nullptr, &st, FILEUTL_WALK_PHASE_BEFORE, 0);
        result |= r & ~3u;
        // At the root, skip and stop come to the same: there is nothing beside it to go on with,
        // so neither its contents nor its after-calls follow.
        if ((r & 3u) != 0 || (is_error(r) && walk.stop_on_error())) {
            return static_cast<int>(result);
        }
    }
    // Without FILEUTL_WALK_DESCEND a directory still gets its own calls, so fileutl_rm then tries
    // one rmdir, which fails if the directory is not empty.
    if (directory && (flags & FILEUTL_WALK_DESCEND) != 0) {
        unsigned inner = walk.list(nullptr, 1);
        result |= inner & ~3u;
        if (is_error(inner) && walk.stop_on_error()) {
            return static_cast<int>(result);
        }
    }
    if (directory) {
        for (fileutl_walk_node_t* n = nodes; n != nullptr; n = n->next) {
            if ((n->flags & FILEUTL_WALK_AFTER) == 0) {
                continue;
            }
            unsigned r = n->proc(n->user, root, root, nullptr, nullptr, &st, FILEUTL_WALK_PHASE_AFTER, 0);
            result |= r & ~3u;
            if ((r & 3u) != 0 || (is_error(r) && walk.stop_on_error())) {
                break;
            }
        }
    }
    return static_cast<int>(result);
}

int fileutl_walk_tree(const char* root, fileutl_walk_node_t* nodes, unsigned flags) {
    return fileutl_walk_tree_any(root, nodes, &kFileutlOps, flags);
}

namespace {

// user points to the flags of the walk. When an object cannot be removed and the walk goes on, the
// directories above it fail at rmdir as well, being not empty, and are reported too.
unsigned remove_proc(void* user, const char* path, const char*, const char*, const char*, const fileutl_stat_t* status,
                     int, int) {
    unsigned flags = *static_cast<unsigned*>(user);
    if (flags & FILEUTL_WALK_TRACE) {
        printf("unlink( %s )\n", path);
        fflush(stdout);
    }
    // The status was taken without following links: a link is removed
    // itself, and what it points to stays.
    int rc = fileutl_is_dir_status(*status) ? nt_rmdir(path) : nt_unlink(path);
    if (rc != 0) {
        fileutl_report_path_error(flags, path, errno);
        return kWalkError;
    }
    return 0;
}

}  // namespace

int fileutl_rm(const char* path, unsigned flags) {
    // Never follow a link: removal stays inside the tree it was given.
    unsigned walk_flags = flags & ~(FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_ALL);
    // The node and the flags it points to are locals, which is enough because the walk is over
    // when the call returns.
    fileutl_walk_node_t node{nullptr, FILEUTL_WALK_AFTER, remove_proc, &walk_flags};
    return fileutl_walk_tree(path, &node, walk_flags);
}
