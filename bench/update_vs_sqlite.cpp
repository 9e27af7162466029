// A whole-view update of a VOB of 100,000 elements (1,000 directories of 99
// files each, under the VOB root) beside SQLite inserting the rows the view
// database stores for the same elements, in one run.
//
// Ours: the real kesto_agent as a child process, with the stand-in driver
// and the fake remote server (testing/agent/agent_harness.h). The iteration
// makes a fresh view (untimed), sends the "Update" request and is timed until
// the update log holds the line of the stream's last element: the answer,
// the whole stream, and per element the view database's two commits, the
// driver's invalidations, the log line and the queueing of the background
// fetch of a file version's cleartext. The fetches themselves run beside the
// stream on the agent's other threads and are not waited for (the update's
// end waits for them: tens of minutes for 100,000 versions); the run prints
// how many were served by the time measured. The agent is then killed and
// its directories removed. The fake server answers each fetch after 40 ms,
// a remote server's round trip ("--fetch-delay MS" sets it): on loopback it
// would answer at once, and the fetches would take the machine from the
// stream as no remote server lets them.
//
// Reference: SQLite inserting, per element, the records the update writes
// (the object, element, version and name records, a directory version's
// record, and the VOB's node counter), with the same keys, in two write
// transactions per element as the update commits them (the element, then
// the version with its name). The view database commits through its
// transaction log without forcing writes to disk, so SQLite runs in WAL
// mode with synchronous=OFF.
//
// The kernel counts the system calls of the agent's threads and of the
// driver's during the timed part (raw_syscalls:sys_enter; root or
// CAP_PERFMON and tracefs, which the benchmark mounts where it is missing):
// "SYSCALLS update_100k agent <n> driver <n>" per element, or why they could
// not be counted. "WAKEUPS ..." gives their sleeps that a wake-up ended
// (voluntary context switches) per element, and the first line "WAKEUP ..."
// what one wake-up costs here: a pipe round trip between two threads on two
// processors and on one. "--pin-update CPU" binds the agent and the driver
// to one processor, where wake-ups are cheap. Each timed part begins after
// a sync, so that the writeback of the run before does not slow it.
//
// Last line: "RATIO update_100k <SQLite's time / ours>", our rate over
// SQLite's as the other benchmarks give it: below 1, the update is slower. "--dirs N" makes a smaller VOB for a quick run.
#include <dirent.h>
#include <sched.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_update_log_format.h"
#include "testing/agent/agent_harness.h"
#include "testing/pipe_client.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using orvel_testing::Agent_Harness;
using orvel_testing::Agent_Process;
using orvel_testing::child_of;
using orvel_testing::status_of;

int g_dirs = 1000;
int g_pin_cpu = -1;  // --pin-update: the agent and the driver on this processor
int g_fetch_delay_ms = 40;
constexpr int kFilesPerDir = 99;
// One timed update of a fresh view (with manual time).
constexpr int kIterations = 1;

int elements() { return g_dirs * (kFilesPerDir + 1); }

// The bound of the wait for one update: a minute and 20 ms an element.
std::chrono::milliseconds update_bound() { return std::chrono::milliseconds(60000 + 20LL * elements()); }

std::string dir_name(int d) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "d%04d", d);
    return buf;
}

std::string file_name(int f) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "f%02d.c", f);
    return buf;
}

// ---- the run's directory and fatal exits ----

fs::path g_root;
std::unique_ptr<Agent_Harness> g_harness;
Agent_Process* g_agent = nullptr;  // the agent of the update under way

void clean_up() {
    if (g_agent != nullptr && g_agent->running()) {
        g_agent->signal(SIGKILL);
        g_agent->wait(std::chrono::seconds(20));
    }
    g_agent = nullptr;
    g_harness.reset();  // stops the driver and the fake server
    if (!g_root.empty()) {
        std::error_code ec;
        fs::remove_all(g_root, ec);
        g_root.clear();
    }
}

