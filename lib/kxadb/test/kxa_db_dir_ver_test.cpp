// Directory versions and their names: long and same-hash names, validation,
// moving a directory's names, readdir flags, listings and scopes.
#include "lib/kxadb/kxa_db_dir_ver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"

using namespace kxa_vns_testing;

namespace {

// The fixture adds one nameless directory version, made with parent 0, to the database that VnsDb
// sets up. The tests hang their own names below root_, and each node id that add returns is what
// later lookups and listings are compared with. Checks go through the library's calls inside
// in_read or in_write, except where a directory record or a scope's member set is read straight
// from the database.
class KxaDbDirVer : public VnsDb {
protected:
    // The base has to go first, since add needs the database it sets up. ASSERT is used because a
    // zero node would leave the tests without a parent for their names.
    void SetUp() override {
        VnsDb::SetUp();
        root_ = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
        ASSERT_NE(root_, 0u);
    }

    // Copies the whole directory record out while the read is open, so a test can check its fields
    // after the read has ended. The record starts zeroed.
    dir_ver dir_record(uint32_t node) {
        dir_ver rec{};
        in_read([&] {
            int found = 0;
            DB_ADDR addr = 0;
            EXPECT_EQ(kxa_db_dir_ver_lookup(vob_, node, &found, &addr), 0);
            EXPECT_EQ(found, 1);
            // d_recread works on the current record, so the address that was found must be made
            // current first.
            d_crset(&addr, &view_db_task, CURR_DB);
            return d_recread(&rec, &view_db_task, CURR_DB) == DB_OKAY ? 0 : TBS_ST_ERR;
        });
        return rec;
    }

    // kxa_db_vns_ver_lookup_name: status and node id.
    std::pair<tbs_status_t, uint32_t> lookup(uint32_t parent, const std::string& name) {
        // Starts at 0 so the returned pair has a defined node even if the lookup writes none. The
        // tests for missing names compare just the status.
        uint32_t node = 0;
        const tbs_status_t st = in_read([&] {
            return kxa_db_vns_ver_lookup_name(vob_dbid_, parent, name.c_str(), &node, nullptr, nullptr, nullptr);
        });
        return {st, node};
    }

