// The update log "<view storage>/log/update.<date token>.updt" that a
// whole-view update, a restore and the hijack sweep of the name space write
// for the user: key lines, comment lines and one line per change
// (docs/update-log.md; its words are in kxagent_update_log_format.h). Each log
// object made names a file of its own: a second one within the same second
// is "update.<date token>_2.updt", and so on.
//
// Every write opens the file for appending, writes one complete text and
// closes it (KXAgent_Log_Base::append_to_log): a failed write leaves what the
// file held, the file never ends in a part of a line, and every write but the
// trailer keeps room past the end of the file for the trailer. No other
// process appends to the file: the writers on several threads, through the
// object and its copies, take turns (logappend_own) and need no lock of
// their own. A write gives back 0 or
// KXA_ST_WRITE_FILE (the text did not reach the file: the view directory is
// missing, the file cannot be opened, the file system has no room or the
// write failed); the callers' own statuses do not depend on it.
#pragma once

#include <string>
#include <string_view>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_update_log_format.h"
#include "lib/ks/thread/imsg_table.h"
#include "lib/tbs/tbs_status.h"

class KXAgent_Log_Update : public KXAgent_Log_Base {
public:
    // The path is fixed now, from the local time of the call (nothing is
    // created before the first write).
    explicit KXAgent_Log_Update(const std::string& view_dir);
    // Writes the same file as other.
    KXAgent_Log_Update(const KXAgent_Log_Update& other);
    KXAgent_Log_Update& operator=(const KXAgent_Log_Update&) = delete;
    ~KXAgent_Log_Update() override;

    // Appends text unchanged; the type is not used.
    tbs_status_t write_log(int type, const std::string& text);
    // Appends the trailer, which may use the room the log keeps, or, where
    // the file system has no room for it, short_form (a trailer of the first
    // message line only, which fits that room); then gives the room back.
    tbs_status_t write_outcome(const std::string& trailer, const std::string& short_form);
    // The formatted table message (at most 16383 characters), appended.
    void write_log(int type, const imsg_msg_table_t* table, int index, ...) override;
    // printf into 16384 bytes, appended.
    void write_log(int type, const char* format, ...) override __attribute__((format(printf, 3, 4)));

    // Change lines; a version text holding a blank or tab is quoted, paths and
    // new names are written as given. symlink adds "SYMLINK" as last field.
    tbs_status_t log_new(const std::string& path, const std::string& cur_ver, bool symlink);
    tbs_status_t log_updated(const std::string& path, const std::string& prev_ver, const std::string& cur_ver,
                             bool symlink);
    // Treatments 0 keep, 1 overwrite, 2 rename (new_name used by 2 only);
    // another treatment writes nothing.
    tbs_status_t log_hijack(int treatment, const std::string& path, const std::string& prev_ver,
                            const std::string& cur_ver, const std::string& new_name, bool symlink);
    tbs_status_t log_unload(int treatment, const std::string& path, const std::string& new_name);
    tbs_status_t log_unload_deleted(const std::string& path);
    // "HijackedDeleted:" (type 1) or "HijackedRenamed:" with the new name
    // (type 2); another type writes nothing.
    tbs_status_t log_hijack_sweep(int type, const std::string& path, const std::string& new_name);
    // One "Error:" line of the text (error_line): every Error line of the log
    // is written here.
    tbs_status_t log_error(std::string_view text);

    std::string get_log_path() const;

    // "<key padded to 24 columns> <value>\n", for the header and trailer
    // writers of the update and restore.
    static std::string key_line(std::string_view key, std::string_view value);
    static std::string key_line(std::string_view key, int value);
    // "Error:" padded to the key column, a blank, the text in double quotes,
    // "\n": the text's final line ends are dropped, and a backslash, double
    // quote, line feed or carriage return inside is written \\, \", \n or \r.
    static std::string error_line(std::string_view text);
    // "#" directly followed by text, then "\n".
    static std::string comment_line(std::string_view text);
    // "#" followed by the table's message (one of the headings), then "\n".
    static std::string comment_line(const imsg_msg_table_t* table, int index);
};
