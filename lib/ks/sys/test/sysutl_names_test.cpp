/*
 * Exercises the translation between process ids, account names, SIDs and formatted name text.
 * Expected values come at run time from the passwd and group databases and from posix_id_to_sid,
 * so the tests adapt to the machine, provided that the effective user has an entry and uid 0 is
 * called root. Lookup tests go from a name to a SID or from a SID to a name, while the formatter
 * tests at the end feed literal strings and need no account. Results that come back as pointers
 * live in storage belonging to the calling thread, which is why several tests copy or compare them
 * with care.
 */
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/sys/sysutl_int.h"
#include "platform/sid.h"
#include "testing/message_capture.h"

using ::testing::HasSubstr;

namespace {

std::string domain() {
    char buf[256];
    EXPECT_TRUE(sid_account_domain_name(buf, sizeof(buf)));
    return buf;
}

// Builds the expected SID without a name lookup: the id becomes a binary platform SID, which is
// then converted to the credutl form. Uid 0 reads as NT:S-1-22-1-0 and gid 0 as NT:S-1-22-2-0, so
// the same number gives different SIDs for a user and a group.
credutl_sid_t posix_sid(int kind, uint32_t id) {
    unsigned char sid[POSIX_SID_SIZE];
    EXPECT_TRUE(posix_id_to_sid(kind, id, sid, sizeof(sid)));
    credutl_sid_t out{};
    credutl_nt_sid_to_sid(sid, &out);
    return out;
}

// The return type is a string, not a pointer, so the text is copied before the local buffer goes
// out of scope.
std::string sid_text(const credutl_sid_t& sid) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&sid, buf);
}

struct passwd_copy {
    std::string name, gecos, home;
    gid_t gid = 0;
};

// getpwuid hands out static storage that a later lookup may overwrite, so the fields are copied at
// once. A uid without an entry gives empty strings and gid 0; a test that depends on the entry has
// to check the name first.
passwd_copy passwd_of(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    passwd_copy out;
    // A null gecos becomes an empty string because std::string cannot be built from a null
    // pointer.
    if (pw != nullptr) out = {pw->pw_name, pw->pw_gecos ? pw->pw_gecos : "", pw->pw_dir, pw->pw_gid};
    return out;
}

}  // namespace

// ---- The process user's names ----

TEST(SysutlNames, LoginNameIsTheEffectiveUsersAndKeptPerThread) {
    passwd_copy me = passwd_of(geteuid());
    // Without an account entry for the effective user there is no name to compare with, so the
    // test stops here.
    ASSERT_FALSE(me.name.empty());
    const char* login = sysutl_myloginname();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(std::string(login), me.name);
    EXPECT_EQ(sysutl_myloginname(), login);  // made once for the same user

    std::string other;
    const char* other_ptr = nullptr;
    // The text is copied inside the thread because its storage may end with the thread. After the
    // join only the address is compared, and the main thread's copy is still alive at that point,
    // so equal addresses would mean shared storage.
    std::thread([&] {
        other_ptr = sysutl_myloginname();
        other = other_ptr;
    }).join();
    EXPECT_EQ(other, me.name);
    EXPECT_NE(other_ptr, login);  // each thread has its own copy
}

TEST(SysutlNames, GroupAndFullName) {
    struct group* gr = getgrgid(getegid());
    ASSERT_NE(gr, nullptr);
    // Copied before the call under test, since another group lookup may overwrite the static entry
    // behind gr.
    std::string group = gr->gr_name;
    EXPECT_EQ(std::string(sysutl_mygroupname()), group);

    passwd_copy me = passwd_of(geteuid());
    const char* full = sysutl_myfullname();
    ASSERT_NE(full, nullptr);
    // With an empty gecos the full name falls back to the login name. The lookup by name further
    // down has no such fallback: it gives the empty gecos itself, and null only for an unknown
    // user.
    EXPECT_EQ(std::string(full), me.gecos.empty() ? me.name : me.gecos);
    EXPECT_EQ(sysutl_myfullname(), full);

    const char* gecos = sysutl_user_to_fullname(me.name.c_str());
    ASSERT_NE(gecos, nullptr);
    EXPECT_EQ(std::string(gecos), me.gecos);
    EXPECT_EQ(sysutl_user_to_fullname("no_such_user_orvel_test"), nullptr);
}

