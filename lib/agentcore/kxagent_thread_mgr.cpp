// The thread manager, the request threads and the thread wrapper.
#include "lib/agentcore/kxagent_thread_mgr.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_thread_mgr_test_slots.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt.h"
#include "lib/ks/sys/sysutl_sock.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/nt/ntsysutl.h"
#include "platform/event.h"

namespace {

const char k_base[] = "KXAgent_Thread_Manager_Base";
const char k_win[] = "KXAgent_Thread_Manager_Win";
const char k_tvthread[] = "KXAgent_TVThread";
const char k_request_thread[] = "KXAgent_Request_Thread";
const char k_pool_thread[] = "KXAgent_Request_Handler_Thread";
const char k_cleanup_thread[] = "KXAgent_Request_Cleanup_Thread";

// Exit status when the manager cannot be made: the run of the view failed.
// (Status 0 would tell the client tool that the agent ended well.)
constexpr int k_exit_no_manager = 4;

// Guards the descriptors of the wake-up pipe: shutdown notices may come from
// any thread while terminate closes the pipe.
std::mutex g_wakeup_mutex;

// The callback does not read the byte that post_shutdown_notice sends. Being watched for input is
// all the read end needs here.
void cb_do_nothing(int, void*) {}

// The end procedure of end_agent: constinit, as an installer in another
// library may run before this file's initializers.
constinit std::atomic<void (*)()> g_end_proc{nullptr};

int pool_size_setting() { return KXAgent_Config::getInstance()->find_count("kestoNumCmapi"); }

}  // namespace

// ---- Thread wrapper ----------------------------------------------------------------

namespace {
// start() holds this while it stores the handle, and a new thread passes it
// before it runs: so the handle is set before anybody can join the thread,
// and start() never touches an object its thread may already have ended.
std::mutex& start_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

KXAgent_TVThread::KXAgent_TVThread() = default;
KXAgent_TVThread::~KXAgent_TVThread() = default;

// Creation and the storing of the handle happen under one hold of start_mutex, and the id is
// copied there too. Once the lock is released the new thread may run to its end and be joined and
// deleted, so everything after the block uses only the local err and id.
int KXAgent_TVThread::start() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tvthread, "start");
    int err;
    unsigned long id;
    {
        std::lock_guard<std::mutex> hold(start_mutex());
        err = tvthread_create(&thread_, nullptr, &KXAgent_TVThread::startThread, this);
        if (err != 0) thread_ = TVTHREAD_INVALID_TID;
        id = static_cast<unsigned long>(thread_);
    }
    if (err != 0) {
        trace.print(2, "Error %d in start thread", err);
        return err;
    }
    char text[32];
    snprintf(text, sizeof text, "%lx", id);
    trace.print(4, "forked thread %s", text);
    return 0;
}

// The status comes from run_status_, which startThread stores before the thread ends, and not from
// the exit value, hence the null second argument. The join is what makes reading the field from
// another thread well ordered. A failed join is only traced, and the field is returned as it
// stands.
int32_t KXAgent_TVThread::join() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tvthread, "join");
    char text[32];
    snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(thread_));
    if (tvthread_join(thread_, nullptr) != 0)
        trace.print(2, "Error in join thread for thread id : %d", static_cast<int>(thread_));
    trace.print(4, "joined thread %s, return status: %d", text, run_status_);
    return run_status_;
}

void* KXAgent_TVThread::startThread(void* arg) {
    auto* self = static_cast<KXAgent_TVThread*>(arg);
    if (self == nullptr) return nullptr;
    { std::lock_guard<std::mutex> pass(start_mutex()); }
    int32_t status;
    {
        KXAgent_Trace trace(KXA_TRACE_AGENT, k_tvthread, "startThread");
        status = self->run();
        // The object lives until its thread has been joined.
        self->run_status_ = status;
        trace.print(4, "thread exiting, run status: %d", status);
    }
    // The trace object's block is closed before this call, so its destructor has run whatever the
    // exit does with the stack. Going through intptr_t widens the 32-bit status to pointer size
    // first.
    tvthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(status)));
}

unsigned long KXAgent_TVThread::get_thread_id() const { return static_cast<unsigned long>(thread_); }

// ---- Request threads ---------------------------------------------------------------

KXAgent_Request_Thread::KXAgent_Request_Thread() = default;
KXAgent_Request_Thread::~KXAgent_Request_Thread() = default;

