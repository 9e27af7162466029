// Owner privileges, the create-global privilege, logon ids, primary tokens
// and the system's own security descriptors.
#include "lib/nt/nttoken.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/nt/ntacct.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/test/acct_util.h"
#include "lib/nt/test/shmem_util.h"

namespace {

// The attributes of a privilege in the process token, or -1 when it lacks it.
long attributes_of(const char* name) {
    HANDLE token = nullptr;
    EXPECT_NE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token), 0);
    LUID luid{};
    LookupPrivilegeValueA(nullptr, name, &luid);
    // TOKEN_PRIVILEGES is a count followed by that many entries, so its size varies with the
    // token. The fixed 1024 bytes hold 85 entries of 12 bytes after the 4-byte count; a token that
    // needed more would fail the expectation below.
    std::vector<uint8_t> buf(1024);
    DWORD got = 0;
    EXPECT_NE(GetTokenInformation(token, TokenPrivileges, buf.data(), static_cast<DWORD>(buf.size()), &got), 0);
    CloseHandle(token);
    auto* p = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    for (DWORD i = 0; i < p->PrivilegeCount; ++i)
        if (p->Privileges[i].Luid.LowPart == luid.LowPart) return p->Privileges[i].Attributes;
    // A privilege that is held but disabled has attributes 0, so absence needs a value of its own.
    return -1;
}

class NtToken : public ::testing::Test {
protected:
    // Googletest builds a new fixture for each test, so the host is constructed before the body
    // runs and destroyed after it. The test bodies never touch it directly.
    shmem_test_host host_;
};

