// The remote session: settings, cookies and the HTTP handle pool.
#include "lib/qclient/qclient_session.h"

#include <algorithm>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/msg/i18n.h"
#include "lib/qclient/qclient_http.h"
#include "lib/qclient/qclient_msg.h"

namespace {

// Holds the settings, cookies and pooled CURL handles that requests share, in one object guarded
// by one mutex. init stores the settings and lowers the authenticated flag, which sends requests
// back to the credentials until set_session_id stores a cookie. A refused request goes to
// renew_session, which compares generations to choose between resending, waiting for another
// thread's login and running one itself. Each handle borrowed with get_curl_handle must come back
// through release_curl_handle, because flush_curl_handles relies on the count of those still out.
const char k_session_class[] = "QClient_Session";

}  // namespace

// The mask has one fixed length, so a trace does not give away how long the secret is.
const char* qclient_hidden(const std::string& secret) { return secret.empty() ? "" : "********"; }

QClient_Session::QClient_Session() = default;

QClient_Session::~QClient_Session() = default;

QClient_Session* QClient_Session::get_session() {
    static std::once_flag once;
    static QClient_Session* session = nullptr;
    std::call_once(once, [] {
        session = new QClient_Session();
        global_init_once();
        KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_session_class, "get_session");
        trace.print(4, "After curl_global_init");
    });
    return session;
}

void QClient_Session::init(const std::string& server_url, const std::string& user, const std::string& domain,
                           const std::string& password, const std::string& primary_group, const std::string& groups,
                           const std::string& proxy_user, const std::string& proxy_password,
                           const std::string& proxy_host, int proxy_port, const std::string& keystore_path,
                           const std::string& keystore_password) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_session_class, "init");
    std::lock_guard<std::mutex> hold(lock_);
    server_url_ = server_url;
    user_ = user;
    domain_ = domain;
    password_ = password;
    primary_group_ = primary_group;
    groups_ = groups;
    proxy_user_ = proxy_user;
    proxy_password_ = proxy_password;
    proxy_host_ = proxy_host;
    proxy_port_ = proxy_port;
    keystore_path_ = keystore_path;
    keystore_password_ = keystore_password;
    authenticated_.store(false, std::memory_order_release);
}

void QClient_Session::cancel_transfers() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_session_class, "cancel_transfers");
    // Takes no lock, so a cancel does not wait for a thread holding it. A request that noted 3
    // ends once the count is 4; one begun after that notes 4 and runs on.
    transfer_epoch_.fetch_add(1, std::memory_order_acq_rel);
}

void QClient_Session::set_session_id(const std::string& cookie) {
    std::lock_guard<std::mutex> hold(lock_);
    // Compared before the assignment below. With "A" held at generation 4, storing "B" gives 5 and
    // storing "B" again leaves 5; after clear_cookies the held cookie is empty, so "B" would give
    // 6.
    if (cookie != session_cookie_) ++generation_;
    session_cookie_ = cookie;
    authenticated_.store(true, std::memory_order_release);
}

void QClient_Session::set_jsessionid(const std::string& cookie) {
    std::lock_guard<std::mutex> hold(lock_);
    jsessionid_ = cookie;
}

void QClient_Session::clear_cookies() {
    std::lock_guard<std::mutex> hold(lock_);
    jsessionid_.clear();
    session_cookie_.clear();
    authenticated_.store(false, std::memory_order_release);
}

std::string QClient_Session::get_jsessionid() const {
    std::lock_guard<std::mutex> hold(lock_);
    return jsessionid_;
}

std::string QClient_Session::get_session_cookie() const {
    std::lock_guard<std::mutex> hold(lock_);
    return session_cookie_;
}

bool QClient_Session::get_cookies(std::string* jsessionid, std::string* session_cookie, uint64_t* generation) const {
    std::lock_guard<std::mutex> hold(lock_);
    *generation = generation_;
    // The flag's writers hold the lock too, so it cannot change between this test and the copies
    // below.
    if (!is_authenticated()) return false;
    *jsessionid = jsessionid_;
    *session_cookie = session_cookie_;
    return true;
}

QClient_Session::Renewal QClient_Session::renew_session(uint64_t generation, const Login_Fn& login,
                                                        std::string* message) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_session_class, "renew_session");
    std::unique_lock<std::mutex> hold(lock_);
    // Tested before the generation: a login under way may already have stored its cookie without
    // having finished, and its outcome is known only when renewals_ moves.
    if (renewing_) {
        // Refused while another caller logs in: its login serves this one too.
        trace.print(4, "Waiting for the new login under way");
        const uint64_t seen = renewals_;
        // Waits on the counter and not on renewing_, which a further renewal could have raised
        // again before this thread wakes. With seen at 3, a count of 4 or 5 ends the wait.
        renewed_.wait(hold, [&] { return renewals_ != seen; });
        if (renewal_ok_) return Renewal::RESEND;
        *message = renewal_message_;
        return Renewal::REFUSED;
    }
    if (generation_ != generation) {
        // A login since the request went out: the refusal was of an older session.
        trace.print(4, "A newer session is held");
        return Renewal::RESEND;
    }
    // clear_cookies leaves the generation alone, so a request refused after a logout gets past the
    // check above and stops here instead of logging in again.
    if (jsessionid_.empty()) return Renewal::NO_SESSION;
    renewing_ = true;
    // A login that stores its cookie through set_session_id takes this same non-recursive lock and
    // would deadlock if it were still held. renewing_ keeps other callers from starting a second
    // login meanwhile.
    hold.unlock();
    // The waiters are woken however the login ends.
    struct Outcome {
        QClient_Session* session;
        // Stays false if login leaves by an exception; the destructor then reports a failed
        // renewal instead of leaving the waiters asleep.
        bool ok = false;
        std::string words;
        ~Outcome() {
            {
                // The fields change in one locked step, so a waiter that sees the new count also
                // sees the result belonging to it.
                std::lock_guard<std::mutex> relock(session->lock_);
                session->renewing_ = false;
                ++session->renewals_;
                session->renewal_ok_ = ok;
                session->renewal_message_ = words;
            }
            session->renewed_.notify_all();
        }
    } outcome{this, false, {}};
    outcome.ok = login(&outcome.words);
    if (outcome.ok) return Renewal::RESEND;
    *message = outcome.words;
    return Renewal::REFUSED;
}

