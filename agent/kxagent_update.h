// "Update": brings the versions loaded in the view into line with the view's
// configuration on the remote server.
//
// A whole-view update claims the view's update ownership for a copy of the
// operation, hands the copy to its own thread (KXAgent_Async_Update) and
// answers the client once the server has announced the new generation; the
// rest is reported in the update log only. A surgical update runs on the
// calling thread for a list of paths, waiting for a running update first.
//
// Background cleartext fetches queued by an update are counted process-wide
// (KXAgent_Update_Cltxt_listener); end_view_update waits until every one of
// them has finished or been cancelled, so the update outlives the listeners
// that point to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_thread_mgr.h"
#include "agent/kxagent_abstract_op.h"
#include "lib/ns/metadata/ns_scoreboard.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Log_Update;
class QClient_Update_Listener;

inline constexpr char KXA_XML_UPDATE[] = "Update";
inline constexpr char KXA_XML_UPDATE_FLAGS[] = "update-flags";
inline constexpr char KXA_XML_UPDATE_PATHS[] = "update-paths";
inline constexpr char KXA_XML_HIJACK_TREATMENT[] = "hijack-treatment";
inline constexpr char KXA_XML_PTIME[] = "ptime";
inline constexpr char KXA_XML_FORCE[] = "force";
inline constexpr char KXA_XML_RESUME[] = "resume";
inline constexpr char KXA_XML_SURGICAL[] = "surgical";
inline constexpr char KXA_XML_LOG_FILE[] = "log-file";

