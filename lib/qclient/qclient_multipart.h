// The reader of the remote server's replies: a MIME multipart/mixed document
// in the HTTP reply body, parsed while it arrives.
//
// Reply body (every line ends in CR LF): any empty lines and one line
// holding "Content-Type: multipart/mixed; boundary=" followed by the
// boundary; then parts, each the line "--" boundary, header lines
// "name: value" ended by an empty line, exactly "Content-Length" bytes of
// body, and as a rule CR LF; the document ends with "--" boundary "--".
// Header names are matched exactly; the first of two equal names counts.
//
// Bytes arrive in blocks. What does not yet form a whole piece stays in the
// reply stream and is read again once more bytes have come; what has been
// taken is dropped from the front, so the stream holds only the unparsed
// tail of the reply. A reader and its stream belong to one command on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "lib/qclient/qclient_msg.h"

class QClient_Abstract_Cmd;

// Received reply bytes not yet consumed, with a read position.
class QClient_Reply_Stream {
public:
    void append(const char* data, size_t length);
    // The most bytes the stream has held at once, consumed ones still at
    // its front included.
    size_t high_water() const { return high_water_; }
    // Bytes held (from the first unconsumed byte).
    size_t size() const { return data_.size() - start_; }
    // Bytes held and not yet read.
    size_t unread() const { return size() - pos_; }
    // The read position, counted from the first unconsumed byte.
    size_t tell() const { return pos_; }
    void rewind() { pos_ = 0; }
    // The next byte; false at the end of what is held.
    bool get(char* c);
    // The unread bytes, valid until the next change.
    std::string_view unread_bytes() const { return std::string_view(data_).substr(start_ + pos_); }
    void skip(size_t count) { pos_ += count; }
    // Drops count bytes from the front (when that many are held) and moves
    // the read position to the start.
    void consume(size_t count);
    void clear();

private:
    std::string data_;
    // Consumed bytes still at the front of data_, dropped in bulk so that
    // consuming costs no copy per part.
    size_t start_ = 0;
    size_t pos_ = 0;
    size_t high_water_ = 0;
};

// Thrown by the reader, caught by the commands' reply loops; the code is
// only traced.
class QClient_Parse_Exception {
public:
    explicit QClient_Parse_Exception(int32_t code = 0) : code_(code) {}
    virtual ~QClient_Parse_Exception() = default;
    int32_t get_code() const { return code_; }

private:
    int32_t code_;
};

// The bytes held end before a piece is whole: not an error, more will come.
class QClient_Premature_EOF_Exception : public QClient_Parse_Exception {
public:
    QClient_Premature_EOF_Exception() : QClient_Parse_Exception(1) {}
};

// A CR without LF, a part without a numeric "Content-Length", a header line
// longer than the reader keeps, or another line where a boundary or the end
// was due.
class QClient_Format_Error_Exception : public QClient_Parse_Exception {
public:
    QClient_Format_Error_Exception() : QClient_Parse_Exception(2) {}
};

// A numeric item of a part missing or not a number.
class QClient_Malformed_Response_Exception : public QClient_Parse_Exception {
public:
    QClient_Malformed_Response_Exception() : QClient_Parse_Exception(3) {}
};

// A part the reader will not hold: its head runs past QCLIENT_HEAD_MAX
// (part_id empty, size the bound passed), or its "Content-Length" passes
// the bound of its kind.
class QClient_Too_Large_Exception : public QClient_Parse_Exception {
public:
    QClient_Too_Large_Exception(std::string part_id, int64_t size, int64_t bound)
        : QClient_Parse_Exception(4), part_id_(std::move(part_id)), size_(size), bound_(bound) {}
    const std::string& get_part_id() const { return part_id_; }
    int64_t get_size() const { return size_; }
    int64_t get_bound() const { return bound_; }

private:
    std::string part_id_;
    int64_t size_;
    int64_t bound_;
};

// The most bytes a part of that Content-ID may declare, its body being held
// whole (the bounds of qclient_msg.h): QCLIENT_RULES_PART_MAX for the config
// spec's rules, QCLIENT_RECORD_PART_MAX for the encoded records,
// QCLIENT_PART_MAX for any other part.
int64_t qclient_part_bound(std::string_view part_id);

