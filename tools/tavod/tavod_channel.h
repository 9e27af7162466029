// tavod's end of a view's request channel: the one connection the agent
// opened on "tavo_lpc/<view uuid>". The driver sends a request as one
// datagram (the five header words, an opaque header of its own, the XDR
// request) and matches the agent's reply to it by that opaque header, so
// several requests may be outstanding at once and be answered in any order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class tavod_channel {
public:
    // The header this driver writes: five words and a 64-bit request number.
    static constexpr uint32_t HEADER_SIZE = 28;
    // The reply capacity a request offers unless the caller names another.
    static constexpr uint32_t DEFAULT_CAPACITY = 8800 - HEADER_SIZE;

    // Takes the connected socket and starts reading replies.
    explicit tavod_channel(int fd);
    ~tavod_channel();
    tavod_channel(const tavod_channel&) = delete;
    tavod_channel& operator=(const tavod_channel&) = delete;

    struct result {
        bool ok = false;
        std::string error;           // why there is no reply
        uint32_t rpc_status = 0;     // header word 8 of the reply
        std::vector<uint8_t> reply;  // the XDR reply record
    };
    // Sends one request and waits up to timeout_ms for its reply.
    result call(uint32_t proc, const std::vector<uint8_t>& payload, uint32_t capacity, int timeout_ms);

    // Whether the agent still holds the channel: not once the reader has seen
    // the end, nor once the agent has hung up, which the reader may not have
    // seen yet.
    bool connected() const;
    // Replies that matched no outstanding request (dropped).
    uint64_t unmatched() const { return unmatched_.load(); }
    // Ends the connection; outstanding calls fail at once.
    void shutdown();

private:
    struct waiter {
        std::vector<uint8_t> header;  // the opaque bytes the reply must carry back
        bool done = false;
        result res;
    };

    void read_loop();
    void fail_all(const std::string& why);

    int fd_;
    int wake_fd_;
    std::atomic<bool> connected_{true};
    std::atomic<uint64_t> unmatched_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, waiter*> waiting_;
    std::thread reader_;
};
