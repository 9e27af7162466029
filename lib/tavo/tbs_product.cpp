// Product directories, components, logs and version lines.
#include "lib/tavo/tbs_product.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/tavo/tbs_viewroot.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntsysutl.h"

namespace {

// Builds product paths in caller buffers, tests which components are installed, lists fixes,
// prints version lines and writes error reports to the event log. Most path functions go through
// home_dir for the installation directory or host_dir for the host-data directory, and a null or
// empty leaf adds nothing. The component test combines program files, the driver flags and the
// configured bits from the registry. Both log functions open the log only after pfm_inhibit and
// call pfm_enable last, an order that must be kept.
char* with_leaf(char* buf, const char* leaf) {
    if (leaf != nullptr && leaf[0] != '\0') strutl_concat(buf, KS_PATH_BUF_SIZE, 3, buf, "/", leaf);
    return buf;
}

// home/a/b[/leaf]
char* home_dir(char* buf, const char* a, const char* b, const char* leaf) {
    // A null b ends the path after a, so the same helper serves one-level and two-level
    // directories. The directory must be written first, because with_leaf appends to what buf
    // already holds.
    ks_product_dir(buf, a, b);
    return with_leaf(buf, leaf);
}

char* host_dir(char* buf, const char* name, const char* leaf) {
    // An empty leaf is turned into null, so the path ends at name.
    return ks_hostdata_dir(buf, name, leaf != nullptr && leaf[0] != '\0' ? leaf : nullptr);
}

bool program_exists(const char* name) {
    char path[KS_PATH_BUF_SIZE];
    ks_product_dir(path, "bin", name);
    // F_OK asks only whether the path exists; a file that is present but cannot be run still
    // counts.
    return nt_access(path, F_OK) == 0;
}

// The formatted message of a caller's table, cut to size.
// The whole file as a heap text (free with free()), or null.
char* read_whole(const char* path) {
    // Binary mode keeps the bytes as they are on disk, without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The copy ends at the first zero byte in the file. The stream and the string are gone when
    // this returns, so the caller is left with one plain pointer to free.
    return strdup(text.c_str());
}

}  // namespace

char* tbs_product_dir(char* buf, const char* name, const char* name2) { return ks_product_dir(buf, name, name2); }
char* tbs_qel_product_dir(char* buf, const char* leaf) { return ks_qel_product_dir(buf, leaf); }
char* tbs_product_host_priv_dir(char* buf, const char* leaf) {
    // Unlike host_dir, the leaf is itself the first component here, directly below the host-data
    // directory.
    return ks_hostdata_dir(buf, leaf != nullptr && leaf[0] != '\0' ? leaf : nullptr, nullptr);
}
char* tbs_product_script_dir(char* buf, const char* leaf) { return home_dir(buf, "bin", nullptr, leaf); }
char* tbs_product_tool_dir(char* buf, const char* leaf) { return home_dir(buf, "bin", nullptr, leaf); }
char* tbs_product_server_dir(char* buf, const char* leaf) { return home_dir(buf, "bin", nullptr, leaf); }
char* tbs_product_etc_dir(char* buf, const char* leaf) { return home_dir(buf, "etc", nullptr, leaf); }
char* tbs_product_utils_dir(char* buf, const char* leaf) { return home_dir(buf, "etc", "utils", leaf); }
char* tbs_product_library_dir(char* buf, const char* leaf) { return home_dir(buf, "lib", nullptr, leaf); }
char* tbs_product_config_dir(char* buf, const char* leaf) { return home_dir(buf, "config", nullptr, leaf); }
char* tbs_product_ui_config_dir(char* buf, const char* leaf) { return home_dir(buf, "config", "ui", leaf); }
char* tbs_product_ui_uid_dir(char* buf, const char* leaf) {
    // The leaf is held back with a null, since home_dir takes two levels and "/uid" must still go
    // in between X11 and the leaf.
    home_dir(buf, "lib", "X11", nullptr);
    strutl_concat(buf, KS_PATH_BUF_SIZE, 2, buf, "/uid");
    return with_leaf(buf, leaf);
}
char* tbs_product_mgrs_dir(char* buf, const char* leaf) { return home_dir(buf, "lib", "mgrs", leaf); }

