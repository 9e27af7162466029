// The driver request channel against the stand-in driver: the view is
// registered (which makes tavod offer its channel), the request handler
// starts its driver threads, and tavod plays the driver with "call".
#include "lib/ns/channel/ns_tavo_request_handler.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ns/channel/test/ns_tavo_fill_op.h"
#include "lib/ns/testing/ns_testing.h"
#include "lib/tavo/test/view_wire_util.h"
#include "lib/tavo/tavo_wire.h"
#include "platform/device.h"
#include "platform/event.h"
#include "platform/testing/platform_testing.h"
#include "tools/tavod/tavod_harness.h"
#include "platform/tavod_text.h"

namespace {

using kxagent_testing::read_file;
using kxagent_testing::TempDir;
using kxagent_testing::TempHome;
using kxagent_testing::wait_until;
using kxagent_testing::write_file;
using tavod_harness::driver;
using tavod_harness::lines;
using view_testing::wire;

// Error messages (kind 6) the process printed.
std::mutex g_errors_mutex;
// Grows for the life of the process, as nothing here empties it; the counts that tests take with
// errors() cover all it holds.
std::vector<std::string> g_errors;

// Installed as the output procedure for error messages, so it can run on a driver thread while the
// test thread reads the list; the mutex covers both sides. The text is copied into the list, so
// the caller's buffer need not outlive the call.
void capture_error(void*, const char* text) {
    std::lock_guard<std::mutex> hold(g_errors_mutex);
    g_errors.emplace_back(text);
}

// Returns a copy made under the lock, so the caller can search it while driver threads go on
// adding messages.
std::vector<std::string> errors() {
    std::lock_guard<std::mutex> hold(g_errors_mutex);
    return g_errors;
}

// The agent's trace at level 4 in this process's trace file, and the error
// messages kept for errors().
void trace_and_capture_errors() {
    KXAgent_Trace::set_trace("KXAGENT", 4);
    KXAgent_Trace::set_trace_file(nullptr, getpid());
    // The current procedures are read first and one entry is replaced, so the other message kinds
    // keep the output they had.
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    imsg_get_redirect_procs(IMSG_KIND_COUNT, procs, nullptr);
    procs[IMSG_KIND_ERROR] = capture_error;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);
}

// Counts the texts that contain part, each at most once. With one message per thread the result is
// the number of threads that reported; count_in counts occurrences within a single text instead.
size_t count(const std::vector<std::string>& texts, const std::string& part) {
    size_t n = 0;
    for (const std::string& t : texts)
        if (t.find(part) != std::string::npos) ++n;
    return n;
}

