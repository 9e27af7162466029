// The view object's settings, its generation and the one update at a time.
#include "lib/agentcore/kxagent_view.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "tools/tavod/tavod_harness.h"
#include "lib/xml/tv_xml_parser.h"
#include "platform/testing/platform_testing.h"

namespace {

// Builds a view from settings alone. The paths need not exist, since the tests that use this
// helper create and start nothing on disk.
std::unique_ptr<KXAgent_View> make(const std::string& uuid, const std::string& mode) {
    return std::unique_ptr<KXAgent_View>(
        KXAgent_View::new_from_fields("/stg", "/cache", uuid, "tag", mode, "snapshot", true));
}

TEST(KXAgentView, Settings) {
    const std::string text = "12345678.9abcdef0.1234.56:78:9a:bc:de:f0";
    auto view = make(text, "unix");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->get_storage_location(), "/stg");
    EXPECT_EQ(view->get_cltxt_cache_dir(), "/cache");
    EXPECT_EQ(view->get_server_tag(), "tag");
    EXPECT_EQ(view->get_view_type(), "snapshot");
    EXPECT_TRUE(view->get_preserve_vob_mtime());
    EXPECT_EQ(view->get_view_uuid(), text);
    tbs_uuid_t parsed{};
    ASSERT_EQ(tbs_str_to_uuid(text.c_str(), &parsed), 0);
    EXPECT_TRUE(tbs_uuid_eq(&view->get_view_uuid_s(), &parsed));
    EXPECT_EQ(view->get_error_text(), "");

    // Unusable values do not stop the object from being made: the uuid becomes the null uuid and
    // the text mode an empty string. A bad uuid is refused later, by create() or start().
    auto bad = make("not a uuid", "no such mode");
    EXPECT_TRUE(tbs_uuid_eq(&bad->get_view_uuid_s(), &TBS_UUID_NULL));
    EXPECT_EQ(bad->get_view_textmode(), "");
}

TEST(KXAgentView, OneUpdateAtATime) {
    auto view = make("", "");
    view->set_current_gn(4, true);
    EXPECT_EQ(view->get_current_gn(), 4u);
    // An owner is known by its address alone. The values of a and b are neither set nor read.
    int a = 0, b = 0;
    uint32_t gn = 0;
    ASSERT_TRUE(view->update_start(&a, &gn, false));
    EXPECT_EQ(gn, 4u);
    EXPECT_TRUE(view->update_in_progress());
    EXPECT_FALSE(view->update_start(&b, &gn, false));
    view->update_end(&b);
    EXPECT_TRUE(view->update_in_progress()) << "another owner's end leaves the update";
    view->set_current_gn(5, true);
    view->wait_for_running_update();  // the generation is set: no wait
    view->update_end(&a);
    EXPECT_FALSE(view->update_in_progress());
    // The next update starts from the generation that was set while the previous one ran, 5
    // instead of 4.
    ASSERT_TRUE(view->update_start(&b, &gn, true));
    EXPECT_EQ(gn, 5u);
    view->update_end(&b);
}

// The update log's trailer is written as the update ends: a client that has
// read it and asks for the next update, or whether one runs, must find the
// view free, and one that finds the view free must find the trailer.
TEST(KXAgentView, WhatAnUpdateWritesLastIsThereWhenTheViewIsFree) {
    auto view = make("", "");
    int a = 0, b = 0;
    uint32_t gn = 0;
    ASSERT_TRUE(view->update_start(&a, &gn, false));
    // Atomic because the callback sets it while the asking thread may be reading it. The two plain
    // bools are written by that thread alone and read after the join.
    std::atomic<bool> written{false};
    std::thread asker;
    bool started = false, written_first = false;
    // The callback runs as part of ending the update, before the view is free. An end that freed
    // the view first would let the asker in with written still false; one that refused the asker
    // meanwhile would leave started false.
    view->update_end(&a, [&] {
        // A client that read the trailer asks for the next update.
        asker = std::thread([&] {
            started = view->update_start(&b, &gn, false);
            written_first = written.load();
        });
        // Gives the asker time to reach update_start before the last words count as written.
        // Without the pause a wrong order could pass unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        written = true;
    });
    // Joined after update_end has returned, not inside the callback: the asker may be waiting for
    // this very update to end, and a join in there would then never finish.
    asker.join();
    EXPECT_TRUE(started) << "the view was still taken after its update's last words";
    EXPECT_TRUE(written_first) << "the next update started before the last one's last words";
    view->update_end(&b);
}

