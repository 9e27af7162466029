// New element and load rules for the view, from a client or from a restore.
#include "agent/kxagent_set_config_spec.h"

#include <algorithm>
#include <new>
#include <utility>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "agent/kxagent_config_spec.h"
#include "agent/kxagent_mountvob.h"
#include "agent/kxagent_update.h"
#include "lib/ks/str/pathname.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/qclient/qclient_configspec.h"

namespace {

// Changes which versions and which parts of the VOBs a view selects, along two routes. A client
// request is parsed, its load rules checked and compared with the cached scopes, sent to the
// server, and stored locally only once the server has accepted it and its VOBs could be fetched; a
// failure while load rules are applied undoes the local change. A restore starts from rules and
// frozen scopes handed to the constructor, skips the server command and makes the cached scopes
// match the frozen ones. Steps share m_status and m_status_message rather than returning results,
// so callers test m_status between steps, and the view must be obtained before the cached config
// spec.
const char k_set_config_spec_class[] = "KXAgent_SetConfigSpec";

constexpr char k_elem_rules[] = "element-rules";
constexpr char k_tesk_elem_rules[] = "tesk-element-rules";
constexpr char k_load_rules[] = "load-rules";
// An attribute of the load-rules element, not an element of its own, so a request without load
// rules cannot ask for a forced update.
constexpr char k_force_update[] = "force-update";
constexpr char k_load[] = "load";

}  // namespace

KXAgent_SetConfigSpec::KXAgent_SetConfigSpec(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1.0";
}

// The restore form: there is no request to parse, so the rules and scopes come in ready made and
// restore_config_spec is the entry point instead of process_request.
KXAgent_SetConfigSpec::KXAgent_SetConfigSpec(std::string elem_rules, std::vector<kesto_scope_t> frozen_scopes)
    : m_elem_rules(std::move(elem_rules)), m_frozen_scopes(std::move(frozen_scopes)) {
    m_op_version = "1.0";
}

KXAgent_SetConfigSpec::~KXAgent_SetConfigSpec() = default;

// Adds to the status message instead of replacing it, so several failures in one operation are
// reported together. Code that wants a single message, as the update-in-progress case does, must
// clear it first.
void KXAgent_SetConfigSpec::append(int index, const char* a, const char* b) {
    std::string text;
    m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), index, a, b);
}

// Creates the config spec object on first use and keeps it for later steps. It reads m_view, so
// get_view must have succeeded beforehand. Running out of memory gives false with m_status set to
// KXA_ST_NO_OBJECT; success leaves m_status alone, so an earlier failure is not hidden.
bool KXAgent_SetConfigSpec::make_cache() {
    if (m_config_spec) return true;
    m_config_spec.reset(new (std::nothrow) KXAgent_ConfigSpec(m_view->get_storage_location()));
    if (!m_config_spec) {
        m_status = KXA_ST_NO_OBJECT;
        return false;
    }
    return true;
}

// ---- Parsing ------------------------------------------------------------------------------

void KXAgent_SetConfigSpec::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "parse_validate_request");
    m_status = 0;
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    if (TvXmlElem* elem = root->take_child(k_elem_rules); elem != nullptr) m_elem_rules = elem->get_text();
    if (TvXmlElem* elem = root->take_child(k_tesk_elem_rules); elem != nullptr) m_tesk_elem_rules = elem->get_text();
    // One of the two rule texts is enough; the request is refused only when both are missing or
    // empty.
    if (m_elem_rules.empty() && m_tesk_elem_rules.empty()) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "No element rules");
        m_status_message = parse_error_text();
        return;
    }
    TvXmlElem* load = root->take_child(k_load_rules);
    // Load rules are optional here, but leaving them out is not the same as keeping the old ones:
    // the text stays empty, so sort_load_rules later finds no wanted scopes and queues each cached
    // scope for removal.
    if (load == nullptr) return;
    const std::string force = load->get_attr(k_force_update);
    // The conditional applies to the whole && expression: a missing or empty attribute gives 0
    // without reaching string_to_bool.
    m_force_update = !force.empty() && KXAgent_Util::string_to_bool(force) ? 1 : 0;
    m_load_rules = load->get_text();
}

