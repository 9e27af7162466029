// Access-control lists: the name list, the SID list, validation, matching and
// the resolution of names into SIDs.
#include "lib/tbs/tbs_acl.h"

#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/thread/stg.h"
#include "lib/tbs/tbs_acl_int.h"

namespace tbs_acl_int {

// Builds, edits, compares and copies access lists kept in a tbs_acl_t, which can carry two lists:
// entries keyed by domain and name text, and a cooked list keyed by SID. tbs_acl_cook derives the
// second from the first; setting or removing a name entry drops the cooked list, so cooking has to
// be repeated afterwards. The tbs_sid_acl calls that edit work on the cooked list and return an
// error when it is absent. Ids passed to a setter are validated in a shallow copy whose unused
// texts point at the static kEmpty, and storing an entry duplicates its texts, so lists own their
// strings.
char kEmpty[] = "";

// The test is by address: kEmpty is static storage and must not reach stg_free. An empty text made
// by dup_text is a heap block of one byte and is freed like the rest.
void free_text(char* text) {
    if (text != kEmpty) stg_free(text);
}

// Reports and returns the status in one step. dup_text and new_cooked call it themselves, so their
// callers just return TBS_ST_ENOMEM; grow and new_acl fail silently and leave the report to their
// callers. Keeping to this split gives one message per failure.
tbs_status_t no_memory() {
    imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED, "tbs_acl",
               tbs_strerror(TBS_ST_ENOMEM));
    return TBS_ST_ENOMEM;
}

// A null text is copied as null and counts as success, so callers must test the result and not
// *out. On failure *out is null too, which lets cleanup treat the field as holding nothing.
bool dup_text(const char* text, char** out) {
    if (text == nullptr) {
        *out = nullptr;
        return true;
    }
    *out = static_cast<char*>(stg_malloc(std::strlen(text) + 1));
    if (*out == nullptr) {
        no_memory();
        return false;
    }
    std::strcpy(*out, text);
    return true;
}

// Null equals only null here, so a null text and an empty one are different qualifiers.
bool text_eq(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strutl_stricoll(a, b) == 0;
}

bool non_empty(const char* text) { return text != nullptr && text[0] != '\0'; }

// Compares just what identifies the kind: the domain of a Domain entry, the name of a Role, the
// SID of a user or group, nothing more for Everyone and the owner kinds. Any other kind gives
// false, so an entry that tbs_acl_cook marked TBS_ACL_ID_KIND_NONE matches nothing, not even
// itself.
bool sid_id_match(const tbs_sid_acl_id_t* a, const tbs_sid_acl_id_t* b) {
    if (a->kind != b->kind) return false;
    switch (a->kind) {
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: return true;
    case TBS_ACL_ID_KIND_DOMAIN: return text_eq(a->domain, b->domain);
    case TBS_ACL_ID_KIND_ROLE: return text_eq(a->name, b->name);
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP: return credutl_sid_eq(&a->sid, &b->sid) != 0;
    default: return false;
    }
}

// The validation rules on the qualifiers of a private copy: those the kind
// does not use become the constant empty text, then the checks in order.
// The SID rules take users and groups by SID and check role names.
static tbs_status_t validate(tbs_acl_id_kind_t kind, char** domain, char** name, bool sid_rules) {
    // Rule violations give TBS_ST_ERR through this helper, while an unrecognized kind below gives
    // TBS_ST_EINVAL.
    auto refuse = [](int msg) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), msg);
        return TBS_ST_ERR;
    };
    switch (kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
        // Under the SID rules the SID alone identifies the account, so texts the caller supplied
        // are ignored rather than checked. The name rules need both texts.
        if (sid_rules) {
            *domain = *name = kEmpty;
            return TBS_ST_OK;
        }
        // The domain is tested first, so an id lacking both texts is reported as having an empty
        // domain.
        if (!non_empty(*domain)) return refuse(TBS_ACL_MSG_EMPTY_DOMAIN);
        if (!non_empty(*name)) return refuse(TBS_ACL_MSG_EMPTY_NAME);
        return TBS_ST_OK;
    case TBS_ACL_ID_KIND_DOMAIN:
        *name = kEmpty;
        return non_empty(*domain) ? TBS_ST_OK : refuse(TBS_ACL_MSG_EMPTY_DOMAIN);
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: *domain = *name = kEmpty; return TBS_ST_OK;
    case TBS_ACL_ID_KIND_ROLE:
        *domain = kEmpty;
        if (!non_empty(*name)) return refuse(sid_rules ? TBS_ACL_MSG_EMPTY_ROLE : TBS_ACL_MSG_EMPTY_NAME);
        // Only the SID rules check the characters of a role name; the name rules accept any role
        // name that is not empty.
        if (sid_rules && !strutl_is_ok_name(*name, "-", "_-.")) {
            imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_BAD_ROLE, *name);
            return TBS_ST_ERR;
        }
        return TBS_ST_OK;
    default:
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_UNRECOGNIZED_KIND,
                   static_cast<int>(kind));
        return TBS_ST_EINVAL;
    }
}

