// Changes to the view-private part of the view: creating, removing,
// renaming and linking names, and changing an object's kind or identity.
// Each writes the view database through the kesto_db_ operations, with
// termination requests held off while it writes.
#include <cstring>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/date_clock.h"
#include "lib/ks/thread/pfm.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/ops/ns_rpc_int.h"
#include "lib/tavo/tbs_product.h"

namespace {

// Carries out changes in one broad sequence: resolve the handles, look the names up, run the
// checks, then write the view database and read the attributes back. The operations that add a
// name share open_add, and those that make an object go on to make_object; ns_remove and ns_rmdir
// are one routine with a switch. The name state a look-up reports is handed to the create, link or
// unlink that follows, so both must stay under one hold of ns_lock. References live in Held
// objects declared after the lock guard, so they are dropped before the lock is released.
constexpr const char k_rpc_change_class[] = "ns_rpc";
// The set-attribute flag of an object creation.
constexpr uint32_t k_sattr_create = 0x1;
// Steps of a directory's walk to its VOB root at most.
constexpr int k_max_depth = 512;

// Holds off termination requests while the view database is written; one
// posted meanwhile comes at the next delivery point, not from the guard's end.
using Inhibit = pfm_deferral;

// Releases a located object at the end of a scope (null is ignored).
class Held {
public:
    // Takes over the caller's reference without adding one; an object that is only borrowed needs
    // obj_inc_ref first, as check_not_below does with to_dir.
    explicit Held(obj_entry* obj = nullptr) : obj_(obj) {}
    ~Held() { obj_free(obj_); }
    // A copy would free the same reference a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    obj_entry* get() const { return obj_; }
    void reset(obj_entry* obj = nullptr) {
        // The old reference is dropped first, so obj must bring a reference of its own even when
        // it is the object already held.
        obj_free(obj_);
        obj_ = obj;
    }
    // Gives the reference to the caller (or to an operation that consumes it).
    obj_entry* release() {
        obj_entry* obj = obj_;
        obj_ = nullptr;
        return obj;
    }

private:
    obj_entry* obj_;
};

// The identity comes from a freshly generated uuid, copied byte for byte; tbs_oid_t must therefore
// be no larger than tbs_uuid_t.
tbs_oid_t new_oid() {
    tbs_uuid_t uuid{};
    tbs_uuid_gen(&uuid);
    tbs_oid_t oid{};
    std::memcpy(&oid, &uuid, sizeof oid);
    return oid;
}

// The directory of a handle for a change: 1080 in history mode.
obj_entry* change_dir(view_fhandle_t* fh, tbs_status_t* status) {
    int hm = 0;
    obj_entry* dir = locate_validate_fhandle(fh, &hm, status);
    // The reference is given back here because a null result tells the caller that it holds
    // nothing; *status then carries the reason.
    if (dir != nullptr && hm != 0) {
        obj_free(dir);
        *status = TBS_ST_EROFS;
        return nullptr;
    }
    return dir;
}

// The view-private object of a handle for a change: 1080 in history mode or
// for a VOB object.
obj_entry* change_obj(view_fhandle_t* fh, tbs_status_t* status) {
    int hm = 0;
    obj_entry* obj = locate_validate_fhandle(fh, &hm, status);
    // Both refusals happen after a successful locate, so the object has to be freed before null is
    // returned, as in change_dir.
    if (obj != nullptr && (hm != 0 || obj_isa_view_obj(obj) == 0)) {
        obj_free(obj);
        *status = TBS_ST_EROFS;
        return nullptr;
    }
    return obj;
}

// The operations' level-5 line: the status, the name and the directory
// handle's two dbids.
void trace_change(const char* format, tbs_status_t st, const char* name, const view_fhandle_t* dir_fh) {
    // The arguments are fixed here, so each format passed in must take a number, a string and two
    // numbers, in that order.
    if (ns_rpc_traced()) {
        imsg_print(IMSG_KIND_TRACE, format, -1, int(st), name, int(dir_fh->dbid), int(dir_fh->elem_dbid));
    }
}

// The opening of every change that adds a name: the directory (held in
// *dir), the write check, and the name's absence; *state is the state the
// look-up reported for the missing name. With trace_create the steps write
// create's lines.
tbs_status_t open_add(view_fhandle_t* dir_fh, const char* name, Held* dir, view_vstat_t* dir_vstat,
                      const tbs_timeval_t* req_time, int* unchanged, uint32_t* state, bool trace_create) {
    tbs_status_t st = 0;
    // The directory goes into the caller's Held, because the caller still needs it for the write
    // after this function returns.
    dir->reset(change_dir(dir_fh, &st));
    if (dir->get() == nullptr) {
        if (trace_create) {
            trace_change("create (locate_validate_fhandle) returning %d on name %s ver_dbid %d elem_dbid %d\n", st,
                         name, dir_fh);
        }
        return st;
    }
    // The null target marks this as an addition, so the owner exception of dir_write_check cannot
    // apply.
    if ((st = dir_write_check(dir->get(), dir_vstat, nullptr, req_time, unchanged)) != 0) {
        if (trace_create) {
            trace_change("create (dir_write_check) returning %d on name %s ver_dbid %d elem_dbid %d\n", st, name,
                         dir_fh);
        }
        return st;
    }
    int flag = 0;
    obj_entry* existing = lookup_name(dir->get(), name, state, &flag, &st);
    if (existing != nullptr) {
        obj_free(existing);
        st = TBS_ST_EEXIST;
        if (trace_create) {
            trace_change("create (lookup_name EEXIST)returning %d on name %s ver_dbid %d elem_dbid %d\n", st, name,
                         dir_fh);
        }
        return st;
    }
    // TBS_ST_ENOENT is the one outcome that lets the change go on, and it becomes 0 at the end.
    // Another status means the look-up itself failed and must not be taken for a free name.
    if (st != TBS_ST_ENOENT) {
        if (trace_create) {
            trace_change("create (lookup_name !ENOENT)returning %d on name %s ver_dbid %d elem_dbid %d\n", st, name,
                         dir_fh);
        }
        return st;
    }
    if (trace_create) {
        trace_change("create (lookup_name)returning %d on name %s ver_dbid %d elem_dbid %d\n", st, name, dir_fh);
    }
    return 0;
}

// Makes the new object of an adding change and fills the handle and both
// attribute records; *made gets the object (held) when it was made.
tbs_status_t make_object(obj_entry* dir, const char* name, view_set_attr_t* sattr, uint32_t state, const char* text,
                         Held* made, view_fhandle_t* fh, view_vstat_t* vstat, view_vstat_t* dir_vstat) {
    const tbs_oid_t oid = new_oid();
    tbs_status_t st = 0;
    {
        // The braces end the deferral as soon as the create is done; filling the handle and
        // attributes needs no protection from termination.
        Inhibit inhibit;
        made->reset(kesto_db_create(nullptr, dir, name, &oid, sattr, state, 0, text, &st));
    }
    if (made->get() == nullptr) {
        // A null object with status 0 would look like success to the callers, so it is turned into
        // TBS_ST_ERR.
        return st != 0 ? st : TBS_ST_ERR;
    }
    makehandle(made->get(), 0, fh);
    // From here on a failure returns with *made filled, which is how ns_create tells a failed
    // create from failed attributes in its trace. The directory is read after the create so that
    // dir_vstat shows the added name's effect.
    if ((st = fstat_vstat(dir, 0, dir_vstat)) != 0) {
        return st;
    }
    return fstat_vstat(made->get(), 0, vstat);
}

// Wider than kind_changeable: it also admits kinds that ns_change_mtype refuses, such as file
// versions and VOB_MTYPE_ALTERNATIVE. A kind not listed falls to the default, and ns_link answers
// it with TBS_ST_EXDEV.
bool linkable(vob_mtype_t mtype) {
    switch (mtype) {
    case VOB_MTYPE_FILE_VERSION:
    case VOB_MTYPE_SLINK:
    case VOB_MTYPE_FILE_VERSION_2:
    case VOB_MTYPE_VOB_KIND_9:
    case VOB_MTYPE_VIEW_PRIVATE:
    case VOB_MTYPE_BUILD_21:
    case VOB_MTYPE_ALTERNATIVE:
    case VOB_MTYPE_BUILD_23:
    case VOB_MTYPE_UNSHAREABLE: return true;
    default: return false;
    }
}

// The mtypes a change of kind may give, and change from.
bool kind_changeable(vob_mtype_t mtype) {
    // ns_change_mtype applies this test to the requested kind and to the current one, so a kind
    // added here becomes valid on both sides.
    return mtype == VOB_MTYPE_VIEW_PRIVATE || mtype == VOB_MTYPE_BUILD_21 || mtype == VOB_MTYPE_BUILD_23 ||
           mtype == VOB_MTYPE_UNSHAREABLE;
}

// A directory may move to to_dir unless to_dir lies below it: 0, 1072, 1052
// when the walk to the VOB root fails, or the walk's status.
tbs_status_t check_not_below(obj_entry* source, obj_entry* to_dir) {
    int flag = 0;
    uint32_t state = 0;
    tbs_status_t st = 0;
    // The root is looked up only to recognise the end of the climb; objects are compared by
    // pointer, so it stays held until the walk is over.
    Held root(lookup_root_ext(obj_2vob(to_dir), 0, &flag, &state, &st));
    if (root.get() == nullptr) {
        return st;
    }
    // Held will free what it is given, while to_dir belongs to the caller, so the walk takes a
    // reference of its own.
    obj_inc_ref(to_dir);
    Held cur(to_dir);
    for (int step = 0; step < k_max_depth; ++step) {
        // Tested before the root and before the first step up, so moving a directory into itself
        // is caught at step 0. For source /a and to_dir /a/b/c the walk visits c, b and then a,
        // where it stops with TBS_ST_EINVAL.
        if (cur.get() == source) {
            return TBS_ST_EINVAL;
        }
        if (cur.get() == root.get()) {
            return 0;
        }
        obj_entry* parent = lookup_dot_dot(cur.get(), 0, &flag, &st);
        if (parent == nullptr) {
            return st;
        }
        // A directory that is its own parent but is not the root would keep the loop in place, so
        // the walk gives up at once. The extra reference from lookup_dot_dot is freed here; cur
        // still holds the other.
        if (parent == cur.get()) {
            obj_free(parent);
            return TBS_ST_ENOENT;
        }
        cur.reset(parent);
    }
    // Reached when k_max_depth directories were visited without meeting source or the root, which
    // also bounds a cycle among parents.
    return TBS_ST_ENOENT;
}

}  // namespace

