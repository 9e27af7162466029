// File security stand-in: self-relative descriptors, the stored attribute,
// the mirror onto owner, group and mode, and the access checks.
#include "platform/filesec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/testing/platform_testing.h"

namespace {

// Lays out a binary SID by hand: byte 0 is the revision, byte 1 the count of sub-authorities, and
// byte 7 the low byte of the six-byte big-endian authority. The sub-authorities follow from byte
// 8, four bytes each. sid_of(22, {1, 1000}) gives 8 + 2 * 4 = 16 bytes, S-1-22-1-1000.
std::vector<uint8_t> sid_of(uint8_t authority, std::initializer_list<DWORD> subs) {
    std::vector<uint8_t> s(8 + 4 * subs.size(), 0);
    s[0] = 1;
    s[1] = static_cast<uint8_t>(subs.size());
    s[7] = authority;
    size_t at = 8;
    for (DWORD v : subs) {
        // Copies the value in host byte order, which matches the little-endian SID format on a
        // little-endian machine only.
        memcpy(s.data() + at, &v, 4);
        at += 4;
    }
    return s;
}

// Uids and gids live under authority 22, with 1 in front of a user and 2 in front of a group, so
// uid 100 and gid 100 give different SIDs.
std::vector<uint8_t> user_sid(uint32_t uid) { return sid_of(22, {1, uid}); }
std::vector<uint8_t> group_sid(uint32_t gid) { return sid_of(22, {2, gid}); }
const std::vector<uint8_t> kEveryone = sid_of(1, {0});
const std::vector<uint8_t> kAdministrators = sid_of(5, {32, 544});

// An absolute descriptor with its parts, built in place.
struct Built {
    // The descriptor is absolute: it holds pointers into owner, group and acl below. A copied
    // Built would still point into the object it was copied from, so pass it by reference or take
    // relative() from it.
    SECURITY_DESCRIPTOR sd{};
    std::vector<uint8_t> owner, group;
    // Aligned because dacl() reads these bytes as an ACL. The 512 bytes become the list's declared
    // size, free space included.
    alignas(8) uint8_t acl[512];

    // An empty vector leaves that part unset, which is how a test gets a descriptor without an
    // owner or a group.
    Built(std::vector<uint8_t> o, std::vector<uint8_t> g) : owner(std::move(o)), group(std::move(g)) {
        EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(InitializeAcl(dacl(), sizeof(acl), ACL_REVISION));
        if (!owner.empty()) {
            EXPECT_TRUE(SetSecurityDescriptorOwner(&sd, owner.data(), 0));
        }
        if (!group.empty()) {
            EXPECT_TRUE(SetSecurityDescriptorGroup(&sd, group.data(), 0));
        }
        // The list is attached while still empty. The descriptor keeps its address, so entries
        // added later by allow and deny are part of it without setting it again.
        EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, 1, dacl(), 0));
    }
    ACL* dacl() { return reinterpret_cast<ACL*>(acl); }
    // Appends at the end of the list, as deny does, so the order of calls in a test is the order
    // in which the access check meets the entries. Nothing here sorts denials to the front.
    void allow(std::vector<uint8_t> sid, DWORD mask, DWORD flags = 0) {
        EXPECT_TRUE(AddAccessAllowedAceEx(dacl(), ACL_REVISION, flags, mask, sid.data()));
    }
    void deny(std::vector<uint8_t> sid, DWORD mask) {
        EXPECT_TRUE(AddAccessDeniedAceEx(dacl(), ACL_REVISION, 0, mask, sid.data()));
    }
    // Asks twice: the call without a buffer has to fail with ERROR_INSUFFICIENT_BUFFER and report
    // the length, and the second call fills a vector of exactly that length.
    std::vector<uint8_t> relative() {
        DWORD length = 0;
        EXPECT_FALSE(MakeSelfRelativeSD(&sd, nullptr, &length));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<uint8_t> out(length);
        EXPECT_TRUE(MakeSelfRelativeSD(&sd, out.data(), &length));
        return out;
    }
};

