/*
 * Sets, reads and clears hijacks and name states, and runs the view's scans and checkout queries
 * inside transactions. Setting, reading and unhijacking first turn the directory into the dbid of
 * its view-private cover, outside the transaction, and then work on the name below that cover.
 * Both ways of clearing a hijack share clear_hijack, and they drop the name from the name-space
 * cache once the database calls have succeeded. The scans share one wrapper that opens a read
 * transaction and prints failures, while kxa_db_has_checkouts expects its caller to have opened
 * one.
 */
#include "lib/kxadb/kxa_db_hijack.h"

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_db_vpriv.h"

namespace {

// The mode given to kxa_in_trans: bodies that change the database must run with the write mode.
constexpr int kHijackRead = 0;
constexpr int kHijackWrite = 1;
// Clearing a hijack clears its white-out mark with it.
constexpr uint32_t kUnhijack = ~(KXA_STATE_HIJACK | KXA_STATE_WHITEOUT);

// The dbid of the view-private cover of dir's element, made when missing.
tbs_status_t cover_of(obj_entry* dir, uint32_t* cover_dbid) {
    // The cover belongs to the element, so dir is turned into its element first.
    kxa_ns_services& ns = kxa_ns();
    tbs_status_t st = 0;
    obj_entry* cover = kesto_db_cover_obj(ns.obj_2elem(dir), &st);
    if (cover == nullptr) {
        // A null cover with status 0 still becomes an error, so no caller goes on with a dbid that
        // was never set.
        return st != 0 ? st : TBS_ST_ERR;
    }
    *cover_dbid = ns.obj_dbid(cover);
    return 0;
}

// Clears the hijack on the current name of cover (state as read) and
// resets its saved oids; the new state in *state.
tbs_status_t clear_hijack(uint32_t cover, const char* name, uint32_t* state) {
    *state &= kUnhijack;
    // The oids are reset only after the new state is stored. Setting them to null also takes the
    // name out of the reach of kxa_db_find_hijacks, which stops at the first null oid.
    tbs_status_t st = kxa_db_dir_entry_state_set(cover, name, *state);
    return st != 0 ? st : kxa_db_hijack(cover, name, &TBS_OID_NULL, &TBS_OID_NULL);
}

}  // namespace

