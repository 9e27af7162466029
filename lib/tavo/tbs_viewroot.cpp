// View roots, driver flags and the version-extended naming suffix.
#include "lib/tavo/tbs_viewroot.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/ks/str/pathname.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/tavo/tavo_ioctl.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tbs/tbs_types.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"

namespace {

// Finds the view roots and the version suffix, keeps them for the life of the process, and builds
// or takes apart names that contain the suffix. Both lookups check tbs_tavo_ws_flags first and ask
// the driver through query_text only if a device opened. Flags, suffix and prefix are computed
// once under call_once, while a view root is published through an atomic pointer and asked for
// again after a failed query. Later changes in the driver or registry are therefore not seen once
// a value is kept.
constexpr size_t k_buf = TBS_MAX_PNAME;
constexpr uint32_t k_suffix_buf = 128;
constexpr uint32_t k_registry_suffix_buf = 64;

bool device_opens(int32_t vrtype) {
    tbs_status_t status;
    // Opening is the whole test: the handle is closed at once and no command is sent.
    tavo_handle_t* handle = tavo_view_root_open_type(vrtype, &status);
    if (handle == nullptr) return false;
    tavo_view_root_close_type(vrtype, handle);
    return true;
}

// Sends one text query on an open device: interrupted calls are sent again.
// 0 with the text in buf, or nonzero when the call or the command failed.
// Raises are deferred while the device is open, so a raise cannot leave it
// open; the frame holds plain data only.
int query_text(int32_t vrtype, int silent, uint32_t op, char* buf, uint32_t size, tbs_status_t* open_status) {
    pfm_inhibit();
    tavo_handle_t* handle = tavo_view_root_open_sil_type(vrtype, open_status, silent);
    if (handle == nullptr) {
        pfm_enable();
        return 1;
    }
    // Clearing the buffer makes an answer that writes nothing read as an empty text.
    memset(buf, 0, size);
    tavo_viewtag_dir_t dir_rec{{buf, 0, size}, {nullptr, 0, 0}};
    tavo_vxsuffix_t suffix_rec{{buf, 0, size}};
    // Every op other than TAVO_CMD_GET_VIEWTAG_DIR gets the suffix record, so a further query with
    // another layout needs its own record here.
    void* rec = op == TAVO_CMD_GET_VIEWTAG_DIR ? static_cast<void*>(&dir_rec) : static_cast<void*>(&suffix_rec);
    int error;
    tbs_status_t status;
    do {
        tavo_cmd(handle, &error, &status, op, 0, nullptr, 0, 0, nullptr, 0, 0, rec, tavo_wire_record_size(op));
    } while (error == EINTR);
    tavo_view_root_close_type(vrtype, handle);
    pfm_enable();
    // error reports the call and status the command's own result; the text counts only when both
    // are good.
    return error != 0 || status != TBS_ST_OK;
}

// The view root of each type once known; installed once, never freed.
std::atomic<const std::string*> g_view_root[2];

// Tries the driver through each root type, then the registry, then a fixed default. Only the first
// call does the lookup, so its silent value decides and later ones have no effect. The string is
// never freed, which keeps returned references valid.
const std::string& suffix_text(int silent) {
    static std::once_flag once;
    static const std::string* suffix;
    std::call_once(once, [silent] {
        std::string found;
        if ((tbs_tavo_ws_flags() & TBS_TAVO_WS_NO_DEVICE) == 0) {
            for (int32_t vrtype : {DYVWROOT, AUVWROOT}) {
                char buf[k_suffix_buf];
                tbs_status_t open_status;
                // A failed query and an empty answer are treated alike: the next root type is
                // tried.
                if (query_text(vrtype, silent, TAVO_CMD_GET_VXSUFFIX, buf, sizeof(buf), &open_status) == 0 &&
                    buf[0] != '\0') {
                    found = buf;
                    break;
                }
            }
        }
        if (found.empty()) {
            char buf[k_registry_suffix_buf] = {};
            uint32_t size = sizeof(buf);
            if (ntregy_get_tavo_param(NTREGY_TAVO_HISTORY_MODE_SUFFIX, buf, &size, nullptr) == 0) {
                // A registry value may fill all 64 bytes, so the last one is forced to zero before
                // the text is used.
                buf[sizeof(buf) - 1] = '\0';
                found = buf;
            }
        }
        // The suffix must not be empty: ends_with would then match every path.
        if (found.empty()) found = "@@";
        suffix = new std::string(found);
    });
    return *suffix;
}

const std::string& prefix_text(int silent) {
    static std::once_flag once;
    static const std::string* prefix;
    // With the default suffix the prefix is "^@@". It has its own once flag because suffix_text
    // runs its own call_once inside this one.
    std::call_once(once, [silent] { prefix = new std::string("^" + suffix_text(silent)); });
    return *prefix;
}

bool ends_with(std::string_view text, std::string_view end) {
    // The size check comes first, since the subtraction would wrap around for a text shorter than
    // end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

uint32_t tbs_tavo_ws_flags() {
    static std::once_flag once;
    static std::atomic<uint32_t> flags{0};
    std::call_once(once, [] {
        uint32_t f = TBS_TAVO_WS_NO_DEVICE;
        // Either root type is enough to clear the flag, and the second is not tried when the first
        // opens.
        if (device_opens(DYVWROOT) || device_opens(AUVWROOT)) f = 0;
        char value[256];
        size_t len = 0;
        // Only the exact text "TRUE" counts, and this flag is set whether or not a device opened.
        if (nt_getenv("ORVEL_NO_WS", value, sizeof(value), &len) != nullptr && strcmp(value, "TRUE") == 0)
            f |= TBS_TAVO_WS_NO_WS;
        flags.store(f);
    });
    return flags.load();
}

uint32_t tbs_tavo_ws_dyn_flags() {
    static std::once_flag once;
    static std::atomic<uint32_t> flags{0};
    // Looks at DYVWROOT alone, so this flag can be set while tbs_tavo_ws_flags reports a device
    // through AUVWROOT.
    std::call_once(once, [] { flags.store(device_opens(DYVWROOT) ? 0u : uint32_t{TBS_TAVO_WS_NO_DYN_ROOT}); });
    return flags.load();
}

tbs_status_t tbs_view_root_type(int32_t vrtype, char* buf, const char* leaf) {
    if (vrtype != DYVWROOT && vrtype != AUVWROOT)
        pfm_assert_fail("(vrtype == DYVWROOT) || (vrtype == AUVWROOT)", __FILE__, __LINE__);
    // The type is used directly as the index, so both constants must fit the two-element array.
    // The acquire load pairs with the exchange below, making the string's contents visible along
    // with its pointer.
    const std::string* root = g_view_root[vrtype].load(std::memory_order_acquire);
    if (root == nullptr) {
        // Without a device this stays empty, and the empty root is then kept like any other.
        char text[TAVO_VIEWTAG_DIR_BUF] = {};
        if ((tbs_tavo_ws_flags() & TBS_TAVO_WS_NO_DEVICE) == 0) {
            tbs_status_t open_status = TBS_ST_OK;
            // An interrupted query is sent again (query_text): taking it for
            // a success would keep an empty view root for the life of the
            // process. A query that fails is not kept, so it is asked again.
            if (query_text(vrtype, 1, TAVO_CMD_GET_VIEWTAG_DIR, text, sizeof(text), &open_status) != 0)
                return open_status != TBS_ST_OK ? open_status : TBS_ST_NOT_FOUND;
        }
        auto* fresh = new std::string(text);
        const std::string* expected = nullptr;
        // The strong form matters: a failure then means another thread stored a pointer, which is
        // left in expected. A spurious failure would leave expected null and root with it.
        if (g_view_root[vrtype].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            root = fresh;
        } else {
            delete fresh;  // another thread installed the same answer first
            root = expected;
        }
    }
    // With a leaf, an empty root is accepted: "v1" gives "/v1". Without one, an empty root is an
    // error and buf is not written.
    if (leaf != nullptr && leaf[0] != '\0') {
        strutl_concat(buf, k_buf, 3, root->c_str(), "/", leaf);
        return TBS_ST_OK;
    }
    if (root->empty()) return TBS_ST_ERR;
    strutl_cpy_buf(buf, root->c_str(), k_buf);
    return TBS_ST_OK;
}

tbs_status_t tbs_view_root(char* buf, const char* leaf) { return tbs_view_root_type(DYVWROOT, buf, leaf); }

tbs_status_t tbs_version_ext_pname_sil(char* out, const char* first, const char* last, int silent) {
    // The three parts are joined without separators: "foo" and "/main/1" with suffix "@@" give
    // "foo@@/main/1".
    strutl_concat(out, k_buf, 3, first ? first : "", suffix_text(silent).c_str(), last ? last : "");
    return TBS_ST_OK;
}

tbs_status_t tbs_version_ext_pname(char* out, const char* first, const char* last) {
    return tbs_version_ext_pname_sil(out, first, last, 0);
}

tbs_status_t tbs_version_prefix_pname_sil(char* out, const char* path, const char* tail, int silent) {
    const std::string& prefix = prefix_text(silent);
    char dir[k_buf] = "";
    char leaf[TBS_MAX_NAME] = "";
    if (path != nullptr && fileutl_strip_leaf(path, sizeof(dir), dir, sizeof(leaf), leaf) != 0) return TBS_ST_ERR;
    // The prefix goes in as a component before the leaf: "a/b/c" gives "a/b/^@@/c" with the
    // default suffix. A null path leaves just the prefix, and tail follows directly without a
    // separator.
    strutl_concat(out, k_buf, 6, dir, dir[0] ? "/" : "", prefix.c_str(), leaf[0] ? "/" : "", leaf, tail ? tail : "");
    return TBS_ST_OK;
}

tbs_status_t tbs_version_prefix_pname(char* out, const char* path, const char* tail) {
    return tbs_version_prefix_pname_sil(out, path, tail, 0);
}

// Tests the whole path, then each shorter parent, until one ends in the suffix. With "@@",
// "/v/foo@@/main/3" is cut down to "/v/foo@@" and index becomes 6. The index also fits the
// caller's path, because only trailing parts are cut from the copy. It is left unset when 0 is
// returned.
int tbs_pname_contains_version_suffix_at_index(const char* path, int* index) {
    const std::string& suffix = suffix_text(1);
    char text[k_buf];
    strutl_cpy_buf(text, path ? path : "", sizeof(text));
    for (;;) {
        size_t len = strlen(text);
        if (ends_with(std::string_view(text, len), suffix)) {
            *index = static_cast<int>(len - suffix.size());
            return 1;
        }
        char dir[k_buf];
        char leaf[k_buf];
        if (fileutl_strip_leaf(text, sizeof(dir), dir, sizeof(leaf), leaf) != 0) return 0;
        size_t shorter = strlen(dir);
        // Each round must shorten the text; a root that is its own parent would otherwise loop
        // forever.
        if (shorter == 0 || shorter >= len) return 0;
        memcpy(text, dir, shorter + 1);
    }
}

int tbs_pname_contains_version_suffix(const char* path) {
    int index;
    return tbs_pname_contains_version_suffix_at_index(path, &index);
}

void tbs_strip_ver_ext_chars(char* text) {
    const std::string& suffix = suffix_text(1);
    size_t len = strlen(text);
    // Cuts in place, and only one suffix at the very end: "foo@@" becomes "foo", while
    // "foo@@/main" stays as it is.
    if (len != 0 && ends_with(std::string_view(text, len), suffix)) text[len - suffix.size()] = '\0';
}

// Accepts a last component of the form name, suffix, text, dot, digits. With "@@",
// "lib/x.o@@a.b.57" gives pos 7 and num 57.
tbs_status_t tbs_decode_do_pname(const char* pname, int* pos, unsigned long* num) {
    const std::string& suffix = suffix_text(1);
    std::string_view text(pname ? pname : "");
    size_t at = text.rfind(suffix);
    if (at == std::string_view::npos) return TBS_ST_ERR;
    std::string_view after = text.substr(at + suffix.size());
    // A separator after the last suffix, as in "foo@@/main/3", means a path continues there, so
    // the name is refused.
    if (after.find_first_of("/\\") != std::string_view::npos) return TBS_ST_ERR;
    size_t dot = after.rfind('.');
    if (dot == std::string_view::npos) return TBS_ST_ERR;
    std::string digits(after.substr(dot + 1));
    // Checking the digits first refuses signs and blanks, which number parsers often let through.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return TBS_ST_ERR;
    unsigned long value = 0;
    if (strutl_strtoul(digits.c_str(), 10, &value) != 0) return TBS_ST_ERR;
    // Results are stored only after every check has passed, so a failure leaves both untouched;
    // either pointer may be null.
    if (pos != nullptr) *pos = static_cast<int>(at);
    if (num != nullptr) *num = value;
    return TBS_ST_OK;
}
