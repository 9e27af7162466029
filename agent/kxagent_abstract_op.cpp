// The base of the client operations: root validation, the response
// conventions, the factory, the unknown operation and the error response.
#include "agent/kxagent_abstract_op.h"

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include <xercesc/sax/SAXParseException.hpp>

#include "agent/kxagent_abstract_op_test_slots.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "agent/kxagent_checkout_ops.h"
#include "agent/kxagent_element_ops.h"
#include "agent/kxagent_get_config_spec.h"
#include "agent/kxagent_hijack_ops.h"
#include "agent/kxagent_invalidate_ops.h"
#include "agent/kxagent_mountvob.h"
#include "agent/kxagent_query_ops.h"
#include "agent/kxagent_restore.h"
#include "agent/kxagent_set_config_spec.h"
#include "agent/kxagent_update.h"
#include "agent/kxagent_view_ops.h"
#include "lib/xml/tv_xml_parser.h"

namespace {

const char k_abstract_op_class[] = "KXAgent_AbstractOp";

// The operations in the order the factory compares their names.
struct Op_Entry {
    const char* name;
    KXAgent_AbstractOp::maker_t maker;
};

// Names are compared whole and with case, so "checkin" does not match "Checkin". A name missing
// here is answered by KXAgent_Unknown, so a new operation needs its entry. "MkView" and
// "StartView" are listed too, but make_operation refuses them from clients before it looks here.
constexpr Op_Entry k_operations[] = {
    {"Checkin", kxa_make_checkin},
    {"Checkout", kxa_make_checkout},
    {"Connect", kxa_make_connect},
    {"Disconnect", kxa_make_disconnect},
    {"EndView", kxa_make_endview},
    {"GetAggregatedState", kxa_make_getaggregatedstate},
    {"GetCache", kxa_make_getcache},
    {"GetChildren", kxa_make_getchildren},
    {"GetConfigSpec", kxa_make_getconfigspec},
    {"GetMetadata", kxa_make_getmetadata},
    {"GetMountedVobList", kxa_make_getmountedvoblist},
    {"Hijack", kxa_make_hijack},
    {"InvalidateCheckouts", kxa_make_invalidatecheckouts},
    {"IsVobMounted", kxa_make_isvobmounted},
    {"IsProjectVob", kxa_make_isprojectvob},
    {"IsUpdateInProgress", kxa_make_isupdateinprogress},
    {"IsVobPublic", kxa_make_isvobpublic},
    {"Load", kxa_make_load},
    {"MergeDirectory", kxa_make_mergedirectory},
    {"Mkelem", kxa_make_mkelem},
    {"MkView", kxa_make_mkview},
    {"MountVob", kxa_make_mountvob},
    {"Move", kxa_make_move},
    {"Restore", kxa_make_restore},
    {"Rmname", kxa_make_rmname},
    {"SetCache", kxa_make_setcache},
    {"SetConfigSpec", kxa_make_setconfigspec},
    {"StartView", kxa_make_startview},
    {"Uncheckout", kxa_make_uncheckout},
    {"Unhijack", kxa_make_unhijack},
    {"Update", kxa_make_update},
};

// The number a version text starts with; no digits read as 0.
unsigned long long leading_number(const std::string& text) {
    // Reading stops at the first character that is no digit: "12.3" gives 12, "1" gives 1 and "v2"
    // gives 0.
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // Saturates: a longer number is still larger than every version.
        if (value > (~0ULL - 9) / 10) return ~0ULL;
        // Cannot wrap: the check above leaves value at most (max - 9) / 10, so ten times it plus a
        // digit of up to 9 still fits.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// The parse of a request text (null when it gives no document); *threw and
// the parser's message in *error when the parser failed.
std::unique_ptr<TvXmlDoc> parse_text(const std::string& request, bool* threw, std::string* error) {
    *threw = false;
    // No exception leaves this function. The Xerces exception has a handler of its own because it
    // does not derive from std::exception. Callers must look at *threw as well as the pointer,
    // since a null result also stands for a parse that ended without a document.
    try {
        TvXmlParser parser;
        return parser.parse_string(request);
    } catch (const xercesc::SAXParseException& exc) {
        *error = tv_xml_transcode(exc.getMessage());
    } catch (const std::exception& exc) {
        *error = exc.what();
    } catch (...) {
        *error = "unknown parser failure";
    }
    *threw = true;
    return nullptr;
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------

KXAgent_AbstractOp::KXAgent_AbstractOp(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : m_request(request), m_request_doc(std::move(doc)) {
    // Reads the member and not the parameter doc, which is already empty after the move. A missing
    // root only leaves m_request_name empty here; the failure gets its status later, when
    // parse_validate_request runs.
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_class, "KXAgent_AbstractOp");
    TvXmlElem* root = m_request_doc ? m_request_doc->get_root_elem() : nullptr;
    if (root == nullptr) {
        trace.print(4, "Could not get root element");
        return;
    }
    m_request_name = root->get_name();
}

KXAgent_AbstractOp::KXAgent_AbstractOp() = default;

// Defined here and not in the header, where KXAgent_TAVO_Ioctl is only declared: destroying
// m_ioctl needs the complete type.
KXAgent_AbstractOp::~KXAgent_AbstractOp() = default;

// ---- Root validation ---------------------------------------------------------------------

std::string KXAgent_AbstractOp::parse_error_text() const {
    // The request text may carry passwords (MkView, StartView, Connect): the
    // status message goes back to the client and into traces, so the secrets
    // are masked here, where the text is put in.
    std::string text;
    return KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_PARSE_ERROR,
                                KXAgent_Util::mask_secrets(m_request).c_str());
}

bool KXAgent_AbstractOp::check_version() const {
    // Only the leading numbers count: against an operation version of "1", a request with "1.9"
    // passes and one with "2.0" is refused. The derived class must have set m_op_version before
    // this runs, as an empty one reads as 0 and refuses version 1.
    return leading_number(m_request_version) <= leading_number(m_op_version);
}

// The checks form a chain in which the first failure decides the status: version present, version
// supported, then the transaction id. m_tx_id is therefore filled only when the version has passed
// and the caller requires the id.
TvXmlElem* KXAgent_AbstractOp::parse_validate_request(int require_tx_id) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_class, "parse_validate_request");
    if (!m_request_doc) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Did not get request_doc");
        return nullptr;
    }
    TvXmlElem* root = m_request_doc->get_root_elem();
    if (root == nullptr) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Could not get root element");
        return nullptr;
    }
    m_request_version = root->get_attr(KXA_XML_VERSION);
    if (m_request_version.empty()) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Version not specified");
    } else if (!check_version()) {
        m_status = KXA_ST_VERSION;
        trace.print(4, "Version %s not supported", m_request_version.c_str());
    } else if (require_tx_id != 0) {
        m_tx_id = root->get_attr(KXA_XML_TX_ID);
        if (m_tx_id.empty()) {
            m_status = KXA_ST_BAD_REQUEST;
            trace.print(4, "Transaction id not specified");
        }
    }
    // Tests the member and not just the outcome of the checks above, so m_status must be 0 on
    // entry: a failure left from before also ends in null.
    if (m_status != 0) {
        m_status_message = parse_error_text();
        return nullptr;
    }
    return root;
}

