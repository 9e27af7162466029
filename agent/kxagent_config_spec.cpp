// The config-spec cache: element-rule files and load-rule scope records.
#include "agent/kxagent_config_spec.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ns/metadata/ns_metadata.h"

namespace {

const char k_config_spec_class[] = "KXAgent_ConfigSpec";

// Appends to what text already holds, so the messages of several failures add up unless the caller
// clears the text first. A null arg goes with messages that take no argument.
void append_message(std::string& text, int index, const char* arg) {
    std::string message;
    text += KXAgent_Util::format(message, _kxa_lib_lib_msg_table_adr(), index, arg);
}

// The scope record holds its key as a uuid, while the database calls that mark or delete a scope
// take an oid.
tbs_oid_t scope_oid(const kesto_scope_t& scope) {
    tbs_oid_t oid{};
    tbs_uuid_to_oid(&scope.scope_oid, &oid);
    return oid;
}

// The text as the platform's text mode stores it: every line feed preceded
// by a carriage return, and one line end after the text.
std::string text_mode_contents(const std::string& text) {
    std::string out;
    // Room for one added carriage return per 16 characters plus the final line end: 160 characters
    // reserve 160 + 10 + 2 = 172. Text with shorter lines still works, the string just grows.
    out.reserve(text.size() + text.size() / 16 + 2);
    for (char c : text) {
        // The input is expected to have bare line feeds: "a\nb" becomes "a\r\nb\r\n". A carriage
        // return already there is kept and a second one added.
        if (c == '\n') out += '\r';
        out += c;
    }
    out += "\r\n";
    return out;
}

}  // namespace

KXAgent_ConfigSpec::KXAgent_ConfigSpec(std::string storage_location) : location_(std::move(storage_location)) {}

std::string KXAgent_ConfigSpec::path_of(const std::string& name) const { return location_ + "/" + name; }

// ---- Element rules --------------------------------------------------------------------------

tbs_status_t KXAgent_ConfigSpec::get_rules(const std::string& name, std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "get_rules");
    const std::string path = path_of(name);
    if (!fileutl_exists(path.c_str())) return KXA_ST_NOT_FOUND;
    // Binary mode leaves the carriage returns in the lines; the trimming below deals with line
    // ends.
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return KXA_ST_NOT_FOUND;
    std::string joined;
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        trace.print(5, "Line read in %s", line.c_str());
        KXAgent_Util::trim_in_place(line);
        trace.print(5, "Trimmed line read in %s", line.c_str());
        // Empty lines are dropped and the separator goes only between kept lines, so the lines
        // "a", "" and "b" give "a\r\nb" with no line end after the last.
        if (line.empty()) continue;
        if (any) joined += "\r\n";
        joined += line;
        any = true;
    }
    // The loop ends both at the end of the file and at a read error. Without this test, rules cut
    // short by an error would be returned as complete.
    if (in.bad()) return KXA_ST_FAILURE;
    // A file with nothing but blank lines counts as having no rules, the same as a missing file.
    if (!any) return KXA_ST_NOT_FOUND;
    // Reached only on success, and it appends: out is untouched on failure, and text the caller
    // already had in it stays in front.
    out += joined;
    return 0;
}

tbs_status_t KXAgent_ConfigSpec::save_rules(const std::string& name, const std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "save_rules");
    const std::string path = path_of(name);
    trace.print(4, "Writing [%s] to %s", text.c_str(), name.c_str());
    // Replaced whole and synced: truncating the file in place would lose the
    // rules at a crash or a full disk, while the caller heard of success.
    if (!KXAgent_Util::replace_file(path, text_mode_contents(text))) {
        trace.print(4, "Could not open file : %s", path.c_str());
        // Cleared first, so this message stands alone, whereas the load rule methods add to the
        // text that is there.
        error_text_.clear();
        append_message(error_text_, KXA_LIB_CACHE_RULES, nullptr);
        return KXA_ST_WRITE_FILE;
    }
    return 0;
}

// Returns the raw bytes, untrimmed, so that put_back_rules can restore the file exactly. An empty
// file gives an empty string, which is distinct from the nullopt of a file that does not open.
std::optional<std::string> KXAgent_ConfigSpec::stored_rules(const std::string& name) const {
    std::ifstream in(path_of(name), std::ios::in | std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

tbs_status_t KXAgent_ConfigSpec::put_back_rules(const std::string& name, const std::optional<std::string>& stored) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "put_back_rules");
    const std::string path = path_of(name);
    // The undo of save_rules. Stored bytes are written as they are, since text_mode_contents would
    // double their carriage returns and add another line end; nullopt means there was no file
    // before, so the present one is removed.
    const bool done = stored ? KXAgent_Util::replace_file(path, *stored) : KXAgent_Util::remove_or_warn(path);
    if (done) return 0;
    error_text_.clear();
    append_message(error_text_, KXA_LIB_CACHE_RULES, nullptr);
    return KXA_ST_WRITE_FILE;
}

