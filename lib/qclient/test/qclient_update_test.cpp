// The view update command: its request, and the listener events of update
// streams from the fake remote server's model, scripted, split every way
// and malformed.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/agentcore/kxagent_status.h"
#include "lib/qclient/qclient_update.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_reply.h"

using orvel_testing::Fake_Object;
using orvel_testing::Fake_Reply;
using orvel_testing::Fake_Reply_Builder;
using orvel_testing::fake_xdr;
using qclient_testing::every_split;
using qclient_testing::Remote_Test;
using qclient_testing::scope_record;
using qclient_testing::test_oid;
using qclient_testing::test_uuid;

namespace {

// The view each test here updates, apart from the one that passes TBS_UUID_NULL on purpose.
// Requests are expected to carry its text as ViewUuid.
const tbs_uuid_t k_update_view = test_uuid(1);
using UpdateArgs = std::vector<std::pair<std::string, std::string>>;
using Events = std::vector<std::string>;

// Notes every event as a line; returns false from the event named stop_at.
class Recording_Update_Listener : public QClient_Update_Listener {
public:
    // With the default empty stop name the listener refuses nothing, because note() compares the
    // event's name with it and no event name is empty.
    explicit Recording_Update_Listener(std::string stop = "") : stop_at(std::move(stop)) {}

    bool begin_operation(uint32_t operation_gn) override {
        // The text built here and in the methods below must match, space for space, the strings in
        // scripted_events() and loaded_event(), since the tests compare whole lines.
        return note("begin_operation " + std::to_string(operation_gn));
    }
    bool begin_scope(const kesto_scope_t& scope) override {
        return note("begin_scope " + std::string(scope.path) + " " + std::to_string(scope.generation));
    }
    bool begin_vob(const tbs_uuid_t& replica, const tbs_oid_t& family) override {
        return note("begin_vob " + qclient_uuid_text(replica) + " " + qclient_oid_text(family));
    }
    bool update_object(const tbs_uuid_t& replica, const tbs_oid_t& parent, const std::string& path,
                       const std::string& prev, const std::string& curr, const kesto_vstat_t& obj,
                       const kesto_vstat_t& elem) override {
        // The versions stand in brackets so that an empty one still shows, as "[]". From the two
        // metadata records only the object's oid and size and the element's oid are noted, so a
        // change in their other fields goes unseen here.
        return note("update_object " + qclient_uuid_text(replica) + " " + qclient_oid_text(parent) + " " + path + " [" +
                    prev + "] [" + curr + "] " + qclient_oid_text(obj.vstat.obj_oid) + " " +
                    std::to_string(obj.vstat.fstat.size) + " " + qclient_oid_text(elem.vstat.obj_oid));
    }
    bool unload_object(const tbs_uuid_t& replica, const tbs_oid_t& parent, const std::string& path,
                       const tbs_oid_t& obj) override {
        return note("unload_object " + qclient_uuid_text(replica) + " " + qclient_oid_text(parent) + " " + path + " " +
                    qclient_oid_text(obj));
    }
    bool end_scope() override { return note("end_scope"); }
    bool end_vob() override { return note("end_vob"); }
    bool end_operation() override { return note("end_operation"); }

