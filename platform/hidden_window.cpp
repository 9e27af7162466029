/*
 * Keeps windows, their classes and their messages in one process-wide record, with a mutex and one
 * condition variable shared by pumps and senders. A posted message waits in a queue until
 * GetMessageA on the owning thread returns it, and DispatchMessageA then runs the window
 * procedure. A message sent from another thread is run inside GetMessageA itself, and its result
 * goes back through a shared reply that wakes the sender. Window procedures are called with the
 * mutex released, because they may call back into these functions.
 */
#include "platform/hidden_window.h"

#include <strings.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A message sent from another thread: the sender waits for the answer.
struct Sent_Reply {
    // Guarded by the system's mutex; the sender's wait tests it, so the result must be set before
    // the mutex is released.
    bool done = false;
    LRESULT result = 0;
};

struct Queued {
    MSG msg;
    std::shared_ptr<Sent_Reply> reply;  // set for a sent message
};

// The procedure is copied from the class at creation, and the owner is the creating thread, whose
// pump alone takes the window's messages.
struct Window {
    WNDPROC proc;
    std::thread::id owner;
    std::string class_name;
};

// Orders names without regard to case, so "Main" and "MAIN" are one key in the class map.
struct Class_Less {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// All windows, classes and queued messages of the process, under one mutex;
// the condition wakes pumps and the senders waiting for an answer.
struct Window_System {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, WNDCLASSA, Class_Less> classes;
    std::map<HWND, Window> windows;
    std::deque<Queued> sent;
    std::deque<Queued> posted;
    std::map<std::thread::id, int> quit;  // a WM_QUIT waiting for that thread
    // Starts above zero and grows by 0x10, giving 0x10, 0x20 and so on, so handles are not null
    // and a destroyed window's handle is not soon reused.
    uintptr_t next_window = 0x10;
    ATOM next_atom = 0xC000;
};

Window_System& windows() {
    static Window_System* system = new Window_System;  // outlives every thread that pumps
    return *system;
}

// Milliseconds of the monotonic clock, unaffected by changes of the wall clock: 5 s and 250000000
// ns give 5250. The 32-bit value wraps after about 49.7 days.
DWORD now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<DWORD>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The caller must hold the mutex. Null means the window is gone.
WNDPROC proc_of(Window_System& ws, HWND window) {
    auto it = ws.windows.find(window);
    return it == ws.windows.end() ? nullptr : it->second.proc;
}

// Whether the queued message is for the calling thread's pump with this filter.
bool for_pump(Window_System& ws, const Queued& q, HWND window, std::thread::id self) {
    // A null filter matches every window, but the owner test below still applies.
    if (window != nullptr && q.msg.hwnd != window) return false;
    auto it = ws.windows.find(q.msg.hwnd);
    return it != ws.windows.end() && it->second.owner == self;
}

// Drops what was queued for a window that is gone; senders get 0.
void drop_queued(Window_System& ws, HWND window) {
    for (auto* queue : {&ws.sent, &ws.posted}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (it->msg.hwnd != window) {
                ++it;
                continue;
            }
            // The result keeps its initial 0, and setting done lets the sender stop waiting for a
            // window that can no longer answer.
            if (it->reply) it->reply->done = true;
            it = queue->erase(it);
        }
    }
    ws.changed.notify_all();
}

}  // namespace

