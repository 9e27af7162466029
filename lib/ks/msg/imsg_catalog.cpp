// Message catalogs: the cache of open catalogs behind imsg_catalog_text, the
// search for catalog files, and the reader of the "*riviro*" file format.
//
// Catalog files are outside input (any NLSPATH element may name one): every
// offset, count and size read from a file is checked against the file before
// it is used, and a catalog text replaces a built-in format only when both
// consume the same arguments.
#include "lib/ks/msg/imsg_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/str/pathname.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"

struct msgcat_msg_t {
    int32_t msg_no;
    const char* text;  // inside the set's loaded text area
};

namespace {

constexpr char kMagic[8] = {'*', 'r', 'i', 'v', 'i', 'r', 'o', '*'};
constexpr int kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kSetRecordSize = 48;
constexpr size_t kMsgRecordSize = 24;
constexpr const char* kSystemName = "Message Catalog System";
constexpr size_t kTemplateBufSize = 1024;
constexpr size_t kParamBufSize = 1024;
// The product's catalogs below a home directory.
constexpr const char* kResdllTemplate = "/bin/resdll/%N_%L.cat";

// Set states in the deleted word of a set record in memory.
constexpr int32_t kSetLoaded = 0;
constexpr int32_t kSetNotLoaded = -1;
constexpr int32_t kSetBroken = -2;  // the file's set is damaged: not tried again

int32_t get_le32(const unsigned char* p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return static_cast<int32_t>(v);
}

int64_t get_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return static_cast<int64_t>(v);
}

// True when [offset, offset + length) lies inside a file of file_size bytes.
bool in_file(int64_t offset, int64_t length, int64_t file_size) {
    return offset >= 0 && length >= 0 && offset <= file_size && length <= file_size - offset;
}

// Reads exactly `length` bytes at `offset`; false on a failed or short read.
bool read_at(int fd, int64_t offset, void* buf, size_t length) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void report_corrupt() { std::fprintf(stderr, "%s: corrupt file.\n", kSystemName); }
void report_no_memory() { std::fprintf(stderr, "%s: no more memory.\n", kSystemName); }

void free_set(msgcat_set_t* set) {
    std::free(set->msgs);
    std::free(set->text);
    set->msgs = nullptr;
    set->text = nullptr;
}

// Position-guided search over records with positive, ascending numbers:
// number n stands at position n-1 or earlier. Terminates and stays inside
// [0, count) whatever the numbers are, so a lying file cannot misdirect it
// beyond the array. `number_at(i)` gives the number of record i.
template <typename NumberAt>
int64_t guided_search(int64_t count, int64_t n, NumberAt number_at) {
    if (n <= 0 || count <= 0) return -1;
    int64_t upper = n - 1 < count ? n : count;
    int64_t probe = n - 1 < count ? n - 1 : count / 2;
    int64_t lower = 0;
    while (lower < upper) {
        const int64_t e = number_at(probe);
        if (e == n) return probe;
        int64_t dir;
        if (e < n) {
            lower = probe + 1;
            const int64_t bound = probe + (n - e) + 1;
            if (bound < upper) upper = bound;
            dir = 1;
        } else {
            upper = probe;
            dir = -1;
        }
        if (lower >= upper) break;
        const int64_t span = upper - lower;
        probe += span == 1 ? dir : dir * (span / 2);
    }
    return -1;
}

// ---- The catalog cache -------------------------------------------------------

constexpr int kCacheSize = 5;

struct cache_entry {
    char* name = nullptr;  // owned; null: empty entry
    msgcat_t result = MSGCAT_UNUSABLE;
    struct timeval last_use = {0, 0};
};

struct catalog_cache {
    bool initialised = false;
    cache_entry entries[kCacheSize];
    int most_recent = -1;
    int rotating = 0;
};

catalog_cache g_catalog_cache;  // guarded by the message lock

