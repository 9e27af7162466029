// Locks through the lock manager (shared mode), the lock calls, the record
// lock bit, and the lock steps of open, close, commit and abort.
#include "lib/dbengine/dbe_lock.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_lm.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"
#include "lib/nt/ntfile.h"

namespace {

// A lock or free packet: (file index, lock character) pairs, one per file.
using packet = std::vector<std::pair<int, char>>;

// Per-file lock state of the task in one number: above 0 it counts the descriptors that hold a
// read lock on the file, 0 is none, -1 a write lock and -2 an intent lock ('i') that
// dbe_lock_trans_hold later turns into -1. Code that steps it up or down must first check the
// sign, or a mark would turn into a count.
int& reads(db_task_ctx* ctx, int f) { return ctx->app_locks[size_t(f)]; }

// Number of descriptors that hold the file exclusively. It is kept apart from the read count, so
// that read locks of other descriptors outlast the exclusive one and the file can be downgraded to
// 'r' rather than freed.
int& excls(db_task_ctx* ctx, int f) { return ctx->excl_locks[size_t(f)]; }

// Number of descriptors that asked with 'k' to keep a read lock on the file past the transaction.
// dbe_lock_trans_end makes it the new read count.
int& kepts(db_task_ctx* ctx, int f) { return ctx->kept_locks[size_t(f)]; }

// An intent lock (-2) does not count as write access here; only 'w' and 'x' do.
bool write_held(db_task_ctx* ctx, int f) { return reads(ctx, f) == -1 || excls(ctx, f) > 0; }

// Puts a file into a packet, or changes the character it has there.
void lock_put(packet* p, int f, char c) {
    // The last character put for a file wins, with no comparison of strength. That suits freeing,
    // where a file may first be downgraded to 'r' and then go to 'f' as a further descriptor lets
    // it go.
    for (auto& [file, ch] : *p) {
        if (file == f) {
            ch = c;
            return;
        }
    }
    p->emplace_back(f, c);
}

// The body of a packet: a count, then {identity, character} pairs.
std::vector<uint8_t> packet_body(db_task_ctx* ctx, const packet& p) {
    // The size is exact: two files give 4 + 2 * 4 = 12 bytes, with the pairs at 4 and 8. Inside a
    // pair the identity comes first and the character two bytes later.
    std::vector<uint8_t> b(4 + LM_PAIR_SIZE * p.size(), 0);
    dbe_put_u32(b.data(), uint32_t(p.size()));
    size_t at = 4;
    for (const auto& [f, c] : p) {
        // The packet works with the task's file indexes, the lock manager with the identities it
        // gave out at open; file_ids translates one into the other. An index beyond the table is
        // sent as identity 0.
        const uint16_t id = size_t(f) < ctx->lk.file_ids.size() ? ctx->lk.file_ids[size_t(f)] : 0;
        dbe_put_u16(b.data() + at, id);
        dbe_put_u16(b.data() + at + 2, uint8_t(c));
        at += LM_PAIR_SIZE;
    }
    return b;
}

// Room for the longer of the two answer shapes, since an answer that does not fit its buffer ends
// the connection. With 10 files of 12 bytes the log name decides (20 + 1028 = 1048 bytes); with
// 200 files the entries do (20 + 2400 = 2420).
size_t answer_room(size_t entries, size_t entry_size) {
    return LM_ANSWER_HEADER + std::max(size_t(LM_LOGNAME_MAX) + 3, entries * entry_size);
}

// Sends a lock request and reads its answer until the lock manager decides:
// a checkpoint (-7), an automatic recovery (-5) or a busy lock manager (-4)
// are dealt with and the request sent again. *reply gets the deciding
// answer (entries of entry_words words). 0, or the failure (not reported).
int exchange(std::vector<uint8_t>& msg, std::vector<uint8_t>& answer, size_t entry_words, lm_reply* reply) {
    // The same message buffer serves every round, because lm_send writes the header afresh each
    // time and the body does not change. A round ends in a return or falls out of the switch,
    // which sends the request again.
    db_task_ctx* ctx = dbe_task();
    for (;;) {
        size_t count = 0;
        if (int rc = lm_request(LM_LOCK, ctx->lk.user, msg.size(), msg.data(), answer.data(), answer.size(), &count);
            rc != DB_OKAY) {
            return rc;
        }
        if (int rc = lm_decode_reply(answer.data(), count, entry_words, reply); rc != DB_OKAY) {
            return rc;
        }
        switch (reply->status) {
        case LM_DO_CHECKPOINT: {
            // A checkpoint cannot cut a journalled transaction in two:
            // it fails here and is asked for again when the
            // transaction ends.
            if (tjf_number() != 0) {
                // The lock manager is told of the failure before the lock request fails with
                // DB_E_JOURNAL, so it does not go on waiting for this task's checkpoint. The
                // result of this send is not looked at; the caller gets the journal error either
                // way.
                lm_send_kind(LM_CHECKPOINT_FAILED, ctx->lk.user);
                ctx->checkpoint_pending = true;
                return DB_E_JOURNAL;
            }
            const int rc = tjf_checkpoint();
            if (rc != DB_OKAY) {
                lm_send_kind(LM_CHECKPOINT_FAILED, ctx->lk.user);
                return rc;
            }
            // The lock request may be repeated only once this message is out; if it cannot be
            // sent, the request ends with that status.
            if (int s = lm_send_kind(LM_CHECKPOINT_DONE, ctx->lk.user); s != DB_OKAY) {
                return s;
            }
            break;
        }
        case LM_RECOVER: auto_recovery_or_exit(reply->log.c_str(), nullptr); break;
        // The lower bound matters: a negative pause converted to unsigned would become a sleep of
        // enormous length.
        case LM_BUSY: nt_sleep(unsigned(std::max(ctx->lock_retry_pause, 0))); break;
        // Grants, refusals and statuses unknown here all end the loop with DB_OKAY. That value
        // only says that an answer was decoded; the caller must still look at reply->status and
        // the grant flag.
        default: return DB_OKAY;
        }
    }
}

// Asks the lock manager for the packet's locks. On a grant the files that
// other processes changed lose their cached pages. 0 granted; 5 refused (no
// report); other failures reported at loc.
int request_locks(const packet& p, int loc) {
    // An empty packet means the files are already held strongly enough, so it counts as granted
    // without a message.
    if (p.empty()) {
        return DB_OKAY;
    }
    db_task_ctx* ctx = dbe_task();
    std::vector<uint8_t> msg;
    std::vector<uint8_t> answer;
    try {
        const std::vector<uint8_t> body = packet_body(ctx, p);
        msg.assign(LM_HEADER, 0);
        msg.insert(msg.end(), body.begin(), body.end());
        // Sized for an entry for every file of the task, not just those in the packet.
        answer.assign(answer_room(ctx->lk.file_ids.size(), LM_COUNTER_SIZE), 0);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, loc);
    }
    lm_reply reply;
    if (int rc = exchange(msg, answer, LM_COUNTER_SIZE / 4, &reply); rc != DB_OKAY) {
        return db_err(rc, loc);
    }
    // There are two ways to be refused: a refusing status, or a grant status whose grant flag is
    // 0. Both set db_status directly instead of calling db_err, as a refusal is an ordinary
    // outcome the program may retry.
    if (reply.status == LM_REFUSED || reply.status == LM_REFUSED_DEADLOCK ||
        (reply.status == LM_GRANT && reply.word1 == 0)) {
        return db_status = DB_UNAVAILABLE;
    }
    if (reply.status != LM_GRANT) {
        return db_err(DB_E_LOCKMGR_SYNC, loc, "lock manager answered %d", reply.status);
    }
    // {identity, known change counter, new change counter} per file.
    for (size_t i = 0; i + 2 < reply.entries.size(); i += 3) {
        // Entries come as three words each, so the loop steps by 3 and leaves an incomplete last
        // group alone. The position of the identity in file_ids is the file index dio_filecheck
        // needs, and identities the task does not have are passed over.
        const uint32_t id = reply.entries[i];
        const auto& ids = ctx->lk.file_ids;
        const auto it = std::find(ids.begin(), ids.end(), id);
        if (it == ids.end()) {
            continue;
        }
        if (int rc = dio_filecheck(int(it - ids.begin()), reply.entries[i + 1], reply.entries[i + 2]); rc != DB_OKAY) {
            return rc;
        }
    }
    return DB_OKAY;
}

