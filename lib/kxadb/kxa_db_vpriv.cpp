// View-private objects.
#include "lib/kxadb/kxa_db_vpriv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_db_vobrec.h"
#include "lib/kxadb/kxa_storage.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/rt.h"
#include "lib/tavo/tbs_product.h"
#include "lib/nt/ntfile.h"

namespace {

// The name-state bits a name keeps, and what a white-out adds.
constexpr uint32_t kStoredBits = KXA_NAME_STATE_HIJACK | KXA_NAME_STATE_800 | KXA_NAME_STATE_20;
// The cached entry of a white-out carries both bits: the name is known and has no object.
// holds_object is false for such a state, so a create over a white-out goes straight to the link
// without an unlink first.
constexpr uint32_t kWhiteOutBits = KXA_NAME_STATE_BASE | KXA_NAME_STATE_NO_OBJECT;

// Callers still return these two statuses; just the message is left out.
bool silent_status(tbs_status_t st) { return st == TBS_ST_EROFS || st == TBS_ST_VIEWDB_NEEDS_RECOVERY; }

// Two decisions hang on this list: drop_link removes a directory with its last name if its kind is
// here, and kesto_db_set_mtype refuses a change from or to a kind that is not. A new kind must be
// weighed against both.
bool is_view_private_kind(vob_mtype_t kind) {
    switch (kind) {
    case VOB_MTYPE_VIEW_PRIVATE:
    case VOB_MTYPE_BUILD_21:
    case VOB_MTYPE_ALTERNATIVE:
    case VOB_MTYPE_BUILD_23:
    case VOB_MTYPE_UNSHAREABLE: return true;
    default: return false;
    }
}

// Types whose contents live in a container.
bool has_contents(tbs_ftype_t type) { return type != TBS_FTYPE_DIR && type != TBS_FTYPE_LNK; }

// Goes to the log, not to the user; the callers set TBS_ST_VIEW_UNKNOWN_ERR themselves and print
// their own message.
void log_unexpected_mtype(vob_mtype_t kind, obj_entry* obj) {
    tbs_log_int_error("kxagent_db_utls", _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_UNEXPECTED_MTYPE, __FILE__,
                      __LINE__, nullptr, long(kind), obj_2str(obj));
}

// The time of a VOB directory, from its cached file status; null for a
// view-private directory (or when the name space has none to give).
const tbs_timeval_t* vob_time_of(obj_entry* dir, tbs_timeval_t* t) {
    kxa_ns_services& ns = kxa_ns();
    // The dbid test comes first, so a view-private directory costs no status fetch. A failed fetch
    // counts as "no time" and is not reported as an error.
    if (kxa_is_view_dbid(ns.obj_dbid(dir)) || ns.fstat_get(dir) != 0) {
        return nullptr;
    }
    const tbs_fstat_db_s* fs = ns.obj_fstat(dir);
    if (fs == nullptr) {
        return nullptr;
    }
    *t = fs->mtime;
    // The result points into the caller's *t, so t has to live as long as the pointer is used.
    // Callers keep both as locals beside the transaction they are used in.
    return t;
}

// The status a cover inode starts with. Just the type comes from the kind: VOB_MTYPE_DIR_ELEM
// gives a directory, for which kesto_db_cover_obj also makes a directory record, while
// VOB_MTYPE_SLINK gives a link and an unlisted kind a regular file.
tbs_fstat_db_s cover_fstat(vob_mtype_t kind) {
    tbs_fstat_db_s fs{};
    switch (kind) {
    case VOB_MTYPE_DIR_ELEM:
    case VOB_MTYPE_DIR_VERSION:
    case VOB_MTYPE_DIR_OTHER: fs.type = TBS_FTYPE_DIR; break;
    case VOB_MTYPE_SLINK: fs.type = TBS_FTYPE_LNK; break;
    default: fs.type = TBS_FTYPE_REG; break;
    }
    // Mode and both sids get fixed values that do not come from the VOB object; a reader of a
    // cover's record must not take them for the object's own.
    fs.mode = 0xffffffffu;
    fs.usid = CREDUTL_SID_DONTCARE;
    fs.gsid = CREDUTL_SID_DONTCARE;
    return fs;
}

// The status of a new view-private object: defaults first, then the caller's attributes over them.
// With VIEW_SATTR_MODE and a mode of 0644 the default 0777 ends as 0644; without the flag it stays
// 0777.
tbs_fstat_db_s new_fstat(const view_set_attr* attr) {
    tbs_fstat_db_s fs{};
    fs.type = attr->ftype;
    fs.mode = 0777;
    fs.usid = CREDUTL_SID_DONTCARE;
    fs.gsid = CREDUTL_SID_DONTCARE;
    // One reading of the clock serves all four times, so they start out equal; the attributes
    // applied below may then change some of them.
    fs.xtime = kxa_timestamp();
    fs.atime = fs.mtime = fs.ctime = fs.xtime;
    kesto_db_apply_set_attr(&fs, attr);
    // Comes after the attributes, so a size asked for a directory has no effect: the size of a
    // directory counts its names, and unlink_int later subtracts each name's share from it.
    if (fs.type == TBS_FTYPE_DIR) {
        fs.nlink = 1;
        fs.size = KXA_DIR_EMPTY_SIZE;
    }
    return fs;
}

// A new container name for an object into text (KXA_VPRIV_TEXT_SIZE bytes).
tbs_status_t new_container(const tbs_oid_t* oid, const tbs_oid_t* second, const char* suffix, uint32_t number,
                           char* text) {
    // Whatever went wrong in the storage, the caller sees this one status.
    return kesto_storage_create(oid, second, suffix, number, text, KXA_VPRIV_TEXT_SIZE) == 0 ? 0
                                                                                             : TBS_ST_CLEARTEXT_FAILURE;
}

// The name holds an object: a create or link over it unlinks it first.
bool holds_object(uint32_t state) {
    // With KXA_NAME_STATE_BASE alone there is an object to unlink; a white-out (base and no-object
    // bits) and a state of 0 have none.
    return (state & KXA_NAME_STATE_BASE) != 0 && (state & KXA_NAME_STATE_NO_OBJECT) == 0;
}

// The object named in a directory loses that name (unlink step 4).
tbs_status_t drop_link(view_build_rec* build, view_vob* vob, uint32_t obj, tbs_fstat_db_s* dir_fs) {
    // The directory's own link count is changed in *dir_fs alone; unlink_int writes it to the
    // record after this returns.
    kxa_ns_services& ns = kxa_ns();
    tbs_fstat_db_s fs{};
    vob_mtype_t kind = 0;
    if (tbs_status_t st = kxa_db_inode_read(obj, nullptr, nullptr, &fs, &kind, nullptr); st != 0) {
        return st;
    }
    // A subdirectory accounts for one link of its parent. The test for 0 keeps the count from
    // running below it.
    if (fs.type == TBS_FTYPE_DIR && dir_fs->nlink > 0) {
        --dir_fs->nlink;
    }
    bool remove = false;
    // A view-private directory with at most 2 links is at its last name, and may go if it is
    // empty; otherwise the status of kxa_db_dir_empty stops the unlink. adopt_int sets the count
    // to 2 so that the directory it has emptied takes this branch.
    if (fs.type == TBS_FTYPE_DIR && is_view_private_kind(kind) && fs.nlink <= 2) {
        if (tbs_status_t st = kxa_db_dir_empty(obj); st != 0) {
            return st;
        }
        remove = true;
    } else {
        // Files, links and covers of VOB directories are counted down here. A count of 1 means the
        // last name, and the object is removed; 2 becomes 1 and the record is rewritten; 0 stays 0
        // and the object is kept.
        const uint32_t was = fs.nlink;
        if (was > 0) {
            --fs.nlink;
        }
        // The cover of a directory element outlives its last name: it still holds the view's names
        // inside that element.
        remove = was == 1 && kind != VOB_MTYPE_DIR_ELEM;
    }
    if (remove) {
        // A null path has the container removed, not moved to lost+found.
        if (tbs_status_t st = kesto_db_inode_remove(nullptr, build, obj, fs.type, 0); st != 0) {
            return st;
        }
        ns.locate_cache_update(vob, obj, nullptr);
        return 0;
    }
    // Losing a name changes the link count, and so the status change time, but not the contents or
    // their time.
    fs.ctime = kxa_timestamp();
    if (tbs_status_t st = kxa_db_inode_rewrite(obj, &fs); st != 0) {
        return st;
    }
    ns.locate_cache_update(vob, obj, &fs);
    return 0;
}

// The database part of an unlink, run inside a transaction that kesto_db_unlink_entry opens or its
// caller already has. A failure at any step returns at once and leaves it to that transaction to
// undo the earlier steps.
tbs_status_t unlink_int(const char* name, view_build_rec* build, obj_entry* dv, uint32_t state, bool white_out,
                        const tbs_timeval_t* vob_time) {
    kxa_ns_services& ns = kxa_ns();
    const uint32_t dir = ns.obj_dbid(dv);
    tbs_fstat_db_s dir_fs{};
    // This copy is carried through the whole unlink and written back at the end, so a step in
    // between that rewrote the directory's record itself would have its change overwritten.
    if (tbs_status_t st = kxa_db_inode_read(dir, nullptr, nullptr, &dir_fs, nullptr, nullptr); st != 0) {
        return st;
    }
    uint32_t obj = 0;
    if (tbs_status_t st = kxa_db_dir_entry_delete(dir, name, white_out ? 1 : 0, &obj); st != 0) {
        return st;
    }
    // The marker left behind holds the bits asked for, not those the entry
    // had: a white-out bit dropped by the caller must stop hiding the name.
    if (white_out) {
        if (tbs_status_t st = kxa_db_dir_entry_state_set(dir, name, state & kStoredBits); st != 0) {
            return st;
        }
    }
    // A name without an object, such as a white-out, gives 0 here: there is no link to drop.
    if (obj != 0) {
        if (tbs_status_t st = drop_link(build, ns.obj_vob(dv), obj, &dir_fs); st != 0) {
            return st;
        }
    }
    // A white-out keeps the entry and therefore its share of the size. When the entry goes, a name
    // such as "abc" takes 3 bytes and KXA_DIR_NAME_OVERHEAD with it.
    if (!white_out) {
        dir_fs.size -= int64_t(std::strlen(name)) + KXA_DIR_NAME_OVERHEAD;
    }
    // The new modification time is worked out together with the time of the VOB directory, where
    // there is one, and the change time follows it.
    kxa_db_fix_dir_modtime(vob_time, &dir_fs.mtime);
    dir_fs.ctime = dir_fs.mtime;
    if (tbs_status_t st = kxa_db_inode_rewrite(dir, &dir_fs); st != 0) {
        return st;
    }
    ns.fstat_cache_update_obj(dv, &dir_fs);
    return 0;
}

// The database part of kesto_db_create, in one transaction: VOB record, inode, directory record,
// container text, then the name. The inode comes before the container because its number goes into
// the container's name, and the name comes last because it links a finished object.
tbs_status_t create_int(obj_entry* dir, obj_entry* cover, const char* name, const tbs_oid_t* oid, tbs_fstat_db_s* fs,
                        uint32_t stored_state, vob_mtype_t kind, const char* text, const tbs_timeval_t* vob_time,
                        uint32_t* inode, uint32_t* gen, uint32_t* cookie, uint32_t* vob_dbid, bool* made) {
    kxa_ns_services& ns = kxa_ns();
    if (tbs_status_t st = kxa_vob_record(ns.obj_vob(dir), vob_dbid, made); st != 0) {
        return st;
    }
    // The copy describes the object as it is made; *fs is handed to kxa_db_link further down,
    // which leaves the status after the link there for the caller to put into the caches.
    tbs_fstat_db_s obj_fs = *fs;
    if (tbs_status_t st = kxa_db_inode_create(*vob_dbid, oid, &obj_fs, kind, inode, gen); st != 0) {
        return st;
    }
    if (obj_fs.type == TBS_FTYPE_DIR) {
        if (tbs_status_t st = kxa_db_dir_create(*inode); st != 0) {
            return st;
        }
    }
    // Stays empty for an object that needs no text. A text from the caller is stored as given, a
    // type with contents gets a new container, and a directory or a link without a text writes
    // nothing.
    char stored[KXA_VPRIV_TEXT_SIZE] = "";
    if (text != nullptr) {
        // A length equal to the buffer size is already too long, since the ending zero needs a
        // byte.
        if (std::strlen(text) >= sizeof stored) {
            return TBS_ST_ENAMETOOLONG;
        }
        strutl_cpy_buf(stored, text, sizeof stored);
    } else if (has_contents(obj_fs.type)) {
        if (tbs_status_t st = new_container(ns.obj_oid(cover), oid, name, *inode, stored); st != 0) {
            return st;
        }
    }
    if (stored[0] != '\0') {
        if (tbs_status_t st = kxa_db_inode_write_text(*inode, stored); st != 0) {
            return st;
        }
    }
    tbs_fstat_db_s dir_fs{};
    // Stored under the cover, not the VOB directory itself: the view's names live in the cover's
    // record. The cookie goes back to the caller for the lookup cache.
    if (tbs_status_t st = kxa_db_link(ns.obj_dbid(cover), name, *inode, stored_state, &dir_fs, fs, 0, vob_time, cookie);
        st != 0) {
        return st;
    }
    ns.fstat_cache_update_obj(cover, &dir_fs);
    return 0;
}

// One name taken out of a directory listing. It owns its text, since the listing's buffer is
// filled again for the next chunk; dbid is 0 for a name without an object.
struct moved_name {
    uint32_t dbid;
    uint32_t state;
    std::string name;
};

// The names of a view-private directory, read in chunks.
tbs_status_t names_of(uint32_t dir, std::vector<moved_name>* names) {
    constexpr size_t kChunk = 4096;
    alignas(4) char buffer[kChunk];
    uint32_t cookie = 0;
    // Each pass goes on from the cookie of the last entry seen; cookie 0 starts at the beginning.
    for (int end = 0; !end;) {
        size_t used = 0;
        if (tbs_status_t st = kxa_db_readdir(dir, cookie, buffer, kChunk, &used, &end); st != 0) {
            return st;
        }
        // An empty chunk without the end mark would leave the cookie where it is, and the loop
        // would ask for the same chunk for good.
        if (used == 0) {
            break;
        }
        // An entry is a fixed head followed by name_len bytes of name. The head is copied out, the
        // name is taken by its length, and kxa_db_entry_size gives the distance to the next entry.
        for (size_t at = 0; at + KXA_READDIR_ENTRY_HEAD <= used;) {
            view_db_readdir_entry e;
            std::memcpy(&e, buffer + at, KXA_READDIR_ENTRY_HEAD);
            names->push_back({e.dbid, e.state, std::string(buffer + at + KXA_READDIR_ENTRY_HEAD, e.name_len)});
            cookie = e.cookie;
            at += kxa_db_entry_size(KXA_READDIR_ENTRY_HEAD, e.name_len);
        }
    }
    return 0;
}

// Moves the names of the view-private directory vdir into the cover of a directory element, then
// unlinks vdir itself, all in the caller's transaction, so that no name is seen in neither place
// after a failure.
tbs_status_t adopt_int(view_build_rec* build, obj_entry* dir, obj_entry* cover, uint32_t vdir, const char* name,
                       const tbs_timeval_t* vob_time) {
    tbs_fstat_db_s fs{};
    vob_mtype_t kind = 0;
    if (tbs_status_t st = kxa_db_inode_read(vdir, nullptr, nullptr, &fs, &kind, nullptr); st != 0) {
        return st;
    }
    // Just a plain view-private directory can be emptied into an element; a build's directory or a
    // file under that name is refused before anything changes.
    if (kind != VOB_MTYPE_VIEW_PRIVATE || fs.type != TBS_FTYPE_DIR) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    std::vector<moved_name> names;
    // The list is complete before the first move, because the loop deletes from the directory that
    // names_of pages through with cookies.
    if (tbs_status_t st = names_of(vdir, &names); st != 0) {
        return st;
    }
    const uint32_t to = kxa_ns().obj_dbid(cover);
    for (const moved_name& n : names) {
        tbs_fstat_db_s obj_fs{};
        // The new name is made before the old one goes, and keeps the old state bits. obj_fs comes
        // back with the status after this link, which the correction below starts from.
        if (tbs_status_t st = kxa_db_link(to, n.name.c_str(), n.dbid, n.state, nullptr, &obj_fs, 0, vob_time, nullptr);
            st != 0) {
            return st;
        }
        uint32_t was = 0;
        if (tbs_status_t st = kxa_db_dir_entry_delete(vdir, n.name.c_str(), 0, &was); st != 0) {
            return st;
        }
        // The object moved: the link of its old name goes with that name,
        // or its last unlink would leave it behind.
        if (n.dbid != 0 && obj_fs.nlink > 0) {
            // With one name before the move, the count goes from 1 to 2 by the link and back to 1
            // here.
            --obj_fs.nlink;
            if (tbs_status_t st = kxa_db_inode_rewrite(n.dbid, &obj_fs); st != 0) {
                return st;
            }
        }
    }
    // Read afresh, since the entries were deleted after the first read and the record is about to
    // be rewritten from this copy.
    if (tbs_status_t st = kxa_db_inode_read(vdir, nullptr, nullptr, &fs, nullptr, nullptr); st != 0) {
        return st;
    }
    // The loop moves subdirectories away without lowering this count, so it may still be above 2.
    // At 2, drop_link sees a last name and removes the directory.
    fs.nlink = 2;
    if (tbs_status_t st = kxa_db_inode_rewrite(vdir, &fs); st != 0) {
        return st;
    }
    // State 0 leaves no white-out behind, which would hide the element's name; the last 0 keeps
    // the unlink inside the transaction already open.
    return kesto_db_unlink_entry(name, build, dir, 0, 0);
}

// Gives the object a second name beside the first, then unlinks the first. On entry buffer holds
// name and suffix; on return it holds the name that was used, which the caller reads.
tbs_status_t rename_unique_int(obj_entry* dir, obj_entry* cover, const char* name, const char* suffix, char* buffer,
                               const tbs_timeval_t* vob_time) {
    kxa_ns_services& ns = kxa_ns();
    const uint32_t cdbid = ns.obj_dbid(cover);
    uint32_t obj = 0;
    uint32_t state = 0;
    if (tbs_status_t st = kxa_db_dir_entry_lookup(cdbid, name, &obj, &state); st != 0) {
        return st;
    }
    // Tries the name in buffer and moves on while it is taken. For the name "a" and the suffix
    // ".x" that is "a.x", then "a.x.1", "a.x.2" and so on; a lookup error other than not found
    // ends the operation.
    for (int n = 1;; ++n) {
        uint32_t other = 0;
        const tbs_status_t st = kxa_db_dir_entry_lookup(cdbid, buffer, &other, nullptr);
        if (st == TBS_ST_NOT_FOUND) {
            break;
        }
        if (st != 0) {
            return st;
        }
        char next[KXA_RENAME_UNIQUE_SIZE];
        // A numbered name that no longer fits ends the search with the last tried name still in
        // buffer, and the status of kxa_db_link for that name decides.
        if (size_t(std::snprintf(next, sizeof next, "%s%s.%d", name, suffix, n)) >= sizeof next) {
            break;
        }
        std::memcpy(buffer, next, sizeof next);
    }
    if (tbs_status_t st = kxa_db_link(cdbid, buffer, obj, state, nullptr, nullptr, 0, vob_time, nullptr); st != 0) {
        return st;
    }
    // Without KXA_NAME_STATE_800 the old name leaves no white-out on that account;
    // KXA_NAME_STATE_20, if set, still leaves one. The link made above keeps the object's count
    // from reaching 0 here.
    if (tbs_status_t st = kesto_db_unlink_entry(name, nullptr, dir, state & ~KXA_NAME_STATE_800, 0); st != 0) {
        return st;
    }
    ns.lookup_invalidate(dir, name);
    tbs_fstat_db_s fs{};
    // The link and the unlink both changed the directory, so its status is read once more for the
    // cache, not put together from the two steps.
    if (tbs_status_t st = kxa_db_inode_read(cdbid, nullptr, nullptr, &fs, nullptr, nullptr); st != 0) {
        return st;
    }
    ns.fstat_cache_update_obj(cover, &fs);
    return 0;
}

// After an operation that changed the object: it leaves the caches, or on
// failure (printed with message) one reference to it is released.
tbs_status_t done_with(obj_entry* obj, tbs_status_t st, int message) {
    kxa_ns_services& ns = kxa_ns();
    if (st == 0) {
        ns.obj_flush(obj);
        return 0;
    }
    if (!silent_status(st)) {
        kxa_utl_say(message, obj_2str(obj), tbs_strerror(st));
    }
    ns.obj_free(obj);
    return st;
}

// The second name of the container text ("<directory>/<leaf>", checked by
// kesto_storage_check_name), from which a start tells the container again.
std::string kept_name(const std::string& text) {
    // Swaps the slash after the five-digit directory for a dot, which makes one flat leaf:
    // "00012/abc" becomes "00012.abc" in KXA_REMOVING_DIR. The text must have passed the check,
    // since position 5 is written without a look at the length.
    std::string leaf = text;
    leaf[5] = '.';
    return std::string(KXA_REMOVING_DIR) + "/" + leaf;
}

// The container text a second name in KXA_REMOVING_DIR stands for, "" for a
// name no removal gives.
std::string kept_container(const std::string& leaf) {
    // The reverse of kept_name: "00012.abc" gives "00012/abc". Seven characters are the least:
    // five for the directory, the dot and one for the leaf. Later dots belong to the leaf and
    // stay.
    if (leaf.size() < 7 || leaf[5] != '.') {
        return "";
    }
    std::string text = leaf;
    text[5] = '/';
    return kesto_storage_check_name(text.c_str()) == 0 ? text : "";
}

void say_remove(int kind, const std::string& path, int err) {
    imsg_print(kind, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_REMOVE, path.c_str(), kxa_db_errtext(err));
}

void say_rename(int kind, const std::string& from, const std::string& to, int err) {
    imsg_print(kind, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_RENAME, from.c_str(), to.c_str(), kxa_db_errtext(err));
}

// A second name for the container text (relative to the storage root) into
// *kept: "" when there is no container to keep. The error status of a link
// that failed otherwise, after a message.
tbs_status_t keep_container(const char* text, std::string* kept) {
    const std::string from = std::string(KXA_STORAGE_ROOT) + "/" + text;
    *kept = kept_name(text);
    // Both repairs below are open to the first try alone, so there is at most one retry. If the
    // directory had to be made and the second try then fails with EEXIST, that is an error.
    for (int tries = 0;; ++tries) {
        // A hard link adds a name to the same file without copying, so the bytes survive the
        // unlink of the container's own name. It needs both names on one file system.
        if (::link(from.c_str(), kept->c_str()) == 0) {
            dbe_crash_point("removal.kept");
            return 0;
        }
        // Saved at once, because the repairs below make calls that may set errno again.
        const int err = errno;
        // Made on first use: the storage may be older than it.
        if (err == ENOENT && tries == 0 && nt_mkdir(KXA_REMOVING_DIR, 0777) == 0) {
            continue;
        }
        // One left while the container is still there says nothing: a
        // start would remove it.
        if (err == EEXIST && tries == 0 && nt_unlink(kept->c_str()) == 0) {
            continue;
        }
        // ENOENT with the container itself missing is no failure: the removal may go on, and the
        // empty *kept tells the caller that there is nothing to settle later.
        if (err == ENOENT && !fileutl_exists(from.c_str())) {
            kept->clear();
            return 0;
        }
        kept->clear();
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_LINK_FILE, from.c_str(),
                   kxa_db_errtext(err));
        return tbs_errno2status(err);
    }
}

