// Fuzzes the load rules of a "SetConfigSpec" request: the text of its
// "load-rules" element is split, checked and normalised. A kept rule is
// "load " and a scope with no comment that names a place of the view in its
// one spelling, and a refused text keeps no rule.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/kxagent_set_config_spec.h"
#include "lib/tavo/kesto_names.h"

namespace {

// The text as element content: markup escaped, bytes XML refuses dropped.
std::string as_content(const std::string& text) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        if (u >= 0x80) continue;
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    KXAgent_SetConfigSpec::get_one_scope(text);
    KXAgent_SetConfigSpec::sanitize_load_rules(text);

    const std::string request =
        "<SetConfigSpec version=\"1.0\" tx-id=\"1\"><element-rules>element * /main/LATEST"
        "</element-rules><load-rules>" +
        as_content(text) + "</load-rules></SetConfigSpec>";
    tbs_status_t status = 0;
    std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(request, "", &status));
    auto* set = dynamic_cast<KXAgent_SetConfigSpec*>(op.get());
    if (set == nullptr) return 0;
    set->parse_request();
    if (set->get_status() != 0) return 0;
    std::vector<std::string> rules;
    set->format_load_rules(rules);
    if (set->get_status() != 0) {
        assert(rules.empty());
        return 0;
    }
    for (const std::string& rule : rules) {
        assert(rule.compare(0, 5, "load ") == 0);
        const std::string scope = rule.substr(5);
        assert(scope.find('#') == std::string::npos);
        assert(kesto_check_place(scope) == 0);
    }
    return 0;
}
