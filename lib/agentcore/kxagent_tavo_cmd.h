// The agent's voice towards the tavo driver's control device: registering
// and removing the view, mounting and unmounting VOBs, invalidating the
// driver's cached objects, names or whole view, and asking for the extended
// status of a path. Every command is one command block sent to the
// automatic-root control device (lib/tavo/tavo_ioctl.h) with its record
// (lib/tavo/tavo_wire.h); the object holds no driver handle, and several
// threads may send commands at once.
//
// Registering the view asks the driver request handler of the name space for
// the socket address of its channel: the name space installs the way to it
// (kxa_tavo_handler_install) when the program starts.
//
// Driver missing or disabled: register, unregister, invalidations and status
// queries give TBS_ST_NOT_TORVANE_OBJ; mount_vob and umount_vob KXA_ST_FAILURE;
// the two text queries TBS_ST_ERR. An interrupted device call (system error
// EINTR) is sent again; another system error becomes the status of its errno
// value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/agentcore/kxagent_status.h"
#include "lib/tavo/tavo_ioctl.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

struct sockaddr;

// The driver request handler as the agent core sees it: registering the view
// and serving it.
class KXAgent_TAVO_Socket_Owner {
public:
    virtual ~KXAgent_TAVO_Socket_Owner() = default;
    // The socket address of the handler's transport; null when it has none
    // (the driver's request channel is a device, not a socket).
    virtual const sockaddr* get_socket_address() = 0;
    // Traces the 16-byte address a MKVIEWTAG record carries.
    virtual void trace_sockaddr(const uint8_t* address) = 0;
    // Opens the view's driver channel and starts the driver threads: 0 or a
    // failure (KXA_ST_FAILURE when the handler has no channel to open).
    virtual tbs_status_t start_listening() { return KXA_ST_FAILURE; }
    // Closes the channel when open; may be called again.
    virtual void stop_listening() {}
};

// The handler: made on first use when create is set, else only when it
// exists already; null for none.
using kxa_tavo_handler_proc_t = KXAgent_TAVO_Socket_Owner* (*)(bool create);
// Installs the way to the handler (null: none again) and returns the previous
// one. Without one there is no handler and register_view gives TBS_ST_ENOMEM.
kxa_tavo_handler_proc_t kxa_tavo_handler_install(kxa_tavo_handler_proc_t proc);
// The handler through the installed way (create as for the proc); null
// without one.
KXAgent_TAVO_Socket_Owner* kxa_tavo_handler(bool create);

// The values of the view that the commands carry.
struct KXAgent_TAVO_View_Info {
    std::string server_tag;        // the view tag
    std::string storage_location;  // the view storage directory
    tbs_uuid_t view_uuid;
    std::string cltxt_cache_dir;
};

// The codes the agent hands the driver with an object's invalidation
// (KXAgent_TAVO_Ioctl::inval_obj), named after the change that asks it; the
// driver reads them.
enum kxa_inval_code_t : int {
    KXA_INVAL_CHECKOUT = 10,    // the element was checked out
    KXA_INVAL_MKELEM = 11,      // an element was made in the directory
    KXA_INVAL_FLUSH = 13,       // a checkin, a restore, an update, a removed load rule
    KXA_INVAL_RMNAME = 17,      // a name was removed from the directory
    KXA_INVAL_UNCHECKOUT = 27,  // a checkout was cancelled or ended, a merge
    KXA_INVAL_MOVE = 66,        // a name was moved or renamed
};

// The three targets of an invalidation (the name space's view_inval_name,
// view_inval_obj and view_inval_view): one argument each, in this order.
enum : int { KXA_INVAL_NOT_IN_CACHES = 0, KXA_INVAL_IN_CACHES = 1 };
enum : int { KXA_INVAL_NOT_IN_DRIVER = 0, KXA_INVAL_IN_DRIVER = 1 };
enum : int { KXA_INVAL_NOT_IN_DATABASE = 0, KXA_INVAL_IN_DATABASE = 1 };

// The two commands of an object's and a name's invalidation, sent and not
// yet answered (KXAgent_TAVO_Ioctl::send_inval_obj_and_name). The device
// stays open for them until finish; the destructor finishes an unfinished
// pair and drops its statuses.
class KXAgent_TAVO_Inval_Pair {
public:
    KXAgent_TAVO_Inval_Pair();
    ~KXAgent_TAVO_Inval_Pair();
    KXAgent_TAVO_Inval_Pair(const KXAgent_TAVO_Inval_Pair&) = delete;
    KXAgent_TAVO_Inval_Pair& operator=(const KXAgent_TAVO_Inval_Pair&) = delete;

