// kesto_agent end to end for the view's contents: updates, the queries of
// what they loaded, config-spec changes and a restore, with the real
// program as a child process, the stand-in driver and the fake remote
// server, watched through the server's request log, the driver's state and
// the logs the operations write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_update_log_format.h"
#include "testing/agent/agent_e2e.h"

using namespace orvel_testing::agent_e2e;

namespace {

constexpr char k_uuid[] = "7a1e4c0b9d2f4e6a8b3c5d7e9f0a1b2c";
constexpr char k_tag[] = "upd_view";

// "Key:" padded to the log's value column, the value and a line feed.
std::string log_line(const std::string& key, const std::string& value) {
    std::string line = key;
    line.resize(std::max<size_t>(KXA_ULOG_KEY_WIDTH + 1, key.size() + 1), ' ');
    return line + value + "\n";
}

class KestoAgentUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.start_with(scenario, server_args));
        std::string response;
        agent = harness.start_agent(storage, harness.mkview_request(k_uuid, k_tag, cache), &response);
        ASSERT_EQ(0, status_of(response)) << response << slurp(storage + ".stderr");
        response =
            request("<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">/proj</vob-tag></MountVob>");
        ASSERT_EQ(0, status_of(response)) << response;
    }

    // Ends the view; the agent's standard error holds no sanitizer report.
    void TearDown() override {
        if (agent && agent->running()) {
            const std::string response = request("<EndView version=\"1\" tx-id=\"99\"/>");
            EXPECT_EQ(0, status_of(response)) << response;
            EXPECT_EQ(0, agent->wait());
        }
        const std::string errors = slurp(storage + ".stderr");
        EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
    }

    // A client request over the pipes: the response document ("" on failure).
    std::string request(const std::string& document) {
        PipeClient client(k_uuid, 10000);
        if (client.connect(std::to_string(++connection)) != 0 || client.send_request(document) != 0) return "";
        std::string response;
        return client.read_response(&response) == 0 ? response : "";
    }

    // The lines of the fake server's log that hold text (and also, when it
    // is given), waiting (bounded) until there are at least want of them.
    std::vector<std::string> server_lines(const std::string& text, size_t want, const std::string& also = "") {
        return harness.server_log_lines(text, want, also);
    }

    // The log at path once it holds its trailer (bounded): an update's log is
    // written to its end when the update thread is done.
    static std::string finished_log(const std::string& path) {
        std::string log;
        for (int tries = 0; tries < 150; ++tries) {
            log = slurp(path);
            if (log.find(std::string("\n") + KXA_ULOG_STATUS) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return log;
    }

    // Runs an Update to its end: the response.
    std::string update() {
        const std::string response = request("<Update version=\"1\" tx-id=\"3\"/>");
        if (status_of(response) == 0) finished_log(child_of(response, "log-file"));
        return response;
    }

    std::string view_root() { return "/view/auto/" + std::string(k_tag); }

    std::string scenario = k_streamed_vob;
    std::vector<std::string> server_args;
    Agent_Harness harness;
    std::string storage = harness.path("view1");
    std::string cache = harness.path("cache1");
    std::unique_ptr<Agent_Process> agent;
    int connection = 2000;
};

TEST_F(KestoAgentUpdate, UpdateLoadsLogsFetchesAndInvalidates) {
    const std::string response = request("<Update version=\"1\" tx-id=\"3\"/>");
    ASSERT_EQ(0, status_of(response)) << response;
    const std::string log_path = child_of(response, "log-file");
    ASSERT_FALSE(log_path.empty()) << response;

    std::vector<std::string> fetches = server_lines(k_fetch, 1);
    ASSERT_EQ(1u, fetches.size());
    EXPECT_NE(std::string::npos, fetches[0].find("ViewGn=1")) << fetches[0];
    EXPECT_NE(std::string::npos, fetches[0].find("ScopePath=Automatic")) << fetches[0];

    const std::string log = finished_log(log_path);
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_FORMAT_VERSION, std::to_string(KXA_ULOG_VERSION)))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_NEW, "/proj/top.c /main/1 "))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_NEW, "/proj/src/a.c /main/1 "))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_CANCELLED, KXA_ULOG_FALSE))) << log;

    // Both new files' cleartext came in the background: reading one through
    // the driver asks the server for nothing more.
    const size_t gets = server_lines(k_cltxt, 2).size();
    EXPECT_EQ(2u, gets);
    std::string text;
    ASSERT_TRUE(harness.driver().ctl({"cat", view_root() + "/proj/top.c"}, &text)) << text;
    EXPECT_EQ("int top;\n", text);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gets, server_lines(k_cltxt, gets + 1).size());

    // The driver was told to forget what it knew of the view.
    const std::string inval = harness.driver().ok({"dump", "inval"});
    EXPECT_NE(std::string::npos, inval.find("kind=3 ")) << inval;

    // The next update starts from the generation the server announced.
    ASSERT_EQ(0, status_of(update()));
    fetches = server_lines(k_fetch, 2);
    ASSERT_EQ(2u, fetches.size());
    EXPECT_NE(std::string::npos, fetches[1].find("ViewGn=2")) << fetches[1];
}