TEST(KXAgentViewHandler, InstalledView) {
    auto view = make("", "");
    KXAgent_View_Handler::set_view(view.get());
    EXPECT_EQ(KXAgent_View_Handler::get_view(), view.get());
    // The unique_ptr still owns the view, so it is taken out of the handler before the test ends
    // and frees it. With nothing installed get_view ends the process, whereas find_view returns
    // null.
    KXAgent_View_Handler::set_view(nullptr);
    EXPECT_DEATH(KXAgent_View_Handler::get_view(), "");
}

}  // namespace

// ---- Storage, metadata, lock and registration ---------------------------------------------

namespace {

using kxagent_testing::read_file;
using kxagent_testing::TempDir;
using kxagent_testing::write_file;

// Eight, eight and four hex digits and six pairs, 32 digits in all. The uuid test below also uses
// the same digits without separators.
const char k_uuid[] = "12345678.9abcdef0.1234.56:78:9a:bc:de:f0";

// The caches and the view database as the view sees them, with failures on
// demand.
class FakeServices : public KXAgent_View_Services {
public:
    // The statuses are read at each call, so a test can create a view with all of them 0 and set a
    // failure just before the step it is about.
    tbs_status_t init_status = 0;
    tbs_status_t size_status = 0;
    tbs_status_t db_status = 0;
    tbs_status_t gn_status = 0;
    // Differs from the generation 1 that create() records, so a started view that shows 7 must
    // have asked for the stored value.
    uint32_t stored_gn = 7;
    int cache_inits = 0;
    int closes = 0;
    std::vector<std::pair<uint32_t, bool>> sizes;
    std::vector<uint32_t> created_gns;

    tbs_status_t cache_init() override {
        ++cache_inits;
        return init_status;
    }
    // Records the request first, even one that fails. A set size_status wins over the size rule;
    // after that 100 gives 1072 without raise and 0 with it, and 8388608 gives 0 either way.
    tbs_status_t cache_set_size(uint32_t size, bool raise) override {
        sizes.emplace_back(size, raise);
        if (size_status != 0) return size_status;
        return size < 4194304 && !raise ? 1072 : 0;
    }
    // The handle is this object's own address, a non-null token that is not to be used as a real
    // database. It is set even when the status reports a failure.
    tbs_status_t start_db(const std::string&, const std::string&, KXAgent_View_db** db) override {
        *db = reinterpret_cast<KXAgent_View_db*>(this);
        return db_status;
    }
    void close_db(KXAgent_View_db*) override { ++closes; }
    tbs_status_t create_vns_view(const tbs_uuid_t&, uint32_t gn) override {
        created_gns.push_back(gn);
        return 0;
    }
    // The generation is filled in on failure as well, so a caller that ignored the status would
    // show up with 7.
    tbs_status_t get_vns_view_gn(uint32_t* gn) override {
        *gn = stored_gn;
        return gn_status;
    }
};

// Sets the server URL the metadata records and validation asks for.
void set_server_url(const std::string& url) {
    // The URL goes into the XML as it is, so it must hold no markup characters. The result is kept
    // by KXAgent_Server for the whole process, not by a view.
    TvXmlParser parser;
    std::unique_ptr<TvXmlDoc> doc =
        parser.parse_string("<StartView><server><server-url>" + url + "</server-url></server></StartView>");
    ASSERT_TRUE(doc && doc->get_root_elem());
    ASSERT_EQ(KXAgent_Server::parse_server_info(doc->get_root_elem(), true, false), 0);
}

class ViewStorage : public ::testing::Test {
protected:
    TempDir registry;
    TempDir root;
    FakeServices services;
    KXAgent_View_Services* saved = nullptr;
    std::unique_ptr<tavod_harness::driver> driver;

