// The agent's trace: a scope object opened at the top of a function that
// writes "Entering"/"Exiting" at level 3 and leveled lines, the choice of
// level and subsystems (shared with the message layer), the trace file in
// "$HOME/kxagent_trace", and the level-10 mode that writes only the lines
// printed at level 10.
//
// Lines are built by the calling thread and written with one write under the
// trace mutex, so lines of different threads never interleave. Every text is
// masked (KXAgent_Util::mask_secrets) before it reaches the file, which is
// created with mode 0600.
#pragma once

#include <cstddef>
#include <string>

// Trace subsystems.
inline constexpr const char KXA_TRACE_AGENT[] = "KXAGENT";      // agent core, client requests, name space
inline constexpr const char KXA_TRACE_DB[] = "KXAGENT_DB";      // view database
inline constexpr const char KXA_TRACE_TAVO[] = "KXAGENT_TAVO";  // driver request handlers
inline constexpr const char KXA_TRACE_QCLIENT[] = "QCLIENT";    // remote server client

// The level that selects the special mode.
constexpr int KXA_TRACE_SPECIAL_LEVEL = 10;
// Longest text of one line.
constexpr size_t KXA_TRACE_TEXT_MAX = 2047;

class KXAgent_Trace {
public:
    // The three texts must outlive the scope; method may be null (no "Exiting").
    KXAgent_Trace(const char* subsys, const char* cls, const char* method);
    ~KXAgent_Trace();
    KXAgent_Trace(const KXAgent_Trace&) = delete;
    KXAgent_Trace& operator=(const KXAgent_Trace&) = delete;

    // Level 10 mode: true exactly for level 10. Otherwise the message layer's
    // verbosity must reach the level and the list must name the subsystem.
    bool should_trace(int level) const;
    // The level-3 test of "Entering" and "Exiting".
    bool should_trace_entry() const { return should_trace(3); }
    // Formats (at most 2047 characters) and writes a line when the level is traced.
    void print(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    // Formats and writes a line without a level test.
    void write(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    // As write, with method in place of the scope's method name.
    void write_method(const char* method, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    // As write_method with an already formatted text.
    void write_method_text(const char* method, const char* text) const;
    // The fixed lines, without a level test.
    void write_entering() const;
    void write_exiting() const;
    const char* get_method() const { return method_; }

    // Sets level and subsystem list (null empties it) here and in the message layer.
    static void set_trace(const char* list, int level);
    // Level at least 1 and a non-empty list.
    static bool is_trace_set();
    static int get_trace_level();
    // Names the trace file after user (null or empty: left out) and pid in
    // $HOME/kxagent_trace, creating the directory (0700) when needed. The file
    // is opened at the first write; a new name counts only while none is open.
    static void set_trace_file(const char* user, int pid);
    // The file's path; empty until named.
    static std::string get_trace_path();
    // Writes the text unchanged but masked; dropped while no file can be opened.
    static void write_raw(const char* text);
    // Opens the named file now; closes it (a later write opens it again).
    static void open_trace_file();
    static void close_trace_file();

private:
    void write_line(const char* method, const char* text) const;

    const char* subsys_;
    const char* class_;
    const char* method_;
};
