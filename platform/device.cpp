// The tavo driver's devices over AF_UNIX SOCK_SEQPACKET sockets.
//
// Every open device is a device_state shared by its handle and by the calls
// running on it: closing the handle only marks it closing and wakes the
// callers (a channel's through its eventfd and its condition variable, a
// control device's by shutting its connections down), so a call never
// touches a closed descriptor.
//
// A control call goes on a connection of its thread ("line"): the calls one
// thread has under way share it and the driver answers them in the order
// they were sent. A line without calls gives its connection back to the
// process's kept connections, from which the next call or open of the same
// device takes it; only a new connection costs a connect and its checks.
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
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/namedpipe.h"
#include "platform/ownplace.h"

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr char kChannelDir[] = "tavo_lpc";
// Idle connections the process keeps, all devices together; the oldest goes first.
constexpr size_t kKeptConnections = 16;
// What a datagram holds of a socket's buffer beyond twice its length (the
// buffer's head and bookkeeping); see datagram_charge.
constexpr size_t kDatagramHead = 1024;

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
int check_dir(const std::string& dir) { return place_check(dir, k_place_own_dir); }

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
    if (place_check_peer(s) != 0) {
        close(s);
        return EACCES;
    }
    *fd = s;
    return 0;
}

// ---- Connections kept between calls ----

struct kept_connection {
    std::string path;
    int fd;
};

std::mutex& kept_mutex() {
    static std::mutex m;
    return m;
}

std::vector<kept_connection>& kept() {
    static auto* k = new std::vector<kept_connection>;  // outlives static destructors
    return *k;
}

// The newest kept connection to path, or -1.
int take_kept(const std::string& path) {
    std::lock_guard<std::mutex> guard(kept_mutex());
    std::vector<kept_connection>& k = kept();
    for (size_t i = k.size(); i-- > 0;) {
        if (k[i].path == path) {
            int fd = k[i].fd;
            k.erase(k.begin() + static_cast<std::ptrdiff_t>(i));
            return fd;
        }
    }
    return -1;
}

// Keeps an idle connection (one with no reply owed on it).
void keep(const std::string& path, int fd) {
    int dropped = -1;
    {
        std::lock_guard<std::mutex> guard(kept_mutex());
        std::vector<kept_connection>& k = kept();
        k.push_back({path, fd});
        if (k.size() > kKeptConnections) {
            dropped = k.front().fd;
            k.erase(k.begin());
        }
    }
    if (dropped >= 0) close(dropped);
}

// True while the driver has neither hung up an idle connection nor sent on it.
bool still_up(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n;
    do n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 0;
}

// What a datagram of n bytes may hold of the buffer it is charged to. The
// system charges a SOCK_SEQPACKET datagram to its sender's send buffer alone
// (the receiver's buffer counts nothing) until it is read, by its whole
// allocation: the data rounded up to the allocator's next size, up to twice
// its length, and the buffer's head.
size_t datagram_charge(size_t n) { return 2 * n + kDatagramHead; }

// The connection's send buffer as the system keeps it, 0 when it cannot be read.
size_t send_buffer_size(int fd) {
    int size = 0;
    socklen_t len = sizeof(size);
    return getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size > 0 ? static_cast<size_t>(size) : 0;
}

ssize_t send_request(int fd, const std::vector<uint8_t>& request, int flags = 0) {
    ssize_t n;
    do n = send(fd, request.data(), request.size(), MSG_NOSIGNAL | flags);
    while (n < 0 && errno == EINTR);
    return n;
}

// A connection with the request sent on it: a kept one, else a new one. A
// kept connection that the driver closed before the request could reach it
// (a driver that ended or started again) is dropped for the next. 0 with
// *fd, ENODEV, or EMSGSIZE for a request larger than the connection can
// carry (nothing is sent; the connection is kept).
DWORD connect_and_send(const std::string& path, const std::vector<uint8_t>& request, int* fd) {
    for (;;) {
        int s = take_kept(path);
        const bool reused = s >= 0;
        if (!reused && connect_device(path, &s) != 0) return ENODEV;
        if (send_request(s, request) == static_cast<ssize_t>(request.size())) {
            *fd = s;
            return 0;
        }
        const int e = errno;
        if (e == EMSGSIZE) {
            keep(path, s);
            return EMSGSIZE;
        }
        close(s);
        if (!reused || (e != EPIPE && e != ECONNRESET && e != ENOTCONN)) return ENODEV;
    }
}

// ---- Open devices ----

// A control call whose reply has not been read; the caller's OVERLAPPED
// record and output buffer stay valid until it completes.
struct pending_call {
    OVERLAPPED* overlapped;
    uint8_t* out;
    DWORD out_size;
    size_t charge;  // the most its call or its reply holds of a buffer
};

