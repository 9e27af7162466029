// The agent's scheduler of work: the thread wrapper every agent thread
// derives from, queued requests, request threads that register with the
// manager and are joined by its cleanup thread, and the thread manager with
// its pool of request threads, two queues (foreground and low priority) and
// the shutdown of all of it.
//
// Admission: in a pool of n threads (n >= 2) at most n-1 foreground and at
// most n-1 background requests run at once, so one thread always stays free
// for the other class; a pool of one runs foreground requests only (background
// ones wait until shutdown). A background request promoted to the foreground
// queue keeps counting as background but is always admitted: a foreground
// request waits for it.
//
// Lock order: the manager mutex, then the queue mutex. Requests are run and
// cancelled with neither held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "lib/ks/thread/tvthread.h"
#include "lib/tbs/tbs_status.h"
#include "platform/handle.h"

// Priorities of queued requests.
enum : int32_t {
    KXA_REQUEST_BACKGROUND = 0,  // directory reads, cleartext fetches
    KXA_REQUEST_FOREGROUND = 1,  // client requests
};

// Base of every agent thread.
class KXAgent_TVThread {
public:
    KXAgent_TVThread();
    virtual ~KXAgent_TVThread();
    KXAgent_TVThread(const KXAgent_TVThread&) = delete;
    KXAgent_TVThread& operator=(const KXAgent_TVThread&) = delete;

    // The thread's work; its result is the thread's exit value.
    virtual int32_t run() = 0;

    // Starts the thread on startThread: 0 or the thread library's error number.
    int start();
    // Waits for the thread to end; the run status.
    int32_t join();
    // Thread entry: runs run() of the object and ends the thread with its result.
    static void* startThread(void* arg);

    // The system id as the traces show it ("%lx"); 0 before start.
    unsigned long get_thread_id() const;
    int32_t get_run_status() const { return run_status_; }

protected:
    tvthread_t thread_ = TVTHREAD_INVALID_TID;
    int32_t run_status_ = 0;
};

// A unit of queued work. The manager owns a queued request; whoever takes it
// (a pool thread or a canceller) deletes it after running or cancelling it.
class KXAgent_Request {
public:
    explicit KXAgent_Request(int32_t priority) : priority_(priority) {}
    virtual ~KXAgent_Request() = default;
    KXAgent_Request(const KXAgent_Request&) = delete;
    KXAgent_Request& operator=(const KXAgent_Request&) = delete;

    // Runs the request; its status (KXA_ST_SHUTTING_DOWN: the agent is shutting
    // down).
    virtual int32_t handle_request() = 0;
    // Answers or abandons the request without running it.
    virtual void cancel_request() = 0;
    // True when this request and other would do the same work.
    virtual bool is_equivalent(KXAgent_Request* other) = 0;
    // A text naming the request, for traces.
    virtual std::string describe() = 0;

    // KXA_REQUEST_FOREGROUND or KXA_REQUEST_BACKGROUND; never changes.
    int32_t get_priority() const { return priority_; }

private:
    const int32_t priority_;
};

// A long-lived worker thread: registers with the manager when it starts and
// hands itself to the cleanup thread when it ends, so that shutdown joins it.
// It also counts the requests it created that still exist (outstanding).
class KXAgent_Request_Thread : public KXAgent_TVThread {
public:
    KXAgent_Request_Thread();
    ~KXAgent_Request_Thread() override;

    // Registers, runs execute(), queues itself for cleanup; execute's status.
    int32_t run() override;
    virtual int32_t execute() = 0;

    // A request of this thread was created / deleted (signals at 0).
    void increment_outstanding();
    void decrement_outstanding();
    // Waits until no request of this thread exists any more.
    void wait_outstanding();
    // Waits until fewer than limit exist, or until the time: whether fewer do.
    bool wait_outstanding_below(int32_t limit, std::chrono::steady_clock::time_point until);
    int32_t get_outstanding();

protected:
    // Standard mutex and condition rather than the thread library's: the
    // thread that brings the count to 0 may be the last to touch this object
    // before it is deleted, and the library's unlock still reads the mutex
    // record after releasing it.
    int32_t outstanding_ = 0;
    std::condition_variable outstanding_cond_;
    std::mutex outstanding_mutex_;
};

