// HTTP transport of the remote client over libcurl's easy interface.
#include "lib/qclient/qclient_http.h"

#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/file/fileutl.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_multipart.h"
#include "lib/qclient/qclient_session.h"
#include "lib/nt/ntutil.h"

namespace {

// Each client object carries one request over a libcurl handle borrowed from the session. init
// sets the options, headers and form fields then wait in vectors, and execute hands them to the
// handle and blocks until the transfer ends. Meanwhile libcurl calls back into the static
// functions, which pass body blocks to the target, keep header lines and compare the session's
// cancel count. A failure comes back as a status, with its words in error_. The two derived
// classes differ in what set_additional_args gives the handle.
const char k_base[] = "Http_Client_Base";

// Only presence counts and the value is not looked at, so a variable set to "0" turns its switch
// on just as "1" does.
bool env_is_set(const char* name) {
    char value[8];
    return nt_getenv(name, value, sizeof(value), nullptr) != nullptr;
}

// The positive number the environment variable holds, else fallback.
long env_positive(const char* name, long fallback) {
    // Room for the longest 64-bit number, 19 digits, with its terminator; a longer value is turned
    // down by the length test.
    char value[24];
    size_t length = 0;
    if (nt_getenv(name, value, sizeof(value), &length) == nullptr || length > sizeof(value)) return fallback;
    // strtol would skip leading blanks and take a sign, so " 30" and "+30" are turned down here
    // and give the fallback.
    if (value[0] < '0' || value[0] > '9') return fallback;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    // The whole text must be a number in range: "90" gives 90, while "90s" stops at the "s", "0"
    // is not positive and an overflow sets errno, so these three give the fallback. errno is
    // cleared beforehand because strtol leaves it alone on success.
    return *end == '\0' && errno == 0 && number > 0 ? number : fallback;
}

// Defaults of the low-speed limit: only a transfer that has all but stopped
// for two minutes ends; one that is slow but moving goes on.
constexpr long k_low_speed_bytes = 1;
// These constants are long because curl_easy_setopt is variadic and reads its numeric options as
// long; an int would not be converted on the way.
constexpr long k_low_speed_seconds = 120;
// TCP keepalive: the first probe after a minute idle, then every 30 seconds.
constexpr long k_keepalive_idle_seconds = 60;
constexpr long k_keepalive_interval_seconds = 30;

// libcurl sends no header for "name:" (that form removes a header it would
// add itself); "name;" is its way to send one with an empty value.
std::string wire_header(const std::string& line) {
    // "X-Note:" becomes "X-Note;", while "X-Note:1" goes out unchanged. "Expect:" must keep its
    // colon, since there the removal of the header is what is wanted.
    if (line.size() > 1 && line.back() == ':' && line != "Expect:") {
        std::string wire = line;
        wire.back() = ';';
        return wire;
    }
    return line;
}

}  // namespace

// call_once makes threads that arrive together wait until the first has finished the set-up, so
// none goes on to use a half-initialised library.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Sets the ground rules that set_keystore may then change for one keystore, so it has to run
// before that method.
CURLcode apply_tls_policy(CURL* handle) {
    global_init_once();
    CURLcode r = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, env_is_set("TORV_NOVERIFY_PEER") ? 0L : 1L);
    if (r != CURLE_OK) return r;
    // 2 asks libcurl for the full match of the certificate's name against the host; 0 leaves the
    // name unchecked.
    r = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, env_is_set("TORV_NOVERIFY_HOST") ? 0L : 2L);
    if (r != CURLE_OK) return r;
    if (env_is_set("TORV_ENABLE_SSLV3")) {
        // The older protocols: whatever the library still offers, and its
        // own cipher choice.
        r = curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT));
        if (r != CURLE_OK) return r;
    } else {
        // This value is a minimum, so TLS 1.3 can still be negotiated where the library has it.
        r = curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        if (r != CURLE_OK) return r;
        r = curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:!LOW:!RC4");
        if (r != CURLE_OK) return r;
    }
    return curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
}

