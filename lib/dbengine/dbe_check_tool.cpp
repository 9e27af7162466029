// recdb_check: the consistency checker as a program, for people repairing a
// view's database.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_int.h"

namespace {

constexpr const char* kUsage =
    "usage: recdb_check <dictionary> <database directory>\n"
    "  Checks the database that the dictionary (a .dbd file) describes and whose\n"
    "  files lie in the directory, without changing it (no automatic recovery).\n"
    "  Exit status: 0 consistent, 1 damaged, 2 usage error or not readable.\n";

void print_error(int status, const char* text) {
    std::fprintf(stderr, "recdb_check: engine status %d: %s\n", status, text);
}

// Whether a file can be opened for reading; else says why.
bool readable_file(const std::string& path, const char* what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "recdb_check: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

// Whether a directory can be read; else says why. The files of a directory
// that cannot be read would look like a damaged database.
bool readable_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "recdb_check: cannot read the directory %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    ::closedir(d);
    return true;
}

}  // namespace

int dbe_check_main(int argc, char** argv) {
    if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string dict = argv[1];
    const std::string dir = argv[2];
    const std::string suffix = ".dbd";
    if (dict.size() > suffix.size() && dict.compare(dict.size() - suffix.size(), suffix.size(), suffix) == 0) {
        dict.resize(dict.size() - suffix.size());
    }
    const size_t slash = dict.rfind('/');
    // A bare file name lies in the current directory: "./", with its separator.
    const std::string dict_dir = slash == std::string::npos ? "./" : dict.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? dict : dict.substr(slash + 1);
    if (name.empty() || name.size() > size_t(DBE_DB_NAME_LEN) || name.find(';') != std::string::npos ||
        dir.find(';') != std::string::npos || dict_dir.find(';') != std::string::npos) {
        std::fprintf(stderr, "recdb_check: \"%s\" is no database name of at most %d characters\n", name.c_str(),
                     int(DBE_DB_NAME_LEN));
        return 2;
    }
    if (!readable_file(dict_dir + name + ".dbd", "no dictionary") || !readable_dir(dir)) {
        return 2;
    }
    // The dictionary's directory and the database's directory are given
    // here, not by the environment.
    ::unsetenv("DBWDIR");
    ::setenv("DBFPATH", dir.c_str(), 1);
    d_errhook(print_error, nullptr);
    d_on_opt(DB_OPT_READ_ONLY, nullptr);
    if (d_dictdir(dict_dir.c_str(), nullptr) != DB_OKAY ||
        // Mode "c": no recovery, nothing written.
        d_open(name.c_str(), "c", nullptr) != DB_OKAY) {
        std::fprintf(stderr, "recdb_check: cannot open %s%s.dbd with the files in %s\n", dict_dir.c_str(), name.c_str(),
                     dir.c_str());
        return 2;
    }
    std::vector<dbe_check_problem> problems;
    const int rc = dbe_check(nullptr, CURR_DB, &problems);
    d_close(nullptr);
    if (rc != DB_OKAY) {
        std::fprintf(stderr, "recdb_check: the check could not run (status %d)\n", rc);
        return 2;
    }
    for (const dbe_check_problem& p : problems) {
        std::printf("%s: %s @ %lld: %s\n", dbe_damage_name(p.kind), p.file.c_str(), static_cast<long long>(p.where),
                    p.text.c_str());
    }
    if (problems.empty()) {
        std::printf("%s: consistent\n", name.c_str());
        return 0;
    }
    std::printf("%s: %zu problem%s\n", name.c_str(), problems.size(), problems.size() == 1 ? "" : "s");
    return 1;
}
