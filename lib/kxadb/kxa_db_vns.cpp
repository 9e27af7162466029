/*
 * Wraps the record operations of the versioned name space in transactions, so that callers need
 * not open or end one themselves. Arguments pass through a lambda to kxa_in_trans, whose status
 * goes back to the caller except in kesto_db_vob_has_root_dir. Reads that return a file status
 * mostly take the path through read_as_me, which overwrites the owner once the data has been read.
 * Kept beside the database is a marker file that outlives the process: kesto_db_owe_forgets writes
 * it, kesto_db_forgets_done removes it, and kesto_db_settle_forgets_owed, run before names are
 * read, acts on one left behind.
 */
#include "lib/kxadb/kxa_db_vns.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vns_int.h"
#include "lib/kxadb/kxa_db_vobrec.h"
#include "lib/kxadb/kxa_ns.h"
#include "platform/filereplace.h"

namespace {

// The mode must suit the record operation in the body: writers assert a write transaction, so
// kVnsRead around one of them trips that assertion, while a reader also runs under kVnsWrite.
constexpr int kVnsRead = 0;
constexpr int kVnsWrite = 1;

// A read of stored attributes: the caller's file status starts empty and,
// after a successful read, shows the agent's own user and group.
template <typename Body>
tbs_status_t read_as_me(tbs_fstat_db_s* fstat, Body body) {
    if (fstat != nullptr) {
        *fstat = tbs_fstat_db_s{};
    }
    const tbs_status_t st = kxa_in_trans(kVnsRead, body);
    // The owner is filled in after the body because the body writes the stored status into the
    // same structure and would overwrite it. A failed read, or a commit that fails after a good
    // read, skips this step, so callers must check the status before using the owner.
    if (st == 0 && fstat != nullptr) {
        kxa_ns().fstat_set_my_creds(fstat);
    }
    return st;
}

}  // namespace

// The node id is cleared before the transaction is asked for, so it reads 0 even when none can be
// had. That store is unconditional: node must not be null here, nor in the other operations that
// clear it first.
tbs_status_t kesto_db_create_root_dir(uint32_t vob_dbid, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid,
                                      const tbs_timeval_t* time, const tbs_fstat_db_s* fstat, const tbs_oid_t* scope,
                                      uint32_t gn, int scope_op, uint32_t* node) {
    *node = 0;
    // Capturing by reference is sound because the body has run by the time kxa_in_trans returns;
    // it must not be kept for later.
    return kxa_in_trans(kVnsWrite, [&] {
        return kxa_db_create_root_dir(vob_dbid, ver_oid, elem_oid, time, fstat, scope, gn, scope_op, node);
    });
}

// Only the node id is preset. The other oid is handed on untouched, so it has a value only if the
// record operation stores one.
tbs_status_t kesto_db_create_version(uint32_t vob_dbid, uint32_t parent, const tbs_oid_t* ver_oid,
                                     const tbs_oid_t* elem_oid, vob_mtype_t kind, const tbs_timeval_t* time,
                                     const char* name, const tbs_fstat_db_s* fstat, const tbs_oid_t* scope, uint32_t gn,
                                     int scope_op, uint32_t* node, tbs_oid_t* other) {
    *node = 0;
    return kxa_in_trans(kVnsWrite, [&] {
        return kxa_db_create_vns_ver(vob_dbid, parent, ver_oid, elem_oid, kind, time, name, fstat, scope, gn, scope_op,
                                     node, other);
    });
}

tbs_status_t kesto_db_create_slink(uint32_t vob_dbid, uint32_t parent, const tbs_oid_t* link_oid,
                                   const tbs_timeval_t* time, const char* name, const char* target,
                                   const tbs_fstat_db_s* fstat, const tbs_oid_t* scope, uint32_t gn, uint32_t* node) {
    *node = 0;
    return kxa_in_trans(kVnsWrite, [&] {
        return kxa_db_create_vns_slink(vob_dbid, parent, link_oid, time, name, target, fstat, scope, gn, node);
    });
}

tbs_status_t kesto_db_create_vns_elem(uint32_t vob_dbid, const tbs_oid_t* elem_oid, const tbs_timeval_t* time,
                                      const tbs_fstat_db_s* fstat, vob_mtype_t kind, int checkedout, uint32_t* node) {
    return kxa_in_trans(
        kVnsWrite, [&] { return kxa_db_create_vns_elem(vob_dbid, elem_oid, time, fstat, kind, checkedout, node); });
}

