// The stand-in driver as a program: its request channels played from both
// ends (the test is the agent), a live XSTAT answered over the channel, its
// client and its life cycle.
#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/rpc/xdr.h"
#include "lib/tavo/tavo_ioctl.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/view_proc.h"
#include "lib/tavo/xdr_view.h"
#include "platform/device.h"
#include "tools/tavod/tavod_harness.h"
#include "tools/tavod/tavod_server.h"
#include "platform/tavod_text.h"
#include "tools/tavod/test/tavod_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;
using tavod_harness::driver;
using tavod_harness::lines;
using tavod_test::command;
using tavod_test::desc;
using tavod_test::register_view;

constexpr uint32_t kHeader = 28;  // the header tavod writes: five words and a request number

class Channel : public ::testing::Test {
protected:
    driver d;
    tbs_uuid_t uuid{};
    HANDLE channel = INVALID_HANDLE_VALUE;

    void SetUp() override {
        ASSERT_TRUE(d.ready());
        ASSERT_EQ(tbs_uuid_gen(&uuid), 0);
        ASSERT_EQ(register_view("vw", uuid), 0);
        std::string name = "\\\\.\\tavo_lpc\\" + tbs_uuid_text(uuid);
        channel = CreateDeviceFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(channel, INVALID_HANDLE_VALUE);
        // The driver has accepted the agent once the dump says so.
        for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("connected=yes") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void TearDown() override {
        if (channel != INVALID_HANDLE_VALUE) CloseHandle(channel);
    }

    // The driver sends a request on the channel, from a thread of the test.
    std::future<std::pair<bool, std::string>> driver_call(uint32_t proc, const std::string& payload_hex,
                                                          const std::string& timeout = "10000") {
        std::string dir = d.dir();
        std::string view = tbs_uuid_text(uuid);
        return std::async(std::launch::async, [=] {
            std::string reply;
            bool ok = tavod_client::request(
                dir,
                {"call", view, std::to_string(proc), payload_hex.empty() ? "-" : payload_hex, "timeout=" + timeout},
                &reply);
            return std::make_pair(ok, reply);
        });
    }

    // The next request, in a buffer of the given size.
    bytes next_request(uint32_t size = 8800) {
        bytes buf(size, 0);
        DWORD returned = 0;
        EXPECT_NE(DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, buf.data(), size, &returned, nullptr), 0)
            << GetLastError();
        buf.resize(returned);
        return buf;
    }

    // A reply to request: its header copied, the RPC status and the record.
    static bytes reply_to(const bytes& request, uint32_t rpc_status, const bytes& record) {
        uint32_t header = tavo_wire_get_u32(request.data() + 4);
        bytes reply(request.begin(), request.begin() + header);
        tavo_wire_put_u32(reply.data() + 8, rpc_status);
        tavo_wire_put_u32(reply.data() + 12, static_cast<uint32_t>(record.size()));
        reply.insert(reply.end(), record.begin(), record.end());
        reply.resize(std::max<size_t>(reply.size(), 64));
        return reply;
    }
};

TEST_F(Channel, RequestsCarryTheHeaderWordsAndThePayload) {
    auto call = driver_call(42, "01020304");
    bytes req = next_request();
    ASSERT_EQ(req.size(), kHeader + 4);
    EXPECT_EQ(tavo_wire_get_u32(req.data()), kHeader + 4);
    EXPECT_EQ(tavo_wire_get_u32(req.data() + 4), kHeader);
    EXPECT_EQ(tavo_wire_get_u32(req.data() + 8), 42u);
    EXPECT_EQ(tavo_wire_get_u32(req.data() + 12), 4u);
    EXPECT_EQ(tavo_wire_get_u32(req.data() + 16), 8800u - kHeader);
    EXPECT_EQ(bytes(req.begin() + kHeader, req.end()), (bytes{1, 2, 3, 4}));

    // The reply goes out with the next exchange, which then waits in a thread.
    bytes reply = reply_to(req, 3, {});
    std::thread exchange([&] {
        DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, reply.data(), static_cast<DWORD>(reply.size()), nullptr,
                        nullptr);
    });
    auto [ok, text] = call.get();
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(text, "rpc=3 reply=\n");
    CloseHandle(channel);
    channel = INVALID_HANDLE_VALUE;
    exchange.join();
}

