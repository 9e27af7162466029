// Permission checks: whether the client of a server request holds the
// requested permissions under an ACL or a SID ACL, and the trace of each
// decision. The client is who its request says it is: the names and groups
// of its credentials; a request without authentication is nobody.
#include <cstring>

#include "lib/ks/cred/credutl_client.h"
#include "lib/ks/msg/imsg.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/tbs_acl_int.h"

using namespace tbs_acl_int;

namespace {

// Cracks the client's credentials out of a request and adds up the permissions of the ACL entries
// that apply to it until the requested set is covered. tbs_acl_check_permission looks entries up
// by key: by name when the client's names are at hand, otherwise by SID in a list cooked on
// demand. The tbs_sid_acl functions instead walk the SID list in order and compare SIDs. These
// routes share one accumulator, whose first true result ends the search, and pass through
// trace_decision before *granted is stored. An error status leaves *granted unwritten.
constexpr size_t kDomainBuf = 256;

// Grants only add up and no entry takes a permission away, so stopping at the first true result
// cannot change the answer. With requested 0x5, an entry of 0x1 gives allowed 0x1 and false, and a
// later one of 0x4 gives 0x5 and true. After an early stop, allowed holds what was found so far,
// not all the client has.
struct accumulator {
    tbs_acl_permission_set_t requested;
    tbs_acl_permission_set_t allowed = 0;
    bool add(tbs_acl_permission_set_t perms) { return tbs_acl_add_and_check_perms(requested, perms, &allowed) != 0; }
};

bool traced(int level) { return imsg_get_desired_verbosity() >= level && imsg_should_trace(kSubsys, level); }

// One output line built from several prints: only the first carries the trace prefix, and each
// further group follows as a ",name" piece without it.
void trace_client(const char* domain, const credutl_string_credentials_t* names) {
    // A null text must not reach %s, so a missing user or group name shows as empty.
    auto text = [](const char* t) { return t != nullptr ? t : ""; };
    imsg_print(IMSG_KIND_TRACE, "Client: %s %s,%s", -1, domain != nullptr ? domain : "<<no domain>>", text(names->user),
               text(names->group));
    for (int i = 0; i < names->ngroups && i < CREDUTL_MAX_GROUPS; ++i)
        imsg_print(IMSG_KIND_TRACE_NOPREFIX, ",%s", -1, text(names->groups[i]));
    imsg_print(IMSG_KIND_TRACE_NOPREFIX, _tbs_cmsg_tbs_msg_table_adr(), 1);
}

// The decision trace; names or sid_creds tells the client.
void trace_decision(const accumulator& acc, bool granted, const char* domain, const credutl_string_credentials_t* names,
                    const credutl_sid_credentials_t* sid_creds) {
    if (!traced(2)) return;
    imsg_print(IMSG_KIND_TRACE, "ACL permission is %sgranted.\n", -1, granted ? "" : "NOT ");
    // A refusal is explained in full at level 2, a grant only at level 3.
    if (granted && !traced(3)) return;
    // Requested 0x5 with allowed 0x3 shows 0x4 as missing; on a grant this is 0.
    imsg_print(IMSG_KIND_TRACE, "Missing:   0x%.8x.\n", -1, acc.requested & ~acc.allowed);
    imsg_print(IMSG_KIND_TRACE, "Requested: 0x%.8x.\n", -1, acc.requested);
    imsg_print(IMSG_KIND_TRACE, "Allowed:   0x%.8x.\n", -1, acc.allowed);
    if (names != nullptr) {
        trace_client(domain, names);
        return;
    }
    credutl_string_credentials_t converted{};
    // With only SIDs at hand, names are made just for the trace. If the conversion fails, the
    // client line is left out and the decision stands.
    if (credutl_sid_credentials_to_string_credentials(sid_creds, &converted) == 0) {
        trace_client(domain, &converted);
        credutl_free_string_credentials(&converted);
    }
}

const tbs_acl_ent_t* find_name(tbs_acl_h_t acl, tbs_acl_id_kind_t kind, const char* domain, const char* name) {
    // The key borrows the caller's texts; the casts are needed because the id's fields are not
    // const.
    const tbs_acl_id_t id{kind, const_cast<char*>(domain), const_cast<char*>(name)};
    return tbs_acl_find_entry(acl, &id);
}

bool add_name(accumulator& acc, tbs_acl_h_t acl, tbs_acl_id_kind_t kind, const char* domain, const char* name) {
    const tbs_acl_ent_t* e = find_name(acl, kind, domain, name);
    // A missing entry adds 0. When requested is 0 too, that already counts as covered, so the
    // first lookup grants.
    return acc.add(e != nullptr ? e->perms : 0);
}

bool add_qualified(accumulator& acc, tbs_acl_h_t acl, tbs_acl_id_kind_t kind, const char* qualified) {
    char domain[256], name[256];
    // Entries are keyed by domain and name apart, while the credentials hold one joined name, so
    // it is split before the lookup.
    credutl_crack_fq_name(qualified != nullptr ? qualified : "", domain, sizeof domain, name, sizeof name);
    return add_name(acc, acl, kind, domain, name);
}

// The seven steps over the name list.
bool name_check(tbs_acl_h_t acl, accumulator& acc, int32_t is_owner, int32_t in_owner_group, const char* domain,
                const credutl_string_credentials_t* c) {
    if (add_name(acc, acl, TBS_ACL_ID_KIND_EVERYONE, kEmpty, kEmpty)) return true;
    // Ownership is the caller's finding, not derived from the credentials. Without the flag the
    // entry is not looked up, and its permissions stay out of the traced Allowed value.
    if (is_owner && add_name(acc, acl, TBS_ACL_ID_KIND_OWNER_USER, kEmpty, kEmpty)) return true;
    if (in_owner_group && add_name(acc, acl, TBS_ACL_ID_KIND_OWNER_GROUP, kEmpty, kEmpty)) return true;
    // Stored Domain entries carry the empty name.
    if (add_name(acc, acl, TBS_ACL_ID_KIND_DOMAIN, domain, kEmpty)) return true;
    if (add_qualified(acc, acl, TBS_ACL_ID_KIND_USER, c->user)) return true;
    if (add_qualified(acc, acl, TBS_ACL_ID_KIND_GROUP, c->group)) return true;
    // Groups can complete what earlier steps began: for requested 0x6, EVERYONE with 0x2 and one
    // group with 0x4 grant together, though neither would alone.
    for (int i = 0; i < c->ngroups && i < CREDUTL_MAX_GROUPS; ++i) {
        if (add_qualified(acc, acl, TBS_ACL_ID_KIND_GROUP, c->groups[i])) return true;
    }
    return false;
}

bool add_sid(accumulator& acc, tbs_acl_h_t acl, tbs_acl_id_kind_t kind, const char* domain, const credutl_sid_t* sid) {
    // Kinds without a SID are looked up with the nobody SID as filler; a real SID replaces it
    // below.
    tbs_sid_acl_id_t id{kind, const_cast<char*>(domain), kEmpty, CREDUTL_SID_NOBODY};
    if (sid != nullptr) id.sid = *sid;
    const tbs_acl_cooked_ent_t* e = tbs_sid_acl_find_entry(acl, &id);
    return acc.add(e != nullptr ? e->perms : 0);
}

// The same seven steps over the SID list.
bool sid_check(tbs_acl_h_t acl, accumulator& acc, int32_t is_owner, int32_t in_owner_group, const char* domain,
               const credutl_sid_credentials_t* c) {
    if (add_sid(acc, acl, TBS_ACL_ID_KIND_EVERYONE, kEmpty, nullptr)) return true;
    if (is_owner && add_sid(acc, acl, TBS_ACL_ID_KIND_OWNER_USER, kEmpty, nullptr)) return true;
    if (in_owner_group && add_sid(acc, acl, TBS_ACL_ID_KIND_OWNER_GROUP, kEmpty, nullptr)) return true;
    if (add_sid(acc, acl, TBS_ACL_ID_KIND_DOMAIN, domain, nullptr)) return true;
    // Here the SID alone identifies the user or group, so the domain stays empty, unlike in the
    // name list.
    if (add_sid(acc, acl, TBS_ACL_ID_KIND_USER, kEmpty, &c->user)) return true;
    if (add_sid(acc, acl, TBS_ACL_ID_KIND_GROUP, kEmpty, &c->group)) return true;
    for (int i = 0; i < c->ngroups && i < CREDUTL_MAX_GROUPS; ++i) {
        if (add_sid(acc, acl, TBS_ACL_ID_KIND_GROUP, kEmpty, &c->groups[i])) return true;
    }
    return false;
}

bool creds_check(tbs_sid_acl_h_t acl, accumulator& acc, const credutl_sid_credentials_t* c,
                 const credutl_sid_t* owner_user, const credutl_sid_t* owner_group) {
    // One pass over the entries replaces the lookups by key. If no entry applies, add is not
    // called and the result is false even for requested 0.
    for (uint32_t i = 0; i < acl->cooked->count; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        bool applies = false;
        switch (e.id.kind) {
        case TBS_ACL_ID_KIND_EVERYONE: applies = true; break;
        case TBS_ACL_ID_KIND_USER: applies = credutl_sid_eq(&e.id.sid, &c->user) != 0; break;
        case TBS_ACL_ID_KIND_GROUP: applies = credutl_has_group_sid(&e.id.sid, c) != 0; break;
        // Ownership is worked out here from the SIDs; a null owner SID makes entries of this kind
        // apply to nobody.
        case TBS_ACL_ID_KIND_OWNER_USER: applies = owner_user != nullptr && credutl_sid_eq(owner_user, &c->user); break;
        case TBS_ACL_ID_KIND_OWNER_GROUP:
            applies = owner_group != nullptr && credutl_has_group_sid(owner_group, c);
            break;
        // Other kinds, Domain among them, have no SID to compare with the credentials and add
        // nothing.
        default: break;
        }
        if (applies && acc.add(e.perms)) return true;
    }
    return false;
}

}  // namespace

