// The driver command object.
#include "lib/agentcore/kxagent_tavo_cmd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/sys/sysutl_sock.h"
#include "lib/tavo/tbs_viewroot.h"
#include "lib/tbs/tbs_types.h"

namespace {

constexpr const char k_tavo_cmd_class[] = "KXAgent_TAVO_Ioctl";
// Size of the stack buffers in which path_pair and inval_dirs have paths built before copying them
// into strings.
constexpr size_t k_path_buf = TBS_MAX_PNAME;

// Installed by a static initializer of a library above, which may run
// before this file's: constinit, so that no later construction clears it.
constinit std::atomic<kxa_tavo_handler_proc_t> g_handler_proc{nullptr};

KXAgent_TAVO_Socket_Owner* request_handler(bool create) {
    // The pointer is loaded once, so the null test and the call see the same proc even when
    // kxa_tavo_handler_install exchanges it in between.
    kxa_tavo_handler_proc_t proc = g_handler_proc.load();
    return proc != nullptr ? proc(create) : nullptr;
}

// A text that a descriptor names; it must outlive the command.
tavo_pname_desc_t desc(std::string& text) {
    // The length leaves out the closing NUL and the size counts it: "abc" gives 3 and 4. The
    // descriptor only borrows the text, so the string must be neither changed nor moved while a
    // block or record uses it. A short string can keep its characters inside the object itself, so
    // even a move can change their address.
    return {text.data(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size() + 1)};
}

// The absolute path of a path and its absolute object path: 0, or the status
// of the runtime error number.
tbs_status_t path_pair(const std::string& path, std::string* absolute, std::string* object) {
    char abs_buf[k_path_buf];
    char obj_buf[k_path_buf];
    // The second path is built only when the first succeeded, and errno is read before anything
    // else can change it. Both outputs are assigned only after both calls succeed, so a failure
    // leaves the caller's strings as they were.
    if (fileutl_abspn(path.c_str(), abs_buf, sizeof(abs_buf)) != 0 ||
        fileutl_absobjpn(path.c_str(), obj_buf, sizeof(obj_buf)) != 0)
        return tbs_errno2status(errno);
    *absolute = abs_buf;
    *object = obj_buf;
    return TBS_ST_OK;
}

// The case argument of the MKVIEWTAG, IOINVAL and XSTAT blocks: 2 when the agent is case
// sensitive, otherwise 0. xstat adds its no-follow value on top.
uint32_t case_argument() { return KXAgent_Util::is_case_sensitive() ? 2 : 0; }

uint32_t inval_kind(int code) {
    // Codes without a case of their own take the default. KXA_INVAL_RMNAME (17) gives
    // TAVO_INVAL_OBJ_5 and 130 gives TAVO_INVAL_OBJ_7, while KXA_INVAL_CHECKOUT (10),
    // KXA_INVAL_MKELEM (11) and KXA_INVAL_FLUSH (13) all end as TAVO_INVAL_OBJ.
    switch (code) {
    case 14:
    case 17:
    case 27:
    case 32:
    case 66: return TAVO_INVAL_OBJ_5;
    case 124:
    case 130: return TAVO_INVAL_OBJ_7;
    case 126:
    case 131: return TAVO_INVAL_OBJ_6;
    default: return TAVO_INVAL_OBJ;
    }
}

// Keeps a null pointer away from the %s of the traces. The length in the descriptor is not looked
// at, so the text must end in a NUL, as the ones made by desc do.
const char* text_of(const tavo_pname_desc_t& d) { return d.pname != nullptr ? d.pname : ""; }

// An IOINVAL block with the texts it points at; it stays where it was made.
struct inval_command {
    std::string dir;
    std::string objdir;
    std::string leaf;
    // Starts zeroed, and fill sets only what it is given: a null uuid, oid or name leaves zeros in
    // its field. fill does not clear earlier values, so each command object is filled once.
    tavo_ioinval_t rec{};
    tavo_mcb_t block{};

    inval_command() = default;
    // The block points at rec and at the three strings of this same object; a copy would carry
    // pointers into its source. Deleting the copy also leaves the type without a move, which would
    // break the pointers in the same way.
    inval_command(const inval_command&) = delete;
    inval_command& operator=(const inval_command&) = delete;

