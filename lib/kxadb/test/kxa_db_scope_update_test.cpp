// Updates of load-rule scopes: a whole update with a name marked gone, the
// names an end removes (read failures too), loads, the lists, look-ups by path name, merging, deleting and flagging
// scopes, and the view record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "testing/message_capture.h"

using namespace kxa_vns_testing;

namespace {

class KxaDbScopeUpdate : public VnsDb {
protected:
    lr_scope record(const tbs_oid_t& oid) {
        lr_scope rec{};
        EXPECT_EQ(in_read([&] {
                      DB_ADDR addr = 0;
                      tbs_status_t st = kxa_db_lookup_lr_scope_oid(&oid, &addr);
                      return st != 0 ? st : d_recread(&rec, &view_db_task, CURR_DB) == DB_OKAY ? 0 : TBS_ST_ERR;
                  }),
                  0);
        return rec;
    }

    // Name -> (scope oid number, generation) of every name of dir.
    std::map<std::string, std::pair<uint32_t, uint32_t>> scopes_in(uint32_t dir) {
        std::map<std::string, std::pair<uint32_t, uint32_t>> out;
        for (const Name& n : names_in(vob_, dir)) {
            tbs_oid_t scope{};
            uint32_t gn = 0;
            EXPECT_EQ(kesto_db_get_ver_scope(vob_dbid_, n.node, &scope, &gn), 0) << n.name;
            out[n.name] = {kxa_db_is_def_scope(&scope) ? 0 : number_of(scope), gn};
        }
        return out;
    }

    DB_ADDR dir_ver_addr(uint32_t node) {
        int found = 0;
        DB_ADDR at = 0;
        in_read([&] { return kxa_db_dir_ver_lookup(vob_, node, &found, &at); });
        return found ? at : 0;
    }

    dir_ver dir_rec(uint32_t node) {
        dir_ver rec{};
        const DB_ADDR at = dir_ver_addr(node);
        in_read([&] {
            return d_crset(&at, &view_db_task, CURR_DB) == DB_OKAY && d_recread(&rec, &view_db_task, CURR_DB) == DB_OKAY
                       ? 0
                       : TBS_ST_ERR;
        });
        return rec;
    }

    std::vector<std::string> paths(const std::vector<kesto_scope_t>& list) {
        std::vector<std::string> out;
        for (const kesto_scope_t& s : list) {
            out.emplace_back(s.path);
        }
        return out;
    }

    static long count(int type) { return kxadb_testing::census()[type]; }

    // The scope loaded at generation 1: the root, "src" (element 3, version
    // 4) holding "a.c" (5, 6) and "b.c" (7, 8). src's version node.
    uint32_t load_src(const tbs_oid_t& scope) {
        EXPECT_EQ(kesto_db_create_lr_scope(&scope, 1, "/vob/src"), 0);
        const uint32_t root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
        const uint32_t src = add(root, "src", 3, 4, VOB_MTYPE_DIR_VERSION, &scope, 1, KXA_SCOPE_OP_LOAD);
        add(src, "a.c", 5, 6, 6, &scope, 1, KXA_SCOPE_OP_LOAD);
        add(src, "b.c", 7, 8, 6, &scope, 1, KXA_SCOPE_OP_LOAD);
        EXPECT_EQ(kesto_db_end_lr_scope_load(&scope, 1, true, true), 0);
        return src;
    }