// ---- Load rules ---------------------------------------------------------------------------

tbs_status_t KXAgent_ConfigSpec::get_cached_load_scopes(std::vector<kesto_scope_t>& scopes) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "get_cached_load_scopes");
    KXAgent_View_db db(location_);
    return db.get_scopes(1, &scopes);
}

tbs_status_t KXAgent_ConfigSpec::add_load_rules(const std::vector<std::string>& paths) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "add_load_rules");
    KXAgent_View_db db(location_);
    // Stops at the first failure without taking back what was added: if the second of three paths
    // fails, the first stays in the database and the third is not tried.
    for (const std::string& path : paths) {
        const tbs_status_t status = db.add_lr_scope(path.c_str());
        if (status != 0) {
            append_message(error_text_, KXA_LIB_ADD_RULE, path.c_str());
            return status;
        }
    }
    return 0;
}

tbs_status_t KXAgent_ConfigSpec::add_load_scopes(const std::vector<kesto_scope_t>& scopes) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "add_load_scopes");
    KXAgent_View_db db(location_);
    // Same rule as in add_load_rules: scopes added before a failure stay added.
    for (const kesto_scope_t& scope : scopes) {
        const tbs_status_t status = db.add_lr_scope(scope);
        if (status != 0) {
            append_message(error_text_, KXA_LIB_ADD_RULE, scope.path);
            return status;
        }
    }
    return 0;
}

tbs_status_t KXAgent_ConfigSpec::replace_load_scopes(const std::vector<kesto_scope_t>& scopes) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "add_load_scopes");
    // The existing records are deleted by their oid, and their directories flushed from the
    // caches, before the new records go in. Any failure of the deletion returns before anything is
    // added.
    const tbs_status_t status = delete_load_scopes(scopes, true);
    if (status != 0) return status;
    return add_load_scopes(scopes);
}

// Works in two ways. With mark_only each scope is just flagged as removed and its earlier flag
// noted in marked, so unmark_load_scopes can undo it; otherwise the record is deleted at once. The
// invalidate argument counts only for real deletion.
tbs_status_t KXAgent_ConfigSpec::delete_load_rules(const std::vector<std::string>& paths, bool mark_only,
                                                   bool invalidate, std::vector<KXAgent_Marked_Scope>* marked) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "delete_load_rules");
    for (const std::string& path : paths) {
        trace.print(4, "Removing load rule %s", path.c_str());
        kesto_scope_t scope{};
        tbs_status_t status = kesto_db_get_scope_by_name(path.c_str(), &scope);
        // A rule the database does not know is passed over as already gone, so deleting the same
        // list twice still returns 0.
        if (status == TBS_ST_NOT_FOUND) {
            trace.print(4, "deleted LR scope %s not in local DB: %s\n", path.c_str(), tbs_strerror(status));
            continue;
        }
        // A scope that cannot be read is no unknown rule: passing it over
        // would report a removal that did not happen.
        if (status != 0) {
            append_message(error_text_, KXA_LIB_REMOVE_RULE, path.c_str());
            return KXAgent_Util::map_status(status);
        }
        trace.print(4, "Considering removal of load rule %s (%s)", path.c_str(), scope.path);
        if (mark_only) {
            trace.print(4, "Marking for delete load rule %s", path.c_str());
            const tbs_oid_t oid = scope_oid(scope);
            // Receives the flag the scope had before marking, which is the value
            // unmark_load_scopes later writes back.
            uint16_t was = KXA_LR_SCOPE_IDLE;
            status = KXAgent_Util::map_status(kesto_db_mark_lr_scope_removed(&oid, &was));
            // Recorded only after the mark succeeded. When a later path fails, marked therefore
            // lists exactly the scopes this call changed, and the caller can undo those even
            // though the call returned an error.
            if (status == 0 && marked != nullptr) marked->push_back({oid, was});
        } else {
            trace.print(4, "Deleting load rule %s", path.c_str());
            // With no oid and uuid given, delete_one_load_scope looks them up itself when it has
            // to invalidate.
            status = delete_one_load_scope(scope, invalidate, nullptr, nullptr);
        }
        trace.print(4, "Status from delete = %d", status);
        if (status != 0) {
            append_message(error_text_, KXA_LIB_REMOVE_RULE, path.c_str());
            return status;
        }
    }
    return 0;
}

