// Host names compared, by text and by address.
#include "lib/ks/sys/fileutl_host.h"

#include <netdb.h>

#include <atomic>
#include <cstring>

#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/sys/sysutl_sock.h"
#include "lib/nt/ntfile.h"

namespace {

// Answers whether two host names mean one machine, trying lower-cased text before resolved
// addresses, and whether a name means this machine, trying its own name before the alternate
// names. The alternate-names file is a plain stream: a successful open needs the matching end call
// once reading is done. The one piece of shared state is an atomic flag that remembers a failed
// open.
const size_t k_name_size = 64;
const size_t k_line_size = 1024;

// Cleared for the rest of the process when the file cannot be opened; a
// second clearing by another thread is harmless.
std::atomic<int> g_alt_names{1};

void lowered(const char* name, char* out) {
    // Terminated before and after the conversion, so out is a string whatever the call writes.
    out[0] = '\0';
    strutl_cvt_case_string(name, 0, k_name_size, out);
    out[k_name_size - 1] = '\0';
}

}  // namespace

FILE* fileutl_set_alt_hostname() {
    if (!g_alt_names.load()) return nullptr;
    char path[KS_PATH_BUF_SIZE];
    ks_host_config_dir(path, "alternate_hostnames");
    FILE* stream = nt_fopen(path, "r");
    if (stream == nullptr) g_alt_names.store(0);
    return stream;
}

char* fileutl_get_alt_hostname(FILE* stream, char* buffer, size_t size) {
    if (stream == nullptr || buffer == nullptr || size == 0) return nullptr;
    // A line longer than size - 1 bytes arrives in pieces over several calls; only its last piece
    // carries the newline.
    if (fgets(buffer, static_cast<int>(size), stream) == nullptr) return nullptr;
    size_t n = strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') buffer[n - 1] = '\0';
    return buffer;
}

void fileutl_end_alt_hostname(FILE* stream) {
    if (stream != nullptr) fclose(stream);
}

int fileutl_hostnames_equal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 0;
    if (strcmp(a, b) == 0) return 1;
    char la[k_name_size];
    char lb[k_name_size];
    lowered(a, la);
    lowered(b, lb);
    return strcmp(la, lb) == 0;
}

int fileutl_hosts_equal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 0;
    char la[k_name_size];
    char lb[k_name_size];
    lowered(a, la);
    lowered(b, lb);
    if (strcmp(la, lb) == 0) return 1;
    struct addrinfo* first = nullptr;
    struct addrinfo* second = nullptr;
    int same = 0;
    // The second name is resolved only when the first was. Both lists start null, so the cleanup
    // below is right whichever lookup fails.
    if (sysutl_host_addr(la, nullptr, 0, &first) == 0 && sysutl_host_addr(lb, nullptr, 0, &second) == 0) {
        for (struct addrinfo* x = first; x != nullptr && !same; x = x->ai_next)
            for (struct addrinfo* y = second; y != nullptr && !same; y = y->ai_next)
                same = x->ai_family == y->ai_family && sysutl_sockaddr_host_equal(x->ai_addr, y->ai_addr);
    }
    if (first != nullptr) freeaddrinfo(first);
    if (second != nullptr) freeaddrinfo(second);
    return same;
}

int fileutl_is_localhost(const char* name) {
    const char* me = sysutl_myhostname();
    if (me != nullptr && fileutl_hosts_equal(name, me)) return 1;
    FILE* stream = fileutl_set_alt_hostname();
    // Without a file only the host's own name counts.
    if (stream == nullptr) return 0;
    char line[k_line_size];
    int found = 0;
    while (!found && fileutl_get_alt_hostname(stream, line, sizeof(line)) != nullptr)
        found = fileutl_hosts_equal(name, line);
    fileutl_end_alt_hostname(stream);
    return found;
}
