// The multipart reply reader: the reply format, parts that arrive in pieces,
// and the one reader of "Content-Length".
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_multipart.h"

namespace {

// Drives the multipart reader with replies built in memory and checks parts, headers, bodies and
// errors. Bytes go into a stream, next_part takes the next part's headers from it, and the body is
// then taken by copy_part_body, write_content or unmarshal_result before the next part is asked
// for. The stream is shared state: what the reader takes leaves it, and what is incomplete stays
// until more bytes are appended. Replies start with this content-type line, whose boundary must
// match the "--bnd" lines that part() writes.
const std::string k_spec = "Content-Type: multipart/mixed; boundary=bnd\r\n";

// Content-Length counts the body alone, not the line end written after it. Lines in extra land
// between the id and the length and must each end in CRLF. No closing "--bnd--" is added, so a
// test that needs the end of the document appends it.
std::string part(const std::string& id, const std::string& body, const std::string& extra = "") {
    return "--bnd\r\nContent-ID: " + id + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + "\r\n";
}

class ReaderTest : public ::testing::Test {
protected:
    // May be called again in mid-reply: new bytes join those still held, and reading goes on from
    // the first byte not yet taken.
    void feed(const std::string& bytes) {
        stream_.append(bytes.data(), bytes.size());
        stream_.rewind();
    }
    // The ids of every part up to the end, each body taken whole.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        while (doc_.next_part(1) != 0) {
            out.push_back(doc_.get_header("Content-ID"));
            int64_t length = 0;
            // The result is not checked here because a failed parse leaves length at 0.
            qclient_parse_content_length(doc_.get_header("Content-Length"), &length);
            // With a null output the body is taken from the stream and dropped. A body not fully
            // there would return 0 and fail the comparison.
            EXPECT_EQ(length, doc_.copy_part_body(length, nullptr));
        }
        return out;
    }

    QClient_Reply_Stream stream_;
    // Keeps a pointer to stream_, so stream_ must stay declared first: it is then built before the
    // reader and destroyed after it.
    QClient_Multi_Part_Mixed_Doc doc_{&stream_};
};

TEST(ContentLengthTest, OneDecimalReaderForEveryCaller) {
    struct {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"123", true, 123},
        {"010", true, 10},  // decimal, never octal
        {"9223372036854775807", true, INT64_MAX},
        {"4294967296", true, 4294967296},
        {"9223372036854775808", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"0x10", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        // No row expects -7, so finding it afterwards proves that a refused text left the output
        // untouched. 9223372036854775808, one past INT64_MAX, must be refused this way rather than
        // wrap or clamp.
        int64_t value = -7;
        EXPECT_EQ(c.ok, qclient_parse_content_length(c.text, &value)) << c.text;
        EXPECT_EQ(c.ok ? c.value : -7, value) << c.text;
    }
}

TEST_F(ReaderTest, EmptyLinesAndTextBeforeTheSpecification) {
    feed("\r\n\r\nheaders: Content-Type: multipart/mixed; boundary=bnd\r\n\r\n" + part("A", "xyz") + "\r\n\r\n" +
         part("B", "") + "\r\n--bnd--\r\n");
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), ids());
    EXPECT_TRUE(doc_.is_end_of_doc());
    // Asking again after the end is allowed and gives 0 again.
    EXPECT_EQ(0, doc_.next_part(1));
}

