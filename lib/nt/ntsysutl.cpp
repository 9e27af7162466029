// Small file, volume and system services of the NT helper library.
#include "lib/nt/ntsysutl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "lib/nt/ntfile.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "platform/errtext.h"
#include "platform/volume.h"

namespace {

constexpr const char* kNoDescription = "No additional description available for this system error.";

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Copies n bytes of text and a terminator when they fit size.
bool put(char* buf, size_t size, const char* text, size_t n) {
    // Nothing is written on a refusal. The terminator counts towards size, so the one-character
    // root "/" needs a buffer of 2.
    if (buf == nullptr || n + 1 > size) return false;
    memcpy(buf, text, n);
    buf[n] = '\0';
    return true;
}

// The nearest existing directory entry at or above path (an absolute or
// relative path): the volume of a path that does not exist yet is that of its
// nearest existing parent, as the root of a drive is on Windows.
bool nearest_existing(const char* path, std::string& out) {
    std::string p(path);
    struct stat st {};
    // Each pass cuts the last component: with only "/a" present, "/a/b/c" is tried as "/a/b/c",
    // "/a/b" and "/a". An empty path skips the loop and ends at "/".
    while (!p.empty()) {
        if (nt_stat(p.c_str(), &st) == 0) {
            out = p;
            return true;
        }
        size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) {
            // A relative path with no slash left lies in the current directory, so that is the
            // last candidate.
            p = ".";
            if (nt_stat(p.c_str(), &st) == 0) {
                out = p;
                return true;
            }
            return false;
        }
        p.resize(slash == 0 ? 1 : slash);
        // Cutting "/" again would yield "/" forever, so the loop ends here and the root is checked
        // below.
        if (p == "/") break;
    }
    if (nt_stat("/", &st) != 0) return false;
    out = "/";
    return true;
}

// The full path of path, at most max characters.
bool sysutl_full_path(const char* path, size_t max, std::string& out) {
    if (path == nullptr) return false;
    char buf[PATH_MAX];
    if (nt_get_full_path(path, buf, sizeof(buf)) != 0) return false;
    // max does not count the terminator.
    if (strlen(buf) > max) {
        errno = ENAMETOOLONG;
        return false;
    }
    out = buf;
    return true;
}

// Only the owner's write bit decides: mode 0464 counts as read-only although the group may write.
int is_readonly_mode(mode_t mode) { return (mode & S_IWUSR) == 0 ? 1 : 0; }

// -1 means not determined yet; once 0 or 1 is stored, it stays for the life of the process.
std::atomic<int> g_terminal_services{-1};

}  // namespace

// Returns buffer itself, which holds a terminated text whenever size is not zero.
char* nt_error_text(unsigned long code, int source, size_t size, char* buffer) {
    if (buffer == nullptr || size == 0) return buffer;
    DWORD n = 0;
    // The network and NT-status tables are resource libraries of Windows that
    // this system does not have: only the system table answers here.
    bool system_table = source == NT_ERRTEXT_ANY;
    // A size beyond 32 bits would be truncated by the cast below, so such a call gets the fallback
    // text instead.
    if (system_table && size <= 0xffffffffu)
        n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buffer, static_cast<DWORD>(size), nullptr);
    if (n > 0) {
        // System messages may end in CR LF. The LF has to go first, because only then is the CR
        // the last character; n is tested again since it may have dropped to 0.
        if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
        if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
        return buffer;
    }
    // The code is printed as a signed int, so 0x80070005 appears as -2147024891. A small buffer
    // cuts the text but still gets its terminator.
    int len = snprintf(buffer, size, "Error %d: %s", static_cast<int>(code), kNoDescription);
    if (len < 0) snprintf(buffer, size, "%s", kNoDescription);
    return buffer;
}

