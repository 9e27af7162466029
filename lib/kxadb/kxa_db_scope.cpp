/*
 * Keeps the view database's scopes: each LR_SCOPE record has a generation, and versioned names
 * (DIR_VER_ENT) belong to it through SCOPE_NAME_SET. An update begins by writing the new
 * generation gn with gn - 1 as the finished one, names that are to go are marked meanwhile, and
 * the end stamps the remaining names with gn, deletes the marked ones and records gn as finished.
 * The functions share the engine's current record in view_db_task, so a helper without an address
 * acts on whatever was made current last, and the order of steps matters. The kxa_db_ functions
 * work inside the caller's transaction; the kesto_db_ functions at the end open one of their own
 * around them.
 */
#include "lib/kxadb/kxa_db_scope.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_vns_int.h"
#include "lib/kxadb/kxa_db_vob.h"

using namespace kxa_vns;

// This oid is stored in the LR_SCOPE record and copied into the names of the scope. With another
// value here, an existing database's default scope would no longer be found, and its record would
// be treated as an ordinary scope that can be deleted.
const tbs_oid_t KXA_DEF_SCOPE_OID = {0x7435cff0u, 0x95a8, 0x11e3, 0, 0, {0, 0, 0, 0, 0, 0}};

// Decides by oid alone, with no database access. Deleting, merging, marking and sweeping use it to
// spare the default scope's record.
bool kxa_db_is_def_scope(const tbs_oid_t* oid) { return tbs_oid_eq(oid, &KXA_DEF_SCOPE_OID) != 0; }

// On success the scope record is also the current record. kxa_db_create_lr_scope and scope_gn
// depend on this, as they call recread straight afterwards without setting a position. On failure
// *dba is 0.
tbs_status_t kxa_db_lookup_lr_scope_oid(const tbs_oid_t* oid, DB_ADDR* dba) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_lookup_lr_scope_oid");
    *dba = 0;
    // A null oid names no scope, so it is answered as not found without searching the key.
    if (tbs_oid_eq(oid, &TBS_OID_NULL)) {
        return TBS_ST_NOT_FOUND;
    }
    const int rc = d_keyfind(LR_SCOPE_OID, oid, &view_db_task, CURR_DB);
    // An absent key is an ordinary answer and gets its own status; other engine codes go through
    // kxa_engine_err, so callers can tell a missing scope from a failing database.
    if (rc == DB_NOT_FOUND) {
        return TBS_ST_NOT_FOUND;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_KEYFIND", "LOOKUP_SCOPE", rc);
    }
    return crget(dba, "LOOKUP_SCOPE");
}

// Creates the scope, or starts a new generation on the record that already has this oid. An
// existing record keeps its stored name whatever name is passed. A null name counts as an empty
// one. The caller must have a write transaction open.
tbs_status_t kxa_db_create_lr_scope(const tbs_oid_t* oid, uint32_t gn, const char* name) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_lr_scope");
    kxa_db_trans_write_check();
    const size_t len = name != nullptr ? std::strlen(name) : 0;
    // A longer name would be stored, and then every listing of the scopes
    // (whose entries hold 1024 bytes) would fail.
    if (len >= KXA_SCOPE_NAME_MAX) {
        return TBS_ST_ENAMETOOLONG;
    }
    const char* label = "CREATE-LR-SCOPE";
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (kxa_db_lookup_lr_scope_oid(oid, &dba) == 0) {
        if (tbs_status_t st = recread(&rec, label); st != 0) {
            return st;
        }
        rec.lr_scope_gn = gn;
        // The finished generation is set one behind, which shows that gn has begun but not ended:
        // gn 5 gives finished 4. The subtraction is unsigned, so gn 0 would give 0xffffffff.
        rec.lr_scope_finished_gn = gn - 1;
        // Generation 1 means a fresh start, so an operation left over in the record, such as a
        // removed mark, is cleared. At a later generation the operation word stays as it was.
        if (gn == 1) {
            rec.lr_scope_op = 0;
        }
        return recwrite(&rec, label);
    }
    rec.lr_scope_oid = *oid;
    rec.lr_scope_gn = gn;
    rec.lr_scope_finished_gn = gn - 1;
    // For an empty name the hash, the length and the text all stay 0 from the initialisation of
    // rec.
    if (len != 0) {
        rec.lr_scope_hash = kxa_db_hash_name(name);
        rec.lr_scope_name_len = uint32_t(len);
        // The record holds the first 54 bytes without a terminator, and lr_scope_name_len holds
        // the full length. A 60-byte name puts 54 bytes here and leaves 6 for the byte chain
        // below.
        std::memcpy(rec.lr_scope_name, name, std::min(len, size_t(LR_SCOPE_NAME_INLINE)));
    }
    if (tbs_status_t st = check(d_fillnew(LR_SCOPE, &rec, &view_db_task, CURR_DB), "D_FILLNEW", label); st != 0) {
        return st;
    }
    // A name of exactly 54 bytes still fits, so no chain is made and lr_scope_bytes_dba stays 0.
    // Readers compare the length with the same limit before they follow that address.
    if (len <= size_t(LR_SCOPE_NAME_INLINE)) {
        return 0;
    }
    DB_ADDR head = 0;
    // The chain is created with the address of its scope record, and that address exists only once
    // d_fillnew has stored the record. This is why the long part of the name comes second.
    if (tbs_status_t st = crget(&dba, label); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_bytes_create(dba, name + LR_SCOPE_NAME_INLINE, len - LR_SCOPE_NAME_INLINE, &head);
        st != 0) {
        return st;
    }
    // Writes a single field of the current record. It takes no address, so the scope record must
    // be the current one again after the chain has been created.
    return crwrite(LR_SCOPE_BYTES_DBA, &head, label);
}

// May be called repeatedly. The look-up is needed because kxa_db_create_lr_scope on an existing
// record would set its generation back to 1 and its finished generation to 0; here an existing
// default scope is left untouched.
tbs_status_t kxa_db_create_def_scope() {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_def_scope");
    DB_ADDR dba = 0;
    if (kxa_db_lookup_lr_scope_oid(&KXA_DEF_SCOPE_OID, &dba) == 0) {
        return 0;
    }
    return kxa_db_create_lr_scope(&KXA_DEF_SCOPE_OID, 1, KXA_DEF_SCOPE_NAME);
}

namespace {

// Shared by the two public getters and by kxa_db_remove_lr_scope. *gn is 0 on any failure, and
// label only identifies the calling operation. The recread relies on the look-up having made the
// scope record current.
tbs_status_t scope_gn(const tbs_oid_t* oid, uint32_t* gn, const char* label) {
    kxa_db_trans_read_check();
    *gn = 0;
    DB_ADDR dba = 0;
    if (tbs_status_t st = kxa_db_lookup_lr_scope_oid(oid, &dba); st != 0) {
        return st;
    }
    lr_scope rec{};
    if (tbs_status_t st = recread(&rec, label); st != 0) {
        return st;
    }
    *gn = rec.lr_scope_gn;
    return 0;
}

}  // namespace

tbs_status_t kxa_db_get_lr_scope_gn(const tbs_oid_t* oid, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_lr_scope_gn");
    return scope_gn(oid, gn, "GET_SCOPE_GN");
}

tbs_status_t kxa_db_get_def_scope_gn(uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_def_scope_gn");
    return scope_gn(&KXA_DEF_SCOPE_OID, gn, "DEF_SCOPE_OID");
}

