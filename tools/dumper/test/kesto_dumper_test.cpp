// The dump tool run as the agent runs it, on databases the tests make.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_dump_file.h"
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

// Runs the built tool with args (argv[0] given first) and the extra
// environment settings, its output into files.
ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    const std::string tool = kxa_dump_testing::build_bin_dir() + "/kesto_dumper_1";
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
    void make_database()
    {
        kxadb_testing::start_db();
        kxa_dump_testing::make_every_record();
        ASSERT_EQ(kxa_db_close_db(), 0);
    }

    ToolRun dump(const std::vector<std::string>& env = {})
    {
        std::vector<std::string> e = env;
        e.push_back(std::string("ORVEL_TEST_DUMP_START_TIME=") + kStartTime);
        return run_tool({"kesto_dumper", storage_.dir()}, e);
    }

    ViewStorage storage_;
};

TEST_F(KestoDumper, GoldenDumpOfEveryKindOfRecord)
{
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

}  // namespace
