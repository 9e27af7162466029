/*
 * Checks how the agent reads its settings from kesto.conf and how it records mounted VOBs, in
 * memory and in the ".mounted_vobs" file of the view storage. The settings tests write the file
 * first and ask for the KXAgent_Config instance after it, so they do not depend on when the
 * settings are read. The mount tests go through a fixture that points the configuration at a
 * temporary storage and stands in for the real mount. There set_mount_state changes the index and
 * rewrites the file, and remount_vobs goes the other way, from the file through the mount callback
 * back to set_mount_state.
 */
#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "platform/testing/platform_testing.h"

using kxagent_testing::exists;
using kxagent_testing::read_file;
using kxagent_testing::TempDir;
using kxagent_testing::TempHome;
using kxagent_testing::write_file;

namespace {

tbs_oid_t oid_of(const char* text) {
    tbs_oid_t oid;
    EXPECT_EQ(0, tbs_str_to_oid(text, &oid)) << text;
    return oid;
}

// The texts are used both as oids, to build records, and through tbs_str_to_uuid, to look records
// up by replica, so they must parse as either.
const char k_replica_a[] = "11111111.22223333.4444.55:66:77:88:99:aa";
const char k_family_a[] = "aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33";
const char k_replica_b[] = "01020304.05060708.090a.0b:0c:0d:0e:0f:10";
const char k_family_b[] = "f1f2f3f4.f5f6f7f8.f9fa.fb:fc:fd:fe:ff:00";

// The storage path holds "=", the separator of the file's fields, so each round trip of this
// record also shows that the last field is not split.
VOB_mount_info vob_a(bool mounted = true) {
    return VOB_mount_info("/vobs/a", oid_of(k_replica_a), oid_of(k_family_a), mounted, true, false,
                          "/srv/vobs/a=store.vbs");
}

// The tag starts with the text of vob_a's tag but names another component, which the path lookups
// rely on. The public and project flags are the reverse of vob_a's, so swapped fields would show.
VOB_mount_info vob_b(bool mounted = true) {
    return VOB_mount_info("/vobs/ab", oid_of(k_replica_b), oid_of(k_family_b), mounted, false, true,
                          "/srv/vobs/ab.vbs");
}

// Field by field, so that a failure names the part that differs. The oids go into locals because
// tbs_oid_eq takes addresses.
void expect_same(const VOB_mount_info& want, const VOB_mount_info& got) {
    EXPECT_EQ(want.get_vob_tag(), got.get_vob_tag());
    tbs_oid_t a = want.get_replica_oid(), b = got.get_replica_oid();
    EXPECT_TRUE(tbs_oid_eq(&a, &b));
    a = want.get_family_oid();
    b = got.get_family_oid();
    EXPECT_TRUE(tbs_oid_eq(&a, &b));
    EXPECT_EQ(want.get_mounted(), got.get_mounted());
    EXPECT_EQ(want.get_is_public(), got.get_is_public());
    EXPECT_EQ(want.get_is_project_vob(), got.get_is_project_vob());
    EXPECT_EQ(want.get_storage(), got.get_storage());
}

// A lookup that finds nothing gives a default-constructed record, not an error, so a miss is
// checked against one.
void expect_empty(const VOB_mount_info& record) { expect_same(VOB_mount_info(), record); }

// ---- Settings -------------------------------------------------------------------

TEST(KXAgentConfigTest, ConfigLines) {
    // Only the first "=" separates: "url = a=b=c" gives key "url" and value "a=b=c". A line
    // without a key or without a value is refused, as is a comment, even an indented one.
    struct {
        const char* line;
        bool ok;
        const char *key, *value;
    } cases[] = {
        {"  kestoNumCmapi =  3  ", true, "kestoNumCmapi", "3"},
        {"\tkestoNumTavo\t=\t9\r\n", true, "kestoNumTavo", "9"},
        {"url = a=b=c", true, "url", "a=b=c"},
        {"#kestoNumCmapi = 3", false, "", ""},
        {"   # kestoNumCmapi = 3", false, "", ""},
        {"kestoNumCmapi =", false, "", ""},
        {"kestoNumCmapi = \t", false, "", ""},
        {" = 3", false, "", ""},
        {"kestoNumCmapi 3", false, "", ""},
        {"", false, "", ""},
        {" \t\r\n", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string key, value;
        EXPECT_EQ(c.ok, KXAgent_Config::parse_config_line(c.line, &key, &value)) << c.line;
        // For a refused line the expected key is empty too: "kestoNumCmapi =" must not hand out
        // the key it began with.
        EXPECT_EQ(c.key, key) << c.line;
        EXPECT_EQ(c.value, value) << c.line;
    }
}

// With no file, the thread counts have built-in defaults, 7 and 5, while an unknown name reads as
// empty text and as false.
TEST(KXAgentConfigTest, DefaultsWithoutFile) {
    TempHome home;
    KXAgent_Config* config = KXAgent_Config::getInstance();
    EXPECT_EQ("7", config->find("kestoNumCmapi"));
    EXPECT_EQ(7, config->find_int("kestoNumCmapi"));
    EXPECT_EQ(5, config->find_int("kestoNumTavo"));
    EXPECT_EQ(0, config->get_trace_level());
    EXPECT_EQ("", config->get_trace_subsystem());
    EXPECT_EQ("", config->find("anything"));
    EXPECT_FALSE(config->find_bool("anything"));
}

// A line that does not parse changes nothing: kestoNumTavo appears once commented out and once
// without a value, so its default 5 stays. Of two lines for one key the later wins, so "custom"
// reads "later", not "a=b".
TEST(KXAgentConfigTest, FileOverridesDefaults) {
    TempHome home;
    write_file(home.path() + "/kesto.conf",
               "# agent settings\n"
               "  kestoNumCmapi =  3  \n"
               "#kestoNumTavo = 9\n"
               "kestoNumTavo =\n"
               "kestoTraceLevel=4\r\n"
               "kestoTraceSubsystem = KXAGENT:QCLIENT\n"
               "custom = a=b\n"
               "flag = TRUE\n"
               "custom = later\n"
               "no equals sign here\n");
    KXAgent_Config* config = KXAgent_Config::getInstance();
    EXPECT_EQ(3, config->find_int("kestoNumCmapi"));
    EXPECT_EQ(5, config->find_int("kestoNumTavo"));
    EXPECT_EQ(4, config->get_trace_level());
    EXPECT_EQ("KXAGENT:QCLIENT", config->get_trace_subsystem());
    EXPECT_EQ("later", config->find("custom"));
    EXPECT_TRUE(config->find_bool("flag"));
    EXPECT_EQ("", config->find("no equals sign here"));
}

// A number that does not fit an int reads as 0, not as the default: kestoNumCmapi gives 0 rather
// than 7 for -2147483649, one below the smallest int. 2147483647 is the largest that fits and is
// kept.
TEST(KXAgentConfigTest, NumbersOutOfRangeReadAsNoNumber) {
    TempHome home;
    write_file(home.path() + "/kesto.conf",
               "kestoTraceLevel = 4294967300\n"
               "kestoNumCmapi = -2147483649\n"
               "kestoNumTavo = 2147483647\n");
    KXAgent_Config* config = KXAgent_Config::getInstance();
    // 4294967300 is 2^32 + 4, so a plain cut to 32 bits would pass for a valid level 4.
    EXPECT_EQ(0, config->get_trace_level());  // 4 once cut to 32 bits
    EXPECT_EQ(0, config->find_int("kestoNumCmapi"));
    EXPECT_EQ(2147483647, config->find_int("kestoNumTavo"));
}

TEST(KXAgentConfigTest, OneInstanceForAllThreads) {
    TempHome home;
    // Sized before the threads start, so each thread writes an element of its own and no lock is
    // needed; the elements are compared only after the joins.
    std::vector<KXAgent_Config*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = KXAgent_Config::getInstance(); });
    for (auto& t : threads) t.join();
    for (KXAgent_Config* c : seen) EXPECT_EQ(seen[0], c);
}