tbs_status_t validate_sid_id(const tbs_sid_acl_id_t* id, tbs_sid_acl_id_t* copy) {
    *copy = *id;
    // Only the pointers in the copy change. Its texts still belong to the caller's id or are
    // kEmpty, so the copy must not be freed and is usable only while id's texts live.
    return validate(copy->kind, &copy->domain, &copy->name, true);
}

// Makes a copy that owns its texts. *out is overwritten without being read, so it may be an
// uninitialized slot left by grow, but it must not own texts, which would be lost. After a failure
// both text pointers are null.
tbs_status_t copy_sid_id(const tbs_sid_acl_id_t* from, tbs_sid_acl_id_t* out) {
    *out = tbs_sid_acl_id_t{};
    out->kind = from->kind;
    out->sid = from->sid;
    if (!dup_text(from->domain, &out->domain)) return TBS_ST_ENOMEM;
    if (!dup_text(from->name, &out->name)) {
        free_text(out->domain);
        out->domain = nullptr;
        return TBS_ST_ENOMEM;
    }
    return TBS_ST_OK;
}

// Doubles the capacity, with count + 1 as the minimum: capacity 4 with count 4 becomes 8, capacity
// 0 with count 0 becomes 1. The old array is freed only after the new one is filled, so a failure
// leaves the array and capacity as they were. On success, pointers into the old array are dead,
// and slots past count are uninitialized.
bool grow(void** array, uint32_t* capacity, uint32_t count, size_t elem) {
    uint32_t want = *capacity * 2;
    if (want < count + 1) want = count + 1;
    void* bigger = stg_malloc(static_cast<size_t>(want) * elem);
    if (bigger == nullptr) return false;
    // An ACL made by new_acl(0) has a null array, and memcpy may not be given a null pointer even
    // for zero bytes.
    if (count != 0) std::memcpy(bigger, *array, static_cast<size_t>(count) * elem);
    stg_free(*array);
    *array = bigger;
    *capacity = want;
    return true;
}

// A capacity of 0 is raised to 1, so that an empty list still has an array and a failed allocation
// can be told by null.
tbs_acl_cooked_info_t* new_cooked(uint32_t capacity) {
    if (capacity == 0) capacity = 1;
    auto* cooked = static_cast<tbs_acl_cooked_info_t*>(stg_malloc(sizeof(tbs_acl_cooked_info_t)));
    if (cooked == nullptr) {
        no_memory();
        return nullptr;
    }
    cooked->count = 0;
    cooked->capacity = capacity;
    cooked->entries =
        static_cast<tbs_acl_cooked_ent_t*>(stg_malloc(static_cast<size_t>(capacity) * sizeof(tbs_acl_cooked_ent_t)));
    if (cooked->entries == nullptr) {
        stg_free(cooked);
        no_memory();
        return nullptr;
    }
    // tbs_acl_cook fills slots in place and leaves unused texts untouched; zeroed slots make those
    // texts null when free_cooked reaches them.
    std::memset(cooked->entries, 0, static_cast<size_t>(capacity) * sizeof(tbs_acl_cooked_ent_t));
    return cooked;
}

// Frees the texts of the first count entries only, so whoever fills a slot must count it before
// relying on this for cleanup. A null list is accepted.
void free_cooked(tbs_acl_cooked_info_t** cooked) {
    tbs_acl_cooked_info_t* c = *cooked;
    *cooked = nullptr;
    if (c == nullptr) return;
    for (uint32_t i = 0; i < c->count; ++i) tbs_sid_acl_free_id(&c->entries[i].id);
    stg_free(c->entries);
    stg_free(c);
}

// The entry is copied with its own texts, so it may borrow the caller's. It must not lie in this
// list's own array, because grow frees that array before the entry is read.
tbs_status_t append_cooked(tbs_acl_cooked_info_t* cooked, const tbs_acl_cooked_ent_t* entry) {
    if (cooked->count == cooked->capacity && !grow(reinterpret_cast<void**>(&cooked->entries), &cooked->capacity,
                                                   cooked->count, sizeof(tbs_acl_cooked_ent_t)))
        return no_memory();
    tbs_acl_cooked_ent_t& slot = cooked->entries[cooked->count];
    if (copy_sid_id(&entry->id, &slot.id) != TBS_ST_OK) return TBS_ST_ENOMEM;
    slot.perms = entry->perms;
    // Raised last, so a failed text copy leaves the list with its former entries.
    ++cooked->count;
    return TBS_ST_OK;
}

}  // namespace tbs_acl_int

using namespace tbs_acl_int;

