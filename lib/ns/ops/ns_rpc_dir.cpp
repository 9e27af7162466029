// What a file handle stands for: a link's text, an object's paths, and the
// file that holds its contents.
#include <cstring>
#include <string>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/ops/ns_rpc_int.h"
#include "lib/ns/cache/ns_vob.h"

namespace {

// Answers three questions about a file handle: the text of a symbolic link, the paths of an
// object, and the file that holds its contents. The calls that take a handle hold ns_lock
// throughout, turn the handle into a counted obj_entry and give that reference back before they
// return. An object whose dbid is a VOB one is answered from the metadata layer or the cleartext
// cache, a view-private one from the view database. Only ns_get_cltxt joins the two, when a
// view-private object stands for a VOB version.
constexpr const char k_rpc_dir_class[] = "ns_rpc";

// Kinds of VOB versions whose contents the cleartext cache holds.
bool has_cleartext(vob_mtype_t mtype) {
    return mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_FILE_VERSION || mtype == VOB_MTYPE_FILE_VERSION_2;
}

// The object of a handle that the agent may read: null with *status set.
obj_entry* readable(view_fhandle_t* fh, int* hm, tbs_status_t* status) {
    // On success the caller owns one reference and must release it with obj_free; *status is then
    // 0, left there by the access check.
    obj_entry* obj = locate_validate_fhandle(fh, hm, status);
    if (obj == nullptr) {
        return nullptr;
    }
    view_vstat_t vstat{};
    if ((*status = acl_check(obj, *hm, &vstat, ACL_CHECK_READ, 0)) != 0) {
        // The reference taken by the locate step is dropped here, because a null return tells the
        // caller there is nothing to release.
        obj_free(obj);
        return nullptr;
    }
    return obj;
}

}  // namespace

tbs_status_t ns_readlink(view_fhandle_t* fh, size_t size, uint32_t* length, char* buffer) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_dir_class, "ns_readlink");
    ns_lock_guard hold;
    *length = 0;
    // No room even for the terminating byte.
    if (size == 0) {
        return TBS_ST_EINVAL;
    }
    int hm = 0;
    tbs_status_t st = 0;
    obj_entry* obj = readable(fh, &hm, &st);
    if (obj == nullptr) {
        return st;
    }
    // The kind of dbid decides who knows the link text: a VOB object's is in its metadata record,
    // a view-private object's in the view database.
    if (!obj_dbid_is_view(obj->dbid)) {
        uint32_t dbid = obj->dbid;
        uint32_t elem_dbid = 0;
        kesto_vstat_t record{};
        // The call takes dbid by address, so it gets a local copy and the cached object's own dbid
        // cannot change under it.
        if (KXAgent_Metadata::metadata(&obj->vob->uuid, &dbid, &elem_dbid, &record) != 0) {
            st = vob_print_error_dbid(obj->vob, "slink get metadata", obj->dbid, TBS_ST_VIEW_UNKNOWN_ERR);
        } else if (record.vstat.mtype != VOB_MTYPE_SLINK) {
            st = vob_print_error_dbid(obj->vob, "dbid not an slink", obj->dbid, TBS_ST_VIEW_UNKNOWN_ERR);
        } else {
            // strnlen stops at the end of the field, so a path that fills record.path without a
            // terminator is still measured correctly.
            const size_t n = strnlen(record.path, sizeof record.path);
            // A long link text is cut, not refused: with size 5 and the text "abcdef", n is 6,
            // copied is 4, the buffer gets "abcd" plus the terminator, and *length is 4.
            const size_t copied = n < size - 1 ? n : size - 1;
            std::memcpy(buffer, record.path, copied);
            buffer[copied] = '\0';
            *length = static_cast<uint32_t>(copied);
        }
    } else {
        st = kesto_db_readlink(obj, size, buffer);
        if (st == 0) {
            *length = static_cast<uint32_t>(strnlen(buffer, size));
        }
    }
    obj_free(obj);
    return st;
}

// Locates the object without the read check that ns_readlink and ns_get_cltxt make, and leaves
// building both paths to lookup_gpath. The trace reports the outcome whether or not the handle
// could be located.
tbs_status_t ns_gpath(view_fhandle_t* fh, int32_t flags, uint32_t path_size, char* path, uint32_t ext_size,
                      char* ext_path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_dir_class, "ns_gpath");
    ns_lock_guard hold;
    int hm = 0;
    tbs_status_t st = 0;
    obj_entry* obj = locate_validate_fhandle(fh, &hm, &st);
    if (obj != nullptr) {
        st = lookup_gpath(obj, flags, path_size, path, ext_size, ext_path);
        obj_free(obj);
    }
    if (ns_rpc_traced()) {
        imsg_print(IMSG_KIND_TRACE, "gpath returning %d on path %s ext_path %s ver_dbid %d elem_dbid %d returning %d\n",
                   -1, int(st), path_size != 0 ? path : "", ext_size != 0 ? ext_path : "", int(fh->dbid),
                   int(fh->elem_dbid), int(st));
    }
    return st;
}

