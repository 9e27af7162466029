/*
 * Builds a small view database and answers the name space's metadata calls from it, so that cache
 * tests run without a server. SetUp stores a root, a directory and a file, takes ns_lock, and
 * installs hooks that read those versions and count each call. The tests then go through the
 * caches, which reach the hooks only when they have no answer of their own, so the counters show
 * what was cached. TearDown takes the hooks out, flushes the caches and checks that nothing is
 * left before it gives up the lock. The parse functions turn directory-read buffers back into
 * records that can be compared.
 */
#include "lib/ns/cache/test/ns_name_test_util.h"

#include <cstring>
#include <utility>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_readdir.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"
#include "lib/ns/testing/ns_testing.h"

namespace ns_testing {

void NameDb::SetUp() {
    VnsDb::SetUp();
    view_.reset(KXAgent_View::new_from_fields(storage_.dir(), "/cache", "", "tag", "", "", false));
    view_->set_current_gn(1, true);
    KXAgent_View_Handler::set_view(view_.get());
    // The lock is taken before the caches are first touched and is kept until TearDown has flushed
    // them, so a test body runs wholly under it.
    hold_ = new tvthread_lock_guard(&ns_lock);
    ASSERT_EQ(cache_init(), 0);
    vob_cache_flush();
    const tbs_uuid_t uuid = vob_uuid(900);
    tbs_status_t st = 0;
    vob = vob_find(&uuid, &st);
    ASSERT_NE(vob, nullptr);
    vob->build_session = 5;
    // Parents come first, since each add needs the dbid of the one above. The two numbers are the
    // oids of the element and of its version: 3 and 4 for "d", 5 and 6 for "f.c".
    root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
    dir = add(root, "d", 3, 4, VOB_MTYPE_DIR_VERSION);
    file = add(dir, "f.c", 5, 6, 6);
    ASSERT_NE(file, 0u);

    prev_lookup_ = ns_testing::set_lookup_obj_for_test([this](const tbs_uuid_t* uuid, uint32_t* dir_dbid, uint32_t*,
                                                              const char* name, uint32_t* elem_dbid, uint32_t* obj_dbid,
                                                              kesto_vstat_t* attrs) -> tbs_status_t {
        ++lookup_calls;
        // An empty name in directory 1 is a request for the VOB's root and not for an entry, so it
        // is passed on to bindroot. It still counts as a look-up call.
        if (*dir_dbid == 1 && *name == '\0') {
            return KXAgent_Metadata::bindroot(uuid, elem_dbid, obj_dbid, attrs);
        }
        KXAgent_View_db_version d(*uuid, *dir_dbid);
        vob_mtype_t kind = 0;
        const tbs_status_t s = d.lookup(name, obj_dbid, &kind);
        // The database's not-found status is turned into the metadata layer's own, which is the
        // one that the name cache remembers as a missing name. Other failures go through
        // unchanged.
        if (s == TBS_ST_NOT_FOUND) {
            return KXA_ST_NOT_FOUND;
        }
        if (s != 0) {
            return s;
        }
        KXAgent_View_db_version ver(*uuid, *obj_dbid);
        if (tbs_status_t k = ver.get_kxstat(attrs); k != 0) {
            return k;
        }
        // The checkout flag comes from the test's set of names and overrides what the stored
        // version says.
        attrs->checked_out = checked_out.count(name) != 0 ? 1 : 0;
        return kesto_db_ver_get_elem(vob_dbid_, *obj_dbid, elem_dbid);
    });
    prev_readdir_ = ns_testing::set_readdir_obj_for_test(
        [this](const tbs_uuid_t* uuid, uint32_t dir_dbid, std::vector<kxa_sub_ver_entry>* out) -> tbs_status_t {
            ++readdir_calls;
            KXAgent_View_db_version d(*uuid, dir_dbid);
            const tbs_status_t s = d.readdir(out);
            return s == TBS_ST_NOT_FOUND ? KXA_ST_NOT_FOUND : s;
        });
}

void NameDb::TearDown() {
    // The hooks go first because they capture this fixture. The flush and the checks on the counts
    // still need ns_lock, so hold_ is deleted only after them.
    ns_testing::set_lookup_obj_for_test(std::move(prev_lookup_));
    ns_testing::set_readdir_obj_for_test(std::move(prev_readdir_));
    cache_flush();  // ends the process when a reference was kept
    EXPECT_EQ(lookup_cache_stats.count, 0u);
    EXPECT_EQ(lookup_cache_stats.size, 0u);
    EXPECT_EQ(readdir_cache_stats.count, 0u);
    EXPECT_EQ(readdir_cache_stats.size, 0u);
    delete hold_;
    KXAgent_View_Handler::set_view(nullptr);
    VnsDb::TearDown();
}

// The caller owns the one reference and must obj_free it before TearDown flushes the caches.
obj_entry* NameDb::located(uint32_t dbid) {
    tbs_status_t st = -1;
    obj_entry* obj = locate_dbid(vob, dbid, 0, &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(obj, nullptr);
    return obj;
}

uint32_t NameDb::elem_of(uint32_t ver) {
    uint32_t elem = 0;
    EXPECT_EQ(kesto_db_ver_get_elem(vob_dbid_, ver, &elem), 0);
    return elem;
}

namespace {

// A regular file made in d as the driver's create makes it, of the kind the
// alternative flag asks for, with oid n; its dbid.
uint32_t create_regular(obj_entry* d, const char* name, uint32_t n, uint32_t mode, int alternative) {
    view_set_attr_t attr{};
    attr.ftype = TBS_FTYPE_REG;
    attr.flags = VIEW_SATTR_MODE;
    attr.mode = mode;
    const tbs_oid_t oid = kxa_vns_testing::oid(n);
    tbs_status_t st = -1;
    obj_entry* obj =
        kesto_db_create(nullptr, d, name, &oid, &attr, 0, alternative, alternative != 0 ? "" : nullptr, &st);
    EXPECT_EQ(st, 0);
    if (obj == nullptr) {
        return 0;
    }
    EXPECT_EQ(obj->mtype, alternative != 0 ? VOB_MTYPE_ALTERNATIVE : VOB_MTYPE_VIEW_PRIVATE);
    const uint32_t dbid = obj->dbid;
    // Only the dbid is handed back, so the reference from the create is dropped here and callers
    // have nothing to free.
    obj_free(obj);
    return dbid;
}

}  // namespace

uint32_t NameDb::create_file(obj_entry* d, const char* name, uint32_t oid_number) {
    return create_regular(d, name, oid_number, 0640, 0);
}

uint32_t NameDb::create_alternative(obj_entry* d, const char* name, uint32_t version) {
    return create_regular(d, name, version, 0444, 1);
}

std::vector<NameDb::Dirent> NameDb::parse(const char* buffer, uint32_t bytes) {
    std::vector<Dirent> out;
    // A record is the file id at 0, the cookie at 4, the record length at 8, the name length at
    // 10, and the name at 12 with a terminator. For "f.c" the terminator is at offset 15. The
    // fields are copied out because a record need not be aligned for them.
    for (uint32_t off = 0; off + VIEW_DIRENT_FIXED <= bytes;) {
        Dirent d{};
        uint16_t reclen = 0;
        uint16_t namlen = 0;
        std::memcpy(&d.fileid, buffer + off, 4);
        std::memcpy(&d.cookie, buffer + off + 4, 4);
        std::memcpy(&reclen, buffer + off + 8, 2);
        std::memcpy(&namlen, buffer + off + 10, 2);
        EXPECT_EQ(reclen, view_dirent_reclen(namlen));
        EXPECT_EQ(buffer[off + 12 + namlen], '\0');
        d.name.assign(buffer + off + 12, namlen);
        out.push_back(d);
        // A zero length would keep the offset where it is and loop for ever.
        if (reclen == 0) {
            break;
        }
        off += reclen;
    }
    return out;
}

std::vector<NameDb::Dirent> NameDb::parse_ext(const char* buffer, uint32_t bytes) {
    std::vector<Dirent> out;
    // The extended record has its name length at 56 and the name at 58, and this reader takes no
    // record length from it. The step to the next record is worked out from the name length
    // instead.
    for (uint32_t off = 0; off + VIEW_DIRENT_EXT_FIXED <= bytes;) {
        Dirent d{};
        uint16_t namlen = 0;
        std::memcpy(&d.fileid, buffer + off, 4);
        std::memcpy(&d.cookie, buffer + off + 4, 4);
        std::memcpy(&d.flags, buffer + off + 8, 4);
        std::memcpy(&d.rule, buffer + off + 12, 4);
        std::memcpy(&namlen, buffer + off + 56, 2);
        EXPECT_EQ(buffer[off + 58 + namlen], '\0');
        d.name.assign(buffer + off + 58, namlen);
        out.push_back(d);
        off += view_dirent_ext_reclen(namlen);
    }
    return out;
}

std::vector<std::string> NameDb::names(const std::vector<Dirent>& list) {
    std::vector<std::string> out;
    for (const Dirent& d : list) {
        out.push_back(d.name);
    }
    return out;
}

}  // namespace ns_testing
