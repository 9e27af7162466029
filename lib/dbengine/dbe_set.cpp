// Sets: the chains of members under their owners, and the set part of the
// currency. Connecting and disconnecting work on copies of the records they
// touch (a record may be owner and neighbour at once) and write them back in
// the order neighbours, owner, member.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

namespace {

// The record images one set change reads and writes.
class rec_set {
public:
    // The image of a live record, read on first use; loc reports -6 and -3.
    int get(DB_ADDR addr, dbe_rec** out, int loc) {
        // One image for each address: when a record turns up in two roles, both edits land in the
        // same bytes and neither write undoes the other.
        if (dbe_rec* r = find(addr); r != nullptr) {
            *out = r;
            return DB_OKAY;
        }
        // The first few in place, the rest (a walk of a sorted set) by address.
        const bool in_place = count_ < kInPlace;
        // Callers keep the returned pointers across later calls of get. That holds because first_
        // never moves and a std::map leaves its nodes in place when it grows; a growing vector
        // would break it.
        dbe_rec* r = in_place ? &first_[count_] : &more_[addr];
        const int rc = dbe_rec_read(addr, r, loc);
        if (rc != DB_OKAY) {
            // A failed read must not leave an entry that find would hand out later. In place this
            // needs no step, because count_ is raised only after a good read and the next get
            // reuses the slot.
            if (!in_place) {
                more_.erase(addr);
            }
            // A live chain may not name a deleted record, so the plain status becomes a system
            // error here.
            if (rc == DB_DELETED) {
                return db_err(DB_E_SYSTEM, loc, "record %08lx in a set is deleted", static_cast<unsigned long>(addr));
            }
            return rc;
        }
        if (in_place) {
            ++count_;
        }
        *out = r;
        return DB_OKAY;
    }

    void dirty(DB_ADDR addr) {
        // An address is listed once, at the place where it was first marked, and that order is the
        // order of writing.
        if (std::find(order_, order_ + dirty_, addr) == order_ + dirty_) {
            order_[dirty_++] = addr;
        }
    }

    // Every listed address went through get before, so find yields an image. The first failing
    // write ends the loop with its status; images written before it are not taken back here.
    int write() {
        for (int i = 0; i < dirty_; ++i) {
            if (int rc = dbe_rec_write(*find(order_[i])); rc != DB_OKAY) {
                return rc;
            }
        }
        return DB_OKAY;
    }

private:
    // An unsorted connect or a disconnect needs at most four images: member, owner and two
    // neighbours. Only a sorted walk spills into the map: passing 10 members takes 12 images, 6 in
    // place and 6 in more_.
    static constexpr int kInPlace = 6;

    dbe_rec* find(DB_ADDR addr) {
        for (int i = 0; i < count_; ++i) {
            if (first_[i].addr == addr) {
                return &first_[i];
            }
        }
        // Spares the map search in the usual case, where everything fitted in place.
        if (more_.empty()) {
            return nullptr;
        }
        auto it = more_.find(addr);
        return it == more_.end() ? nullptr : &it->second;
    }

    dbe_rec first_[kInPlace];
    int count_ = 0;
    std::map<DB_ADDR, dbe_rec> more_;
    // A change writes at most its member, owner and two neighbours.
    DB_ADDR order_[4];
    int dirty_ = 0;
};

// Takes the joined index that dbe_set_index yields, not the set number a caller passes.
const dbe_set_entry& set_of(int s) { return dbe_task()->sets[size_t(s)]; }

// The offset of the member pointer inside a slot of type rt, or -1 when that type is no member of
// the set. Callers must test for -1 before adding an MP_ offset.
int mem_ptr_of(int s, int rt) {
    const int m = dbe_member_index(s, rt);
    return m < 0 ? -1 : dbe_task()->members[size_t(m)].mem_ptr;
}

uint32_t u32(const dbe_rec& r, int at) { return dbe_get_u32(r.b.data() + at); }

void put(dbe_rec* r, int at, uint32_t v) { dbe_put_u32(r->b.data() + at, v); }

// An owner's set pointer lies where the set says only in records of the
// set's owner type.
int check_owner(int s, const dbe_rec& o, int loc) {
    if (o.rt != set_of(s).own_rt) {
        // The message turns the joined index back into the caller's number: index 5 in a database
        // whose set_base is 3 prints as DB_SETMARK + 2.
        return db_err(DB_E_SYSTEM, loc, "record %08lx is no owner of set %d", static_cast<unsigned long>(o.addr),
                      s - dbe_task()->seldb().set_base + DB_SETMARK);
    }
    return DB_OKAY;
}

}  // namespace

