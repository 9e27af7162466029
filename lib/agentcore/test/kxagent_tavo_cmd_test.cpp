// The driver command object against the stand-in driver: what reaches the
// driver, and how its answers become the agent's statuses.
#include "lib/agentcore/kxagent_tavo_cmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/thread/pfm.h"
#include "lib/nt/ntregy.h"
#include "tools/tavod/tavod_harness.h"
#include "platform/tavod_text.h"
#include "platform/testing/platform_testing.h"

namespace {

using kxagent_testing::TempDir;
using tavod_harness::driver;
using tavod_harness::fields;
using tavod_harness::lines;

tbs_oid_t make_oid() {
    tbs_uuid_t u;
    EXPECT_EQ(tbs_uuid_gen(&u), 0);
    tbs_oid_t o;
    tbs_uuid_to_oid(&u, &o);
    return o;
}

// The bytes of a logged record.
std::vector<uint8_t> record_of(const std::string& line) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(tavod_text::unhex(fields(line)["record"], &bytes));
    return bytes;
}

uint32_t word(const std::vector<uint8_t>& b, size_t off) { return tavo_wire_get_u32(b.data() + off); }

class TavoCmd : public ::testing::Test {
protected:
    TempDir registry;
    TempDir storage_root;
    std::unique_ptr<driver> d;
    KXAgent_TAVO_View_Info info;

    void SetUp() override {
        setenv("ORVEL_REGISTRY_DIR", registry.path().c_str(), 1);
        d = std::make_unique<driver>();
        ASSERT_TRUE(d->ready());
        std::filesystem::create_directories(storage_root / "stg");
        std::filesystem::create_directories(storage_root / "cache");
        info.server_tag = "vw1";
        info.storage_location = storage_root / "stg";
        info.cltxt_cache_dir = storage_root / "cache";
        ASSERT_EQ(tbs_uuid_gen(&info.view_uuid), 0);
    }

    std::vector<std::string> log(const std::string& op) {
        std::vector<std::string> out;
        for (const std::string& line : lines(d->ok({"dump", "log"}), "log "))
            if (fields(line)["op"] == op) out.push_back(line);
        return out;
    }
};

TEST_F(TavoCmd, RegisteredViewIsInTheDumpedState) {
    KXAgent_TAVO_Ioctl ioctl(info);
    EXPECT_EQ(ioctl.register_view(), 0);
    std::vector<std::string> views = lines(d->ok({"dump", "view"}), "view ");
    ASSERT_EQ(views.size(), 1u);
    auto v = fields(views[0]);
    EXPECT_EQ(v["tag"], "vw1");
    EXPECT_EQ(v["uuid"], tbs_uuid_text(info.view_uuid));
    EXPECT_EQ(v["path"], info.storage_location);
    EXPECT_EQ(v["host"], sysutl_myhostname());
    EXPECT_EQ(v["host-path"], info.storage_location);
    EXPECT_EQ(v["host-objpath"], std::filesystem::canonical(info.storage_location).string());
    EXPECT_EQ(v["flags"], "1");
    EXPECT_EQ(v["arg"], "0");
    EXPECT_EQ(v["sockaddr"], std::string(32, '0'));
    // The driver offers the view's request channel.
    EXPECT_TRUE(kxagent_testing::exists(d->dir() + "/tavo_lpc/" + tbs_uuid_text(info.view_uuid)));

    std::vector<std::string> sent = log("MKVIEWTAG");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(fields(sent[0])["root"], "1");  // the automatic root's device
    std::vector<uint8_t> rec = record_of(sent[0]);
    ASSERT_EQ(rec.size(), 108u);
    EXPECT_EQ(word(rec, 4), 3u);    // the tag's length
    EXPECT_EQ(word(rec, 8), 4u);    // and its buffer
    EXPECT_EQ(word(rec, 104), 1u);  // "windows view"
    tbs_uuid_t sent_uuid = tavo_wire_get_uuid(rec.data() + 60);
    EXPECT_TRUE(tbs_uuid_eq(&sent_uuid, &info.view_uuid));

    // The driver refuses a second view of the tag; unregistering gives its status unmapped.
    EXPECT_EQ(ioctl.register_view(), 1067);
    EXPECT_EQ(ioctl.unregister_view(), 0);
    EXPECT_EQ(lines(d->ok({"dump", "view"}), "view ").size(), 0u);
    EXPECT_EQ(ioctl.unregister_view(), 1072);
    for (const std::string& line : log("RMVIEWTAG")) EXPECT_EQ(fields(line)["arg"], "2");
}

