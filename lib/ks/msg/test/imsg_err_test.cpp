// System error texts: runtime numbers, socket and host-lookup codes, other
// numbers, the platform codes of the Win32-status switch, and translation.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/msg/test/msgcat_util.h"
#include "platform/winerror.h"

using namespace msgcat_testing;

namespace {

// Checks the text imsg_strerror gives for a number: the runtime's own text first, then a
// catalogued socket text, and otherwise the bare digits. The two lookups behind it are also asked
// directly, because they give null where imsg_strerror falls back to digits. With the switch on, a
// prefix of two platform codes comes first, and hex_codes builds the expected one: 87 and 5 give
// "[0x00000057, 0x00000005] ". The switch, NLSPATH, errno and the last error are shared state that
// the tests set and leave set, so a test sets what it needs before its first lookup.
std::string hex_codes(unsigned a, unsigned b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "[0x%08x, 0x%08x] ", a, b);
    return buf;
}

TEST(ImsgStrerror, RuntimeNumbersGiveTheRuntimeText) {
    for (int n : {EPERM, ENOENT, EACCES, EEXIST, ENAMETOOLONG, ENOTEMPTY, ECONNREFUSED, EHWPOISON}) {
        EXPECT_STREQ(std::strerror(n), imsg_strerror(n)) << n;
        EXPECT_STREQ(std::strerror(n), imsg_errno_text(n)) << n;
    }
    // A literal as well, since the loop only compares one lookup with another.
    EXPECT_STREQ("No such file or directory", imsg_strerror(ENOENT));
}

TEST(ImsgStrerror, SocketCodesGiveTheirCataloguedTexts) {
    struct code_case {
        long code;
        const char* text;
    };
    const code_case cases[] = {
        {10004, "[WINSOCK] Interrupted system call"},
        {10024, "[WINSOCK] Too many open files"},
        {10035, "[WINSOCK] Resource temporarily unavailable"},
        {10050, "[WINSOCK] Network is down"},
        {10061, "[WINSOCK] Connection refused"},
        {10071, "[WINSOCK] Too many levels of remote in path"},
        {10091, "[WINSOCK] Network subsystem is unavailable"},
        {10093, "[WINSOCK] Successful WSAStartup not yet performed"},
        {10101, "[WINSOCK] Graceful shutdown in progress"},
        {10102, "[WINSOCK] No more results can be returned by WSALookupServiceNext"},
        {10110, "[WINSOCK] No more results can be returned by WSALookupServiceNext"},
        {10112, "[WINSOCK] A database query failed because it was actively refused"},
        {11001, "[WINSOCK] Host not found"},
        {11004, "[WINSOCK] Valid name, no data record of requested type"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, imsg_strerror(c.code)) << c.code;
        EXPECT_STREQ(c.text, imsg_socket_error_text(c.code)) << c.code;
    }
    // These numbers sit right beside codes listed above, such as 10005 after 10004 and 11000
    // before 11001, so a range that reaches one too far shows up here.
    for (long gap : {10005L, 10034L, 10072L, 10090L, 10094L, 10100L, 10113L, 11000L, 11005L}) {
        EXPECT_EQ(nullptr, imsg_socket_error_text(gap)) << gap;
    }
}

TEST(ImsgStrerror, WindowsCodesAboveTheRuntimeListGiveTheirTexts) {
    EXPECT_STREQ("[WINSOCK] Overlapped operations will complete later", imsg_strerror(997));
    EXPECT_STREQ("[WINSOCK] Overlapped I/O event object not in signaled state", imsg_strerror(996));
    EXPECT_STREQ("[WINSOCK] Overlapped operation aborted", imsg_strerror(995));
    // 6, 8 and 87 are errno values of this runtime: its texts win, the table
    // still holds theirs.
    EXPECT_STREQ(std::strerror(6), imsg_strerror(6));
    EXPECT_STREQ(std::strerror(87), imsg_strerror(87));
    EXPECT_STREQ("[WINSOCK] Specified event object handle is invalid", imsg_socket_error_text(6));
    EXPECT_STREQ("[WINSOCK] One or more parameters are invalid", imsg_socket_error_text(87));
    EXPECT_STREQ("[WINSOCK] Insufficient memory available", imsg_socket_error_text(8));
}

