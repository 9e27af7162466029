// The name space's message table as the catalog and the other name-space
// modules name it, and the library's version line.
#include "lib/ns/cache/ns_msg.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "lib/ks/msg/imsg.h"

namespace {

// Messages are numbered from 1 but looked up from 0, so index 0 holds number 1 and index 62 holds
// number 63. A gap would shift the texts of the callers that use plain indexes.
TEST(NsMessages, TheTableIsNumberedOneToSixtyThree) {
    const imsg_msg_table_t* table = _ns_ns_msg_table_adr();
    EXPECT_STREQ(table->catalog, "ns_lib");
    EXPECT_STREQ(table->module, "view");
    EXPECT_EQ(table->set, 48);
    ASSERT_EQ(table->count, 63);
    for (int i = 0; i < table->count; ++i) EXPECT_EQ(table->numbers[i], i + 1) << i;
}

// The index is the position in the table, one less than the message's number. The arguments after
// it must match the conversions in that text, which is why the numbers are passed as long.
std::string format(int index, ...) {
    char buf[1024];
    va_list args;
    va_start(args, index);
    imsg_vsnprintf_msg(buf, sizeof(buf), _ns_ns_msg_table_adr(), index, args);
    va_end(args);
    return buf;
}

TEST(NsMessages, TextsAreNamedByTheirIndex) {
    EXPECT_EQ(format(0, 7L, "o"), "Unexpected mtype(7) for object o\n");
    EXPECT_EQ(format(NS_MSG_MALLOC), "Unable to malloc storage.\n");
    EXPECT_EQ(format(40, "v", 6L, 7L),
              "VOB \"v\" has been reformatted; please exit and re-enter\nany views that reference it.  "
              "(Generation number changed from 6 to 7.)\n");
    EXPECT_EQ(format(62, "o", "v", "x"),
              "Unable to construct full path for loaded version of element oid o in VOB v: x\n");
}

std::string g_printed;
// Appends, so a line that is printed in several pieces is still collected whole.
void capture(void*, const char* text) { g_printed += text; }

TEST(NsMessages, TheVersionLine) {
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    // Only the procedure for informational output is replaced, and it is put back before the
    // checks, so a failure here does not swallow later output.
    imsg_output_proc_t saved = procs[IMSG_KIND_INFO];
    procs[IMSG_KIND_INFO] = capture;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);
    libkesto_agent_ns_print_banner();
    procs[IMSG_KIND_INFO] = saved;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);
    // The first 43 characters cover the name padded to 34 columns, the version and the opening
    // parenthesis. What follows is checked only for its final newline.
    EXPECT_EQ(g_printed.substr(0, 43), "libkesto_agent_ns                 8.0.1.8 (");
    EXPECT_EQ(g_printed.back(), '\n');
}

}  // namespace
