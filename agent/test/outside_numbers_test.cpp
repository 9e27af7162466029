// Numbers read from outside text, across the libraries that read them: each
// reader refuses a number it cannot hold, or keeps what its contract says it
// keeps (the low bits of an address byte, a cut at a chunk size); none wraps
// a number into a value the text never said. Run under UndefinedBehaviorSanitizer
// the table also shows that no reader overflows on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "lib/agentcore/kxagent_request_handler.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/date.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/nt/ntregy.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/rpc/svc.h"

namespace {

using wide = __int128;

// The number text begins with as the C readers see it (blanks, a sign,
// decimal digits), exactly; none when no digit stands there.
std::optional<wide> leading_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    wide v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
    return negative ? -v : v;
}

std::string show(wide v) {
    if (v == 0) return "0";
    std::string digits;
    bool negative = v < 0;
    for (; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -(v % 10) : v % 10)));
    return negative ? "-" + digits : digits;
}

// What a reader may give for a number n it accepts: n itself within lo..hi;
// n's low `bits` bits (any n); or n cut into lo..hi.
enum class keeps { exact, low_bits, cut };

struct reader {
    const char* name;
    std::function<std::optional<wide>(const std::string&)> read;  // none: refused
    keeps rule;
    wide lo, hi;
    int bits;                // the bits a value is compared on (low_bits, and exact forms of 32 bits)
    bool no_digits_is_zero;  // the text forms read a missing number as 0
};

bool same_low_bits(wide a, wide b, int bits) {
    if (bits >= 127) return a == b;
    const wide mask = (wide{1} << bits) - 1;
    return (a & mask) == (b & mask);
}

class OutsideNumbers : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/outside_numbers.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        registry_ = tmpl;
        setenv("ORVEL_REGISTRY_DIR", registry_.c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + registry_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string registry_;
};

