// Storage object protection and removal.
#include "lib/ks/sec/server_id_nt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/ks/file/fileutl_walk.h"
#include "lib/ks/sec/test/server_id_nt_util.h"
#include "lib/ks/sec/testing/ks_sec_testing.h"
#include "lib/nt/ntacct.h"
#include "platform/testing/platform_testing.h"
#include "testing/message_capture.h"

using namespace storage_testing;

namespace {

// Ties a SID to the numeric group that stat should show for it, and to the rule for its access:
// with full set, the group's bits of the requested mode have no effect.
struct GroupCase {
    const char* label;
    credutl_sid_t id;
    long gid;   // the file's group
    bool full;  // the group gets full access
};

// Holds no prepared storage, unlike a fixture that builds one: each test creates its objects
// directly in the temporary directory. Some tests count or look for leftovers there, so an
// additional file made in SetUp would break them.
class ServerIdNt : public testing::Test {
protected:
    // The identities are set here and not in the constructor, as a skip is only possible from a
    // place where GoogleTest can leave the test out.
    void SetUp() override {
        product_gid_ = gid_of("adm");
        if (product_gid_ < 0) GTEST_SKIP() << "no group adm";
        other_gid_ = another_gid(product_gid_);
        me_ = user_id(geteuid());
    }
    // Tests rely on the positions. Index 1 is the one group whose bits follow the requested mode
    // exactly, so it is taken wherever a mode is to read back unchanged; index 0 is taken to see a
    // change to full group access.
    std::vector<GroupCase> groups() const {
        return {{"product group", group_id(static_cast<gid_t>(product_gid_)), product_gid_, true},
                {"other group", group_id(static_cast<gid_t>(other_gid_)), other_gid_, false},
                {"Administrators", administrators_id(), 0, true}};
    }
    // The mode the object reads back with, and its own bits.
    static int mapped(int mode, const GroupCase& g) { return g.full ? (mode & 0707) | 070 : mode & 0777; }

    // Compares one object from four sides that must agree: the identities and mode read from the
    // descriptor, the mode and group from stat, the read-only attribute, and the verdict of
    // server_check_fsobj_protections. The mode passed in is the requested one; the helper works
    // out what should read back. A failing ASSERT ends only this helper, not the calling test.
    void expect_protections(const std::string& path, const credutl_sid_t& owner, const GroupCase& g, int mode,
                            bool is_dir) {
        SCOPED_TRACE(path + " " + g.label + " mode " + std::to_string(mode));
        credutl_sid_credentials_t ids{};
        int got = -1;
        ASSERT_EQ(server_get_fsobj_protections(path.c_str(), 0, &ids, &got), 0);
        EXPECT_TRUE(credutl_sid_eq(&ids.user, &owner));
        EXPECT_TRUE(credutl_sid_eq(&ids.group, &g.id));
        EXPECT_EQ(ids.ngroups, 0);
        // For the ordinary group 0644 stays 0644. For a group with full access it is (0644 & 0707)
        // | 070, which is 0674.
        EXPECT_EQ(got, mapped(mode, g));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<int>(st.st_mode & 0777), got) << std::oct << (st.st_mode & 0777);
        EXPECT_EQ(static_cast<long>(st.st_gid), g.gid);
        if (!is_dir) {
            // The attribute follows the requested mode, not the one read back: 0444 for the
            // product group reads as 0474, yet the file is read-only.
            const bool readonly = (GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
            EXPECT_EQ(readonly, (mode & 0222) == 0);
        }
        int ok = 0;
        char* report = nullptr;
        Ids expected{owner, g.id};
        // The return value tells only that the check could be made; whether the protections match
        // is in ok.
        ASSERT_EQ(server_check_fsobj_protections(path.c_str(), expected.get(), mapped(mode, g), &ok, &report), 0);
        // An example is 0444 with the product group: the expected mode handed over is 0474, and
        // its 020 bit calls for a writable file, while the attribute says read-only.
        if (!is_dir && (mode & 0222) == 0 && g.full) {
            // The mode read back has the group's write bit while the file is
            // read-only: the comparison says so.
            EXPECT_EQ(ok, 0);
            EXPECT_STREQ(report, "Should not have readonly attribute set\n");
        } else {
            EXPECT_EQ(ok, 1) << (report ? report : "");
        }
        // The report is allocated by the check and belongs to the caller. It may still be null
        // when nothing was wrong, which free accepts.
        free(report);
    }