TEST(ImsgStrerror, OtherNumbersAreShownAsNumbers) {
    EXPECT_STREQ("12345", imsg_strerror(12345));
    // Zero does not give the runtime's "Success" text: imsg_errno_text has null for it, so the
    // digits are shown.
    EXPECT_STREQ("0", imsg_strerror(0));
    EXPECT_STREQ("-1", imsg_strerror(-1));
    EXPECT_STREQ("4000", imsg_strerror(4000));
    EXPECT_EQ(nullptr, imsg_errno_text(0));
    EXPECT_EQ(nullptr, imsg_errno_text(-5));
    EXPECT_EQ(nullptr, imsg_errno_text(4000));
}

// The switch is read once, at the message layer's initialisation: this test
// sets it before anything else in its process.
TEST(ImsgStrerror, SwitchAddsThePlatformCodes) {
    ::setenv("TORVANE_PRINT_WIN32_STATUS", "1", 1);
    SetLastError(ERROR_INVALID_PARAMETER);
    dos_errno() = 5;
    // The last error comes first and dos_errno second, and the prefix stands even before a bare
    // number.
    EXPECT_EQ(hex_codes(87, 5) + "12345", imsg_strerror(12345));

    SetLastError(ERROR_ACCESS_DENIED);
    dos_errno() = 3;
    EXPECT_EQ(hex_codes(5, 3) + std::strerror(ENOENT), imsg_strerror(ENOENT));

    // Socket texts: the socket error first (errno here), then the last error.
    SetLastError(ERROR_FILE_NOT_FOUND);
    // Set last, right before the lookup, because other library calls may change errno. dos_errno
    // still holds 3, so the 2 expected in second place can only be the last error.
    errno = ECONNREFUSED;
    EXPECT_EQ(hex_codes(ECONNREFUSED, 2) + "[WINSOCK] Connection refused", imsg_strerror(10061));
}

TEST(ImsgStrerror, EmptySwitchCountsAsUnset) {
    ::setenv("TORVANE_PRINT_WIN32_STATUS", "", 1);
    EXPECT_STREQ("12345", imsg_strerror(12345));
}

TEST(ImsgStrerror, ErrnoIsKept) {
    // EINTR belongs to neither lookup below, so a leaked ECONNREFUSED or ENOENT would be noticed.
    errno = EINTR;
    imsg_strerror(10061);
    EXPECT_EQ(EINTR, errno);
    imsg_strerror(ENOENT);
    EXPECT_EQ(EINTR, errno);
}

TEST(ImsgStrerror, TranslatedSocketTextIsCutToTheResultBuffer) {
    temp_dir dir;
    const std::string long_text = "[WINSOCK] " + std::string(400, 'r');
    // Index 52 of the message layer's table is message 60 of set 10.
    write_file(dir / "ks_lib_ENU.cat", build_catalog({{10, {{60, long_text}, {61, "[WINSOCK] Boucle"}}}}));
    ::setenv("NLSPATH", (dir.path() + "/%N_%L.cat").c_str(), 1);
    // The translated text has 10 + 400 = 410 characters; 255 of them and the closing zero fill 256
    // bytes. Code 10050 has no message in this catalogue and keeps its built-in text.
    EXPECT_EQ(long_text.substr(0, 255), imsg_strerror(10061));
    EXPECT_STREQ("[WINSOCK] Boucle", imsg_strerror(10062));
    EXPECT_STREQ("[WINSOCK] Network is down", imsg_strerror(10050));
}

TEST(ImsgStrerror, TextBelongsToTheCallingThread) {
    const char* mine = imsg_strerror(10061);
    const std::string before = mine;
    // With a buffer shared by all threads, this lookup would overwrite the text that mine points
    // to.
    std::thread other([] { EXPECT_STREQ("[WINSOCK] Network is down", imsg_strerror(10050)); });
    other.join();
    EXPECT_EQ(before, mine);
    const char* again = imsg_strerror(12345);
    // Within one thread the buffer is reused: the next lookup replaces the earlier text, so a
    // caller that needs both must copy the first.
    EXPECT_EQ(mine, again);
    EXPECT_STREQ("12345", mine);
}

}  // namespace
