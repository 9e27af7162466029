// Fuzzes what the shared memory area reads from its file: the area header,
// the sub-area directory and the tables' headers, bucket heads, chains and
// free lists. The input is the start of the file, opened as the debug file
// (read-only); every table that the directory names is opened with the shape
// its own header gives, searched and scanned.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/nt/phash.h"
#include "lib/nt/shmem.h"

namespace {

std::string g_dir;
std::string g_file;

void remove_files() {
    unlink(g_file.c_str());
    rmdir(g_dir.c_str());
}

constexpr size_t kTotal = SHMEM_DEFAULT_AREA_SIZE + SHMEM_HEADER_SIZE;
constexpr size_t kDirectory = 24;
constexpr size_t kEntry = 24;

uint32_t get32(const void* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

bool write_file(const uint8_t* data, size_t size) {
    int fd = open(g_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) && ftruncate(fd, kTotal) == 0;
    close(fd);
    return ok;
}

void probe_table(const GUID& uuid, const uint8_t* address, size_t size, const uint8_t* data, size_t data_size) {
    if (address == nullptr || size < 92) return;
    const uint32_t capacity = get32(address + 4);
    const uint32_t key_size = get32(address + 16);
    const uint32_t value_size = get32(address + 20);
    if (key_size < 4 || key_size > 4096 || value_size > 4096) return;
    phash_table_t* table = nullptr;
    if (!phash_create(&uuid, capacity, key_size, value_size, phash_int_hash_fn, phash_int_keycmp_fn, "fuzz",
                      PHASH_FLAG_GLOBAL, &table))
        return;
    std::vector<uint8_t> key(key_size), value(value_size + 1);
    for (size_t at = 0; at + 4 <= data_size && at < 64; at += 4) {
        memcpy(key.data(), data + at, 4);
        uint32_t length = static_cast<uint32_t>(value.size());
        phash_lookup(table, key.data(), value.data(), &length);
    }
    phash_cursor_t* cursor = nullptr;
    for (int n = 0; n < 5000 && phash_next(table, &cursor, key.data(), key.size(), value.data(), value.size()); ++n) {}
    phash_term_scan(&cursor);
    phash_close(table);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/shmem-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    g_dir = pattern;
    g_file = g_dir + "/TVshmemV3";
    atexit(remove_files);
    setenv("ORVEL_DEBUG_SHMEM_FILE", g_file.c_str(), 1);
    setenv("ORVEL_REGISTRY_DIR", pattern, 1);
    // The reports go to standard output; only their bounds matter here.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kTotal || !write_file(data, size)) return 0;
    shmem_area_t* area = nullptr;
    if (shmem_create_area(nullptr, 1, &area)) {
        int cursor = 0;
        void* address = nullptr;
        size_t sub_size = 0;
        for (uint32_t index = 0; shmem_walk_subarea_info(area, &cursor, &address, &sub_size); ++index) {
            GUID uuid{};
            const size_t at = kDirectory + index * kEntry;
            if (at + sizeof(uuid) <= size) memcpy(&uuid, data + at, sizeof(uuid));
            probe_table(uuid, static_cast<const uint8_t*>(address), sub_size, data, size);
        }
        shmem_print_stats(area);
        phash_display_stats();
    }
    shmem_area_t* private_area = nullptr;
    shmem_create_area(nullptr, 0, &private_area);
    shmem_free_area(area);
    if (private_area != area) shmem_free_area(private_area);
    return 0;
}