// ---- Rules ----------------------------------------------------------------------------------

void KXAgent_SetConfigSpec::format_element_rules(std::vector<std::string>& out) const {
    const std::string text = KXAgent_Util::trim(m_elem_rules);
    if (text.empty()) return;
    std::vector<std::string> pieces;
    KXAgent_Util::tokenize(text, pieces, "\n");
    for (std::string& piece : pieces)
        if (!piece.empty()) out.push_back(std::move(piece));
}

// Returns the path of one load rule, or an empty string when the line is not a load rule. "load
// /proj/x" gives "/proj/x"; "loader /x" gives nothing because the character after the keyword is
// neither a space nor a tab; a bare "load" gives nothing because no text follows it. The keyword
// match is case-sensitive.
std::string KXAgent_SetConfigSpec::get_one_scope(const std::string& rule) {
    // The scope follows the keyword that starts the line: a "load" inside the
    // path ("/proj/download/x") must not cut the path short.
    const std::string line = KXAgent_Util::trim(rule);
    constexpr size_t length = sizeof(k_load) - 1;
    if (line.compare(0, length, k_load) != 0) return std::string();
    if (line.size() > length && line[length] != ' ' && line[length] != '\t') return std::string();
    return KXAgent_Util::trim(std::string_view(line).substr(length));
}

// Slashes are unified before the path is sanitized, so a rule typed with backslashes is checked
// and compared in the same form as one typed with forward slashes.
std::string KXAgent_SetConfigSpec::sanitize_load_rules(const std::string& scope) {
    std::string slashed = scope;
    KXAgent_Util::to_forward_slashes(slashed);
    return KXAgent_Util::sanitize_path(slashed);
}

// Checks the load rules and rewrites each as "load " plus its sanitized scope. The first bad rule
// ends the work with m_status set, and since accepted rules are gathered in a local list, out then
// receives none of them. Empty text is valid and yields no rules.
void KXAgent_SetConfigSpec::format_load_rules(std::vector<std::string>& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "format_load_rules");
    const std::string text = KXAgent_Util::trim(m_load_rules);
    if (text.empty()) return;
    std::vector<std::string> pieces;
    KXAgent_Util::tokenize(text, pieces, "\n");
    std::vector<std::string> kept;
    for (const std::string& raw : pieces) {
        const std::string piece = KXAgent_Util::trim(raw);
        if (piece.empty()) continue;
        // A '#' is refused wherever it stands in the line, also inside a path, so a scope with
        // that character in a name cannot be loaded through this route.
        if (piece.find('#') != std::string::npos) {
            m_status = KXA_ST_LOAD_RULE_COMMENT;
            append(KXA_LIB_RULE_COMMENT, "");
            return;
        }
        const std::string given = get_one_scope(piece);
        trace.print(4, "LR = [%s], LS = [%s]", piece.c_str(), given.c_str());
        const std::string scope = sanitize_load_rules(given);
        // Whole components only: "/a/..x/.." and a bare ".." are refused,
        // "..x" is a name like any other.
        if (KXAgent_Util::has_component(scope, "..")) {
            m_status = KXA_ST_BAD_LOAD_RULE;
            append(KXA_LIB_BAD_DOTDOT, scope.c_str());
            return;
        }
        // What else names no place: no scope, one that does not start at the
        // view's root ("Automatic", the default scope's name, would be stored
        // as a second default scope), a name longer than the driver holds.
        if (refuse_named(scope, kxa_named_t::scope, given)) return;
        for (const std::string& rule : kept) {
            const std::string other = get_one_scope(rule);
            // Tested in both directions because rules may come in either order: "load /a/b"
            // followed by "load /a" is refused just like the reverse. Equal paths count too, so a
            // repeated rule is an error and not silently merged.
            if (fileutl_pname_equal_or_parent(other.c_str(), scope.c_str()) ||
                fileutl_pname_equal_or_parent(scope.c_str(), other.c_str())) {
                m_status = KXA_ST_BAD_LOAD_RULE;
                append(KXA_LIB_NESTED_RULES, rule.c_str(), piece.c_str());
                return;
            }
        }
        // Stored in normal form, so get_one_scope can take the scope out again, both in the
        // nesting check above and later in get_scopes.
        kept.push_back(std::string(k_load) + " " + scope);
    }
    out.insert(out.end(), kept.begin(), kept.end());
}

