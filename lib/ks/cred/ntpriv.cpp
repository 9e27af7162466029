// Privileged-process tests.
#include "lib/ks/cred/ntpriv.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/ks/cred/ntcreds.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/str/strutl_cvt.h"

#include "lib/nt/ntacct.h"
#include "lib/nt/ntident.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"

namespace {

enum Answer { NOT_COMPUTED, YES, NO };

// Under the library lock.
Answer g_privileged = NOT_COMPUTED;
Answer g_admin = NOT_COMPUTED;

// Takes no lock itself, so whoever runs it must hold the library lock that guards both answers.
// The next call of either process test then computes its answer afresh.
void forget_answers() {
    g_privileged = NOT_COMPUTED;
    g_admin = NOT_COMPUTED;
}

std::once_flag g_reset_once;

void register_reset() {
    // Both process tests come through here before they take the library lock and store an answer,
    // so no answer is kept before its reset is registered; call_once keeps the callback from being
    // added twice.
    std::call_once(g_reset_once, [] { nt_add_account_cache_reset(forget_answers); });
}

// A null wanted SID matches nothing, which lets callers switch a group off by passing null. The
// SID under test is validated first because EqualSid needs valid structures; wanted is not
// checked.
bool equal_to(PSID sid, PSID wanted) { return wanted != nullptr && IsValidSid(sid) && EqualSid(sid, wanted); }

// 1 when an enabled token group passes test, 0 when none does, -1 when the
// token groups cannot be read.
template <typename Test>
int any_enabled_group(Test test) {
    TOKEN_GROUPS* groups = nt_get_token_groups();
    if (groups == nullptr) return -1;
    // A group listed without SE_GROUP_ENABLED is skipped before test sees it, so mere membership
    // is not enough; the scan ends at the first match.
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if ((groups->Groups[i].Attributes & SE_GROUP_ENABLED) && test(groups->Groups[i].Sid)) return 1;
    return 0;
}

int sids_privileged(bool product_counts, PSID primary_group, int count, PSID* groups) {
    // A group that does not count, or whose SID is not available, is null here and matches
    // nothing. With product_counts false and administrators not counting, the answer is 0 for any
    // list.
    PSID product = product_counts ? nt_get_product_group_sid() : nullptr;
    PSID admins = ntregy_admins_are_privileged() ? nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS) : nullptr;
    auto privileged = [&](PSID sid) { return equal_to(sid, product) || equal_to(sid, admins); };
    if (primary_group != nullptr && privileged(primary_group)) return 1;
    // A count of zero or less skips the loop, so groups may then be null; a null entry inside the
    // list is passed over.
    for (int i = 0; i < count; ++i)
        if (groups[i] != nullptr && privileged(groups[i])) return 1;
    return 0;
}

}  // namespace

int nt_process_is_privileged() {
    register_reset();
    nt_lib_lock();
    if (g_privileged == NOT_COMPUTED) {
        PSID admins = ntregy_admins_are_privileged() ? nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS) : nullptr;
        PSID product = nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP);
        int found = any_enabled_group([&](PSID sid) { return equal_to(sid, admins) || equal_to(sid, product); });
        // A failed read gives -1, which is stored as NO like a plain miss, so the token is not
        // read again until forget_answers runs.
        g_privileged = found == 1 ? YES : NO;
    }
    int result = g_privileged == YES;
    nt_lib_unlock();
    return result;
}

int nt_process_is_admin() {
    register_reset();
    nt_lib_lock();
    if (g_admin == NOT_COMPUTED) {
        PSID admins = nt_get_well_known_sid(NT_WKSID_ADMINISTRATORS);
        int found = any_enabled_group([&](PSID sid) { return equal_to(sid, admins); });
        // Unlike the privileged test, -1 leaves the answer uncomputed: this call returns 0 because
        // g_admin is not YES, and the next one tries again.
        if (found >= 0) g_admin = found == 1 ? YES : NO;
    }
    int result = g_admin == YES;
    nt_lib_unlock();
    return result;
}

int credutl_is_privileged() { return nt_process_is_privileged(); }

int nt_sids_are_privileged(PSID, PSID primary_group, int count, PSID* groups) {
    return sids_privileged(true, primary_group, count, groups);
}

