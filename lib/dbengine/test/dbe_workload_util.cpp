/*
 * Draws random transactions over a small database of directories and entries, runs them both on an
 * in-memory model and on the engine, and turns either state into the same text so that the two can
 * be compared. The generator keeps its own model up to date while it draws, so an operation names
 * records that exist at that point. The engine side repeats the model's changes through the
 * engine's calls, which work on a current record and on each set's current owner and member, so
 * the order of the calls matters. Both dumps go through the same line formatters, and a matching
 * step then tells after how many transactions the model looks like the database. The database has
 * to be created and opened before transactions are run, dumped or checked.
 */
#include "lib/dbengine/test/dbe_workload_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "lib/dbengine/dbe_check.h"

namespace dbe_workload {

namespace {

// The records as the caller's structures lay them out.
struct dir_rec {
    // The array sizes here and in ent_rec must stay equal to the field sizes in schema(), since
    // these structures are handed to the engine as raw records.
    int32_t did;
    char name[16];
    char tag[12];
};

// The compound key comp has no member here: schema() builds it from val and name, so it holds no
// bytes of its own in the structure.
struct ent_rec {
    int32_t eid;
    char name[24];
    int32_t val;
    char blob[40];
};

// A walk longer than this is a loop the engine failed to see.
constexpr int kWalkLimit = 1000000;

// Copies at most N - 1 bytes into a zeroed array, so the text stays terminated and the unused tail
// is the same from run to run. A text of 20 characters put into char[16] keeps its first 15.
template <size_t N>
void put_text(char (&dst)[N], const std::string& s) {
    std::memset(dst, 0, N);
    std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

// strnlen bounds the read, so an array that came back from the engine without a terminator gives N
// characters instead of running past its end.
template <size_t N>
std::string get_text(const char (&src)[N]) {
    return std::string(src, strnlen(src, N));
}

// tag_stored and in_sys are not part of the record. run_op_inner brings them about with separate
// calls, d_keystore and d_connect.
dir_rec to_rec(int32_t did, const dir_m& d) {
    dir_rec r;
    std::memset(&r, 0, sizeof r);
    r.did = did;
    put_text(r.name, d.name);
    put_text(r.tag, d.tag);
    return r;
}

// The owner is left out because membership in DIRENT is made by connect_ent, not by record
// contents.
ent_rec to_rec(int32_t eid, const ent_m& e) {
    ent_rec r;
    std::memset(&r, 0, sizeof r);
    r.eid = eid;
    put_text(r.name, e.name);
    r.val = e.val;
    put_text(r.blob, e.blob);
    return r;
}

// The range includes top: with the default 'h' there are 8 possible letters, with 'z' 26. An n of
// 0 gives an empty string.
std::string letters(std::mt19937& rng, int n, char top = 'h') {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += char('a' + rng() % unsigned(top - 'a' + 1));
    }
    return s;
}

// Entry names are unique: a random prefix and the entry's number.
std::string ent_name(std::mt19937& rng, int32_t eid) {
    // Entry 7 with the prefix "abc" becomes "abc-00007", well within the 23 characters ent_rec can
    // hold. Truncation would cut the number off and with it the uniqueness.
    char num[16];
    std::snprintf(num, sizeof num, "-%05d", int(eid));
    return letters(rng, 3) + num;
}

// With eight names to choose from, directories soon share one, so the dname key has to cope with
// duplicates. The model still expects one such key per directory.
std::string dir_name(std::mt19937& rng) {
    static const char* const names[] = {"bin", "etc", "src", "doc", "lib", "tmp", "var", "usr"};
    return names[rng() % 8];
}

// The map must not be empty, as its size is the divisor. Its keys are in order, so the same draw
// on the same contents picks the same id.
template <typename Map>
int32_t pick(std::mt19937& rng, const Map& m) {
    auto it = m.begin();
    std::advance(it, long(rng() % m.size()));
    return it->first;
}

// Members are printed in the order given, which makes the order of the set part of what a
// comparison checks.
std::string dir_line(int32_t did, const dir_m& d, const std::vector<int32_t>& members) {
    std::ostringstream s;
    s << "D " << did << " name=" << d.name << " tag=" << d.tag << " stored=" << (d.tag_stored ? 1 : 0) << " ents=";
    for (size_t i = 0; i < members.size(); ++i) {
        s << (i ? "," : "") << members[i];
    }
    return s.str();
}

std::string ent_line(int32_t eid, const ent_m& e) {
    std::ostringstream s;
    s << "E " << eid << " name=" << e.name << " val=" << e.val << " blob=" << e.blob;
    return s.str();
}

std::string keys_line(size_t did, size_t dname, size_t tag, size_t eid, size_t comp) {
    std::ostringstream s;
    s << "KEYS did=" << did << " dname=" << dname << " tag=" << tag << " eid=" << eid << " comp=" << comp;
    return s.str();
}

// Keeps the order of the list, so directories connected to SYSDIR in a different order show up as
// a difference.
std::string sys_line(const std::vector<int32_t>& dirs) {
    std::ostringstream s;
    s << "SYSDIR";
    for (int32_t d : dirs) {
        s << ' ' << d;
    }
    return s.str();
}

}  // namespace

// The dictionary the model is written against. A change to a key, a set's order or a field size
// here needs the matching change in the record structures, apply() and dump().
dbd_schema schema() {
    dbd_schema s;
    s.page_size = 512;
    s.files = {{"w.d01", 'd'}, {"w.d02", 'd'}, {"w.k01", 'k'}};
    dbd_record_def sys{"SYS", "w.d01", false, false, true, {}};
    // The key of tag is optional: a new record gets it through an explicit d_keystore, which is
    // why the model carries tag_stored and counts the tag keys separately.
    dbd_record_def dir{"DIR",
                       "w.d01",
                       true,
                       false,
                       false,
                       {
                           {"did", 'l', {}, 'u', false, false, "w.k01", 0, {}},
                           {"name", 'c', {16, 0, 0}, 'd', false, false, "w.k01", 0, {}},
                           {"tag", 'c', {12, 0, 0}, 'u', true, false, "w.k01", 0, {}},
                       }};
    dbd_record_def ent{"ENT",
                       "w.d02",
                       false,
                       false,
                       false,
                       {
                           {"eid", 'l', {}, 'u', false, false, "w.k01", 0, {}},
                           {"name", 'c', {24, 0, 0}, 'n', false, false, "", 0, {}},
                           {"val", 'l', {}, 'n', false, false, "", 0, {}},
                           {"blob", 'c', {40, 0, 0}, 'n', false, false, "", 0, {}},
                           {"comp", 'k', {}, 'd', false, false, "w.k01", 0, {{"val", false}, {"name", true}}},
                       }};
    s.records = {sys, dir, ent};
    // The model relies on both orders: SYSDIR appends at the end, as push_back does in apply(),
    // and DIRENT sorts by the entry's name, as dump() does.
    s.sets = {
        {"SYSDIR", 'l', "SYS", {{"DIR", {}}}, true},
        {"DIRENT", 'a', "DIR", {{"ENT", {"name"}}}, false},
    };
    return s;
}

// The same config gives the same transactions. Numbers are taken straight from mt19937 with a
// modulo, not through the library's distributions, whose results differ between implementations.
// Adding, removing or reordering a draw changes everything generated after it.
std::vector<txn> generate(const config& c) {
    std::mt19937 rng(c.seed);
    model m;
    // Ids start at 1 and are not reused after a deletion, which leaves 0 free to mean "no owner"
    // in op::other and ent_m::owner.
    int32_t next_did = 1, next_eid = 1, next_tag = 1;
    std::vector<txn> out;

    auto new_dir = [&]() {
        op o;
        o.kind = op_kind::new_dir;
        o.id = next_did++;
        o.s1 = dir_name(rng);
        // A running number keeps tags distinct, as the unique key on tag requires.
        o.s2 = "t" + std::to_string(next_tag++);
        o.flag = rng() % 2 == 0;
        // Nonzero in four of five cases: the directory then joins SYSDIR.
        o.v = rng() % 5 != 0;
        return o;
    };
    auto new_ent = [&]() {
        op o;
        o.kind = op_kind::new_ent;
        o.id = next_eid++;
        o.s1 = ent_name(rng, o.id);
        // Lengths run from 0 to 38, so the blob fits its 40 bytes with the terminator and is never
        // cut, which would make the engine's dump differ from the model's.
        o.s2 = letters(rng, int(rng() % 39), 'z');
        o.v = int32_t(rng() % 50);
        // The test for an empty map must come before pick(). Three of four entries get an owner
        // when there are directories.
        o.other = !m.dirs.empty() && rng() % 4 != 0 ? pick(rng, m.dirs) : 0;
        return o;
    };
    // Needs at least one entry in the model. Half of the rewrites keep the name; the others change
    // it, and with it the entry's place in DIRENT and its compound key.
    auto write_ent = [&]() {
        op o;
        o.kind = op_kind::write_ent;
        o.id = pick(rng, m.ents);
        o.s1 = rng() % 2 ? ent_name(rng, o.id) : m.ents.at(o.id).name;
        o.s2 = letters(rng, int(rng() % 39), 'z');
        o.v = int32_t(rng() % 50);
        return o;
    };

    // Counting starts at 1, so a big_txn or rewrite_txn of 0 selects no transaction. If both name
    // the same one, the big transaction wins.
    for (int t = 1; t <= c.transactions; ++t) {
        txn x;
        // The operation reaches the model before the next one is drawn, so a later operation of
        // the same transaction can use a record just made and cannot pick one just deleted.
        auto add = [&](const op& o) {
            apply(o, &m);
            x.push_back(o);
        };
        if (t == c.big_txn) {
            if (m.dirs.size() < 3) {
                add(new_dir());
                add(new_dir());
            }
            for (int i = 0; i < c.big_ops; ++i) {
                add(new_ent());
                // With big_ops at 25, a rewrite follows the 10th and the 20th new entry, which
                // makes 27 operations. An entry exists by then, as write_ent() needs.
                if (i % 10 == 9) {
                    add(write_ent());
                }
            }
            out.push_back(x);
            continue;
        }
        if (t == c.rewrite_txn) {
            // Pages that exist already: they leave a small cache for the log.
            std::vector<int32_t> ids;
            for (const auto& [eid, e] : m.ents) {
                ids.push_back(eid);
            }
            for (int32_t eid : ids) {
                // write_ent() picks an entry of its own, so the id is replaced to rewrite each
                // entry once. The name must be replaced with it, because it carries the entry's
                // number.
                op o = write_ent();
                o.id = eid;
                o.s1 = ent_name(rng, eid);
                add(o);
                if (rng() % 4 == 0 && !m.dirs.empty()) {
                    op mv;
                    mv.kind = op_kind::move_ent;
                    mv.id = eid;
                    mv.other = pick(rng, m.dirs);
                    // A move to the owner the entry already has would change nothing, so it
                    // becomes a move to no owner.
                    if (mv.other == m.ents.at(eid).owner) {
                        mv.other = 0;
                    }
                    add(mv);
                }
            }
            // Added even when there were no entries and it is empty, so that positions in the list
            // keep matching transaction numbers.
            out.push_back(x);
            continue;
        }
        // Both bounds are included: 2 and 5 give 2 plus 0 to 3. The max() keeps the divisor from
        // reaching 0 when max_ops lies below min_ops, and n is then min_ops.
        const int n = c.min_ops + int(rng() % unsigned(std::max(1, c.max_ops - c.min_ops + 1)));
        while (int(x.size()) < n) {
            // One draw decides the kind, in percent: 15 new directories, 30 new entries, 15
            // rewrites, 7 renames, 7 tag changes, 10 moves, 9 entry and 7 directory deletions. The
            // first two branches also catch empty maps, so the branches after them can call pick()
            // freely.
            const unsigned r = rng() % 100;
            op o;
            if (m.dirs.empty() || r < 15) {
                o = new_dir();
            } else if (m.ents.empty() || r < 45) {
                o = new_ent();
            } else if (r < 60) {
                o = write_ent();
            } else if (r < 67) {
                o.kind = op_kind::rename_dir;
                o.id = pick(rng, m.dirs);
                o.s1 = dir_name(rng);
            } else if (r < 74) {
                o.kind = op_kind::tag_dir;
                o.id = pick(rng, m.dirs);
                // Flips the present state, so the engine is asked neither to store a key that is
                // there nor to delete one that is not.
                o.flag = !m.dirs.at(o.id).tag_stored;
            } else if (r < 84) {
                o.kind = op_kind::move_ent;
                o.id = pick(rng, m.ents);
                o.other = rng() % 5 != 0 ? pick(rng, m.dirs) : 0;
                if (o.other == m.ents.at(o.id).owner) {
                    o.other = 0;
                }
            } else if (r < 93) {
                o.kind = op_kind::del_ent;
                o.id = pick(rng, m.ents);
            } else if (m.dirs.size() >= 3) {
                // Directories are deleted while there are three or more, which leaves at least two
                // as owners; otherwise a new one is made.
                o.kind = op_kind::del_dir;
                o.id = pick(rng, m.dirs);
            } else {
                o = new_dir();
            }
            add(o);
        }
        out.push_back(x);
    }
    return out;
}

// The model's half of run_op_inner(): the two must change together. Operations on existing records
// use at(), so an unknown id throws instead of quietly creating a record.
void apply(const op& o, model* m) {
    switch (o.kind) {
    case op_kind::new_dir: {
        dir_m d;
        d.name = o.s1;
        d.tag = o.s2;
        d.tag_stored = o.flag;
        d.in_sys = o.v != 0;
        m->dirs[o.id] = d;
        if (d.in_sys) {
            m->sysdir.push_back(o.id);
        }
        break;
    }
    case op_kind::new_ent: {
        ent_m e;
        e.name = o.s1;
        e.blob = o.s2;
        e.val = o.v;
        e.owner = o.other;
        m->ents[o.id] = e;
        break;
    }
    case op_kind::write_ent: {
        ent_m& e = m->ents.at(o.id);
        e.name = o.s1;
        e.blob = o.s2;
        e.val = o.v;
        break;
    }
    case op_kind::rename_dir: m->dirs.at(o.id).name = o.s1; break;
    case op_kind::tag_dir: m->dirs.at(o.id).tag_stored = o.flag; break;
    case op_kind::move_ent: m->ents.at(o.id).owner = o.other; break;
    case op_kind::del_ent: m->ents.erase(o.id); break;
    case op_kind::del_dir:
        // The entries of a deleted directory live on without an owner.
        for (auto& [eid, e] : m->ents) {
            if (e.owner == o.id) {
                e.owner = 0;
            }
        }
        std::erase(m->sysdir, o.id);
        m->dirs.erase(o.id);
        break;
    }
}

// Gives one model more than there are transactions: element 0 is the empty database and element k
// the state after the first k transactions.
std::vector<model> models_of(const std::vector<txn>& txns) {
    std::vector<model> out(1);
    for (const txn& t : txns) {
        model m = out.back();
        for (const op& o : t) {
            apply(o, &m);
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::string> model_dumps(const std::vector<txn>& txns) {
    std::vector<std::string> out;
    for (const model& m : models_of(txns)) {
        out.push_back(dump(m));
    }
    return out;
}

// The table is indexed by the numeric value of the kind, so its order must follow that of op_kind.
std::string describe(const op& o) {
    static const char* const names[] = {"new_dir", "new_ent",  "write_ent", "rename_dir",
                                        "tag_dir", "move_ent", "del_ent",   "del_dir"};
    std::ostringstream s;
    s << names[int(o.kind)] << '(' << o.id << ", " << o.other << ", " << o.v << ", " << o.flag << ", '" << o.s1
      << "', '" << o.s2 << "')";
    return s.str();
}

// --- Engine side ----------------------------------------------------------------------

namespace {

// Runs an engine call that must give want; a failure names the call.
#define WL_CALL(expr, want)                                                            \
    do {                                                                               \
        const int wl_rc_ = (expr);                                                     \
        if (wl_rc_ != (want)) {                                                        \
            if (why != nullptr) {                                                      \
                *why += std::string(#expr) + " gave " + std::to_string(wl_rc_) + "; "; \
            }                                                                          \
            return wl_rc_ != 0 ? wl_rc_ : -1;                                          \
        }                                                                              \
    } while (0)

// Makes the record with this id the current one. WL_CALL writes to a variable named why and
// returns from the function it stands in, so each function using it needs that name and an int
// result. An unexpected 0 is returned as -1, so it cannot pass for success.
int find_key(int field, int32_t id, std::string* why) {
    WL_CALL(d_keyfind(field, &id, nullptr, CURR_DB), DB_OKAY);
    return DB_OKAY;
}

// The entry becomes a member of the directory's DIRENT.
int connect_ent(int32_t eid, int32_t did, std::string* why) {
    // The directory is made current first so that d_setor can take it as the set's owner. Looking
    // up the entry then changes the current record but leaves that owner, and d_connect joins the
    // two. In the reverse order the directory would be the record to connect.
    if (int rc = find_key(F_DID, did, why); rc != DB_OKAY) {
        return rc;
    }
    WL_CALL(d_setor(S_DIRENT, nullptr, CURR_DB), DB_OKAY);
    if (int rc = find_key(F_EID, eid, why); rc != DB_OKAY) {
        return rc;
    }
    WL_CALL(d_connect(S_DIRENT, nullptr, CURR_DB), DB_OKAY);
    return DB_OKAY;
}

int run_op_inner(const op& o, std::string* why) {
    switch (o.kind) {
    case op_kind::new_dir: {
        dir_m d;
        d.name = o.s1;
        d.tag = o.s2;
        const dir_rec r = to_rec(o.id, d);
        // The new record is the current one afterwards, and the d_keystore and d_connect below
        // rely on that.
        WL_CALL(d_fillnew(DIR, &r, nullptr, CURR_DB), DB_OKAY);
        if (o.flag) {
            WL_CALL(d_keystore(F_TAG, nullptr, CURR_DB), DB_OKAY);
        }
        if (o.v != 0) {
            // The SYS record is addressed directly, as it has no key to find it by. File 0 is
            // w.d01, the first file in schema().
            const DB_ADDR sys = db_addr_make(0, 1);
            WL_CALL(d_csoset(S_SYSDIR, &sys, nullptr, CURR_DB), DB_OKAY);
            WL_CALL(d_connect(S_SYSDIR, nullptr, CURR_DB), DB_OKAY);
        }
        return DB_OKAY;
    }
    case op_kind::new_ent: {
        ent_m e;
        e.name = o.s1;
        e.blob = o.s2;
        e.val = o.v;
        const ent_rec r = to_rec(o.id, e);
        WL_CALL(d_fillnew(ENT, &r, nullptr, CURR_DB), DB_OKAY);
        return o.other != 0 ? connect_ent(o.id, o.other, why) : DB_OKAY;
    }
    case op_kind::write_ent: {
        if (int rc = find_key(F_EID, o.id, why); rc != DB_OKAY) {
            return rc;
        }
        ent_m e;
        e.name = o.s1;
        e.blob = o.s2;
        e.val = o.v;
        const ent_rec r = to_rec(o.id, e);
        WL_CALL(d_recwrite(&r, nullptr, CURR_DB), DB_OKAY);
        return DB_OKAY;
    }
    case op_kind::rename_dir: {
        if (int rc = find_key(F_DID, o.id, why); rc != DB_OKAY) {
            return rc;
        }
        // The same size as name in dir_rec, because the engine is given the whole field.
        char name[16];
        put_text(name, o.s1);
        WL_CALL(d_crwrite(F_DNAME, name, nullptr, CURR_DB), DB_OKAY);
        return DB_OKAY;
    }
    case op_kind::tag_dir:
        if (int rc = find_key(F_DID, o.id, why); rc != DB_OKAY) {
            return rc;
        }
        if (o.flag) {
            WL_CALL(d_keystore(F_TAG, nullptr, CURR_DB), DB_OKAY);
        } else {
            WL_CALL(d_keydel(F_TAG, nullptr, CURR_DB), DB_OKAY);
        }
        return DB_OKAY;
    case op_kind::move_ent: {
        if (int rc = find_key(F_EID, o.id, why); rc != DB_OKAY) {
            return rc;
        }
        // DB_OKAY means the entry has an owner and 1 that it has none; anything else is reported
        // as a failure by the else branch.
        const int member = d_ismember(S_DIRENT, nullptr, CURR_DB);
        if (member == DB_OKAY) {
            // d_discon works on the set's current member, so the entry must become that first.
            WL_CALL(d_setmr(S_DIRENT, nullptr, CURR_DB), DB_OKAY);
            const int rc = d_discon(S_DIRENT, nullptr, CURR_DB);
            // DB_END_OF_SET also counts as success here: the entry is out of the set, and
            // connect_ent() sets up the owner and record it needs by itself.
            if (rc != DB_OKAY && rc != DB_END_OF_SET) {
                WL_CALL(rc, DB_OKAY);
            }
        } else {
            WL_CALL(member, 1);
        }
        return o.other != 0 ? connect_ent(o.id, o.other, why) : DB_OKAY;
    }
    case op_kind::del_ent:
        if (int rc = find_key(F_EID, o.id, why); rc != DB_OKAY) {
            return rc;
        }
        WL_CALL(d_disdel(nullptr, CURR_DB), DB_OKAY);
        return DB_OKAY;
    case op_kind::del_dir:
        if (int rc = find_key(F_DID, o.id, why); rc != DB_OKAY) {
            return rc;
        }
        // The directory's entries are expected to stay, without an owner, as in apply().
        WL_CALL(d_disdel(nullptr, CURR_DB), DB_OKAY);
        return DB_OKAY;
    }
    return -1;
}

}  // namespace

// The dictionary must exist before d_open can read it, and the directory must be set before the
// open. On success the database is left open. An empty dir puts the dictionary in the working
// directory.
int create_db(const std::string& dir, std::string* why) {
    const std::string dict = (dir.empty() ? std::string() : dir + "/") + kDbName + ".dbd";
    if (dbd_write(schema(), dict, why) != 0) {
        return -1;
    }
    WL_CALL(d_dbwdir(dir.c_str(), nullptr), DB_OKAY);
    WL_CALL(d_open(kDbName, "o", nullptr), DB_OKAY);
    WL_CALL(d_init(nullptr, CURR_DB), DB_OKAY);
    return DB_OKAY;
}

int run_op(const op& o, std::string* why) {
    const int rc = run_op_inner(o, why);
    if (rc != DB_OKAY && why != nullptr) {
        *why = describe(o) + ": " + *why;
    }
    return rc;
}

// After a failure it returns without ending the transaction, so the caller has to abort it or
// close the database before beginning another.
int run_txn(const txn& t, std::string* why) {
    WL_CALL(d_trbegin("tid", nullptr), DB_OKAY);
    for (const op& o : t) {
        if (int rc = run_op(o, why); rc != DB_OKAY) {
            return rc;
        }
    }
    WL_CALL(d_trend(nullptr), DB_OKAY);
    return DB_OKAY;
}

std::string dump(const model& m) {
    std::ostringstream s;
    s << sys_line(m.sysdir) << '\n';
    size_t tags = 0;
    for (const auto& [did, d] : m.dirs) {
        std::vector<std::pair<std::string, int32_t>> members;
        for (const auto& [eid, e] : m.ents) {
            if (e.owner == did) {
                members.push_back({e.name, eid});
            }
        }
        // Sorts by name, then by id, which reproduces the ascending order of DIRENT.
        std::sort(members.begin(), members.end());
        std::vector<int32_t> ids;
        for (const auto& p : members) {
            ids.push_back(p.second);
        }
        s << dir_line(did, d, ids) << '\n';
        tags += d.tag_stored ? 1 : 0;
    }
    for (const auto& [eid, e] : m.ents) {
        s << ent_line(eid, e) << '\n';
    }
    // The keys the engine should hold: a did and a dname for each directory, an eid and a comp for
    // each entry, and a tag just where it is stored.
    s << keys_line(m.dirs.size(), m.dirs.size(), tags, m.ents.size(), m.ents.size()) << '\n';
    return s.str();
}

namespace {

// The addresses of one record type, in slot order.
int scan_type(int type, std::vector<DB_ADDR>* out, std::string* why) {
    // Collects the addresses before anything is read, because the caller's further calls move the
    // current record and would disturb a scan in progress.
    int rc = d_recfrst(type, nullptr, CURR_DB);
    for (int n = 0; rc == DB_OKAY; rc = d_recnext(nullptr, CURR_DB)) {
        if (++n > kWalkLimit) {
            *why += "record scan does not end; ";
            return -1;
        }
        DB_ADDR a = 0;
        WL_CALL(d_crget(&a, nullptr, CURR_DB), DB_OKAY);
        out->push_back(a);
    }
    // The scan has to stop with DB_NOT_FOUND; another status is an error, not an early end.
    WL_CALL(rc, DB_NOT_FOUND);
    return DB_OKAY;
}

// The members of the set's current owner, as the field's values.
int walk_members(int set, int field, std::vector<int32_t>* out, std::string* why) {
    std::set<DB_ADDR> seen;
    int rc = d_findfm(set, nullptr, CURR_DB);
    for (; rc == DB_OKAY; rc = d_findnm(set, nullptr, CURR_DB)) {
        DB_ADDR a = 0;
        WL_CALL(d_crget(&a, nullptr, CURR_DB), DB_OKAY);
        // A damaged chain that leads back to a member would go round without end; the repeated
        // address stops it at once.
        if (!seen.insert(a).second) {
            *why += "set walk meets a member twice; ";
            return -1;
        }
        int32_t id = 0;
        WL_CALL(d_crread(field, &id, nullptr, CURR_DB), DB_OKAY);
        out->push_back(id);
    }
    WL_CALL(rc, DB_END_OF_SET);
    return DB_OKAY;
}

int count_keys(int field, size_t* n, std::string* why) {
    std::set<DB_ADDR> seen;
    // Without a key value the call positions ahead of the first key, so the d_keynext below starts
    // with that one.
    WL_CALL(d_keyfind(field, nullptr, nullptr, CURR_DB), DB_OKAY);
    int rc = d_keynext(field, nullptr, CURR_DB);
    for (*n = 0; rc == DB_OKAY; rc = d_keynext(field, nullptr, CURR_DB)) {
        DB_ADDR a = 0;
        WL_CALL(d_crget(&a, nullptr, CURR_DB), DB_OKAY);
        // A record has at most one key in a field, so meeting it again means a stray key or a
        // loop.
        if (!seen.insert(a).second) {
            *why += "key scan meets a record twice; ";
            return -1;
        }
        ++*n;
    }
    WL_CALL(rc, DB_NOT_FOUND);
    return DB_OKAY;
}

int dump_db_inner(std::string* out, std::string* why) {
    std::ostringstream s;
    const DB_ADDR sys = db_addr_make(0, 1);
    WL_CALL(d_csoset(S_SYSDIR, &sys, nullptr, CURR_DB), DB_OKAY);
    std::vector<int32_t> sysdir;
    if (int rc = walk_members(S_SYSDIR, F_DID, &sysdir, why); rc != DB_OKAY) {
        return rc;
    }
    s << sys_line(sysdir) << '\n';

    std::vector<DB_ADDR> addrs;
    if (int rc = scan_type(DIR, &addrs, why); rc != DB_OKAY) {
        return rc;
    }
    // Records come in slot order, but dump() lists them by id. The map puts them into that order,
    // so slots reused after deletions make no difference.
    std::map<int32_t, std::string> dirs;
    for (DB_ADDR a : addrs) {
        WL_CALL(d_crset(&a, nullptr, CURR_DB), DB_OKAY);
        dir_rec r;
        WL_CALL(d_recread(&r, nullptr, CURR_DB), DB_OKAY);
        dir_m d;
        d.name = get_text(r.name);
        d.tag = get_text(r.tag);
        WL_CALL(d_setor(S_DIRENT, nullptr, CURR_DB), DB_OKAY);
        std::vector<int32_t> members;
        if (int rc = walk_members(S_DIRENT, F_EID, &members, why); rc != DB_OKAY) {
            return rc;
        }
        char tag[12];
        put_text(tag, d.tag);
        // Comes after the record was read and its members walked, because the lookup moves the
        // current record.
        const int found = d_keyfind(F_TAG, tag, nullptr, CURR_DB);
        DB_ADDR at = 0;
        if (found == DB_OKAY) {
            WL_CALL(d_crget(&at, nullptr, CURR_DB), DB_OKAY);
        } else {
            WL_CALL(found, DB_NOT_FOUND);
        }
        // The key counts as stored if it leads to this very record. One that leads to another
        // record shows as stored=0 and so differs from a model that has it stored.
        d.tag_stored = at == a;
        // A second record with the same id marks the line, which then equals no line of a model.
        if (!dirs.emplace(r.did, dir_line(r.did, d, members)).second) {
            dirs[r.did] += " (twice)";
        }
    }
    addrs.clear();
    if (int rc = scan_type(ENT, &addrs, why); rc != DB_OKAY) {
        return rc;
    }
    std::map<int32_t, std::string> ents;
    for (DB_ADDR a : addrs) {
        WL_CALL(d_crset(&a, nullptr, CURR_DB), DB_OKAY);
        ent_rec r;
        WL_CALL(d_recread(&r, nullptr, CURR_DB), DB_OKAY);
        ent_m e;
        e.name = get_text(r.name);
        e.val = r.val;
        e.blob = get_text(r.blob);
        if (!ents.emplace(r.eid, ent_line(r.eid, e)).second) {
            ents[r.eid] += " (twice)";
        }
    }
    for (const auto& [id, line] : dirs) {
        s << line << '\n';
    }
    for (const auto& [id, line] : ents) {
        s << line << '\n';
    }
    size_t k[5] = {};
    // The order must be that of the parameters of keys_line().
    const int fields[5] = {F_DID, F_DNAME, F_TAG, F_EID, F_COMP};
    for (int i = 0; i < 5; ++i) {
        if (int rc = count_keys(fields[i], &k[i], why); rc != DB_OKAY) {
            return rc;
        }
    }
    s << keys_line(k[0], k[1], k[2], k[3], k[4]) << '\n';
    *out = s.str();
    return DB_OKAY;
}

}  // namespace

// On failure the output holds the reason instead of a dump, so it matches no model and still shows
// up in a test's message.
int dump_db(std::string* out) {
    std::string why;
    const int rc = dump_db_inner(out, &why);
    if (rc != DB_OKAY) {
        *out = "dump failed: " + why;
    }
    return rc;
}

// An empty result means that the checker ran and found no problem; otherwise there is one line per
// problem, or one saying that it could not run.
std::string check_db() {
    std::vector<dbe_check_problem> problems;
    const int rc = dbe_check(nullptr, CURR_DB, &problems);
    if (rc != DB_OKAY) {
        return "checker could not run: " + std::to_string(rc) + "\n";
    }
    std::string out;
    for (const dbe_check_problem& p : problems) {
        out +=
            std::string(dbe_damage_name(p.kind)) + " " + p.file + " @" + std::to_string(p.where) + ": " + p.text + "\n";
    }
    return out;
}

// Lines are counted from 1, and a text that ends early shows as <end>. Texts that differ just in a
// final line break count as equal, since getline drops it.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool ha = bool(std::getline(sa, la));
        const bool hb = bool(std::getline(sb, lb));
        if (!ha && !hb) {
            return "no difference";
        }
        if (!ha || !hb || la != lb) {
            return "line " + std::to_string(n) + ": '" + (ha ? la : "<end>") + "' vs '" + (hb ? lb : "<end>") + "'";
        }
    }
}

int match(const std::vector<std::string>& model_dumps, const std::string& db_dump, int lo, int hi) {
    // The expected range is searched first because different transactions can leave equal states.
    // If dumps 2 and 5 are the same, a range of 4 to 6 gives 5, not 2. Bounds outside the list are
    // cut to it.
    for (int k = std::max(lo, 0); k <= hi && k < int(model_dumps.size()); ++k) {
        if (model_dumps[size_t(k)] == db_dump) {
            return k;
        }
    }
    // Outside the range the first equal dump is returned, so a caller has to compare the result
    // with lo and hi itself; it can then report which state the database is in. A result of -1
    // means it equals none.
    for (size_t k = 0; k < model_dumps.size(); ++k) {
        if (model_dumps[k] == db_dump) {
            return int(k);
        }
    }
    return -1;
}

}  // namespace dbe_workload
