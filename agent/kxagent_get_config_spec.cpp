// The config spec for a client, from the remote server or the view's cache.
#include "agent/kxagent_get_config_spec.h"

#include <new>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "agent/kxagent_config_spec.h"
#include "lib/qclient/qclient_configspec.h"

namespace {

// Answers a client with the view's element rules and load rules, and renews the cached element
// rules on the way. process_request binds the view, fills the rule members from the cache or
// through get_server_cspec, and then reads the load scopes. get_response only formats what those
// members hold, so it has to run afterwards. get_server_cspec can also be called by itself on an
// operation built for a view, and writes to the same members.
const char k_get_config_spec_class[] = "KXAgent_GetConfigSpec";

constexpr char k_view_type_tesk[] = "tesk";

}  // namespace

KXAgent_GetConfigSpec::KXAgent_GetConfigSpec(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

KXAgent_GetConfigSpec::KXAgent_GetConfigSpec(KXAgent_View* view) {
    m_op_version = "1";
    m_view = view;
}

KXAgent_GetConfigSpec::~KXAgent_GetConfigSpec() = default;

void KXAgent_GetConfigSpec::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_get_config_spec_class, "process_request");
    if (parse_validate_request(1) == nullptr) {
        trace.print(4, "parse_request error");
        return;
    }
    // Whatever status get_view gives, the client is told KXA_ST_NO_VIEW. From here on m_view is
    // used without a further test.
    if (get_view() != 0) {
        m_status = KXA_ST_NO_VIEW;
        trace.print(4, "get_view error");
        return;
    }
    KXAgent_ConfigSpec cache(m_view->get_storage_location());
    if (!KXAgent_Server::is_online()) {
        trace.print(4, "Calling get_cached_elem_rules");
        tbs_status_t status = 0;
        // The tesk rules are read first, and only for a view of that type. If that read fails, the
        // element rules are not read either: the two count as one miss.
        if (m_view->get_view_type() == k_view_type_tesk) status = cache.get_cached_tesk_elem_rules(m_tesk_elem_rules);
        if (status == 0) status = cache.get_cached_elem_rules(m_elem_rules);
        if (status != 0) {
            // A cache miss is no error: the server is asked once online.
            trace.print(4, "Need to ask the server");
            m_status = 0;
        }
    }
    // Read again: a Connect on another thread may have set it meanwhile.
    if (KXAgent_Server::is_online()) {
        // Both sets are emptied because get_server_cspec assigns them only after a successful
        // call. A server failure is thus answered with empty rules, not with those just read from
        // the cache.
        m_elem_rules.clear();
        m_tesk_elem_rules.clear();
        m_status = get_server_cspec(cache);
    }
    trace.print(4, "Status from getting element rules %d", m_status);
    if (m_status == 0) {
        trace.print(4, "Getting cached load rules");
        if (tbs_status_t status = cache.get_cached_load_scopes(m_load_scopes); status != 0) {
            m_status = status;
            std::string text;
            m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_LOAD_RULES_CACHE);
        }
    }
}

tbs_status_t KXAgent_GetConfigSpec::get_server_cspec(KXAgent_ConfigSpec& cache) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_get_config_spec_class, "get_server_cspec");
    // A view given at construction or already found by process_request is kept; get_view runs only
    // when there is neither.
    if (m_view == nullptr && get_view() != 0) return KXA_ST_NO_VIEW;
    trace.print(4, "Calling Get_ConfigSpec");
    Get_ConfigSpec command(m_view->get_view_uuid_s());
    command.run();
    tbs_status_t server_status = 0;
    tbs_status_t status = command.check_rpc_status(KXAgent_Log::get_instance(m_view->get_storage_location()),
                                                   m_status_message, &server_status);
    trace.print(4, "Returning from wan request %d", status);
    if (status != 0) return status;
    // The members are filled before the cache is written, so when the save fails its status is
    // returned although the server's rules are already held here.
    m_tesk_elem_rules = command.get_tesk_elem_rules();
    m_elem_rules = command.get_elem_rules();
    trace.print(5, "Element rules = [%s]", m_elem_rules.c_str());
    status = cache.save_elem_rules(m_elem_rules);
    if (status == 0) {
        trace.print(5, "TESK element rules = [%s]", m_tesk_elem_rules.c_str());
        cache.save_tesk_elem_rules(m_tesk_elem_rules);
    } else {
        m_status_message += cache.get_error_text();
    }
    return status;
}

std::string& KXAgent_GetConfigSpec::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_get_config_spec_class, "get_response");
    std::string load_rules;
    // Scopes with the paths /a and /b give the two lines "load /a" and "load /b". Without scopes
    // the text stays empty.
    for (const kesto_scope_t& scope : m_load_scopes) {
        load_rules += "load ";
        load_rules += scope.path;
        load_rules += "\n";
    }
    TvXmlDoc doc;
    begin_response(doc);
    doc.add_text_elem("element-rules", m_elem_rules);
    doc.add_text_elem("tesk-element-rules", m_tesk_elem_rules);
    doc.add_text_elem("load-rules", load_rules);
    return finish_response(doc, out);
}

KXAgent_AbstractOp* kxa_make_getconfigspec(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                           const std::string&) {
    // Null when the allocation fails, so the caller must test the result before using it.
    return new (std::nothrow) KXAgent_GetConfigSpec(request, std::move(doc));
}
