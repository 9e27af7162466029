// A seeded workload for the engine's crash, fault and power-loss tests: a
// schema of directories (keys, an optional unique key, a set under the system
// record) holding entries (a unique key, a compound key, a sorted set), a
// generator of transactions of creates, writes, moves and deletes over it, a
// model of what the database must hold after each transaction, and one
// canonical text of a database's (or the model's) content.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/dbengine/dbd_writer.h"
#include "lib/dbengine/dbengine.h"
#include "testing/temp_dir.h"

namespace dbe_workload {

// The database's name (its dictionary is "<name>.dbd").
inline constexpr const char* kDbName = "wdb";

// Record types, fields and sets of the schema.
enum : int {
    DIR = 10001,
    ENT = 10002,
    F_DID = 1000,
    F_DNAME = 1001,
    F_TAG = 1002,
    F_EID = 2000,
    F_ENAME = 2001,
    F_VAL = 2002,
    F_BLOB = 2003,
    F_COMP = 2004,
    S_SYSDIR = 20000,
    S_DIRENT = 20001,
};

// Two data files and a key file of 512-byte pages: SYS and the time-stamped
// DIR in the first, ENT in the second; SYSDIR (order 'l', time-stamped) and
// DIRENT (ascending by entry name).
dbd_schema schema();

struct dir_m {
    std::string name;
    std::string tag;
    bool tag_stored = false;
    bool in_sys = false;
};

struct ent_m {
    std::string name;  // unique within the database, so the sorted set has one order
    int32_t val = 0;
    std::string blob;
    int32_t owner = 0;  // the directory that holds it, 0 none
};

// What the database holds, by identity.
struct model {
    std::map<int32_t, dir_m> dirs;
    std::map<int32_t, ent_m> ents;
    std::vector<int32_t> sysdir;  // SYSDIR's members in order
};

enum class op_kind {
    new_dir,     // id, s1 name, s2 tag, flag tag stored, v in SYSDIR
    new_ent,     // id, s1 name, s2 blob, v value, other owner (0 none)
    write_ent,   // id, s1 name, s2 blob, v value (whole record)
    rename_dir,  // id, s1 name (one field)
    tag_dir,     // id, flag store (else delete) the optional key
    move_ent,    // id, other new owner (0: only leaves its directory)
    del_ent,     // id
    del_dir,     // id (its entries stay, without a directory)
};

struct op {
    op_kind kind = op_kind::new_dir;
    int32_t id = 0;
    int32_t other = 0;
    int32_t v = 0;
    bool flag = false;
    std::string s1, s2;
};

using txn = std::vector<op>;

struct config {
    uint32_t seed = 1;
    int transactions = 6;
    int min_ops = 1;
    int max_ops = 4;
    int big_txn = 0;  // 1-based number of a transaction that creates big_ops entries, 0 none
    int big_ops = 250;
    int rewrite_txn = 0;  // 1-based number of a transaction that rewrites and moves every entry, 0 none
};

// The transactions of a configuration (the same for the same configuration).
std::vector<txn> generate(const config& c);
// Applies one operation to a model.
void apply(const op& o, model* m);
// models[k] is the content after the first k transactions (models[0] empty).
std::vector<model> models_of(const std::vector<txn>& txns);
// The canonical texts of models_of(txns).
std::vector<std::string> model_dumps(const std::vector<txn>& txns);
std::string describe(const op& o);

// --- Engine side (the database open and selected in the current task) ----------

// Writes the dictionary into dir ("" the current directory) through the
// installed I/O layer, makes dir the working directory, opens the database in
// mode "o" and initialises its files; it stays open. 0, or the failing status
// with *why.
int create_db(const std::string& dir, std::string* why);

// Runs one operation: 0, or the failing status with what failed in *why.
int run_op(const op& o, std::string* why);
// d_trbegin, the operations, d_trend: 0 or the first failing status.
int run_txn(const txn& t, std::string* why);

// The canonical text of a model, and of the open database: 0, or the status
// of the engine call that failed (with *out telling which).
std::string dump(const model& m);
int dump_db(std::string* out);
// The checker's findings on the open database, one line each; "" when clean
// (or the status when the checker could not run).
std::string check_db();

// The first differing line of two dumps, for messages.
std::string first_difference(const std::string& a, const std::string& b);

// The index k of a model that equals the dump: one within lo..hi when there
// is one (two transactions may leave the same content), else the first, else -1.
int match(const std::vector<std::string>& model_dumps, const std::string& db_dump, int lo, int hi);

using temp_dir = orvel_testing::TempDir;

}  // namespace dbe_workload
