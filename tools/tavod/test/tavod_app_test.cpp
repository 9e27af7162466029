// The stand-in driver as an application on a view: stat, ls, cat, write and
// rm through its control socket and tavoctl, against a scripted agent that
// answers the view's channel with lib/tavo's codecs from a small tree, and
// that can be made to answer any request with a hostile record.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/xdr.h"
#include "lib/tavo/tavo_ioctl.h"
#include "lib/tavo/view_proc.h"
#include "lib/tavo/xdr_view.h"
#include "platform/device.h"
#include "platform/viewfile.h"
#include "tools/tavod/tavod_harness.h"
#include "platform/tavod_text.h"
#include "tools/tavod/test/tavod_test_util.h"

namespace {

using app_bytes = std::vector<uint8_t>;
using tavod_harness::driver;
using tavod_harness::lines;

// One object of the scripted agent's VOB.
struct node {
    // The dbid of the directory that holds the object. The root has dbid 1 and parent 0; child()
    // answers 0 for "not found", so a node of the tree must not be given dbid 0.
    uint32_t parent;
    std::string name;
    uint32_t type;
    uint32_t mode;
    // Only what the attributes report; it is not read from the container. SetUp keeps the two in
    // step by hand: "vob text\n" is 9 bytes and node 3 says 9.
    int64_t size;
    std::string cltxt;  // what Getcleartext answers; empty: no cleartext
    // Goes out as the flag of the Getcleartext reply. With true the driver takes cltxt as relative
    // to the cleartext cache, with false as relative to the view storage or, when it begins with a
    // slash, as it stands.
    bool cache_relative = false;
    bool from_view = false;  // a view-private name, which Remove may take
};

// What the agent was asked.
struct asked {
    uint32_t proc = 0;
    std::string name;
    uint32_t dbid = 0;             // of the handle the request names
    uint32_t cookie = 0;           // Readdir
    view_set_attr_t sattr{};       // Create, Setattr
    uint32_t bufsize = 0;          // Create, Getcleartext
    tbs_timeval_t req_time{};      // Create, Remove
    // The "-" tells a Root request whose name was never decoded from one that carried an empty
    // name, which is what the stat test expects.
    std::string root_pname = "-";  // Root
    std::string to_name;           // Rename
    uint32_t to_dbid = 0;          // Rename
};

// A reply the test puts in place of the agent's own: RPC status and record.
struct canned {
    // Written into the reply's RPC status word by serve(). A hook that sets only this sends an
    // empty record with it; a hook that sets only the record leaves the RPC status at 0.
    uint32_t rpc = 0;
    app_bytes record;
};
using hook = std::function<bool(uint32_t proc, canned* out)>;

// Runs one of lib/tavo's XDR routines over a buffer of 16384 bytes and cuts the buffer to the
// position the stream reached. The routines serve both directions, so they take a pointer to a
// record that is not const. A failed encode marks the test as failed but still returns what there
// is.
template <class T>
app_bytes encode(bool_t (*proc)(xdr_stream*, T*), T* rec) {
    app_bytes buf(16384);
    xdr_stream xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<uint32_t>(buf.size()), XDR_OP_ENCODE);
    EXPECT_TRUE(proc(&xdrs, rec));
    buf.resize(xdrs_getpos(&xdrs));
    xdrs_destroy(&xdrs);
    return buf;
}

// Directory entries laid out as a Readdir reply's buffer holds them.
std::string dirents(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    // The entries are joined without gaps, each as long as view_dirent_reclen says for its name.
    // The string starts out as zeros, so bytes that the copies below do not touch stay zero.
    std::string buf;
    for (const auto& [name, cookie] : entries) {
        std::string e(view_dirent_reclen(static_cast<uint32_t>(name.size())), '\0');
        // A number made from the cookie, not the dbid: cookie 3 gives 103.
        uint32_t fileid = cookie + 100;
        auto reclen = static_cast<uint16_t>(e.size());
        auto namlen = static_cast<uint16_t>(name.size());
        // The fields are copied to their offsets instead of being stored through a view_dirent
        // pointer, because a byte string promises no alignment for one.
        memcpy(&e[offsetof(view_dirent, fileid)], &fileid, 4);
        memcpy(&e[offsetof(view_dirent, cookie)], &cookie, 4);
        memcpy(&e[offsetof(view_dirent, reclen)], &reclen, 2);
        memcpy(&e[offsetof(view_dirent, namlen)], &namlen, 2);
        memcpy(&e[VIEW_DIRENT_FIXED], name.data(), name.size());
        buf += e;
    }
    return buf;
}

// cookie is the one the driver should send in its next request, and eof says whether there need be
// one. The hostile cases pass values here that contradict the entries.
app_bytes readdir_reply(const std::string& entries, uint32_t cookie, bool eof) {
    // A copy, since the record wants a pointer it could write through. It has to live until encode
    // has run.
    std::string buf = entries;
    view_readdir_reply_t reply{};
    reply.cookie = cookie;
    reply.nbytes = static_cast<uint32_t>(buf.size());
    reply.eof = eof;
    reply.bufsize = reply.nbytes;
    reply.buf = buf.data();
    return encode(xdr_view_readdir_reply_t, &reply);
}

// The agent's end of the view's channel. One thread runs serve(), which hands each request to
// answer(); the test's thread meanwhile changes the tree, sets the hook and reads the log. Nodes,
// log and hook are therefore touched under mu_ only, while the channel handle belongs to the
// fixture, which closes it to end serve().
class scripted_agent {
public:
    scripted_agent(HANDLE channel, const tbs_uuid_t& replica) : channel_(channel), replica_(replica) {}

    // A node already stored under the dbid is replaced.
    void add(uint32_t dbid, node n) {
        std::lock_guard<std::mutex> guard(mu_);
        nodes_[dbid] = std::move(n);
    }
    // The hook is called from answer() with mu_ held, so it must not call add, log or any other
    // method here that locks, or the thread would block on itself. A null hook restores the
    // agent's own replies.
    void set_hook(hook h) {
        std::lock_guard<std::mutex> guard(mu_);
        hook_ = std::move(h);
    }
    // A copy, so that a test may keep references into it while the agent goes on. A request is
    // logged before its reply is sent, so once a command has returned, the requests it waited for
    // are in here.
    std::vector<asked> log() {
        std::lock_guard<std::mutex> guard(mu_);
        return log_;
    }
    void clear_log() {
        std::lock_guard<std::mutex> guard(mu_);
        log_.clear();
    }
    // Entries a Readdir reply carries at most.
    uint32_t per_readdir = 3;

    // Serves until the channel is closed.
    void serve() {
        // One buffer serves both directions: each control call hands over the reply left in it and
        // brings back the next request. It starts as zeros because the first call has nothing to
        // answer.
        app_bytes buf(8800, 0);
        for (;;) {
            DWORD returned = 0;
            // Closing the channel makes this call fail, and that is the only way out of the loop.
            // close_channel() counts on it.
            if (!DeviceIoControl(channel_, TAVO_LPC_IOCTL, nullptr, 0, buf.data(), 8800, &returned, nullptr)) return;
            // The word at 4 gives the offset of the record and the word at 12 its length. The word
            // at 8 is the procedure in a request and the RPC status in a reply, so it must be read
            // before it is overwritten below.
            uint32_t header = tavo_wire_get_u32(buf.data() + 4);
            uint32_t proc = tavo_wire_get_u32(buf.data() + 8);
            uint32_t length = tavo_wire_get_u32(buf.data() + 12);
            app_bytes request(buf.begin() + header, buf.begin() + header + length);
            canned out = answer(proc, request);
            tavo_wire_put_u32(buf.data() + 8, out.rpc);
            tavo_wire_put_u32(buf.data() + 12, static_cast<uint32_t>(out.record.size()));
            // The reply record goes where the request record was, with the header kept. It has to
            // fit into what the header leaves of the 8800 bytes.
            memcpy(buf.data() + header, out.record.data(), out.record.size());
        }
    }

private:
    // Attributes follow from the dbid wherever they can, so a test can tell from a number which
    // object was meant: node 3 reports ino 3.
    view_vstat_t vstat_of(uint32_t dbid, const node& n) {
        view_vstat_t vs{};
        vs.fstat.type = n.type;
        vs.fstat.mode = n.mode;
        vs.fstat.nlink = 1;
        vs.fstat.size = n.size;
        vs.fstat.ino = dbid;
        vs.fstat.usid = CREDUTL_SID_NOBODY;
        vs.fstat.gsid = CREDUTL_SID_NOBODY;
        // Node 2 has the time 1002 seconds and 7. The write, rm and mv tests recognise by it whose
        // time the driver sent as req_time.
        vs.fstat.mtime = {static_cast<int32_t>(1000 + dbid), 7};
        // A view-private name gets 19 whatever its type; otherwise a directory gets 3 and anything
        // else 6. The stat test looks for mtype=6 on a plain VOB file.
        vs.mtype = n.from_view ? 19 : (n.type == TBS_FTYPE_DIR ? 3 : 6);
        vs.obj_oid.time_low = dbid;
        return vs;
    }
    // The driver sends this handle back in later requests, and answer() reads only the dbid out of
    // it. Tags mounted with the same replica therefore all lead into this one tree.
    view_fhandle_t handle_of(uint32_t dbid) {
        view_fhandle_t fh{};
        fh.vob_uuid = replica_;
        fh.dbid = dbid;
        return fh;
    }
    // Looks through all nodes for one with this parent and name and returns its dbid, or 0 when
    // there is none. mu_ must be held.
    uint32_t child(uint32_t dir, const std::string& name) {
        for (const auto& [dbid, n] : nodes_)
            if (n.parent == dir && n.name == name) return dbid;
        return 0;
    }

