// A raw HTTP peer on loopback that records the exact bytes of every request
// (request line, headers in wire order, body as declared by Content-Length)
// and answers each with a fixed reply. Used where the bytes on the wire are
// what is being shown; the fake remote server parses requests and loses the
// header order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel_testing {

class Raw_Request_Recorder {
public:
    // reply: the whole HTTP response sent for each request (status line,
    // headers, body); the default is 200 with a reply holding a "Status"
    // part of code 0.
    Raw_Request_Recorder();
    explicit Raw_Request_Recorder(std::string reply);
    ~Raw_Request_Recorder();
    Raw_Request_Recorder(const Raw_Request_Recorder&) = delete;
    Raw_Request_Recorder& operator=(const Raw_Request_Recorder&) = delete;

    // Listens on 127.0.0.1 (a free port): false when it cannot.
    bool start();
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const;
    // Waits (bounded) until count requests have been recorded.
    bool wait_for(size_t count, std::chrono::milliseconds timeout) const;

    // A 200 response carrying body as a multipart reply.
    static std::string http_reply(const std::string& body);

private:
    void serve();

    std::string reply_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<std::string> requests_;
};

}  // namespace orvel_testing
