// Hostile and careless peers of a running view: clients that go silent, read
// nothing or come in bursts on the agent's pipes, a request the response
// builder cannot name, and a remote server whose update replies name paths
// outside the view, names too long or names holding a NUL byte, whose
// directory listings hold names that name no entry, or whose replies break
// their structure. tavod, the fake remote server (its replies scripted
// through --reply-dir) and a real kesto_agent on temporary directories; after
// each case the agent still answers a well-formed request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/test/e2e_world_util.h"
#include "testing/pipe_client.h"

using e2e_testing::attr_of;
using e2e_testing::child_of;
using e2e_testing::k_small_vob;
using e2e_testing::log_line;
using e2e_testing::Stream;
using e2e_testing::World;
using orvel_testing::PipeClient;

namespace {

// A socket connected to the listener, as a client's first step: while no
// instance listens (the agent makes the next one once the last client has
// identified itself) or the one there is busy, it tries again, as a client
// does, for up to 30 s; -1 then.
int connect_to_listener(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        const int error = errno;
        close(fd);
        const bool again = error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
        if (!again || std::chrono::steady_clock::now() >= deadline) {
            errno = error;
            return -1;
        }
        usleep(2000);
    }
}

constexpr char k_uuid[] = "6b1f0e2d3c4a4958b7a6c5d4e3f20a1b";
constexpr char k_tag[] = "hostile_view";
constexpr char k_vob[] = "/proj";
constexpr char k_well_formed[] = "<IsUpdateInProgress version=\"1\" tx-id=\"8\"/>";

using Names = std::vector<std::string>;

class SystemHostile : public ::testing::Test {
protected:
    void SetUp() override {
        replies_ = world.harness().path("replies");
        ASSERT_EQ(0, mkdir(replies_.c_str(), 0700));
        ASSERT_EQ("", world.start(k_small_vob, k_vob, {"--reply-dir", replies_}));
    }
    // The view ends cleanly, and no program run reported a sanitizer fault.
    void TearDown() override {
        EXPECT_EQ("", world.end_view());
        EXPECT_EQ("", world.sanitizer_reports());
    }

    // The agent answers a well-formed request.
    void still_serves() {
        const std::string response = world.request(k_well_formed);
        EXPECT_EQ("0", World::status(response)) << "no answer to a well-formed request: [" << response << "]";
    }

    uint32_t next_gn() { return world.next_gn(); }

    void script(const std::string& call, const std::string& text) {
        ASSERT_TRUE(e2e_testing::script_reply(replies_, call, text));
    }

    // The next update request is answered with text.
    void script_update(const std::string& text) { script("syncfetch_rpc", text); }

    // An update run on a scripted stream: its update log once finished.
    std::string scripted_update(const std::string& text) {
        script_update(text);
        std::string log;
        const std::string response = world.update(&log);
        EXPECT_EQ("0", World::status(response)) << response;
        return log;
    }

    std::string listener_path() const {
        std::string path;
        const std::string name = orvel_testing::client_pipe_name(k_uuid, "rlistener");
        EXPECT_EQ(0u, platform_pipe_path(name.c_str(), &path));
        return path;
    }

    World world{k_uuid, k_tag};
    std::string replies_;
};

bool has_line(const std::string& log, const std::string& key, const std::string& value) {
    return log.find(log_line(key, value)) != std::string::npos;
}

// ---- Clients ------------------------------------------------------------------------------

// A client that connects to the listener and sends nothing, or half of its
// identification, is dropped after a while; others get in meanwhile by
// trying again while the listener is busy.
TEST_F(SystemHostile, ASilentClientDoesNotLockTheOthersOut) {
    const std::string half("\x08\0\0\0ab", 6);  // announces 8 bytes, sends 2
    for (const std::string& sent : {std::string(), half}) {
        SCOPED_TRACE(sent.empty() ? "silent" : "half a message");
        const int silent = connect_to_listener(listener_path());
        ASSERT_GE(silent, 0) << "errno " << errno;
        if (!sent.empty()) {
            ASSERT_EQ(ssize_t(sent.size()), send(silent, sent.data(), sent.size(), MSG_NOSIGNAL));
        }
        PipeClient other(k_uuid, 30000);
        ASSERT_EQ(0u, other.connect(sent.empty() ? "7001" : "7002"));
        ASSERT_EQ(0u, other.send_request(k_well_formed));
        std::string response;
        ASSERT_EQ(0u, other.read_response(&response));
        EXPECT_EQ("0", World::status(response)) << response;
        close(silent);
    }
    still_serves();
}

