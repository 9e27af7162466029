// The main of every test program. CTest sets ORVEL_TEST_NO_THREADS to the test
// file's name for the programs that cmake/threaded_tests.cmake does not name;
// such a program fails here when one of its cases started a thread, so that the
// list stays whole and every threaded test also runs under ThreadSanitizer.
#include <sys/single_threaded.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

class NoThreadsCheck : public ::testing::Environment {
public:
    explicit NoThreadsCheck(std::string file) : file_(std::move(file)) {}

    void TearDown() override {
        // glibc clears the flag when the process makes its first thread.
        if (!__libc_single_threaded) {
            ADD_FAILURE() << "a test of this program started a thread: add " << file_
                          << " to cmake/threaded_tests.cmake so that it also runs under ThreadSanitizer";
        }
    }

private:
    std::string file_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (const char* file = std::getenv("ORVEL_TEST_NO_THREADS")) {
        ::testing::AddGlobalTestEnvironment(new NoThreadsCheck(file));
    }
    return RUN_ALL_TESTS();
}