// Splits an absolute path into root and rest, returning 0 or -1: "C:\dir\f" gives "C:\" and
// "dir\f", "/usr/lib" gives "/" and "usr/lib". Relative paths and "C:f" give -1. On -1 root may
// already have been written, when only rest did not fit.
int nt_split_root(const char* path, char* root, size_t root_size, char* rest, size_t rest_size) {
    if (path == nullptr || path[0] == '\0') return -1;
    if (static_cast<unsigned char>(path[0]) >= 0x80 && MB_CUR_MAX > 1) {
        // A path that begins with a multibyte character has no root.
        std::mbstate_t state{};
        size_t lead = std::mbrlen(path, strlen(path), &state);
        if (lead != static_cast<size_t>(-1) && lead != static_cast<size_t>(-2) && lead > 1) return -1;
    }

    // This test must come before the single-separator one, which would otherwise take a share path
    // for a path below "/".
    if (is_sep(path[0]) && is_sep(path[1])) {
        // \\server\share[\rest]
        const char* server = path + 2;
        const char* p = server;
        while (*p != '\0' && !is_sep(*p)) ++p;
        if (p == server || *p == '\0') return -1;
        const char* share = p + 1;
        p = share;
        while (*p != '\0' && !is_sep(*p)) ++p;
        if (p == share) return -1;
        size_t head = static_cast<size_t>(p - path);
        // Room for the added slash and the terminator: "\\srv\share" has a head of 11 and needs 13
        // bytes. The root ends in '/' whichever separator the path uses.
        if (head + 2 > root_size || root == nullptr) return -1;
        memcpy(root, path, head);
        root[head] = '/';
        root[head + 1] = '\0';
        // Only one separator is skipped; further ones stay at the start of rest.
        const char* tail = *p == '\0' ? p : p + 1;
        return put(rest, rest_size, tail, strlen(tail)) ? 0 : -1;
    }
    if (is_sep(path[0])) {
        if (!put(root, root_size, "/", 1)) return -1;
        return put(rest, rest_size, path + 1, strlen(path + 1)) ? 0 : -1;
    }
    if (path[1] == ':' && is_sep(path[2])) {
        if (!put(root, root_size, path, 3)) return -1;
        return put(rest, rest_size, path + 3, strlen(path + 3)) ? 0 : -1;
    }
    return -1;
}

// Returns 1 on success and 0 on failure. A file whose owner cannot write is left as it is,
// including any group or other write bits.
int nt_set_readonly(const char* path) {
    struct stat st {};
    if (path == nullptr || nt_stat(path, &st) != 0) return 0;
    if (is_readonly_mode(st.st_mode)) return 1;
    return nt_chmod(path, static_cast<int>(st.st_mode & 07777 & ~0222)) == 0 ? 1 : 0;
}

int nt_clear_readonly(const char* path) {
    struct stat st {};
    if (path == nullptr || nt_stat(path, &st) != 0) return 0;
    if (!is_readonly_mode(st.st_mode)) return 1;
    // Only the owner's bit comes back, so setting and then clearing does not restore every mode:
    // 0664 becomes 0444, then 0644.
    return nt_chmod(path, static_cast<int>((st.st_mode & 07777) | S_IWUSR)) == 0 ? 1 : 0;
}

// No attribute is stored; the result only tells whether the path could be examined.
int nt_set_archive(const char* path) {
    struct stat st {};
    return path != nullptr && nt_stat(path, &st) == 0 ? 1 : 0;
}

int nt_set_hidden(const char* path) {
    struct stat st {};
    return path != nullptr && nt_stat(path, &st) == 0 ? 1 : 0;
}

int nt_is_readonly(const char* path) {
    struct stat st {};
    // A path that cannot be examined counts as read-only, so 1 does not prove that the file
    // exists.
    if (path == nullptr || nt_stat(path, &st) != 0) return 1;
    return is_readonly_mode(st.st_mode);
}

int nt_get_drive_type(const char* /*path*/, int* type) {
    if (type != nullptr) *type = 0;
    return -1;
}

// An unrecognised file system is a success with NT_FS_OTHER. When the volume query fails, *type is
// also NT_FS_OTHER but the result is -1; when the full path fails, *type is untouched.
int nt_get_fs_type(const char* path, int* type) {
    std::string full;
    if (!sysutl_full_path(path, 1023, full)) return -1;
    std::string volume;
    char name[32];
    if (!nearest_existing(full.c_str(), volume) ||
        !GetVolumeInformationA(volume.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, sizeof(name))) {
        if (type != nullptr) *type = NT_FS_OTHER;
        return -1;
    }
    int kind = NT_FS_OTHER;
    if (strcmp(name, "NTFS") == 0)
        kind = NT_FS_NTFS;
    else if (strcmp(name, "FAT") == 0 || strcmp(name, "FAT32") == 0)
        kind = NT_FS_FAT;
    else if (strcmp(name, "HPFS") == 0)
        kind = NT_FS_HPFS;
    else if (strcmp(name, "CDFS") == 0)
        kind = NT_FS_CDFS;
    if (type != nullptr) *type = kind;
    return 0;
}

