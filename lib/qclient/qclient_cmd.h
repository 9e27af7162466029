// The base of every remote command: one exchange with the remote server on
// the calling thread. A command writes its arguments, sends the request
// (logging in again once when the server refuses the session), parses the
// reply while it arrives and once more when the transfer is over, and turns
// the outcome into an agent status with messages for the caller.
//
// Use: construct, run, check_rpc_status, read the results, destroy. A
// command is used by one thread; commands on different threads share only
// the session, and the new login when the server refuses the session of
// several of them at once.
//
// Replies are parsed pass by pass as blocks arrive. A part is handed to the
// command once, whole; a failure met in any pass (a part that does not
// parse, a handler that fails) ends the reply for good and is what the
// command reports, whatever arrives after it. The result is therefore the
// same however the reply is split into blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_multipart.h"
#include "lib/qclient/qclient_request.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Log_Base;

class QClient_Abstract_Cmd {
public:
    // rpc_name: the method name, empty for a GET (whose constructor then
    // sets the GET URL). relogin: a refused session leads to one new login
    // with the stored credentials.
    QClient_Abstract_Cmd(std::string rpc_name, int relogin);
    virtual ~QClient_Abstract_Cmd();
    QClient_Abstract_Cmd(const QClient_Abstract_Cmd&) = delete;
    QClient_Abstract_Cmd& operator=(const QClient_Abstract_Cmd&) = delete;

    // Writes the command's arguments; the request goes out whatever it returns.
    virtual tbs_status_t marshal_request(QClient_Request_Args& args) = 0;
    // Takes the session cookies from the reply headers: 0.
    virtual tbs_status_t unmarshal_headers();
    // Takes from the reply stream (rewound to its first unconsumed byte) what
    // is complete: 0, QCLIENT_ST_INCOMPLETE or the command's own status. Called
    // for each block that arrives and once more after the transfer; the last
    // call's result counts.
    virtual tbs_status_t unmarshal_response() = 0;
    // One block of the reply body: appended to the stream, then parsed;
    // once the reply has ended (its end, or a failure), counted and dropped.
    virtual void process_response(const char* data, size_t length);
    // False once more than QCLIENT_AFTER_END_MAX bytes came after the end of
    // the reply: the transfer is then stopped, the reply judged as it stands.
    bool wants_more_reply() const;

    // Sends the request and parses the reply: the transport status (0, or
    // 30001-30004, QCLIENT_ST_BAD_STATUS, QCLIENT_ST_BAD_LENGTH,
    // QCLIENT_ST_NO_MEMORY, 1, or a command's own status). With the re-login
    // flag, a refused session (QCLIENT_ST_AUTH) is renewed through
    // QClient_Session::renew_session, one login for every call refused on it,
    // and the request is sent once more; it stays QCLIENT_ST_AUTH when there
    // is no session to renew or the new login fails (message
    // QCLIENT_MSG_RELOGIN and the login's message).
    tbs_status_t run();
    tbs_status_t send();
    tbs_status_t receive();
    // The agent status of the exchange: 0; KXA_ST_TRANSPORT when the transport
    // failed (status_out TBS_ST_ERR, messages 9 and the status message appended
    // to message, message 10 to the log when one is given);
    // KXA_ST_SERVER_FAILURE when the server reported a nonzero code (status_out
    // the code, its message appended).
    tbs_status_t check_rpc_status(KXAgent_Log_Base* log, std::string& message, tbs_status_t* status_out);

    // What the reply made the command hold: the most bytes its reply stream
    // held at once, and every byte of the reply body it took from the
    // transfer, held or dropped once the reply had ended.
    size_t get_reply_high_water() const;
    uint64_t get_reply_bytes_taken() const { return bytes_taken_; }

    QClient_Status get_status() const { return status_; }
    tbs_status_t get_transport_status() const { return transport_status_; }
    const std::string& get_rpc_name() const { return rpc_name_; }

    // Parses a reply given as blocks, as if they had arrived in that order
    // over a transfer that then completed: the final pass's result. No
    // request is sent; the reply headers are not looked at.
    tbs_status_t parse_reply_blocks(const std::vector<std::string_view>& blocks);

protected:
    // The handler of one whole part of a reply, named by its Content-ID: 0
    // to go on, any other status ends the reply with that status.
    using Part_Handler = std::function<tbs_status_t(const std::string& part_id)>;

    QClient_Request_Args& get_req_args();
    // One argument line each: a uuid or an oid in its dotted form, a boolean
    // as 1 or 0, an unsigned number with "%d" (values from 2^31 up go out
    // negative), a text unchanged.
    void marshal_arg(std::string_view name, const tbs_uuid_t& value);
    void marshal_arg(std::string_view name, const tbs_oid_t& value);
    void marshal_arg(std::string_view name, bool value);
    void marshal_arg(std::string_view name, uint32_t value);
    void marshal_arg(std::string_view name, std::string_view value);
    void marshal_arg(std::string_view name, const char* value) { marshal_arg(name, std::string_view(value)); }
    // The commands that name a view refuse a nil view uuid:
    // QCLIENT_ST_NIL_UUID, also stored as the status code (the request still
    // goes out, without arguments); 0 otherwise.
    tbs_status_t check_view_uuid(const tbs_uuid_t& view_uuid);