// Freeing is one-way: the lock manager sends no answer to it, so nothing may be read from the
// socket afterwards. An empty packet, where other locks still hold the files, sends nothing.
int send_free(const packet& p, int loc) {
    if (p.empty()) {
        return DB_OKAY;
    }
    db_task_ctx* ctx = dbe_task();
    std::vector<uint8_t> body;
    try {
        body = packet_body(ctx, p);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, loc);
    }
    if (int rc = lm_send_kind(LM_FREE, ctx->lk.user, body.data(), body.size()); rc != DB_OKAY) {
        return db_err(rc, loc);
    }
    return DB_OKAY;
}

// Freeing a key file lets other processes change it: its scans search again.
void mark_key_file(db_task_ctx* ctx, int f) {
    if (ctx->files[size_t(f)].type != 'k') {
        return;
    }
    for (dbe_key_scan& s : ctx->key_scans) {
        // Status 3 asks for a new search, and between keeps which of the two states the scan was
        // in: status 2 gives between true, status 1 gives false. Scans in other states stay as
        // they are, so a second call does not overwrite a between that was already noted.
        if (s.file == f && (s.status == 1 || s.status == 2)) {
            s.between = s.status == 2;
            s.status = 3;
        }
    }
}

// Frees a descriptor's lock: counts go down and the files no lock holds any
// more go into the packet (downgraded to 'r' where read locks remain).
int free_desc(db_task_ctx* ctx, dbe_lock_desc& d, packet* p) {
    // Descriptors share files, so letting one go does not by itself free its files. With two read
    // locks on a file the first call takes the count from 2 to 1 and puts nothing into the packet;
    // the second takes it to 0 and puts 'f'. The packet is the caller's, so one message can cover
    // many descriptors.
    int rc = DB_OKAY;
    for (int f : d.files) {
        switch (d.lock) {
        case 'x':
            // The lock manager hears of it only when the last exclusive lock goes. With a read
            // count of 1 left the file is downgraded to 'r', with 0 it is freed.
            if (excls(ctx, f) > 0 && --excls(ctx, f) == 0) {
                lock_put(p, f, reads(ctx, f) > 0 ? 'r' : 'f');
            }
            break;
        case 'r':
            if (reads(ctx, f) > 0) {
                --reads(ctx, f);
            }
            if (reads(ctx, f) == 0 && excls(ctx, f) == 0) {
                lock_put(p, f, 'f');
            }
            break;
        case 'w':
        case 'i':
            // Write and intent locks are marks and not counts, so there is nothing to step down:
            // -1 or -2 goes straight to 0. If the file is also held exclusively, the packet stays
            // without it.
            if (reads(ctx, f) < 0) {
                reads(ctx, f) = 0;
            }
            if (excls(ctx, f) == 0) {
                lock_put(p, f, reads(ctx, f) > 0 ? 'r' : 'f');
            }
            break;
        default: break;
        }
        // A count below zero is put back to 0 and reported, but the loop carries on, so the
        // descriptor's remaining files are still freed and the caller gets the error at the end.
        if (d.kept && --kepts(ctx, f) < 0) {
            kepts(ctx, f) = 0;
            rc = db_err(DB_E_LOCKS, 134);
        }
        mark_key_file(ctx, f);
    }
    d.lock = 'f';
    d.kept = false;
    d.in_trans = false;
    return rc;
}

template <typename Fn>
void each_desc(db_task_ctx* ctx, Fn fn) {
    for (auto* list : {&ctx->lk.rec, &ctx->lk.set, &ctx->lk.key}) {
        for (dbe_lock_desc& d : *list) {
            fn(d);
        }
    }
}

// Frees every lock of the task: every descriptor becomes 'f'.
int free_all(int loc) {
    // Works in three steps: each descriptor is freed through free_desc, the per-file counts are
    // swept to zero, and one packet goes out. A failure on the way does not stop it; the first one
    // is returned after everything has been let go.
    db_task_ctx* ctx = dbe_task();
    packet p;
    int rc = DB_OKAY;
    each_desc(ctx, [&](dbe_lock_desc& d) {
        if (d.lock != 'f') {
            if (int r = free_desc(ctx, d, &p); r != DB_OKAY && rc == DB_OKAY) {
                rc = r;
            }
        }
        d.kept = false;
        d.in_trans = false;
    });
    // Whatever a count still says, nothing is held after this.
    for (size_t f = 0; f < ctx->app_locks.size() && f < ctx->lk.file_ids.size(); ++f) {
        if (ctx->app_locks[f] != 0 || ctx->excl_locks[f] != 0) {
            lock_put(&p, int(f), 'f');
        }
        ctx->app_locks[f] = ctx->excl_locks[f] = ctx->kept_locks[f] = 0;
    }
    // free_desc may have put 'r' for a file while other descriptors still counted as readers. They
    // are all free by now, so every entry becomes 'f'; otherwise the lock manager would keep read
    // locks the task no longer knows of.
    for (auto& [f, c] : p) {
        c = 'f';
    }
    if (int r = send_free(p, loc); r != DB_OKAY && rc == DB_OKAY) {
        rc = r;
    }
    return rc;
}

