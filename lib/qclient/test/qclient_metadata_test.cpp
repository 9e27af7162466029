// The metadata commands: a VOB's identity, the metadata of a version or a
// name, and a directory's entries, against the fake remote server and as
// replies split every way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lib/agentcore/kxagent_status.h"
#include "lib/qclient/qclient_metadata.h"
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

// Checks the commands that read VOB identity, object metadata and directory entries. Fixture tests
// run them against the fake server and compare the results with the scenario's own records, while
// the reply tests hand built parts to parse_reply_blocks, many of them in every division that
// every_split yields. Records are mostly compared as XDR bytes. Directory entries take another
// path from the rest: they are not kept in the command for a getter but passed to a listener one
// by one, so the listeners below do the recording and checking.
const tbs_uuid_t k_metadata_view = test_uuid(1);

// The commands give replica and scope ids as oids while the scenario keeps uuids, so the tests
// convert before they compare.
tbs_uuid_t as_uuid(const tbs_oid_t& oid) {
    tbs_uuid_t uuid;
    tbs_oid_to_uuid(&oid, &uuid);
    return uuid;
}

// Looks at every byte of the record, padding included, so it holds only for a record that was
// cleared as a whole. A size of 0 gives true.
bool is_zero(const void* record, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Fields not set here are zero. The size also seeds the object oid, so records made with different
// sizes, such as 100 and 101, differ in both fields; only the low 32 bits of the size reach the
// oid. A path too long for the field is cut and still ends in a null byte.
kesto_vstat_t vstat_record(vob_mtype_t mtype, int64_t size, const std::string& path) {
    kesto_vstat_t record{};
    record.vstat.fstat.type = TBS_FTYPE_REG;
    record.vstat.fstat.size = size;
    record.vstat.mtype = mtype;
    record.vstat.obj_oid = test_oid(static_cast<uint32_t>(size));
    record.checked_out = 1;
    snprintf(record.path, sizeof(record.path), "%s", path.c_str());
    return record;
}

// The name is copied without a bound check, so the caller must keep it within the name field. Its
// length goes into namlen, and the rest of the field stays zero.
kesto_dirent_t dirent_record(const std::string& name, uint32_t fileid) {
    kesto_dirent_t entry{};
    entry.fileid = fileid;
    // Kept different from the file id so that a mix-up of the two shows: file id 1 has cookie 4.
    entry.cookie = fileid + 3;
    entry.mtype = 5;
    entry.oid = test_oid(fileid);
    entry.namlen = static_cast<uint16_t>(name.size());
    memcpy(entry.name, name.data(), name.size());
    return entry;
}

// Takes the length from namlen and does not look for a null byte.
std::string name_of(const kesto_dirent_t& entry) { return std::string(entry.name, entry.namlen); }

// ---- Get_VOBInfo -------------------------------------------------------------

class MetadataTest : public Remote_Test {
protected:
    // The VOB is added before the login, and its record is kept because the commands address it by
    // its replica uuid.
    void SetUp() override {
        start_server();
        vob_ = server_->scenario().add_vob("/vobs/src");
        ASSERT_EQ(0, login());
    }

    orvel_testing::Fake_Vob vob_;
};

// The project VOB is added with one flag false and the other true, so a command that swapped
// is_public and is_project would fail here.
TEST_F(MetadataTest, GetVobInfoReadsTheVob) {
    orvel_testing::Fake_Vob project = server_->scenario().add_vob("/vobs/prj", false, true);
    Get_VOBInfo info("/vobs/prj");
    ASSERT_EQ(0, info.run());
    std::string message;
    tbs_status_t status = -1;
    ASSERT_EQ(0, info.check_rpc_status(nullptr, message, &status));
    EXPECT_TRUE(tbs_oid_eq(&project.family_oid, &info.family_oid));
    tbs_uuid_t replica = as_uuid(info.replica_oid);
    EXPECT_TRUE(tbs_uuid_eq(&project.replica_uuid, &replica));
    EXPECT_EQ("/vobstore/vobs/prj.vbs", info.storage);
    EXPECT_EQ(0, info.is_public);
    EXPECT_EQ(1, info.is_project);
    EXPECT_EQ("/vobs/prj", server_->requests().back().arg("VobTag"));

    // An unknown tag is no transport error: run() gives 0 because a whole reply was read. The
    // refusal shows only in check_rpc_status, which returns KXA_ST_SERVER_FAILURE and hands out
    // the server's own code, 1016, with its text.
    Get_VOBInfo unknown("/vobs/none");
    ASSERT_EQ(0, unknown.run());
    // Emptied so that the text compared below can only come from this command.
    message.clear();
    EXPECT_EQ(KXA_ST_SERVER_FAILURE, unknown.check_rpc_status(nullptr, message, &status));
    EXPECT_EQ(1016, status);
    EXPECT_EQ("VOB unknown to lens_server", message);
}

// An empty value stays in the list as a header with nothing in it; the cases for an incomplete
// VobInfo rely on this.
orvel_testing::Fake_Headers vob_headers(const std::string& family, const std::string& replica,
                                        const std::string& storage) {
    return {{"VobFamilyUuid", family}, {"VobReplicaUuid", replica}, {"VobStorage", storage}};
}

// The flag is matched as a whole text, not as a number or a prefix: "10" begins with the right
// digit and is still no. Odd values do not fail the command, whose status stays 0.
TEST(GetVobInfoTest, OnlyOneMeansYes) {
    struct {
        const char* header;
        int32_t value;
    } cases[] = {{"", 0}, {"true", 0}, {"10", 0}, {"0", 0}, {"1", 1}};
    for (const auto& c : cases) {
        orvel_testing::Fake_Headers headers =
            vob_headers(qclient_oid_text(test_oid(7)), qclient_uuid_text(test_uuid(8)), "/vobstore/x.vbs");
        headers.push_back({"IsPublic", c.header});
        headers.push_back({"IsProject", c.header});
        Get_VOBInfo info("/vobs/x");
        EXPECT_EQ(0, info.parse_reply_blocks({Fake_Reply_Builder().part("VobInfo", headers).status(0).finish()}));
        EXPECT_EQ(c.value, info.is_public) << c.header;
        EXPECT_EQ(c.value, info.is_project) << c.header;
        EXPECT_EQ(0, info.get_status().code);
    }
}

// A VobInfo part that lacks what a mount needs fails the command, however
// the reply is split: the "Status" part after it does not make it a success.
TEST(GetVobInfoTest, AnIncompleteVobInfoFailsWholeOrSplit) {
    std::string family = qclient_oid_text(test_oid(7));
    std::string replica = qclient_uuid_text(test_uuid(8));
    struct {
        orvel_testing::Fake_Headers headers;
        std::string message;
    } cases[] = {
        {vob_headers("", replica, "/s"), "VOB family oid not found for \"/vobs/x\".\n"},
        {vob_headers("fam", replica, "/s"), "Invalid VOB OID fam.\n"},
        {vob_headers(family, "", "/s"), "VOB replica oid not found for \"/vobs/x\".\n"},
        {vob_headers(family, "not-an-oid", "/s"), "Invalid VOB OID not-an-oid.\n"},
        {vob_headers(family, replica, ""), "VOB storage not found for \"/vobs/x\".\n"},
    };
    // Each case spoils one of the three fields. An empty value and a value that does not parse
    // give different messages, and the latter quotes the text received.
    for (const auto& c : cases) {
        std::string reply = Fake_Reply_Builder().part("VobInfo", c.headers).status(0).finish();
        for (const auto& blocks : every_split(reply)) {
            Get_VOBInfo info("/vobs/x");
            ASSERT_EQ(QCLIENT_ST_INCOMPLETE, info.parse_reply_blocks(blocks)) << c.message;
            ASSERT_EQ(-1, info.get_status().code) << c.message;
            // The command's message has two lines: the cause found in the part, then the general
            // line about the unreadable reply.
            const std::string said = c.message + "The reply holds a part that cannot be read.\n";
            ASSERT_EQ(said, info.get_status().message);
            std::string message;
            tbs_status_t status = 0;
            ASSERT_EQ(KXA_ST_TRANSPORT, info.check_rpc_status(nullptr, message, &status));
            // The prefix is joined with no space or line feed, so the result reads "WAN server.VOB
            // family oid not found" and so on.
            ASSERT_EQ("Unable to complete RPC to WAN server." + said, message);
        }
    }
}

// ---- Get_Metadata, Lookup ------------------------------------------------------

// Records cross the wire whole: sizes above 4 GiB, 1023-byte paths, the
// checked-out flag and the scope.
TEST_F(MetadataTest, RecordsRoundTripThroughGetMetadataAndLookup) {
    // The loop puts a slash at 0, 50 and so on up to 1000, which makes 21 slashes in a path that
    // keeps its 1023 characters.
    std::string long_path(1023, 'p');
    for (size_t i = 0; i < long_path.size(); i += 50) long_path[i] = '/';
    // This generation would turn into -2 if it passed through a signed 32-bit number on the way.
    kesto_scope_t scope = scope_record(40, "/vobs/scope40", 0xfffffffeu);
    // Replaces the short path with 1023 characters and ends it by hand, since memset writes no
    // null byte.
    memset(scope.path, 's', 1023);
    scope.path[1023] = '\0';
    server_->scenario().add_file("/vobs/src", "lib/big.bin", "x");
    // Version and element get different sizes, so records that were swapped would show. Both sizes
    // need 64 bits: cut to 32, 5 GiB + 3 would become 1 GiB + 3, and 1 TiB would become 0.
    server_->scenario().edit("/vobs/src", "lib/big.bin", [&](Fake_Object& object) {
        object.version.vstat.fstat.size = (int64_t{5} << 30) + 3;
        object.version.checked_out = 1;
        snprintf(object.version.path, sizeof(object.version.path), "%s", long_path.c_str());
        object.element.vstat.fstat.size = (int64_t{1} << 40);
        snprintf(object.element.path, sizeof(object.element.path), "%s", long_path.c_str());
        object.scope = scope;
    });
    // Looked up after the edit, so that the copy holds the changed records. The directory supplies
    // the oids from which Lookup starts.
    Fake_Object file = *server_->scenario().find("/vobs/src", "lib/big.bin");
    Fake_Object dir = *server_->scenario().find("/vobs/src", "lib");

    // Both commands must give the same records for the same file, so they share these checks. A
    // failed ASSERT leaves only this lambda, and the test goes on with the next command; the name
    // in what tells which one failed.
    auto expect_file_records = [&](const Metadata_Reply_Base& cmd, const char* what) {
        kesto_vstat_t obj;
        kesto_vstat_t elem;
        tbs_oid_t scope_oid;
        uint32_t generation = 0;
        ASSERT_EQ(0, cmd.get_obj_metadata(&obj)) << what;
        ASSERT_EQ(0, cmd.get_elem_metadata(&elem)) << what;
        ASSERT_EQ(0, cmd.get_scope(&scope_oid, &generation)) << what;
        EXPECT_EQ(fake_xdr(file.version), fake_xdr(obj)) << what;
        EXPECT_EQ(fake_xdr(file.element), fake_xdr(elem)) << what;
        EXPECT_EQ((int64_t{5} << 30) + 3, obj.vstat.fstat.size) << what;
        EXPECT_EQ(long_path, obj.path) << what;
        EXPECT_EQ(1, obj.checked_out) << what;
        EXPECT_EQ(int64_t{1} << 40, elem.vstat.fstat.size) << what;
        tbs_uuid_t scope_uuid = as_uuid(scope_oid);
        EXPECT_TRUE(tbs_uuid_eq(&scope.scope_oid, &scope_uuid)) << what;
        EXPECT_EQ(0xfffffffeu, generation) << what;
    };

    // The version oid alone is enough to find the file; the element oid may be nil.
    Get_Metadata metadata(k_metadata_view, vob_.replica_uuid, file.version_oid, TBS_OID_NULL);
    ASSERT_EQ(0, metadata.run());
    expect_file_records(metadata, "Get_Metadata");

    // The oids here are those of the directory, and the leaf name picks the file in it.
    Lookup lookup(k_metadata_view, vob_.replica_uuid, dir.version_oid, dir.element_oid, "big.bin");
    ASSERT_EQ(0, lookup.run());
    expect_file_records(lookup, "Lookup");

    // Nil oids: the VOB's root directory.
    Get_Metadata root(k_metadata_view, vob_.replica_uuid, TBS_OID_NULL, TBS_OID_NULL);
    ASSERT_EQ(0, root.run());
    kesto_vstat_t obj;
    ASSERT_EQ(0, root.get_obj_metadata(&obj));
    Fake_Object root_dir = *server_->scenario().find("/vobs/src", "");
    EXPECT_EQ(3, obj.vstat.mtype);
    EXPECT_TRUE(tbs_oid_eq(&root_dir.version_oid, &obj.vstat.obj_oid));

    // A name that is not there: the server's failure, zero records.
    Lookup missing(k_metadata_view, vob_.replica_uuid, dir.version_oid, TBS_OID_NULL, "none.c");
    // As with an unknown VOB, run() succeeds and the refusal is in the status. The getters return
    // that same code, 1002, so a caller need not ask for the status first.
    ASSERT_EQ(0, missing.run());
    std::string message;
    tbs_status_t status = 0;
    EXPECT_EQ(KXA_ST_SERVER_FAILURE, missing.check_rpc_status(nullptr, message, &status));
    EXPECT_EQ(1002, status);
    EXPECT_EQ(1002, missing.get_obj_metadata(&obj));
    // The variable still held the root's record from above, so zeros here show that the getter
    // cleared it.
    EXPECT_TRUE(is_zero(&obj, sizeof(obj)));
}

// The expected lists are compared whole, so an argument sent empty for a nil oid, a nil VOB uuid
// or an empty leaf name would fail, and so would a changed order.
TEST_F(MetadataTest, ArgumentsAreWrittenOnlyWhenGiven) {
    tbs_uuid_t vob = vob_.replica_uuid;
    tbs_oid_t version = test_oid(20);
    tbs_oid_t element = test_oid(21);
    using Args = std::vector<std::pair<std::string, std::string>>;
    std::string view_text = qclient_uuid_text(k_metadata_view);
    std::string vob_text = qclient_uuid_text(vob);
    struct Case {
        const char* name;
        // Builds a command and runs it once. The result is dropped, because the case is about the
        // request alone and the server need not know the made-up oids.
        std::function<void()> run;
        Args args;
    } cases[] = {
        {"metadata",
         [&] { Get_Metadata(k_metadata_view, vob, version, element).run(); },
         {{"ViewUuid", view_text},
          {"VobUuid", vob_text},
          {"VersionOid", qclient_oid_text(version)},
          {"ElementOid", qclient_oid_text(element)}}},
        {"metadata of a root",
         [&] { Get_Metadata(k_metadata_view, vob, TBS_OID_NULL, TBS_OID_NULL).run(); },
         {{"ViewUuid", view_text}, {"VobUuid", vob_text}}},
        {"metadata without a VOB",
         [&] { Get_Metadata(k_metadata_view, TBS_UUID_NULL, version, TBS_OID_NULL).run(); },
         {{"ViewUuid", view_text}, {"VersionOid", qclient_oid_text(version)}}},
        {"lookup",
         [&] { Lookup(k_metadata_view, vob, version, element, "a b=c").run(); },
         {{"ViewUuid", view_text},
          {"VobUuid", vob_text},
          {"VersionOid", qclient_oid_text(version)},
          {"ElementOid", qclient_oid_text(element)},
          {"LeafName", "a b=c"}}},
        {"lookup without element and leaf",
         [&] { Lookup(k_metadata_view, vob, version, TBS_OID_NULL, "").run(); },
         {{"ViewUuid", view_text}, {"VobUuid", vob_text}, {"VersionOid", qclient_oid_text(version)}}},
        {"directory contents",
         [&] { Get_Directory_Contents(k_metadata_view, vob, version, TBS_OID_NULL, nullptr).run(); },
         {{"ViewUuid", view_text}, {"VobUuid", vob_text}, {"VersionOid", qclient_oid_text(version)}}},
    };
    // The log is cleared each time, so entry 0 is the request of this case. The leaf "a b=c" shows
    // that a space and an equals sign in a value arrive unchanged.
    for (const Case& c : cases) {
        server_->clear_requests();
        c.run();
        ASSERT_EQ(1u, server_->request_count()) << c.name;
        EXPECT_EQ(c.args, server_->requests()[0].args) << c.name;
    }
}

// A nil view uuid writes nothing and sets 30010, and the request still goes
// out (the server then answers it as it sees fit).
TEST_F(MetadataTest, ANilViewUuidWritesNoArgumentsYetIsSent) {
    tbs_oid_t version = test_oid(20);
    Get_Metadata metadata(TBS_UUID_NULL, vob_.replica_uuid, version, version);
    Lookup lookup(TBS_UUID_NULL, vob_.replica_uuid, version, version, "leaf");
    Get_Directory_Contents contents(TBS_UUID_NULL, vob_.replica_uuid, version, version, nullptr);
    struct {
        QClient_Abstract_Cmd* cmd;
        const char* rpc;
    } cases[] = {{&metadata, "Kesto_Torv::getmetadata_rpc"},
                 {&lookup, "Kesto_Torv::lookup_rpc"},
                 {&contents, "Kesto_Torv::get_directory_contents_rpc"}};
    // Each command is used twice: marshal_request is called directly to see its return value, then
    // run() shows that the same refusal does not keep the request back.
    for (const auto& c : cases) {
        QClient_Request_Args args;
        EXPECT_EQ(QCLIENT_ST_NIL_UUID, c.cmd->marshal_request(args)) << c.rpc;
        EXPECT_EQ("", args.get_args()) << c.rpc;
        EXPECT_EQ(QCLIENT_ST_NIL_UUID, c.cmd->get_status().code) << c.rpc;

        server_->clear_requests();
        // The error from writing the arguments does not come out of run(), so a result of 0 does
        // not mean that the arguments were sent.
        EXPECT_EQ(0, c.cmd->run()) << c.rpc;
        ASSERT_EQ(1u, server_->request_count()) << c.rpc;
        EXPECT_EQ(c.rpc, server_->requests()[0].rpc);
        EXPECT_EQ("", server_->requests()[0].rpcargs) << c.rpc;
    }
}

TEST(MetadataReplyTest, TheStatusCodeGatesTheRecords) {
    kesto_vstat_t sent = vstat_record(6, 12345, "/x");
    kesto_scope_t scope = scope_record(5, "/vobs/scope5", 9);
    // Holds the three records without a status. The first half of the test adds a status to a
    // copy, which leaves this builder fit for the reply without one.
    Fake_Reply_Builder parts;
    parts.part("Xdr_ObjScope", {}, fake_xdr(scope)).part("Xdr_ObjMetadata", {}, fake_xdr(sent));
    parts.part("Xdr_ElemMetadata", {}, fake_xdr(sent));

    // A failure code: zero-filled records and that code.
    Get_Metadata failed(k_metadata_view, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL);
    failed.parse_reply_blocks({Fake_Reply_Builder(parts).status(1014, "no version selected").finish()});
    // Starts out filled, so that the zeros below prove that the getter wrote to it even though it
    // returned a failure.
    kesto_vstat_t out = sent;
    EXPECT_EQ(1014, failed.get_obj_metadata(&out));
    EXPECT_TRUE(is_zero(&out, sizeof(out)));
    out = sent;
    EXPECT_EQ(1014, failed.get_elem_metadata(&out));
    EXPECT_TRUE(is_zero(&out, sizeof(out)));
    // The oid and the generation also start out non-zero, for the same reason.
    tbs_oid_t oid = test_oid(3);
    uint32_t generation = 1;
    EXPECT_EQ(1014, failed.get_scope(&oid, &generation));
    EXPECT_TRUE(tbs_oid_eq(&TBS_OID_NULL, &oid));
    EXPECT_EQ(0u, generation);

    // No "Status" part (code -1): what was decoded.
    Get_Metadata unfinished(k_metadata_view, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL);
    // The return value is not looked at here; the point is what the getters do afterwards. A code
    // of -1 means that no status was read, and unlike 1014 it does not hold the records back: they
    // return 0 and the decoded data.
    unfinished.parse_reply_blocks({parts.finish()});
    EXPECT_EQ(-1, unfinished.get_status().code);
    EXPECT_EQ(0, unfinished.get_obj_metadata(&out));
    EXPECT_EQ(fake_xdr(sent), fake_xdr(out));
    EXPECT_EQ(0, unfinished.get_scope(&oid, &generation));
    EXPECT_EQ(9u, generation);
}

// A record that does not decode fails the command whole or split: the
// "Status" 0 after it does not turn it into a success.
TEST(MetadataReplyTest, UndecodableMetadataFailsWholeOrSplit) {
    kesto_vstat_t good = vstat_record(6, 1, "/x");
    std::string bad = "not xdr";
    const char* ids[] = {"Xdr_ObjScope", "Xdr_ObjMetadata", "Xdr_ElemMetadata"};
    // The bad part stands between good ones. For "Xdr_ObjMetadata" it follows a good part of the
    // same name, so a record already decoded does not save the command.
    for (const char* id : ids) {
        std::string reply = Fake_Reply_Builder()
                                .part("Xdr_ObjMetadata", {}, fake_xdr(good))
                                .part(id, {}, bad)
                                .part("Xdr_ElemMetadata", {}, fake_xdr(good))
                                .status(0)
                                .finish();
        for (const auto& blocks : every_split(reply)) {
            Lookup lookup(k_metadata_view, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, "x");
            ASSERT_EQ(TBS_ST_ERR, lookup.parse_reply_blocks(blocks)) << id;
            // The status 0 lies behind the bad part and is not reached, so the code keeps its
            // starting value.
            ASSERT_EQ(-1, lookup.get_status().code) << id;
            std::string message;
            tbs_status_t status = 0;
            ASSERT_EQ(KXA_ST_TRANSPORT, lookup.check_rpc_status(nullptr, message, &status)) << id;
        }
    }
}

// ---- Get_Directory_Contents ------------------------------------------------------

struct Seen_Entry {
    // An entry is kept as plain text, numbers and encoded bytes, so that whole lists can be
    // compared and nothing points into the command's record.
    std::string name;
    uint32_t cookie;
    // Written as text, in which an oid from the command and a uuid from the scenario can be
    // compared directly.
    std::string scope_oid;
    uint32_t scope_generation;
    // The XDR bytes of the record; an entry that came without one holds the encoding of a zero
    // record.
    std::string obj;
    std::string elem;

    // Compares member by member, which lets the test check a whole vector of entries at once.
    bool operator==(const Seen_Entry&) const = default;
};

class Recording_Listener : public Get_Directory_Contents_Listener {
public:
    // Copies what it needs during the call, so later changes to the record do not reach the
    // entries already seen.
    tbs_status_t process_dirent(Directory_Entry_Metadata* record) override {
        entries.push_back(Seen_Entry{name_of(record->entry), record->entry.cookie, qclient_oid_text(record->scope_oid),
                                     record->scope_generation, fake_xdr(record->obj_metadata),
                                     fake_xdr(record->elem_metadata)});
        return 0;
    }
    std::vector<Seen_Entry> entries;
};

std::string entry_part(const std::string& name, uint32_t fileid) { return fake_xdr(dirent_record(name, fileid)); }

// An entry is passed on only when the next entry or the status shows that its metadata is
// complete. Object and element records belong to one entry and start from zero for the next, but a
// scope holds until another one arrives: e2 has no scope part and gets scope1 from e1, and e4 gets
// scope2 from e3. The unknown part "Other" is passed over and does not end e2.
TEST(DirectoryContentsTest, EachEntryComesWithTheMetadataAfterIt) {
    kesto_vstat_t obj1 = vstat_record(6, 100, "");
    kesto_vstat_t elem1 = vstat_record(5, 101, "");
    kesto_vstat_t obj2 = vstat_record(7, 200, "target/of/link");
    kesto_scope_t scope1 = scope_record(10, "/vobs/scope10", 4);
    kesto_scope_t scope2 = scope_record(20, "/vobs/scope20", 5);
    std::string reply = Fake_Reply_Builder()
                            .part("XdrDirectoryEntry", {}, entry_part("e1", 1))
                            .part("Xdr_ObjScope", {}, fake_xdr(scope1))
                            .part("Xdr_ObjMetadata", {}, fake_xdr(obj1))
                            .part("Xdr_ElemMetadata", {}, fake_xdr(elem1))
                            .part("XdrDirectoryEntry", {}, entry_part("e2", 2))
                            .part("Other", {}, "skipped")
                            .part("Xdr_ObjMetadata", {}, fake_xdr(obj2))
                            .part("XdrDirectoryEntry", {}, entry_part("e3", 3))
                            .part("Xdr_ObjScope", {}, fake_xdr(scope2))
                            .part("XdrDirectoryEntry", {}, entry_part("e4", 4))
                            .status(0)
                            .finish();
    std::string zero = fake_xdr(kesto_vstat_t{});
    std::string s1 = qclient_uuid_text(scope1.scope_oid);
    std::string s2 = qclient_uuid_text(scope2.scope_oid);
    // The columns are name, cookie, scope oid, scope generation, object and element. The cookie is
    // the file id plus 3, so e1 with id 1 has 4.
    std::vector<Seen_Entry> expected = {
        {"e1", 4, s1, 4, fake_xdr(obj1), fake_xdr(elem1)},
        {"e2", 5, s1, 4, fake_xdr(obj2), zero},
        {"e3", 6, s2, 5, zero, zero},
        {"e4", 7, s2, 5, zero, zero},
    };
    for (const auto& blocks : every_split(reply)) {
        Recording_Listener listener;
        Get_Directory_Contents contents(k_metadata_view, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, &listener);
        ASSERT_EQ(0, contents.parse_reply_blocks(blocks));
        ASSERT_EQ(0, contents.get_status().code);
        ASSERT_EQ(expected, listener.entries);
    }

    // An entry after which neither an entry nor the "Status" part arrives is
    // not delivered, and the reply without its status is incomplete.
    std::string cut = Fake_Reply_Builder()
                          .part("XdrDirectoryEntry", {}, entry_part("e1", 1))
                          .part("XdrDirectoryEntry", {}, entry_part("e2", 2))
                          .finish();
    Recording_Listener listener;
    Get_Directory_Contents contents(k_metadata_view, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, &listener);
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, contents.parse_reply_blocks({cut}));
    // The arrival of e2 completed e1, while nothing came to complete e2.
    ASSERT_EQ(1u, listener.entries.size());
    EXPECT_EQ("e1", listener.entries[0].name);
}

