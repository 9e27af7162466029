// Clients that flood the agent's pipes: one client sends 10,000 requests at
// once, reading its responses or not, while another client asks once. The
// agent reads a client's next request only while it has few outstanding, so
// the other client is answered in turn, and a client that reads nothing is
// held to a few requests and ended after the stall limit. Clients that ask
// at once after the server restarted (its sessions gone) are all served.
// tavod, the fake remote server and a real kesto_agent working online, so
// that each GetConfigSpec asks the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "testing/e2e/test/e2e_world_util.h"
#include "testing/pipe_client.h"

using e2e_testing::k_answered;
using e2e_testing::k_small_vob;
using e2e_testing::log_line;
using e2e_testing::World;
using orvel_testing::PipeClient;

namespace {

constexpr char k_uuid[] = "2c7d9e1f0a3b4c5d8e6f7a8b9c0d1e2f";
constexpr char k_tag[] = "clients_view";
constexpr char k_vob[] = "/proj";
constexpr char k_cspec_call[] = "call=Kesto_Torv::getconfigspec_rpc";
constexpr char k_login_call[] = "call=Kesto_Torv::login_rpc";
constexpr int k_restarts = 10;
constexpr int k_flood = 10000;
constexpr int k_stall_seconds = 3;
constexpr long k_rss_bound_kib = 16 * 1024;

std::string cspec_request(int tx) { return "<GetConfigSpec version=\"1\" tx-id=\"" + std::to_string(tx) + "\"/>"; }

// The agent's resident set and its peak, in KiB, from /proc.
long proc_status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return atol(line.c_str() + key.size() + 1);
    return -1;
}

class SystemClients : public ::testing::Test {
protected:
    void SetUp() override {
        // A short stall limit, so that a client that reads nothing is ended
        // within the story.
        std::ofstream(std::string(getenv("HOME")) + "/kesto.conf")
            << "kestoClientStallSeconds = " << k_stall_seconds << "\n";
        const std::string wrong = world.start(k_small_vob, k_vob);
        ASSERT_EQ("", wrong);
        // Online: a GetConfigSpec asks the server.
        const size_t before = cspec_calls();
        ASSERT_EQ("0", World::status(world.request(cspec_request(1))));
        ASSERT_EQ(before + 1, cspec_calls(before + 1));
    }

    void TearDown() override {
        EXPECT_EQ("", world.end_view());
        EXPECT_EQ("", world.sanitizer_reports());
    }

    // The GetConfigSpec calls the server has answered (at least want, waited for).
    size_t cspec_calls(size_t want = 0) const { return world.server_lines(k_cspec_call, want, k_answered).size(); }

    // One request of a second client while the flood is on: its response,
    // and how far served() moved from its sending to its answer.
    template <typename Served>
    std::string ask_meanwhile(Served served, size_t* served_meanwhile) {
        const size_t before = served();
        const auto start = std::chrono::steady_clock::now();
        PipeClient other(k_uuid, 60000);
        std::string response;
        EXPECT_EQ(0u, other.connect("9002"));
        EXPECT_EQ(0u, other.send_request(cspec_request(2)));
        EXPECT_EQ(0u, other.read_response(&response));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        *served_meanwhile = served() - before;
        printf("second client answered after %lld ms, %zu calls served meanwhile\n", static_cast<long long>(ms),
               *served_meanwhile);
        fflush(stdout);
        return response;
    }

    World world{k_uuid, k_tag};
};

// The flooding client's backlog does not stand ahead of the other client:
// its request is answered while at most a few of the flood's are served,
// whether the flooder reads its responses or not.
TEST_F(SystemClients, AFloodingClientSlowsOnlyItself) {
    for (const bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "the flooder reads" : "the flooder reads nothing");
        const size_t at_start = cspec_calls();
        // The sending and the reading thread each have a client object of
        // their own (one pipe each): a client's waits are not shared.
        const std::string id = reads ? "9101" : "9102";
        PipeClient flooder(k_uuid, 60000), flooder_reads(k_uuid, 60000);
        ASSERT_EQ(0u, flooder.identify(id));
        ASSERT_EQ(0u, flooder.wait_listener_closed());
        ASSERT_EQ(0u, flooder.open_request_pipe());
        flooder_reads.set_id(id);
        ASSERT_EQ(0u, flooder_reads.open_response_pipe());
        std::atomic<int> sent{0}, read{0};
        std::atomic<bool> stop{false}, sent_all{false};
        std::thread sender([&] {
            for (int i = 0; i < k_flood && !stop && flooder.send_request(cspec_request(100 + i)) == 0; ++i) ++sent;
            sent_all = true;
        });
        std::thread reader([&] {
            std::string response;
            while (reads && read < k_flood && !(sent_all && read == sent) &&
                   flooder_reads.read_response(&response) == 0)
                ++read;
        });
        // The flood is being served.
        EXPECT_LE(at_start + KXA_CLIENT_REQUESTS_DEFAULT, cspec_calls(at_start + KXA_CLIENT_REQUESTS_DEFAULT));
        // The server's log is written a few times a second, and a flooder
        // that reads goes on while it is read: its own count of responses
        // tells what was served meanwhile without that lag.
        const auto served = [&]() -> size_t { return reads ? static_cast<size_t>(read.load()) : cspec_calls(); };
        size_t served_meanwhile = 0;
        const std::string response = ask_meanwhile(served, &served_meanwhile);
        EXPECT_EQ("0", World::status(response)) << response;
        // In turn: the flooder has at most a few requests in the pool ahead.
        EXPECT_LT(served_meanwhile, 100u);
        // The flooder that reads nothing is ended by the stall limit; the
        // other stops sending and reads what it is owed.
        stop = true;
        sender.join();
        reader.join();
        printf("flooder sent %d, read %d\n", sent.load(), read.load());
    }
}

