// Tracing controls: TRACE_VERBOSITY and TRACE_SUBSYS select whole items of
// the subsystem list up to the verbosity.
//
// The environment is read once per process; each test case runs in a process
// of its own (one CTest entry per case).
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/msg/imsg.h"

namespace {

struct trace_case {
    const char* name;
    int level;
    int expected;
};

void check(const std::vector<trace_case>& cases) {
    for (const trace_case& c : cases)
        EXPECT_EQ(imsg_should_trace(c.name, c.level), c.expected) << c.name << " at level " << c.level;
}

TEST(ImsgTrace, NothingSetTracesNothing) {
    unsetenv("TRACE_VERBOSITY");
    unsetenv("TRACE_SUBSYS");
    EXPECT_EQ(imsg_get_desired_verbosity(), 32767);
    EXPECT_EQ(imsg_should_trace("ks/imsg", 1), 0);
    EXPECT_EQ(imsg_get_desired_verbosity(), 0);
    EXPECT_EQ(imsg_should_trace("ks/imsg", 0), 0);  // no list selects nothing
}

TEST(ImsgTrace, EnvironmentSelectsWholeItems) {
    setenv("TRACE_VERBOSITY", "3", 1);
    setenv("TRACE_SUBSYS", "ks/stg:ks/imsg", 1);
    check({
        {"ks/imsg", 3, 1},
        {"ks/imsg", 1, 1},
        {"ks/stg", 3, 1},
        {"ks/imsg", 4, 0},
        {"ks", 1, 0},
        {"ks/im", 1, 0},
        {"imsg", 1, 0},
        {"stg", 1, 0},
        {"ks/stg:ks", 1, 0},
        {"", 1, 0},
        {nullptr, 1, 0},
    });
    EXPECT_EQ(imsg_get_desired_verbosity(), 3);
    // The list read from the environment is a copy.
    setenv("TRACE_SUBSYS", "other", 1);
    EXPECT_EQ(imsg_should_trace("ks/stg", 2), 1);
}

TEST(ImsgTrace, ListsSetByTheProgram) {
    imsg_set_trace_verbosity(5);
    struct list_case {
        const char* list;
        std::vector<trace_case> cases;
    };
    const list_case lists[] = {
        {"*", {{"anything", 5, 1}, {"ks/stg", 1, 1}, {"x", 6, 0}}},
        {"a:*", {{"b", 1, 0}, {"a", 1, 1}, {"*", 1, 1}}},
        {"", {{"a", 1, 0}, {"", 1, 0}}},
        {"a:b:c", {{"a", 1, 1}, {"b", 1, 1}, {"c", 1, 1}, {"a:b", 1, 1}, {"d", 1, 0}}},
        {"ab", {{"a", 1, 0}, {"b", 1, 0}, {"ab", 1, 1}}},
        // A partial match before a whole one: the search goes on.
        {"xa:ab:a", {{"a", 1, 1}}},
        {"xa:ab", {{"a", 1, 0}}},
        {"view", {{"view", 5, 1}, {"View", 5, 0}}},
    };
    for (const list_case& l : lists) {
        SCOPED_TRACE(l.list);
        imsg_set_trace_subsys(l.list);
        check(l.cases);
    }
}

TEST(ImsgTrace, VerbositySetFirstIgnoresEnvironment) {
    setenv("TRACE_VERBOSITY", "5", 1);
    setenv("TRACE_SUBSYS", "*", 1);
    EXPECT_EQ(imsg_set_trace_verbosity(2), 2);
    EXPECT_EQ(imsg_get_desired_verbosity(), 2);
    EXPECT_EQ(imsg_should_trace("a", 3), 0);
    // The list is read only together with the verbosity: none was set.
    EXPECT_EQ(imsg_should_trace("a", 1), 0);
    imsg_set_trace_subsys("a");
    EXPECT_EQ(imsg_should_trace("a", 2), 1);
    EXPECT_EQ(imsg_get_desired_verbosity(), 2);
}

TEST(ImsgTrace, ListSetFirstKeepsIt) {
    setenv("TRACE_VERBOSITY", "4", 1);
    setenv("TRACE_SUBSYS", "env", 1);
    imsg_set_trace_subsys("prog");
    EXPECT_EQ(imsg_should_trace("prog", 4), 1);
    EXPECT_EQ(imsg_should_trace("env", 1), 0);
    EXPECT_EQ(imsg_get_desired_verbosity(), 4);
}

TEST(ImsgTrace, VerbosityThatIsNoNumberIsZero) {
    setenv("TRACE_SUBSYS", "*", 1);
    setenv("TRACE_VERBOSITY", "high", 1);
    EXPECT_EQ(imsg_get_verbosity_ev(), 0);
    EXPECT_EQ(imsg_should_trace("a", 1), 0);
    EXPECT_EQ(imsg_get_desired_verbosity(), 0);
    setenv("TRACE_VERBOSITY", "12abc", 1);
    EXPECT_EQ(imsg_get_verbosity_ev(), 12);
    setenv("TRACE_VERBOSITY", "4294967299", 1);  // 3 once cut to 32 bits
    EXPECT_EQ(imsg_get_verbosity_ev(), 0);
    unsetenv("TRACE_VERBOSITY");
    EXPECT_EQ(imsg_get_verbosity_ev(), 0);
}

// Threads asking at once all see the settings read once.
TEST(ImsgTrace, ConcurrentFirstUse) {
    setenv("TRACE_VERBOSITY", "2", 1);
    setenv("TRACE_SUBSYS", "ks/stg:view", 1);
    std::atomic<int> yes{0};
    std::atomic<int> no{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (imsg_should_trace("view", 2))
                    ++yes;
                else
                    ++no;
                if (imsg_should_trace("ks", 1)) ++no;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(yes.load(), 1600);
    EXPECT_EQ(no.load(), 0);
}

}  // namespace