    // Returns false for a request that does not decode; answer() then leaves the fields of the log
    // entry at their defaults. Names in a request are allocated by the XDR routine, so after a
    // request type with names the caller has to run xdr_free.
    template <class Req>
    bool decode(bool_t (*proc)(xdr_stream*, Req*), app_bytes& request, Req* req) {
        xdr_stream xdrs;
        xdrmem_create(&xdrs, request.data(), static_cast<uint32_t>(request.size()), XDR_OP_DECODE);
        bool ok = proc(&xdrs, req) != 0;
        xdrs_destroy(&xdrs);
        return ok;
    }

    // Builds the agent's own reply from the tree, logs the request, and only then lets the hook
    // replace the reply. The effect on the tree stays even if the reply is replaced: after a
    // hooked Create of "n" the node exists, although the driver saw something else. Failures of an
    // operation go into the status of the record, while the RPC status stays 0.
    canned answer(uint32_t proc, app_bytes& request) {
        std::lock_guard<std::mutex> guard(mu_);
        canned out;
        asked a;
        a.proc = proc;
        if (proc == VIEW_PROC_ROOT) {
            view_replica_root_req_t req{};
            // The name is copied into the log entry here because the xdr_free on the next line
            // releases the decoded one. The reply is node 1 whatever name was asked for.
            if (decode(xdr_view_replica_root_req_t, request, &req)) a.root_pname = req.pname;
            xdr_free(xdr_proc<xdr_view_replica_root_req_t>, &req);
            view_getattr_reply_t reply{};
            reply.file = handle_of(1);
            reply.vstat = vstat_of(1, nodes_[1]);
            out.record = encode(xdr_view_getattr_reply_t, &reply);
        } else if (proc == VIEW_PROC_LOOKUP) {
            view_lookup_req_t req{};
            if (decode(xdr_view_lookup_req_t, request, &req)) {
                a.name = req.name;
                a.dbid = req.dir.dbid;
            }
            xdr_free(xdr_proc<xdr_view_lookup_req_t>, &req);
            view_lookup_reply_t reply{};
            uint32_t found = child(a.dbid, a.name);
            reply.hdr.status = found == 0 ? TBS_ST_ENOENT : TBS_ST_OK;
            if (found != 0) {
                reply.file = handle_of(found);
                reply.vstat = vstat_of(found, nodes_[found]);
            }
            out.record = encode(xdr_view_lookup_reply_t, &reply);
        } else if (proc == VIEW_PROC_GETATTR) {
            view_getattr_req_t req{};
            if (decode(xdr_view_getattr_req_t, request, &req)) a.dbid = req.file.dbid;
            view_getattr_reply_t reply{};
            reply.file = handle_of(a.dbid);
            reply.vstat = vstat_of(a.dbid, nodes_[a.dbid]);
            out.record = encode(xdr_view_getattr_reply_t, &reply);
        } else if (proc == VIEW_PROC_READDIR) {
            view_readdir_req_t req{};
            if (decode(xdr_view_readdir_req_t, request, &req)) {
                a.dbid = req.dir.dbid;
                a.cookie = req.cookie;
            }
            // ".", ".." and the children by id, cookies from 1 on.
            std::vector<std::pair<std::string, uint32_t>> all{{".", 1}, {"..", 2}};
            // The cookie is the place in this list, worked out afresh for each request. In "many",
            // "f0" gets 3, after "." and "..", and "sub" gets 11.
            for (const auto& [dbid, n] : nodes_)
                if (n.parent == a.dbid) all.emplace_back(n.name, static_cast<uint32_t>(all.size() + 1));
            std::vector<std::pair<std::string, uint32_t>> sent;
            // Sends the first entries past the request's cookie. With three a reply, cookie 9 in
            // "many" leaves "a b" (10) and "sub" (11), and that reply carries the eof.
            for (const auto& e : all)
                if (e.second > a.cookie && sent.size() < per_readdir) sent.push_back(e);
            // The end is reached when the last entry sent is the last of the list. A request past
            // the end also gets eof, with an empty buffer and its own cookie back.
            bool eof = sent.empty() || sent.back().second == all.back().second;
            out.record = readdir_reply(dirents(sent), sent.empty() ? a.cookie : sent.back().second, eof);
        } else if (proc == VIEW_PROC_GETCLEARTEXT) {
            view_readlink_req_t req{};
            if (decode(xdr_view_readlink_req_t, request, &req)) {
                a.dbid = req.file.dbid;
                a.bufsize = req.bufsize;
            }
            const node& n = nodes_[a.dbid];
            // A copy, because the reply wants a pointer to text it could change.
            std::string name = n.cltxt;
            view_cltxt_reply_t reply{};
            // An object without a cleartext fails with status 1015, which the cat test expects to
            // see in the driver's message.
            reply.hdr.status = name.empty() ? 1015 : TBS_ST_OK;
            reply.len = static_cast<uint32_t>(name.size());
            reply.pname = name.data();
            reply.flag = n.cache_relative;
            out.record = encode(xdr_view_cltxt_reply_t, &reply);
        } else if (proc == VIEW_PROC_CREATE) {
            view_create_req_t req{};
            if (decode(xdr_view_create_req_t, request, &req)) {
                a.name = req.name;
                a.dbid = req.dir.dbid;
                a.sattr = req.sattr;
                a.bufsize = req.cltxt_bufsize;
                a.req_time = req.req_time;
            }
            xdr_free(xdr_proc<xdr_view_create_req_t>, &req);
            view_create_reply_t reply{};
            std::string cltxt;
            if (child(a.dbid, a.name) != 0) {
                reply.hdr.status = TBS_ST_EEXIST;
            } else {
                // One above the highest dbid in use. SetUp's highest is 20, so the first file a
                // test creates becomes 21 with the container ".s/c21", the name the tests then
                // look for in the view storage.
                uint32_t dbid = nodes_.rbegin()->first + 1;
                cltxt = ".s/c" + std::to_string(dbid);
                // The new node is view-private, so Setattr, Rename and Remove accept it. Its size
                // stays 0 until a Setattr brings the real one, and the container itself is not
                // created here: filling it is the driver's part.
                nodes_[dbid] = node{a.dbid, a.name, TBS_FTYPE_REG, a.sattr.mode, 0, cltxt, false, true};
                reply.file = handle_of(dbid);
                reply.vstat = vstat_of(dbid, nodes_[dbid]);
                reply.cltxt_len = static_cast<uint32_t>(cltxt.size());
            }
            // Set in the failure case too, where it points to an empty text and is not null.
            reply.cltxt_pname = cltxt.data();
            out.record = encode(xdr_view_create_reply_t, &reply);
        } else if (proc == VIEW_PROC_SETATTR) {
            view_setattr_req_t req{};
            if (decode(xdr_view_setattr_req_t, request, &req)) {
                a.dbid = req.file.dbid;
                a.sattr = req.sattr;
            }
            view_dir_reply_t reply{};
            // Looked up with find, since the index operator would add an empty node for an unknown
            // dbid. An unknown object and a VOB object are both refused with EROFS.
            auto found = nodes_.find(a.dbid);
            if (found == nodes_.end() || !found->second.from_view) {
                reply.hdr.status = TBS_ST_EROFS;
            } else {
                // Only the size is kept. Times sent along are not stored, so a later stat still
                // shows 1000 plus the dbid; tests of times read them from the log.
                if ((a.sattr.flags & VIEW_SATTR_SIZE) != 0) found->second.size = static_cast<int64_t>(a.sattr.size);
                reply.vstat = vstat_of(a.dbid, found->second);
            }
            out.record = encode(xdr_view_dir_reply_t, &reply);
        } else if (proc == VIEW_PROC_REMOVE) {
            view_dir_req_t req{};
            if (decode(xdr_view_dir_req_t, request, &req)) {
                a.name = req.name;
                a.dbid = req.dir.dbid;
                a.req_time = req.req_time;
            }
            xdr_free(xdr_proc<xdr_view_dir_req_t>, &req);
            view_dir_mod_reply_t reply{};
            uint32_t found = child(a.dbid, a.name);
            // The order decides the status: a missing name first, then a VOB name, then a
            // directory. The directory "sub" is marked view-private so that it passes the second
            // check and reaches EISDIR.
            if (found == 0)
                reply.hdr.status = TBS_ST_ENOENT;
            else if (!nodes_[found].from_view)
                reply.hdr.status = TBS_ST_EROFS;
            else if (nodes_[found].type == TBS_FTYPE_DIR)
                reply.hdr.status = TBS_ST_EISDIR;
            else
                nodes_.erase(found);
            out.record = encode(xdr_view_dir_mod_reply_t, &reply);
        } else if (proc == VIEW_PROC_RENAME) {
            view_rename_req_t req{};
            if (decode(xdr_view_rename_req_t, request, &req)) {
                a.name = req.from_name;
                a.dbid = req.from_dir.dbid;
                a.to_name = req.to_name;
                a.to_dbid = req.to_dir.dbid;
                a.req_time = req.req_time;
            }
            xdr_free(xdr_proc<xdr_view_rename_req_t>, &req);
            view_dir_mod_reply_t reply{};
            uint32_t found = child(a.dbid, a.name);
            // What already has the target name, or 0. A view-private file there is replaced; a VOB
            // object or a directory there makes the rename fail.
            uint32_t there = child(a.to_dbid, a.to_name);
            if (found == 0)
                reply.hdr.status = TBS_ST_ENOENT;
            else if (!nodes_[found].from_view || (there != 0 && !nodes_[there].from_view))
                reply.hdr.status = TBS_ST_EROFS;
            else if (there != 0 && nodes_[there].type == TBS_FTYPE_DIR)
                reply.hdr.status = TBS_ST_EISDIR;
            if (reply.hdr.status == TBS_ST_OK) {
                if (there != 0) nodes_.erase(there);
                // The node keeps its dbid and its cleartext name and only changes place, so a cat
                // under the new name still reads the old container.
                nodes_[found].parent = a.to_dbid;
                nodes_[found].name = a.to_name;
            }
            out.record = encode(xdr_view_dir_mod_reply_t, &reply);
        } else if (proc == VIEW_PROC_READLINK) {
            view_readlink_req_t req{};
            if (decode(xdr_view_readlink_req_t, request, &req)) a.dbid = req.file.dbid;
            std::string text = nodes_[a.dbid].cltxt;  // a link's text
            view_readlink_reply_t reply{};
            reply.len = static_cast<uint32_t>(text.size());
            reply.text = text.data();
            out.record = encode(xdr_view_readlink_reply_t, &reply);
        } else {
            // A procedure the agent does not know is answered by RPC status alone, with an empty
            // record.
            out.rpc = VIEW_RPC_PROC_UNAVAIL;
        }
        // Logged before the hook has its say, so a request shows up here even when its reply was
        // replaced.
        log_.push_back(a);
        if (hook_) {
            canned instead;
            // The whole reply is exchanged, RPC status and record together. A hook that returns
            // false leaves the agent's own reply as it is.
            if (hook_(proc, &instead)) out = instead;
        }
        return out;
    }