// Rebuilds the full name from the record and its byte chain. rec must hold the record as read from
// dba, since the length decides whether the chain is read and dba goes along to the chain reader.
tbs_status_t kxa_db_get_lr_scope_name(const lr_scope* rec, DB_ADDR dba, size_t size, char* buffer) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_lr_scope_name");
    const size_t len = rec->lr_scope_name_len;
    // The terminator needs a byte too: a 60-byte name needs a size of at least 61. The test comes
    // before any copying, so a buffer that is too small is left unchanged.
    if (size < len + 1) {
        return TBS_ST_ENAMETOOLONG;
    }
    const size_t inline_part = std::min(len, size_t(LR_SCOPE_NAME_INLINE));
    std::memcpy(buffer, rec->lr_scope_name, inline_part);
    if (len > inline_part) {
        if (tbs_status_t st = kxa_db_bytes_read(rec->lr_scope_bytes_dba, dba, buffer + inline_part, len - inline_part);
            st != 0) {
            return st;
        }
    }
    // Neither the record nor the chain stores a terminator, so it is added here.
    buffer[len] = '\0';
    return 0;
}

// Takes the scope and generation from the copies in the name's own record and does not go to the
// owner in SCOPE_NAME_SET. Code that moves a name to another scope must therefore change both the
// copy and the set connection. Either output pointer may be null.
tbs_status_t kxa_db_get_ver_scope(uint32_t vob_dbid, uint32_t node, tbs_oid_t* scope, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_ver_scope");
    kxa_db_trans_read_check();
    DB_ADDR vob = 0;
    DB_ADDR addr = 0;
    dir_ver_ent name{};
    if (tbs_status_t st = read_vob_node(kxa_db_dir_ver_ent_lookup, vob_dbid, node, &vob, &addr, &name, "VER_SCOPE_GET");
        st != 0) {
        return st;
    }
    if (scope != nullptr) {
        *scope = name.dir_ver_ent_scope;
    }
    if (gn != nullptr) {
        *gn = name.dir_ver_ent_gn;
    }
    return 0;
}

// --- Look-ups by name --------------------------------------------------------------

tbs_status_t kxa_db_lookup_lr_scope_name(const char* name, DB_ADDR* dba) {
    // Finds a scope by its full name. The key holds only a hash and allows duplicates, so each
    // candidate with that hash is compared by length, then by inline bytes, then by its chain. On
    // success *dba is the address; otherwise it stays 0.
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_lookup_lr_scope_name");
    const char* label = "LOOKUP_SCOPE_NAME";
    *dba = 0;
    const size_t len = std::strlen(name);
    const uint32_t hash = kxa_db_hash_name(name);
    int rc = d_keyfind(LR_SCOPE_HASH, &hash, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_keynext(LR_SCOPE_HASH, &view_db_task, CURR_DB)) {
        DB_ADDR at = 0;
        // The address is taken while the candidate is current, before the chain comparison reads
        // other records.
        if (tbs_status_t st = crget(&at, label); st != 0) {
            return st;
        }
        lr_scope rec{};
        if (tbs_status_t st = recread(&rec, label); st != 0) {
            return st;
        }
        // The key is ordered, so the first record with another hash ends the run of candidates and
        // the search can stop there.
        if (rec.lr_scope_hash != hash) {
            return TBS_ST_NOT_FOUND;
        }
        // Different lengths cannot match, and equal lengths make the comparisons below cover the
        // whole name. Without this test, a stored name that shares its first 54 bytes with the one
        // sought could pass the inline comparison.
        if (rec.lr_scope_name_len != len) {
            continue;
        }
        const size_t inline_part = std::min(len, size_t(LR_SCOPE_NAME_INLINE));
        bool same = std::memcmp(rec.lr_scope_name, name, inline_part) == 0;
        // The chain is read only if the inline part agrees. For a 60-byte name, 54 bytes are
        // compared in the record and the last 6 in the chain; a name of up to 54 bytes is decided
        // without it.
        if (same && len > inline_part) {
            int cmp = 0;
            if (tbs_status_t st = kxa_db_bytes_cmp(rec.lr_scope_bytes_dba, name + inline_part, len - inline_part, &cmp);
                st != 0) {
                return st;
            }
            same = cmp == 0;
        }
        if (same) {
            *dba = at;
            return 0;
        }
    }
    // Reached when the key search or the walk ended with something other than DB_OKAY: running out
    // of keys means no such name, anything else is an engine failure.
    return rc == DB_NOT_FOUND ? TBS_ST_NOT_FOUND : kxa_engine_err("D_KEYNEXT", label, rc);
}

namespace {

// Fills a list entry from a scope record (as read, at dba).
tbs_status_t scope_entry(const lr_scope& rec, DB_ADDR dba, kesto_scope_t* out) {
    *out = kesto_scope_t{};
    // The oid is copied as raw bytes into the entry, and the assertion stops the build if the two
    // sizes ever differ.
    static_assert(sizeof out->scope_oid == sizeof rec.lr_scope_oid);
    std::memcpy(&out->scope_oid, &rec.lr_scope_oid, sizeof out->scope_oid);
    out->generation = rec.lr_scope_gn;
    // A name that does not fit in path with its terminator fails the entry, and so fails the whole
    // listing that asked for it.
    return kxa_db_get_lr_scope_name(&rec, dba, sizeof out->path, out->path);
}

// The scope record with the oid, read, and its address.
tbs_status_t read_scope(const tbs_oid_t* oid, DB_ADDR* dba, lr_scope* rec, const char* label) {
    // A failed look-up is returned before any read, so rec is then unchanged. After success the
    // scope record is current, which lets callers change rec and call recwrite without an address.
    const tbs_status_t st = kxa_db_lookup_lr_scope_oid(oid, dba);
    return st != 0 ? st : read_at(*dba, rec, label);
}

// The scope record with the name, read, and its address.
tbs_status_t read_scope_by_name(const char* name, DB_ADDR* dba, lr_scope* rec, const char* label) {
    const tbs_status_t st = kxa_db_lookup_lr_scope_name(name, dba);
    return st != 0 ? st : read_at(*dba, rec, label);
}

// The names (DIR_VER_ENT addresses) of a scope, in set order, and its address.
tbs_status_t scope_names(const tbs_oid_t* oid, DB_ADDR* dba, std::vector<DB_ADDR>* names, const char* label) {
    // The member addresses are gathered before the caller does anything with them. Callers delete
    // members or connect them to another scope while looping, which would disturb a walk along the
    // set itself.
    const tbs_status_t st = kxa_db_lookup_lr_scope_oid(oid, dba);
    return st != 0 ? st : members_of(*dba, SCOPE_NAME_SET, names, label);
}

}  // namespace

tbs_status_t kxa_db_get_scope_by_name(const char* name, kesto_scope_t* out) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_scope_by_name");
    kxa_db_trans_read_check();
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (tbs_status_t st = read_scope_by_name(name, &dba, &rec, "GET_SCOPE_BY_NAME"); st != 0) {
        return st;
    }
    return scope_entry(rec, dba, out);
}

tbs_status_t kxa_db_get_lr_scope_gn_name(const char* name, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_lr_scope_gn_name");
    kxa_db_trans_read_check();
    *gn = 0;
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (tbs_status_t st = read_scope_by_name(name, &dba, &rec, "GET_SCOPE_GN"); st != 0) {
        return st;
    }
    *gn = rec.lr_scope_gn;
    return 0;
}