// These are the file-specific masks, not the GENERIC_ bits, so they can go into an entry as they
// are. They share standard rights such as READ_CONTROL, so denying kWrite also takes away a part
// of kRead.
constexpr DWORD kRead = FILE_GENERIC_READ;
constexpr DWORD kWrite = FILE_GENERIC_WRITE;
constexpr DWORD kExec = FILE_GENERIC_EXECUTE;

// Gives each test a fresh directory and undoes the process-wide test settings afterwards. Tests
// build descriptors with Built, apply them through the file calls, and check the outcome with
// mode_of and get; inject_stranger changes whose token the later calls are checked against.
class FileSec : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal. The directory starts with mode 0700.
        char pattern[] = "/tmp/filesec-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The injected token and the fault hook outlive a test body, so they are reset here,
        // before the clean-up, or the next test would run under them.
        token_inject_for_test(nullptr);
        filesec_set_fault_hook_for_test(nullptr);
        std::error_code ignored;
        // A test may have changed the directory's mode; the owner needs full access again before
        // its contents can be removed. Errors go to an error_code so that clean-up does not throw.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        // Drops the file type and keeps the permission, set-id and sticky bits. If stat fails, the
        // zeroed structure gives 0 after the failure is recorded.
        return st.st_mode & 07777;
    }
    // Reads the chosen parts in two steps: the call with no buffer must fail and set needed, then
    // the second call fills a buffer of that size. The result is in self-relative form.
    static std::vector<uint8_t> get(const std::string& p, SECURITY_INFORMATION info) {
        DWORD needed = 0;
        EXPECT_FALSE(GetFileSecurityA(p.c_str(), info, nullptr, 0, &needed));
        std::vector<uint8_t> out(needed);
        EXPECT_TRUE(GetFileSecurityA(p.c_str(), info, out.data(), needed, &needed)) << GetLastError();
        return out;
    }
    // A token of an unprivileged stranger: user 4242, group 4242, Everyone.
    static void inject_stranger(bool privileges = false) {
        static std::vector<uint8_t> user = user_sid(4242), group = group_sid(4242);
        static std::vector<uint8_t> everyone = kEveryone;
        static SID_AND_ATTRIBUTES groups[2];
        groups[0] = {group.data(), SE_GROUP_ENABLED};
        groups[1] = {everyone.data(), SE_GROUP_ENABLED};
        LUID_AND_ATTRIBUTES privs[2] = {};
        // A failed ASSERT leaves this helper but not the test that called it, which would then go
        // on with the token as it was before.
        ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_TAKE_OWNERSHIP_NAME, &privs[0].Luid));
        ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &privs[1].Luid));
        privs[0].Attributes = privs[1].Attributes = SE_PRIVILEGE_ENABLED;
        // Both privileges are always filled in; the count of 2 or 0 decides whether the token has
        // them. The two groups are present either way.
        token_spec_t spec{user.data(), group.data(), 2, groups, privileges ? 2u : 0u, privs, {0, 0}};
        token_inject_for_test(&spec);
    }
    std::string dir_;
};

// ---- Self-relative form ----

