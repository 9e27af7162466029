// The agent's one connection state with the remote server: server URL,
// credentials and groups, the session cookies the server hands out, the
// proxy and keystore settings, and the pool of HTTP handles every request
// shares. A process-wide singleton, made on first use and never destroyed.
//
// Every field is read and written under the session's lock, which is never
// held while a request runs; the authenticated flag is atomic and read
// without it. Getters return copies.
//
// Each Session cookie stored begins a new generation of the session. A
// request notes the generation it was sent in; when the server refuses it,
// renew_session decides, for every request refused at the same time, on one
// new login.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// What a trace shows of a secret (a password, a cookie): "********", or ""
// when it is empty.
const char* qclient_hidden(const std::string& secret);

class QClient_Session {
public:
    // The session; the first call makes it and initialises the HTTP library.
    static QClient_Session* get_session();
    virtual ~QClient_Session();
    QClient_Session(const QClient_Session&) = delete;
    QClient_Session& operator=(const QClient_Session&) = delete;

    // Stores the twelve settings and clears the authenticated flag; the
    // cookies stay as they are.
    void init(const std::string& server_url, const std::string& user, const std::string& domain,
              const std::string& password, const std::string& primary_group, const std::string& groups,
              const std::string& proxy_user, const std::string& proxy_password, const std::string& proxy_host,
              int proxy_port, const std::string& keystore_path, const std::string& keystore_password);

    // The Session cookie; the session counts as authenticated from now on.
    // Another cookie than the one held begins a new generation.
    void set_session_id(const std::string& cookie);
    // The JSESSIONID cookie; the authenticated flag is left as it is.
    void set_jsessionid(const std::string& cookie);
    // Empties both cookies and clears the authenticated flag in one step
    // (logout, and a new login with the stored credentials).
    void clear_cookies();

    std::string get_jsessionid() const;
    std::string get_session_cookie() const;
    // What a request sends, taken in one step (a login on another thread
    // empties the cookies): true with both cookies while the session is
    // authenticated, false (cookies untouched) otherwise; *generation is the
    // session's generation either way.
    bool get_cookies(std::string* jsessionid, std::string* session_cookie, uint64_t* generation) const;
    std::string get_server_url() const;
    std::string get_primary_group() const;
    std::string get_groups() const;
    std::string get_keystore_path() const;
    std::string get_keystore_password() const;
    // While set, requests carry the cookies instead of the credentials.
    bool is_authenticated() const { return authenticated_.load(std::memory_order_acquire); }

    // The credentials header value: base64 of the UTF-8 text
    // "[domain\]user:password". Empty when the text cannot be converted to
    // UTF-8: the credentials never go out in another encoding.
    std::string get_encoded_credentials() const;

    // A pooled handle (the one returned last), else a new one; null when the
    // library cannot make one (the request's first option then fails).
    CURL* get_curl_handle();
    // Resets the handle (its connections stay open) and pools it, or cleans
    // it up while a flush is pending. Null is counted back and dropped.
    void release_curl_handle(CURL* handle);
    // Cleans up every pooled handle; handles still in use are cleaned up as
    // they come back.
    void flush_curl_handles();

    // Ends every transfer under way: each ends within about a second with the
    // library's failure (QCLIENT_ST_LIBRARY), as if the server had dropped it.
    // Requests begun afterwards are not touched. EndView calls it, so that no
    // transfer on a stalled server keeps the agent from ending.
    void cancel_transfers();
    // The number of cancels so far: a request ends when it moves on.
    uint64_t get_transfer_epoch() const { return transfer_epoch_.load(std::memory_order_acquire); }

    // What a request refused with an authorization failure does next.
    enum class Renewal {
        RESEND,      // a login after the request succeeded: send it again
        NO_SESSION,  // there is no session to renew: give up
        REFUSED,     // the new login failed: give up, with its message
    };
    // The login run by renew_session: true when it succeeded, else false
    // with its status message.
    using Login_Fn = std::function<bool(std::string* message)>;
    // After the server refused a request sent in generation: one new login
    // serves every request refused on that session. While a login is under
    // way, waits for it and takes its outcome (REFUSED with its message in
    // *message); when the session has moved past generation, RESEND at once;
    // without a JSESSIONID cookie, NO_SESSION; otherwise runs login on the
    // calling thread (without the lock) for everyone. Bounded by the login's
    // transfer, which a cancel ends.
    Renewal renew_session(uint64_t generation, const Login_Fn& login, std::string* message);

    // One trace line per field (QCLIENT, level 4); passwords never appear.
    void print_session() const;

    // For tests and traces: handles handed out and not returned, pooled
    // handles, and whether a flush waits for handles in use.
    int get_handles_in_use() const;
    size_t get_pooled_handles() const;
    bool is_flush_pending() const;

private:
    QClient_Session();

    mutable std::mutex lock_;
    std::string jsessionid_;
    std::string session_cookie_;
    std::string server_url_;
    std::string user_;
    std::string domain_;
    std::string password_;
    std::string primary_group_;
    std::string groups_;
    std::atomic<bool> authenticated_{false};
    // Session cookies stored so far that differed from the one held.
    uint64_t generation_ = 0;
    // The renewal under way, and how the last one ended.
    bool renewing_ = false;
    uint64_t renewals_ = 0;
    bool renewal_ok_ = false;
    std::string renewal_message_;
    std::condition_variable renewed_;
    std::atomic<uint64_t> transfer_epoch_{0};
    // No operation sets the protocol version; it is only traced.
    int protocol_major_ = 0;
    int protocol_minor_ = 0;
    // Stored and traced; no request goes through a proxy.
    int proxy_port_ = 0;
    std::string proxy_host_;
    std::string proxy_user_;
    std::string proxy_password_;
    std::string keystore_path_;
    std::string keystore_password_;
    // Used as a stack: the handle returned last is handed out first, so a
    // request normally reuses the connection of the one before.
    std::vector<CURL*> pool_;
    bool flush_pending_ = false;
    int handles_in_use_ = 0;
};