    void SetUp() override {
        setenv("ORVEL_REGISTRY_DIR", registry.path().c_str(), 1);
        saved = kxa_view_services_install(&services);
        // Must come before a view is created or validated, because the metadata records this URL
        // and validation asks for it.
        set_server_url("http://cm.example.com/kesto");
        driver = std::make_unique<tavod_harness::driver>();
        ASSERT_TRUE(driver->ready());
    }
    // Views held by a test body are destroyed before this runs, so their last calls still reach
    // the fixture's services and are counted there.
    void TearDown() override { kxa_view_services_install(saved); }

    // Names the storage without making it: create() refuses a location that already exists.
    std::string storage() const { return root / "stg"; }
    std::string cache() const { return root / "cache"; }
    // Gives the object its settings and touches no files. A test calls create() when it needs the
    // storage, the lock and the metadata on disk.
    std::unique_ptr<KXAgent_View> fields(const std::string& uuid = k_uuid) {
        return std::unique_ptr<KXAgent_View>(
            KXAgent_View::new_from_fields(storage(), cache(), uuid, "vw1", "unix", "snapshot", false));
    }
    // The object knows its location and nothing else until start() or read_metadata_file() has
    // read the settings.
    std::unique_ptr<KXAgent_View> from_storage() {
        return std::unique_ptr<KXAgent_View>(KXAgent_View::new_from_storage(storage()));
    }
    // The metadata file of a created view with one line replaced (or
    // dropped when with is empty).
    void edit_metadata(const std::string& key, const std::string& with) {
        std::string out;
        // The "=" is part of the match, so a key that merely begins with this one is left alone.
        // The replacement is a whole line and may carry another key: editing "versionid" with
        // "colour=blue" swaps the known line for an unknown one.
        for (const std::string& line : kxagent_testing::split_lines(read_file(storage() + "/.kesto")))
            out += line.rfind(key + "=", 0) == 0 ? (with.empty() ? "" : with + "\n") : line + "\n";
        write_file(storage() + "/.kesto", out);
    }
};

TEST_F(ViewStorage, CreateWritesMetadataThatStartReadsBack) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0) << made->get_error_text();
    EXPECT_EQ(made->get_current_gn(), 1u);
    EXPECT_EQ(services.created_gns, std::vector<uint32_t>{1});
    EXPECT_TRUE(kxagent_testing::exists(cache() + "/.cltxt_cache"));
    EXPECT_EQ(kxagent_testing::file_mode(storage()), 0700);
    // Compared as a whole, so the order of the lines is fixed too. The cache size was not given by
    // the test; 4194304 is what a new view starts with.
    EXPECT_EQ(read_file(storage() + "/.kesto"),
              std::string("versionid=1.0\nview-uuid=") + k_uuid +
                  "\nserver-tag=vw1\ntext-mode=unix\nview-type=snapshot\npreserve-vob-modified-time=false\n"
                  "server-url=" +
                  KXAgent_Server::get_server_url() + "\ncltxt-cache-dir=" + cache() + "\ncache-size=4194304\n");
    EXPECT_EQ(made->cleanup(), 0);
    made.reset();
    // Counted after both cleanup() and the destructor, which together must close the database
    // once.
    EXPECT_EQ(services.closes, 1);
    EXPECT_FALSE(kxagent_testing::exists(storage() + "/.pid")) << "the lock file goes with the view";

    auto started = from_storage();
    ASSERT_EQ(started->start(), 0) << started->get_error_text();
    EXPECT_EQ(started->get_view_uuid(), k_uuid);
    EXPECT_EQ(started->get_server_tag(), "vw1");
    EXPECT_EQ(started->get_text_mode(), "unix");
    EXPECT_EQ(started->get_view_type(), "snapshot");
    EXPECT_EQ(started->get_cltxt_cache_dir(), cache());
    EXPECT_EQ(started->get_cache_size(), 4194304u);
    EXPECT_EQ(started->get_current_gn(), 7u) << "the stored generation";
    EXPECT_EQ(started->cleanup(), 0);
}

