// The stand-in driver's sockets and threads.
#include "tools/tavod/tavod_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "lib/tbs/tbs_uuid.h"
#include "platform/device.h"
#include "platform/ownplace.h"
#include "platform/tavod_text.h"

namespace {

constexpr const char* k_device_names[2] = {"tavo_specdev", "tavo_rspecdev"};
constexpr const char k_channel_dir[] = "tavo_lpc";

bool send_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

tavod_server::tavod_server(std::string dir)
    : dir_(std::move(dir)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      state_(tavod_state::hooks{
          [this](const tbs_uuid_t& u) { view_added(u); },
          [this](const tbs_uuid_t& u) { view_removed(u); },
          [this](const tbs_uuid_t& u) { return channel(u); },
          [this](const tbs_uuid_t& u) { return agent_channel(u); },
          [this](int32_t t, bool on) { device_changed(t, on); },
          [this] { stop(); },
          [this](const tbs_uuid_t& u) { return waiting(u); },
      }) {}

tavod_server::~tavod_server() {
    if (wake_fd_ >= 0) close(wake_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
}

int tavod_server::listen_on(const std::string& path, int type, std::string* error) {
    unlink(path.c_str());  // a socket left by a driver that died
    // Non-blocking: a client that was ready at the poll may be gone by the
    // accept (withdrawn with its device), and the accept must not wait.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(addr.sun_path)) {
        if (error) *error = "cannot make socket " + path;
        if (fd >= 0) close(fd);
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(fd, 64) != 0) {
        if (error) *error = "cannot listen on " + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool tavod_server::start(std::string* error) {
    int e = tavo_device_dir_prepare(dir_);
    if (e != 0) {
        *error = "device directory " + dir_ + ": " + strerror(e);
        return false;
    }
    std::string lock_path = dir_ + "/" + LOCK_FILE;
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = "another tavod serves " + dir_;
        return false;
    }
    std::string channels = dir_ + "/" + k_channel_dir;
    if (mkdir(channels.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + channels;
        return false;
    }
    std::lock_guard<std::mutex> guard(mu_);
    ctl_fd_ = listen_on(dir_ + "/" + CONTROL_SOCKET, SOCK_STREAM, error);
    if (ctl_fd_ < 0) return false;
    for (int32_t t = 0; t < 2; ++t) {
        device_fd_[t] = listen_on(dir_ + "/" + k_device_names[t], SOCK_SEQPACKET, error);
        if (device_fd_[t] < 0) return false;
    }
    return true;
}

void tavod_server::wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
}

void tavod_server::stop() {
    stopping_.store(true);
    wake();
}

void tavod_server::close_listener(int fd, const std::string& path) {
    unlink(path.c_str());
    to_close_.push_back(fd);
}

void tavod_server::open_device(int32_t vrtype) {
    if (device_fd_[vrtype] < 0)
        device_fd_[vrtype] = listen_on(dir_ + "/" + k_device_names[vrtype], SOCK_SEQPACKET, nullptr);
}

void tavod_server::device_changed(int32_t vrtype, bool on) {
    std::lock_guard<std::mutex> guard(mu_);
    if (on) {
        open_device(vrtype);
    } else {
        if (const int listener = device_fd_[vrtype]; listener >= 0) {
            close_listener(listener, dir_ + "/" + k_device_names[vrtype]);
            // Clients that connected but were not taken yet end now, before
            // the command is answered, not when the accepting thread gets to them.
            for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
        }
        device_fd_[vrtype] = -1;
        // The device is gone for the handles open on it too.
        for (const connection& c : served_)
            if (c.vrtype == vrtype) ::shutdown(c.fd, SHUT_RDWR);
        for (const connection& c : accepted_)
            if (c.vrtype == vrtype) ::shutdown(c.fd, SHUT_RDWR);
    }
    wake();
}

void tavod_server::view_added(const tbs_uuid_t& uuid) {
    std::string key = tbs_uuid_text(uuid);
    std::lock_guard<std::mutex> guard(mu_);
    if (channel_listeners_.count(key) == 0) {
        int fd = listen_on(dir_ + "/" + k_channel_dir + "/" + key, SOCK_SEQPACKET, nullptr);
        if (fd >= 0) channel_listeners_[key] = fd;
    }
    // Registered again (its agent was started again): the channel of the
    // agent before is not this registration's, and the new agent is waited
    // for as at a first start. The old channel stays until then: it tells a
    // registration after the new agent too is killed that none holds the view.
    if (channels_.count(key) != 0) registered_anew_.insert(key);
    agent_deadline_.erase(key);
    wake();
}

void tavod_server::view_removed(const tbs_uuid_t& uuid) {
    std::string key = tbs_uuid_text(uuid);
    std::lock_guard<std::mutex> guard(mu_);
    auto it = channel_listeners_.find(key);
    if (it != channel_listeners_.end()) {
        close_listener(it->second, dir_ + "/" + k_channel_dir + "/" + key);
        channel_listeners_.erase(it);
    }
    // The agent keeps its channel open until it closes it itself.
    auto c = channels_.find(key);
    if (c != channels_.end()) {
        retired_.push_back(c->second);
        channels_.erase(c);
    }
    registered_anew_.erase(key);
    agent_deadline_.erase(key);
    wake();
}

std::shared_ptr<tavod_channel> tavod_server::channel(const tbs_uuid_t& uuid) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = channels_.find(tbs_uuid_text(uuid));
    return it == channels_.end() ? nullptr : it->second;
}

// An agent answers its start before it connects its channel, and the driver
// holds a request for a view until its agent reads it: a call to a view
// registered anew waits for the agent's connection. The wait is the
// registration's, up to AGENT_WAIT_MS from the first call that waits: an
// agent that never comes holds up one call, not each (calls on one device
// connection are served in turn). An agent that hung up is not waited for.
std::shared_ptr<tavod_channel> tavod_server::agent_channel(const tbs_uuid_t& uuid) {
    const std::string key = tbs_uuid_text(uuid);
    std::unique_lock<std::mutex> guard(mu_);
    auto agent = [&]() -> std::shared_ptr<tavod_channel> {
        auto it = channels_.find(key);
        return it == channels_.end() || registered_anew_.count(key) != 0 ? nullptr : it->second;
    };
    if (auto found = agent()) return found;
    if (channel_listeners_.count(key) == 0) return nullptr;
    const auto deadline =
        agent_deadline_.try_emplace(key, std::chrono::steady_clock::now() + std::chrono::milliseconds(AGENT_WAIT_MS))
            .first->second;
    ++waiting_[key];
    std::shared_ptr<tavod_channel> found;
    for (;;) {
        if ((found = agent())) break;
        if (channel_listeners_.count(key) == 0 || stopping_.load() || std::chrono::steady_clock::now() >= deadline)
            break;
        // Slices: stop() may come from a signal handler, which cannot notify.
        agent_connected_.wait_for(guard, std::chrono::milliseconds(50));
    }
    if (--waiting_[key] == 0) waiting_.erase(key);
    return found;
}

int tavod_server::waiting(const tbs_uuid_t& uuid) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = waiting_.find(tbs_uuid_text(uuid));
    return it == waiting_.end() ? 0 : it->second;
}

// Until the client or the server ends the connection: a worker waits in
// recv, and shutting the connection down wakes it.
void tavod_server::serve_control(const connection& c) {
    std::vector<uint8_t> datagram;
    for (;;) {
        ssize_t size = recv(c.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) break;
        datagram.resize(static_cast<size_t>(size));
        if (recv(c.fd, datagram.data(), datagram.size(), 0) != size) break;
        state_.control(c.vrtype, &datagram);
        if (send(c.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(datagram.size())) break;
    }
}

void tavod_server::serve_ctl(const connection& c) {
    std::string line;
    std::vector<char> buf(65536);
    size_t end = std::string::npos;  // of the command line
    while (end == std::string::npos && line.size() <= tavod_text::MAX_COMMAND) {
        ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t before = line.size();
        line.append(buf.data(), static_cast<size_t>(n));
        end = line.find('\n', before);
    }
    std::vector<std::string> words;
    std::string body;
    bool ok = false;
    // A line cut short (too long, or the client went away) is not run: its
    // last word would be taken for the whole of it.
    if (end == std::string::npos)
        body = line.size() > tavod_text::MAX_COMMAND ? "command too long" : "command not ended";
    else if (!tavod_text::split(std::string_view(line).substr(0, end), &words))
        body = "malformed command";
    else
        ok = state_.command(words, &body);
    send_all(c.fd, ok ? "ok\n" + body : "error " + body + "\n");
    ::shutdown(c.fd, SHUT_WR);  // the end of the reply; the worker closes the descriptor
}

void tavod_server::accept_on(int listener) {
    // Under the lock: a device withdrawn meanwhile finds its client either
    // still waiting on the listener or among the accepted ones, never between.
    std::lock_guard<std::mutex> guard(mu_);
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (place_check_peer(fd) != 0) {
        close(fd);
        return;
    }
    for (auto& [key, lfd] : channel_listeners_) {
        if (lfd != listener) continue;
        auto existing = channels_.find(key);
        if (existing != channels_.end() && existing->second->connected()) {
            close(fd);  // a view's channel has one agent
        } else {
            if (existing != channels_.end()) retired_.push_back(existing->second);
            channels_[key] = std::make_shared<tavod_channel>(fd);
            registered_anew_.erase(key);
            agent_connected_.notify_all();
        }
        return;
    }
    const int32_t vrtype = listener == device_fd_[0] ? 0 : listener == device_fd_[1] ? 1 : -1;
    if (vrtype < 0 && listener != ctl_fd_) {
        // The listener was withdrawn after the poll that saw this client (a
        // removed view's channel): its client ends like those already served.
        // Taken for a command connection, it would wait for a line while the
        // client waits for its reply.
        close(fd);
        return;
    }
    accepted_.push_back({fd, vrtype});
    if (static_cast<size_t>(idle_workers_) < accepted_.size())
        workers_.emplace_back([this] { work(); });
    else
        work_.notify_one();
}

// A worker: serves one connection at a time, and waits for the next.
void tavod_server::work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        while (accepted_.empty() && !ending_) {
            ++idle_workers_;
            work_.wait(lock);
            --idle_workers_;
        }
        if (accepted_.empty()) return;
        auto it = served_.insert(served_.end(), accepted_.front());
        accepted_.pop_front();
        const connection c = *it;
        lock.unlock();
        if (c.vrtype < 0)
            serve_ctl(c);
        else
            serve_control(c);
        lock.lock();
        served_.erase(it);
        close(c.fd);
    }
}

