// tavod as an application on a view: it stats, lists, reads, writes and
// removes files under a view root by sending the view's agent the requests
// the kernel driver would send for an application (Root, Lookup, Getattr,
// Setattr, Readdir, Getcleartext, Create, Remove) over the view's request channel,
// and reads or writes the cleartext file the agent names. Every reply is
// outside input: lengths, names and paths are checked before use, and a
// reply that does not hold is refused with a reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "tools/tavod/tavod_channel.h"

// A VOB mounted in a view, as its MOUNT record gave it.
struct tavod_vob {
    std::string tag;
    tbs_uuid_t replica{};
    tbs_oid_t family{};
    std::string cltxt_root;  // the view's cleartext cache directory
};

// A path under a view root taken apart: the view, the VOB and the names below
// the VOB's root, with "." and ".." already applied.
struct tavod_view_path {
    tbs_uuid_t view_uuid{};
    std::string storage;          // the view storage directory, as MKVIEWTAG gave it
    bool view_root = false;       // the path is the view's own directory: no VOB
    std::vector<tavod_vob> vobs;  // the view's VOBs, for the view root only
    tavod_vob vob;
    std::vector<std::string> names;
};

class tavod_app {
public:
    // Entries of one listing, at most: an agent that never ends one is refused.
    static constexpr size_t MAX_ENTRIES = 100000;
    // Bytes of entries asked for by one Readdir.
    static constexpr uint32_t READDIR_SIZE = 8192;
    // Bytes of a cleartext name asked for by Getcleartext and Create.
    static constexpr uint32_t CLTXT_SIZE = 1024;

    struct object {
        view_fhandle_t file{};
        view_vstat_t vstat{};
    };

    // How a request reaches the agent and its reply comes back.
    using transport = std::function<tavod_channel::result(uint32_t proc, const std::vector<uint8_t>& payload)>;

    // Requests go on channel (which may be null: every request then fails)
    // for view; xids numbers them; each waits timeout_ms for its reply.
    tavod_app(std::shared_ptr<tavod_channel> channel, const tbs_uuid_t& view, std::atomic<uint32_t>* xids,
              int timeout_ms);
    // Requests go through send.
    tavod_app(transport send, const tbs_uuid_t& view, std::atomic<uint32_t>* xids);

    // One request each. The result is 0, the status the agent answered,
    // TBS_ST_TIMED_OUT when no reply came in time, or TBS_ST_VIEW_UNKNOWN_ERR
    // when there is no channel, the agent refused the procedure or the reply
    // does not hold; why() says which.
    tbs_status_t root(const tavod_vob& vob, object* out);
    tbs_status_t lookup(const object& dir, const std::string& name, object* out);
    tbs_status_t getattr(const object& obj, object* out);
    // The entry names of a directory ("." and ".." left out), read with as
    // many Readdir requests as the agent needs, each from the last cookie.
    tbs_status_t readdir(const object& dir, std::vector<std::string>* names);
    // The cleartext as the agent named it, and whether it is relative to the
    // cleartext cache root (else to the view storage, or absolute).
    tbs_status_t getcleartext(const object& obj, std::string* path, bool* cache_relative);
    // A new view-private file; *cltxt its container relative to the view storage.
    tbs_status_t create(const object& dir, const std::string& name, object* out, std::string* cltxt);
    // The size and modification time of a file whose container was written,
    // as the driver tells the agent when the file is closed.
    tbs_status_t set_written(const object& file, uint64_t size, object* out);
    // The access and modification times of a file (seconds; now for null).
    tbs_status_t set_times(const object& file, const int64_t* times, object* out);
    tbs_status_t remove(const object& dir, const std::string& name);
    // Moves a name to another, in the same VOB; the agent replaces a
    // view-private file of the new name.
    tbs_status_t rename(const object& from_dir, const std::string& from_name, const object& to_dir,
                        const std::string& to_name);
    // The text of a symbolic link.
    tbs_status_t readlink(const object& link, std::string* target);

    // Symbolic links one walk follows at most.
    static constexpr int MAX_LINKS = 20;

    // Root of the path's VOB, then one Lookup for each of its first count
    // names; count beyond the names means all of them. A symbolic link met on
    // the way is read and its relative target walked from the link's directory;
    // a final one only when follow is set, else it is the answer. More than
    // MAX_LINKS links give TBS_ST_ELOOP, an absolute target or one that climbs
    // above the VOB root TBS_ST_EINVAL.
    tbs_status_t walk(const tavod_view_path& at, size_t count, bool follow, object* out);

    // The commands of the control socket on a resolved path (shown is the path
    // as given): true with the reply body in *out, false with the error text.
    // stat follows a final symbolic link only when follow is set.
    bool stat(const tavod_view_path& at, const std::string& shown, std::string* out, bool follow = false);
    bool list(const tavod_view_path& at, const std::string& shown, std::string* out);
    bool read(const tavod_view_path& at, const std::string& shown, std::string* out);
    bool write(const tavod_view_path& at, const std::string& shown, const std::vector<uint8_t>& data, std::string* out);
    bool rm(const tavod_view_path& at, const std::string& shown, std::string* out);
    // Creates the file as write does and fills it from the local regular file
    // local, which this driver reads itself: no size limit of the command line.
    bool copy(const tavod_view_path& at, const std::string& shown, const std::string& local, std::string* out);
    // The bytes of the file at the path (a final link followed) into the
    // local file local, created or truncated.
    bool copy_out(const tavod_view_path& at, const std::string& shown, const std::string& local, std::string* out);
    // Sets the times of the object at the path (a final link followed):
    // times holds access and modification seconds, or is null for now.
    bool touch(const tavod_view_path& at, const std::string& shown, const int64_t* times, std::string* out);
    // Renames from to to (both under one view's root): the walks to both
    // parents, then Rename.
    bool mv(const tavod_view_path& from, const std::string& shown_from, const tavod_view_path& to,
            const std::string& shown_to, std::string* out);

    const std::string& why() const { return why_; }

    // One line for an object: type, mode, size and name.
    static std::string line(const view_vstat_t& vstat, const std::string& name);

private:
    template <auto Encode, class Req, auto Decode, class Reply>
    tbs_status_t ask(uint32_t proc, const char* what, Req* req, Reply* reply);
    view_hdr_req_t header();
    // One Setattr of the file; the attributes it answers in *out.
    tbs_status_t setattr(const object& file, const view_set_attr_t& sattr, object* out);
    // The local path of a cleartext the agent named relative to dir (what_dir
    // says which directory), or as it is when absolute_ok and it is absolute:
    // true, or false with why().
    bool local_path(const std::string& name, const std::string& dir, const char* what_dir, bool absolute_ok,
                    std::string* path);
    bool fail(const std::string& shown, std::string* out);
    // The walk to a file and its cleartext (local name in *path) opened for
    // reading: the descriptor, or -1 after fail().
    int open_cleartext(const tavod_view_path& at, const std::string& shown, std::string* path, std::string* out);
    // Writes a file's bytes into an open container: 0 with the count, or an
    // errno value.
    using filler = std::function<int(int fd, uint64_t* written)>;
    // The walk to the parent, Create, fill into the container, Setattr.
    bool create_filled(const tavod_view_path& at, const std::string& shown, const filler& fill, std::string* out);

    transport send_;
    tbs_uuid_t view_;
    std::atomic<uint32_t>* xids_;
    std::string why_;
};