// ---- Responses ------------------------------------------------------------------------------

int kxa_create_response_root(TvXmlDoc& doc, const std::string& name) {
    const int created = doc.create_root_elem(name);
    // "Unknown" is not tried a second time, as the fallback would only repeat the same call. For
    // another name the caller gets the fallback's status, so 0 can mean that the root is called
    // "Unknown" and not name.
    if (created == 0 || name == KXA_XML_UNKNOWN) return created;
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_class, "kxa_create_response_root");
    trace.print(4, "Root %s refused (%d): answering as %s", name.c_str(), created, KXA_XML_UNKNOWN);
    return doc.create_root_elem(KXA_XML_UNKNOWN);
}

// The root has to come first, because the attributes and the message are put on it. Operations add
// their own data after this call, so the status and message must be final by now: later changes to
// m_status do not reach the document.
void KXAgent_AbstractOp::begin_response(TvXmlDoc& doc, bool with_tx_id) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_class, "begin_response");
    trace.print(4, "Calling create_root_elem");
    const int created = kxa_create_response_root(doc, m_request_name);
    trace.print(4, "Status from create_root_elem = %d", created);
    if (with_tx_id) doc.set_attr(KXA_XML_TX_ID, m_tx_id);
    doc.set_attr(KXA_XML_STATUS_CODE, m_status);
    // The message is an element below the root, so it is added only when a root was made, be it
    // the named one or the fallback.
    if (created == 0 && !m_status_message.empty()) doc.add_text_elem(KXA_XML_STATUS_MESSAGE, m_status_message);
}

