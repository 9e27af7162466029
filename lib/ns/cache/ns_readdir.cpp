/*
 * Keeps the merged listing of each directory that has been read and serves directory reads and
 * name queries from it. A listing has two halves, names from the VOB and names from the view
 * database, held together in one cookie-ordered list with one name hash per half. A read takes the
 * listing off the LRU list, fills the halves not yet complete, lets cm_name settle names found in
 * both, copies records out and links the listing back at the front. Changes to the view database
 * clear flags or entries, so the next read repairs the listing. All of this relies on ns_lock.
 */
#include "lib/ns/cache/ns_readdir.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/tavo/tbs_product.h"

// The size is charged as READDIR_ROOT_SIZE per root plus READDIR_ENTRY_SIZE and the name length
// per entry. Charging and releasing must use the same formula, or the assertion in
// readdir_cache_flush fails.
readdir_cache_stats_t readdir_cache_stats;
// Capacity in the units of readdir_cache_stats.size. It is enforced only at the end of
// readdir_load, so names added between two loads can take the cache past it for a while.
uint32_t readdir_max;

// An entry sits on the root's list and in exactly one of the two hashes. A name occurs at most
// once per half but may occur in both, and such a pair has to be reconciled.
struct readdir_entry {
    readdir_entry* next;
    uint32_t dbid;  // 0: a view-database name without object
    // Doubles as the sort key, the resume position of a reader and the mark of the half the entry
    // belongs to, so it must not change while the entry is linked.
    uint32_t cookie;
    // Holds the VIEW_NAME_STATE bits together with kVisible and kEclipsed; with neither of those
    // two set, the entry is undecided.
    uint32_t state;
    std::string name;
};

struct readdir_root {
    obj_entry* obj;  // one reference
    readdir_root* lru_next;
    readdir_root* lru_prev;
    // False while a caller of readdir_load works on the root. This is what keeps the eviction loop
    // there from disposing of a listing in use.
    bool lru_linked;
    std::unordered_map<std::string, readdir_entry*> view_hash;
    std::unordered_map<std::string, readdir_entry*> vob_hash;
    readdir_entry* list;  // ascending cookies
    // The two COMPLETE bits say which halves can be relied on; READDIR_SETTLED says no change has
    // been noted since the last reconcile began.
    uint32_t flags;
    // Counts entries freed: a walk that let the view database run (which
    // may remove entries through readdir_view_rm) sees whether its entry
    // may be gone.
    uint32_t removals;
};

namespace {

// The visible one of two entries of the same name, and the eclipsed one.
constexpr uint32_t kVisible = 0x8000;
constexpr uint32_t kEclipsed = 0x2;
// State bits that may be copied into the flags of an extended record. The mask covers bits 0 to 9
// and 16 to 20, so kEclipsed (bit 1) reaches the reader while kVisible (bit 15) stays internal.
constexpr uint32_t kExtStateMask = 0x1F03FF;
constexpr uint32_t kExtNoDetails = 0x8;
constexpr uint32_t kExtViewDir = 0x1;
constexpr size_t kDbReadBuffer = 4096;

// Most recently used first.
readdir_root* lru_head;
// Least recently used root, the first to go when the cache is over its capacity.
readdir_root* lru_tail;

// VOB positions have to stay below READDIR_VIEW_COOKIE_BASE and view cookies at or above it;
// nothing else tells the halves apart.
bool is_view_entry(const readdir_entry* e) { return e->cookie >= READDIR_VIEW_COOKIE_BASE; }

void log_readdir_unexpected_mtype(obj_entry* obj) {
    tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_UNEXPECTED_MTYPE, __FILE__, __LINE__, nullptr,
                      long(obj->mtype), obj_2str(obj));
}

// A missing neighbour means the root is at an end of the list, and then lru_head or lru_tail is
// updated in its place.
void lru_unlink(readdir_root* root) {
    PFM_ASSERT(root->lru_linked);
    (root->lru_prev != nullptr ? root->lru_prev->lru_next : lru_head) = root->lru_next;
    (root->lru_next != nullptr ? root->lru_next->lru_prev : lru_tail) = root->lru_prev;
    root->lru_next = root->lru_prev = nullptr;
    root->lru_linked = false;
}

void lru_link_front(readdir_root* root) {
    PFM_ASSERT(!root->lru_linked);
    root->lru_prev = nullptr;
    root->lru_next = lru_head;
    (lru_head != nullptr ? lru_head->lru_prev : lru_tail) = root;
    lru_head = root;
    root->lru_linked = true;
}

std::unordered_map<std::string, readdir_entry*>& hash_of(readdir_root* root, const readdir_entry* e) {
    return is_view_entry(e) ? root->view_hash : root->vob_hash;
}

readdir_entry* find(std::unordered_map<std::string, readdir_entry*>& hash, const char* name) {
    auto it = hash.find(name);
    return it != hash.end() ? it->second : nullptr;
}

