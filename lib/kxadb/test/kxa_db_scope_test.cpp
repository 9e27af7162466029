// Load-rule scope records: the default scope, path names inline and in
// chains, and creating a scope again.
#include "lib/kxadb/kxa_db_scope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"

using namespace kxa_vns_testing;

namespace {

// Reads scope records back through the engine, so the tests check what was stored and not just the
// status of the call that stored it.
class KxaDbScope : public VnsDb {
protected:
    // The look-up leaves the scope's record current, which is what d_recread then reads. If the
    // scope is missing, the test fails, the returned record is all zero and *at is left as it was.
    lr_scope record(const tbs_oid_t& oid, DB_ADDR* at = nullptr) {
        lr_scope rec{};
        EXPECT_EQ(in_read([&] {
                      DB_ADDR addr = 0;
                      if (tbs_status_t st = kxa_db_lookup_lr_scope_oid(&oid, &addr); st != 0) {
                          return st;
                      }
                      if (at != nullptr) {
                          *at = addr;
                      }
                      return d_recread(&rec, &view_db_task, CURR_DB) == DB_OKAY ? 0 : TBS_ST_ERR;
                  }),
                  0);
        return rec;
    }

    // The size includes the terminating zero, so a name of 54 bytes needs 55. Filling the buffer
    // with 0x7f means that the zero ending the string has to come from the call. A failed read
    // gives an empty string and its status in *st.
    std::string name_of(const tbs_oid_t& oid, size_t size, tbs_status_t* st) {
        DB_ADDR addr = 0;
        const lr_scope rec = record(oid, &addr);
        std::vector<char> buf(size + 1, '\x7f');
        *st = in_read([&] { return kxa_db_get_lr_scope_name(&rec, addr, size, buf.data()); });
        return *st == 0 ? std::string(buf.data()) : std::string();
    }

    // Takes a new census on each call, so a count kept from before a write can be compared with
    // one made after it.
    static long count(int type) { return kxadb_testing::census()[type]; }
};

TEST_F(KxaDbScope, DefaultScope) {
    char text[TBS_UUID_STR_SIZE];
    EXPECT_STREQ(tbs_oid_to_str(&KXA_DEF_SCOPE_OID, text), "7435cff0.95a811e3.0000.00:00:00:00:00:00");
    // The first three fields are stored with their low byte first: 7435cff0 as f0 cf 35 74, 95a8
    // as a8 95 and 11e3 as e3 11. The eight bytes not listed are zero.
    const unsigned char stored[16] = {0xf0, 0xcf, 0x35, 0x74, 0xa8, 0x95, 0xe3, 0x11};
    EXPECT_EQ(std::memcmp(&KXA_DEF_SCOPE_OID, stored, 16), 0);

    // The scope is there already, so creating it must succeed without adding a second record.
    ASSERT_EQ(in_write([] { return kxa_db_create_def_scope(); }), 0) << "a second time";
    EXPECT_EQ(count(LR_SCOPE), 1);
    const lr_scope rec = record(KXA_DEF_SCOPE_OID);
    EXPECT_EQ(rec.lr_scope_gn, 1u);
    EXPECT_EQ(rec.lr_scope_finished_gn, 0u);
    EXPECT_EQ(rec.lr_scope_op, 0);
    EXPECT_EQ(rec.lr_scope_hash, kxa_db_hash_name("Automatic"));
    tbs_status_t st = 1;
    // Ten is the tightest size that works: nine letters and the terminating zero.
    EXPECT_EQ(name_of(KXA_DEF_SCOPE_OID, 10, &st), "Automatic");

    in_read([&] {
        uint32_t gn = 0;
        // Starts at a value other than zero, so the check below proves that a failed look-up
        // clears the address.
        DB_ADDR addr = 7;
        EXPECT_EQ(kxa_db_get_def_scope_gn(&gn), 0);
        EXPECT_EQ(gn, 1u);
        EXPECT_EQ(kxa_db_lookup_lr_scope_oid(&TBS_OID_NULL, &addr), TBS_ST_NOT_FOUND);
        EXPECT_EQ(addr, 0u);
        const tbs_oid_t unknown = oid(5);
        EXPECT_EQ(kxa_db_get_lr_scope_gn(&unknown, &gn), TBS_ST_NOT_FOUND);
        EXPECT_TRUE(kxa_db_is_def_scope(&KXA_DEF_SCOPE_OID));
        EXPECT_FALSE(kxa_db_is_def_scope(&unknown));
        return tbs_status_t(0);
    });
}

// The first 54 bytes of a path name live in the record, the rest in a
// chain; a name no scope list could hold is refused.
TEST_F(KxaDbScope, PathNames) {
    struct Case {
        size_t len;
        tbs_status_t status;
        long chains;  // DB_BYTES records added
    };
    // 54 bytes fill the record's inline part and 55 put one byte into a chain. At 1023 the
    // remaining 969 bytes still add a single record. At 1024 the name is refused and no chain
    // record is left behind.
    const Case cases[] = {{54, 0, 0}, {55, 0, 1}, {1023, 0, 1}, {1024, TBS_ST_ENAMETOOLONG, 0}};
    uint32_t n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::string name(c.len, 'a');
        name[0] = '/';
        // The last byte differs from the filling, so a tail that is cut or misplaced shows in the
        // comparison.
        name[c.len - 1] = 'z';
        // A new oid for each case, since creating an existing scope would keep its old name.
        const tbs_oid_t scope = oid(++n);
        const long before = count(DB_BYTES);
        EXPECT_EQ(in_write([&] { return kxa_db_create_lr_scope(&scope, 2, name.c_str()); }), c.status);
        EXPECT_EQ(count(DB_BYTES), before + c.chains);
        if (c.status != 0) {
            continue;
        }
        tbs_status_t st = 1;
        EXPECT_EQ(name_of(scope, c.len + 1, &st), name);
        EXPECT_EQ(st, 0);
        // One byte less than needed: there is room for the name but not for its terminating zero.
        name_of(scope, c.len, &st);
        EXPECT_EQ(st, TBS_ST_ENAMETOOLONG);
        const lr_scope rec = record(scope);
        EXPECT_EQ(rec.lr_scope_name_len, c.len);
        EXPECT_EQ(rec.lr_scope_gn, 2u);
        // Creation sets the finished generation one below the generation, here 2 - 1, which marks
        // the scope as not yet complete at 2.
        EXPECT_EQ(rec.lr_scope_finished_gn, 1u);
    }
}

