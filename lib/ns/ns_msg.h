// The name space's message table and version line.
#pragma once

#include "lib/ks/thread/imsg_table.h"

// Indexes of the name-space table (catalog "ns_lib", module "view", set 48)
// that the driver request channel prints; the other texts are named by their
// index where they are used.
enum {
    NS_MSG_NO_MEMORY = 46,  // "Unable to malloc storage.\n"
};

// The name-space table: 63 messages numbered 1 to 63 (number = index + 1).
const imsg_msg_table_t* _ns_ns_msg_table_adr();

// Prints the library's version line ("libkesto_agent_ns"), message kind 0.
void libkesto_agent_ns_print_banner();