// Turns the object's oid into its node id within the VOB and leaves the rest to
// kxa_db_get_ver_scope. The object's kind is not tested here; an object without a versioned name
// fails in that second look-up.
tbs_status_t kxa_db_get_ver_scope_oid(uint32_t vob_dbid, const tbs_oid_t* oid, tbs_oid_t* scope, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_ver_scope_oid");
    kxa_db_trans_read_check();
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    uint32_t node = 0;
    vob_mtype_t kind{};
    if (tbs_status_t st = kxa_db_vns_obj_lookup(oid, vob, &node, &kind); st != 0) {
        return st;
    }
    return kxa_db_get_ver_scope(vob_dbid, node, scope, gn);
}

// --- Begin and end of an update -----------------------------------------------------

tbs_status_t kxa_db_set_lr_scope_op_begin(const tbs_oid_t* oid, uint32_t gn, int op) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_set_lr_scope_op_begin");
    kxa_db_trans_write_check();
    const char* label = "SET_LR_SCOPE";
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (tbs_status_t st = read_scope(oid, &dba, &rec, label); st != 0) {
        return st;
    }
    // Beginning generation 7 stores gn 7, finished 6 and the operation. The two numbers stay apart
    // until finish_scope writes 7 as finished, so an update that never ended can be told from the
    // record.
    rec.lr_scope_gn = gn;
    rec.lr_scope_finished_gn = gn - 1;
    rec.lr_scope_op = uint16_t(op);
    return recwrite(&rec, label);
}

tbs_status_t kxa_db_begin_lr_scope_update(const tbs_oid_t* oid, uint32_t gn) {
    return kxa_db_set_lr_scope_op_begin(oid, gn, KXA_LR_SCOPE_UPDATING);
}

// Works like the begin of an ordinary scope, except that lr_scope_op is left as it is: the default
// scope gets no updating mark. Its record must already exist, or the look-up's status is returned.
tbs_status_t kxa_db_set_def_scope_gn(uint32_t gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_set_def_scope_gn");
    kxa_db_trans_write_check();
    const char* label = "SET_LR_SCOPE";
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (tbs_status_t st = read_scope(&KXA_DEF_SCOPE_OID, &dba, &rec, label); st != 0) {
        return st;
    }
    rec.lr_scope_gn = gn;
    rec.lr_scope_finished_gn = gn - 1;
    return recwrite(&rec, label);
}

tbs_status_t kxa_db_begin_def_scope(uint32_t gn) { return kxa_db_set_def_scope_gn(gn); }

namespace {

// The DIR_VER of directory version node, read, with its address.
tbs_status_t read_dir_ver(uint32_t vob_dbid, uint32_t node, DB_ADDR* vob, DB_ADDR* at, dir_ver* rec,
                          const char* label) {
    // The look-up function is passed in, so read_vob_node can serve both DIR_VER here and
    // DIR_VER_ENT in kxa_db_get_ver_scope.
    return read_vob_node(kxa_db_dir_ver_lookup, vob_dbid, node, vob, at, rec, label);
}

// Removes the names (DIR_VER_ENT addresses) with what they enter: versions
// and links first, then the directories, deepest first.
tbs_status_t remove_names(const std::vector<DB_ADDR>& names, bool reset_parents) {
    // The first pass deletes versions and links and puts directory names into dirs, in the order
    // of names; the second pass depends on that order. With reset_parents, the readdir-done mark
    // of each parent directory is also set to 0.
    std::vector<DB_ADDR> dirs;
    for (DB_ADDR at : names) {
        if (tbs_status_t st = kxa_db_lr_scope_remove_ver(at, reset_parents, &dirs); st != 0) {
            return st;
        }
    }
    return kxa_db_lr_scope_remove_dir(dirs, reset_parents);
}

// Re-reads the scope record, marks it finished at gn and idle.
tbs_status_t finish_scope(DB_ADDR dba, uint32_t gn, const char* label) {
    // By now the work on the names has made other records current. Reading the scope again brings
    // it back, so that recwrite does not put the scope's buffer over another record. lr_scope_gn
    // is not changed, so gn should be the generation the update began with.
    lr_scope rec{};
    if (tbs_status_t st = read_at(dba, &rec, label); st != 0) {
        return st;
    }
    rec.lr_scope_finished_gn = gn;
    rec.lr_scope_op = KXA_LR_SCOPE_IDLE;
    return recwrite(&rec, label);
}

}  // namespace

// Turns the value saved for a directory version into its readdir-done mark and clears it. Nothing
// is written when keep is false, as for the default scope, or when nothing was saved.
tbs_status_t kxa_db_move_saved_readdir(uint32_t vob_dbid, uint32_t node, bool keep) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_move_saved_readdir");
    const char* label = "MOVE_SAVED_READDIR";
    DB_ADDR vob = 0;
    DB_ADDR at = 0;
    dir_ver rec{};
    if (tbs_status_t st = read_dir_ver(vob_dbid, node, &vob, &at, &rec, label); st != 0) {
        return st;
    }
    trace.print(4, "nsdir ver dbid %d old done=%d old save=%d", int(node), rec.dir_ver_rddir_done, rec.dir_ver_saved);
    if (!keep || rec.dir_ver_saved == 0) {
        return 0;
    }
    // Saved 2 or 3 gives done 1; another non-zero value gives done 0. For example, done 0 with
    // saved 3 becomes done 1 and saved 0, while done 1 with saved 1 becomes done 0 and saved 0.
    rec.dir_ver_rddir_done = rec.dir_ver_saved == 2 || rec.dir_ver_saved == 3 ? 1 : 0;
    rec.dir_ver_saved = 0;
    trace.print(4, "nsdir ver dbid %d new done=%d new save=%d", int(node), rec.dir_ver_rddir_done, rec.dir_ver_saved);
    if (tbs_status_t st = write_at(at, &rec, label); st != 0) {
        return st;
    }
    // The call for the directory's sub-versions follows only when the mark ended as 1, and after
    // the record has been written, since write_at must store this directory's state first.
    return rec.dir_ver_rddir_done == 1 ? kxa_db_mark_sub_ver_stale(vob, node, 0) : 0;
}

// The counterpart for the end of a load, with a stricter rule than kxa_db_move_saved_readdir: only
// saved 3 sets done to 1. With saved 2 the done mark stays as it was. The saved value is cleared
// in every case.
tbs_status_t kxa_db_load_saved_readdir_done(uint32_t vob_dbid, uint32_t node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_load_saved_readdir_done");
    const char* label = "LOAD_SAVED_READDIR";
    DB_ADDR vob = 0;
    DB_ADDR at = 0;
    dir_ver rec{};
    if (tbs_status_t st = read_dir_ver(vob_dbid, node, &vob, &at, &rec, label); st != 0) {
        return st;
    }
    trace.print(4, "nsdir ver dbid %d old done=%d old save=%d", int(node), rec.dir_ver_rddir_done, rec.dir_ver_saved);
    if (rec.dir_ver_saved == 3) {
        rec.dir_ver_rddir_done = 1;
    }
    rec.dir_ver_saved = 0;
    trace.print(4, "nsdir ver dbid %d new done=%d new save=%d", int(node), rec.dir_ver_rddir_done, rec.dir_ver_saved);
    return write_at(at, &rec, label);
}