void add_file(std::vector<int>* files, int f) {
    // Each file appears once per descriptor even if several key fields share a key file. A
    // duplicate would be counted twice by apply_grant for a single lock.
    if (std::find(files->begin(), files->end(), f) == files->end()) {
        files->push_back(f);
    }
}

// The lock tables of the databases from first_db on.
void build_tables(db_task_ctx* ctx, int first_db) {
    dbe_lock_state& lk = ctx->lk;
    const dbe_db_entry& first = ctx->dbs[size_t(first_db)];
    // Shrinking to the base of first_db and then growing again gives the new databases fresh
    // descriptors, while those of databases opened earlier keep their locks. Growing alone would
    // leave old entries in place behind the base.
    lk.rec.resize(size_t(first.rec_base));
    lk.set.resize(size_t(first.set_base));
    lk.key.resize(size_t(first.fld_base));
    lk.rec.resize(ctx->records.size());
    lk.set.resize(ctx->sets.size());
    lk.key.resize(ctx->fields.size());
    for (size_t rt = size_t(first.rec_base); rt < ctx->records.size(); ++rt) {
        const dbe_record_entry& r = ctx->records[rt];
        add_file(&lk.rec[rt].files, r.file);
        // A record type's lock takes in its data file and the key files of its key fields, since
        // storing or deleting a record changes both.
        for (int i = 0; i < r.fields; ++i) {
            const dbe_field_entry& f = ctx->fields[size_t(r.first_fld + i)];
            if (f.key != 'n') {
                add_file(&lk.rec[rt].files, f.keyfile);
            }
        }
    }
    // A set's lock covers the data files of the owner and of every member type, but no key files.
    for (size_t s = size_t(first.set_base); s < ctx->sets.size(); ++s) {
        const dbe_set_entry& set = ctx->sets[s];
        add_file(&lk.set[s].files, ctx->records[size_t(set.own_rt)].file);
        for (int m = set.members; m < set.members + set.memtot; ++m) {
            add_file(&lk.set[s].files, ctx->records[size_t(ctx->members[size_t(m)].rt)].file);
        }
    }
    for (size_t fld = size_t(first.fld_base); fld < ctx->fields.size(); ++fld) {
        // Fields that are no keys keep an empty file list; their slots exist only so that a field
        // index can be used directly. desc_of refuses such fields.
        if (ctx->fields[fld].key != 'n') {
            add_file(&lk.key[fld].files, ctx->fields[fld].keyfile);
        }
    }
}

// --- Lock transition -------------------------------------------------------

struct transition_rule {
    char req;
    const char* from;  // locks it may be asked from
    int loc_outside;   // -31 outside a transaction (0: allowed)
    int loc_refused;   // -23 from any other lock
};

// A lock missing from the second column is refused with DB_E_ALREADY_LOCKED. So 'r' can be asked
// only from 'f', 'w' may raise a read or intent lock, and a descriptor that holds 'x' can be given
// no other lock before it is freed. The zeros mark 'r' and 'x' as allowed outside a transaction.
constexpr transition_rule kRules[] = {
    {'r', "f", 0, 116},
    {'w', "fir", 117, 118},
    {'x', "fr", 0, 119},
    {'i', "fr", 120, 121},
};

// Checks one request against the descriptor's lock and moves it on.
int transition(dbe_lock_desc& d, char req, bool in_trans) {
    // 'k' is no lock of its own: it leaves d.lock as it is and only checks that there is a lock to
    // keep and a transaction to keep it past. apply_grant does the rest.
    if (req == 'k') {
        if (!in_trans) {
            return db_err(DB_E_UPDATE_OUTSIDE_TRANS, 114);
        }
        if (d.lock == 'f') {
            return db_err(DB_E_NOT_LOCKED, 115);
        }
        d.prev = d.lock;
        return DB_OKAY;
    }
    for (const transition_rule& r : kRules) {
        if (r.req != req) {
            continue;
        }
        if (r.loc_outside != 0 && !in_trans) {
            return db_err(DB_E_UPDATE_OUTSIDE_TRANS, r.loc_outside);
        }
        if (std::strchr(r.from, d.lock) == nullptr) {
            return db_err(DB_E_ALREADY_LOCKED, r.loc_refused);
        }
        // prev tells apply_grant whether an 'x' replaces the descriptor's own read lock. The
        // descriptor moves on before the lock manager is asked, so a caller must put it back if
        // the request fails.
        d.prev = d.lock;
        d.lock = req;
        return DB_OKAY;
    }
    return db_err(DB_E_INVALID_LOCK, 122, "lock type '%c'", req);
}

// Adds a descriptor's files that need the lock manager to the packet.
void add_requests(db_task_ctx* ctx, const dbe_lock_desc& d, char req, packet* p) {
    for (int f : d.files) {
        // An exclusive lock covers every weaker request and also a further exclusive one, which
        // only raises the count.
        if (excls(ctx, f) > 0) {
            continue;
        }
        const int r = reads(ctx, f);
        // A request goes out for a free file, for a read lock to be raised to 'w' or 'i', for an
        // intent lock to be raised to 'w', and for any 'x'. A file with read count 2 asked for
        // 'r', or one at -1 asked for 'r', needs nothing. The counts here are those from before
        // the group, as apply_grant runs later.
        const bool need = r == 0 || (r > 0 && (req == 'w' || req == 'i')) || (r == -2 && req == 'w') || req == 'x';
        if (!need) {
            continue;
        }
        // When two descriptors of a group share a file, the stronger character stays, in the order
        // 'r', 'i', 'w', 'x'. 'i' followed by 'w' becomes 'w', while 'w' followed by 'r' stays
        // 'w'.
        auto it = std::find_if(p->begin(), p->end(), [f](const auto& e) { return e.first == f; });
        if (it == p->end()) {
            p->emplace_back(f, req);
        } else if (it->second == 'r' || req == 'x' || (it->second == 'i' && req == 'w')) {
            it->second = it->second == 'x' ? 'x' : req;
        }
    }
}