TEST_F(TavoCmd, CaseSensitiveModeSetsTheArgument) {
    ASSERT_EQ(ntregy_set_tavo_param(NTREGY_TAVO_CIFLAG, reinterpret_cast<const void*>(uintptr_t{0}), nullptr), 0);
    KXAgent_TAVO_Ioctl ioctl(info);
    EXPECT_EQ(ioctl.register_view(), 0);
    EXPECT_EQ(fields(log("MKVIEWTAG").at(0))["arg"], "2");
    EXPECT_EQ(ioctl.inval_view(), 0);
    EXPECT_EQ(fields(lines(d->ok({"dump", "inval"}), "inval ").at(0))["arg"], "2");
}

TEST_F(TavoCmd, MountTwiceGivesZeroThenAlreadyMounted) {
    KXAgent_TAVO_Ioctl ioctl(info);
    ASSERT_EQ(ioctl.register_view(), 0);
    tbs_oid_t replica = make_oid(), family = make_oid();
    EXPECT_EQ(ioctl.mount_vob("/vobs/src", "/net/vobstore/src.vbs", replica, family), 0);
    EXPECT_EQ(ioctl.mount_vob("/vobs/src", "/net/vobstore/src.vbs", replica, family), KXA_ST_ALREADY_MOUNTED);

    std::vector<std::string> mounts = lines(d->ok({"dump", "mount"}), "mount ");
    ASSERT_EQ(mounts.size(), 1u);
    auto m = fields(mounts[0]);
    EXPECT_EQ(m["view"], "vw1");
    EXPECT_EQ(m["vob"], "/vobs/src");
    EXPECT_EQ(m["replica"], tbs_oid_text(replica));
    EXPECT_EQ(m["family"], tbs_oid_text(family));
    EXPECT_EQ(m["storage"], "/net/vobstore/src.vbs");
    EXPECT_EQ(m["cltxt"], info.cltxt_cache_dir);
    EXPECT_EQ(m["host"], sysutl_myhostname());

    std::vector<std::string> sent = log("MOUNT");
    ASSERT_EQ(sent.size(), 2u);
    auto f = fields(sent[0]);
    EXPECT_EQ(f["pn1"], "vw1");
    EXPECT_EQ(f["pn2"], "vw1");
    EXPECT_EQ(f["arg"], "0");
    std::vector<uint8_t> rec = record_of(sent[0]);
    ASSERT_EQ(rec.size(), 248u);
    EXPECT_EQ(word(rec, 0), 16252940u);
    EXPECT_EQ(word(rec, 4), 1u);
    EXPECT_EQ(word(rec, 32), 0u);
    EXPECT_EQ(word(rec, 88), 3000u);
    EXPECT_EQ(word(rec, 92), 1u);
    for (size_t i = 96; i < 124; ++i) EXPECT_EQ(rec[i], 0) << i;
    for (size_t i = 140; i < 248; ++i) EXPECT_EQ(rec[i], 0) << i;
    tbs_oid_t sent_family = tavo_wire_get_oid(rec.data() + 72);
    EXPECT_TRUE(tbs_oid_eq(&sent_family, &family));
}

TEST_F(TavoCmd, UnmountingAnUnknownVobGivesNotMounted) {
    KXAgent_TAVO_Ioctl ioctl(info);
    ASSERT_EQ(ioctl.register_view(), 0);
    tbs_oid_t replica = make_oid();
    tbs_status_t raw = 0;
    EXPECT_EQ(ioctl.umount_vob("/vobs/none", replica, &raw), KXA_ST_NOT_MOUNTED);
    EXPECT_EQ(raw, 1072);

    ASSERT_EQ(ioctl.mount_vob("/vobs/a", "/s/a", replica, make_oid()), 0);
    EXPECT_EQ(ioctl.umount_vob("/vobs/a", replica, &raw), 0);
    EXPECT_EQ(raw, 0);
    EXPECT_EQ(ioctl.umount_vob("/vobs/a", replica, nullptr), KXA_ST_NOT_MOUNTED);
    EXPECT_EQ(lines(d->ok({"dump", "mount"}), "mount ").size(), 0u);
}