tbs_status_t dir_write_check(obj_entry* dir, view_vstat_t* dir_vstat, const view_vstat_t* target,
                             const tbs_timeval_t* req_time, int* unchanged) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "dir_write_check");
    // The target only selects which rule is checked, removal or addition. The check also fills
    // dir_vstat, which the comparison below relies on.
    tbs_status_t st = acl_check(dir, 0, dir_vstat, target != nullptr ? ACL_CHECK_DIR_RM : ACL_CHECK_DIR_ADD, 1);
    if (ns_rpc_traced()) {
        imsg_print(IMSG_KIND_TRACE, "dir_write_check(acl_check) on dbid %d object %s returning %d\n", -1,
                   int(dir->dbid), obj_2str(dir), int(st));
    }
    // The owner of the target may remove or replace it where the directory's
    // mode alone refuses. The access check refuses with 1063, never 1051: the
    // rule lifts 1063, and never a directory that is none (1070).
    if (st == TBS_ST_EACCES && target != nullptr &&
        credutl_has_user_sid(&target->fstat.usid, kxagent_my_creds()) != 0) {
        st = 0;
    }
    if (req_time != nullptr && unchanged != nullptr) {
        // The callers write only after this check, so the time compared is the one from before
        // their own change. Seconds and microseconds must both match: a request time of 100 s 5 us
        // against 100 s 6 us gives 0.
        const tbs_timeval_t& mtime = dir_vstat->fstat.mtime;
        *unchanged = req_time->tv_sec == mtime.tv_sec && req_time->tv_usec == mtime.tv_usec ? 1 : 0;
    }
    return st;
}

