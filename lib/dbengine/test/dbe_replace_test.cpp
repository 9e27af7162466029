// The engine's durable file replacements: the dictionary's writer and the
// activity file, made at the open or placed anew before a forced commit. Each
// step failing in turn, through the replacement's own seam on disk and
// through the engine's I/O layer: the caller sees the failure, and the old
// file or the new one is whole, with no temporary left beside it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/test/dbe_test_util.h"
#include "platform/testing/platform_testing.h"
#include "testing/temp_dir.h"

namespace {

using dbe_testing::image_of;
using dbe_testing::many_files_schema;
using dbe_testing::MemEngine;
using dbe_testing::sample_schema;
using dbe_testing::StderrCapture;
using event = dbe_mem_io::event;

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

void put_file(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The engine on real files through its POSIX layer.
class DiskEngine : public ::testing::Test {
protected:
    void SetUp() override {
        dbe_io_install(nullptr);
        dbe_layers_install(nullptr);
        saved_options_ = dbe_task()->options;
        saved_wdir_ = dbe_task()->dbwdir;
    }
    void TearDown() override {
        d_close(nullptr);
        d_off_opt(~0, nullptr);
        d_on_opt(saved_options_, nullptr);
        d_dbwdir(saved_wdir_.c_str(), nullptr);
    }

    // A database of two files in the directory, made and closed.
    void make_db() {
        std::string why;
        ASSERT_EQ(dbd_write(many_files_schema(2), dir_ / "mdb.dbd", &why), 0) << why;
        ASSERT_EQ(d_dbwdir(dir_.path().c_str(), nullptr), DB_OKAY);
        ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
    }

    orvel_testing::TempDir dir_;

private:
    int saved_options_ = 0;
    std::string saved_wdir_;
};

TEST_F(DiskEngine, EachFailedStepOfTheDictionarysReplacementIsReported) {
    const std::string path = dir_ / "mdb.dbd";
    const std::string old_text = text_of(image_of(many_files_schema(2)));
    const std::string new_text = text_of(image_of(sample_schema()));
    std::string why;
    replace_sweep_writer writer{
        path,
        [&] {
            put_file(path, image_of(many_files_schema(2)));
            why.clear();
        },
        [&] { return dbd_write(sample_schema(), path, &why) == 0; },
        [&](const std::string& text) { return text == old_text; },
        [&](const std::string& text) { return text == new_text; },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_EQ(path + ": " + std::strerror(EIO), why) << "the last run's reason";
}

// The activity file as a fresh one: five free entries.
bool is_fresh_activity_file(const std::string& text) {
    if (text.size() != 5154 || dbe_get_u16(reinterpret_cast<const uint8_t*>(text.data())) != 16047) {
        return false;
    }
    for (int i = 0; i < 5; ++i) {
        if (text[14 + 1028 * size_t(i) + 2] != '\0') {
            return false;
        }
    }
    return true;
}

// An open that makes the activity file fails when any step of its making
// fails: a later open makes it again.
TEST_F(DiskEngine, EachFailedStepOfMakingTheActivityFileFailsTheOpen) {
    make_db();
    const std::string path = dir_ / "recdb.taf";
    StderrCapture quiet;
    replace_sweep_writer writer{
        path,
        [&] {
            d_close(nullptr);
            ::unlink(path.c_str());
        },
        [&] { return d_open("mdb", "o", nullptr) == DB_OKAY; },
        [](const std::string&) { return false; },
        is_fresh_activity_file,
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    d_close(nullptr);
    ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
}

// The first forced transaction of an open writes the activity file anew
// under a temporary name; one of the older kind (no time, no identity) comes
// back in today's form. Any step failing refuses the transaction.
TEST_F(DiskEngine, EachFailedStepOfPlacingTheActivityFileAnewRefusesTheTransaction) {
    make_db();
    const std::string path = dir_ / "recdb.taf";
    std::vector<uint8_t> older(2 + 5 * 1028, 0);
    dbe_put_u16(older.data(), 7855);
    for (int i = 0; i < 5; ++i) {
        dbe_put_u16(older.data() + 2 + 1028 * size_t(i), 0xBEEF);
    }
    StderrCapture quiet;
    replace_sweep_writer writer{
        path,
        [&] {
            d_close(nullptr);
            put_file(path, older);
            ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
            d_on_opt(DB_OPT_TXLOG | DB_OPT_FORCE_SYNC, nullptr);
        },
        [&] {
            const bool begun = d_trbegin("t", nullptr) == DB_OKAY;
            if (begun) {
                d_trabort(nullptr);
            }
            return begun;
        },
        [&](const std::string& text) { return text == text_of(older); },
        [](const std::string& text) {
            return is_fresh_activity_file(text) && dbe_get_u32(reinterpret_cast<const uint8_t*>(text.data()) + 2) == 1;
        },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    d_close(nullptr);
}

// The replacements go through the engine's layer, which sees, records and
// fails every call of them.
class MemReplace : public MemEngine {
protected:
    // The paths other than the database's own.
    std::vector<std::string> strays(const std::vector<std::string>& own) {
        std::vector<std::string> out;
        for (const std::string& p : mem_.paths()) {
            if (std::find(own.begin(), own.end(), p) == own.end()) {
                out.push_back(p);
            }
        }
        return out;
    }
    bool renamed_since(size_t from) {
        const std::vector<event>& ev = mem_.events();
        return std::any_of(ev.begin() + long(from), ev.end(), [](const event& e) { return e.kind == event::rename; });
    }
};

TEST_F(MemReplace, TheDictionarysReplacementIsRecordedAndFailedCallByCall) {
    const std::vector<uint8_t> old_image = image_of(many_files_schema(2)), new_image = image_of(sample_schema());
    mem_.put("mdb.dbd", old_image);
    io_.reset_counts();
    mem_.clear_events();
    std::string why;
    ASSERT_EQ(dbd_write(sample_schema(), "mdb.dbd", &why), 0) << why;
    EXPECT_EQ(mem_.durable_bytes("mdb.dbd"), new_image);
    EXPECT_EQ(strays({"mdb.dbd"}), std::vector<std::string>{});
    EXPECT_EQ(mem_.open_count(), 0);
    // The temporary made, written, forced and renamed; the directory forced.
    const std::vector<event>& ev = mem_.events();
    ASSERT_EQ(ev.size(), 5u);
    const std::string temp = ev[0].path;
    EXPECT_EQ(ev[0].kind, event::create);
    EXPECT_EQ(temp.rfind("mdb.dbd.", 0), 0u) << temp;
    EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");
    EXPECT_EQ(ev[1].kind, event::write);
    EXPECT_EQ(ev[1].bytes, new_image);
    EXPECT_EQ(ev[2].kind, event::sync);
    EXPECT_EQ(ev[2].path, temp);
    EXPECT_EQ(ev[3].kind, event::rename);
    EXPECT_EQ(ev[3].to, "mdb.dbd");
    EXPECT_EQ(ev[4].kind, event::dir_sync);

    struct step {
        dbe_fault_io::op o;
        long calls;
    } steps[] = {{dbe_fault_io::OPEN, 2},  {dbe_fault_io::PWRITE, 1}, {dbe_fault_io::FSYNC, 2},
                 {dbe_fault_io::CLOSE, 2}, {dbe_fault_io::RENAME, 1}, {dbe_fault_io::OPENDIR, 1}};
    for (const step& s : steps) {
        EXPECT_EQ(io_.calls(s.o), s.calls) << s.o;
    }
    for (const step& s : steps) {
        for (int nth = 1; nth <= s.calls; ++nth) {
            SCOPED_TRACE("call " + std::to_string(nth) + " of op " + std::to_string(s.o) + " failing");
            mem_.put("mdb.dbd", old_image);
            const size_t from = mem_.events().size();
            io_.fail(s.o, EIO, nth);
            why.clear();
            EXPECT_EQ(dbd_write(sample_schema(), "mdb.dbd", &why), -1);
            io_.clear_faults();
            EXPECT_EQ(why, "mdb.dbd: " + std::string(std::strerror(EIO)));
            EXPECT_EQ(mem_.bytes("mdb.dbd"), renamed_since(from) ? new_image : old_image);
            EXPECT_EQ(strays({"mdb.dbd"}), std::vector<std::string>{});
            EXPECT_EQ(mem_.open_count(), 0);
        }
    }
}

// Placed anew by the first forced transaction of an open, the activity file
// goes out under a temporary name of the process's own, forced, renamed into
// place, and its directory forced.
TEST_F(MemReplace, ThePlacedActivityFileIsRecorded) {
    put_dictionary("mdb", many_files_schema(2));
    ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
    ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
    mem_.clear_events();
    d_on_opt(DB_OPT_TXLOG | DB_OPT_FORCE_SYNC, nullptr);
    ASSERT_EQ(d_trbegin("t", nullptr), DB_OKAY);
    ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
    const std::vector<event>& ev = mem_.events();
    const std::string prefix = "recdb.taf." + std::to_string(::getpid()) + ".";
    const auto made = std::find_if(ev.begin(), ev.end(), [&](const event& e) {
        return e.kind == event::create && e.path.rfind(prefix, 0) == 0 && e.path.size() > 4 &&
               e.path.substr(e.path.size() - 4) == ".tmp";
    });
    ASSERT_NE(made, ev.end());
    const std::string temp = made->path;
    std::vector<event::kind_t> kinds;
    for (auto it = made; it != ev.end() && kinds.size() < 5; ++it) {
        if (it->path == temp || it->kind == event::dir_sync) {
            kinds.push_back(it->kind);
        }
    }
    EXPECT_EQ(kinds,
              (std::vector<event::kind_t>{event::create, event::write, event::sync, event::rename, event::dir_sync}));
    EXPECT_FALSE(mem_.has(temp));
    EXPECT_EQ(mem_.bytes("recdb.taf").size(), 5154u);
    EXPECT_EQ(mem_.durable_bytes("recdb.taf"), mem_.bytes("recdb.taf"));
}

}  // namespace
