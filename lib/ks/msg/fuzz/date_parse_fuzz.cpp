// Fuzzes the parser of dates typed by users (both grammars, both
// directions): it must not crash, and a failure leaves the result alone.
// The first byte chooses the direction.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/ks/msg/date.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    time_t t = 12345;
    if (date_str_to_time2(text.c_str(), data[0] & 1, &t) != 0) assert(t == 12345);
    return 0;
}
