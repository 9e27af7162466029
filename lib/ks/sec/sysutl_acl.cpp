// POSIX.1e-style access-control lists over Windows security descriptors.
#include "lib/ks/sec/sysutl_acl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/sec/server_sd_int.h"
#include "lib/ks/thread/stg.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntutil.h"

namespace {

// Keeps POSIX-style access-control lists in memory as a linked ring of entries, each with a tag, a
// qualifier SID and a Windows access mask, and converts them to and from security descriptors with
// a fixed DACL order. Callers work through handles whose magic and kind are checked before the
// pointer inside is used. Entry and permset handles point into the ACL, so they must not be used
// once it is freed. sysutl_acl_to_nt_sd and sysutl_acl_from_nt_sd are the two directions of the
// conversion, and the validity check and the file functions are built on them.
constexpr int kNoMemory = 12;
constexpr int kInvalid = 22;
constexpr int kNotSupported = 40;
constexpr DWORD kReadBits = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES;  // 0x89
constexpr DWORD kWriteBits = 0x10116;  // write data, append, write EA and attributes, delete
constexpr DWORD kExecuteBits = FILE_EXECUTE;
// Added along with any granted permission, so that an entry granting something can also
// synchronize and read the attributes and the descriptor.
constexpr DWORD kAlwaysBits = 0x120080;  // SYNCHRONIZE, READ_CONTROL, FILE_READ_ATTRIBUTES
constexpr DWORD kOwnerExtra = 0xD0000;   // DELETE, WRITE_DAC, WRITE_OWNER
constexpr size_t kTextFloor = 16;        // texts are never shorter, so sysutl_acl_free can tell them

// An entry with its list node.
struct entry_rec {
    llist_d_node node;
    nt_aclent_t ent;
};

// A shared SID that entries of this module refer to without owning it. Ownership is told by
// comparing pointers, so the same pointer has to come back from one call to the next.
PSID everyone() { return nt_get_well_known_sid(NT_WKSID_EVERYONE); }

bool valid_handle(const sysutl_acl_handle_t* h, uint32_t kind) {
    return h != nullptr && h->magic == SYSUTL_ACL_HANDLE_MAGIC && h->kind == kind;
}

nt_acl_t* acl_of(const sysutl_acl_handle_t* h) {
    return valid_handle(h, SYSUTL_ACL_KIND_ACL) ? static_cast<nt_acl_t*>(h->ptr) : nullptr;
}

// The handle holds the list node, not the entry. sysutl_acl_delete_entry sets that pointer to
// null, so the handle of a deleted entry gives null here and the callers return 22.
nt_aclent_t* entry_of(const sysutl_acl_handle_t* h) {
    if (!valid_handle(h, SYSUTL_ACL_KIND_ENTRY) || h->ptr == nullptr) return nullptr;
    return static_cast<nt_aclent_t*>(static_cast<llist_d_node*>(h->ptr)->data);
}

// The pointer leads straight to the mask inside the entry, so a change made through a permset
// handle takes effect in the ACL at once.
uint32_t* permset_of(const sysutl_acl_handle_t* h) {
    return valid_handle(h, SYSUTL_ACL_KIND_PERMSET) ? static_cast<uint32_t*>(h->ptr) : nullptr;
}

// On failure *out is left as it was, so a caller that set it to null beforehand hands back null.
int new_handle(uint32_t kind, void* ptr, sysutl_acl_handle_t** out) {
    auto* h = static_cast<sysutl_acl_handle_t*>(stg_malloc(sizeof(sysutl_acl_handle_t)));
    if (h == nullptr) return kNoMemory;
    *h = sysutl_acl_handle_t{SYSUTL_ACL_HANDLE_MAGIC, kind, ptr};
    *out = h;
    return 0;
}

// The entries of an ACL in list order.
template <typename Fn>
void each_entry(nt_acl_t* acl, Fn fn) {
    llist_d_node* head = &acl->entries;
    // A zeroed head whose next pointer is still null belongs to a list that has had no insertion;
    // later the head itself marks the end of the ring.
    if (head->next == nullptr) return;
    int left = acl->count;
    for (llist_d_node* n = head->next; n != head && left > 0; --left) {
        // Fetched before fn runs, because destroy_acl unlinks and frees the node inside fn.
        llist_d_node* next = n->next;
        fn(n, static_cast<nt_aclent_t*>(n->data));
        n = next;
    }
}

void free_entry(llist_d_node* node) {
    auto* rec = reinterpret_cast<entry_rec*>(node);
    // The shared Everyone SID must not be freed; any other qualifier is a buffer owned by the
    // entry.
    if (rec->ent.qualifier != everyone()) stg_free(rec->ent.qualifier);
    stg_free(rec);
}

void destroy_acl(nt_acl_t* acl) {
    // These magics belong to the ACL and its entries and are separate from the magic of the handle
    // that led here.
    if (acl->ent_magic != NT_ACL_MAGIC) pfm_assert_fail("nt_acl_p->ent_magic == NT_ACL_MAGIC", "sysutl_acl", __LINE__);
    each_entry(acl, [&](llist_d_node* node, nt_aclent_t* data) {
        if (data->aclnt_magic != NT_ACLENT_MAGIC)
            pfm_assert_fail("data_p->aclnt_magic == NT_ACLENT_MAGIC", "sysutl_acl", __LINE__);
        llist_d_remove(node);
        free_entry(node);
    });
    stg_free(acl);
}

// Appends (front 0) or prepends (front 1) a new entry: 0 or 12.
int add_entry(nt_acl_t* acl, int front, llist_d_node** out) {
    auto* rec = static_cast<entry_rec*>(stg_malloc(sizeof(entry_rec)));
    if (rec == nullptr) return kNoMemory;
    memset(rec, 0, sizeof(*rec));
    rec->ent.aclnt_magic = NT_ACLENT_MAGIC;
    rec->ent.qualifier = stg_malloc(NT_ACL_SID_SIZE);
    if (rec->ent.qualifier == nullptr) {
        stg_free(rec);
        return kNoMemory;
    }
    // A zeroed buffer has SID revision 0, which IsValidSid rejects. That is how later code
    // recognises a qualifier that was never set.
    memset(rec->ent.qualifier, 0, NT_ACL_SID_SIZE);
    llist_d_insert(&acl->entries, &rec->ent, &rec->node, front);
    ++acl->count;
    if (out) *out = &rec->node;
    return 0;
}

// A MASK entry has no name here, so sysutl_acl_to_text fails with ERROR_INVALID_ACL for a list
// that holds one.
const char* tag_name(uint32_t tag) {
    switch (tag) {
    case SYSUTL_ACL_USER_OBJ: return "USER_OBJ";
    case SYSUTL_ACL_USER: return "USER";
    case SYSUTL_ACL_GROUP_OBJ: return "GROUP_OBJ";
    case SYSUTL_ACL_GROUP: return "GROUP";
    case SYSUTL_ACL_OTHER: return "OTHER";
    default: return nullptr;
    }
}

void acl_trace_ks(int level, const char* format, int a, int b, int c, int d) {
    if (imsg_get_desired_verbosity() <= 0 || !imsg_should_trace("ks", level)) return;
    imsg_print_shared(IMSG_KIND_TRACE, "ks", format, -1, a, b, c, d);
}

}  // namespace

