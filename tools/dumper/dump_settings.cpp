/*
 * Stamps the dump with its start time and sets the size bound of its parts.
 */
#include <ctime>

#include "lib/kxadb/kxa_dump_file.h"
#include "tools/dumper/kesto_dump.h"

void dump_settings(dump_context* ctx) {
    ctx->start_time = static_cast<uint32_t>(std::time(nullptr));
    ctx->part_bound = KXA_DUMP_PART_BOUND;
}
