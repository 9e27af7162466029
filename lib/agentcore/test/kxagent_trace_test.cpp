/*
 * Checks the trace log of KXAgent_Trace by writing through it into a temporary home directory and
 * reading the file back. The settings belong to the class and not to an object, so a test first
 * fixes the file name, then picks the subsystem list and level with set_trace, and only then makes
 * a trace object. What comes back is compared field by field where the format matters, or as pairs
 * of method and text where only the choice of lines does. The file is opened by the first line
 * written, so a missing file proves that nothing was traced.
 */
#include "lib/agentcore/kxagent_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ks/thread/tvthread.h"

using kxagent_testing::FileSizeLimit;
using kxagent_testing::read_file;
using kxagent_testing::split_fields;
using kxagent_testing::split_lines;
using kxagent_testing::TempHome;

namespace {

// Used with regex_match, so the whole field must fit: exactly six fraction digits and nothing
// after them, such as a zone.
const std::regex k_timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})");

class KXAgentTraceTest : public ::testing::Test {
protected:
    // The member home_ is built before SetUp runs, so the name is made below the temporary home.
    // The user name and process number are fixed here, and the tests look for both in the file
    // name and in the process field.
    void SetUp() override { KXAgent_Trace::set_trace_file("tester", 4242); }
    std::vector<std::string> lines() { return split_lines(read_file(KXAgent_Trace::get_trace_path())); }
    // The text fields of the ordinary lines.
    std::vector<std::string> texts() {
        // An ordinary line has eight fields, of which index 4 is the method and index 7 the text.
        // A line of another shape is kept whole behind a question mark, so it fails the comparison
        // and shows itself there.
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            auto fields = split_fields(line);
            out.push_back(fields.size() == 8 ? fields[4] + ":" + fields[7] : "?" + line);
        }
        return out;
    }

    TempHome home_;
};

TEST_F(KXAgentTraceTest, FileNamePattern) {
    std::string path = KXAgent_Trace::get_trace_path();
    // The date and time digits change from run to run and are matched by shape only, while the
    // user name and 4242 must be the values given in SetUp.
    std::regex pattern(home_.path() + R"(/kxagent_trace/kxagent_tester_d\d{8}_t\d{6}_p4242\.log)");
    EXPECT_TRUE(std::regex_match(path, pattern)) << path;
    // The directory is there before a line has been written, and only its owner may enter it.
    EXPECT_EQ(0700, kxagent_testing::file_mode(home_.path() + "/kxagent_trace"));
    // Named, not opened.
    EXPECT_FALSE(kxagent_testing::exists(path));
}

TEST_F(KXAgentTraceTest, EmptyUserNameIsLeftOut) {
    // This replaces the name given in SetUp, which works because no line has opened the file in
    // between.
    KXAgent_Trace::set_trace_file("", 7);
    std::string path = KXAgent_Trace::get_trace_path();
    std::string leaf = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(std::regex_match(leaf, std::regex(R"(kxagent_d\d{8}_t\d{6}_p7\.log)"))) << leaf;
    KXAgent_Trace::set_trace_file(nullptr, 8);
    // Here leaf takes the whole path, so the text searched for includes the slash: the date part
    // must follow the directory directly, with no user name between them.
    leaf = KXAgent_Trace::get_trace_path();
    EXPECT_NE(std::string::npos, leaf.find("/kxagent_d")) << leaf;
}

