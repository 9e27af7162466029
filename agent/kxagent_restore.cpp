// The "Restore" operation: the whole view rebuilt from the server, or paths
// repaired one by one, with the restore log.
#include "agent/kxagent_restore.h"

#include <new>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "agent/kxagent_set_config_spec.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/qclient/qclient_configspec.h"
#include "lib/tavo/kesto_names.h"

namespace {

// Passed to every trace made by a KXAgent_Restore method below, so one class name covers the whole
// operation in the trace.
const char k_restore_class[] = "KXAgent_Restore";

// The two values parse_request takes for the master attribute. They are compared exactly, so
// another case or added blanks make the request a bad one.
constexpr char k_master_server[] = "server";
constexpr char k_master_client[] = "client";

const char* upper_bool_text(bool value) { return value ? KXA_ULOG_TRUE : KXA_ULOG_FALSE; }

// Formats one message of the library table. Inserts the caller leaves out are passed as empty
// strings, so one helper serves messages with none to three of them.
std::string restore_message(int index, const char* a = "", const char* b = "", const char* c = "") {
    std::string text;
    return KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), index, a, b, c);
}

// Keeps the update that ran a restore's whole-view steps until every
// background cleartext fetch it queued has ended. The restore answers at once
// while those fetches go on, and their listeners point at that update: it
// must not die with the restore operation.
class Restore_Fetch_Keeper : public KXAgent_Request_Thread {
public:
    // Takes ownership of the update; the caller must not delete it or use it once the keeper has
    // been handed to a thread.
    explicit Restore_Fetch_Keeper(KXAgent_Update* update) : update_(update) {}
    // The destructor's body runs before the members are destroyed, so the wait ends before update_
    // frees the object that the listeners point at.
    ~Restore_Fetch_Keeper() override {
        // A keeper that never ran (its thread did not start) waits here.
        if (!waited_) KXAgent_Update_Cltxt_listener::wait_for_blocking_requests();
    }
    int32_t execute() override {
        KXAgent_Trace trace(KXA_TRACE_AGENT, "Restore_Fetch_Keeper", "execute");
        KXAgent_Update_Cltxt_listener::wait_for_blocking_requests();
        // Set only after the wait has returned, so the destructor waits again just when execute
        // did not get this far.
        waited_ = true;
        return 0;
    }

private:
    std::unique_ptr<KXAgent_Update> update_;
    bool waited_ = false;
};

}  // namespace

// The three settings below are fixed for every restore. parse_request reads no flag for them, so a
// request cannot turn them off there.
KXAgent_Restore::KXAgent_Restore(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_Update(request, std::move(doc), "1") {
    m_force = 1;
    m_resume = 1;
    m_ondemand_scope = 1;
}

KXAgent_Restore::~KXAgent_Restore() = default;

// ---- Parsing -----------------------------------------------------------------------------

void KXAgent_Restore::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "parse_request");
    // parse_request returns nothing: process_request judges the parse by m_status alone, so it
    // must start from 0 and each refusal must set it.
    m_status = 0;
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    TvXmlElem* flags = root->take_child(KXA_XML_RESTORE_FLAGS);
    if (flags == nullptr) {
        trace.print(4, "No restore flags");
        return;
    }
    // An absent treatment keeps the member's present value; only a text that
    // parse_hijack_treatment does not know is refused.
    const std::string treatment = flags->get_attr(KXA_XML_HIJACK_TREATMENT);
    if (!treatment.empty() && !KXAgent_Util::parse_hijack_treatment(treatment, &m_hijack_treatment)) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(2, "Illegal hijack treatment flag: %s", treatment.c_str());
        m_status_message = parse_error_text();
        return;
    }
    if (std::string text = flags->get_attr(KXA_XML_PTIME); !text.empty())
        m_preserve_vob_times = KXAgent_Util::string_to_bool(text) ? 1 : 0;
    // Unlike the two flags above, the master must be given: an absent attribute reads as an empty
    // string, matches neither name and ends as KXA_ST_BAD_REQUEST.
    const std::string master = flags->get_attr(KXA_XML_MASTER);
    if (master == k_master_server) {
        m_master = 1;
    } else if (master == k_master_client) {
        m_master = 0;
    } else {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(2, "Master not specified");
        m_status_message = parse_error_text();
        return;
    }
    // The list decides the kind of restore: with no paths process_request rebuilds the whole view,
    // with one or more it repairs just those. It is read last, so a request with bad flags is
    // refused before its paths are looked at.
    parse_sub_list(root, KXA_XML_REPAIR_PATHS, KXA_XML_PATH, m_repair_paths, kxa_named_t::path, 0);
    if (m_status == 0) trace.print(4, "Number of paths = %d", static_cast<int>(m_repair_paths.size()));
}

