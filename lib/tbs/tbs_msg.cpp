// The two message tables of the repository-type library (catalog "tbs_lib",
// module "tbs"): set 1, the status texts with the separators and general
// messages that other modules print by index, and set 3, the texts of the
// library's own operations. A catalog found at run time may replace any text
// by its message number.
#include <cstdint>

#include "lib/tbs/tbs_status.h"

namespace {

// One message a line, its index beside it.
// clang-format off
const char* const cmsg_texts[] = {
    "%s",  // 0
    "\n",  // 1
    "%s\n",  // 2
    "\"%s\"",  // 3
    " ",  // 4
    ",",  // 5
    ", ",  // 6
    "\t",  // 7
    "(",  // 8
    ")",  // 9
    "error detected by Torvane subsystem",  // 10
    "Torvane object not found",  // 11
    "not a Torvane object",  // 12
    "timed out trying to communicate with Torvane remote server",  // 13
    "reference to non-existent Torvane object",  // 14
    "Option requires an argument (-%c).\n",  // 15
    "Duplicate option (-%c).\n",  // 16
    "Conflicting options (-%c and -%c).\n",  // 17
    "Unable to open file \"%s\": %s.\n",  // 18
    "Unable to close file \"%s\": %s.\n",  // 19
    "Unable to read file \"%s\": %s.\n",  // 20
    "Unable to write file \"%s\": %s.\n",  // 21
    "Unable to unlink file \"%s\": %s.\n",  // 22
    "Unable to remove \"%s\": %s.\n",  // 23
    "Unable to copy \"%s\" to \"%s\": %s.\n",  // 24
    "Unable to access \"%s\": %s.\n",  // 25
    "Unable to create directory \"%s\": %s.\n",  // 26
    "Unable to create symbolic link to \"%s\" at \"%s\": %s.\n",  // 27
    "Unable to create pipe: %s.\n",  // 28
    "Unable to exec command \"%s\": %s.\n",  // 29
    "Unable to fork process: %s.\n",  // 30
    "Error in select system call: %s.\n",  // 31
    "Unable to read from pipe: %s.\n",  // 32
    "\x01\x01" "1BINTERNAL ERROR\x01\x01" "0B detected and logged in \"%s\".\n",  // 33
    "Internal Error detected in \"%s\" line %d\n",  // 34
    "Unexpected error.\n",  // 35
    "Unexpected error (\"%s\":%d).\n",  // 36
    "Not yet implemented.\n",  // 37
    "Invalid input arguments to \"%s\".\n",  // 38
    "Unable to allocate storage.\n",  // 39
    "Unable to create storage (stg) area.\n",  // 40
    "Unable to create linked list.\n",  // 41
    "Unable to allocate hash table.\n",  // 42
    "Error deleting hash table.\n",  // 43
    "Error deleting storage (stg) area.\n",  // 44
    "String buffer too small.\n",  // 45
    "Operation \"%s\" failed: %s.\n",  // 46
    "Operation \"%s\" failed (\"%s\"): %s.\n",  // 47
    "Expected configuration record format %d, found %d.\n",  // 48
    "Unable to rename \"%s\" to \"%s\": %s.\n",  // 49
    "Unable to change permissions of \"%s\": %s.\n",  // 50
    "Unable to link file \"%s\": %s.\n",  // 51
    "Operation \"%s\" on object (dbid %d) failed: %s.\n",  // 52
    "no version selected in configuration specification",  // 53
    "",  // 54 (unused)
    "incompatible versions of Torvane software and/or databases",  // 55
    "unknown error in lens_server",  // 56
    "unknown error in VOB",  // 57
    "unknown error in VOB database",  // 58
    "unknown error in TAVO file system",  // 59
    "no configuration specification set",  // 60
    "directory not selected in configuration specification",  // 61
    "view cleartext fetch failure",  // 62
    "VOB unknown to lens_server",  // 63
    "VOB has been renamed or recreated",  // 64
    "view has been renamed or recreated",  // 65
    "VOB database needs recovery",  // 66
    "VOB database is locked",  // 67
    "Required command argument is missing.\n",  // 68
    "Conflicting arguments given.\n",  // 69
    "Too many arguments given.\n",  // 70
    "Invalid date/time format: \"%s\".\n",  // 71
    "Invalid wildcard syntax: \"%s\".\n",  // 72
    "Unable to open directory \"%s\": %s.\n",  // 73
    "Unable to close directory \"%s\": %s.\n",  // 74
    "Unable to read directory \"%s\": %s.\n",  // 75
    "",  // 76 (unused)
    "...",  // 77
    "  ",  // 78
    "view database needs recovery",  // 79
    "view database needs reformatting",  // 80
    "VOB database needs reformatting",  // 81
    "Unrecognized command option: \"%s\".\n",  // 82
    "Unable to get current directory: %s.\n",  // 83
    "Option requires an argument (%s).\n",  // 84
    "Duplicate option (%s).\n",  // 85
    "Conflicting options (%s and %s).\n",  // 86
    "Unable to determine host:pathname for local pathname \"%s\".\n",  // 87
    "Unable to determine local pathname for \"%s:%s\".\n",  // 88
    "Unable to open mount table: %s.\n",  // 89
    "Unable to find name of host.\n",  // 90
    "Unable to remove directory \"%s\": %s.\n",  // 91
    "Unable to change directory to \"%s\": %s.\n",  // 92
    "Unable to create file \"%s\": %s.\n",  // 93
    ":",  // 94
    "error in configuration specification",  // 95
    "Comments for \"%s\":\n",  // 96
    "Comment for all listed objects:\n",  // 97
    "Invalid integer value: \"%s\".\n",  // 98
    "Extra arguments: \"%s\"\n",  // 99
    "Internal error: no code for known flag.\n",  // 100
    "Comment text missing.\n",  // 101
    "registry has been modified",  // 102
    "replay of VOB operation already done",  // 103
    "unable to replay VOB operation because of missing input",  // 104
    "specified host is not a registry server",  // 105
    "",  // 106 (unused)
    "database timed out",  // 107
    "Unrecognized status \"%d\" (from a newer server?)",  // 108
    "operation requires a view",  // 109
    "Hostname too long (\"%s\")\n",  // 110
    "Locale name too long (\"%s\")\n",  // 111
    "Bad command line syntax -- %s\n",  // 112
    "Bad command line syntax -- unknown type manager operation: \"%s\".\n",  // 113
    "This program should only be indirectly invoked through torvtool.\n",  // 114
    "success, with exception",  // 115
    "Unable to replace \"%s\" with \"%s\": %s.\n",  // 116
    "Region \"%s\" not defined.\n",  // 117
    "Region name too long (\"%s\")\n",  // 118
    "error detected by Torvane subsystem (container modified by another process)",  // 119
    "error detected by Torvane subsystem (retryable during Polyhold replay)",  // 120
    "view storage directory or control files unavailable --\nadditional information may be present in the view server host's view log",  // 121
    "view contact error - view unavailable",  // 122
    "checkouts prevent the operation completing",  // 123
    "the requested operation is denied",  // 124
    "object locks prevent the operation completing",  // 125
    "not the master of the object",  // 126
    "Unable to create tempfile: %s.\n",  // 127
    "Unable to create temporary directory: %s.\n",  // 128
    "",  // 129 (unused)
    "",  // 130 (unused)
    "The feature level of the VOB family is not high enough to permit this operation.\n",  // 131
    "Torvane view agent. Copyright (C) the Torvane authors.",  // 132
    "All rights reserved. Use is subject to the terms of the product license.",  // 133
    "The %s_object registry for \"%s\" specifies incorrect hostname for server; expected hostname: %s actual hostname: %s. Use torvtool unregister/register -%s to correct.\n",  // 134
    "The pathname \"%s\" contains a nfs soft mount point. Use umount/mount to correct.\n",  // 135
    "The replica that you are trying to connect to has been marked as not having IP connectivity.",  // 136
    "Cannot access VOB containing replica \x01\x01" "1B\"%s\"\x01\x01" "0B: %s\n",  // 137
    "(oid:%s)",  // 138
    "(dbid:%lu)",  // 139
    "File \"%s\" is greater than 2Gigabytes in length and too large for torvane.\n",  // 140
    "object is a TESK object",  // 141
    "Contact your Torvane support provider for assistance.",  // 142
    "error detected by synchronization management server",  // 143
    "synchronization management server memory exhausted",  // 144
    "internal error in synchronization management server",  // 145
    "error detected by synchronization management server's database subsystem",  // 146
    "could not find a required object in the synchronization management server's database",  // 147
    "error in synchronization management server database: no more space in the filesystem holding its syncmgrdb directory",  // 148
    "synchronization management server is not active",  // 149
    "synchronization management server is shutting down",  // 150
    "synchronization management server has reached the limit of export jobs that it can activate",  // 151
    "internal error in synchronization management server due to an invalid function argument",  // 152
    "config spec needs to be synchronized with the stream",  // 153
    "must merge the latest version into the checkout before checking it in",  // 154
    "checkout version is not LATEST on the branch",  // 155
    "activity already exists",  // 156
    "VOB was reformatted. Client version tree data is invalid",  // 157
    "client is too old for this server. Please upgrade client software",  // 158
    "client is too new for this server. Please revert client software",  // 159
    "stream already exists",  // 160
    "unable to start deliver - the list of activities to deliver is invalid",  // 161
    "the proposed configuration change to the stream is invalid",  // 162
    "cannot login to the server",  // 163
    "version discordance detected",  // 164
    "unable to process request: session expired",  // 165
    "the operation was canceled while in progress",  // 166
    "object mastership has transferred to the requesting replica",  // 167
    "Deliver in progress",  // 168
    "Deliver from project integration stream not allowed",  // 169
    "object is not the last version on the branch",  // 170
    "server too busy to perform the operation",  // 171
    "unable to encode character",  // 172
    "RPC XID stale - older than last seen on transport address",  // 173
    "RPC reply too big for UDP transport",  // 174
    "Access control list too long, storage pool file system misconfigured for ACLs, or unknown user/group in ACL",  // 175
    "Access control list too long to send in RPC over UDP transport",  // 176
    "database updated but a file system operation failed",  // 177
};
// clang-format on

const int16_t cmsg_numbers[] = {
    1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,
    47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,
    70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  89,  90,  91,  92,  93,
    94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 117, 118, 119,
    120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 140, 141, 142, 143,
    144, 145, 149, 150, 151, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170,
    171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 182, 183, 184, 186, 187, 188, 189,
};

// One message a line, its index beside it.
// clang-format off
const char* const tbs_texts[] = {
    "\x01\x01" "1BThis product is not installed correctly.\x01\x01" "0B\n",  // 0
    "Can't find logfile directory, tried: \"%s\".\n",  // 1
    "%s on line %d in type file \"%s\".\n",  // 2
    "Bad format output from '%s' command:\n\t%s.\n",  // 3
    "Magic value beyond %d bytes on line %d in type file \"%s\".\n",  // 4
    "block device",  // 5
    "character device",  // 6
    "directory",  // 7
    "named pipe",  // 8
    "symbolic link",  // 9
    "null",  // 10
    "file",  // 11
    "type %u",  // 12
    "Profile file syntax error at line %d in %s.\n",  // 13
    "The TAVO file system is not installed or not loaded,\nor the 'viewroot' is not mounted or is inaccessible: %s.\n",  // 14
    "Unable to resolve magic (file typing) names:  %s\n",  // 15
    "Couldn't start the help system.  NT Error %d\n",  // 16
    "INTERNAL ERROR detected and logged with the NT Event Service.\nSee the Event Viewer for the error message.\n",  // 17
    "Search path buffer for default file typing path too small.\n",  // 18
    "Unable to get domain: %s.\n",  // 19
    "Operation \"%s\" unavailable for manager \"%s\"\n",  // 20
    "\t(Operation pathname was: \"%s\")\n",  // 21
    "Unable to invoke operation \"%s\" for manager \"%s\": %s\n",  // 22
    "Usage: %s <mgr name> <op name> <mgr args> ...\n",  // 23
    "Can't generate a UUID (possible network/adapter configuration problem) - UuidCreate error %d\n",  // 24
    "The UUID generator can't get the IEEE 802 (ethernet) address for this computer\n",  // 25
    "",  // 26 (unused)
    "",  // 27 (unused)
    "Invalid install mode file \"%s\".\n",  // 28
    "Web browser \"%s\" failed with exit status %d.\n",  // 29
    "Web browser \"%s\" terminated by signal %d.\n",  // 30
    "Unable to start Web browser \"%s\":  %s\n",  // 31
    "Unable to determine view root directory:  %s\n",  // 32
    "Unable to start Web browser \"%s\":  %s\n",  // 33
    "URL too long for buffer (size = %d):  %s\n",  // 34
    "Testfixes detected:\n",  // 35
};
// clang-format on

const int16_t tbs_numbers[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 39,
};

}  // namespace

// Each table pairs its arrays by position: entry i of the texts carries entry i of the numbers, so
// both need the same length and order. The numbers have gaps and run ahead of the index: index 86
// is message 87, but index 87 is message 89 and index 177 is message 189; in set 3, index 34 is
// message 35 and index 35 is message 39. Other modules print by index, so the unused entries stay
// as empty texts to hold their places, and a new message belongs at the end of both arrays. The
// conversions in a text must keep fitting the arguments its callers pass.
IMSG_DEFINE_TABLE(_tbs_cmsg_tbs_msg_table_adr, "tbs_lib", "tbs", 1, cmsg_texts, cmsg_numbers)
IMSG_DEFINE_TABLE(_tbs_tbs_msg_table_adr, "tbs_lib", "tbs", 3, tbs_texts, tbs_numbers)
