// Small functions the whole agent shares: status mapping, identifier texts,
// strictly increasing time stamps, the driver's case mode, string and path
// rules that client requests and the view code depend on, message formatting
// into strings, the process user's names and home directory, and the masking
// of secrets before a text reaches a trace, a log or a status message.
//
// Everything works on the caller's data and may be called from any thread;
// unique_timestamp and the first is_case_sensitive lock their own mutexes.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ks/thread/imsg_table.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

struct kesto_scope_t;

// Buffer sizes of the identifier texts.
constexpr size_t KXA_ID_TEXT_SIZE = 256;
// Buffer of KXAgent_Util::format.
constexpr size_t KXA_FORMAT_BUF_SIZE = 153600;

// What a text names, for the check of lib/tavo/kesto_names.h it must pass.
// A load-rule scope and a VOB tag name a place in its one spelling; a VOB's
// tag and storage are also the first and last fields of its ".mounted_vobs"
// line. A sought tag or scope is only looked for among those held (a query
// of the mount records, a removed load rule): any path from the root, as
// one in another spelling is simply held by none.
enum class kxa_named_t { name, path, absolute_path, scope, vob_tag, vob_storage, sought_tag, sought_scope };

// Treatments of hijacked files named by a client.
enum { KXA_HIJACK_KEEP = 0, KXA_HIJACK_OVERWRITE = 1, KXA_HIJACK_RENAME = 2 };

class KXAgent_Util {
public:
    KXAgent_Util() = delete;

    // 0 gives 0; TBS_ST_NOT_FOUND and TBS_ST_ENOENT give KXA_ST_NOT_FOUND; any
    // other status gives KXA_ST_FAILURE.
    static tbs_status_t map_status(tbs_status_t status);

    // The system's text of error code `code`.
    static std::string error_text(unsigned long code);

    // "true" or "false".
    static const char* bool_text(bool value);

    // "<dbid>@replicauuid:<compact uuid>" into buf (256 bytes); returns buf.
    static char* dbid_to_text(const tbs_uuid_t* replica, uint32_t dbid, char* buf);
    // "oid:<dotted oid>@replicauuid:<dotted uuid>" into buf (256 bytes); returns buf.
    static char* oid_to_text(const tbs_uuid_t* replica, const tbs_oid_t* oid, char* buf);
    // The compact form of the uuid into buf (33 bytes); returns buf.
    static char* uuid_to_dstr(const tbs_uuid_t* uuid, char* buf);
    // "a.b.c.d": the low 8 bits of each number in order; missing numbers give 0.
    static void parse_ip(const char* text, uint8_t addr[4]);

    // Whether the driver compares names with case (its `ciflag` parameter is 0);
    // read once per process.
    static bool is_case_sensitive();

    // The current time, or one microsecond past the last value handed out when
    // the clock has not moved on: strictly increasing across all threads.
    static void unique_timestamp(struct timeval* out);
    // The same step with the clock reading given (unique_timestamp passes the
    // current time).
    static void unique_timestamp_at(const struct timeval& now, struct timeval* out);

    // -1 when b is shorter than a, 1 when longer; for equal lengths the first
    // difference after lowering both characters (-1: a's is smaller), else 0.
    static int compare_nocase(std::string_view a, std::string_view b);
    // Not empty and only decimal digits.
    static bool is_number(std::string_view text);
    // 0 and *empty (no entry but "." and ".."), or KXA_ST_DIR_OPEN when the
    // directory cannot be opened.
    static tbs_status_t is_dir_empty(const std::string& dir, bool* empty);
    // A slash or a backslash in the text.
    // Whether one of the slash-separated components of path is exactly name
    // ("/a/..x" has no component ".." ).
    static bool has_component(std::string_view path, std::string_view name);
    static bool has_separator(std::string_view text);
    static bool has_no_separator(std::string_view text);
    // "keep" 0, "overwrite" 1, "rename" 2 (case counts); false and *treatment
    // unchanged for any other word.
    static bool parse_hijack_treatment(std::string_view word, int* treatment);
    // Exactly "true".
    static bool string_to_bool(std::string_view text);
    static void to_forward_slashes(std::string& text);
    // Equal once every backslash is a slash (case counts).
    static bool paths_equal(const std::string& a, const std::string& b);