    // Holds one line per call in order of arrival, including the call that was refused.
    Events events;
    std::string stop_at;

private:
    // Common end of every callback. Its result is what the parser sees as the listener's answer:
    // true to go on, false to stop.
    bool note(const std::string& event) {
        // Recorded before the decision, so the event that stops the stream is itself in the list.
        // The delivered counts in the stop test rely on this.
        events.push_back(event);
        // Compares just the name, up to the first space: for "begin_scope /vobs/src/lib 41" that
        // is the first 11 characters. An event without arguments, such as "end_vob", has no space,
        // so find gives npos and the whole string is compared. Equality gives 0 and so returns
        // false.
        return event.compare(0, event.find(' '), stop_at) != 0;
    }
};

// Builds the record that opens each object in the stream. Tests tell a load from an unload through
// curr: with a version in it the object is loaded, and with an empty one, and no metadata parts
// after it, it is unloaded.
kesto_synceleminfo_t elem_info(const std::string& path, uint32_t parent, uint32_t obj, const std::string& prev,
                               const std::string& curr) {
    // Zero-filling keeps the encoded bytes the same from run to run, whatever fields are not set
    // below.
    kesto_synceleminfo_t info{};
    // Bounded by the size of the field, so a longer path would be cut short and no longer match
    // the expected event.
    snprintf(info.path, sizeof(info.path), "%s", path.c_str());
    // The record carries oids in uuid form, while the listener is given tbs_oid_t. Expected events
    // therefore use test_oid(50) where the record was filled from test_uuid(50).
    info.parent_oid = test_uuid(parent);
    // The same replica as in k_vob_headers and loaded_event(); the three have to change together.
    info.replica_uuid = test_uuid(900);
    info.obj_oid = test_uuid(obj);
    snprintf(info.prev_version, sizeof(info.prev_version), "%s", prev.c_str());
    snprintf(info.curr_version, sizeof(info.curr_version), "%s", curr.c_str());
    return info;
}

// Serves both metadata parts: the object's, with its size, and the element's, with size 0.
kesto_vstat_t update_vstat(uint32_t oid, int64_t size) {
    kesto_vstat_t record{};
    record.vstat.obj_oid = test_oid(oid);
    record.vstat.fstat.size = size;
    record.vstat.mtype = 6;
    return record;
}

// A loaded object as the server streams it: its record and both metadata parts.
void loaded(Fake_Reply_Builder& reply, const std::string& path, uint32_t obj, int64_t size) {
    // The parts go out in the order the parser needs them: first the record that names the object,
    // then its metadata. Parent 50 and the two versions are fixed here and repeated in
    // loaded_event().
    reply.part("SyncElemInfo", {}, fake_xdr(elem_info(path, 50, obj, "/main/1", "/main/2")));
    reply.part("Xdr_ObjMetadata", {}, fake_xdr(update_vstat(obj, size)));
    // The element's oid is the object's number plus one, so object 60 has element 61. Numbers
    // passed to loaded() should leave the next one free.
    reply.part("Xdr_ElemMetadata", {}, fake_xdr(update_vstat(obj + 1, 0)));
}

// The line Recording_Update_Listener notes for an object sent by loaded() with the same arguments.
// The fixed parent, replica, versions and the obj + 1 rule mirror those of loaded() and
// elem_info().
std::string loaded_event(const std::string& path, uint32_t obj, int64_t size) {
    return "update_object " + qclient_uuid_text(test_uuid(900)) + " " + qclient_oid_text(test_oid(50)) + " " + path +
           " [/main/1] [/main/2] " + qclient_oid_text(test_oid(obj)) + " " + std::to_string(size) + " " +
           qclient_oid_text(test_oid(obj + 1));
}

// A VOB's marker carries its identity in part headers, not in an encoded body. The malformed-part
// test leaves out or spoils one of these two at a time.
const orvel_testing::Fake_Headers k_vob_headers = {{"ReplicaUuid", qclient_uuid_text(test_uuid(900))},
                                                   {"FamilyOid", qclient_oid_text(test_oid(901))}};

// A stream of one scope and one VOB: a loaded file, an unloaded one, a
// loaded one of more than 4 GiB whose metadata is followed by the VOB's end.
// The markers carry bodies that nobody reads.
std::string scripted_stream() {
    // Has a line break of its own, so a parser that took marker bodies for content or for part
    // borders would show it in the events.
    std::string unread = "not read\r\n";
    Fake_Reply_Builder reply;
    reply.part("SyncFetchBegin", {{"OperationGn", "42"}}, unread);
    reply.part("ScopeFetchBegin", {}, fake_xdr(scope_record(30, "/vobs/src/lib", 41)));
    reply.part("VobFetchBegin", k_vob_headers, unread);
    loaded(reply, "/vobs/src/lib/a.c", 60, 10);
    // No metadata parts follow an unloaded object. The next SyncElemInfo comes straight after it
    // and must not be taken as belonging to it.
    reply.part("SyncElemInfo", {}, fake_xdr(elem_info("/vobs/src/lib/old.c", 50, 70, "/main/3", "")));
    // 5 << 30 is 5368709120, which does not fit in 32 bits. The shift is done in int64_t because
    // it would overflow an int, and a size cut to 32 bits would show up as 1073741824.
    loaded(reply, "/vobs/src/lib/big.bin", 80, int64_t{5} << 30);
    reply.part("VobFetchEnd", {}, unread);
    reply.part("ScopeFetchEnd", {}, unread);
    reply.part("SyncFetchEnd", {}, unread);
    return reply.status(0).finish();
}

// The nine events of scripted_stream(), in stream order. Other tests take prefixes of this list by
// index or count, so adding or moving an event means adjusting them too.
Events scripted_events() {
    return {
        "begin_operation 42",
        "begin_scope /vobs/src/lib 41",
        "begin_vob " + qclient_uuid_text(test_uuid(900)) + " " + qclient_oid_text(test_oid(901)),
        loaded_event("/vobs/src/lib/a.c", 60, 10),
        "unload_object " + qclient_uuid_text(test_uuid(900)) + " " + qclient_oid_text(test_oid(50)) +
            " /vobs/src/lib/old.c " + qclient_oid_text(test_oid(70)),
        loaded_event("/vobs/src/lib/big.bin", 80, int64_t{5} << 30),
        "end_vob",
        "end_scope",
        "end_operation",
    };
}

class UpdateTest : public Remote_Test {
protected:
    void SetUp() override {
        start_server();
        // A fatal failure in SetUp keeps the test body from running, so no update is tried without
        // a login.
        ASSERT_EQ(0, login());
    }
};

TEST_F(UpdateTest, ThreeScopesGoOutAsThreeTriples) {
    // The second generation has its top bit set, to show how a value beyond the signed range is
    // sent.
    std::vector<kesto_scope_t> scopes = {scope_record(10, "/vobs/a", 1), scope_record(20, "/vobs/b/dir", 0x80000001u),
                                         scope_record(30, "/vobs/c", 3)};
    // The flags 1, 0, 1 are expected back as Force 1, UpdateOndemandScopes 0 and Resume 1. The
    // request lists Resume before UpdateOndemandScopes, unlike the constructor's order.
    View_Update update(k_update_view, 7, 1, 0, 1, scopes, nullptr);
    ASSERT_EQ(0, update.run());
    UpdateArgs expected = {{"ViewUuid", qclient_uuid_text(k_update_view)},
                           {"ViewGn", "7"},
                           {"Force", "1"},
                           {"Resume", "1"},
                           {"UpdateOndemandScopes", "0"},
                           {"UsePaths", "0"},
                           {"NumScopes", "3"}};
    for (const kesto_scope_t& scope : scopes) {
        expected.push_back({"ScopePath", scope.path});
        expected.push_back({"ScopeOid", qclient_uuid_text(scope.scope_oid)});
        // Generations go out as signed decimals: 0x80000001 is sent as "-2147483647", not as
        // "2147483649".
        expected.push_back({"ScopeGn", std::to_string(static_cast<int32_t>(scope.generation))});
    }
    // The login made in SetUp is a request too, so the update is looked up as the latest one. The
    // comparison covers order as well as values.
    EXPECT_EQ(expected, server_->requests().back().args);

    // Built from paths, the request has UsePaths 1, all three flags 0, and a ScopePath alone for
    // each entry, with no ScopeOid or ScopeGn.
    View_Update surgical(k_update_view, 8, {"/vobs/a/x", "/vobs/b/y"}, nullptr);
    ASSERT_EQ(0, surgical.run());
    EXPECT_EQ((UpdateArgs{{"ViewUuid", qclient_uuid_text(k_update_view)},
                          {"ViewGn", "8"},
                          {"Force", "0"},
                          {"Resume", "0"},
                          {"UpdateOndemandScopes", "0"},
                          {"UsePaths", "1"},
                          {"NumScopes", "2"},
                          {"ScopePath", "/vobs/a/x"},
                          {"ScopePath", "/vobs/b/y"}}),
              server_->requests().back().args);

    QClient_Request_Args args;
    // A nil view uuid is refused while the request is being built. marshal_request is called
    // directly to show that nothing was written to args before the refusal, and that the error
    // also stays in the update's own status.
    View_Update nil(TBS_UUID_NULL, 1, 0, 0, 0, scopes, nullptr);
    EXPECT_EQ(QCLIENT_ST_NIL_UUID, nil.marshal_request(args));
    EXPECT_EQ("", args.get_args());
    EXPECT_EQ(QCLIENT_ST_NIL_UUID, nil.get_status().code);
}

// Every event once, in reply order, however the stream is split.
TEST(UpdateStreamTest, ScriptedStreamGivesTheExactEventsWholeOrSplit) {
    std::string reply = scripted_stream();
    for (const auto& blocks : every_split(reply)) {
        // Listener and update are made anew for each split, because both gather state while a
        // reply is parsed.
        Recording_Update_Listener listener;
        // The update made from paths will do with none given, as parse_reply_blocks is fed the
        // reply directly and no request is sent.
        View_Update update(k_update_view, 41, std::vector<std::string>{}, &listener);
        ASSERT_EQ(0, update.parse_reply_blocks(blocks));
        ASSERT_EQ(0, update.get_status().code);
        ASSERT_EQ(scripted_events(), listener.events);
    }
}

TEST_F(UpdateTest, ScriptedStreamInSmallBlocksOverTheWire) {
    std::string body = scripted_stream();
    // The content type comes from another builder than the body. That works because the part
    // boundary is fixed text, the same that a later test writes out by hand.
    server_->script_reply("Kesto_Torv::syncfetch_rpc", Fake_Reply{200, body, Fake_Reply_Builder().content_type(), {}});
    // Seven bytes is shorter than any part name used here, so names, headers and encoded records
    // all arrive in pieces.
    server_->set_reply_blocks(7, std::chrono::milliseconds(1));
    Recording_Update_Listener listener;
    View_Update update(k_update_view, 41, 0, 0, 0, {scope_record(30, "/vobs/src/lib", 41)}, &listener);
    ASSERT_EQ(0, update.run());
    std::string message;
    tbs_status_t status = -1;
    EXPECT_EQ(0, update.check_rpc_status(nullptr, message, &status));
    EXPECT_EQ(scripted_events(), listener.events);
}

TEST_F(UpdateTest, TheModelsStreamLoadsEveryObjectOfTheScope) {
    orvel_testing::Fake_Vob vob = server_->scenario().add_vob("/vobs/src");
    server_->scenario().add_file("/vobs/src", "lib/a.c", "int a;\n");
    server_->scenario().add_link("/vobs/src", "lib/l", "a.c");
    // Read after the objects are added and before the update runs, since the expected events are
    // counted from this value.
    uint32_t generation = server_->scenario().get_generation();
    Recording_Update_Listener listener;
    // The scope is sent with generation 5, a value that differs from the one expected back, so an
    // echo of the request would fail the test.
    View_Update update(k_update_view, generation, 0, 0, 0, {scope_record(30, "/vobs/src/lib", 5)}, &listener);
    ASSERT_EQ(0, update.run());
    std::string message;
    tbs_status_t status = -1;
    ASSERT_EQ(0, update.check_rpc_status(nullptr, message, &status));

    // The scope comes back at the operation's generation.
    Events expected = {"begin_operation " + std::to_string(generation + 1),
                       "begin_scope /vobs/src/lib " + std::to_string(generation + 1),
                       "begin_vob " + qclient_uuid_text(vob.replica_uuid) + " " + qclient_oid_text(vob.family_oid)};
    for (const Fake_Object& object : server_->scenario().objects_under("/vobs/src/lib"))
        expected.push_back("update_object " + qclient_uuid_text(vob.replica_uuid) + " " +
                           qclient_oid_text(server_->scenario().find_version(object.parent_oid)->element_oid) + " " +
                           object.view_path() + " [] [" + object.version_text + "] " +
                           qclient_oid_text(object.version.vstat.obj_oid) + " " +
                           std::to_string(object.version.vstat.fstat.size) + " " +
                           qclient_oid_text(object.element.vstat.obj_oid));
    expected.insert(expected.end(), {"end_vob", "end_scope", "end_operation"});
    // Three opening events, three objects (the directory lib, the file and the link) and three
    // closing ones. Without this check an empty objects_under() would go unnoticed.
    EXPECT_EQ(3u + 3u + 3u, expected.size());
    EXPECT_EQ(expected, listener.events);
}

// Once the listener says no, nothing more reaches it; the reply is still
// read to its "Status".
TEST(UpdateStreamTest, AListenerReturningFalseStopsTheEvents) {
    Events all = scripted_events();
    struct {
        const char* stop_at;
        // How many events arrive, the refused one included. For "update_object" that is 4: three
        // opening events and a.c, so neither old.c nor big.bin is delivered.
        size_t delivered;
    } cases[] = {{"begin_operation", 1}, {"begin_scope", 2},   {"begin_vob", 3},
                 {"update_object", 4},   {"unload_object", 5}, {"end_operation", 9}};
    for (const auto& c : cases) {
        Recording_Update_Listener listener(c.stop_at);
        View_Update update(k_update_view, 41, std::vector<std::string>{}, &listener);
        // A refusal by the listener is not a failure of the reply: parsing still returns 0 and the
        // status is the stream's own.
        EXPECT_EQ(0, update.parse_reply_blocks({scripted_stream()})) << c.stop_at;
        EXPECT_EQ(0, update.get_status().code) << c.stop_at;
        EXPECT_EQ(Events(all.begin(), all.begin() + static_cast<ptrdiff_t>(c.delivered)), listener.events) << c.stop_at;
    }
}

// A part that cannot be read ends the stream where it stands, however the
// stream is split: the listener has what came before it, and the "Status"
// after it does not make the update a success.
TEST(UpdateStreamTest, AMalformedPartEndsTheStreamWholeOrSplit) {
    // Puts the bad part between two good objects. a.c must be delivered and b.c must not, which
    // shows both that earlier events are kept and that parsing does not pick up again.
    auto stream = [](const std::function<void(Fake_Reply_Builder&)>& bad) {
        Fake_Reply_Builder reply;
        reply.part("SyncFetchBegin", {{"OperationGn", "42"}});
        reply.part("ScopeFetchBegin", {}, fake_xdr(scope_record(30, "/vobs/src/lib", 41)));
        reply.part("VobFetchBegin", k_vob_headers);
        loaded(reply, "/vobs/src/lib/a.c", 60, 10);
        bad(reply);
        loaded(reply, "/vobs/src/lib/b.c", 90, 11);
        reply.part("VobFetchEnd").part("ScopeFetchEnd").part("SyncFetchEnd");
        return reply.status(0).finish();
    };
    Events before = {scripted_events()[0], scripted_events()[1], scripted_events()[2]};
    Events with_a = before;
    with_a.push_back(loaded_event("/vobs/src/lib/a.c", 60, 10));
    std::string replica = qclient_uuid_text(test_uuid(900));
    std::string family = qclient_oid_text(test_oid(901));
    struct Case {
        const char* name;
        std::function<void(Fake_Reply_Builder&)> bad;
        Events events;
    } cases[] = {
        {"bad SyncElemInfo", [](Fake_Reply_Builder& r) { r.part("SyncElemInfo", {}, "garbage"); }, with_a},
        {"undecodable metadata",
         [](Fake_Reply_Builder& r) {
             // The record itself is good, yet no event for m.c is expected: an object is reported
             // after its metadata is read, not when its name arrives.
             r.part("SyncElemInfo", {}, fake_xdr(elem_info("/vobs/src/lib/m.c", 50, 95, "", "/main/1")));
             r.part("Xdr_ObjMetadata", {}, "not xdr");
             r.part("Xdr_ElemMetadata", {}, fake_xdr(update_vstat(96, 0)));
         },
         with_a},
        {"bad scope", [](Fake_Reply_Builder& r) { r.part("ScopeFetchBegin", {}, "xx"); }, with_a},
        {"no replica",
         [&](Fake_Reply_Builder& r) {
             r.part("VobFetchBegin", {{"FamilyOid", family}});
         },
         with_a},
        {"bad replica",
         [&](Fake_Reply_Builder& r) {
             r.part("VobFetchBegin", {{"ReplicaUuid", "r"}, {"FamilyOid", family}});
         },
         with_a},
        {"no family",
         [&](Fake_Reply_Builder& r) {
             r.part("VobFetchBegin", {{"ReplicaUuid", replica}});
         },
         with_a},
        {"bad family",
         [&](Fake_Reply_Builder& r) {
             r.part("VobFetchBegin", {{"ReplicaUuid", replica}, {"FamilyOid", "f"}});
         },
         with_a},
        {"operation gn not a number",
         [](Fake_Reply_Builder& r) {
             // A number followed by other characters is refused as a whole, not read as 12.
             r.part("SyncFetchBegin", {{"OperationGn", "12x"}});
         },
         with_a},
        {"no operation gn", [](Fake_Reply_Builder& r) { r.part("SyncFetchBegin"); }, with_a},
    };
    for (const Case& c : cases) {
        std::string reply = stream(c.bad);
        for (const auto& blocks : every_split(reply)) {
            Recording_Update_Listener listener;
            View_Update update(k_update_view, 41, std::vector<std::string>{}, &listener);
            ASSERT_EQ(QCLIENT_ST_INCOMPLETE, update.parse_reply_blocks(blocks)) << c.name;
            ASSERT_EQ(c.events, listener.events) << c.name;
            // The code stays -1 although the stream closes with status 0, because that part comes
            // after the bad one.
            ASSERT_EQ(-1, update.get_status().code) << c.name;
            std::string message;
            tbs_status_t status = 0;
            ASSERT_EQ(KXA_ST_TRANSPORT, update.check_rpc_status(nullptr, message, &status)) << c.name;
            // This text differs from the one for a reply that was cut off, so a caller can tell
            // the two failures apart.
            ASSERT_EQ("Unable to complete RPC to WAN server.The reply holds a part that cannot be read.\n", message)
                << c.name;
        }
    }

    // The first marker malformed: no begin_operation at all.
    std::string first = Fake_Reply_Builder().part("SyncFetchBegin", {{"OperationGn", "x"}}).status(0).finish();
    Recording_Update_Listener listener;
    View_Update update(k_update_view, 41, std::vector<std::string>{}, &listener);
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, update.parse_reply_blocks({first}));
    EXPECT_TRUE(listener.events.empty());
}