TEST_F(NtToken, EnableAndRestoreTheOwnerPrivileges) {
    // Attributes 0 means held but disabled, which is the state the restore step has to bring back.
    acct_token(4242, 3).privilege(SE_TAKE_OWNERSHIP_NAME, 0).privilege(SE_RESTORE_NAME, 0).inject();
    EXPECT_EQ(nt_holds_owner_privileges(), 1);
    nt_token_privileges_t saved{};
    ASSERT_EQ(nt_enable_owner_privileges(&saved), 1);
    EXPECT_EQ(saved.PrivilegeCount, 2u);
    EXPECT_EQ(attributes_of(SE_TAKE_OWNERSHIP_NAME), SE_PRIVILEGE_ENABLED);
    EXPECT_EQ(attributes_of(SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED);
    nt_restore_privileges(&saved);
    EXPECT_EQ(attributes_of(SE_TAKE_OWNERSHIP_NAME), 0);
    EXPECT_EQ(attributes_of(SE_RESTORE_NAME), 0);
    // Both privileges are held again at this point, so the 0 comes from the null save area and not
    // from a token that lacks something.
    EXPECT_EQ(nt_enable_owner_privileges(nullptr), 0);
}

TEST_F(NtToken, AlreadyEnabledPrivilegesSaveNothing) {
    acct_token(4242, 3)
        .privilege(SE_TAKE_OWNERSHIP_NAME, SE_PRIVILEGE_ENABLED)
        .privilege(SE_RESTORE_NAME, SE_PRIVILEGE_ENABLED)
        .inject();
    nt_token_privileges_t saved;
    // A made-up count, so that the 0 expected below must have been written by the call itself.
    saved.PrivilegeCount = 99;
    ASSERT_EQ(nt_enable_owner_privileges(&saved), 1);
    EXPECT_EQ(saved.PrivilegeCount, 0u);
    nt_restore_privileges(&saved);  // nothing to do
    nt_restore_owner_privileges(nullptr);
    // Restoring an empty record must not switch off what was enabled before the test called
    // anything.
    EXPECT_EQ(attributes_of(SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED);
}

TEST_F(NtToken, TokenWithoutRestoreIsLeftAlone) {
    acct_token(4242, 3).privilege(SE_TAKE_OWNERSHIP_NAME, 0).inject();
    EXPECT_EQ(nt_holds_owner_privileges(), 0);
    nt_token_privileges_t saved{};
    // The pair is all or nothing: with one of the two missing the call answers 0, and the one that
    // is held must stay disabled.
    EXPECT_EQ(nt_enable_owner_privileges(&saved), 0);
    EXPECT_EQ(attributes_of(SE_TAKE_OWNERSHIP_NAME), 0);
    // The answer is kept for the process until the caches are reset.
    acct_token(4242, 3).privilege(SE_TAKE_OWNERSHIP_NAME, 0).privilege(SE_RESTORE_NAME, 0).inject();
    EXPECT_EQ(nt_holds_owner_privileges(), 0);
    // The token is the same as for the line before; the reset alone turns the answer from 0 to 1.
    nt_reset_account_caches();
    EXPECT_EQ(nt_holds_owner_privileges(), 1);
}

TEST_F(NtToken, EnableTakeOwnershipAlone) {
    acct_token(4242, 3).privilege(SE_TAKE_OWNERSHIP_NAME, 0).inject();
    nt_token_privileges_t saved{};
    // The same token made nt_enable_owner_privileges answer 0 in the test before; this call does
    // not need the restore privilege.
    EXPECT_EQ(nt_enable_take_ownership(&saved), 1);
    EXPECT_EQ(saved.PrivilegeCount, 1u);
    EXPECT_EQ(attributes_of(SE_TAKE_OWNERSHIP_NAME), SE_PRIVILEGE_ENABLED);
    nt_restore_take_ownership(&saved);
    EXPECT_EQ(attributes_of(SE_TAKE_OWNERSHIP_NAME), 0);
    // The new token has no take-ownership privilege. No cache reset stands between the two calls,
    // so the answer has to follow the token now in place.
    acct_token(4242, 3).inject();
    EXPECT_EQ(nt_enable_take_ownership(&saved), 0);
}

TEST_F(NtToken, CreateGlobalPrivilege) {
    // The privilege is present but disabled and still counts: the answer depends on holding it,
    // not on its state.
    acct_token(4242, 3).privilege(SE_CREATE_GLOBAL_NAME, 0).inject();
    EXPECT_EQ(nt_has_create_global_privilege(), 1);
    acct_token(4242, 3).privilege(SE_CHANGE_NOTIFY_NAME, SE_PRIVILEGE_ENABLED).inject();
    EXPECT_EQ(nt_has_create_global_privilege(), 0);
}

TEST_F(NtToken, ProcessLogonId) {
    // Root is expected to have 999, which is 0x3E7, the logon id Windows gives the local system
    // account. For other users only the high 32 bits are checked.
    const uint64_t own = nt_get_process_logon_id(static_cast<DWORD>(getpid()));
    if (geteuid() == 0)
        EXPECT_EQ(own, 999u);
    else
        EXPECT_EQ(own >> 32, 1u);
    acct_token t(4242, 3);
    t.logon = {0x55, 0};
    t.inject();
    EXPECT_EQ(nt_get_process_logon_id(static_cast<DWORD>(getpid())), 0x55u);
    // The id is 2147483632, far above any process id Linux hands out, so this is the case of a
    // process that does not exist: 0, not an error code.
    EXPECT_EQ(nt_get_process_logon_id(0x7ffffff0u), 0u);
}

TEST_F(NtToken, PrimaryTokenFromTheThreadToken) {
    HANDLE out = nullptr;
    // Without a thread token the call still succeeds and hands back INVALID_HANDLE_VALUE. A caller
    // has to look at the handle as well as the result.
    EXPECT_EQ(nt_dup_token_as_primary(&out), 0);
    EXPECT_EQ(out, INVALID_HANDLE_VALUE);
    HANDLE process = nullptr;
    ASSERT_NE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process), 0);
    HANDLE impersonation = nullptr;
    // A thread accepts only an impersonation token, so the primary token of the process is
    // duplicated into one first.
    ASSERT_NE(
        DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &impersonation),
        0);
    ASSERT_NE(SetThreadToken(nullptr, impersonation), 0);
    ASSERT_EQ(nt_dup_token_as_primary(&out), 0);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    TOKEN_TYPE type{};
    DWORD got = 0;
    ASSERT_NE(GetTokenInformation(out, TokenType, &type, sizeof(type), &got), 0);
    EXPECT_EQ(type, TokenPrimary);
    // Ends the impersonation, so that later tests on this thread do not run under the token.
    SetThreadToken(nullptr, nullptr);
    for (HANDLE h : {out, process, impersonation}) CloseHandle(h);
}

// The entries of a descriptor's list: "A:<sid>:<mask>" or "D:...".
std::vector<std::string> entries_of(PSECURITY_DESCRIPTOR sd) {
    // Both start as the opposite of what is expected, so the checks pass only if the call wrote
    // them.
    int present = 0, defaulted = 1;
    ACL* acl = nullptr;
    EXPECT_NE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted), 0);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(defaulted, 0);
    std::vector<std::string> out;
    // On Windows a list that is present but null puts no limit on access. It comes back as an
    // empty vector here.
    if (acl == nullptr) return out;
    DWORD size = sizeof(ACL);
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        EXPECT_NE(GetAce(acl, i, &ace), 0);
        // Allow and deny entries share one layout of header, mask and SID, so one cast serves both
        // kinds.
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        out.push_back(std::string(a->Header.AceType == ACCESS_DENIED_ACE_TYPE ? "D:" : "A:") +
                      acct_sid_text(&a->SidStart) + ":" + std::to_string(a->Mask));
        size += a->Header.AceSize;
    }
    EXPECT_EQ(acl->AclSize, size);  // exactly the size the entries need
    return out;
}