// The environment is read at each call, so a change applies from the next client that runs init.
QClient_Low_Speed qclient_low_speed() {
    return {env_positive("TORV_HTTP_LOW_SPEED_LIMIT", k_low_speed_bytes),
            env_positive("TORV_HTTP_LOW_SPEED_TIME", k_low_speed_seconds)};
}

bool qclient_keystore_is_pinned(std::string_view path) {
    // Only the last path component counts: "/a(1)/store.pem" is not pinned, "/a/host(8080).pem"
    // is. A path without a slash is taken whole.
    size_t slash = path.find_last_of('/');
    std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return leaf.find(')') != std::string_view::npos;
}

bool qclient_keystore_pins(const std::string& path, std::string* pins) {
    pins->clear();
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    // Each call reads the next certificate of the file, so a file with several gives several pins.
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        // With der null the library allocates the buffer, which is freed below. The key is only
        // borrowed from the certificate and must not be freed. The hash covers the encoded public
        // key, not the certificate, so a certificate renewed with the same key keeps its pin.
        int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_length = 0;
        if (length > 0 &&
            EVP_Digest(der, static_cast<size_t>(length), digest, &digest_length, EVP_sha256(), nullptr) == 1) {
            // Two certificates give "sha256//A;sha256//B", and libcurl accepts a server whose key
            // matches either one.
            if (!pins->empty()) *pins += ";";
            *pins += "sha256//";
            *pins += qclient_base64_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_length));
        }
        OPENSSL_free(der);
        X509_free(cert);
    }
    // The loop ends on the library's "no more blocks" error.
    ERR_clear_error();
    fclose(file);
    return !pins->empty();
}

// ---- Http_Client_Base -------------------------------------------------------

Http_Client_Base::Http_Client_Base(int post, std::string url, QClient_Session* session, std::string keystore_path,
                                   std::string keystore_password, QClient_CB* target,
                                   std::vector<std::string>* reply_headers)
    : post_(post),
      url_(std::move(url)),
      handle_(session->get_curl_handle()),
      target_(target),
      reply_headers_(reply_headers),
      session_(session),
      transfer_epoch_(session->get_transfer_epoch()),
      keystore_path_(std::move(keystore_path)),
      keystore_password_(std::move(keystore_password)) {
    // An early failure may append this buffer before libcurl has written to it, so it must start
    // as an empty string. The initialisers above use the session parameter because session_ is
    // declared after handle_ and is not yet set when handle_ is.
    error_buffer_[0] = '\0';
}

Http_Client_Base::~Http_Client_Base() {
    // The handle still points at the header list until it is reset.
    session_->release_curl_handle(handle_);
    curl_slist_free_all(header_list_);
}

// The table's message comes first and libcurl's own detail, if it wrote any, is appended after it.
bool Http_Client_Base::check_setopt(CURLcode result, CURLoption option) {
    if (result == CURLE_OK) return true;
    KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_SETOPT, static_cast<int>(result),
                         curl_easy_strerror(result), static_cast<int>(option));
    append_error_buffer();
    return false;
}

void Http_Client_Base::append_error_buffer() { error_ += error_buffer_; }