    const tbs_uuid_t vob_uuid_ = [] {
        const tbs_oid_t o = oid(900);
        tbs_uuid_t u{};
        std::memcpy(&u, &o, sizeof u);
        return u;
    }();
};

// The update of a scope: begin at generation 2, names delivered, one marked
// gone, end. The name marked gone and its version go, the others carry the
// new generation, and the scope is idle and finished at 2.
TEST_F(KxaDbScopeUpdate, UpdateScript) {
    const tbs_oid_t scope = oid(50);
    const uint32_t src = load_src(scope);

    bool empty = true;
    ASSERT_EQ(kesto_db_is_lr_scope_empty(&scope, &empty), 0);
    EXPECT_FALSE(empty);
    ASSERT_EQ(kesto_db_begin_lr_scope_update(&scope, 2), 0);
    lr_scope rec = record(scope);
    EXPECT_EQ(rec.lr_scope_op, KXA_LR_SCOPE_UPDATING);
    EXPECT_EQ(rec.lr_scope_gn, 2u);
    EXPECT_EQ(rec.lr_scope_finished_gn, 1u);

    add(src, "c.c", 9, 10, 6, &scope, 2, KXA_SCOPE_OP_UPDATE);
    const tbs_oid_t dir_elem = oid(3), gone = oid(6);
    ASSERT_EQ(kesto_db_mark_dir_ent_remove(&vob_uuid_, &dir_elem, &gone, "a.c"), 0);
    const long versions = count(VNS_DB_VER);
    ASSERT_EQ(kesto_db_end_lr_scope_update(&scope, 2), 0);

    rec = record(scope);
    EXPECT_EQ(rec.lr_scope_op, KXA_LR_SCOPE_IDLE);
    EXPECT_EQ(rec.lr_scope_gn, 2u);
    EXPECT_EQ(rec.lr_scope_finished_gn, 2u);
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(scopes_in(src), (std::map<std::string, P>{{"b.c", {50, 2}}, {"c.c", {50, 2}}}));
    EXPECT_EQ(count(VNS_DB_VER), versions - 1);
    EXPECT_EQ(objects().count(6), 0u) << "the version marked gone is removed";

    // Ending again with nothing marked removes nothing and sets the finished
    // generation.
    ASSERT_EQ(kesto_db_begin_lr_scope_update(&scope, 3), 0);
    ASSERT_EQ(kesto_db_end_lr_scope_update(&scope, 3), 0);
    EXPECT_EQ(record(scope).lr_scope_finished_gn, 3u);
    EXPECT_EQ(scopes_in(src), (std::map<std::string, P>{{"b.c", {50, 3}}, {"c.c", {50, 3}}}));
}

// The end of an update names each name it removes, also one that an update
// which broke before its end had marked; an end whose reads fail, each in
// turn, removes nothing and names nothing, and the next end does both.
TEST_F(KxaDbScopeUpdate, TheEndNamesWhatItRemoves) {
    const tbs_oid_t scope = oid(50);
    const uint32_t src = load_src(scope);
    const tbs_oid_t dir_elem = oid(3);
    const auto named = [&](const std::vector<kxa_removed_name>& removed) {
        std::vector<std::string> out;
        for (const kxa_removed_name& r : removed) {
            out.push_back(r.name + " in " + std::to_string(number_of(r.dir_elem_oid)) + " entering " +
                          std::to_string(number_of(r.obj_oid)) +
                          (tbs_uuid_eq(&r.vob_uuid, &vob_uuid_) ? "" : " elsewhere"));
        }
        return out;
    };

    // The update of generation 2 marks a.c gone and breaks.
    ASSERT_EQ(kesto_db_begin_lr_scope_update(&scope, 2), 0);
    const tbs_oid_t a = oid(6);
    ASSERT_EQ(kesto_db_mark_dir_ent_remove(&vob_uuid_, &dir_elem, &a, "a.c"), 0);
    // Generation 3's end removes it.
    ASSERT_EQ(kesto_db_begin_lr_scope_update(&scope, 3), 0);
    std::vector<kxa_removed_name> removed;
    ASSERT_EQ(kesto_db_end_lr_scope_update(&scope, 3, &removed), 0);
    EXPECT_EQ(named(removed), (std::vector<std::string>{"a.c in 3 entering 6"}));

    // Generation 4 marks b.c; its end fails at each read in turn.
    ASSERT_EQ(kesto_db_begin_lr_scope_update(&scope, 4), 0);
    const tbs_oid_t b = oid(8);
    ASSERT_EQ(kesto_db_mark_dir_ent_remove(&vob_uuid_, &dir_elem, &b, "b.c"), 0);
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("read " + std::to_string(nth) + " fails");
        ASSERT_LT(nth, 200);
        kxadb_testing::reopen_db(12);
        dbe_fault_io io(dbe_io_current());
        dbe_io* was = dbe_io_install(&io);
        io.fail(dbe_fault_io::PREAD, EIO, nth);
        removed.clear();
        tbs_status_t st = 0;
        {
            orvel_testing::MessageCapture quiet;
            st = kesto_db_end_lr_scope_update(&scope, 4, &removed);
        }
        dbe_io_install(was);
        if (io.fired() == 0) {
            ASSERT_EQ(st, 0);
            EXPECT_EQ(named(removed), (std::vector<std::string>{"b.c in 3 entering 8"}));
            break;
        }
        EXPECT_NE(st, 0);
        EXPECT_TRUE(removed.empty());
        EXPECT_EQ(scopes_in(src).count("b.c"), 1u) << "removed, and named to nobody";
    }
    EXPECT_EQ(scopes_in(src).count("b.c"), 0u);
}

