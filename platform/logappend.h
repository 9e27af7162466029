// Appends to the text logs that several writers share: threads of one
// process and other processes (a second agent started on a running view logs
// its start and its exit to that view's log; every process of the host
// writes the event log). Each text goes in whole or not at all, and a log
// may keep room past its end for the outcome that an operation writes last,
// so that a file system that has filled meanwhile still takes it.
#pragma once

#include <cstddef>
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
// cannot give them (ENOSPC, EDQUOT) nothing is written. So an append with
// keep_room 0 (an outcome) may use the room that earlier appends kept, and
// one with keep_room > 0 leaves that much room past its end. On a file
// system without allocation ahead of writing, the text is written unchecked.
// A write cut short (no room, the file-size limit) is taken back, and the
// room past the end, which cutting the file gives back, kept again.
// 0 (also for an empty text), or the errno of the failure.
int logappend_write(int fd, std::string_view text, size_t keep_room);

// Gives back the room kept past the end of the file (the file is cut to the
// size it has, under the same lock): 0, or the errno.
int logappend_give_back(int fd);