[[noreturn]] void fatal(const char* fmt, ...) {
    std::fflush(stdout);
    std::fputs("update_vs_sqlite: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    clean_up();
    std::exit(1);
}

// ---- system calls counted by the kernel ----

long long tracepoint_id(const std::string& events) {
    // Some kernels mount tracefs here on first access: the listing does it.
    if (DIR* dir = opendir(events.c_str())) {
        while (readdir(dir) != nullptr) {}
        closedir(dir);
    }
    std::ifstream in(events + "/raw_syscalls/sys_enter/id");
    long long id = -1;
    return in >> id ? id : -1;
}

// The id of the tracepoint every system call passes, or -1. Where tracefs
// is not mounted and nothing mounts it on access, it is mounted at
// /sys/kernel/tracing (and left there), as perf does.
long long syscall_tracepoint() {
    for (const char* events : {"/sys/kernel/tracing/events", "/sys/kernel/debug/tracing/events"}) {
        if (const long long id = tracepoint_id(events); id >= 0) return id;
    }
    struct statfs fs_info {};
    constexpr long kTracefsMagic = 0x74726163;
    if (statfs("/sys/kernel/tracing", &fs_info) == 0 && static_cast<long>(fs_info.f_type) != kTracefsMagic &&
        mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0)
        return tracepoint_id("/sys/kernel/tracing/events");
    return -1;
}

// The voluntary context switches of a process's threads so far: each is a
// sleep that another thread's wake-up ended.
uint64_t voluntary_switches(pid_t pid) {
    uint64_t sum = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "voluntary_ctxt_switches:";
            if (line.starts_with(key)) sum += std::strtoull(line.c_str() + key.size(), nullptr, 10);
        }
    }
    closedir(dir);
    return sum;
}

// Binds every thread of a process to one processor; the threads it starts
// later inherit it.
void pin_process(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') sched_setaffinity(std::atoi(entry->d_name), sizeof(set), &set);
    }
    closedir(dir);
}

// ---- the cost of a wake-up on another processor ----

// Microseconds of a round trip over two pipes between two threads bound to
// processors a and b (the same one, or two): the median of 21 rounds of 500.
double pipe_round_trip_us(int a, int b) {
    int there[2];
    int back[2];
    if (pipe(there) != 0 || pipe(back) != 0) return -1;
    constexpr int kRounds = 21;
    constexpr int kTrips = 500;
    auto bind_to = [](int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return sched_setaffinity(0, sizeof(set), &set) == 0;
    };
    std::thread echo([&] {
        bind_to(b);
        char c;
        while (::read(there[0], &c, 1) == 1 && ::write(back[1], &c, 1) == 1) {}
    });
    std::vector<double> rounds;
    if (bind_to(a)) {
        for (int r = 0; r < kRounds; ++r) {
            const auto start = clock_type::now();
            char c = 'x';
            for (int i = 0; i < kTrips; ++i) {
                if (::write(there[1], &c, 1) != 1 || ::read(back[0], &c, 1) != 1) break;
            }
            rounds.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count() / kTrips);
        }
    }
    close(there[1]);
    echo.join();
    close(there[0]);
    close(back[0]);
    close(back[1]);
    if (rounds.empty()) return -1;
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

// The first two processors the process may run on, or false.
bool two_processors(int* a, int* b) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (CPU_ISSET(cpu, &set)) (found++ == 0 ? *a : *b) = cpu;
    }
    return found == 2;
}

// The system calls of a process's threads from attach on: one counter per
// thread there is, each inherited by the threads it starts later.
class syscall_counter {
public:
    syscall_counter() = default;
    syscall_counter(const syscall_counter&) = delete;
    syscall_counter& operator=(const syscall_counter&) = delete;
    ~syscall_counter() { detach(); }

