// Scoreboards and background requests: askers of the same work share one
// execution; background work is queued once, run by the thread manager's
// pool, promoted or run by a waiting asker; cleartext fetches against the
// fake remote server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_mgr_util.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/ns/metadata/ns_scoreboard.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"
#include "lib/ns/cache/test/ns_pool_test_util.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/small_fs.h"

namespace {

using kxagent_testing::file_mode;
using kxagent_testing::files_below;
using kxagent_testing::Gate;
using kxagent_testing::read_file;
using kxagent_testing::TempDir;
using kxagent_testing::wait_until;

using ns_testing::manager;
using ns_testing::open_and_drain;
using ns_testing::stall_pool;

// GoogleTest owns the registered environment and deletes it, so no test may. The variable exists
// only so that its initializer registers the pool environment before any test runs.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ns_testing::PoolEnvironment);

// ---- The table ---------------------------------------------------------------------

struct Work {
    // Counts started executions, not finished ones: it goes up before the gate is waited for, so a
    // test can see that work is running while it is still held.
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    // Optional and not owned. When set, each execution blocks on it, so it must outlive every
    // thread that may run the work.
    Gate* gate = nullptr;
    int status = 0;
    // Guards ran_on, which executions on different threads may append to.
    std::mutex mu;
    std::vector<std::thread::id> ran_on;
};

// Work named by id, with a key chosen by the test.
class TestReq : public KXAgent_Scoreboard_Request {
public:
    TestReq(KXAgent_Scoreboard_Table* table, int flag, uint32_t key, int id, Work* work)
        : KXAgent_Scoreboard_Request(table, flag), key_(key), id_(id), work_(work) {}
    // The counter is how the tests observe ownership: a request handed to create must be destroyed
    // exactly once, whether it led, was linked or was refused.
    ~TestReq() override { ++work_->deleted; }

    // The result goes both to the caller and into the request. The thread that runs the work takes
    // it from the arguments, while askers that share the execution can still get it from status()
    // and error_text() afterwards.
    int execute(int* status, std::string* error_text) override {
        ++work_->runs;
        {
            std::lock_guard<std::mutex> hold(work_->mu);
            work_->ran_on.push_back(std::this_thread::get_id());
        }
        if (work_->gate != nullptr) {
            work_->gate->wait();
        }
        status_ = work_->status;
        *status = status_;
        if (status_ != 0) {
            error_text_ = "work " + std::to_string(id_) + " failed\n";
            // The caller's text is appended to, not replaced, so a caller that reuses one string
            // across calls would collect several messages.
            error_text->append(error_text_);
            return KXA_SB_FAILED;
        }
        return KXA_SB_DONE;
    }
    // The key comes from the test, so different ids can be made to collide and equivalent() alone
    // has to tell them apart.
    uint32_t hash() override { return key_; }
    int status() override { return status_; }
    std::string error_text() override { return error_text_; }
    // A request of another type gives a null cast and counts as different work. Only the id
    // decides; the key and the flag are ignored, so a background request matches a foreground one.
    bool equivalent(KXAgent_Scoreboard_Request* other) override {
        auto* req = dynamic_cast<TestReq*>(other);
        return req != nullptr && req->id_ == id_;
    }

private:
    uint32_t key_;
    int id_;
    Work* work_;
    int status_ = 0;
    std::string error_text_;
};

// GoogleTest builds a new fixture for each test, so the table starts empty and the counters start
// at 0; the absolute counts below rely on that.
class Scoreboard : public ::testing::Test {
protected:
    // The table takes over the new request even when create returns null. With skip set, work that
    // is already pending gives null instead of a linked entry. All ids share key 7 unless a test
    // chooses another, so every lookup here also has to survive a collision.
    KXAgent_Scoreboard* make(int id, bool skip = false, int flag = 0, uint32_t key = 7) {
        return KXAgent_Scoreboard::create(new TestReq(&table_, flag, key, id, &work_), skip);
    }