// The count is ignored, since entries are allocated one at a time as they are added.
int sysutl_acl_init(int /*count*/, sysutl_acl_handle_t** acl_out) {
    if (acl_out == nullptr) return 0;
    *acl_out = nullptr;
    auto* acl = static_cast<nt_acl_t*>(stg_malloc(sizeof(nt_acl_t)));
    if (acl == nullptr) return kNoMemory;
    memset(acl, 0, sizeof(*acl));
    acl->ent_magic = NT_ACL_MAGIC;
    const int rc = new_handle(SYSUTL_ACL_KIND_ACL, acl, acl_out);
    // new_handle left *acl_out null, so the caller sees no ACL and this is the last pointer to it.
    if (rc != 0) stg_free(acl);
    return rc;
}

// Takes the address of the caller's pointer, to a handle or to a text from sysutl_acl_to_text, and
// sets that pointer to null. Freeing an entry or permset handle releases just the handle; the
// entry stays in its ACL.
int sysutl_acl_free(void* obj_p) {
    auto** slot = static_cast<void**>(obj_p);
    if (slot == nullptr || *slot == nullptr) return 0;
    uint32_t magic;
    // The first four bytes tell a handle from a text. Texts are allocated with at least 16 bytes,
    // so this read stays inside even a very short one. The two kinds come from different
    // allocators and must go back to their own.
    memcpy(&magic, *slot, sizeof(magic));
    if (magic == SYSUTL_ACL_HANDLE_MAGIC) {
        auto* h = static_cast<sysutl_acl_handle_t*>(*slot);
        if (h->kind == SYSUTL_ACL_KIND_ACL && h->ptr != nullptr) destroy_acl(static_cast<nt_acl_t*>(h->ptr));
        h->magic = 0;
        stg_free(h);
    } else {
        free(*slot);
    }
    *slot = nullptr;
    return 0;
}

// An ACL is valid when a descriptor can be built from it, so the answer also depends on the
// process user, its primary group and the product group being available. The return value on
// failure is a Windows error; a null ACL gives ERROR_INVALID_PARAMETER.
int sysutl_acl_valid(sysutl_acl_handle_t* acl, int* valid_out) {
    if (valid_out == nullptr) return 0;
    *valid_out = 0;
    DWORD error = 0;
    PSECURITY_DESCRIPTOR sd = sysutl_acl_to_nt_sd(acl, &error);
    if (sd == nullptr) return static_cast<int>(error);
    server_sd_free(sd);
    *valid_out = 1;
    return 0;
}

int sysutl_acl_create_entry(sysutl_acl_handle_t** acl_p, sysutl_acl_handle_t** entry_out) {
    if (acl_p == nullptr || *acl_p == nullptr || entry_out == nullptr) return 0;
    nt_acl_t* acl = acl_of(*acl_p);
    if (acl == nullptr) return kInvalid;
    llist_d_node* node = nullptr;
    int rc = add_entry(acl, 0, &node);
    if (rc != 0) return rc;
    rc = new_handle(SYSUTL_ACL_KIND_ENTRY, node, entry_out);
    if (rc != 0) {
        // Without a handle the caller could not fill in the new entry, so it is taken off again
        // and the count goes back with it.
        llist_d_remove(node);
        free_entry(node);
        --acl->count;
    }
    return rc;
}