// A name that an update which broke had marked gone, and that a later
// update stores again (a version of the same element, or another element
// under the name), stays: the mark was for what the name held before.
TEST_F(KxaDbScopeUpdate, ANameStoredAgainLosesItsMark) {
    const tbs_oid_t scope = oid(50);
    const uint32_t src = load_src(scope);
    const tbs_oid_t dir_elem = oid(3);
    const tbs_oid_t a = oid(6);
    const tbs_oid_t b = oid(8);
    ASSERT_EQ(kesto_db_begin_lr_scope_update(&scope, 2), 0);
    ASSERT_EQ(kesto_db_mark_dir_ent_remove(&vob_uuid_, &dir_elem, &a, "a.c"), 0);
    ASSERT_EQ(kesto_db_mark_dir_ent_remove(&vob_uuid_, &dir_elem, &b, "b.c"), 0);
    // Generation 3 stores a.c's element at a new version, and b.c as another
    // element.
    ASSERT_EQ(kesto_db_begin_lr_scope_update(&scope, 3), 0);
    add(src, "a.c", 5, 66, 6, &scope, 3, KXA_SCOPE_OP_UPDATE);
    add(src, "b.c", 77, 78, 6, &scope, 3, KXA_SCOPE_OP_UPDATE);
    std::vector<kxa_removed_name> removed;
    ASSERT_EQ(kesto_db_end_lr_scope_update(&scope, 3, &removed), 0);
    EXPECT_TRUE(removed.empty()) << removed.size() << " removed, the first " << removed.front().name;
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(scopes_in(src), (std::map<std::string, P>{{"a.c", {50, 3}}, {"b.c", {50, 3}}}));
}

// Marking a name gone checks the kinds of the directory element and of the
// object the name enters.
TEST_F(KxaDbScopeUpdate, MarkRemoveErrors) {
    const uint32_t root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
    add(root, "f", 3, 4, 6);
    const tbs_oid_t dir = oid(1), file_elem = oid(3), file = oid(4), unknown = oid(77);
    const tbs_uuid_t other_vob{};
    struct Case {
        const tbs_uuid_t* vob;
        const tbs_oid_t* dir;
        const tbs_oid_t* obj;
        const char* name;
        tbs_status_t status;
    };
    const Case cases[] = {
        {&other_vob, &dir, &file, "f", TBS_ST_NOT_FOUND},
        {&vob_uuid_, &unknown, &file, "f", TBS_ST_NOT_FOUND},
        {&vob_uuid_, &file_elem, &file, "f", TBS_ST_VIEW_UNKNOWN_ERR},  // not a directory element
        {&vob_uuid_, &dir, &file_elem, "f", TBS_ST_VIEW_UNKNOWN_ERR},   // an element is not named
        {&vob_uuid_, &dir, &file, "g", TBS_ST_NOT_FOUND},
        {&vob_uuid_, &dir, &file, "f", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kesto_db_mark_dir_ent_remove(c.vob, c.dir, c.obj, c.name), c.status) << c.name;
    }
}

// The saved read state of a directory loaded in a scope comes back at the
// end of the load; at the end of an update outside the default scope it
// becomes the read-done flag.
TEST_F(KxaDbScopeUpdate, SavedReadState) {
    const tbs_oid_t scope = oid(50);
    ASSERT_EQ(kesto_db_create_lr_scope(&scope, 1, "/vob/src"), 0);
    const uint32_t root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
    const uint32_t src = add(root, "src", 3, 4, VOB_MTYPE_DIR_VERSION, &scope, 1, KXA_SCOPE_OP_LOAD);
    EXPECT_EQ(dir_rec(src).dir_ver_saved, 3);
    ASSERT_EQ(kesto_db_end_lr_scope_load(&scope, 1, false, true), 0);
    EXPECT_EQ(dir_rec(src).dir_ver_saved, 0);
    EXPECT_EQ(dir_rec(src).dir_ver_rddir_done, 1);
    EXPECT_EQ(record(scope).lr_scope_finished_gn, 0u) << "without set gn the scope is not finished";

    for (uint16_t saved : {0, 1, 2, 3}) {
        SCOPED_TRACE(saved);
        const DB_ADDR at = dir_ver_addr(src);
        ASSERT_EQ(in_write([&] {
                      dir_ver rec{};
                      d_crset(&at, &view_db_task, CURR_DB);
                      d_recread(&rec, &view_db_task, CURR_DB);
                      rec.dir_ver_saved = saved;
                      rec.dir_ver_rddir_done = 7;
                      return d_recwrite(&rec, &view_db_task, CURR_DB) == DB_OKAY ? 0 : TBS_ST_ERR;
                  }),
                  0);
        ASSERT_EQ(in_write([&] { return kxa_db_move_saved_readdir(vob_dbid_, src, false); }), 0);
        EXPECT_EQ(dir_rec(src).dir_ver_saved, saved) << "the default scope changes nothing";
        ASSERT_EQ(in_write([&] { return kxa_db_move_saved_readdir(vob_dbid_, src, true); }), 0);
        EXPECT_EQ(dir_rec(src).dir_ver_saved, 0);
        EXPECT_EQ(dir_rec(src).dir_ver_rddir_done, saved == 0 ? 7 : saved >= 2 ? 1 : 0);
    }
    EXPECT_EQ(in_write([&] { return kxa_db_move_saved_readdir(vob_dbid_, 999, true); }), TBS_ST_NOT_FOUND);
}