void KXAgent_SetConfigSpec::get_scopes(const std::vector<std::string>& rules, std::vector<std::string>& out) {
    for (const std::string& rule : rules) {
        std::string scope = get_one_scope(rule);
        if (!scope.empty()) out.push_back(std::move(scope));
    }
}

// Works out the difference between the wanted and the cached scopes by exact path. With /a and /b
// cached and /b and /c wanted, /a goes to m_scopes_to_remove, /c to m_scopes_to_add, and /b is
// left untouched. Both member lists are appended to and not cleared here, so this is meant to run
// once per operation.
void KXAgent_SetConfigSpec::sort_load_rules(const std::vector<std::string>& scopes) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "sort_load_rules");
    if (!make_cache()) return;
    std::vector<kesto_scope_t> cached;
    if (tbs_status_t status = m_config_spec->get_cached_load_scopes(cached); status != 0) {
        m_status = status;
        append(KXA_LIB_LOAD_RULES_CACHE, "");
        // With the cached list emptied the comparison still runs: nothing is queued for removal
        // and each wanted scope is queued for adding.
        cached.clear();
    }
    trace.print(4, "# of new load scopes = %d, # of cached load scopes = %d", static_cast<int>(scopes.size()),
                static_cast<int>(cached.size()));
    for (const kesto_scope_t& scope : cached) {
        trace.print(4, "Looking for %s in new list", scope.path);
        if (std::find(scopes.begin(), scopes.end(), std::string(scope.path)) == scopes.end()) {
            trace.print(4, "Delete %s", scope.path);
            m_scopes_to_remove.emplace_back(scope.path);
        }
    }
    for (const std::string& scope : scopes) {
        trace.print(4, "Looking for %s in cached list", scope.c_str());
        const bool found =
            std::any_of(cached.begin(), cached.end(), [&](const kesto_scope_t& c) { return scope == c.path; });
        if (!found) {
            trace.print(4, "Adding %s", scope.c_str());
            m_scopes_to_add.push_back(scope);
        }
    }
}

// ---- The operation --------------------------------------------------------------------------

void KXAgent_SetConfigSpec::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "process_request");
    parse_request();
    // Parsing reports only through m_status. The view and the ioctl are also obtained before
    // set_config_spec, so a failure of either ends the request before anything is sent to the
    // server.
    if (m_status != 0) return;
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        trace.print(4, "get_view error");
        return;
    }
    if (tbs_status_t status = get_ioctl(); status != 0) {
        m_status = status;
        trace.print(4, "get_ioctl error");
        return;
    }
    trace.print(4, "Calling set_config_spec");
    set_config_spec();
}

