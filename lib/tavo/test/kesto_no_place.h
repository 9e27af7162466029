// Texts that name no place of the view as a load-rule scope or a VOB tag
// names one (kesto_check_place): the default scope's own name, a path that
// does not start at the view's root, the empty text, the root alone, and
// second spellings of "/proj" and "/proj/src". Every door that takes a scope
// or a tag is given each of them, by the tests of the check and of the doors.
#pragma once

#include <string_view>

namespace kesto_testing {

inline constexpr std::string_view k_no_place[] = {
    "Automatic", "proj/src", "", ".", "/", "/proj/", "//proj", "/proj/./src", "/proj/src/..",
};

}  // namespace kesto_testing
