/*
 * Drives the client pipe protocol end to end over real sockets in a temporary root. A client sends
 * its identification to the view's listener, the agent makes a request and a response pipe named
 * after it and ends the listener connection, and XML requests and responses then go over the two
 * new pipes. Some tests let a running PipeAgent accept the clients. Others build it with false and
 * call setup_listener and handle_connection themselves, in that order, so that the status of a
 * single attempt can be checked. The thread manager is one instance for the whole process, so its
 * counts are read only while a test knows which threads it has caused.
 */
#include "lib/agentcore/kxagent_conn_handler.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/test/kxagent_pipes_util.h"
#include "testing/pipe_client.h"

namespace {

using namespace kxagent_testing;
using orvel_testing::PipeClient;
using Clock = std::chrono::steady_clock;

// The shutdown test takes a quick stop as proof that its waits were woken. If this bound reached
// the identification time limit, a wait that merely ran out by itself could pass for a woken one.
static_assert(k_woken_within < std::chrono::seconds(KXA_CLIENT_ID_SECONDS));

KXAgent_Thread_Manager_Base* manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

TEST(ClientPipes, Client4711GetsPrivateRequestAndResponsePipes) {
    PipeAgent agent;
    PipeClient client(k_view_uuid);
    ASSERT_EQ(client.identify("4711"), 0u);
    // The agent ends the listener connection once it has dealt with the identification, so the
    // pipes can be looked for without a race only after this wait.
    ASSERT_EQ(client.wait_listener_closed(), 0u);
    EXPECT_EQ(file_kind(agent.root()), "dir 700");
    EXPECT_EQ(file_kind(agent.view_dir()), "dir 700");
    EXPECT_EQ(file_kind(agent.view_dir() + "/request_4711"), "socket 600");
    EXPECT_EQ(file_kind(agent.view_dir() + "/response_4711"), "socket 600");
    ASSERT_EQ(client.open_request_pipe(), 0u);
    ASSERT_EQ(client.open_response_pipe(), 0u);
    ASSERT_EQ(client.send_request("<Ping><data>hello</data></Ping>"), 0u);
    std::string response;
    ASSERT_EQ(client.read_response(&response), 0u);
    EXPECT_EQ(response_status(response), 0);
    EXPECT_EQ(response_child(response, "echo"), "hello");
    agent.stop();
    // Everything the agent made is gone with it.
    EXPECT_EQ(file_kind(agent.view_dir()), "missing");
}

TEST(ClientPipes, SeveralClientsOneAfterTheOther) {
    PipeAgent agent;
    std::vector<std::unique_ptr<PipeClient>> clients;
    // All three clients are connected before the first request is sent, so their pipes exist side
    // by side although the listener took them one by one.
    for (const char* id : {"101", "102", "103"}) {
        clients.push_back(std::make_unique<PipeClient>(k_view_uuid));
        ASSERT_EQ(clients.back()->connect(id), 0u) << id;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        // Each request carries its sender's own id, so an echo delivered to the wrong client shows
        // up as a mismatch.
        std::string doc = "<Who><data>" + clients[i]->id() + "</data></Who>";
        ASSERT_EQ(clients[i]->send_request(doc), 0u);
    }
    // Each client reads on its own: a response's flush holds its pool thread
    // until that client has read it.
    std::vector<std::thread> readers;
    // The lambda refers to the vector's element, not to a copy. That holds because the vector no
    // longer changes and every reader is joined before it goes away.
    for (auto& client : clients)
        readers.emplace_back([&client] {
            std::string response;
            EXPECT_EQ(client->read_response(&response), 0u);
            EXPECT_EQ(response_child(response, "echo"), client->id());
        });
    for (auto& t : readers) t.join();
}

// One connection attempt driven on the test thread, with the client on another.
struct Attempt {
    // The -1 values mark a step that was not reached: when setup_listener fails, connection stays
    // -1 and cannot be taken for success.
    tbs_status_t listener = -1;
    tbs_status_t connection = -1;
    DWORD client_error = 0;
};

// Plays the agent's side on the calling thread while a second thread plays the client. The client
// may start before the listener exists, so identify has to cope with that. The thread writes into
// the local result, which is why it is joined before the return.
Attempt attempt(KXAgent_Conn_Handler_Win* handler, const std::string& id_message) {
    Attempt result;
    PipeClient client(k_view_uuid);
    std::thread tool([&] {
        result.client_error = client.identify(id_message);
        if (result.client_error == 0) result.client_error = client.wait_listener_closed();
    });
    result.listener = handler->setup_listener();
    if (result.listener == 0) result.connection = handler->handle_connection();
    tool.join();
    return result;
}

TEST(ClientPipes, IdentificationTable) {
    PipeAgent agent("3", false);
    // One handler serves every case in turn, so each case also shows that the refusal before it
    // left the handler usable.
    KXAgent_Conn_Handler_Win handler(nullptr);
    // The longest identification whose response pipe path fits a socket address.
    const size_t fits = sizeof(sockaddr_un{}.sun_path) - 1 - (agent.view_dir() + "/response_").size();
    struct Case {
        std::string message;
        tbs_status_t status;
        const char* pipe_id;  // the pipes made, or null
    };
    // Messages with a zero byte are given an explicit size, since a plain literal would end there:
    // "47", the zero and "11" make 5. Their literals are split after \0 because the digits that
    // follow would otherwise be read as part of the octal escape.
    const std::vector<Case> cases = {
        {"4711", 0, "4711"},
        {std::string("47\0"
                     "11",
                     5),
         0, "47"},                                                           // cut at the zero byte
        {std::string(fits, '7'), 0, nullptr},                                // longest that fits
        {std::string(fits + 1, '8'), KXA_ST_ID_READ, nullptr},               // cannot name a socket
        {std::string(KXA_CLIENT_ID_MAX, '9'), KXA_ST_ID_READ, nullptr},      // read whole, then refused
        {std::string(KXA_CLIENT_ID_MAX + 1, '9'), KXA_ST_ID_READ, nullptr},  // longer than a message may be
        {"", KXA_ST_ID_EMPTY, nullptr},
        {std::string("\0"
                     "12",
                     3),
         KXA_ST_ID_EMPTY, nullptr},
        {"..", KXA_ST_ID_READ, nullptr},
        {".", KXA_ST_ID_READ, nullptr},
        {"../x", KXA_ST_ID_READ, nullptr},
        {"..\\x", KXA_ST_ID_READ, nullptr},
        {"a b", KXA_ST_ID_READ, nullptr},
        {"x\ny", KXA_ST_ID_READ, nullptr},
        {"-v.2_A", 0, "-v.2_A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size() > 40 ? std::to_string(c.message.size()) + " bytes" : c.message);
        Attempt a = attempt(&handler, c.message);
        EXPECT_EQ(a.listener, 0);
        EXPECT_EQ(a.connection, c.status);
        // A refusal is visible only in the agent's status. The client's write succeeds and its
        // connection ends just as for an accepted identification.
        EXPECT_EQ(a.client_error, 0u) << "the client sees the attempt end";
        // A null pipe_id does not always mean that no pipes were made: the longest accepted
        // identification has null too, and its pipes are checked by the tree comparison below.
        if (c.pipe_id != nullptr) {
            EXPECT_EQ(file_kind(agent.view_dir() + "/request_" + c.pipe_id), "socket 600");
            EXPECT_EQ(file_kind(agent.view_dir() + "/response_" + c.pipe_id), "socket 600");
        }
    }
    // Only the pipes of the accepted identifications exist: nothing else was
    // made, in the view's directory or anywhere below the root's parent.
    std::vector<std::string> expected = {k_view_uuid,
                                         std::string(k_view_uuid) + "/request_-v.2_A",
                                         std::string(k_view_uuid) + "/request_47",
                                         std::string(k_view_uuid) + "/request_4711",
                                         std::string(k_view_uuid) + "/request_" + std::string(fits, '7'),
                                         std::string(k_view_uuid) + "/response_-v.2_A",
                                         std::string(k_view_uuid) + "/response_47",
                                         std::string(k_view_uuid) + "/response_4711",
                                         std::string(k_view_uuid) + "/response_" + std::string(fits, '7')};
    // The vectors are compared element by element, so the expected paths need the sorted order
    // that tree gives. No rlistener is among them: each attempt must also have removed its
    // listener.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(agent.root()), expected);
    std::string parent = agent.root().substr(0, agent.root().rfind('/'));
    // The nine expected entries, one directory and four pairs of pipes, plus the root make ten.
    EXPECT_EQ(tree(parent).size(), expected.size() + 1);  // the root itself
}

TEST(ClientPipes, DotDotIdentificationCreatesNothingOutsideTheRoot) {
    PipeAgent agent;
    // The snapshot must already hold the view's directory. Taken earlier, it would make that
    // directory count as added, and the loop below does not allow for it.
    ASSERT_TRUE(wait_until([&] { return file_kind(agent.view_dir() + "/rlistener") == "socket 600"; }));
    std::string parent = agent.root().substr(0, agent.root().rfind('/'));
    std::vector<std::string> before = tree(parent);
    for (const char* id : {"../x", "../../x", "..", "x/../../y"}) {
        PipeClient client(k_view_uuid);
        ASSERT_EQ(client.identify(id), 0u);
        ASSERT_EQ(client.wait_listener_closed(), 0u);
        // The identification was delivered but refused, so there must be no request pipe to open.
        EXPECT_NE(client.open_request_pipe(), 0u) << id;
    }
    // The agent goes on accepting clients.
    PipeClient good(k_view_uuid);
    ASSERT_EQ(good.connect("4711"), 0u);
    std::vector<std::string> after = tree(parent);
    std::vector<std::string> added;
    // set_difference needs both lists sorted, and leaves just the paths that appeared since the
    // snapshot.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    for (const std::string& path : added)
        EXPECT_TRUE(path == "pipes/" + std::string(k_view_uuid) + "/request_4711" ||
                    path == "pipes/" + std::string(k_view_uuid) + "/response_4711" ||
                    path == "pipes/" + std::string(k_view_uuid) + "/rlistener")
            << path;
    EXPECT_EQ(file_kind(parent + "/x"), "missing");
    EXPECT_EQ(file_kind(agent.root() + "/x"), "missing");
}

TEST(ClientPipes, SameIdTwiceLeavesTheFirstClientAlone) {
    PipeAgent agent("3", false);
    KXAgent_Conn_Handler_Win handler(nullptr);
    PipeClient first(k_view_uuid);
    // connect needs the agent's side to answer, and here that side is this test thread, so the
    // client runs on another one.
    std::thread tool([&] { EXPECT_EQ(first.connect("4711"), 0u); });
    ASSERT_EQ(handler.setup_listener(), 0);
    ASSERT_EQ(handler.handle_connection(), 0);
    tool.join();
    // The second client asks for a name whose pipes are in use. The attempt has to fail without
    // removing or replacing those sockets, which the exchange on the first client's pipes then
    // proves.
    Attempt again = attempt(&handler, "4711");
    EXPECT_EQ(again.connection, KXA_ST_PIPE_CREATE);  // the request pipe's first instance exists
    ASSERT_EQ(first.send_request("<Still><data>here</data></Still>"), 0u);
    std::string response;
    ASSERT_EQ(first.read_response(&response), 0u);
    EXPECT_EQ(response_child(response, "echo"), "here");
}

TEST(ClientPipes, SecondClientFindsTheListenerBusyAndRetries) {
    PipeAgent agent;
    // The first client is connected to the listener but has not identified.
    HANDLE first = INVALID_HANDLE_VALUE;
    std::string listener = orvel_testing::client_pipe_name(k_view_uuid, "rlistener");
    ASSERT_TRUE(wait_until([&] {
        first = OpenNamedPipeA(listener.c_str(), GENERIC_READ | GENERIC_WRITE, 0);
        return first != INVALID_HANDLE_VALUE;
    }));
    // An open can succeed before the handler has noticed the connection. Waiting for is_connected
    // makes the busy answer below certain.
    ASSERT_TRUE(wait_until([&] { return agent.conn_handler()->is_connected(); }));
    EXPECT_EQ(OpenNamedPipeA(listener.c_str(), GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    // Read straight after the failed open, since a later call may overwrite the thread's last
    // error.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_PIPE_BUSY});
    PipeClient second(k_view_uuid);
    DWORD second_result = 1;
    std::thread tool([&] { second_result = second.connect("2"); });  // retries while busy
    DWORD n;
    // This one byte is the first client's whole identification. It lets the handler finish with
    // that client and offer the listener again, which ends the second client's retries.
    ASSERT_NE(WriteFile(first, "1", 1, &n, nullptr), 0);
    tool.join();
    EXPECT_EQ(second_result, 0u);
    CloseHandle(first);
    EXPECT_EQ(file_kind(agent.view_dir() + "/request_1"), "socket 600");
}

// A client that connects to the listener and sends nothing, or only part of
// its identification message, holds it for a bounded time: the agent then
// drops it and the next client gets in.
TEST(ClientPipes, ASilentOrHalfIdentifiedClientIsDroppedAndTheNextServed) {
    PipeAgent agent;
    const std::string listener = agent.view_dir() + "/rlistener";
    // The first four bytes are the length 8 in little-endian order. The explicit size of 6 keeps
    // the zero bytes, at which a plain literal would be cut.
    const std::string half("\x08\0\0\0ab", 6);  // announces 8 bytes, sends 2
    int round = 0;
    for (const std::string& sent : {std::string(), half}) {
        SCOPED_TRACE(sent.empty() ? "silent" : "half a message");
        int silent = -1;
        // A plain socket is used so that the test decides how much of the message is sent. A
        // failed connect closes its socket and the next try makes a new one, so only the connected
        // one is left open.
        ASSERT_TRUE(wait_until([&] {
            silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", listener.c_str());
            if (connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
            close(silent);
            return false;
        }));
        // Only when the handler has this connection does the next client really have to wait for
        // the drop.
        ASSERT_TRUE(wait_until([&] { return agent.conn_handler()->is_connected(); }));
        if (!sent.empty()) {
            ASSERT_EQ(send(silent, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
        }
        // The next client finds the listener busy until the silent one is dropped.
        PipeClient next(k_view_uuid, 30000);
        // The ids differ by round because pipes of the earlier client may still exist, and an id
        // whose pipes exist is refused.
        const std::string id = "next" + std::to_string(++round);
        ASSERT_EQ(next.connect(id), 0u);
        ASSERT_EQ(next.send_request("<Hello><data>" + id + "</data></Hello>"), 0u);
        std::string response;
        ASSERT_EQ(next.read_response(&response), 0u);
        EXPECT_EQ(response_child(response, "echo"), id);
        // The silent client was disconnected.
        char byte;
        // An orderly close gives 0 and a reset gives -1, and either one means disconnected. The
        // next client has been served by now, so the drop lies in the past.
        EXPECT_LE(recv(silent, &byte, 1, 0), 0);
        close(silent);
    }
}

TEST(ClientPipes, ShutdownEndsEveryPipeWaitAndJoinsEverything) {
    PipeAgent agent;
    // One client idle on its request pipe, one that never opens it, and the
    // connection handler waiting for the next client.
    PipeClient idle(k_view_uuid), late(k_view_uuid);
    ASSERT_EQ(idle.connect("1"), 0u);
    ASSERT_EQ(idle.send_request("<First/>"), 0u);
    std::string response;
    ASSERT_EQ(idle.read_response(&response), 0u);
    ASSERT_EQ(late.identify("2"), 0u);
    ASSERT_EQ(late.wait_listener_closed(), 0u);
    // pool 3, cleanup, two request handlers
    ASSERT_TRUE(wait_until([] { return manager()->get_stats().live == 6; }));
    // The listener is back after the second client, so the handler is about to wait for another
    // one.
    ASSERT_TRUE(wait_until([&] { return file_kind(agent.view_dir() + "/rlistener") == "socket 600"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let every thread enter its wait
    Clock::time_point asked = Clock::now();
    agent.stop();  // shutdown, and the connection handler's thread ends after terminate
    EXPECT_LT(Clock::now() - asked, k_woken_within);
    KXAgent_Thread_Manager_Stats s = manager()->get_stats();
    EXPECT_EQ(s.live, 0);
    EXPECT_EQ(s.pending, 0);
    EXPECT_TRUE(manager()->is_terminated());
    EXPECT_EQ(file_kind(agent.view_dir()), "missing");
}

TEST(ClientPipes, ListenerThatCannotBeMadeStopsTheAgent) {
    PipeAgent agent("2", false);
    // The slash keeps this from being a single directory name, so the listener cannot be made. The
    // procedure is set before the handler is created, because a new handler already has its
    // listener's name.
    KXAgent_Conn_Handler_Base::set_view_uuid_proc([](KXAgent_View*) { return std::string("bad/uuid"); });
    KXAgent_Conn_Handler_Base* conn = KXAgent_Conn_Handler_Base::create_conn_handler(nullptr);
    ASSERT_NE(conn, nullptr);
    // Starting succeeds all the same: the listener is made on the handler's thread, and the
    // failure shows only in what that thread does to the manager.
    ASSERT_EQ(conn->start(), 0);
    conn->join();  // run ended: shutdown begun and everything joined
    EXPECT_TRUE(manager()->should_exit());
    EXPECT_TRUE(manager()->is_terminated());
    EXPECT_EQ(manager()->get_stats().live, 0);
    delete conn;
}

TEST(ClientPipes, PipeNamesOfTheView) {
    // Without the C++ escapes the name reads \\.\pipe\U\rlistener. The tests above find the same
    // pipe on disk as the socket rlistener in the view's directory.
    EXPECT_EQ(kxa_pipe_name("U", "rlistener"), "\\\\.\\pipe\\U\\rlistener");
    EXPECT_EQ(kxa_pipe_name("U", "request_4711"), "\\\\.\\pipe\\U\\request_4711");
    // Whether an id is valid depends on the length of the socket path it would give, so a root has
    // to be in place first.
    PipeRoot root;
    EXPECT_TRUE(kxa_client_id_valid(k_view_uuid, "4711"));
    EXPECT_FALSE(kxa_client_id_valid(k_view_uuid, ""));
    // A backslash separates the parts of a pipe name, so an id that holds one would name something
    // deeper.
    EXPECT_FALSE(kxa_client_id_valid(k_view_uuid, "a\\b"));
}

}  // namespace