// Registration moves the thread from pending to live, and queueing for cleanup hands the object to
// whoever joins it. Nothing may be added after the push that relies on the thread still being
// wanted. Returning the local status is still fine, because the object is deleted only after the
// join. It must have been made with new.
int32_t KXAgent_Request_Thread::run() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_request_thread, "run");
    KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::get_instance();
    manager->register_thread(this);
    int32_t status = execute();
    manager->push_into_cleanup_queue(this);
    return status;
}

void KXAgent_Request_Thread::increment_outstanding() {
    std::lock_guard<std::mutex> hold(outstanding_mutex_);
    ++outstanding_;
}

// The notification is sent while the mutex is held. A waiter can therefore not see the new count,
// return and delete this object until the notifying thread has finished with the condition
// variable.
void KXAgent_Request_Thread::decrement_outstanding() {
    std::lock_guard<std::mutex> hold(outstanding_mutex_);
    --outstanding_;
    outstanding_cond_.notify_all();  // waits for a count below a limit, as well as for 0
}

void KXAgent_Request_Thread::wait_outstanding() {
    std::unique_lock<std::mutex> hold(outstanding_mutex_);
    outstanding_cond_.wait(hold, [this] { return outstanding_ <= 0; });
}

// The result is the state of the count when the wait ends, not whether time ran out: with limit 4
// it is true as soon as 3 or fewer exist. A time already past gives the present answer without
// blocking.
bool KXAgent_Request_Thread::wait_outstanding_below(int32_t limit, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> hold(outstanding_mutex_);
    return outstanding_cond_.wait_until(hold, until, [&] { return outstanding_ < limit; });
}

int32_t KXAgent_Request_Thread::get_outstanding() {
    std::lock_guard<std::mutex> hold(outstanding_mutex_);
    return outstanding_;
}

// Unlike the other two run methods this one neither registers nor queues the thread for cleanup,
// because run_pool_thread does both and also keeps the pool count.
int32_t KXAgent_Request_Handler_Thread::run() {
    KXAgent_Thread_Manager_Base::get_instance()->run_pool_thread(this);
    return 0;
}

int32_t KXAgent_Request_Cleanup_Thread::run() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cleanup_thread, "run");
    KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::get_instance();
    manager->register_thread(this);
    // Returns once shutdown has begun and the cleanup queue was found empty. Threads that finish
    // after that are joined by terminate, which runs the same cleanup loop.
    manager->do_cleanup(true);
    manager->push_into_cleanup_queue(this);  // so that terminate joins it
    return 0;
}

// ---- Manager: locks ----------------------------------------------------------------

tvthread_mutex_t KXAgent_Thread_Manager_Base::s_manager_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
// Filled in once by get_instance and not cleared afterwards, so a pointer read from it stays
// usable until the process ends.
std::atomic<KXAgent_Thread_Manager_Base*> KXAgent_Thread_Manager_Base::g_instance{nullptr};

namespace {

// Holds the manager mutex or the queue mutex with the traces of the lock
// functions; may be released and taken again.
class held {
public:
    held(tvthread_mutex_t* mutex, bool queue) : mutex_(mutex), queue_(queue) { lock(); }
    // The check allows a scope to end with the mutex already released by hand, as run_pool_thread
    // does before it leaves its loop.
    ~held() {
        if (locked_) unlock();
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

    void lock() {
        KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, queue_ ? "lock_queue" : "lock_mutex");
        tvthread_mutex_lock(mutex_);
        locked_ = true;
    }
    void unlock() {
        KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, queue_ ? "unlock_queue" : "unlock_mutex");
        locked_ = false;
        tvthread_mutex_unlock(mutex_);
    }
    // locked_ is left alone, since the condition wait gives the mutex up only while sleeping and
    // holds it again on return. Wake-ups may be spurious, so callers look at their condition
    // again.
    void wait(tvthread_cond_t* cond) {
        KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, queue_ ? "queue_cond_wait" : "cond_wait");
        tvthread_cond_wait(cond, mutex_);
    }

private:
    tvthread_mutex_t* mutex_;
    bool queue_;
    bool locked_ = false;
};

// The wake batch of the calling thread, or null.
thread_local KXAgent_Wake_Batch* t_wake_batch = nullptr;

void cond_signal(tvthread_cond_t* cond) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "cond_signal");
    tvthread_cond_signal(cond);
}

void cond_broadcast(tvthread_cond_t* cond) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "cond_broadcast");
    tvthread_cond_broadcast(cond);
}

void queue_cond_broadcast(tvthread_cond_t* cond) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "queue_cond_broadcast");
    tvthread_cond_broadcast(cond);
}

}  // namespace

// ---- Manager -------------------------------------------------------------------------