TEST(DirectoryContentsTest, ABadEntryEndsTheReplyWholeOrSplit) {
    std::string reply = Fake_Reply_Builder()
                            .part("XdrDirectoryEntry", {}, entry_part("e1", 1))
                            .part("XdrDirectoryEntry", {}, entry_part("e2", 2))
                            .part("XdrDirectoryEntry", {}, "bad")
                            .part("XdrDirectoryEntry", {}, entry_part("e4", 4))
                            .status(0)
                            .finish();
    // A part that does not decode still leaves the entries before it delivered: e1 and e2 reach
    // the listener, e4 behind it does not. The listener has therefore seen entries of a reply that
    // fails in the end, and only the return value tells.
    for (const auto& blocks : every_split(reply)) {
        Recording_Listener listener;
        Get_Directory_Contents contents(k_metadata_view, TBS_UUID_NULL, TBS_OID_NULL, TBS_OID_NULL, &listener);
        ASSERT_EQ(TBS_ST_ERR, contents.parse_reply_blocks(blocks));
        ASSERT_EQ(-1, contents.get_status().code);
        ASSERT_EQ(2u, listener.entries.size());
        ASSERT_EQ("e2", listener.entries[1].name);
    }
}

// Watches how much of the reply the command holds at once.
class Watched_Directory_Contents : public Get_Directory_Contents {
public:
    using Get_Directory_Contents::Get_Directory_Contents;
    // The base class handles the block first, so the size taken afterwards is what stays held
    // while waiting for the next block.
    void process_response(const char* data, size_t length) override {
        Get_Directory_Contents::process_response(data, length);
        ++blocks;
        most_held = std::max(most_held, get_response_size());
    }
    size_t blocks = 0;
    // The largest number of bytes left over after any block so far.
    size_t most_held = 0;
};

