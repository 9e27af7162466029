// The driver's reads through the channel: directory entries by cookie into
// small and hostile buffers, link texts, paths, invalidations, and the file
// that holds an object's contents, fetched once from the remote server.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/ops/ns_tavo_dir_ops.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_readdir.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/channel/test/ns_tavo_call_util.h"
#include "lib/ns/channel/test/ns_live_view_test_util.h"
#include "lib/ns/cache/test/ns_name_test_util.h"
#include "lib/ns/testing/ns_testing.h"
#include "testing/message_capture.h"

namespace {

using ns_testing::Decoded;
using ns_testing::tavo_call;

using Readdir_Reply = Decoded<xdr_view_readdir_reply_t, view_readdir_reply_t>;
using Readdir_Ext_Reply = Decoded<xdr_view_readdir_ext_reply_t, view_readdir_ext_reply_t>;
using Readlink_Reply = Decoded<xdr_view_readlink_reply_t, view_readlink_reply_t>;
using Cltxt_Reply = Decoded<xdr_view_cltxt_reply_t, view_cltxt_reply_t>;
using Gpath_Reply = Decoded<xdr_view_gpath_reply_t, view_gpath_reply_t>;
using Null_Reply = Decoded<xdr_view_null_reply_t, view_null_reply_t>;

class DirOps : public ns_testing::NameDb {
protected:
    void SetUp() override {
        NameDb::SetUp();
        d = located(dir);
        makehandle(d, 0, &dir_fh);
    }
    void TearDown() override {
        obj_free(d);
        NameDb::TearDown();
    }

    view_fhandle_t handle_of(uint32_t dbid) {
        obj_entry* obj = located(dbid);
        view_fhandle_t fh{};
        if (obj != nullptr) {
            makehandle(obj, 0, &fh);
            obj_free(obj);
        }
        return fh;
    }

    // One Readdir of the directory from cookie with a buffer of size bytes.
    void readdir(uint32_t cookie, uint32_t size, Readdir_Reply* out) {
        out->record.bufsize = 16384;
        tavo_call<xdr_view_readdir_req_t>(
            VIEW_PROC_READDIR, view_readdir_req_t{view_testing::sample_hdr_req(), dir_fh, cookie, size}, out);
    }

    void readlink(const view_fhandle_t& fh, uint32_t size, Readlink_Reply* out) {
        tavo_call<xdr_view_readlink_req_t>(VIEW_PROC_READLINK,
                                           view_readlink_req_t{view_testing::sample_hdr_req(), fh, size}, out);
    }

    void gpath(const view_fhandle_t& fh, uint32_t size, uint32_t ext_size, Gpath_Reply* out, int32_t flags = 0) {
        tavo_call<xdr_view_gpath_req_t>(
            VIEW_PROC_GPATH, view_gpath_req_t{view_testing::sample_hdr_req(), fh, flags, size, ext_size}, out);
    }

