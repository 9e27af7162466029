// The metadata layer against the fake remote server and a view database of
// the test's own: look-ups asked of the server once and followed by one
// background read of the directory, directories read once for many askers,
// entries the server lists that are not names, offline answers, the parent
// of an object of the update stream, invalidations without the driver,
// forgets of the view database's records whose reads fail (and those owed
// when the agent ends, done at its next start) or that meet a directory
// read under way, and directory
// reads that never wait for the name-space lock they may be waited for
// under, their queued invalidation applied by its holders.
#include "lib/ns/metadata/ns_metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_vns.h"
#include "lib/kxadb/kxa_db_vobrec.h"
#include "lib/kxadb/kxa_ns.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/metadata/ns_metadata_test_slots.h"
#include "lib/ns/metadata/ns_scoreboard.h"
#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/cache/test/ns_pool_test_util.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/testing/ns_testing.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_reply.h"
#include "testing/message_capture.h"

namespace {

using kxagent_testing::Gate;
using kxagent_testing::wait_until;
using orvel_testing::Fake_Object;

using ns_testing::manager;

// The name-space caches sized once, before the pool's threads start.
class CacheEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0, cache_init()); }
};

const auto* const g_caches = ::testing::AddGlobalTestEnvironment(new CacheEnvironment);
const auto* const g_pool = ::testing::AddGlobalTestEnvironment(new ns_testing::PoolEnvironment);

constexpr char k_lookup[] = "Kesto_Torv::lookup_rpc";
constexpr char k_readdir[] = "Kesto_Torv::get_directory_contents_rpc";
constexpr char k_getmetadata[] = "Kesto_Torv::getmetadata_rpc";

// Whether sid is the agent's own user or primary group.
bool mine_user(const credutl_sid_t& sid) { return credutl_sid_eq(&kxagent_my_creds()->user, &sid) != 0; }
bool mine_group(const credutl_sid_t& sid) { return credutl_sid_eq(&kxagent_my_creds()->group, &sid) != 0; }

std::vector<std::string> names_of(const std::vector<kxa_sub_ver_entry>& entries) {
    std::vector<std::string> names;
    for (const kxa_sub_ver_entry& e : entries) {
        names.emplace_back(e.name);
    }
    return names;
}

// A VOB "/vobs/src" on the server holding a.c, b.c and the directory lib; a
// started view database without it; a view of its own; online and logged in.
class Metadata : public qclient_testing::Remote_Test {
protected:
    void SetUp() override {
        start_server();
        vob_ = server_->scenario().add_vob("/vobs/src");
        server_->scenario().add_file("/vobs/src", "a.c", "int a;\n");
        server_->scenario().add_file("/vobs/src", "b.c", "int b;\n");
        server_->scenario().add_dir("/vobs/src", "lib");
        ASSERT_EQ(0, login());
        kxadb_testing::start_db();
        ASSERT_EQ(0, kxa_vns_testing::in_write([] { return kxa_db_create_def_scope(); }));
        char uuid[TBS_UUID_STR_SIZE];
        const tbs_uuid_t view_uuid = qclient_testing::test_uuid(77);
        view_.reset(KXAgent_View::new_from_fields(storage_.dir(), storage_.dir() + "/cache",
                                                  tbs_uuid_to_str(&view_uuid, uuid), "tag", "", "", false));
        ASSERT_NE(view_, nullptr);
        view_->set_current_gn(1, true);
        KXAgent_View_Handler::set_view(view_.get());
        KXAgent_Server::set_online(true);
    }
    void TearDown() override {
        manager()->wait_for_background();
        KXAgent_Server::set_online(false);
        KXAgent_View_Handler::set_view(nullptr);
        Remote_Test::TearDown();
    }

    // The background requests done and their directory reads let go: a pool
    // thread marks its request done before it deletes it, and until then a
    // read of the same directory is handed the result it holds.
    static void settle_background() {
        manager()->wait_for_background();
        ASSERT_TRUE(wait_until([] { return KXAgent_Scoreboard_Table::readdir_table()->pending_count() == 0; }));
    }

    size_t calls(const char* rpc) const {
        size_t n = 0;
        for (const orvel_testing::Fake_Request& r : server_->requests()) {
            n += r.rpc == rpc ? 1 : 0;
        }
        return n;
    }

    // The root directory, bound from the server.
    void bind_root() {
        kesto_vstat_t attrs{};
        ASSERT_EQ(0, KXAgent_Metadata::bindroot(&vob_.replica_uuid, &root_elem_, &root_, &attrs));
        ASSERT_NE(0u, root_);
        EXPECT_TRUE(mine_user(attrs.vstat.fstat.usid));
    }

