// The sockets of the stand-in driver in its device directory: the two
// control devices, one request channel per registered view
// ("tavo_lpc/<view uuid>") and the control socket "tavod.ctl" (a stream
// socket: one command line, one reply). One thread accepts; a connection is
// served by one worker thread until it ends, and the worker then takes the
// next: workers are started only when every one is busy, so clients that
// keep their connections (platform/device.h) cost no thread per command.
// Only processes of the driver's own user may connect. A lock on
// "tavod.lock" keeps a second driver out of the directory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/tavod/tavod_channel.h"
#include "tools/tavod/tavod_state.h"

class tavod_server {
public:
    explicit tavod_server(std::string dir);
    ~tavod_server();
    tavod_server(const tavod_server&) = delete;
    tavod_server& operator=(const tavod_server&) = delete;

    // Prepares the directory and opens the sockets: true, or false with why.
    bool start(std::string* error);
    // Serves until stop; then ends every connection and removes the sockets.
    void run();
    // From any thread (also a signal's).
    void stop();

    static constexpr const char* CONTROL_SOCKET = "tavod.ctl";
    static constexpr const char* LOCK_FILE = "tavod.lock";
    // How long calls wait for the agent of a view registered anew: once per
    // registration, from the first call that waits.
    static constexpr int AGENT_WAIT_MS = 5000;

private:
    struct connection {
        int fd = -1;
        int32_t vrtype = -1;  // control device of this type; -1 for the control socket
    };

    int listen_on(const std::string& path, int type, std::string* error);
    void open_device(int32_t vrtype);
    void close_listener(int fd, const std::string& path);
    void wake();
    void serve_control(const connection& c);
    void serve_ctl(const connection& c);
    void accept_on(int listener);
    void work();
    void end_workers();

    // Hooks of the state.
    void view_added(const tbs_uuid_t& uuid);
    void view_removed(const tbs_uuid_t& uuid);
    std::shared_ptr<tavod_channel> channel(const tbs_uuid_t& uuid);
    std::shared_ptr<tavod_channel> agent_channel(const tbs_uuid_t& uuid);
    int waiting(const tbs_uuid_t& uuid);
    void device_changed(int32_t vrtype, bool on);

    std::string dir_;
    int lock_fd_ = -1;
    int wake_fd_ = -1;  // wakes the accepting thread
    std::atomic<bool> stopping_{false};
    tavod_state state_;

    std::mutex mu_;
    std::condition_variable agent_connected_;  // a channel was taken
    int ctl_fd_ = -1;
    int device_fd_[2] = {-1, -1};
    std::map<std::string, int> channel_listeners_;                    // view uuid text -> listening socket
    std::map<std::string, std::shared_ptr<tavod_channel>> channels_;  // the latest agent's connection
    // Views registered again since their agent connected: calls wait for the
    // new agent, until a deadline set by the first call that waits.
    std::set<std::string> registered_anew_;
    std::map<std::string, std::chrono::steady_clock::time_point> agent_deadline_;
    std::map<std::string, int> waiting_;                   // calls waiting for the agent, by view
    std::vector<std::shared_ptr<tavod_channel>> retired_;  // of removed views, until the agent lets go
    std::vector<int> to_close_;                            // listeners the accepting thread closes
    std::deque<connection> accepted_;                      // waiting for a worker
    std::list<connection> served_;                         // being served
    std::vector<std::thread> workers_;
    int idle_workers_ = 0;
    bool ending_ = false;  // workers end once the accepted ones are closed
    std::condition_variable work_;
};