    uint32_t root_ = 0;
};

// Names up to 144 bytes live in their record; a longer one keeps the rest in
// a chain. Names are told apart whole, and only within their directory.
TEST_F(KxaDbDirVer, LongAndSameHashNames) {
    // Two lengths on either side of the limit: 144 bytes fill the record's own space, and the
    // 145th, the 'r', is the first that has to go to the chain.
    const std::string n144(144, 'p'), n145 = std::string(144, 'q') + "r";
    // Shared by both long names, so their first 144 bytes are equal and they differ solely in the
    // two bytes kept in the chain.
    const std::string pad(144, 's');
    // If a first byte counts 32 times the second, these agree: 97*32+65 and 98*32+33 are both
    // 3169, as is 99*32+1 for the "c\x01" used below. The asserts that follow check this against
    // the real hash; without a collision the lookups would no longer prove that whole names are
    // compared.
    const std::string short_a = "aA", short_b = "b!";
    const std::string long_a = pad + "aA", long_b = pad + "b!";
    ASSERT_EQ(kxa_db_hash_name(short_a.c_str()), kxa_db_hash_name(short_b.c_str()));
    ASSERT_EQ(kxa_db_hash_name(long_a.c_str()), kxa_db_hash_name(long_b.c_str()));

    // A count of records by type. A type may have no entry in this const map, hence the count()
    // guard before at(), with 0 as the fallback.
    const auto before = kxadb_testing::census();
    const uint32_t v144 = add(root_, n144.c_str(), 10, 11, 6);
    EXPECT_EQ(kxadb_testing::census()[DB_BYTES], before.count(DB_BYTES) ? before.at(DB_BYTES) : 0);
    const uint32_t v145 = add(root_, n145.c_str(), 12, 13, 6);
    auto after = kxadb_testing::census();
    EXPECT_EQ(after[DB_BYTES], (before.count(DB_BYTES) ? before.at(DB_BYTES) : 0) + 1);
    // count() here asks whether the map has a key, not how many records exist, so the sum is 0
    // when neither type has an entry. Indexing with [] instead would insert the keys being tested
    // for.
    EXPECT_EQ(after.count(DB_BYTES_SMALL) + after.count(DB_BYTES_MED), 0u) << "one byte fits the chain's head";

    const uint32_t sa = add(root_, short_a.c_str(), 14, 15, 6);
    const uint32_t sb = add(root_, short_b.c_str(), 16, 17, 6);
    const uint32_t la = add(root_, long_a.c_str(), 18, 19, 6);
    const uint32_t lb = add(root_, long_b.c_str(), 20, 21, 6);
    const uint32_t dir = add(root_, "d", 22, 23, VOB_MTYPE_DIR_VERSION);
    // The same name as short_a in another directory. It must give a node of its own there, while
    // short_b, which has the same hash but is stored in root_, must not be found in it.
    const uint32_t elsewhere = add(dir, short_a.c_str(), 24, 25, 6);

    const std::vector<std::pair<std::string, uint32_t>> expected = {{n144, v144},  {n145, v145}, {short_a, sa},
                                                                    {short_b, sb}, {long_a, la}, {long_b, lb}};
    for (const auto& [name, node] : expected) {
        EXPECT_EQ(lookup(root_, name), std::make_pair(tbs_status_t(0), node)) << name.size() << " bytes";
    }
    EXPECT_EQ(lookup(dir, short_a), std::make_pair(tbs_status_t(0), elsewhere));
    EXPECT_EQ(lookup(dir, short_b).first, TBS_ST_NOT_FOUND);
    EXPECT_EQ(lookup(root_, "c\x01").first, TBS_ST_NOT_FOUND) << "same hash, stored nowhere";
    EXPECT_EQ(lookup(root_, pad + "c\x01").first, TBS_ST_NOT_FOUND);
    EXPECT_EQ(lookup(root_, n145.substr(0, 144) + "x").first, TBS_ST_NOT_FOUND) << "differs in the chain";

    // The whole name comes back; a buffer without room for the terminator
    // is refused.
    in_read([&] {
        // Room for the longest name here: long_b has 144 + 2 = 146 bytes, plus one for the
        // terminator. For the 145-byte name, a size of 146 is just enough and 145 is one short.
        std::vector<char> buf(147);
        EXPECT_EQ(kxa_db_dir_ver_ent_get_name(vob_, v145, 146, buf.data()), 0);
        EXPECT_EQ(std::string(buf.data()), n145);
        EXPECT_EQ(kxa_db_dir_ver_ent_get_name(vob_, v145, 145, buf.data()), TBS_ST_ENAMETOOLONG);
        EXPECT_EQ(kxa_db_dir_ver_ent_get_name(vob_, lb, 147, buf.data()), 0);
        EXPECT_EQ(std::string(buf.data()), long_b);
        return tbs_status_t(0);
    });
}

// A name awaiting confirmation, or entering a stale version, is found with
// 1033 and all it holds.
TEST_F(KxaDbDirVer, UnconfirmedOrStaleNamesGiveTheirFields) {
    const tbs_oid_t scope = oid(30);
    ASSERT_EQ(in_write([&] { return kxa_db_create_lr_scope(&scope, 7, "/vob/x"); }), 0);
    const uint32_t f = add(root_, "f", 31, 32, 8, &scope, 7, KXA_SCOPE_OP_UPDATE);
    const uint32_t l = add_link(root_, "l", 33, "f");

    // Collects the status and everything the lookup can return, so one comparison shows that a
    // stale answer differs from a good one in its status alone. The scope is reduced to its number
    // to make it comparable.
    auto full = [&](const char* name) {
        uint32_t node = 0, gn = 0;
        vob_mtype_t kind = 0;
        tbs_oid_t s{};
        const tbs_status_t st =
            in_read([&] { return kxa_db_vns_ver_lookup_name(vob_dbid_, root_, name, &node, &kind, &s, &gn); });
        return std::make_tuple(st, node, kind, number_of(s), gn);
    };
    EXPECT_EQ(full("f"), std::make_tuple(tbs_status_t(0), f, vob_mtype_t(8), 30u, 7u));
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_validated(vob_dbid_, root_, "f", 0); }), 0);
    EXPECT_EQ(full("f"), std::make_tuple(KXA_ST_STALE, f, vob_mtype_t(8), 30u, 7u));
    // Starts at 1 so that the expected 0 must have been written by the call.
    int valid = 1;
    in_read([&] { return kxa_db_ver_get_validated(vob_dbid_, root_, "f", &valid); });
    EXPECT_EQ(valid, 0);
    // The name is confirmed again first, so the stale status that follows can come from the
    // version's own mark and not from the name's.
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_validated(vob_dbid_, root_, "f", 1); }), 0);
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_stale(vob_dbid_, f, 1); }), 0);
    EXPECT_EQ(std::get<0>(full("f")), KXA_ST_STALE);

    // A link is never stale; the default scope is stored by its oid.
    uint32_t def_gn = 0;
    // The default scope's number is read from the database and not written into the expectation.
    in_read([&] { return kxa_db_get_def_scope_gn(&def_gn); });
    EXPECT_EQ(full("l"), std::make_tuple(tbs_status_t(0), l, VOB_MTYPE_SLINK, 0u, def_gn));
    in_read([&] {
        tbs_oid_t s{};
        EXPECT_EQ(kxa_db_get_ver_scope(vob_dbid_, l, &s, nullptr), 0);
        EXPECT_TRUE(kxa_db_is_def_scope(&s));
        EXPECT_EQ(kxa_db_ver_set_validated(vob_dbid_, root_, "none", 1), TBS_ST_NOT_FOUND);
        return tbs_status_t(0);
    });
}