// Frees an entry already unlinked from the list; its hash slot goes only
// when it points to this very entry.
void free_readdir_entry(readdir_root* root, readdir_entry* e) {
    // The half follows from the cookie. The identity test matters because the slot of this name
    // may already belong to a newer entry, which must stay findable.
    auto& hash = hash_of(root, e);
    if (auto it = hash.find(e->name); it != hash.end() && it->second == e) {
        hash.erase(it);
    }
    // The charge depends on the name, so it is returned before the entry is deleted.
    readdir_cache_stats.size -= READDIR_ENTRY_SIZE + uint32_t(e->name.size());
    ++root->removals;
    delete e;
}

// Frees every entry of one half (view or VOB).
void clear_half(readdir_root* root, bool view) {
    // p addresses the link that leads to the current entry. After a removal it stays where it is,
    // because that link now leads to the next candidate.
    readdir_entry** p = &root->list;
    while (*p != nullptr) {
        readdir_entry* e = *p;
        if (is_view_entry(e) == view) {
            *p = e->next;
            free_readdir_entry(root, e);
        } else {
            p = &e->next;
        }
    }
}

// Inserts (name, dbid, cookie, state) in cookie order. An entry of the same
// cookie and name is kept (taking the new id and state); another entry of
// the half with the same name goes. Null when no memory is left.
readdir_entry* add_entry(readdir_root* root, const char* name, uint32_t dbid, uint32_t cookie, uint32_t state) {
    // Stops at the first entry whose cookie is not below the new one, so p is the link to insert
    // at.
    readdir_entry** p = &root->list;
    while (*p != nullptr && (*p)->cookie < cookie) {
        p = &(*p)->next;
    }
    if (*p != nullptr && (*p)->cookie == cookie && (*p)->name == name) {
        readdir_entry* e = *p;
        // An identical entry leaves the listing settled. A changed one brings a state without a
        // verdict or another object, so the pair must be decided again.
        if (e->state != state || e->dbid != dbid) {
            e->state = state;
            e->dbid = dbid;
            root->flags &= ~READDIR_SETTLED;
        }
        return e;
    }
    auto* e = new (std::nothrow) readdir_entry{nullptr, dbid, cookie, state, name};
    if (e == nullptr) {
        tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_MALLOC, __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    auto& hash = hash_of(root, e);
    if (readdir_entry* old = find(hash, name); old != nullptr) {
        // A name appears once per half: the older entry is stale.
        for (readdir_entry** q = &root->list; *q != nullptr; q = &(*q)->next) {
            if (*q == old) {
                *q = old->next;
                break;
            }
        }
        free_readdir_entry(root, old);
        // p may have pointed past the old entry: find the place again.
        p = &root->list;
        // With cookies 3, 5 and 9, and cookie 7 arriving for the name held at 5, p was the next
        // field of the entry just freed. Walking from the head ends at the link of 3, and 7 goes
        // in before 9.
        while (*p != nullptr && (*p)->cookie < cookie) {
            p = &(*p)->next;
        }
    }
    e->next = *p;
    *p = e;
    // Done after the stale entry has gone, so the slot is left pointing to the new one.
    hash[e->name] = e;
    readdir_cache_stats.size += READDIR_ENTRY_SIZE + uint32_t(e->name.size());
    // The new entry may lack a verdict and may have a twin in the other half, so the next
    // reconcile must walk the list again.
    root->flags &= ~READDIR_SETTLED;
    return e;
}

// Kinds a listing can be loaded for. The file version kinds pass here but not in
// readdir_reconcile, so they can be listed only in history mode, where reconciling is skipped.
bool listable(vob_mtype_t m) {
    return m == VOB_MTYPE_DIR_VERSION || m == VOB_MTYPE_FILE_VERSION || m == VOB_MTYPE_FILE_VERSION_2 ||
           obj_mtype_view_private(m);
}

// The root of dir, taken off the LRU list for the caller, with both halves
// read. The caller links it again (lru_link_front) when done.
readdir_root* readdir_load(obj_entry* dir, tbs_status_t* status) {
    ++readdir_cache_stats.requests;
    readdir_root* root = dir->readdir_list;
    if (root != nullptr) {
        // Taken off first, so that the eviction at the end of this function cannot choose the root
        // being returned. Each way out must link it again, or it could never be evicted.
        lru_unlink(root);
        // A hit needs both halves; a root with one half marked unread counts as a request only.
        if ((root->flags & (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE)) ==
            (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE)) {
            ++readdir_cache_stats.hits;
        }
    } else {
        root = new (std::nothrow) readdir_root{};
        if (root == nullptr) {
            tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_MALLOC, __FILE__, __LINE__, nullptr);
            *status = TBS_ST_VIEW_UNKNOWN_ERR;
            return nullptr;
        }
        root->view_hash.reserve(100);
        root->vob_hash.reserve(100);
        root->obj = dir;
        // The listing keeps its directory object referenced for as long as it exists;
        // readdir_dispose gives the reference back.
        obj_inc_ref(dir);
        dir->readdir_list = root;
        readdir_cache_stats.size += READDIR_ROOT_SIZE;
        ++readdir_cache_stats.count;
    }
    // A failed load leaves the root attached to its directory and linked again. The COMPLETE bits
    // are set only at the very end, so the next load repeats whatever half was not complete
    // before.
    auto fail = [&](tbs_status_t st) -> readdir_root* {
        lru_link_front(root);
        *status = st;
        return nullptr;
    };
    if (!listable(dir->mtype)) {
        log_readdir_unexpected_mtype(dir);
        return fail(TBS_ST_VIEW_UNKNOWN_ERR);
    }
    // The VOB half.
    if (!obj_dbid_is_view(dir->dbid) && (root->flags & READDIR_VOB_COMPLETE) == 0) {
        std::vector<kxa_sub_ver_entry> entries;
        const tbs_status_t st = KXAgent_Metadata::readdir_obj(&dir->vob->uuid, dir->dbid, &entries);
        // Not found counts as an empty directory; other failures end the load before the old
        // entries are touched.
        if (st != 0 && st != KXA_ST_NOT_FOUND) {
            return fail(TBS_ST_ERR);
        }
        // Entries may remain from before an invalidation, which clears flags but keeps the
        // entries. They go now, so that names no longer in the VOB do not survive the refill.
        clear_half(root, false);
        for (const kxa_sub_ver_entry& e : entries) {
            // The position in the VOB directory becomes the cookie, which puts these names ahead
            // of the view's in the list.
            if (add_entry(root, e.name, e.elem_node, e.position, VIEW_NAME_STATE_IN_VOB) == nullptr) {
                clear_half(root, false);
                return fail(TBS_ST_VIEW_UNKNOWN_ERR);
            }
        }
    }
    // The view half: the names the view database links under the
    // directory's view-private counterpart.
    obj_entry* vdir = obj_2view_obj(dir);
    // Null when the directory has no view-private counterpart, that is, no names of the view's
    // own. The view half is then simply empty and is still marked complete below.
    if (vdir != nullptr && (root->flags & READDIR_VIEW_COMPLETE) == 0) {
        clear_half(root, true);
        alignas(4) char buffer[kDbReadBuffer];
        // The database returns the names in batches; the cookie of the last record read tells it
        // where to resume.
        uint32_t cookie = 0;
        int end = 0;
        while (end == 0) {
            size_t length = 0;
            const tbs_status_t st = kesto_db_readdir(vdir, cookie, buffer, sizeof buffer, &length, &end);
            if (st != 0) {
                clear_half(root, true);
                return fail(st);
            }
            // An empty batch ends the reading even when the database has not reported the end,
            // since the cookie would not move on.
            if (length == 0) {
                break;
            }
            for (size_t off = 0; off + KXA_READDIR_ENTRY_HEAD <= length;) {
                view_db_readdir_entry rec{};
                // The head is copied out because records follow each other in a character buffer
                // and are not read in place.
                std::memcpy(&rec, buffer + off, KXA_READDIR_ENTRY_HEAD);
                const char* name = buffer + off + KXA_READDIR_ENTRY_HEAD;
                const size_t size = kxa_db_entry_size(KXA_READDIR_ENTRY_HEAD, rec.name_len);
                if (off + size > length || name[rec.name_len] != '\0') {
                    break;  // a record that does not fit its batch is not read
                }
                off += size;
                // Advanced before the record is judged, so that a record skipped below is not
                // fetched again with the next batch.
                cookie = rec.cookie;
                uint32_t dbid = rec.dbid;
                // The record names an object of a VOB, which may have vanished since. Locating it
                // proves that it still exists and supplies the dbid to list.
                if (dbid != 0 && obj_mtype_coverable(rec.mtype)) {
                    tbs_status_t lst = 0;
                    obj_entry* covered = locate_dbid(dir->vob, dbid, 0, &lst);
                    if (covered == nullptr) {
                        imsg_print(IMSG_KIND_WARNING, _ns_ns_msg_table_adr(), NS_MSG_COVER_FETCH, obj_2str(dir), name,
                                   tbs_strerror(lst));
                        // A stale object will not come back, so its name is removed from the view
                        // database as well. For other errors the name is only left out of this
                        // listing.
                        if (lst == TBS_ST_ESTALE) {
                            imsg_print(IMSG_KIND_WARNING, _ns_ns_msg_table_adr(), NS_MSG_STALE_WHITE_OUT, long(dbid),
                                       name, obj_2str(dir));
                            if (tbs_status_t ust = kesto_db_unlink(nullptr, dir, name, 0); ust != 0) {
                                clear_half(root, true);
                                return fail(ust);
                            }
                        }
                        continue;
                    }
                    dbid = covered->dbid;
                    obj_free(covered);
                } else if (dbid != 0 && !obj_mtype_view_private(rec.mtype)) {
                    tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_UNEXPECTED_MTYPE, __FILE__,
                                      __LINE__, nullptr, long(rec.mtype), name);
                    continue;
                }
                // The record's cookie must be a view cookie, or the entry would land in the VOB
                // hash and clear_half(root, true) would miss it.
                if (add_entry(root, name, dbid, rec.cookie, rec.state) == nullptr) {
                    clear_half(root, true);
                    return fail(TBS_ST_VIEW_UNKNOWN_ERR);
                }
            }
        }
    }
    // Both bits are set even when one half does not apply to this directory; complete then means
    // that there is nothing more to read.
    root->flags |= READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE;
    // Evicts from the old end. Say the capacity is 1000, this listing takes 1500 and two others
    // 300 each: both others go, the list is empty and the loop stops at 1500, still over capacity.
    // A single large listing is therefore kept.
    while (readdir_cache_stats.size > readdir_max && lru_tail != nullptr) {
        readdir_dispose(lru_tail);
        ++readdir_cache_stats.ejects;
    }
    *status = 0;
    return root;
}