// Members of one set may have different record types, so sort fields are paired by position and
// not by field number. The first pair that differs decides.
int dbe_sort_cmp(int s, int rt_a, const uint8_t* a, int rt_b, const uint8_t* b) {
    const db_task_ctx* ctx = dbe_task();
    const int ia = dbe_member_index(s, rt_a);
    const int ib = dbe_member_index(s, rt_b);
    if (ia < 0 || ib < 0) {
        // A type outside the set has no sort fields to compare, so the two count as equal.
        return 0;
    }
    const dbe_member_entry& ma = ctx->members[size_t(ia)];
    const dbe_member_entry& mb = ctx->members[size_t(ib)];
    // With three sort fields on one side and two on the other, only the first two pairs are
    // compared; records alike in those are equal.
    const int n = std::min(ma.totsf, mb.totsf);
    // Scratch space for values that cannot be compared in place. It lives outside the loop so that
    // its memory is reused, and va or vb may point into it until the pair is compared.
    std::vector<uint8_t> ta, tb;
    for (int i = 0; i < n; ++i) {
        const int fa = ctx->sorts[size_t(ma.sort_fld + i)].fld;
        const int fb = ctx->sorts[size_t(mb.sort_fld + i)].fld;
        const dbe_field_entry& A = ctx->fields[size_t(fa)];
        const dbe_field_entry& B = ctx->fields[size_t(fb)];
        // Compared in place unless a compound key must be assembled or the
        // second field is shorter than the first one's comparison reads.
        const uint8_t* va = a + A.ptr;
        const uint8_t* vb = b + B.ptr;
        // The value of a compound key has to be gathered from its component fields, with
        // descending components transformed, before it can be compared as one run of bytes.
        if (A.type == 'k') {
            ta.assign(size_t(A.len), 0);
            dbe_key_build(fa, a, ta.data());
            va = ta.data();
        }
        // The comparison follows the first field's layout on both sides. With A.len 20 and B.len
        // 12, the 12 bytes are copied into a buffer of 20 and the other 8 stay zero, so nothing is
        // read beyond the second field.
        if (B.type == 'k' || B.len < A.len) {
            tb.assign(size_t(std::max(A.len, B.len)), 0);
            if (B.type == 'k') {
                dbe_key_build(fb, b, tb.data());
            } else {
                std::memcpy(tb.data(), b + B.ptr, size_t(B.len));
            }
            vb = tb.data();
        }
        const int d = dbe_fldcmp(fa, va, vb);
        if (d != 0) {
            return d;
        }
    }
    return 0;
}

namespace {

// A new stamp of the owner's file into a time-stamped set's pointer.
int stamp_set(int s, dbe_rec* o, int loc) {
    const dbe_set_entry& se = set_of(s);
    if (!(se.flags & DBS_TIMESTAMPED)) {
        return DB_OKAY;
    }
    const dbe_db_entry& db = dbe_task()->seldb();
    // The file number taken from the address is relative to the database. It is checked against
    // the database's file count before file_base turns it into an absolute index.
    if (int(db_addr_file(o->addr)) >= db.files) {
        return db_err(DB_E_SYSTEM, loc);
    }
    uint32_t stamp = 0;
    if (int rc = dbe_new_stamp(db.file_base + int(db_addr_file(o->addr)), &stamp); rc != DB_OKAY) {
        return rc;
    }
    // Changes only the image; the caller marks the owner dirty and writes it.
    put(o, se.own_ptr + SP_STAMP, stamp);
    return DB_OKAY;
}

// A neighbour in the owner's chain, checked to be one.
int neighbour(rec_set* recs, int s, DB_ADDR addr, DB_ADDR owner, dbe_rec** out, int* mp, int loc) {
    // Used before any neighbour is changed: a link that leads to a foreign record type or into
    // another owner's chain ends the operation before anything is written.
    if (int rc = recs->get(addr, out, loc); rc != DB_OKAY) {
        return rc;
    }
    *mp = mem_ptr_of(s, (*out)->rt);
    // The test for -1 comes first, as the offset is not usable for reading the owner otherwise.
    if (*mp < 0 || u32(**out, *mp + MP_OWNER) != owner) {
        return db_err(DB_E_SYSTEM, loc, "record %08lx is no member of the chain of %08lx",
                      static_cast<unsigned long>(addr), static_cast<unsigned long>(owner));
    }
    return DB_OKAY;
}

}  // namespace

