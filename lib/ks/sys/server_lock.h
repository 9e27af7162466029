// The storage lock: a process claims a storage directory by holding an
// exclusive lock on one byte of a lock file for as long as it serves it.
// The lock belongs to the open file (not the process), so a second open in
// the same process conflicts too, and it goes away when the holder exits.
#pragma once

// Creates path (mode 0644) when missing and locks it without waiting.
// Returns the open, locked descriptor (close-on-exec, never 0, which the
// clear reads as "no descriptor"); -2 when another holder
// has it, after storing 65535 in *holder; -1 on any other failure, after an
// error message.
int server_lock_set(const char* path, int* holder);

// Releases a claim and removes the lock file. With fd above 0 (the descriptor
// server_lock_set gave) the file is removed while still locked, then the
// descriptor is closed. With fd 0 or -1 the lock is taken first and the file
// removed only if that succeeds: a file another process holds stays.
void server_lock_clear(const char* path, int fd);
