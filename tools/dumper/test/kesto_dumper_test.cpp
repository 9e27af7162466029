// The dump tool run as the agent runs it, on databases the tests make.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "lib/kxadb/kxa_dump_lock.h"
#include "lib/kxadb/test/kxa_dump_test_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"

using kxadb_testing::read_file;
using kxadb_testing::ViewStorage;

namespace {

constexpr char kStartTime[] = "5f5e1000";

struct ToolRun {
    int status = -1;  // exit status, or 128 + the signal
    std::string out;
    std::string err;
};

// The tool as shipped, and its test variant, which takes a start time and a
// part bound from its environment.
std::string shipped_tool() { return kxa_dump_testing::build_bin_dir() + "/kesto_dumper_1"; }
std::string test_tool() { return kxa_dump_testing::test_dumper_home() + "/bin/kesto_dumper_1"; }

// Runs tool with args (argv[0] given first) and the extra environment
// settings, its output into files.
ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
    const std::string out = "/tmp/kesto_dumper_test." + std::to_string(getpid());
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open((out + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        for (const std::string& kv : env) {
            putenv(const_cast<char*>(kv.c_str()));
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    ToolRun r;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out + ".out");
    r.err = read_file(out + ".err");
    unlink((out + ".out").c_str());
    unlink((out + ".err").c_str());
    return r;
}

std::string golden_path() { return std::string(DUMPER_TEST_DIR) + "/golden/every_record.dump"; }

class KestoDumper : public ::testing::Test {
protected:
    // The database with every kind of record, closed, as the agent leaves it
    // before starting the tool.
    void make_database() {
        kxadb_testing::start_db();
        kxa_dump_testing::make_every_record();
        ASSERT_EQ(kxa_db_close_db(), 0);
    }

    ToolRun dump(const std::vector<std::string>& env = {}) {
        std::vector<std::string> e = env;
        e.push_back(std::string("ORVEL_TEST_DUMP_START_TIME=") + kStartTime);
        return run_tool(test_tool(), {"kesto_dumper", storage_.dir()}, e);
    }

    ViewStorage storage_;
};

TEST_F(KestoDumper, GoldenDumpOfEveryKindOfRecord) {
    make_database();
    const ToolRun r = dump();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dumped = read_file("kesto_db.dump_file");
    if (std::getenv("ORVEL_WRITE_GOLDEN") != nullptr) {
        kxadb_testing::write_file(golden_path(), dumped);
    }
    EXPECT_EQ(dumped, read_file(golden_path()));
    EXPECT_FALSE(std::filesystem::exists("kesto_db.dump_file.1"));
}

// The lines of the golden dump without its header.
std::vector<std::string> golden_records() {
    const std::string golden = read_file(golden_path());
    return std::vector<std::string>(1, golden.substr(golden.find('\n') + 1));
}

// The tool the agent runs inherits the agent's environment: the settings
// the tests give the tool's test variant mean nothing to it.
TEST_F(KestoDumper, TheShippedToolTakesNoTestSettings) {
    make_database();
    const ToolRun r =
        run_tool(shipped_tool(), {"kesto_dumper", storage_.dir()},
                 {"ORVEL_TEST_DUMP_PART_BOUND=2000", std::string("ORVEL_TEST_DUMP_START_TIME=") + kStartTime});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(kxa_dump_part_name(1)));
    const std::string dumped = read_file(KXA_DUMP_FILE);
    EXPECT_EQ(dumped.substr(0, dumped.find('\n')).find(kStartTime), std::string::npos) << dumped.substr(0, 40);
}

// Whose dump it is: the tool dumps for the process that holds the dump's
// lock when that is its parent (as the agent runs it), and for itself when
// none holds it; another holder's dump it leaves alone, and says whose it is.
TEST_F(KestoDumper, TheToolDumpsOnlyForItsParentOrWhenTheDumpIsNobodys) {
    make_database();
    const std::string theirs = "Ver 1 0 0\nthe dump of another process\n";
    kxadb_testing::write_file(KXA_DUMP_FILE, theirs);
    int held[2];
    int done[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(done), 0);
    std::fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = kxa_dump_lock_open();
        char c = 0;
        if (fd < 0 || kxa_dump_lock_byte(fd, KXA_DUMP_LOCK_OWNER, false) != 0 || write(held[1], &c, 1) != 1 ||
            read(done[0], &c, 1) != 1) {
            _exit(1);
        }
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    const ToolRun refused = dump();
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("held by process " + std::to_string(holder) + ": not dumped"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(KXA_DUMP_FILE), theirs);
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(status, 0);
    for (int fd : {held[0], held[1], done[0], done[1]}) {
        close(fd);
    }
    {
        // This process holds it: the tool is its helper.
        const kxa_dump_claim claim;
        ASSERT_EQ(claim.status(), 0);
        const ToolRun helper = dump();
        EXPECT_EQ(helper.status, 0) << helper.err;
        EXPECT_EQ(read_file(KXA_DUMP_FILE), read_file(golden_path()));
    }
    std::filesystem::remove(KXA_DUMP_FILE);
    const ToolRun alone = dump();
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(read_file(KXA_DUMP_FILE), read_file(golden_path()));
}

TEST_F(KestoDumper, PartsSplitAtTheBoundEachWithItsHeader) {
    make_database();
    const ToolRun r = dump({"ORVEL_TEST_DUMP_PART_BOUND=2000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string joined;
    int parts = 0;
    for (;; ++parts) {
        const std::string name = kxa_dump_part_name(parts);
        if (!std::filesystem::exists(name)) {
            break;
        }
        const std::string bytes = read_file(name);
        const std::string header = "Ver 1 " + std::to_string(parts) + " " + kStartTime + "\n";
        ASSERT_EQ(bytes.substr(0, header.size()), header) << name;
        // A part ends with a whole line, and only the last one with Eof.
        EXPECT_EQ(bytes.back(), '\n') << name;
        joined += bytes.substr(header.size());
    }
    EXPECT_GT(parts, 3);
    EXPECT_EQ(std::vector<std::string>(1, joined), golden_records());
    const std::string last = read_file(kxa_dump_part_name(parts - 1));
    EXPECT_EQ(last.substr(last.size() - 4), "Eof\n");
}

struct CommandRow {
    std::vector<std::string> args;  // "<dir>" stands for the view storage, "<db>" for one with a database
    int status;
    std::vector<std::string> said;  // texts found in the output (standard output and error)
    std::vector<std::string> not_said;
};

// The command line of the shipped tool.
TEST_F(KestoDumper, CommandLineTable) {
    make_database();
    const std::string usage = "usage:kesto_dumper <view directory>";
    const std::string version = "8.0.1.8 (Fri Oct 13 22:36:30 2017)";
    const std::string empty = storage_.dir() + "/empty";
    std::filesystem::create_directory(empty);
    const std::vector<CommandRow> rows = {
        {{"kesto_dumper", "-Ver"}, 0, {"kesto_dumper_1", version}, {usage}},
        {{"kesto_dumper", "-VERALL"}, 0, {version}, {}},
        {{"kesto_dumper", "-version", "ignored"}, 0, {version}, {}},
        {{"kesto_dumper"}, 2, {usage}, {}},
        {{"kesto_dumper", "--"}, 2, {usage}, {}},
        {{"kesto_dumper", "-x", "<db>"}, 2, {"kesto_dumper: illegal option -- x", usage}, {}},
        {{"/opt/tools/kesto_dumper", "-x", "<db>"},
         2,
         {"kesto_dumper: illegal option -- x"},
         {"/opt/tools/kesto_dumper: illegal"}},
        {{"kesto_dumper", "/nonexistent/view"}, 2, {"Unable to open file \"/nonexistent/view\""}, {usage}},
        {{"kesto_dumper", "-"}, 2, {"Unable to open file \"-\""}, {}},
        // Two operands: the first is entered first.
        {{"kesto_dumper", "<db>", "more"}, 2, {usage}, {}},
        {{"kesto_dumper", "/nonexistent/view", "<db>"}, 2, {"Unable to open file \"/nonexistent/view\""}, {usage}},
        {{"kesto_dumper", "<empty>"}, 2, {}, {usage}},
        {{"kesto_dumper", "--", "<db>"}, 0, {}, {usage}},
    };
    for (const CommandRow& row : rows) {
        std::vector<std::string> args;
        std::string label;
        for (const std::string& a : row.args) {
            args.push_back(a == "<db>" ? storage_.dir() : a == "<empty>" ? empty : a);
            label += a + " ";
        }
        SCOPED_TRACE(label);
        std::filesystem::remove("kesto_db.dump_file");
        const ToolRun r = run_tool(shipped_tool(), args);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        const std::string said = r.out + r.err;
        for (const std::string& text : row.said) {
            EXPECT_NE(said.find(text), std::string::npos) << text << " in " << said;
        }
        for (const std::string& text : row.not_said) {
            EXPECT_EQ(said.find(text), std::string::npos) << text << " in " << said;
        }
        // Only a run that dumps writes a dump file.
        const bool dumps = row.status == 0 && std::find(row.args.begin(), row.args.end(), "<db>") != row.args.end();
        EXPECT_EQ(std::filesystem::exists("kesto_db.dump_file"), dumps);
    }
}

TEST_F(KestoDumper, ADatabaseWithoutTheViewRecordIsDumpedButFails) {
    kxadb_testing::start_db();
    ASSERT_EQ(kxa_db_close_db(), 0);
    const ToolRun r = dump();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("kesto_db.dump_file"), std::string("Ver 1 0 ") + kStartTime + "\nEof\n");
}

TEST_F(KestoDumper, AnIdentityTooLongForAFileStatusLeavesOnlyItsInodeOut) {
    kxadb_testing::start_db();
    kxa_dump_testing::make_every_record();
    const tbs_oid_t big = kxa_vns_testing::oid(104);
    kxa_dump_testing::damage(DB_INODE, [&](void* rec) {
        auto* inode = static_cast<db_inode*>(rec);
        if (!tbs_oid_eq(&inode->inode_oid, &big)) {
            return false;
        }
        inode->inode_fstat.usid_len = 40;
        return true;
    });
    ASSERT_EQ(kxa_db_close_db(), 0);
    const ToolRun r = dump();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("00000068.00000000.0000.00:00:00:00:00:5a left out of the dump"), std::string::npos) << r.err;
    const std::string golden = read_file(golden_path());
    const size_t at = golden.find("Inode 00000384.00000000.0000.00:00:00:00:00:5a 00000068");
    ASSERT_NE(at, std::string::npos);
    const std::string without = golden.substr(0, at) + golden.substr(golden.find('\n', at) + 1);
    EXPECT_EQ(read_file("kesto_db.dump_file"), without);
}

// The name-space records only mirror the server's: an entry of a version
// tree that cannot be read is reported and left out, and the dump, which
// the repair of everything else needs, is still complete.
TEST_F(KestoDumper, AVersionEntryThatCannotBeReadIsLeftOut) {
    kxadb_testing::start_db();
    kxa_dump_testing::make_every_record();
    kxa_dump_testing::damage_version_entry("file6.c", 0x7777);
    ASSERT_EQ(kxa_db_close_db(), 0);
    const ToolRun r = dump();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Entry 0000026e.00000000.0000.00:00:00:00:00:5a/file6.c left out of the dump"),
              std::string::npos)
        << r.err;
    // Only that line is missing.
    const std::string golden = read_file(golden_path());
    const size_t at = golden.find(":file6.c\n");
    ASSERT_NE(at, std::string::npos);
    const size_t begin = golden.rfind('\n', at) + 1;
    EXPECT_EQ(read_file("kesto_db.dump_file"), golden.substr(0, begin) + golden.substr(at + 9));
}

// A part that cannot be written while the version trees are walked: the run
// ends there with exit status 2, so that the agent never takes the dump for
// a complete one.
TEST_F(KestoDumper, AWriteFailureInAVersionTreeFailsTheDump) {
    make_database();
    // One record per part: the part after the first version's is opened in
    // the walk.
    const std::string one_per_part = "ORVEL_TEST_DUMP_PART_BOUND=1";
    ASSERT_EQ(dump({one_per_part}).status, 0);
    int first_version = 0;
    while (read_file(kxa_dump_part_name(first_version)).find("\nVns-Version ") == std::string::npos) {
        ASSERT_TRUE(std::filesystem::exists(kxa_dump_part_name(++first_version)));
    }
    for (int part = 0; std::filesystem::remove(kxa_dump_part_name(part)); ++part) {}
    const std::string blocked = kxa_dump_part_name(first_version + 1);
    std::filesystem::create_directory(blocked);
    const ToolRun r = dump({one_per_part});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Unable to open file \"" + blocked + "\""), std::string::npos) << r.err;
    EXPECT_EQ(read_file(kxa_dump_part_name(first_version)).find("Eof"), std::string::npos);
}

}  // namespace
