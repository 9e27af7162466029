// The remote command base.
#include "lib/qclient/qclient_cmd.h"

#include <climits>
#include <cstdio>
#include <new>
#include <sstream>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_session.h"

namespace {

const char k_cmd_class[] = "QClient_Abstract_Cmd";

}  // namespace

// The block is parsed before the question is put, so bytes this very block adds to the dropped
// count already weigh in the answer. A parse failure by itself does not stop the transfer; it
// makes later blocks count as dropped until their limit is passed.
bool QClient_CB::response_cb(const char* data, size_t length) {
    command_->process_response(data, length);
    return command_->wants_more_reply();
}

QClient_Abstract_Cmd::QClient_Abstract_Cmd(std::string rpc_name, int relogin)
    : rpc_name_(std::move(rpc_name)), relogin_(relogin) {
    // The stream has to exist before the reader, which keeps a plain pointer to it. The reply
    // flags and counters are not touched here: they get their start values from the class
    // definition.
    init();
}

QClient_Abstract_Cmd::~QClient_Abstract_Cmd() = default;

void QClient_Abstract_Cmd::init() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "init");
    trace.print(1, "RPC ID = [%s]", rpc_name_.c_str());
    args_.reset();
    generator_.reset();
    transport_status_ = 0;
    stream_ = std::make_unique<QClient_Reply_Stream>();
    reply_headers_ = std::make_unique<std::vector<std::string>>();
    reader_ = std::make_unique<QClient_Multi_Part_Mixed_Doc>(stream_.get());
    callback_ = std::make_unique<QClient_CB>(this);
}

// Made on first use, so dropping args_ is enough to start a new, empty set of arguments at the
// next call.
QClient_Request_Args& QClient_Abstract_Cmd::get_req_args() {
    if (!args_) args_ = std::make_unique<QClient_Request_Args>();
    return *args_;
}

void QClient_Abstract_Cmd::marshal_arg(std::string_view name, const tbs_uuid_t& value) {
    get_req_args().add_arg(name, qclient_uuid_text(value));
}

void QClient_Abstract_Cmd::marshal_arg(std::string_view name, const tbs_oid_t& value) {
    get_req_args().add_arg(name, qclient_oid_text(value));
}

// A char pointer converts to bool more readily than to string_view, so without the const char*
// overload in the class a text literal would land here and go out as "1".
void QClient_Abstract_Cmd::marshal_arg(std::string_view name, bool value) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "marshal_arg-bool");
    const char* text = value ? "1" : "0";
    trace.print(4, "Bool = %d, string = %s", value ? 1 : 0, text);
    get_req_args().add_arg(name, std::string_view(text));
}

// The longest text, "-2147483648", takes 12 bytes with its terminator. 4294967295 goes out as
// "-1", which parse_item turns back into 4294967295 when a reply uses the same form.
void QClient_Abstract_Cmd::marshal_arg(std::string_view name, uint32_t value) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "marshal_arg-unsigned");
    char text[16];
    snprintf(text, sizeof(text), "%d", static_cast<int32_t>(value));
    trace.print(4, "Val = %d, string = %s", static_cast<int32_t>(value), text);
    get_req_args().add_arg(name, std::string_view(text));
}

void QClient_Abstract_Cmd::marshal_arg(std::string_view name, std::string_view value) {
    get_req_args().add_arg(name, value);
}

// The code stored here is what a caller sees in the status unless something later replaces it: a
// failed send stores its own status, and a "Status" part in the reply is read over it.
tbs_status_t QClient_Abstract_Cmd::check_view_uuid(const tbs_uuid_t& view_uuid) {
    if (!tbs_uuid_eq(&view_uuid, &TBS_UUID_NULL)) return 0;
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "check_view_uuid");
    trace.print(2, "%s: nil view uuid", rpc_name_.c_str());
    status_.code = QCLIENT_ST_NIL_UUID;
    return QCLIENT_ST_NIL_UUID;
}

