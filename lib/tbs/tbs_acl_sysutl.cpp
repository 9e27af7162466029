// Conversion of SID ACLs into system ACLs.
#include "lib/tbs/tbs_acl_sysutl.h"

#include <atomic>
#include <cerrno>

#include "lib/ks/msg/imsg.h"
#include "lib/tbs/tbs_acl_int.h"
#include "lib/tbs/tbs_acl_test_slots.h"

using namespace tbs_acl_int;

namespace {

// Builds a system ACL from a SID list, the owner's SIDs and a file mode. walk turns each entry
// that holds all the required permissions into a system entry and leaves in walk_state what finish
// must know. finish then adds the owner, group and other entries still needed, computes the mask
// and checks validity. An entry that fails in walk is traced and skipped, while a failure in
// finish ends the conversion. The caller receives the ACL only on success.
constexpr const char* kOp = "tbs_sid_acl_convert_to_sysutl_acl";

// Rights of a class: read, plus execute and write from the class's mode bits
// (x_bit, and x_bit << 1 for write).
uint32_t class_rights(uint32_t mode, uint32_t x_bit) {
    // The result never holds read; walk adds that itself, since read comes from the ACL entry and
    // not from the mode. For mode 0750, x_bit 0100 gives execute and write, and x_bit 010 gives
    // execute only.
    uint32_t r = 0;
    if (mode & x_bit) r |= SYSUTL_ACL_EXECUTE;
    if (mode & (x_bit << 1)) r |= SYSUTL_ACL_WRITE;
    return r;
}

// With clear the entry ends up with just these rights, as a new entry needs; without it they are
// added to those it has. After the first error the remaining steps are skipped, but the permset
// handle is still released.
int add_rights(sysutl_acl_handle_t* entry, uint32_t rights, bool clear) {
    sysutl_acl_handle_t* permset = nullptr;
    int err = sysutl_acl_get_permset(entry, &permset);
    if (err == 0 && clear) err = sysutl_acl_clear_perms(permset);
    for (uint32_t bit : {SYSUTL_ACL_READ, SYSUTL_ACL_WRITE, SYSUTL_ACL_EXECUTE}) {
        if (err == 0 && (rights & bit)) err = sysutl_acl_add_perm(permset, bit);
    }
    sysutl_acl_free(&permset);
    return err;
}

// Makes one system entry; on failure the half-made entry is taken out again
// (a tagless entry would spoil the whole ACL). *keep (may be null) receives
// the entry's handle, which the caller frees.
int make_entry(sysutl_acl_handle_t** acl, uint32_t tag, const credutl_sid_t* qualifier, uint32_t rights,
               sysutl_acl_handle_t** keep) {
    sysutl_acl_handle_t* entry = nullptr;
    int err = sysutl_acl_create_entry(acl, &entry);
    if (err != 0) return err;
    err = sysutl_acl_set_tag_type(entry, tag);
    if (err == 0 && qualifier != nullptr) err = sysutl_acl_set_qualifier(entry, qualifier);
    if (err == 0) err = add_rights(entry, rights, true);
    if (err != 0) {
        sysutl_acl_delete_entry(*acl, entry);
        sysutl_acl_free(&entry);
        return err;
    }
    // *keep must be null or a live handle on entry, because the old one is freed before it is
    // replaced.
    if (keep != nullptr) {
        sysutl_acl_free(keep);
        *keep = entry;
    } else {
        // Releases only the handle; the entry stays in the ACL.
        sysutl_acl_free(&entry);
    }
    return 0;
}

// What the walk remembers.
struct walk_state {
    sysutl_acl_handle_t* owner_user = nullptr;   // USER entry for the owner's SID
    sysutl_acl_handle_t* group_obj = nullptr;    // GROUP_OBJ entry
    sysutl_acl_handle_t* owner_group = nullptr;  // GROUP entry for the owner's group
    // Set by an OWNER_USER entry, which walk does not turn into a system entry itself.
    bool have_owner_rights = false;
    uint32_t owner_rights = 0;
    bool other_made = false;
    uint32_t other_rights = 0;
    // Union of the rights walk gave to the owner's group, through GROUP_OBJ or through a GROUP
    // entry with its SID.
    uint32_t group_acc = 0;
    // Frees the kept handles on each way out of finish. The state's scope ends before the ACL
    // itself is freed or handed over.
    ~walk_state() {
        sysutl_acl_free(&owner_user);
        sysutl_acl_free(&group_obj);
        sysutl_acl_free(&owner_group);
    }
};

void walk(tbs_sid_acl_h_t acl, const credutl_sid_credentials_t* owner, uint32_t mode, tbs_acl_permission_set_t required,
          sysutl_acl_handle_t** sys, walk_state& w) {
    for (uint32_t i = 0; i < acl->cooked->count; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        // All required bits must be present: with required 0x3, an entry of 0x1 is passed over and
        // one of 0x7 is used.
        if ((e.perms & required) != required) continue;
        uint32_t tag;
        const credutl_sid_t* qualifier = nullptr;
        uint32_t rights = SYSUTL_ACL_READ;
        switch (e.id.kind) {
        case TBS_ACL_ID_KIND_USER:
            tag = SYSUTL_ACL_USER;
            qualifier = &e.id.sid;
            // The owner named by SID gets the mode's owner bits, other users its group bits, as
            // named users belong to the group class in POSIX ACLs. For mode 0750 the owner gets
            // read, write and execute, another user read and execute.
            rights |= class_rights(mode, credutl_sid_eq(&e.id.sid, &owner->user) ? 0100 : 010);
            break;
        case TBS_ACL_ID_KIND_GROUP:
            tag = SYSUTL_ACL_GROUP;
            qualifier = &e.id.sid;
            rights |= class_rights(mode, 010);
            break;
        case TBS_ACL_ID_KIND_EVERYONE:
            tag = SYSUTL_ACL_OTHER;
            rights |= class_rights(mode, 01);
            break;
        case TBS_ACL_ID_KIND_OWNER_USER:
            w.have_owner_rights = true;
            // Only remembered, since finish puts these rights into both USER_OBJ and a USER entry
            // for the owner.
            w.owner_rights = rights | class_rights(mode, 0100);
            continue;
        case TBS_ACL_ID_KIND_OWNER_GROUP:
            tag = SYSUTL_ACL_GROUP_OBJ;
            qualifier = &owner->group;
            rights |= class_rights(mode, 010);
            break;
        default: continue;
        }
        const bool is_owner_user = tag == SYSUTL_ACL_USER && credutl_sid_eq(qualifier, &owner->user);
        const bool is_owner_group = tag == SYSUTL_ACL_GROUP && credutl_sid_eq(qualifier, &owner->group);
        sysutl_acl_handle_t* made = nullptr;
        const int err = make_entry(sys, tag, qualifier, rights, &made);
        if (err != 0) {
            if (imsg_should_trace(kSubsys, 3)) {
                char sid_text[CREDUTL_SID_STR_SIZE];
                imsg_print(IMSG_KIND_TRACE, "%s: error from tbs_acl_add_sysutl_ace: \"%s\" for sid: \"%s\"\n", -1, kOp,
                           tbs_strerror(tbs_errno2status(err)),
                           qualifier != nullptr ? credutl_sid_to_str(qualifier, sid_text) : "no sid");
            }
            // One entry that cannot be made does not stop the conversion; the ACL just lacks it.
            continue;
        }
        if (tag == SYSUTL_ACL_GROUP_OBJ || is_owner_group) w.group_acc |= rights;
        // Only handles that finish may widen are kept; others are released at once.
        if (is_owner_user) {
            sysutl_acl_free(&w.owner_user);
            w.owner_user = made;
        } else if (tag == SYSUTL_ACL_GROUP_OBJ) {
            sysutl_acl_free(&w.group_obj);
            w.group_obj = made;
        } else if (is_owner_group) {
            sysutl_acl_free(&w.owner_group);
            w.owner_group = made;
        } else {
            if (tag == SYSUTL_ACL_OTHER) {
                w.other_made = true;
                w.other_rights = rights;
            }
            sysutl_acl_free(&made);
        }
    }
}

// Steps after the walk: owner, group, other, mask, trace, validity. 0 or an
// error number.
int finish(const credutl_sid_credentials_t* owner, uint32_t mode, sysutl_acl_handle_t** sys, walk_state& w) {
    const uint32_t owner_rights = w.have_owner_rights ? w.owner_rights : 0;
    // Made in every case. Without an OWNER_USER entry the owner gets only the mode's bits: for
    // 0640 that is write, without read.
    int err = make_entry(sys, SYSUTL_ACL_USER_OBJ, &owner->user, owner_rights | class_rights(mode, 0100), nullptr);
    if (err != 0) return err;
    // The owner's USER entry from the walk is widened rather than joined by a second one for the
    // same SID.
    if (w.owner_user != nullptr) {
        if (owner_rights != 0 && (err = add_rights(w.owner_user, owner_rights, false)) != 0) return err;
    } else if (owner_rights != 0) {
        if ((err = make_entry(sys, SYSUTL_ACL_USER, &owner->user, owner_rights, nullptr)) != 0) return err;
    }
    if (w.group_obj == nullptr) {
        // group_acc carries over what a GROUP entry for the owner's group gave. Such an entry
        // under mode 0750 makes GROUP_OBJ read and execute as well.
        err = make_entry(sys, SYSUTL_ACL_GROUP_OBJ, &owner->group, w.group_acc | class_rights(mode, 010), nullptr);
        if (err != 0) return err;
    } else if (w.owner_group != nullptr) {
        // Both entries stand for the owner's group, so each gets the union and they agree.
        if ((err = add_rights(w.owner_group, w.group_acc, false)) != 0) return err;
        if ((err = add_rights(w.group_obj, w.group_acc, false)) != 0) return err;
    } else if (w.group_acc != 0) {
        if ((err = make_entry(sys, SYSUTL_ACL_GROUP, &owner->group, w.group_acc, nullptr)) != 0) return err;
    }
    if (!w.other_made) {
        // No EVERYONE entry qualified, so others get the mode's write and execute bits but no
        // read.
        if ((err = make_entry(sys, SYSUTL_ACL_OTHER, nullptr, class_rights(mode, 01), nullptr)) != 0) return err;
    } else if (w.other_rights & SYSUTL_ACL_READ) {
        // 0440 are the read bits of owner and group. POSIX-style checks judge those classes by
        // their own entries, so read given to others would not reach them.
        if ((err = sysutl_acl_modify_perms(sys, 0, 0440)) != 0) return err;
    }
    // The mask is computed from the entries, so it must follow the last change to them and precede
    // the validity check.
    sysutl_acl_calc_mask(sys);
    int valid = 0;
    err = sysutl_acl_valid(*sys, &valid);
    if (imsg_should_trace(kSubsys, 3)) {
        if (err != 0)
            imsg_print(IMSG_KIND_TRACE, "%s: error from sysutl_acl_valid: %s\n", -1, kOp,
                       tbs_strerror(tbs_errno2status(err)));
        else
            imsg_print(IMSG_KIND_TRACE, "sysutl_acl_valid says: %s\n", -1, valid ? "YES" : "NO");
        char* text = nullptr;
        const int terr = sysutl_acl_to_text(*sys, nullptr, &text);
        if (terr == 0)
            imsg_print(IMSG_KIND_TRACE, "%s: SYSUTL ACL:\n%s\n", -1, kOp, text);
        else
            imsg_print(IMSG_KIND_TRACE, "%s: error from sysutl_acl_to_text: %s\n", -1, kOp,
                       tbs_strerror(tbs_errno2status(terr)));
        sysutl_acl_free(&text);
    }
    return err;
}

}  // namespace

