// Request generators and the argument writer.
#include "lib/qclient/qclient_request.h"

#include <cstdio>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/qclient/qclient_session.h"

namespace {

// Builds and sends the client's remote calls. Arguments are first flattened into "name=value"
// lines. A generator then creates its HTTP client from the current session's settings, and
// send_request initialises that client, adds the shared headers and executes the transfer. The
// POST form carries the procedure name and argument text as form fields, while the GET form sends
// no arguments. Errors from the HTTP client collect in error_.
const char k_request_class[] = "QClient_Request_Generator";
// The colon is part of each of these three constants, so the value is appended directly to make a
// whole header line.
const char k_credentials_header[] = "x-vemrax-login-credentials:";
const char k_primary_group_header[] = "x-vemrax-login-primary-group:";
const char k_groups_header[] = "x-vemrax-login-groups-list:";

}  // namespace

// ---- QClient_Request_Args ----------------------------------------------------

bool QClient_Request_Args::check_arg_name(std::string_view name) {
    // The first "=" of a line ends the name, so a name holding one would move the split; a value
    // may hold "=" freely.
    return !name.empty() && name.find('=') == std::string_view::npos;
}

void QClient_Request_Args::add_arg(std::string_view name, int32_t value) {
    // The longest value, -2147483648, takes 11 characters and the terminating null, so 16 bytes
    // suffice.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    // The explicit string_view matters: a bare char array would convert to bool in preference and
    // be written as "1".
    add_arg(name, std::string_view(text));
}

void QClient_Request_Args::add_arg(std::string_view name, bool value) {
    add_arg(name, static_cast<int32_t>(value ? 1 : 0));
}

void QClient_Request_Args::add_arg(std::string_view name, std::string_view value) {
    // A refused name drops the whole argument without telling the caller; the text gathered so far
    // stays as it was.
    if (!check_arg_name(name)) return;
    text_ += name;
    text_ += '=';
    // A newline ends an argument, so one inside a value is written as %0A: name "c" with value
    // "a", newline, "b" gives the single line "c=a%0Ab".
    for (char c : value) {
        if (c == '\n')
            text_ += "%0A";
        else
            text_ += c;
    }
    text_ += '\n';
}

// ---- QClient_Request_Generator -----------------------------------------------

QClient_Request_Generator::QClient_Request_Generator(QClient_CB* target, std::vector<std::string>* reply_headers)
    : target_(target), reply_headers_(reply_headers) {}

QClient_Request_Generator::~QClient_Request_Generator() = default;

// Needs client_, which the derived constructors create.
void QClient_Request_Generator::add_standard_headers(const std::string& rpc_name) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_request_class, "add_standard_headers");
    QClient_Session* session = QClient_Session::get_session();
    client_->add_header("Expect:");
    client_->add_header("Accept-Encoding:deflate");
    client_->add_header("x-vemrax-rpc-name:" + rpc_name);
    client_->add_header("User-Agent:KXA / 1.0.0.0");
    std::string jsessionid, session_cookie;
    // The one call yields both cookies and fills session_generation_. With cookies the request
    // carries no login headers; without them it carries credentials, primary group and group list
    // instead.
    if (session->get_cookies(&jsessionid, &session_cookie, &session_generation_)) {
        client_->add_header("Cookie:JSESSIONID=" + jsessionid + ";Session=" + session_cookie);
    } else {
        client_->add_header(k_credentials_header + session->get_encoded_credentials());
        client_->add_header(k_primary_group_header + session->get_primary_group());
        client_->add_header(k_groups_header + session->get_groups());
    }
}

QClient_Request_Generator_Post::QClient_Request_Generator_Post(QClient_CB* target,
                                                               std::vector<std::string>* reply_headers)
    : QClient_Request_Generator(target, reply_headers) {
    // The client is made here, not in the base, because the derived class decides its kind and
    // URL: the session's server for a POST, the caller's url for a GET.
    QClient_Session* session = QClient_Session::get_session();
    client_ = std::make_unique<Http_Client_Post>(session->get_server_url(), session, session->get_keystore_path(),
                                                 session->get_keystore_password(), target, reply_headers);
    session->print_session();
}

tbs_status_t QClient_Request_Generator_Post::send_request(const std::string& rpc_name, const std::string& args) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "QClient_Request_Generator_Post", "send_request");
    tbs_status_t status = client_->init();
    trace.print(4, "Status from init = %d", status);
    // After a failed init nothing is added or executed, and the init status is what the caller
    // gets.
    if (status == 0) {
        trace.print(4, "Adding standard headers");
        add_standard_headers(rpc_name);
        std::string content_type = "Content-Type:multipart/form-data";
        trace.print(4, "Adding header %s", content_type.c_str());
        client_->add_header(content_type);
        client_->add_request_field("rpc", rpc_name);
        client_->add_request_field("rpcargs", args);
        trace.print(4, "Calling execute");
        status = client_->execute();
        trace.print(4, "Status from execute = %d", status);
    }
    if (status != 0) {
        // Appended, not assigned: a second failed send on the same generator keeps the first
        // message in front.
        error_ += client_->get_error_message();
        trace.print(4, "Error message = %s", error_.c_str());
    }
    return status;
}

QClient_Request_Generator_Get::QClient_Request_Generator_Get(const std::string& url, QClient_CB* target,
                                                             std::vector<std::string>* reply_headers)
    : QClient_Request_Generator(target, reply_headers) {
    QClient_Session* session = QClient_Session::get_session();
    client_ = std::make_unique<Http_Client_Get>(url, session, session->get_keystore_path(),
                                                session->get_keystore_password(), target, reply_headers);
    session->print_session();
}

// The second parameter is unnamed because its text is ignored; rpc_name travels only in the
// standard headers.
tbs_status_t QClient_Request_Generator_Get::send_request(const std::string& rpc_name, const std::string&) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "QClient_Request_Generator_Get", "send_request");
    // A GET goes out with the handle as far as it was set up.
    tbs_status_t init_status = client_->init();
    // A failed init shows only in this trace; the returned status and error_ depend on execute
    // alone.
    trace.print(4, "Status from init = %d", init_status);
    add_standard_headers(rpc_name);
    tbs_status_t status = client_->execute();
    if (status != 0) error_ += client_->get_error_message();
    return status;
}
