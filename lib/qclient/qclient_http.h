// One HTTP request to the remote server on one easy handle of libcurl taken
// from the session's pool: set-up (callbacks, URL, TLS policy, keystore, no
// proxy, TCP keepalive probes, the low-speed limit, the end of the transfer
// at a cancel), the request headers and form fields, the transfer on the calling
// thread, and the mapping of the library's result and the HTTP status to
// the statuses 30001 to 30004. Reply body blocks go to the command's
// callback object as they arrive; reply header lines are kept in the
// command's list.
//
// A client lives for one request: construct, init, add headers and fields,
// execute once, destroy (the handle goes back to the pool).
//
// Keystore: a PEM file. An ordinary keystore is the set of trusted server
// certificates (the only ones trusted). A per-server keystore, whose file
// name holds ")" (the server's port in parentheses), pins the public key of
// the certificates it holds, in place of the certificate chain and name
// checks.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tbs/tbs_status.h"

class QClient_CB;
class QClient_Session;

// curl_global_init(CURL_GLOBAL_ALL), once per process.
void global_init_once();

// The process's TLS policy on the handle: peer and host checks (off when
// TORV_NOVERIFY_PEER, TORV_NOVERIFY_HOST are set, whatever their value),
// TLS 1.2 or later with the cipher list "DEFAULT:!LOW:!RC4" unless
// TORV_ENABLE_SSLV3 allows whatever the library allows, HTTP and HTTPS only.
// The first failing option's result, else CURLE_OK.
CURLcode apply_tls_policy(CURL* handle);

// The low-speed limit of every transfer: one that moves fewer than
// bytes_per_second bytes a second for seconds on end ends with the library's
// time-out (QCLIENT_ST_LIBRARY), so that a stalled server holds no caller for
// good. The environment's TORV_HTTP_LOW_SPEED_LIMIT and
// TORV_HTTP_LOW_SPEED_TIME set them when they hold a positive number; otherwise
// 1 byte a second for 120 seconds.
struct QClient_Low_Speed {
    long bytes_per_second;
    long seconds;
};
QClient_Low_Speed qclient_low_speed();

// Whether the keystore is a per-server one: its file name (not the
// directories above it) holds ")".
bool qclient_keystore_is_pinned(std::string_view path);

// The pins of the certificates in a PEM file, as libcurl takes them:
// "sha256//<base64 of the SHA-256 of the public key>", joined with ";".
// False when the file cannot be read or holds no certificate.
bool qclient_keystore_pins(const std::string& path, std::string* pins);

class Http_Client_Base {
public:
    // Takes a handle from the session's pool; target and reply_headers
    // belong to the command and must outlive the client.
    Http_Client_Base(int post, std::string url, QClient_Session* session, std::string keystore_path,
                     std::string keystore_password, QClient_CB* target, std::vector<std::string>* reply_headers);
    virtual ~Http_Client_Base();
    Http_Client_Base(const Http_Client_Base&) = delete;
    Http_Client_Base& operator=(const Http_Client_Base&) = delete;

    // Hands what only this kind of request carries to the handle: 0, or a
    // status (execute then stops with 1).
    virtual tbs_status_t set_additional_args() = 0;
    // Appends a form field (a post's; a GET carries none).
    virtual void add_request_field(const std::string& name, const std::string& value) = 0;

    // Sets the handle up for this request: 0, or QCLIENT_ST_LIBRARY with the
    // words in the error text. Empties both header lists first.
    tbs_status_t init();
    // Appends a whole header line "name:value". A line with nothing after
    // the colon goes out empty, except "Expect:", which means "send no
    // Expect header".
    void add_header(const std::string& line);
    // Performs the request: 0 for HTTP 200 and 201; QCLIENT_ST_AUTH for 401 and
    // 403; QCLIENT_ST_NOT_FOUND for 404; QCLIENT_ST_INCOMPLETE for any other
    // status; QCLIENT_ST_LIBRARY when the library fails; 1 when
    // set_additional_args failed. A transfer cut short (CURLE_PARTIAL_FILE),
    // or one the target stopped, still goes on to the status check: the
    // reply parser decides whether what arrived is enough.
    tbs_status_t execute();

    std::string get_error_message() const { return error_; }
    std::vector<std::string>* get_response_headers() const { return reply_headers_; }
    // Set once curl_easy_perform has returned for this request.
    bool is_performed() const { return performed_ != 0; }
    // The request header lines as added (for traces and tests).
    const std::vector<std::string>& get_request_headers() const { return request_headers_; }

    // CURLOPT_WRITEFUNCTION (its data the client): every block goes to the
    // target's response_cb; when that wants no more, the transfer is stopped.
    static size_t write_data_callback(char* data, size_t size, size_t count, void* client);
    // CURLOPT_HEADERFUNCTION: a line longer than 2 bytes is kept without its
    // final CR LF.
    static size_t write_header_callback(char* line, size_t size, size_t count, void* list);
    // CURLOPT_XFERINFOFUNCTION: ends the transfer (CURLE_ABORTED_BY_CALLBACK)
    // once the session cancelled the transfers made before it.
    static int progress_callback(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

protected:
    // True when the option was set; otherwise the error text says which
    // option failed and why.
    bool check_setopt(CURLcode result, CURLoption option);
    template <typename T>
    bool setopt(CURLoption option, T value) {
        return check_setopt(curl_easy_setopt(handle_, option, value), option);
    }
    void append_error_buffer();

    int performed_ = 0;
    // The target wanted no more of the reply: the transfer was stopped.
    bool stopped_ = false;
    int post_;
    std::string url_;
    std::vector<std::string> request_headers_;
    CURL* handle_;
    char error_buffer_[CURL_ERROR_SIZE];
    QClient_CB* target_;
    std::vector<std::string>* reply_headers_;
    std::string error_;
    curl_slist* header_list_ = nullptr;
    QClient_Session* session_;
    // The session's cancel count when the client was made.
    uint64_t transfer_epoch_;
    std::string keystore_path_;
    std::string keystore_password_;

private:
    tbs_status_t set_keystore();
    tbs_status_t set_http_headers();
};

// A remote procedure call: a multipart/form-data post of the form fields.
class Http_Client_Post : public Http_Client_Base {
public:
    Http_Client_Post(std::string url, QClient_Session* session, std::string keystore_path,
                     std::string keystore_password, QClient_CB* target, std::vector<std::string>* reply_headers);
    ~Http_Client_Post() override;

    // Builds the form from the fields in order: 0, or QCLIENT_ST_LIBRARY when
    // the handle refuses it.
    tbs_status_t set_additional_args() override;
    void add_request_field(const std::string& name, const std::string& value) override;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
    curl_mime* form_ = nullptr;
};

// A plain GET of the URL.
class Http_Client_Get : public Http_Client_Base {
public:
    Http_Client_Get(std::string url, QClient_Session* session, std::string keystore_path, std::string keystore_password,
                    QClient_CB* target, std::vector<std::string>* reply_headers);

    tbs_status_t set_additional_args() override { return 0; }
    void add_request_field(const std::string&, const std::string&) override {}
};
