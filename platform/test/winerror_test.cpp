// The per-thread last error, the DOS error value and the runtime's table from
// Windows error codes to errno values.
#include "platform/winerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(WinerrorTest, LastErrorIsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen_in_new_thread = 99;
    std::thread([&] {
        seen_in_new_thread = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
    }).join();
    EXPECT_EQ(seen_in_new_thread, 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(WinerrorTest, MaperrSetsErrnoAndDosValue) {
    dos_maperr(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dos_errno(), ERROR_PATH_NOT_FOUND);
    dos_maperr(ERROR_LOCK_VIOLATION);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(dos_errno(), ERROR_LOCK_VIOLATION);
    dos_maperr(ERROR_INVALID_FUNCTION);
    EXPECT_EQ(errno, EINVAL);
}

TEST(WinerrorTest, RangesAndUnlistedCodes) {
    for (DWORD code = ERROR_WRITE_PROTECT; code <= ERROR_SHARING_BUFFER_EXCEEDED; ++code)
        EXPECT_EQ(dos_code_to_errno(code), EACCES) << code;
    for (DWORD code = ERROR_INVALID_STARTING_CODESEG; code <= ERROR_INFLOOP_IN_RELOC_CHAIN; ++code)
        EXPECT_EQ(dos_code_to_errno(code), ENOEXEC) << code;
    EXPECT_EQ(dos_code_to_errno(ERROR_WRITE_PROTECT - 1), ENOENT);  // ERROR_NO_MORE_FILES
    EXPECT_EQ(dos_code_to_errno(ERROR_INFLOOP_IN_RELOC_CHAIN + 1), EINVAL);
    EXPECT_EQ(dos_code_to_errno(ERROR_OPERATION_ABORTED), EINVAL);
    EXPECT_EQ(dos_code_to_errno(0), 0);
}

}  // namespace
