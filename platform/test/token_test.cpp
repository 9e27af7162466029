// The process token built from POSIX credentials, token information,
// privilege adjustment, thread tokens and the injection hook.
#include "platform/token.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/platform_testing.h"

namespace {

std::string text_of(PSID sid) {
    char buf[128];
    return sid_to_string(sid, buf, sizeof(buf)) ? buf : "<invalid>";
}

// Builds the expected text by hand, with kind 1 for a user and 2 for a group, so it does not
// depend on the SID functions: (2, 7) gives "S-1-22-2-7".
std::string posix_text(int kind, uint32_t id) { return "S-1-22-" + std::to_string(kind) + "-" + std::to_string(id); }

// One class of token information, read with the two-call protocol.
std::vector<uint8_t> info(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
    // The first call has no buffer and must fail while reporting the size; the second must then
    // fill exactly that many bytes. Callers cast the vector's data to a record and read it in
    // place, so they have to keep the vector alive while they use it.
    DWORD need = 0;
    EXPECT_EQ(GetTokenInformation(token, cls, nullptr, 0, &need), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buf(need);
    DWORD got = 0;
    EXPECT_NE(GetTokenInformation(token, cls, buf.data(), need, &got), 0) << GetLastError();
    EXPECT_EQ(got, need);
    return buf;
}

// The caller owns the handle and closes it. The access asked for here decides which later calls
// the handle may be used for.
HANDLE open_process_token(DWORD access) {
    HANDLE token = nullptr;
    EXPECT_NE(OpenProcessToken(GetCurrentProcess(), access, &token), 0) << GetLastError();
    return token;
}

// Keeps the token's own order, so comparing the result with a list checks the order as well as the
// members.
std::vector<std::string> group_texts(HANDLE token) {
    std::vector<uint8_t> buf = info(token, TokenGroups);
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    std::vector<std::string> out;
    for (DWORD i = 0; i < groups->GroupCount; ++i) out.push_back(text_of(groups->Groups[i].Sid));
    return out;
}

// The mask is the hexadecimal number after the seven characters "CapEff:"; strtoull skips the
// white space before it. If the line cannot be found the result is 0, which reads as having no
// capabilities.
uint64_t effective_caps() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CapEff:", 0) == 0) return strtoull(line.c_str() + 7, nullptr, 16);
    return 0;
}

LUID luid_of(const char* name) {
    LUID luid{};
    EXPECT_NE(LookupPrivilegeValueA(nullptr, name, &luid), 0) << name;
    return luid;
}

// Privilege attributes by LUID value, or -1 when the token lacks it.
long privilege_attributes(HANDLE token, const char* name) {
    // An attribute value of 0 means held but disabled, which is different from -1; a caller that
    // only wants to know whether the privilege is present tests for >= 0.
    std::vector<uint8_t> buf = info(token, TokenPrivileges);
    auto* p = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    LUID luid = luid_of(name);
    for (DWORD i = 0; i < p->PrivilegeCount; ++i)
        if (p->Privileges[i].Luid.LowPart == luid.LowPart) return p->Privileges[i].Attributes;
    return -1;
}

// A token of our own making: user uid 4242, primary gid 4242, two groups and
// the two owner privileges (take-ownership enabled, restore not).
struct InjectedToken {
    // The groups array points into these buffers. A copy of this object would still point into the
    // original, and its destructor would end the injection early, so use it as one local per test.
    uint8_t user[POSIX_SID_SIZE], primary[POSIX_SID_SIZE], g1[POSIX_SID_SIZE], g2[POSIX_SID_SIZE];
    SID_AND_ATTRIBUTES groups[2];
    LUID_AND_ATTRIBUTES privileges[2];
    InjectedToken() {
        posix_id_to_sid(POSIX_SID_USER, 4242, user, sizeof(user));
        posix_id_to_sid(POSIX_SID_GROUP, 4242, primary, sizeof(primary));
        posix_id_to_sid(POSIX_SID_GROUP, 7, g1, sizeof(g1));
        posix_id_to_sid(POSIX_SID_GROUP, 4242, g2, sizeof(g2));
        groups[0] = {g1, SE_GROUP_ENABLED};
        groups[1] = {g2, SE_GROUP_ENABLED};
        privileges[0] = {luid_of(SE_TAKE_OWNERSHIP_NAME), SE_PRIVILEGE_ENABLED};
        privileges[1] = {luid_of(SE_RESTORE_NAME), 0};
        // The last member is the logon id; its low part 77 comes back as AuthenticationId in the
        // token statistics.
        token_spec_t spec = {user, primary, 2, groups, 2, privileges, {77, 0}};
        // From here on opening the process token yields this one, so a test creates the object
        // before it calls open_process_token.
        token_inject_for_test(&spec);
    }
    // A null specification ends the injection, so later tests get the token of the real
    // credentials again even if this test left early on a failed ASSERT.
    ~InjectedToken() { token_inject_for_test(nullptr); }
};

TEST(TokenProcess, BuiltFromTheEffectiveCredentials) {
    HANDLE token = open_process_token(TOKEN_QUERY);
    std::vector<uint8_t> user = info(token, TokenUser);
    // The effective uid counts, not the real one; the two differ in a set-uid program.
    EXPECT_EQ(text_of(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid), posix_text(1, geteuid()));
    std::vector<uint8_t> primary = info(token, TokenPrimaryGroup);
    EXPECT_EQ(text_of(reinterpret_cast<TOKEN_PRIMARY_GROUP*>(primary.data())->PrimaryGroup), posix_text(2, getegid()));

    // Supplementary groups in getgroups order, the effective group when
    // getgroups leaves it out, then Everyone and Authenticated Users, and
    // Administrators for root.
    std::vector<gid_t> ids(static_cast<size_t>(getgroups(0, nullptr)));
    ids.resize(static_cast<size_t>(getgroups(static_cast<int>(ids.size()), ids.data())));
    std::vector<std::string> expected;
    auto add = [&](const std::string& s) {
        // Keeps the first occurrence only. With groups 4 and 1000 and effective gid 1000, the list
        // starts 4, 1000 and the effective group is not added again.
        if (std::find(expected.begin(), expected.end(), s) == expected.end()) expected.push_back(s);
    };
    for (gid_t g : ids) add(posix_text(2, g));
    add(posix_text(2, getegid()));
    add("S-1-1-0");
    add("S-1-5-11");
    if (geteuid() == 0) add("S-1-5-32-544");
    EXPECT_EQ(group_texts(token), expected);
    CloseHandle(token);
}

TEST(TokenProcess, OwnerPrivilegesFollowTheCapabilities) {
    HANDLE token = open_process_token(TOKEN_QUERY);
    // Both bits have to be set: a mask with only 0x1 fails the comparison, and neither privilege
    // is expected then.
    const bool caps = (effective_caps() & 0x9) == 0x9;  // CAP_CHOWN and CAP_FOWNER
    // With the capabilities the privilege is present but starts disabled, so a program has to
    // enable it before use; without them it is missing altogether.
    EXPECT_EQ(privilege_attributes(token, SE_TAKE_OWNERSHIP_NAME), caps ? 0 : -1);
    EXPECT_EQ(privilege_attributes(token, SE_RESTORE_NAME), caps ? 0 : -1);
    EXPECT_EQ(privilege_attributes(token, SE_CHANGE_NOTIFY_NAME),
              SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT);
    // Only the presence is compared here, so the attributes may have any value.
    EXPECT_EQ(privilege_attributes(token, SE_CREATE_GLOBAL_NAME) >= 0, geteuid() == 0);
    CloseHandle(token);
}

TEST(TokenProcess, HandlesShareOneTokenAndCheckTheirAccess) {
    InjectedToken injected;
    // Two handles with different rights, opened on the same injected token.
    HANDLE query = open_process_token(TOKEN_QUERY);
    HANDLE adjust = open_process_token(TOKEN_ADJUST_PRIVILEGES);
    TOKEN_PRIVILEGES enable = {1, {{luid_of(SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED}}};
    ASSERT_NE(AdjustTokenPrivileges(adjust, 0, &enable, 0, nullptr, nullptr), 0);
    // The return value alone is not enough: the call also returns nonzero when some privilege was
    // not assigned, and only the last error tells the two apart.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The other handle sees the change.
    EXPECT_EQ(privilege_attributes(query, SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED);
    // Querying through a handle opened for adjusting only is refused.
    DWORD need = 0;
    // A null buffer of length 0 would normally give ERROR_INSUFFICIENT_BUFFER, so the error below
    // shows that access is checked before the size.
    EXPECT_EQ(GetTokenInformation(adjust, TokenUser, nullptr, 0, &need), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Asking the previous state needs query access too.
    TOKEN_PRIVILEGES previous{};
    DWORD returned = 0;
    EXPECT_EQ(AdjustTokenPrivileges(adjust, 0, &enable, sizeof(previous), &previous, &returned), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(query);
    CloseHandle(adjust);
    // The variable still holds the old handle value after the close; using it must be reported as
    // an invalid handle.
    EXPECT_EQ(GetTokenInformation(query, TokenUser, nullptr, 0, &need), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(TokenInformation, RecordsOfTheInjectedToken) {
    InjectedToken injected;
    HANDLE token = open_process_token(TOKEN_QUERY);
    // Only the two groups of the specification appear, in the order given; Everyone and
    // Authenticated Users are not added to an injected token.
    EXPECT_EQ(group_texts(token), (std::vector<std::string>{posix_text(2, 7), posix_text(2, 4242)}));
    std::vector<uint8_t> stats = info(token, TokenStatistics);
    auto* s = reinterpret_cast<TOKEN_STATISTICS*>(stats.data());
    EXPECT_EQ(s->AuthenticationId.LowPart, 77u);
    EXPECT_EQ(s->TokenType, TokenPrimary);
    EXPECT_EQ(s->GroupCount, 2u);
    EXPECT_EQ(s->PrivilegeCount, 2u);
    // A buffer one byte short is refused with the size needed.
    DWORD need = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &need);
    // Even a shortage of one byte fails as a whole, and got still reports the full size so that
    // the caller can retry.
    std::vector<uint8_t> small(need - 1);
    DWORD got = 0;
    EXPECT_EQ(GetTokenInformation(token, TokenGroups, small.data(), need - 1, &got), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(got, need);
    // Impersonation level exists only for impersonation tokens.
    EXPECT_EQ(GetTokenInformation(token, TokenImpersonationLevel, nullptr, 0, &got), 0);
    // The buffer was missing here too, yet the error is about the parameter, so the type of the
    // token is checked before the size.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(token);
}

TEST(TokenPrivileges, PreviousStateHoldsOnlyWhatChanged) {
    InjectedToken injected;
    HANDLE token = open_process_token(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES);
    // TOKEN_PRIVILEGES declares room for a single entry. This struct has the same layout with two,
    // and is cast for the call; previous below does the same with 32.
    struct {
        DWORD count;
        LUID_AND_ATTRIBUTES p[2];
    } both = {
        2, {{luid_of(SE_TAKE_OWNERSHIP_NAME), SE_PRIVILEGE_ENABLED}, {luid_of(SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED}}};
    struct {
        DWORD count;
        LUID_AND_ATTRIBUTES p[32];
    } previous{};
    DWORD returned = 0;
    ASSERT_NE(AdjustTokenPrivileges(token, 0, reinterpret_cast<TOKEN_PRIVILEGES*>(&both), sizeof(previous),
                                    reinterpret_cast<TOKEN_PRIVILEGES*>(&previous), &returned),
              0);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Take-ownership was already enabled: only restore changed.
    ASSERT_EQ(previous.count, 1u);
    EXPECT_EQ(previous.p[0].Luid.LowPart, luid_of(SE_RESTORE_NAME).LowPart);
    // The entry holds the attributes from before the change. Restore was disabled, hence 0, and
    // passing the entry back disables it again.
    EXPECT_EQ(previous.p[0].Attributes, 0u);
    EXPECT_EQ(privilege_attributes(token, SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED);
    // Applying the previous state puts it back.
    ASSERT_NE(AdjustTokenPrivileges(token, 0, reinterpret_cast<TOKEN_PRIVILEGES*>(&previous), 0, nullptr, nullptr), 0);
    EXPECT_EQ(privilege_attributes(token, SE_RESTORE_NAME), 0);
    CloseHandle(token);
}

TEST(TokenPrivileges, MissingPrivilegeIsNotAllAssigned) {
    InjectedToken injected;
    HANDLE token = open_process_token(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES);
    // The injected token does not hold the backup privilege, and adjusting cannot add one: the
    // call succeeds, reports ERROR_NOT_ALL_ASSIGNED and records no change.
    TOKEN_PRIVILEGES backup = {1, {{luid_of(SE_BACKUP_NAME), SE_PRIVILEGE_ENABLED}}};
    TOKEN_PRIVILEGES previous{};
    DWORD returned = 0;
    ASSERT_NE(AdjustTokenPrivileges(token, 0, &backup, sizeof(previous), &previous, &returned), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_EQ(previous.PrivilegeCount, 0u);
    EXPECT_EQ(privilege_attributes(token, SE_BACKUP_NAME), -1);
    // A previous-state buffer too small for the change changes nothing.
    struct {
        DWORD count;
        LUID_AND_ATTRIBUTES p[2];
    } both = {2, {{luid_of(SE_TAKE_OWNERSHIP_NAME), 0}, {luid_of(SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED}}};
    // Four bytes hold the count but no entry, while both requested changes would need to be
    // recorded.
    uint8_t tiny[4];
    EXPECT_EQ(AdjustTokenPrivileges(token, 0, reinterpret_cast<TOKEN_PRIVILEGES*>(&both), sizeof(tiny),
                                    reinterpret_cast<TOKEN_PRIVILEGES*>(tiny), &returned),
              0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Both privileges are as the injection set them, so the size is checked before the first
    // change and the request is not applied in part.
    EXPECT_EQ(privilege_attributes(token, SE_TAKE_OWNERSHIP_NAME), SE_PRIVILEGE_ENABLED);
    EXPECT_EQ(privilege_attributes(token, SE_RESTORE_NAME), 0);
    CloseHandle(token);
}

TEST(TokenPrivileges, PrivilegeCheckAndRemoval) {
    InjectedToken injected;
    HANDLE token = open_process_token(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES);
    PRIVILEGE_SET one = {1, PRIVILEGE_SET_ALL_NECESSARY, {{luid_of(SE_TAKE_OWNERSHIP_NAME), 0}}};
    int held = 0;
    // The return value says that the check could be made; the answer itself is in held.
    ASSERT_NE(PrivilegeCheck(token, &one, &held), 0);
    EXPECT_EQ(held, 1);
    // The check writes into the caller's set and marks the entry that it found enabled.
    EXPECT_EQ(one.Privilege[0].Attributes, SE_PRIVILEGE_USED_FOR_ACCESS);
    PRIVILEGE_SET restore = {1, PRIVILEGE_SET_ALL_NECESSARY, {{luid_of(SE_RESTORE_NAME), 0}}};
    ASSERT_NE(PrivilegeCheck(token, &restore, &held), 0);
    EXPECT_EQ(held, 0);  // held but not enabled
    // Removing takes the privilege out of the token, so it reads as -1 afterwards; attributes of 0
    // would merely disable it.
    TOKEN_PRIVILEGES remove = {1, {{luid_of(SE_TAKE_OWNERSHIP_NAME), SE_PRIVILEGE_REMOVED}}};
    ASSERT_NE(AdjustTokenPrivileges(token, 0, &remove, 0, nullptr, nullptr), 0);
    EXPECT_EQ(privilege_attributes(token, SE_TAKE_OWNERSHIP_NAME), -1);
    LUID unknown;
    EXPECT_EQ(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &unknown), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    CloseHandle(token);
}

TEST(TokenThread, ThreadTokenIsPerThread) {
    HANDLE none = nullptr;
    // A thread without a token of its own gets an error, not the process token; code that wants
    // the process token must open it separately.
    EXPECT_EQ(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, 1, &none), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    // Duplicating a token needs TOKEN_DUPLICATE on the source handle.
    HANDLE process = open_process_token(TOKEN_DUPLICATE | TOKEN_QUERY);
    HANDLE impersonation = nullptr;
    ASSERT_NE(
        DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &impersonation),
        0);
    // A null thread means the calling thread. The token set here must be an impersonation token,
    // which is why the process token was duplicated first.
    ASSERT_NE(SetThreadToken(nullptr, impersonation), 0);
    HANDLE mine = nullptr;
    ASSERT_NE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, 1, &mine), 0);
    std::vector<uint8_t> type = info(mine, TokenType);
    EXPECT_EQ(*reinterpret_cast<TOKEN_TYPE*>(type.data()), TokenImpersonation);
    // The new thread starts without a token although its creator is impersonating at this moment.
    // The join keeps the check inside that period.
    std::thread([] {
        HANDLE other = nullptr;
        EXPECT_EQ(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, 1, &other), 0);
        EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    }).join();
    // A null token ends the impersonation. Without this, tests that later run on the same thread
    // would still find a thread token.
    ASSERT_NE(SetThreadToken(nullptr, nullptr), 0);
    EXPECT_EQ(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, 1, &none), 0);
    for (HANDLE h : {process, impersonation, mine}) CloseHandle(h);
}

TEST(TokenProcess, TokenOfAnotherProcessAndItsLogonId) {
    pid_t child = fork();
    if (child == 0) {
        // The child only has to stay alive while the parent inspects it. _exit keeps it from
        // running the test program's own exit handlers should pause return.
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, 0, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    HANDLE token = nullptr;
    ASSERT_NE(OpenProcessToken(process, TOKEN_READ, &token), 0) << GetLastError();
    std::vector<uint8_t> user = info(token, TokenUser);
    EXPECT_EQ(text_of(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid), posix_text(1, geteuid()));
    std::vector<uint8_t> stats = info(token, TokenStatistics);
    const LUID logon = reinterpret_cast<TOKEN_STATISTICS*>(stats.data())->AuthenticationId;
    if (geteuid() == 0) {
        // A process of root has the fixed system logon id; for another user the high part is 1,
        // which keeps the two ranges apart.
        EXPECT_EQ(logon.LowPart, SYSTEM_LUID_LOW);
        EXPECT_EQ(logon.HighPart, 0);
    } else {
        EXPECT_EQ(logon.HighPart, 1);
    }
    CloseHandle(token);
    CloseHandle(process);
    kill(child, SIGKILL);
    // The child has to be reaped: until then it remains as a zombie whose pid still exists, and
    // the check that it cannot be opened would not be reliable.
    waitpid(child, nullptr, 0);
    // A process that is gone cannot be opened.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, 0, static_cast<DWORD>(child)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(TokenProcess, PrimaryGroupMustBeTheUserOrAGroup) {
    InjectedToken injected;
    HANDLE token = open_process_token(TOKEN_QUERY | TOKEN_ADJUST_DEFAULT);
    uint8_t other[POSIX_SID_SIZE];
    posix_id_to_sid(POSIX_SID_GROUP, 9999, other, sizeof(other));
    TOKEN_PRIMARY_GROUP wanted = {other};
    // Group 9999 is not in the injected token, so it is refused. Group 7 is one of its groups and
    // replaces the initial primary group 4242 below.
    EXPECT_EQ(SetTokenInformation(token, TokenPrimaryGroup, &wanted, sizeof(wanted)), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRIMARY_GROUP);
    wanted.PrimaryGroup = injected.g1;
    ASSERT_NE(SetTokenInformation(token, TokenPrimaryGroup, &wanted, sizeof(wanted)), 0);
    std::vector<uint8_t> primary = info(token, TokenPrimaryGroup);
    EXPECT_EQ(text_of(reinterpret_cast<TOKEN_PRIMARY_GROUP*>(primary.data())->PrimaryGroup), posix_text(2, 7));
    CloseHandle(token);
}

TEST(TokenProcess, ProfileDirectoryIsTheAccountsHome) {
    HANDLE token = open_process_token(TOKEN_QUERY);
    struct passwd* pw = getpwuid(geteuid());
    char dir[512];
    DWORD size = sizeof(dir);
    // A uid may have no passwd entry, as can happen in a container. There is no home directory to
    // report then, and the call has to fail.
    if (pw == nullptr) {
        EXPECT_EQ(GetUserProfileDirectoryA(token, dir, &size), 0);
    } else {
        ASSERT_NE(GetUserProfileDirectoryA(token, dir, &size), 0);
        EXPECT_STREQ(dir, pw->pw_dir);
        // The size goes in as the capacity and comes back as the need including the terminator:
        // for "/root" a capacity of 1 would return 6.
        DWORD small = 1;
        EXPECT_EQ(GetUserProfileDirectoryA(token, dir, &small), 0);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(small, strlen(pw->pw_dir) + 1);
    }
    CloseHandle(token);
}

}  // namespace
