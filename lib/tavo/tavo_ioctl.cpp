// The driver control library: shared device handles and command blocks.
#include "lib/tavo/tavo_ioctl.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/nt/ntsysutl.h"
#include "lib/nt/ntutil.h"
#include "platform/device.h"
#include "platform/namedpipe.h"

namespace {

// Opens the driver's two control devices, hands out one shared record for each, and sends command
// blocks through them. The first open of a type creates the device handle, later opens raise a
// count, and the close that brings the count to zero closes the device; all of this runs under
// g_lock. start_call encodes a block and issues the device call, and finish_call waits and decodes
// the reply. tavo_cmd and tavo_mcb_cmd do both halves in one go, while tavo_mcb_send and
// tavo_mcb_finish split them so that several calls can overlap.
const char* const k_texts[] = {
    "The TAVO file system is not installed or not loaded,\nor the 'viewroot' is not mounted or is inaccessible: %s.\n",
    "%s called\n",
    "tavo_cmd called; cmd=%s (%d), pname=(%s, %s)\n",
    "tavo_mcb_cmd called; cmd=%s (%d), pname=(%s, %s)\n",
    "tavo_cmd called; cmd=%s (%d), pname=%s\n",
    "tavo_mcb_cmd called; cmd=%s (%d), pname=%s\n",
};
const int16_t k_numbers[] = {1, 2, 3, 4, 5, 6};

// The values are positions in k_texts, so reordering the texts means renumbering these.
enum { MSG_NOT_AVAILABLE = 0, MSG_CALLED = 1, MSG_CMD = 2, MSG_MCB_CMD = 3 };

// Indexed directly by command number: slot 36 is "MOUNT", the value of TAVO_CMD_MOUNT. Slot 0
// serves every number out of range, and the "(RETIRED)" entry keeps the names after it in their
// places.
const char* const k_names[] = {
    "(invalid)",
    "GET_VIEWINFO",
    "XSTAT",
    "GET_CLRNAME",
    "GET_VFH",
    "IOINVAL",
    "REVALIDATE",
    "MKVIEWTAG",
    "RMVIEWTAG",
    "GET_VIEWADDR",
    "GET_VOBINFO",
    "GET_VIEWTAG_DIR",
    "CHANGE_MTYPE",
    "GET_AFILE",
    "SET_AFILE",
    "GET_PROCF",
    "SET_PROCF",
    "START_AUDIT",
    "STOP_AUDIT",
    "SYNC_AUDIT",
    "GET_VXSUFFIX",
    "GET_CACHE_ENB",
    "SET_CACHE_ENB",
    "FLUSH_CACHE",
    "READ_DNC",
    "GET_RCSID",
    "GET_SCCSID",
    "GET_LOGINFO",
    "SET_LOGINFO",
    "GET_BH",
    "SET_BH",
    "GET_STATS",
    "SETPROCVIEW",
    "GET_PROCVIEWINFO",
    "GET_XATTR",
    "SET_XATTR",
    "MOUNT",
    "UNMOUNT",
    "RMALLVIEWTAGS",
    "UNMOUNTALL",
    "GET_POOLMAPS",
    "VDM",
    "ABORT",
    "EXPORTVIEWTAG",
    "UNEXPORTVIEWTAG",
    "ZERO_STATS",
    "GET_CACHE_USAGE",
    "SET_CACHE_SIZES",
    "AUDIT_MARKER",
    "IOD_NULL",
    "GET_VIEW_STATS",
    "ZERO_VIEW_STATS",
    "SIDHOST_CREDMAPPING",
    "DELETE_SIDHOST_CREDMAPPING",
    "GET_VIEWTAG_EXPORT",
    "(RETIRED)",
    "SET_VOBRT_VFSMNT",
    "GET_CACHE_SIZES",
    "REG_GRPLIST_ORDER",
    "UNREG_GRPLIST_ORDER",
    "COMPUTE_CACHE_DEFAULTS",
    "GRPLIST_READ",
    "MKVIEWTAG_EX",
    "ENABLE_PVIEW_STATS",
    "DISABLE_PVIEW_STATS",
};
// Catches a missing or extra name, but not two names swapped.
static_assert(sizeof(k_names) / sizeof(k_names[0]) == 65, "one name per command 1..64");

// Indexed by root type, so the order must follow DYVWROOT (0) and AUVWROOT (1).
const char* const k_devices[] = {"\\\\.\\tavo_specdev", "\\\\.\\tavo_rspecdev"};

constexpr const char k_subsys[] = "tavo";

// The library's process-wide state, guarded by the library mutex. The
// handles' fields change only while no reference is out, so commands read
// them without the mutex.
tvthread_mutex_t g_lock = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
// The address of a record is what callers hold and what the checks below compare, so the records
// must stay static. Outside the lock's critical sections, fhandle is INVALID_HANDLE_VALUE exactly
// when the matching g_refs entry is 0.
tavo_handle_t tavo_handle[2] = {{INVALID_HANDLE_VALUE, DYVWROOT}, {INVALID_HANDLE_VALUE, AUVWROOT}};
int32_t g_refs[2] = {0, 0};
// Failed device opens in a row for each type; a successful one sets the count back to 0. The
// message is printed while the count is 1, which keeps repeated attempts from repeating it.
int32_t g_failures[2] = {0, 0};

bool valid_type(int32_t vrtype) { return vrtype == DYVWROOT || vrtype == AUVWROOT; }

void trace_called(const char* function) {
    if (imsg_should_trace(k_subsys, 3)) imsg_print(IMSG_KIND_TRACE, _tavo_tavo_msg_table_adr(), MSG_CALLED, function);
}

// The text goes to a %s, so a descriptor with a nonzero length must point to a zero-terminated
// string.
const char* shown(const tavo_pname_desc_t& d) { return d.len == 0 || d.pname == nullptr ? "(null)" : d.pname; }

void trace_block(int message, const tavo_mcb_t& b) {
    if (imsg_should_trace(k_subsys, 3))
        imsg_print(IMSG_KIND_TRACE, _tavo_tavo_msg_table_adr(), message, tavo_cmd_name(b.op), static_cast<int>(b.op),
                   shown(b.pn1), shown(b.pn2));
}

// Only the exact text "TRUE" counts; "true" or "1" leaves the driver enabled. The variable is read
// again at each open, so setting it makes new opens fail even while older references remain
// usable.
bool driver_disabled() {
    char value[16];
    size_t len = 0;
    return nt_getenv("ORVEL_NO_TAVO", value, sizeof(value), &len) != nullptr && strcmp(value, "TRUE") == 0;
}

void print_not_available(tbs_status_t status) {
    imsg_print(IMSG_KIND_ERROR, _tavo_tavo_msg_table_adr(), MSG_NOT_AVAILABLE, tbs_strerror(status));
}

// A record of the library's, or null.
HANDLE device_of(tavo_handle_t* handle) {
    // Compares addresses before reading the record, so a foreign or null pointer is not
    // dereferenced. A closed record yields INVALID_HANDLE_VALUE too, through its reset fhandle.
    if (handle != &tavo_handle[DYVWROOT] && handle != &tavo_handle[AUVWROOT]) return INVALID_HANDLE_VALUE;
    return handle->fhandle;
}

}  // namespace