namespace {

// Unlike sid_id_match, this compares both texts for kinds such as Domain and Role, including the
// text the kind does not use. Validation makes that one kEmpty, so stored entries and validated
// ids agree on it.
bool id_match(const tbs_acl_id_t* a, const tbs_acl_id_t* b) {
    if (a->kind != b->kind) return false;
    if (a->kind == TBS_ACL_ID_KIND_EVERYONE || a->kind == TBS_ACL_ID_KIND_OWNER_USER ||
        a->kind == TBS_ACL_ID_KIND_OWNER_GROUP)
        return true;
    return text_eq(a->domain, b->domain) && text_eq(a->name, b->name);
}

// The name rules on a private copy.
tbs_status_t validate_id(const tbs_acl_id_t* id, tbs_acl_id_t* copy) {
    *copy = *id;
    return validate(copy->kind, &copy->domain, &copy->name, false);
}

// Replaces *slot by a copy of text when the two differ byte for byte.
bool replace_text(char** slot, const char* text) {
    // Entries are matched with strutl_stricoll but compared here with strcmp, so an entry found
    // under another spelling takes over the new one.
    const char* old = *slot;
    if (old == text) return true;
    if (old != nullptr && text != nullptr && std::strcmp(old, text) == 0) return true;
    // Copying before freeing keeps the old text when memory runs out, and allows text to point
    // into the old string.
    char* copy;
    if (!dup_text(text, &copy)) return false;
    free_text(*slot);
    *slot = copy;
    return true;
}

// A capacity of 0 leaves the name array null, as the SID ACLs do, and grow can start from that
// state. Slots are zeroed so that a partly filled one can be freed. Failure is not reported here.
tbs_acl_t* new_acl(uint32_t capacity) {
    auto* acl = static_cast<tbs_acl_t*>(stg_malloc(sizeof(tbs_acl_t)));
    if (acl == nullptr) return nullptr;
    *acl = tbs_acl_t{};
    if (capacity != 0) {
        acl->entries = static_cast<tbs_acl_ent_t*>(stg_malloc(static_cast<size_t>(capacity) * sizeof(tbs_acl_ent_t)));
        if (acl->entries == nullptr) {
            stg_free(acl);
            return nullptr;
        }
        std::memset(acl->entries, 0, static_cast<size_t>(capacity) * sizeof(tbs_acl_ent_t));
        acl->capacity = capacity;
    }
    return acl;
}

void free_name_list(tbs_acl_t* acl) {
    for (uint32_t i = 0; i < acl->count; ++i) tbs_acl_free_id(&acl->entries[i].id);
    stg_free(acl->entries);
    acl->entries = nullptr;
    acl->count = acl->capacity = 0;
}

// An unchanged copy of src's name list into a new ACL.
tbs_status_t copy_name_list(tbs_acl_h_t src, tbs_acl_h_t* dst) {
    // A null or empty source yields an empty ACL with room for one entry, not an error.
    tbs_acl_t* acl = new_acl(src != nullptr && src->count != 0 ? src->count : 1);
    if (acl == nullptr) return no_memory();
    for (uint32_t i = 0; src != nullptr && i < src->count; ++i) {
        tbs_acl_ent_t& to = acl->entries[i];
        const tbs_acl_ent_t& from = src->entries[i];
        to.id.kind = from.id.kind;
        to.perms = from.perms;
        if (!dup_text(from.id.domain, &to.id.domain) || !dup_text(from.id.name, &to.id.name)) {
            // The failed slot is counted so that a domain already copied is freed when the name
            // could not be; texts not reached are still null from new_acl.
            acl->count = i + 1;
            tbs_acl_free_acl(&acl);
            return TBS_ST_ENOMEM;
        }
        acl->count = i + 1;
    }
    *dst = acl;
    return TBS_ST_OK;
}

// An unchanged copy of src's SID list into a new SID ACL.
tbs_status_t copy_sid_list(tbs_sid_acl_h_t src, bool keep_missing, tbs_sid_acl_h_t* dst) {
    tbs_acl_t* acl = new_acl(0);
    if (acl == nullptr) return no_memory();
    const tbs_acl_cooked_info_t* from = src != nullptr ? src->cooked : nullptr;
    // A missing list and an empty one are different states: the SID setters refuse the first and
    // append to the second. With keep_missing, a source without a list gives a copy without one.
    if (from != nullptr || !keep_missing) {
        acl->cooked = new_cooked(from != nullptr ? from->count : 1);
        if (acl->cooked == nullptr) {
            // Enough at this point, as the ACL has neither a name array nor a cooked list yet.
            stg_free(acl);
            return TBS_ST_ENOMEM;
        }
        for (uint32_t i = 0; from != nullptr && i < from->count; ++i) {
            if (append_cooked(acl->cooked, &from->entries[i]) != TBS_ST_OK) {
                tbs_sid_acl_free(&acl);
                return TBS_ST_ENOMEM;
            }
        }
    }
    *dst = acl;
    return TBS_ST_OK;
}

// Joins the two texts as domain\name and hands them to resolve, whose 0 means success. A text too
// long to join and one that does not resolve end alike: *sid becomes CREDUTL_SID_NOBODY and the
// result is TBS_ST_ERR, so callers must check the status before using the SID.
tbs_status_t lookup(const char* domain, const char* name, int (*resolve)(const char*, int, credutl_sid_t*),
                    const char* what, credutl_sid_t* sid) {
    const char* d = domain != nullptr ? domain : "";
    const char* n = name != nullptr ? name : "";
    // The 1 is the backslash: "CORP" and "ann" give 4 + 1 + 3 = 8. The buffer has one byte beyond
    // kMaxText for the NUL, so a text that passes the test is never cut.
    const size_t len = std::strlen(d) + 1 + std::strlen(n);
    char joined[kMaxText + 1];
    // A cut name could be another account's and take over this entry's rights.
    if (len <= kMaxText) {
        std::snprintf(joined, sizeof joined, "%s\\%s", d, n);
        if (resolve(joined, 1, sid) == 0) return TBS_ST_OK;
    }
    *sid = CREDUTL_SID_NOBODY;
    if (imsg_should_trace(kSubsys, 1))
        imsg_print(IMSG_KIND_TRACE, "Unable to convert \"%s\",\"%s\" to %s SID.\n", -1, d, n, what);
    return TBS_ST_ERR;
}

// Fills the gap with the last entry, so order is not kept: removing index 0 from A, B, C leaves C,
// B. The index must be below count.
void remove_cooked_at(tbs_acl_cooked_info_t* cooked, uint32_t i) {
    tbs_sid_acl_free_id(&cooked->entries[i].id);
    cooked->entries[i] = tbs_acl_cooked_ent_t{};
    if (cooked->count > 1 && i != cooked->count - 1) cooked->entries[i] = cooked->entries[cooked->count - 1];
    // After the move two slots hold the same text pointers. Clearing the old last slot leaves a
    // single owner.
    cooked->entries[cooked->count - 1] = tbs_acl_cooked_ent_t{};
    --cooked->count;
}

// Gives entry the identity of id (validated copy): its SID, and the domain of
// a Domain entry or the name of a Role entry.
tbs_status_t update_sid_entry(tbs_acl_cooked_ent_t* entry, const tbs_sid_acl_id_t* id) {
    if (entry->id.kind == TBS_ACL_ID_KIND_DOMAIN && !replace_text(&entry->id.domain, id->domain)) return TBS_ST_ENOMEM;
    if (entry->id.kind == TBS_ACL_ID_KIND_ROLE && !replace_text(&entry->id.name, id->name)) return TBS_ST_ENOMEM;
    entry->id.sid = id->sid;
    return TBS_ST_OK;
}

// Gives 1 when the counts agree and every entry of a has a match in b with at least the same
// permission bits. The order of the arguments matters: permissions 1 in a against 3 in b give 1,
// the reverse gives 0. Positions in the lists do not matter.
int cmp_cooked(const tbs_acl_cooked_info_t* a, const tbs_acl_cooked_info_t* b) {
    if (a->count != b->count) return 0;
    for (uint32_t i = 0; i < a->count; ++i) {
        const tbs_acl_cooked_ent_t* found = nullptr;
        for (uint32_t j = 0; j < b->count && found == nullptr; ++j) {
            if (sid_id_match(&a->entries[i].id, &b->entries[j].id)) found = &b->entries[j];
        }
        if (found == nullptr || (found->perms & a->entries[i].perms) != a->entries[i].perms) return 0;
    }
    return 1;
}

}  // namespace

