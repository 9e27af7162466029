// The entry of kesto_agent and everything around it.
#include "agent/kxagent_startup.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ks/msg/i18n.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/qclient_session.h"
#include "lib/tavo/tavo_ioctl.h"
#include "lib/tavo/tbs_product.h"
#include "lib/nt/ntsysutl.h"
#include "lib/xml/tv_xml_msg.h"

// Printed after the program's path, which names the program already.
const char KXA_USAGE[] = "<view_storage_location> [-help] [-trace_level 0-5] [-trace_subsystem KXAGENT:KXACLIENT]\n";

namespace {

const char k_startup_class[] = "kesto_agent";
const char k_version[] = "8.0.1.8";
const char k_program_date[] = "Fri Oct 13 22:38:26 2017";
const char k_library_date[] = "Fri Oct 13 22:37:51 2017";

// The storage location, once the command line named it; read by the signal
// and exit handlers on other threads.
std::atomic<const std::string*> g_storage{nullptr};
std::atomic<KXAgent_View_Handler*> g_view_handler{nullptr};
std::atomic<bool> g_cleanup_required{true};
// A write of the view database did not reach the disk.
std::atomic<bool> g_writes_lost{false};

// Messages printed before the trace is set up.
enum { HELD_INFO, HELD_WARN, HELD_ERROR, HELD_UNKNOWN, HELD_LISTS };
std::mutex g_held_mutex;
std::vector<std::string> g_held[HELD_LISTS];

void hold(int list, const char* text) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    g_held[list].emplace_back(text != nullptr ? text : "");
}

void log_or_hold(void* user, int list, int type, const char* text) {
    if (user == nullptr) {
        hold(list, text);
        return;
    }
    static_cast<KXAgent_Log*>(user)->write_log(type, "%s", text);
}

void info_proc(void* user, const char* text) { log_or_hold(user, HELD_INFO, KXA_LOG_INFO, text); }
void warn_proc(void* user, const char* text) { log_or_hold(user, HELD_WARN, KXA_LOG_WARN, text); }
void error_proc(void* user, const char* text) { log_or_hold(user, HELD_ERROR, KXA_LOG_ERROR, text); }

void trace_proc(void* user, const char* text) {
    if (user == nullptr) {
        hold(HELD_UNKNOWN, text);
        return;
    }
    KXAgent_Trace::write_raw(text);
}

// The view log when the storage location is known, else null.
KXAgent_Log* view_log() {
    const std::string* storage = g_storage.load();
    return storage != nullptr ? KXAgent_Log::get_instance(*storage) : nullptr;
}

bool cleanup_needed() {
    // Before this process held the view lock, the server tag it knows may be
    // a live agent's: unregistering it would take that agent's view away.
    return g_cleanup_required.load() && KXAgent_View::lock_taken();
}

// Standard input and output carry the framed start-up request and response.
// There is no text mode to leave here; what can fail is a descriptor that is
// not open.
bool set_binary_mode(int fd) { return fcntl(fd, F_GETFL) != -1; }

void on_hangup(int) { hidden_window_post_end_session(); }

void print_version_all() {
    kesto_agent_version();
    ks_print_version();
    tbs_version_banner();
    tavo_version_banner();
    i18n_version_banner();
    kesto_xdr_version_banner();
    remote_client_print_banner();
    libkesto_agent_db_version();
    libkesto_agent_ns_print_banner();
    tv_xml_print_version();
    liborvelkxagent_version();
}

void set_trace_from(int level, const std::string& list) {
    KXAgent_Trace::set_trace(list.c_str(), level);
    KXAgent_Trace::set_trace_file(KXAgent_Util::get_user_short_name().c_str(), static_cast<int>(getpid()));
}

}  // namespace

// ---- Version lines ---------------------------------------------------------------------

void kesto_agent_version() { imsg_print_version_line("kesto_agent", k_version, k_program_date); }
void kesto_agent_version(char* buf) { imsg_sprint_version_line(buf, "kesto_agent", k_version, k_program_date); }
void liborvelkxagent_version() { imsg_print_version_line("liborvelkxagent", k_version, k_library_date); }
void liborvelkxagent_version(char* buf) { imsg_sprint_version_line(buf, "liborvelkxagent", k_version, k_library_date); }

// ---- Command line ----------------------------------------------------------------------

KXAgent_Command_Line kxa_parse_command_line(int argc, const char* const* argv) {
    KXAgent_Command_Line line;
    if (argc < 2) {
        line.command = KXAgent_Command::no_argument;
        return line;
    }
    const char* first = argv[1];
    if (strcasecmp(first, "-Ver") == 0 || strcasecmp(first, "-Version") == 0) {
        line.command = KXAgent_Command::version;
        return line;
    }
    if (strcasecmp(first, "-VerAll") == 0) {
        line.command = KXAgent_Command::version_all;
        return line;
    }
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-help") {
            help = true;
        } else if (arg == "-trace_level" || arg == "-trace_subsystem") {
            if (i + 1 >= argc) {
                line.command = KXAgent_Command::usage_error;
                return line;
            }
            const char* value = argv[++i];
            if (arg == "-trace_level")
                line.trace_level = strutl_atoi_range(value, INT_MIN, INT_MAX, 0);
            else
                line.trace_subsystem = value;
        } else if (i == 1) {
            line.storage = arg;
        } else {
            line.command = KXAgent_Command::usage_error;
            return line;
        }
    }
    if (help)
        line.command = KXAgent_Command::help;
    else if (line.storage.empty())
        line.command = KXAgent_Command::usage_error;
    return line;
}