TEST_F(TavoCmd, InvalidationKindsLandInTheJournal) {
    KXAgent_TAVO_Ioctl ioctl(info);
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_uuid_gen(&vob), 0);
    tbs_oid_t oid = make_oid();
    struct {
        int code;
        const char* kind;
    } table[] = {{14, "5"},  {17, "5"},  {27, "5"},  {32, "5"}, {66, "5"}, {124, "7"},
                 {130, "7"}, {126, "6"}, {131, "6"}, {0, "2"},  {10, "2"}, {200, "2"}};
    for (const auto& t : table) EXPECT_EQ(ioctl.inval_obj(vob, oid, t.code), 0) << t.code;
    EXPECT_EQ(ioctl.inval_name(vob, oid, "file.c"), 0);
    EXPECT_EQ(ioctl.inval_view(), 0);

    std::vector<std::string> journal = lines(d->ok({"dump", "inval"}), "inval ");
    ASSERT_EQ(journal.size(), std::size(table) + 2);
    for (size_t i = 0; i < std::size(table); ++i) {
        auto f = fields(journal[i]);
        EXPECT_EQ(f["kind"], table[i].kind) << table[i].code;
        EXPECT_EQ(f["replica"], tbs_uuid_text(vob));
        EXPECT_EQ(f["oid"], tbs_oid_text(oid));
        EXPECT_EQ(f["dir"], "/view/auto/vw1");
        EXPECT_EQ(f["objdir"], "/view/auto/vw1");
        EXPECT_EQ(f["root"], "1");
    }
    auto name = fields(journal[std::size(table)]);
    EXPECT_EQ(name["kind"], "1");
    EXPECT_EQ(name["name"], "file.c");
    auto view = fields(journal.back());
    EXPECT_EQ(view["kind"], "3");
    EXPECT_EQ(view["replica"], tbs_uuid_text(TBS_UUID_NULL));
    EXPECT_EQ(view["oid"], tbs_oid_text(TBS_OID_NULL));
    EXPECT_EQ(view["name"], "");
    std::vector<uint8_t> rec = record_of(log("IOINVAL").back());
    ASSERT_EQ(rec.size(), 52u);
    EXPECT_EQ(word(rec, 0), 5u);
}

// An object and a name of one element go to the driver back to back; each
// reply is checked for its own command.
TEST_F(TavoCmd, AnObjectAndItsNameAreInvalidatedBackToBack) {
    KXAgent_TAVO_Ioctl ioctl(info);
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_uuid_gen(&vob), 0);
    tbs_oid_t oid = make_oid(), dir = make_oid();
    struct {
        const char* fault;  // of the next command: its kind, value and count
        const char* value;
        const char* count;
        const char* name;
        tbs_status_t obj;
        tbs_status_t named;
    } table[] = {
        {nullptr, nullptr, nullptr, "a.c", 0, 0},
        {"status", "1002", "1", "b.c", 1002, 0},  // the first command's status is its own
        {"errno", "EINTR", "1", "c.c", 0, 0},     // sent again, after the second
        {"errno", "EACCES", "2", "d.c", 1063, 1063},
    };
    for (const auto& t : table) {
        if (t.fault != nullptr) d->ok({"fault", "IOINVAL", t.fault, t.value, t.count});
        tbs_status_t obj = -1, named = -1;
        ioctl.send_inval_obj_and_name(vob, oid, 124, dir, t.name)->finish(&obj, &named);
        EXPECT_EQ(obj, t.obj) << t.name;
        EXPECT_EQ(named, t.named) << t.name;
    }
    // What the driver did, in its order: the faults are not in its journal.
    std::vector<std::string> journal = lines(d->ok({"dump", "inval"}), "inval ");
    ASSERT_EQ(journal.size(), 5u);
    const struct {
        const char* kind;
        const char* name;
    } done[] = {{"7", ""}, {"1", "a.c"}, {"1", "b.c"}, {"1", "c.c"}, {"7", ""}};
    for (size_t i = 0; i < journal.size(); ++i) {
        auto f = fields(journal[i]);
        EXPECT_EQ(f["kind"], done[i].kind) << i;
        EXPECT_EQ(f["name"], done[i].name) << i;
        EXPECT_EQ(f["oid"], tbs_oid_text(f["kind"] == "1" ? dir : oid)) << i;
        EXPECT_EQ(f["dir"], "/view/auto/vw1") << i;
    }
}