tbs_status_t kesto_db_get_root_dir(uint32_t vob_dbid, uint32_t* node, uint32_t* gn) {
    *node = 0;
    return kxa_in_trans(kVnsRead, [&] { return kxa_db_get_vob_root_dir(vob_dbid, node, gn); });
}

bool kesto_db_vob_has_root_dir(uint32_t vob_dbid) {
    bool has = false;
    kxa_in_trans(kVnsRead, [&] {
        has = kxa_db_vob_has_root_dir(vob_dbid) != 0;
        // Success is returned whatever the answer, so that a VOB without a root does not count as
        // a failed body. The answer travels through the captured variable, which stays false if
        // the body never runs.
        return tbs_status_t(0);
    });
    return has;
}

tbs_status_t kesto_db_root_dir_get_info(uint32_t vob_dbid, tbs_oid_t* oid, int* checkedout, tbs_timeval_t* time,
                                        tbs_fstat_db_s* fstat, tbs_oid_t* scope, uint32_t* gn) {
    return read_as_me(fstat,
                      [&] { return kxa_db_get_root_dir_info(vob_dbid, oid, checkedout, time, fstat, scope, gn); });
}

tbs_status_t kesto_db_ver_get_info(uint32_t vob_dbid, uint32_t node, size_t name_size, tbs_oid_t* oid,
                                   vob_mtype_t* kind, int* checkedout, tbs_timeval_t* time, char* name,
                                   tbs_fstat_db_s* fstat, tbs_oid_t* elem_oid) {
    return read_as_me(fstat, [&] {
        return kxa_db_get_ver_info(vob_dbid, node, name_size, oid, kind, checkedout, time, name, fstat, elem_oid);
    });
}

tbs_status_t kesto_db_ver_get_vstat(uint32_t vob_dbid, uint32_t node, tbs_oid_t* oid, vob_mtype_t* kind,
                                    tbs_timeval_t* time, tbs_fstat_db_s* fstat, int* checkedout, tbs_oid_t* elem_oid) {
    return read_as_me(
        fstat, [&] { return kxa_db_get_ver_vstat(vob_dbid, node, oid, kind, time, fstat, checkedout, elem_oid); });
}

tbs_status_t kesto_db_get_vns_elem_info(uint32_t vob_dbid, uint32_t elem_node, tbs_oid_t* oid, vob_mtype_t* kind,
                                        int* checkedout, tbs_timeval_t* time, tbs_fstat_db_s* fstat) {
    return read_as_me(
        fstat, [&] { return kxa_db_get_vns_elem_info(vob_dbid, elem_node, oid, kind, checkedout, time, fstat); });
}

tbs_status_t kesto_db_slink_get_info(uint32_t vob_dbid, uint32_t node, size_t size, tbs_oid_t* oid, tbs_timeval_t* time,
                                     char* name, char* target, tbs_fstat_db_s* fstat) {
    return kxa_in_trans(kVnsRead,
                        [&] { return kxa_db_get_slink_info(vob_dbid, node, size, oid, time, name, target, fstat); });
}