    HANDLE channel_;
    tbs_uuid_t replica_;
    std::mutex mu_;
    std::map<uint32_t, node> nodes_;
    std::vector<asked> log_;
    hook hook_;
};

// Gives each test its own driver, a temporary directory with view storage and cleartext cache, a
// registered view "vw" with the VOB "vob" mounted, and an agent serving the view's channel on a
// thread. Tests rely on the dbids, sizes and modes set up here.
class App : public ::testing::Test {
protected:
    driver d;
    std::string base, stg, cache;
    tbs_uuid_t uuid{}, replica{};
    HANDLE channel = INVALID_HANDLE_VALUE;
    std::unique_ptr<scripted_agent> agent;
    std::thread serving;

    // The order matters: the view has to be registered before its VOB is mounted and before its
    // channel, named by the view's uuid, is opened. The agent's tree is filled before the thread
    // starts, so the first request finds it whole. A failed assertion ends only SetUp; TearDown
    // copes with whatever was not reached.
    void SetUp() override {
        ASSERT_TRUE(d.ready());
        char pattern[] = "/tmp/tavod-app-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        stg = base + "/stg";
        cache = base + "/cache";
        std::filesystem::create_directories(stg + "/.s");
        std::filesystem::create_directories(cache + "/ab/cd");
        put(cache + "/ab/cd/v3", "vob text\n");
        put(stg + "/.s/c5", "private\n");
        // The length is given because the text holds a zero byte; without it the string would end
        // after "abs".
        put(base + "/abs.bin", std::string("abs\0olute\n", 10));

        ASSERT_EQ(tbs_uuid_gen(&uuid), 0);
        ASSERT_EQ(tbs_uuid_gen(&replica), 0);
        ASSERT_EQ(tavod_test::register_view("vw", uuid, stg), 0);
        ASSERT_EQ(tavod_test::mount_vob("vw", "vob", replica, cache), 0);
        std::string name = "\\\\.\\tavo_lpc\\" + tbs_uuid_text(uuid);
        channel = CreateDeviceFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(channel, INVALID_HANDLE_VALUE);
        // Polls for up to about a second until the driver reports the agent as connected. Without
        // the wait an early command could find no agent.
        for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("connected=yes") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));

        agent = std::make_unique<scripted_agent>(channel, replica);
        agent->add(1, {0, "", TBS_FTYPE_DIR, 0755, 0, {}});
        agent->add(2, {1, "dir", TBS_FTYPE_DIR, 0755, 0, {}});
        // The size matches the 9 bytes put into the cache file, and the final true makes
        // "ab/cd/v3" relative to that cache.
        agent->add(3, {2, "file", TBS_FTYPE_REG, 0444, 9, "ab/cd/v3", true});
        agent->add(4, {1, "abs", TBS_FTYPE_REG, 0644, 10, base + "/abs.bin"});
        agent->add(5, {1, "priv", TBS_FTYPE_REG, 0640, 8, ".s/c5", false, true});
        agent->add(6, {1, "many", TBS_FTYPE_DIR, 0750, 0, {}});
        const char* names[] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "a b"};
        // Dbids 7 to 14 with sizes 0 to 7, so every line of a listing differs. The last name has a
        // space in it to show how a listing escapes one.
        for (uint32_t i = 0; i < 8; ++i) agent->add(7 + i, {6, names[i], TBS_FTYPE_REG, 0600, i, {}});
        agent->add(20, {6, "sub", TBS_FTYPE_DIR, 0700, 0, {}, false, true});
        serving = std::thread([this] { agent->serve(); });
    }
    void TearDown() override {
        // The thread has to be finished before the directory goes and before the members it uses
        // are destroyed.
        close_channel();
        // With an error code the removal reports failure instead of throwing out of TearDown.
        std::error_code ec;
        if (!base.empty()) std::filesystem::remove_all(base, ec);
    }
    // The handle is closed first because that is what makes serve() return; joining first would
    // wait for ever. It may be called twice, as the test of agent failures does before TearDown.
    void close_channel() {
        if (channel != INVALID_HANDLE_VALUE) CloseHandle(channel);
        channel = INVALID_HANDLE_VALUE;
        if (serving.joinable()) serving.join();
    }

    // Written in binary mode and by length, so zero bytes arrive in the file as given.
    static void put(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // A command that must succeed: its reply.
    std::string ok(const std::vector<std::string>& words) {
        std::string reply;
        // Expected, not asserted, because a fatal assertion cannot be used in a function that
        // returns a value. The test goes on with whatever reply there was.
        EXPECT_TRUE(d.ctl(words, &reply)) << reply;
        return reply;
    }
    // A command that must fail: its error text.
    std::string refused(const std::vector<std::string>& words) {
        std::string reply;
        EXPECT_FALSE(d.ctl(words, &reply)) << reply;
        return reply;
    }
    std::vector<uint32_t> procs() {
        std::vector<uint32_t> out;
        for (const asked& a : agent->log()) out.push_back(a.proc);
        return out;
    }
};

