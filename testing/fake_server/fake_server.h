// The fake remote server: a real HTTP (or HTTPS) server on loopback that
// speaks the remote server's protocol to the agent's remote client, answering
// from a scenario model, with a request log and fault knobs.
//
// Protocol as served: POST <base> (form fields "rpc" and "rpcargs") for the
// calls login, getvobinfo, getmetadata, lookup, get_directory_contents,
// getconfigspec, setconfigspec and syncfetch; GET <base>/logout; GET
// <base>/cltxt/<replica uuid>/<version oid>/<text mode> for cleartext.
// Anything else is 404. A call passes with a valid Session cookie or valid
// credentials; otherwise it gets 401 with a short text body. The login call
// hands out a new JSESSIONID and Session cookie.
//
// Start in a test: construct with options, start(), point the client at
// base_url() (a server-url setting; the agent appends "/kesto") or url()
// (the session URL itself). Every wait is bounded; stop() (or destruction)
// ends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_server/fake_reply.h"
#include "testing/fake_server/fake_scenario.h"
#include "testing/fake_server/fake_tls.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvel_testing {

// One request as the server saw it.
struct Fake_Request {
    std::string method;
    std::string path;
    // The "rpc" field of a post; the x-vemrax-rpc-name header of a GET.
    std::string rpc;
    // The "rpcargs" field as sent, and its lines as (name, value) with
    // "%0A" turned back into line feeds.
    std::string rpcargs;
    std::vector<std::pair<std::string, std::string>> args;
    // Header names in lower case (their order on the wire is not kept: the
    // raw recorder keeps exact bytes).
    std::multimap<std::string, std::string> headers;
    // The decoded credentials' user ("domain\user"), empty when none came.
    std::string user;
    bool had_cookie = false;
    int remote_port = -1;
    // The HTTP status answered.
    int status = 0;

    std::string header(const std::string& name) const;
    // The first argument of that name, empty when there is none.
    std::string arg(const std::string& name) const;
    std::vector<std::string> all_args(const std::string& name) const;
};

// A reply that a test scripts for one call, in place of the model's answer.
struct Fake_Reply {
    int http_status = 200;
    std::string body;
    std::string content_type = "multipart/mixed; boundary=orvel-fake-boundary";
    std::vector<std::pair<std::string, std::string>> headers;
};

// What one call meets in place of its answer: a reply of the test's (none:
// the model's own), its connection dropped after cut bytes of the body, or
// short_by bytes before the body's end (a reply of known length: not an
// update stream, nor a generated version).
struct Fake_Fault {
    std::optional<Fake_Reply> reply;
    size_t cut = SIZE_MAX;
    size_t short_by = 0;
};

class Fake_Remote_Server {
public:
    struct Options {
        bool tls = false;
        // Names of the server certificate (TLS).
        std::vector<std::string> cert_names{"127.0.0.1", "localhost"};
        // A certificate signed by itself instead of by the server's CA.
        bool self_signed = false;
        // The path of the remote procedure end point.
        std::string base_path = "/kesto";
        // Idle seconds before a kept-alive connection is closed.
        int keep_alive_seconds = 2;
    };

    Fake_Remote_Server();
    explicit Fake_Remote_Server(Options options);
    ~Fake_Remote_Server();
    Fake_Remote_Server(const Fake_Remote_Server&) = delete;
    Fake_Remote_Server& operator=(const Fake_Remote_Server&) = delete;

    // Binds 127.0.0.1 on a free port (or port) and serves on a thread of its
    // own: false when it cannot.
    bool start(int port = 0);
    void stop();
    int port() const { return port_; }
    // "http(s)://127.0.0.1:<port>"; with the base path: the session URL.
    std::string base_url() const;
    std::string url() const { return base_url() + options_.base_path; }

    // TLS material: the certificate authority that signed the server's
    // certificate, and the server's certificate (PEM).
    std::string ca_pem() const;
    std::string server_cert_pem() const;

    Fake_Scenario& scenario() { return scenario_; }

    // Request log.
    std::vector<Fake_Request> requests() const;
    size_t request_count() const;
    void clear_requests();
    // Waits (bounded) until at least count requests have been answered.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
    // Called with each request as it is logged, before its reply leaves, under
    // the log's lock (it must not call the server). Set before start.
    void on_logged(std::function<void(const Fake_Request&)> sink);
    // Sessions the login call opened so far.
    int logins() const;