// Ends every connection and joins the workers.
void tavod_server::end_workers() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(mu_);
        ending_ = true;
        for (const connection& c : accepted_) close(c.fd);
        accepted_.clear();
        // A command connection may still be sending the reply to "stop":
        // end only its reading, so a client that sends nothing cannot hold us.
        for (const connection& c : served_) ::shutdown(c.fd, c.vrtype < 0 ? SHUT_RD : SHUT_RDWR);
        workers.swap(workers_);
        work_.notify_all();
    }
    for (std::thread& t : workers) t.join();
}

void tavod_server::run() {
    while (!stopping_.load()) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> guard(mu_);
            for (int fd : to_close_) close(fd);
            to_close_.clear();
            fds.push_back({wake_fd_, POLLIN, 0});
            for (int fd : {ctl_fd_, device_fd_[0], device_fd_[1]})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            for (auto& [key, fd] : channel_listeners_) fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) {
            uint64_t count;
            while (read(wake_fd_, &count, sizeof(count)) > 0) {}
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) accept_on(fds[i].fd);
    }
    {
        // Calls waiting on an agent end first, so their workers can be joined.
        std::lock_guard<std::mutex> guard(mu_);
        for (auto& [key, c] : channels_) c->shutdown();
        for (auto& c : retired_) c->shutdown();
    }
    end_workers();
    std::map<std::string, std::shared_ptr<tavod_channel>> channels;
    std::vector<std::shared_ptr<tavod_channel>> retired;
    {
        std::lock_guard<std::mutex> guard(mu_);
        channels.swap(channels_);
        retired.swap(retired_);
        for (int fd : to_close_) close(fd);
        to_close_.clear();
        if (ctl_fd_ >= 0) close(ctl_fd_);
        unlink((dir_ + "/" + CONTROL_SOCKET).c_str());
        for (int32_t t = 0; t < 2; ++t) {
            if (device_fd_[t] >= 0) close(device_fd_[t]);
            unlink((dir_ + "/" + k_device_names[t]).c_str());
        }
        for (auto& [key, fd] : channel_listeners_) {
            close(fd);
            unlink((dir_ + "/" + k_channel_dir + "/" + key).c_str());
        }
        channel_listeners_.clear();
    }
    channels.clear();  // each ends its connection and joins its reader
    retired.clear();
}