tbs_status_t ns_create(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, size_t size,
                       view_fhandle_t* fh, view_vstat_t* vstat, char* cltxt, uint32_t* length, view_vstat_t* dir_vstat,
                       const tbs_timeval_t* req_time, int* unchanged) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_create");
    ns_lock_guard hold;
    *length = 0;
    // A caller that wants no container path passes size 0, and cltxt is then not touched at all,
    // here or below.
    if (size != 0) {
        cltxt[0] = '\0';
    }
    Held dir;
    uint32_t state = 0;
    tbs_status_t st = open_add(dir_fh, name, &dir, dir_vstat, req_time, unchanged, &state, true);
    if (st == 0) {
        st = acl_check_attr(nullptr, sattr);
        trace_change("create (acl_check_attr)returning %d on name %s ver_dbid %d elem_dbid %d\n", st, name, dir_fh);
    }
    if (st == 0) {
        const tbs_ftype_t type = sattr->ftype;
        // Directories and symbolic links are refused because they have operations of their own,
        // which set the type themselves.
        if (type != TBS_FTYPE_REG && type != TBS_FTYPE_BLK && type != TBS_FTYPE_CHR && type != TBS_FTYPE_FIFO) {
            st = TBS_ST_EACCES;
        }
    }
    Held made;
    if (st == 0) {
        // The flag is set in the caller's own record, so sattr comes back changed.
        sattr->flags |= k_sattr_create;
        st = make_object(dir.get(), name, sattr, state, nullptr, &made, fh, vstat, dir_vstat);
        if (made.get() == nullptr) {
            trace_change("create (view_db_create)returnied %d on name %s ver_dbid %d elem_dbid %d\n", st, name, dir_fh);
        } else if (st != 0) {
            trace_change("create (fstat_vstat)returning %d on name %s ver_dbid %d elem_dbid %d\n", st, name, dir_fh);
        }
    }
    // The container name can only be asked for once the object exists. A failure here is returned
    // with the new name already in the directory and fh already filled.
    if (st == 0 && size != 0) {
        st = kesto_db_cltxt_name(made.get(), size, cltxt);
        if (st != 0) {
            trace_change("create (view_db_cltxt)returning %d on name %s ver_dbid %d elem_dbid %d\n", st, name, dir_fh);
        } else {
            *length = static_cast<uint32_t>(std::strlen(cltxt));
        }
    }
    trace_change("create returning %d on name %s ver_dbid %d elem_dbid %d\n", st, name, dir_fh);
    return st;
}