// Settles which of two entries of the same name is visible (cm_name
// decides); every other entry is visible.
tbs_status_t readdir_reconcile(readdir_root* root) {
    obj_entry* dir = root->obj;
    const vob_mtype_t m = dir->mtype;
    if (!(m == VOB_MTYPE_DIR_VERSION || obj_mtype_view_private(m))) {
        log_readdir_unexpected_mtype(dir);
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    while ((root->flags & READDIR_SETTLED) == 0) {
        // Set before the walk, as a tripwire: anything cm_name causes that changes this listing
        // through add_entry or readdir_invalidate_name clears it, and the test after the call
        // notices.
        root->flags |= READDIR_SETTLED;
        for (readdir_entry* e = root->list; e != nullptr; e = e->next) {
            if (is_view_entry(e)) {
                // VOB entries come first in the list, so a view entry with a twin normally has its
                // verdict by now. One still without a verdict has no rival and becomes visible.
                if ((e->state & (kVisible | kEclipsed)) == 0) {
                    e->state |= kVisible;
                }
                continue;
            }
            readdir_entry* twin = find(root->view_hash, e->name.c_str());
            if (twin == nullptr) {
                e->state |= kVisible;
                continue;
            }
            // Pairs decided in an earlier pass are skipped, so a restart after a change calls
            // cm_name only for those still open.
            if ((e->state & (kVisible | kEclipsed)) != 0 && (twin->state & (kVisible | kEclipsed)) != 0) {
                continue;
            }
            e->state &= ~(kVisible | kEclipsed);
            twin->state &= ~(kVisible | kEclipsed);
            tbs_status_t st = 0;
            // cm_name may cause the entry to be freed, so the name must outlive it.
            const std::string name = e->name;
            name_entry* nep =
                cm_name(dir, nullptr, name.c_str(), e->dbid, twin->dbid,
                        (e->state & VIEW_NAME_STATE_IN_VOB) | (twin->state & VIEW_NAME_STATE_DB_BITS), &st);
            if (nep == nullptr) {
                imsg_print(IMSG_KIND_ERROR, _ns_ns_msg_table_adr(), NS_MSG_LOOKUP_FAILED, name.c_str(), obj_2str(dir),
                           tbs_strerror(st));
                // Takes the mark back, so that the next read tries the undecided pair again
                // instead of trusting a half-finished walk.
                root->flags &= ~READDIR_SETTLED;
                return st;
            }
            // Copied because nep is released before the verdict is applied.
            const uint32_t state = nep->state;
            lookup_nep_free(nep);
            if ((root->flags & READDIR_SETTLED) == 0) {
                // Deciding changed the view database and with it this
                // listing (its entries may be gone): walk it again.
                break;
            }
            // The view's entry wins when the decided name came from the view; the VOB entry wins
            // otherwise. Exactly one of the two becomes visible.
            if ((state & VIEW_NAME_STATE_FROM_VIEW) != 0) {
                twin->state |= kVisible;
                e->state |= kEclipsed;
            } else {
                twin->state |= kEclipsed;
                e->state |= kVisible;
            }
            twin->state |= state & VIEW_NAME_STATE_ECLIPSED;
        }
    }
    return 0;
}

uint32_t put_u32(char* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
    return v;
}

// Layout: file id at 0, cookie at 4, record length at 8, name length at 10, name from 12. The
// caller has checked that the whole record fits. Zeroing it first terminates the name and keeps
// old buffer contents out of the padding.
void put_dirent(char* out, uint32_t fileid, uint32_t cookie, const char* name) {
    const uint16_t namlen = uint16_t(std::strlen(name));
    const uint16_t reclen = uint16_t(view_dirent_reclen(namlen));
    std::memset(out, 0, reclen);
    put_u32(out, fileid);
    put_u32(out + 4, cookie);
    std::memcpy(out + 8, &reclen, sizeof reclen);
    std::memcpy(out + 10, &namlen, sizeof namlen);
    std::memcpy(out + 12, name, namlen);
}

// Fields left unset go out as zero, so a record without a selected version has a nil ver_oid and a
// ver_mtype of 0.
struct ext_fields {
    uint32_t fileid = 0;
    uint32_t cookie = 0;
    uint32_t flags = 0;
    uint32_t rule = 0;
    tbs_oid_t oid{};
    uint32_t mtype = 0;
    tbs_oid_t ver_oid{};
    uint32_t ver_mtype = 0;
};

// Each oid takes 16 bytes, at 16 to 31 and 36 to 51, with its kind right after it; the name length
// is at 56 and the name from 58. No record length is stored, so a reader must compute it from the
// name length.
void put_dirent_ext(char* out, const ext_fields& f, const char* name) {
    const uint16_t namlen = uint16_t(std::strlen(name));
    std::memset(out, 0, view_dirent_ext_reclen(namlen));
    put_u32(out, f.fileid);
    put_u32(out + 4, f.cookie);
    put_u32(out + 8, f.flags);
    put_u32(out + 12, f.rule);
    std::memcpy(out + 16, &f.oid, sizeof f.oid);
    put_u32(out + 32, f.mtype);
    std::memcpy(out + 36, &f.ver_oid, sizeof f.ver_oid);
    put_u32(out + 52, f.ver_mtype);
    std::memcpy(out + 56, &namlen, sizeof namlen);
    std::memcpy(out + 58, name, namlen);
}

// The oids of "." or "..": a VOB directory outside history mode as its
// element and itself as the selected version; otherwise itself alone.
void describe_dir(obj_entry* obj, int hm, ext_fields* f) {
    if (!obj_isa_view_obj(obj) && hm == 0) {
        // Borrowed: the accessor takes no reference, so there is nothing to release here.
        obj_entry* elem = obj_2elem(obj);
        f->oid = elem->oid;
        f->mtype = elem->mtype;
        f->ver_oid = obj->oid;
        f->ver_mtype = obj->mtype;
    } else {
        f->oid = obj->oid;
        f->mtype = obj->mtype;
    }
}

}  // namespace