TEST_F(KXAgentTraceTest, LineFields) {
    KXAgent_Trace::set_trace("KXAGENT", 4);
    {
        // The constructor writes the Entering line and the destructor the Exiting line, so the
        // file is complete only once the inner block has ended.
        KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Thing", "do_it");
        trace.print(4, "hello %d", 5);
    }
    auto all = lines();
    ASSERT_EQ(3u, all.size());
    char tid[32];
    // The thread field is the thread's id in lower-case hex without a prefix, so the expected text
    // is built the same way.
    snprintf(tid, sizeof(tid), "%lx", static_cast<unsigned long>(tvthread_self_id()));
    const char* texts[] = {"Entering", "hello 5", "Exiting"};
    for (size_t i = 0; i < all.size(); ++i) {
        auto f = split_fields(all[i]);
        ASSERT_EQ(8u, f.size()) << all[i];
        EXPECT_TRUE(std::regex_match(f[0], k_timestamp)) << f[0];
        EXPECT_EQ("TRACE", f[1]);
        EXPECT_EQ("KXAGENT", f[2]);
        EXPECT_EQ("KXAgent_Thing", f[3]);
        EXPECT_EQ("do_it", f[4]);
        EXPECT_EQ("4242", f[5]);
        EXPECT_EQ(tid, f[6]);
        EXPECT_EQ(texts[i], f[7]);
    }
    EXPECT_EQ(0600, kxagent_testing::file_mode(KXAgent_Trace::get_trace_path()));
}

TEST_F(KXAgentTraceTest, FileIsPrivateWhateverTheUmask) {
    // With a mask of 0 nothing is taken away from the mode asked for at creation, so 0600 has to
    // come from the tracing code itself. The mask belongs to the whole process and is therefore
    // put back before the check.
    mode_t saved = umask(0);
    KXAgent_Trace::set_trace("*", 1);
    KXAgent_Trace trace(KXA_TRACE_AGENT, "C", "m");
    trace.print(1, "x");
    umask(saved);
    EXPECT_EQ(0600, kxagent_testing::file_mode(KXAgent_Trace::get_trace_path()));
}

TEST_F(KXAgentTraceTest, SubsystemAndLevelSelection) {
    KXAgent_Trace::set_trace("KXAGENT", 3);
    {
        // Both objects live under one setting, and db is destroyed first. As its subsystem is not
        // in the list, it leaves neither an Entering nor an Exiting line, and the last line is the
        // Exiting of agent.
        KXAgent_Trace agent(KXA_TRACE_AGENT, "A", "agent_op");
        KXAgent_Trace db(KXA_TRACE_DB, "D", "db_op");
        agent.print(3, "agent at 3");
        agent.print(4, "agent at 4");
        db.print(1, "db at 1");
        // should_trace must agree with what print does: level 3 is within the chosen 3, level 4 is
        // above it, and a subsystem outside the list is refused even at level 1.
        EXPECT_TRUE(agent.should_trace(3));
        EXPECT_FALSE(agent.should_trace(4));
        EXPECT_FALSE(db.should_trace(1));
    }
    std::vector<std::string> want = {"agent_op:Entering", "agent_op:agent at 3", "agent_op:Exiting"};
    EXPECT_EQ(want, texts());
}

TEST_F(KXAgentTraceTest, ListItemsAreWholeNames) {
    // KXAGENT is the start of KXAGENT_DB, and KXAGEN the start of KXAGENT, so a plain substring
    // search would select too much. A colon separates the items, and a star selects all three
    // subsystems.
    struct {
        const char* list;
        bool agent, db, qclient;
    } cases[] = {
        {"KXAGENT", true, false, false}, {"KXAGENT_DB", false, true, false}, {"QCLIENT:KXAGENT_DB", false, true, true},
        {"*", true, true, true},         {"", false, false, false},          {"KXAGEN", false, false, false},
    };
    for (const auto& c : cases) {
        KXAgent_Trace::set_trace(c.list, 5);
        EXPECT_EQ(c.agent, KXAgent_Trace(KXA_TRACE_AGENT, "C", nullptr).should_trace(5)) << c.list;
        EXPECT_EQ(c.db, KXAgent_Trace(KXA_TRACE_DB, "C", nullptr).should_trace(5)) << c.list;
        EXPECT_EQ(c.qclient, KXAgent_Trace(KXA_TRACE_QCLIENT, "C", nullptr).should_trace(5)) << c.list;
    }
}