bool earlier(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// The entry for `catalog`, opened on first use; called under the message lock.
cache_entry& cache_entry_for(const char* catalog) {
    catalog_cache& c = g_catalog_cache;
    if (!c.initialised) {
        for (auto& e : c.entries) e = cache_entry{};
        c.most_recent = -1;
        c.rotating = 0;
        c.initialised = true;
    }
    if (c.most_recent >= 0) {
        cache_entry& e = c.entries[c.most_recent];
        if (e.name != nullptr && std::strcmp(e.name, catalog) == 0) return e;
    }
    int candidate = -1;
    for (int i = 0; i < kCacheSize; ++i) {
        cache_entry& e = c.entries[i];
        if (e.name != nullptr && std::strcmp(e.name, catalog) == 0) {
            c.most_recent = i;
            return e;
        }
        if (e.name == nullptr) {
            candidate = i;
        } else if (e.result == MSGCAT_UNUSABLE && candidate < 0) {
            candidate = i;
        }
    }
    int chosen;
    if (candidate >= 0) {
        chosen = candidate;
        const cache_entry& r = c.entries[c.rotating];
        if (r.name == nullptr || r.result == MSGCAT_UNUSABLE) chosen = c.rotating;
        c.rotating = (c.rotating + 1) % kCacheSize;
    } else {
        chosen = 0;
        for (int i = 1; i < kCacheSize; ++i) {
            if (earlier(c.entries[i].last_use, c.entries[chosen].last_use)) chosen = i;
        }
    }
    cache_entry& e = c.entries[chosen];
    msgcat_close(e.result);
    std::free(e.name);
    e.name = ::strdup(catalog);
    // Without a name the entry is empty and unusable: the lookup falls back to
    // the built-in text and tries again next time.
    e.result = e.name != nullptr ? msgcat_open(e.name, 0) : MSGCAT_UNUSABLE;
    c.most_recent = chosen;
    return e;
}

void free_catalog_copy(ks_tls_block* block) {
    std::free(block->imsg_catalog_text);
    block->imsg_catalog_text = nullptr;
}

std::once_flag g_catalog_cleanup_once;

// ---- Format compatibility ------------------------------------------------------

// How a conversion takes its argument from the list.
enum arg_class : char {
    ARG_INT = 'i',
    ARG_LONG = 'l',
    ARG_INT64 = 'q',
    ARG_SIZE = 'z',
    ARG_DOUBLE = 'f',
    ARG_LONG_DOUBLE = 'F',
    ARG_STRING = 's',
    ARG_WSTRING = 'S',
    ARG_POINTER = 'p',
    ARG_WINT = 'c',
    ARG_BAD = '!',
};

// Parses a conversion spec (the text after "%" or inside "!...!") starting at
// p: flags, width, precision, length, conversion. Appends the classes of the
// arguments it takes ("*" widths first) to `out`; returns the position after
// the conversion, or null when the conversion is malformed or writes memory ("%n").
// `star_positions` (null: "*m$" is malformed) receives the numbers of "*m$"
// widths and precisions, each followed by ",".
const char* parse_spec(const char* p, std::string& out, std::string* star_positions) {
    while (*p && std::strchr("-+ #0'", *p)) ++p;
    auto star = [&]() -> bool {
        ++p;  // '*'
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            const char* q = p;
            while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
            if (*q != '$' || star_positions == nullptr) return false;
            star_positions->append(p, q);
            star_positions->push_back(',');
            p = q + 1;
        }
        out.push_back(ARG_INT);
        return true;
    };
    if (*p == '*') {
        if (!star()) return nullptr;
    } else {
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            if (!star()) return nullptr;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        }
    }
    enum { LEN_NONE, LEN_H, LEN_L, LEN_LL, LEN_Z, LEN_BIGL } len = LEN_NONE;
    if (std::strncmp(p, "I64", 3) == 0) {
        len = LEN_LL;
        p += 3;
    } else if (std::strncmp(p, "I32", 3) == 0) {
        p += 3;
    } else if (p[0] == 'h') {
        len = LEN_H;
        p += p[1] == 'h' ? 2 : 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
        len = LEN_LL;
        p += 2;
    } else if (p[0] == 'l') {
        len = LEN_L;
        ++p;
    } else if (*p == 'q' || *p == 'j') {
        len = LEN_LL;
        ++p;
    } else if (*p == 'z' || *p == 't' || *p == 'I') {
        len = LEN_Z;
        ++p;
    } else if (*p == 'L') {
        len = LEN_BIGL;
        ++p;
    }
    char cls = ARG_BAD;
    switch (*p) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        cls = len == LEN_L      ? ARG_LONG
              : len == LEN_LL   ? ARG_INT64
              : len == LEN_Z    ? ARG_SIZE
              : len == LEN_BIGL ? ARG_BAD
                                : ARG_INT;
        break;
    case 'c': cls = len == LEN_L ? ARG_WINT : len == LEN_NONE || len == LEN_H ? ARG_INT : ARG_BAD; break;
    case 'C': cls = len == LEN_NONE ? ARG_WINT : ARG_BAD; break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': cls = len == LEN_BIGL ? ARG_LONG_DOUBLE : len == LEN_NONE || len == LEN_L ? ARG_DOUBLE : ARG_BAD; break;
    case 's': cls = len == LEN_L ? ARG_WSTRING : len == LEN_NONE || len == LEN_H ? ARG_STRING : ARG_BAD; break;
    case 'S': cls = len == LEN_NONE ? ARG_WSTRING : ARG_BAD; break;
    case 'p': cls = len == LEN_NONE ? ARG_POINTER : ARG_BAD; break;
    default:  // "%n" and anything unknown
        break;
    }
    if (cls == ARG_BAD) return nullptr;
    out.push_back(cls);
    return p + 1;
}

