// Locks (shared mode, through the lock manager) and the lock steps of open,
// close, commit and abort. In the modes without a lock manager every lock
// call answers at once. Every function returns a status.
//
// Lock model (shared mode): a descriptor per record type, set and key field
// holds one lock character ('f' free, 'r' read, 'w' write, 'x' exclusive,
// 'i' intent). Per file the task counts read locks (ctx->app_locks; -1 while
// write-locked, -2 while a write lock is requested), exclusive locks
// (ctx->excl_locks) and locks kept for after the transaction
// (ctx->kept_locks). The lock manager sees only files, by their identities.
// At commit every write-locked file keeps as many read locks as were kept
// ('k') inside the transaction: none frees it, some downgrade it to 'r'; the
// write and intent descriptors become 'r' when kept, else 'f'.
#pragma once

#include <cstdint>
#include <vector>

// One lock descriptor: a record type, a set or a key field.
struct dbe_lock_desc {
    std::vector<int> files;  // the file indexes it touches
    char lock = 'f';
    char prev = 'f';        // the lock before the last request
    bool in_trans = false;  // taken inside the current transaction
    bool kept = false;      // kept ('k') inside the current transaction
};

// The task's lock state (per file counts live in the task context).
struct dbe_lock_state {
    // By joined record, set and field index (only key fields are used).
    std::vector<dbe_lock_desc> rec, set, key;
    std::vector<uint16_t> file_ids;  // identity of each file at the lock manager
    int user = 0;                    // user number from the registration
    bool registered = false;         // connected and registered
};

// Connects and registers (on the task's first open, then the lock time-out
// of 10 seconds), and opens the databases from first_db at the lock manager
// (modes 's' and 'x'): their file identities, the journal roll-forward and
// the activity file's logs for the first opener, the lock tables in shared
// mode. 0; 5 when the lock manager refuses the open; reported errors.
int dbe_lock_open(int first_db);
// Close: frees the task's locks (shared mode), tells the lock manager the
// file identities it leaves (507) and disconnects. 0 without a lock manager.
int dbe_lock_close();
// Commit, before the commit point: the requested write locks are taken
// (shared mode); 5 when the lock manager refuses.
int dbe_lock_trans_hold();
// Commit, after the copy (shared mode): kept locks stay as read locks, the
// transaction's other write locks are freed; marks cleared.
int dbe_lock_trans_end();
// Abort (shared mode): the transaction's marks go, then every lock is freed.
int dbe_lock_trans_abort();
// Tells the lock manager that the log file is in use (513) or done (514);
// without one the message is only recorded.
int dbe_lock_log_in_use(const char* log);
int dbe_lock_log_done();
// Asks the lock manager for a checkpoint ("Checkpoint failed", 515).
int dbe_lock_checkpoint();
