// A host-data directory of the test's own for the shared memory area, so that
// test processes never share an area: a temporary directory with var/cache
// and var/log, named by HostData in a registry of the test's own.
#pragma once

#include <string>

struct shmem_test_host {
    std::string root;       // the temporary directory (HostData)
    std::string area_file;  // <root>/var/cache/TVshmemV3

    // Call before anything reads the registry or the host-data directory.
    shmem_test_host();
    ~shmem_test_host();
    shmem_test_host(const shmem_test_host&) = delete;
    shmem_test_host& operator=(const shmem_test_host&) = delete;
};

// Runs fn in a forked child and returns its exit status (-1 when it did not
// exit normally).
int shmem_test_in_child(int (*fn)(void*), void* arg);