TEST_F(App, StatWalksToTheObjectAndAsksForItsAttributes) {
    std::vector<std::string> got = lines(ok({"stat", "/view/auto/vw/vob/dir/file"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "file 0444 9 /view/auto/vw/vob/dir/file");
    EXPECT_EQ(got[1].find("nlink=1 ino=3 mtype=6 obj="), 0u) << got[1];
    EXPECT_NE(got[1].find(" replica=" + tbs_uuid_text(replica) + " mtime=1003"), std::string::npos) << got[1];
    std::vector<asked> log = agent->log();
    // One Root, one Lookup for each name below the VOB's root, and a Getattr for the final object.
    // Each request carries the handle from the reply before: 1 for "dir", 2 for "file", then 3.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].proc, VIEW_PROC_ROOT);
    EXPECT_EQ(log[0].root_pname, "");  // the VOB goes by its replica
    EXPECT_EQ(log[1].proc, VIEW_PROC_LOOKUP);
    EXPECT_EQ(log[1].name, "dir");
    EXPECT_EQ(log[1].dbid, 1u);
    EXPECT_EQ(log[2].name, "file");
    EXPECT_EQ(log[2].dbid, 2u);
    EXPECT_EQ(log[3].proc, VIEW_PROC_GETATTR);
    EXPECT_EQ(log[3].dbid, 3u);

    // The dynamic root reaches the same view; the VOB's root is an object too.
    got = lines(ok({"stat", "/view/vw/vob"}));
    // Asserted first, since the next line would read past an empty vector if the command had
    // failed.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "dir 0755 0 /view/vw/vob");
}

TEST_F(App, ListingReadsTheDirectoryWithAsManyReaddirsAsItTakes) {
    // The space comes out as %20, which keeps the name one word of its line. "." and ".." are not
    // listed although the agent sends them.
    EXPECT_EQ(ok({"ls", "/view/vw/vob/many"}),
              "file 0600 0 f0\nfile 0600 1 f1\nfile 0600 2 f2\nfile 0600 3 f3\nfile 0600 4 f4\nfile 0600 5 f5\n"
              "file 0600 6 f6\nfile 0600 7 a%20b\ndir 0700 0 sub\n");
    std::vector<uint32_t> cookies;
    // Other requests are left out of the count, because the driver looks up each entry to get its
    // type, mode and size.
    for (const asked& a : agent->log())
        if (a.proc == VIEW_PROC_READDIR) cookies.push_back(a.cookie);
    // Three entries a reply, each request from the last cookie: ".", ".." and
    // nine names take four.
    EXPECT_EQ(cookies, (std::vector<uint32_t>{0, 3, 6, 9}));

    // A file is listed as itself; the view root lists its VOBs.
    EXPECT_EQ(ok({"ls", "/view/vw/vob/dir/file"}), "file 0444 9 /view/vw/vob/dir/file\n");
    // This listing comes from the view's mounts and not from a Readdir.
    EXPECT_EQ(ok({"ls", "/view/vw"}), "dir 0755 0 vob\n");
    EXPECT_EQ(ok({"ls", "/view/vw/vob/dir"}), "file 0444 9 file\n");
}

TEST_F(App, AVobTagWithItsLeadingSlashIsADirectoryOfTheViewRoot) {
    ASSERT_EQ(tavod_test::mount_vob("vw", "/tagged", replica, cache), 0);
    EXPECT_EQ(ok({"ls", "/view/vw/tagged/dir"}), "file 0444 9 file\n");
    EXPECT_EQ(ok({"cat", "/view/vw/tagged/dir/file"}), "vob text\n");
}

TEST_F(App, AnEntryThatCannotBeLookedUpIsListedWithQuestionMarks) {
    // Lookups: "many" on the walk, then "f0", then "f1", which fails.
    agent->set_hook([lookups = 0](uint32_t proc, canned* out) mutable {
        // The count lives in the stored hook and goes up for Lookups only, since the first test
        // already returns for other procedures. The third Lookup is "f1"; the second and the
        // fourth get the agent's own reply.
        if (proc != VIEW_PROC_LOOKUP || ++lookups != 3) return false;
        view_lookup_reply_t reply{};
        reply.hdr.status = TBS_ST_ESTALE;
        out->record = encode(xdr_view_lookup_reply_t, &reply);
        return true;
    });
    std::vector<std::string> got = lines(ok({"ls", "/view/vw/vob/many"}));
    // The failed Lookup costs the listing neither the entry nor the ones after it: all nine names
    // are there.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0], "file 0600 0 f0");
    EXPECT_EQ(got[1], "? ???? ? f1");
    EXPECT_EQ(got[2], "file 0600 2 f2");
}

TEST_F(App, CatReadsTheCleartextTheAgentNames) {
    // The expected text is a std::string because one of them holds a zero byte, at which a plain C
    // string would end. Each case is read twice, over the control socket and through tavoctl.
    struct {
        const char* path;
        std::string text;
    } cases[] = {
        {"/view/vw/vob/dir/file", "vob text\n"},                // relative to the cleartext cache
        {"/view/vw/vob/priv", "private\n"},                     // relative to the view storage
        {"/view/vw/vob/abs", std::string("abs\0olute\n", 10)},  // absolute, and not text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok({"cat", c.path}), c.text) << c.path;
        tavod_harness::run_result r = tavod_harness::run("tavoctl", {"cat", c.path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.text) << c.path;
    }
    std::vector<asked> log = agent->log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().proc, VIEW_PROC_GETCLEARTEXT);
    // The last case read is "abs", node 4.
    EXPECT_EQ(log.back().dbid, 4u);
    EXPECT_EQ(log.back().bufsize, 1024u);

    EXPECT_EQ(refused({"cat", "/view/vw/vob/dir"}), "cat: /view/vw/vob/dir: is a directory");
    std::string none = refused({"cat", "/view/vw/vob/many/f0"});  // the agent has no cleartext for it
    EXPECT_NE(none.find("Getcleartext: "), std::string::npos) << none;
    EXPECT_NE(none.find("(status 1015)"), std::string::npos) << none;
    // A named pipe is no cleartext, and must not hold the driver.
    ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, and there is none here. A driver
    // that simply opened the name would hang this test.
    agent->add(30, {1, "fifo", TBS_FTYPE_REG, 0644, 0, base + "/fifo"});
    EXPECT_EQ(refused({"cat", "/view/vw/vob/fifo"}),
              "cat: /view/vw/vob/fifo: the cleartext " + base + "/fifo is not a file");
    // The agent still names the file, so the failure comes from the driver's own open and the
    // message gives the full path in the cache.
    std::filesystem::remove(cache + "/ab/cd/v3");
    std::string gone = refused({"cat", "/view/vw/vob/dir/file"});
    EXPECT_NE(gone.find("cannot open the cleartext " + cache + "/ab/cd/v3"), std::string::npos) << gone;
}

TEST_F(App, WriteCreatesAViewPrivateFileAndFillsItsContainer) {
    EXPECT_EQ(ok({"write", "/view/vw/vob/dir/new", tavod_text::hex(app_bytes{'h', 'i', 0, '\n'})}), "");
    std::vector<asked> log = agent->log();
    ASSERT_EQ(log.size(), 4u);  // Root, Lookup "dir", Create, Setattr
    const asked& create = log[2];
    EXPECT_EQ(create.proc, VIEW_PROC_CREATE);
    EXPECT_EQ(create.name, "new");
    EXPECT_EQ(create.dbid, 2u);
    EXPECT_EQ(create.sattr.ftype, TBS_FTYPE_REG);
    EXPECT_EQ(create.sattr.flags & VIEW_SATTR_MODE, VIEW_SATTR_MODE);
    EXPECT_EQ(create.sattr.mode, 0644u);
    EXPECT_EQ(create.bufsize, 1024u);
    // The parent is "dir" with dbid 2, hence 1002.
    EXPECT_EQ(create.req_time.tv_sec, 1002);  // the directory's modification time as the walk saw it
    EXPECT_EQ(create.req_time.tv_usec, 7);
    // The agent only named the container; its content was written by the driver, zero byte
    // included.
    EXPECT_EQ(tavod_harness::slurp(stg + "/.s/c21"), std::string("hi\0\n", 4));
    // Then the agent learns the size and time of the written file.
    const asked& setattr = log[3];
    EXPECT_EQ(setattr.proc, VIEW_PROC_SETATTR);
    EXPECT_EQ(setattr.dbid, 21u);
    EXPECT_EQ(setattr.sattr.flags, uint32_t(VIEW_SATTR_SIZE | VIEW_SATTR_MTIME));
    EXPECT_EQ(setattr.sattr.size, 4u);
    EXPECT_GT(setattr.sattr.mtime.tv_sec, 0);
    // rfind from position 0 can match only at the start, so this checks the beginning of the
    // reply. The size 4 is the one the Setattr brought.
    EXPECT_EQ(ok({"stat", "/view/vw/vob/dir/new"}).rfind("file 0644 4 ", 0), 0u);
    EXPECT_EQ(ok({"cat", "/view/vw/vob/dir/new"}), std::string("hi\0\n", 4));

    // The "-" stands for no data. The refusal is about the name, which exists by now.
    std::string again = refused({"write", "/view/vw/vob/dir/new", "-"});
    EXPECT_NE(again.find("write: /view/vw/vob/dir/new: Create of \"new\": "), std::string::npos) << again;
    EXPECT_NE(again.find("(status 1067)"), std::string::npos) << again;
    EXPECT_NE(refused({"write", "/view/vw/vob/dir/file/x", "-"}).find("the parent is not a directory"),
              std::string::npos);
    EXPECT_EQ(refused({"write", "/view/vw/vob", "-"}), "write: /view/vw/vob: is the root of a VOB");
    // All three characters are hexadecimal digits, but an odd number of them makes no whole bytes.
    EXPECT_EQ(refused({"write", "/view/vw/vob/x", "abc"}), "write: the data is not hexadecimal");
    EXPECT_EQ(refused({"write", "/view/vw/vob/x"}), "usage: write <path> <hex data|->");
}

TEST_F(App, TavoctlWritesALocalFileOrItsInput) {
    std::string local = base + "/local";
    std::string data;
    // Two MiB in which the pattern moves on by one every 512 bytes, so a block that is lost,
    // doubled or misplaced changes the result.
    for (int i = 0; i < (2 << 20); ++i) data += static_cast<char>(i * 7 + (i >> 9));
    put(local, data);
    tavod_harness::run_result r = tavod_harness::run("tavoctl", {"write", "/view/vw/vob/big", local});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tavod_harness::slurp(stg + "/.s/c21"), data);

    put(local, "from input\n");
    // The third argument is the file that becomes tavoctl's standard input.
    r = tavod_harness::run("tavoctl", {"write", "/view/vw/vob/in", "-"}, local);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tavod_harness::run("tavoctl", {"cat", "/view/vw/vob/in"}).out, "from input\n");

    r = tavod_harness::run("tavoctl", {"write", "/view/vw/vob/x", base + "/missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tavoctl: write: cannot open " + base + "/missing"), std::string::npos) << r.err;
    r = tavod_harness::run("tavoctl", {"write", "/view/vw/vob/x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage: write <path> <local file|->"), std::string::npos) << r.err;
}

