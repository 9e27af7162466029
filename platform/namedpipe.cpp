// Named pipes over AF_UNIX stream sockets (see namedpipe.h for the rules).
#include "platform/namedpipe.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ownplace.h"

namespace {

constexpr char kPrefix[] = "\\\\.\\pipe\\";
// How often a flush looks whether the other end has read everything: the
// socket reports no event for an emptied send queue.
constexpr int kFlushPollMs = 2;

DWORD error_of_errno(int e) {
    switch (e) {
    case ELOOP: return ERROR_ACCESS_DENIED;
    case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
    case ECONNREFUSED:
    case EAGAIN: return ERROR_PIPE_BUSY;
    case EPIPE:
    case ECONNRESET: return ERROR_NO_DATA;
    default: return win_error_of_errno(e, ERROR_GEN_FAILURE);
    }
}

bool valid_component(std::string_view c) {
    if (c.empty() || c == "." || c == "..") return false;
    return std::all_of(c.begin(), c.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
               ch == '_' || ch == '-';
    });
}

// The directory must be the effective user's own, a real directory (not a
// link) that nobody else may enter; made 0700 when create is set.
DWORD check_private_dir(const std::string& dir, bool create) {
    if (create && mkdir(dir.c_str(), 0700) == 0) chmod(dir.c_str(), 0700);  // whatever the umask left
    const int error = place_check(dir, k_place_private_dir);
    if (error == 0) return 0;
    return error == ENOENT ? ERROR_PATH_NOT_FOUND : error == EACCES ? ERROR_ACCESS_DENIED : error_of_errno(error);
}

// Server names of this process: one instance per name.
std::mutex g_names_mutex;
std::set<std::string>& live_names() {
    static auto* names = new std::set<std::string>;  // outlives static destructors
    return *names;
}

struct pipe_op;

struct pipe_core {
    std::mutex mu;
    bool server = false;
    bool overlapped = false;
    bool can_read = false;
    bool can_write = false;
    std::string path;  // server: the socket file, unlinked at close
    std::string dir;   // server: the directory below the root, or empty
    dev_t dev = 0;
    ino_t ino = 0;
    int listen_fd = -1;
    int fd = -1;
    bool read_broken = false;
    bool write_broken = false;
    // The message being read: header bytes so far, bytes still in the
    // socket, bytes read but not handed out yet.
    uint8_t header[4] = {};
    uint32_t header_have = 0;
    bool in_message = false;
    uint32_t message_left = 0;
    std::string staged;
    size_t staged_off = 0;
    std::shared_ptr<pipe_op> op;  // the overlapped operation in progress
    std::mutex write_mu;          // one message at a time
    platform_event_ref abort_event;
    // When the other end last took bytes of what was written, and what the
    // connection held for it when last looked (SIOCOUTQ): a reader that is
    // slow is told from one that takes nothing.
    std::mutex taken_mu;
    std::chrono::steady_clock::time_point taken_at;
    int queued_seen = 0;

    void close_fds() {
        if (listen_fd >= 0) close(listen_fd);
        if (fd >= 0) close(fd);
        listen_fd = fd = -1;
    }
    ~pipe_core() { close_fds(); }
};

enum class step { pending, done };

struct pipe_op final : platform_overlapped_io {
    std::shared_ptr<pipe_core> core;
    bool connect = false;
    // A connect waits on the listening socket, which a dropped foreign peer
    // replaces (under the core's mutex) while the waits read it.
    std::atomic<int> fd{-1};
    OVERLAPPED* overlapped = nullptr;
    char* buffer = nullptr;
    DWORD size = 0;
    platform_event_ref event;

    int io_fd() const override { return fd; }
    short io_events() const override { return POLLIN; }
    void io_progress() override;
};

void note_taken(pipe_core& core) {
    std::lock_guard<std::mutex> hold(core.taken_mu);
    core.taken_at = std::chrono::steady_clock::now();
}