// Most of the parsing happens inside this call: the generator is given callback_, through which
// each arriving block reaches process_response. When it returns 0, what is left is the final pass
// made by receive.
tbs_status_t QClient_Abstract_Cmd::send() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "send");
    trace.print(4, "Marshal request for %s", rpc_name_.c_str());
    // The result is dropped on purpose of the contract in the header: a command that refuses its
    // arguments still sends, with whatever it had written by then.
    marshal_request(get_req_args());
    std::string args = args_ ? args_->get_args() : std::string();
    trace.print(4, "Args: \"%s\"", args.c_str());
    QClient_Session::get_session()->print_session();
    // The previous generator gives its handle back before a new one is taken.
    generator_.reset();
    // A URL set by the command's constructor is what selects a GET; with none, the request is a
    // POST named by rpc_name_.
    if (!url_.empty()) {
        trace.print(4, "Creating Get request generator");
        generator_ = std::make_unique<QClient_Request_Generator_Get>(url_, callback_.get(), reply_headers_.get());
    } else {
        trace.print(4, "Creating Post request generator");
        generator_ = std::make_unique<QClient_Request_Generator_Post>(callback_.get(), reply_headers_.get());
    }
    trace.print(4, "Sending request");
    // Taken after marshalling and before the first byte can arrive, so that the cut below removes
    // words added while the reply was parsed and keeps those that were there before.
    const size_t said = status_.message.size();
    tbs_status_t status = generator_->send_request(rpc_name_, args);
    trace.print(4, "Returned from send request, status = %d", status);
    if (status != 0) {
        // The body of a refused or failed transfer (an error page) is no
        // reply: what its parse said goes.
        status_.message.resize(said);
        // Replaces any code that an error page's parse may have left, so the status and the
        // transport status agree after a failed send.
        status_.code = status;
        status_.message += generator_->get_error_message();
    }
    return status;
}

tbs_status_t QClient_Abstract_Cmd::run() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "run");
    transport_status_ = send();
    // This is a single test, not a loop: if the request sent again is refused too, that refusal is
    // the result. Other failures, such as a broken connection, are not retried.
    if (relogin_ != 0 && transport_status_ == QCLIENT_ST_AUTH) {
        // Calls refused together (a server restarted, a session expired) share
        // one new login: a call that gave up because another call's login had
        // emptied the cookies would fail although the session is renewed.
        const std::string refused = status_.message;
        std::string login_message;
        // Whether the callback runs is up to renew_session. A call refused on a session that
        // another call has renewed since needs no login of its own and goes straight to sending
        // again.
        const QClient_Session::Renewal renewal = QClient_Session::get_session()->renew_session(
            generator_->get_session_generation(),
            [&](std::string* message) {
                trace.print(4, "WAN auth failed, retrying login, message was [%s]", refused.c_str());
                Login login;
                const tbs_status_t login_status = login.run();
                // Both checks are needed: run returning 0 says that the exchange worked, while the
                // server may still have turned the credentials down through a nonzero code in its
                // reply.
                if (login_status == 0 && login.get_status().code == 0) return true;
                *message = login.get_status().get_message();
                return false;
            },
            &login_message);
        // Nothing is changed in this case, so the caller gets QCLIENT_ST_AUTH with the message of
        // the refused request.
        if (renewal == QClient_Session::Renewal::NO_SESSION) {
            trace.print(4, "WAN auth failed, no active session, giving up");
        } else {
            // The words of the first refusal go in both remaining cases. After a failed login the
            // login's message takes their place; before a second send they would otherwise stand
            // in front of the new outcome, as reset_reply leaves the message alone.
            status_.message.clear();
            if (renewal == QClient_Session::Renewal::REFUSED) {
                std::string words;
                status_.message += KXAgent_Util::format(words, _qclient_client_msg_table_adr(), QCLIENT_MSG_RELOGIN);
                status_.message += login_message;
            } else {
                // send marshals into the set that exists, so the first request's arguments must go
                // or the second request would be built on top of them.
                args_.reset();
                // Must come before send, which already parses the new reply while it runs.
                reset_reply();
                transport_status_ = send();
            }
        }
    }
    // Reached by the first request and by the repeated one alike. After a failed send the headers
    // are not looked at, so no session cookie is taken from a refused reply.
    if (transport_status_ == 0) {
        trace.print(4, "Calling receive");
        transport_status_ = receive();
    }
    trace.print(4, "Status code = %d", status_.code);
    return transport_status_;
}

