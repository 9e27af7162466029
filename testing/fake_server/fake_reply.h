// Reply bodies as the remote server writes them: a multipart/mixed document
// whose first line names the boundary, parts named by "Content-ID" with a
// "Content-Length", the "Status" part, and the end marker; and the XDR
// bodies of the records the replies carry, made by lib/tavo's encoders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/tavo/kesto_xdr.h"

namespace orvel_testing {

using Fake_Headers = std::vector<std::pair<std::string, std::string>>;

class Fake_Reply_Builder {
public:
    explicit Fake_Reply_Builder(std::string boundary = "orvel-fake-boundary");

    // "--boundary", "Content-ID: id", the headers, "Content-Length: <body
    // size>", an empty line, the body, CR LF.
    Fake_Reply_Builder& part(const std::string& id, const Fake_Headers& headers = {}, const std::string& body = "");
    // A part's lines up to its body, which declares body_size bytes: the
    // caller adds the body and CR LF (a body too large to hold).
    Fake_Reply_Builder& part_head(const std::string& id, const Fake_Headers& headers, uint64_t body_size);
    // The "Status" part: the code, and the message as its body when there is one.
    Fake_Reply_Builder& status(int code, const std::string& message = "");
    // Bytes exactly as given (malformed replies).
    Fake_Reply_Builder& raw(const std::string& bytes);
    // The document with its end marker.
    std::string finish() const;
    // The document so far, without the end marker.
    const std::string& text() const { return text_; }
    // The text so far, which the builder then forgets: a reply made as it
    // goes out is handed on a few parts at a time (finish gives the rest).
    std::string take();
    // The HTTP Content-Type of such a body.
    std::string content_type() const { return "multipart/mixed; boundary=" + boundary_; }

private:
    std::string boundary_;
    std::string text_;
};

// XDR bodies through the project's encoders (empty when a record does not encode).
std::string fake_xdr(const kesto_vstat_t& record);
std::string fake_xdr(const kesto_dirent_t& record);
std::string fake_xdr(const kesto_scope_t& record);
std::string fake_xdr(const kesto_synceleminfo_t& record);
// An encoded record whose XDR string marker (held once, at a word's
// start) is replaced by text as it is: NUL bytes and lengths past the
// record's bound, which the encoders refuse, go out as a hostile server
// sends them. Empty when the record does not hold the marker.
std::string fake_xdr_text(const std::string& record, const std::string& marker, const std::string& text);

}  // namespace orvel_testing