tbs_status_t readdir_cache_init(uint32_t capacity) {
    // Only resets the pointers and frees nothing, so it must run before the first listing is made.
    lru_head = lru_tail = nullptr;
    readdir_max = capacity;
    return 0;
}

// Reaches roots through the LRU list only. It must not run between a readdir_load and the matching
// lru_link_front, or the root in use would be missed and the assertion would fail.
void readdir_cache_flush() {
    while (lru_head != nullptr) {
        readdir_dispose(lru_head);
        ++readdir_cache_stats.flushes;
    }
    PFM_ASSERT(readdir_cache_stats.size == 0 && readdir_cache_stats.count == 0);
}

void readdir_dispose(readdir_root* root) {
    // Tolerates a root that is off the list as well as a linked one.
    if (root->lru_linked) {
        lru_unlink(root);
    }
    while (readdir_entry* e = root->list) {
        root->list = e->next;
        free_readdir_entry(root, e);
    }
    obj_entry* dir = root->obj;
    // Cleared before the reference is dropped, so the object, which stays cached, never points to
    // a deleted listing.
    dir->readdir_list = nullptr;
    obj_free(dir);
    readdir_cache_stats.size -= READDIR_ROOT_SIZE;
    --readdir_cache_stats.count;
    delete root;
}

// Answers from the cache without loading anything. The result tells which halves were consulted: a
// bit set there with the matching dbid left untouched means that half does not have the name. The
// dbids are written only on a match and the state is or-ed in, so the caller must initialise all
// three.
uint32_t readdir_lookup_name(obj_entry* dir, const char* name, uint32_t* elem_dbid, uint32_t* view_dbid,
                             uint32_t* state) {
    ++readdir_cache_stats.requests;
    readdir_root* root = dir->readdir_list;
    if (root == nullptr || (root->flags & (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE)) == 0) {
        return 0;
    }
    // One complete half is enough for a hit here, unlike in readdir_load.
    ++readdir_cache_stats.hits;
    if ((root->flags & READDIR_VOB_COMPLETE) != 0) {
        if (readdir_entry* e = find(root->vob_hash, name); e != nullptr) {
            *elem_dbid = e->dbid;
            *state |= e->state & VIEW_NAME_STATE_IN_VOB;
        }
    }
    if ((root->flags & READDIR_VIEW_COMPLETE) != 0) {
        if (readdir_entry* e = find(root->view_hash, name); e != nullptr) {
            *view_dbid = e->dbid;
            *state |= e->state & VIEW_NAME_STATE_DB_BITS;
        }
    }
    return root->flags & (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE);
}

