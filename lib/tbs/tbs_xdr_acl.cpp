// XDR of the access-control types and of the ACL wire records.
#include <cstring>

#include "lib/rpc/xdr_ez.h"
#include "lib/rpc/xdr_ks.h"
#include "lib/ks/thread/stg.h"
#include "lib/tbs/tbs_acl_int.h"
#include "lib/tbs/tbs_xdr.h"

using namespace tbs_acl_int;

namespace {

// A nullable text with a signed length. Decoding copies what the stream made
// onto the library's heap and releases the stream's own allocation.
bool_t xdr_text(xdr_stream* xdrs, char** text) {
    switch (xdrs->op) {
    case XDR_OP_FREE:
        // The pointer is cleared after the release so that the field does not keep pointing at
        // freed memory.
        free_text(*text);
        *text = nullptr;
        return 1;
    case XDR_OP_ENCODE: return xdr_ez_string8(xdrs, text, -1);
    case XDR_OP_DECODE: {
        // A null start makes the stream allocate the text itself. The previous *text is
        // overwritten without being freed, so the caller passes a field that owns nothing.
        char* tmp = nullptr;
        bool_t ok = xdr_ez_string8(xdrs, &tmp, -1);
        char* copy = nullptr;
        // A null tmp after a successful read is an absent text: it decodes to null and counts as
        // success, unlike a failed copy.
        if (ok && tmp != nullptr) {
            copy = stg_strdup(tmp);
            ok = copy != nullptr;
        }
        // The stream in hand is in decode mode, so a second one with only its mode set releases
        // tmp. This happens after a failure too, as the read may already have allocated.
        xdr_stream release{};
        release.op = XDR_OP_FREE;
        xdr_ez_string8(&release, &tmp, -1);
        *text = ok ? copy : nullptr;
        return ok;
    }
    default: return 0;
    }
}

// A counted array of T on the library's heap: u_int count (decoding fails
// above limit), then the elements. Decoding grows the array as elements
// arrive, so that an announced count costs nothing before its bytes are
// there; a failure frees what was decoded. capacity may be null.
template <class T>
bool_t xdr_grown_array(xdr_stream* xdrs, T** arr, uint32_t* count, uint32_t* capacity, uint32_t limit,
                       bool_t (*elem)(xdr_stream*, T*)) {
    // The elements release what they own before the array goes. A null array is skipped whatever
    // the count says, and afterwards the fields describe an empty array.
    if (xdrs->op == XDR_OP_FREE) {
        for (uint32_t i = 0; *arr != nullptr && i < *count; ++i) elem(xdrs, &(*arr)[i]);
        stg_free(*arr);
        *arr = nullptr;
        *count = 0;
        if (capacity != nullptr) *capacity = 0;
        return 1;
    }
    // A local count keeps *count, *arr and *capacity unchanged until a decode has fully succeeded.
    uint32_t n = *count;
    if (!xdr_u_int(xdrs, &n)) return 0;
    if (xdrs->op == XDR_OP_ENCODE) {
        for (uint32_t i = 0; i < n; ++i) {
            if (!elem(xdrs, &(*arr)[i])) return 0;
        }
        return 1;
    }
    // Refuses a count over the limit before any allocation, and also any mode other than the three
    // known ones.
    if (xdrs->op != XDR_OP_DECODE || n > limit) return 0;
    T* items = nullptr;
    uint32_t have = 0, room = 0;
    xdr_stream release{};
    release.op = XDR_OP_FREE;
    // Throughout the loop, items[0] to items[have - 1] are complete and have <= room <= n. Leaving
    // early with have < n is the sign of failure.
    for (; have < n; ++have) {
        if (have == room) {
            // Room starts at 8 and doubles, capped at n: for 20 elements it goes 8, 16, 20.
            uint32_t want = room < 8 ? 8 : room * 2;
            if (want > n) want = n;
            auto* bigger = static_cast<T*>(stg_malloc(static_cast<size_t>(want) * sizeof(T)));
            if (bigger == nullptr) break;
            // Elements move as raw bytes, so the pointers they own pass to the new block. Only the
            // old block is then freed, not the elements.
            if (have != 0) std::memcpy(bigger, items, static_cast<size_t>(have) * sizeof(T));
            stg_free(items);
            items = bigger;
            room = want;
        }
        // An element routine may fail before it has set every pointer. Zeroing first means the
        // release below finds nulls there and not leftover bytes.
        std::memset(&items[have], 0, sizeof(T));
        if (!elem(xdrs, &items[have])) {
            // have does not count this half-decoded element yet, so the cleanup after the loop
            // would miss it.
            elem(&release, &items[have]);
            break;
        }
    }
    if (have < n) {
        for (uint32_t i = 0; i < have; ++i) elem(&release, &items[i]);
        stg_free(items);
        return 0;
    }
    *arr = items;
    *count = n;
    // Because growth is capped at n, room equals n here. With n 0 nothing was allocated, and the
    // result is a null array with capacity 0.
    if (capacity != nullptr) *capacity = room;
    return 1;
}

// The element routine for arrays of texts, where T is char*.
bool_t xdr_name(xdr_stream* xdrs, char** text) { return xdr_text(xdrs, text); }

}  // namespace