// A pool thread: takes queued requests and runs them.
class KXAgent_Request_Handler_Thread : public KXAgent_TVThread {
public:
    int32_t run() override;
};

// The cleanup thread: joins and deletes finished threads.
class KXAgent_Request_Cleanup_Thread : public KXAgent_TVThread {
public:
    int32_t run() override;
};

// A snapshot of the manager's counts (diagnostics and tests).
struct KXAgent_Thread_Manager_Stats {
    int32_t live;
    int32_t pending;
    int32_t pool;
    int32_t foreground_running;
    int32_t background_running;
    int32_t foreground_queued;
    int32_t background_queued;
    int32_t cleanup_queued;
    int32_t idle;  // pool threads waiting for work
};

class KXAgent_Thread_Manager_Base {
public:
    // The process-wide manager, made on first use. When it cannot be made the
    // process ends (exit status 4).
    static KXAgent_Thread_Manager_Base* get_instance();
    // The manager when it exists, else null (never creates it).
    static KXAgent_Thread_Manager_Base* peek_instance();
    virtual ~KXAgent_Thread_Manager_Base();
    KXAgent_Thread_Manager_Base(const KXAgent_Thread_Manager_Base&) = delete;
    KXAgent_Thread_Manager_Base& operator=(const KXAgent_Thread_Manager_Base&) = delete;

    // Makes the wake-up pipe and starts the cleanup thread and the pool
    // (kestoNumCmapi threads, at least one). 0 (also when already done);
    // KXA_ST_PIPE_CREATE the wake-up pipe was not made (shutdown begun);
    // KXA_ST_NO_OBJECT a thread object was not made, KXA_ST_THREAD_START a
    // thread did not start (shutdown begun; threads already started keep
    // running).
    tbs_status_t initialize();
    // Queues the request (the manager owns it) and wakes a pool thread for it,
    // unless a wake batch lives on the calling thread (KXAgent_Wake_Batch).
    // Once shutdown has begun the request is cancelled and deleted on the
    // caller's thread instead.
    void process_request(KXAgent_Request* request);
    // Wakes every idle pool thread.
    void wake_pool();
    // Moves the first low-priority request that wanted is equivalent to, to
    // the back of the foreground queue. wanted only describes the work: the
    // caller keeps it.
    void promote_dependency(KXAgent_Request* wanted);
    // Starts a request thread; the manager owns it from now on (a thread that
    // does not start is deleted, and its creator is not told).
    void start_op(KXAgent_Request_Thread* thread);
    // A started thread begins (pool: a pool thread).
    void register_thread(KXAgent_TVThread* thread, bool is_pool_thread = false);
    // A finished request thread waits to be joined and deleted.
    void push_into_cleanup_queue(KXAgent_TVThread* thread);
    // A pool thread has finished running request (not yet deleted).
    void mark_idle(KXAgent_Request* request);
    // Begins shutdown: stops the main event loop, ends every wait for input
    // (KXA_ST_EXIT_REQUESTED), lets idle threads drain the queues and end. Any
    // thread, any number of times.
    void set_should_exit();
    // The one end of the agent, whoever asks for it (EndView, a write of the
    // view database that did not reach the disk, a listener or a pool that
    // cannot be had): why (the first one given stays) is the status that
    // requests not run are answered with; shutdown begins (set_should_exit);
    // what is still queued, and what comes, is cancelled rather than run, by
    // the pool threads, which hold no lock; then the end procedure runs (the
    // agent's cancels every transfer under way, which would otherwise hold
    // its thread, and so the end, until the low-speed limit). Any thread, any
    // number of times, also one that holds a lock a cancellation takes (the
    // view database's, a scoreboard entry's); not under the manager or queue
    // mutex.
    void end_agent(tbs_status_t why);
    // The why of the first end_agent, else 0.
    tbs_status_t get_end_status() const { return m_end_status.load(); }
    // The procedure end_agent runs last (null: none); installed once, by the
    // agent, before any thread but the main one runs.
    static void set_end_proc(void (*proc)());
    // Cancels every queued request, then waits until no background request
    // runs (running foreground requests are not waited for).
    void drain_incomplete();
    // Waits until the low-priority list is empty and no background request runs.
    void wait_for_background();
    // Waits until terminate has begun.
    void wait_for_terminate();
    // Joins and deletes every live and pending thread and closes the wake-up
    // pipe. After initialize, shutdown must have begun (else the process ends).
    void terminate();
    // Tells waiting threads and the main event loop that shutdown has begun.
    virtual void post_shutdown_notice() {}