// ---- Name list ----

tbs_status_t tbs_acl_create(tbs_acl_h_t* acl) {
    *acl = nullptr;
    tbs_acl_t* made = new_acl(1);
    if (made == nullptr) return no_memory();
    *acl = made;
    return TBS_ST_OK;
}

// Clears the caller's handle and frees both lists, whichever are present, which is why
// tbs_sid_acl_free can forward here. A null handle or a null ACL is ignored.
void tbs_acl_free(tbs_acl_h_t* acl) {
    if (acl == nullptr || *acl == nullptr) return;
    tbs_acl_t* a = *acl;
    *acl = nullptr;
    free_name_list(a);
    free_cooked(&a->cooked);
    stg_free(a);
}

// Rebuilds the name list through tbs_acl_set_entry, so entries are validated and their permissions
// masked again, and one refused entry fails the whole copy. copy_name_list takes them as they are.
// On failure *dst stays null.
tbs_status_t tbs_acl_copy(tbs_acl_h_t src, tbs_acl_h_t* dst) {
    *dst = nullptr;
    tbs_acl_h_t acl;
    tbs_status_t st = tbs_acl_create(&acl);
    if (st != TBS_ST_OK) return st;
    for (uint32_t i = 0; i < src->count; ++i) {
        st = tbs_acl_set_entry(acl, &src->entries[i].id, src->entries[i].perms);
        if (st != TBS_ST_OK) {
            tbs_acl_free(&acl);
            return st;
        }
    }
    // Has to follow the loop above, since each successful tbs_acl_set_entry drops the cooked list
    // of the ACL it changes.
    if (src->cooked != nullptr) {
        acl->cooked = new_cooked(src->cooked->count);
        if (acl->cooked == nullptr) {
            tbs_acl_free(&acl);
            return TBS_ST_ENOMEM;
        }
        for (uint32_t i = 0; i < src->cooked->count; ++i) {
            if (append_cooked(acl->cooked, &src->cooked->entries[i]) != TBS_ST_OK) {
                tbs_acl_free(&acl);
                return TBS_ST_ENOMEM;
            }
        }
    }
    *dst = acl;
    return TBS_ST_OK;
}