    KXAgent_Scoreboard_Table table_;
    Work work_;
};

TEST_F(Scoreboard, AskersOfTheSameWorkShareOneExecution) {
    KXAgent_Scoreboard* first = make(1);
    KXAgent_Scoreboard* second = make(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(first->is_linked());
    EXPECT_TRUE(second->is_linked());
    // Both entries answer with the leader's request. The second asker's own request still exists,
    // and is only destroyed when its entry is released.
    EXPECT_EQ(first->get_req(), second->get_req());
    // A background asker for pending work is refused and its request goes.
    EXPECT_EQ(nullptr, make(1, true, 1));
    EXPECT_EQ(1, work_.deleted.load());
    EXPECT_EQ(1u, table_.pending_count());

    int status = -1;
    std::string text;
    EXPECT_EQ(KXA_SB_DONE, first->execute(&status, &text));
    EXPECT_EQ(0, status);
    // Finished but not released: a late asker links and gets the result at once.
    KXAgent_Scoreboard* late = make(1);
    ASSERT_TRUE(late->is_linked());
    EXPECT_EQ(KXA_SB_DONE, late->execute(&status, &text));
    EXPECT_EQ(KXA_SB_DONE, second->execute(&status, &text));
    EXPECT_EQ(1, work_.runs.load());
    EXPECT_EQ("", text);

    first->release();
    // The linked entries keep the leader alive and in the table.
    EXPECT_EQ(1u, table_.pending_count());
    // The single deletion so far is the refused background request; releasing the leader has
    // destroyed nothing yet.
    EXPECT_EQ(1, work_.deleted.load());
    second->release();
    late->release();
    EXPECT_EQ(0u, table_.pending_count());
    // Four requests were made: first, second, the refused one and late. Each is gone exactly once.
    EXPECT_EQ(4, work_.deleted.load());
}

TEST_F(Scoreboard, EqualKeysOfOtherWorkAreNeitherLinkedNorConfused) {
    KXAgent_Scoreboard* a = make(1);
    KXAgent_Scoreboard* b = make(2);
    KXAgent_Scoreboard* b_skip = make(2, true, 1);
    EXPECT_FALSE(a->is_linked());
    EXPECT_FALSE(b->is_linked());
    // The refusal shows that the search goes past work 1, which has the same key, and finds work
    // 2.
    EXPECT_EQ(nullptr, b_skip);
    EXPECT_EQ(2u, table_.pending_count());
    EXPECT_NE(a->get_req(), b->get_req());
    int status = 0;
    std::string text;
    a->execute(&status, &text);
    b->execute(&status, &text);
    EXPECT_EQ(2, work_.runs.load());
    // Releasing one removes that one from the map, not its key twin.
    a->release();
    EXPECT_EQ(1u, table_.pending_count());
    // Linking here proves that the entry left under key 7 is work 2. Had the release of a removed
    // its twin, this asker would have become a new leader.
    KXAgent_Scoreboard* again = make(2);
    EXPECT_TRUE(again->is_linked());
    again->release();
    b->release();
    EXPECT_EQ(0u, table_.pending_count());
}

TEST_F(Scoreboard, EightAskersAtOnceGetOneFailedExecutionsResult) {
    Gate gate;
    work_.gate = &gate;
    work_.status = 1002;
    constexpr int k_askers = 8;
    std::atomic<int> created{0};
    std::vector<int> states(k_askers), statuses(k_askers);
    std::vector<std::string> texts(k_askers);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_askers; ++i) {
        threads.emplace_back([&, i] {
            KXAgent_Scoreboard* entry = make(5);
            ++created;
            states[i] = entry->execute(&statuses[i], &texts[i]);
            entry->release();
        });
    }
    // Both conditions are needed before the gate opens. If the leader could finish and release
    // before the last asker had created its entry, that asker would find an empty table and run
    // the work a second time. With the leader held, all eight entries exist and the other seven
    // are linked.
    ASSERT_TRUE(wait_until([&] { return created.load() == k_askers && work_.runs.load() == 1; }));
    gate.open();
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(1, work_.runs.load());
    for (int i = 0; i < k_askers; ++i) {
        EXPECT_EQ(KXA_SB_FAILED, states[i]) << i;
        EXPECT_EQ(1002, statuses[i]) << i;
        // The full text is compared, so an asker that got the message twice, or not at all, would
        // fail here.
        EXPECT_EQ("work 5 failed\n", texts[i]) << i;
    }
    EXPECT_EQ(0u, table_.pending_count());
    // One request per asker: the leader's and the seven linked ones, all destroyed once the last
    // entry is released.
    EXPECT_EQ(k_askers, work_.deleted.load());
}

TEST_F(Scoreboard, CancellingQueuedWorkWakesItsWaitersWithState2) {
    KXAgent_Scoreboard* queued = make(3, true, 1);
    std::atomic<int> woken{-1};
    // The waiter may start waiting before or after the cancel below. Both orders must give the
    // cancelled state, so the test needs no synchronization between the two threads.
    std::thread waiter([&] { woken = queued->wait_until_done(); });
    EXPECT_EQ(KXA_SB_CANCELLED, queued->cancel());
    waiter.join();
    EXPECT_EQ(KXA_SB_CANCELLED, woken.load());
    // Cancelled work must never have started.
    EXPECT_EQ(0, work_.runs.load());
    queued->release();
    EXPECT_EQ(0u, table_.pending_count());
}

// A linked asker does queued background work that no thread has taken on its
// own thread (it may hold the name-space lock the pool waits for); the
// background request then hands out the stored result without running again.
TEST_F(Scoreboard, AnAskerRunsQueuedBackgroundWorkThatNoThreadTook) {
    KXAgent_Scoreboard* queued = make(4, true, 1);
    KXAgent_Scoreboard* asker = make(4);
    ASSERT_TRUE(asker->is_linked());
    int status = -1;
    std::string text;
    EXPECT_EQ(KXA_SB_DONE, asker->execute(&status, &text));
    EXPECT_EQ(1, work_.runs.load());
    // The only recorded thread is this one, so the asker ran the work itself and did not hand it
    // to another thread.
    EXPECT_EQ(std::this_thread::get_id(), work_.ran_on.at(0));
    asker->release();

    // The background request is executed after the fact, as a pool thread would do on reaching it
    // in the queue. It must return the stored state, and the run count stays at 1.
    EXPECT_EQ(KXA_SB_DONE, queued->execute(&status, &text));
    EXPECT_EQ(1, work_.runs.load());
    // Cancelled after it ran (shutdown drains the queue): the result stays.
    EXPECT_EQ(KXA_SB_CANCELLED, queued->cancel());
    // cancel() reports the cancellation to its caller, but a finished entry keeps its done state,
    // so askers linked to it do not lose the result.
    EXPECT_EQ(KXA_SB_DONE, queued->get_state());
    queued->release();
    EXPECT_EQ(0u, table_.pending_count());
}

// A caller's own (foreground) work is always run by its caller: a linked
// asker waits for it.
TEST_F(Scoreboard, ALinkedAskerWaitsForItsLeadersOwnWork) {
    // Flag 0 with skip unset makes this foreground work, in contrast to the queued entries of the
    // tests above.
    KXAgent_Scoreboard* leader = make(6);
    KXAgent_Scoreboard* asker = make(6);
    std::atomic<int> state{-1};
    // The asker may reach execute before or after the leader does. In either order it must not run
    // the work, which the thread check at the end confirms.
    std::thread waiter([&] {
        int status = 0;
        std::string text;
        state = asker->execute(&status, &text);
    });
    int status = 0;
    std::string text;
    EXPECT_EQ(KXA_SB_DONE, leader->execute(&status, &text));
    waiter.join();
    EXPECT_EQ(KXA_SB_DONE, state.load());
    EXPECT_EQ(1, work_.runs.load());
    // Had the asker taken over the work, the waiter's thread id would be recorded here instead.
    EXPECT_EQ(std::this_thread::get_id(), work_.ran_on.at(0));
    asker->release();
    leader->release();
}

// ---- Background requests through the thread manager -------------------------------

tbs_uuid_t uuid_of(uint32_t n) { return qclient_testing::test_uuid(n); }

TEST(BackgroundReaddir, IsNeverPromotedYetAWaitingAskerFinishesWhileThePoolIsFull) {
    Gate gate;
    // With true every pool thread is held, so nothing that is queued can run until the gate opens.
    stall_pool(&gate, true);
    const tbs_uuid_t vob = uuid_of(21);
    KXAgent_Scoreboard* queued = KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(1, vob, 33), true);
    ASSERT_NE(queued, nullptr);
    manager()->process_request(new KXAgent_BG_Readdir(queued, vob, 33));
    EXPECT_EQ(nullptr, KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(1, vob, 33), true));

    KXAgent_Scoreboard* asker = KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(0, vob, 33), false);
    ASSERT_TRUE(asker->is_linked());
    // Built around the asker's entry, which is linked to the queued read, so it stands for the
    // same work as the queued request. It is only passed to the promotion and never queued itself.
    KXAgent_BG_Readdir wanted(asker, vob, 33);
    manager()->promote_dependency(&wanted);
    // The read stays in the background queue although an equivalent request asked for its
    // promotion.
    EXPECT_EQ(0, manager()->get_stats().foreground_queued);
    EXPECT_EQ(1, manager()->get_stats().background_queued);

    // No view database: the read fails, and every asker learns it.
    int status = 0;
    std::string text;
    // No pool thread is free, so this returns only because the asker runs the read on its own
    // thread. Waiting for the pool would hang here, since the gate opens later.
    EXPECT_EQ(KXA_SB_FAILED, asker->execute(&status, &text));
    EXPECT_EQ(KXA_ST_FAILURE, status);
    EXPECT_NE(std::string::npos, text.find("Background directory read of vobuuid:")) << text;
    EXPECT_NE(std::string::npos, text.find("dbid 33 failed.")) << text;

    open_and_drain(&gate);
    // The drained background request is finished, but the asker's entry has not been released at
    // this point, and a linked entry keeps its leader in the table.
    EXPECT_EQ(1u, KXAgent_Scoreboard_Table::readdir_table()->pending_count());
}

