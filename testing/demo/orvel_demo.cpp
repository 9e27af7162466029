// orvel_demo: the main job on a small sample VOB, start to end, for a person
// to watch. It starts the stand-in driver, the fake remote server holding
// the sample VOB and kesto_agent on temporary directories, makes a view,
// mounts the VOB, updates the view, lists and reads its files through the
// driver as an application does (tavoctl), ends the view, stops everything
// and removes the temporary directories (--keep keeps them). Every step is
// one line with its status and time; every wait is bounded. Exit status 0
// when every step worked, 1 when one failed (named on standard error), 2 for
// a usage error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_update_log_format.h"
#include "platform/tavod_text.h"
#include "testing/agent/agent_harness.h"
#include "testing/fake_server/fake_server_process.h"
#include "testing/pipe_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvel_testing::Agent_Harness;
using orvel_testing::Agent_Process;
using orvel_testing::child_of;
using orvel_testing::status_of;

// The MkView request and every PipeClient use this one value; requests find the agent that serves
// the view only while both name the same view.
constexpr char k_uuid[] = "0d3e5f6a7b8c4d9ea1b2c3d4e5f60718";
constexpr char k_tag[] = "demo_view";
// Must stay equal to the path on the "vob" line of the scenario, and keep its leading slash, since
// vob_root() appends it to the view's root without a separator.
constexpr char k_vob[] = "/sample";

// The sample VOB: a few directories and files, streamed whole by the
// default load scope.
constexpr char k_scenario[] =
    "vob /sample\n"
    "dir /sample src\n"
    "dir /sample src/lib\n"
    "dir /sample doc\n"
    "file /sample README.txt Sample project of the orvel demo.\\n"
    "Its files come on demand from the remote server,\\n"
    "through the view agent and the file-system driver.\\n\n"
    "file /sample src/main.c #include \"lib/greet.h\"\\n\\nint main(void) { return greet(\"world\"); }\\n\n"
    "file /sample src/lib/greet.h int greet(const char *name);\\n\n"
    "file /sample src/lib/greet.c #include <stdio.h>\\n#include \"greet.h\"\\n\\n"
    "int greet(const char *name) { return printf(\"hello, %s!\", name) < 0; }\\n\n"
    "file /sample doc/NOTES.txt Build: cc -o hello src/main.c src/lib/greet.c\\n\n"
    "elemrules element * /main/LATEST\n"
    "scope Automatic /sample\n";

// Bounds one exchange over the pipes. An Update is answered before its work is done, so the work
// has its own, longer limit in k_update_timeout.
constexpr auto k_request_timeout = std::chrono::seconds(10);
constexpr auto k_tool_timeout = std::chrono::seconds(10);
constexpr auto k_update_timeout = std::chrono::seconds(20);
constexpr auto k_exit_timeout = std::chrono::seconds(10);

// Number of the last signal received, 0 while there was none. The type is one that a signal
// handler may write while the main code reads it.
volatile sig_atomic_t g_interrupted = 0;

// Does nothing but store the number, as little else is allowed in a handler; step() and the wait
// in update() look at it and turn it into a failed step.
void note_interrupt(int sig) { g_interrupted = sig; }

std::string slurp(const std::string& path) { return tavod_harness::slurp(path); }

// What a response with a status other than 0 says.
std::string refusal(const std::string& response) {
    // Trailing newlines are cut so that the message can end a line of the report.
    std::string message = child_of(response, "status-message");
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return "kesto_agent answered status " + std::to_string(status_of(response)) +
           (message.empty() ? "" : ": " + message);
}

// The last lines of a text, each indented, for a failure's context.
std::string tail_lines(const std::string& text, size_t count) {
    std::vector<std::string> all = tavod_harness::lines(text);
    std::string out;
    // The comparison keeps the unsigned subtraction from wrapping on a short text: 25 lines with a
    // count of 10 start at index 15, 6 lines start at 0.
    for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) out += "    " + all[i] + "\n";
    return out;
}