// The counts follow a granted request.
void apply_grant(db_task_ctx* ctx, dbe_lock_desc& d, char req, bool in_trans) {
    if (req == 'k') {
        // An exclusive lock is not ended by dbe_lock_trans_end, so it needs no kept count to
        // outlast the transaction.
        if (d.lock != 'x') {
            for (int f : d.files) {
                ++kepts(ctx, f);
            }
        }
        d.kept = true;
        return;
    }
    for (int f : d.files) {
        switch (req) {
        case 'r':
            // A negative value is a mark, and the write or intent lock it stands for already
            // covers reading. Adding 1 would turn -2 into -1, a write lock nobody granted.
            if (reads(ctx, f) >= 0) {
                ++reads(ctx, f);
            }
            break;
        case 'w':
            // Under an exclusive lock the write lock is not marked at all, so the read count of
            // other descriptors survives. write_held still answers true through the exclusive
            // count.
            if (excls(ctx, f) == 0) {
                reads(ctx, f) = -1;
            }
            break;
        case 'i':
            // An intent lock must not weaken a write lock already marked as -1.
            if (excls(ctx, f) == 0 && reads(ctx, f) >= 0) {
                reads(ctx, f) = -2;
            }
            break;
        case 'x':
            ++excls(ctx, f);
            // The descriptor's own read lock becomes the exclusive one.
            if (d.prev == 'r' && reads(ctx, f) > 0) {
                // With two readers on the file and one of them raised to 'x', the exclusive count
                // becomes 1 and the read count goes from 2 to 1. Freeing the 'x' then downgrades
                // the file to 'r' for the other reader.
                --reads(ctx, f);
            }
            break;
        default: break;
        }
    }
    d.in_trans = in_trans;
}

// The descriptor a request names in the selected database, after checking
// the number. 0 or the reported status.
int desc_of(db_task_ctx* ctx, int item, dbe_lock_desc** d) {
    // The mark an item lies above tells its kind, and the rest is a number within the selected
    // database. Adding that database's base gives the index in the joined tables: with rec_base 5,
    // the item DB_RECMARK + 2 is lk.rec[7]. The ranges are tested in rising order, which each
    // later test relies on.
    const dbe_db_entry& db = ctx->seldb();
    if (item < DB_RECMARK) {
        return db_err(DB_E_BAD_NUMBER, 113, "%d", item);
    }
    if (item < DB_SETMARK) {
        const int rt = item - DB_RECMARK;
        if (rt >= db.records) {
            return db_err(DB_E_INVALID_RECORD, 111, "%d", item);
        }
        // Static record types are refused for every kind of lock, 'r' included.
        if (ctx->records[size_t(db.rec_base + rt)].flags & DBR_STATIC) {
            return db_err(DB_E_STATIC_WRITE_LOCK, 112, "%d", item);
        }
        *d = &ctx->lk.rec[size_t(db.rec_base + rt)];
        return DB_OKAY;
    }
    if (item < DB_KEYMARK) {
        const int s = item - DB_SETMARK;
        if (s >= db.sets) {
            return db_err(DB_E_INVALID_SET, 110, "%d", item);
        }
        *d = &ctx->lk.set[size_t(db.set_base + s)];
        return DB_OKAY;
    }
    const int fld = item - DB_KEYMARK;
    if (fld >= db.fields || ctx->fields[size_t(db.fld_base + fld)].key == 'n') {
        return db_err(DB_E_INVALID_FIELD, 109, "%d", item);
    }
    *d = &ctx->lk.key[size_t(db.fld_base + fld)];
    return DB_OKAY;
}

// A group of requests in shared mode: every transition, one packet, and on
// a refusal every descriptor back to its former lock.
int lock_group(int count, const LOCK_REQUEST* requests) {
    db_task_ctx* ctx = dbe_task();
    if (count <= 0) {
        return DB_OKAY;
    }
    if (requests == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 113);
    }
    // All items are resolved before any descriptor changes, so a bad number anywhere in the group
    // leaves the locks untouched.
    std::vector<std::pair<dbe_lock_desc*, char>> group;  // descriptor, requested lock
    for (int i = 0; i < count; ++i) {
        dbe_lock_desc* d = nullptr;
        if (int rc = desc_of(ctx, requests[i].item, &d); rc != DB_OKAY) {
            return rc;
        }
        group.emplace_back(d, requests[i].type);
    }
    // The copies are all taken before the first transition. A descriptor named twice therefore has
    // the same former state in both copies.
    std::vector<std::pair<dbe_lock_desc*, dbe_lock_desc>> before;
    for (const auto& [d, req] : group) {
        before.emplace_back(d, *d);
    }
    auto roll_back = [&before]() {
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
            *it->first = it->second;
        }
    };
    const bool in_trans = ctx->in_transaction();
    packet p;
    // Requests take effect in order, so within a transaction 'r' followed by 'k' on the same free
    // item passes: the second request already sees the lock 'r'. 'k' concerns only the task's own
    // counts and adds nothing to the packet.
    for (const auto& [d, req] : group) {
        if (int rc = transition(*d, req, in_trans); rc != DB_OKAY) {
            roll_back();
            return rc;
        }
        if (req != 'k') {
            add_requests(ctx, *d, req, &p);
        }
    }
    // One packet for the whole group makes it all or nothing. The per-file counts have not been
    // touched yet, so restoring the descriptors is enough to undo everything.
    if (int rc = request_locks(p, 500); rc != DB_OKAY) {
        roll_back();
        return rc;
    }
    for (const auto& [d, req] : group) {
        apply_grant(ctx, *d, req, in_trans);
    }
    return DB_OKAY;
}

// A free call on one descriptor (shared mode).
int free_one(dbe_lock_desc& d, int loc_trans, int loc_unlocked) {
    db_task_ctx* ctx = dbe_task();
    // Inside a transaction locks are held until it ends, as other processes could otherwise read
    // or change files whose changes are not yet committed.
    if (ctx->in_transaction()) {
        return db_err(DB_E_FREE_IN_TRANS, loc_trans);
    }
    if (d.lock == 'f') {
        return db_err(DB_E_NOT_LOCKED, loc_unlocked);
    }
    packet p;
    const int rc = free_desc(ctx, d, &p);
    // The packet goes out even if free_desc reported a count error. If sending fails too, the send
    // status is the one returned.
    if (int s = send_free(p, 502); s != DB_OKAY) {
        return s;
    }
    return rc;
}

// The joined field index of a key field, or the reported status.
int key_index(int field, int loc_not_key, int* fld) {
    if (int rc = dbe_fld_index(field, fld); rc != DB_OKAY) {
        return rc;
    }
    if (dbe_task()->fields[size_t(*fld)].key == 'n') {
        return db_err(DB_E_NOT_KEY, loc_not_key, "%d", field);
    }
    return DB_OKAY;
}

// --- Record lock bit ---------------------------------------------------------

// The current record's identifier: from the cache where it is current (one
// user, or a file this task holds for writing inside its transaction), else
// straight from the file, where other processes write it.
int read_rid(db_task_ctx* ctx, int file, uint16_t* rid) {
    const DB_ADDR addr = ctx->curr_rec;
    // An intent lock does not qualify for the cache, since write_held is false for it.
    if (ctx->open_state == 2 || (ctx->in_transaction() && write_held(ctx, file))) {
        uint8_t* slot = nullptr;
        const int rc = dio_read(addr, &slot, false);
        // Without a slot there is no identifier to read, even if dio_read reported success; that
        // case becomes DB_E_SYSTEM, so that a caller never goes on with an unset rid.
        if (slot == nullptr) {
            return rc != DB_OKAY ? rc : db_err(DB_E_SYSTEM, 139);
        }
        *rid = dbe_get_u16(slot + REC_RID);
        return DB_OKAY;
    }
    return dio_rrlb(addr, rid);
}