std::string owner_of(PSECURITY_DESCRIPTOR sd) {
    PSID owner = nullptr;
    int defaulted = 1;
    EXPECT_NE(GetSecurityDescriptorOwner(sd, &owner, &defaulted), 0);
    EXPECT_EQ(defaulted, 0);
    return acct_sid_text(owner);
}

TEST_F(NtToken, PrivateDescriptorWithTheProductGroup) {
    // The expected S-1-22-2-4 below rests on the group adm having gid 4 on the machine that runs
    // the test.
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "adm", nullptr), 0);
    acct_token(4242, 3).inject();
    PSECURITY_DESCRIPTOR sd = nt_get_private_sd(0x1F01FF, 0);
    ASSERT_NE(sd, nullptr);
    EXPECT_NE(IsValidSecurityDescriptor(sd), 0);
    EXPECT_EQ(owner_of(sd), "S-1-22-1-4242");
    const std::string m = std::to_string(0x1F01FF);
    // The comparison includes the order: user, product group, administrators, system. The mask
    // 0x1F01FF appears in the text as decimal 2032127.
    EXPECT_EQ(entries_of(sd), (std::vector<std::string>{"A:S-1-22-1-4242:" + m, "A:S-1-22-2-4:" + m,
                                                        "A:S-1-5-32-544:" + m, "A:S-1-5-18:" + m}));
    // The same arguments give the same descriptor; others another, and the
    // first stays as it was for whoever still uses it.
    EXPECT_EQ(nt_get_private_sd(0x1F01FF, 0), sd);
    PSECURITY_DESCRIPTOR other = nt_get_private_sd(0x120089, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, sd);
    EXPECT_EQ(entries_of(sd).front(), "A:S-1-22-1-4242:" + m);
    EXPECT_EQ(entries_of(other).front(), "A:S-1-22-1-4242:" + std::to_string(0x120089));
    // Asking for the first mask again after the second must still find the first descriptor, so
    // one kept descriptor does not push out the other.
    EXPECT_EQ(nt_get_private_sd(0x1F01FF, 0), sd);
}

TEST_F(NtToken, PrivateDescriptorWithoutTheProductGroup) {
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "no-such-group-orvel", nullptr), 0);
    acct_token(4242, 3).inject();
    PSECURITY_DESCRIPTOR sd = nt_get_private_sd(7, 0);
    ASSERT_NE(sd, nullptr);
    // An unknown group name is no failure; its entry is left out. The system entry also comes
    // before the administrators here, the reverse of the order with the group.
    EXPECT_EQ(entries_of(sd), (std::vector<std::string>{"A:S-1-22-1-4242:7", "A:S-1-5-18:7", "A:S-1-5-32-544:7"}));
}

TEST_F(NtToken, PrivateDescriptorDenyFirst) {
    acct_token(4242, 3).inject();
    PSECURITY_DESCRIPTOR sd = nt_get_private_sd(0x1F01FF, NT_PRIVATE_SD_DENY_FIRST);
    ASSERT_NE(sd, nullptr);
    const std::string m = std::to_string(0x1F01FF);
    // Windows walks a list from the front, so the refusal for network logons (S-1-5-2) must
    // precede the entry that allows the user. This form has no entries for administrators or
    // system.
    EXPECT_EQ(entries_of(sd), (std::vector<std::string>{"D:S-1-5-2:" + m, "A:S-1-22-1-4242:" + m}));
    EXPECT_EQ(owner_of(sd), "S-1-22-1-4242");
}

TEST_F(NtToken, PrivateDescriptorIsSharedAcrossThreads) {
    acct_token(4242, 3).inject();
    std::vector<PSECURITY_DESCRIPTOR> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector that is already at full size, so the results
    // need no lock. The index is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = nt_get_private_sd(0x1F01FF, 1); });
    for (auto& t : threads) t.join();
    for (PSECURITY_DESCRIPTOR sd : seen) EXPECT_EQ(sd, seen[0]);
    // Four null results would also be equal to each other, so equality alone is not enough.
    EXPECT_NE(seen[0], nullptr);
}

TEST_F(NtToken, OpenDescriptorHasNoList) {
    PSECURITY_DESCRIPTOR sd = nt_get_open_sd();
    ASSERT_NE(sd, nullptr);
    EXPECT_TRUE(entries_of(sd).empty());
    EXPECT_EQ(nt_get_open_sd(), sd);
}

}  // namespace