    StorageEnv env_;
    long product_gid_ = -1;
    long other_gid_ = -1;
    credutl_sid_t me_{};
};

// 0444 is the one mode here without a write bit, so it alone leads to the read-only attribute at
// creation.
const int kModes[] = {0444, 0644, 0664, 0755, 0775};

// Runs through 2 kinds of object, 3 groups and 5 modes, which makes 30 objects, each one created
// and then changed three times. The expected mode is carried along by hand as (old & ~clear) |
// set, the rule that the clear and set arguments of server_protect_fsobj follow.
TEST_F(ServerIdNt, CreateReadAndChangeProtections) {
    const std::vector<GroupCase> cases = groups();
    for (int is_dir = 0; is_dir < 2; ++is_dir) {
        for (size_t gi = 0; gi < cases.size(); ++gi) {
            for (size_t mi = 0; mi < std::size(kModes); ++mi) {
                const GroupCase& g = cases[gi];
                const int mode = kModes[mi];
                // The three loop indices form the name, "o123" for instance, so no object meets
                // one from an earlier round, which would end in EEXIST.
                const std::string path =
                    env_ / ("o" + std::to_string(is_dir) + std::to_string(gi) + std::to_string(mi));
                Ids ids{me_, g.id};
                ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), mode, is_dir), 0) << path;
                expect_protections(path, me_, g, mode, is_dir);

                // Change group and mode together, then the mode alone.
                const GroupCase& g2 = cases[(gi + 1) % cases.size()];
                // Two places further on in a list of five is always a different mode: 0444 goes to
                // 0664, and 0755 at index 3 wraps round to 0444 at index 0.
                const int mode2 = kModes[(mi + 2) % std::size(kModes)];
                Ids ids2{me_, g2.id};
                // A clear value of -1 takes away all old bits, so the result is mode2 alone,
                // whatever the object had before.
                ASSERT_EQ(server_protect_fsobj(path.c_str(), ids2.get(), -1, mode2), 0);
                expect_protections(path, me_, g2, mode2, is_dir);
                Ids keep{CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE};
                // Without new identities and with nothing to set, only the write bits go: 0664
                // becomes 0444, and a file turns read-only.
                ASSERT_EQ(server_protect_fsobj(path.c_str(), keep.get(), 0222, 0), 0);
                expect_protections(path, me_, g2, mode2 & ~0222, is_dir);
                // Setting just the owner's bit brings a file back from read-only: 0444 becomes
                // 0644. The group keeps its own bits, so 0664 is not restored.
                ASSERT_EQ(server_protect_fsobj(path.c_str(), keep.get(), 0, 0200), 0);
                expect_protections(path, me_, g2, (mode2 & ~0222) | 0200, is_dir);
            }
        }
    }
}

TEST_F(ServerIdNt, AnotherOwnerBecomesTheFilesOwner) {
    // The process holds the owner privileges (root here): the recorded owner
    // is made the owner of the object, and the owner bits follow it.
    if (geteuid() != 0) GTEST_SKIP() << "needs the owner privileges";
    const std::string path = env_ / "given";
    // A group without full access, so that 0640 reads back unchanged and an error in the owner's
    // bits is not hidden by the group's.
    const GroupCase g = groups()[1];
    Ids mine{me_, g.id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), mine.get(), 0640, 0), 0);
    const credutl_sid_t daemon = user_id(1);
    Ids theirs{daemon, g.id};
    ASSERT_EQ(server_protect_fsobj(path.c_str(), theirs.get(), -1, 0640), 0);
    expect_protections(path, daemon, g, 0640, false);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // expect_protections compares the owner by SID; this looks at the numeric owner that the file
    // system itself holds.
    EXPECT_EQ(st.st_uid, 1u);
}

// Goes below the mode bits and looks at the single entries of the DACL. The product group has two:
// one that applies to the directory and is inherited by subdirectories, and one that has no effect
// on the directory itself and exists to be inherited.
TEST_F(ServerIdNt, ProductGroupDirectoryLayout) {
    const std::string path = env_ / "pg";
    Ids ids{me_, group_id(static_cast<gid_t>(product_gid_))};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0750, 1), 0);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(server_get_file_sd(path.c_str(), &sd), 0u);
    PSID pg = nt_get_product_group_sid();
    ASSERT_NE(pg, nullptr);
    int full_pg = 0, inherited_pg = 0;
    uint16_t control;
    DWORD revision;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    uint32_t off;
    // In a self-relative descriptor the offset of the DACL is stored at byte 16, behind those of
    // the owner (4), the group (8) and the SACL (12). It counts from the start of the descriptor.
    memcpy(&off, static_cast<uint8_t*>(sd) + 16, 4);
    // This points into sd and is no copy, as are the entries that GetAce returns, so sd must not
    // be released before the last check.
    auto* dacl = reinterpret_cast<ACL*>(static_cast<uint8_t*>(sd) + off);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        // Allow and deny entries have the same layout up to the SID, so this cast also serves for
        // the deny entry that is passed over on the way.
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The SID lies inside the entry, beginning at SidStart; its address is taken and not its
        // value.
        if (!EqualSid(&a->SidStart, pg)) continue;
        // An inherit-only entry is not used when access to the directory itself is checked.
        // Counting the two kinds separately makes sure that neither stands in for the other.
        if (a->Header.AceFlags & INHERIT_ONLY_ACE) {
            ++inherited_pg;
            EXPECT_EQ(a->Mask, static_cast<DWORD>(GENERIC_ALL));
        } else {
            ++full_pg;
            EXPECT_EQ(a->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
            EXPECT_EQ(a->Header.AceFlags, CONTAINER_INHERIT_ACE);
        }
    }
    EXPECT_EQ(full_pg, 1);
    EXPECT_EQ(inherited_pg, 1);
    // Without group write the Network deny entry leads, inherited by both kinds.
    void* first = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &first));
    // Entries are evaluated from the front and an allow entry found earlier would win, so the deny
    // entry works only at index 0.
    EXPECT_EQ(static_cast<ACE_HEADER*>(first)->AceType, ACCESS_DENIED_ACE_TYPE);
    EXPECT_EQ(static_cast<ACE_HEADER*>(first)->AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(static_cast<ACCESS_DENIED_ACE*>(first)->Mask, 0x10116u);
    server_sd_free(sd);
}

// An object that already exists is reported by the return value alone, without a message, so that
// a caller may use the call as a test. The second attempt asks for a directory where a file is,
// and gets the same answer.
TEST_F(ServerIdNt, SecondCreateIsASilentEexist) {
    const std::string path = env_ / "twice";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0444, 0), 0);
    EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0444, 0), EEXIST);
    EXPECT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0755, 1), EEXIST);
    EXPECT_EQ(capture.text(), "");
}

