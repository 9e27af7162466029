// Every place the programs open or make at a path another local user could
// make first, made foreign in each way it can be: another owner (only root
// can make one), write bits for others, a link. Each is refused: the call
// fails, nothing reaches the place, and where the road has a message for the
// user, the message names the place. Places shared by design (the host's
// logs, which every user appends to) refuse only a link; the private
// shared-memory area, which only a user other than root opens, has its own
// test beside it (lib/nt).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_conn_handler.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ks/sys/clp.h"
#include "lib/ks/sys/testing/ks_sys_testing.h"
#include "lib/nt/ntregy.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "platform/device.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "tools/tavod/tavod_harness.h"

namespace {

// As the client pipes name a view: a name of the pipes' characters.
constexpr char k_uuid[] = "5f0c2a9e-7d41-4b6a-9c3e-2b8d1f6a0e47";

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// An environment variable set for a scope.
class scoped_env {
public:
    scoped_env(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~scoped_env() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

enum class form { other_owner, others_write, link };

const char* form_name(form f) {
    switch (f) {
    case form::other_owner: return "another user's";
    case form::others_write: return "writable by others";
    case form::link: return "a link to the user's own";
    }
    return "";
}

// Makes the place at path (made as the user's own) foreign.
void make_foreign(const std::string& path, form f) {
    switch (f) {
    case form::other_owner: ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path; break;
    case form::others_write:
        ASSERT_EQ(chmod(path.c_str(), std::filesystem::is_directory(path) ? 0777 : 0666), 0) << path;
        break;
    case form::link:
        std::filesystem::rename(path, path + ".real");
        std::filesystem::create_symlink(path + ".real", path);
        break;
    }
}

// What a road made of a foreign place: whether it went on as if the place
// were the user's, and the message it gave.
struct outcome {
    bool taken;
    std::string message;
};

struct place_case {
    const char* place;      // what the place is
    const char* opened_by;  // the program or layer that opens it
    bool directory;
    bool shared;   // shared by design: only a link is refused
    bool named;    // the road has a message for the user, which must name the place
    bool control;  // the road is tried on the user's own place too (not for a driver, which would serve on)
    // Makes the place as the user's own below base and returns its path;
    // env holds the variables the road reads.
    std::function<std::string(const std::string& base, std::vector<std::unique_ptr<scoped_env>>* env)> make;
    std::function<outcome(const std::string& place)> use;
};

std::string make_dir(const std::string& path) {
    std::filesystem::create_directories(path);
    chmod(path.c_str(), 0700);
    return path;
}

// A view of the test's, installed while a road needs one.
struct test_view {
    std::unique_ptr<KXAgent_View> view;
    explicit test_view(const std::string& cache) {
        view.reset(KXAgent_View::new_from_fields("/nowhere", cache, k_uuid, "tag", "unix", "snapshot", false));
        KXAgent_View_Handler::set_view(view.get());
    }
    ~test_view() { KXAgent_View_Handler::set_view(nullptr); }
};

std::vector<place_case> cases() {
    return {
        {"the client pipes' directory", "kesto_agent", true, false, true, true,
         [](const std::string& base, auto* env) {
             env->push_back(std::make_unique<scoped_env>("ORVEL_PIPE_DIR", base + "/pipes"));
             return make_dir(base + "/pipes");
         },
         [](const std::string&) {
             test_view v("/nowhere");
             std::string message;
             const bool taken = kxa_check_listener(v.view.get(), &message) == 0;
             return outcome{taken, message};
         }},
        {"the driver's device directory", "kesto_agent, tavo_agent", true, false, false, true,
         [](const std::string& base, auto* env) {
             env->push_back(std::make_unique<scoped_env>("TAVO_DEVICE_DIR", base + "/tavo"));
             return make_dir(base + "/tavo");
         },
         [](const std::string&) {
             HANDLE h = CreateDeviceFileA("\\\\.\\tavo_specdev", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             const bool taken = h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED;
             if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
             return outcome{taken, ""};
         }},
        {"the driver's device directory", "tavod", true, false, true, false,
         [](const std::string& base, auto* env) {
             env->push_back(std::make_unique<scoped_env>("TAVO_DEVICE_DIR", base + "/tavo"));
             return make_dir(base + "/tavo");
         },
         [](const std::string&) {
             // A driver that took the directory would serve on: it is ended.
             tavod_harness::run_result r =
                 tavod_harness::run("tavod", {"--parent", std::to_string(getpid())}, "", std::chrono::seconds(20));
             return outcome{r.status == 0, r.err};
         }},
        {"the driver's device directory", "tavoctl", true, false, true, true,
         [](const std::string& base, auto* env) {
             env->push_back(std::make_unique<scoped_env>("TAVO_DEVICE_DIR", base + "/tavo"));
             return make_dir(base + "/tavo");
         },
         [](const std::string&) {
             tavod_harness::run_result r = tavod_harness::run("tavoctl", {"dump"});
             // No driver runs there: only a check of the directory names it.
             return outcome{r.err.find("refused") == std::string::npos, r.err};
         }},
        {"the cleartext cache directory", "kesto_agent (MkView)", true, false, true, true,
         [](const std::string& base, auto*) { return make_dir(base + "/cache"); },
         [](const std::string& place) {
             test_view v(place);
             const bool taken = v.view->validate_create_cache_dir() == 0;
             return outcome{taken, v.view->get_error_text()};
         }},
        {"a directory of the cleartext cache", "kesto_agent (fetch, adopt)", true, false, true, true,
         [](const std::string& base, auto*) {
             make_dir(base + "/cache/.c");
             spit(base + "/private", "the user's version");
             return base + "/cache/.c";
         },
         [](const std::string& place) {
             const std::string root = place.substr(0, place.size() - strlen("/.c"));
             test_view v(root);
             tbs_uuid_t replica{};
             tbs_oid_t oid{};
             tbs_dstr_to_uuid("00112233445566778899aabbccddeeff", &replica);
             tbs_dstr_to_oid("0123456789abcdef0123456789abcdef", &oid);
             KXAgent_Cleartext fetcher(replica, oid, root, nullptr);
             const bool taken = fetcher.adopt(root.substr(0, root.size() - strlen("/cache")) + "/private") == 0;
             return outcome{taken, fetcher.get_error_text()};
         }},
        {"the trace directory $HOME/kxagent_trace", "kesto_agent", true, false, true, true,
         [](const std::string& base, auto* env) {
             env->push_back(std::make_unique<scoped_env>("HOME", base));
             return make_dir(base + "/kxagent_trace");
         },
         [](const std::string& place) {
             testing::internal::CaptureStderr();
             KXAgent_Trace::set_trace_file("someone", 4711);
             KXAgent_Trace::open_trace_file();
             KXAgent_Trace::close_trace_file();
             const std::string said = testing::internal::GetCapturedStderr();
             std::error_code ec;
             const bool taken = !std::filesystem::is_empty(place, ec) || !KXAgent_Trace::get_trace_path().empty();
             return outcome{taken, said};
         }},
        {"the user's registry hive", "every program", false, false, true, true,
         [](const std::string& base, auto* env) {
             env->push_back(std::make_unique<scoped_env>("ORVEL_REGISTRY_DIR", make_dir(base + "/registry")));
             HKEY key = nullptr;
             DWORD disposition = 0;
             RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Orvel", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             &disposition);
             DWORD one = 1;
             RegSetValueExA(key, "Planted", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof(one));
             RegCloseKey(key);
             return base + "/registry/HKCU.reg";
         },
         [](const std::string&) {
             static std::string said;
             said.clear();
             registry_set_trace_sink([](const char* text) { said += std::string(text) + "\n"; });
             HKEY key = nullptr;
             bool taken = RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Orvel", 0, KEY_READ, &key) == ERROR_SUCCESS;
             if (taken) {
                 DWORD value = 0;
                 DWORD size = sizeof(value);
                 taken = RegQueryValueExA(key, "Planted", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
                         ERROR_SUCCESS;
                 RegCloseKey(key);
             }
             registry_set_trace_sink(nullptr);
             return outcome{taken, said};
         }},
        {"the event log <host data>/log/events.log", "every program", false, true, false, true,
         [](const std::string& base, auto*) {
             spit(base + "/events.log", "");
             chmod((base + "/events.log").c_str(), 0600);
             return base + "/events.log";
         },
         [](const std::string& place) {
             eventlog_set_file(place.c_str());
             HANDLE source = RegisterEventSourceA(nullptr, "foreign_places_test");
             if (source != nullptr) {
                 const char* text = "an event";
                 ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, &text, nullptr);
                 DeregisterEventSource(source);
             }
             eventlog_set_file(nullptr);
             std::error_code ec;
             return outcome{source != nullptr || std::filesystem::file_size(place, ec) != 0, ""};
         }},
        {"the command history <host data>/log/torvane_history", "every program", false, true, false, true,
         [](const std::string& base, auto* env) {
             make_dir(base + "/registry");
             env->push_back(std::make_unique<scoped_env>("ORVEL_REGISTRY_DIR", base + "/registry"));
             make_dir(base + "/var/log");
             make_dir(base + "/var/config");
             spit(base + "/var/config/collect_history", "");
             ntregy_set_param(NTREGY_PARAM_HOST_DATA, base.c_str(), nullptr);
             ks_product_forget_for_test();
             spit(base + "/var/log/torvane_history", "");
             return base + "/var/log/torvane_history";
         },
         [](const std::string& place) {
             char arg[] = "x";
             char* argv[] = {arg, nullptr};
             clp_log_cl_args("foreign_places_test", 1, argv);
             std::error_code ec;
             const bool taken = std::filesystem::file_size(place, ec) != 0;
             ks_product_forget_for_test();
             return outcome{taken, ""};
         }},
    };
}

// Runs the road of c on a place of c's made below a temporary directory,
// made foreign by f unless f is empty.
void try_place(const place_case& c, std::optional<form> f) {
    char pattern[] = "/tmp/foreign-places-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    {
        std::vector<std::unique_ptr<scoped_env>> env;
        const std::string place = c.make(base, &env);
        if (!f) {
            // The user's own place is taken: the road is one that works.
            const outcome o = c.use(place);
            EXPECT_TRUE(o.taken) << o.message;
        } else {
            make_foreign(place, *f);
            const bool file_link = *f == form::link && !c.directory;
            const std::string target = file_link ? slurp(place + ".real") : "";
            const outcome o = c.use(place);
            EXPECT_FALSE(o.taken) << o.message;
            if (c.named) EXPECT_NE(o.message.find(place), std::string::npos) << o.message;
            if (file_link) EXPECT_EQ(slurp(place + ".real"), target) << "the link's target was written";
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

TEST(ForeignPlaces, EachPlaceAnotherUserCouldMakeFirstIsRefused) {
    const bool root = geteuid() == 0;
    for (const place_case& c : cases()) {
        if (c.control) {
            SCOPED_TRACE(std::string(c.place) + " (" + c.opened_by + "), the user's own");
            try_place(c, std::nullopt);
        }
        for (form f : {form::other_owner, form::others_write, form::link}) {
            if ((f == form::other_owner && !root) || (c.shared && f != form::link)) continue;
            SCOPED_TRACE(std::string(c.place) + " (" + c.opened_by + "), " + form_name(f));
            try_place(c, f);
        }
    }
}

}  // namespace