    // The reply loop: hands every whole part, in order, to handle_part, then
    // reads a "Status" part into the command's status. Returns the status of
    // the last "Status" part read, a handler's failure, or
    // QCLIENT_ST_INCOMPLETE while the transfer is incomplete and the reply
    // cannot go on. A reply whose transfer is over and that ran out before any
    // "Status" part (cut short, or ended without one) is QCLIENT_ST_INCOMPLETE
    // too, with message 14 in the status message; one that a part's parse
    // failure ended is QCLIENT_ST_INCOMPLETE with message 15, whatever came
    // before or after that part, unless it had failed already.
    // trace_exceptions: trace "Exception %d" when a parse exception ends it. streamed_part: the Content-ID of a part
    // handed out as soon as its headers have arrived (its handler takes the
    // body as it comes, with get_reader().write_content); every other part is
    // handed out whole.
    tbs_status_t reply_loop(const Part_Handler& handle_part, bool trace_exceptions = true,
                            std::string_view streamed_part = {});
    // Ends the reply for good with status: later passes return it and read
    // nothing more.
    void end_reply(tbs_status_t status);
    // Ends the reply for good as one the command cannot read: the result
    // becomes QCLIENT_ST_INCOMPLETE, message 15 appended to the status
    // message, unless it is a failure already; the result.
    tbs_status_t fail_reply();
    // The same with words of the caller's in place of message 15 (a reply
    // holding more than the command gathers, messages 18 and 19).
    tbs_status_t fail_reply(const std::string& words);
    // Once the transfer is over, a reply that ended without a "Status" part
    // read ends with QCLIENT_ST_INCOMPLETE and the remote client's message
    // index appended to the status message; result otherwise.
    tbs_status_t require_status(tbs_status_t result, int message);
    bool is_reply_ended() const { return reply_ended_; }
    // The result the reply has come to so far, kept across passes.
    tbs_status_t get_reply_result() const { return reply_result_; }
    void set_reply_result(tbs_status_t status) { reply_result_ = status; }

    QClient_Multi_Part_Mixed_Doc& get_reader() { return *reader_; }
    std::string get_part_header(const std::string& name) const { return reader_->get_header(name); }
    // The header as a number (strtol, base 0: decimal, 0x hexadecimal,
    // leading-zero octal, nothing after it; from -2^31 to 2^32-1). Throws
    // QClient_Malformed_Response_Exception when it is missing or no number.
    void unmarshal_item(const std::string& name, uint32_t* out);
    // The number rule of unmarshal_item without its traces: false (out
    // unchanged) for an empty text or one that is no such number.
    static bool parse_item(const std::string& text, uint32_t* out);
    // The current part's whole body in a new stg_malloc block (the caller frees
    // it with stg_free; a 0-byte body gets a block too): 0;
    // QCLIENT_ST_BAD_LENGTH when "Content-Length" is no number;
    // QCLIENT_ST_NO_MEMORY without memory. A body that has not all arrived
    // gives length 0.
    tbs_status_t parse_content_with_len(size_t* length, char** data);
    // The current part's whole body as text: parse_content_with_len's status.
    tbs_status_t parse_content_text(std::string* text);
    // The current part's whole body decoded into out by one of the record
    // decoders of lib/tavo/kesto_xdr.h: the body reader's status or the
    // decoder's (TBS_ST_ERR: the bytes do not decode).
    template <typename Record>
    tbs_status_t parse_content_record(tbs_status_t (*decode)(uint32_t, const char*, Record*), Record* out) {
        std::string body;
        tbs_status_t status = parse_content_text(&body);
        return status != 0 ? status : decode_record(decode, body, out);
    }
    // A body already read, decoded as parse_content_record does.
    template <typename Record>
    static tbs_status_t decode_record(tbs_status_t (*decode)(uint32_t, const char*, Record*), const std::string& body,
                                      Record* out) {
        if (body.size() > UINT32_MAX) return TBS_ST_ERR;
        return decode(static_cast<uint32_t>(body.size()), body.data(), out);
    }
    bool is_transfer_complete() const;
    bool is_response_empty() const { return stream_->size() == 0; }
    size_t get_response_size() const { return stream_->size(); }

    std::string rpc_name_;
    // Set by a GET command's constructor.
    std::string url_;
    QClient_Status status_;

private:
    void init();
    // Runs unmarshal_response; nothing thrown leaves it (it runs inside the
    // HTTP library's callback).
    tbs_status_t guarded_unmarshal();
    // Ends the reply with a part the reader would not hold: messages 17 or 20.
    tbs_status_t refuse_too_large(const QClient_Too_Large_Exception& e);
    // Forgets a reply before the request is sent again.
    void reset_reply();
    // The value after text in the first reply header line holding it, up to
    // ";" or the end of the line.
    std::string find_header_value(const std::string& text) const;

    std::unique_ptr<QClient_Request_Args> args_;
    std::unique_ptr<QClient_Request_Generator> generator_;
    std::unique_ptr<QClient_Reply_Stream> stream_;
    std::unique_ptr<std::vector<std::string>> reply_headers_;
    std::unique_ptr<QClient_Multi_Part_Mixed_Doc> reader_;
    tbs_status_t transport_status_ = 0;
    int relogin_;
    std::unique_ptr<QClient_CB> callback_;
    tbs_status_t reply_result_ = 0;
    bool reply_ended_ = false;
    // A "Status" part was read.
    bool status_read_ = false;
    // parse_reply_blocks: 1 while the blocks are fed, 2 once they all were.
    int replay_ = 0;
    uint64_t bytes_taken_ = 0;
    // Bytes dropped after the reply had ended.
    uint64_t dropped_ = 0;
};