// Outside a transaction in shared mode the lock bit changes under a write
// lock of its file, taken for the call alone.
struct bit_lock {
    // file stays -1 when no lock had to be taken, and drop_bit_lock then does nothing. saved is
    // the file's read count from before.
    int file = -1;
    int saved = 0;
};

int take_bit_lock(db_task_ctx* ctx, int file, bit_lock* bl) {
    if (!ctx->shared() || ctx->in_transaction() || write_held(ctx, file)) {
        return DB_OKAY;
    }
    // The lock is asked for by file and bypasses the descriptors, so the lock-state calls do not
    // show it. Only the file's count is changed, and drop_bit_lock must put it back.
    const packet p = {{file, 'w'}};
    if (int rc = request_locks(p, 500); rc != DB_OKAY) {
        return rc;
    }
    bl->file = file;
    bl->saved = reads(ctx, file);
    reads(ctx, file) = -1;
    return DB_OKAY;
}

int drop_bit_lock(db_task_ctx* ctx, const bit_lock& bl) {
    if (bl.file < 0) {
        return DB_OKAY;
    }
    // If the task had two read locks, the count returns to 2 and the file is downgraded to 'r'; if
    // it had none, the file is freed.
    reads(ctx, bl.file) = bl.saved;
    const packet p = {{bl.file, bl.saved > 0 ? 'r' : 'f'}};
    return send_free(p, 502);
}

// The current record's data file, or the reported status.
int lockbit_file(db_task_ctx* ctx, int loc_none, int loc_file, int* file) {
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, loc_none);
    }
    *file = dio_addr_file(ctx->curr_rec);
    if (*file < 0) {
        return db_err(DB_E_SYSTEM, loc_file);
    }
    return DB_OKAY;
}

int change_lockbit(bool set, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    int file = -1;
    if (int rc = lockbit_file(ctx, set ? 138 : 140, set ? 139 : 141, &file); rc != DB_OKAY) {
        return rc;
    }
    // Clearing inside a shared transaction demands a write lock the program already holds. Setting
    // has no such check.
    if (!set && ctx->shared() && ctx->in_transaction() && !write_held(ctx, file)) {
        return db_err(DB_E_NOT_LOCKED, 142);
    }
    bit_lock bl;
    if (int rc = take_bit_lock(ctx, file, &bl); rc != DB_OKAY) {
        return rc;
    }
    uint16_t rid = 0;
    int rc = read_rid(ctx, file, &rid);
    if (rc == DB_OKAY) {
        // A bit that is already set is reported as DB_LOCK_BIT_SET and not written again, which
        // tells the caller that someone else may own the record. Outside a transaction in shared
        // mode the read and the write both happen under the file's write lock, so two processes
        // cannot both find the bit clear.
        if (set && (rid & RID_LOCK)) {
            rc = DB_LOCK_BIT_SET;
        } else {
            // Only the RID_LOCK bit changes; the other bits of the identifier are written back as
            // they were read.
            rc = dio_wrlb(ctx->curr_rec, set ? uint16_t(rid | RID_LOCK) : uint16_t(rid & ~RID_LOCK));
        }
    }
    // Runs whether the read or write worked or not, so the temporary lock does not outlive the
    // call. An earlier status takes precedence over a failure to free.
    if (int r = drop_bit_lock(ctx, bl); r != DB_OKAY && rc == DB_OKAY) {
        rc = r;
    }
    // The remembered state changes only when the outcome is certain; after a failure the previous
    // value stays.
    if (rc == DB_OKAY || rc == DB_LOCK_BIT_SET) {
        ctx->lockbit_status = set ? DB_LOCK_BIT_SET : DB_LOCK_BIT_CLEAR;
    }
    return db_status = rc;
}

// Tells the lock manager that the task leaves the files from first on, and
// forgets their identities.
int leave_files(size_t first) {
    db_task_ctx* ctx = dbe_task();
    dbe_lock_state& lk = ctx->lk;
    // The comparison guards the unsigned subtraction when fewer identities are known than first.
    // With none left, a message with count 0 is still sent.
    const size_t n = lk.file_ids.size() > first ? lk.file_ids.size() - first : 0;
    std::vector<uint8_t> body(4 + LM_PAIR_SIZE * n, 0);
    dbe_put_u32(body.data(), uint32_t(n));
    for (size_t i = 0; i < n; ++i) {
        dbe_put_u16(body.data() + 4 + i * LM_PAIR_SIZE, lk.file_ids[first + i]);
        dbe_put_u16(body.data() + 6 + i * LM_PAIR_SIZE, 'f');
    }
    // The identities are dropped before the message goes out, so they are gone even if sending
    // fails. The body already holds its copy of them.
    lk.file_ids.resize(std::min(lk.file_ids.size(), first));
    if (int rc = lm_send_kind(LM_CLOSE, lk.user, body.data(), body.size()); rc != DB_OKAY) {
        return db_err(rc, 507);
    }
    return DB_OKAY;
}

}  // namespace

// --- Open, close, commit and abort --------------------------------------------

