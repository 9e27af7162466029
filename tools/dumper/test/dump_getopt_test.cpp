// The dump tool's option parser on argument vectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/dumper/dump_getopt.h"

namespace {

// Runs the option parser over argument vectors and compares what it returns, where it stops, the
// option arguments it hands out and what it prints. The parser keeps its state in globals, so both
// tests set optind and optreset before the first call. Messages are captured by pointing
// descriptor 2 at a temporary file while the parser runs.
struct Row {
    std::vector<std::string> args;  // argv[0] first
    const char* options;
    std::string results;  // each result as a character, '-' for -1 (the last)
    int optind;           // after the last call
    std::string optargs;  // the optarg of each option taking one, joined by ","
    std::string err;      // standard error
};

TEST(DumpGetopt, Table) {
    const std::vector<Row> rows = {
        {{"tool"}, "", "-", 1, "", ""},
        {{"tool", "dir"}, "", "-", 1, "", ""},
        {{"tool", "-x", "dir"}, "", "?-", 2, "", "tool: illegal option -- x\n"},
        {{"/opt/bin/tool", "-xy"},
         "",
         "?"
         "?-",
         2,
         "",
         "tool: illegal option -- x\ntool: illegal option -- y\n"},
        {{"tool", "--", "-x"}, "", "-", 2, "", ""},
        {{"tool", "-", "-x"}, "", "-", 1, "", ""},
        // No permutation: an option after an operand is an operand.
        {{"tool", "dir", "-x"}, "", "-", 1, "", ""},
        {{"tool", "-ab", "-c", "dir"}, "abc", "abc-", 3, "", ""},
        {{"tool", "-ofile", "-o", "next", "dir"}, "o:", "oo-", 4, "file,next", ""},
        {{"tool", "-ao"}, "ao:", "a?-", 2, "", "tool: option requires an argument -- o\n"},
        {{"tool", "-:"}, "a:", "?-", 2, "", "tool: illegal option -- :\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.size() > 1 ? row.args[1] : "(none)");
        std::vector<char*> argv;
        for (const std::string& a : row.args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // Without both resets a row would start from the index where the previous one stopped.
        dump_opt::optind = 1;
        dump_opt::optreset = 1;
        // Text still buffered from before must reach the real standard error, not the row's file.
        std::fflush(stderr);
        char path[] = "/tmp/dump_getopt_test.XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        const int saved = dup(2);
        dup2(fd, 2);
        std::string results;
        std::string optargs;
        // The bound ends the loop even if the parser never returns -1; the longest row needs four
        // calls.
        for (int i = 0; i < 10; ++i) {
            const int c = dump_opt::getopt(int(row.args.size()), argv.data(), row.options);
            results.push_back(c == -1 ? '-' : char(c));
            if (c == -1) {
                break;
            }
            // The parser has to clear optarg for an option without one: the "-ao" row expects
            // none, though the "-ofile" row before it ended with "next".
            if (dump_opt::optarg != nullptr) {
                optargs += (optargs.empty() ? "" : ",") + std::string(dump_opt::optarg);
            }
        }
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string err(4096, '\0');
        // Writing moved the offset that fd shares with descriptor 2, so the read names offset 0
        // itself.
        err.resize(size_t(pread(fd, err.data(), err.size(), 0)));
        close(fd);
        unlink(path);
        EXPECT_EQ(results, row.results);
        EXPECT_EQ(dump_opt::optind, row.optind);
        EXPECT_EQ(optargs, row.optargs);
        EXPECT_EQ(err, row.err);
    }
}

TEST(DumpGetopt, OptoptNamesTheFailedCharacterAndOpterrSilences) {
    char a0[] = "tool", a1[] = "-q";
    char* argv[] = {a0, a1, nullptr};
    dump_opt::optind = 1;
    dump_opt::optreset = 1;
    dump_opt::opterr = 0;
    EXPECT_EQ(dump_opt::getopt(2, argv, ""), '?');
    EXPECT_EQ(dump_opt::optopt, 'q');
    // The flag is global, and the table expects messages if it runs later in this process.
    dump_opt::opterr = 1;
}

}  // namespace
