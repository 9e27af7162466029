// The message table of the ACL modules (catalog "tbs_lib", module "tbs_acl",
// set 4). A catalog found at run time may replace any text by its number.
#include <cstdint>

#include "lib/tbs/tbs_acl.h"

namespace {

// Holds the built-in message texts of the ACL modules and ties each to its catalog number, so that
// messages can be printed without a catalog. The two arrays run in parallel: the text at an index
// belongs to the number at the same index, and IMSG_DEFINE_TABLE joins them into the table that
// callers reach through _tbs_acl_tbs_msg_table_adr. The texts are printf-style formats, so a
// changed text must keep the number, order and types of its conversions; text 5, for example,
// takes a string and then an int, which is what decode_failed passes.
const char* const acl_texts[] = {
    "Unrecognized ACL identity type (%d).\n",                                           // 0
    "Unrecognized ACL identity type \"%s\".\n",                                         // 1
    "Unrecognized ACL permission: \"%s\".\n",                                           // 2
    "ACL identity's domain must not be empty.\n",                                       // 3
    "ACL identity's name must not be empty.\n",                                         // 4
    "%s: Problem decoding (possibly corrupt) ACL at or around byte offset %d\n",        // 5
    "Excluded ACL permission specified: \"%s\".\n",                                     // 6
    "Syntax error on line %d.\n",                                                       // 7
    "Problem parsing identity \"%s\" on line %d.\n",                                    // 8
    "Problem parsing permission set \"%s\" on line %d: %s.\n",                          // 9
    "Unable to set ACL entry for line %d: %s.\n",                                       // 10
    "Empty permission set.\n",                                                          // 11
    "Each ACL entry has the form:\n    identity_type:identity access_type\n",           // 12
    "Identity %s must be a role.\n",                                                    // 13
    "Role: %s is circularly defined.\n",                                                // 14
    "Unable to set role-identity binding for line %d.\n",                               // 15
    "The role name \"%s\" is not defined in the specified policy.\n",                   // 16
    "# <empty acl>\n",                                                                  // 17
    "    # <empty rolemap>\n",                                                          // 18
    "    %s %s\n",                                                                      // 19
    "    %s\n",                                                                         // 20
    "      %s\n",                                                                       // 21
    "ACL identity's role name must not be empty.\n",                                    // 22
    "Unknown ACL identity: %s%s%s.\n",                                                  // 23
    "Unable to convert identity \"%s\" to an account/group name.\n",                    // 24
    "Each rolemap entry has the form: \"Role:identity --> identity_type:identity\"\n",  // 25
    "%s %s\n",                                                                          // 26
    "%*s",                                                                              // 27
    "      # <empty acl>\n",                                                            // 28
    "Invalid role name \"%s\".\n",                                                      // 29
};

// Must keep one number for each text, in the same order; both arrays now have 30 items. The
// numbers have gaps, so an index cannot be turned into a number by adding 1: text 5 has number 6,
// but text 6 has number 8 and text 13 has number 21. A text inserted in the middle needs its
// number at the same place, or the texts after it would be paired with the wrong catalog entries.
const int16_t acl_numbers[] = {
    1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 15, 16, 21, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 35, 36, 37, 38, 39, 40,
};

}  // namespace

// The set given here, 4, and the numbers above together select a text in the catalog.
IMSG_DEFINE_TABLE(_tbs_acl_tbs_msg_table_adr, "tbs_lib", "tbs_acl", 4, acl_texts, acl_numbers)