TEST_F(Channel, RepliesAreMatchedByTheOpaqueHeader) {
    auto first = driver_call(10, "aa");
    bytes req_a = next_request();
    auto second = driver_call(11, "bb");
    bytes req_b = next_request();
    ASSERT_EQ(tavo_wire_get_u32(req_a.data() + 8), 10u);
    ASSERT_EQ(tavo_wire_get_u32(req_b.data() + 8), 11u);
    EXPECT_NE(bytes(req_a.begin() + 20, req_a.begin() + kHeader), bytes(req_b.begin() + 20, req_b.begin() + kHeader));

    // Answered in the other order, each caller gets its own reply.
    bytes reply_b = reply_to(req_b, 0, {0xb0, 0xb1});
    bytes reply_a = reply_to(req_a, 0, {0xa0});
    std::thread exchange_b([&] {
        DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, reply_b.data(), static_cast<DWORD>(reply_b.size()),
                        nullptr, nullptr);
    });
    auto got_b = second.get();
    std::thread exchange_a([&] {
        DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, reply_a.data(), static_cast<DWORD>(reply_a.size()),
                        nullptr, nullptr);
    });
    auto got_a = first.get();
    EXPECT_TRUE(got_b.first) << got_b.second;
    EXPECT_EQ(got_b.second, "rpc=0 reply=b0b1\n");
    EXPECT_TRUE(got_a.first) << got_a.second;
    EXPECT_EQ(got_a.second, "rpc=0 reply=a0\n");

    CloseHandle(channel);  // ends both waiting exchanges
    channel = INVALID_HANDLE_VALUE;
    exchange_a.join();
    exchange_b.join();
}

TEST_F(Channel, ATamperedHeaderIsNotTakenForTheReply) {
    auto call = driver_call(10, "aa", "500");
    bytes req = next_request();
    bytes reply = reply_to(req, 0, {1});
    reply[21] ^= 0xFF;  // the request number
    std::thread exchange([&] {
        DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, reply.data(), static_cast<DWORD>(reply.size()), nullptr,
                        nullptr);
    });
    auto got = call.get();
    EXPECT_FALSE(got.first);
    EXPECT_EQ(got.second, "timed out");
    EXPECT_NE(d.ok({"dump", "channel"}).find("unmatched=1"), std::string::npos);
    CloseHandle(channel);
    channel = INVALID_HANDLE_VALUE;
    exchange.join();
}

TEST_F(Channel, ARequestLargerThanTheBufferComesWholeAfterMoreData) {
    std::string payload;
    for (int i = 0; i < 20000; ++i) payload += tavod_text::hex(std::vector<uint8_t>{static_cast<uint8_t>(i)});
    auto call = driver_call(7, payload, "2000");
    bytes small(8800, 0);
    DWORD returned = 0;
    EXPECT_EQ(DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, small.data(), 8800, &returned, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    uint32_t needed = tavo_wire_get_u32(small.data());
    EXPECT_EQ(needed, 20000u + kHeader);
    bytes req = next_request(needed);
    ASSERT_EQ(req.size(), needed);
    EXPECT_EQ(tavo_wire_get_u32(req.data() + 12), 20000u);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(req[kHeader + i], static_cast<uint8_t>(i)) << i;
    CloseHandle(channel);
    channel = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(call.get().first);  // the agent went away before replying
}

TEST_F(Channel, ClosingTheHandleWakesEveryBlockedCallerAndTheDriverSeesIt) {
    std::vector<std::thread> threads;
    std::vector<DWORD> errors(5, 0);
    std::atomic<int> started{0};
    std::chrono::steady_clock::time_point ended[5];
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            bytes buf(8800, 0);
            ++started;
            if (!DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, buf.data(), 8800, nullptr, nullptr))
                errors[i] = GetLastError();
            ended[i] = std::chrono::steady_clock::now();
        });
    }
    while (started.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto closed = std::chrono::steady_clock::now();
    CloseHandle(channel);
    channel = INVALID_HANDLE_VALUE;
    for (auto& t : threads) t.join();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(errors[i], ERROR_OPERATION_ABORTED);
        EXPECT_LT(ended[i] - closed, std::chrono::seconds(1));
    }
    for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("connected=no") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(d.ok({"dump", "channel"}).find("connected=no"), std::string::npos);
}

