// Task contexts, the current task and the check at the start of every entry
// point. The current task is reached through a pointer: switching tasks moves
// the pointer, so each context keeps its own state untouched.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "lib/dbengine/dbe_int.h"

DB_TASK_S view_db_task = {nullptr};

const char dbe_version_text[19] = "recdb Version 3.20";

std::atomic<bool> dbe_detail::task_ready{false};
db_task_ctx* dbe_detail::task_current = nullptr;

namespace {

db_task_ctx* g_default = nullptr;  // the context of callers without their own task
db_task_ctx*& g_current = dbe_detail::task_current;
std::vector<db_task_ctx*>* g_tasks = nullptr;
std::once_flag g_started;
std::atomic<bool>& g_ready = dbe_detail::task_ready;

// g_ready is stored last, with release order, so a thread whose acquire load sees true also sees
// g_default, g_current and g_tasks filled in. Threads that arrive earlier meet in call_once, which
// lets one of them build the state while the others wait.
void start_engine() {
    // Every engine call comes here: once started, a load is all it costs.
    if (g_ready.load(std::memory_order_acquire)) {
        return;
    }
    std::call_once(g_started, [] {
        g_default = new db_task_ctx;
        task_defaults(g_default);
        g_current = g_default;
        g_tasks = new std::vector<db_task_ctx*>;
        g_ready.store(true, std::memory_order_release);
    });
}

}  // namespace

db_task_ctx* dbe_detail::task_start() {
    start_engine();
    return g_current;
}

db_task_ctx* dbe_default_task() {
    start_engine();
    return g_default;
}

// The list starts empty and gains a context in d_opentask, so the default context is not in it. A
// caller that must cover it as well has to take dbe_default_task too.
const std::vector<db_task_ctx*>& dbe_tasks() {
    start_engine();
    return *g_tasks;
}

void task_defaults(db_task_ctx* ctx) {
    *ctx = db_task_ctx{};
    ctx->options = DB_OPT_REUSE | DB_OPT_TXLOG;
    ctx->curr_db = -1;
    ctx->set_db = -1;
    ctx->lock_retry_pause = 1;
    ctx->lock_timeout = 10;
    ctx->use_lockmgr = true;
    ctx->max_open_files = DBE_DEFAULT_OPEN_FILES;
    ctx->ofiles.assign(DBE_OPEN_FILE_SLOTS, dbe_ofile{});
    ctx->taf_pause_ms = 10;
    ctx->taf_tries = 50;
}

void task_switch(db_task_ctx* ctx) {
    start_engine();
    g_current = ctx;
}

// A task passed here stays current after the call returns, so later calls with a null task work on
// it.
int db_check(int dbn, DB_TASK_S* task) {
    start_engine();
    db_status = DB_OKAY;
    if (task != nullptr) {
        if (task->ctx == nullptr) {
            return db_err(DB_E_INVALID_POINTER, 275);
        }
        task_switch(task->ctx);
    }
    // DBE_NO_DB returns before the open check, so a caller that needs an open database must test
    // open_state itself, as d_tjflimit does.
    if (dbn == DBE_NO_DB) {
        return DB_OKAY;
    }
    db_task_ctx* ctx = g_current;
    if (ctx->open_state == 0 || ctx->dbs.empty()) {
        return db_err(DB_E_NOT_OPEN, 496);
    }
    int want = dbn == CURR_DB ? ctx->curr_db : dbn;
    if (want < 0 || want >= int(ctx->dbs.size())) {
        return db_err(DB_E_INVALID_DB, 497);
    }
    // The current record is stored through seldb() while set_db still has its old value and loaded
    // through seldb() once it has the new one. Swapping these steps would mix up the records of
    // two databases.
    if (want != ctx->set_db) {
        ctx->seldb().curr_rec = ctx->curr_rec;
        ctx->set_db = want;
        ctx->curr_rec = ctx->seldb().curr_rec;
    }
    return DB_OKAY;
}

int db_check_write(int dbn, DB_TASK_S* task, int location) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    return dbe_task()->read_only() ? db_err(DB_E_READ_ONLY, location) : DB_OKAY;
}

int d_opentask(DB_TASK_S* task) {
    start_engine();
    db_status = DB_OKAY;
    if (task == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 272);
    }
    auto* ctx = new (std::nothrow) db_task_ctx;
    if (ctx == nullptr) {
        return db_err(DB_E_NO_MEMORY, 272);
    }
    task_defaults(ctx);
    // The context is listed before the caller's handle is set, so when the list cannot grow the
    // handle keeps its former value.
    try {
        g_tasks->push_back(ctx);
    } catch (const std::bad_alloc&) {
        delete ctx;
        return db_err(DB_E_NO_MEMORY, 273);
    }
    task->ctx = ctx;
    return DB_OKAY;
}

int d_closetask(DB_TASK_S* task) {
    start_engine();
    db_status = DB_OKAY;
    if (task == nullptr || task->ctx == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 274);
    }
    db_task_ctx* ctx = task->ctx;
    if (ctx->open_state > 0) {
        return db_err(DB_E_NOT_CLOSED, 276);
    }
    // The current pointer moves to the default context before the delete, or the next call with a
    // null task would use freed memory.
    if (g_current == ctx) {
        g_current = g_default;
    }
    auto it = std::find(g_tasks->begin(), g_tasks->end(), ctx);
    if (it != g_tasks->end()) {
        g_tasks->erase(it);
    }
    delete ctx;
    task->ctx = nullptr;
    return DB_OKAY;
}