// The argument signature of a format, one class per argument slot in the
// order the arguments are taken from the list: printf formats by argument
// number (sequential directives number their arguments in order, "%m$"
// directives name them), positional message formats ("%1!s!") one item per
// insert, marked 'M' since another formatter reads them. False when the
// format is malformed, mixes sequential and numbered directives, or writes
// memory.
bool format_signature(const char* format, std::string& sig) {
    sig.clear();
    const bool message_style = std::strstr(format, "%1!") != nullptr;
    constexpr int kMaxInsert = 99;
    std::string inserts[kMaxInsert + 1];  // message style: classes of insert n
    bool numbered = false;
    bool sequential = false;
    // Records the class of printf argument n (1-based).
    auto place = [&sig](int n, char cls) {
        if (sig.size() < static_cast<size_t>(n)) sig.resize(static_cast<size_t>(n), '\0');
        char& slot = sig[static_cast<size_t>(n - 1)];
        if (slot != '\0' && slot != cls) return false;
        slot = cls;
        return true;
    };
    auto number = [](const char*& p, int& n) {
        n = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            n = n * 10 + (*p++ - '0');
            if (n > kMaxInsert) return false;
        }
        return n >= 1;
    };
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            ++p;
            continue;
        }
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        if (message_style) {
            if (!std::isdigit(static_cast<unsigned char>(*p))) {
                // "%n", "%0", "%.", "%!", "% " and the like take no argument.
                if (*p != '\0') ++p;
                continue;
            }
            int n = 0;
            if (!number(p, n)) return false;
            std::string item;
            if (*p == '!') {
                const char* end = std::strchr(p + 1, '!');
                if (end == nullptr) return false;
                const std::string spec(p + 1, end);
                const char* after = parse_spec(spec.c_str(), item, nullptr);
                if (after == nullptr || *after != '\0') return false;
                p = end + 1;
            } else {
                item.push_back(ARG_STRING);  // a bare insert is a text
            }
            if (!inserts[n].empty() && inserts[n] != item) return false;
            inserts[n] = item;
            continue;
        }
        const char* q = p;
        while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
        if (q != p && *q == '$') {
            int n = 0;
            if (!number(p, n)) return false;
            std::string classes;
            std::string stars;
            const char* after = parse_spec(q + 1, classes, &stars);
            if (after == nullptr) return false;
            // Each "*m$" names argument m, an int; a bare "*" would take the
            // next argument in order, which numbered formats do not have.
            int named_stars = 0;
            for (const char* s = stars.c_str(); *s != '\0'; s = std::strchr(s, ',') + 1) {
                int m = 0;
                if (!number(s, m) || !place(m, ARG_INT)) return false;
                ++named_stars;
            }
            if (classes.size() != static_cast<size_t>(named_stars) + 1) return false;
            if (!place(n, classes.back())) return false;
            numbered = true;
            p = after;
            continue;
        }
        const char* after = parse_spec(p, sig, nullptr);
        if (after == nullptr) return false;
        sequential = true;
        p = after;
    }
    if (numbered && sequential) return false;
    if (message_style) {
        sig = "M";
        for (int n = 1; n <= kMaxInsert; ++n) {
            if (inserts[n].empty()) continue;
            sig += std::to_string(n) + '=' + inserts[n] + ';';
        }
    }
    return true;
}

}  // namespace