// Runs the client's change in a fixed order: check the rules, compute the difference, claim the
// view, ask the server, forget cached state, fetch unknown VOBs, then store and mount. Steps that
// can refuse come before those that alter the stored rules, which keeps what must be undone small.
void KXAgent_SetConfigSpec::set_config_spec() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "set_config_spec");
    trace.print(4, "Load rule string = [%s]", m_load_rules.c_str());
    trace.print(4, "Elem rule string = [%s]", m_elem_rules.c_str());
    std::vector<std::string> elem_lines;
    std::vector<std::string> load_lines;
    format_element_rules(elem_lines);
    format_load_rules(load_lines);
    if (m_status != 0) return;

    if (m_status = get_view(); m_status != 0) return;
    std::vector<std::string> scopes;
    get_scopes(load_lines, scopes);
    sort_load_rules(scopes);
    // Of the failures sort_load_rules can leave, only a missing config spec object ends the
    // operation, since the later steps cannot work without it. The get_view call that follows
    // overwrites any other status.
    if (m_status == KXA_ST_NO_OBJECT) return;
    // A cached scope list that could not be read leaves only its message.
    if (m_status = get_view(); m_status != 0) return;

    // An update without paths stands for this operation as the view's
    // update owner.
    auto owner = std::make_unique<KXAgent_Update>(std::vector<std::string>{});
    uint32_t gn = 0;
    // The view is given a raw pointer, so owner has to stay alive until update_end. Any new return
    // added below this point must call update_end first, or the view stays claimed.
    if (!m_view->update_start(owner.get(), &gn, false)) {
        m_status = KXA_ST_IN_PROGRESS;
        // Drops a message left by an unreadable scope cache, so the answer speaks only of the
        // update in progress.
        m_status_message.clear();
        append(KXA_LIB_UPDATE_IN_PROGRESS, "");
        m_view->update_end(owner.get());
        return;
    }

    trace.print(4, "Calling Set_ConfigSpec with force= %d", m_force_update);
    for (size_t i = 0; i < elem_lines.size(); ++i)
        trace.print(4, "Elem rule[%d] = %s", static_cast<int>(i), elem_lines[i].c_str());
    for (size_t i = 0; i < load_lines.size(); ++i)
        trace.print(4, "Load rule[%d] = %s", static_cast<int>(i), load_lines[i].c_str());
    Set_ConfigSpec command(m_view->get_view_uuid_s(), elem_lines, load_lines, m_force_update);
    command.run();
    tbs_status_t server_status = 0;
    m_status = command.check_rpc_status(KXAgent_Log::get_instance(m_view->get_storage_location()), m_status_message,
                                        &server_status);
    trace.print(4, "Returning from wan request %d", m_status);
    if (m_status == 0) {
        m_vob_tags = command.get_load_rule_vob_tags();
        // Tags come from the server and are checked before use; a refused one sets m_status, which
        // keeps the fetch and store steps below from running.
        refuse_vob_tags();
    }
    // The new generation is taken over only for a forced update whose reply carried view
    // information. The test does not look at m_status.
    if (m_force_update != 0 && command.view_info_received != 0) {
        trace.print(4, "New CUO_GN = %d", static_cast<int>(command.current_operation_gn));
        m_view->set_current_gn(command.current_operation_gn, true);
    }

    // The rules the server now holds select other versions: a forget that
    // fails leaves readers the old ones, and is the status once the rest ran.
    const tbs_status_t forgot = flush_view();

    // What the change needs of the server is fetched and checked before
    // anything of it is stored: a VOB the server cannot tell of, or whose
    // storage no check accepts, stores nothing.
    std::vector<VOB_mount_info> to_mount;
    if (m_status == 0) fetch_vobs(to_mount);
    if (m_status == 0 && make_cache()) {
        // Must be read before save_elem_rules replaces the stored rules, as this is the copy
        // take_back puts back. If the save itself fails, take_back is not called, because no scope
        // or mount has been touched yet.
        const std::optional<std::string> rules = m_config_spec->stored_rules(KXA_CONFIG_SPEC_FILE);
        if (tbs_status_t status = m_config_spec->save_elem_rules(m_elem_rules); status != 0) {
            m_status = status;
            m_status_message += m_config_spec->get_error_text();
        } else {
            handle_load_rules(to_mount);
            // A scope that cannot be looked up, a VOB the driver does not
            // mount: the whole change is taken back, and the view keeps the
            // rules it had.
            if (m_status != 0) take_back(rules);
        }
    }
    if (m_status == 0) m_status = forgot;
    m_view->update_end(owner.get());
}