TEST_F(ReaderTest, StructuralErrorsThrowFormatErrors) {
    const std::string cases[] = {
        k_spec + "--other\r\n",                                                 // not the boundary
        "garbage before any specification\r\n",                                 // no specification
        k_spec + "--bnd\r\nContent-ID: A\r\n\r\n",                              // no length
        k_spec + "--bnd\r\nContent-ID: A\r\ncontent-length: 1\r\n\r\nx\r\n",    // names have case
        k_spec + "--bnd\r\nContent-ID: A\r\nContent-Length: -1\r\n\r\n",        // negative length
        k_spec + "--bnd\r\nContent-ID: A\r\nContent-Length: 0x1\r\n\r\nx\r\n",  // not decimal
        k_spec + "--bnd\rX\n",                                                  // CR without LF
        k_spec + part("A", "x") + "stray\r\n",                                  // text between parts
    };
    for (const std::string& reply : cases) {
        // A fresh pair for each reply, so that bytes left behind by one throw cannot reach the
        // next case.
        QClient_Reply_Stream stream;
        QClient_Multi_Part_Mixed_Doc doc(&stream);
        stream.append(reply.data(), reply.size());
        // The loop is needed because an error may come after a good part: in the "stray" row, part
        // A and its one-byte body are read first and the second next_part throws.
        EXPECT_THROW(
            {
                while (doc.next_part(1) != 0) doc.copy_part_body(1, nullptr);
            },
            QClient_Format_Error_Exception)
            << reply;
    }
}

TEST_F(ReaderTest, PartCutInItsHeadersIsReadWholeOnceTheRestArrives) {
    std::string whole = k_spec + part("A", "body", "X-Extra: 1\r\n") + "--bnd--\r\n";
    // Cuts after "X-E", when the Content-ID line is already complete. A reader that stored headers
    // as it met them would wrongly report "A" below.
    size_t cut = whole.find("X-Extra") + 3;
    feed(whole.substr(0, cut));
    EXPECT_THROW(doc_.next_part(1), QClient_Premature_EOF_Exception);
    EXPECT_EQ("", doc_.get_header("Content-ID"));
    // Only the content-type line was taken; the part waits whole in the stream.
    EXPECT_EQ(cut - k_spec.size(), stream_.size());
    feed(whole.substr(cut));
    ASSERT_EQ(1, doc_.next_part(1));
    EXPECT_EQ("A", doc_.get_header("Content-ID"));
    EXPECT_EQ("1", doc_.get_header("X-Extra"));
    std::ostringstream body;
    EXPECT_EQ(4, doc_.copy_part_body(4, &body));
    EXPECT_EQ("body", body.str());
    EXPECT_EQ(0, doc_.next_part(1));
}

TEST_F(ReaderTest, AWholePartIsHandedOutOnlyWithItsWholeBody) {
    std::string whole = k_spec + part("A", "0123456789");
    // Holds back "789\r\n", so 7 of the 10 body bytes are in the stream.
    feed(whole.substr(0, whole.size() - 5));
    size_t held = stream_.size();
    EXPECT_THROW(doc_.next_part(1), QClient_Premature_EOF_Exception);
    // Only the content-type line has gone; the part's headers were put back along with its partial
    // body.
    EXPECT_EQ(held, stream_.size() + k_spec.size());
    EXPECT_EQ(0u, stream_.tell());
    // Without waiting, the headers are taken and the body is next.
    ASSERT_EQ(1, doc_.next_part(0));
    EXPECT_EQ("A", doc_.get_header("Content-ID"));
    EXPECT_EQ(0, doc_.copy_part_body(10, nullptr));  // all or nothing
    std::ostringstream body;
    EXPECT_EQ(7, doc_.write_content(10, &body));  // what has arrived
    EXPECT_EQ("0123456", body.str());
    // With nothing left to hand out the result is 0, not an exception, so a caller can wait for
    // more bytes and call again.
    EXPECT_EQ(0, doc_.write_content(3, &body));
    feed(whole.substr(whole.size() - 5));
    EXPECT_EQ(3, doc_.write_content(3, &body));
    EXPECT_EQ("0123456789", body.str());
}

TEST_F(ReaderTest, HeaderLinesAreTrimmedAndTheFirstValueCounts) {
    // Spaces and tabs go from both ends of name and value, the second X-Name does not replace the
    // first, and "a:b" shows that only the first colon splits the line.
    feed(k_spec + part("A", "", " \tX-Name\t :  one \r\nX-Name: two\r\nX-Colon: a:b\r\n") + "--bnd--\r\n");
    ASSERT_EQ(1, doc_.next_part(1));
    EXPECT_EQ("one", doc_.get_header("X-Name"));
    EXPECT_EQ("a:b", doc_.get_header("X-Colon"));
    EXPECT_EQ("", doc_.get_header("x-name"));
}