    // Reads the two replies (the thread's commands sent before first): each
    // status is the one its call alone gives. An interrupted command is sent
    // again alone once both replies are in. Once only.
    void finish(tbs_status_t* obj_status, tbs_status_t* name_status);

private:
    friend class KXAgent_TAVO_Ioctl;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class KXAgent_TAVO_Ioctl {
public:
    // "ctor-view": takes the view's values through its accessors
    // (get_server_tag, get_storage_location, get_view_uuid as text,
    // get_cltxt_cache_dir). The view is not owned.
    template <class View>
    explicit KXAgent_TAVO_Ioctl(View* view) : KXAgent_TAVO_Ioctl(info_of(view)) {}
    explicit KXAgent_TAVO_Ioctl(const KXAgent_TAVO_View_Info& view);
    virtual ~KXAgent_TAVO_Ioctl();
    KXAgent_TAVO_Ioctl(const KXAgent_TAVO_Ioctl&) = delete;
    KXAgent_TAVO_Ioctl& operator=(const KXAgent_TAVO_Ioctl&) = delete;

    // MKVIEWTAG with the handler's socket address (16 zero bytes when it has
    // none): the driver's status; TBS_ST_ENOMEM without a driver request
    // handler, TBS_ST_EPFNOSUPPORT for a socket address that is not IPv4,
    // TBS_ST_ERR when it cannot be copied, a path failure's errno status.
    tbs_status_t register_view();
    // RMVIEWTAG: the driver's status, unmapped.
    tbs_status_t unregister_view();
    // 0, KXA_ST_ALREADY_MOUNTED already mounted, KXA_ST_FAILURE
    // (KXA_ST_NOT_FOUND for TBS_ST_NOT_FOUND and TBS_ST_ENOENT).
    tbs_status_t mount_vob(const char* vob_tag, const char* vob_storage, const tbs_oid_t& replica_oid,
                           const tbs_oid_t& family_oid);
    // 0, KXA_ST_NOT_MOUNTED not mounted, KXA_ST_FAILURE or KXA_ST_NOT_FOUND;
    // *driver_status (may be null) gets the driver's own status.
    tbs_status_t umount_vob(const char* vob_tag, const tbs_oid_t& replica_oid, tbs_status_t* driver_status);
    // IOINVAL of an object; the caller's code (kxa_inval_code_t) chooses the
    // kind (14, 32, KXA_INVAL_RMNAME, KXA_INVAL_UNCHECKOUT, KXA_INVAL_MOVE: 5;
    // 124, 130: 7; 126, 131: 6; any other: 2).
    // TBS_ST_TAVO_UNKNOWN_ERR when the view directory under the automatic root
    // cannot be had.
    tbs_status_t inval_obj(const tbs_uuid_t& vob_uuid, const tbs_oid_t& oid, int code);
    tbs_status_t inval_name(const tbs_uuid_t& vob_uuid, const tbs_oid_t& dir_oid, const char* name);
    tbs_status_t inval_view();
    // inval_obj(vob_uuid, oid, code) and inval_name(vob_uuid, dir_oid, name)
    // sent back to back without waiting for their replies, which the pair's
    // finish reads: the driver gets them in the order the calling thread
    // sends its commands, and each status is the one its call alone gives.
    // The pair is finished on this thread.
    std::unique_ptr<KXAgent_TAVO_Inval_Pair> send_inval_obj_and_name(const tbs_uuid_t& vob_uuid, const tbs_oid_t& oid,
                                                                     int code, const tbs_oid_t& dir_oid,
                                                                     const char* name);
    // XSTAT of a path (following, or not following, a last symbolic link).
    // On success copies the outputs whose pointers are not null; otherwise
    // leaves them untouched.
    tbs_status_t get_xstat(const char* path, view_vstat_t* vstat, tbs_oid_t* obj_oid, tbs_oid_t* elem_oid,
                           vob_mtype_t* mtype, tbs_uuid_t* replica_uuid);
    tbs_status_t get_xstat(const char* path, view_vstat_t* vstat, tbs_uuid_t* replica_uuid) {
        return get_xstat(path, vstat, nullptr, nullptr, nullptr, replica_uuid);
    }
    tbs_status_t get_xstat_nofollow(const char* path, view_vstat_t* vstat, tbs_oid_t* obj_oid, tbs_oid_t* elem_oid,
                                    vob_mtype_t* mtype, tbs_uuid_t* replica_uuid);

    // Sends a block on the automatic-root device with raises deferred: the
    // open's status (TBS_ST_NOT_TORVANE_OBJ), the status of a system error, or
    // the block's status word.
    static tbs_status_t tavo_ioctl(tavo_mcb_t* block);
    // Traces a MKVIEWTAG record at level 4, and hands its socket address to
    // the driver request handler when that exists.
    static void print_mkview(const tavo_mkviewtag_t* record);

    // The values "ctor-view" takes from the view.
    template <class View>
    static KXAgent_TAVO_View_Info info_of(View* view) {
        KXAgent_TAVO_View_Info info;
        info.server_tag = view->get_server_tag();
        info.storage_location = view->get_storage_location();
        info.cltxt_cache_dir = view->get_cltxt_cache_dir();
        std::string uuid = view->get_view_uuid();
        if (tbs_str_to_uuid(uuid.c_str(), &info.view_uuid) != 0) info.view_uuid = TBS_UUID_NULL;
        return info;
    }

private:
    // The automatic root's directory of the view, and its object path: 0, or
    // TBS_ST_TAVO_UNKNOWN_ERR without the root, or a path failure's errno status.
    tbs_status_t inval_dirs(std::string* dir, std::string* objdir) const;
    tbs_status_t invalidate(const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid, uint32_t kind, const char* name);
    tbs_status_t xstat(const char* path, bool follow, view_vstat_t* vstat, tbs_oid_t* obj_oid, tbs_oid_t* elem_oid,
                       vob_mtype_t* mtype, tbs_uuid_t* replica_uuid);

    KXAgent_TAVO_View_Info view_;
};

// The view-tag root directory the driver reports for root type 0 or 1: the
// command's status (the text is set when the device call succeeded), or
// TBS_ST_ERR when the device does not open.
tbs_status_t kxagent_tavo_get_viewtag_dir(int32_t vrtype, std::string& text);
// The driver's extended-naming symbol for root type 0 or 1; as above.
tbs_status_t kxagent_tavo_get_vxsuffix(int32_t vrtype, std::string& text);
