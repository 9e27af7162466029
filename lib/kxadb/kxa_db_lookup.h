// The short text forms of objects that the view database's messages print,
// and the look-ups of view-private names and inodes, each in a read
// transaction of its own (kxa_db.h).
//
// The text forms are made under the name-space lock: each result is valid
// until the next call of its family (kesto_oid2str alone; kesto_dbid2str and
// obj_2str together), which frees it. When no memory is left the result is
// "** Out of memory **".
#pragma once

#include <cstdint>

#include "lib/kxadb/kxa_ns.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_types.h"
#include "lib/tbs/tbs_uuid.h"

// "<VOB tag>:<oid text>".
const char* kesto_oid2str(view_vob* vob, const tbs_oid_t* oid);
// "<VOB tag>:0x<dbid in upper-case hexadecimal>".
const char* kesto_dbid2str(view_vob* vob, uint32_t dbid);
// kesto_dbid2str of the object's VOB and dbid.
const char* obj_2str(obj_entry* obj);

// The object (0 for none) and the name-state word of a name in the
// directory's view-private cover: 1002 (silent, the database untouched) when
// the directory has no cover or no such name; 1022 silent.
tbs_status_t kesto_db_lookup(obj_entry* dir, const char* name, uint32_t* dbid, uint32_t* state);
// The inode of oid in the VOB with its file status and kind (either may be
// null): 1002 and 1022 silent.
tbs_status_t kesto_db_oid2dbid(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* dbid, tbs_fstat_db_s* fstat,
                               vob_mtype_t* mtype);