// The lists: with and without the first (default) scope, the removed ones;
// the default scope is never flagged removed.
TEST_F(KxaDbScopeUpdate, Lists) {
    const tbs_oid_t a = oid(51), b = oid(52);
    ASSERT_EQ(kesto_db_create_lr_scope(&a, 4, "/vob/a"), 0);
    ASSERT_EQ(kesto_db_create_lr_scope(&b, 1, "/vob/b"), 0);
    ASSERT_EQ(kesto_db_mark_lr_scope_removed(&b), 0);
    ASSERT_EQ(kesto_db_mark_lr_scope_removed(&KXA_DEF_SCOPE_OID), 0);

    std::vector<kesto_scope_t> list;
    ASSERT_EQ(kesto_db_get_lr_scopes(true, &list), 0);
    EXPECT_EQ(paths(list), (std::vector<std::string>{"Automatic", "/vob/a"}));
    EXPECT_EQ(list[1].generation, 4u);
    EXPECT_EQ(std::memcmp(&list[1].scope_oid, &a, 16), 0);
    const tbs_uuid_t nil{};
    EXPECT_EQ(std::memcmp(&list[1].root_parent_oid, &nil, 16), 0);
    list.clear();
    ASSERT_EQ(kesto_db_get_lr_scopes(false, &list), 0);
    EXPECT_EQ(paths(list), (std::vector<std::string>{"/vob/a"}));
    list.clear();
    ASSERT_EQ(kesto_db_get_removed_lr_scopes(&list), 0);
    EXPECT_EQ(paths(list), (std::vector<std::string>{"/vob/b"}));

    bool removed = true;
    EXPECT_EQ(in_read([&] { return kxa_db_get_lr_scope_removed_flag(&KXA_DEF_SCOPE_OID, &removed); }), 0);
    EXPECT_FALSE(removed);
    EXPECT_EQ(in_read([&] { return kxa_db_get_lr_scope_removed_flag(&b, &removed); }), 0);
    EXPECT_TRUE(removed);
    ASSERT_EQ(kesto_db_create_lr_scope(&b, 1, nullptr), 0);
    EXPECT_EQ(in_read([&] { return kxa_db_get_lr_scope_removed_flag(&b, &removed); }), 0);
    EXPECT_FALSE(removed) << "created again at generation 1";
}