int dbe_member_index(int s, int rt) {
    const db_task_ctx* ctx = dbe_task();
    const dbe_set_entry& se = ctx->sets[size_t(s)];
    // The member entries of a set lie side by side in the joined table, from se.members on for
    // se.memtot entries.
    for (int m = se.members; m < se.members + se.memtot; ++m) {
        if (ctx->members[size_t(m)].rt == rt) {
            return m;
        }
    }
    return -1;
}

// Works in three steps: find prev and next for the set's order, change the images of neighbours,
// owner and member, then write them. All chain checks come before the write, so a check that fails
// leaves the stored records as they were.
int dbe_set_connect(int s, DB_ADDR member, DB_ADDR owner, DB_ADDR after) {
    const dbe_set_entry& se = set_of(s);
    rec_set recs;
    dbe_rec* m = nullptr;
    if (int rc = recs.get(member, &m, 192); rc != DB_OKAY) {
        return rc;
    }
    const int mp = mem_ptr_of(s, m->rt);
    if (mp < 0) {
        return db_err(DB_E_BAD_MEMBER, 194);
    }
    // A record has one member pointer per set, so it can be in only one chain of the set. Owner 0
    // means not connected.
    if (u32(*m, mp + MP_OWNER) != 0) {
        return db_err(DB_E_ALREADY_OWNED, 194);
    }
    dbe_rec* o = nullptr;
    if (int rc = recs.get(owner, &o, 193); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = check_owner(s, *o, 195); rc != DB_OKAY) {
        return rc;
    }
    const int sp = se.own_ptr;
    const int32_t count = dbe_get_i32(o->b.data() + sp + SP_COUNT);
    const DB_ADDR first = u32(*o, sp + SP_FIRST);
    const DB_ADDR last = u32(*o, sp + SP_LAST);
    // In an empty set both stay 0 whatever the order is, and the new member becomes first and last
    // at once.
    DB_ADDR prev = 0, next = 0;
    if (first != 0) {
        switch (se.order) {
        // The side that is not assigned keeps its 0: a new first member has no prev, a new last
        // member has no next.
        case 'f': next = first; break;
        case 'l': prev = last; break;
        case 'n':
            // The fallback is the front of the chain. With the chain A, B, C and `after` naming B,
            // prev becomes B and next C; with an `after` of another owner, the member goes before
            // A.
            next = first;
            if (after != 0 && after != member) {
                // After the current member when it is one of this owner's.
                dbe_rec a;
                // Location 0 keeps a failed read unreported. An `after` that is deleted or invalid
                // is no error here and only leaves the fallback in force, which is why db_status
                // is reset below.
                if (dbe_rec_read(after, &a, 0) == DB_OKAY) {
                    const int amp = mem_ptr_of(s, a.rt);
                    if (amp >= 0 && u32(a, amp + MP_OWNER) == owner) {
                        prev = after;
                        next = u32(a, amp + MP_NEXT);
                    }
                }
                db_status = DB_OKAY;
            }
            break;
        case 'a':
        case 'd': {
            // A walk from the first member: O(members) per insertion.
            DB_ADDR cur = first;
            for (int64_t steps = 0; cur != 0; ++steps) {
                // Bounds the walk by the owner's count, so that a chain that runs in a circle ends
                // in an error and not in an endless loop.
                if (steps > int64_t(count)) {
                    return db_err(DB_E_SYSTEM, 196, "set chain of %08lx longer than its count",
                                  static_cast<unsigned long>(owner));
                }
                dbe_rec* c = nullptr;
                int cmp_ptr = 0;
                if (int rc = neighbour(&recs, s, cur, owner, &c, &cmp_ptr, 196); rc != DB_OKAY) {
                    return rc;
                }
                const int d = dbe_sort_cmp(s, m->rt, m->b.data(), c->rt, c->b.data());
                // Stops only at a strictly later member, so equal values keep their order of
                // insertion. Adding 20 to an ascending chain 10, 20, 20, 30 passes both 20s and
                // stops at 30.
                if (se.order == 'a' ? d < 0 : d > 0) {
                    break;
                }
                prev = cur;
                cur = u32(*c, cmp_ptr + MP_NEXT);
            }
            // When the walk ran off the end, cur is 0 and the member becomes the last one.
            next = cur;
            break;
        }
        default: return db_err(DB_E_SYSTEM, 196, "set order '%c'", se.order);
        }
    }
    if (prev != 0) {
        dbe_rec* p = nullptr;
        int pmp = 0;
        if (int rc = neighbour(&recs, s, prev, owner, &p, &pmp, 196); rc != DB_OKAY) {
            return rc;
        }
        // Both neighbours must agree on the gap before it is filled. For order 'l', for example,
        // the owner's last member must have no next.
        if (u32(*p, pmp + MP_NEXT) != next) {
            return db_err(DB_E_SYSTEM, 196, "broken set chain at %08lx", static_cast<unsigned long>(prev));
        }
        put(p, pmp + MP_NEXT, member);
        recs.dirty(prev);
    }
    if (next != 0) {
        dbe_rec* n = nullptr;
        int nmp = 0;
        if (int rc = neighbour(&recs, s, next, owner, &n, &nmp, 196); rc != DB_OKAY) {
            return rc;
        }
        if (u32(*n, nmp + MP_PREV) != prev) {
            return db_err(DB_E_SYSTEM, 196, "broken set chain at %08lx", static_cast<unsigned long>(next));
        }
        put(n, nmp + MP_PREV, member);
        recs.dirty(next);
    }
    // No neighbour on a side means that the owner's own pointer names the new member there. A
    // member put between two others changes neither SP_FIRST nor SP_LAST.
    if (prev == 0) {
        put(o, sp + SP_FIRST, member);
    }
    if (next == 0) {
        put(o, sp + SP_LAST, member);
    }
    dbe_put_i32(o->b.data() + sp + SP_COUNT, count + 1);
    // Comes before the write, so when no stamp can be had the changed images are simply dropped.
    if (int rc = stamp_set(s, o, 197); rc != DB_OKAY) {
        return rc;
    }
    recs.dirty(owner);
    put(m, mp + MP_OWNER, owner);
    put(m, mp + MP_PREV, prev);
    put(m, mp + MP_NEXT, next);
    recs.dirty(member);
    return recs.write();
}

