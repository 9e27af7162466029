// What the view database gets from the name space before one is installed,
// and after.
#include "lib/kxadb/kxa_ns.h"

#include <gtest/gtest.h>

#include "lib/ks/cred/credutl.h"

namespace {

// Before an installation the services still answer: cache requests with status 1001, object
// conversions of null with null, and calls without a result by returning. Credentials are the
// exception, being those of the running process.
TEST(KxaNs, WithoutANameSpace) {
    kxa_ns_services& ns = kxa_ns();
    EXPECT_EQ(ns.view_inval_view(nullptr, 1, 1, 0), 1001);
    EXPECT_EQ(ns.fstat_get(nullptr), 1001);
    EXPECT_EQ(ns.locate_cover_set(nullptr, 0x80000001u, 1), 1001);
    // Starts at 0 so that the 1001 below can only come from the call.
    tbs_status_t st = 0;
    EXPECT_EQ(ns.locate_activate_view_obj(nullptr, 0x80000001u, &TBS_OID_NULL, 19, 1, nullptr, &st), nullptr);
    EXPECT_EQ(st, 1001);
    EXPECT_EQ(ns.obj_2elem(nullptr), nullptr);
    EXPECT_EQ(ns.obj_2view_obj(nullptr), nullptr);
    ns.obj_free(nullptr);
    ns.cache_flush();
    ns.lookup_invalidate(nullptr, "x");

    credutl_sid_credentials_t creds{};
    ASSERT_EQ(credutl_get_sid_credentials(&creds), 0);
    const credutl_sid_credentials_t* mine = ns.kxagent_my_creds();
    EXPECT_EQ(mine, ns.kxagent_my_creds());  // fetched once and kept
    EXPECT_TRUE(credutl_sid_eq(&mine->user, &creds.user));
    tbs_fstat_db_s fs{};
    EXPECT_EQ(ns.fstat_set_my_creds(&fs), 0);
    EXPECT_TRUE(credutl_sid_eq(&fs.usid, &creds.user));
    EXPECT_TRUE(credutl_sid_eq(&fs.gsid, &creds.group));
}

// Unlike null, a non-null handle ends the process. The int only lends an address, and each
// statement dies in a child process, so the test itself goes on.
TEST(KxaNs, NoCachedObjectExistsWithoutANameSpace) {
    int fake = 0;
    auto* obj = reinterpret_cast<obj_entry*>(&fake);
    EXPECT_DEATH(kxa_ns().obj_dbid(obj), "");
    EXPECT_DEATH(kxa_ns().obj_2elem(obj), "");
}

class Recording : public kxa_ns_services {
public:
    int invalidations = 0;
    // -1 is none of the values passed, so a flag never handed over would show.
    int ns_flag = -1, driver_flag = -1, db_flag = -1;
    tbs_status_t view_inval_view(KXAgent_TAVO_Ioctl*, int ns, int driver, int db) override {
        ++invalidations;
        ns_flag = ns;
        driver_flag = driver;
        db_flag = db;
        return 0;
    }
};

// Installing returns the services that were there before: null at first, then the recording. It is
// a local object, so it must be taken out before the test returns.
TEST(KxaNs, InstalledServicesAnswer) {
    Recording recording;
    EXPECT_EQ(kxa_ns_install(&recording), nullptr);
    EXPECT_EQ(kxa_ns().view_inval_view(nullptr, 1, 1, 0), 0);
    EXPECT_EQ(recording.invalidations, 1);
    EXPECT_EQ(recording.db_flag, 0);
    EXPECT_EQ(kxa_ns().fstat_get(nullptr), 1001);  // what it does not override
    EXPECT_EQ(kxa_ns_install(nullptr), &recording);
    EXPECT_EQ(kxa_ns().view_inval_view(nullptr, 1, 1, 0), 1001);
}

}  // namespace
