// The driver control library: opens the tavo driver's two control devices,
// shares one handle per device within the process, and sends commands in
// command blocks, one at a time or several back to back.
//
// Statuses are those of the shared status space: 0 success,
// TBS_ST_NOT_TORVANE_OBJ driver not available, TBS_ST_EINVAL wrong handle. The
// system error of a device call comes back through an out-argument: 0, or an
// errno value as the driver reports it (EINTR for an interrupted command; see
// platform/device.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ks/thread/imsg_table.h"
#include "lib/tbs/tbs_status.h"
#include "platform/handle.h"

// Root types: the dynamic view root ("\\.\tavo_specdev") and the automatic
// view root ("\\.\tavo_rspecdev").
enum : int32_t {
    DYVWROOT = 0,
    AUVWROOT = 1,
};

// Command numbers the system sends.
enum : uint32_t {
    TAVO_CMD_XSTAT = 2,
    TAVO_CMD_IOINVAL = 5,
    TAVO_CMD_MKVIEWTAG = 7,
    TAVO_CMD_RMVIEWTAG = 8,
    TAVO_CMD_GET_VIEWTAG_DIR = 11,
    TAVO_CMD_GET_VXSUFFIX = 20,
    TAVO_CMD_MOUNT = 36,
    TAVO_CMD_UNMOUNT = 37,
};

// The shared open device of a root type; callers hold a pointer to it.
struct tavo_handle_t {
    HANDLE fhandle;
    int32_t vrtype;
};

// A pathname descriptor: the text (or output buffer), its length without the
// terminating zero, and the buffer size (length + 1 for a text passed in).
// All zeros stands for no path.
struct tavo_pname_desc_t {
    char* pname;
    uint32_t len;
    uint32_t size;
};

// The command block. On the device it is 44 bytes; the pointers travel as
// offsets (lib/tavo/tavo_wire.h). info_len is the byte length of the record's
// device image; the driver reads and writes the record in place.
struct tavo_mcb_t {
    uint32_t op;
    uint32_t arg;
    tavo_pname_desc_t pn1;
    tavo_pname_desc_t pn2;
    uint32_t info_len;
    void* info;
    tbs_status_t status;  // written by the driver
};

// The status word of a block whose device call failed.
constexpr tbs_status_t TAVO_ST_CALL_FAILED = TBS_ST_TAVO_UNKNOWN_ERR;

// ---- Opening and closing ----
// The record of the type's open device, or null with *status
// TBS_ST_NOT_TORVANE_OBJ (the driver is absent, disabled by ORVEL_NO_TAVO=TRUE,
// or the type is neither 0 nor 1).
tavo_handle_t* tavo_view_root_open_type(int32_t vrtype, tbs_status_t* status);
// As above; when not silent, the first failure of a run of failures of the type
// prints message 0.
tavo_handle_t* tavo_view_root_open_sil_type(int32_t vrtype, tbs_status_t* status, int silent);
// Silent; device handles are never inherited by child processes anyway.
tavo_handle_t* tavo_view_root_open_no_inherit_type(int32_t vrtype, tbs_status_t* status);
tavo_handle_t* tavo_view_root_open(tbs_status_t* status);
tavo_handle_t* tavo_view_root_open_sil(tbs_status_t* status, int silent);
tavo_handle_t* tavo_view_root_open_no_inherit(tbs_status_t* status);
// Root type 0, else root type 1; null when neither opens.
tavo_handle_t* tavo_view_root_open_any(tbs_status_t* status, int silent);
// Drops one reference; the last closes the device. 0, or TBS_ST_EINVAL when the
// handle is not the type's record (nothing changes then).
tbs_status_t tavo_view_root_close_type(int32_t vrtype, tavo_handle_t* handle);
tbs_status_t tavo_view_root_close(tavo_handle_t* handle);
tbs_status_t tavo_view_root_close_any(tavo_handle_t* handle);

// ---- Commands ----
// Sends one command in a block of its own; *error gets the system error and
// *status the block's status word (TBS_ST_TAVO_UNKNOWN_ERR when the device call
// failed), which is also the result. A handle that is not an open record gives
// TBS_ST_EINVAL.
tbs_status_t tavo_cmd(tavo_handle_t* handle, int* error, tbs_status_t* status, uint32_t op, uint32_t arg, char* pn1,
                      uint32_t pn1_len, uint32_t pn1_size, char* pn2, uint32_t pn2_len, uint32_t pn2_size, void* info,
                      uint32_t info_len);
// Sends the caller's block; its status word holds the result
// (TBS_ST_TAVO_UNKNOWN_ERR when the device call failed, which *error reports).
void tavo_mcb_cmd(tavo_handle_t* handle, tavo_mcb_t* block, int* error);
// A block sent whose reply is still to be read.
struct tavo_mcb_call_t;
// Sends the block without waiting for its reply: the call, whose reply
// tavo_mcb_finish reads, or null when the call is over already (the block's
// status word and *error are set as tavo_mcb_cmd leaves them). The block,
// its texts, its record and *error must stay valid until then.
tavo_mcb_call_t* tavo_mcb_send(tavo_handle_t* handle, tavo_mcb_t* block, int* error);
// Reads the reply of a sent call into its block and error (the replies of
// the thread's earlier calls on the device are read first) and frees the
// call; null does nothing. The handle stays open until then.
void tavo_mcb_finish(tavo_handle_t* handle, tavo_mcb_call_t* call);

// The command's name for traces; "(invalid)" outside 1..64.
const char* tavo_cmd_name(uint32_t op);

// ---- Identity ----
void tavo_version_banner();
// buf must hold the line (80 bytes are enough).
void tavo_version_string(char* buf);
// Catalog "tavo_lib", module "tavo", set 1, six messages.
const imsg_msg_table_t* _tavo_tavo_msg_table_adr();
