// The XML library's version line and message table.
#pragma once

#include <string>

#include "lib/ks/thread/imsg_table.h"

// Prints the library's version line (output kind 0).
void tv_xml_print_version();

// The library's table: catalog "xml_mersa", module "tv_xml", set 1.
const imsg_msg_table_t* _tv_xml_xml_msg_table_adr();

enum {
    // "Error: One or more characters in the following string is not supported
    // by the server's operating system: \"%s\".\n"
    TV_XML_MSG_UNSUPPORTED_CHARS = 0,
};

// Message `index` of table formatted with the arguments into out; when the
// message cannot be loaded or the text exceeds 153599 characters, out holds
// an "Internal error: ..." text naming the index instead.
void tv_xml_format_message(std::string& out, const imsg_msg_table_t* table, int index, ...);