// The status message and bytes_taken_ are kept: run clears the message itself, and the byte count
// covers both replies.
void QClient_Abstract_Cmd::reset_reply() {
    // The refused reply's body (an error page, as a rule) would otherwise be
    // read as the start of the new reply, and its status taken for the new one.
    stream_->clear();
    // The old reader may stand in the middle of the refused reply or at its end. Were it kept,
    // process_response could take the new reply's first block for bytes after the end and drop it.
    reader_ = std::make_unique<QClient_Multi_Part_Mixed_Doc>(stream_.get());
    reply_result_ = 0;
    reply_ended_ = false;
    status_read_ = false;
    status_.code = -1;
    dropped_ = 0;
}

// Runs after the transfer, so this pass can tell a reply that was cut short from one still
// arriving. A command whose unmarshal_headers fails gets no final pass.
tbs_status_t QClient_Abstract_Cmd::receive() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "receive");
    trace.print(4, "Unmarshal headers");
    trace.print(4, "Status code = %d", status_.code);
    tbs_status_t status = unmarshal_headers();
    if (status != 0) return status;
    trace.print(4, "Status code = %d", status_.code);
    return guarded_unmarshal();
}

// For "JSESSIONID=", the line "Set-Cookie: JSESSIONID=abc; Path=/" gives "abc". The match is
// case-sensitive and may lie anywhere in the line. The first line that matches ends the search
// even when its value is empty.
std::string QClient_Abstract_Cmd::find_header_value(const std::string& text) const {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "find_header_value");
    if (!generator_) return std::string();
    for (const std::string& line : *generator_->get_response_headers()) {
        trace.print(5, "Looking for %s in %s", text.c_str(), line.c_str());
        size_t at = line.find(text);
        if (at == std::string::npos) continue;
        // The values looked for are the session's cookies: traced hidden.
        std::string value = line.substr(at + text.size());
        trace.print(5, "New str %s", qclient_hidden(value));
        size_t semicolon = value.find(';');
        if (semicolon != std::string::npos) value.resize(semicolon);
        trace.print(5, "Returning %s", qclient_hidden(value));
        return value;
    }
    return std::string();
}

// An empty value means that the reply set no such cookie, and the session then keeps the one it
// has.
tbs_status_t QClient_Abstract_Cmd::unmarshal_headers() {
    QClient_Session* session = QClient_Session::get_session();
    std::string jsessionid = find_header_value("JSESSIONID=");
    if (!jsessionid.empty()) session->set_jsessionid(jsessionid);
    std::string cookie = find_header_value("Session=");
    if (!cookie.empty()) session->set_session_id(cookie);
    return 0;
}

void QClient_Abstract_Cmd::process_response(const char* data, size_t length) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "process_response");
    bytes_taken_ += length;
    // Nothing after the end of the reply, or after a failure that ended it,
    // is ever read: it is not kept either.
    if (reply_ended_ || reader_->is_end_of_doc()) {
        trace.print(5, "Dropping %zu bytes after the end of the reply", length);
        // This count is what wants_more_reply checks. The block in which the reply ended was
        // appended whole, so any surplus in that block is not part of it.
        dropped_ += length;
        return;
    }
    stream_->append(data, length);
    trace.print(5, "Buffer size received from cURL= %zu (new size = %zu)", length, stream_->size());
    // An earlier pass may have stopped inside a part that was not complete. Going back to the
    // first unconsumed byte lets this pass read that part again from its start, now with the new
    // bytes behind it.
    stream_->rewind();
    // The status is not passed on, and while blocks arrive QCLIENT_ST_INCOMPLETE is the ordinary
    // answer. A real failure is kept in reply_result_ and reply_ended_, where the final pass finds
    // it.
    if (guarded_unmarshal() == QCLIENT_ST_INCOMPLETE) trace.print(4, "unmarshal failed");
}