KXAgent_Thread_Manager_Base::KXAgent_Thread_Manager_Base() {
    tvthread_cond_init(&m_cond);
    tvthread_cond_init(&m_queue_cond);
    tvthread_mutex_init(&m_queue_mutex);
}

KXAgent_Thread_Manager_Base::~KXAgent_Thread_Manager_Base() {
    tvthread_mutex_destroy(&m_queue_mutex);
    tvthread_cond_destroy(&m_queue_cond);
    tvthread_cond_destroy(&m_cond);
}

KXAgent_Thread_Manager_Base* KXAgent_Thread_Manager_Base::get_instance() {
    // The usual path after the first call: one atomic load, with no trace and no once flag.
    if (KXAgent_Thread_Manager_Base* manager = g_instance.load()) return manager;
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "get_instance");
    static std::once_flag once;
    // Callers arriving together wait here until one of them has stored the result. The object made
    // is the Win variant, which the cast in wait_for_input relies on.
    std::call_once(once, [] {
        auto* manager = new (std::nothrow) KXAgent_Thread_Manager_Win();
        // Without its shutdown event the manager could never stop a wait.
        if (manager != nullptr && manager->get_shutdown_event() == nullptr) {
            delete manager;
            manager = nullptr;
        }
        g_instance.store(manager);
    });
    KXAgent_Thread_Manager_Base* manager = g_instance.load();
    if (manager == nullptr) {
        trace.print(4, "get_instance returning NULL!");
        pfm_exit(k_exit_no_manager);
        std::_Exit(k_exit_no_manager);  // pfm_exit returns only on the signal thread
    }
    return manager;
}

KXAgent_Thread_Manager_Base* KXAgent_Thread_Manager_Base::peek_instance() { return g_instance.load(); }

constinit std::atomic<kxagent_thread_mgr_test_slots::queue_hook_fn> kxagent_thread_mgr_test_slots::queue_hook{nullptr};

// The queue mutex is held while all the threads are started, so each new thread stops in
// register_thread until the set is complete. With a size of 3 the pending count reaches 4, the
// cleanup thread included, before any of them becomes live. A second caller waits for the same
// mutex and then finds m_initialized set.
tbs_status_t KXAgent_Thread_Manager_Base::initialize() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "initialize");
    tbs_status_t status = 0;
    {
        held queue(&m_queue_mutex, true);
        if (m_initialized) return 0;
        if (make_shutdown_pipes() != 0) {
            queue.unlock();
            set_should_exit();
            return KXA_ST_PIPE_CREATE;
        }
        status = start_thread(new (std::nothrow) KXAgent_Request_Cleanup_Thread());
        if (status == 0) {
            int size = pool_size_setting();
            trace.print(2, "Starting %d CMAPI request handler threads.", size);
            if (size < 1) {
                // No pool thread could run any request, "EndView" included.
                trace.print(2, "The request pool needs at least one thread: starting 1.");
                size = 1;
            }
            for (int i = 0; i < size && status == 0; ++i)
                status = start_thread(new (std::nothrow) KXAgent_Request_Handler_Thread());
            if (status == 0) m_initialized = true;
        }
    }
    // Shutdown is begun outside the queue mutex: set_should_exit takes the
    // manager mutex, which comes first in the lock order.
    if (status != 0) set_should_exit();
    return status;
}

tbs_status_t KXAgent_Thread_Manager_Base::start_thread(KXAgent_TVThread* thread) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "start_thread");
    if (thread == nullptr) {
        trace.print(4, "Worker Thread could not be constructed! Exiting");
        return KXA_ST_NO_OBJECT;
    }
    ++m_pending;
    if (thread->start() != 0) {
        --m_pending;
        trace.print(4, "Worker Thread could not be started! Exiting");
        // No thread runs on this object, so nobody would ever join it through the cleanup queue,
        // and it has to be deleted here.
        delete thread;
        return KXA_ST_THREAD_START;
    }
    return 0;
}

tbs_status_t KXAgent_Thread_Manager_Base::make_shutdown_pipes() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "make_shutdown_pipes");
    std::lock_guard<std::mutex> hold(g_wakeup_mutex);
    int fds[2];
    if (sysutl_pipe(0, fds) != 0) {
        trace.print(3, "pipe() failed: %s", strerror(errno));
        return KXA_ST_PIPE_CREATE;
    }
    if (sysutl_set_cloexec_other(fds[0], 1) != 0 || sysutl_set_cloexec_other(fds[1], 1) != 0 ||
        rt_handle_fd(RT_FD_READ, cb_do_nothing, fds[0], nullptr) != 1) {
        trace.print(3, "cloexec or rt_handle_fd() failed");
        sysutl_pipe_close(fds[0]);
        sysutl_pipe_close(fds[1]);
        return KXA_ST_PIPE_CREATE;
    }
    // The members are set only after every step has succeeded. A failure leaves both at -1, which
    // the other users of the pipe take to mean that there is none.
    m_wakeup_fds[0] = fds[0];
    m_wakeup_fds[1] = fds[1];
    return 0;
}

