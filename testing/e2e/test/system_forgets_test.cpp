// What readers see after an update that broke: readers list two directories
// and stat their files through the driver while whole-view updates remove a
// file, give another a new version and bring back one removed before. The
// first update of each round breaks at one step of its stream: the stream is
// cut there, or a read of the view database fails there. The next update
// then runs whole; afterwards every name and version a reader sees is the
// one a reader with empty caches sees, nothing older. tavod, the fake remote
// server (the round's files and the updates' streams given to it through
// --reply-dir) and a real kesto_agent, or for the failed reads the
// same agent whose view database reads through a layer that fails one read
// on command (testing/agent/kesto_agent_faults.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/test/e2e_world_util.h"

using e2e_testing::log_line;
using e2e_testing::obj_of;
using e2e_testing::Scoped_Env;
using e2e_testing::Stream;
using e2e_testing::World;

namespace {

constexpr char k_uuid[] = "3c9e5a1f7b2d4e6a8c0f1e2d3c4b5a69";
constexpr char k_tag[] = "forgets_view";
constexpr char k_vob[] = "/proj";
constexpr int k_readers = 3;

const std::vector<std::string> k_dirs{"d0", "d1"};
const std::vector<std::string> k_files{"d0/f0.c", "d0/f1.c", "d0/f2.c", "d1/f0.c", "d1/f1.c", "d1/f2.c"};

class SystemForgets : public ::testing::Test {
protected:
    // The world with the agent program.
    void start(const std::string& program) {
        replies_ = world.harness().path("replies");
        ASSERT_EQ(0, mkdir(replies_.c_str(), 0700));
        world.harness().set_agent_program(program);
        std::string scenario = "vob /proj\n";
        for (const std::string& d : k_dirs) scenario += "dir /proj " + d + "\n";
        for (const std::string& f : k_files) {
            scenario += "file /proj " + f + " " + f + " 0\\n\n";
            present_.insert(f);
        }
        scenario += "elemrules element * /main/LATEST\nscope Automatic /proj\n";
        ASSERT_EQ("", world.start(scenario, k_vob,
                                  {"--reply-dir", replies_, "--shape-call", "Kesto_Torv::syncfetch_rpc", "--block-size",
                                   "256", "--block-pause", "10"}));
        ASSERT_EQ("0", World::status(world.update()));
        gn_ = world.next_gn();
    }

    void TearDown() override {
        EXPECT_EQ("", world.end_view());
        EXPECT_EQ("", world.sanitizer_reports());
    }

    // What a reader sees: each directory's names and each file's version
    // ("-" for none).
    std::map<std::string, std::string> seen() {
        std::map<std::string, std::string> out;
        for (const std::string& d : k_dirs) {
            std::string names;
            for (const std::string& name : world.listed(world.view_path(d))) names += name + " ";
            out[d] = names;
        }
        for (const std::string& f : k_files) {
            const std::string obj = obj_of(world.ctl({"stat", world.view_path(f)}));
            out[f] = obj.empty() ? "-" : obj;
        }
        return out;
    }

    // What the server holds: the same, from the model.
    std::map<std::string, std::string> served() const {
        std::map<std::string, std::string> out;
        for (const std::string& d : k_dirs) {
            std::string names;
            for (const std::string& f : k_files)
                if (present_.count(f) != 0 && f.compare(0, d.size() + 1, d + "/") == 0) names += f.substr(3) + " ";
            out[d] = names;
        }
        for (const std::string& f : k_files) {
            const std::string version = world.version_of(f);
            out[f] = version.empty() ? "-" : version;
        }
        return out;
    }

    // The next round on the server: the round's file leaves the VOB, the one
    // that left in the round before comes back (a new element under the old
    // name), and the file three further on gets a new version. The object
    // removed, as the server held it. False when the server did not take
    // the round.
    bool next_round(int round, orvel_testing::Fake_Object* removed) {
        const std::string& gone = k_files[size_t(round) % k_files.size()];
        const std::string& back = k_files[size_t(round + k_files.size() - 1) % k_files.size()];
        const std::string& changed = k_files[size_t(round + 3) % k_files.size()];
        *removed = *world.model().find(k_vob, gone);
        std::string statements = "remove /proj " + gone + "\n";
        present_.erase(gone);
        if (round > 0) {
            statements += "file /proj " + back + " " + back + " back in round " + std::to_string(round) + "\\n\n";
            present_.insert(back);
        }
        statements += "file /proj " + changed + " " + changed + " round " + std::to_string(round) + "\\n\n";
        // Taken before the server answers this call.
        return world.add_to_server(replies_, statements) &&
               World::status(world.request("<GetConfigSpec version=\"1\" tx-id=\"4\"/>")) == "0";
    }