    // The record and block for the directory pair already set.
    void fill(const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid, uint32_t kind, const char* name, uint32_t arg) {
        rec.word0 = TAVO_IOINVAL_WORD0;
        if (vob_uuid != nullptr) rec.replica_uuid = *vob_uuid;
        rec.kind = kind;
        if (oid != nullptr) rec.oid = *oid;
        if (name != nullptr) {
            // The name is copied because the command may outlive the caller's text: an Inval_Pair
            // can send its block again from finish, after send_inval_obj_and_name has returned.
            leaf = name;
            rec.name = desc(leaf);
        }
        // The descriptors take the addresses of dir and objdir as they are now, so both must be
        // final before this line and stay unchanged until the command is answered.
        block = {TAVO_CMD_IOINVAL, arg, desc(dir), desc(objdir), TAVO_IOINVAL_SIZE, &rec, TBS_ST_OK};
    }
};

// One of the two text queries on the given root type.
tbs_status_t query_text(int32_t vrtype, uint32_t op, uint32_t size, const char* method, std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, method);
    tbs_status_t open_status;
    tavo_handle_t* handle = tavo_view_root_open_sil_type(vrtype, &open_status, 1);
    if (handle == nullptr) return TBS_ST_ERR;
    // The reply is written straight into this buffer, whose address both records below hold, so it
    // must not be resized before the command is done.
    std::string buf(size, '\0');
    tavo_viewtag_dir_t dir_rec{{buf.data(), 0, size}, {nullptr, 0, 0}};
    tavo_vxsuffix_t suffix_rec{{buf.data(), 0, size}};
    // Both records describe the same buffer, and only the one that matches op is sent. An op other
    // than TAVO_CMD_GET_VIEWTAG_DIR takes the suffix record, so a third query would need its own
    // choice here.
    void* rec = op == TAVO_CMD_GET_VIEWTAG_DIR ? static_cast<void*>(&dir_rec) : static_cast<void*>(&suffix_rec);
    int error;
    tbs_status_t status;
    do {
        tavo_cmd(handle, &error, &status, op, 0, nullptr, 0, 0, nullptr, 0, 0, rec, tavo_wire_record_size(op));
    } while (error == EINTR);
    // Copies up to the first NUL, which drops the unused rest of the buffer: "/view" in a 16-byte
    // buffer gives 5 characters. The test is on the system error alone, so text can be replaced
    // although the returned status is a failure.
    if (error == 0) text.assign(buf.c_str());
    trace.print(4, "Status %d (system error %d)", status, error);
    tavo_view_root_close_type(vrtype, handle);
    return status;
}

}  // namespace

// The exchange is one atomic step, so the caller gets exactly the proc it replaced and can install
// it again later.
kxa_tavo_handler_proc_t kxa_tavo_handler_install(kxa_tavo_handler_proc_t proc) { return g_handler_proc.exchange(proc); }

KXAgent_TAVO_Socket_Owner* kxa_tavo_handler(bool create) { return request_handler(create); }

// The values are copied, so later changes of the view do not reach this object. The methods only
// read view_ and build strings, record and block afresh for each call, which is what lets several
// threads share one object.
KXAgent_TAVO_Ioctl::KXAgent_TAVO_Ioctl(const KXAgent_TAVO_View_Info& view) : view_(view) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "ctor-view");
}

KXAgent_TAVO_Ioctl::~KXAgent_TAVO_Ioctl() = default;

