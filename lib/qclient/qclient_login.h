// Login and logout. Login stores the server URL, the credentials, the proxy
// settings and the keystore in the session and sends the login call; the
// cookies of its reply (taken by the command base) are what later requests
// send. The default Login logs in again with what the session holds; the
// command base uses it once for all the calls the server refused on one
// session. Logout is a GET of the server URL followed by "/logout" and
// forgets the cookies.
#pragma once

#include <string>
#include <string_view>

#include "lib/qclient/qclient_cmd.h"

// The kesto.conf setting that holds the keystore password, and its default.
inline constexpr const char QCLIENT_KEYSTORE_PASSWORD_KEY[] = "kestoKeystorePassword";
inline constexpr const char QCLIENT_KEYSTORE_PASSWORD_DEFAULT[] = "quenmark";

class Login : public QClient_Abstract_Cmd {
public:
    // Chooses the keystore and stores every setting in the session (which
    // becomes unauthenticated; its cookies stay until a reply replaces them).
    Login(const std::string& user, const std::string& password, const std::string& domain,
          const std::string& primary_group, const std::string& groups, const std::string& server_url,
          const std::string& proxy_user, const std::string& proxy_password, const std::string& proxy_host,
          int proxy_port);
    // A new login with the session's settings: its cookies are forgotten first.
    Login();

    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    tbs_status_t unmarshal_response() override;

    // The host part of an "https" URL as keystore names carry it: the host
    // with its port in parentheses ("(443)" when none is given) and every
    // ":" turned into "+"; empty for any other scheme; the whole URL when it
    // has no second "/".
    static std::string trim_url_hostname(std::string_view url);
    // The keystore for the server: "<home>/.keystore_tv_kesto_<host part>"
    // when that file exists, else "<home>/.keystore_tv_kesto"; empty when
    // there is no home.
    static std::string choose_keystore(const std::string& home, const std::string& server_url);
};

class Logout : public QClient_Abstract_Cmd {
public:
    Logout();

    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    // Whenever the reply held bytes, the session's cookies are forgotten.
    tbs_status_t unmarshal_response() override;
};
