// A seeded differential run: 100,000 mixed operations (records created,
// written and deleted, optional keys stored and dropped, members connected
// and disconnected in sets of every order, key scans that go on while the key
// files change, set walks, record scans, saved currency) on the engine and on
// a model in memory. Every status, every record found and every order must
// agree; the checker runs every 1,000 operations, at the end, and again after
// the database is closed and opened.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

// A text into a zeroed fixed-width field, cut at its width.
template <size_t N>
void copy_field(char (&field)[N], const std::string& text) {
    // No terminator is written, so a text as long as the field fills it completely. The rest of a
    // shorter one must already be zero, which is why callers clear their structures first.
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

using dbe_testing::MemEngine;

// Owners under the system record (a large set in order 'l'); members under
// owners in sets of the orders 'f', 'l', 'n', 'a' and 'd'. Keys: unique,
// duplicate, optional unique and optional duplicate, a group and a compound
// key with a descending string component, over two key files with small nodes.
dbd_schema diff_schema() {
    dbd_schema s;
    s.page_size = 1024;
    // d.dat takes the page size of the schema; the others name their own. Nodes of 256 and 512
    // bytes hold few keys, so splits and merges come up often during the run.
    s.files = {{"d.dat", 'd'}, {"m.dat", 'd', 512}, {"k.key", 'k', 256}, {"k2.key", 'k', 512}};
    dbd_record_def sys{"SYS", "d.dat", false, false, true, {}};
    dbd_record_def owner{"OWNER",
                         "d.dat",
                         true,
                         false,
                         false,
                         {
                             {"oid", 'l', {}, 'u', false, false, "k.key", 0, {}},
                             {"name", 'c', {12, 0, 0}, 'd', false, false, "k.key", 0, {}},
                             {"tag", 'c', {8, 0, 0}, 'u', true, false, "k2.key", 0, {}},
                         }};
    // The group grp takes the next two fields, ga and gb, as its elements. The compound key comes
    // last and is made of code, ascending, and label, descending; neither of these is a key by
    // itself.
    dbd_record_def mem{"MEM",
                       "m.dat",
                       false,
                       false,
                       false,
                       {
                           {"mid", 'l', {}, 'u', false, false, "k.key", 0, {}},
                           {"s", 'l', {}, 'n', false, false, "", 0, {}},
                           {"label", 'c', {10, 0, 0}, 'n', false, false, "", 0, {}},
                           {"code", 'l', {}, 'n', false, false, "", 0, {}},
                           {"grp", 'g', {}, 'd', false, false, "k2.key", 2, {}},
                           {"ga", 's', {}, 'n', false, false, "", 0, {}},
                           {"gb", 'l', {}, 'n', false, false, "", 0, {}},
                           {"opt", 'l', {}, 'd', true, false, "k2.key", 0, {}},
                           {"comp", 'k', {}, 'd', false, false, "k2.key", 0, {{"code", false}, {"label", true}}},
                       }};
    s.records = {sys, owner, mem};
    // The position here is the set's number in the model, 0 for SYSO to 5 for OD. The sets OA and
    // OD sort by the member's field s.
    s.sets = {
        {"SYSO", 'l', "SYS", {{"OWNER", {}}}, false},  {"OF", 'f', "OWNER", {{"MEM", {}}}, false},
        {"OL", 'l', "OWNER", {{"MEM", {}}}, false},    {"ON", 'n', "OWNER", {{"MEM", {}}}, false},
        {"OA", 'a', "OWNER", {{"MEM", {"s"}}}, false}, {"OD", 'd', "OWNER", {{"MEM", {"s"}}}, true},
    };
    return s;
}

// 4 + 12 + 8 bytes without padding, so two of these can be compared with memcmp.
struct orec {
    int32_t oid;
    char name[12];
    char tag[8];
};

// Two bytes of padding follow label and two follow ga, which puts code at 20 and gb at 28. The
// contents of such gaps are not part of the record, so members are compared field by field.
struct mrec {
    int32_t mid;
    int32_t s;
    char label[10];
    int32_t code;
    struct {
        int16_t ga;
        int32_t gb;
    } grp;
    int32_t opt;
};

// The value of the compound key as a caller passes it: its parts in key order, laid out as a
// structure of 16 bytes.
struct comp_key {
    int32_t code;
    char label[10];
};

// Field numbers are the record's index times 1000 plus the field's position, so comp, the ninth
// field of record 2, is 2008. Record types count from 10000 and sets from 20000. A change in the
// order of the schema must be repeated here.
enum : int {
    OWNER = 10001,
    MEM = 10002,
    F_OID = 1000,
    F_NAME = 1001,
    F_TAG = 1002,
    F_MID = 2000,
    F_S = 2001,
    F_LABEL = 2002,
    F_CODE = 2003,
    F_GRP = 2004,
    F_GA = 2005,
    F_GB = 2006,
    F_OPT = 2007,
    F_COMP = 2008,
    S_SYSO = 20000,
    SETS = 6,
};

// The model's keys: one ordered set per key field of entries (a byte string
// that sorts as the engine sorts the key, the record's address).
enum : int { K_OID, K_NAME, K_TAG, K_MID, K_GRP, K_OPT, K_COMP, KEYS };
// Indexed by the K_ constants, so both lists must keep the same order.
const int key_field_of[KEYS] = {F_OID, F_NAME, F_TAG, F_MID, F_GRP, F_OPT, F_COMP};
using entry = std::pair<std::string, DB_ADDR>;

// Flipping the top bit lets signed numbers sort as unsigned bytes: -1 becomes 7F FF FF FF and 0
// becomes 80 00 00 00. The high byte goes first, since strings are compared from the left.
std::string be32(int32_t v) {
    const uint32_t u = uint32_t(v) ^ 0x80000000u;
    return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

// The same for 16 bits: -5 becomes 7F FB and 5 becomes 80 05.
std::string be16(int16_t v) {
    const uint16_t u = uint16_t(uint16_t(v) ^ 0x8000u);
    return {char(u >> 8), char(u)};
}

// A descending string: complemented, ended by a byte above every character.
std::string desc(const std::string& s) {
    std::string o;
    for (char c : s) {
        o += char(~uint8_t(c));
    }
    // The last byte puts a longer text before its own beginning, as descending order wants. "ab"
    // gives 9E 9D FF and "a" gives 9E FF, so "ab" comes first; without the end byte "a" would.
    return o + char(0xFF);
}

struct owner_m {
    int32_t oid = 0;
    std::string name, tag;
    // The tag is always in the record, but its key exists only after it was stored. The model has
    // to keep the two apart.
    bool tag_stored = false;
    bool in_syso = false;
};

struct mem_m {
    int32_t mid = 0, s = 0, code = 0, gb = 0, opt = 0;
    int16_t ga = 0;
    std::string label;
    bool opt_stored = false;
    // The owner in each set, by set number, or 0 when not connected. Entry 0 stays unused because
    // members do not belong to SYSO.
    std::array<DB_ADDR, SETS> owner{};
};

// Addresses to pick from at random.
class pool {
public:
    void add(DB_ADDR a) {
        at_[a] = v_.size();
        v_.push_back(a);
    }
    void remove(DB_ADDR a) {
        // Removal in constant time: the last address moves into the gap. When the removed address
        // is itself the last, it is written back to the index for a moment, so the erase must come
        // after that.
        const size_t i = at_.at(a);
        v_[i] = v_.back();
        at_[v_[i]] = i;
        v_.pop_back();
        at_.erase(a);
    }
    bool empty() const { return v_.empty(); }
    // The pool must not be empty, as the remainder would then divide by zero; callers check first.
    // Picks depend only on the seed and the order of earlier changes, never on the order of the
    // hash table.
    DB_ADDR pick(std::mt19937& rng) const { return v_[rng() % v_.size()]; }

private:
    std::vector<DB_ADDR> v_;
    std::unordered_map<DB_ADDR, size_t> at_;
};

int g_errors = 0;
void count_error(int, const char*) { ++g_errors; }

class DbeDifferential : public MemEngine {
protected:
    // A fixed seed makes a failure repeatable. It is shown in the failure messages together with
    // the number of the operation.
    static constexpr uint32_t kSeed = 20240613;
    static constexpr int kOps = 100000;

    void SetUp() override {
        MemEngine::SetUp();
        open_sample("ddb", diff_schema());
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        // Many operations are meant to fail, such as deleting a connected record, and their errors
        // go to this hook during the run.
        d_errhook(count_error, nullptr);
    }

    void TearDown() override {
        // The hook is removed first, so that it does not stay in place for the tests that follow.
        d_errhook(nullptr, nullptr);
        MemEngine::TearDown();
    }

    // --- The model ----------------------------------------------------------------

    static std::vector<std::pair<int, std::string>> keys_of(const owner_m& o) {
        // The name needs no padding: a string that is the beginning of another sorts before it,
        // just as a field filled with zeros would.
        std::vector<std::pair<int, std::string>> k{{K_OID, be32(o.oid)}, {K_NAME, o.name}};
        // An optional key is listed only while it is stored, so adding and dropping a record's
        // keys leaves the others alone.
        if (o.tag_stored) {
            k.push_back({K_TAG, o.tag});
        }
        return k;
    }

    static std::vector<std::pair<int, std::string>> keys_of(const mem_m& m) {
        // The numbers have a fixed width and can simply be joined. The label varies in length and
        // therefore comes last in its key.
        std::vector<std::pair<int, std::string>> k{
            {K_MID, be32(m.mid)}, {K_GRP, be16(m.ga) + be32(m.gb)}, {K_COMP, be32(m.code) + desc(m.label)}};
        if (m.opt_stored) {
            k.push_back({K_OPT, be32(m.opt)});
        }
        return k;
    }

    template <typename R>
    void add_keys(const R& r, DB_ADDR a) {
        for (const auto& [k, v] : keys_of(r)) {
            keys_[k].insert({v, a});
        }
    }

    // Must run while the record still has its old values, as the entries to remove are computed
    // from them. An entry that is missing means the model itself went wrong.
    template <typename R>
    void drop_keys(const R& r, DB_ADDR a) {
        for (const auto& [k, v] : keys_of(r)) {
            ASSERT_EQ(keys_[k].erase({v, a}), 1u);
        }
    }

    // Whether another record holds the value in the key.
    bool taken(int k, const std::string& v, DB_ADDR self) const {
        // Entries with equal values lie together, ordered by address, and the search for address 0
        // finds the first of them. Callers pass 0 as self for a record not yet created, because no
        // record has that address.
        for (auto it = keys_[k].lower_bound({v, 0}); it != keys_[k].end() && it->first == v; ++it) {
            if (it->second != self) {
                return true;
            }
        }
        return false;
    }

    // An owner seen for the first time gets an empty chain. The reference stays good while chains
    // of other owners are added, since a map does not move its elements.
    std::vector<DB_ADDR>& chain(int set, DB_ADDR owner) { return chains_[size_t(set)][owner]; }

    // Where a member goes in the set's order.
    void model_connect(int set, DB_ADDR owner, DB_ADDR m, DB_ADDR after) {
        std::vector<DB_ADDR>& c = chain(set, owner);
        // One letter for each set, in the order of the schema. For 'f' the position simply stays
        // at 0.
        const int order = "lflnad"[set];
        size_t at = 0;
        if (order == 'l') {
            at = c.size();
        } else if (order == 'n') {
            // The member goes right behind the current one. With after 0 nothing matches, and the
            // new member becomes the first.
            for (size_t i = 0; i < c.size(); ++i) {
                if (c[i] == after) {
                    at = i + 1;
                }
            }
        } else if (order == 'a' || order == 'd') {
            const int32_t s = mems_.at(m).s;
            at = c.size();
            for (size_t i = 0; i < c.size(); ++i) {
                const int32_t t = mems_.at(c[i]).s;
                // The strict comparison puts a member behind those with the same value: 5 added to
                // 3, 5, 5, 8 goes in before the 8. The field s must have its new value by now.
                if (order == 'a' ? s < t : s > t) {
                    at = i;
                    break;
                }
            }
        }
        c.insert(c.begin() + long(at), m);
        // The members of set 0 are owners, which are not in mems_; the caller sets their in_syso
        // flag instead.
        if (set > 0) {
            mems_.at(m).owner[size_t(set)] = owner;
        }
    }

    void model_disconnect(int set, DB_ADDR owner, DB_ADDR m) {
        std::vector<DB_ADDR>& c = chain(set, owner);
        // The member must be in the chain, because erasing at the end would be undefined.
        c.erase(std::find(c.begin(), c.end(), m));
        if (set > 0) {
            mems_.at(m).owner[size_t(set)] = 0;
        }
    }

    static orec to_rec(const owner_m& o) {
        orec r{};
        r.oid = o.oid;
        copy_field(r.name, o.name);
        copy_field(r.tag, o.tag);
        return r;
    }

    static mrec to_rec(const mem_m& m) {
        mrec r;
        // Clearing with memset also zeroes the padding, so the bytes of grp that are copied out as
        // a key value are the same every time.
        std::memset(&r, 0, sizeof r);
        r.mid = m.mid;
        r.s = m.s;
        copy_field(r.label, m.label);
        r.code = m.code;
        r.grp.ga = m.ga;
        r.grp.gb = m.gb;
        r.opt = m.opt;
        return r;
    }

    // The value a caller passes to d_keyfind for a model key.
    static std::vector<uint8_t> key_value(int k, const owner_m* o, const mem_m* m) {
        // 16 bytes hold the longest value, the compound key, and leave zeros behind a shorter
        // string. Only the record that owns the key is read, so the other pointer may be null.
        std::vector<uint8_t> v(16, 0);
        auto put = [&v](const void* p, size_t n) { std::memcpy(v.data(), p, n); };
        switch (k) {
        case K_OID: put(&o->oid, 4); break;
        case K_NAME: put(o->name.c_str(), o->name.size()); break;
        case K_TAG: put(o->tag.c_str(), o->tag.size()); break;
        case K_MID: put(&m->mid, 4); break;
        case K_GRP: {
            // A group is passed in the caller's layout, with gb four bytes behind ga, not as the
            // packed bytes used for sorting.
            const mrec r = to_rec(*m);
            put(&r.grp, sizeof r.grp);
            break;
        }
        case K_OPT: put(&m->opt, 4); break;
        case K_COMP: {
            comp_key c{};
            c.code = m->code;
            copy_field(c.label, m->label);
            put(&c, sizeof c);
            break;
        }
        }
        return v;
    }

    // --- Random values -------------------------------------------------------------

    std::string pick_name() {
        // Only eleven names for hundreds of owners, so this key has long runs of equal values that
        // spread over several nodes.
        static const char* const names[] = {"alpha", "beta",  "gamma", "delta", "eps",   "zeta",
                                            "eta",   "theta", "iota",  "kappa", "lambda"};
        return names[rng_() % 11];
    }

    std::string pick_label() {
        std::string s;
        // One to four letters out of three give 120 labels, many of them the beginning of another,
        // which is the hard case for the descending part of the key.
        const int n = 1 + int(rng_() % 4);
        for (int i = 0; i < n; ++i) {
            s += char('a' + rng_() % 3);
        }
        return s;
    }

    owner_m random_owner() {
        owner_m o;
        // Small ranges on purpose: with 1500 numbers for oid and 300 for tags, attempts to store a
        // value that is already taken happen regularly.
        o.oid = int32_t(rng_() % 1500);
        o.name = pick_name();
        o.tag = "t" + std::to_string(rng_() % 300);
        return o;
    }

    mem_m random_mem() {
        mem_m m;
        m.mid = int32_t(rng_() % 4000);
        m.s = int32_t(rng_() % 25);
        m.label = pick_label();
        m.code = int32_t(rng_() % 15);
        // The remainder is made an int before the subtraction; unsigned, 0 - 5 would wrap to a
        // huge number. The result lies between -5 and 5, so keys on both sides of zero occur.
        m.ga = int16_t(int(rng_() % 11) - 5);
        m.gb = int32_t(rng_() % 9);
        m.opt = int32_t(rng_() % 40);
        return m;
    }

    bool coin(int percent) { return int(rng_() % 100) < percent; }

    DB_ADDR current() {
        // Stays 0 when no record is current, which the callers use as a result of its own.
        DB_ADDR a = 0;
        d_crget(&a, nullptr, CURR_DB);
        return a;
    }

    void set_current(DB_ADDR a) { ASSERT_EQ(d_crset(&a, nullptr, CURR_DB), DB_OKAY) << op_; }

    // --- Operations ----------------------------------------------------------------

    void create_owner() {
        owner_m o = random_owner();
        const orec r = to_rec(o);
        // Only oid can refuse the record: name allows duplicates, and the optional tag is not
        // stored when a record is created.
        const int want = taken(K_OID, be32(o.oid), 0) ? DB_DUPLICATE : DB_OKAY;
        ASSERT_EQ(d_fillnew(OWNER, &r, nullptr, CURR_DB), want) << op_;
        if (want != DB_OKAY) {
            return;
        }
        const DB_ADDR a = current();
        // A deleted record's place may be used again, but an address that the model still holds
        // must not be handed out.
        ASSERT_FALSE(owners_.count(a) || mems_.count(a)) << op_;
        owners_[a] = o;
        owner_pool_.add(a);
        add_keys(o, a);
        if (coin(70)) {
            // The new record is still the current one, so only the owner has to be chosen before
            // it is connected.
            ASSERT_EQ(d_csoset(S_SYSO, &sys_, nullptr, CURR_DB), DB_OKAY);
            ASSERT_EQ(d_connect(S_SYSO, nullptr, CURR_DB), DB_OKAY) << op_;
            model_connect(0, sys_, a, 0);
            owners_[a].in_syso = true;
        }
    }

    void create_member() {
        mem_m m = random_mem();
        const mrec r = to_rec(m);
        const int want = taken(K_MID, be32(m.mid), 0) ? DB_DUPLICATE : DB_OKAY;
        ASSERT_EQ(d_fillnew(MEM, &r, nullptr, CURR_DB), want) << op_;
        if (want != DB_OKAY) {
            return;
        }
        const DB_ADDR a = current();
        ASSERT_FALSE(owners_.count(a) || mems_.count(a)) << op_;
        mems_[a] = m;
        mem_pool_.add(a);
        // The key of opt is not stored yet and the member is in no set, which is how a new mem_m
        // starts.
        add_keys(m, a);
    }

    // Replaces a member's values as the engine writes them: changed keys move,
    // a changed sort value takes the member to its new place.
    void model_rewrite(DB_ADDR a, const mem_m& now) {
        mem_m& m = mems_.at(a);
        // The old keys go before any value changes, as they are computed from the values.
        drop_keys(m, a);
        const bool moved = now.s != m.s;
        // A copy, because disconnecting below sets the entries in the member to 0.
        const auto owners = m.owner;
        m.mid = now.mid;
        m.s = now.s;
        m.label = now.label;
        m.code = now.code;
        m.ga = now.ga;
        m.gb = now.gb;
        m.opt = now.opt;
        add_keys(m, a);
        if (moved) {
            // Only OA and OD sort by s. The member is put back after s has changed, behind those
            // with an equal value. When s is written with the value it had, the member keeps its
            // place.
            for (int set : {4, 5}) {
                if (owners[size_t(set)] != 0) {
                    model_disconnect(set, owners[size_t(set)], a);
                    model_connect(set, owners[size_t(set)], a, 0);
                }
            }
        }
    }

    void write_member_field() {
        if (mem_pool_.empty()) {
            return;
        }
        const DB_ADDR a = mem_pool_.pick(rng_);
        set_current(a);
        // A whole copy with one field changed, so that one function can update the model for every
        // kind of write.
        mem_m now = mems_.at(a);
        const mem_m fresh = random_mem();
        int field = 0;
        std::vector<uint8_t> value(16, 0);
        int want = DB_OKAY;
        // Two of the nine values write s, since only that field moves members in the sorted sets.
        switch (rng_() % 9) {
        case 0:
            field = F_MID;
            now.mid = fresh.mid;
            std::memcpy(value.data(), &now.mid, 4);
            // The record itself is left out of the search: writing back its own number is no
            // duplicate.
            want = taken(K_MID, be32(now.mid), a) ? DB_DUPLICATE : DB_OKAY;
            break;
        case 1:
        case 2:
            field = F_S;
            now.s = fresh.s;
            std::memcpy(value.data(), &now.s, 4);
            break;
        case 3: {
            field = F_GRP;
            now.ga = fresh.ga;
            now.gb = fresh.gb;
            const mrec r = to_rec(now);
            std::memcpy(value.data(), &r.grp, sizeof r.grp);
            break;
        }
        // Writing one element changes the key of the whole group, though the field itself has no
        // key.
        case 4:
            field = F_GB;
            now.gb = fresh.gb;
            std::memcpy(value.data(), &now.gb, 4);
            break;
        case 5:
            field = F_OPT;
            now.opt = fresh.opt;
            std::memcpy(value.data(), &now.opt, 4);
            break;
        // The parts of a compound key and the key itself cannot be written one at a time. The
        // value stays zero, as the engine must refuse before using it; such values change only
        // when the whole record is rewritten.
        case 6:
            field = F_LABEL;
            want = DB_E_COMPOUND_MEMBER;
            break;
        case 7:
            field = F_CODE;
            want = DB_E_COMPOUND_MEMBER;
            break;
        default:
            field = F_COMP;
            want = DB_E_COMPOUND_KEY;
            break;
        }
        ASSERT_EQ(d_crwrite(field, value.data(), nullptr, CURR_DB), want) << op_ << " field " << field;
        if (want == DB_OKAY) {
            model_rewrite(a, now);
        }
    }

    void rewrite_member() {
        if (mem_pool_.empty()) {
            return;
        }
        const DB_ADDR a = mem_pool_.pick(rng_);
        set_current(a);
        mem_m now = random_mem();
        // Half of the rewrites keep the number, so that many succeed and the other values get
        // changed too.
        if (coin(50)) {
            now.mid = mems_.at(a).mid;
        }
        const mrec r = to_rec(now);
        const int want = taken(K_MID, be32(now.mid), a) ? DB_DUPLICATE : DB_OKAY;
        ASSERT_EQ(d_recwrite(&r, nullptr, CURR_DB), want) << op_;
        if (want == DB_OKAY) {
            model_rewrite(a, now);
        }
    }

    void rewrite_owner() {
        if (owner_pool_.empty()) {
            return;
        }
        const DB_ADDR a = owner_pool_.pick(rng_);
        set_current(a);
        owner_m& o = owners_.at(a);
        owner_m now = o;
        const owner_m fresh = random_owner();
        if (coin(50)) {
            now.oid = fresh.oid;
        }
        now.name = fresh.name;
        if (coin(50)) {
            now.tag = fresh.tag;
        }
        int want = DB_OKAY;
        // An equal tag matters only while this owner's tag is a stored key; otherwise it is plain
        // data and may repeat.
        if (taken(K_OID, be32(now.oid), a) || (o.tag_stored && taken(K_TAG, now.tag, a))) {
            want = DB_DUPLICATE;
        }
        if (coin(30)) {
            ASSERT_EQ(d_crwrite(F_NAME, to_rec(now).name, nullptr, CURR_DB), DB_OKAY) << op_;
            // Only the name was written, so the other two values go back to what the record holds.
            // A clash found for them above no longer counts.
            now.oid = o.oid;
            now.tag = o.tag;
            want = DB_OKAY;
        } else {
            const orec r = to_rec(now);
            ASSERT_EQ(d_recwrite(&r, nullptr, CURR_DB), want) << op_;
        }
        if (want == DB_OKAY) {
            drop_keys(o, a);
            o.oid = now.oid;
            o.name = now.name;
            o.tag = now.tag;
            add_keys(o, a);
        }
    }

    void delete_member() {
        if (mem_pool_.empty()) {
            return;
        }
        const DB_ADDR a = mem_pool_.pick(rng_);
        set_current(a);
        mem_m& m = mems_.at(a);
        const bool connected = std::any_of(m.owner.begin(), m.owner.end(), [](DB_ADDR o) { return o != 0; });
        if (coin(50)) {
            // The plain delete refuses a connected member and must leave it untouched; the model
            // then stays as it is.
            ASSERT_EQ(d_delete(nullptr, CURR_DB), connected ? DB_E_IS_MEMBER : DB_OKAY) << op_;
            if (connected) {
                return;
            }
        } else {
            ASSERT_EQ(d_disdel(nullptr, CURR_DB), DB_OKAY) << op_;
            for (int set = 1; set < SETS; ++set) {
                if (m.owner[size_t(set)] != 0) {
                    model_disconnect(set, m.owner[size_t(set)], a);
                }
            }
        }
        // After a delete no record is current.
        ASSERT_EQ(current(), 0u) << op_;
        // The keys are computed from the record, so they have to be dropped before it is erased.
        drop_keys(mems_.at(a), a);
        mems_.erase(a);
        mem_pool_.remove(a);
    }

    void delete_owner() {
        if (owner_pool_.empty()) {
            return;
        }
        const DB_ADDR a = owner_pool_.pick(rng_);
        set_current(a);
        owner_m& o = owners_.at(a);
        bool has_members = false;
        for (int set = 1; set < SETS; ++set) {
            has_members = has_members || !chain(set, a).empty();
        }
        if (coin(60)) {
            // The order of the tests is part of what is checked: an owner that has members and is
            // itself a member gets the first of the two errors.
            const int want = has_members ? DB_E_HAS_MEMBERS : o.in_syso ? DB_E_IS_MEMBER : DB_OKAY;
            ASSERT_EQ(d_delete(nullptr, CURR_DB), want) << op_;
            if (want != DB_OKAY) {
                return;
            }
        } else {
            ASSERT_EQ(d_disdel(nullptr, CURR_DB), DB_OKAY) << op_;
            for (int set = 1; set < SETS; ++set) {
                // A copy of the chain, because each disconnect takes an element out of the
                // original.
                const std::vector<DB_ADDR> members = chain(set, a);
                for (DB_ADDR m : members) {
                    model_disconnect(set, a, m);
                }
            }
            if (o.in_syso) {
                model_disconnect(0, sys_, a);
            }
        }
        for (int set = 1; set < SETS; ++set) {
            // The empty chains go too. The comparison at the end makes each owner in these maps
            // current, which a deleted record cannot be.
            chains_[size_t(set)].erase(a);
        }
        drop_keys(o, a);
        owners_.erase(a);
        owner_pool_.remove(a);
    }

    void optional_key() {
        const bool owner = coin(50);
        if (owner ? owner_pool_.empty() : mem_pool_.empty()) {
            return;
        }
        const DB_ADDR a = owner ? owner_pool_.pick(rng_) : mem_pool_.pick(rng_);
        set_current(a);
        const bool store = coin(60);
        if (owner) {
            owner_m& o = owners_.at(a);
            if (store) {
                // Storing a key that is already stored succeeds and changes nothing. Only a first
                // store can meet another owner's equal tag.
                const int want = o.tag_stored ? DB_OKAY : taken(K_TAG, o.tag, a) ? DB_DUPLICATE : DB_OKAY;
                ASSERT_EQ(d_keystore(F_TAG, nullptr, CURR_DB), want) << op_;
                if (want == DB_OKAY && !o.tag_stored) {
                    o.tag_stored = true;
                    keys_[K_TAG].insert({o.tag, a});
                }
            } else {
                ASSERT_EQ(d_keydel(F_TAG, nullptr, CURR_DB), o.tag_stored ? DB_OKAY : DB_NOT_FOUND) << op_;
                if (o.tag_stored) {
                    o.tag_stored = false;
                    keys_[K_TAG].erase({o.tag, a});
                }
            }
            return;
        }
        mem_m& m = mems_.at(a);
        if (store) {
            // This key allows duplicates, so storing it cannot be refused.
            ASSERT_EQ(d_keystore(F_OPT, nullptr, CURR_DB), DB_OKAY) << op_;
            if (!m.opt_stored) {
                m.opt_stored = true;
                keys_[K_OPT].insert({be32(m.opt), a});
            }
        } else {
            ASSERT_EQ(d_keydel(F_OPT, nullptr, CURR_DB), m.opt_stored ? DB_OKAY : DB_NOT_FOUND) << op_;
            if (m.opt_stored) {
                m.opt_stored = false;
                keys_[K_OPT].erase({be32(m.opt), a});
            }
        }
    }

    void connect() {
        if (coin(10)) {
            // An owner under the system record.
            if (owner_pool_.empty()) {
                return;
            }
            const DB_ADDR o = owner_pool_.pick(rng_);
            ASSERT_EQ(d_csoset(S_SYSO, &sys_, nullptr, CURR_DB), DB_OKAY);
            // Comes last before the connect, because the current record is the one that gets
            // connected.
            set_current(o);
            const bool in = owners_.at(o).in_syso;
            ASSERT_EQ(d_connect(S_SYSO, nullptr, CURR_DB), in ? DB_E_ALREADY_OWNED : DB_OKAY) << op_;
            if (!in) {
                model_connect(0, sys_, o, 0);
                owners_.at(o).in_syso = true;
            }
            return;
        }
        if (mem_pool_.empty() || owner_pool_.empty()) {
            return;
        }
        const DB_ADDR m = mem_pool_.pick(rng_);
        const DB_ADDR o = owner_pool_.pick(rng_);
        const int set = 1 + int(rng_() % (SETS - 1));
        ASSERT_EQ(d_csoset(S_SYSO + set, &o, nullptr, CURR_DB), DB_OKAY) << op_;
        // Choosing the owner leaves the set without a current member. In order 'n' the new member
        // then goes to the front, unless one is picked below.
        DB_ADDR after = 0;
        const std::vector<DB_ADDR>& c = chain(set, o);
        if (set == 3 && !c.empty() && coin(70)) {
            after = c[rng_() % c.size()];
            ASSERT_EQ(d_csmset(S_SYSO + set, &after, nullptr, CURR_DB), DB_OKAY) << op_;
        }
        // Again the last step: the engine connects the current record, not the set's current
        // member chosen just before.
        set_current(m);
        // An owner of any kind counts, also one other than o: a member can be in a set only once.
        const bool owned = mems_.at(m).owner[size_t(set)] != 0;
        ASSERT_EQ(d_connect(S_SYSO + set, nullptr, CURR_DB), owned ? DB_E_ALREADY_OWNED : DB_OKAY) << op_;
        if (!owned) {
            model_connect(set, o, m, after);
        }
    }

    void disconnect() {
        if (mem_pool_.empty()) {
            return;
        }
        const DB_ADDR m = mem_pool_.pick(rng_);
        const int set = 1 + int(rng_() % (SETS - 1));
        const DB_ADDR o = mems_.at(m).owner[size_t(set)];
        if (o == 0) {
            return;
        }
        // The disconnect works on the set's current member. Choosing the member is enough, the
        // owner need not be set as well.
        ASSERT_EQ(d_csmset(S_SYSO + set, &m, nullptr, CURR_DB), DB_OKAY) << op_;
        const std::vector<DB_ADDR>& c = chain(set, o);
        const bool last = c.back() == m;
        const DB_ADDR next = last ? 0 : *(std::find(c.begin(), c.end(), m) + 1);
        // The end-of-set status for the last member is not a failure: it is disconnected all the
        // same, and there is none to become current after it.
        ASSERT_EQ(d_discon(S_SYSO + set, nullptr, CURR_DB), last ? DB_END_OF_SET : DB_OKAY) << op_;
        ASSERT_EQ(current(), m) << op_;
        model_disconnect(set, o, m);
        if (!last) {
            // The member that followed is the set's current member now.
            const std::vector<DB_ADDR>& now = chain(set, o);
            auto it = std::find(now.begin(), now.end(), next);
            // With A, B, C, D and B taken out, C is current and the next member is D. With C taken
            // out, D is current and the search reports the end.
            const DB_ADDR after_next = it + 1 == now.end() ? 0 : *(it + 1);
            ASSERT_EQ(d_findnm(S_SYSO + set, nullptr, CURR_DB), after_next != 0 ? DB_OKAY : DB_END_OF_SET) << op_;
            if (after_next != 0) {
                ASSERT_EQ(current(), after_next) << op_;
            }
        }
    }

    // --- Scans -----------------------------------------------------------------

    // The model side of a key scan: on an entry, between keys, or not
    // positioned. Between keys the engine keeps one neighbour of the gap as
    // its reference (the key before it, or the one after it at the start of
    // a leaf) and finds its place again from that key when the key file
    // changed; the model follows the same neighbour.
    struct scan_state {
        enum { none, on, gap } where = none;
        // The key the scan stands on, or the neighbour of the gap when has_ref is set.
        entry at;
        bool has_ref = false;    // gap: the neighbour is a key of this field
        bool ref_after = false;  // gap: the neighbour is the key after the gap
        int k = 0;
    };

    // The engine's choice of neighbour for the field's scan.
    bool engine_ref_after(int field) {
        // Which neighbour is kept depends on where the gap falls in a leaf. The model knows
        // nothing of nodes, so it reads the choice from the engine.
        int fld = 0;
        EXPECT_EQ(dbe_fld_index(field, &fld), DB_OKAY);
        const db_task_ctx* ctx = dbe_task();
        return ctx->key_scans[size_t(ctx->fields[size_t(fld)].keyno)].ref_after;
    }

    void key_scan_start() {
        scan_.k = int(rng_() % KEYS);
        const int k = scan_.k;
        std::vector<uint8_t> value;
        std::string enc;
        const owner_m* o = nullptr;
        const mem_m* m = nullptr;
        owner_m ro = random_owner();
        mem_m rm = random_mem();
        // Relies on the order of the constants: the keys of OWNER come first and end with K_TAG.
        const bool of_owner = k <= K_TAG;
        // Most searches take the values of a real record, the others random ones. A real record
        // may also miss, when its optional key is not stored.
        if (coin(70) && !(of_owner ? owner_pool_.empty() : mem_pool_.empty())) {
            if (of_owner) {
                o = &owners_.at(owner_pool_.pick(rng_));
            } else {
                m = &mems_.at(mem_pool_.pick(rng_));
            }
        } else {
            o = &ro;
            m = &rm;
        }
        value = key_value(k, o, m);
        switch (k) {
        case K_OID: enc = be32(o->oid); break;
        case K_NAME: enc = o->name; break;
        case K_TAG: enc = o->tag; break;
        case K_MID: enc = be32(m->mid); break;
        case K_GRP: enc = be16(m->ga) + be32(m->gb); break;
        case K_OPT: enc = be32(m->opt); break;
        default: enc = be32(m->code) + desc(m->label); break;
        }
        const DB_ADDR before = current();
        const int field = key_field_of[k];
        // Of several equal keys the search must find the one with the lowest address.
        auto it = keys_[size_t(k)].lower_bound({enc, 0});
        const bool found = it != keys_[size_t(k)].end() && it->first == enc;
        ASSERT_EQ(d_keyfind(field, value.data(), nullptr, CURR_DB), found ? DB_OKAY : DB_NOT_FOUND)
            << op_ << " key " << k;
        if (found) {
            ASSERT_EQ(current(), it->second) << op_ << " key " << k;
            scan_.where = scan_state::on;
            scan_.at = *it;
        } else {
            // A search that fails leaves the current record alone.
            ASSERT_EQ(current(), before) << op_;
            if (keys_[size_t(k)].empty()) {
                scan_.where = scan_state::none;
            } else {
                scan_.where = scan_state::gap;
                scan_.ref_after = engine_ref_after(field);
                auto after = keys_[size_t(k)].lower_bound({enc, 0});
                // When no key of this field lies on the chosen side, the neighbour belongs to
                // another field, since several fields share a key file. The scan is then before
                // the first or behind the last key of its own.
                if (scan_.ref_after) {
                    scan_.has_ref = after != keys_[size_t(k)].end();
                    if (scan_.has_ref) {
                        scan_.at = *after;
                    }
                } else {
                    scan_.has_ref = after != keys_[size_t(k)].begin();
                    if (scan_.has_ref) {
                        scan_.at = *std::prev(after);
                    }
                }
            }
        }
        const int steps = int(rng_() % 6);
        // A failed ASSERT only leaves key_step, so the loop has to look for it.
        for (int i = 0; i < steps && !HasFatalFailure(); ++i) {
            key_step(coin(65));
        }
    }

    void key_step(bool forward) {
        const std::set<entry>& keys = keys_[size_t(scan_.k)];
        const auto end = keys.end();
        auto last = [&keys, end] { return keys.empty() ? end : std::prev(end); };
        // The end iterator stands for "no such key" in both directions.
        auto before = [&keys, end](std::set<entry>::const_iterator it) {
            return it == keys.begin() ? end : std::prev(it);
        };
        std::set<entry>::const_iterator next;
        if (scan_.where == scan_state::none) {
            // A scan without a position starts at the first key going forward and at the last
            // going back.
            next = forward ? keys.begin() : last();
        } else if (scan_.where == scan_state::gap && !scan_.has_ref) {
            // The neighbour is another field's key: the gap lies at this
            // field's start (reference before it) or end (after it).
            next = scan_.ref_after ? (forward ? end : last()) : (forward ? keys.begin() : end);
        } else {
            const bool there = keys.count(scan_.at) != 0;
            // True on a key, and also in a gap when moving away from the reference, since both
            // then start at that key. With keys 10 and 20, a search for 15 and reference 10, next
            // goes on from 10 to 20, while prev has to return 10 itself.
            const bool on_ref = scan_.where == scan_state::on || (there && forward != scan_.ref_after);
            // If the remembered key was deleted, this is the first key behind its place, so going
            // back starts from the one before.
            const auto lb = keys.lower_bound(scan_.at);
            if (!there) {
                next = forward ? lb : before(lb);
            } else if (scan_.where == scan_state::gap && !on_ref) {
                // Moving across the gap towards the reference reaches it.
                next = lb;
            } else {
                next = forward ? keys.upper_bound(scan_.at) : before(lb);
            }
        }
        const int field = key_field_of[scan_.k];
        const int rc = forward ? d_keynext(field, nullptr, CURR_DB) : d_keyprev(field, nullptr, CURR_DB);
        if (next == keys.end()) {
            ASSERT_EQ(rc, DB_NOT_FOUND) << op_ << " key " << scan_.k << (forward ? " next" : " prev");
            // Running off either end loses the position, so another step in the same direction
            // starts again from the far side.
            scan_.where = scan_state::none;
            return;
        }
        ASSERT_EQ(rc, DB_OKAY) << op_ << " key " << scan_.k << (forward ? " next" : " prev");
        ASSERT_EQ(current(), next->second) << op_ << " key " << scan_.k << (forward ? " next" : " prev");
        scan_.where = scan_state::on;
        scan_.at = *next;
    }

    // A scan goes on after the key files changed under it (it searches again).
    void key_scan_continue() { key_step(coin(60)); }

    void set_walk() {
        const int set = int(rng_() % SETS);
        DB_ADDR o = sys_;
        if (set > 0) {
            if (owner_pool_.empty()) {
                return;
            }
            o = owner_pool_.pick(rng_);
        }
        ASSERT_EQ(d_csoset(S_SYSO + set, &o, nullptr, CURR_DB), DB_OKAY) << op_;
        const std::vector<DB_ADDR>& c = chain(set, o);
        long count = -1;
        ASSERT_EQ(d_members(S_SYSO + set, &count, nullptr, CURR_DB), DB_OKAY);
        ASSERT_EQ(count, long(c.size())) << op_ << " set " << set;
        // Walking the system record's set in full every time would be slow once it holds hundreds
        // of owners; it is compared whole at the end of the run.
        if (set == 0 && c.size() > 50) {
            // The large set: its ends only.
            ASSERT_EQ(d_findlm(S_SYSO, nullptr, CURR_DB), DB_OKAY);
            ASSERT_EQ(current(), c.back());
            ASSERT_EQ(d_findfm(S_SYSO, nullptr, CURR_DB), DB_OKAY);
            ASSERT_EQ(current(), c.front());
            return;
        }
        std::vector<DB_ADDR> seen;
        for (int rc = d_findfm(S_SYSO + set, nullptr, CURR_DB); rc == DB_OKAY;
             rc = d_findnm(S_SYSO + set, nullptr, CURR_DB)) {
            seen.push_back(current());
            // Ends the walk if the pointers form a ring, which would otherwise never come to an
            // end.
            ASSERT_LE(seen.size(), c.size()) << op_;
        }
        ASSERT_EQ(seen, c) << op_ << " set " << set;
    }

    void record_scan() {
        const bool owner = coin(50);
        std::vector<DB_ADDR> seen;
        for (int rc = d_recfrst(owner ? OWNER : MEM, nullptr, CURR_DB); rc == DB_OKAY;
             rc = d_recnext(nullptr, CURR_DB)) {
            seen.push_back(current());
        }
        std::vector<DB_ADDR> want;
        if (owner) {
            // The map is ordered by address, and the scan has to deliver records in that same
            // order.
            for (const auto& [a, o] : owners_) {
                want.push_back(a);
            }
        } else {
            for (const auto& [a, m] : mems_) {
                want.push_back(a);
            }
        }
        ASSERT_EQ(seen, want) << op_;
    }

    void read_back() {
        if (coin(50) && !owner_pool_.empty()) {
            const DB_ADDR a = owner_pool_.pick(rng_);
            set_current(a);
            orec r{};
            ASSERT_EQ(d_recread(&r, nullptr, CURR_DB), DB_OKAY);
            const orec want = to_rec(owners_.at(a));
            ASSERT_EQ(std::memcmp(&r, &want, sizeof r), 0) << op_;
        } else if (!mem_pool_.empty()) {
            const DB_ADDR a = mem_pool_.pick(rng_);
            set_current(a);
            // Not cleared: the padding is never compared, and every field is filled by the read.
            mrec r;
            ASSERT_EQ(d_recread(&r, nullptr, CURR_DB), DB_OKAY);
            const mem_m& m = mems_.at(a);
            ASSERT_EQ(r.mid, m.mid) << op_;
            ASSERT_EQ(r.s, m.s) << op_;
            // The length is limited to the field because a label may fill it without a terminator.
            ASSERT_EQ(std::string(r.label, strnlen(r.label, sizeof r.label)), m.label) << op_;
            ASSERT_EQ(r.code, m.code) << op_;
            ASSERT_EQ(r.grp.ga, m.ga) << op_;
            ASSERT_EQ(r.grp.gb, m.gb) << op_;
            ASSERT_EQ(r.opt, m.opt) << op_;
        }
    }

    void save_currency() {
        DB_ADDR* buf = nullptr;
        int size = 0;
        const DB_ADDR was = current();
        ASSERT_EQ(d_rdcurr(&buf, &size, nullptr), DB_OKAY);
        // The current record and the owner of SYSO are cleared, so that finding them again proves
        // that they were restored from the buffer.
        d_crset(nullptr, nullptr, CURR_DB);
        d_csoset(S_SYSO, nullptr, nullptr, CURR_DB);
        ASSERT_EQ(d_wrcurr(buf, nullptr), DB_OKAY);
        ASSERT_EQ(current(), was) << op_;
        DB_ADDR o = 0;
        ASSERT_EQ(d_csoget(S_SYSO, &o, nullptr, CURR_DB), DB_OKAY);
    }

    void expect_consistent() {
        std::vector<dbe_check_problem> problems;
        ASSERT_EQ(dbe_check(nullptr, CURR_DB, &problems), DB_OKAY);
        // Each problem is reported by itself before the run is stopped, so one failure shows the
        // whole damage.
        for (const dbe_check_problem& p : problems) {
            ADD_FAILURE() << "after " << op_ << ": " << dbe_damage_name(p.kind) << " " << p.file << " @" << p.where
                          << ": " << p.text;
        }
        ASSERT_TRUE(problems.empty()) << "seed " << kSeed;
    }

    // Everything the model holds, compared whole.
    void compare_all() {
        for (int k = 0; k < KEYS; ++k) {
            std::vector<DB_ADDR> seen, want;
            // A null value places the scan before the first key of the field, so the next step
            // delivers that key.
            d_keyfind(key_field_of[k], nullptr, nullptr, CURR_DB);
            while (d_keynext(key_field_of[k], nullptr, CURR_DB) == DB_OKAY) {
                seen.push_back(current());
                // A scan that returns more keys than the model has is cut off here and cannot run
                // for ever.
                ASSERT_LE(seen.size(), keys_[size_t(k)].size());
            }
            for (const entry& e : keys_[size_t(k)]) {
                want.push_back(e.second);
            }
            ASSERT_EQ(seen, want) << "key " << k;
        }
        for (int set = 0; set < SETS; ++set) {
            // Owners whose chains have become empty are checked as well: the engine must find no
            // member for them.
            for (auto& [o, c] : chains_[size_t(set)]) {
                ASSERT_EQ(d_csoset(S_SYSO + set, &o, nullptr, CURR_DB), DB_OKAY);
                std::vector<DB_ADDR> seen;
                for (int rc = d_findfm(S_SYSO + set, nullptr, CURR_DB); rc == DB_OKAY;
                     rc = d_findnm(S_SYSO + set, nullptr, CURR_DB)) {
                    seen.push_back(current());
                    ASSERT_LE(seen.size(), c.size());
                }
                ASSERT_EQ(seen, c) << "set " << set;
            }
        }
    }

    // The standard fixes the numbers this generator gives for a seed, so the run does not depend
    // on the library.
    std::mt19937 rng_{kSeed};
    DB_ADDR sys_ = db_addr_make(0, 1);
    std::map<DB_ADDR, owner_m> owners_;
    std::map<DB_ADDR, mem_m> mems_;
    pool owner_pool_, mem_pool_;
    // For each set, the members of every owner in set order. This is the order the engine's walks
    // have to match.
    std::array<std::map<DB_ADDR, std::vector<DB_ADDR>>, SETS> chains_;
    std::array<std::set<entry>, KEYS> keys_;
    scan_state scan_;
    int op_ = 0;
};

TEST_F(DbeDifferential, HundredThousandMixedOperationsAgreeWithTheModel) {
    int counts[16] = {};
    // A member serves as the counter, so that the helpers can show the operation in their
    // messages.
    for (op_ = 1; op_ <= kOps; ++op_) {
        // Each kind gets a share of 100: 12 for new owners, 23 for new members, but only 3 and 7
        // for deleting them, so the database keeps growing.
        const int r = int(rng_() % 100);
        int kind;
        if (r < 12) {
            kind = 0;
        } else if (r < 35) {
            kind = 1;
        } else if (r < 42) {
            kind = 2;
        } else if (r < 45) {
            kind = 3;
        } else if (r < 48) {
            kind = 4;
        } else if (r < 55) {
            kind = 5;
        } else if (r < 58) {
            kind = 6;
        } else if (r < 63) {
            kind = 7;
        } else if (r < 76) {
            kind = 8;
        } else if (r < 82) {
            kind = 9;
        } else if (r < 88) {
            kind = 10;
        } else if (r < 92) {
            kind = 11;
        } else if (r < 95) {
            kind = 12;
        } else if (r < 98) {
            kind = 13;
        } else if (r < 99) {
            kind = 14;
        } else {
            kind = 15;
        }
        ++counts[kind];
        switch (kind) {
        case 0: create_owner(); break;
        case 1: create_member(); break;
        case 2: write_member_field(); break;
        case 3: rewrite_member(); break;
        case 4: rewrite_owner(); break;
        case 5: delete_member(); break;
        case 6: delete_owner(); break;
        case 7: optional_key(); break;
        case 8: connect(); break;
        case 9: disconnect(); break;
        case 10: key_scan_start(); break;
        case 11: key_scan_continue(); break;
        case 12: set_walk(); break;
        case 13: read_back(); break;
        case 14: save_currency(); break;
        default:
            // A full scan is expensive, so only about one in seven of these draws makes one, some
            // 140 in the whole run.
            if (op_ % 7 == 0) {
                record_scan();
            }
            break;
        }
        // An ASSERT in a helper returns only from that helper. Without this check the run would go
        // on with a model that no longer agrees.
        ASSERT_FALSE(HasFatalFailure()) << "seed " << kSeed << ", operation " << op_;
        if (op_ % 1000 == 0) {
            expect_consistent();
        }
    }
    expect_consistent();
    compare_all();
    ASSERT_FALSE(HasFatalFailure());
    // Every kind of operation ran often, and the database grew well beyond
    // its cache.
    for (int kind = 0; kind < 16; ++kind) {
        // The rarest kinds have a share of 1 in 100, about 1000 operations, so 500 leaves ample
        // room. The count includes calls that returned early because there was nothing to work on.
        EXPECT_GT(counts[kind], 500) << "kind " << kind;
    }
    EXPECT_GT(owners_.size(), 200u);
    EXPECT_GT(mems_.size(), 1000u);

    // What was written survives a close and an open.
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    // The model is kept while the engine starts anew, so the comparison now rests on what is in
    // the files and not in the cache.
    ASSERT_EQ(d_open("ddb", "o", nullptr), DB_OKAY);
    expect_consistent();
    compare_all();
}

}  // namespace
