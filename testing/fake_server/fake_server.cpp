// The fake remote server.
#include "testing/fake_server/fake_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <fstream>
#include <iterator>

#include "lib/tbs/tbs_uuid.h"
#include "testing/fake_server/fake_scenario_file.h"

namespace orvel_testing {

namespace {

// An array, not a pointer: sizeof(k_rpc_prefix) - 1 is used below as the length of the text
// without its ending zero.
const char k_rpc_prefix[] = "Kesto_Torv::";
// Status codes of refusals, as the repository's statuses name them.
constexpr int k_not_found = 1002;
constexpr int k_invalid = 1072;
constexpr int k_unknown_vob = 1016;
constexpr int k_failure = 1001;
// How long a send to a client that reads nothing may wait.
constexpr int k_write_timeout_seconds = 300;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Empty input, or a length that is no multiple of 4, gives an empty string, and so does text that
// the decoder rejects. Callers take an empty result as "no credentials".
std::string base64_decode(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return std::string();
    // EVP_DecodeBlock writes 3 bytes for each 4 characters, padding included, so the buffer needs
    // that full size.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::string();
    // The padding comes out as zero bytes and is cut off here: "YWI=" decodes to 3 bytes, has a
    // pad of 1 and leaves the 2 bytes "ab".
    size_t pad = text.size() - text.find_last_not_of('=') - 1;
    out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, 2));
    return out;
}

// The result has two characters a byte: 8 bytes give 16 hex digits.
std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// "name=value" lines; "%0A" stands for a line feed inside a value.
std::vector<std::pair<std::string, std::string>> parse_args(const std::string& text) {
    // A list and not a map: names may repeat, and their order counts, since all_args() returns
    // repeated values in the order sent and answer_syncfetch() pairs two such lists by position.
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Only the first "=" divides, so "a=b=c" gives the name "a" and the value "b=c". A line
        // without "=" is dropped.
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string value = line.substr(eq + 1);
            for (size_t at; (at = value.find("%0A")) != std::string::npos;) value.replace(at, 3, "\n");
            out.emplace_back(line.substr(0, eq), value);
        }
        start = end + 1;
    }
    return out;
}