// One entry of a listing: "<type> <mode> <size> <name>".
struct Entry {
    // All four columns stay text because they are only compared and printed. The children are
    // filled by list() for the type "dir" and stay empty for other entries.
    std::string type;
    std::string mode;
    std::string size;
    std::string name;
    std::vector<Entry> children;
};

// One run of the demo. start_world() creates harness_ and make_view() starts agent_ from it;
// mounting, updating and ending the view go to the agent through request(), while listing, stat
// and reading go through the driver by tavoctl(). Each step relies on the ones before it, so run()
// stops at the first failure and then cleans up what exists.
class Demo {
public:
    Demo(bool keep, std::string dir) : keep_(keep), dir_(std::move(dir)) {}

    // Returns the exit status for main: 0 when all steps and the stop worked, otherwise 1.
    int run();

private:
    // Runs one step and prints its line: "  ok|FAIL <ms> ms  <what>[: detail]".
    // The body returns false with the reason in *detail. After a signal only
    // a cleanup step runs.
    bool step(const std::string& what, const std::function<bool(std::string* detail)>& body, bool cleanup = false);
    // A client request over the agent's pipes: the response document ("" on
    // failure, with the reason in *why).
    std::string request(const std::string& document, std::string* why);
    // Runs tavoctl with the arguments (bounded): true with its output.
    bool tavoctl(const std::vector<std::string>& args, std::string* out);
    // Fills the entries with the directory's whole subtree, sorted by name at each level; on
    // failure they may be partly filled and *why says what went wrong.
    bool list(const std::string& path, std::vector<Entry>* entries, std::string* why);

    bool start_world(std::string* detail);
    bool make_view(std::string* detail);
    bool mount(std::string* detail);
    bool update(std::string* detail);
    bool list_view(std::string* detail);
    bool stat_file(std::string* detail);
    bool read_file(std::string* detail);
    bool end_view(std::string* detail);
    bool stop_world(std::string* detail);
    // After a failure: ends an agent still running (bounded).
    void stop_agent();
    void print_places();

    bool keep_;
    // Has to be declared before storage_ and cache_: members are initialized in the order of
    // declaration, and the default values of those two are built from this one.
    std::string dir_;
    std::string storage_ = dir_ + "/demo_view.vws";
    std::string cache_ = dir_ + "/cltxt_cache";
    // Set by update() from the agent's answer; empty until then, which print_places() takes as
    // having no log to show.
    std::string update_log_;
    // Name and reason of the first failed step, kept for the message that run() writes to standard
    // error.
    std::string failed_step_;
    std::string failed_why_;
    std::string shown_;  // printed below a step's line
    // Raised before each use, so the first request connects under 1001 and no two requests of a
    // run share a number.
    int connection_ = 1000;
    // Declared before agent_ so that the agent object, which comes from the harness, is destroyed
    // first; run() keeps the same order with its explicit resets.
    std::unique_ptr<Agent_Harness> harness_;
    std::unique_ptr<Agent_Process> agent_;
};

// Gives "/view/auto/demo_view"; vob_root() extends it to "/view/auto/demo_view/sample".
std::string view_root() { return "/view/auto/" + std::string(k_tag); }
std::string vob_root() { return view_root() + k_vob; }

