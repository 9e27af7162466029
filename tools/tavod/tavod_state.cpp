// The stand-in driver's state: control calls and control-socket commands.
#include "tools/tavod/tavod_state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "lib/ks/str/strutl_cvt.h"
#include "lib/tavo/tavo_ioctl.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/nt/ntsysutl.h"
#include "tools/tavod/tavod_channel.h"
#include "platform/tavod_text.h"

using tavod_text::quote;

namespace {

// The whole text as a number (0x hexadecimal, 0 octal) within lo..hi: one
// beyond its field is refused rather than cut to fit.
bool parse_number(const std::string& text, long* value, long lo = LONG_MIN, long hi = LONG_MAX) {
    // The result goes through a local, so a refused text leaves *value as the caller set it.
    long v = 0;
    if (strutl_strtol_range(text.c_str(), 0, lo, hi, &v, nullptr) != 0) return false;
    *value = v;
    return true;
}

// "key=value" words whose keys are all among allowed; otherwise the reason.
bool known_fields(const std::vector<std::string>& words, std::initializer_list<const char*> allowed,
                  const std::string& command, std::string* out) {
    // Checks stop at the first bad word. The key ends at the first '=', so "a=b=c" has key "a",
    // and "=5" is refused for its empty key. A word such as "size=" passes here; the callers treat
    // its empty value as if the field had not been given.
    for (const std::string& w : words) {
        const size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0) {
            *out = command + ": \"" + quote(w) + "\" is not key=value";
            return false;
        }
        const std::string key = w.substr(0, eq);
        bool found = false;
        for (const char* name : allowed) found = found || key == name;
        if (!found) {
            // The list of known names is built only for a refusal. The separator goes before each
            // name but the first, while names is still empty.
            std::string names;
            for (const char* name : allowed) names += std::string(names.empty() ? "" : ", ") + name;
            *out = command + ": unknown field \"" + quote(key) + "\" (known: " + names + ")";
            return false;
        }
    }
    return true;
}

// The result is used as an index into the two-element arrays dir_, suffix_ and device_, so nothing
// but 0 and 1 may pass. The number may be written in another base: "0x1" is 1.
bool parse_root_type(const std::string& text, int32_t* vrtype) {
    long v;
    if (!parse_number(text, &v) || (v != 0 && v != 1)) return false;
    *vrtype = static_cast<int32_t>(v);
    return true;
}

// A command by number or name; "*" is 0, any command.
bool parse_op(const std::string& text, uint32_t* op) {
    // control takes a fault with op 0 as matching every request. The number 0 is refused below, so
    // that meaning has to be asked for with "*".
    if (text == "*") {
        *op = 0;
        return true;
    }
    long v;
    // A number outside 1 to 64 is not refused at once; it falls through to the search by name.
    if (parse_number(text, &v) && v >= 1 && v <= 64) {
        *op = static_cast<uint32_t>(v);
        return true;
    }
    // The name must match exactly. Should tavo_cmd_name give the same text for several numbers,
    // the lowest of them is taken.
    for (uint32_t i = 1; i <= 64; ++i) {
        if (text == tavo_cmd_name(i)) {
            *op = i;
            return true;
        }
    }
    return false;
}

// Pairs the spelling a fault command uses with the platform's own value, so a test need not know
// the number.
struct errno_name {
    const char* name;
    int value;
};
// An error missing from this table can still be forced by its number. ENOTTY, which control itself
// answers for a wrong control code, is one: on Linux it is given as 25.
const errno_name k_errnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},     {"ENXIO", ENXIO},
    {"EBADF", EBADF},   {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EBUSY", EBUSY}, {"EEXIST", EEXIST},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"ESTALE", ESTALE},
};