// The stored descriptor is overwritten with bytes that cannot be parsed. Whatever needs the old
// protections must then fail, and the access check has to refuse; only a call that brings a full
// new set can repair the object.
TEST_F(ServerIdNt, GarbageDescriptorIsUnknownStyle) {
    const std::string path = env_ / "garbage";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    const char junk[] = "\x01\x00\x04\x80\xff\xff\xff\x7f not a descriptor";
    // Descriptors are kept in this extended attribute; writing to it directly goes past the checks
    // of the library. sizeof also counts the terminating zero of the literal.
    ASSERT_EQ(setxattr(path.c_str(), "user.orvel.sd", junk, sizeof(junk), 0), 0);
    {
        orvel_testing::MessageCapture capture;
        credutl_sid_credentials_t got{};
        int mode = 0;
        EXPECT_EQ(server_get_fsobj_protections(path.c_str(), 0, &got, &mode), -1);
        EXPECT_NE(capture.text().find("unknown style protections on " + path), std::string::npos) << capture.text();
        EXPECT_NE(capture.text().find("torvtool protectvob"), std::string::npos);
        capture.clear();
        // The second argument 1 keeps the call quiet: the result is the same -1, but no message is
        // left.
        EXPECT_EQ(server_get_fsobj_protections(path.c_str(), 1, &got, &mode), -1);
        EXPECT_EQ(capture.text(), "");
        Ids keep{CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE};
        // With clear 0 and no identities the old descriptor is needed to work out the new one, so
        // the call cannot go on.
        EXPECT_EQ(server_protect_fsobj(path.c_str(), keep.get(), 0, 0644), -1);
        EXPECT_NE(capture.text().find("unknown style protections on " + path), std::string::npos);
        // Begins as granted, so the 0 expected afterwards shows that the call withdrew it and did
        // not just leave the variable alone.
        int granted = 1;
        credutl_sid_credentials_t creds{};
        creds.user = me_;
        EXPECT_EQ(server_check_fsobj_access(path.c_str(), &creds, 1, &granted), EACCES);
        EXPECT_EQ(granted, 0);
    }
    // Both identities given with clear -1: the old descriptor is not read but replaced.
    ASSERT_EQ(server_protect_fsobj(path.c_str(), ids.get(), -1, 0640), 0);
    expect_protections(path, me_, groups()[1], 0640, false);
}

// Unlike plain garbage, this descriptor is valid, but its DACL lacks the entries from which owner,
// group and mode are derived. Changing it fails, while checking it succeeds as a call and puts the
// finding into the report.
TEST_F(ServerIdNt, UnparseableDaclIsUnknownStyle) {
    const std::string path = env_ / "foreign";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    // A well-formed descriptor of another layout: Everyone alone.
    SECURITY_DESCRIPTOR sd;
    // 64 bytes leave room to spare: the ACL header takes 8 and the one entry 20, made up of 4 for
    // its header, 4 for the mask and 12 for the SID of Everyone.
    alignas(8) uint8_t acl_buf[64];
    auto* acl = reinterpret_cast<ACL*>(acl_buf);
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(InitializeAcl(acl, sizeof(acl_buf), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, nt_get_well_known_sid(NT_WKSID_EVERYONE)));
    // The descriptor keeps a pointer to the ACL and copies nothing, so acl_buf has to outlive the
    // SetFileSecurityA call.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, 1, acl, 0));
    // Just the DACL is replaced; the owner and group written at creation stay as they were.
    ASSERT_TRUE(SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, &sd));
    orvel_testing::MessageCapture capture;
    Ids keep{CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE};
    EXPECT_EQ(server_protect_fsobj(path.c_str(), keep.get(), 0, 0644), -1);
    EXPECT_NE(capture.text().find("unknown style protections on " + path), std::string::npos);
    int ok = 1;
    char* report = nullptr;
    // The arguments are those the object was created with, so only the foreign DACL can be the
    // reason for the mismatch.
    EXPECT_EQ(server_check_fsobj_protections(path.c_str(), ids.get(), 0644, &ok, &report), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_NE(report, nullptr);
    EXPECT_NE(std::string(report).find("Unknown style protections: "), std::string::npos) << report;
    EXPECT_NE(std::string(report).find("No group \"torvane\" found"), std::string::npos) << report;
    free(report);
}