// In which, 0x2 marks the VOB half unread and 0x1 the view half. Entries stay in place, so a walk
// in progress keeps its pointers; the next readdir_load clears and refills the half.
void readdir_invalidate_name(obj_entry* dir, const char* name, uint32_t which) {
    readdir_root* root = dir->readdir_list;
    if (root == nullptr) {
        return;
    }
    if ((which & 0x2) != 0) {
        root->flags &= ~READDIR_VOB_COMPLETE;
    }
    if ((which & 0x1) != 0) {
        root->flags &= ~READDIR_VIEW_COMPLETE;
    }
    root->flags &= ~READDIR_SETTLED;
    // A given name loses its verdict in both halves, since the pair is decided as one. An empty
    // name stands for the whole directory and resets each entry.
    if (name[0] != '\0') {
        for (auto* hash : {&root->view_hash, &root->vob_hash}) {
            if (readdir_entry* e = find(*hash, name); e != nullptr) {
                e->state &= ~(kVisible | kEclipsed);
            }
        }
    } else {
        for (readdir_entry* e = root->list; e != nullptr; e = e->next) {
            e->state &= ~(kVisible | kEclipsed);
        }
    }
    ++readdir_cache_stats.flushes;
}

tbs_status_t readdir_view_add(obj_entry* dir, uint32_t dbid, const char* name, uint32_t cookie, uint32_t state) {
    readdir_root* root = dir->readdir_list;
    // Without a listing there is nothing to keep up to date; a later load reads the name from the
    // view database.
    if (root == nullptr) {
        return 0;
    }
    // Also done when the view half is not complete, which is harmless, as the next load clears
    // that half before reading it.
    readdir_entry* e = add_entry(root, name, dbid, cookie, state);
    if (e == nullptr) {
        return TBS_ST_ERR;
    }
    if (readdir_entry* twin = find(root->vob_hash, name); twin != nullptr) {
        // The view database may call this inside its own transaction, where
        // deciding between the two (which may read or write the view
        // database) cannot run: the pair is settled at the next read.
        e->state &= ~(kVisible | kEclipsed);
        twin->state &= ~(kVisible | kEclipsed);
        root->flags &= ~READDIR_SETTLED;
    }
    return 0;
}

