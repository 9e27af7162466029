// Product directories and environment switches.
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/sys/imsg_prompt.h"
#include "lib/ks/sys/ks_product_test_slots.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "platform/process.h"

// Filled once (see publish); in a program never changed afterwards.
constinit std::atomic<const char*> ks_product_test_slots::product_home{nullptr};
constinit std::atomic<const char*> ks_product_test_slots::hostdata_dir{nullptr};
constinit std::atomic<const char*> ks_product_test_slots::qel_home{nullptr};

namespace {

// Where the product home is when the registry names none and the running
// program cannot be found.
constexpr const char* kFallbackHome = "/opt/orvel";

constexpr const char* kQelKey = "Software\\Pembro\\Starwatch";

// The first value computed is kept for the life of the process; a thread that
// computed the same value meanwhile drops its copy. The values are computed
// without a lock: the shared memory area asks for the host data while it
// holds the NT library lock, which the message layer takes inside its own
// lock, so no lock of ours may be held around the registry reads.
// The copies come from the plain heap, not through the memory layer: the host
// data is asked for under the NT library lock, and the memory layer's
// tracing takes the message lock.
const char* publish(std::atomic<const char*>& slot, char* copy) {
    const char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) return copy;
    free(copy);
    return expected;
}

// Reads a string parameter into buf (size bytes, always terminated); the
// registry status.
long read_string_param(int index, char* buf, size_t size) {
    memset(buf, 0, size);
    uint32_t len = static_cast<uint32_t>(size - 1);
    long rc = ntregy_get_param(index, &len, buf, nullptr);
    buf[size - 1] = '\0';
    return rc;
}

// The parent of the running program's directory: <home>/bin/<program> gives
// <home>, as in the build tree and an installation alike.
bool home_from_program(std::string& out) {
    char exe[PATH_MAX];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof(exe));
    if (n == 0 || n >= sizeof(exe)) return false;
    std::string path(exe);
    for (int up = 0; up < 2; ++up) {
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return false;
        path.resize(slash);
    }
    if (path.empty()) path = "/";
    out = std::move(path);
    return true;
}

const char* product_home() {
    const char* home = ks_product_test_slots::product_home.load(std::memory_order_acquire);
    if (home != nullptr) return home;

    char value[KS_PATH_BUF_SIZE];
    std::string found;
    if (read_string_param(NTREGY_PARAM_PRODUCT_HOME, value, sizeof(value)) == 0 && value[0] != '\0') {
        found = value;
    } else if (!home_from_program(found)) {
        found = kFallbackHome;
    }
    char* copy = strdup(found.c_str());
    if (copy == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 15);
        return kFallbackHome;
    }
    return publish(ks_product_test_slots::product_home, copy);
}

// Appends "/name" when name is given.
void append_name(char* buf, const char* name) {
    if (name != nullptr) strutl_concat(buf, KS_PATH_BUF_SIZE, 3, buf, "/", name);
}

bool is_directory(const char* path) {
    struct stat st {};
    return nt_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void hostdata_missing(const char* tried) {
    imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 8);
    imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), 9, tried);
    // A program with a window would close before the messages are read.
    if (imsg_in_gui()) {
        char notice[256];
        imsg_snprintf(notice, sizeof(notice), _ks_ks_msg_table_adr(), 27);
        imsg_prompt_proceed(IMSG_KIND_ERROR, notice, 0, 0);
    }
    pfm_exit(2);
    // pfm_exit returns on the signal thread and for a process that chose its
    // own exit procedure; a caller must still never see a missing directory.
    _exit(2);
}

// Writes the host-data directory into out (KS_PATH_BUF_SIZE bytes).
void hostdata_dir(char* out) {
    const char* dir = ks_product_test_slots::hostdata_dir.load(std::memory_order_acquire);
    if (dir != nullptr) {
        strutl_cpy_buf(out, dir, KS_PATH_BUF_SIZE);
        return;
    }
    long rc = read_string_param(NTREGY_PARAM_HOST_DATA, out, KS_PATH_BUF_SIZE);
    if (rc == 2) {
        // No HostData: the host data lives below the product home.
        strutl_cpy_buf(out, product_home(), KS_PATH_BUF_SIZE);
        rc = 0;
    }
    if (rc == 0) strutl_concat(out, KS_PATH_BUF_SIZE, 2, out, "/var");
    if (rc != 0 || !is_directory(out)) hostdata_missing(out);

    char* copy = strdup(out);
    if (copy == nullptr) {  // used uncached: the next call computes it again
        imsg_print(IMSG_KIND_WARNING, _ks_ks_msg_table_adr(), 2, "strdup", imsg_strerror(errno));
        return;
    }
    strutl_cpy_buf(out, publish(ks_product_test_slots::hostdata_dir, copy), KS_PATH_BUF_SIZE);
}