// ---- Mount records -------------------------------------------------------------------

class KXAgentMountTest : public ::testing::Test {
protected:
    // The storage callback holds its own copy of the path. The mount callback notes the tag before
    // it looks for a planned failure, so failed attempts are listed too; a planned failure returns
    // without recording the VOB. It uses config_ only when a remount calls it, by which time the
    // last line here has set it.
    void SetUp() override {
        std::string storage = view_.path();
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        KXAgent_Config::set_mount_proc([this](const VOB_mount_info& record) {
            mounted_.push_back(record.get_vob_tag());
            auto it = failures_.find(record.get_vob_tag());
            if (it != failures_.end()) return it->second;
            return config_->set_mount_state(record);
        });
        config_ = KXAgent_Config::getInstance();
    }
    std::string file() const { return view_ / ".mounted_vobs"; }

    TempHome home_;
    TempDir view_;
    KXAgent_Config* config_ = nullptr;
    // Tags handed to the mount callback, in call order. Direct calls of set_mount_state do not
    // appear here.
    std::vector<std::string> mounted_;
    // Status the callback gives for a tag instead of recording it; a tag not listed is mounted
    // normally.
    std::map<std::string, tbs_status_t> failures_;
};

// The VOBs are recorded in the order b, a, yet the file lists a first: lines are sorted by tag.
// Fields are tag, replica, family, public, project and storage. The mounted flag has no field,
// since a line in the file already means mounted.
TEST_F(KXAgentMountTest, FileFormatAndRoundTrip) {
    ASSERT_EQ(0, config_->set_mount_state(vob_b()));
    ASSERT_EQ(0, config_->set_mount_state(vob_a()));
    std::string text = read_file(file());
    EXPECT_EQ(std::string("/vobs/a=") + k_replica_a + "=" + k_family_a + "=true=false=/srv/vobs/a=store.vbs\n" +
                  "/vobs/ab=" + k_replica_b + "=" + k_family_b + "=false=true=/srv/vobs/ab.vbs\n",
              text);
    // The temporary file beside the real one must be gone once the replacement is done.
    EXPECT_FALSE(exists(file() + ".tmp"));
    auto a = decode_mount_info(text.substr(0, text.find('\n')));
    ASSERT_TRUE(a);
    expect_same(vob_a(), *a);
}