tbs_status_t tbs_acl_set_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id, tbs_acl_permission_set_t perms) {
    tbs_acl_id_t v;
    const tbs_status_t st = validate_id(id, &v);
    if (st != TBS_ST_OK) return st;
    // The cooked list was derived from the name entries and would go stale. It is dropped as soon
    // as the id is valid, so it is gone even if a later step fails.
    free_cooked(&acl->cooked);
    // Bits outside TBS_ACL_PERMS_STORED are discarded silently; the call is refused only when
    // nothing remains.
    const tbs_acl_permission_set_t masked = perms & TBS_ACL_PERMS_STORED;
    if (masked == 0) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_EMPTY_PERMS);
        return TBS_ST_EINVAL;
    }
    if (tbs_acl_ent_t* e = tbs_acl_find_entry(acl, &v)) {
        // Both copies first, so that a failure leaves the entry as it was.
        char *domain = e->id.domain, *name = e->id.name;
        // These flags also decide ownership below: where a text is the same, the new pointer is
        // the entry's own string and must not be freed.
        const bool same_domain = domain == v.domain || (domain && v.domain && std::strcmp(domain, v.domain) == 0);
        const bool same_name = name == v.name || (name && v.name && std::strcmp(name, v.name) == 0);
        char *new_domain = domain, *new_name = name;
        if (!same_domain && !dup_text(v.domain, &new_domain)) return TBS_ST_ENOMEM;
        if (!same_name && !dup_text(v.name, &new_name)) {
            if (!same_domain) free_text(new_domain);
            return TBS_ST_ENOMEM;
        }
        if (!same_domain) free_text(domain);
        if (!same_name) free_text(name);
        e->id.domain = new_domain;
        e->id.name = new_name;
        // Permissions are replaced, not merged: setting 4 on an entry that holds 3 leaves 4, if
        // those bits are stored ones.
        e->perms = masked;
        return TBS_ST_OK;
    }
    if (acl->count == acl->capacity &&
        !grow(reinterpret_cast<void**>(&acl->entries), &acl->capacity, acl->count, sizeof(tbs_acl_ent_t)))
        return no_memory();
    tbs_acl_ent_t entry{};
    entry.id.kind = v.kind;
    entry.perms = masked;
    if (!dup_text(v.domain, &entry.id.domain)) return TBS_ST_ENOMEM;
    if (!dup_text(v.name, &entry.id.name)) {
        free_text(entry.id.domain);
        return TBS_ST_ENOMEM;
    }
    // The struct copy hands the texts over to the array. Until here the list is unchanged, so the
    // failures above have only the local entry to release.
    acl->entries[acl->count++] = entry;
    return TBS_ST_OK;
}

// The pointer leads into the array and stays good only until an entry is added or removed, as
// either can move entries. The id is used without validation, so a text its kind does not use must
// be given as stored: null does not match an empty text.
tbs_acl_ent_t* tbs_acl_find_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id) {
    for (uint32_t i = 0; i < acl->count; ++i) {
        if (id_match(&acl->entries[i].id, id)) return &acl->entries[i];
    }
    return nullptr;
}

tbs_status_t tbs_acl_remove_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id) {
    tbs_acl_ent_t* e = tbs_acl_find_entry(acl, id);
    if (e == nullptr) return TBS_ST_NOT_FOUND;
    // Done only once an entry is found, so a failed removal keeps the cooked list.
    free_cooked(&acl->cooked);
    tbs_acl_free_id(&e->id);
    *e = tbs_acl_ent_t{};
    // The last entry moves into the gap and its old slot is cleared, so that its texts have one
    // owner. Order is not kept.
    tbs_acl_ent_t* last = &acl->entries[acl->count - 1];
    if (acl->count > 1 && e != last) {
        *e = *last;
        *last = tbs_acl_ent_t{};
    }
    --acl->count;
    return TBS_ST_OK;
}

uint32_t tbs_acl_num_entries(tbs_acl_h_t acl) { return acl->count; }

// The cursor is the index of the next entry and starts at 0. Removing the entry just returned
// moves the last one into a slot the cursor has passed, so the walk would skip it.
tbs_acl_ent_t* tbs_acl_next_entry(tbs_acl_h_t acl, uint32_t* cursor) {
    if (*cursor >= acl->count) return nullptr;
    return &acl->entries[(*cursor)++];
}