// Takes the text up to the next semicolon, or to the end. The search is case sensitive, so in
// "JSESSIONID=1.ab; Session=cd" the name "Session" finds "cd" and does not match inside
// "JSESSIONID". A missing cookie gives an empty string, the same as an empty one.
std::string cookie_value(const std::string& cookies, const std::string& name) {
    size_t at = cookies.find(name + "=");
    if (at == std::string::npos) return std::string();
    size_t start = at + name.size() + 1;
    size_t end = cookies.find(';', start);
    return cookies.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// True only for text that is there and that the library can read; an argument the client left out
// arrives here as an empty string and counts as no oid.
bool parse_oid(const std::string& text, tbs_oid_t* out) {
    return !text.empty() && tbs_str_to_oid(text.c_str(), out) == 0;
}

bool parse_uuid(const std::string& text, tbs_uuid_t* out) {
    return !text.empty() && tbs_str_to_uuid(text.c_str(), out) == 0;
}

// The scope of everything no load rule names; its oid is fixed by the
// protocol.
kesto_scope_t default_scope(uint32_t generation) {
    kesto_scope_t scope{};
    tbs_oid_t oid{};
    tbs_str_to_oid("7435cff0.95a811e3.0000.00:00:00:00:00:00", &oid);
    tbs_oid_to_uuid(&oid, &scope.scope_oid);
    snprintf(scope.path, sizeof(scope.path), "%s", "Automatic");
    scope.generation = generation;
    return scope;
}

// An object's metadata comes with its scope, as of the view's generation
// unless the object names its own: the client stores the object for that
// generation and asks again once the view has moved past it.
void add_metadata(Fake_Reply_Builder& reply, const Fake_Object& object, uint32_t generation) {
    // The scope goes first, then the version's and the element's metadata. The calls that return
    // objects share this function, so the order is the same in each of them.
    reply.part("Xdr_ObjScope", {}, fake_xdr(object.scope ? *object.scope : default_scope(generation)));
    reply.part("Xdr_ObjMetadata", {}, fake_xdr(object.version));
    reply.part("Xdr_ElemMetadata", {}, fake_xdr(object.element));
}

// A reply body as it goes out, piece by piece from its start.
class Reply_Body {
public:
    virtual ~Reply_Body() = default;
    // Up to length bytes from offset (the bytes sent so far), valid until
    // the next call; empty at the end of the body.
    virtual std::string_view at(size_t offset, size_t length) = 0;
};

// A reply of known length: the head, a generated version's bytes made as
// they go out (a block at a time, never the whole; most replies have none),
// the tail.
class Sized_Reply : public Reply_Body {
public:
    // Without a generated version a default one stands in for the middle section, so that size()
    // and at() need no separate case for it.
    Sized_Reply(std::string head, std::optional<Fake_Object::Generated> generated, std::string tail)
        : head_(std::move(head)), generated_(generated.value_or(Fake_Object::Generated{})), tail_(std::move(tail)) {}

    // This is the length announced to the client before the first byte goes out, so it must agree
    // with what at() delivers in sum.
    size_t size() const { return head_.size() + generated_.size + tail_.size(); }

    // A call serves one section at most and may return less than length; the sender comes back
    // with the next offset. With a head of 100 bytes, 1000 generated ones and a tail of 20, offset
    // 1100 becomes 1000 after the head and 0 after the generated bytes, which is the tail's first
    // byte.
    std::string_view at(size_t offset, size_t length) override {
        if (offset < head_.size()) return std::string_view(head_).substr(offset, length);
        offset -= head_.size();
        if (offset < generated_.size) {
            // The block size bounds the memory of a reply, however large the generated version is.
            const size_t n = std::min<uint64_t>({length, generated_.size - offset, k_block});
            // The block is allocated at the first generated byte, so a reply without such bytes
            // does without it.
            if (block_.empty()) block_.resize(k_block);
            fake_contents_at(generated_.seed, offset, block_.data(), n);
            return std::string_view(block_.data(), n);
        }
        offset -= generated_.size;
        return offset < tail_.size() ? std::string_view(tail_).substr(offset, length) : std::string_view();
    }

private:
    static constexpr size_t k_block = 256 * 1024;
    std::string head_;
    Fake_Object::Generated generated_;
    std::string tail_;
    std::vector<char> block_;
};

// A reply made as it goes out: its start, then what each call of more adds.
class Made_Reply : public Reply_Body {
public:
    Made_Reply(std::string start, std::function<bool(std::string*)> more)
        : text_(std::move(start)), more_(std::move(more)) {}

    // Works forwards only: text that was passed is thrown away, and an offset before start_ gives
    // an empty piece. With a start of 40 bytes, offset 40 moves start_ to 40, clears the text and
    // asks more_ for the next bytes, which then begin at position 0 of text_.
    std::string_view at(size_t offset, size_t length) override {
        // A loop, since a call of more_ may add nothing and still say that it goes on. After it
        // returned false it is not called again, but the text of that last call is still served.
        while (offset >= start_ + text_.size() && going_) {
            start_ += text_.size();
            text_.clear();
            going_ = more_(&text_);
        }
        if (offset < start_ || offset - start_ >= text_.size()) return std::string_view();
        return std::string_view(text_).substr(offset - start_, length);
    }

private:
    std::string text_;
    size_t start_ = 0;  // the offset of text_ in the body
    std::function<bool(std::string*)> more_;
    bool going_ = true;
};

// The parts of an update stream, made a few at a time as the reply goes out
// and from the model as it then stands: a stream of a large VOB starts at
// once, and no more of it is held than a piece.
class Update_Stream {
public:
    // One scope streamed: its record, and the VOB and view path it covers.
    struct Scope {
        kesto_scope_t record{};
        std::optional<Fake_Vob> vob;
        std::string covered;
    };

    Update_Stream(const Fake_Scenario& model, Fake_Reply_Builder reply, std::vector<Scope> scopes)
        : model_(model), reply_(std::move(reply)), scopes_(std::move(scopes)) {}

    // Appends the next piece; false once it appended the end.
    bool next(std::string* text) {
        while (reply_.text().size() < k_piece) {
            if (scope_ == scopes_.size()) {
                reply_.part("SyncFetchEnd");
                reply_.status(0);
                *text += reply_.finish();
                return false;
            }
            const Scope& scope = scopes_[scope_];
            if (!begun_) {
                reply_.part("ScopeFetchBegin", {}, fake_xdr(scope.record));
                if (scope.vob)
                    reply_.part("VobFetchBegin", {{"ReplicaUuid", tbs_uuid_text(scope.vob->replica_uuid)},
                                                  {"FamilyOid", tbs_oid_text(scope.vob->family_oid)}});
                begun_ = true;
                // The batch and its position belong to one scope and start afresh here. The
                // elements_ map is kept, so directories sent in an earlier scope still serve as
                // known parents.
                batch_.clear();
                taken_ = 0;
                last_.reset();
                continue;
            }
            if (scope.vob && taken_ == batch_.size()) {
                // The model is asked for what follows the last path, not for an index, so objects
                // that come or go between two batches do not shift the position. A scope of 600
                // objects is read as 256, 256 and 88, and then an empty batch.
                batch_ = model_.objects_under(scope.covered, last_, k_batch);
                taken_ = 0;
                if (!batch_.empty()) last_ = batch_.back().path;
            }
            // After an empty batch taken_ and the batch size are both 0, so control falls through
            // to the end of the scope.
            if (taken_ < batch_.size()) {
                add_object(*scope.vob, batch_[taken_++]);
                continue;
            }
            if (scope.vob) reply_.part("VobFetchEnd");
            reply_.part("ScopeFetchEnd");
            ++scope_;
            begun_ = false;
        }
        *text += reply_.take();
        return true;
    }

private:
    static constexpr size_t k_piece = 64 * 1024;
    static constexpr size_t k_batch = 256;

    // The oid's raw bytes serve as the map key, so the oid type needs no ordering of its own.
    static std::string key(const tbs_oid_t& oid) {
        return std::string(reinterpret_cast<const char*>(&oid), sizeof(oid));
    }

    void add_object(const Fake_Vob& vob, const Fake_Object& object) {
        kesto_synceleminfo_t info{};
        // Copies at most the size of the field, with its ending zero; a longer path is cut.
        snprintf(info.path, sizeof(info.path), "%s", object.view_path().c_str());
        // The stream names an object's parent by its element (a VOB root by
        // the VOB's family), as the listeners look parents up. Parents come
        // first, so most are known from the stream itself.
        tbs_oid_t parent_oid = vob.family_oid;
        // The map is asked before the model, which saves a model lookup for an object whose
        // directory was sent before it. If neither knows the parent, the family oid set above
        // stays.
        if (auto it = elements_.find(key(object.parent_oid)); it != elements_.end()) {
            parent_oid = it->second;
        } else if (const std::optional<Fake_Object> parent = model_.find_version(object.parent_oid)) {
            parent_oid = parent->element_oid;
        }
        // Only directories are remembered, since only they can be parents; files and links would
        // make the map grow for nothing. The entry must be made here, before the directory's
        // children come up.
        if (object.is_directory()) elements_[key(object.version_oid)] = object.element_oid;
        // The byte count is that of the target field, so the two oid types must have the same
        // layout.
        memcpy(&info.parent_oid, &parent_oid, sizeof(info.parent_oid));
        info.replica_uuid = vob.replica_uuid;
        memcpy(&info.obj_oid, &object.version_oid, sizeof(info.obj_oid));
        snprintf(info.curr_version, sizeof(info.curr_version), "%s", object.version_text.c_str());
        reply_.part("SyncElemInfo", {}, fake_xdr(info));
        reply_.part("Xdr_ObjMetadata", {}, fake_xdr(object.version));
        reply_.part("Xdr_ElemMetadata", {}, fake_xdr(object.element));
    }

    const Fake_Scenario& model_;
    Fake_Reply_Builder reply_;
    std::vector<Scope> scopes_;
    size_t scope_ = 0;
    bool begun_ = false;
    // The scope's objects in hand, how many of them went out, and the path
    // of the last one taken from the model.
    std::vector<Fake_Object> batch_;
    size_t taken_ = 0;
    std::optional<std::string> last_;
    std::map<std::string, tbs_oid_t> elements_;  // directory version oid -> element oid, of what went out
};

}  // namespace

