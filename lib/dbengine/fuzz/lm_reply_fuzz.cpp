// Fuzzes the decoding of the lock manager's answers: any bytes as the body of
// an answer, read as a lock answer (counter triples) and as an open answer
// (identities). What the decoder accepts must lie within the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_lm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the bytes received, so that reading past them shows.
    const std::vector<uint8_t> answer(data, data + size);
    for (size_t words : {size_t(1), size_t(3)}) {
        lm_reply r;
        if (lm_decode_reply(answer.data(), answer.size(), words, &r) != DB_OKAY) {
            continue;
        }
        if (r.entries.size() % words != 0 || LM_ANSWER_HEADER + 4 * r.entries.size() > size) {
            std::abort();
        }
        if (r.status == LM_RECOVER && (r.log.empty() || r.log.size() > size_t(LM_PATH_MAX))) {
            std::abort();
        }
    }
    return 0;
}