    tbs_status_t lookup(const char* name, kesto_vstat_t* attrs = nullptr) {
        kesto_vstat_t local{};
        uint32_t elem = 0;
        uint32_t obj = 0;
        return KXAgent_Metadata::lookup_obj(&vob_.replica_uuid, &root_, &root_elem_, name, &elem, &obj,
                                            attrs != nullptr ? attrs : &local);
    }

    tbs_status_t readdir(std::vector<kxa_sub_ver_entry>* entries) {
        return KXAgent_Metadata::readdir_obj(&vob_.replica_uuid, root_, entries);
    }

    tbs_oid_t root_oid() {
        tbs_oid_t oid{};
        EXPECT_TRUE(KXAgent_View_db::obj_dbid_to_oid(root_, &vob_.replica_uuid, &oid));
        return oid;
    }

    // The root read, then b.c dropped by the server: the view database's
    // directory is to be read again.
    void drop_b_c() {
        std::vector<kxa_sub_ver_entry> entries;
        ASSERT_EQ(0, readdir(&entries));
        ASSERT_TRUE(server_->scenario().remove("/vobs/src", "b.c"));
        const tbs_oid_t dir_oid = root_oid();
        ASSERT_EQ(0, KXAgent_Metadata::invalidate_name(&vob_.replica_uuid, &dir_oid, "b.c"));
        KXAgent_View_db_version dir(vob_.replica_uuid, root_);
        ASSERT_EQ(0, dir.set_readdir_done(0));
    }

    // The next directory read is answered with these entries, each an
    // object under the name given.
    void script_listing(const std::vector<std::pair<Fake_Object, std::string>>& entries) {
        const orvel_testing::Fake_Reply_Builder body = orvel_testing::Fake_Scenario::listing(entries);
        orvel_testing::Fake_Reply reply;
        reply.body = body.finish();
        reply.content_type = body.content_type();
        server_->script_reply(k_readdir, reply);
    }

    // A driver thread that holds the name-space lock reads the root
    // directory; after_wait runs once it has ended or the patience is out.
    // A thread that has not ended is left behind (its state stays alive).
    struct DriverRead {
        std::atomic<bool> done{false};
        tbs_status_t status = -1;
        std::vector<std::string> names;
    };
    std::shared_ptr<DriverRead> read_holding_ns_lock(const std::function<void()>& after_wait = {}) {
        auto read = std::make_shared<DriverRead>();
        std::thread driver([this, read] {
            ns_lock_guard hold;
            std::vector<kxa_sub_ver_entry> entries;
            read->status = readdir(&entries);
            read->names = names_of(entries);
            read->done = true;
        });
        const bool finished = wait_until([&] { return read->done.load(); });
        if (after_wait) {
            after_wait();
        }
        if (finished) {
            driver.join();
        } else {
            driver.detach();
        }
        return read;
    }

    kxadb_testing::ViewStorage storage_;
    std::unique_ptr<KXAgent_View> view_;
    orvel_testing::Fake_Vob vob_;
    uint32_t root_ = 0;
    uint32_t root_elem_ = 0;
};

TEST_F(Metadata, AnOnlineLookUpAsksOnceThenReadsTheDirectoryInTheBackground) {
    bind_root();
    EXPECT_EQ(1u, calls(k_getmetadata));
    kesto_vstat_t attrs{};
    ASSERT_EQ(0, lookup("a.c", &attrs));
    const Fake_Object a = *server_->scenario().find("/vobs/src", "a.c");
    EXPECT_EQ(1, tbs_oid_eq(&a.version_oid, &attrs.vstat.obj_oid));
    EXPECT_TRUE(mine_user(attrs.vstat.fstat.usid));
    EXPECT_TRUE(mine_group(attrs.vstat.fstat.gsid));
    manager()->wait_for_background();
    EXPECT_EQ(1u, calls(k_lookup));
    EXPECT_EQ(1u, calls(k_readdir));
    std::vector<std::string> order;
    for (const orvel_testing::Fake_Request& r : server_->requests()) {
        if (r.rpc == k_lookup || r.rpc == k_readdir) {
            order.push_back(r.rpc);
        }
    }
    EXPECT_EQ((std::vector<std::string>{k_lookup, k_readdir}), order);

    // The directory is read: names come from the view database, and a name
    // it lacks is not there, without a request.
    const size_t before = server_->request_count();
    EXPECT_EQ(0, lookup("b.c"));
    EXPECT_EQ(0, lookup("lib"));
    EXPECT_EQ(KXA_ST_NOT_FOUND, lookup("zz.c"));
    std::vector<kxa_sub_ver_entry> entries;
    ASSERT_EQ(0, readdir(&entries));
    EXPECT_EQ((std::vector<std::string>{"a.c", "b.c", "lib"}), names_of(entries));
    EXPECT_EQ(before, server_->request_count());
}