// ---- The operation -----------------------------------------------------------------------

void KXAgent_Restore::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "process_request");
    parse_request();
    if (m_status != 0) {
        trace.print(4, "parse_request error");
        return;
    }
    // Checked before the view is fetched and the log set up, so an offline request changes nothing
    // and answers with an empty log path.
    if (!KXAgent_Server::is_online()) {
        m_status_message += restore_message(KXA_LIB_OFFLINE);
        m_status = KXA_ST_OFFLINE;
        return;
    }
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        return;
    }
    if (init_log() != 0) return;
    // From here on no branch returns early, so the opening block of the log is always followed by
    // the closing one from log_end_restore.
    log_start_restore();
    if (m_master == 1) {
        if (m_repair_paths.empty()) {
            restore_from_server();
        } else {
            // One bad path does not stop the others. With three paths of which the second fails,
            // the third is still repaired and leaves m_status at 0; this flag then turns the
            // overall status into KXA_ST_FAILURE, while the messages of the failed path stay in
            // m_status_message.
            bool failed = false;
            for (const std::string& path : m_repair_paths) {
                // The paths are kept without a leading slash, which the look-ups get here:
                // "src/a.c" becomes "/src/a.c". m_repair_paths itself stays as sent, for the log.
                m_path = "/" + path;
                m_status = 0;
                restore_single_path();
                trace.print(4, "Status after restore of %s = %d(%s)", m_path.c_str(), m_status, tbs_strerror(m_status));
                if (m_status != 0) failed = true;
            }
            if (failed) m_status = KXA_ST_FAILURE;
        }
    } else {
        // With the client as master nothing is restored: the request ends with this status, and
        // the log holds only its opening and closing blocks.
        m_status = KXA_ST_RESTORE_MASTER;
    }
    trace.print(4, "Status after restore = %d(%s)", m_status, tbs_strerror(m_status));
    log_end_restore();
}

std::string& KXAgent_Restore::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    // m_update_log is null when the request ended before a log was set up; the element is still
    // written, with empty text.
    doc.add_text_elem(KXA_XML_LOG_FILE, m_update_log ? m_update_log->get_log_path() : std::string());
    return finish_response(doc, out);
}