// Collects mount records for the tags that are not mounted yet, asking once for a tag that is
// listed twice. A failed fetch does not end the loop, so the message covers each VOB that could
// not be had, while m_status keeps the last failure. Nothing is mounted here. Skipping mounted
// VOBs also matters for undoing: m_mounted can then hold only what this operation mounted.
void KXAgent_SetConfigSpec::fetch_vobs(std::vector<VOB_mount_info>& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "fetch_vobs");
    for (const std::string& tag : m_vob_tags) {
        const auto fetched = [&tag](const VOB_mount_info& record) { return record.get_vob_tag() == tag; };
        if (KXAgent_Config::getInstance()->get_mount_state(tag) || std::any_of(out.begin(), out.end(), fetched)) {
            continue;
        }
        trace.print(4, "Asking for VOB %s", tag.c_str());
        KXAgent_Mountvob mount(tag, 1);
        VOB_mount_info record;
        if (const tbs_status_t status = mount.fetch_vob(&record); status != 0) {
            m_status = status;
            m_status_message += mount.get_status_message();
            continue;
        }
        out.push_back(record);
    }
}

// Applies the difference: marks removed scopes, adds new ones, mounts their VOBs, then looks the
// new scopes up. What was done is noted in m_marked, m_added and m_mounted as it happens, and
// take_back relies on those lists. It does not undo anything itself; the caller does so when
// m_status is not 0.
void KXAgent_SetConfigSpec::handle_load_rules(const std::vector<VOB_mount_info>& to_mount) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "handle_load_rules");
    if (!make_cache()) return;
    if (!m_scopes_to_remove.empty()) {
        // Only marked: the next update unloads what they brought in.
        if (tbs_status_t status = m_config_spec->delete_load_rules(m_scopes_to_remove, true, false, &m_marked);
            status != 0) {
            m_status = status;
            m_status_message += m_config_spec->get_error_text();
            return;
        }
    }
    // With no scope to add there is neither mounting nor lookup, even if to_mount holds records.
    if (m_scopes_to_add.empty()) return;
    for (const std::string& scope : m_scopes_to_add) {
        // Added one at a time so that, if the third of three scopes fails, m_added names exactly
        // the first two and take_back deletes just those.
        if (tbs_status_t status = m_config_spec->add_load_rules({scope}); status != 0) {
            m_status = status;
            m_status_message += m_config_spec->get_error_text();
            return;
        }
        m_added.push_back(scope);
    }
    for (const VOB_mount_info& record : to_mount) {
        trace.print(4, "Attempting to mount %s", record.get_vob_tag().c_str());
        if (const tbs_status_t status = KXAgent_Mountvob::do_mount(record); status != 0) {
            m_status = status;
            // The remaining VOBs are still tried, and those that mount are recorded for take_back.
            // The failure kept in m_status then prevents the lookup below.
            continue;
        }
        m_mounted.push_back(record.get_vob_tag());
    }
    // Lookups need the VOBs mounted, so they come last and run only when each mount succeeded.
    if (m_status == 0) get_metadata(m_scopes_to_add);
}

// Undoes a partly applied change using the lists handle_load_rules filled. Only VOBs mounted by
// this operation are unmounted, so those in use before stay. The lists are cleared at the end, so
// a second call would not unmount or delete the same things again.
void KXAgent_SetConfigSpec::take_back(const std::optional<std::string>& rules) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "take_back");
    // In the reverse order of the change; each step whatever the one before
    // gave, its failure traced (the refusal stays the status).
    for (auto tag = m_mounted.rbegin(); tag != m_mounted.rend(); ++tag) {
        KXAgent_Mountvob unmount(*tag, 0);
        if (const tbs_status_t status = unmount.process_vob(); status != 0)
            trace.print(2, "VOB %s stays mounted: %d", tag->c_str(), status);
    }
    // The added scopes are deleted with false where handle_load_rules passes true to mark
    // removals: they are not to wait for a later update.
    if (!m_added.empty() && m_config_spec->delete_load_rules(m_added, false, false) != 0)
        trace.print(2, "Added scopes stay: %s", m_config_spec->get_error_text().c_str());
    if (m_config_spec->unmark_load_scopes(m_marked) != 0) trace.print(2, "Removed scopes stay flagged");
    if (m_config_spec->put_back_rules(KXA_CONFIG_SPEC_FILE, rules) != 0)
        trace.print(2, "Element rules stay: %s", m_config_spec->get_error_text().c_str());
    m_mounted.clear();
    m_added.clear();
    m_marked.clear();
}

