// Checksums: the fixed vectors, pieces against the whole, descriptors and
// files, and reads interrupted by signals.
#include "lib/ks/file/fileutl_crc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/file/test/fileutl_util.h"

namespace {

// One input with its checksum and the counter the stepwise call leaves behind when it starts from
// 0, so the table pins the carried state as well as the result.
struct Vector {
    std::string data;
    uint32_t crc;
    uint32_t counter;
};

TEST(FileutlCrc, VectorsWholeAndStepwise) {
    const Vector vectors[] = {
        {std::string(), 0x00000000u, 0},
        {std::string(1, '\0'), 0x7FFFFFFFu, 1},
        {std::string(2, '\0'), 0x3F4593ADu, 1},
        {"abc", 0xB37F2436u, 0},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.data.size());
        // Starts at 1 because the empty vector expects 0: a call that stored nothing for length 0
        // would be noticed.
        uint32_t whole = 1;
        fileutl_crc_buffer(v.data.data(), v.data.size(), &whole);
        EXPECT_EQ(whole, v.crc);

        // The caller holds the state between steps; both values must be 0 before the first piece.
        uint32_t counter = 0;
        uint32_t crc = 0;
        fileutl_crc_buffer_step(v.data.data(), v.data.size(), &counter, &crc);
        EXPECT_EQ(crc, v.crc);
        EXPECT_EQ(counter, v.counter);

        // Every split into two pieces gives the same value.
        for (size_t cut = 0; cut <= v.data.size(); ++cut) {
            // The state restarts for each cut. Cuts 0 and size() make one piece empty, so "abc" is
            // split four ways, and an empty step must change nothing.
            counter = 0;
            crc = 0;
            fileutl_crc_buffer_step(v.data.data(), cut, &counter, &crc);
            fileutl_crc_buffer_step(v.data.data() + cut, v.data.size() - cut, &counter, &crc);
            EXPECT_EQ(crc, v.crc) << "cut at " << cut;
        }
    }
}

TEST(FileutlCrc, ManyPiecesMatchTheWholeAcrossCounterWrap) {
    // Zero bytes after a zero checksum byte hit index 0 often: enough of them
    // to carry the counter past 255 and back to 0.
    std::mt19937 rng(7);
    std::vector<unsigned char> data(200000);
    for (auto& b : data) {
        // About three bytes in four are zero. The fixed seed gives the same data and piece lengths
        // on each run.
        b = (rng() % 4 == 0) ? static_cast<unsigned char>(rng()) : 0;
    }
    uint32_t whole = 0;
    fileutl_crc_buffer(data.data(), data.size(), &whole);

    uint32_t counter = 0;
    uint32_t crc = 0;
    uint32_t seen_max = 0;
    size_t at = 0;
    while (at < data.size()) {
        // Lengths run from 1 to 5000 and are clipped to what is left, so the loop always advances
        // and ends exactly at the end of the data.
        size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 5000);
        fileutl_crc_buffer_step(data.data() + at, n, &counter, &crc);
        // The counter is seen only between pieces, so its peak may be missed; that is why the
        // check below asks for more than 200 and not for 255.
        seen_max = std::max(seen_max, counter);
        at += n;
    }
    EXPECT_EQ(crc, whole);
    EXPECT_LT(counter, 256u);
    EXPECT_GT(seen_max, 200u);
}

class FileutlCrcFile : public ::testing::Test {
protected:
    // Returns the full path of the new file. Inside the fixture's tests this name hides the system
    // call write().
    std::string write(const std::string& name, const std::string& data) {
        fileutl_testing::write_file(tmp_ / name, data);
        return tmp_ / name;
    }
    fileutl_testing::TempDir tmp_;
};

TEST_F(FileutlCrcFile, FileAndDescriptorAgreeWithTheBuffer) {
    // More than one 8192-byte piece.
    std::string data;
    // 20000 bytes make two full pieces and a third of 3616. The pattern repeats every 251 bytes,
    // which does not divide 8192, so the pieces differ from each other.
    for (int i = 0; i < 20000; ++i) {
        data.push_back(static_cast<char>(i * 31 % 251));
    }
    uint32_t expected = 0;
    fileutl_crc_buffer(data.data(), data.size(), &expected);
    std::string path = write("f", data);

    uint32_t crc = 0;
    int err = -1;
    EXPECT_EQ(fileutl_crc(path.c_str(), &crc, &err), 0);
    EXPECT_EQ(crc, expected);

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    EXPECT_EQ(fileutl_crc_fd(fd, &crc, &size, &err), 0);
    // The descriptor stays the caller's to close after the checksum.
    close(fd);
    EXPECT_EQ(crc, expected);
    EXPECT_EQ(size, data.size());

    path = write("empty", "");
    EXPECT_EQ(fileutl_crc(path.c_str(), &crc, &err), 0);
    EXPECT_EQ(crc, 0u);
}

TEST_F(FileutlCrcFile, MissingFileAndBadDescriptorFail) {
    uint32_t crc = 0;
    int err = 0;
    EXPECT_EQ(fileutl_crc((tmp_ / "none").c_str(), &crc, &err), -4);
    EXPECT_EQ(err, ENOENT);

    uint64_t size = 0;
    // Cleared so that EBADF must come from this call and not be left over from the one before.
    err = 0;
    EXPECT_EQ(fileutl_crc_fd(-1, &crc, &size, &err), -4);
    EXPECT_EQ(err, EBADF);
}

// Interrupting reads: a thread checksums the read end of a pipe and is
// interrupted while blocked in read() by a signal that does not restart calls.
struct Interrupted {
    // Neither test expects 1, so a result that was never stored shows up.
    int rc = 1;
    int err = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
};

// Signals arrive while the pipe is still empty; only then is the data written and the pipe closed.
Interrupted checksum_interrupted(int interrupts, const std::string& then_write) {
    fileutl_testing::InterruptingSignal signal;
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    std::atomic<pid_t> tid{0};
    Interrupted out;
    std::thread reader([&] {
        tid = fileutl_testing::thread_id();
        out.rc = fileutl_crc_fd(p[0], &out.crc, &out.size, &out.err);
    });
    // The thread id doubles as the start flag: 0 means the reader has not run yet.
    while (tid == 0) {
        std::this_thread::yield();
    }
    signal.interrupt_read(tid, interrupts);
    if (write(p[1], then_write.data(), then_write.size()) < 0) {
        ADD_FAILURE() << "write";
    }
    // Closing the write end gives the reader its end of file. Without it a successful checksum
    // would wait for more data and join() would not return.
    close(p[1]);
    reader.join();
    close(p[0]);
    return out;
}

TEST(FileutlCrcInterrupt, FourInterruptionsStillChecksum) {
    Interrupted r = checksum_interrupted(4, "abc");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.crc, 0xB37F2436u);
    EXPECT_EQ(r.size, 3u);
}

TEST(FileutlCrcInterrupt, FifthInterruptionFails) {
    // One more than the case above, which marks the limit: four interruptions are retried, the
    // fifth is reported.
    Interrupted r = checksum_interrupted(5, "");
    EXPECT_EQ(r.rc, -4);
    EXPECT_EQ(r.err, EINTR);
}

}  // namespace