// Asks for 0444 on a file that has 0644, which makes two findings: the mode is marked as wrong,
// and the read-only attribute is missing, because a mode without write bits requires it.
TEST_F(ServerIdNt, ReportNamesWhatIsWrong) {
    const std::string path = env_ / "report";
    const GroupCase g = groups()[1];
    Ids ids{me_, g.id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    int ok = 1;
    char* report = nullptr;
    ASSERT_EQ(server_check_fsobj_protections(path.c_str(), ids.get(), 0444, &ok, &report), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_NE(report, nullptr);
    // Copied first, so that the allocated report can be released before the checks and the text is
    // still there for their messages.
    const std::string text = report;
    free(report);
    EXPECT_NE(text.find("Expected protections:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mode:  0444  \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Actual protections:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mode:  0644  *WRONG*\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Needs readonly attribute set\n"), std::string::npos) << text;
    // Ownership only.
    Ids other{user_id(1), g.id};
    // A mode of -1 leaves the mode out of the comparison, and the heading of the report changes to
    // ownership accordingly.
    ASSERT_EQ(server_check_fsobj_protections(path.c_str(), other.get(), -1, &ok, &report), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_NE(report, nullptr);
    EXPECT_NE(std::string(report).find("Expected ownership:\n"), std::string::npos) << report;
    free(report);
}

// With 0640 the owner may read and write, the group may read, and others get nothing. Three
// callers, each asking for both kinds of access, give the six rows.
TEST_F(ServerIdNt, AccessByClass) {
    const std::string path = env_ / "access";
    const GroupCase g = groups()[1];
    Ids ids{me_, g.id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0640, 0), 0);
    credutl_sid_credentials_t owner{};
    owner.user = me_;
    // The user id is not the owner's, so the group alone can open the file to this caller; the
    // stranger has the same user but another group.
    credutl_sid_credentials_t member{};
    member.user = user_id(4242);
    member.group = g.id;
    credutl_sid_credentials_t stranger{};
    stranger.user = user_id(4242);
    stranger.group = group_id(4242);
    struct row {
        const credutl_sid_credentials_t* creds;
        // 1 asks for read access and 0 for write access, as the two rows for the member show.
        int want_read;
        bool granted;
    } rows[] = {{&owner, 1, true},   {&owner, 0, true},     {&member, 1, true},
                {&member, 0, false}, {&stranger, 1, false}, {&stranger, 0, false}};
    for (const row& r : rows) {
        int granted = -1;
        // A refusal is a normal answer: the call returns 0 and granted carries the verdict.
        ASSERT_EQ(server_check_fsobj_access(path.c_str(), r.creds, r.want_read, &granted), 0);
        EXPECT_EQ(granted != 0, r.granted);
    }
}

// ---- Volumes without persistent ACLs ----

void expect_fallback(const std::string& file, const std::string& dir) {
    credutl_sid_credentials_t ids{};
    int mode = 0;
    ASSERT_EQ(server_get_fsobj_protections(file.c_str(), 0, &ids, &mode), 0);
    // With no descriptor to go by, everybody is taken to have full access, and the identities come
    // back as CREDUTL_SID_DONTCARE because none are known.
    EXPECT_EQ(mode, 0777);
    EXPECT_TRUE(credutl_sid_eq(&ids.user, &CREDUTL_SID_DONTCARE));
    EXPECT_TRUE(credutl_sid_eq(&ids.group, &CREDUTL_SID_DONTCARE));
    Ids keep{CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE};
    Ids other{user_id(1), group_id(1)};
    // Only the read-only attribute carries a change; identities are not kept.
    ASSERT_EQ(server_protect_fsobj(file.c_str(), other.get(), -1, 0444), 0);
    ASSERT_EQ(server_get_fsobj_protections(file.c_str(), 0, &ids, &mode), 0);
    // The mode asked for was 0444, but only its lack of write bits is kept: 0777 without 0222 is
    // 0555.
    EXPECT_EQ(mode, 0555);
    EXPECT_TRUE(credutl_sid_eq(&ids.user, &CREDUTL_SID_DONTCARE));
    EXPECT_NE(GetFileAttributesA(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // Any write bit is enough to drop the read-only attribute, so setting 0200 leads back to 0777
    // and not to 0755.
    ASSERT_EQ(server_protect_fsobj(file.c_str(), keep.get(), 0, 0200), 0);
    ASSERT_EQ(server_get_fsobj_protections(file.c_str(), 0, &ids, &mode), 0);
    EXPECT_EQ(mode, 0777);
    // Directories are left alone and read as 0777.
    const int before = mode_of(dir);
    ASSERT_EQ(server_protect_fsobj(dir.c_str(), other.get(), -1, 0500), 0);
    // The request for 0500 reports success but changes nothing, not even the bits that the file
    // system could have stored.
    EXPECT_EQ(mode_of(dir), before);
    ASSERT_EQ(server_get_fsobj_protections(dir.c_str(), 0, &ids, &mode), 0);
    EXPECT_EQ(mode, 0777);
    int ok = 0;
    // The caller may pass a null pointer when the text of the report is not wanted.
    ASSERT_EQ(server_check_fsobj_protections(file.c_str(), keep.get(), 0777, &ok, nullptr), 0);
    EXPECT_EQ(ok, 1);
}

// The volume is only declared to be without ACLs, so this runs on any file system. The file and
// the directory are made with plain system calls and therefore have no descriptor from the start.
TEST_F(ServerIdNt, WithoutPersistentAclsOnlyReadOnlyCounts) {
    server_force_volume_acls_for_test(0);
    const std::string file = env_ / "f";
    const std::string dir = env_ / "d";
    // One check covers both calls: if creat fails it returns -1, and close of -1 fails as well.
    ASSERT_EQ(close(creat(file.c_str(), 0644)), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    expect_fallback(file, dir);
}

// Repeats the same checks where the answer comes from the file system itself and not from the
// switch for tests. Since attributes cannot be stored there, creating an object must not fail for
// lack of them.
TEST_F(ServerIdNt, AFileSystemWithoutUserAttributes) {
    // A ramfs keeps no user extended attributes: the real "no persistent
    // ACLs" case, in a mount name space of this test process alone.
    const std::string mnt = env_ / "ramfs";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // Making "/" private, with everything mounted below it, keeps the new mount from spreading to
    // the name space the process came from, as it would where mounts are shared. Each of these
    // calls may be refused for lack of privileges, which skips the test.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", mnt.c_str(), "ramfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a ramfs here: " << strerror(errno);
    int acls = -1;
    ASSERT_EQ(server_volume_has_acls(mnt.c_str(), &acls), 0);
    EXPECT_EQ(acls, 0);
    const std::string file = mnt + "/f";
    const std::string dir = mnt + "/d";
    // Objects are still created (the descriptor only mirrored).
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(file.c_str(), ids.get(), 0644, 0), 0);
    ASSERT_EQ(server_create_fsobj(dir.c_str(), ids.get(), 0755, 1), 0);
    // expect_fallback begins by expecting 0777, which holds only for a file without the read-only
    // attribute, so the write bit is put there explicitly.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    expect_fallback(file, dir);
    // The temporary directory cannot be removed while something is mounted inside it, so this has
    // to come before the fixture cleans up.
    umount(mnt.c_str());
}

// ---- A change that access denies ----

std::atomic<int> g_calls{0};

// The fault hooks are lambdas that capture nothing, so the numbers of the writes to refuse have to
// reach them through globals, like the counter.
std::atomic<int> g_fail_a{0}, g_fail_b{0};

// In the first row write 1 (owner) is refused, 2 and 3 are the take-over, 4 is the owner again and
// refused, 5 restores: 5 calls. In the second row 1 passes and 2 (DACL) is refused, 3 and 4 take
// over, 5 passes, 6 is refused, 7 restores: 7 calls. Adding or dropping a write in the library
// shifts these numbers.
TEST_F(ServerIdNt, FailedRetryLeavesTheEarlierProtection) {
    // Which writes are refused: the owner write before and after the
    // take-over, or the DACL write (after owner and group were written).
    struct row {
        int fail_a, fail_b, calls;
        const char* message;
    } rows[] = {{1, 4, 5, "unable to set the owner for "}, {2, 6, 7, "unable to set access control list for "}};
    for (const row& r : rows) {
        const std::string path = env_ / ("denied" + std::to_string(r.fail_a));
        const GroupCase g = groups()[1];
        Ids ids{me_, g.id};
        ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
        const std::vector<unsigned char> before = stored_sd(path);
        const int mode_before = mode_of(path);
        // The counter and both positions are set before the hook is installed, as the hook reads
        // them from its first call on.
        g_calls = 0;
        g_fail_a = r.fail_a;
        g_fail_b = r.fail_b;
        filesec_set_fault_hook_for_test([](const char* call, const char*) -> DWORD {
            if (strcmp(call, "SetFileSecurity") != 0) return 0;
            // Counting starts at 1, and only for this kind of call, so the numbers in the rows
            // mean the nth SetFileSecurity.
            const int n = ++g_calls;
            return n == g_fail_a || n == g_fail_b ? DWORD{ERROR_ACCESS_DENIED} : 0u;
        });
        orvel_testing::MessageCapture capture;
        Ids ids2{me_, groups()[0].id};
        // The Windows error from the hook comes out as an error number of the C library.
        EXPECT_EQ(server_protect_fsobj(path.c_str(), ids2.get(), -1, 0600), EACCES);
        // Taken out before the checks, so that what they do neither meets a fault nor adds to the
        // count.
        filesec_set_fault_hook_for_test(nullptr);
        // The writes, the take-over (owner, grant), the writes again, the restore.
        EXPECT_EQ(g_calls.load(), r.calls);
        EXPECT_NE(capture.text().find(r.message + path), std::string::npos) << capture.text();
        // The comparison is by bytes: a restored descriptor that merely means the same would not
        // be enough.
        EXPECT_EQ(stored_sd(path), before);
        EXPECT_EQ(mode_of(path), mode_before);
        expect_protections(path, me_, g, 0644, false);
    }
}

// The counterpart to the failing case: only the first write is refused, so the second attempt
// after the take-over goes through. What remains must be the requested protection and no trace of
// the temporary grant.
TEST_F(ServerIdNt, RetryAfterTakeOverSucceeds) {
    const std::string path = env_ / "retried";
    const GroupCase g = groups()[1];
    Ids ids{me_, g.id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    g_calls = 0;
    filesec_set_fault_hook_for_test([](const char* call, const char*) -> DWORD {
        // The order of the conditions matters: the counter moves only when the name matches, so
        // other calls do not use up the one refusal.
        return strcmp(call, "SetFileSecurity") == 0 && ++g_calls == 1 ? DWORD{ERROR_ACCESS_DENIED} : 0u;
    });
    Ids ids2{me_, groups()[0].id};
    EXPECT_EQ(server_protect_fsobj(path.c_str(), ids2.get(), -1, 0640), 0);
    filesec_set_fault_hook_for_test(nullptr);
    expect_protections(path, me_, groups()[0], 0640, false);
}

// ---- Trees ----

TEST_F(ServerIdNt, ProtectTree) {
    const std::string top = env_ / "tree";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(top.c_str(), ids.get(), 0755, 1), 0);
    ASSERT_EQ(server_create_fsobj((top + "/sub").c_str(), ids.get(), 0755, 1), 0);
    ASSERT_EQ(server_create_fsobj((top + "/sub/f").c_str(), ids.get(), 0644, 0), 0);
    ASSERT_EQ(server_create_fsobj((top + "/g").c_str(), ids.get(), 0644, 0), 0);
    orvel_testing::MessageCapture capture;
    Ids to{me_, groups()[0].id};
    // Directories and files get separate identities and separate clear and set values: 0750 for
    // the first, 0440 for the second. Success is 1 here, while server_protect_fsobj returns 0 for
    // it.
    ASSERT_EQ(server_protect_tree(top.c_str(), to.get(), to.get(), -1, 0750, -1, 0440, 0), 1);
    expect_protections(top, me_, groups()[0], 0750, true);
    expect_protections(top + "/sub", me_, groups()[0], 0750, true);
    // For the product group 0440 reads back as 0470, which the helper takes into account; the file
    // itself is read-only.
    expect_protections(top + "/sub/f", me_, groups()[0], 0440, false);
    expect_protections(top + "/g", me_, groups()[0], 0440, false);
    EXPECT_NE(capture.text().find("Protecting \"" + top + "/sub\"..."), std::string::npos) << capture.text();
}

// Two links are planted, one to a directory and one to a file, because a walk can go wrong in two
// ways: by descending through the first or by changing the target of either.
TEST_F(ServerIdNt, ProtectTreeNeverFollowsLinksInside) {
    // Links inside a storage lead outside it: following them would change the
    // owner, group and mode of whatever they name.
    const std::string top = env_ / "linked";
    const std::string outside_dir = env_ / "outside_dir";
    const std::string outside_file = env_ / "outside_file";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(top.c_str(), ids.get(), 0755, 1), 0);
    ASSERT_EQ(mkdir(outside_dir.c_str(), 0700), 0);
    int fd = creat(outside_file.c_str(), 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // Lies behind the directory link and is reached only by a walk that descends through it.
    fd = creat((outside_dir + "/inner").c_str(), 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink(outside_dir.c_str(), (top + "/dir_link").c_str()), 0);
    ASSERT_EQ(symlink(outside_file.c_str(), (top + "/file_link").c_str()), 0);
    struct stat before_dir {
    }, before_file{}, before_inner{};
    ASSERT_EQ(stat(outside_dir.c_str(), &before_dir), 0);
    ASSERT_EQ(stat(outside_file.c_str(), &before_file), 0);
    ASSERT_EQ(stat((outside_dir + "/inner").c_str(), &before_inner), 0);

    orvel_testing::MessageCapture capture;
    Ids to{me_, groups()[0].id};
    // Links that are passed over do not count as errors; the walk still reports success.
    ASSERT_EQ(server_protect_tree(top.c_str(), to.get(), to.get(), -1, 0750, -1, 0440, 1), 1);
    expect_protections(top, me_, groups()[0], 0750, true);
    for (const auto& [path, before] : {std::pair{outside_dir, before_dir}, std::pair{outside_file, before_file},
                                       std::pair{outside_dir + "/inner", before_inner}}) {
        SCOPED_TRACE(path);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_gid, before.st_gid);
        // These three were made with mkdir and creat and so had no descriptor. One found here
        // would show that the walk had come by, even if the mode and the group happened to match.
        EXPECT_LT(getxattr(path.c_str(), "user.orvel.sd", nullptr, 0), 0);
    }
}

// ---- Removal ----

TEST_F(ServerIdNt, RemoveReadOnlyFileAndProtectedTree) {
    Ids ids{me_, groups()[1].id};
    const std::string file = env_ / "ro";
    ASSERT_EQ(server_create_fsobj(file.c_str(), ids.get(), 0444, 0), 0);
    orvel_testing::MessageCapture capture;
    // The read-only attribute does not stop the removal; the caller need not clear it first.
    EXPECT_EQ(server_remove_fsobj(file.c_str()), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);

    const std::string top = env_ / "protected";
    ASSERT_EQ(server_create_fsobj(top.c_str(), ids.get(), 0755, 1), 0);
    ASSERT_EQ(server_create_fsobj((top + "/sub").c_str(), ids.get(), 0755, 1), 0);
    ASSERT_EQ(server_create_fsobj((top + "/sub/f").c_str(), ids.get(), 0444, 0), 0);
    ASSERT_EQ(server_create_fsobj((top + "/g").c_str(), ids.get(), 0444, 0), 0);
    Ids keep{CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE};
    // Both directories lose their write bits, 0755 to 0555. Removing an entry needs write access
    // to the directory that holds it, so the tree removal has to get past this by itself.
    ASSERT_EQ(server_protect_fsobj((top + "/sub").c_str(), keep.get(), 0222, 0), 0);
    ASSERT_EQ(server_protect_fsobj(top.c_str(), keep.get(), 0222, 0), 0);
    EXPECT_EQ(server_remove_tree(top.c_str(), FILEUTL_WALK_STOP_ON_ERROR | FILEUTL_WALK_DESCEND), 0);
    EXPECT_NE(access(top.c_str(), F_OK), 0);
    // The capture has been running since before the first removal, so this covers the single file
    // and the tree.
    EXPECT_EQ(capture.text(), "");
}

// A missing object is left to the caller to judge, who may well be content with it, so only the
// return value tells. A null path is turned down with EINVAL and reaches no system call that would
// report ENOENT.
TEST_F(ServerIdNt, MissingObjectIsASilentEnoent) {
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(server_remove_fsobj((env_ / "none").c_str()), ENOENT);
    EXPECT_EQ(server_remove_fsobj(nullptr), EINVAL);
    EXPECT_EQ(capture.text(), "");
}

// A user without owner privileges can neither delete the file nor take it over, and the failed
// attempt must leave no change behind.
TEST_F(ServerIdNt, DeniedRemovalKeepsTheProtection) {
    const std::string path = env_ / "theirs";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    const std::vector<unsigned char> before = stored_sd(path);
    become_stranger(false);
    orvel_testing::MessageCapture capture;
    // EXPECT and not ASSERT: leaving the test here would skip become_self, and the cleanup would
    // run as the stranger.
    EXPECT_EQ(server_remove_fsobj(path.c_str()), EACCES);
    EXPECT_NE(capture.text().find("unable to remove " + path + ": "), std::string::npos) << capture.text();
    // The checks below need the rights of the owner again, so the switch back comes before them.
    become_self();
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(stored_sd(path), before);
    expect_protections(path, me_, groups()[1], 0644, false);
}

// Here the take-over itself succeeds, but the removal is refused a second time. The access gained
// in between has to be given up again, or a failed removal would leave the file with other
// protections than before.
TEST_F(ServerIdNt, TakeOverThatDoesNotHelpIsUndone) {
    const std::string path = env_ / "stuck";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0444, 0), 0);
    const std::vector<unsigned char> before = stored_sd(path);
    // The removal itself is refused, before and after the take-over.
    filesec_set_fault_hook_for_test([](const char* call, const char* p) -> DWORD {
        // The path is matched too, so that only opening this object fails and other files used
        // along the way are not affected.
        return strcmp(call, "CreateFile") == 0 && strstr(p, "stuck") != nullptr ? DWORD{ERROR_ACCESS_DENIED} : 0u;
    });
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(server_remove_fsobj(path.c_str()), EACCES);
    filesec_set_fault_hook_for_test(nullptr);
    EXPECT_NE(capture.text().find("unable to remove " + path), std::string::npos) << capture.text();
    EXPECT_EQ(stored_sd(path), before);
    // Mode 0444 makes this stricter: the read-only attribute has to come back as well as the
    // descriptor.
    expect_protections(path, me_, groups()[1], 0444, false);
}

// Shows that the second attempt is really made. Were the refusal final, the file would still be
// there and the call would return EACCES.
TEST_F(ServerIdNt, TakeOverRemovesAnObjectAccessDenies) {
    const std::string path = env_ / "guarded";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    // The first removal is refused; the take-over makes the second one pass.
    g_calls = 0;
    filesec_set_fault_hook_for_test([](const char* call, const char*) -> DWORD {
        return strcmp(call, "CreateFile") == 0 && ++g_calls == 1 ? DWORD{ERROR_ACCESS_DENIED} : 0u;
    });
    EXPECT_EQ(server_remove_fsobj(path.c_str()), 0);
    filesec_set_fault_hook_for_test(nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// A file in use cannot be deleted under its own name, so it is renamed first and then deleted. The
// hook reports a sharing violation for each path without "being-deleted" in it, which means that
// only the renamed file can be opened.
TEST_F(ServerIdNt, BusyFileIsMovedAsideAndDeleted) {
    const std::string path = env_ / "busy";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    filesec_set_fault_hook_for_test([](const char* call, const char* p) -> DWORD {
        return strcmp(call, "CreateFile") == 0 && strstr(p, "being-deleted") == nullptr ? DWORD{ERROR_SHARING_VIOLATION}
                                                                                        : 0u;
    });
    EXPECT_EQ(server_remove_fsobj(path.c_str()), 0);
    filesec_set_fault_hook_for_test(nullptr);
    // Looks at the directory and not just at the old name, since a file left under its aside name
    // would otherwise go unnoticed.
    EXPECT_TRUE(std::filesystem::is_empty(env_.dir()));
}

// Opening and deleting both fail, so after the move aside the file has to return to its old name.
// Callers can then rely on a failed removal leaving the object where it was.
TEST_F(ServerIdNt, BusyFileThatCannotBeDeletedComesBack) {
    const std::string path = env_ / "held";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0444, 0), 0);
    filesec_set_fault_hook_for_test([](const char* call, const char*) -> DWORD {
        if (strcmp(call, "CreateFile") == 0) return ERROR_SHARING_VIOLATION;
        return strcmp(call, "DeleteFile") == 0 ? DWORD{ERROR_ACCESS_DENIED} : 0u;
    });
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(server_remove_fsobj(path.c_str()), EACCES);
    filesec_set_fault_hook_for_test(nullptr);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // The attribute was there because of 0444; a removal that cleared it on the way has to set it
    // again.
    EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(env_.dir())) ++entries;
    // Exactly one entry: the file under its own name, with no second one left from the move.
    EXPECT_EQ(entries, 1);
}

