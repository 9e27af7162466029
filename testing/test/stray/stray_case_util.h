// A helper source of the stray-case program, which holds a case too.
#pragma once

namespace stray_case_testing {

// Linked in from the helper library, and its case with it.
int helper_value();

}  // namespace stray_case_testing