char* tbs_product_common_dir(char* buf, const char* leaf) {
    char home[KS_PATH_BUF_SIZE];
    char absolute[KS_PATH_BUF_SIZE];
    char parent[KS_PATH_BUF_SIZE] = "";
    char last[KS_PATH_BUF_SIZE];
    ks_product_dir(home, nullptr);
    // Home is made absolute before its last component is cut, so the parent does not depend on how
    // home was written. If either step fails or leaves no parent, "." is used and the result is
    // "./common".
    if (fileutl_abspn(home, absolute, sizeof(absolute)) != 0 ||
        fileutl_strip_leaf(absolute, sizeof(parent), parent, sizeof(last), last) != 0 || parent[0] == '\0')
        strutl_cpy_buf(parent, ".", sizeof(parent));
    // A parent that is a root, such as "C:\", already ends in a separator; adding "/" would double
    // it.
    bool ends_with_separator = fileutl_match_trailing_sep(parent) != nullptr;
    strutl_concat(buf, KS_PATH_BUF_SIZE, 3, parent, ends_with_separator ? "" : "/", "common");
    return with_leaf(buf, leaf);
}

char* tbs_product_rgy_dir(char* buf, const char* leaf) { return host_dir(buf, "rgy", leaf); }
char* tbs_product_log_dir(char* buf, const char* leaf) { return host_dir(buf, "log", leaf); }
char* tbs_product_cache_dir(char* buf, const char* leaf) { return host_dir(buf, "cache", leaf); }
char* tbs_product_host_config_dir(char* buf, const char* leaf) { return host_dir(buf, "config", leaf); }
char* tbs_product_tool_dir_quoted(char* buf, const char* leaf) { return ks_product_tool_dir_quoted(buf, leaf); }
char* tbs_product_server_dir_quoted(char* buf, const char* leaf) { return ks_product_tool_dir_quoted(buf, leaf); }
char* tbs_product_logfile_pn(char* buf) { return ks_hostdata_dir(buf, "log", "error_log"); }

const char* tbs_product_name() { return "Torvane"; }
const char* tbs_product_version() { return "8.0.1.8"; }

int tbs_product_view_interop() {
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    if (ntregy_get_param(NTREGY_PARAM_VIEW_INTEROP, &size, &value, nullptr) != 0) return 0;
    return value != 0;
}

long tbs_product_set_view_interop(int value) {
    // Any nonzero value is stored as 1, so 7 and 1 leave the same registry word.
    uint32_t word = value ? 1 : 0;
    return ntregy_set_param(NTREGY_PARAM_VIEW_INTEROP, &word, nullptr);
}

// Tests each requested bit on its own and keeps it when both its files and its configuration pass.
// For example, bits 0x3 with a configuration of 0x20, the base server present and
// "orvel_vob_server" absent give 0x1. Bits above 0x1000 are dropped without a test.
uint32_t tbs_product_comp_test(uint32_t bits) {
    static const char* const base = "orvel_base_server";
    static const char* const four[] = {"orvel_vob_server", "orvel_view_server", "orvel_lock_server",
                                       "orvel_export_server"};
    uint32_t config = 0;
    uint32_t size = sizeof(config);
    // A nonzero status means the value could not be read; from then on the configuration restricts
    // nothing.
    bool any_config = ntregy_get_param(NTREGY_PARAM_INSTALL_CONFIGURATION, &size, &config, nullptr) != 0;
    // The arguments are bit positions, not masks, and one match is enough: {0, 5} passes when
    // config has 0x1 or 0x20.
    auto allowed = [&](std::initializer_list<int> config_bits) {
        if (any_config) return true;
        for (int b : config_bits)
            if (config & (1u << b)) return true;
        return false;
    };
    uint32_t result = 0;
    for (uint32_t bit = 1; bit <= 0x1000; bit <<= 1) {
        if ((bits & bit) == 0) continue;
        bool files = true;
        bool ok_config = true;
        switch (bit) {
        case 0x1:
            files = program_exists(base);
            ok_config = allowed({0, 5});
            break;
        case 0x2:
        case 0x4:
        case 0x8:
        case 0x10: {
            // Maps 0x2, 0x4, 0x8 and 0x10 to indexes 0 to 3 of four, so the order of that array
            // must follow the order of the bits.
            int n = bit == 0x2 ? 0 : bit == 0x4 ? 1 : bit == 0x8 ? 2 : 3;
            files = program_exists(base) && program_exists(four[n]);
            ok_config = allowed({0, 5});
            break;
        }
        case 0x20:
            files = program_exists(base);
            // Once one program is missing, the && skips the remaining file checks.
            for (const char* name : four) files = files && program_exists(name);
            ok_config = allowed({0, 5});
            break;
        case 0x40:
            // This component is judged by the driver flags, which are worked out once per process,
            // so a device that appears later does not change the answer.
            files = (tbs_tavo_ws_flags() & TBS_TAVO_WS_NO_DEVICE) == 0;
            ok_config = allowed({1});
            break;
        case 0x80:
            files = program_exists("orvel_cred_server");
            ok_config = allowed({1});
            break;
        case 0x100:
            files = program_exists("orvel_cmd");
            ok_config = allowed({4});
            break;
        case 0x200:
            files = program_exists("orvel_web_server");
            ok_config = allowed({4});
            break;
        case 0x400:
            files = program_exists("orvel_admin");
            ok_config = allowed({3});
            break;
        // No file is checked for this bit or the next, so files stays true and the configuration
        // alone decides.
        case 0x800: ok_config = allowed({7}); break;
        case 0x1000: ok_config = allowed({8}); break;
        default: files = false; break;
        }
        if (files && ok_config) result |= bit;
    }
    return result;
}

