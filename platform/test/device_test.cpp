// The tavo driver's devices: names, opening, control calls and the request
// channel, against a driver played by the test itself.
#include "platform/device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/namedpipe.h"
#include "platform/testing/platform_testing.h"

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

// Used for both the device name and the socket path, so that the two agree. Its dots and colons
// are characters a channel name may hold.
constexpr char kUuid[] = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9";

// Writes the lowest byte first whatever the byte order of the host: 0x96EE0 becomes E0 6E 09 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Only the top byte needs the cast: the bytes are promoted to int, and one of 0x80 or more shifted
// by 24 would reach the sign bit.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A listening SEQPACKET socket standing for the driver's device.
class FakeDevice {
public:
    // Once the constructor returns, the kernel queues connections by itself. A test can therefore
    // open the device first and call accept_one afterwards on the same thread.
    explicit FakeDevice(const std::string& path) : path_(path) {
        unlink(path.c_str());  // left by the one before
        // SEQPACKET keeps message borders: one send is one call, request or reply, and receive
        // gets it back as one piece.
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
    }
    // Closes the listener but leaves the socket file in place. A later connect is then refused
    // instead of finding no file, which is how a driver that died looks. It must not unlink
    // either: a successor may already be bound to the same path.
    ~FakeDevice() {
        if (fd_ >= 0) close(fd_);
    }
    int accept_one() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // Whether a client has connected and waits to be accepted.
    bool connection_waiting() {
        pollfd p{fd_, POLLIN, 0};
        // With a timeout of 0 the poll answers at once, so a test can show that no second
        // connection was made without waiting for one.
        return poll(&p, 1, 0) == 1;
    }
    void stop_listening() {
        close(fd_);
        // Keeps the destructor from closing the descriptor again, by when its number may belong to
        // another file. Connections already accepted stay open.
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_;
};

// Gives one whole packet of whatever size, or an empty vector when the other end has hung up or
// the read fails. The driver loops use the empty result as their end.
bytes receive(int fd) {
    // MSG_PEEK leaves the packet in the queue and MSG_TRUNC returns its real length although no
    // buffer is given, so the second recv can read it in full.
    ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size <= 0) return {};
    bytes b(static_cast<size_t>(size));
    EXPECT_EQ(recv(fd, b.data(), b.size(), 0), size);
    return b;
}