// ---- Fake_Request ------------------------------------------------------------

std::string Fake_Request::header(const std::string& name) const {
    // handle() stores header names in lower case, so the name asked for is lowered too and its
    // spelling does not matter.
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// The first value of that name. A missing argument and an empty one look the same to the caller.
std::string Fake_Request::arg(const std::string& name) const {
    for (const auto& [n, v] : args)
        if (n == name) return v;
    return std::string();
}

// The values in the order of the request, empty ones included, so that an index into one list can
// be matched with the same index of another.
std::vector<std::string> Fake_Request::all_args(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : args)
        if (n == name) out.push_back(v);
    return out;
}

// ---- Fake_Remote_Server --------------------------------------------------------

Fake_Remote_Server::Fake_Remote_Server() : Fake_Remote_Server(Options()) {}

Fake_Remote_Server::Fake_Remote_Server(Options options) : options_(std::move(options)) {}

Fake_Remote_Server::~Fake_Remote_Server() { stop(); }

// Port 0 lets the system choose a free one, which base_url() then names. False means that the
// server could not be set up, the port not bound, or the accept loop not seen running in time.
bool Fake_Remote_Server::start(int port) {
    if (options_.tls) {
        ca_ = make_fake_ca("Orvel test CA");
        // No issuer is passed for a self-signed certificate. The CA is made in either case, so
        // ca_pem() has one that did not sign the server's certificate.
        server_cert_ = make_fake_server_cert(options_.self_signed ? nullptr : &ca_, options_.cert_names);
        server_ = std::make_unique<httplib::SSLServer>(server_cert_.cert.get(), server_cert_.key.get());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) return false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Clears what an earlier stop() left; otherwise pauses and stalls would end at once after
        // a restart and drop their connections.
        stopping_ = false;
    }
    // The library deletes the pool. A connection keeps its worker while it is open, a stalled or
    // pausing reply included, so more than 16 connections at a time have to wait for one another.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // A reply goes out in two writes (headers, then body): without this the
    // body waits for the acknowledgement of the headers, which the client
    // delays up to 40 ms, in every round trip.
    server_->set_tcp_nodelay(true);
    // One client connection serves every request of a test.
    server_->set_keep_alive_max_count(INT_MAX);
    server_->set_keep_alive_timeout(options_.keep_alive_seconds);
    // The library's own 5 seconds would end a reply whose reader pauses to
    // store what it got (a large update stream).
    server_->set_write_timeout(std::chrono::seconds(k_write_timeout_seconds));
    // One handler gets every GET and POST path; which paths exist is decided in answer().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        // A failed bind becomes -1, which the check below catches for both ways of binding.
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) {
        server_.reset();
        return false;
    }
    // The thread uses server_ until it ends, so stop() joins it before it resets the pointer.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop runs would be lost: wait for it.
    for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server_->is_running();
}

// May be called on a server that never started or has already stopped; the destructor calls it as
// well.
void Fake_Remote_Server::stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set and announced before the library is stopped: workers held in a pause or a stall wake
        // up and drop their connections. Otherwise a stalled reply would keep its worker waiting,
        // and the join below would wait with it.
        stopping_ = true;
    }
    stopped_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string Fake_Remote_Server::base_url() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Empty before start() and for a server without TLS, as no certificate is made then.
std::string Fake_Remote_Server::ca_pem() const { return ca_.cert ? ca_.cert_pem() : std::string(); }

std::string Fake_Remote_Server::server_cert_pem() const {
    return server_cert_.cert ? server_cert_.cert_pem() : std::string();
}

// A copy taken under the lock, so the caller can read it while further requests are logged.
std::vector<Fake_Request> Fake_Remote_Server::requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return log_;
}

size_t Fake_Remote_Server::request_count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return log_.size();
}

// The sink runs while mutex_ is held. It must not call methods of this server that take the lock,
// requests() for one, as it would wait for itself. An empty function turns it off.
void Fake_Remote_Server::on_logged(std::function<void(const Fake_Request&)> sink) {
    std::lock_guard<std::mutex> hold(mutex_);
    on_logged_ = std::move(sink);
}

void Fake_Remote_Server::clear_requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    log_.clear();
}

// Counts what the log holds now, so entries removed by clear_requests() no longer count. False if
// the timeout passes first.
bool Fake_Remote_Server::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return answered_.wait_for(hold, timeout, [&] { return log_.size() >= count; });
}

int Fake_Remote_Server::logins() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return logins_;
}

// A request with an old cookie then needs the credentials header, or it is answered with 401. The
// count of logins() stays.
void Fake_Remote_Server::expire_sessions() {
    std::lock_guard<std::mutex> hold(mutex_);
    sessions_.clear();
}

void Fake_Remote_Server::refuse_logins(bool refuse) {
    std::lock_guard<std::mutex> hold(mutex_);
    refuse_logins_ = refuse;
}

// Applies to the next count requests, whatever they call, and replaces an earlier setting. A
// status of the 200s keeps the normal answer and changes just its status; others replace the
// answer as a whole.
void Fake_Remote_Server::force_status(int http_status, int count) {
    std::lock_guard<std::mutex> hold(mutex_);
    forced_status_ = http_status;
    forced_count_ = count;
}