tbs_status_t KXAgent_TAVO_Ioctl::tavo_ioctl(tavo_mcb_t* block) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "tavo_ioctl");
    // A signal must not interrupt a command half sent: raises wait until the end.
    pfm_inhibit();
    trace.print(4, "Calling tavo_view_root_open_type");
    tbs_status_t result;
    // When the device does not open, result already holds the status to return and the loop is
    // skipped. Otherwise each way out of the loop sets it anew.
    tavo_handle_t* handle = tavo_view_root_open_type(AUVWROOT, &result);
    if (handle != nullptr) {
        for (;;) {
            trace.print(4, "Calling TAVO_MCB_CMD");
            int error;
            tavo_mcb_cmd(handle, block, &error);
            trace.print(4, "Status from TAVO_MCB_CMD = %d (%d)", error, block->status);
            // Two layers of failure: error tells whether the device call itself worked, and
            // block->status is the driver's answer, used only when error is 0. EINTR matches
            // neither test, so the loop sends the same block again.
            if (error == 0) {
                result = block->status;
                break;
            }
            if (error != EINTR) {
                result = tbs_errno2status(error);
                break;
            }
        }
        tavo_view_root_close_type(AUVWROOT, handle);
    }
    // Runs on both the opened and the unopened path, after the device is closed, so a deferred
    // raise cannot skip the close. An early return added above would leave raises held back on
    // this thread.
    pfm_enable();
    trace.print(4, "Returning %d", result);
    return result;
}

void KXAgent_TAVO_Ioctl::print_mkview(const tavo_mkviewtag_t* r) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "print_mkview");
    trace.print(4, "Mkview info ....");
    trace.print(4, "    uuid     = %s", tbs_uuid_text(r->view_uuid).c_str());
    trace.print(4, "    View tag = %s", text_of(r->view_tag));
    trace.print(4, "    Spath    = %s", text_of(r->host_path[0]));
    trace.print(4, "    Spath    = %s", text_of(r->host_path[1]));
    trace.print(4, "    host     = %s", text_of(r->host_name));
    trace.print(4, "    rpath    = %s", text_of(r->path));
    trace.print(4, "    windows view = %d", static_cast<int>(r->flags & TAVO_MKVIEWTAG_WINDOWS_VIEW));
    // Asks with create false, so tracing a record does not bring a handler into being.
    if (KXAgent_TAVO_Socket_Owner* handler = request_handler(false)) handler->trace_sockaddr(r->sockaddr);
}

tbs_status_t KXAgent_TAVO_Ioctl::register_view() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "register_view");
    trace.print(4, " Registering view %s (%s)", view_.server_tag.c_str(), view_.storage_location.c_str());

    // The record will point into these local strings, so they are declared here and live until
    // tavo_ioctl has returned.
    std::string tag = view_.server_tag;
    std::string host_path, host_objpath;
    tbs_status_t status = path_pair(view_.storage_location, &host_path, &host_objpath);
    if (status != TBS_ST_OK) return status;
    std::string host = sysutl_myhostname();
    std::string path = view_.storage_location;
    // Zeroed first: when the handler reports no socket address, the sockaddr field is not written
    // again and goes out as zeros.
    tavo_mkviewtag_t rec{};
    rec.view_tag = desc(tag);
    rec.host_path[0] = desc(host_path);
    rec.host_path[1] = desc(host_objpath);
    rec.host_name = desc(host);
    rec.path = desc(path);
    rec.view_uuid = view_.view_uuid;
    rec.flags = TAVO_MKVIEWTAG_WINDOWS_VIEW;

    trace.print(2, "\n\n");
    trace.print(2, "Entry...");
    trace.print(2, "     view tag = %s", tag.c_str());
    trace.print(2, "     path = %s", path.c_str());
    trace.print(2, "     host name = %s", host.c_str());
    trace.print(2, "     host path = %s", host_path.c_str());
    trace.print(2, "     uuid = %s", tbs_uuid_text(rec.view_uuid).c_str());
    trace.print(2, "     windows view = %d", 1);

    // Made on first use here, since its address has to be in the record before the command is
    // sent. Without a handler the method ends before the driver hears of the view.
    KXAgent_TAVO_Socket_Owner* handler = request_handler(true);
    if (handler == nullptr) return TBS_ST_ENOMEM;
    if (const sockaddr* address = handler->get_socket_address()) {
        if (address->sa_family != AF_INET) {
            trace.print(4, "Unknown address family %d", static_cast<int>(address->sa_family));
            return TBS_ST_EPFNOSUPPORT;
        }
        // The address goes through a real sockaddr_in and then by memcpy into the record's bytes.
        // The family was checked first because only an IPv4 address fits the 16-byte field.
        sockaddr_in copy{};
        if (sysutl_copy_sockaddr(reinterpret_cast<sockaddr*>(&copy), address) != 0) return TBS_ST_ERR;
        static_assert(sizeof(copy) == sizeof(rec.sockaddr), "an IPv4 socket address fills the record's field");
        memcpy(rec.sockaddr, &copy, sizeof(rec.sockaddr));
    }

    trace.print(4, "Before mkview");
    print_mkview(&rec);
    tavo_mcb_t block{TAVO_CMD_MKVIEWTAG, case_argument(), {}, {}, TAVO_MKVIEWTAG_SIZE, &rec, TBS_ST_OK};
    trace.print(4, "Calling tavo_ioctl");
    status = tavo_ioctl(&block);
    return status != TBS_ST_OK ? status : block.status;
}

