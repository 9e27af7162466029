// A host-data directory of the test's own for the shared memory area.
#include "lib/nt/test/shmem_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/nt/ntregy.h"

shmem_test_host::shmem_test_host() {
    char pattern[] = "/tmp/shmem-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) abort();
    root = dir;
    std::filesystem::create_directories(root + "/var/cache");
    std::filesystem::create_directories(root + "/var/log");
    std::filesystem::create_directories(root + "/registry");
    area_file = root + "/var/cache/TVshmemV3";
    setenv("ORVEL_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    unsetenv("ORVEL_DEBUG_SHMEM_FILE");
    // Written only after ORVEL_REGISTRY_DIR points into root, so that HostData goes into the
    // test's own registry.
    if (ntregy_set_param(NTREGY_PARAM_HOST_DATA, root.c_str(), nullptr) != 0) abort();
}

shmem_test_host::~shmem_test_host() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

int shmem_test_in_child(int (*fn)(void*), void* arg) {
    // Text still buffered here would be copied into the child by fork and could come out twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    // _exit keeps the child from running the parent's exit handlers and static destructors. Only
    // the low eight bits of fn's result survive, so 256 comes back as 0.
    if (pid == 0) _exit(fn(arg));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
