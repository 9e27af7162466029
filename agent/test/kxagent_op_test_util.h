// Test helpers of the client operations: an operation class standing in for
// the real operations (validates its root, answers by the conventions) with
// its fields open to the test, and readings of response documents.
#pragma once

#include <memory>
#include <string>

#include "agent/kxagent_abstract_op.h"

namespace kxagent_op_testing {

// An operation that accepts versions up to version and reads "tx-id" unless
// it is a start-up request (MkView, StartView: no "tx-id" in the response
// either). Its process_request validates the root and, when a test set one,
// runs body.
class TestOp : public KXAgent_AbstractOp {
public:
    TestOp(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const char* version, bool start_up);
    // An operation without a document, as operations make internally.
    TestOp();

    void process_request() override;
    std::string& get_response(std::string& out) override;

    // Set by process_request: the validated root (null when refused).
    TvXmlElem* root = nullptr;
    // Run after a successful validation.
    static void (*body)(TestOp* op);

    using KXAgent_AbstractOp::m_leaf;
    using KXAgent_AbstractOp::m_new_leaves;
    using KXAgent_AbstractOp::m_obj_path;
    using KXAgent_AbstractOp::m_obj_vob_uuid;
    using KXAgent_AbstractOp::m_obj_vstat;
    using KXAgent_AbstractOp::m_parent_dir;
    using KXAgent_AbstractOp::m_parent_path;
    using KXAgent_AbstractOp::m_parent_vob_uuid;
    using KXAgent_AbstractOp::m_parent_vstat;
    using KXAgent_AbstractOp::m_path;
    using KXAgent_AbstractOp::m_removed_leaves;
    using KXAgent_AbstractOp::m_removed_load_rules;
    using KXAgent_AbstractOp::m_request_version;
    using KXAgent_AbstractOp::m_status;
    using KXAgent_AbstractOp::m_status_message;
    using KXAgent_AbstractOp::m_tx_id;

private:
    bool start_up_;
};

// Installs TestOp as the operation of "Checkout" (version "1"), "Uncheckout"
// ("2"), "SetConfigSpec" ("1.0"), "MkView" and "StartView" ("1", start-up);
// uninstall puts the table back.
void install_test_ops();
void uninstall_test_ops();

// The factory, process_request and get_response of a request text: the
// response, with the operation's status in *status (the factory's status
// and an empty response when it built nothing).
std::string run_request(const std::string& request, int* status);

// Readings of a response document; empty, or -1, when it does not parse.
std::string root_of(const std::string& document);
std::string attr_of(const std::string& document, const std::string& name);
bool has_attr(const std::string& document, const std::string& name);
std::string child_of(const std::string& document, const std::string& name);
// Names of the root's children, in order, joined by ",".
std::string children_of(const std::string& document);

// Message 7, "Parse error in \"<text>\".\n".
std::string parse_error(const std::string& text);

}  // namespace kxagent_op_testing
