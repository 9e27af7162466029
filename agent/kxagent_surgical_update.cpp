#include "agent/kxagent_surgical_update.h"

#include <vector>

#include "lib/agentcore/kxagent_trace.h"
#include "agent/kxagent_update.h"
#include "lib/kxadb/kxa_view_db.h"

tbs_status_t kxa_run_surgical_update(const std::string& path, const tbs_oid_t& scope, std::string& message) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Update", "surgical_update");
    // The listener needs the whole scope record: its root-parent oid tells
    // the VOB root apart, its generation stamps what is loaded.
    kesto_scope_t record{};
    tbs_oid_to_uuid(&scope, &record.scope_oid);
    std::vector<kesto_scope_t> scopes;
    KXAgent_View_db db("");
    if (db.get_scopes(0, &scopes) == 0) {
        for (const kesto_scope_t& candidate : scopes) {
            if (tbs_uuid_eq(&candidate.scope_oid, &record.scope_oid) != 0) {
                record = candidate;
                break;
            }
        }
    }
    KXAgent_Update update(record, path);
    update.do_surgical_update();
    const tbs_status_t status = update.get_status();
    trace.print(4, "Surgical update of %s: %d", path.c_str(), status);
    if (status != 0) message += update.get_status_message();
    return status;
}