// Must come before add_header, because it empties the request header list and a line added earlier
// would be lost. The handle is given pointers to this object and its buffers, so the client has to
// stay in place until the handle is released.
tbs_status_t Http_Client_Base::init() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_base, "init");
    reply_headers_->clear();
    request_headers_.clear();
    trace.print(4, " Initialized headers");
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    if (!setopt(CURLOPT_NOSIGNAL, 1L)) return QCLIENT_ST_LIBRARY;
    // Set ahead of the other options that can fail, so that libcurl has somewhere to write the
    // details of a failure.
    if (!setopt(CURLOPT_ERRORBUFFER, error_buffer_)) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_URL, url_.c_str())) return QCLIENT_ST_LIBRARY;
    if (post_ != 0 && !setopt(CURLOPT_POST, 1L)) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_WRITEFUNCTION, &Http_Client_Base::write_data_callback)) return QCLIENT_ST_LIBRARY;
    // The body callback casts this pointer back to Http_Client_Base, while the header callback
    // below gets the list itself. Each data pointer must keep the type its callback expects.
    if (!setopt(CURLOPT_WRITEDATA, static_cast<void*>(this))) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_HEADERFUNCTION, &Http_Client_Base::write_header_callback)) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_HEADERDATA, static_cast<void*>(reply_headers_))) return QCLIENT_ST_LIBRARY;
    CURLcode r = apply_tls_policy(handle_);
    if (r != CURLE_OK) {
        KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_TLS, static_cast<int>(r),
                             curl_easy_strerror(r));
        append_error_buffer();
        return QCLIENT_ST_LIBRARY;
    }
    // Comes after the TLS policy because it overrides the peer and host checks for some keystores;
    // in the other order the policy would put them back.
    tbs_status_t status = set_keystore();
    if (status != 0) return status;
    if (!setopt(CURLOPT_TCP_NODELAY, 1L)) return QCLIENT_ST_LIBRARY;
    // A request may run while its caller holds the name-space lock: a server
    // that stops sending, or a peer gone without a word, must end it.
    if (!setopt(CURLOPT_TCP_KEEPALIVE, 1L)) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_TCP_KEEPIDLE, k_keepalive_idle_seconds)) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_TCP_KEEPINTVL, k_keepalive_interval_seconds)) return QCLIENT_ST_LIBRARY;
    const QClient_Low_Speed low_speed = qclient_low_speed();
    if (!setopt(CURLOPT_LOW_SPEED_LIMIT, low_speed.bytes_per_second)) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_LOW_SPEED_TIME, low_speed.seconds)) return QCLIENT_ST_LIBRARY;
    // libcurl leaves the progress function uncalled unless this is 0, and a cancel would then not
    // reach a running transfer.
    if (!setopt(CURLOPT_NOPROGRESS, 0L)) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_XFERINFOFUNCTION, &Http_Client_Base::progress_callback)) return QCLIENT_ST_LIBRARY;
    if (!setopt(CURLOPT_XFERINFODATA, static_cast<void*>(this))) return QCLIENT_ST_LIBRARY;
    // No proxy, whatever the environment says.
    if (!setopt(CURLOPT_PROXY, "")) return QCLIENT_ST_LIBRARY;
    return 0;
}

tbs_status_t Http_Client_Base::set_keystore() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_base, "set_keystore");
    // Path and password must be given together or not at all; one without the other is refused
    // before any option is touched.
    if (keystore_path_.empty() != keystore_password_.empty()) {
        trace.print(4, "keystore path \"%s\", pwd \"%s\"", keystore_path_.c_str(),
                    keystore_password_.empty() ? "<empty>" : "***");
        error_ += "Internal error, improper option combination (keystore/password)\n";
        return QCLIENT_ST_LIBRARY;
    }
    if (keystore_path_.empty()) return 0;
    if (qclient_keystore_is_pinned(keystore_path_)) {
        trace.print(4, "requesting pinned server cert handling");
        std::string pins;
        if (!qclient_keystore_pins(keystore_path_, &pins)) {
            // Nothing to pin: refuse rather than talk to an unchecked server.
            KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_TLS,
                                 static_cast<int>(CURLE_SSL_CACERT_BADFILE),
                                 curl_easy_strerror(CURLE_SSL_CACERT_BADFILE));
            return QCLIENT_ST_LIBRARY;
        }
        // Reached only with at least one pin in hand. Chain and name checks are dropped, and the
        // connection then depends on the key match, which libcurl makes even with both checks off.
        if (!setopt(CURLOPT_SSL_VERIFYHOST, 0L)) return QCLIENT_ST_LIBRARY;
        if (!setopt(CURLOPT_SSL_VERIFYPEER, 0L)) return QCLIENT_ST_LIBRARY;
        if (!setopt(CURLOPT_PINNEDPUBLICKEY, pins.c_str())) return QCLIENT_ST_LIBRARY;
        return 0;
    }
    if (fileutl_exists(keystore_path_.c_str())) {
        // The keystore is the whole trust store: the system's certificates
        // are not trusted beside it.
        if (!setopt(CURLOPT_CAINFO, keystore_path_.c_str())) return QCLIENT_ST_LIBRARY;
        // The cast matters in a variadic call, where a bare null might not be passed as a pointer.
        // It clears the default certificate directory, which would otherwise be searched as well.
        if (!setopt(CURLOPT_CAPATH, static_cast<const char*>(nullptr))) return QCLIENT_ST_LIBRARY;
    }
    // For "/k/store.pem" the marker is "/k/store.pem_hnfail". Its presence alone counts, and it
    // drops just the host name check; the peer check stays as the policy set it.
    std::string hnfail = keystore_path_ + "_hnfail";
    if (fileutl_exists(hnfail.c_str())) {
        trace.print(4, "hnfail file \"%s\" present--disabling hn check", hnfail.c_str());
        if (!setopt(CURLOPT_SSL_VERIFYHOST, 0L)) return QCLIENT_ST_LIBRARY;
    }
    return 0;
}