// The reverse of dbe_set_connect: it closes the gap between prev and next, or moves the owner's
// ends, after checking that each link to be changed really names the member.
int dbe_set_disconnect(int s, DB_ADDR member, DB_ADDR* next_out) {
    const dbe_set_entry& se = set_of(s);
    rec_set recs;
    dbe_rec* m = nullptr;
    if (int rc = recs.get(member, &m, 4); rc != DB_OKAY) {
        return rc;
    }
    const int mp = mem_ptr_of(s, m->rt);
    if (mp < 0) {
        return db_err(DB_E_BAD_MEMBER, 4);
    }
    const DB_ADDR owner = u32(*m, mp + MP_OWNER);
    if (owner == 0) {
        return db_err(DB_E_NOT_CONNECTED, 346);
    }
    dbe_rec* o = nullptr;
    if (int rc = recs.get(owner, &o, 5); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = check_owner(s, *o, 5); rc != DB_OKAY) {
        return rc;
    }
    const int sp = se.own_ptr;
    const DB_ADDR prev = u32(*m, mp + MP_PREV);
    const DB_ADDR next = u32(*m, mp + MP_NEXT);
    if (next != 0) {
        dbe_rec* n = nullptr;
        int nmp = 0;
        if (int rc = neighbour(&recs, s, next, owner, &n, &nmp, 5); rc != DB_OKAY) {
            return rc;
        }
        if (u32(*n, nmp + MP_PREV) != member) {
            return db_err(DB_E_SYSTEM, 5, "broken set chain at %08lx", static_cast<unsigned long>(next));
        }
        put(n, nmp + MP_PREV, prev);
        recs.dirty(next);
    } else {
        // A member without a next must be the owner's last one; otherwise the chain and the owner
        // disagree and nothing is changed. The same holds below for prev and SP_FIRST.
        if (u32(*o, sp + SP_LAST) != member) {
            return db_err(DB_E_SYSTEM, 5, "broken set chain at %08lx", static_cast<unsigned long>(member));
        }
        // For the only member of a set prev and next are both 0, so SP_LAST and SP_FIRST both
        // become 0 and the set is empty.
        put(o, sp + SP_LAST, prev);
    }
    if (prev != 0) {
        dbe_rec* p = nullptr;
        int pmp = 0;
        if (int rc = neighbour(&recs, s, prev, owner, &p, &pmp, 5); rc != DB_OKAY) {
            return rc;
        }
        if (u32(*p, pmp + MP_NEXT) != member) {
            return db_err(DB_E_SYSTEM, 5, "broken set chain at %08lx", static_cast<unsigned long>(prev));
        }
        put(p, pmp + MP_NEXT, next);
        recs.dirty(prev);
    } else {
        if (u32(*o, sp + SP_FIRST) != member) {
            return db_err(DB_E_SYSTEM, 5, "broken set chain at %08lx", static_cast<unsigned long>(member));
        }
        put(o, sp + SP_FIRST, next);
    }
    dbe_put_i32(o->b.data() + sp + SP_COUNT, dbe_get_i32(o->b.data() + sp + SP_COUNT) - 1);
    if (int rc = stamp_set(s, o, 5); rc != DB_OKAY) {
        return rc;
    }
    recs.dirty(owner);
    // The zero owner is what dbe_set_connect and d_ismember read as not connected, so it has to be
    // cleared along with the links.
    put(m, mp + MP_OWNER, 0);
    put(m, mp + MP_PREV, 0);
    put(m, mp + MP_NEXT, 0);
    recs.dirty(member);
    // The caller's next is filled in only once all writes have succeeded.
    if (int rc = recs.write(); rc != DB_OKAY) {
        return rc;
    }
    *next_out = next;
    return DB_OKAY;
}

