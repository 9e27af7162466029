// The tavo driver's devices over AF_UNIX SOCK_SEQPACKET sockets.
//
// Every open device is a device_state shared by its handle and by the calls
// running on it: closing the handle only marks it closing and wakes the
// callers through its eventfd (and its condition variable); the descriptors
// go with the last reference, so a call never touches a closed descriptor.
#include "platform/device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr char kChannelDir[] = "tavo_lpc";

void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool name_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

bool component_ok(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!name_char_ok(c)) return false;
    return true;
}

// 0 when dir is a directory of the effective user that no one else may write
// and is not a link; else the errno value.
int check_dir(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) return EACCES;
    return 0;
}

// A connected socket to the driver's socket at path: 0 and *fd, or the errno
// value (ENOENT when no driver listens there; EACCES for a stranger's driver).
int connect_device(const std::string& path, int* fd) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISSOCK(st.st_mode)) return EACCES;
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno == ECONNREFUSED ? ENOENT : errno;
        close(s);
        return e;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        close(s);
        return EACCES;
    }
    *fd = s;
    return 0;
}

struct device_state {
    bool channel = false;
    std::string path;
    int wake_fd = -1;  // readable for ever once the handle is closed

    std::mutex mu;
    bool closing = false;
    std::vector<int> idle;  // control: connections not in use by a call
    int sock = -1;          // channel: the one connection
    std::deque<std::vector<uint8_t>> pending;  // channel: requests no caller could take yet
    // Channel: one caller at a time waits on the socket, the others on turn,
    // so that a request wakes one idle driver thread, not all of them.
    bool reading = false;
    std::condition_variable turn;

    ~device_state() {
        for (int fd : idle) close(fd);
        if (sock >= 0) close(sock);
        if (wake_fd >= 0) close(wake_fd);
    }
};

struct device_object final : platform_object {
    std::shared_ptr<device_state> state;
    ~device_object() override;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<const void*, std::shared_ptr<device_state>>& registry() {
    static auto* r = new std::unordered_map<const void*, std::shared_ptr<device_state>>;  // outlives static destructors
    return *r;
}

device_object::~device_object() {
    {
        std::lock_guard<std::mutex> guard(registry_mutex());
        registry().erase(this);
    }
    std::lock_guard<std::mutex> guard(state->mu);
    state->closing = true;
    state->turn.notify_all();
    uint64_t one = 1;
    ssize_t ignored = write(state->wake_fd, &one, sizeof(one));
    (void)ignored;
}

std::shared_ptr<device_state> find_device(HANDLE handle) {
    std::lock_guard<std::mutex> guard(registry_mutex());
    auto it = registry().find(handle);
    return it == registry().end() ? nullptr : it->second;
}

// Waits until fd is readable or the handle is closed: 1 readable, 0 closed,
// -1 hang-up or error on fd.
int wait_readable(int fd, int wake_fd) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[0].revents != 0) return 0;
        if (fds[1].revents & POLLIN) return 1;
        if (fds[1].revents != 0) return -1;
    }
}

int control_call(device_state& dev, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                 DWORD* returned) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(dev.mu);
        if (dev.closing) {
            SetLastError(ECANCELED);
            return 0;
        }
        if (!dev.idle.empty()) {
            fd = dev.idle.back();
            dev.idle.pop_back();
        }
    }
    if (fd < 0 && connect_device(dev.path, &fd) != 0) {
        SetLastError(ENODEV);
        return 0;
    }
    std::vector<uint8_t> request(4 + static_cast<size_t>(in_size));
    put_u32(request.data(), code);
    if (in_size != 0) memcpy(request.data() + 4, in, in_size);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        SetLastError(ENODEV);
        return 0;
    }
    int ready = wait_readable(fd, dev.wake_fd);
    if (ready <= 0) {
        close(fd);
        SetLastError(ready == 0 ? ECANCELED : ENODEV);
        return 0;
    }
    std::vector<uint8_t> reply(4 + static_cast<size_t>(out_size));
    ssize_t n = recv(fd, reply.data(), reply.size(), MSG_TRUNC);
    if (n <= 0) {
        close(fd);
        SetLastError(n == 0 ? ENODEV : EIO);
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(dev.mu);
        if (dev.closing) close(fd);
        else dev.idle.push_back(fd);
    }
    if (n < 4) {
        SetLastError(EIO);
        return 0;
    }
    if (static_cast<size_t>(n) > reply.size()) {
        SetLastError(EMSGSIZE);
        return 0;
    }
    uint32_t error = get_u32(reply.data());
    if (error != 0) {
        SetLastError(error);
        return 0;
    }
    size_t body = static_cast<size_t>(n) - 4;
    if (body != 0) memcpy(out, reply.data() + 4, body);
    if (returned != nullptr) *returned = static_cast<DWORD>(body);
    SetLastError(0);
    return 1;
}

// Hands a queued request to a caller whose buffer holds it, or tells the
// caller the size it needs. Called with dev.mu held and a request queued.
int deliver_pending(device_state& dev, uint8_t* out, DWORD out_size, DWORD* returned) {
    std::vector<uint8_t>& front = dev.pending.front();
    if (front.size() <= out_size) {
        memcpy(out, front.data(), front.size());
        if (returned != nullptr) *returned = static_cast<DWORD>(front.size());
        dev.pending.pop_front();
        SetLastError(0);
        return 1;
    }
    uint32_t wanted = static_cast<uint32_t>(front.size());
    if (front.size() >= 4) wanted = std::max(wanted, get_u32(front.data()));
    if (out_size >= 4) put_u32(out, wanted);
    SetLastError(ERROR_MORE_DATA);
    return 0;
}