TEST_F(OutsideNumbers, NoReaderWrapsANumber) {
    // The hours a keyword-grammar zone says, from the time it gives.
    time_t utc = 0;
    ASSERT_EQ(date_str_to_time("4:3UTC0", &utc), 0);

    const reader readers[] = {
        {"strutl_strtol_range",
         [](const std::string& s) -> std::optional<wide> {
             long v = 0;
             if (strutl_strtol_range(s.c_str(), 10, INT_MIN, INT_MAX, &v, nullptr) != 0) return std::nullopt;
             return v;
         },
         keeps::exact, INT_MIN, INT_MAX, 128, false},
        {"strutl_atoi_range",
         [](const std::string& s) -> std::optional<wide> {
             const int v = strutl_atoi_range(s.c_str(), INT_MIN, INT_MAX, 424242);
             if (v == 424242) return std::nullopt;
             return v;
         },
         keeps::exact, INT_MIN, INT_MAX, 128, false},
        {"strutl_process_long_param",
         [](const std::string& s) -> std::optional<wide> {
             const long v = strutl_process_long_param(s.c_str(), 424242, -1000, 1000);
             if (v == 424242) return std::nullopt;
             return v;
         },
         keeps::cut, -1000, 1000, 128, false},
        {"credutl_str_to_sid UNIX id",
         [](const std::string& s) -> std::optional<wide> {
             credutl_sid_t sid{};
             if (credutl_str_to_sid(("UNIX:UID-" + s).c_str(), &sid) != 0) return std::nullopt;
             char buf[CREDUTL_SID_STR_SIZE];
             return std::strtoll(credutl_sid_to_str(&sid, buf) + 9, nullptr, 10);
         },
         keeps::exact, INT32_MIN, UINT32_MAX, 32, true},
        {"credutl_str_to_sid raw type",
         [](const std::string& s) -> std::optional<wide> {
             credutl_sid_t sid{};
             if (credutl_str_to_sid(("SID:" + s + ".").c_str(), &sid) != 0) return std::nullopt;
             return sid.type;
         },
         keeps::exact, INT8_MIN, UINT8_MAX, 8, true},
        {"KXAgent_Util::parse_ip",
         [](const std::string& s) -> std::optional<wide> {
             uint8_t addr[4] = {9, 9, 9, 9};
             KXAgent_Util::parse_ip((s + ".1.1.1").c_str(), addr);
             return addr[0];
         },
         keeps::low_bits, 0, 0, 8, true},
        {"ntregy_get_app_geometry",
         [](const std::string& s) -> std::optional<wide> {
             const std::string text = s + " 1 2 3";
             EXPECT_EQ(ntregy_set_app_param("viewer", "Geometry", REG_SZ, text.c_str(), nullptr), 0);
             long x = 0, y = 0, w = 0, h = 0;
             if (ntregy_get_app_geometry("viewer", &x, &y, &w, &h, nullptr) != 0) return std::nullopt;
             return x;
         },
         keeps::exact, LONG_MIN, LONG_MAX, 128, false},
        {"date zone hours",
         [utc](const std::string& s) -> std::optional<wide> {
             time_t t = 0;
             if (date_str_to_time(("4:3UTC" + s).c_str(), &t) != 0) return std::nullopt;
             return (utc - t) / 3600;
         },
         keeps::exact, -14, 14, 128, true},  // "UTC" alone is UTC
        {"date_numeric_str_to_time",
         [](const std::string& s) -> std::optional<wide> {
             time_t t = 0;
             if (date_numeric_str_to_time(DATE_NUMERIC_DECIMAL, s.c_str(), &t) != 1) return std::nullopt;
             return t;
         },
         keeps::exact, INT64_MIN, INT64_MAX, 128, false},
        {"kxa_parse_length_message",
         [](const std::string& s) -> std::optional<wide> {
             std::string line = s + "\n";
             size_t count = 0;
             if (kxa_parse_length_message(line, &count) != 0) return std::nullopt;
             return count;
         },
         keeps::cut, 0, KXA_READ_CHUNK_MAX, 128, false},
        {"qclient_parse_content_length",
         [](const std::string& s) -> std::optional<wide> {
             int64_t v = 0;
             if (!qclient_parse_content_length(s, &v)) return std::nullopt;
             return v;
         },
         keeps::exact, 0, INT64_MAX, 128, false},
    };
    const char* hostile[] = {"99999999999999999999",
                             "-1",
                             "2147483648",
                             "4294967296",
                             "-9223372036854775809",
                             "+",
                             "",
                             " 12",
                             "12x",
                             "18446744073709551616",
                             "9223372036854775808"};

    for (const reader& r : readers) {
        // Every reader takes a small plain number as it is.
        std::optional<wide> twelve = r.read("12");
        ASSERT_TRUE(twelve.has_value()) << r.name;
        EXPECT_EQ(show(*twelve), "12") << r.name;

        for (const char* text : hostile) {
            std::optional<wide> got = r.read(text);
            if (!got) continue;  // refused: always allowed
            std::optional<wide> n = leading_number(text);
            if (!n && r.no_digits_is_zero) n = 0;
            ASSERT_TRUE(n.has_value()) << r.name << " read a number from \"" << text << "\": " << show(*got);
            switch (r.rule) {
            case keeps::exact:
                EXPECT_TRUE(*n >= r.lo && *n <= r.hi && same_low_bits(*got, *n, r.bits))
                    << r.name << " read \"" << text << "\" as " << show(*got);
                break;
            case keeps::low_bits:
                EXPECT_TRUE(same_low_bits(*got, *n, r.bits)) << r.name << " read \"" << text << "\" as " << show(*got);
                break;
            case keeps::cut:
                EXPECT_EQ(show(*got), show(*n < r.lo   ? r.lo
                                           : *n > r.hi ? r.hi
                                                       : *n))
                    << r.name << " read \"" << text << "\"";
                break;
            }
        }
    }
}

// A resume key names this process by its id: an id 2^32 above it is another
// number, not this process cut to 32 bits.
TEST_F(OutsideNumbers, ResumeKeyNamesNoProcessByWrapping) {
    const long pid = static_cast<long>(getpid());
    EXPECT_EQ(ks_svc_resume_operation(KS_SVC_RESUME_GET, (std::to_string(pid + 4294967296L) + ".1.1").c_str(), nullptr),
              1);
    EXPECT_EQ(ks_svc_resume_operation(KS_SVC_RESUME_GET, (std::to_string(pid) + ".99999999999.1").c_str(), nullptr), 1);
    EXPECT_EQ(ks_svc_resume_operation(KS_SVC_RESUME_GET, "99999999999999999999.1.1", nullptr), 1);
    // A well-formed key of another process is read, and is not ours.
    EXPECT_EQ(ks_svc_resume_operation(KS_SVC_RESUME_GET, (std::to_string(pid + 1) + ".1.1").c_str(), nullptr), 2);
}

}  // namespace