// The read end is taken out of the event loop before it is closed, as the loop would otherwise
// watch a descriptor number that may soon belong to something else. Setting both members to -1
// makes a second call do nothing and makes later shutdown notices skip the send.
void KXAgent_Thread_Manager_Base::cleanup_shutdown_pipes() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "cleanup_shutdown_pipes");
    std::lock_guard<std::mutex> hold(g_wakeup_mutex);
    if (m_wakeup_fds[0] >= 0) {
        rt_unhandle_fd(RT_FD_READ, m_wakeup_fds[0]);
        sysutl_pipe_close(m_wakeup_fds[0]);
    }
    if (m_wakeup_fds[1] >= 0) sysutl_pipe_close(m_wakeup_fds[1]);
    m_wakeup_fds[0] = m_wakeup_fds[1] = -1;
}

// The mutex protects only the reading of the member. The descriptor can be closed by terminate
// after this returns, so the caller must not keep it beyond that.
int KXAgent_Thread_Manager_Base::get_wakeup_fd() {
    std::lock_guard<std::mutex> hold(g_wakeup_mutex);
    return m_wakeup_fds[0];
}

void KXAgent_Thread_Manager_Base::start_op(KXAgent_Request_Thread* thread) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "start_op");
    {
        held queue(&m_queue_mutex, true);
        // Counted before the start, because the new thread may reach register_thread before
        // start() returns. Pending goes 0 to 1 here, then registration makes it 0 and live 1, so
        // the sum terminate waits on does not drop to 0 in between.
        ++m_pending;
        trace.print(4, "pending_thread");
    }
    if (thread->start() != 0) {
        {
            held queue(&m_queue_mutex, true);
            --m_pending;
            trace.print(4, "failed_thread");
        }
        delete thread;
    }
}

void KXAgent_Thread_Manager_Base::register_thread(KXAgent_TVThread*, bool is_pool_thread) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "register_thread");
    held queue(&m_queue_mutex, true);
    // Both counts change under one hold of the queue mutex, so the thread is counted exactly once
    // at any moment another thread can look.
    --m_pending;
    ++m_live;
    if (is_pool_thread) ++m_pool;
    queue_cond_broadcast(&m_queue_cond);
}

void KXAgent_Thread_Manager_Base::process_request(KXAgent_Request* request) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "process_request");
    if (m_should_exit.load()) {
        request->cancel_request();
        delete request;
        return;
    }
    // The hook runs between the two looks at the shutdown flag with no mutex held. If it calls
    // set_should_exit, the first look has already passed and the request takes the cancel path
    // below.
    if (const kxagent_thread_mgr_test_slots::queue_hook_fn hook = kxagent_thread_mgr_test_slots::queue_hook.load())
        hook();
    bool cancel = false;
    {
        held queue(&m_queue_mutex, true);
        // Looked at again under the queue mutex: shutdown may have begun since,
        // and the queues may already be drained and the pool gone; a request
        // queued now would never be answered.
        if (m_should_exit.load())
            cancel = true;
        else if (request->get_priority() == KXA_REQUEST_FOREGROUND)
            m_foreground.push_back(request);
        else
            m_low_priority.push_back(request);
    }
    if (cancel) {
        trace.print(4, "shutdown began while queueing: cancelling %s", request->describe().c_str());
        request->cancel_request();
        delete request;
        return;
    }
    // The request is already in its queue, so a pool thread that is awake may take it before the
    // batch wakes anybody. Only the wake-up is put off, and the count tells the batch that one is
    // owed.
    if (t_wake_batch != nullptr) {
        ++t_wake_batch->held_;
        return;
    }
    // A pool thread holds the manager mutex from its look at the queues until it sleeps on m_cond.
    // Taking the mutex here means the thread has either seen the request or is already waiting, so
    // the signal cannot fall in the gap between.
    held manager(&s_manager_mutex, false);
    cond_signal(&m_cond);
}

// A broadcast, because several requests may have been queued since the last wake-up. Threads that
// find nothing they may run go back to waiting.
void KXAgent_Thread_Manager_Base::wake_pool() {
    held manager(&s_manager_mutex, false);
    cond_broadcast(&m_cond);
}