TEST_F(Metadata, ANameTheServerLacksIsNotFoundAndTheDirectoryIsReadInTheBackground) {
    bind_root();
    EXPECT_EQ(KXA_ST_NOT_FOUND, lookup("zz.c"));
    manager()->wait_for_background();
    EXPECT_EQ(1u, calls(k_lookup));
    EXPECT_EQ(1u, calls(k_readdir));
    EXPECT_EQ(KXA_ST_NOT_FOUND, lookup("zz.c"));
    EXPECT_EQ(1u, calls(k_lookup));
}

TEST_F(Metadata, OfflineWhatTheViewDatabaseLacksIs20033) {
    KXAgent_Server::set_online(false);
    kesto_vstat_t attrs{};
    uint32_t elem = 0;
    uint32_t dbid = 0;
    EXPECT_EQ(KXA_ST_OFFLINE, KXAgent_Metadata::bindroot(&vob_.replica_uuid, &elem, &dbid, &attrs));
    KXAgent_Server::set_online(true);
    bind_root();
    KXAgent_Server::set_online(false);
    EXPECT_EQ(KXA_ST_OFFLINE, lookup("a.c"));
    uint32_t unknown = 4242;
    uint32_t no_elem = 0;
    EXPECT_EQ(KXA_ST_OFFLINE, KXAgent_Metadata::metadata(&vob_.replica_uuid, &unknown, &no_elem, &attrs));
    // Offline the view database answers a directory read: nothing is stored yet.
    std::vector<kxa_sub_ver_entry> entries;
    EXPECT_EQ(0, readdir(&entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(0u, calls(k_lookup));
    EXPECT_EQ(0u, calls(k_readdir));
    // The root stays answered from the view database.
    EXPECT_EQ(0, KXAgent_Metadata::bindroot(&vob_.replica_uuid, &elem, &dbid, &attrs));
    EXPECT_EQ(root_, dbid);
    EXPECT_EQ(1u, calls(k_getmetadata));
}

TEST_F(Metadata, AnObjectTheViewDatabaseLacksIsNotAskedOfTheServer) {
    bind_root();
    kesto_vstat_t attrs{};
    uint32_t dbid = root_;
    uint32_t elem = root_elem_;
    EXPECT_EQ(0, KXAgent_Metadata::metadata(&vob_.replica_uuid, &dbid, &elem, &attrs));
    EXPECT_TRUE(mine_user(attrs.vstat.fstat.usid));
    const size_t before = server_->request_count();
    uint32_t unknown = 4242;
    uint32_t no_elem = 0;
    // Its identifiers do not convert either.
    EXPECT_EQ(KXA_ST_BAD_REQUEST, KXAgent_Metadata::metadata(&vob_.replica_uuid, &unknown, &no_elem, &attrs));
    EXPECT_EQ(before, server_->request_count());
}

TEST_F(Metadata, EightThreadsReadingOneDirectoryCauseOneRequestAndOneResult) {
    bind_root();
    server_->set_reply_blocks(256, std::chrono::milliseconds(5));
    constexpr int k_threads = 8;
    std::vector<tbs_status_t> statuses(k_threads, -1);
    std::vector<std::vector<std::string>> names(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&, i] {
            std::vector<kxa_sub_ver_entry> entries;
            statuses[i] = readdir(&entries);
            names[i] = names_of(entries);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < k_threads; ++i) {
        EXPECT_EQ(0, statuses[i]) << i;
        EXPECT_EQ((std::vector<std::string>{"a.c", "b.c", "lib"}), names[i]) << i;
    }
    EXPECT_EQ(1u, calls(k_readdir));
    EXPECT_EQ(0u, KXAgent_Scoreboard_Table::readdir_table()->pending_count());
}

TEST_F(Metadata, DotAndDotDotFromTheServerAreNotStored) {
    bind_root();
    const Fake_Object root = *server_->scenario().root(vob_.replica_uuid);
    const Fake_Object a = *server_->scenario().find("/vobs/src", "a.c");
    script_listing({{root, "."}, {root, ".."}, {a, "a.c"}});

    std::vector<kxa_sub_ver_entry> entries;
    ASSERT_EQ(0, readdir(&entries));
    EXPECT_EQ((std::vector<std::string>{"a.c"}), names_of(entries));
    EXPECT_EQ(KXA_ST_NOT_FOUND, lookup("."));
    EXPECT_EQ(KXA_ST_NOT_FOUND, lookup(".."));
    EXPECT_EQ(0u, calls(k_lookup));
}

// A name the server lists that names no entry of the directory (it leaves
// it or names another place through a separator, hides a NUL byte inside its
// length, or is longer than the driver and the view database hold) is not
// stored, and the read fails as for any entry that could not be stored.
TEST_F(Metadata, NamesTheServerListsThatNameNoEntryAreRefused) {
    bind_root();
    const Fake_Object a = *server_->scenario().find("/vobs/src", "a.c");
    const Fake_Object b = *server_->scenario().find("/vobs/src", "b.c");
    const struct {
        std::string name;
        tbs_status_t status;
    } cases[] = {
        {"x/../../y", TBS_ST_EINVAL},
        {"..\\..\\z", TBS_ST_EINVAL},
        {"lib\\..", TBS_ST_EINVAL},
        {"", TBS_ST_EINVAL},
        {"b/c", TBS_ST_EINVAL},
        {"b\\c", TBS_ST_EINVAL},
        {std::string("b\0.c", 4), TBS_ST_EINVAL},
        {std::string(256, 'n'), TBS_ST_ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        KXAgent_View_db_version dir(vob_.replica_uuid, root_);
        ASSERT_EQ(0, dir.set_readdir_done(0));
        script_listing({{a, "a.c"}, {b, c.name}});

        std::vector<kxa_sub_ver_entry> entries;
        std::string refused;
        EXPECT_EQ(KXA_ST_FAILURE, KXAgent_Metadata::readdir_obj(&vob_.replica_uuid, root_, &entries, &refused));
        std::string shown;
        for (char ch : c.name) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
        EXPECT_EQ("The server names \"" + shown + "\", which " +
                      (c.status == TBS_ST_ENAMETOOLONG ? "holds a name longer than 255 bytes" : "is no valid name") +
                      ": refused.\n",
                  refused);
        std::vector<kxa_sub_ver_entry> stored;
        ASSERT_EQ(0, dir.readdir(&stored));
        EXPECT_EQ((std::vector<std::string>{"a.c"}), names_of(stored));
    }
}

TEST_F(Metadata, AFailedDirectoryReadReportsTheServerAndLeavesTheDirectoryUnread) {
    bind_root();
    const size_t before = server_->request_count();
    server_->force_status(500);
    std::vector<kxa_sub_ver_entry> entries;
    EXPECT_EQ(KXA_ST_TRANSPORT, readdir(&entries));
    EXPECT_TRUE(entries.empty());
    ASSERT_EQ(0, readdir(&entries));
    EXPECT_EQ((std::vector<std::string>{"a.c", "b.c", "lib"}), names_of(entries));
    EXPECT_EQ(before + 2, server_->request_count());
}

TEST_F(Metadata, TheParentDirectoryOfAnObjectOfTheUpdateStream) {
    bind_root();
    std::vector<kxa_sub_ver_entry> entries;
    ASSERT_EQ(0, readdir(&entries));
    const Fake_Object lib = *server_->scenario().find("/vobs/src", "lib");
    const Fake_Object a = *server_->scenario().find("/vobs/src", "a.c");
    uint32_t elem = 0;
    uint32_t ver = 0;
    std::string text;
    ASSERT_EQ(0, KXAgent_Metadata::lookup_parent_dir(&vob_.replica_uuid, &lib.element_oid, "/vobs/src/lib/x.c", &elem,
                                                     &ver, &text))
        << text;
    uint32_t lib_ver = 0;
    ASSERT_TRUE(KXAgent_View_db::obj_oid_to_dbid(&lib.version_oid, &vob_.replica_uuid, &lib_ver));
    EXPECT_EQ(lib_ver, ver);
    EXPECT_EQ("", text);

    // A file's element is no parent, and an oid the view database does not
    // know is named in the message.
    EXPECT_EQ(KXA_ST_INTERNAL,
              KXAgent_Metadata::lookup_parent_dir(&vob_.replica_uuid, &a.element_oid, "x", &elem, &ver, &text));
    EXPECT_EQ("", text);
    const tbs_oid_t unknown = qclient_testing::test_oid(999);
    EXPECT_EQ(KXA_ST_INTERNAL,
              KXAgent_Metadata::lookup_parent_dir(&vob_.replica_uuid, &unknown, "x", &elem, &ver, &text));
    char oid_text[TBS_UUID_STR_SIZE];
    EXPECT_NE(std::string::npos, text.find(std::string("Unknown object OID \"") + tbs_oid_to_str(&unknown, oid_text)))
        << text;
    EXPECT_EQ(0u, calls(k_lookup));
}

// A driver thread holds the name-space lock and needs a directory whose
// background read is queued while every pool thread is busy (as with
// requests waiting for that lock): it reads the directory itself, and the
// background request later finds the read done.
TEST_F(Metadata, ADriverThreadHoldingTheNameSpaceLockFinishesWhileTheBackgroundReadIsQueued) {
    bind_root();
    Gate gate;
    ns_testing::stall_pool(&gate, true);
    KXAgent_Metadata::readdir_in_background(&vob_.replica_uuid, root_);
    KXAgent_Metadata::readdir_in_background(&vob_.replica_uuid, root_);
    EXPECT_EQ(1, manager()->get_stats().background_queued);

    std::shared_ptr<DriverRead> read = read_holding_ns_lock([&] { ns_testing::open_and_drain(&gate); });
    ASSERT_TRUE(read->done);
    EXPECT_EQ(0, read->status);
    EXPECT_EQ((std::vector<std::string>{"a.c", "b.c", "lib"}), read->names);
    manager()->wait_for_background();
    EXPECT_EQ(1u, calls(k_readdir));
}

// A background read that removes names invalidates the whole view's caches.
// A driver thread holding the name-space lock waits for that read meanwhile:
// the read queues the invalidation instead of waiting for the lock, and the
// invalidation is applied once the lock is free.
TEST_F(Metadata, ABackgroundReadThatRemovesNamesNeverWaitsForTheNameSpaceLock) {
    bind_root();
    ASSERT_NO_FATAL_FAILURE(drop_b_c());

    server_->set_reply_blocks(64, std::chrono::milliseconds(20));
    const size_t reads = calls(k_readdir);
    KXAgent_Metadata::readdir_in_background(&vob_.replica_uuid, root_);
    // A pool thread runs the read (and holds its entry) for a while.
    ASSERT_TRUE(wait_until([] { return manager()->get_stats().background_running == 1; }));

    std::shared_ptr<DriverRead> read = read_holding_ns_lock();
    // Deadlocked, nothing frees the threads: the test ends here rather than hang.
    ASSERT_TRUE(read->done) << "the driver thread and the background read wait for each other";
    EXPECT_EQ(0, read->status);
    EXPECT_EQ((std::vector<std::string>{"a.c", "lib"}), read->names);
    manager()->wait_for_background();
    EXPECT_EQ(reads + 1, calls(k_readdir));
    // Removed from the view database too; the directory stays read.
    server_->set_reply_blocks(0, std::chrono::milliseconds(0));
    EXPECT_EQ(KXA_ST_NOT_FOUND, lookup("b.c"));
    EXPECT_EQ(0u, calls(k_lookup));
}

// A read under the name-space lock that removes names queues the whole-view
// invalidation, as the lock's holder may hold cached objects; the holder
// applies it as it lets the lock go, so that no request after it is answered
// from the old caches.
TEST_F(Metadata, AnInvalidationQueuedUnderTheNameSpaceLockIsAppliedAsItsHolderLetsGo) {
    bind_root();
    ASSERT_NO_FATAL_FAILURE(drop_b_c());
    std::vector<kxa_sub_ver_entry> entries;
    const tbs_oid_t oid = qclient_testing::test_oid(31);
    view_vob* vob = nullptr;
    {
        ns_lock_guard hold;
        tbs_status_t st = 0;
        vob = vob_create(&vob_.replica_uuid, &st);
        ASSERT_NE(nullptr, vob) << st;
        obj_free(obj_alloc(vob, 77, &oid, 6, 0));
        ASSERT_EQ(0, readdir(&entries));
        EXPECT_EQ((std::vector<std::string>{"a.c", "lib"}), names_of(entries));
        obj_entry* still = obj_get(vob, 77);
        EXPECT_NE(nullptr, still);
        obj_free(still);
    }
    // A look that applies nothing itself.
    tvthread_lock_guard look(&ns_lock);
    EXPECT_EQ(nullptr, obj_get(vob, 77));
}

// The driver's look-up, attribute and root requests apply an invalidation
// that a holder of the name-space lock left queued, before they answer.
TEST_F(Metadata, TheDriversLookUpAttributeAndRootRequestsApplyAQueuedInvalidation) {
    KXAgent_TAVO_Ioctl ioctl(view_.get());
    // A handle of nothing the view has: each request fails once it holds the lock.
    view_fhandle_t fh{};
    view_fhandle_t out{};
    view_fhandle_t dir_out{};
    view_vstat_t vstat{};
    tbs_timeval_t time{};
    uint32_t consumed = 0;
    bool_t flag = 0;
    view_name_state_t state = 0;
    view_set_attr_t sattr{};
    const struct {
        const char* name;
        std::function<void()> request;
    } cases[] = {
        {"lookup",
         [&] {
             ns_lookup_flags(&fh, "a.c", 0, "", &out, &dir_out, &vstat, &consumed, &flag, &state, &time, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
         }},
        {"getattr", [&] { ns_getattr(&fh, &out, &vstat, &time); }},
        {"revalidate", [&] { ns_revalidate(&fh, &out, &vstat); }},
        {"setattr", [&] { ns_setattr(&fh, &sattr, &vstat); }},
        {"root",
         [&] { ns_root(nullptr, &vob_.replica_uuid, "", 0, &out, &vstat, &state, &flag, &time, nullptr, nullptr); }},
    };
    uint32_t dbid = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tbs_oid_t oid = qclient_testing::test_oid(dbid);
        view_vob* vob = nullptr;
        {
            // A holder that leaves the queue to the next one.
            tvthread_lock_guard hold(&ns_lock);
            tbs_status_t st = 0;
            vob = vob_create(&vob_.replica_uuid, &st);
            ASSERT_NE(nullptr, vob) << st;
            obj_free(obj_alloc(vob, dbid, &oid, 6, 0));
            EXPECT_EQ(0, KXAgent_Metadata::view_inval_view(&ioctl, 1, 0, 0));
        }
        c.request();
        tvthread_lock_guard look(&ns_lock);
        obj_entry* still = obj_get(vob, dbid);
        EXPECT_EQ(nullptr, still);
        obj_free(still);
        ++dbid;
    }
}

// A read another asker ran is handed to a later one while its entry is
// held. When a change to the directory was stored and the caches told to
// forget it after that read, the later asker, which fills the caches under
// the name-space lock, reads the directory again rather than take the read
// from before the change.
TEST_F(Metadata, AReadDoneBeforeAnInvalidationIsNotHandedToALaterAsker) {
    bind_root();
    std::vector<kxa_sub_ver_entry> entries;
    ASSERT_EQ(0, readdir(&entries));
    // A read run and still held, as by a background request that has not let
    // its entry go yet.
    KXAgent_Scoreboard* held =
        KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(1, vob_.replica_uuid, root_), false);
    ASSERT_NE(nullptr, held);
    int status = -1;
    std::string text;
    EXPECT_EQ(KXA_SB_DONE, held->execute(&status, &text));

    // b.c leaves the server and the view database's directory is to be read
    // again; then the caches forget the name.
    ASSERT_NO_FATAL_FAILURE(drop_b_c());
    KXAgent_TAVO_Ioctl ioctl(view_.get());
    const tbs_oid_t dir_oid = root_oid();
    EXPECT_EQ(0, KXAgent_Metadata::view_inval_name(&ioctl, &vob_.replica_uuid, &dir_oid, "b.c", 1, 0, 0));

    {
        ns_lock_guard hold;
        EXPECT_EQ(0, readdir(&entries));
    }
    held->release();
    EXPECT_EQ((std::vector<std::string>{"a.c", "lib"}), names_of(entries));
    EXPECT_EQ(0u, KXAgent_Scoreboard_Table::readdir_table()->pending_count());
}

// A forget of an object that comes while a directory whose records it
// changes is read from the server (the directory naming the object, or the
// object's own) waits for the read: every name the server listed stays, and
// a.c, forgotten, is asked of the server again, not taken for a name the
// server no longer lists.
TEST_F(Metadata, AForgetWaitsForTheReadOfADirectoryItChanges) {
    bind_root();
    kesto_vstat_t a_c{};
    ASSERT_EQ(0, lookup("a.c", &a_c));
    ASSERT_NO_FATAL_FAILURE(settle_background());
    const tbs_uuid_t* vob = &vob_.replica_uuid;
    uint32_t vob_dbid = 0;
    ASSERT_EQ(0, kesto_db_vob_lookup(vob, &vob_dbid));
    tbs_oid_t root_elem{};
    ASSERT_TRUE(KXAgent_View_db::elem_dbid_to_oid(root_elem_, vob, &root_elem));
    const tbs_oid_t dir = root_oid();
    // The root's listing, which stalls before its status: every entry but the
    // last is stored, and the read holds on.
    std::vector<std::pair<Fake_Object, std::string>> listed;
    for (const char* name : {"a.c", "b.c", "lib"})
        listed.emplace_back(*server_->scenario().find("/vobs/src", name), name);
    const std::string body = orvel_testing::Fake_Scenario::listing(listed).finish();
    const size_t status_at = body.rfind("--", body.find("Content-ID: Status"));
    ASSERT_NE(std::string::npos, status_at);
    auto validated = [&](const char* name) {
        int valid = -1;
        const tbs_status_t st = kesto_db_ver_get_validated(vob_dbid, root_, name, &valid);
        return st == 0 ? valid : -int(st);
    };
    std::atomic<bool> waits{false};
    ns_testing::AtForgetWait at_wait([&waits] { waits = true; });
    server_->shape_replies_of(k_readdir);
    const std::pair<const char*, tbs_oid_t> forgets[] = {{"the element of a.c", a_c.vstat.elem_oid},
                                                         {"the root's element", root_elem}};
    for (const auto& [what, forgotten] : forgets) {
        SCOPED_TRACE(what);
        // The root to be read again; a.c not validated until the read stores it.
        ASSERT_EQ(0, KXAgent_Metadata::invalidate_name(vob, &dir, "a.c"));
        KXAgent_View_db_version root(*vob, root_);
        ASSERT_EQ(0, root.set_readdir_done(0));
        script_listing(listed);
        server_->stall_replies_after(status_at);
        tbs_status_t read = -1;
        std::thread reader([&] {
            std::vector<kxa_sub_ver_entry> entries;
            read = readdir(&entries);
        });
        const bool stored = wait_until([&] { return validated("a.c") == 1; });
        std::atomic<bool> forgot{false};
        tbs_status_t forget = -1;
        std::thread forgetter([&, oid = forgotten] {
            if (stored) forget = KXAgent_Metadata::invalidate_obj(vob, &oid);
            forgot = true;
        });
        EXPECT_TRUE(stored);
        EXPECT_TRUE(wait_until([&] { return forgot || waits; }));
        server_->release_stalled_replies();
        reader.join();
        forgetter.join();
        waits = false;
        EXPECT_EQ(0, read);
        EXPECT_EQ(0, forget);
        EXPECT_EQ(0, validated("a.c"));
        EXPECT_LE(0, validated("b.c"));
        EXPECT_LE(0, validated("lib"));
        const size_t asked = calls(k_lookup);
        EXPECT_EQ(0, lookup("a.c"));
        EXPECT_EQ(asked + 1, calls(k_lookup));
        ASSERT_NO_FATAL_FAILURE(settle_background());
    }
    server_->shape_replies_of("");
}

// A read cancelled before it ran (shutdown) is no empty directory.
TEST_F(Metadata, AReadCancelledBeforeItRanIsShuttingDown) {
    bind_root();
    KXAgent_Scoreboard* queued =
        KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(1, vob_.replica_uuid, root_), true);
    ASSERT_NE(nullptr, queued);
    EXPECT_EQ(KXA_SB_CANCELLED, queued->cancel());
    std::vector<kxa_sub_ver_entry> entries;
    EXPECT_EQ(KXA_ST_SHUTTING_DOWN, readdir(&entries));
    EXPECT_TRUE(entries.empty());
    queued->release();
    EXPECT_EQ(0u, calls(k_readdir));
}

// A forget of the view database's record of a.c, by its name or by its
// version, whose read fails, each read in turn: no reader after it is
// answered the version the server has replaced. The forget is done before
// the reader is answered, or the reader is answered nothing.
TEST_F(Metadata, AForgetWhoseReadFailsLeavesNoReaderTheReplacedVersion) {
    bind_root();
    ASSERT_EQ(0, lookup("a.c"));
    manager()->wait_for_background();
    const tbs_oid_t dir = root_oid();
    KXAgent_TAVO_Ioctl ioctl(view_.get());
    const tbs_uuid_t* vob = &vob_.replica_uuid;
    tbs_oid_t held{};  // the version the view database holds
    struct Forget {
        std::string name;
        std::function<tbs_status_t()> run;
    };
    const std::vector<Forget> forgets{
        {"invalidate_name", [&] { return KXAgent_Metadata::invalidate_name(vob, &dir, "a.c"); }},
        {"invalidate_obj", [&] { return KXAgent_Metadata::invalidate_obj(vob, &held); }},
        // The view database's half alone: no driver here.
        {"view_inval_name", [&] { return KXAgent_Metadata::view_inval_name(&ioctl, vob, &dir, "a.c", 0, 0, 1); }},
        {"view_inval_obj", [&] { return KXAgent_Metadata::view_inval_obj(&ioctl, vob, &held, 13, 0, 0, 1); }},
        // The driver's request to forget a name.
        {"locate_invalidate", [&] { return locate_invalidate(VIEW_INVALIDATE_NAME, vob, &dir, "a.c", 1); }},
        {"locate_invalidate obj", [&] { return locate_invalidate(VIEW_INVALIDATE_OBJ, vob, &held, "", 1); }},
    };
    long runs = 0;
    long failed = 0;
    int version = 0;
    for (const Forget& forget : forgets) {
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(forget.name + ", read " + std::to_string(nth) + " failing");
            ASSERT_LT(nth, 200);
            kesto_vstat_t attrs{};
            ASSERT_EQ(0, lookup("a.c", &attrs));
            manager()->wait_for_background();
            held = attrs.vstat.obj_oid;
            server_->scenario().add_file("/vobs/src", "a.c", "int a" + std::to_string(++version) + ";\n");
            kxadb_testing::reopen_db(12);
            dbe_fault_io io(dbe_io_current());
            dbe_io* was = dbe_io_install(&io);
            io.fail(dbe_fault_io::PREAD, EIO, int(nth));
            tbs_status_t status = 0;
            {
                orvel_testing::MessageCapture quiet;
                status = forget.run();
            }
            dbe_io_install(was);
            kesto_vstat_t seen{};
            if (lookup("a.c", &seen) == 0) {
                EXPECT_FALSE(tbs_oid_eq(&seen.vstat.obj_oid, &held)) << "answered the version it was to forget";
            }
            manager()->wait_for_background();
            if (io.fired() == 0) {
                EXPECT_EQ(0, status);
                break;
            }
            ++runs;
            failed += status != 0 ? 1 : 0;
        }
    }
    printf("%ld forgets failed a read, %ld of them reported it\n", runs, failed);
    EXPECT_GT(runs, long(forgets.size()));
    // Each was done by a reader after it: none is owed beyond this run.
    EXPECT_FALSE(std::filesystem::exists(KXA_DB_FORGETS_OWED_FILE));
}