// Tries the names first, then a number from 1 to 65535. *value is written only on success.
bool parse_errno(const std::string& text, int32_t* value) {
    for (const errno_name& e : k_errnos) {
        if (text == e.name) {
            *value = e.value;
            return true;
        }
    }
    long v;
    // Zero is refused because control sends the system error as a word in which 0 means there was
    // none: a forced error of 0 would make the request look served.
    if (!parse_number(text, &v) || v <= 0 || v > 0xFFFF) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// The hooks are only stored here and must not be called yet: tavod_server builds this object
// before its own mutex and maps, which the hooks use. Each hook may be empty and is tested before
// use. They are called without mu_ held, because the server's hooks take the server's mutex and
// some of them wait.
tavod_state::tavod_state(hooks h) : hooks_(std::move(h)) {
    for (int i = 0; i < 2; ++i) {
        dir_[i] = DEFAULT_DIR[i];
        suffix_[i] = DEFAULT_SUFFIX;
    }
}

// The answer is a snapshot: a device command on another connection may change it as soon as the
// lock is released.
bool tavod_state::device_on(int32_t vrtype) {
    std::lock_guard<std::mutex> guard(mu_);
    return device_[vrtype];
}

// Answers one request in place. The datagram comes in as a control code of four bytes followed by
// the request, and goes out with the system error in those four bytes and the changed request
// behind it. A queued fault is tried before the real handler, and each request is logged, refused
// ones too.
void tavod_state::control(int32_t vrtype, std::vector<uint8_t>* datagram) {
    std::vector<uint8_t>& d = *datagram;
    // Makes room for the result word even when the request is too short. A datagram of 2 bytes
    // grows to 4, which leaves 0 bytes for the request proper.
    if (d.size() < 4) d.resize(4);
    uint32_t syserr = 0;
    tavo_wire_request req;
    log_rec entry{0, vrtype, 0, 0, 0, 0, {}, {}, {}};
    // ENOTTY is the usual answer of ioctl to a code the device does not know. The log entry of
    // such a request keeps op 0, since nothing of it was read.
    if (tavo_wire_get_u32(d.data()) != nt_get_driver_control_code()) {
        syserr = ENOTTY;
    } else if (req.attach(d.data() + 4, d.size() - 4) != 0) {
        syserr = EINVAL;
    } else {
        // The request is copied for the log before any handler runs, because handlers write their
        // answers into the same record. A text block that cannot be read does not refuse the
        // request here; the handlers that need one check for it themselves.
        entry.op = req.op();
        entry.arg = req.arg();
        req.block_text(0, &entry.pn1);
        req.block_text(1, &entry.pn2);
        entry.record = tavod_text::hex(req.record(), req.info_len());
        bool forced = false;
        tbs_status_t status = TBS_ST_OK;
        {
            std::lock_guard<std::mutex> guard(mu_);
            // The first fault that matches wins, in the order they were queued, and one request
            // uses up one fault at most. After "fault * errno EIO 2" and "fault * status 7", two
            // requests fail with EIO and the third gets status 7.
            for (auto it = faults_.begin(); it != faults_.end(); ++it) {
                if (it->op != 0 && it->op != entry.op) continue;
                if (it->system_error)
                    syserr = static_cast<uint32_t>(it->value);
                else
                    status = it->value;
                forced = true;
                // With a count of 2 the first match leaves 1 and the second reaches 0 and removes
                // the entry. The erase invalidates the iterator, so the loop has to end right
                // after it.
                if (--it->remaining <= 0) faults_.erase(it);
                break;
            }
        }
        // A forced request does not reach its handler, so it changes nothing: a mount that was
        // made to fail leaves no mount behind.
        if (!forced) {
            // mu_ must be free here. The handlers lock it themselves, std::mutex cannot be locked
            // twice by one thread, and an xstat may wait a long time for an agent.
            switch (entry.op) {
            case TAVO_CMD_MKVIEWTAG: status = do_mkviewtag(req); break;
            case TAVO_CMD_RMVIEWTAG: status = do_rmviewtag(req); break;
            case TAVO_CMD_MOUNT: status = do_mount(req); break;
            case TAVO_CMD_UNMOUNT: status = do_unmount(req); break;
            case TAVO_CMD_IOINVAL: status = do_ioinval(vrtype, req); break;
            case TAVO_CMD_XSTAT: status = do_xstat(vrtype, req); break;
            case TAVO_CMD_GET_VIEWTAG_DIR:
            case TAVO_CMD_GET_VXSUFFIX: {
                std::string text;
                {
                    // Only the copy is made under the lock, since set-dir and set-suffix may
                    // change these texts from another connection.
                    std::lock_guard<std::mutex> guard(mu_);
                    text = entry.op == TAVO_CMD_GET_VIEWTAG_DIR ? dir_[vrtype] : suffix_[vrtype];
                }
                // The size is compared first, so the text is put only into a record of the size
                // this command calls for.
                status = req.info_len() == tavo_wire_record_size(entry.op) && req.put_record_text(0, text)
                             ? TBS_ST_OK
                             : TBS_ST_EINVAL;
                break;
            }
            // An unknown command is answered with a status in the request, not with a system
            // error: the control code was right and the request could be read.
            default: status = TBS_ST_EINVAL; break;
            }
        }
        // With a system error the status field stays as the client sent it, and that value is what
        // the log shows.
        if (syserr == 0) req.set_status(status);
        entry.status = syserr == 0 ? status : req.status();
    }
    // This overwrites the control code, so it has to come after the comparison above.
    tavo_wire_put_u32(d.data(), syserr);
    entry.syserr = syserr;
    std::lock_guard<std::mutex> guard(mu_);
    // Numbering and appending under one lock keeps the log in the order of seq. The number is
    // given when a request is finished, so of two served at the same time the one that ends first
    // comes first.
    entry.seq = ++seq_;
    log_.push_back(std::move(entry));
}

// Registers a view under its tag. Both tag and uuid must be new, except when the same pair comes
// back after its agent hung up. The fixed offsets below are read only after the record size has
// been checked.
tbs_status_t tavod_state::do_mkviewtag(tavo_wire_request& req) {
    view_rec v;
    if (req.info_len() != TAVO_MKVIEWTAG_SIZE || !req.record_text(0, &v.tag) || !req.record_text(12, &v.host_path[0]) ||
        !req.record_text(24, &v.host_path[1]) || !req.record_text(36, &v.host) || !req.record_text(48, &v.path))
        return TBS_ST_EINVAL;
    v.uuid = req.record_uuid(60);
    // The address is kept as raw bytes and not interpreted; dump prints the first 16 of them in
    // hexadecimal.
    memcpy(v.sockaddr, req.record() + 76, sizeof(v.sockaddr));
    v.flags = req.record_u32(104);
    v.arg = req.arg();
    // The tag is the key of views_, and the uuid is how the hooks name a view, so neither may be
    // blank.
    if (v.tag.empty() || tbs_uuid_eq(&v.uuid, &TBS_UUID_NULL)) return TBS_ST_EINVAL;
    // The view's agent hung up its channel without withdrawing the view (it
    // was killed): its next start registers the same tag and uuid again, and
    // takes the place of the old registration with its mounts.
    const std::shared_ptr<tavod_channel> old_channel = hooks_.channel ? hooks_.channel(v.uuid) : nullptr;
    // A view whose agent has not connected yet has no channel, which does not count as gone:
    // registering it a second time is refused with EEXIST. The hook is asked before mu_ is taken.
    const bool agent_gone = old_channel != nullptr && !old_channel->connected();
    {
        std::lock_guard<std::mutex> guard(mu_);
        auto same = views_.find(v.tag);
        // Both tag and uuid must match for the old registration to give way, and its mounts go
        // with it. The same tag with another uuid is still refused below, even when the agent is
        // gone.
        if (same != views_.end() && agent_gone && tbs_uuid_eq(&same->second.uuid, &v.uuid)) views_.erase(same);
        if (views_.count(v.tag) != 0) return TBS_ST_EEXIST;
        // Channels are looked up by uuid alone, so two tags sharing one uuid would share one
        // channel.
        for (const auto& [tag, other] : views_)
            if (tbs_uuid_eq(&other.uuid, &v.uuid)) return TBS_ST_EEXIST;
        views_[v.tag] = v;
    }
    // Runs after the lock is released but before the reply is sent, so by the time the agent reads
    // the answer tavod_server has already tried to open the socket the agent connects to.
    if (hooks_.view_added) hooks_.view_added(v.uuid);
    return TBS_ST_OK;
}

// Removes the view together with whatever is still mounted in it; no unmount is needed first.
tbs_status_t tavod_state::do_rmviewtag(tavo_wire_request& req) {
    std::string tag;
    if (req.info_len() != TAVO_RMVIEWTAG_SIZE || !req.record_text(0, &tag)) return TBS_ST_EINVAL;
    tbs_uuid_t uuid;
    {
        std::lock_guard<std::mutex> guard(mu_);
        auto it = views_.find(tag);
        if (it == views_.end()) return TBS_ST_EINVAL;
        // The uuid is copied out because the erase destroys the record and the hook still needs to
        // know which channel to withdraw.
        uuid = it->second.uuid;
        views_.erase(it);
    }
    if (hooks_.view_removed) hooks_.view_removed(uuid);
    return TBS_ST_OK;
}

// Adds a VOB to a registered view: the view's tag comes in text block 0, the VOB's in the record.
// The constant words must have their expected values, and the whole request is read before the
// lock is taken.
tbs_status_t tavod_state::do_mount(tavo_wire_request& req) {
    if (req.info_len() != TAVO_MOUNT_SIZE || req.record_u32(0) != TAVO_MOUNT_WORD0 ||
        req.record_u32(4) != TAVO_MOUNT_WORD4 || req.record_u32(88) != TAVO_MOUNT_WORD88 ||
        req.record_u32(92) != TAVO_MOUNT_WORD92)
        return TBS_ST_EINVAL;
    std::string view_tag;
    mount_rec m;
    if (!req.block_text(0, &view_tag) || !req.record_text(8, &m.vob_tag) || !req.record_text(20, &m.host) ||
        !req.record_text(36, &m.cltxt[0]) || !req.record_text(48, &m.cltxt[1]) || !req.record_text(60, &m.vob_stg))
        return TBS_ST_EINVAL;
    m.family = req.record_oid(72);
    m.replica = req.record_uuid(124);
    std::lock_guard<std::mutex> guard(mu_);
    auto view = views_.find(view_tag);
    if (view == views_.end() || m.vob_tag.empty()) return TBS_ST_EINVAL;
    // A second mount under the same tag is refused and the first one stays as it was; changing a
    // mount takes an unmount first.
    if (view->second.mounts.count(m.vob_tag) != 0) return TBS_ST_EEXIST;
    view->second.mounts[m.vob_tag] = m;
    return TBS_ST_OK;
}

tbs_status_t tavod_state::do_unmount(tavo_wire_request& req) {
    std::string view_tag, vob_tag;
    if (req.info_len() != TAVO_UNMOUNT_SIZE || !req.block_text(0, &view_tag) || !req.record_text(0, &vob_tag))
        return TBS_ST_EINVAL;
    tbs_uuid_t replica = req.record_uuid(12);
    std::lock_guard<std::mutex> guard(mu_);
    auto view = views_.find(view_tag);
    if (view == views_.end()) return TBS_ST_EINVAL;
    auto mount = view->second.mounts.find(vob_tag);
    // The replica has to be the one that was mounted. A request with the right tag but another
    // replica is refused and leaves the mount in place.
    if (mount == view->second.mounts.end() || !tbs_uuid_eq(&mount->second.replica, &replica)) return TBS_ST_EINVAL;
    view->second.mounts.erase(mount);
    return TBS_ST_OK;
}

// Only records the invalidation in the journal, for dump to show. The directories are not compared
// with the registered views, so one that lies in no view is recorded too.
tbs_status_t tavod_state::do_ioinval(int32_t vrtype, tavo_wire_request& req) {
    if (req.info_len() != TAVO_IOINVAL_SIZE || req.record_u32(0) != TAVO_IOINVAL_WORD0) return TBS_ST_EINVAL;
    inval_rec r{vrtype, req.arg(), req.record_u32(20), {}, {}, {}, req.record_uuid(4), req.record_oid(24)};
    if (!req.block_text(0, &r.dir) || !req.block_text(1, &r.objdir) || !req.record_text(40, &r.name))
        return TBS_ST_EINVAL;
    std::lock_guard<std::mutex> guard(mu_);
    journal_.push_back(std::move(r));
    return TBS_ST_OK;
}

// A seeded answer comes before the live one, so a test can override a path of a view whose live
// xstat is on. The record is written only when the status is TBS_ST_OK.
tbs_status_t tavod_state::do_xstat(int32_t vrtype, tavo_wire_request& req) {
    std::string path;
    if (req.info_len() != TAVO_XSTAT_SIZE || !req.block_text(0, &path)) return TBS_ST_EINVAL;
    xstat_answer answer;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(mu_);
        // Seeds match the exact text of the path. "." and ".." are not applied here as
        // resolve_locked does, so "/view/vw/./a" does not find a seed for "/view/vw/a".
        auto it = xstat_.find(path);
        if (it != xstat_.end()) {
            answer = it->second;
            found = true;
        }
    }
    if (!found) {
        // Bit 0 of the argument: do not follow a final symbolic link.
        tbs_status_t live = live_xstat(vrtype, path, (req.arg() & 1) == 0, &answer);
        if (live != TBS_ST_OK) return live;
    }
    // A seed may stand for a failure: its status is returned and its other values are not sent.
    if (answer.status != TBS_ST_OK) return answer.status;
    // When record_area gives no area for the vstat, it is left out and the remaining fields are
    // still filled.
    if (uint8_t* area = req.record_area(0, TAVO_VSTAT_SIZE)) tavo_wire_put_vstat(area, answer.vstat);
    req.put_record_oid(4, answer.obj);
    req.put_record_oid(20, answer.elem);
    req.put_record_u32(36, answer.mtype);
    req.put_record_uuid(48, answer.replica);
    return TBS_ST_OK;
}