TEST_F(ViewStorage, StartRewritesWithoutUnknownKeysAndCreatesAMissingGeneration) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    made->cleanup();
    made.reset();
    // The two edits add up: the file now lacks its cache directory and has an unknown key in place
    // of its version. Start accepts both and writes the file anew.
    edit_metadata("cltxt-cache-dir", "");
    edit_metadata("versionid", "colour=blue");
    // Given this status for the stored generation, start creates the view in the database with
    // generation 0. The 7 that came with the failure must not be used.
    services.gn_status = 1002;
    auto started = from_storage();
    ASSERT_EQ(started->start(), 0) << started->get_error_text();
    EXPECT_EQ(started->get_current_gn(), 0u);
    EXPECT_EQ(services.created_gns.back(), 0u);
    const std::string text = read_file(storage() + "/.kesto");
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_NE(text.find("versionid=1.0\n"), std::string::npos);
    // The newlines on both sides pin the whole line: the key is back, with an empty value.
    EXPECT_NE(text.find("\ncltxt-cache-dir=\n"), std::string::npos);
    started->cleanup();
}

TEST_F(ViewStorage, ValuesThatWouldBreakALineAreRefusedAndTheOldFileStays) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    const std::string before = read_file(storage() + "/.kesto");
    made->cleanup();
    made.reset();
    // The first tag would add a line of its own, "view-type=x", to the file. The last needs its
    // length of 3 spelled out, since a plain C string would end at the zero byte and leave just
    // "a".
    for (const std::string& tag : {std::string("vw1\nview-type=x"), std::string("vw1\r"), std::string("a\0b", 3)}) {
        write_file(storage() + "/.kesto", before);
        std::unique_ptr<KXAgent_View> view(
            KXAgent_View::new_from_fields(storage(), cache(), k_uuid, tag, "unix", "snapshot", false));
        EXPECT_EQ(view->create_metadata_file(), KXA_ST_WRITE_FILE);
        EXPECT_EQ(read_file(storage() + "/.kesto"), before);
    }
}

TEST_F(ViewStorage, AFailedWriteKeepsTheOldFile) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    const std::string before = read_file(storage() + "/.kesto");
    // Permission bits do not hold root back, so the write below would succeed.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    // Without write permission on the directory no new file can be made in it and none can be
    // renamed over the old one.
    ASSERT_EQ(chmod(storage().c_str(), 0500), 0);
    EXPECT_EQ(made->create_metadata_file(), KXA_ST_WRITE_FILE);
    // Restored at once, because cleanup and the removal of the temporary directory need to write
    // here.
    chmod(storage().c_str(), 0700);
    EXPECT_EQ(read_file(storage() + "/.kesto"), before);
    // The two are ".kesto" and ".pid"; the view still holds its lock.
    EXPECT_EQ(kxagent_testing::files_below(storage()).size(), 2u) << "no temporary file left";
    made->cleanup();
}

TEST_F(ViewStorage, EveryFailedStepOfTheMetadataWriteIsReported) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    const std::string before = read_file(storage() + "/.kesto");
    std::string after = before;
    // The 14 characters are the length of "server-tag=vw1". The view below differs from the first
    // in this tag alone, so its file must equal this text exactly.
    after.replace(after.find("server-tag=vw1"), 14, "server-tag=vw2");
    std::unique_ptr<KXAgent_View> renamed(
        KXAgent_View::new_from_fields(storage(), cache(), k_uuid, "vw2", "unix", "snapshot", false));
    // Hands the sweep the file's path, a way to put the old text back, the write to try, and one
    // test each for the whole old and the whole new text. A mixture of the two matches neither.
    replace_sweep_writer writer{
        storage() + "/.kesto",
        [&] { write_file(storage() + "/.kesto", before); },
        [&] { return renamed->create_metadata_file() == 0; },
        [&](const std::string& text) { return text == before; },
        [&](const std::string& text) { return text == after; },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    made->cleanup();
}

TEST_F(ViewStorage, ALockHeldByAnotherHolderGivesThree) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    auto second = from_storage();
    // The first view has not been cleaned up, so it still holds the lock, and a second view in the
    // same process is refused like any other holder.
    EXPECT_EQ(second->start(), 3);
    EXPECT_FALSE(second->is_locked());
    // Destroying a view that did not get the lock must not remove the lock file, which belongs to
    // the holder.
    second.reset();
    EXPECT_TRUE(kxagent_testing::exists(storage() + "/.pid")) << "the holder's lock file stays";
    made->cleanup();
}

