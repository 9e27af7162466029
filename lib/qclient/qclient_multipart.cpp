// Multipart/mixed reply reader.
#include "lib/qclient/qclient_multipart.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/str/strutl_cvt.h"

namespace {

const char k_multipart_class[] = "QClient_Multi_Part_Mixed_Doc";
const char k_boundary_spec[] = "Content-Type: multipart/mixed; boundary=";
// Consumed bytes kept at the front of the stream before it is compacted.
constexpr size_t k_compact_at = 64 * 1024;

// A status code: the whole text a decimal number (a sign allowed) of 32 bits.
bool status_code(const std::string& text, int32_t* out) {
    long value = 0;
    if (strutl_strtol(text.c_str(), 10, &value) != 0 || value < INT32_MIN || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

int64_t qclient_part_bound(std::string_view part_id) {
    // The rules come in one part per kind, as the user wrote them.
    for (std::string_view rules : {"CspecElementRules", "CspecTeskElementRules", "CspecLoadRules"})
        if (part_id == rules) return QCLIENT_RULES_PART_MAX;
    for (std::string_view record : {"Xdr_ObjScope", "Xdr_ObjMetadata", "Xdr_ElemMetadata", "XdrDirectoryEntry",
                                    "CspecFrzLoadScopes", "ScopeFetchBegin", "SyncElemInfo"})
        if (part_id == record) return QCLIENT_RECORD_PART_MAX;
    return QCLIENT_PART_MAX;
}

// ---- QClient_Reply_Stream ---------------------------------------------------

void QClient_Reply_Stream::append(const char* data, size_t length) {
    data_.append(data, length);
    high_water_ = std::max(high_water_, data_.size());
}

bool QClient_Reply_Stream::get(char* c) {
    if (start_ + pos_ >= data_.size()) return false;
    *c = data_[start_ + pos_++];
    return true;
}

void QClient_Reply_Stream::consume(size_t count) {
    if (count != 0 && count <= size()) {
        start_ += count;
        if (start_ == data_.size()) {
            data_.clear();
            start_ = 0;
        } else if (start_ >= k_compact_at && start_ >= data_.size() / 2) {
            data_.erase(0, start_);
            start_ = 0;
        }
    }
    pos_ = 0;
}

void QClient_Reply_Stream::clear() {
    data_.clear();
    start_ = 0;
    pos_ = 0;
}

// ---- QClient_Multi_Part_Mixed_Doc -------------------------------------------

QClient_Multi_Part_Mixed_Doc::QClient_Multi_Part_Mixed_Doc(QClient_Reply_Stream* stream) : stream_(stream) {}

QClient_Multi_Part_Mixed_Doc::~QClient_Multi_Part_Mixed_Doc() = default;

size_t QClient_Multi_Part_Mixed_Doc::read_to_EOL() {
    size_t length = 0;
    while (length < QCLIENT_LINE_SIZE) {
        char c;
        if (!stream_->get(&c)) break;
        if (c != '\r') {
            line_[length++] = c;
            continue;
        }
        if (!stream_->get(&c)) break;
        if (c != '\n') {
            KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "read_to_EOL");
            trace.print(2, "LF not found after CR!");
            throw QClient_Format_Error_Exception();
        }
        return length;
    }
    if (length == QCLIENT_LINE_SIZE) return length;
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "read_to_EOL");
    trace.print(2, "Unexpected EOF found!");
    stream_->rewind();
    throw QClient_Premature_EOF_Exception();
}

bool QClient_Multi_Part_Mixed_Doc::set_boundary(std::string_view text) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "set_boundary");
    trace.print(4, "Line read in %.*s", static_cast<int>(text.size()), text.data());
    if (text.size() < 3) return false;
    size_t at = text.find(k_boundary_spec);
    if (at == std::string_view::npos) return false;
    boundary_line_ = "--";
    boundary_line_ += text.substr(at + sizeof(k_boundary_spec) - 1);
    end_marker_ = boundary_line_ + "--";
    trace.print(4, "Boundary = [%s] and end of doc [%s]", boundary_line_.c_str(), end_marker_.c_str());
    return true;
}