// Finds the view and VOB a path names. The caller must hold mu_: the returned pointer leads into
// views_ and is good only while the lock is held, whereas *out holds copies that can be used
// afterwards. Null means no match, with the reason in *why.
const tavod_state::view_rec* tavod_state::resolve_locked(int32_t vrtype, const std::string& path, tavod_view_path* out,
                                                         std::string* why) {
    if (path.find('\0') != std::string::npos) {
        *why = "the path holds a NUL byte";
        return nullptr;
    }
    // The longer directory first: "/view/auto/vw" is view "vw" of root type 1
    // before it is view "auto" of root type 0.
    std::vector<int32_t> types{vrtype};
    // A negative vrtype, as cmd_app passes, tries both roots; any other value tries that root
    // alone. With directories of equal length type 1 goes first.
    if (vrtype < 0) types = dir_[1].size() >= dir_[0].size() ? std::vector<int32_t>{1, 0} : std::vector<int32_t>{0, 1};
    for (int32_t t : types) {
        std::string root = dir_[t];
        // Tested before the slashes are stripped, so that a directory of "/" still works: it
        // becomes an empty root, and "/vw/a" is then view "vw".
        if (root.empty()) continue;  // the type offers no root
        while (!root.empty() && root.back() == '/') root.pop_back();
        // The prefix must end at a slash. With root "/view", "/viewer/x" is refused because its
        // character at index 5 is 'e', and "/view/" because nothing follows the slash.
        if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
            continue;
        std::vector<std::string> parts = tavod_text::split_path(path.substr(root.size()));
        auto view = parts.empty() ? views_.end() : views_.find(parts[0]);
        // No view of that tag under this root is not the end of the search: the other root type
        // may still have one.
        if (view == views_.end()) continue;
        // "." and ".." apply to the text, as the system's own path handling
        // does before a driver sees a path; none may climb out of the view.
        std::vector<std::string> names;
        // Starts at 1 because parts[0] is the view tag. For "/view/vw/src/../lib/a" the names
        // become "lib" and "a"; for "/view/vw/a/../.." the second ".." finds no name left and the
        // path is refused.
        for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == ".") continue;
            if (parts[i] != "..") {
                names.push_back(parts[i]);
            } else if (names.empty()) {
                *why = "the path leaves the view root";
                return nullptr;
            } else {
                names.pop_back();
            }
        }
        *out = tavod_view_path{};
        out->view_uuid = view->second.uuid;
        out->storage = view->second.host_path[0];
        auto vob_of = [](const mount_rec& m) { return tavod_vob{m.vob_tag, m.replica, m.family, m.cltxt[0]}; };
        // The view root lies in no VOB, so it is answered with the list of mounted VOBs instead.
        // live_xstat tests view_root for this reason.
        if (names.empty()) {
            out->view_root = true;
            for (const auto& [tag, m] : view->second.mounts) out->vobs.push_back(vob_of(m));
            return &view->second;
        }
        // A VOB is mounted under its tag as the user writes it ("/vob",
        // "\\vobs\\src"): its directory is the tag's components below the
        // view; the longest tag that starts the path names the VOB.
        auto mount = view->second.mounts.end();
        // The number of components in the best tag so far. With "/vob" and "/vob/src" mounted, the
        // names "vob", "src", "a.c" match the first with depth 1 and the second with depth 2,
        // whatever order they come in, and leave "a.c".
        size_t depth = 0;
        for (auto it = view->second.mounts.begin(); it != view->second.mounts.end(); ++it) {
            const std::vector<std::string> tag_names = tavod_text::split_path(it->first);
            // The sizes must be compared before std::equal, which reads as many names as the tag
            // has components and would otherwise run past the end of a shorter path.
            if (tag_names.empty() || tag_names.size() > names.size() || tag_names.size() <= depth ||
                !std::equal(tag_names.begin(), tag_names.end(), names.begin()))
                continue;
            mount = it;
            depth = tag_names.size();
        }
        // A path that stops partway through a tag ends here too: with only "/vobs/src" mounted,
        // "vobs" alone names no VOB.
        if (mount == view->second.mounts.end()) {
            *why = "no VOB \"" + quote(names[0]) + "\" is mounted in view \"" + quote(view->first) + "\"";
            return nullptr;
        }
        out->vob = vob_of(mount->second);
        // What is left is the path inside the VOB; it is empty when the path names the VOB's own
        // root.
        out->names.assign(names.begin() + static_cast<std::ptrdiff_t>(depth), names.end());
        return &view->second;
    }
    *why = "the path is under no registered view's root";
    return nullptr;
}