// ---- Format compatibility --------------------------------------------------------

bool imsg_formats_compatible(const char* builtin, const char* candidate) {
    if (builtin == nullptr || candidate == nullptr) return false;
    if (builtin == candidate || std::strcmp(builtin, candidate) == 0) return true;
    std::string want;
    std::string got;
    if (!format_signature(builtin, want)) return false;
    if (!format_signature(candidate, got)) return false;
    return want == got;
}

// ---- Lookup ------------------------------------------------------------------------

const char* imsg_catalog_text(const imsg_msg_table_t* table, int index) {
    const char* builtin = table->texts[index];
    std::call_once(g_catalog_cleanup_once, [] { ks_tls_set_cleanup(KS_TLS_CLEANUP_IMSG_CATALOG, free_catalog_copy); });
    imsg_lock();
    cache_entry& entry = cache_entry_for(table->catalog);
    if (entry.result == MSGCAT_UNUSABLE) {
        imsg_unlock();
        return builtin;
    }
    date_get_timeval(&entry.last_use);
    ks_tls_block* block = ks_tls_get();
    free_catalog_copy(block);
    const char* text = msgcat_get(entry.result, table->set, table->numbers[index], builtin);
    const char* result = builtin;
    if (text != builtin && imsg_formats_compatible(builtin, text)) {
        // Copied under the lock: the catalog may be closed by the next lookup
        // of another thread. Without memory the built-in text serves.
        block->imsg_catalog_text = ::strdup(text);
        if (block->imsg_catalog_text != nullptr) result = block->imsg_catalog_text;
    }
    imsg_unlock();
    return result;
}

const char* imsg_catalog_text_by_key(long key, const imsg_catalog_key_entry_t* entries, int count) {
    for (int i = 0; i < count; ++i) {
        if (entries[i].key == key) return imsg_catalog_text(entries[i].table, entries[i].index);
    }
    return nullptr;
}

int imsg_catalog_cache_slot(const char* catalog) {
    int slot = -1;
    imsg_lock();
    if (g_catalog_cache.initialised) {
        for (int i = 0; i < kCacheSize; ++i) {
            const char* n = g_catalog_cache.entries[i].name;
            if (n != nullptr && std::strcmp(n, catalog) == 0) slot = i;
        }
    }
    imsg_unlock();
    return slot;
}

// ---- Search -----------------------------------------------------------------------

const char* msgcat_language_code() {
    // Linux locales carry no Windows abbreviated language name (such as DEU):
    // the fallback code applies.
    return "ENU";
}

