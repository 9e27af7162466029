// Every field of the files of the view storage that the agent writes and
// reads back at its next start (".mounted_vobs", the view's metadata
// ".kesto", the element rules of ".config_spec"), given each value of
// testing/record_values.h through the door that brings it in: the door
// refuses it, with its status and nothing stored, or the file gives back at
// the next start what was written. The start is played in the process: the
// records are forgotten and the file, as it was written, read again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/kxagent_config_spec.h"
#include "agent/test/kxagent_op_test_util.h"
#include "agent/test/kxagent_server_view_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_reply.h"
#include "testing/record_values.h"
#include "tools/tavod/tavod_harness.h"

using kxagent_op_testing::run_request;
using orvel_testing::k_record_values;
using orvel_testing::Record_Value;

namespace {

// A value's text as an XML request carries it: a carriage return as a
// character reference (a raw one reads as a line feed).
std::string in_xml(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\r' ? std::string("&#13;") : std::string(1, c);
    return out;
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// What a door did with a value: refused it (its status), or let it through
// and the file gave back, at the next start, what was written.
struct Outcome {
    tbs_status_t status = 0;
    std::string written;
    std::string read_back;
};

// A field of a file: its door (given the value's text) and the labels of the
// values the door refuses, with its status. A value that an XML request
// cannot carry (a NUL byte) is not given to a request's door.
struct Field {
    const char* file;
    const char* name;
    const char* head;
    const char* tail;
    bool xml;
    // The text as it reaches the door: a part header of the server's reply
    // comes without the blanks and tabs around it (the transport's form).
    bool header;
    std::map<std::string, tbs_status_t> refused;
    std::function<Outcome(const std::string& text)> give;
};

// A server holding the VOBs "/proj" and "/other"; a driver with the view
// "vw1" registered; the view installed with its storage; logged in and
// online. No VOB is recorded.
class RecordFiles : public qclient_testing::Remote_Test {
protected:
    void SetUp() override {
        start_server();
        server_->scenario().add_vob("/proj");
        other_ = server_->scenario().add_vob("/other", true, false);
        ASSERT_EQ(0, login());
        kxagent_op_testing::install_server_view(storage_, driver_, view_, qclient_testing::test_uuid(77));
    }

    void TearDown() override {
        kxagent_op_testing::remove_server_view(driver_, view_);
        Remote_Test::TearDown();
    }

    std::string mounted_file() const { return storage_.dir() + "/.mounted_vobs"; }

    std::vector<std::string> driver_mounts() { return tavod_harness::lines(driver_->ok({"dump", "mount"}), "mount "); }

    // The driver's mounts of "/other"'s replica.
    size_t other_mounts() {
        size_t n = 0;
        for (const std::string& line : driver_mounts())
            n += line.find("replica=" + tbs_uuid_text(other_.replica_uuid)) != std::string::npos;
        return n;
    }

    tbs_oid_t other_replica() const {
        tbs_oid_t oid;
        tbs_uuid_to_oid(&other_.replica_uuid, &oid);
        return oid;
    }

    // The next start: the records forgotten, ".mounted_vobs" as it was
    // written read again and its VOBs mounted. The one record read back.
    VOB_mount_info restart_mounts() {
        const std::string written = kxagent_testing::read_file(mounted_file());
        kxagent_op_testing::forget_mount_records();
        kxagent_testing::write_file(mounted_file(), written);
        EXPECT_EQ(0, KXAgent_Config::getInstance()->remount_vobs());
        const auto records = KXAgent_Config::getInstance()->get_mount_map();
        EXPECT_EQ(1u, records.size());
        // The driver holds the VOB once, under the tag it was given.
        EXPECT_EQ(1u, other_mounts()) << driver_->ok({"dump", "mount"});
        return records.empty() ? VOB_mount_info() : records.begin()->second;
    }

    // Nothing of "/other" stays recorded or mounted under any of tags.
    void unmount_other(const std::vector<std::string>& tags) {
        kxagent_op_testing::forget_mount_records();
        KXAgent_TAVO_Ioctl ioctl(view_.get());
        for (const std::string& tag : tags) {
            tbs_status_t driver_status = 0;
            (void)ioctl.umount_vob(tag.c_str(), other_replica(), &driver_status);
        }
        ASSERT_EQ(0u, other_mounts()) << driver_->ok({"dump", "mount"});
    }

    // Nothing is recorded or mounted, ".mounted_vobs" is empty.
    void expect_nothing_stored() {
        EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_map().empty());
        EXPECT_EQ("", kxagent_testing::read_file(mounted_file()));
        EXPECT_TRUE(driver_mounts().empty()) << driver_->ok({"dump", "mount"});
    }

    static std::string mount_request(const std::string& tag) {
        return R"(<MountVob version="1" tx-id="5"><vob-tag mount-state="true">)" + in_xml(tag) +
               "</vob-tag></MountVob>";
    }

    // "/other"'s information as the server answers it, with storage.
    void script_storage(const std::string& storage) {
        orvel_testing::Fake_Reply_Builder body;
        body.part("VobInfo", {{"VobFamilyUuid", tbs_oid_text(other_.family_oid)},
                              {"VobReplicaUuid", tbs_uuid_text(other_.replica_uuid)},
                              {"VobStorage", storage},
                              {"IsPublic", "1"},
                              {"IsProject", "0"}});
        body.status(0);
        orvel_testing::Fake_Reply reply;
        reply.body = body.finish();
        reply.content_type = body.content_type();
        server_->script_reply("Kesto_Torv::getvobinfo_rpc", reply);
    }

    // A MkView request with field set to text, the others as usual and no
    // server settings: a request its door lets through fails for want of
    // them, before anything of a view is made.
    std::string mkview_request(const std::string& field, const std::string& text) const {
        std::map<std::string, std::string> fields = {
            {"view-uuid", tbs_uuid_text(qclient_testing::test_uuid(78))},
            {"view-type", "dynamic"},
            {"cltxt-cache-dir", storage_.dir() + "/c2"},
            {"server-tag", "vw2"},
            {"text-mode", "unix"},
        };
        fields[field] = in_xml(text);
        std::string request = R"(<MkView version="1">)";
        for (const auto& [name, value] : fields) request += "<" + name + ">" + value + "</" + name + ">";
        return request + "</MkView>";
    }

    // The view's metadata written for a view of field set to text, and read
    // back by a view made from the storage alone: the field's value.
    Outcome metadata_round_trip(const std::string& field, const std::string& text) {
        const std::string dir = storage_.dir() + "/k";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::map<std::string, std::string> fields = {
            {"view-uuid", tbs_uuid_text(qclient_testing::test_uuid(79))},
            {"view-type", "dynamic"},
            {"cltxt-cache-dir", storage_.dir() + "/c3"},
            {"server-tag", "vw3"},
            {"text-mode", "unix"},
        };
        fields[field] = text;
        std::unique_ptr<KXAgent_View> made(
            KXAgent_View::new_from_fields(dir, fields["cltxt-cache-dir"], fields["view-uuid"], fields["server-tag"],
                                          fields["text-mode"], fields["view-type"], false));
        Outcome out;
        out.written = text;
        out.status = made->create_metadata_file();
        if (out.status != 0) return out;
        std::unique_ptr<KXAgent_View> read(KXAgent_View::new_from_storage(dir));
        EXPECT_EQ(0, read->read_metadata_file(false));
        const std::map<std::string, std::string> got = {
            {"view-uuid", read->get_view_uuid()},
            {"view-type", read->get_view_type()},
            {"cltxt-cache-dir", read->get_cltxt_cache_dir()},
            {"server-tag", read->get_server_tag()},
            {"text-mode", read->get_text_mode()},
        };
        out.read_back = got.at(field);
        return out;
    }

    // A MkView field: its door, then the metadata's round trip of what it
    // let through.
    Outcome mkview_field(const std::string& field, const std::string& text) {
        int status = -1;
        const std::string response = run_request(mkview_request(field, text), &status);
        if (status != KXA_ST_BAD_SERVER_INFO) {
            Outcome out;
            out.status = status;
            return out;
        }
        return metadata_round_trip(field, text);
    }

    kxadb_testing::ViewStorage storage_;
    std::unique_ptr<tavod_harness::driver> driver_;
    std::unique_ptr<KXAgent_View> view_;
    orvel_testing::Fake_Vob other_;
};

// The element rules' text as the reader of ".config_spec" gives it back:
// its lines (split at line feeds) without the blanks, tabs, carriage returns
// and line feeds at their ends, the empty ones dropped, joined by "\r\n".
std::string rules_as_read(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        const size_t first = line.find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
            if (!out.empty()) out += "\r\n";
            out += line;
        }
        start = end + 1;
    }
    return out;
}