// A block on its way: its device image, the buffer of its reply and the
// call's record.
struct tavo_mcb_call_t {
    // The block and error word belong to the caller. The buffers and the OVERLAPPED belong to the
    // call, which lives on the heap because a pending operation needs them at fixed addresses
    // after the sender has returned.
    tavo_mcb_t* block;
    int* error;
    std::vector<uint8_t> image;
    std::vector<uint8_t> reply;
    OVERLAPPED overlapped{};
    bool pending = false;
};

namespace {

// Sends the block's call: false when it is over already (its status word
// and *error are set), true when its reply is to be read (finish_call).
bool start_call(HANDLE device, tavo_mcb_call_t& call) {
    *call.error = 0;
    // *error stays 0 here: no device call was made, so the fault shows in the status word alone.
    if (device == INVALID_HANDLE_VALUE) {
        call.block->status = TBS_ST_EINVAL;
        return false;
    }
    int bad = tavo_wire_encode(*call.block, &call.image);
    if (bad != 0) {
        *call.error = bad;
        call.block->status = TAVO_ST_CALL_FAILED;
        return false;
    }
    // The reply is a whole image of the same size as the request, which finish_call and the
    // decoder both insist on.
    call.reply.resize(call.image.size());
    DWORD returned = 0;
    if (DeviceIoControl(device, static_cast<DWORD>(nt_get_driver_control_code()), call.image.data(),
                        static_cast<DWORD>(call.image.size()), call.reply.data(), static_cast<DWORD>(call.reply.size()),
                        &returned, &call.overlapped)) {
        // A call that completes at once stores its byte count where finish_call looks first, so
        // both ways of completing share one path from there.
        call.overlapped.InternalHigh = returned;
        return true;
    }
    // Must be read straight after the failed call, before another system call can replace it.
    // ERROR_IO_PENDING means the call is under way, not that it failed.
    DWORD error = GetLastError();
    call.pending = error == ERROR_IO_PENDING;
    if (call.pending) return true;
    *call.error = error != 0 ? static_cast<int>(error) : EIO;
    call.block->status = TAVO_ST_CALL_FAILED;
    return false;
}

// Waits for the reply of a started call and decodes it into the block.
void finish_call(HANDLE device, tavo_mcb_call_t& call) {
    DWORD returned = static_cast<DWORD>(call.overlapped.InternalHigh);
    // The final argument 1 makes this block until the operation ends, and it replaces the count
    // taken above.
    if (call.pending && !GetOverlappedResult(device, &call.overlapped, &returned, 1)) {
        DWORD error = GetLastError();
        *call.error = error != 0 ? static_cast<int>(error) : EIO;
        call.block->status = TAVO_ST_CALL_FAILED;
        return;
    }
    // The count is checked before decoding, so a short reply gives EIO and the zeros left in the
    // rest of the buffer are not taken for results.
    if (returned != call.reply.size() ||
        tavo_wire_decode_reply(call.reply.data(), call.reply.size(), call.block) != 0) {
        *call.error = EIO;
        call.block->status = TAVO_ST_CALL_FAILED;
    }
}

// Sends the block's call: the call whose reply is to be read, or null when
// it is over already.
tavo_mcb_call_t* send_call(tavo_handle_t* handle, tavo_mcb_t* block, int* error) {
    auto* call = new (std::nothrow) tavo_mcb_call_t{block, error, {}, {}, {}, false};
    if (call == nullptr) {
        *error = ENOMEM;
        block->status = TAVO_ST_CALL_FAILED;
        return nullptr;
    }
    if (start_call(device_of(handle), *call)) return call;
    // Nothing is pending when start_call returns false, so the buffers can go at once.
    delete call;
    return nullptr;
}

// Sends the block through an open record and reads its reply: the system
// error, and the status word filled in (TAVO_ST_CALL_FAILED when the call
// failed, TBS_ST_EINVAL for a handle that is not an open record).
void send_block(tavo_handle_t* handle, tavo_mcb_t* block, int* error) {
    // When the call was over at once, send_call gives null and tavo_mcb_finish leaves the status
    // and error already set alone.
    tavo_mcb_finish(handle, send_call(handle, block, error));
}

}  // namespace

