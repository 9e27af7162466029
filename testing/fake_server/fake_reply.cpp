// Reply bodies of the fake remote server.
#include "testing/fake_server/fake_reply.h"

#include "lib/ks/thread/stg.h"

namespace orvel_testing {

// Builds a multipart reply by appending to one string, so the parts appear in the order of the
// calls. A part's head declares the body length and part then adds the body, while status is an
// ordinary part whose content comes from its arguments. Record bodies come from the fake_xdr
// functions, and fake_xdr_text alters one after encoding.
Fake_Reply_Builder::Fake_Reply_Builder(std::string boundary) : boundary_(std::move(boundary)) {
    text_ = "Content-Type: multipart/mixed; boundary=" + boundary_ + "\r\n\r\n";
}

Fake_Reply_Builder& Fake_Reply_Builder::part_head(const std::string& id, const Fake_Headers& headers,
                                                  uint64_t body_size) {
    text_ += "--" + boundary_ + "\r\n";
    text_ += "Content-ID: " + id + "\r\n";
    for (const auto& [name, value] : headers) text_ += name + ": " + value + "\r\n";
    // The length counts the body alone, not the CR LF that part adds after it.
    text_ += "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
    return *this;
}

Fake_Reply_Builder& Fake_Reply_Builder::part(const std::string& id, const Fake_Headers& headers,
                                             const std::string& body) {
    part_head(id, headers, body.size());
    text_ += body;
    text_ += "\r\n";
    return *this;
}

Fake_Reply_Builder& Fake_Reply_Builder::status(int code, const std::string& message) {
    return part("Status", {{"Status", std::to_string(code)}, {"HasNonOkMsg", message.empty() ? "0" : "1"}}, message);
}

Fake_Reply_Builder& Fake_Reply_Builder::raw(const std::string& bytes) {
    text_ += bytes;
    return *this;
}

std::string Fake_Reply_Builder::take() {
    std::string out;
    // The swap leaves text_ empty but keeps boundary_, so later parts and the end marker still
    // match the text already handed out.
    out.swap(text_);
    return out;
}

std::string Fake_Reply_Builder::finish() const { return text_ + "--" + boundary_ + "--\r\n"; }

namespace {

template <typename Record>
std::string encoded(tbs_status_t (*encode)(const Record*, uint32_t*, char**), const Record& record) {
    uint32_t length = 0;
    char* bytes = nullptr;
    if (encode(&record, &length, &bytes) != 0) return std::string();
    std::string out(bytes, length);
    // The encoder allocated bytes, so they are released here once copied.
    stg_free(bytes);
    return out;
}

}  // namespace

std::string fake_xdr(const kesto_vstat_t& record) { return encoded(kesto_vstat_encode, record); }
std::string fake_xdr(const kesto_dirent_t& record) { return encoded(kesto_dirent_encode, record); }
std::string fake_xdr(const kesto_scope_t& record) { return encoded(kesto_scope_encode, record); }
std::string fake_xdr(const kesto_synceleminfo_t& record) { return encoded(kesto_synceleminfo_encode, record); }

std::string fake_xdr_text(const std::string& record, const std::string& marker, const std::string& text) {
    const size_t at = record.find(marker);
    // The four bytes before the marker must be its length word, so an earlier match cannot be one.
    if (at == std::string::npos || at < 4) return std::string();
    // Rounds up to whole four-byte words: 5 gives 8, and 8 stays 8.
    auto padded = [](size_t n) { return (n + 3) / 4 * 4; };
    std::string xdr(4, '\0');
    const uint32_t length = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) xdr[i] = static_cast<char>(length >> (24 - 8 * i));
    xdr += text;
    xdr.resize(4 + padded(text.size()), '\0');
    std::string out = record;
    // Replaces length word, marker and padding together: a 6-byte marker gives up 4 + 8 = 12
    // bytes. The marker must therefore be the string's whole value.
    return out.replace(at - 4, 4 + padded(marker.size()), xdr);
}

}  // namespace orvel_testing