// A directory the server reports as a new version takes over the old one's
// names, in their order and awaiting confirmation.
TEST_F(KxaDbDirVer, UpdateDbidMovesNamesInOrder) {
    const uint32_t old_dir = add(root_, "old", 40, 41, VOB_MTYPE_DIR_VERSION);
    const uint32_t new_dir = add(root_, "new", 42, 43, VOB_MTYPE_DIR_VERSION);
    const uint32_t x = add(old_dir, "x", 44, 45, 6);
    const uint32_t y = add_link(old_dir, "y", 46, "x");
    const uint32_t z = add(old_dir, "z", 47, 48, VOB_MTYPE_DIR_VERSION);
    int changed = 0;
    // Marks the old directory as completely read before the move; this is what the saved value of
    // 2 further down depends on. The three names were just added and are valid, so they survive
    // it.
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_readdir_done(vob_dbid_, old_dir, 1, &changed); }), 0);

    ASSERT_EQ(in_write([&] { return kxa_db_dir_ver_update_dbid(vob_, old_dir, new_dir, 1); }), 0);
    EXPECT_TRUE(names_in(vob_, old_dir).empty());
    // The fourth field is the valid flag, 0 for all three after the move. The nodes and kinds are
    // unchanged, and the last field is still the final number given to add or add_link, such as 45
    // for "x".
    EXPECT_EQ(names_in(vob_, new_dir),
              (std::vector<Name>{
                  {"x", x, 6, 0, 45}, {"y", y, VOB_MTYPE_SLINK, 0, 46}, {"z", z, VOB_MTYPE_DIR_VERSION, 0, 48}}));
    EXPECT_EQ(lookup(new_dir, "y"), std::make_pair(KXA_ST_STALE, y));
    EXPECT_EQ(lookup(old_dir, "y").first, TBS_ST_NOT_FOUND);
    EXPECT_EQ(dir_record(new_dir).dir_ver_saved, 2) << "the old one was read completely";

    // Moves the names back. new_dir was not itself marked as read, so this time the receiving
    // directory gets 1 where the first move gave 2.
    ASSERT_EQ(in_write([&] { return kxa_db_dir_ver_update_dbid(vob_, new_dir, old_dir, 1); }), 0);
    EXPECT_EQ(dir_record(old_dir).dir_ver_saved, 1);
    EXPECT_EQ(names_in(vob_, old_dir).size(), 3u);
    // No version has node 999, so the missing target is reported as an error.
    EXPECT_EQ(in_write([&] { return kxa_db_dir_ver_update_dbid(vob_, old_dir, 999, 0); }), TBS_ST_NOT_FOUND);
}