TEST_F(Channel, AViewWhoseAgentHungUpIsRegisteredAgainWithoutItsMounts) {
    tbs_uuid_t replica{};
    ASSERT_EQ(tbs_uuid_gen(&replica), 0);
    ASSERT_EQ(tavod_test::mount_vob("vw", "/vob", replica), 0);
    // While the agent holds its channel the view is its own.
    EXPECT_EQ(register_view("vw", uuid), 1067);
    tbs_uuid_t other{};
    ASSERT_EQ(tbs_uuid_gen(&other), 0);
    CloseHandle(channel);
    channel = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("connected=no") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Gone: another view still may not take its tag, the same view may.
    EXPECT_EQ(register_view("vw", other), 1067);
    EXPECT_EQ(register_view("vw", uuid), 0);
    EXPECT_EQ(lines(d.ok({"dump", "view"}), "view tag=vw ").size(), 1u);
    EXPECT_TRUE(lines(d.ok({"dump", "mount"}), "mount ").empty()) << d.ok({"dump", "mount"});
    // The agent of the new registration connects on the same channel name.
    std::string name = "\\\\.\\tavo_lpc\\" + tbs_uuid_text(uuid);
    channel = CreateDeviceFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(channel, INVALID_HANDLE_VALUE);
    for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("connected=yes") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(d.ok({"dump", "channel"}).find("connected=yes"), std::string::npos);
    EXPECT_EQ(register_view("vw", uuid), 1067);
}

// A killed agent's next start registers its view at once, and its channel
// connects: the driver's reader of the old channel may not have run since
// the hang-up, on a busy machine often. Neither the registration nor the new
// agent's channel may be turned away for it. Rounds, since the reader loses
// the race only now and then.
TEST_F(Channel, AViewRegisteredAgainRightAfterItsAgentHungUpIsTaken) {
    constexpr int k_rounds = 200;
    const std::string name = "\\\\.\\tavo_lpc\\" + tbs_uuid_text(uuid);
    int refused = 0;
    int turned_away = 0;
    for (int round = 0; round < k_rounds; ++round) {
        if (round > 0) {
            channel =
                CreateDeviceFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(channel, INVALID_HANDLE_VALUE) << "round " << round;
            int i = 0;
            while (i < 500 && d.ok({"dump", "channel"}).find("connected=yes") == std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++i;
            }
            if (i == 500) ++turned_away;
        }
        CloseHandle(channel);
        channel = INVALID_HANDLE_VALUE;
        if (register_view("vw", uuid) != 0) ++refused;
    }
    EXPECT_EQ(refused, 0) << "registrations refused of " << k_rounds;
    EXPECT_EQ(turned_away, 0) << "new agents turned away of " << k_rounds - 1;
}