tbs_status_t ns_mkdir(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, view_fhandle_t* fh,
                      view_vstat_t* vstat, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time, int* unchanged) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_mkdir");
    ns_lock_guard hold;
    Held dir;
    uint32_t state = 0;
    tbs_status_t st = open_add(dir_fh, name, &dir, dir_vstat, req_time, unchanged, &state, false);
    if (st == 0) {
        st = acl_check_attr(nullptr, sattr);
    }
    if (st != 0) {
        return st;
    }
    sattr->flags |= k_sattr_create;
    // Set after the attribute check, so whatever type the caller sent is overwritten.
    sattr->ftype = TBS_FTYPE_DIR;
    Held made;
    return make_object(dir.get(), name, sattr, state, nullptr, &made, fh, vstat, dir_vstat);
}

tbs_status_t ns_symlink(view_fhandle_t* dir_fh, const char* name, view_set_attr_t* sattr, const char* text,
                        view_fhandle_t* fh, view_vstat_t* vstat, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time,
                        int* unchanged) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_symlink");
    ns_lock_guard hold;
    Held dir;
    uint32_t state = 0;
    tbs_status_t st = open_add(dir_fh, name, &dir, dir_vstat, req_time, unchanged, &state, false);
    if (st == 0) {
        st = acl_check_attr(nullptr, sattr);
    }
    if (st != 0) {
        return st;
    }
    // The size flag goes with the size set below, which is the text's length without its
    // terminator: "a/b" gives 3.
    sattr->flags |= k_sattr_create | VIEW_SATTR_SIZE;
    sattr->ftype = TBS_FTYPE_LNK;
    sattr->size = std::strlen(text);
    // Both fields must be -1 to ask for the current time; (-1, 0) is kept as it stands.
    if (sattr->mtime.tv_sec == -1 && sattr->mtime.tv_usec == -1) {
        struct timeval now {};
        date_get_timeval(&now);
        sattr->mtime.tv_sec = static_cast<decltype(sattr->mtime.tv_sec)>(now.tv_sec);
        sattr->mtime.tv_usec = static_cast<decltype(sattr->mtime.tv_usec)>(now.tv_usec);
    }
    Held made;
    return make_object(dir.get(), name, sattr, state, text, &made, fh, vstat, dir_vstat);
}

