// The passes of the view-database dump tool: each walks one kind of record
// of the open view database in a read transaction of its own and writes one
// line per record into the dump file (lib/kxadb/kxa_dump_file.h), continuing
// in a new part whenever the current one reaches its size bound.
//
// Statuses: 0; TBS_ST_VIEW_UNKNOWN_ERR for a database or allocation failure;
// the errno status of a failed write. Records the database cannot give whole
// are reported and left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>

#include "lib/dbengine/dbengine.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

struct dump_context {
    char path[1024] = {};  // the current part's file name
    int part = 0;
    FILE* file = nullptr;
    uint32_t start_time = 0;  // seconds since 1970, written into every part
    int64_t part_bound = 0;   // a part is closed at this size or more
};

// One VOB record: its replica uuid and address.
struct dump_vob {
    tbs_uuid_t uuid;
    DB_ADDR addr;
};

// One directory inode: its oid, its address and its VOB (none: null).
struct dump_dir {
    tbs_oid_t oid;
    DB_ADDR addr;
    const dump_vob* vob;
};

// One configuration record: its address, the oid of its first derived
// object, and whether its line is written.
struct dump_cr_entry {
    DB_ADDR addr;
    tbs_oid_t oid;
    bool dumped;
};

inline constexpr int DUMP_CR_BUCKETS = 4097;

// What the passes build and share for one run.
struct dump_run {
    dump_context ctx;
    std::list<dump_vob> vobs;  // newest first
    std::vector<dump_dir> dirs;
    std::vector<std::list<dump_cr_entry>> crs;  // DUMP_CR_BUCKETS, each newest first
};

// The run's start time and part bound: the clock's time and 1 GiB
// (dump_settings.cpp); the tool's test variant may take others from its
// environment (testing/dump_settings_env.cpp).
void dump_settings(dump_context* ctx);

// Before the tool opens the database or any part: the tool's byte of the
// dump's lock (lib/kxadb/kxa_dump_lock.h) taken, waiting for a tool left
// running, and the owner's byte found held by the parent, whose helper the
// tool then is and with which it ends (killed when the parent ends), or
// taken for the tool itself. The lock is held until the process exits. 0,
// or TBS_ST_VIEW_UNKNOWN_ERR after a message: the dump is another process's.
tbs_status_t dump_lock();

tbs_status_t dump_file_open(dump_context* ctx);
tbs_status_t dump_file_close(dump_context* ctx);
tbs_status_t dump_file_check_size(dump_context* ctx);
// A counted field: " <length>:" and the bytes. True when written.
bool dump_put_counted(size_t length, FILE* file, const void* bytes);
bool dump_put_string(FILE* file, const char* text);

tbs_status_t dump_vobs(dump_run* run);
tbs_status_t dump_build_inode_map(dump_run* run);
tbs_status_t dump_inodes(dump_run* run);
tbs_status_t dump_names(dump_run* run);
tbs_status_t dump_crs(dump_run* run);
tbs_status_t dump_cr(dump_run* run, dump_cr_entry* entry);
tbs_status_t dump_vns_view(dump_run* run);
tbs_status_t dump_lr_scopes(dump_run* run);
tbs_status_t dump_vns_elements(dump_run* run);
tbs_status_t dump_version_trees(dump_run* run);
tbs_status_t dump_eof(dump_run* run);

// The whole run on the view storage that is the working directory (the
// database already open): every pass in order, then the close of the
// database and of the last part. 0 when the dump is complete.
tbs_status_t dump_db(dump_run* run);