// The entry must belong to the given ACL, because that ACL's count is lowered. The entry handle
// itself survives with a null pointer and still has to be released with sysutl_acl_free.
int sysutl_acl_delete_entry(sysutl_acl_handle_t* acl_h, sysutl_acl_handle_t* entry) {
    if (acl_h == nullptr || entry == nullptr) return 0;
    nt_acl_t* acl = acl_of(acl_h);
    if (acl == nullptr || entry_of(entry) == nullptr) return kInvalid;
    auto* node = static_cast<llist_d_node*>(entry->ptr);
    // When the first entry is deleted its prev is the head, so the position becomes the head
    // itself and the next NEXT call returns head->next, the new first entry.
    if (acl->entries.data == node) acl->entries.data = node->prev;  // the walk goes on after it
    llist_d_remove(node);
    free_entry(node);
    entry->ptr = nullptr;
    --acl->count;
    return 0;
}

// The position is kept in the data pointer of the list head, one per ACL, so two interleaved walks
// over the same ACL disturb each other. The end of the list gives 0 with a null *entry_out, and
// each entry returned comes in a new handle that the caller frees.
int sysutl_acl_get_entry(sysutl_acl_handle_t* acl_h, int which, sysutl_acl_handle_t** entry_out) {
    if (entry_out == nullptr) return 0;
    *entry_out = nullptr;
    if (acl_h == nullptr) return 0;
    nt_acl_t* acl = acl_of(acl_h);
    if (acl == nullptr) return kInvalid;
    llist_d_node* head = &acl->entries;
    llist_d_node* next = nullptr;
    if (which == SYSUTL_ACL_FIRST_ENTRY) {
        next = head->next;
    } else if (which == SYSUTL_ACL_NEXT_ENTRY) {
        auto* current = static_cast<llist_d_node*>(head->data);
        // NEXT without an earlier FIRST starts at the first entry.
        next = current == nullptr ? head->next : current->next;
    } else {
        return kInvalid;
    }
    // The position is not moved at the end, so a further NEXT call gives null again, or an entry
    // appended in the meantime.
    if (next == nullptr || next == head) return 0;
    head->data = next;
    return new_handle(SYSUTL_ACL_KIND_ENTRY, next, entry_out);
}

int sysutl_acl_get_tag_type(sysutl_acl_handle_t* entry, uint32_t* tag_out) {
    if (entry == nullptr || tag_out == nullptr) return 0;
    nt_aclent_t* e = entry_of(entry);
    if (e == nullptr) return kInvalid;
    *tag_out = e->tag;
    return 0;
}

int sysutl_acl_set_tag_type(sysutl_acl_handle_t* entry, uint32_t tag) {
    if (entry == nullptr) return 0;
    nt_aclent_t* e = entry_of(entry);
    if (e == nullptr) return kInvalid;
    switch (tag) {
    case SYSUTL_ACL_USER_OBJ:
    case SYSUTL_ACL_USER:
    case SYSUTL_ACL_GROUP_OBJ:
    case SYSUTL_ACL_GROUP:
    case SYSUTL_ACL_MASK: e->tag = tag; return 0;
    case SYSUTL_ACL_OTHER:
        // OTHER stands for Everyone, so the entry's own buffer is exchanged for the shared SID.
        // Setting OTHER twice must not free that shared SID, hence the comparison.
        if (e->qualifier != everyone()) stg_free(e->qualifier);
        e->qualifier = everyone();
        e->tag = tag;
        return 0;
    default: return kInvalid;
    }
}

int sysutl_acl_get_qualifier(sysutl_acl_handle_t* entry, credutl_sid_t* sid_out) {
    if (entry == nullptr || sid_out == nullptr) return 0;
    nt_aclent_t* e = entry_of(entry);
    if (e == nullptr) return kInvalid;
    // OTHER, MASK and an entry whose tag was never set have no identity of their own and give
    // nobody.
    const bool named = e->tag == SYSUTL_ACL_USER_OBJ || e->tag == SYSUTL_ACL_USER || e->tag == SYSUTL_ACL_GROUP_OBJ ||
                       e->tag == SYSUTL_ACL_GROUP;
    // A qualifier never set is no SID.
    if (named && e->qualifier != nullptr && IsValidSid(e->qualifier))
        credutl_nt_sid_to_sid(e->qualifier, sid_out);
    else
        *sid_out = CREDUTL_SID_NOBODY;
    return 0;
}

int sysutl_acl_set_qualifier(sysutl_acl_handle_t* entry, const credutl_sid_t* sid) {
    if (entry == nullptr || sid == nullptr) return 0;
    nt_aclent_t* e = entry_of(entry);
    if (e == nullptr || sid->type != CREDUTL_SID_TYPE_NT) return kInvalid;
    // The entry was tagged OTHER and refers to the shared Everyone SID. Writing the new SID into
    // it would change Everyone for all its users, so the entry first gets a buffer of its own.
    if (e->qualifier == everyone()) {
        void* own = stg_malloc(NT_ACL_SID_SIZE);
        if (own == nullptr) return kNoMemory;
        memset(own, 0, NT_ACL_SID_SIZE);
        e->qualifier = own;
    }
    credutl_sid_to_nt_sid(sid, NT_ACL_SID_SIZE, e->qualifier);
    return 0;
}

