/*
 * Stores symbolic links in the view database and builds a look-up function that answers from what
 * is stored there. The two meet only in the database: a link entered by add_symlink is found by
 * name in its parent directory version and reported with its own attributes. The function is
 * merely returned, so the caller has to install it.
 */
#include "lib/ns/cache/test/ns_link_test_util.h"

#include <gtest/gtest.h>

#include "lib/agentcore/kxagent_status.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"
#include "lib/ns/testing/ns_testing.h"

namespace ns_testing {

uint32_t add_symlink(uint32_t vob_dbid, uint32_t parent, uint32_t n, const std::string& name,
                     const std::string& target) {
    const tbs_oid_t link_oid = kxa_vns_testing::oid(n);
    const tbs_timeval_t time{6000, 6};
    const tbs_fstat_db_s fstat = fstat_of(TBS_FTYPE_LNK, 0777);
    uint32_t node = 0;
    const tbs_status_t st = kxa_vns_testing::in_write([&] {
        return kxa_db_create_vns_slink(vob_dbid, parent, &link_oid, &time, name.c_str(), target.c_str(), &fstat,
                                       nullptr, 1, &node);
    });
    // EXPECT and not ASSERT, since ASSERT can return only from a void function; the caller sees
    // the failure as node 0.
    EXPECT_EQ(st, 0) << "adding link " << name;
    return st == 0 ? node : 0;
}

// Directories and attributes are read by the uuid of each call, elements by the captured vob_dbid,
// so both must name the same VOB.
ns_testing::lookup_obj_fn stored_names_lookup(uint32_t vob_dbid) {
    return [vob_dbid](const tbs_uuid_t* uuid, uint32_t* dir_dbid, uint32_t*, const char* name, uint32_t* elem_dbid,
                      uint32_t* obj_dbid, kesto_vstat_t* attrs) -> tbs_status_t {
        if (*dir_dbid == 1 && *name == '\0') {
            return KXAgent_Metadata::bindroot(uuid, elem_dbid, obj_dbid, attrs);
        }
        KXAgent_View_db_version dir(*uuid, *dir_dbid);
        vob_mtype_t kind = 0;
        if (dir.lookup(name, obj_dbid, &kind) != 0) {
            return KXA_ST_NOT_FOUND;
        }
        // A link has no versions and stands as its own element, so both dbids come out equal.
        if (kind == 7) {
            *elem_dbid = *obj_dbid;
            return KXAgent_View_db_symlink(*uuid, vob_dbid, *obj_dbid).get_kxstat(attrs);
        }
        if (tbs_status_t st = KXAgent_View_db_version(*uuid, *obj_dbid).get_kxstat(attrs); st != 0) {
            return st;
        }
        return kesto_db_ver_get_elem(vob_dbid, *obj_dbid, elem_dbid);
    };
}

}  // namespace ns_testing