// clang-format off
tbs_status_t kesto_db_ver_set_readdir_done(uint32_t vob_dbid, uint32_t node, int done, int* changed)
{ return kxa_in_trans(kVnsWrite, [&] { return kxa_db_ver_set_readdir_done(vob_dbid, node, done, changed); }); }
tbs_status_t kesto_db_ver_set_load_done(uint32_t vob_dbid, uint32_t node, int validate_all)
{ return kxa_in_trans(kVnsWrite, [&] { return kxa_db_ver_set_load_done(vob_dbid, node, validate_all); }); }
tbs_status_t kesto_db_ver_get_readdir_done(uint32_t vob_dbid, uint32_t node, int* done, tbs_oid_t* scope, uint32_t* gn)
{ return kxa_in_trans(kVnsWrite, [&] { return kxa_db_ver_get_readdir_done(vob_dbid, node, done, scope, gn); }); }
tbs_status_t kesto_db_ver_set_validated(uint32_t vob_dbid, uint32_t parent, const char* name, int validated)
{ return kxa_in_trans(kVnsWrite, [&] { return kxa_db_ver_set_validated(vob_dbid, parent, name, validated); }); }
tbs_status_t kesto_db_ver_get_validated(uint32_t vob_dbid, uint32_t parent, const char* name, int* validated)
{ return kxa_in_trans(kVnsRead, [&] { return kxa_db_ver_get_validated(vob_dbid, parent, name, validated); }); }
// One transaction covers all the names, so a failure part way leaves none of them changed.
// kesto_db_settle_forgets_owed relies on this status to decide whether the marker may go.
tbs_status_t kesto_db_set_all_not_validated() { return kxa_in_trans(kVnsWrite, [] { return kxa_db_set_all_not_validated(); }); }
tbs_status_t kesto_db_obj_set_validated(uint32_t vob_dbid, uint32_t node, int validated)
{ return kxa_in_trans(kVnsWrite, [&] { return kxa_db_obj_set_validated(vob_dbid, node, validated); }); }
// The transaction behind this list has ended when the caller receives it, so the list holds only
// while no other write changes the object's names in between.
tbs_status_t kesto_db_obj_forget_dirs(uint32_t vob_dbid, uint32_t node, std::vector<tbs_oid_t>* dirs)
{ return kxa_in_trans(kVnsRead, [&] { return kxa_db_obj_forget_dirs(vob_dbid, node, dirs); }); }
tbs_status_t kesto_db_obj_get_validated(uint32_t vob_dbid, uint32_t node, int* validated)
{ return kxa_in_trans(kVnsRead, [&] { return kxa_db_obj_get_validated(vob_dbid, node, validated); }); }
tbs_status_t kesto_db_ver_set_stale(uint32_t vob_dbid, uint32_t node, int stale)
{ return kxa_in_trans(kVnsWrite, [&] { return kxa_db_ver_set_stale(vob_dbid, node, stale); }); }
tbs_status_t kesto_db_ver_get_stale(uint32_t vob_dbid, uint32_t node, int* stale)
{ return kxa_in_trans(kVnsWrite, [&] { return kxa_db_ver_get_stale(vob_dbid, node, stale); }); }
tbs_status_t kesto_db_obj_update_nodeid(uint32_t vob_dbid, uint32_t node, uint32_t reported)
{ return kxa_in_trans(kVnsWrite, [&] { return kxa_db_obj_update_nodeid(vob_dbid, node, reported); }); }
// The whole sweep is one transaction: a failure on a later element also brings back those deleted
// before it.
tbs_status_t kesto_db_cleanup_unused_elem() { return kxa_in_trans(kVnsWrite, [] { return kxa_db_cleanup_unused_elem(); }); }
// clang-format on

tbs_status_t kesto_db_clean_vns_versions(const tbs_uuid_t* vob_uuid, int /*flag*/) {
    uint32_t vob_dbid = 0;
    if (tbs_status_t st = kesto_db_vob_lookup(vob_uuid, &vob_dbid); st != 0) {
        return st;
    }
    uint32_t root = 0;
    uint32_t gn = 0;
    // The root is read in a transaction of its own, ended before the write below begins. A failure
    // here, finding no root included, returns before anything is changed.
    if (tbs_status_t st = kesto_db_get_root_dir(vob_dbid, &root, &gn); st != 0) {
        return st;
    }
    return kxa_in_trans(kVnsWrite, [&] {
        if (root != 0) {
            // A root that cannot be removed is forgotten all the same.
            kxa_db_delete_vns_ver(vob_dbid, root);
        }
        // This status alone decides the outcome. If the root is node 7 and its deletion fails,
        // storing 0 can still succeed and the function returns 0; if storing 0 fails, the
        // transaction is abandoned and a deletion that had worked is undone with it.
        return kxa_db_add_vob_root_dir(vob_dbid, 0);
    });
}

// The file is empty because its presence is the whole message. Its name is relative, so writer,
// remover and the check at start must run in the same working directory.
int kesto_db_owe_forgets() { return file_replace(KXA_DB_FORGETS_OWED_FILE, "", 0, 0600, 0); }

void kesto_db_forgets_done() {
    // A marker that is already gone counts as removed, so this may be called when nothing was
    // owed. Other failures are only traced.
    if (unlink(KXA_DB_FORGETS_OWED_FILE) != 0 && errno != ENOENT) {
        KXAgent_Trace trace(KXA_TRACE_DB, kxa_vns::kEngine, "kesto_db_forgets_done");
        trace.print(1, "%s stays: %s", KXA_DB_FORGETS_OWED_FILE, strerror(errno));
    }
}

tbs_status_t kesto_db_settle_forgets_owed() {
    if (access(KXA_DB_FORGETS_OWED_FILE, F_OK) != 0) {
        return 0;
    }
    if (tbs_status_t st = kesto_db_set_all_not_validated(); st != 0) {
        return st;
    }
    // The marker goes only after the marking has been committed. In the reverse order, a process
    // ending between the two steps would leave names reading as validated with nothing to tell the
    // next start. Ending between them in this order merely repeats the marking, which gives the
    // same result.
    kesto_db_forgets_done();
    return 0;
}
