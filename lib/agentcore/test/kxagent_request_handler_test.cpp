#include "lib/agentcore/kxagent_request_handler.h"

#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/test/kxagent_pipes_util.h"
#include "testing/pipe_client.h"

namespace {

using namespace kxagent_testing;
using orvel_testing::PipeClient;
using SteadyClock = std::chrono::steady_clock;

KXAgent_Thread_Manager_Base* thread_manager() { return KXAgent_Thread_Manager_Base::get_instance(); }

// A client's pipes (made as the connection handler makes them) and its
// request handler; the test drives the handler or hands it to the manager.
class HandlerPair {
public:
    explicit HandlerPair(const std::string& id, bool open_request = true, bool open_response = true)
        : conn_(nullptr), client_(k_view_uuid) {
        auto* record = new KXAgent_Client();
        EXPECT_EQ(conn_.create_client_connections(id, record), 0);
        handler_ = static_cast<KXAgent_Request_Handler_Win*>(
            KXAgent_Request_Handler_Base::create_request_handler(record, nullptr));
        client_.set_id(id);
        if (open_request) {
            EXPECT_EQ(client_.open_request_pipe(), 0u);
        }
        if (open_response) {
            EXPECT_EQ(client_.open_response_pipe(), 0u);
        }
    }
    ~HandlerPair() { delete handler_; }
    KXAgent_Request_Handler_Win* handler() { return handler_; }
    PipeClient& client() { return client_; }
    // Starts the handler's thread; the manager owns it from now on.
    void start() {
        thread_manager()->start_op(handler_);
        handler_ = nullptr;
    }

private:
    KXAgent_Conn_Handler_Win conn_;
    PipeClient client_;
    KXAgent_Request_Handler_Win* handler_;
};

// ---- Framing of requests ---------------------------------------------------------

struct FramingCase {
    std::string length;    // the first message
    std::string document;  // the second message (sent when the first is well formed)
    tbs_status_t status;
    std::string text;
};

TEST(RequestFraming, Table) {
    PipeAgent agent("2", false);
    const std::string megabyte = "<Big><data>" + std::string(1 << 20, 'm') + "</data></Big>";
    const std::vector<FramingCase> cases = {
        {"10\n", "0123456789", 0, "0123456789"},
        {"42\n", "0123456789", 0, "0123456789"},               // the count only sizes the chunks
        {"42\nabc", "<doc/>", 0, "<doc/>"},                    // text after the line end is dropped
        {"3\n", "abcdefghij", 0, "abcdefghij"},                // longer than declared: chunks of 3
        {"10\n", std::string("abc\0def", 7), 0, "abc"},        // a chunk ends at its zero byte
        {"3\n", std::string("ab\0cdefgh", 9), 0, "abcdefgh"},  // ... each chunk
        {"0\n", "", 0, ""},
        {"0\n", "<unsized/>", 0, "<unsized/>"},  // chunks of 127
        {"99999999999999999999999999\n", "<huge-count/>", 0, "<huge-count/>"},
        {std::to_string(megabyte.size()) + "\n", megabyte, 0, megabyte},
        {"1000\n", megabyte, 0, megabyte},
        {"4 2\n", "", KXA_ST_BAD_REQUEST, ""},  // a blank between the digits
        {"\n", "", KXA_ST_BAD_REQUEST, ""},     // nothing before the line end
        {"-5\n", "", KXA_ST_BAD_REQUEST, ""},
        {"+5\n", "", KXA_ST_BAD_REQUEST, ""},
        {"12\r\n", "", KXA_ST_BAD_REQUEST, ""},
        {"12", "", KXA_ST_BAD_REQUEST, ""},  // no line end
        {"", "", KXA_ST_BAD_REQUEST, ""},    // an empty message
    };
    int row = 0;
    for (const FramingCase& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row));
        HandlerPair pair("f" + std::to_string(row++));
        // The client writes while the handler reads: a long document does not
        // fit the pipe at once.
        std::thread tool([&] {
            EXPECT_EQ(pair.client().send_message(c.length), 0u);
            if (c.status == 0) {
                EXPECT_EQ(pair.client().send_message(c.document), 0u);
            }
        });
        std::string text = "stale";
        EXPECT_EQ(pair.handler()->read_request(text), c.status);
        tool.join();
        if (c.status == 0) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(RequestFraming, AfterAMalformedLengthTheDocumentIsTheNextLengthMessage) {
    PipeAgent agent("2", false);
    HandlerPair pair("m");
    for (const char* message : {"x\n", "<a/>", "4\n", "<b/>"}) ASSERT_EQ(pair.client().send_message(message), 0u);
    std::string text;
    EXPECT_EQ(pair.handler()->read_request(text), KXA_ST_BAD_REQUEST);
    EXPECT_EQ(pair.handler()->read_request(text), KXA_ST_BAD_REQUEST);  // "<a/>" has no line end
    EXPECT_EQ(pair.handler()->read_request(text), 0);
    EXPECT_EQ(text, "<b/>");
}

TEST(RequestFraming, EndOfInputIsTheClosedPipeEveryTime) {
    PipeAgent agent("2", false);
    HandlerPair pair("eof");
    ASSERT_EQ(pair.client().send_request("<Last/>"), 0u);
    pair.client().close_request_pipe();
    std::string text;
    EXPECT_EQ(pair.handler()->read_request(text), 0);
    EXPECT_EQ(text, "<Last/>");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pair.handler()->read_request(text), KXA_ST_REQUEST_PIPE_CLOSED);
}

