// The name space's message table and version line.
#pragma once

#include "lib/ks/thread/imsg_table.h"

// The name-space table (catalog "ns_lib", module "view", set 48): 63 messages
// numbered 1 to 63 (number = index + 1).
const imsg_msg_table_t* _ns_ns_msg_table_adr();

// Prints the library's version line ("libkesto_agent_ns"), message kind 0.
void libkesto_agent_ns_print_banner();

// The trace subsystem of the message layer under which the caches trace.
inline constexpr const char NS_TRACE_VIEW[] = "view";

// Indexes of the table that the caches and the driver request channel print;
// other texts are named by their index where they are used.
enum {
    NS_MSG_UNEXPECTED_MTYPE = 0,  // "Unexpected mtype(%ld) for object %s\n"
    NS_MSG_INVALIDATE_VOB = 23,   // "view_invalidate vob '%s'\n"
    NS_MSG_INVALIDATE_VIEW = 24,  // "view_invalidate view\n"
    NS_MSG_INVALIDATE_NAME = 25,  // "view_invalidate vob '%s' dir '%s' leaf '%s'\n"
    NS_MSG_INVALIDATE_OBJ = 26,   // "view_invalidate vob '%s' object '%s'\n"
    NS_MSG_ESTALE = 29,           // "Returning ESTALE for object %s\n"
    NS_MSG_STALE_FLUSHING = 35,   // "Vob stale %s: Flushing\n"
    NS_MSG_VOB_ERROR = 41,        // "Unexpected error in VOB ... op %s:%s ..."
    NS_MSG_VOB_ERROR_OBJ = 42,    // the same naming the object
    NS_MSG_CLTXT = 43,            // "Unable to construct cleartext for object in VOB ..."
    NS_MSG_CLTXT_PNAME = 44,      // "Unable to get cleartext name for object ..."
    NS_MSG_CLTXT_OBJ = 45,        // "Unable to construct cleartext for object \"%s\" ..."
    NS_MSG_MALLOC = 46,           // "Unable to malloc storage.\n"
    NS_MSG_LVUT_OBJ = 49,         // "updated LVUT mtype: %d  otype: %d  vob: %s from %d\n"
    NS_MSG_LVUT_VOB = 50,         // "updated LVUT vob %s from %d\n"
};