void tbs_product_list_hotfixes() {
    char dir[KS_PATH_BUF_SIZE];
    ks_product_dir(dir, "doc", "testfix");
    fileutl_dir_t* handle = fileutl_opendir(dir);
    // A directory that cannot be opened counts as no fixes, and nothing is printed.
    if (handle == nullptr) return;
    bool first = true;
    for (fileutl_dirent_t* entry = fileutl_readdir(handle, 0); entry != nullptr; entry = fileutl_readdir(handle, 0)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // The heading waits for the first real entry, so a directory holding only "." and ".."
        // prints nothing.
        if (first) {
            imsg_print(IMSG_KIND_INFO, _tbs_tbs_msg_table_adr(), 35);
            first = false;
        }
        // The name goes in as an argument, not as the format, so a percent sign in it is printed
        // as it stands.
        imsg_print(IMSG_KIND_INFO, "\t%s\n", -1, entry->d_name);
    }
    fileutl_closedir(handle);
}

void tbs_product_list_monitor() {
    char path[KS_PATH_BUF_SIZE];
    if (ks_qel_product_dir(path, "PLOMAR6") == nullptr) return;
    strutl_concat(path, sizeof(path), 2, path, "/gminfo.txt");
    // Printing may deliver a raise: only plain data lives in this frame then.
    char* text = read_whole(path);
    if (text == nullptr) return;
    // The file's text is passed through "%s" for the same reason: percent signs in it must not be
    // read as conversions.
    imsg_print(IMSG_KIND_INFO, "%s\n", -1, text);
    free(text);
}

void tbs_log_int_error(const char* subsys, const imsg_msg_table_t* table, int index, const char* file, int line,
                       FILE** log_stream, ...) {
    // This notice has to come before imsg_start_log, because later output goes to the log instead
    // of the user.
    imsg_print_shared(IMSG_KIND_ERROR, subsys, _tbs_tbs_msg_table_adr(), 17);
    // A raise must not leave the event log half written.
    pfm_inhibit();
    FILE* stream = imsg_start_log();
    if (log_stream != nullptr) *log_stream = stream;
    // The location precedes the caller's own message; a null file becomes "" because "%s" needs a
    // valid string.
    imsg_print(IMSG_KIND_INFO, _tbs_cmsg_tbs_msg_table_adr(), 34, file ? file : "", line);
    va_list args;
    va_start(args, log_stream);
    imsg_print_sharedv(IMSG_KIND_ERROR, subsys, table, index, args);
    va_end(args);
    // A caller that took the stream ends the log itself.
    if (log_stream == nullptr) imsg_end_log();
    // Balances pfm_inhibit on both paths, so a caller that keeps the log open does not also
    // inherit deferred raises.
    pfm_enable();
}

void tbs_log_access_failure(const char* subsys, const imsg_msg_table_t* table, int index, ...) {
    pfm_inhibit();
    imsg_start_log();
    // The category applies to messages printed after it, so it is set before the message and put
    // back before the log ends.
    imsg_nt_set_category("access");
    va_list args;
    va_start(args, index);
    imsg_print_sharedv(IMSG_KIND_ERROR, subsys, table, index, args);
    va_end(args);
    // The category returns to the application name, not to a value saved at entry.
    imsg_nt_set_category(imsg_get_app_name());
    imsg_end_log();
    pfm_enable();
}

// Repeats the fields of tbs_version_string; the two must be changed together to keep the printed
// and the formatted line equal.
void tbs_version_banner() { imsg_print_version_line("vuvuzovirid", "8.0.1.8", "Tue Sep 19 02:12:19 2017"); }

void tbs_version_string(char* buf) {
    imsg_sprint_version_line(buf, "vuvuzovirid", "8.0.1.8", "Tue Sep 19 02:12:19 2017");
}

void kesto_xdr_version_banner() { imsg_print_version_line("libkestoxdr", "8.0.1.8", "Mon Sep 18 23:09:12 2017"); }

void kesto_xdr_version_string(char* buf) {
    imsg_sprint_version_line(buf, "libkestoxdr", "8.0.1.8", "Mon Sep 18 23:09:12 2017");
}