// The move back fails too: the file stays under its aside name, and the
// message names it.
TEST_F(ServerIdNt, BusyFileThatCannotComeBackIsNamed) {
    const std::string path = env_ / "stuck";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    filesec_set_fault_hook_for_test([](const char* call, const char*) -> DWORD {
        if (strcmp(call, "CreateFile") == 0) return ERROR_SHARING_VIOLATION;
        // The refusal of MoveFile hits the way back. The move aside still takes place, as the name
        // found in the directory below shows.
        return strcmp(call, "DeleteFile") == 0 || strcmp(call, "MoveFile") == 0 ? DWORD{ERROR_ACCESS_DENIED} : 0u;
    });
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(server_remove_fsobj(path.c_str()), EACCES);
    filesec_set_fault_hook_for_test(nullptr);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(env_.dir())) names.push_back(e.path().string());
    // ASSERT, because names[0] must not be read from an empty list.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("stuck.being-deleted"), std::string::npos) << names[0];
    // The message gives the aside name, not the one passed in: it is the only hint at where the
    // file can now be found.
    EXPECT_NE(capture.text().find("unable to remove " + names[0] + ": "), std::string::npos) << capture.text();
}

// Without the stop-on-error flag the walk goes on past a failure: "go" is removed although "keep"
// is not. Quiet suppresses the message only; the result -4 is the same in both runs.
TEST_F(ServerIdNt, QuietTreeRemovalStillFails) {
    const std::string top = env_ / "partly";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(top.c_str(), ids.get(), 0755, 1), 0);
    ASSERT_EQ(server_create_fsobj((top + "/keep").c_str(), ids.get(), 0644, 0), 0);
    ASSERT_EQ(server_create_fsobj((top + "/go").c_str(), ids.get(), 0644, 0), 0);
    filesec_set_fault_hook_for_test([](const char* call, const char* p) -> DWORD {
        return strcmp(call, "CreateFile") == 0 && strstr(p, "keep") != nullptr ? DWORD{ERROR_ACCESS_DENIED} : 0u;
    });
    {
        orvel_testing::MessageCapture capture;
        // Cleared first, so that EACCES below must come from this call and not from an earlier
        // one.
        errno = 0;
        EXPECT_EQ(server_remove_tree(top.c_str(), FILEUTL_WALK_DESCEND | FILEUTL_WALK_QUIET), -4);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(capture.text(), "");
    }
    EXPECT_EQ(access((top + "/keep").c_str(), F_OK), 0);
    EXPECT_NE(access((top + "/go").c_str(), F_OK), 0);
    orvel_testing::MessageCapture capture;
    // "keep" is still there from the first run and is refused again, this time with a message that
    // names its path.
    EXPECT_EQ(server_remove_tree(top.c_str(), FILEUTL_WALK_DESCEND), -4);
    EXPECT_NE(capture.text().find(top + "/keep: "), std::string::npos) << capture.text();
    filesec_set_fault_hook_for_test(nullptr);
}