// The line is only recorded here. execute turns it into the form libcurl wants, so
// get_request_headers still shows it as it was given.
void Http_Client_Base::add_header(const std::string& line) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_base, "add_header");
    trace.print(4, "Adding header [%s]", line.c_str());
    request_headers_.push_back(line);
}

tbs_status_t Http_Client_Base::set_http_headers() {
    for (const std::string& line : request_headers_) {
        // On failure the append returns null and leaves the old list alone. The separate variable
        // keeps header_list_ pointing at that list, so the destructor can still free it. The text
        // is copied, so the temporary string may go.
        curl_slist* grown = curl_slist_append(header_list_, wire_header(line).c_str());
        if (grown == nullptr) {
            KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_SETOPT,
                                 static_cast<int>(CURLE_OUT_OF_MEMORY), curl_easy_strerror(CURLE_OUT_OF_MEMORY),
                                 static_cast<int>(CURLOPT_HTTPHEADER));
            return QCLIENT_ST_LIBRARY;
        }
        header_list_ = grown;
    }
    // libcurl keeps the pointer and does not copy the list, so the list must outlive the transfer.
    return setopt(CURLOPT_HTTPHEADER, header_list_) ? 0 : QCLIENT_ST_LIBRARY;
}

// Headers and form are handed over just before the transfer, so whatever was added after init is
// included. The lines are appended to header_list_ without emptying it, so a second call would
// send each one twice.
tbs_status_t Http_Client_Base::execute() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_base, "execute");
    tbs_status_t status = set_http_headers();
    if (status != 0) return status;
    if (set_additional_args() != 0) return 1;
    CURLcode r = curl_easy_perform(handle_);
    performed_ = 1;
    // Stopped by the command, the reply over as far as it reads it: what
    // came is judged like a transfer cut short.
    if (r == CURLE_WRITE_ERROR && stopped_) r = CURLE_PARTIAL_FILE;
    // Other library failures end here without a look at the HTTP status. A cut-short reply goes
    // on, so with status 200 it returns 0 and with 404 it returns QCLIENT_ST_NOT_FOUND. A write
    // error that the target did not ask for still counts as a failure.
    if (r != CURLE_OK && r != CURLE_PARTIAL_FILE) {
        KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_EXECUTE, static_cast<int>(r),
                             curl_easy_strerror(r));
        append_error_buffer();
        return QCLIENT_ST_LIBRARY;
    }
    // Must be a long, since the library writes one through the pointer. Where no status line came
    // it is 0 and falls to the default branch.
    long code = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
    trace.print(4, "HTTP status %ld, library result %d", code, static_cast<int>(r));
    // Success is 200 and 201 alone; 204 or a redirect such as 302 ends in QCLIENT_ST_INCOMPLETE.
    switch (code) {
    case 200:
    case 201: return 0;
    case 401:
    case 403: KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_AUTH); return QCLIENT_ST_AUTH;
    case 404:
        KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_NOT_FOUND);
        return QCLIENT_ST_NOT_FOUND;
    default:
        KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_HTTP_STATUS, static_cast<int>(code));
        return QCLIENT_ST_INCOMPLETE;
    }
}