// On failure *flag keeps its old value, so callers must check the result first.
int nt_has_persistent_acls(const char* path, int* flag) {
    std::string full;
    if (!sysutl_full_path(path, 259, full)) return -1;
    std::string volume;
    DWORD flags = 0;
    if (!nearest_existing(full.c_str(), volume) ||
        !GetVolumeInformationA(volume.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
        return -1;
    if (flag != nullptr) *flag = (flags & FILE_PERSISTENT_ACLS) != 0 ? 1 : 0;
    return 0;
}

// Returns 0 or an errno value. A file that is not a recognised image is no error: it gives 0 with
// *flag 0.
int nt_is_gui_image(const char* path, int* flag) {
    if (flag != nullptr) *flag = 0;
    int fd = nt_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // Closes the file on every return below. The errno being returned is read before the
    // destructor runs, so closing cannot change it.
    struct fd_closer {
        int fd;
        ~fd_closer() { nt_close(fd); }
    } closer{fd};

    unsigned char dos[64];
    ssize_t n = pread(fd, dos, sizeof(dos), 0);
    if (n < 0) return errno;
    if (n != static_cast<ssize_t>(sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z') return 0;

    // The header's offset is stored little-endian; assembling it by bytes avoids any dependence on
    // host byte order or alignment. Bytes 80 00 00 00 give 128.
    uint32_t offset = static_cast<uint32_t>(dos[60]) | (static_cast<uint32_t>(dos[61]) << 8) |
                      (static_cast<uint32_t>(dos[62]) << 16) | (static_cast<uint32_t>(dos[63]) << 24);
    unsigned char sig[4];
    n = pread(fd, sig, sizeof(sig), static_cast<off_t>(offset));
    if (n < 0) return errno;
    if (n != static_cast<ssize_t>(sizeof(sig))) return 0;
    uint32_t signature = static_cast<uint32_t>(sig[0]) | (static_cast<uint32_t>(sig[1]) << 8) |
                         (static_cast<uint32_t>(sig[2]) << 16) | (static_cast<uint32_t>(sig[3]) << 24);
    if (signature == 0x00004550u) {
        // File header (20 bytes), then the optional header, whose subsystem
        // word is at offset 68 in both the 32-bit and the 64-bit layout.
        unsigned char headers[20 + 224];
        // The 4 signature bytes are skipped. A file that ends within these 244 bytes is reported
        // as EINVAL, not as a non-GUI image.
        n = pread(fd, headers, sizeof(headers), static_cast<off_t>(offset) + 4);
        if (n < 0) return errno;
        if (n != static_cast<ssize_t>(sizeof(headers))) return EINVAL;
        unsigned subsystem = headers[20 + 68] | (headers[20 + 69] << 8);
        // Subsystem 2 is the Windows GUI; a console program has 3 and gives 0.
        if (flag != nullptr) *flag = subsystem == 2 ? 1 : 0;
        return 0;
    }
    // NE and LE images carry a two-byte signature; the bytes after it are
    // the linker's version, not part of the mark.
    uint32_t word = signature & 0xffffu;
    // The marks read as little-endian words: 'N' is 0x4E and 'E' 0x45, hence 0x454E. These formats
    // count as GUI without a look at a subsystem.
    if (word == 0x454Eu || word == 0x454Cu) {
        if (flag != nullptr) *flag = 1;
    }
    return 0;
}

int nt_get_share_path(const char* /*share*/, char* /*buffer*/, size_t /*size*/) { return ENOENT; }

// Unlike its neighbour above, this returns a Win32 code rather than an errno value.
int nt_dos_device_path(const char* /*device_path*/, char** out) {
    if (out != nullptr) *out = nullptr;
    return ERROR_PATH_NOT_FOUND;
}

// The answer is worked out once under the library lock and then served from the atomic without
// locking.
int nt_is_terminal_services() {
    int answer = g_terminal_services.load(std::memory_order_acquire);
    if (answer >= 0) return answer;
    nt_lib_lock();
    // Another thread may have stored the answer while this one waited for the lock.
    answer = g_terminal_services.load(std::memory_order_acquire);
    if (answer < 0) {
        answer = 0;
        if ((nt_get_platform() & NT_PLATFORM_NT5_ON) != 0) {
            answer = 1;
        } else {
            char suite[1024] = {};
            // ntregy_get_value adds a NUL after the returned bytes of a multi-string, so the size
            // passed must be smaller than the buffer.
            uint32_t size = sizeof(suite) - 2;
            HKEY key = nullptr;
            if (ntregy_get_value(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions",
                                 "ProductSuite", suite, &size, &key) == 0) {
                // Only a success hands back an open key. A failed read leaves the answer at 0,
                // which is cached as well.
                ntregy_close_key(key);
                // Steps over each string and its NUL: in "Enterprise", "Terminal Server" the
                // second starts at offset 11. An empty string or the end of the data stops the
                // walk.
                for (const char* item = suite; item < suite + size && *item != '\0'; item += strlen(item) + 1)
                    if (strcmp(item, "Terminal Server") == 0) answer = 1;
            }
        }
        g_terminal_services.store(answer, std::memory_order_release);
    }
    nt_lib_unlock();
    return answer;
}

int nt_is_client_network() { return 0; }

// The result is always null, so callers need a path that works without the module.
void* nt_load_resource_dll(void* /*module*/, int /*debug*/) { return nullptr; }

int nt_get_resource_clsid(const char* /*program_id*/, char* /*out*/) { return -1; }

unsigned long nt_get_driver_control_code() { return 0x96EE0; }

void nt_thread_rec_destroy_hook() {}
