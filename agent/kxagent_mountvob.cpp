// Mounting VOBs in the driver and recording them; the queries about the
// recorded VOBs.
#include "agent/kxagent_mountvob.h"

#include <map>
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
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/qclient/qclient_metadata.h"

// The library's link options name this symbol, so every program that links
// the agent holds this file, and the configuration remounts the view's VOBs
// through do_mount from the start.
extern "C" const int orvel_agent_mount_install = 1;

namespace {

constexpr char k_vob_tag[] = "vob-tag";
constexpr char k_mount_state_attr[] = "mount-state";
constexpr char k_mounted_vob_list[] = "mounted-vob-list";

// The lambda runs for its side effect while static objects are initialised: it hands do_mount to
// the configuration as the procedure that remounts recorded VOBs. The flag itself is not read,
// hence maybe_unused.
[[maybe_unused]] const bool g_mountvob_installed = [] {
    KXAgent_Config::set_mount_proc(&KXAgent_Mountvob::do_mount);
    return true;
}();

// The second argument defaults to an empty text, so messages with one placeholder and messages
// with two go through the same call.
std::string mount_message(int index, const char* a, const char* b = "") {
    std::string text;
    return KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), index, a, b);
}

// The log that remote failures are reported to: the view's, when there is one.
KXAgent_Log_Base* failure_log() {
    // Looked up at each failure and not kept, because a view need not be installed. Without one
    // the result is null, and fetch_vob passes that null on as the log.
    KXAgent_View* view = KXAgent_View_Handler::find_view();
    return view != nullptr ? KXAgent_Log::get_instance(view->get_storage_location()) : nullptr;
}

// A flag of the tag's record while the record says mounted, else 0; traced
// with the mounted flag, the flag's name and the answer.
int32_t flag_while_mounted(KXAgent_Trace& trace, const std::string& tag, bool (VOB_mount_info::*flag)() const,
                           const char* flag_name) {
    // Both tests read one local record, so the mounted flag and the asked flag come from the same
    // moment even if the VOB is remounted meanwhile. A public VOB recorded as unmounted gives 0:
    // the flag counts only while the mount does.
    const VOB_mount_info record = KXAgent_Config::getInstance()->get_mount_info(tag);
    const int32_t result = record.get_mounted() && (record.*flag)() ? 1 : 0;
    // The fixed text names the public query for both callers; the flag name in the middle tells
    // the project query apart in a trace.
    trace.print(4, "isvobpublic ipc says mounted: [%d] %s: [%d]", record.get_mounted() ? 1 : 0, flag_name, result);
    return result;
}

}  // namespace

// ---- MountVob ---------------------------------------------------------------------------

KXAgent_Mountvob::KXAgent_Mountvob(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

// The tag is stored as given. The checks and the slash conversion of parse_request are not applied
// here, so a caller must pass a tag already in its recorded spelling and start at process_vob or
// one of the steps below it.
KXAgent_Mountvob::KXAgent_Mountvob(std::string vob_tag, int32_t mount_state)
    : m_vob_tag(std::move(vob_tag)), m_mount_state(mount_state) {
    m_op_version = "1";
}

KXAgent_Mountvob::~KXAgent_Mountvob() = default;

void KXAgent_Mountvob::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mountvob", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    // A request without the element leaves m_vob_tag empty, so a missing tag and an empty one both
    // end in the refusal below. The state is an attribute of the tag element, not an element of
    // its own.
    if (TvXmlElem* tag = root->take_child(k_vob_tag); tag != nullptr) {
        m_vob_tag = tag->get_text();
        m_mount_state = KXAgent_Util::string_to_bool(tag->get_attr(k_mount_state_attr)) ? 1 : 0;
    }
    if (m_vob_tag.empty()) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "No vob_tag");
        m_status_message = parse_error_text();
        return;
    }
    // Refused as sent, before the server is asked or anything is stored: a
    // tag in a second spelling ("/proj/" for "/proj") would mount its VOB a
    // second time, under a record of its own.
    refuse_slashed(m_vob_tag, kxa_named_t::vob_tag, &m_vob_tag);
}