// Pairs sent without waiting stay under way across other pairs: the driver
// gets every command in the order sent, and each reply read later is its own
// command's.
TEST_F(TavoCmd, PairsUnderWayAreAnsweredInTheirOrder) {
    KXAgent_TAVO_Ioctl ioctl(info);
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_uuid_gen(&vob), 0);
    const tbs_oid_t oid = make_oid(), dir = make_oid();
    // The first pair's object fails and its name is interrupted once: sent
    // again alone, after the replies of the pairs sent since.
    d->ok({"fault", "IOINVAL", "status", "1002", "1"});
    d->ok({"fault", "IOINVAL", "errno", "EINTR", "1"});
    std::vector<std::unique_ptr<KXAgent_TAVO_Inval_Pair>> pairs;
    for (const char* name : {"a.c", "b.c", "c.c"})
        pairs.push_back(ioctl.send_inval_obj_and_name(vob, oid, 13, dir, name));
    const tbs_status_t expected[][2] = {{1002, 0}, {0, 0}, {0, 0}};
    for (size_t i = 0; i < pairs.size(); ++i) {
        tbs_status_t obj = -1, named = -1;
        pairs[i]->finish(&obj, &named);
        EXPECT_EQ(obj, expected[i][0]) << i;
        EXPECT_EQ(named, expected[i][1]) << i;
        tbs_status_t again_obj = -1, again_named = -1;
        pairs[i]->finish(&again_obj, &again_named);
        EXPECT_EQ(again_obj, obj) << i;
        EXPECT_EQ(again_named, named) << i;
    }
    std::vector<std::string> names;
    for (const std::string& line : lines(d->ok({"dump", "inval"}), "inval ")) names.push_back(fields(line)["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"", "b.c", "", "c.c", "a.c"}));
}

// The statuses of pairs sent as a whole-view update sends them: each
// element's pair goes out with up to 32 before it still under way, whose
// replies are read in their order. The name of element i is its number and
// then 'a' up to size bytes.
struct Window_Result {
    std::vector<tbs_status_t> obj, named;
};

std::string element_name(size_t i, size_t size) {
    std::string name = std::to_string(i) + ".";
    name.resize(size, 'a');
    return name;
}

Window_Result send_like_an_update(KXAgent_TAVO_Ioctl& ioctl, size_t elements, size_t size) {
    tbs_uuid_t vob;
    EXPECT_EQ(tbs_uuid_gen(&vob), 0);
    const tbs_oid_t oid = make_oid(), dir = make_oid();
    Window_Result result;
    std::deque<std::unique_ptr<KXAgent_TAVO_Inval_Pair>> under_way;
    auto finish_first = [&] {
        tbs_status_t obj = -1, named = -1;
        under_way.front()->finish(&obj, &named);
        under_way.pop_front();
        result.obj.push_back(obj);
        result.named.push_back(named);
    };
    for (size_t i = 0; i < elements; ++i) {
        under_way.push_back(ioctl.send_inval_obj_and_name(vob, oid, 13, dir, element_name(i, size).c_str()));
        if (under_way.size() > 32) finish_first();
    }
    while (!under_way.empty()) finish_first();
    return result;
}

// An update's invalidations with names as long as the driver takes, 40
// elements of them: the commands under way and the driver's replies to them
// (each as large as its command) never fill the sockets between the agent
// and the driver, where both would wait to send for good. Every pair is
// answered and reaches the driver's journal; with the buffers of both ends
// at their minimum, a command larger than the connection can carry fails
// alone with a status.
TEST_F(TavoCmd, AnUpdatesLongNamesUnderWayAreAllAnswered) {
    const struct {
        size_t size;
        bool small;  // both ends' socket buffers at their minimum
        bool fits;
    } cases[] = {
        {8000, false, true}, {16000, false, true}, {65536, false, true},
        {1000, true, true},  {8000, true, false},  {65536, true, false},
    };
    const std::string device = d->dir() + "/tavo_rspecdev";
    size_t journal = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.small ? " small buffers" : " default buffers"));
        KXAgent_TAVO_Ioctl ioctl(info);
        if (c.small) {
            // The connections the next commands take, kept by the process since the last.
            tbs_uuid_t vob;
            ASSERT_EQ(tbs_uuid_gen(&vob), 0);
            ASSERT_EQ(ioctl.inval_obj(vob, make_oid(), 13), 0);
            ++journal;
            ASSERT_GT(shrink_device_connections_for_test(device), 0);
            ASSERT_GT(shrink_driver_connections_for_test(d->pid(), device), 0);
        }
        constexpr size_t elements = 40;
        auto update = std::async(std::launch::async, [&] { return send_like_an_update(ioctl, elements, c.size); });
        // A watchdog, not a measure: a hang would last for ever. Killing the
        // driver ends the commands waiting on it.
        if (update.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            d->kill_now();
            update.wait();
            ASSERT_TRUE(d->restart());
            ADD_FAILURE() << "the agent and the driver both wait to send";
            return;
        }
        const Window_Result r = update.get();
        ASSERT_EQ(r.obj.size(), elements);
        for (size_t i = 0; i < elements; ++i) {
            EXPECT_EQ(r.obj[i], 0) << i;
            EXPECT_EQ(r.named[i], c.fits ? 0 : TBS_ST_ERR) << i;
        }
        const std::vector<std::string> done = lines(d->ok({"dump", "inval"}), "inval ");
        ASSERT_EQ(done.size(), journal + (c.fits ? 2 : 1) * elements);
        for (size_t i = 0, named = 0; c.fits && i < elements; ++i, named += 2)
            EXPECT_EQ(fields(done[journal + named + 1])["name"], element_name(i, c.size)) << i;
        journal = done.size();
    }
}