class KXAgent_Update : public KXAgent_AbstractOp {
public:
    // From a request document; the defaults until parsed: keep hijacked
    // files, no time preservation, no force, no resume, on-demand scope.
    KXAgent_Update(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // A surgical update of one path in the load scope (scope copied).
    KXAgent_Update(const kesto_scope_t& scope, const std::string& path);
    // A surgical update of the paths with a zero scope; restore and setting
    // a config spec use one as the owner token of the view's update.
    explicit KXAgent_Update(const std::vector<std::string>& paths);
    // The flags, paths, scope, background status and a log object for the
    // same file; the cancelled flag starts clear and the view is fetched
    // again when needed.
    KXAgent_Update(const KXAgent_Update& other);
    KXAgent_Update& operator=(const KXAgent_Update&) = delete;
    ~KXAgent_Update() override;

    void process_request() override;
    // The conventions plus "log-file" (the log path, empty without a log).
    std::string& get_response(std::string& out) override;

    // Reads "update-flags" and, for a surgical update, "update-paths":
    // KXA_ST_BAD_REQUEST with message 7 on a bad hijack treatment or missing
    // paths; refuse_named's TBS_ST_EINVAL or TBS_ST_ENAMETOOLONG for a path
    // that names no place.
    void parse_request();

    // The steps of a whole-view update on the calling thread; a restore
    // passes part_of_restore: no header, no trailer, no wait for the
    // background fetches and no release of the ownership (the restore ends
    // the update itself). m_status is the result.
    void do_view_update(bool part_of_restore);
    // The surgical update of m_paths on the calling thread; waits while
    // another update owns the view. m_status is the result.
    void do_surgical_update();
    // Waits for the background fetches, writes the trailer, releases the
    // view's update ownership.
    void end_view_update();
    // Claims the view for a copy of this operation and starts the update
    // thread: true; false when the view or log cannot be had (m_status set)
    // or another update owns the view (m_status untouched). *gn gets the
    // generation current when the view was claimed.
    bool queue_view_update(uint32_t* gn);
    // The view and a new update log: 0, KXA_ST_NO_VIEW (message 14 appended) or
    // KXA_ST_UPDATE_LOG.
    tbs_status_t init_log();

    // The header and trailer blocks of the update log (one write each, the
    // trailer in its short form where the file system has no room for the
    // whole, docs/update-log.md); nothing without a log. The trailer first
    // promotes the background status when m_status is 0; a failed update's
    // status and first message line also go to the view log
    // (KXA_LIB_UPDATE_FAILED), in the room that log keeps for it.
    void log_start_update();
    void log_end_update();

    // The update log, or null.
    KXAgent_Log_Update* get_update_log() const { return m_update_log.get(); }
    int get_hijack_treatment() const { return m_hijack_treatment; }
    int get_surgical() const { return m_surgical; }
    const std::vector<std::string>& get_paths() const { return m_paths; }
    const kesto_scope_t& get_load_scope() const { return m_load_scope; }
    KXAgent_View* get_view_object() const { return m_view; }
    // The status of the last failed background fetch of this update (under
    // the process-wide fetch-count mutex).
    int get_background_status() const;
    void set_background_status(int status);

protected:
    // A restore (or another derived operation) built from a request document.
    KXAgent_Update(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const char* op_version);
    // The "update-flags" part of parse_request (for derived operations).
    void parse_update_flags(TvXmlElem* root);
    // The remote update stream for listener and the evaluation of its result
    // into m_status and m_status_message (whole-view or surgical form).
    void run_view_update(uint32_t view_gn, const std::vector<kesto_scope_t>* scopes, QClient_Update_Listener* listener);
    // Key lines of the header that restore shares: "FormatVersion:" to
    // "ProcessID:".
    std::string log_common_header() const;
    // "EndTime:", "Status:", "ErrorStatus:" and "ErrorMessage:" lines; the
    // short form has the first line of the message only, cut to
    // KXA_LOG_OUTCOME_LINE bytes.
    std::string log_common_trailer(bool short_form) const;
    // Writes the trailer: the heading (its comment lines), log_common_trailer
    // and the last lines (the update's "Cancelled:"), whole or in the short
    // form; then the log gives back the room it kept.
    void write_log_trailer(const std::string& heading, const std::string& last);

    std::unique_ptr<KXAgent_Log_Update> m_update_log;
    int m_hijack_treatment = 0;
    int m_preserve_vob_times = 0;
    int m_force = 0;
    int m_resume = 0;
    int m_ondemand_scope = 1;
    int m_surgical = 0;
    std::vector<std::string> m_paths;
    kesto_scope_t m_load_scope{};
    int m_cancelled = 0;
    int m_background_status = 0;
};

// The update thread: runs the whole-view update of its copy, then releases
// the view's ownership and deletes the copy.
class KXAgent_Async_Update : public KXAgent_Request_Thread {
public:
    // Takes update over.
    explicit KXAgent_Async_Update(KXAgent_Update* update);
    ~KXAgent_Async_Update() override;
    // do_view_update(false) of the copy; 0.
    int32_t execute() override;

private:
    std::unique_ptr<KXAgent_Update> update_;
};

// The listener of one background cleartext fetch of an update. Alive
// listeners are counted process-wide; end_view_update (and a restore's
// keeper) waits for the count to reach 0, and the last listener to end wakes
// every waiter.
class KXAgent_Update_Cltxt_listener : public KXAgent_BG_Cleartext_listener {
public:
    explicit KXAgent_Update_Cltxt_listener(KXAgent_Update* update);
    ~KXAgent_Update_Cltxt_listener() override;
    void cltxt_done() override;
    // Records status as the update's background status and logs an "Error:"
    // line with the text when the update has a log.
    void cltxt_failed(int status, std::string error_text) override;

    // Queues the background fetch of the version's cleartext for update: 0,
    // KXA_ST_NO_VIEW without a view, or the fetch's status (message 70 appended
    // to error_text).
    static tbs_status_t queue_cleartext_fetch(const tbs_uuid_t& replica_uuid, const kesto_vstat_t& version,
                                              KXAgent_View* view, KXAgent_Update* update, const std::string& path,
                                              std::string& error_text);

    // The number of listeners alive (diagnostics and tests).
    static int get_blocking_count();
    // Clears the waiting flag (an update begins its stream); waiters are
    // woken whatever the flag.
    static void clear_waiting();
    // Sets the waiting flag and waits until no listener is alive.
    static void wait_for_blocking_requests();

private:
    KXAgent_Update* update_;
};

KXAgent_AbstractOp* kxa_make_update(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                    const std::string& storage);