TEST_F(App, RmRemovesAViewPrivateName) {
    EXPECT_EQ(ok({"rm", "/view/vw/vob/priv"}), "");
    std::vector<asked> log = agent->log();
    // The driver walks to the parent only and sends the last name as it is; no Lookup is made for
    // it. The parent is the VOB's root, node 1, which explains the time 1001 below.
    ASSERT_EQ(log.size(), 2u);  // Root, Remove
    EXPECT_EQ(log[1].proc, VIEW_PROC_REMOVE);
    EXPECT_EQ(log[1].name, "priv");
    EXPECT_EQ(log[1].dbid, 1u);
    EXPECT_EQ(log[1].req_time.tv_sec, 1001);
    EXPECT_EQ(ok({"ls", "/view/vw/vob"}).find("priv"), std::string::npos);

    struct {
        const char* path;
        int status;
    } cases[] = {
        {"/view/vw/vob/priv", TBS_ST_ENOENT},      // gone
        {"/view/vw/vob/dir/file", TBS_ST_EROFS},   // a VOB name
        {"/view/vw/vob/many/sub", TBS_ST_EISDIR},  // a directory
    };
    for (const auto& c : cases) {
        std::string why = refused({"rm", c.path});
        EXPECT_EQ(why.find("rm: " + std::string(c.path) + ": Remove of "), 0u) << why;
        EXPECT_NE(why.find("(status " + std::to_string(c.status) + ")"), std::string::npos) << why;
    }
}

TEST_F(App, CpFillsANewFileFromALocalFileTheDriverReads) {
    std::string local = base + "/local";
    std::string data;
    // Whole blocks of 4096 bytes, so the text ends up longer than the loop's bound: 4352 blocks
    // make 17 MiB, and the 3 brings one more, 17829888 bytes in all. Neighbouring blocks have
    // different letters.
    for (int i = 0; i < (17 << 20) + 3; i += 4096) data += std::string(4096, static_cast<char>('a' + i % 26));
    put(local, data);  // beyond what a command line carries
    EXPECT_EQ(ok({"cp", local, "/view/vw/vob/dir/big"}), "");
    std::vector<asked> log = agent->log();
    ASSERT_EQ(log.size(), 4u);  // Root, Lookup "dir", Create, Setattr
    EXPECT_EQ(log[2].proc, VIEW_PROC_CREATE);
    EXPECT_EQ(log[2].name, "big");
    EXPECT_EQ(log[3].proc, VIEW_PROC_SETATTR);
    // A single Setattr after the copy gives the full size, whatever the number of pieces the
    // driver copied in.
    EXPECT_EQ(log[3].sattr.size, data.size());
    EXPECT_EQ(tavod_harness::slurp(stg + "/.s/c21"), data);

    // A source that cannot be read creates nothing.
    agent->clear_log();
    std::string why = refused({"cp", base + "/missing", "/view/vw/vob/dir/none"});
    EXPECT_NE(why.find("cannot open " + base + "/missing"), std::string::npos) << why;
    EXPECT_NE(refused({"cp", base, "/view/vw/vob/dir/none"}).find("is not a file"), std::string::npos);
    // Both sources, the missing one and the directory, were refused before any request went out,
    // so no empty "none" is left in the view.
    EXPECT_TRUE(agent->log().empty());
    EXPECT_NE(refused({"cp", local, "/view/vw/vob/dir/big"}).find("(status 1067)"), std::string::npos);
    EXPECT_EQ(refused({"cp", local}), "usage: cp <local file> <path>");

    // tavoctl names a relative source absolutely for the driver.
    put(base + "/rel", "relative\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // tavoctl inherits this directory. It is changed back right after the run and before the
    // result is checked, because the directory belongs to the whole test process.
    ASSERT_EQ(chdir(base.c_str()), 0);
    tavod_harness::run_result r = tavod_harness::run("tavoctl", {"cp", "rel", "/view/vw/vob/rel"});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ok({"cat", "/view/vw/vob/rel"}), "relative\n");
}

TEST_F(App, MvRenamesWithinAVob) {
    EXPECT_EQ(ok({"mv", "/view/vw/vob/priv", "/view/vw/vob/dir/moved"}), "");
    std::vector<asked> log = agent->log();
    // Two walks, one for each parent: Root alone for "priv" in the VOB's root, then Root and
    // Lookup for "dir". Neither final name is looked up.
    ASSERT_EQ(log.size(), 4u);  // Root, Root, Lookup "dir", Rename
    const asked& rename = log[3];
    EXPECT_EQ(rename.proc, VIEW_PROC_RENAME);
    EXPECT_EQ(rename.name, "priv");
    EXPECT_EQ(rename.dbid, 1u);
    EXPECT_EQ(rename.to_name, "moved");
    EXPECT_EQ(rename.to_dbid, 2u);
    EXPECT_EQ(rename.req_time.tv_sec, 1002);  // the target directory's time as the walk saw it
    EXPECT_EQ(ok({"cat", "/view/vw/vob/dir/moved"}), "private\n");

    std::string why = refused({"mv", "/view/vw/vob/dir/file", "/view/vw/vob/x"});
    EXPECT_EQ(why.find("mv: /view/vw/vob/dir/file: Rename of \"file\" to \"x\": "), 0u) << why;
    EXPECT_NE(why.find("(status 1080)"), std::string::npos) << why;
    EXPECT_NE(refused({"mv", "/view/vw/vob/none", "/view/vw/vob/x"}).find("(status 1052)"), std::string::npos);
    EXPECT_NE(refused({"mv", "/view/vw/vob/dir/moved", "/view/vw/vob/dir/file/x"}).find("not a directory"),
              std::string::npos);
    EXPECT_EQ(refused({"mv", "/view/vw/vob", "/view/vw/vob/x"}), "mv: /view/vw/vob: is the root of a VOB");
    EXPECT_EQ(refused({"mv", "/view/vw/vob/x", "/view/vw/../x"}), "mv: /view/vw/../x: the path leaves the view root");
    EXPECT_EQ(refused({"mv", "/view/vw/vob/x"}), "usage: mv <from> <to>");

    // Across VOBs the driver refuses before the agent is asked.
    tbs_uuid_t other{};
    // A fresh replica uuid makes this a different VOB, even though it uses the same cache
    // directory.
    ASSERT_EQ(tbs_uuid_gen(&other), 0);
    ASSERT_EQ(tavod_test::mount_vob("vw", "vob2", other, cache), 0);
    agent->clear_log();
    why = refused({"mv", "/view/vw/vob/dir/moved", "/view/vw/vob2/x"});
    EXPECT_NE(why.find("(status 1068)"), std::string::npos) << why;
    // Not even a Root was sent, so the two VOBs are compared before either path is walked.
    EXPECT_TRUE(agent->log().empty());
}

