// Fuzzes the numeric date parser, which reads time stamps out of file names
// and other outside texts, and checks that a parsed form formats back to a
// time the parser accepts again.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/ks/msg/date.h"
#include "lib/ks/thread/stg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int type = data[0] % 10;  // 9 is no type
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    time_t t = 12345;
    if (date_numeric_str_to_time(type, text.c_str(), &t) == 0) {
        assert(t == 12345);  // failure leaves the result alone
        return 0;
    }
    char* form = date_fmt_token_numeric(type, t);
    assert(form != nullptr);
    // Years of four digits format back into the same shape.
    if (t >= 0 && t < 4102444800) {
        time_t again = 0;
        assert(date_numeric_str_to_time(type, form, &again) == 1);
    }
    if (t >= 0) stg_free(date_fmt_token_general(t, data[0] % 3, 1 + data[0] % 2, data[0] & 8, data[0] & 16));
    return 0;
}
