/*
 * Exercises a Win32-style named pipe API that is carried over Unix domain stream sockets: how pipe
 * names become socket paths, who may use them, how messages are framed, and how waiting calls
 * finish or are cut short. The tests share a fixture that points ORVEL_PIPE_DIR at a fresh
 * temporary directory, so a server handle shows up there as a socket file that can be inspected.
 * Some tests talk to the server through a raw socket to pin down the bytes on the wire; others use
 * the API at both ends. Failures are read through GetLastError right after the failing call,
 * before another call can change it.
 */
#include "platform/namedpipe.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Maps to root_/view-1/rlistener, the path that SetUp stores in path_; the two must be changed
// together.
const char kName[] = "\\\\.\\pipe\\view-1\\rlistener";
// The first-instance flag decides which error a second server for the same name gets:
// ERROR_ACCESS_DENIED with it, ERROR_PIPE_BUSY without it.
const DWORD kServerMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
const DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;

// Returns INVALID_HANDLE_VALUE on failure and leaves the reason in GetLastError, which tests check
// straight after. The instance count is 1; RefusedParameters shows that 2 is turned down.
HANDLE make_server(const char* name, DWORD mode = kServerMode) {
    return CreateNamedPipeA(name, mode, kPipeMode, 1, 4096, 4096, 0, nullptr);
}

// Uses lstat, so a symbolic link is unlinked itself and its target is not entered. Entries go
// before their directory because rmdir only removes an empty one. A path that does not exist is
// silently accepted.
void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* e = readdir(dir))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) remove_tree(path + "/" + e->d_name);
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Every entry below dir, as paths relative to it.
void list_tree(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
    // A directory that cannot be opened adds nothing, so a missing one looks the same as an empty
    // one. Callers therefore list a directory they know exists.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string name = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        out.push_back(name);
        // The entry is already in the list before its contents are visited, so parents precede
        // children. A symbolic link has another d_type and is listed without being followed.
        if (e->d_type == DT_DIR) list_tree(dir + "/" + e->d_name, name, out);
    }
    closedir(d);
}

// Gives the permission bits, or -1 when the path is missing, so the tests also use it to check
// that a file is gone.
int mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool is_socket(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The structure starts zeroed and at most one byte less than sun_path is copied, so the path stays
// terminated. A longer path would be cut, not reported.
sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A client that speaks the wire directly: u32 little-endian count, bytes.
int raw_connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends count and text in one call, so a reader sees them together unless a test splits them on
// purpose. "hello" goes out as 05 00 00 00 and five letters, nine bytes in all. It returns void
// because ASSERT_EQ leaves the function with a plain return.
void raw_send(int fd, const std::string& message) {
    uint32_t n = static_cast<uint32_t>(message.size());
    // The low byte goes first whatever the host's byte order: a size of 300, which is 0x12C,
    // becomes 2C 01 00 00.
    std::string wire = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 24)};
    wire += message;
    ASSERT_EQ(send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
}

// A stream socket may hand over fewer bytes than asked for, so it reads on until n is used up. End
// of input or an error gives false, with out possibly filled in part.
bool read_exact(int fd, char* out, size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Gives each test its own root and removes it afterwards. The environment variable belongs to the
// whole process, so two of these tests cannot run side by side in one process.
class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/npipe_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // The root is only named here, not created. Tests can then check that the server creates
        // it with mode 0700, or put something unsuitable in its place first.
        root_ = base_ + "/root";
        setenv("ORVEL_PIPE_DIR", root_.c_str(), 1);
        path_ = root_ + "/view-1/rlistener";
    }
    void TearDown() override {
        unsetenv("ORVEL_PIPE_DIR");
        remove_tree(base_);
    }
    // The server end connected to a raw client.
    HANDLE connected_server(int* client, DWORD mode = kServerMode) {
        // The client connects before ConnectNamedPipe is called, so that call returns 0 with
        // ERROR_PIPE_CONNECTED, which means connected and not failed. The caller owns both ends:
        // the server goes to CloseHandle, the client descriptor to close.
        HANDLE server = make_server(kName, mode);
        EXPECT_NE(server, INVALID_HANDLE_VALUE);
        *client = raw_connect(path_);
        EXPECT_GE(*client, 0);
        EXPECT_EQ(ConnectNamedPipe(server, nullptr), 0);
        EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
        return server;
    }

    std::string base_, root_, path_;
};