// What the connection holds for the other end, in *queued; less than when
// last looked means the other end took bytes. False when it cannot be told.
bool note_queued(pipe_core& core, int fd, int* queued) {
    if (ioctl(fd, SIOCOUTQ, queued) != 0) return false;
    std::lock_guard<std::mutex> hold(core.taken_mu);
    if (*queued < core.queued_seen) core.taken_at = std::chrono::steady_clock::now();
    core.queued_seen = *queued;
    return true;
}

// Stores the result, detaches the operation and signals its event (core mu held).
void finish_op(pipe_core& core, DWORD error, DWORD bytes) {
    std::shared_ptr<pipe_op> op = std::move(core.op);
    op->overlapped->InternalHigh = bytes;
    op->overlapped->Internal = error;
    platform_event_detach(op->event, op.get());
    platform_event_set(op->event);
}

sockaddr_un address_of(const std::string& path);
bool listener_alive(const std::string& path);

// A bound, listening socket on the core's file (replacing a file of our own
// that is there): 0 or the error. The backlog holds one client: a connect
// that finds it full is refused at once (busy).
DWORD open_listener(pipe_core& core) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return error_of_errno(errno);
    sockaddr_un addr = address_of(core.path);
    struct stat st;
    for (int attempt = 0;; ++attempt) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        int err = errno;
        // A socket file nobody listens on is left over from a process that
        // died, or is our own one being replaced; anything else keeps its name.
        if (err == EADDRINUSE && attempt == 0 && lstat(core.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == geteuid() &&
            ((st.st_dev == core.dev && st.st_ino == core.ino) || !listener_alive(core.path))) {
            unlink(core.path.c_str());
            continue;
        }
        close(fd);
        return err == EADDRINUSE ? ERROR_PIPE_BUSY : error_of_errno(err);
    }
    if (chmod(core.path.c_str(), 0600) != 0 || listen(fd, 0) != 0 || lstat(core.path.c_str(), &st) != 0) {
        DWORD error = error_of_errno(errno);
        unlink(core.path.c_str());
        close(fd);
        return error;
    }
    core.dev = st.st_dev;
    core.ino = st.st_ino;
    core.listen_fd = fd;
    return 0;
}