tbs_status_t ns_link(view_fhandle_t* fh, view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat,
                     const tbs_timeval_t* req_time, int* unchanged) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_link");
    ns_lock_guard hold;
    Held dir;
    uint32_t state = 0;
    tbs_status_t st = open_add(dir_fh, name, &dir, dir_vstat, req_time, unchanged, &state, false);
    if (st != 0) {
        return st;
    }
    int hm = 0;
    Held obj(locate_validate_fhandle(fh, &hm, &st));
    if (obj.get() == nullptr) {
        return st;
    }
    view_vstat_t obj_vstat{};
    if ((st = fstat_vstat(obj.get(), 0, &obj_vstat)) != 0) {
        return st;
    }
    // Pointer equality decides whether both objects lie in the same VOB. The test comes before the
    // directory test, so a directory of another VOB gives TBS_ST_EXDEV and only one that passes
    // here gets TBS_ST_EPERM.
    if (hm != 0 || obj_2vob(obj.get()) != obj_2vob(dir.get()) || !linkable(obj_2mtype(obj.get()))) {
        return TBS_ST_EXDEV;
    }
    if (obj_vstat.fstat.type == TBS_FTYPE_DIR) {
        return TBS_ST_EPERM;
    }
    {
        Inhibit inhibit;
        st = kesto_db_link(nullptr, dir.get(), name, obj.get(), state);
    }
    // dir_write_check filled dir_vstat before the link was made, so it is read again to report the
    // directory as it is now.
    return st != 0 ? st : fstat_vstat(dir.get(), 0, dir_vstat);
}

namespace {

// ns_remove and ns_rmdir.
tbs_status_t remove_name(view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat,
                         const tbs_timeval_t* req_time, int* unchanged, bool want_dir) {
    // Tests run from the name to the object to the directory: where the name comes from, whether
    // the type suits the operation, whether a directory is empty, and last whether the directory
    // may be written. A refusal before that last step leaves dir_vstat and *unchanged unset.
    tbs_status_t st = 0;
    Held dir(change_dir(dir_fh, &st));
    if (dir.get() == nullptr) {
        return st;
    }
    uint32_t state = 0;
    int flag = 0;
    Held obj(lookup_name(dir.get(), name, &state, &flag, &st));
    if (obj.get() == nullptr) {
        return st;
    }
    // Only names bound from the view database can go.
    if ((state & VIEW_NAME_STATE_FROM_VIEW) == 0) {
        return TBS_ST_EROFS;
    }
    view_vstat_t target{};
    if ((st = fstat_vstat(obj.get(), 0, &target)) != 0) {
        return st;
    }
    const bool is_dir = target.fstat.type == TBS_FTYPE_DIR;
    if (!want_dir && is_dir) {
        return TBS_ST_EISDIR;
    }
    if (want_dir) {
        if (!is_dir) {
            return TBS_ST_ENOTDIR;
        }
        // A name bound from the view database may still stand for a VOB object, so for directories
        // the object is tested as well as the name.
        if (obj_isa_view_obj(obj.get()) == 0) {
            return TBS_ST_EROFS;
        }
        if ((st = kesto_db_dir_empty(obj.get())) != 0) {
            return st;
        }
    }
    // Passing the target selects the removal rule and lets its owner through where the directory's
    // mode alone refuses.
    if ((st = dir_write_check(dir.get(), dir_vstat, &target, req_time, unchanged)) != 0) {
        return st;
    }
    // The unlink may drop the object from the caches.
    obj.reset();
    {
        Inhibit inhibit;
        st = kesto_db_unlink(nullptr, dir.get(), name, state);
    }
    return st != 0 ? st : fstat_vstat(dir.get(), 0, dir_vstat);
}

}  // namespace

