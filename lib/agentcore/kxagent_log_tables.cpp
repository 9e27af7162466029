// The agent's message tables: the program table kxa_bin (texts of the entry)
// and the library table kxa_lib (texts that every agent subsystem formats,
// prints, logs or returns to clients).
#include "lib/agentcore/kxagent_log.h"

#include <cstdint>
#include <iterator>

#include "lib/agentcore/kxagent_log_messages.h"

namespace {

const char* const kxa_bin_texts[] = {
    "Using view \"%s\", on host \"%s\".\n",          // 0
    "Not enough memory!\n",                          // 1
    "Another instance of the Kesto Agent found!\n",  // 2
    "Prepare view failed!\n",                        // 3
    "Exiting, status = %d.\n",                       // 4
    "Interrupted...exiting.\n",                      // 5
};

const int16_t kxa_bin_numbers[] = {1, 2, 3, 4, 5, 6};

const char* const kxa_lib_texts[] = {
    "Error \"%d\" creating view storage directory \"%s\".\n",                                               // 0
    "View uuid not found for \"%s\".\n",                                                                    // 1
    "View type not found for \"%s\".\n",                                                                    // 2
    "Cleartext cache directory not found for \"%s\".\n",                                                    // 3
    "Server information is incomplete or invalid for \"%s\".\n",                                            // 4
    "Server view tag not found for \"%s\".\n",                                                              // 5
    "View at \"%s\" exists.\n",                                                                             // 6
    "Parse error in \"%s\".\n",                                                                             // 7
    "Error parsing TAVO request \"%d\".\n",                                                                 // 8
    "Error sending reply to TAVO request \"%d\".\n",                                                        // 9
    "Out of memory.\n",                                                                                     // 10
    "Interop textmode not found for \"%s\".\n",                                                             // 11
    "%s is already mounted.\n",                                                                             // 12
    "%s is not currently mounted.\n",                                                                       // 13
    "View information not found.",                                                                          // 14
    "Error fetching cleartext for \"%s\".\n",                                                               // 15
    "Error \"%d\" creating cleartext cache directory \"%s\".\n",                                            // 16
    "Client is disconnected from the server.\n",                                                            // 17
    "Unable to connect to server :\"%s\".\n",                                                               // 18
    "Failed to mount VOB %s.\n",                                                                            // 19
    "File \"%s\" already exists.",                                                                          // 20
    "Unable to complete RPC to WAN server.\n",                                                              // 21
    "View uuid \"%s\" not valid for \"%s\".\n",                                                             // 22
    "Unrecognized IPC: \"%s\".\n",                                                                          // 23
    "VOB remount failed.\n",                                                                                // 24
    "XML document not found in request.\n",                                                                 // 25
    "Root element not found in XML request.\n",                                                             // 26
    "Version not found in XML request.\n",                                                                  // 27
    "\"%s\" not found in XML request.\n",                                                                   // 28
    "No known mounted VOB found in \"%s\" (original pathname \"%s\")\n",                                    // 29
    "Cannot resolve VOB root \"%s\" for \"%s\": %s\n",                                                      // 30
    "Cannot look up object \"%s\" in VOB \"%s\": %s\n",                                                     // 31
    "Lookup of \"%s\" incomplete; could not look up \"%s\"\n",                                              // 32
    "Readlink of \"%s\" failed: %s\n",                                                                      // 33
    "Unable to lookup path \"%s\": %s\n",                                                                   // 34
    "Unable to flush cached entry for \"%s\": %s\n",                                                        // 35
    "Unable to create temporary file in directory \"%s\" for cleartext: %s.\n",                             // 36
    "Unable to rename temporary file \"%s\" to cleartext file \"%s\": %s.\n",                               // 37
    "Validation failed for cleartext cache directory \"%s\".\n",                                            // 38
    "Cleartext cache directories may not be nested. Ancestor of  \"%s\" is a cleartext cache location.\n",  // 39
    "Unable to split path \"%s\" into parent and leaf.\n",                                                  // 40
    "Can't find dbid of parent dir \"%s\"\n",                                                               // 41
    "Object \"%s\" not a version: mtype %d\n",                                                              // 42
    "View database initialization failed (%d).\n",                                                          // 43
    "Can't convert view-private directory \"%s\" to an element: %s\n",                                      // 44
    "Unable to convert element DBID to OID for path \"%s\".\n",                                             // 45
    "Background directory read of vobuuid:%s dbid %d failed.\n",                                            // 46
    "Error caching element rules.\n",                                                                       // 47
    "placeholder for message of set load rules fails TBD",                                                  // 48
    "Failed to retrieve load rules from cache.\n",                                                          // 49
    "Unknown object OID \"%s\" (VOB \"%s\")\n",                                                             // 50
    "Unable to add \"%s\" (in directory OID \"%s\"): %s.\n",                                                // 51
    "Unknown scope OID \"%s\" in update stream.\n",                                                         // 52
    "Failed to add load rule \"%s\"\n",                                                                     // 53
    "Failed to remove load rule \"%s\"\n",                                                                  // 54
    "Unable to start update of scope \"%s\": %s.\n",                                                        // 55
    "Unable to start update of scope \"%s\", VOB \"%s\": %s.\n",                                            // 56
    "Unable to finish update of scope \"%s\": %s.\n",                                                       // 57
    "Unable to finish update of scope \"%s\", VOB \"%s\": %s.\n",                                           // 58
    "Unable to mark vobuuid:%s diroid:%s (pathname:\"%s\") as removed: %s.\n",                              // 59
    "Unable to start update operation (fetch old generation number): %s\n",                                 // 60
    "Internal error during surgical update (invalid end scope %s)\n",                                       // 61
    ("Directory element \"%s\" is loaded in at least two different load rules (\"%s\" and \"%s\").  Change your "
     "configuration to select it only once, then restore the view."),                                      // 62
    "Error %d (%s) starting view update.\n",                                                               // 63
    "View update RPC failed, status = %d (%s)",                                                            // 64
    "View update failed, status = %d (%s)\n",                                                              // 65
    "Update log for Torvane automatic view",                                                               // 66
    "Error accessing view database.\n",                                                                    // 67
    "Failed to retried load scopes from cache.\n",                                                         // 68
    "Unable to lookup old entry for \"%s\" in directory OID \"%s\": %s.\n",                                // 69
    "Unable to queue background cleartext fetch for version \"%s\" (oid:%s@vobuuid:%s): Error code %d\n",  // 70
    "Unable to update VOB root directory \"%s\".\n",                                                       // 71
    "Unable to find parent version for \"%s\" (parent element oid %s): %s.\n",                             // 72
    "Unable to find VOB %s obj %d elem %d in database\n",                                                  // 73
    "kesto_agent is shutting down; no new requests can be processed.\n",                                   // 74
    "A view update operation is already in progress.\n",                                                   // 75
    "Unable to unmount VOB \"%s\": %s.\n",                                                                 // 76
    "Unmounted VOB \"%s\".\n",                                                                             // 77
    "Some VOB(s) could not be unmounted.  Check for processes using these VOB(s).\n",                      // 78
    "Unable to preserve time on \"%s\": %s.\n",                                                            // 79
    "Cannot hijack \"%s\": object is not version controlled.\n",                                           // 80
    "Cannot hijack \"%s\": object is already hijacked.\n",                                                 // 81
    "Cannot hijack \"%s\": object is checked out.\n",                                                      // 82
    "Cannot hijack \"%s\": object is not a plain file.\n",                                                 // 83
    "Unable to hijack \"%s\": %s.\n",                                                                      // 84
    "Cannot unhijack VOB root element \"%s\".",                                                            // 85
    "Unable to unhijack \"%s\": %s.\n",                                                                    // 86
    "Unable to unregister view from TAVO: %s\n",                                                           // 87
    "Unable to remount VOB \"%s\": error %d\n",                                                            // 88
    "Remounted VOB \"%s\" (to restore mounted state after unmount failure of another VOB)\n",              // 89
    "Internal error retrieving dbid for path '%s'",                                                        // 90
    "Invalid aggregated state request \"%s\".\n",                                                          // 91
    "Can't handle hijack for %s (parent %s): %s.\n",                                                       // 92
    "Unable to get metadata on view-hidden file at '%s': %s\n",                                            // 93
    "Unable to get list of hijack paths: %s.\n",                                                           // 94
    "Unable to determine whether view has hijacks: %s.\n",                                                 // 95
    "Unable to get list of checkout paths: %s.\n",                                                         // 96
    "Unable to determine whether view has checkouts: %s.\n",                                               // 97
    "Unknown VOB %s during update (internal error)\n",                                                     // 98
    "Internal error retrieving element information",                                                       // 99
    "Internal error saving element checkout version information",                                          // 100
    "Unable to remove checkout state for element \"%s\" in replica \"%s\"",                                // 101
    "Readdir on \"%s\" during restore operation failed",                                                   // 102
    "Readdir on \"%s\" after namespace change operation failed",                                           // 103
    "Readdir on source parent \"%s\" after move operation failed",                                         // 104
    "Restore log for Torvane automatic view",                                                              // 105
    "Restore status",                                                                                      // 106
    "Load rules may not be identical or nested: \"%s\" and \"%s\".\n",                                     // 107
    "Internal error flushing TAVO metadata (ioctl unavailable)",                                           // 108
    "Unable to flush entire view cache: %s\n",                                                             // 109
    "Failed to validate load rule \"%s\" (one of the components may be a symbolic link)\n",                // 110
    "Background cleartext fetch failed (%d): %s\n",                                                        // 111
    "I/O error saving cleartext \"%s\".\n",                                                                // 112
    "Cannot create event for overlapped TAVO IO: %s\n",                                                    // 113
    "Failure processing LPC via TAVO: (%d) %s\n",                                                          // 114
    "No cached cleartext available for \"%s\".\n",                                                         // 115
    "Unable to set cache size to %u: minimum size is %u\n",                                                // 116
    "Unable to set cache size to %u: %s\n",                                                                // 117
    "Unable to save cache size to metadata file\n",                                                        // 118
    "Invalid use of \"..\" in load rule \"%s\".\n",                                                        // 119
    "Unable to get list of view private paths: %s.\n",                                                     // 120
    "Specified path \"%s\" is not a VOB root.\n",                                                          // 121
    "Comments are not supported in load rules for automatic views.\n",                                     // 122
    "The update stream from the server ended without its end part.\n",                                     // 123
    "The update stream from the server has its part \"%s\" out of place.\n",                               // 124
    "The update stream names \"%s\", which is no valid path: refused.\n",                                  // 125
    "The update stream names \"%s\", which is in no mounted VOB: refused.\n",                              // 126
    "The client pipes of the view cannot be made in \"%s\": %s\n",                                         // 127
    "The server names \"%s\", which is no valid name: refused.\n",                                         // 128
    "The server names \"%s\", which is no valid path: refused.\n",                                         // 129
    "The server names \"%s\", which holds a name longer than %d bytes: refused.\n",                        // 130
    "The update stream names \"%s\", which holds a name longer than %d bytes: refused.\n",                 // 131
    "Client %s has not read a response for %d seconds while its requests wait: it is ended (%d).\n",       // 132
    "The request names \"%s\", which is no valid name: refused.\n",                                        // 133
    "The request names \"%s\", which is no valid path: refused.\n",                                        // 134
    "The request names \"%s\", which is no valid VOB tag: refused.\n",                                     // 135
    "The request names \"%s\", which holds a name longer than %d bytes: refused.\n",                       // 136
    "The server names \"%s\", which is no valid VOB tag: refused.\n",                                      // 137
    "\"%s\" names \"%s\", which is no valid name: refused.\n",                                             // 138
    "\"%s\" names \"%s\", which is no valid path: refused.\n",                                             // 139
    "\"%s\" names \"%s\", which is no valid VOB tag: refused.\n",                                          // 140
    "\"%s\" names \"%s\", which holds a name longer than %d bytes: refused.\n",                            // 141
    "%d more objects failed with status %d.\n",                                                            // 142
};

// Every text has its index name, and the names end with the table.
static_assert(std::size(kxa_lib_texts) == KXA_LIB_MSG_COUNT);

const int16_t kxa_lib_numbers[] = {
    1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,
    22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,
    43,  44,  45,  46,  47,  48,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,
    65,  66,  67,  68,  69,  73,  74,  75,  76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,  89,
    90,  91,  92,  93,  94,  95,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132,
    133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149,
};

}  // namespace

IMSG_DEFINE_TABLE(_kxa_bin_bin_msg_table_adr, "bin_kesto_agent", "kxa_bin", 1, kxa_bin_texts, kxa_bin_numbers)
IMSG_DEFINE_TABLE(_kxa_lib_lib_msg_table_adr, "lib_kesto_agent", "kxa_lib", 111, kxa_lib_texts, kxa_lib_numbers)