// ---- Output procedures -----------------------------------------------------------------

void kxa_install_output_procs(void* view_log) {
    const imsg_output_proc_t procs[IMSG_KIND_COUNT] = {
        info_proc,
        info_proc,
        info_proc,
        info_proc,
        warn_proc,
        warn_proc,
        error_proc,
        error_proc,
        trace_proc,
        trace_proc,
        imsg_append_proc_suppress,
    };
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, view_log);
}

void kxa_trace_pending_messages() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_startup_class, "kxa_trace_pending_messages");
    static const char* const k_formats[HELD_LISTS] = {"INFO: %s", "WARN: %s", "ERROR: %s", "UNKNOWN: %s"};
    std::vector<std::string> lists[HELD_LISTS];
    {
        std::lock_guard<std::mutex> guard(g_held_mutex);
        for (int i = 0; i < HELD_LISTS; ++i) lists[i].swap(g_held[i]);
    }
    for (int i = 0; i < HELD_LISTS; ++i) {
        for (const std::string& text : lists[i]) trace.print(1, k_formats[i], text.c_str());
    }
}

std::vector<std::string> kxa_held_messages(int list) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    return list >= 0 && list < HELD_LISTS ? g_held[list] : std::vector<std::string>();
}

// ---- Clean-up and exit -----------------------------------------------------------------

void do_cleanup(int status, bool delete_handler) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_startup_class, "do_cleanup");
    trace.print(4, "Status = %d", status);
    const std::string* storage = g_storage.load();
    KXAgent_View_Handler* handler = g_view_handler.load();
    // On a signal the served view stays in use by pool and driver threads:
    // a view object of our own unregisters by the same server tag without
    // touching it.
    KXAgent_View* view = handler != nullptr && delete_handler ? KXAgent_View_Handler::find_view() : nullptr;
    std::unique_ptr<KXAgent_View> own;
    if (view == nullptr && storage != nullptr) {
        own.reset(KXAgent_View::new_from_storage(*storage));
        view = own.get();
    }
    if (view != nullptr) view->cleanup();
    if (!delete_handler) return;
    if (handler != nullptr) {
        trace.print(4, "Deleting view handler");
        g_view_handler.store(nullptr);
        delete handler;
    }
    own.reset();
    QClient_Session::get_session()->flush_curl_handles();
    curl_global_cleanup();
}

namespace {

// After the last record of the agent that served the view, the view log
// gives back the room it kept for outcomes; another agent's start on the
// view keeps it again.
void give_back_view_log_room(KXAgent_Log* log) {
    if (KXAgent_View::lock_taken()) (void)log->give_back_room();
}

}  // namespace

void kxa_end_after_lost_writes() {
    g_writes_lost.store(true);
    // EndView's end without the unmounts: the loop, the connection handler
    // and the pool end, each thread once its current work is done, so that
    // the request that met the refusal is answered, and an update, its
    // transfer cut, writes its trailer; what is queued is answered with
    // 1022. The database stays 'm': the next start repairs it. During the
    // start the manager is not made yet: it is made here, ending, so that
    // the end is kept until the view runs (the start fails first).
    KXAgent_Thread_Manager_Base::get_instance()->end_agent(TBS_ST_VIEWDB_NEEDS_RECOVERY);
}

tbs_status_t kxa_lost_writes_status() { return g_writes_lost.load() ? TBS_ST_VIEWDB_NEEDS_RECOVERY : 0; }

void kesto_agent_destroy(int status) {
    if (KXAgent_Log* log = view_log()) {
        if (cleanup_needed()) do_cleanup(0, false);
        log->write_log(KXA_LOG_WARN, _kxa_bin_bin_msg_table_adr(), KXA_BIN_INTERRUPTED);
        give_back_view_log_room(log);
    }
    _exit(status);
}

void kesto_agent_on_exit(int status, void*) {
    if (KXAgent_Log* log = view_log()) {
        if (cleanup_needed()) do_cleanup(status);
        log->write_log(KXA_LOG_INFO, _kxa_bin_bin_msg_table_adr(), KXA_BIN_EXITING, status);
        give_back_view_log_room(log);
    }
}

// ---- Hidden window ---------------------------------------------------------------------

LRESULT window_msg(HWND window, unsigned message, WPARAM wparam, LPARAM lparam) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_startup_class, "window_msg");
    trace.print(3, "window message %u", message);
    if (message == WM_QUERYENDSESSION) return 0;
    if (message == WM_ENDSESSION) kesto_agent_destroy(2);
    return DefWindowProcA(window, message, wparam, lparam);
}

