// What a server's reply may make the agent hold, for every command of the
// remote client and each part of its reply: a part whose length passes the
// bound of its kind, a part whose head never ends, empty lines that never
// end, a line that never ends, bytes that go on after the reply's end; and
// the lists and texts a command gathers from many parts. Each fails the
// request (after a whole reply, ends it) with the reply held in bounded
// memory and the transfer stopped within a bound, which is checked by what
// the command held and took, not by the process's size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/qclient/qclient_configspec.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_reply.h"

using orvel_testing::Fake_Reply;
using orvel_testing::Fake_Reply_Builder;
using orvel_testing::fake_xdr;
using qclient_testing::Command_Kind;
using qclient_testing::every_command;
using qclient_testing::Remote_Test;
using qclient_testing::scope_record;
using qclient_testing::test_uuid;

namespace {

// The server gives up on a reply that goes on after this much of it: far
// more than any row lets the client take.
constexpr size_t k_server_gives_up = 1 << 20;
// The most a command may hold of such a reply: a head, and the block that
// took it past its bound.
constexpr size_t k_held_max = QCLIENT_HEAD_MAX + (64 << 10);
// The most it may take before it stops the transfer: that, what it drops
// after the failure, and the library's blocks under way.
constexpr uint64_t k_taken_max = QCLIENT_HEAD_MAX + QCLIENT_AFTER_END_MAX + (128 << 10);

// The bound of each kind of part, as the remote client documents it; the
// cleartext's data goes to its file and has none (-1).
int64_t bound_of(const std::string& part) {
    if (part == "SyncElemData") return -1;
    for (const char* rules : {"CspecElementRules", "CspecTeskElementRules", "CspecLoadRules"})
        if (part == rules) return QCLIENT_RULES_PART_MAX;
    for (const char* record : {"Xdr_ObjScope", "Xdr_ObjMetadata", "Xdr_ElemMetadata", "XdrDirectoryEntry",
                               "CspecFrzLoadScopes", "ScopeFetchBegin", "SyncElemInfo"})
        if (part == record) return QCLIENT_RECORD_PART_MAX;
    return QCLIENT_PART_MAX;
}

const std::string k_boundary = "--orvel-fake-boundary\r\n";

// A reply that begins with start and then repeats repeat until the server
// gives up.
struct Going_On {
    std::string start;
    std::string repeat;
};

struct Ran {
    tbs_status_t transport = -1;
    int32_t code = 0;
    std::string message;
    size_t held = 0;
    uint64_t taken = 0;
};

class ReplyBounds : public Remote_Test {
protected:
    void SetUp() override {
        start_server();
        ASSERT_EQ(0, login());
    }

    Ran run(const Command_Kind& command, const Going_On& reply) {
        Fake_Reply start;
        start.body = reply.start;
        server_->script_reply(command.call, start, reply.repeat, k_server_gives_up);
        std::unique_ptr<QClient_Abstract_Cmd> cmd = command.make();
        Ran ran;
        ran.transport = cmd->run();
        tbs_status_t server_status = 0;
        cmd->check_rpc_status(nullptr, ran.message, &server_status);
        ran.code = cmd->get_status().code;
        ran.held = cmd->get_reply_high_water();
        ran.taken = cmd->get_reply_bytes_taken();
        return ran;
    }