// Null selects the real sysutl_acl_init; a stored function takes its place.
constinit std::atomic<tbs_acl_test_slots::sysutl_init_fn> tbs_acl_test_slots::sysutl_init{nullptr};

tbs_status_t tbs_sid_acl_convert_to_sysutl_acl(tbs_sid_acl_h_t acl, const credutl_sid_credentials_t* owner,
                                               uint32_t mode, tbs_acl_permission_set_t required,
                                               sysutl_acl_handle_t** out) {
    // Cleared first, so that the caller finds null after every outcome that yields no ACL. That
    // includes success with a null ACL or an empty list.
    if (out != nullptr) *out = nullptr;
    if (acl == nullptr) return TBS_ST_OK;
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    if (acl->cooked->count == 0) return TBS_ST_OK;
    const tbs_acl_test_slots::sysutl_init_fn init = tbs_acl_test_slots::sysutl_init.load();
    sysutl_acl_handle_t* sys = nullptr;
    // The extra 6 leave room for what finish adds: at most four entries and the mask. A list of 3
    // asks for 9.
    int err = (init != nullptr ? init : sysutl_acl_init)(static_cast<int>(acl->cooked->count) + 6, &sys);
    // The runtime reports a system without ACLs as "function not implemented".
    if (err == ENOSYS) return TBS_ST_OK_WITH_EXCEPTION;
    if (err == 0) {
        walk_state w;
        walk(acl, owner, mode, required, &sys, w);
        err = finish(owner, mode, &sys, w);
    }
    if (err != 0) {
        const tbs_status_t st = tbs_errno2status(err);
        if (imsg_should_trace(kSubsys, 1)) imsg_print(IMSG_KIND_TRACE, "%s: \"%s\"\n", -1, kOp, tbs_strerror(st));
        // A half-built ACL is dropped, and *out stays null.
        sysutl_acl_free(&sys);
        return st;
    }
    if (out != nullptr)
        *out = sys;
    else
        sysutl_acl_free(&sys);
    return TBS_ST_OK;
}