// Calls seen with the text of each inode's record that may name a
// container. Reader.
template <typename Seen>
tbs_status_t read_texts(Seen seen) {
    constexpr int kBatch = 1000;
    uint32_t batch[kBatch];
    // The place to go on from is a VOB and an oid; VOB 0 and the null oid start at the first
    // record.
    uint32_t vob = 0;
    tbs_oid_t cursor = TBS_OID_NULL;
    for (;;) {
        int count = 0;
        if (tbs_status_t st = kxa_db_inode_inventory(vob, &cursor, batch, kBatch, 0, &count); st != 0) {
            return st;
        }
        for (int i = 0; i < count; ++i) {
            char text[KXA_VPRIV_TEXT_SIZE];
            const tbs_status_t st = kxa_db_inode_read_text(batch[i], text, sizeof text);
            // A text too long for a container's name names none.
            if (st == TBS_ST_ENAMETOOLONG) {
                continue;
            }
            if (st != 0) {
                return st;
            }
            // The object's type is not looked at, so a link's target may arrive here as well. The
            // callback has to check for itself that the text names a container.
            seen(text);
        }
        // A short batch is the last one. With 2500 records the batches are 1000, 1000 and 500;
        // with exactly 2000 a third, empty batch ends the loop.
        if (count < kBatch) {
            return 0;
        }
        // After a full batch, the oid and VOB of its last inode become the place where the next
        // one starts.
        if (tbs_status_t st = kxa_db_inode_read(batch[count - 1], nullptr, &cursor, nullptr, nullptr, &vob); st != 0) {
            return st;
        }
    }
}

