// The lock-manager client against the tests' lock manager: finding it through
// its section, the address family TORV_IP_VERSION asks for, the
// registration and its refusals, the framing of sends and answers, and the
// local answers of the modes without a lock manager.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_lm.h"
#include "lib/dbengine/test/dbe_lm_util.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::FakeLockManager;
using dbe_testing::lm_answer;
using dbe_testing::MemEngine;
using dbe_testing::StdoutCapture;

// Checks the client side of the lock-manager protocol by running it against a fake server in the
// same process and comparing return codes, printed messages and the bytes the server recorded. A
// typical test connects, which registers a user, sends one-way messages or a request with an
// answer, and then inspects what the fake received. The connection belongs to the current task and
// not to a test object, so it has to be closed before the next test begins. Tests that need an
// IPv6 server first probe whether the loopback address ::1 can be bound, since some hosts have no
// IPv6.
bool ipv6_available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The client's calls act on the current task, which uses a lock manager
// until an open in a mode without one says otherwise.
class LmClient : public ::testing::Test {
protected:
    // The connection and the environment variable outlive the fixture, so a test that stops at a
    // failed assertion would hand both to the next one. TearDown runs before fake_ is destroyed,
    // so the server thread is still there to see the client leave.
    void TearDown() override {
        while (lm_connected()) {
            lm_disconnect();
        }
        ::unsetenv("TORV_IP_VERSION");
    }

    // Connects as "tester"; the user number or -1 on failure.
    int connect_ok() {
        // The expectation does not stop the test, so after a failure the caller goes on with
        // whatever lm_connect left in user, which is -1 if it was untouched.
        int user = -1;
        EXPECT_EQ(lm_connect("tester", fake_.name().c_str(), &user), DB_OKAY);
        return user;
    }

    FakeLockManager fake_;
};

// Only the exact strings "4" and "6" narrow the choice. "44" shows that the whole string counts
// and not its first character: like "5", empty or unset, it gives both families with IPv6 first.
TEST(LmFamilies, IpVersionChoosesTheFamiliesAndTheirOrder) {
    struct row {
        const char* version;
        std::vector<int> families;
    };
    const row rows[] = {
        {"4", {AF_INET}},
        {"6", {AF_INET6}},
        {"5", {AF_INET6, AF_INET}},
        {"", {AF_INET6, AF_INET}},
        {nullptr, {AF_INET6, AF_INET}},
        {"44", {AF_INET6, AF_INET}},
    };
    for (const row& r : rows) {
        // The client fills at most two entries and returns how many it used, so only the first n
        // are compared. For "4", n is 1 and the second slot is ignored.
        int f[2] = {0, 0};
        const int n = lm_socket_families(r.version, f);
        EXPECT_EQ(std::vector<int>(f, f + n), r.families) << (r.version != nullptr ? r.version : "(unset)");
    }
}

TEST(LmConnect, TriesOnlyTheFamiliesIpVersionAllows) {
    const bool v6 = ipv6_available();
    struct row {
        const char* version;
        int server_family;  // what the lock manager publishes
        int socket_family;  // the client's socket
    };
    const row rows[] = {
        {"4", AF_INET, AF_INET},
        {"6", AF_INET6, AF_INET6},
        // Both allowed: IPv6 first, reaching the IPv4 address v4-mapped.
        {"5", AF_INET, v6 ? AF_INET6 : AF_INET},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.version);
        ::setenv("TORV_IP_VERSION", r.version, 1);
        // The fake publishes an IPv4 address here so that the section is found and the failure
        // comes from opening the socket, as the printed message confirms, and not from the lookup.
        if (r.server_family == AF_INET6 && !v6) {
            // No IPv6 here: "6" finds no socket to open.
            FakeLockManager fake(AF_INET);
            ASSERT_TRUE(fake.ok());
            int user = 0;
            StdoutCapture out;
            EXPECT_EQ(lm_connect("tester", fake.name().c_str(), &user), DB_E_NO_LOCKMGR);
            EXPECT_NE(out.text().find("Unable to open socket on any interface"), std::string::npos);
            continue;
        }
        FakeLockManager fake(r.server_family);
        ASSERT_TRUE(fake.ok());
        int user = 0;
        ASSERT_EQ(lm_connect("tester", fake.name().c_str(), &user), DB_OKAY);
        // 7 is the user number the fake gives out when registration() has not set another.
        EXPECT_EQ(user, 7);
        EXPECT_EQ(lm_socket_family(), r.socket_family);
        lm_disconnect();
        EXPECT_FALSE(lm_connected());
        // The server thread notices the close some time after lm_disconnect returns, so the test
        // waits for it instead of reading the state once.
        EXPECT_TRUE(fake.wait_disconnected());
    }
}

