/*
 * Prepares and inspects the file system around a test. TempHome and FileSizeLimit change a setting
 * of the whole process in the constructor and restore it in the destructor, so nested objects must
 * end in reverse order. The free functions keep no state; files_below passes its list to collect,
 * which fills it by recursion.
 */
#include "lib/agentcore/test/kxagent_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kxagent_testing {

namespace {

// Uses lstat, so a symbolic link is neither listed nor followed and a cycle of links cannot trap
// the recursion. Entries that cannot be opened or examined are skipped silently.
void collect(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            collect(path, out);
        else if (S_ISREG(st.st_mode))
            out.push_back(path);
    }
    closedir(d);
}

}  // namespace

TempHome::TempHome() {
    if (const char* home = getenv("HOME")) {
        // Copied, because the setenv below may invalidate the pointer getenv returned.
        saved_ = home;
        had_ = true;
    }
    setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
    if (had_)
        setenv("HOME", saved_.c_str(), 1);
    else
        unsetenv("HOME");
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int file_mode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> files_below(const std::string& root) {
    std::vector<std::string> out;
    collect(root, out);
    return out;
}

// An empty line in the middle is kept: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

FileSizeLimit::FileSizeLimit(size_t size) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_;
    // Only the soft limit is lowered; the hard one stays, so the destructor can raise the soft
    // limit again without privilege.
    small.rlim_cur = size;
    setrlimit(RLIMIT_FSIZE, &small);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, handler_);
}

// Unlike split_lines it keeps a final empty part: "a::" gives "a" and "", and an empty line gives
// one empty field.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t sep = line.find("::", start);
        if (sep == std::string::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, sep - start));
        start = sep + 2;
    }
}

bool freeze_names(const std::string& dir) {
    // Mode bits do not stop root, hence the inode flag for it.
    if (geteuid() != 0) return chmod(dir.c_str(), 0500) == 0;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int attr = 0;
    bool frozen = ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0;
    // Added to the flags just read, so the others survive; if reading failed, nothing is written.
    attr |= FS_IMMUTABLE_FL;
    frozen = frozen && ioctl(fd, FS_IOC_SETFLAGS, &attr) == 0;
    close(fd);
    return frozen;
}

}  // namespace kxagent_testing