int nt_sids_are_privileged_by_settings(PSID, PSID primary_group, int count, PSID* groups) {
    return sids_privileged(ntregy_tvgroup_is_privileged() != 0, primary_group, count, groups);
}

int credutl_sid_credentials_are_privileged(const credutl_sid_credentials_t* creds) {
    if (creds == nullptr) return 0;
    uint8_t primary[CREDUTL_NT_SID_BUF_SIZE];
    credutl_sid_to_nt_sid(&creds->group, sizeof(primary), primary);
    uint8_t groups[CREDUTL_MAX_GROUPS][CREDUTL_NT_SID_BUF_SIZE];
    PSID list[CREDUTL_MAX_GROUPS];
    // Clamped to the size of the local arrays: -1 becomes 0, CREDUTL_MAX_GROUPS + 5 becomes
    // CREDUTL_MAX_GROUPS, and entries past that are not looked at.
    int count = creds->ngroups < 0 ? 0 : creds->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds->ngroups;
    for (int i = 0; i < count; ++i) {
        credutl_sid_to_nt_sid(&creds->groups[i], sizeof(groups[i]), groups[i]);
        list[i] = groups[i];
    }
    return nt_sids_are_privileged(nullptr, primary, count, list);
}

namespace {

enum { KS_MSG_OPERATION_FAILED = 2 };

// Domains without case, account names exactly (as names compare here).
bool same_group_name(const char* name, const char* product_domain, const char* product_account) {
    char domain[CREDUTL_NAME_BUF_SIZE];
    char account[CREDUTL_NAME_BUF_SIZE];
    credutl_crack_fq_name(name, domain, sizeof(domain), account, sizeof(account));
    return strutl_stricoll(domain, product_domain) == 0 && strcmp(account, product_account) == 0;
}

}  // namespace

int credutl_string_credentials_are_privileged(const credutl_string_credentials_t* creds) {
    if (creds == nullptr) return 0;
    PSID product = nt_get_product_group_sid();
    if (product == nullptr) return 0;
    credutl_sid_t product_record;
    // The name to compare with is found by going from the product group's SID to its group entry;
    // the administrators group plays no part in this form.
    credutl_nt_sid_to_sid(product, &product_record);
    credutl_group_sid_t* entry = credutl_getgrsid(&product_record);
    if (entry == nullptr || entry->name == nullptr) return 0;
    char domain[CREDUTL_NAME_BUF_SIZE];
    char account[CREDUTL_NAME_BUF_SIZE];
    // Copies both parts out of the entry, a per-thread record that a later lookup of the same kind
    // may overwrite.
    credutl_crack_fq_name(entry->name, domain, sizeof(domain), account, sizeof(account));
    if (creds->group != nullptr && same_group_name(creds->group, domain, account)) return 1;
    int count = creds->ngroups < 0 ? 0 : creds->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds->ngroups;
    for (int i = 0; i < count; ++i)
        if (creds->groups[i] != nullptr && same_group_name(creds->groups[i], domain, account)) return 1;
    return 0;
}

int credutl_client_is_privileged(const credutl_client_t* client, int* privileged) {
    int sid_valid = 0;
    int string_valid = 0;
    credutl_sid_credentials_t sid_creds;
    credutl_string_credentials_t string_creds{};
    char domain[CREDUTL_NAME_BUF_SIZE];
    char host[CREDUTL_NAME_BUF_SIZE];
    int status = credutl_crack_client(client, &sid_valid, &string_valid, &sid_creds, &string_creds, sizeof(domain),
                                      domain, sizeof(host), host);
    if (status != 0) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), KS_MSG_OPERATION_FAILED, "credutl_crack_client",
                   imsg_strerror(status));
        return status;
    }
    // Where the caller is comes from the request's peer, not from the host
    // name it wrote into its credentials.
    int result = 0;
    if (credutl_client_is_local(client)) {
        result = sid_valid ? credutl_sid_credentials_are_privileged(&sid_creds)
                           : credutl_string_credentials_are_privileged(&string_creds);
    }
    *privileged = result;
    // The names are released after the test above has read them, and only if the call said that it
    // filled them in.
    if (string_valid) credutl_free_string_credentials(&string_creds);
    return 0;
}