// A killed agent's view started again: the driver waits for the new agent's
// channel, as at a first start, instead of answering from the dead one.
TEST_F(Channel, ACallRightAfterTheViewIsRegisteredAgainWaitsForTheNewAgent) {
    CloseHandle(channel);
    channel = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("connected=no") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(register_view("vw", uuid), 0);
    auto call = driver_call(42, "01");
    // The new agent connects once the call waits for it.
    for (int i = 0; i < 500 && call.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
                    d.ok({"dump", "channel"}).find("waiting=1") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string name = "\\\\.\\tavo_lpc\\" + tbs_uuid_text(uuid);
    HANDLE again = CreateDeviceFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    std::thread agent([again] {
        bytes buf(8800, 0);
        DWORD returned = 0;
        if (!DeviceIoControl(again, TAVO_LPC_IOCTL, nullptr, 0, buf.data(), 8800, &returned, nullptr)) return;
        buf.resize(returned);
        bytes reply = reply_to(buf, 0, {0x5a});
        DeviceIoControl(again, TAVO_LPC_IOCTL, nullptr, 0, reply.data(), static_cast<DWORD>(reply.size()), nullptr,
                        nullptr);
    });
    auto [ok, text] = call.get();
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(text, "rpc=0 reply=5a\n");
    CloseHandle(again);  // ends the agent's exchange
    agent.join();
}

// Answers the driver's requests as the agent's name space would, for a VOB
// whose root holds "dir/file", the link "dir/link" to "file" and the link
// "dir/loop" to itself. The Root request carries no path name.
void serve_lookups(HANDLE channel, const tbs_uuid_t& replica, std::atomic<int>* served) {
    bytes buf(8800, 0);
    for (;;) {
        DWORD returned = 0;
        if (!DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, buf.data(), 8800, &returned, nullptr)) return;
        uint32_t header = tavo_wire_get_u32(buf.data() + 4);
        uint32_t proc = tavo_wire_get_u32(buf.data() + 8);
        uint32_t length = tavo_wire_get_u32(buf.data() + 12);
        bytes request(buf.begin() + header, buf.begin() + header + length);
        bytes out(4096);
        xdr_stream in, enc;
        xdrmem_create(&in, request.data(), length, XDR_OP_DECODE);
        xdrmem_create(&enc, out.data(), static_cast<uint32_t>(out.size()), XDR_OP_ENCODE);
        view_fhandle_t fh{};
        fh.vob_uuid = replica;
        view_vstat_t vs{};
        vs.fstat.usid = CREDUTL_SID_NOBODY;
        vs.fstat.gsid = CREDUTL_SID_NOBODY;
        bool ok = false;
        if (proc == VIEW_PROC_ROOT) {
            view_replica_root_req_t req{};
            // The replica names the VOB; the agent refuses a Root with a path name.
            ok = xdr_view_replica_root_req_t(&in, &req) && std::string(req.pname).empty() &&
                 tbs_uuid_eq(&req.replica_uuid, &replica);
            xdr_free(xdr_proc<xdr_view_replica_root_req_t>, &req);
            fh.dbid = 1;
            vs.fstat.type = 2;
            view_getattr_reply_t reply{};
            reply.hdr.status = ok ? 0 : 1001;
            reply.vstat = vs;
            reply.file = fh;
            xdr_view_getattr_reply_t(&enc, &reply);
        } else if (proc == VIEW_PROC_LOOKUP) {
            view_lookup_req_t req{};
            ok = xdr_view_lookup_req_t(&in, &req);
            std::string name = ok ? req.name : "";
            uint32_t dir = req.dir.dbid;
            xdr_free(xdr_proc<xdr_view_lookup_req_t>, &req);
            view_lookup_reply_t reply{};
            reply.hdr.status = 0;
            if (dir == 1 && name == "dir") {
                fh.dbid = 2;
                vs.fstat.type = 2;
            } else if (dir == 2 && name == "file") {
                fh.dbid = 3;
                vs.fstat.type = 1;
                vs.fstat.size = 4321;
                vs.mtype = 6;
                vs.obj_oid.time_low = 0x0b1;
                vs.elem_oid.time_low = 0xe1e;
            } else if (dir == 2 && (name == "link" || name == "loop")) {
                fh.dbid = name == "link" ? 4 : 5;
                vs.fstat.type = 5;
                vs.mtype = 7;
            } else {
                reply.hdr.status = 1052;
            }
            reply.file = fh;
            reply.vstat = vs;
            xdr_view_lookup_reply_t(&enc, &reply);
        } else if (proc == VIEW_PROC_READLINK) {
            view_readlink_req_t req{};
            ok = xdr_view_readlink_req_t(&in, &req);
            std::string text = req.file.dbid == 4 ? "file" : "loop";
            view_readlink_reply_t reply{};
            reply.hdr.status = ok && req.bufsize == 1024 ? 0 : 1001;
            reply.len = static_cast<uint32_t>(text.size());
            reply.text = text.data();
            xdr_view_readlink_reply_t(&enc, &reply);
        }
        ++*served;
        uint32_t reply_length = xdrs_getpos(&enc);
        tavo_wire_put_u32(buf.data() + 8, 0);
        tavo_wire_put_u32(buf.data() + 12, reply_length);
        memcpy(buf.data() + header, out.data(), reply_length);
    }
}

