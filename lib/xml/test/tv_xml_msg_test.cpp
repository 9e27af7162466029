// The library's version line and message table.
#include <string>

#include <gtest/gtest.h>

#include "lib/ks/msg/imsg.h"
#include "lib/xml/tv_xml_msg.h"

namespace {

// Capturing has to start before the call, because the version text goes straight to standard
// output; fetching the captured text also ends the capture. The comparison is exact, so the run of
// spaces and the closing newline count too.
TEST(XmlMessages, VersionLine) {
    testing::internal::CaptureStdout();
    tv_xml_print_version();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "liborveltvxml                     8.0.1.8 (Tue Sep 19 02:11:17 2017)\n");
}

TEST(XmlMessages, Table) {
    const imsg_msg_table_t* table = _tv_xml_xml_msg_table_adr();
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->catalog, "xml_mersa");
    EXPECT_STREQ(table->module, "tv_xml");
    EXPECT_EQ(table->set, 1);
    // A fatal check, so that numbers is not indexed when the count is wrong.
    ASSERT_EQ(table->count, 1);
    EXPECT_EQ(table->numbers[0], 1);
}

TEST(XmlMessages, FormatByIndex) {
    std::string out;
    tv_xml_format_message(out, _tv_xml_xml_msg_table_adr(), TV_XML_MSG_UNSUPPORTED_CHARS, "a\xC3\xA9");
    EXPECT_EQ(out,
              "Error: One or more characters in the following string is not supported by the "
              "server's operating system: \"a\xC3\xA9\".\n");
    // The table holds one message, so index 5 is past its end; the error text takes the place of
    // what the previous call left in out.
    tv_xml_format_message(out, _tv_xml_xml_msg_table_adr(), 5);
    EXPECT_EQ(out, "Internal error: could not load message 5");
    tv_xml_format_message(out, nullptr, 0);
    EXPECT_EQ(out, "Internal error: could not load message 0");
}

TEST(XmlMessages, TooLongForTheBuffer) {
    std::string out;
    // 153490 characters plus the message's own 109 make 153599, which still comes out whole. One
    // more makes 153600, and the caller gets a short error text instead of a cut message.
    const std::string fits(153599 - 109, 'x');  // the message has 109 characters of its own
    tv_xml_format_message(out, _tv_xml_xml_msg_table_adr(), 0, fits.c_str());
    EXPECT_EQ(out.size(), 153599u);
    const std::string big(fits.size() + 1, 'x');
    tv_xml_format_message(out, _tv_xml_xml_msg_table_adr(), 0, big.c_str());
    EXPECT_EQ(out, "Internal error: message 0 is too long");
}

}  // namespace
