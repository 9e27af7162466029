// Client operations: the base every operation class derives from, the
// factory that turns a request document into the operation its root element
// names, the operation that answers any other element, and the response
// conventions (root element named after the request, "tx-id" echo,
// "status-code", "status-message").
//
// An operation is used once, by one thread: constructed, process_request,
// get_response, destroyed. Its parsing functions take child elements out of
// its request document, so parse_request runs once per operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/agentcore/kxagent_util.h"
#include "lib/tavo/kesto_xdr.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/xml/tv_xml_doc.h"

class KXAgent_View;
class KXAgent_TAVO_Ioctl;

// The shared vocabulary of requests and responses.
inline constexpr char KXA_XML_VERSION[] = "version";
inline constexpr char KXA_XML_TX_ID[] = "tx-id";
inline constexpr char KXA_XML_STATUS_CODE[] = "status-code";
inline constexpr char KXA_XML_STATUS_MESSAGE[] = "status-message";
inline constexpr char KXA_XML_UNKNOWN[] = "Unknown";
inline constexpr char KXA_XML_SHUTDOWN[] = "ShutdownInProgress";
inline constexpr char KXA_XML_PATH[] = "path";
inline constexpr char KXA_XML_NAMESPACE_MODIFIED[] = "namespace-modified";
inline constexpr char KXA_XML_REMOVED_LOAD_RULES[] = "removed-load-rules";
inline constexpr char KXA_XML_REMOVED_LEAVES[] = "removed-leaves";
inline constexpr char KXA_XML_NEW_LEAVES[] = "new-leaves";
inline constexpr char KXA_XML_LEAF[] = "leaf";

class KXAgent_AbstractOp {
public:
    virtual ~KXAgent_AbstractOp();
    KXAgent_AbstractOp(const KXAgent_AbstractOp&) = delete;
    KXAgent_AbstractOp& operator=(const KXAgent_AbstractOp&) = delete;

    // Parses the request, does the work, sets m_status and m_status_message.
    virtual void process_request() = 0;
    // The response text into out; returns out.
    virtual std::string& get_response(std::string& out) = 0;

    // The root element of the request document, or null with m_status set
    // (KXA_ST_BAD_REQUEST no document, no root, no "version", no "tx-id" where
    // required; KXA_ST_VERSION version above the operation's) and
    // m_status_message message 7.
    TvXmlElem* parse_validate_request(int require_tx_id);
    // The request's version (leading digits) is not above the operation's.
    bool check_version() const;
    void get_request_name(std::string& out) const { out = m_request_name; }
    int32_t get_status() const { return m_status; }
    const std::string& get_status_message() const { return m_status_message; }

    // ---- Request elements (KXA_ST_BAD_REQUEST and message 7 on m_status / m_status_message;
    // a text that names no place, refuse_named's refusal)
    // The client's text of a field that names what: false when
    // KXAgent_Util::check_named passes it; else true, with m_status its
    // TBS_ST_EINVAL or TBS_ST_ENAMETOOLONG and the refusal, naming shown (the
    // client's own text, when the text checked was made from it), appended
    // to m_status_message.
    bool refuse_named(std::string_view text, kxa_named_t what, std::optional<std::string_view> shown = {});
    // refuse_named of the text with its backslashes made slashes, the one
    // spelling of a separator; when it passes, *slashed (may be null: the
    // field is taken as written) gets that text.
    bool refuse_slashed(std::string_view text, kxa_named_t what, std::string* slashed);
    // A "path" child of elem: a path (refuse_slashed).
    void parse_path(TvXmlElem* elem, std::string& out, int required);
    void parse_m_path(TvXmlElem* elem, int required);
    // The texts of the items of a list child of elem; with named, each names
    // that (refuse_slashed).
    void parse_sub_list(TvXmlElem* elem, std::string_view list, std::string_view item, std::vector<std::string>& out,
                        std::optional<kxa_named_t> named, int required);
    void parse_removed_load_rules(TvXmlElem* elem, int required);
    void parse_removed_leaves(TvXmlElem* elem, int required);
    void parse_new_leaves(TvXmlElem* elem, int required);
    void parse_namespace_items(TvXmlElem* elem, int required, int path_here, int rlr_required, int rl_required,
                               int nl_required);
    // Each of the leaves names one entry: one with a separator is a
    // malformed request; any other that is no name, refuse_named's refusal.
    void check_leaves(const std::vector<std::string>& names);