// A flag taken back gives the scope the operation word it had, an
// interrupted update's too; one no longer standing is left as it is.
TEST_F(KxaDbScopeUpdate, AFlagTakenBack) {
    const tbs_oid_t idle = oid(53), updating = oid(54);
    ASSERT_EQ(kesto_db_create_lr_scope(&idle, 3, "/vob/idle"), 0);
    ASSERT_EQ(kesto_db_create_lr_scope(&updating, 3, "/vob/updating"), 0);
    ASSERT_EQ(kesto_db_begin_lr_scope_update(&updating, 4), 0);
    uint16_t idle_was = 9, updating_was = 9;
    ASSERT_EQ(kesto_db_mark_lr_scope_removed(&idle, &idle_was), 0);
    ASSERT_EQ(kesto_db_mark_lr_scope_removed(&updating, &updating_was), 0);
    EXPECT_EQ(idle_was, KXA_LR_SCOPE_IDLE);
    EXPECT_EQ(updating_was, KXA_LR_SCOPE_UPDATING);

    ASSERT_EQ(kesto_db_unmark_lr_scope_removed(&idle, idle_was), 0);
    ASSERT_EQ(kesto_db_unmark_lr_scope_removed(&updating, updating_was), 0);
    EXPECT_EQ(record(idle).lr_scope_op, KXA_LR_SCOPE_IDLE);
    EXPECT_EQ(record(idle).lr_scope_gn, 3u);
    EXPECT_EQ(record(updating).lr_scope_op, KXA_LR_SCOPE_UPDATING);
    EXPECT_EQ(record(updating).lr_scope_gn, 4u);
    EXPECT_EQ(record(updating).lr_scope_finished_gn, 3u);
    std::vector<kesto_scope_t> removed;
    ASSERT_EQ(kesto_db_get_removed_lr_scopes(&removed), 0);
    EXPECT_TRUE(removed.empty());

    ASSERT_EQ(kesto_db_unmark_lr_scope_removed(&updating, KXA_LR_SCOPE_IDLE), 0);
    EXPECT_EQ(record(updating).lr_scope_op, KXA_LR_SCOPE_UPDATING) << "not flagged: left as it is";
    const tbs_oid_t unknown = oid(55);
    EXPECT_EQ(kesto_db_unmark_lr_scope_removed(&unknown, KXA_LR_SCOPE_IDLE), TBS_ST_NOT_FOUND);
}

// Look-ups by path name tell apart names that share hash, length and the
// inline 54 bytes.
TEST_F(KxaDbScopeUpdate, ByName) {
    // Two two-byte endings with the same hash after the same prefix.
    const std::string prefix = "/" + std::string(60, 'p');
    std::map<uint32_t, std::string> seen;
    std::string one, two;
    for (char x = 'A'; x <= 'z' && two.empty(); ++x) {
        for (char y = 'A'; y <= 'z'; ++y) {
            const std::string name = prefix + x + y;
            const auto [it, fresh] = seen.emplace(kxa_db_hash_name(name.c_str()), name);
            if (!fresh) {
                one = it->second;
                two = name;
                break;
            }
        }
    }
    ASSERT_FALSE(two.empty());
    const tbs_oid_t a = oid(61), b = oid(62);
    ASSERT_EQ(kesto_db_create_lr_scope(&a, 3, one.c_str()), 0);
    ASSERT_EQ(kesto_db_create_lr_scope(&b, 4, two.c_str()), 0);

    kesto_scope_t found{};
    ASSERT_EQ(kesto_db_get_scope_by_name(two.c_str(), &found), 0);
    EXPECT_EQ(std::memcmp(&found.scope_oid, &b, 16), 0);
    EXPECT_EQ(found.path, two);
    EXPECT_EQ(found.generation, 4u);
    uint32_t gn = 0;
    ASSERT_EQ(kesto_db_get_lr_scope_gn_name(one.c_str(), &gn), 0);
    EXPECT_EQ(gn, 3u);
    ASSERT_EQ(kesto_db_get_lr_scope_gn_name("Automatic", &gn), 0);
    EXPECT_EQ(gn, 1u);
    const std::string none = prefix + "~~";
    EXPECT_EQ(kesto_db_get_lr_scope_gn_name(none.c_str(), &gn), TBS_ST_NOT_FOUND);
    EXPECT_EQ(kesto_db_get_lr_scope_gn_name(prefix.substr(0, 54).c_str(), &gn), TBS_ST_NOT_FOUND);
}