    kxagent_testing::TempDir dir_;
};

// Each part of each command's reply declares one byte more than its kind's
// bound and never ends: the request fails at the part's headers, before any
// of its body is held, and the transfer stops. The cleartext's data part is
// no part held: it goes to the file as it comes, the reply held no larger.
TEST_F(ReplyBounds, APartLongerThanItsKindIsRefusedAtItsHeaders) {
    for (const Command_Kind& command : every_command(dir_.path())) {
        std::vector<std::string> parts = command.parts;
        parts.push_back("Unread");
        for (const std::string& part : parts) {
            const std::string where = command.name + ", part " + part;
            const int64_t bound = bound_of(part);
            const uint64_t declared = bound < 0 ? uint64_t{1} << 40 : static_cast<uint64_t>(bound) + 1;
            const Ran ran = run(
                command, Going_On{Fake_Reply_Builder().part_head(part, {}, declared).text(), std::string(4096, 'b')});
            EXPECT_LE(ran.held, k_held_max) << where;
            if (bound < 0) {
                struct stat st {};
                EXPECT_EQ(0, stat((dir_.path() + "/out").c_str(), &st)) << where;
                EXPECT_GE(uint64_t(st.st_size), k_server_gives_up - 4096) << where;
                EXPECT_EQ(QCLIENT_ST_INCOMPLETE, ran.transport) << where;
                continue;
            }
            EXPECT_EQ(QCLIENT_ST_INCOMPLETE, ran.transport) << where;
            EXPECT_LE(ran.taken, k_taken_max) << where;
            const std::string said = "The reply's part \"" + part + "\" of " + std::to_string(declared) +
                                     " bytes is larger than the " + std::to_string(bound) +
                                     " bytes the agent holds of it.\n";
            EXPECT_NE(std::string::npos, ran.message.find(said)) << where << ": " << ran.message;
        }
    }
}

// A reply without a length in it: a part whose header lines never end,
// empty lines that never end, a header line that never ends. Each fails
// the request within the bound of a part's head; bytes that go on after a
// whole reply are not read, and the reply stands.
TEST_F(ReplyBounds, AReplyThatNeverEndsIsNotReadForEver) {
    const std::string spec = Fake_Reply_Builder().text();
    const std::string head_past = "A part's head in the reply runs past the " + std::to_string(QCLIENT_HEAD_MAX) +
                                  " bytes the agent holds of it.\n";
    const struct {
        const char* what;
        std::string start;
        std::string repeat;
        std::string said;
    } cases[] = {
        {"header lines", spec + k_boundary + "Content-ID: Status\r\n", "X-More: more\r\n", head_past},
        {"empty lines", spec, "\r\n", head_past},
        {"a header line", spec + k_boundary + "Content-ID: Status\r\nX-Long: ", "v",
         "The reply holds a part that cannot be read.\n"},
    };
    for (const Command_Kind& command : every_command(dir_.path())) {
        for (const auto& c : cases) {
            const std::string where = command.name + ", " + c.what;
            const Ran ran = run(command, Going_On{c.start, c.repeat});
            EXPECT_EQ(QCLIENT_ST_INCOMPLETE, ran.transport) << where;
            EXPECT_NE(std::string::npos, ran.message.find(c.said)) << where << ": " << ran.message;
            EXPECT_LE(ran.held, k_held_max) << where;
            EXPECT_LE(ran.taken, k_taken_max) << where;
        }
        const std::string whole = Fake_Reply_Builder().status(0).finish();
        const Ran ran = run(command, Going_On{whole, "after the end\r\n"});
        EXPECT_EQ(0, ran.transport) << command.name << ": " << ran.message;
        EXPECT_EQ(0, ran.code) << command.name;
        EXPECT_LE(ran.held, k_held_max) << command.name;
        EXPECT_LE(ran.taken, whole.size() + k_taken_max) << command.name;
    }
}

// The reply's HTTP header lines are the library's to hold: a line past its
// 100 KiB, or lines past its 300 KiB in all, fail the transfer (30003)
// before any of the body is read.
TEST_F(ReplyBounds, ReplyHeadersPastTheLibrarysBoundFailTheTransfer) {
    const std::string whole = Fake_Reply_Builder().status(0).finish();
    const orvel_testing::Fake_Headers one_long = {{"X-Long", std::string(200 << 10, 'h')}};
    const orvel_testing::Fake_Headers many = [] {
        orvel_testing::Fake_Headers lines;
        for (int i = 0; i < 5; ++i) lines.emplace_back("X-Many-" + std::to_string(i), std::string(90 << 10, 'h'));
        return lines;
    }();
    for (const Command_Kind& command : every_command(dir_.path())) {
        for (const orvel_testing::Fake_Headers* headers : {&one_long, &many}) {
            const std::string where = command.name + (headers == &many ? ", many lines" : ", one line");
            server_->script_reply(command.call, Fake_Reply{200, whole, Fake_Reply_Builder().content_type(), *headers});
            std::unique_ptr<QClient_Abstract_Cmd> cmd = command.make();
            EXPECT_EQ(QCLIENT_ST_LIBRARY, cmd->run()) << where;
            EXPECT_NE(std::string::npos, cmd->get_status().message.find("Error executing request"))
                << where << ": " << cmd->get_status().message;
            EXPECT_EQ(0u, cmd->get_reply_bytes_taken()) << where;
        }
    }
}

// The lists and texts a command gathers from many parts, each part within
// its bound: the config spec's frozen scopes and a kind of its rules, the
// VOB tags of the load rules set. Up to the bound they are taken whole; the
// part that takes them past it fails the reply where it stands, holding no
// more.
TEST(ReplyListBounds, WhatACommandGathersFromManyPartsHasABound) {
    const tbs_uuid_t view = test_uuid(1);
    auto many = [](size_t count, const std::string& id, const orvel_testing::Fake_Headers& headers,
                   const std::string& body) {
        Fake_Reply_Builder one;
        one.take();
        const std::string part = one.part(id, headers, body).take();
        Fake_Reply_Builder reply;
        std::string parts;
        parts.reserve(part.size() * count);
        for (size_t i = 0; i < count; ++i) parts += part;
        return reply.raw(parts).status(0).finish();
    };
    const size_t half = QCLIENT_RULES_PART_MAX / 2;
    const std::string rules = Fake_Reply_Builder()
                                  .part("CspecElementRules", {}, std::string(half, 'r'))
                                  .part("CspecElementRules", {}, std::string(QCLIENT_RULES_PART_MAX - half, 'r'))
                                  .part("CspecElementRules", {}, "r")
                                  .status(0)
                                  .finish();
    const struct {
        const char* what;
        bool set;
        std::string reply;
        size_t gathered;
        std::string said;
    } cases[] = {
        {"frozen scopes", false,
         many(QCLIENT_LIST_MAX + 1, "CspecFrzLoadScopes", {}, fake_xdr(scope_record(10, "/vobs/src", 3))),
         QCLIENT_LIST_MAX,
         "The reply holds more than the " + std::to_string(QCLIENT_LIST_MAX) +
             " \"CspecFrzLoadScopes\" parts the agent holds.\n"},
        {"rules", false, rules, QCLIENT_RULES_PART_MAX,
         "The reply's \"CspecElementRules\" parts hold more than the " + std::to_string(QCLIENT_RULES_PART_MAX) +
             " bytes the agent holds of them.\n"},
        {"VOB tags", true, many(QCLIENT_LIST_MAX + 1, "LoadRuleVobTag", {{"VobTag", "/vobs/src"}}, ""),
         QCLIENT_LIST_MAX,
         "The reply holds more than the " + std::to_string(QCLIENT_LIST_MAX) +
             " \"LoadRuleVobTag\" parts the agent holds.\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> blocks;
        for (size_t at = 0; at < c.reply.size(); at += 1 << 20)
            blocks.push_back(std::string_view(c.reply).substr(at, 1 << 20));
        std::unique_ptr<QClient_Abstract_Cmd> cmd;
        size_t gathered = 0;
        if (c.set) {
            auto set = std::make_unique<Set_ConfigSpec>(view, std::vector<std::string>{},
                                                        std::vector<std::string>{"load /vobs/src"}, 0);
            EXPECT_EQ(QCLIENT_ST_INCOMPLETE, set->parse_reply_blocks(blocks)) << c.what;
            gathered = set->get_load_rule_vob_tags().size();
            cmd = std::move(set);
        } else {
            auto get = std::make_unique<Get_ConfigSpec>(view, true);
            EXPECT_EQ(QCLIENT_ST_INCOMPLETE, get->parse_reply_blocks(blocks)) << c.what;
            gathered = get->get_frozen_load_scopes().size() + get->get_elem_rules().size();
            cmd = std::move(get);
        }
        EXPECT_EQ(c.gathered, gathered) << c.what;
        EXPECT_EQ(-1, cmd->get_status().code) << c.what;
        EXPECT_NE(std::string::npos, cmd->get_status().message.find(c.said))
            << c.what << ": " << cmd->get_status().message;
    }
}

}  // namespace