void KXAgent_Mountvob::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mountvob", "process_request");
    // parse_request returns nothing; m_status is the link between the two steps. Any refusal there
    // must set it, or process_vob would run with an unchecked tag.
    parse_request();
    if (m_status == 0) process_vob();
}

tbs_status_t KXAgent_Mountvob::process_vob() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mountvob", "process_vob");
    trace.print(4, "Getting mount state for %s", m_vob_tag.c_str());
    // The decision rests on the agent's record, not on the driver. Recorded mounted and asked to
    // mount, or not recorded and asked to unmount, both compare equal and end as
    // KXA_ST_SAME_STATE. Unmounting an unknown tag therefore answers "not mounted" here and does
    // not reach unmount_vob.
    const bool mounted = KXAgent_Config::getInstance()->get_mount_state(m_vob_tag);
    if (mounted == (m_mount_state != 0)) {
        m_status = KXA_ST_SAME_STATE;
        m_status_message = mount_message(mounted ? KXA_LIB_ALREADY_MOUNTED : KXA_LIB_NOT_MOUNTED, m_vob_tag.c_str());
        return m_status;
    }
    m_status = m_mount_state != 0 ? mount_vob() : unmount_vob();
    return m_status;
}

tbs_status_t KXAgent_Mountvob::mount_vob() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mountvob", "mount_vob");
    VOB_mount_info record;
    // The server is asked first, so a VOB it cannot describe, or describes with a refused storage
    // path, never reaches the driver. fetch_vob has already set the status and the message.
    if (fetch_vob(&record) != 0) return m_status;
    m_status = do_mount(record);
    return m_status;
}

tbs_status_t KXAgent_Mountvob::fetch_vob(VOB_mount_info* record) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mountvob", "fetch_vob");
    Get_VOBInfo command(m_vob_tag);
    command.run();
    tbs_status_t server_status = 0;
    // The outcome of the call is read here and not from run. Whatever text this check leaves in
    // m_status_message stays in front, since the mount failure is appended to it. The server's own
    // status is not passed on: callers see KXA_ST_NO_VOB_INFO for each such failure.
    if (command.check_rpc_status(failure_log(), m_status_message, &server_status) != 0) {
        m_status_message += mount_message(KXA_LIB_MOUNT_FAILED, m_vob_tag.c_str());
        m_status = KXA_ST_NO_VOB_INFO;
        return m_status;
    }
    // The driver mounts the VOB from its storage, and ".mounted_vobs" holds
    // it for every start: a path of the server's that names no place, or
    // that the file cannot hold, goes to neither.
    if (const tbs_status_t refused = KXAgent_Util::check_named(command.storage, kxa_named_t::vob_storage);
        refused != 0) {
        m_status_message +=
            KXAgent_Util::refusal(refused, command.storage, KXA_LIB_SERVER_BAD_PATH, KXA_LIB_SERVER_LONG_NAME);
        m_status = refused;
        return m_status;
    }
    *record = VOB_mount_info(m_vob_tag, command.replica_oid, command.family_oid, m_mount_state != 0,
                             command.is_public != 0, command.is_project != 0, command.storage);
    // The caller's record is written just before this, on the success path alone; after any
    // earlier return it is still as the caller made it.
    m_status = 0;
    return m_status;
}

