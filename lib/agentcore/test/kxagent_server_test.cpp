/*
 * Checks how the server element of a request becomes the connection settings, and when those
 * settings count as valid. The tests build a request with with_server, hand it to parse, and then
 * read the result through the static getters of KXAgent_Server. The settings belong to the
 * process, so they outlast a parse, and several tests use this to show what a later parse keeps or
 * resets. For the same reason, tests that look at initial values need a process in which nothing
 * has set them before. The last tests cover what the trace shows of passwords and parsing while
 * other threads read.
 */
#include "lib/agentcore/kxagent_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/xml/tv_xml_parser.h"

namespace {

// Parses a request and reads its server element.
tbs_status_t parse(const std::string& request, bool read_url, bool read_online) {
    // The document stays alive in doc until the return, so the root element is valid for the whole
    // call. The two flags are passed on unchanged and decide whether the URL and the online
    // attribute are read.
    TvXmlParser parser;
    std::unique_ptr<TvXmlDoc> doc = parser.parse_string(request);
    EXPECT_TRUE(doc && doc->get_root_elem()) << request;
    // EXPECT_TRUE records a failure but does not return, so this check keeps a null document or
    // root from being used; the -1 also fails callers that expect 0.
    if (!doc || !doc->get_root_elem()) return -1;
    return KXAgent_Server::parse_server_info(doc->get_root_elem(), read_url, read_online);
}

// The server element is placed below the root, next to a version, where parse_server_info looks
// for it.
std::string with_server(const std::string& server) {
    return "<StartView><version>1</version>" + server + "</StartView>";
}

// The values differ from one another, so a setting stored in the wrong place shows up. The text
// "3128" must occur just once, since the proxy port test finds and replaces it.
const char k_full[] =
    "<server online=\"true\">"
    "<server-url>https://cm.example.com:9443/ccm</server-url>"
    "<username>ann</username><domain>corp</domain><password>pw</password>"
    "<proxy-username>pu</proxy-username><proxy-password>pp</proxy-password>"
    "<f-proxy-host>proxy.example.com</f-proxy-host><f-proxy-port>3128</f-proxy-port>"
    "<tv-primary-group>dev</tv-primary-group><tv-groups>dev;qa</tv-groups>"
    "</server>";

// The agent starts online but without a URL or credentials, and so it starts invalid.
TEST(KXAgentServerTest, InitialSettings) {
    EXPECT_TRUE(KXAgent_Server::is_online());
    EXPECT_EQ("", KXAgent_Server::get_server_url());
    EXPECT_EQ(0, KXAgent_Server::get_proxy_port());
    EXPECT_FALSE(KXAgent_Server::is_valid());
}

TEST(KXAgentServerTest, ParsesEverySetting) {
    ASSERT_EQ(0, parse(with_server(k_full), true, true));
    EXPECT_TRUE(KXAgent_Server::is_online());
    // The parse does not store the URL as sent: it appends "/kesto" to it.
    EXPECT_EQ("https://cm.example.com:9443/ccm/kesto", KXAgent_Server::get_server_url());
    EXPECT_EQ("ann", KXAgent_Server::get_username());
    EXPECT_EQ("corp", KXAgent_Server::get_domain());
    EXPECT_EQ("pw", KXAgent_Server::get_password());
    EXPECT_EQ("pu", KXAgent_Server::get_proxy_username());
    EXPECT_EQ("pp", KXAgent_Server::get_proxy_password());
    EXPECT_EQ("proxy.example.com", KXAgent_Server::get_proxy_host());
    EXPECT_EQ(3128, KXAgent_Server::get_proxy_port());
    EXPECT_EQ("dev", KXAgent_Server::get_primary_group());
    EXPECT_EQ("dev;qa", KXAgent_Server::get_groups());
    EXPECT_TRUE(KXAgent_Server::is_valid());
}

// The proxy port as atoi reads it, and 0 (as for a text that is no number)
// when it is no port.
TEST(KXAgentServerTest, ProxyPortIsAPortOrZero) {
    const struct {
        const char* text;
        int port;
    } cases[] = {
        {"3128", 3128}, {"65535", 65535}, {"80x", 80},       {"http", 0},
        {"65536", 0},   {"-1", 0},        {"4294970424", 0},  // 3128 once cut to 32 bits
    };
    for (const auto& c : cases) {
        std::string server = k_full;
        // Only the four characters of the port are exchanged, so the rest of the element stays
        // complete and the port alone decides the result.
        server.replace(server.find("3128"), 4, c.text);
        // A port that can't be used does not fail the parse; it is stored as 0. For example,
        // "65536" is one above the highest port and gives status 0 and port 0.
        ASSERT_EQ(0, parse(with_server(server), true, true)) << c.text;
        EXPECT_EQ(c.port, KXAgent_Server::get_proxy_port()) << c.text;
    }
}

TEST(KXAgentServerTest, MissingServerElement) {
    // Known values are loaded first, so that the user name read after the failed parse shows
    // whether it changed anything.
    ASSERT_EQ(0, parse(with_server(k_full), true, true));
    // The username here is a child of the root and not of a server element, so it must not be
    // picked up.
    EXPECT_EQ(KXA_ST_BAD_SERVER_INFO, parse("<Connect><username>x</username></Connect>", true, true));
    EXPECT_EQ("ann", KXAgent_Server::get_username());
    EXPECT_EQ(KXA_ST_BAD_SERVER_INFO, KXAgent_Server::parse_server_info(nullptr, true, true));
}

TEST(KXAgentServerTest, OnlineAttribute) {
    // The rows depend on their order, because a row without the attribute, or with a rejected
    // value, keeps the flag of the row before. For example, "false" in the second row is still in
    // force in the third, and "TRUE" is refused while the "true" before it stays.
    struct {
        const char* attr;  // null: absent
        tbs_status_t status;
        bool online;
    } cases[] = {
        {nullptr, 0, true},  // absent: unchanged (true at start)
        {"false", 0, false},
        {nullptr, 0, false},
        {"", 0, false},
        {"true", 0, true},
        {"TRUE", KXA_ST_BAD_SERVER_INFO, true},
        {"false", 0, false},
        {"yes", KXA_ST_BAD_SERVER_INFO, false},
    };
    for (const auto& c : cases) {
        std::string attr = c.attr ? std::string(" online=\"") + c.attr + "\"" : "";
        EXPECT_EQ(c.status, parse(with_server("<server" + attr + "><username>u</username></server>"), false, true))
            << (c.attr ? c.attr : "absent");
        EXPECT_EQ(c.online, KXAgent_Server::is_online()) << (c.attr ? c.attr : "absent");
    }
}

TEST(KXAgentServerTest, BadOnlineValueReadsNothingElse) {
    ASSERT_EQ(0, parse(with_server(k_full), true, true));
    // The flag is checked before the children are stored, so a bad value leaves the earlier user
    // name in place.
    EXPECT_EQ(KXA_ST_BAD_SERVER_INFO,
              parse(with_server("<server online=\"maybe\"><username>other</username></server>"), true, true));
    EXPECT_EQ("ann", KXAgent_Server::get_username());
    // Not asked to read the flag: the value does not matter.
    EXPECT_EQ(0, parse(with_server("<server online=\"maybe\"><username>other</username></server>"), false, false));
    EXPECT_EQ("other", KXAgent_Server::get_username());
}

TEST(KXAgentServerTest, UrlCustomisation) {
    struct {
        const char* url;
        const char* result;
    } cases[] = {
        {"http://host:8080", "http://host:8080/kesto"},
        {"http://host:8080/base/", "http://host:8080/base/kesto"},
        {"https://h/a/b", "https://h/a/b/kesto"},
        {"", "/kesto"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(
            0, parse(with_server(std::string("<server><server-url>") + c.url + "</server-url></server>"), true, false));
        EXPECT_EQ(c.result, KXAgent_Server::get_server_url()) << c.url;
    }
    // Read URL off, or no server-url child: the URL stays.
    ASSERT_EQ(0, parse(with_server("<server><server-url>http://other</server-url></server>"), false, false));
    EXPECT_EQ("/kesto", KXAgent_Server::get_server_url());
    // Here the URL is asked for but the element has none; unlike the other settings, it then keeps
    // its value.
    ASSERT_EQ(0, parse(with_server("<server/>"), true, false));
    EXPECT_EQ("/kesto", KXAgent_Server::get_server_url());
    // customize_url does not look for a suffix that is already there, so each call adds another.
    // It must run once for each URL that is read.
    KXAgent_Server::customize_url();
    EXPECT_EQ("/kesto/kesto", KXAgent_Server::get_server_url());
}

TEST(KXAgentServerTest, AbsentChildrenResetSettings) {
    ASSERT_EQ(0, parse(with_server(k_full), true, true));
    // Only the user name is given, so the password, domain, proxy and groups must not survive from
    // the full request. The URL does, as it is not read here.
    ASSERT_EQ(0, parse(with_server("<server><username>bob</username></server>"), false, false));
    EXPECT_EQ("bob", KXAgent_Server::get_username());
    EXPECT_EQ("", KXAgent_Server::get_password());
    EXPECT_EQ("", KXAgent_Server::get_domain());
    EXPECT_EQ("", KXAgent_Server::get_proxy_host());
    EXPECT_EQ(0, KXAgent_Server::get_proxy_port());
    EXPECT_EQ("", KXAgent_Server::get_groups());
    EXPECT_EQ("https://cm.example.com:9443/ccm/kesto", KXAgent_Server::get_server_url());
}

// Offline settings are valid whatever else is missing. Online ones need a URL, a user name and a
// password; proxy host and port must be given together or not at all, and so must proxy user name
// and password.
TEST(KXAgentServerTest, Validity) {
    struct {
        const char* name;
        bool online;
        const char* children;
        bool valid;
    } cases[] = {
        {"offline, nothing set", false, "", true},
        {"complete", true, "<server-url>u</server-url><username>a</username><password>p</password>", true},
        {"no password", true, "<server-url>u</server-url><username>a</username>", false},
        {"no user", true, "<server-url>u</server-url><password>p</password>", false},
        {"proxy host without port", true,
         "<server-url>u</server-url><username>a</username><password>p</password><f-proxy-host>h</f-proxy-host>", false},
        {"proxy port without host", true,
         "<server-url>u</server-url><username>a</username><password>p</password><f-proxy-port>1</f-proxy-port>", false},
        {"proxy host and port", true,
         "<server-url>u</server-url><username>a</username><password>p</password><f-proxy-host>h</f-proxy-host>"
         "<f-proxy-port>1</f-proxy-port>",
         true},
        {"proxy user without password", true,
         "<server-url>u</server-url><username>a</username><password>p</password>"
         "<proxy-username>x</proxy-username>",
         false},
        {"proxy password without user", true,
         "<server-url>u</server-url><username>a</username><password>p</password>"
         "<proxy-password>x</proxy-password>",
         false},
        {"proxy credentials", true,
         "<server-url>u</server-url><username>a</username><password>p</password>"
         "<proxy-username>x</proxy-username><proxy-password>y</proxy-password>",
         true},
    };
    for (const auto& c : cases) {
        // Each online row brings its own URL, since a URL is not reset by a parse; the other
        // settings a row leaves out are cleared, so rows do not affect each other through them.
        std::string request = with_server(std::string("<server online=\"") + (c.online ? "true" : "false") + "\">" +
                                          c.children + "</server>");
        ASSERT_EQ(0, parse(request, true, true)) << c.name;
        EXPECT_EQ(c.valid, KXAgent_Server::is_valid()) << c.name;
    }
}

TEST(KXAgentServerTest, OnlineWithoutUrlIsInvalid) {
    ASSERT_EQ(0, parse(with_server("<server><username>a</username><password>p</password></server>"), true, true));
    // This holds only if nothing in the process has set a URL before, because an element without
    // server-url leaves the stored one alone.
    EXPECT_EQ("", KXAgent_Server::get_server_url());
    EXPECT_FALSE(KXAgent_Server::is_valid());
    // Validity is worked out from the current flag, so going offline is enough to make the same
    // settings valid without another parse.
    KXAgent_Server::set_online(false);
    EXPECT_TRUE(KXAgent_Server::is_valid());
}

TEST(KXAgentServerTest, PasswordsAreNotTraced) {
    kxagent_testing::TempHome home;
    // Tracing has to be set up before the parse, whose own trace lines are what this test reads.
    KXAgent_Trace::set_trace("KXAGENT", 5);
    KXAgent_Trace::set_trace_file("u", 1);
    ASSERT_EQ(0, parse(with_server("<server online=\"true\"><server-url>http://h</server-url><username>ann</username>"
                                   "<password>S3cr3t!</password><proxy-username>pu</proxy-username>"
                                   "<proxy-password>S3cr3t!</proxy-password></server>"),
                       true, true));
    std::string trace = kxagent_testing::read_file(KXAgent_Trace::get_trace_path());
    // These searches prove that the settings were traced, so the last check can't pass merely
    // because the trace is empty.
    EXPECT_NE(std::string::npos, trace.find("password = <not empty>"));
    EXPECT_NE(std::string::npos, trace.find("proxy creds = <not empty> <not empty>"));
    EXPECT_NE(std::string::npos, trace.find("url = http://h/kesto"));
    EXPECT_EQ(std::string::npos, trace.find("S3cr3t!"));
}

TEST(KXAgentServerTest, ConnectWhileOthersRead) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&stop] {
            while (!stop.load()) {
                std::string user = KXAgent_Server::get_username();
                // Each writer stores one fixed name, so any other text would be a value read
                // halfway through a change. Empty is allowed because a reader may run before the
                // first parse is done.
                EXPECT_TRUE(user.empty() || user == "u0" || user == "u1" || user == "u2" || user == "u3") << user;
                // The results are ignored, as they depend on timing; the calls are there to read
                // several settings while they change.
                KXAgent_Server::is_valid();
                KXAgent_Server::get_server_url();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w] {
            std::string request =
                with_server("<server><username>u" + std::to_string(w) + "</username><password>p</password></server>");
            // The four writers make 200 parses in all, each with its own parser and document, so
            // the settings are all they share.
            for (int i = 0; i < 50; ++i) EXPECT_EQ(0, parse(request, false, false));
        });
    }
    // The writers are joined before stop is set, so the readers keep reading until the last parse
    // is over.
    for (auto& t : writers) t.join();
    stop.store(true);
    for (auto& t : readers) t.join();
}

}  // namespace
