// Failures of a file replacement on demand, and the sweep that fails each
// step of a writer's replacement in turn.
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/platform_testing.h"

namespace {

// What the sweep's hook sees and does: the steps of replacements of one leaf
// name, the nth of one step failing, and the bytes the writes were asked.
struct sweep_state {
    std::mutex mutex;
    std::string leaf;
    std::optional<file_replace_step> failing;
    size_t failing_nth = 1;
    size_t occurrences = 0;
    bool failed = false;
    std::vector<file_replace_step> seen;
    size_t written = 0;
} g_sweep;

int sweep_hook(const file_replace_t* r, file_replace_step s, size_t* size) {
    std::lock_guard<std::mutex> hold(g_sweep.mutex);
    const char* slash = std::strrchr(r->path, '/');
    if (g_sweep.leaf != (slash != nullptr ? slash + 1 : r->path)) return 0;
    g_sweep.seen.push_back(s);
    if (g_sweep.failing == s && !g_sweep.failed && ++g_sweep.occurrences == g_sweep.failing_nth) {
        g_sweep.failed = true;
        return EIO;
    }
    if (s == file_replace_step::write && size != nullptr) g_sweep.written += *size;
    return 0;
}

std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporaries of leaf in dir: "<leaf>.<digits>.<digits>.tmp".
std::vector<std::string> temporaries(const std::string& dir, const std::string& leaf) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return names;
    while (const dirent* e = readdir(listing)) {
        const std::string name = e->d_name;
        if (name.size() > leaf.size() + 4 && name.compare(0, leaf.size() + 1, leaf + ".") == 0 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0)
            names.push_back(name);
    }
    closedir(listing);
    return names;
}

// One run of the writer with the nth of step failing (none: no fault); the
// steps the replacement made, and the problems into problems.
std::vector<file_replace_step> sweep_run(const replace_sweep_writer& writer, std::optional<file_replace_step> step,
                                         size_t nth, size_t of, std::vector<std::string>* problems) {
    const size_t slash = writer.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : writer.path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? writer.path : writer.path.substr(slash + 1);
    writer.prepare();
    // A writer that makes its file afresh has no old file to keep.
    const bool had_old = read_whole(writer.path).has_value();
    {
        std::lock_guard<std::mutex> hold(g_sweep.mutex);
        g_sweep.leaf = leaf;
        g_sweep.failing = step;
        g_sweep.failing_nth = nth;
        g_sweep.occurrences = 0;
        g_sweep.failed = false;
        g_sweep.seen.clear();
        g_sweep.written = 0;
    }
    file_replace_set_fault_hook_for_test(sweep_hook);
    const bool reported = writer.write();
    file_replace_set_fault_hook_for_test(nullptr);
    std::vector<file_replace_step> seen;
    size_t written = 0;
    {
        std::lock_guard<std::mutex> hold(g_sweep.mutex);
        seen = g_sweep.seen;
        written = g_sweep.written;
        // A writer whose text changes between runs (a dump of the process's
        // memory map) may make fewer writes than the first run: that run
        // had no fault.
        if (!g_sweep.failed) step.reset();
    }
    std::string what = "no fault";
    if (step) {
        what = file_replace_step_name(*step);
        if (of > 1) what += " (" + std::to_string(nth) + " of " + std::to_string(of) + ")";
        what += " failing";
    }
    if (step && reported) problems->push_back(what + ": the writer reported success");
    if (!step && !reported) problems->push_back(what + ": the writer reported a failure");
    // Up to the rename the old file stays; from the rename on the new one is in place.
    bool renamed = !step;
    for (file_replace_step s : seen) {
        if (s == file_replace_step::rename) renamed = step != file_replace_step::rename;
    }
    const std::optional<std::string> text = read_whole(writer.path);
    // Bytes written past file_replace_write are bytes no sweep can fail.
    if (!step && text && text->size() > written)
        problems->push_back(what + ": " + std::to_string(text->size() - written) + " bytes of " + writer.path +
                            " were not written through the replacement");
    if (!text) {
        if (renamed || had_old) problems->push_back(what + ": " + writer.path + " is missing");
    } else if (renamed ? !writer.is_new(*text) : !writer.is_old(*text))
        problems->push_back(what + ": " + writer.path + " is not the " + (renamed ? "new" : "old") + " file whole: \"" +
                            *text + "\"");
    for (const std::string& name : temporaries(dir, leaf)) problems->push_back(what + ": " + name + " left behind");
    return seen;
}

}  // namespace

std::vector<std::string> file_replace_sweep_for_test(const replace_sweep_writer& writer) {
    std::vector<std::string> problems;
    const std::vector<file_replace_step> seen = sweep_run(writer, std::nullopt, 1, 1, &problems);
    if (seen.empty()) problems.push_back("the writer made no replacement of " + writer.path);
    // Each step the replacement made, each time it made it (a writer writes
    // its text in pieces).
    std::vector<std::pair<file_replace_step, size_t>> steps;
    for (file_replace_step s : seen) {
        bool known = false;
        for (auto& [t, count] : steps) {
            if (t == s) {
                ++count;
                known = true;
            }
        }
        if (!known) steps.emplace_back(s, 1);
    }
    for (const auto& [s, count] : steps)
        for (size_t nth = 1; nth <= count; ++nth) sweep_run(writer, s, nth, count, &problems);
    return problems;
}
