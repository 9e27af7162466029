// Hijacked files, checkouts and the state of view-private names, as the name
// space and the client requests set, read and clear them. A hijack is kept
// on the name in the view-private cover of the file's directory: the hijack
// mark in its state word and the oids of the version it replaced.
//
// Each operation runs its own transactions (kxa_db.h); callers hold the
// name-space lock. Failures are printed from the utilities message table
// except where a function says silent.
#pragma once

#include <cstdint>

#include "lib/kxadb/kxa_db_find.h"
#include "lib/kxadb/kxa_ns.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// Name-state bits (the name space gives them their meaning).
inline constexpr uint32_t KXA_STATE_HIJACK = 0x200000;
inline constexpr uint32_t KXA_STATE_WHITEOUT = 0x800;
inline constexpr uint32_t KXA_STATE_WHITEOUT2 = 0x20;
// The bits kesto_db_state_set stores.
inline constexpr uint32_t KXA_STATE_STORED = 0x201c20;

// Records the hijack of name in dir (the vstat's object and element oids),
// creating dir's cover first when it has none.
tbs_status_t kesto_db_hijack_set(obj_entry* dir, const char* name, const view_vstat_t* vstat);
// The hijack of name into the vstat's object and element oids;
// TBS_ST_NOT_FOUND, TBS_ST_VIEWDB_NEEDS_RECOVERY and TBS_ST_EINVAL (no hijack)
// silent.
tbs_status_t kesto_db_hijack_get(obj_entry* dir, const char* name, view_vstat_t* vstat);
// Clears the hijack of name (TBS_ST_NOT_FOUND when it has none) and drops the
// name from the name-space caches.
tbs_status_t kesto_db_unhijack(obj_entry* dir, const char* name);
// Clears the hijack of name and unlinks it in the same transaction; a name that
// keeps the second white-out bit stays as a white-out. TBS_ST_NOT_FOUND silent.
tbs_status_t kesto_db_remove_hijack(obj_entry* obj, const char* name);
// Stores the bits of state within KXA_STATE_STORED on name in dir's existing
// cover (none: TBS_ST_NOT_FOUND). TBS_ST_VIEWDB_NEEDS_RECOVERY and TBS_ST_EROFS
// silent.
tbs_status_t kesto_db_state_set(obj_entry* dir, const char* name, uint32_t state);

// The hijacked files, checkouts and view-private objects of the view,
// appended to list; TBS_ST_NOT_FOUND silent.
tbs_status_t kesto_db_find_hijacks(kxagent_hijack_co_list* list);
tbs_status_t kesto_db_find_checkouts(kxagent_hijack_co_list* list);
tbs_status_t kesto_db_find_privates(const tbs_uuid_t* vob_uuid, kxagent_hijack_co_list* list, int by_name);
// Whether the view has hijacked files, or checked-out elements.
tbs_status_t kesto_db_has_hijacks(bool* flag);
tbs_status_t kesto_db_has_checkouts(bool* flag);
// Whether any element is checked out. Reader.
tbs_status_t kxa_db_has_checkouts(bool* flag);

// The checkout of an element: its flag and, when oid is given, the checkout
// version's oid.
tbs_status_t kesto_db_elem_set_checkedout(uint32_t vob_dbid, uint32_t node, const tbs_oid_t* oid, int checkedout);
tbs_status_t kesto_db_elem_get_checkedout(uint32_t vob_dbid, uint32_t node, tbs_oid_t* oid, int* checkedout);
