// Appends to the text logs that several writers share: threads of one
// process and other processes (a second agent started on a running view logs
// its start and its exit to that view's log; every process of the host
// writes the event log), or the threads of one process only (an update log,
// the trace). Each text goes in whole or not at all, and a log may keep room
// past its end for the outcome that an operation writes last, so that a
// file system that has filled meanwhile still takes it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string_view>

// Appends text to fd, a file open with O_APPEND, whole or not at all, as one
// step against every writer of the file that appends through here: a write
// lock on the whole file, of the open file description (each writer opens
// the file itself), is held across the append and the taking back of a
// write cut short, so that what is taken back is this text and nothing
// another writer appended. Where the file system has no such locks, a write
// cut short is taken back only while it still ends the file.
//
// Before writing, the text's bytes and keep_room bytes more are allocated
// past the end of the file without changing its size; when the file system
// cannot give them (ENOSPC, EDQUOT) or fails (EIO) nothing is written. So an
// append with keep_room 0 (an outcome) may use the room that earlier appends
// kept, and one with keep_room > 0 leaves that much room past its end. Where
// the system has no allocation ahead of writing for the file, the text is
// written unchecked.
// A write cut short (no room, the file-size limit) is taken back, and the
// room past the end, which cutting the file gives back, kept again.
// 0 (also for an empty text), or the errno of the failure.
int logappend_write(int fd, std::string_view text, size_t keep_room);

// Gives back the room kept past the end of the file (the file is cut to the
// size it has, under the same lock): 0, or the errno.
int logappend_give_back(int fd);

// A log that no other process appends to (an update log; the trace, whose
// name carries the process's id): the threads that append to it share one
// object, which keeps them apart in place of the lock on the file and knows
// where the file ends and how far past that room is held. Room is asked of
// the file system in steps, for what an append needs and up to 64 KiB more
// (never more than the log holds already, so that a small log takes little
// of a full disk), so that most appends make no call but their write. Should
// another process append all the same, a write cut short is taken back only
// while it still ends the file.
class logappend_own {
public:
    // One use of the log, held from the opening of its file to the closing:
    // every other call is made with it held.
    [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

    // The file open now is not the one the object knew (the log was removed
    // or moved away, and the opening made it anew): what it knew is
    // forgotten.
    void made_anew() { end_ = -1; }

    // As logappend_write, with the room asked for only when what the object
    // knows is held past the end falls under text's size and keep_room (and
    // then the end read from the file, which finds a file replaced behind
    // its back at the latest).
    int write(int fd, std::string_view text, size_t keep_room);

    // As logappend_give_back.
    int give_back(int fd);

private:
    std::mutex mutex_;
    off_t end_ = -1;     // where the file ends; -1: not known
    off_t kept_to_ = 0;  // room is held up to here
};
