// The settings of the dump tool's test variant, from its environment:
//   ORVEL_TEST_DUMP_START_TIME  a hexadecimal start time in place of the
//                               clock's;
//   ORVEL_TEST_DUMP_PART_BOUND  a decimal part size bound (above 0) in place
//                               of 1 GiB.
// Only the test variant links this file: the shipped tool inherits the
// agent's environment and must not be steered by it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "lib/kxadb/kxa_dump_file.h"
#include "tools/dumper/kesto_dump.h"

void dump_settings(dump_context* ctx) {
    ctx->start_time = static_cast<uint32_t>(std::time(nullptr));
    ctx->part_bound = KXA_DUMP_PART_BOUND;
    if (const char* fixed = std::getenv("ORVEL_TEST_DUMP_START_TIME"); fixed != nullptr && *fixed != '\0') {
        // A time beyond 32 bits would be cut to another one: the clock's stays.
        errno = 0;
        const unsigned long t = std::strtoul(fixed, nullptr, 16);
        if (errno == 0 && t <= UINT32_MAX) ctx->start_time = static_cast<uint32_t>(t);
    }
    if (const char* bound = std::getenv("ORVEL_TEST_DUMP_PART_BOUND"); bound != nullptr && *bound != '\0') {
        if (const long long n = std::strtoll(bound, nullptr, 10); n > 0) {
            ctx->part_bound = n;
        }
    }
}
