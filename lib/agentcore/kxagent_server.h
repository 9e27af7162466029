// How the agent reaches the remote server, for the whole process: online or
// offline, the server URL, the user's credentials, the proxy settings and
// the user's groups, read from the "server" element of a start-up, login or
// "Connect" request.
//
// "Connect" requests rewrite the settings on pool threads while others read
// them: every setting is written and read under one lock, and the accessors
// return copies. The online flag is atomic.
#pragma once

#include <string>

#include "lib/tbs/tbs_status.h"

class TvXmlElem;

class KXAgent_Server {
public:
    KXAgent_Server() = delete;

    // Reads the "server" child of elem (taken from it): 0;
    // KXA_ST_BAD_SERVER_INFO when there is none or its "online" attribute is
    // neither "true" nor "false" (nothing is changed then). read_url: the
    // "server-url" child replaces the URL, completed by customize_url;
    // read_online: the "online" attribute sets the flag (absent or empty:
    // unchanged). Every other setting becomes its child's text, empty when the
    // child is absent.
    static tbs_status_t parse_server_info(TvXmlElem* elem, bool read_url, bool read_online);
    // Completes the stored URL: "/" unless it ends in one, then "kesto".
    static void customize_url();
    // Offline; or URL, user and password all set, proxy host and port both
    // set or both empty, proxy user and password both set or both empty.
    static bool is_valid();

    static bool is_online();
    static void set_online(bool online);
    static std::string get_server_url();
    static std::string get_username();
    static std::string get_domain();
    static std::string get_password();
    static std::string get_proxy_username();
    static std::string get_proxy_password();
    static std::string get_proxy_host();
    // The proxy port text as atoi reads it.
    static int get_proxy_port();
    static std::string get_primary_group();
    static std::string get_groups();
};

// The path segment that customize_url appends.
inline constexpr const char KXA_SERVER_URL_SEGMENT[] = "kesto";
