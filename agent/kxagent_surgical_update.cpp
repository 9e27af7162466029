#include "agent/kxagent_surgical_update.h"

#include "agent/core/kxagent_trace.h"

tbs_status_t kxa_run_surgical_update(const std::string& path, const tbs_oid_t& scope, std::string& message) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Update", "surgical_update");
    (void)scope;
    (void)message;
    trace.print(4, "Nothing to update below %s", path.c_str());
    return 0;
}