namespace tbs_acl_int {

// The count travels twice: three entries go out as 3, 3 and then the entries. When decoding, the
// first count is the limit for the second. In free mode nothing is read and the limit is unused.
bool_t xdr_name_list(xdr_stream* xdrs, tbs_acl_t* acl) {
    uint32_t count = acl->count;
    if (xdrs->op != XDR_OP_FREE && !xdr_u_int(xdrs, &count)) return 0;
    if (!xdr_grown_array(xdrs, &acl->entries, &acl->count, &acl->capacity, count, xdr_tbs_acl_ent_t)) return 0;
    return 1;
}

}  // namespace tbs_acl_int

bool_t xdr_tbs_acl_id_kind_t(xdr_stream* xdrs, tbs_acl_id_kind_t* kind) { return xdr_enum(xdrs, kind); }

bool_t xdr_tbs_acl_permission_set_t(xdr_stream* xdrs, tbs_acl_permission_set_t* perms) {
    return xdr_u_long(xdrs, perms);
}

bool_t xdr_tbs_sid_acl_id_t(xdr_stream* xdrs, tbs_sid_acl_id_t* id) {
    // Freeing reads no kind: both texts are released whatever the kind, since decoding may have
    // filled either.
    if (xdrs->op == XDR_OP_FREE) return xdr_text(xdrs, &id->domain) && xdr_text(xdrs, &id->name);
    if (!xdr_tbs_acl_id_kind_t(xdrs, &id->kind)) return 0;
    if (xdrs->op == XDR_OP_ENCODE) {
        // Local pointers choose what is sent without changing the caller's record. A Role
        // identifier that also holds a domain sends a null domain and its name.
        char* domain = id->kind == TBS_ACL_ID_KIND_DOMAIN ? id->domain : nullptr;
        char* name = id->kind == TBS_ACL_ID_KIND_ROLE ? id->name : nullptr;
        return xdr_text(xdrs, &domain) && xdr_text(xdrs, &name) && xdr_credutl_sid_t(xdrs, &id->sid);
    }
    // Decoding stores both texts as they come, whatever the kind.
    return xdr_text(xdrs, &id->domain) && xdr_text(xdrs, &id->name) && xdr_credutl_sid_t(xdrs, &id->sid);
}

bool_t xdr_tbs_acl_cooked_ent_t(xdr_stream* xdrs, tbs_acl_cooked_ent_t* entry) {
    return xdr_tbs_sid_acl_id_t(xdrs, &entry->id) && xdr_tbs_acl_permission_set_t(xdrs, &entry->perms);
}

bool_t xdr_tbs_acl_cooked_info_t(xdr_stream* xdrs, tbs_acl_cooked_info_t* info) {
    // No limit is set on the count here; the memory used follows the entries that really arrive,
    // as xdr_grown_array enlarges in steps.
    return xdr_grown_array(xdrs, &info->entries, &info->count, &info->capacity, XDR_NO_LIMIT, xdr_tbs_acl_cooked_ent_t);
}