TEST_F(ViewStorage, AnUnparsableUuidGives20009) {
    // The uuid's text names the view's pipe directory and goes into
    // ".kesto": only a text that is one uuid whole is taken.
    const std::string compact = "123456789abcdef0123456789abcdef0";
    // Several of these begin with a complete uuid and go wrong only after it. In the last one a
    // zero byte follows 32 good digits, so a check that reads it as a C string would accept it.
    // Others are one digit short or have a separator one place off.
    const std::string texts[] = {
        "not-a-uuid",
        "zz",
        compact + "/../../x",
        std::string(k_uuid) + "/..",
        std::string(k_uuid) + " x",
        compact.substr(0, 31),
        "1234567.89abcdef0.1234.56:78:9a:bc:de:f0",
        "12345678.9abcdef0.1234.56:78:9a:bc:de:f",
        compact + std::string(1, '\0') + "/x",
    };
    auto good = fields();
    ASSERT_EQ(good->create(), 0);
    good->cleanup();
    good.reset();
    const std::string metadata = read_file(storage() + "/.kesto");
    const std::string stored = storage();
    // Moved aside because create() refuses a storage that exists with another status, which would
    // hide the answer about the uuid.
    std::filesystem::rename(stored, stored + ".kept");
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        auto made = fields(text);
        EXPECT_EQ(made->create(), KXA_ST_BAD_VIEW);
        // The expected text is cut at a zero byte by c_str(), because the message shows the uuid
        // only up to there.
        EXPECT_EQ(made->get_error_text(),
                  "View uuid \"" + std::string(text.c_str()) + "\" not valid for \"" + stored + "\".\n");
        EXPECT_FALSE(kxagent_testing::exists(storage())) << "nothing made";
    }
    std::filesystem::rename(stored + ".kept", stored);
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        // Each round starts from the good metadata, so the uuid line is the one thing wrong with
        // it.
        write_file(storage() + "/.kesto", metadata);
        edit_metadata("view-uuid", "view-uuid=" + text);
        auto started = from_storage();
        EXPECT_EQ(started->start(), KXA_ST_BAD_VIEW);
        EXPECT_EQ(started->get_error_text(),
                  "View uuid \"" + std::string(text.c_str()) + "\" not valid for \"" + stored + "\".\n");
        // A refused text is not kept, so nothing later can build a path from it.
        EXPECT_EQ(started->get_view_uuid(), "");
        EXPECT_FALSE(started->is_locked());
    }
    // Either form, in either case, is one uuid.
    for (const std::string& text :
         {std::string(k_uuid), compact, std::string("ABCDEF01.23456789.ABCD.EF:01:23:45:67:89")}) {
        SCOPED_TRACE(text);
        auto view = fields(text);
        tbs_uuid_t parsed{};
        ASSERT_EQ(tbs_str_to_uuid(text.c_str(), &parsed), 0);
        EXPECT_TRUE(tbs_uuid_eq(&view->get_view_uuid_s(), &parsed));
    }
}

TEST_F(ViewStorage, CreateRefusesAnExistingStorage) {
    // An empty directory is enough to be refused; it need not hold a view.
    std::filesystem::create_directories(storage());
    auto made = fields();
    EXPECT_EQ(made->create(), KXA_ST_VIEW_EXISTS);
    EXPECT_EQ(made->get_error_text(), "View at \"" + storage() + "\" exists.\n");
}

// A storage that another view made while this one was being made (two
// MkView of one location at once) is refused, and undoing the refused
// creation leaves it whole.
TEST_F(ViewStorage, UndoingARefusedCreationLeavesTheOthersStorage) {
    auto winner = fields();
    ASSERT_EQ(winner->create(), 0);
    auto loser = fields();
    EXPECT_EQ(loser->create(), KXA_ST_VIEW_EXISTS);
    // The loser made no storage, so undoing its creation must remove nothing, although both views
    // name the same path.
    loser->cleanup_storage();
    EXPECT_TRUE(kxagent_testing::exists(storage() + "/.kesto"));
    EXPECT_TRUE(kxagent_testing::exists(storage() + "/.pid"));
    EXPECT_TRUE(winner->is_locked());
    winner->cleanup();

    // What a view made itself it removes, with a trailing slash too.
    winner.reset();
    std::filesystem::remove_all(storage());
    std::unique_ptr<KXAgent_View> slash(
        KXAgent_View::new_from_fields(storage() + "/", cache(), k_uuid, "vw1", "unix", "snapshot", false));
    ASSERT_EQ(slash->create(), 0) << slash->get_error_text();
    slash->cleanup();
    // An empty result means nothing was left behind. The cleanup before it ends the view's use of
    // the storage.
    EXPECT_EQ(slash->cleanup_storage(), "");
    EXPECT_FALSE(kxagent_testing::exists(storage()));
}