std::string QClient_Session::get_server_url() const {
    std::lock_guard<std::mutex> hold(lock_);
    return server_url_;
}

std::string QClient_Session::get_primary_group() const {
    std::lock_guard<std::mutex> hold(lock_);
    return primary_group_;
}

std::string QClient_Session::get_groups() const {
    std::lock_guard<std::mutex> hold(lock_);
    return groups_;
}

std::string QClient_Session::get_keystore_path() const {
    std::lock_guard<std::mutex> hold(lock_);
    return keystore_path_;
}

std::string QClient_Session::get_keystore_password() const {
    std::lock_guard<std::mutex> hold(lock_);
    return keystore_password_;
}

std::string QClient_Session::get_encoded_credentials() const {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_session_class, "get_encoded_credentials");
    std::string text;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Domain "LAB", user "ann" and password "pw" give "LAB\ann:pw"; an empty domain gives
        // "ann:pw" without the backslash.
        if (!domain_.empty()) text = domain_ + "\\";
        text += user_ + ":" + password_;
    }
    size_t length = 0;
    char* utf8 = i18n_iconv_easy(i18n_charset_open_special(I18N_CHARSET_DEFAULT), text.data(), text.size(),
                                 i18n_charset_open_special(I18N_CHARSET_UTF8), nullptr, &length);
    // The text holds the password: it is wiped before its storage goes back.
    std::fill(text.begin(), text.end(), '\0');
    if (utf8 == nullptr) {
        trace.print(2, "Credentials cannot be converted to UTF-8");
        return std::string();
    }
    std::string encoded = qclient_base64_encode(std::string_view(utf8, length));
    std::fill(utf8, utf8 + length, '\0');
    i18n_iconv_free(utf8);
    return encoded;
}

CURL* QClient_Session::get_curl_handle() {
    std::lock_guard<std::mutex> hold(lock_);
    // Counted even when curl_easy_init returns null, so the caller owes one release_curl_handle
    // per call; a missed one would keep a pending flush from ending.
    ++handles_in_use_;
    if (!pool_.empty()) {
        CURL* handle = pool_.back();
        pool_.pop_back();
        return handle;
    }
    return curl_easy_init();
}

void QClient_Session::release_curl_handle(CURL* handle) {
    std::lock_guard<std::mutex> hold(lock_);
    --handles_in_use_;
    // With two handles out at a flush, the first return leaves the count at 1 and the flag up; the
    // second brings it to 0 and lowers it. A handle taken in between is cleaned up on return too.
    if (flush_pending_) {
        if (handle != nullptr) curl_easy_cleanup(handle);
        if (handles_in_use_ == 0) flush_pending_ = false;
        return;
    }
    if (handle == nullptr) return;
    curl_easy_reset(handle);
    pool_.push_back(handle);
}

void QClient_Session::flush_curl_handles() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_session_class, "flush_curl_handles");
    std::lock_guard<std::mutex> hold(lock_);
    while (!pool_.empty()) {
        curl_easy_cleanup(pool_.back());
        pool_.pop_back();
    }
    // Raised with nothing out, the flag would make the next handle returned be cleaned up instead
    // of pooled.
    if (handles_in_use_ > 0) flush_pending_ = true;
    trace.print(4, "Handles in use %d, flush pending %d", handles_in_use_, flush_pending_ ? 1 : 0);
}

void QClient_Session::print_session() const {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_session_class, "print_session");
    if (!trace.should_trace(4)) return;
    // The fields are read directly below: the locking getters would take the same mutex a second
    // time on this thread.
    std::lock_guard<std::mutex> hold(lock_);
    // The cookies stand for the password until they expire.
    trace.print(4, "JSESSIONID %s", qclient_hidden(jsessionid_));
    trace.print(4, "Session %s", qclient_hidden(session_cookie_));
    trace.print(4, "URL %s", server_url_.c_str());
    trace.print(4, "User %s", user_.c_str());
    trace.print(4, "Domain %s", domain_.c_str());
    trace.print(4, "Password %s", qclient_hidden(password_));
    trace.print(4, "Primary %s", primary_group_.c_str());
    trace.print(4, "Groups %s", groups_.c_str());
    trace.print(4, "auth %d", is_authenticated() ? 1 : 0);
    trace.print(4, "major %d", protocol_major_);
    trace.print(4, "minor %d", protocol_minor_);
    trace.print(4, "p port %d", proxy_port_);
    trace.print(4, "p host %s", proxy_host_.c_str());
    trace.print(4, "p user %s", proxy_user_.c_str());
    trace.print(4, "p pass %s", qclient_hidden(proxy_password_));
}

int QClient_Session::get_handles_in_use() const {
    std::lock_guard<std::mutex> hold(lock_);
    return handles_in_use_;
}

size_t QClient_Session::get_pooled_handles() const {
    std::lock_guard<std::mutex> hold(lock_);
    return pool_.size();
}

bool QClient_Session::is_flush_pending() const {
    std::lock_guard<std::mutex> hold(lock_);
    return flush_pending_;
}