    obj_entry* d = nullptr;
    view_fhandle_t dir_fh{};
};

TEST_F(DirOps, ReaddirResumesByCookieThroughSmallBuffers) {
    for (int i = 0; i < 6; ++i) {
        create_file(d, ("file" + std::to_string(i)).c_str(), 60 + i);
    }
    Readdir_Reply whole;
    readdir(0, 4096, &whole);
    ASSERT_EQ(whole.rpc, VIEW_RPC_SUCCESS);
    ASSERT_EQ(whole.status(), 0);
    EXPECT_TRUE(whole.record.eof);
    const auto all = names(parse(whole.record.buf, whole.record.nbytes));
    ASSERT_EQ(all.size(), 9u);  // ".", "..", "f.c" and six files

    // Room for two records at a time: every name once, in order.
    std::vector<std::string> got;
    uint32_t cookie = 0;
    for (int pass = 0; pass < 20; ++pass) {
        Readdir_Reply part;
        readdir(cookie, 2 * view_dirent_reclen(5), &part);
        ASSERT_EQ(part.status(), 0);
        const auto list = parse(part.record.buf, part.record.nbytes);
        ASSERT_FALSE(list.empty());
        EXPECT_LE(list.size(), 2u);
        for (const auto& e : list) {
            got.push_back(e.name);
        }
        cookie = list.back().cookie;
        if (part.record.eof) {
            break;
        }
    }
    EXPECT_EQ(got, all);
}

TEST_F(DirOps, ReaddirOfHostileSizesStaysInsideItsBuffer) {
    // Size 0 still gets a buffer; the read decides that nothing fits.
    Readdir_Reply none;
    readdir(0, 0, &none);
    EXPECT_EQ(none.rpc, VIEW_RPC_SUCCESS);
    EXPECT_EQ(none.status(), TBS_ST_EINVAL);
    // The largest sizes neither wrap the buffer to nothing nor ask for more
    // than a reply can carry.
    for (uint32_t size : {0xffffffffu, 0xfffffffeu, 0x80000000u}) {
        SCOPED_TRACE(size);
        Readdir_Reply all;
        readdir(0, size, &all);
        EXPECT_EQ(all.rpc, VIEW_RPC_SUCCESS);
        EXPECT_EQ(all.status(), 0);
        EXPECT_TRUE(all.record.eof);
        EXPECT_EQ(names(parse(all.record.buf, all.record.nbytes)), (std::vector<std::string>{".", "..", "f.c"}));
    }
    EXPECT_EQ(kxa_tavo_readdir_size(0xffffffffu), VIEW_READDIR_MAX_BYTES);
    EXPECT_EQ(kxa_tavo_readdir_size(100), 100u);
}

TEST_F(DirOps, ReaddirExtKeepsTheNamedEntry) {
    create_file(d, "mine.txt", 50);
    Readdir_Ext_Reply one;
    one.record.bufsize = 16384;
    char name[] = "mine.txt";
    tavo_call<xdr_view_readdir_ext_req_t>(
        VIEW_PROC_READDIR_EXT, view_readdir_ext_req_t{view_testing::sample_hdr_req(), dir_fh, 0, name, 0, 4096}, &one);
    ASSERT_EQ(one.rpc, VIEW_RPC_SUCCESS);
    ASSERT_EQ(one.status(), 0);
    EXPECT_EQ(names(parse_ext(one.record.buf, one.record.nbytes)), (std::vector<std::string>{"mine.txt"}));

    Readdir_Ext_Reply all;
    all.record.bufsize = 16384;
    char empty[] = "";
    tavo_call<xdr_view_readdir_ext_req_t>(
        VIEW_PROC_READDIR_EXT, view_readdir_ext_req_t{view_testing::sample_hdr_req(), dir_fh, 0, empty, 0, 0xffffffffu},
        &all);
    ASSERT_EQ(all.status(), 0);
    EXPECT_EQ(names(parse_ext(all.record.buf, all.record.nbytes)),
              (std::vector<std::string>{".", "..", "f.c", "mine.txt"}));
}

TEST_F(DirOps, ReadlinkOfAVobLinkIsCutToTheBuffer) {
    const std::string target(700, 't');
    const uint32_t link = add_link(dir, "ln", 40, target);
    ASSERT_NE(link, 0u);
    const view_fhandle_t fh = handle_of(link);
    struct {
        uint32_t size;
        size_t length;
    } cases[] = {{2000, 700}, {1024, 700}, {701, 700}, {700, 699}, {100, 99}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Readlink_Reply r;
        readlink(fh, c.size, &r);
        ASSERT_EQ(r.rpc, VIEW_RPC_SUCCESS);
        ASSERT_EQ(r.status(), 0);
        EXPECT_EQ(r.record.len, c.length);
        EXPECT_EQ(std::string(r.record.text), target.substr(0, c.length));
    }
    // No room even for the end of the text.
    Readlink_Reply zero;
    readlink(fh, 0, &zero);
    EXPECT_EQ(zero.rpc, VIEW_RPC_SUCCESS);
    EXPECT_EQ(zero.status(), TBS_ST_EINVAL);
    // A VOB object that is no link.
    Readlink_Reply file_link;
    readlink(handle_of(file), 100, &file_link);
    EXPECT_EQ(file_link.status(), TBS_ST_VIEW_UNKNOWN_ERR);
}

TEST_F(DirOps, ReadlinkOfAViewPrivateLink) {
    view_set_attr_t attr{};
    attr.ftype = TBS_FTYPE_LNK;
    const tbs_oid_t new_oid = kxa_vns_testing::oid(70);
    tbs_status_t st = -1;
    obj_entry* link = kesto_db_create(nullptr, d, "vln", &new_oid, &attr, 0, 0, "../f.c", &st);
    ASSERT_NE(link, nullptr) << st;
    view_fhandle_t fh{};
    makehandle(link, 0, &fh);
    obj_free(link);
    Readlink_Reply r;
    readlink(fh, 2000, &r);
    ASSERT_EQ(r.status(), 0);
    EXPECT_EQ(r.record.len, 6u);
    EXPECT_STREQ(r.record.text, "../f.c");
    // Through the operation, as the pathname walk calls it.
    char small[4];
    uint32_t length = 0;
    EXPECT_EQ(ns_readlink(&fh, 0, &length, small), TBS_ST_EINVAL);
}

TEST_F(DirOps, GpathGivesThePathInTheViewWithinBothSizes) {
    const view_fhandle_t fh = handle_of(file);
    Gpath_Reply r;
    gpath(fh, 2000, 2000, &r);
    ASSERT_EQ(r.rpc, VIEW_RPC_SUCCESS);
    ASSERT_EQ(r.status(), 0);
    EXPECT_STREQ(r.record.pname, "/d/f.c");
    EXPECT_EQ(r.record.len, 6u);
    EXPECT_STREQ(r.record.ext_pname, "");
    EXPECT_EQ(r.record.ext_len, 0u);

    // A view-private file in the same directory.
    const view_fhandle_t mine = handle_of(create_file(d, "mine.txt", 50));
    Gpath_Reply p;
    gpath(mine, 100, 100, &p);
    ASSERT_EQ(p.status(), 0);
    EXPECT_STREQ(p.record.pname, "/d/mine.txt");

    // Too small for the path; sizes of 0 fill nothing; history mode refused.
    Gpath_Reply small;
    gpath(fh, 4, 100, &small);
    EXPECT_EQ(small.status(), TBS_ST_ENAMETOOLONG);
    Gpath_Reply none;
    gpath(fh, 0, 0, &none);
    ASSERT_EQ(none.status(), 0);
    EXPECT_EQ(none.record.len, 0u);
    EXPECT_EQ(none.record.ext_len, 0u);
    Gpath_Reply hm;
    gpath(fh, 100, 100, &hm, 1);
    EXPECT_EQ(hm.status(), TBS_ST_VIEW_UNKNOWN_ERR);
}

TEST_F(DirOps, InvalidateAnswersWithTheStatusOfTheInvalidation) {
    // Cache a name, then have the driver drop it.
    const int calls = lookup_calls;
    uint32_t state = 0;
    int flag = 0;
    tbs_status_t st = -1;
    obj_free(lookup_name(d, "f.c", &state, &flag, &st));
    ASSERT_EQ(st, 0);
    ASSERT_GT(lookup_calls, calls);

    view_invalidate_req_t req{view_testing::sample_hdr_req(), VIEW_INVALIDATE_NAME, {}, *obj_2oid(d), nullptr};
    std::memcpy(&req.vob_oid, &vob->uuid, sizeof req.vob_oid);
    char name[] = "f.c";
    req.name = name;
    Null_Reply r;
    tavo_call<xdr_view_invalidate_req_t>(VIEW_PROC_INVALIDATE, req, &r);
    ASSERT_EQ(r.rpc, VIEW_RPC_SUCCESS);
    EXPECT_EQ(r.status(), 0);
    const int before = lookup_calls;
    obj_free(lookup_name(d, "f.c", &state, &flag, &st));
    EXPECT_GT(lookup_calls, before);  // asked again

    req.kind = 99;
    Null_Reply unknown;
    tavo_call<xdr_view_invalidate_req_t>(VIEW_PROC_INVALIDATE, req, &unknown);
    EXPECT_EQ(unknown.status(), TBS_ST_EINVAL);
}

// ---- Cleartext ------------------------------------------------------------------------

// The view's cleartext cache in a directory of the test's own, and a fake
// remote server holding the contents of the version "f.c" selects.
class Cleartext : public DirOps {
protected:
    void SetUp() override {
        DirOps::SetUp();
        cache_root_ = cache_dir_.path() + "/cache";
        // A view is installed once: the one before goes first.
        KXAgent_View_Handler::set_view(nullptr);
        view_.reset(KXAgent_View::new_from_fields(storage_.dir(), cache_root_, "", "tag", "unix", "", false));
        view_->set_current_gn(1, true);
        KXAgent_View_Handler::set_view(view_.get());
        cltxt_.start();
    }
    void TearDown() override {
        cltxt_.stop();
        DirOps::TearDown();
        view_.reset();
    }