// Checks each tag in its forward-slash form and stores that form back, so later comparisons and
// mounts use one spelling. The loop goes on after a refusal to report each bad tag; m_status ends
// as the last one.
void KXAgent_SetConfigSpec::refuse_vob_tags() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "refuse_vob_tags");
    for (std::string& tag : m_vob_tags) {
        std::string slashed = tag;
        KXAgent_Util::to_forward_slashes(slashed);
        if (const tbs_status_t refused = KXAgent_Util::check_named(slashed, kxa_named_t::vob_tag); refused != 0) {
            trace.print(4, "refused a VOB tag of %zu bytes: %s", tag.size(), tbs_strerror(refused));
            m_status = refused;
            // The message quotes the tag as the server sent it, which is why tag is replaced only
            // after this.
            m_status_message += KXAgent_Util::refusal(refused, tag, KXA_LIB_SERVER_BAD_TAG, KXA_LIB_SERVER_LONG_NAME);
        }
        tag = std::move(slashed);
    }
}

void KXAgent_SetConfigSpec::mount_vobs() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "mount_vobs");
    for (const std::string& tag : m_vob_tags) {
        trace.print(4, "Attempting to mount %s", tag.c_str());
        KXAgent_Mountvob mount(tag, 1);
        const tbs_status_t status = mount.process_vob();
        // KXA_ST_SAME_STATE is accepted as success, so a VOB already in the wanted state does not
        // fail the restore. Other failures are recorded and the loop moves on to the next tag.
        if (status != 0 && status != KXA_ST_SAME_STATE) {
            m_status = status;
            m_status_message += mount.get_status_message();
        }
    }
}

// Looks up each path, carrying on after a failure so the message names each path that could not be
// found. m_status holds the last failure and is not reset on success, so one bad path fails the
// whole step.
void KXAgent_SetConfigSpec::get_metadata(const std::vector<std::string>& paths) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "get_metadata");
    for (const std::string& path : paths) {
        trace.print(4, "Lookup load scope %s", path.c_str());
        KXAgent_Metadata lookup(path, path, 0);
        if (tbs_status_t status = lookup.run(); status != 0) {
            m_status = status;
            append(KXA_LIB_LOOKUP_PATH, path.c_str(), lookup.get_error_text().c_str());
            trace.print(4, "Message = %s", m_status_message.c_str());
        }
    }
}

void KXAgent_SetConfigSpec::get_metadata(const std::vector<kesto_scope_t>& scopes) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "get_metadata(scope)");
    std::vector<std::string> paths;
    for (const kesto_scope_t& scope : scopes) {
        trace.print(4, "Get metadata for %s", scope.path);
        paths.emplace_back(scope.path);
    }
    get_metadata(paths);
}

// ---- Restore --------------------------------------------------------------------------------

tbs_status_t KXAgent_SetConfigSpec::restore_config_spec() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "restore_config_spec");
    for (const kesto_scope_t& scope : m_frozen_scopes)
        trace.print(4, "Load rule = [%s][%s]", scope.path, tbs_uuid_text(scope.scope_oid).c_str());
    trace.print(4, "Elem rule string = [%s]", m_elem_rules.c_str());
    if (m_status = get_view(); m_status != 0) return m_status;
    if (!make_cache()) return m_status;
    if (tbs_status_t status = m_config_spec->save_elem_rules(m_elem_rules); status != 0) {
        m_status = status;
        m_status_message += m_config_spec->get_error_text();
    } else {
        handle_load_scopes();
    }
    return m_status;
}