// Comes last in a response: whatever is added to doc after this call is not in out.
std::string& KXAgent_AbstractOp::finish_response(TvXmlDoc& doc, std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_class, "finish_response");
    doc.to_string(out);
    trace.print(4, "Returning response [%s]", out.c_str());
    return out;
}

std::string& get_error_response(std::string& out, int32_t status, const std::string& message) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_class, "get_error_response");
    // Cleared before anything can fail, so the early return below does not hand back text from an
    // earlier use of the string.
    out.clear();
    TvXmlDoc doc;
    if (doc.create_root_elem(KXA_XML_UNKNOWN) != 0) {
        trace.print(4, "Could not create root element");
        return out;
    }
    doc.set_attr(KXA_XML_STATUS_CODE, status);
    // The message is the start-up request's text, which carries passwords.
    if (!message.empty()) doc.add_text_elem(KXA_XML_STATUS_MESSAGE, KXAgent_Util::mask_secrets(message));
    doc.to_string(out);
    trace.print(4, "Returning response [%s]", out.c_str());
    return out;
}

// ---- The factory ------------------------------------------------------------------------------

constinit std::atomic<kxagent_abstract_op_test_slots::override_fn> kxagent_abstract_op_test_slots::overrides{nullptr};

// Leaves *maker untouched when the name is not in the table. make_operation relies on this: it
// starts with a null maker, ignores the result and takes a maker that is still null as an unknown
// request.
bool kxagent_abstract_op_test_slots::table_maker(std::string_view name, KXAgent_AbstractOp::maker_t* maker) {
    for (const Op_Entry& entry : k_operations) {
        if (name == entry.name) {
            *maker = entry.maker;
            return true;
        }
    }
    return false;
}

namespace {

// Both factories; start_up tells whether the start-up requests run.
KXAgent_AbstractOp* make_operation(const std::string& request, const std::string& storage, tbs_status_t* status,
                                   bool start_up) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_class, "create_xml_request_handler");
    *status = 0;
    trace.print(4, "Parsing %s", request.c_str());
    bool threw = false;
    std::string error;
    // The request is parsed once here and the document is then moved into the operation, whose
    // constructor takes its name from the same root.
    std::unique_ptr<TvXmlDoc> doc = parse_text(request, &threw, &error);
    if (threw) {
        *status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Exception thrown when Parsing %s", request.c_str());
        return nullptr;
    }
    if (!doc) {
        *status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Did not get request_doc");
        return nullptr;
    }
    TvXmlElem* root = doc->get_root_elem();
    if (root == nullptr) {
        *status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Could not get root element");
        return nullptr;
    }
    // A copy of its own, because root points into doc, which is given away below.
    const std::string name = root->get_name();
    // Stands before the override and the table, so neither can bring a start-up request from a
    // client to its maker.
    if (!start_up && (name == "MkView" || name == "StartView")) {
        // They make or start the view, which only the main thread may do
        // before any other thread exists: from a client they are refused.
        trace.print(2, "Start-up request %s refused from a client", name.c_str());
        return new (std::nothrow) KXAgent_Unknown(request, std::move(doc));
    }
    KXAgent_AbstractOp::maker_t maker = nullptr;
    // Loaded once into a local, so the null check and the call use the same function even if the
    // slot changes in between.
    const kxagent_abstract_op_test_slots::override_fn test =
        kxagent_abstract_op_test_slots::overrides.load(std::memory_order_acquire);
    // An override that is installed is asked first, and the table only when it declines by
    // returning false. An override that returns true without setting a maker ends in
    // KXAgent_Unknown, like a name nobody knows.
    if (test == nullptr || !test(name, &maker)) kxagent_abstract_op_test_slots::table_maker(name, &maker);
    if (maker != nullptr) return maker(request, std::move(doc), storage);
    return new (std::nothrow) KXAgent_Unknown(request, std::move(doc));
}

}  // namespace

