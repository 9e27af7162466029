// Replies parsed by the command base as they arrive: the outcome does not
// depend on how the reply is split into blocks, a failure stays with the
// command, and the outcome becomes an agent status.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <stdexcept>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/ks/thread/stg.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/test/qclient_test_util.h"

using qclient_testing::Probe_Cmd;
using qclient_testing::reply_of;
using qclient_testing::test_oid;

namespace {

// Builds one part as it stands on the wire: headers, blank line, body, closing CRLF. The extra
// headers go between Content-ID and Content-Length, so each must bring its own CRLF; a header
// meant to follow the length has to be written out by hand. The length counts the body alone,
// without the CRLF after it.
std::string reply_part(const std::string& id, const std::string& body, const std::string& extra = "") {
    return "Content-ID: " + id + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
           "\r\n";
}

// The message travels as the body of the part, and HasNonOkMsg says whether there is one.
// status_part(1016, "VOB unknown") gives "Status: 1016", "HasNonOkMsg: 1" and a Content-Length of
// 11; status_part(0) gives "HasNonOkMsg: 0" and an empty body.
std::string status_part(int code, const std::string& message = "") {
    return reply_part("Status", message,
                      "Status: " + std::to_string(code) + "\r\nHasNonOkMsg: " + (message.empty() ? "0" : "1") + "\r\n");
}

// A command that reads items, bodies and the status, and fails on request.
class Item_Cmd : public Probe_Cmd {
public:
    // Hands reply_loop a callback that gets the Content-ID of a part. The id is recorded before
    // anything can fail, so a part that breaks the reply is still the last entry in parts. Ids
    // without a branch here, such as "Other" and "Status", are only recorded and count as read.
    tbs_status_t unmarshal_response() override {
        return reply_loop([this](const std::string& id) -> tbs_status_t {
            parts.push_back(id);
            if (id == "Bad") throw QClient_Malformed_Response_Exception();
            if (id == "Fail") return TBS_ST_ERR;
            if (id == "Throw") throw std::runtime_error("not a parse error");
            if (id == "NoMemory") throw std::bad_alloc();
            if (id == "Item") {
                uint32_t value = 0;
                // A value that does not parse leaves the callback here by an exception, so nothing
                // is added to items: "Value: 12x" ends with items empty, "Value: 0x20" with 32.
                unmarshal_item("Value", &value);
                items.push_back(value);
            }
            if (id == "Body") {
                size_t length = 0;
                char* data = nullptr;
                // The buffer comes back owned by the caller. It is expected to be non-null even
                // for a body of length 0, and its bytes are copied with the explicit length before
                // stg_free gives it back, as a body may hold CRLF or any other byte.
                tbs_status_t status = parse_content_with_len(&length, &data);
                if (status != 0) return status;
                EXPECT_NE(nullptr, data);
                bodies.emplace_back(data, length);
                stg_free(data);
            }
            return 0;
        });
    }
    size_t response_size() const { return get_response_size(); }

    std::vector<uint32_t> items;
    std::vector<std::string> bodies;
};

// What one parse left behind, gathered so that two parses of the same bytes can be compared as a
// whole. The transport result tells whether the reply could be read, the code what the server
// answered; a test needs both, since one can be 0 while the other is not.
struct Outcome {
    tbs_status_t transport;
    int32_t code;
    std::string message;
    std::vector<std::string> parts;
    std::vector<uint32_t> items;
    std::vector<std::string> bodies;

