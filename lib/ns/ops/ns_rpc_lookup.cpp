// The driver's look-up, attribute and root requests over the name-space
// caches: a name (and a residual path) in a directory, a handle's
// attributes and their change, a VOB's root, and a handle revalidated.
#include <cstring>
#include <string>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/cache/ns_vob.h"

namespace {

constexpr const char k_rpc_lookup_class[] = "ns_rpc";
// A residual component and its terminating zero.
constexpr size_t k_component_size = 256;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Microseconds are padded to six digits, so 5 s and 42 us prints as "5.000042".
void trace_lvut(const KXAgent_Trace& trace, const tbs_timeval_t& lvut) {
    trace.print(4, "LVUT %ld.%06ld", static_cast<long>(lvut.tv_sec), static_cast<long>(lvut.tv_usec));
}

// Gives back the references of a look-up, whichever were taken.
struct held_objects {
    // Each non-null pointer here owns one reference of its own. An object held under two of the
    // names must therefore have been referenced twice.
    obj_entry* dir = nullptr;         // the request's directory
    obj_entry* result = nullptr;      // the object reached
    obj_entry* result_dir = nullptr;  // the directory the result's name was found in
    // Runs on every way out of the look-up, so obj_free is also handed the pointers that were
    // never filled.
    ~held_objects() {
        obj_free(result_dir);
        obj_free(result);
        obj_free(dir);
    }
};

// The attributes of obj (and its handle) for getattr and revalidate: a
// vanished VOB record flushes the object (which takes the caller's
// reference, *obj becomes null) and gives 1087.
tbs_status_t handle_attributes(obj_entry** obj, int hm, view_fhandle_t* out_fh, view_vstat_t* vstat) {
    // The handle is made before the attributes are read, so out_fh is filled even when the status
    // is an error.
    makehandle(*obj, hm, out_fh);
    tbs_status_t st = fstat_vstat(*obj, hm, vstat);
    if (st == TBS_ST_NOT_FOUND) {
        // The object must be printed before the flush, since the flush uses up the reference that
        // keeps obj usable.
        imsg_print(IMSG_KIND_WARNING, _ns_ns_msg_table_adr(), NS_MSG_STALE_FLUSHING, obj_2str(*obj));
        obj_flush(*obj);
        *obj = nullptr;
        st = TBS_ST_ESTALE;
    }
    // With any other error the object stays with the caller, who still has to free it.
    return st;
}

// The checked-out version of a file found as name in dir: its element oid
// goes into the vstat, its own oid into *oid.
tbs_status_t checked_out_file_version(obj_entry* dir, const char* name, view_vstat_t* vstat, tbs_oid_t* oid) {
    // The view database is asked twice: the directory's record turns the name into a dbid, then
    // the version under that dbid gives both oids.
    view_vob* vob = obj_2vob(dir);
    KXAgent_View_db_version directory(vob->uuid, vob->dbid, obj_2dbid(dir));
    uint32_t dbid = 0;
    vob_mtype_t kind = 0;
    // A failed look-up of the name passes its own status on, while a failed read of the version's
    // record becomes TBS_ST_VIEW_UNKNOWN_ERR.
    if (tbs_status_t st = directory.lookup(name, &dbid, &kind); st != 0) {
        return st;
    }
    KXAgent_View_db_version version(vob->uuid, vob->dbid, dbid);
    kesto_vstat_t stored{};
    if (version.get_kxstat(&stored) != 0) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    vstat->elem_oid = stored.vstat.elem_oid;
    *oid = stored.vstat.obj_oid;
    return 0;
}

// The checked-out version of the element of obj, a directory.
tbs_status_t checked_out_dir_version(obj_entry* obj, tbs_oid_t* oid) {
    obj_entry* elem = obj_2elem(obj);
    view_vob* vob = obj_2vob(obj);
    // The query is keyed by the dbid of the element, not by that of the directory version in hand.
    KXAgent_View_db_element element(vob->uuid, vob->dbid, obj_2dbid(elem));
    return element.get_co_ver_oid(oid) == 0 ? 0 : TBS_ST_VIEW_UNKNOWN_ERR;
}

}  // namespace

tbs_status_t ns_lookup(view_fhandle_t* dir, const char* name, view_hm_warp_opt warp, const char* residual,
                       view_fhandle_t* fh, view_fhandle_t* dir_fh, view_vstat_t* vstat, uint32_t* consumed,
                       bool_t* flag, view_name_state_t* state, tbs_timeval_t* time) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_lookup_class, "ns_lookup");
    // The null stopped_at_dotdot makes the walk follow ".." in the residual instead of ending
    // there. The other nulls switch off the checked-out, cover and hijack answers.
    tbs_status_t st = ns_lookup_flags(dir, name, warp, residual, fh, dir_fh, vstat, consumed, flag, state, time,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
    *state &= NS_LOOKUP_STATE_DRIVER_MASK;
    return st;
}

