// The cleartext fetch: versions of every size streamed to a file over the
// fake remote server, replies split every way, a full disk, a cut transfer
// and a version of more than 2 GiB.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/agentcore/kxagent_status.h"
#include "lib/qclient/qclient_cltxt.h"
#include "lib/qclient/test/qclient_test_util.h"
#include "testing/fake_server/fake_reply.h"

using orvel_testing::Fake_Object;
using orvel_testing::Fake_Reply_Builder;
using qclient_testing::every_split;
using qclient_testing::Remote_Test;

namespace {

// FNV-1a, 64 bits.
uint64_t checksum(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Bytes of every value, with the reply's own line ends and boundary inside.
std::string contents_of(size_t size) {
    std::string text(size, '\0');
    uint32_t state = static_cast<uint32_t>(size) * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        text[i] = static_cast<char>(state >> 24);
    }
    std::string marker = "\r\n--orvel-fake-boundary--\r\n";
    if (size > 2 * marker.size()) text.replace(size / 2, marker.size(), marker);
    return text;
}

class CleartextTest : public Remote_Test {
protected:
    void SetUp() override {
        start_server();
        vob_ = server_->scenario().add_vob("/vobs/src");
        ASSERT_EQ(0, login());
    }

    std::string request_path(const Fake_Object& file) const {
        return "/cltxt/" + qclient_uuid_text(vob_.replica_uuid) + "/" + qclient_oid_text(file.version_oid) + "/unix";
    }

    orvel_testing::Fake_Vob vob_;
    kxagent_testing::TempDir dir_;
};

TEST_F(CleartextTest, VersionsOfEverySizeArriveWhole) {
    const size_t sizes[] = {0, 1, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 64 * 1024 * 1024};
    for (size_t size : sizes) {
        std::string contents = contents_of(size);
        Fake_Object file = server_->scenario().add_file("/vobs/src", "f" + std::to_string(size), contents);
        std::string output = dir_.path() + "/out" + std::to_string(size);
        Get_ClearText fetch(request_path(file), output);
        ASSERT_EQ(0, fetch.run()) << size;
        std::string message;
        tbs_status_t status = -1;
        ASSERT_EQ(0, fetch.check_rpc_status(nullptr, message, &status)) << size;
        EXPECT_EQ(0, fetch.get_write_error()) << size;
        // The file is complete and closed before the command goes.
        std::string written = read_file(output);
        EXPECT_EQ(size, written.size());
        EXPECT_EQ(checksum(contents), checksum(written)) << size;
        EXPECT_EQ(request_path(file), server_->requests().back().path.substr(std::string("/kesto").size()));
    }
}

TEST_F(CleartextTest, AFullDiskIsAWriteErrorNotAFailedCall) {
    Fake_Object file = server_->scenario().add_file("/vobs/src", "f", contents_of(256 * 1024));
    Get_ClearText full(request_path(file), "/dev/full");
    ASSERT_EQ(0, full.run());
    std::string message;
    tbs_status_t status = -1;
    EXPECT_EQ(0, full.check_rpc_status(nullptr, message, &status));
    EXPECT_EQ(1, full.get_write_error());

    Get_ClearText nowhere(request_path(file), dir_.path() + "/missing/dir/out");
    ASSERT_EQ(0, nowhere.run());
    EXPECT_EQ(1, nowhere.get_write_error());
}

// Whatever the output file held, it ends up holding the version alone; an
// empty one (the cleartext cache's temporary file) is written in place.
TEST_F(CleartextTest, TheOutputFileEndsUpHoldingTheVersionAlone) {
    const std::string contents = contents_of(100 * 1024);
    Fake_Object file = server_->scenario().add_file("/vobs/src", "f", contents);
    const struct {
        const char* name;
        bool exists;
        std::string before;
    } cases[] = {{"missing", false, ""},
                 {"empty", true, ""},
                 {"longer", true, std::string(300 * 1024, 'x')},
                 {"shorter", true, std::string(10, 'x')}};
    for (const auto& c : cases) {
        const std::string output = dir_.path() + "/" + c.name;
        struct stat before {};
        if (c.exists) {
            std::ofstream(output, std::ios::binary) << c.before;
            ASSERT_EQ(0, stat(output.c_str(), &before));
        }
        Get_ClearText fetch(request_path(file), output);
        ASSERT_EQ(0, fetch.run()) << c.name;
        EXPECT_EQ(0, fetch.get_write_error()) << c.name;
        const std::string written = read_file(output);
        EXPECT_EQ(contents.size(), written.size()) << c.name;
        EXPECT_TRUE(written == contents) << c.name;
        struct stat after {};
        ASSERT_EQ(0, stat(output.c_str(), &after));
        if (c.exists) {
            EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
        }
    }
}

// A transfer that ends before the whole body came gives 30001 and a short
// file for the caller to remove.
TEST_F(CleartextTest, ACutTransferGives30001) {
    std::string contents = contents_of(300 * 1024);
    Fake_Object file = server_->scenario().add_file("/vobs/src", "f", contents);
    server_->cut_replies_after(100 * 1024);
    std::string output = dir_.path() + "/out";
    Get_ClearText fetch(request_path(file), output);
    EXPECT_EQ(QCLIENT_ST_INCOMPLETE, fetch.run());
    std::string message;
    tbs_status_t status = 0;
    EXPECT_EQ(KXA_ST_TRANSPORT, fetch.check_rpc_status(nullptr, message, &status));
    std::string written = read_file(output);
    EXPECT_LT(written.size(), contents.size());
    EXPECT_EQ(contents.substr(0, written.size()), written);
}

TEST_F(CleartextTest, AnUnknownVersionIsTheServersFailure) {
    Get_ClearText fetch("/cltxt/" + qclient_uuid_text(vob_.replica_uuid) + "/" +
                            qclient_oid_text(qclient_testing::test_oid(99)) + "/unix",
                        dir_.path() + "/out");
    ASSERT_EQ(0, fetch.run());
    std::string message;
    tbs_status_t status = 0;
    EXPECT_EQ(KXA_ST_SERVER_FAILURE, fetch.check_rpc_status(nullptr, message, &status));
    EXPECT_EQ(1002, status);
    EXPECT_EQ("version not found", message);
}

struct Outcome {
    tbs_status_t transport;
    int32_t code;
    std::string message;
    std::string file;
    int32_t write_error;
    bool operator==(const Outcome&) const = default;
};

// The data is written as it arrives, the other parts are read whole: the
// file and the status are the same however the reply is split.
TEST(CleartextReplyTest, EverySplitWritesTheSameFile) {
    kxagent_testing::TempDir dir;
    std::string output = dir.path() + "/out";
    std::string contents = contents_of(300);
    const std::string replies[] = {
        Fake_Reply_Builder().part("SyncElemData", {}, contents).status(0).finish(),
        Fake_Reply_Builder().part("SyncElemData", {}, "").status(0).finish(),
        Fake_Reply_Builder().part("Other", {}, "xyz").part("SyncElemData", {}, contents).status(0).finish(),
        // An error reply: its message arrives whole even when split.
        Fake_Reply_Builder().status(1002, "version not found").finish(),
    };
    for (const std::string& reply : replies) {
        Outcome whole;
        {
            Get_ClearText fetch("/cltxt/x", output);
            whole = Outcome{fetch.parse_reply_blocks({reply}), fetch.get_status().code, fetch.get_status().message,
                            read_file(output), fetch.get_write_error()};
        }
        EXPECT_EQ(0, whole.transport);
        EXPECT_EQ(0, whole.write_error);
        for (const auto& blocks : every_split(reply)) {
            std::remove(output.c_str());
            Get_ClearText fetch("/cltxt/x", output);
            tbs_status_t transport = fetch.parse_reply_blocks(blocks);
            Outcome split{transport, fetch.get_status().code, fetch.get_status().message, read_file(output),
                          fetch.get_write_error()};
            ASSERT_TRUE(split == whole) << split.code << " [" << split.message << "] " << split.file.size();
        }
        std::remove(output.c_str());
    }
}

// Reads what a writer puts into a FIFO, on a thread of its own, so that a
// body of any size can be counted without landing on a disk.
class Fifo_Reader {
public:
    Fifo_Reader(const std::string& path, char expected) : path_(path), expected_(expected) {
        EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
        thread_ = std::thread([this] { run(); });
    }
    // Once the writer is done: lets a reader whose writer never came see
    // the end, and waits for it.
    void finish() {
        int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        thread_.join();
    }
    int64_t bytes = 0;
    int64_t unexpected = 0;

private:
    void run() {
        int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) return;
        std::string buffer(1 << 20, '\0');
        std::string reference(buffer.size(), expected_);
        for (;;) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            bytes += n;
            if (memcmp(buffer.data(), reference.data(), static_cast<size_t>(n)) != 0) ++unexpected;
        }
        close(fd);
    }

    std::string path_;
    char expected_;
    std::thread thread_;
};