    bool operator==(const Outcome& o) const {
        return transport == o.transport && code == o.code && message == o.message && parts == o.parts &&
               items == o.items && bodies == o.bodies;
    }
};

// Uses a new command for each call, because a failure stays with the command that met it. The
// blocks are views, so the text they point into has to outlive the call.
Outcome parse(const std::vector<std::string_view>& blocks) {
    Item_Cmd cmd;
    tbs_status_t transport = cmd.parse_reply_blocks(blocks);
    return Outcome{transport, cmd.get_status().code, cmd.get_status().message, cmd.parts, cmd.items, cmd.bodies};
}

// Prints the transport result, code, message and part ids for a failed comparison. Items and
// bodies are compared but not printed: two descriptions that read the same mean the difference
// lies there.
std::string describe(const Outcome& o) {
    std::string text =
        "transport " + std::to_string(o.transport) + " code " + std::to_string(o.code) + " [" + o.message + "] parts";
    for (const std::string& p : o.parts) text += " " + p;
    return text;
}

// Replies of every kind the split test runs through.
std::vector<std::pair<std::string, std::string>> replies() {
    // The names are the keys by which OutcomesOfTheReplies finds its cases, and "good" has to stay
    // first because that test also takes it by index. The body "xdr\r\nbytes" holds a CRLF to show
    // that bodies are read by length and not by line. The malformed statuses leave out the
    // HasNonOkMsg line that status_part writes. The cut at 120 bytes has to fall after the "Body"
    // part and before the status is complete.
    return {
        {"good", reply_of({reply_part("Item", "", "Value: 0x20\r\n"), reply_part("Body", "xdr\r\nbytes"),
                           reply_part("Other", "zz"), status_part(0)})},
        {"server failure", reply_of({reply_part("Body", ""), status_part(1016, "VOB unknown")})},
        {"malformed part first", reply_of({reply_part("Bad", "x"), reply_part("Body", "after"), status_part(0)})},
        {"failing part", reply_of({reply_part("Body", "a"), reply_part("Fail", ""), status_part(0)})},
        {"bad item", reply_of({reply_part("Item", "", "Value: 12x\r\n"), status_part(0)})},
        {"malformed status", reply_of({reply_part("Status", "", "Status: 0\r\n"), reply_part("Body", "late")})},
        {"malformed last status", reply_of({reply_part("Body", "early"), reply_part("Status", "", "Status: 0\r\n")})},
        {"structural error", reply_of({reply_part("Body", "a")}) + "junk\r\n" + status_part(0)},
        {"cut short", reply_of({reply_part("Body", "complete"), status_part(0)}).substr(0, 120)},
        {"error page", "<html><body>Unauthorized</body></html>\r\n"},
        {"empty", ""},
        {"other exception", reply_of({reply_part("Throw", ""), status_part(0)})},
        {"no memory", reply_of({reply_part("Body", "a"), reply_part("NoMemory", ""), status_part(0)})},
    };
}

// The parse of the undivided reply is the reference, so this test proves only that splits agree
// with it; OutcomesOfTheReplies checks that the reference itself is right.
TEST(ReplySplitTest, EveryReplySplitAnywhereEndsAsInOneBlock) {
    for (const auto& [name, reply] : replies()) {
        Outcome whole = parse({reply});
        for (const auto& blocks : qclient_testing::every_split(reply)) {
            Outcome split = parse(blocks);
            // A split may hold no blocks at all, so the size of the first one is looked up only
            // when it exists.
            size_t first = blocks.empty() ? 0 : blocks[0].size();
            ASSERT_TRUE(split == whole) << name << " in " << blocks.size() << " blocks, the first of " << first << ": "
                                        << describe(split) << " vs " << describe(whole);
        }
    }
}

// A code of -1 means no status was taken from the reply. A refusal by the server is a reply that
// was read well: transport 0 with code 1016. With a malformed status the code is 0 and reading
// goes on to later parts, so only the transport result shows the failure. An unexpected exception
// ends as an incomplete reply, while std::bad_alloc keeps a result of its own.
TEST(ReplySplitTest, OutcomesOfTheReplies) {
    struct {
        const char* name;
        tbs_status_t transport;
        int32_t code;
        std::vector<std::string> parts;
    } cases[] = {
        {"good", 0, 0, {"Item", "Body", "Other", "Status"}},
        {"server failure", 0, 1016, {"Body", "Status"}},
        {"malformed part first", QCLIENT_ST_INCOMPLETE, -1, {"Bad"}},
        {"failing part", TBS_ST_ERR, -1, {"Body", "Fail"}},
        {"bad item", QCLIENT_ST_INCOMPLETE, -1, {"Item"}},
        {"malformed status", QCLIENT_ST_BAD_STATUS, 0, {"Status", "Body"}},
        {"malformed last status", QCLIENT_ST_BAD_STATUS, 0, {"Body", "Status"}},
        // reply_of ends the document before the junk: no status came.
        {"structural error", QCLIENT_ST_INCOMPLETE, -1, {"Body"}},
        {"cut short", QCLIENT_ST_INCOMPLETE, -1, {"Body"}},
        {"error page", QCLIENT_ST_INCOMPLETE, -1, {}},
        {"empty", QCLIENT_ST_INCOMPLETE, -1, {}},
        {"other exception", QCLIENT_ST_INCOMPLETE, -1, {"Throw"}},
        {"no memory", QCLIENT_ST_NO_MEMORY, -1, {"Body", "NoMemory"}},
    };
    auto all = replies();
    for (const auto& c : cases) {
        // A case name that matches no entry would leave this text empty and run the case as an
        // empty reply, so the names in both tables have to agree.
        std::string reply;
        for (const auto& [name, text] : all)
            if (name == c.name) reply = text;
        Outcome o = parse({reply});
        EXPECT_EQ(c.transport, o.transport) << c.name;
        EXPECT_EQ(c.code, o.code) << c.name;
        EXPECT_EQ(c.parts, o.parts) << c.name;
    }
    Outcome good = parse({all[0].second});
    EXPECT_EQ(std::vector<uint32_t>{0x20}, good.items);
    EXPECT_EQ(std::vector<std::string>{"xdr\r\nbytes"}, good.bodies);
}

// A part that fails in an early pass is gone from the stream; the status
// that follows must not turn the reply into a success.
TEST(ReplyFailureTest, AFailureInAnEarlyBlockStaysWithTheCommand) {
    std::string reply = reply_of({reply_part("Bad", "x"), status_part(0)});
    // Cutting right before the status headers puts the whole bad part and the boundary after it
    // into the first block. The first pass then meets the failure, and the second block holds
    // nothing but a status of 0.
    size_t status_at = reply.find("Content-ID: Status");
    Item_Cmd cmd;
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, cmd.parse_reply_blocks({std::string_view(reply).substr(0, status_at),
                                                             std::string_view(reply).substr(status_at)}));
    EXPECT_EQ(-1, cmd.get_status().code);
    std::string message;
    tbs_status_t server_status = 0;
    EXPECT_EQ(KXA_ST_TRANSPORT, cmd.check_rpc_status(nullptr, message, &server_status));
    EXPECT_EQ(TBS_ST_ERR, server_status);
    // The command's own words follow the general sentence with no blank between them. They come
    // with a part that cannot be parsed; a callback that returns an error status, as "Fail" does,
    // adds none.
    EXPECT_EQ("Unable to complete RPC to WAN server.The reply holds a part that cannot be read.\n", message);