void readdir_view_rm(obj_entry* dir, const char* name, uint32_t state) {
    readdir_root* root = dir->readdir_list;
    if (root == nullptr || root->list == nullptr ||
        (root->flags & (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE)) == 0) {
        return;
    }
    readdir_entry* e = find(root->view_hash, name);
    if (e == nullptr) {
        return;
    }
    // With a VOB twin, or with database state bits given, removing the entry is not enough,
    // because what the name now means must be read again. The view half is marked unread instead
    // and the entry stays until the next load.
    if ((state & VIEW_NAME_STATE_DB_BITS) != 0 || find(root->vob_hash, name) != nullptr) {
        readdir_invalidate_name(dir, name, 0x1);
        return;
    }
    for (readdir_entry** p = &root->list; *p != nullptr; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            // No verdict depended on this entry, so READDIR_SETTLED stays set. A walk in progress
            // learns of the removal only through the removals counter.
            free_readdir_entry(root, e);
            return;
        }
    }
    // Reached only when the hash knew an entry that the list does not contain.
    tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_HASH_FREE, __FILE__, __LINE__, nullptr);
}

// Finds the name of obj in dir by dbid, from the cheapest source at hand: a complete cached
// listing, the view database's parent record for a view directory, or a direct read of the VOB
// directory. It does not build a listing.
tbs_status_t ns_readdir_get_parent_name(obj_entry* dir, obj_entry* obj, size_t len, char* name) {
    ++readdir_cache_stats.requests;
    std::string found;
    bool have = false;
    readdir_root* root = dir->readdir_list;
    if (root != nullptr && (root->flags & (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE)) ==
                               (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE)) {
        ++readdir_cache_stats.hits;
        // The first match in cookie order is taken, so a VOB name comes before a view name for the
        // same dbid.
        for (readdir_entry* e = root->list; e != nullptr && !have; e = e->next) {
            if (e->dbid == obj->dbid) {
                found = e->name;
                have = true;
            }
        }
    } else if (obj_isa_view_obj(dir)) {
        uint32_t parent = 0;
        char buf[KXA_DB_PARENT_NAME_SIZE + 1] = {};
        // The database reports the object's parent on its own terms, so the answer counts only
        // when that parent is dir.
        if (kesto_db_find_parent(obj, &parent, buf) == 0 && parent == dir->dbid) {
            found = buf;
            have = true;
        }
    } else {
        std::vector<kxa_sub_ver_entry> entries;
        const tbs_status_t st = KXAgent_Metadata::readdir_obj(&dir->vob->uuid, dir->dbid, &entries);
        if (st != 0 && st != KXA_ST_NOT_FOUND) {
            return TBS_ST_ERR;
        }
        for (const kxa_sub_ver_entry& e : entries) {
            if (e.elem_node == obj->dbid) {
                found = e.name;
                have = true;
                break;
            }
        }
    }
    if (!have) {
        return TBS_ST_NOT_FOUND;
    }
    // The terminator needs a byte too: a name of 8 characters requires len to be at least 9.
    if (found.size() >= len) {
        return TBS_ST_ENAMETOOLONG;
    }
    std::memcpy(name, found.c_str(), found.size() + 1);
    return 0;
}