// The other names of the file kept in lost+found go: a recovery cut short
// moved the container there after keeping it. False after a message.
bool drop_lost_copies(const std::string& kept, bool* dropped) {
    struct stat st {};
    if (nt_stat(kept.c_str(), &st) != 0) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_ACCESS, kept.c_str(),
                   kxa_db_errtext(errno));
        return false;
    }
    // With a single link the kept name is the file's only one, so there can be no copy to look
    // for.
    if (st.st_nlink <= 1) {
        return true;
    }
    const std::string lost = std::string(KXA_STORAGE_ROOT) + "/lost+found";
    fileutl_dir_t* dir = fileutl_opendir(lost.c_str());
    // Without a lost+found that can be opened there is nothing to drop, and the caller may go on.
    if (dir == nullptr) {
        return true;
    }
    bool ok = true;
    while (const fileutl_dirent_t* e = fileutl_readdir(dir, 0)) {
        const std::string path = lost + "/" + e->d_name;
        struct stat other {};
        // Copies are told by device and inode number, since a name in lost+found need not show
        // which container it was.
        if (nt_stat(path.c_str(), &other) != 0 || other.st_dev != st.st_dev || other.st_ino != st.st_ino) {
            continue;
        }
        if (nt_unlink(path.c_str()) != 0) {
            say_remove(IMSG_KIND_ERROR, path, errno);
            ok = false;
            break;
        }
        *dropped = true;
        dbe_crash_point("start.copy_dropped");
    }
    fileutl_closedir(dir);
    return ok;
}

