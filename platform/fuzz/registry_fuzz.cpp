// Hive files are outside input: any bytes parse without a crash, and what
// the writer makes of them reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_hive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    reg_hive::key first;
    std::vector<std::string> problems;
    reg_hive::parse(text, first, &problems);
    std::string once = reg_hive::write(first);
    reg_hive::key second;
    reg_hive::parse(once, second, nullptr);
    if (reg_hive::write(second) != once) abort();
    return 0;
}