// A stream that ends before its "Status" part, cut anywhere past its first
// part, is incomplete and says so: it is never left with an unknown code.
TEST(UpdateStreamTest, AStreamEndingBeforeItsStatusIsIncompleteAndSaysSo) {
    const std::string whole = scripted_stream();
    const size_t status_at = whole.find("Content-ID: Status");
    // The earliest cut is at the name of the second part, so SyncFetchBegin stands whole before
    // it.
    const size_t first_part = whole.find("Content-ID: ScopeFetchBegin");
    for (size_t cut : {first_part, whole.find("Content-ID: VobFetchEnd"), status_at - 20, status_at}) {
        const std::string reply = whole.substr(0, cut);
        Recording_Update_Listener listener;
        View_Update update(k_update_view, 41, std::vector<std::string>{}, &listener);
        EXPECT_EQ(QCLIENT_ST_INCOMPLETE, update.parse_reply_blocks({reply})) << cut;
        std::string message;
        tbs_status_t status = 0;
        EXPECT_EQ(KXA_ST_TRANSPORT, update.check_rpc_status(nullptr, message, &status)) << cut;
        EXPECT_EQ("Unable to complete RPC to WAN server.The reply ended before its status.\n", message) << cut;
    }
    // With its end marker but without a "Status" part: the same.
    const std::string no_status = whole.substr(0, status_at) + "--orvel-fake-boundary--\r\n";
    Recording_Update_Listener listener;
    View_Update update(k_update_view, 41, std::vector<std::string>{}, &listener);
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, update.parse_reply_blocks({no_status}));
    // Even with every event delivered, end_operation among them, the update is incomplete. A
    // listener cannot take end_operation as proof of success.
    EXPECT_EQ(scripted_events(), listener.events);
}