void Fake_Remote_Server::script_reply(const std::string& call, Fake_Reply reply) {
    script_reply(call, std::move(reply), std::string(), 0);
}

// Replies for one call queue up and are used one a request, in the order given. The key is the
// full call: for a POST the RPC name with its prefix, for a GET the path below the base path, such
// as "/logout". With a repeat text, the body goes on after the reply's own text until repeat_limit
// more bytes were sent.
void Fake_Remote_Server::script_reply(const std::string& call, Fake_Reply reply, std::string repeat,
                                      size_t repeat_limit) {
    std::lock_guard<std::mutex> hold(mutex_);
    scripted_[call].push_back(Scripted{std::move(reply), std::move(repeat), repeat_limit});
}

// The count starts at 0: 0 is the next call of that name, and 2 lets two calls pass and strikes
// the third. Requests refused for their login do not count, since answer() returns before it looks
// at the faults.
void Fake_Remote_Server::fault_call(const std::string& call, int nth, Fake_Fault fault) {
    std::lock_guard<std::mutex> hold(mutex_);
    faults_[call].emplace_back(nth, std::move(fault));
}

size_t Fake_Remote_Server::faults_waiting() const {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t count = 0;
    for (const auto& [call, waiting] : faults_) count += waiting.size();
    return count;
}

void Fake_Remote_Server::forget_faults() {
    std::lock_guard<std::mutex> hold(mutex_);
    faults_.clear();
}

// A block size of 0 sets no limit to a piece. The pause comes between pieces and not before the
// first one.
void Fake_Remote_Server::set_reply_blocks(size_t block_size, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> hold(mutex_);
    block_size_ = block_size;
    pause_ = pause;
}

void Fake_Remote_Server::delay_replies(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> hold(mutex_);
    delay_ = delay;
}

// The next count replies end after that many bytes of body. Replies that shape_replies_of() leaves
// out do not use up the count.
void Fake_Remote_Server::cut_replies_after(size_t bytes, int count) {
    std::lock_guard<std::mutex> hold(mutex_);
    cut_after_ = bytes;
    cut_count_ = count;
}

void Fake_Remote_Server::stall_replies_after(size_t bytes, int count) {
    std::lock_guard<std::mutex> hold(mutex_);
    stall_after_ = bytes;
    stall_count_ = count;
    // Remembers the release count at the time of arming. A release that comes before the reply
    // reaches its stall point therefore still counts: armed at 3 and released to 4, the reply
    // passes without waiting.
    stall_armed_at_ = stall_releases_;
}

// Compared as a prefix: "/cltxt/" covers the fetches of all versions, and an empty text covers
// every reply.
void Fake_Remote_Server::shape_replies_of(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    shaped_call_ = call;
}

// True when the pause ran its full time. A stop ends it early with false, and a pause of 0 merely
// asks whether the server is stopping.
bool Fake_Remote_Server::pause_unless_stopped(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> hold(mutex_);
    return !stopped_.wait_for(hold, pause, [this] { return stopping_; });
}

// The limit counts bytes and may end inside a copy: a repeat of 10 bytes with a limit of 25 gives
// 10, 10 and 5. The repeat text must not be empty, as then n would be 0 and the loop would not
// end; answer() checks this before it calls.
std::function<bool(std::string*)> Fake_Remote_Server::repeater(std::string repeat, size_t limit) {
    constexpr size_t k_piece = 64 * 1024;
    return [this, repeat = std::move(repeat), left = limit](std::string* text) mutable {
        while (text->size() < k_piece && left > 0) {
            const size_t n = std::min(left, repeat.size());
            text->append(repeat, 0, n);
            left -= n;
        }
        // Ends the body when the limit is reached or the server stops, so that a very long one
        // does not hold up stop().
        return left > 0 && pause_unless_stopped(std::chrono::milliseconds(0));
    };
}

void Fake_Remote_Server::release_stalled_replies() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++stall_releases_;
    }
    // Stalls and pauses share this condition variable. A pause that wakes here finds its own
    // condition unchanged and goes on waiting.
    stopped_.notify_all();
}

// Waits until the release count differs from gen or the server stops. True if there was a release,
// also when the server is stopping as well; false means that the caller should drop the
// connection.
bool Fake_Remote_Server::stalled_until_released(uint64_t gen) {
    std::unique_lock<std::mutex> hold(mutex_);
    stopped_.wait(hold, [this, gen] { return stopping_ || stall_releases_ != gen; });
    return stall_releases_ != gen;
}

void Fake_Remote_Server::script_replies_from(const std::string& dir) {
    std::lock_guard<std::mutex> hold(mutex_);
    reply_dir_ = dir;
}

// Looks in the reply directory for a file named after the call without its prefix, such as
// "login_rpc", and serves it once as the whole body. False leaves the call to the model.
bool Fake_Remote_Server::take_reply_file(const std::string& call, Outgoing* out) {
    std::string dir;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        dir = reply_dir_;
    }
    const std::string name =
        call.compare(0, sizeof(k_rpc_prefix) - 1, k_rpc_prefix) == 0 ? call.substr(sizeof(k_rpc_prefix) - 1) : call;
    // A name with a slash would lead out of the directory or below it. GET calls start with a
    // slash, so they are not served from files.
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos) return false;
    const std::string path = dir + "/" + name;
    // Taken by a rename first, so that a file being written is never half read.
    const std::string taken = path + ".taken";
    // When two requests want the same file, the rename succeeds for one of them; the other gets
    // false and goes on to the model.
    if (rename(path.c_str(), taken.c_str()) != 0) return false;
    std::ifstream in(taken, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(taken.c_str());
    // A scripted update stream stands for one of the model's: the model's
    // next stream announces a later generation than it.
    if (name == "syncfetch_rpc") scenario_.advance_generation();
    *out = Outgoing{200, std::move(body), Fake_Reply_Builder().content_type(), {}};
    // An optional companion file holds the number of body bytes after which the connection drops.
    // It has to be in place before the reply file, which may be taken as soon as it appears.
    // Without a readable number nothing is cut, and the file is removed all the same.
    const std::string cut = path + ".cut";
    if (std::ifstream at(cut); at) {
        size_t bytes = 0;
        if (at >> bytes) out->cut = bytes;
        std::remove(cut.c_str());
    }
    return true;
}