KXAgent_AbstractOp* KXAgent_AbstractOp::create_xml_request_handler(const std::string& request,
                                                                   const std::string& storage, tbs_status_t* status) {
    // The last argument is the one difference between the two factories: true lets "MkView" and
    // "StartView" reach their makers.
    return make_operation(request, storage, status, true);
}

KXAgent_AbstractOp* KXAgent_AbstractOp::create_client_request_handler(const std::string& request,
                                                                      const std::string& storage,
                                                                      tbs_status_t* status) {
    return make_operation(request, storage, status, false);
}

// ---- The unknown operation ------------------------------------------------------------------

KXAgent_Unknown::KXAgent_Unknown(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

// Parses m_request again and leaves m_request_doc alone. The failures set here can be read through
// get_status but do not change the status code of the answer, which get_response fixes; what the
// answer takes from this parse is m_tx_id.
void KXAgent_Unknown::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Unknown", "parse_request");
    bool threw = false;
    std::string error;
    std::unique_ptr<TvXmlDoc> doc = parse_text(m_request, &threw, &error);
    if (threw) {
        m_status = KXA_ST_BAD_REQUEST;
        m_status_message = error;
        trace.print(4, "Exception (%s) thrown when Parsing %s", error.c_str(), m_request.c_str());
        return;
    }
    if (!doc) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Did not get request_doc");
        return;
    }
    TvXmlElem* root = doc->get_root_elem();
    if (root == nullptr) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Could not get root element");
        return;
    }
    m_tx_id = root->get_attr(KXA_XML_TX_ID);
    // An empty id counts as a bad request, yet the answer is still built and carries the empty
    // "tx-id".
    if (m_tx_id.empty()) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "Transaction id not specified");
    }
}

void KXAgent_Unknown::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Unknown", "process_request");
    // There is no work beyond parsing, but the step cannot be left out: without it get_response
    // would echo an empty transaction id.
    parse_request();
}

std::string& KXAgent_Unknown::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Unknown", "get_response");
    // The message is given the requested name, not the root's, as the root may have to fall back
    // to "Unknown" below.
    KXAgent_Util::format(m_status_message, _kxa_lib_lib_msg_table_adr(), KXA_LIB_UNRECOGNIZED, m_request_name.c_str());
    TvXmlDoc doc;
    trace.print(4, "Calling create_root_elem");
    const int created = kxa_create_response_root(doc, m_request_name);
    trace.print(4, "Status from create_root_elem = %d", created);
    doc.set_attr(KXA_XML_TX_ID, m_tx_id);
    // A fixed code in place of m_status, so the client learns that the element is unknown even
    // when parse_request found the request malformed. This is why begin_response, which sends
    // m_status, is not used here.
    doc.set_attr(KXA_XML_STATUS_CODE, KXA_ST_UNKNOWN_REQUEST);
    if (created == 0) doc.add_text_elem(KXA_XML_STATUS_MESSAGE, m_status_message);
    return finish_response(doc, out);
}