    // False with why in *error.
    bool attach(pid_t pid, std::string* error) {
        detach();
        const long long id = syscall_tracepoint();
        if (id < 0) {
            *error =
                "no raw_syscalls:sys_enter tracepoint (the kernel has none, or tracefs is not mounted and mounting it "
                "needs root)";
            return false;
        }
        perf_event_attr attr{};
        attr.size = sizeof(attr);
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = static_cast<uint64_t>(id);
        attr.inherit = 1;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr) {
            *error = "cannot list " + tasks;
            return false;
        }
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const long fd = syscall(SYS_perf_event_open, &attr, std::atoi(entry->d_name), -1, -1, 0);
            if (fd >= 0) {
                fds_.push_back(static_cast<int>(fd));
            } else if (errno != ESRCH) {
                *error = std::string("perf_event_open: ") + std::strerror(errno);
                closedir(dir);
                detach();
                return false;
            }
        }
        closedir(dir);
        if (fds_.empty()) *error = "no thread to count";
        return !fds_.empty();
    }
    uint64_t total() const {
        uint64_t sum = 0;
        for (int fd : fds_) {
            uint64_t n = 0;
            if (::read(fd, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) sum += n;
        }
        return sum;
    }
    void detach() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

struct syscall_counts {
    uint64_t agent = 0;
    uint64_t driver = 0;
    int updates = 0;
    std::string error;  // why there are none
    uint64_t agent_wakeups = 0;
    uint64_t driver_wakeups = 0;
    int woken_updates = 0;
};
syscall_counts g_syscalls;

// ---- ours: the agent's update ----

std::string scenario_text() {
    std::string text = "vob /proj\n";
    text.reserve(static_cast<size_t>(elements()) * 32);
    for (int d = 0; d < g_dirs; ++d) {
        const std::string dir = dir_name(d);
        text += "dir /proj " + dir + "\n";
        for (int f = 0; f < kFilesPerDir; ++f) text += "file /proj " + dir + "/" + file_name(f) + " int f;\\n\n";
    }
    // The default scope streams the whole VOB.
    text += "elemrules element * /main/LATEST\n";
    text += "scope Automatic /proj\n";
    return text;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last bytes of a file (its whole text when it is short).
std::string tail_of(const std::string& path, std::streamoff bytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "";
    const std::streamoff size = in.tellg();
    in.seekg(size > bytes ? size - bytes : 0);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

Agent_Harness& harness() {
    if (!g_harness) {
        g_harness = std::make_unique<Agent_Harness>();
        // The fake server reads the whole VOB's scenario before it answers.
        const std::vector<std::string> fetches_across_a_network = {"--reply-delay", std::to_string(g_fetch_delay_ms),
                                                                   "--shape-call", "/cltxt/"};
        if (!g_harness->start_with(scenario_text(), fetches_across_a_network, update_bound()))
            fatal("the driver or the fake server did not start");
    }
    return *g_harness;
}

size_t cleartext_fetches() { return count_of(slurp(harness().dir() + "/server.log"), "GET /kesto/cltxt/"); }

struct update_times {
    double answered = 0;  // seconds to the answer of the request
    double stored = 0;    // seconds to the log line of the last element
};

// One view, made, mounted and updated: the times of the update.
update_times update_fresh_view() {
    static int views = 0;
    const int n = ++views;
    char uuid[33];
    std::snprintf(uuid, sizeof(uuid), "5b0e%028x", n);
    const std::string tag = "upd_bench_" + std::to_string(n);
    Agent_Harness& h = harness();
    const std::string storage = h.path("view" + std::to_string(n));
    const std::string cache = h.path("cache" + std::to_string(n));
    int connection = 100;
    // The update is answered once the server's stream has begun, which the
    // fake server makes as it sends it.
    auto request = [&](const std::string& document) {
        orvel_testing::PipeClient client(uuid, 20000);
        std::string response;
        if (client.connect(std::to_string(++connection)) != 0 || client.send_request(document) != 0 ||
            client.read_response(&response) != 0)
            return std::string();
        return response;
    };

    std::string response;
    std::unique_ptr<Agent_Process> agent = h.start_agent(storage, h.mkview_request(uuid, tag, cache), &response);
    g_agent = agent.get();
    if (status_of(response) != 0)
        fatal("the view did not start: %s\n%s", response.c_str(), slurp(storage + ".stderr").c_str());
    response = request("<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">/proj</vob-tag></MountVob>");
    if (status_of(response) != 0) fatal("the VOB did not mount: %s", response.c_str());

    syscall_counter agent_calls;
    syscall_counter driver_calls;
    std::string not_counted;
    const bool counting =
        agent_calls.attach(agent->pid(), &not_counted) && driver_calls.attach(h.driver().pid(), &not_counted);
    if (g_pin_cpu >= 0) {
        pin_process(agent->pid(), g_pin_cpu);
        pin_process(h.driver().pid(), g_pin_cpu);
    }
    sync();
    const uint64_t agent_switches = voluntary_switches(agent->pid());
    const uint64_t driver_switches = voluntary_switches(h.driver().pid());
    update_times times;
    const auto start = clock_type::now();
    response = request("<Update version=\"1\" tx-id=\"3\"/>");
    times.answered = std::chrono::duration<double>(clock_type::now() - start).count();
    if (status_of(response) != 0) fatal("the update was refused: %s", response.c_str());
    const std::string log_path = child_of(response, "log-file");
    // The stream comes in the fake server's order of paths: this line is its
    // last. The trailer comes first only when the update failed.
    const std::string last = "/proj/" + dir_name(g_dirs - 1) + "/" + file_name(kFilesPerDir - 1) + " ";
    bool stored = false;
    bool ended = false;
    while (!stored && !ended && clock_type::now() - start < update_bound()) {
        const std::string tail = tail_of(log_path, 4096);
        stored = tail.find(last) != std::string::npos;
        ended = tail.find(std::string("\n") + KXA_ULOG_STATUS) != std::string::npos;
        if (!stored && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    times.stored = std::chrono::duration<double>(clock_type::now() - start).count();
    g_syscalls.agent_wakeups += voluntary_switches(agent->pid()) - agent_switches;
    g_syscalls.driver_wakeups += voluntary_switches(h.driver().pid()) - driver_switches;
    ++g_syscalls.woken_updates;
    if (counting) {
        g_syscalls.agent += agent_calls.total();
        g_syscalls.driver += driver_calls.total();
        ++g_syscalls.updates;
    } else {
        g_syscalls.error = not_counted;
    }
    agent_calls.detach();
    driver_calls.detach();
    if (!stored && !ended)
        fatal("the update did not end within %lld ms", static_cast<long long>(update_bound().count()));

    const std::string log = slurp(log_path);
    const std::string status_key = std::string("\n") + KXA_ULOG_STATUS;
    const std::string_view succeeded = KXA_ULOG_SUCCEEDED;
    const size_t status_at = log.find(status_key);
    if (status_at != std::string::npos &&
        log.compare(log.find_first_not_of(' ', status_at + status_key.size()), succeeded.size(), succeeded) != 0) {
        // The first error lines tell why.
        std::string errors;
        for (size_t at = log.find("\nError"); at != std::string::npos && errors.size() < 2000;
             at = log.find("\nError", at + 1))
            errors += log.substr(at + 1, log.find('\n', at + 1) - at);
        fatal("the update failed:\n%s%s", errors.c_str(), log.substr(status_at + 1).c_str());
    }
    // Every element and the VOB root are new to the view.
    const size_t loaded = count_of(log, std::string("\n") + KXA_ULOG_NEW);
    if (loaded != static_cast<size_t>(elements()) + 1)
        fatal("the update logged %zu new objects, not %d", loaded, elements() + 1);

    // The background fetches would hold an ending view for long.
    agent->signal(SIGKILL);
    agent->wait(std::chrono::seconds(20));
    g_agent = nullptr;
    std::error_code ec;
    fs::remove_all(storage, ec);
    fs::remove_all(cache, ec);
    fs::remove(storage + ".stderr", ec);
    return times;
}

void bm_update(benchmark::State& state) {
    double answered = 0;
    double fetched = 0;
    for (auto _ : state) {
        const size_t before = cleartext_fetches();
        const update_times t = update_fresh_view();
        fetched += static_cast<double>(cleartext_fetches() - before);
        answered += t.answered;
        state.SetIterationTime(t.stored);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["answered_ms"] = benchmark::Counter(answered * 1000 / n);
    state.counters["cltxt_fetches"] = benchmark::Counter(fetched / n);
    state.SetItemsProcessed(state.iterations() * elements());
}

// ---- the reference: SQLite ----

const char* const kSqliteSchema =
    "CREATE TABLE vob(id INTEGER PRIMARY KEY, node_cnt INTEGER NOT NULL);"
    "CREATE TABLE vns_obj(vob INTEGER NOT NULL, oid BLOB NOT NULL, mtype INTEGER NOT NULL, node_id INTEGER NOT NULL,"
    "  ftype INTEGER, mode INTEGER, ino INTEGER, atime_sec INTEGER, atime_usec INTEGER, mtime_sec INTEGER,"
    "  mtime_usec INTEGER, ctime_sec INTEGER, ctime_usec INTEGER, xtime_sec INTEGER, xtime_usec INTEGER);"
    "CREATE UNIQUE INDEX vns_obj_node ON vns_obj(vob, node_id);"
    "CREATE UNIQUE INDEX vns_obj_oid ON vns_obj(vob, oid);"
    "CREATE TABLE vns_elem(vob INTEGER NOT NULL, node_id INTEGER NOT NULL, checkout_oid BLOB, time_sec INTEGER,"
    "  time_usec INTEGER, word INTEGER, checkout INTEGER);"
    "CREATE UNIQUE INDEX vns_elem_node ON vns_elem(vob, node_id);"
    // The element's versions: the set joins a version to its element.
    "CREATE TABLE vns_ver(vob INTEGER NOT NULL, node_id INTEGER NOT NULL, time_sec INTEGER, size_lo INTEGER,"
    "  size_hi INTEGER, time_usec INTEGER, fstat_word INTEGER, mtype INTEGER, stale INTEGER, elem_node INTEGER);"
    "CREATE UNIQUE INDEX vns_ver_node ON vns_ver(vob, node_id);"
    "CREATE INDEX vns_ver_elem ON vns_ver(vob, elem_node);"
    "CREATE TABLE dir_ver(vob INTEGER NOT NULL, node_id INTEGER NOT NULL, parent INTEGER, word INTEGER,"
    "  rddir_done INTEGER, saved INTEGER);"
    "CREATE UNIQUE INDEX dir_ver_node ON dir_ver(vob, node_id);"
    "CREATE TABLE dir_ver_ent(vob INTEGER NOT NULL, node_id INTEGER NOT NULL, parent INTEGER NOT NULL, scope BLOB,"
    "  hash INTEGER, word INTEGER, mtype INTEGER, valid INTEGER, gn INTEGER, name_len INTEGER, remove INTEGER,"
    "  name TEXT NOT NULL);"
    "CREATE INDEX dir_ver_ent_node ON dir_ver_ent(vob, node_id);"
    "CREATE INDEX dir_ver_ent_name ON dir_ver_ent(vob, parent, hash);"
    "INSERT INTO vob VALUES(1, 0);";

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fatal("sqlite %s: %s", what, sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

struct statement {
    sqlite3* db;
    sqlite3_stmt* stmt = nullptr;
    statement(sqlite3* d, const char* sql) : db(d) { check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), sql); }
    ~statement() { sqlite3_finalize(stmt); }
    statement& i(int at, int64_t v) { return sqlite3_bind_int64(stmt, at, v), *this; }
    statement& b(int at, const void* p, int n) { return sqlite3_bind_blob(stmt, at, p, n, SQLITE_TRANSIENT), *this; }
    statement& t(int at, const std::string& s) {
        return sqlite3_bind_text(stmt, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT), *this;
    }
    void run() {
        check(db, sqlite3_step(stmt), "step");
        sqlite3_reset(stmt);
    }
};

struct oid_bytes {
    unsigned char b[16];
};

oid_bytes oid_of(uint32_t counter) {
    oid_bytes o{};
    std::memcpy(o.b, &counter, sizeof(counter));
    const unsigned char rest[12] = {0xed, 0x5e, 0xa4, 0x4f, 0x80, 0x01, 0x0f, 0xa4, 0xe5, 0xe7, 0x0e, 0x01};
    std::memcpy(o.b + 4, rest, sizeof(rest));
    return o;
}

uint32_t name_hash(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

// The records of the update, element by element, parents first.
class sqlite_view {
public:
    explicit sqlite_view(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fatal("cannot open %s", path.c_str());
        exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
        exec(db_, kSqliteSchema);
        obj_ = std::make_unique<statement>(
            db_, "INSERT INTO vns_obj VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?7, 0, ?7, 0, ?7, 0)");
        elem_ = std::make_unique<statement>(db_, "INSERT INTO vns_elem VALUES(1, ?1, zeroblob(16), ?2, 0, 0, 0)");
        ver_ = std::make_unique<statement>(db_, "INSERT INTO vns_ver VALUES(1, ?1, ?2, ?3, 0, 0, 0, ?4, 0, ?5)");
        dir_ = std::make_unique<statement>(db_, "INSERT INTO dir_ver VALUES(1, ?1, ?2, 0, 0, 0)");
        name_ = std::make_unique<statement>(
            db_, "INSERT INTO dir_ver_ent VALUES(1, ?1, ?2, zeroblob(16), ?3, 0, ?4, 1, 2, ?5, 0, ?6)");
        count_ = std::make_unique<statement>(db_, "UPDATE vob SET node_cnt = ?1 WHERE id = 1");
        begin_ = std::make_unique<statement>(db_, "BEGIN");
        commit_ = std::make_unique<statement>(db_, "COMMIT");
    }
    ~sqlite_view() {
        obj_.reset(), elem_.reset(), ver_.reset(), dir_.reset(), name_.reset(), count_.reset();
        begin_.reset(), commit_.reset();
        sqlite3_close(db_);
    }

    // One element and its version named name in directory version parent:
    // the version's node.
    int64_t add(bool directory, int64_t parent, const std::string& name) {
        const int64_t when = 1700000000 + node_;
        begin_->run();
        const int64_t elem = new_object(directory ? 2 : 5, directory, when);
        elem_->i(1, elem).i(2, when).run();
        commit_->run();
        begin_->run();
        const int64_t ver = new_object(directory ? 3 : 6, directory, when);
        ver_->i(1, ver).i(2, when).i(3, directory ? 512 : 7).i(4, directory ? 3 : 6).i(5, elem).run();
        if (directory) dir_->i(1, ver).i(2, parent).run();
        name_->i(1, ver)
            .i(2, parent)
            .i(3, name_hash(name))
            .i(4, directory ? 3 : 6)
            .i(5, static_cast<int64_t>(name.size()))
            .t(6, name)
            .run();
        commit_->run();
        return ver;
    }

private:
    int64_t new_object(int mtype, bool directory, int64_t when) {
        const int64_t node = ++node_;
        const oid_bytes oid = oid_of(static_cast<uint32_t>(node));
        obj_->b(1, oid.b, sizeof(oid.b))
            .i(2, mtype)
            .i(3, node)
            .i(4, directory ? 2 : 1)
            .i(5, directory ? 0755 : 0644)
            .i(6, mtype == 2 || mtype == 5 ? node : 0)
            .i(7, when)
            .run();
        count_->i(1, node).run();
        return node;
    }

    sqlite3* db_ = nullptr;
    int64_t node_ = 0;
    std::unique_ptr<statement> obj_, elem_, ver_, dir_, name_, count_, begin_, commit_;
};

void bm_sqlite(benchmark::State& state) {
    static int runs = 0;
    for (auto _ : state) {
        const fs::path dir = g_root / ("sqlite" + std::to_string(++runs));
        fs::create_directories(dir);
        sync();
        const auto start = clock_type::now();
        {
            sqlite_view view((dir / "view.db").string());
            const int64_t root = view.add(true, 0, "");
            for (int d = 0; d < g_dirs; ++d) {
                const int64_t parent = view.add(true, root, dir_name(d));
                for (int f = 0; f < kFilesPerDir; ++f) view.add(false, parent, file_name(f));
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    state.SetItemsProcessed(state.iterations() * elements());
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> seconds;  // per iteration
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred && run.iterations > 0)
                seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pin-update") == 0 && i + 1 < argc) {
            g_pin_cpu = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--fetch-delay") == 0 && i + 1 < argc) {
            g_fetch_delay_ms = std::atoi(argv[++i]);
            if (g_fetch_delay_ms < 0) {
                std::fprintf(stderr, "update_vs_sqlite: --fetch-delay needs a number of milliseconds\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--dirs") == 0 && i + 1 < argc) {
            g_dirs = std::atoi(argv[++i]);
            if (g_dirs <= 0) {
                std::fprintf(stderr, "update_vs_sqlite: --dirs needs a positive number\n");
                return 2;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "update_vs_sqlite.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("update_vs_sqlite: mkdtemp");
        return 1;
    }
    g_root = tmpl;

    const std::string workload = "update_" + std::to_string(elements() / 1000) + "k";
    int cpu_a = 0;
    int cpu_b = 0;
    if (two_processors(&cpu_a, &cpu_b)) {
        std::printf("WAKEUP pipe round trip: two processors (%d, %d) %.1f us, one processor (%d) %.1f us\n", cpu_a,
                    cpu_b, pipe_round_trip_us(cpu_a, cpu_b), cpu_a, pipe_round_trip_us(cpu_a, cpu_a));
    } else {
        std::printf("WAKEUP pipe round trip: one processor only, %.1f us\n", pipe_round_trip_us(0, 0));
    }
    std::fflush(stdout);
    benchmark::RegisterBenchmark(("ours/" + workload).c_str(), bm_update)
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("sqlite/" + workload).c_str(), bm_sqlite)
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&count, args.data());
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    clean_up();

    const auto ours = reporter.seconds.find("ours/" + workload);
    if (ours != reporter.seconds.end()) {
        const double per = static_cast<double>(elements()) * g_syscalls.updates;
        if (g_syscalls.error.empty() && g_syscalls.updates > 0)
            std::printf("SYSCALLS %s agent %.1f driver %.1f per element\n", workload.c_str(),
                        static_cast<double>(g_syscalls.agent) / per, static_cast<double>(g_syscalls.driver) / per);
        else
            std::printf("SYSCALLS %s not counted: %s\n", workload.c_str(), g_syscalls.error.c_str());
        if (g_syscalls.woken_updates > 0) {
            const double woken = static_cast<double>(elements()) * g_syscalls.woken_updates;
            std::printf("WAKEUPS %s agent %.2f driver %.2f per element%s\n", workload.c_str(),
                        static_cast<double>(g_syscalls.agent_wakeups) / woken,
                        static_cast<double>(g_syscalls.driver_wakeups) / woken,
                        g_pin_cpu >= 0 ? " (agent and driver on one processor)" : "");
        }
    }
    const auto theirs = reporter.seconds.find("sqlite/" + workload);
    if (ours != reporter.seconds.end() && theirs != reporter.seconds.end() && ours->second > 0)
        std::printf("RATIO %s %.3f\n", workload.c_str(), theirs->second / ours->second);
    return 0;
}
