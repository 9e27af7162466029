// Raw request recorder.
#include "testing/fake_server/raw_recorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "testing/fake_server/fake_reply.h"

namespace orvel_testing {

namespace {

// The declared body length of a request whose headers end at header_end.
size_t content_length(const std::string& head) {
    // The lowered copy serves the name search alone, since header names compare without regard to
    // case. Lowering changes no offsets, so a position found in it holds in head too.
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading CRLF ties the match to the start of a header line, so a longer name ending in
    // content-length is not taken. The pattern is 17 bytes (2 + 15), which is the 17 skipped below
    // to reach the number.
    size_t at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // A length beyond what memory holds (strtoull gives its largest number on
    // overflow) waits for bytes that never come rather than wrapping the
    // request's end round to a small one.
    const unsigned long long length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    // Half the range leaves the caller room to add the length of the headers without overflow.
    return length > SIZE_MAX / 2 ? SIZE_MAX / 2 : static_cast<size_t>(length);
}

// send may take part of the bytes, so done carries the progress. MSG_NOSIGNAL turns a hung-up
// client into an error return instead of a SIGPIPE that would end the test program.
void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string Raw_Request_Recorder::http_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=orvel-fake-boundary\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

Raw_Request_Recorder::Raw_Request_Recorder()
    : Raw_Request_Recorder(http_reply(Fake_Reply_Builder().status(0).finish())) {}

Raw_Request_Recorder::Raw_Request_Recorder(std::string reply) : reply_(std::move(reply)) {}

// The byte in the pipe ends the poll in serve(). The thread is joined before the descriptors are
// closed, because it uses them until it returns; a descriptor still at -1 was not opened.
Raw_Request_Recorder::~Raw_Request_Recorder() {
    if (wake_[1] != -1) {
        char c = 'x';
        (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd != -1) close(fd);
}

bool Raw_Request_Recorder::start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is still zero, so the kernel picks a free one and getsockname reads it
    // back. Listening begins before start() returns, so a client may connect at once.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
}

void Raw_Request_Recorder::serve() {
    std::map<int, std::string> pending;  // connection -> bytes not yet a whole request
    for (;;) {
        // Rebuilt each round: slots 0 and 1 are fixed, and the connections start at 2.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& [fd, bytes] : pending) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 10000) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Indexing makes the empty entry that puts the connection into the next round's poll.
            if (fd >= 0) pending[fd];
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            int fd = fds[i].fd;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                close(fd);
                pending.erase(fd);
                continue;
            }
            std::string& bytes = pending[fd];
            bytes.append(buf, static_cast<size_t>(n));
            // One read may complete several requests, or none; what is left over stays in bytes
            // for the next read.
            for (;;) {
                size_t head_end = bytes.find("\r\n\r\n");
                if (head_end == std::string::npos) break;
                // With head_end at 40 and a declared length of 5, the request is 40 + 4 + 5 = 49
                // bytes. The head passed on keeps the last header's CRLF.
                size_t total = head_end + 4 + content_length(bytes.substr(0, head_end + 2));
                if (bytes.size() < total) break;
                {
                    // Recorded before the reply goes out, so a client that has its reply finds its
                    // request in requests().
                    std::lock_guard<std::mutex> hold(mutex_);
                    requests_.push_back(bytes.substr(0, total));
                }
                recorded_.notify_all();
                bytes.erase(0, total);
                write_all(fd, reply_);
            }
        }
    }
    for (const auto& [fd, bytes] : pending) close(fd);
}

std::vector<std::string> Raw_Request_Recorder::requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

bool Raw_Request_Recorder::wait_for(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return recorded_.wait_for(hold, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace orvel_testing
