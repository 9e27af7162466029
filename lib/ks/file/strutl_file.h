// Whole text files: read into a string of a memory area, or written from
// one. Failures are printed (general base-library table) unless quiet.
#pragma once

#include <cstdio>

#include "lib/ks/thread/stg.h"

// The whole file as one NUL-terminated string from area (STG_AREA_HEAP:
// stg_free it), or null. missing_ok: a missing file is an empty string.
// Files of 2 GB or more are refused; a file that grew while it was read
// gives null with EFBIG.
char* strutl_read(stg_area_t area, const char* path, int binary, int quiet, int missing_ok);
// Reads stream to its end (text reading: a NUL byte ends what is kept) into
// a string from area. size 0: the buffer grows as needed; else a fixed
// buffer of size bytes, and *grew (may be null) is set when it filled before
// the end of the stream.
char* strutl_read_fp(stg_area_t area, size_t size, FILE* stream, int quiet, int* grew);
// Replaces the file's contents with text, durably (fileutl_replace: whole
// or not at all, the file's protection kept; a device or a pipe is written
// through): 0, or 1 when the file cannot be opened, written or closed
// (everything flushed). A null text writes nothing and gives 0.
int strutl_write(const char* text, const char* path, int binary, int quiet);