    // The table's message (at most 153599 characters) into out, or an
    // "Internal error" text when it cannot be loaded or is too long; returns out.
    static std::string& format(std::string& out, const imsg_msg_table_t* table, int index, ...);
    // printf into out, cut at 153599 characters; returns out.
    static std::string& format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The check of lib/tavo/kesto_names.h for what the text names:
    // kesto_check_name, kesto_check_path (a VOB's storage too),
    // kesto_check_absolute_path (a sought tag or scope too), or
    // kesto_check_place (a load-rule scope and a VOB tag): 0, TBS_ST_EINVAL
    // or TBS_ST_ENAMETOOLONG. TBS_ST_EINVAL also for what a VOB's
    // ".mounted_vobs" line cannot give back as it was written
    // (keeps_in_line): a VOB tag that does not keep in a line or holds "=",
    // and a VOB's storage that does not keep in a line or is empty.
    static tbs_status_t check_named(std::string_view text, kxa_named_t what);
    // Whether a field of a file of lines that the next start reads back
    // (".mounted_vobs", ".kesto") comes back as written: its readers trim
    // blanks, tabs, CR and LF from each field's ends and end a record at a
    // line end, so the text holds no CR, LF or NUL and has no blank or tab at
    // either end.
    static bool keeps_in_line(std::string_view text);
    // The kxa_lib message refusing a name or path (of the server, a client or
    // a file read back) that a check of lib/tavo/kesto_names.h refused with
    // status: message bad with the text as it came (a NUL byte shown as
    // "\0"), or for TBS_ST_ENAMETOOLONG message too_long with the text and
    // KESTO_NAME_MAX. With a file, its messages name it before the text.
    static std::string refusal(tbs_status_t status, std::string_view text, int bad, int too_long,
                               const char* file = nullptr);

    // The process user as update logs name it (domain and name).
    static std::string get_user_name();
    // The process user's name without its domain, as trace file names use it.
    static std::string get_user_short_name();
    // The user's home directory; empty when it cannot be found.
    static std::string get_user_home();

    // A copy without leading and trailing blanks, tabs, CR and LF.
    static std::string trim(std::string_view text);
    static void trim_in_place(std::string& text);
    // The text before the last slash (backslashes count as slashes); empty
    // when there is none.
    static std::string parent_path(std::string_view path);
    // The server part of a URL: after the first "//", up to the last slash.
    static std::string server_from_url(std::string_view url);
    // Every occurrence of search replaced; replacements are not searched again.
    // An empty search text changes nothing.
    static std::string replace_all(std::string_view text, std::string_view search, std::string_view replacement);
    // Removes a final CR LF.
    static void strip_crlf(std::string& text);
    // Removes one final slash.
    static void strip_trailing_slash(std::string& text);
    // Removes every leading slash and backslash.
    static void strip_leading_separators(std::string& text);
    // Whether name exists in start or in one of its ancestors.
    static bool find_in_ancestors(const std::string& name, const std::string& start);
    // A one-line description of a load scope for traces.
    static std::string scope_to_string(const kesto_scope_t& scope);
    // The text in double quotes when it holds a blank or a tab.
    static std::string quote_if_blank(std::string_view text);
    // A client path without repeated slashes, "." components and trailing slashes.
    static std::string sanitize_path(std::string_view path);
    // Splits at every delimiter (empty parts kept, a final empty part dropped);
    // an empty delimiter gives the whole text as one part.
    static void tokenize(std::string_view text, std::vector<std::string>& out, std::string_view delimiter);

    // Replaces the file at path by contents durably (file_replace of
    // platform/filereplace.h, mode 0666 less the file-creation mask): a crash
    // leaves the old file or the new one, never a part. False, with errno,
    // when any step fails: the old file untouched, or after the rename the
    // new one in place but its name not known to be on disk.
    static bool replace_file(const std::string& path, std::string_view contents);
    // Removes a file of the agent's own (a temporary copy): one that stays
    // is named in a warning with the reason, so that it is not lost from
    // sight. True when it is gone (also when it was already).
    static bool remove_or_warn(const std::string& path);

    // The text with every secret replaced by "********": the contents and
    // attribute values of elements whose name ends in "password" (any case,
    // any prefix) and the values of credentials, authorization and cookie
    // header lines. An element that is not closed is masked to the end of the text
    // (a final line end is kept).
    static std::string mask_secrets(std::string_view text);
};

// The view library's message table (catalog "lib_kesto_agent", module "view",
// set 48). Only the texts the agent formats are held: indexes 299, 301, 302.
const imsg_msg_table_t* _view_lib_msg_table_adr();

// Indexes of the view library table the update log formats.
enum {
    VIEW_LIB_UPDATE_PARAMETERS = 299,  // "Update session parameters:"
    VIEW_LIB_UPDATE_ACTIONS = 301,     // "Actions taken to update the view:"
    VIEW_LIB_UPDATE_STATUS = 302,      // "Update session status:"
};