int channel_call(device_state& dev, void* out_buffer, DWORD out_size, DWORD* returned) {
    auto* out = static_cast<uint8_t*>(out_buffer);
    if (out == nullptr && out_size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (out_size >= 20 && get_u32(out + 4) != 0) {
        uint64_t header = get_u32(out + 4);
        uint64_t length = header + get_u32(out + 12);
        if (header < 20 || length > out_size) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        {
            std::lock_guard<std::mutex> guard(dev.mu);
            if (dev.closing) {
                SetLastError(ERROR_OPERATION_ABORTED);
                return 0;
            }
        }
        if (send(dev.sock, out, static_cast<size_t>(length), MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
            SetLastError(ERROR_BROKEN_PIPE);
            return 0;
        }
    }
    std::unique_lock<std::mutex> lock(dev.mu);
    for (;;) {
        if (dev.closing) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 0;
        }
        if (!dev.pending.empty()) return deliver_pending(dev, out, out_size, returned);
        if (dev.reading) {
            dev.turn.wait(lock);
            continue;
        }
        dev.reading = true;
        lock.unlock();
        int ready = wait_readable(dev.sock, dev.wake_fd);
        lock.lock();
        // Another caller takes over the socket once this one has taken its
        // request (the lock is held until then).
        dev.reading = false;
        dev.turn.notify_one();
        if (dev.closing || ready == 0) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 0;
        }
        if (ready < 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return 0;
        }
        if (!dev.pending.empty()) continue;  // a request queued before goes first
        ssize_t size = recv(dev.sock, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            SetLastError(ERROR_BROKEN_PIPE);
            return 0;
        }
        if (size == 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return 0;
        }
        // A request that fits goes straight into the caller's buffer.
        if (static_cast<size_t>(size) <= out_size) {
            if (recv(dev.sock, out, static_cast<size_t>(size), MSG_DONTWAIT) != size) {
                SetLastError(ERROR_BROKEN_PIPE);
                return 0;
            }
            if (returned != nullptr) *returned = static_cast<DWORD>(size);
            SetLastError(0);
            return 1;
        }
        std::vector<uint8_t> request(static_cast<size_t>(size));
        if (recv(dev.sock, request.data(), request.size(), MSG_DONTWAIT) != size) {
            SetLastError(ERROR_BROKEN_PIPE);
            return 0;
        }
        dev.pending.push_back(std::move(request));
        return deliver_pending(dev, out, out_size, returned);
    }
}

}  // namespace

std::string tavo_device_dir() {
    const char* env = getenv("TAVO_DEVICE_DIR");
    if (env != nullptr && env[0] != '\0') return env;
    return "/tmp/tavo-" + std::to_string(geteuid());
}

DWORD tavo_device_socket_path(const std::string& dir, const char* name, std::string* path) {
    size_t prefix = sizeof(kDevicePrefix) - 1;
    if (name == nullptr || strncmp(name, kDevicePrefix, prefix) != 0) return ERROR_INVALID_NAME;
    std::vector<std::string> parts(1);
    for (const char* p = name + prefix; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') parts.emplace_back();
        else parts.back() += *p;
    }
    for (const std::string& part : parts)
        if (!component_ok(part)) return ERROR_INVALID_NAME;
    if (parts.size() > 2 || (parts.size() == 2 && parts[0] != kChannelDir)) return ERROR_INVALID_NAME;
    std::string result = dir;
    for (const std::string& part : parts) result += "/" + part;
    if (result.size() >= sizeof(sockaddr_un::sun_path)) return ERROR_FILENAME_EXCED_RANGE;
    *path = result;
    return 0;
}

int tavo_device_dir_prepare(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return check_dir(dir);
}

HANDLE CreateDeviceFileA(const char* name, DWORD, DWORD, const OBJECT_SECURITY*, DWORD disposition, DWORD,
                         HANDLE) {
    if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir = tavo_device_dir();
    std::string path;
    DWORD bad = tavo_device_socket_path(dir, name, &path);
    if (bad != 0) {
        SetLastError(bad);
        return INVALID_HANDLE_VALUE;
    }
    int fd = -1;
    int e = check_dir(dir);
    if (e == 0) e = connect_device(path, &fd);
    if (e != 0) {
        SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_FILE_NOT_FOUND
                     : e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED
                                                 : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    auto state = std::make_shared<device_state>();
    state->path = path;
    state->channel = strncmp(name + sizeof(kDevicePrefix) - 1, kChannelDir, sizeof(kChannelDir) - 1) == 0;
    state->wake_fd = eventfd(0, EFD_CLOEXEC);
    if (state->wake_fd < 0) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (state->channel) state->sock = fd;
    else state->idle.push_back(fd);
    auto* object = new device_object;
    object->state = state;
    {
        std::lock_guard<std::mutex> guard(registry_mutex());
        registry()[object] = state;
    }
    SetLastError(0);
    return platform_handle_open(object);
}

int DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
                    void*) {
    std::shared_ptr<device_state> dev = find_device(device);
    if (dev == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (returned != nullptr) *returned = 0;
    if ((in == nullptr && in_size != 0) || (out == nullptr && out_size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dev->channel) {
        if (code != TAVO_LPC_IOCTL) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return 0;
        }
        return channel_call(*dev, out, out_size, returned);
    }
    return control_call(*dev, code, in, in_size, out, out_size, returned);
}