tbs_status_t KXAgent_Mountvob::do_mount(const VOB_mount_info& record) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mountvob", "do_mount");
    // The method is static because the configuration calls it through a plain function pointer,
    // with no operation at hand. It therefore finds the view and builds its ioctl itself instead
    // of using the members that unmount_vob relies on.
    KXAgent_View* view = KXAgent_View_Handler::find_view();
    if (view == nullptr) {
        trace.print(2, " get_view failed ");
        return KXA_ST_NO_VIEW;
    }
    KXAgent_TAVO_Ioctl ioctl(view);
    const std::string tag = record.get_vob_tag();
    const std::string storage = record.get_storage();
    tbs_status_t status =
        ioctl.mount_vob(tag.c_str(), storage.c_str(), record.get_replica_oid(), record.get_family_oid());
    trace.print(2, "Status from mount_vob = %d", status);
    // A mount the driver already holds counts as success so that the record below is still
    // written. This brings the records back in line with the driver and makes a repeated remount
    // harmless.
    if (status == KXA_ST_ALREADY_MOUNTED) {
        trace.print(2, "VOB already mounted,,setting status to OK");
        status = 0;
    }
    if (status != 0) return status;
    // Written after the driver has agreed, so a refused mount leaves no new record to be remounted
    // later. The record is stored as passed, with its mounted flag: this method does not set the
    // flag, so the caller must hand in a record that says mounted, as fetch_vob does for a nonzero
    // m_mount_state.
    if (KXAgent_Config::getInstance()->set_mount_state(record) != 0) return KXA_ST_MOUNTS_NOT_WRITTEN;
    return 0;
}

tbs_status_t KXAgent_Mountvob::unmount_vob() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mountvob", "unmount_vob");
    const VOB_mount_info record = KXAgent_Config::getInstance()->get_mount_info(m_vob_tag);
    const tbs_oid_t replica = record.get_replica_oid();
    // The driver call needs the replica oid as well as the tag. A null oid means the records
    // cannot identify the VOB, so the driver is not asked at all.
    if (tbs_oid_eq(&replica, &TBS_OID_NULL)) {
        trace.print(2, "replica uuid not found");
        m_status = KXA_ST_VOB_NOT_RECORDED;
        return m_status;
    }
    // This must come before the first use of m_ioctl below, which it provides.
    if (tbs_status_t status = get_ioctl(); status != 0) {
        trace.print(2, "no ioctl available");
        m_status = status;
        return m_status;
    }
    tbs_status_t driver_status = 0;
    // Two results come back: the returned status decides what happens next, while driver_status
    // serves as the reason in the trace and in the client's message.
    tbs_status_t status = m_ioctl->umount_vob(m_vob_tag.c_str(), replica, &driver_status);
    trace.print(2, "Status from umount_vob = %d (%d)", status, driver_status);
    // The driver not having the VOB is the state that was asked for, so it goes on to the record
    // update; stopping here would leave a record that still says mounted.
    if (status == KXA_ST_NOT_MOUNTED) {
        trace.print(2, "VOB not mounted, setting status to OK");
        status = 0;
    }
    if (status != 0) {
        m_status_message += mount_message(KXA_LIB_UNMOUNT_FAILED, m_vob_tag.c_str(), tbs_strerror(driver_status));
    } else {
        // The same identity, flags and storage with mounted set to false. The record changes only
        // once the driver has let go, so a refused unmount stays recorded as mounted and can be
        // tried again.
        const VOB_mount_info gone(record.get_vob_tag(), record.get_replica_oid(), record.get_family_oid(), false,
                                  record.get_is_public(), record.get_is_project_vob(), record.get_storage());
        if (KXAgent_Config::getInstance()->set_mount_state(gone) != 0) status = KXA_ST_MOUNTS_NOT_WRITTEN;
    }
    m_status = status;
    return m_status;
}

std::string& KXAgent_Mountvob::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mountvob", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- GetMountedVobList ------------------------------------------------------------------

KXAgent_Getmountedvoblist::KXAgent_Getmountedvoblist(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_Getmountedvoblist::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Getmountedvoblist", "process_request");
    // The list is answered whatever the request looks like; a malformed one
    // leaves only its message.
    parse_validate_request(1);
    m_status = 0;
}