    std::string failing = reply_of({reply_part("Fail", ""), status_part(0)});
    Item_Cmd failed;
    status_at = failing.find("Content-ID: Status");
    EXPECT_EQ(TBS_ST_ERR, failed.parse_reply_blocks({std::string_view(failing).substr(0, status_at),
                                                     std::string_view(failing).substr(status_at)}));
    EXPECT_EQ(KXA_ST_TRANSPORT, failed.check_rpc_status(nullptr, message, &server_status));
}

// A reply whose transfer completed before its "Status" part came is
// incomplete, with a message that says so: its code is never left unknown.
TEST(ReplyFailureTest, AReplyEndingBeforeItsStatusIsIncomplete) {
    const std::string whole = reply_of({reply_part("Body", "complete"), status_part(0)});
    // Three ways to end without a status: cut off after the boundary that would open it, no bytes
    // at all, and a document that is closed properly but never held a status.
    for (const std::string& reply : {whole.substr(0, whole.find("Content-ID: Status")), std::string(),
                                     reply_of({reply_part("Body", "complete")})}) {
        Item_Cmd cmd;
        EXPECT_EQ(QCLIENT_ST_INCOMPLETE, cmd.parse_reply_blocks({reply})) << reply;
        // Declared inside the loop because check_rpc_status appends a failure text to what the
        // string already holds; a shared string would fail the exact comparison from the second
        // reply on.
        std::string message;
        tbs_status_t server_status = 0;
        EXPECT_EQ(KXA_ST_TRANSPORT, cmd.check_rpc_status(nullptr, message, &server_status)) << reply;
        EXPECT_EQ("Unable to complete RPC to WAN server.The reply ended before its status.\n", message);
    }
}