// ---- Framing of responses -------------------------------------------------------

TEST(ResponseFraming, ThreeMessagesCountDocumentZero) {
    PipeAgent agent("2", false);
    HandlerPair pair("r");
    // send_response queues the response; the client's writer sends it.
    std::thread small([&] { EXPECT_EQ(pair.handler()->send_response("<Done/>"), 0); });
    std::string message;
    for (const char* expected : {"7\n", "<Done/>", "0\n"}) {
        ASSERT_EQ(pair.client().read_message(&message), 0u);
        EXPECT_EQ(message, expected);
    }
    small.join();
    const std::string big(1 << 20, 'b');
    std::thread writer([&] { EXPECT_EQ(pair.handler()->send_response(big), 0); });
    std::string document;
    ASSERT_EQ(pair.client().read_response(&document), 0u);
    writer.join();
    EXPECT_EQ(document, big);
}

TEST(ResponseFraming, ResponsesOfSeveralPoolThreadsNeverInterleave) {
    PipeAgent agent("2", false);
    HandlerPair pair("many");
    const int kWriters = 4, kEach = 10;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            std::string document(100000, static_cast<char>('a' + w));
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(pair.handler()->send_response(document), 0);
        });
    for (int i = 0; i < kWriters * kEach; ++i) {
        std::string document;
        ASSERT_EQ(pair.client().read_response(&document), 0u);
        ASSERT_EQ(document.size(), 100000u);
        EXPECT_EQ(document, std::string(document.size(), document[0]));
    }
    for (auto& t : writers) t.join();
}

TEST(ResponseFraming, ClientThatNeverOpensItsResponsePipeFailsItsResponses) {
    PipeAgent agent("2", false);
    HandlerPair pair("noresp", true, false);
    // The first is queued; its write fails, and nothing further is taken.
    EXPECT_EQ(pair.handler()->send_response("<Lost/>"), 0);
    EXPECT_TRUE(wait_until([&] { return pair.handler()->send_response("<Lost/>") == KXA_ST_RESPONSE_WRITE; }));
}

