// Security descriptors and access-control lists in the Windows byte layout:
// an ACL is an 8-byte header followed by its entries, each a 4-byte header,
// a 32-bit access mask and the SID. The descriptor here is the absolute form
// (pointers to owner, group and lists).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/access_rights.h"
#include "platform/sid.h"

typedef DWORD ACCESS_MASK;
typedef void* PSECURITY_DESCRIPTOR;

enum : uint8_t {
    ACL_REVISION = 2,
    ACL_REVISION_DS = 4,
    ACCESS_ALLOWED_ACE_TYPE = 0,
    ACCESS_DENIED_ACE_TYPE = 1,
    SECURITY_DESCRIPTOR_REVISION = 1,
};

// Descriptor control bits.
enum : uint16_t {
    SE_OWNER_DEFAULTED = 0x0001,
    SE_GROUP_DEFAULTED = 0x0002,
    SE_DACL_PRESENT = 0x0004,
    SE_DACL_DEFAULTED = 0x0008,
    SE_SACL_PRESENT = 0x0010,
    SE_SACL_DEFAULTED = 0x0020,
    SE_SELF_RELATIVE = 0x8000,
};

enum : DWORD { FILE_ALL_ACCESS = 0x001F01FF };

struct ACL {
    uint8_t AclRevision;
    uint8_t Sbz1;
    uint16_t AclSize;
    uint16_t AceCount;
    uint16_t Sbz2;
};
static_assert(sizeof(ACL) == 8);

struct ACE_HEADER {
    uint8_t AceType;
    uint8_t AceFlags;
    uint16_t AceSize;
};

// An allowed or denied entry: the SID starts at SidStart.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
typedef ACCESS_ALLOWED_ACE ACCESS_DENIED_ACE;

struct SECURITY_DESCRIPTOR {
    uint8_t Revision;
    uint8_t Sbz1;
    uint16_t Control;
    PSID Owner;
    PSID Group;
    ACL* Sacl;
    ACL* Dacl;
};
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    int bInheritHandle;
};

// Every call: nonzero on success, else 0 with the last error set.

// An empty descriptor: no owner, group or lists.
int InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
// Revision 1, absolute form, and valid owner, group and lists where set.
int IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
// present 0 clears the list; present with a null list is the "no list"
// (everyone has access) case. The list is referenced, not copied.
int SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, int present, ACL* acl, int defaulted);
int GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, int* present, ACL** acl, int* defaulted);
// The SID is referenced, not copied.
int SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, int defaulted);
int GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, int* defaulted);
int SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, int defaulted);
int GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, int* defaulted);

// An empty list of length bytes (at least 8, a multiple of 4).
int InitializeAcl(ACL* acl, DWORD length, DWORD revision);
// The header's sizes agree with the entries, and each entry holds a valid SID.
int IsValidAcl(ACL* acl);
// Appends an entry (8 bytes plus the SID's length); ERROR_INSUFFICIENT_BUFFER
// when the list has no room left.
int AddAccessAllowedAce(ACL* acl, DWORD revision, ACCESS_MASK mask, PSID sid);
int AddAccessDeniedAce(ACL* acl, DWORD revision, ACCESS_MASK mask, PSID sid);
// The entry of an index.
int GetAce(ACL* acl, DWORD index, void** ace);

// Local memory blocks.
enum : unsigned { LMEM_FIXED = 0, LMEM_ZEROINIT = 0x40, LPTR = LMEM_FIXED | LMEM_ZEROINIT };
void* LocalAlloc(unsigned flags, size_t size);  // null when out of memory
void* LocalFree(void* block);                   // null on success