void Fake_Remote_Server::take_scenario_file() {
    std::string dir;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        dir = reply_dir_;
    }
    if (dir.empty()) return;
    const std::string path = dir + "/scenario";
    // Renamed before it is read, as reply files are, so of several requests at once one applies
    // it. Statements add to the scenario the server already has.
    const std::string taken = path + ".taken";
    if (rename(path.c_str(), taken.c_str()) != 0) return;
    // A statement that does not apply stops the rest, as a scenario file's
    // does at the start.
    load_fake_scenario(taken, scenario_);
    std::remove(taken.c_str());
}

// The path of a request: note who asks, bring in a scenario file, make the answer, set it up for
// sending, log it. The library calls this from several threads at once, so shared state is touched
// under mutex_, in short sections that do not span the whole request.
void Fake_Remote_Server::handle(const httplib::Request& req, httplib::Response& res) {
    Fake_Request entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.remote_port = req.remote_port;
    for (const auto& [name, value] : req.headers) entry.headers.emplace(lower(name), value);
    std::string credentials = base64_decode(entry.header("x-vemrax-login-credentials"));
    // The name before the colon, as claimed by the request. It is logged even if the password
    // turns out to be wrong, and stays empty for a request that has just a cookie.
    entry.user = credentials.substr(0, credentials.find(':'));
    entry.had_cookie = !entry.header("cookie").empty();

    int forced = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Counted for each request before anything else is looked at, so requests that would have
        // been refused use it up too.
        if (forced_count_ > 0) {
            --forced_count_;
            forced = forced_status_;
        }
    }
    // Comes before the answer is made, so that a file put in place before the request already
    // affects that request.
    take_scenario_file();
    Outgoing out;
    if (forced != 0 && forced / 100 != 2) {
        out.status = forced;
        out.body = "forced " + std::to_string(forced) + "\n";
        out.content_type = "text/plain";
        if (forced / 100 == 3) out.headers.emplace_back("Location", base_url() + "/elsewhere");
    } else {
        out = answer(req, entry);
        // The answer was made as usual, with its effects on sessions and scripted replies; just
        // its status is replaced.
        if (forced != 0) out.status = forced;
    }
    entry.status = out.status;
    const std::string& base = options_.base_path;
    std::string call = entry.rpc;
    if (req.method != "POST")
        call = req.path.compare(0, base.size(), base) == 0 ? req.path.substr(base.size()) : req.path;
    // This sets the reply up, and the library sends it after the handler returns. The entry is
    // therefore logged before the body has gone out, but after a delay set by delay_replies(),
    // which is waited for inside send().
    send(std::move(out), call, res);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (on_logged_) on_logged_(entry);
        log_.push_back(std::move(entry));
    }
    answered_.notify_all();
}

// The session cookie is tried first, then the credentials header. An unknown or expired session is
// not refused at once: valid credentials in the same request still let it pass, but no new session
// is opened for them.
bool Fake_Remote_Server::authorized(const httplib::Request& req, Fake_Request& entry, std::string* session_user) {
    std::string session = cookie_value(entry.header("cookie"), "Session");
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // A request without a session cookie skips the lookup.
        auto it = session.empty() ? sessions_.end() : sessions_.find(session);
        if (it != sessions_.end()) {
            *session_user = it->second;
            return true;
        }
    }
    (void)req;
    std::string credentials = base64_decode(entry.header("x-vemrax-login-credentials"));
    if (!credentials.empty() && scenario_.check_credentials(credentials)) {
        *session_user = entry.user;
        return true;
    }
    return false;
}