// Every reply of the server comes in small blocks, so an update's stream
// lasts after the client was answered.
class KestoAgentSlowStream : public KestoAgentUpdate {
protected:
    KestoAgentSlowStream() {
        for (int i = 0; i < 4; ++i) scenario += "file /proj src/f" + std::to_string(i) + ".c int f;\\n\n";
        server_args = {"--block-size", "64", "--block-pause", "40"};
    }
};

TEST_F(KestoAgentSlowStream, ASecondUpdateDuringTheStreamIsRefused) {
    const std::string first = request("<Update version=\"1\" tx-id=\"3\"/>");
    ASSERT_EQ(0, status_of(first)) << first;
    const std::string second = request("<Update version=\"1\" tx-id=\"4\"/>");
    EXPECT_EQ(20044, status_of(second)) << second;
    EXPECT_EQ("A view update operation is already in progress.\n", child_of(second, "status-message"));

    const std::string log = finished_log(child_of(first, "log-file"));
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_EQ(1u, server_lines(k_fetch, 1).size());
}

TEST_F(KestoAgentUpdate, MetadataAndChildrenOfWhatWasLoaded) {
    ASSERT_EQ(0, status_of(update()));

    std::string response =
        request("<GetMetadata version=\"1\" tx-id=\"4\"><path>" + view_root() + "/proj/top.c</path></GetMetadata>");
    ASSERT_EQ(0, status_of(response)) << response;
    EXPECT_EQ("true", child_of(response, "is-version-controlled"));
    EXPECT_EQ("false", child_of(response, "is-directory"));
    EXPECT_EQ("9", child_of(response, "size"));
    EXPECT_EQ("/proj", child_of(response, "vob-tag"));
    EXPECT_EQ("/proj/top.c", child_of(response, "canonical-path"));

    response = request("<GetChildren version=\"1\" tx-id=\"5\"><path>" + view_root() + "/proj</path></GetChildren>");
    ASSERT_EQ(0, status_of(response)) << response;
    EXPECT_NE(std::string::npos, response.find("<child type=\"directory\">src</child>")) << response;
    EXPECT_NE(std::string::npos, response.find("<child type=\"file\">top.c</child>")) << response;
    size_t children = 0;
    for (size_t at = response.find("<child "); at != std::string::npos; at = response.find("<child ", at + 1))
        ++children;
    EXPECT_EQ(2u, children) << response;
}

TEST_F(KestoAgentUpdate, ALoadRuleAddsAScopeAndIsReadBack) {
    std::string response = request(
        "<SetConfigSpec version=\"1.0\" tx-id=\"6\"><element-rules>element * /main/LATEST</element-rules>"
        "<load-rules>load /proj/src</load-rules></SetConfigSpec>");
    ASSERT_EQ(0, status_of(response)) << response;

    response = request("<GetConfigSpec version=\"1\" tx-id=\"7\"/>");
    ASSERT_EQ(0, status_of(response)) << response;
    EXPECT_EQ("load /proj/src\n", child_of(response, "load-rules"));
    EXPECT_EQ("element * /main/LATEST\n", child_of(response, "element-rules"));

    ASSERT_EQ(0, status_of(update()));
    std::vector<std::string> fetches = server_lines(k_fetch, 1);
    ASSERT_EQ(1u, fetches.size());
    EXPECT_NE(std::string::npos, fetches[0].find("NumScopes=2")) << fetches[0];
    EXPECT_NE(std::string::npos, fetches[0].find("ScopePath=/proj/src")) << fetches[0];
    EXPECT_NE(std::string::npos, fetches[0].find("ScopePath=Automatic")) << fetches[0];
}

