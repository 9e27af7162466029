// Path resolution: search lists, program names, true names, UNC forms and
// the driver's paths.
#include "lib/ks/sys/fileutl_resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/str/wild.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"

namespace {

// Turns names into usable paths: lookup along ";"-separated lists or PATH, stored spellings, UNC
// forms through the registry's shares, and recognition of the driver's paths. The list searches
// share one entry walker, whose callback returns true to stop, so an error also ends a walk with
// true and is reported through a captured variable. Candidates are built in fixed buffers of this
// size, and whatever does not fit is refused or skipped, not cut. Most results reach the caller
// through put(), which writes nothing unless the whole text fits.
constexpr size_t kCandidate = 1024;
// Given as access_mode, this value makes accessible() accept every path without asking the file
// system, so a search takes its first candidate whether or not the file exists.
constexpr int kNoAccessTest = -8;

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool accessible(const char* path, int mode) { return mode == kNoAccessTest || nt_access(path, mode) == 0; }

// Copies text into out of size bytes: true when it fits.
bool put(char* out, size_t size, std::string_view text) {
    // The >= keeps room for the NUL: a size of 4 takes "abc" but refuses "abcd". On refusal out is
    // left untouched.
    if (out == nullptr || text.size() >= size) return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

// dir + "/" + name (no separator after a directory that ends with one, or an
// empty one) in buf of kCandidate bytes; false when it does not fit.
bool join(char* buf, std::string_view dir, std::string_view name) {
    std::string_view sep = (dir.empty() || is_sep(dir.back())) ? "" : "/";
    // The + 1 is the terminating NUL, so the longest joined text is 1023 bytes. Testing before the
    // first copy leaves buf unchanged on failure.
    if (dir.size() + sep.size() + name.size() + 1 > kCandidate) return false;
    char* w = buf;
    std::memcpy(w, dir.data(), dir.size());
    w += dir.size();
    std::memcpy(w, sep.data(), sep.size());
    w += sep.size();
    std::memcpy(w, name.data(), name.size());
    w[name.size()] = '\0';
    return true;
}

// Calls fn(entry, position) for each ";"-separated entry until it returns true;
// returns that position, or -1.
template <typename Fn>
int for_each_entry(std::string_view list, char sep, Fn fn) {
    int pos = 0;
    for (size_t i = 0;; ++pos) {
        size_t end = list.find(sep, i);
        // Empty entries are passed on and counted: "a;;b" gives "a" at 0, "" at 1 and "b" at 2. An
        // empty list still makes one call, with an empty entry at 0.
        std::string_view entry = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (fn(entry, pos)) return pos;
        if (end == std::string_view::npos) return -1;
        i = end + 1;
    }
}

// Counts as for_each_entry does, empty entries included, so the result is one more than the last
// position.
int count_entries(std::string_view list) {
    int n = 1;
    for (char c : list)
        if (c == ';') ++n;
    return n;
}

bool regular_file(const char* path) {
    struct stat st {};
    return nt_stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Directories usually carry execute permission too, so X_OK alone would accept a directory named
// like the program.
bool executable_file(const char* path) { return regular_file(path) && nt_access(path, X_OK) == 0; }

// The process's PATH (the system default when unset).
std::string search_path_value() {
    size_t len = 0;
    char probe[1];
    // The one-byte probe serves to learn the length; the second call reads into a string of that
    // size. An empty PATH is treated like an unset one.
    if (nt_getenv("PATH", probe, sizeof(probe), &len) == nullptr || len == 0) {
        char def[1024];
        size_t n = confstr(_CS_PATH, def, sizeof(def));
        // confstr returns the size it needs, NUL included: 0 means no value and more than
        // sizeof(def) means a cut one. Both fall back to the fixed list.
        return n > 0 && n <= sizeof(def) ? std::string(def) : std::string("/bin:/usr/bin");
    }
    std::string value(len, '\0');
    nt_getenv("PATH", value.data(), len, nullptr);
    // Drops the terminator and anything after it, which would otherwise become part of the last
    // directory's name.
    value.resize(std::strlen(value.c_str()));
    return value;
}

// The first PATH directory holding leaf that passes test; the path (made
// absolute when it can be) in out.
bool search_along_path(std::string_view leaf, bool (*test)(const char*), char* out, size_t size) {
    std::string path = search_path_value();
    char cand[kCandidate];
    bool found = false;
    for_each_entry(path, ':', [&](std::string_view dir, int) {
        // An empty PATH entry stands for the current directory. A candidate too long for the
        // buffer only skips this directory.
        if (!join(cand, dir.empty() ? std::string_view(".") : dir, leaf)) return false;
        if (!test(cand)) return false;
        char abs[kCandidate];
        const char* result = cand;
        // When no absolute form can be had, the relative candidate is still returned.
        if (!fileutl_is_abspn(cand) && fileutl_abspn(cand, abs, sizeof(abs)) == 0) result = abs;
        found = put(out, size, result);
        return found;
    });
    return found;
}

}  // namespace

// ---- Search -------------------------------------------------------------------

int fileutl_resolve_pathname_by_ext(const char* path, int access_mode, const char* extensions, size_t size, char* out) {
    if (path == nullptr) {
        errno = EINVAL;
        return 2;
    }
    std::string_view base(path);
    char cand[kCandidate];
    auto found = [&](const char* name) {
        if (put(out, size, name)) return 0;
        errno = ENAMETOOLONG;
        return 1;
    };
    if (base.size() + 1 > sizeof(cand)) {
        errno = ENAMETOOLONG;
        return 1;
    }
    std::memcpy(cand, path, base.size() + 1);
    // The path as given comes first, then each extension in list order. Extensions are appended
    // unchanged and so must bring their own dot: "/a/prog" with ".x;.y" tries "/a/prog",
    // "/a/prog.x" and "/a/prog.y".
    if (accessible(cand, access_mode)) return found(cand);
    if (extensions == nullptr) return 2;
    int result = 2;
    for_each_entry(extensions, ';', [&](std::string_view ext, int) {
        if (ext.empty()) return false;
        if (base.size() + ext.size() + 1 > sizeof(cand)) {
            errno = ENAMETOOLONG;
            result = 1;
            // True stops the walk here as well: one extension that is too long ends the search
            // with 1, and later ones are not tried.
            return true;
        }
        // Written over the previous extension; the base in front of it stays in place for the
        // whole walk.
        std::memcpy(cand + base.size(), ext.data(), ext.size());
        cand[base.size() + ext.size()] = '\0';
        if (!accessible(cand, access_mode)) return false;
        result = found(cand);
        return true;
    });
    return result;
}

// Entries before start are skipped but still counted, so *index is a position in the whole list,
// and *index + 1 can be passed as the next start to continue after a hit.
int fileutl_resolve_pathname_index_with_ext(const char* search_list, const char* name, int start, int access_mode,
                                            const char* extensions, size_t size, char* out, int* index) {
    if (search_list == nullptr || name == nullptr) return 2;
    if (start < 0) start = 0;
    // A start equal to the count passes this test, but the walk then finds no entry and gives 2
    // all the same.
    if (count_entries(search_list) < start) return 2;
    char cand[kCandidate];
    int pos = for_each_entry(search_list, ';', [&](std::string_view dir, int at) {
        if (at < start || dir.empty()) return false;
        if (!join(cand, dir, name)) return false;  // too long for a candidate: skipped
        // Only 0 ends the walk. A hit too long for out counts as a miss, and the next directory is
        // tried.
        return fileutl_resolve_pathname_by_ext(cand, access_mode, extensions, size, out) == 0;
    });
    if (pos < 0) return 2;
    if (index != nullptr) *index = pos;
    return 0;
}

int fileutl_resolve_pathname(const char* search_list, const char* name, int access_mode, size_t size, char* out) {
    return fileutl_resolve_pathname_index_with_ext(search_list, name, 0, access_mode, nullptr, size, out, nullptr);
}

int fileutl_resolve_pathname_index(const char* search_list, const char* name, int start, int access_mode, size_t size,
                                   char* out, int* index) {
    return fileutl_resolve_pathname_index_with_ext(search_list, name, start, access_mode, nullptr, size, out, index);
}

namespace {

// Matches gathered for one list entry: a heap array of strings from the area.
struct Matches {
    stg_area_t area;
    char** items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    bool add(const char* path) {
        // Grows while one slot is still free: with 8 slots the array doubles to 16 when count is
        // 7. If realloc fails the old array stays valid, so drop() can still release it.
        if (count + 1 >= capacity) {
            size_t grown = capacity == 0 ? 8 : capacity * 2;
            void* p = std::realloc(items, grown * sizeof(char*));
            if (p == nullptr) return false;
            items = static_cast<char**>(p);
            capacity = grown;
        }
        char* copy = stg_area_strdup(area, path);
        if (copy == nullptr) return false;
        items[count++] = copy;
        return true;
    }
    void drop() {
        // Heap copies are freed one by one; copies from another area are left to that area. The
        // array itself comes from realloc in either case.
        if (area == STG_AREA_HEAP)
            for (size_t i = 0; i < count; ++i) stg_free(items[i]);
        std::free(items);
        items = nullptr;
        count = capacity = 0;
    }
};

bool pattern_matches(const char* compiled, int wild, const char* pattern, const char* name) {
    // Without wildcards the comparison is exact and case-sensitive, and the compiled form is not
    // consulted.
    return wild ? wild_match(compiled, name, 0) != 0 : std::strcmp(pattern, name) == 0;
}

int compare_coll(const void* a, const void* b) {
    // qsort hands over the addresses of two array slots, hence the extra level of pointer. The
    // order follows the current locale.
    return std::strcoll(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

}  // namespace

// Collects the matches of the first entry, from start on, that yields at least one; matches of
// later entries are not added. An entry may name a directory or a single file. Gives 0 with a
// null-terminated vector, 2 when nothing matches, and 1 with errno for bad arguments or lack of
// memory.
int fileutl_resolve_pattern_index(const char* search_list, const char* pattern, int start, int access_mode,
                                  stg_area_t area, int sort, char*** list, int* index) {
    if (list != nullptr) *list = nullptr;
    if (search_list == nullptr || pattern == nullptr || list == nullptr) {
        errno = EINVAL;
        return 1;
    }
    char compiled[512];
    int wild = 0;
    if (wild_compile_pattern(pattern, sizeof(compiled), compiled, &wild) < 0) {
        errno = EINVAL;
        return 1;
    }
    if (start < 0) start = 0;
    if (count_entries(search_list) < start) return 2;
    Matches m{area};
    bool failed = false;
    int pos = for_each_entry(search_list, ';', [&](std::string_view entry, int at) {
        if (at < start || entry.empty()) return false;
        char dir[kCandidate];
        if (!put(dir, sizeof(dir), entry)) return false;
        // A file entry is matched by its own leaf: entry "/etc/a.cfg" with pattern "a.cfg" gives
        // "/etc/a.cfg" as the single result.
        if (regular_file(dir)) {
            char parent[kCandidate], leaf[256];
            if (fileutl_strip_leaf(dir, sizeof(parent), parent, sizeof(leaf), leaf) != 0) return false;
            if (!pattern_matches(compiled, wild, pattern, leaf) || !accessible(dir, access_mode)) return false;
            failed = !m.add(dir);
            return true;
        }
        fileutl_dir_t* d = fileutl_opendir(dir);
        // A directory that cannot be opened is passed over like one without matches.
        if (d == nullptr) return false;
        fileutl_dirent_t ent;
        fileutl_dirent_t* got = nullptr;
        char path[kCandidate];
        while (!failed && fileutl_readdir_r(d, 1, &ent, &got) == 0 && got != nullptr) {
            if (std::strcmp(ent.d_name, ".") == 0 || std::strcmp(ent.d_name, "..") == 0) continue;
            if (!pattern_matches(compiled, wild, pattern, ent.d_name)) continue;
            if (!join(path, entry, ent.d_name) || !accessible(path, access_mode)) continue;
            failed = !m.add(path);
        }
        fileutl_closedir(d);
        // Lack of memory also ends the walk, so a position of 0 or more does not yet mean success;
        // failed has to be tested first below.
        return failed || m.count > 0;
    });
    if (failed) {
        m.drop();
        errno = ENOMEM;
        return 1;
    }
    if (pos < 0 || m.count == 0) {
        m.drop();
        return 2;
    }
    if (sort) std::qsort(m.items, m.count, sizeof(char*), compare_coll);
    // The caller's vector comes from the area, with one slot more for the closing null: 3 matches
    // take 4 pointers.
    auto** result = static_cast<char**>(stg_alloc(area, (m.count + 1) * sizeof(char*)));
    if (result == nullptr) {
        m.drop();
        errno = ENOMEM;
        return 1;
    }
    std::memcpy(result, m.items, m.count * sizeof(char*));
    result[m.count] = nullptr;
    // Only the working array goes; the strings now belong to the returned vector.
    std::free(m.items);
    *list = result;
    if (index != nullptr) *index = pos;
    return 0;
}

void fileutl_resolve_pattern_free(stg_area_t area, char** list) {
    // Needs the area that was given to the search. Only heap results are freed piece by piece, the
    // strings before the vector that points to them.
    if (list == nullptr || area != STG_AREA_HEAP) return;
    for (char** p = list; *p != nullptr; ++p) stg_free(*p);
    stg_free(list);
}

// ---- Program names --------------------------------------------------------------

int fileutl_expand_prog_pn(const char* program, int* not_found, char* out, size_t size) {
    static const char* const kExtensions[] = {".com", ".exe", ".bat", ".cmd"};
    const char* name = program != nullptr ? program : "";
    // Failure gives the caller's own text back with 1, so out holds something to show or run; a
    // null program is treated as an empty name.
    auto unchanged = [&] {
        if (not_found != nullptr) *not_found = 1;
        if (out != nullptr && size > 0) strutl_cpy_buf(out, name, size);
        return 1;
    };
    auto found = [&] {
        if (not_found != nullptr) *not_found = 0;
        return 0;
    };
    char dir[1024], leaf[256];
    if (*name == '\0' || fileutl_strip_leaf(name, sizeof(dir), dir, sizeof(leaf), leaf) != 0 || leaf[0] == '\0')
        return unchanged();
    bool has_dir = dir[0] != '\0';
    // A leaf with a dot is taken to have its extension already, so none from the table is added.
    if (std::strchr(leaf, '.') != nullptr) {
        if (!has_dir && search_along_path(leaf, executable_file, out, size)) return found();
        return unchanged();
    }
    // Programs here carry no extension: the bare name comes first.
    if (has_dir) {
        // A name with a directory is tested only in that place; PATH is not consulted.
        if (executable_file(name) && put(out, size, name)) return found();
    } else if (search_along_path(leaf, executable_file, out, size)) {
        return found();
    }
    char cand[kCandidate];
    // Each extension runs through the whole PATH before the next one starts, so "tool.com" in the
    // last directory wins over "tool.exe" in the first. Unlike the bare name, these files need no
    // execute permission.
    for (const char* ext : kExtensions) {
        if (has_dir) {
            if (!put(cand, sizeof(cand), std::string(name) + ext)) continue;
            if (fileutl_exists(cand) && put(out, size, cand)) return found();
        } else if (search_along_path(std::string(leaf) + ext, regular_file, out, size)) {
            return found();
        }
    }
    return unchanged();
}

int fileutl_resolve_symlink(const char* /*path*/, char* /*buffer*/, size_t /*size*/) {
    // The answer readlink gives for a path that is no symbolic link; the arguments are not looked
    // at.
    errno = EINVAL;
    return -1;
}

// ---- True names ---------------------------------------------------------------

int fileutl_get_true_leaf(const char* path, size_t size, char* out) {
    if (path == nullptr || out == nullptr) {
        errno = EINVAL;
        return 1;
    }
    fileutl_stat_t st;
    // A path that does not exist fails here, before its directory is read.
    if (fileutl_stat(path, 0, &st) != 0) return 1;
    char dir[kCandidate], leaf[256];
    if (fileutl_strip_leaf(path, sizeof(dir), dir, sizeof(leaf), leaf) != 0) return 1;
    if (leaf[0] == '\0') {
        errno = EINVAL;
        return 1;
    }
    // On a case-sensitive file system the name given is the stored one; a
    // case-blind one (vfat, casefolded directories) may store another spelling.
    std::string stored = leaf;
    if (std::strcmp(leaf, ".") != 0 && std::strcmp(leaf, "..") != 0) {
        // A bare leaf has no directory part, so the current directory is read. If the directory
        // cannot be opened, the leaf is returned as given.
        NT_DIR* d = nt_opendir(dir[0] != '\0' ? dir : ".");
        if (d != nullptr) {
            bool exact = false;
            std::string folded;
            while (nt_dirent* e = nt_readdir(d)) {
                // An exact entry wins even after a case-blind one was seen, so the scan goes on:
                // asked for "README" where "Readme" is listed first, it still returns "README".
                if (std::strcmp(e->d_name, leaf) == 0) {
                    exact = true;
                    break;
                }
                // Only the first case-blind match is remembered.
                if (folded.empty() && nt_strcasecmp(e->d_name, leaf) == 0) folded = e->d_name;
            }
            nt_closedir(d);
            if (!exact && !folded.empty()) stored = folded;
        }
    }
    if (!put(out, size, stored)) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

int fileutl_get_true_pname(const char* path, size_t size, char* out) {
    if (path == nullptr || out == nullptr) {
        errno = EINVAL;
        return 1;
    }
    std::string_view p(path);
    // Holds the part already corrected. Each component is looked up below it, so the stored
    // spelling of the parents is used from there on.
    std::string built;
    size_t i = 0;
    if (fileutl_is_unc_pn(path)) {
        // Server and share as they are.
        i = 0;
        while (i < p.size() && is_sep(p[i])) ++i;
        for (int comp = 0; comp < 2; ++comp) {
            while (i < p.size() && !is_sep(p[i])) ++i;
            if (comp == 0)
                while (i < p.size() && is_sep(p[i])) ++i;
        }
        // For "//host/share/dir" the loops stop at i = 12, so "//host/share" is copied untouched
        // and "/dir" is left for the component loop.
        built.assign(p.substr(0, i));
    } else if (fileutl_has_drive(path)) {
        i = p.rfind(':') + 1;
        built.assign(p.substr(0, i));
    }
    while (i < p.size()) {
        // Separators are copied one at a time, which keeps doubled and mixed ones as they were.
        if (is_sep(p[i])) {
            built += p[i++];
            continue;
        }
        size_t end = i;
        while (end < p.size() && !is_sep(p[end])) ++end;
        std::string_view comp = p.substr(i, end - i);
        // Kept as written; the path is respelled, not normalized.
        if (comp == "." || comp == "..") {
            built += comp;
        } else {
            std::string probe = built;
            probe += comp;
            char leaf[256];
            // One component that cannot be found or does not fit fails the whole path, and out is
            // not written.
            if (fileutl_get_true_leaf(probe.c_str(), sizeof(leaf), leaf) != 0) return 1;
            built += leaf;
        }
        i = end;
    }
    if (!put(out, size, built)) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

int fileutl_get_true_pn(char* path) {
    char out[1024];
    // Built in a separate buffer and copied back only on success, so a failure leaves path
    // unchanged.
    if (fileutl_get_true_pname(path, sizeof(out), out) != 0) return 1;
    std::memcpy(path, out, std::strlen(out) + 1);
    return 0;
}

// ---- UNC forms ------------------------------------------------------------------

namespace {

// The computer name as other machines know it: the short host name in upper case.
std::string computer_name() {
    std::string name = sysutl_myhostname();
    // Without a dot find gives npos and the whole name stays; "box.lan" becomes "box", then "BOX".
    name = name.substr(0, name.find('.'));
    // The cast matters: toupper is undefined for negative char values other than EOF.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The UNC form through a share; *not_shared set when no share covers path.
int share_unc(const char* path, char* out, size_t size, bool* not_shared, std::string* absolute) {
    *not_shared = false;
    char abs[kCandidate];
    if (!fileutl_is_abspn(path)) {
        if (fileutl_abspn(path, abs, sizeof(abs)) != 0) return -1;
    } else if (!put(abs, sizeof(abs), path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *absolute = abs;
    // A path that is already UNC is returned as it is, without a look at the shares.
    if (fileutl_is_unc_pn(abs)) {
        if (put(out, size, abs)) return 0;
        errno = ENAMETOOLONG;
        return -1;
    }
    // Every root here is a local one: there are no network drives.
    if (!is_sep(abs[0]) && !fileutl_has_drive(abs)) {
        errno = EINVAL;
        return -1;
    }
    HKEY key = nullptr;
    if (ntregy_get_handle(HKEY_LOCAL_MACHINE, "\\System\\CurrentControlSet\\Services\\LanmanServer\\Shares", KEY_READ,
                          &key) != 0) {
        errno = EINVAL;
        return -1;
    }
    std::string_view target(abs);
    std::string result;
    // The first share that covers the path wins, in registry order; a later share with a longer
    // directory is not preferred.
    for (uint32_t i = 0; result.empty(); ++i) {
        char name[1025];
        char data[1026];
        // The lengths are set anew for each value because the call overwrites them. Both buffers
        // are larger than these limits, which leaves room in data for the two NULs added below.
        uint32_t name_len = 1024, data_len = 1024, type = 0;
        if (ntregy_enum_value(key, i, name, &name_len, &type, data, &data_len) != 0) break;
        if (data_len > 1024) continue;
        data[data_len] = '\0';
        data[data_len + 1] = '\0';
        // A value is a run of NUL-terminated strings, ended by an empty one or by data_len. Only
        // its first "Path=" string is used.
        for (const char* s = data; s < data + data_len && *s != '\0'; s += std::strlen(s) + 1) {
            if (std::strncmp(s, "Path=", 5) != 0) continue;
            std::string_view dir(s + 5);
            // Makes "/srv/" and "/srv" equal. A shared root "/" becomes empty and then covers any
            // path that starts with a separator.
            if (!dir.empty() && is_sep(dir.back())) dir.remove_suffix(1);
            // The match must end at a component border: "/srv/data" covers "/srv/data" and
            // "/srv/data/x" but not "/srv/database".
            if (dir.size() <= target.size() && nt_strncasecmp(target.data(), dir.data(), dir.size()) == 0 &&
                (dir.size() == target.size() || is_sep(target[dir.size()]))) {
                // With "/srv/data" shared as "pub" on BOX, "/srv/data/x" becomes "//BOX/pub/x".
                result = "//" + computer_name() + "/" + name + std::string(target.substr(dir.size()));
            }
            break;
        }
    }
    ntregy_close_key(key);
    if (result.empty()) {
        *not_shared = true;
        errno = ENOENT;
        return -1;
    }
    if (put(out, size, result)) return 0;
    errno = ENAMETOOLONG;
    return -1;
}

}  // namespace

int fileutl_non_admin_unc_pn(const char* path, char* out, size_t size) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    bool not_shared = false;
    std::string abs;
    return share_unc(path, out, size, &not_shared, &abs);
}

int fileutl_unc_pn(const char* path, char* out, size_t size) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    bool not_shared = false;
    std::string abs;
    if (share_unc(path, out, size, &not_shared, &abs) == 0) return 0;
    // Only a path that no share covers goes on to the drive form; other failures return with the
    // errno already set.
    if (!not_shared) return -1;
    if (!fileutl_has_drive(abs.c_str())) {
        errno = ENOENT;
        return -1;
    }
    // Drops the letter and colon and puts the letter in front of "$": "C:/x" on BOX gives
    // "//BOX/C$/x".
    std::string admin = "//" + computer_name() + "/" + abs[0] + "$" + abs.substr(2);
    if (put(out, size, admin)) return 0;
    errno = ENAMETOOLONG;
    return -1;
}

// ---- Driver paths -----------------------------------------------------------------

namespace {

struct NetNames {
    char view[50];
    char kesto[50];
    size_t view_len;
    size_t kesto_len;
};

const NetNames& net_names() {
    static NetNames names;
    static std::once_flag once;
    // Read once per process, so a later change of the registry values is not noticed. call_once
    // makes other threads wait until both names are filled in.
    std::call_once(once, [] {
        auto read = [](int index, const char* def, char* buf, size_t* len) {
            uint32_t size = 50;
            // A missing or empty value falls back to the default name.
            if (ntregy_get_tavo_param(index, buf, &size, nullptr) != 0 || size == 0) strutl_cpy_buf(buf, def, 50);
            buf[49] = '\0';
            *len = std::strlen(buf);
        };
        read(NTREGY_TAVO_VIEW_NETNAME, "view", names.view, &names.view_len);
        read(NTREGY_TAVO_KESTO_NETNAME, "kesto", names.kesto, &names.kesto_len);
    });
    return names;
}

// 1 under view_netname, 2 under kesto_netname, else 0.
int net_name_kind(const char* path) {
    if (!fileutl_is_unc_pn(path)) return 0;
    const NetNames& n = net_names();
    // Skips the two leading separators of the UNC form.
    const char* host = path + 2;
    auto under = [host](const char* name, size_t len) {
        // The name must fill the whole host part: "view" matches "//view" and "//VIEW/x" but not
        // "//viewer/x". An empty name would be a prefix of every host, hence the length test.
        return len > 0 && nt_strncasecmp(host, name, len) == 0 && (host[len] == '\0' || is_sep(host[len]));
    };
    if (under(n.view, n.view_len)) return 1;
    if (under(n.kesto, n.kesto_len)) return 2;
    return 0;
}

void require_absolute(const char* path) {
    if (!fileutl_is_abspn(path)) pfm_assert_fail("FILEUTL_IS_ABSPN(pname)", __FILE__, __LINE__);
}

}  // namespace

int fileutl_is_tavo_pn(const char* path) {
    require_absolute(path);
    return net_name_kind(path) != 0 ? 1 : 0;
}

int fileutl_tavo_vwtype_pn(const char* path) {
    require_absolute(path);
    int kind = net_name_kind(path);
    // A drive letter may stand for one of the driver's devices, so only drive paths without a
    // network name go on to the object name.
    if (kind != 0 || !fileutl_has_drive(path)) return kind;
    char obj[kCandidate];
    if (fileutl_absobjpn(path, obj, sizeof(obj)) != 0) return 0;
    // The count of 13 takes in the closing backslash, so a device whose name merely begins with
    // "tavo" does not match; 16 does the same below.
    if (nt_strncasecmp(obj, "\\Device\\tavo\\", 13) == 0) return 1;
    if (nt_strncasecmp(obj, "\\Device\\au_tavo\\", 16) == 0) return 2;
    return 0;
}