void KXAgent_Restore::restore_from_server() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "restore_from_server");
    // m_ioctl is needed by the invalidation below, so it is obtained before the view is claimed
    // and a failure here has nothing to undo.
    if (tbs_status_t status = get_ioctl(); status != 0) {
        m_status = status;
        return;
    }
    // This update is never run. It only stands as the owner of the view: update_start and
    // update_end must be given the same pointer, so it has to live until the end of the method.
    auto token = std::make_unique<KXAgent_Update>(std::vector<std::string>{});
    uint32_t gn = 0;
    if (!m_view->update_start(token.get(), &gn, false)) {
        m_status = KXA_ST_IN_PROGRESS;
        m_status_message = restore_message(KXA_LIB_UPDATE_IN_PROGRESS);
        m_view->update_end(token.get());
        return;
    }
    // A loop that runs once, so that each failing step can break to the single update_end below. A
    // return from inside it would leave the view owned by the token.
    do {
        // The config spec is fetched, and its scopes checked, before anything
        // is thrown away: a reply refused for its names leaves the view as
        // it was.
        std::string elem_rules;
        std::vector<kesto_scope_t> scopes;
        if (get_cs_from_server(&elem_rules, &scopes) != 0) {
            trace.print(2, "Restore Config spec from server failed = %d", m_status);
            break;
        }
        // The first step that discards anything: caches, driver and database are all invalidated.
        // A failure from here on leaves the view partly rebuilt, as no step restores what was
        // dropped.
        if (tbs_status_t status = KXAgent_Metadata::view_inval_view(m_ioctl.get(), KXA_INVAL_IN_CACHES,
                                                                    KXA_INVAL_IN_DRIVER, KXA_INVAL_IN_DATABASE);
            status != 0) {
            trace.print(2, "cache flush failed = %d", status);
            m_status = status;
            break;
        }
        // The generation numbers of the default scope and of the view are put back to 0 and 1
        // after the invalidation and before the config spec is applied and the update runs.
        if (tbs_status_t status = kesto_db_create_lr_scope(&KXA_DEF_SCOPE_OID, 0, KXA_DEF_SCOPE_NAME); status != 0) {
            trace.print(2, "error setting automatic scope GN to 0 = %d", status);
            m_status = KXAgent_Util::map_status(status);
            break;
        }
        if (tbs_status_t status = kesto_db_set_vns_view_gn(1); status != 0) {
            trace.print(2, "error setting view GN to 1 = %d", status);
            m_status = KXAgent_Util::map_status(status);
            break;
        }
        // Both arguments are moved from, so elem_rules and scopes must not be read after this
        // call. The spec has to be in place before do_view_update works on the view.
        if (restore_cs_from_server(std::move(elem_rules), std::move(scopes)) != 0) {
            trace.print(2, "Restore Config spec from server failed = %d", m_status);
            break;
        }
        // The update steps run on a copy that outlives this operation: the
        // listeners of the background fetches they queue point at it.
        auto* runner = new (std::nothrow) KXAgent_Update(*this);
        if (runner == nullptr) {
            m_status = KXA_ST_NO_OBJECT;
            break;
        }
        runner->do_view_update(true);
        // The runner keeps its own status, so the result is copied back here. This must come
        // before the keeper is started: from then on another thread may delete the runner at any
        // time.
        m_status = runner->get_status();
        m_status_message += runner->get_status_message();
        trace.print(2, "Status from do_view_update = %d", m_status);
        auto* keeper = new (std::nothrow) Restore_Fetch_Keeper(runner);
        // Without a keeper nobody else would free the runner, so this thread waits for the fetches
        // itself and the answer is delayed until they end.
        if (keeper == nullptr) {
            KXAgent_Update_Cltxt_listener::wait_for_blocking_requests();
            delete runner;
        } else {
            // The keeper now belongs to the thread manager and is not touched again here.
            KXAgent_Thread_Manager_Base::get_instance()->start_op(keeper);
        }
    } while (false);
    // Reached by success and by every break. It releases the view while background fetches may
    // still be running; the keeper holds their update, not the view.
    m_view->update_end(token.get());
}

