// Privileged processes: the product group (TorvaneGroupName) and, when the
// registry lets them count, the administrators, as enabled token groups.
#include "lib/ks/cred/ntpriv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/nt/ntacct.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/phash.h"
#include "lib/nt/test/acct_util.h"
#include "lib/nt/test/shmem_util.h"

namespace {

class NtPriv : public ::testing::Test {
protected:
    // The tests rely on adm having the group id 4 and use that id for the product group.
    void SetUp() override { ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "adm", nullptr), 0); }
    shmem_test_host host_;
};

// The attributes of a group that is in force. A group marked for denial only, as in a later test,
// lacks the enabled bit.
constexpr DWORD kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Lets administrators count, as an installation's registry would.
void admins_count() {
    char host[256];
    sid_account_domain_name(host, sizeof(host));
    // The value name depends on the host: its domain name is cut to 15 characters, hashed, and
    // printed as a signed number, so a hash of 0xFFFFFFFF would end the name in -1.
    host[15] = '\0';
    char name[64];
    snprintf(name, sizeof(name), "AdminsArePrivileged_%d", static_cast<int32_t>(phash_str_hash_fn(host)));
    uint32_t one = 1;
    // A failed assertion leaves this helper alone; the calling test is marked failed but runs on.
    ASSERT_EQ(
        ntregy_create_value(HKEY_LOCAL_MACHINE, ntregy_get_common_key(), name, &one, sizeof(one), REG_DWORD, nullptr),
        0);
}

TEST_F(NtPriv, TokenHoldingTheProductGroupIsPrivileged) {
    acct_token(4242, 3).group(acct_group_sid(1)).group(acct_group_sid(4), kEnabled).inject();
    EXPECT_EQ(nt_process_is_privileged(), 1);
    EXPECT_EQ(credutl_is_privileged(), 1);
    // The first answer holds for the process.
    acct_token(4242, 3).inject();
    EXPECT_EQ(nt_process_is_privileged(), 1);
    // Resetting the caches drops the kept answer, so the token without the group is looked at for
    // the first time.
    nt_reset_account_caches();
    EXPECT_EQ(nt_process_is_privileged(), 0);
}

TEST_F(NtPriv, ProductGroupNamedInTheHostDomainForm) {
    // The dot stands for the host's own account domain and is replaced by it in the name read
    // back.
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, ".\\adm", nullptr), 0);
    EXPECT_EQ(std::string(nt_get_product_group_name()), acct_domain() + "\\adm");
    EXPECT_EQ(acct_sid_text(nt_get_product_group_sid()), "S-1-22-2-4");
    acct_token(4242, 3).group(acct_group_sid(4), kEnabled).inject();
    EXPECT_EQ(nt_process_is_privileged(), 1);
}

TEST_F(NtPriv, DisabledProductGroupDoesNotCount) {
    acct_token(4242, 3).group(acct_group_sid(4), SE_GROUP_USE_FOR_DENY_ONLY).inject();
    EXPECT_EQ(nt_process_is_privileged(), 0);
}

TEST_F(NtPriv, AdministratorsCountOnlyWhenTheRegistrySaysSo) {
    acct_token(4242, 3).group(acct_sid_of("S-1-5-32-544"), kEnabled).inject();
    // Being an administrator and being privileged are separate answers: the same token gives 1
    // here and 0 below.
    EXPECT_EQ(nt_process_is_admin(), 1);
    EXPECT_EQ(nt_process_is_privileged(), 0);
}

TEST_F(NtPriv, AdministratorsCountWithTheSetting) {
    // The setting has to be in place before the first question, because that answer is kept.
    admins_count();
    acct_token(4242, 3).group(acct_sid_of("S-1-5-32-544"), kEnabled).inject();
    EXPECT_EQ(nt_process_is_privileged(), 1);
}

TEST_F(NtPriv, CredentialsAndSids) {
    credutl_sid_credentials_t creds{};
    creds.user = CREDUTL_SID_NOBODY;
    creds.group = CREDUTL_SID_DONTCARE;
    acct_sid adm = acct_group_sid(4), other = acct_group_sid(1), admins = acct_sid_of("S-1-5-32-544");
    creds.ngroups = 2;
    credutl_nt_sid_to_sid(other.data(), &creds.groups[0]);
    // A placeholder among the groups matches nothing, and the count of 2 still covers it.
    creds.groups[1] = CREDUTL_SID_NOBODY;
    EXPECT_EQ(credutl_sid_credentials_are_privileged(&creds), 0);
    credutl_nt_sid_to_sid(adm.data(), &creds.groups[1]);
    EXPECT_EQ(credutl_sid_credentials_are_privileged(&creds), 1);
    PSID groups[] = {other.data(), admins.data()};
    EXPECT_EQ(nt_sids_are_privileged(nullptr, nullptr, 2, groups), 0);          // administrators do not count here
    EXPECT_EQ(nt_sids_are_privileged(adm.data(), other.data(), 2, groups), 0);  // the user plays no part
    // The primary group counts by itself, even with an empty group list.
    EXPECT_EQ(nt_sids_are_privileged(nullptr, adm.data(), 0, nullptr), 1);
    // The form that goes by the settings does not accept the product group.
    EXPECT_EQ(nt_sids_are_privileged_by_settings(nullptr, adm.data(), 0, nullptr), 0);
}

}  // namespace