int msgcat_mblen(const char* p) {
    if (p == nullptr) return 1;
    std::mbstate_t state{};
    const size_t n = std::mbrlen(p, 5, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return 1;
    return static_cast<int>(n);
}

int msgcat_mbcopy(char* dst, const char* src, int n) {
    std::memcpy(dst, src, static_cast<size_t>(n));
    return n;
}

char* msgcat_join_list(const char* a, const char* b) {
    const size_t la = a ? std::strlen(a) : 0;
    const size_t lb = b ? std::strlen(b) : 0;
    const bool sep = la > 0 && lb > 0 && a[la - 1] != ';' && b[0] != ';';
    char* out = static_cast<char*>(std::malloc(la + lb + (sep ? 1 : 0) + 1));
    if (out == nullptr) return nullptr;
    char* w = out;
    if (la) w += msgcat_mbcopy(w, a, static_cast<int>(la));
    if (sep) *w++ = ';';
    if (lb) w += msgcat_mbcopy(w, b, static_cast<int>(lb));
    *w = '\0';
    return out;
}

namespace {

// The value of an environment variable, whole however long; empty when unset.
std::string catalog_env_value(const char* name) {
    std::string value(kTemplateBufSize, '\0');
    size_t len = 0;
    if (nt_getenv(name, value.data(), value.size(), &len) == nullptr) return {};
    if (len > value.size()) {
        value.assign(len, '\0');
        if (nt_getenv(name, value.data(), value.size(), &len) == nullptr) return {};
    }
    value.resize(std::strlen(value.c_str()));
    return value;
}

// A product home parameter followed by the catalog template, or empty.
std::string home_template(int param) {
    char buf[kParamBufSize + 1] = {};
    uint32_t size = kParamBufSize;
    if (ntregy_get_param(param, &size, buf, nullptr) != 0) return {};
    buf[kParamBufSize] = '\0';
    if (buf[0] == '\0') return {};
    return std::string(buf) + kResdllTemplate;
}

// Expands %N and %L of one template element into out (kTemplateBufSize
// bytes). False when the expansion does not fit: the element is skipped
// rather than cut, since a cut path names another file.
bool expand_element(const char* begin, const char* end, const char* name, const char* lang, char* out) {
    size_t used = 0;
    auto append = [&](const char* s, size_t n) {
        if (n >= kTemplateBufSize - used) return false;
        std::memcpy(out + used, s, n);
        used += n;
        return true;
    };
    for (const char* p = begin; p < end;) {
        if (p[0] == '%' && p + 1 < end && (p[1] == 'N' || p[1] == 'L')) {
            const char* v = p[1] == 'N' ? name : lang;
            if (!append(v, std::strlen(v))) return false;
            p += 2;
            continue;
        }
        int n = msgcat_mblen(p);
        if (n > end - p) n = static_cast<int>(end - p);
        if (!append(p, static_cast<size_t>(n))) return false;
        p += n;
    }
    out[used] = '\0';
    return true;
}

bool file_exists(const char* path) {
    struct stat st;
    return nt_stat(path, &st) == 0;
}

}  // namespace

msgcat_t msgcat_open(const char* name, int load_mode) {
    if (name == nullptr || name[0] == '\0') return MSGCAT_UNUSABLE;
    if (fileutl_find_pname_sep_left(name) != nullptr) {
        return file_exists(name) ? msgcat_open_file(name, load_mode) : MSGCAT_ABSENT;
    }
    const char* lang = msgcat_language_code();

    const std::string nlspath = catalog_env_value("NLSPATH");
    const std::string msg_home = home_template(NTREGY_PARAM_ORVEL_MSG_HOME);
    const std::string product_home = home_template(NTREGY_PARAM_PRODUCT_HOME);
    char* homes = msgcat_join_list(msg_home.c_str(), product_home.c_str());
    if (homes == nullptr) return MSGCAT_UNUSABLE;
    char* list = msgcat_join_list(nlspath.c_str(), homes);
    std::free(homes);
    if (list == nullptr) return MSGCAT_UNUSABLE;
    char* templates = msgcat_join_list(list, ";");
    std::free(list);
    if (templates == nullptr) return MSGCAT_UNUSABLE;

    char path[kTemplateBufSize];
    bool found = false;
    const char* element = templates;
    for (const char* p = templates; *p != '\0';) {
        if (*p == ';') {
            if (p > element && expand_element(element, p, name, lang, path) && path[0] != '\0' && file_exists(path)) {
                found = true;
                break;
            }
            element = p + 1;
            ++p;
            continue;
        }
        p += msgcat_mblen(p);
    }
    std::free(templates);
    return found ? msgcat_open_file(path, load_mode) : MSGCAT_ABSENT;
}

// ---- Catalog files ------------------------------------------------------------------

msgcat_t msgcat_open_file(const char* path, int load_mode) {
    auto* cat = static_cast<msgcat_catalog_t*>(std::calloc(1, sizeof(msgcat_catalog_t)));
    if (cat == nullptr) return MSGCAT_UNUSABLE;
    cat->load_mode = load_mode;
    // Opened close-on-exec at once: a process started meanwhile by another
    // thread must not inherit it.
    cat->fd = nt_open(path, O_RDONLY | O_CLOEXEC);
    if (cat->fd < 0) {
        std::free(cat);
        return MSGCAT_ABSENT;
    }
    auto fail = [cat](msgcat_t result) {
        msgcat_close(cat);
        return result;
    };

    struct stat st;
    if (::fstat(cat->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        report_corrupt();
        return fail(MSGCAT_ABSENT);
    }
    cat->file_size = st.st_size;

    unsigned char header[kHeaderSize];
    if (!read_at(cat->fd, 0, header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        report_corrupt();
        return fail(MSGCAT_ABSENT);
    }
    const int32_t version = get_le32(header + 8);
    if (version != kVersion) {
        std::fprintf(stderr, "%s: %s is version %d, we need %d.\n", kSystemName, path, version, kVersion);
        return fail(MSGCAT_ABSENT);
    }
    const int32_t set_count = get_le32(header + 20);
    if (set_count <= 0) {
        std::fprintf(stderr, "%s: %s has %d sets!\n", kSystemName, path, set_count);
        return fail(MSGCAT_ABSENT);
    }
    // Every set record, live or deleted, takes 48 bytes of the file: a header
    // that names more sets than the file can hold lies.
    const int64_t max_records = cat->file_size / static_cast<int64_t>(kSetRecordSize);
    if (set_count > max_records) {
        report_corrupt();
        return fail(MSGCAT_ABSENT);
    }
    cat->sets = static_cast<msgcat_set_t*>(std::calloc(static_cast<size_t>(set_count), sizeof(msgcat_set_t)));
    if (cat->sets == nullptr) {
        report_no_memory();
        return fail(MSGCAT_UNUSABLE);
    }

    int64_t offset = get_le64(header + 24);
    int64_t visited = 0;
    while (cat->set_count < set_count) {
        // A chain longer than the file has records loops.
        unsigned char rec[kSetRecordSize];
        if (++visited > max_records || !in_file(offset, kSetRecordSize, cat->file_size) ||
            !read_at(cat->fd, offset, rec, sizeof rec)) {
            report_corrupt();
            return fail(MSGCAT_ABSENT);
        }
        offset = get_le64(rec + 8);
        if (get_le32(rec + 40) != 0) continue;  // deleted

        msgcat_set_t& set = cat->sets[cat->set_count];
        set = msgcat_set_t{};
        set.set_no = get_le32(rec + 0);
        set.msgs_offset = get_le64(rec + 16);
        set.text_offset = get_le64(rec + 24);
        set.text_size = get_le32(rec + 32);
        set.msg_count = get_le32(rec + 36);
        set.next_offset = offset;
        set.deleted = kSetNotLoaded;
        // Live set numbers are positive and ascend: the search relies on it.
        const int32_t previous = cat->set_count > 0 ? cat->sets[cat->set_count - 1].set_no : 0;
        if (set.set_no <= previous) {
            report_corrupt();
            return fail(MSGCAT_ABSENT);
        }
        ++cat->set_count;
        if (load_mode == 1) {
            const int r = msgcat_load_set(cat, &set);
            if (r < 0) {
                report_no_memory();
                return fail(MSGCAT_UNUSABLE);
            }
            if (r == 0) {
                report_corrupt();
                return fail(MSGCAT_ABSENT);
            }
        }
    }
    if (load_mode == 1) {
        ::close(cat->fd);
        cat->fd = -1;
    }
    return cat;
}

int msgcat_load_set(msgcat_t cat, msgcat_set_t* set) {
    if (cat == MSGCAT_ABSENT || cat == MSGCAT_UNUSABLE || set == nullptr) return 0;
    if (set->deleted == kSetLoaded) return 1;
    if (cat->fd < 0 || set->text_size < 0 || set->msg_count < 0 ||
        !in_file(set->text_offset, set->text_size, cat->file_size) || !in_file(set->msgs_offset, 0, cat->file_size) ||
        set->msg_count > (cat->file_size - set->msgs_offset) / static_cast<int64_t>(kMsgRecordSize)) {
        return 0;
    }
    // One spare zero behind the area: a text that runs to the end of the area
    // still ends inside the buffer.
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(set->text_size) + 1));
    if (text == nullptr) return -1;
    text[set->text_size] = '\0';
    auto* msgs = static_cast<msgcat_msg_t*>(std::malloc(sizeof(msgcat_msg_t) * (set->msg_count ? set->msg_count : 1)));
    if (msgs == nullptr) {
        std::free(text);
        return -1;
    }
    auto fail = [&](int r) {
        std::free(text);
        std::free(msgs);
        return r;
    };
    if (!read_at(cat->fd, set->text_offset, text, static_cast<size_t>(set->text_size))) return fail(0);

    int64_t pos = set->msgs_offset;
    int32_t live = 0;
    while (live < set->msg_count) {
        unsigned char rec[kMsgRecordSize];
        if (!in_file(pos, kMsgRecordSize, cat->file_size) || !read_at(cat->fd, pos, rec, sizeof rec)) {
            return fail(0);
        }
        pos += kMsgRecordSize;
        if (get_le32(rec + 16) != 0) continue;  // deleted
        const int32_t number = get_le32(rec + 0);
        const int32_t text_off = get_le32(rec + 8);
        const int32_t previous = live > 0 ? msgs[live - 1].msg_no : 0;
        if (number <= previous || text_off < 0 || text_off >= set->text_size) return fail(0);
        msgs[live].msg_no = number;
        msgs[live].text = text + text_off;
        ++live;
    }
    free_set(set);
    set->text = text;
    set->msgs = msgs;
    set->deleted = kSetLoaded;
    return 1;
}

msgcat_set_t* msgcat_find_set(msgcat_t cat, int n) {
    if (cat == MSGCAT_ABSENT || cat == MSGCAT_UNUSABLE) return nullptr;
    const int64_t i = guided_search(cat->set_count, n, [cat](int64_t k) { return int64_t{cat->sets[k].set_no}; });
    if (i < 0) return nullptr;
    msgcat_set_t* set = &cat->sets[i];
    if (set->deleted == kSetNotLoaded) {
        // A damaged set is not read again; one that ran out of memory may be.
        if (msgcat_load_set(cat, set) == 0) set->deleted = kSetBroken;
    }
    return set;
}

const char* msgcat_find_msg(const msgcat_set_t* set, int n) {
    if (set == nullptr || set->deleted != kSetLoaded) return nullptr;
    const int64_t i = guided_search(set->msg_count, n, [set](int64_t k) { return int64_t{set->msgs[k].msg_no}; });
    return i < 0 ? nullptr : set->msgs[i].text;
}

const char* msgcat_get(msgcat_t cat, int set_no, int msg_no, const char* dflt) {
    if (cat == MSGCAT_ABSENT || cat == MSGCAT_UNUSABLE) return dflt;
    const char* text = msgcat_find_msg(msgcat_find_set(cat, set_no), msg_no);
    return text != nullptr ? text : dflt;
}

void msgcat_close(msgcat_t cat) {
    if (cat == MSGCAT_ABSENT || cat == MSGCAT_UNUSABLE) return;
    if (cat->fd >= 0) ::close(cat->fd);
    if (cat->sets != nullptr) {
        for (int32_t i = 0; i < cat->set_count; ++i) free_set(&cat->sets[i]);
    }
    std::free(cat->sets);
    std::free(cat);
}