// A client that sends 10,000 requests and reads nothing: the agent reads
// only a few of them, keeps its memory, answers another client, and ends the
// flooder after the stall limit with a line in the view log.
TEST_F(SystemClients, AClientThatReadsNothingIsHeldToAFewRequestsThenEnded) {
    const pid_t agent = world.agent()->pid();
    const long rss_before = proc_status_kib(agent, "VmRSS");
    const size_t at_start = cspec_calls();
    PipeClient flooder(k_uuid, 60000);
    ASSERT_EQ(0u, flooder.connect("9201"));
    std::atomic<int> sent{0};
    std::atomic<DWORD> ended{0};
    std::thread sender([&] {
        for (int i = 0; i < k_flood; ++i) {
            if (DWORD error = flooder.send_request(cspec_request(100 + i))) {
                ended = error;
                return;
            }
            ++sent;
        }
    });
    EXPECT_LE(at_start + KXA_CLIENT_REQUESTS_DEFAULT, cspec_calls(at_start + KXA_CLIENT_REQUESTS_DEFAULT));
    size_t served_meanwhile = 0;
    const std::string response = ask_meanwhile([this] { return cspec_calls(); }, &served_meanwhile);
    EXPECT_EQ("0", World::status(response)) << response;
    const long rss_held = proc_status_kib(agent, "VmRSS");
    // The agent holds at most 4 of its requests and responses: its memory
    // stays within a few MiB of what it was (a bound generous for the
    // sanitizers' own allocations).
    EXPECT_LT(rss_held - rss_before, k_rss_bound_kib);
    // Ended: its requests are refused from then on.
    sender.join();
    EXPECT_NE(0u, ended.load());
    const std::string log = tavod_harness::slurp(world.storage() + "/log/kxa.log");
    EXPECT_NE(std::string::npos, log.find("Client 9201 has not read a response for " + std::to_string(k_stall_seconds) +
                                          " seconds while its requests wait: it is ended (20039)."))
        << log;
    // Only the few requests it had outstanding reached the server.
    EXPECT_EQ(at_start + KXA_CLIENT_REQUESTS_DEFAULT + 1, cspec_calls()) << "sent " << sent.load();
    const long rss_peak = proc_status_kib(agent, "VmHWM");
    printf("agent VmRSS %ld KiB before the flood, %ld KiB while held (%+ld KiB); peak %ld KiB; flooder sent %d\n",
           rss_before, rss_held, rss_held - rss_before, rss_peak, sent.load());
    // The others are still served.
    EXPECT_EQ("0", World::status(world.request(cspec_request(3))));
}

// The server restarts (every session it handed out is gone) and three
// clients ask at once: an Update and two GetConfigSpec, each of whose calls
// the server refuses. One new login serves them all, and none fails.
TEST_F(SystemClients, ClientsAskingAtOnceAfterTheServerRestartedAreAllServed) {
    const size_t logins_at_start = world.server_lines(k_login_call, 0, k_answered).size();
    int failed_rounds = 0;
    for (int round = 0; round < k_restarts; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(world.restart_server(k_small_vob));
        std::string responses[3], update_log;
        std::latch start(3);
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c)
            clients.emplace_back([&, c] {
                PipeClient client(k_uuid, 60000);
                if (client.connect(std::to_string(9300 + 3 * round + c)) != 0) {
                    start.count_down();
                    return;
                }
                start.arrive_and_wait();
                const std::string request =
                    c == 0 ? "<Update version=\"1\" tx-id=\"3\"/>" : cspec_request(10 * round + c);
                if (client.send_request(request) != 0 || client.read_response(&responses[c]) != 0) return;
                if (c == 0 && World::status(responses[c]) == "0")
                    update_log = World::finished_log(e2e_testing::child_of(responses[c], "log-file"));
            });
        for (std::thread& client : clients) client.join();
        const bool updated = update_log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)) != std::string::npos;
        EXPECT_TRUE(updated) << responses[0] << "\n" << update_log;
        EXPECT_EQ("0", World::status(responses[1])) << responses[1];
        EXPECT_EQ("0", World::status(responses[2])) << responses[2];
        failed_rounds += updated && World::status(responses[1]) == "0" && World::status(responses[2]) == "0" ? 0 : 1;
    }
    printf("%d of %d rounds had a failed call\n", failed_rounds, k_restarts);
    // One login for each restart.
    const size_t logins = world.server_lines(k_login_call, logins_at_start + k_restarts, k_answered).size();
    EXPECT_EQ(logins_at_start + k_restarts, logins);
}

}  // namespace
