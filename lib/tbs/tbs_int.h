// Helpers shared by the modules of the repository-type library; not part of
// its interface.
#pragma once

#include <cstddef>

#include "lib/ks/thread/imsg_table.h"

// Formats message index of table into buf, cut at size bytes (a catalog may
// supply longer texts than the built-in ones). The length the whole text
// needs, or a negative value when the message cannot be loaded.
int tbs_format_msg(char* buf, size_t size, const imsg_msg_table_t* table, int index, ...);