TEST_F(LmClient, RegistrationCarriesTheUserIdentityAndTaskIdentity) {
    ASSERT_TRUE(fake_.ok());
    // The task identity is copied into the registration message, so it must be set before
    // connecting.
    db_task_ctx* ctx = dbe_task();
    ctx->taf.id[0] = 0x11223344;
    ctx->taf.id[1] = 0x55667788;
    ctx->taf.time = 1234567;
    EXPECT_EQ(connect_ok(), 7);
    ASSERT_TRUE(fake_.wait_messages(1));
    const dbe_testing::lm_message m = fake_.received().at(0);
    EXPECT_EQ(m.kind, uint32_t(LM_REGISTER));
    ASSERT_EQ(m.bytes.size(), size_t(LM_REGISTER_SIZE));
    EXPECT_EQ(m.word(0), uint32_t(LM_REGISTER_SIZE - 4));
    // No user number exists until the registration is answered, so this header word carries the
    // process id. Later messages carry the assigned number in the same place.
    EXPECT_EQ(m.user, uint32_t(::getpid()));
    EXPECT_EQ(m.text(), "tester");
    EXPECT_EQ(m.word(96), 0x11223344u);
    EXPECT_EQ(m.word(100), 0x55667788u);
    EXPECT_EQ(m.word(104), 1234567u);
}

// One fake serves all the rows in turn, each with a new connection. Waiting for the disconnect at
// the end of a row shows that the client closed its socket and lets the server return to
// accepting.
TEST_F(LmClient, RegistrationRefusalsLeaveNoSocket) {
    ASSERT_TRUE(fake_.ok());
    struct row {
        int16_t status;
        int expect;
    };
    const row rows[] = {
        {-8, DB_E_USER_ID_IN_USE},
        {-2, DB_E_LOCKMGR_BUSY},
        {-5, DB_E_SYSTEM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.status);
        fake_.registration(r.status);
        int user = 0;
        EXPECT_EQ(lm_connect("tester", fake_.name().c_str(), &user), r.expect);
        EXPECT_FALSE(lm_connected());
        EXPECT_TRUE(fake_.wait_disconnected());
    }
}

// Error 2 means the file was not found: no section of that name has been published, so the client
// fails before it has any address to connect to.
TEST(LmConnectNoManager, MissingSectionIsNoLockManager) {
    int user = 0;
    StdoutCapture out;
    EXPECT_EQ(lm_connect("tester", "lmtest_nobody_listens", &user), DB_E_NO_LOCKMGR);
    EXPECT_NE(out.text().find("TKNEV0540E *** recdb error 2 from OpenFileMapping() of "), std::string::npos);
    EXPECT_FALSE(lm_connected());
}

// The name becomes part of a file path, so a slash, ".." or an empty name yields an empty path,
// and connecting then fails just as it does for a missing section.
TEST(LmConnectNoManager, NameThatIsNoFileNameIsRefused) {
    for (const char* name : {"../etc", "a/b", "..", ""}) {
        EXPECT_EQ(lm_section_path(name), "") << name;
        int user = 0;
        StdoutCapture out;
        EXPECT_EQ(lm_connect("tester", name, &user), DB_E_NO_LOCKMGR) << name;
    }
}