// Takes a waiting client of the effective user; peers of anybody else are
// dropped. Clients beyond the one taken must find the instance busy, never be
// let in and then reset: so the listening socket first stops taking new
// connections (they are refused: busy), then the one queued client is
// accepted, and the socket is closed with nobody else queued on it.
bool try_accept(pipe_core& core) {
    while (core.listen_fd >= 0) {
        pollfd waiting{core.listen_fd, POLLIN, 0};
        if (poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) return false;
        shutdown(core.listen_fd, SHUT_RD);
        int fd;
        do {
            fd = accept4(core.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 && place_check_peer(fd) == 0) {
            core.fd = fd;
            close(core.listen_fd);
            core.listen_fd = -1;
            // A connect in progress waited on the listening socket: it is done.
            if (core.op && core.op->connect) finish_op(core, 0, 0);
            return true;
        }
        if (fd >= 0) close(fd);
        // The socket takes nobody any more: listen anew on the same name.
        close(core.listen_fd);
        core.listen_fd = -1;
        if (open_listener(core) != 0) return false;
        if (core.op && core.op->connect) core.op->fd = core.listen_fd;
    }
    return false;
}

// Moves the next message (or its next part) into buffer without blocking.
// Pending, or done with *error and *bytes.
step try_read(pipe_core& core, char* buffer, DWORD size, DWORD* error, DWORD* bytes) {
    *bytes = 0;
    auto broken = [&] {
        core.read_broken = true;
        core.in_message = false;
        core.header_have = 0;
        core.staged.clear();
        core.staged_off = 0;
        *error = ERROR_BROKEN_PIPE;
        return step::done;
    };
    if (core.read_broken) return broken();
    while (!core.in_message) {
        ssize_t n = recv(core.fd, core.header + core.header_have, sizeof core.header - core.header_have, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return step::pending;
        if (n <= 0) return broken();  // end of input, or a hard error: the pipe is unusable
        core.header_have += static_cast<uint32_t>(n);
        if (core.header_have < sizeof core.header) continue;
        core.message_left = static_cast<uint32_t>(core.header[0]) | static_cast<uint32_t>(core.header[1]) << 8 |
                            static_cast<uint32_t>(core.header[2]) << 16 | static_cast<uint32_t>(core.header[3]) << 24;
        core.header_have = 0;
        core.in_message = true;
    }
    size_t have = core.staged.size() - core.staged_off;
    while (have < size && core.message_left > 0) {
        size_t want = std::min<size_t>(core.message_left, size - have);
        size_t old = core.staged.size();
        core.staged.resize(old + want);
        ssize_t n = recv(core.fd, core.staged.data() + old, want, MSG_DONTWAIT);
        core.staged.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return step::pending;
        if (n <= 0) return broken();  // the message was cut short
        core.message_left -= static_cast<uint32_t>(n);
        have += static_cast<size_t>(n);
    }
    size_t give = std::min<size_t>(have, size);
    if (give > 0) memcpy(buffer, core.staged.data() + core.staged_off, give);
    core.staged_off += give;
    if (core.staged_off == core.staged.size()) {
        core.staged.clear();
        core.staged_off = 0;
    }
    *bytes = static_cast<DWORD>(give);
    if (core.message_left == 0 && core.staged.empty()) {
        core.in_message = false;
        *error = 0;
    } else {
        *error = ERROR_MORE_DATA;
    }
    return step::done;
}

void pipe_op::io_progress() {
    std::lock_guard<std::mutex> hold(core->mu);
    if (core->op.get() != this) return;  // completed or cancelled meanwhile
    if (connect) {
        try_accept(*core);  // finishes this operation when a client is taken
        return;
    }
    DWORD error = 0, bytes = 0;
    if (try_read(*core, buffer, size, &error, &bytes) == step::done) finish_op(*core, error, bytes);
}

class pipe_object final : public platform_object {
public:
    explicit pipe_object(std::shared_ptr<pipe_core> core) : core_(std::move(core)) {}
    ~pipe_object() override;
    const std::shared_ptr<pipe_core>& core() const { return core_; }

private:
    std::shared_ptr<pipe_core> core_;
};

pipe_object::~pipe_object() {
    {
        std::lock_guard<std::mutex> hold(core_->mu);
        if (core_->op) finish_op(*core_, ERROR_OPERATION_ABORTED, 0);
        core_->close_fds();
    }
    if (!core_->server) return;
    std::lock_guard<std::mutex> names(g_names_mutex);
    struct stat st;
    // Only our own socket file goes; the directory goes when it is empty.
    if (lstat(core_->path.c_str(), &st) == 0 && st.st_dev == core_->dev && st.st_ino == core_->ino)
        unlink(core_->path.c_str());
    if (!core_->dir.empty()) rmdir(core_->dir.c_str());
    live_names().erase(core_->path);
}

std::shared_ptr<pipe_core> pipe_of(HANDLE handle) {
    auto* object = dynamic_cast<pipe_object*>(platform_handle_object(handle));
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object->core();
}

bool wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, -1);
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Splits a checked name: the socket file and the directory below the root.
DWORD split_name(const char* name, std::string* path, std::string* dir) {
    if (name == nullptr || strncasecmp(name, kPrefix, sizeof kPrefix - 1) != 0) return ERROR_INVALID_NAME;
    std::string_view rest(name + sizeof kPrefix - 1);
    std::vector<std::string_view> parts;
    for (;;) {
        size_t sep = rest.find('\\');
        parts.push_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    if (parts.size() > 2) return ERROR_INVALID_NAME;
    for (std::string_view part : parts)
        if (!valid_component(part)) return ERROR_INVALID_NAME;
    std::string root = platform_pipe_root();
    std::string file = root;
    dir->clear();
    if (parts.size() == 2) {
        *dir = root + "/" + std::string(parts[0]);
        file = *dir;
    }
    file += "/" + std::string(parts.back());
    if (file.size() >= sizeof(sockaddr_un{}.sun_path)) return ERROR_FILENAME_EXCED_RANGE;
    *path = std::move(file);
    return 0;
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);  // split_name checked the length
    return addr;
}

// Whether a live server listens on the socket file (a stale file refuses).
bool listener_alive(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;  // cannot tell: leave the file alone
    sockaddr_un addr = address_of(path);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    close(fd);
    return rc == 0 || err != ECONNREFUSED;
}

HANDLE namedpipe_fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

int fail_int(DWORD error) {
    SetLastError(error);
    return 0;
}

}  // namespace