int dbe_set_resort(int s, DB_ADDR member) {
    dbe_rec m;
    if (int rc = dbe_rec_read(member, &m, 4); rc != DB_OKAY) {
        return rc;
    }
    const int mp = mem_ptr_of(s, m.rt);
    if (mp < 0) {
        return db_err(DB_E_BAD_MEMBER, 4);
    }
    // Has to be read before the disconnect, which clears it in the stored record. For an
    // unconnected member it is 0, but then dbe_set_disconnect fails and the connect is not
    // reached.
    const DB_ADDR owner = u32(m, mp + MP_OWNER);
    DB_ADDR next = 0;
    if (int rc = dbe_set_disconnect(s, member, &next); rc != DB_OKAY) {
        return rc;
    }
    // The `after` argument matters only for order 'n'; a sorted set finds the place by walking the
    // chain again with the new field value.
    return dbe_set_connect(s, member, owner, 0);
}

// --- Entry points ---------------------------------------------------------------------

namespace {

// Start of a set call: database checks and the set's joined index.
int set_call(int set, DB_TASK_S* task, int dbn, int* s) {
    // Has to succeed before the set number is resolved, since the index depends on the selected
    // database.
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    return dbe_set_index(set, s);
}

// The set stamp in an owner's set pointer.
uint32_t set_stamp_of(int s, DB_ADDR owner) {
    const dbe_set_entry& se = set_of(s);
    // 0 stands for no stamp: an untimed set, no owner, or an owner that cannot be read or has the
    // wrong type. The read is silent, so a currency change does not fail over it.
    if (!(se.flags & DBS_TIMESTAMPED) || owner == 0) {
        return 0;
    }
    dbe_rec o;
    if (dbe_rec_read(owner, &o, 0) != DB_OKAY || o.rt != se.own_rt) {
        return 0;
    }
    return u32(o, se.own_ptr + SP_STAMP);
}

// Makes owner and member the set's currency, with their stamps.
void set_currency(int s, DB_ADDR owner, DB_ADDR member) {
    // Refreshes the remembered stamps along with the addresses. It runs after a change has been
    // written, so the stamps read here already include that change.
    db_task_ctx* ctx = dbe_task();
    ctx->curr_own[size_t(s)] = owner;
    ctx->curr_mem[size_t(s)] = member;
    uint32_t stamp = 0;
    if (ctx->rec_stamps) {
        dbe_record_stamp(owner, &stamp);
        ctx->co_time[size_t(s)] = stamp;
        dbe_record_stamp(member, &stamp);
        // Without a current member the remembered stamp is 0.
        ctx->cm_time[size_t(s)] = member != 0 ? stamp : 0;
    }
    if (ctx->set_stamps) {
        ctx->cs_time[size_t(s)] = set_stamp_of(s, owner);
    }
}

void make_current(DB_ADDR addr) {
    uint32_t stamp = 0;
    if (dbe_task()->rec_stamps) {
        dbe_record_stamp(addr, &stamp);
    }
    dbe_make_current(addr, stamp);
}

// Reads the set's current owner and its set pointer.
int owner_pointer(int s, int loc8, int loc901, dbe_rec* o) {
    const DB_ADDR owner = dbe_task()->curr_own[size_t(s)];
    if (owner == 0) {
        return db_err(DB_E_NO_CURRENT_OWNER, loc8);
    }
    if (int rc = dbe_rec_read(owner, o, loc901); rc != DB_OKAY) {
        // A currency that names a deleted owner is reported as a system error, so callers do not
        // see DB_DELETED from here.
        return rc == DB_DELETED ? db_err(DB_E_SYSTEM, loc901, "owner deleted") : rc;
    }
    return check_owner(s, *o, loc901);
}

// A record as a member of the set: its member-pointer offset and owner.
int member_of(int s, DB_ADDR addr, int loc19, int* mp, DB_ADDR* owner, dbe_rec* r) {
    // DB_DELETED is passed on as it is, because callers treat it differently: d_csmset turns it
    // into an invalid address, d_findnm into a system error. An owner of 0 is no error here
    // either; callers test it themselves.
    if (int rc = dbe_rec_read(addr, r, loc19); rc != DB_OKAY) {
        return rc;
    }
    *mp = mem_ptr_of(s, r->rt);
    if (*mp < 0) {
        return db_err(DB_E_BAD_MEMBER, loc19);
    }
    *owner = u32(*r, *mp + MP_OWNER);
    return DB_OKAY;
}

// A member a chain names must be a live member of the set.
int chained_member(int s, DB_ADDR addr, int loc) {
    dbe_rec r;
    // The read stays silent so that the one error reported is about the chain that led to the
    // address.
    if (dbe_rec_read(addr, &r, 0) != DB_OKAY || mem_ptr_of(s, r.rt) < 0) {
        return db_err(DB_E_SYSTEM, loc, "set chain names %08lx, no member", static_cast<unsigned long>(addr));
    }
    return DB_OKAY;
}

int find_end(int set, bool first, int loc8, int loc901, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    dbe_rec o;
    if (int rc = owner_pointer(s, loc8, loc901, &o); rc != DB_OKAY) {
        return rc;
    }
    const DB_ADDR m = u32(o, set_of(s).own_ptr + (first ? SP_FIRST : SP_LAST));
    if (m == 0) {
        // An empty set clears the current member but leaves the current record alone.
        set_currency(s, o.addr, 0);
        return db_status = DB_END_OF_SET;
    }
    if (int rc = chained_member(s, m, loc901); rc != DB_OKAY) {
        return rc;
    }
    // Currency moves only after the member has been checked, so a failed call leaves it where it
    // was.
    set_currency(s, o.addr, m);
    make_current(m);
    return DB_OKAY;
}

}  // namespace