    // The round's stream: the removed object's unload first, then the
    // objects of the directories the rounds change.
    Stream stream(const std::optional<orvel_testing::Fake_Object>& removed) {
        Stream s(world, gn_++);
        s.begin().scope().vob();
        if (removed) s.unloaded(*removed);
        for (const std::string& d : k_dirs) s.objects(d);
        s.end().status("0");
        return s;
    }

    // An update (the request given) with readers listing and stat-ing
    // meanwhile (none with alone): its response.
    std::string update_while_read(std::string* log = nullptr, bool alone = false,
                                  const std::string& request = "<Update version=\"1\" tx-id=\"3\"/>") {
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < (alone ? 0 : k_readers); ++r) {
            readers.emplace_back([&, r] {
                while (!done) {
                    for (size_t i = 0; i < k_dirs.size() && !done; ++i) {
                        const std::string& d = k_dirs[(i + size_t(r)) % k_dirs.size()];
                        world.ctl({"ls", world.view_path(d)});
                        for (const std::string& f : k_files)
                            if (f.compare(0, d.size() + 1, d + "/") == 0) world.ctl({"stat", world.view_path(f)});
                    }
                }
            });
        }
        const std::string response = world.update(log, request);
        done = true;
        for (std::thread& reader : readers) reader.join();
        return response;
    }

    // After the broken update, an update run whole (the removal again when
    // the broken stream did not deliver it): what the readers see then is
    // what a reader with empty caches sees. False when it is not.
    bool good_update_leaves_nothing_old(const std::optional<orvel_testing::Fake_Object>& undelivered) {
        EXPECT_TRUE(e2e_testing::script_reply(replies_, "syncfetch_rpc", stream(undelivered).text()));
        std::string log;
        const std::string response = update_while_read(&log);
        EXPECT_EQ("0", World::status(response)) << response;
        EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
        return nothing_old();
    }

    // What the readers see is what a reader with empty caches sees (kept in
    // fresh_): the caches and the driver forget the whole view as the agent
    // goes online again. False when it is not.
    bool nothing_old() {
        const std::map<std::string, std::string> cached = seen();
        EXPECT_EQ("0", World::status(world.request("<Disconnect version=\"1\" tx-id=\"10\"/>")));
        EXPECT_EQ("0", World::status(world.request("<Connect version=\"1\" tx-id=\"11\">" +
                                                   world.harness().server_element() + "</Connect>")));
        fresh_ = seen();
        EXPECT_EQ(fresh_, cached);
        return fresh_ == cached;
    }

    World world{k_uuid, k_tag};
    std::string replies_;
    std::set<std::string> present_;
    std::map<std::string, std::string> fresh_;
    // The generation the next stream announces.
    uint32_t gn_ = 0;
};

// The first update of each round is cut after one step of its stream, each
// step in turn: after the next update the readers see what the server holds.
TEST_F(SystemForgets, AStreamCutAtAnyStepLeavesNothingOld) {
    ASSERT_NO_FATAL_FAILURE(start("kesto_agent"));
    int old_rounds = 0;
    int rounds = 0;
    for (size_t cut_after = 0;; ++cut_after) {
        orvel_testing::Fake_Object removed;
        ASSERT_TRUE(next_round(rounds, &removed));
        seen();
        const Stream broken = stream(removed);
        const std::vector<size_t>& ends = broken.step_ends();
        // The last step, the status, ends the stream: there is nothing to cut.
        if (cut_after + 1 >= ends.size()) break;
        SCOPED_TRACE("cut after step " + std::to_string(cut_after) + " of " + std::to_string(ends.size()));
        // Inside the next step: the ones before arrived whole.
        const size_t cut = (ends[cut_after] + ends[cut_after + 1]) / 2;
        ASSERT_TRUE(e2e_testing::script_reply(replies_, "syncfetch_rpc", broken.text(), cut));
        update_while_read();
        // The removal, the vob's first step after its begin, reached the agent
        // only with the steps up to it.
        const bool delivered = cut_after >= 3;
        ++rounds;
        const std::optional<orvel_testing::Fake_Object> again = delivered ? std::nullopt : std::optional(removed);
        if (!good_update_leaves_nothing_old(again)) ++old_rounds;
        EXPECT_EQ(served(), fresh_);
    }
    printf("%d of %d rounds left something old\n", old_rounds, rounds);
}