TEST_F(App, AVobIsFoundUnderTheComponentsOfItsTag) {
    // Tags as an agent mounts them: with the leading separator, of one or
    // more names, either separator.
    ASSERT_EQ(tavod_test::mount_vob("vw", "/vobs/src", replica, cache), 0);
    ASSERT_EQ(tavod_test::mount_vob("vw", "\\tools", replica, cache), 0);
    for (const char* path : {"/view/vw/vobs/src/dir/file", "/view/vw/tools/dir/file", "/view/vw/vob/dir/file"})
        EXPECT_EQ(ok({"stat", path}).rfind("file 0444 9 ", 0), 0u) << path;
    // A tag counts only with all its components: "vobs" alone is the beginning of "/vobs/src" and
    // no mount. The message names the first component only.
    EXPECT_EQ(refused({"stat", "/view/vw/vobs/dir"}),
              "stat: /view/vw/vobs/dir: no VOB \"vobs\" is mounted in view \"vw\"");
}

TEST_F(App, StatFollowsAFinalLinkOnlyWhenAsked) {
    // For a link the agent answers Readlink with the cleartext field, so "dir/file" is its text, 8
    // bytes as the size says. It is taken from the directory that holds the link.
    agent->add(40, {1, "ln", TBS_FTYPE_LNK, 0777, 8, "dir/file"});
    EXPECT_EQ(ok({"stat", "/view/vw/vob/ln"}).rfind("link 0777 8 /view/vw/vob/ln\n", 0), 0u);
    // Type, mode and size are the target's, while the path printed is still the one asked for.
    EXPECT_EQ(ok({"stat", "-L", "/view/vw/vob/ln"}).rfind("file 0444 9 /view/vw/vob/ln\n", 0), 0u);
    EXPECT_EQ(refused({"stat", "-x", "/view/vw/vob/ln"}), "usage: stat [-L] <path>");
}

// The view-file calls as the agent's operations make them.
TEST_F(App, CpOutCopiesTheCleartextTheAgentNamesIntoALocalFile) {
    const std::string local = base + "/out";
    EXPECT_EQ(ok({"cp-out", "/view/vw/vob/dir/file", local}), "");
    EXPECT_EQ(tavod_harness::slurp(local), "vob text\n");
    // The new text is one byte shorter than the 9 already there. Written over the old file without
    // truncation it would leave a second newline at the end.
    EXPECT_EQ(ok({"cp-out", "/view/vw/vob/priv", local}), "");  // truncated first
    EXPECT_EQ(tavod_harness::slurp(local), "private\n");
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    // The local file is for its owner only, whichever mode the object in the view has; "file" is
    // 0444 and "priv" is 0640.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_NE(refused({"cp-out", "/view/vw/vob/dir", local}).find("is a directory"), std::string::npos);
    EXPECT_NE(refused({"cp-out", "/view/vw/vob/none", local}).find("(status 1052)"), std::string::npos);
    // Never through a link put at the target.
    ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (base + "/ln").c_str()), 0);
    EXPECT_NE(refused({"cp-out", "/view/vw/vob/priv", base + "/ln"}).find("cannot copy the cleartext"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(base + "/elsewhere"));
    EXPECT_EQ(refused({"cp-out", "/view/vw/vob/priv", "rel"}), "cp-out: \"rel\" is not an absolute path");
    EXPECT_EQ(refused({"cp-out", "/view/vw/vob/priv"}), "usage: cp-out <path> <local file>");
}

TEST_F(App, TouchSetsTheTimesOfAFile) {
    EXPECT_EQ(ok({"touch", "/view/vw/vob/priv", "1000", "2000"}), "");
    std::vector<asked> log = agent->log();
    ASSERT_EQ(log.size(), 3u);  // Root, Lookup, Setattr
    EXPECT_EQ(log[2].proc, VIEW_PROC_SETATTR);
    EXPECT_EQ(log[2].dbid, 5u);
    // Exactly the two time flags: a touch must not carry a size or mode that the agent would
    // apply.
    EXPECT_EQ(log[2].sattr.flags, uint32_t(VIEW_SATTR_ATIME | VIEW_SATTR_MTIME));
    EXPECT_EQ(log[2].sattr.atime.tv_sec, 1000);
    EXPECT_EQ(log[2].sattr.mtime.tv_sec, 2000);
    agent->clear_log();
    EXPECT_EQ(ok({"touch", "/view/vw/vob/priv"}), "");
    // Without times the driver sends the current ones. The bound only tells a real clock from the
    // small numbers used above.
    EXPECT_GT(agent->log().back().sattr.mtime.tv_sec, 1000000000);  // now
    EXPECT_NE(refused({"touch", "/view/vw/vob/dir/file"}).find("(status 1080)"), std::string::npos);
    EXPECT_EQ(refused({"touch", "/view/vw/vob/priv", "x", "1"}), "touch: \"x\" is not a number of seconds");
    // The two times come together or not at all.
    EXPECT_EQ(refused({"touch", "/view/vw/vob/priv", "1"}),
              "usage: touch <path> [<access seconds> <modification seconds>]");
}