// Has the cleartext cache supply the version's contents and returns the path the cache object
// reports as relative. It takes no lock itself, and *relative_path is written only on success.
// Without a view object there is no cache directory to work with, so that case ends early.
tbs_status_t ns_get_vob_cltxt(const tbs_uuid_t* vob_uuid, uint32_t dbid, std::string* relative_path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_dir_class, "ns_get_vob_cltxt");
    KXAgent_View* view = KXAgent_View_Handler::get_view();
    if (view == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NO_VIEW);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    KXAgent_Cleartext cleartext(*vob_uuid, dbid, view->get_cltxt_cache_dir());
    int in_cache = 0;
    if (cleartext.getcleartext(&in_cache) != 0) {
        char text[256];
        imsg_print(IMSG_KIND_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_FETCH,
                   KXAgent_Util::dbid_to_text(vob_uuid, dbid, text));
        return TBS_ST_CLEARTEXT_FAILURE;
    }
    *relative_path = cleartext.get_relative_path();
    return 0;
}

namespace {

// The version a view-private object of kind 22 stands for: its dbid and
// kind, 1087 when it is gone from the view database (obj is then deleted and
// its reference consumed), 1001 when it cannot be read. Online, the metadata
// layer tells "not in the view database" by 20031; offline (20033) or on an
// engine error (20001) nothing is deleted.
tbs_status_t alternative_version(obj_entry*& obj, uint32_t* ver_dbid, vob_mtype_t* mtype) {
    // This points into the object's VOB entry, so it is used only before the object may be deleted
    // below.
    const tbs_uuid_t* uuid = &obj->vob->uuid;
    if (!KXAgent_View_db::obj_oid_to_dbid(&obj->oid, uuid, ver_dbid)) {
        return TBS_ST_ERR;
    }
    uint32_t dbid = *ver_dbid;
    uint32_t elem_dbid = 0;
    kesto_vstat_t record{};
    const tbs_status_t st = KXAgent_Metadata::metadata(uuid, &dbid, &elem_dbid, &record);
    // Only these two answers prove that the object is stale. Clearing the caller's pointer after
    // the delete keeps the caller from using a reference that is already consumed.
    if (st == KXA_ST_INTERNAL || st == KXA_ST_NOT_FOUND) {
        imsg_print(IMSG_KIND_WARNING, _ns_ns_msg_table_adr(), NS_MSG_STALE_FLUSHING, obj_2str(obj));
        kesto_db_delete(obj);
        obj = nullptr;
        return TBS_ST_ESTALE;
    }
    // The element's oid must map to a dbid too. The number itself is dropped; a failed mapping
    // means the version cannot be used.
    if (st != 0 || !KXAgent_View_db::elem_oid_to_dbid(&record.vstat.elem_oid, uuid, &elem_dbid)) {
        return TBS_ST_ERR;
    }
    *mtype = record.vstat.mtype;
    return 0;
}

}  // namespace

tbs_status_t ns_get_cltxt(view_fhandle_t* fh, size_t size, uint32_t* length, char* buffer, int* relative, int* vob) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_dir_class, "ns_get_cltxt");
    ns_lock_guard hold;
    *length = 0;
    *relative = 0;
    // Gives the trace at the end a valid string on the paths that never fill the buffer.
    if (size != 0) {
        buffer[0] = '\0';
    }
    int hm = 0;
    tbs_status_t st = 0;
    obj_entry* obj = readable(fh, &hm, &st);
    if (obj == nullptr) {
        return st;
    }
    // The version whose cleartext answers, when one does.
    uint32_t ver_dbid = fh->dbid;
    vob_mtype_t mtype = obj->mtype;
    bool from_vob = false;
    // A VOB version has no private container, so it goes straight to the cleartext cache below.
    if (!obj_dbid_is_view(obj->dbid)) {
        from_vob = true;
    } else if ((st = kesto_db_cltxt_name(obj, size, buffer)) == 0) {
        // A name here is the view's own container file and is the final answer; *relative stays 0.
        // An empty name means the object has no container of its own, which is acceptable only for
        // the alternative kind.
        if (buffer[0] != '\0') {
            *length = static_cast<uint32_t>(std::strlen(buffer));
        } else if (obj->mtype != VOB_MTYPE_ALTERNATIVE) {
            st = TBS_ST_CLEARTEXT_FAILURE;
        } else {
            // The object's oid is the version's: its cleartext is the version's.
            st = alternative_version(obj, &ver_dbid, &mtype);
            from_vob = st == 0;
        }
    }
    if (from_vob) {
        std::string path;
        // The kind tested is the version's: for an alternative object, mtype was replaced by the
        // kind found in the metadata.
        if (!has_cleartext(mtype)) {
            st = TBS_ST_CLEARTEXT_FAILURE;
        } else if ((st = ns_get_vob_cltxt(&fh->vob_uuid, ver_dbid, &path)) == 0) {
            // The driver's buffer bounds the answer.
            if (path.size() >= size) {
                // The terminator needs a byte as well: with size 10 a path of 9 characters fits,
                // and one of 10 is refused. Unlike a link text, a path is never cut, since a
                // shortened one would name another file.
                st = TBS_ST_ENAMETOOLONG;
            } else {
                std::memcpy(buffer, path.c_str(), path.size() + 1);
                trace.print(4, "Cleartext rel path '%s'", buffer);
                *relative = 1;
                *vob = 1;
                *length = static_cast<uint32_t>(path.size());
            }
        }
    }
    // After a stale object was deleted, obj is null here, so the consumed reference is not given
    // back a second time.
    obj_free(obj);
    if (ns_rpc_traced()) {
        imsg_print(IMSG_KIND_TRACE, "view_cltxt on ver_dbid %d elem_dbid %d rtn_text %s returning %d\n", -1,
                   int(fh->dbid), int(fh->elem_dbid), size != 0 ? buffer : "", int(st));
    }
    return st;
}
