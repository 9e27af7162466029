// The identity files of a storage directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ks/file/strutl_file.h"
#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/sec/test/server_id_nt_util.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/nt/ntacct.h"
#include "lib/nt/ntident.h"
#include "platform/sid.h"
#include "platform/testing/platform_testing.h"
#include "testing/message_capture.h"

using namespace storage_testing;

namespace {

// A path that cannot be opened gives an empty string, not an error, so callers cannot tell a
// missing file from an empty one by the text alone; tests that care use exists as well.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat judges the name itself, so a symbolic link counts as existing even when its target does
// not. A failure of lstat for whatever reason reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The value-initialised struct starts with ngroups 0, so the post-increment fills groups from
// index 0 in the order given. With the default empty list the count stays 0.
credutl_sid_credentials_t identity(const credutl_sid_t& owner, const credutl_sid_t& group,
                                   const std::vector<credutl_sid_t>& groups = {}) {
    credutl_sid_credentials_t ids{};
    ids.user = owner;
    ids.group = group;
    for (const credutl_sid_t& g : groups) ids.groups[ids.ngroups++] = g;
    return ids;
}

// GoogleTest builds a new fixture for each test, so each one starts from a fresh directory "store"
// with mode 0755, owned by the process's user. Its group is deliberately not adm, the product
// group here: only then can a test tell the storage's own group apart from the entries for the
// product group.
class IdentityFiles : public testing::Test {
protected:
    // The order matters: both group lookups are checked before their values are cast to gid_t,
    // where a -1 would turn into a huge valid-looking id. GTEST_SKIP returns from SetUp, and
    // GoogleTest then does not run the test body.
    void SetUp() override {
        product_gid_ = gid_of("adm");
        if (product_gid_ < 0) GTEST_SKIP() << "no group adm";
        other_gid_ = another_gid(product_gid_);
        if (other_gid_ < 0) GTEST_SKIP() << "no second group";
        // The identity files are descriptors kept in user extended attributes.
        if (setxattr(env_.dir().c_str(), "user.orvel.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
        // The probe was only there to see whether the file system takes user attributes; it is
        // removed so that the directory carries no foreign attribute into the test.
        removexattr(env_.dir().c_str(), "user.orvel.probe");
        // The effective user id counts here, since it decides who owns the files that the process
        // creates.
        me_ = user_id(geteuid());
        group_ = group_id(static_cast<gid_t>(other_gid_));
        store_ = env_ / "store";
        Ids ids{me_, group_};
        // The last argument 1 asks for a directory, 0 for a plain file. Mode 0755 leaves the group
        // without write, which lets later checks see the group-write flag as a change to 0775.
        ASSERT_EQ(server_create_fsobj(store_.c_str(), ids.get(), 0755, 1), 0);
    }
    // Expects a name relative to the storage, which may itself have a directory part, as in
    // "sub/f".
    std::string in_store(const char* name) const { return store_ + "/" + name; }

    StorageEnv env_;
    // Signed, because a negative value means that no such group was found; gid_t is unsigned and
    // could not carry that mark.
    long product_gid_ = -1;
    long other_gid_ = -1;
    credutl_sid_t me_{};
    credutl_sid_t group_{};
    std::string store_;
};

// One storage goes through four states in turn: identities set with supplementary groups, the same
// with the group-write flag, the flag taken off with nothing else given, and the process's own
// identity saved. Each step builds on the files the one before it left, so the steps cannot be
// reordered without changing the expected values.
TEST_F(IdentityFiles, SetAndGetRoundTrip) {
    const credutl_sid_t g1 = group_id(5001), g2 = group_id(5002);
    credutl_sid_t everyone{};
    credutl_nt_sid_to_sid(nt_get_well_known_sid(NT_WKSID_EVERYONE), &everyone);
    // The product group and Everyone are no supplementary groups.
    const credutl_sid_credentials_t ids =
        identity(me_, group_, {g1, group_id(static_cast<gid_t>(product_gid_)), everyone, g2});
    ASSERT_EQ(server_set_ids(store_.c_str(), &ids), 0);
    for (const char* name : {"identity.sd", "groups.sd"}) {
        SCOPED_TRACE(name);
        // 0222 covers the write bits of owner, group and others; the result must be 0, so both
        // identity files are read-only for each class.
        EXPECT_EQ(mode_of(in_store(name)) & 0222, 0);
        PSECURITY_DESCRIPTOR sd = nullptr;
        // On success the descriptor belongs to the caller and is given back with server_sd_free.
        // The checks in between use EXPECT, not ASSERT, so that a failing one does not leave the
        // loop before the release.
        ASSERT_EQ(server_read_sd_file(in_store(name).c_str(), &sd), 0u);
        // Byte 0 of a descriptor is its revision, and bytes 2 and 3 are the little-endian control
        // word. The self-relative flag is 0x8000 there, so it shows up as 0x80 in byte 3.
        const auto* bytes = static_cast<const uint8_t*>(sd);
        EXPECT_EQ(bytes[0], 1);
        EXPECT_NE(bytes[3] & 0x80, 0);  // self-relative
        server_sd_free(sd);
    }
    // The process may give the directory away: nothing is left pending.
    EXPECT_FALSE(exists(in_store("new.owner")));

    credutl_sid_credentials_t got{};
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &me_));
    EXPECT_TRUE(credutl_sid_eq(&got.group, &group_));
    // Four supplementary groups went in; those at index 1 (product group) and index 2 (Everyone)
    // were dropped. The other two moved up without changing their order, so g2 went from index 3
    // to index 1.
    ASSERT_EQ(got.ngroups, 2);
    EXPECT_TRUE(credutl_sid_eq(&got.groups[0], &g1));
    EXPECT_TRUE(credutl_sid_eq(&got.groups[1], &g2));

