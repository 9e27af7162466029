/*
 * Runs a small lock manager on a thread inside the test process, together with helpers that build
 * its answers and decode the messages it receives. The constructor listens on a loopback port and
 * publishes the address in a named section; the thread then accepts one client at a time, records
 * each message and answers registrations, locks and opens. Tests change those answers through
 * setters and queued scripts, which must be in place before the client sends the request
 * concerned. One mutex guards the settings and records shared with the thread, and a condition
 * variable wakes tests waiting for messages or a disconnect. A pipe tells the thread to stop.
 */
#include "lib/dbengine/test/dbe_lm_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_lm.h"

namespace dbe_testing {

namespace {

constexpr size_t kSectionSize = 4096;
// Upper limit for an announced length, so a garbled length word ends the connection instead of
// causing a huge allocation.
constexpr uint32_t kMaxMessage = 1u << 20;

// Together with the process id this gives each fake its own section name, even when one test
// creates several.
std::atomic<int> g_serial{0};

// A stream may deliver a message in pieces, so reading goes on until n bytes have arrived. A close
// gives false, whether it falls before the first byte or partway through.
bool read_exact(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool write_all(int fd, const std::vector<uint8_t>& b) {
    size_t at = 0;
    while (at < b.size()) {
        // MSG_NOSIGNAL turns a write to a departed client into an error return; otherwise SIGPIPE
        // could end the whole test process.
        const ssize_t k = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        at += size_t(k);
    }
    return true;
}

// Sections that tests which died (a death test's child ends without its
// destructors) left behind.
void remove_stale_sections(const std::string& own_path) {
    const size_t slash = own_path.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    const std::string dir = own_path.substr(0, slash);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    const std::string prefix = "lockmgr_lmtest_";
    while (const dirent* e = ::readdir(d)) {
        const std::string leaf = e->d_name;
        if (leaf.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // Parsing stops at the underscore before the serial number: "lockmgr_lmtest_4242_0" gives
        // 4242. A leaf without a number there gives 0 and is left alone.
        const long pid = std::strtol(leaf.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only asks whether the process exists. Just ESRCH allows the removal, because
        // EPERM means that a live process of another user owns the section. Zero and negative
        // values are excluded since kill() would take them as process groups.
        if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
            ::unlink((dir + "/" + leaf).c_str());
        }
    }
    ::closedir(d);
}

}  // namespace

// Reading past the end gives 0 instead of failing, so a message too short to hold a count is
// decoded as having no entries.
uint32_t lm_message::word(size_t at) const { return at + 4 <= bytes.size() ? dbe_get_u32(bytes.data() + at) : 0; }

// The count sits right after the header and the pairs follow it, each a 16-bit number and a 16-bit
// mode character. The count comes from the client, so the loop also stops at the first pair that
// does not fit in the bytes received.
std::vector<std::pair<uint16_t, char>> lm_message::pairs() const {
    std::vector<std::pair<uint16_t, char>> out;
    const uint32_t n = word(LM_HEADER);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = LM_HEADER + 4 + size_t(i) * LM_PAIR_SIZE;
        if (at + LM_PAIR_SIZE > bytes.size()) {
            break;
        }
        out.emplace_back(dbe_get_u16(bytes.data() + at), char(dbe_get_u16(bytes.data() + at + 2)));
    }
    return out;
}

std::vector<std::string> lm_message::paths() const {
    std::vector<std::string> out;
    const uint32_t n = word(LM_HEADER);
    for (uint32_t i = 0; i < n; ++i) {
        // Paths start 8 bytes after the header, one word later than pairs do, and each fills a
        // fixed slot of LM_OPEN_PATH bytes.
        const size_t at = LM_HEADER + 8 + size_t(i) * LM_OPEN_PATH;
        if (at + LM_OPEN_PATH > bytes.size()) {
            break;
        }
        const auto* s = reinterpret_cast<const char*>(bytes.data() + at);
        // A path that fills its slot has no terminating zero, so the search for one is bounded by
        // the slot.
        out.emplace_back(s, strnlen(s, LM_OPEN_PATH));
    }
    return out;
}

std::string lm_message::text() const {
    if (bytes.size() <= size_t(LM_HEADER)) {
        return {};
    }
    const auto* s = reinterpret_cast<const char*>(bytes.data() + LM_HEADER);
    return std::string(s, strnlen(s, bytes.size() - LM_HEADER));
}

std::vector<uint8_t> lm_answer(uint32_t kind, int32_t status, uint32_t word1, const std::vector<uint32_t>& entries,
                               size_t entry_words, const std::string& log) {
    // The extra 4 bytes are the leading length word, so each field lies 4 bytes further on than in
    // the buffer a client gets back.
    std::vector<uint8_t> b(4 + LM_ANSWER_HEADER + entries.size() * 4, 0);
    dbe_put_u32(b.data() + 4, kind);
    dbe_put_i32(b.data() + 8, status);
    dbe_put_u32(b.data() + 12, word1);
    // The count is in entries, not words: 30 words with 3 words per entry are announced as 10.
    // Zero words per entry is treated as one to avoid dividing by zero.
    dbe_put_u32(b.data() + 16, uint32_t(entries.size() / (entry_words == 0 ? 1 : entry_words)));
    for (size_t i = 0; i < entries.size(); ++i) {
        dbe_put_u32(b.data() + 4 + LM_ANSWER_HEADER + i * 4, entries[i]);
    }
    if (!log.empty()) {
        b.insert(b.end(), log.begin(), log.end());
        b.push_back(0);
    }
    // Written last because the log name and its terminating zero lengthen the answer. The length
    // leaves out its own 4 bytes.
    dbe_put_u32(b.data(), uint32_t(b.size() - 4));
    return b;
}

// Each failure returns early with ok_ unset and no thread started, so a test must check ok()
// before relying on the server. The destructor releases whatever had been acquired by then.
FakeLockManager::FakeLockManager(int family) : family_(family) {
    name_ = "lmtest_" + std::to_string(::getpid()) + "_" + std::to_string(g_serial++);
    path_ = lm_section_path(name_);
    remove_stale_sections(path_);
    ::setenv("LOCKMGR", name_.c_str(), 1);

    listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        return;
    }
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&sa);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    // The port is still zero at bind, so the system picks a free one, and getsockname then reads
    // back the real port for publishing. Listening before publishing means that a client which
    // finds the section can already connect.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        return;
    }
    // Publish the address as the lock manager does: its first bytes of the
    // named section.
    OBJECT_SECURITY sec = {0600, -1};
    file_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sec, CREATE_ALWAYS, 0, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        // CreateFileA reports failure with INVALID_HANDLE_VALUE while the mapping calls return
        // null. Storing null lets the destructor use the same test for all of them.
        file_ = nullptr;
        return;
    }
    map_ = CreateFileMappingA(file_, &sec, PAGE_READWRITE, 0, kSectionSize, path_.c_str());
    if (map_ == nullptr) {
        return;
    }
    view_ = MapViewOfFile(map_, FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, kSectionSize);
    if (view_ == nullptr) {
        return;
    }
    // len now holds the size getsockname reported, so just the IPv4 or IPv6 address structure is
    // copied.
    std::memcpy(view_, &sa, len);
    ok_ = true;
    // The thread keeps a pointer to this object and starts only after the sockets, pipe and
    // section are ready, as it uses the descriptors without a lock.
    thread_ = std::thread([this] { run(); });
}