// A forget owed when the agent ends, the record as the failed write left it,
// is done at the next start: no reader of the restarted view is answered the
// version the server has replaced. The fault model: a read of the view
// database fails (the kernel's EIO) for the forget's transaction, and the
// process then ends, taking what it held in memory.
TEST_F(Metadata, AForgetOwedWhenTheAgentEndsIsDoneAtTheNextStart) {
    bind_root();
    kesto_vstat_t attrs{};
    ASSERT_EQ(0, lookup("a.c", &attrs));
    manager()->wait_for_background();
    const tbs_oid_t held = attrs.vstat.obj_oid;
    server_->scenario().add_file("/vobs/src", "a.c", "int a2;\n");
    const tbs_oid_t dir = root_oid();
    kxadb_testing::reopen_db(12);
    {
        dbe_fault_io io(dbe_io_current());
        dbe_io* was = dbe_io_install(&io);
        io.fail(dbe_fault_io::PREAD, EIO, 1);
        orvel_testing::MessageCapture quiet;
        EXPECT_EQ(KXA_ST_FAILURE, KXAgent_Metadata::invalidate_name(&vob_.replica_uuid, &dir, "a.c"));
        dbe_io_install(was);
        ASSERT_EQ(1, io.fired());
    }
    EXPECT_TRUE(std::filesystem::exists(KXA_DB_FORGETS_OWED_FILE));
    ns_metadata_test_slots::lose_owed_forgets();
    ASSERT_EQ(0, kxa_db_close_db());
    KXAgent_View_db db(storage_.dir());
    ASSERT_EQ(0, db.start_db());
    EXPECT_FALSE(std::filesystem::exists(KXA_DB_FORGETS_OWED_FILE));
    kesto_vstat_t seen{};
    ASSERT_EQ(0, lookup("a.c", &seen));
    EXPECT_FALSE(tbs_oid_eq(&seen.vstat.obj_oid, &held)) << "answered the version it was to forget";
}

