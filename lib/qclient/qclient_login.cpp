// Login and logout.
#include "lib/qclient/qclient_login.h"

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/file/fileutl.h"
#include "lib/qclient/qclient_session.h"

namespace {

// Fills the shared QClient_Session and runs the login and logout exchanges against it. The
// constructor with settings picks a keystore from the home directory and the server's host part,
// then hands everything to the session in one init call; the default constructor relies on
// settings stored earlier. Both replies go through reply_loop with a handler that takes nothing
// from the parts, so what counts is the loop's status and, for logout, whether bytes came back.
// Logout builds its URL when constructed, so the session must hold the server URL by then.
const char k_login_rpc[] = "Kesto_Torv::login_rpc";
const char k_keystore_name[] = ".keystore_tv_kesto";

// The keystore password is a setting, not a constant of the program.
std::string keystore_password() {
    std::string password = KXAgent_Config::getInstance()->find(QCLIENT_KEYSTORE_PASSWORD_KEY);
    return password.empty() ? std::string(QCLIENT_KEYSTORE_PASSWORD_DEFAULT) : password;
}

// Part handler for replies whose parts need no work here. The 0 lets reply_loop carry on, where a
// nonzero status would end the reply.
tbs_status_t no_part_of_its_own(const std::string&) { return 0; }

}  // namespace

Login::Login(const std::string& user, const std::string& password, const std::string& domain,
             const std::string& primary_group, const std::string& groups, const std::string& server_url,
             const std::string& proxy_user, const std::string& proxy_password, const std::string& proxy_host,
             int proxy_port)
    : QClient_Abstract_Cmd(k_login_rpc, 0) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Login", "ctor");
    std::string keystore = choose_keystore(KXAgent_Util::get_user_home(), server_url);
    // Without a home there is no keystore to name: none is used.
    std::string keystore_pwd = keystore.empty() ? std::string() : keystore_password();
    // The domain goes in before the password, the reverse of this constructor's own order. All of
    // them are strings, so a swap would compile unnoticed.
    QClient_Session::get_session()->init(server_url, user, domain, password, primary_group, groups, proxy_user,
                                         proxy_password, proxy_host, proxy_port, keystore, keystore_pwd);
}

Login::Login() : QClient_Abstract_Cmd(k_login_rpc, 0) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Login", "default-ctor");
    QClient_Session::get_session()->clear_cookies();
}

tbs_status_t Login::marshal_request(QClient_Request_Args& args) {
    // Equal bounds offer the server exactly one protocol version, 6.
    args.add_arg("min_clnt_proto_ver", int32_t{6});
    args.add_arg("max_clnt_proto_ver", int32_t{6});
    args.add_arg("clienttype", "ClientType.UNKNOWN");
    return 0;
}

tbs_status_t Login::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Login", "unmarshal_response");
    return reply_loop(no_part_of_its_own);
}

std::string Login::trim_url_hostname(std::string_view url) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Login", "trim_url_hostname");
    // The comparison is case-sensitive: "HTTPS" also gives an empty result.
    if (url.substr(0, 5) != "https") return std::string();
    size_t first = url.find('/');
    size_t second = first == std::string_view::npos ? first : url.find('/', first + 1);
    if (second == std::string_view::npos) return std::string(url);
    std::string_view rest = url.substr(second + 1);
    std::string host(rest.substr(0, rest.find('/')));
    size_t colon = std::string::npos;
    bool look = true;
    // Colons inside brackets belong to the host, so the port's colon is searched for from "]" on.
    // In "[a::b]:8443" the "]" is at 5 and that colon at 6, which gives "[a++b](8443)". Without a
    // closing bracket no port is looked for and "(443)" is appended.
    if (!host.empty() && host[0] == '[') {
        size_t bracket = host.find(']');
        if (bracket == std::string::npos)
            look = false;
        else
            colon = host.find(':', bracket);
    } else {
        colon = host.rfind(':');
    }
    if (look && colon != std::string::npos) {
        // For example, "torv:8443" becomes "torv(8443)".
        host = host.substr(0, colon) + "(" + host.substr(colon + 1) + ")";
    } else {
        host += "(443)";
    }
    // Has to come last, because the port search above needs the colons still in place.
    for (char& c : host)
        if (c == ':') c = '+';
    trace.print(4, "Host part %s", host.c_str());
    return host;
}

std::string Login::choose_keystore(const std::string& home, const std::string& server_url) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Login", "choose_keystore");
    if (home.empty()) return std::string();
    std::string fallback = home + "/" + k_keystore_name;
    std::string host = trim_url_hostname(server_url);
    // The host part names a file beside the fallback: a "/" in it would
    // reach into another directory.
    if (host.find('/') == std::string::npos) {
        std::string candidate = fallback + "_" + host;
        if (fileutl_exists(candidate.c_str())) return candidate;
        trace.print(4, "exception keystore \"%s\" not present", candidate.c_str());
    }
    return fallback;
}

Logout::Logout() : QClient_Abstract_Cmd(std::string(), 1) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Logout", "ctor");
    // The RPC name passed to the base is empty; the address is set here instead and keeps the
    // server URL of this moment.
    url_ = QClient_Session::get_session()->get_server_url() + "/logout";
    trace.print(4, "URL is %s", url_.c_str());
}

tbs_status_t Logout::marshal_request(QClient_Request_Args&) { return 0; }

tbs_status_t Logout::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, "Logout", "unmarshal_response");
    // Taken before reply_loop works through the reply, so it tells what arrived. The cookies then
    // go whatever status the loop returns, while an empty reply leaves them in the session.
    bool held_bytes = !is_response_empty();
    tbs_status_t status = reply_loop(no_part_of_its_own);
    if (held_bytes) QClient_Session::get_session()->clear_cookies();
    return status;
}
