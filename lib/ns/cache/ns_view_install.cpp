// Installs, when the program starts, what the view object of the agent core
// needs from above it: the name-space caches and the view database.
#include <new>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/cache/ns_obj.h"

// The library's link options name this symbol, so every program that links
// the name space holds this file and runs its installation.
extern "C" const int orvel_ns_view_install = 1;

namespace {

class view_services : public KXAgent_View_Services {
public:
    tbs_status_t cache_init() override { return ::cache_init(); }
    tbs_status_t cache_set_size(uint32_t size, bool raise) override { return ::ns_cache_set_size(size, raise ? 1 : 0); }
    tbs_status_t start_db(const std::string& storage, const std::string& /*uuid_text*/, KXAgent_View_db** db) override {
        *db = new (std::nothrow) KXAgent_View_db(storage);
        if (*db == nullptr) return KXA_ST_NO_OBJECT;
        return (*db)->start_db();
    }
    void close_db(KXAgent_View_db* db) override {
        (void)db->close_db();
        delete db;
    }
    tbs_status_t create_vns_view(const tbs_uuid_t& uuid, uint32_t gn) override {
        return kesto_db_create_vns_view(&uuid, gn);
    }
    tbs_status_t get_vns_view_gn(uint32_t* gn) override { return kesto_db_get_vns_view_gn(gn); }
};

view_services services;

[[maybe_unused]] const bool installed = (kxa_view_services_install(&services), true);

}  // namespace
