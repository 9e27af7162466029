// The driver's end of a request channel.
#include "tools/tavod/tavod_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/tavo/tavo_wire.h"

namespace {

// Header bytes the agent copies back unchanged: the size word, the header
// length, the reply capacity and everything after the five words.
std::vector<uint8_t> opaque_part(const uint8_t* datagram) {
    std::vector<uint8_t> out(datagram, datagram + tavod_channel::HEADER_SIZE);
    // Zeroing bytes 8 to 15 makes request and reply comparable. The size word stays in, so a reply
    // must echo the request's size, not its own.
    memset(out.data() + 8, 0, 8);  // procedure / status and lengths are the agent's to write
    return out;
}

// Low word first: the words 5 and 1 give 4294967301.
uint64_t get_u64(const uint8_t* p) { return uint64_t{tavo_wire_get_u32(p)} | uint64_t{tavo_wire_get_u32(p + 4)} << 32; }

}  // namespace

tavod_channel::tavod_channel(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC)) {
    // Started in the body, once every member the loop uses has been initialized.
    reader_ = std::thread([this] { read_loop(); });
}

tavod_channel::~tavod_channel() {
    // The reader polls both descriptors, so it is woken and joined before either is closed.
    shutdown();
    if (reader_.joinable()) reader_.join();
    close(fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool tavod_channel::connected() const {
    if (!connected_.load()) return false;
    // Asked of the socket itself: until the reader thread runs, an agent
    // started again right after it hung up would find its view and its
    // channel still held by the one gone.
    pollfd pfd{fd_, POLLRDHUP, 0};
    // With a zero timeout this never blocks; poll reports POLLHUP even though only POLLRDHUP is
    // requested.
    return poll(&pfd, 1, 0) != 1 || (pfd.revents & (POLLHUP | POLLRDHUP)) == 0;
}

void tavod_channel::shutdown() {
    // An eventfd takes exactly eight bytes. The loop never reads the counter back, so the wake-up
    // stays pending even if it comes before the poll.
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
}

void tavod_channel::fail_all(const std::string& why) {
    std::lock_guard<std::mutex> guard(mu_);
    // Cleared under the lock that call() holds to check it and register, so a call is either
    // failed here or refused there, never left waiting.
    connected_.store(false);
    for (auto& [id, w] : waiting_) {
        w->done = true;
        w->res.error = why;
    }
    waiting_.clear();
    cv_.notify_all();
}

void tavod_channel::read_loop() {
    std::vector<uint8_t> buf;
    for (;;) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if ((fds[1].revents & POLLIN) == 0) break;
        // Peeks the next datagram's full length without consuming it, so the buffer fits it
        // exactly.
        ssize_t size = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size <= 0) break;
        buf.resize(static_cast<size_t>(size));
        if (recv(fd_, buf.data(), buf.size(), 0) != size) break;
        if (buf.size() < HEADER_SIZE || tavo_wire_get_u32(buf.data() + 4) != HEADER_SIZE) {
            unmatched_.fetch_add(1);
            continue;
        }
        uint64_t id = get_u64(buf.data() + 20);
        std::lock_guard<std::mutex> guard(mu_);
        auto it = waiting_.find(id);
        // The number alone is not enough: all the opaque bytes must match. A reply arriving after
        // its call timed out finds no entry and is only counted.
        if (it == waiting_.end() || opaque_part(buf.data()) != it->second->header) {
            unmatched_.fetch_add(1);
            continue;
        }
        waiter* w = it->second;
        waiting_.erase(it);
        uint32_t length = tavo_wire_get_u32(buf.data() + 12);
        w->done = true;
        // The size check above keeps the subtraction from wrapping: a 100-byte datagram may claim
        // at most 72 bytes, and any beyond the claimed length are ignored.
        if (length > buf.size() - HEADER_SIZE) {
            w->res.error = "reply length beyond the reply";
        } else {
            w->res.ok = true;
            w->res.rpc_status = tavo_wire_get_u32(buf.data() + 8);
            w->res.reply.assign(buf.begin() + HEADER_SIZE, buf.begin() + HEADER_SIZE + length);
        }
        cv_.notify_all();
    }
    fail_all("channel closed");
}

tavod_channel::result tavod_channel::call(uint32_t proc, const std::vector<uint8_t>& payload, uint32_t capacity,
                                          int timeout_ms) {
    waiter w;
    std::vector<uint8_t> datagram(HEADER_SIZE + payload.size());
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (!connected_.load()) {
            w.res.error = "channel closed";
            return w.res;
        }
        id = next_id_++;
        tavo_wire_put_u32(datagram.data(), static_cast<uint32_t>(datagram.size()));
        tavo_wire_put_u32(datagram.data() + 4, HEADER_SIZE);
        tavo_wire_put_u32(datagram.data() + 8, proc);
        tavo_wire_put_u32(datagram.data() + 12, static_cast<uint32_t>(payload.size()));
        tavo_wire_put_u32(datagram.data() + 16, capacity);
        tavo_wire_put_u32(datagram.data() + 20, static_cast<uint32_t>(id));
        tavo_wire_put_u32(datagram.data() + 24, static_cast<uint32_t>(id >> 32));
        if (!payload.empty()) memcpy(datagram.data() + HEADER_SIZE, payload.data(), payload.size());
        w.header = opaque_part(datagram.data());
        // The map points into this stack frame, so the entry must be gone before call() returns.
        // Registering before the send lets even an immediate reply find it.
        waiting_[id] = &w;
    }

    // Sent without the lock: a full socket must not stop replies from being read.
    bool sent = send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size());
    // Saved before locking, which could change errno.
    int send_error = errno;
    std::unique_lock<std::mutex> lock(mu_);
    if (!sent) {
        // The reader may have failed this call already; its error is then kept.
        waiting_.erase(id);
        if (!w.done) w.res.error = std::string("send: ") + strerror(send_error);
        return w.res;
    }
    // Each notify wakes all callers, so each checks its own flag.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return w.done; })) {
        waiting_.erase(id);
        w.res.error = "timed out";
    }
    return w.res;
}
