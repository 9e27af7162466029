// Checkouts that ended elsewhere, and the validation of load requests.
#include "agent/kxagent_invalidate_ops.h"

#include <new>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_metadata.h"

namespace {

// Clears checkouts that the view still records although they have ended, and checks load requests
// without carrying them out. For the checkouts, parse_request turns the request's texts into pairs
// of uuid and oid in m_elements. process_request then takes each pair through the view database
// and through the forget in caches and driver. A failing element does not stop the others, and the
// first failure becomes the operation's status. Load only stores its parsed path and flags and
// reports whether they were well formed.
constexpr char k_invalid_checkouts[] = "invalid-checkouts";
constexpr char k_element[] = "element";
constexpr char k_load_flags[] = "load-flags";
constexpr char k_hijack_treatment[] = "hijack-treatment";
constexpr char k_ptime[] = "ptime";

}  // namespace

// ---- InvalidateCheckouts ------------------------------------------------------------------

KXAgent_InvalidateCheckouts::KXAgent_InvalidateCheckouts(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

bool KXAgent_InvalidateCheckouts::parse_element(const std::string& text, tbs_uuid_t* uuid, tbs_oid_t* oid) {
    // The text is the oid, an "@" and the uuid, split at the first "@": "a@b@c" gives the oid text
    // "a" and the uuid text "b@c". The oid is converted first, so *oid may already be written when
    // the uuid turns out malformed; on false neither output may be used.
    const size_t at = text.find('@');
    if (at == std::string::npos) return false;
    const std::string oid_text = text.substr(0, at);
    const std::string uuid_text = text.substr(at + 1);
    return tbs_str_to_oid(oid_text.c_str(), oid) == 0 && tbs_str_to_uuid(uuid_text.c_str(), uuid) == 0;
}

void KXAgent_InvalidateCheckouts::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_InvalidateCheckouts", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    std::vector<std::string> items;
    parse_sub_list(root, k_invalid_checkouts, k_element, items, std::nullopt, 1);
    if (m_status != 0) return;
    // A list without elements is refused as malformed, not answered as a success with nothing to
    // do.
    if (items.empty()) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Empty element list");
        m_status_message = parse_error_text();
        return;
    }
    for (const std::string& item : items) {
        tbs_uuid_t uuid{};
        tbs_oid_t oid{};
        // One malformed item refuses the whole request. Pairs stored before it stay in m_elements
        // but are not acted on, since process_request returns on the status first.
        if (!parse_element(item, &uuid, &oid)) {
            m_status = KXA_ST_BAD_REQUEST;
            trace.print(4, "Invalid element string %s", item.c_str());
            m_status_message = parse_error_text();
            return;
        }
        m_elements.emplace_back(uuid, oid);
    }
}

void KXAgent_InvalidateCheckouts::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_InvalidateCheckouts", "process_request");
    parse_request();
    if (m_status != 0) return;
    // The driver connection is obtained before the loop, so that without it no checkout is cleared
    // in the database while the driver still holds the element.
    if (tbs_status_t status = get_ioctl(); status != 0) {
        m_status = status;
        return;
    }
    for (const auto& [uuid, oid] : m_elements) {
        KXAgent_View_db_element element(uuid);
        uint32_t dbid = 0;
        kesto_vstat_t kxstat{};
        tbs_status_t why = 0;
        tbs_status_t status = element.get_info_oid(&oid, &dbid, &kxstat, &why);
        // The status alone does not tell an absent element from a failed read; why does. Only an
        // absent one is skipped, without an error.
        if (status != 0 && why == TBS_ST_NOT_FOUND) {
            // Not in this view: nothing of it is cached or checked out here.
            trace.print(4, "Element %s@%s not in the view database", tbs_oid_text(oid).c_str(),
                        tbs_uuid_text(uuid).c_str());
            continue;
        }
        // A read that fails is no answer that the view holds no checkout.
        if (status == 0) status = element.set_co_ver_oid(&TBS_OID_NULL);
        if (status != 0) {
            std::string text;
            m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_REMOVE_CHECKOUT,
                                                     tbs_oid_text(oid).c_str(), tbs_uuid_text(uuid).c_str());
            // Only the first failure sets the status, but each one adds its text. If the second of
            // three elements fails with one status and the third with another, the second's is
            // returned and both are named in the message.
            if (m_status == 0) m_status = status;
        }
        // The element is forgotten either way; with the checkout still
        // stored, its record too, which is owed while it cannot be marked,
        // so that no reader is answered the checkout from it.
        const tbs_status_t forgot = KXAgent_Metadata::view_inval_obj(
            m_ioctl.get(), &uuid, &oid, KXA_INVAL_UNCHECKOUT, KXA_INVAL_IN_CACHES, KXA_INVAL_IN_DRIVER,
            status != 0 ? KXA_INVAL_IN_DATABASE : KXA_INVAL_NOT_IN_DATABASE);
        if (forgot != 0) {
            // The element is named in the same form as in the request, the oid before the "@".
            const std::string element_text = tbs_oid_text(oid) + "@" + tbs_uuid_text(uuid);
            std::string text;
            m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_FLUSH,
                                                     element_text.c_str(), tbs_strerror(forgot));
            // When clearing the checkout has already failed for this or an earlier element, that
            // status stays and the failed forget adds only its text.
            if (m_status == 0) m_status = KXAgent_Util::map_status(forgot);
        }
    }
}

std::string& KXAgent_InvalidateCheckouts::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_InvalidateCheckouts", "get_response");
    TvXmlDoc doc;
    // No result per element is added here; failures are gathered in m_status and m_status_message.
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- Load ---------------------------------------------------------------------------------

KXAgent_Load::KXAgent_Load(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_Load::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Load", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_m_path(root, 1);
    if (m_status != 0) return;
    TvXmlElem* flags = root->take_child(k_load_flags);
    // The flags element is required, so its absence is refused and not replaced by default values.
    if (flags == nullptr) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "No load flags");
        m_status_message = parse_error_text();
        return;
    }
    const std::string treatment = flags->get_attr(k_hijack_treatment);
    // An unknown treatment is an error, because the request does not then say what should happen
    // to hijacked files.
    if (!KXAgent_Util::parse_hijack_treatment(treatment, &m_hijack_treatment)) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Illegal hijack treatment flag: %s", treatment.c_str());
        m_status_message = parse_error_text();
        return;
    }
    // Unlike the treatment, this attribute cannot cause a refusal: whatever string_to_bool makes
    // of it is taken. It is set only once the rest of the request has been accepted.
    m_preserve_time = KXAgent_Util::string_to_bool(flags->get_attr(k_ptime));
}

void KXAgent_Load::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Load", "process_request");
    // Nothing is loaded and the view is not changed; the outcome is the status that parsing
    // leaves.
    parse_request();
}

std::string& KXAgent_Load::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Load", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- Makers -----------------------------------------------------------------------------------

KXAgent_AbstractOp* kxa_make_invalidatecheckouts(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                                 const std::string&) {
    // The unnamed storage argument is not used by this operation. The result is null when the
    // allocation fails.
    return new (std::nothrow) KXAgent_InvalidateCheckouts(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_load(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Load(request, std::move(doc));
}
