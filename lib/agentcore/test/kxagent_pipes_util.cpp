/*
 * Runs the agent's side of the pipes inside a test process and gives tests the means to inspect
 * answers and directories. PipeAgent installs a factory that turns request texts into
 * TestClientRequest objects; these parse their text, may wait at a gate, and answer through their
 * handler with a small XML document. What they did goes into one process-wide log guarded by its
 * mutex. Nothing here resets that log, so counts carry over between agents in the same process.
 */
#include "lib/agentcore/test/kxagent_pipes_util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <gtest/gtest.h>
#include <xercesc/sax/SAXParseException.hpp>

#include "lib/agentcore/kxagent_status.h"
#include "lib/xml/tv_xml_doc.h"
#include "lib/xml/tv_xml_parser.h"

namespace kxagent_testing {

ClientRequestLog& client_request_log() {
    static ClientRequestLog log;
    return log;
}

namespace {

std::string answer(const std::string& root, int status, const std::string& message, const std::string& echo,
                   size_t size) {
    TvXmlDoc doc;
    // The root is empty when cancel_request could not parse its text; the answer still needs an
    // element name then.
    if (doc.create_root_elem(root.empty() ? "ShutdownInProgress" : root) != 0) return "";
    doc.add_text_elem("status-code", std::to_string(status));
    if (!message.empty()) doc.add_text_elem("status-message", message);
    doc.add_text_elem("echo", echo);
    doc.add_text_elem("size", std::to_string(size));
    std::string out;
    doc.to_string(out);
    return out;
}

}  // namespace

std::unique_ptr<TvXmlDoc> parse_document(const std::string& text) {
    try {
        TvXmlParser parser;
        return parser.parse_string(text);
    } catch (const xercesc::SAXParseException&) {
        return nullptr;
    }
}

TestClientRequest::TestClientRequest(KXAgent_Request_Handler_Base* handler, std::string text)
    : KXAgent_Request(KXA_REQUEST_FOREGROUND), handler_(handler), text_(std::move(text)) {
    // Paired with the decrement in the destructor, so the handler counts this request as
    // outstanding for its whole life.
    handler_->increment_outstanding();
    std::lock_guard<std::mutex> hold(client_request_log().mu);
    ++client_request_log().made;
}

TestClientRequest::~TestClientRequest() {
    {
        // Counted before the decrement, so a thread that sees the outstanding count drop also
        // finds this deletion in the log. The inner scope frees the mutex before the handler is
        // called.
        std::lock_guard<std::mutex> hold(client_request_log().mu);
        ++client_request_log().deleted;
    }
    handler_->decrement_outstanding();
}

int32_t TestClientRequest::handle_request() {
    std::unique_ptr<TvXmlDoc> doc = parse_document(text_);
    TvXmlElem* root = doc ? doc->get_root_elem() : nullptr;
    if (root == nullptr) {
        // An unparsable request leaves a send status but no entry in handled.
        tbs_status_t status = handler_->send_response(answer("Unparsable", KXA_ST_BAD_REQUEST, "", "", 0));
        std::lock_guard<std::mutex> hold(client_request_log().mu);
        client_request_log().send_statuses.push_back(status);
        return KXA_ST_BAD_REQUEST;
    }
    std::string name = root->get_name();
    std::string hold_name = root->get_attr("hold");
    if (!hold_name.empty()) {
        Gate* gate;
        {
            std::lock_guard<std::mutex> hold(client_request_log().mu);
            // A name without a registered gate yields null and the request does not wait, so a
            // test must register its gate before sending. The mutex is released before the wait;
            // otherwise a held request would block every other user of the log.
            gate = client_request_log().gates[hold_name];
        }
        if (gate != nullptr) gate->wait();
    }
    std::string data = tv_xml_get_child_text(root, "data");
    // A text of 64 bytes comes back in full; one of 65 gives an empty echo with size 65, unless
    // whole is "yes".
    const bool echoed = data.size() <= 64 || root->get_attr("whole") == "yes";
    tbs_status_t status = handler_->send_response(answer(name, 0, "", echoed ? data : "", data.size()));
    // Logged after the answer is sent, so a client that has just read it may not find the entry
    // yet; tests should wait for it.
    std::lock_guard<std::mutex> hold(client_request_log().mu);
    client_request_log().send_statuses.push_back(status);
    client_request_log().handled.push_back(name);
    return 0;
}

void TestClientRequest::cancel_request() {
    std::unique_ptr<TvXmlDoc> doc = parse_document(text_);
    TvXmlElem* root = doc ? doc->get_root_elem() : nullptr;
    // Counted before the answer leaves: a client that has read it may look
    // at the count at once.
    {
        std::lock_guard<std::mutex> hold(client_request_log().mu);
        ++client_request_log().cancelled;
    }
    tbs_status_t status =
        handler_->send_response(answer(root != nullptr ? root->get_name() : "", KXA_ST_SHUTTING_DOWN,
                                       "kesto_agent is shutting down; no new requests can be processed.\n", "", 0));
    std::lock_guard<std::mutex> hold(client_request_log().mu);
    client_request_log().send_statuses.push_back(status);
}

void install_test_client_requests() {
    KXAgent_Request_Handler_Base::set_request_factory(
        [](KXAgent_Request_Handler_Base* handler, const std::string& text) -> KXAgent_Request* {
            return new TestClientRequest(handler, text);
        });
    KXAgent_Conn_Handler_Base::set_view_uuid_proc([](KXAgent_View*) { return std::string(k_view_uuid); });
}

int response_status(const std::string& document) {
    std::string text = response_child(document, "status-code");
    // -1 covers a document that does not parse as well as one without a status-code.
    return text.empty() ? -1 : atoi(text.c_str());
}

std::string response_root(const std::string& document) {
    std::unique_ptr<TvXmlDoc> doc = parse_document(document);
    return doc && doc->get_root_elem() != nullptr ? doc->get_root_elem()->get_name() : "";
}

std::string response_child(const std::string& document, const std::string& child) {
    std::unique_ptr<TvXmlDoc> doc = parse_document(document);
    if (!doc || doc->get_root_elem() == nullptr) return "";
    return tv_xml_get_child_text(doc->get_root_elem(), child);
}

// The members home_ and root_ are constructed before this body runs, so the configuration and the
// pipe directory variable are in place when the manager initializes.
PipeAgent::PipeAgent(const char* pool, bool start_conn_handler, const std::string& settings) : home_(pool, settings) {
    install_test_client_requests();
    EXPECT_EQ(KXAgent_Thread_Manager_Base::get_instance()->initialize(), 0);
    if (!start_conn_handler) return;
    conn_ = KXAgent_Conn_Handler_Base::create_conn_handler(nullptr);
    EXPECT_NE(conn_, nullptr);
    started_ = conn_ != nullptr && conn_->start() == 0;
    EXPECT_TRUE(started_);
}

// Runs once; the destructor calls it again without effect after an explicit stop.
void PipeAgent::stop() {
    if (stopped_) return;
    stopped_ = true;
    KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::get_instance();
    // Must come before the join, which waits for the connection handler's run to end.
    manager->set_should_exit();
    if (started_) {
        conn_->join();  // its run ended with terminate
    } else {
        // With no handler running, nothing else would call terminate, so it is done here.
        manager->terminate();
    }
    delete conn_;
    conn_ = nullptr;
}

PipeAgent::~PipeAgent() { stop(); }

std::string file_kind(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link is reported as "link" whatever it points to.
    if (lstat(path.c_str(), &st) != 0) return "missing";
    char mode[8];
    // The mask keeps the permission, set-id and sticky bits: mode 01777 prints as "1777", at most
    // four digits.
    snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    const char* kind = S_ISSOCK(st.st_mode)  ? "socket"
                       : S_ISDIR(st.st_mode) ? "dir"
                       : S_ISLNK(st.st_mode) ? "link"
                                             : "file";
    return std::string(kind) + " " + mode;
}

namespace {
// Adds entries depth first, with rel as the prefix: file "b" in subdirectory "a" becomes "a/b". A
// directory that cannot be opened adds nothing below its own name.
void collect(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string name = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        out.push_back(name);
        if (e->d_type == DT_DIR) collect(dir + "/" + e->d_name, name, out);
    }
    closedir(d);
}
}  // namespace

std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    collect(dir, "", out);
    // readdir gives no fixed order; sorting lets tests compare against a literal list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kxagent_testing