// Creating a scope that exists sets its generation; generation 1 also makes
// it idle again (a removed flag goes), any other keeps its operation.
TEST_F(KxaDbScope, CreatingAgain) {
    const tbs_oid_t scope = oid(20);
    ASSERT_EQ(in_write([&] { return kxa_db_create_lr_scope(&scope, 5, "/vob/a"); }), 0);
    // Writes the operation word straight into the record that the look-up made current, without
    // going through the scope functions.
    ASSERT_EQ(in_write([&] {
                  DB_ADDR addr = 0;
                  kxa_db_lookup_lr_scope_oid(&scope, &addr);
                  const uint16_t removed = 1;
                  return d_crwrite(LR_SCOPE_OP, &removed, &view_db_task, CURR_DB) == DB_OKAY ? 0 : TBS_ST_ERR;
              }),
              0);
    ASSERT_EQ(in_write([&] { return kxa_db_create_lr_scope(&scope, 3, "/other"); }), 0);
    lr_scope rec = record(scope);
    EXPECT_EQ(rec.lr_scope_gn, 3u);
    // The finished generation follows the new one down, from 4 to 2, and does not keep the higher
    // value.
    EXPECT_EQ(rec.lr_scope_finished_gn, 2u);
    EXPECT_EQ(rec.lr_scope_op, 1);
    tbs_status_t st = 1;
    EXPECT_EQ(name_of(scope, 64, &st), "/vob/a") << "the name stays";

    // A null name is accepted here because the scope exists and its stored name is kept.
    ASSERT_EQ(in_write([&] { return kxa_db_create_lr_scope(&scope, 1, nullptr); }), 0);
    rec = record(scope);
    EXPECT_EQ(rec.lr_scope_gn, 1u);
    EXPECT_EQ(rec.lr_scope_finished_gn, 0u);
    EXPECT_EQ(rec.lr_scope_op, 0);
    // The default scope and this one: creating again reused the record.
    EXPECT_EQ(count(LR_SCOPE), 2);
}

}  // namespace