void QClient_Multi_Part_Mixed_Doc::add_to_head(size_t count) {
    head_ += static_cast<int64_t>(count);
    if (head_ <= QCLIENT_HEAD_MAX) return;
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "add_to_head");
    trace.print(2, "A part's head runs past %lld bytes", static_cast<long long>(QCLIENT_HEAD_MAX));
    throw QClient_Too_Large_Exception(std::string(), head_, QCLIENT_HEAD_MAX);
}

void QClient_Multi_Part_Mixed_Doc::parse_pairs() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "parse_pairs");
    try {
        for (;;) {
            // The lines read so far stay held until the part is whole:
            // header lines that never end are refused, not held.
            if (head_ + static_cast<int64_t>(stream_->tell()) > QCLIENT_HEAD_MAX) add_to_head(stream_->tell());
            size_t length = read_to_EOL();
            // Its pieces would be read as lines of their own: the one after
            // it would end the headers, or pass for a header.
            if (length == QCLIENT_LINE_SIZE) {
                trace.print(2, "Header line too long");
                throw QClient_Format_Error_Exception();
            }
            std::string_view text = line(length);
            size_t colon = text.find(':');
            if (length < 2 || colon == std::string_view::npos) return;
            std::string name = KXAgent_Util::trim(text.substr(0, colon));
            std::string value = KXAgent_Util::trim(text.substr(colon + 1));
            trace.print(4, "Adding %s and %s", name.c_str(), value.c_str());
            headers_.emplace(std::move(name), std::move(value));
        }
    } catch (const QClient_Premature_EOF_Exception&) {
        trace.print(4, "All pairs not yet received");
        headers_.clear();
        throw;
    }
}

int QClient_Multi_Part_Mixed_Doc::next_part(int wait_for_content, std::string_view streamed_id) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "next_part");
    if (body_left_ > 0) {
        // A part the command does not read is skipped whole.
        size_t skip = static_cast<size_t>(std::min<int64_t>(body_left_, static_cast<int64_t>(read_location())));
        trace.print(5, "Skipping %zu bytes of a part body", skip);
        stream_->skip(skip);
        consume_response(stream_->tell());
        body_left_ -= static_cast<int64_t>(skip);
        if (body_left_ > 0) throw QClient_Premature_EOF_Exception();
    }
    for (;;) {
        if (end_of_doc_) {
            trace.print(4, "End of doc found.");
            return 0;
        }
        size_t length = read_to_EOL();
        trace.print(4, "Bytes read = %d", static_cast<int>(length));
        if (length == 0) {
            // Dropped at once: held, empty lines that never end would grow
            // the stream, and be read again with every block.
            const size_t taken = stream_->tell();
            consume_response(taken);
            add_to_head(taken);
            continue;
        }
        std::string_view text = line(length);
        trace.print(4, "Line read = [%.*s]", static_cast<int>(length), text.data());
        if (boundary_line_.empty() && set_boundary(text)) {
            trace.print(4, "Found boundary specification");
            // Taken once: read again with the boundary known, the line
            // would be neither a boundary nor the end.
            const size_t taken = stream_->tell();
            consume_response(taken);
            add_to_head(taken);
            continue;
        }
        if (!boundary_line_.empty() && text == end_marker_) {
            trace.print(4, "End of doc reached.");
            end_of_doc_ = true;
            return 0;
        }
        if (boundary_line_.empty() || text != boundary_line_) {
            trace.print(2, "Neither a boundary nor the end: [%.*s]", static_cast<int>(length), text.data());
            throw QClient_Format_Error_Exception();
        }
        trace.print(4, "Found boundary");
        headers_.clear();
        parse_pairs();
        int64_t body = 0;
        if (!qclient_parse_content_length(get_header("Content-Length"), &body)) {
            trace.print(2, "Content-Length invalid: [%s]", get_header("Content-Length").c_str());
            throw QClient_Format_Error_Exception();
        }
        size_t unread = read_location();
        trace.print(5, "Waitforcontent = %d, rem = %zu, len = %lld", wait_for_content, unread,
                    static_cast<long long>(body));
        // A streamed part is handed out as soon as its headers are here; any
        // other part would have half its body read and the rest skipped.
        bool early = wait_for_content == 0 && (streamed_id.empty() || get_header("Content-ID") == streamed_id);
        // Any other part is held until its body has all come: one larger
        // than its kind is refused before any of it is.
        if (!early) {
            const std::string id = get_header("Content-ID");
            const int64_t bound = qclient_part_bound(id);
            if (body > bound) {
                trace.print(2, "Part %s of %lld bytes, more than %lld", id.c_str(), static_cast<long long>(body),
                            static_cast<long long>(bound));
                throw QClient_Too_Large_Exception(id, body, bound);
            }
        }
        if (early || static_cast<uint64_t>(body) <= unread) {
            consume_response(stream_->tell());
            body_left_ = body;
            head_ = 0;
            return 1;
        }
        // Handing out a part whose body has not all arrived would have it
        // handled now and again when the rest comes: read it anew then.
        trace.print(5, "Part body not complete");
        stream_->rewind();
        throw QClient_Premature_EOF_Exception();
    }
}