// A name holding a NUL byte reaches the listener whole, so that it can be
// refused there rather than taken for the name before the NUL.
TEST(UpdateStreamTest, ANameWithANulByteIsDeliveredWhole) {
    // The name is encoded with a placeholder X, because elem_info() copies with "%s" and would
    // stop at a NUL.
    std::string record = fake_xdr(elem_info("/vobs/src/lib/aXb.c", 50, 60, "/main/1", "/main/2"));
    // Swaps one byte for another in the encoded record, so its length and all that follows stay in
    // place.
    record[record.find("aXb") + 1] = '\0';
    Fake_Reply_Builder reply;
    reply.part("SyncFetchBegin", {{"OperationGn", "42"}});
    reply.part("SyncElemInfo", {}, record);
    reply.part("Xdr_ObjMetadata", {}, fake_xdr(update_vstat(60, 10)));
    reply.part("Xdr_ElemMetadata", {}, fake_xdr(update_vstat(61, 0)));
    reply.part("SyncFetchEnd");
    Recording_Update_Listener listener;
    View_Update update(k_update_view, 41, std::vector<std::string>{}, &listener);
    EXPECT_EQ(0, update.parse_reply_blocks({reply.status(0).finish()}));
    ASSERT_EQ(3u, listener.events.size());
    // The length 19 must be given: built from the literal alone, the string would end before the
    // NUL. The event is at index 1 because this stream has no scope or VOB markers.
    EXPECT_EQ(loaded_event(std::string("/vobs/src/lib/a\0b.c", 19), 60, 10), listener.events[1]);
}