bool_t xdr_tbs_sid_acl_h_t(xdr_stream* xdrs, tbs_sid_acl_h_t* acl) {
    if (xdrs->op == XDR_OP_FREE) {
        tbs_sid_acl_free(acl);
        return 1;
    }
    // An ACL that exists but has no SID list is sent as absent, so it decodes as null on the other
    // side.
    bool_t present = *acl != nullptr && (*acl)->cooked != nullptr;
    if (!xdr_bool(xdrs, &present)) return 0;
    if (xdrs->op == XDR_OP_ENCODE) return !present || xdr_tbs_acl_cooked_info_t(xdrs, (*acl)->cooked);
    *acl = nullptr;
    if (!present) return 1;
    tbs_sid_acl_h_t made;
    if (tbs_sid_acl_create(&made) != TBS_ST_OK) return 0;
    // Decoded apart from the new ACL: if this fails, xdr_grown_array has already freed its entries
    // and only the empty ACL remains to be released.
    tbs_acl_cooked_info_t decoded{};
    if (!xdr_tbs_acl_cooked_info_t(xdrs, &decoded)) {
        tbs_sid_acl_free(&made);
        return 0;
    }
    // The new ACL may come with an entries block of its own, which the assignment below would
    // otherwise leak. After the assignment the ACL owns the decoded entries.
    stg_free(made->cooked->entries);
    *made->cooked = decoded;
    *acl = made;
    return 1;
}

bool_t xdr_tbs_sid_acl_fragment_t(xdr_stream* xdrs, tbs_sid_acl_fragment_t* fragment) {
    if (xdrs->op == XDR_OP_FREE) {
        tbs_sid_acl_free(&fragment->acl);
        fragment->cursor = 0;
        return 1;
    }
    tbs_sid_acl_h_t acl = fragment->acl;
    bool_t present = acl != nullptr && acl->cooked != nullptr;
    if (!xdr_bool(xdrs, &present)) return 0;
    // An absent ACL is a success that leaves fragment->acl and the cursor as they were.
    if (!present) return 1;
    if (xdrs->op == XDR_OP_ENCODE) {
        uint32_t total = acl->cooked->count;
        // The cursor persists between calls, so it can lie past the end if the list became
        // shorter; the subtraction below would then wrap.
        if (fragment->cursor > total) return 0;
        // A list of 120 entries takes three calls: 50 from cursor 0, 50 from 50 and 20 from 100,
        // after which the cursor returns to 0. An empty list sends count 0 and total 0.
        uint32_t n = total - fragment->cursor;
        if (n > TBS_SID_ACL_FRAGMENT_MAX) n = TBS_SID_ACL_FRAGMENT_MAX;
        if (!xdr_u_int(xdrs, &n) || !xdr_u_int(xdrs, &total)) return 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (!xdr_tbs_acl_cooked_ent_t(xdrs, &acl->cooked->entries[fragment->cursor + i])) return 0;
        }
        // Advanced only after all entries were written, so a failed fragment can be sent again
        // from the same position.
        fragment->cursor += n;
        if (fragment->cursor >= total) fragment->cursor = 0;
        return 1;
    }
    if (xdrs->op != XDR_OP_DECODE) return 0;
    uint32_t n = 0, total = 0;
    if (!xdr_u_int(xdrs, &n) || !xdr_u_int(xdrs, &total) || n > TBS_SID_ACL_FRAGMENT_MAX) return 0;
    // Remembers whether this call created the ACL: a failure discards a new one but keeps one that
    // holds earlier fragments.
    const bool made = acl == nullptr;
    if (made && tbs_sid_acl_create(&acl) != TBS_ST_OK) return 0;
    tbs_acl_cooked_info_t* list = acl->cooked;
    // The order matters: only once list->count <= total is known can total - list->count not wrap.
    // With 50 entries held and a total of 120, up to 70 more would fit, while a total of 40 is
    // refused.
    if (list == nullptr || list->count > total || n > total - list->count) {
        if (made) tbs_sid_acl_free(&acl);
        return 0;
    }
    // Marks where this fragment begins, for undoing it after a failure.
    const uint32_t first = list->count;
    xdr_stream release{};
    release.op = XDR_OP_FREE;
    for (uint32_t i = 0; i < n; ++i) {
        bool ok = list->count < list->capacity || grow(reinterpret_cast<void**>(&list->entries), &list->capacity,
                                                       list->count, sizeof(tbs_acl_cooked_ent_t));
        if (ok) {
            // Cleared so that releasing a partly decoded entry meets null texts. The count rises
            // only after success, so it covers complete entries alone.
            list->entries[list->count] = tbs_acl_cooked_ent_t{};
            ok = xdr_tbs_acl_cooked_ent_t(xdrs, &list->entries[list->count]) != 0;
            if (ok)
                ++list->count;
            else
                xdr_tbs_acl_cooked_ent_t(&release, &list->entries[list->count]);
        }
        if (!ok) {
            // This fragment's entries go again; the earlier ones stay.
            while (list->count > first) xdr_tbs_acl_cooked_ent_t(&release, &list->entries[--list->count]);
            if (made) tbs_sid_acl_free(&acl);
            return 0;
        }
    }
    // Handed over only now; on the failure paths above a newly made ACL never reaches the
    // fragment.
    fragment->acl = acl;
    return 1;
}