int sysutl_acl_get_permset(sysutl_acl_handle_t* entry, sysutl_acl_handle_t** permset_out) {
    if (entry == nullptr || permset_out == nullptr) return 0;
    *permset_out = nullptr;
    nt_aclent_t* e = entry_of(entry);
    if (e == nullptr) return kInvalid;
    return new_handle(SYSUTL_ACL_KIND_PERMSET, &e->permset, permset_out);
}

// Permissions accumulate and perm may combine several. Read on an empty mask gives 0x89 | 0x120080
// = 0x120089, which is FILE_GENERIC_READ; write gives 0x10116 | 0x120080 = 0x130196, which is
// FILE_GENERIC_WRITE with DELETE and FILE_READ_ATTRIBUTES added.
int sysutl_acl_add_perm(sysutl_acl_handle_t* permset, uint32_t perm) {
    if (permset == nullptr) return 0;
    uint32_t* m = permset_of(permset);
    if (m == nullptr) return kInvalid;
    if (perm & SYSUTL_ACL_READ) *m |= kReadBits | kAlwaysBits;
    if (perm & SYSUTL_ACL_WRITE) *m |= kWriteBits | kAlwaysBits;
    if (perm & SYSUTL_ACL_EXECUTE) *m |= kExecuteBits | kAlwaysBits;
    return 0;
}

int sysutl_acl_clear_perms(sysutl_acl_handle_t* permset) {
    if (permset == nullptr) return 0;
    uint32_t* m = permset_of(permset);
    if (m == nullptr) return kInvalid;
    *m = 0;
    return 0;
}

int sysutl_acl_check_perm(sysutl_acl_handle_t* permset, uint32_t perm, int* present_out) {
    if (permset == nullptr || present_out == nullptr) return 0;
    *present_out = 0;
    uint32_t* m = permset_of(permset);
    if (m == nullptr) return kInvalid;
    // Unlike sysutl_acl_add_perm, this takes one permission at a time; a combination falls to the
    // default case and gives 22.
    switch (perm) {
    case SYSUTL_ACL_READ: *present_out = (*m & kReadBits) != 0; return 0;
    case SYSUTL_ACL_WRITE: *present_out = (*m & kWriteBits) != 0; return 0;
    case SYSUTL_ACL_EXECUTE: *present_out = (*m & kExecuteBits) != 0; return 0;
    default: return kInvalid;
    }
}

int sysutl_acl_calc_mask(sysutl_acl_handle_t** /*acl_p*/) { return 0; }

int sysutl_acl_delete_perm(sysutl_acl_handle_t*, uint32_t) { return kNotSupported; }
int sysutl_acl_set_permset(sysutl_acl_handle_t*, sysutl_acl_handle_t*) { return kNotSupported; }
int sysutl_acl_from_text(const char*, sysutl_acl_handle_t**) { return kNotSupported; }
int sysutl_acl_size(sysutl_acl_handle_t*, size_t*) { return kNotSupported; }
int sysutl_acl_get_fd(int, sysutl_acl_handle_t**) { return kNotSupported; }
int sysutl_acl_set_fd(int, sysutl_acl_handle_t*) { return kNotSupported; }