int d_connect(int set, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 192);
    }
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 192);
    }
    if (ctx->curr_own[size_t(s)] == 0) {
        return db_err(DB_E_NO_CURRENT_OWNER, 193);
    }
    const DB_ADDR member = ctx->curr_rec;
    // The current member serves as the place for order 'n'. As the connected record then becomes
    // the current member, connecting A, B and C one after another gives them that order in the
    // chain.
    if (int rc = dbe_set_connect(s, member, ctx->curr_own[size_t(s)], ctx->curr_mem[size_t(s)]); rc != DB_OKAY) {
        return rc;
    }
    set_currency(s, ctx->curr_own[size_t(s)], member);
    return db_status = DB_OKAY;
}

int d_discon(int set, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 3);
    }
    if (ctx->curr_own[size_t(s)] == 0) {
        return db_err(DB_E_NO_CURRENT_OWNER, 3);
    }
    const DB_ADDR member = ctx->curr_mem[size_t(s)];
    if (member == 0) {
        return db_err(DB_E_NO_CURRENT_MEMBER, 4);
    }
    DB_ADDR next = 0;
    if (int rc = dbe_set_disconnect(s, member, &next); rc != DB_OKAY) {
        return rc;
    }
    // The disconnected record becomes the current record while the one after it becomes the
    // current member, so repeated calls take the chain apart from the current member to its end.
    make_current(member);
    set_currency(s, ctx->curr_own[size_t(s)], next);
    // DB_END_OF_SET here still means that the disconnect was done; it tells that no member
    // followed.
    return db_status = next == 0 ? DB_END_OF_SET : DB_OKAY;
}

