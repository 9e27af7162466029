// Security descriptors and access-control lists in the Windows byte layout.
#include "platform/security.h"

#include <cstdlib>
#include <cstring>

namespace {

// Everything below edits or checks descriptors and lists in memory the caller owns. A descriptor
// is initialized first and then passed through descriptor() on each later call. A list gets its
// header from InitializeAcl, and entries are then packed behind it with no index, so finding the
// end or an entry means walking the sizes from the start. Failures leave a last-error code and
// return 0.
constexpr DWORD kAceHeader = 8;  // ACE_HEADER and the mask

// Returns 0 so that a caller can set the error and fail in one return statement.
int security_fail(DWORD code) {
    SetLastError(code);
    return 0;
}

// The gate for each call that takes an initialized descriptor; on null the last error is already
// set, so callers just return 0. Self-relative descriptors are refused because they hold offsets
// where this struct has pointers.
SECURITY_DESCRIPTOR* descriptor(PSECURITY_DESCRIPTOR sd) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (d == nullptr || d->Revision != SECURITY_DESCRIPTOR_REVISION || (d->Control & SE_SELF_RELATIVE) != 0) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return d;
}

// The bytes the entries of a list use, or -1 when they are malformed.
long used_bytes(const ACL* acl) {
    const auto* base = reinterpret_cast<const uint8_t*>(acl);
    DWORD offset = sizeof(ACL);
    for (unsigned i = 0; i < acl->AceCount; ++i) {
        // The header must lie inside the list before its size field can be read.
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return -1;
        ACE_HEADER header;
        memcpy(&header, base + offset, sizeof(header));
        if (header.AceSize < sizeof(ACE_HEADER) || header.AceSize % 4 != 0 || offset + header.AceSize > acl->AclSize)
            return -1;
        offset += header.AceSize;
    }
    return offset;
}

bool valid_revision(DWORD revision) { return revision == ACL_REVISION || revision == ACL_REVISION_DS; }

// Appends behind the last entry. All checks come before the first write, so a failed call leaves
// the list as it was.
int add_ace(ACL* acl, DWORD revision, uint8_t type, ACCESS_MASK mask, PSID sid) {
    if (acl == nullptr || !valid_revision(revision)) return security_fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSid(sid)) return security_fail(ERROR_INVALID_SID);
    long used = used_bytes(acl);
    if (used < 0) return security_fail(ERROR_INVALID_ACL);
    const DWORD sid_length = GetLengthSid(sid);
    const DWORD ace_size = kAceHeader + sid_length;
    // An exact fit is allowed: in an empty 28-byte list a 12-byte SID gives 8 + 20 = 28 and goes
    // in, while a second such entry would need 48 and is refused.
    if (used + ace_size > acl->AclSize) return security_fail(ERROR_INSUFFICIENT_BUFFER);
    uint8_t* at = reinterpret_cast<uint8_t*>(acl) + used;
    const ACE_HEADER header = {type, 0, static_cast<uint16_t>(ace_size)};
    memcpy(at, &header, sizeof(header));
    memcpy(at + sizeof(header), &mask, sizeof(mask));
    memcpy(at + kAceHeader, sid, sid_length);
    // The count is what makes the new entry visible to later walks.
    ++acl->AceCount;
    // The list's revision only ever rises: adding with ACL_REVISION to an ACL_REVISION_DS list
    // keeps the latter.
    if (revision > acl->AclRevision) acl->AclRevision = static_cast<uint8_t>(revision);
    return 1;
}

}  // namespace

int InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (sd == nullptr) return security_fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return security_fail(ERROR_INVALID_PARAMETER);
    memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return 1;
}

int IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
    SECURITY_DESCRIPTOR* d = descriptor(sd);
    if (d == nullptr) return 0;
    // The setters store pointers unchecked, so this is where a bad SID shows up. A null owner or
    // group counts as not set and passes.
    if ((d->Owner != nullptr && !IsValidSid(d->Owner)) || (d->Group != nullptr && !IsValidSid(d->Group)))
        return security_fail(ERROR_INVALID_SECURITY_DESCR);
    // A list is looked at only when its present bit is set; present with a null pointer is valid.
    // The error set by IsValidAcl is replaced by the descriptor's own code.
    if ((d->Control & SE_DACL_PRESENT) && d->Dacl != nullptr && !IsValidAcl(d->Dacl))
        return security_fail(ERROR_INVALID_SECURITY_DESCR);
    if ((d->Control & SE_SACL_PRESENT) && d->Sacl != nullptr && !IsValidAcl(d->Sacl))
        return security_fail(ERROR_INVALID_SECURITY_DESCR);
    return 1;
}

int SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, int present, ACL* acl, int defaulted) {
    SECURITY_DESCRIPTOR* d = descriptor(sd);
    if (d == nullptr) return 0;
    // Both bits are cleared first so that neither survives from an earlier call: 0x000C set again
    // with defaulted 0 becomes 0x0004. When present is 0, acl and defaulted are ignored.
    d->Control &= static_cast<uint16_t>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (!present) {
        d->Dacl = nullptr;
        return 1;
    }
    d->Control |= SE_DACL_PRESENT;
    if (defaulted) d->Control |= SE_DACL_DEFAULTED;
    d->Dacl = acl;
    return 1;
}