TEST_F(Channel, LiveXstatWalksThePathInTheAgent) {
    tbs_uuid_t replica;
    ASSERT_EQ(tbs_uuid_gen(&replica), 0);
    ASSERT_EQ(tavod_test::mount_vob("vw", "vob", replica), 0);

    std::string path = "/view/auto/vw/vob/dir/file";
    view_vstat_t vstat{};
    tavo_xstat_t rec{};
    rec.vstat = &vstat;
    tavo_mcb_t block{TAVO_CMD_XSTAT, 0, desc(path), desc(path), TAVO_XSTAT_SIZE, &rec, 0};
    EXPECT_EQ(command(&block), 1052);  // not live: nothing is seeded for the path

    d.ok({"xstat-live", "vw", "on"});
    std::atomic<int> served{0};
    std::thread agent(serve_lookups, channel, replica, &served);
    EXPECT_EQ(command(&block), 0);
    EXPECT_EQ(served.load(), 3);  // Root, Lookup dir, Lookup file
    EXPECT_EQ(vstat.fstat.type, 1u);
    EXPECT_EQ(vstat.fstat.size, 4321);
    EXPECT_EQ(rec.mtype, 6u);
    EXPECT_EQ(rec.obj_oid.time_low, 0x0b1u);
    EXPECT_EQ(rec.elem_oid.time_low, 0xe1eu);
    EXPECT_TRUE(tbs_uuid_eq(&rec.replica_uuid, &replica));

    // A final link is followed unless bit 0 of the argument says not to;
    // one that never ends is given up after 20.
    struct Case {
        const char* path;
        uint32_t arg;
        tbs_status_t status;
        uint32_t type;
        int requests;  // Root, a Lookup per name met, a Readlink per link followed
    } cases[] = {
        {"/view/auto/vw/vob/dir/link", 0, 0, 1, 5}, {"/view/auto/vw/vob/dir/link", 2, 0, 1, 5},
        {"/view/auto/vw/vob/dir/link", 1, 0, 5, 3}, {"/view/auto/vw/vob/dir/link", 3, 0, 5, 3},
        {"/view/auto/vw/vob/dir/loop", 1, 0, 5, 3}, {"/view/auto/vw/vob/dir/loop", 0, 1083, 0, 3 + 20 * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " arg " + std::to_string(c.arg));
        std::string p = c.path;
        view_vstat_t vs{};
        tavo_xstat_t r{};
        r.vstat = &vs;
        tavo_mcb_t b{TAVO_CMD_XSTAT, c.arg, desc(p), desc(p), TAVO_XSTAT_SIZE, &r, 0};
        const int before = served.load();
        EXPECT_EQ(command(&b), c.status);
        EXPECT_EQ(served.load() - before, c.requests);
        if (c.status == 0) {
            EXPECT_EQ(vs.fstat.type, c.type);
            EXPECT_EQ(r.mtype, c.type == 5 ? 7u : 6u);
        }
    }

    std::string missing = "/view/auto/vw/vob/dir/none";
    tavo_mcb_t missing_block{TAVO_CMD_XSTAT, 0, desc(missing), desc(missing), TAVO_XSTAT_SIZE, &rec, 0};
    EXPECT_EQ(command(&missing_block), 1052);
    CloseHandle(channel);
    channel = INVALID_HANDLE_VALUE;
    agent.join();
    EXPECT_EQ(command(&block), 1008);  // the agent's channel is gone
}