// The driver stops reading while an update's long names are under way, and
// goes on later; or it dies. The update waits for the driver in the first
// case only, and every pair ends with a status.
TEST_F(TavoCmd, AnUpdatesWindowOutlivesADriverThatStallsOrDies) {
    for (const bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "dies" : "stalls");
        KXAgent_TAVO_Ioctl ioctl(info);
        ASSERT_EQ(kill(d->pid(), SIGSTOP), 0);
        int stopped = 0;
        ASSERT_EQ(waitpid(d->pid(), &stopped, WUNTRACED), d->pid());
        ASSERT_TRUE(WIFSTOPPED(stopped));
        auto update = std::async(std::launch::async, [&] { return send_like_an_update(ioctl, 40, 16000); });
        // Let the update fill what it may; it ends only once the driver goes on or dies.
        EXPECT_EQ(update.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        if (dies)
            d->kill_now();
        else
            ASSERT_EQ(kill(d->pid(), SIGCONT), 0);
        if (update.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            d->kill_now();  // ends the commands waiting on it
            update.wait();
            ASSERT_TRUE(d->restart());
            ADD_FAILURE() << "the update hangs";
            return;
        }
        const Window_Result r = update.get();
        ASSERT_EQ(r.obj.size(), 40u);
        for (size_t i = 0; i < r.obj.size(); ++i) {
            if (dies) {
                EXPECT_NE(r.obj[i], 0) << i;
                EXPECT_NE(r.named[i], 0) << i;
            } else {
                EXPECT_EQ(r.obj[i], 0) << i;
                EXPECT_EQ(r.named[i], 0) << i;
            }
        }
        if (dies) {
            ASSERT_TRUE(d->restart());
        }
    }
}

// Whether the automatic root's device handle is open: some reference to it
// is still out.
bool device_handle_open() {
    tbs_status_t status = 0;
    tavo_handle_t* handle = tavo_view_root_open_type(AUVWROOT, &status);
    if (handle == nullptr) return false;
    tavo_view_root_close_type(AUVWROOT, handle);
    return handle->fhandle != INVALID_HANDLE_VALUE;
}

// A pair under way when a raise is posted, ended by its destructor while an
// exception unwinds, or at the end of its scope: the destructor reads the
// replies and closes the device handle, and delivers nothing; the raise
// comes back at the thread's next delivery point, after the exception. The
// state the raise skips over is plain data.
KXAgent_TAVO_Ioctl* g_ioctl;
bool g_caught;

void pair_ended_by_an_exception() {
    try {
        tbs_uuid_t vob{};
        std::unique_ptr<KXAgent_TAVO_Inval_Pair> pair =
            g_ioctl->send_inval_obj_and_name(vob, make_oid(), 13, make_oid(), "u.c");
        tvthread_set_raise_status_all(9);
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
        g_caught = true;
    }
}

void pair_ended_by_its_scope() {
    {
        tbs_uuid_t vob{};
        std::unique_ptr<KXAgent_TAVO_Inval_Pair> pair =
            g_ioctl->send_inval_obj_and_name(vob, make_oid(), 13, make_oid(), "s.c");
        tvthread_set_raise_status_all(9);
    }
    g_caught = true;
}