    // Knobs.
    // Every session handed out so far is no longer valid.
    void expire_sessions();
    // Login calls are refused with 401.
    void refuse_logins(bool refuse);
    // The next count requests answer with this HTTP status: 2xx statuses
    // keep the model's reply, others carry a short text body (302 a Location).
    void force_status(int http_status, int count = 1);
    // Queues a reply for the next call of this RPC name (or GET path below
    // the base, such as "/logout").
    void script_reply(const std::string& call, Fake_Reply reply);
    // The same, the body followed by repeat again and again, the reply going
    // out chunked (without a length), until repeat_limit bytes of repeats
    // went out (the reply then ends), the client goes or the server stops:
    // a part or a line that never ends, for a client that must stop reading.
    void script_reply(const std::string& call, Fake_Reply reply, std::string repeat, size_t repeat_limit = SIZE_MAX);
    // The nth call (0: the next) of this name (as for script_reply) from now
    // meets the fault, once; calls of other names are not counted.
    void fault_call(const std::string& call, int nth, Fake_Fault fault);
    // Faults armed whose call has not come yet, and their end.
    size_t faults_waiting() const;
    void forget_faults();
    // Replies go out in blocks of block_size bytes with pause between them
    // (0: in one piece).
    void set_reply_blocks(size_t block_size, std::chrono::milliseconds pause);
    // The next count replies stop after bytes of their body and the
    // connection is closed (the declared length stays whole).
    void cut_replies_after(size_t bytes, int count = 1);
    // The next count replies stop after bytes of their body and send nothing
    // more, the connection held open, until they are released or the server
    // stops.
    void stall_replies_after(size_t bytes, int count = 1);
    // The replies the knob has stalled so far or is still to stall go on
    // to their end.
    void release_stalled_replies();
    // Replies wait delay before their first byte, as a server across a
    // network does (0: none).
    void delay_replies(std::chrono::milliseconds delay);
    // The four knobs above shape only the replies to calls whose name (as
    // posted, or the GET path below the base, such as "/cltxt/...") begins
    // with call; "" (the default) is every reply.
    void shape_replies_of(const std::string& call);
    // Replies from files, for another process to script: a call (as for
    // script_reply, without the "Kesto_Torv::" of an RPC name) whose file
    // "<dir>/<call>" exists is answered with the file's bytes as the body
    // (status 200, multipart) and the file is removed: one use each; a
    // scripted "syncfetch_rpc" moves the model's generation on. A file
    // "<dir>/<call>.cut" beside it, holding a byte count, is taken with it:
    // the connection drops after that many bytes of the body. A file
    // "<dir>/scenario" adds its statements (as a scenario file's) to the
    // model before the next request is answered, once. An empty dir ends it.
    void script_replies_from(const std::string& dir);

private:
    struct Outgoing {
        Outgoing() = default;
        Outgoing(int status_code, std::string body_text, std::string type,
                 std::vector<std::pair<std::string, std::string>> header_list)
            : status(status_code),
              body(std::move(body_text)),
              content_type(std::move(type)),
              headers(std::move(header_list)) {}

        int status = 200;
        std::string body;
        std::string content_type;
        std::vector<std::pair<std::string, std::string>> headers;
        // A generated version's bytes follow body, then tail: the reply is
        // made block by block as it goes out.
        std::optional<Fake_Object::Generated> generated;
        std::string tail;
        // A reply made as it goes out (chunked): body is its start, and each
        // call appends the next parts; false once it appended the last.
        std::function<bool(std::string* text)> more;
        // The connection drops after this many bytes of the body.
        size_t cut = SIZE_MAX;
    };

    void handle(const httplib::Request& req, httplib::Response& res);
    Outgoing answer(const httplib::Request& req, Fake_Request& entry);
    Outgoing answer_rpc(const std::string& rpc, const Fake_Request& entry, const std::string& session_user);
    Outgoing answer_get(const std::string& below, const Fake_Request& entry);
    Outgoing answer_syncfetch(const Fake_Request& entry);
    // The reply file of the call, taken: true with its bytes in out.
    bool take_reply_file(const std::string& call, Outgoing* out);
    // The statements of the reply directory's scenario file, taken into the
    // model.
    void take_scenario_file();
    bool authorized(const httplib::Request& req, Fake_Request& entry, std::string* session_user);
    void send(Outgoing out, const std::string& call, httplib::Response& res);
    // A pause of a slowed reply: false when the server stops meanwhile.
    bool pause_unless_stopped(std::chrono::milliseconds pause);
    // The rest of a reply that repeats bytes (Fake_Reply::repeat), made a
    // piece at a time as it goes out.
    std::function<bool(std::string* text)> repeater(std::string repeat, size_t limit);
    // A reply stalled since release generation gen: true once it is
    // released, false when the server stops first.
    bool stalled_until_released(uint64_t gen);

    Options options_;
    Fake_Scenario scenario_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    Fake_Certificate ca_;
    Fake_Certificate server_cert_;

    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    std::vector<Fake_Request> log_;
    std::function<void(const Fake_Request&)> on_logged_;
    std::map<std::string, std::string> sessions_;  // Session cookie -> user
    int logins_ = 0;
    uint64_t session_counter_ = 0;
    bool refuse_logins_ = false;
    int forced_status_ = 0;
    int forced_count_ = 0;
    struct Scripted {
        Fake_Reply reply;
        std::string repeat;
        size_t repeat_limit;
    };
    std::map<std::string, std::deque<Scripted>> scripted_;
    // Per call name: the calls still to pass before each fault, and the fault.
    std::map<std::string, std::vector<std::pair<int, Fake_Fault>>> faults_;
    size_t block_size_ = 0;
    std::chrono::milliseconds pause_{0};
    std::chrono::milliseconds delay_{0};
    size_t cut_after_ = 0;
    int cut_count_ = 0;
    size_t stall_after_ = 0;
    int stall_count_ = 0;
    // Counts release_stalled_replies: a reply stalled by the knob set before
    // a release goes on.
    uint64_t stall_releases_ = 0;
    uint64_t stall_armed_at_ = 0;
    std::string shaped_call_;
    // Set while the server stops: delays end, and paused and stalled replies
    // end.
    bool stopping_ = false;
    std::condition_variable stopped_;
    std::string reply_dir_;
};

}  // namespace orvel_testing