// A storage the undoing cannot remove is named to the caller, who tells the
// client: nothing else knows it was left.
TEST_F(ViewStorage, AStorageThatCannotBeRemovedIsNamed) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    made->cleanup();
    const std::string held = storage() + "/held";
    write_file(held, "x");
    if (!kxagent_testing::freeze_names(storage())) GTEST_SKIP() << "no immutable directories here";
    const std::string text = made->cleanup_storage();
    EXPECT_EQ(text.find("Unable to remove \"" + storage() + "\""), 0u) << text;
    EXPECT_TRUE(kxagent_testing::exists(held));
    // The directory is still there, but after the first call the view no longer counts it as its
    // own to remove and has nothing more to report.
    EXPECT_EQ(made->cleanup_storage(), "") << "named once";
}

TEST_F(ViewStorage, CacheDirectoryMustBeEmptyAndNotNested) {
    std::filesystem::create_directories(cache());
    // A file without the ".cltxt_cache" marker makes the directory a stranger's, not a cache.
    write_file(cache() + "/f", "x");
    auto made = fields();
    EXPECT_EQ(made->create(), KXA_ST_DIR_NOT_EMPTY);
    EXPECT_NE(made->get_error_text().find("Validation failed for cleartext cache directory"), std::string::npos);
    // The refusal comes after the storage was made, so the caller has to undo it; create() does
    // not do so by itself.
    made->cleanup_storage();
    EXPECT_FALSE(kxagent_testing::exists(storage()));

    std::filesystem::remove(cache() + "/f");
    write_file(cache() + "/.cltxt_cache", "");
    std::unique_ptr<KXAgent_View> nested(
        KXAgent_View::new_from_fields(storage(), cache() + "/inner", k_uuid, "vw1", "unix", "snapshot", false));
    // The parent carries the marker, so the new cache would lie inside an existing one. The parent
    // itself passes just below.
    EXPECT_EQ(nested->validate_create_cache_dir(), KXA_ST_DIR_NESTED);
    EXPECT_EQ(fields()->validate_create_cache_dir(), 0) << "a marked directory is valid";
}

// A cache directory that another user made, or that others could change, is
// refused whether it holds the marker or is empty, and nothing is made in
// it: its files would be served as the view's versions.
TEST_F(ViewStorage, ACacheDirectoryOthersCouldChangeIsRefused) {
    // One way to spoil a good directory: make changes the one it is given. Changing the owner to
    // another user needs root, so that form is skipped for other users.
    struct Form {
        const char* name;
        bool needs_root;
        std::function<void(const std::string&)> make;
    };
    const Form forms[] = {
        {"another user's", true, [](const std::string& d) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); }},
        {"writable by the group", false, [](const std::string& d) { ASSERT_EQ(chmod(d.c_str(), 0770), 0); }},
        {"writable by others", false, [](const std::string& d) { ASSERT_EQ(chmod(d.c_str(), 0757), 0); }},
        {"a link to a directory of the user's", false,
         [](const std::string& d) {
             std::filesystem::rename(d, d + ".real");
             std::filesystem::create_directory_symlink(d + ".real", d);
         }},
    };
    for (const Form& form : forms) {
        if (form.needs_root && geteuid() != 0) continue;
        // Both states are tried because each is accepted on its own in a directory that belongs to
        // the user alone. The refusal must not depend on which one is found.
        for (bool marked : {true, false}) {
            SCOPED_TRACE(std::string(form.name) + (marked ? ", marked" : ", empty"));
            std::filesystem::remove_all(cache());
            // Removing a link leaves its target, so the directory behind the link form is removed
            // separately.
            std::filesystem::remove_all(cache() + ".real");
            std::filesystem::create_directories(cache());
            // Sets the mode whatever the umask is, so the form applied next is the sole reason for
            // the refusal.
            chmod(cache().c_str(), 0700);
            if (marked) write_file(cache() + "/.cltxt_cache", "");
            form.make(cache());
            auto view = fields();
            EXPECT_EQ(view->validate_create_cache_dir(), KXA_ST_DIR_OPEN);
            EXPECT_NE(
                view->get_error_text().find("Validation failed for cleartext cache directory \"" + cache() + "\""),
                std::string::npos)
                << view->get_error_text();
            if (!marked) EXPECT_FALSE(kxagent_testing::exists(cache() + "/.cltxt_cache"));
        }
    }
    std::filesystem::remove_all(cache());
    std::filesystem::remove_all(cache() + ".real");
    // The user's own, made here or before, empty or marked, is taken.
    EXPECT_EQ(fields()->validate_create_cache_dir(), 0);
    EXPECT_EQ(fields()->validate_create_cache_dir(), 0);
}