// The connection of one thread's control calls under way.
struct call_line {
    int fd = -1;
    std::thread::id owner;
    std::deque<pending_call> calls;  // in the order sent
    // The calls' charges, and the most they may add up to: the connection's
    // send buffer (see make_room).
    size_t owed = 0;
    size_t budget = 0;
    bool reading = false;   // a thread is receiving the next reply
    int sending = 0;        // threads sending on fd without the lock
    bool broken = false;    // no reply will come; goes once nobody uses fd
    bool draining = false;  // the driver went: the replies it sent are read, no call is sent
    bool in_use() const { return reading || sending > 0; }
};

struct device_state {
    bool channel = false;
    bool overlapped = false;  // control: opened with FILE_FLAG_OVERLAPPED
    std::string path;
    int wake_fd = -1;  // channel: readable for ever once the handle is closed

    std::mutex mu;
    bool closing = false;
    std::vector<std::unique_ptr<call_line>> lines;  // control
    std::condition_variable replied;                // control: a line's reader is done
    int sock = -1;                                  // channel: the one connection
    std::deque<std::vector<uint8_t>> pending;       // channel: requests no caller could take yet
    // Channel: one caller at a time waits on the socket, the others on turn,
    // so that a request wakes one idle driver thread, not all of them.
    bool reading = false;
    std::condition_variable turn;

    ~device_state() {
        if (sock >= 0) close(sock);
        if (wake_fd >= 0) close(wake_fd);
    }
};

struct device_object final : platform_object {
    std::shared_ptr<device_state> state;
    ~device_object() override;
    int overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, int wait) override;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<const void*, std::shared_ptr<device_state>>& registry() {
    static auto* r = new std::unordered_map<const void*, std::shared_ptr<device_state>>;  // outlives static destructors
    return *r;
}

void complete(OVERLAPPED* overlapped, DWORD error, DWORD transferred) {
    overlapped->Internal = error;
    overlapped->InternalHigh = transferred;
}

// Ends a line's calls with error. Called with dev.mu held; the line goes
// now unless a thread uses its connection, whom the shutdown wakes and who
// ends it.
void break_line(device_state& dev, call_line* line, DWORD error) {
    for (const pending_call& call : line->calls) complete(call.overlapped, error, 0);
    line->calls.clear();
    line->owed = 0;
    line->broken = true;
    if (line->in_use()) {
        ::shutdown(line->fd, SHUT_RDWR);
        return;
    }
    close(line->fd);
    std::erase_if(dev.lines, [line](const std::unique_ptr<call_line>& l) { return l.get() == line; });
}

// A line left without calls and users: its connection is kept for the next
// call, or closed when the line broke or the handle closes.
void retire_if_done(device_state& dev, call_line* line) {
    if (line->in_use() || !line->calls.empty()) return;
    if (line->broken || line->draining || dev.closing)
        close(line->fd);
    else
        keep(dev.path, line->fd);
    std::erase_if(dev.lines, [line](const std::unique_ptr<call_line>& l) { return l.get() == line; });
}

