// The I/O layers: the in-memory files that forget what was not synced, the
// counting and fault layer, and the engine on real files through POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_test_util.h"
#include "lib/dbengine/testing/dbe_power_cut.h"

namespace {

using dbe_testing::le32;
using dbe_testing::sample_schema;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(DbeMemIo, APowerCutKeepsOnlyWhatWasSynced) {
    dbe_mem_io io;
    const int fd = io.open("f", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(io.pwrite(fd, "hello", 5, 0), 5);
    ASSERT_EQ(io.fsync(fd), 0);
    ASSERT_EQ(io.pwrite(fd, "J", 1, 0), 1);
    ASSERT_EQ(io.pwrite(fd, "!!", 2, 8), 2);
    EXPECT_EQ(io.bytes("f"), bytes(std::string("Jello\0\0\0!!", 10)));
    EXPECT_EQ(io.durable_bytes("f"), bytes("hello"));
    io.drop_unsynced();
    EXPECT_EQ(io.bytes("f"), bytes("hello"));
    EXPECT_EQ(io.open_count(), 0);
    // The writes and syncs in their order.
    const auto& ev = io.events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, dbe_mem_io::event::create);
    EXPECT_EQ(ev[1].kind, dbe_mem_io::event::write);
    EXPECT_EQ(ev[2].kind, dbe_mem_io::event::sync);
    EXPECT_EQ(ev[4].offset, 8);
}

TEST(DbeMemIo, FilesBehaveAsTheCallsSay) {
    dbe_mem_io io;
    char buf[8] = {};
    EXPECT_EQ(io.open("missing", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    io.put("a", bytes("abcdef"));
    EXPECT_EQ(io.open("a", O_RDWR | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    const int ro = io.open("a", O_RDONLY, 0);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(io.pwrite(ro, "x", 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(io.pread(ro, buf, 8, 4), 2);
    EXPECT_EQ(io.pread(ro, buf, 8, 10), 0);
    int64_t size = 0;
    EXPECT_EQ(io.fsize(ro, &size), 0);
    EXPECT_EQ(size, 6);
    const int rw = io.open("a", O_RDWR | O_TRUNC, 0);
    EXPECT_NE(rw, ro);
    EXPECT_TRUE(io.bytes("a").empty());
    EXPECT_EQ(io.ftruncate(rw, 3), 0);
    EXPECT_EQ(io.bytes("a"), std::vector<uint8_t>(3, 0));
    EXPECT_EQ(io.rename("a", "b"), 0);
    EXPECT_EQ(io.exists("a"), -1);
    EXPECT_EQ(io.exists("b"), 0);
    EXPECT_EQ(io.unlink("b"), 0);
    EXPECT_EQ(io.unlink("b"), -1);
    EXPECT_EQ(io.close(rw), 0);
    EXPECT_EQ(io.close(rw), -1);
}

// A sync that fails does what Linux does: the error is reported once; what
// was written since the last good sync still reads back, but a later sync
// returns 0 without writing it. A later write makes dirty again the whole
// 4 KiB page it falls in, or only its own bytes. The images a power cut
// leaves, built from the record, agree with the files' durable bytes.
TEST(DbeMemIo, AFailedSyncLetsGoOfWhatItDidNotWrite) {
    struct row {
        int64_t unit;
        const char* durable;  // after a write into the page once the sync failed
    } rows[] = {{dbe_write_back::kPage, "JellY\0\0\0!!"}, {1, "hellY\0\0\0\0\0"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.unit);
        dbe_mem_io mem;
        mem.set_redirty_unit(r.unit);
        dbe_fault_io io(&mem);
        const int fd = io.open("f", O_RDWR | O_CREAT, 0600);
        ASSERT_EQ(io.pwrite(fd, "hello", 5, 0), 5);
        ASSERT_EQ(io.fsync(fd), 0);
        const std::map<std::string, std::vector<uint8_t>> start = {{"f", mem.bytes("f")}};
        mem.clear_events();
        ASSERT_EQ(io.pwrite(fd, "J", 1, 0), 1);
        ASSERT_EQ(io.pwrite(fd, "!!", 2, 8), 2);
        io.fail(dbe_fault_io::FSYNC, EIO);
        EXPECT_EQ(io.fsync(fd), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(mem.bytes("f"), bytes(std::string("Jello\0\0\0!!", 10)));
        EXPECT_EQ(io.fsync(fd), 0);
        EXPECT_EQ(mem.durable_bytes("f"), bytes(std::string("hello\0\0\0\0\0", 10)));
        ASSERT_EQ(io.pwrite(fd, "Y", 1, 4), 1);
        EXPECT_EQ(io.fsync(fd), 0);
        EXPECT_EQ(mem.durable_bytes("f"), bytes(std::string(r.durable, 10)));
        ASSERT_EQ(mem.events().size(), 6u);
        EXPECT_EQ(mem.events()[2].kind, dbe_mem_io::event::sync_failed);
        dbe_power_cut cut(start, false, r.unit);
        for (const dbe_mem_io::event& e : mem.events()) {
            cut.apply(e);
        }
        std::mt19937 rng(1);
        int torn = 0;
        EXPECT_EQ(cut.image(&rng, 0, 0, &torn).at("f"), mem.durable_bytes("f"));
    }
}

// Byte-range locks conflict between descriptors (as the POSIX layer's
// open-file locks do), and closing a descriptor releases its locks.
TEST(DbeIoLock, RangesConflictBetweenDescriptorsUntilReleasedOrClosed) {
    char tmpl[] = "/tmp/dbe_io_lock.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    dbe_mem_io mem;
    for (dbe_io* io : {static_cast<dbe_io*>(&mem), dbe_io_posix()}) {
        const std::string path = dir + "/f";
        const int a = io->open(path.c_str(), O_RDWR | O_CREAT, 0600);
        const int b = io->open(path.c_str(), O_RDWR, 0600);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_EQ(io->lock(a, 0, 28, true), 0);
        EXPECT_EQ(io->lock(b, 10, 100, true), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(io->lock(b, 28, 100, true), 0) << "ranges that do not overlap";
        ASSERT_EQ(io->lock(a, 0, 28, false), 0);
        EXPECT_EQ(io->lock(b, 0, 28, true), 0);
        ASSERT_EQ(io->close(b), 0);
        EXPECT_EQ(io->lock(a, 0, 28, true), 0) << "closing released b's locks";
        io->close(a);
    }
    std::filesystem::remove_all(dir);
}

TEST(DbeFaultIo, CountsCallsAndFailsTheChosenOnes) {
    dbe_mem_io mem;
    dbe_fault_io io(&mem);
    io.fail(dbe_fault_io::PWRITE, EIO, 2, "data");
    io.short_write(3, 1, "log");
    const int a = io.open("x.data", O_RDWR | O_CREAT, 0600);
    const int b = io.open("x.log", O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(io.open_now(), 2);
    EXPECT_EQ(io.pwrite(a, "12345", 5, 0), 5);
    EXPECT_EQ(io.pwrite(b, "12345", 5, 0), 3);
    EXPECT_EQ(io.pwrite(a, "12345", 5, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(io.pwrite(a, "12345", 5, 0), 5);
    EXPECT_EQ(io.fired(), 2);
    EXPECT_EQ(io.calls(dbe_fault_io::PWRITE), 4);
    EXPECT_EQ(mem.bytes("x.log"), bytes("123"));
    io.fail(dbe_fault_io::CLOSE, EIO);
    EXPECT_EQ(io.close(a), -1);
    EXPECT_EQ(io.open_now(), 1);  // the descriptor is gone all the same
    EXPECT_EQ(mem.open_count(), 1);
    EXPECT_EQ(io.close(b), 0);
    EXPECT_EQ(io.open_max(), 2);
    io.reset_counts();
    EXPECT_EQ(io.open_max(), 0);
    EXPECT_EQ(io.calls(dbe_fault_io::PWRITE), 0);
}

// The engine on real files: the dictionary written with the writer, opened,
// initialised, read and written back through the POSIX layer.
class DbePosix : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dbe_io_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dbe_io_install(nullptr);
    }
    void TearDown() override {
        d_close(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(DbePosix, WrittenDictionaryOpensAndInitialisesOnDisk) {
    std::string why;
    ASSERT_EQ(dbd_write(sample_schema(), dir_ + "/db/kesto_db.dbd", &why), -1);
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    ASSERT_EQ(mkdir((dir_ + "/db").c_str(), 0700), 0);
    ASSERT_EQ(dbd_write(sample_schema(), dir_ + "/db/kesto_db.dbd", &why), 0) << why;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/db")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"kesto_db.dbd"}) << "no temporary is left";
    ASSERT_EQ(d_dbwdir((dir_ + "/db").c_str(), nullptr), DB_OKAY);
    ASSERT_EQ(d_open("kesto_db", "o", nullptr), DB_OKAY);
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/db/t.d01"), 1024u);
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/db/t.k01"), 1024u);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/db/t.d02").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    uint8_t* p = nullptr;
    dbe_task()->pz[1].next = 100;
    dbe_task()->pz[1].modified = true;
    ASSERT_EQ(dio_read(db_addr_make(1, 1), &p, false), DB_OKAY);
    std::vector<uint8_t> slot(size_t(dbe_task()->files[1].slot_size), 0x42);
    ASSERT_EQ(dio_write(db_addr_make(1, 1), slot.data(), false), DB_OKAY);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/db/t.d02"), 4096u);

    // Opened again, page zero and the slot come back from disk.
    ASSERT_EQ(d_open("kesto_db", "o", nullptr), DB_OKAY);
    int32_t next = 0;
    ASSERT_EQ(dio_pznext(1, &next), DB_OKAY);
    EXPECT_EQ(next, 100);
    ASSERT_EQ(dio_read(db_addr_make(1, 1), &p, false), DB_OKAY);
    EXPECT_EQ(p[0], 0x42);
    EXPECT_EQ(dbe_task()->files[0].name, dir_ + "/db/t.d01");
}

}  // namespace
