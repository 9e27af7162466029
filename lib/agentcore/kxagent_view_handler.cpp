#include "lib/agentcore/kxagent_view_handler.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>

#include "lib/agentcore/kxagent_conn_handler.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_request_handler.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt.h"
#include "lib/ks/thread/tvthread.h"

namespace {

const char k_view_handler_class[] = "KXAgent_View_Handler";

std::atomic<KXAgent_View*> g_view{nullptr};
std::atomic<KXAgent_View_Handler*> g_handler{nullptr};
// Installed by a static initializer of the agent library, which may run
// before this file's: constinit, so that no later construction clears it.
constinit std::atomic<KXAgent_Startup_Requests*> g_startup{nullptr};
tvthread_mutex_t g_request_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);

}  // namespace

KXAgent_View_Handler::KXAgent_View_Handler(const std::string& location) : location_(location) {}

KXAgent_View_Handler* KXAgent_View_Handler::get_instance(const std::string& location) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_handler_class, "get_instance");
    KXAgent_View_Handler* handler = g_handler.load();
    if (handler == nullptr) {
        handler = new (std::nothrow) KXAgent_View_Handler(location);
        g_handler.store(handler);
        return handler;
    }
    if (handler->location_ != location) {
        trace.print(4, "Someone requested instance at wrong location %s, should be %s!", location.c_str(),
                    handler->location_.c_str());
        return nullptr;
    }
    return handler;
}

KXAgent_View_Handler::~KXAgent_View_Handler() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_handler_class, "~KXAgent_View_Handler");
    delete g_view.exchange(nullptr);
    KXAgent_View_Handler* self = this;
    g_handler.compare_exchange_strong(self, nullptr);
}

void KXAgent_View_Handler::set_view(KXAgent_View* view) {
    if (view != nullptr) {
        // Threads that started after the start-up read the pointer without a
        // lock: it is set once, before them, by the main thread. A process
        // without a recorded main thread (tests) skips that check.
        if (tvthread_attached_tid() != TVTHREAD_INVALID_TID) PFM_ASSERT(TVTHREAD_IS_MAIN_THREAD());
        PFM_ASSERT(g_view.load() == nullptr);
    }
    g_view.store(view);
}

KXAgent_View* KXAgent_View_Handler::get_view() {
    KXAgent_View* view = g_view.load();
    PFM_ASSERT(view != nullptr);
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_handler_class, "get_view");
    trace.print(4, "Returning view %p, view tag=%s", static_cast<void*>(view), view->get_server_tag().c_str());
    return view;
}

KXAgent_View* KXAgent_View_Handler::find_view() { return g_view.load(); }

KXAgent_Startup_Requests* KXAgent_View_Handler::set_startup_requests(KXAgent_Startup_Requests* requests) {
    return g_startup.exchange(requests);
}

tbs_status_t KXAgent_View_Handler::prepare_view() { return prepare_view(std::cin, std::cout); }

tbs_status_t KXAgent_View_Handler::prepare_view(std::istream& in, std::ostream& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_handler_class, "prepare_view");
    std::string text;
    read_request(in, text);
    KXAgent_Startup_Requests* requests = g_startup.load();
    if (requests == nullptr) {
        trace.print(1, "No start-up requests installed");
        send_response(out, std::string());
        return KXA_ST_INTERNAL;
    }
    tbs_status_t status = 0;
    std::string response;
    std::unique_ptr<KXAgent_Startup_Op> op = requests->create(text, location_, &status);
    if (op != nullptr) {
        // The start of an existing view is logged even when it fails; a new
        // view's log begins only once it exists.
        if (op->get_request_name() == "StartView") KXAgent_Log::set_should_log(true);
        status = op->process_request(response);
    } else {
        if (status == 0) status = KXA_ST_NO_OBJECT;
        response = requests->error_response(status, text);
    }
    if (status == 0) {
        // Read again before answering: a client told the view started must
        // not find the agent gone because the re-read failed afterwards.
        KXAgent_View* view = find_view();
        status = view != nullptr ? view->read_metadata_file(false) : KXA_ST_NO_VIEW;
        if (status != 0) {
            trace.print(1, "View metadata not readable after start: %d", status);
            response = requests->error_response(status, view != nullptr ? view->get_error_text() : std::string());
        }
    }
    if (status == 0) {
        // Nor must the agent answer that the view started and then end at
        // once because no client could reach it: the answer and the view log
        // say why.
        std::string why;
        status = kxa_check_listener(find_view(), &why);
        if (status != 0) {
            trace.print(1, "%s", why.c_str());
            KXAgent_Log::set_should_log(true);
            KXAgent_Log::get_instance(location_)->write_log(KXA_LOG_ERROR, "%s", why.c_str());
            response = requests->error_response(status, why);
        }
    }
    send_response(out, response);
    return status;
}

tbs_status_t KXAgent_View_Handler::run() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_handler_class, "run");
    KXAgent_TAVO_Socket_Owner* tavo = kxa_tavo_handler(true);
    std::unique_ptr<KXAgent_Conn_Handler_Base> conn(KXAgent_Conn_Handler_Base::create_conn_handler(find_view()));
    KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::get_instance();
    tbs_status_t status = 0;
    if (tavo == nullptr || conn == nullptr || manager == nullptr) {
        status = KXA_ST_NO_OBJECT;
    } else {
        status = manager->initialize();
    }
    bool conn_started = false;
    if (status == 0) {
        trace.print(4, "Starting TAVO listening");
        status = tavo->start_listening();
    }
    if (status != 0) {
        // The pool or the driver channel did not start: the view is of no use
        // to the driver, and the threads started so far must end.
        if (KXAgent_View* view = find_view()) view->cleanup();
        if (tavo != nullptr) tavo->stop_listening();
        if (manager != nullptr) {
            manager->end_agent(KXA_ST_SHUTTING_DOWN);
            manager->terminate();
        }
    } else if (int started = conn->start(); started != 0) {
        trace.print(1, "Unable to start connection handler thread: error %d", started);
        status = started;
    } else {
        conn_started = true;
        rt_run();
    }
    if (tavo != nullptr) tavo->stop_listening();
    if (conn_started) conn->join();
    return status;
}

void KXAgent_View_Handler::lock_request() {
    char method[80];
    snprintf(method, sizeof method, "lock_request %u",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&g_request_mutex)));
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_handler_class, method);
    tvthread_mutex_lock(&g_request_mutex);
}

void KXAgent_View_Handler::unlock_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_view_handler_class, "unlock_request");
    tvthread_mutex_unlock(&g_request_mutex);
}
