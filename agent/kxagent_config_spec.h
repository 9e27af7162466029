// The agent's copy of a view's config spec: the element rules in two files
// of the view storage (".config_spec", and ".config_spec_tesk" for the tesk
// change-management method) and the load rules as load-rule scope records
// of the view database. The one home of the two files.
//
// File format: the rules text with every line feed stored as CR LF (a CR
// already in the text stays) and one CR LF after it. Reading splits at line
// feeds, trims each line of blanks, tabs, CR and LF, drops the empty ones and
// joins the rest with "\r\n". Files are replaced whole (temporary file,
// sync, rename), so a failed write leaves the previous rules.
//
// An object lives for one operation and holds no state between calls but
// the text of its last failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

inline constexpr char KXA_CONFIG_SPEC_FILE[] = ".config_spec";
inline constexpr char KXA_CONFIG_SPEC_TESK_FILE[] = ".config_spec_tesk";

// A scope flagged removed, and the operation word it had before.
struct KXAgent_Marked_Scope {
    tbs_oid_t oid;
    uint16_t was;
};

class KXAgent_ConfigSpec {
public:
    // Nothing is read or checked yet.
    explicit KXAgent_ConfigSpec(std::string storage_location);
    virtual ~KXAgent_ConfigSpec() = default;

    // Appends the joined lines of the file to out: 0; KXA_ST_NOT_FOUND no file
    // or no line that is not blank (out unchanged); KXA_ST_FAILURE a read
    // error.
    tbs_status_t get_rules(const std::string& name, std::string& out);
    // Replaces the file by text: 0, or KXA_ST_WRITE_FILE with message 47 as
    // error text when it cannot be written whole (the previous file stays).
    tbs_status_t save_rules(const std::string& name, const std::string& text);
    tbs_status_t get_cached_elem_rules(std::string& out) { return get_rules(KXA_CONFIG_SPEC_FILE, out); }
    tbs_status_t get_cached_tesk_elem_rules(std::string& out) { return get_rules(KXA_CONFIG_SPEC_TESK_FILE, out); }
    tbs_status_t save_elem_rules(const std::string& text) { return save_rules(KXA_CONFIG_SPEC_FILE, text); }
    tbs_status_t save_tesk_elem_rules(const std::string& text) { return save_rules(KXA_CONFIG_SPEC_TESK_FILE, text); }
    // The file's bytes as stored (none when there is no file), and the file
    // made so again: for a change of the rules to be taken back. 0, or
    // KXA_ST_WRITE_FILE with message 47 as error text.
    std::optional<std::string> stored_rules(const std::string& name) const;
    tbs_status_t put_back_rules(const std::string& name, const std::optional<std::string>& stored);
    // Text of the last failure of a file write or a load-rule change.
    std::string get_error_text() const { return error_text_; }

    // Appends the load-rule scopes (neither the default scope nor those
    // marked removed): the view database's status.
    tbs_status_t get_cached_load_scopes(std::vector<kesto_scope_t>& scopes);
    // A new scope for each path; stops at the first failure (message 53
    // appended), the scopes before it stay.
    tbs_status_t add_load_rules(const std::vector<std::string>& paths);
    // A scope record for each record, with the record's own oid; as above.
    tbs_status_t add_load_scopes(const std::vector<kesto_scope_t>& scopes);
    // delete_load_scopes with invalidation, then add_load_scopes.
    tbs_status_t replace_load_scopes(const std::vector<kesto_scope_t>& scopes);
    // Removes (or with mark_only flags removed) the scope of each path; a
    // path without one is passed over, one whose scope cannot be read fails.
    // Stops at the first failure (message 54 appended). With mark_only,
    // marked (may be null) gets each scope flagged, for unmark_load_scopes.
    tbs_status_t delete_load_rules(const std::vector<std::string>& paths, bool mark_only, bool invalidate,
                                   std::vector<KXAgent_Marked_Scope>* marked = nullptr);
    // Takes back the flags of marked, each scope getting its operation word
    // again; goes on past a failure, the first of which is returned.
    tbs_status_t unmark_load_scopes(const std::vector<KXAgent_Marked_Scope>& marked);
    // Removes the scope of each record (an unknown one is a failure); stops
    // at the first failure (message 54 appended).
    tbs_status_t delete_load_scopes(const std::vector<kesto_scope_t>& scopes, bool invalidate);
    // Removes one scope record and, with invalidate, drops its directory from
    // the name-space caches and the driver. oid and uuid (either may be null)
    // name the directory; when one is missing a look-up of the scope's path
    // finds it. 0, the look-up's or view database's status, KXA_ST_NO_VIEW
    // without a view, or the invalidation's mapped status.
    static tbs_status_t delete_one_load_scope(const kesto_scope_t& scope, bool invalidate, const tbs_oid_t* oid,
                                              const tbs_uuid_t* uuid);

private:
    std::string path_of(const std::string& name) const;

    std::string location_;
    std::string error_text_;
};