// Checks come in a fixed order: the path, the login, then the source of the reply. Refusals return
// early and so use up neither a fault nor a scripted reply.
Fake_Remote_Server::Outgoing Fake_Remote_Server::answer(const httplib::Request& req, Fake_Request& entry) {
    Outgoing refused{401, "Unauthorized\n", "text/plain", {}};
    Outgoing not_found{404, "Not found\n", "text/plain", {}};
    const std::string& base = options_.base_path;
    std::string call;
    if (req.method == "POST") {
        if (req.path != base) return not_found;
        // The RPC's name and arguments are fields of a multipart form. A missing one becomes
        // empty, and an empty name ends as an unknown call.
        entry.rpc = req.has_file("rpc") ? req.get_file_value("rpc").content : std::string();
        entry.rpcargs = req.has_file("rpcargs") ? req.get_file_value("rpcargs").content : std::string();
        entry.args = parse_args(entry.rpcargs);
        call = entry.rpc;
    } else {
        // The slash is part of the comparison: with the base "/a", the path "/ab/logout" is
        // refused, while "/a/logout" passes and leaves the call "/logout".
        if (req.path.compare(0, base.size() + 1, base + "/") != 0) return not_found;
        entry.rpc = entry.header("x-vemrax-rpc-name");
        call = req.path.substr(base.size());
    }

    std::vector<std::pair<std::string, std::string>> cookies;
    std::string user;
    // A login is decided by the credentials header alone; a session that is still valid does not
    // help. Success opens a new session each time, next to those the user already has.
    if (call == std::string(k_rpc_prefix) + "login_rpc") {
        std::string credentials = base64_decode(entry.header("x-vemrax-login-credentials"));
        std::lock_guard<std::mutex> hold(mutex_);
        if (refuse_logins_ || credentials.empty() || !scenario_.check_credentials(credentials)) return refused;
        std::string jsessionid = std::to_string(++session_counter_) + "." + random_hex(8);
        std::string session = random_hex(16);
        sessions_[session] = entry.user;
        ++logins_;
        // Two cookies are set, but only "Session" is looked up in later requests.
        cookies.emplace_back("Set-Cookie", "JSESSIONID=" + jsessionid + "; Path=/");
        cookies.emplace_back("Set-Cookie", "Session=" + session + "; Path=/");
        user = entry.user;
    } else if (!authorized(req, entry, &user)) {
        return refused;
    }

    Outgoing out;
    bool scripted = false;
    std::optional<Fake_Fault> fault;
    {
        // The lock covers taking the fault and the scripted reply, and ends before
        // take_reply_file(), which takes the same lock itself.
        std::lock_guard<std::mutex> hold(mutex_);
        if (auto at = faults_.find(call); at != faults_.end()) {
            // One fault a call; a second one due waits for the next call.
            for (auto waiting = at->second.begin(); waiting != at->second.end();) {
                // Take the faults with counts 0, 0 and 2: the first is used up now, the second
                // keeps its 0 for the next call, and the third goes down to 1.
                if (waiting->first == 0 && !fault) {
                    fault = std::move(waiting->second);
                    waiting = at->second.erase(waiting);
                    continue;
                }
                if (waiting->first > 0) --waiting->first;
                ++waiting;
            }
        }
        auto it = scripted_.find(call);
        // The sources by precedence: the fault's own reply, the next scripted one, a reply file,
        // the model. A fault's reply leaves the scripted queue as it is, so that reply is still
        // there for the next call.
        if (fault && fault->reply) {
            Fake_Reply& reply = *fault->reply;
            out = Outgoing{reply.http_status, std::move(reply.body), reply.content_type, std::move(reply.headers)};
            scripted = true;
        } else if (it != scripted_.end() && !it->second.empty()) {
            Scripted next = std::move(it->second.front());
            it->second.pop_front();
            Fake_Reply& reply = next.reply;
            out = Outgoing{reply.http_status, std::move(reply.body), reply.content_type, std::move(reply.headers)};
            // An empty repeat text means an ordinary reply of known length.
            if (!next.repeat.empty()) out.more = repeater(std::move(next.repeat), next.repeat_limit);
            scripted = true;
        }
    }
    if (!scripted) scripted = take_reply_file(call, &out);
    if (!scripted) out = req.method == "POST" ? answer_rpc(call, entry, user) : answer_get(call, entry);
    if (fault) {
        // A fault without a reply of its own lets the call run as usual, with its effects, and
        // then damages the transfer. Of several cuts the earliest one holds.
        out.cut = std::min(out.cut, fault->cut);
        // A body of 100 bytes that is to end 10 short is cut at 90. The inner min keeps the
        // subtraction from going below 0, so 200 short cuts at 0. Streamed and generated bodies
        // are left out, as body holds just their beginning.
        if (fault->short_by > 0 && !out.more && !out.generated)
            out.cut = std::min(out.cut, out.body.size() - std::min(out.body.size(), fault->short_by));
    }
    // Added last, so a login also hands out its cookies when its reply was scripted, came from a
    // file or was part of a fault.
    out.headers.insert(out.headers.end(), cookies.begin(), cookies.end());
    return out;
}