// An exception is turned into a recorded end of the reply. If memory runs out in the third block,
// this pass reports QCLIENT_ST_INCOMPLETE, later blocks are dropped, and the final pass of a
// command built on reply_loop returns QCLIENT_ST_NO_MEMORY.
tbs_status_t QClient_Abstract_Cmd::guarded_unmarshal() {
    try {
        return unmarshal_response();
    } catch (const QClient_Too_Large_Exception& e) {
        refuse_too_large(e);
    } catch (const QClient_Parse_Exception&) {
        // A command's own loop let one through: the reply cannot go on.
        fail_reply();
    } catch (const std::bad_alloc&) {
        // end_reply just sets two fields; fail_reply would build a message and so need memory at
        // the moment there is none.
        end_reply(QCLIENT_ST_NO_MEMORY);
    } catch (...) {
        end_reply(QCLIENT_ST_INCOMPLETE);
    }
    return is_transfer_complete() ? reply_result_ : QCLIENT_ST_INCOMPLETE;
}

// Called afresh in each pass. What must outlast a pass lives in members: the reader's place,
// reply_result_, status_read_ and reply_ended_. A handler therefore must not count on seeing all
// parts within one call.
tbs_status_t QClient_Abstract_Cmd::reply_loop(const Part_Handler& handle_part, bool trace_exceptions,
                                              std::string_view streamed_part) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "reply_loop");
    // Gives a failure from an earlier pass back unchanged, without calling the handler again or
    // adding to the message twice.
    if (reply_ended_) return reply_result_;
    // An empty stream means either that all that came has been consumed or that nothing came. Only
    // the end of the transfer tells whether more can follow.
    if (is_response_empty()) {
        if (is_transfer_complete()) {
            trace.print(5, "Response consumed");
            return require_status(reply_result_, QCLIENT_MSG_NO_STATUS);
        }
        trace.print(4, "Response consumed but RPC not complete!");
        return QCLIENT_ST_INCOMPLETE;
    }
    try {
        while (reader_->next_part(streamed_part.empty() ? 1 : 0, streamed_part) != 0) {
            std::string part_id = get_part_header("Content-ID");
            // The handler is called for the "Status" part as well, before it is read below. It has
            // to return 0 for that part, and for any other it does not know, or the reply ends
            // there without its status.
            tbs_status_t status = handle_part(part_id);
            if (status != 0) {
                end_reply(status);
                return status;
            }
            if (part_id == "Status") {
                status_read_ = true;
                // A nonzero result does not end the loop. Later parts are still handed out, and a
                // later "Status" part replaces both the status and this result.
                reply_result_ = reader_->unmarshal_result(status_);
                if (reply_result_ == 0 && trace.should_trace(4)) {
                    trace.print(4, "Status code = %d", status_.code);
                    trace.print(4, "Status message = %s", status_.message.c_str());
                }
            }
        }
    } catch (const QClient_Too_Large_Exception& e) {
        return refuse_too_large(e);
    } catch (const QClient_Premature_EOF_Exception& e) {
        // The rest has not arrived yet; once the transfer is over, the reply
        // was cut short where it stands.
        if (trace_exceptions) trace.print(4, "Exception %d", e.get_code());
        return is_transfer_complete() ? require_status(reply_result_, QCLIENT_MSG_NO_STATUS) : QCLIENT_ST_INCOMPLETE;
    } catch (const QClient_Parse_Exception& e) {
        if (trace_exceptions) trace.print(4, "Exception %d", e.get_code());
        // The part that failed is consumed: were the reply read on, a later
        // pass would not meet it again and would report what came after.
        return fail_reply();
    }
    // The end of the document: it may have come without its status.
    return is_transfer_complete() ? require_status(reply_result_, QCLIENT_MSG_NO_STATUS) : reply_result_;
}