// A loaded object whose metadata part is missing takes none from the object
// before it.
TEST(UpdateStreamTest, MetadataBelongsToOneObject) {
    Fake_Reply_Builder reply;
    loaded(reply, "/vobs/src/a.c", 60, 10);
    reply.part("SyncElemInfo", {}, fake_xdr(elem_info("/vobs/src/b.c", 50, 90, "/main/1", "/main/2")));
    // b.c gets its object metadata but no Xdr_ElemMetadata. The marker that follows is what
    // completes it.
    reply.part("Xdr_ObjMetadata", {}, fake_xdr(update_vstat(90, 20)));
    reply.part("VobFetchEnd");
    Recording_Update_Listener listener;
    View_Update update(k_update_view, 41, std::vector<std::string>{}, &listener);
    EXPECT_EQ(0, update.parse_reply_blocks({reply.status(0).finish()}));
    ASSERT_EQ(3u, listener.events.size());
    EXPECT_EQ(loaded_event("/vobs/src/a.c", 60, 10), listener.events[0]);
    // Size 20 is b.c's own, and the element's oid is null. Had metadata been carried over from
    // a.c, oid 61 would stand there instead.
    EXPECT_NE(std::string::npos, listener.events[1].find(" 20 " + qclient_oid_text(TBS_OID_NULL)))
        << listener.events[1];
    EXPECT_EQ("end_vob", listener.events[2]);
}

}  // namespace