    credutl_sid_credentials_t dir_ids{};
    int mode = 0;
    // The directory's own descriptor is asked here, not the identity files: server_set_ids has to
    // bring both into line.
    ASSERT_EQ(server_get_fsobj_protections(store_.c_str(), 0, &dir_ids, &mode), 0);
    EXPECT_EQ(mode, 0755);
    EXPECT_TRUE(credutl_sid_eq(&dir_ids.group, &group_));

    // With the group-write flag, and again from what is recorded.
    ASSERT_EQ(server_set_ids_flag(store_.c_str(), &ids, SERVER_IDS_GROUP_WRITE), 0);
    ASSERT_EQ(server_get_fsobj_protections(store_.c_str(), 0, &dir_ids, &mode), 0);
    // The flag adds 020 to the directory's mode: 0755 | 020 is 0775.
    EXPECT_EQ(mode, 0775);
    // CREDUTL_SID_DONTCARE for both identities means that no new ones are given: the recorded user
    // and the two recorded groups stay. The flags are applied all the same, so a 0 takes the
    // group-write bit off again and 0775 goes back to 0755.
    const credutl_sid_credentials_t empty = identity(CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE);
    ASSERT_EQ(server_set_ids_flag(store_.c_str(), &empty, 0), 0);
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &me_));
    EXPECT_EQ(got.ngroups, 2);
    ASSERT_EQ(server_get_fsobj_protections(store_.c_str(), 0, &dir_ids, &mode), 0);
    EXPECT_EQ(mode, 0755);

    // The process's own identity.
    ASSERT_EQ(server_save_ids(store_.c_str()), 0);
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &me_));
    // Saving the process's identity replaces the recorded group list instead of adding to it: the
    // count drops from 2 to 0.
    EXPECT_EQ(got.ngroups, 0);

    PSID pg = nt_get_product_group_sid();
    // A SID holds 32-bit parts that are read in place, so the raw byte buffer needs an alignment
    // that plain uint8_t would not promise.
    alignas(8) uint8_t found[CREDUTL_NT_SID_BUF_SIZE];
    ASSERT_EQ(server_get_process_group(store_.c_str(), found, sizeof(found)), 0u);
    // EqualSid compares just the SID itself; a memcmp over the whole buffer would also look at the
    // bytes behind it, which carry no meaning.
    EXPECT_TRUE(EqualSid(found, pg));
}