namespace {

// The name at addr (read as rec) as the caches and the driver know it.
tbs_status_t removed_name(const dir_ver_ent& rec, DB_ADDR addr, kxa_removed_name* out) {
    // Each step runs only while st is 0, so the first failure is the one returned. out may then be
    // partly filled, and the caller must not use it.
    const DB_ADDR vob = rec.dir_ver_ent_vob_dba;
    uint32_t dir_elem = 0;
    char name[sizeof kxa_sub_ver_entry::name];
    tbs_status_t st = kxa_db_vob_dba_uuid(vob, &out->vob_uuid);
    // This call takes a view dbid while its neighbours take the record address, hence the
    // conversion: address 0x01000005 becomes 0x81000005. It leads from the parent directory
    // version to its element, whose oid the next step fetches.
    if (st == 0) st = kxa_db_ver_get_elem(kxa_dbid_of(vob), rec.dir_ver_ent_parent, &dir_elem);
    if (st == 0) st = kxa_db_get_obj_info(vob, dir_elem, nullptr, &out->dir_elem_oid, nullptr);
    if (st == 0) st = kxa_db_get_obj_info(vob, rec.dir_ver_ent_node_id, nullptr, &out->obj_oid, nullptr);
    if (st == 0) st = kxa_db_get_dir_ver_ent_pname(&rec, addr, sizeof name, name);
    if (st == 0) out->name = name;
    return st;
}

}  // namespace

// Ends the update of generation gn. removed may be null if the caller does not need the deleted
// names. On failure it may already hold names whose deletion did not happen, which is why
// end_scope_update passes a list of its own.
tbs_status_t kxa_db_end_lr_scope_update(const tbs_oid_t* oid, uint32_t gn, std::vector<kxa_removed_name>* removed) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_end_lr_scope_update");
    kxa_db_trans_write_check();
    const char* label = "END_LR_SCOPE_UPDATE";
    // For the default scope, keep is false, and its directory versions retain both their done and
    // saved values.
    const bool keep = !kxa_db_is_def_scope(oid);
    DB_ADDR dba = 0;
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = scope_names(oid, &dba, &names, label); st != 0) {
        return st;
    }
    // Marked names are only collected in the loop and deleted after it. removed_name still has to
    // read parents and elements, and deleting a directory can take other names with it, whose
    // addresses would then be stale for the rest of the loop.
    std::vector<DB_ADDR> gone;
    for (DB_ADDR at : names) {
        dir_ver_ent rec{};
        if (tbs_status_t st = read_at(at, &rec, label); st != 0) {
            return st;
        }
        if (rec.dir_ver_ent_remove != 0) {
            // Named before it goes: a name removed that its forget cannot
            // name would stay in the caches and the driver.
            if (removed != nullptr) {
                kxa_removed_name name;
                if (tbs_status_t st = removed_name(rec, at, &name); st != 0) {
                    return st;
                }
                removed->push_back(std::move(name));
            }
            gone.push_back(at);
            continue;
        }
        // A name already stamped with gn is not written again.
        if (rec.dir_ver_ent_gn != gn) {
            rec.dir_ver_ent_gn = gn;
            if (tbs_status_t st = recwrite(&rec, label); st != 0) {
                return st;
            }
        }
        if (rec.dir_ver_ent_mtype == VOB_MTYPE_DIR_VERSION) {
            // Comes after the recwrite above because it reads the directory's DIR_VER and so makes
            // another record current. Only directory versions have a saved readdir state to move.
            if (tbs_status_t st =
                    kxa_db_move_saved_readdir(kxa_dbid_of(rec.dir_ver_ent_vob_dba), rec.dir_ver_ent_node_id, keep);
                st != 0) {
                return st;
            }
        }
    }
    // Passing false leaves the parents' readdir-done marks alone, in contrast to
    // kxa_db_delete_lr_scope.
    if (tbs_status_t st = remove_names(gone, false); st != 0) {
        return st;
    }
    // Finishing comes last, so if an earlier step fails, the scope is not recorded as finished at
    // gn.
    return finish_scope(dba, gn, label);
}

tbs_status_t kxa_db_end_def_scope(uint32_t gn, std::vector<kxa_removed_name>* removed) {
    return kxa_db_end_lr_scope_update(&KXA_DEF_SCOPE_OID, gn, removed);
}

// Ends a load without removing anything; names marked for removal stay, and are stamped like the
// others. The two switches are independent: set_gn stamps the names and finishes the scope,
// restore_saved settles the directories' saved readdir state. With set_gn false the scope record
// is not written.
tbs_status_t kxa_db_end_lr_scope_load(const tbs_oid_t* oid, uint32_t gn, bool set_gn, bool restore_saved) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_end_lr_scope_load");
    kxa_db_trans_write_check();
    const char* label = "END_LR_SCOPE_LOAD";
    DB_ADDR dba = 0;
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = scope_names(oid, &dba, &names, label); st != 0) {
        return st;
    }
    for (DB_ADDR at : names) {
        dir_ver_ent rec{};
        if (tbs_status_t st = read_at(at, &rec, label); st != 0) {
            return st;
        }
        if (set_gn && rec.dir_ver_ent_gn != gn) {
            rec.dir_ver_ent_gn = gn;
            if (tbs_status_t st = recwrite(&rec, label); st != 0) {
                return st;
            }
        }
        if (restore_saved && rec.dir_ver_ent_mtype == VOB_MTYPE_DIR_VERSION) {
            if (tbs_status_t st =
                    kxa_db_load_saved_readdir_done(kxa_dbid_of(rec.dir_ver_ent_vob_dba), rec.dir_ver_ent_node_id);
                st != 0) {
                return st;
            }
        }
    }
    return set_gn ? finish_scope(dba, gn, label) : 0;
}

// A scope that does not exist gives not found, though *empty has already been set to true. The
// answer counts only when the status is 0.
tbs_status_t kxa_db_is_lr_scope_empty(const tbs_oid_t* oid, bool* empty) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_is_lr_scope_empty");
    kxa_db_trans_read_check();
    *empty = true;
    DB_ADDR dba = 0;
    if (tbs_status_t st = kxa_db_lookup_lr_scope_oid(oid, &dba); st != 0) {
        return st;
    }
    long count = 0;
    if (tbs_status_t st = count_members(dba, SCOPE_NAME_SET, &count, "IS_LR_SCOPE_EMPTY"); st != 0) {
        return st;
    }
    *empty = count == 0;
    return 0;
}

// The VOB plays no part in the answer, which covers the default scope as a whole.
tbs_status_t kxa_db_is_def_scope_vob_empty(const tbs_uuid_t* /*vob*/, bool* empty) {
    return kxa_db_is_lr_scope_empty(&KXA_DEF_SCOPE_OID, empty);
}

// The per-VOB steps of the default scope store nothing of their own.
tbs_status_t kxa_db_begin_def_scope_vob_update(const tbs_uuid_t* /*vob*/, uint32_t /*gn*/) { return 0; }
tbs_status_t kxa_db_end_def_scope_vob_update(const tbs_uuid_t* /*vob*/, uint32_t /*gn*/) { return 0; }
tbs_status_t kxa_db_begin_def_scope_vob_load(const tbs_uuid_t* /*vob*/, uint32_t /*gn*/) { return 0; }
tbs_status_t kxa_db_end_def_scope_vob_load(const tbs_uuid_t* /*vob*/, uint32_t /*gn*/) { return 0; }

// --- Marking, removing and merging -----------------------------------------------------

