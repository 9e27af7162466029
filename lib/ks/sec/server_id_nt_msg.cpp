// Message table of the server storage library.
#include "lib/ks/sec/server_id_nt.h"

#include <cstdint>

namespace {

// Holds the texts the server storage library prints and publishes them, with a parallel list of
// numbers, through one accessor. A text's index is its position here, and callers use the
// SERVER_MSG_* values of server_id_nt.h as that index, so entries must not move: the empty texts
// at 31 to 33 keep 34 onward in place. Conversions must match the arguments callers pass, as "%s:
// %d" at 3 and "%s: %s" at 2 differ. Doubled percent signs print as one. In 44 the literals are
// split after \x01 because a following 1 or 0 and B would be read as more digits of the hex
// escape.
const char* const kTexts[] = {
    "unable to determine type of file system containing %s\n",                    // 0
    "unable to open security file %s: %s\n",                                      // 1
    "unable to read security file %s: %s\n",                                      // 2
    "unable to get security info for %s: %d\n",                                   // 3
    "file system containing %s has an unknown type of file system\n",             // 4
    "unable to read security info for %s: %d\n",                                  // 5
    "unable to set protection on %s: %d\n",                                       // 6
    "unable to create security file %s: %s\n",                                    // 7
    "unable to write security file %s: %s\n",                                     // 8
    "Can't determine if the file system on which \"%s\" lives supports acls.\n",  // 9
    "unable to get security descriptor for %s: %s\n",                             // 10
    "unable to set security descriptor for %s: %s\n",                             // 11
    "unable to set access control list for %s: %s\n",                             // 12
    "unable to determine the owner for %s: %s\n",                                 // 13
    "unable to set the owner for %s: %s\n",                                       // 14
    "unable to determine the primary group for %s: %s\n",                         // 15
    "unable to set the primary group for %s: %s\n",                               // 16
    "unable to get the supplementary group list for %s: %s\n",                    // 17
    "unable to create security descriptor for %s: %s\n",                          // 18
    "unable to get attribute for %s: %s\n",                                       // 19
    "unable to set attribute for %s: %s\n",                                       // 20
    "unable to get process user sid\n",                                           // 21
    "unable to translate Unix UID %d to NT sid\n",                                // 22
    "unable to translate Unix GID %d to NT sid\n",                                // 23
    "unable to translate NT sid %s to Unix UID\n",                                // 24
    "unable to translate NT sid %s to Unix GID\n",                                // 25
    "protection on %s is out-of-synch with %s and %s\n",                          // 26
    "unknown style protections on %s: %s\n"
    "If the object is in the VOB's source or derived object pool, please fix it\n"
    "with \"torvtool checkvob -protections -pool\".\n"
    "For other VOB objects, please fix it with \"torvtool protectvob\".\n"
    "Otherwise, please fix the storage directory with\n"
    "  \"%%RIZODUZIZUR%%\\etc\\utils\\fix_prot\".\n",                // 27
    "unable to create directory %s: %s\n",                           // 28
    "unable to create file %s: %s\n",                                // 29
    "unable to remove %s: %s\n",                                     // 30
    "",                                                              // 31
    "",                                                              // 32
    "",                                                              // 33
    "*WRONG*",                                                       // 34
    "Expected protections:\n",                                       // 35
    "Actual protections:\n",                                         // 36
    "    owner: %s  %s\n    group: %s  %s\n    mode:  0%.3o  %s\n",  // 37
    "Expected ownership:\n",                                         // 38
    "Actual ownership:\n",                                           // 39
    "    owner: %s  %s\n    group: %s  %s\n",                        // 40
    "Needs readonly attribute set\n",                                // 41
    "Should not have readonly attribute set\n",                      // 42
    "Unknown style protections: %s\n",                               // 43
    "\x01\x01"
    "1BPlease re-login as the new owner \"%s\"\x01\x01"
    "0B and run \x01\x01"
    "1B\"protectvob -force\"\x01\x01"
    "0B to complete the protection.\n",                        // 44
    "No group \"torvane\" found\n",                            // 45
    "No owner found in security descriptor\n",                 // 46
    "No group found in security descriptor\n",                 // 47
    "No ACL found in security descriptor\n",                   // 48
    "Wrong type of ACE found in ACL\n",                        // 49
    "Unable to parse ACL found in security descriptor\n",      // 50
    "Bad \"Everyone\" ACE found or missing in ACL\n",          // 51
    "Bad \"Creator Owner\" ACE found in ACL\n",                // 52
    "Bad \"Administrators\" ACE found in ACL\n",               // 53
    "Bad \"torvane\" ACE found or missing in ACL\n",           // 54
    "Bad group ACE found in ACL\n",                            // 55
    "Bad owner ACE found in ACL\n",                            // 56
    "unable to read ownership file %s: %s\n",                  // 57
    "corrupted ownership file %s found\n",                     // 58
    "unable to convert %s to NT sid\n",                        // 59
    "misprotected ownership file %s found\n",                  // 60
    "Protecting \"%s\"...\n",                                  // 61
    "could not get an absolute pathname for %s\n",             // 62
    "too many groups: unable to add group \"%s\"\n",           // 63
    "group \"%s\" already added\n",                            // 64
    "group \"%s\" does not exist\n",                           // 65
    "unable to access file %s: %s\n",                          // 66
    "unable to retrieve file system ACL for path '%s': %s\n",  // 67
    "unable to show ACL: %s\n",                                // 68
};

// Numbers 1 to 70 without 7.
const int16_t kNumbers[] = {
    1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70,
};

// Indexes run from 0 to 68, which makes 69 texts. Adjacent literals join into one element, as the
// several lines of 27 and 44 do on purpose, so a comma lost between two entries would merge them
// and lower every later index by one; the build then stops here instead of printing wrong
// messages. Only the count is tested: two swapped entries, or one added and another dropped, still
// pass, so compare the SERVER_MSG_* values with the index notes after any edit. A text appended at
// the end becomes index 69 and needs this count raised and a further element in kNumbers.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == 69);

}  // namespace

// Defines the accessor that server_id_nt.h declares, tying both arrays to catalog "ks_lib", module
// "server_id_nt" and set 17. It stands outside the unnamed namespace because other source files
// link to it, while the arrays stay private to this one. An index and the number at the same
// position differ: up to index 5 the number is index + 1, and from 6 on it is index + 2, since 7
// is left out. So SERVER_MSG_READ_SECURITY_FILE, index 2, stands beside number 3,
// SERVER_MSG_CREATE_SECURITY_FILE, index 7, beside 9, and the last text, index 68, beside 70. Code
// that prints a message must pass the index, not the number.
IMSG_DEFINE_TABLE(_server_id_nt_ks_msg_table_adr, "ks_lib", "server_id_nt", 17, kTexts, kNumbers)