// The pointer moves from one queue to the other under a single hold of the queue mutex, so it is
// never in both or in neither as others see it. is_equivalent is called with that mutex held and
// must not call back into the manager. A request already taken by a pool thread is no longer
// found.
void KXAgent_Thread_Manager_Base::promote_dependency(KXAgent_Request* wanted) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "promote_dependency");
    {
        held queue(&m_queue_mutex, true);
        for (auto it = m_low_priority.begin(); it != m_low_priority.end(); ++it) {
            if (wanted->is_equivalent(*it)) {
                trace.print(4, "promoting equivalent request %p (wanted by %p)", static_cast<void*>(*it),
                            static_cast<void*>(wanted));
                m_foreground.push_back(*it);
                m_low_priority.erase(it);
                // The erase has invalidated the iterator, so the loop must end here.
                break;
            }
        }
    }
    held manager(&s_manager_mutex, false);
    cond_signal(&m_cond);
}

KXAgent_Request* KXAgent_Thread_Manager_Base::pop_request(bool with_limits, bool* leave) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "pop_request");
    held queue(&m_queue_mutex, true);
    // Read once, so that the limits and the leave answer below rest on the same view of the
    // shutdown flag.
    const bool exiting = m_should_exit.load();
    bool fg_ok = true, bg_ok = true;
    if (with_limits) {
        // With 4 pool threads, a foreground request is admitted while fewer than 3 run. With 2
        // threads each class gets one. With 1 thread the limit would be 0, so the last test lets
        // foreground work through, while background work waits for shutdown, which lifts both
        // limits.
        fg_ok = exiting || m_foreground_running < m_pool - 1 || m_pool == 1;
        bg_ok = exiting || m_background_running < m_pool - 1;
    }
    trace.print(4, "checking queues: pool %d fg %d bg %d fgok=%s, bgok=%s", m_pool, m_foreground_running,
                m_background_running, KXAgent_Util::bool_text(fg_ok), KXAgent_Util::bool_text(bg_ok));
    KXAgent_Request* request = nullptr;
    if (fg_ok && !m_foreground.empty()) {
        request = m_foreground.front();
        m_foreground.pop_front();
        trace.print(4, "foreground queue not empty!, request is : %s", request->describe().c_str());
    } else if (!m_foreground.empty()) {
        // A promoted background request is what a running foreground request
        // waits for: it runs even when the foreground class is at its limit,
        // or n-1 foreground requests waiting on promoted work would hold the
        // pool for ever.
        for (auto it = m_foreground.begin(); it != m_foreground.end(); ++it) {
            // In a pool of 3 with 2 foreground requests running, fg_ok is false. If the queue
            // holds a foreground request and then a promoted one, the first is passed over and
            // keeps its place, and the promoted one takes the third thread.
            if ((*it)->get_priority() != KXA_REQUEST_FOREGROUND) {
                request = *it;
                m_foreground.erase(it);
                trace.print(4, "promoted request admitted, request is : %s", request->describe().c_str());
                break;
            }
        }
    }
    // Background work is looked at only when the foreground queue gave nothing, either because it
    // is empty or because its class is at the limit.
    if (request == nullptr && bg_ok && !m_low_priority.empty()) {
        request = m_low_priority.front();
        m_low_priority.pop_front();
        trace.print(4, "lowpri queue not empty!, request is : %s", request->describe().c_str());
    }
    if (request != nullptr && with_limits) {
        // The counter is chosen by the request's own priority and not by the queue it came from.
        // mark_idle sees only the request and chooses the same way, so each increment is matched
        // by a decrement of the same counter.
        if (request->get_priority() == KXA_REQUEST_FOREGROUND)
            ++m_foreground_running;
        else
            ++m_background_running;  // a promoted request still counts as background
    }
    // While exiting both limits are lifted, so a null request then means that both queues are
    // empty, and not that something was held back.
    if (leave != nullptr) *leave = request == nullptr && exiting;
    return request;
}