tbs_status_t kxa_db_mark_dir_ent_remove(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_elem, const tbs_oid_t* oid,
                                        const char* name) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_mark_dir_ent_remove");
    // Only marks the name; the deletion happens when kxa_db_end_lr_scope_update meets the mark.
    // The name is reached step by step: VOB uuid to dbid and address, directory element oid to its
    // node, that element to its directory version, and finally the name within that version.
    kxa_db_trans_write_check();
    const char* label = "MARK_REMOVE";
    uint32_t vob_dbid = 0;
    if (tbs_status_t st = kxa_db_vob_lookup(vob_uuid, &vob_dbid); st != 0) {
        return st;
    }
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    uint32_t elem = 0;
    vob_mtype_t kind{};
    if (tbs_status_t st = kxa_db_lookup_obj_oid(vob_dbid, dir_elem, &elem, &kind); st != 0) {
        return st;
    }
    // Names hang under directory versions, and only a directory element leads to one, so another
    // kind is refused before its node id is used as an element.
    if (kind != VOB_MTYPE_DIR_ELEM) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    uint32_t dir = 0;
    if (tbs_status_t st = kxa_db_elem_get_ver(vob_dbid, elem, &dir); st != 0) {
        return st;
    }
    uint32_t node = 0;
    if (tbs_status_t st = kxa_db_lookup_obj_oid(vob_dbid, oid, &node, &kind); st != 0) {
        return st;
    }
    // Only versions and symbolic links can be marked by this route.
    if (!kxa_vns_is_ver(kind) && kind != VOB_MTYPE_SLINK) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    int found = 0;
    DB_ADDR at = 0;
    if (tbs_status_t st = kxa_db_dir_ver_ent_lookup_name(dir, name, vob, &found, &at); st != 0) {
        return st;
    }
    // The look-up reports a missing name through found with status 0, so this has to be tested
    // apart from the status.
    if (!found) {
        return TBS_ST_NOT_FOUND;
    }
    dir_ver_ent rec{};
    if (tbs_status_t st = read_at(at, &rec, label); st != 0) {
        return st;
    }
    rec.dir_ver_ent_remove = 1;
    return recwrite(&rec, label);
}

// Deletes one version or link with its name. A directory is only added to dirs, which must not be
// null, and is left for kxa_db_lr_scope_remove_dir, so that its contents go first.
tbs_status_t kxa_db_lr_scope_remove_ver(DB_ADDR name, bool reset_parents, std::vector<DB_ADDR>* dirs) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_lr_scope_remove_ver");
    const char* label = "SCOPE_REMOVE_VER";
    if (tbs_status_t st = crset(name, label); st != 0) {
        return st;
    }
    int type = 0;
    if (tbs_status_t st = check(d_crtype(&type, &view_db_task, CURR_DB), "D_CRTYPE", label); st != 0) {
        return st;
    }
    // An address says nothing about the kind of record behind it. The type is tested before
    // reading, as recread would otherwise fill rec from a record with another layout.
    if (type != DIR_VER_ENT) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    dir_ver_ent rec{};
    if (tbs_status_t st = recread(&rec, label); st != 0) {
        return st;
    }
    // The inline name has no terminator, so the print is bounded: for a 200-byte name, the first
    // 144 bytes appear.
    trace.print(4, "removing ver dbid %d name '%.*s' parent %d GN %d", int(rec.dir_ver_ent_node_id),
                int(std::min<size_t>(rec.dir_ver_ent_name_len, DIR_VER_ENT_NAME_INLINE)), rec.dir_ver_ent_name,
                int(rec.dir_ver_ent_parent), int(rec.dir_ver_ent_gn));
    const vob_mtype_t kind = vob_mtype_t(rec.dir_ver_ent_mtype);
    if (kind == VOB_MTYPE_DIR_VERSION) {
        dirs->push_back(name);
        return 0;
    }
    if (!kxa_vns_is_ver(kind) && kind != VOB_MTYPE_SLINK) {
        return 0;
    }
    int changed = 0;
    const DB_ADDR vob = rec.dir_ver_ent_vob_dba;
    if (tbs_status_t st =
            kxa_db_remove_version(vob, rec.dir_ver_ent_node_id, kind, rec.dir_ver_ent_parent, name, &changed);
        st != 0) {
        return st;
    }
    // Done after the removal has succeeded, so a failed removal does not touch the parent's mark.
    return reset_parents ? kxa_db_ver_set_readdir_done_only(rec.dir_ver_ent_parent, vob, 0) : 0;
}

tbs_status_t kxa_db_lr_scope_remove_dir(const std::vector<DB_ADDR>& dirs, bool reset_parents) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_lr_scope_remove_dir");
    // The set keeps its members in the order they were connected, so a directory connected after
    // its parent stands behind it in dirs. Going backwards takes a/b before a, and each directory
    // is removed after those below it.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        // A directory that went with one removed before it is passed over.
        DB_ADDR at = *it;
        dir_ver_ent rec{};
        int type = 0;
        // The engine is called directly because a vanished record is expected here and is simply
        // skipped. The type test also covers an address that now belongs to a record of another
        // type.
        if (d_crset(&at, &view_db_task, CURR_DB) != DB_OKAY || d_crtype(&type, &view_db_task, CURR_DB) != DB_OKAY ||
            type != DIR_VER_ENT || d_recread(&rec, &view_db_task, CURR_DB) != DB_OKAY) {
            continue;
        }
        int changed = 0;
        const DB_ADDR vob = rec.dir_ver_ent_vob_dba;
        if (tbs_status_t st = kxa_db_remove_version(vob, rec.dir_ver_ent_node_id, VOB_MTYPE_DIR_VERSION,
                                                    rec.dir_ver_ent_parent, at, &changed);
            st != 0) {
            return st;
        }
        if (reset_parents) {
            if (tbs_status_t st = kxa_db_ver_set_readdir_done_only(rec.dir_ver_ent_parent, vob, 0); st != 0) {
                return st;
            }
        }
    }
    return 0;
}

// Deletes the scope together with everything its names enter, and resets the parents' readdir-done
// marks. To keep the names and hand them to another scope, kxa_db_remove_lr_scope is the one to
// use.
tbs_status_t kxa_db_delete_lr_scope(const tbs_oid_t* oid) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_delete_lr_scope");
    kxa_db_trans_write_check();
    const char* label = "DELETE_LR_SCOPE";
    DB_ADDR dba = 0;
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = scope_names(oid, &dba, &names, label); st != 0) {
        return st;
    }
    if (tbs_status_t st = remove_names(names, true); st != 0) {
        return st;
    }
    // The default scope is emptied, but its record stays, as other operations look it up and fail
    // without it.
    if (kxa_db_is_def_scope(oid)) {
        return 0;
    }
    // Removing the names has moved the current record. disdel deletes whichever record is current,
    // so the scope must be selected again first.
    if (tbs_status_t st = crset(dba, label); st != 0) {
        return st;
    }
    return disdel(label);
}

// Hands all the names of a scope to target, or to the default scope if target is null; no version
// is deleted.
tbs_status_t kxa_db_remove_lr_scope(const tbs_oid_t* oid, bool del, const tbs_oid_t* target) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_remove_lr_scope");
    kxa_db_trans_write_check();
    const char* label = "REMOVE_LR_SCOPE";
    const tbs_oid_t* to = target != nullptr ? target : &KXA_DEF_SCOPE_OID;
    uint32_t gn = 0;
    // The receiving scope's generation is read first. If that scope does not exist, the call fails
    // before any name has changed.
    if (tbs_status_t st = scope_gn(to, &gn, label); st != 0) {
        return st;
    }
    DB_ADDR dba = 0;
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = scope_names(oid, &dba, &names, label); st != 0) {
        return st;
    }
    for (DB_ADDR at : names) {
        dir_ver_ent rec{};
        if (tbs_status_t st = read_at(at, &rec, label); st != 0) {
            return st;
        }
        // The name's own copy of the scope oid and its membership in SCOPE_NAME_SET must change
        // together: kxa_db_get_ver_scope reads the copy, while the end of an update walks the set.
        // The name also takes the new scope's generation.
        rec.dir_ver_ent_scope = *to;
        rec.dir_ver_ent_gn = gn;
        // Written before the reconnection, because recwrite needs the name to be the current
        // record and the reconnection may move the position.
        if (tbs_status_t st = recwrite(&rec, label); st != 0) {
            return st;
        }
        if (tbs_status_t st = kxa_db_dir_ver_ent_reconn_scope(at, to); st != 0) {
            return st;
        }
    }
    // With del false the emptied scope record stays for further use.
    if (!del || kxa_db_is_def_scope(oid)) {
        return 0;
    }
    if (tbs_status_t st = crset(dba, label); st != 0) {
        return st;
    }
    return disdel(label);
}