// Everyone is silently dropped from the supplementary groups in SetAndGetRoundTrip, but as the
// primary group it makes the whole call fail. The last check shows that the refusal comes before
// identity.sd is made, so a refused call leaves no half-written identity behind.
TEST_F(IdentityFiles, RefusedGroups) {
    credutl_sid_t everyone{};
    credutl_nt_sid_to_sid(nt_get_well_known_sid(NT_WKSID_EVERYONE), &everyone);
    const credutl_sid_credentials_t ids = identity(me_, everyone);
    EXPECT_EQ(server_set_ids(store_.c_str(), &ids), EINVAL);
    EXPECT_EQ(server_set_ids(nullptr, &ids), EINVAL);
    EXPECT_EQ(server_set_ids(store_.c_str(), nullptr), EINVAL);
    EXPECT_FALSE(exists(in_store("identity.sd")));
}

// The count of recorded groups runs 1, 2, 1, 32 through this test. Adding a group that is there
// and removing one that is not both succeed and only leave a message, so callers may repeat either
// call.
TEST_F(IdentityFiles, AddAndRemoveGroups) {
    const credutl_sid_credentials_t ids = identity(me_, group_, {group_id(5001)});
    ASSERT_EQ(server_set_ids(store_.c_str(), &ids), 0);
    const credutl_sid_t g = group_id(5002);
    ASSERT_EQ(server_add_group_id(store_.c_str(), &g), 0);
    credutl_sid_credentials_t got{};
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    ASSERT_EQ(got.ngroups, 2);
    // A new group is appended: 5001 keeps index 0 and 5002 gets index 1.
    EXPECT_TRUE(credutl_sid_eq(&got.groups[1], &g));

    orvel_testing::MessageCapture capture;
    const std::vector<unsigned char> before = stored_sd(in_store("groups.sd"));
    // The raw text is kept, because a list that reads back the same could still come from a
    // rewritten file; equal bytes show that the second add changed no content.
    const std::string bytes_before = read_file(in_store("groups.sd"));
    EXPECT_EQ(server_add_group_id(store_.c_str(), &g), 0);
    EXPECT_NE(capture.text().find("already added"), std::string::npos) << capture.text();
    EXPECT_EQ(read_file(in_store("groups.sd")), bytes_before);

    const credutl_sid_t pg = group_id(static_cast<gid_t>(product_gid_));
    // Named on its own, the product group is an error, unlike in server_set_ids, which leaves it
    // out of the list without failing.
    EXPECT_EQ(server_add_group_id(store_.c_str(), &pg), EINVAL);

    ASSERT_EQ(server_remove_group_id(store_.c_str(), &g), 0);
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    EXPECT_EQ(got.ngroups, 1);
    // The capture collects messages until it is cleared; without this the text of the earlier
    // calls would still be searched.
    capture.clear();
    EXPECT_EQ(server_remove_group_id(store_.c_str(), &g), 0);
    EXPECT_NE(capture.text().find("does not exist"), std::string::npos) << capture.text();

    // 32 groups at most.
    for (gid_t i = 0; i < 31; ++i) {
        // One group, 5001, is left at this point. The 31 ids from 6000 to 6030 bring the list to
        // exactly 32, so each of these calls must still succeed.
        const credutl_sid_t more = group_id(6000 + i);
        ASSERT_EQ(server_add_group_id(store_.c_str(), &more), 0);
    }
    capture.clear();
    const credutl_sid_t last = group_id(7000);
    // This would be the 33rd group. The call is refused as a whole, and the count read back
    // afterwards is still 32, so the full list survives the attempt.
    EXPECT_EQ(server_add_group_id(store_.c_str(), &last), EINVAL);
    EXPECT_NE(capture.text().find("too many groups: unable to add group"), std::string::npos) << capture.text();
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    EXPECT_EQ(got.ngroups, 32);

    // The file made writable for everyone and read-only again.
    ASSERT_EQ(server_allow_add_group_id(store_.c_str(), 1), 0);
    // Comparing with 0222, not merely with non-zero, requires the write bit of all three classes;
    // a file writable by its owner alone would fail here.
    EXPECT_EQ(mode_of(in_store("groups.sd")) & 0222, 0222);
    ASSERT_EQ(server_allow_add_group_id(store_.c_str(), 0), 0);
    EXPECT_EQ(mode_of(in_store("groups.sd")) & 0222, 0);
}