// Every command meets replies it cannot read: a part of its own that does
// not parse, a header line longer than the reader keeps (before or after
// the part's length), a line where a boundary is due; each before the
// "Status" part and after it. None is an outcome of the server's: the
// command reports an RPC it could not complete, never a success and never
// the server's unknown code.
TEST(ReplyFailureTest, EveryCommandReportsAReplyItCannotReadAsNotCompleted) {
    kxagent_testing::TempDir dir;
    // A part of each command's own that it cannot read.
    const std::map<std::string, std::string> bad_parts = {
        {"Get_VOBInfo",
         reply_part("VobInfo", "", "VobReplicaUuid: " + qclient_oid_text(test_oid(2)) + "\r\nVobStorage: /s\r\n")},
        {"Get_Metadata", reply_part("Xdr_ObjMetadata", "bad")},
        {"Lookup", reply_part("Xdr_ObjScope", "bad")},
        {"Get_Directory_Contents", reply_part("XdrDirectoryEntry", "bad")},
        {"Get_ConfigSpec", reply_part("CspecFrzLoadScopes", "bad")},
        {"Set_ConfigSpec", reply_part("ViewInfo", "", "CurrentOperationGN: x\r\nViewGN: 4\r\n")},
        {"View_Update", reply_part("SyncElemInfo", "bad")},
    };
    // Much longer than the reader keeps. These two parts are spelled out instead of built with
    // reply_part, which cannot place a header after Content-Length.
    const std::string long_value(3000, 'v');
    const std::vector<std::pair<std::string, std::string>> breaks = {
        {"a header line too long, before the length",
         "Content-ID: Other\r\nX-Long: " + long_value + "\r\nContent-Length: 0\r\n\r\n\r\n"},
        {"a header line too long, after the length",
         "Content-ID: Other\r\nContent-Length: 0\r\nX-Long: " + long_value + "\r\n\r\n\r\n"},
        {"a line where a boundary is due", reply_part("Other", "") + "junk\r\n"},
    };
    for (const qclient_testing::Command_Kind& command : qclient_testing::every_command(dir.path())) {
        std::vector<std::pair<std::string, std::string>> broken = breaks;
        // A command without an entry in the map is run through the shared breaks only.
        const auto own = bad_parts.find(command.name);
        if (own != bad_parts.end()) broken.emplace_back("a part of its own that it cannot read", own->second);
        for (const auto& [what, part] : broken) {
            for (bool status_first : {false, true}) {
                const std::string reply =
                    status_first ? reply_of({status_part(0), part}) : reply_of({part, status_part(0)});
                const std::string where =
                    command.name + ": " + what + (status_first ? ", after" : ", before") + " the status";
                // One pass gives the reply whole, the other in pieces of 512 bytes. The long
                // header line takes 3010 bytes with its name and CRLF, so it is spread over at
                // least six pieces and its excess shows up in a later pass than its start.
                for (size_t block : {reply.size(), size_t{512}}) {
                    std::vector<std::string_view> blocks;
                    for (size_t at = 0; at < reply.size(); at += block)
                        blocks.push_back(std::string_view(reply).substr(at, block));
                    // A fresh command for each block size, as the failure of the previous run
                    // would otherwise still be there and hide a success.
                    std::unique_ptr<QClient_Abstract_Cmd> cmd = command.make();
                    const tbs_status_t transport = cmd->parse_reply_blocks(blocks);
                    // Holds for the replies that begin with a good status of 0 too: what breaks
                    // after the status still makes the call a failure.
                    EXPECT_NE(0, transport) << where;
                    std::string message;
                    tbs_status_t server_status = 0;
                    EXPECT_EQ(KXA_ST_TRANSPORT, cmd->check_rpc_status(nullptr, message, &server_status)) << where;
                    // A command may report its own unreadable part with a result and words of its
                    // own, so for that part only the failure is checked. The shared breaks have to
                    // give this exact result and text. The test against end() comes first because
                    // own must not be dereferenced without an entry.
                    if (own == bad_parts.end() || part != own->second) {
                        EXPECT_EQ(QCLIENT_ST_INCOMPLETE, transport) << where;
                        EXPECT_NE(std::string::npos, message.find("The reply holds a part that cannot be read.\n"))
                            << where << ": " << message;
                    }
                }
            }
        }
    }
}

// The longest header line the reader keeps is read as it is.
TEST(ReplyFailureTest, AHeaderLineJustWithinTheLimitIsRead) {
    const std::string header = "X-Long: ";
    // Name, blank and value together make QCLIENT_LINE_SIZE - 1 characters, not counting the CRLF.
    // "X-Long: " takes 8 of them, which leaves QCLIENT_LINE_SIZE - 9 for the value.
    const std::string value(QCLIENT_LINE_SIZE - 1 - header.size(), 'v');
    Item_Cmd cmd;
    EXPECT_EQ(0,
              cmd.parse_reply_blocks({reply_of({reply_part("Body", "b", header + value + "\r\n"), status_part(0)})}));
    EXPECT_EQ(0, cmd.get_status().code);
    EXPECT_EQ(std::vector<std::string>{"b"}, cmd.bodies);
}

// Sends 4096 blocks of 1024 bytes, 4 MiB in all, after a part that fails. The limit on
// response_size shows that the later blocks are dropped and not buffered, so a long reply cannot
// make a failed command grow. The blocks are views of one string.
TEST(ReplyFailureTest, NothingIsKeptAfterTheReplyEnded) {
    std::string reply = reply_of({reply_part("Bad", "x")});
    std::string junk(1024, 'j');
    std::vector<std::string_view> blocks{reply};
    for (int i = 0; i < 4096; ++i) blocks.push_back(junk);
    Item_Cmd cmd;
    cmd.parse_reply_blocks(blocks);
    EXPECT_LT(cmd.response_size(), 1024u);
}

