// The second of two test files that share a program. Its case that starts a
// thread runs only when asked: the main must then fail the run and name this
// file as the one to list among the threaded tests.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

TEST(SecondFile, StartsAThreadWhenAsked) {
    if (std::getenv("ORVEL_FILES_TEST_START_THREAD") == nullptr) {
        GTEST_SKIP() << "set ORVEL_FILES_TEST_START_THREAD to start the thread";
    }
    std::thread([] {}).join();
}