// The fixture makes the storage without identity files, and server_set_ids is not called here.
// Editing the groups must then report success, stay silent and above all not create a groups.sd,
// which would otherwise hold groups without an identity.sd next to it.
TEST_F(IdentityFiles, GroupEditsWithoutGroupsFileCreateNothing) {
    const credutl_sid_t g = group_id(5002);
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(server_add_group_id(store_.c_str(), &g), 0);
    EXPECT_EQ(server_remove_group_id(store_.c_str(), &g), 0);
    EXPECT_FALSE(exists(in_store("groups.sd")));
    EXPECT_EQ(capture.text(), "");
    credutl_sid_credentials_t got{};
    // An ACL volume without identity files: the directory speaks for itself.
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &me_));
    EXPECT_EQ(got.ngroups, 0);
}

// server_get_ids has two sources, the identity files and the directory's own descriptor. While
// their groups agree, the recorded owner is believed, even if the directory has another one. Once
// the groups differ as well, the files count as stale and the directory's owner is returned with a
// warning.
TEST_F(IdentityFiles, RecordedOwnerWinsWhileTheGroupAgrees) {
    // Giving a directory to user 1 and taking it back is something that an ordinary user may not
    // do.
    if (geteuid() != 0) GTEST_SKIP() << "needs the owner privileges";
    const credutl_sid_t other = user_id(1);
    const credutl_sid_credentials_t ids = identity(other, group_);
    // After this call both sources name user 1 as the owner; the lines that follow make them
    // disagree one field at a time.
    ASSERT_EQ(server_set_ids(store_.c_str(), &ids), 0);
    // The directory is the process user's again, its group unchanged.
    PSID self = nullptr;
    ASSERT_NE(nt_get_process_user_sid(&self), 0);
    // Now the directory says me_ while identity.sd still says user 1. The groups are equal on both
    // sides, so user 1 is the expected answer.
    ASSERT_EQ(server_assign_owner(self, store_.c_str()), 0u);
    credutl_sid_credentials_t got{};
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &other));

    // Another group as well: the directory's owner stays, with a warning.
    SECURITY_DESCRIPTOR sd;
    alignas(8) uint8_t group[CREDUTL_NT_SID_BUF_SIZE];
    // The function stores a SID in the caller's buffer. SetSecurityDescriptorGroup below keeps
    // just a pointer to it, so the buffer has to live until SetFileSecurityA has been called.
    ASSERT_TRUE(posix_id_to_sid(POSIX_SID_GROUP, 5005, group, sizeof(group)));
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorGroup(&sd, group, 0));
    // GROUP_SECURITY_INFORMATION limits the write to the group. The otherwise empty descriptor
    // therefore does not wipe out the directory's owner or DACL.
    ASSERT_TRUE(SetFileSecurityA(store_.c_str(), GROUP_SECURITY_INFORMATION, &sd));
    orvel_testing::MessageCapture capture;
    ASSERT_EQ(server_get_ids(store_.c_str(), &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &me_));
    EXPECT_NE(capture.text().find("is out-of-synch with identity.sd and groups.sd"), std::string::npos)
        << capture.text();
}