TEST_F(ViewStorage, StartStopsAtTheCachesAndTheDatabase) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    made->cleanup();
    made.reset();
    services.init_status = 1001;
    // The failed view is destroyed at the end of this statement, so it cannot stand in the way of
    // the next start. The caches' status is replaced by one of the agent's own, while the
    // database's status below comes back unchanged.
    EXPECT_EQ(from_storage()->start(), KXA_ST_NS_CACHE_INIT);
    services.init_status = 0;
    services.db_status = 20001;
    auto started = from_storage();
    EXPECT_EQ(started->start(), 20001);
    EXPECT_NE(started->get_error_text().find("View database initialization failed (20001)."), std::string::npos);
}

// One edit of a good metadata file and what reading it must give. edit_with is a complete line,
// key included, and error is a format whose "%s" stands for the storage location.
struct MetadataCase {
    const char* name;
    const char* edit_key;
    const char* edit_with;  // "" drops the line
    tbs_status_t status;
    const char* error;  // expected error text, "" for none
};

TEST_F(ViewStorage, MetadataReadingAndValidation) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    made->cleanup();
    made.reset();
    const std::string good = read_file(storage() + "/.kesto");
    const std::string at = storage();
    // Lines that cannot be parsed give a status without a text, while missing settings also name
    // what was not found. 4294967296 is one more than 32 bits can hold; 100 is below the minimum
    // of 4194304 but is accepted on reading.
    const MetadataCase cases[] = {
        {"no equals sign", "view-type", "view-type snapshot", KXA_ST_METADATA_FORMAT, ""},
        {"cache size no number", "cache-size", "cache-size=lots", KXA_ST_METADATA_FORMAT, ""},
        {"cache size empty", "cache-size", "cache-size=", KXA_ST_METADATA_FORMAT, ""},
        {"cache size too large", "cache-size", "cache-size=4294967296", KXA_ST_METADATA_FORMAT, ""},
        {"small cache size raised", "cache-size", "cache-size=100", 0, ""},
        {"no view type", "view-type", "", KXA_ST_BAD_VIEW, "View type not found for \"%s\".\n"},
        {"no server tag", "server-tag", "", KXA_ST_BAD_VIEW, "Server view tag not found for \"%s\".\n"},
        {"no text mode", "text-mode", "", KXA_ST_BAD_VIEW, "Interop textmode not found for \"%s\".\n"},
        {"unknown key", "versionid", "colour=blue", 0, ""},
    };
    for (const MetadataCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(storage() + "/.kesto", good);
        edit_metadata(c.edit_key, c.edit_with);
        auto view = from_storage();
        EXPECT_EQ(view->read_metadata_file(true), c.status);
        std::string expected = c.error;
        if (!expected.empty()) {
            char buf[512];
            snprintf(buf, sizeof buf, c.error, at.c_str());
            expected = buf;
        }
        EXPECT_EQ(view->get_error_text(), expected);
    }
    // Neither server tag nor text mode: the text-mode message replaces the
    // server-tag one.
    write_file(storage() + "/.kesto", good);
    edit_metadata("server-tag", "");
    edit_metadata("text-mode", "");
    auto both = from_storage();
    EXPECT_EQ(both->read_metadata_file(true), KXA_ST_BAD_VIEW);
    EXPECT_EQ(both->get_error_text(), "Interop textmode not found for \"" + at + "\".\n");
    // Without validation the settings read are enough.
    EXPECT_EQ(from_storage()->read_metadata_file(false), 0);
    std::filesystem::remove(storage() + "/.kesto");
    EXPECT_EQ(from_storage()->read_metadata_file(false), KXA_ST_NO_VIEW);
}

