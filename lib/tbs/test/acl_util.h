// What the ACL tests share: identities from their text forms and the account
// domain of this host.
#pragma once

#include <string>

#include "lib/ks/cred/credutl.h"

namespace acl_test {

// The identity of a text form ("NT:S-1-22-1-0"); fails the test on a bad text.
credutl_sid_t sid_of(const char* text);
// The domain of this host's accounts: the short host name in upper case.
std::string host_domain();

}  // namespace acl_test