// The name-list form of cmp_cooked, with the same one-way permission test. Cooked lists are not
// compared. Two null ACLs are equal, one null is not.
int tbs_acl_cmp_acl(tbs_acl_h_t a, tbs_acl_h_t b) {
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->count != b->count) return 0;
    for (uint32_t i = 0; i < a->count; ++i) {
        const tbs_acl_ent_t* found = tbs_acl_find_entry(b, &a->entries[i].id);
        if (found == nullptr || (found->perms & a->entries[i].perms) != a->entries[i].perms) return 0;
    }
    return 1;
}

void tbs_acl_free_id(tbs_acl_id_t* id) {
    free_text(id->domain);
    free_text(id->name);
    id->domain = id->name = nullptr;
}

// *dst is overwritten without being freed, so an ACL it held must be released by the caller first.
// When the copy fails *dst is left untouched.
tbs_status_t tbs_acl_set_acl(tbs_acl_h_t* dst, tbs_acl_h_t src) { return copy_name_list(src, dst); }

tbs_status_t tbs_acl_get_acl(tbs_acl_h_t src, tbs_acl_h_t* dst) { return copy_name_list(src, dst); }

// Frees the name list and the ACL but no cooked list, which suits the results of copy_name_list,
// since that never makes one.
void tbs_acl_free_acl(tbs_acl_h_t* acl) {
    if (acl == nullptr || *acl == nullptr) return;
    tbs_acl_t* a = *acl;
    *acl = nullptr;
    free_name_list(a);
    stg_free(a);
}

tbs_status_t tbs_acl_user_to_usid(const char* domain, const char* name, credutl_sid_t* sid) {
    return lookup(domain, name, sysutl_user_to_usid, "user", sid);
}

tbs_status_t tbs_acl_group_to_gsid(const char* domain, const char* name, credutl_sid_t* sid) {
    return lookup(domain, name, sysutl_group_to_gsid, "group", sid);
}

// Builds the new list aside, one slot per name entry at the same index, and swaps it in at the
// end, so running out of memory leaves the former cooked list in place. Names that do not resolve
// do not fail the call.
tbs_status_t tbs_acl_cook(tbs_acl_h_t acl) {
    tbs_acl_cooked_info_t* cooked = new_cooked(acl->count);
    if (cooked == nullptr) return TBS_ST_ENOMEM;
    for (uint32_t i = 0; i < acl->count; ++i) {
        const tbs_acl_ent_t& from = acl->entries[i];
        tbs_acl_cooked_ent_t& to = cooked->entries[i];
        to.id.kind = from.id.kind;
        to.perms = from.perms;
        to.id.sid = CREDUTL_SID_NOBODY;
        bool ok = true;
        switch (from.id.kind) {
        case TBS_ACL_ID_KIND_USER:
            // An unresolved account keeps its slot and permissions but loses its kind, so
            // sid_id_match passes over it. Keeping the user kind would grant the rights to
            // CREDUTL_SID_NOBODY.
            if (tbs_acl_user_to_usid(from.id.domain, from.id.name, &to.id.sid) != TBS_ST_OK)
                to.id.kind = TBS_ACL_ID_KIND_NONE;
            break;
        case TBS_ACL_ID_KIND_GROUP:
            if (tbs_acl_group_to_gsid(from.id.domain, from.id.name, &to.id.sid) != TBS_ST_OK)
                to.id.kind = TBS_ACL_ID_KIND_NONE;
            break;
        case TBS_ACL_ID_KIND_DOMAIN: ok = dup_text(from.id.domain, &to.id.domain); break;
        case TBS_ACL_ID_KIND_ROLE: ok = dup_text(from.id.name, &to.id.name); break;
        case TBS_ACL_ID_KIND_EVERYONE:
        case TBS_ACL_ID_KIND_OWNER_USER:
        case TBS_ACL_ID_KIND_OWNER_GROUP: break;
        default: to.id.kind = TBS_ACL_ID_KIND_NONE; break;
        }
        // Counted before the check, so that free_cooked also covers the current slot.
        cooked->count = i + 1;
        if (!ok) {
            free_cooked(&cooked);
            return TBS_ST_ENOMEM;
        }
    }
    free_cooked(&acl->cooked);
    acl->cooked = cooked;
    return TBS_ST_OK;
}

// ---- SID list ----

tbs_status_t tbs_sid_acl_create(tbs_sid_acl_h_t* acl) {
    *acl = nullptr;
    tbs_acl_t* made = new_acl(0);
    if (made == nullptr) return no_memory();
    // A new SID ACL has an empty cooked list rather than none, which is what lets
    // tbs_sid_acl_set_entry work on it.
    made->cooked = new_cooked(1);
    if (made->cooked == nullptr) {
        stg_free(made);
        return TBS_ST_ENOMEM;
    }
    *acl = made;
    return TBS_ST_OK;
}

void tbs_sid_acl_free(tbs_sid_acl_h_t* acl) { tbs_acl_free(acl); }

tbs_status_t tbs_sid_acl_copy(tbs_sid_acl_h_t src, tbs_sid_acl_h_t* dst) {
    *dst = nullptr;
    return copy_sid_list(src, true, dst);
}

