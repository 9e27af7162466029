// Version line and message table of the XML library.
#include "lib/xml/tv_xml_msg.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"

namespace {

const char* const tv_xml_texts[] = {
    "Error: One or more characters in the following string is not supported by the "
    "server's operating system: \"%s\".\n",  // 0
};
// Runs parallel to the texts: index 0 pairs with number 1.
const int16_t tv_xml_numbers[] = {1};

constexpr size_t k_format_buffer = 153600;

}  // namespace

IMSG_DEFINE_TABLE(_tv_xml_xml_msg_table_adr, "xml_mersa", "tv_xml", 1, tv_xml_texts, tv_xml_numbers)

void tv_xml_print_version() {
    imsg_print(IMSG_KIND_INFO, "%-*s %s (%s)\n", -1, 33, "liborveltvxml", "8.0.1.8", "Tue Sep 19 02:11:17 2017");
}

// out is assigned only after formatting ends, so an argument may point into its old contents.
void tv_xml_format_message(std::string& out, const imsg_msg_table_t* table, int index, ...) {
    // On the heap: the pool threads' stacks are not meant for 150 KB frames.
    std::vector<char> buf(k_format_buffer);
    va_list args;
    va_start(args, index);
    const int n = imsg_vsnprintf_msg(buf.data(), buf.size(), table, index, args);
    va_end(args);
    char note[80];
    // The sign is tested before the cast: a negative n as size_t would be huge and be reported as
    // too long.
    if (n < 0) {
        strutl_snprintf(note, sizeof(note), "Internal error: could not load message %d", index);
        out = note;
    } else if (static_cast<size_t>(n) >= buf.size()) {
        // n leaves out the terminating NUL: 153599 still fits, while 153600 reaches the buffer
        // size and the note replaces the whole text.
        strutl_snprintf(note, sizeof(note), "Internal error: message %d is too long", index);
        out = note;
    } else {
        out.assign(buf.data(), static_cast<size_t>(n));
    }
}