// The manager mutex is held from each look at the queues until the wait, and released while a
// request runs or is cancelled. A woken thread takes nothing for granted and simply asks
// pop_request again.
void KXAgent_Thread_Manager_Base::run_pool_thread(KXAgent_TVThread* self) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_pool_thread, "pool_thread");
    register_thread(self, true);
    held manager(&s_manager_mutex, false);
    for (;;) {
        bool leave = false;
        KXAgent_Request* request = pop_request(true, &leave);
        if (request != nullptr) {
            manager.unlock();
            int32_t status = 0;
            if (m_cancel_queued.load()) {
                // The agent ends: what it had not begun is answered, not run.
                request->cancel_request();
            } else {
                status = request->handle_request();
            }
            // Has to come before the delete, as it reads the request's priority. A cancelled
            // request passes here too, because pop_request counted it as running.
            mark_idle(request);
            if (status == KXA_ST_SHUTTING_DOWN) {
                // The manager mutex is not held here, as set_should_exit takes it and then the
                // queue mutex. The other pool threads drain what is still queued, and this one
                // leaves at once.
                set_should_exit();
                delete request;
                break;
            }
            manager.lock();
            // The destructor runs with the manager mutex held, here and in drain_incomplete. It
            // must not wait for a thread that needs that mutex.
            delete request;
            continue;
        }
        // Decided together with the empty queues, under the queue mutex: a
        // request queued after this look is cancelled by process_request.
        if (leave) {
            manager.unlock();
            break;
        }
        ++m_idle;
        manager.wait(&m_cond);
        --m_idle;
    }
    // The last use of the object by its own thread. Once it is in the cleanup queue another thread
    // may take it, join this thread and delete it.
    cleanup_thread(self, true);
}

// No pool thread is woken for the place that becomes free, because the caller goes straight back
// to pop_request. With 3 threads, 2 foreground requests running and a third queued, the thread
// that finishes first brings the count to 1 and takes the queued one itself. The broadcast is for
// those waiting for background work to end.
void KXAgent_Thread_Manager_Base::mark_idle(KXAgent_Request* request) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "mark_idle");
    held queue(&m_queue_mutex, true);
    if (request->get_priority() == KXA_REQUEST_FOREGROUND)
        --m_foreground_running;
    else
        --m_background_running;
    queue_cond_broadcast(&m_queue_cond);
}

// The live count is not lowered here. The thread still exists until it is joined, and
// do_cleanup_locked lowers the count after that.
void KXAgent_Thread_Manager_Base::cleanup_thread(KXAgent_TVThread* thread, bool is_pool_thread) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "cleanup_thread");
    held queue(&m_queue_mutex, true);
    if (is_pool_thread) {
        --m_pool;
        trace.print(4, "Pool thread exiting, new count: %d", m_pool);
    }
    m_cleanup.push_back(thread);
    queue_cond_broadcast(&m_queue_cond);
}

void KXAgent_Thread_Manager_Base::push_into_cleanup_queue(KXAgent_TVThread* thread) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "push_into_cleanup_queue");
    cleanup_thread(thread, false);
}

void KXAgent_Thread_Manager_Base::do_cleanup_locked() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "do_cleanup_locked");
    while (!m_cleanup.empty()) {
        KXAgent_TVThread* thread = m_cleanup.front();
        // Taken out while the mutex is held, so the cleanup thread and terminate, which may both
        // be in this loop, cannot join the same thread twice.
        m_cleanup.pop_front();
        // Released for the join and the delete, so that other threads can register, queue work and
        // finish in the meantime. The caller's held object still counts the mutex as locked, which
        // is true again by the time this function returns.
        tvthread_mutex_unlock(&m_queue_mutex);
        trace.print(4, "Deleting thread: %lx", thread->get_thread_id());
        thread->join();
        delete thread;
        tvthread_mutex_lock(&m_queue_mutex);
        // Lowered only after the delete, so a live count of 0 means that every registered thread
        // has been joined and its object is gone.
        --m_live;
        queue_cond_broadcast(&m_queue_cond);
    }
}

void KXAgent_Thread_Manager_Base::do_cleanup(bool wait) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "do_cleanup");
    held queue(&m_queue_mutex, true);
    for (;;) {
        // Finished threads are dealt with before the flag is looked at, so those already queued
        // when shutdown begins are still joined here. The look and the wait share one hold of the
        // queue mutex, which set_should_exit also takes for its broadcast.
        do_cleanup_locked();
        if (!wait || m_should_exit.load()) break;
        queue.wait(&m_queue_cond);
    }
}

void KXAgent_Thread_Manager_Base::set_should_exit() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "set_should_exit");
    // Stored before anybody is woken, so that a woken thread finds it set. Nothing sets it back to
    // false, which is why repeated calls do no more than repeat the notices.
    m_should_exit.store(true);
    rt_shutdown();
    post_shutdown_notice();
    // Each broadcast under its own mutex, so that no waiter can look at the
    // flag, miss it and then miss the wake-up.
    {
        held manager(&s_manager_mutex, false);
        cond_broadcast(&m_cond);
    }
    held queue(&m_queue_mutex, true);
    queue_cond_broadcast(&m_queue_cond);
}