TEST_F(RecordFiles, EveryFieldIsRefusedAtItsDoorOrReadBackAsWritten) {
    constexpr tbs_status_t bad = TBS_ST_EINVAL;
    constexpr tbs_status_t too_long = TBS_ST_ENAMETOOLONG;
    constexpr tbs_status_t malformed = KXA_ST_BAD_REQUEST;
    // What a line of ".mounted_vobs" or ".kesto" cannot give back: its
    // reader trims each field's ends and ends a record at a line end.
    const std::map<std::string, tbs_status_t> line_ends = {
        {"a blank at the start", bad},   {"a blank at the end", bad}, {"a tab at the start", bad},
        {"a tab at the end", bad},       {"a carriage return", bad},  {"a line feed", bad},
        {"a line feed at the end", bad},
    };
    auto with = [](std::map<std::string, tbs_status_t> base, const std::map<std::string, tbs_status_t>& more) {
        base.insert(more.begin(), more.end());
        return base;
    };
    // A request's text is UTF-8, and an empty field is no field.
    const std::map<std::string, tbs_status_t> request_text = {{"a lone high byte", malformed}, {"empty", malformed}};

    const Field fields[] = {
        {".mounted_vobs", "VOB tag", "/oth", "er", true, false,
         with(with(line_ends, request_text), {{"an equals sign", bad}, {"4 KiB", too_long}}),
         [&](const std::string& text) {
             if (!text.empty()) server_->scenario().add_tag_spelling(text, "/other");
             int status = -1;
             run_request(mount_request(text), &status);
             Outcome out;
             out.status = status;
             if (status != 0) {
                 expect_nothing_stored();
                 return out;
             }
             const auto records = KXAgent_Config::getInstance()->get_mount_map();
             EXPECT_EQ(1u, records.size());
             out.written = records.empty() ? "" : records.begin()->first;
             out.read_back = restart_mounts().get_vob_tag();
             unmount_other({text, out.read_back});
             return out;
         }},
        // A part header holds no carriage return and no more than its line's
        // bound, and the server's answer without its storage is no answer.
        {".mounted_vobs",
         "VOB storage",
         "/vobstore/oth",
         "er.vbs",
         false,
         true,
         {{"a carriage return", KXA_ST_NO_VOB_INFO},
          {"a line feed", bad},
          {"a NUL byte", bad},
          {"4 KiB", KXA_ST_NO_VOB_INFO},
          {"empty", KXA_ST_NO_VOB_INFO}},
         [&](const std::string& text) {
             script_storage(text);
             int status = -1;
             run_request(mount_request("/other"), &status);
             Outcome out;
             out.status = status;
             if (status != 0) {
                 expect_nothing_stored();
                 return out;
             }
             out.written = KXAgent_Config::getInstance()->get_mount_info("/other").get_storage();
             const VOB_mount_info record = restart_mounts();
             out.read_back = record.get_storage();
             EXPECT_EQ("/other", record.get_vob_tag());
             EXPECT_EQ(tbs_oid_text(other_.family_oid), tbs_oid_text(record.get_family_oid()));
             EXPECT_EQ(tbs_uuid_text(other_.replica_uuid), tbs_oid_text(record.get_replica_oid()));
             EXPECT_TRUE(record.get_is_public());
             EXPECT_FALSE(record.get_is_project_vob());
             unmount_other({"/other"});
             return out;
         }},
        {".kesto", "server-tag", "vw", "2", true, false, with(with(line_ends, request_text), {{"4 KiB", too_long}}),
         [&](const std::string& text) { return mkview_field("server-tag", text); }},
        {".kesto", "cltxt-cache-dir", "/tmp/ca", "che", true, false,
         with(with(line_ends, request_text), {{"4 KiB", too_long}}),
         [&](const std::string& text) { return mkview_field("cltxt-cache-dir", text); }},
        {".kesto", "text-mode", "un", "ix", true, false, with(line_ends, request_text),
         [&](const std::string& text) { return mkview_field("text-mode", text); }},
        {".kesto", "view-type", "dyn", "amic", true, false, with(line_ends, request_text),
         [&](const std::string& text) { return mkview_field("view-type", text); }},
    };

    for (const Field& field : fields) {
        for (const Record_Value& value : k_record_values) {
            const std::string text = value.make(field.head, field.tail);
            SCOPED_TRACE(std::string(field.file) + " " + field.name + ", " + value.label + ": " +
                         testing::PrintToString(text));
            // An XML request holds no NUL byte.
            if (field.xml && has_nul(text)) continue;
            const Outcome out = field.give(text);
            const auto refused = field.refused.find(value.label);
            if (refused != field.refused.end()) {
                EXPECT_EQ(refused->second, out.status);
                continue;
            }
            ASSERT_EQ(0, out.status);
            EXPECT_EQ(field.header ? KXAgent_Util::trim(text) : text, out.written);
            EXPECT_EQ(out.written, out.read_back);
        }
    }
}

