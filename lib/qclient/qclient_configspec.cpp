// The config-spec commands.
#include "lib/qclient/qclient_configspec.h"

#include <algorithm>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"

namespace {

// Both commands follow one course: the request side refuses a nil view uuid before it marshals any
// argument, and the reply side hands reply_loop a callback that gets each part id and returns 0 to
// go on or a status to end the reply. What the parts carry gathers in the command object's own
// fields, which nothing here clears, so an object holds the results of one run only. Part ids that
// a callback does not know are passed over and are no error.
const char k_get_rpc[] = "Kesto_Torv::getconfigspec_rpc";
const char k_set_rpc[] = "Kesto_Torv::setconfigspec_rpc";

// Message 19: more parts of that id than the command gathers.
std::string too_many(const char* part_id, size_t bound) {
    std::string words;
    return KXAgent_Util::format(words, _qclient_client_msg_table_adr(), QCLIENT_MSG_TOO_MANY_PARTS,
                                static_cast<long long>(bound), part_id);
}

}  // namespace

// ---- Get_ConfigSpec --------------------------------------------------------------

Get_ConfigSpec::Get_ConfigSpec(const tbs_uuid_t& view_uuid, bool freeze_load_scopes)
    : QClient_Abstract_Cmd(k_get_rpc, 1), view_uuid_(view_uuid), freeze_load_scopes_(freeze_load_scopes) {}

tbs_status_t Get_ConfigSpec::marshal_request(QClient_Request_Args&) {
    if (tbs_status_t status = check_view_uuid(view_uuid_); status != 0) return status;
    marshal_arg("ViewUuid", view_uuid_);
    marshal_arg("FreezeLoadScopes", freeze_load_scopes_);
    return 0;
}

// The three rule texts share one table-driven path, while frozen scopes are decoded one record to
// a part. Whatever was gathered before a failing part stays in the fields, so the status must be
// checked before the getters are used.
tbs_status_t Get_ConfigSpec::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Get_Configspec", "unmarshal_response");
    tbs_status_t result = reply_loop([this, &trace](const std::string& part_id) -> tbs_status_t {
        struct Text_Part {
            const char* id;
            std::string* text;
            const char* what;
        } texts[] = {
            {"CspecElementRules", &elem_rules_, "elem rules"},
            {"CspecTeskElementRules", &tesk_elem_rules_, "TESK elem rules"},
            {"CspecLoadRules", &load_rules_, "load rules"},
        };
        // A part that cannot be read ends the reply: a "Status" part after it
        // would make a config spec without it a success.
        for (const Text_Part& part : texts) {
            // A part that matches the table returns from inside the loop, so the scope branch
            // below sees only other ids.
            if (part_id != part.id) continue;
            std::string body;
            tbs_status_t status = parse_content_text(&body);
            trace.print(4, "Got %s of len %d", part.what, static_cast<int>(body.size()));
            if (status != 0) return status;
            // Each part within its bound, many would still add up.
            if (part.text->size() + body.size() > static_cast<size_t>(QCLIENT_RULES_PART_MAX)) {
                std::string words;
                return fail_reply(KXAgent_Util::format(words, _qclient_client_msg_table_adr(),
                                                       QCLIENT_MSG_PARTS_TOO_LARGE, part.id,
                                                       static_cast<long long>(QCLIENT_RULES_PART_MAX)));
            }
            // Each body goes in front of what is already held, so the text ends up in the reverse
            // of reply order: parts "B" then "A" give "AB". Appending would change the order of
            // the rules.
            part.text->insert(0, body);
            return 0;
        }
        if (part_id == "CspecFrzLoadScopes") {
            // Tested before the body is read. The list grows by one at a time, so equality is
            // enough to keep it at QCLIENT_LIST_MAX entries at most.
            if (frozen_load_scopes_.size() == QCLIENT_LIST_MAX)
                return fail_reply(too_many("CspecFrzLoadScopes", QCLIENT_LIST_MAX));
            std::string body;
            tbs_status_t status = parse_content_text(&body);
            trace.print(4, "Got freeze load scopes of len %d", static_cast<int>(body.size()));
            kesto_scope_t scope{};
            // Decoding waits for a body that was read, and the push waits for both, so the list
            // holds no half-decoded scope.
            if (status == 0) status = decode_record(kesto_scope_decode, body, &scope);
            if (status == 0) frozen_load_scopes_.push_back(scope);
            return status;
        }
        return 0;
    });
    // The full rule texts are traced only once the reader has come to the end of the document; a
    // reply that ended early leaves just the lengths traced above.
    if (get_reader().is_end_of_doc()) {
        trace.print(5, "Element rules = [%s]", elem_rules_.c_str());
        trace.print(5, "TESK element rules = [%s]", tesk_elem_rules_.c_str());
    }
    return result;
}