TEST_F(ViewStorage, CacheSizeKeptOnlyWhenTheCachesTakeIt) {
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    std::string error;
    // The caches answer 1072 for a size below 4194304, which becomes the message that names the
    // minimum. The view's own size must stay as it was.
    EXPECT_EQ(made->set_cache_size(100, error, true), KXA_ST_FAILURE);
    EXPECT_EQ(error, "Unable to set cache size to 100: minimum size is 4194304\n");
    EXPECT_EQ(made->get_cache_size(), 4194304u);
    error.clear();
    EXPECT_EQ(made->set_cache_size(8388608, error, true), 0);
    EXPECT_NE(read_file(storage() + "/.kesto").find("cache-size=8388608\n"), std::string::npos);
    services.size_status = 1002;
    EXPECT_EQ(made->set_cache_size(8388608, error, false), KXA_ST_NOT_FOUND);
    // Another status from the caches gives the general message; what follows the colon is left
    // open here.
    EXPECT_EQ(error.rfind("Unable to set cache size to 8388608: ", 0), 0u);
    made->cleanup();
}

TEST_F(ViewStorage, AViewOfTheStorageOnlyUnregistersTheTagTheProcessLastKnew) {
    // A tag read or given earlier in the process is what a view made from
    // the storage location unregisters.
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    // This view reads no metadata, so its own tag is empty. The tag it unregisters is the one the
    // first view made known to the process.
    auto at_exit = from_storage();
    EXPECT_EQ(at_exit->cleanup(), 0) << "the driver knew vw1 only";
    // The space after the tag keeps a longer one such as "vw10" from matching.
    EXPECT_EQ(tavod_harness::lines(driver->ok({"dump", "view"}), "view tag=vw1 ").size(), 0u);
    EXPECT_EQ(at_exit->get_server_tag(), "") << "the view's own tag is left as it was";
}

TEST_F(ViewStorage, CleanupOnOneThreadLeavesTheTagOthersReadAlone) {
    // EndView unregisters on a pool thread while driver threads read the tag.
    auto made = fields();
    ASSERT_EQ(made->create(), 0);
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string seen;
        // The body runs before the condition is tested, so at least one read takes place. The loop
        // then goes on reading until cleanup() has returned.
        do {
            seen = made->get_server_tag();
            reading = true;
        } while (!done.load(std::memory_order_relaxed));
        EXPECT_EQ(seen, "vw1");
    });
    while (!reading) std::this_thread::yield();
    EXPECT_EQ(made->cleanup(), 0);
    // Relaxed order is enough to stop the loop, and it does not order the reads against the work
    // of cleanup. The value is checked in the reader thread after its last read.
    done.store(true, std::memory_order_relaxed);
    reader.join();
}

TEST_F(ViewStorage, StripViewRootKeepsTheSeparatorAfterTheRoot) {
    auto view = fields();
    // This string hides the fixture's root directory for the rest of the test. It ends in the
    // view's tag with no separator after it.
    const std::string root = view->get_view_root();
    ASSERT_EQ(root.substr(root.size() - 4), "/vw1");
    std::string back = root;
    for (char& c : back)
        if (c == '/') c = '\\';
    // The root matches with either kind of separator, and the rest comes back in the style it was
    // given, its leading separator included. A path outside the root is returned unchanged.
    EXPECT_EQ(view->strip_view_root(back + "\\vob\\f"), "\\vob\\f");
    EXPECT_EQ(view->strip_view_root(root + "/vob/f"), "/vob/f");
    EXPECT_EQ(view->strip_view_root("/elsewhere/vob/f"), "/elsewhere/vob/f");
    // The root alone counts, in either style; a path below it does not.
    EXPECT_TRUE(view->is_view_root(back));
    EXPECT_FALSE(view->is_view_root(root + "/vob"));
}

}  // namespace