class ReaddirOfTheViewDatabase : public kxa_vns_testing::VnsDb {};

// The asker runs the queued read and receives its entries; the background
// request then finds the read done. Offline, the view database answers.
TEST_F(ReaddirOfTheViewDatabase, AnAskerReceivesTheEntriesOfAQueuedRead) {
    // Offline mode makes the read come from the view database filled below instead of the server.
    KXAgent_Server::set_online(false);
    const uint32_t root = add(0, nullptr, 1, 2, VOB_MTYPE_DIR_VERSION);
    ASSERT_NE(0u, add(root, "a.c", 3, 4, 6));
    ASSERT_NE(0u, add(root, "b.c", 5, 6, 6));
    const tbs_uuid_t vob = ns_testing::vob_uuid(900);
    KXAgent_Scoreboard* queued = KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(1, vob, root), true);
    KXAgent_Scoreboard* asker = KXAgent_Scoreboard::create(new KXAgent_Readdir_SB_req(0, vob, root), false);
    ASSERT_TRUE(asker->is_linked());
    int status = -1;
    std::string text;
    EXPECT_EQ(KXA_SB_DONE, asker->execute(&status, &text)) << text;
    EXPECT_EQ(0, status);
    // The entries are stored in the leader's request, which get_req returns for a linked asker
    // too. They must be copied out before the release, because the request may go away with the
    // last entry.
    auto* read = dynamic_cast<KXAgent_Readdir_SB_req*>(asker->get_req());
    ASSERT_NE(read, nullptr);
    std::vector<std::string> names;
    for (const kxa_sub_ver_entry& entry : read->get_entries()) {
        names.emplace_back(entry.name);
    }
    EXPECT_EQ((std::vector<std::string>{"a.c", "b.c"}), names);
    asker->release();
    // Executing the queued entry afterwards finds the read done; the release that follows is the
    // last one and empties the table.
    EXPECT_EQ(KXA_SB_DONE, queued->execute(&status, &text));
    queued->release();
    EXPECT_EQ(0u, KXAgent_Scoreboard_Table::readdir_table()->pending_count());
}

