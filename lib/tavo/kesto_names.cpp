// The checks of the names and paths that reach the driver, the view database
// or the file system.
#include "lib/tavo/kesto_names.h"

#include "lib/tbs/tbs_types.h"

namespace {

bool is_name_separator(char c) { return c == '/' || c == '\\'; }

// A component between separators: 0, or why it names no entry.
tbs_status_t check_name_component(std::string_view name) {
    if (name == "." || name == "..") return TBS_ST_EINVAL;
    return name.size() > KESTO_NAME_MAX ? TBS_ST_ENAMETOOLONG : 0;
}

}  // namespace

tbs_status_t kesto_check_name(std::string_view name) {
    if (name.empty()) return TBS_ST_EINVAL;
    for (char c : name)
        if (c == '\0' || is_name_separator(c)) return TBS_ST_EINVAL;
    return check_name_component(name);
}

tbs_status_t kesto_check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return TBS_ST_EINVAL;
    // A component that is no name is named before one that is too long: it
    // says more.
    tbs_status_t status = path.size() >= TBS_MAX_PNAME ? TBS_ST_ENAMETOOLONG : 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !is_name_separator(path[end])) ++end;
        const tbs_status_t why = check_name_component(path.substr(start, end - start));
        if (why == TBS_ST_EINVAL) return why;
        if (why != 0) status = why;
        start = end + 1;
    }
    return status;
}

tbs_status_t kesto_check_absolute_path(std::string_view path) {
    if (path.empty() || !is_name_separator(path.front())) return TBS_ST_EINVAL;
    if (path.find_first_not_of("/\\") == std::string_view::npos) return TBS_ST_EINVAL;
    return kesto_check_path(path);
}

tbs_status_t kesto_check_place(std::string_view path) {
    const tbs_status_t status = kesto_check_absolute_path(path);
    if (status == TBS_ST_EINVAL) return status;
    if (path.find('\\') != std::string_view::npos || path.find("//") != std::string_view::npos || path.back() == '/')
        return TBS_ST_EINVAL;
    return status;
}

std::string_view kesto_whole_text(const char* field, size_t size) {
    while (size > 0 && field[size - 1] == '\0') --size;
    return std::string_view(field, size);
}
