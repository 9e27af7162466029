#include "agent/test/kxagent_op_test_util.h"

#include <utility>

#include "agent/testing/agent_testing.h"
#include "lib/agentcore/test/kxagent_pipes_util.h"

namespace kxagent_op_testing {

void (*TestOp::body)(TestOp* op) = nullptr;

TestOp::TestOp(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const char* version, bool start_up)
    : KXAgent_AbstractOp(request, std::move(doc)), start_up_(start_up) {
    m_op_version = version;
}

TestOp::TestOp() : start_up_(false) { m_op_version = "1"; }

// The hook runs only when the request parsed, so it can rely on root being set.
void TestOp::process_request() {
    root = parse_validate_request(start_up_ ? 0 : 1);
    if (root != nullptr && body != nullptr) body(this);
}

std::string& TestOp::get_response(std::string& out) {
    TvXmlDoc doc;
    begin_response(doc, !start_up_);
    return finish_response(doc, out);
}

namespace {

// Version and start-up flag are template arguments, so each pairing is a plain function that fits
// the maker table. The storage argument is not used.
template <const char* Version, bool StartUp>
KXAgent_AbstractOp* make(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new TestOp(request, std::move(doc), Version, StartUp);
}

// Named arrays because a string literal cannot be a template argument.
constexpr char k_v1[] = "1";
constexpr char k_v2[] = "2";
constexpr char k_v10[] = "1.0";

using kxagent_testing::parse_document;

TvXmlElem* root_elem(const std::unique_ptr<TvXmlDoc>& doc) { return doc ? doc->get_root_elem() : nullptr; }

}  // namespace

void install_test_ops() {
    agent_testing::set_maker_for_test("Checkout", make<k_v1, false>);
    agent_testing::set_maker_for_test("Uncheckout", make<k_v2, false>);
    agent_testing::set_maker_for_test("SetConfigSpec", make<k_v10, false>);
    agent_testing::set_maker_for_test("MkView", make<k_v1, true>);
    agent_testing::set_maker_for_test("StartView", make<k_v1, true>);
}

void uninstall_test_ops() {
    for (const char* name : {"Checkout", "Uncheckout", "SetConfigSpec", "MkView", "StartView"})
        agent_testing::set_maker_for_test(name, nullptr);
    TestOp::body = nullptr;
}

std::string run_request(const std::string& request, int* status) {
    tbs_status_t made = 0;
    std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(request, "/nowhere", &made));
    std::string response;
    // When no handler is made, the caller gets the creation status and an empty response.
    if (!op) {
        *status = made;
        return response;
    }
    op->process_request();
    op->get_response(response);
    *status = op->get_status();
    return response;
}

std::string root_of(const std::string& document) {
    auto doc = parse_document(document);
    TvXmlElem* root = root_elem(doc);
    return root != nullptr ? root->get_name() : "";
}

std::string attr_of(const std::string& document, const std::string& name) {
    auto doc = parse_document(document);
    TvXmlElem* root = root_elem(doc);
    return root != nullptr ? root->get_attr(name) : "";
}

bool has_attr(const std::string& document, const std::string& name) {
    // The tree keeps no record of an attribute that is present but empty, so
    // look at the text: attribute names are not escaped.
    auto doc = parse_document(document);
    if (root_elem(doc) == nullptr) return false;
    // The search starts at the root tag, so the ">" of an XML declaration before it is not taken
    // for the end.
    size_t end = document.find('>', document.find("<" + root_of(document)));
    std::string head = document.substr(0, end);
    // The leading space keeps "id" from matching inside "tx-id=".
    return head.find(" " + name + "=") != std::string::npos;
}

std::string child_of(const std::string& document, const std::string& name) {
    auto doc = parse_document(document);
    return tv_xml_get_child_text(root_elem(doc), name);
}

// Names come in document order, so a comparison checks order as well as presence.
std::string children_of(const std::string& document) {
    auto doc = parse_document(document);
    TvXmlElem* root = root_elem(doc);
    std::string names;
    if (root == nullptr) return names;
    for (TvXmlElem* child : root->get_children()) {
        if (!names.empty()) names += ",";
        names += child->get_name();
    }
    return names;
}

std::string parse_error(const std::string& text) { return "Parse error in \"" + text + "\".\n"; }

}  // namespace kxagent_op_testing
