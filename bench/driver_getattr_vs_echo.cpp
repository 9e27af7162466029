// A driver Getattr round trip beside a bare SOCK_SEQPACKET echo between two
// processes, in one run.
//
// ours: kesto_agent runs as a child process on a made view with a mounted
// VOB (the fake remote server behind it). This program plays the driver: it
// answers the agent's control calls with tavod's own state (the driver
// program started by the harness is stopped, and its device directory served
// from here), and it holds the driver's end of the view's request channel
// itself. One round trip is one request datagram (the channel header and an
// XDR Getattr of a file the agent has already looked up) sent on that
// SOCK_SEQPACKET socket, the agent's driver thread taking it, decoding it,
// answering from its name-space cache and sending the reply datagram, and
// this program receiving that reply. One Getattr is done untimed first, so
// the caches are warm.
//
// echo: a child process forked at start holds the other end of a
// SOCK_SEQPACKET socket pair and answers each message with one message;
// the request and the reply have the sizes of the Getattr request and reply.
//
// Each prints its time per round trip (median of the repetitions), then,
// last, "RATIO getattr <echo time / ours>", our rate over the echo's as the
// other benchmarks give it: below 1, ours is slower. Every wait
// is bounded (socket time-outs); the agent, the fake server, the echo child
// and the temporary directories are gone when the program ends.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/xdr.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/view_proc.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_uuid.h"
#include "tools/tavod/tavod_app.h"
#include "tools/tavod/tavod_channel.h"
#include "tools/tavod/tavod_harness.h"
#include "tools/tavod/tavod_state.h"
#include "testing/agent/agent_harness.h"
#include "testing/pipe_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char k_uuid[] = "3c5e7a9b1d2f40618293a4b5c6d7e8f9";
constexpr char k_tag[] = "bench_view";
constexpr char k_scenario[] =
    "vob /vob\n"
    "file /vob d/f.c int f;\\n\n";
// Every wait on a socket of the measurement ends after this.
constexpr int k_wait_seconds = 5;

void fail(const std::string& why) { std::fprintf(stderr, "driver_getattr_vs_echo: %s\n", why.c_str()); }