// Resolves name first, then as much of residual as it can. A residual that stops early is no
// error: the outputs describe the last object reached and *consumed says where the caller must go
// on. With residual "a/b/c" and no "b", *consumed is 2 and the status is that of the part that did
// resolve.
tbs_status_t ns_lookup_flags(view_fhandle_t* dir_fh_in, const char* name, view_hm_warp_opt warp, const char* residual,
                             view_fhandle_t* fh, view_fhandle_t* dir_fh, view_vstat_t* vstat, uint32_t* consumed,
                             bool_t* flag, view_name_state_t* state, tbs_timeval_t* time, bool_t* checked_out,
                             bool_t* plain_cover, bool_t* hijacked, tbs_oid_t* oid, bool_t* stopped_at_dotdot) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_lookup_class, "ns_lookup_flags");
    trace.print(4, "path '%s' residual '%s'", name, residual != nullptr ? residual : "");
    ns_lock_guard hold;
    // Refused before any output is written.
    if (warp != 0) {
        return TBS_ST_EINVAL;
    }
    if (stopped_at_dotdot != nullptr) {
        *stopped_at_dotdot = 0;
    }
    *dir_fh = *dir_fh_in;
    *state = 0;

    // Declared after the lock guard, so it is destroyed first and the references are given back
    // while the guard still stands.
    held_objects held;
    int hm = 0;
    tbs_status_t st = 0;
    held.dir = locate_validate_fhandle(dir_fh_in, &hm, &st);
    if (held.dir == nullptr) {
        return st;
    }

    // The name itself; depth counts the levels below the request's directory.
    int depth = 0;
    int name_flag = 0;
    std::string last_name = name;  // the name the state word belongs to
    if (std::strcmp(name, ".") == 0) {
        if ((st = acl_check_ext(held.dir, 0, vstat, state, ACL_CHECK_SEARCH, 1)) != 0) {
            return st;
        }
        // For "." the directory is its own result, held under two names, hence the second
        // reference. result_dir stays null because no name was looked up.
        obj_inc_ref(held.dir);
        held.result = held.dir;
        name_flag = 1;
    } else if (std::strcmp(name, "..") == 0) {
        // Depth becomes -1, so the residual loop below does not run: ".." with residual "src"
        // gives the parent and a *consumed of 0.
        held.result = lookup_dot_dot(held.dir, hm, &name_flag, &st);
        depth = -1;
    } else {
        // With hm set the look-up yields no state word, so *state stays 0 and the flag is simply
        // 1.
        if (hm != 0) {
            held.result = lookup_hm_name(held.dir, name, &st);
            name_flag = 1;
        } else {
            uint32_t found_state = 0;
            held.result = lookup_name(held.dir, name, &found_state, &name_flag, &st);
            *state = found_state;
        }
        depth = 1;
        // The directory gets a reference of its own as result_dir, because the walk may replace
        // and free result_dir while held.dir lives on.
        if (held.result != nullptr) {
            obj_inc_ref(held.dir);
            held.result_dir = held.dir;
        }
    }
    *flag = name_flag;
    if (held.result == nullptr) {
        return st;
    }
    view_vstat_t scratch{};
    if ((st = fstat_vstat(held.result, hm, &scratch)) != 0) {
        return st;
    }
    *consumed = 0;
    *vstat = scratch;

    // The residual, as far as it resolves.
    const size_t residual_len = residual != nullptr ? std::strlen(residual) : 0;
    // The walk ends once it has climbed above the request's directory. For name "a" and residual
    // "../../b", depth goes 1, 0, -1 and *consumed is 6, leaving "b" to the caller.
    while (*consumed < residual_len && depth >= 0) {
        const char* at = residual + *consumed;
        // Separators are skipped one by one and stay consumed even if the component after them
        // does not resolve.
        if (is_sep(*at)) {
            ++*consumed;
            continue;
        }
        // Only a directory can be searched; at anything else, a symbolic link for instance, the
        // rest is left unconsumed.
        if (vstat->fstat.type != TBS_FTYPE_DIR) {
            break;
        }
        const char* sep = fileutl_find_pname_sep_left(at);
        const size_t len = sep != nullptr ? static_cast<size_t>(sep - at) : std::strlen(at);
        // The longest component that fits is 255 characters plus the zero. A longer one ends the
        // walk like an unresolved name, without an error status.
        if (len >= k_component_size) {
            break;
        }
        char component[k_component_size];
        std::memcpy(component, at, len);
        component[len] = '\0';
        trace.print(4, "lookup leaf '%s' residual '%s'", component, at);
        // The step takes in the one separator behind the component: "src/x" gives 4, a final "src"
        // gives 3.
        const uint32_t step = static_cast<uint32_t>(len + (sep != nullptr ? 1 : 0));

        obj_entry* next = nullptr;
        obj_entry* next_dir = nullptr;
        if (std::strcmp(component, ".") == 0) {
            // The swap at the end of the loop frees held.result, so staying on the same object
            // needs a further reference.
            obj_inc_ref(held.result);
            next = held.result;
        } else if (std::strcmp(component, "..") == 0) {
            // A caller who passes this pointer handles ".." itself. The result stays at the object
            // before it, and ".." with all separators behind it counts as consumed: "..//x" gives
            // 4, so the remainder starts at "x".
            if (stopped_at_dotdot != nullptr) {
                *stopped_at_dotdot = 1;
                *consumed += step;
                while (is_sep(residual[*consumed])) {
                    ++*consumed;
                }
                break;
            }
            int f = 0;
            tbs_status_t dst = 0;
            next = lookup_dot_dot(held.result, hm, &f, &dst);
            if (next == nullptr) {
                break;
            }
            // The flag can only be cleared during the walk: a single step reporting 0 makes it 0
            // for the whole path.
            if (f == 0) {
                *flag = 0;
            }
            --depth;
        } else {
            tbs_status_t nst = 0;
            // A component that does not resolve leaves the state word of the
            // result reached so far.
            uint32_t next_state = 0;
            if (hm != 0) {
                next = lookup_hm_name(held.result, component, &nst);
            } else {
                int f = 0;
                next = lookup_name(held.result, component, &next_state, &f, &nst);
                if (next != nullptr && f == 0) {
                    *flag = 0;
                }
            }
            // The step's own status is dropped here; the caller learns of the failure from
            // *consumed being short of the residual's length.
            if (next == nullptr) {
                break;
            }
            ++depth;
            *state = next_state;
            last_name = component;
            // Must come before held.result is replaced, as it is still the directory in which this
            // component was found.
            makehandle(held.result, hm, dir_fh);
            obj_inc_ref(held.result);
            next_dir = held.result;
        }
        // Both references of this step are given back, and held keeps the object reached before
        // it.
        if (fstat_vstat(next, hm, &scratch) != 0) {
            obj_free(next);
            obj_free(next_dir);
            break;
        }
        *consumed += step;
        *vstat = scratch;
        // The old result goes only now that the new one has its attributes. The reference in next
        // moves into held and must not be freed again.
        obj_free(held.result);
        held.result = next;
        if (next_dir != nullptr) {
            obj_free(held.result_dir);
            held.result_dir = next_dir;
        }
    }

    makehandle(held.result, hm, fh);
    *time = obj_2vob(held.result)->lvut;
    trace_lvut(trace, *time);

    if (checked_out != nullptr) {
        *checked_out = (*state & VIEW_NAME_STATE_CHECKEDOUT) != 0 ? 1 : 0;
        // A file's checked-out version is found by its name in result_dir, so a file without one
        // is passed over. A directory's is found through its element and needs no name.
        if (*checked_out != 0 && oid != nullptr) {
            if (vstat->fstat.type == TBS_FTYPE_REG && held.result_dir != nullptr) {
                if ((st = checked_out_file_version(held.result_dir, last_name.c_str(), vstat, oid)) != 0) {
                    return st;
                }
            } else if (vstat->fstat.type == TBS_FTYPE_DIR) {
                if ((st = checked_out_dir_version(held.result, oid)) != 0) {
                    return st;
                }
            }
        }
    }
    if (plain_cover != nullptr) {
        const uint32_t both = VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_IN_VOB;
        // A name counts as a plain cover only with both of the first bits set and none of these:
        // in the view database and in the VOB gives 1, the same and checked out gives 0.
        const uint32_t neither = VIEW_NAME_STATE_HIJACKED | VIEW_NAME_STATE_CHECKEDOUT;
        *plain_cover = (*state & both) == both && (*state & neither) == 0 ? 1 : 0;
    }
    if (hijacked != nullptr) {
        *hijacked = (*state & VIEW_NAME_STATE_HIJACKED) != 0 ? 1 : 0;
        // A hijacked file's attributes are replaced by those of the hijack record, and the status
        // of that read becomes the status of the call.
        if (*hijacked != 0 && held.result_dir != nullptr) {
            st = kesto_db_hijack_get(held.result_dir, last_name.c_str(), vstat);
        }
    }
    return st;
}