tbs_status_t KXAgent_TAVO_Ioctl::unregister_view() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "unregister_view");
    std::string tag = view_.server_tag;
    trace.print(4, "Removing view tag = %s", tag.c_str());
    tavo_rmviewtag_t rec{desc(tag)};
    tavo_mcb_t block{TAVO_CMD_RMVIEWTAG, 2, {}, {}, TAVO_RMVIEWTAG_SIZE, &rec, TBS_ST_OK};
    trace.print(4, "Calling tavo_ioctl");
    tbs_status_t status = tavo_ioctl(&block);
    trace.print(4, "Status from tavo_ioctl = %d", status);
    return status;
}

tbs_status_t KXAgent_TAVO_Ioctl::mount_vob(const char* vob_tag, const char* vob_storage, const tbs_oid_t& replica_oid,
                                           const tbs_oid_t& family_oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "mount_vob");
    char replica_text[TBS_UUID_STR_SIZE], family_text[TBS_UUID_STR_SIZE];
    trace.print(4, "mounting %s from stg %s (replica %s family %s)", vob_tag ? vob_tag : "",
                vob_storage ? vob_storage : "", tbs_oid_to_str(&replica_oid, replica_text),
                tbs_oid_to_str(&family_oid, family_text));
    std::string tag = vob_tag ? vob_tag : "";
    std::string host = sysutl_myhostname();
    std::string storage = vob_storage ? vob_storage : "";
    std::string cltxt, cltxt_obj;
    // A failure here is reported as KXA_ST_FAILURE; the exact reason appears only in the trace.
    tbs_status_t status = path_pair(view_.cltxt_cache_dir, &cltxt, &cltxt_obj);
    if (status != TBS_ST_OK) {
        trace.print(4, "Cannot make the paths of the cleartext cache %s: %s", view_.cltxt_cache_dir.c_str(),
                    tbs_strerror(status));
        return KXA_ST_FAILURE;
    }
    std::string view_tag = view_.server_tag;
    tavo_mount_t rec{};
    rec.word0 = TAVO_MOUNT_WORD0;
    rec.word4 = TAVO_MOUNT_WORD4;
    rec.vob_tag = desc(tag);
    rec.host_name = desc(host);
    rec.cltxt_path[0] = desc(cltxt);
    rec.cltxt_path[1] = desc(cltxt_obj);
    rec.vob_stg = desc(storage);
    rec.family_oid = family_oid;
    rec.word88 = TAVO_MOUNT_WORD88;
    rec.word92 = TAVO_MOUNT_WORD92;
    // The replica's id travels as a uuid and is converted, while the family's id is stored above
    // as the oid it came as.
    tbs_oid_to_uuid(&replica_oid, &rec.replica_uuid);
    // The view tag fills both directory descriptors, where IOINVAL and XSTAT blocks carry a path
    // and its object path.
    tavo_mcb_t block{TAVO_CMD_MOUNT, 0, desc(view_tag), desc(view_tag), TAVO_MOUNT_SIZE, &rec, TBS_ST_OK};
    trace.print(4, "Calling tavo_ioctl");
    status = tavo_ioctl(&block);
    trace.print(4, "Status from tavo_ioctl = %d (%d)", status, TBS_ST_EEXIST);
    // Tested before the general mapping so that callers can tell an existing mount from a real
    // failure.
    if (status == TBS_ST_EEXIST) {
        trace.print(4, "VOB already mounted");
        return KXA_ST_ALREADY_MOUNTED;
    }
    return KXAgent_Util::map_status(status);
}