std::string QClient_Multi_Part_Mixed_Doc::get_header(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? std::string() : it->second;
}

int64_t QClient_Multi_Part_Mixed_Doc::copy_part_body(int64_t length, std::ostream* out) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "copy_part_body");
    size_t unread = read_location();
    trace.print(4, "Content length = %lld, stream size = %zu", static_cast<long long>(length), unread);
    if (length < 0 || static_cast<uint64_t>(length) > unread) return 0;
    std::string_view bytes = stream_->unread_bytes().substr(0, static_cast<size_t>(length));
    if (out != nullptr) {
        out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out->flush();
    }
    stream_->skip(bytes.size());
    body_left_ -= std::min<int64_t>(body_left_, static_cast<int64_t>(bytes.size()));
    trace.print(4, "Actual length = %zu ", bytes.size());
    consume_response(stream_->tell());
    return static_cast<int64_t>(bytes.size());
}

int64_t QClient_Multi_Part_Mixed_Doc::write_content(int64_t length, std::ostream* out) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "write_content");
    size_t unread = read_location();
    trace.print(4, "len = %lld, stream size = %zu", static_cast<long long>(length), unread);
    if (length <= 0 || unread == 0) return 0;
    int64_t size = std::min<int64_t>(length, static_cast<int64_t>(unread));
    trace.print(5, "readsize = %lld", static_cast<long long>(size));
    return copy_part_body(size, out);
}

tbs_status_t QClient_Multi_Part_Mixed_Doc::unmarshal_result(QClient_Status& status) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_multipart_class, "unmarshal_result");
    std::string code = get_header("Status");
    trace.print(4, "Status = %s", code.c_str());
    if (code.empty()) return QCLIENT_ST_BAD_STATUS;
    // A code that is no number is no outcome: read as 0 it would be a success.
    if (!status_code(code, &status.code)) {
        std::string words;
        status.message +=
            KXAgent_Util::format(words, _qclient_client_msg_table_adr(), QCLIENT_MSG_BAD_CODE, code.c_str());
        return QCLIENT_ST_BAD_STATUS;
    }
    std::string has_message = get_header("HasNonOkMsg");
    trace.print(4, "non ok msg = %s", has_message.c_str());
    if (has_message.empty()) return QCLIENT_ST_BAD_STATUS;
    if (has_message != "1") return 0;
    int64_t length = 0;
    if (!qclient_parse_content_length(get_header("Content-Length"), &length)) return QCLIENT_ST_BAD_STATUS;
    std::ostringstream body;
    copy_part_body(length, &body);
    status.message = body.str();
    trace.print(4, "Body part = %s", status.message.c_str());
    return 0;
}
