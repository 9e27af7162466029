// "GetConfigSpec": the view's config spec for a client. The element rules
// come from the remote server while the agent is online (refreshing the
// cached copy) and from the cache while it is offline; the load rules
// always come from the cached load-rule scopes.
//
// get_server_cspec also fills the cache of a new view: the view's creation
// builds the operation for the view without a request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/kxagent_abstract_op.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_status.h"

class KXAgent_ConfigSpec;

class KXAgent_GetConfigSpec : public KXAgent_AbstractOp {
public:
    KXAgent_GetConfigSpec(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // Bound to view, without a request document.
    explicit KXAgent_GetConfigSpec(KXAgent_View* view);
    ~KXAgent_GetConfigSpec() override;

    void process_request() override;
    // The conventions, then "element-rules", "tesk-element-rules" and
    // "load-rules" ("load <path>\n" per cached scope), always present.
    std::string& get_response(std::string& out) override;

    // The view's config spec from the server into the operation's rules and
    // into the cache files of cache: 0; the remote failure (KXA_ST_TRANSPORT,
    // KXA_ST_SERVER_FAILURE, texts appended to the status message); the cache's
    // failure to store the element rules (its error text appended).
    tbs_status_t get_server_cspec(KXAgent_ConfigSpec& cache);

    const std::string& get_elem_rules() const { return m_elem_rules; }
    const std::string& get_tesk_elem_rules() const { return m_tesk_elem_rules; }
    const std::vector<kesto_scope_t>& get_load_scopes() const { return m_load_scopes; }

private:
    std::string m_elem_rules;
    std::string m_tesk_elem_rules;
    std::vector<kesto_scope_t> m_load_scopes;
};

KXAgent_AbstractOp* kxa_make_getconfigspec(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                           const std::string& storage);
