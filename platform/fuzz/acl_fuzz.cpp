// Access-control lists come from stored descriptors, which are outside
// input: a list that passes IsValidAcl is walked and extended within the
// size its header gives, never past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(ACL) || size > 0x10000) return 0;
    // The buffer holds exactly what the header claims, as a careful reader
    // of a stored descriptor would give it.
    uint16_t claimed;
    memcpy(&claimed, data + 2, sizeof(claimed));
    if (claimed > size || claimed < sizeof(ACL)) return 0;
    std::vector<uint8_t> buf(data, data + claimed);
    auto* acl = reinterpret_cast<ACL*>(buf.data());
    if (!IsValidAcl(acl)) return 0;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) abort();
        auto* at = static_cast<uint8_t*>(ace);
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (at < buf.data() || at + header->AceSize > buf.data() + acl->AclSize) abort();
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            if (at + 8 + GetLengthSid(sid) > buf.data() + acl->AclSize) abort();
        }
    }
    uint8_t sid[POSIX_SID_SIZE];
    posix_id_to_sid(POSIX_SID_USER, 1000, sid, sizeof(sid));
    const uint16_t before = acl->AceCount;
    if (AddAccessAllowedAce(acl, ACL_REVISION, 1, sid) && (acl->AceCount != before + 1 || !IsValidAcl(acl))) abort();
    return 0;
}