TEST_F(KestoAgentUpdate, RestoreFromTheServersConfigSpec) {
    const std::string response =
        request("<Restore version=\"1\" tx-id=\"8\"><restore-flags master=\"server\"/></Restore>");
    ASSERT_EQ(0, status_of(response)) << response;
    const std::string log = finished_log(child_of(response, "log-file"));
    EXPECT_EQ(0u, log.find("#\n#Restore log for Torvane automatic view\n#\n")) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_RESTORE_MASTER, "server"))) << log;
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    EXPECT_EQ(std::string::npos, log.find(KXA_ULOG_ERROR_STATUS)) << log;
    // The config spec was asked for with its load scopes frozen.
    EXPECT_EQ(1u, server_lines("call=Kesto_Torv::getconfigspec_rpc", 1, "FreezeLoadScopes=1").size());
}

// The view storage on a small file system of its own, which the test fills
// with a file of its own up to a chosen room before an update.
class KestoAgentFullDisk : public KestoAgentUpdate {
protected:
    static constexpr int k_files = 200;

    KestoAgentFullDisk() {
        for (int i = 0; i < k_files; ++i) scenario += "file /proj src/f" + std::to_string(i) + ".c int f;\\n\n";
        storage = mount_point + "/view1";
    }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a file system of the test's own is mounted by root only";
        ASSERT_EQ(0, mkdir(mount_point.c_str(), 0700)) << strerror(errno);
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
            if (errno == EPERM) GTEST_SKIP() << "no right to mount here";
            FAIL() << strerror(errno);
        }
        mounted = true;
        // The agent's standard error is kept off the small file system.
        ASSERT_EQ(0, symlink(harness.path("view1.stderr").c_str(), (storage + ".stderr").c_str())) << strerror(errno);
        KestoAgentUpdate::SetUp();
    }

    void TearDown() override {
        KestoAgentUpdate::TearDown();
        if (mounted) umount2(mount_point.c_str(), MNT_DETACH);
    }

    // Leaves room bytes of the file system free (none taken when room is
    // more than there is).
    void fill_to(uint64_t room) {
        std::filesystem::remove(filler);
        struct statvfs fs {};
        ASSERT_EQ(0, statvfs(mount_point.c_str(), &fs));
        const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (free <= room) return;
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(0, fallocate(fd, 0, 0, static_cast<off_t>(free - room))) << strerror(errno);
        close(fd);
    }

    // Runs an Update and waits (bounded) until the view says that none is in
    // progress: the response.
    std::string update_to_its_end() {
        const std::string response = request("<Update version=\"1\" tx-id=\"3\"/>");
        for (int tries = 0; tries < 300; ++tries) {
            const std::string asked = request(R"(<IsUpdateInProgress version="1" tx-id="4"/>)");
            if (child_of(asked, "is-update-in-progress") == "false") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return response;
    }

    // A line that an update of this view writes whole (the log's words, the
    // values this view's update can give).
    bool whole_line(const std::string& line) {
        static const char* const comments[] = {"#",
                                               "#Update log for Torvane automatic view",
                                               "#Update session parameters:",
                                               "#Actions taken to update the view:",
                                               "#Update session status:",
                                               "#Restore log for Torvane automatic view",
                                               "#Restore status"};
        if (std::find(std::begin(comments), std::end(comments), line) != std::end(comments)) return true;
        const std::string date = R"(\d{4}-\d\d-\d\dT\d{6}(Z|[+-]\d{4}))";
        const std::string flag = std::string(KXA_ULOG_TRUE) + "|" + KXA_ULOG_FALSE;
        const std::pair<const char*, std::string> forms[] = {
            {KXA_ULOG_FORMAT_VERSION, std::to_string(KXA_ULOG_VERSION)},
            {KXA_ULOG_AUTOMATIC_VIEW, std::regex_replace(storage, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")},
            {KXA_ULOG_START_TIME, date},
            {KXA_ULOG_CLIENT_USER_ID, R"(\S+@\S+)"},
            {KXA_ULOG_SERVER_USER_ID, "user"},
            {KXA_ULOG_SERVER, R"(127\.0\.0\.1:\d+)"},
            {KXA_ULOG_PROCESS_ID, R"(\d+)"},
            {KXA_ULOG_PREVIEW_ONLY, flag},
            {KXA_ULOG_PRESERVE_VOB_TIMES, flag},
            {KXA_ULOG_UPDATE_HIJACKED_FILES, flag},
            {KXA_ULOG_RENAME_HIJACKED_FILES, flag},
            {KXA_ULOG_FORCE_UPDATE_ALL_LOAD_RULES, flag},
            {KXA_ULOG_RESUME, flag},
            {KXA_ULOG_UPDATE_ON_DEMAND_SCOPE, flag},
            {KXA_ULOG_RESTORE_PATH, view_root()},
            {KXA_ULOG_RESTORE_MASTER, KXA_ULOG_MASTER_SERVER},
            {KXA_ULOG_NEW, R"(/proj(/top\.c|/(src|d\d+)(/(a|f\d+)\.c)?)? /main/1 )"},
            {KXA_ULOG_ERROR, R"(".*")"},
            {KXA_ULOG_END_TIME, date},
            {KXA_ULOG_STATUS, std::string(KXA_ULOG_SUCCEEDED) + "|" + KXA_ULOG_FAILED},
            {KXA_ULOG_ERROR_STATUS, R"(-?\d+)"},
            {KXA_ULOG_ERROR_MESSAGE, ".+"},
            {KXA_ULOG_CANCELLED, KXA_ULOG_FALSE},
        };
        for (const auto& [key, value] : forms) {
            const std::string start = log_line(key, "").substr(0, KXA_ULOG_KEY_WIDTH + 1);
            if (line.compare(0, start.size(), start) == 0)
                return std::regex_match(line.substr(start.size()), std::regex(value));
        }
        return false;
    }

    // Whether the file could still take a record of the view log (at most
    // 512 bytes here): room left in its last block, or a free block.
    bool has_room(const std::string& path) const {
        struct statvfs fs {};
        struct stat st {};
        if (statvfs(mount_point.c_str(), &fs) != 0 || stat(path.c_str(), &st) != 0) return true;
        const uint64_t block = fs.f_bsize;
        return fs.f_bavail > 0 || block - static_cast<uint64_t>(st.st_size) % block >= 512;
    }

    // The names GetChildren gives for the VOB's directory "src".
    std::vector<std::string> children_of_src() {
        const std::string response =
            request("<GetChildren version=\"1\" tx-id=\"5\"><path>" + view_root() + "/proj/src</path></GetChildren>");
        std::vector<std::string> names;
        const std::regex child("<child type=\"file\">([^<]*)</child>");
        for (std::sregex_iterator it(response.begin(), response.end(), child), end; it != end; ++it)
            names.push_back((*it)[1]);
        return names;
    }

    std::string mount_point = harness.path("small");
    std::string filler = mount_point + "/filler";
    bool mounted = false;
};

// An update that runs out of room early or late writes no line in part, and
// ends Failed with its status in its log's trailer or in the view log, the
// latter a short record that a full file system may still take where the
// view log has room left in its last block (where neither has room, the
// status is nowhere on the disk: the log without its trailer says only that
// it could not be written). The next update with room brings the view whole.
TEST_F(KestoAgentFullDisk, AnUpdateThatFillsTheDiskSaysSoAndLeavesNoLineInPart) {
    const std::string view_log = storage + "/log/kxa.log";
    for (const uint64_t room : {0, 8 << 10, 32 << 10, 96 << 10, 192 << 10}) {
        SCOPED_TRACE("room " + std::to_string(room));
        ASSERT_NO_FATAL_FAILURE(fill_to(room));
        const size_t view_log_had = slurp(view_log).size();
        const std::string response = update_to_its_end();
        const std::string log_path = child_of(response, "log-file");
        ASSERT_FALSE(log_path.empty()) << response;
        const std::string log = slurp(log_path);
        const std::string added = slurp(view_log).substr(view_log_had);
        const bool view_log_has_room = has_room(view_log);
        std::filesystem::remove(filler);

        if (!log.empty()) {
            EXPECT_EQ('\n', log.back()) << log;
        }
        for (const std::string& line : lines(log)) EXPECT_TRUE(whole_line(line)) << "[" << line << "]\n" << log;
        if (!added.empty()) {
            EXPECT_EQ('\n', added.back()) << added;
        }

        // Where both logs hold the status they agree, and a failure is never
        // written as a success.
        std::smatch said;
        const bool in_view_log =
            std::regex_search(added, said, std::regex(R"(ERROR::[^\n]*::View update failed, status = (\d+) \(.+\)\n)"));
        const std::vector<std::string> status = lines(log, KXA_ULOG_STATUS);
        const std::vector<std::string> error_status = lines(log, KXA_ULOG_ERROR_STATUS);
        if (status.empty()) {
            // No record where one had room: the update did not fail.
            if (!in_view_log && view_log_has_room) {
                EXPECT_EQ(static_cast<size_t>(k_files + 1), children_of_src().size()) << added;
            }
        } else if (status[0] + "\n" == log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED)) {
            EXPECT_FALSE(in_view_log) << added;
            EXPECT_EQ(static_cast<size_t>(k_files + 1), children_of_src().size());
        } else {
            ASSERT_EQ(1u, error_status.size()) << log;
            EXPECT_TRUE(in_view_log || !view_log_has_room) << "the view log had room for the status\n" << added;
            if (in_view_log) {
                EXPECT_EQ(log_line(KXA_ULOG_ERROR_STATUS, said[1].str()), error_status[0] + "\n");
            }
        }
    }

    // With room again, the view is brought whole.
    const std::string response = update_to_its_end();
    const std::string log = slurp(child_of(response, "log-file"));
    EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << log;
    for (const std::string& line : lines(log)) EXPECT_TRUE(whole_line(line)) << line;
    EXPECT_EQ(static_cast<size_t>(k_files + 1), children_of_src().size());
}

// The view storage on a small file system that an update fills when it has
// done a part of its work: directories of files, so that what the update
// could not store leaves children without their directory.
class KestoAgentFillingDisk : public KestoAgentFullDisk {
protected:
    KestoAgentFillingDisk() {
        scenario = k_streamed_vob;
        for (int d = 0; d < 12; ++d) {
            scenario += "dir /proj d" + std::to_string(d) + "\n";
            for (int f = 0; f < 25; ++f)
                scenario += "file /proj d" + std::to_string(d) + "/f" + std::to_string(f) + ".c int f;\\n\n";
        }
    }

    // Bytes of the file system in use.
    uint64_t used() const {
        struct statvfs fs {};
        EXPECT_EQ(0, statvfs(mount_point.c_str(), &fs));
        return static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    }

    // Ends the view and removes its storage, then makes a new view (number n)
    // in a storage of its own on the small file system and mounts the VOB.
    void fresh_view(int n) {
        std::string response = request("<EndView version=\"1\" tx-id=\"99\"/>");
        ASSERT_EQ(0, status_of(response)) << response;
        ASSERT_EQ(0, agent->wait());
        const std::string errors = slurp(storage + ".stderr");
        EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
        std::filesystem::remove_all(storage);
        std::filesystem::remove(storage + ".stderr");
        storage = mount_point + "/view" + std::to_string(n);
        const std::string stderr_path = harness.path("view" + std::to_string(n) + ".stderr");
        ASSERT_EQ(0, symlink(stderr_path.c_str(), (storage + ".stderr").c_str())) << strerror(errno);
        agent = harness.start_agent(
            storage, harness.mkview_request(k_uuid, k_tag, harness.path("cache" + std::to_string(n))), &response);
        ASSERT_EQ(0, status_of(response)) << response << slurp(stderr_path);
        response =
            request("<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">/proj</vob-tag></MountVob>");
        ASSERT_EQ(0, status_of(response)) << response;
    }
};

// Whenever the file system fills, at a tenth, half or nearly all of the work
// of an update (the room that a whole update takes on a fresh view), the
// update's outcome is on the disk: its log ends in a trailer with "Status:
// Failed" and the update's ErrorStatus, and the view log holds the record of
// the failure with the same status (message 65), both in the room the logs
// kept for them. A restore that fills the disk ends its log the same way,
// with the status its client was answered.
TEST_F(KestoAgentFillingDisk, TheOutcomeOfAnUpdateSurvivesTheDiskFillingAtAnyPoint) {
    const uint64_t before = used();
    const std::string whole = update_to_its_end();
    const std::string whole_log = slurp(child_of(whole, "log-file"));
    ASSERT_NE(std::string::npos, whole_log.find(log_line(KXA_ULOG_STATUS, KXA_ULOG_SUCCEEDED))) << whole_log;
    const uint64_t work = used() - before;

    const struct {
        double part;
        bool restore;
    } fills[] = {{0.10, false}, {0.50, false}, {0.95, false}, {0.50, true}};
    int view = 1;
    for (const auto& fill : fills) {
        SCOPED_TRACE(std::string(fill.restore ? "restore" : "update") + " filling the disk at " +
                     std::to_string(static_cast<int>(fill.part * 100)) + "% of its work");
        ASSERT_NO_FATAL_FAILURE(fresh_view(++view));
        const std::string view_log = storage + "/log/kxa.log";
        const size_t view_log_had = slurp(view_log).size();
        ASSERT_NO_FATAL_FAILURE(fill_to(static_cast<uint64_t>(fill.part * static_cast<double>(work))));
        const std::string response =
            fill.restore ? request("<Restore version=\"1\" tx-id=\"8\"><restore-flags master=\"server\"/></Restore>")
                         : update_to_its_end();
        const std::string log = slurp(child_of(response, "log-file"));
        const std::string added = slurp(view_log).substr(view_log_had);
        std::filesystem::remove(filler);

        ASSERT_FALSE(log.empty()) << response;
        EXPECT_EQ('\n', log.back()) << log;
        for (const std::string& line : lines(log)) EXPECT_TRUE(whole_line(line)) << "[" << line << "]\n" << log;
        const std::vector<std::string> status = lines(log, KXA_ULOG_STATUS);
        const std::vector<std::string> error_status = lines(log, KXA_ULOG_ERROR_STATUS);
        const std::string tail = log.substr(log.size() > 600 ? log.size() - 600 : 0);
        std::smatch recorded;
        if (!fill.restore) {
            EXPECT_TRUE(std::regex_search(
                added, recorded, std::regex(R"((^|\n)ERROR::[^\n]*::View update failed, status = (\d+) \(.+\)\n)")))
                << added.substr(added.size() > 600 ? added.size() - 600 : 0);
        }
        EXPECT_EQ(1u, status.size()) << tail;
        EXPECT_EQ(1u, error_status.size()) << tail;
        if (status.size() != 1 || error_status.size() != 1) continue;
        EXPECT_EQ(log_line(KXA_ULOG_STATUS, KXA_ULOG_FAILED), status[0] + "\n");
        const std::string said = error_status[0].substr(KXA_ULOG_KEY_WIDTH + 1);
        EXPECT_NE("0", said);
        if (fill.restore) {
            EXPECT_EQ(said, std::to_string(status_of(response))) << response;
        } else {
            EXPECT_NE(std::string::npos, log.find(log_line(KXA_ULOG_CANCELLED, KXA_ULOG_FALSE))) << log;
            if (!recorded.empty()) {
                EXPECT_EQ(said, recorded[2].str());
            }
        }
    }
}

}  // namespace