tbs_status_t KXAgent_TAVO_Ioctl::umount_vob(const char* vob_tag, const tbs_oid_t& replica_oid,
                                            tbs_status_t* driver_status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "umount_vob");
    std::string tag = vob_tag ? vob_tag : "";
    std::string view_tag = view_.server_tag;
    tavo_unmount_t rec{desc(tag), {}};
    tbs_oid_to_uuid(&replica_oid, &rec.replica_uuid);
    tavo_mcb_t block{TAVO_CMD_UNMOUNT, 0, desc(view_tag), desc(view_tag), TAVO_UNMOUNT_SIZE, &rec, TBS_ST_OK};
    trace.print(4, "Calling tavo_ioctl");
    tbs_status_t status = tavo_ioctl(&block);
    // Stored before any mapping and on every path, so the caller sees the driver's own status even
    // when the return value is KXA_ST_NOT_MOUNTED. A failure to open the device lands here too.
    if (driver_status != nullptr) *driver_status = status;
    trace.print(4, "Status from tavo_ioctl = %d", status);
    if (status == TBS_ST_EINVAL) {
        trace.print(4, "VOB not mounted");
        return KXA_ST_NOT_MOUNTED;
    }
    return KXAgent_Util::map_status(status);
}

tbs_status_t KXAgent_TAVO_Ioctl::inval_dirs(std::string* dir, std::string* objdir) const {
    char root[k_path_buf];
    // Whatever the reason, a failed root lookup becomes this one status; only the conversion to an
    // object path below reports its errno. The outputs are set after both steps, so a failure
    // leaves them untouched.
    if (tbs_view_root_type(AUVWROOT, root, view_.server_tag.c_str()) != TBS_ST_OK) return TBS_ST_TAVO_UNKNOWN_ERR;
    char object[k_path_buf];
    if (fileutl_absobjpn(root, object, sizeof(object)) != 0) return tbs_errno2status(errno);
    *dir = root;
    *objdir = object;
    return TBS_ST_OK;
}

tbs_status_t KXAgent_TAVO_Ioctl::invalidate(const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid, uint32_t kind,
                                            const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "invalidate");
    // Lives on the stack, which is enough because tavo_ioctl returns only when the command is
    // over. The directories are set next, before fill takes their addresses.
    inval_command command;
    if (tbs_status_t status = inval_dirs(&command.dir, &command.objdir); status != TBS_ST_OK) return status;
    command.fill(vob_uuid, oid, kind, name, case_argument());
    trace.print(4, "Calling tavo_ioctl");
    tbs_status_t status = tavo_ioctl(&command.block);
    return status != TBS_ST_OK ? status : command.block.status;
}

// In the arrays, index 0 belongs to the object's command and index 1 to the name's. The struct
// sits on the heap behind the pair's unique_ptr, so the blocks and error words handed to
// tavo_mcb_send keep their addresses after the sending method has returned.
struct KXAgent_TAVO_Inval_Pair::Impl {
    inval_command obj;
    inval_command named;
    // Open from the send until finish closes it; null when the directories or the device could not
    // be had, and then nothing was sent.
    tavo_handle_t* handle = nullptr;
    tavo_mcb_call_t* calls[2] = {nullptr, nullptr};
    int errors[2] = {0, 0};
    tbs_status_t results[2] = {TBS_ST_OK, TBS_ST_OK};
    bool done = false;  // results hold the statuses
};

KXAgent_TAVO_Inval_Pair::KXAgent_TAVO_Inval_Pair() : impl_(std::make_unique<Impl>()) {}

KXAgent_TAVO_Inval_Pair::~KXAgent_TAVO_Inval_Pair() {
    tbs_status_t ignored[2];
    // After an earlier finish this only copies the stored results. Otherwise it collects the
    // outstanding replies and closes the device, so dropping a pair can wait for the driver.
    finish(&ignored[0], &ignored[1]);
}