// Removing a scope without a target moves its names into the default scope
// at the default scope's generation; deleting a scope removes its names.
TEST_F(KxaDbScopeUpdate, RemoveIntoDefaultAndDelete) {
    const tbs_oid_t scope = oid(50), other = oid(51);
    ASSERT_EQ(kesto_db_create_lr_scope(&scope, 4, "/vob/src"), 0);
    ASSERT_EQ(kesto_db_create_lr_scope(&other, 6, "/vob/other"), 0);
    ASSERT_EQ(kesto_db_begin_def_scope(9), 0);
    const uint32_t root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION, nullptr, 9);
    const uint32_t src = add(root, "src", 3, 4, VOB_MTYPE_DIR_VERSION, &scope, 4);
    add(src, "a.c", 5, 6, 6, &scope, 4);

    std::vector<kxa_scope_element> elems;
    ASSERT_EQ(kesto_db_scope_get_elements(&scope, &elems), 0);
    ASSERT_EQ(elems.size(), 2u);
    EXPECT_EQ(number_of(elems[0].elem_oid), 3u);
    EXPECT_EQ(number_of(elems[1].elem_oid), 5u);
    EXPECT_EQ(std::memcmp(&elems[0].vob_uuid, &vob_uuid_, 16), 0);

    ASSERT_EQ(kesto_db_remove_lr_scope(&scope, false, nullptr), 0);
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(scopes_in(src), (std::map<std::string, P>{{"a.c", {0, 9}}}));
    EXPECT_EQ(scopes_in(root), (std::map<std::string, P>{{"src", {0, 9}}}));
    bool empty = false;
    ASSERT_EQ(kesto_db_is_lr_scope_empty(&scope, &empty), 0);
    EXPECT_TRUE(empty) << "kept without delete";

    ASSERT_EQ(kesto_db_remove_lr_scope(&KXA_DEF_SCOPE_OID, true, &other), 0);
    EXPECT_EQ(scopes_in(src), (std::map<std::string, P>{{"a.c", {51, 6}}}));
    EXPECT_EQ(record(KXA_DEF_SCOPE_OID).lr_scope_gn, 9u) << "the default scope stays";

    ASSERT_EQ(kesto_db_delete_lr_scope(&other), 0);
    uint32_t gn = 0;
    EXPECT_EQ(kesto_db_get_lr_scope_gn(&other, &gn), TBS_ST_NOT_FOUND);
    // The root's name moved out of the default scope with the rest.
    for (uint32_t n : {2, 4, 6}) {
        EXPECT_EQ(objects().count(n), 0u) << n;
    }
    EXPECT_EQ(objects().count(4), 0u);
    ASSERT_EQ(kesto_db_delete_lr_scope(&KXA_DEF_SCOPE_OID), 0);
    EXPECT_EQ(kesto_db_get_def_scope_gn(&gn), 0) << "the default scope is emptied, not deleted";
    ASSERT_EQ(kesto_db_remove_lr_scope(&scope, true, nullptr), 0);
    EXPECT_EQ(kesto_db_get_lr_scope_gn(&scope, &gn), TBS_ST_NOT_FOUND);
}

// The sweep of the name space keeps elements (unless all), the default scope
// and the VOB records, whose root node goes.
TEST_F(KxaDbScopeUpdate, CleanupVnsRecords) {
    const tbs_oid_t scope = oid(50);
    ASSERT_EQ(kesto_db_create_lr_scope(&scope, 1, "/vob/src"), 0);
    const uint32_t root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
    add(root, "a.c", 5, 6, 6, &scope);
    ASSERT_EQ(kesto_db_cleanup_vns_recs(false), 0);
    for (int type : {DIR_VER, DIR_VER_ENT, VNS_DB_VER, VNS_SLINK}) {
        EXPECT_EQ(count(type), 0) << type;
    }
    EXPECT_EQ(count(VNS_DB_ELEM), 2);
    EXPECT_EQ(objects(), (std::set<uint32_t>{1, 5}));
    EXPECT_EQ(count(LR_SCOPE), 1);
    EXPECT_EQ(read_vob(vob_).vob_root_dir, 0u);
    EXPECT_NE(read_vob(vob_).vob_node_cnt, 0u);
    ASSERT_EQ(kesto_db_cleanup_vns_recs(true), 0);
    EXPECT_EQ(count(VNS_DB_ELEM), 0);
    EXPECT_TRUE(objects().empty());
    EXPECT_EQ(read_vob(vob_).vob_node_cnt, 0u);
}

// The view record: its generation, created once; none is an engine failure.
TEST_F(KxaDbScopeUpdate, ViewRecord) {
    uint32_t gn = 5;
    EXPECT_EQ(kesto_db_get_vns_view_gn(&gn), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_EQ(kesto_db_set_vns_view_gn(3), TBS_ST_VIEW_UNKNOWN_ERR);
    const tbs_uuid_t view{7, 1, 2, 3, 4, {5, 6, 7, 8, 9, 10}};
    ASSERT_EQ(kesto_db_create_vns_view(&view, 1), 0);
    ASSERT_EQ(kesto_db_create_vns_view(&view, 4), 0);
    EXPECT_EQ(count(VNS_VIEW), 1);
    ASSERT_EQ(kesto_db_get_vns_view_gn(&gn), 0);
    EXPECT_EQ(gn, 4u);
    ASSERT_EQ(kesto_db_set_vns_view_gn(8), 0);
    ASSERT_EQ(kesto_db_get_vns_view_gn(&gn), 0);
    EXPECT_EQ(gn, 8u);
}

}  // namespace