tbs_status_t ns_readdir(view_fhandle_t* fh, uint32_t cookie, uint32_t len, uint32_t* next_cookie, uint32_t* bytes,
                        int* eof, char* buffer) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_readdir", "ns_readdir");
    ns_lock_guard hold;
    int hm = 0;
    tbs_status_t st = 0;
    // Comes with a reference, which each return below has to drop.
    obj_entry* dir = locate_validate_fhandle(fh, &hm, &st);
    if (dir == nullptr) {
        return st;
    }
    view_vstat_t vstat{};
    // Only the status is used: a directory whose attributes cannot be obtained is not listed.
    if ((st = fstat_vstat(dir, hm, &vstat)) != 0) {
        obj_free(dir);
        return st;
    }
    *bytes = 0;
    *eof = 0;
    *next_cookie = cookie;
    uint32_t used = 0;
    uint32_t last = cookie;
    bool full = false;
    // A cookie names the last record the caller already has. The records "." and ".." take cookies
    // 1 and 2, so 0 starts with ".", 1 with ".." and 2 or more goes straight to the list.
    if (cookie == 0) {
        if (view_dirent_reclen(1) <= len) {
            put_dirent(buffer, dir->dbid, 1, ".");
            used += view_dirent_reclen(1);
            last = 1;
        } else {
            full = true;
        }
    }
    if (!full && cookie <= 1) {
        if (used + view_dirent_reclen(2) <= len) {
            int flag = 0;
            tbs_status_t dst = 0;
            obj_entry* parent = lookup_dot_dot(dir, hm, &flag, &dst);
            // Without a parent the directory stands in as its own parent, so ".." is still listed.
            put_dirent(buffer + used, parent != nullptr ? parent->dbid : dir->dbid, 2, "..");
            obj_free(parent);
            used += view_dirent_reclen(2);
            last = 2;
        } else {
            full = true;
        }
    }
    readdir_root* root = readdir_load(dir, &st);
    if (root == nullptr) {
        obj_free(dir);
        return st;
    }
    if (hm == 0) {
        st = readdir_reconcile(root);
    }
    if (st == 0 && !full) {
        bool end = true;
        for (readdir_entry* e = root->list; e != nullptr; e = e->next) {
            // History mode shows the VOB names only. They sort first, so the first view entry ends
            // the walk.
            if (hm != 0 && is_view_entry(e)) {
                break;
            }
            // Skips names already delivered, names without an object and, outside history mode,
            // the losing entry of a pair.
            if (e->cookie <= cookie || e->dbid == 0 || (hm == 0 && (e->state & kVisible) == 0)) {
                continue;
            }
            const uint32_t reclen = view_dirent_reclen(uint32_t(e->name.size()));
            // Records are not split. With 40 bytes used, a record of 24 and a len of 60, the walk
            // stops at 40 and the next call resumes after the last cookie written.
            if (used + reclen > len) {
                end = false;
                break;
            }
            put_dirent(buffer + used, e->dbid, e->cookie, e->name.c_str());
            used += reclen;
            last = e->cookie;
        }
        *eof = end ? 1 : 0;
    }
    // Must also happen when reconciling failed, as the root came off the list in readdir_load.
    lru_link_front(root);
    obj_free(dir);
    if (st != 0) {
        return st;
    }
    // Not even one record fitted. Success with no bytes and no end would have the caller repeat
    // the same request for ever.
    if (used == 0 && *eof == 0) {
        return TBS_ST_EINVAL;
    }
    *bytes = used;
    *next_cookie = last;
    return 0;
}