TEST_F(LmClient, SendsEachKindWithItsSizeAndBody) {
    ASSERT_TRUE(fake_.ok());
    const int user = connect_ok();
    uint8_t secs[4];
    dbe_put_u32(secs, 25);
    const std::string log = "logs/recdb.log";
    // These sends have no answer, so DB_OKAY says nothing about arrival. The server's record is
    // checked only after the wait further down.
    ASSERT_EQ(lm_send_kind(LM_SET_TIMEOUT, user, secs, 4), DB_OKAY);
    ASSERT_EQ(lm_send_kind(LM_LOG_IN_USE, user, log.data(), log.size()), DB_OKAY);
    ASSERT_EQ(lm_send_kind(LM_LOG_DONE, user), DB_OKAY);
    ASSERT_EQ(lm_send_kind(LM_CHECKPOINT, user), DB_OKAY);
    // Both calls are refused locally: a registration must go through lm_connect, and a log name of
    // 1025 bytes is too long.
    EXPECT_EQ(lm_send_kind(LM_REGISTER, user), DB_E_SYSTEM);
    EXPECT_EQ(lm_send_kind(LM_LOG_IN_USE, user, std::string(1025, 'a').data(), 1025), DB_E_NAME_TOO_LONG);
    // Five messages are the registration plus the four accepted sends, which is why the loop below
    // reads from index i + 1.
    ASSERT_TRUE(fake_.wait_messages(5));
    const auto got = fake_.received();
    struct row {
        uint32_t kind;
        size_t size;
    };
    // Sizes include the 16-byte header and the length word. A timeout adds 4 bytes, giving 20,
    // while a log name travels in a fixed field: 16 + 1028 = 1044, even for the 14 characters sent
    // here.
    const row rows[] = {{LM_SET_TIMEOUT, 20}, {LM_LOG_IN_USE, 1044}, {LM_LOG_DONE, 16}, {LM_CHECKPOINT, 16}};
    for (size_t i = 0; i < 4; ++i) {
        const auto& m = got.at(i + 1);
        EXPECT_EQ(m.kind, rows[i].kind);
        EXPECT_EQ(m.bytes.size(), rows[i].size);
        // The length word does not count itself, so a 20-byte message announces 16.
        EXPECT_EQ(m.word(0), uint32_t(rows[i].size - 4));
        EXPECT_EQ(m.user, uint32_t(user));
    }
    EXPECT_EQ(got[1].word(16), 25u);
    EXPECT_EQ(got[2].text(), log);
}

TEST_F(LmClient, RequestReadsTheAnswerAndChecksItsKind) {
    ASSERT_TRUE(fake_.ok());
    const int user = connect_ok();
    std::vector<uint8_t> msg(LM_HEADER + 4, 0);
    std::vector<uint8_t> answer(64, 0);
    size_t count = 0;
    ASSERT_EQ(lm_request(LM_LOCK, user, msg.size(), msg.data(), answer.data(), answer.size(), &count), DB_OKAY);
    // The length word is consumed by the client and is neither stored nor counted. The kind
    // therefore lands at offset 0 of the buffer, the status at 4 and the grant word at 8.
    EXPECT_EQ(count, size_t(LM_ANSWER_HEADER));
    EXPECT_EQ(dbe_get_u32(answer.data()), uint32_t(LM_LOCK));
    EXPECT_EQ(dbe_get_u32(answer.data() + 8), 1u);

    // An answer of another kind is out of step with the request.
    fake_.script(LM_LOCK, lm_answer(LM_OPEN, 0));
    EXPECT_EQ(lm_request(LM_LOCK, user, msg.size(), msg.data(), answer.data(), answer.size(), &count),
              DB_E_LOCKMGR_SYNC);
    // Only kinds 1 and 3 are requests.
    EXPECT_EQ(lm_request(LM_FREE, user, msg.size(), msg.data(), answer.data(), answer.size(), &count), DB_E_SYSTEM);
}

TEST_F(LmClient, AnswerLongerThanTheBufferIsRefused) {
    ASSERT_TRUE(fake_.ok());
    const int user = connect_ok();
    // Thirty entries take 120 bytes, which is more than the 64-byte answer buffer even before the
    // header is added.
    std::vector<uint8_t> big = lm_answer(LM_LOCK, 0, 1, std::vector<uint32_t>(30, 0), 3);
    fake_.script(LM_LOCK, big);
    std::vector<uint8_t> msg(LM_HEADER + 4, 0);
    std::vector<uint8_t> answer(64, 0);
    size_t count = 0;
    StdoutCapture out;
    EXPECT_EQ(lm_request(LM_LOCK, user, msg.size(), msg.data(), answer.data(), answer.size(), &count), DB_E_NETWORK);
    EXPECT_NE(out.text().find("from recv()"), std::string::npos);
    // The stream cannot be followed any more: the socket is gone.
    EXPECT_FALSE(lm_connected());
    EXPECT_TRUE(fake_.wait_disconnected());
    // After the drop a send fails with a network error; the client does not reconnect by itself.
    EXPECT_EQ(lm_send_kind(LM_LOG_DONE, user), DB_E_NETWORK);
}