void* shutdown_thread(void*) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_startup_class, "shutdown_thread");
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = window_msg;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszMenuName = "kxagent_menu";
    window_class.lpszClassName = "kxagent_win_class";
    char text[512];
    if (RegisterClassA(&window_class) == 0) {
        trace.print(1, "RegisterClass failed: %s", nt_error_text(GetLastError(), NT_ERRTEXT_ANY, sizeof text, text));
        return nullptr;
    }
    HWND window = CreateWindowExA(0, "kxagent_win_class", nullptr, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr) {
        trace.print(1, "CreateWindowEx failed: %s", nt_error_text(GetLastError(), NT_ERRTEXT_ANY, sizeof text, text));
        return nullptr;
    }
    MSG msg{};
    while (GetMessageA(&msg, window, 0, 0) > 0) DispatchMessageA(&msg);
    return nullptr;
}

// ---- The program -----------------------------------------------------------------------

int kesto_agent_main(int argc, char** argv) {
    const KXAgent_Command_Line line = kxa_parse_command_line(argc, argv);
    if (line.command == KXAgent_Command::version || line.command == KXAgent_Command::version_all) {
        if (line.command == KXAgent_Command::version)
            kesto_agent_version();
        else
            print_version_all();
        return 0;
    }
    kxa_install_output_procs(nullptr);
    ks_system_init();
    setlocale(LC_ALL, "");
    pfm_signal(SIGTERM, kesto_agent_destroy);
    pfm_signal(SIGINT, kesto_agent_destroy);
    // The end of the session: the hidden window hears of it from SIGHUP.
    pfm_signal(SIGHUP, on_hangup);
    pfm_on_exit(kesto_agent_on_exit, nullptr);
    if (!set_binary_mode(STDIN_FILENO) || !set_binary_mode(STDOUT_FILENO)) pfm_exit(2);

    const char* program = argc > 0 ? argv[0] : "kesto_agent";
    if (!line.storage.empty()) g_storage.store(new std::string(line.storage));
    switch (line.command) {
    case KXAgent_Command::no_argument:
        printf("Usage: %s %s\n", program, KXA_USAGE);
        fflush(stdout);
        pfm_exit(1);
        break;
    case KXAgent_Command::usage_error:
        printf("usage error\nusage: %s %s\n", program, KXA_USAGE);
        fflush(stdout);
        pfm_exit(1);
        break;
    case KXAgent_Command::help:
        printf("%s %s\n", program, KXA_USAGE);
        fflush(stdout);
        pfm_exit(0);
        break;
    default: break;
    }
    const std::string& storage = line.storage;

    KXAgent_Trace trace(KXA_TRACE_AGENT, k_startup_class, "main");
    KXAgent_Log* log = KXAgent_Log::get_instance(storage);
    if (line.trace_level > 0) set_trace_from(line.trace_level, line.trace_subsystem);
    kxa_install_output_procs(log);
    KXAgent_Config* config = KXAgent_Config::getInstance();
    if (!KXAgent_Trace::is_trace_set()) {
        const int level = config->get_trace_level();
        if (level > 0) set_trace_from(level, config->find("kestoTraceSubsystem"));
    }
    kxa_trace_pending_messages();

    trace.print(2, "Creating view handler for location %s", storage.c_str());
    KXAgent_View_Handler* handler = KXAgent_View_Handler::get_instance(storage);
    if (handler == nullptr) pfm_exit(2);
    g_view_handler.store(handler);
    tvthread_t window_thread;
    (void)tvthread_create(&window_thread, nullptr, shutdown_thread, nullptr);
    kxa_db_set_lost_writes_proc(kxa_end_after_lost_writes);

    trace.print(2, "Status before prepare view %d", 0);
    tbs_status_t status = handler->prepare_view();
    trace.print(2, "Status after prepare view %d", status);
    int exit_status = 0;
    if (status != 0) {
        exit_status = kxa_lost_writes_status() != 0 ? 4 : 2;
    } else {
        KXAgent_Log::set_should_log(true);
        log->write_log(KXA_LOG_INFO, _kxa_bin_bin_msg_table_adr(), KXA_BIN_USING_VIEW, storage.c_str(),
                       sysutl_myhostname());
        status = handler->run();
        if (status == 0) status = kxa_lost_writes_status();
        trace.print(2, "Exit status from run %d", status);
        if (status != 0) exit_status = 4;
    }
    if (status == KXA_ST_VIEW_LOCKED || status == KXA_ST_VIEW_EXISTS) {
        g_cleanup_required.store(false);
        trace.print(2, "cleanup not required ");
    }
    if (KXAgent_View_Handler* current = g_view_handler.exchange(nullptr)) delete current;
    log->write_log(status == 0 ? KXA_LOG_INFO : KXA_LOG_ERROR, _kxa_bin_bin_msg_table_adr(), KXA_BIN_EXITING, status);
    pfm_exit(exit_status);
    return exit_status;
}
