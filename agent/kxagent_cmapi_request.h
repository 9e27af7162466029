// The queued client request: a request document read from one client's
// request pipe, run by a pool thread (operation built by the factory,
// processed, its response sent through the client's request handler) or,
// when the agent shuts down first, answered with status KXA_ST_SHUTTING_DOWN
// (or the status the agent ends with).
//
// The request counts itself into its handler's outstanding requests for as
// long as it exists, so a handler whose pipe failed waits for it before it
// ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/agentcore/kxagent_thread_mgr.h"
#include "agent/kxagent_abstract_op.h"
#include "lib/tbs/tbs_status.h"

class KXAgent_Request_Handler_Base;

class KXAgent_CMAPI_Request : public KXAgent_Request {
public:
    // handler (not owned; may be null) must outlive the request.
    KXAgent_CMAPI_Request(KXAgent_Request_Handler_Base* handler, std::string request);
    ~KXAgent_CMAPI_Request() override;

    // The operation's status, or the parse status (no response then);
    // KXA_ST_INTERNAL without a handler or an operation.
    int32_t handle_request() override;
    // Answers with the operation's element name (or "ShutdownInProgress"),
    // status KXA_ST_SHUTTING_DOWN and message 74; when the agent ends for a
    // cause of its own (the thread manager's end status, such as
    // TBS_ST_VIEWDB_NEEDS_RECOVERY), that status, and its text after the
    // message. A document that does not parse gets nothing.
    void cancel_request() override;
    // Client requests are never merged with a queued one.
    bool is_equivalent(KXAgent_Request*) override { return false; }
    std::string describe() override { return request_; }

    // Builds the operation for the view's storage location (replacing one
    // built before): the factory's status; KXA_ST_INTERNAL without a handler.
    tbs_status_t parse_request();

private:
    KXAgent_Request_Handler_Base* handler_;
    std::string request_;
    std::unique_ptr<KXAgent_AbstractOp> operation_;
};

// Makes KXAgent_CMAPI_Request the request that client request handlers make
// of what they read (done once when the program starts).
void kxa_install_cmapi_requests();