int dbe_lock_open(int first_db) {
    db_task_ctx* ctx = dbe_task();
    if (!ctx->use_lockmgr || first_db < 0 || size_t(first_db) >= ctx->dbs.size()) {
        return DB_OKAY;
    }
    dbe_lock_state& lk = ctx->lk;
    const int first_file = ctx->dbs[size_t(first_db)].file_base;
    // The range runs from the first new database to the end of the last one. If first_db starts at
    // file 4 and the last database has base 7 and 3 files, end_file is 10 and the request names 6
    // files.
    const int end_file = ctx->dbs.back().file_base + ctx->dbs.back().files;
    const int n = end_file - first_file;

    bool connected_here = false;
    bool granted = false;
    // Undoes as much as this call has done. A connection made here is given up whole; over a
    // connection that an earlier database uses, only the new files are left, so that the earlier
    // database's locks and identities stay valid.
    auto fail = [&](int rc) {
        if (connected_here) {
            // Leaving tells the lock manager everything.
            lm_disconnect();
            lk = dbe_lock_state{};
        } else if (granted) {
            leave_files(first_file);
        }
        return rc;
    };
    if (!lk.registered) {
        int user = 0;
        if (int rc = lm_connect(ctx->dbuserid.c_str(), ctx->lockmgr_name.c_str(), &user); rc != DB_OKAY) {
            // lm_connect has already reported DB_E_SYSTEM itself; the other statuses are reported
            // here.
            return rc == DB_E_SYSTEM ? rc : db_err(rc, 504);
        }
        lk.registered = true;
        lk.user = user;
        connected_here = true;
        uint8_t secs[4];
        // The lock manager and ctx->lock_timeout both start at 10 seconds; d_locktimeout changes
        // the two together.
        dbe_put_u32(secs, 10);
        if (int rc = lm_send_kind(LM_SET_TIMEOUT, lk.user, secs, sizeof secs); rc != DB_OKAY) {
            return fail(db_err(rc, 504));
        }
        ctx->lock_timeout = 10;
    }

    // The open request: the files by their paths without the working
    // directory, so that every process names them alike.
    std::vector<uint8_t> msg;
    std::vector<uint8_t> answer;
    try {
        // Each path has a fixed slot in a zero-filled message: three files need 16 + 8 + 3 * 1026
        // = 3102 bytes.
        msg.assign(LM_HEADER + 8 + size_t(n) * LM_OPEN_PATH, 0);
        answer.assign(answer_room(size_t(n), LM_ID_SIZE), 0);
    } catch (const std::bad_alloc&) {
        return fail(db_err(DB_E_NO_MEMORY, 99));
    }
    dbe_put_u32(msg.data() + LM_HEADER, uint32_t(n));
    dbe_put_u32(msg.data() + LM_HEADER + 4, uint8_t(ctx->mode));
    for (int i = 0; i < n; ++i) {
        const std::string& path = ctx->files[size_t(first_file + i)].name;
        std::string rel;
        // A path may have at most 1025 characters, which leaves at least one zero byte of its slot
        // as the terminator.
        if (dbe_strip_wdir(ctx, path, &rel) != DB_OKAY || rel.size() >= size_t(LM_OPEN_PATH)) {
            return fail(db_err(DB_E_FILE_OPEN, 100, "%s", path.c_str()));
        }
        std::memcpy(msg.data() + LM_HEADER + 8 + size_t(i) * LM_OPEN_PATH, rel.data(), rel.size());
    }
    lm_reply reply;
    for (;;) {
        size_t count = 0;
        if (int rc = lm_request(LM_OPEN, lk.user, msg.size(), msg.data(), answer.data(), answer.size(), &count);
            rc != DB_OKAY) {
            return fail(db_err(rc, 505));
        }
        if (int rc = lm_decode_reply(answer.data(), count, LM_ID_SIZE / 4, &reply); rc != DB_OKAY) {
            return fail(db_err(rc, 505, "open answer of %zu bytes", count));
        }
        if (reply.status == LM_RECOVER) {
            // A failed recovery makes the open fail. After a successful one the same request is
            // sent again, and the loop runs for as many logs as the lock manager names.
            if (int rc = auto_recovery(reply.log.c_str(), nullptr); rc != DB_OKAY) {
                return fail(rc);
            }
            continue;
        }
        // Unlike a lock request, an open is not repeated for a busy or checkpoint answer:
        // everything but a grant or a recovery is DB_UNAVAILABLE, left to the caller to retry.
        if (reply.status != LM_GRANT) {
            return fail(db_status = DB_UNAVAILABLE);
        }
        break;
    }
    const bool first_opener = reply.word1 != 0;
    if (reply.entries.size() != size_t(n)) {
        return fail(db_err(DB_E_LOCKMGR_SYNC, 505, "%zu file identities for %d files", reply.entries.size(), n));
    }
    // An identity names one file of the task: one that an earlier database
    // of the task holds already would make two files one at the lock manager.
    const auto earlier = lk.file_ids.begin();
    // Only identities below first_file belong to databases opened before. The minimum keeps the
    // end inside the vector when it is shorter than that.
    const auto earlier_end = earlier + std::ptrdiff_t(std::min(lk.file_ids.size(), size_t(first_file)));
    std::vector<uint16_t> new_ids;
    for (const uint32_t id : reply.entries) {
        const bool reused = std::find(new_ids.begin(), new_ids.end(), id) != new_ids.end() ||
                            std::find(earlier, earlier_end, id) != earlier_end;
        // Lock, free and close packets carry an identity in 16 bits, so a larger one would be cut
        // to that of another file.
        if (id > 0xFFFF || reused) {
            return fail(db_err(DB_E_NOT_CLOSED, 101, "file identity %u", id));
        }
        new_ids.push_back(uint16_t(id));
    }
    granted = true;
    try {
        // Cutting or filling the table to first_file keeps the position of an identity equal to
        // its file index, which packet_body and request_locks depend on.
        lk.file_ids.resize(size_t(first_file));
        lk.file_ids.insert(lk.file_ids.end(), new_ids.begin(), new_ids.end());
        // Descriptors are built for shared mode alone; the lock calls return early in other modes
        // and never index these tables.
        if (ctx->shared()) {
            build_tables(ctx, first_db);
        }
    } catch (const std::bad_alloc&) {
        return fail(db_err(DB_E_NO_MEMORY, 99));
    }
    // The first opener is alone with the files: it completes what crashed
    // processes left (the journal, then every listed log). A later opener
    // only checks the activity file; the lock manager names the logs that
    // need recovery.
    int rc = DB_OKAY;
    if (first_opener) {
        if ((ctx->options & DB_OPT_JOURNAL) || ctx->taf.kind == DBE_TAF_KIND_JOURNAL) {
            rc = tjf_rollforward(true);
        }
        if (rc == DB_OKAY) {
            rc = taf_access(false);
        }
        // The names are copied while the activity file is accessed, and taf_release comes before
        // the first recovery. The loop below thus does not depend on ctx->taf.names staying
        // unchanged while auto_recovery works. It stops at the first log that fails.
        std::vector<std::string> logs;
        if (rc == DB_OKAY) {
            for (const std::string& name : ctx->taf.names) {
                if (!name.empty()) {
                    logs.push_back(name);
                }
            }
            rc = taf_release();
        }
        for (size_t i = 0; rc == DB_OKAY && i < logs.size(); ++i) {
            rc = auto_recovery(logs[i].c_str(), nullptr);
        }
    } else {
        rc = taf_access(false);
        if (rc == DB_OKAY) {
            rc = taf_release();
        }
    }
    if (rc != DB_OKAY) {
        return fail(rc);
    }
    return DB_OKAY;
}

