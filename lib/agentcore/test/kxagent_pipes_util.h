// Test helpers of the client pipes: a running agent side (thread manager,
// connection handler, pipe root, view uuid) and client requests that parse
// their document and answer through the request handler, as the client
// requests of the agent do.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_conn_handler.h"
#include "lib/agentcore/kxagent_request_handler.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/xml/tv_xml_doc.h"

namespace kxagent_testing {

inline constexpr char k_view_uuid[] = "5f0c2a9e-7d41-4b6a-9c3e-2b8d1f6a0e47";

// What the client requests of the process did.
struct ClientRequestLog {
    std::mutex mu;
    std::map<std::string, Gate*> gates;  // requests with hold="<name>" wait here
    std::vector<tbs_status_t> send_statuses;
    std::vector<std::string> handled;  // request root names, in completion order
    int made = 0;
    int deleted = 0;
    int cancelled = 0;

    int count(int ClientRequestLog::*field) {
        std::lock_guard<std::mutex> hold(mu);
        return this->*field;
    }
    std::vector<tbs_status_t> statuses() {
        std::lock_guard<std::mutex> hold(mu);
        return send_statuses;
    }
};
ClientRequestLog& client_request_log();

// The document's root element is the request name. Answered with
// <Name><status-code>0</status-code><echo>text of <data></echo><size>n</size></Name>
// (the echo empty for a text above 64 bytes unless the attribute whole is
// "yes"), after the gate named by a hold attribute opens; cancelled with
// status 20026.
class TestClientRequest : public KXAgent_Request {
public:
    TestClientRequest(KXAgent_Request_Handler_Base* handler, std::string text);
    ~TestClientRequest() override;
    int32_t handle_request() override;
    void cancel_request() override;
    bool is_equivalent(KXAgent_Request*) override { return false; }
    std::string describe() override { return text_; }

private:
    KXAgent_Request_Handler_Base* handler_;
    std::string text_;
};

// Installs TestClientRequest as the client-request factory and the view uuid.
void install_test_client_requests();

// The tree of a document; null when it does not parse.
std::unique_ptr<TvXmlDoc> parse_document(const std::string& text);
// The status-code of a response document, or -1.
int response_status(const std::string& document);
// The root element's name of a document; empty when it does not parse.
std::string response_root(const std::string& document);
// Text of a child of the root element of a document; empty when absent.
std::string response_child(const std::string& document, const std::string& child);

// The agent's side of the pipes: the manager (pool of the given size, and
// the further kesto.conf lines of settings), a pipe root, the view uuid and a
// running connection handler.
class PipeAgent {
public:
    explicit PipeAgent(const char* pool = "3", bool start_conn_handler = true, const std::string& settings = "");
    ~PipeAgent();
    // Ends the agent: shutdown, then the connection handler's thread ends
    // after terminate has joined every thread.
    void stop();
    std::string view_dir() const { return root_.path() + "/" + k_view_uuid; }
    const std::string& root() const { return root_.path(); }
    KXAgent_Conn_Handler_Base* conn_handler() { return conn_; }

private:
    PoolHome home_;
    PipeRoot root_;
    KXAgent_Conn_Handler_Base* conn_ = nullptr;
    bool started_ = false;
    bool stopped_ = false;
};

// Kind and mode of a file (lstat): "socket 600", "dir 700", "missing".
std::string file_kind(const std::string& path);
// Every entry below dir, relative to it.
std::vector<std::string> tree(const std::string& dir);

}  // namespace kxagent_testing
