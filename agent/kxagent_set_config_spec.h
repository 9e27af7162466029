// "SetConfigSpec": gives the view new element and load rules. The load rules
// are checked and normalised, both sent to the remote server while the
// operation owns the view's update, the view's caches invalidated, what the
// server tells of the VOBs of new load rules fetched and checked, the
// element rules cached, the cached load-rule scopes brought in line (dropped
// ones only marked removed, for the next update to unload; new ones created),
// the new VOBs mounted and the new scopes looked up. A change refused after
// the server has answered is taken back whole: the view keeps its rules,
// scopes and mounts.
//
// A restore uses the same class without a request: restore_config_spec
// stores the server's element rules and makes the cached scopes equal to the
// scopes the server froze for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/kxagent_abstract_op.h"
#include "agent/kxagent_config_spec.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_status.h"

class VOB_mount_info;

class KXAgent_SetConfigSpec : public KXAgent_AbstractOp {
public:
    KXAgent_SetConfigSpec(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // For a restore: the server's element rules and frozen scopes, no request.
    KXAgent_SetConfigSpec(std::string elem_rules, std::vector<kesto_scope_t> frozen_scopes);
    ~KXAgent_SetConfigSpec() override;

    void process_request() override;
    // The conventions only.
    std::string& get_response(std::string& out) override;

    // The element rules and the frozen scopes into the view: 0, KXA_ST_NO_VIEW
    // without a view, KXA_ST_NO_OBJECT, the cache's status (its text appended),
    // the look-up status of an added scope (message 34 appended).
    tbs_status_t restore_config_spec();

    // ---- The steps, open to tests
    // The request's texts and force flag: m_status 0, or KXA_ST_BAD_REQUEST
    // with message 7.
    void parse_request();
    // The non-empty lines of the trimmed element-rules text, not trimmed one
    // by one.
    void format_element_rules(std::vector<std::string>& out) const;
    // "load <scope>" per non-empty line, scopes normalised: m_status 0;
    // KXA_ST_LOAD_RULE_COMMENT (message 122) for a "#"; KXA_ST_BAD_LOAD_RULE
    // for a ".." component (message 119) or two rules equal or nested (message
    // 107); refuse_named's TBS_ST_EINVAL for a scope that names no place in
    // its one spelling once normalised (kesto_check_place: none, "Automatic",
    // "proj/src", "/") or TBS_ST_ENAMETOOLONG for a name longer than the
    // driver holds, naming the scope as given. Nothing is kept on failure.
    void format_load_rules(std::vector<std::string>& out);
    // The text after a leading "load" keyword, trimmed; empty when the line
    // does not start with the keyword.
    static std::string get_one_scope(const std::string& rule);
    // Slashes for backslashes, no repeated slashes, no "." components.
    static std::string sanitize_load_rules(const std::string& scope);
    // The non-empty scopes of the rules.
    static void get_scopes(const std::vector<std::string>& rules, std::vector<std::string>& out);
    // Scopes to add and to remove against the cached scopes (exact match).
    void sort_load_rules(const std::vector<std::string>& scopes);

    int32_t get_force_update() const { return m_force_update; }
    const std::string& get_load_rules() const { return m_load_rules; }
    const std::vector<std::string>& get_scopes_to_add() const { return m_scopes_to_add; }
    const std::vector<std::string>& get_scopes_to_remove() const { return m_scopes_to_remove; }

private:
    // The whole operation once the request is parsed; m_status is the result.
    void set_config_spec();
    // The records of the server's VOB tags that are not mounted, each asked
    // of the server once (KXAgent_Mountvob::fetch_vob); a refusal leaves its
    // status and message, and the others are still asked.
    void fetch_vobs(std::vector<VOB_mount_info>& out);
    // Marks, adds, mounts and looks up, noting what it stored (m_marked,
    // m_added, m_mounted) for take_back.
    void handle_load_rules(const std::vector<VOB_mount_info>& to_mount);
    // Undoes what handle_load_rules stored and gives ".config_spec" back its
    // bytes as they were stored (rules).
    void take_back(const std::optional<std::string>& rules);
    void handle_load_scopes();
    // The server's tags of the load rules' VOBs with backslashes made
    // slashes; each that names no place in its one spelling
    // (KXAgent_Util::check_named) leaves its status in m_status, with a
    // message: the reply is refused before anything is stored or mounted.
    void refuse_vob_tags();
    // Mounts the VOB of each tag the server gave for the load rules (a
    // restore's: none).
    void mount_vobs();
    void get_metadata(const std::vector<std::string>& paths);
    void get_metadata(const std::vector<kesto_scope_t>& scopes);
    // m_config_spec for the view, made on first use: false with
    // KXA_ST_NO_OBJECT.
    bool make_cache();
    void append(int index, const char* a, const char* b = "");

    std::string m_elem_rules;
    std::string m_tesk_elem_rules;
    std::string m_load_rules;
    int32_t m_force_update = 0;
    std::vector<kesto_scope_t> m_frozen_scopes;
    std::vector<std::string> m_vob_tags;
    std::vector<std::string> m_scopes_to_add;
    std::vector<std::string> m_scopes_to_remove;
    std::vector<KXAgent_Marked_Scope> m_marked;
    std::vector<std::string> m_added;
    std::vector<std::string> m_mounted;
    std::unique_ptr<KXAgent_ConfigSpec> m_config_spec;
};

KXAgent_AbstractOp* kxa_make_setconfigspec(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                           const std::string& storage);