int sysutl_acl_to_text(sysutl_acl_handle_t* acl_h, size_t* length_out, char** text_out) {
    if (acl_h == nullptr) return 0;
    if (text_out == nullptr) return kInvalid;
    *text_out = nullptr;
    nt_acl_t* acl = acl_of(acl_h);
    if (acl == nullptr) return kInvalid;
    struct right {
        const char* name;
        DWORD bits;
    };
    // A right is listed when all its bits are in the mask, so composite rights appear beside their
    // parts. 0x120089 lists READ_CONTROL, SYNCHRONIZE, FILE_GENERIC_READ, FILE_READ_DATA,
    // FILE_READ_EA and FILE_READ_ATTRIBUTES.
    static const right kRights[] = {
        {"STANDARD_RIGHTS_ALL", 0x1F0000},
        {"DELETE", 0x10000},
        {"READ_CONTROL", 0x20000},
        {"WRITE_DAC", 0x40000},
        {"WRITE_OWNER", 0x80000},
        {"SYNCHRONIZE", 0x100000},
        {"STANDARD_RIGHTS_REQUIRED", 0xF0000},
        {"SPECIFIC_RIGHTS_ALL", 0xFFFF},
        {"GENERIC_READ", 0x80000000},
        {"GENERIC_WRITE", 0x40000000},
        {"GENERIC_EXECUTE", 0x20000000},
        {"FILE_GENERIC_READ", 0x120089},
        {"FILE_GENERIC_WRITE", 0x120116},
        {"FILE_GENERIC_EXECUTE", 0x1200A0},
        {"FILE_READ_DATA", 1},
        {"FILE_WRITE_DATA", 2},
        {"FILE_APPEND_DATA", 4},
        {"FILE_READ_EA", 8},
        {"FILE_WRITE_EA", 0x10},
        {"FILE_EXECUTE", 0x20},
        {"FILE_READ_ATTRIBUTES", 0x80},
        {"FILE_WRITE_ATTRIBUTES", 0x100},
    };
    std::string text;
    int rc = 0;
    each_entry(acl, [&](llist_d_node*, nt_aclent_t* e) {
        // each_entry cannot be stopped early, so after a failure the remaining entries are skipped
        // one by one and the first error is kept.
        if (rc != 0) return;
        if (e->qualifier == nullptr) {
            rc = ERROR_INVALID_ACL;
            return;
        }
        const char* tag = tag_name(e->tag);
        if (tag == nullptr) {
            rc = ERROR_INVALID_ACL;
            return;
        }
        char name[257], domain[257];
        DWORD name_size = sizeof(name), domain_size = sizeof(domain);
        SID_NAME_USE use;
        // A SID without an account name makes the whole conversion fail with the Windows error; no
        // partial text is returned.
        if (!LookupAccountSidA(nullptr, e->qualifier, name, &name_size, domain, &domain_size, &use)) {
            rc = static_cast<int>(GetLastError());
            return;
        }
        // The 2 counts the backslash and the colon, so the rights line up under the mask: for
        // BUILTIN\Users: it is 7 + 5 + 2 = 14 columns.
        const size_t width = strlen(domain) + strlen(name) + 2;
        const char* short_name = "";
        // The short forms match what sysutl_acl_add_perm builds: read, write and execute together
        // make 0x1301BF (C), read and execute make 0x1200A9 (R). F is full access.
        if (e->permset == FILE_ALL_ACCESS || e->permset == GENERIC_ALL)
            short_name = "F";
        else if (e->permset == 0x1301BF)
            short_name = "C";
        else if (e->permset == 0x1200A9)
            short_name = "R";
        char mask[32];
        snprintf(mask, sizeof(mask), "(%08x)", e->permset);
        text += std::string(domain) + "\\" + name + ":" + mask + short_name + "\t" + tag + "\r\n";
        // A short form says it all, so the single rights are spelled out just for other masks.
        if (*short_name != '\0') return;
        for (const right& r : kRights) {
            if ((e->permset & r.bits) != r.bits) continue;
            text.append(width, ' ');
            text += r.name;
            text += "\r\n";
        }
    });
    if (rc != 0) return rc;
    // Allocated with malloc because sysutl_acl_free returns a text with free, not with stg_free.
    char* out = static_cast<char*>(malloc(std::max(text.size() + 1, kTextFloor)));
    if (out == nullptr) return kNoMemory;
    memcpy(out, text.c_str(), text.size() + 1);
    *text_out = out;
    // The length leaves out the terminating zero.
    if (length_out) *length_out = text.size();
    return 0;
}

namespace {

// The SID pointer still belongs to the ACL's entry, so these records are usable only while that
// ACL is alive and unchanged.
struct canon_entry {
    uint32_t tag;
    PSID sid;
    uint32_t mask;
};

// The entries in the order of comparison: by tag, the *_OBJ and OTHER tags
// only once, each tag's entries by the ids of their qualifiers.
std::vector<canon_entry> canonical(nt_acl_t* acl) {
    std::vector<canon_entry> out;
    for (uint32_t tag :
         {SYSUTL_ACL_USER_OBJ, SYSUTL_ACL_USER, SYSUTL_ACL_GROUP_OBJ, SYSUTL_ACL_GROUP, SYSUTL_ACL_OTHER}) {
        std::vector<std::pair<int32_t, canon_entry>> of_tag;
        each_entry(acl, [&](llist_d_node*, nt_aclent_t* e) {
            if (e->tag != tag) return;
            // Of several entries with one of these tags the first in list order counts and the
            // rest are ignored, as sysutl_acl_to_nt_sd does for USER_OBJ and GROUP_OBJ. MASK
            // entries are not among the tags walked and so take no part in a comparison.
            if ((tag == SYSUTL_ACL_USER_OBJ || tag == SYSUTL_ACL_GROUP_OBJ || tag == SYSUTL_ACL_OTHER) &&
                !of_tag.empty())
                return;
            const int32_t id = e->qualifier != nullptr && IsValidSid(e->qualifier) ? nt_sid_to_id(e->qualifier) : -1;
            of_tag.push_back({id, canon_entry{e->tag, e->qualifier, e->permset}});
        });
        // The stable sort keeps entries with equal ids in list order; qualifiers that are no valid
        // SID share the id -1.
        std::stable_sort(of_tag.begin(), of_tag.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& p : of_tag) out.push_back(p.second);
    }
    return out;
}

// Compares the credential identities rather than the SID bytes. A missing or invalid SID stands
// for nobody, so two unset qualifiers are equal.
bool same_qualifier(PSID a, PSID b) {
    credutl_sid_t x = CREDUTL_SID_NOBODY, y = CREDUTL_SID_NOBODY;
    if (a != nullptr && IsValidSid(a)) credutl_nt_sid_to_sid(a, &x);
    if (b != nullptr && IsValidSid(b)) credutl_nt_sid_to_sid(b, &y);
    return credutl_sid_eq(&x, &y) != 0;
}

}  // namespace

