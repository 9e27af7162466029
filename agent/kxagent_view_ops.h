// The operations that make, start, connect, disconnect and end the agent's
// view. "MkView" and "StartView" are start-up requests: the view handler
// runs one of them on the main thread before any other thread of the agent
// exists (they take no locks). "Connect", "Disconnect" and "EndView" come
// over the client pipes and run on pool threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_trace.h"
#include "agent/kxagent_abstract_op.h"
#include "lib/tbs/tbs_status.h"

// "MkView": a new view in a storage location that does not exist yet, logged
// in and holding the server's config spec. A failure removes the storage.
// A write of the view database that did not reach the disk fails it with
// TBS_ST_VIEWDB_NEEDS_RECOVERY and the record of that write, whatever else
// came of it.
class KXAgent_Mkview : public KXAgent_AbstractOp {
public:
    KXAgent_Mkview(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string& storage);
    ~KXAgent_Mkview() override;
    void process_request() override;
    std::string& get_response(std::string& out) override;
    // The request's fields and server settings: KXA_ST_BAD_REQUEST (messages 1,
    // 2, 3, 5, 11); refuse_named's TBS_ST_EINVAL or TBS_ST_ENAMETOOLONG for a
    // cache directory that is no path from the root or a server tag that is
    // no name; KXA_ST_BAD_SERVER_INFO.
    void parse_request();

private:
    // The making itself, traced as process_request.
    void make_view(KXAgent_Trace& trace);

    std::string m_storage;
    std::string m_view_uuid;
    std::string m_server_tag;
    std::string m_text_mode;
    std::string m_view_type;
    std::string m_cache_dir;
    int32_t m_preserve_vob_mtime = 0;
};

// "StartView": starts the view of an existing storage location, mounts its
// recorded VOBs again and logs in when the request says the agent is online.
// A write of the view database that did not reach the disk fails it as it
// fails MkView.
class KXAgent_Startview : public KXAgent_AbstractOp {
public:
    KXAgent_Startview(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string& storage);
    ~KXAgent_Startview() override;
    void process_request() override;
    std::string& get_response(std::string& out) override { return generate_response(out); }
    std::string& generate_response(std::string& out);
    void parse_request();

private:
    // The start itself, traced as process_request.
    void start_view(KXAgent_Trace& trace);

    std::string m_storage;
};

// "Connect": takes the agent online (login, then the view's caches are
// invalidated so that names are looked up afresh).
class KXAgent_Connect : public KXAgent_AbstractOp {
public:
    KXAgent_Connect(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    ~KXAgent_Connect() override;
    void process_request() override;
    std::string& get_response(std::string& out) override;
    void parse_request();
    // Logs in with the current server settings: 0; KXA_ST_BAD_SERVER_INFO
    // (message 4) when they are incomplete; KXA_ST_LOGIN_FAILED when the login
    // fails (its texts appended to message; the agent goes offline and its HTTP
    // handles are flushed).
    static tbs_status_t connect_to_server(std::string& message);
};

// "Disconnect": waits for background work, logs out and goes offline.
class KXAgent_Disconnect : public KXAgent_AbstractOp {
public:
    KXAgent_Disconnect(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    ~KXAgent_Disconnect() override;
    void process_request() override;
    std::string& get_response(std::string& out) override;
    void parse_request();
    void perform_disconnect();
};

// "EndView": unmounts the VOBs, unregisters the view from the driver, shuts the
// thread manager down (queued requests are answered with KXA_ST_SHUTTING_DOWN),
// logs out and waits until the request threads have ended. Its normal end is
// KXA_ST_SHUTTING_DOWN, answered as 0. A VOB unmounted here stays recorded as
// mounted, so that the next StartView mounts it again.
class KXAgent_Endview : public KXAgent_AbstractOp {
public:
    KXAgent_Endview(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    ~KXAgent_Endview() override;
    void process_request() override;
    std::string& get_response(std::string& out) override;
    void perform_endview();
    // Unmounts every VOB recorded as mounted, in tag order (a busy VOB is
    // tried once more after 2 seconds): 0, or the last failure, after the
    // VOBs unmounted here have been mounted again.
    tbs_status_t unmount_vobs();
    // Mounts again the VOBs this request unmounted: 0 or the last failure.
    tbs_status_t remount_vobs();

    const std::vector<VOB_mount_info>& get_unmounted_vobs() const { return m_unmounted_vobs; }

private:
    std::vector<VOB_mount_info> m_unmounted_vobs;
};

// The factory's makers.
KXAgent_AbstractOp* kxa_make_mkview(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                    const std::string& storage);
KXAgent_AbstractOp* kxa_make_startview(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                       const std::string& storage);
KXAgent_AbstractOp* kxa_make_connect(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                     const std::string& storage);
KXAgent_AbstractOp* kxa_make_disconnect(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                        const std::string& storage);
KXAgent_AbstractOp* kxa_make_endview(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                     const std::string& storage);

// Makes the client operations the start-up requests that the view handler
// runs (done once when the program starts).
void kxa_install_startup_requests();