// An agent answers its start before it connects its channel: a call that
// comes first is served once the agent is there, not refused.
TEST(Tavod, ACallBeforeTheAgentConnectsIsServedOnceItDoes) {
    driver d;
    ASSERT_TRUE(d.ready());
    tbs_uuid_t uuid{};
    tbs_uuid_t replica{};
    ASSERT_EQ(tbs_uuid_gen(&uuid), 0);
    ASSERT_EQ(tbs_uuid_gen(&replica), 0);
    ASSERT_EQ(register_view("vw", uuid), 0);
    ASSERT_EQ(tavod_test::mount_vob("vw", "vob", replica), 0);
    d.ok({"xstat-live", "vw", "on"});

    std::atomic<bool> opened{false};
    std::atomic<HANDLE> channel{INVALID_HANDLE_VALUE};
    std::atomic<int> served{0};
    std::thread agent([&] {
        for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("waiting=1") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::string name = "\\\\.\\tavo_lpc\\" + tbs_uuid_text(uuid);
        HANDLE h = CreateDeviceFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        channel.store(h);
        opened.store(true);
        if (h != INVALID_HANDLE_VALUE) serve_lookups(h, replica, &served);
    });
    std::string path = "/view/auto/vw/vob/dir/file";
    view_vstat_t vstat{};
    tavo_xstat_t rec{};
    rec.vstat = &vstat;
    tavo_mcb_t block{TAVO_CMD_XSTAT, 0, desc(path), desc(path), TAVO_XSTAT_SIZE, &rec, 0};
    EXPECT_EQ(command(&block), 0);
    EXPECT_EQ(served.load(), 3);  // Root, Lookup dir, Lookup file
    while (!opened.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Closing the handle ends the agent's loop.
    if (channel.load() != INVALID_HANDLE_VALUE) CloseHandle(channel.load());
    agent.join();
}

// A view whose agent does not connect holds up one call, not each: the wait
// belongs to the registration. An agent that comes later is still served.
TEST(Tavod, TheWaitForAViewsAgentRunsOutOncePerRegistration) {
    driver d;
    ASSERT_TRUE(d.ready());
    tbs_uuid_t uuid{};
    ASSERT_EQ(tbs_uuid_gen(&uuid), 0);
    ASSERT_EQ(register_view("vw", uuid), 0);
    const std::vector<std::string> call{"call", tbs_uuid_text(uuid), "7", "-"};
    auto refused_after = [&] {
        const auto start = std::chrono::steady_clock::now();
        std::string reply;
        EXPECT_FALSE(d.ctl(call, &reply));
        EXPECT_NE(reply.find("no channel open"), std::string::npos) << reply;
        return std::chrono::steady_clock::now() - start;
    };
    const auto wait = std::chrono::milliseconds(tavod_server::AGENT_WAIT_MS);
    EXPECT_GE(refused_after(), wait);
    EXPECT_LT(refused_after(), wait);

    std::string name = "\\\\.\\tavo_lpc\\" + tbs_uuid_text(uuid);
    HANDLE channel =
        CreateDeviceFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(channel, INVALID_HANDLE_VALUE);
    for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("connected=yes") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto served = std::async(std::launch::async, [&] {
        std::string reply;
        return d.ctl(call, &reply) ? reply : "error " + reply;
    });
    bytes buf(8800, 0);
    DWORD returned = 0;
    ASSERT_NE(DeviceIoControl(channel, TAVO_LPC_IOCTL, nullptr, 0, buf.data(), 8800, &returned, nullptr), 0);
    EXPECT_EQ(tavo_wire_get_u32(buf.data() + 8), 7u);
    CloseHandle(channel);  // the agent goes before it answers
    EXPECT_EQ(served.get(), "error channel closed");
}

TEST(Tavod, ASecondDriverAndAnUnsafeDirectoryAreRefused) {
    driver d;
    ASSERT_TRUE(d.ready());
    tavod_harness::run_result second = tavod_harness::run("tavod", {});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another tavod"), std::string::npos) << second.err;
    EXPECT_EQ(d.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(d.dir() + "/tavo_specdev"));
    EXPECT_FALSE(std::filesystem::exists(d.dir() + "/tavod.ctl"));

    ASSERT_EQ(chmod(d.dir().c_str(), 0777), 0);
    tavod_harness::run_result unsafe = tavod_harness::run("tavod", {});
    EXPECT_EQ(unsafe.status, 1);
    EXPECT_NE(unsafe.err.find("device directory"), std::string::npos) << unsafe.err;
}

// A process other than the user's tavod listening on <dir>/tavod.ctl: it
// runs as uid (bound first, so root may bind in a directory uid cannot
// write), writes each command line it hears to a pipe and answers as tavod.
class stranger {
public:
    stranger(const std::string& dir, uid_t uid) {
        int ready[2];
        if (pipe2(heard_, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(heard_[0]);
            close(ready[0]);
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/tavod.ctl", dir.c_str());
            if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
            chmod(addr.sun_path, 0666);
            if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(4);
            if (listen(s, 4) != 0 || write(ready[1], "r", 1) != 1) _exit(5);
            for (;;) {
                int c = accept(s, nullptr, nullptr);
                if (c < 0) _exit(6);
                char buf[4096];
                ssize_t n = read(c, buf, sizeof(buf));
                if (n > 0 && write(heard_[1], buf, static_cast<size_t>(n)) != n) _exit(7);
                const char reply[] = "ok\na stranger's reply\n";
                (void)!write(c, reply, sizeof(reply) - 1);
                close(c);
            }
        }
        close(heard_[1]);
        close(ready[1]);
        char r = 0;
        ready_ = pid_ > 0 && read(ready[0], &r, 1) == 1;
        close(ready[0]);
    }
    ~stranger() { (void)heard(); }
    bool ready() const { return ready_; }
    // What it heard; it is ended first.
    std::string heard() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            char buf[4096];
            ssize_t n;
            while ((n = read(heard_[0], buf, sizeof(buf))) > 0) heard_text_.append(buf, static_cast<size_t>(n));
            close(heard_[0]);
        }
        return heard_text_;
    }

private:
    int heard_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string heard_text_;
};