IMSG_DEFINE_TABLE(_tavo_tavo_msg_table_adr, "tavo_lib", "tavo", 1, k_texts, k_numbers)

const char* tavo_cmd_name(uint32_t op) { return op >= 1 && op <= 64 ? k_names[op] : k_names[0]; }

tavo_handle_t* tavo_view_root_open_type(int32_t vrtype, tbs_status_t* status) {
    trace_called("tavo_view_root_open_type");
    if (driver_disabled()) {
        *status = TBS_ST_NOT_TORVANE_OBJ;
        return nullptr;
    }
    // The type is checked before it indexes anything.
    if (!valid_type(vrtype)) {
        *status = TBS_ST_NOT_TORVANE_OBJ;
        return nullptr;
    }
    // Held across the device open, so two threads making the first open cannot both create a
    // handle.
    tvthread_lock_guard guard(&g_lock);
    if (g_refs[vrtype] > 0) {
        // A positive count with no device means the shared state is broken.
        if (tavo_handle[vrtype].fhandle == INVALID_HANDLE_VALUE)
            pfm_assert_fail("tavo_handle[vrtype].fhandle != INVALID_HANDLE_VALUE", "tavo_ioctl", 244);
        ++g_refs[vrtype];
        *status = TBS_ST_OK;
        return &tavo_handle[vrtype];
    }
    // Device descriptors are made close-on-exec: children never inherit them.
    // Overlapped, so that several commands can be under way at once.
    HANDLE device = CreateDeviceFileA(k_devices[vrtype], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        ++g_failures[vrtype];
        *status = TBS_ST_NOT_TORVANE_OBJ;
        return nullptr;
    }
    // The record is filled before the lock is released, so another opener sees the device and the
    // count together.
    tavo_handle[vrtype].fhandle = device;
    tavo_handle[vrtype].vrtype = vrtype;
    g_refs[vrtype] = 1;
    g_failures[vrtype] = 0;
    *status = TBS_ST_OK;
    return &tavo_handle[vrtype];
}

tavo_handle_t* tavo_view_root_open_sil_type(int32_t vrtype, tbs_status_t* status, int silent) {
    tavo_handle_t* handle = tavo_view_root_open_type(vrtype, status);
    // The type is checked again because it indexes g_failures. Three failed device opens in a row
    // print one message, and a success in between allows another.
    if (handle == nullptr && !silent && valid_type(vrtype)) {
        tvthread_lock_guard guard(&g_lock);
        if (g_failures[vrtype] == 1) print_not_available(*status);
    }
    return handle;
}

tavo_handle_t* tavo_view_root_open_no_inherit_type(int32_t vrtype, tbs_status_t* status) {
    return tavo_view_root_open_sil_type(vrtype, status, 1);
}