    size_t gets() const { return cltxt_.gets(); }

    void cltxt(const view_fhandle_t& fh, uint32_t size, Cltxt_Reply* out) {
        tavo_call<xdr_view_readlink_req_t>(VIEW_PROC_GETCLEARTEXT,
                                           view_readlink_req_t{view_testing::sample_hdr_req(), fh, size}, out);
    }

    // An object of the alternative kind named name in "d", standing for the
    // version "f.c" selects; its dbid.
    uint32_t create_alternative(const char* name) { return NameDb::create_alternative(d, name, 6); }

    kxagent_testing::TempHome home_;
    kxagent_testing::TempDir cache_dir_;
    std::string cache_root_;
    std::unique_ptr<KXAgent_View> view_;
    ns_testing::CleartextServer cltxt_;
};

TEST_F(Cleartext, AVobVersionIsFetchedOnceAndAnsweredRelativeToTheCache) {
    const view_fhandle_t fh = handle_of(file);
    Cltxt_Reply first;
    cltxt(fh, 2000, &first);
    ASSERT_EQ(first.rpc, VIEW_RPC_SUCCESS);
    ASSERT_EQ(first.status(), 0);
    EXPECT_TRUE(first.record.flag);
    const std::string relative = first.record.pname;
    EXPECT_EQ(first.record.len, relative.size());
    EXPECT_EQ(relative.rfind(".c/", 0), 0u) << relative;
    EXPECT_EQ(kxagent_testing::read_file(cache_root_ + "/" + relative), "int f;\n");
    EXPECT_EQ(gets(), 1u);

    Cltxt_Reply again;
    cltxt(fh, 2000, &again);
    ASSERT_EQ(again.status(), 0);
    EXPECT_EQ(std::string(again.record.pname), relative);
    EXPECT_EQ(gets(), 1u);

    // A buffer too small for the path is refused, not overrun.
    for (uint32_t size : {0u, 1u, uint32_t(relative.size())}) {
        SCOPED_TRACE(size);
        Cltxt_Reply small;
        cltxt(fh, size, &small);
        EXPECT_EQ(small.status(), TBS_ST_ENAMETOOLONG);
    }
    Cltxt_Reply exact;
    cltxt(fh, uint32_t(relative.size() + 1), &exact);
    EXPECT_EQ(exact.status(), 0);
    EXPECT_EQ(gets(), 1u);
}

TEST_F(Cleartext, TwoConcurrentAsksCauseOneFetch) {
    cltxt_.server().set_reply_blocks(2, std::chrono::milliseconds(5));
    const view_fhandle_t fh = handle_of(file);
    // The driver threads take ns_lock themselves.
    delete hold_;
    hold_ = nullptr;
    std::vector<std::string> paths(2);
    std::vector<tbs_status_t> statuses(2, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            Cltxt_Reply r;
            cltxt(fh, 1024, &r);
            statuses[i] = r.status();
            if (r.status() == 0) {
                paths[i] = r.record.pname;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    hold_ = new tvthread_lock_guard(&ns_lock);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    EXPECT_EQ(paths[0], paths[1]);
    EXPECT_EQ(gets(), 1u);
}

TEST_F(Cleartext, AViewPrivateFileIsItsContainerInTheViewStorage) {
    const view_fhandle_t fh = handle_of(create_file(d, "mine.txt", 50));
    Cltxt_Reply r;
    cltxt(fh, 2000, &r);
    ASSERT_EQ(r.status(), 0);
    EXPECT_FALSE(r.record.flag);
    const std::string path = r.record.pname;
    EXPECT_EQ(path.rfind(".s/", 0), 0u) << path;
    EXPECT_EQ(r.record.len, path.size());
    EXPECT_EQ(gets(), 0u);
}

// An object of the alternative kind (22) stands for the VOB version of its
// oid and answers with that version's cleartext.
TEST_F(Cleartext, AnAlternativeObjectAnswersWithItsVersionsCleartext) {
    const view_fhandle_t fh = handle_of(create_alternative("alt.c"));
    Cltxt_Reply r;
    cltxt(fh, 2000, &r);
    ASSERT_EQ(r.status(), 0);
    const std::string relative = r.record.pname;
    EXPECT_EQ(relative.rfind(".c/", 0), 0u) << relative;
    EXPECT_EQ(kxagent_testing::read_file(cache_root_ + "/" + relative), "int f;\n");
}

// A version the view database no longer holds (the metadata layer's 20031)
// is gone: the object goes, and the driver learns that its handle is stale.
// Offline or with identifiers that do not convert, nothing is known gone.
TEST_F(Cleartext, AnAlternativeObjectWhoseVersionIsGoneIsDeleted) {
    const struct {
        tbs_status_t metadata;
        tbs_status_t answer;
        bool deleted;
    } cases[] = {
        {KXA_ST_INTERNAL, TBS_ST_ESTALE, true},
        {KXA_ST_OFFLINE, TBS_ST_ERR, false},
        {KXA_ST_BAD_REQUEST, TBS_ST_ERR, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata);
        const uint32_t alt = create_alternative(("alt" + std::to_string(n++)).c_str());
        const view_fhandle_t fh = handle_of(alt);
        ns_testing::metadata_fn before = ns_testing::set_metadata_for_test(
            [&](const tbs_uuid_t*, uint32_t*, uint32_t*, kesto_vstat_t*) { return c.metadata; });
        Cltxt_Reply r;
        cltxt(fh, 2000, &r);
        ns_testing::set_metadata_for_test(std::move(before));
        EXPECT_EQ(r.status(), c.answer);
        tbs_oid_t oid{};
        const bool gone = kesto_db_dbid2oid(alt, &oid, nullptr, nullptr, nullptr, nullptr) != 0;
        EXPECT_EQ(gone, c.deleted);
        // Its oid is free for the next case's object.
        if (!gone) {
            EXPECT_EQ(kesto_db_delete(located(alt)), 0);
        }
    }
    EXPECT_EQ(gets(), 0u);
}

// An engine error while the version is read (here one failed read of the
// view database's files) tells nothing gone: the object stays, and the
// driver learns that the cleartext cannot be had.
TEST_F(Cleartext, AnEngineErrorDeletesNoAlternativeObject) {
    const uint32_t alt = create_alternative("alt.c");
    const view_fhandle_t fh = handle_of(alt);
    dbe_fault_io io(dbe_io_current());
    ns_testing::metadata_fn kept;  // the stand-in once it stepped aside
    ns_testing::metadata_fn before = ns_testing::set_metadata_for_test(
        [fault = &io, keep = &kept](const tbs_uuid_t* vob, uint32_t* dbid, uint32_t* elem, kesto_vstat_t* out) {
            // The view database itself answers, from its files (the next read
            // of them fails), opened again as a start opens it, so that a
            // delete could commit. Stepping aside ends this closure: only
            // locals are used after it.
            dbe_fault_io* f = fault;
            ns_testing::metadata_fn* k = keep;
            *k = ns_testing::set_metadata_for_test(nullptr);
            kxadb_testing::reopen_db();
            dbe_io* was = dbe_io_install(f);
            f->fail(dbe_fault_io::PREAD, EIO);
            const tbs_status_t st = KXAgent_Metadata::metadata(vob, dbid, elem, out);
            dbe_io_install(was);
            return st;
        });
    Cltxt_Reply r;
    orvel_testing::MessageCapture capture;
    cltxt(fh, 2000, &r);
    ns_testing::set_metadata_for_test(std::move(before));
    EXPECT_EQ(io.fired(), 1);
    EXPECT_EQ(r.status(), TBS_ST_ERR);
    EXPECT_EQ(capture.text().find("Flushing"), std::string::npos) << capture.text();
    tbs_oid_t oid{};
    EXPECT_EQ(kesto_db_dbid2oid(alt, &oid, nullptr, nullptr, nullptr, nullptr), 0) << "the object was deleted";
    EXPECT_EQ(gets(), 0u);
}

TEST_F(Cleartext, ObjectsWithoutContentsAnswer1015) {
    const uint32_t link = add_link(dir, "ln", 40, "f.c");
    Cltxt_Reply r;
    cltxt(handle_of(link), 2000, &r);
    EXPECT_EQ(r.status(), TBS_ST_CLEARTEXT_FAILURE);
    // Offline, an uncached version cannot be had.
    KXAgent_Server::set_online(false);
    Cltxt_Reply offline;
    cltxt(handle_of(file), 2000, &offline);
    EXPECT_EQ(offline.status(), TBS_ST_CLEARTEXT_FAILURE);
    EXPECT_EQ(gets(), 0u);
}

}  // namespace