// libcurl takes any return other than the block's length as a write error. stopped_ lets execute
// tell a stop by the target from a real one.
size_t Http_Client_Base::write_data_callback(char* data, size_t size, size_t count, void* client) {
    size_t length = size * count;
    auto* self = static_cast<Http_Client_Base*>(client);
    if (self->target_->response_cb(data, length)) return length;
    // A short count is the library's way to end the transfer here.
    self->stopped_ = true;
    return 0;
}

size_t Http_Client_Base::write_header_callback(char* line, size_t size, size_t count, void* list) {
    size_t length = size * count;
    // The line has no terminating zero, so its length must be given. "Server: x" arrives as 11
    // bytes and is kept as 9, and the bare CR LF that closes the headers is dropped. libcurl
    // delivers the status line here too, so it is in the list with the headers.
    if (length > 2) static_cast<std::vector<std::string>*>(list)->emplace_back(line, length - 2);
    return length;
}

int Http_Client_Base::progress_callback(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* self = static_cast<const Http_Client_Base*>(client);
    // A client made at count 7 stops once the session's count reads 8, even if the change came
    // before execute. One made afterwards starts from 8 and runs. libcurl also calls this while no
    // data moves, so a stalled transfer notices the cancel.
    return self->session_->get_transfer_epoch() != self->transfer_epoch_ ? 1 : 0;
}

// ---- Http_Client_Post, Http_Client_Get ---------------------------------------

Http_Client_Post::Http_Client_Post(std::string url, QClient_Session* session, std::string keystore_path,
                                   std::string keystore_password, QClient_CB* target,
                                   std::vector<std::string>* reply_headers)
    : Http_Client_Base(1, std::move(url), session, std::move(keystore_path), std::move(keystore_password), target,
                       reply_headers) {}

// Runs before the base destructor, so the form is freed while the handle still belongs to this
// client.
Http_Client_Post::~Http_Client_Post() {
    // Freeing the form also detaches it from the handle.
    curl_mime_free(form_);
}

// A list of pairs and not a map, so fields with the same name all stay, in the order they were
// added.
void Http_Client_Post::add_request_field(const std::string& name, const std::string& value) {
    fields_.emplace_back(name, value);
}

tbs_status_t Http_Client_Post::set_additional_args() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Http_Client_Post", "set_additional_args");
    // Drops the form of an earlier call; on the first call form_ is null, which the library
    // accepts.
    curl_mime_free(form_);
    form_ = curl_mime_init(handle_);
    if (form_ == nullptr) {
        KXAgent_Util::format(error_, _qclient_client_msg_table_adr(), QCLIENT_MSG_FORM);
        return QCLIENT_ST_LIBRARY;
    }
    for (const auto& [name, value] : fields_) {
        // A field the library refuses is left out of the form.
        curl_mimepart* part = curl_mime_addpart(form_);
        // The tests short-circuit, so a null part is not used further. The explicit size lets a
        // value with zero bytes go out whole, and the library copies it.
        if (part == nullptr || curl_mime_name(part, name.c_str()) != CURLE_OK ||
            curl_mime_data(part, value.data(), value.size()) != CURLE_OK)
            trace.print(2, "Form field %s refused", name.c_str());
    }
    // The handle only refers to the form; form_ still owns it and must stay until the transfer is
    // over.
    if (!setopt(CURLOPT_MIMEPOST, form_)) {
        // setopt has already put the reason into error_, so this message is formatted into its own
        // string and appended, keeping both.
        std::string words;
        error_ += KXAgent_Util::format(words, _qclient_client_msg_table_adr(), QCLIENT_MSG_FORM);
        return QCLIENT_ST_LIBRARY;
    }
    return 0;
}

// Passing 0 makes init leave CURLOPT_POST alone, so the request goes out by libcurl's default
// method, GET.
Http_Client_Get::Http_Client_Get(std::string url, QClient_Session* session, std::string keystore_path,
                                 std::string keystore_password, QClient_CB* target,
                                 std::vector<std::string>* reply_headers)
    : Http_Client_Base(0, std::move(url), session, std::move(keystore_path), std::move(keystore_password), target,
                       reply_headers) {}