// Follows one directory through its states: names marked stale, a readdir end that removes
// nothing, a load end without and then with validation, and finally the listing. The order
// matters, because both names must still be unconfirmed when the first two calls are shown to keep
// them.
TEST_F(KxaDbDirVer, ReaddirFlagsAndListing) {
    const uint32_t dir = add(root_, "d", 50, 51, VOB_MTYPE_DIR_VERSION);
    const uint32_t a = add(dir, "a", 52, 53, 6);
    const uint32_t l = add_link(dir, "l", 54, "a");
    ASSERT_EQ(in_write([&] { return kxa_db_mark_sub_ver_stale(vob_, dir, 1); }), 0);
    EXPECT_EQ(names_in(vob_, dir)[0].valid, 0u);

    // Value 0 removes nothing; a load marks the directory done without
    // removing, after validating everything when asked.
    int changed = 1;
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_readdir_done(vob_dbid_, dir, 0, &changed); }), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(names_in(vob_, dir).size(), 2u);
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_load_done(vob_dbid_, dir, 0); }), 0);
    EXPECT_EQ(names_in(vob_, dir).size(), 2u);
    EXPECT_EQ(dir_record(dir).dir_ver_rddir_done, 1);
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_load_done(vob_dbid_, dir, 1); }), 0);
    for (const Name& n : names_in(vob_, dir)) {
        EXPECT_EQ(n.valid, 1u) << n;
    }

    in_read([&] {
        int done = 0;
        tbs_oid_t scope{};
        // Starts at 9, a value the default scope does not have here, so the expected 1 must have
        // been written.
        uint32_t gn = 9;
        EXPECT_EQ(kxa_db_ver_get_readdir_done(vob_dbid_, dir, &done, &scope, &gn), 0);
        EXPECT_EQ(done, 1);
        EXPECT_TRUE(kxa_db_is_def_scope(&scope));
        EXPECT_EQ(gn, 1u);

        std::vector<kxa_sub_ver_entry> listing;
        EXPECT_EQ(kxa_db_ver_get_sub_vers(vob_dbid_, dir, &listing), 0);
        uint32_t a_elem = 0;
        EXPECT_EQ(kxa_db_ver_get_elem(vob_dbid_, a, &a_elem), 0);
        EXPECT_EQ(listing.size(), 2u);
        EXPECT_STREQ(listing[0].name, "a");
        EXPECT_EQ(listing[0].elem_node, a_elem);
        // Positions are not indexes into the listing: the entry at index 0 has position 3 and the
        // one at index 1 has position 4.
        EXPECT_EQ(listing[0].position, 3u);
        EXPECT_STREQ(listing[1].name, "l");
        EXPECT_EQ(listing[1].elem_node, l) << "a link stands for itself";
        EXPECT_EQ(listing[1].position, 4u);
        EXPECT_EQ(kxa_db_ver_get_sub_vers(vob_dbid_, a, &listing), TBS_ST_NOT_FOUND) << "not a directory";
        return tbs_status_t(0);
    });
}

// A directory version made or met again while a load-rule scope is loaded
// keeps its read state for the end of the scope operation.
TEST_F(KxaDbDirVer, SavedReaddirState) {
    const tbs_oid_t scope = oid(60), other = oid(61);
    // Both scopes are made in one write, and a failure of the first is returned without trying the
    // second. Their numbers, 2 and 3, differ so that the last check can tell which scope a version
    // ended up in.
    ASSERT_EQ(in_write([&] {
                  tbs_status_t st = kxa_db_create_lr_scope(&scope, 2, "/vob/a");
                  return st != 0 ? st : kxa_db_create_lr_scope(&other, 3, "/vob/b");
              }),
              0);
    const uint32_t loaded = add(root_, "loaded", 62, 63, VOB_MTYPE_DIR_VERSION, &scope, 2, KXA_SCOPE_OP_LOAD);
    const uint32_t updated = add(root_, "updated", 64, 65, VOB_MTYPE_DIR_VERSION, &scope, 2, KXA_SCOPE_OP_UPDATE);
    const uint32_t plain = add(root_, "plain", 66, 67, VOB_MTYPE_DIR_VERSION, nullptr, 1, KXA_SCOPE_OP_LOAD);
    EXPECT_EQ(dir_record(loaded).dir_ver_saved, 3);
    EXPECT_EQ(dir_record(updated).dir_ver_saved, 3);
    EXPECT_EQ(dir_record(plain).dir_ver_saved, 0) << "the default scope saves nothing";

    int created = 0;
    // The record already exists, so nothing is created, yet the read state is saved. The earlier
    // add used the same load operation under the default scope and left 0, so the 3 comes from
    // this call.
    ASSERT_EQ(in_write([&] { return kxa_db_create_dir_ver_rec(vob_, plain, root_, KXA_SCOPE_OP_LOAD, 1, &created); }),
              0);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(dir_record(plain).dir_ver_saved, 3) << "met again by a load";

    // Confirmed under another scope: its read state is saved and cleared.
    int changed = 0;
    // Marks the directory as read, so that the 0 expected after the next add shows the flag being
    // cleared. The saved value is already 3 from its creation and has to stay so.
    ASSERT_EQ(in_write([&] { return kxa_db_ver_set_readdir_done(vob_dbid_, updated, 1, &changed); }), 0);
    // The same name and numbers as before give back the same node: the version is confirmed under
    // the other scope, not made a second time.
    EXPECT_EQ(add(root_, "updated", 64, 65, VOB_MTYPE_DIR_VERSION, &other, 3, KXA_SCOPE_OP_LOAD), updated);
    EXPECT_EQ(dir_record(updated).dir_ver_rddir_done, 0);
    EXPECT_EQ(dir_record(updated).dir_ver_saved, 3);
    in_read([&] {
        tbs_oid_t s{};
        uint32_t gn = 0;
        EXPECT_EQ(kxa_db_get_ver_scope(vob_dbid_, updated, &s, &gn), 0);
        EXPECT_EQ(number_of(s), 61u);
        EXPECT_EQ(gn, 3u);
        return tbs_status_t(0);
    });
}