// The middle one of three lines is removed, so both neighbours must survive whole: a at the start
// of the text, and c right after a line end.
TEST_F(KXAgentMountTest, UnmountRemovesTheLine) {
    VOB_mount_info c("/vobs/c", oid_of("00000000.00000000.0000.00:00:00:00:00:01"),
                     oid_of("00000000.00000000.0000.00:00:00:00:00:02"), true, false, false, "/s/c");
    ASSERT_EQ(0, config_->set_mount_state(c));
    ASSERT_EQ(0, config_->set_mount_state(vob_b()));
    ASSERT_EQ(0, config_->set_mount_state(vob_a()));
    ASSERT_EQ(0, config_->set_mount_state(vob_b(false)));
    std::string text = read_file(file());
    EXPECT_EQ(0u, text.find("/vobs/a="));
    EXPECT_NE(std::string::npos, text.find("\n/vobs/c="));
    EXPECT_EQ(std::string::npos, text.find("/vobs/ab"));
    EXPECT_FALSE(config_->get_mount_state("/vobs/ab"));
    // The replica lookup must forget the VOB as well as the tag lookup; a leftover entry there
    // would still return the unmounted record.
    tbs_uuid_t replica;
    ASSERT_EQ(0, tbs_str_to_uuid(k_replica_b, &replica));
    expect_empty(config_->get_mount_info(replica));
    EXPECT_EQ(2u, config_->get_mount_map().size());
}

TEST_F(KXAgentMountTest, LookupsByTagAndReplica) {
    ASSERT_EQ(0, config_->set_mount_state(vob_a()));
    expect_same(vob_a(), config_->get_mount_info("/vobs/a"));
    tbs_uuid_t replica;
    ASSERT_EQ(0, tbs_str_to_uuid(k_replica_a, &replica));
    expect_same(vob_a(), config_->get_mount_info(replica));
    EXPECT_TRUE(config_->get_mount_state("/vobs/a"));
    EXPECT_FALSE(config_->get_mount_state("/vobs/unknown"));
    expect_empty(config_->get_mount_info("/vobs/unknown"));
    expect_empty(config_->get_mount_info(TBS_UUID_NULL));
}