TEST_F(NamedPipeTest, NamesMapBelowTheRootOrAreRefused) {
    // An error of 0 marks a name that is accepted, and rel is then its path below the root. For
    // refused names rel is null and the path is not looked at. The second row shows that the word
    // "pipe" in the prefix matches in capitals too.
    struct Case {
        const char* name;
        DWORD error;
        const char* rel;
    } cases[] = {
        {"\\\\.\\pipe\\view-1\\rlistener", 0, "/view-1/rlistener"},
        {"\\\\.\\PIPE\\U.2_x\\request_4711", 0, "/U.2_x/request_4711"},
        {"\\\\.\\pipe\\single", 0, "/single"},
        {"\\\\.\\pipe\\view-1\\request_../x", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\pipe\\view-1\\..", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\pipe\\..\\x", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\pipe\\.\\x", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\pipe\\a\\b\\c", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\pipe\\view-1\\", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\pipe\\view-1\\a b", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\pipe\\view-1\\a\nb", ERROR_INVALID_NAME, nullptr},
        {"\\\\.\\pipe\\", ERROR_INVALID_NAME, nullptr},
        {"\\\\host\\pipe\\x", ERROR_INVALID_NAME, nullptr},
        {"/tmp/x", ERROR_INVALID_NAME, nullptr},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(platform_pipe_path(c.name, &path), c.error) << c.name;
        if (c.rel != nullptr) {
            EXPECT_EQ(path, root_ + c.rel) << c.name;
        }
    }
    std::string path;
    // The longest name whose path still fits sun_path with its terminator. On Linux sun_path has
    // 108 bytes and the root here is 22 long, so 108 - 1 - 22 - 1 leaves 84 letters: 22 + 1 + 84
    // is 107, plus the terminator 108. One more letter must give the range error.
    std::string fits(sizeof(sockaddr_un{}.sun_path) - 1 - root_.size() - 1, 'a');
    EXPECT_EQ(platform_pipe_path(("\\\\.\\pipe\\" + fits).c_str(), &path), 0u);
    EXPECT_EQ(platform_pipe_path(("\\\\.\\pipe\\" + fits + "a").c_str(), &path), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(NamedPipeTest, DefaultRootIsPerUser) {
    // SetUp has set the variable, so it must go before the default can show. TearDown unsets it
    // again, which does no harm.
    unsetenv("ORVEL_PIPE_DIR");
    EXPECT_EQ(platform_pipe_root(), "/tmp/orvel-pipes-" + std::to_string(geteuid()));
}

TEST_F(NamedPipeTest, ServerFileIsPrivateAndGoesAtClose) {
    HANDLE server = make_server(kName);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(mode_of(root_), 0700);
    EXPECT_EQ(mode_of(root_ + "/view-1"), 0700);
    EXPECT_TRUE(is_socket(path_));
    EXPECT_EQ(mode_of(path_), 0600);
    // Closing the server has to remove the socket file and then the directory that this leaves
    // empty; the checks below see both as -1.
    ASSERT_NE(CloseHandle(server), 0);
    EXPECT_EQ(mode_of(path_), -1);
    EXPECT_EQ(mode_of(root_ + "/view-1"), -1);  // the emptied directory goes too
}

TEST_F(NamedPipeTest, BadNamesCreateNothing) {
    for (const char* name : {"\\\\.\\pipe\\view-1\\request_../x", "\\\\.\\pipe\\..\\..\\x", "\\\\.\\pipe\\a\\b\\c"}) {
        EXPECT_EQ(make_server(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    std::vector<std::string> entries;
    // Lists base_ and not root_, so that even an empty root left behind by a refused name would be
    // found. The message with entries.front() is evaluated only on failure, when there is an
    // entry.
    list_tree(base_, "", entries);
    EXPECT_TRUE(entries.empty()) << entries.front();
}

TEST_F(NamedPipeTest, OneInstancePerName) {
    HANDLE first = make_server(kName);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The same name is tried twice while the first handle is open, with and without the
    // first-instance flag, since each gives its own error. Neither attempt may disturb the socket
    // file of the first server.
    EXPECT_EQ(make_server(kName), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(make_server(kName, PIPE_ACCESS_DUPLEX), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_TRUE(is_socket(path_));  // the first instance keeps its file
    CloseHandle(first);
    HANDLE again = make_server(kName);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(NamedPipeTest, RefusedParameters) {
    // Each call differs from make_server in what is under test: first an instance count of 2, then
    // a pipe mode of 0, which drops the message flags and the refusal of remote clients.
    EXPECT_EQ(CreateNamedPipeA(kName, kServerMode, kPipeMode, 2, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateNamedPipeA(kName, kServerMode, 0, 1, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(NamedPipeTest, StaleSocketIsReplacedLiveOneAndOtherFilesAreKept) {
    // No server has run yet, so the directories are made by hand. They get mode 0700 because a
    // root open to others is refused, which would hide the case meant here.
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/view-1").c_str(), 0700), 0);
    sockaddr_un addr = address(path_);
    // Left by a process that died: bound, nobody listens.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket file and closing the descriptor does not remove it, so the path
    // stays behind with no listener.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    HANDLE server = make_server(kName);
    EXPECT_NE(server, INVALID_HANDLE_VALUE);
    // This close also removes the emptied view-1 directory, which is why it has to be made again
    // for the next case.
    CloseHandle(server);

    // Another process's live pipe.
    ASSERT_EQ(mkdir((root_ + "/view-1").c_str(), 0700), 0);
    int live = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is enough to count as live: no one accepts on this socket, yet the new server must
    // leave its file alone.
    ASSERT_EQ(listen(live, 4), 0);
    EXPECT_EQ(make_server(kName), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(is_socket(path_));
    close(live);
    unlink(path_.c_str());

    // A plain file is never taken for a stale socket.
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(make_server(kName), INVALID_HANDLE_VALUE);
    // The mode shows that the file still exists, and the second half that it was not replaced by a
    // socket.
    EXPECT_EQ(mode_of(path_) >= 0 && !is_socket(path_), true);
}

TEST_F(NamedPipeTest, UnsafeRootIsRefused) {
    // A link in place of the root.
    std::string target = base_ + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    // The target is a directory of this user with mode 0700 and would do as a root itself, so the
    // link is the only reason for a refusal.
    ASSERT_EQ(symlink(target.c_str(), root_.c_str()), 0);
    EXPECT_EQ(make_server(kName), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The client applies the check to the root as well, and reports denied access and not a
    // missing pipe.
    EXPECT_EQ(OpenNamedPipeA(kName, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::vector<std::string> entries;
    list_tree(target, "", entries);
    EXPECT_TRUE(entries.empty());
    unlink(root_.c_str());

    // A root others may enter.
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    EXPECT_EQ(make_server(kName), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Put back to 0700 so that in the next case only the owner is wrong. Changing the owner needs
    // root, hence the test of the effective user id.
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);

    // A root of another user.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(root_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(make_server(kName), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
}

TEST_F(NamedPipeTest, MessagesOnTheWireAreCountAndBytes) {
    int client;
    HANDLE server = connected_server(&client);
    raw_send(client, "hello");
    // An empty message is four zero bytes on the wire. Reading it succeeds with a count of 0,
    // which sets it apart from the end of input, where ReadFile fails.
    raw_send(client, "");
    char buf[64];
    DWORD n = 99;
    ASSERT_NE(ReadFile(server, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(std::string(buf, n), "hello");
    ASSERT_NE(ReadFile(server, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(n, 0u);  // an empty message

    DWORD written = 0;
    // The zero byte inside the text shows that the length comes from the count and not from a
    // terminator: five letters, the zero and the x make 7.
    ASSERT_NE(WriteFile(server, "reply\0x", 7, &written, nullptr), 0);
    EXPECT_EQ(written, 7u);
    unsigned char header[4];
    ASSERT_TRUE(read_exact(client, reinterpret_cast<char*>(header), 4));
    EXPECT_EQ(header[0], 7);
    EXPECT_EQ(header[1] | header[2] | header[3], 0);
    char body[7];
    ASSERT_TRUE(read_exact(client, body, 7));
    EXPECT_EQ(std::string(body, 7), std::string("reply\0x", 7));
    close(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, LongMessageComesInPartsWithMoreData) {
    int client;
    HANDLE server = connected_server(&client);
    raw_send(client, "abcdefghij");
    raw_send(client, "next");
    char buf[4];
    DWORD n;
    std::string got;
    // ReadFile returns 0 while part of the message is left. Ten bytes through a buffer of four
    // come as "abcd" and "efgh" with ERROR_MORE_DATA, then "ij" with success, which ends the loop;
    // that last part is appended after it.
    while (ReadFile(server, buf, sizeof buf, &n, nullptr) == 0) {
        ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
        ASSERT_EQ(n, sizeof buf);
        got.append(buf, n);
    }
    got.append(buf, n);
    EXPECT_EQ(got, "abcdefghij");
    // The next read starts at the second message, although the last part of the first left room
    // for two more bytes in the buffer.
    ASSERT_NE(ReadFile(server, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(std::string(buf, n), "next");
    close(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, EndOfInputIsABrokenPipeForGood) {
    int client;
    HANDLE server = connected_server(&client);
    // A message cut short, then the end.
    ASSERT_EQ(send(client, "\x08\0\0\0abc", 7, 0), 7);
    close(client);
    char buf[16];
    DWORD n;
    // The count promised 8 bytes and only 3 came, so the fragment must not be delivered as a
    // message. Reading three times shows that the end is lasting and that n is set to 0 each time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadFile(server, buf, sizeof buf, &n, nullptr), 0);
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        EXPECT_EQ(n, 0u);
    }
    // Writing to a client that has gone reports a different error from reading: ERROR_NO_DATA.
    EXPECT_EQ(WriteFile(server, "x", 1, &n, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, UnconnectedServerAndAccessDirections) {
    HANDLE server = make_server(kName, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_EQ(WriteFile(server, "x", 1, &n, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    // A client that connected before the first write is taken by it.
    HANDLE client = OpenNamedPipeA(kName, GENERIC_READ, 0);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // ConnectNamedPipe has not been called on this server; the write itself takes the waiting
    // client.
    EXPECT_NE(WriteFile(server, "x", 1, &n, nullptr), 0);
    char buf[4];
    // Each end is limited to its own direction: the outbound server may not read, and the client
    // opened with GENERIC_READ may not write.
    EXPECT_EQ(ReadFile(server, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WriteFile(client, "x", 1, &n, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_NE(ReadFile(client, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(std::string(buf, n), "x");
    // Only the server end can wait for a client, so a client handle is refused whatever its state.
    EXPECT_EQ(ConnectNamedPipe(client, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, ClientOpenFindsMissingAndBusyPipes) {
    EXPECT_EQ(OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE server = make_server(kName);
    HANDLE first = OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ConnectNamedPipe(server, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    EXPECT_EQ(OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    CloseHandle(first);
    CloseHandle(server);
}

// Clients in bursts against one instance at a time, as the agent's listener
// serves them (waiting for each without a bound): each finds the pipe missing
// or busy and tries again, or is let in and served; none is let in and then
// dropped unserved. The last one let in only tells the server to stop.
TEST_F(NamedPipeTest, ABurstOfClientsIsServedOrFindsThePipeBusy) {
    constexpr int kRounds = 5;
    constexpr int kClients = 40;
    std::atomic<bool> stopping{false};
    std::thread server([&] {
        HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
        for (;;) {
            HANDLE pipe = make_server(kName);
            ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
            OVERLAPPED ov{};
            ov.hEvent = event;
            // A client may have connected between the creation of the pipe and this call, which is
            // reported as ERROR_PIPE_CONNECTED and counts as success. Only ERROR_IO_PENDING leads
            // to a wait; anything else ends the thread through the check below.
            bool connected = ConnectNamedPipe(pipe, &ov) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
            if (!connected && GetLastError() == ERROR_IO_PENDING) {
                connected = WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
            }
            EXPECT_TRUE(connected);
            // Read after the connect, so the client that opens once stopping is set is seen as the
            // last. The burst clients are joined before that, so none of them can be taken for it.
            const bool stop = stopping.load();
            DWORD n;
            if (connected && !stop) {
                EXPECT_NE(WriteFile(pipe, "served", 6, &n, nullptr), 0);
            }
            // Each client gets a pipe of its own. Between this close and the next make_server the
            // file is gone, which clients see as ERROR_FILE_NOT_FOUND.
            CloseHandle(pipe);
            if (stop || !connected) break;
        }
        CloseHandle(event);
    });
    std::atomic<int> dropped{0};
    std::atomic<int> refused{0};
    std::atomic<int> served_count{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                for (int tries = 0; tries < 20000; ++tries) {
                    HANDLE pipe = OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, 0);
                    if (pipe == INVALID_HANDLE_VALUE) {
                        DWORD error = GetLastError();
                        // Busy and missing are the two expected answers; any other error is
                        // counted and fails the test at the end. A client that uses up its tries,
                        // at least 4 seconds of sleeping, shows as a shortfall in served_count.
                        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) ++refused;
                        usleep(200);
                        continue;
                    }
                    char buf[16];
                    DWORD n = 0;
                    const bool served = ReadFile(pipe, buf, sizeof buf, &n, nullptr) != 0;
                    CloseHandle(pipe);
                    if (served && std::string(buf, n) == "served") {
                        ++served_count;
                        break;
                    }
                    ++dropped;  // let in, then reset: try again
                }
            });
        for (auto& t : clients) t.join();
    }
    // Set before the last open, so that the server, blocked without a time limit in its connect,
    // wakes to find it true.
    stopping = true;
    HANDLE last = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 20000 && last == INVALID_HANDLE_VALUE; ++tries) {
        last = OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, 0);
        if (last == INVALID_HANDLE_VALUE) usleep(200);
    }
    EXPECT_NE(last, INVALID_HANDLE_VALUE);
    server.join();
    CloseHandle(last);
    EXPECT_EQ(0, dropped.load());
    EXPECT_EQ(0, refused.load());
    // 5 rounds of 40 clients must give exactly 200 served, since each client stops after its first
    // answer.
    EXPECT_EQ(kRounds * kClients, served_count.load());
}

TEST_F(NamedPipeTest, OverlappedConnectAndReadCompleteInTheWait) {
    HANDLE server = make_server(kName);
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    ASSERT_EQ(ConnectNamedPipe(server, &ov), 0);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD n;
    // A last argument of 0 asks without waiting, so the pending connect is reported as incomplete;
    // the calls below that pass 1 wait for the result.
    EXPECT_EQ(GetOverlappedResult(server, &ov, &n, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    HANDLE client = OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(GetOverlappedResult(server, &ov, &n, 1), 0);

    char buf[32] = {};
    // The structure holds the result of the finished connect, so it is cleared before it is used
    // for another operation. The event has to be put back in afterwards.
    ov = OVERLAPPED{};
    ov.hEvent = event;
    ASSERT_EQ(ReadFile(server, buf, sizeof buf, &n, &ov), 0);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::thread writer([&] {
        DWORD w;
        WriteFile(client, "late", 4, &w, nullptr);
    });
    EXPECT_NE(GetOverlappedResult(server, &ov, &n, 1), 0);  // waits, driving the read
    writer.join();
    EXPECT_EQ(std::string(buf, n), "late");

    // Completed at once: the result is there and the event is signalled.
    DWORD w;
    ASSERT_NE(WriteFile(client, "now", 3, &w, nullptr), 0);
    ov = OVERLAPPED{};
    ov.hEvent = event;
    // The event is a manual-reset one and may still be signalled from the read before. Without
    // this the wait below could pass without the new read having signalled it.
    ResetEvent(event);
    ASSERT_NE(ReadFile(server, buf, sizeof buf, &n, &ov), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_NE(GetOverlappedResult(server, &ov, &n, 0), 0);
    EXPECT_EQ(std::string(buf, n), "now");
    CloseHandle(client);
    CloseHandle(server);
    CloseHandle(event);
}

TEST_F(NamedPipeTest, CancelledReadLosesNothing) {
    int client;
    HANDLE server = connected_server(&client);
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    char buf[32] = {};
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n;
    ASSERT_EQ(ReadFile(server, buf, sizeof buf, &n, &ov), 0);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Half a message arrives; the wait moves the read on but cannot finish it.
    ASSERT_EQ(send(client, "\x0a\0\0\0hello", 9, 0), 9);
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    ASSERT_NE(CancelIo(server), 0);
    // The cancelled read must report itself as aborted with no bytes, even though five of its ten
    // had already arrived.
    EXPECT_EQ(GetOverlappedResult(server, &ov, &n, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf[0], '\0');  // nothing reached the abandoned buffer
    ASSERT_EQ(send(client, "world", 5, 0), 5);
    // A new buffer, so the first half of "helloworld" can only come from what the pipe itself kept
    // over the cancelled read.
    char again[32];
    ASSERT_NE(ReadFile(server, again, sizeof again, &n, nullptr), 0);
    EXPECT_EQ(std::string(again, n), "helloworld");
    close(client);
    CloseHandle(server);
    CloseHandle(event);
}

TEST_F(NamedPipeTest, ClosingTheHandleAbortsItsOperation) {
    HANDLE server = make_server(kName);
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    ASSERT_EQ(ConnectNamedPipe(server, &ov), 0);
    CloseHandle(server);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // Internal holds the error code itself here. The structure is still read after the handle has
    // been closed, so it must outlive the operation and not just the handle.
    EXPECT_EQ(ov.Internal, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(mode_of(path_), -1);
    CloseHandle(event);
}

TEST_F(NamedPipeTest, PeerOfAnotherUserIsDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to run a peer under another user id";
    HANDLE server = make_server(kName);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // Let the other user reach the socket, so that only the peer check stands.
    chmod(base_.c_str(), 0711);
    chmod(root_.c_str(), 0711);
    chmod((root_ + "/view-1").c_str(), 0711);
    chmod(path_.c_str(), 0666);
    // The child leaves through _exit on every path, so it does not run the fixture's TearDown and
    // delete the tree under the parent. Its exit codes tell the step that failed: 2 for changing
    // user, 3 for connecting, 4 for not being dropped.
    pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because after giving up user id 0 the process may no longer
        // change it.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        int fd = raw_connect(path_);
        if (fd < 0) _exit(3);
        std::string wire("\x03\0\0\0bad", 7);
        send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
        char byte;
        // The server drops the connection (a reset, as the message is unread).
        ssize_t got = recv(fd, &byte, 1, 0);
        _exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 4);
    }
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    ASSERT_EQ(ConnectNamedPipe(server, &ov), 0);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    int status = 0;
    // While the foreign peer comes and goes the wait drives the connect.
    while (waitpid(child, &status, WNOHANG) == 0) EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The client refuses a root that others may enter, so the modes are narrowed again before it
    // opens the pipe.
    chmod(root_.c_str(), 0700);
    chmod((root_ + "/view-1").c_str(), 0700);
    HANDLE own = OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    // The connect that was pending through the foreign peer's visit now completes with this
    // client, and the read below yields "good" and nothing of the "bad" sent earlier.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    DWORD n;
    EXPECT_NE(WriteFile(own, "good", 4, &n, nullptr), 0);
    char buf[8];
    ASSERT_NE(ReadFile(server, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(std::string(buf, n), "good");
    CloseHandle(own);
    CloseHandle(server);
    CloseHandle(event);
}

TEST_F(NamedPipeTest, ServerOfAnotherUserIsRefusedByTheClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to run a server under another user id";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/view-1").c_str(), 0700), 0);
    // ready tells the parent that the child is listening; quit keeps the child alive until the
    // parent has tried to open the pipe.
    int ready[2], quit[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(quit), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address(path_);
        // Bound while still root, since the directories have mode 0700 and belong to root; the
        // other user could not create the file there.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        listen(fd, 4);  // the listener's credentials are taken here
        (void)!write(ready[1], "r", 1);
        char byte;
        (void)!read(quit[0], &byte, 1);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    (void)!write(quit[1], "q", 1);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], quit[0], quit[1]}) close(fd);
}

TEST_F(NamedPipeTest, MessagesOfSeveralWritersNeverInterleave) {
    HANDLE server = make_server(kName);
    HANDLE client = OpenNamedPipeA(kName, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    const int kPerWriter = 40;
    const size_t kSize = 100000;  // larger than the socket buffer: writes wait
    std::vector<std::thread> writers;
    // fill is captured by value because the loop variable changes while the threads run. The rest
    // is captured by reference and stays valid until the join.
    for (char fill : {'a', 'b', 'c'})
        writers.emplace_back([&, fill] {
            std::string message(kSize, fill);
            for (int i = 0; i < kPerWriter; ++i) {
                DWORD n;
                EXPECT_NE(WriteFile(server, message.data(), static_cast<DWORD>(message.size()), &n, nullptr), 0);
            }
        });
    std::vector<char> buf(kSize);
    // Reading has to go on while the writers run, as their writes wait for room; joining first
    // would block for good. The 120 messages may come in any order, but each must be 100000 copies
    // of one letter.
    for (int i = 0; i < 3 * kPerWriter; ++i) {
        DWORD n;
        ASSERT_NE(ReadFile(client, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr), 0);
        ASSERT_EQ(n, kSize);
        ASSERT_EQ(std::string(buf.data(), n), std::string(kSize, buf[0]));
    }
    for (auto& t : writers) t.join();
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, FlushWaitsForTheReader) {
    HANDLE server = make_server(kName);
    HANDLE client = OpenNamedPipeA(kName, GENERIC_READ, 0);
    DWORD n;
    ASSERT_NE(WriteFile(server, "unread", 6, &n, nullptr), 0);
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        EXPECT_NE(FlushFileBuffers(server), 0);
        flushed = true;
    });
    // Gives the flush 50 ms in which it could wrongly return. A slow thread start cannot make the
    // check below fail, as flushed is then still false.
    usleep(50000);
    EXPECT_FALSE(flushed.load());
    char buf[8];
    ASSERT_NE(ReadFile(client, buf, sizeof buf, &n, nullptr), 0);
    flusher.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_NE(FlushFileBuffers(server), 0);  // nothing left: at once
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, FlushEndsWhenTheReaderGoes) {
    HANDLE server = make_server(kName);
    HANDLE client = OpenNamedPipeA(kName, GENERIC_READ, 0);
    DWORD n;
    ASSERT_NE(WriteFile(server, "unread", 6, &n, nullptr), 0);
    // The client is closed from another thread after a delay, so that the flush is likely to be
    // waiting by then. Its result is left unchecked; what counts is that it returns.
    std::thread closer([&] {
        usleep(20000);
        CloseHandle(client);
    });
    FlushFileBuffers(server);  // returns: nobody is left to read
    closer.join();
    CloseHandle(server);
}

// A server that ends a client that does not read: the flush that waits for
// the reader ends, nothing more goes out, and the client reads what it was
// sent, then the end of input.
TEST_F(NamedPipeTest, DisconnectEndsTheWaitForTheReader) {
    HANDLE server = make_server(kName);
    HANDLE client = OpenNamedPipeA(kName, GENERIC_READ, 0);
    DWORD n;
    ASSERT_NE(WriteFile(server, "unread", 6, &n, nullptr), 0);
    std::thread flusher([&] {
        EXPECT_EQ(FlushFileBuffers(server), 0);
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    });
    // The flusher may not have started yet or may already be waiting; it must report
    // ERROR_BROKEN_PIPE in either case.
    ASSERT_NE(DisconnectNamedPipe(server), 0);
    flusher.join();
    EXPECT_EQ(WriteFile(server, "x", 1, &n, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    char buf[8];
    // Disconnecting stops new messages but does not take back what was sent, so the client gets
    // "unread" first and the broken pipe only after it.
    ASSERT_NE(ReadFile(client, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(std::string(buf, n), "unread");
    EXPECT_EQ(ReadFile(client, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(DisconnectNamedPipe(client), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, AbortEventEndsWaitingWritesAndFlushes) {
    HANDLE server = make_server(kName);
    HANDLE client = OpenNamedPipeA(kName, GENERIC_READ, 0);
    HANDLE abort_event = CreateEventA(nullptr, 1, 0, nullptr);
    // Ties the event to the server handle only; the client's reads further down still work while
    // it is signalled.
    ASSERT_NE(platform_pipe_set_abort_event(server, abort_event), 0);
    DWORD n;
    ASSERT_NE(WriteFile(server, "small", 5, &n, nullptr), 0);
    SetEvent(abort_event);
    // Room in the socket: a write still goes out; the flush does not wait.
    EXPECT_NE(WriteFile(server, "after", 5, &n, nullptr), 0);
    EXPECT_EQ(FlushFileBuffers(server), 0);
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // A write that would wait for the reader ends instead, and the pipe takes
    // no further message.
    std::string big(8 << 20, 'x');
    // 8 << 20 is 8 MiB, meant to be far more than the socket takes with no one reading, so the
    // write has to wait and the event ends it.
    EXPECT_EQ(WriteFile(server, big.data(), static_cast<DWORD>(big.size()), &n, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // Part of the big message may already be in the stream under a count that promises more, so a
    // later message would be read as its body. The pipe therefore refuses further writes, small
    // ones too.
    EXPECT_EQ(WriteFile(server, "x", 1, &n, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    char buf[8];
    // The two messages sent whole before the aborted one still arrive, in order and with their own
    // lengths.
    ASSERT_NE(ReadFile(client, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(std::string(buf, n), "small");
    ASSERT_NE(ReadFile(client, buf, sizeof buf, &n, nullptr), 0);
    EXPECT_EQ(std::string(buf, n), "after");
    CloseHandle(client);
    CloseHandle(server);
    CloseHandle(abort_event);
}

}  // namespace