// Walks the path in the view's agent: Root of the VOB, then a Lookup per
// component, a final symbolic link followed only when follow is set (see
// tavod_app::walk). ENOENT when the path names no live view's mounted VOB.
tbs_status_t tavod_state::live_xstat(int32_t vrtype, const std::string& path, bool follow, xstat_answer* out) {
    tavod_view_path at;
    {
        std::lock_guard<std::mutex> guard(mu_);
        std::string why;
        const view_rec* view = resolve_locked(vrtype, path, &at, &why);
        // The view's live_xstat switch is read while the lock still guards the pointer. Below this
        // block only the copy in at is used.
        if (view == nullptr || !view->live_xstat || at.view_root) return TBS_ST_ENOENT;
    }
    // The hook may wait up to AGENT_WAIT_MS for an agent that is being started again. With mu_
    // held, that wait would stop every other request and command that needs the state.
    std::shared_ptr<tavod_channel> channel = hooks_.agent_channel ? hooks_.agent_channel(at.view_uuid) : nullptr;
    tavod_app app(channel, at.view_uuid, &xid_, LIVE_TIMEOUT_MS);
    tavod_app::object found;
    tbs_status_t status = app.walk(at, at.names.size(), follow, &found);
    if (status != TBS_ST_OK) return status;
    // *out is filled only after the walk succeeded. The object and element ids are taken from the
    // vstat itself, so both places in the answer agree, as cmd_xstat_seed arranges for seeds.
    out->status = TBS_ST_OK;
    out->vstat = found.vstat;
    out->obj = found.vstat.obj_oid;
    out->elem = found.vstat.elem_oid;
    out->mtype = static_cast<uint32_t>(found.vstat.mtype);
    out->replica = found.file.vob_uuid;
    return TBS_ST_OK;
}

