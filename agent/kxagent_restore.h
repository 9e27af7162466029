// "Restore": repairs a view whose metadata no longer matches the server.
//
// With the server as master and no paths the whole view is rebuilt on the
// request's thread: every cached name and attribute dropped, the stored
// generations reset, the config spec and its frozen load scopes fetched
// from the server and applied, then the whole-view update steps run. With
// paths each one is repaired: its cached entries flushed, looked up again,
// directories read again and hijacked files treated as asked. Either way a
// restore log is written and its path answered. The client as master
// changes nothing (KXA_ST_RESTORE_MASTER).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/kxagent_update.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

class KXAgent_Metadata;

inline constexpr char KXA_XML_RESTORE_FLAGS[] = "restore-flags";
inline constexpr char KXA_XML_MASTER[] = "master";
inline constexpr char KXA_XML_REPAIR_PATHS[] = "repair-paths";

class KXAgent_Restore : public KXAgent_Update {
public:
    // Force, resume and on-demand scope set; the client as master.
    KXAgent_Restore(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    ~KXAgent_Restore() override;

    void process_request() override;
    // The conventions plus "log-file" (the restore log's path).
    std::string& get_response(std::string& out) override;

    // "restore-flags" and "repair-paths": m_status 0, or KXA_ST_BAD_REQUEST
    // with message 7 for a bad hijack treatment or a master that is neither
    // "server" nor "client".
    void parse_request();

    // The whole-view form: ownership claimed for its duration
    // (KXA_ST_IN_PROGRESS when another update owns the view), the server's
    // config spec fetched, everything invalidated, the default scope and the
    // view's generation reset, the config spec applied and the update steps
    // run. m_status is the result; a config spec that cannot be had, or is
    // refused, changes nothing.
    void restore_from_server();
    // The server's element rules and frozen scopes: 0 or the failure (texts
    // appended). A frozen scope whose path names no place in the view in its
    // one spelling (KXAgent_Util::check_named as a scope) gives that check's
    // status, with an "Error:" line in the restore log.
    tbs_status_t get_cs_from_server(std::string* elem_rules, std::vector<kesto_scope_t>* scopes);
    // Those rules and scopes into the view: 0 or the failure (texts
    // appended).
    tbs_status_t restore_cs_from_server(std::string elem_rules, std::vector<kesto_scope_t> scopes);
    // Repairs m_path: m_status is the result, texts appended.
    void restore_single_path();

    // The restore log's header and trailer (one write each); nothing
    // without a log.
    void log_start_restore();
    void log_end_restore();

    int get_master() const { return m_master; }
    const std::vector<std::string>& get_repair_paths() const { return m_repair_paths; }

private:
    // Reads the directory (VOB uuid, dbid) again through the directory-read
    // scoreboard: 0, or the read's status with message 102 about path. The
    // names the server listed and the read refused are noted as refused.
    tbs_status_t refill_readdir(const tbs_uuid_t& vob_uuid, uint32_t dbid, const std::string& path);
    // The messages refusing what the server named: appended to the status
    // message, and each an "Error:" line of the restore log.
    void note_refused(const std::string& text);
    // Walks m_parent_path (m_parent_vob_uuid and *dbid from it): 0, or the
    // walk's status with its error text appended.
    tbs_status_t lookup_parent(uint32_t* dbid);

    int m_master = 0;
    std::vector<std::string> m_repair_paths;
};

KXAgent_AbstractOp* kxa_make_restore(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                     const std::string& storage);
