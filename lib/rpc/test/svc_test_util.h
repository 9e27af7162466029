// What the server tests share: sockets on loopback, an echoing dispatcher, a
// server loop thread that waits on ks_svc_fdset and hands what is ready to
// ks_svc_getreqset, calls written and replies read by hand, and a probe of
// the heap in use.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ks_rpc {
struct rpc_request;
struct svc_xprt;
}  // namespace ks_rpc

namespace svc_test {

using bytes = std::vector<uint8_t>;

// A dispatcher: procedure 0 answers with nothing, kEchoProc sends its string
// argument back, others are unavailable.
constexpr uint32_t kEchoProc = 1;
void echo_dispatch(ks_rpc::rpc_request* r, ks_rpc::svc_xprt* x);

// 127.0.0.1 at port (host order).
sockaddr_in loopback_addr(uint16_t port);
// The local port (host order) of an IPv4 or IPv6 socket.
uint16_t local_port(int sock);
// A bound IPv4 loopback socket of type (SOCK_STREAM listens unless not
// listening); its port in *port (host order).
int loopback_socket(int type, uint16_t* port, bool listening = true);
// A TCP connection to 127.0.0.1:port.
int connect_tcp(uint16_t port);
// Raises the soft limit of open descriptors to at least n when the hard limit
// allows it; false when it does not.
bool allow_descriptors(size_t n);

// Runs the server loop in a thread until stopped (each wait at most wait_ms,
// -1: without a time limit), as a server program does: a failed wait ends
// it, and stop() then fails the test. stop() also ends a wait without a
// limit.
class server_loop {
public:
    explicit server_loop(int wait_ms = 20);
    ~server_loop();
    void stop();
    // Copies of the set the loop has made (each then waited on), and waits
    // that have ended.
    uint64_t copies() const { return copies_.load(); }
    uint64_t rounds() const { return rounds_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> error_{0};
    std::atomic<uint64_t> copies_{0};
    std::atomic<uint64_t> rounds_{0};
    int wake_[2] = {-1, -1};  // stop() writes on [1]; the loop waits on [0] too
    std::thread thread_;
};

// The number of sockets in the server's set, read from the calling thread.
size_t registered_sockets();

// A call message: header, credentials (flavour and body), null verifier, then
// args (already XDR).
bytes call_bytes(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, int32_t cred_flavor = 0,
                 const bytes& cred = {}, const bytes& args = {});
// One record of data in a single last fragment.
bytes record(const bytes& data);
// XDR units, big-endian.
bytes units(std::initializer_list<uint32_t> values);
// The parts one after the other.
bytes cat(std::initializer_list<bytes> parts);
bytes xdr_string_bytes(const std::string& s);

// Sends all bytes; false on failure.
bool send_all(int sock, const bytes& data);
// Reads one record (all its fragments) within timeout_ms; empty on timeout or
// end of stream.
bytes read_record(int sock, int timeout_ms);
// Reads one datagram within timeout_ms; empty on timeout.
bytes read_datagram(int sock, int timeout_ms);

// A decoded reply: xid, reply status, accept (or reject) status, and what
// follows it.
struct reply {
    uint32_t xid = 0;
    uint32_t reply_stat = 0;
    uint32_t stat = 0;
    bytes rest;
};
bool parse_reply(const bytes& data, reply* out);

// Bytes the heap holds now (the sanitizer's count when there is one).
size_t heap_in_use();
// Threads of this process.
size_t thread_count();
// The process's open descriptors.
size_t open_descriptors();

// Waits until pred holds, at most limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace svc_test
