// The lock of a view storage's dump, KXA_DUMP_LOCK_FILE in the storage, so
// that no two dump tools ever write one storage's dump and no process uses a
// dump that a tool may still write. Its two bytes hold process locks, whose
// holder another process can learn:
//   byte KXA_DUMP_LOCK_OWNER, by the process whose dump it is: an agent from
//     before it removes an earlier dump's parts until its load has ended
//     (kxa_dump_claim), or the dump tool run on its own;
//   byte KXA_DUMP_LOCK_TOOL, by the dump tool for its whole run, from before
//     it opens the database or any part.
// A tool started by the holder of the owner's byte is that holder's helper;
// any other finds the dump another process's and leaves it. The kernel lets
// go of both bytes when their holder ends: the file stays and means nothing
// by itself. A process lock goes with the first descriptor of the file the
// process closes, so the file is opened only here.
//
// Paths are relative to the view storage, the working directory.
#pragma once

#include <sys/types.h>

#include "lib/tbs/tbs_status.h"

inline constexpr char KXA_DUMP_LOCK_FILE[] = "kesto_db.dump_lock";
inline constexpr int KXA_DUMP_LOCK_OWNER = 0;
inline constexpr int KXA_DUMP_LOCK_TOOL = 1;

// The lock file opened (made when missing), close-on-exec: the descriptor,
// or -1 after a message.
int kxa_dump_lock_open();
// Takes the byte with a process lock, waiting while another process holds
// it when wait: 0, or the errno value (EAGAIN when held and not waiting).
int kxa_dump_lock_byte(int fd, int byte, bool wait);
// The process that holds the byte: 0 when none does (or this one), -1 after a
// message when the question cannot be asked.
pid_t kxa_dump_lock_holder(int fd, int byte);

// While it lives, this process holds the dump of the storage (the owner's
// byte), and no tool that an earlier holder started still runs: it waits
// for both, saying in the view log whom it waits for. Claims nest within
// the process: the outermost takes the lock and lets it go. Not for use by
// two threads at once.
class kxa_dump_claim {
public:
    kxa_dump_claim();
    ~kxa_dump_claim();
    kxa_dump_claim(const kxa_dump_claim&) = delete;
    kxa_dump_claim& operator=(const kxa_dump_claim&) = delete;

    // 0, or TBS_ST_VIEW_UNKNOWN_ERR after a message: the dump is not this
    // process's, and nothing of it may be touched.
    tbs_status_t status() const { return status_; }

private:
    tbs_status_t status_ = 0;
};