// A client that sends requests and reads no response holds none of the
// pool's threads: the others are answered, and its responses wait for it.
TEST_F(SystemHostile, AClientThatReadsNothingDoesNotStopTheOthers) {
    PipeClient idle(k_uuid, 20000);
    ASSERT_EQ(0u, idle.connect("7100"));
    constexpr int k_requests = 9;  // more than the pool's threads
    for (int i = 0; i < k_requests; ++i) ASSERT_EQ(0u, idle.send_request(k_well_formed));
    still_serves();
    for (int i = 0; i < k_requests; ++i) {
        std::string response;
        ASSERT_EQ(0u, idle.read_response(&response)) << i;
        EXPECT_EQ("0", World::status(response)) << response;
    }
}

// Clients connecting at once find the listener busy and try again, or are
// served; none is let in and then dropped.
TEST_F(SystemHostile, BurstsOfClientsAreServedOrFindTheListenerBusy) {
    constexpr int k_rounds = 5;
    constexpr int k_clients = 40;
    std::atomic<int> failed{0};
    for (int round = 0; round < k_rounds; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < k_clients; ++i)
            clients.emplace_back([&, id = std::to_string(8000 + round * k_clients + i)] {
                PipeClient client(k_uuid, 60000);
                std::string response;
                if (client.connect(id) != 0 || client.send_request(k_well_formed) != 0 ||
                    client.read_response(&response) != 0 || World::status(response) != "0")
                    ++failed;
            });
        for (auto& t : clients) t.join();
    }
    EXPECT_EQ(0, failed.load());
    still_serves();
}

// A root element the response builder cannot name still gets an answer
// with its status.
TEST_F(SystemHostile, APrefixedRequestIsAnsweredWithItsStatus) {
    const std::string response = world.request("<x:GetConfigSpec xmlns:x=\"u\" version=\"1\" tx-id=\"5\"/>");
    EXPECT_EQ("Unknown", response.substr(response.find("<Unknown") + 1, 7)) << response;
    EXPECT_EQ("20020", World::status(response)) << response;
    EXPECT_EQ("5", attr_of(response, "tx-id"));
    EXPECT_EQ("Unrecognized IPC: \"x:GetConfigSpec\".\n", child_of(response, "status-message"));
    still_serves();
}

// ---- The server -----------------------------------------------------------------------------

// Names outside the view, in no mounted VOB, or holding a NUL byte are
// refused one by one with a log line; the rest of the update is applied,
// and no later update brings them back.
TEST_F(SystemHostile, UpdatePathsOutsideTheViewAreRefused) {
    std::string log;
    ASSERT_EQ("0", World::status(world.update(&log)));
    ASSERT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)) << log;

    const std::string nul("/proj/src/a\0b.c", 15);
    log = scripted_update(Stream(world, next_gn())
                              .begin()
                              .scope()
                              .vob()
                              .objects()
                              .named("/proj/../../../../tmp/x", "src/a.c")
                              .named("/elsewhere/y.c", "src/b.c")
                              .named(nul, "top.c")
                              .end()
                              .status("0")
                              .text());
    EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR,
                         R"("The update stream names \"/proj/../../../../tmp/x\", which is no valid path: refused.")"))
        << log;
    EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR,
                         R"("The update stream names \"/elsewhere/y.c\", which is in no mounted VOB: refused.")"))
        << log;
    EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR,
                         R"("The update stream names \"/proj/src/a\\0b.c\", which is no valid path: refused.")"))
        << log;
    EXPECT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_FAILED)) << log;
    EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR_STATUS, "1072")) << log;
    // The well-named objects of the same stream were taken.
    EXPECT_TRUE(has_line(log, KXA_ULOG_NEW, "/proj/top.c /main/1 ")) << log;

    const Names vob{"src", "top.c"};
    const Names src{"a.c", "b.c"};
    EXPECT_EQ(vob, world.listed(world.view_path()));
    EXPECT_EQ(src, world.listed(world.view_path("src")));
    ASSERT_EQ("0", World::status(world.update(&log)));
    EXPECT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)) << log;
    EXPECT_EQ(vob, world.listed(world.view_path()));
    EXPECT_EQ(src, world.listed(world.view_path("src")));
    const std::string x = world.ctl({"stat", world.view_path("src/x")});
    EXPECT_EQ(0u, x.find("error")) << x;
    still_serves();
}