// Answers one control call: its input bytes each plus one, after the error word.
void answer(int conn, uint32_t error = 0) {
    bytes in = receive(conn);
    // The first four bytes are the control code, which is not looked at here. A failed ASSERT only
    // leaves this function, so the caller of the control call would then get no answer.
    ASSERT_GE(in.size(), 4u);
    bytes out(in.size());
    put32(out.data(), error);
    // The bytes after the code move up by one: input 1 0 0 0 comes back as 2 1 1 1 behind the
    // error word.
    for (size_t i = 4; i < in.size(); ++i) out[i] = static_cast<uint8_t>(in[i] + 1);
    ASSERT_EQ(send(conn, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
}

// One control call of four bytes whose answer is checked.
bool call_answered(HANDLE h, uint8_t first) {
    uint8_t in[4] = {first, 0, 0, 0};
    uint8_t out[4] = {};
    // Only the first byte is compared. The sum is an int, so 255 would never match (the reply
    // wraps to 0, the sum is 256); callers pass small numbers.
    return DeviceIoControl(h, 1, in, 4, out, 4, nullptr, nullptr) != 0 && out[0] == first + 1;
}

// Gives each test a device directory of its own and points the library at it through
// TAVO_DEVICE_DIR. The variable belongs to the whole process, so tests of this fixture cannot run
// side by side in one process.
class DeviceTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        // The directory is made with mode 0700, which opening needs: a directory that others may
        // write is refused.
        char pattern[] = "/tmp/device-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(mkdir((dir + "/tavo_lpc").c_str(), 0700), 0);
        // Set anew before each test, so a test may change or unset it without harm to the next.
        setenv("TAVO_DEVICE_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        // With an error code remove_all does not throw, and a directory that cannot be removed
        // does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string channel_name() const { return std::string("\\\\.\\tavo_lpc\\") + kUuid; }
    // The flags decide how calls are made: with FILE_FLAG_OVERLAPPED a call may carry a record and
    // return before its answer is there.
    static HANDLE open_specdev(DWORD flags = 0) {
        return CreateDeviceFileA("\\\\.\\tavo_specdev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    std::string channel_path() const { return dir + "/tavo_lpc/" + kUuid; }
};

TEST_F(DeviceTest, NamesMapToSocketsOfTheDeviceDirectory) {
    struct {
        const char* name;
        DWORD result;
        const char* path;
    } cases[] = {
        {"\\\\.\\tavo_specdev", 0, "/tavo_specdev"},
        {"\\\\.\\tavo_rspecdev", 0, "/tavo_rspecdev"},
        {"\\\\.\\tavo_lpc\\0a1b.c:d", 0, "/tavo_lpc/0a1b.c:d"},
        {"\\\\.\\tavo_lpc/x-y_z", 0, "/tavo_lpc/x-y_z"},
        {"tavo_specdev", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\..", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\tavo_lpc\\..", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\tavo_lpc\\", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\other\\x", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\tavo_lpc\\a\\b", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\a b", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\tavo_lpc\\a*", ERROR_INVALID_NAME, nullptr},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(tavo_device_socket_path("/d", c.name, &path), c.result) << c.name;
        // For refused names only the result is checked; what is left in path is not part of the
        // contract tested here.
        if (c.path != nullptr) {
            EXPECT_EQ(path, std::string("/d") + c.path) << c.name;
        }
    }
    std::string path;
    // The directory of 100 characters and "/tavo_specdev" make 113, more than the 108 bytes a Unix
    // socket address holds on Linux. The error has to come from the mapping, before a cut-off path
    // could name another socket.
    EXPECT_EQ(tavo_device_socket_path(std::string(100, 'd'), "\\\\.\\tavo_specdev", &path), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(DeviceTest, DirectoryDefaultsToOneOfTheUser) {
    unsetenv("TAVO_DEVICE_DIR");
    EXPECT_EQ(tavo_device_dir(), "/tmp/tavo-" + std::to_string(geteuid()));
    // A variable that is set but empty counts as unset; otherwise the sockets would be looked for
    // at the root of the file system.
    setenv("TAVO_DEVICE_DIR", "", 1);
    EXPECT_EQ(tavo_device_dir(), "/tmp/tavo-" + std::to_string(geteuid()));
}

TEST_F(DeviceTest, OpenFailsWithoutADriverOrWithAnUnsafeDirectory) {
    // No socket file exists yet, which is the plain case of no driver.
    HANDLE h =
        CreateDeviceFileA("\\\\.\\tavo_specdev", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A socket nobody listens on any more: the driver died.
    { FakeDevice dead(dir + "/tavo_specdev"); }
    // The file is still there but the connection is refused. The caller sees the same error as for
    // a missing file and need not tell the two apart.
    h = CreateDeviceFileA("\\\\.\\tavo_specdev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A link in place of the device is not followed.
    FakeDevice real(dir + "/real");
    // The target is a live listener, so following the link would succeed. The refusal can only
    // come from the link itself.
    ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/tavo_rspecdev").c_str()), 0);
    h = CreateDeviceFileA("\\\\.\\tavo_rspecdev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // A directory that others may write is refused before anything is opened.
    FakeDevice device(dir + "/tavo_specdev2");
    // The device behind the name listens and would accept, so only the mode of the directory can
    // cause the refusal.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    h = CreateDeviceFileA("\\\\.\\tavo_specdev2", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Put back before the next case, which must fail for its disposition alone and not for the
    // directory.
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);

    h = CreateDeviceFileA("\\\\.\\tavo_specdev2", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DeviceTest, ControlCallCarriesCodeAndBytesBothWays) {
    FakeDevice device(dir + "/tavo_specdev");
    HANDLE h =
        CreateDeviceFileA("\\\\.\\tavo_specdev", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    ASSERT_GE(conn, 0);
    // The driver needs a thread of its own because a call without a record blocks until its reply
    // has come.
    std::thread driver([&] {
        // Two rounds on one connection: the first reply reports success, the second a system
        // error. EINTR also shows that the driver's error is handed on as it is and not taken for
        // an interrupted read to be tried again.
        for (uint32_t error : {0u, static_cast<uint32_t>(EINTR)}) {
            bytes in = receive(conn);
            // Four bytes of control code, then the five input bytes. The reply has the same shape,
            // with the error word in place of the code.
            ASSERT_EQ(in.size(), 4u + 5u);
            EXPECT_EQ(get32(in.data()), 0x96EE0u);
            bytes out(4 + 5);
            // The output bytes are filled in on the error round too, so the check that the
            // caller's buffer stays zero proves they are dropped.
            put32(out.data(), error);
            for (size_t i = 0; i < 5; ++i) out[4 + i] = static_cast<uint8_t>(in[4 + i] + 1);
            send(conn, out.data(), out.size(), 0);
        }
    });
    uint8_t in[5] = {1, 2, 3, 4, 5};
    uint8_t out[5] = {};
    DWORD returned = 0;
    EXPECT_NE(DeviceIoControl(h, 0x96EE0, in, 5, out, 5, &returned, nullptr), 0);
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(bytes(out, out + 5), (bytes{2, 3, 4, 5, 6}));
    // A system error of the driver is the call's last error; the output is not written.
    uint8_t untouched[5] = {};
    EXPECT_EQ(DeviceIoControl(h, 0x96EE0, in, 5, untouched, 5, &returned, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINTR));
    EXPECT_EQ(bytes(untouched, untouched + 5), bytes(5, 0));
    driver.join();
    close(conn);
    EXPECT_NE(CloseHandle(h), 0);
}

TEST_F(DeviceTest, ControlCallsOfManyThreadsShareOneHandle) {
    FakeDevice device(dir + "/tavo_specdev");
    HANDLE h = CreateDeviceFileA("\\\\.\\tavo_specdev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::atomic<bool> done{false};
    std::vector<std::thread> servers;
    std::vector<int> conns;
    // Every connection the handle makes is served by a thread of its own,
    // which answers late so that calls overlap.
    std::thread acceptor([&] {
        for (;;) {
            int conn = device.accept_one();
            // The flag is looked at after accept returns, because the thread spends its idle time
            // inside accept. The connection that wakes it is closed here and gets no server.
            if (conn < 0 || done.load()) {
                if (conn >= 0) close(conn);
                return;
            }
            // Only the acceptor thread touches conns and servers while it runs. The test reads
            // them after joining it, so they need no lock.
            conns.push_back(conn);
            servers.emplace_back([conn] {
                for (;;) {
                    bytes in = receive(conn);
                    if (in.empty()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    // Clearing the code word turns the call into a successful reply whose output
                    // is its own input.
                    in[0] = in[1] = in[2] = in[3] = 0;
                    send(conn, in.data(), in.size(), 0);
                }
            });
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (uint32_t i = 0; i < 40; ++i) {
                // The thread is in the upper half and the call in the lower: thread 3, call 5
                // sends 0x00030005. Every word is unique, so an answer that reached the wrong
                // caller is noticed.
                uint32_t word = static_cast<uint32_t>(t) << 16 | i;
                uint8_t in[4], out[4] = {};
                put32(in, word);
                if (DeviceIoControl(h, 1, in, 4, out, 4, nullptr, nullptr) && get32(out) == word) ++good;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(good.load(), 8 * 40);
    EXPECT_NE(CloseHandle(h), 0);
    // Must come before the connection below; otherwise the acceptor could serve that one as a
    // client and go back to accept for good.
    done.store(true);
    // Wake the acceptor with one more connection; the process keeps the
    // handle's, so the driver's end hangs them up.
    int wake = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, (dir + "/tavo_specdev").c_str());
    connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    acceptor.join();
    close(wake);
    // Makes the servers' receive return empty, which ends their loops. The descriptors are closed
    // only after the join, so that no thread reads from a number already used again.
    for (int conn : conns) shutdown(conn, SHUT_RDWR);
    for (auto& s : servers) s.join();
    for (int conn : conns) close(conn);
}

TEST_F(DeviceTest, TheNextOpenOfTheDeviceTakesTheConnectionTheLastOneLeft) {
    FakeDevice device(dir + "/tavo_specdev");
    HANDLE h = open_specdev();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    std::thread driver([&] {
        // All three answers go out on the first connection. If a later open made a new one, its
        // call would find nobody to accept it and would hang.
        for (int i = 0; i < 3; ++i) answer(conn);
    });
    EXPECT_TRUE(call_answered(h, 1));
    EXPECT_NE(CloseHandle(h), 0);
    // Opened and closed three times: one connection serves them all.
    for (uint8_t i = 2; i <= 3; ++i) {
        h = open_specdev();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(call_answered(h, i));
        EXPECT_NE(CloseHandle(h), 0);
    }
    driver.join();
    // The listener's queue is empty, so both later opens took over the connection that the first
    // had left.
    EXPECT_FALSE(device.connection_waiting());
    close(conn);
}

// The driver ends and another starts in its place, with a handle open and
// between two opens: the next call and the next open reach the new one.
TEST_F(DeviceTest, ADriverThatStartedAgainGetsTheNextCall) {
    auto device = std::make_unique<FakeDevice>(dir + "/tavo_specdev");
    HANDLE h = open_specdev();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device->accept_one();
    std::thread first([&] { answer(conn); });
    EXPECT_TRUE(call_answered(h, 1));
    first.join();
    close(conn);
    // The new device is built before the old one is destroyed. It unlinks the old file and binds
    // its own; the old destructor then closes only its descriptor and leaves the new file alone.
    device = std::make_unique<FakeDevice>(dir + "/tavo_specdev");
    std::thread second([&] {
        // The accept belongs in the thread because the handle connects again only during the call
        // that follows.
        conn = device->accept_one();
        answer(conn);
    });
    EXPECT_TRUE(call_answered(h, 2));
    second.join();
    EXPECT_NE(CloseHandle(h), 0);
    close(conn);

    device = std::make_unique<FakeDevice>(dir + "/tavo_specdev");
    // The connection kept from the last close is dead by now. The open has to notice this and
    // connect to the new driver, or accept_one below would wait for ever.
    h = open_specdev();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    conn = device->accept_one();
    std::thread third([&] { answer(conn); });
    EXPECT_TRUE(call_answered(h, 3));
    third.join();
    EXPECT_NE(CloseHandle(h), 0);
    close(conn);

    // No driver at all any more: the open says so.
    device.reset();
    // The socket file is still there, but nobody listens and the kept connection is closed, so the
    // open fails instead of handing out a dead connection.
    h = open_specdev();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Two overlapped calls reach the driver before it answers either; each
// result is its own, whichever is asked first.
TEST_F(DeviceTest, OverlappedCallsGoOutBackToBackAndCompleteInTheirOrder) {
    FakeDevice device(dir + "/tavo_specdev");
    HANDLE h = open_specdev(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    uint8_t in_a[3] = {10, 11, 12}, in_b[2] = {20, 21};
    uint8_t out_a[3] = {}, out_b[2] = {};
    OVERLAPPED ov_a{}, ov_b{};
    EXPECT_EQ(DeviceIoControl(h, 7, in_a, 3, out_a, 3, nullptr, &ov_a), 0);
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(DeviceIoControl(h, 8, in_b, 2, out_b, 2, nullptr, &ov_b), 0);
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD got = 0;
    // The last argument 0 asks without waiting. Nothing has been answered yet, so the call is
    // reported as incomplete.
    EXPECT_EQ(GetOverlappedResult(h, &ov_a, &got, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    // Both calls are read before either reply is sent. Their sizes are the code and the input: 4 +
    // 3 and 4 + 2.
    bytes first = receive(conn), second = receive(conn);
    ASSERT_EQ(first.size(), 7u);
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(get32(first.data()), 7u);
    EXPECT_EQ(get32(second.data()), 8u);
    // A failed call may be answered with the error word alone, without output bytes.
    bytes reply_a = {static_cast<uint8_t>(EINTR), 0, 0, 0};  // the driver's error for the first
    bytes reply_b = {0, 0, 0, 0, 30, 31};
    ASSERT_EQ(send(conn, reply_a.data(), reply_a.size(), 0), 4);
    ASSERT_EQ(send(conn, reply_b.data(), reply_b.size(), 0), 6);

    // Replies carry no mark of their call and match by order. Waiting for the second therefore
    // means reading the first reply too and keeping its result, which is asked for next without
    // waiting.
    EXPECT_NE(GetOverlappedResult(h, &ov_b, &got, 1), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(bytes(out_b, out_b + 2), (bytes{30, 31}));
    EXPECT_EQ(GetOverlappedResult(h, &ov_a, &got, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINTR));
    EXPECT_EQ(bytes(out_a, out_a + 3), bytes(3, 0));

    // A call without a record completes at once, on the same connection.
    std::thread driver([&] { answer(conn); });
    // On the same overlapped handle a call without a record waits for its own answer, and the
    // results before it do not get in its way.
    EXPECT_TRUE(call_answered(h, 5));
    driver.join();
    EXPECT_FALSE(device.connection_waiting());
    EXPECT_NE(CloseHandle(h), 0);
    close(conn);
}

// Calls go out back to back while the driver, as tavod does, answers each
// (with a reply as large as the call) before it reads the next. Were the
// caller to send on while the replies it has not read fill the driver's
// buffer and its own calls fill its own, both would wait to send for good.
// Whatever the sizes of the calls and of both sockets' buffers, every call
// gets its own answer, or fails alone with EMSGSIZE when it is larger than
// the connection can carry at all.
TEST_F(DeviceTest, OverlappedCallsUnderWayNeverFillEitherSocket) {
    const struct {
        size_t size;  // of every other call; the others carry 100 bytes
        bool small;   // both ends' buffers at their minimum
        bool fits;
    } cases[] = {
        {100, false, true}, {8000, false, true}, {16000, false, true}, {65536, false, true},
        {1000, true, true}, {4000, true, true},  {8000, true, false},  {65536, true, false},
    };
    const std::string path = dir + "/tavo_specdev";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.small ? " small buffers" : " default buffers"));
        FakeDevice device(path);
        HANDLE h = open_specdev(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        int conn = device.accept_one();
        ASSERT_GE(conn, 0);
        if (c.small) {
            EXPECT_TRUE(shrink_socket_buffers_for_test(conn));
            // Exactly one connection is expected: the one just opened. Those left by earlier
            // rounds on the same path must not be counted.
            EXPECT_EQ(shrink_device_connections_for_test(path), 1);
        }
        std::thread driver([conn] {
            for (bytes in = receive(conn); !in.empty(); in = receive(conn)) {
                put32(in.data(), 0);
                for (size_t i = 4; i < in.size(); ++i) ++in[i];
                // The peer may have gone by now; without MSG_NOSIGNAL the send would raise SIGPIPE
                // and end the whole test process.
                if (send(conn, in.data(), in.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(in.size())) return;
            }
        });
        constexpr size_t calls = 64;
        // Small and large calls take turns, so a call that is too large always stands next to
        // calls that must still succeed.
        auto sizes = [&c](size_t i) { return i % 2 == 0 ? size_t{100} : c.size; };
        std::vector<bytes> in(calls), out(calls);
        std::vector<OVERLAPPED> records(calls);
        std::vector<DWORD> errors(calls, 0);
        auto caller = std::async(std::launch::async, [&] {
            for (size_t i = 0; i < calls; ++i) {
                in[i].assign(sizes(i), static_cast<uint8_t>(i));
                out[i].assign(sizes(i), 0);
                // A return of 0 with ERROR_IO_PENDING means the call is under way; any other error
                // is its final result, and no result is asked for later. Buffers and records sit
                // in vectors of fixed size because they must stay in place until then.
                if (DeviceIoControl(h, 1, in[i].data(), static_cast<DWORD>(in[i].size()), out[i].data(),
                                    static_cast<DWORD>(out[i].size()), nullptr, &records[i]) == 0 &&
                    GetLastError() != ERROR_IO_PENDING)
                    errors[i] = GetLastError();
            }
            for (size_t i = 0; i < calls; ++i) {
                DWORD got = 0;
                if (errors[i] == 0 && GetOverlappedResult(h, &records[i], &got, 1) == 0) errors[i] = GetLastError();
            }
        });
        // A watchdog, not a measure: the calls take milliseconds, a hang for ever.
        const bool hung = caller.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
        EXPECT_FALSE(hung) << "caller and driver both wait to send";
        // Ends the driver; with its end closed and no driver to connect to
        // any more, a hung caller's calls fail.
        device.stop_listening();
        shutdown(conn, SHUT_RDWR);
        driver.join();
        close(conn);
        // The caller's thread uses the handle, the buffers and the records, so it has to end
        // before they do.
        caller.wait();
        EXPECT_NE(CloseHandle(h), 0);
        // After a hang the errors come from the clean-up above and say nothing about the calls.
        if (hung) continue;
        for (size_t i = 0; i < calls; ++i) {
            if (sizes(i) == c.size && !c.fits) {
                EXPECT_EQ(errors[i], static_cast<DWORD>(EMSGSIZE)) << i;
                continue;
            }
            EXPECT_EQ(errors[i], 0u) << i;
            // Each call is filled with its own number, so call 7 must come back as all 8; a
            // swapped or cut answer would show.
            EXPECT_EQ(out[i], bytes(sizes(i), static_cast<uint8_t>(i + 1))) << i;
        }
    }
}

// The driver answers two of four calls and goes with the others unread: the
// two answers are read, the other calls end with ENODEV.
TEST_F(DeviceTest, AnswersSentBeforeTheDriverWentAreRead) {
    FakeDevice device(dir + "/tavo_specdev");
    HANDLE h = open_specdev(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    uint8_t in[4][4] = {{1}, {2}, {3}, {4}}, out[4][4] = {};
    OVERLAPPED records[4] = {};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(DeviceIoControl(h, 1, in[i], 4, out[i], 4, nullptr, &records[i]), 0);
    for (int i = 0; i < 2; ++i) {
        bytes call = receive(conn);
        ASSERT_EQ(call.size(), 8u);
        // The reply is the call with its code word cleared, so the output starts with the call's
        // own number: 1 for the first, 2 for the second.
        put32(call.data(), 0);
        ASSERT_EQ(send(conn, call.data(), call.size(), 0), 8);
    }
    // Done before the connection is closed, so that a caller who sees the hang-up cannot connect
    // again to a driver that never answers.
    device.stop_listening();
    // Two calls are still unread here. On Linux this leaves ECONNRESET on the caller's end
    // although both answers are queued there, so the first error must not be taken to mean that
    // nothing is left to read.
    close(conn);
    for (int i = 0; i < 4; ++i) {
        DWORD got = 0;
        if (i < 2) {
            EXPECT_NE(GetOverlappedResult(h, &records[i], &got, 1), 0) << i;
            EXPECT_EQ(out[i][0], i + 1) << i;
        } else {
            EXPECT_EQ(GetOverlappedResult(h, &records[i], &got, 1), 0) << i;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENODEV)) << i;
        }
    }
    EXPECT_NE(CloseHandle(h), 0);
}

// The driver goes while the caller waits for room for its next call: the
// calls under way end with ENODEV, and the next call finds the driver gone.
TEST_F(DeviceTest, CallsWaitingForRoomEndWhenTheDriverGoes) {
    auto device = std::make_unique<FakeDevice>(dir + "/tavo_specdev");
    HANDLE h = open_specdev(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device->accept_one();
    ASSERT_GE(conn, 0);
    constexpr size_t calls = 64;
    // The 64 calls come to about a megabyte while the driver reads only two, so the caller runs
    // out of room well before its last call.
    std::vector<bytes> in(calls, bytes(16000, 7)), out(calls, bytes(16000, 0));
    std::vector<OVERLAPPED> records(calls);
    std::vector<DWORD> errors(calls, 0);
    auto caller = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < calls; ++i) {
            if (DeviceIoControl(h, 1, in[i].data(), 16000, out[i].data(), 16000, nullptr, &records[i]) == 0 &&
                GetLastError() != ERROR_IO_PENDING)
                errors[i] = GetLastError();
        }
        for (size_t i = 0; i < calls; ++i) {
            DWORD got = 0;
            if (errors[i] == 0 && GetOverlappedResult(h, &records[i], &got, 1) == 0) errors[i] = GetLastError();
        }
    });
    // The driver answers two calls, then dies: it listens no more.
    for (int i = 0; i < 2; ++i) {
        bytes call = receive(conn);
        ASSERT_FALSE(call.empty());
        put32(call.data(), 0);
        ASSERT_EQ(send(conn, call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
    }
    // The listener goes first: a call that finds the connection closed must not reach a new one
    // that nobody accepts.
    device->stop_listening();
    close(conn);
    const bool hung = caller.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
    ASSERT_FALSE(hung) << "a call waits for a driver that has gone";
    EXPECT_EQ(errors[0], 0u);
    EXPECT_EQ(errors[1], 0u);
    // The same error is due whether a call was sent, was waiting for room or had not been started
    // when the driver went.
    for (size_t i = 2; i < calls; ++i) EXPECT_EQ(errors[i], static_cast<DWORD>(ENODEV)) << i;
    EXPECT_NE(CloseHandle(h), 0);
}

TEST_F(DeviceTest, OverlappedCallsEndWithEnodevWhenTheDriverGoes) {
    FakeDevice device(dir + "/tavo_specdev");
    HANDLE h = open_specdev(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    uint8_t in[4] = {}, out_a[4] = {}, out_b[4] = {};
    OVERLAPPED ov_a{}, ov_b{};
    EXPECT_EQ(DeviceIoControl(h, 1, in, 4, out_a, 4, nullptr, &ov_a), 0);
    EXPECT_EQ(DeviceIoControl(h, 1, in, 4, out_b, 4, nullptr, &ov_b), 0);
    // Takes only the first of the two calls, so one has been read and the other not when the
    // connection closes. Both must end alike.
    receive(conn);
    // The device still listens here. Calls already sent are failed and not sent again on a new
    // connection, since the driver may have carried them out.
    close(conn);
    DWORD got = 0;
    EXPECT_EQ(GetOverlappedResult(h, &ov_b, &got, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENODEV));
    EXPECT_EQ(GetOverlappedResult(h, &ov_a, &got, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENODEV));
    EXPECT_NE(CloseHandle(h), 0);
}

TEST_F(DeviceTest, ClosingTheHandleEndsAControlCallWithEcanceled) {
    FakeDevice device(dir + "/tavo_specdev");
    HANDLE h = open_specdev();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    std::atomic<DWORD> error{0};
    std::thread caller([&] {
        uint8_t in[4] = {}, out[4] = {};
        if (!DeviceIoControl(h, 1, in, 4, out, 4, nullptr, nullptr)) error.store(GetLastError());
    });
    receive(conn);  // the call waits for its answer now
    // Closes the handle under a call that is blocked in another thread; the close itself has to
    // wake it.
    EXPECT_NE(CloseHandle(h), 0);
    caller.join();
    EXPECT_EQ(error.load(), static_cast<DWORD>(ECANCELED));
    // Kept open until the caller has ended, so that ECANCELED can only come from the closed handle
    // and not from a driver that hung up.
    close(conn);
}

TEST_F(DeviceTest, ControlCallFailsWithEnodevWhenTheDriverGoes) {
    auto device = std::make_unique<FakeDevice>(dir + "/tavo_specdev");
    HANDLE h = CreateDeviceFileA("\\\\.\\tavo_specdev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device->accept_one();
    close(conn);
    // With the listener gone as well, the call cannot connect again and reports ENODEV. An open in
    // the same state reports ERROR_FILE_NOT_FOUND.
    device.reset();
    uint8_t in[4] = {}, out[4] = {};
    EXPECT_EQ(DeviceIoControl(h, 1, in, 4, out, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENODEV));
    EXPECT_NE(CloseHandle(h), 0);
    // A closed handle is refused as such, before the state of the driver matters.
    EXPECT_EQ(DeviceIoControl(h, 1, in, 4, out, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, ChannelDeliversARequestTooLargeWholeOnTheNextCall) {
    FakeDevice device(channel_path());
    HANDLE h =
        CreateDeviceFileA(channel_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    bytes request(20000);
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7);
    // The first word of a request is its full length, the second the length of its header.
    put32(request.data(), 20000);
    put32(request.data() + 4, 20);
    ASSERT_EQ(send(conn, request.data(), request.size(), 0), 20000);

    bytes small(8800, 0);
    DWORD returned = 0;
    // The buffer is too small, but its first word is still filled in, so the caller learns how
    // much room to bring: 20000 bytes.
    EXPECT_EQ(DeviceIoControl(h, TAVO_LPC_IOCTL, nullptr, 0, small.data(), 8800, &returned, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(get32(small.data()), 20000u);

    bytes large(20000, 0);
    // The driver sent the request once, so it must have been kept from the failed call. The new
    // buffer is zeroed and its header length of 0 means that no reply goes out first.
    EXPECT_NE(DeviceIoControl(h, TAVO_LPC_IOCTL, nullptr, 0, large.data(), 20000, &returned, nullptr), 0);
    EXPECT_EQ(returned, 20000u);
    EXPECT_EQ(large, request);
    close(conn);
    CloseHandle(h);
}

TEST_F(DeviceTest, ChannelSendsTheReplyInTheBufferBeforeWaiting) {
    FakeDevice device(channel_path());
    HANDLE h =
        CreateDeviceFileA(channel_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    bytes buffer(256, 0xEE);
    put32(buffer.data() + 4, 20);  // header length
    put32(buffer.data() + 12, 9);  // reply length
    std::thread driver([&] {
        bytes reply = receive(conn);
        // The header of 20 bytes and the reply of 9; the rest of the 256 bytes stays behind.
        EXPECT_EQ(reply.size(), 29u);
        EXPECT_EQ(get32(reply.data() + 12), 9u);
        bytes next(40, 1);
        send(conn, next.data(), next.size(), 0);
    });
    DWORD returned = 0;
    EXPECT_NE(DeviceIoControl(h, TAVO_LPC_IOCTL, nullptr, 0, buffer.data(), 256, &returned, nullptr), 0);
    EXPECT_EQ(returned, 40u);
    driver.join();

    // A reply that claims more than the buffer holds is refused.
    put32(buffer.data() + 4, 20);
    // 20 + 300 is more than the 256 bytes of the buffer. The call must fail before it waits, as
    // the driver sends nothing more that could end it.
    put32(buffer.data() + 12, 300);
    EXPECT_EQ(DeviceIoControl(h, TAVO_LPC_IOCTL, nullptr, 0, buffer.data(), 256, &returned, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    close(conn);
    CloseHandle(h);
}

// Driver threads share one channel handle: every request of a burst reaches
// exactly one of them, whole, and each reply comes back once; a request is
// taken while another thread is still busy with its own.
TEST_F(DeviceTest, ChannelGivesEachRequestToOneCallerWhole) {
    FakeDevice device(channel_path());
    HANDLE h =
        CreateDeviceFileA(channel_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    constexpr uint32_t kRequests = 60;
    constexpr int kCallers = 5;
    auto request_of = [](uint32_t id) {
        // Sizes run from 24 bytes for request 0 to 319 for request 59, and each is filled with its
        // own number, so two requests mixed or cut cannot pass for a whole one.
        bytes r(24 + id * 5, static_cast<uint8_t>(id));
        put32(r.data(), static_cast<uint32_t>(r.size()));
        put32(r.data() + 4, 24);
        put32(r.data() + 12, 0);
        put32(r.data() + 20, id);
        return r;
    };
    std::vector<std::vector<uint32_t>> taken(kCallers);
    std::atomic<int> torn{0};
    std::atomic<bool> second_taken{false};
    std::atomic<bool> held_alone{false};
    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            // Zeroed, so that the first call of each thread has a header length of 0 and sends no
            // reply.
            bytes buffer(8800, 0);
            DWORD returned = 0;
            ++started;
            while (DeviceIoControl(h, TAVO_LPC_IOCTL, nullptr, 0, buffer.data(), 8800, &returned, nullptr)) {
                const uint32_t id = get32(buffer.data() + 20);
                if (returned < 24 || id >= kRequests ||
                    bytes(buffer.begin(), buffer.begin() + returned) != request_of(id)) {
                    ++torn;
                    put32(buffer.data() + 4, 0);  // no reply to it
                    continue;
                }
                // Each thread writes only its own list, and the lists are read after the join, so
                // they need no lock.
                taken[c].push_back(id);
                if (id == 1) second_taken.store(true);
                // The thread of the first request stays busy until another has taken the second.
                const auto deadline = clock_type::now() + std::chrono::seconds(5);
                // If the channel served one caller at a time, request 1 could not be taken while
                // this thread holds request 0. The deadline turns that case into a failed check
                // instead of a hang.
                while (id == 0 && !second_taken.load() && clock_type::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (id == 0 && !second_taken.load()) held_alone.store(true);
                // The reply (the header and nothing more) goes with the next call.
                put32(buffer.data() + 12, 0);
            }
        });
    }
    // Every caller waits in the channel before the first request comes.
    while (started.load() < kCallers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A thread counts itself just before it enters the call, so the count alone does not prove
    // that it waits there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> replies(kRequests, 0);
    bool sent = true;
    for (uint32_t id = 0; id < kRequests && sent; ++id) {
        bytes r = request_of(id);
        sent = send(conn, r.data(), r.size(), 0) == static_cast<ssize_t>(r.size());
    }
    EXPECT_TRUE(sent);
    for (uint32_t n = 0; n < kRequests && sent; ++n) {
        pollfd p{conn, POLLIN, 0};
        // Bounds the wait, so that a lost reply fails the test instead of blocking it.
        if (poll(&p, 1, 10000) != 1) {
            ADD_FAILURE() << "reply " << n << " did not come";
            break;
        }
        bytes reply = receive(conn);
        // A reply of the wrong length gets the number kRequests, which is out of range and so
        // reported below.
        const uint32_t id = reply.size() == 24 ? get32(reply.data() + 20) : kRequests;
        if (id < kRequests)
            ++replies[id];
        else
            ADD_FAILURE() << "a reply of " << reply.size() << " bytes";
    }
    // Closed only after the replies are in: each goes out with its thread's next call, and the
    // close makes that call fail, which ends the loop.
    EXPECT_NE(CloseHandle(h), 0);
    for (auto& t : callers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_FALSE(held_alone.load());
    std::vector<int> deliveries(kRequests, 0);
    for (const auto& ids : taken)
        for (uint32_t id : ids) ++deliveries[id];
    // Exactly one for each number shows both a lost request and one delivered twice.
    EXPECT_EQ(deliveries, std::vector<int>(kRequests, 1));
    EXPECT_EQ(replies, std::vector<int>(kRequests, 1));
    close(conn);
}

TEST_F(DeviceTest, ClosingTheChannelWakesEveryBlockedCaller) {
    FakeDevice device(channel_path());
    HANDLE h =
        CreateDeviceFileA(channel_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int conn = device.accept_one();
    std::atomic<int> started{0};
    std::vector<DWORD> errors(5, 0);
    std::vector<clock_type::time_point> ended(5);
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            bytes buffer(8800, 0);
            ++started;
            if (!DeviceIoControl(h, TAVO_LPC_IOCTL, nullptr, 0, buffer.data(), 8800, nullptr, nullptr))
                errors[i] = GetLastError();
            ended[i] = clock_type::now();
        });
    }
    while (started.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken before the close, so the limit of one second covers the close itself as well as the
    // waking.
    auto closed = clock_type::now();
    EXPECT_NE(CloseHandle(h), 0);
    for (auto& t : threads) t.join();
    for (int i = 0; i < 5; ++i) {
        // A channel reports the Windows error for an aborted operation, where a control call on
        // the other device ends with ECANCELED.
        EXPECT_EQ(errors[i], ERROR_OPERATION_ABORTED);
        EXPECT_LT(ended[i] - closed, std::chrono::seconds(1));
    }
    // The driver's end stays open until all callers are back, so only the closed handle can have
    // woken them.
    close(conn);
}

TEST_F(DeviceTest, ChannelReportsABrokenPipeWhenTheDriverGoes) {
    FakeDevice device(channel_path());
    HANDLE h =
        CreateDeviceFileA(channel_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The listener stays, yet the channel does not connect again by itself: the caller is told
    // that the pipe is broken.
    close(device.accept_one());
    bytes buffer(64, 0);
    EXPECT_EQ(DeviceIoControl(h, TAVO_LPC_IOCTL, nullptr, 0, buffer.data(), 64, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    // A channel takes no other control code. This is checked ahead of the connection, so the error
    // is not the broken pipe.
    EXPECT_EQ(DeviceIoControl(h, 0x96EE0, nullptr, 0, buffer.data(), 64, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
}

}  // namespace