// Marks the scope without touching its names; kxa_db_get_lr_scopes then leaves it out, unless it
// is the first record, and kxa_db_get_removed_lr_scopes lists it. The mark takes the place of the
// operation word, so the earlier value goes to *was for kxa_db_unmark_lr_scope_removed. For the
// default scope nothing happens, and *was is not set.
tbs_status_t kxa_db_mark_lr_scope_removed(const tbs_oid_t* oid, uint16_t* was) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_mark_lr_scope_removed");
    kxa_db_trans_write_check();
    if (kxa_db_is_def_scope(oid)) {
        return 0;
    }
    const char* label = "LR_SCOPE_MARK_REMOVED";
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (tbs_status_t st = read_scope(oid, &dba, &rec, label); st != 0) {
        return st;
    }
    if (was != nullptr) {
        *was = rec.lr_scope_op;
    }
    rec.lr_scope_op = KXA_LR_SCOPE_REMOVED;
    return recwrite(&rec, label);
}

tbs_status_t kxa_db_unmark_lr_scope_removed(const tbs_oid_t* oid, uint16_t was) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_unmark_lr_scope_removed");
    kxa_db_trans_write_check();
    const char* label = "LR_SCOPE_UNMARK_REMOVED";
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (tbs_status_t st = read_scope(oid, &dba, &rec, label); st != 0) {
        return st;
    }
    // Only a flag still standing is taken back.
    if (rec.lr_scope_op != KXA_LR_SCOPE_REMOVED) {
        return 0;
    }
    rec.lr_scope_op = was;
    return recwrite(&rec, label);
}

tbs_status_t kxa_db_get_lr_scope_removed_flag(const tbs_oid_t* oid, bool* removed) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_lr_scope_removed_flag");
    kxa_db_trans_read_check();
    *removed = false;
    // The default scope cannot be marked, so the answer is false without a look-up, even if its
    // record does not exist.
    if (kxa_db_is_def_scope(oid)) {
        return 0;
    }
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (tbs_status_t st = read_scope(oid, &dba, &rec, "LR_SCOPE_GET_REMOVED_FLAG"); st != 0) {
        return st;
    }
    *removed = rec.lr_scope_op == KXA_LR_SCOPE_REMOVED;
    return 0;
}

// --- Sweeping the versioned name space -------------------------------------------------

namespace {

// Deletes, with their set connections, the records of rectype that keep
// (null: none) does not spare; a failure is reported and the sweep goes on.
void sweep(int rectype, const char* label, const std::function<bool(DB_ADDR)>& keep) {
    // All addresses are collected before the first deletion, since d_recnext goes on from the
    // current record and deleting that record would take away its starting point.
    std::vector<DB_ADDR> all;
    for (int rc = d_recfrst(rectype, &view_db_task, CURR_DB); rc == DB_OKAY; rc = d_recnext(&view_db_task, CURR_DB)) {
        DB_ADDR at = 0;
        if (crget(&at, label) == 0) {
            all.push_back(at);
        }
    }
    for (DB_ADDR at : all) {
        if (keep != nullptr && keep(at)) {
            continue;
        }
        // Set only after keep has run, because keep reads records and can move the position. If
        // the record cannot be made current, disdel is skipped, as it would delete a different
        // one.
        if (crset(at, label) == 0) {
            disdel(label);
        }
    }
}

}  // namespace

// Empties the versioned name space. With all false, the element objects and VNS_DB_ELEM records
// survive; with all true, they go as well. The default scope's record stays in both cases.
// Failures on single records are passed over, and the function returns 0.
tbs_status_t kxa_db_cleanup_vns_recs(bool all) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_cleanup_vns_recs");
    kxa_db_trans_write_check();
    sweep(DIR_VER, "CLNUP-DIR-VER", nullptr);
    sweep(DIR_VER_ENT, "CLNUP-DIR-VER-ENT", nullptr);
    sweep(VNS_DB_VER, "CLNUP-VERSION", nullptr);
    sweep(VNS_SLINK, "CLNUP-SLINK", nullptr);
    sweep(VNS_DB_OBJ, "CLNUP-OBJECT", [all](DB_ADDR at) {
        vns_db_obj rec{};
        // Spares an object only if all is false, the record can be read and it is an element. An
        // object that cannot be read is therefore deleted.
        return !all && read_at(at, &rec, "CLNUP-OBJECT") == 0 && kxa_vns_is_elem(vob_mtype_t(rec.vns_obj_mtype));
    });
    if (all) {
        sweep(VNS_DB_ELEM, "CLNUP-ELEMENT", nullptr);
    }
    sweep(LR_SCOPE, "CLNUP-LR-SCOPE", [](DB_ADDR at) {
        lr_scope rec{};
        // Here the doubt falls the other way: a scope that cannot be read is kept, because it
        // might be the default one.
        return read_at(at, &rec, "CLNUP-LR-SCOPE") != 0 || kxa_db_is_def_scope(&rec.lr_scope_oid);
    });
    std::vector<DB_ADDR> vobs;
    for (int rc = d_recfrst(DB_VOB, &view_db_task, CURR_DB); rc == DB_OKAY; rc = d_recnext(&view_db_task, CURR_DB)) {
        DB_ADDR at = 0;
        if (crget(&at, "CLNUP-VOB") == 0) {
            vobs.push_back(at);
        }
    }
    for (DB_ADDR at : vobs) {
        db_vob rec{};
        if (read_at(at, &rec, "CLNUP-VOB") != 0) {
            continue;
        }
        // The directory versions have just been deleted, so no VOB may go on pointing to a root
        // among them.
        rec.vob_root_dir = 0;
        // The node count returns to 0 only if the element objects went too. Otherwise they survive
        // with their node ids, which must stay unique within the VOB.
        if (all) {
            rec.vob_node_cnt = 0;
        }
        recwrite(&rec, "CLNUP-VOB");
    }
    return 0;
}

// --- Lists ---------------------------------------------------------------------------

namespace {

// Appends the scopes in storage order that want (operation, first record)
// accepts. No record at all is an engine failure unless none_ok.
tbs_status_t list_scopes(std::vector<kesto_scope_t>* list, bool none_ok, const char* label,
                         const std::function<bool(const lr_scope&, bool)>& want) {
    // Starting after address 0 gives the first record. Each later step continues from the saved
    // address at, because scope_entry may read a byte chain and leave another record current.
    int rc = kxa_scan_after(LR_SCOPE, 0);
    if (rc != DB_OKAY) {
        return rc == DB_NOT_FOUND && none_ok ? 0 : kxa_engine_err("D_RECFRST", label, rc);
    }
    // first is true for one round only and tells want that this is the first record in storage
    // order, whether or not that record is then listed.
    for (bool first = true; rc == DB_OKAY; first = false) {
        DB_ADDR at = 0;
        lr_scope rec{};
        if (tbs_status_t st = crget(&at, label); st != 0) {
            return st;
        }
        if (tbs_status_t st = recread(&rec, label); st != 0) {
            return st;
        }
        if (want(rec, first)) {
            kesto_scope_t entry{};
            if (tbs_status_t st = scope_entry(rec, at, &entry); st != 0) {
                return st;
            }
            list->push_back(entry);
        }
        rc = kxa_scan_after(LR_SCOPE, at);
    }
    // Running out of records is the normal end. On an error the entries added so far stay in the
    // list.
    return rc == DB_NOT_FOUND ? 0 : kxa_engine_err("D_RECNEXT", label, rc);
}

}  // namespace