// A directory whose name moves into the default scope takes everything
// below it along.
TEST_F(KxaDbDirVer, MovingIntoTheDefaultScopeTakesTheTreeAlong) {
    const tbs_oid_t scope = oid(70);
    ASSERT_EQ(in_write([&] { return kxa_db_create_lr_scope(&scope, 2, "/vob/t"); }), 0);
    const uint32_t top = add(root_, "top", 71, 72, VOB_MTYPE_DIR_VERSION, &scope, 2, KXA_SCOPE_OP_LOAD);
    const uint32_t mid = add(top, "mid", 73, 74, VOB_MTYPE_DIR_VERSION, &scope, 2, KXA_SCOPE_OP_LOAD);
    const uint32_t leaf = add(mid, "leaf", 75, 76, 6, &scope, 2, KXA_SCOPE_OP_LOAD);
    // Counts the members of a scope's set directly in the database. The count starts at -1, so a
    // read that fails cannot pass for an empty scope.
    auto members_of_scope = [&](const tbs_oid_t* s) {
        long n = -1;
        in_read([&] {
            DB_ADDR addr = 0;
            EXPECT_EQ(kxa_db_lookup_lr_scope_oid(s, &addr), 0);
            d_crset(&addr, &view_db_task, CURR_DB);
            // The set's owner is taken from the current record, so the scope must be made current
            // before this and the members counted after it.
            d_setor(SCOPE_NAME_SET, &view_db_task, CURR_DB);
            return d_members(SCOPE_NAME_SET, &n, &view_db_task, CURR_DB) == DB_OKAY ? 0 : TBS_ST_ERR;
        });
        return n;
    };
    EXPECT_EQ(members_of_scope(&scope), 3);

    // Just the top directory is added again, with no scope given. Nothing is called for mid or
    // leaf, so their move must follow from that of top.
    EXPECT_EQ(add(root_, "top", 71, 72, VOB_MTYPE_DIR_VERSION, nullptr, 1, KXA_SCOPE_OP_UPDATE), top);
    EXPECT_EQ(members_of_scope(&scope), 0);
    // The root has been in the default scope since SetUp; with the three that moved this makes 1 +
    // 3 = 4, so none was lost or entered twice.
    EXPECT_EQ(members_of_scope(&KXA_DEF_SCOPE_OID), 4) << "the root, top, mid and leaf";
    // The counts show the sets' sizes; this asks each version for its own scope, so a wrong member
    // cannot hide behind a right total.
    for (uint32_t node : {top, mid, leaf}) {
        in_read([&] {
            tbs_oid_t s{};
            EXPECT_EQ(kxa_db_get_ver_scope(vob_dbid_, node, &s, nullptr), 0);
            EXPECT_TRUE(kxa_db_is_def_scope(&s)) << node;
            return tbs_status_t(0);
        });
    }
}

}  // namespace
