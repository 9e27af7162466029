// Conversion of SID ACLs into system ACLs.
#include "lib/tbs/tbs_acl_sysutl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/tbs/test/acl_util.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/test/shmem_util.h"
#include "lib/tbs/testing/tbs_testing.h"

namespace {

using acl_test::sid_of;

// "tag[:qualifier]=rwx" per system entry, in order.
std::string dump(sysutl_acl_handle_t* sys) {
    // Walks the system ACL with the get-entry cursor and appends one item per entry. The order is
    // kept, so the expected strings below also pin the order in which the conversion creates
    // entries.
    std::string out;
    sysutl_acl_handle_t* entry = nullptr;
    // The first round asks for the first entry and later rounds for the next. A null entry or a
    // nonzero return ends the walk.
    for (int which = SYSUTL_ACL_FIRST_ENTRY; sysutl_acl_get_entry(sys, which, &entry) == 0 && entry != nullptr;
         which = SYSUTL_ACL_NEXT_ENTRY) {
        uint32_t tag = 0;
        sysutl_acl_get_tag_type(entry, &tag);
        out += (out.empty() ? "" : " ") + std::to_string(tag);
        // Just these two tags are asked for a qualifier; the others are printed bare, as in
        // "1=rw-".
        if (tag == SYSUTL_ACL_USER || tag == SYSUTL_ACL_GROUP) {
            credutl_sid_t q{};
            char buf[CREDUTL_SID_STR_SIZE];
            sysutl_acl_get_qualifier(entry, &q);
            out += std::string(":") + credutl_sid_to_str(&q, buf);
        }
        sysutl_acl_handle_t* ps = nullptr;
        sysutl_acl_get_permset(entry, &ps);
        out += "=";
        for (uint32_t bit : {SYSUTL_ACL_READ, SYSUTL_ACL_WRITE, SYSUTL_ACL_EXECUTE}) {
            int present = 0;
            sysutl_acl_check_perm(ps, bit, &present);
            out += present ? (bit == SYSUTL_ACL_READ ? "r" : bit == SYSUTL_ACL_WRITE ? "w" : "x") : "-";
        }
        // Both handles were obtained in this round and are released before the next one overwrites
        // them.
        sysutl_acl_free(&ps);
        sysutl_acl_free(&entry);
    }
    return out;
}

// System ACLs become descriptors that name the product group: the test
// names one in a registry of its own.
struct ConvertTest : testing::Test {
    // The group name has to be in the registry before a test converts anything. host_ is a member,
    // so it already exists when this runs.
    void SetUp() override {
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "adm", nullptr), 0);
        ASSERT_EQ(tbs_sid_acl_create(&sacl), TBS_ST_OK);
    }
    void TearDown() override {
        // The init override is not part of the fixture; left in place, it would reach the tests
        // that run later.
        tbs_acl_set_sysutl_init_for_test(nullptr);
        sysutl_acl_free(&sys);
        tbs_sid_acl_free(&sacl);
    }
    void set(tbs_acl_id_kind_t kind, const credutl_sid_t& sid, uint32_t perms) {
        const tbs_sid_acl_id_t id{kind, nullptr, nullptr, sid};
        ASSERT_EQ(tbs_sid_acl_set_entry(sacl, &id, perms), TBS_ST_OK);
    }
    // Releases the previous result first, so a test can convert repeatedly. A null result reads
    // "none", which keeps "no system ACL" apart from an ACL without entries.
    std::string convert(uint32_t mode, uint32_t required) {
        sysutl_acl_free(&sys);
        EXPECT_EQ(tbs_sid_acl_convert_to_sysutl_acl(sacl, &owner, mode, required, &sys), TBS_ST_OK);
        return sys != nullptr ? dump(sys) : "none";
    }
    shmem_test_host host_;
    const credutl_sid_credentials_t owner{sid_of("NT:S-1-22-1-1000"), sid_of("NT:S-1-22-2-1000"), 0, {}};
    tbs_sid_acl_h_t sacl = nullptr;
    sysutl_acl_handle_t* sys = nullptr;
};

// Tag 1 follows the owner digit of the mode: the 6 of 0644 gives rw-, and the 7 of 0700 in the
// next test gives rwx.
TEST_F(ConvertTest, Table) {
    EXPECT_EQ(convert(0644, 0x1), "none");  // empty SID ACL
    set(TBS_ACL_ID_KIND_EVERYONE, CREDUTL_SID_NOBODY, 0x1);
    EXPECT_EQ(convert(0644, 0x1), "32=r-- 1=rw- 4=r--");
    // The entry lacks a required bit: no OTHER rights (an owner who may write
    // is given read by the system services' descriptors).
    EXPECT_EQ(convert(0644, 0x2), "1=rw- 4=--- 32=---");
}

// The OWNER_USER entry becomes a named entry (tag 2) for the owner's SID, with the owner's rwx.
TEST_F(ConvertTest, OwnerUserRightsReachTheOwnersUserEntry) {
    set(TBS_ACL_ID_KIND_OWNER_USER, CREDUTL_SID_NOBODY, 0x1);
    EXPECT_EQ(convert(0700, 0x1), "1=rwx 2:NT:S-1-22-1-1000=rwx 4=--- 32=---");
    set(TBS_ACL_ID_KIND_USER, owner.user, 0x1);
    set(TBS_ACL_ID_KIND_USER, sid_of("NT:S-1-22-1-1001"), 0x1);
    // The owner now also has a USER entry, and the two share one line: SID 1000 appears once,
    // still with rwx, at the place of the USER entry. The other user gets r--.
    EXPECT_EQ(convert(0700, 0x1), "2:NT:S-1-22-1-1000=rwx 2:NT:S-1-22-1-1001=r-- 1=rwx 4=--- 32=---");
}

TEST_F(ConvertTest, ASystemWithoutAclsGivesTheExceptionStatus) {
    set(TBS_ACL_ID_KIND_EVERYONE, CREDUTL_SID_NOBODY, 0x1);
    // Stands in for a system whose ACL init fails with ENOSYS. It stays installed until TearDown
    // takes it out.
    tbs_acl_set_sysutl_init_for_test([](int, sysutl_acl_handle_t** out) {
        *out = nullptr;
        return ENOSYS;
    });
    sys = reinterpret_cast<sysutl_acl_handle_t*>(1);
    // A non-null start value proves that the conversion itself stores null.
    sysutl_acl_handle_t* out = reinterpret_cast<sysutl_acl_handle_t*>(1);
    EXPECT_EQ(tbs_sid_acl_convert_to_sysutl_acl(sacl, &owner, 0644, 0x1, &out), TBS_ST_OK_WITH_EXCEPTION);
    EXPECT_EQ(out, nullptr);
    // TearDown frees sys, so the made-up pointer must be gone by then. The checks above are
    // EXPECTs, which let the test reach this line even when they fail.
    sys = nullptr;
}

}  // namespace
