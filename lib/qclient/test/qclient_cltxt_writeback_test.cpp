// The cleartext fetch starts writing a version's bytes back to disk while
// they arrive, and syncs them on a thread beside the writer, so that the sync
// after the fetch finds little left to write; either can fail.
// sync_file_range and fdatasync are the program's own here: they record each
// call and can be told to fail.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/qclient/qclient_cltxt.h"
#include "lib/qclient/qclient_cltxt_test_slots.h"
#include "lib/qclient/qclient_msg.h"
#include "lib/qclient/test/qclient_test_util.h"

namespace {

struct Range_Call {
    int64_t offset;
    int64_t bytes;
    unsigned int flags;
    int64_t size_then;  // the file's size when the call was made
};

std::vector<Range_Call> g_calls;
int g_fail_with = 0;  // errno the next calls fail with; 0 passes them on

struct Sync_Call {
    bool beside;        // made on another thread than the writer's
    int64_t size_then;  // the file's size when the call was made
    bool failed;        // the call failed
    bool open_through;  // the descriptor named the same file when it returned
};

// The syncs of the file, made on the syncer's thread, read by the test's.
std::mutex g_sync_mutex;
std::condition_variable g_sync_began;
std::vector<Sync_Call> g_syncs;
int g_syncs_begun = 0;
int g_syncs_under_way = 0;
std::thread::id g_writer;
int g_sync_fails_once = 0;                         // errno the next sync fails with, once; 0 passes it on
auto g_sync_takes = std::chrono::milliseconds(0);  // how long each sync takes first
int64_t g_writer_waits_at = -1;                    // the written end at which the writer waits for a sync to begin

// The writer, at the start of a write-back whose range ends at end, waits
// (10 s at most) until a sync has begun when the test asked for it there:
// the order of the two threads a case needs.
void writer_at(int64_t end) {
    std::unique_lock<std::mutex> hold(g_sync_mutex);
    if (end != g_writer_waits_at) return;
    g_sync_began.wait_for(hold, std::chrono::seconds(10), [] { return g_syncs_begun > 0; });
}

}  // namespace

extern "C" int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
    struct stat st {};
    fstat(fd, &st);
    g_calls.push_back({offset, bytes, flags, static_cast<int64_t>(st.st_size)});
    writer_at(offset + bytes);
    if (g_fail_with != 0) {
        errno = g_fail_with;
        return -1;
    }
    static const auto next =
        reinterpret_cast<int (*)(int, off64_t, off64_t, unsigned int)>(dlsym(RTLD_NEXT, "sync_file_range"));
    return next(fd, offset, bytes, flags);
}

// EIO once stands for what the kernel does with a write-back that failed:
// the first sync through the file's description that sees the error reports
// it, and a later one (or one through a description opened after) returns 0
// without the bytes, as the syncs passed on here do.
extern "C" int fdatasync(int fd) {
    struct stat before {};
    fstat(fd, &before);
    int fail_with = 0;
    std::chrono::milliseconds takes{};
    {
        std::lock_guard<std::mutex> hold(g_sync_mutex);
        ++g_syncs_begun;
        ++g_syncs_under_way;
        fail_with = g_sync_fails_once;
        g_sync_fails_once = 0;
        takes = g_sync_takes;
    }
    g_sync_began.notify_all();
    std::this_thread::sleep_for(takes);
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    const int result = fail_with != 0 ? -1 : next(fd);
    struct stat after {};
    const bool open_through = fstat(fd, &after) == 0 && after.st_ino == before.st_ino && after.st_dev == before.st_dev;
    {
        std::lock_guard<std::mutex> hold(g_sync_mutex);
        g_syncs.push_back(
            {std::this_thread::get_id() != g_writer, static_cast<int64_t>(before.st_size), result != 0, open_through});
        --g_syncs_under_way;
    }
    if (fail_with != 0) errno = fail_with;
    return result;
}

namespace {

constexpr int64_t k_size = 40 << 20;

class CleartextWriteBack : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_fail_with = 0;
        std::lock_guard<std::mutex> hold(g_sync_mutex);
        g_syncs.clear();
        g_syncs_begun = 0;
        g_writer = std::this_thread::get_id();
        g_sync_fails_once = 0;
        g_sync_takes = std::chrono::milliseconds(0);
        g_writer_waits_at = -1;
    }
    void TearDown() override {
        g_fail_with = 0;
        qclient_cltxt_test_slots::sync_step.store(0);
    }

    // Fetches the reply into the output file: its write error.
    int32_t fetch() {
        Get_ClearText command("/cltxt/x", output_);
        EXPECT_EQ(0, command.parse_reply_blocks(reply_.blocks()));
        EXPECT_EQ(0, command.get_status().code);
        return command.get_write_error();
    }

    std::vector<Sync_Call> syncs() {
        std::lock_guard<std::mutex> hold(g_sync_mutex);
        return g_syncs;
    }

    kxagent_testing::TempDir dir_;
    std::string output_ = dir_.path() + "/out";
    qclient_testing::Data_Reply reply_{k_size};
};