// The first update of each round fails one read of the view database: the
// next one the update makes after it forgot its k-th element, for each k in
// turn, until the update forgets no more. After the next update the readers see
// what a reader with empty caches sees.
TEST_F(SystemForgets, AFailedReadAtAnyStepLeavesNothingOld) {
    const std::string plan = world.harness().path("plan");
    Scoped_Env faults("ORVEL_FAULT_PLAN", plan);
    ASSERT_NO_FATAL_FAILURE(start("kesto_agent_faults"));
    const auto command = [&](const std::string& text) {
        std::ofstream(plan + ".new") << text << "\n";
        ASSERT_EQ(0, rename((plan + ".new").c_str(), plan.c_str()));
    };
    const auto fired = [&] {
        std::ifstream in(plan + ".fired");
        std::string lines, line;
        while (std::getline(in, line)) lines += line + "\n";
        std::remove((plan + ".fired").c_str());
        return lines;
    };
    int old_rounds = 0;
    int rounds = 0;
    for (int after = 1;; ++after) {
        SCOPED_TRACE("failing the first read after forget " + std::to_string(after));
        ASSERT_LT(after, 40) << "the updates never stopped failing reads";
        orvel_testing::Fake_Object removed;
        ASSERT_TRUE(next_round(rounds, &removed));
        seen();
        ASSERT_TRUE(e2e_testing::script_reply(replies_, "syncfetch_rpc", stream(removed).text()));
        // Alone: a reader's read would bring back the pages the update is
        // to read.
        command("after " + std::to_string(after));
        update_while_read(nullptr, true);
        command("none");
        const std::string failed = fired();
        ++rounds;
        if (!good_update_leaves_nothing_old(std::nullopt)) ++old_rounds;
        if (failed.empty()) break;
        EXPECT_EQ(0u, failed.find("after " + std::to_string(after) + " ")) << failed;
    }
    printf("%d of %d rounds left something old\n", old_rounds, rounds);
    EXPECT_GT(rounds, 8);
}

// Hijacked files that the end of an update with "overwrite" sweeps away
// (the stream leaves their directory out), while readers stat them through
// the driver: the driver is told to forget each name, and afterwards the
// readers see the VOB's versions, as a reader with empty caches does.
TEST_F(SystemForgets, HijacksSweptAtTheEndLeaveNothingOld) {
    ASSERT_NO_FATAL_FAILURE(start("kesto_agent"));
    for (const std::string& f : k_files) {
        if (f.compare(0, 3, "d0/") != 0) continue;
        const std::string response =
            world.request("<Hijack version=\"1\" tx-id=\"5\"><path>/proj/" + f + "</path></Hijack>");
        ASSERT_EQ("0", World::status(response)) << response;
    }
    const std::map<std::string, std::string> hijacked = seen();
    world.invalidations();
    Stream s(world, gn_++);
    s.begin().scope().vob().objects("d1").end().status("0");
    ASSERT_TRUE(e2e_testing::script_reply(replies_, "syncfetch_rpc", s.text()));
    std::string log;
    const std::string response = update_while_read(
        &log, false, "<Update version=\"1\" tx-id=\"3\"><update-flags hijack-treatment=\"overwrite\"/></Update>");
    ASSERT_EQ("0", World::status(response)) << response;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    const std::vector<std::string> told = world.invalidations();
    const std::string d0 = tbs_oid_text(world.model().find(k_vob, "d0")->element_oid);
    for (const std::string& f : k_files) {
        if (f.compare(0, 3, "d0/") != 0) continue;
        const std::string name = " oid=" + d0 + " name=" + f.substr(3) + " ";
        EXPECT_TRUE(std::any_of(told.begin(), told.end(),
                                [&](const std::string& line) { return line.find(name) != std::string::npos; }))
            << f << " " << ::testing::PrintToString(told);
    }
    nothing_old();
    EXPECT_EQ(served(), fresh_);
    EXPECT_NE(hijacked, fresh_);
}

}  // namespace