TEST_F(KXAgentTraceTest, IsTraceSet) {
    // Tracing counts as set only with a level above 0 and a list that is neither null nor empty.
    // The level is kept as given even when tracing is not set, as with the null list and level 5.
    struct {
        const char* list;
        int level;
        bool set;
    } cases[] = {{"KXAGENT", 1, true}, {"KXAGENT", 0, false}, {"", 5, false}, {nullptr, 5, false}, {"*", 10, true}};
    for (const auto& c : cases) {
        KXAgent_Trace::set_trace(c.list, c.level);
        // A null char pointer must not be streamed, so the message prints a word in its place.
        EXPECT_EQ(c.set, KXAgent_Trace::is_trace_set()) << (c.list ? c.list : "null") << " " << c.level;
        EXPECT_EQ(c.level, KXAgent_Trace::get_trace_level());
    }
}

TEST_F(KXAgentTraceTest, LevelZeroTracesNothing) {
    KXAgent_Trace::set_trace("*", 0);
    {
        KXAgent_Trace trace(KXA_TRACE_AGENT, "C", "m");
        trace.print(1, "nothing");
    }
    EXPECT_FALSE(kxagent_testing::exists(KXAgent_Trace::get_trace_path()));
}

TEST_F(KXAgentTraceTest, SpecialModeWritesOnlyLevelTenInShortForm) {
    // The object belongs to KXA_TRACE_DB although the list names KXAGENT, so the level 10 line can
    // only get through if the mode passes over the list.
    KXAgent_Trace::set_trace("KXAGENT", KXA_TRACE_SPECIAL_LEVEL);
    {
        // The list is not consulted in this mode.
        KXAgent_Trace trace(KXA_TRACE_DB, "C", "m");
        trace.print(1, "level one");
        trace.print(5, "level five");
        trace.print(10, "cleartext of %s from cache", "/vobs/a/f.c");
    }
    auto all = lines();
    // Three prints and a whole scope leave one line, so the Entering and Exiting lines are dropped
    // in this mode too. That line has just a time and a text.
    ASSERT_EQ(1u, all.size());
    auto f = split_fields(all[0]);
    ASSERT_EQ(2u, f.size()) << all[0];
    EXPECT_TRUE(std::regex_match(f[0], k_timestamp)) << f[0];
    EXPECT_EQ("cleartext of /vobs/a/f.c from cache", f[1]);
}

TEST_F(KXAgentTraceTest, TextIsCutAt2047) {
    KXAgent_Trace::set_trace("*", 1);
    KXAgent_Trace trace(KXA_TRACE_AGENT, "C", nullptr);
    // Both ways of writing have to cut the text: print formats it first, while write_method_text
    // takes it ready made. The cut must spare the line end, or the two lines would run together.
    std::string long_text(5000, 'x');
    trace.print(1, "%s", long_text.c_str());
    trace.write_method_text("other", long_text.c_str());
    auto all = lines();
    ASSERT_EQ(2u, all.size());
    for (const std::string& line : all) {
        auto f = split_fields(line);
        ASSERT_EQ(8u, f.size());
        EXPECT_EQ(std::string(KXA_TRACE_TEXT_MAX, 'x'), f[7]);
    }
    // The object was made without a method name, so this field can only come from the first
    // argument of write_method_text.
    EXPECT_EQ("other", split_fields(all[1])[4]);
}

TEST_F(KXAgentTraceTest, WriteIgnoresTheLevel) {
    KXAgent_Trace::set_trace("*", 1);
    KXAgent_Trace trace(KXA_TRACE_AGENT, "C", "m");
    // write uses the method name of the object and write_method the one it is given. At level 1
    // the object adds no Entering line, so these two lines are the whole file.
    trace.write("plain %s", "write");
    trace.write_method("named", "%d", 3);
    std::vector<std::string> want = {"m:plain write", "named:3"};
    EXPECT_EQ(want, texts());
}