// The one check of a VOB's tag and storage, at every door that brings one
// in (a client's MountVob, the server's tags and storage paths) and at the
// writer of ".mounted_vobs": what a line of the file cannot give back as it
// was written is refused, and the record is not stored.
TEST_F(RecordFiles, AVobTagOrStorageItsLineCannotGiveBackIsRefused) {
    const std::set<std::string> line_cannot = {
        "a blank at the start",   "a blank at the end", "a tab at the start",
        "a tab at the end",       "a carriage return",  "a line feed",
        "a line feed at the end", "a NUL byte",         "empty",
    };
    for (const Record_Value& value : k_record_values) {
        const std::string tag = value.make("/oth", "er");
        const std::string storage = value.make("/vobstore/oth", "er.vbs");
        SCOPED_TRACE(std::string(value.label) + ": " + testing::PrintToString(tag) + " " +
                     testing::PrintToString(storage));
        tbs_status_t tag_status = 0;
        tbs_status_t storage_status = 0;
        if (std::string(value.label) == "4 KiB") {
            tag_status = storage_status = TBS_ST_ENAMETOOLONG;
        } else if (line_cannot.count(value.label) != 0) {
            tag_status = storage_status = TBS_ST_EINVAL;
        } else if (std::string(value.label) == "an equals sign") {
            // The tag ends at a line's first "=".
            tag_status = TBS_ST_EINVAL;
        }
        EXPECT_EQ(tag_status, KXAgent_Util::check_named(tag, kxa_named_t::vob_tag));
        EXPECT_EQ(storage_status, KXAgent_Util::check_named(storage, kxa_named_t::vob_storage));
        auto expect_not_written = [&](const std::string& vob_tag, const std::string& vob_storage) {
            const VOB_mount_info record(vob_tag, other_replica(), other_.family_oid, true, true, false, vob_storage);
            EXPECT_EQ(KXA_ST_MOUNT_FILE, KXAgent_Config::getInstance()->set_mount_state(record));
            EXPECT_TRUE(KXAgent_Config::getInstance()->get_mount_map().empty());
            EXPECT_EQ("", kxagent_testing::read_file(mounted_file()));
        };
        if (tag_status != 0) expect_not_written(tag, "/vobstore/other.vbs");
        if (storage_status != 0) expect_not_written("/other", storage);
    }
}