// Makes the cached scopes match the frozen ones by path and oid. Suppose /a with oid 1 and /b are
// cached, while /a with oid 9 and /c are frozen: /a (1) and /b are removed, /c is added, and /a
// (9) goes to replace. A path whose oid also matches is left alone.
void KXAgent_SetConfigSpec::handle_load_scopes() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "handle_load_scopes");
    if (!make_cache()) return;
    std::vector<kesto_scope_t> cached;
    if (tbs_status_t status = m_config_spec->get_cached_load_scopes(cached); status != 0) {
        m_status = status;
        append(KXA_LIB_LOAD_RULES_CACHE, "");
        return;
    }
    trace.print(4, "# of frz load scopes = %d, # of cached load scopes = %d", static_cast<int>(m_frozen_scopes.size()),
                static_cast<int>(cached.size()));
    std::vector<kesto_scope_t> remove;
    std::vector<kesto_scope_t> add;
    std::vector<kesto_scope_t> replace;
    auto same_path = [](const kesto_scope_t& a, const kesto_scope_t& b) {
        // Views compare the characters; == on the raw paths would compare their addresses.
        return std::string_view(a.path) == std::string_view(b.path);
    };
    for (const kesto_scope_t& scope : cached) {
        trace.print(4, "Looking for %s (%s) in new list", scope.path, tbs_uuid_text(scope.scope_oid).c_str());
        auto frozen = std::find_if(m_frozen_scopes.begin(), m_frozen_scopes.end(),
                                   [&](const kesto_scope_t& f) { return same_path(f, scope); });
        if (frozen == m_frozen_scopes.end()) {
            remove.push_back(scope);
        } else if (!tbs_uuid_eq(&frozen->scope_oid, &scope.scope_oid)) {
            remove.push_back(scope);
            replace.push_back(*frozen);
        }
    }
    for (const kesto_scope_t& frozen : m_frozen_scopes) {
        trace.print(4, "Looking for %s (%s) in cached list", frozen.path, tbs_uuid_text(frozen.scope_oid).c_str());
        if (std::none_of(cached.begin(), cached.end(), [&](const kesto_scope_t& c) { return same_path(c, frozen); }))
            add.push_back(frozen);
    }
    if (!remove.empty()) {
        // Deletion comes before both additions, so a replaced path is never held twice under
        // different oids. A failure here returns at once, leaving nothing added.
        if (tbs_status_t status = m_config_spec->delete_load_scopes(remove, true); status != 0) {
            m_status = status;
            m_status_message += m_config_spec->get_error_text();
            return;
        }
    }
    if (!add.empty()) {
        if (tbs_status_t status = m_config_spec->add_load_scopes(add); status != 0) {
            m_status = status;
            m_status_message += m_config_spec->get_error_text();
        } else {
            mount_vobs();
            // Only scopes with new paths are mounted and looked up. A failure here, or in the
            // adding above, still lets the replacements below be stored.
            if (m_status == 0) get_metadata(add);
        }
    }
    if (!replace.empty()) {
        // The cached scope of each path was deleted above, so the frozen
        // scope is only added: deleting it first by its own oid, which the
        // view database does not hold, would fail every such restore.
        if (tbs_status_t status = m_config_spec->add_load_scopes(replace); status != 0) {
            m_status = status;
            m_status_message += m_config_spec->get_error_text();
        }
    }
}

// Adds no elements of its own: the answer is what begin_response and finish_response of the base
// class produce.
std::string& KXAgent_SetConfigSpec::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_set_config_spec_class, "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// Returns null when memory runs out, so the caller must check. The object is handed over as a raw
// pointer and belongs to the caller; the storage argument is ignored.
KXAgent_AbstractOp* kxa_make_setconfigspec(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                           const std::string&) {
    return new (std::nothrow) KXAgent_SetConfigSpec(request, std::move(doc));
}
