/*
 * Reads SID texts through credutl and derives the account domain from gethostname, so expectations
 * follow the machine the tests run on.
 */
#include "lib/tbs/test/acl_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

namespace acl_test {

credutl_sid_t sid_of(const char* text) {
    credutl_sid_t sid{};
    EXPECT_EQ(credutl_str_to_sid(text, &sid), 0) << text;
    return sid;
}

std::string host_domain() {
    char buf[256] = {};
    // The last byte stays zero, so even a truncated name is terminated.
    gethostname(buf, sizeof buf - 1);
    std::string name(buf);
    name = name.substr(0, name.find('.'));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace acl_test