// A "=" in the tag would shift every later field, and a line feed in the storage would add a
// second line that reads as another VOB. Such records are refused before anything changes, so
// neither the index nor the file shows them.
TEST_F(KXAgentMountTest, RecordsTheFileCannotHoldAreRefused) {
    VOB_mount_info eq("/vobs/x=y", oid_of(k_replica_a), oid_of(k_family_a), true, false, false, "/s");
    VOB_mount_info nl("/vobs/x", oid_of(k_replica_a), oid_of(k_family_a), true, false, false, "/s\n/vobs/evil=1");
    EXPECT_EQ(KXA_ST_MOUNT_FILE, config_->set_mount_state(eq));
    EXPECT_EQ(KXA_ST_MOUNT_FILE, config_->set_mount_state(nl));
    EXPECT_TRUE(config_->get_mount_map().empty());
    EXPECT_FALSE(exists(file()));
}

// Unlike a refused record, a valid one stays in the index when the file cannot be written: the
// status reports the failure, but lookups still find the VOB. The second half does the same with
// no storage known at all, which gives KXA_ST_INTERNAL instead.
TEST_F(KXAgentMountTest, WriteFailureKeepsTheIndexChange) {
    std::string gone = view_ / "missing";
    KXAgent_Config::set_storage_proc([gone] { return gone; });
    EXPECT_EQ(KXA_ST_MOUNT_FILE, config_->set_mount_state(vob_a()));
    EXPECT_TRUE(config_->get_mount_state("/vobs/a"));
    KXAgent_Config::set_storage_proc(nullptr);
    EXPECT_EQ(KXA_ST_INTERNAL, config_->set_mount_state(vob_b()));
    EXPECT_TRUE(config_->get_mount_state("/vobs/ab"));
}