// --- Second names of the earlier format ------------------------------------------------
// An earlier format kept a container taken away as ".removing.<pid>.<n>" in
// the container's own directory: a name that says not whose it was.

constexpr char kEarlierPrefix[] = ".removing.";
// lost+found keeps such a name's bytes as "<directory>.kept.<pid>.<n>".
constexpr char kKeptInfix[] = ".kept.";

// The "<pid>.<n>" of an earlier format's second name, "" for another name.
std::string earlier_id(const std::string& leaf) {
    // The check takes the prefix without its last dot, followed by two numbers. For
    // ".removing.123.4" the prefix is 10 characters long and the id is "123.4".
    const size_t prefix = sizeof kEarlierPrefix - 1;
    return kxa_db_numbered_name(leaf, std::string(kEarlierPrefix, prefix - 1), 2, "") ? leaf.substr(prefix) : "";
}

// The earlier format's second names in one container directory, and the
// containers there that records name.
struct earlier_names {
    // In the form earlier_id gives, without the prefix.
    std::vector<std::string> ids;
    // Whole container texts such as "00012/abc", not leaves. kxa_db_settle_removals fills them in
    // while it reads the records.
    std::set<std::string> named;
};

// Those of every container directory ("00012") that holds any.
std::map<std::string, earlier_names> find_earlier_names() {
    // A directory gets its entry with the first id found in it, so an empty map means that there
    // are no such names at all and the records need not be read for them.
    std::map<std::string, earlier_names> found;
    for (int i = 0; i < KXA_STORAGE_DIRS; ++i) {
        char dir[8];
        std::snprintf(dir, sizeof dir, "%05d", i);
        fileutl_dir_t* d = fileutl_opendir((std::string(KXA_STORAGE_ROOT) + "/" + dir).c_str());
        if (d == nullptr) {
            continue;
        }
        while (const fileutl_dirent_t* e = fileutl_readdir(d, 0)) {
            if (std::string id = earlier_id(e->d_name); !id.empty()) {
                found[dir].ids.push_back(id);
            }
        }
        fileutl_closedir(d);
    }
    return found;
}

// How many names lost+found keeps of dir's second names: a start cut short
// may have kept some there, and the others are no more tied than they were.
int kept_aside(const std::string& dir) {
    // The prefix is the directory with the infix, as in "00012.kept.", so names kept from other
    // directories do not count. Without a lost+found the count is 0.
    int count = 0;
    const std::string prefix = dir + kKeptInfix;
    if (fileutl_dir_t* d = fileutl_opendir((std::string(KXA_STORAGE_ROOT) + "/lost+found").c_str()); d != nullptr) {
        while (const fileutl_dirent_t* e = fileutl_readdir(d, 0)) {
            count += std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 ? 1 : 0;
        }
        fileutl_closedir(d);
    }
    return count;
}

// Settles the earlier format's second names of the container directory
// dir. A name whose bytes have another name (its container is still there)
// goes. Of the others, one is put back where it can be told whose it is: it
// is the only one in its directory, and the only container there that a
// record names and that is gone is its. Any other is never dropped: its
// bytes go into lost+found. Each step is one unlink or rename, and the count
// of those in lost+found keeps a start cut short deciding as before. The
// directories changed into *changed; false after a message.
bool settle_earlier_names(const std::string& dir, const earlier_names& found, std::set<std::string>* changed) {
    const std::string at = std::string(KXA_STORAGE_ROOT) + "/" + dir;
    auto path_of = [&at](const std::string& id) { return at + "/" + kEarlierPrefix + id; };
    std::vector<std::string> alone;  // the ids of those whose bytes have no other name
    for (const std::string& id : found.ids) {
        const std::string path = path_of(id);
        struct stat st {};
        // lstat looks at the name itself, not at what a symbolic link points to. Names that have
        // vanished or are no regular files are left as they are.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // One link means that this name is all that is left of the bytes, so its fate is decided
        // below. With more links the bytes have another name, and dropping this one loses nothing.
        if (st.st_nlink == 1) {
            alone.push_back(id);
            continue;
        }
        if (nt_unlink(path.c_str()) != 0) {
            say_remove(IMSG_KIND_ERROR, path, errno);
            return false;
        }
        changed->insert(at);
        dbe_crash_point("start.old_dropped");
    }
    std::vector<std::string> gone;
    // A container that a record names but that is not there is a possible owner of the bytes in
    // alone.
    for (const std::string& text : found.named) {
        if (!fileutl_exists((std::string(KXA_STORAGE_ROOT) + "/" + text).c_str())) {
            gone.push_back(text);
        }
    }
    // All three conditions are needed for a sure match. Say two lone names exist and one container
    // is gone: both go to lost+found. If a start ends after the first move, the next finds one
    // lone name and one gone container, but kept_aside gives 1, so the second name is still not
    // taken for that container.
    if (alone.size() == 1 && gone.size() == 1 && kept_aside(dir) == 0) {
        const std::string from = path_of(alone.front());
        const std::string to = std::string(KXA_STORAGE_ROOT) + "/" + gone.front();
        if (nt_rename(from.c_str(), to.c_str()) != 0) {
            say_rename(IMSG_KIND_ERROR, from, to, errno);
            return false;
        }
        imsg_print(IMSG_KIND_WARNING, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_EARLIER_PUT_BACK, from.c_str(),
                   kxa_db_view_home(), to.c_str());
        changed->insert(at);
        dbe_crash_point("start.old_put_back");
        // The one lone name has been used up, so there is nothing left to move into lost+found.
        return true;
    }
    for (const std::string& id : alone) {
        const std::string path = path_of(id);
        char kept[KXA_VPRIV_TEXT_SIZE + 64];
        if (kxa_db_move_into_lost_found(path.c_str(), (dir + kKeptInfix + id).c_str(), kept, sizeof kept) != 0) {
            return false;
        }
        imsg_print(IMSG_KIND_WARNING, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_EARLIER_KEPT, path.c_str(),
                   kxa_db_view_home(), kept);
        // The move takes a name out of one directory and puts it into another; the storage root is
        // listed as well, since lost+found is an entry of it.
        changed->insert({at, KXA_STORAGE_ROOT, std::string(KXA_STORAGE_ROOT) + "/lost+found"});
        dbe_crash_point("start.old_kept");
    }
    return true;
}

}  // namespace

