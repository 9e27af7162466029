// The general message table of the base library: catalog "ks_lib", module
// "ks", set 9. Modules that print these texts cite them by index.
#include "lib/ks/thread/imsg_table.h"

#include <cstdint>

namespace {

// Supplies fallback texts and catalog numbers for messages addressed by position. A caller gets
// the table's address from the accessor at the end and passes it with an index to the print calls;
// with no message layer installed, the text found there goes to vfprintf as its format. Index and
// conversions are therefore a contract with callers: entry 2 takes two strings, entry 28 a string
// and an int, and a reordered entry changes what existing callers print. Entry 8 is split into
// adjacent literals because a hex escape takes every hex digit after it, so "\x01" joined to "1B"
// would become one escape.
const char* const ks_texts[] = {
    "%s\n",                     // 0
    "\n",                       // 1
    "Operation %s: %s\n",       // 2
    "Operation %s, %s: %s\n",   // 3
    "Unable to open %s: %s\n",  // 4
    "%s: %s\n",                 // 5
    "Unexpected error.\n",      // 6
    "%s",                       // 7
    "\x01\x01"
    "1BThis product is not installed correctly.\x01\x01"
    "0B\n",                                                                                           // 8
    "Can't find host data directory, tried: \"%s\".\n",                                               // 9
    "Could not chown file \"%s\": %s\n",                                                              // 10
    "Could not chmod file \"%s\": %s\n",                                                              // 11
    "Protecting \"%s\"...\n",                                                                         // 12
    "Bad format number for \"%s\"\n",                                                                 // 13
    "Could not get an absolute pathname for \"%s\".\n",                                               // 14
    "Unable to allocate storage.\n",                                                                  // 15
    "Unable to get Ethernet address for this computer.\n",                                            // 16
    "Can not find a group named \"torvane\".\n",                                                      // 17
    "Unable to read file \"%s\": %s.\n",                                                              // 18
    "Bad option",                                                                                     // 19
    "Duplicate or conflicting option",                                                                // 20
    "Bad argument",                                                                                   // 21
    "Unknown error",                                                                                  // 22
    "Out of memory",                                                                                  // 23
    "Unexpected error in hash package.\n",                                                            // 24
    "hash_str_free on a hash table with copied keys. Memory leak.\n",                                 // 25
    "Internal error: fileutl_make_unique_pn: bad suffix control value '%d'\n",                        // 26
    "The application will exit ... ",                                                                 // 27
    "Operation %s: %d\n",                                                                             // 28
    "Operation %s, %s: %d\n",                                                                         // 29
    "The HUBD server on host \"%s\" must be updated to be\ncompatible with this product version.\n",  // 30
    "Can not find a group named \"%s\".\n",                                                           // 31
    "Unable to open server lock file \"%s\": pathname must not be a symbolic link.\n",                // 32
    "File \"%s\" changed size during read.\n",                                                        // 33
    "Unable to create pipe to subprocess:  %s\n",                                                     // 34
    "Unable to get %s handle:  %s\n",                                                                 // 35
    "Unable to create new process, fork() failed:  %s\n",                                             // 36
    "Unable to exec \"%s\":  %s\n",                                                                   // 37
    "Unable to dup() pipe in subprocess:  %s\n",                                                      // 38
    "Unable to set process group id in child [%d]: %s\n",                                             // 39
    "Unable to change directory to \"%s\": %s\n",                                                     // 40
    "Unable to create process: %s\n",                                                                 // 41
    "File \"%s\" is larger than 2GB and cannot be handled by Torvane.\n",                             // 42
    "Unexpected size difference while comparing files \"%s\" and \"%s\"\n",                           // 43
};

// Paired with ks_texts by position, so a text added or removed there needs the same change here at
// the same index. The numbers ascend but have gaps, so one cannot be computed from the index:
// index 22 gives 24, index 23 gives 26 and index 30 gives 37. Both arrays hold 44 entries.
const int16_t ks_numbers[] = {
    2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 26, 28, 29, 30, 31, 32, 33, 37, 39, 40, 41, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52,
};

}  // namespace

// The assertion in this macro compares lengths only: a missing number stops the build, but two
// swapped numbers compile. The count comes from the array size, here 44, so print_alone accepts
// indexes 0 to 43 and prints nothing for 44. Index -1 must not be used with this table, since it
// makes the pointer be read as a format string. The accessor stands outside the unnamed namespace
// to match its declaration in the header, and the static table it returns stays valid for the
// whole process.
IMSG_DEFINE_TABLE(_ks_ks_msg_table_adr, "ks_lib", "ks", 9, ks_texts, ks_numbers)