// ---- Control socket ----

bool tavod_state::command(const std::vector<std::string>& w, std::string* out) {
    // Runs one command line already split into words. True leaves the reply body in *out, which
    // may be empty; false leaves the reason, and serve_ctl sends it after "error ".
    out->clear();
    if (w.empty()) {
        *out = "no command";
        return false;
    }
    const std::string& cmd = w[0];
    int32_t vrtype;
    // Refusals say why: a usage line for the wrong number of words, else the
    // word that is wrong.
    auto refuse = [out](std::string why) {
        *out = std::move(why);
        // Returning false here lets a check set its message and leave the command in one
        // statement.
        return false;
    };
    // Sets vrtype on success. On failure the right side of || writes the refusal and gives false,
    // so the caller only has to return.
    auto root_type = [&](const std::string& word) {
        return parse_root_type(word, &vrtype) || refuse(cmd + ": root type \"" + quote(word) + "\" is not 0 or 1");
    };
    if (cmd == "dump") {
        static const char* const sections[] = {"root", "view", "mount", "inval", "xstat", "fault", "log", "channel"};
        if (w.size() > 2) return refuse("usage: dump [root|view|mount|inval|xstat|fault|log|channel]");
        // Without this check a misspelt section would match nothing and give an empty dump, which
        // looks the same as a section with no entries.
        if (w.size() == 2 && std::find(std::begin(sections), std::end(sections), w[1]) == std::end(sections))
            return refuse("dump: unknown target \"" + quote(w[1]) +
                          "\" (known: root, view, mount, inval, xstat, fault, log, channel)");
        *out = dump(w.size() > 1 ? w[1] : "");
        return true;
    }
    if (cmd == "set-dir" || cmd == "set-suffix") {
        if (w.size() != 3)
            return refuse("usage: " + cmd + (cmd == "set-dir" ? " <root type> <directory>" : " <root type> <suffix>"));
        if (!root_type(w[1])) return false;
        // Every path the driver answers with begins with the directory; an
        // empty one is a driver that offers no root.
        if (cmd == "set-dir" && !w[2].empty() && w[2][0] != '/')
            return refuse("set-dir: the directory \"" + quote(w[2]) + "\" is not absolute");
        // Takes effect with the next request or path that is looked up; registered views and
        // seeded paths are not changed.
        std::lock_guard<std::mutex> guard(mu_);
        (cmd == "set-dir" ? dir_ : suffix_)[vrtype] = w[2];
        return true;
    }
    if (cmd == "device") {
        if (w.size() != 3) return refuse("usage: device <root type> on|off");
        if (!root_type(w[1])) return false;
        if (w[2] != "on" && w[2] != "off") return refuse("device: \"" + quote(w[2]) + "\" is not on or off");
        bool on = w[2] == "on";
        {
            // The flag only records the setting for device_on and dump. control does not look at
            // it: it is the hook that withdraws the socket and ends the open connections, and the
            // hook runs after this lock is released.
            std::lock_guard<std::mutex> guard(mu_);
            device_[vrtype] = on;
        }
        if (hooks_.device_changed) hooks_.device_changed(vrtype, on);
        return true;
    }
    if (cmd == "fault") return cmd_fault(w, out);
    if (cmd == "fault-clear") {
        if (w.size() != 1) return refuse("usage: fault-clear");
        std::lock_guard<std::mutex> guard(mu_);
        // Drops the faults that are still queued; the log of requests they already hit stays.
        faults_.clear();
        return true;
    }
    if (cmd == "xstat-seed") return cmd_xstat_seed(w, out);
    if (cmd == "xstat-live") {
        if (w.size() != 3) return refuse("usage: xstat-live <view tag> on|off");
        if (w[2] != "on" && w[2] != "off") return refuse("xstat-live: \"" + quote(w[2]) + "\" is not on or off");
        std::lock_guard<std::mutex> guard(mu_);
        auto view = views_.find(w[1]);
        if (view == views_.end()) {
            *out = "no view " + w[1];
            return false;
        }
        // The switch belongs to the registration: when an agent comes back and registers its view
        // again, do_mkviewtag stores a fresh record and the setting returns to its default.
        view->second.live_xstat = w[2] == "on";
        return true;
    }
    if (cmd == "call") return cmd_call(w, out);
    if (cmd == "stat" || cmd == "ls" || cmd == "cat" || cmd == "write" || cmd == "rm" || cmd == "cp" ||
        cmd == "cp-out" || cmd == "mv" || cmd == "touch")
        return cmd_app(w, out);
    if (cmd == "stop") {
        if (w.size() != 1) return refuse("usage: stop");
        // In tavod_server the hook only sets a flag and wakes the accepting thread, so this call
        // returns and its reply can still be sent.
        if (hooks_.stop) hooks_.stop();
        return true;
    }
    return refuse("unknown command \"" + quote(cmd) + "\"");
}

