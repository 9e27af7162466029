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

// Indexes of the table that the caches and the driver request channel print.
enum {
    NS_MSG_UNEXPECTED_MTYPE = 0,   // "Unexpected mtype(%ld) for object %s\n"
    NS_MSG_COVER_FETCH = 4,        // "Trouble fetching cover object for %s name %s: %s\n"
    NS_MSG_NO_PARENTS = 6,         // "Directory %s has no parents\n"
    NS_MSG_LOOKUP_FAILED = 7,      // "Lookup of %s in %s': %s\n"
    NS_MSG_LOOKUP_FOUND = 12,      // "Lookup %s->%s rule %ld, from view to ver 0x%lx\n"
    NS_MSG_LOOKUP_NOT_FOUND = 13,  // "Lookup %s->%s rule %ld, not found\n"
    NS_MSG_CACHED = 17,            // "cached %s->%s state %lx rule %ld session %lx to 0x%lx\n"
    NS_MSG_CACHED_NOT_FOUND = 18,  // "cached %s->%s, state %lx rule %ld, session %lx to not found\n"
    NS_MSG_INVALIDATE_VOB = 23,    // "view_invalidate vob '%s'\n"
    NS_MSG_INVALIDATE_VIEW = 24,   // "view_invalidate view\n"
    NS_MSG_INVALIDATE_NAME = 25,   // "view_invalidate vob '%s' dir '%s' leaf '%s'\n"
    NS_MSG_INVALIDATE_OBJ = 26,    // "view_invalidate vob '%s' object '%s'\n"
    NS_MSG_ESTALE = 29,            // "Returning ESTALE for object %s\n"
    NS_MSG_GPATH = 30,             // "view_cm_gpath of %s: %s\n"
    NS_MSG_CHECKOUT = 33,          // "Checkout of %s->%s\n"
    NS_MSG_STALE_PURGING = 34,     // "Vob stale 0x%lx: Purging %s in %s!\n"
    NS_MSG_STALE_FLUSHING = 35,    // "Vob stale %s: Flushing\n"
    NS_MSG_STALE_WHITE_OUT = 36,   // "Vob stale 0x%lx: Creating white-out record of %s in %s\n"
    NS_MSG_VOB_ERROR = 41,         // "Unexpected error in VOB ... op %s:%s ..."
    NS_MSG_VOB_ERROR_OBJ = 42,     // the same naming the object
    NS_MSG_CLTXT = 43,             // "Unable to construct cleartext for object in VOB ..."
    NS_MSG_CLTXT_PNAME = 44,       // "Unable to get cleartext name for object ..."
    NS_MSG_CLTXT_OBJ = 45,         // "Unable to construct cleartext for object \"%s\" ..."
    NS_MSG_MALLOC = 46,            // "Unable to malloc storage.\n"
    NS_MSG_LVUT_OBJ = 49,          // "updated LVUT mtype: %d  otype: %d  vob: %s from %d\n"
    NS_MSG_LVUT_VOB = 50,          // "updated LVUT vob %s from %d\n"
    NS_MSG_HASH_FREE = 51,         // "Failure freeing entry in hash table.\n"
};
