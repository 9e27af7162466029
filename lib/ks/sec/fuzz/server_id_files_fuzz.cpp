// "identity.sd" and "groups.sd" are outside input: any bytes are either
// refused by the validation or read as the identity readers read them,
// without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/ks/sec/server_id_nt.h"
#include "lib/ks/sec/server_sd_int.h"
#include "platform/filesec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    if (!IsValidRelativeSecurityDescriptor(bytes.data(), static_cast<DWORD>(size), 0)) return 0;
    // As the files are read: a buffer of their own, aligned.
    std::vector<uint64_t> aligned(size / 8 + 1);
    memcpy(aligned.data(), bytes.data(), size);
    static uint8_t product_group[] = {1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 4, 0, 0, 0};
    server_groups_record record;
    if (server_parse_groups_sd(aligned.data(), product_group, &record) == 0) {
        if (record.groups.size() > CREDUTL_MAX_GROUPS) abort();
        for (server_sid_buf& g : record.groups)
            if (!IsValidSid(g.get())) abort();
    }
    server_sid_buf found;
    if (server_sd_process_group(aligned.data(), found.get(), sizeof(found.bytes)) == 0 && !IsValidSid(found.get()))
        abort();
    return 0;
}