// An owner change takes two parties when the present owner lacks the privilege to give a file
// away. server_set_ids records the wish in new.owner, and server_take_ownership, run later as the
// new owner, carries it out and removes the file. The test plays both parties, and also calls the
// second function as the wrong one.
TEST_F(IdentityFiles, OwnerChangeLeftPendingIsCompletedByTheNewOwner) {
    // The storage belongs to user 4242, who holds no owner privileges and
    // gives it to the process's own user.
    Ids stranger{user_id(4242), group_};
    // A second storage is needed, because the fixture's own one already belongs to the process's
    // user and would leave nothing to hand over.
    const std::string store = env_ / "given";
    ASSERT_EQ(server_create_fsobj(store.c_str(), stranger.get(), 0755, 1), 0);
    // A link inside the storage to a directory outside it.
    const std::string outside = env_ / "outside";
    Ids mine{me_, group_};
    ASSERT_EQ(server_create_fsobj(outside.c_str(), mine.get(), 0700, 1), 0);
    ASSERT_EQ(symlink(outside.c_str(), (store + "/link").c_str()), 0);
    // Taken before the hand-over, so that a walk that went through the link would show as a
    // changed descriptor of the outside directory.
    const std::vector<unsigned char> outside_sd = stored_sd(outside);

    become_stranger(false);
    orvel_testing::MessageCapture capture;
    const credutl_sid_credentials_t ids = identity(me_, group_);
    // A pending change is no failure: the call returns 0, and the message tells the user what is
    // left to do.
    ASSERT_EQ(server_set_ids(store.c_str(), &ids), 0) << capture.text();
    EXPECT_NE(capture.text().find("re-login as the new owner"), std::string::npos) << capture.text();
    const std::string pending = read_file(store + "/new.owner");
    // The space in front and the newline behind are part of the search. Without the newline, the
    // SID for user 1 would also be found inside the one for user 10.
    EXPECT_NE(pending.find(" S-1-22-1-" + std::to_string(geteuid()) + "\n"), std::string::npos) << pending;
    // Starting from -1 makes sure that the 0 checked below was written by the call and is not just
    // the initial value.
    int changed = -1;
    // Only the new owner completes it.
    capture.clear();
    // The return value says whether the storage is free of a pending change (1) or not (0);
    // changed says whether this very call completed one.
    EXPECT_EQ(server_take_ownership(store.c_str(), &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_NE(capture.text().find("re-login as the new owner"), std::string::npos) << capture.text();
    // Must come before the next call: the change is completed only by the user that new.owner
    // names.
    become_self();

    capture.clear();
    ASSERT_EQ(server_take_ownership(store.c_str(), &changed), 1) << capture.text();
    EXPECT_EQ(changed, 1);
    EXPECT_NE(capture.text().find("Protecting \"" + store + "\"..."), std::string::npos) << capture.text();
    EXPECT_FALSE(exists(store + "/new.owner"));
    // The descriptor's owner field (self-relative: its offset at byte 4).
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(server_get_file_sd(store.c_str(), &sd), 0u);
    // Nobody is the starting value, so a descriptor without an owner fails the comparison below
    // instead of passing by chance.
    credutl_sid_t owner_id = CREDUTL_SID_NOBODY;
    uint32_t off = 0;
    memcpy(&off, static_cast<uint8_t*>(sd) + 4, 4);
    // Offset 0 means that no owner is stored; adding it to the base would treat the descriptor's
    // header as a SID.
    if (off != 0) credutl_nt_sid_to_sid(static_cast<uint8_t*>(sd) + off, &owner_id);
    server_sd_free(sd);
    EXPECT_TRUE(credutl_sid_eq(&owner_id, &me_));
    credutl_sid_credentials_t got{};
    ASSERT_EQ(server_get_ids(store.c_str(), &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.user, &me_));
    // The link and what it names are untouched.
    EXPECT_EQ(stored_sd(outside), outside_sd);
    struct stat st {};
    // stat would follow the link and describe the outside directory; lstat shows that the link
    // itself is still there.
    ASSERT_EQ(lstat((store + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Nothing pending any more.
    ASSERT_EQ(server_take_ownership(store.c_str(), &changed), 1);
    // With nothing pending the call still returns 1, and changed is 0. Both values are needed to
    // tell this case from a change just made.
    EXPECT_EQ(changed, 0);
}

// A line with a single field has no SID behind a space, so there is no owner to hand over to. The
// result is the same pair, 0 and 0, as for a caller who is not the new owner; only the message
// tells the two apart.
TEST_F(IdentityFiles, CorruptedOwnershipFile) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(in_store("new.owner")) << "justonefield\n";
    orvel_testing::MessageCapture capture;
    int changed = -1;
    EXPECT_EQ(server_take_ownership(store_.c_str(), &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_NE(capture.text().find("corrupted ownership file " + in_store("new.owner") + " found"), std::string::npos)
        << capture.text();
}

// Replacing the product group must swap one SID throughout the storage and leave the rest as it
// was: modes, the storage's group, and whatever a link points to. The small tree has a directory,
// a file and a link leading outside, so that each of these can be checked.
TEST_F(IdentityFiles, ReplaceTheProcessGroup) {
    const credutl_sid_credentials_t ids = identity(me_, group_, {group_id(5001)});
    ASSERT_EQ(server_set_ids_flag(store_.c_str(), &ids, SERVER_IDS_GROUP_WRITE), 0);
    Ids mine{me_, group_};
    ASSERT_EQ(server_create_fsobj(in_store("sub").c_str(), mine.get(), 0750, 1), 0);
    ASSERT_EQ(server_create_fsobj(in_store("sub/f").c_str(), mine.get(), 0640, 0), 0);
    const std::string outside = env_ / "outside";
    ASSERT_EQ(server_create_fsobj(outside.c_str(), mine.get(), 0700, 1), 0);
    ASSERT_EQ(symlink(outside.c_str(), in_store("sub/link").c_str()), 0);
    const std::vector<unsigned char> outside_sd = stored_sd(outside);

    // The new product group: a group of this machine that is neither of the others.
    const long new_gid = another_gid(product_gid_, other_gid_);
    // Without a third group on the machine there is nothing to replace adm with; unlike the
    // lookups in SetUp, this fails the test and does not skip it.
    ASSERT_GE(new_gid, 0);
    alignas(8) uint8_t new_pg[CREDUTL_NT_SID_BUF_SIZE];
    ASSERT_TRUE(posix_id_to_sid(POSIX_SID_GROUP, static_cast<uint32_t>(new_gid), new_pg, sizeof(new_pg)));
    ASSERT_EQ(server_replace_server_process_group(store_.c_str(), nullptr, new_pg), 0) << strerror(errno);

    alignas(8) uint8_t found[CREDUTL_NT_SID_BUF_SIZE];
    ASSERT_EQ(server_get_process_group(store_.c_str(), found, sizeof(found)), 0u);
    EXPECT_TRUE(EqualSid(found, new_pg));
    struct row {
        const char* name;
        int mode;
    } rows[] = {{"sub", 0750}, {"sub/f", 0640}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        credutl_sid_credentials_t got{};
        int mode = -1;
        // new_pg is passed in because the descriptors now name this group, while the process's own
        // product group is still the former one.
        ASSERT_EQ(server_get_fsobj_protections_sd(&mode, in_store(r.name).c_str(), 0, new_pg, &got), 0);
        EXPECT_EQ(mode, r.mode);
        EXPECT_TRUE(credutl_sid_eq(&got.group, &group_));
    }
    credutl_sid_credentials_t dir_ids{};
    int mode = -1;
    ASSERT_EQ(server_get_fsobj_protections_sd(&mode, store_.c_str(), 0, new_pg, &dir_ids), 0);
    // The group-write flag set at the start survives the replacement: 0755 | 020 is 0775.
    EXPECT_EQ(mode, 0775);
    EXPECT_EQ(stored_sd(outside), outside_sd);
}

// server_validate_hostname has three results: 1 when the file names this host, -1 when it names
// another one, and 0 when there is no name to compare, be it for a missing or an empty file. The
// name found is handed back in the buffer in the first two cases, and the buffer is emptied in the
// third.
TEST_F(IdentityFiles, HostnameFile) {
    // Starts as "x", so that the empty string expected after the failed call proves that the call
    // cleared it.
    char name[64] = "x";
    {
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(server_validate_hostname(store_.c_str(), name), 0);
        EXPECT_STREQ(name, "");
        EXPECT_NE(capture.text().find("Unable to open " + in_store(".hostname")), std::string::npos);
    }
    Ids mine{me_, group_};
    ASSERT_EQ(server_create_fsobj(in_store(".hostname").c_str(), mine.get(), 0644, 0), 0);
    EXPECT_EQ(server_validate_hostname(store_.c_str(), name), 0);
    EXPECT_STREQ(name, "");

    const credutl_sid_credentials_t ids = identity(me_, group_);
    const std::string host = sysutl_myhostname();
    ASSERT_EQ(server_create_hostname_file(store_.c_str(), &ids, host.c_str()), 0);
    // The name is stored with a newline, and the buffer filled below comes back without it;
    // otherwise the comparison with the host name could not match.
    EXPECT_EQ(read_file(in_store(".hostname")), host + "\n");
    EXPECT_EQ(mode_of(in_store(".hostname")) & 0222, 0);
    EXPECT_EQ(server_validate_hostname(store_.c_str(), name), 1);
    EXPECT_EQ(std::string(name), host);
    // A read-only file is written again.
    ASSERT_EQ(server_create_hostname_file(store_.c_str(), &ids, "elsewhere.invalid"), 0);
    EXPECT_EQ(server_validate_hostname(store_.c_str(), name), -1);
    EXPECT_STREQ(name, "elsewhere.invalid");
}

// Under a file-size limit of 0 every write of file data fails (SIGXFSZ
// ignored, the call gets EFBIG) while creating files still works.
class NoFileData {
public:
    // The signal is ignored before the limit drops, since SIGXFSZ would end the process by
    // default. Only the soft limit is lowered: the hard one stays, so the destructor can raise the
    // soft one again even without privileges. Both settings hold for the whole process, not just
    // for the calling thread.
    NoFileData() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_ = signal(SIGXFSZ, SIG_IGN);
        rlimit zero = saved_;
        zero.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &zero);
    }
    // The reverse order of the constructor: the limit goes up first, so there is no moment in
    // which a write could raise SIGXFSZ with its former handler in place.
    ~NoFileData() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_);
    }

private:
    rlimit saved_{};
    sighandler_t old_;
};

// Results and messages are stored in variables and checked only after the limit is gone. A failing
// check inside the inner block would have to print its report under the same limit, and that would
// be lost when the output goes to a file.
TEST_F(IdentityFiles, UnwrittenFilesFailTheCall) {
    const credutl_sid_credentials_t ids = identity(me_, group_);
    int set = 0, host = 0;
    std::string messages;
    {
        orvel_testing::MessageCapture capture;
        {
            NoFileData limit;
            set = server_set_ids(store_.c_str(), &ids);
            host = server_create_hostname_file(store_.c_str(), &ids, "somewhere");
        }
        messages = capture.text();
    }
    // An empty "new.owner" would lose a pending owner change.
    EXPECT_EQ(set, EFBIG) << messages;
    EXPECT_FALSE(exists(in_store("new.owner")));
    EXPECT_NE(messages.find("unable to write security file " + in_store("new.owner")), std::string::npos) << messages;
    // The two writers report differently: server_set_ids returns the error number,
    // server_create_hostname_file a plain 1.
    EXPECT_EQ(host, 1);
    EXPECT_NE(messages.find("Operation write, " + in_store(".hostname")), std::string::npos) << messages;
}

// Each writer of a storage's files, every step of its replacement failing in
// turn: the failure is reported, the file is the old one whole or the new one
// whole (none before the rename for a file made afresh), nothing is left
// beside it; a rewritten file keeps its owner, group, mode and descriptor.
TEST_F(IdentityFiles, EveryFailedStepOfAFilesReplacementIsReported) {
    const credutl_sid_credentials_t ids = identity(me_, group_, {group_id(5001)});
    const credutl_sid_t added = group_id(5002);
    // Other groups and a group-writable directory: other identity files.
    const credutl_sid_credentials_t changed = identity(me_, group_, {group_id(5003)});
    const std::string text_file = in_store("notes.txt");
    // Each row is one writer: prepare puts the old contents in place, write makes the change and
    // turns the writer's own return convention into a bool. Two rows share the same call but watch
    // different files, since it makes both identity.sd and groups.sd.
    struct row {
        const char* label;
        std::string path;
        std::function<void()> prepare;
        std::function<bool()> write;
        bool afresh;  // the writer removes the old file first
    } rows[] = {
        {"groups.sd rewritten", in_store("groups.sd"), [&] { ASSERT_EQ(server_set_ids(store_.c_str(), &ids), 0); },
         [&] { return server_add_group_id(store_.c_str(), &added) == 0; }, false},
        {"identity.sd made", in_store("identity.sd"), [&] { ASSERT_EQ(server_set_ids(store_.c_str(), &ids), 0); },
         [&] { return server_set_ids_flag(store_.c_str(), &changed, SERVER_IDS_GROUP_WRITE) == 0; }, true},
        {"groups.sd made", in_store("groups.sd"), [&] { ASSERT_EQ(server_set_ids(store_.c_str(), &ids), 0); },
         [&] { return server_set_ids_flag(store_.c_str(), &changed, SERVER_IDS_GROUP_WRITE) == 0; }, true},
        {".hostname", in_store(".hostname"),
         [&] { ASSERT_EQ(server_create_hostname_file(store_.c_str(), &ids, "old.invalid"), 0); },
         [&] { return server_create_hostname_file(store_.c_str(), &ids, "new.invalid") == 0; }, false},
        {"strutl_write", text_file,
         [&] {
             std::ofstream(text_file, std::ios::trunc) << "old text\n";
             // 0640 is not what a newly made file usually gets, so a replacement that forgot to
             // carry the mode over would be seen.
             ASSERT_EQ(chmod(text_file.c_str(), 0640), 0);
         },
         [&] { return strutl_write("new text, longer\n", text_file.c_str(), 0, 1) == 0; }, false},
    };
    // Every row runs twice. A pass without faults first learns what the old and new contents look
    // like, and the sweep then uses these two texts to judge what each failed step left behind.
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // The old and the new contents, and the old protection, as a run
        // without faults makes them.
        r.prepare();
        const std::string old_text = read_file(r.path);
        struct stat before {};
        ASSERT_EQ(stat(r.path.c_str(), &before), 0);
        const std::vector<unsigned char> before_sd = stored_sd(r.path);
        std::string new_text;
        {
            // Keeps the messages of the faultless run out of the output, and shows them only if
            // that run fails.
            orvel_testing::MessageCapture quiet;
            ASSERT_TRUE(r.write()) << quiet.text();
            new_text = read_file(r.path);
        }
        // With equal texts the sweep could not tell an untouched file from a replaced one, and
        // each outcome would pass.
        ASSERT_NE(new_text, old_text);
        // A writer that removes the old file first makes a new one with protections of its own, so
        // there is nothing to compare for those rows.
        if (!r.afresh) {
            struct stat after {};
            ASSERT_EQ(stat(r.path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(stored_sd(r.path), before_sd);
        }
        orvel_testing::MessageCapture capture;
        replace_sweep_writer writer{
            r.path,
            [&] {
                r.prepare();
                // For these writers the starting point is a missing file, not the old one: before
                // the rename there must be nothing under this name.
                if (r.afresh) unlink(r.path.c_str());
            },
            r.write,
            [&](const std::string& text) { return text == old_text; },
            [&](const std::string& text) { return text == new_text; },
        };
        // The sweep collects its findings as strings instead of stopping at the first, so one run
        // shows each step that went wrong.
        const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    }
}

// Reading has to reject bytes that are no descriptor before somebody follows the offsets in them.
// Each refusal must also leave the pointer null, so a caller has nothing to release after an
// error.
TEST_F(IdentityFiles, DescriptorFilesRefuseWhatIsNoDescriptor) {
    const std::string path = in_store("bad.sd");
    struct row {
        // std::string with explicit lengths, because two of the rows contain zero bytes, at which
        // a plain C string would end.
        std::string bytes;
        DWORD error;
    } rows[] = {{"short", ERROR_INVALID_SECURITY_DESCR},
                {std::string(40, '\0'), ERROR_INVALID_SECURITY_DESCR},
                {std::string("\x01\x00\x04\x80\x14\x00\x00\x00\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20),
                 ERROR_INVALID_SECURITY_DESCR}};
    for (const row& r : rows) {
        // trunc matters: the rows differ in length, and the tail of a longer one would otherwise
        // stay behind a shorter one.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << r.bytes;
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_EQ(server_read_sd_file(path.c_str(), &sd), r.error);
        EXPECT_EQ(sd, nullptr);
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(server_read_sd_file(in_store("missing.sd").c_str(), &sd), DWORD{ERROR_FILE_NOT_FOUND});
    // Writing needs a valid descriptor and an existing file.
    SECURITY_DESCRIPTOR empty;
    ASSERT_TRUE(InitializeSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION));
    // Writing does not create the file: a missing one is reported just as it is when reading.
    EXPECT_EQ(server_write_sd_file(in_store("missing.sd").c_str(), &empty), DWORD{ERROR_FILE_NOT_FOUND});
    // A freshly initialised descriptor has no owner, group or DACL and is still valid. The file
    // holds the last bad row at this point, so the read that follows shows that the contents were
    // replaced.
    ASSERT_EQ(server_write_sd_file(path.c_str(), &empty), 0u);
    ASSERT_EQ(server_read_sd_file(path.c_str(), &sd), 0u);
    server_sd_free(sd);
}

}  // namespace