FakeLockManager::~FakeLockManager() {
    // The thread has to end before anything is released, because it polls the descriptors closed
    // below. The byte is never read from the pipe, so it stays visible to both serve() and run().
    if (thread_.joinable()) {
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
    }
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
    }
    if (map_ != nullptr) {
        CloseHandle(map_);
    }
    if (file_ != nullptr) {
        CloseHandle(file_);
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Applies to all later registrations until it is called again, unlike a scripted answer, which is
// used once.
void FakeLockManager::registration(int16_t status, int16_t user) {
    std::lock_guard<std::mutex> g(mu_);
    reg_status_ = status;
    reg_user_ = user;
}

// Answers are queued by the kind of request they reply to, not by the kind inside their bytes, so
// a test can send a mismatched answer. They are used in order; once a queue is empty the default
// answer returns.
void FakeLockManager::script(uint32_t kind, std::vector<uint8_t> answer, bool hang_up) {
    std::lock_guard<std::mutex> g(mu_);
    (kind == LM_OPEN ? script3_ : script1_).push_back({std::move(answer), hang_up});
}

void FakeLockManager::first_opener(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    first_opener_ = on;
}

// Returns a copy, so the caller can examine it without the lock while the thread goes on
// recording.
std::vector<lm_message> FakeLockManager::received() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

std::vector<uint32_t> FakeLockManager::kinds() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> out;
    for (const lm_message& m : received_) {
        out.push_back(m.kind);
    }
    return out;
}

bool FakeLockManager::wait_messages(size_t count, int ms) const {
    std::unique_lock<std::mutex> g(mu_);
    // The condition is tested before sleeping, so messages that arrived earlier count and no
    // wakeup is missed. The result is false if the time runs out first.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return received_.size() >= count; });
}

