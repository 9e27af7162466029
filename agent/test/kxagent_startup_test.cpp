// The start of kesto_agent inside the process: the command line, the
// output procedures that hold messages until the trace exists, and the
// version lines.
#include "agent/kxagent_startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"

namespace {

// Checks how the agent reads its command line, holds early messages and prints its versions. The
// helper puts the program name in front, as argv[0], so the tables list only the real arguments.
// The message test replaces output procedures that the whole process shares, and so has to save
// them first and put them back at its end.
KXAgent_Command_Line parse(std::vector<const char*> args) {
    args.insert(args.begin(), "kesto_agent");
    return kxa_parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, Table) {
    // The version options ignore case but count only as the first argument: after a storage path
    // "-VerAll" is a usage error. "-help" must match exactly and works in either place. A trace
    // option without its value, or without a storage path before it, is a usage error.
    struct Case {
        std::vector<const char*> args;
        KXAgent_Command command;
        const char* storage;
    };
    const Case cases[] = {
        {{}, KXAgent_Command::no_argument, ""},
        {{"-ver"}, KXAgent_Command::version, ""},
        {{"-VERSION", "x"}, KXAgent_Command::version, ""},
        {{"-verall"}, KXAgent_Command::version_all, ""},
        {{"/v", "-VerAll"}, KXAgent_Command::usage_error, "/v"},
        {{"/v"}, KXAgent_Command::run, "/v"},
        {{"/v", "-help"}, KXAgent_Command::help, "/v"},
        {{"/v", "-Help"}, KXAgent_Command::usage_error, "/v"},
        {{"/v", "other"}, KXAgent_Command::usage_error, "/v"},
        {{"-trace_level", "2"}, KXAgent_Command::usage_error, ""},
        {{"/v", "-trace_level"}, KXAgent_Command::usage_error, "/v"},
        {{"/v", "-trace_subsystem"}, KXAgent_Command::usage_error, "/v"},
        {{"-help"}, KXAgent_Command::help, ""},
    };
    for (const Case& c : cases) {
        KXAgent_Command_Line line = parse(c.args);
        std::string text;
        for (const char* a : c.args) text += std::string(a) + " ";
        EXPECT_EQ(c.command, line.command) << text;
        // The storage path is compared only when the agent would really run.
        if (c.command == KXAgent_Command::run) {
            EXPECT_EQ(c.storage, line.storage) << text;
        }
    }
}

TEST(CommandLine, OptionValuesAreConsumedAndNeverOptions) {
    KXAgent_Command_Line line = parse({"/v", "-trace_level", "4", "-trace_subsystem", "-help"});
    EXPECT_EQ(KXAgent_Command::run, line.command);
    EXPECT_EQ(4, line.trace_level);
    EXPECT_EQ("-help", line.trace_subsystem);
    // As atoi reads it; a level out of 32 bits is no number either.
    const struct {
        // 4294967300 is 4 above 2 to the power 32, so cutting it to 32 bits would give 4; the
        // expected 0 shows that it is rejected.
        const char* text;
        int level;
    } levels[] = {{"abc", 0}, {"3x", 3}, {"-2", -2}, {"2147483647", 2147483647}, {"4294967300", 0}};
    for (const auto& c : levels) EXPECT_EQ(c.level, parse({"/v", "-trace_level", c.text}).trace_level) << c.text;
}

TEST(HeldMessages, EachKindGoesToItsListUntilTraced) {
    imsg_output_proc_t saved[IMSG_KIND_COUNT];
    void* saved_user = nullptr;
    imsg_get_redirect_procs(IMSG_KIND_COUNT, saved, &saved_user);
    kxa_install_output_procs(nullptr);
    imsg_print(IMSG_KIND_INFO, "first info\n", -1);
    imsg_print(IMSG_KIND_WARNING, "a warning\n", -1);
    imsg_print(IMSG_KIND_ERROR_NOPREFIX, "an error\n", -1);
    imsg_print(IMSG_KIND_INFO2, "second info\n", -1);
    imsg_print(IMSG_KIND_SUPPRESSED, "dropped\n", -1);
    // Both info kinds share list 0 in the order they were printed; the suppressed message lands in
    // no list.
    std::vector<std::string> info = kxa_held_messages(0);
    ASSERT_EQ(2u, info.size());
    EXPECT_NE(std::string::npos, info[0].find("first info"));
    EXPECT_NE(std::string::npos, info[1].find("second info"));
    ASSERT_EQ(1u, kxa_held_messages(1).size());
    EXPECT_NE(std::string::npos, kxa_held_messages(1)[0].find("a warning"));
    ASSERT_EQ(1u, kxa_held_messages(2).size());
    EXPECT_TRUE(kxa_held_messages(3).empty());
    // Tracing hands the held messages on and empties the lists.
    kxa_trace_pending_messages();
    for (int list = 0; list < 4; ++list) EXPECT_TRUE(kxa_held_messages(list).empty()) << list;
    // An index past the four lists gives an empty result.
    EXPECT_TRUE(kxa_held_messages(7).empty());
    // Without this, later tests in the process would print into the held lists.
    imsg_set_redirect_procs(saved, IMSG_KIND_COUNT, saved_user);
}

TEST(VersionLines, ProgramAndLibrary) {
    char buf[256];
    kesto_agent_version(buf);
    EXPECT_EQ("kesto_agent                       8.0.1.8 (Fri Oct 13 22:38:26 2017)\n", std::string(buf));
    liborvelkxagent_version(buf);
    // Searching backwards from position 0 tests the start of the text only, so the build date
    // stays open.
    EXPECT_EQ(0u, std::string(buf).rfind("liborvelkxagent                   8.0.1.8 (", 0));
}

}  // namespace