// tavoctl (and every other client of the control socket) speaks only to a
// driver of the user's own in a directory nobody else could have made or
// changed; otherwise it says which directory and sends nothing.
TEST(Tavod, TheClientRefusesADirectoryOrDriverThatIsNotTheUsers) {
    struct Form {
        const char* name;
        bool needs_root;
        uid_t listener;
        std::function<void(const std::string&)> make;
    };
    const uid_t me = geteuid();
    const Form forms[] = {
        {"another user's directory", true, me,
         [](const std::string& d) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); }},
        {"a directory others may write", false, me, [](const std::string& d) { ASSERT_EQ(chmod(d.c_str(), 0777), 0); }},
        {"a link to a directory of the user's", false, me,
         [](const std::string& d) {
             std::filesystem::rename(d, d + ".real");
             std::filesystem::create_directory_symlink(d + ".real", d);
         }},
        {"another user's driver in the user's directory", true, 65534, [](const std::string&) {}},
    };
    for (const Form& form : forms) {
        if (form.needs_root && me != 0) continue;
        SCOPED_TRACE(form.name);
        tavod_harness::device_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
        stranger listener(dir.path(), form.listener);
        ASSERT_TRUE(listener.ready());
        form.make(dir.path());
        auto r = tavod_harness::run("tavoctl", {"write", "/view/v/f", "-"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(dir.path()), std::string::npos) << r.err;
        EXPECT_EQ(listener.heard(), "");
        std::error_code ec;
        std::filesystem::remove_all(dir.path() + ".real", ec);
    }
}

TEST(Tavod, ADriverThatDiedLeavesNothingInTheWayOfTheNext) {
    driver d;
    ASSERT_TRUE(d.ready());
    d.kill_now();
    ASSERT_TRUE(std::filesystem::exists(d.dir() + "/tavo_rspecdev"));  // its sockets are left behind
    ASSERT_TRUE(d.restart());
    tbs_status_t status;
    tavo_handle_t* h = tavo_view_root_open_type(AUVWROOT, &status);
    ASSERT_NE(h, nullptr);
    tavo_view_root_close_type(AUVWROOT, h);
}