bool Demo::step(const std::string& what, const std::function<bool(std::string* detail)>& body, bool cleanup) {
    std::string detail;
    // The body fills this anew; without the clearing, one step's text would be printed again below
    // the next.
    shown_.clear();
    const Clock::time_point start = Clock::now();
    bool ok = false;
    // Once a signal has come, the remaining ordinary steps fail here without running their body.
    // The cleanup step still runs, as it has to stop what was started.
    if (g_interrupted != 0 && !cleanup)
        detail = "interrupted by signal " + std::to_string(g_interrupted);
    else
        ok = body(&detail);
    // A signal that arrived while the body ran makes the step fail even though its work succeeded,
    // so the chain in run() ends here and not one step later.
    if (ok && g_interrupted != 0 && !cleanup) {
        ok = false;
        detail = "interrupted by signal " + std::to_string(g_interrupted);
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (ok) {
        printf("  ok   %6lld ms  %s%s\n", ms, what.c_str(), detail.empty() ? "" : (": " + detail).c_str());
        // Printed for a successful step only, so a body that fails has to put all it wants shown
        // into its detail.
        fputs(shown_.c_str(), stdout);
    } else {
        printf("  FAIL %6lld ms  %s\n", ms, what.c_str());
        // The detail may hold many lines, such as the end of a log; the report shows at most the
        // last 40 of them.
        fputs(tail_lines(detail, 40).c_str(), stdout);
        // The first failure is the one to name; the stop after it may fail too.
        if (failed_step_.empty()) {
            failed_step_ = what;
            // Only the first line goes into the final message. Without a newline find() gives
            // npos, and substr() then takes the whole text.
            failed_why_ = detail.substr(0, detail.find('\n'));
        }
    }
    // Shows each line as soon as its step ends, also when standard output is a pipe and would
    // otherwise be buffered.
    fflush(stdout);
    return ok;
}

// Opens a new client for each request; it is closed on return. Callers have two failures to tell
// apart from success: an empty result when the exchange failed, and a document whose status is not
// 0 when the agent refused. In both cases *why is already filled.
std::string Demo::request(const std::string& document, std::string* why) {
    const int timeout_ms = static_cast<int>(std::chrono::milliseconds(k_request_timeout).count());
    orvel_testing::PipeClient client(k_uuid, timeout_ms);
    DWORD error = client.connect(std::to_string(++connection_));
    // The first error skips the calls after it, so the number reported is that of the stage that
    // failed.
    if (error == 0) error = client.send_request(document);
    std::string response;
    if (error == 0) error = client.read_response(&response);
    if (error != 0) {
        *why = "no answer from kesto_agent on its pipes (error " + std::to_string(error) + ")";
        return "";
    }
    // A refusal still returns the document; only the reason is added.
    if (status_of(response) != 0) *why = refusal(response);
    return response;
}

// *out has two uses: the tool's output on success, and on failure a message with the full command
// line. Callers therefore copy it into their own reason when this returns false.
bool Demo::tavoctl(const std::vector<std::string>& args, std::string* out) {
    const tavod_harness::run_result run = tavod_harness::run("tavoctl", args, "", k_tool_timeout);
    if (run.status == 0) {
        *out = run.out;
        return true;
    }
    std::string line = "tavoctl";
    for (const std::string& a : args) line += " " + a;
    if (run.timed_out)
        *out = line + ": no answer within " + std::to_string(k_tool_timeout.count()) + " s";
    else
        *out = line + ": exit status " + std::to_string(run.status) + (run.err.empty() ? "" : ": " + run.err);
    return false;
}

// ---- The steps ------------------------------------------------------------------------

bool Demo::start_world(std::string* detail) {
    // All four programs are looked for before anything is started, so an incomplete build ends
    // with a plain message and leaves nothing to stop.
    for (const std::string& path :
         {orvel_testing::agent_bin_path("tavod"), orvel_testing::agent_bin_path("tavoctl"),
          orvel_testing::agent_bin_path("kesto_agent"), orvel_testing::Fake_Server_Process::program_path()}) {
        if (access(path.c_str(), X_OK) != 0) {
            *detail = "no program " + path + " (build the programs first)";
            return false;
        }
    }
    harness_ = std::make_unique<Agent_Harness>();
    if (harness_->dir().empty()) {
        // Without a harness run() leaves out the stop step, which would have nothing to work on.
        harness_.reset();
        *detail = "cannot make a temporary directory in /tmp";
        return false;
    }
    // On failure harness_ is kept on purpose: one of the two programs may be up, and the stop step
    // needs the harness to end it.
    if (!harness_->start(k_scenario)) {
        *detail = "the driver or the fake remote server did not come up";
        if (harness_->driver().ready()) *detail += "\n" + tail_lines(slurp(harness_->dir() + "/server.log"), 10);
        return false;
    }
    *detail = "driver devices in " + harness_->driver().dir() + ", server " + harness_->server_url();
    return true;
}

bool Demo::make_view(std::string* detail) {
    std::string response;
    // Starts the agent and hands it the MkView request in one go. The agent keeps running
    // afterwards and serves the later requests, which find it by k_uuid.
    agent_ = harness_->start_agent(storage_, harness_->mkview_request(k_uuid, k_tag, cache_), &response);
    if (!agent_->running()) {
        *detail = "kesto_agent did not start";
        return false;
    }
    // The text the agent wrote to its standard error is added to the reason, since an agent that
    // fails early may have sent no response at all.
    if (status_of(response) != 0) {
        *detail = response.empty() ? "kesto_agent sent no response" : refusal(response);
        *detail += "\n" + tail_lines(slurp(storage_ + ".stderr"), 20);
        return false;
    }
    *detail = "kesto_agent pid " + std::to_string(agent_->pid()) + " serves " + view_root();
    return true;
}

bool Demo::mount(std::string* detail) {
    const std::string response = request("<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">" +
                                             std::string(k_vob) + "</vob-tag></MountVob>",
                                         detail);
    // The reason is already in *detail, put there by request().
    if (response.empty() || status_of(response) != 0) return false;
    *detail = "";
    return true;
}

// Works in three parts: it sends the request, polls the log file named in the answer until the
// trailer's status line appears, and then condenses the log into one summary line. The step
// succeeds only when the log's status is the succeeded one; an accepted request alone is not
// enough.
bool Demo::update(std::string* detail) {
    const std::string response = request("<Update version=\"1\" tx-id=\"3\"/>", detail);
    if (response.empty() || status_of(response) != 0) return false;
    update_log_ = child_of(response, "log-file");
    if (update_log_.empty()) {
        *detail = "the response names no update log";
        return false;
    }
    // The update goes on in the agent after the answer; its log's trailer
    // is written when it has ended.
    std::string log;
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const Clock::time_point deadline = Clock::now() + k_update_timeout;
    for (;;) {
        log = slurp(update_log_);
        // The newline in front ties the key to the start of a line, so a longer key that ends in
        // the same letters does not end the wait early.
        if (log.find(std::string("\n") + KXA_ULOG_STATUS) != std::string::npos) break;
        // step() looks at the signal only before and after a body; this check ends a wait that
        // could otherwise go on for the full 20 seconds.
        if (g_interrupted != 0) {
            *detail = "interrupted by signal " + std::to_string(g_interrupted);
            return false;
        }
        // Comes after the log has been read, so a trailer that is already there counts even when
        // the time has run out.
        if (Clock::now() >= deadline) {
            *detail = "the update did not end within " + std::to_string(k_update_timeout.count()) + " s (log " +
                      update_log_ + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The summary: the changes by kind, then the trailer's values, each
    // shown by its key without the colon.
    const auto word = [](std::string_view key) { return std::string(key.substr(0, key.size() - 1)); };
    // The header's keys include their colon, and the loop below compares them with the colon kept;
    // word() drops it only for printing and as the map's key.
    const std::set<std::string_view> trailer_keys = {KXA_ULOG_STATUS, KXA_ULOG_ERROR_STATUS, KXA_ULOG_ERROR_MESSAGE,
                                                     KXA_ULOG_CANCELLED};
    const std::set<std::string_view> change_keys = {KXA_ULOG_NEW,
                                                    KXA_ULOG_UPDATED,
                                                    KXA_ULOG_ERROR,
                                                    KXA_ULOG_HIJACKED_PRESERVED,
                                                    KXA_ULOG_HIJACKED_DELETED,
                                                    KXA_ULOG_HIJACKED_RENAMED,
                                                    KXA_ULOG_UNLOAD_PRESERVED,
                                                    KXA_ULOG_UNLOAD_RENAMED,
                                                    KXA_ULOG_UNLOAD_DELETED};
    std::map<std::string, int> changes;
    std::map<std::string, std::string> trailer;
    for (const std::string& line : tavod_harness::lines(log)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        // A key is one word directly followed by its colon. In "New: a b" the colon is at 3 and
        // the first space at 4, so the line counts; in "not a key: x" the space comes first and
        // the line is skipped. A line without a space passes too, as npos is larger than any
        // position.
        if (colon == std::string::npos || line.find(' ') < colon) continue;
        const std::string key = line.substr(0, colon + 1);
        std::string value = line.substr(colon + 1);
        // Removes the padding after the colon. For a value of blanks only the search gives npos,
        // and the whole value is erased.
        value.erase(0, value.find_first_not_of(' '));
        // The first ErrorMessage: line says what failed first (the lines
        // after it may count what failed the same way).
        if (trailer_keys.contains(key))
            trailer.try_emplace(word(key), value);
        else if (change_keys.contains(key))
            ++changes[word(key)];
    }
    // Looking up a key that the log lacks yields an empty string, which the summary shows as it is
    // and which cannot pass for success below.
    const std::string status = trailer[word(KXA_ULOG_STATUS)];
    const std::string error_status = trailer[word(KXA_ULOG_ERROR_STATUS)];
    std::string summary = "update log: Status " + status;
    if (!error_status.empty()) summary += " (" + error_status + ": " + trailer[word(KXA_ULOG_ERROR_MESSAGE)] + ")";
    summary += ", Cancelled " + trailer[word(KXA_ULOG_CANCELLED)] + ";";
    // These four kinds are printed in this order even when their count is 0; the loop after them
    // adds other kinds that did occur, sorted by name.
    const std::vector<std::string> first = {word(KXA_ULOG_NEW), word(KXA_ULOG_UPDATED), word(KXA_ULOG_UNLOAD_DELETED),
                                            word(KXA_ULOG_ERROR)};
    for (const std::string& kind : first) summary += " " + kind + " " + std::to_string(changes[kind]);
    for (const auto& [kind, count] : changes)
        if (std::find(first.begin(), first.end(), kind) == first.end())
            summary += " " + kind + " " + std::to_string(count);
    // The blanks put the summary under the step's name: the line printed by step() has 7
    // characters, 6 digits and 5 more characters before it, 18 in all.
    shown_ = "                  " + summary + "\n";
    // The summary doubles as the reason here because shown_ is not printed for a failed step.
    if (status != KXA_ULOG_SUCCEEDED) {
        *detail = summary;
        return false;
    }
    *detail = "the update ended";
    return true;
}

// Runs one "tavoctl ls" per directory and calls itself for each subdirectory, so a failure at any
// depth fails the whole listing, with the reason set by the innermost call.
bool Demo::list(const std::string& path, std::vector<Entry>* entries, std::string* why) {
    std::string out;
    if (!tavoctl({"ls", path}, &out)) {
        *why = out;
        return false;
    }
    for (const std::string& line : tavod_harness::lines(out)) {
        std::vector<std::string> words;
        if (line.empty()) continue;
        // A line must split into exactly type, mode, size and name; anything else is reported and
        // not skipped, so the tree shown is never silently short of an entry.
        if (!tavod_text::split(line, &words) || words.size() != 4) {
            *why = "tavoctl ls " + path + ": a line that does not read: " + line;
            return false;
        }
        Entry entry{words[0], words[1], words[2], words[3], {}};
        if (entry.type == "dir" && !list(path + "/" + entry.name, &entry.children, why)) return false;
        entries->push_back(std::move(entry));
    }
    // Gives the tree a fixed order whatever order the driver lists in. The comparison is by
    // character code, so "README.txt" comes before "doc" and "src".
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

// Appends one line per entry and adds to both counters. The indent grows with the depth: "src" is
// the last entry at the top, so its children start with four blanks; "lib" is not the last in
// "src", so its children get "|   " after them, which gives "    |   `-- greet.h".
void draw(const std::vector<Entry>& entries, const std::string& indent, std::string* out, int* dirs, int* files) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const bool last = i + 1 == entries.size();
        *out += indent + (last ? "`-- " : "|-- ") + e.name;
        if (e.type == "dir") {
            ++*dirs;
            *out += "/\n";
            draw(e.children, indent + (last ? "    " : "|   "), out, dirs, files);
        } else {
            ++*files;
            *out += "  (" + e.type + ", " + e.size + " bytes, mode " + e.mode + ")\n";
        }
    }
}

bool Demo::list_view(std::string* detail) {
    std::vector<Entry> entries;
    if (!list(vob_root(), &entries, detail)) return false;
    int dirs = 0;
    int files = 0;
    shown_ = vob_root() + "\n";
    draw(entries, "", &shown_, &dirs, &files);
    // A listing without files is no error for tavoctl, but it would mean that the update brought
    // nothing into the view.
    if (files == 0) {
        *detail = "the view shows no file of the VOB";
        return false;
    }
    *detail = std::to_string(dirs) + " directories, " + std::to_string(files) + " files";
    return true;
}

bool Demo::stat_file(std::string* detail) {
    std::string out;
    if (!tavoctl({"stat", vob_root() + "/src/main.c"}, &out)) {
        *detail = out;
        return false;
    }
    // Indented by the same 18 columns as the update's summary, under the step's name.
    for (const std::string& line : tavod_harness::lines(out)) shown_ += "                  " + line + "\n";
    return true;
}

bool Demo::read_file(std::string* detail) {
    std::string out;
    if (!tavoctl({"cat", vob_root() + "/README.txt"}, &out)) {
        *detail = out;
        return false;
    }
    // The bar sets the file's own lines apart from the demo's. The size in the detail is taken
    // from the unsplit output, so it includes the newlines.
    for (const std::string& line : tavod_harness::lines(out)) shown_ += "    | " + line + "\n";
    *detail = std::to_string(out.size()) + " bytes";
    return true;
}

bool Demo::end_view(std::string* detail) {
    const std::string response = request("<EndView version=\"1\" tx-id=\"9\"/>", detail);
    if (response.empty() || status_of(response) != 0) return false;
    // The agent ends by itself after it has answered, so the step is complete only when the
    // process has exited. A negative result means it was still running at the limit.
    const int status = agent_->wait(k_exit_timeout);
    if (status != 0) {
        *detail = status < 0 ? "kesto_agent did not end within " + std::to_string(k_exit_timeout.count()) + " s"
                             : "kesto_agent ended with exit status " + std::to_string(status);
        return false;
    }
    *detail = "kesto_agent ended with exit status 0";
    return true;
}

bool Demo::stop_world(std::string* detail) {
    // The server writes its log a few times a second and at its end: the log
    // is whole once it has stopped, and is copied before the harness takes
    // its directory away.
    harness_->server().stop();
    if (keep_) {
        // Passing an error code makes a failed copy harmless: it neither throws nor fails the
        // step, for example when the server never started and there is no log.
        std::error_code ec;
        std::filesystem::copy_file(harness_->dir() + "/server.log", dir_ + "/server.log",
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    // Taken before the stop, because a driver that never ran has no exit status worth judging;
    // this happens when the start itself failed.
    const bool driver_ran = harness_->driver().pid() > 0;
    const int driver = harness_->driver().stop();
    // Nothing may use the harness's directory after this, which is why the log is copied above.
    harness_.reset();
    if (driver_ran && driver != 0) {
        *detail = "tavod ended with exit status " + std::to_string(driver);
        return false;
    }
    return true;
}

void Demo::stop_agent() {
    // Covers failures before make_view() and agents that have already ended.
    if (!agent_ || !agent_->running()) return;
    std::string ignored;
    // Asks for an orderly end first. When the request fails or the agent does not exit in time,
    // SIGTERM follows, and last the destruction of the process object.
    if (status_of(request("<EndView version=\"1\" tx-id=\"9\"/>", &ignored)) == 0 && agent_->wait(k_exit_timeout) >= 0)
        return;
    agent_->signal(SIGTERM);
    if (agent_->wait(k_exit_timeout) < 0) agent_.reset();  // killed and reaped
}

void Demo::print_places() {
    // Nothing to show when the view was never made.
    std::error_code ec;
    // The overload with an error code does not throw; a failed lookup counts as nothing to show.
    if (!std::filesystem::exists(storage_, ec)) return;
    printf("\nwhere things are%s:\n", keep_ ? "" : " (removed now; --keep keeps them)");
    printf("  view storage   %s\n", storage_.c_str());
    printf("  view log       %s/log/kxa.log\n", storage_.c_str());
    // Missing when the run failed before the agent had named a log.
    if (!update_log_.empty()) printf("  update log     %s\n", update_log_.c_str());
    printf("  cleartext      %s\n", cache_.c_str());
    printf("  agent stderr   %s.stderr\n", storage_.c_str());
    if (keep_) printf("  server log     %s/server.log\n", dir_.c_str());
}

int Demo::run() {
    const Clock::time_point start = Clock::now();
    printf("orvel demo: the view agent serving the sample VOB %s through the stand-in driver\n", k_vob);
    printf("  temporary directory %s\n", dir_.c_str());
    fflush(stdout);

    // The chain of && runs the steps in order and skips the rest after the first failure. On full
    // success end_view() has already ended the agent, so stop_agent() is needed only otherwise.
    bool ok = step("start the driver (tavod) and the fake remote server with the sample VOB",
                   [&](std::string* d) { return start_world(d); }) &&
              step("make the view " + std::string(k_tag) + " (MkView)", [&](std::string* d) { return make_view(d); }) &&
              step("mount the VOB " + std::string(k_vob) + " (MountVob)", [&](std::string* d) { return mount(d); }) &&
              step("update the view (Update)", [&](std::string* d) { return update(d); }) &&
              step("list " + vob_root() + " (tavoctl ls)", [&](std::string* d) { return list_view(d); }) &&
              step("stat " + vob_root() + "/src/main.c (tavoctl stat)", [&](std::string* d) { return stat_file(d); }) &&
              step("read " + vob_root() + "/README.txt (tavoctl cat)", [&](std::string* d) { return read_file(d); }) &&
              step("end the view (EndView)", [&](std::string* d) { return end_view(d); });
    // The driver and the server are stopped whatever failed before.
    if (!ok) stop_agent();
    agent_.reset();
    // Empty when start_world() failed on a missing program or on its temporary directory; then
    // nothing was started and no stop line is printed.
    if (harness_) {
        const bool stopped = step(
            "stop the driver and the fake remote server", [&](std::string* d) { return stop_world(d); }, true);
        // A failed stop makes the whole demo fail, even when all the steps before it worked.
        ok = ok && stopped;
    }
    // Runs after the stop step, when the server log has been copied, and before main removes the
    // directory.
    print_places();
    fflush(stdout);  // before the failure's message on standard error
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
        fprintf(stderr, "orvel_demo: the step \"%s\" failed%s%s\n", failed_step_.c_str(),
                failed_why_.empty() ? "" : ": ", failed_why_.c_str());
        return 1;
    }
    printf("orvel demo: every step worked in %.1f s\n", seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Options are read before anything is created, so the usage error and the help text leave
    // nothing to clean up.
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            keep = true;
        } else if (arg == "--help" || arg == "-h") {
            printf("usage: orvel_demo [--keep]\n");
            return 0;
        } else {
            fprintf(stderr, "orvel_demo: unknown option %s\nusage: orvel_demo [--keep]\n", arg.c_str());
            return 2;
        }
    }
    // A signal ends the demo at the next step, which still stops everything
    // it started; the programs it starts get the default actions back.
    struct sigaction action = {};
    // No SA_RESTART is set, so a blocking call interrupted by the signal may return early and let
    // the step notice it sooner.
    action.sa_handler = note_interrupt;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

    // A writable array is needed because mkdtemp() replaces the X characters in place; afterwards
    // it holds the name of the new directory.
    char pattern[] = "/tmp/orvel-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("orvel_demo: cannot make a temporary directory in /tmp");
        return 1;
    }
    int status = 1;
    {
        // The inner block ends the Demo, and with it any process object it still holds, before the
        // directory is removed.
        Demo demo(keep, pattern);
        status = demo.run();
    }
    if (!keep) {
        std::error_code ec;
        std::filesystem::remove_all(pattern, ec);
        // A directory that stays behind turns even a successful run into exit status 1.
        if (ec) {
            fprintf(stderr, "orvel_demo: cannot remove %s: %s\n", pattern, ec.message().c_str());
            return 1;
        }
    }
    return status;
}