// A directory listing whose entry names no entry of the directory (it
// leaves it or names another place through a separator, is empty, hides a
// NUL byte, or is longer than the driver and the view database hold) fails
// the listing, and the view log says which name was refused; nothing is
// stored under it, and once the server lists the directory well it is
// listed whole.
TEST_F(SystemHostile, ADirectoryListingWithABadNameFailsAndStoresNothing) {
    const auto vob = world.model().find_vob(k_vob);
    const std::vector<orvel_testing::Fake_Object> children =
        world.model().children(world.model().root(vob->replica_uuid)->version_oid);
    const orvel_testing::Fake_Object top = *world.model().find(k_vob, "top.c");
    const std::string bad[] = {"x/../../y",          "..\\..\\z", "lib\\..", "", "a/b", "a\\b", std::string("b\0.c", 4),
                               std::string(256, 'n')};
    for (const std::string& name : bad) {
        SCOPED_TRACE(testing::PrintToString(name));
        std::vector<std::pair<orvel_testing::Fake_Object, std::string>> entries;
        for (const orvel_testing::Fake_Object& child : children)
            entries.emplace_back(child, child.path.substr(child.path.rfind('/') + 1));
        entries.emplace_back(top, name);
        script("get_directory_contents_rpc", orvel_testing::Fake_Scenario::listing(entries).finish());
        const std::string listed = world.ctl({"ls", world.view_path()});
        EXPECT_EQ(0u, listed.find("error")) << listed;
    }
    EXPECT_EQ((Names{"src", "top.c"}), world.listed(world.view_path()));
    const std::string log = tavod_harness::slurp(world.storage() + "/log/kxa.log");
    for (const std::string& name : bad) {
        std::string shown;
        for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        const std::string why = name.size() > 255 ? "holds a name longer than 255 bytes" : "is no valid name";
        EXPECT_NE(std::string::npos, log.find("The server names \"" + shown + "\", which " + why + ": refused."))
            << shown << "\n"
            << log;
    }
    still_serves();
}

// An update whose forty elements have names of 8,000 bytes and more ends
// with a status and a message: a path that long does not fit the stream's
// record, which cannot be read. Names that fit the record but are longer
// than the driver and the view database hold are refused one by one before
// anything of theirs reaches the driver. Either way the update ends in
// bounded time, nothing is stored outside its place, and the agent keeps
// serving.
TEST_F(SystemHostile, AnUpdateWithLongNamesEndsWithAStatusInBoundedTime) {
    constexpr int k_elements = 40;
    std::string log;
    ASSERT_EQ("0", World::status(world.update(&log)));

    Stream huge(world, next_gn());
    huge.begin().scope().vob().objects();
    for (int i = 0; i < k_elements; ++i) huge.named("/proj/src/" + std::string(8000 + 1000 * i, 'h'), "src/a.c");
    log = scripted_update(huge.end().status("0").text());
    EXPECT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_FAILED)) << log;
    EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR_STATUS, "20048")) << log;
    EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR_MESSAGE,
                         "Unable to complete RPC to WAN server.The reply holds a part that cannot be read."))
        << log;
    still_serves();

    Stream longer(world, next_gn());
    longer.begin().scope().vob().objects();
    std::vector<std::string> paths;
    for (int i = 0; i < k_elements; ++i) paths.push_back("/proj/src/" + std::string(256 + 18 * i, 'l'));
    for (const std::string& path : paths) longer.named(path, "src/a.c");
    log = scripted_update(longer.end().status("0").text());
    for (const std::string& path : paths) {
        EXPECT_TRUE(has_line(
            log, KXA_ULOG_ERROR,
            "\"The update stream names \\\"" + path + "\\\", which holds a name longer than 255 bytes: refused.\""))
            << path.size();
    }
    EXPECT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_FAILED)) << log;
    EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR_STATUS, "1084")) << log;
    EXPECT_EQ((Names{"src", "top.c"}), world.listed(world.view_path()));
    EXPECT_EQ((Names{"a.c", "b.c"}), world.listed(world.view_path("src")));
    still_serves();
}

// A reply whose structure is broken fails the update with a status and a
// message; a well-formed update afterwards succeeds.
TEST_F(SystemHostile, AnUpdateReplyWithABrokenStructureFails) {
    struct Case {
        const char* name;
        std::function<std::string(Stream&)> stream;
        const char* status;
        const char* message;
    } cases[] = {
        {"without its end part",
         [](Stream& s) {
             return s.begin().scope().vob().objects().part("VobFetchEnd").part("ScopeFetchEnd").status("0").text();
         },
         "20048", "The update stream from the server ended without its end part."},
        {"a VOB before its scope and no scope end",
         [](Stream& s) {
             return s.begin().vob().objects().part("VobFetchEnd").scope().part("SyncFetchEnd").status("0").text();
         },
         "20048", "The update stream from the server has its part \"VobFetchBegin\" out of place."},
        {"a status that is no number",
         [](Stream& s) { return s.begin().scope().vob().objects().end().status("abc").text(); }, "20048",
         "Unable to complete RPC to WAN server.The status \"abc\" of the reply is not a number."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream(world, next_gn());
        const std::string log = scripted_update(c.stream(stream));
        EXPECT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_FAILED)) << log;
        EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR_STATUS, c.status)) << log;
        EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR_MESSAGE, c.message)) << log;
        still_serves();
    }
    std::string log;
    ASSERT_EQ("0", World::status(world.update(&log)));
    EXPECT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)) << log;
    EXPECT_EQ((Names{"a.c", "b.c"}), world.listed(world.view_path("src")));
}