// Needs a cooked list, and gives TBS_ST_ERR without one. An entry that matches has its permissions
// replaced; otherwise a new one is appended, and a user or group is stored with empty texts, as
// validation drops them.
tbs_status_t tbs_sid_acl_set_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id, tbs_acl_permission_set_t perms) {
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    tbs_sid_acl_id_t v;
    const tbs_status_t st = validate_sid_id(id, &v);
    if (st != TBS_ST_OK) return st;
    const tbs_acl_permission_set_t masked = perms & TBS_ACL_PERMS_STORED;
    if (masked == 0) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_EMPTY_PERMS);
        return TBS_ST_EINVAL;
    }
    if (tbs_acl_cooked_ent_t* e = tbs_sid_acl_find_entry(acl, &v)) {
        if (update_sid_entry(e, &v) != TBS_ST_OK) return TBS_ST_ENOMEM;
        e->perms = masked;
        return TBS_ST_OK;
    }
    // Borrows the texts of v; append_cooked makes the list's own copies.
    const tbs_acl_cooked_ent_t entry{v, masked};
    return append_cooked(acl->cooked, &entry);
}

tbs_acl_cooked_ent_t* tbs_sid_acl_find_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id) {
    if (acl->cooked == nullptr) return nullptr;
    for (uint32_t i = 0; i < acl->cooked->count; ++i) {
        if (sid_id_match(&acl->cooked->entries[i].id, id)) return &acl->cooked->entries[i];
    }
    return nullptr;
}

tbs_status_t tbs_sid_acl_remove_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id) {
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    tbs_acl_cooked_ent_t* e = tbs_sid_acl_find_entry(acl, id);
    if (e == nullptr) return TBS_ST_NOT_FOUND;
    // The pointer difference is the entry's index, as find returns an address inside this same
    // array.
    remove_cooked_at(acl->cooked, static_cast<uint32_t>(e - acl->cooked->entries));
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_replace_id(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* old_id,
                                    const tbs_sid_acl_id_t* new_id) {
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    tbs_sid_acl_id_t v;
    const tbs_status_t st = validate_sid_id(new_id, &v);
    if (st != TBS_ST_OK) return st;
    // The same identity is a success before any lookup, so this does not tell whether the list
    // holds such an entry.
    if (sid_id_match(old_id, &v)) return TBS_ST_OK;
    tbs_acl_cooked_ent_t* old_entry = tbs_sid_acl_find_entry(acl, old_id);
    if (old_entry == nullptr) return TBS_ST_NOT_FOUND;
    // When the new id already has an entry, the two are merged to keep one entry per identity:
    // permissions 1 and 4 become 5. The merge comes before the removal, which may move the last
    // entry and so make new_entry point at the wrong slot.
    if (tbs_acl_cooked_ent_t* new_entry = tbs_sid_acl_find_entry(acl, &v)) {
        new_entry->perms |= old_entry->perms;
        remove_cooked_at(acl->cooked, static_cast<uint32_t>(old_entry - acl->cooked->entries));
        return TBS_ST_OK;
    }
    return update_sid_entry(old_entry, &v);
}

uint32_t tbs_sid_acl_num_entries(tbs_sid_acl_h_t acl) { return acl->cooked != nullptr ? acl->cooked->count : 0; }

tbs_acl_cooked_ent_t* tbs_sid_acl_next_entry(tbs_sid_acl_h_t acl, uint32_t* cursor) {
    if (acl->cooked == nullptr || *cursor >= acl->cooked->count) return nullptr;
    return &acl->cooked->entries[(*cursor)++];
}

// An ACL without a cooked list equals nothing, not even another without one; two null handles do
// compare equal.
int tbs_sid_acl_cmp_acl(tbs_sid_acl_h_t a, tbs_sid_acl_h_t b) {
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->cooked == nullptr || b->cooked == nullptr) return 0;
    return cmp_cooked(a->cooked, b->cooked);
}

void tbs_sid_acl_free_id(tbs_sid_acl_id_t* id) {
    free_text(id->domain);
    free_text(id->name);
    id->domain = id->name = nullptr;
}