tbs_status_t ns_getattr(view_fhandle_t* fh, view_fhandle_t* out_fh, view_vstat_t* vstat, tbs_timeval_t* time) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_lookup_class, "ns_getattr");
    ns_lock_guard hold;
    int hm = 0;
    tbs_status_t st = 0;
    obj_entry* obj = locate_validate_fhandle(fh, &hm, &st);
    if (obj == nullptr) {
        return st;
    }
    st = handle_attributes(&obj, hm, out_fh, vstat);
    // On success obj is still set; after a flush it is null, so the VOB may be read only under
    // this test.
    if (st == 0) {
        *time = obj_2vob(obj)->lvut;
        trace_lvut(trace, *time);
    }
    // After a flush this passes null, the reference being gone already.
    obj_free(obj);
    return st;
}

tbs_status_t ns_revalidate(view_fhandle_t* fh, view_fhandle_t* out_fh, view_vstat_t* vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_lookup_class, "ns_revalidate");
    ns_lock_guard hold;
    tbs_status_t st = 0;
    obj_entry* obj = locate_revalidate_fhandle(fh, &st);
    if (obj == nullptr) {
        return st;
    }
    // The locate call reports no hm value, so it is taken from the flags of the request's handle.
    const int hm = (fh->flags & VIEW_FHANDLE_HM) != 0 ? 1 : 0;
    st = handle_attributes(&obj, hm, out_fh, vstat);
    obj_free(obj);
    return st;
}

