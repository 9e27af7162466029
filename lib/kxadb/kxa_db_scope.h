// Load-rule scopes: every name of a directory version belongs to one LR_SCOPE
// record, the scope of the load rule that brought it into the view or the
// default scope ("Automatic") for everything no load rule names. A scope has
// an oid, a path name and a generation number.
//
// Record operations inside the caller's transaction (kxa_db.h). Unknown
// scopes give 1002; engine failures are reported and give 1008.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// The default scope: its fixed oid (7435cff0.95a811e3.0000.00:00:00:00:00:00)
// and path name.
extern const tbs_oid_t KXA_DEF_SCOPE_OID;
inline constexpr char KXA_DEF_SCOPE_NAME[] = "Automatic";
// Path names this long or longer are refused: no scope list could hold them.
inline constexpr size_t KXA_SCOPE_NAME_MAX = 1024;

// True for the default scope's oid.
bool kxa_db_is_def_scope(const tbs_oid_t* oid);
// The scope with the oid: its record's address; the nil oid and an unknown
// oid give 1002.
tbs_status_t kxa_db_lookup_lr_scope_oid(const tbs_oid_t* oid, DB_ADDR* dba);
// Stores a new scope at generation gn (finished gn - 1, idle), or, for an oid
// that names one, sets its generation (and makes it idle again when gn is 1);
// its name stays. A name of 1024 bytes or more gives 1084. Writer.
tbs_status_t kxa_db_create_lr_scope(const tbs_oid_t* oid, uint32_t gn, const char* name);
// Stores the default scope at generation 1 unless it exists. Writer.
tbs_status_t kxa_db_create_def_scope();
// The generation number of a scope, and of the default scope. Reader.
tbs_status_t kxa_db_get_lr_scope_gn(const tbs_oid_t* oid, uint32_t* gn);
tbs_status_t kxa_db_get_def_scope_gn(uint32_t* gn);
// The path name of a scope record (as read, at dba) into buffer (size bytes,
// 1084 when the name and its terminator do not fit). Reader.
tbs_status_t kxa_db_get_lr_scope_name(const lr_scope* rec, DB_ADDR dba, size_t size, char* buffer);
// The scope oid and generation number stored with the first name of a
// version (node id) in the VOB; 1002 when it has no name. Reader.
tbs_status_t kxa_db_get_ver_scope(uint32_t vob_dbid, uint32_t node, tbs_oid_t* scope, uint32_t* gn);
