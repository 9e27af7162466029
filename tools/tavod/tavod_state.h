// The state of the stand-in driver and what it does with each control call
// and each command of its control socket.
//
// Per root type: the view-tag directory, the extended-naming suffix and
// whether its control device is offered. Registered views with their mount
// tables, a journal of invalidations, XSTAT answers (seeded per path, or
// asked live of the view's agent over its request channel), a log of every
// control call, and faults to inject (a system error or a forced status for
// the next n calls of a command). All of it is guarded by one mutex, which
// is never held while a request channel is waited on. Commands of the control
// socket also act as an application on a view (tavod_app).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "tools/tavod/tavod_app.h"

class tavod_channel;

class tavod_state {
public:
    // What the server does for the state; each may be empty.
    struct hooks {
        std::function<void(const tbs_uuid_t& view)> view_added;                         // offer its request channel
        std::function<void(const tbs_uuid_t& view)> view_removed;                       // withdraw it
        std::function<std::shared_ptr<tavod_channel>(const tbs_uuid_t& view)> channel;  // the agent's connection
        // The same for a call to the agent: waits a while for the agent of a
        // view registered anew to connect.
        std::function<std::shared_ptr<tavod_channel>(const tbs_uuid_t& view)> agent_channel;
        std::function<void(int32_t vrtype, bool on)> device_changed;
        std::function<void()> stop;
        std::function<int(const tbs_uuid_t& view)> waiting;  // calls waiting for the view's agent
    };

    explicit tavod_state(hooks h);

    // One control call on the device of vrtype: datagram holds the control
    // code and the request image, and becomes the reply (system error and
    // the image as the driver left it).
    void control(int32_t vrtype, std::vector<uint8_t>* datagram);
    // One command of the control socket: true with the reply body in *out,
    // false with the error text in *out.
    bool command(const std::vector<std::string>& words, std::string* out);

    bool device_on(int32_t vrtype);
    // Default view-tag directories and suffix of a fresh driver.
    static constexpr const char* DEFAULT_DIR[2] = {"/view", "/view/auto"};
    static constexpr const char* DEFAULT_SUFFIX = "@@";
    // How long a live XSTAT waits for each reply of the agent.
    static constexpr int LIVE_TIMEOUT_MS = 20000;

private:
    struct mount_rec {
        std::string vob_tag, host, vob_stg, cltxt[2];
        tbs_uuid_t replica{};
        tbs_oid_t family{};
    };
    struct view_rec {
        std::string tag, host_path[2], host, path;
        tbs_uuid_t uuid{};
        uint8_t sockaddr[16] = {};
        uint32_t flags = 0, arg = 0;
        bool live_xstat = false;
        std::map<std::string, mount_rec> mounts;
    };
    struct inval_rec {
        int32_t vrtype;
        uint32_t arg, kind;
        std::string dir, objdir, name;
        tbs_uuid_t replica;
        tbs_oid_t oid;
    };
    struct xstat_answer {
        tbs_status_t status = 0;
        view_vstat_t vstat{};
        tbs_oid_t obj{}, elem{};
        uint32_t mtype = 0;
        tbs_uuid_t replica{};
    };
    struct fault_rec {
        uint32_t op;  // 0: any command
        bool system_error;
        int32_t value;
        int32_t remaining;
    };
    struct log_rec {
        uint64_t seq;
        int32_t vrtype;
        uint32_t op, arg, syserr;
        tbs_status_t status;
        std::string pn1, pn2, record;
    };

    // Command handlers: the status to put in the block.
    tbs_status_t do_mkviewtag(tavo_wire_request& req);
    tbs_status_t do_rmviewtag(tavo_wire_request& req);
    tbs_status_t do_mount(tavo_wire_request& req);
    tbs_status_t do_unmount(tavo_wire_request& req);
    tbs_status_t do_ioinval(int32_t vrtype, tavo_wire_request& req);
    tbs_status_t do_xstat(int32_t vrtype, tavo_wire_request& req);
    tbs_status_t live_xstat(int32_t vrtype, const std::string& path, bool follow, xstat_answer* out);
    // The registered view whose root (of vrtype, or of either type for -1)
    // holds path, with the path taken apart into *out; null with the reason in
    // *why. mu_ must be held.
    const view_rec* resolve_locked(int32_t vrtype, const std::string& path, tavod_view_path* out, std::string* why);

    std::string dump(const std::string& section);
    bool cmd_fault(const std::vector<std::string>& w, std::string* out);
    bool cmd_xstat_seed(const std::vector<std::string>& w, std::string* out);
    bool cmd_call(const std::vector<std::string>& w, std::string* out);
    bool cmd_app(const std::vector<std::string>& w, std::string* out);

    hooks hooks_;
    std::mutex mu_;
    std::string dir_[2];
    std::string suffix_[2];
    bool device_[2] = {true, true};
    std::map<std::string, view_rec> views_;  // by view tag
    std::vector<inval_rec> journal_;
    std::map<std::string, xstat_answer> xstat_;  // by path
    std::vector<fault_rec> faults_;
    std::vector<log_rec> log_;
    uint64_t seq_ = 0;
    std::atomic<uint32_t> xid_{1};  // of the requests this driver sends
};