TEST(SysutlNames, HomeDirectory) {
    passwd_copy me = passwd_of(geteuid());
    char buf[4096];
    EXPECT_EQ(sysutl_get_homedir(me.name.c_str(), sizeof(buf), buf), 1);
    EXPECT_EQ(std::string(buf), me.home);

    // Cut to size - 1 and terminated.
    char small[5];
    // The fifth byte lies outside the size of 4 passed below. A home of /root gives "/ro" plus the
    // terminator in bytes 0 to 3, and the X still in byte 4 shows that nothing was written past
    // the limit.
    memset(small, 'X', sizeof(small));
    EXPECT_EQ(sysutl_get_homedir(me.name.c_str(), 4, small), 1);
    EXPECT_EQ(std::string(small), me.home.substr(0, 3));
    EXPECT_EQ(small[4], 'X');

    // A failed lookup returns 0 and must leave the caller's buffer as it was.
    strcpy(buf, "untouched");
    EXPECT_EQ(sysutl_get_homedir("no_such_user_orvel_test", sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(sysutl_get_homedir("root", sizeof(buf), buf), 1);
    EXPECT_EQ(std::string(buf), passwd_of(0).home);
}

TEST(SysutlNames, ProcessSids) {
    credutl_sid_t sid{};
    credutl_sid_t user = posix_sid(POSIX_SID_USER, geteuid());
    credutl_sid_t group = posix_sid(POSIX_SID_GROUP, getegid());
    // The result is the caller's own pointer, so a call can be used directly inside an expression.
    EXPECT_EQ(sysutl_myusid(&sid), &sid);
    EXPECT_TRUE(credutl_sid_eq(&sid, &user));
    EXPECT_EQ(sysutl_mygsid(&sid), &sid);
    EXPECT_TRUE(credutl_sid_eq(&sid, &group));
}

// ---- SIDs by name ----

TEST(SysutlNames, UserAndGroupSidsByName) {
    credutl_sid_t sid{};
    credutl_sid_t root_user = posix_sid(POSIX_SID_USER, 0);
    // The expected group is the primary group in root's passwd entry, which is what asking for a
    // user's group SID resolves to; it is not assumed to be gid 0.
    credutl_sid_t root_group = posix_sid(POSIX_SID_GROUP, passwd_of(0).gid);
    EXPECT_EQ(sysutl_user_to_usid("root", 0, &sid), 0);
    EXPECT_TRUE(credutl_sid_eq(&sid, &root_user)) << sid_text(sid);
    // A name qualified with the account domain resolves to the same SID as the bare name.
    EXPECT_EQ(sysutl_user_to_usid((domain() + "\\root").c_str(), 0, &sid), 0);
    EXPECT_TRUE(credutl_sid_eq(&sid, &root_user));
    EXPECT_EQ(sysutl_user_to_gsid("root", 0, &sid), 0);
    EXPECT_TRUE(credutl_sid_eq(&sid, &root_group)) << sid_text(sid);

    struct group* gr = getgrgid(getegid());
    ASSERT_NE(gr, nullptr);
    credutl_sid_t mine = posix_sid(POSIX_SID_GROUP, getegid());
    EXPECT_EQ(sysutl_group_to_gsid(gr->gr_name, 0, &sid), 0);
    EXPECT_TRUE(credutl_sid_eq(&sid, &mine));

    // "nobody" is the nobody identity, whatever the account database holds.
    EXPECT_EQ(sysutl_user_to_usid("NOBODY", 0, &sid), 0);
    EXPECT_TRUE(credutl_sid_eq(&sid, &CREDUTL_SID_NOBODY));
}

TEST(SysutlNames, SidTextFormsNeedNoLookup) {
    credutl_sid_t sid{};
    // Text that already is a SID gets parsed, so the result prints back as the same text even
    // where no account has that SID.
    EXPECT_EQ(sysutl_user_to_usid("NT:S-1-5-18", 0, &sid), 0);
    EXPECT_EQ(sid_text(sid), "NT:S-1-5-18");
    EXPECT_EQ(sysutl_group_to_gsid("UNIX:GID-12", 0, &sid), 0);
    EXPECT_EQ(sid_text(sid), "UNIX:GID-12");
    // The special word works for a group SID too, although the function takes a user name.
    EXPECT_EQ(sysutl_user_to_gsid("DONTCARE", 0, &sid), 0);
    EXPECT_TRUE(credutl_sid_eq(&sid, &CREDUTL_SID_DONTCARE));
}

TEST(SysutlNames, UnknownNamesAreReportedUnlessQuiet) {
    // Starts from a recognisable value so that the check after the failed calls can tell an
    // untouched SID from one that was cleared.
    credutl_sid_t sid = CREDUTL_SID_DONTCARE;
    orvel_testing::MessageCapture capture;
    // The second argument decides about the message alone: 1 keeps the call quiet and 0 prints,
    // while the result is ENOENT either way.
    EXPECT_EQ(sysutl_user_to_usid("no_such_user_orvel_test", 1, &sid), ENOENT);
    EXPECT_EQ(sysutl_group_to_gsid("no_such_group_orvel_test", 1, &sid), ENOENT);
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(credutl_sid_eq(&sid, &CREDUTL_SID_DONTCARE));  // untouched

    EXPECT_EQ(sysutl_user_to_usid("no_such_user_orvel_test", 0, &sid), ENOENT);
    EXPECT_THAT(capture.text(), HasSubstr("Unknown user name: \"no_such_user_orvel_test\"."));
    // A null name is handled as an unknown one and shows up in the message as an empty string.
    EXPECT_EQ(sysutl_user_to_gsid(nullptr, 0, &sid), ENOENT);
    EXPECT_THAT(capture.text(), HasSubstr("Unknown user name: \"\"."));
    EXPECT_EQ(sysutl_group_to_gsid("no_such_group_orvel_test", 0, &sid), ENOENT);
    EXPECT_THAT(capture.text(), HasSubstr("Unknown group name: \"no_such_group_orvel_test\"."));
    // A user is no group.
    EXPECT_EQ(sysutl_group_to_gsid("no_such_group_orvel_test", 1, &sid), ENOENT);
    // A SID text that is not one of the forms is looked up as a name.
    EXPECT_EQ(sysutl_user_to_usid("SID:256.00", 1, &sid), ENOENT);
}

// ---- Names by SID ----

TEST(SysutlNames, UserNameFormats) {
    credutl_sid_t root = posix_sid(POSIX_SID_USER, 0);
    std::string qualified = domain() + "\\root";
    const struct {
        int format;
        std::string expected;
    } cases[] = {
        {SYSUTL_NAME_SHORT, "root"},
        {SYSUTL_NAME_QUALIFIED, qualified},
        {SYSUTL_NAME_CONTEXT, qualified},
        {SYSUTL_NAME_FULL, passwd_of(0).gecos},
        {SYSUTL_NAME_SHORT_PLUS, "root"},
        {SYSUTL_NAME_QUALIFIED_PLUS, qualified},
        {SYSUTL_NAME_QUALIFIED_PLUS2, qualified},
    };
    for (const auto& c : cases) {
        // Starts at -1, a value no result uses here, so a call that leaves the flag unwritten
        // fails the check.
        int found = -1;
        EXPECT_EQ(std::string(sysutl_usid_to_user(&root, c.format, &found)), c.expected) << c.format;
        EXPECT_EQ(found, 1) << c.format;
    }
    // A UNIX-kind identity names the same account.
    credutl_sid_t unix_root{};
    credutl_unix_uid_to_sid(0, &unix_root);
    EXPECT_STREQ(sysutl_usid_to_user(&unix_root, SYSUTL_NAME_SHORT, nullptr), "root");

    // An unknown format gives the SID's text.
    int found = -1;
    // When no name can be given the result is still printable text, so a caller has to read the
    // flag to tell a name from a SID.
    EXPECT_EQ(std::string(sysutl_usid_to_user(&root, 9, &found)), sid_text(root));
    EXPECT_EQ(found, 0);
}

TEST(SysutlNames, GroupNames) {
    struct group* gr = getgrgid(0);
    ASSERT_NE(gr, nullptr);
    std::string name = gr->gr_name;
    credutl_sid_t root = posix_sid(POSIX_SID_GROUP, 0);
    int found = -1;
    EXPECT_EQ(std::string(sysutl_gsid_to_group(&root, SYSUTL_NAME_SHORT, &found)), name);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(std::string(sysutl_gsid_to_group(&root, SYSUTL_NAME_QUALIFIED, &found)), domain() + "\\" + name);
    // Groups have no full name: format 4 gives the SID's text.
    EXPECT_EQ(std::string(sysutl_gsid_to_group(&root, SYSUTL_NAME_FULL, &found)), "NT:S-1-22-2-0");
    EXPECT_EQ(found, 0);
    // A user SID names no group, a group SID no user.
    credutl_sid_t user = posix_sid(POSIX_SID_USER, 0);
    EXPECT_EQ(std::string(sysutl_gsid_to_group(&user, SYSUTL_NAME_SHORT, &found)), "NT:S-1-22-1-0");
    EXPECT_EQ(found, 0);
    // The text shows the kind in its next-to-last number, 1 for a user and 2 for a group, so the
    // fallback keeps visible which kind was passed.
    EXPECT_EQ(std::string(sysutl_usid_to_user(&root, SYSUTL_NAME_SHORT, &found)), "NT:S-1-22-2-0");
    EXPECT_EQ(found, 0);
}

TEST(SysutlNames, NobodyAndDontCareNameThemselves) {
    int found = -1;
    // The special identities give their plain word with found set to 1 even in formats that treat
    // accounts differently: no domain is put in front here, and the full-name format below
    // succeeds although it fails for an ordinary group.
    EXPECT_STREQ(sysutl_usid_to_user(&CREDUTL_SID_NOBODY, SYSUTL_NAME_QUALIFIED_PLUS, &found), "NOBODY");
    EXPECT_EQ(found, 1);
    found = -1;
    EXPECT_STREQ(sysutl_gsid_to_group(&CREDUTL_SID_DONTCARE, SYSUTL_NAME_FULL, &found), "DONTCARE");
    EXPECT_EQ(found, 1);
}

TEST(SysutlNames, UnknownSidIsTracedAtLevel4) {
    // The messages checked here are trace output, so the level and the subsystem have to be set
    // before the lookups run.
    imsg_set_trace_verbosity(4);
    imsg_set_trace_subsys("ks/sysutl");
    orvel_testing::MessageCapture capture;
    // This id fits uint32_t but exceeds the signed 32-bit range, so the text expected below also
    // shows that it is printed unsigned. The test relies on no account having it.
    credutl_sid_t ghost = posix_sid(POSIX_SID_USER, 4000000001u);
    int found = -1;
    EXPECT_STREQ(sysutl_usid_to_user(&ghost, SYSUTL_NAME_SHORT, &found), "NT:S-1-22-1-4000000001");
    EXPECT_EQ(found, 0);
    EXPECT_THAT(capture.text(), HasSubstr("Unknown user name: \"NT:S-1-22-1-4000000001\"."));

    credutl_sid_t root = posix_sid(POSIX_SID_USER, 0);
    // The short form is asked for, yet the trace shows the qualified name.
    sysutl_usid_to_user(&root, SYSUTL_NAME_SHORT, nullptr);
    EXPECT_THAT(capture.text(), HasSubstr("Fully-Qualified User Name: NT:S-1-22-1-0 -> " + domain() + "\\root"));
}

TEST(SysutlNames, ResultBuffersArePerThread) {
    credutl_sid_t root = posix_sid(POSIX_SID_USER, 0);
    const char* mine = sysutl_usid_to_user(&root, SYSUTL_NAME_SHORT, nullptr);
    const char* theirs = nullptr;
    // Only the address leaves the thread. The first result is read again after the join to show
    // that the other thread's lookup did not overwrite it.
    std::thread([&] { theirs = sysutl_usid_to_user(&CREDUTL_SID_NOBODY, SYSUTL_NAME_SHORT, nullptr); }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "root");
}

// ---- Formatting of stored names ----

TEST(SysutlFormatName, Table) {
    const char* stored = "DOMAIN\\John Smith";
    // A result of 0 goes with a buffer that was not written: the full-name format without a gecos,
    // and the formats 0 and 8. In the plus forms only the blank inside the name changes, so "John
    // Smith" becomes "John+Smith" and the backslash stays.
    const struct {
        int format;
        const char* gecos;
        int result;
        const char* expected;
    } cases[] = {
        {SYSUTL_NAME_SHORT, nullptr, 1, "John Smith"},
        {SYSUTL_NAME_SHORT_PLUS, nullptr, 1, "John+Smith"},
        {SYSUTL_NAME_QUALIFIED, nullptr, 1, "DOMAIN\\John Smith"},
        {SYSUTL_NAME_QUALIFIED_PLUS, nullptr, 1, "DOMAIN\\John+Smith"},
        {SYSUTL_NAME_QUALIFIED_PLUS2, nullptr, 1, "DOMAIN\\John+Smith"},
        {SYSUTL_NAME_CONTEXT, nullptr, 1, "DOMAIN\\John Smith"},
        {SYSUTL_NAME_FULL, "John Q. Smith", 1, "John Q. Smith"},
        {SYSUTL_NAME_FULL, nullptr, 0, "untouched"},
        {0, nullptr, 0, "untouched"},
        {8, nullptr, 0, "untouched"},
    };
    for (const auto& c : cases) {
        char buf[256] = "untouched";
        EXPECT_EQ(sysutl_format_name(stored, c.gecos, c.format, buf), c.result) << c.format;
        EXPECT_STREQ(buf, c.expected) << c.format;
    }
    // A name without a domain is its own short form.
    char buf[256];
    sysutl_format_name("plain", nullptr, SYSUTL_NAME_SHORT, buf);
    EXPECT_STREQ(buf, "plain");
    // Cut to 255 characters.
    std::string long_name(400, 'a');
    // The call takes no buffer size, so the caller must provide 256 bytes: of the 400 letters 255
    // are kept and the terminator fills the last byte.
    sysutl_format_name(long_name.c_str(), nullptr, SYSUTL_NAME_QUALIFIED_PLUS, buf);
    EXPECT_EQ(strlen(buf), 255u);
}

TEST(SysutlFormatName, ContextSwitchedOffByTheEnvironment) {
    // Must be set before the first context-format call that reads it. As the answer is then kept,
    // this test and the next one, which expect opposite results, each rely on no earlier call
    // having read the variable.
    setenv("TORVANE_DISABLE_NAME_TYPE_CONTEXT", "1", 1);
    char buf[256];
    EXPECT_EQ(sysutl_format_name("DOMAIN\\John Smith", nullptr, SYSUTL_NAME_CONTEXT, buf), 1);
    EXPECT_STREQ(buf, "John Smith");
    // Read once: a later change is not seen.
    unsetenv("TORVANE_DISABLE_NAME_TYPE_CONTEXT");
    sysutl_format_name("DOMAIN\\John Smith", nullptr, SYSUTL_NAME_CONTEXT, buf);
    EXPECT_STREQ(buf, "John Smith");
}

TEST(SysutlFormatName, EmptyContextVariableKeepsTheDomain) {
    // An empty value counts as not set, so the context format still includes the domain.
    setenv("TORVANE_DISABLE_NAME_TYPE_CONTEXT", "", 1);
    char buf[256];
    sysutl_format_name("DOMAIN\\John Smith", nullptr, SYSUTL_NAME_CONTEXT, buf);
    EXPECT_STREQ(buf, "DOMAIN\\John Smith");
}