// A reply that ends before its status part fails the update with the
// transport's status and a message that says so, in the update log of a
// whole-view update and in the answer of a surgical one.
TEST_F(SystemHostile, AnUpdateReplyEndingBeforeItsStatusSaysSo) {
    const char* message = "Unable to complete RPC to WAN server.The reply ended before its status.";
    for (bool end_marker : {true, false}) {
        SCOPED_TRACE(end_marker ? "with its end marker" : "cut");
        Stream stream(world, next_gn());
        const std::string log = scripted_update(stream.begin().scope().vob().objects().end().text(end_marker));
        EXPECT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_FAILED)) << log;
        EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR_STATUS, "20048")) << log;
        EXPECT_TRUE(has_line(log, KXA_ULOG_ERROR_MESSAGE, message)) << log;
        still_serves();
    }
    Stream stream(world, next_gn());
    script_update(stream.begin().named("/proj/src/a.c", "src/a.c").part("SyncFetchEnd").text(false));
    const std::string response = world.request(
        "<Update version=\"1\" tx-id=\"4\"><update-flags surgical=\"true\"/>"
        "<update-paths><path>/proj/src/a.c</path></update-paths></Update>");
    EXPECT_EQ("20048", World::status(response)) << response;
    EXPECT_EQ(std::string(message) + "\n", child_of(response, "status-message")) << response;
    still_serves();
}

// Two updates in a row each name a log of their own, which holds their own
// outcome.
TEST_F(SystemHostile, EachUpdateHasItsOwnLog) {
    // The first fails at once: its stream ends after its first part.
    script_update(Stream(world, next_gn()).begin().text(false));
    const std::string failed = world.request("<Update version=\"1\" tx-id=\"3\"/>");
    const std::string first = child_of(failed, "log-file");
    ASSERT_FALSE(first.empty()) << failed;
    const std::string first_log = World::finished_log(first);
    EXPECT_TRUE(has_line(first_log, KXA_ULOG_STATUS, KXA_ULOG_FAILED)) << first_log;
    std::string log;
    const std::string succeeded = world.update(&log);
    const std::string second = child_of(succeeded, "log-file");
    EXPECT_NE(first, second);
    EXPECT_TRUE(has_line(log, KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)) << log;
    EXPECT_EQ(std::string::npos, log.find("Failed")) << log;
    still_serves();
}

// A pipe folder that others may enter cannot hold the view's pipes: the
// answer to MkView and the view log say so, and the agent ends. Once the
// folder is the user's own again, the view starts and serves.
TEST(SystemHostileStart, APipeFolderOthersMayEnterIsNamedInTheAnswerAndTheLog) {
    orvel_testing::Agent_Harness harness;
    ASSERT_TRUE(harness.start(k_small_vob));
    const std::string pipes = harness.dir() + "/pipes";
    ASSERT_EQ(0, chmod(pipes.c_str(), 0755));
    const std::string storage = harness.path("view");
    std::string response;
    auto agent = harness.start_agent(storage, harness.mkview_request(k_uuid, k_tag, harness.path("cache")), &response);
    EXPECT_EQ("20010", World::status(response)) << response;
    const std::string why = child_of(response, "status-message");
    EXPECT_NE(std::string::npos, why.find("\"" + pipes + "\"")) << response;
    EXPECT_EQ(2, agent->wait());
    const std::string log = tavod_harness::slurp(storage + "/log/kxa.log");
    EXPECT_NE(std::string::npos, log.find(why.substr(0, why.find('\n')))) << log;
    EXPECT_EQ(std::string::npos, log.find("Exiting, status = 0.")) << log;

    ASSERT_EQ(0, chmod(pipes.c_str(), 0700));
    agent = harness.start_agent(storage, harness.startview_request(), &response);
    ASSERT_EQ("0", World::status(response)) << response;
    PipeClient client(k_uuid, 20000);
    ASSERT_EQ(0u, client.connect("7300"));
    ASSERT_EQ(0u, client.send_request(k_well_formed));
    ASSERT_EQ(0u, client.read_response(&response));
    EXPECT_EQ("0", World::status(response)) << response;
    client.close();
    PipeClient ender(k_uuid, 20000);
    ASSERT_EQ(0u, ender.connect("7301"));
    ASSERT_EQ(0u, ender.send_request("<EndView version=\"1\" tx-id=\"99\"/>"));
    ASSERT_EQ(0u, ender.read_response(&response));
    EXPECT_EQ(0, agent->wait());
    const std::string stderr_text = tavod_harness::slurp(storage + ".stderr");
    EXPECT_EQ(std::string::npos, stderr_text.find("Sanitizer")) << stderr_text;
}

}  // namespace