std::string& KXAgent_Getmountedvoblist::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Getmountedvoblist", "get_response");
    // A copy of the map, so that mounts recorded while the response is built cannot disturb the
    // loop. The map's key order gives the tag order of the answer.
    const std::map<std::string, VOB_mount_info> records = KXAgent_Config::getInstance()->get_mount_map();
    TvXmlDoc doc;
    begin_response(doc);
    if (doc.begin_elem(k_mounted_vob_list) == 0) {
        // The tags are taken from the map's keys; the mounted flag of a record is not consulted
        // here.
        for (const auto& [tag, record] : records) doc.add_text_elem(k_vob_tag, tag);
        doc.end_elem();
    }
    return finish_response(doc, out);
}

// ---- The queries --------------------------------------------------------------------------

KXAgent_VobQuery::KXAgent_VobQuery(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const char* answer_elem)
    : KXAgent_AbstractOp(request, std::move(doc)), answer_elem_(answer_elem) {
    m_op_version = "1";
}

void KXAgent_VobQuery::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_VobQuery", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    m_vob_tag = tv_xml_get_child_text(root, k_vob_tag);
    if (m_vob_tag.empty()) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "No vob_tag");
        m_status_message = parse_error_text();
        return;
    }
    // Answered for the tag as written (its backslashes stay): a path from the
    // root that no record holds ("/proj/" for "/proj") answers false; a text
    // that is none ("Automatic") is refused.
    refuse_named(m_vob_tag, kxa_named_t::sought_tag);
}

void KXAgent_VobQuery::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_VobQuery", "process_request");
    parse_request();
    if (m_status != 0) return;
    // The derived class supplies the answer. A refused request returns before this and keeps
    // m_result at its initial 0.
    m_result = answer();
}

std::string& KXAgent_VobQuery::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_VobQuery", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    // Written for a refused request too, which then carries "false" beside its status. The element
    // name is kept as a bare pointer, so derived classes must pass text that outlives the
    // operation, as their string literals do.
    doc.add_text_elem(answer_elem_, m_result != 0 ? "true" : "false");
    return finish_response(doc, out);
}

KXAgent_Isvobmounted::KXAgent_Isvobmounted(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_VobQuery(request, std::move(doc), "mount-state") {}

int32_t KXAgent_Isvobmounted::answer() { return KXAgent_Config::getInstance()->get_mount_state(m_vob_tag) ? 1 : 0; }

KXAgent_IsVobPublic::KXAgent_IsVobPublic(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_VobQuery(request, std::move(doc), "is-public") {}

int32_t KXAgent_IsVobPublic::answer() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_IsVobPublic", "process_request");
    return flag_while_mounted(trace, m_vob_tag, &VOB_mount_info::get_is_public, "public");
}

KXAgent_IsProjectVob::KXAgent_IsProjectVob(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_VobQuery(request, std::move(doc), "is-project-vob") {}

int32_t KXAgent_IsProjectVob::answer() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_IsProjectVob", "process_request");
    return flag_while_mounted(trace, m_vob_tag, &VOB_mount_info::get_is_project_vob, "project");
}

// ---- The makers ---------------------------------------------------------------------------

KXAgent_AbstractOp* kxa_make_mountvob(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    // The object's allocation yields null instead of throwing, so the caller has to test the
    // result. The storage location is unnamed because this operation finds its view through the
    // handler; it stays in the signature to match the declared form of the makers.
    return new (std::nothrow) KXAgent_Mountvob(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_getmountedvoblist(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                               const std::string&) {
    return new (std::nothrow) KXAgent_Getmountedvoblist(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_isvobmounted(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                          const std::string&) {
    return new (std::nothrow) KXAgent_Isvobmounted(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_isvobpublic(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                         const std::string&) {
    return new (std::nothrow) KXAgent_IsVobPublic(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_isprojectvob(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                          const std::string&) {
    return new (std::nothrow) KXAgent_IsProjectVob(request, std::move(doc));
}