HINSTANCE GetModuleHandleA(const char* name) {
    // Only the address of this byte matters: it is a non-null value that stays the same for the
    // whole process.
    static char self;
    if (name != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return &self;
}

ATOM RegisterClassA(const WNDCLASSA* window_class) {
    if (window_class == nullptr || window_class->lpszClassName == nullptr || window_class->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Window_System& ws = windows();
    std::lock_guard<std::mutex> hold(ws.mutex);
    // emplace leaves an existing entry as it was, so a second registration cannot change the first
    // class's procedure.
    if (!ws.classes.emplace(window_class->lpszClassName, *window_class).second) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    return ws.next_atom++;
}

int UnregisterClassA(const char* class_name, HINSTANCE) {
    Window_System& ws = windows();
    std::lock_guard<std::mutex> hold(ws.mutex);
    auto it = class_name != nullptr ? ws.classes.find(class_name) : ws.classes.end();
    if (it == ws.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return 0;
    }
    // Windows store the class name as it was registered, so the comparison must ignore case just
    // as the map does.
    for (const auto& [handle, window] : ws.windows) {
        if (strcasecmp(window.class_name.c_str(), class_name) == 0) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return 0;
        }
    }
    ws.classes.erase(it);
    return 1;
}

HWND CreateWindowExA(uint32_t, const char* class_name, const char*, uint32_t, int, int, int, int, HWND, HMENU,
                     HINSTANCE, void*) {
    Window_System& ws = windows();
    std::lock_guard<std::mutex> hold(ws.mutex);
    auto it = class_name != nullptr ? ws.classes.find(class_name) : ws.classes.end();
    if (it == ws.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    HWND handle = reinterpret_cast<HWND>(ws.next_window);
    ws.next_window += 0x10;
    ws.windows[handle] = Window{it->second.lpfnWndProc, std::this_thread::get_id(), it->first};
    return handle;
}

int IsWindow(HWND window) {
    Window_System& ws = windows();
    std::lock_guard<std::mutex> hold(ws.mutex);
    return ws.windows.count(window) != 0 ? 1 : 0;
}

int DestroyWindow(HWND window) {
    Window_System& ws = windows();
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> hold(ws.mutex);
        proc = proc_of(ws, window);
    }
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The window is still registered while it handles WM_DESTROY, so its procedure can use the
    // handle. The mutex is free here, since a call such as PostQuitMessage would otherwise
    // deadlock.
    proc(window, WM_DESTROY, 0, 0);
    std::lock_guard<std::mutex> hold(ws.mutex);
    ws.windows.erase(window);
    // Comes after the procedure has run, so messages it posted to its own window are dropped too.
    drop_queued(ws, window);
    return 1;
}

int PostMessageA(HWND window, unsigned message, WPARAM wparam, LPARAM lparam) {
    Window_System& ws = windows();
    std::lock_guard<std::mutex> hold(ws.mutex);
    if (ws.windows.count(window) == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    ws.posted.push_back(Queued{MSG{window, message, wparam, lparam, now_ms()}, nullptr});
    ws.changed.notify_all();
    return 1;
}

LRESULT SendMessageA(HWND window, unsigned message, WPARAM wparam, LPARAM lparam) {
    Window_System& ws = windows();
    std::unique_lock<std::mutex> hold(ws.mutex);
    auto it = ws.windows.find(window);
    if (it == ws.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (it->second.owner == std::this_thread::get_id()) {
        WNDPROC proc = it->second.proc;
        // On the owner's thread the call is direct; queueing would leave the thread waiting for a
        // pump that only it can run.
        hold.unlock();
        return proc(window, message, wparam, lparam);
    }
    // Shared by the queue entry and this sender, so the reply outlives the entry's removal from
    // the queue.
    auto reply = std::make_shared<Sent_Reply>();
    ws.sent.push_back(Queued{MSG{window, message, wparam, lparam, now_ms()}, reply});
    ws.changed.notify_all();
    // The wait releases the mutex, which lets the owner's pump take the message. The predicate is
    // needed because every change to the system wakes all waiters.
    ws.changed.wait(hold, [&] { return reply->done; });
    return reply->result;
}

void PostQuitMessage(int exit_code) {
    Window_System& ws = windows();
    std::lock_guard<std::mutex> hold(ws.mutex);
    // One slot for each thread: a second call before the pump has taken WM_QUIT replaces the exit
    // code.
    ws.quit[std::this_thread::get_id()] = exit_code;
    ws.changed.notify_all();
}

int GetMessageA(MSG* msg, HWND window, unsigned, unsigned) {
    Window_System& ws = windows();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(ws.mutex);
    if (window != nullptr) {
        auto it = ws.windows.find(window);
        if (it == ws.windows.end() || it->second.owner != self) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
    }
    for (;;) {
        // Messages sent from other threads are answered inside the pump and
        // never returned, as the window system does.
        bool ran = false;
        for (auto it = ws.sent.begin(); it != ws.sent.end(); ++it) {
            // The window filter is left out on purpose: a pump waiting on one window still answers
            // messages sent to its thread's other windows.
            if (!for_pump(ws, *it, nullptr, self)) continue;
            // Copied before the erase, so the message and its reply stay alive while the procedure
            // runs.
            Queued q = *it;
            ws.sent.erase(it);
            WNDPROC proc = proc_of(ws, q.msg.hwnd);
            hold.unlock();
            LRESULT result = proc(q.msg.hwnd, q.msg.message, q.msg.wParam, q.msg.lParam);
            hold.lock();
            q.reply->result = result;
            q.reply->done = true;
            ws.changed.notify_all();
            ran = true;
            // The queue may have changed while the mutex was released, so the iterator cannot be
            // used further.
            break;
        }
        // Scans again from the start, so sent messages are used up before a posted one is
        // returned.
        if (ran) continue;
        for (auto it = ws.posted.begin(); it != ws.posted.end(); ++it) {
            if (!for_pump(ws, *it, window, self)) continue;
            *msg = it->msg;
            ws.posted.erase(it);
            return 1;
        }
        // Reached only when no posted message matches the filter, so messages already queued are
        // delivered before WM_QUIT, even those posted after PostQuitMessage.
        if (auto quit = ws.quit.find(self); quit != ws.quit.end()) {
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quit->second), 0, now_ms()};
            ws.quit.erase(quit);
            return 0;
        }
        ws.changed.wait(hold);
    }
}

LRESULT DispatchMessageA(const MSG* msg) {
    if (msg == nullptr) return 0;
    WNDPROC proc = nullptr;
    {
        Window_System& ws = windows();
        std::lock_guard<std::mutex> hold(ws.mutex);
        // Looked up again at dispatch, because the window may have been destroyed since
        // GetMessageA returned the message.
        proc = proc_of(ws, msg->hwnd);
    }
    return proc != nullptr ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

LRESULT DefWindowProcA(HWND window, unsigned message, WPARAM, LPARAM) {
    if (message == WM_QUERYENDSESSION) return 1;
    // DestroyWindow calls the window's procedure again with WM_DESTROY, nested inside the handling
    // of WM_CLOSE.
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

int hidden_window_post_end_session() {
    Window_System& ws = windows();
    std::lock_guard<std::mutex> hold(ws.mutex);
    const DWORD time = now_ms();
    for (const auto& [handle, window] : ws.windows) {
        // Both messages are queued together, so WM_ENDSESSION follows whatever the procedure
        // answers to the query. Two windows give four messages and a result of 2.
        ws.posted.push_back(Queued{MSG{handle, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, time}, nullptr});
        ws.posted.push_back(Queued{MSG{handle, WM_ENDSESSION, 1, ENDSESSION_LOGOFF, time}, nullptr});
    }
    ws.changed.notify_all();
    return static_cast<int>(ws.windows.size());
}