    bool should_exit() const { return m_should_exit.load(); }
    bool is_initialized();
    bool is_terminated();
    // The read end of the wake-up pipe, or -1.
    int get_wakeup_fd();
    KXAgent_Thread_Manager_Stats get_stats();

protected:
    KXAgent_Thread_Manager_Base();

    // Takes the next request (queue mutex taken inside; the caller holds the
    // manager mutex). With limits the admission rule applies and the request
    // is counted as running; *leave is set when nothing is left and shutdown
    // has begun (decided under the queue mutex).
    KXAgent_Request* pop_request(bool with_limits, bool* leave = nullptr);
    void cleanup_thread(KXAgent_TVThread* thread, bool is_pool_thread);
    // Queue mutex held on entry and exit.
    void do_cleanup_locked();
    void do_cleanup(bool wait);
    // Queue mutex held.
    tbs_status_t start_thread(KXAgent_TVThread* thread);
    tbs_status_t make_shutdown_pipes();
    void cleanup_shutdown_pipes();
    void run_pool_thread(KXAgent_TVThread* self);

    friend class KXAgent_Request_Handler_Thread;
    friend class KXAgent_Request_Cleanup_Thread;

    int m_wakeup_fds[2] = {-1, -1};  // read end, write end
    std::deque<KXAgent_Request*> m_foreground;
    std::list<KXAgent_Request*> m_low_priority;
    std::deque<KXAgent_TVThread*> m_cleanup;
    tvthread_cond_t m_cond;        // with the manager mutex: pool threads, wait_for_terminate
    tvthread_cond_t m_queue_cond;  // with the queue mutex: counts and the cleanup queue
    tvthread_mutex_t m_queue_mutex;
    bool m_initialized = false;  // queue mutex
    std::atomic<bool> m_should_exit{false};
    std::atomic<bool> m_cancel_queued{false};  // end_agent: the pool cancels what it takes
    std::atomic<tbs_status_t> m_end_status{0};
    bool m_terminated = false;  // manager mutex
    int32_t m_live = 0;
    int32_t m_pending = 0;
    int32_t m_pool = 0;
    int32_t m_background_running = 0;
    int32_t m_foreground_running = 0;
    int32_t m_idle = 0;  // manager mutex

    static tvthread_mutex_t s_manager_mutex;
    static std::atomic<KXAgent_Thread_Manager_Base*> g_instance;
};

class KXAgent_Thread_Manager_Win : public KXAgent_Thread_Manager_Base {
public:
    KXAgent_Thread_Manager_Win();
    ~KXAgent_Thread_Manager_Win() override;

    // Sets the shutdown event and sends one zero byte on the wake-up pipe.
    void post_shutdown_notice() override;
    // Waits for the shutdown event (first) or event, for seconds (0: no limit):
    // KXA_ST_EXIT_REQUESTED shutdown (also when both are signalled), 0 the
    // event, KXA_ST_TIMED_OUT time-out, KXA_ST_WAIT_FAILED the wait failed,
    // KXA_ST_FAILURE anything else.
    tbs_status_t wait_for_input_method(HANDLE event, int seconds);
    // The manual-reset event set at shutdown; null when it could not be made.
    HANDLE get_shutdown_event() const { return m_shutdown_event; }

private:
    HANDLE m_shutdown_event;
};

// wait_for_input_method of the manager, which must exist (else the process ends).
tbs_status_t wait_for_input(HANDLE event, int seconds);

// Holds back the wake-ups of the requests that the thread which made it
// queues: wake() wakes the pool once for all those queued since, and so does
// the end of the batch. Lives on one thread; an inner batch holds until it ends.
class KXAgent_Wake_Batch {
public:
    KXAgent_Wake_Batch();
    ~KXAgent_Wake_Batch();
    KXAgent_Wake_Batch(const KXAgent_Wake_Batch&) = delete;
    KXAgent_Wake_Batch& operator=(const KXAgent_Wake_Batch&) = delete;

    void wake();
    // Requests queued since the last wake.
    int held() const { return held_; }

private:
    friend class KXAgent_Thread_Manager_Base;
    KXAgent_Wake_Batch* outer_;
    int held_ = 0;
};