int dbe_lock_close() {
    db_task_ctx* ctx = dbe_task();
    dbe_lock_state& lk = ctx->lk;
    // A task that never registered has nothing to tell the lock manager, and only its local state
    // is reset.
    if (!ctx->use_lockmgr || !lk.registered) {
        lk = dbe_lock_state{};
        return DB_OKAY;
    }
    int first = DB_OKAY;
    // The order matters: freeing locks and leaving files both send messages, the second needs the
    // file identities, and lm_disconnect may close the socket. A failure does not stop the steps
    // that follow; the first one is returned.
    if (ctx->shared()) {
        first = free_all(507);
    }
    if (int rc = leave_files(0); rc != DB_OKAY && first == DB_OKAY) {
        first = rc;
    }
    lm_disconnect();
    lk = dbe_lock_state{};
    return first;
}

int dbe_lock_trans_hold() {
    // Raises every intent lock of the task to a write lock with a single packet. If it is refused,
    // the counts are still -2 and the descriptors still 'i', so the call can be repeated.
    db_task_ctx* ctx = dbe_task();
    if (!ctx->shared()) {
        return DB_OKAY;
    }
    packet p;
    for (size_t f = 0; f < ctx->app_locks.size() && f < ctx->lk.file_ids.size(); ++f) {
        if (ctx->app_locks[f] == -2 && ctx->excl_locks[f] == 0) {
            p.emplace_back(int(f), 'w');
        }
    }
    if (int rc = request_locks(p, 500); rc != DB_OKAY) {
        return rc;
    }
    for (const auto& [f, c] : p) {
        reads(ctx, f) = -1;
    }
    // All 'i' descriptors become 'w', including those whose files were left out of the packet
    // because an exclusive lock already covers them.
    each_desc(ctx, [](dbe_lock_desc& d) {
        if (d.lock == 'i') {
            d.lock = 'w';
        }
    });
    return DB_OKAY;
}

int dbe_lock_trans_end() {
    db_task_ctx* ctx = dbe_task();
    if (!ctx->shared()) {
        return DB_OKAY;
    }
    packet p;
    for (size_t f = 0; f < ctx->app_locks.size() && f < ctx->lk.file_ids.size(); ++f) {
        if (ctx->app_locks[f] < 0 && ctx->excl_locks[f] == 0) {
            // With two kept locks a file at -1 gets read count 2 and is downgraded to 'r'; with
            // none it gets 0 and is freed. Files held exclusively are left out, and their lock
            // lives on past the transaction.
            ctx->app_locks[f] = ctx->kept_locks[f];
            p.emplace_back(int(f), ctx->app_locks[f] > 0 ? 'r' : 'f');
        }
        ctx->kept_locks[f] = 0;
    }
    each_desc(ctx, [](dbe_lock_desc& d) {
        if (d.lock == 'w' || d.lock == 'i') {
            // The descriptors follow the same rule as the files: a kept write or intent lock
            // becomes a read lock, the others are freed. 'r' and 'x' stay as they are.
            d.lock = d.kept ? 'r' : 'f';
        }
        d.kept = false;
        d.in_trans = false;
    });
    return send_free(p, 502);
}

int dbe_lock_trans_abort() {
    db_task_ctx* ctx = dbe_task();
    if (!ctx->shared()) {
        return DB_OKAY;
    }
    // The kept flags are cleared together with the counts below. If only the counts were zeroed,
    // free_desc would step them below zero and report DB_E_LOCKS.
    each_desc(ctx, [](dbe_lock_desc& d) {
        d.in_trans = false;
        d.kept = false;
    });
    std::fill(ctx->kept_locks.begin(), ctx->kept_locks.end(), 0);
    // An abort gives up every lock, also read and exclusive ones taken before the transaction,
    // whereas dbe_lock_trans_end leaves those in place.
    return free_all(502);
}

int dbe_lock_log_in_use(const char* log) {
    db_task_ctx* ctx = dbe_task();
    if (!ctx->use_lockmgr) {
        // Told to nobody: no need of the path without the working directory.
        const size_t n = log != nullptr ? std::strlen(log) : 0;
        // The length limit holds here too: a log path of more than 1024 characters gives
        // DB_E_NAME_TOO_LONG even though no message is sent.
        if (int rc = lm_send_kind(LM_LOG_IN_USE, ctx->lk.user, log, n); rc != DB_OKAY) {
            return db_err(rc, 513, "%s", log != nullptr ? log : "");
        }
        return DB_OKAY;
    }
    std::string rel = log != nullptr ? log : "";
    if (ctx->use_lockmgr && dbe_strip_wdir(ctx, rel, &rel) != DB_OKAY) {
        return db_err(DB_E_NAME_TOO_LONG, 513, "%s", log);
    }
    if (int rc = lm_send_kind(LM_LOG_IN_USE, ctx->lk.user, rel.data(), rel.size()); rc != DB_OKAY) {
        return db_err(rc, 513, "%s", rel.c_str());
    }
    return DB_OKAY;
}

int dbe_lock_log_done() {
    db_task_ctx* ctx = dbe_task();
    // Ends what dbe_lock_log_in_use announced. The message has no body, so the lock manager can
    // only relate it to the user number.
    if (int rc = lm_send_kind(LM_LOG_DONE, ctx->lk.user); rc != DB_OKAY) {
        return db_err(rc, 514);
    }
    return DB_OKAY;
}

int dbe_lock_checkpoint() {
    db_task_ctx* ctx = dbe_task();
    // This only asks. The checkpoint itself runs in exchange, when the lock manager answers a lock
    // request with LM_DO_CHECKPOINT.
    if (int rc = lm_send_kind(LM_CHECKPOINT, ctx->lk.user); rc != DB_OKAY) {
        return db_err(rc, 515, "Checkpoint failed\n");
    }
    return DB_OKAY;
}

// --- Entry points ---------------------------------------------------------------

int d_chkpoint(DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    if (dbe_task()->open_state == 0) {
        return db_err(DB_E_NOT_OPEN, 152);
    }
    return db_status = dbe_lock_checkpoint();
}

int d_locktimeout(int seconds, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state == 0) {
        return db_err(DB_E_NOT_OPEN, 90);
    }
    // Outside shared mode the call succeeds without effect and lock_timeout keeps its value. In
    // shared mode the new value is remembered only once the message has been sent.
    if (ctx->shared()) {
        uint8_t secs[4];
        dbe_put_u32(secs, uint32_t(seconds));
        if (int rc = lm_send_kind(LM_SET_TIMEOUT, ctx->lk.user, secs, sizeof secs); rc != DB_OKAY) {
            return db_err(rc, 499);
        }
        ctx->lock_timeout = seconds;
    }
    return db_status = DB_OKAY;
}

int d_lockgroup(int count, const LOCK_REQUEST* requests, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    // Without other processes sharing the files every lock counts as granted, and the requests are
    // not even checked.
    if (!dbe_task()->shared()) {
        return DB_OKAY;
    }
    return db_status = lock_group(count, requests);
}