tbs_status_t kxa_db_get_lr_scopes(bool with_first, std::vector<kesto_scope_t>* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_lr_scopes");
    kxa_db_trans_read_check();
    return list_scopes(list, false, "GET_LR_SCOPES", [with_first](const lr_scope& rec, bool first) {
        // For the first record with_first alone decides, and its operation word is not looked at;
        // later records are left out when marked removed. With three records, the third marked,
        // true lists the first two and false only the second.
        return first ? with_first : rec.lr_scope_op != KXA_LR_SCOPE_REMOVED;
    });
}

tbs_status_t kxa_db_get_removed_lr_scopes(std::vector<kesto_scope_t>* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_removed_lr_scopes");
    kxa_db_trans_read_check();
    // An empty result is fine here, hence none_ok is true; for kxa_db_get_lr_scopes a database
    // without a single scope is a failure.
    return list_scopes(list, true, "GET_REMOVED_LR_SCOPES",
                       [](const lr_scope& rec, bool) { return rec.lr_scope_op == KXA_LR_SCOPE_REMOVED; });
}

// Appends one entry for each name of the scope, in set order, and keeps what the list already
// held. A version entered under two names of the scope appears twice.
tbs_status_t kxa_db_scope_get_versions(const tbs_oid_t* oid, std::vector<kxa_scope_version>* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_scope_get_versions");
    kxa_db_trans_read_check();
    const char* label = "SCOPE_GET_VERS";
    DB_ADDR dba = 0;
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = scope_names(oid, &dba, &names, label); st != 0) {
        return st;
    }
    list->reserve(list->size() + names.size());
    for (DB_ADDR at : names) {
        dir_ver_ent rec{};
        if (tbs_status_t st = read_at(at, &rec, label); st != 0) {
            return st;
        }
        list->push_back({kxa_dbid_of(rec.dir_ver_ent_vob_dba), rec.dir_ver_ent_node_id});
    }
    return 0;
}

tbs_status_t kxa_db_scope_get_elements(const tbs_oid_t* oid, std::vector<kxa_scope_element>* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_scope_get_elements");
    std::vector<kxa_scope_version> vers;
    if (tbs_status_t st = kxa_db_scope_get_versions(oid, &vers); st != 0) {
        return st;
    }
    list->reserve(list->size() + vers.size());
    // Consecutive versions of the same VOB share one uuid look-up: for VOBs A, A, B, A there are
    // three. Starting from 0 forces the first, since a view dbid has bit 31 set and is never 0.
    uint32_t vob_dbid = 0;
    tbs_uuid_t vob_uuid{};
    for (const kxa_scope_version& v : vers) {
        if (v.vob_dbid != vob_dbid) {
            if (tbs_status_t st = kxa_db_vob_get_uuid(v.vob_dbid, &vob_uuid); st != 0) {
                return st;
            }
            vob_dbid = v.vob_dbid;
        }
        uint32_t elem = 0;
        if (tbs_status_t st = kxa_db_ver_get_elem(v.vob_dbid, v.node, &elem); st != 0) {
            return st;
        }
        kxa_scope_element e{vob_uuid, {}};
        vob_mtype_t kind{};
        // Takes the record address, unlike the two calls above, which take the dbid; kxa_addr_of
        // clears bit 31 again. The element's kind is received but not used.
        if (tbs_status_t st = kxa_db_get_obj_info(kxa_addr_of(v.vob_dbid), elem, &kind, &e.elem_oid, nullptr);
            st != 0) {
            return st;
        }
        list->push_back(e);
    }
    return 0;
}

// --- The view record --------------------------------------------------------------------

bool kxa_db_vns_view_exist() { return d_recfrst(VNS_VIEW, &view_db_task, CURR_DB) == DB_OKAY; }

namespace {

// Makes the first VNS_VIEW record current and reads it; none is an engine
// failure.
tbs_status_t first_view(vns_view* rec, const char* label) {
    // A database without a view record counts as an engine failure, not as not found. Callers that
    // must cope with its absence ask kxa_db_vns_view_exist first. On success the record is
    // current, ready for recwrite.
    const tbs_status_t st = check(d_recfrst(VNS_VIEW, &view_db_task, CURR_DB), "D_RECFRST", label);
    return st != 0 ? st : recread(rec, label);
}

}  // namespace

tbs_status_t kxa_db_set_vns_view_gn(uint32_t gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_set_vns_view_gn");
    kxa_db_trans_write_check();
    vns_view rec{};
    if (tbs_status_t st = first_view(&rec, "SET_VIEW_GN"); st != 0) {
        return st;
    }
    // Only vns_view_gn moves; vns_view_gn2 keeps its value.
    rec.vns_view_gn = gn;
    return recwrite(&rec, "SET_VIEW_GN");
}

tbs_status_t kxa_db_get_vns_view_gn(uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_vns_view_gn");
    kxa_db_trans_read_check();
    *gn = 0;
    vns_view rec{};
    if (tbs_status_t st = first_view(&rec, "GET_VIEW_GN"); st != 0) {
        return st;
    }
    *gn = rec.vns_view_gn;
    return 0;
}

tbs_status_t kxa_db_create_vns_view(const tbs_uuid_t* view_uuid, uint32_t gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_vns_view");
    kxa_db_trans_write_check();
    // There is meant to be one view record. If it exists, only its generation is updated: the
    // stored uuid stays, and view_uuid is ignored. The two generations start out equal in a new
    // record.
    if (kxa_db_vns_view_exist()) {
        return kxa_db_set_vns_view_gn(gn);
    }
    vns_view rec{};
    rec.vns_view_uuid = *view_uuid;
    rec.vns_view_gn = gn;
    rec.vns_view_gn2 = gn;
    return check(d_fillnew(VNS_VIEW, &rec, &view_db_task, CURR_DB), "D_FILLNEW", "CREATE_VNS_VIEW");
}

// --- In transactions of their own ----------------------------------------------------------

namespace {
// The mode passed to kxa_in_trans. Operations that may change records need W, because their bodies
// call kxa_db_trans_write_check; those that only read use R.
constexpr int R = 0;
constexpr int W = 1;
}  // namespace