TEST_F(TavoCmd, APairEndedByItsDestructorDeliversNoRaise) {
    pfm_init();
    KXAgent_TAVO_Ioctl ioctl(info);
    g_ioctl = &ioctl;
    for (void (*end)() : {pair_ended_by_an_exception, pair_ended_by_its_scope}) {
        static void (*run)();
        run = end;
        g_caught = false;
        cl_rec rec{};
        if (int st = PFM_CLEANUP_START(&rec, 0)) {
            EXPECT_EQ(st, 9);
            pfm_cleanup_reset(&rec);
        } else {
            run();
            EXPECT_EQ(pfm_inhibit_count(), 0);
            pfm_test_raise(nullptr);
            ADD_FAILURE() << "the raise was lost";
        }
        pfm_cleanup_rls(&rec);
        EXPECT_TRUE(g_caught) << "the raise came back from the pair's destructor";
        EXPECT_FALSE(device_handle_open()) << "the pair kept its reference to the device handle";
    }
    // Both pairs reached the driver whole.
    std::vector<std::string> names;
    for (const std::string& line : lines(d->ok({"dump", "inval"}), "inval ")) names.push_back(fields(line)["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"", "u.c", "", "s.c"}));
}

// The process keeps its connection to the driver between commands: a driver
// that stopped or died and started again still gets the next command.
TEST_F(TavoCmd, CommandsReachADriverThatStartedAgain) {
    KXAgent_TAVO_Ioctl ioctl(info);
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_uuid_gen(&vob), 0);
    const tbs_oid_t oid = make_oid();
    EXPECT_EQ(ioctl.inval_obj(vob, oid, 13), 0);
    ASSERT_TRUE(d->restart());
    EXPECT_EQ(ioctl.inval_obj(vob, oid, 13), 0);
    EXPECT_EQ(lines(d->ok({"dump", "inval"}), "inval ").size(), 1u);

    d->kill_now();
    EXPECT_EQ(ioctl.inval_obj(vob, oid, 13), 1003);
    ASSERT_TRUE(d->restart());
    tbs_status_t obj = -1, named = -1;
    ioctl.send_inval_obj_and_name(vob, oid, 13, oid, "x.c")->finish(&obj, &named);
    EXPECT_EQ(obj, 0);
    EXPECT_EQ(named, 0);
    EXPECT_EQ(lines(d->ok({"dump", "inval"}), "inval ").size(), 2u);
}

TEST_F(TavoCmd, ASeededXstatComesBackWhole) {
    std::string path = info.storage_location + "/f.c";
    tbs_oid_t obj = make_oid(), elem = make_oid();
    tbs_uuid_t replica;
    ASSERT_EQ(tbs_uuid_gen(&replica), 0);
    d->ok({"xstat-seed", path, "type=1", "mode=0640", "nlink=3", "size=5000000000", "ino=12", "mtype=6",
           "obj=" + tbs_oid_text(obj), "elem=" + tbs_oid_text(elem), "replica=" + tbs_uuid_text(replica)});
    KXAgent_TAVO_Ioctl ioctl(info);
    view_vstat_t vstat{};
    tbs_oid_t got_obj{}, got_elem{};
    vob_mtype_t mtype = 0;
    tbs_uuid_t got_replica{};
    ASSERT_EQ(ioctl.get_xstat(path.c_str(), &vstat, &got_obj, &got_elem, &mtype, &got_replica), 0);
    EXPECT_EQ(vstat.fstat.type, 1u);
    EXPECT_EQ(vstat.fstat.mode, 0640u);
    EXPECT_EQ(vstat.fstat.nlink, 3u);
    EXPECT_EQ(vstat.fstat.size, 5000000000LL);
    EXPECT_EQ(vstat.fstat.ino, 12u);
    EXPECT_EQ(memcmp(&vstat.fstat.usid, &CREDUTL_SID_NOBODY, sizeof(credutl_sid_t)), 0);
    EXPECT_EQ(vstat.mtype, 6);
    EXPECT_TRUE(tbs_oid_eq(&vstat.obj_oid, &obj));
    EXPECT_TRUE(tbs_oid_eq(&got_obj, &obj));
    EXPECT_TRUE(tbs_oid_eq(&got_elem, &elem));
    EXPECT_EQ(mtype, 6);
    EXPECT_TRUE(tbs_uuid_eq(&got_replica, &replica));

    // All outputs null: the command is still sent.
    EXPECT_EQ(ioctl.get_xstat(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ioctl.get_xstat_nofollow(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> sent = log("XSTAT");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(fields(sent[0])["arg"], "0");
    EXPECT_EQ(fields(sent[2])["arg"], "1");
    EXPECT_EQ(fields(sent[0])["pn1"], path);
    EXPECT_EQ(record_of(sent[0]).size(), 88u);

    // A path the driver does not know leaves the outputs alone.
    view_vstat_t untouched{};
    untouched.fstat.ino = 99;
    EXPECT_EQ(ioctl.get_xstat((info.storage_location + "/none").c_str(), &untouched, nullptr), 1052);
    EXPECT_EQ(untouched.fstat.ino, 99u);
}

TEST_F(TavoCmd, InterruptedCommandsAreSentAgainUntilTheyGoThrough) {
    d->ok({"fault", "MKVIEWTAG", "errno", "EINTR", "3"});
    KXAgent_TAVO_Ioctl ioctl(info);
    EXPECT_EQ(ioctl.register_view(), 0);
    std::vector<std::string> sent = log("MKVIEWTAG");
    ASSERT_EQ(sent.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fields(sent[i])["syserr"], "4");
    EXPECT_EQ(fields(sent[3])["syserr"], "0");
    EXPECT_EQ(lines(d->ok({"dump", "view"}), "view ").size(), 1u);
}

TEST_F(TavoCmd, SystemErrorsBecomeStatuses) {
    KXAgent_TAVO_Ioctl ioctl(info);
    d->ok({"fault", "MKVIEWTAG", "errno", "EACCES"});
    d->ok({"fault", "IOINVAL", "errno", "EACCES"});
    d->ok({"fault", "MOUNT", "errno", "EACCES"});
    EXPECT_EQ(ioctl.register_view(), 1063);
    EXPECT_EQ(ioctl.inval_view(), 1063);
    EXPECT_EQ(ioctl.mount_vob("/v", "/s", make_oid(), make_oid()), KXA_ST_FAILURE);
    d->ok({"fault", "*", "errno", "ENOENT"});
    EXPECT_EQ(ioctl.mount_vob("/v", "/s", make_oid(), make_oid()), KXA_ST_NOT_FOUND);
    d->ok({"fault", "*", "status", "1002"});
    tbs_status_t raw;
    EXPECT_EQ(ioctl.umount_vob("/v", make_oid(), &raw), KXA_ST_NOT_FOUND);
    EXPECT_EQ(raw, 1002);
}

TEST_F(TavoCmd, PathsThatCannotBeMadeAbsoluteStopTheCommand) {
    info.storage_location = "/" + std::string(1100, 's');
    KXAgent_TAVO_Ioctl ioctl(info);
    EXPECT_EQ(ioctl.register_view(), tbs_errno2status(ENAMETOOLONG));
    EXPECT_EQ(ioctl.get_xstat(info.storage_location.c_str(), nullptr, nullptr), tbs_errno2status(ENAMETOOLONG));
    info.storage_location = storage_root / "stg";
    info.cltxt_cache_dir = "/" + std::string(1100, 'c');
    KXAgent_TAVO_Ioctl other(info);
    EXPECT_EQ(other.mount_vob("/v", "/s", make_oid(), make_oid()), KXA_ST_FAILURE);
    EXPECT_EQ(lines(d->ok({"dump", "log"}), "log ").size(), 0u);
}

TEST_F(TavoCmd, TextQueriesOfBothRootTypes) {
    std::string text;
    EXPECT_EQ(kxagent_tavo_get_viewtag_dir(AUVWROOT, text), 0);
    EXPECT_EQ(text, "/view/auto");
    EXPECT_EQ(kxagent_tavo_get_viewtag_dir(DYVWROOT, text), 0);
    EXPECT_EQ(text, "/view");
    d->ok({"set-suffix", "1", "#@"});
    EXPECT_EQ(kxagent_tavo_get_vxsuffix(AUVWROOT, text), 0);
    EXPECT_EQ(text, "#@");
    EXPECT_EQ(fields(log("GET_VIEWTAG_DIR").at(0))["root"], "1");

    d->ok({"fault", "GET_VXSUFFIX", "errno", "EINTR", "2"});
    text.clear();
    EXPECT_EQ(kxagent_tavo_get_vxsuffix(DYVWROOT, text), 0);
    EXPECT_EQ(text, "@@");

    d->ok({"fault", "GET_VIEWTAG_DIR", "errno", "EIO"});
    text = "unset";
    EXPECT_EQ(kxagent_tavo_get_viewtag_dir(DYVWROOT, text), TAVO_ST_CALL_FAILED);
    EXPECT_EQ(text, "unset");
    EXPECT_EQ(kxagent_tavo_get_viewtag_dir(2, text), 1001);

    d->ok({"device", "1", "off"});
    EXPECT_EQ(kxagent_tavo_get_viewtag_dir(AUVWROOT, text), 1001);
}

TEST_F(TavoCmd, WithoutTheDriverEveryCommandSaysSo) {
    d.reset();  // no driver serves the directory any more
    tavod_harness::device_dir empty;
    KXAgent_TAVO_Ioctl ioctl(info);
    EXPECT_EQ(ioctl.register_view(), 1003);
    EXPECT_EQ(ioctl.unregister_view(), 1003);
    EXPECT_EQ(ioctl.inval_view(), 1003);
    EXPECT_EQ(ioctl.inval_obj(TBS_UUID_NULL, TBS_OID_NULL, 66), 1003);
    EXPECT_EQ(ioctl.get_xstat(info.storage_location.c_str(), nullptr, nullptr), 1003);
    EXPECT_EQ(ioctl.mount_vob("/v", "/s", make_oid(), make_oid()), KXA_ST_FAILURE);
    tbs_status_t raw = 0;
    EXPECT_EQ(ioctl.umount_vob("/v", make_oid(), &raw), KXA_ST_FAILURE);
    EXPECT_EQ(raw, 1003);
    std::string text = "unset";
    EXPECT_EQ(kxagent_tavo_get_viewtag_dir(AUVWROOT, text), 1001);
    EXPECT_EQ(kxagent_tavo_get_vxsuffix(DYVWROOT, text), 1001);
    EXPECT_EQ(text, "unset");
}

// A driver request handler with a socket transport, for the cases the
// channel handler never gives.
struct SocketHandler : KXAgent_TAVO_Socket_Owner {
    sockaddr_storage address{};
    const sockaddr* get_socket_address() override { return reinterpret_cast<const sockaddr*>(&address); }
    void trace_sockaddr(const uint8_t*) override {}
};

SocketHandler* g_socket_handler = nullptr;
KXAgent_TAVO_Socket_Owner* socket_handler_proc(bool) { return g_socket_handler; }
KXAgent_TAVO_Socket_Owner* no_handler_proc(bool) { return nullptr; }

TEST_F(TavoCmd, TheHandlersSocketAddressDecidesTheRegistration) {
    SocketHandler ipv4;
    auto* in = reinterpret_cast<sockaddr_in*>(&ipv4.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(0x1234);
    in->sin_addr.s_addr = htonl(0x7f000001);
    SocketHandler ipv6;
    ipv6.address.ss_family = AF_INET6;
    struct {
        const char* what;
        kxa_tavo_handler_proc_t proc;
        SocketHandler* handler;
        tbs_status_t status;
    } cases[] = {
        {"no handler", no_handler_proc, nullptr, TBS_ST_ENOMEM},
        {"IPv6 address", socket_handler_proc, &ipv6, TBS_ST_EPFNOSUPPORT},
        {"IPv4 address", socket_handler_proc, &ipv4, TBS_ST_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_socket_handler = c.handler;
        kxa_tavo_handler_proc_t previous = kxa_tavo_handler_install(c.proc);
        KXAgent_TAVO_Ioctl ioctl(info);
        EXPECT_EQ(ioctl.register_view(), c.status);
        kxa_tavo_handler_install(previous);
        if (c.status != TBS_ST_OK) {
            EXPECT_TRUE(log("MKVIEWTAG").empty());  // refused before anything was sent
            continue;
        }
        auto v = fields(lines(d->ok({"dump", "view"}), "view ").at(0));
        EXPECT_EQ(v["sockaddr"], tavod_text::hex(reinterpret_cast<const uint8_t*>(in), 16));
    }
}

// A stand-in with the view object's accessors.
struct FakeView {
    std::string get_server_tag() const { return "fake"; }
    std::string get_storage_location() const { return "/stg/fake"; }
    std::string get_cltxt_cache_dir() const { return "/cache/fake"; }
    std::string get_view_uuid() const { return "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9"; }
};

TEST_F(TavoCmd, AViewHandsItsValuesToTheCommands) {
    FakeView view;
    KXAgent_TAVO_Ioctl ioctl(&view);
    EXPECT_EQ(ioctl.register_view(), 0);
    auto v = fields(lines(d->ok({"dump", "view"}), "view ").at(0));
    EXPECT_EQ(v["tag"], "fake");
    EXPECT_EQ(v["path"], "/stg/fake");
    EXPECT_EQ(v["uuid"], "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9");
}

}  // namespace