void KXAgent_TAVO_Inval_Pair::finish(tbs_status_t* obj_status, tbs_status_t* name_status) {
    Impl& p = *impl_;
    if (!p.done) {
        p.done = true;
        KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_TAVO_Inval_Pair", "finish");
        // A signal must not interrupt a command half sent: raises wait until
        // the end. Nor is one delivered here, at either end: this runs from
        // the pair's destructor, also while an exception unwinds, and a raise
        // would leave the pair, the device handle and the exception behind.
        pfm_inhibit_undelivered();
        tavo_mcb_t* const blocks[] = {&p.obj.block, &p.named.block};
        // Both replies are collected before the loop below sends anything again, so a repeated
        // command does not run into a reply still pending on this handle. The exchange empties
        // each slot, so no call is finished twice.
        for (tavo_mcb_call_t*& call : p.calls) tavo_mcb_finish(p.handle, std::exchange(call, nullptr));
        for (size_t i = 0; i < 2; ++i) {
            // Starts from the error of the first sending, so only an interrupted command is
            // repeated. With errors {EINTR, 0}, the object's block is sent again until it gets
            // another result, and the name's block keeps the reply it has.
            int error = p.errors[i];
            while (error == EINTR) tavo_mcb_cmd(p.handle, blocks[i], &error);
            trace.print(4, "Status from TAVO_MCB_CMD = %d (%d)", error, blocks[i]->status);
            p.results[i] = error == 0 ? blocks[i]->status : tbs_errno2status(error);
        }
        // Closed only now, because the repeats above still need the handle.
        tavo_view_root_close_type(AUVWROOT, p.handle);
        pfm_enable_undelivered();
    }
    *obj_status = p.results[0];
    *name_status = p.results[1];
}

tbs_status_t KXAgent_TAVO_Ioctl::inval_obj(const tbs_uuid_t& vob_uuid, const tbs_oid_t& oid, int code) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "inval_obj");
    return invalidate(&vob_uuid, &oid, inval_kind(code), nullptr);
}

tbs_status_t KXAgent_TAVO_Ioctl::inval_name(const tbs_uuid_t& vob_uuid, const tbs_oid_t& dir_oid, const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "inval_name");
    // A null name is sent as an empty text with length 0 and size 1. Passing null on would leave
    // the name descriptor zeroed, as it is for inval_obj.
    return invalidate(&vob_uuid, &dir_oid, TAVO_INVAL_NAME, name ? name : "");
}

std::unique_ptr<KXAgent_TAVO_Inval_Pair> KXAgent_TAVO_Ioctl::send_inval_obj_and_name(const tbs_uuid_t& vob_uuid,
                                                                                     const tbs_oid_t& oid, int code,
                                                                                     const tbs_oid_t& dir_oid,
                                                                                     const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "send_inval_obj_and_name");
    auto pair = std::make_unique<KXAgent_TAVO_Inval_Pair>();
    KXAgent_TAVO_Inval_Pair::Impl& p = *pair->impl_;
    tbs_status_t status = inval_dirs(&p.obj.dir, &p.obj.objdir);
    if (status == TBS_ST_OK) {
        // A signal must not interrupt a command half sent: raises wait until the end.
        pfm_inhibit();
        p.handle = tavo_view_root_open_type(AUVWROOT, &status);
        if (p.handle != nullptr) {
            // The directory pair is worked out once and copied, since each command's block points
            // at its own strings.
            p.named.dir = p.obj.dir;
            p.named.objdir = p.obj.objdir;
            // Both blocks are filled before either is sent, so no preparation falls between the
            // two sendings.
            p.obj.fill(&vob_uuid, &oid, inval_kind(code), nullptr, case_argument());
            p.named.fill(&vob_uuid, &dir_oid, TAVO_INVAL_NAME, name ? name : "", case_argument());
            trace.print(4, "Calling TAVO_MCB_CMD for 2 blocks");
            tavo_mcb_t* const blocks[] = {&p.obj.block, &p.named.block};
            // The object's command goes first, then the name's. The returned calls and the error
            // words stay in the pair for finish to read.
            for (size_t i = 0; i < 2; ++i) p.calls[i] = tavo_mcb_send(p.handle, blocks[i], &p.errors[i]);
        }
        // Raises are allowed again although the replies are still outstanding; finish holds them
        // back anew while it reads.
        pfm_enable();
    }
    // A null handle covers both a failed inval_dirs and a failed open, and status holds the reason
    // for either. Marking the pair done keeps finish away from the device, and both results get
    // the status that each call alone would have returned.
    if (p.handle == nullptr) {
        p.done = true;
        p.results[0] = p.results[1] = status;
    }
    return pair;
}