bool_t xdr_tbs_acl_id_t(xdr_stream* xdrs, tbs_acl_id_t* id) {
    // The kind owns no memory, so free mode goes straight to the texts.
    if (xdrs->op != XDR_OP_FREE && !xdr_tbs_acl_id_kind_t(xdrs, &id->kind)) return 0;
    return xdr_text(xdrs, &id->domain) && xdr_text(xdrs, &id->name);
}

bool_t xdr_tbs_acl_ent_t(xdr_stream* xdrs, tbs_acl_ent_t* entry) {
    return xdr_tbs_acl_id_t(xdrs, &entry->id) && xdr_tbs_acl_permission_set_t(xdrs, &entry->perms);
}

bool_t xdr_tbs_sid_acl_id_plain_t(xdr_stream* xdrs, tbs_sid_acl_id_t* id) {
    // Differs from xdr_tbs_sid_acl_id_t in encoding: both texts are sent as they stand, without
    // regard to the kind.
    if (xdrs->op != XDR_OP_FREE && !xdr_tbs_acl_id_kind_t(xdrs, &id->kind)) return 0;
    return xdr_text(xdrs, &id->domain) && xdr_text(xdrs, &id->name) &&
           (xdrs->op == XDR_OP_FREE || xdr_credutl_sid_t(xdrs, &id->sid));
}

bool_t xdr_tbs_acl_t(xdr_stream* xdrs, tbs_acl_t* acl) {
    if (xdrs->op == XDR_OP_FREE) {
        xdr_name_list(xdrs, acl);
        free_cooked(&acl->cooked);
        return 1;
    }
    // The SID list is not decoded, so the field must not keep an old value that a later free would
    // try to release.
    if (xdrs->op == XDR_OP_DECODE) acl->cooked = nullptr;
    if (!xdr_name_list(xdrs, acl)) return 0;
    uint32_t cooked = 0;
    uint32_t dropped = 0;
    // Encoding writes 0 even when the ACL has a SID list. Decoding accepts 0, or 1 with its extra
    // unit; any other value fails.
    const bool ok = xdr_u_int(xdrs, &cooked) &&
                    (xdrs->op != XDR_OP_DECODE || cooked == 0 || (cooked == 1 && xdr_u_int(xdrs, &dropped)));
    // The name list was complete before this unit failed, so it is released here. If the list
    // itself had failed, xdr_grown_array would have cleaned up already. When encoding, the list
    // belongs to the caller and stays.
    if (!ok && xdrs->op == XDR_OP_DECODE) {
        xdr_stream release{};
        release.op = XDR_OP_FREE;
        xdr_name_list(&release, acl);
    }
    return ok;
}

bool_t xdr_tbs_acl_h_t(xdr_stream* xdrs, tbs_acl_h_t* acl) {
    if (xdrs->op == XDR_OP_FREE) {
        tbs_acl_free(acl);
        return 1;
    }
    bool_t present = *acl != nullptr;
    if (!xdr_bool(xdrs, &present)) return 0;
    if (xdrs->op == XDR_OP_ENCODE) return !present || xdr_tbs_acl_t(xdrs, *acl);
    *acl = nullptr;
    if (!present) return 1;
    // What a failed decode made is freed here: the caller never sees it.
    tbs_acl_t decoded{};
    // The wire record is only a temporary: tbs_acl_copy builds the caller's ACL from it. The
    // record is therefore released below after success as well as after failure, and being zeroed
    // at the start it can be released even if nothing arrived.
    const bool ok = xdr_tbs_acl_t(xdrs, &decoded) && tbs_acl_copy(&decoded, acl) == TBS_ST_OK;
    xdr_stream release{};
    release.op = XDR_OP_FREE;
    xdr_tbs_acl_t(&release, &decoded);
    return ok;
}

