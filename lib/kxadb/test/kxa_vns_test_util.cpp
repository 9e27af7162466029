/*
 * Builds small versioned name spaces in a view database and reads them back in a form that tests
 * can compare. Objects are identified by small numbers: a number becomes an oid when something is
 * created, and stored oids are turned back into numbers when it is read. Most database work goes
 * through the two transaction wrappers, which take a lambda and pass on its status. The fixture
 * starts the database, adds the default scope and one VOB, and checks the engine's consistency at
 * the end, so the helpers need its set-up to have run first.
 */
#include "lib/kxadb/test/kxa_vns_test_util.h"

#include <cstring>
#include <ostream>

#include "lib/dbengine/dbe_check.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vob.h"

namespace kxa_vns_testing {

tbs_oid_t oid(uint32_t n) {
    tbs_oid_t o{};
    o.time_low = n;
    o.node[5] = 0x5A;
    return o;
}

// Rebuilds the oid from its first word and compares the whole value, so a foreign oid that happens
// to share that word is not mistaken for a test one. oid(7) gives 7; the same first word without
// 0x5A in the last node byte gives 0.
uint32_t number_of(const tbs_oid_t& o) {
    tbs_oid_t probe = oid(o.time_low);
    return tbs_oid_eq(&probe, &o) ? o.time_low : 0;
}

tbs_fstat_db_s fstat_of(tbs_ftype_t type, int64_t size) {
    tbs_fstat_db_s f{};
    f.type = type;
    f.mode = type == TBS_FTYPE_DIR ? 0755 : 0644;
    f.nlink = 1;
    // A non-zero value here and a different value in each time make a dropped or swapped field
    // visible when a stored status is compared.
    f.spare = 0x1234;
    f.size = size;
    f.atime = {1000, 1};
    f.mtime = {2000, 2};
    f.ctime = {3000, 3};
    f.xtime = {4000, 4};
    return f;
}

tbs_status_t in_write(const std::function<tbs_status_t()>& fn) {
    if (tbs_status_t st = kxa_db_trans_start(1); st != 0) {
        return st;
    }
    const tbs_status_t st = fn();
    if (st == 0) {
        // A failed commit is recorded as a test failure, but the caller still gets the 0 that fn
        // returned.
        EXPECT_EQ(kxa_db_trans_end(1), 0);
    } else {
        kxa_db_trans_abort(1);
    }
    return st;
}

tbs_status_t in_read(const std::function<tbs_status_t()>& fn) {
    if (tbs_status_t st = kxa_db_trans_start(0); st != 0) {
        return st;
    }
    const tbs_status_t st = fn();
    kxa_db_trans_end(0);
    return st;
}

DB_ADDR make_vob(uint32_t n) {
    uint32_t dbid = 0;
    EXPECT_EQ(in_write([&] {
                  tbs_uuid_t uuid{};
                  const tbs_oid_t id = oid(n);
                  // The copy takes the size of the oid, so the uuid must be at least that large;
                  // it is zeroed first so that no byte is left undefined.
                  std::memcpy(&uuid, &id, sizeof id);
                  return kxa_db_vob_create(&uuid, "host:/vob", &dbid);
              }),
              0);
    return kxa_addr_of(dbid);
}

db_vob read_vob(DB_ADDR vob) {
    db_vob rec{};
    EXPECT_EQ(in_read([&] {
                  // d_recread reads the current record, so the currency has to be set to the
                  // address first.
                  d_crset(&vob, &view_db_task, CURR_DB);
                  return d_recread(&rec, &view_db_task, CURR_DB) == DB_OKAY ? 0 : TBS_ST_ERR;
              }),
              0);
    return rec;
}

// The problems are gathered inside a read transaction and reported after it has ended, one failure
// for each, so a single run shows all that the checker listed.
void expect_no_damage() {
    std::vector<dbe_check_problem> problems;
    ASSERT_EQ(kxa_db_trans_start(0), 0);
    EXPECT_EQ(dbe_check(&view_db_task, CURR_DB, &problems), 0);
    kxa_db_trans_end(0);
    for (const dbe_check_problem& p : problems) {
        ADD_FAILURE() << dbe_damage_name(p.kind) << " in " << p.file << " at " << p.where << ": " << p.text;
    }
}

std::ostream& operator<<(std::ostream& os, const Name& n) {
    return os << "{\"" << n.name << "\" node " << n.node << " kind " << n.kind << " valid " << n.valid << " #"
              << n.number << "}";
}

// On an error the lambda returns early: the expectation fails and the caller gets the names
// collected up to that point.
std::vector<Name> names_in(DB_ADDR vob, uint32_t dir) {
    std::vector<Name> out;
    EXPECT_EQ(in_read([&] {
                  std::vector<kxa_sub_ver> subs;
                  if (tbs_status_t st = kxa_db_get_sub_vers(vob, dir, &subs); st != 0) {
                      return st;
                  }
                  for (const kxa_sub_ver& sub : subs) {
                      dir_ver_ent rec{};
                      char text[1024];
                      d_crset(&sub.name, &view_db_task, CURR_DB);
                      d_recread(&rec, &view_db_task, CURR_DB);
                      if (tbs_status_t st = kxa_db_get_dir_ver_ent_pname(&rec, sub.name, sizeof text, text); st != 0) {
                          return st;
                      }
                      // Starts zeroed, so if no oid is filled in, the entry gets number 0: a zero
                      // oid lacks the 0x5A mark.
                      tbs_oid_t o{};
                      kxa_db_get_obj_info(vob, sub.node, nullptr, &o, nullptr);
                      out.push_back({text, sub.node, sub.kind, rec.dir_ver_ent_valid, number_of(o)});
                  }
                  return tbs_status_t(0);
              }),
              0);
    return out;
}

// Walks the records of the type from first to last. Oids not made by oid() all collapse into the
// single entry 0.
std::set<uint32_t> objects() {
    std::set<uint32_t> out;
    in_read([&] {
        for (int rc = d_recfrst(VNS_DB_OBJ, &view_db_task, CURR_DB); rc == DB_OKAY;
             rc = d_recnext(&view_db_task, CURR_DB)) {
            vns_db_obj obj{};
            d_recread(&obj, &view_db_task, CURR_DB);
            out.insert(number_of(obj.vns_obj_oid));
        }
        return tbs_status_t(0);
    });
    return out;
}

int stale_of(DB_ADDR vob, uint32_t node) {
    int stale = -1;
    // The status is dropped; stale keeps its initial -1 if nothing is written to it.
    in_read([&] { return kxa_db_ver_get_stale(kxa_dbid_of(vob), node, &stale); });
    return stale;
}

void VnsDb::SetUp() {
    kxadb_testing::start_db();
    ASSERT_EQ(in_write([] { return kxa_db_create_def_scope(); }), 0);
    vob_ = make_vob(900);
    ASSERT_NE(vob_, 0u);
    vob_dbid_ = kxa_dbid_of(vob_);
}

// Skipped after a fatal failure, since set-up may have stopped before there was a usable database.
// The database is still open here because storage_, whose destructor closes it, is destroyed only
// after TearDown.
void VnsDb::TearDown() {
    if (!HasFatalFailure()) {
        expect_no_damage();
    }
}

// Creates the element and its version in one write transaction, so a failure on the version also
// abandons an element just made. For example, version number 11 gets size 111, which lets a test
// tell versions apart by size as well as by oid.
uint32_t VnsDb::add(uint32_t parent, const char* name, uint32_t elem, uint32_t ver, vob_mtype_t kind,
                    const tbs_oid_t* scope, uint32_t gn, int scope_op) {
    uint32_t node = 0;
    const tbs_oid_t elem_oid = oid(elem), ver_oid = oid(ver);
    const tbs_timeval_t time{5000, 5};
    const tbs_fstat_db_s fstat = fstat_of(kind == VOB_MTYPE_DIR_VERSION ? TBS_FTYPE_DIR : TBS_FTYPE_REG, 100 + ver);
    const vob_mtype_t elem_kind = kind == VOB_MTYPE_DIR_VERSION ? 2 : 5;  // directory elements are kind 2
    const tbs_status_t st = in_write([&] {
        uint32_t elem_node = 0;
        if (tbs_status_t s = kxa_db_create_vns_elem(vob_dbid_, &elem_oid, &time, &fstat, elem_kind, 0, &elem_node);
            s != 0) {
            return s;
        }
        // Both conditions are needed to select the root; a null name with a non-zero parent goes
        // to the ordinary version call.
        if (parent == 0 && name == nullptr) {
            return kxa_db_create_root_dir(vob_dbid_, &ver_oid, &elem_oid, &time, &fstat, scope, gn, scope_op, &node);
        }
        return kxa_db_create_vns_ver(vob_dbid_, parent, &ver_oid, &elem_oid, kind, &time, name, &fstat, scope, gn,
                                     scope_op, &node, nullptr);
    });
    EXPECT_EQ(st, 0) << "adding " << (name != nullptr ? name : "<root>");
    // Decided by the status and not by node, which might have been set before a later step failed.
    return st == 0 ? node : 0;
}

uint32_t VnsDb::add_link(uint32_t parent, const char* name, uint32_t n, const std::string& target) {
    uint32_t node = 0;
    const tbs_oid_t link_oid = oid(n);
    const tbs_timeval_t time{6000, 6};
    // The link is given the status of a regular file of size 0; the target text travels only as
    // its own argument.
    const tbs_fstat_db_s fstat = fstat_of(TBS_FTYPE_REG);
    const tbs_status_t st = in_write([&] {
        return kxa_db_create_vns_slink(vob_dbid_, parent, &link_oid, &time, name, target.c_str(), &fstat, nullptr, 1,
                                       &node);
    });
    EXPECT_EQ(st, 0) << "adding link " << name;
    return st == 0 ? node : 0;
}

}  // namespace kxa_vns_testing
