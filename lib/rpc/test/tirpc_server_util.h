// A server of the system's ONC RPC library for our clients to talk to,
// served in a thread of its own. Its procedures: 0 null; 1 echoes a string;
// 2 answers the caller's port (an unsigned int); others are unavailable.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tirpc_test {

constexpr uint32_t kEcho = 1;
constexpr uint32_t kCallerPort = 2;

class tirpc_server {
public:
    // Program prog, versions vers_low to vers_high, over TCP and UDP on
    // 127.0.0.1 (ports of the system's choice); also registered with the
    // local rpcbind when with_rpcbind.
    tirpc_server(uint32_t prog, uint32_t vers_low, uint32_t vers_high, bool with_rpcbind = false);
    ~tirpc_server();
    tirpc_server(const tirpc_server&) = delete;
    tirpc_server& operator=(const tirpc_server&) = delete;

    bool ok() const { return ok_; }
    uint16_t tcp_port() const { return tcp_port_; }
    uint16_t udp_port() const { return udp_port_; }

private:
    uint32_t prog_;
    uint32_t low_;
    uint32_t high_;
    bool rpcbind_;
    bool ok_ = false;
    uint16_t tcp_port_ = 0;
    uint16_t udp_port_ = 0;
    void* tcp_xprt_ = nullptr;
    void* udp_xprt_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tirpc_test