    // ---- Paths and metadata (statuses; messages appended to m_status_message)
    // m_leaf, m_parent_dir, m_parent_path, m_obj_path from m_path: 0,
    // KXA_ST_NO_VIEW, KXA_ST_FAILURE.
    tbs_status_t divide_path();
    // m_view from the view handler: 0, or KXA_ST_NO_VIEW without a view.
    tbs_status_t get_view();
    // m_ioctl for the view: 0, or get_view's failure.
    tbs_status_t get_ioctl();
    // Whether m_path is a VOB root (false when the walk fails); for a root
    // m_parent_vstat and m_parent_vob_uuid become the root's own. Always 0.
    tbs_status_t check_is_vobroot(bool* out);
    // m_parent_vstat and m_parent_vob_uuid from a walk of m_parent_path: 0,
    // KXA_ST_NO_VIEW, or the walk's status (its error text appended).
    tbs_status_t get_parent_metadata();
    // m_obj_vstat and m_obj_vob_uuid from the driver: 0, KXA_ST_FAILURE,
    // KXA_ST_NOT_FOUND.
    tbs_status_t get_obj_metadata_tavo();
    // m_obj_vstat from the view database (the parent's version must be known): 0
    // (also for a name the database does not hold: buffer zero-filled),
    // KXA_ST_FAILURE (also when the name cannot be read there).
    tbs_status_t get_obj_metadata_db(kesto_vstat_t* buffer);
    // Whether the directory version (uuid, oid) was read completely: 0,
    // KXA_ST_FAILURE.
    tbs_status_t get_readdir_done(const tbs_uuid_t& uuid, const tbs_oid_t& oid, const std::string& path, bool* out);
    tbs_status_t get_obj_readdir_done(bool* out);
    tbs_status_t get_parent_readdir_done(bool* out);
    // Invalidations in the view database, the name-space caches and the
    // driver (message 35 and the mapped status on failure): the object's name
    // in its parent (kind not used); the parent's element (nothing when it
    // has none); the object's element, then its name.
    tbs_status_t flush_obj_leaf(int kind);
    tbs_status_t flush_parent_elem(int kind);
    tbs_status_t flush_metadata(int kind);
    // The name's forget as flush_obj_leaf, the driver always, the caches
    // and the view database as chosen (KXA_INVAL_IN_ / KXA_INVAL_NOT_IN_).
    tbs_status_t flush_leaf_in(int caches, int database);
    // The whole view forgotten in the caches and the driver, for a change
    // whose names are not known: KXA_ST_FAILURE with its message on failure.
    tbs_status_t flush_view();
    // After a change the server has made, a read that failed (why) before
    // the forgets knew what to forget: the whole view is forgotten (a walk
    // answers KXA_ST_NOT_FOUND for a read that failed too), unless there is
    // no view. why.
    tbs_status_t forget_unread(tbs_status_t why);
    // The forgets of a change the server made to m_path: its parent read,
    // then the object's record, then flush_metadata with what was read (the
    // name alone without the record). The first failure.
    tbs_status_t flush_after_change(int kind);
    // Removes m_removed_load_rules from the view's config spec and flushes
    // what they loaded from the caches and the driver (the whole view when
    // their elements cannot be listed); m_status is the result.
    tbs_status_t clean_removed_load_rules();
    // Refreshes a directory after a name-space change, with a surgical update
    // when asked and its load scope needs one; m_status is the result.
    void namespace_change_dir_update(const tbs_uuid_t& uuid, uint32_t dbid, const std::string& path, int surgical);

    // ---- The factory and the error response
    // The operation the document's root element names, owned by the caller;
    // null with *status KXA_ST_BAD_REQUEST when the text does not parse or has
    // no root, null with *status 0 when no memory is left.
    static KXAgent_AbstractOp* create_xml_request_handler(const std::string& request, const std::string& storage,
                                                          tbs_status_t* status);
    // The same for a request a client sent over the pipes, where the
    // start-up requests ("MkView", "StartView") are answered as unknown
    // elements (KXA_ST_UNKNOWN_REQUEST, message 23) without running.
    static KXAgent_AbstractOp* create_client_request_handler(const std::string& request, const std::string& storage,
                                                             tbs_status_t* status);

    // Makes the operation of one root element; the document is handed over.
    using maker_t = KXAgent_AbstractOp* (*)(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                            const std::string& storage);

protected:
    // From the factory: takes the document over; m_request_name from its root.
    KXAgent_AbstractOp(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // For operations that other operations make: no text, document or name.
    KXAgent_AbstractOp();

    // Response steps 1 to 4: root named after the request, "tx-id" (unless
    // with_tx_id is false), "status-code", "status-message" when there is one.
    // The operation then adds its own data and calls finish_response.
    void begin_response(TvXmlDoc& doc, bool with_tx_id = true);
    // Serialises the document into out; returns out.
    std::string& finish_response(TvXmlDoc& doc, std::string& out);
    // Message 7 with the request text, its secrets masked.
    std::string parse_error_text() const;

    int32_t m_status = 0;
    std::string m_status_message;
    std::string m_tx_id;
    std::string m_request_version;
    std::string m_op_version;
    std::string m_request;
    std::string m_request_name;
    std::unique_ptr<TvXmlDoc> m_request_doc;
    std::string m_path;
    std::vector<std::string> m_removed_load_rules;
    std::vector<std::string> m_removed_leaves;
    std::vector<std::string> m_new_leaves;
    KXAgent_View* m_view = nullptr;
    std::string m_leaf;
    std::string m_parent_dir;
    std::string m_parent_path;
    std::string m_obj_path;
    view_vstat_t m_parent_vstat{};
    view_vstat_t m_obj_vstat{};
    tbs_uuid_t m_parent_vob_uuid{};
    tbs_uuid_t m_obj_vob_uuid{};
    tbs_uuid_t m_aux_vob_uuid{};
    std::unique_ptr<KXAgent_TAVO_Ioctl> m_ioctl;
};

// Any root element no operation class is named after: answered with the
// element's name, the tx-id, status KXA_ST_UNKNOWN_REQUEST and message 23.
class KXAgent_Unknown : public KXAgent_AbstractOp {
public:
    KXAgent_Unknown(const std::string& request, std::unique_ptr<TvXmlDoc> doc);
    // Reads "tx-id" from a fresh parse of the text; the version is not checked.
    void parse_request();
    void process_request() override;
    std::string& get_response(std::string& out) override;
};

// The response of a request that built no operation: root "Unknown",
// "status-code", "status-message" with the message (secrets masked) when it
// is not empty; no "tx-id". out stays empty when no root can be made.
std::string& get_error_response(std::string& out, int32_t status, const std::string& message);
// Creates the root of a response to the request element name: that name, or
// "Unknown" when the response builder refuses it (a namespace prefix), so
// that every answer carries its status. create_root_elem's status.
int kxa_create_response_root(TvXmlDoc& doc, const std::string& name);