TEST_F(ReaderTest, LongLinesComeBackInPiecesAndEveryByteIsOrdinary) {
    // Ten bytes over the 2048 that one call returns. The 0xff and the zero byte catch code that
    // takes them for an end of file or an end of string.
    std::string line(2048 + 10, 'a');
    line[5] = '\xff';
    line[6] = '\0';
    feed(line + "\r\n");
    ASSERT_EQ(2048u, doc_.read_to_EOL());
    // The count leaves out the CRLF, which is taken with the last piece.
    EXPECT_EQ(10u, doc_.read_to_EOL());
    EXPECT_THROW(doc_.read_to_EOL(), QClient_Premature_EOF_Exception);
}

TEST_F(ReaderTest, StatusPart) {
    struct {
        std::string headers;
        std::string body;
        tbs_status_t result;
        int32_t code;
        std::string message;
    } cases[] = {
        {"Status: 0\r\nHasNonOkMsg: 0\r\n", "", 0, 0, "kept"},
        {"Status: 1002\r\nHasNonOkMsg: 1\r\n", "not there", 0, 1002, "not there"},
        {"Status: 7\r\nHasNonOkMsg: 1\r\n", "", 0, 7, ""},
        {"Status: 7\r\nHasNonOkMsg: true\r\n", "ignored", 0, 7, "kept"},
        {"Status: -5\r\nHasNonOkMsg: 0\r\n", "", 0, -5, "kept"},
        {"Status: +5\r\nHasNonOkMsg: 0\r\n", "", 0, 5, "kept"},
        // A code that is no whole 32-bit number is no code: the part is malformed.
        {"Status:  -5x\r\nHasNonOkMsg: 0\r\n", "", QCLIENT_ST_BAD_STATUS, -1,
         "keptThe status \"-5x\" of the reply is not a number.\n"},
        {"Status: abc\r\nHasNonOkMsg: 0\r\n", "", QCLIENT_ST_BAD_STATUS, -1,
         "keptThe status \"abc\" of the reply is not a number.\n"},
        {"Status: 99999999999\r\nHasNonOkMsg: 0\r\n", "", QCLIENT_ST_BAD_STATUS, -1,
         "keptThe status \"99999999999\" of the reply is not a number.\n"},
        {"HasNonOkMsg: 0\r\n", "", QCLIENT_ST_BAD_STATUS, -1, "kept"},
        {"Status: 3\r\n", "", QCLIENT_ST_BAD_STATUS, 3, "kept"},
    };
    for (const auto& c : cases) {
        QClient_Reply_Stream stream;
        QClient_Multi_Part_Mixed_Doc doc(&stream);
        std::string reply = k_spec + part("Status", c.body, c.headers);
        stream.append(reply.data(), reply.size());
        ASSERT_EQ(1, doc.next_part(1));
        QClient_Status status;
        // Prefilled to tell three results apart: replaced by the body when HasNonOkMsg is 1, even
        // by an empty one; extended with an error text when the code is unreadable; otherwise
        // untouched. A missing Status gives code -1 and adds no text, while a missing HasNonOkMsg
        // still fails but keeps the code 3 it read.
        status.message = "kept";
        EXPECT_EQ(c.result, doc.unmarshal_result(status)) << c.headers;
        EXPECT_EQ(c.code, status.code) << c.headers;
        EXPECT_EQ(c.message, status.message) << c.headers;
    }
}

TEST_F(ReaderTest, ConsumedBytesLeaveTheStream) {
    std::string reply = k_spec;
    for (int i = 0; i < 2000; ++i) reply += part("P" + std::to_string(i), std::string(100, 'x'));
    feed(reply);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(1, doc_.next_part(1));
        ASSERT_EQ(100, doc_.copy_part_body(100, nullptr));
        // Only the unparsed tail stays.
        ASSERT_LT(stream_.size(), reply.size() - static_cast<size_t>(i) * 100);
    }
    // The line end after the last body waits for the next boundary.
    EXPECT_EQ(2u, stream_.size());
}

}  // namespace
