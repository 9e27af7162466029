// The stored descriptor attribute is outside input: any bytes are either
// refused by the validation or read back, as the protection parser and the
// ACL reader see them, without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/sec/sysutl_acl.h"
#include "platform/filesec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // A buffer of exactly the input's size, as the attribute is read.
    std::vector<uint8_t> bytes(data, data + size);
    if (!IsValidRelativeSecurityDescriptor(bytes.data(), static_cast<DWORD>(size), 0)) return 0;
    if (GetSecurityDescriptorLength(bytes.data()) > size) abort();

    SECURITY_DESCRIPTOR abs{};
    DWORD abs_size = sizeof(abs), dacl_size = 0, sacl_size = 0, owner_size = 0, group_size = 0;
    MakeAbsoluteSD(bytes.data(), &abs, &abs_size, nullptr, &dacl_size, nullptr, &sacl_size, nullptr, &owner_size,
                   nullptr, &group_size);
    std::vector<uint64_t> dacl(dacl_size / 8 + 1), sacl(sacl_size / 8 + 1), owner(owner_size / 8 + 1),
        group(group_size / 8 + 1);
    if (!MakeAbsoluteSD(bytes.data(), &abs, &abs_size, reinterpret_cast<ACL*>(dacl.data()), &dacl_size,
                        reinterpret_cast<ACL*>(sacl.data()), &sacl_size, owner.data(), &owner_size, group.data(),
                        &group_size))
        abort();
    // The self-relative form made again from the absolute one is valid too.
    DWORD length = 0;
    MakeSelfRelativeSD(&abs, nullptr, &length);
    std::vector<uint8_t> again(length);
    if (!MakeSelfRelativeSD(&abs, again.data(), &length) || !IsValidRelativeSecurityDescriptor(again.data(), length, 0))
        abort();

    // The readers take descriptors as the file calls give them: aligned.
    std::vector<uint64_t> aligned(size / 8 + 1);
    memcpy(aligned.data(), bytes.data(), size);
    static uint8_t product_group[] = {1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 4, 0, 0, 0};
    for (int is_dir = 0; is_dir < 2; ++is_dir) {
        server_protection_t prot{};
        int message = -1;
        if (server_parse_sd(aligned.data(), is_dir, product_group, &prot, &message) == 0)
            (void)server_access_to_mode(prot.owner_mask, prot.group_mask, prot.other_mask);
    }
    sysutl_acl_handle_t* acl = nullptr;
    if (sysutl_acl_from_nt_sd(aligned.data(), &acl) == 0) sysutl_acl_free(&acl);
    return 0;
}