int d_setor(int set, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 303);
    }
    dbe_rec r;
    if (int rc = dbe_rec_read(ctx->curr_rec, &r, 303); rc != DB_OKAY) {
        return rc;
    }
    if (r.rt != set_of(s).own_rt) {
        return db_err(DB_E_BAD_OWNER, 303);
    }
    // A new owner starts without a current member, so the next d_findnm begins at its first one.
    set_currency(s, r.addr, 0);
    return DB_OKAY;
}

int d_setmr(int set, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 307);
    }
    dbe_rec r;
    int mp;
    DB_ADDR owner = 0;
    if (int rc = member_of(s, ctx->curr_rec, 308, &mp, &owner, &r); rc != DB_OKAY) {
        return rc;
    }
    if (owner == 0) {
        return db_err(DB_E_NOT_CONNECTED, 346);
    }
    // The owner comes from the record's own member pointer, so the set's former current owner
    // plays no part and is replaced.
    set_currency(s, owner, r.addr);
    return DB_OKAY;
}

int d_setro(int set, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_own[size_t(s)] == 0) {
        return db_err(DB_E_NO_CURRENT_OWNER, 301);
    }
    make_current(ctx->curr_own[size_t(s)]);
    return DB_OKAY;
}

// Moves up a level: the current owner of the source set is looked up as a member of the target
// set, and its owner there becomes the target's current owner.
int d_setmo(int target, int source, DB_TASK_S* task, int dbn) {
    int t, s;
    if (int rc = set_call(target, task, dbn, &t); rc != DB_OKAY) {
        return rc;
    }
    // Needs no second database check, as set_call has just made it for the target.
    if (int rc = dbe_set_index(source, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    const DB_ADDR addr = ctx->curr_own[size_t(s)];
    if (addr == 0) {
        return db_err(DB_E_NO_CURRENT_OWNER, 309);
    }
    dbe_rec r;
    int mp;
    DB_ADDR owner = 0;
    if (int rc = member_of(t, addr, 310, &mp, &owner, &r); rc != DB_OKAY) {
        return rc;
    }
    if (owner == 0) {
        return db_err(DB_E_NOT_CONNECTED, 346);
    }
    set_currency(t, owner, addr);
    return DB_OKAY;
}

int d_setoo(int target, int source, DB_TASK_S* task, int dbn) {
    int t, s;
    if (int rc = set_call(target, task, dbn, &t); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = dbe_set_index(source, &s); rc != DB_OKAY) {
        return rc;
    }
    // One record can own both sets only if they have the same owner type.
    if (set_of(t).own_rt != set_of(s).own_rt) {
        return db_err(DB_E_BAD_OWNER, 304);
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_own[size_t(s)] == 0) {
        return db_err(DB_E_NO_CURRENT_OWNER, 305);
    }
    set_currency(t, ctx->curr_own[size_t(s)], 0);
    return DB_OKAY;
}

int d_csoset(int set, const DB_ADDR* dba, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    // A null pointer or a zero address clears both owner and member of the set.
    if (dba == nullptr || *dba == 0) {
        set_currency(s, 0, 0);
        return DB_OKAY;
    }
    dbe_rec r;
    const int rc = dbe_rec_read(*dba, &r, 404);
    // The address comes from the caller, so a deleted record counts as an invalid argument and not
    // as a damaged set.
    if (rc == DB_DELETED) {
        return db_err(DB_E_INVALID_ADDR, 404, "record %08lx is deleted", static_cast<unsigned long>(*dba));
    }
    if (rc != DB_OKAY) {
        return rc;
    }
    if (r.rt != set_of(s).own_rt) {
        return db_err(DB_E_BAD_OWNER, 177);
    }
    set_currency(s, r.addr, 0);
    return DB_OKAY;
}

int d_csoget(int set, DB_ADDR* dba, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    const DB_ADDR owner = dbe_task()->curr_own[size_t(s)];
    if (owner == 0) {
        return db_status = DB_E_NO_CURRENT_OWNER;
    }
    if (dba != nullptr) {
        *dba = owner;
    }
    return DB_OKAY;
}

int d_csmset(int set, const DB_ADDR* dba, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (dba == nullptr || *dba == 0) {
        // Clearing the member keeps the current owner, whereas setting one below also switches the
        // owner to the one the member belongs to.
        ctx->curr_mem[size_t(s)] = 0;
        ctx->cm_time[size_t(s)] = 0;
        return DB_OKAY;
    }
    dbe_rec r;
    int mp;
    DB_ADDR owner = 0;
    const int rc = member_of(s, *dba, 182, &mp, &owner, &r);
    if (rc == DB_DELETED) {
        return db_err(DB_E_INVALID_ADDR, 404, "record %08lx is deleted", static_cast<unsigned long>(*dba));
    }
    if (rc != DB_OKAY) {
        return rc;
    }
    if (owner == 0) {
        return db_err(DB_E_NOT_CONNECTED, 346);
    }
    set_currency(s, owner, r.addr);
    return DB_OKAY;
}

int d_csoread(int set, int field, void* data, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    // A missing owner is passed on as 0; dbe_owner_field_read answers it with
    // DB_E_NO_CURRENT_OWNER.
    return dbe_owner_field_read(dbe_task()->curr_own[size_t(s)], field, data);
}

int d_csowrite(int set, int field, const void* data, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    uint32_t stamp = 0;
    const int rc = dbe_owner_field_write(ctx->curr_own[size_t(s)], field, data, &stamp);
    if (rc == DB_OKAY) {
        // Takes over the stamp of this write, so that the remembered owner stamp matches the
        // record as it now stands.
        ctx->co_time[size_t(s)] = stamp;
    }
    return rc;
}

int d_findfm(int set, DB_TASK_S* task, int dbn) { return find_end(set, true, 492, 493, task, dbn); }

int d_findlm(int set, DB_TASK_S* task, int dbn) { return find_end(set, false, 490, 491, task, dbn); }

int d_findnm(int set, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_own[size_t(s)] == 0) {
        return db_err(DB_E_NO_CURRENT_OWNER, 489);
    }
    const DB_ADDR cur = ctx->curr_mem[size_t(s)];
    // Without a current member the walk starts at the first one, so d_setor followed by repeated
    // d_findnm visits the whole set.
    if (cur == 0) {
        return d_findfm(set, nullptr, dbn);
    }
    dbe_rec r;
    int mp;
    DB_ADDR owner = 0;
    if (int rc = member_of(s, cur, 489, &mp, &owner, &r); rc != DB_OKAY) {
        return rc == DB_DELETED ? db_err(DB_E_SYSTEM, 489, "current member deleted") : rc;
    }
    const DB_ADDR next = u32(r, mp + MP_NEXT);
    if (next == 0) {
        // At the end only the member is cleared; owner and current record stay. Another call would
        // begin again at the first member, so a loop has to stop on DB_END_OF_SET.
        ctx->curr_mem[size_t(s)] = 0;
        ctx->cm_time[size_t(s)] = 0;
        return db_status = DB_END_OF_SET;
    }
    if (int rc = chained_member(s, next, 489); rc != DB_OKAY) {
        return rc;
    }
    set_currency(s, ctx->curr_own[size_t(s)], next);
    make_current(next);
    return DB_OKAY;
}

int d_ismember(int set, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 452);
    }
    dbe_rec r;
    int mp;
    DB_ADDR owner = 0;
    if (int rc = member_of(s, ctx->curr_rec, 452, &mp, &owner, &r); rc != DB_OKAY) {
        return rc;
    }
    // Not being connected is an answer and not an error. A record whose type cannot be a member of
    // the set gets DB_E_BAD_MEMBER from member_of instead.
    return db_status = owner != 0 ? DB_OKAY : DB_END_OF_SET;
}

int d_members(int set, long* count, DB_TASK_S* task, int dbn) {
    int s;
    if (int rc = set_call(set, task, dbn, &s); rc != DB_OKAY) {
        return rc;
    }
    dbe_rec o;
    // The number comes from the count kept in the owner's set pointer, so the chain is not walked.
    if (int rc = owner_pointer(s, 389, 390, &o); rc != DB_OKAY) {
        return rc;
    }
    if (count != nullptr) {
        *count = dbe_get_i32(o.b.data() + set_of(s).own_ptr + SP_COUNT);
    }
    return DB_OKAY;
}