bool FakeLockManager::wait_disconnected(int ms) const {
    std::unique_lock<std::mutex> g(mu_);
    // Returns at once when no client is connected, so it proves a disconnect only if the client
    // was known to be connected before.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !connected_; });
}

int FakeLockManager::connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return connections_;
}

int FakeLockManager::peer_family() const {
    std::lock_guard<std::mutex> g(mu_);
    return peer_family_;
}

void FakeLockManager::run() {
    for (;;) {
        struct pollfd p[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The stop signal is checked before the listening socket, so a waiting client is not
        // accepted during shutdown.
        if (p[0].revents != 0) {
            return;
        }
        if (p[1].revents == 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        {
            // Recorded before serving starts, so a client that has its registration answer is
            // already counted as connected.
            std::lock_guard<std::mutex> g(mu_);
            ++connections_;
            connected_ = true;
            peer_family_ = peer.ss_family;
        }
        const bool stop = !serve(fd);
        ::close(fd);
        {
            // Cleared only after the socket is closed, so a test released by wait_disconnected()
            // knows that this end is closed too.
            std::lock_guard<std::mutex> g(mu_);
            connected_ = false;
        }
        cv_.notify_all();
        if (stop) {
            return;
        }
    }
}

// Serves one client until it leaves (true) or the server stops (false).
bool FakeLockManager::serve(int fd) {
    for (;;) {
        struct pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (p[0].revents != 0) {
            return false;
        }
        uint8_t len[4];
        if (!read_exact(fd, len, 4)) {
            return true;
        }
        const uint32_t n = dbe_get_u32(len);
        // The smallest valid length is a bare header without its length word: 16 - 4 = 12. This
        // guarantees that the kind at offset 8 and the user at offset 12 were received.
        if (n < uint32_t(LM_HEADER - 4) || n > kMaxMessage) {
            return true;
        }
        lm_message m;
        // The length word is kept in front so that offsets given to word() count from the start of
        // the message as sent.
        m.bytes.assign(len, len + 4);
        m.bytes.resize(4 + n);
        if (!read_exact(fd, m.bytes.data() + 4, n)) {
            return true;
        }
        m.kind = m.word(8);
        m.user = m.word(12);
        {
            std::lock_guard<std::mutex> g(mu_);
            // Recording comes before answering, so once a client's request has returned, its
            // message is already in received().
            received_.push_back(m);
        }
        cv_.notify_all();
        if (!answer(fd, m)) {
            return true;
        }
    }
}

bool FakeLockManager::answer(int fd, const lm_message& m) {
    std::vector<uint8_t> out;
    bool hang_up = false;
    {
        // The lock covers choosing the answer but not sending it, so a slow client cannot block a
        // test thread that needs the mutex.
        std::lock_guard<std::mutex> g(mu_);
        switch (m.kind) {
        case LM_REGISTER:
            // A registration answer has its own shorter form: the length 8, the kind, then status
            // and user number as 16-bit values, 12 bytes in all.
            out.assign(12, 0);
            dbe_put_u32(out.data(), 8);
            dbe_put_u32(out.data() + 4, LM_REGISTER);
            dbe_put_i16(out.data() + 8, reg_status_);
            dbe_put_i16(out.data() + 10, reg_user_);
            break;
        case LM_LOCK:
            if (!script1_.empty()) {
                out = std::move(script1_.front().bytes);
                hang_up = script1_.front().hang_up;
                script1_.pop_front();
            } else {
                out = lm_answer(LM_LOCK, 0, 1);
            }
            break;
        case LM_OPEN:
            if (!script3_.empty()) {
                out = std::move(script3_.front().bytes);
                hang_up = script3_.front().hang_up;
                script3_.pop_front();
            } else {
                std::vector<uint32_t> ids;
                for (uint32_t i = 0; i < m.word(LM_HEADER); ++i) {
                    // Numbers continue across requests and connections, so opening the same path
                    // twice yields two different ids. An open of three paths takes the next three.
                    ids.push_back(next_id_++);
                }
                out = lm_answer(LM_OPEN, 0, first_opener_ ? 1 : 0, ids);
            }
            break;
        // Other kinds are one-way messages: nothing is written and the connection stays open.
        default: return true;
        }
    }
    // A scripted hang-up still sends its bytes first; the false result then makes serve() end and
    // run() close the socket.
    return write_all(fd, out) && !hang_up;
}

}  // namespace dbe_testing