// Answers a call from the model. Refusals of the model travel as a status inside a reply with HTTP
// status 200, unlike those of answer(), which are HTTP errors.
Fake_Remote_Server::Outgoing Fake_Remote_Server::answer_rpc(const std::string& rpc, const Fake_Request& entry,
                                                            const std::string&) {
    Fake_Reply_Builder reply;
    Outgoing out{200, {}, reply.content_type(), {}};
    // A call without the prefix gets an empty name, matches no branch and ends as unknown.
    std::string name = rpc.compare(0, sizeof(k_rpc_prefix) - 1, k_rpc_prefix) == 0
                           ? rpc.substr(sizeof(k_rpc_prefix) - 1)
                           : std::string();
    Fake_Scenario& model = scenario_;

    // Finds the object that a call is about. The VOB must exist; a missing or unreadable version
    // oid means the VOB's root. False if the VOB or the version is unknown.
    auto object_of_call = [&](std::optional<Fake_Object>* found) -> bool {
        tbs_uuid_t replica{};
        if (!parse_uuid(entry.arg("VobUuid"), &replica) || !model.find_vob(replica)) return false;
        tbs_oid_t version{};
        *found = parse_oid(entry.arg("VersionOid"), &version) ? model.find_version(version) : model.root(replica);
        return found->has_value();
    };

    if (name == "login_rpc") {
        reply.status(0);
    } else if (name == "getvobinfo_rpc") {
        std::optional<Fake_Vob> vob = model.find_vob(entry.arg("VobTag"));
        if (vob) {
            reply.part("VobInfo", {{"VobFamilyUuid", tbs_oid_text(vob->family_oid)},
                                   {"VobReplicaUuid", tbs_uuid_text(vob->replica_uuid)},
                                   {"VobStorage", vob->storage},
                                   {"IsPublic", vob->is_public ? "1" : "0"},
                                   {"IsProject", vob->is_project ? "1" : "0"}});
            reply.status(0);
        } else {
            reply.status(k_unknown_vob, "VOB unknown to lens_server");
        }
    } else if (name == "getmetadata_rpc" || name == "lookup_rpc" || name == "get_directory_contents_rpc") {
        std::optional<Fake_Object> object;
        // The view's uuid must be given, but any text will do.
        if (entry.arg("ViewUuid").empty()) {
            reply.status(k_invalid, "no view uuid");
        } else if (!object_of_call(&object)) {
            reply.status(k_not_found, "object not found");
        } else if (name == "getmetadata_rpc") {
            add_metadata(reply, *object, model.get_generation());
            reply.status(0);
        } else if (name == "lookup_rpc") {
            std::string leaf = entry.arg("LeafName");
            std::optional<Fake_Object> child;
            // Compares the part behind the last slash: a child "/v/src/a.c" matches the leaf name
            // "a.c".
            for (const Fake_Object& c : model.children(object->version_oid))
                if (c.path.substr(c.path.rfind('/') + 1) == leaf) child = c;
            if (child) {
                add_metadata(reply, *child, model.get_generation());
                reply.status(0);
            } else {
                reply.status(k_not_found, "\"" + leaf + "\" not found");
            }
        } else {
            // The entries are numbered upwards from here in the order of the children: 3, 4, 5.
            uint32_t cookie = 3;
            for (const Fake_Object& child : model.children(object->version_oid)) {
                reply.part("XdrDirectoryEntry", {}, fake_xdr(Fake_Scenario::dirent(child, cookie++)));
                add_metadata(reply, child, model.get_generation());
            }
            reply.status(0);
        }
    } else if (name == "getconfigspec_rpc") {
        Fake_Scenario::Config_Spec spec = model.get_config_spec();
        reply.part("CspecElementRules", {}, spec.element_rules);
        reply.part("CspecTeskElementRules", {}, spec.tesk_element_rules);
        reply.part("CspecLoadRules", {}, spec.load_rules);
        if (entry.arg("FreezeLoadScopes") == "1")
            for (const kesto_scope_t& scope : spec.frozen_scopes) reply.part("CspecFrzLoadScopes", {}, fake_xdr(scope));
        reply.status(0);
    } else if (name == "setconfigspec_rpc") {
        // Starts from the present spec, so the parts this call does not carry, the "tesk" rules
        // and the frozen scopes, stay as they are. The two cleared lists are replaced as a whole:
        // a call without load rules leaves none.
        Fake_Scenario::Config_Spec spec = model.get_config_spec();
        spec.element_rules.clear();
        spec.load_rules.clear();
        for (const std::string& rule : entry.all_args("ElemRule")) spec.element_rules += rule + "\n";
        for (const std::string& rule : entry.all_args("LoadRule")) {
            spec.load_rules += rule + "\n";
            // "load /v/src" gives the path "/v/src"; a rule without the word is taken as the path
            // itself. There is one part for each load rule, in the order of the request.
            std::string path = rule.compare(0, 5, "load ") == 0 ? rule.substr(5) : rule;
            reply.part("LoadRuleVobTag", {{"VobTag", model.vob_of(path)}});
        }
        model.set_config_spec(spec);
        if (entry.arg("ForceUpdate") == "1") {
            // Advanced after the new spec is stored, so the generation reported is one in which
            // the new rules already apply.
            uint32_t generation = model.advance_generation();
            reply.part("ViewInfo",
                       {{"CurrentOperationGN", std::to_string(generation)}, {"ViewGN", std::to_string(generation)}});
        }
        reply.status(0);
    } else if (name == "syncfetch_rpc") {
        // Returns directly, since this reply is finished by the stream and not by the finish()
        // below.
        return answer_syncfetch(entry);
    } else {
        reply.status(k_failure, "unknown call \"" + rpc + "\"");
    }
    out.body = reply.finish();
    return out;
}

// Sends only the opening part from here; the scopes are settled now, and the objects are read from
// the model while the body goes out.
Fake_Remote_Server::Outgoing Fake_Remote_Server::answer_syncfetch(const Fake_Request& entry) {
    Fake_Scenario& model = scenario_;
    // Taken once for the whole operation, so the opening part and all scopes name the same
    // generation.
    const uint32_t generation = model.advance_generation();
    // The parts are made as the reply goes out.
    std::vector<Update_Stream::Scope> scopes;
    const std::vector<std::string> paths = entry.all_args("ScopePath");
    const std::vector<std::string> oids = entry.all_args("ScopeOid");
    for (size_t i = 0; i < paths.size(); ++i) {
        Update_Stream::Scope scope;
        // Paths and oids belong together by position. A path with no oid at its index keeps a
        // zeroed one.
        if (i < oids.size()) parse_uuid(oids[i], &scope.record.scope_oid);
        snprintf(scope.record.path, sizeof(scope.record.path), "%s", paths[i].c_str());
        // Every scope streamed is brought to the operation's generation
        // (the client's "ScopeGn" is where it stands before).
        scope.record.generation = generation;
        scope.covered = model.scope_path(paths[i]);
        // If no VOB is found for the path, the scope is still streamed, with its begin and end and
        // nothing between.
        scope.vob = model.find_vob(model.vob_of(scope.covered));
        scopes.push_back(std::move(scope));
    }
    Fake_Reply_Builder reply;
    // The content type is read here, before the builder is moved into the stream.
    Outgoing out{200, {}, reply.content_type(), {}};
    reply.part("SyncFetchBegin", {{"OperationGn", std::to_string(generation)}});
    out.body = reply.take();
    // The stream takes over the builder, so that its parts continue the message begun above. It is
    // shared because a std::function may be copied, and the copies must advance one and the same
    // position. It keeps a reference to the scenario, which has to live until the body has been
    // sent.
    auto stream = std::make_shared<Update_Stream>(model, std::move(reply), std::move(scopes));
    out.more = [stream](std::string* text) { return stream->next(text); };
    return out;
}