int sysutl_acl_eq(sysutl_acl_handle_t* acl1, sysutl_acl_handle_t* acl2, int* equal_out) {
    if (equal_out == nullptr) return 0;
    *equal_out = 1;
    // Two null ACLs are equal; a null one and a real one are not.
    if (acl1 == nullptr || acl2 == nullptr) {
        *equal_out = acl1 == nullptr && acl2 == nullptr;
        return 0;
    }
    nt_acl_t* a = acl_of(acl1);
    nt_acl_t* b = acl_of(acl2);
    if (a == nullptr || b == nullptr) return kInvalid;
    const std::vector<canon_entry> x = canonical(a);
    const std::vector<canon_entry> y = canonical(b);
    if (x.size() != y.size()) {
        *equal_out = 0;
        return 0;
    }
    for (size_t i = 0; i < x.size(); ++i) {
        // Qualifiers matter for named users and groups alone. Two ACLs whose USER_OBJ entries name
        // different owners are therefore equal when the rest agrees, while masks must match bit
        // for bit.
        const bool named = x[i].tag == SYSUTL_ACL_USER || x[i].tag == SYSUTL_ACL_GROUP;
        if (x[i].tag != y[i].tag || (named && !same_qualifier(x[i].sid, y[i].sid)) || x[i].mask != y[i].mask) {
            *equal_out = 0;
            break;
        }
    }
    return 0;
}