TEST_F(ServerIdNt, NetworkDenyEntryRemoval) {
    const std::string path = env_ / "net";
    Ids ids{me_, groups()[1].id};
    ASSERT_EQ(server_create_fsobj(path.c_str(), ids.get(), 0644, 0), 0);
    // Reads the descriptor anew on each call and reports two things: the number of entries as the
    // result, and through the pointer whether the first one denies access.
    auto entries = [&](bool* deny_first) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_EQ(server_get_file_sd(path.c_str(), &sd), 0u);
        uint32_t off;
        memcpy(&off, static_cast<uint8_t*>(sd) + 16, 4);
        auto* dacl = reinterpret_cast<ACL*>(static_cast<uint8_t*>(sd) + off);
        void* first = nullptr;
        EXPECT_TRUE(GetAce(dacl, 0, &first));
        *deny_first = static_cast<ACE_HEADER*>(first)->AceType == ACCESS_DENIED_ACE_TYPE;
        // Taken out before the release, because dacl points into the descriptor.
        const int n = dacl->AceCount;
        server_sd_free(sd);
        return n;
    };
    bool deny_first = false;
    const int before = entries(&deny_first);
    EXPECT_TRUE(deny_first);
    ASSERT_EQ(server_remove_network_denied_ace(path.c_str()), 1);
    // Just one entry may go; a lower count would mean that allow entries were lost too.
    EXPECT_EQ(entries(&deny_first), before - 1);
    EXPECT_FALSE(deny_first);
    // Without such an entry the DACL is written back unchanged.
    const std::vector<unsigned char> now = stored_sd(path);
    // Nothing to remove is a success as well, and the result 0 is kept for a real failure such as
    // the missing path below.
    EXPECT_EQ(server_remove_network_denied_ace(path.c_str()), 1);
    EXPECT_EQ(stored_sd(path), now);
    EXPECT_EQ(server_remove_network_denied_ace((env_ / "none").c_str()), 0);
    // Protections still read back.
    expect_protections(path, me_, groups()[1], 0644, false);
}