tbs_status_t ns_setattr(view_fhandle_t* fh, view_set_attr_t* sattr, view_vstat_t* vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_lookup_class, "ns_setattr");
    ns_lock_guard hold;
    int hm = 0;
    tbs_status_t st = 0;
    obj_entry* obj = locate_validate_fhandle(fh, &hm, &st);
    if (obj == nullptr) {
        return st;
    }
    // Only view objects reached without hm can be changed; everything else is answered as
    // read-only.
    if (hm != 0 || !obj_isa_view_obj(obj)) {
        obj_free(obj);
        return TBS_ST_EROFS;
    }
    view_vstat_t scratch{};
    st = fstat_vstat(obj, 0, &scratch);
    if (st == 0) {
        // The request is judged against the attributes as they stand before the change.
        st = acl_check_attr(&scratch.fstat, sattr);
    }
    if (st == 0) {
        // The inhibit and enable calls must stay paired: nothing between them may return early,
        // and a failed change still reaches the enable.
        pfm_inhibit();
        st = kesto_db_setattr(obj, sattr);
        pfm_enable();
    }
    if (st == 0) {
        // The attributes are read afresh, so the reply shows what the change really left; after an
        // error vstat is not written.
        st = fstat_vstat(obj, hm, vstat);
    }
    obj_free(obj);
    return st;
}

// The first oid is not used: the VOB comes from the replica's uuid alone. A non-zero warp both
// selects the root and marks the handle as hm.
tbs_status_t ns_root(const tbs_oid_t*, const tbs_uuid_t* replica_uuid, const char* pname, view_hm_warp_opt warp,
                     view_fhandle_t* fh, view_vstat_t* vstat, view_name_state_t* state, bool_t* flag,
                     tbs_timeval_t* time, bool_t* checked_out, tbs_oid_t* oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_lookup_class, "ns_root");
    char text[TBS_UUID_STR_SIZE];
    trace.print(4, "replica_uuid %s", tbs_uuid_to_str(replica_uuid, text));
    ns_lock_guard hold;
    tbs_status_t st = 0;
    view_vob* vob = vob_create(replica_uuid, &st);
    if (vob == nullptr) {
        return st;
    }
    int root_flag = 0;
    uint32_t root_state = 0;
    obj_entry* root = lookup_root_ext(vob, warp, &root_flag, &root_state, &st);
    *flag = root_flag;
    *state = root_state;
    if (root == nullptr) {
        return st;
    }
    const int hm = warp != 0 ? 1 : 0;
    view_fhandle_t scratch{};
    makehandle(root, hm, &scratch);
    // Only the root itself is served. A path is refused before *fh is written, though *flag and
    // *state are already set.
    if (pname != nullptr && pname[0] != '\0') {
        obj_free(root);
        return TBS_ST_EINVAL;
    }
    *fh = scratch;
    if ((st = fstat_vstat(root, hm, vstat)) != 0) {
        obj_free(root);
        return st;
    }
    if (checked_out != nullptr) {
        *checked_out = (root_state & VIEW_NAME_STATE_CHECKEDOUT) != 0 ? 1 : 0;
        // A root is a directory, so its checked-out version comes through its element, as for
        // directories in ns_lookup_flags.
        if (*checked_out != 0 && oid != nullptr && (st = checked_out_dir_version(root, oid)) != 0) {
            obj_free(root);
            return st;
        }
    }
    *time = vob->lvut;
    trace_lvut(trace, *time);
    obj_free(root);
    return 0;
}