// Builds an absolute descriptor in one heap block that the caller releases with server_sd_free.
// Owner and group are the process user and its primary group, not the ACL's USER_OBJ and
// GROUP_OBJ. On failure it returns null and stores a Windows error when the caller gave a place
// for it.
PSECURITY_DESCRIPTOR sysutl_acl_to_nt_sd(sysutl_acl_handle_t* acl_h, DWORD* error) {
    DWORD dummy = 0;
    DWORD& err = error != nullptr ? *error : dummy;
    err = 0;
    nt_acl_t* acl = acl_of(acl_h);
    if (acl == nullptr) {
        err = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    PSID user = nullptr, primary = nullptr;
    PSID network = nt_get_well_known_sid(NT_WKSID_NETWORK);
    PSID pg = nt_get_product_group_sid();
    if (!nt_get_process_user_sid(&user) || !nt_get_primary_group_sid(&primary)) {
        err = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_SECURITY_DESCR;
        return nullptr;
    }
    // Both SIDs are needed for the two entries that open each DACL built here, so neither may be
    // missing.
    if (pg == nullptr || network == nullptr) {
        err = ERROR_NONE_MAPPED;
        return nullptr;
    }
    // The DACL in its fixed order.
    std::vector<nt_aclent_t*> order;
    nt_aclent_t* user_obj = nullptr;
    nt_aclent_t* group_obj = nullptr;
    bool bad_tag = false;
    each_entry(acl, [&](llist_d_node*, nt_aclent_t* e) {
        if (e->tag == SYSUTL_ACL_USER_OBJ && user_obj == nullptr) user_obj = e;
        if (e->tag == SYSUTL_ACL_GROUP_OBJ && group_obj == nullptr) group_obj = e;
        if (e->tag != SYSUTL_ACL_USER_OBJ && e->tag != SYSUTL_ACL_USER && e->tag != SYSUTL_ACL_GROUP_OBJ &&
            e->tag != SYSUTL_ACL_GROUP && e->tag != SYSUTL_ACL_OTHER && e->tag != SYSUTL_ACL_MASK)
            bad_tag = true;
    });
    if (bad_tag) {
        err = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    if (user_obj != nullptr) {
        // An owner with full read or full write bits also receives DELETE, WRITE_DAC and
        // WRITE_OWNER: 0x120089 becomes 0x1F0089. The bits are set in the caller's ACL itself, so
        // they remain there after the conversion.
        if ((user_obj->permset & kReadBits) == kReadBits || (user_obj->permset & kWriteBits) == kWriteBits)
            user_obj->permset |= kOwnerExtra;
        order.push_back(user_obj);
    }
    for (uint32_t tag : {SYSUTL_ACL_USER, SYSUTL_ACL_GROUP_OBJ, SYSUTL_ACL_GROUP, SYSUTL_ACL_OTHER}) {
        each_entry(acl, [&](llist_d_node*, nt_aclent_t* e) {
            if (e->tag != tag) return;
            if (tag == SYSUTL_ACL_GROUP_OBJ && e != group_obj) return;
            order.push_back(e);
        });
    }
    // Each entry takes 8 bytes for header and mask, plus its SID. With the 12-byte Network SID and
    // a 28-byte product group SID the fixed part is 8 + 20 + 36 = 64 bytes.
    DWORD acl_size = sizeof(ACL) + 8 + GetLengthSid(network) + 8 + GetLengthSid(pg);
    for (nt_aclent_t* e : order) {
        // Checked before GetLengthSid, whose result means nothing for an invalid SID; an entry
        // whose qualifier was never set ends here.
        if (e->qualifier == nullptr || !IsValidSid(e->qualifier)) {
            err = ERROR_INVALID_SID;
            return nullptr;
        }
        acl_size += 8 + GetLengthSid(e->qualifier);
    }
    const DWORD owner_size = GetLengthSid(user);
    const DWORD group_size = GetLengthSid(primary);
    auto round8 = [](size_t v) { return (v + 7) & ~size_t{7}; };
    // The parts follow the header at 8-byte boundaries. With a 40-byte header (64-bit) and 28-byte
    // SIDs, each rounded up to 32, the owner lies at 40, the group at 72 and the ACL at 104.
    const size_t at_owner = round8(sizeof(SECURITY_DESCRIPTOR));
    const size_t at_group = at_owner + round8(owner_size);
    const size_t at_acl = at_group + round8(group_size);
    auto* block = static_cast<uint8_t*>(calloc(1, at_acl + acl_size));
    if (block == nullptr) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* dacl = reinterpret_cast<ACL*>(block + at_acl);
    // The chain stops at the first call that fails, which leaves that call's last error in place
    // for the exit below.
    bool ok = CopySid(owner_size, block + at_owner, user) && CopySid(group_size, block + at_group, primary) &&
              InitializeAcl(dacl, acl_size, ACL_REVISION) &&
              AddAccessDeniedAce(dacl, ACL_REVISION, kWriteBits, network) &&
              AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, pg);
    for (size_t i = 0; ok && i < order.size(); ++i)
        ok = AddAccessAllowedAce(dacl, ACL_REVISION, order[i]->permset, order[i]->qualifier);
    // IsValidAcl does not set the last error, so it is set here; the same holds for the descriptor
    // check further down.
    if (ok && !IsValidAcl(dacl)) {
        SetLastError(ERROR_INVALID_ACL);
        ok = false;
    }
    // The descriptor points to the copies inside its own block, so one free releases everything.
    // The zeros mark owner, group and DACL as not defaulted.
    ok = ok && InitializeSecurityDescriptor(block, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(block, block + at_owner, 0) &&
         SetSecurityDescriptorGroup(block, block + at_group, 0) && SetSecurityDescriptorDacl(block, 1, dacl, 0);
    if (ok && !IsValidSecurityDescriptor(block)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        ok = false;
    }
    if (!ok) {
        // Read before free, which might change the last error, with a fallback so that a failure
        // is not reported as 0.
        err = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_SECURITY_DESCR;
        free(block);
        return nullptr;
    }
    return block;
}

// Accepts only the entry order that sysutl_acl_to_nt_sd writes and returns a Windows error for
// anything else; *acl_out stays null unless the result is 0.
DWORD sysutl_acl_from_nt_sd(PSECURITY_DESCRIPTOR sd, sysutl_acl_handle_t** acl_out) {
    *acl_out = nullptr;
    server_sd_parts_t parts;
    if (!server_sd_get_parts(sd, &parts) || !(parts.control & SE_SELF_RELATIVE)) return ERROR_INVALID_SECURITY_DESCR;
    ACL* dacl = parts.dacl;
    if (dacl == nullptr) return ERROR_INVALID_ACL;
    if (dacl->AclRevision != ACL_REVISION || dacl->AceCount < 6) return ERROR_INVALID_ACL;
    PSID network = nt_get_well_known_sid(NT_WKSID_NETWORK);
    PSID pg = nt_get_product_group_sid();
    PSID all = everyone();
    // Denied and allowed entries have the same layout, so one type serves to read the mask and SID
    // of both.
    auto entry = [&](DWORD i, ACCESS_ALLOWED_ACE** out) -> DWORD {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return GetLastError();
        *out = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        return 0;
    };
    ACCESS_ALLOWED_ACE* a = nullptr;
    DWORD e = entry(0, &a);
    if (e != 0) return e;
    // The Network deny and the product group entry are checked but not stored in the ACL;
    // sysutl_acl_to_nt_sd adds them again when it writes.
    if (a->Header.AceType != ACCESS_DENIED_ACE_TYPE || network == nullptr || !EqualSid(&a->SidStart, network))
        return ERROR_INVALID_ACL;
    e = entry(1, &a);
    if (e != 0) return e;
    if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || pg == nullptr || !EqualSid(&a->SidStart, pg))
        return ERROR_INVALID_ACL;

    sysutl_acl_handle_t* handle = nullptr;
    if (sysutl_acl_init(0, &handle) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    nt_acl_t* acl = acl_of(handle);
    bool seen_user = false, seen_group = false;
    DWORD result = 0;
    for (DWORD i = 2; i < dacl->AceCount && result == 0; ++i) {
        result = entry(i, &a);
        if (result != 0) break;
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            result = ERROR_INVALID_ACL;
            break;
        }
        PSID sid = &a->SidStart;
        uint32_t tag;
        // Tags come from position and kind of SID. User A, user B, group G and Everyone become
        // USER_OBJ, USER, GROUP_OBJ and OTHER. Everyone is tested before the group test, so it is
        // not taken for a group, and it must be the last entry.
        if (all != nullptr && EqualSid(sid, all)) {
            if (i != dacl->AceCount - 1u) {
                result = ERROR_INVALID_ACL;
                break;
            }
            tag = SYSUTL_ACL_OTHER;
        } else if (nt_is_group_sid(sid)) {
            tag = seen_group ? SYSUTL_ACL_GROUP : SYSUTL_ACL_GROUP_OBJ;
            seen_group = true;
        } else {
            // A user after a group breaks the fixed order, and the descriptor is refused.
            if (seen_group) {
                result = ERROR_INVALID_ACL;
                break;
            }
            tag = seen_user ? SYSUTL_ACL_USER : SYSUTL_ACL_USER_OBJ;
            seen_user = true;
        }
        llist_d_node* node = nullptr;
        // Prepending leaves the list in the reverse of the DACL order, so sysutl_acl_to_text
        // prints the last entry first. Writing it back groups the entries by tag again.
        if (add_entry(acl, 1, &node) != 0) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        auto* ent = static_cast<nt_aclent_t*>(node->data);
        ent->tag = tag;
        ent->permset = a->Mask;
        if (tag == SYSUTL_ACL_OTHER) {
            // The buffer from add_entry gives way to the shared SID, which keeps the rule that
            // free_entry depends on.
            stg_free(ent->qualifier);
            ent->qualifier = all;
        } else if (GetLengthSid(sid) > NT_ACL_SID_SIZE || !CopySid(NT_ACL_SID_SIZE, ent->qualifier, sid)) {
            result = ERROR_INVALID_SID;
        }
    }
    if (result != 0) {
        // Also releases the entries added before the failure.
        sysutl_acl_free(&handle);
        return result;
    }
    *acl_out = handle;
    return 0;
}

int sysutl_acl_get_file(const char* path, int /*type*/, sysutl_acl_handle_t** acl_out) {
    if (acl_out == nullptr) return 0;
    *acl_out = nullptr;
    int acls = 0;
    if (path == nullptr || server_volume_has_acls(path, &acls) != 0) return kInvalid;
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return static_cast<int>(GetLastError());
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD e = server_get_file_sd(path, &sd);
    // The ACL holds copies of the SIDs, apart from the shared Everyone, so the descriptor can be
    // freed right after the conversion.
    if (e == 0) e = sysutl_acl_from_nt_sd(sd, acl_out);
    server_sd_free(sd);
    return static_cast<int>(e);
}

// The object must already exist: a missing path returns the Windows error here, before the
// creating branch of sysutl_acl_set_nt_sd could be reached.
int sysutl_acl_set_file(const char* path, int /*type*/, sysutl_acl_handle_t* acl) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<int>(GetLastError());
    return sysutl_acl_set_nt_sd(path, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, acl);
}

