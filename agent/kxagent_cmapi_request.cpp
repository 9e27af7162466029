// The queued client request, and its installation as the maker of the
// requests that the client request handlers read.
#include "agent/kxagent_cmapi_request.h"

#include <new>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_request_handler.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"

// The library's link options name this symbol, so every program that links
// the agent holds this file and its client request handlers make these
// requests from the start.
extern "C" const int orvel_agent_cmapi_install = 1;

namespace {

const char k_cmapi_request_class[] = "KXAgent_CMAPI_Request";

// Only the side effect matters: the lambda runs during this file's dynamic initialization, so the
// factory is set without any call from main.
[[maybe_unused]] const bool g_installed = [] {
    kxa_install_cmapi_requests();
    return true;
}();

}  // namespace

void kxa_install_cmapi_requests() {
    KXAgent_Request_Handler_Base::set_request_factory(
        [](KXAgent_Request_Handler_Base* handler, const std::string& text) -> KXAgent_Request* {
            // When there is no memory for the object the result is null instead of an exception,
            // so the code that calls the factory has to expect null.
            return new (std::nothrow) KXAgent_CMAPI_Request(handler, text);
        });
}

KXAgent_CMAPI_Request::KXAgent_CMAPI_Request(KXAgent_Request_Handler_Base* handler, std::string request)
    : KXAgent_Request(KXA_REQUEST_FOREGROUND), handler_(handler), request_(std::move(request)) {
    // Paired with the decrement in the destructor. Both skip a null handler, so the count stays
    // balanced.
    if (handler_ != nullptr) handler_->increment_outstanding();
}

KXAgent_CMAPI_Request::~KXAgent_CMAPI_Request() {
    if (handler_ != nullptr) handler_->decrement_outstanding();
}

tbs_status_t KXAgent_CMAPI_Request::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cmapi_request_class, "parse_request");
    trace.print(4, "Calling get_parent_request_handler()");
    if (handler_ == nullptr) {
        trace.print(4, "Null get_parent_request_handler, giving up");
        return KXA_ST_INTERNAL;
    }
    tbs_status_t status = 0;
    // Precondition: the view handler has its view by now, because the storage location is read
    // through it.
    const std::string& storage = KXAgent_View_Handler::get_view()->get_storage_location();
    // The raw pointer becomes owned here. It can be null even with status 0, which is why
    // handle_request and cancel_request test operation_ separately.
    operation_.reset(KXAgent_AbstractOp::create_client_request_handler(request_, storage, &status));
    return status;
}

int32_t KXAgent_CMAPI_Request::handle_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cmapi_request_class, "handle_request");
    const tbs_status_t status = parse_request();
    // A null handler also ends here, as KXA_ST_INTERNAL, so the send_response call below needs no
    // check of its own.
    if (status != 0) return status;
    if (!operation_) {
        trace.print(4, "No XML request handler available");
        return KXA_ST_INTERNAL;
    }
    trace.print(4, "Calling request's process request");
    // The order matters: the operation has to be processed before its response and its status are
    // read.
    operation_->process_request();
    std::string response;
    operation_->get_response(response);
    trace.print(4, "Response string is %s", response.c_str());
    handler_->send_response(response);
    return operation_->get_status();
}

void KXAgent_CMAPI_Request::cancel_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cmapi_request_class, "cancel_request");
    // The request is parsed only to learn the operation's name for the response; process_request
    // is not called on this path.
    if (parse_request() != 0) return;
    std::string root = KXA_XML_SHUTDOWN;
    if (operation_) operation_->get_request_name(root);
    std::string message;
    KXAgent_Util::format(message, _kxa_lib_lib_msg_table_adr(), KXA_LIB_SHUTTING_DOWN);
    // The status the agent ends with, when it says more than that it ends.
    tbs_status_t status = KXA_ST_SHUTTING_DOWN;
    if (const KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::peek_instance()) {
        // An end status of 0 or KXA_ST_SHUTTING_DOWN adds nothing and keeps the default. Any
        // other, such as TBS_ST_VIEWDB_NEEDS_RECOVERY, replaces the status code and adds its own
        // line of text to the message.
        if (const tbs_status_t why = manager->get_end_status(); why != 0 && why != KXA_ST_SHUTTING_DOWN) {
            status = why;
            message += std::string(tbs_strerror(why)) + "\n";
        }
    }
    TvXmlDoc doc;
    std::string response;
    if (kxa_create_response_root(doc, root) == 0) {
        doc.set_attr(KXA_XML_STATUS_CODE, status);
        doc.add_text_elem(KXA_XML_STATUS_MESSAGE, message);
        doc.to_string(response);
    }
    trace.print(4, "Response string is %s", response.c_str());
    handler_->send_response(response);
}