tavo_handle_t* tavo_view_root_open(tbs_status_t* status) { return tavo_view_root_open_type(DYVWROOT, status); }

tavo_handle_t* tavo_view_root_open_sil(tbs_status_t* status, int silent) {
    return tavo_view_root_open_sil_type(DYVWROOT, status, silent);
}

tavo_handle_t* tavo_view_root_open_no_inherit(tbs_status_t* status) {
    return tavo_view_root_open_no_inherit_type(DYVWROOT, status);
}

// When both types fail, *status comes from the second attempt and one message covers the two. The
// result may be the record of either type, so release it with tavo_view_root_close_any;
// tavo_view_root_close refuses a type 1 record.
tavo_handle_t* tavo_view_root_open_any(tbs_status_t* status, int silent) {
    tavo_handle_t* handle = tavo_view_root_open_type(DYVWROOT, status);
    if (handle == nullptr) handle = tavo_view_root_open_type(AUVWROOT, status);
    if (handle == nullptr && !silent) {
        tvthread_lock_guard guard(&g_lock);
        if (g_failures[DYVWROOT] == 1 || g_failures[AUVWROOT] == 1) print_not_available(*status);
    }
    return handle;
}

tbs_status_t tavo_view_root_close_type(int32_t vrtype, tavo_handle_t* handle) {
    trace_called("tavo_view_root_close_type");
    if (!valid_type(vrtype)) return TBS_ST_EINVAL;
    tvthread_lock_guard guard(&g_lock);
    if (handle != &tavo_handle[vrtype]) return TBS_ST_EINVAL;
    HANDLE device = tavo_handle[vrtype].fhandle;
    // Reached with no device when a record is closed more often than it was opened, before the
    // count can drop below zero.
    if (device == INVALID_HANDLE_VALUE) pfm_assert_fail("vh != INVALID_HANDLE_VALUE", "tavo_ioctl", 323);
    // Of three opens, the first two closes just lower the count. Resetting fhandle after the third
    // makes later commands on the record end with TBS_ST_EINVAL.
    if (--g_refs[vrtype] == 0) {
        CloseHandle(device);
        tavo_handle[vrtype].fhandle = INVALID_HANDLE_VALUE;
    }
    return TBS_ST_OK;
}

tbs_status_t tavo_view_root_close(tavo_handle_t* handle) { return tavo_view_root_close_type(DYVWROOT, handle); }

tbs_status_t tavo_view_root_close_any(tavo_handle_t* handle) {
    // Checked before handle->vrtype is read, so only the library's own records are dereferenced.
    if (handle != &tavo_handle[DYVWROOT] && handle != &tavo_handle[AUVWROOT]) return TBS_ST_EINVAL;
    return tavo_view_root_close_type(handle->vrtype, handle);
}

tbs_status_t tavo_cmd(tavo_handle_t* handle, int* error, tbs_status_t* status, uint32_t op, uint32_t arg, char* pn1,
                      uint32_t pn1_len, uint32_t pn1_size, char* pn2, uint32_t pn2_len, uint32_t pn2_size, void* info,
                      uint32_t info_len) {
    // The block can live on the stack because send_block does not return before the reply is read
    // or the call has failed. The paths and info still point to the caller's memory, where results
    // are written.
    tavo_mcb_t block{op, arg, {pn1, pn1_len, pn1_size}, {pn2, pn2_len, pn2_size}, info_len, info, TBS_ST_OK};
    trace_block(MSG_CMD, block);
    send_block(handle, &block, error);
    *status = block.status;
    return block.status;
}

void tavo_mcb_cmd(tavo_handle_t* handle, tavo_mcb_t* block, int* error) {
    trace_block(MSG_MCB_CMD, *block);
    send_block(handle, block, error);
}

tavo_mcb_call_t* tavo_mcb_send(tavo_handle_t* handle, tavo_mcb_t* block, int* error) {
    trace_block(MSG_MCB_CMD, *block);
    return send_call(handle, block, error);
}

// The call is deleted only after finish_call returns, since a pending operation uses its reply
// buffer and OVERLAPPED. Each call must be finished once, with the record it was sent through.
void tavo_mcb_finish(tavo_handle_t* handle, tavo_mcb_call_t* call) {
    if (call == nullptr) return;
    finish_call(device_of(handle), *call);
    delete call;
}

// tavo_version_string repeats these three strings, so change both together.
void tavo_version_banner() { imsg_print_version_line("rozevezezavu", "8.0.1.8", "Tue Sep 19 01:35:58 2017"); }

void tavo_version_string(char* buf) {
    imsg_sprint_version_line(buf, "rozevezezavu", "8.0.1.8", "Tue Sep 19 01:35:58 2017");
}