// fault <op|*> errno <name|number> [count]  |  fault <op|*> status <n> [count]
bool tavod_state::cmd_fault(const std::vector<std::string>& w, std::string* out) {
    fault_rec f{0, false, 0, 1};
    long count = 1;
    // The number of words is tested first, since the words after it are read by index.
    bool ok = (w.size() == 4 || w.size() == 5) && parse_op(w[1], &f.op) && (w[2] == "errno" || w[2] == "status");
    if (ok) {
        f.system_error = w[2] == "errno";
        long v = 0;
        // parse_errno writes f.value itself, while a status goes through v and is copied on the
        // next line. The limits given for a status make that conversion lossless.
        ok = f.system_error ? parse_errno(w[3], &f.value) : parse_number(w[3], &v, INT32_MIN, INT32_MAX);
        if (!f.system_error) f.value = static_cast<int32_t>(v);
    }
    // Without a count the fault hits one request. A given count must lie between 1 and 999999.
    if (ok && w.size() == 5) ok = parse_number(w[4], &count) && count > 0 && count < 1000000;
    if (!ok) {
        *out = "usage: fault <op|*> errno <name|number> [count] | fault <op|*> status <number> [count]";
        return false;
    }
    f.remaining = static_cast<int32_t>(count);
    std::lock_guard<std::mutex> guard(mu_);
    faults_.push_back(f);
    return true;
}

// xstat-seed <path> [status=] [type=] [mode=] [nlink=] [size=] [mtype=] [obj=] [elem=] [replica=]
bool tavod_state::cmd_xstat_seed(const std::vector<std::string>& w, std::string* out) {
    if (w.size() < 2) {
        *out = "usage: xstat-seed <path> [key=value ...]";
        return false;
    }
    xstat_answer a;
    // No field sets the owner or group, so a seeded object always belongs to nobody.
    a.vstat.fstat.usid = CREDUTL_SID_NOBODY;
    a.vstat.fstat.gsid = CREDUTL_SID_NOBODY;
    std::vector<std::string> fields(w.begin() + 2, w.end());
    // A misspelt key would otherwise seed its default without a word.
    if (!known_fields(fields, {"status", "type", "mode", "nlink", "size", "ino", "mtype", "obj", "elem", "replica"},
                      "xstat-seed", out))
        return false;
    std::string bad;
    // Reads one numeric field. A missing or empty one takes the fallback, so "size=" is the same
    // as no size at all. On a bad value the key is kept in bad for the message.
    auto number = [&](const char* key, long fallback, long* value, long lo = 0, long hi = UINT32_MAX) {
        std::string text = tavod_text::field(fields, key);
        if (text.empty()) {
            *value = fallback;
            return true;
        }
        if (parse_number(text, value, lo, hi)) return true;
        bad = key;
        return false;
    };
    // Reads one id through a parser that returns 0 on success. A missing or empty field leaves the
    // default already in the answer.
    auto id = [&](const char* key, auto parse) {
        std::string text = tavod_text::field(fields, key);
        if (text.empty() || parse(text.c_str()) == 0) return true;
        bad = key;
        return false;
    };
    // Left unset on purpose of the chain below: it stops at the first bad field, and the values
    // after that one are not assigned. They may be read only once ok has been tested.
    long status, type, mode, nlink, size, mtype, ino;
    // Numbers follow the C prefixes, which matters for mode: "mode=0644" is octal as meant, while
    // "mode=644" is decimal and comes out as octal 1204.
    bool ok = number("status", 0, &status, INT32_MIN, INT32_MAX) && number("type", 1, &type) &&
              number("mode", 0644, &mode) && number("nlink", 1, &nlink) &&
              number("size", 0, &size, LONG_MIN, LONG_MAX) && number("mtype", 0, &mtype, 0, INT32_MAX) &&
              number("ino", 0, &ino) && id("obj", [&](const char* t) { return tbs_str_to_oid(t, &a.obj); }) &&
              id("elem", [&](const char* t) { return tbs_str_to_oid(t, &a.elem); }) &&
              id("replica", [&](const char* t) { return tbs_str_to_uuid(t, &a.replica); });
    if (!ok) {
        *out = "xstat-seed: bad value \"" + quote(tavod_text::field(fields, bad)) + "\" for " + bad;
        return false;
    }
    a.status = static_cast<tbs_status_t>(status);
    a.mtype = static_cast<uint32_t>(mtype);
    tbs_fstat_db_t& f = a.vstat.fstat;
    f.type = static_cast<uint32_t>(type);
    f.mode = static_cast<uint32_t>(mode);
    f.nlink = static_cast<uint32_t>(nlink);
    f.size = size;
    f.ino = static_cast<uint32_t>(ino);
    // The type and both ids are held twice, in the vstat and beside it, because do_xstat sends
    // both. They are set from the same values so that a client sees no difference between them.
    a.vstat.mtype = static_cast<vob_mtype_t>(mtype);
    a.vstat.obj_oid = a.obj;
    a.vstat.elem_oid = a.elem;
    std::lock_guard<std::mutex> guard(mu_);
    // Seeding a path again replaces the whole earlier answer; fields left out go back to their
    // defaults and do not keep their old values.
    xstat_[w[1]] = a;
    return true;
}