// A line that the file system cuts short (here the file may not grow past a
// chosen size, as on a full disk) takes back what it wrote: the trace never
// holds a part of a line.
TEST_F(KXAgentTraceTest, ALineCutShortTakesBackWhatItWrote) {
    KXAgent_Trace::set_trace("*", 1);
    KXAgent_Trace trace(KXA_TRACE_AGENT, "C", "m");
    trace.print(1, "first");
    const std::string before = read_file(KXAgent_Trace::get_trace_path());
    // The room is what still fits after the first line: nothing, one byte, half a line or nearly a
    // line. The second text is longer than the first, so even the largest room is too small for
    // its line.
    for (const size_t room : {size_t{0}, size_t{1}, before.size() / 2, before.size() - 1}) {
        {
            // The limit ends with the inner block, before the file is read again and before the
            // next line is tried.
            FileSizeLimit limit(before.size() + room);
            trace.print(1, "a longer line, lost");
        }
        EXPECT_EQ(read_file(KXAgent_Trace::get_trace_path()), before) << room;
    }
    trace.print(1, "kept");
    EXPECT_EQ((std::vector<std::string>{"m:first", "m:kept"}), texts());
}

TEST(KXAgentTraceUnnamedTest, LinesAreDroppedUntilTheFileIsNamed) {
    // This test does without the fixture, whose SetUp would already name the file.
    TempHome home;
    KXAgent_Trace::set_trace("*", 1);
    KXAgent_Trace trace(KXA_TRACE_AGENT, "C", "m");
    trace.print(1, "dropped");
    KXAgent_Trace::write_raw("dropped too\n");
    EXPECT_EQ("", KXAgent_Trace::get_trace_path());
    EXPECT_TRUE(kxagent_testing::files_below(home.path()).empty());
    KXAgent_Trace::set_trace_file("u", 1);
    // Lines dropped earlier are not kept for later: the file holds just this text, without a time
    // or other fields.
    KXAgent_Trace::write_raw("raw text\n");
    EXPECT_EQ("raw text\n", read_file(KXAgent_Trace::get_trace_path()));
}

TEST_F(KXAgentTraceTest, RenamingCountsOnlyWhileClosed) {
    KXAgent_Trace::set_trace("*", 1);
    KXAgent_Trace::write_raw("one\n");
    std::string first = KXAgent_Trace::get_trace_path();
    // The file is open by now, so the new name does not yet change where lines go: the next text
    // still lands in the first file.
    KXAgent_Trace::set_trace_file("second", 1);
    KXAgent_Trace::write_raw("two\n");
    EXPECT_EQ("one\ntwo\n", read_file(first));
    KXAgent_Trace::close_trace_file();
    // After the close this write starts a file under the newer name, which holds nothing but its
    // own text.
    KXAgent_Trace::write_raw("three\n");
    EXPECT_EQ("three\n", read_file(KXAgent_Trace::get_trace_path()));
}

TEST_F(KXAgentTraceTest, ConcurrentLinesStayWhole) {
    KXAgent_Trace::set_trace("KXAGENT", 4);
    constexpr int k_threads = 8;
    constexpr int k_lines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            KXAgent_Trace trace(KXA_TRACE_AGENT, "Worker", nullptr);
            // Each thread has its own letter and length: thread 0 pads with 100 times a, thread 3
            // with 250 times d. A line mixed from two threads then fails the pattern or the
            // comparison of the pad.
            std::string pad(100 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < k_lines; ++i) trace.print(4, "T%d L%d %s", t, i, pad.c_str());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::pair<int, int>> seen;
    // One digit is enough for the thread number as long as k_threads is at most 10.
    std::regex text(R"(T(\d) L(\d+) ([a-z]+))");
    for (const std::string& line : lines()) {
        auto f = split_fields(line);
        ASSERT_EQ(8u, f.size()) << line;
        if (f[7] == "Entering") continue;  // a scope without a method name has no "Exiting"
        std::smatch m;
        ASSERT_TRUE(std::regex_match(f[7], m, text)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::string(100 + t * 50, static_cast<char>('a' + t)), m[3].str());
        // insert says whether the pair was new, so a line written twice fails here. The count of
        // 16000 pairs below then finds lost lines.
        EXPECT_TRUE(seen.insert({t, std::stoi(m[2])}).second);
    }
    EXPECT_EQ(static_cast<size_t>(k_threads * k_lines), seen.size());
}

}  // namespace
