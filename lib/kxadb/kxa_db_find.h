// Scans for what a view holds of its own: hijacked names, checked-out
// elements and view-private objects. Each result says where the object lies:
// its VOB, the directory in which its name is resolved, and that name (for a
// view-private object, the path of names below the nearest VOB directory).
//
// The scans run inside their caller's read transaction (kxa_db.h). They
// append to the caller's list; what was appended before a failure stays.
#pragma once

#include <string>
#include <vector>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

struct kxagent_hijack_co_info {
    tbs_uuid_t vob_uuid;  // the VOB's replica uuid
    tbs_oid_t dir_oid;    // the directory the name is resolved in
    std::string name;
};
using kxagent_hijack_co_list = std::vector<kxagent_hijack_co_info>;

// The names that carry a hijacked version.
tbs_status_t kxa_db_find_hijacks(kxagent_hijack_co_list* list);
// The checked-out elements, each by its first version's first name: the
// directory element's oid and the name, or the null oid and "RootDir" for a
// VOB's root directory. Prints its failures (engine message 94).
tbs_status_t kxa_db_find_checkouts(kxagent_hijack_co_list* list);
// The view-private objects of one VOB (null or nil uuid: of every VOB; a VOB
// the view does not know gives an empty list). With by_name every name of
// each object (kxa_db_find_privates_dir_ent), else one name per object
// (kxa_db_find_privates_inode). Names marked 0x20 or hijacked are passed
// over.
tbs_status_t kxa_db_find_privates(const tbs_uuid_t* vob_uuid, kxagent_hijack_co_list* list, int by_name);
tbs_status_t kxa_db_find_privates_dir_ent(const tbs_uuid_t* vob_uuid, kxagent_hijack_co_list* list);
tbs_status_t kxa_db_find_privates_inode(const tbs_uuid_t* vob_uuid, kxagent_hijack_co_list* list);