const char* qel_home() {
    const char* home = ks_product_test_slots::qel_home.load(std::memory_order_acquire);
    if (home != nullptr) return home;

    char value[KS_PATH_BUF_SIZE] = {};
    uint32_t size = sizeof(value) - 1;
    HKEY key = nullptr;
    if (ntregy_get_value(HKEY_LOCAL_MACHINE, kQelKey, "Directory", value, &size, &key) != 0) return nullptr;
    ntregy_close_key(key);
    value[sizeof(value) - 1] = '\0';
    if (value[0] == '\0' || !fileutl_exists(value)) return nullptr;
    char* copy = strdup(value);
    if (copy == nullptr) {
        imsg_print(IMSG_KIND_WARNING, _ks_ks_msg_table_adr(), 15);
        return nullptr;
    }
    return publish(ks_product_test_slots::qel_home, copy);
}

// ---- Environment switches ----

struct env_switch {
    const char* suffix;
    bool empty_is_on;
    std::atomic<int> value;  // -1 not read yet, else the cached answer
};

env_switch g_force_gui{"FORCE_GUI", false, {-1}};
env_switch g_web_gui{"WEB_GUI", false, {-1}};
env_switch g_cte_dynamic{"CTE_DYNAMIC", false, {-1}};
env_switch g_web_torvprompt{"WEB_TORVPROMPT", false, {-1}};
env_switch g_no_bold{"NO_BOLD", true, {-1}};

std::string switch_name(const env_switch& sw) { return std::string("ORVEL_") + sw.suffix; }

// The number text begins with is not 0: a digit other than 0 follows the
// leading zeros. Its length does not matter, so nothing is converted.
bool is_nonzero_number(const char* text) {
    const char c = text[strspn(text, "0")];
    return c >= '1' && c <= '9';
}

int read_switch(env_switch& sw) {
    int v = sw.value.load(std::memory_order_acquire);
    if (v >= 0) return v;
    char value[256];
    int on = 0;
    if (nt_getenv(switch_name(sw).c_str(), value, sizeof(value), nullptr) != nullptr) {
        if (value[0] == '\0')
            on = sw.empty_is_on ? 1 : 0;
        else if (value[0] < '0' || value[0] > '9')
            on = 1;
        else
            on = is_nonzero_number(value) ? 1 : 0;
    }
    // The first answer stays, as for every cached value here.
    int expected = -1;
    return sw.value.compare_exchange_strong(expected, on, std::memory_order_acq_rel) ? on : expected;
}

int set_switch(const env_switch& sw, int on) {
    std::string assignment = switch_name(sw) + (on ? "=1" : "=");
    return nt_putenv(assignment.c_str()) == 0 ? 0 : 1;
}

}  // namespace

char* ks_product_dir(char* buf, const char* name, const char* name2) {
    strutl_cpy_buf(buf, product_home(), KS_PATH_BUF_SIZE);
    append_name(buf, name);
    if (name != nullptr) append_name(buf, name2);
    return buf;
}

char* ks_product_tool_dir(char* buf, const char* name) {
    ks_product_dir(buf, "bin");
    append_name(buf, name);
    return buf;
}

char* ks_product_tool_dir_quoted(char* buf, const char* name) {
    ks_product_tool_dir(buf, name);
    // Characters a path may hold and still stand as one word of a command line.
    if (!strutl_is_ok_name(buf, nullptr, "/._-+~:@,")) {
        char quoted[KS_PATH_BUF_SIZE];
        strutl_concat(quoted, sizeof(quoted), 3, "\"", buf, "\"");
        strutl_cpy_buf(buf, quoted, KS_PATH_BUF_SIZE);
    }
    return buf;
}

char* ks_hostdata_dir(char* buf, const char* name1, const char* name2) {
    hostdata_dir(buf);
    append_name(buf, name1);
    append_name(buf, name2);
    return buf;
}

char* ks_host_config_dir(char* buf, const char* name) { return ks_hostdata_dir(buf, "config", name); }

char* ks_qel_product_dir(char* buf, const char* name) {
    const char* home = qel_home();
    if (home == nullptr) return nullptr;
    strutl_cpy_buf(buf, home, KS_PATH_BUF_SIZE);
    append_name(buf, name);
    return buf;
}

int ks_force_gui() { return read_switch(g_force_gui); }
int ks_set_force_gui(int on) { return set_switch(g_force_gui, on); }
int ks_web_gui() { return read_switch(g_web_gui); }
int ks_set_web_gui(int on) { return set_switch(g_web_gui, on); }
int ks_cte_dynamic() { return read_switch(g_cte_dynamic); }
int ks_set_cte_dynamic(int on) { return set_switch(g_cte_dynamic, on); }
int ks_web_torvprompt() { return read_switch(g_web_torvprompt); }
int ks_set_web_torvprompt(int on) { return set_switch(g_web_torvprompt, on); }
int ks_no_bold() { return read_switch(g_no_bold); }

int ks_connected() {
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    if (ntregy_get_param(NTREGY_PARAM_CONNECTED, &size, &value, nullptr) != 0) return 1;
    return value == 1 ? 1 : 0;
}

long ks_set_connected(int flag) {
    uint32_t value = flag != 0 ? 1 : 0;
    return ntregy_set_param(NTREGY_PARAM_CONNECTED, &value, nullptr);
}

void ks_disable_long_path() { nt_disable_long_path(); }

void* ks_invoke_callback(ks_callback_t* record, void* first, void* second) {
    if (record == nullptr || record->function == nullptr) return record;
    return record->function(second, record->datum, first);
}