// A null ACL changes nothing and gives 0. A missing object is created with the descriptor, so it
// carries the DACL from the start; an existing one has its DACL replaced.
int sysutl_acl_set_nt_sd(const char* path, int is_dir, sysutl_acl_handle_t* acl) {
    if (acl == nullptr) return 0;
    if (acl_of(acl) == nullptr || path == nullptr) return EINVAL;
    DWORD e = 0;
    PSECURITY_DESCRIPTOR sd = sysutl_acl_to_nt_sd(acl, &e);
    if (sd == nullptr) return nt_dos_to_errno(e);
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, 0};
        if (is_dir) {
            if (!CreateDirectoryA(path, &sa)) e = GetLastError();
        } else {
            // CREATE_NEW fails if the file has appeared since the attribute check, so an existing
            // file is neither truncated nor taken for a new one.
            HANDLE h = CreateFileA(path, GENERIC_ALL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                   CREATE_NEW, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                e = GetLastError();
            else
                CloseHandle(h);
        }
        // An object that already exists is still returned as an error, just without a message.
        if (e != 0 && e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
            server_print_error(is_dir ? SERVER_MSG_CREATE_DIR : SERVER_MSG_CREATE_FILE, path, e);
    } else if (!SetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd)) {
        e = GetLastError();
        server_print_error(SERVER_MSG_SET_ACL, path, e);
    }
    server_sd_free(sd);
    return nt_dos_to_errno(e);
}

int sysutl_acl_modify_perms(sysutl_acl_handle_t** acl_p, int remove_mode, int add_mode) {
    if (acl_p == nullptr || *acl_p == nullptr) return 0;
    nt_acl_t* acl = acl_of(*acl_p);
    if (acl == nullptr) return kInvalid;
    // Splits a mode into its three octal digits: 0754 gives owner 7, group 5 and other 4.
    auto split = [](int mode, int& owner, int& group, int& other) {
        owner = (mode >> 6) & 7;
        group = (mode >> 3) & 7;
        other = mode & 7;
    };
    int ro, rg, rt, ao, ag, at;
    split(remove_mode, ro, rg, rt);
    split(add_mode, ao, ag, at);
    acl_trace_ks(3, "sysutl_acl_modify_perms: remove %0o is now %0o, %0o, %0o\n", remove_mode, ro, rg, rt);
    acl_trace_ks(3, "sysutl_acl_modify_perms: add %0o is now %0o, %0o, %0o\n", add_mode, ao, ag, at);
    auto bits_of = [](int perms) {
        DWORD m = 0;
        if (perms & 4) m |= kReadBits;
        if (perms & 2) m |= kWriteBits;
        if (perms & 1) m |= kExecuteBits;
        return m;
    };
    each_entry(acl, [&](llist_d_node*, nt_aclent_t* e) {
        int remove = 0, add = 0;
        // Named users follow the owner digit and named groups the group digit; a MASK entry is
        // left alone.
        switch (e->tag) {
        case SYSUTL_ACL_USER_OBJ:
        case SYSUTL_ACL_USER: remove = ro, add = ao; break;
        case SYSUTL_ACL_GROUP_OBJ:
        case SYSUTL_ACL_GROUP: remove = rg, add = ag; break;
        case SYSUTL_ACL_OTHER: remove = rt, add = at; break;
        default: return;
        }
        // Removal comes first, so a permission in both modes ends up set, and removing 0777 while
        // adding a mode replaces the old one. Removing write from 0x1301BF leaves 0x1200A9;
        // removing everything and adding read gives 0x120000 and then 0x120089.
        e->permset &= ~bits_of(remove);
        if (add != 0) e->permset |= bits_of(add) | kAlwaysBits;
    });
    return 0;
}