// server_enable_network_write returns the previous setting: switching on gives 0, switching off
// gives 1, and the switch ends as it began.
TEST_F(ServerIdNt, SwitchesAndMasks) {
    EXPECT_EQ(server_enable_network_write(1), 0);
    EXPECT_EQ(server_enable_network_write(0), 1);
    uint32_t o, g, t;
    int writable;
    // The digits of 0751 are handled one by one: 7 for the owner, 5 for the group, 1 for others.
    // Each becomes an access mask of its own, and server_access_to_mode has to lead back to the
    // same mode.
    server_mode_to_access(0751, &o, &g, &t, &writable);
    EXPECT_EQ(o, 0x1F01BFu);  // read, write and delete, execute, WRITE_DAC and WRITE_OWNER
    EXPECT_EQ(g, 0x1200A9u);
    EXPECT_EQ(t, 0x1200A0u);
    EXPECT_EQ(writable, 0);
    EXPECT_EQ(server_access_to_mode(o, g, t), 0751);
    // Read needs only the core of FILE_GENERIC_READ.
    EXPECT_EQ(server_access_to_mode(0x120009, 0, 0), 0400);
    // Differs from the mask above only in the lowest bit, the right to read data. Without it the
    // rest does not amount to read permission.
    EXPECT_EQ(server_access_to_mode(0x120008, 0, 0), 0);
    EXPECT_EQ(server_establish_identity(), 0);
    EXPECT_EQ(server_establish_nonpriv_identity(), 0);
}

}  // namespace