// Gets the element rules and frozen load scopes from the server and checks the scopes without
// changing the view. Both outputs are filled before the check, so a caller may use them only when
// the result is 0.
tbs_status_t KXAgent_Restore::get_cs_from_server(std::string* elem_rules, std::vector<kesto_scope_t>* scopes) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "get_cs_from_server");
    if (tbs_status_t status = get_view(); status != 0) return m_status = status;
    trace.print(4, "Calling Get_ConfigSpec");
    Get_ConfigSpec command(m_view->get_view_uuid_s(), true);
    command.run();
    tbs_status_t server_status = 0;
    // Turns the outcome of the call into m_status and adds its text to m_status_message, so the
    // failure branch below only has to trace.
    m_status = command.check_rpc_status(KXAgent_Log::get_instance(m_view->get_storage_location()), m_status_message,
                                        &server_status);
    if (m_status != 0) {
        trace.print(2, "Error from from wan request %d", m_status);
        return m_status;
    }
    *elem_rules = command.get_elem_rules();
    *scopes = command.get_frozen_load_scopes();
    trace.print(5, "element rules = [%s]", elem_rules->c_str());
    for (const kesto_scope_t& scope : *scopes)
        trace.print(5, "load rule = [%s][%s]", scope.path, tbs_uuid_text(scope.scope_oid).c_str());
    // A scope frozen under a path that names no place in the view in its one
    // spelling would become a load rule there ("Automatic", the default
    // scope's name, a second default scope): nothing is applied.
    for (const kesto_scope_t& scope : *scopes) {
        const std::string_view path = kesto_whole_text(scope.path, sizeof scope.path);
        // The first refused scope ends the restore, even if all the others are good. As
        // restore_from_server calls this before its invalidation, the view is still whole at that
        // point.
        if (const tbs_status_t refused = KXAgent_Util::check_named(path, kxa_named_t::scope); refused != 0) {
            note_refused(KXAgent_Util::refusal(refused, path, KXA_LIB_SERVER_BAD_PATH, KXA_LIB_SERVER_LONG_NAME));
            return m_status = refused;
        }
    }
    return 0;
}

tbs_status_t KXAgent_Restore::restore_cs_from_server(std::string elem_rules, std::vector<kesto_scope_t> scopes) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "restore_cs_from_server");
    // Reuses the config spec operation, built from the parts already fetched instead of from a
    // request. Its status replaces this one's, while its message is added to the text gathered so
    // far.
    KXAgent_SetConfigSpec apply(std::move(elem_rules), std::move(scopes));
    m_status = apply.restore_config_spec();
    m_status_message += apply.get_status_message();
    trace.print(2, "Returning with status %d", m_status);
    return m_status;
}

// ---- One path ----------------------------------------------------------------------------

tbs_status_t KXAgent_Restore::refill_readdir(const tbs_uuid_t& vob_uuid, uint32_t dbid, const std::string& path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "refill_readdir");
    // The entries are not used here; the call is made for the directory being read again.
    std::vector<kxa_sub_ver_entry> entries;
    std::string refused;
    m_status = KXAgent_Metadata::readdir_obj(&vob_uuid, dbid, &entries, &refused);
    // Noted before the status is looked at, so names refused during a read that otherwise
    // succeeded still reach the answer and the log.
    note_refused(refused);
    if (m_status != 0) m_status_message += restore_message(KXA_LIB_READDIR_RESTORE, path.c_str());
    return m_status;
}

// The text goes into the answer whole but into the log line by line, without empty lines:
// "a\n\nb\n" gives two log errors, "a" and "b". Without a log only the answer gets it.
void KXAgent_Restore::note_refused(const std::string& text) {
    m_status_message += text;
    if (!m_update_log) return;
    std::vector<std::string> lines;
    KXAgent_Util::tokenize(text, lines, "\n");
    for (const std::string& line : lines)
        if (!line.empty()) m_update_log->log_error(line);
}

// Walks to m_parent_path, so divide_path must have set it for the current path. On success it
// fills the parent's attributes, VOB and dbid, which the hijack calls need; on failure it adds the
// text and leaves it to the caller to set m_status.
tbs_status_t KXAgent_Restore::lookup_parent(uint32_t* dbid) {
    KXAgent_Metadata parent(m_view->strip_view_root(m_parent_path), m_parent_path, 1);
    tbs_status_t status = parent.run();
    if (status == 0) status = parent.get_vstat(&m_parent_vstat);
    if (status != 0) {
        m_status_message += parent.get_error_text();
        return status;
    }
    m_parent_vob_uuid = parent.get_vob_uuid();
    *dbid = parent.get_obj_handle().dbid;
    return 0;
}