// A version of 2 GiB and more: the byte count is 64-bit, so the whole body
// is written and the "Status" part after it read as such.
TEST(CleartextReplyTest, AVersionOfMoreThanTwoGibibytes) {
    constexpr int64_t k_size = (int64_t{1} << 31) + 1;
    Fake_Reply_Builder start;
    std::string head = start.text() + "--orvel-fake-boundary\r\nContent-ID: SyncElemData\r\nContent-Length: " +
                       std::to_string(k_size) + "\r\n\r\n";
    // The body's line end, the "Status" part and the end marker.
    std::string tail = "\r\n" + Fake_Reply_Builder().status(0).finish().substr(start.text().size());
    std::string block(1 << 20, 'c');
    std::vector<std::string_view> blocks{head};
    for (int64_t left = k_size; left > 0; left -= static_cast<int64_t>(block.size()))
        blocks.push_back(std::string_view(block).substr(0, static_cast<size_t>(std::min<int64_t>(left, block.size()))));
    blocks.push_back(tail);

    kxagent_testing::TempDir dir;
    std::string fifo = dir.path() + "/fifo";
    Fifo_Reader reader(fifo, 'c');
    {
        Get_ClearText fetch("/cltxt/x", fifo);
        EXPECT_EQ(0, fetch.parse_reply_blocks(blocks));
        EXPECT_EQ(0, fetch.get_status().code);
        EXPECT_EQ(0, fetch.get_write_error());
    }
    reader.finish();
    EXPECT_EQ(k_size, reader.bytes);
    EXPECT_EQ(0, reader.unexpected);
}

}  // namespace