TEST(BackgroundReaddir, EquivalenceByVobAndDbid) {
    KXAgent_Readdir_SB_req a(0, uuid_of(1), 5);
    KXAgent_Readdir_SB_req same(1, uuid_of(1), 5);
    KXAgent_Readdir_SB_req other_dir(0, uuid_of(1), 6);
    KXAgent_Readdir_SB_req other_vob(0, uuid_of(2), 5);
    const tbs_uuid_t vob = uuid_of(1);
    // The hash is the VOB's hash plus the dbid, so directories of one VOB spread over different
    // keys. Sums of different pairs can coincide, which is why equivalent() compares both parts.
    EXPECT_EQ(tbs_uuid_to_hash32(&vob) + 5u, a.hash());
    // The flags differ, 0 and 1, so a foreground asker can link to a background read of the same
    // directory.
    EXPECT_TRUE(a.equivalent(&same));
    EXPECT_FALSE(a.equivalent(&other_dir));
    EXPECT_FALSE(a.equivalent(&other_vob));
}

// ---- Cleartext fetches against the fake remote server ------------------------------

struct Outcome {
    // The counters are atomic because the listener is called on pool threads while the test thread
    // polls them.
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<int> status{0};
    std::atomic<int> deleted{0};
};

class Listener : public KXAgent_BG_Cleartext_listener {
public:
    explicit Listener(Outcome* outcome) : outcome_(outcome) {}
    // The deletion is the last event of a listener's life. Tests wait for it rather than for done
    // or failed, so that no callback can touch an Outcome that has gone out of scope.
    ~Listener() override { ++outcome_->deleted; }
    void cltxt_done() override { ++outcome_->done; }
    void cltxt_failed(int status, std::string) override {
        // The status is stored before the counter goes up, so a test that sees failed at 1 also
        // sees the matching status.
        outcome_->status = status;
        ++outcome_->failed;
    }

private:
    Outcome* outcome_;
};