// Copies the entries that can apply to creds into a new ACL and leaves the source alone. With null
// creds every entry is kept and owner is not read. Domain, Everyone and Role entries are kept
// without a test, so deciding whether they apply is left to the caller.
tbs_status_t tbs_sid_acl_filter(tbs_sid_acl_h_t acl, const credutl_sid_credentials_t* creds,
                                const credutl_sid_credentials_t* owner, tbs_sid_acl_h_t* dst) {
    *dst = nullptr;
    tbs_sid_acl_h_t result;
    if (acl->cooked == nullptr) return copy_sid_list(nullptr, true, dst);
    tbs_status_t st = tbs_sid_acl_create(&result);
    if (st != TBS_ST_OK) return st;
    const bool is_owner = creds != nullptr && credutl_sid_eq(&creds->user, &owner->user);
    const bool in_group = creds != nullptr && credutl_has_group_sid(&owner->group, creds);
    for (uint32_t i = 0; i < acl->cooked->count; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        bool keep = creds == nullptr;
        if (!keep) {
            switch (e.id.kind) {
            case TBS_ACL_ID_KIND_USER: keep = credutl_sid_eq(&e.id.sid, &creds->user) != 0; break;
            case TBS_ACL_ID_KIND_GROUP: keep = credutl_has_group_sid(&e.id.sid, creds) != 0; break;
            case TBS_ACL_ID_KIND_OWNER_USER: keep = is_owner; break;
            case TBS_ACL_ID_KIND_OWNER_GROUP: keep = in_group; break;
            case TBS_ACL_ID_KIND_DOMAIN:
            case TBS_ACL_ID_KIND_EVERYONE:
            case TBS_ACL_ID_KIND_ROLE: keep = true; break;
            // A kind outside the list fails the whole call. That includes the TBS_ACL_ID_KIND_NONE
            // entries of a cooked list with unresolved names, though only when creds are given.
            default: tbs_sid_acl_free(&result); return TBS_ST_ERR;
            }
        }
        if (keep && (st = append_cooked(result->cooked, &e)) != TBS_ST_OK) {
            tbs_sid_acl_free(&result);
            return st;
        }
    }
    *dst = result;
    return TBS_ST_OK;
}

// Folds all user entries into one for ids->user and all group entries into one for ids->group:
// users with permissions 1 and 4 become a single user with 5. Other kinds are carried over one by
// one. The source is unchanged, and *dst stays null on failure.
tbs_status_t tbs_sid_acl_replace_sid_ids(tbs_sid_acl_h_t acl, const credutl_sid_credentials_t* ids,
                                         tbs_sid_acl_h_t* dst) {
    *dst = nullptr;
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    tbs_sid_acl_h_t result;
    tbs_status_t st = tbs_sid_acl_create(&result);
    if (st != TBS_ST_OK) return st;
    bool any_user = false, any_group = false;
    tbs_acl_permission_set_t users = 0, groups = 0;
    for (uint32_t i = 0; i < acl->cooked->count && st == TBS_ST_OK; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        if (e.id.kind == TBS_ACL_ID_KIND_USER) {
            any_user = true;
            users |= e.perms;
        } else if (e.id.kind == TBS_ACL_ID_KIND_GROUP) {
            any_group = true;
            groups |= e.perms;
        } else {
            // Goes through validation, so a kind that validate does not recognize stops the loop
            // and fails the call.
            st = tbs_sid_acl_set_entry(result, &e.id, e.perms);
        }
    }
    // The flag, not the mask, tells whether users were seen, so a list without user entries gains
    // none.
    if (st == TBS_ST_OK && any_user) {
        const tbs_sid_acl_id_t user{TBS_ACL_ID_KIND_USER, kEmpty, kEmpty, ids->user};
        st = tbs_sid_acl_set_entry(result, &user, users);
    }
    if (st == TBS_ST_OK && any_group) {
        const tbs_sid_acl_id_t group{TBS_ACL_ID_KIND_GROUP, kEmpty, kEmpty, ids->group};
        st = tbs_sid_acl_set_entry(result, &group, groups);
    }
    if (st != TBS_ST_OK) {
        tbs_sid_acl_free(&result);
        return st;
    }
    *dst = result;
    return TBS_ST_OK;
}

// Adds 42 plus both text lengths for each cooked entry and 8 plus both lengths for each name
// entry, NULs not counted. One cooked Domain entry "abc" gives 45, and a name entry "abc", "de"
// adds 13, for 58. Without a cooked list the result is 0, even if there are name entries.
uint32_t tbs_sid_acl_size(tbs_acl_h_t acl) {
    if (acl->cooked == nullptr) return 0;
    auto len = [](const char* t) { return t != nullptr ? static_cast<uint32_t>(std::strlen(t)) : 0u; };
    uint32_t size = 0;
    for (uint32_t i = 0; i < acl->cooked->count; ++i)
        size += 42 + len(acl->cooked->entries[i].id.domain) + len(acl->cooked->entries[i].id.name);
    for (uint32_t i = 0; i < acl->count; ++i) size += 8 + len(acl->entries[i].id.domain) + len(acl->entries[i].id.name);
    return size;
}

// Accepts a null source, which gives an ACL without a cooked list. Unlike tbs_sid_acl_copy it does
// not clear *dst first, so on failure the old value remains.
tbs_status_t tbs_sid_acl_set_acl(tbs_sid_acl_h_t* dst, tbs_sid_acl_h_t src) { return copy_sid_list(src, true, dst); }

tbs_status_t tbs_sid_acl_get_acl(tbs_sid_acl_h_t src, tbs_sid_acl_h_t* dst) { return copy_sid_list(src, true, dst); }

void tbs_sid_acl_free_acl(tbs_sid_acl_h_t* acl) { tbs_sid_acl_free(acl); }
