// What a request to the remote server looks like on the wire, and the
// generators that build and send it.
//
// A remote procedure call is a POST to the session's server URL with the
// standard headers, then "Content-Type:multipart/form-data", and a
// multipart/form-data body of two fields: "rpc", the method name, and
// "rpcargs", the argument text. A GET (logout, cleartext) carries the
// standard headers with an empty method name and no body. The standard
// headers, in order: "Expect:" (no Expect header goes out),
// "Accept-Encoding:deflate", "x-vemrax-rpc-name:<method>",
// "User-Agent:KXA / 1.0.0.0", then either the session's cookies
// ("Cookie:JSESSIONID=<id>;Session=<cookie>") once it is authenticated, or
// the credentials, primary group and groups-list headers, sent also when
// empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/qclient/qclient_http.h"

class QClient_CB;

// The writer of the "rpcargs" field: one line "name=value\n" per argument,
// in the order added.
class QClient_Request_Args {
public:
    virtual ~QClient_Request_Args() = default;

    // Not empty and without "=".
    static bool check_arg_name(std::string_view name);
    // A name that check_arg_name refuses is skipped without a word. Numbers
    // are decimal; a boolean is 1 or 0; a line feed in a text is written as
    // "%0A".
    void add_arg(std::string_view name, int32_t value);
    void add_arg(std::string_view name, bool value);
    void add_arg(std::string_view name, std::string_view value);
    void add_arg(std::string_view name, const char* value) { add_arg(name, std::string_view(value)); }
    // Every line added, each ending in "\n".
    const std::string& get_args() const { return text_; }

private:
    std::string text_;
};

class QClient_Request_Generator {
public:
    virtual ~QClient_Request_Generator();
    QClient_Request_Generator(const QClient_Request_Generator&) = delete;
    QClient_Request_Generator& operator=(const QClient_Request_Generator&) = delete;

    // Sends the request and waits for its reply: the HTTP client's status,
    // with its words appended to the error text on failure.
    virtual tbs_status_t send_request(const std::string& rpc_name, const std::string& args) = 0;

    void add_standard_headers(const std::string& rpc_name);
    // The session's generation whose cookies (or credentials) the request
    // carried: set by add_standard_headers.
    uint64_t get_session_generation() const { return session_generation_; }
    std::vector<std::string>* get_response_headers() const { return client_->get_response_headers(); }
    std::string get_error_message() const { return error_; }
    Http_Client_Base* get_http_client() const { return client_.get(); }

protected:
    QClient_Request_Generator(QClient_CB* target, std::vector<std::string>* reply_headers);

    std::unique_ptr<Http_Client_Base> client_;
    QClient_CB* target_;
    std::vector<std::string>* reply_headers_;
    std::string error_;
    uint64_t session_generation_ = 0;
};

// A remote procedure call to the session's server URL.
class QClient_Request_Generator_Post : public QClient_Request_Generator {
public:
    QClient_Request_Generator_Post(QClient_CB* target, std::vector<std::string>* reply_headers);
    // A failed set-up sends nothing and returns QCLIENT_ST_LIBRARY.
    tbs_status_t send_request(const std::string& rpc_name, const std::string& args) override;
};

// A GET of the URL.
class QClient_Request_Generator_Get : public QClient_Request_Generator {
public:
    QClient_Request_Generator_Get(const std::string& url, QClient_CB* target, std::vector<std::string>* reply_headers);
    tbs_status_t send_request(const std::string& rpc_name, const std::string& args) override;
};