tbs_status_t ns_remove(view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time,
                       int* unchanged) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_remove");
    ns_lock_guard hold;
    return remove_name(dir_fh, name, dir_vstat, req_time, unchanged, false);
}

tbs_status_t ns_rmdir(view_fhandle_t* dir_fh, const char* name, view_vstat_t* dir_vstat, const tbs_timeval_t* req_time,
                      int* unchanged) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_rmdir");
    ns_lock_guard hold;
    return remove_name(dir_fh, name, dir_vstat, req_time, unchanged, true);
}

tbs_status_t ns_rename(view_fhandle_t* from_fh, const char* from_name, view_fhandle_t* to_fh, const char* to_name,
                       view_vstat_t* dir_vstat, const tbs_timeval_t* req_time, int* unchanged) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_rename");
    ns_lock_guard hold;
    tbs_status_t st = 0;
    Held from_dir(change_dir(from_fh, &st));
    if (from_dir.get() == nullptr) {
        return st;
    }
    uint32_t from_state = 0;
    int flag = 0;
    Held source(lookup_name(from_dir.get(), from_name, &from_state, &flag, &st));
    if (source.get() == nullptr) {
        return st;
    }
    if (obj_isa_view_obj(source.get()) == 0) {
        return TBS_ST_EROFS;
    }
    view_vstat_t source_vstat{};
    if ((st = fstat_vstat(source.get(), 0, &source_vstat)) != 0) {
        return st;
    }
    view_vstat_t scratch{};
    // Only the to-directory's attributes go back to the caller, so these land in scratch. The null
    // request time keeps this check from setting *unchanged, which belongs to the to-directory.
    if ((st = dir_write_check(from_dir.get(), &scratch, &source_vstat, nullptr, nullptr)) != 0) {
        return st;
    }
    Held to_dir(change_dir(to_fh, &st));
    if (to_dir.get() == nullptr) {
        return st;
    }
    uint32_t to_state = 0;
    // A null target is not yet an error: TBS_ST_ENOENT means that the new name is free, and other
    // statuses end the rename below.
    Held target(lookup_name(to_dir.get(), to_name, &to_state, &flag, &st));
    view_vstat_t target_vstat{};
    if (target.get() != nullptr) {
        if ((to_state & VIEW_NAME_STATE_FROM_VIEW) == 0) {
            return TBS_ST_EROFS;
        }
        if ((st = fstat_vstat(target.get(), 0, &target_vstat)) != 0) {
            return st;
        }
        if (target_vstat.fstat.type == TBS_FTYPE_DIR) {
            return TBS_ST_EISDIR;
        }
    } else if (st != TBS_ST_ENOENT) {
        return st;
    }
    // A target about to be replaced is checked as a removal, a free name as an addition.
    if ((st = dir_write_check(to_dir.get(), dir_vstat, target.get() != nullptr ? &target_vstat : nullptr, req_time,
                              unchanged)) != 0) {
        return st;
    }
    // Both names already stand for one object, so nothing is written. Without this exit, renaming
    // a name to itself would link it and then unlink that same name. The test must come before
    // target is released.
    if (target.get() == source.get()) {
        return 0;
    }
    if (obj_2vob(source.get()) != obj_2vob(to_dir.get())) {
        return TBS_ST_EXDEV;
    }
    if (source_vstat.fstat.type == TBS_FTYPE_DIR) {
        // The source name can resolve to the directory it was looked up in, as "." would. The walk
        // in check_not_below starts from to_dir and could miss that case.
        if (source.get() == from_dir.get()) {
            return TBS_ST_EINVAL;
        }
        // Needed for directories alone: one linked below itself would be cut off from the root
        // once its old name is gone.
        if ((st = check_not_below(source.get(), to_dir.get())) != 0) {
            return st;
        }
    }
    // The replaced target may leave the caches with its name.
    target.reset();
    {
        // One deferral spans the link and the unlink, so a termination request is not delivered
        // with only the first of them done.
        Inhibit inhibit;
        // Linked before unlinked: a failing unlink leaves both names.
        st = kesto_db_link(nullptr, to_dir.get(), to_name, source.get(), to_state);
        // The link was the last use of the object, and the unlink works by name, so the reference
        // is dropped first, as remove_name does.
        source.reset();
        if (st == 0) {
            st = kesto_db_unlink(nullptr, from_dir.get(), from_name, from_state);
        }
    }
    return st != 0 ? st : fstat_vstat(to_dir.get(), 0, dir_vstat);
}