tbs_status_t ns_readdir_ext(view_fhandle_t* fh, uint32_t cookie, const char* name, uint32_t want, uint32_t len,
                            uint32_t* next_cookie, uint32_t* bytes, int* eof, char* buffer) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_readdir", "ns_readdir_ext");
    ns_lock_guard hold;
    int hm = 0;
    tbs_status_t st = 0;
    obj_entry* dir = locate_validate_fhandle(fh, &hm, &st);
    if (dir == nullptr) {
        return st;
    }
    view_vstat_t vstat{};
    if ((st = acl_check(dir, hm, &vstat, ACL_CHECK_READ, 1)) != 0) {
        trace.print(5, "ns_view_readdir_ext got %d from acl_check\n", int(st));
        obj_free(dir);
        return st;
    }
    // A null and an empty name both mean the whole directory.
    const bool filtered = name != nullptr && name[0] != '\0';
    const uint32_t dir_flags = obj_isa_view_obj(dir) ? kExtViewDir : 0;
    *bytes = 0;
    *eof = 0;
    *next_cookie = cookie;
    // Each round builds the reply afresh from the caller's cookie, because a look-up made for a
    // record can change the listing being walked. The outputs are set only by a round that ran
    // undisturbed.
    for (;;) {
        readdir_root* root = readdir_load(dir, &st);
        if (root == nullptr) {
            break;
        }
        if (hm == 0 && (st = readdir_reconcile(root)) != 0) {
            lru_link_front(root);
            break;
        }
        uint32_t used = 0;
        uint32_t last = cookie;
        bool full = false;
        if (cookie == 0 && (!filtered || std::strcmp(name, ".") == 0)) {
            if (view_dirent_ext_reclen(1) <= len) {
                ext_fields f;
                f.fileid = dir->dbid;
                f.cookie = 1;
                f.flags = dir_flags;
                if ((want & 0x2) != 0 && hm == 0) {
                    char path[1024];
                    tbs_status_t pst = 0;
                    // Looks up the name the directory itself is reached by, whose state and rule
                    // describe ".". Failure costs only these details, not the record.
                    if (name_entry* nep = lookup_parent(dir, path, sizeof path, 0, &pst); nep != nullptr) {
                        f.flags |= nep->state & kExtStateMask;
                        f.rule = nep->rule;
                        lookup_nep_free(nep);
                    } else {
                        f.flags |= kExtNoDetails;
                    }
                }
                describe_dir(dir, hm, &f);
                put_dirent_ext(buffer, f, ".");
                used += view_dirent_ext_reclen(1);
                last = 1;
            } else {
                full = true;
            }
        }
        if (!full && cookie <= 1 && (!filtered || std::strcmp(name, "..") == 0)) {
            if (used + view_dirent_ext_reclen(2) <= len) {
                ext_fields f;
                f.cookie = 2;
                f.flags = dir_flags;
                int flag = 0;
                tbs_status_t dst = 0;
                if (obj_entry* parent = lookup_dot_dot(dir, hm, &flag, &dst); parent != nullptr) {
                    f.fileid = parent->dbid;
                    describe_dir(parent, hm, &f);
                    // Released only after describe_dir has copied the oids out.
                    obj_free(parent);
                } else {
                    f.flags |= kExtNoDetails;
                }
                put_dirent_ext(buffer + used, f, "..");
                used += view_dirent_ext_reclen(2);
                last = 2;
            } else {
                full = true;
            }
        }
        bool end = !full;
        bool changed = false;
        if (!full) {
            for (readdir_entry* e = root->list; e != nullptr; e = e->next) {
                if (hm != 0 && is_view_entry(e)) {
                    break;
                }
                // Unlike ns_readdir, this keeps eclipsed names and names without an object, and
                // the flags tell them apart. A filter can therefore yield two records, one from
                // each half.
                if (e->cookie <= cookie || (filtered && e->name != name)) {
                    continue;
                }
                const uint32_t reclen = view_dirent_ext_reclen(uint32_t(e->name.size()));
                if (used + reclen > len) {
                    end = false;
                    break;
                }
                ext_fields f;
                f.fileid = e->dbid;
                f.cookie = e->cookie;
                // History mode does not reconcile, so the state bits would mean nothing there and
                // are left out.
                f.flags = hm == 0 ? e->state & kExtStateMask : 0;
                if (want != 0 && e->dbid != 0) {
                    tbs_status_t lst = 0;
                    if (obj_entry* obj = locate_dbid(dir->vob, e->dbid, 0, &lst); obj != nullptr) {
                        f.oid = obj->oid;
                        f.mtype = obj->mtype;
                        obj_free(obj);
                    } else {
                        // The name is still listed, without oid and kind.
                        f.flags |= kExtNoDetails;
                    }
                    if (hm == 0 && (e->state & kVisible) != 0) {
                        // The look-up below may free e, so the name is copied and the removal
                        // count noted first; e must not be touched again until both have been
                        // checked.
                        const std::string ename = e->name;
                        const uint32_t removals = root->removals;
                        name_entry* nep = lookup_cm_name(dir, nullptr, ename.c_str(), &lst);
                        if (nep != nullptr) {
                            f.rule = nep->rule;
                            f.flags |= nep->state & kExtStateMask;
                            // A negative result selects no version, so nep->ver is read only for
                            // the others.
                            if (!lookup_state_negative(nep->state)) {
                                f.ver_oid = nep->ver->oid;
                                f.ver_mtype = nep->ver->mtype;
                            }
                            lookup_nep_free(nep);
                        } else {
                            imsg_print(IMSG_KIND_ERROR, _ns_ns_msg_table_adr(), NS_MSG_LOOKUP_FAILED, ename.c_str(),
                                       obj_2str(dir), tbs_strerror(lst));
                            f.flags |= kExtNoDetails;
                        }
                        // The look-up changed the listing under us: a stale
                        // object's name unlinked frees its entry (maybe e)
                        // without touching the flags.
                        if (root->removals != removals ||
                            (root->flags & (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE | READDIR_SETTLED)) !=
                                (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE | READDIR_SETTLED)) {
                            changed = true;
                            end = false;
                            break;
                        }
                    }
                }
                put_dirent_ext(buffer + used, f, e->name.c_str());
                used += reclen;
                last = e->cookie;
            }
        }
        lru_link_front(root);
        // The second test catches changes the walk does not check for itself, such as one caused
        // by the look-ups for "." and "..". It is limited to hm == 0, since without reconciling
        // READDIR_SETTLED may stay clear and the loop would not end.
        if (changed || (hm == 0 && (root->flags & (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE | READDIR_SETTLED)) !=
                                       (READDIR_VOB_COMPLETE | READDIR_VIEW_COMPLETE | READDIR_SETTLED))) {
            continue;  // the listing changed while it was written: again, from an empty buffer
        }
        // A filter that matches nothing is no error: the walk reached its end, so the reply is
        // empty with eof set. Only a buffer too small for the first record is refused.
        if (used == 0 && !end) {
            st = TBS_ST_EINVAL;
        } else {
            *eof = end ? 1 : 0;
            *bytes = used;
            *next_cookie = last;
        }
        break;
    }
    obj_free(dir);
    return st;
}