// Copies the fields whose flags are set into *fs and tells whether the status needs writing;
// kesto_db_setattr skips the rewrite on false. It touches no record and no cache.
bool kesto_db_apply_set_attr(tbs_fstat_db_s* fs, const view_set_attr* attr) {
    const uint32_t f = attr->flags;
    if (f & VIEW_SATTR_MODE_HIGH) {
        // The top bit of the mode has a flag of its own and is changed apart from the rest.
        fs->mode = (fs->mode & ~0x80000000u) | (attr->mode & 0x80000000u);
    }
    if (f & VIEW_SATTR_MODE) {
        // Replaces the low 12 bits alone. A mode of 0x800001FF with 0644 asked for becomes
        // 0x800001A4: the top bit stays.
        fs->mode = (fs->mode & ~0xFFFu) | (attr->mode & 0xFFFu);
    }
    if (f & VIEW_SATTR_USID) {
        fs->usid = attr->usid;
    }
    if (f & VIEW_SATTR_GSID) {
        fs->gsid = attr->gsid;
    }
    if (f & VIEW_SATTR_SIZE) {
        fs->size = static_cast<int64_t>(attr->size);
    }
    if (f & VIEW_SATTR_ATIME) {
        fs->atime = attr->atime;
    }
    if (f & VIEW_SATTR_MTIME) {
        fs->mtime = attr->mtime;
    }
    // Changes that also renew the change time. The access time and the top mode bit are not among
    // them, though they count as changes in the result; 0x400 sets no field here but does renew
    // the time.
    constexpr uint32_t kStamps =
        VIEW_SATTR_MODE | VIEW_SATTR_USID | VIEW_SATTR_GSID | VIEW_SATTR_SIZE | VIEW_SATTR_MTIME | 0x400u;
    if (f & kStamps) {
        fs->ctime = kxa_timestamp();
    }
    return (f & (kStamps | VIEW_SATTR_MODE_HIGH | VIEW_SATTR_ATIME)) != 0;
}

// The object whose record can hold the view's changes: obj itself if it is in the view, else its
// cover, made on first use. Null comes with a nonzero *status. Since *status is overwritten at the
// start, callers with an earlier error must not call it, hence their tests of st.
obj_entry* kesto_db_cover_obj(obj_entry* obj, tbs_status_t* status) {
    kxa_ns_services& ns = kxa_ns();
    *status = 0;
    if (kxa_is_view_dbid(ns.obj_dbid(obj))) {
        return obj;
    }
    if (obj_entry* cover = ns.obj_cover(obj); cover != nullptr) {
        return cover;
    }
    const vob_mtype_t kind = ns.obj_mtype(obj);
    tbs_status_t st = 0;
    // Kinds outside this range get no cover: logged, then reported like any other failure below.
    if (kind < VOB_MTYPE_DIR_ELEM || kind > VOB_MTYPE_VOB_KIND_9) {
        log_unexpected_mtype(kind, obj);
        st = TBS_ST_VIEW_UNKNOWN_ERR;
    } else {
        view_vob* vob = ns.obj_vob(obj);
        uint32_t vob_dbid = 0;
        bool made = false;
        // Record, inode, directory record and the entry in the name space succeed or fail
        // together; a failing locate_cover_set fails the transaction too, so no inode stays behind
        // that the name space does not know.
        st = kxa_in_trans(1, [&]() -> tbs_status_t {
            uint32_t inode = 0;
            uint32_t gen = 0;
            const tbs_fstat_db_s fs = cover_fstat(kind);
            tbs_status_t s = kxa_vob_record(vob, &vob_dbid, &made);
            if (s == 0) {
                s = kxa_db_inode_create(vob_dbid, ns.obj_oid(obj), &fs, kind, &inode, &gen);
            }
            if (s == 0 && fs.type == TBS_FTYPE_DIR) {
                s = kxa_db_dir_create(inode);
            }
            return s != 0 ? s : ns.locate_cover_set(obj, inode, gen);
        });
        kxa_vob_record_done(vob, made, vob_dbid, st);
    }
    if (st != 0) {
        if (!silent_status(st)) {
            kxa_utl_say(KXA_UTL_COVER_OBJ, obj_2str(obj), tbs_strerror(st));
        }
        *status = st;
        return nullptr;
    }
    // Asked for again, since locate_cover_set has just tied the new inode to obj.
    return ns.obj_cover(obj);
}