tbs_status_t ns_change_mtype(view_fhandle_t* fh, vob_mtype_t mtype, view_vstat_t* vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_change_mtype");
    ns_lock_guard hold;
    // Checked before the handle is located, so an unsuitable kind gives TBS_ST_EINVAL whatever the
    // handle stands for.
    if (!kind_changeable(mtype)) {
        return TBS_ST_EINVAL;
    }
    tbs_status_t st = 0;
    Held obj(change_obj(fh, &st));
    if (obj.get() == nullptr) {
        return st;
    }
    view_vstat_t scratch{};
    if (acl_check(obj.get(), 0, &scratch, ACL_CHECK_WRITE, 0) != 0) {
        // obj_flush consumes the reference, so release() keeps Held from freeing it again.
        obj_flush(obj.release());
        return TBS_ST_ERR;
    }
    // The access check has just filled scratch, which saves a separate read of the attributes.
    const vob_mtype_t current = scratch.mtype;
    if (kind_changeable(current)) {
        {
            Inhibit inhibit;
            st = kesto_db_set_mtype(obj.get(), mtype);
        }
        if (st == 0 && vstat != nullptr) {
            st = fstat_vstat(obj.get(), 0, vstat);
        }
        return st;
    }
    if (current == VOB_MTYPE_ALTERNATIVE) {
        return TBS_ST_EINVAL;
    }
    // Only kinds that cannot be changed arrive here. Kind 4 and values outside 1 to 44, such as 0
    // or 45, are logged as unexpected; the rest are known kinds and give TBS_ST_EROFS.
    if (current == 4 || current < 1 || current > 44) {
        tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_UNEXPECTED_MTYPE, "ns_rpc", 349, nullptr,
                          long(current), obj_2str(obj.get()));
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return TBS_ST_EROFS;
}

tbs_status_t ns_change_oid(view_fhandle_t* fh, view_change_oid_option option, view_vstat_t* vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_change_class, "ns_change_oid");
    ns_lock_guard hold;
    tbs_status_t st = 0;
    Held obj(change_obj(fh, &st));
    if (obj.get() == nullptr) {
        return st;
    }
    view_vstat_t scratch{};
    if (acl_check(obj.get(), 0, &scratch, ACL_CHECK_WRITE, 0) != 0) {
        obj_flush(obj.release());
        return TBS_ST_ERR;
    }
    // The present state of the bit decides whether a write is needed: option 1 on an object that
    // already has it, or option 2 on one without it, changes the oid alone.
    const bool high = (scratch.fstat.mode & VIEW_SATTR_MODE_HIGH) != 0;
    view_set_attr_t sattr{};
    sattr.flags = VIEW_SATTR_MODE_HIGH;
    bool change = false;
    switch (option) {
    case 0: break;
    case 1:
        change = !high;
        sattr.mode = VIEW_SATTR_MODE_HIGH;
        break;
    case 2:
        change = high;
        sattr.mode = 0;
        break;
    // Leaves before the first write, so a bad option changes neither mode nor oid.
    default: return TBS_ST_EINVAL;
    }
    // Fetched now because obj gives up its reference to kesto_db_choid, and the VOB is needed
    // afterwards to locate the handle again.
    view_vob* vob = obj_2vob(obj.get());
    const tbs_oid_t oid = new_oid();
    {
        Inhibit inhibit;
        if (change) {
            // The mode is written first, while the object is still held. If that fails the oid is
            // left alone, and Held frees the object.
            st = kesto_db_setattr(obj.get(), &sattr);
        }
        if (st == 0) {
            // Flushes the object, or releases it on failure.
            st = kesto_db_choid(nullptr, obj.release(), &oid);
        }
    }
    if (st != 0 || vstat == nullptr) {
        return st;
    }
    // The old object pointer is gone after the change of oid, so the attributes are read from a
    // newly located one.
    Held again(locate_fhandle(vob, fh, &st));
    return again.get() == nullptr ? st : fstat_vstat(again.get(), 0, vstat);
}
