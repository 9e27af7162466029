// The config-spec commands: the view's element rules, tesk element rules and
// load rules as the remote server holds them, with the load scopes frozen
// for the view when asked (Get_ConfigSpec); new element and load rules, with
// the VOB of each load rule and, when the server moved the view on, its new
// generations (Set_ConfigSpec).
//
// Use: construct, run, check_rpc_status, read the results; a command runs
// once, on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/qclient/qclient_cmd.h"
#include "lib/tavo/kesto_xdr.h"

class Get_ConfigSpec : public QClient_Abstract_Cmd {
public:
    explicit Get_ConfigSpec(const tbs_uuid_t& view_uuid, bool freeze_load_scopes = false);

    // "ViewUuid", "FreezeLoadScopes"; a nil view uuid: QCLIENT_ST_NIL_UUID and
    // nothing.
    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    // A body that cannot be read (QCLIENT_ST_BAD_LENGTH, QCLIENT_ST_NO_MEMORY)
    // or a frozen scope that does not decode (TBS_ST_ERR) ends the reply with
    // that status; rules of a kind past QCLIENT_RULES_PART_MAX in all, or
    // frozen scopes past QCLIENT_LIST_MAX, end it with QCLIENT_ST_INCOMPLETE
    // (messages 18, 19).
    tbs_status_t unmarshal_response() override;

    std::string get_elem_rules() const { return elem_rules_; }
    std::string get_tesk_elem_rules() const { return tesk_elem_rules_; }
    std::string get_load_rules() const { return load_rules_; }
    std::vector<kesto_scope_t> get_frozen_load_scopes() const { return frozen_load_scopes_; }

private:
    tbs_uuid_t view_uuid_;
    std::string elem_rules_;
    std::string tesk_elem_rules_;
    std::string load_rules_;
    bool freeze_load_scopes_;
    std::vector<kesto_scope_t> frozen_load_scopes_;
};

class Set_ConfigSpec : public QClient_Abstract_Cmd {
public:
    Set_ConfigSpec(const tbs_uuid_t& view_uuid, const std::vector<std::string>& element_rules,
                   const std::vector<std::string>& load_rules, int32_t force_update);

    // "ViewUuid", "NumElemRules", one "ElemRule" per rule, "NumLoadRules", one
    // "LoadRule" per rule, "ForceUpdate"; a nil view uuid: QCLIENT_ST_NIL_UUID
    // and nothing. A line feed in a rule goes out as "%0A".
    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    // "LoadRuleVobTag" parts add their "VobTag" in reply order, more than
    // QCLIENT_LIST_MAX (or the load rules sent, when more) ending the reply
    // with QCLIENT_ST_INCOMPLETE (message 19); "ViewInfo"
    // gives both generations, or ends the reply (QCLIENT_ST_INCOMPLETE) when
    // either is no number.
    tbs_status_t unmarshal_response() override;

    std::vector<std::string> get_load_rule_vob_tags() const { return load_rule_vob_tags_; }

    // Results, read directly: set only from a whole "ViewInfo" part.
    uint32_t current_operation_gn = 0;
    uint32_t view_gn = 0;
    int32_t view_info_received = 0;

private:
    tbs_uuid_t view_uuid_;
    std::vector<std::string> element_rules_;
    std::vector<std::string> load_rules_;
    std::vector<std::string> load_rule_vob_tags_;
    int32_t force_update_;
};