tbs_status_t QClient_Abstract_Cmd::fail_reply() {
    std::string words;
    return fail_reply(KXAgent_Util::format(words, _qclient_client_msg_table_adr(), QCLIENT_MSG_BAD_PART));
}

// The first failure wins: a result that is nonzero already keeps its code and its message, and the
// new words are left out.
tbs_status_t QClient_Abstract_Cmd::fail_reply(const std::string& words) {
    // Taken as it stands, such a reply would be a success when its "Status"
    // part came first, and the server's unknown code -1 otherwise.
    if (reply_result_ == 0) {
        status_.message += words;
        reply_result_ = QCLIENT_ST_INCOMPLETE;
    }
    reply_ended_ = true;
    return reply_result_;
}

tbs_status_t QClient_Abstract_Cmd::refuse_too_large(const QClient_Too_Large_Exception& e) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "refuse_too_large");
    trace.print(2, "%s: a part larger than the agent holds", rpc_name_.c_str());
    std::string words;
    // Without a part id, the headers themselves were too large, so there is no name or size to
    // report, just the bound.
    if (e.get_part_id().empty())
        return fail_reply(KXAgent_Util::format(words, _qclient_client_msg_table_adr(), QCLIENT_MSG_HEAD_TOO_LARGE,
                                               static_cast<long long>(e.get_bound())));
    return fail_reply(KXAgent_Util::format(words, _qclient_client_msg_table_adr(), QCLIENT_MSG_PART_TOO_LARGE,
                                           e.get_part_id().c_str(), static_cast<long long>(e.get_size()),
                                           static_cast<long long>(e.get_bound())));
}

// Exactly the limit still goes on; the first block that takes the total past it stops the
// transfer.
bool QClient_Abstract_Cmd::wants_more_reply() const {
    // After its end, or a failure that ended it, a reply is read no more: a
    // server that goes on, or never ends, would hold the caller for good.
    return dropped_ <= static_cast<uint64_t>(QCLIENT_AFTER_END_MAX);
}

// Unlike fail_reply, this overwrites whatever result the reply had, so a handler's failure
// replaces an earlier good status.
void QClient_Abstract_Cmd::end_reply(tbs_status_t status) {
    reply_result_ = status;
    reply_ended_ = true;
}

// Safe to reach in several passes: before the transfer is over it changes nothing, and once it has
// added its message the reply is ended, so reply_loop returns before coming here again.
tbs_status_t QClient_Abstract_Cmd::require_status(tbs_status_t result, int message) {
    if (status_read_ || result != 0 || !is_transfer_complete()) return result;
    // The code would stay unknown (-1), which callers would take for the
    // server's own outcome: the reply is incomplete instead, and says why.
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "require_status");
    trace.print(2, "%s: the reply ended without its status", rpc_name_.c_str());
    std::string words;
    status_.message += KXAgent_Util::format(words, _qclient_client_msg_table_adr(), message);
    end_reply(QCLIENT_ST_INCOMPLETE);
    return QCLIENT_ST_INCOMPLETE;
}

// The exception passes through the calling handler, and unless that catches it, the reply ends
// there. Code after this call can rely on out being set.
void QClient_Abstract_Cmd::unmarshal_item(const std::string& name, uint32_t* out) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "unmarshal_item");
    std::string text = get_part_header(name);
    if (text.empty()) {
        trace.print(2, "%s empty!", name.c_str());
        throw QClient_Malformed_Response_Exception();
    }
    if (!parse_item(text, out)) {
        trace.print(2, "%s invalid!", name.c_str());
        throw QClient_Malformed_Response_Exception();
    }
}

