// The message table of the system utilities: catalog "ks_lib", module
// "ks/sysutl", set 14. Every part of sysutl prints from it by index.
#include "lib/ks/thread/imsg_table.h"

#include "lib/ks/sys/sysutl.h"
#include <cstdint>

namespace {

// Holds the message texts of the module and ties each one to a number, then publishes both arrays
// as one table through an accessor function. Callers pass that table and a position in this array
// to imsg_print, so a text's position is part of its contract: inserting or removing one in the
// middle would make later callers print the wrong message. The conversions in a text must also
// match the arguments its callers pass; position 6, for example, takes one string, the unknown
// user name.
const char* const sysutl_texts[] = {
    "Can't exec \"%s\": %s\n",                                        // 0
    "Unable to change process signal mask: %s\n",                     // 1
    "Unable to change signal set: %s\n",                              // 2
    "Wait for child process failed: %s\n",                            // 3
    "Child process exited unexpectedly.\n",                           // 4
    "Child process aborted with signal %d\n",                         // 5
    "Unknown user name: \"%s\".\n",                                   // 6
    "Unknown group name: \"%s\".\n",                                  // 7
    "Torvane requires world read access to the device \"%s\" .\n",    // 8
    "Please reprotect \"%s\" to add world read access.\n",            // 9
    "%s\n",                                                           // 10
    "accept failed: %s (sysutl_pipe)\n",                              // 11
    "socket: %s (sysutl_pipe)\n",                                     // 12
    "bind: %s (sysutl_pipe)\n",                                       // 13
    "getsockname: %s (sysutl_pipe)\n",                                // 14
    "connect failed: %s (sysutl_pipe)\n",                             // 15
    "listen failed: %s (sysutl_pipe)\n",                              // 16
    "Cannot determine currently installed system security level.\n",  // 17
    "sysutl_myloginname not implemented for Win32s\n",                // 18
    "sysutl_get_homedir not implemented for Win32s\n",                // 19
    "GUI applications cannot be run via the Web interface\n",         // 20
    "The '%s' operation failed.\n",                                   // 21
    "sysutl_myloginname is returning NULL\n\tOn a 64 bit HP11 system, this may be due to NIS "
    "mapping.\n\tPlease configure your system's nsswitch.conf file with a + account for NIS "
    "mapping.\n",  // 22
    "sysutl_get_homedir is returning NULL\n\tOn a 64 bit HP11 system, this may be due to NIS "
    "mapping.\n\tPlease configure your system's nsswitch.conf file with a + account for NIS "
    "mapping.\n",                                                  // 23
    "sysutl_socket returned %d\n",                                 // 24
    "Connect failed.\n",                                           // 25
    "clnttcp_create returned NULL.\n",                             // 26
    "sysutl_socket returned %d\n",                                 // 27
    "Socket operation failed.\n",                                  // 28
    "clntudp_create returned NULL.\n",                             // 29
    "Running editor \"%s\" resulted in exit status: %d.\n",        // 30
    "Unable to create temporary file: %s.\n",                      // 31
    "Unable to set interval timer using setitimer: %s\n",          // 32
    "Skipping NFS4 ACL entry with unrecognized domain '%s'\n",     // 33
    "Skipping NFS4 ACL entry with unrecognized user '%s'\n",       // 34
    "Skipping NFS4 ACL entry with unrecognized group '%s'\n",      // 35
    "Unable to prepare or create thread to wait for child: %s\n",  // 36
    "Unable to wait for thread to check child process: %s\n",      // 37
    "Internal error: improper use of sysutl_get_umask()\n",        // 38
    "Internal error: improper use of sysutl_set_umask()\n",        // 39
};

// Runs parallel to sysutl_texts: the entry at a position is the number of the text at that
// position, and both arrays hold 40 entries. Positions 0 to 32 carry 1 to 33; then the numbers
// jump, so position 33 carries 37 and position 39 carries 43. The number therefore cannot be
// computed as position plus one, and a new text needs its own number at the same place here.
const int16_t sysutl_numbers[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 37, 38, 39, 40, 41, 42, 43,
};

}  // namespace

// Stays outside the unnamed namespace because the other sources of the module call the accessor by
// the name declared in sysutl.h. The two arrays remain private and are reached through it.
IMSG_DEFINE_TABLE(_sysutl_ks_msg_table_adr, "ks_lib", "ks/sysutl", 14, sysutl_texts, sysutl_numbers)