device_object::~device_object() {
    {
        std::lock_guard<std::mutex> guard(registry_mutex());
        registry().erase(this);
    }
    std::lock_guard<std::mutex> guard(state->mu);
    state->closing = true;
    state->turn.notify_all();
    if (state->channel) {
        uint64_t one = 1;
        ssize_t ignored = write(state->wake_fd, &one, sizeof(one));
        (void)ignored;
        return;
    }
    std::vector<call_line*> lines;
    for (const auto& line : state->lines) lines.push_back(line.get());
    for (call_line* line : lines) break_line(*state, line, ECANCELED);
    state->replied.notify_all();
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

// The result the reply of n bytes (as recv gave it with MSG_TRUNC) carries
// for an output buffer of out_size: 0 with the body's size, or the error.
DWORD reply_result(const uint8_t* reply, ssize_t n, DWORD out_size, DWORD* body) {
    if (n < 4) return EIO;
    if (static_cast<size_t>(n) > 4 + static_cast<size_t>(out_size)) return EMSGSIZE;
    if (uint32_t error = get_u32(reply); error != 0) return error;
    *body = static_cast<DWORD>(n - 4);
    return 0;
}

// Reads the next reply on a line that no thread reads and completes the
// oldest call with it; a failed connection ends the line's calls. dev.mu is
// held through lock, and let go during the read. The line may be gone after,
// unless the caller is sending on it.
void read_reply(device_state& dev, call_line* line, std::unique_lock<std::mutex>& lock) {
    line->reading = true;
    const int fd = line->fd;
    const DWORD out_size = line->calls.front().out_size;
    lock.unlock();
    std::vector<uint8_t> reply(4 + static_cast<size_t>(out_size));
    // A driver that went with calls unread is reported once (ECONNRESET)
    // ahead of the replies it sent before: those are read on.
    bool reset = false;
    ssize_t n;
    do n = recv(fd, reply.data(), reply.size(), MSG_TRUNC);
    while (n < 0 && (errno == EINTR || (errno == ECONNRESET && !std::exchange(reset, true))));
    const int recv_errno = errno;
    lock.lock();
    line->reading = false;
    if (line->broken) {
        retire_if_done(dev, line);
    } else if (n <= 0) {
        const bool gone = n == 0 || recv_errno == ECONNRESET;
        break_line(dev, line, dev.closing ? ECANCELED : gone ? ENODEV : EIO);
    } else {
        const pending_call call = line->calls.front();
        line->calls.pop_front();
        line->owed -= call.charge;
        DWORD body = 0;
        const DWORD error = reply_result(reply.data(), n, call.out_size, &body);
        if (error == 0 && body != 0) memcpy(call.out, reply.data() + 4, body);
        complete(call.overlapped, error, body);
        retire_if_done(dev, line);
    }
    dev.replied.notify_all();
}

// Waits until a call of charge fits on the line beside the calls under way,
// reading their replies meanwhile: true then, false when the line broke or
// the handle closes. The driver answers one call before it reads the next,
// and a reply is as large as its call: were this thread to send on while the
// replies it has not read fill the driver's send buffer and its own calls
// fill its own, both would wait to send for good, whatever bounds the calls
// by number. So the calls under way hold at most the connection's send
// buffer, which the driver's end has as well (both are made with the
// system's default), and a call goes alone when it needs more. full: the
// connection's own buffer was found full when the last call was tried (the
// system counted more than charge says), and a reply is read first.
// Called with dev.mu held through lock, by the line's thread.
bool make_room(device_state& dev, call_line* line, size_t charge, bool full, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (line->broken || line->draining || dev.closing) return false;
        if (line->calls.empty() || (!full && line->owed + charge <= line->budget)) return true;
        if (line->reading)
            dev.replied.wait(lock);
        else
            read_reply(dev, line, lock);
        full = false;
    }
}

// Sends a control call on the calling thread's line and leaves it pending
// in *overlapped: 0, or the error (the call then is not pending).
DWORD start_control_call(device_state& dev, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                         OVERLAPPED* overlapped) {
    std::vector<uint8_t> request(4 + static_cast<size_t>(in_size));
    put_u32(request.data(), code);
    if (in_size != 0) memcpy(request.data() + 4, in, in_size);
    const size_t charge = datagram_charge(std::max(request.size(), 4 + static_cast<size_t>(out_size)));
    const pending_call call{overlapped, static_cast<uint8_t*>(out), out_size, charge};
    const std::thread::id self = std::this_thread::get_id();
    bool full = false;
    std::unique_lock<std::mutex> lock(dev.mu);
    for (;;) {
        if (dev.closing) return ECANCELED;
        auto it = std::find_if(dev.lines.begin(), dev.lines.end(), [self](const std::unique_ptr<call_line>& l) {
            return l->owner == self && !l->broken && !l->draining;
        });
        if (it == dev.lines.end()) {
            // A new line: the request goes out before anyone can read the line.
            lock.unlock();
            int fd = -1;
            if (DWORD error = connect_and_send(dev.path, request, &fd); error != 0) return error;
            const size_t budget = send_buffer_size(fd);
            lock.lock();
            if (dev.closing) {
                close(fd);
                return ECANCELED;
            }
            auto line = std::make_unique<call_line>();
            line->fd = fd;
            line->owner = self;
            line->budget = budget;
            line->calls.push_back(call);
            line->owed = charge;
            complete(overlapped, static_cast<DWORD>(STATUS_PENDING), 0);
            dev.lines.push_back(std::move(line));
            return 0;
        }
        call_line* line = it->get();
        ++line->sending;  // the line stays while this thread uses it
        if (!make_room(dev, line, charge, full, lock)) {
            // The line's calls have ended; this one, not sent, takes a new line.
            --line->sending;
            retire_if_done(dev, line);
            dev.replied.notify_all();
            continue;
        }
        // The line's reader must find the call queued before its reply can come.
        const bool alone = line->calls.empty();
        line->calls.push_back(call);
        line->owed += charge;
        complete(overlapped, static_cast<DWORD>(STATUS_PENDING), 0);
        const int fd = line->fd;
        lock.unlock();
        // Behind calls under way, a send that would wait is not made: their
        // replies are read first.
        const bool sent = send_request(fd, request, alone ? 0 : MSG_DONTWAIT) == static_cast<ssize_t>(request.size());
        const int send_errno = errno;
        lock.lock();
        --line->sending;
        DWORD error = 0;
        if (!sent && !line->broken && (send_errno == EAGAIN || send_errno == EWOULDBLOCK)) {
            std::erase_if(line->calls, [overlapped](const pending_call& c) { return c.overlapped == overlapped; });
            line->owed -= charge;
            full = true;
            continue;
        }
        if (!sent && !line->broken) {
            // Nothing of this call went out. Larger than the connection can
            // carry, it fails alone; else the driver has gone, and the calls
            // before it get what it answered before it went.
            std::erase_if(line->calls, [overlapped](const pending_call& c) { return c.overlapped == overlapped; });
            line->owed -= charge;
            error = send_errno == EMSGSIZE ? EMSGSIZE : ENODEV;
            complete(overlapped, error, 0);
            if (error == ENODEV) line->draining = true;
        }
        retire_if_done(dev, line);
        if (!sent && error == 0) error = static_cast<DWORD>(overlapped->Internal);  // completed with the line
        dev.replied.notify_all();
        return error;
    }
}