TEST_F(FileSec, SelfRelativeRoundTrip) {
    Built b(user_sid(1000), group_sid(100));
    // The three entries differ in type, flags and mask, down to an inherit-only entry with an
    // empty mask, so a conversion that drops or reorders something shows up.
    b.deny(sid_of(5, {2}), 0x10116);
    b.allow(group_sid(100), kRead, CONTAINER_INHERIT_ACE);
    b.allow(kEveryone, 0, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE);
    std::vector<uint8_t> rel = b.relative();
    // The last argument names the parts that must be present, here the owner and the DACL.
    ASSERT_TRUE(IsValidRelativeSecurityDescriptor(rel.data(), static_cast<DWORD>(rel.size()),
                                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), rel.size());
    // The Windows header: revision 1, self-relative control, owner right after it.
    EXPECT_EQ(rel[0], 1);
    uint16_t control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(rel.data(), &control, &revision));
    EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PRESENT);
    uint32_t owner_offset;
    // The owner offset is the field at byte 4. The header takes 4 bytes plus four 4-byte offsets,
    // so the first part can start at 20.
    memcpy(&owner_offset, rel.data() + 4, 4);
    EXPECT_EQ(owner_offset, 20u);

    SECURITY_DESCRIPTOR abs{};
    DWORD abs_size = sizeof(abs), dacl_size = 0, sacl_size = 0, owner_size = 0, group_size = 0;
    // Every part's size starts at 0, so this call fails and fills in the sizes that the second
    // call then needs.
    EXPECT_FALSE(MakeAbsoluteSD(rel.data(), &abs, &abs_size, nullptr, &dacl_size, nullptr, &sacl_size, nullptr,
                                &owner_size, nullptr, &group_size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Two sub-authorities: 8 + 2 * 4 = 16 bytes.
    EXPECT_EQ(owner_size, 16u);
    EXPECT_EQ(sacl_size, 0u);
    // 68 bytes hold the longest possible SID, 8 + 15 * 4.
    alignas(8) uint8_t dacl[512], owner[68], group[68];
    ASSERT_TRUE(MakeAbsoluteSD(rel.data(), &abs, &abs_size, reinterpret_cast<ACL*>(dacl), &dacl_size, nullptr,
                               &sacl_size, owner, &owner_size, group, &group_size));
    EXPECT_TRUE(IsValidSecurityDescriptor(&abs));
    EXPECT_TRUE(EqualSid(abs.Owner, b.owner.data()));
    EXPECT_TRUE(EqualSid(abs.Group, b.group.data()));
    ASSERT_EQ(abs.Dacl->AceCount, 3);
    void* ace = nullptr;
    // GetAce counts from 0, so index 2 is the third entry, whose inheritance flags must have
    // survived both conversions.
    ASSERT_TRUE(GetAce(abs.Dacl, 2, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceFlags, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE);
}

TEST_F(FileSec, ValidationNeverReadsPastTheBytes) {
    Built b(user_sid(1000), group_sid(100));
    b.allow(kEveryone, kRead);
    const std::vector<uint8_t> rel = b.relative();
    // Covers lengths from 0 up to one byte short of the whole; each must be refused, and the
    // complete descriptor is accepted after the loop.
    for (size_t n = 0; n < rel.size(); ++n) {
        // Each prefix in a buffer of exactly its size, so that ASan sees any over-read.
        std::vector<uint8_t> cut(rel.begin(), rel.begin() + static_cast<long>(n));
        EXPECT_FALSE(IsValidRelativeSecurityDescriptor(cut.data(), static_cast<DWORD>(n), 0)) << n;
    }
    EXPECT_TRUE(IsValidRelativeSecurityDescriptor(rel.data(), static_cast<DWORD>(rel.size()), 0));

    // Each case changes one byte of a good descriptor. Byte 3 is the high byte of the control
    // word, which holds the self-relative bit. Byte 21 is the second byte of the owner SID at
    // offset 20, its sub-authority count, where 16 is one above the limit of 15.
    struct mutation {
        size_t at;
        uint8_t value;
        const char* what;
    } cases[] = {
        {0, 2, "revision"},          {3, 0x00, "not self-relative"},       {4, 0xF0, "owner past the end"},
        {4, 21, "owner misaligned"}, {21, 16, "too many sub-authorities"},
    };
    for (const mutation& m : cases) {
        // Starts again from the good bytes each time, so a refusal comes from this one change.
        std::vector<uint8_t> bad = rel;
        bad[m.at] = m.value;
        EXPECT_FALSE(IsValidRelativeSecurityDescriptor(bad.data(), static_cast<DWORD>(bad.size()), 0)) << m.what;
    }
    // An entry claiming more bytes than the list holds.
    std::vector<uint8_t> bad = rel;
    uint32_t dacl_offset;
    // The DACL offset is the last header field, at byte 16. The first entry follows the 8-byte
    // list header, and its size is the 16-bit field at byte 2 of the entry. The bytes FC 0F make
    // 0x0FFC, or 4092, while the list has 512 bytes; being a multiple of 4, the size is not
    // refused for alignment.
    memcpy(&dacl_offset, bad.data() + 16, 4);
    bad[dacl_offset + 8 + 2] = 0xFC;
    bad[dacl_offset + 8 + 3] = 0x0F;
    EXPECT_FALSE(IsValidRelativeSecurityDescriptor(bad.data(), static_cast<DWORD>(bad.size()), 0));
    // An offset of a list the control word does not mark present is not read.
    std::vector<uint8_t> stray = rel;
    // Bytes 12 to 15 are the SACL offset, which becomes 0x34000010, far past the end. The length
    // must not change because of it either.
    stray[12] = 0x10;
    stray[15] = 0x34;
    EXPECT_TRUE(IsValidRelativeSecurityDescriptor(stray.data(), static_cast<DWORD>(stray.size()), 0));
    EXPECT_EQ(GetSecurityDescriptorLength(stray.data()), stray.size());
    // Asking for a part the descriptor lacks.
    Built no_group(user_sid(1), {});
    const std::vector<uint8_t> partial = no_group.relative();
    EXPECT_FALSE(IsValidRelativeSecurityDescriptor(partial.data(), static_cast<DWORD>(partial.size()),
                                                   GROUP_SECURITY_INFORMATION));
}

TEST_F(FileSec, AclEditing) {
    Built b(user_sid(1), group_sid(1));
    // Allow, deny, allow: the middle entry has its own type and mask, so the checks below can tell
    // which one was removed.
    b.allow(user_sid(1), kRead);
    b.deny(sid_of(5, {2}), kWrite);
    b.allow(kEveryone, kExec);
    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(GetAclInformation(b.dacl(), &size, sizeof(size), AclSizeInformation));
    EXPECT_EQ(size.AceCount, 3u);
    // Used and free bytes together make the declared size of the list, 512.
    EXPECT_EQ(size.AclBytesInUse + size.AclBytesFree, sizeof(b.acl));
    // Removing index 1 moves the entry behind it down, so the kExec entry changes from index 2 to
    // index 1 and index 2 is out of range for the second DeleteAce.
    ASSERT_TRUE(DeleteAce(b.dacl(), 1));
    ASSERT_TRUE(IsValidAcl(b.dacl()));
    ASSERT_EQ(b.dacl()->AceCount, 2);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(b.dacl(), 1, &ace));
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, kExec);
    EXPECT_FALSE(DeleteAce(b.dacl(), 2));
    ACL_REVISION_INFORMATION revision{};
    ASSERT_TRUE(GetAclInformation(b.dacl(), &revision, sizeof(revision), AclRevisionInformation));
    EXPECT_EQ(revision.AclRevision, 2u);
}