// The part of the path below the base chooses between logout and a version's contents; other paths
// get a 404.
Fake_Remote_Server::Outgoing Fake_Remote_Server::answer_get(const std::string& below, const Fake_Request& entry) {
    Fake_Reply_Builder reply;
    Outgoing out{200, {}, reply.content_type(), {}};
    if (below == "/logout") {
        std::string session = cookie_value(entry.header("cookie"), "Session");
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Erasing an unknown or empty session does nothing, so a logout by credentials alone
            // succeeds too.
            sessions_.erase(session);
        }
        reply.status(0);
    } else if (below.compare(0, 7, "/cltxt/") == 0) {
        // "/cltxt/<replica uuid>/<version oid>/<text mode>"
        std::string rest = below.substr(7);
        // For "u/o/m" the slashes are at 1 and 3, and the oid is the "o" between them. Without the
        // second slash there is no oid to read, and the version counts as not found.
        size_t first = rest.find('/');
        size_t second = first == std::string::npos ? first : rest.find('/', first + 1);
        tbs_oid_t version{};
        std::optional<Fake_Object> object;
        if (second != std::string::npos && parse_oid(rest.substr(first + 1, second - first - 1), &version))
            object = scenario_.find_version(version);
        if (object && object->generated) {
            reply.part_head("SyncElemData", {}, object->generated->size);
            // The reply is built without the contents and then split where they belong: what
            // stands before this point is the head, the rest is the tail. The part's head already
            // announces the full size, so exactly that many generated bytes must go between the
            // two.
            const size_t at = reply.text().size();
            reply.raw("\r\n").status(0);
            std::string whole = reply.finish();
            out.body = whole.substr(0, at);
            out.tail = whole.substr(at);
            out.generated = object->generated;
            return out;
        } else if (object) {
            reply.part("SyncElemData", {}, object->contents);
            reply.status(0);
        } else {
            reply.status(k_not_found, "version not found");
        }
    } else {
        return Outgoing{404, "Not found\n", "text/plain", {}};
    }
    out.body = reply.finish();
    return out;
}

// Every answer passes through here, refusals and forced ones included, so they use up the counts
// of cuts and stalls as well. The body then takes one of three ways: streamed in chunks, handed
// over whole, or served in pieces with a known length.
void Fake_Remote_Server::send(Outgoing out, const std::string& call, httplib::Response& res) {
    res.status = out.status;
    for (const auto& [name, value] : out.headers) res.set_header(name, value);
    struct Shape {
        size_t block = 0;
        std::chrono::milliseconds pause{0};
        std::chrono::milliseconds delay{0};
        size_t cut = SIZE_MAX;
        size_t stall = SIZE_MAX;
        uint64_t stalled_at = 0;  // the release generation when the knob was set
    } shape;
    {
        // The settings are copied once, so a change made while a reply is going out affects later
        // replies only.
        std::lock_guard<std::mutex> hold(mutex_);
        if (call.compare(0, shaped_call_.size(), shaped_call_) == 0) {
            shape.block = block_size_;
            shape.pause = pause_;
            shape.delay = delay_;
            if (cut_count_ > 0) {
                --cut_count_;
                shape.cut = cut_after_;
            }
            if (stall_count_ > 0) {
                --stall_count_;
                shape.stall = stall_after_;
                shape.stalled_at = stall_armed_at_;
            }
        }
    }
    // A cut of this one reply, from a fault or a file, and the general one are combined; the
    // earlier one holds.
    shape.cut = std::min(shape.cut, out.cut);
    // Waited for without the lock, so other requests go on. A stop merely shortens the wait.
    if (shape.delay.count() > 0) pause_unless_stopped(shape.delay);
    // The next piece of the body at offset (ended: there is none); false
    // drops the connection there: past a cut, or when the server stops during
    // a pause or a stall.
    auto write = [this, shape](Reply_Body& body, size_t offset, size_t length, httplib::DataSink& sink, bool* ended) {
        // Tested first: the differences below would wrap around if the offset were past the cut. A
        // cut at 0 drops the connection before the first byte of the body.
        if (offset >= shape.cut) return false;
        size_t stall = shape.stall;
        if (offset >= stall) {
            if (!stalled_until_released(shape.stalled_at)) return false;
            // A stall that was released no longer limits the piece. The change is to a local copy;
            // later calls ask again and pass at once, because the release count has moved on.
            stall = SIZE_MAX;
        }
        if (offset > 0 && shape.pause.count() > 0 && !pause_unless_stopped(shape.pause)) return false;
        // The piece ends at the nearest limit: at offset 60 with a cut at 100, at most 40 bytes go
        // out, and the next call, at 100, drops the connection. A stall point is likewise hit
        // exactly.
        size_t n = std::min({length, shape.cut - offset, stall - offset});
        if (shape.block != 0) n = std::min(n, shape.block);
        const std::string_view piece = body.at(offset, n);
        *ended = piece.empty();
        return piece.empty() || sink.write(piece.data(), piece.size());
    };
    // The length is not known in advance, so the body goes out in chunks. The provider may be
    // copied, so the reply with its position is held by a shared pointer.
    if (out.more) {
        auto reply = std::make_shared<Made_Reply>(std::move(out.body), std::move(out.more));
        res.set_chunked_content_provider(out.content_type, [reply, write](size_t offset, httplib::DataSink& sink) {
            bool ended = false;
            if (!write(*reply, offset, SIZE_MAX, sink, &ended)) return false;
            // Writes the closing chunk that tells the client the body is complete. A drop returns
            // before this, so the client can tell a cut stream from a finished one.
            if (ended) sink.done();
            return true;
        });
        return;
    }
    // The plain case: nothing is limited or generated, so the whole body is handed over at once.
    // The tail may be ignored here, as it is set only together with generated contents.
    if (!out.generated && shape.block == 0 && shape.cut == SIZE_MAX && shape.stall == SIZE_MAX) {
        res.set_content(out.body, out.content_type);
        return;
    }
    auto reply = std::make_shared<Sized_Reply>(std::move(out.body), out.generated, std::move(out.tail));
    // The full length is announced even if the reply will be cut, so the client sees that bytes
    // are missing. The library stops asking once that length is reached, which is why ended is not
    // looked at here.
    res.set_content_provider(reply->size(), out.content_type,
                             [reply, write](size_t offset, size_t length, httplib::DataSink& sink) {
                                 bool ended = false;
                                 return write(*reply, offset, length, sink, &ended);
                             });
}

}  // namespace orvel_testing