// The write-back of what was written is started as the bytes arrive, each
// range once and in order, never past what the file holds; it only starts
// it, so that a failure stays for the sync to report.
TEST_F(CleartextWriteBack, StartsAsTheBytesArrive) {
    ASSERT_EQ(0, fetch());
    struct stat st {};
    ASSERT_EQ(0, stat(output_.c_str(), &st));
    EXPECT_EQ(k_size, st.st_size);
    ASSERT_GE(g_calls.size(), 2u);
    int64_t next = 0;
    for (const Range_Call& call : g_calls) {
        EXPECT_EQ(next, call.offset);
        EXPECT_GT(call.bytes, 0);
        EXPECT_LE(call.offset + call.bytes, call.size_then);
        EXPECT_EQ(static_cast<unsigned int>(SYNC_FILE_RANGE_WRITE), call.flags);
        next = call.offset + call.bytes;
    }
    EXPECT_LT(g_calls.front().offset + g_calls.front().bytes, k_size);
}

// A write-back that fails as it starts (EIO: the kernel could not write the
// pages, and may have let them go without an error left for a later sync to
// report, as ext4 does with pages whose allocation failed) fails the fetch:
// a write error, the call itself a success.
TEST_F(CleartextWriteBack, AWriteBackThatFailsToStartIsAWriteError) {
    g_fail_with = EIO;
    EXPECT_EQ(1, fetch());
    EXPECT_FALSE(g_calls.empty());
}

// With every sync beside the writer a success, the whole file is written
// and the fetch succeeds; each sync ran on another thread than the writer,
// on the file as it was growing.
TEST_F(CleartextWriteBack, SyncsBesideTheWriterAndWritesTheWholeFile) {
    qclient_cltxt_test_slots::sync_step.store(4 << 20);
    g_writer_waits_at = 16 << 20;
    ASSERT_EQ(0, fetch());
    std::string written(k_size + 1, '\0');
    std::ifstream in(output_, std::ios::binary);
    written.resize(static_cast<size_t>(in.read(written.data(), k_size + 1).gcount()));
    EXPECT_EQ(k_size, static_cast<int64_t>(written.size()));
    EXPECT_EQ(std::string::npos, written.find_first_not_of('c'));
    const std::vector<Sync_Call> calls = syncs();
    ASSERT_FALSE(calls.empty());
    for (const Sync_Call& call : calls) {
        EXPECT_TRUE(call.beside);
        EXPECT_TRUE(call.open_through);
        EXPECT_FALSE(call.failed);
        EXPECT_GT(call.size_then, 0);
        EXPECT_LE(call.size_then, k_size);
    }
}

// A fetch shorter than a step (every fetch of an update but the largest)
// syncs nothing beside its writer.
TEST_F(CleartextWriteBack, AFetchShorterThanAStepSyncsNothingBesideIt) {
    qclient_cltxt_test_slots::sync_step.store(k_size + 1);
    ASSERT_EQ(0, fetch());
    EXPECT_TRUE(syncs().empty());
}

// A sync beside the writer that fails (EIO, reported to it alone: the sync
// after the fetch, through a description opened later, would find nothing)
// makes the fetch a write error, whether the writer learns it while the
// bytes still arrive or as it closes the file.
TEST_F(CleartextWriteBack, ASyncBesideTheWriterThatFailsIsAWriteError) {
    struct Case {
        const char* name;
        int64_t step;
        int64_t writer_waits_at;  // the writer waits there for the failing sync to begin
        std::chrono::milliseconds sync_takes;
    };
    const Case cases[] = {
        {"while the bytes arrive", 4 << 20, 16 << 20, std::chrono::milliseconds(0)},
        {"as the file is closed", 36 << 20, k_size, std::chrono::milliseconds(100)},
    };
    for (const Case& c : cases) {
        SetUp();
        qclient_cltxt_test_slots::sync_step.store(c.step);
        g_writer_waits_at = c.writer_waits_at;
        g_sync_fails_once = EIO;
        g_sync_takes = c.sync_takes;
        EXPECT_EQ(1, fetch()) << c.name;
        const std::vector<Sync_Call> calls = syncs();
        ASSERT_FALSE(calls.empty()) << c.name;
        EXPECT_TRUE(calls.front().failed) << c.name;
    }
}

// A body cut short while a sync is under way ends the fetch (the transfer
// is incomplete) with that sync over: the file is closed after it, never
// under it.
TEST_F(CleartextWriteBack, ACutBodyEndsWithTheSyncOver) {
    qclient_cltxt_test_slots::sync_step.store(4 << 20);
    g_writer_waits_at = 8 << 20;
    g_sync_takes = std::chrono::milliseconds(100);
    std::vector<std::string_view> cut = reply_.blocks();
    cut.resize(1 + 10);  // the head and 10 MiB of the body
    Get_ClearText command("/cltxt/x", output_);
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, command.parse_reply_blocks(cut));
    {
        std::lock_guard<std::mutex> hold(g_sync_mutex);
        EXPECT_EQ(0, g_syncs_under_way);
    }
    const std::vector<Sync_Call> calls = syncs();
    ASSERT_FALSE(calls.empty());
    for (const Sync_Call& call : calls) EXPECT_TRUE(call.open_through);
}

}  // namespace