bool bound_waits(int fd) {
    timeval limit{k_wait_seconds, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// ---- The driver, played here -------------------------------------------------------------

// The control devices of the device directory, served by tavod's state, and
// the view's request channel: its listener is opened when the agent
// registers the view, and the one connection the agent makes is handed to
// the benchmark.
class Bench_Driver {
public:
    Bench_Driver()
        : state_(tavod_state::hooks{[this](const tbs_uuid_t& u) { view_added(u); },
                                    [this](const tbs_uuid_t& u) { view_removed(u); }, nullptr, nullptr, nullptr,
                                    nullptr, nullptr}) {}
    ~Bench_Driver() { stop(); }
    Bench_Driver(const Bench_Driver&) = delete;
    Bench_Driver& operator=(const Bench_Driver&) = delete;

    bool start(const std::string& dir) {
        dir_ = dir;
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        mkdir((dir_ + "/tavo_lpc").c_str(), 0700);
        for (int t = 0; t < 2; ++t) {
            device_fd_[t] = listen_on(dir_ + (t == 0 ? "/tavo_specdev" : "/tavo_rspecdev"));
            if (device_fd_[t] < 0) return false;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
        return stop_fd_ >= 0;
    }

    // The agent's connection to the view's channel (owned by the caller), or
    // -1 when none came in time.
    int take_channel(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, timeout, [this] { return channel_fd_ >= 0; });
        const int fd = channel_fd_;
        channel_fd_ = -1;
        return fd;
    }

    tavod_state& state() { return state_; }

    void stop() {
        if (stop_fd_ < 0) return;
        uint64_t one = 1;
        if (write(stop_fd_, &one, sizeof one) != sizeof one) std::perror("driver_getattr_vs_echo: stop");
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
        std::lock_guard<std::mutex> guard(mu_);
        for (int fd : fds_) close(fd);
        fds_.clear();
        for (int fd : device_fd_)
            if (fd >= 0) close(fd);
        if (channel_listener_ >= 0) close(channel_listener_);
        if (channel_fd_ >= 0) close(channel_fd_);
        close(stop_fd_);
        stop_fd_ = -1;
    }

private:
    static int listen_on(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return -1;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void view_added(const tbs_uuid_t& uuid) {
        const int fd = listen_on(dir_ + "/tavo_lpc/" + tbs_uuid_text(uuid));
        std::lock_guard<std::mutex> guard(mu_);
        if (channel_listener_ >= 0) close(channel_listener_);
        channel_listener_ = fd;
    }

    void view_removed(const tbs_uuid_t& uuid) { unlink((dir_ + "/tavo_lpc/" + tbs_uuid_text(uuid)).c_str()); }

    // Accepts on the control devices and the channel; the channel's listener
    // appears while this runs, so the poll is short.
    void accept_loop() {
        for (;;) {
            int channel_listener;
            {
                std::lock_guard<std::mutex> guard(mu_);
                channel_listener = channel_listener_;
            }
            pollfd fds[4] = {{stop_fd_, POLLIN, 0},
                             {device_fd_[0], POLLIN, 0},
                             {device_fd_[1], POLLIN, 0},
                             {channel_listener, POLLIN, 0}};
            if (poll(fds, channel_listener >= 0 ? 4 : 3, 20) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            for (int i = 1; i < 4; ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::lock_guard<std::mutex> guard(mu_);
                if (i == 3) {
                    if (channel_fd_ >= 0) close(channel_fd_);
                    channel_fd_ = fd;
                    cv_.notify_all();
                } else {
                    fds_.push_back(fd);
                    workers_.emplace_back([this, fd, i] { serve_control(fd, i - 1); });
                }
            }
        }
    }

    // One control call after the other on a connection to a control device.
    void serve_control(int fd, int32_t vrtype) {
        std::vector<uint8_t> datagram;
        for (;;) {
            pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0 || (fds[1].revents & POLLIN) == 0) return;
            const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            if (size <= 0) return;
            datagram.resize(static_cast<size_t>(size));
            if (recv(fd, datagram.data(), datagram.size(), 0) != size) return;
            state_.control(vrtype, &datagram);
            if (send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(datagram.size()))
                return;
        }
    }

    std::string dir_;
    int stop_fd_ = -1;
    int device_fd_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable cv_;
    int channel_listener_ = -1;
    int channel_fd_ = -1;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
    tavod_state state_;
};

// ---- The driver's end of the channel -------------------------------------------------------

// One request and its reply on the channel, in this thread: the header tavod
// writes (five words and a 64-bit request number), the record, the reply
// matched by its request number.
class Channel_End {
public:
    explicit Channel_End(int fd) : fd_(fd) {}
    ~Channel_End() { close(fd_); }
    Channel_End(const Channel_End&) = delete;
    Channel_End& operator=(const Channel_End&) = delete;

    tavod_channel::result call(uint32_t proc, const std::vector<uint8_t>& payload) {
        tavod_channel::result res;
        std::vector<uint8_t> datagram(tavod_channel::HEADER_SIZE + payload.size());
        frame(proc, payload, &datagram);
        std::vector<uint8_t> reply(tavod_channel::HEADER_SIZE + tavod_channel::DEFAULT_CAPACITY);
        const ssize_t got = round_trip(datagram, &reply);
        if (got < 0) {
            res.error = "no reply";
            return res;
        }
        const uint32_t length = tavo_wire_get_u32(reply.data() + 12);
        if (static_cast<size_t>(got) < tavod_channel::HEADER_SIZE ||
            length > static_cast<size_t>(got) - tavod_channel::HEADER_SIZE) {
            res.error = "reply length beyond the reply";
            return res;
        }
        res.ok = true;
        res.rpc_status = tavo_wire_get_u32(reply.data() + 8);
        res.reply.assign(reply.begin() + tavod_channel::HEADER_SIZE,
                         reply.begin() + tavod_channel::HEADER_SIZE + length);
        return res;
    }

    // The request datagram of proc with a fresh request number.
    void frame(uint32_t proc, const std::vector<uint8_t>& payload, std::vector<uint8_t>* datagram) {
        datagram->resize(tavod_channel::HEADER_SIZE + payload.size());
        uint8_t* d = datagram->data();
        tavo_wire_put_u32(d, static_cast<uint32_t>(datagram->size()));
        tavo_wire_put_u32(d + 4, tavod_channel::HEADER_SIZE);
        tavo_wire_put_u32(d + 8, proc);
        tavo_wire_put_u32(d + 12, static_cast<uint32_t>(payload.size()));
        tavo_wire_put_u32(d + 16, tavod_channel::DEFAULT_CAPACITY);
        if (!payload.empty()) memcpy(d + tavod_channel::HEADER_SIZE, payload.data(), payload.size());
        renumber(datagram);
    }

    void renumber(std::vector<uint8_t>* datagram) {
        ++next_id_;
        tavo_wire_put_u32(datagram->data() + 20, static_cast<uint32_t>(next_id_));
        tavo_wire_put_u32(datagram->data() + 24, static_cast<uint32_t>(next_id_ >> 32));
    }

    // Sends the request and receives its reply into *reply: the reply's
    // size, or -1 when the agent did not answer it in time.
    ssize_t round_trip(const std::vector<uint8_t>& datagram, std::vector<uint8_t>* reply) {
        if (send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(datagram.size()))
            return -1;
        for (;;) {
            const ssize_t got = recv(fd_, reply->data(), reply->size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < static_cast<ssize_t>(tavod_channel::HEADER_SIZE)) return -1;
            // A reply to an earlier request that timed out is passed over.
            if (memcmp(reply->data() + 20, datagram.data() + 20, 8) == 0) return got;
        }
    }

private:
    int fd_;
    uint64_t next_id_ = 0;
};

// Whether a reply datagram of got bytes answers a Getattr with success: RPC
// status 0, and the agent's status (the record's second word, after the
// xid) 0.
bool answered(const std::vector<uint8_t>& reply, ssize_t got) {
    return got >= static_cast<ssize_t>(tavod_channel::HEADER_SIZE + 8) &&
           tavo_wire_get_u32(reply.data() + 8) == VIEW_RPC_SUCCESS &&
           tavo_wire_get_u32(reply.data() + tavod_channel::HEADER_SIZE + 4) == 0;
}

// ---- The world ----------------------------------------------------------------------------

struct World {
    orvel_testing::Agent_Harness harness;
    Bench_Driver driver;
    std::unique_ptr<orvel_testing::Agent_Process> agent;
    std::unique_ptr<Channel_End> channel;
    std::vector<uint8_t> getattr;  // the request datagram
    size_t reply_size = 0;         // of its reply datagram
    int echo_fd = -1;
    pid_t echo_pid = -1;
};

World* g_world = nullptr;

std::string pipe_request(const std::string& document, int id) {
    orvel_testing::PipeClient client(k_uuid, 10000);
    std::string response;
    if (client.connect(std::to_string(id)) != 0 || client.send_request(document) != 0 ||
        client.read_response(&response) != 0)
        return "";
    return response;
}

// The VOB of the view's mount table, as the driver's MOUNT record gave it.
bool mounted_vob(tavod_state& state, tavod_vob* vob) {
    std::string dump;
    if (!state.command({"dump", "mount"}, &dump)) return false;
    const std::vector<std::string> mounts = tavod_harness::lines(dump, "mount ");
    if (mounts.size() != 1) return false;
    std::map<std::string, std::string> fields = tavod_harness::fields(mounts[0]);
    vob->tag = fields["vob"];
    return tbs_str_to_uuid(fields["replica"].c_str(), &vob->replica) == TBS_ST_OK &&
           tbs_str_to_oid(fields["family"].c_str(), &vob->family) == TBS_ST_OK;
}

// Starts the agent on a made view with the VOB mounted, takes the channel,
// walks to "d/f.c" as the driver does for an application and gets its
// attributes once; builds the timed request.
bool set_up(World* w) {
    if (!w->harness.start(k_scenario)) {
        fail("the driver or the fake server did not start");
        return false;
    }
    // From here the device directory is served by this program.
    w->harness.driver().stop();
    if (!w->driver.start(w->harness.driver().dir())) {
        fail("cannot serve the device directory " + w->harness.driver().dir());
        return false;
    }
    std::string response;
    w->agent = w->harness.start_agent(w->harness.path("view1"),
                                      w->harness.mkview_request(k_uuid, k_tag, w->harness.path("cache1")), &response);
    if (orvel_testing::status_of(response) != 0) {
        fail("MkView: " + response);
        return false;
    }
    response = pipe_request(
        "<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">/vob</vob-tag></MountVob>", 2001);
    if (orvel_testing::status_of(response) != 0) {
        fail("MountVob: " + response);
        return false;
    }
    const int fd = w->driver.take_channel(std::chrono::seconds(k_wait_seconds));
    if (fd < 0 || !bound_waits(fd)) {
        fail("the agent did not open the view's channel");
        return false;
    }
    w->channel = std::make_unique<Channel_End>(fd);

    tbs_uuid_t view{};
    tavod_vob vob;
    if (tbs_str_to_uuid(k_uuid, &view) != TBS_ST_OK || !mounted_vob(w->driver.state(), &vob)) {
        fail("no mounted VOB in the driver's table");
        return false;
    }
    std::atomic<uint32_t> xids{1};
    Channel_End* channel = w->channel.get();
    tavod_app app(
        [channel](uint32_t proc, const std::vector<uint8_t>& payload) { return channel->call(proc, payload); }, view,
        &xids);
    tavod_app::object root, dir, file, attrs;
    if (app.root(vob, &root) != TBS_ST_OK || app.lookup(root, "d", &dir) != TBS_ST_OK ||
        app.lookup(dir, "f.c", &file) != TBS_ST_OK || app.getattr(file, &attrs) != TBS_ST_OK) {
        fail("the walk to d/f.c failed: " + app.why());
        return false;
    }

    view_getattr_req_t req{view_hdr_req_t{0, xids.fetch_add(1), view, {0, 0}}, file.file};
    std::vector<uint8_t> payload(512);
    xdr_stream xdrs;
    xdrmem_create(&xdrs, payload.data(), static_cast<uint32_t>(payload.size()), XDR_OP_ENCODE);
    const bool encoded = xdr_view_getattr_req_t(&xdrs, &req) != 0;
    payload.resize(xdrs_getpos(&xdrs));
    xdrs_destroy(&xdrs);
    if (!encoded) return false;
    w->channel->frame(VIEW_PROC_GETATTR, payload, &w->getattr);
    std::vector<uint8_t> reply(tavod_channel::HEADER_SIZE + tavod_channel::DEFAULT_CAPACITY);
    const ssize_t got = w->channel->round_trip(w->getattr, &reply);
    if (!answered(reply, got)) {
        fail("the timed request is not answered");
        return false;
    }
    w->reply_size = static_cast<size_t>(got);
    return true;
}

// EndView, then every process and directory goes with the world.
void tear_down(World* w) {
    if (w->agent && w->agent->running()) {
        pipe_request("<EndView version=\"1\" tx-id=\"99\"/>", 2099);
        w->channel.reset();
        if (w->agent->wait(std::chrono::seconds(10)) != 0) fail("the agent did not end cleanly");
    }
    w->channel.reset();
    w->agent.reset();
    w->driver.stop();
}

// ---- The reference ------------------------------------------------------------------------

// The echo child: its first message gives the reply size; it then answers
// every message with one of that size (the message's bytes first) until the
// other end closes.
[[noreturn]] void echo_child(int fd) {
    uint8_t buffer[65536] = {};
    uint32_t reply_size = 0;
    if (recv(fd, &reply_size, sizeof reply_size, 0) != sizeof reply_size || reply_size > sizeof buffer) _exit(1);
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) _exit(0);
        if (send(fd, buffer, reply_size, MSG_NOSIGNAL) != static_cast<ssize_t>(reply_size)) _exit(1);
    }
}

// Forked before any thread exists.
bool start_echo(World* w) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(pair[0]);
        echo_child(pair[1]);
    }
    close(pair[1]);
    w->echo_fd = pair[0];
    w->echo_pid = pid;
    return bound_waits(pair[0]);
}