// ---- Files ----

TEST_F(FileSec, APlainFilePresentsItsMode) {
    const std::string f = path("plain");
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // No descriptor was given at creation, so what get returns has to follow these mode bits.
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    std::vector<uint8_t> sd =
        get(f, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(IsValidRelativeSecurityDescriptor(sd.data(), static_cast<DWORD>(sd.size()), 0));
    // Written back to another file it gives the same bits.
    const std::string g = path("copy");
    h = CreateFileA(g.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Starts without the group read bit, so the 0640 checked below must come from the descriptor.
    ASSERT_EQ(chmod(g.c_str(), 0600), 0);
    // The owner is left out of the request, so only the group and the DACL are written.
    ASSERT_TRUE(SetFileSecurityA(g.c_str(), GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd.data()));
    EXPECT_EQ(mode_of(g), 0640u);
    // The copy now keeps the descriptor itself.
    EXPECT_GT(getxattr(g.c_str(), "user.orvel.sd", nullptr, 0), 0);
}

TEST_F(FileSec, DescriptorIsStoredAndMirrored) {
    // Using the process's own ids lets the owner and group entries map onto the classes of the
    // file it creates.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    Built b(user_sid(uid), group_sid(gid));
    b.deny(sid_of(5, {2}), 0x10116);
    b.allow(group_sid(gid), kRead | kExec);
    b.allow(kEveryone, kRead);
    b.allow(user_sid(uid), kRead | kWrite | DELETE | WRITE_DAC | WRITE_OWNER);
    b.allow(kAdministrators, FILE_ALL_ACCESS);
    SECURITY_ATTRIBUTES sa{sizeof(sa), &b.sd, 0};
    const std::string f = path("f");
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, &sa, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The owner's entry gives read and write (6), the group's read and execute (5), Everyone's
    // read (4). The entries for S-1-5-2 and the administrators match none of the three classes and
    // leave no trace in the mode.
    EXPECT_EQ(mode_of(f), 0654u);
    const std::vector<uint8_t> sd =
        get(f, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    // Compares byte for byte, so the entries without a place in the mode must come back too, in
    // their order.
    EXPECT_EQ(sd, b.relative());
    // A second creation fails with the Windows error.
    EXPECT_EQ(CreateFileA(f.c_str(), GENERIC_READ, 0, &sa, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

    // A directory too, with the read-only attribute meaning nothing there.
    const std::string d = path("d");
    ASSERT_TRUE(CreateDirectoryA(d.c_str(), &sa));
    EXPECT_EQ(mode_of(d), 0654u);
    EXPECT_EQ(GetFileAttributesA(d.c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(CreateDirectoryA(d.c_str(), &sa));
    // An existing directory gives ERROR_ALREADY_EXISTS, where CREATE_NEW on an existing file gives
    // ERROR_FILE_EXISTS.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    // Read-only is the missing owner-write bit.
    ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY));
    // 0654 without the owner-write bit 0200 is 0454; the group and other bits stay.
    EXPECT_EQ(mode_of(f), 0454u);
    EXPECT_EQ(GetFileAttributesA(f.c_str()), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(mode_of(f), 0654u);
}

TEST_F(FileSec, EveryonesEntriesReachTheOwnerAndTheGroup) {
    // Everyone takes in the file's owner and group, whose classes the other
    // bits do not reach: a copy that keeps the DACL of another owner's file
    // stays readable by its new owner through Everyone's entry.
    struct Case {
        const char* name;
        bool deny_write_first;
        // 0 means that no entry for the owner is added.
        DWORD owner_mask;
        mode_t mode;
    } cases[] = {
        {"everyone_reads", false, 0, 0444u},
        {"owner_writes_too", false, kRead | kWrite, 0644u},
        {"everyone_denied_write_first", true, kRead | kWrite, 0400u},
    };
    // In the first case Everyone's read entry alone fills all three classes, 0444. In the second
    // the owner's own entry adds write, 0644. In the third the denial stands before the owner's
    // entry and blocks its write, leaving 0400; no entry allows the group or others anything.
    for (const Case& c : cases) {
        Built b(user_sid(geteuid()), group_sid(getegid()));
        if (c.deny_write_first)
            b.deny(kEveryone, kWrite);
        else
            b.allow(kEveryone, kRead);
        if (c.owner_mask != 0) b.allow(user_sid(geteuid()), c.owner_mask);
        SECURITY_ATTRIBUTES sa{sizeof(sa), &b.sd, 0};
        const std::string f = path(c.name);
        HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, &sa, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
        CloseHandle(h);
        EXPECT_EQ(mode_of(f), c.mode) << c.name;
    }
}

TEST_F(FileSec, AGroupTheFileCannotCarryGetsNoBits) {
    // A group that is no POSIX group cannot be mirrored: its bits are dropped
    // rather than given to the file's present group.
    Built b(user_sid(geteuid()), sid_of(5, {32, 547}));
    b.allow(sid_of(5, {32, 547}), kRead | kWrite);
    b.allow(user_sid(geteuid()), kRead | kWrite);
    b.allow(kEveryone, 0);
    SECURITY_ATTRIBUTES sa{sizeof(sa), &b.sd, 0};
    const std::string f = path("g");
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, &sa, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The owner's entry gives 6. The group's read and write are dropped, and Everyone's entry has
    // an empty mask, so the other two digits are 0.
    EXPECT_EQ(mode_of(f), 0600u);
}

TEST_F(FileSec, LargeDescriptorsRoundTrip) {
    // More entries than a first 4 KiB read holds.
    std::vector<uint64_t> acl_buf(8192 / 8);
    // The buffer is made of 64-bit words so that the list is aligned.
    auto* acl = reinterpret_cast<ACL*>(acl_buf.data());
    ASSERT_TRUE(InitializeAcl(acl, 8192, ACL_REVISION));
    // An entry takes 8 bytes plus a 16-byte SID, so 300 of them and the 8-byte list header need
    // 7208 of the 8192 bytes.
    for (uint32_t i = 0; i < 300; ++i) {
        std::vector<uint8_t> sid = user_sid(10000 + i);
        ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, kRead, sid.data())) << i;
    }
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, 1, acl, 0));
    // ext4 keeps about 4 KiB of attributes per file; a tmpfs of this test
    // process's own mount name space keeps more.
    std::string f = path("large");
    const std::string mnt = path("tmpfs");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // The steps run in this order because mounts must be private before the tmpfs is mounted, or
    // it could spread to the parent name space. If one step fails, for instance for lack of
    // privilege, f stays in the ordinary test directory.
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("none", mnt.c_str(), "tmpfs", 0, "size=1m") == 0)
        f = mnt + "/large";
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // A full attribute store is the one failure that skips the test; another error fails it.
    if (!SetFileSecurityA(f.c_str(), DACL_SECURITY_INFORMATION, &sd)) {
        ASSERT_EQ(GetLastError(), ERROR_DISK_FULL);
        GTEST_SKIP() << "the file system keeps no attribute this large";
    }
    const std::vector<uint8_t> back = get(f, DACL_SECURITY_INFORMATION);
    ASSERT_GT(back.size(), 7200u);
    ASSERT_TRUE(
        IsValidRelativeSecurityDescriptor(back.data(), static_cast<DWORD>(back.size()), DACL_SECURITY_INFORMATION));
    uint32_t off;
    memcpy(&off, back.data() + 16, 4);
    // Compares the whole 8192 bytes, so the unused tail of the list must be kept as well as its
    // entries.
    EXPECT_EQ(memcmp(back.data() + off, acl, 8192), 0);
    EXPECT_EQ(mode_of(f) & 0777, 0u);  // none of the entries is the owner, its group or Everyone
    // Unmounted before TearDown, which could not remove a directory that is still a mount point.
    // Without the tmpfs this call fails and the result is ignored.
    umount(mnt.c_str());
}

TEST_F(FileSec, GarbageAttributeIsRefused) {
    const std::string f = path("garbage");
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The first four bytes look like a proper header: revision 1 and control 0x8004, self-relative
    // with a DACL. The text then stands where the offsets belong, so a check of the header's start
    // alone would let it through.
    const char junk[] = "\x01\x00\x04\x80garbage, not a descriptor";
    ASSERT_EQ(setxattr(f.c_str(), "user.orvel.sd", junk, sizeof(junk), 0), 0);
    DWORD needed = 0;
    uint8_t buf[256];
    EXPECT_FALSE(GetFileSecurityA(f.c_str(), OWNER_SECURITY_INFORMATION, buf, sizeof(buf), &needed));
    // The damaged attribute is reported as an error; the call does not fall back to a descriptor
    // made from the mode.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // Writing a descriptor over it repairs it.
    Built b(user_sid(geteuid()), group_sid(getegid()));
    b.allow(user_sid(geteuid()), kRead | kWrite);
    ASSERT_TRUE(SetFileSecurityA(
        f.c_str(), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &b.sd));
    EXPECT_TRUE(GetFileSecurityA(f.c_str(), OWNER_SECURITY_INFORMATION, buf, sizeof(buf), &needed));
}

TEST_F(FileSec, SettingIsCheckedAgainstTheDaclAndToken) {
    const std::string f = path("checked");
    Built b(user_sid(geteuid()), group_sid(getegid()));
    b.allow(user_sid(geteuid()), FILE_ALL_ACCESS);
    // This is the entry that matches the stranger below. It grants reading, but not WRITE_DAC,
    // WRITE_OWNER or DELETE, which the three refused calls need.
    b.allow(kEveryone, kRead);
    SECURITY_ATTRIBUTES sa{sizeof(sa), &b.sd, 0};
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, &sa, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    inject_stranger();
    Built mine(user_sid(4242), group_sid(4242));
    mine.allow(user_sid(4242), FILE_ALL_ACCESS);
    EXPECT_FALSE(SetFileSecurityA(f.c_str(), DACL_SECURITY_INFORMATION, &mine.sd));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetFileSecurityA(f.c_str(), OWNER_SECURITY_INFORMATION, &mine.sd));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA(f.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // With the owner privileges the stranger takes the file over; as its
    // owner it may then write the DACL, but not name another owner.
    inject_stranger(true);
    // Changes the owner alone; the old DACL is still in force and gives user 4242 no more than
    // Everyone's read.
    ASSERT_TRUE(SetFileSecurityA(f.c_str(), OWNER_SECURITY_INFORMATION, &mine.sd));
    // Drops the privileges again, so the DACL write that follows rests on ownership.
    inject_stranger(false);
    EXPECT_TRUE(SetFileSecurityA(f.c_str(), DACL_SECURITY_INFORMATION, &mine.sd));
    Built other(user_sid(777), group_sid(4242));
    // The new DACL already gives the stranger full access, so the refusal is about the SID: 777 is
    // not in its token. Before the DACL write this call could have failed for lack of access
    // instead.
    EXPECT_FALSE(SetFileSecurityA(f.c_str(), OWNER_SECURITY_INFORMATION, &other.sd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_OWNER);
    // Allowed now by the stranger's own entry in the DACL it wrote.
    EXPECT_TRUE(DeleteFileA(f.c_str()));
}

TEST_F(FileSec, DenyEntriesComeFirst) {
    const std::string f = path("denied");
    Built b(user_sid(1), group_sid(1));
    b.deny(kEveryone, DELETE);
    b.allow(user_sid(1), kRead | kWrite);
    // FILE_ALL_ACCESS includes DELETE, so this entry would allow the deletion if the denial ahead
    // of it did not decide first.
    b.allow(kEveryone, FILE_ALL_ACCESS);
    SECURITY_ATTRIBUTES sa{sizeof(sa), &b.sd, 0};
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, &sa, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the directory grants no deletion to others
    inject_stranger();
    EXPECT_FALSE(DeleteFileA(f.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Opening with delete-on-close needs the right to delete too, so it must not become a way
    // around the refused DeleteFileA.
    EXPECT_EQ(CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(FileSec, DeleteOnCloseRemovesTheNameAtOnce) {
    const std::string f = path("doomed");
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Read-only files are not deleted.
    ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA(f.c_str()));
    // The same open now succeeds, which shows that the read-only attribute caused the refusal.
    ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_NORMAL));
    h = CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The name is gone while the handle is still open, so the removal belongs to the open and not
    // to CloseHandle.
    EXPECT_NE(access(f.c_str(), F_OK), 0);
    CloseHandle(h);
    EXPECT_EQ(CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileSec, DirectoriesAndMoves) {
    const std::string d = path("d");
    ASSERT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
    const std::string inner = d + "/x";
    HANDLE h = CreateFileA(inner.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_FALSE(RemoveDirectoryA(d.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // A plain file is refused with ERROR_DIRECTORY, so the call does not fall back to deleting
    // files.
    EXPECT_FALSE(RemoveDirectoryA(inner.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    const std::string moved = path("moved");
    ASSERT_TRUE(MoveFileA(inner.c_str(), moved.c_str()));
    // Creates the source name again, which works because the move took the old name away. The
    // second move then has a source and meets an existing target, which it must not replace.
    h = CreateFileA(inner.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_FALSE(MoveFileA(inner.c_str(), moved.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The directory has to be emptied before RemoveDirectoryA can succeed.
    ASSERT_TRUE(DeleteFileA(inner.c_str()));
    EXPECT_TRUE(RemoveDirectoryA(d.c_str()));
}

TEST_F(FileSec, FaultHookStandsForABusyFile) {
    const std::string f = path("busy");
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The hook gets the name of the call and the path; a nonzero result becomes the call's error
    // and 0 lets it proceed. It is set after the file is created, because it would also make that
    // CreateFileA fail.
    filesec_set_fault_hook_for_test([](const char* call, const char* p) -> DWORD {
        return strcmp(call, "CreateFile") == 0 && strstr(p, "busy") != nullptr ? DWORD{ERROR_SHARING_VIOLATION} : 0u;
    });
    EXPECT_EQ(CreateFileA(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The hook returns 0 for calls other than CreateFile, so the deletion goes through. Its
    // success also shows that the failed delete-on-close open left the file in place.
    EXPECT_TRUE(DeleteFileA(f.c_str()));
}

}  // namespace
