// Whether two host names name the same machine, and whether a name names
// this one: its own name or one of the alternate names listed, one a line,
// in "alternate_hostnames" of the host configuration directory. Failures
// only make the answer 0.
#pragma once

#include <cstddef>
#include <cstdio>

// The alternate-names file opened for reading, or null. The first time it
// cannot be opened it is never tried again in this process.
FILE* fileutl_set_alt_hostname();
// The next line (at most size - 1 bytes) without its newline, or null at
// the end.
char* fileutl_get_alt_hostname(FILE* stream, char* buffer, size_t size);
void fileutl_end_alt_hostname(FILE* stream);
// 1 when equal byte for byte, or after both are lower-cased (their first 63
// bytes); never resolves.
int fileutl_hostnames_equal(const char* a, const char* b);
// 1 when equal lower-cased, or when both resolve and share a host address.
int fileutl_hosts_equal(const char* a, const char* b);
// 1 when name is this host's name or one of its alternate names.
int fileutl_is_localhost(const char* name);
