// tavod as an application on a view.
#include "tools/tavod/tavod_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "lib/rpc/xdr.h"
#include "lib/tavo/view_proc.h"
#include "tools/tavod/tavod_channel.h"
#include "platform/tavod_text.h"

using tavod_text::quote;

namespace {

// A decoded reply, released in free mode whatever became of it.
template <auto Proc, class T>
struct decoded {
    // Value-initialised, so the destructor finds null pointers when ask returned before it decoded
    // anything, as after a failed send.
    T rec{};
    decoded() = default;
    // A copy would hold the same pointers, and both destructors would release them.
    decoded(const decoded&) = delete;
    decoded& operator=(const decoded&) = delete;
    // Runs when the calling method returns, also after a decode that stopped halfway. Whatever the
    // caller wants to keep must have been copied out of rec by then.
    ~decoded() { xdr_free(xdr_proc<Proc>, &rec); }
};

// Called for a status other than success. The default text loses nothing, since ask appends the
// number itself.
const char* rpc_text(uint32_t rpc_status) {
    switch (rpc_status) {
    case VIEW_RPC_PROC_UNAVAIL: return "the agent does not serve this procedure";
    case VIEW_RPC_GARBAGE_ARGS: return "the agent could not decode the request";
    case VIEW_RPC_SYSTEM_ERR: return "the agent could not encode its reply";
    default: return "the agent answered an unknown RPC status";
    }
}

// A name an application may send in a request: one component, no NUL.
bool check_name(const std::string& name, std::string* why) {
    // walk resolves "." and ".." itself and does not pass them to lookup, so here they can only be
    // a caller's mistake. "a/b" is refused because a request names one entry of one directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        *why = "\"" + quote(name) + "\" is not a name";
        return false;
    }
    // The requests carry the name as a C string, which ends at the first NUL: "a", NUL, "b" would
    // act on the entry "a".
    if (name.find('\0') != std::string::npos) {
        *why = "\"" + quote(name) + "\" holds a NUL byte";
        return false;
    }
    // A name of exactly VIEW_MAX_NAME bytes still passes.
    if (name.size() > VIEW_MAX_NAME) {
        *why = "a name is longer than " + std::to_string(VIEW_MAX_NAME) + " bytes";
        return false;
    }
    return true;
}

// A path text of a reply: present, its length word its length, within max.
bool reply_text(const char* text, uint32_t len, uint32_t max, std::string* out) {
    // The null test must come before strlen. A length of 5 with a NUL after the second byte fails,
    // as strlen gives 2. Empty text is refused too, so walk and local_path can look at the first
    // character of what they get.
    if (text == nullptr || len == 0 || len > max || strlen(text) != len) return false;
    out->assign(text, len);
    return true;
}

// Judges by the attributes that came with the object's last reply; no request is sent.
bool is_dir(const tavod_app::object& o) { return o.vstat.fstat.type == TBS_FTYPE_DIR; }

// ask compares a failed result's error with this text, to show it as it stands and not as a
// missing reply. Both places must use the same constant.
const char k_no_agent[] = "no agent serves the view's channel";

}  // namespace

// Wraps the channel in a transport and hands over to the constructor below, so the rest of the
// class knows only a function that sends a payload and returns a result. The closure shares
// ownership of the channel.
tavod_app::tavod_app(std::shared_ptr<tavod_channel> channel, const tbs_uuid_t& view, std::atomic<uint32_t>* xids,
                     int timeout_ms)
    : tavod_app(
          [channel = std::move(channel), timeout_ms](uint32_t proc, const std::vector<uint8_t>& payload) {
              // Tested for each request and not once at construction: one operation sends several
              // requests, and the agent may leave between two of them.
              if (channel == nullptr || !channel->connected()) {
                  tavod_channel::result none;
                  none.error = k_no_agent;
                  return none;
              }
              return channel->call(proc, payload, tavod_channel::DEFAULT_CAPACITY, timeout_ms);
          },
          view, xids) {}

// xids is kept as a pointer and not owned: the counter must outlive this object.
tavod_app::tavod_app(transport send, const tbs_uuid_t& view, std::atomic<uint32_t>* xids)
    : send_(std::move(send)), view_(view), xids_(xids) {}

// fetch_add returns the value before the addition, so a counter that starts at 1 numbers the
// requests 1, 2, 3. Being atomic, it can be shared by several of these objects without two
// requests drawing the same number at once.
view_hdr_req_t tavod_app::header() { return view_hdr_req_t{0, xids_->fetch_add(1), view_, {0, 0}}; }