// Callers must read present before acl, since a null list comes back both when none is present and
// when a present one is null.
int GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, int* present, ACL** acl, int* defaulted) {
    SECURITY_DESCRIPTOR* d = descriptor(sd);
    if (d == nullptr) return 0;
    if (present == nullptr || acl == nullptr || defaulted == nullptr) return security_fail(ERROR_INVALID_PARAMETER);
    *present = (d->Control & SE_DACL_PRESENT) != 0;
    *acl = *present ? d->Dacl : nullptr;
    *defaulted = (d->Control & SE_DACL_DEFAULTED) != 0;
    return 1;
}

// A null owner removes the current one. The SID must outlive the descriptor's use of it.
int SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, int defaulted) {
    SECURITY_DESCRIPTOR* d = descriptor(sd);
    if (d == nullptr) return 0;
    d->Owner = owner;
    d->Control = static_cast<uint16_t>(defaulted ? d->Control | SE_OWNER_DEFAULTED : d->Control & ~SE_OWNER_DEFAULTED);
    return 1;
}

int GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, int* defaulted) {
    SECURITY_DESCRIPTOR* d = descriptor(sd);
    if (d == nullptr) return 0;
    if (owner == nullptr || defaulted == nullptr) return security_fail(ERROR_INVALID_PARAMETER);
    *owner = d->Owner;
    *defaulted = (d->Control & SE_OWNER_DEFAULTED) != 0;
    return 1;
}

int SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, int defaulted) {
    SECURITY_DESCRIPTOR* d = descriptor(sd);
    if (d == nullptr) return 0;
    d->Group = group;
    d->Control = static_cast<uint16_t>(defaulted ? d->Control | SE_GROUP_DEFAULTED : d->Control & ~SE_GROUP_DEFAULTED);
    return 1;
}

int GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, int* defaulted) {
    SECURITY_DESCRIPTOR* d = descriptor(sd);
    if (d == nullptr) return 0;
    if (group == nullptr || defaulted == nullptr) return security_fail(ERROR_INVALID_PARAMETER);
    *group = d->Group;
    *defaulted = (d->Control & SE_GROUP_DEFAULTED) != 0;
    return 1;
}

// Writes just the header; the bytes after it stay as they were, and a count of 0 keeps them from
// being read as entries.
int InitializeAcl(ACL* acl, DWORD length, DWORD revision) {
    if (acl == nullptr || !valid_revision(revision)) return security_fail(ERROR_INVALID_PARAMETER);
    // The upper bound is the largest multiple of 4 that the 16-bit AclSize can hold. Other lengths
    // are rounded down below, so 30 gives a list of 28.
    if (length < sizeof(ACL) || length > 0xFFFC) return security_fail(ERROR_INSUFFICIENT_BUFFER);
    *acl = ACL{static_cast<uint8_t>(revision), 0, static_cast<uint16_t>(length & ~3u), 0, 0};
    return 1;
}

int IsValidAcl(ACL* acl) {
    if (acl == nullptr || !valid_revision(acl->AclRevision) || acl->AclSize < sizeof(ACL) || acl->AclSize % 4 != 0)
        return security_fail(ERROR_INVALID_ACL);
    const auto* base = reinterpret_cast<uint8_t*>(acl);
    DWORD offset = sizeof(ACL);
    for (unsigned i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        if (offset + sizeof(header) > acl->AclSize) return security_fail(ERROR_INVALID_ACL);
        memcpy(&header, base + offset, sizeof(header));
        // Stricter than used_bytes: an entry needs at least 16 bytes, the 8 before the SID and the
        // 8 of a SID with no subauthorities.
        if (header.AceSize < kAceHeader + 8 || header.AceSize % 4 != 0 || offset + header.AceSize > acl->AclSize)
            return security_fail(ERROR_INVALID_ACL);
        // Other entry types may be laid out differently, so only their size is checked.
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
            auto* sid = const_cast<uint8_t*>(base + offset + kAceHeader);
            // The SID states its own length, which must fit within its entry; spare bytes after it
            // are accepted.
            if (!IsValidSid(sid) || kAceHeader + GetLengthSid(sid) > header.AceSize)
                return security_fail(ERROR_INVALID_ACL);
        }
        offset += header.AceSize;
    }
    return 1;
}

int AddAccessAllowedAce(ACL* acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return add_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

int AddAccessDeniedAce(ACL* acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return add_ace(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

int GetAce(ACL* acl, DWORD index, void** ace) {
    if (acl == nullptr || ace == nullptr || index >= acl->AceCount) return security_fail(ERROR_INVALID_PARAMETER);
    // Checks all entry sizes up front, so the walk below can follow them without bounds checks.
    if (used_bytes(acl) < 0) return security_fail(ERROR_INVALID_ACL);
    auto* at = reinterpret_cast<uint8_t*>(acl) + sizeof(ACL);
    // With entries of 20 and 24 bytes, index 2 lies at 8 + 20 + 24 = 52. The result points into
    // the list itself.
    for (DWORD i = 0; i < index; ++i) {
        ACE_HEADER header;
        memcpy(&header, at, sizeof(header));
        at += header.AceSize;
    }
    *ace = at;
    return 1;
}

void* LocalAlloc(unsigned flags, size_t size) {
    // A size of 0 is raised to 1, so null means only that memory ran out. LMEM_ZEROINIT is the one
    // flag acted on.
    void* p = (flags & LMEM_ZEROINIT) ? calloc(1, size == 0 ? 1 : size) : malloc(size == 0 ? 1 : size);
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Accepts null, as free() does, and always reports success.
void* LocalFree(void* block) {
    free(block);
    return nullptr;
}