TEST(ResponseFraming, WaitForAReaderEndsAtShutdown) {
    PipeAgent agent("2", false);
    HandlerPair pair("slow");
    // A small response is queued at once; its writer waits in the flush for
    // a client that does not read.
    EXPECT_EQ(pair.handler()->send_response("<Small/>"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread_manager()->set_should_exit();
    // A response that does not fit the pipe any more is cut off at shutdown:
    // the writer gives the client up, and nothing further is taken.
    EXPECT_EQ(pair.handler()->send_response(std::string(8 << 20, 'x')), 0);
    EXPECT_TRUE(wait_until([&] { return pair.handler()->send_response("<Late/>") == KXA_ST_RESPONSE_WRITE; }));
    // The client still reads what was written whole.
    std::string document;
    ASSERT_EQ(pair.client().read_response(&document), 0u);
    EXPECT_EQ(document, "<Small/>");
}

// ---- Waits --------------------------------------------------------------------------

TEST(RequestHandlerWaits, EveryWaitEndsWith20038AtShutdown) {
    PipeAgent agent("2", false);
    HandlerPair connecting("c", false, false);  // never opens its request pipe
    HandlerPair reading("r");                   // open, sends nothing
    tbs_status_t statuses[2] = {-1, -1};
    SteadyClock::time_point ended[2];
    std::thread a([&] {
        std::string text;
        statuses[0] = connecting.handler()->read_request(text);
        ended[0] = SteadyClock::now();
    });
    std::thread b([&] {
        std::string text;
        statuses[1] = reading.handler()->read_request(text);
        ended[1] = SteadyClock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SteadyClock::time_point asked = SteadyClock::now();
    thread_manager()->set_should_exit();
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statuses[i], KXA_ST_EXIT_REQUESTED);
        EXPECT_LT(ended[i] - asked, k_woken_within);
    }
}

// ---- The handler's thread ---------------------------------------------------------

TEST(RequestHandlerThread, ResponsesGoOutInCompletionOrder) {
    PipeAgent agent("3", false);
    Gate first_gate, second_gate;
    {
        std::lock_guard<std::mutex> hold(client_request_log().mu);
        client_request_log().gates["g1"] = &first_gate;
        client_request_log().gates["g2"] = &second_gate;
    }
    HandlerPair pair("order");
    pair.start();
    ASSERT_EQ(pair.client().send_request("<First hold=\"g1\"/>"), 0u);
    ASSERT_EQ(pair.client().send_request("<Second hold=\"g2\"/>"), 0u);
    ASSERT_TRUE(wait_until([] { return thread_manager()->get_stats().foreground_running == 2; }));
    second_gate.open();
    std::string document;
    ASSERT_EQ(pair.client().read_response(&document), 0u);
    EXPECT_EQ(response_root(document), "Second");
    first_gate.open();
    ASSERT_EQ(pair.client().read_response(&document), 0u);
    EXPECT_EQ(response_root(document), "First");
    EXPECT_EQ(response_status(document), 0);
}

// A client that sends requests and reads none of its responses costs only
// itself: the pool goes on answering the other clients, and its handler
// reads no more of its requests than the outstanding limit (4 by default),
// responses not yet written counting, so that neither the pool's queue nor
// its responses grow with what it sends.
TEST(RequestHandlerThread, AClientThatReadsNoResponseHoldsNoPoolThread) {
    PipeAgent agent("3");
    PipeClient idle(k_view_uuid), other(k_view_uuid);
    ASSERT_EQ(idle.connect("idle"), 0u);
    ASSERT_EQ(other.connect("other"), 0u);
    constexpr int k_limit = 4;
    constexpr int k_sent = 10;
    const int before = client_request_log().count(&ClientRequestLog::made);
    for (int i = 0; i < k_sent; ++i)
        ASSERT_EQ(idle.send_request("<Unread><data>" + std::to_string(i) + "</data></Unread>"), 0u);
    ASSERT_TRUE(wait_until([&] { return client_request_log().count(&ClientRequestLog::made) == before + k_limit; }));
    ASSERT_EQ(other.send_request("<Other><data>here</data></Other>"), 0u);
    std::string response;
    ASSERT_EQ(other.read_response(&response), 0u);
    EXPECT_EQ(response_child(response, "echo"), "here");
    // Answered in turn: the idle client's other requests wait in its pipe.
    EXPECT_EQ(client_request_log().count(&ClientRequestLog::made), before + k_limit + 1);
    // Its responses wait for it, whole, and its requests are read as it reads.
    std::vector<std::string> echoes;
    for (int i = 0; i < k_sent; ++i) {
        ASSERT_EQ(idle.read_response(&response), 0u);
        echoes.push_back(response_child(response, "echo"));
    }
    std::sort(echoes.begin(), echoes.end());
    EXPECT_EQ(echoes, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST(RequestHandlerThread, XmlDocumentsOfAMegabyteTravelWhole) {
    PipeAgent agent("2", false);
    HandlerPair pair("xml");
    pair.start();
    const std::string data(1 << 20, 'd');
    ASSERT_EQ(pair.client().send_request("<?xml version=\"1.0\"?><Put><data>" + data + "</data></Put>"), 0u);
    std::string document;
    ASSERT_EQ(pair.client().read_response(&document), 0u);
    EXPECT_EQ(response_root(document), "Put");
    EXPECT_EQ(response_child(document, "size"), std::to_string(data.size()));
}

TEST(RequestHandlerThread, RequestArrivingDuringShutdownIsAnsweredWith20026) {
    PipeAgent agent("2", false);
    // Shutdown begins while the request is on its way to the queue.
    KXAgent_Request_Handler_Base::set_request_factory(
        [](KXAgent_Request_Handler_Base* handler, const std::string& text) -> KXAgent_Request* {
            thread_manager()->set_should_exit();
            return new TestClientRequest(handler, text);
        });
    HandlerPair pair("late");
    pair.start();
    ASSERT_EQ(pair.client().send_request("<Checkout/>"), 0u);
    std::string document;
    ASSERT_EQ(pair.client().read_response(&document), 0u);
    EXPECT_EQ(response_root(document), "Checkout");
    EXPECT_EQ(response_status(document), KXA_ST_SHUTTING_DOWN);
    EXPECT_EQ(response_child(document, "status-message"),
              "kesto_agent is shutting down; no new requests can be processed.\n");
    EXPECT_EQ(client_request_log().count(&ClientRequestLog::cancelled), 1);
    thread_manager()->terminate();  // the handler ended its loop (20038) and is joined
    EXPECT_EQ(client_request_log().count(&ClientRequestLog::deleted), 1);
    EXPECT_EQ(thread_manager()->get_stats().live, 0);
}

TEST(RequestHandlerThread, ClosedRequestPipeEndsTheHandlerAfterItsRequests) {
    PipeAgent agent("2", false);
    Gate gate;
    {
        std::lock_guard<std::mutex> hold(client_request_log().mu);
        client_request_log().gates["g"] = &gate;
    }
    HandlerPair pair("gone");
    const std::string request_file = agent.view_dir() + "/request_gone";
    pair.start();
    ASSERT_EQ(pair.client().send_request("<Slow hold=\"g\"/>"), 0u);
    ASSERT_TRUE(wait_until([] { return client_request_log().count(&ClientRequestLog::made) == 1; }));
    pair.client().close();  // end of input on both pipes
    // The handler waits for its outstanding request: its pipes stay.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(file_kind(request_file), "socket 600");
    gate.open();
    // The response is queued, its writer finds the client gone; then the
    // handler ends, is joined by the cleanup thread and its pipes go.
    ASSERT_TRUE(wait_until([&] { return file_kind(request_file) == "missing"; }));
    EXPECT_EQ(client_request_log().statuses(), std::vector<tbs_status_t>{0});
    EXPECT_EQ(client_request_log().count(&ClientRequestLog::deleted), 1);
}

// A client whose response takes longer to write in all than the stall limit
// (1 s here, with one outstanding request): one that reads it steadily but
// slowly gets all of it, one that stops taking bytes is ended. The limit
// counts from the last bytes the client took, not from the write's start.
TEST(RequestHandlerThread, TheStallLimitCountsFromTheLastBytesTheClientTook) {
    PipeAgent agent("2", false, "kestoClientRequests = 1\nkestoClientStallSeconds = 1\n");
    struct Case {
        const char* id;
        size_t pause_after;  // bytes taken before the client stops for a while
        bool ended;
    } cases[] = {
        {"steady", SIZE_MAX, false},
        {"stops", size_t{256} << 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HandlerPair pair(c.id, true, false);
        pair.start();
        HANDLE response = OpenNamedPipeA(
            orvel_testing::client_pipe_name(k_view_uuid, std::string("response_") + c.id).c_str(), GENERIC_READ, 0);
        ASSERT_NE(response, INVALID_HANDLE_VALUE);
        ASSERT_EQ(pair.client().send_request("<Big whole=\"yes\"><data>" + std::string(size_t{2} << 20, 'b') +
                                             "</data></Big>"),
                  0u);
        // 32 KiB every 50 ms: some 3 s for the response's 2 MiB.
        std::vector<char> buffer(32 << 10);
        size_t taken = 0;
        int messages = 0;  // the length line, the document, "0\n"
        bool paused = false;
        while (messages < 3) {
            DWORD n = 0;
            const int whole = ReadFile(response, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
            if (!whole && GetLastError() != ERROR_MORE_DATA) break;  // the end of input: ended
            taken += n;
            if (whole) ++messages;
            if (taken >= c.pause_after && !paused) {
                paused = true;
                std::this_thread::sleep_for(std::chrono::seconds(4));
            } else if (!paused) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        EXPECT_EQ(messages < 3, c.ended) << taken << " bytes taken, " << messages << " messages";
        CloseHandle(response);
        pair.client().close();
    }
}

// A handler whose reads give scripted statuses, to show how its loop reacts.
class ScriptedHandler : public KXAgent_Request_Handler_Base {
public:
    explicit ScriptedHandler(std::deque<tbs_status_t> script)
        : KXAgent_Request_Handler_Base(new KXAgent_Client(), nullptr), script_(std::move(script)) {}
    tbs_status_t read_request(std::string& text) override {
        ++reads;
        if (script_.empty()) return KXA_ST_REQUEST_PIPE_CLOSED;
        tbs_status_t status = script_.front();
        script_.pop_front();
        text = "<Scripted/>";
        return status;
    }
    tbs_status_t send_response(const std::string&) override { return 0; }
    void close_pipes() override {}
    int reads = 0;

private:
    std::deque<tbs_status_t> script_;
};

TEST(RequestHandlerThread, LoopEndsOnUnusablePipesAndOnRepeatedFailures) {
    PipeAgent agent("2", false);
    KXAgent_Request_Handler_Base::set_request_factory(nullptr);  // requests read are dropped
    struct Case {
        std::deque<tbs_status_t> script;
        int reads;
    } cases[] = {
        {{KXA_ST_REQUEST_PIPE_CLOSED}, 1},
        {{KXA_ST_EXIT_REQUESTED}, 1},
        {{KXA_ST_TIMED_OUT}, 1},
        {{KXA_ST_WAIT_FAILED}, 1},
        {{KXA_ST_BAD_REQUEST, KXA_ST_BAD_REQUEST, KXA_ST_BAD_REQUEST, 0, KXA_ST_REQUEST_PIPE_CLOSED}, 5},
        {{KXA_ST_REQUEST_READ, 0, KXA_ST_REQUEST_READ, KXA_ST_REQUEST_PIPE_CLOSED}, 4},
        {{KXA_ST_REQUEST_READ, KXA_ST_REQUEST_READ, 0}, 2},  // a failure that persists
        {{KXA_ST_PIPE_CONNECT, KXA_ST_PIPE_CONNECT, 0}, 2},
    };
    for (const Case& c : cases) {
        ScriptedHandler handler(c.script);
        EXPECT_EQ(handler.execute(), 0);
        EXPECT_EQ(handler.reads, c.reads);
    }
}

// ---- Standard streams ------------------------------------------------------------

TEST(StreamFraming, ResponseIsCountDocumentZero) {
    std::ostringstream out;
    send_response(out, "<StartView/>");
    EXPECT_EQ(out.str(), "12\n<StartView/>0\n");
    std::ostringstream empty;
    send_response(empty, "");
    EXPECT_EQ(empty.str(), "0\n0\n");
}

TEST(StreamFraming, RequestLinesAreTrimmedAndJoined) {
    struct Case {
        std::string input;
        std::string text;
    } cases[] = {
        {"31\n<StartView>\n  <a>1</a>\t\r\n</StartView>\n", "<StartView><a>1</a></StartView>"},
        {"999\n<MkView/>", "<MkView/>"},  // the count is not used; no final line end
        {"5\n  <a> x </a>  \n\n", "<a> x </a>"},
        {"", ""},
        {"7\n", ""},
        {"1\n<a>\n" + std::string(KXA_STREAM_LINE_MAX, 'x') + "\n</a>\n",
         "<a>" + std::string(KXA_STREAM_LINE_MAX, 'x') + "</a>"},
        {"1\n<a>\n" + std::string(KXA_STREAM_LINE_MAX + 1, 'x') + "\n</a>\n", "<a>"},  // ends the reading
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        std::string text = "stale";
        read_request(in, text);
        EXPECT_EQ(text, c.text) << c.input.substr(0, 40);
    }
}

TEST(StreamFraming, StartUpRequestAndResponseOverRealDescriptors) {
    int to_agent[2], from_agent[2];
    ASSERT_EQ(pipe(to_agent), 0);
    ASSERT_EQ(pipe(from_agent), 0);
    const std::string request = "<StartView>\n  <storage>/views/v1</storage>\n</StartView>\n";
    std::thread tool([&] {
        std::string framed = std::to_string(request.size()) + "\n" + request;
        EXPECT_EQ(write(to_agent[1], framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
        close(to_agent[1]);  // the client closes the agent's input after the request
    });
    std::string text;
    {
        __gnu_cxx::stdio_filebuf<char> buf(to_agent[0], std::ios::in);
        std::istream in(&buf);
        read_request(in, text);
    }
    tool.join();
    EXPECT_EQ(text, "<StartView><storage>/views/v1</storage></StartView>");
    const std::string response = "<StartView><status-code>0</status-code></StartView>";
    {
        __gnu_cxx::stdio_filebuf<char> buf(from_agent[1], std::ios::out);
        std::ostream out(&buf);
        send_response(out, response);
    }
    std::string got;
    char chunk[256];
    ssize_t n;
    while ((n = read(from_agent[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
    close(from_agent[0]);
    EXPECT_EQ(got, std::to_string(response.size()) + "\n" + response + "0\n");
}

// ---- Scoped lock -------------------------------------------------------------------

TEST(SubsysLock, HoldsForItsScope) {
    tvthread_mutex_t mutex;
    tvthread_mutex_init(&mutex);
    {
        KXAgent_Subsys_Lock holder;
        holder.acquire(&mutex);
        std::thread other([&] { EXPECT_EQ(tvthread_mutex_trylock(&mutex), EBUSY); });
        other.join();
    }
    std::thread other([&] {
        ASSERT_EQ(tvthread_mutex_trylock(&mutex), 0);
        tvthread_mutex_unlock(&mutex);
    });
    other.join();
    tvthread_mutex_destroy(&mutex);
}

TEST(SubsysLockDeathTest, SecondAcquireEndsTheProcess) {
    tvthread_mutex_t a, b;
    tvthread_mutex_init(&a);
    tvthread_mutex_init(&b);
    EXPECT_DEATH(
        {
            KXAgent_Subsys_Lock holder;
            holder.acquire(&a);
            holder.acquire(&b);
        },
        "m_mutex_p == NULL");
}

}  // namespace