namespace {

// Four threads work on ten objects each, with names built from the thread and the round, so they
// share no object. What they do share is the state inside the library, and that must not let one
// thread disturb another.
TEST_F(ServerIdNt, ThreadsWorkOnTheirOwnObjects) {
    const GroupCase g = groups()[1];
    const credutl_sid_t me = me_;
    const std::string dir = env_.dir();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied, since the loop changes it while the thread is running. The other variables
        // are taken by reference and outlive the threads because of the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string path = dir + "/t" + std::to_string(t) + "_" + std::to_string(i);
                Ids ids{me, g.id};
                credutl_sid_credentials_t got{};
                int mode = 0;
                // The chain stops at the first step that fails, so one object counts as one
                // failure at most. Odd rounds make directories. With the ordinary group 0444 reads
                // back as it is, without the 070 of full access.
                if (server_create_fsobj(path.c_str(), ids.get(), 0644, i % 2) != 0 ||
                    server_protect_fsobj(path.c_str(), ids.get(), -1, 0444) != 0 ||
                    server_get_fsobj_protections(path.c_str(), 1, &got, &mode) != 0 || mode != 0444 ||
                    server_remove_fsobj(path.c_str()) != 0)
                    ++failures;
                // The threads flip this common switch while others create and protect objects, so
                // its value may change at any point of their work.
                server_enable_network_write(i % 2);
            }
        });
    }
    // Joining comes first: the count, the directory check and the end of the local variables all
    // need the threads to be finished.
    for (std::thread& th : threads) th.join();
    // Which thread wrote the switch last is open, so it is set back to off here for the tests that
    // follow.
    server_enable_network_write(0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