TEST_F(App, ViewFileCallsActThroughTheDriver) {
    std::string local = base + "/local";
    put(local, "checked out\n");
    const std::string target = "/view/vw/vob/dir/co";
    // These calls return 0 or an errno value directly. The last argument says whether an existing
    // file may be replaced: the same call fails with EEXIST the second time and succeeds with
    // true.
    EXPECT_EQ(viewfile_copy_in(local.c_str(), target.c_str(), false), 0);
    EXPECT_EQ(ok({"cat", target}), "checked out\n");
    EXPECT_EQ(viewfile_copy_in(local.c_str(), target.c_str(), false), EEXIST);
    put(local, "again\n");
    EXPECT_EQ(viewfile_copy_in(local.c_str(), target.c_str(), true), 0);
    EXPECT_EQ(ok({"cat", target}), "again\n");
    EXPECT_EQ(viewfile_copy_in((base + "/missing").c_str(), "/view/vw/vob/dir/m", false), ENOENT);
    // The local file is judged first, so a directory as source gives EISDIR.
    EXPECT_EQ(viewfile_copy_in(base.c_str(), "/view/vw/vob/dir/m", false), EISDIR);

    viewfile_stat_t st{};
    ASSERT_EQ(viewfile_stat(target.c_str(), false, &st), 0);
    EXPECT_TRUE(st.is_regular);
    EXPECT_FALSE(st.is_dir);
    // The length of "again\n", which shows that the replacement also brought the new size to the
    // agent.
    EXPECT_EQ(st.size, 6u);
    EXPECT_EQ(st.mode, 0644u);
    EXPECT_EQ(st.nlink, 1u);
    ASSERT_EQ(viewfile_stat("/view/vw/vob/dir", false, &st), 0);
    EXPECT_TRUE(st.is_dir);
    EXPECT_EQ(st.mtime_sec, 1002);
    agent->add(40, {1, "ln", TBS_FTYPE_LNK, 0777, 8, "dir/file"});
    ASSERT_EQ(viewfile_stat("/view/vw/vob/ln", false, &st), 0);
    EXPECT_TRUE(st.is_link);
    ASSERT_EQ(viewfile_stat("/view/vw/vob/ln", true, &st), 0);
    EXPECT_TRUE(st.is_regular);
    EXPECT_EQ(viewfile_stat("/view/vw/vob/dir/none", false, &st), ENOENT);

    // A rename that must not replace is refused here; one that may is the
    // agent's to do.
    EXPECT_EQ(viewfile_rename("/view/vw/vob/priv", target.c_str(), false), EEXIST);
    EXPECT_EQ(viewfile_rename("/view/vw/vob/priv", target.c_str(), true), 0);
    EXPECT_EQ(ok({"cat", target}), "private\n");
    EXPECT_EQ(viewfile_rename(target.c_str(), "/view/vw/vob/dir/co2", false), 0);
    EXPECT_EQ(viewfile_rename("/view/vw/vob/dir/file", "/view/vw/vob/x", false), EROFS);

    const std::string out = base + "/out";
    EXPECT_EQ(viewfile_copy_out("/view/vw/vob/dir/co2", out.c_str()), 0);
    EXPECT_EQ(tavod_harness::slurp(out), "private\n");
    EXPECT_EQ(viewfile_copy_out("/view/vw/vob/dir/none", out.c_str()), ENOENT);
    EXPECT_EQ(viewfile_copy_out("/view/vw/vob/dir", out.c_str()), EISDIR);
    // Access time first, modification time second. A null pointer in place of the array means now.
    const int64_t times[2] = {1000, 2000};
    agent->clear_log();
    EXPECT_EQ(viewfile_utimes("/view/vw/vob/dir/co2", times), 0);
    EXPECT_EQ(agent->log().back().sattr.mtime.tv_sec, 2000);
    EXPECT_EQ(viewfile_utimes("/view/vw/vob/dir/co2", nullptr), 0);
    EXPECT_EQ(viewfile_utimes("/view/vw/vob/dir/file", nullptr), EROFS);

    EXPECT_EQ(viewfile_remove("/view/vw/vob/dir/co2"), 0);
    EXPECT_EQ(viewfile_remove("/view/vw/vob/dir/co2"), ENOENT);
    EXPECT_EQ(viewfile_remove("/view/vw/vob/many/sub"), EISDIR);

    // Paths that leave their view root, or lie under none, never reach the driver.
    agent->clear_log();
    // Each of these climbs out of its view, lies outside the view-tag directories or is relative.
    // The driver's directory is /view, so "/view/../etc/passwd" has the right beginning and is
    // still refused.
    for (const char* bad :
         {"/view/vw/..", "/view/vw/vob/../../x", "/view/../etc/passwd", "/elsewhere/x", "rel/x", "/view/.."}) {
        EXPECT_EQ(viewfile_remove(bad), EINVAL) << bad;
        EXPECT_EQ(viewfile_copy_in(local.c_str(), bad, true), EINVAL) << bad;
        EXPECT_EQ(viewfile_stat(bad, false, &st), EINVAL) << bad;
        EXPECT_EQ(viewfile_copy_out(bad, out.c_str()), EINVAL) << bad;
        EXPECT_EQ(viewfile_utimes(bad, nullptr), EINVAL) << bad;
        // The source is good here, so the refusal is for the target alone.
        EXPECT_EQ(viewfile_rename("/view/vw/vob/dir/file", bad, true), EINVAL) << bad;
    }
    EXPECT_TRUE(agent->log().empty());
    // Dots are no fault in themselves as long as the path stays below the view's root.
    EXPECT_EQ(viewfile_stat("/view/vw/vob/dir/../dir/./file", false, &st), 0);

    EXPECT_TRUE(viewfile_in_view("/view/auto/vw/vob/x"));
    // This one climbs out of the VOB only and is still in the view; the next one leaves the view's
    // tag.
    EXPECT_TRUE(viewfile_in_view("/view/auto/vw/vob/../x"));
    EXPECT_FALSE(viewfile_in_view("/view/auto/../vw/vob/x"));
    EXPECT_FALSE(viewfile_in_view("/view/vw/vob/x"));  // root type 0
    EXPECT_FALSE(viewfile_in_view("/view/auto"));
    EXPECT_FALSE(viewfile_in_view("/tmp/x"));
    EXPECT_FALSE(viewfile_in_view(nullptr));
}

TEST_F(App, ViewFileCallsWithoutADriverFailWithEio) {
    std::string local = base + "/local";
    put(local, "x");
    // The variable must be set at this point, since a string cannot be made from a null pointer.
    // It is put back at the end so that calls in this process find the driver again.
    std::string saved = getenv("TAVO_DEVICE_DIR");
    setenv("TAVO_DEVICE_DIR", (base + "/nodriver").c_str(), 1);
    viewfile_stat_t st{};
    EXPECT_EQ(viewfile_stat("/view/vw/vob/dir", false, &st), EIO);
    EXPECT_EQ(viewfile_copy_in(local.c_str(), "/view/vw/vob/x", false), EIO);
    EXPECT_EQ(viewfile_remove("/view/vw/vob/priv"), EIO);
    EXPECT_EQ(viewfile_rename("/view/vw/vob/priv", "/view/vw/vob/p2", true), EIO);
    // A yes-or-no answer has no room for an error, so a driver that cannot be reached counts as
    // no.
    EXPECT_FALSE(viewfile_in_view("/view/auto/vw/vob/x"));
    setenv("TAVO_DEVICE_DIR", saved.c_str(), 1);
}

TEST_F(App, PathsAreTakenApartBeforeTheAgentIsAsked) {
    struct {
        const char* path;
        const char* why;  // null: served
    } cases[] = {
        {"/view/vw/vob/dir/../dir/./file", nullptr},
        {"/view/vw//vob/dir/file/", nullptr},
        {"/view/vw/..", "the path leaves the view root"},
        {"/view/vw/vob/../../vw/vob", "the path leaves the view root"},
        {"/view/vw/vob/dir/../../../x", "the path leaves the view root"},
        {"/view/other/vob", "the path is under no registered view's root"},
        {"/elsewhere/vw/vob", "the path is under no registered view's root"},
        {"/view/vw/nosuch/x", "no VOB \"nosuch\" is mounted in view \"vw\""},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the checks on the log see this path's requests and no earlier
        // ones.
        agent->clear_log();
        std::string reply;
        bool good = d.ctl({"stat", c.path}, &reply);
        if (c.why == nullptr) {
            EXPECT_TRUE(good) << c.path << ": " << reply;
            // The driver works out ".." itself, and the agent never gets it as a name.
            for (const asked& a : agent->log()) EXPECT_NE(a.name, "..") << c.path;
        } else {
            EXPECT_FALSE(good) << c.path;
            EXPECT_EQ(reply, "stat: " + tavod_text::quote(c.path) + ": " + c.why);
            EXPECT_TRUE(agent->log().empty()) << c.path;
        }
    }
    // Back at the view root a listing shows the VOBs; one more step is refused.
    EXPECT_EQ(ok({"ls", "/view/vw/vob/.."}), "dir 0755 0 vob\n");
    // The first ".." leads from the VOB back to the view's root, the second would leave it.
    EXPECT_EQ(refused({"ls", "/view/vw/vob/../.."}), "ls: /view/vw/vob/../..: the path leaves the view root");
    EXPECT_NE(refused({"stat", "/view/vw"}).find("the view root is no object of a VOB"), std::string::npos);
}