// Makes a view-private object and its name. Unlinking the old object, making the directory's cover
// and creating the object run in transactions of their own, in that order, each if the one before
// went well. An error in a later step therefore does not bring the old object back.
obj_entry* kesto_db_create(view_build_rec* build, obj_entry* dir, const char* name, const tbs_oid_t* oid,
                           const view_set_attr* attr, uint32_t state, int alternative_kind, const char* text,
                           tbs_status_t* status) {
    kxa_ns_services& ns = kxa_ns();
    tbs_status_t st = 0;
    if (holds_object(state)) {
        st = kesto_db_unlink_entry(name, build, dir, state, 1);
    }
    obj_entry* cover = st == 0 ? kesto_db_cover_obj(ns.obj_2elem(dir), &st) : nullptr;
    tbs_timeval_t t{};
    const tbs_timeval_t* vob_time = vob_time_of(dir, &t);
    tbs_fstat_db_s fs = new_fstat(attr);
    const vob_mtype_t kind = alternative_kind ? VOB_MTYPE_ALTERNATIVE : VOB_MTYPE_VIEW_PRIVATE;
    // Bits outside kStoredBits are dropped, the no-object bit among them, so a name that was a
    // white-out now shows its object.
    const uint32_t stored_state = (state & kStoredBits) | KXA_NAME_STATE_BASE;
    uint32_t inode = 0;
    uint32_t gen = 0;
    uint32_t cookie = 0;
    uint32_t vob_dbid = 0;
    bool made = false;
    if (st == 0) {
        st = kxa_in_trans(1, [&]() -> tbs_status_t {
            return create_int(dir, cover, name, oid, &fs, stored_state, kind, text, vob_time, &inode, &gen, &cookie,
                              &vob_dbid, &made);
        });
        kxa_vob_record_done(ns.obj_vob(dir), made, vob_dbid, st);
    }
    obj_entry* obj = nullptr;
    if (st == 0) {
        // After the commit, so that the name space gets no object whose record might still be
        // undone. fs now holds the status that create_int got back from the link.
        obj = ns.locate_activate_view_obj(ns.obj_vob(dir), inode, oid, kind, gen, &fs, &st);
        if (obj != nullptr) {
            st = 0;
            ns.lookup_view_add(name, dir, obj, stored_state, cookie, inode);
        } else if (st == 0) {
            // A null result has to come with an error, or callers would take it for success.
            st = TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    *status = st;
    if (st != 0 && !silent_status(st)) {
        kxa_utl_say(KXA_UTL_CREATE, name, obj_2str(dir), tbs_strerror(st));
    }
    return obj;
}

// Gives target another name, or with a null target makes name a white-out: the no-object bit is
// set and the entry holds dbid 0. An object already under the name is unlinked first, in a
// transaction of its own.
tbs_status_t kesto_db_link(view_build_rec* build, obj_entry* dir, const char* name, obj_entry* target, uint32_t state) {
    kxa_ns_services& ns = kxa_ns();
    tbs_status_t st = 0;
    if (holds_object(state)) {
        st = kesto_db_unlink_entry(name, build, dir, state, 1);
    }
    obj_entry* dcover = st == 0 ? kesto_db_cover_obj(ns.obj_2elem(dir), &st) : nullptr;
    // A VOB object is linked through its cover, which has the inode that the entry can refer to.
    obj_entry* tcover = st == 0 && target != nullptr ? kesto_db_cover_obj(ns.obj_2elem(target), &st) : nullptr;
    tbs_timeval_t t{};
    const tbs_timeval_t* vob_time = vob_time_of(dir, &t);
    const uint32_t stored_state =
        (state & kStoredBits) | KXA_NAME_STATE_BASE | (target == nullptr ? KXA_NAME_STATE_NO_OBJECT : 0);
    if (st == 0) {
        st = kxa_in_trans(1, [&]() -> tbs_status_t {
            tbs_fstat_db_s dir_fs{};
            tbs_fstat_db_s obj_fs{};
            uint32_t cookie = 0;
            const uint32_t tdbid = tcover != nullptr ? ns.obj_dbid(tcover) : 0;
            const tbs_status_t s =
                kxa_db_link(ns.obj_dbid(dcover), name, tdbid, stored_state, &dir_fs, &obj_fs, 0, vob_time, &cookie);
            // The caches change just when the link was made, and with the counts and cookie that
            // it returned, so they agree with the records.
            if (s == 0) {
                if (tcover != nullptr) {
                    ns.fstat_cache_update_obj(tcover, &obj_fs);
                }
                ns.fstat_cache_update_obj(dcover, &dir_fs);
                ns.lookup_view_add(name, dir, tcover, stored_state, cookie, tdbid);
            }
            return s;
        });
    }
    if (st != 0 && !silent_status(st)) {
        char what[64];
        strutl_cpy_buf(what, target != nullptr ? obj_2str(target) : "white-out", sizeof what);
        kxa_utl_say(KXA_UTL_LINK, name, obj_2str(dir), what, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_unlink(view_build_rec* build, obj_entry* dir, const char* name, uint32_t state) {
    // For callers outside a transaction; one that already has a transaction open calls
    // kesto_db_unlink_entry with own_trans 0.
    return kesto_db_unlink_entry(name, build, dir, state, 1);
}

// Takes a name out of a directory, in the caches and in the database. With own_trans 0 the caller
// must be inside a write transaction, as adopt_int and rename_unique_int are.
tbs_status_t kesto_db_unlink_entry(const char* name, view_build_rec* build, obj_entry* dir, uint32_t state,
                                   int own_trans) {
    kxa_ns_services& ns = kxa_ns();
    // Either bit asks for a white-out in place of the entry. A state of base and hijack bits
    // removes the name outright and passes 0 to the cache; with KXA_NAME_STATE_800 the cache gets
    // that bit, the base bit and the no-object bit.
    const bool white_out = (state & (KXA_NAME_STATE_800 | KXA_NAME_STATE_20)) != 0;
    // The cache goes first and the database follows. Should the database part fail, the cached
    // name is invalidated at the end, so that it cannot hide an entry that is still there.
    ns.lookup_view_rm(dir, name, white_out ? (state & kStoredBits) | kWhiteOutBits : 0);
    // A directory without a view object has no names in the database, so there is nothing to
    // unlink.
    obj_entry* dv = ns.obj_2view_obj(dir);
    tbs_status_t st = TBS_ST_NOT_FOUND;
    if (dv != nullptr) {
        tbs_timeval_t t{};
        const tbs_timeval_t* vob_time = vob_time_of(dir, &t);
        auto body = [&] { return unlink_int(name, build, dv, state, white_out, vob_time); };
        st = own_trans ? kxa_in_trans(1, body) : body();
    }
    if (st != 0) {
        // A directory that is not empty is an ordinary answer and is returned without a message.
        if (!silent_status(st) && st != TBS_ST_ENOTEMPTY) {
            kxa_utl_say(KXA_UTL_UNLINK, name, obj_2str(dir), tbs_strerror(st));
        }
        ns.lookup_invalidate(dir, name);
    }
    return st;
}

// Finishes the removals that kesto_db_inode_remove began, once the transaction's outcome is known:
// after a commit the second names go, otherwise the containers get their own names back. It must
// run at the end of each transaction that may have removed containers.
void kxa_db_settle_containers(bool committed) {
    // Whatever fails here leaves the second name, which the next start
    // settles by the records.
    for (const kxa_db_moved_container& moved : kxa_db_g.moved_containers) {
        // Two cases end by dropping the second name: a commit, and a failed transaction whose
        // container went to lost+found, which is first moved back from there. If that move fails,
        // the second name stays. In the remaining case the second name is the only one and is
        // itself renamed back.
        if (committed || !moved.lost.empty()) {
            if (!committed && nt_rename(moved.lost.c_str(), moved.from.c_str()) != 0) {
                say_rename(IMSG_KIND_ERROR, moved.lost, moved.from, errno);
            } else if (nt_unlink(moved.kept.c_str()) != 0 && errno != ENOENT) {
                say_remove(IMSG_KIND_WARNING, moved.kept, errno);
            }
        } else if (nt_rename(moved.kept.c_str(), moved.from.c_str()) != 0) {
            say_rename(IMSG_KIND_ERROR, moved.kept, moved.from, errno);
        }
        dbe_crash_point("removal.settled");
    }
    // Emptied whatever the outcome, or the end of the next transaction would settle these again,
    // perhaps the other way.
    kxa_db_g.moved_containers.clear();
}

// Run at a start, for second names that a process left when it ended before settling them. The
// records decide: a container that a record still names is put back, and otherwise its second name
// goes. It writes no record, just files and directories.
tbs_status_t kxa_db_settle_removals() {
    std::map<std::string, bool> named;  // container text: a record names it
    if (fileutl_dir_t* dir = fileutl_opendir(KXA_REMOVING_DIR); dir != nullptr) {
        while (const fileutl_dirent_t* e = fileutl_readdir(dir, 0)) {
            if (const std::string text = kept_container(e->d_name); !text.empty()) {
                // Unnamed until a record is found that holds this text.
                named[text] = false;
            }
        }
        fileutl_closedir(dir);
    }
    std::map<std::string, earlier_names> earlier = find_earlier_names();
    // With no second name of either format the records are not read, which spares a start the walk
    // through every inode.
    if (named.empty() && earlier.empty()) {
        return 0;
    }
    const tbs_status_t read = kxa_in_trans(0, [&named, &earlier] {
        return read_texts([&named, &earlier](const char* text) {
            if (auto it = named.find(text); it != named.end()) {
                it->second = true;
            }
            // A checked text has its five-character directory in front, the key under which
            // find_earlier_names filed it; a link's target is left out here.
            if (kesto_storage_check_name(text) == 0) {
                const std::string container = text;
                if (auto it = earlier.find(container.substr(0, 5)); it != earlier.end()) {
                    it->second.named.insert(container);
                }
            }
        });
    });
    if (read != 0) {
        return read;
    }
    // A name given back is one rename, after the copies in lost+found went:
    // a start cut short between two steps finds the second name again, and
    // decides as before.
    std::set<std::string> changed;
    if (!named.empty()) {
        changed.insert(KXA_REMOVING_DIR);
    }
    bool lost_changed = false;
    for (const auto& [text, is_named] : named) {
        const std::string kept = kept_name(text);
        const std::string from = std::string(KXA_STORAGE_ROOT) + "/" + text;
        // Put back if a record names the container and it is missing. The other two cases drop the
        // second name: no record names it, so the removal was committed, or the container is in
        // its place and needs no second name.
        if (is_named && !fileutl_exists(from.c_str())) {
            if (!drop_lost_copies(kept, &lost_changed)) {
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
            if (nt_rename(kept.c_str(), from.c_str()) != 0) {
                say_rename(IMSG_KIND_ERROR, kept, from, errno);
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
            changed.insert(from.substr(0, from.rfind('/')));
            dbe_crash_point("start.put_back");
        } else {
            // Already gone is as good as removed.
            if (nt_unlink(kept.c_str()) != 0 && errno != ENOENT) {
                say_remove(IMSG_KIND_ERROR, kept, errno);
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
            dbe_crash_point("start.kept_dropped");
        }
    }
    if (lost_changed) {
        changed.insert(std::string(KXA_STORAGE_ROOT) + "/lost+found");
    }
    // The earlier format's once the records have their containers back.
    for (const auto& [dir, found] : earlier) {
        if (!settle_earlier_names(dir, found, &changed)) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    // The changes reach the disk at the end, each directory once however many names changed in it.
    // A failed sync fails the start.
    for (const std::string& dir : changed) {
        if (!kxa_db_sync_dir(dir.c_str())) {
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    return 0;
}

// Removes an object's container, then its record, inside the caller's write transaction. A null
// path removes the container; otherwise it moves to lost+found and path (size bytes) gets its new
// place. Names and link counts are the caller's business. For a link the text is its target, so no
// file is touched.
tbs_status_t kesto_db_inode_remove(char* path, view_build_rec* build, uint32_t inode, tbs_ftype_t type, size_t size) {
    char text[KXA_VPRIV_TEXT_SIZE];
    if (tbs_status_t st = kxa_db_inode_read_text(inode, text, sizeof text); st != 0) {
        return st;
    }
    // A text that names no container (a damaged record: a bucket, a path
    // that leads out of the storage) is neither removed nor moved: the record
    // stays, and the caller has the status.
    if (type != TBS_FTYPE_LNK && text[0] != '\0') {
        if (tbs_status_t st = kesto_storage_check_name(text); st != 0) {
            return st;
        }
    }
    if (type == TBS_FTYPE_DIR) {
        if (tbs_status_t st = kxa_db_dir_empty(inode); st != 0) {
            return st;
        }
        // A container directory that stays keeps the record: nothing else
        // would lead to it again.
        if (text[0] != '\0') {
            // Above 0 means that the container directory still holds something; below 0 the cause
            // is in errno.
            if (const int removed = kesto_storage_remove_dir(text); removed != 0) {
                return removed > 0 ? TBS_ST_ENOTEMPTY : tbs_errno2status(errno);
            }
        }
    } else if (type != TBS_FTYPE_LNK && text[0] != '\0') {
        char from[KXA_VPRIV_TEXT_SIZE + 4];
        std::snprintf(from, sizeof from, "%s/%s", KXA_STORAGE_ROOT, text);
        // A second name keeps the bytes until the transaction ends: a commit
        // refused or failed leaves the record, and the container it names is
        // put back; a process that ends first leaves it to the next start.
        std::string kept;
        // Before the container is touched, so that from here on the bytes have a name whatever
        // happens next.
        if (tbs_status_t st = keep_container(text, &kept); st != 0) {
            return st;
        }
        if (path != nullptr) {
            if (tbs_status_t st = kesto_db_move_to_lost_found(from, path, size); st != 0) {
                if (!kept.empty()) {
                    nt_unlink(kept.c_str());
                }
                return st;
            }
            if (!kept.empty()) {
                // kxa_db_settle_containers reads this list when the transaction ends. A third
                // field that is not empty tells it that the container is in lost+found.
                kxa_db_g.moved_containers.push_back({from, kept, path});
                dbe_crash_point("removal.taken");
            }
        } else {
            // A removal that worked is put on the list; with any other result the second name goes
            // at once, as there is nothing to settle.
            const tbs_status_t st = kesto_storage_remove(text);
            if (st == 0 && !kept.empty()) {
                kxa_db_g.moved_containers.push_back({from, kept, ""});
                dbe_crash_point("removal.taken");
            } else if (!kept.empty()) {
                nt_unlink(kept.c_str());
            }
            if (st == TBS_ST_EACCES) {
                // In use: the scrubber removes it once it is free, or
                // gives up on it after a day.
                timeval now{};
                rt_get_time(&now);
                const tbs_timeval_t until{static_cast<int32_t>(now.tv_sec + KXA_STRANDED_SECONDS),
                                          static_cast<int32_t>(now.tv_usec)};
                const tbs_status_t marked = kxa_db_mark_inode_stranded(inode, &until);
                if (marked == 0) {
                    kesto_db_sched_scrubber();
                }
                // Marked as stranded counts as success, though the record stays: the scrubber
                // needs it to find the container. The inode must not be deleted below, hence the
                // return.
                return marked;
            }
            if (st != 0) {
                return st;
            }
        }
    }
    // 0 when no build is at work.
    const uint32_t session = build != nullptr ? kxa_ns().build_session(build) : 0;
    return kxa_db_inode_delete(inode, session) == 0 ? 0 : TBS_ST_VIEW_UNKNOWN_ERR;
}

// Deletes an object's container and record by its dbid, without looking for names that lead to it.
// Directories are refused with TBS_ST_ERR.
tbs_status_t kesto_db_delete(obj_entry* obj) {
    kxa_ns_services& ns = kxa_ns();
    const uint32_t dbid = ns.obj_dbid(obj);
    const tbs_status_t st = kxa_in_trans(1, [&]() -> tbs_status_t {
        tbs_fstat_db_s fs{};
        if (tbs_status_t s = kxa_db_inode_read(dbid, nullptr, nullptr, &fs, nullptr, nullptr); s != 0) {
            return s;
        }
        return fs.type == TBS_FTYPE_DIR ? TBS_ST_ERR : kesto_db_inode_remove(nullptr, nullptr, dbid, fs.type, 0);
    });
    return done_with(obj, st, KXA_UTL_DELETE);
}

// Takes a name out of the directory given by VOB uuid and oid, and moves its container to
// lost+found, all by records and without cached objects. On success path holds the new place, or
// stays empty when there was no container to move.
tbs_status_t kesto_db_recover_object(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, const char* name,
                                     size_t size, char* path) {
    if (size > 0) {
        path[0] = '\0';
    }
    uint32_t vob_dbid = 0;
    uint32_t dir = 0;
    tbs_status_t st = kesto_db_vob_read(vob_uuid, 0, nullptr, 0, nullptr, &vob_dbid);
    if (st == 0) {
        st = kesto_db_oid2dbid(vob_dbid, dir_oid, &dir, nullptr, nullptr);
    }
    if (st == 0) {
        st = kxa_in_trans(1, [&]() -> tbs_status_t {
            tbs_fstat_db_s dir_fs{};
            uint32_t obj = 0;
            tbs_status_t s = kxa_db_inode_read(dir, nullptr, nullptr, &dir_fs, nullptr, nullptr);
            if (s == 0) {
                // Deletes the entry without leaving a white-out.
                s = kxa_db_dir_entry_delete(dir, name, 0, &obj);
            }
            if (s == 0 && obj != 0) {
                tbs_fstat_db_s fs{};
                s = kxa_db_inode_read(obj, nullptr, nullptr, &fs, nullptr, nullptr);
                if (s == 0 && fs.type == TBS_FTYPE_DIR && dir_fs.nlink > 0) {
                    --dir_fs.nlink;
                }
                if (s == 0) {
                    s = kesto_db_inode_remove(path, nullptr, obj, fs.type, size);
                }
            }
            if (s == 0) {
                // Done for a name without an object too, since the entry took its share of the
                // size either way.
                dir_fs.size -= int64_t(std::strlen(name)) + KXA_DIR_NAME_OVERHEAD;
                s = kxa_db_inode_rewrite(dir, &dir_fs);
            }
            return s;
        });
    }
    // A name that is not there and a directory that still holds names are answers for the caller,
    // returned without a message.
    if (st != 0 && !silent_status(st) && st != TBS_ST_NOT_FOUND && st != TBS_ST_ENOTEMPTY) {
        kxa_utl_say(KXA_UTL_RECOVER_OBJECT, kxa_id_text(dir_oid).text, name, tbs_strerror(st));
    }
    return st;
}

// Renames a name to the first free one made of name, suffix and, if need be, a number. buffer must
// have room for KXA_RENAME_UNIQUE_SIZE bytes and holds the new name on success.
tbs_status_t kesto_db_rename_unique(obj_entry* dir, const char* name, const char* suffix, char* buffer) {
    kxa_ns_services& ns = kxa_ns();
    tbs_status_t st = 0;
    // snprintf returns the length the whole text needs, so a value of the size or more means that
    // it was cut.
    if (size_t(std::snprintf(buffer, KXA_RENAME_UNIQUE_SIZE, "%s%s", name, suffix)) >= KXA_RENAME_UNIQUE_SIZE) {
        st = TBS_ST_ENAMETOOLONG;
    }
    obj_entry* cover = st == 0 ? kesto_db_cover_obj(ns.obj_2elem(dir), &st) : nullptr;
    tbs_timeval_t t{};
    const tbs_timeval_t* vob_time = vob_time_of(dir, &t);
    if (st == 0) {
        st = kxa_in_trans(1, [&] { return rename_unique_int(dir, cover, name, suffix, buffer, vob_time); });
    }
    if (st != 0) {
        kxa_utl_say(KXA_UTL_UNHIJACK, name, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}

// Turns the view-private directory name in dir into the view's contents of the directory element
// elem: its names move to elem's cover and it goes away. *state is filled by the lookup of the
// name.
tbs_status_t kesto_db_adopt(view_build_rec* build, obj_entry* dir, obj_entry* elem, const char* name, uint32_t* state) {
    kxa_ns_services& ns = kxa_ns();
    tbs_status_t st = 0;
    // elem must be a directory element of a VOB and dir a directory in a VOB, not in the view.
    if (kxa_is_view_dbid(ns.obj_dbid(elem)) || ns.obj_mtype(elem) != VOB_MTYPE_DIR_ELEM ||
        kxa_is_view_dbid(ns.obj_dbid(dir))) {
        st = TBS_ST_ERR;
    } else if (ns.obj_2view_obj(dir) == nullptr) {
        st = TBS_ST_NOT_FOUND;
    }
    tbs_timeval_t t{};
    const tbs_timeval_t* vob_time = vob_time_of(dir, &t);
    uint32_t vdir = 0;
    if (st == 0) {
        st = kesto_db_lookup(dir, name, &vdir, state);
    }
    obj_entry* cover = st == 0 ? kesto_db_cover_obj(elem, &st) : nullptr;
    if (st == 0) {
        st = kxa_in_trans(1, [&] { return adopt_int(build, dir, cover, vdir, name, vob_time); });
    }
    if (st == 0) {
        // The name stood for the view-private directory; a new lookup has to find what is there
        // now.
        ns.lookup_invalidate(dir, name);
    } else if (!silent_status(st)) {
        kxa_utl_say(KXA_UTL_ADOPT, name, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_setattr(obj_entry* obj, const view_set_attr* attr) {
    kxa_ns_services& ns = kxa_ns();
    const uint32_t dbid = ns.obj_dbid(obj);
    const tbs_status_t st = kxa_in_trans(1, [&]() -> tbs_status_t {
        tbs_fstat_db_s fs{};
        tbs_status_t s = kxa_db_inode_read(dbid, nullptr, nullptr, &fs, nullptr, nullptr);
        // Without a change the record is not written, but the cached status is still refreshed
        // from what was read.
        if (s == 0 && kesto_db_apply_set_attr(&fs, attr)) {
            s = kxa_db_inode_rewrite(dbid, &fs);
        }
        if (s == 0) {
            ns.fstat_cache_update_obj(obj, &fs);
        }
        return s;
    });
    if (st != 0 && !silent_status(st)) {
        kxa_utl_say(KXA_UTL_SETATTR, obj_2str(obj), tbs_strerror(st));
    }
    return st;
}

// Gives an object a new oid and the kind that goes with it: view-private outside a build session,
// otherwise one of two build kinds by the lowest build flag. An object without a container gets
// one in the same transaction.
tbs_status_t kesto_db_choid(view_build_rec* build, obj_entry* obj, const tbs_oid_t* new_oid) {
    kxa_ns_services& ns = kxa_ns();
    const uint32_t dbid = ns.obj_dbid(obj);
    const uint32_t session = build != nullptr ? ns.build_session(build) : 0;
    vob_mtype_t kind = VOB_MTYPE_VIEW_PRIVATE;
    if (session != 0) {
        kind = (ns.build_flags(build) & 1) != 0 ? VOB_MTYPE_BUILD_21 : VOB_MTYPE_BUILD_23;
    }
    const tbs_status_t st = kxa_in_trans(1, [&]() -> tbs_status_t {
        char text[KXA_VPRIV_TEXT_SIZE];
        tbs_status_t s = kxa_db_inode_set_oid(dbid, new_oid, kind, session);
        if (s == 0) {
            s = kxa_db_inode_read_text(dbid, text, sizeof text);
        }
        // An existing container keeps its name, although that was made with the old oid; the text
        // in the record is what leads to it.
        if (s == 0 && text[0] == '\0') {
            s = new_container(new_oid, new_oid, "cow", dbid, text);
            if (s == 0) {
                s = kxa_db_inode_write_text(dbid, text);
            }
        }
        return s;
    });
    // On success the object leaves the caches, as the cached one still has the old oid and kind.
    return done_with(obj, st, KXA_UTL_SET_OID);
}

tbs_status_t kesto_db_set_mtype(obj_entry* obj, vob_mtype_t kind) {
    kxa_ns_services& ns = kxa_ns();
    const vob_mtype_t current = ns.obj_mtype(obj);
    tbs_status_t st = 0;
    if (!is_view_private_kind(current) || !is_view_private_kind(kind)) {
        // Logs the kind that is out of place: the present one if that is not view-private, else
        // the one asked for.
        log_unexpected_mtype(is_view_private_kind(current) ? kind : current, obj);
        st = TBS_ST_VIEW_UNKNOWN_ERR;
    } else {
        const uint32_t dbid = ns.obj_dbid(obj);
        // The null oid leaves the object's identity alone; just the kind is meant to change.
        st = kxa_in_trans(1, [&] { return kxa_db_inode_set_oid(dbid, nullptr, kind, 0); });
    }
    if (st == 0) {
        // Changed after the commit, so a failed transaction leaves the cached kind in step with
        // the record.
        ns.obj_set_mtype(obj, kind);
    } else if (!silent_status(st)) {
        kxa_utl_say(KXA_UTL_SET_OID, obj_2str(obj), tbs_strerror(st));
    }
    return st;
}

// Marks a list of derived objects as unshareable in one transaction: the first failure ends it for
// all of them.
tbs_status_t kesto_db_dos_to_unshareable(const uint32_t* dbids, int count) {
    // Remembers which object the message should name. The first one stands in for a failure before
    // the loop, and 0 for an empty list.
    uint32_t at = count > 0 ? dbids[0] : 0;
    const tbs_status_t st = kxa_in_trans(1, [&]() -> tbs_status_t {
        for (int i = 0; i < count; ++i) {
            at = dbids[i];
            if (tbs_status_t s = kxa_db_inode_set_oid(dbids[i], nullptr, VOB_MTYPE_UNSHAREABLE, 0); s != 0) {
                return s;
            }
        }
        return tbs_status_t(0);
    });
    if (st != 0 && !silent_status(st)) {
        kxa_utl_say(KXA_UTL_DOS_TO_UNSHAREABLE, static_cast<unsigned>(at), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_readlink(obj_entry* obj, size_t size, char* buffer) {
    const uint32_t dbid = kxa_ns().obj_dbid(obj);
    const tbs_status_t st = kxa_in_trans(0, [&] { return kxa_db_inode_read_text(dbid, buffer, size); });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_ESTALE) {
        kxa_utl_say(KXA_UTL_READLINK, obj_2str(obj), tbs_strerror(st));
    }
    return st;
}

// The path of an object's container. Success with an empty path means that the object has none, so
// callers must look at both the status and the text.
tbs_status_t kesto_db_cltxt_name(obj_entry* obj, size_t size, char* path) {
    const uint32_t dbid = kxa_ns().obj_dbid(obj);
    const tbs_status_t st = kxa_in_trans(0, [&]() -> tbs_status_t {
        if (size > 0) {
            path[0] = '\0';
        }
        tbs_fstat_db_s fs{};
        char text[KXA_VPRIV_TEXT_SIZE];
        tbs_status_t s = kxa_db_inode_read(dbid, nullptr, nullptr, &fs, nullptr, nullptr);
        if (s == 0) {
            s = kxa_db_inode_read_text(dbid, text, sizeof text);
        }
        if (s != 0 || text[0] == '\0') {
            return s;
        }
        // The driver opens this path as it is: a link's target, or a text
        // that names no container, must not become one.
        if (fs.type == TBS_FTYPE_LNK) {
            return TBS_ST_EINVAL;
        }
        if (s = kesto_storage_check_name(text); s != 0) {
            return s;
        }
        // A path that was cut is emptied again, since a shortened one could name another file.
        if (size_t(std::snprintf(path, size, "%s/%s", KXA_STORAGE_ROOT, text)) >= size) {
            if (size > 0) {
                path[0] = '\0';
            }
            return TBS_ST_ENAMETOOLONG;
        }
        return tbs_status_t(0);
    });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_ESTALE) {
        kxa_utl_say(KXA_UTL_CLTXT, obj_2str(obj), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_dir_empty(obj_entry* obj) {
    const uint32_t dbid = kxa_ns().obj_dbid(obj);
    // The status itself is the answer, so nothing is printed.
    return kxa_in_trans(0, [&] { return kxa_db_dir_empty(dbid); });
}

// One chunk of a directory's names, in the form names_of reads: cookie 0 starts, the cookie of the
// last entry goes on, and *end tells when there are no more.
tbs_status_t kesto_db_readdir(obj_entry* dir, uint32_t cookie, void* buffer, size_t size, size_t* length, int* end) {
    const uint32_t dbid = kxa_ns().obj_dbid(dir);
    const tbs_status_t st = kxa_in_trans(0, [&] { return kxa_db_readdir(dbid, cookie, buffer, size, length, end); });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY) {
        kxa_utl_say(KXA_UTL_READDIR, obj_2str(dir), tbs_strerror(st));
    }
    return st;
}