// Examples: "-1" gives 4294967295, "0x10" gives 16, "010" gives 8, and "4294967296" is refused.
// The range test relies on a long of more than 32 bits, in which UINT32_MAX keeps its value.
bool QClient_Abstract_Cmd::parse_item(const std::string& text, uint32_t* out) {
    long value = 0;
    // The server writes unsigned numbers from 2^31 up as negative ones.
    if (text.empty() || strutl_strtol(text.c_str(), 0, &value) != 0 || value < INT32_MIN ||
        value > static_cast<long>(UINT32_MAX))
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// The length handed back is that of the bytes copied, not the header's number. While the block is
// filled, the body exists here three times, in the string stream, the string and the block, which
// matters for large parts.
tbs_status_t QClient_Abstract_Cmd::parse_content_with_len(size_t* length, char** data) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "parse_content_with_len");
    *length = 0;
    *data = nullptr;
    int64_t wanted = 0;
    if (!qclient_parse_content_length(get_part_header("Content-Length"), &wanted)) return QCLIENT_ST_BAD_LENGTH;
    std::ostringstream body;
    reader_->copy_part_body(wanted, &body);
    std::string bytes = body.str();
    char* block = static_cast<char*>(stg_malloc(bytes.size()));
    if (block == nullptr) return QCLIENT_ST_NO_MEMORY;
    std::copy(bytes.begin(), bytes.end(), block);
    trace.print(4, "Requested = %lld, actul = %zu", static_cast<long long>(wanted), bytes.size());
    *length = bytes.size();
    *data = block;
    return 0;
}

tbs_status_t QClient_Abstract_Cmd::parse_content_text(std::string* text) {
    size_t length = 0;
    char* data = nullptr;
    tbs_status_t status = parse_content_with_len(&length, &data);
    // The length is passed along, so a body with zero bytes in it comes through whole. On failure
    // the caller's text stays as it was.
    if (status == 0) text->assign(data, length);
    stg_free(data);
    return status;
}

size_t QClient_Abstract_Cmd::get_reply_high_water() const { return stream_->high_water(); }

// In a replay, replay_ alone decides. Otherwise a command that has not sent yet has no generator
// and counts as incomplete.
bool QClient_Abstract_Cmd::is_transfer_complete() const {
    if (replay_ != 0) return replay_ == 2;
    return generator_ && generator_->get_http_client() != nullptr && generator_->get_http_client()->is_performed();
}

// Each block takes the same path as one from the network, except that wants_more_reply is not
// asked, so surplus blocks are dropped to the last. replay_ must become 2 before the final pass,
// or a reply without its status would be reported as still arriving, with no message.
tbs_status_t QClient_Abstract_Cmd::parse_reply_blocks(const std::vector<std::string_view>& blocks) {
    replay_ = 1;
    for (std::string_view block : blocks) process_response(block.data(), block.size());
    replay_ = 2;
    transport_status_ = guarded_unmarshal();
    return transport_status_;
}

// Call it after run. The transport outcome is judged first, as the server's code means nothing
// when the exchange failed. If the exchange worked and the server answered 5, status_out is 5 and
// the result KXA_ST_SERVER_FAILURE.
tbs_status_t QClient_Abstract_Cmd::check_rpc_status(KXAgent_Log_Base* log, std::string& message,
                                                    tbs_status_t* status_out) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cmd_class, "check_rpc_status");
    trace.print(4, "Status from %s = %d", rpc_name_.c_str(), transport_status_);
    if (transport_status_ != 0) {
        *status_out = TBS_ST_ERR;
        std::string words;
        message += KXAgent_Util::format(words, _qclient_client_msg_table_adr(), QCLIENT_MSG_RPC_FAILED);
        message += status_.message;
        if (log != nullptr)
            log->write_log(KXA_LOG_ERROR, _qclient_client_msg_table_adr(), QCLIENT_MSG_RPC_LOG, rpc_name_.c_str(),
                           transport_status_, status_.code, status_.message.c_str());
        return KXA_ST_TRANSPORT;
    }
    *status_out = status_.code;
    // Appended on success too, so words the server sends along with code 0 reach the caller.
    message += status_.message;
    trace.print(4, "Status in response = %d", status_.code);
    if (status_.code == 0) return 0;
    trace.print(1, "%s failure: %s (%d)", rpc_name_.c_str(), status_.message.c_str(), status_.code);
    return KXA_ST_SERVER_FAILURE;
}