TEST_F(KXAgentMountTest, EveryFailedStepOfTheFilesReplacementIsReported) {
    ASSERT_EQ(0, config_->set_mount_state(vob_a()));
    const std::string only_a = read_file(file());
    ASSERT_EQ(0, config_->set_mount_state(vob_b()));
    const std::string both = read_file(file());
    // In order: the file, the step that brings back the old text by unmounting b, the replacement
    // under test with its success as a bool, and the checks for the old and the new text. The
    // ASSERT_EQ in the second leaves only that lambda, not the test.
    replace_sweep_writer writer{
        file(),
        [&] { ASSERT_EQ(0, config_->set_mount_state(vob_b(false))); },
        [&] { return config_->set_mount_state(vob_b()) == 0; },
        [&](const std::string& text) { return text == only_a; },
        [&](const std::string& text) { return text == both; },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// The storage callback comes first and the installed view is the fallback; with neither, the path
// is empty.
TEST(KXAgentMountFileTest, WithoutAStorageSourceTheInstalledViewsStorageHoldsTheFile) {
    KXAgent_Config::set_storage_proc(nullptr);
    EXPECT_EQ("", get_mounted_file()) << "no view";
    std::unique_ptr<KXAgent_View> view(KXAgent_View::new_from_storage("/views/v1"));
    KXAgent_View_Handler::set_view(view.get());
    EXPECT_EQ("/views/v1/.mounted_vobs", get_mounted_file());
    // set_view(nullptr) does not delete the view, so the unique_ptr still owns it. Without this
    // call the handler would keep a pointer to a destroyed view, and the next set_view of a view
    // would fail its assertion that none is installed.
    KXAgent_View_Handler::set_view(nullptr);
}

TEST(KXAgentMountDecodeTest, Lines) {
    // Blanks around the fields and the trailing carriage return are dropped, while the "=" signs
    // inside the storage stay. The flags are stricter than the settings: "TRUE" counts as false
    // here, but as true for find_bool.
    std::string ok = std::string("/vobs/a = ") + k_replica_a + " = " + k_family_a + " = true = TRUE = /s/a=b=c \r";
    auto record = decode_mount_info(ok);
    ASSERT_TRUE(record);
    EXPECT_EQ("/vobs/a", record->get_vob_tag());
    EXPECT_EQ("/s/a=b=c", record->get_storage());
    EXPECT_TRUE(record->get_mounted());
    EXPECT_TRUE(record->get_is_public());
    EXPECT_FALSE(record->get_is_project_vob());  // only "true" exactly

    const std::string r = k_replica_a, f = k_family_a;
    // Each line spoils one thing in an otherwise good record, so a wrongly accepted line points at
    // the check that is gone.
    const std::string bad[] = {
        "",
        "/vobs/a=" + r + "=" + f + "=true=false",      // four "="
        "=" + r + "=" + f + "=true=false=/s",          // empty tag
        "/vobs/a=" + r + "=" + f + "=true=false= ",    // empty storage
        "/vobs/a==" + f + "=true=false=/s",            // empty replica
        "/vobs/a=not-an-oid=" + f + "=true=false=/s",  // bad replica
        "/vobs/a=" + r + "=zzzz=true=false=/s",        // bad family
        "/vobs/a=" + r + "=" + f + "==false=/s",       // empty flag
    };
    for (const std::string& line : bad) EXPECT_FALSE(decode_mount_info(line)) << line;
}

// A tag matches only whole components: "/vobs/ab/z/" belongs to /vobs/ab and leaves "z", but
// "/vobs/abc" belongs to nothing. Backslashes count as slashes, slashes at either end of the rest
// are dropped, and case matters.
TEST_F(KXAgentMountTest, ComponentBoundaryLookup) {
    ASSERT_EQ(0, config_->set_mount_state(vob_a()));
    ASSERT_EQ(0, config_->set_mount_state(vob_b()));
    struct {
        const char* path;
        tbs_status_t status;
        const char* rest;
        const char* tag;
    } cases[] = {
        {"/vobs/a", 0, "", "/vobs/a"},
        {"/vobs/a/", 0, "", "/vobs/a"},
        {"/vobs/a/x/y", 0, "x/y", "/vobs/a"},
        {"\\vobs\\a\\src\\f.c", 0, "src/f.c", "/vobs/a"},
        {"/vobs/ab/z/", 0, "z", "/vobs/ab"},
        {"/vobs/abc", KXA_ST_NOT_MOUNTED, "/vobs/abc", ""},
        {"/vobs", KXA_ST_NOT_MOUNTED, "/vobs", ""},
        {"/VOBS/a", KXA_ST_NOT_MOUNTED, "/VOBS/a", ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, because the call replaces the path with the part below the
        // VOB; when no VOB matches, the path must come back unchanged.
        std::string path = c.path;
        VOB_mount_info record;
        EXPECT_EQ(c.status, config_->get_vob_info_and_path(path, record)) << c.path;
        EXPECT_EQ(c.rest, path) << c.path;
        EXPECT_EQ(c.tag, record.get_vob_tag()) << c.path;
    }
}

// The reverse of the prefix case: the only recorded tag is longer than the component asked for,
// and must not be taken for a near match.
TEST_F(KXAgentMountTest, LongerTagDoesNotHoldAShorterPath) {
    ASSERT_EQ(0, config_->set_mount_state(vob_b()));  // /vobs/ab only
    std::string path = "/vobs/a/x";
    VOB_mount_info record;
    EXPECT_EQ(KXA_ST_NOT_MOUNTED, config_->get_vob_info_and_path(path, record));
    EXPECT_EQ("/vobs/a/x", path);
}

TEST_F(KXAgentMountTest, RemountRoundTrip) {
    ASSERT_EQ(0, config_->set_mount_state(vob_a()));
    ASSERT_EQ(0, config_->set_mount_state(vob_b()));
    // Unmounting rewrites the file without the VOBs, so the text is kept here and put back by hand
    // before the remount.
    std::string saved = read_file(file());
    ASSERT_EQ(0, config_->set_mount_state(vob_a(false)));
    ASSERT_EQ(0, config_->set_mount_state(vob_b(false)));
    ASSERT_TRUE(config_->get_mount_map().empty());
    write_file(file(), saved + "\n");  // an empty line is skipped
    EXPECT_EQ(0, config_->remount_vobs());
    EXPECT_EQ((std::vector<std::string>{"/vobs/a", "/vobs/ab"}), mounted_);
    expect_same(vob_a(), config_->get_mount_info("/vobs/a"));
    expect_same(vob_b(), config_->get_mount_info("/vobs/ab"));
    // The extra empty line written above is gone, which shows that the remount wrote the file anew
    // from the index.
    EXPECT_EQ(saved, read_file(file()));
    // Recorded VOBs: the file is not read again.
    EXPECT_EQ(KXA_ST_IN_PROGRESS, config_->remount_vobs());
}

// A view that never had a VOB mounted has no file; that is a success with nothing to do.
TEST_F(KXAgentMountTest, RemountWithoutFile) {
    EXPECT_EQ(0, config_->remount_vobs());
    EXPECT_TRUE(mounted_.empty());
}

TEST_F(KXAgentMountTest, RemountWithoutView) {
    KXAgent_Config::set_storage_proc(nullptr);
    EXPECT_EQ(KXA_ST_INTERNAL, config_->remount_vobs());
}

// The bad line comes first and must not stop the good one after it; the status still tells that a
// line was lost.
TEST_F(KXAgentMountTest, RemountReportsUndecodableLines) {
    write_file(file(), std::string("garbage line\n/vobs/a=") + k_replica_a + "=" + k_family_a + "=true=false=/s/a\n");
    EXPECT_EQ(KXA_ST_MOUNT_DECODE, config_->remount_vobs());
    EXPECT_EQ(std::vector<std::string>{"/vobs/a"}, mounted_);
}

// A later success must not overwrite an earlier failure, and the failure must not end the loop:
// all three are tried, and the third is recorded. The replicas differ so that the records stay
// distinct in the replica lookup.
TEST_F(KXAgentMountTest, RemountReportsAnyFailedMount) {
    const std::string r = k_replica_a, f = k_family_a;
    write_file(file(), "/vobs/1=" + r + "=" + f + "=true=false=/s/1\n" +  //
                           "/vobs/2=" + std::string(k_replica_b) + "=" + f + "=true=false=/s/2\n" + "/vobs/3=" +
                           std::string("00000000.00000000.0000.00:00:00:00:00:03") + "=" + f + "=true=false=/s/3\n");
    failures_["/vobs/1"] = KXA_ST_FAILURE;  // the first fails, the last succeeds
    EXPECT_EQ(KXA_ST_FAILURE, config_->remount_vobs());
    EXPECT_EQ((std::vector<std::string>{"/vobs/1", "/vobs/2", "/vobs/3"}), mounted_);
    EXPECT_TRUE(config_->get_mount_state("/vobs/3"));
}

TEST_F(KXAgentMountTest, ConcurrentChanges) {
    constexpr int k_threads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([this, t] {
            char replica[64];
            // The thread number plus one gives each thread a replica of its own, ending in 01 to
            // 08.
            snprintf(replica, sizeof(replica), "00000000.00000000.0000.00:00:00:00:00:%02x", t + 1);
            std::string tag = "/vobs/t" + std::to_string(t);
            for (int i = 0; i < 50; ++i) {
                // Even rounds mount and odd rounds unmount. With i from 0 to 49, the last round is
                // an unmount.
                VOB_mount_info record(tag, oid_of(replica), oid_of(k_family_a), i % 2 == 0, false, false, "/s");
                EXPECT_EQ(0, config_->set_mount_state(record));
                std::string path = tag + "/f";
                VOB_mount_info found;
                // The results are not checked; the two reads are there to run against the changes
                // of the other threads.
                config_->get_vob_info_and_path(path, found);
                config_->get_mount_map();
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread ends with its VOB unmounted (the last round is odd).
    EXPECT_TRUE(config_->get_mount_map().empty());
    // The file must agree with the empty index. Had an older state been written after a newer one,
    // a line of a VOB already unmounted would remain.
    EXPECT_EQ("", read_file(file()));
}

}  // namespace