// call <view uuid> <procedure> <hex payload> [capacity=n] [timeout=ms]
bool tavod_state::cmd_call(const std::vector<std::string>& w, std::string* out) {
    tbs_uuid_t uuid;
    long proc = 0, capacity = tavod_channel::DEFAULT_CAPACITY, timeout = 10000;
    std::vector<uint8_t> payload;
    // With four words or fewer the range is empty; adding 4 to begin would pass the end of a
    // shorter list.
    std::vector<std::string> fields(w.size() > 4 ? w.begin() + 4 : w.end(), w.end());
    if (!known_fields(fields, {"capacity", "timeout"}, "call", out)) return false;
    std::string cap_text = tavod_text::field(fields, "capacity");
    std::string timeout_text = tavod_text::field(fields, "timeout");
    // The word count comes first because the later tests index w. A payload of "-" stands for no
    // bytes, and the timeout must be at least 1.
    bool ok = w.size() >= 4 && tbs_str_to_uuid(w[1].c_str(), &uuid) == 0 && parse_number(w[2], &proc, 0, UINT32_MAX) &&
              tavod_text::unhex(w[3] == "-" ? "" : w[3], &payload) &&
              (cap_text.empty() || parse_number(cap_text, &capacity, 0, UINT32_MAX)) &&
              (timeout_text.empty() || parse_number(timeout_text, &timeout, 1, INT_MAX));
    if (!ok) {
        *out = "usage: call <view uuid> <procedure> <hex payload|-> [capacity=n] [timeout=ms]";
        return false;
    }
    // This may itself wait up to AGENT_WAIT_MS for the agent to connect, and that time comes on
    // top of the timeout: a call with timeout=100 can take more than five seconds.
    std::shared_ptr<tavod_channel> channel = hooks_.agent_channel ? hooks_.agent_channel(uuid) : nullptr;
    if (channel == nullptr) {
        *out = "no channel open for view " + w[1];
        return false;
    }
    tavod_channel::result res =
        channel->call(static_cast<uint32_t>(proc), payload, static_cast<uint32_t>(capacity), static_cast<int>(timeout));
    // Only a call that did not complete is an error here. An RPC status from a completed call is
    // printed with the reply and the command still succeeds.
    if (!res.ok) {
        *out = res.error;
        return false;
    }
    *out = "rpc=" + std::to_string(res.rpc_status) + " reply=" + tavod_text::hex(res.reply) + "\n";
    return true;
}

// stat [-L] <path>  |  ls|cat|rm <path>  |  write <path> <hex data|->  |
// cp <local file> <path>  |  cp-out <path> <local file>  |  mv <from> <to>  |
// touch <path> [<access seconds> <modification seconds>]
bool tavod_state::cmd_app(const std::vector<std::string>& w, std::string* out) {
    const std::string& cmd = w[0];
    const bool write = cmd == "write";
    // Only the exact form "stat -L <path>" follows a link. Three words with something else in the
    // middle leave paths empty and get the usage line.
    const bool follow = cmd == "stat" && w.size() == 3 && w[1] == "-L";
    // The view paths the command names, after its options and local file.
    std::vector<std::string> paths;
    // Each branch below fills paths only when the number of words fits, so an empty list means
    // wrong usage. ls, cat and rm set no usage text and share the general "<path>" form.
    const char* usage = nullptr;
    if (cmd == "stat") {
        usage = "stat [-L] <path>";
        if (w.size() == 2 || follow) paths.push_back(w.back());
    } else if (write) {
        usage = "write <path> <hex data|->";
        if (w.size() == 3) paths.push_back(w[1]);
    } else if (cmd == "cp") {
        usage = "cp <local file> <path>";
        if (w.size() == 3) paths.push_back(w[2]);
    } else if (cmd == "cp-out") {
        usage = "cp-out <path> <local file>";
        if (w.size() == 3) paths.push_back(w[1]);
    } else if (cmd == "touch") {
        usage = "touch <path> [<access seconds> <modification seconds>]";
        if (w.size() == 2 || w.size() == 4) paths.push_back(w[1]);
    } else if (cmd == "mv") {
        usage = "mv <from> <to>";
        // The order matters: the first becomes at[0], the source, and the second at[1], the
        // target.
        if (w.size() == 3) paths = {w[1], w[2]};
    } else {
        if (w.size() == 2) paths.push_back(w[1]);
    }
    if (paths.empty()) {
        *out = "usage: " + (usage != nullptr ? std::string(usage) : cmd + " <path>");
        return false;
    }
    int64_t times[2] = {0, 0};
    // With two words no times were given, and touch is later passed a null pointer instead of this
    // array.
    if (cmd == "touch" && w.size() == 4) {
        for (int i = 0; i < 2; ++i) {
            long v = 0;
            if (!parse_number(w[2 + i], &v)) {
                *out = "touch: \"" + quote(w[2 + i]) + "\" is not a number of seconds";
                return false;
            }
            times[i] = v;
        }
    }
    // A relative name would be resolved in the driver's working directory, which need not be that
    // of the user who sent the command.
    if (cmd == "cp-out" && (w[2].empty() || w[2][0] != '/')) {
        *out = "cp-out: \"" + quote(w[2]) + "\" is not an absolute path";
        return false;
    }
    std::vector<uint8_t> data;
    if (write && !tavod_text::unhex(w[2] == "-" ? "" : w[2], &data)) {
        *out = "write: the data is not hexadecimal";
        return false;
    }
    // Other commands leave data empty, so this limit can refuse only a write.
    if (data.size() > tavod_text::MAX_FILE) {
        *out = "write: more than " + std::to_string(tavod_text::MAX_FILE) + " bytes";
        return false;
    }
    std::vector<tavod_view_path> at(paths.size());
    {
        // Both paths of mv are looked up under one lock, so they are judged against the same set
        // of views and mounts. The -1 lets a path lie under either root.
        std::lock_guard<std::mutex> guard(mu_);
        std::string why;
        for (size_t i = 0; i < paths.size(); ++i) {
            if (resolve_locked(-1, paths[i], &at[i], &why) == nullptr) {
                *out = cmd + ": " + quote(paths[i]) + ": " + why;
                return false;
            }
        }
    }
    // Asked for only after the lock is released, since it may wait for an agent. For mv this is
    // the channel of the source path's view.
    std::shared_ptr<tavod_channel> channel = hooks_.agent_channel ? hooks_.agent_channel(at[0].view_uuid) : nullptr;
    tavod_app app(channel, at[0].view_uuid, &xid_, LIVE_TIMEOUT_MS);
    // The last branch needs no test of its own: command passes on nine names, and the eight before
    // it are handled above.
    bool ok = cmd == "stat"     ? app.stat(at[0], paths[0], out, follow)
              : cmd == "ls"     ? app.list(at[0], paths[0], out)
              : cmd == "cat"    ? app.read(at[0], paths[0], out)
              : cmd == "rm"     ? app.rm(at[0], paths[0], out)
              : cmd == "cp"     ? app.copy(at[0], paths[0], w[1], out)
              : cmd == "cp-out" ? app.copy_out(at[0], paths[0], w[2], out)
              : cmd == "touch"  ? app.touch(at[0], paths[0], w.size() == 4 ? times : nullptr, out)
              : cmd == "mv"     ? app.mv(at[0], paths[0], at[1], paths[1], out)
                                : app.write(at[0], paths[0], data, out);
    // On failure out holds the reason given by the app; on success it is the reply body and stays
    // as it is.
    if (!ok) *out = cmd + ": " + *out;
    return ok;
}