std::string platform_pipe_root() {
    const char* env = getenv("ORVEL_PIPE_DIR");
    std::string root = env != nullptr && env[0] != '\0' ? env : "/tmp/orvel-pipes-" + std::to_string(geteuid());
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

DWORD platform_pipe_path(const char* name, std::string* path) {
    std::string dir;
    return split_name(name, path, &dir);
}

HANDLE CreateNamedPipeA(const char* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD, DWORD, DWORD,
                        SECURITY_ATTRIBUTES*) {
    if (max_instances != 1 || (pipe_mode & PIPE_TYPE_MESSAGE) == 0 || (open_mode & PIPE_ACCESS_DUPLEX) == 0)
        return namedpipe_fail(ERROR_INVALID_PARAMETER);
    auto core = std::make_shared<pipe_core>();
    if (DWORD error = split_name(name, &core->path, &core->dir)) return namedpipe_fail(error);
    const DWORD in_use = (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;

    std::lock_guard<std::mutex> names(g_names_mutex);
    if (live_names().count(core->path) != 0) return namedpipe_fail(in_use);
    if (DWORD error = check_private_dir(platform_pipe_root(), true)) return namedpipe_fail(error);
    if (!core->dir.empty())
        if (DWORD error = check_private_dir(core->dir, true)) return namedpipe_fail(error);

    if (DWORD error = open_listener(*core)) return namedpipe_fail(error == ERROR_PIPE_BUSY ? in_use : error);
    core->server = true;
    core->overlapped = (open_mode & FILE_FLAG_OVERLAPPED) != 0;
    core->can_read = (open_mode & PIPE_ACCESS_INBOUND) != 0;
    core->can_write = (open_mode & PIPE_ACCESS_OUTBOUND) != 0;
    live_names().insert(core->path);
    return platform_handle_open(new pipe_object(std::move(core)));
}

HANDLE OpenNamedPipeA(const char* name, DWORD access, DWORD flags) {
    auto core = std::make_shared<pipe_core>();
    std::string path, dir;
    if (DWORD error = split_name(name, &path, &dir)) return namedpipe_fail(error);
    DWORD error = check_private_dir(platform_pipe_root(), false);
    if (error == 0 && !dir.empty()) error = check_private_dir(dir, false);
    if (error != 0) return namedpipe_fail(error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return namedpipe_fail(error_of_errno(errno));
    sockaddr_un addr = address_of(path);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        close(fd);
        return namedpipe_fail(error_of_errno(err));
    }
    if (place_check_peer(fd) != 0) {
        close(fd);
        return namedpipe_fail(ERROR_ACCESS_DENIED);
    }
    core->fd = fd;
    core->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    core->can_read = (access & GENERIC_READ) != 0;
    core->can_write = (access & GENERIC_WRITE) != 0;
    return platform_handle_open(new pipe_object(std::move(core)));
}

int ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
    std::shared_ptr<pipe_core> core = pipe_of(pipe);
    if (!core) return 0;
    std::unique_lock<std::mutex> hold(core->mu);
    if (!core->server) return fail_int(ERROR_INVALID_FUNCTION);
    if (core->fd >= 0 || try_accept(*core)) return fail_int(ERROR_PIPE_CONNECTED);
    if (core->listen_fd < 0) return fail_int(ERROR_NO_DATA);
    if (core->overlapped && overlapped != nullptr) {
        if (core->op) return fail_int(ERROR_INVALID_PARAMETER);
        platform_event_ref event = platform_event_of(overlapped->hEvent);
        if (!event) return fail_int(ERROR_INVALID_PARAMETER);
        auto op = std::make_shared<pipe_op>();
        op->core = core;
        op->connect = true;
        op->fd = core->listen_fd;
        op->overlapped = overlapped;
        op->event = event;
        platform_event_reset(event);
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
        if (!platform_event_attach(event, op)) return fail_int(ERROR_INVALID_PARAMETER);
        core->op = std::move(op);
        return fail_int(ERROR_IO_PENDING);
    }
    for (;;) {
        int listen_fd = core->listen_fd;
        hold.unlock();
        if (!wait_fd(listen_fd, POLLIN)) return fail_int(error_of_errno(errno));
        hold.lock();
        if (core->fd >= 0 || try_accept(*core)) return 1;
        if (core->listen_fd < 0) return fail_int(ERROR_NO_DATA);
    }
}

int ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
    if (read != nullptr) *read = 0;
    std::shared_ptr<pipe_core> core = pipe_of(file);
    if (!core) return 0;
    std::unique_lock<std::mutex> hold(core->mu);
    if (!core->can_read) return fail_int(ERROR_ACCESS_DENIED);
    if (core->op) return fail_int(ERROR_INVALID_PARAMETER);
    if (core->fd < 0 && !(core->server && try_accept(*core))) return fail_int(ERROR_PIPE_LISTENING);
    char* out = static_cast<char*>(buffer);
    DWORD error = 0, bytes = 0;
    if (core->overlapped && overlapped != nullptr) {
        platform_event_ref event = platform_event_of(overlapped->hEvent);
        if (!event) return fail_int(ERROR_INVALID_PARAMETER);
        if (try_read(*core, out, size, &error, &bytes) == step::done) {
            overlapped->InternalHigh = bytes;
            overlapped->Internal = error;
            platform_event_set(event);
            if (read != nullptr) *read = bytes;
            return error == 0 ? 1 : fail_int(error);
        }
        auto op = std::make_shared<pipe_op>();
        op->core = core;
        op->fd = core->fd;
        op->overlapped = overlapped;
        op->buffer = out;
        op->size = size;
        op->event = event;
        platform_event_reset(event);
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
        if (!platform_event_attach(event, op)) return fail_int(ERROR_INVALID_PARAMETER);
        core->op = std::move(op);
        return fail_int(ERROR_IO_PENDING);
    }
    while (try_read(*core, out, size, &error, &bytes) == step::pending) {
        int fd = core->fd;
        hold.unlock();
        if (!wait_fd(fd, POLLIN)) return fail_int(error_of_errno(errno));
        hold.lock();
    }
    if (read != nullptr) *read = bytes;
    return error == 0 ? 1 : fail_int(error);
}

int WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped) {
    if (written != nullptr) *written = 0;
    std::shared_ptr<pipe_core> core = pipe_of(file);
    if (!core) return 0;
    int fd;
    platform_event_ref abort_event;
    {
        std::lock_guard<std::mutex> hold(core->mu);
        if (!core->can_write) return fail_int(ERROR_ACCESS_DENIED);
        if (core->fd < 0 && !(core->server && try_accept(*core))) return fail_int(ERROR_PIPE_LISTENING);
        fd = core->fd;
        abort_event = core->abort_event;
    }
    std::lock_guard<std::mutex> one_message(core->write_mu);
    if (core->write_broken) return fail_int(ERROR_NO_DATA);
    uint8_t header[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                         static_cast<uint8_t>(size >> 24)};
    const char* data = static_cast<const char*>(buffer);
    size_t total = sizeof header + size;
    size_t sent = 0;
    bool waited = false;  // for room: the other end takes bytes when it comes
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        if (sent < sizeof header) iov[count++] = {header + sent, sizeof header - sent};
        size_t data_off = sent > sizeof header ? sent - sizeof header : 0;
        if (size > data_off) iov[count++] = {const_cast<char*>(data) + data_off, size - data_off};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (waited) note_taken(*core);
            waited = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            core->write_broken = true;
            return fail_int(ERROR_NO_DATA);
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {abort_event ? platform_event_fd(abort_event) : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return fail_int(error_of_errno(errno));
        waited = true;
        if ((fds[1].revents & POLLIN) != 0) {
            // Part of the message is out: the other end could not tell where
            // the next one begins.
            if (sent > 0) core->write_broken = true;
            return fail_int(ERROR_OPERATION_ABORTED);
        }
    }
    if (written != nullptr) *written = size;
    if (overlapped != nullptr) {
        std::lock_guard<std::mutex> hold(core->mu);
        overlapped->InternalHigh = size;
        overlapped->Internal = 0;
        if (platform_event_ref event = platform_event_of(overlapped->hEvent)) platform_event_set(event);
    }
    return 1;
}

int GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, int wait) {
    platform_object* object = platform_handle_object(file);
    if (object == nullptr) return 0;
    if (dynamic_cast<pipe_object*>(object) == nullptr) return object->overlapped_result(overlapped, transferred, wait);
    std::shared_ptr<pipe_core> core = pipe_of(file);
    if (!core) return 0;
    if (overlapped == nullptr) return fail_int(ERROR_INVALID_PARAMETER);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(core->mu);
            if (overlapped->Internal != STATUS_PENDING) {
                if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
                DWORD error = static_cast<DWORD>(overlapped->Internal);
                return error == 0 ? 1 : fail_int(error);
            }
        }
        if (!wait) return fail_int(ERROR_IO_INCOMPLETE);
        if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return 0;
    }
}

int CancelIo(HANDLE file) {
    std::shared_ptr<pipe_core> core = pipe_of(file);
    if (!core) return 0;
    std::lock_guard<std::mutex> hold(core->mu);
    if (core->op) finish_op(*core, ERROR_OPERATION_ABORTED, 0);
    return 1;
}

int FlushFileBuffers(HANDLE file) {
    std::shared_ptr<pipe_core> core = pipe_of(file);
    if (!core) return 0;
    int fd;
    platform_event_ref abort_event;
    {
        std::lock_guard<std::mutex> hold(core->mu);
        fd = core->fd;
        abort_event = core->abort_event;
    }
    if (fd < 0) return 1;  // nothing was written
    for (;;) {
        int queued = 0;
        if (!note_queued(*core, fd, &queued) || queued == 0) return 1;
        pollfd fds[2] = {{fd, 0, 0}, {abort_event ? platform_event_fd(abort_event) : -1, POLLIN, 0}};
        if (poll(fds, 2, kFlushPollMs) < 0 && errno != EINTR) return fail_int(error_of_errno(errno));
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return fail_int(ERROR_BROKEN_PIPE);
        if ((fds[1].revents & POLLIN) != 0) return fail_int(ERROR_OPERATION_ABORTED);
    }
}

int DisconnectNamedPipe(HANDLE pipe) {
    std::shared_ptr<pipe_core> core = pipe_of(pipe);
    if (!core) return 0;
    std::lock_guard<std::mutex> hold(core->mu);
    if (!core->server) return fail_int(ERROR_INVALID_FUNCTION);
    // The descriptor stays open: another thread may be waiting on it.
    if (core->fd >= 0) shutdown(core->fd, SHUT_RDWR);
    return 1;
}

int platform_pipe_last_taken(HANDLE pipe, std::chrono::steady_clock::time_point* when) {
    std::shared_ptr<pipe_core> core = pipe_of(pipe);
    if (!core) return 0;
    int fd;
    {
        std::lock_guard<std::mutex> hold(core->mu);
        fd = core->fd;
    }
    int queued = 0;
    if (fd >= 0) note_queued(*core, fd, &queued);
    std::lock_guard<std::mutex> hold(core->taken_mu);
    *when = core->taken_at;
    return 1;
}

int platform_pipe_set_abort_event(HANDLE pipe, HANDLE event) {
    std::shared_ptr<pipe_core> core = pipe_of(pipe);
    if (!core) return 0;
    platform_event_ref ref;
    if (event != nullptr) {
        ref = platform_event_of(event);
        if (!ref) return 0;
    }
    std::lock_guard<std::mutex> hold(core->mu);
    core->abort_event = std::move(ref);
    return 1;
}