// Repairs one path by flushing what is held for it, walking to it again and acting on what the
// walk finds: a missing name, a directory, or a file that may be hijacked. The result is left in
// m_status, with texts added to m_status_message.
void KXAgent_Restore::restore_single_path() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "restore_single_path");
    if (m_status = get_view(); m_status != 0) return;
    // A VOB root is not split into parent and leaf, so it is flushed through flush_parent_elem.
    // m_parent_path and m_leaf are then not set for this path and must not be used further down.
    bool is_root = false;
    if (m_status = check_is_vobroot(&is_root); m_status != 0) return;
    if (!is_root) {
        if (m_status = divide_path(); m_status != 0) return;
        if (m_status = get_parent_metadata(); m_status != 0) return;
        m_status = flush_obj_leaf(KXA_INVAL_FLUSH);
    } else {
        m_status = flush_parent_elem(KXA_INVAL_FLUSH);
    }
    if (m_status != 0) return;

    // Must follow the flush, or the walk could be answered from the very state that is to be
    // repaired.
    KXAgent_Metadata lookup(m_path, m_path, 0);
    m_status = lookup.run();
    if (m_status == KXA_ST_NOT_FOUND) {
        if (is_root) {
            m_status_message += lookup.get_error_text();
            return;
        }
        // The name is gone from the server: read its directory again, and
        // drop a hijacked file left under the name unless it is kept.
        uint32_t parent_dbid = 0;
        if (tbs_status_t status = lookup_parent(&parent_dbid); status != 0) {
            m_status = status;
            return;
        }
        // On success this replaces KXA_ST_NOT_FOUND with 0: a name that is gone from the server
        // counts as repaired once its directory has been read again.
        if (refill_readdir(m_parent_vob_uuid, parent_dbid, m_parent_path) != 0) return;
        if (m_hijack_treatment == KXA_HIJACK_KEEP) return;
        view_vstat_t hijack{};
        // Without a hijacked file under the name there is nothing to drop, and the path ends with
        // the status 0 of the refill.
        if (ns_lookup_hijack(&m_parent_vob_uuid, parent_dbid, m_leaf.c_str(), &hijack) != 0) return;
        if (tbs_status_t status = ns_remove_hijack(&m_parent_vob_uuid, parent_dbid, m_leaf.c_str()); status != 0) {
            m_status_message += restore_message(KXA_LIB_UNHIJACK_FAILED, m_path.c_str(), tbs_strerror(status));
            m_status = KXAgent_Util::map_status(status);
        }
        return;
    }
    if (m_status != 0) {
        m_status_message += lookup.get_error_text();
        return;
    }
    view_vstat_t vstat{};
    lookup.get_vstat(&vstat);
    if (vstat.fstat.type == TBS_FTYPE_DIR) {
        // The result needs no test, as refill_readdir sets m_status itself. Only this directory is
        // read again; the method does not go down into its children.
        refill_readdir(lookup.get_vob_uuid(), lookup.get_obj_handle().dbid, m_path);
        return;
    }
    // For a file that is not hijacked, or whose hijack is kept, the flush and the new walk were
    // the whole repair.
    if (!lookup.is_hijacked() || m_hijack_treatment == KXA_HIJACK_KEEP) return;
    uint32_t parent_dbid = 0;
    if (is_root || (m_status = lookup_parent(&parent_dbid)) != 0) return;
    tbs_status_t status = 0;
    // Filled only by the rename, so an overwritten hijack is logged with an empty new name.
    char new_name[256] = "";
    bool changed = false;
    if (m_hijack_treatment == KXA_HIJACK_OVERWRITE) {
        status = ns_remove_hijack(&m_parent_vob_uuid, parent_dbid, m_leaf.c_str(), &changed);
    } else {
        status = ns_rename_hijack(&m_parent_vob_uuid, parent_dbid, m_leaf.c_str(), new_name, &changed);
    }
    if (status != 0) {
        m_status_message +=
            restore_message(KXA_LIB_HIJACK_UNHANDLED, m_leaf.c_str(), m_parent_path.c_str(), tbs_strerror(status));
        // The failure stays in m_status even when the change is logged below. For example, a
        // rename that fails with changed set and a new name filled in is both reported as an error
        // and written to the log.
        m_status = KXAgent_Util::map_status(status);
        // A change made that the driver was not told of is logged too.
        if (!changed || (m_hijack_treatment == KXA_HIJACK_RENAME && new_name[0] == '\0')) return;
    }
    if (m_update_log)
        m_update_log->log_hijack(m_hijack_treatment, m_path, "", "", new_name, vstat.fstat.type == TBS_FTYPE_LNK);
}