TEST_F(App, AgentFailuresBecomeClearMessages) {
    std::string missing = refused({"stat", "/view/vw/vob/dir/none"});
    EXPECT_EQ(missing.find("stat: /view/vw/vob/dir/none: Lookup of \"none\": "), 0u) << missing;
    EXPECT_NE(missing.find(tbs_strerror(TBS_ST_ENOENT)), std::string::npos) << missing;
    EXPECT_NE(missing.find("(status 1052)"), std::string::npos) << missing;

    agent->set_hook([](uint32_t proc, canned* out) {
        // The other procedures are answered as usual, so the walk to "dir" succeeds and the
        // message can name Getattr as the step that failed.
        if (proc != VIEW_PROC_GETATTR) return false;
        out->rpc = VIEW_RPC_PROC_UNAVAIL;
        return true;
    });
    EXPECT_EQ(refused({"stat", "/view/vw/vob/dir"}),
              "stat: /view/vw/vob/dir: Getattr: the agent does not serve this procedure (RPC status 3)");

    close_channel();
    // The driver notices the closed channel a little later. Without this wait the listing could
    // still find it connected and fail with another message.
    for (int i = 0; i < 500 && d.ok({"dump", "channel"}).find("connected=no") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(refused({"ls", "/view/vw/vob"}), "ls: /view/vw/vob: Root of \"vob\": no agent serves the view's channel");
}

// Replies no agent should send: each is refused with its reason, and the
// driver goes on serving.
TEST_F(App, HostileRepliesAreRefused) {
    const char* const k_bad_name = "Getcleartext: the cleartext name is missing, too long or disagrees with its length";
    // The length word is separate from the name so that a case can make the two disagree, as "abc"
    // with 5 does. The name is taken by value because the record needs a pointer it could write
    // through.
    auto cltxt = [](std::string name, uint32_t len, bool relative) {
        view_cltxt_reply_t reply{};
        reply.len = len;
        reply.pname = name.data();
        reply.flag = relative;
        return encode(xdr_view_cltxt_reply_t, &reply);
    };
    auto raw_readdir = [](uint32_t namlen) {
        // A status 0 header, then one entry whose name is namlen bytes long.
        app_bytes rec(8, 0);
        auto put = [&rec](uint32_t v) {
            // The highest byte goes first, which is XDR's order for a four-byte word.
            for (int s = 24; s >= 0; s -= 8) rec.push_back(static_cast<uint8_t>(v >> s));
        };
        put(namlen);
        // XDR pads a text with bytes up to a multiple of four: 300 stays 300, while 5 would become
        // 8.
        rec.resize(rec.size() + ((namlen + 3) & ~3u), 'n');
        put(1);
        put(3);
        put(0);
        put(0);
        put(1);
        return rec;
    };
    auto create = [](std::string name) {
        view_create_reply_t reply{};
        reply.cltxt_len = static_cast<uint32_t>(name.size());
        reply.cltxt_pname = name.data();
        return encode(xdr_view_create_reply_t, &reply);
    };
    struct {
        const char* what;
        uint32_t proc;
        app_bytes record;
        std::vector<std::string> command;
        const char* why;
    } cases[] = {
        {"over-long cleartext name",
         VIEW_PROC_GETCLEARTEXT,
         cltxt(std::string(2000, 'x'), 2000, true),
         {"cat", "/view/vw/vob/priv"},
         k_bad_name},
        {"length word that disagrees",
         VIEW_PROC_GETCLEARTEXT,
         cltxt("abc", 5, false),
         {"cat", "/view/vw/vob/priv"},
         k_bad_name},
        {"empty cleartext name", VIEW_PROC_GETCLEARTEXT, cltxt("", 0, false), {"cat", "/view/vw/vob/priv"}, k_bad_name},
        {"name that climbs out of its root",
         VIEW_PROC_GETCLEARTEXT,
         cltxt("ab/../../x", 10, true),
         {"cat", "/view/vw/vob/priv"},
         "the cleartext name \"ab/../../x\" leaves its root"},
        {"create without a cleartext name",
         VIEW_PROC_CREATE,
         create(""),
         {"write", "/view/vw/vob/n", "-"},
         "Create of \"n\": the cleartext name is missing, too long or disagrees with its length"},
        {"container outside the storage",
         VIEW_PROC_CREATE,
         create("/tmp/elsewhere"),
         {"write", "/view/vw/vob/n", "-"},
         "the cleartext name \"/tmp/elsewhere\" is not relative to the view storage"},
        {"container that climbs out",
         VIEW_PROC_CREATE,
         create(".s/../../x"),
         {"write", "/view/vw/vob/n", "-"},
         "the cleartext name \".s/../../x\" leaves its root"},
        {"size change answered short",
         VIEW_PROC_SETATTR,
         app_bytes{0, 0, 0, 0},
         {"write", "/view/vw/vob/s", "-"},
         "Setattr: malformed reply"},
        {"entry name over 255 bytes",
         VIEW_PROC_READDIR,
         raw_readdir(300),
         {"ls", "/view/vw/vob"},
         "Readdir: malformed reply"},
        {"entry name with a slash",
         VIEW_PROC_READDIR,
         readdir_reply(dirents({{"a/b", 3}}), 3, true),
         {"ls", "/view/vw/vob"},
         "Readdir: the agent listed \"a/b\", which is no name"},
        {"listing that does not advance",
         VIEW_PROC_READDIR,
         readdir_reply("", 0, false),
         {"ls", "/view/vw/vob"},
         "Readdir: the listing does not advance past cookie 0"},
        {"listing that stays at its cookie",
         VIEW_PROC_READDIR,
         readdir_reply(dirents({{"x", 0}}), 0, false),
         {"ls", "/view/vw/vob"},
         "Readdir: the listing does not advance past cookie 0"},
        {"reply cut short",
         VIEW_PROC_LOOKUP,
         app_bytes{0, 0, 0, 1, 0, 0},
         {"stat", "/view/vw/vob/dir"},
         "Lookup of \"dir\": malformed reply"},
        {"empty reply", VIEW_PROC_ROOT, app_bytes{}, {"stat", "/view/vw/vob/dir"}, "Root of \"vob\": malformed reply"},
    };
    // Each case replaces one procedure's reply and runs a command that gets as far as that
    // procedure. The whole error text is compared, so the wrong reason or the wrong step fails the
    // case too.
    for (const auto& c : cases) {
        app_bytes record = c.record;
        uint32_t proc = c.proc;
        // Record and procedure are captured by value, since the hook stays in the agent after the
        // loop's variables are gone, until the next set_hook.
        agent->set_hook([record, proc](uint32_t asked_proc, canned* out) {
            if (asked_proc != proc) return false;
            out->record = record;
            return true;
        });
        std::string why = refused(c.command);
        EXPECT_EQ(why, c.command[0] + ": " + c.command[1] + ": " + c.why) << c.what;
    }
    agent->set_hook(nullptr);
    // Run with the agent's own replies again: the same driver and channel must still work after
    // all the cases.
    EXPECT_EQ(ok({"cat", "/view/vw/vob/priv"}), "private\n");
}

TEST(TavodControl, ACommandLineCutShortIsNotRun) {
    driver d;
    ASSERT_TRUE(d.ready());
    int fd = tavod_test::connect_socket(d.dir() + "/tavod.ctl", SOCK_STREAM);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(send(fd, "stop", 4, MSG_NOSIGNAL), 4);  // no end of line: the client went away
    // Closes the sending side only. The driver sees the end of the input, and its reply can still
    // be read here.
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(reply, "error command not ended\n");
    std::string root;
    // Had the four bytes been taken for a whole command, the driver would have stopped and this
    // would fail.
    EXPECT_TRUE(d.ctl({"dump", "root"}, &root)) << root;  // still serving
}

// A stat reply is a peer's text: a number beyond its field makes it no
// answer (EIO) rather than one cut to fit. A stand-in control socket answers
// the two commands a stat sends, "dump root" and "stat".
TEST(ViewFileReplies, StatNumbersMustFitTheirFields) {
    // A device directory without a driver in it. The socket bound below under the name tavod.ctl
    // takes the driver's place.
    tavod_harness::device_dir dir;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir.path() + "/tavod.ctl";
    // Strictly less, because the terminating zero is copied as well.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The values lie at the edges of the fields. 4294967295 is the largest 32-bit count and fits,
    // one more does not; the octal mode 40000000000 is 2 to the 32nd, the size
    // 18446744073709551616 is 2 to the 64th, and the time 9223372036854775808 is 2 to the 63rd. A
    // negative time is valid, a negative count or size is not.
    const struct {
        const char* reply;
        int error;
    } cases[] = {
        {"file 0644 6 /view/vw/f\nnlink=4294967295 ino=1 mtime=-5\n", 0},
        {"file 0644 6 /view/vw/f\nnlink=4294967296 ino=1 mtime=7\n", EIO},
        {"file 0644 6 /view/vw/f\nnlink=-1 ino=1 mtime=7\n", EIO},
        {"file 40000000000 6 /view/vw/f\nnlink=1 ino=1 mtime=7\n", EIO},
        {"file 0644 18446744073709551616 /view/vw/f\nnlink=1 ino=1 mtime=7\n", EIO},
        {"file 0644 -1 /view/vw/f\nnlink=1 ino=1 mtime=7\n", EIO},
        {"file 0644 6 /view/vw/f\nnlink=1 ino=1 mtime=9223372036854775808\n", EIO},
        {"file 0644 6 /view/vw/f\nnlink=1 ino=1 mtime=x\n", EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::thread server([&] {
            // Each of the two commands arrives on a connection of its own, and closing it ends the
            // reply. A stat that sent fewer commands would leave this thread in accept and the
            // join below waiting.
            for (int i = 0; i < 2; ++i) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                char line[512];
                ssize_t n = recv(fd, line, sizeof(line) - 1, 0);
                // recv gives a negative number on failure, which must not be used as an index; the
                // line is then taken as empty.
                line[n > 0 ? n : 0] = '\0';
                std::string answer = strncmp(line, "dump root", 9) == 0 ? "ok\nroot 0 device=on dir=/view suffix=@@\n"
                                                                        : std::string("ok\n") + c.reply;
                (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(fd);
            }
        });
        viewfile_stat_t st{};
        EXPECT_EQ(viewfile_stat("/view/vw/f", false, &st), c.error);
        // Joined in every round, because the thread uses the case and the listener by reference.
        server.join();
        if (c.error == 0) {
            EXPECT_EQ(st.mode, 0644u);
            EXPECT_EQ(st.size, 6u);
            EXPECT_EQ(st.nlink, 4294967295u);
            EXPECT_EQ(st.mtime_sec, -5);
        }
    }
    close(listener);
}

}  // namespace
