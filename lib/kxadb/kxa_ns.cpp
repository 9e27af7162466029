/*
 * Keeps one process-wide pointer to the services that the view database calls through, and defines
 * the answers given while none are installed. A caller asks kxa_ns() each time and gets either the
 * installed object or the static base object, so it needs no null check. The base methods fall
 * into three groups: the identity calls do real work, the lookups report that nothing was found,
 * and the calls that are handed a cached object panic.
 */
#include "lib/kxadb/kxa_ns.h"

#include <atomic>
#include <mutex>

#include "lib/ks/thread/pfm.h"

namespace {

// Installed by a static initializer of a library above, which may run
// before this file's: constinit, so that no later construction clears it;
// until then the base answers, made before any initializer runs too.
constinit kxa_ns_services base_services;
constinit std::atomic<kxa_ns_services*> installed{nullptr};

// No object exists without a name space: being handed one is a contradiction.
[[noreturn]] void no_name_space() { pfm_panic(__FILE__, __LINE__); }

}  // namespace

kxa_ns_services& kxa_ns() {
    // The acquire load pairs with the exchange in kxa_ns_install, so a thread that sees the new
    // pointer also sees the object behind it fully built.
    kxa_ns_services* s = installed.load(std::memory_order_acquire);
    return s != nullptr ? *s : base_services;
}

kxa_ns_services* kxa_ns_install(kxa_ns_services* services) {
    // Null comes back when the base object was answering; passing the returned value in again
    // restores the earlier state.
    return installed.exchange(services, std::memory_order_acq_rel);
}

tbs_status_t kxa_ns_services::fstat_set_my_creds(tbs_fstat_db_s* fstat) {
    credutl_sid_credentials_t creds{};
    const int rc = credutl_get_sid_credentials(&creds);
    // fstat is written only on success; after a failure its owner and group are as the caller left
    // them.
    if (rc == 0) {
        fstat->usid = creds.user;
        fstat->gsid = creds.group;
    }
    return rc;
}

const credutl_sid_credentials_t* kxa_ns_services::kxagent_my_creds() {
    static credutl_sid_credentials_t creds;
    static std::once_flag once;
    // Threads that arrive during the first fetch wait for it, and later calls get the same static
    // object, so the pointer stays good for the life of the process.
    std::call_once(once, [] {
        if (credutl_get_sid_credentials(&creds) != 0) {
            pfm_panic(__FILE__, __LINE__);
        }
    });
    return &creds;
}

obj_entry* kxa_ns_services::locate_activate_view_obj(view_vob*, uint32_t, const tbs_oid_t*, vob_mtype_t, uint32_t,
                                                     const tbs_fstat_db_s*, tbs_status_t* status) {
    // The status pointer is optional, the null result alone tells of the failure.
    if (status != nullptr) {
        *status = TBS_ST_ERR;
    }
    return nullptr;
}

obj_entry* kxa_ns_services::obj_2elem(obj_entry* obj) {
    // Null maps to null, so callers may chain these calls without a test; only a real pointer
    // panics.
    if (obj != nullptr) {
        no_name_space();
    }
    return nullptr;
}

obj_entry* kxa_ns_services::obj_2view_obj(obj_entry* obj) {
    if (obj != nullptr) {
        no_name_space();
    }
    return nullptr;
}

void kxa_ns_services::obj_free(obj_entry* obj) {
    if (obj != nullptr) {
        no_name_space();
    }
}

// From here to build_flags the argument is not looked at, so null panics too, unlike in obj_free.
uint32_t kxa_ns_services::obj_dbid(const obj_entry*) { no_name_space(); }
view_vob* kxa_ns_services::obj_vob(const obj_entry*) { no_name_space(); }
const tbs_oid_t* kxa_ns_services::obj_oid(const obj_entry*) { no_name_space(); }
vob_mtype_t kxa_ns_services::obj_mtype(const obj_entry*) { no_name_space(); }
void kxa_ns_services::obj_set_mtype(obj_entry*, vob_mtype_t) { no_name_space(); }
obj_entry* kxa_ns_services::obj_cover(const obj_entry*) { no_name_space(); }
const tbs_fstat_db_s* kxa_ns_services::obj_fstat(const obj_entry*) { no_name_space(); }
const tbs_uuid_t* kxa_ns_services::vob_uuid(const view_vob*) { no_name_space(); }
const char* kxa_ns_services::vob_host(const view_vob*) { no_name_space(); }
const char* kxa_ns_services::vob_path(const view_vob*) { no_name_space(); }
const char* kxa_ns_services::vob_tag(const view_vob*) { no_name_space(); }
uint32_t kxa_ns_services::vob_dbid(const view_vob*) { no_name_space(); }
void kxa_ns_services::vob_set_dbid(view_vob*, uint32_t) { no_name_space(); }
uint32_t kxa_ns_services::build_session(const view_build_rec*) { no_name_space(); }
uint32_t kxa_ns_services::build_flags(const view_build_rec*) { no_name_space(); }
