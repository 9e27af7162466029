// File operations inside a view, through the stand-in driver's control socket.
#include "platform/viewfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/device.h"
#include "platform/tavod_client.h"
#include "platform/tavod_text.h"

namespace {

// The errno values of the repository statuses the agent answers for files.
struct status_errno {
    long status;
    int error;
};
constexpr status_errno k_errnos[] = {
    {1051, EPERM},        {1052, ENOENT},    {1055, EIO},     {1062, ENOMEM}, {1063, EACCES},
    {1067, EEXIST},       {1068, EXDEV},     {1070, ENOTDIR}, {1071, EISDIR}, {1072, EINVAL},
    {1077, EFBIG},        {1078, ENOSPC},    {1080, EROFS},   {1081, EMLINK}, {1083, ELOOP},
    {1084, ENAMETOOLONG}, {1085, ENOTEMPTY}, {1087, ESTALE},  {1088, EBUSY},
};

// The errno value of a refused command: the status that ends the driver's
// text as "(status <n>)", EISDIR for a directory read as a file, else EIO.
int error_of(const std::string& text) {
    static const std::string is_dir = ": is a directory";
    if (text.size() >= is_dir.size() && text.compare(text.size() - is_dir.size(), is_dir.size(), is_dir) == 0)
        return EISDIR;
    size_t at = text.rfind("(status ");
    if (at == std::string::npos) return EIO;
    char* end = nullptr;
    long status = strtol(text.c_str() + at + 8, &end, 10);
    if (end == text.c_str() + at + 8 || *end != ')') return EIO;
    for (const status_errno& e : k_errnos)
        if (e.status == status) return e.error;
    return EIO;
}

// The number after the blanks at *p, in base, moving *p past it: false when
// there is none or it does not fit T (from_chars neither wraps nor takes a
// sign for an unsigned T).
template <class T>
bool read_number(const char** p, int base, T* value) {
    while (**p == ' ' || **p == '\t' || **p == '\n') ++*p;
    auto [end, error] = std::from_chars(*p, *p + strlen(*p), *value, base);
    if (error != std::errc()) return false;
    *p = end;
    return true;
}

// One command: 0 with the reply body, or an errno value.
int ask(const std::vector<std::string>& words, std::string* reply) {
    return tavod_client::request(tavo_device_dir(), words, reply) ? 0 : error_of(*reply);
}

// The driver's view-tag directories of root types 0 and 1 (without a final
// "/"; empty when a type offers none): false when it cannot be asked.
bool view_roots(std::string dirs[2]) {
    std::string reply;
    if (ask({"dump", "root"}, &reply) != 0) return false;
    size_t start = 0;
    while (start < reply.size()) {
        size_t end = reply.find('\n', start);
        if (end == std::string::npos) end = reply.size();
        std::string_view line(reply.data() + start, end - start);
        start = end + 1;
        // "root <type> device=on dir=<quoted> suffix=<quoted>"
        if (line.size() < 7 || line.substr(0, 5) != "root " || (line[5] != '0' && line[5] != '1')) continue;
        size_t dir = line.find(" dir=");
        if (dir == std::string_view::npos) continue;
        std::string_view word = line.substr(dir + 5);
        word = word.substr(0, word.find(' '));
        std::string text;
        if (!tavod_text::unquote(word, &text)) return false;
        while (!text.empty() && text.back() == '/') text.pop_back();
        dirs[line[5] - '0'] = text;
    }
    return true;
}

// The names of path with "." and ".." applied; false when ".." climbs
// above the first name.
bool normalise(std::string_view path, std::vector<std::string>* names) {
    names->clear();
    for (const std::string& part : tavod_text::split_path(std::string(path))) {
        if (part == ".") continue;
        if (part != "..") {
            names->push_back(part);
        } else if (names->empty()) {
            return false;
        } else {
            names->pop_back();
        }
    }
    return true;
}

// The view root (view-tag directory of a root type) that path lies under;
// empty when none.
std::string root_of(const std::string& path, const std::string dirs[2]) {
    // The longer directory first: "/view/auto/vw" lies under root type 1
    // before it lies under "/view".
    int first = dirs[1].size() >= dirs[0].size() ? 1 : 0;
    for (int t : {first, 1 - first}) {
        const std::string& dir = dirs[t];
        if (!dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
            path[dir.size()] == '/')
            return dir;
    }
    return {};
}

// The path as the driver is to get it: absolute, under a view-tag directory,
// a view tag, and names that do not climb out of the view; else EINVAL (EIO
// when the driver cannot be asked).
int view_path(const char* path, std::string* out) {
    if (path == nullptr || path[0] != '/') return EINVAL;
    std::string dirs[2];
    if (!view_roots(dirs)) return EIO;
    std::string text(path);
    std::string root = root_of(text, dirs);
    if (root.empty()) return EINVAL;
    std::vector<std::string> names;
    // The view tag is the first name; ".." may not take the path above it.
    std::vector<std::string> parts = tavod_text::split_path(text.substr(root.size()));
    if (parts.empty() || parts[0] == "." || parts[0] == "..") return EINVAL;
    std::string rest;
    for (size_t i = 1; i < parts.size(); ++i) rest += "/" + parts[i];
    if (!normalise(rest, &names)) return EINVAL;
    *out = root + "/" + parts[0];
    for (const std::string& n : names) *out += "/" + n;
    return 0;
}

}  // namespace