// clang-format off
tbs_status_t kesto_db_create_def_scope() { return kxa_in_trans(W, [] { return kxa_db_create_def_scope(); }); }
// The lambdas capture by reference, so output arguments are written straight into the caller's
// variables while the transaction is running. The status returned is that of the whole
// transaction.
tbs_status_t kesto_db_get_def_scope_gn(uint32_t* gn) { return kxa_in_trans(R, [&] { return kxa_db_get_def_scope_gn(gn); }); }
tbs_status_t kesto_db_create_lr_scope(const tbs_oid_t* oid, uint32_t gn, const char* name)
{ return kxa_in_trans(W, [&] { return kxa_db_create_lr_scope(oid, gn, name); }); }
tbs_status_t kesto_db_get_lr_scope_gn(const tbs_oid_t* oid, uint32_t* gn)
{ return kxa_in_trans(R, [&] { return kxa_db_get_lr_scope_gn(oid, gn); }); }
tbs_status_t kesto_db_get_lr_scope_gn_name(const char* name, uint32_t* gn)
{ return kxa_in_trans(R, [&] { return kxa_db_get_lr_scope_gn_name(name, gn); }); }
tbs_status_t kesto_db_get_ver_scope(uint32_t vob_dbid, uint32_t node, tbs_oid_t* scope, uint32_t* gn)
{ return kxa_in_trans(R, [&] { return kxa_db_get_ver_scope(vob_dbid, node, scope, gn); }); }
tbs_status_t kesto_db_get_ver_scope_oid(uint32_t vob_dbid, const tbs_oid_t* oid, tbs_oid_t* scope, uint32_t* gn)
{ return kxa_in_trans(R, [&] { return kxa_db_get_ver_scope_oid(vob_dbid, oid, scope, gn); }); }
tbs_status_t kesto_db_get_lr_scopes(bool with_first, std::vector<kesto_scope_t>* list)
{ return kxa_in_trans(R, [&] { return kxa_db_get_lr_scopes(with_first, list); }); }
tbs_status_t kesto_db_get_scope_by_name(const char* name, kesto_scope_t* out)
{ return kxa_in_trans(R, [&] { return kxa_db_get_scope_by_name(name, out); }); }
tbs_status_t kesto_db_create_vns_view(const tbs_uuid_t* view_uuid, uint32_t gn)
{ return kxa_in_trans(W, [&] { return kxa_db_create_vns_view(view_uuid, gn); }); }
tbs_status_t kesto_db_set_vns_view_gn(uint32_t gn) { return kxa_in_trans(W, [&] { return kxa_db_set_vns_view_gn(gn); }); }
tbs_status_t kesto_db_get_vns_view_gn(uint32_t* gn) { return kxa_in_trans(R, [&] { return kxa_db_get_vns_view_gn(gn); }); }
tbs_status_t kesto_db_mark_dir_ent_remove(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_elem, const tbs_oid_t* oid,
                                          const char* name)
{ return kxa_in_trans(W, [&] { return kxa_db_mark_dir_ent_remove(vob_uuid, dir_elem, oid, name); }); }
tbs_status_t kesto_db_begin_lr_scope_update(const tbs_oid_t* oid, uint32_t gn)
{ return kxa_in_trans(W, [&] { return kxa_db_begin_lr_scope_update(oid, gn); }); }
// The same begin step under a second name; the scope's names are not examined.
tbs_status_t kesto_db_begin_lr_scope_update_empty(const tbs_oid_t* oid, uint32_t gn)
{ return kesto_db_begin_lr_scope_update(oid, gn); }
namespace {

// The end of a scope's update in a transaction of its own; removed gets the
// names removed once it has ended, and nothing when it was abandoned.
tbs_status_t end_scope_update(const tbs_oid_t* oid, uint32_t gn, std::vector<kxa_removed_name>* removed) {
    // The names go into a local list first. If the transaction fails, they are still in the
    // database, and a caller given them would make the caches forget names that still exist. On
    // success they are appended to what removed already holds.
    std::vector<kxa_removed_name> names;
    const tbs_status_t st =
        kxa_in_trans(W, [&] { return kxa_db_end_lr_scope_update(oid, gn, removed != nullptr ? &names : nullptr); });
    if (st == 0 && removed != nullptr) removed->insert(removed->end(), names.begin(), names.end());
    return st;
}

}  // namespace

tbs_status_t kesto_db_end_lr_scope_update(const tbs_oid_t* oid, uint32_t gn, std::vector<kxa_removed_name>* removed)
{ return end_scope_update(oid, gn, removed); }
tbs_status_t kesto_db_end_lr_scope_load(const tbs_oid_t* oid, uint32_t gn, bool set_gn, bool restore_saved)
{ return kxa_in_trans(W, [&] { return kxa_db_end_lr_scope_load(oid, gn, set_gn, restore_saved); }); }
tbs_status_t kesto_db_is_lr_scope_empty(const tbs_oid_t* oid, bool* empty)
{ return kxa_in_trans(R, [&] { return kxa_db_is_lr_scope_empty(oid, empty); }); }
tbs_status_t kesto_db_begin_def_scope(uint32_t gn) { return kxa_in_trans(W, [&] { return kxa_db_begin_def_scope(gn); }); }
// The default scope ends through the same path as the others; kxa_db_end_lr_scope_update
// recognises it by its oid.
tbs_status_t kesto_db_end_def_scope(uint32_t gn, std::vector<kxa_removed_name>* removed)
{ return end_scope_update(&KXA_DEF_SCOPE_OID, gn, removed); }
tbs_status_t kesto_db_begin_def_scope_vob_update(const tbs_uuid_t* vob, uint32_t gn)
{ return kxa_in_trans(W, [&] { return kxa_db_begin_def_scope_vob_update(vob, gn); }); }
tbs_status_t kesto_db_end_def_scope_vob_update(const tbs_uuid_t* vob, uint32_t gn)
{ return kxa_in_trans(W, [&] { return kxa_db_end_def_scope_vob_update(vob, gn); }); }
tbs_status_t kesto_db_begin_def_scope_vob_load(const tbs_uuid_t* vob, uint32_t gn)
{ return kxa_in_trans(W, [&] { return kxa_db_begin_def_scope_vob_load(vob, gn); }); }
tbs_status_t kesto_db_end_def_scope_vob_load(const tbs_uuid_t* vob, uint32_t gn)
{ return kxa_in_trans(W, [&] { return kxa_db_end_def_scope_vob_load(vob, gn); }); }
tbs_status_t kesto_db_is_def_scope_vob_empty(const tbs_uuid_t* vob, bool* empty)
{ return kxa_in_trans(R, [&] { return kxa_db_is_def_scope_vob_empty(vob, empty); }); }
tbs_status_t kesto_db_scope_get_versions(const tbs_oid_t* oid, std::vector<kxa_scope_version>* list)
{ return kxa_in_trans(R, [&] { return kxa_db_scope_get_versions(oid, list); }); }
tbs_status_t kesto_db_scope_get_elements(const tbs_oid_t* oid, std::vector<kxa_scope_element>* list)
{ return kxa_in_trans(R, [&] { return kxa_db_scope_get_elements(oid, list); }); }
tbs_status_t kesto_db_delete_lr_scope(const tbs_oid_t* oid) { return kxa_in_trans(W, [&] { return kxa_db_delete_lr_scope(oid); }); }
tbs_status_t kesto_db_remove_lr_scope(const tbs_oid_t* oid, bool del, const tbs_oid_t* target)
{ return kxa_in_trans(W, [&] { return kxa_db_remove_lr_scope(oid, del, target); }); }
tbs_status_t kesto_db_cleanup_vns_recs(bool all) { return kxa_in_trans(W, [&] { return kxa_db_cleanup_vns_recs(all); }); }
tbs_status_t kesto_db_mark_lr_scope_removed(const tbs_oid_t* oid, uint16_t* was)
{ return kxa_in_trans(W, [&] { return kxa_db_mark_lr_scope_removed(oid, was); }); }
tbs_status_t kesto_db_unmark_lr_scope_removed(const tbs_oid_t* oid, uint16_t was)
{ return kxa_in_trans(W, [&] { return kxa_db_unmark_lr_scope_removed(oid, was); }); }
tbs_status_t kesto_db_get_removed_lr_scopes(std::vector<kesto_scope_t>* list)
{ return kxa_in_trans(R, [&] { return kxa_db_get_removed_lr_scopes(list); }); }
// clang-format on