// Writes one line per record, with texts quoted. An empty section name selects all sections.
std::string tavod_state::dump(const std::string& section) {
    auto want = [&](const char* name) { return section.empty() || section == name; };
    std::string out;
    // Tags and uuids are gathered under the lock and their channels are asked for after it, so the
    // server's mutex is not taken while mu_ is held.
    std::vector<std::pair<std::string, tbs_uuid_t>> channels;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (want("root")) {
            for (int i = 0; i < 2; ++i)
                out += "root " + std::to_string(i) + " device=" + (device_[i] ? "on" : "off") +
                       " dir=" + quote(dir_[i]) + " suffix=" + quote(suffix_[i]) + "\n";
        }
        // Runs whatever section was asked for, because it also gathers the views for the channel
        // lines.
        for (const auto& [tag, v] : views_) {
            if (want("view"))
                out += "view tag=" + quote(tag) + " uuid=" + tbs_uuid_text(v.uuid) + " path=" + quote(v.path) +
                       " host=" + quote(v.host) + " host-path=" + quote(v.host_path[0]) +
                       " host-objpath=" + quote(v.host_path[1]) + " flags=" + std::to_string(v.flags) +
                       " arg=" + std::to_string(v.arg) + " sockaddr=" + tavod_text::hex(v.sockaddr, 16) +
                       " live-xstat=" + (v.live_xstat ? "on" : "off") + "\n";
            if (want("mount"))
                for (const auto& [vob, m] : v.mounts)
                    out += "mount view=" + quote(tag) + " vob=" + quote(vob) + " replica=" + tbs_uuid_text(m.replica) +
                           " family=" + tbs_oid_text(m.family) + " storage=" + quote(m.vob_stg) +
                           " host=" + quote(m.host) + " cltxt=" + quote(m.cltxt[0]) +
                           " cltxt-obj=" + quote(m.cltxt[1]) + "\n";
            channels.emplace_back(tag, v.uuid);
        }
        if (want("inval"))
            for (const inval_rec& r : journal_)
                out += "inval root=" + std::to_string(r.vrtype) + " arg=" + std::to_string(r.arg) +
                       " kind=" + std::to_string(r.kind) + " replica=" + tbs_uuid_text(r.replica) +
                       " oid=" + tbs_oid_text(r.oid) + " name=" + quote(r.name) + " dir=" + quote(r.dir) +
                       " objdir=" + quote(r.objdir) + "\n";
        if (want("xstat"))
            for (const auto& [path, a] : xstat_)
                out += "xstat path=" + quote(path) + " status=" + std::to_string(a.status) +
                       " mtype=" + std::to_string(a.mtype) + " size=" + std::to_string(a.vstat.fstat.size) + "\n";
        if (want("fault"))
            for (const fault_rec& f : faults_)
                out += std::string("fault op=") + (f.op == 0 ? "*" : tavo_cmd_name(f.op)) +
                       (f.system_error ? " errno=" : " status=") + std::to_string(f.value) +
                       " remaining=" + std::to_string(f.remaining) + "\n";
        if (want("log"))
            for (const log_rec& l : log_)
                out += "log seq=" + std::to_string(l.seq) + " root=" + std::to_string(l.vrtype) +
                       " op=" + tavo_cmd_name(l.op) + " arg=" + std::to_string(l.arg) + " pn1=" + quote(l.pn1) +
                       " pn2=" + quote(l.pn2) + " status=" + std::to_string(l.status) +
                       " syserr=" + std::to_string(l.syserr) + " record=" + (l.record.empty() ? "-" : l.record) + "\n";
    }
    if (want("channel") && hooks_.channel) {
        for (const auto& [tag, uuid] : channels) {
            // Uses the hook that does not wait, so a dump can show a view whose agent is still
            // missing. A view without a channel, also one removed since the lock was released, is
            // shown as not connected with 0 unmatched.
            std::shared_ptr<tavod_channel> c = hooks_.channel(uuid);
            out += "channel view=" + quote(tag) + " connected=" + (c && c->connected() ? "yes" : "no") +
                   " unmatched=" + std::to_string(c ? c->unmatched() : 0) +
                   " waiting=" + std::to_string(hooks_.waiting ? hooks_.waiting(uuid) : 0) + "\n";
        }
    }
    return out;
}