// Sends req and decodes the reply into *reply (which the caller releases);
// the agent's status when it is not 0.
template <auto Encode, class Req, auto Decode, class Reply>
tbs_status_t tavod_app::ask(uint32_t proc, const char* what, Req* req, Reply* reply) {
    // Drops the reason left by an earlier request, so that after a failure why_ speaks of this
    // one.
    why_.clear();
    // The upper bound of an encoded request: the encoder works inside this buffer and reports
    // failure when the request does not fit.
    std::vector<uint8_t> payload(16384);
    xdr_stream xdrs;
    xdrmem_create(&xdrs, payload.data(), static_cast<uint32_t>(payload.size()), XDR_OP_ENCODE);
    bool ok = Encode(&xdrs, req) != 0;
    // The stream's position is the encoded length: a request that takes 120 bytes is sent as 120
    // bytes, not as the whole buffer.
    payload.resize(xdrs_getpos(&xdrs));
    xdrs_destroy(&xdrs);
    if (!ok) {
        why_ = std::string(what) + ": the request does not encode";
        return TBS_ST_EINVAL;
    }
    // From here the answer is checked in layers, each meaningful only if the one before held: the
    // transport delivered a reply, the RPC layer accepted the call, the record decodes, and the
    // agent's own status is 0.
    tavod_channel::result res = send_(proc, payload);
    if (!res.ok) {
        why_ = std::string(what) + ": " +
               (res.error == k_no_agent ? res.error : "no reply from the agent (" + res.error + ")");
        // The transport reports its failures as text, so a timeout is recognised by its exact
        // wording. Other transport failures share one status.
        return res.error == "timed out" ? TBS_ST_TIMED_OUT : TBS_ST_VIEW_UNKNOWN_ERR;
    }
    if (res.rpc_status != VIEW_RPC_SUCCESS) {
        why_ = std::string(what) + ": " + rpc_text(res.rpc_status) + " (RPC status " + std::to_string(res.rpc_status) +
               ")";
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    // The stream is given the reply's real size, so a record that claims more than was received
    // fails to decode. xdrs can be used again because the encoding stream was destroyed above.
    xdrmem_create(&xdrs, res.reply.data(), static_cast<uint32_t>(res.reply.size()), XDR_OP_DECODE);
    ok = Decode(&xdrs, reply) != 0;
    xdrs_destroy(&xdrs);
    // The decoder may have allocated some members before it failed; they stay in *reply for the
    // caller's decoded object to release.
    if (!ok) {
        why_ = std::string(what) + ": malformed reply";
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    // Every reply type used with ask needs a hdr with a status. The agent's value is passed on
    // unchanged, so callers see the agent's error and not a general one.
    if (reply->hdr.status != TBS_ST_OK) {
        why_ = std::string(what) + ": " + tbs_strerror(reply->hdr.status) + " (status " +
               std::to_string(reply->hdr.status) + ")";
        return reply->hdr.status;
    }
    return TBS_ST_OK;
}

// Gives the object every walk starts from; list also calls it once for each VOB when it shows the
// view root.
tbs_status_t tavod_app::root(const tavod_vob& vob, object* out) {
    // The VOB is named by its replica; a Root request with a path name is
    // refused by the agent.
    char empty[1] = "";
    view_replica_root_req_t req{header(), vob.family, vob.replica, empty, empty, 0, nullptr};
    decoded<xdr_view_getattr_reply_t, view_getattr_reply_t> reply;
    std::string what = "Root of \"" + quote(vob.tag) + "\"";
    tbs_status_t status = ask<xdr_view_replica_root_req_t, view_replica_root_req_t, xdr_view_getattr_reply_t>(
        VIEW_PROC_ROOT, what.c_str(), &req, &reply.rec);
    // *out is written only after success, here and in the other request methods that fill an
    // object.
    if (status != TBS_ST_OK) return status;
    out->file = reply.rec.file;
    out->vstat = reply.rec.vstat;
    return TBS_ST_OK;
}

tbs_status_t tavod_app::lookup(const object& dir, const std::string& name, object* out) {
    if (!check_name(name, &why_)) return TBS_ST_EINVAL;
    // The request holds a pointer to the name, not the name itself, so the copy has to live until
    // ask has encoded it.
    std::string copy = name;
    view_lookup_req_t req{header(), dir.file, copy.data(), 0, nullptr};
    decoded<xdr_view_lookup_reply_t, view_lookup_reply_t> reply;
    std::string what = "Lookup of \"" + quote(name) + "\"";
    tbs_status_t status = ask<xdr_view_lookup_req_t, view_lookup_req_t, xdr_view_lookup_reply_t>(
        VIEW_PROC_LOOKUP, what.c_str(), &req, &reply.rec);
    if (status != TBS_ST_OK) return status;
    // The reply brings the attributes along with the handle, so walk can tell links from
    // directories without a Getattr for each step.
    out->file = reply.rec.file;
    out->vstat = reply.rec.vstat;
    return TBS_ST_OK;
}

// Asks for the attributes of an object already found. stat uses it after the walk, to show what
// the agent says now and not what came with the Lookup.
tbs_status_t tavod_app::getattr(const object& obj, object* out) {
    view_getattr_req_t req{header(), obj.file};
    decoded<xdr_view_getattr_reply_t, view_getattr_reply_t> reply;
    tbs_status_t status = ask<xdr_view_getattr_req_t, view_getattr_req_t, xdr_view_getattr_reply_t>(
        VIEW_PROC_GETATTR, "Getattr", &req, &reply.rec);
    if (status != TBS_ST_OK) return status;
    out->file = reply.rec.file;
    out->vstat = reply.rec.vstat;
    return TBS_ST_OK;
}

// Collects a directory's names page by page. Each request carries the cookie of the page before,
// starting with 0, until the agent sets eof. After a failure, names may hold the pages read so
// far.
tbs_status_t tavod_app::readdir(const object& dir, std::vector<std::string>* names) {
    names->clear();
    uint32_t cookie = 0;
    for (;;) {
        view_readdir_req_t req{header(), dir.file, cookie, READDIR_SIZE};
        // Declared inside the loop, so each page is released before the next is requested; the
        // names have been copied into strings by then.
        decoded<xdr_view_readdir_reply_t, view_readdir_reply_t> reply;
        reply.rec.bufsize = READDIR_SIZE;  // the decoder's entry buffer
        tbs_status_t status = ask<xdr_view_readdir_req_t, view_readdir_req_t, xdr_view_readdir_reply_t>(
            VIEW_PROC_READDIR, "Readdir", &req, &reply.rec);
        if (status != TBS_ST_OK) return status;
        const view_readdir_reply_t& r = reply.rec;
        // Must hold before the entries are touched: the loop below trusts nbytes as the end of
        // buf.
        if (r.nbytes > r.bufsize || (r.nbytes > 0 && r.buf == nullptr)) {
            why_ = "Readdir: malformed reply";
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        // The entries as the decoder laid them out; checked all the same.
        for (uint32_t at = 0; at < r.nbytes;) {
            const char* e = r.buf + at;
            // The zeros matter when fewer bytes are left than an entry's fixed part: nothing is
            // copied then, and the namlen of 0 makes the entry malformed.
            uint16_t reclen = 0, namlen = 0;
            if (r.nbytes - at >= VIEW_DIRENT_FIXED) {
                // Copied and not read through a view_dirent pointer, because the record lengths
                // come from the reply and need not leave the next entry aligned.
                memcpy(&reclen, e + offsetof(view_dirent, reclen), sizeof reclen);
                memcpy(&namlen, e + offsetof(view_dirent, namlen), sizeof namlen);
            }
            // The name must lie inside its record and the record inside the page: with 40 bytes
            // left, a reclen of 48 is refused. As reclen is thus larger than the fixed part, at
            // moves forward on each turn and the loop ends.
            if (namlen == 0 || reclen < VIEW_DIRENT_FIXED + namlen || reclen > r.nbytes - at) {
                why_ = "Readdir: malformed entry";
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
            std::string name(e + VIEW_DIRENT_FIXED, namlen);
            // Such a name could not be sent back in a Lookup: check_name refuses it.
            if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
                why_ = "Readdir: the agent listed \"" + quote(name) + "\", which is no name";
                return TBS_ST_VIEW_UNKNOWN_ERR;
            }
            if (name != "." && name != "..") names->push_back(std::move(name));
            at += reclen;
        }
        // Looked at only after the page's entries were taken, since the last page can hold entries
        // as well.
        if (r.eof) return TBS_ST_OK;
        // Not at the end: the next request goes on from the last cookie, which
        // must have moved, and the listing must end some time.
        if (r.nbytes == 0 || r.cookie == cookie) {
            why_ = "Readdir: the listing does not advance past cookie " + std::to_string(cookie);
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        if (names->size() > MAX_ENTRIES) {
            why_ = "Readdir: the listing goes past " + std::to_string(MAX_ENTRIES) + " entries";
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        cookie = r.cookie;
    }
}

// Asks where an object's bytes lie in the local file system. *cache_relative tells which root a
// relative name belongs to: the cleartext cache when true, the view storage when false.
tbs_status_t tavod_app::getcleartext(const object& obj, std::string* path, bool* cache_relative) {
    view_readlink_req_t req{header(), obj.file, CLTXT_SIZE};
    decoded<xdr_view_cltxt_reply_t, view_cltxt_reply_t> reply;
    tbs_status_t status = ask<xdr_view_readlink_req_t, view_readlink_req_t, xdr_view_cltxt_reply_t>(
        VIEW_PROC_GETCLEARTEXT, "Getcleartext", &req, &reply.rec);
    if (status != TBS_ST_OK) return status;
    // The limit is the size sent in the request, so an answer longer than was asked for is
    // refused.
    if (!reply_text(reply.rec.pname, reply.rec.len, CLTXT_SIZE, path)) {
        why_ = "Getcleartext: the cleartext name is missing, too long or disagrees with its length";
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    *cache_relative = reply.rec.flag != 0;
    return TBS_ST_OK;
}

// Makes an empty regular file in dir. The contents do not travel over the channel: *cltxt names
// the container that create_filled then writes locally.
tbs_status_t tavod_app::create(const object& dir, const std::string& name, object* out, std::string* cltxt) {
    if (!check_name(name, &why_)) return TBS_ST_EINVAL;
    std::string copy = name;
    view_set_attr_t sattr{};
    sattr.flags = VIEW_SATTR_MODE;
    sattr.ftype = TBS_FTYPE_REG;
    sattr.mode = 0644;
    // The directory's modification time as this driver last saw it.
    view_create_req_t req{header(), dir.file, copy.data(), sattr, CLTXT_SIZE, dir.vstat.fstat.mtime};
    decoded<xdr_view_create_reply_t, view_create_reply_t> reply;
    std::string what = "Create of \"" + quote(name) + "\"";
    tbs_status_t status = ask<xdr_view_create_req_t, view_create_req_t, xdr_view_create_reply_t>(
        VIEW_PROC_CREATE, what.c_str(), &req, &reply.rec);
    if (status != TBS_ST_OK) return status;
    if (!reply_text(reply.rec.cltxt_pname, reply.rec.cltxt_len, CLTXT_SIZE, cltxt)) {
        why_ = what + ": the cleartext name is missing, too long or disagrees with its length";
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    out->file = reply.rec.file;
    out->vstat = reply.rec.vstat;
    return TBS_ST_OK;
}

// The reply holds attributes but no handle, so the handle is carried over from file. file and out
// may be the same object, as set_written and set_times are called; file is not needed any more
// once the request is answered.
tbs_status_t tavod_app::setattr(const object& file, const view_set_attr_t& sattr, object* out) {
    view_setattr_req_t req{header(), file.file, sattr};
    decoded<xdr_view_dir_reply_t, view_dir_reply_t> reply;
    tbs_status_t status = ask<xdr_view_setattr_req_t, view_setattr_req_t, xdr_view_dir_reply_t>(
        VIEW_PROC_SETATTR, "Setattr", &req, &reply.rec);
    if (status != TBS_ST_OK) return status;
    out->file = file.file;
    out->vstat = reply.rec.vstat;
    return TBS_ST_OK;
}

// Reports the size and a modification time of now, after the container was filled behind the
// agent's back.
tbs_status_t tavod_app::set_written(const object& file, uint64_t size, object* out) {
    view_set_attr_t sattr{};
    // flags names the members that are to be changed; the others stay zero in the request and are
    // not flagged.
    sattr.flags = VIEW_SATTR_SIZE | VIEW_SATTR_MTIME;
    sattr.size = size;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    sattr.mtime = {static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};
    return setattr(file, sattr, out);
}

// times is null for "now", or points to two values in whole seconds, access before modification:
// {100, 200} sends 100 s and 0 µs as access time, 200 s and 0 µs as modification time. With null,
// both get the same clock reading, microseconds included.
tbs_status_t tavod_app::set_times(const object& file, const int64_t* times, object* out) {
    view_set_attr_t sattr{};
    sattr.flags = VIEW_SATTR_ATIME | VIEW_SATTR_MTIME;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    sattr.atime = {static_cast<int32_t>(times != nullptr ? times[0] : now.tv_sec),
                   times != nullptr ? 0 : static_cast<int32_t>(now.tv_usec)};
    sattr.mtime = {static_cast<int32_t>(times != nullptr ? times[1] : now.tv_sec),
                   times != nullptr ? 0 : static_cast<int32_t>(now.tv_usec)};
    return setattr(file, sattr, out);
}

// dir should come from a walk just made, since its modification time goes into the request as this
// driver last saw it.
tbs_status_t tavod_app::remove(const object& dir, const std::string& name) {
    if (!check_name(name, &why_)) return TBS_ST_EINVAL;
    std::string copy = name;
    view_dir_req_t req{header(), dir.file, copy.data(), dir.vstat.fstat.mtime};
    decoded<xdr_view_dir_mod_reply_t, view_dir_mod_reply_t> reply;
    std::string what = "Remove of \"" + quote(name) + "\"";
    return ask<xdr_view_dir_req_t, view_dir_req_t, xdr_view_dir_mod_reply_t>(VIEW_PROC_REMOVE, what.c_str(), &req,
                                                                             &reply.rec);
}

tbs_status_t tavod_app::rename(const object& from_dir, const std::string& from_name, const object& to_dir,
                               const std::string& to_name) {
    // The second name is checked only if the first one passes, so why_ describes the first bad
    // name.
    if (!check_name(from_name, &why_) || !check_name(to_name, &why_)) return TBS_ST_EINVAL;
    std::string from_copy = from_name, to_copy = to_name;
    // Both directories go by handle, but only the target directory's modification time is sent.
    view_rename_req_t req{header(),    from_dir.file,  from_copy.data(),
                          to_dir.file, to_copy.data(), to_dir.vstat.fstat.mtime};
    decoded<xdr_view_dir_mod_reply_t, view_dir_mod_reply_t> reply;
    std::string what = "Rename of \"" + quote(from_name) + "\" to \"" + quote(to_name) + "\"";
    return ask<xdr_view_rename_req_t, view_rename_req_t, xdr_view_dir_mod_reply_t>(VIEW_PROC_RENAME, what.c_str(), &req,
                                                                                   &reply.rec);
}

tbs_status_t tavod_app::readlink(const object& link, std::string* target) {
    view_readlink_req_t req{header(), link.file, TBS_MAX_PNAME};
    decoded<xdr_view_readlink_reply_t, view_readlink_reply_t> reply;
    tbs_status_t status = ask<xdr_view_readlink_req_t, view_readlink_req_t, xdr_view_readlink_reply_t>(
        VIEW_PROC_READLINK, "Readlink", &req, &reply.rec);
    if (status != TBS_ST_OK) return status;
    // An empty link text is refused here, which lets walk test target[0].
    if (!reply_text(reply.rec.text, reply.rec.len, TBS_MAX_PNAME, target)) {
        why_ = "Readlink: the link text does not hold";
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return TBS_ST_OK;
}

// Resolves the first count names below the VOB root, one Lookup each. Callers pass all names to
// reach the object, or one fewer to reach its parent. With names a, l, f and a link l to "../b",
// the pending names become "..", b, f after l, and the result is b/f below the root.
tbs_status_t tavod_app::walk(const tavod_view_path& at, size_t count, bool follow, object* out) {
    // The directories walked so far, the VOB root first: ".." in a link's
    // target goes back one.
    std::vector<object> dirs(1);
    tbs_status_t status = root(at.vob, &dirs[0]);
    if (status != TBS_ST_OK) return status;
    object current = dirs[0];
    // A queue, because a link's target is put in front of the names still to come. A count of 0
    // leaves it empty, and the result is the VOB root itself.
    std::deque<std::string> pending(at.names.begin(), at.names.begin() + std::min(count, at.names.size()));
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // Only the root is left in dirs, so there is nothing to go back to.
            if (dirs.size() < 2) {
                why_ = "a symbolic link leads above the VOB root";
                return TBS_ST_EINVAL;
            }
            dirs.pop_back();
            current = dirs.back();
            continue;
        }
        object next;
        status = lookup(current, name, &next);
        if (status != TBS_ST_OK) return status;
        // A link in the middle of the path is followed whatever follow says, as the next name can
        // only be looked up in its target. follow decides about the last name alone.
        if (next.vstat.fstat.type == TBS_FTYPE_LNK && (follow || !pending.empty())) {
            // Counted over the whole walk and not per name, so a link that points to itself ends
            // here: MAX_LINKS links are followed, the next one fails.
            if (++links > MAX_LINKS) {
                why_ = "more than " + std::to_string(MAX_LINKS) + " symbolic links";
                return TBS_ST_ELOOP;
            }
            std::string target;
            status = readlink(next, &target);
            if (status != TBS_ST_OK) return status;
            // The walk knows only objects below this VOB's root, so a target that starts elsewhere
            // cannot be resolved.
            if (target[0] == '/' || target[0] == '\\') {
                why_ = "the symbolic link \"" + quote(name) + "\" has an absolute target";
                return TBS_ST_EINVAL;
            }
            std::vector<std::string> walk = tavod_text::split_path(target);
            // The target's names come before the rest of the path, and current stays as it is, so
            // they are looked up in the right directory.
            pending.insert(pending.begin(), walk.begin(), walk.end());
            continue;  // from the directory that holds the link
        }
        current = next;
        // Keeps dirs.back() equal to current whenever another name follows, which ".." relies on.
        // The last object is not pushed, as nothing is looked up in it.
        if (!pending.empty()) dirs.push_back(current);
    }
    *out = current;
    return TBS_ST_OK;
}

// Turns a cleartext name from the agent into a local path. The name must not be empty, which
// reply_text sees to. Reading accepts an absolute name; create_filled does not, so what it writes
// is named relative to the view storage.
bool tavod_app::local_path(const std::string& name, const std::string& dir, const char* what_dir, bool absolute_ok,
                           std::string* path) {
    if (name[0] == '/') {
        if (!absolute_ok) {
            why_ = "the cleartext name \"" + quote(name) + "\" is not relative to the " + what_dir;
            return false;
        }
        *path = name;
        return true;
    }
    // Without this, back() below would be called on an empty string.
    if (dir.empty()) {
        why_ = std::string("no ") + what_dir + " is known";
        return false;
    }
    // A relative name stays below its root.
    for (size_t start = 0; start <= name.size();) {
        // Compares whole components, so "a/../b" is refused and "a..b" passes. After the last
        // component start becomes size + 1, which ends the loop.
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (std::string_view(name).substr(start, end - start) == "..") {
            why_ = "the cleartext name \"" + quote(name) + "\" leaves its root";
            return false;
        }
        start = end + 1;
    }
    *path = dir + (dir.back() == '/' ? "" : "/") + name;
    return true;
}

// Builds the message from why_, which must have been set by then, and returns false so that a
// caller can fail in one statement.
bool tavod_app::fail(const std::string& shown, std::string* out) {
    *out = quote(shown) + ": " + why_;
    return false;
}

std::string tavod_app::line(const view_vstat_t& vstat, const std::string& name) {
    std::string type;
    switch (vstat.fstat.type) {
    case TBS_FTYPE_REG: type = "file"; break;
    case TBS_FTYPE_DIR: type = "dir"; break;
    case TBS_FTYPE_LNK: type = "link"; break;
    case TBS_FTYPE_BLK: type = "block"; break;
    case TBS_FTYPE_CHR: type = "char"; break;
    case TBS_FTYPE_FIFO: type = "fifo"; break;
    // A type without a word of its own keeps its number, so the line still tells what the agent
    // sent.
    default: type = "type" + std::to_string(vstat.fstat.type); break;
    }
    char mode[16];
    // The mask drops the file type bits a mode may carry: 0100644 is shown as 0644.
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(vstat.fstat.mode & 07777));
    return type + " " + mode + " " + std::to_string(vstat.fstat.size) + " " + quote(name) + "\n";
}

// Gives two lines: the one ls shows, then the fields that need the object's own attributes and
// handle. follow applies to a link in the last place of the path.
bool tavod_app::stat(const tavod_view_path& at, const std::string& shown, std::string* out, bool follow) {
    if (at.view_root) {
        why_ = "the view root is no object of a VOB (ls lists its VOBs)";
        return fail(shown, out);
    }
    object found, fresh;
    tbs_status_t status = walk(at, at.names.size(), follow, &found);
    // Runs only if the walk succeeded, so why_ still holds the reason of the step that failed.
    if (status == TBS_ST_OK) status = getattr(found, &fresh);
    if (status != TBS_ST_OK) return fail(shown, out);
    const view_vstat_t& v = fresh.vstat;
    *out = line(v, shown) + "nlink=" + std::to_string(v.fstat.nlink) + " ino=" + std::to_string(v.fstat.ino) +
           " mtype=" + std::to_string(v.mtype) + " obj=" + tbs_oid_text(v.obj_oid) +
           " elem=" + tbs_oid_text(v.elem_oid) + " replica=" + tbs_uuid_text(fresh.file.vob_uuid) +
           " mtime=" + std::to_string(v.fstat.mtime.tv_sec) + "\n";
    return true;
}

// Has three forms: the view's VOBs for the view root, a single line for an object that is not a
// directory, and one line per entry for a directory.
bool tavod_app::list(const tavod_view_path& at, const std::string& shown, std::string* out) {
    out->clear();
    if (at.view_root) {
        // The view's own directory holds its VOBs; each is shown by its root.
        for (const tavod_vob& vob : at.vobs) {
            // A VOB whose root does not answer gets a line of question marks, and the listing goes
            // on and still succeeds.
            object root_dir;
            *out +=
                root(vob, &root_dir) == TBS_ST_OK ? line(root_dir.vstat, vob.tag) : "? ???? ? " + quote(vob.tag) + "\n";
        }
        return true;
    }
    object dir;
    // Links are followed to the end, so listing a link to a directory shows the directory's
    // entries.
    tbs_status_t status = walk(at, at.names.size(), true, &dir);
    if (status != TBS_ST_OK) return fail(shown, out);
    if (!is_dir(dir)) {
        *out = line(dir.vstat, shown);
        return true;
    }
    std::vector<std::string> names;
    status = readdir(dir, &names);
    if (status != TBS_ST_OK) return fail(shown, out);
    // As ls shows an entry it cannot stat: the name, and "?" for the rest.
    for (const std::string& name : names) {
        // Readdir yields only names here, so each entry costs a Lookup of its own. Lookup does not
        // follow links: an entry that is a link is shown as a link.
        object entry;
        *out += lookup(dir, name, &entry) == TBS_ST_OK ? line(entry.vstat, name) : "? ???? ? " + quote(name) + "\n";
    }
    return true;
}

// Finds an object's cleartext and opens it for reading. Returns a descriptor that the caller must
// close, with the path in *local for its messages, or -1 with the message already in *out.
int tavod_app::open_cleartext(const tavod_view_path& at, const std::string& shown, std::string* local,
                              std::string* out) {
    if (at.view_root) {
        why_ = "is a directory";
        // The result of fail is not needed: this method reports failure with -1.
        fail(shown, out);
        return -1;
    }
    object file;
    tbs_status_t status = walk(at, at.names.size(), true, &file);
    // The walk followed a final link, so this judges the link's target. It is tested before the
    // agent is asked for a cleartext name.
    if (status == TBS_ST_OK && is_dir(file)) {
        why_ = "is a directory";
        status = TBS_ST_EISDIR;
    }
    std::string name, path;
    bool cache_relative = false;
    if (status == TBS_ST_OK) status = getcleartext(file, &name, &cache_relative);
    if (status != TBS_ST_OK) {
        fail(shown, out);
        return -1;
    }
    // The agent names a VOB version's cleartext under the cache root, a
    // view-private file's container under the view storage.
    bool found = cache_relative ? local_path(name, at.vob.cltxt_root, "cleartext cache directory", true, &path)
                                : local_path(name, at.storage, "view storage", true, &path);
    if (!found) {
        fail(shown, out);
        return -1;
    }

    // Only a file is read: a device or a named pipe in the agent's answer is
    // not even opened, and the open does not block should one appear there.
    struct stat st {};
    int error = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    int fd = -1;
    if (error == 0 && S_ISREG(st.st_mode)) {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // fstat overwrites st with the file that was really opened, so the test below still holds
        // if the path was replaced after the first look.
        if (fd < 0 || fstat(fd, &st) != 0) error = errno;
    }
    // When the first look found something other than a regular file, error is 0 and fd is still
    // -1: the second message applies and there is nothing to close.
    if (error != 0 || !S_ISREG(st.st_mode)) {
        why_ = error != 0 ? "cannot open the cleartext " + quote(path) + ": " + strerror(error)
                          : "the cleartext " + quote(path) + " is not a file";
        if (fd >= 0) close(fd);
        fail(shown, out);
        return -1;
    }
    *local = path;
    return fd;
}

// Collects the whole cleartext in memory and moves it to *out at the end, so a failure leaves only
// the message there and no part of the file.
bool tavod_app::read(const tavod_view_path& at, const std::string& shown, std::string* out) {
    std::string path;
    int fd = open_cleartext(at, shown, &path, out);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > tavod_text::MAX_FILE) {
        why_ = "the cleartext is larger than " + std::to_string(tavod_text::MAX_FILE) + " bytes";
        close(fd);
        return fail(shown, out);
    }
    std::string data;
    char buf[65536];
    ssize_t n;
    // The size is checked again while reading, because the file may grow after the fstat.
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        // n < 0 is tested first, so the cast only sees counts. The sum is tested before the
        // append, so data does not exceed MAX_FILE.
        if (n < 0 || data.size() + static_cast<size_t>(n) > tavod_text::MAX_FILE) {
            why_ = n < 0 ? "cannot read the cleartext " + quote(path) + ": " + strerror(errno)
                         : "the cleartext grew past " + std::to_string(tavod_text::MAX_FILE) + " bytes";
            close(fd);
            return fail(shown, out);
        }
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *out = std::move(data);
    return true;
}

// The common path of write and copy: find the parent, let the agent create the file, fill its
// container locally, then report size and time. fill writes to the descriptor it is given, sets
// *written to the byte count and returns 0 or an errno value; it must not close the descriptor.
bool tavod_app::create_filled(const tavod_view_path& at, const std::string& shown, const filler& fill,
                              std::string* out) {
    // The test for no names also protects what follows: size() - 1 would wrap around, and back()
    // needs an element.
    if (at.view_root || at.names.empty()) {
        why_ = at.view_root ? "is the view root" : "is the root of a VOB";
        return fail(shown, out);
    }
    object dir, file;
    tbs_status_t status = walk(at, at.names.size() - 1, true, &dir);
    if (status == TBS_ST_OK && !is_dir(dir)) {
        why_ = "the parent is not a directory";
        status = TBS_ST_ENOTDIR;
    }
    std::string name, path;
    // name receives the container's path as the agent gives it; it is not the name of the file in
    // the view.
    if (status == TBS_ST_OK) status = create(dir, at.names.back(), &file, &name);
    if (status != TBS_ST_OK) return fail(shown, out);
    if (!local_path(name, at.storage, "view storage", false, &path)) return fail(shown, out);

    // Works whether or not the container exists already, and drops any bytes it holds.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint64_t written = 0;
    // fill is not called when the open failed; its errno value is the result then.
    int error = fd < 0 ? errno : fill(fd, &written);
    // close can be the first to report a failed write, so its result counts, but it does not
    // replace an earlier error.
    if (fd >= 0 && close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        why_ = "cannot write the cleartext " + quote(path) + ": " + strerror(error);
        return fail(shown, out);
    }
    // The agent keeps the file's size and times: without this it would go on
    // telling the size the file was created with.
    if (set_written(file, written, &file) != TBS_ST_OK) return fail(shown, out);
    // Success has nothing to print.
    out->clear();
    return true;
}

namespace {

// Writes all of size bytes at data to fd: 0 or an errno value.
int write_all(int fd, const uint8_t* data, size_t size) {
    // write may take fewer bytes than offered. If it takes 65536 of 100000, the next call starts
    // at data + 65536 and offers the remaining 34464.
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        // A signal interrupted the call before anything was written, so the same bytes are offered
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Nothing written and no error would repeat forever; it is turned into an error.
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

bool tavod_app::write(const tavod_view_path& at, const std::string& shown, const std::vector<uint8_t>& data,
                      std::string* out) {
    // The size can be stated before the bytes are written, because create_filled uses it only when
    // the filler returned 0.
    return create_filled(
        at, shown,
        [&data](int fd, uint64_t* written) {
            *written = data.size();
            return write_all(fd, data.data(), data.size());
        },
        out);
}

bool tavod_app::copy(const tavod_view_path& at, const std::string& shown, const std::string& local, std::string* out) {
    // The source is opened first: a source that cannot be read leaves no
    // empty file in the view. Only a regular file is read, and the open does
    // not block on a named pipe put in its place.
    int src = open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    // If the open fails, fstat is not called, so errno is still that of the open.
    int error = src < 0 || fstat(src, &st) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(st.st_mode)) {
        why_ = error != 0 ? "cannot open " + quote(local) + ": " + strerror(error) : quote(local) + " is not a file";
        if (src >= 0) close(src);
        return fail(shown, out);
    }
    // The source is passed on block by block, so unlike read this has no MAX_FILE limit. *written
    // grows only after a block was written in full.
    bool ok = create_filled(
        at, shown,
        [src](int fd, uint64_t* written) {
            uint8_t buf[65536];
            for (;;) {
                ssize_t n = ::read(src, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno;
                if (n == 0) return 0;
                if (int error = write_all(fd, buf, static_cast<size_t>(n)); error != 0) return error;
                *written += static_cast<uint64_t>(n);
            }
        },
        out);
    // The filler only borrows src; it is closed here whether create_filled succeeded or not, and
    // also when the filler was never called.
    close(src);
    return ok;
}

bool tavod_app::copy_out(const tavod_view_path& at, const std::string& shown, const std::string& local,
                         std::string* out) {
    std::string path;
    // Opened before the target, so a cleartext that cannot be read does not empty an existing
    // local file.
    int src = open_cleartext(at, shown, &path, out);
    if (src < 0) return false;
    // Not through a link put at the target's name.
    int dst = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = dst < 0 ? errno : 0;
    uint8_t buf[65536];
    // Skipped altogether when the target did not open, so dst is valid inside the loop.
    while (error == 0) {
        ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 is the end of the file and leaves error at 0; a negative count carries its errno
        // out of the loop.
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        error = write_all(dst, buf, static_cast<size_t>(n));
    }
    if (dst >= 0 && close(dst) != 0 && error == 0) error = errno;
    close(src);
    if (error != 0) {
        why_ = "cannot copy the cleartext " + quote(path) + " to " + quote(local) + ": " + strerror(error);
        return fail(shown, out);
    }
    out->clear();
    return true;
}

bool tavod_app::touch(const tavod_view_path& at, const std::string& shown, const int64_t* times, std::string* out) {
    if (at.view_root) {
        why_ = "the view root is no object of a VOB";
        return fail(shown, out);
    }
    object file;
    // A final link is followed, so the times of its target change. The root of a VOB is allowed
    // here, unlike in write and rm, because no parent directory is needed.
    tbs_status_t status = walk(at, at.names.size(), true, &file);
    if (status == TBS_ST_OK) status = set_times(file, times, &file);
    if (status != TBS_ST_OK) return fail(shown, out);
    out->clear();
    return true;
}

bool tavod_app::mv(const tavod_view_path& from, const std::string& shown_from, const tavod_view_path& to,
                   const std::string& shown_to, std::string* out) {
    // Both paths are checked before any request is sent, which also makes the size() - 1 and
    // back() below valid. The loop goes over pointers so that the message can name the path at
    // fault.
    for (const tavod_view_path* at : {&from, &to}) {
        if (at->view_root || at->names.empty()) {
            why_ = at->view_root ? "is the view root" : "is the root of a VOB";
            return fail(at == &from ? shown_from : shown_to, out);
        }
    }
    // One Rename request carries a single view and is answered by a single VOB, so both must
    // match. The refusal is made here without asking the agent, worded with text and number as ask
    // words a status.
    if (memcmp(&from.view_uuid, &to.view_uuid, sizeof from.view_uuid) != 0 ||
        memcmp(&from.vob.replica, &to.vob.replica, sizeof from.vob.replica) != 0) {
        why_ = "\"" + quote(shown_to) + "\" is in another VOB: " + tbs_strerror(TBS_ST_EXDEV) + " (status " +
               std::to_string(TBS_ST_EXDEV) + ")";
        return fail(shown_from, out);
    }
    object from_dir, to_dir;
    tbs_status_t status = walk(from, from.names.size() - 1, true, &from_dir);
    // Each failure is reported under the path it belongs to: the source's parent here, the
    // target's parent below, and the Rename itself under the source.
    if (status != TBS_ST_OK) return fail(shown_from, out);
    status = walk(to, to.names.size() - 1, true, &to_dir);
    if (status == TBS_ST_OK && !is_dir(to_dir)) {
        why_ = "the parent is not a directory";
        status = TBS_ST_ENOTDIR;
    }
    if (status != TBS_ST_OK) return fail(shown_to, out);
    if (rename(from_dir, from.names.back(), to_dir, to.names.back()) != TBS_ST_OK) return fail(shown_from, out);
    out->clear();
    return true;
}

// The last name is not looked up, only its parent, so removing a link acts on the link and not on
// its target.
bool tavod_app::rm(const tavod_view_path& at, const std::string& shown, std::string* out) {
    if (at.view_root || at.names.empty()) {
        why_ = at.view_root ? "is the view root" : "is the root of a VOB";
        return fail(shown, out);
    }
    object dir;
    tbs_status_t status = walk(at, at.names.size() - 1, true, &dir);
    // Runs only if the parent was found; why_ then holds the reason of whichever step failed.
    if (status == TBS_ST_OK) status = remove(dir, at.names.back());
    if (status != TBS_ST_OK) return fail(shown, out);
    out->clear();
    return true;
}
