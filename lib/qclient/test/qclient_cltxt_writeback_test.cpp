// The cleartext fetch starts writing a version's bytes back to disk while
// they arrive, so that the sync after the fetch finds little left to write;
// starting it is a step that can fail. sync_file_range is the program's own
// here: it records each call and can be told to fail.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/qclient/qclient_cltxt.h"
#include "testing/fake_server/fake_reply.h"

using orvel_testing::Fake_Reply_Builder;

namespace {

struct Range_Call {
    int64_t offset;
    int64_t bytes;
    unsigned int flags;
    int64_t size_then;  // the file's size when the call was made
};

std::vector<Range_Call> g_calls;
int g_fail_with = 0;  // errno the next calls fail with; 0 passes them on

}  // namespace

extern "C" int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
    struct stat st {};
    fstat(fd, &st);
    g_calls.push_back({offset, bytes, flags, static_cast<int64_t>(st.st_size)});
    if (g_fail_with != 0) {
        errno = g_fail_with;
        return -1;
    }
    static const auto next =
        reinterpret_cast<int (*)(int, off64_t, off64_t, unsigned int)>(dlsym(RTLD_NEXT, "sync_file_range"));
    return next(fd, offset, bytes, flags);
}

namespace {

constexpr int64_t k_size = 40 << 20;

// A reply whose data part holds k_size bytes of 'c', in blocks of 1 MiB.
class Big_Reply {
public:
    Big_Reply() {
        Fake_Reply_Builder start;
        head_ = start.text() +
                "--orvel-fake-boundary\r\nContent-ID: SyncElemData\r\nContent-Length: " + std::to_string(k_size) +
                "\r\n\r\n";
        tail_ = "\r\n" + Fake_Reply_Builder().status(0).finish().substr(start.text().size());
        blocks_.push_back(head_);
        for (int64_t left = k_size; left > 0; left -= static_cast<int64_t>(block_.size()))
            blocks_.push_back(
                std::string_view(block_).substr(0, static_cast<size_t>(std::min<int64_t>(left, block_.size()))));
        blocks_.push_back(tail_);
    }
    const std::vector<std::string_view>& blocks() const { return blocks_; }

private:
    std::string head_;
    std::string tail_;
    std::string block_ = std::string(1 << 20, 'c');
    std::vector<std::string_view> blocks_;
};

class CleartextWriteBack : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_fail_with = 0;
    }
    void TearDown() override { g_fail_with = 0; }

    // Fetches the reply into the output file: its write error.
    int32_t fetch() {
        Get_ClearText command("/cltxt/x", output_);
        EXPECT_EQ(0, command.parse_reply_blocks(reply_.blocks()));
        EXPECT_EQ(0, command.get_status().code);
        return command.get_write_error();
    }

    kxagent_testing::TempDir dir_;
    std::string output_ = dir_.path() + "/out";
    Big_Reply reply_;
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

}  // namespace
