// The NT helper library: its lock and run-once gates, platform detection,
// error mapping and the environment under one lock.
#pragma once

#include <cstddef>

void nt_lib_lock();
void nt_lib_unlock();
int nt_lib_start();

int nt_get_forced_platform();
int nt_get_platform();
int nt_platform_family();
int nt_dos_to_errno(unsigned long code);
int nt_strcasecmp(const char* a, const char* b);
int nt_strncasecmp(const char* a, const char* b, size_t n);

void nt_env_lock();
void nt_env_unlock();
// Copies at most size-1 bytes of the value; *out_len is the value's length
// plus one (0 when unset). Returns buf, or null when unset or buf is null.
char* nt_getenv(const char* name, char* buf, size_t size, size_t* out_len);
int nt_putenv(const char* assignment);

void ntx_debug_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