int viewfile_copy_in(const char* local_source, const char* view_path_text, bool replace) {
    if (local_source == nullptr || local_source[0] == '\0') return EINVAL;
    // The source is checked here, so that its errno comes back as it is;
    // the driver reads it by its absolute name.
    std::string source(local_source);
    if (source[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return errno;
        source = std::string(cwd) + "/" + source;
    }
    int fd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int error = fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : (S_ISREG(st.st_mode) ? 0 : EINVAL));
    close(fd);
    if (error != 0) return error;

    std::string target;
    if ((error = view_path(view_path_text, &target)) != 0) return error;
    std::string reply;
    error = ask({"cp", source, target}, &reply);
    if (error == EEXIST && replace) {
        if ((error = ask({"rm", target}, &reply)) != 0) return error;
        error = ask({"cp", source, target}, &reply);
    }
    return error;
}

int viewfile_copy_out(const char* view_path_text, const char* local_target) {
    if (local_target == nullptr || local_target[0] == '\0') return EINVAL;
    std::string target(local_target);
    if (target[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return errno;
        target = std::string(cwd) + "/" + target;
    }
    std::string source;
    if (int error = view_path(view_path_text, &source); error != 0) return error;
    std::string reply;
    return ask({"cp-out", source, target}, &reply);
}

int viewfile_utimes(const char* view_path_text, const int64_t* times) {
    std::string target;
    if (int error = view_path(view_path_text, &target); error != 0) return error;
    std::vector<std::string> words{"touch", target};
    if (times != nullptr) {
        words.push_back(std::to_string(times[0]));
        words.push_back(std::to_string(times[1]));
    }
    std::string reply;
    return ask(words, &reply);
}

int viewfile_stat(const char* path, bool follow, viewfile_stat_t* out) {
    std::string target;
    if (int error = view_path(path, &target); error != 0) return error;
    std::string reply;
    std::vector<std::string> words{"stat"};
    if (follow) words.push_back("-L");
    words.push_back(target);
    if (int error = ask(words, &reply); error != 0) return error;
    // "<type> <mode> <size> <path>\n" then "nlink=<n> ... mtime=<n>\n": each
    // number must fit its field.
    *out = viewfile_stat_t{};
    char type[32] = {};
    int at = 0;
    if (sscanf(reply.c_str(), "%31s%n", type, &at) != 1) return EIO;
    const char* p = reply.c_str() + at;
    uint32_t mode = 0;
    uint64_t size = 0;
    if (!read_number(&p, 8, &mode) || !read_number(&p, 10, &size)) return EIO;
    std::string_view kind(type);
    out->is_dir = kind == "dir";
    out->is_link = kind == "link";
    out->is_regular = kind == "file";
    out->mode = mode;
    out->size = size;
    auto field = [&reply](const char* key, auto* value) {
        size_t at = reply.find(std::string(" ") + key + "=");
        if (at == std::string::npos) at = reply.find(std::string("\n") + key + "=");
        if (at == std::string::npos) return false;
        const char* p = reply.c_str() + at + strlen(key) + 2;
        return read_number(&p, 10, value);
    };
    if (!field("nlink", &out->nlink) || !field("mtime", &out->mtime_sec)) return EIO;
    return 0;
}

int viewfile_rename(const char* from, const char* to, bool replace) {
    std::string source, target;
    if (int error = view_path(from, &source); error != 0) return error;
    if (int error = view_path(to, &target); error != 0) return error;
    if (!replace) {
        // The agent's Rename replaces a view-private file; a caller that
        // wants no replacing is answered here.
        viewfile_stat_t st{};
        int error = viewfile_stat(target.c_str(), false, &st);
        if (error == 0) return EEXIST;
        if (error != ENOENT) return error;
    }
    std::string reply;
    return ask({"mv", source, target}, &reply);
}

int viewfile_remove(const char* path) {
    std::string target;
    if (int error = view_path(path, &target); error != 0) return error;
    std::string reply;
    return ask({"rm", target}, &reply);
}

bool viewfile_in_view(const char* path) {
    if (path == nullptr || path[0] != '/') return false;
    std::string dirs[2];
    if (!view_roots(dirs) || dirs[1].empty()) return false;
    std::vector<std::string> names;
    if (!normalise(path, &names)) return false;
    std::string text;
    for (const std::string& n : names) text += "/" + n;
    // Under type 1's directory, not only under a shorter type 0 directory
    // that holds it.
    return text.size() > dirs[1].size() + 1 && text.compare(0, dirs[1].size(), dirs[1]) == 0 &&
           text[dirs[1].size()] == '/';
}