class CleartextFetch : public qclient_testing::Remote_Test {
protected:
    void SetUp() override {
        start_server();
        vob_ = server_->scenario().add_vob("/vobs/src");
        ASSERT_EQ(0, login());
        // The cache lies in a directory of its own below the temporary one, so counting the files
        // below root_ counts cached versions and leftovers only.
        root_ = dir_.path() + "/cache";
        view_.reset(KXAgent_View::new_from_fields(dir_.path(), root_, "", "", "unix", "", false));
        KXAgent_View_Handler::set_view(view_.get());
        KXAgent_Server::set_online(true);
    }
    // Background fetches use the view and the server, so they must finish before either is taken
    // away. The handler's pointer is cleared while view_ is still alive, since the fixture's
    // members are destroyed only after this returns.
    void TearDown() override {
        manager()->wait_for_background();
        KXAgent_Server::set_online(false);
        KXAgent_View_Handler::set_view(nullptr);
        Remote_Test::TearDown();
    }

    // Counts cleartext downloads only, so the login and other traffic do not disturb the expected
    // numbers.
    size_t gets() const {
        size_t n = 0;
        for (const orvel_testing::Fake_Request& r : server_->requests()) {
            n += r.method == "GET" && r.path.find("/cltxt/") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // The listener decides the mode: with an outcome, getcleartext queues a background fetch and
    // reports through the listener; without one, it fetches before it returns.
    std::unique_ptr<KXAgent_Cleartext> fetcher(const tbs_oid_t& version, Outcome* outcome = nullptr) {
        return std::make_unique<KXAgent_Cleartext>(vob_.replica_uuid, version, root_,
                                                   outcome != nullptr ? new Listener(outcome) : nullptr);
    }

    orvel_testing::Fake_Vob vob_;
    TempDir dir_;
    std::string root_;
    std::unique_ptr<KXAgent_View> view_;
};

TEST_F(CleartextFetch, AForegroundFetchCachesTheVersionReadOnlyWithOneGet) {
    const orvel_testing::Fake_Object file = server_->scenario().add_file("/vobs/src", "a.c", "int a;\n");
    auto first = fetcher(file.version_oid);
    int in_cache = -1;
    ASSERT_EQ(0, first->getcleartext(&in_cache)) << first->get_error_text();
    EXPECT_EQ(0, in_cache);
    EXPECT_EQ("int a;\n", read_file(first->get_cache_path()));
    // The mask 0277 covers the owner's write bit and every group and other bit. Mode 0400 gives 0
    // and passes, while 0444 would leave 044 and fail.
    EXPECT_EQ(0, file_mode(first->get_cache_path()) & 0277);
    // One file in total also shows that no temporary file is left beside the cached version.
    EXPECT_EQ(1u, files_below(root_).size());
    EXPECT_EQ(1u, gets());

    auto second = fetcher(file.version_oid);
    ASSERT_EQ(0, second->getcleartext(&in_cache));
    EXPECT_EQ(1, in_cache);
    EXPECT_EQ(first->get_relative_path(), second->get_relative_path());
    EXPECT_EQ(1u, gets());
}

TEST_F(CleartextFetch, EightThreadsAskingForOneVersionCauseOneFetch) {
    const std::string contents(64 * 1024, 'x');
    const orvel_testing::Fake_Object file = server_->scenario().add_file("/vobs/src", "big", contents);
    // 64 KiB in blocks of 4096 bytes are 16 blocks; at 5 ms each the reply takes about 80 ms,
    // which gives the other threads time to ask while the fetch is running. A thread that comes
    // later finds the version cached, so one GET is right in both cases.
    server_->set_reply_blocks(4096, std::chrono::milliseconds(5));
    constexpr int k_threads = 8;
    std::vector<int> statuses(k_threads, -1);
    std::vector<std::string> paths(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&, i] {
            auto mine = fetcher(file.version_oid);
            int in_cache = 0;
            statuses[i] = mine->getcleartext(&in_cache);
            paths[i] = mine->get_relative_path();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < k_threads; ++i) {
        EXPECT_EQ(0, statuses[i]) << i;
        EXPECT_EQ(paths[0], paths[i]) << i;
    }
    EXPECT_EQ(1u, gets());
    EXPECT_EQ(contents, read_file(root_ + "/" + paths[0]));
    EXPECT_EQ(1u, files_below(root_).size());
}

// The background class is at its limit, so the queued fetch would wait; the
// foreground asker promotes it and gets the version with one GET.
TEST_F(CleartextFetch, AQueuedBackgroundFetchIsPromotedByAForegroundAsker) {
    const orvel_testing::Fake_Object file = server_->scenario().add_file("/vobs/src", "b.c", "int b;\n");
    Gate gate;
    // With false only the background class is filled, so a promoted request can still find a
    // thread.
    stall_pool(&gate, false);
    Outcome outcome;
    auto background = fetcher(file.version_oid, &outcome);
    int in_cache = -1;
    // Status 0 means only that the fetch was queued; the next two checks show that nothing has
    // been requested from the server yet.
    ASSERT_EQ(0, background->getcleartext(&in_cache));
    EXPECT_EQ(1, manager()->get_stats().background_queued);
    EXPECT_EQ(0u, gets());

    auto foreground = fetcher(file.version_oid);
    ASSERT_EQ(0, foreground->getcleartext(&in_cache)) << foreground->get_error_text();
    EXPECT_EQ("int b;\n", read_file(foreground->get_cache_path()));
    // Moved out of the low-priority list.
    EXPECT_EQ(0, manager()->get_stats().background_queued);
    // The gate is still closed here, so the background request can only have finished by way of
    // its promotion.
    ASSERT_TRUE(wait_until([&] { return outcome.deleted.load() == 1; }));
    EXPECT_EQ(1, outcome.done.load());
    EXPECT_EQ(1u, gets());
    open_and_drain(&gate);
}

// Every pool thread is held (as by requests waiting for the name-space lock
// that a driver thread holds while it waits): the asker still gets the
// version, fetching it itself; the queued request later finds it done.
TEST_F(CleartextFetch, AnAskerFinishesWhileEveryPoolThreadIsHeld) {
    const orvel_testing::Fake_Object file = server_->scenario().add_file("/vobs/src", "c.c", "int c;\n");
    Gate gate;
    stall_pool(&gate, true);
    Outcome outcome;
    auto background = fetcher(file.version_oid, &outcome);
    int in_cache = -1;
    ASSERT_EQ(0, background->getcleartext(&in_cache));

    auto foreground = fetcher(file.version_oid);
    ASSERT_EQ(0, foreground->getcleartext(&in_cache)) << foreground->get_error_text();
    EXPECT_EQ("int c;\n", read_file(foreground->get_cache_path()));
    EXPECT_EQ(1u, gets());
    // The version is already cached, yet the listener has heard nothing: its request is still
    // queued and reports only after the gate opens.
    EXPECT_EQ(0, outcome.done.load());

    open_and_drain(&gate);
    ASSERT_TRUE(wait_until([&] { return outcome.deleted.load() == 1; }));
    EXPECT_EQ(1, outcome.done.load());
    EXPECT_EQ(1u, gets());
}

TEST_F(CleartextFetch, ABackgroundFetchOfAPendingVersionIsNotQueuedAgain) {
    const orvel_testing::Fake_Object file = server_->scenario().add_file("/vobs/src", "d.c", "int d;\n");
    Gate gate;
    stall_pool(&gate, false);
    Outcome first, second;
    int in_cache = -1;
    // The fetcher is a temporary that dies at the end of this statement, while its fetch runs
    // later. The queued request must therefore work on a copy and not refer back to the caller's
    // object.
    ASSERT_EQ(0, fetcher(file.version_oid, &first)->getcleartext(&in_cache));
    ASSERT_EQ(0, fetcher(file.version_oid, &second)->getcleartext(&in_cache));
    EXPECT_EQ(1, manager()->get_stats().background_queued);
    // The duplicate's fetcher copy and listener went at once.
    EXPECT_EQ(1, second.deleted.load());
    EXPECT_EQ(0, second.done.load());

    open_and_drain(&gate);
    ASSERT_TRUE(wait_until([&] { return first.deleted.load() == 1; }));
    // The listener of the fetch that was queued is still told, and the refused duplicate has added
    // no second GET.
    EXPECT_EQ(1, first.done.load());
    EXPECT_EQ(1u, gets());
}

TEST_F(CleartextFetch, AFailedFetchLeavesNoTemporaryFileAndTellsTheListener) {
    // An oid that was never added to the scenario, so the server has no version to answer with.
    const tbs_oid_t unknown = qclient_testing::test_oid(424242);
    auto foreground = fetcher(unknown);
    int in_cache = -1;
    EXPECT_EQ(KXA_ST_SERVER_FAILURE, foreground->getcleartext(&in_cache));
    EXPECT_NE(std::string::npos, foreground->get_error_text().find("Error fetching cleartext for \"/cltxt/"))
        << foreground->get_error_text();
    EXPECT_TRUE(files_below(root_).empty());

    Outcome outcome;
    // Queueing succeeds, so the call returns 0 although the fetch will fail; the failure reaches
    // the caller only through the listener.
    ASSERT_EQ(0, fetcher(unknown, &outcome)->getcleartext(&in_cache));
    ASSERT_TRUE(wait_until([&] { return outcome.deleted.load() == 1; }));
    EXPECT_EQ(1, outcome.failed.load());
    EXPECT_EQ(KXA_ST_SERVER_FAILURE, outcome.status.load());
    EXPECT_TRUE(files_below(root_).empty());
}

// A version larger than the room left on the cache's disk: the fetch fails
// with the write error and leaves no file in the cache, whole or partial;
// with the room there, a version fetches as before.
TEST_F(CleartextFetch, AFetchThatFillsTheDiskFailsAndLeavesNoFile) {
    // The file system holds 1 MiB and the big version has 4 MiB, so the write must fail partway
    // through.
    orvel_testing::Small_Fs fs("tmpfs", 1 << 20);
    const std::string why = fs.mount_it();
    // Mounting may not be possible where the test runs; the test is then skipped with the reason
    // instead of failing.
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string root = fs.dir() + "/cache";
    // The handler must let go of the old view before reset destroys it, or it would hold a
    // dangling pointer while the new view is installed.
    KXAgent_View_Handler::set_view(nullptr);
    view_.reset(KXAgent_View::new_from_fields(dir_.path(), root, "", "", "unix", "", false));
    KXAgent_View_Handler::set_view(view_.get());
    const orvel_testing::Fake_Object big = server_->scenario().add_generated_file("/vobs/src", "big", 4 << 20, 7);
    const orvel_testing::Fake_Object small = server_->scenario().add_file("/vobs/src", "small.c", "int s;\n");
    int in_cache = -1;
    auto full = std::make_unique<KXAgent_Cleartext>(vob_.replica_uuid, big.version_oid, root, nullptr);
    EXPECT_EQ(KXA_ST_FAILURE, full->getcleartext(&in_cache));
    EXPECT_NE(std::string::npos, full->get_error_text().find("I/O error saving cleartext")) << full->get_error_text();
    EXPECT_TRUE(files_below(root).empty());

    auto room = std::make_unique<KXAgent_Cleartext>(vob_.replica_uuid, small.version_oid, root, nullptr);
    ASSERT_EQ(0, room->getcleartext(&in_cache)) << room->get_error_text();
    EXPECT_EQ("int s;\n", read_file(room->get_cache_path()));
    // Only the small version is there, so the failed fetch has left nothing behind that takes up
    // room.
    EXPECT_EQ(1u, files_below(root).size());
}

TEST(BackgroundCleartext, EquivalentOnlyToTheFetchItIsLinkedTo) {
    const tbs_uuid_t replica = uuid_of(3);
    const tbs_oid_t version = qclient_testing::test_oid(9);
    // The path need not exist: the fetches are only compared and never executed, so nothing is
    // written below it.
    KXAgent_Cleartext mine(replica, version, "/nonexistent", nullptr);
    KXAgent_Cleartext theirs(replica, version, "/nonexistent", nullptr);
    KXAgent_Cleartext other(replica, qclient_testing::test_oid(10), "/nonexistent", nullptr);
    // Created first, so this entry leads; the next one names the same replica and version and is
    // linked to it. The third differs in its oid and leads work of its own.
    KXAgent_BG_Cleartext leader(
        KXAgent_Scoreboard::create(new KXAgent_Cleartext_SB_req(0, replica, version, &theirs), false));
    KXAgent_BG_Cleartext linked(
        KXAgent_Scoreboard::create(new KXAgent_Cleartext_SB_req(0, replica, version, &mine), false));
    KXAgent_BG_Cleartext unrelated(KXAgent_Scoreboard::create(
        new KXAgent_Cleartext_SB_req(0, replica, qclient_testing::test_oid(10), &other), false));
    KXAgent_BG_Readdir readdir(nullptr, replica, 1);
    EXPECT_TRUE(linked.is_equivalent(&leader));
    // The relation must hold in both directions, because either the queued request or the asker's
    // may be the one that is asked.
    EXPECT_TRUE(leader.is_equivalent(&linked));
    EXPECT_FALSE(linked.is_equivalent(&unrelated));
    EXPECT_FALSE(unrelated.is_equivalent(&leader));
    // Requests of different kinds are never equivalent, whichever side is asked.
    EXPECT_FALSE(linked.is_equivalent(&readdir));
    EXPECT_FALSE(readdir.is_equivalent(&linked));
    const tbs_oid_t v = version;
    EXPECT_EQ(tbs_oid_to_hash32(&v) + tbs_uuid_to_hash32(&replica), leader.get_entry()->get_req()->hash());
}

}  // namespace
