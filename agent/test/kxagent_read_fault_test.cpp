// A read of the view database that fails is no answer about what it holds.
// Each step of a workload (a driver request: root, look-up, path walk,
// directory read, attributes, revalidation, cleartext; a call of the locate
// layer; a client query) runs over a view holding a hijacked file, a
// checked-out file with its view-private copy, a white-out, an object of the
// alternative kind, a view-private file under its directory's cover, and a
// second name of a VOB file under that file's cover. For every read a step
// makes, one run fails that read (EIO) on a database opened afresh with a
// small page cache and empty name-space caches; once the fault is lifted,
// every name and object the database held before must still be there as it
// was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/test/kxagent_op_test_util.h"
#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/channel/test/ns_live_view_test_util.h"
#include "lib/ns/channel/test/ns_tavo_call_util.h"
#include "lib/ns/ops/ns_rpc.h"
#include "testing/message_capture.h"

namespace {

using kxa_vns_testing::oid;
using ns_testing::Decoded;
using ns_testing::tavo_call;

// Takes an untyped pointer because its callers pass both replica uuids and object oids, which are
// read here as the same type. The text is copied into the returned string before the local buffer
// goes away.
std::string oid_text(const void* id) {
    char text[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(static_cast<const tbs_uuid_t*>(id), text);
}

// Lower-case digits without a prefix or padding: 26 gives "1a". A 32-bit number needs at most
// eight digits, so the buffer has room to spare.
std::string hex(uint32_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", n);
    return text;
}

// What the view database holds that a look-up could take for gone: its
// VOBs, inodes, view-private names with their states and hijacks, the
// VOB objects and names with their stale, removed and checked-out marks,
// the scopes; every other record by its address.
std::set<std::string> holdings() {
    // Walks the records type by type inside one read and turns each into a line of text, so that
    // two states of the database can be compared as sets. The order of the records does not
    // matter, and records whose lines are alike count once. A field left out of its line can
    // change without the comparison noticing, so a new mark worth guarding must be added to the
    // text here.
    std::set<std::string> out;
    EXPECT_EQ(0, kxa_vns_testing::in_read([&]() -> tbs_status_t {
                  // The record types are taken as one unbroken run of numbers starting at DB_VOB.
                  // A type outside that run would not be looked at.
                  for (int type = DB_VOB; type < DB_VOB + KXA_DB_RECORD_TYPES; ++type) {
                      for (int rc = d_recfrst(type, &view_db_task, CURR_DB); rc == DB_OKAY;
                           rc = d_recnext(&view_db_task, CURR_DB)) {
                          // One buffer serves every type: it is aligned so that it can be read as
                          // any of the record structures below, and zeroed for each record so that
                          // nothing of the previous one shows through. A record structure larger
                          // than 512 bytes would not fit.
                          alignas(8) char rec[512] = {};
                          DB_ADDR at = 0;
                          // A record that cannot be read ends the walk with an error, which the
                          // expectation around the read reports. Skipping it would make a failure
                          // of the snapshot look like a lost record.
                          if (d_recread(rec, &view_db_task, CURR_DB) != DB_OKAY ||
                              d_crget(&at, &view_db_task, CURR_DB) != DB_OKAY) {
                              return TBS_ST_VIEW_UNKNOWN_ERR;
                          }
                          std::string line;
                          switch (type) {
                          case DB_VOB: {
                              const auto* r = reinterpret_cast<const db_vob*>(rec);
                              line = "vob " + oid_text(&r->replica_uuid) + " root " + hex(r->vob_root_dir);
                              break;
                          }
                          case DB_INODE: {
                              // The inode's own address is part of its line, so an inode deleted
                              // and made again elsewhere counts as lost even if its contents are
                              // the same. Of the text at most INODE_TEXT_INLINE bytes are shown,
                              // as the stored length may be greater than what the record itself
                              // holds.
                              const auto* r = reinterpret_cast<const db_inode*>(rec);
                              line = "inode " + hex(at) + " " + oid_text(&r->inode_oid) + " kind " +
                                     hex(r->inode_mtype) + " text " +
                                     std::string(r->inode_text, std::min<size_t>(r->inode_text_len, INODE_TEXT_INLINE));
                              break;
                          }
                          case DB_DIR_ENT: {
                              // A name is known by its directory's address and its text, not by
                              // its own address. The state and the hijack's oid stand in the same
                              // line, so a white-out or a hijack that is undone loses the old line
                              // although the name is still there.
                              const auto* r = reinterpret_cast<const db_dir_ent*>(rec);
                              line = "name in " + hex(r->dir_ent_dir_dba) + " \"" +
                                     std::string(r->dir_ent_name,
                                                 std::min<size_t>(r->dir_ent_name_len, DIR_ENT_NAME_INLINE)) +
                                     "\" state " + hex(r->dir_ent_name_state) + " hijack " +
                                     oid_text(&r->dir_ent_hijack_oid);
                              break;
                          }
                          case VNS_DB_OBJ: {
                              const auto* r = reinterpret_cast<const vns_db_obj*>(rec);
                              line = "object " + oid_text(&r->vns_obj_oid) + " kind " + hex(r->vns_obj_mtype) +
                                     " node " + hex(r->vns_obj_node_id) + " element " + hex(r->vns_obj_ino);
                              break;
                          }
                          case DIR_VER: {
                              // The flag that the directory has been read is part of the line, so
                              // a failed read that clears or sets it shows up as a change.
                              const auto* r = reinterpret_cast<const dir_ver*>(rec);
                              line = "directory " + hex(r->dir_ver_node_id) + " read " + hex(r->dir_ver_rddir_done);
                              break;
                          }
                          case DIR_VER_ENT: {
                              // The valid and removed marks are in the line because a name can be
                              // lost to look-ups while its record stays: a mark that flips makes
                              // the old line disappear from the set.
                              const auto* r = reinterpret_cast<const dir_ver_ent*>(rec);
                              line = "vob name in " + hex(r->dir_ver_ent_parent) + " \"" +
                                     std::string(r->dir_ver_ent_name,
                                                 std::min<size_t>(r->dir_ver_ent_name_len, DIR_VER_ENT_NAME_INLINE)) +
                                     "\" node " + hex(r->dir_ver_ent_node_id) + " valid " + hex(r->dir_ver_ent_valid) +
                                     " removed " + hex(r->dir_ver_ent_remove);
                              break;
                          }
                          case VNS_DB_VER: {
                              const auto* r = reinterpret_cast<const vns_db_ver*>(rec);
                              line = "version " + hex(r->ver_node_id) + " stale " + hex(r->ver_stale);
                              break;
                          }
                          case VNS_DB_ELEM: {
                              const auto* r = reinterpret_cast<const vns_db_elem*>(rec);
                              line = "element " + hex(r->elem_node_id) + " checked out " + hex(r->elem_checkout) +
                                     " as " + oid_text(&r->elem_checkout_oid);
                              break;
                          }
                          case LR_SCOPE: {
                              const auto* r = reinterpret_cast<const lr_scope*>(rec);
                              line = "scope " + oid_text(&r->lr_scope_oid);
                              break;
                          }
                          // For the remaining types only the presence of a record at its address
                          // is compared. A change of its contents goes unnoticed.
                          default: line = "record " + std::to_string(type) + " at " + hex(at); break;
                          }
                          out.insert(line);
                      }
                  }
                  return 0;
              }));
    return out;
}

class ReadFault : public ns_testing::LiveView {
protected:
    using Getattr_Reply = Decoded<xdr_view_getattr_reply_t, view_getattr_reply_t>;
    using Root_Reply = Decoded<xdr_view_root_reply_t, view_root_reply_t>;
    using Lookup_Reply = Decoded<xdr_view_lookup_reply_t, view_lookup_reply_t>;
    using Readdir_Reply = Decoded<xdr_view_readdir_reply_t, view_readdir_reply_t>;
    using Cltxt_Reply = Decoded<xdr_view_cltxt_reply_t, view_cltxt_reply_t>;
    using Dir_Mod_Reply = Decoded<xdr_view_dir_mod_reply_t, view_dir_mod_reply_t>;

    // Builds the view in an order that matters: the handler and the storage path come first, then
    // the objects made by direct calls, then the driver's handles, and last the link, which needs
    // those handles. The numbers and handles collected at the end feed the workload.
    void SetUp() override {
        LiveView::SetUp();
        // A fatal failure in the base's SetUp returns only from that function, so it has to be
        // asked for here before its objects are used.
        if (HasFatalFailure()) return;
        // The view's cleartext cache is a directory of the test's own.
        KXAgent_View_Handler::set_view(nullptr);
        view_.reset(KXAgent_View::new_from_fields(storage_.dir(), cache_dir_.path(), "", "tag", "unix", "", false));
        view_->set_current_gn(1, true);
        KXAgent_View_Handler::set_view(view_.get());
        cltxt_.start();
        const std::string storage = storage_.dir();
        // The path is captured by value, so the procedure does not depend on a local of SetUp. It
        // is set before the mount state is, and TearDown clears it only after the unmount, so both
        // calls find the storage directory.
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(mount(true)));
        root_path_ = view_->get_view_root();

        t_c_ = add(dir, "t.c", 7, 8, 6);
        ASSERT_NE(t_c_, 0u);
        ASSERT_NE(add(dir, "w.c", 11, 12, 6), 0u);
        obj_entry* d = located(dir);
        view_fhandle_t fh{};
        makehandle(d, 0, &fh);
        // A view-private file gives the directory's element its cover.
        new_c_ = create_file(d, "new.c", 41);
        ASSERT_NE(new_c_, 0u);
        // The cover's number is kept rather than the entry: the caches are flushed before each
        // run, and a number can be located again afterwards.
        cover_ = obj_2elem(d)->cover_obj->dbid;
        ASSERT_EQ(0, ns_white_out_by_fh(true, &fh, "w.c", false, false, nullptr));
        view_vstat_t hijacked{};
        hijacked.obj_oid = oid(6);
        hijacked.elem_oid = oid(5);
        ASSERT_EQ(0, ns_hijack_by_fh(&fh, "f.c", &hijacked));
        // "t.c" checked out, its copy a view-private file over the name.
        const tbs_oid_t co = oid(60);
        ASSERT_EQ(0, kesto_db_elem_set_checkedout(vob_dbid_, elem_of(t_c_), &co, 1));
        checked_out.insert("t.c");
        t_c_copy_ = create_file(d, "t.c", 42);
        ASSERT_NE(t_c_copy_, 0u);
        // An object of the alternative kind, standing for the version of "f.c".
        alt_ = create_alternative(d, "alt.c", 6);
        ASSERT_NE(alt_, 0u);
        obj_free(d);

        // The handles the driver holds, taken once all is in place.
        uuid_ = vob->uuid;
        Getattr_Reply top;
        // The request carries uuid_, so that must be set first. Both handles the look-up steps
        // start from, the root's and that of "d", come from requests and not from makehandle.
        root(&top);
        ASSERT_EQ(top.status(), 0);
        root_fh_ = top.record.file;
        d_fh_ = handle(root_fh_, "d");
        // A second name of the VOB file "h.c" gives its element a cover.
        h_c_ = add(dir, "h.c", 13, 14, 6);
        ASSERT_NE(h_c_, 0u);
        obj_entry* h = located(h_c_);
        view_fhandle_t h_fh{};
        makehandle(h, 0, &h_fh);
        obj_free(h);
        Dir_Mod_Reply linked;
        char link_name[] = "link.c";
        // The link is made through a driver request, with the handle of "h.c" as its source and
        // "d" as the directory that receives the new name.
        tavo_call<xdr_view_link_req_t>(
            VIEW_PROC_LINK, view_link_req_t{view_testing::sample_hdr_req(), h_fh, d_fh_, link_name, {1, 1}}, &linked);
        ASSERT_EQ(linked.status(), 0);
        // The entry is located anew because the first reference was given back before the request.
        // Only after the link is a cover expected on the element.
        h = located(h_c_);
        ASSERT_NE(obj_2elem(h)->cover_obj, nullptr);
        const uint32_t h_cover = obj_2elem(h)->cover_obj->dbid;
        obj_free(h);
        dbids_ = {{"d", dir},
                  {"f.c", file},
                  {"t.c", t_c_},
                  {"t.c's copy", t_c_copy_},
                  {"new.c", new_c_},
                  {"alt.c", alt_},
                  {"the cover of d", cover_},
                  {"h.c", h_c_},
                  {"the cover of h.c", h_cover}};
        // Each located entry is turned into a handle and released at once. The handles are plain
        // values, so the steps can go on using them after the caches have been emptied, as a
        // driver would.
        for (const auto& [what, dbid] : dbids_) {
            obj_entry* obj = located(dbid);
            ASSERT_NE(obj, nullptr);
            view_fhandle_t fh{};
            makehandle(obj, 0, &fh);
            handles_.emplace_back(what, fh);
            obj_free(obj);
        }
    }

    // Undoes SetUp with the view still alive: the base's teardown runs before view_ is released.
    void TearDown() override {
        cltxt_.stop();
        KXAgent_Config::getInstance()->set_mount_state(mount(false));
        KXAgent_Config::set_storage_proc(nullptr);
        LiveView::TearDown();
        view_.reset();
    }

    // SetUp and TearDown build the same record through this function, with only the mounted flag
    // differing, so the unmount names exactly what was mounted.
    static VOB_mount_info mount(bool mounted) {
        return VOB_mount_info("/vob", oid(900), oid(901), mounted, false, false, "/srv/vob.vbs");
    }

    void root(Getattr_Reply* out) {
        char empty[] = "";
        tavo_call<xdr_view_replica_root_req_t>(
            VIEW_PROC_ROOT,
            view_replica_root_req_t{view_testing::sample_hdr_req(), oid(77), uuid_, empty, empty, 0, nullptr}, out);
    }

    // With a null residual one name is looked up in the directory. Otherwise the residual carries
    // the rest of a path to be walked in the same request. The casts only satisfy the request's
    // non-const fields.
    void lookup(const view_fhandle_t& dir_fh, const char* name, const char* residual, Lookup_Reply* out) {
        view_lookup_req_t req{view_testing::sample_hdr_req(), dir_fh, const_cast<char*>(name), 0,
                              const_cast<char*>(residual)};
        tavo_call<xdr_view_lookup_req_t>(VIEW_PROC_LOOKUP, req, out);
    }

    // A failed look-up is reported without stopping, since a fatal assertion cannot be used in a
    // function that returns a value. The caller then goes on with whatever handle the reply holds.
    view_fhandle_t handle(const view_fhandle_t& dir_fh, const char* name) {
        Lookup_Reply r;
        lookup(dir_fh, name, nullptr, &r);
        EXPECT_EQ(r.status(), 0) << name;
        return r.record.file;
    }

    // One request or call of the workload; what it answers does not matter.
    struct Step {
        std::string name;
        std::function<void()> run;
    };

    // Lists the steps without running them. With nine numbers and nine handles there are 56: 1
    // root, 8 look-ups, 1 walk, 1 directory read, 27 requests by handle, 9 locates and 9 client
    // queries. The handles and numbers are copied when the list is built, so it must be called
    // after SetUp has filled them.
    std::vector<Step> workload() {
        std::vector<Step> steps;
        steps.push_back({"root", [this] {
                             Getattr_Reply r;
                             root(&r);
                         }});
        for (const char* name : {"f.c", "t.c", "new.c", "w.c", "alt.c", "h.c", "link.c", "none.c"}) {
            steps.push_back({std::string("lookup d/") + name, [this, name] {
                                 Lookup_Reply r;
                                 lookup(d_fh_, name, nullptr, &r);
                             }});
        }
        steps.push_back({"walk d/t.c", [this] {
                             Lookup_Reply r;
                             char dot[] = ".";
                             // The walk starts at the root with the name "." and leaves both
                             // components, "d" and "t.c", to the residual, so one request goes
                             // through the directory and the checked-out name.
                             lookup(root_fh_, dot, "d/t.c", &r);
                         }});
        steps.push_back({"readdir d", [this] {
                             Readdir_Reply r;
                             r.record.bufsize = 16384;
                             tavo_call<xdr_view_readdir_req_t>(
                                 VIEW_PROC_READDIR, view_readdir_req_t{view_testing::sample_hdr_req(), d_fh_, 0, 4096},
                                 &r);
                         }});
        for (const auto& [what, handle] : handles_) {
            // A structured binding could not be captured by a lambda before C++20, so the handle
            // is copied into a plain variable, which each of the three steps then holds for
            // itself.
            const view_fhandle_t fh = handle;
            steps.push_back({"getattr " + what, [fh] {
                                 Getattr_Reply r;
                                 tavo_call<xdr_view_getattr_req_t>(
                                     VIEW_PROC_GETATTR, view_getattr_req_t{view_testing::sample_hdr_req(), fh}, &r);
                             }});
            steps.push_back({"revalidate " + what, [fh] {
                                 // Revalidation is sent in the form of an attribute request but
                                 // answered in the form of a root reply, so the two types here
                                 // differ from those of the step above.
                                 Root_Reply r;
                                 tavo_call<xdr_view_getattr_req_t>(
                                     VIEW_PROC_REVALIDATE, view_getattr_req_t{view_testing::sample_hdr_req(), fh}, &r);
                             }});
            steps.push_back({"cleartext " + what, [fh] {
                                 Cltxt_Reply r;
                                 tavo_call<xdr_view_readlink_req_t>(
                                     VIEW_PROC_GETCLEARTEXT,
                                     view_readlink_req_t{view_testing::sample_hdr_req(), fh, 2000}, &r);
                             }});
        }
        for (const auto& [what, number] : dbids_) {
            const uint32_t dbid = number;
            steps.push_back({"locate " + what, [this, dbid] {
                                 // The VOB's entry is found as the driver's
                                 // requests find it: one whose record could
                                 // not be read is dropped.
                                 tbs_status_t st = 0;
                                 if (view_vob* v = vob_find(&uuid_, &st); v != nullptr) {
                                     obj_free(locate_dbid(v, dbid, 0, &st));
                                 }
                             }});
        }
        for (const char* path : {"/vob/d/f.c", "/vob/d/t.c", "/vob/d/new.c", "/vob/d/alt.c", "/vob/d/w.c"}) {
            steps.push_back({std::string("GetMetadata ") + path,
                             [this, path] { client(request("GetMetadata", root_path_ + path)); }});
        }
        steps.push_back({"GetChildren /vob/d", [this] { client(request("GetChildren", root_path_ + "/vob/d")); }});
        for (const char* state : {"HIJACKS", "CHECKOUTS", "OTHERS"}) {
            steps.push_back({std::string("GetAggregatedState ") + state, [state] {
                                 client(std::string(R"(<GetAggregatedState version="1" tx-id="9"><state>)") + state +
                                        "</state><get-paths>true</get-paths></GetAggregatedState>");
                             }});
        }
        return steps;
    }

    // The status is dropped on purpose: under a failed read an error is a fair answer, and only
    // the database's contents are judged.
    static void client(const std::string& request) {
        int status = 0;
        kxagent_op_testing::run_request(request, &status);
    }

    // The path goes into the XML as it stands. One holding an ampersand or an angle bracket would
    // spoil the request.
    static std::string request(const std::string& op, const std::string& path) {
        return "<" + op + R"( version="1" tx-id="9"><path>)" + path + "</path></" + op + ">";
    }

    // Empty caches and a database opened afresh with a page cache so small
    // that every operation reads the files: every run makes the same reads.
    void cold() {
        // Everything here runs before a fault is installed, so the reads of the reopening itself
        // are neither counted nor failed.
        cache_flush();
        kxadb_testing::reopen_db(k_pages);
    }

    // The counting run and the failing runs must open the database with the same size, or read n
    // of the one would not be read n of the other.
    static constexpr int k_pages = 12;

    kxagent_testing::TempDir cache_dir_;
    ns_testing::CleartextServer cltxt_;
    std::string root_path_;
    tbs_uuid_t uuid_{};
    uint32_t t_c_ = 0, t_c_copy_ = 0, new_c_ = 0, alt_ = 0, cover_ = 0, h_c_ = 0;
    view_fhandle_t root_fh_{}, d_fh_{};
    std::vector<std::pair<std::string, uint32_t>> dbids_;
    std::vector<std::pair<std::string, view_fhandle_t>> handles_;
};

// Each step is first run once to count its reads and then once more per read with that one
// failing: a step of five reads runs six times here, besides the first pass. All runs are held
// against the one snapshot taken after that pass, so damage is reported in the run that did it.
TEST_F(ReadFault, NoFailedReadLosesANameOrAnObject) {
    const std::vector<Step> steps = workload();
    // A first pass stores what the workload itself settles (the checkout
    // link of "t.c", the cleartext in the cache).
    {
        orvel_testing::MessageCapture quiet;
        for (const Step& step : steps) step.run();
    }
    const std::set<std::string> before = holdings();
    // The checks below look for lines that went missing, and an empty or nearly empty snapshot
    // would pass them without proving anything.
    ASSERT_GT(before.size(), 20u);

    long runs = 0;
    long failed = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        cold();
        // The counter wraps the I/O layer in use and hands its calls on, so this run is without
        // faults. The previous layer must be put back before the counter goes out of scope, and
        // before the snapshot, whose reads would otherwise be counted.
        dbe_fault_io counter(dbe_io_current());
        dbe_io* was = dbe_io_install(&counter);
        {
            orvel_testing::MessageCapture quiet;
            step.run();
        }
        dbe_io_install(was);
        // Here the sets must be equal in both directions. If the step altered the database even
        // without a fault, a line missing later could not be blamed on the failed read.
        ASSERT_EQ(holdings(), before) << "the step changes the view database by itself";
        const long reads = counter.calls(dbe_fault_io::PREAD);
        // Reads are numbered from one, so n equal to 1 fails the step's first read. A step that
        // makes no read gets no failing run.
        for (long n = 1; n <= reads; ++n) {
            SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads) + " failed");
            cold();
            dbe_fault_io io(dbe_io_current());
            was = dbe_io_install(&io);
            io.fail(dbe_fault_io::PREAD, EIO, int(n));
            orvel_testing::MessageCapture capture;
            step.run();
            // The fault is lifted before the snapshot, but the database is not reopened: the
            // snapshot sees it as the failed step left it, with whatever its page cache holds.
            dbe_io_install(was);
            ++runs;
            failed += io.fired();
            // Zero would mean that the step never reached read n, and the run would have tested
            // nothing.
            EXPECT_EQ(io.fired(), 1);
            const std::set<std::string> after = holdings();
            std::string gone;
            // Only losses count here; added lines are let pass. A changed record shows as the loss
            // of its old line: if "version 1a stale 0" becomes "version 1a stale 1", the first is
            // reported as gone.
            for (const std::string& line : before) {
                if (after.count(line) == 0) gone += line + "\n";
            }
            ASSERT_EQ(gone, "") << capture.text();
        }
    }
    std::printf("%zu steps: %ld reads failed over %ld runs\n", steps.size(), failed, runs);
    EXPECT_EQ(failed, runs);
    // Guards against a workload served without touching the files, in which case the loops above
    // would pass with hardly a read failed. On average each step must have made more than one
    // read.
    EXPECT_GT(runs, long(steps.size()));
}

}  // namespace
