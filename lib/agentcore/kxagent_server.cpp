// The remote server settings of the process.
#include "lib/agentcore/kxagent_server.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/xml/tv_xml_doc.h"

namespace {

// Keeps one process-wide set of server and proxy settings, filled from a "server" element and read
// back through getters. Parsing gathers the values in a local structure and installs them under
// one mutex, so a reader sees either the old or the new set. The online flag stands apart as an
// atomic and changes independently of the rest. A validity check works on a copy of the settings.
const char k_server_class[] = "KXAgent_Server";

struct server_settings {
    std::string url;
    std::string user;
    std::string domain;
    std::string password;
    std::string proxy_user;
    std::string proxy_password;
    std::string proxy_host;
    std::string proxy_port;
    std::string primary_group;
    std::string groups;
};

std::atomic<bool> g_online{true};
// Guards g_settings. It is not recursive, so the getters must not be called while it is held.
std::mutex g_server_mutex;
server_settings g_settings;

// Adds the slash only where it is missing, but the segment every time: "host" and "host/" give the
// same result, while an address that is already complete would get the segment twice.
std::string completed_url(std::string url) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View", "customize_url");
    if (url.empty() || url.back() != '/') url += '/';
    url += KXA_SERVER_URL_SEGMENT;
    trace.print(4, "Final url is now %s", url.c_str());
    return url;
}

// Lets the traces tell whether a credential is set without writing its value.
const char* presence(const std::string& text) { return text.empty() ? "<empty>" : "<not empty>"; }

// Returns a copy made under the lock, so the caller's string stays valid when the settings are
// replaced. Two calls in a row may still see different sets.
std::string get(std::string server_settings::*field) {
    std::lock_guard<std::mutex> hold(g_server_mutex);
    return g_settings.*field;
}

}  // namespace

tbs_status_t KXAgent_Server::parse_server_info(TvXmlElem* elem, bool read_url, bool read_online) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_server_class, "parse_server_info");
    TvXmlElem* server = elem != nullptr ? elem->take_child("server") : nullptr;
    if (server == nullptr) {
        trace.print(4, "Error getting server node");
        return KXA_ST_BAD_SERVER_INFO;
    }
    if (read_online) {
        std::string online = server->get_attr("online");
        trace.print(4, "online = %s", online.c_str());
        // The comparison is exact, so "True" is refused. A missing or empty attribute keeps the
        // current state, and a refused value returns before any setting is touched.
        if (online == "true")
            g_online.store(true);
        else if (online == "false")
            g_online.store(false);
        else if (!online.empty())
            return KXA_ST_BAD_SERVER_INFO;
    }
    server_settings read;
    bool have_url = false;
    if (read_url) {
        if (TvXmlElem* url = server->take_child("server-url")) {
            read.url = completed_url(url->get_text());
            have_url = true;
        }
    }
    // Without a new address the one in force is traced. get_server_url takes the mutex itself, so
    // this has to stay ahead of the lock below.
    trace.print(2, "url = %s", (have_url ? read.url : get_server_url()).c_str());
    read.user = tv_xml_get_child_text(server, "username");
    read.domain = tv_xml_get_child_text(server, "domain");
    read.password = tv_xml_get_child_text(server, "password");
    read.proxy_user = tv_xml_get_child_text(server, "proxy-username");
    read.proxy_password = tv_xml_get_child_text(server, "proxy-password");
    read.proxy_host = tv_xml_get_child_text(server, "f-proxy-host");
    read.proxy_port = tv_xml_get_child_text(server, "f-proxy-port");
    read.primary_group = tv_xml_get_child_text(server, "tv-primary-group");
    read.groups = tv_xml_get_child_text(server, "tv-groups");
    trace.print(2, "user = %s", presence(read.user));
    trace.print(2, "domain = %s", read.domain.c_str());
    trace.print(2, "password = %s", presence(read.password));
    trace.print(2, "proxy creds = %s %s", presence(read.proxy_user), presence(read.proxy_password));
    trace.print(2, "proxy host and port = %s %s", read.proxy_host.c_str(), read.proxy_port.c_str());
    trace.print(2, "TV primary group = %s", read.primary_group.c_str());
    trace.print(2, "TV groups = %s", read.groups.c_str());

    std::lock_guard<std::mutex> hold(g_server_mutex);
    if (have_url) g_settings.url = std::move(read.url);
    // The address survives a document that brings none: it is copied into the new set before that
    // replaces the old one. The other fields are replaced whatever they hold, so they do not carry
    // over.
    read.url = g_settings.url;
    g_settings = std::move(read);
    return 0;
}

void KXAgent_Server::customize_url() {
    std::string url = get_server_url();
    std::string done = completed_url(url);
    std::lock_guard<std::mutex> hold(g_server_mutex);
    g_settings.url = std::move(done);
}

bool KXAgent_Server::is_valid() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_server_class, "is_valid");
    // Offline, no server is needed, so even empty settings pass.
    if (!is_online()) return true;
    server_settings s;
    {
        std::lock_guard<std::mutex> hold(g_server_mutex);
        // Copied in one go, so that all three conditions judge the same set even if another thread
        // installs a new one.
        s = g_settings;
    }
    bool server = !s.url.empty() && !s.user.empty() && !s.password.empty();
    // Both or neither: a host with a port passes, no host and no port passes, a host alone fails.
    // The proxy credentials follow the same rule, and the domain and groups are not checked.
    bool proxy = s.proxy_host.empty() == s.proxy_port.empty();
    bool proxy_creds = s.proxy_user.empty() == s.proxy_password.empty();
    trace.print(4, "proxy username = %s, proxy password = %s", presence(s.proxy_user), presence(s.proxy_password));
    trace.print(4, "proxy = %d, server = %d, r proxy = %d", proxy, server, proxy_creds);
    return server && proxy && proxy_creds;
}

bool KXAgent_Server::is_online() { return g_online.load(); }

void KXAgent_Server::set_online(bool online) { g_online.store(online); }

std::string KXAgent_Server::get_server_url() { return get(&server_settings::url); }

std::string KXAgent_Server::get_username() { return get(&server_settings::user); }

std::string KXAgent_Server::get_domain() { return get(&server_settings::domain); }

std::string KXAgent_Server::get_password() { return get(&server_settings::password); }

std::string KXAgent_Server::get_proxy_username() { return get(&server_settings::proxy_user); }

std::string KXAgent_Server::get_proxy_password() { return get(&server_settings::proxy_password); }

std::string KXAgent_Server::get_proxy_host() { return get(&server_settings::proxy_host); }

int KXAgent_Server::get_proxy_port() {
    // The temporary string lives until the call returns, so the pointer passed stays valid. The
    // port is kept as text and converted on each call, with 1 to 65535 as the range.
    return strutl_atoi_range(get(&server_settings::proxy_port).c_str(), 1, 65535, 0);
}

std::string KXAgent_Server::get_primary_group() { return get(&server_settings::primary_group); }

std::string KXAgent_Server::get_groups() { return get(&server_settings::groups); }