tbs_status_t KXAgent_TAVO_Ioctl::inval_view() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "inval_view");
    // With no uuid, oid or name those fields stay zero; the view is told by the directory pair
    // that invalidate puts in the block.
    return invalidate(nullptr, nullptr, TAVO_INVAL_VIEW, nullptr);
}

tbs_status_t KXAgent_TAVO_Ioctl::xstat(const char* path, bool follow, view_vstat_t* vstat, tbs_oid_t* obj_oid,
                                       tbs_oid_t* elem_oid, vob_mtype_t* mtype, tbs_uuid_t* replica_uuid) {
    std::string absolute, object;
    tbs_status_t status = path_pair(path ? path : "", &absolute, &object);
    if (status != TBS_ST_OK) return status;
    // The record points at this local buffer and not at the caller's, so a failed command cannot
    // leave a half-written result in *vstat, and the caller may pass null.
    view_vstat_t buffer{};
    tavo_xstat_t rec{};
    rec.vstat = &buffer;
    // The two settings are added into one word: a case-sensitive agent that does not follow links
    // sends 2 + TAVO_XSTAT_NOFOLLOW, and one that is not case sensitive and follows sends 0.
    uint32_t arg = case_argument() + (follow ? 0 : TAVO_XSTAT_NOFOLLOW);
    tavo_mcb_t block{TAVO_CMD_XSTAT, arg, desc(absolute), desc(object), TAVO_XSTAT_SIZE, &rec, TBS_ST_OK};
    status = tavo_ioctl(&block);
    if (status != TBS_ST_OK) return status;
    if (vstat != nullptr) *vstat = buffer;
    if (obj_oid != nullptr) *obj_oid = rec.obj_oid;
    if (elem_oid != nullptr) *elem_oid = rec.elem_oid;
    if (mtype != nullptr) *mtype = static_cast<vob_mtype_t>(rec.mtype);
    if (replica_uuid != nullptr) *replica_uuid = rec.replica_uuid;
    return TBS_ST_OK;
}

tbs_status_t KXAgent_TAVO_Ioctl::get_xstat(const char* path, view_vstat_t* vstat, tbs_oid_t* obj_oid,
                                           tbs_oid_t* elem_oid, vob_mtype_t* mtype, tbs_uuid_t* replica_uuid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "get_xstat");
    return xstat(path, true, vstat, obj_oid, elem_oid, mtype, replica_uuid);
}

tbs_status_t KXAgent_TAVO_Ioctl::get_xstat_nofollow(const char* path, view_vstat_t* vstat, tbs_oid_t* obj_oid,
                                                    tbs_oid_t* elem_oid, vob_mtype_t* mtype, tbs_uuid_t* replica_uuid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_tavo_cmd_class, "get_xstat_nofollow");
    return xstat(path, false, vstat, obj_oid, elem_oid, mtype, replica_uuid);
}

tbs_status_t kxagent_tavo_get_viewtag_dir(int32_t vrtype, std::string& text) {
    // The operation and the buffer size belong together: query_text allocates the size given here
    // and tells the driver the same number.
    return query_text(vrtype, TAVO_CMD_GET_VIEWTAG_DIR, TAVO_VIEWTAG_DIR_BUF, "kxagent_tavo_get_viewtag_dir", text);
}

tbs_status_t kxagent_tavo_get_vxsuffix(int32_t vrtype, std::string& text) {
    return query_text(vrtype, TAVO_CMD_GET_VXSUFFIX, TAVO_VXSUFFIX_BUF, "kxagent_tavo_get_vxsuffix", text);
}