tbs_status_t KXAgent_ConfigSpec::unmark_load_scopes(const std::vector<KXAgent_Marked_Scope>& marked) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "unmark_load_scopes");
    tbs_status_t first = 0;
    // Goes on after a failure so that as many flags as possible are restored, and returns the
    // first error: if the second and third of three scopes fail, the status is the second's.
    for (const KXAgent_Marked_Scope& scope : marked) {
        const tbs_status_t status = KXAgent_Util::map_status(kesto_db_unmark_lr_scope_removed(&scope.oid, scope.was));
        if (status == 0) continue;
        trace.print(2, "Flag of scope %s not taken back: %d", tbs_oid_text(scope.oid).c_str(), status);
        if (first == 0) first = status;
    }
    return first;
}

tbs_status_t KXAgent_ConfigSpec::delete_load_scopes(const std::vector<kesto_scope_t>& scopes, bool invalidate) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "delete_load_scopes");
    // Stops at the first failure; scopes deleted before it stay deleted.
    for (const kesto_scope_t& scope : scopes) {
        const tbs_status_t status = delete_one_load_scope(scope, invalidate, nullptr, nullptr);
        if (status != 0) {
            append_message(error_text_, KXA_LIB_REMOVE_RULE, scope.path);
            return status;
        }
    }
    return 0;
}

tbs_status_t KXAgent_ConfigSpec::delete_one_load_scope(const kesto_scope_t& scope, bool invalidate,
                                                       const tbs_oid_t* oid, const tbs_uuid_t* uuid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_config_spec_class, "delete_one_load_scope");
    tbs_oid_t dir_oid = oid != nullptr ? *oid : TBS_OID_NULL;
    tbs_uuid_t vob_uuid = uuid != nullptr ? *uuid : TBS_UUID_NULL;
    KXAgent_Metadata lookup(scope.path, scope.path, 0);
    // Invalidation needs both the directory's oid and its VOB uuid. Unless the caller gave both,
    // both are taken from the metadata lookup, even if one was passed. This comes before the
    // deletion, so a failed lookup leaves the scope record in place.
    if (invalidate && (oid == nullptr || uuid == nullptr)) {
        tbs_status_t status = lookup.run();
        view_vstat_t vstat{};
        if (status == 0) status = lookup.get_vstat(&vstat);
        if (status != 0) {
            trace.print(4, "Metadata failed with status %d", status);
            return status;
        }
        dir_oid = vstat.obj_oid;
        vob_uuid = lookup.get_vob_uuid();
    }
    // The scope operations reach the open view database; no location is needed.
    KXAgent_View_db db("");
    const tbs_oid_t id = scope_oid(scope);
    tbs_status_t status = db.delete_lr_scope(&id);
    if (status != 0) {
        trace.print(4, "delete_lr_scope failed with status %d", status);
        return status;
    }
    // From here on the record is gone, so a nonzero status below tells of the cache flush, not of
    // a scope that is still in the database.
    if (!invalidate) return 0;
    char uuid_text[TBS_UUID_STR_SIZE];
    char oid_text[TBS_UUID_STR_SIZE];
    trace.print(4, "Flushing load rule %s", scope.path);
    trace.print(4, "Invalidating replica uuid %s, obj oid %s", tbs_uuid_to_str(&vob_uuid, uuid_text),
                tbs_oid_to_str(&dir_oid, oid_text));
    // The scope is deleted: without a view object the caches still forget
    // its directory.
    KXAgent_View* view = KXAgent_View_Handler::find_view();
    std::unique_ptr<KXAgent_TAVO_Ioctl> ioctl;
    if (view != nullptr) ioctl = std::make_unique<KXAgent_TAVO_Ioctl>(view);
    // Flushes the directory from the caches and the driver but leaves the database alone. The
    // ioctl pointer is null when there is no view.
    status = KXAgent_Metadata::view_inval_obj(ioctl.get(), &vob_uuid, &dir_oid, KXA_INVAL_FLUSH, KXA_INVAL_IN_CACHES,
                                              KXA_INVAL_IN_DRIVER, KXA_INVAL_NOT_IN_DATABASE);
    // Tested before status, so a missing view is reported as KXA_ST_NO_VIEW whatever the
    // invalidation returned.
    if (view == nullptr) return KXA_ST_NO_VIEW;
    if (status != 0) {
        trace.print(4, "Error invalidating removed load rule %s", scope.path);
        return KXAgent_Util::map_status(status);
    }
    return 0;
}