TEST_F(Metadata, TheViewDatabaseCallsTheInstalledIdentitiesAndWholeViewInvalidation) {
    tbs_fstat_db_s fstat{};
    ASSERT_EQ(0, kxa_ns().fstat_set_my_creds(&fstat));
    EXPECT_TRUE(mine_user(fstat.usid));
    EXPECT_TRUE(mine_group(fstat.gsid));
    EXPECT_EQ(TBS_ST_ERR, kxa_ns().view_inval_view(nullptr, 0, 0, 1));
    // The view database's own records alone: no driver is asked.
    KXAgent_TAVO_Ioctl ioctl(view_.get());
    EXPECT_EQ(0, kxa_ns().view_inval_view(&ioctl, 0, 0, 1));
    EXPECT_EQ(0, kxa_ns().view_inval_view(&ioctl, 1, 0, 0));
}

TEST(MetadataInvalidation, WithoutADriverCommandObjectIs1001WhateverTheFlags) {
    const tbs_uuid_t vob = qclient_testing::test_uuid(5);
    const tbs_oid_t oid = qclient_testing::test_oid(6);
    const int flags[][3] = {{0, 1, 0}, {1, 1, 1}, {0, 0, 0}};
    for (const auto& f : flags) {
        EXPECT_EQ(TBS_ST_ERR, KXAgent_Metadata::view_inval_view(nullptr, f[0], f[1], f[2]));
        EXPECT_EQ(TBS_ST_ERR, KXAgent_Metadata::view_inval_name(nullptr, &vob, &oid, "n", f[0], f[1], f[2]));
        EXPECT_EQ(TBS_ST_ERR, KXAgent_Metadata::view_inval_obj(nullptr, &vob, &oid, 13, f[0], f[1], f[2]));
    }
    std::string text;
    EXPECT_EQ(KXAgent_Util::map_status(TBS_ST_ERR),
              KXAgent_Metadata::view_inval_obj_and_name(&vob, &oid, &oid, "/vobs/src/a.c", "a.c", nullptr, &text));
    EXPECT_NE(std::string::npos, text.find("Unable to flush cached entry for \"/vobs/src/a.c\"")) << text;
}

}  // namespace