tbs_status_t kesto_db_hijack_set(obj_entry* dir, const char* name, const view_vstat_t* vstat) {
    uint32_t cover = 0;
    tbs_status_t st = cover_of(dir, &cover);
    if (st == 0) {
        // Only the two oids of the vstat are used, and they are read while the transaction runs.
        st = kxa_in_trans(kHijackWrite, [&] { return kxa_db_hijack(cover, name, &vstat->obj_oid, &vstat->elem_oid); });
    }
    if (st != 0) {
        kxa_utl_say(KXA_UTL_HIJACK, name, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_hijack_get(obj_entry* dir, const char* name, view_vstat_t* vstat) {
    // Even this read may have to make a cover, which is why cover_of runs before the read
    // transaction and not in it.
    uint32_t cover = 0;
    tbs_status_t st = cover_of(dir, &cover);
    if (st == 0) {
        st = kxa_in_trans(kHijackRead,
                          [&] { return kxa_db_hijack_get(cover, name, &vstat->obj_oid, &vstat->elem_oid); });
    }
    // The silent statuses are still returned, so callers must handle them.
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_EINVAL) {
        kxa_utl_say(KXA_UTL_GET_HIJACK, name, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_unhijack(obj_entry* dir, const char* name) {
    uint32_t cover = 0;
    tbs_status_t st = cover_of(dir, &cover);
    if (st == 0) {
        st = kxa_in_trans(kHijackWrite, [&] {
            uint32_t state = 0;
            uint32_t entry = 0;
            // The lookup gives the state with the KXA_STATE bits, so the hijack is tested with
            // 0x200000 here and not with the stored bits that the scans test.
            if (tbs_status_t s = kxa_db_dir_entry_lookup(cover, name, &entry, &state); s != 0) {
                return s;
            }
            // Tested before anything is written, so a name without a hijack is left unchanged.
            if ((state & KXA_STATE_HIJACK) == 0) {
                // The casts give every return of the lambda the same type, which C++ requires when
                // the return type is deduced.
                return tbs_status_t(TBS_ST_NOT_FOUND);
            }
            if (tbs_status_t s = clear_hijack(cover, name, &state); s != 0) {
                return s;
            }
            // Reached only when both writes succeeded; after a failure the cached lookup is left
            // alone.
            kxa_ns().lookup_invalidate(dir, name);
            return tbs_status_t(0);
        });
    }
    // TBS_ST_NOT_FOUND is printed here too, unlike in kesto_db_remove_hijack.
    if (st != 0) {
        kxa_utl_say(KXA_UTL_UNHIJACK, name, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_remove_hijack(obj_entry* obj, const char* name) {
    kxa_ns_services& ns = kxa_ns();
    obj_entry* elem = ns.obj_2elem(obj);
    if (elem == nullptr) {
        return TBS_ST_NOT_FOUND;
    }
    // These pointers are used inside the transaction, so the name-space objects must stay in place
    // until it ends.
    const tbs_uuid_t* vob_uuid = ns.vob_uuid(ns.obj_vob(elem));
    const tbs_oid_t* elem_oid = ns.obj_oid(elem);
    const tbs_status_t st = kxa_in_trans(kHijackWrite, [&] {
        uint32_t vob = 0;
        uint32_t cover = 0;
        uint32_t state = 0;
        uint32_t entry = 0;
        // The cover is looked up by VOB and element oid instead of through cover_of, so removing a
        // hijack never creates a cover.
        tbs_status_t s = kxa_db_vob_lookup(vob_uuid, &vob);
        if (s == 0) {
            s = kxa_db_inode_lookup(vob, elem_oid, &cover);
        }
        if (s == 0) {
            s = kxa_db_dir_entry_lookup(cover, name, &entry, &state);
        }
        if (s != 0) {
            return s;
        }
        if ((state & KXA_STATE_HIJACK) == 0) {
            return tbs_status_t(TBS_ST_NOT_FOUND);
        }
        // The call also updates state, and the unlink below needs the new value: 0x200820 becomes
        // 0x20, so the second white-out bit is still there to keep the name as a white-out.
        if ((s = clear_hijack(cover, name, &state)) != 0) {
            return s;
        }
        if ((s = kesto_db_unlink_entry(name, nullptr, obj, state, 0)) != 0) {
            return s;
        }
        ns.lookup_invalidate(obj, name);
        return tbs_status_t(0);
    });
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        kxa_utl_say(KXA_UTL_RMHIJACK, name, obj_2str(obj), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_state_set(obj_entry* dir, const char* name, uint32_t state) {
    kxa_ns_services& ns = kxa_ns();
    // Looks only for a cover that exists. The missing one is reported without a message.
    obj_entry* cover = ns.obj_2view_obj(dir);
    if (cover == nullptr) {
        return TBS_ST_NOT_FOUND;
    }
    const uint32_t cover_dbid = ns.obj_dbid(cover);
    const tbs_status_t st = kxa_in_trans(kHijackWrite, [&] {
        // Bits outside the mask are dropped before storing: 0x200801 & 0x201c20 gives 0x200800.
        const tbs_status_t s = kxa_db_dir_entry_state_set(cover_dbid, name, state & KXA_STATE_STORED);
        if (s == 0) {
            ns.lookup_invalidate(dir, name);
        }
        return s;
    });
    if (st != 0 && st != TBS_ST_EROFS && st != TBS_ST_VIEWDB_NEEDS_RECOVERY) {
        kxa_utl_say(KXA_UTL_STATE_SET, name, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}

namespace {

// A scan in a read transaction of its own, its failures but 1002 printed
// with the message.
template <typename Body>
tbs_status_t scan(int message, Body body) {
    // The body runs inside the read transaction opened here, which the kxa_db scans and queries
    // rely on.
    const tbs_status_t st = kxa_in_trans(kHijackRead, body);
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        kxa_utl_say(message, tbs_strerror(st));
    }
    return st;
}

}  // namespace

tbs_status_t kesto_db_find_hijacks(kxagent_hijack_co_list* list) {
    return scan(KXA_UTL_FIND_HIJACKS, [&] { return kxa_db_find_hijacks(list); });
}

tbs_status_t kesto_db_find_checkouts(kxagent_hijack_co_list* list) {
    // A failure may be printed twice, by kxa_db_find_checkouts as an engine message and by scan as
    // a utilities message.
    return scan(KXA_UTL_FIND_CHECKOUTS, [&] { return kxa_db_find_checkouts(list); });
}

tbs_status_t kesto_db_find_privates(const tbs_uuid_t* vob_uuid, kxagent_hijack_co_list* list, int by_name) {
    return scan(KXA_UTL_FIND_PRIVATES, [&] { return kxa_db_find_privates(vob_uuid, list, by_name); });
}

tbs_status_t kesto_db_has_hijacks(bool* flag) {
    // Shares its message with the full scan, so the printed text does not tell which of the two
    // failed.
    return scan(KXA_UTL_FIND_HIJACKS, [&] { return kxa_db_has_hijacks(flag); });
}

tbs_status_t kesto_db_has_checkouts(bool* flag) {
    return scan(KXA_UTL_FIND_CHECKOUTS, [&] { return kxa_db_has_checkouts(flag); });
}

tbs_status_t kxa_db_has_checkouts(bool* flag) {
    KXAgent_Trace trace(KXA_TRACE_DB, "engine", "kxa_db_has_checkouts");
    kxa_db_trans_read_check();
    *flag = false;
    const uint32_t checked_out = 1;
    // One probe of the key answers the question, and no element record is read. *flag was set to
    // false before it, so it is false after a failure as well.
    const int rc = d_keyfind(ELEM_CHECKOUT_KEY, &checked_out, &view_db_task, CURR_DB);
    if (rc == DB_OKAY) {
        *flag = true;
        return 0;
    }
    if (rc == DB_NOT_FOUND) {
        return 0;
    }
    const tbs_status_t st = kxa_engine_err("D_KEYFIND", "FIND-CO", rc);
    kxa_eng_say(KXA_ENG_FIND_CHECKOUTS, tbs_strerror(st));
    return st;
}

tbs_status_t kesto_db_elem_set_checkedout(uint32_t vob_dbid, uint32_t node, const tbs_oid_t* oid, int checkedout) {
    // Failures are returned without a message, here and in the getter below.
    return kxa_in_trans(kHijackWrite, [&] { return kxa_db_elem_set_checkedout(vob_dbid, node, oid, checkedout); });
}

tbs_status_t kesto_db_elem_get_checkedout(uint32_t vob_dbid, uint32_t node, tbs_oid_t* oid, int* checkedout) {
    return kxa_in_trans(kHijackRead, [&] { return kxa_db_elem_get_checkedout(vob_dbid, node, oid, checkedout); });
}