// Longest line the reader keeps; a longer one comes back in pieces.
constexpr size_t QCLIENT_LINE_SIZE = 2048;

class QClient_Multi_Part_Mixed_Doc {
public:
    // The stream belongs to the command and outlives the reader.
    explicit QClient_Multi_Part_Mixed_Doc(QClient_Reply_Stream* stream);
    virtual ~QClient_Multi_Part_Mixed_Doc();
    QClient_Multi_Part_Mixed_Doc(const QClient_Multi_Part_Mixed_Doc&) = delete;
    QClient_Multi_Part_Mixed_Doc& operator=(const QClient_Multi_Part_Mixed_Doc&) = delete;

    // 1 when the headers of the next part have been read, 0 at the end of
    // the document. What the caller left of the previous part's body is
    // skipped first. wait_for_content 0: the part's headers are consumed and
    // its body is next in the stream. 1: the part is handed out only once
    // its whole body has arrived; until then the stream is rewound and
    // QClient_Premature_EOF_Exception thrown, so no part is ever handled
    // twice or with half a body. streamed_id (with wait_for_content 0): only
    // the part of that Content-ID is handed out before its body has arrived;
    // any other part waits as with 1. Throws QClient_Format_Error_Exception
    // on a structural error, and QClient_Too_Large_Exception, before any more
    // of it is held, for a part whose head (the empty lines before it, its
    // boundary and header lines) runs past QCLIENT_HEAD_MAX or which, unless
    // it is the streamed one, declares more than qclient_part_bound. Empty
    // lines are dropped as they are read.
    int next_part(int wait_for_content, std::string_view streamed_id = {});
    // The current part's header, or empty.
    std::string get_header(const std::string& name) const;
    // All length bytes of the body to out (when given) and consumed, or
    // nothing when they have not all arrived: the bytes copied.
    int64_t copy_part_body(int64_t length, std::ostream* out);
    // As much of the body as has arrived, at most length bytes: the bytes
    // copied (0 when length or the unread count is 0).
    int64_t write_content(int64_t length, std::ostream* out);
    // The current "Status" part into status: 0, or QCLIENT_ST_BAD_STATUS when a
    // header is missing or the length is no number. With "HasNonOkMsg" "1" the
    // body is the message.
    tbs_status_t unmarshal_result(QClient_Status& status);

    void consume_response(size_t count) { stream_->consume(count); }
    size_t read_location() const { return stream_->unread(); }
    // Counts count bytes more into the head of the next part: throws
    // QClient_Too_Large_Exception once they pass QCLIENT_HEAD_MAX.
    void add_to_head(size_t count);
    // Reads one line into the line buffer: its length. Throws
    // QClient_Premature_EOF_Exception (after rewinding) when the bytes end
    // before CR LF, QClient_Format_Error_Exception for CR without LF.
    size_t read_to_EOL();
    // The part's header lines into the map; on running out of bytes the map
    // is emptied and the exception passed on. A header line that fills the
    // line buffer is a QClient_Format_Error_Exception.
    void parse_pairs();
    // Takes the boundary from a specification line: true when it did.
    bool set_boundary(std::string_view line);
    bool is_end_of_doc() const { return end_of_doc_; }

private:
    std::string_view line(size_t length) const { return std::string_view(line_, length); }

    QClient_Reply_Stream* stream_;
    std::string end_marker_;
    std::string boundary_line_;
    char line_[QCLIENT_LINE_SIZE];
    std::map<std::string, std::string> headers_;
    bool end_of_doc_ = false;
    // Bytes of the current part's body not yet taken.
    int64_t body_left_ = 0;
    // Bytes of the next part's head read and dropped so far.
    int64_t head_ = 0;
};

// The HTTP transfer's body callback target: each block goes to the command.
class QClient_CB {
public:
    explicit QClient_CB(QClient_Abstract_Cmd* command) : command_(command) {}
    virtual ~QClient_CB() = default;
    // False when the command wants no more of the reply (wants_more_reply).
    bool response_cb(const char* data, size_t length);

private:
    QClient_Abstract_Cmd* command_;
};