class Ordered_Listener : public Get_Directory_Contents_Listener {
public:
    // Checks each entry as it arrives rather than storing 50000 of them. The running count is the
    // number the entry should have: for count 3 the name must be "f00003", the object size 3 and
    // the element size 3 * 2^33. Such a size shows at once if an entry got its neighbour's record.
    tbs_status_t process_dirent(Directory_Entry_Metadata* record) override {
        char name[16];
        snprintf(name, sizeof(name), "f%05u", count);
        // The count is widened to 64 bits before the shift; shifting a 32-bit value by 33 is
        // undefined in C++.
        if (name_of(record->entry) != name || record->obj_metadata.vstat.fstat.size != count ||
            record->elem_metadata.vstat.fstat.size != int64_t{count} << 33)
            ++out_of_order;
        ++count;
        return 0;
    }
    // Entries seen so far, which is also the index expected of the next one.
    uint32_t count = 0;
    uint32_t out_of_order = 0;
};

TEST_F(MetadataTest, FiftyThousandEntriesInKilobyteBlocks) {
    constexpr uint32_t k_entries = 50000;
    Fake_Reply_Builder reply;
    // The two records are made once and reused; the loop changes only their sizes.
    kesto_vstat_t obj = vstat_record(6, 0, "");
    kesto_vstat_t elem = vstat_record(5, 0, "");
    for (uint32_t i = 0; i < k_entries; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "f%05u", i);
        obj.vstat.fstat.size = i;
        // The same rule that Ordered_Listener checks; the two must be changed together. The
        // highest value, 49999 * 2^33, fits well within 64 bits.
        elem.vstat.fstat.size = int64_t{i} << 33;
        reply.part("XdrDirectoryEntry", {}, entry_part(name, i));
        reply.part("Xdr_ObjMetadata", {}, fake_xdr(obj));
        reply.part("Xdr_ElemMetadata", {}, fake_xdr(elem));
    }
    reply.status(0);
    std::string body = reply.finish();
    // The scripted reply takes the place of the model's answer, so the directory oid given below
    // need not exist in the scenario.
    server_->script_reply("Kesto_Torv::get_directory_contents_rpc", Fake_Reply{200, body, reply.content_type(), {}});
    // Blocks of 1024 bytes without a pause between them make part borders fall at many different
    // places in a block.
    server_->set_reply_blocks(1024, std::chrono::milliseconds(0));

    Ordered_Listener listener;
    Watched_Directory_Contents contents(k_metadata_view, vob_.replica_uuid, test_oid(3), TBS_OID_NULL, &listener);
    ASSERT_EQ(0, contents.run());
    EXPECT_EQ(0, contents.get_status().code);
    // A lost or doubled entry shows in the count, a wrong order or mixed-up metadata in the second
    // check.
    EXPECT_EQ(k_entries, listener.count);
    EXPECT_EQ(0u, listener.out_of_order);
    // The reply went by in many blocks, and at no time was more held than a
    // block of the transfer and one unfinished part.
    EXPECT_GT(contents.blocks, 100u);
    // The limit is 32768 bytes, while the reply has 150000 entry and metadata parts, each with a
    // body. A command that gathered the reply before reading it would go far past the limit.
    EXPECT_LT(contents.most_held, 32u * 1024u) << "of a reply of " << body.size() << " bytes";
}

