// The per-thread last error, the DOS error value and the runtime's table from
// Windows error codes to errno values.
#include "platform/winerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(WinerrorTest, LastErrorIsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // A value that a new thread's last error would not have, so the 0 expected below must have
    // come from GetLastError.
    DWORD seen_in_new_thread = 99;
    // The join comes before the checks: it makes the captured variable safe to read and ensures
    // that the other thread has already set its own error when this one's is read again.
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
    // Several codes share EACCES, so dos_errno is what still tells a lock violation from the
    // others.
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
    // The codes just outside both ranges are tried too, so a range that is one too wide fails
    // here.
    EXPECT_EQ(dos_code_to_errno(ERROR_WRITE_PROTECT - 1), ENOENT);  // ERROR_NO_MORE_FILES
    EXPECT_EQ(dos_code_to_errno(ERROR_INFLOOP_IN_RELOC_CHAIN + 1), EINVAL);
    EXPECT_EQ(dos_code_to_errno(ERROR_OPERATION_ABORTED), EINVAL);
    // Zero is no error and must not fall into the EINVAL given to unlisted codes.
    EXPECT_EQ(dos_code_to_errno(0), 0);
}

}  // namespace

TEST(WinErrorOfErrno, SharedMeaningsAndTheCallersFallback) {
    const struct {
        int e;
        DWORD code;
    } rows[] = {{0, ERROR_SUCCESS},
                {ENOENT, ERROR_FILE_NOT_FOUND},
                {ENOTDIR, ERROR_PATH_NOT_FOUND},
                {EACCES, ERROR_ACCESS_DENIED},
                {EPERM, ERROR_ACCESS_DENIED},
                {EEXIST, ERROR_FILE_EXISTS},
                {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
                {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
                {ENOSPC, ERROR_DISK_FULL},
                {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
                {EINVAL, ERROR_INVALID_PARAMETER},
                {EPIPE, ERROR_GEN_FAILURE},
                {EROFS, ERROR_GEN_FAILURE}};
    // EPIPE and EROFS have no meaning of their own in the table, so those rows expect the fallback
    // passed here.
    for (const auto& r : rows) EXPECT_EQ(win_error_of_errno(r.e, ERROR_GEN_FAILURE), r.code) << r.e;
    // The same errno with another fallback gives that other code, which shows that the result for
    // EPIPE follows the caller.
    EXPECT_EQ(win_error_of_errno(EPIPE, ERROR_INVALID_PARAMETER), DWORD{ERROR_INVALID_PARAMETER});
}
