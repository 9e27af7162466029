// Directory-tree walk: visits a file or a directory tree and calls a list of
// procedures for each object, before and after each directory's contents;
// recursive removal is built on it.
//
// All walks of the process run one after another under one recursive mutex,
// held while the procedures run; a procedure may start a nested walk.
#pragma once

#include <cstdint>

#include "lib/ks/file/fileutl.h"

// Flags of a walk (the callers' own option bits share the word).
enum : unsigned {
    FILEUTL_WALK_STOP_ON_ERROR = 0x01,  // stop at the first error
    FILEUTL_WALK_DESCEND = 0x02,        // list directories
    FILEUTL_WALK_FOLLOW_ROOT = 0x04,    // follow a link at the root
    FILEUTL_WALK_FOLLOW_ALL = 0x08,     // follow links at the root and below
    FILEUTL_WALK_QUIET = 0x10,          // print no error messages
    FILEUTL_WALK_TRACE = 0x20,          // procedures trace what they do
};

// Node bits: call the procedure for a directory before (bit 0) and/or after
// (bit 1) its contents; other objects are always called once, before.
enum : unsigned { FILEUTL_WALK_BEFORE = 0x1, FILEUTL_WALK_AFTER = 0x2 };

// Phases passed to a procedure.
enum { FILEUTL_WALK_PHASE_BEFORE = 1, FILEUTL_WALK_PHASE_AFTER = 2 };

// Result bits of a procedure: skip the object (no further procedures, a
// directory neither entered nor given its after-calls); stop listing the
// directory holding it (at the root: end the walk). The values -1..-4 (as
// unsigned) are errors; all other bits are merged into the walk's result.
enum : unsigned { FILEUTL_WALK_SKIP = 0x1, FILEUTL_WALK_STOP = 0x2 };

// (user, full path, root as passed, directory relative to the root or null at
// the top, name in that directory or null for the root, status, phase, depth)
typedef unsigned (*fileutl_walk_proc_t)(void* user, const char* path, const char* root, const char* rel_dir,
                                        const char* name, const fileutl_stat_t* status, int phase, int depth);

// A procedure node; the caller owns the list, used in its order.
struct fileutl_walk_node_t {
    fileutl_walk_node_t* next;
    unsigned flags;  // FILEUTL_WALK_BEFORE / FILEUTL_WALK_AFTER
    fileutl_walk_proc_t proc;
    void* user;
};

// File-system operations of fileutl_walk_tree_any, shaped as fileutl_stat,
// fileutl_opendir, fileutl_readdir_r and fileutl_closedir.
struct fileutl_walk_ops_t {
    int (*stat)(const char* path, int follow, fileutl_stat_t* status);
    void* (*opendir)(const char* path);
    int (*readdir)(void* dir, int lower, fileutl_dirent_t* entry, fileutl_dirent_t** result);
    int (*closedir)(void* dir);
};

// Walks root with the nodes. Returns the OR of the procedures' results with
// their two low bits cleared, or -4 after any error (a path longer than 1024
// bytes is refused with ENAMETOOLONG and counts as an error).
int fileutl_walk_tree(const char* root, fileutl_walk_node_t* nodes, unsigned flags);
// As fileutl_walk_tree with caller-given operations.
int fileutl_walk_tree_any(const char* root, fileutl_walk_node_t* nodes, const fileutl_walk_ops_t* ops, unsigned flags);

// Removes a file, or with FILEUTL_WALK_DESCEND a directory tree bottom up,
// never following a link out of the tree. 0, or -4 after any failure.
int fileutl_rm(const char* path, unsigned flags);