TEST(Tavod, ATestsDriverEndsWithItsParentAndTakesItsDirectory) {
    // A test that dies without stopping its driver: the driver must not stay
    // behind holding the runner's output open, nor leave its directory.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned driver becomes ours to reap
    int link[2];
    ASSERT_EQ(pipe2(link, O_CLOEXEC), 0);
    pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(link[0]);
        auto* d = new driver;  // never destroyed: the process dies with its driver running
        std::string said = d->ready() ? std::to_string(d->pid()) + " " + d->dir() : "-";
        (void)!write(link[1], said.data(), said.size());
        kill(getpid(), SIGKILL);
    }
    close(link[1]);
    std::string said;
    char buf[512];
    ssize_t n;
    while ((n = read(link[0], buf, sizeof(buf))) > 0) said.append(buf, static_cast<size_t>(n));
    close(link[0]);
    ASSERT_EQ(waitpid(test, nullptr, 0), test);
    const size_t blank = said.find(' ');
    ASSERT_NE(blank, std::string::npos) << "the driver did not start: " << said;
    const pid_t tavod = static_cast<pid_t>(std::stol(said.substr(0, blank)));
    const std::string dir = said.substr(blank + 1);

    int status = 0;
    pid_t reaped = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((reaped = waitpid(tavod, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reaped == 0) {
        kill(tavod, SIGKILL);
        waitpid(tavod, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        FAIL() << "the driver outlived its parent";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(Tavod, ADriverWhoseParentIsGoneDoesNotStart) {
    tavod_harness::device_dir dir;
    // No process has this id: the largest pid Linux gives is 4194304.
    tavod_harness::run_result r = tavod_harness::run("tavod", {"--parent", "4194305"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("parent 4194305"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tavod.ctl"));
    auto bad = tavod_harness::run("tavod", {"--parent", "x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("usage: "), std::string::npos) << bad.err;
}

TEST(Tavod, TheClientPrintsRepliesAndErrors) {
    driver d;
    ASSERT_TRUE(d.ready());
    auto dump = tavod_harness::run("tavoctl", {"dump", "root"});
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.out, "root 0 device=on dir=/view suffix=@@\nroot 1 device=on dir=/view/auto suffix=@@\n");
    auto bad = tavod_harness::run("tavoctl", {"set-dir", "7", "x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("tavoctl: set-dir: root type \"7\" is not 0 or 1"), std::string::npos);
    auto usage = tavod_harness::run("tavoctl", {});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage: tavoctl"), std::string::npos);
    EXPECT_EQ(tavod_harness::run("tavoctl", {"stop"}).status, 0);
    auto gone = tavod_harness::run("tavoctl", {"dump"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("cannot reach tavod"), std::string::npos);
}

TEST(Tavod, DevicesCanBeWithdrawnAndOfferedAgain) {
    driver d;
    ASSERT_TRUE(d.ready());
    tbs_status_t status;
    tavo_handle_t* open = tavo_view_root_open_type(DYVWROOT, &status);
    ASSERT_NE(open, nullptr);
    d.ok({"device", "0", "off"});
    EXPECT_NE(d.ok({"dump", "root"}).find("root 0 device=off"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d.dir() + "/tavo_specdev"));
    // The handle open on it fails from now on.
    char buf[64] = {};
    tavo_vxsuffix_t rec{{buf, 0, sizeof(buf)}};
    int error = 0;
    tavo_cmd(open, &error, &status, TAVO_CMD_GET_VXSUFFIX, 0, nullptr, 0, 0, nullptr, 0, 0, &rec, TAVO_VXSUFFIX_SIZE);
    EXPECT_EQ(error, ENODEV);
    tavo_view_root_close_type(DYVWROOT, open);
    EXPECT_EQ(tavo_view_root_open_type(DYVWROOT, &status), nullptr);
    d.ok({"device", "0", "on"});
    tavo_handle_t* again = tavo_view_root_open_type(DYVWROOT, &status);
    ASSERT_NE(again, nullptr);
    tavo_view_root_close_type(DYVWROOT, again);
}

// A client that has connected but that the driver has not taken yet (the
// accepting thread sees its listener and the command socket ready at once)
// is ended too before the withdrawal is answered: a process that kept such
// a connection would take the device for present.
TEST(Tavod, AConnectionNotYetTakenEndsWithItsDevice) {
    driver d;
    ASSERT_TRUE(d.ready());
    const std::string path = d.dir() + "/tavo_rspecdev";
    for (int round = 0; round < 200; ++round) {
        int fd = tavod_test::connect_socket(path, SOCK_SEQPACKET);
        ASSERT_GE(fd, 0) << strerror(errno);
        d.ok({"device", "1", "off"});
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, 0), 1) << "round " << round << ": the connection outlived its device";
        close(fd);
        d.ok({"device", "1", "on"});
    }
}

}  // namespace