// The caller must set *accumulated before the first call, as perms are ORed into it. Extra bits do
// no harm: 0x1 with perms 0x6 becomes 0x7, which covers requested 0x3 and returns 1.
int tbs_acl_add_and_check_perms(tbs_acl_permission_set_t requested, tbs_acl_permission_set_t perms,
                                tbs_acl_permission_set_t* accumulated) {
    *accumulated |= perms;
    return (*accumulated & requested) == requested ? 1 : 0;
}

tbs_status_t tbs_acl_check_permission(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                      const credutl_client_t* request, int32_t is_owner, int32_t in_owner_group,
                                      int32_t* granted) {
    int sid_valid = 0, string_valid = 0;
    credutl_sid_credentials_t sid_creds{};
    credutl_string_credentials_t names{};
    char domain[kDomainBuf] = "";
    const int rc =
        credutl_crack_client(request, &sid_valid, &string_valid, &sid_creds, &names, sizeof domain, domain, 0, nullptr);
    if (rc != 0) return tbs_errno2status(rc);
    accumulator acc{requested};
    bool yes;
    // Names take precedence when the request yields both forms; the SIDs serve only when there are
    // no names.
    if (string_valid) {
        yes = name_check(acl, acc, is_owner, in_owner_group, domain, &names);
    } else {
        // The SID list is made on first need, so a check may modify the ACL it is given.
        if (acl->cooked == nullptr) {
            const tbs_status_t st = tbs_acl_cook(acl);
            if (st != TBS_ST_OK) return st;
        }
        yes = sid_check(acl, acc, is_owner, in_owner_group, domain, &sid_creds);
    }
    // Must come before the names are freed, since the trace prints them.
    trace_decision(acc, yes, domain, string_valid ? &names : nullptr, &sid_creds);
    if (string_valid) credutl_free_string_credentials(&names);
    *granted = yes ? 1 : 0;
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_check_permission(tbs_sid_acl_h_t acl, tbs_acl_permission_set_t requested,
                                          const credutl_client_t* request, const credutl_sid_t* owner_user,
                                          const credutl_sid_t* owner_group, int32_t* granted) {
    int sid_valid = 0, string_valid = 0;
    credutl_sid_credentials_t sid_creds{};
    credutl_string_credentials_t names{};
    int rc = credutl_crack_client(request, &sid_valid, &string_valid, &sid_creds, &names, 0, nullptr, 0, nullptr);
    if (rc != 0) return tbs_errno2status(rc);
    if (string_valid) {
        // This ACL is matched by SID only, so names are converted first. They are freed before rc
        // is tested, so that a failed conversion releases them too.
        rc = credutl_string_credentials_to_sid_credentials(&names, &sid_creds);
        credutl_free_string_credentials(&names);
        if (rc != 0) return tbs_errno2status(rc);
    }
    return tbs_sid_acl_check_permission_creds(acl, requested, &sid_creds, owner_user, owner_group, granted);
}

tbs_status_t tbs_sid_acl_check_permission_creds(tbs_sid_acl_h_t acl, tbs_acl_permission_set_t requested,
                                                const credutl_sid_credentials_t* creds, const credutl_sid_t* owner_user,
                                                const credutl_sid_t* owner_group, int32_t* granted) {
    // The list is not cooked here: a SID ACL without one is an error, not a refusal.
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    accumulator acc{requested};
    const bool yes = creds_check(acl, acc, creds, owner_user, owner_group);
    trace_decision(acc, yes, nullptr, nullptr, creds);
    *granted = yes ? 1 : 0;
    return TBS_ST_OK;
}