void KXAgent_Thread_Manager_Base::end_agent(tbs_status_t why) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "end_agent");
    trace.print(3, "Ending: %d", why);
    tbs_status_t none = 0;
    // The exchange succeeds only while the status is still 0. After calls with 7 and then 9 the
    // status is 7, and a call with 0 leaves the place open for a later one.
    m_end_status.compare_exchange_strong(none, why);
    // Set before shutdown begins. In the other order a pool thread woken by set_should_exit could
    // take a queued request and run it instead of cancelling it. The status is stored earlier
    // still, so a cancellation can already read it.
    m_cancel_queued.store(true);
    set_should_exit();
    // Loaded once into a local, so the pointer that was tested is the one that is called.
    if (void (*proc)() = g_end_proc.load()) proc();
}

void KXAgent_Thread_Manager_Base::set_end_proc(void (*proc)()) { g_end_proc.store(proc); }

void KXAgent_Thread_Manager_Base::drain_incomplete() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "drain_incomplete");
    {
        held manager(&s_manager_mutex, false);
        // Taken without limits, so these requests are not counted as running and need no
        // mark_idle. Pool threads may be emptying the same queues at this time, and each request
        // goes to whoever removes it.
        while (KXAgent_Request* request = pop_request(false)) {
            manager.unlock();
            request->cancel_request();
            manager.lock();
            delete request;
        }
    }
    held queue(&m_queue_mutex, true);
    while (m_background_running > 0) queue.wait(&m_queue_cond);
    // Removing queued requests above wakes nobody on the queue condition. This lets
    // wait_for_background see that the low-priority list has become empty.
    queue_cond_broadcast(&m_queue_cond);
}

void KXAgent_Thread_Manager_Base::wait_for_background() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "wait_for_background");
    // pop_request takes a request from the list and counts it as running under one hold of the
    // queue mutex, so it is not missed between the two waits. The wake-up comes from mark_idle
    // when the request has ended, not from its removal.
    held queue(&m_queue_mutex, true);
    while (!m_low_priority.empty()) queue.wait(&m_queue_cond);
    while (m_background_running > 0) queue.wait(&m_queue_cond);
}

void KXAgent_Thread_Manager_Base::wait_for_terminate() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "wait_for_terminate");
    held manager(&s_manager_mutex, false);
    while (!m_terminated) manager.wait(&m_cond);
}

// Must not be called on a thread the manager owns: that thread counts as live until it is joined,
// so the loop would wait for its own caller.
void KXAgent_Thread_Manager_Base::terminate() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_base, "terminate");
    {
        held manager(&s_manager_mutex, false);
        // Set before the early return below, so wait_for_terminate is released even when the
        // manager was never initialized.
        m_terminated = true;
        // Every waiter of wait_for_terminate, not just one.
        cond_broadcast(&m_cond);
    }
    {
        held queue(&m_queue_mutex, true);
        if (!m_initialized) return;
        // Without the shutdown flag idle pool threads would go on waiting for work, and the counts
        // below would not reach 0.
        if (!m_should_exit.load()) pfm_assert_fail("m_should_exit", "kxagent_thread_manager_base", 745);
        trace.print(3, "started with %d live and %d pending", m_live, m_pending);
        // Pending threads count as well, since a thread that was started but has not registered
        // yet will still use the manager.
        while (m_live + m_pending > 0) {
            do_cleanup_locked();
            // Looked at again after the cleanup, because the broadcast for the last thread was
            // sent by this very thread. Waiting now could mean waiting for a wake-up that nobody
            // is left to send.
            if (m_live + m_pending < 1) break;
            trace.print(3, "waiting for %d live and %d pending", m_live, m_pending);
            queue.wait(&m_queue_cond);
        }
    }
    cleanup_shutdown_pipes();
}

bool KXAgent_Thread_Manager_Base::is_initialized() {
    held queue(&m_queue_mutex, true);
    return m_initialized;
}

bool KXAgent_Thread_Manager_Base::is_terminated() {
    held manager(&s_manager_mutex, false);
    return m_terminated;
}

KXAgent_Thread_Manager_Stats KXAgent_Thread_Manager_Base::get_stats() {
    // Both mutexes are taken, in the lock order, because m_idle belongs to the manager mutex and
    // the other counts to the queue mutex. The numbers therefore describe one moment.
    held manager(&s_manager_mutex, false);
    held queue(&m_queue_mutex, true);
    return {m_live,
            m_pending,
            m_pool,
            m_foreground_running,
            m_background_running,
            static_cast<int32_t>(m_foreground.size()),
            static_cast<int32_t>(m_low_priority.size()),
            static_cast<int32_t>(m_cleanup.size()),
            m_idle};
}

