// The view log "<view storage>/log/kxa.log" and its base class, which the
// update and restore logs of the client requests share, with the agent's two
// message tables: the program table kxa_bin and the library table kxa_lib.
//
// A record is "<TYPE>::<Mon dd,yyyy hh:mm:ss.mmm>::<pid>::<text>"; no line end
// is added. Each record opens, appends to and closes the file, so the log
// can be moved or deleted while the agent runs. Nothing is written while the
// log gate is closed (until the view has started).
//
// Each text is appended whole or not at all (platform/logappend.h): to the
// view log, which has writers in several threads and processes, with
// logappend_write under a lock on the file; to a log that only this
// process's threads write (an update log) through its logappend_own. Every
// append but an outcome keeps KXA_LOG_KEPT_ROOM bytes allocated past the end
// of the file, so that the outcome of an operation still goes in once the
// file system has filled.
#pragma once

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "lib/ks/thread/imsg_table.h"
#include "platform/logappend.h"

// Record types; any other value is written as "UNKNOWN".
enum { KXA_LOG_INFO = 0, KXA_LOG_WARN = 1, KXA_LOG_ERROR = 2 };

// Longest text of one record.
constexpr size_t KXA_LOG_TEXT_SIZE = 16384;

// The room each log keeps past its end for an outcome: an update log's
// trailer in its short form (docs/update-log.md) or a record of the view log.
constexpr size_t KXA_LOG_KEPT_ROOM = 8192;

// The longest message line an outcome carries, so that the outcome fits the
// room kept for it.
constexpr size_t KXA_LOG_OUTCOME_LINE = 2048;

// Cuts text to KXA_LOG_OUTCOME_LINE bytes without splitting a character; a
// final line end stays.
void kxa_log_cut_outcome_line(std::string& text);

class KXAgent_Log_Base {
public:
    // Log directory: view_dir + "/log"; the log path stays empty.
    explicit KXAgent_Log_Base(const std::string& view_dir);
    virtual ~KXAgent_Log_Base();
    KXAgent_Log_Base(const KXAgent_Log_Base&) = delete;
    KXAgent_Log_Base& operator=(const KXAgent_Log_Base&) = delete;

    // A message of a table; the base writes nothing.
    virtual void write_log(int type, const imsg_msg_table_t* table, int index, ...);
    // A formatted text; the base writes nothing.
    virtual void write_log(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Opens the log path for appending (file mode 0600): nothing when the
    // view directory is missing; the log directory is made (0700) when
    // needed. The stream's state tells whether it is open.
    void open_log_file();
    void close_log_file();
    std::string get_log_dir() const;

protected:
    // Opens the log path as open_log_file does and appends text to it, with
    // own_ where it is set, else with logappend_write: an outcome may use the
    // room that the log keeps, any other text keeps it. 0, or the errno of
    // the failure (ENOENT without the view directory, ENOSPC when the file
    // system has no room for the text and the room kept). Changes no member,
    // so threads may share the object.
    int append_to_log(std::string_view text, bool outcome = false) const;
    // Gives back the room the log file keeps past its end: 0, or the errno.
    int give_back_room() const;

    std::string view_dir_;
    std::string log_dir_;
    std::string log_path_;
    // Set by a log that no other process appends to; shared by its copies.
    std::shared_ptr<logappend_own> own_;
    // Writes go to the log file while it is open.
    std::ostream out_;

private:
    // The log path opened for appending, the log directory made when it is
    // missing and the view directory is there: the descriptor, or -1, with
    // *made set when the opening made the file.
    int open_for_append(bool* made) const;

    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

class KXAgent_Log : public KXAgent_Log_Base {
public:
    // The view log, made for view_dir on the first call; later calls return
    // it whatever directory they pass.
    static KXAgent_Log* get_instance(const std::string& view_dir);

    // The log gate: false at process start; once true, records are written.
    static bool should_log();
    static void set_should_log(bool open);

    // Formats the message (at most 16383 characters) and writes it as a record.
    void write_log(int type, const imsg_msg_table_t* table, int index, ...) override;
    // Writes one record when the gate is open; secrets in the text are masked.
    void write_log(int type, const char* format, ...) override __attribute__((format(printf, 3, 4)));

    // The record of an operation's outcome, which may use the room the log
    // keeps: it goes in while the file system is full. The text is cut to
    // KXA_LOG_OUTCOME_LINE bytes, its line end kept.
    void write_outcome(int type, std::string text);

    // The record's text without its header, written whole; what write_log
    // ends in.
    void write_record(int type, const std::string& text, bool outcome = false);

    // Gives back the room the view log keeps, when the agent that served the
    // view ends.
    using KXAgent_Log_Base::give_back_room;

private:
    explicit KXAgent_Log(const std::string& view_dir);
};

// The program table (catalog "bin_kesto_agent", module "kxa_bin", set 1).
const imsg_msg_table_t* _kxa_bin_bin_msg_table_adr();
// The library table (catalog "lib_kesto_agent", module "kxa_lib", set 111).
const imsg_msg_table_t* _kxa_lib_lib_msg_table_adr();

// Indexes of the program table.
enum {
    KXA_BIN_USING_VIEW = 0,  // "Using view \"%s\", on host \"%s\".\n"
    KXA_BIN_NO_MEMORY = 1,
    KXA_BIN_ANOTHER_INSTANCE = 2,
    KXA_BIN_PREPARE_FAILED = 3,
    KXA_BIN_EXITING = 4,      // "Exiting, status = %d.\n"
    KXA_BIN_INTERRUPTED = 5,  // "Interrupted...exiting.\n"
};