void stop_echo(World* w) {
    if (w->echo_fd >= 0) close(w->echo_fd);
    w->echo_fd = -1;
    if (w->echo_pid <= 0) return;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(k_wait_seconds);
    while (waitpid(w->echo_pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(w->echo_pid, SIGKILL);
            waitpid(w->echo_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w->echo_pid = -1;
}

// ---- The benchmarks -----------------------------------------------------------------------

void BM_getattr(benchmark::State& state) {
    World& w = *g_world;
    std::vector<uint8_t> request = w.getattr;
    std::vector<uint8_t> reply(tavod_channel::HEADER_SIZE + tavod_channel::DEFAULT_CAPACITY);
    for (auto _ : state) {
        w.channel->renumber(&request);
        const ssize_t got = w.channel->round_trip(request, &reply);
        if (got != static_cast<ssize_t>(w.reply_size) || !answered(reply, got)) {
            state.SkipWithError("the agent did not answer the Getattr");
            break;
        }
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["reply_bytes"] = static_cast<double>(w.reply_size);
}

void BM_echo(benchmark::State& state) {
    World& w = *g_world;
    const std::vector<uint8_t> request(w.getattr.size(), 0x5a);
    std::vector<uint8_t> reply(tavod_channel::HEADER_SIZE + tavod_channel::DEFAULT_CAPACITY);
    for (auto _ : state) {
        if (send(w.echo_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            recv(w.echo_fd, reply.data(), reply.size(), 0) != static_cast<ssize_t>(w.reply_size)) {
            state.SkipWithError("the echo child did not answer");
            break;
        }
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["reply_bytes"] = static_cast<double>(w.reply_size);
}

// Both run in one thread of this process against another process; the
// clock is the wall clock, since the time is spent mostly waiting on the
// other side.
BENCHMARK(BM_getattr)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_echo)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median time per round trip of each benchmark.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> median_ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred && run.aggregate_name == "median")
                median_ns[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    signal(SIGPIPE, SIG_IGN);
    World world;
    g_world = &world;
    if (!start_echo(&world)) {
        std::perror("driver_getattr_vs_echo: echo child");
        return 1;
    }
    int status = 1;
    if (set_up(&world)) {
        const uint32_t reply_size = static_cast<uint32_t>(world.reply_size);
        if (send(world.echo_fd, &reply_size, sizeof reply_size, MSG_NOSIGNAL) == sizeof reply_size) {
            std::printf("one round trip: Getattr request %zu bytes, reply %zu bytes (datagrams)\n",
                        world.getattr.size(), world.reply_size);
            ratio_reporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            const auto ours = reporter.median_ns.find("BM_getattr");
            const auto theirs = reporter.median_ns.find("BM_echo");
            if (ours != reporter.median_ns.end() && theirs != reporter.median_ns.end() && ours->second > 0) {
                std::printf("ROUNDTRIP getattr %.0f ns echo %.0f ns\n", ours->second, theirs->second);
                std::printf("RATIO getattr %.3f\n", theirs->second / ours->second);
                status = 0;
            }
        }
    }
    benchmark::Shutdown();
    stop_echo(&world);
    tear_down(&world);
    g_world = nullptr;
    return status;
}