// ---- Windows variant -----------------------------------------------------------------

KXAgent_Thread_Manager_Win::KXAgent_Thread_Manager_Win() : m_shutdown_event(CreateEventA(nullptr, 1, 0, nullptr)) {}

KXAgent_Thread_Manager_Win::~KXAgent_Thread_Manager_Win() {
    if (m_shutdown_event != nullptr) CloseHandle(m_shutdown_event);
}

void KXAgent_Thread_Manager_Win::post_shutdown_notice() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_win, "post_shutdown_notice");
    // The event is manual-reset and stays set, so every present and later wait for input ends, not
    // just one.
    if (!SetEvent(m_shutdown_event))
        trace.print(3, "SetEvent() failed: %s", KXAgent_Util::error_text(GetLastError()).c_str());
    std::lock_guard<std::mutex> hold(g_wakeup_mutex);
    if (m_wakeup_fds[1] >= 0) {
        const char zero = 0;
        // MSG_DONTWAIT keeps shutdown from blocking when the buffer is full, in which case earlier
        // bytes already make the read end readable. MSG_NOSIGNAL turns a closed peer into an error
        // instead of SIGPIPE. send works on sockets only, so a plain pipe in place of this pair
        // would fail here.
        if (send(m_wakeup_fds[1], &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
            trace.print(3, "pipe send() failed: %s", strerror(errno));
    }
}

tbs_status_t KXAgent_Thread_Manager_Win::wait_for_input_method(HANDLE event, int seconds) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_win, "wait_for_input_method");
    HANDLE handles[2] = {m_shutdown_event, event};  // shutdown first: it wins a tie
    // The wait takes milliseconds: 30 seconds become 30000. Zero and negative values both mean no
    // limit.
    DWORD timeout = seconds > 0 ? static_cast<DWORD>(seconds) * 1000u : INFINITE;
    // The third argument 0 asks for either handle rather than both. The result is WAIT_OBJECT_0
    // plus the index of the lowest signalled handle, which is what gives the order of the array
    // its meaning.
    DWORD result = WaitForMultipleObjects(2, handles, 0, timeout);
    switch (result) {
    case WAIT_OBJECT_0: trace.print(3, "exit requested"); return KXA_ST_EXIT_REQUESTED;
    case WAIT_OBJECT_0 + 1: trace.print(3, "client input ready"); return 0;
    case WAIT_TIMEOUT: trace.print(3, "timed out waiting for input"); return KXA_ST_TIMED_OUT;
    case WAIT_FAILED:
        trace.print(3, "wait: %s", KXAgent_Util::error_text(GetLastError()).c_str());
        return KXA_ST_WAIT_FAILED;
    default: {
        DWORD error = GetLastError();
        trace.print(3, "unexpected wait result %lu, error %lu: %s", static_cast<unsigned long>(result),
                    static_cast<unsigned long>(error), KXAgent_Util::error_text(error).c_str());
        return KXA_ST_FAILURE;
    }
    }
}

// Uses peek_instance, so a wait does not create the manager as a side effect. The cast holds
// because get_instance makes no other kind of manager.
tbs_status_t wait_for_input(HANDLE event, int seconds) {
    KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::peek_instance();
    if (manager == nullptr) pfm_assert_fail("g_instance != NULL", "kxagent_thread_manager_win", 133);
    return static_cast<KXAgent_Thread_Manager_Win*>(manager)->wait_for_input_method(event, seconds);
}

// ---- Wake batches ------------------------------------------------------------------------

KXAgent_Wake_Batch::KXAgent_Wake_Batch() : outer_(t_wake_batch) { t_wake_batch = this; }

// Batches form a stack through outer_, so they must end in the reverse order of their making and
// on the thread that made them. Requests queued during an inner batch are counted there alone, and
// its end wakes the pool for them even while the outer batch lives on.
KXAgent_Wake_Batch::~KXAgent_Wake_Batch() {
    t_wake_batch = outer_;
    wake();
}

// Five requests queued since the last wake cost one broadcast in place of five signals, and with
// none queued no mutex is touched. The batch stays in force afterwards, so later requests are held
// back again from a count of 0.
void KXAgent_Wake_Batch::wake() {
    if (held_ == 0) return;
    held_ = 0;
    if (KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::peek_instance()) manager->wake_pool();
}