TEST_F(LmClient, LockManagerThatGoesAwayGivesNetworkError) {
    ASSERT_TRUE(fake_.ok());
    const int user = connect_ok();
    // An answer cut short: the length promises more than arrives before the
    // lock manager closes.
    std::vector<uint8_t> cut = lm_answer(LM_LOCK, 0, 1);
    // Ten bytes cover the length word, the kind and half of the status. The length word still
    // announces the full answer, so the client keeps reading until the connection closes.
    cut.resize(10);
    fake_.script(LM_LOCK, cut, true);
    std::vector<uint8_t> msg(LM_HEADER + 4, 0);
    std::vector<uint8_t> answer(64, 0);
    size_t count = 0;
    StdoutCapture out;
    EXPECT_EQ(lm_request(LM_LOCK, user, msg.size(), msg.data(), answer.data(), answer.size(), &count), DB_E_NETWORK);
    // The error number is 0 because an orderly close makes recv() return zero bytes without
    // setting an error.
    EXPECT_NE(out.text().find("TKNEV0547E *** recdb error 0 from recv()"), std::string::npos);
    EXPECT_FALSE(lm_connected());
}

class LmLocal : public MemEngine {};

TEST_F(LmLocal, ModeOAnswersEveryRequestAtOnceWithoutTraffic) {
    // A reachable server is kept running so that the zero connections and empty record at the end
    // prove that the client stayed silent, and not merely that nobody was there.
    FakeLockManager fake;
    ASSERT_TRUE(fake.ok());
    open_sample();
    ASSERT_FALSE(dbe_task()->use_lockmgr);

    std::vector<uint8_t> msg(LM_HEADER + 4, 0);
    // The buffer is filled with 0xEE so that a zero found in it later must have been written by
    // the local answer. It is refilled before the second request for the same reason.
    std::vector<uint8_t> answer(64, 0xEE);
    size_t count = 0;
    ASSERT_EQ(lm_request(LM_LOCK, 0, msg.size(), msg.data(), answer.data(), answer.size(), &count), DB_OKAY);
    EXPECT_EQ(count, size_t(LM_ANSWER_HEADER));
    EXPECT_EQ(dbe_get_u32(answer.data()), uint32_t(LM_LOCK));
    EXPECT_EQ(dbe_get_i32(answer.data() + 4), 0);
    EXPECT_EQ(dbe_get_u32(answer.data() + 8), 1u);  // granted

    std::fill(answer.begin(), answer.end(), 0xEE);
    ASSERT_EQ(lm_request(LM_OPEN, 0, msg.size(), msg.data(), answer.data(), answer.size(), &count), DB_OKAY);
    EXPECT_EQ(dbe_get_u32(answer.data()), uint32_t(LM_OPEN));
    // Unlike the lock answer, whose word at offset 8 is 1, the local open answer has zeros in all
    // header words after the kind.
    for (size_t at = 4; at < size_t(LM_ANSWER_HEADER); at += 4) {
        EXPECT_EQ(dbe_get_u32(answer.data() + at), 0u) << at;
    }

    EXPECT_EQ(lm_send_kind(LM_CHECKPOINT, 0), DB_OKAY);
    // The kind is remembered even though nothing was sent.
    EXPECT_EQ(lm_last_kind(), uint32_t(LM_CHECKPOINT));
    int user = -1;
    // Connecting also succeeds locally: it reports user 0 and opens no socket, although a valid
    // section name was given.
    EXPECT_EQ(lm_connect("tester", fake.name().c_str(), &user), DB_OKAY);
    EXPECT_EQ(user, 0);
    EXPECT_FALSE(lm_connected());
    EXPECT_EQ(fake.connections(), 0);
    EXPECT_TRUE(fake.received().empty());
}

}  // namespace
