// Glob: command-line words with wildcards expanded into existing file names.
#include "lib/ks/sys/wild_glob.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/str/wild.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/thread/stg.h"

namespace {

const size_t k_compiled_size = 4096;
const size_t k_max_names = 4095;
const size_t k_path_size = 1024;

bool glob_is_sep(char c) { return c == '/' || c == '\\'; }

// One word's expansion, shared by the whole recursion of walk: out gathers paths in the order
// found, and a nonzero status makes further calls return at once.
struct glob_state {
    std::vector<std::string> out;
    int status = 0;
};

// The words of text: blanks, tabs and newlines separate them unless quoted;
// quotes stay in the word; "^" protects the next character (and stays, for
// the pattern compiler).
std::vector<std::string> split(const char* text, bool split_words) {
    std::vector<std::string> words;
    if (!split_words) {
        words.emplace_back(text);
        return words;
    }
    std::string word;
    bool have = false;
    char quote = '\0';
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        // Tested before the quotes, so ^" neither opens nor closes one, and "a^ b" stays a single
        // word. A "^" that ends the text is taken as an ordinary character.
        if (c == '^' && p[1] != '\0') {
            word += c;
            word += *++p;
            have = true;
            continue;
        }
        if (quote != '\0') {
            word += c;
            if (c == quote) quote = '\0';
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (have) words.push_back(word);
            word.clear();
            have = false;
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        word += c;
        have = true;
    }
    if (have) words.push_back(word);
    return words;
}

// "~" or "~user" at the front replaced by the home directory; false when
// there is no such user.
bool expand_home(std::string& word) {
    if (word.empty() || word[0] != '~') return true;
    // For "~bob/x*" end stops at 4: the user is "bob", and "/x*" is put back after the home
    // directory. A bare "~" leaves the user empty, which means the login name.
    size_t end = 1;
    while (end < word.size() && !glob_is_sep(word[end])) ++end;
    std::string user = word.substr(1, end - 1);
    if (user.empty()) {
        const char* me = sysutl_myloginname();
        if (me == nullptr) return false;
        user = me;
    }
    char home[k_path_size];
    if (!sysutl_get_homedir(user.c_str(), sizeof(home), home)) return false;
    word = home + word.substr(end);
    return true;
}

std::string glob_join(const std::string& dir, const std::string& name) {
    // "." is dropped so that names found from the current directory read "a.c", not "./a.c".
    if (dir.empty() || dir == ".") return name;
    if (glob_is_sep(dir.back())) return dir + name;
    return dir + "/" + name;
}

// A directory that is not reached through a link: "..." does not follow
// links, so a loop of links cannot make the walk endless.
bool is_real_dir(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of dir that match the compiled component, sorted by unsigned
// bytes; false when the directory cannot be read. status: -3 past the limit.
bool list_dir(const std::string& dir, const char* compiled, bool dot_pattern, std::vector<std::string>& names,
              int* status) {
    fileutl_dir_t* d = fileutl_opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return false;
    fileutl_dirent_t entry;
    fileutl_dirent_t* got = nullptr;
    while (fileutl_readdir_r(d, 1, &entry, &got) == 0 && got != nullptr) {
        const char* name = got->d_name;
        // Without this the "..." walk, which lists with no pattern, would follow "." and ".." and
        // never end. Names such as ".profile" pass here and are left to the pattern.
        if (!dot_pattern && (std::strcmp(name, ".") == 0 || std::strncmp(name, "..", 2) == 0)) continue;
        if (compiled != nullptr && !wild_match(compiled, name, 1)) continue;
        // Counted for one directory, not the whole expansion: the 4095th name is kept, the 4096th
        // ends the listing with the limit status.
        if (names.size() >= k_max_names) {
            *status = WILD_GLOB_LIMIT;
            break;
        }
        names.emplace_back(name);
    }
    fileutl_closedir(d);
    // char_traits<char> compares as unsigned bytes.
    std::sort(names.begin(), names.end());
    return true;
}

// Walks components[i..] from dir; top: failures to read are the caller's.
void walk(const std::string& dir, const std::vector<std::string>& comps, size_t i, bool top, glob_state& st) {
    if (st.status != 0) return;
    while (i < comps.size() && comps[i].empty()) ++i;
    if (i >= comps.size()) return;
    bool last = i + 1 >= comps.size();
    const std::string& comp = comps[i];
    if (comp == "...") {
        // Here, and in every subdirectory at every depth.
        if (last) {
            if (!dir.empty()) st.out.push_back(dir);
        } else {
            walk(dir, comps, i + 1, top, st);
        }
        std::vector<std::string> subdirs;
        int status = 0;
        if (!list_dir(dir, nullptr, false, subdirs, &status)) {
            if (top) st.status = WILD_GLOB_NO_START;
            return;
        }
        // No return is needed: with the status set, each walk call below ends at its first test.
        if (status != 0) st.status = status;
        for (const std::string& name : subdirs) {
            std::string path = glob_join(dir, name);
            // Passing i unchanged keeps "..." in force at the next depth; top is false, so an
            // unreadable subdirectory is skipped instead of failing the word.
            if (is_real_dir(path)) walk(path, comps, i, false, st);
        }
        return;
    }
    char compiled[k_compiled_size];
    int wild = 0;
    int n = wild_compile_pattern(comp.c_str(), sizeof(compiled), compiled, &wild);
    if (n < 0) {
        st.status = n == -1 ? WILD_GLOB_SYNTAX : WILD_GLOB_LIMIT;
        return;
    }
    if (!wild) {
        std::string path = glob_join(dir, comp);
        if (last) {
            if (fileutl_exists(path.c_str())) st.out.push_back(path);
        } else {
            walk(path, comps, i + 1, false, st);
        }
        return;
    }
    std::vector<std::string> names;
    int status = 0;
    if (!list_dir(dir, compiled, comp[0] == '.', names, &status)) {
        if (top) st.status = WILD_GLOB_NO_START;
        return;
    }
    if (status != 0) {
        st.status = status;
        return;
    }
    for (const std::string& name : names) {
        std::string path = glob_join(dir, name);
        // With more components to come, names that are not directories drop out. is_dir follows
        // links, so a wildcard can lead through a linked directory where "..." would not.
        if (last) {
            st.out.push_back(path);
        } else if (is_dir(path)) {
            walk(path, comps, i + 1, false, st);
        }
    }
}

std::vector<std::string> components(const std::string& rest) {
    std::vector<std::string> comps;
    std::string comp;
    for (char c : rest) {
        if (glob_is_sep(c)) {
            comps.push_back(comp);
            comp.clear();
        } else {
            comp += c;
        }
    }
    comps.push_back(comp);
    return comps;
}

void glob_append_name(std::string& result, const std::string& name, bool quote_it) {
    if (!result.empty()) result += ' ';
    // Words copied from the text come with quote_it false, because they still carry their own
    // quotes. A found name my "a".c becomes "my \"a\".c".
    bool blank = quote_it && name.find_first_of(" \t\n\r\v\f") != std::string::npos;
    if (!blank) {
        result += name;
        return;
    }
    result += '"';
    for (char c : name) {
        if (c == '"') result += '\\';
        result += c;
    }
    result += '"';
}

}  // namespace

// Takes each word through home expansion, a trial compile that only tells whether it has
// wildcards, and walk. Output collects in a local string, so an error in a late word discards what
// earlier words gave and leaves *result null.
int wild_glob_ext(const char* text, const char* directory, const char* root, int split_words, char** result) {
    *result = nullptr;
    if (text == nullptr) text = "";
    std::string out;
    for (std::string word : split(text, split_words != 0)) {
        if (!expand_home(word)) return WILD_GLOB_NO_HOME;
        if (word[0] == '"' || word[0] == '\'') {
            glob_append_name(out, word, false);
            continue;
        }
        char compiled[k_compiled_size];
        int wild = 0;
        int n = wild_compile_pattern(word.c_str(), sizeof(compiled), compiled, &wild);
        if (n == -1) return WILD_GLOB_SYNTAX;
        if (n < 0) return WILD_GLOB_LIMIT;
        if (!wild) {
            glob_append_name(out, word, false);
            continue;
        }
        std::string start;
        std::string rest;
        if (glob_is_sep(word[0])) {
            char r[k_path_size];
            char tail[k_path_size];
            // Checked after home expansion; at most 1023 characters pass, which leaves room for
            // the terminator.
            if (word.size() >= sizeof(tail)) return WILD_GLOB_LIMIT;
            fileutl_root_split(word.c_str(), sizeof(r), r, sizeof(tail), tail);
            start = root != nullptr ? root : r;
            rest = tail;
        } else {
            start = directory != nullptr ? directory : ".";
            rest = word;
        }
        glob_state st;
        walk(start, components(rest), 0, true, st);
        if (st.status != 0) return st.status;
        // Judged for each word: in "*.c *.zz", a lack of .zz files fails the call even when .c
        // files exist.
        if (st.out.empty()) return WILD_GLOB_NO_MATCH;
        for (const std::string& name : st.out) glob_append_name(out, name, true);
    }
    *result = stg_strdup(out.c_str());
    return *result != nullptr ? 0 : WILD_GLOB_LIMIT;
}

int wild_glob(const char* text, const char* directory, char** result) {
    return wild_glob_ext(text, directory, nullptr, 1, result);
}

// Blanks belong to the pattern here, so "my *.c" is one word; a found name with white space is
// still quoted in the result.
int wild_glob_single(const char* text, const char* directory, char** result) {
    return wild_glob_ext(text, directory, nullptr, 0, result);
}