namespace {

int lock_one(int item, const char* lock, DB_TASK_S* task, int dbn) {
    // Only the first character of the text counts. A null pointer becomes the lock type '\0',
    // which transition refuses with DB_E_INVALID_LOCK in shared mode.
    const LOCK_REQUEST r = {item, lock != nullptr ? lock[0] : '\0'};
    return d_lockgroup(1, &r, task, dbn);
}

}  // namespace

int d_locktype(int rectype, const char* lock, DB_TASK_S* task, int dbn) { return lock_one(rectype, lock, task, dbn); }

int d_lockset(int set, const char* lock, DB_TASK_S* task, int dbn) { return lock_one(set, lock, task, dbn); }

namespace {

// The frame of the calls that act only in shared mode: the checks, then
// act; 0 at once in the other modes.
template <typename Act>
int in_shared_mode(DB_TASK_S* task, int dbn, Act act) {
    // The check comes before the mode is looked at, so a bad task or database number is reported
    // in every mode.
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    return ctx->shared() ? act(ctx) : DB_OKAY;
}

// The lock-state calls: 'f' outside shared mode, else what state finds.
template <typename State>
int lock_state(char* lock, int location, DB_TASK_S* task, int dbn, State state) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    if (lock == nullptr) {
        return db_err(DB_E_INVALID_POINTER, location);
    }
    *lock = 'f';
    db_task_ctx* ctx = dbe_task();
    // The state functions write to lock only on success, so after a bad number the caller finds
    // the 'f' set above.
    return ctx->shared() ? state(ctx, lock) : DB_OKAY;
}

}  // namespace

int d_lockkey(int field, const char* lock, DB_TASK_S* task, int dbn) {
    return in_shared_mode(task, dbn, [&](db_task_ctx* ctx) -> int {
        int fld = 0;
        if (int rc = key_index(field, 107, &fld); rc != DB_OKAY) {
            return rc;
        }
        // key_index gives a position in the joined field table, but a lock request takes a number
        // within the selected database, so the base is subtracted and desc_of adds it again. Field
        // 12 with fld_base 8 is sent as DB_KEYMARK + 4.
        return lock_one(DB_KEYMARK + fld - ctx->seldb().fld_base, lock, nullptr, dbn);
    });
}

int d_freetype(int rectype, DB_TASK_S* task, int dbn) {
    return in_shared_mode(task, dbn, [&](db_task_ctx* ctx) -> int {
        int rt = 0;
        if (int rc = dbe_rec_index(rectype, &rt); rc != DB_OKAY) {
            return rc;
        }
        // rt already indexes the joined table, so unlike a lock request it needs no base added.
        // The two numbers are the report locations for a call inside a transaction and for a type
        // that is not locked.
        return db_status = free_one(ctx->lk.rec[size_t(rt)], 130, 131);
    });
}

int d_freeset(int set, DB_TASK_S* task, int dbn) {
    return in_shared_mode(task, dbn, [&](db_task_ctx* ctx) -> int {
        int s = 0;
        if (int rc = dbe_set_index(set, &s); rc != DB_OKAY) {
            return rc;
        }
        return db_status = free_one(ctx->lk.set[size_t(s)], 132, 133);
    });
}

int d_freekey(int field, DB_TASK_S* task, int dbn) {
    return in_shared_mode(task, dbn, [&](db_task_ctx* ctx) -> int {
        int fld = 0;
        if (int rc = key_index(field, 127, &fld); rc != DB_OKAY) {
            return rc;
        }
        return db_status = free_one(ctx->lk.key[size_t(fld)], 128, 129);
    });
}

int d_freelocks(DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state == 0) {
        return db_err(DB_E_NOT_OPEN, 135);
    }
    if (!ctx->shared()) {
        return DB_OKAY;
    }
    // Locks taken in a transaction end with its commit or abort, which use dbe_lock_trans_end and
    // dbe_lock_trans_abort instead.
    if (ctx->in_transaction()) {
        return db_err(DB_E_FREE_IN_TRANS, 136);
    }
    return db_status = free_all(502);
}

int d_lockstat_type(int rectype, char* lock, DB_TASK_S* task, int dbn) {
    return lock_state(lock, 111, task, dbn, [&](db_task_ctx* ctx, char* out) -> int {
        int rt = 0;
        // A static type answers 's' and its descriptor is not consulted, as desc_of never lets
        // such a type be locked.
        if (int rc = dbe_rec_index(rectype, &rt); rc != DB_OKAY) {
            return rc;
        }
        *out = (ctx->records[size_t(rt)].flags & DBR_STATIC) ? 's' : ctx->lk.rec[size_t(rt)].lock;
        return DB_OKAY;
    });
}

int d_lockstat_set(int set, char* lock, DB_TASK_S* task, int dbn) {
    return lock_state(lock, 110, task, dbn, [&](db_task_ctx* ctx, char* out) -> int {
        int s = 0;
        if (int rc = dbe_set_index(set, &s); rc != DB_OKAY) {
            return rc;
        }
        *out = ctx->lk.set[size_t(s)].lock;
        return DB_OKAY;
    });
}

int d_lockstat_key(int field, char* lock, DB_TASK_S* task, int dbn) {
    return lock_state(lock, 108, task, dbn, [&](db_task_ctx* ctx, char* out) -> int {
        int fld = 0;
        if (int rc = key_index(field, 108, &fld); rc != DB_OKAY) {
            return rc;
        }
        // A key field has no static flag of its own that is looked at here; the flag of its key
        // file decides whether the answer is 's'.
        const int kf = ctx->fields[size_t(fld)].keyfile;
        *out = (ctx->files[size_t(kf)].flags & DBF_STATIC) ? 's' : ctx->lk.key[size_t(fld)].lock;
        return DB_OKAY;
    });
}

int d_lockbit_set(DB_TASK_S* task, int dbn) { return change_lockbit(true, task, dbn); }

int d_lockbit_clear(DB_TASK_S* task, int dbn) { return change_lockbit(false, task, dbn); }

int d_lockbit_test(DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    int file = -1;
    if (int rc = lockbit_file(ctx, 143, 143, &file); rc != DB_OKAY) {
        return rc;
    }
    uint16_t rid = 0;
    // No lock is taken for the test, so in shared mode another process may change the bit right
    // after it was read. Code that wants to claim a record must rely on the result of
    // d_lockbit_set.
    if (int rc = read_rid(ctx, file, &rid); rc != DB_OKAY) {
        return rc;
    }
    ctx->lockbit_status = (rid & RID_LOCK) ? DB_LOCK_BIT_SET : DB_LOCK_BIT_CLEAR;
    // Success is reported as DB_LOCK_BIT_SET or DB_LOCK_BIT_CLEAR and not as DB_OKAY, so callers
    // must compare with those two values.
    return db_status = ctx->lockbit_status;
}