bool_t xdr_tbs_rolemap_acl_role_binding_t(xdr_stream* xdrs, tbs_rolemap_acl_role_binding_t* binding) {
    // Sent ahead of the array's own count, as in xdr_name_list, so two ids go out as role, 2, 2
    // and the ids.
    uint32_t count = binding->count;
    // If a later step fails, the decoded role stays in the binding. Within a role map
    // xdr_grown_array then releases it along with the binding.
    if (!xdr_tbs_sid_acl_id_t(xdrs, &binding->role)) return 0;
    if (xdrs->op != XDR_OP_FREE && !xdr_u_int(xdrs, &count)) return 0;
    return xdr_grown_array(xdrs, &binding->ids, &binding->count, &binding->capacity, count, xdr_tbs_sid_acl_id_t);
}

bool_t xdr_tbs_rolemap_acl_t(xdr_stream* xdrs, tbs_rolemap_acl_t* map) {
    uint32_t count = map->count;
    if (xdrs->op != XDR_OP_FREE && !xdr_u_int(xdrs, &count)) return 0;
    // Arrays nest here: each binding decodes its own ids, and a binding that fails takes the
    // earlier ones with it.
    return xdr_grown_array(xdrs, &map->bindings, &map->count, &map->capacity, count,
                           xdr_tbs_rolemap_acl_role_binding_t);
}

bool_t xdr_tbs_rolemap_acl_p_t(xdr_stream* xdrs, tbs_rolemap_acl_t** map) {
    if (xdrs->op == XDR_OP_FREE) {
        tbs_rolemap_acl_free(map);
        return 1;
    }
    bool_t present = *map != nullptr;
    if (!xdr_bool(xdrs, &present)) return 0;
    if (xdrs->op == XDR_OP_ENCODE) return !present || xdr_tbs_rolemap_acl_t(xdrs, *map);
    *map = nullptr;
    if (!present) return 1;
    tbs_rolemap_acl_t decoded{};
    // The copy runs only on a complete map. As with ACLs, the temporary is released in either
    // case.
    const bool ok = xdr_tbs_rolemap_acl_t(xdrs, &decoded) && tbs_rolemap_acl_copy(&decoded, map) == TBS_ST_OK;
    xdr_stream release{};
    release.op = XDR_OP_FREE;
    xdr_tbs_rolemap_acl_t(&release, &decoded);
    return ok;
}

bool_t xdr_tbs_acl_generic_map_t(xdr_stream* xdrs, tbs_acl_generic_map_t* map) {
    return xdr_u_int(xdrs, &map->read) && xdr_u_int(xdrs, &map->change) && xdr_u_int(xdrs, &map->execute) &&
           xdr_u_int(xdrs, &map->full);
}

bool_t xdr_tbs_acl_generic_child_t(xdr_stream* xdrs, tbs_acl_generic_child_t* child) {
    if (!xdr_text(xdrs, &child->name)) return 0;
    int32_t count = static_cast<int32_t>(child->count);
    // The test also applies to encoding: a count above 2147483647 turns negative in the cast and
    // fails. The accepted value is the limit for the array's own count, so two names travel as
    // name, 2, 2 and the texts.
    if (xdrs->op != XDR_OP_FREE && (!xdr_int(xdrs, &count) || count < 0)) return 0;
    return xdr_grown_array(xdrs, &child->names, &child->count, nullptr, static_cast<uint32_t>(count), xdr_name);
}

bool_t xdr_tbs_acl_generic_child_map_t(xdr_stream* xdrs, tbs_acl_generic_child_map_t* map) {
    // Stops at the first failure and leaves the parts already decoded in the map. Start from a
    // zeroed map so that a call in free mode can then release it.
    return xdr_tbs_acl_generic_child_t(xdrs, &map->read) && xdr_tbs_acl_generic_child_t(xdrs, &map->change) &&
           xdr_tbs_acl_generic_child_t(xdrs, &map->execute) && xdr_tbs_acl_generic_child_t(xdrs, &map->full);
}