// Waits for a control call started on dev (reading the replies of its line in
// order, or waiting while another thread does) unless wait is 0.
int control_result(device_state& dev, OVERLAPPED* overlapped, DWORD* transferred, int wait) {
    std::unique_lock<std::mutex> lock(dev.mu);
    for (;;) {
        if (overlapped->Internal != STATUS_PENDING) {
            const DWORD error = static_cast<DWORD>(overlapped->Internal);
            if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
            SetLastError(error);
            return error == 0 ? 1 : 0;
        }
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return 0;
        }
        call_line* line = nullptr;
        for (const auto& l : dev.lines)
            for (const pending_call& call : l->calls)
                if (call.overlapped == overlapped) line = l.get();
        if (line == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (line->reading)
            dev.replied.wait(lock);
        else
            read_reply(dev, line, lock);
    }
}

int device_object::overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, int wait) {
    std::shared_ptr<device_state> dev = find_device(this);
    if (dev == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (overlapped == nullptr || dev->channel || !dev->overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return control_result(*dev, overlapped, transferred, wait);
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
        if (*p == '\\' || *p == '/')
            parts.emplace_back();
        else
            parts.back() += *p;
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

// A control device that answers: a kept connection to it that is still up
// (stale ones are closed), else a new connection after the checks of the
// directory, kept for the first call. 0 or the errno value.
int probe_control_device(const std::string& dir, const std::string& path) {
    for (int fd = take_kept(path); fd >= 0; fd = take_kept(path)) {
        if (still_up(fd)) {
            keep(path, fd);
            return 0;
        }
        close(fd);
    }
    int fd = -1;
    int e = check_dir(dir);
    if (e == 0) e = connect_device(path, &fd);
    if (e == 0) keep(path, fd);
    return e;
}

HANDLE CreateDeviceFileA(const char* name, DWORD, DWORD, const OBJECT_SECURITY*, DWORD disposition, DWORD flags,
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
    auto state = std::make_shared<device_state>();
    state->path = path;
    state->channel = strncmp(name + sizeof(kDevicePrefix) - 1, kChannelDir, sizeof(kChannelDir) - 1) == 0;
    state->overlapped = !state->channel && (flags & FILE_FLAG_OVERLAPPED) != 0;
    int fd = -1;
    int e = 0;
    if (state->channel) {
        e = check_dir(dir);
        if (e == 0) e = connect_device(path, &fd);
    } else {
        e = probe_control_device(dir, path);
    }
    if (e != 0) {
        SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_FILE_NOT_FOUND
                     : e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED
                                                 : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    if (state->channel) {
        state->sock = fd;
        state->wake_fd = eventfd(0, EFD_CLOEXEC);
        if (state->wake_fd < 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
    }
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
                    void* overlapped) {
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
    if (dev->overlapped && overlapped != nullptr) {
        auto* record = static_cast<OVERLAPPED*>(overlapped);
        DWORD error = start_control_call(*dev, code, in, in_size, out, out_size, record);
        SetLastError(error == 0 ? ERROR_IO_PENDING : error);
        return 0;
    }
    OVERLAPPED record{};
    if (DWORD error = start_control_call(*dev, code, in, in_size, out, out_size, &record); error != 0) {
        SetLastError(error);
        return 0;
    }
    return control_result(*dev, &record, returned, 1);
}