size_t count_in(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping occurrences count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Fault hook for event creation: the code it returns is the error with which the creation fails.
DWORD no_event() { return ERROR_TOO_MANY_OPEN_FILES; }

// A Readlink request record asking for n bytes.
std::string readlink_hex(uint32_t n, uint32_t xid = 5) {
    // With the fill handler installed, n is also the length of the text in the reply, so a test
    // picks the reply size through it; xid comes back as the first word of the reply record.
    view_hdr_req_t hdr = view_testing::sample_hdr_req();
    hdr.xid = xid;
    return tavod_text::hex(wire().hdr_req(hdr).fh(view_testing::sample_fh(1)).u32(n).b);
}

KXAgent_Thread_Manager_Base* manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

// A test calls prepare first, with the settings it needs, and then start, or start_listening where
// the threads may end at once or none may come up. Members are destroyed in reverse order, so the
// view and the driver go before the directories they were given.
class DriverChannel : public ::testing::Test {
protected:
    TempHome home;
    TempDir registry;
    TempDir storage;
    std::unique_ptr<driver> d;
    std::unique_ptr<KXAgent_View> view;
    std::string uuid;
    // Not owned: the process-wide instance, null until prepare has got that far.
    KXAgent_TAVO_Request_Handler_Win* handler = nullptr;
    // Live threads before listening starts; start and threads_ended measure the driver threads
    // against it.
    int32_t base_live = 0;

    // Sets kestoNumTavo (left out when null), starts tavod, installs the
    // view, registers it when asked, and starts the thread manager.
    void prepare(const char* num_tavo, bool do_register = true) {
        // One thread of this kind is configured, which is what the wait for a single idle thread
        // further down counts on.
        std::string conf = "kestoNumCmapi=1\n";
        if (num_tavo != nullptr) conf += std::string("kestoNumTavo=") + num_tavo + "\n";
        write_file(home.path() + "/kesto.conf", conf);
        setenv("ORVEL_REGISTRY_DIR", registry.path().c_str(), 1);
        trace_and_capture_errors();

        d = std::make_unique<driver>();
        // A failed ASSERT returns from prepare alone and the calling test runs on, so TearDown has
        // to cope with a handler that was never set.
        ASSERT_TRUE(d->ready());
        std::filesystem::create_directories(storage / "stg");
        std::filesystem::create_directories(storage / "cache");
        tbs_uuid_t u;
        ASSERT_EQ(tbs_uuid_gen(&u), 0);
        char text[TBS_UUID_STR_SIZE];
        uuid = tbs_uuid_to_str(&u, text);
        view.reset(KXAgent_View::new_from_fields(storage / "stg", storage / "cache", uuid, "vw1", "", "", false));
        ASSERT_NE(view, nullptr);
        // The view handler gets a plain pointer while the fixture keeps ownership, so it must be
        // cleared before the view is destroyed; TearDown does that.
        KXAgent_View_Handler::set_view(view.get());
        if (do_register) {
            // Registration makes tavod offer the view's channel, so it has to come before
            // start_listening, which fails without it.
            KXAgent_TAVO_Ioctl ioctl(view.get());
            ASSERT_EQ(ioctl.register_view(), 0);
        }
        ASSERT_EQ(manager()->initialize(), 0);
        // The count taken as base_live must be steady: a thread still starting up would later be
        // mistaken for a driver thread.
        ASSERT_TRUE(wait_until([] {
            KXAgent_Thread_Manager_Stats s = manager()->get_stats();
            return s.idle == 1 && s.pending == 0;
        }));
        base_live = manager()->get_stats().live;
        // Returns the handler that registration made, or makes it now if the view was not
        // registered.
        handler = dynamic_cast<KXAgent_TAVO_Request_Handler_Win*>(KXAgent_TAVO_Request_Handler::get_instance());
        ASSERT_NE(handler, nullptr);
    }

    // Starts listening and waits until n driver threads run.
    void start(int n) {
        ASSERT_EQ(handler->start_listening(), 0);
        // The threads come up asynchronously after start_listening returns, so the test waits for
        // exactly n more than base_live; more or fewer than n lets the wait fail.
        ASSERT_TRUE(wait_until([&] { return manager()->get_stats().live == base_live + n; }));
    }

    bool threads_ended() {
        // Pending requests are checked as well: before a requested thread has started, the live
        // count also equals base_live, and that must not pass for its end.
        return wait_until([&] {
            KXAgent_Thread_Manager_Stats s = manager()->get_stats();
            return s.live == base_live && s.pending == 0;
        });
    }

    // tavod's "call": the reply line, or the refusal.
    std::string call(const std::string& procedure, const std::string& payload, const std::string& extra = "") {
        // An empty payload is written as "-" to keep its place among the words, since extra (such
        // as "capacity=0") may follow. The outcome of ctl is not checked here, because a refusal
        // is a result the caller compares through the text.
        std::vector<std::string> words{"call", uuid, procedure, payload.empty() ? "-" : payload};
        if (!extra.empty()) words.push_back(extra);
        std::string reply;
        d->ctl(words, &reply);
        return reply;
    }

    // at(0) throws when tavod lists no channel, which fails the test instead of reading an absent
    // line.
    std::string channel_line() { return lines(d->ok({"dump", "channel"}), "channel ").at(0); }

    void TearDown() override {
        // Closing the channel ends the driver threads waiting on it, so it precedes the manager's
        // shutdown. The view is detached after the threads are gone, and the fault hook and table
        // entry, which are process-wide, are reset for the next test.
        if (handler != nullptr) handler->stop_listening();
        manager()->set_should_exit();
        manager()->terminate();
        KXAgent_View_Handler::set_view(nullptr);
        event_set_fault_hook_for_test(nullptr);
        ns_testing::set_handler_for_test(KXA_TAVO_FILL_PROC, nullptr);
    }
};

TEST_F(DriverChannel, NullIsAnsweredAndOtherNumbersAreUnknown) {
    prepare(nullptr);
    // With kestoNumTavo left out of the configuration, five driver threads run.
    start(5);
    std::string header = tavod_text::hex(wire().hdr_req(view_testing::sample_hdr_req()).b);
    EXPECT_EQ(call("0", ""), "rpc=0 reply=\n");
    EXPECT_EQ(call("0", header), "rpc=0 reply=\n");
    EXPECT_EQ(call("1", header), "rpc=3 reply=\n");
    EXPECT_EQ(call("200", header), "rpc=3 reply=\n");
    EXPECT_EQ(call("104", header), "rpc=3 reply=\n");
    // Every reply carried the driver's opaque header back: none went unmatched.
    EXPECT_NE(channel_line().find("connected=yes unmatched=0"), std::string::npos) << channel_line();
}

TEST_F(DriverChannel, AHandlersRecordStatusesReachTheDriver) {
    ns_testing::set_handler_for_test(KXA_TAVO_FILL_PROC, KXAgent_TAVO_Fill::make);
    prepare("2");
    start(2);
    const std::string proc = std::to_string(KXA_TAVO_FILL_PROC);
    // Read as 32-bit words, the reply is xid 9, status 0, len 3, then the text: its length 3 and
    // "fff" (666666) with one zero byte of padding. That makes 20 bytes, which is reply_size(3).
    EXPECT_EQ(call(proc, readlink_hex(3, 9)),
              "rpc=0 reply=00000009000000000000000300000003666666"
              "00\n");
    // A body cut short: status 4, and the reply record says 1001.
    std::string whole = readlink_hex(3, 9);
    // Eight hex digits are four bytes, the request's last word, so the header still decodes and
    // the reply can name xid 9; 3e9 is 1001.
    EXPECT_EQ(call(proc, whole.substr(0, whole.size() - 8)), "rpc=4 reply=00000009000003e9\n");
    // No room for the reply: status 5.
    EXPECT_EQ(call(proc, readlink_hex(3), "capacity=0").substr(0, 6), "rpc=5 ");
    // A capacity beyond the buffer counts as the buffer less the header.
    const uint32_t room = KXA_TAVO_BUFFER_SIZE - 28;
    // A text of room - 16 bytes encodes to exactly room bytes, as 16 bytes precede it: xid,
    // status, len and the text's length word.
    std::string fits = call(proc, readlink_hex(room - 16), "capacity=100000");
    EXPECT_EQ(fits.substr(0, 6), "rpc=0 ");
    // The reply is printed as two hex digits a byte, hence 2 * room characters besides the fixed
    // text.
    EXPECT_EQ(fits.size(), std::string("rpc=0 reply=\n").size() + 2 * room);
    // Four bytes more of text give a reply of room + 4 bytes, one XDR unit too long.
    std::string beyond = call(proc, readlink_hex(room - 12), "capacity=100000");
    EXPECT_EQ(beyond.substr(0, 6), "rpc=5 ");
    EXPECT_LE(beyond.size(), std::string("rpc=5 reply=\n").size() + 2 * room);
}

TEST_F(DriverChannel, ALargeRequestIsAnsweredOnceAfterTheBuffersGrow) {
    // A single thread serves both calls, so the second one runs on the buffers that the first has
    // grown, and the growth can be traced just once.
    prepare("1");
    start(1);
    // 40000 hex digits are 20000 bytes of record; with the 28-byte header the request takes the
    // 20028 bytes named in the trace.
    std::string big(2 * 20000, '0');
    EXPECT_EQ(call("0", big), "rpc=0 reply=\n");
    EXPECT_EQ(call("0", ""), "rpc=0 reply=\n");
    // A second reply to the same request would find no request waiting for it and count as
    // unmatched.
    EXPECT_NE(channel_line().find("unmatched=0"), std::string::npos) << channel_line();
    EXPECT_EQ(count_in(read_file(KXAgent_Trace::get_trace_path()), "Increasing buffer to 20028"), 1u);
}

TEST_F(DriverChannel, StoppingEndsEveryWaitingThread) {
    prepare(nullptr);
    start(5);
    EXPECT_EQ(call("0", ""), "rpc=0 reply=\n");
    handler->stop_listening();
    EXPECT_EQ(handler->get_channel(), INVALID_HANDLE_VALUE);
    // Closing the channel is all it takes: the driver sends nothing more.
    ASSERT_TRUE(threads_ended());
    // An orderly stop is noted once by each of the five threads in the trace, and none of them
    // prints an error message.
    EXPECT_EQ(count_in(read_file(KXAgent_Trace::get_trace_path()), "Exiting due to aborted operation"), 5u);
    EXPECT_TRUE(errors().empty());
    handler->stop_listening();  // closing again does nothing
}

TEST_F(DriverChannel, ADriverThatGoesAwayEndsEveryThreadWithAMessage) {
    prepare(nullptr);
    start(5);
    d->stop();
    ASSERT_TRUE(threads_ended());
    // Here the channel breaks from the far side, so unlike after stop_listening each thread
    // reports an error: 109 is ERROR_BROKEN_PIPE.
    EXPECT_EQ(count(errors(), "Failure processing LPC via TAVO: (109) "), 5u);
}

TEST_F(DriverChannel, WithoutAnEventAThreadEndsWithAMessage) {
    prepare("3");
    // Set after prepare, so that the setup itself does not run into the fault.
    event_set_fault_hook_for_test(no_event);
    // start(3) would not do: the threads end at once, and a live count of three more might never
    // be seen. Waiting for no pending requests first shows that all three were taken up.
    ASSERT_EQ(handler->start_listening(), 0);
    ASSERT_TRUE(wait_until([] { return manager()->get_stats().pending == 0; }));
    ASSERT_TRUE(threads_ended());
    EXPECT_EQ(count(errors(), "Cannot create event for overlapped TAVO IO: "), 3u);
}

TEST_F(DriverChannel, AnUnregisteredViewHasNoChannelToOpen) {
    prepare(nullptr, false);
    // tavod offers no channel for a view it does not know, so the open fails and no driver thread
    // is requested.
    EXPECT_EQ(handler->start_listening(), KXA_ST_FAILURE);
    EXPECT_EQ(handler->get_channel(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(manager()->get_stats().live, base_live);
}

TEST_F(DriverChannel, RegistrationMakesTheHandlerAndSendsNoAddress) {
    // Has to be asked before prepare, whose registration creates the handler.
    EXPECT_EQ(KXAgent_TAVO_Request_Handler::peek_instance(), nullptr);
    prepare(nullptr);
    // Made on first use by the registration, with the channel still closed.
    EXPECT_EQ(KXAgent_TAVO_Request_Handler::peek_instance(), handler);
    EXPECT_EQ(handler->get_channel(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(handler->get_socket_address(), nullptr);
    tavod_harness::run_result log = tavod_harness::run("tavoctl", {"dump", "log"});
    ASSERT_EQ(log.status, 0) << log.err;
    std::vector<std::string> sent = lines(log.out, "log ");
    // Registration is the one request logged, as prepare does not start listening; sent[0] is
    // therefore its record.
    ASSERT_EQ(sent.size(), 1u);
    size_t at = sent[0].find(" record=");
    ASSERT_NE(at, std::string::npos);
    // The record's socket address: 16 bytes at offset 76.
    EXPECT_EQ(sent[0].substr(at + 8 + 2 * 76, 32), std::string(32, '0'));
}

TEST(DriverRequestHandler, OneHandlerWhateverTheNumberOfThreadsAsking) {
    // Needs a process in which nothing has made the handler yet; otherwise the threads below would
    // not race to create it.
    EXPECT_EQ(KXAgent_TAVO_Request_Handler::peek_instance(), nullptr);
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock; the joins make the values visible to the checks.
    std::vector<KXAgent_TAVO_Request_Handler*> seen(8, nullptr);
    std::atomic<bool> go{false};
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = KXAgent_TAVO_Request_Handler::get_instance();
        });
    // The threads spin until this store, so their get_instance calls fall as close together as
    // possible.
    go.store(true);
    for (std::thread& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (KXAgent_TAVO_Request_Handler* h : seen) EXPECT_EQ(h, seen[0]);
    EXPECT_EQ(KXAgent_TAVO_Request_Handler::peek_instance(), seen[0]);
}

// One driver thread on a channel whose driver is played by the test itself,
// sending datagrams that tavod never sends.
class DriverPlayedHere : public ::testing::Test {
protected:
    // Five 32-bit words (20 bytes) and 8 opaque bytes.
    static constexpr uint32_t k_header = 28;

    TempHome home;
    TempDir devices;
    int listener = -1;
    int driver_fd = -1;
    HANDLE channel = INVALID_HANDLE_VALUE;
    std::unique_ptr<KXAgent_TAVO_Thread_Win> thread;
    std::thread runner;
    // Stays -1 while the thread runs, then holds what execute returned.
    std::atomic<int32_t> ended{-1};

    void SetUp() override {
        ns_testing::set_handler_for_test(KXA_TAVO_FILL_PROC, KXAgent_TAVO_Fill::make);
        trace_and_capture_errors();
        setenv("TAVO_DEVICE_DIR", devices.path().c_str(), 1);
        ASSERT_EQ(mkdir((devices / "tavo_lpc").c_str(), 0700), 0);
        const std::string uuid = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9";
        // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv one
        // reply.
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = devices / ("tavo_lpc/" + uuid);
        // The copy below includes the terminating zero, so the path must be strictly shorter than
        // sun_path.
        ASSERT_LT(path.size(), sizeof(addr.sun_path));
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // The socket must be listening before the channel is opened, as the open connects to it.
        // The connection then waits in the backlog, which lets this one thread open first and
        // accept afterwards.
        ASSERT_EQ(listen(listener, 1), 0);
        channel = CreateDeviceFileA(("\\\\.\\tavo_lpc\\" + uuid).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(channel, INVALID_HANDLE_VALUE);
        driver_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(driver_fd, 0);
        thread = std::make_unique<KXAgent_TAVO_Thread_Win>(channel);
        runner = std::thread([this] { ended.store(thread->execute()); });
    }

    void TearDown() override {
        // The handle is closed before the join, since the thread may still be waiting for a
        // request and would keep the join from returning.
        if (channel != INVALID_HANDLE_VALUE) CloseHandle(channel);
        if (runner.joinable()) runner.join();
        if (driver_fd >= 0) close(driver_fd);
        if (listener >= 0) close(listener);
        unsetenv("TAVO_DEVICE_DIR");
        ns_testing::set_handler_for_test(KXA_TAVO_FILL_PROC, nullptr);
    }

    // The five words and opaque bytes of a request, then its record.
    static view_testing::bytes request(uint32_t procedure, uint32_t record_length, const view_testing::bytes& record) {
        // The announced record_length is separate from the bytes in record, so that a test can
        // announce more than it sends. The size word is the true total, and the capacity for the
        // reply is 1000.
        view_testing::bytes b(k_header, 0);
        tavo_wire_put_u32(b.data(), k_header + static_cast<uint32_t>(record.size()));
        tavo_wire_put_u32(b.data() + 4, k_header);
        tavo_wire_put_u32(b.data() + 8, procedure);
        tavo_wire_put_u32(b.data() + 12, record_length);
        tavo_wire_put_u32(b.data() + 16, 1000);
        b.insert(b.end(), record.begin(), record.end());
        return b;
    }

    // Sends one datagram; the reply datagram, or nothing within 5 seconds.
    view_testing::bytes exchange(const view_testing::bytes& datagram) {
        EXPECT_EQ(send(driver_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(datagram.size()));
        pollfd pfd{driver_fd, POLLIN, 0};
        // A timeout and a closed connection both come back as an empty vector, so callers check
        // the size before they read header words.
        if (poll(&pfd, 1, 5000) != 1) return {};
        // Larger than the replies expected here: recv would cut a longer datagram short and drop
        // the rest.
        view_testing::bytes reply(1 << 16);
        ssize_t n = recv(driver_fd, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return reply;
    }
};

TEST_F(DriverPlayedHere, ARequestShorterThanItsRecordGetsStatusFour) {
    view_hdr_req_t hdr = view_testing::sample_hdr_req();
    hdr.xid = 9;
    const view_testing::bytes record = wire().hdr_req(hdr).fh(view_testing::sample_fh(1)).u32(3).b;
    const uint32_t length = static_cast<uint32_t>(record.size());
    view_testing::bytes reply = exchange(request(KXA_TAVO_FILL_PROC, length, record));
    ASSERT_GE(reply.size(), k_header + 8u);
    EXPECT_EQ(tavo_wire_get_u32(reply.data() + 8), VIEW_RPC_SUCCESS);
    // A NULL request leaves the first request's record behind its header in
    // the buffer that the next request comes in.
    reply = exchange(request(VIEW_PROC_NULL, 0, {}));
    ASSERT_EQ(reply.size(), k_header);
    // The same record announced, only the header sent: nothing of the bytes
    // behind what arrived is decoded.
    reply = exchange(request(KXA_TAVO_FILL_PROC, length, {}));
    ASSERT_GE(reply.size(), k_header);
    EXPECT_EQ(tavo_wire_get_u32(reply.data() + 8), VIEW_RPC_GARBAGE_ARGS);
    // Not even the xid is returned, unlike for a record that arrives complete but does not decode:
    // the announced length exceeds what was received, so decoding never starts.
    EXPECT_EQ(tavo_wire_get_u32(reply.data() + 12), 0u);
}

TEST_F(DriverPlayedHere, ABufferSizeBeyondTheCeilingEndsTheThreadWithAMessage) {
    // A request longer than the buffer, whose size word asks for 4 GiB.
    view_testing::bytes big = request(VIEW_PROC_NULL, 9000, view_testing::bytes(9000, 0));
    // Replaces the true total of 9028 that request put there.
    tavo_wire_put_u32(big.data(), 0xfffffff0u);
    // Sent directly and not through exchange, as no reply is due; the outcome is the end of the
    // thread.
    EXPECT_EQ(send(driver_fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    ASSERT_TRUE(wait_until([this] { return ended.load() != -1; }));
    // The thread ends with the error of the read that found the buffer too small, 234 in the
    // message; the trace check below shows that it did not try to grow the buffer first.
    EXPECT_EQ(ended.load(), static_cast<int32_t>(ERROR_MORE_DATA));
    EXPECT_EQ(count(errors(), "Failure processing LPC via TAVO: (234) "), 1u);
    EXPECT_EQ(count_in(read_file(KXAgent_Trace::get_trace_path()), "Increasing buffer"), 0u);
}

// kestoNumTavo "0" or a value that is no number (or no number of 32 bits):
// the channel opens, no thread starts.
class NoDriverThreads : public DriverChannel, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoDriverThreads, TheChannelOpensAndNoThreadStarts) {
    prepare(GetParam());
    EXPECT_EQ(handler->start_listening(), 0);
    EXPECT_NE(handler->get_channel(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(manager()->get_stats().live, base_live);
    // Checked along with the live count, since a thread requested but not yet started would show
    // up here alone.
    EXPECT_EQ(manager()->get_stats().pending, 0);
}

// 4294967297 is 2^32 + 1: cut to 32 bits it would be 1 and start a thread, so this value shows
// that overflow is detected.
INSTANTIATE_TEST_SUITE_P(Values, NoDriverThreads, ::testing::Values("0", "abc", "4294967297"));

}  // namespace
