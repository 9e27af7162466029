// Access-control lists and descriptors in the Windows byte layout.
#include "platform/security.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Holds the SID bytes inline, so the pointer from get() is good only while this object lives and
// is not moved.
struct Sid {
    uint8_t bytes[POSIX_SID_SIZE];
    Sid(int kind, uint32_t id) { posix_id_to_sid(kind, id, bytes, sizeof(bytes)); }
    PSID get() { return bytes; }
};

TEST(SecurityAcl, EntriesInTheWindowsLayout) {
    Sid user(POSIX_SID_USER, 1000), group(POSIX_SID_GROUP, 100);
    // Exactly two entries fit: with 16-byte SIDs this is 8 + 2 * (8 + 16) = 56 bytes. The failing
    // third add below depends on there being no slack.
    const DWORD size = sizeof(ACL) + 2 * (8 + GetLengthSid(user.get()));
    std::vector<uint8_t> buf(size);
    ACL* acl = reinterpret_cast<ACL*>(buf.data());
    ASSERT_NE(InitializeAcl(acl, size, ACL_REVISION), 0);
    // Entries are appended in call order, so the denied one sits right after the header and the
    // allowed one gets index 1.
    ASSERT_NE(AddAccessDeniedAce(acl, ACL_REVISION, 0x1F01FF, group.get()), 0);
    ASSERT_NE(AddAccessAllowedAce(acl, ACL_REVISION, 0x120089, user.get()), 0);
    EXPECT_NE(IsValidAcl(acl), 0);
    EXPECT_EQ(acl->AceCount, 2);
    EXPECT_EQ(acl->AclSize, size);
    // Header 8 bytes; entry: type, flags, size, mask, SID.
    const uint8_t* first = buf.data() + 8;
    EXPECT_EQ(first[0], ACCESS_DENIED_ACE_TYPE);
    // The size is a little-endian 16-bit field that counts the whole entry, SID included: 24 here.
    EXPECT_EQ(first[2] | (first[3] << 8), 8 + 16);
    uint32_t mask;
    memcpy(&mask, first + 4, 4);
    EXPECT_EQ(mask, 0x1F01FFu);
    EXPECT_EQ(memcmp(first + 8, group.get(), 16), 0);
    void* ace = nullptr;
    ASSERT_NE(GetAce(acl, 1, &ace), 0);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, 0x120089u);
    // The SID is stored inside the entry itself, so the address of SidStart serves as a PSID.
    EXPECT_TRUE(EqualSid(&allowed->SidStart, user.get()));
    // Full: no room for a third entry.
    EXPECT_EQ(AddAccessAllowedAce(acl, ACL_REVISION, 1, user.get()), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Indexes start at zero, and the refused add must not have raised the count, so 2 is past the
    // end.
    EXPECT_EQ(GetAce(acl, 2, &ace), 0);
}

TEST(SecurityAcl, MalformedListsAreInvalid) {
    Sid user(POSIX_SID_USER, 1000);
    std::vector<uint8_t> buf(64);
    ACL* acl = reinterpret_cast<ACL*>(buf.data());
    ASSERT_NE(InitializeAcl(acl, 64, ACL_REVISION), 0);
    ASSERT_NE(AddAccessAllowedAce(acl, ACL_REVISION, 1, user.get()), 0);
    ASSERT_NE(IsValidAcl(acl), 0);
    // Restoring from a copy of equal size keeps the vector's storage, so acl stays usable after
    // each reset.
    std::vector<uint8_t> good = buf;
    // An entry that claims more than the list holds.
    buf[8 + 2] = 0xF0;
    // The low size byte turns 24 into 240, far beyond the 64-byte list.
    EXPECT_EQ(IsValidAcl(acl), 0);
    buf = good;
    // A count beyond the entries.
    acl->AceCount = 3;
    // The single entry ends at byte 32; nothing was added after it.
    EXPECT_EQ(IsValidAcl(acl), 0);
    buf = good;
    // A SID with a bad revision inside the entry.
    buf[8 + 8] = 7;
    EXPECT_EQ(IsValidAcl(acl), 0);
    // Four bytes cannot hold even the 8-byte header.
    EXPECT_EQ(InitializeAcl(acl, 4, ACL_REVISION), 0);
    EXPECT_EQ(InitializeAcl(acl, 64, 9), 0);
}

TEST(SecurityDescriptor, OwnerAndListAreReferenced) {
    SECURITY_DESCRIPTOR sd;
    ASSERT_NE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), 0);
    EXPECT_NE(IsValidSecurityDescriptor(&sd), 0);
    // Starting at 1 shows that the call really writes 0 to present.
    int present = 1, defaulted = 1;
    ACL* acl = nullptr;
    ASSERT_NE(GetSecurityDescriptorDacl(&sd, &present, &acl, &defaulted), 0);
    EXPECT_EQ(present, 0);
    // Present with no list: everyone has access.
    ASSERT_NE(SetSecurityDescriptorDacl(&sd, 1, nullptr, 0), 0);
    ASSERT_NE(GetSecurityDescriptorDacl(&sd, &present, &acl, &defaulted), 0);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(acl, nullptr);
    Sid user(POSIX_SID_USER, 5);
    ASSERT_NE(SetSecurityDescriptorOwner(&sd, user.get(), 0), 0);
    PSID owner = nullptr;
    ASSERT_NE(GetSecurityDescriptorOwner(&sd, &owner, &defaulted), 0);
    // Comparing addresses, not contents, proves that the descriptor keeps the caller's pointer, so
    // user must outlive its use.
    EXPECT_EQ(owner, user.get());
    EXPECT_EQ(defaulted, 0);
    EXPECT_NE(IsValidSecurityDescriptor(&sd), 0);
    user.bytes[0] = 9;  // the owner is referenced: now it is no SID
    EXPECT_EQ(IsValidSecurityDescriptor(&sd), 0);
    EXPECT_EQ(InitializeSecurityDescriptor(&sd, 2), 0);
}

}  // namespace