// The view's uuid names its pipe directory and its database: a text that is
// not a uuid whole is refused when the view is made, before anything of it
// is (KXAgent_View::create).
TEST_F(RecordFiles, TheViewsUuidIsAUuidWholeOrRefused) {
    const std::string uuid = tbs_uuid_text(qclient_testing::test_uuid(79));
    for (const Record_Value& value : k_record_values) {
        const std::string text = value.make(uuid.substr(0, 16), uuid.substr(16));
        SCOPED_TRACE(std::string(value.label) + ": " + testing::PrintToString(text));
        std::unique_ptr<KXAgent_View> made(KXAgent_View::new_from_storage(storage_.dir() + "/u"));
        const tbs_status_t status = made->set_view_uuid(text);
        if (text != uuid) {
            EXPECT_EQ(KXA_ST_BAD_VIEW, status);
            continue;
        }
        ASSERT_EQ(0, status);
        const Outcome out = metadata_round_trip("view-uuid", text);
        ASSERT_EQ(0, out.status);
        EXPECT_EQ(text, out.read_back);
    }
}

// The numbers and flags of ".kesto" and ".mounted_vobs" are written by the
// agent from values of their own type, and read back as they were.
TEST_F(RecordFiles, NumbersAndFlagsAreReadBackAsWritten) {
    std::string said;
    ASSERT_EQ(0, view_->set_cache_size(KXA_CACHE_MIN_SIZE + 12345, said, true)) << said;
    std::unique_ptr<KXAgent_View> read(KXAgent_View::new_from_storage(storage_.dir()));
    ASSERT_EQ(0, read->read_metadata_file(false));
    EXPECT_EQ(KXA_CACHE_MIN_SIZE + 12345, read->get_cache_size());
    EXPECT_FALSE(read->get_preserve_vob_mtime());

    for (const bool is_public : {false, true}) {
        for (const bool is_project : {false, true}) {
            SCOPED_TRACE(std::to_string(is_public) + std::to_string(is_project));
            const VOB_mount_info record("/other", other_replica(), other_.family_oid, true, is_public, is_project,
                                        "/vobstore/other.vbs");
            ASSERT_EQ(0, KXAgent_Config::getInstance()->set_mount_state(record));
            ASSERT_EQ(0, KXAgent_TAVO_Ioctl(view_.get())
                             .mount_vob("/other", "/vobstore/other.vbs", other_replica(), other_.family_oid));
            const VOB_mount_info back = restart_mounts();
            EXPECT_EQ(is_public, back.get_is_public());
            EXPECT_EQ(is_project, back.get_is_project_vob());
            EXPECT_EQ(tbs_oid_text(other_.family_oid), tbs_oid_text(back.get_family_oid()));
            EXPECT_EQ(tbs_oid_text(other_replica()), tbs_oid_text(back.get_replica_oid()));
            unmount_other({"/other"});
        }
    }
}

// The element rules are kept in a form of their own: the reader gives back
// each rule without the blanks and tabs around it, the blank lines dropped,
// the rules joined by "\r\n" (stored files and clients rely on it). Every
// rule comes back as it was given, whatever bytes it holds.
TEST_F(RecordFiles, ElementRulesAreReadBackRuleByRule) {
    KXAgent_ConfigSpec cache(storage_.dir());
    for (const Record_Value& value : k_record_values) {
        for (const bool tesk : {false, true}) {
            const std::string text = "element * /main/0\n" + value.make("element /proj/oth", "er /main/LATEST");
            SCOPED_TRACE(std::string(value.label) + (tesk ? " (tesk)" : "") + ": " + testing::PrintToString(text));
            ASSERT_EQ(0, tesk ? cache.save_tesk_elem_rules(text) : cache.save_elem_rules(text));
            std::string back;
            ASSERT_EQ(0, tesk ? cache.get_cached_tesk_elem_rules(back) : cache.get_cached_elem_rules(back));
            EXPECT_EQ(rules_as_read(text), back);
        }
    }
}

}  // namespace