// Here the entries come from the scenario, not from a scripted reply: a file, a link and a
// directory, each compared with the model's own version and element records. Only the direct
// children of "d" are expected.
TEST_F(MetadataTest, DirectoryContentsOfTheModel) {
    server_->scenario().add_file("/vobs/src", "d/a.c", "a");
    server_->scenario().add_link("/vobs/src", "d/l", "a.c");
    server_->scenario().add_dir("/vobs/src", "d/sub");
    Fake_Object dir = *server_->scenario().find("/vobs/src", "d");
    Recording_Listener listener;
    Get_Directory_Contents contents(k_metadata_view, vob_.replica_uuid, dir.version_oid, TBS_OID_NULL, &listener);
    ASSERT_EQ(0, contents.run());
    std::string message;
    tbs_status_t status = -1;
    ASSERT_EQ(0, contents.check_rpc_status(nullptr, message, &status));
    // Fatal on a wrong count, because the loop below indexes three entries.
    ASSERT_EQ(3u, listener.entries.size());
    const char* names[] = {"a.c", "l", "sub"};
    for (size_t i = 0; i < 3; ++i) {
        Fake_Object child = *server_->scenario().find("/vobs/src", std::string("d/") + names[i]);
        EXPECT_EQ(names[i], listener.entries[i].name);
        EXPECT_EQ(fake_xdr(child.version), listener.entries[i].obj);
        EXPECT_EQ(fake_xdr(child.element), listener.entries[i].elem);
    }
}

}  // namespace