// ---- The restore log -----------------------------------------------------------------------

void KXAgent_Restore::log_start_restore() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "log_start_restore");
    if (!m_update_log) return;
    // The block is gathered in one string and written by a single write_log call at the end.
    std::string block;
    block += KXAgent_Log_Update::comment_line("");
    block += KXAgent_Log_Update::comment_line(_kxa_lib_lib_msg_table_adr(), KXA_LIB_RESTORE_TITLE);
    block += KXAgent_Log_Update::comment_line("");
    block += log_common_header();
    block +=
        KXAgent_Log_Update::key_line(KXA_ULOG_PRESERVE_VOB_TIMES, upper_bool_text(m_view->get_preserve_vob_mtime()));
    // Two keys carry the three treatments: keep gives false and false, overwrite gives true and
    // false, rename gives true and true.
    block += KXAgent_Log_Update::key_line(KXA_ULOG_UPDATE_HIJACKED_FILES,
                                          upper_bool_text(m_hijack_treatment != KXA_HIJACK_KEEP));
    block += KXAgent_Log_Update::key_line(KXA_ULOG_RENAME_HIJACKED_FILES,
                                          upper_bool_text(m_hijack_treatment == KXA_HIJACK_RENAME));
    // A whole-view restore is logged under the view root; otherwise there is one line for each
    // path, as it came in the request.
    if (m_repair_paths.empty()) {
        block += KXAgent_Log_Update::key_line(KXA_ULOG_RESTORE_PATH, m_view->get_view_root());
    } else {
        for (const std::string& path : m_repair_paths)
            block += KXAgent_Log_Update::key_line(KXA_ULOG_RESTORE_PATH, path);
    }
    block += KXAgent_Log_Update::key_line(KXA_ULOG_RESTORE_MASTER,
                                          m_master == 1 ? KXA_ULOG_MASTER_SERVER : KXA_ULOG_MASTER_CLIENT);
    block += KXAgent_Log_Update::comment_line("");
    trace.print(5, "Log msg = %s", block.c_str());
    m_update_log->write_log(0, block);
}

// Closes what log_start_restore opened. It runs after the final status is set, so m_status must
// not be changed between the two calls in process_request.
void KXAgent_Restore::log_end_restore() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_restore_class, "log_end_restore");
    if (!m_update_log) return;
    std::string heading;
    heading += KXAgent_Log_Update::comment_line("");
    heading += KXAgent_Log_Update::comment_line(_kxa_lib_lib_msg_table_adr(), KXA_LIB_RESTORE_STATUS);
    heading += KXAgent_Log_Update::comment_line("");
    write_log_trailer(heading, "");
}

// Returns null when memory runs out, so the caller must check, and otherwise hands over ownership.
// The storage argument is not used.
KXAgent_AbstractOp* kxa_make_restore(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Restore(request, std::move(doc));
}