// The base follows the prefix: "0x1f" is 31 and "010" is octal 8. Negative numbers wrap, so "-1"
// gives 0xffffffff. The refused values lie one past each end, 2^32 and one below the smallest
// int32_t, or have trailing characters or no digits. A refusal ends the parse before the status
// that follows, hence the code of -1.
TEST(ReplyItemTest, NumbersOfPartHeaders) {
    struct {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"12", true, 12},
        {"0x1f", true, 31},
        {"010", true, 8},
        {"-1", true, 0xffffffffu},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"-2147483649", false, 0},
        {"12x", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        Item_Cmd cmd;
        std::string reply =
            reply_of({reply_part("Item", "", std::string("Value: ") + c.text + "\r\n"), status_part(0)});
        cmd.parse_reply_blocks({reply});
        if (c.ok) {
            EXPECT_EQ(std::vector<uint32_t>{c.value}, cmd.items) << c.text;
            EXPECT_EQ(0, cmd.get_status().code) << c.text;
        } else {
            EXPECT_TRUE(cmd.items.empty()) << c.text;
            EXPECT_EQ(-1, cmd.get_status().code) << c.text;
        }
    }
}

// Item_Cmd frees every body with stg_free, so each needs an allocation of its own, the empty one
// included. The second body is longer than 65535 bytes, so its length does not fit in 16 bits.
TEST(ReplyBodyTest, EveryBodyGetsABlockOfItsOwn) {
    Item_Cmd cmd;
    std::string reply = reply_of({reply_part("Body", ""), reply_part("Body", std::string(70000, 'b')), status_part(0)});
    EXPECT_EQ(0, cmd.parse_reply_blocks({reply}));
    ASSERT_EQ(2u, cmd.bodies.size());
    EXPECT_EQ("", cmd.bodies[0]);
    EXPECT_EQ(std::string(70000, 'b'), cmd.bodies[1]);
}

class RpcStatusTest : public ::testing::Test {
protected:
    // Holds the agent log of the test, which is written to log/kxa.log below this directory.
    kxagent_testing::TempDir view_;
};

TEST_F(RpcStatusTest, TheOutcomeBecomesAnAgentStatus) {
    KXAgent_Log::set_should_log(true);
    KXAgent_Log* log = KXAgent_Log::get_instance(view_.path());

    // Transport failure: 20048, messages 9 and the command's words, message 10 logged.
    Item_Cmd refused;
    // The reply has no status either, yet the error the callback returned is the one reported, not
    // the incomplete reply.
    refused.parse_reply_blocks({reply_of({reply_part("Fail", "")})});
    std::string message = "before. ";
    tbs_status_t server_status = 0;
    EXPECT_EQ(KXA_ST_TRANSPORT, refused.check_rpc_status(log, message, &server_status));
    EXPECT_EQ(TBS_ST_ERR, server_status);
    // The text that was there before the call is kept and the failure is added behind it.
    EXPECT_EQ("before. Unable to complete RPC to WAN server.", message);
    std::string logged = kxagent_testing::read_file(view_.path() + "/log/kxa.log");
    EXPECT_NE(std::string::npos,
              logged.find("WAN RPC \"Kesto_Torv::getvobinfo_rpc\" failed : WAN status code 1001, status code -1, "
                          "message \"\"."))
        << logged;

    // Success: 0 and the (normally empty) message.
    Item_Cmd good;
    good.parse_reply_blocks({reply_of({status_part(0)})});
    // Cleared because the failure text above would otherwise still be in front. The server failure
    // further down needs no clearing, as the success leaves the string empty.
    message.clear();
    EXPECT_EQ(0, good.check_rpc_status(log, message, &server_status));
    EXPECT_EQ(0, server_status);
    EXPECT_EQ("", message);

    // Server failure: 20049 with the server's code and message.
    Item_Cmd failed;
    failed.parse_reply_blocks({reply_of({status_part(1016, "VOB unknown to lens_server")})});
    EXPECT_EQ(KXA_ST_SERVER_FAILURE, failed.check_rpc_status(log, message, &server_status));
    EXPECT_EQ(1016, server_status);
    EXPECT_EQ("VOB unknown to lens_server", message);
}

}  // namespace