// ---- Set_ConfigSpec --------------------------------------------------------------

Set_ConfigSpec::Set_ConfigSpec(const tbs_uuid_t& view_uuid, const std::vector<std::string>& element_rules,
                               const std::vector<std::string>& load_rules, int32_t force_update)
    : QClient_Abstract_Cmd(k_set_rpc, 1),
      view_uuid_(view_uuid),
      element_rules_(element_rules),
      load_rules_(load_rules),
      force_update_(force_update) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Set_ConfigSpec", "ctor");
    trace.print(4, "force update = %d", force_update_);
}

tbs_status_t Set_ConfigSpec::marshal_request(QClient_Request_Args&) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Set_ConfigSpec", "marshal_request");
    if (tbs_status_t status = check_view_uuid(view_uuid_); status != 0) return status;
    if (trace.should_trace(4)) {
        trace.print(4, "Calling Set_ConfigSpec with force= %d", force_update_);
        for (size_t i = 0; i < element_rules_.size(); ++i)
            trace.print(4, "Elem rule[%d] = %s", static_cast<int>(i), element_rules_[i].c_str());
        for (size_t i = 0; i < load_rules_.size(); ++i)
            trace.print(4, "Load rule[%d] = %s", static_cast<int>(i), load_rules_[i].c_str());
    }
    marshal_arg("ViewUuid", view_uuid_);
    // Each count goes out ahead of its rules. Two element rules and no load rule give NumElemRules
    // 2, ElemRule, ElemRule, NumLoadRules 0, ForceUpdate.
    marshal_arg("NumElemRules", static_cast<uint32_t>(element_rules_.size()));
    for (const std::string& rule : element_rules_) marshal_arg("ElemRule", rule);
    marshal_arg("NumLoadRules", static_cast<uint32_t>(load_rules_.size()));
    for (const std::string& rule : load_rules_) marshal_arg("LoadRule", rule);
    marshal_arg("ForceUpdate", force_update_ != 0);
    return 0;
}

tbs_status_t Set_ConfigSpec::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Set_ConfigSpec", "unmarshal_response");
    return reply_loop([this](const std::string& part_id) -> tbs_status_t {
        if (part_id == "LoadRuleVobTag") {
            // One per load rule: never fewer allowed than the rules sent.
            const size_t bound = std::max(QCLIENT_LIST_MAX, load_rules_.size());
            if (load_rule_vob_tags_.size() == bound) return fail_reply(too_many("LoadRuleVobTag", bound));
            load_rule_vob_tags_.push_back(get_part_header("VobTag"));
        } else if (part_id == "ViewInfo") {
            // Both generations are read into locals and copied together with the flag, so the
            // public fields change as a set. The flag tells a generation of 0 from a reply without
            // "ViewInfo".
            uint32_t operation_gn = 0;
            uint32_t gn = 0;
            unmarshal_item("CurrentOperationGN", &operation_gn);
            unmarshal_item("ViewGN", &gn);
            current_operation_gn = operation_gn;
            view_gn = gn;
            view_info_received = 1;
        }
        return 0;
    });
}
