// Dump and reload: the dump tool run as the agent runs it, the loader on the
// dumps it writes and on malformed ones, and restarts after a process killed
// at each step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_crash.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_crash_env.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dump.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "lib/kxadb/test/kxa_dump_test_util.h"
#include "lib/kxadb/test/kxa_vns_test_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ks/thread/pfm.h"
#include "lib/tavo/test/kesto_no_place.h"
#include "testing/message_capture.h"
#include "platform/testing/platform_testing.h"
#include "testing/product_dirs.h"

namespace fs = std::filesystem;
using kxa_dump_testing::after_reload;
using kxa_dump_testing::census_by_oid;
using kxa_dump_testing::dump_lines;
using kxadb_testing::read_file;
using kxadb_testing::ViewStorage;
using kxadb_testing::write_file;

namespace {

constexpr char kStart[] = "5f5e1000";

// The first line of part n of a dump started at kStart.
std::string header(int part = 0) { return "Ver 1 " + std::to_string(part) + " " + kStart + "\n"; }

class KxaDbReload : public ::testing::Test {
protected:
    // The database with every kind of record, closed clean, the state file
    // open as at a start.
    void make_database() {
        kxadb_testing::start_db();
        kxa_dump_testing::make_every_record();
        census_ = census_by_oid();
        ASSERT_EQ(kxa_db_close_db(), 0);
        ASSERT_EQ(kxa_db_state_file_open(), 0);
    }

    std::map<int, std::multiset<std::string>> census_;
    ViewStorage storage_;
    // A case that names a product home leaves it to no later one.
    orvel_testing::ProductDirs product_dirs_;
};

// The lines of a dump without its header, the configuration records in
// sorted order: their order in the file follows the records' places in the
// database, except that a record comes after those it was built from.
std::vector<std::string> without_header(std::vector<std::string> lines) {
    if (!lines.empty() && lines.front().rfind("Ver ", 0) == 0) {
        lines.erase(lines.begin());
    }
    // Node ids are handed out anew in the order of the load: the inode
    // number of the name-space lines is theirs.
    const std::vector<std::pair<std::string, int>> ino_at = {
        {"Vns-Element ", 10}, {"Vns-Root-Dir ", 14}, {"Vns-Version ", 17}, {"Vns-Slink ", 11}};
    for (std::string& line : lines) {
        for (const auto& [keyword, index] : ino_at) {
            if (line.rfind(keyword, 0) != 0) {
                continue;
            }
            size_t at = 0;
            for (int i = 0; i < index; ++i) {
                at = line.find(' ', at) + 1;
            }
            line.replace(at, line.find(' ', at) - at, "<ino>");
        }
    }
    auto is_cr = [](const std::string& l) { return l.rfind("Cr ", 0) == 0; };
    auto first = std::find_if(lines.begin(), lines.end(), is_cr);
    auto last = std::find_if_not(first, lines.end(), is_cr);
    std::sort(first, last);
    return lines;
}

bool dump_files_exist() { return fs::exists(KXA_DUMP_FILE); }

// The names of the view storage a repair makes for its own use: the dump
// files and the renamed databases.
std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string name = e.path().filename().string();
        if (name.rfind(KXA_DUMP_FILE, 0) == 0 || name.rfind("db.dumped", 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(KxaDbReload, DumpReloadDumpAgainGivesTheSameDatabase) {
    make_database();
    char dumped[1024] = {};
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    EXPECT_STREQ(dumped, "db.dumped");
    EXPECT_EQ(ViewStorage::state_bytes(), "d\n");
    EXPECT_FALSE(fs::exists("db"));
    const std::vector<std::string> first = dump_lines(storage_.dir());
    ASSERT_GT(first.size(), 40u);

    orvel_testing::MessageCapture capture;
    ASSERT_EQ(kxa_db_load_db(), 0) << capture.text();
    EXPECT_EQ(ViewStorage::state_bytes(), "i\n");
    EXPECT_FALSE(dump_files_exist());
    EXPECT_EQ(census_by_oid(), after_reload(census_));

    fs::remove_all("db.dumped");
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    std::vector<std::string> expected = without_header(first);
    // What the reload changes by design: set-user-id and set-group-id bits
    // are cleared; of the two records that name each other, the one loaded
    // first (written first) names nothing.
    bool cycle = false;
    const std::string sub_of_first = " 1 00000137.00000000.0000.00:00:00:00:00:5a 0";
    for (std::string& line : expected) {
        const size_t at = line.find(" 15 1 9ed ");
        if (at != std::string::npos) {
            line.replace(at, 10, " 15 1 1ed ");
        }
        if (line.find("00000138.00000000.0000.00:00:00:00:00:5a" + sub_of_first) != std::string::npos) {
            line.replace(line.size() - sub_of_first.size(), sub_of_first.size(), " 0 0");
            cycle = true;
        }
    }
    EXPECT_TRUE(cycle);
    std::sort(std::find_if(expected.begin(), expected.end(), [](auto& l) { return l.rfind("Cr ", 0) == 0; }),
              std::find_if(expected.begin(), expected.end(), [](auto& l) { return l.rfind("Vns-View", 0) == 0; }));
    const std::vector<std::string> second = without_header(dump_lines(storage_.dir()));
    ASSERT_EQ(second.size(), expected.size());
    for (size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i], expected[i]) << "line " << i + 2;
    }
}

// The dump with the counted field "<size>:old" (its first one) made to hold text.
std::string with_field(const std::string& dump, const std::string& old, const std::string& text) {
    const std::string field = " " + std::to_string(old.size()) + ":" + old;
    const size_t at = dump.find(field);
    EXPECT_NE(at, std::string::npos) << old;
    return dump.substr(0, at) + " " + std::to_string(text.size()) + ":" + text + dump.substr(at + field.size());
}

// Every name a dump gives is read back as the database keeps it: a record
// whose name is no entry of a directory, or whose load scope is no place, is
// left out with a message naming the dump, and the rest is loaded; what
// stood under it (the names of a version left out, the versions of a scope
// left out) is left out with it. A link's target is the link's text, which
// may name any place, and is loaded as it is, unless a NUL byte would cut it.
TEST_F(KxaDbReload, ANameThatNamesNoPlaceIsLeftOutAndTheRestLoaded) {
    make_database();
    char dumped[1024] = {};
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    fs::remove_all("db.dumped");
    const std::string good = read_file(KXA_DUMP_FILE);
    // The dump of a database loaded from dump: what the load kept.
    auto reloaded = [&](const std::string& dump, int* status) {
        write_file(KXA_DUMP_FILE, dump);
        *status = kxa_db_load_db();
        if (*status != 0) return std::vector<std::string>();
        EXPECT_EQ(ViewStorage::state_bytes(), "i\n");
        EXPECT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
        fs::remove_all("db.dumped");
        return without_header(dump_lines(storage_.dir()));
    };
    // The lines without those holding any of gone.
    auto without = [](const std::vector<std::string>& lines, const std::vector<std::string>& gone) {
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            if (std::none_of(gone.begin(), gone.end(),
                             [&](const std::string& g) { return line.find(g) != std::string::npos; }))
                out.push_back(line);
        }
        return out;
    };
    int status = -1;
    const std::vector<std::string> all = reloaded(good, &status);
    ASSERT_EQ(status, 0);

    struct Bad {
        std::string name;
        tbs_status_t status;
    };
    // A name field of the dump is below 256 bytes: a longer one fails to
    // decode, as a malformed record does.
    const std::vector<Bad> names = {
        {"..", TBS_ST_EINVAL},        {".", TBS_ST_EINVAL},       {"x/../../y", TBS_ST_EINVAL},
        {"..\\..\\z", TBS_ST_EINVAL}, {"lib\\..", TBS_ST_EINVAL}, {std::string("b\0.c", 4), TBS_ST_EINVAL},
    };
    std::vector<Bad> paths = names;
    paths.push_back({std::string(256, 'n'), TBS_ST_ENAMETOOLONG});
    const auto as_is = [](const std::string& n) { return n; };
    struct Door {
        const char* name;
        std::string field;  // the text of the dump it replaces
        const std::vector<Bad>& bad;
        std::function<std::string(const std::string&)> text;
        int message;
        std::vector<std::string> gone;  // the lines left out with it, or changed by its leaving
    };
    const Door doors[] = {
        // The directory's size counts its names.
        {"a name of a view-private directory",
         "hijacked.c",
         names,
         as_is,
         KXA_LIB_FILE_BAD_NAME,
         {" 00000069.00000000.0000.00:00:00:00:00:5a 1 0 1 ", " 00000065.00000000.0000.00:00:00:00:00:5a 2 2 "}},
        // Its versions, and the names under them.
        {"a load scope",
         "/vobs/a/" + std::string(70, 's') + "/scope",
         paths,
         [](const std::string& n) { return "/vobs/a/" + n; },
         KXA_LIB_FILE_BAD_PATH,
         {"Lr-Scope 00000191", "Vns-Version "}},
        {"a file version's name", "file8.bin", names, as_is, KXA_LIB_FILE_BAD_NAME, {" 00000282.00000000"}},
        // The names under it, and under its subdirectory.
        {"a directory version's name", "src", names, as_is, KXA_LIB_FILE_BAD_NAME, {"Vns-Version "}},
        {"a link's name", "link", names, as_is, KXA_LIB_FILE_BAD_NAME, {"Vns-Slink "}},
    };
    auto give = [&](const Door& door, const std::string& text, tbs_status_t why) {
        SCOPED_TRACE(std::string(door.name) + ": " + testing::PrintToString(text));
        orvel_testing::MessageCapture capture;
        const std::vector<std::string> kept = reloaded(with_field(good, door.field, text), &status);
        EXPECT_EQ(status, 0) << capture.text();
        EXPECT_NE(
            capture.text().find(KXAgent_Util::refusal(why, text, door.message, KXA_LIB_FILE_LONG_NAME, KXA_DUMP_FILE)),
            std::string::npos)
            << capture.text();
        // The text is kept only where another record holds it ("Automatic",
        // the default scope's name).
        const std::string field = " " + std::to_string(text.size()) + ":" + text;
        auto holding = [&](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(field) != std::string::npos; });
        };
        const std::vector<std::string> want = without(all, door.gone);
        EXPECT_EQ(holding(kept), holding(want));
        EXPECT_LT(want.size(), all.size());
        EXPECT_EQ(without(kept, door.gone), want);
    };
    for (const Door& door : doors) {
        for (const Bad& bad : door.bad) give(door, door.text(bad.name), bad.status);
    }
    // A load scope names a place in its one spelling: given whole, no text
    // of the shared list does ("Automatic" would be a second default scope).
    for (const std::string_view text : kesto_testing::k_no_place) give(doors[1], std::string(text), TBS_ST_EINVAL);

    // A link's target.
    for (const std::string target : {"../../../elsewhere", "/abs/../x/./y", "..\\z"}) {
        SCOPED_TRACE(target);
        const std::vector<std::string> kept = reloaded(with_field(good, "src/file8.bin", target), &status);
        EXPECT_EQ(status, 0);
        const std::string field = " " + std::to_string(target.size()) + ":" + target;
        EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                                [&](const std::string& l) {
                                    return l.rfind("Vns-Slink ", 0) == 0 && l.find(field) != std::string::npos;
                                }),
                  1);
    }
    const std::string cut("src\0/x", 6);
    orvel_testing::MessageCapture capture;
    const std::vector<std::string> kept = reloaded(with_field(good, "src/file8.bin", cut), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(capture.text().find(KXAgent_Util::refusal(TBS_ST_EINVAL, cut, KXA_LIB_FILE_BAD_PATH,
                                                        KXA_LIB_FILE_LONG_NAME, KXA_DUMP_FILE)),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(kept, without(all, {"Vns-Slink "}));
}

TEST_F(KxaDbReload, RepairAtStartDumpsAndReloads) {
    make_database();
    kxa_db_state_file_close();
    write_file("kesto_db.state", "m\n");
    orvel_testing::MessageCapture capture;
    int created = 0;
    ASSERT_EQ(kesto_db_init(&created), 0);
    EXPECT_NE(capture.text().find("Recovery succeeded"), std::string::npos) << capture.text();
    EXPECT_EQ(census_by_oid(), after_reload(census_));
    EXPECT_FALSE(dump_files_exist());
    EXPECT_FALSE(fs::exists("db.dumped"));
}

// --- Every state the storage can be in ---------------------------------------

// The state file of a row: none, an empty one, one with a letter no start
// knows, or one of the letters.
enum class Letter { missing, empty, damaged, n, i, m, r, d };

struct StorageRow {
    Letter letter;
    bool db;      // db holds the database
    bool dumped;  // db.dumped holds it too (set aside by an earlier repair)
    bool dump;    // kesto_db.dump_file holds its dump
    bool marker;  // .new_db asks for a new database
};

std::string row_name(const StorageRow& r) {
    static const char* const kLetters[] = {"no state file", "empty", "damaged", "'n'", "'i'", "'m'", "'r'", "'d'"};
    return std::string(kLetters[int(r.letter)]) + (r.db ? ", db" : ", no db") + (r.dumped ? ", db.dumped" : "") +
           (r.dump ? ", dump" : "") + (r.marker ? ", .new_db" : "");
}

// What a start of the row must end with.
struct Outcome {
    enum { records, made_new, closed, fails } kind;
    std::string said;  // fails: a text of the view log that names the cause
};

// A start never makes a new database over one the storage holds, unless the
// marker asks for it or the letter says a creation was under way: without a
// letter it repairs what it finds (the database in db by a dump and a
// reload, a dump by its load). A storage that holds nothing of the user's
// gets a new database without a state file, and stays closed with an empty
// one, as before. Where the start cannot bring the records back it fails,
// and the view log says why.
Outcome expected(const StorageRow& r) {
    switch (r.letter) {
    case Letter::missing:
    case Letter::empty:
        if (r.marker) return {Outcome::made_new, ""};
        if (r.db || r.dump) return {Outcome::records, ""};
        if (r.dumped) return {Outcome::fails, "db.dumped"};
        return {r.letter == Letter::missing ? Outcome::made_new : Outcome::closed, ""};
    case Letter::damaged: return {Outcome::fails, "Unexpected DB state 'x'"};
    case Letter::n: return {Outcome::made_new, ""};
    case Letter::i: return r.db ? Outcome{Outcome::records, ""} : Outcome{Outcome::fails, "db/kesto_db_schema_version"};
    case Letter::m:
    case Letter::r: return r.db ? Outcome{Outcome::records, ""} : Outcome{Outcome::fails, "Recovery failed"};
    // 'd' without the dump and with a whole database: a load killed once it
    // had removed its dump, whose database is on disk.
    case Letter::d: return r.dump || r.db ? Outcome{Outcome::records, ""} : Outcome{Outcome::fails, KXA_DUMP_FILE};
    }
    return {Outcome::fails, "?"};
}

// Each state the storage can be in, started in turn through the start steps
// with the real dump tool: every record that was there is there after the
// start, or the start fails with a status and a view-log record that names
// the cause, and what held the records is still in place.
TEST_F(KxaDbReload, EveryStateOfTheStorageStartsWithItsRecordsOrSaysWhyNot) {
    make_database();
    char dumped[1024] = {};
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    kxa_db_state_file_close();
    const std::string saved = storage_.dir() + "/../saved";
    fs::copy(storage_.dir(), saved, fs::copy_options::recursive);
    fs::rename(saved + "/" + dumped, saved + "/db");
    const std::string dump = read_file(KXA_DUMP_FILE);

    std::vector<StorageRow> rows;
    for (Letter letter :
         {Letter::missing, Letter::empty, Letter::damaged, Letter::n, Letter::i, Letter::m, Letter::r, Letter::d}) {
        for (int bits = 0; bits < 8; ++bits) {
            const bool db = bits & 1, with_dumped = bits & 2, marker = bits & 4;
            // A dump where it decides the start: with no letter, and with 'd'.
            for (bool with_dump : {false, true}) {
                const bool decides = letter == Letter::missing || letter == Letter::empty || letter == Letter::d;
                if (with_dump && !decides) continue;
                rows.push_back({letter, db, with_dumped, with_dump, marker});
            }
        }
    }
    for (const StorageRow& row : rows) {
        SCOPED_TRACE(row_name(row));
        for (const auto& e : fs::directory_iterator(storage_.dir())) {
            fs::remove_all(e.path());
        }
        fs::copy(saved, storage_.dir(), fs::copy_options::recursive);
        fs::remove(KXA_DUMP_FILE);
        if (row.dumped) fs::copy("db", "db.dumped", fs::copy_options::recursive);
        if (!row.db) fs::remove_all("db");
        if (row.dump) write_file(KXA_DUMP_FILE, dump);
        if (row.marker) write_file(".new_db", "");
        static const char* const kBytes[] = {nullptr, "", "x\n", "n\n", "i\n", "m\n", "r\n", "d\n"};
        if (row.letter == Letter::missing) {
            fs::remove("kesto_db.state");
        } else {
            write_file("kesto_db.state", kBytes[int(row.letter)]);
        }

        const Outcome want = expected(row);
        orvel_testing::MessageCapture capture;
        int created = -1;
        const tbs_status_t status = kesto_db_init(&created);
        const std::string said = capture.text();
        switch (want.kind) {
        case Outcome::records:
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(created, 0);
            if (status == 0) {
                const auto now = census_by_oid();
                EXPECT_TRUE(now == census_ || now == after_reload(census_)) << said;
            }
            break;
        case Outcome::made_new:
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(created, 1);
            break;
        case Outcome::closed:
        case Outcome::fails:
            EXPECT_NE(status, 0);
            EXPECT_FALSE(kxa_db_is_open());
            EXPECT_NE(said.find(want.said), std::string::npos) << "\"" << want.said << "\" in:\n" << said;
            // Nothing that held the records is gone.
            EXPECT_EQ(fs::exists("db/kesto_db_schema_version"), row.db);
            EXPECT_EQ(fs::exists("db.dumped"), row.dumped);
            EXPECT_EQ(fs::exists(KXA_DUMP_FILE), row.dump);
            break;
        }
        kxa_db_close_db();
        kxa_db_state_file_close();
    }
}

// A crash leaves a database whose version tree holds an entry that cannot be
// read: the next start still repairs it, with every view-private record, and
// only that entry's version (a mirror of the server's) is gone.
TEST_F(KxaDbReload, ADamagedVersionEntryIsLeftOutOfTheRepair) {
    kxadb_testing::start_db();
    kxa_dump_testing::make_every_record();
    census_ = census_by_oid();
    kxa_dump_testing::damage_version_entry("file6.c", 0x7777);
    ASSERT_EQ(kxa_db_close_db(), 0);
    write_file("kesto_db.state", "m\n");
    orvel_testing::MessageCapture capture;
    int created = 0;
    ASSERT_EQ(kesto_db_init(&created), 0);
    EXPECT_NE(capture.text().find("Recovery succeeded"), std::string::npos) << capture.text();
    EXPECT_FALSE(dump_files_exist());
    auto expected = after_reload(census_);
    auto now = census_by_oid();
    // The entry, its version and the version's object record.
    char text[TBS_UUID_STR_SIZE];
    const tbs_oid_t version = kxa_vns_testing::oid(632);
    ASSERT_EQ(expected[VNS_DB_OBJ].erase(tbs_oid_to_str(&version, text)), 1u);
    for (int type : {DIR_VER_ENT, VNS_DB_VER}) {
        const long n = std::stol(expected[type].begin()->substr(1));
        expected[type] = {"#" + std::to_string(n - 1)};
    }
    EXPECT_EQ(now, expected);
}

// A repair killed while it removed the renamed database, after an earlier
// one killed the same way, and parts of an earlier, larger dump: the next
// start loads the dump, and once that load has committed nothing of them is
// left.
TEST_F(KxaDbReload, ALoadThatCommitsSweepsWhatEarlierRepairsLeft) {
    make_database();
    char dumped[1024] = {};
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    fs::copy("db.dumped", "db.dumped.1", fs::copy_options::recursive);
    for (int part : {1, 2}) {
        write_file(kxa_dump_part_name(part), header(part) + "Eof\n");
    }
    kxa_db_state_file_close();
    orvel_testing::MessageCapture capture;
    int created = 0;
    ASSERT_EQ(kesto_db_init(&created), 0);
    EXPECT_NE(capture.text().find("Recovery succeeded"), std::string::npos) << capture.text();
    EXPECT_EQ(census_by_oid(), after_reload(census_));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The parts a dump writes beyond those of the next, smaller one are gone
// once that one is loaded. The dump tool's test variant, named by the
// product home, writes the larger dump in small parts.
TEST_F(KxaDbReload, PartsOfALargerDumpAreSweptByTheNextLoad) {
    ASSERT_TRUE(product_dirs_.set_home(kxa_dump_testing::test_dumper_home()));
    make_database();
    setenv("ORVEL_TEST_DUMP_PART_BOUND", "2000", 1);
    char dumped[1024] = {};
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    unsetenv("ORVEL_TEST_DUMP_PART_BOUND");
    ASSERT_TRUE(fs::exists(kxa_dump_part_name(3)));
    // As if that dump had never been loaded: the database back, to be
    // dumped again in one part.
    fs::rename(dumped, "db");
    ASSERT_EQ(kxa_db_state_change(KXA_DB_STATE_RECOVER), 0);
    ASSERT_EQ(kesto_db_rebuild(0), 0);
    EXPECT_EQ(census_by_oid(), after_reload(census_));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Records every sync through the engine's I/O layer, with the state letter
// at the time: "<path> <letter>", a directory's path as it was opened.
class SyncIo : public dbe_fault_io {
public:
    using dbe_fault_io::dbe_fault_io;
    std::vector<std::string> syncs;

    int open(const char* path, int flags, int mode) override {
        const int fd = dbe_fault_io::open(path, flags, mode);
        if (fd >= 0) {
            paths_[fd] = path;
        }
        return fd;
    }
    int close(int fd) override {
        paths_.erase(fd);
        return dbe_fault_io::close(fd);
    }
    std::string failing;  // a path whose syncs fail with EIO

    // Called with each path before its sync.
    std::function<void(const std::string&)> before_sync;

    int fsync(int fd) override {
        if (before_sync) {
            before_sync(paths_[fd]);
        }
        syncs.push_back(paths_[fd] + " " + ViewStorage::state_bytes().substr(0, 1));
        if (paths_[fd] == failing) {
            errno = EIO;
            return -1;
        }
        return dbe_fault_io::fsync(fd);
    }

private:
    std::map<int, std::string> paths_;
};

// The names a state letter relies on are on disk before it is written: the
// dump files' before 'd'; before 'i', after the loaded database's files,
// the names in the new database directory and in the storage (the old one
// renamed and removed, the new one made).
TEST_F(KxaDbReload, DirectoriesAreSyncedBeforeTheLetterThatReliesOnThem) {
    make_database();
    kxa_db_state_file_close();
    write_file("kesto_db.state", "m\n");
    SyncIo io(dbe_io_posix());
    dbe_io_install(&io);
    int created = 0;
    EXPECT_EQ(kesto_db_init(&created), 0);
    dbe_io_install(nullptr);
    const std::vector<std::string>& syncs = io.syncs;
    const std::string all = ::testing::PrintToString(syncs);
    EXPECT_NE(std::find(syncs.begin(), syncs.end(), ". r"), syncs.end()) << all;
    auto last_file = std::find_if(syncs.rbegin(), syncs.rend(),
                                  [](const std::string& s) { return s.rfind("db/", 0) == 0 && s.back() == 'd'; });
    ASSERT_NE(last_file, syncs.rend()) << all;
    const auto after = last_file.base();
    EXPECT_NE(std::find(after, syncs.end(), "db d"), syncs.end()) << all;
    EXPECT_NE(std::find(after, syncs.end(), ". d"), syncs.end()) << all;
}

// The steps of the state file's replacement, each with the file's text at
// the time: "<step> <text>".
std::vector<std::string> g_state_steps;
int note_state_step(const file_replace_t* r, file_replace_step step, size_t*) {
    if (std::string(r->path) == KXA_DB_STATE_FILE)
        g_state_steps.push_back(std::to_string(static_cast<int>(step)) + " " + ViewStorage::state_bytes());
    return 0;
}

// A state file made anew has its name on disk with its first letter: a
// power cut that lost the name would leave the next start without a letter.
TEST_F(KxaDbReload, ANewStateFileIsSyncedIntoTheStorage) {
    kxa_db_state_file_close();
    fs::remove("kesto_db.state");
    g_state_steps.clear();
    file_replace_set_fault_hook_for_test(note_state_step);
    EXPECT_EQ(kxa_db_state_file_open(), 0);
    file_replace_set_fault_hook_for_test(nullptr);
    const std::string synced = std::to_string(static_cast<int>(file_replace_step::fsync_dir)) + " n\n";
    EXPECT_NE(std::find(g_state_steps.begin(), g_state_steps.end(), synced), g_state_steps.end())
        << ::testing::PrintToString(g_state_steps);
    kxa_db_state_file_close();
}

// Each step of the making of a state file failing in turn: the start hears of
// it, and the file is there whole with its letter or not at all.
TEST_F(KxaDbReload, EveryFailedStepOfAStateFilesMakingIsReported) {
    kxa_db_state_file_close();
    orvel_testing::MessageCapture capture;
    replace_sweep_writer writer{
        KXA_DB_STATE_FILE,
        [] { fs::remove(KXA_DB_STATE_FILE); },
        [] {
            const bool made = kxa_db_state_file_open() == 0;
            kxa_db_state_file_close();
            return made;
        },
        [](const std::string&) { return false; },
        [](const std::string& text) { return text == "n\n"; },
    };
    const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_NE(capture.text().find("kesto_db.state"), std::string::npos) << capture.text();
}

// The step of a state file's making that fails in g_failing_step.
file_replace_step g_failing_step;
int fail_state_making(const file_replace_t* r, file_replace_step step, size_t*) {
    return std::string(r->path) == KXA_DB_STATE_FILE && step == g_failing_step ? EIO : 0;
}

// A state file made by a start whose directory sync (or close) failed is in
// place, but the kernel may have let go of its name, and a sync again would
// not write it: the next start makes it anew, under a new name, before it
// relies on it, whether it made a new view or repairs a database whose state
// file was gone.
TEST_F(KxaDbReload, AStateFileWhoseMakingFailedIsMadeAnewAtTheNextStart) {
    make_database();
    kxa_db_state_file_close();
    const std::string saved = storage_.dir() + "/../saved";
    fs::copy(storage_.dir(), saved, fs::copy_options::recursive);
    for (const bool database : {false, true}) {
        for (const file_replace_step step : {file_replace_step::fsync_dir, file_replace_step::close_dir}) {
            SCOPED_TRACE(std::string(database ? "a database" : "a new view") + ", the " + file_replace_step_name(step) +
                         " failing");
            for (const auto& e : fs::directory_iterator(storage_.dir())) {
                fs::remove_all(e.path());
            }
            fs::copy(saved, storage_.dir(), fs::copy_options::recursive);
            fs::remove("kesto_db.state");
            if (!database) fs::remove_all("db");
            g_failing_step = step;
            file_replace_set_fault_hook_for_test(fail_state_making);
            int created = 0;
            {
                orvel_testing::MessageCapture capture;
                EXPECT_NE(kesto_db_init(&created), 0);
                EXPECT_NE(capture.text().find("kesto_db.state"), std::string::npos) << capture.text();
            }
            file_replace_set_fault_hook_for_test(nullptr);
            kxa_db_close_db();
            kxa_db_state_file_close();
            ASSERT_TRUE(fs::exists("kesto_db.state"));
            // Held open, the first try's file keeps its number from a new one.
            const int held = ::open("kesto_db.state", O_RDONLY | O_CLOEXEC);
            struct stat first {};
            ASSERT_EQ(::fstat(held, &first), 0);
            orvel_testing::MessageCapture capture;
            EXPECT_EQ(kesto_db_init(&created), 0) << capture.text();
            EXPECT_EQ(created, database ? 0 : 1);
            struct stat now {};
            ASSERT_EQ(::stat("kesto_db.state", &now), 0);
            EXPECT_NE(now.st_ino, first.st_ino);
            if (database) {
                EXPECT_EQ(census_by_oid(), after_reload(census_));
            }
            ::close(held);
            kxa_db_close_db();
            kxa_db_state_file_close();
        }
    }
}

// The inode numbers of db, of what it holds and of the other paths given;
// an absent path is left out.
std::map<std::string, ino_t> inodes(const std::vector<std::string>& also) {
    std::map<std::string, ino_t> found;
    std::vector<std::string> paths = also;
    paths.push_back("db");
    if (fs::is_directory("db")) {
        for (const auto& e : fs::recursive_directory_iterator("db")) {
            paths.push_back(e.path().string());
        }
    }
    for (const std::string& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            found[path] = st.st_ino;
        }
    }
    return found;
}

// A directory that cannot be synced keeps the letter that would rely on it:
// the storage's after the dump fails the repair before 'd', with the old
// database in place, to be dumped again; the new database's after the load
// leaves 'd', and the dump for the next start; the new database's, the
// storage root's or the storage's after a creation leaves 'n'. The engine
// meets the database directory first: the open that makes its activity
// file there fails.
//
// The kernel, after a failed sync of a directory, may let go of the name
// changes made in it since its last good sync, and a sync again returns 0
// without them: only names made again reach the disk. So a later start,
// fault-free, must make anew every name the letter relies on (db, the files
// in it, and for a creation the config-record file) before the directory
// syncs that precede the letter: none of them may still be the one the
// failed try made.
TEST_F(KxaDbReload, ADirectoryThatCannotBeSyncedKeepsTheLetter) {
    struct {
        const char* directory;
        const char* start;  // the letter of the first try
        const char* state;  // the letter it keeps
        const char* message;
        char before;  // the letter while the syncs the next one relies on run
    } rows[] = {
        {".", "m\n", "r\n", "Operation \"fsync\" failed (\".\")", 'd'},
        {"db", "m\n", "d\n", "did not reach the disk (db/recdb.taf: the directory's sync: Input/output error)", 'd'},
        {"db", "n\n", "n\n", "did not reach the disk (db/recdb.taf: the directory's sync: Input/output error)", 'n'},
        {".s", "n\n", "n\n", "Operation \"fsync\" failed (\".s\")", 'n'},
        {".", "n\n", "n\n", "Operation \"fsync\" failed (\".\")", 'n'},
    };
    make_database();
    kxa_db_state_file_close();
    const std::string saved = storage_.dir() + "/../saved";
    fs::copy(storage_.dir(), saved, fs::copy_options::recursive);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.directory) + " " + row.start);
        for (const auto& e : fs::directory_iterator(storage_.dir())) {
            fs::remove_all(e.path());
        }
        fs::copy(saved, storage_.dir(), fs::copy_options::recursive);
        write_file("kesto_db.state", row.start);
        const bool creation = row.start[0] == 'n';
        {
            SyncIo io(dbe_io_posix());
            io.failing = row.directory;
            dbe_io_install(&io);
            orvel_testing::MessageCapture capture;
            int created = 0;
            kesto_db_init(&created);
            dbe_io_install(nullptr);
            EXPECT_NE(capture.text().find(row.message), std::string::npos) << capture.text();
            EXPECT_EQ(ViewStorage::state_bytes(), row.state);
            EXPECT_TRUE(fs::exists("db"));
            EXPECT_EQ(dump_files_exist(), !creation);
            kxa_db_close_db();
            kxa_db_state_file_close();
        }
        const std::vector<std::string> also =
            creation ? std::vector<std::string>{KXA_CR_FILE} : std::vector<std::string>{};
        const std::map<std::string, ino_t> first = inodes(also);
        // Held open, the first try's files keep their numbers from new ones.
        std::vector<int> held;
        for (const auto& [path, ino] : first) {
            held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        }
        SyncIo io(dbe_io_posix());
        std::map<std::string, ino_t> at_sync;
        io.before_sync = [&](const std::string& path) {
            if ((path == "." || path == "db" || path == ".s") && ViewStorage::state_bytes()[0] == row.before) {
                at_sync = inodes(also);
            }
        };
        dbe_io_install(&io);
        int created = 0;
        EXPECT_EQ(kesto_db_init(&created), 0);
        dbe_io_install(nullptr);
        // Made (or loaded), and written to since.
        EXPECT_EQ(ViewStorage::state_bytes(), "m\n");
        for (const auto& [path, ino] : first) {
            const auto now = at_sync.find(path);
            if (now == at_sync.end()) {
                ADD_FAILURE() << path << " is not there at the last directory sync before the letter";
            } else {
                EXPECT_NE(now->second, ino) << path << " is the failed try's";
            }
        }
        for (int fd : held) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        kxa_db_close_db();
        kxa_db_state_file_close();
    }
}

// After a failed directory sync the kernel may lose the names made in the
// directory since its last good sync, and a later sync returns 0 without
// them: only a name made again reaches the disk. So a dump run again after
// one whose storage could not be synced makes its parts anew before the sync
// that 'd' relies on, rather than writing into the names the lost try made.
TEST_F(KxaDbReload, ADumpAfterAFailedStorageSyncMakesItsPartsAnew) {
    make_database();
    kxa_db_state_file_close();
    write_file("kesto_db.state", "m\n");
    {
        SyncIo io(dbe_io_posix());
        io.failing = ".";
        dbe_io_install(&io);
        orvel_testing::MessageCapture capture;
        int created = 0;
        kesto_db_init(&created);
        dbe_io_install(nullptr);
    }
    kxa_db_close_db();
    kxa_db_state_file_close();
    ASSERT_EQ(ViewStorage::state_bytes(), "r\n");
    // A part of an earlier, larger dump is made anew or goes too.
    write_file(kxa_dump_part_name(1), "left by an earlier dump\n");
    struct stat first {};
    ASSERT_EQ(::stat(KXA_DUMP_FILE, &first), 0);
    // Held open, the first part's inode cannot be reused for a part made anew.
    const int held = ::open(KXA_DUMP_FILE, O_RDONLY);
    ASSERT_GE(held, 0);

    SyncIo io(dbe_io_posix());
    std::vector<ino_t> synced;  // the first part's inode at each sync of the storage before 'd'
    bool stale_part = false;
    io.before_sync = [&](const std::string& path) {
        struct stat st {};
        if (path != "." || ViewStorage::state_bytes() != "r\n" || ::stat(KXA_DUMP_FILE, &st) != 0) return;
        synced.push_back(st.st_ino);
        stale_part = stale_part || read_file(kxa_dump_part_name(1)) == "left by an earlier dump\n";
    };
    dbe_io_install(&io);
    int created = 0;
    EXPECT_EQ(kesto_db_init(&created), 0);
    dbe_io_install(nullptr);
    ASSERT_FALSE(synced.empty());
    EXPECT_NE(synced.back(), first.st_ino);
    EXPECT_FALSE(stale_part);
    ::close(held);
    kxa_db_close_db();
    kxa_db_state_file_close();
}

TEST_F(KxaDbReload, ReformatOfACleanDatabase) {
    make_database();
    EXPECT_EQ(kesto_db_rebuild(0), 1013);
    ASSERT_EQ(kesto_db_rebuild(1), 0);
    EXPECT_EQ(census_by_oid(), after_reload(census_));
    EXPECT_EQ(ViewStorage::state_bytes(), "i\n");
    EXPECT_FALSE(fs::exists("db.dumped"));
}

// A commit that fails: the writes of the load are not in the database, so the
// load fails and keeps the letter and the dump files for the next start.
TEST_F(KxaDbReload, AFailedCommitFailsTheLoadAndKeepsTheDump) {
    make_database();
    char dumped[1024] = {};
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    {
        kxadb_testing::FailingCommit failing;
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kxa_db_load_db(), 1008);
        EXPECT_EQ(failing.fired(), 1);
        EXPECT_NE(capture.text().find("D_TREND"), std::string::npos) << capture.text();
        EXPECT_EQ(ViewStorage::state_bytes(), "d\n");
        EXPECT_TRUE(dump_files_exist());
        kxa_db_close_db();
    }
    // The next load has what it needs.
    ASSERT_EQ(kxa_db_state_file_open(), 0);
    ASSERT_EQ(kxa_db_load_db(), 0);
    EXPECT_EQ(census_by_oid(), after_reload(census_));
}

void throw_at_record(const char* point) {
    if (std::string(point) == "reload.record") {
        throw std::bad_alloc();
    }
}

// An allocation failure in the middle of a load abandons its transaction:
// the dump stays for the next load, which finds the lock free and the
// transaction state reset.
TEST_F(KxaDbReload, ALoadThatThrowsAbandonsItsTransaction) {
    make_database();
    char dumped[1024] = {};
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    dbe_crash_install(throw_at_record);
    EXPECT_THROW(kxa_db_load_db(), std::bad_alloc);
    dbe_crash_install(nullptr);
    ASSERT_EQ(kxa_db_g.trans_state, DB_TRANS_NULL);
    EXPECT_EQ(pfm_inhibit_count(), 0);
    EXPECT_EQ(ViewStorage::state_bytes(), "d\n");
    EXPECT_TRUE(dump_files_exist());
    ASSERT_EQ(kxa_db_load_db(), 0);
    EXPECT_EQ(census_by_oid(), after_reload(census_));
}

TEST_F(KxaDbReload, StandAloneDumpAndLoad) {
    make_database();
    // The database is of the current schema: nothing to do without force.
    EXPECT_EQ(kesto_db_dump(0), 1013);
    orvel_testing::MessageCapture capture;
    ASSERT_EQ(kesto_db_dump(1), 0);
    EXPECT_NE(capture.text().find("DB renamed to db.dumped"), std::string::npos) << capture.text();
    EXPECT_EQ(kesto_db_dump(1), 1067);
    ASSERT_EQ(kesto_db_load(0), 0);
    EXPECT_NE(capture.text().find("Load succeeded for DB"), std::string::npos);
    EXPECT_EQ(kesto_db_load(0), 1052);
    EXPECT_EQ(census_by_oid(), after_reload(census_));
}

// --- A dump tool that fails -------------------------------------------------

// A product home of the test's own whose server directory holds the
// dictionary and a dump tool made of the script body.
class KxaDbFailingTool : public KxaDbReload {
protected:
    void use_tool(const std::string& body) {
        home_ = storage_.dir() + "/../home";
        fs::create_directories(home_ + "/bin");
        for (const char* sub : {"cache", "log", "config"}) {
            fs::create_directories(home_ + "/var/" + sub);
        }
        const std::string bin = kxa_dump_testing::build_bin_dir();
        for (const char* leaf : {"kesto_db.dbd", "kesto_db_schema_version"}) {
            fs::copy_file(bin + "/" + leaf, home_ + "/bin/" + leaf);
        }
        const std::string tool = home_ + "/bin/kesto_dumper_1";
        write_file(tool, "#!/bin/sh\n" + body + "\n");
        fs::permissions(tool, fs::perms::owner_all);
        ASSERT_TRUE(product_dirs_.set_home(home_));
    }

    std::string home_;
};

struct ToolRow {
    const char* body;
    int status;
};

TEST_F(KxaDbFailingTool, ExitThreeLeavesTheDatabaseUntouched) {
    use_tool("exit 3");
    make_database();
    kxa_db_state_file_close();
    write_file("kesto_db.state", "m\n");
    const std::string before = read_file("db/kesto_db.d00");
    orvel_testing::MessageCapture capture;
    int created = 0;
    kesto_db_init(&created);
    EXPECT_NE(capture.text().find("kesto_dumper_1 exited with status 3"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("Recovery failed"), std::string::npos);
    EXPECT_EQ(ViewStorage::state_bytes(), "r\n");
    EXPECT_TRUE(fs::exists("db"));
    EXPECT_FALSE(fs::exists("db.dumped"));
    EXPECT_EQ(read_file("db/kesto_db.d00"), before);
    EXPECT_NE(kxa_db_trans_start(0), 0);
}

TEST_F(KxaDbFailingTool, AKilledToolIsAFailedDump) {
    use_tool("kill -9 $$");
    make_database();
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_rebuild(1), 1008);
    EXPECT_NE(capture.text().find("kesto_dumper_1 exited with status 137"), std::string::npos) << capture.text();
    EXPECT_EQ(ViewStorage::state_bytes(), "i\n");
    EXPECT_TRUE(fs::exists("db"));
    EXPECT_FALSE(fs::exists("db.dumped"));
}

// --- The loader on dumps written by hand -----------------------------------

constexpr char kVob[] = "00000384.00000000.0000.00:00:00:00:00:5a";
constexpr char kNull[] = "00000000.00000000.0000.00:00:00:00:00:00";
constexpr char kDir[] = "00000065.00000000.0000.00:00:00:00:00:5a";
constexpr char kObj[] = "00000066.00000000.0000.00:00:00:00:00:5a";
const std::string kTimes = " 3e8 1 7d0 2 bb8 3 fa0 4";

std::string vob_line() { return std::string("Vob ") + kVob + " 6:host:/ 0 0\n"; }
std::string inode_line(const std::string& oid, const char* kind, const char* ftype, const char* mode,
                       const char* size = "0") {
    return std::string("Inode ") + kVob + " " + oid + " " + kind + " " + ftype + " " + mode + " SID:0. SID:0. " + size +
           kTimes + " 0:\n";
}

struct LoadRow {
    const char* name;
    std::string dump;  // part 0
    tbs_status_t status;
    std::vector<std::string> said;  // texts of the messages
    bool files_kept;
};

TEST_F(KxaDbReload, MalformedAndSkippedLines) {
    kxadb_testing::start_db();
    ASSERT_EQ(kxa_db_close_db(), 0);
    ASSERT_EQ(kxa_db_state_file_open(), 0);
    const std::string huge_count = std::string("Cr 1 3:abc ffffffff ") + kVob + " " + kObj + "\nEof\n";
    const std::vector<LoadRow> rows = {
        {"no keyword", header() + "Bogus 1\n", 1008, {"Unable to decode record at line 2"}, true},
        {"keyword in another case", header() + "vob x\n", 1008, {"Unable to decode record at line 2"}, true},
        {"missing field",
         header() + std::string("Vob ") + kVob + " 6:host:/ 0\n",
         1008,
         {"Unable to decode record at line 2"},
         true},
        {"bad uuid", header() + "Vob 0000zz 6:host:/ 0 0\nEof\n", 1008, {"Unable to decode record at line 2"}, true},
        {"text at its bound",
         header() + std::string("Vob ") + kVob + " 1024:" + std::string(1024, 'h') + " 0 0\n",
         1008,
         {"Unable to decode record at line 2"},
         true},
        {"text shorter than counted",
         header() + std::string("Vob ") + kVob + " 40:host:/",
         1008,
         {"Unable to decode record at line 2"},
         true},
        {"number wider than 32 bits",
         header() + vob_line() + inode_line(kObj, "15", "1", "1a4ffffffff"),
         1008,
         {"Unable to decode record at line 3"},
         true},
        {"configuration record longer than the file",
         header() + "Cr 1 99999999:abc 0 0 0\nEof\n",
         1008,
         {"Unable to decode record at line 2"},
         true},
        {"count beyond the fields", header() + huge_count, 1008, {"Unable to decode record at line 2"}, true},
        {"name at its bound",
         header() + vob_line() + inode_line(kDir, "13", "2", "1ed") + "Name " + kVob + " " + kDir +
             " 256:" + std::string(256, 'n') + " " + kNull + " 0 0 0 " + kNull + " " + kNull + "\nEof\n",
         1008,
         {"Unable to decode record at line 4"},
         true},
        {"identity too long",
         header() + vob_line() + std::string("Inode ") + kVob + " " + kObj + " 15 1 1a4 SID:3." + std::string(70, '1') +
             " SID:0. 0" + kTimes + " 0:\nEof\n",
         1008,
         {"Unable to decode record at line 3"},
         true},
        {"part number of another part",
         header(1) + "Eof\n",
         1008,
         {"Load file number mismatch, expecting 0:", "Unable to decode record at line 1"},
         true},
        {"scope word beyond 16 bits",
         header() + "Lr-Scope " + kObj + " 1 0 10000 0 1:a\nEof\n",
         1008,
         {"Unable to decode record at line 2"},
         true},
        {"no Eof and no next part",
         header() + vob_line(),
         1008,
         {"Unable to open file \"kesto_db.dump_file.1\""},
         true},
        {"the null VOB", header() + "Vob " + kNull + " 1:: 0 0\nEof\n", 0, {"Unable to load vob record"}, true},
        {"an unknown kind",
         header() + vob_line() + inode_line(kObj, "63", "1", "1a4") + "Eof\n",
         0,
         {"Invalid mtype 99", "Unable to load inode"},
         true},
        {"a mode with other bits",
         header() + vob_line() + inode_line(kObj, "15", "1", "11a4") + "Eof\n",
         0,
         {"Invalid mode", "Unable to load inode"},
         true},
        {"a kind 19 of mode 0xFFFFFFFF",
         header() + vob_line() + inode_line(kObj, "13", "2", "ffffffff") + "Eof\n",
         0,
         {"Invalid mode", "Unable to load inode"},
         true},
        {"a directory of the wrong file type",
         header() + vob_line() + inode_line(kObj, "2", "1", "1ed") + "Eof\n",
         0,
         {"Invalid ftype 1"},
         true},
        {"an inode of an unknown VOB",
         header() + inode_line(kObj, "15", "1", "1a4") + "Eof\n",
         0,
         {"Unable to find vob"},
         true},
        {"a name in an unknown directory",
         header() + "Name " + kVob + " " + kDir + " 1:a " + kNull + " 0 0 0 " + kNull + " " + kNull + "\nEof\n",
         0,
         {"Dir not found"},
         true},
        {"a clean load", header() + vob_line() + inode_line(kObj, "15", "1", "1a4") + "Eof\n", 0, {}, false},
    };
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all("db");
        write_file(KXA_DUMP_FILE, row.dump);
        ASSERT_EQ(kxa_db_state_change(KXA_DB_STATE_DUMPED), 0);
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kxa_db_load_db(), row.status);
        for (const std::string& text : row.said) {
            EXPECT_NE(capture.text().find(text), std::string::npos) << text << " in " << capture.text();
        }
        EXPECT_EQ(dump_files_exist(), row.files_kept);
        EXPECT_EQ(ViewStorage::state_bytes(), row.status == 0 ? "i\n" : "d\n");
        kxa_db_close_db();
        ASSERT_EQ(kxa_db_state_file_open(), 0);
    }
}

TEST_F(KxaDbReload, WhatTheLoaderStoresOfAnInode) {
    kxadb_testing::start_db();
    ASSERT_EQ(kxa_db_close_db(), 0);
    ASSERT_EQ(kxa_db_state_file_open(), 0);
    write_file(KXA_DUMP_FILE, header() + vob_line() + inode_line(kDir, "13", "2", "1ed", "5") +
                                  inode_line(kObj, "15", "1", "9ed", "123456789") + "Setwork 1 " + std::string(kNull) +
                                  "\nEof\n");
    ASSERT_EQ(kxa_db_load_db(), 0);
    ASSERT_EQ(kxa_vns_testing::in_read([] {
                  uint32_t vob = 0, dir = 0, file = 0;
                  const tbs_uuid_t uuid = [] {
                      tbs_uuid_t u{};
                      tbs_str_to_uuid(kVob, &u);
                      return u;
                  }();
                  tbs_oid_t dir_oid{}, file_oid{};
                  tbs_str_to_oid(kDir, &dir_oid);
                  tbs_str_to_oid(kObj, &file_oid);
                  EXPECT_EQ(kxa_db_vob_lookup(&uuid, &vob), 0);
                  EXPECT_EQ(kxa_db_inode_lookup(vob, &dir_oid, &dir), 0);
                  EXPECT_EQ(kxa_db_inode_lookup(vob, &file_oid, &file), 0);
                  tbs_fstat_db_s f{};
                  EXPECT_EQ(kxa_db_inode_read(dir, nullptr, nullptr, &f, nullptr, nullptr), 0);
                  EXPECT_EQ(f.size, 89);
                  EXPECT_EQ(f.nlink, 1u);
                  EXPECT_EQ(kxa_db_inode_read(file, nullptr, nullptr, &f, nullptr, nullptr), 0);
                  EXPECT_EQ(f.mode, 0755u);
                  EXPECT_EQ(f.size, 0x123456789LL);
                  // The set-work record made the null VOB with its flag.
                  uint32_t unknown = 0;
                  char text[64];
                  EXPECT_EQ(kxa_db_vob_read(&TBS_UUID_NULL, sizeof text, text, &unknown), 0);
                  EXPECT_STREQ(text, "Unknown:created_by_reformat");
                  return tbs_status_t(0);
              }),
              0);
}

// --- Restarts after a process killed at a point ----------------------------

struct CrashRow {
    const char* point;  // a crash point of the engine or the reload
    int occurrence;     // which time it is reached (0: the middle one)
};

// The outcome of a start in a child: 0 all committed data is there, 1 the
// start reported the failed recovery and left the database closed, 2 other.
enum { RESTORED = 0, CLOSED = 1, OTHER = 2 };

class KxaDbReloadCrash : public KxaDbReload {
protected:
    // The database, modified as a crash leaves it, kept aside.
    void prepare() {
        make_database();
        kxa_db_state_file_close();
        write_file("kesto_db.state", "m\n");
        saved_ = storage_.dir() + "/../saved";
        fs::remove_all(saved_);
        fs::copy(storage_.dir(), saved_, fs::copy_options::recursive);
    }

    void restore() {
        for (const auto& e : fs::directory_iterator(storage_.dir())) {
            fs::remove_all(e.path());
        }
        fs::copy(saved_, storage_.dir(), fs::copy_options::recursive);
    }

    // A start in a child, killed at the nth crash point (0: none); the
    // points reached, in order, when trace is given.
    int start_child(long nth, std::vector<std::string>* trace) {
        const std::string trace_file = storage_.dir() + "/../trace";
        fs::remove(trace_file);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("ORVEL_DBE_CRASH_AT", std::to_string(nth).c_str(), 1);
            if (trace != nullptr) {
                setenv("ORVEL_DBE_CRASH_TRACE", trace_file.c_str(), 1);
            }
            dbe_crash_setup();
            int created = 0;
            kesto_db_init(&created);
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (trace != nullptr) {
            *trace = dbe_crash_trace(trace_file);
        }
        return status;
    }

    // The start after the crash, in a child of its own: never a crash.
    // RESTORED when the census is one of those accepted (by default the
    // database as made, reloaded).
    int restart_child(std::vector<std::map<int, std::multiset<std::string>>> accepted = {}) {
        if (accepted.empty()) {
            accepted.push_back(after_reload(census_));
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            orvel_testing::MessageCapture capture;
            int created = 0;
            kesto_db_init(&created);
            if (kxa_db_trans_start(0) != 0) {
                _exit(capture.text().find("Recovery failed") != std::string::npos ? CLOSED : OTHER);
            }
            kxa_db_trans_end(0);
            const auto now = census_by_oid();
            const bool restored = std::find(accepted.begin(), accepted.end(), now) != accepted.end();
            // Nothing of the repair is left behind once it has committed.
            _exit(restored && leftovers().empty() ? RESTORED : OTHER);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "the restart ended by signal " << WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void run_table(const std::vector<CrashRow>& rows, bool closed_allowed) {
        prepare();
        std::vector<std::string> trace;
        const int clean = start_child(0, &trace);
        ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0);
        for (const CrashRow& row : rows) {
            std::vector<long> at;
            for (size_t i = 0; i < trace.size(); ++i) {
                if (trace[i] == row.point) {
                    at.push_back(long(i) + 1);
                }
            }
            SCOPED_TRACE(std::string(row.point) + " #" + std::to_string(row.occurrence));
            ASSERT_FALSE(at.empty()) << "a clean repair never reaches it; it reaches: "
                                     << ::testing::PrintToString(std::set<std::string>(trace.begin(), trace.end()));
            const long nth = row.occurrence == 0 ? at[at.size() / 2] : at[size_t(row.occurrence) - 1];
            restore();
            const int status = start_child(nth, nullptr);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            const int outcome = restart_child();
            if (closed_allowed) {
                EXPECT_TRUE(outcome == RESTORED || outcome == CLOSED) << outcome;
            } else {
                EXPECT_EQ(outcome, RESTORED);
            }
        }
    }

    std::string saved_;
};

// Points a repair passes: after the dump tool ended, after the rename, between
// the records of the load, inside its commit, after it, and around the sync.
const std::vector<CrashRow> kRepairPoints = {
    {"reload.dumped", 1}, {"reload.renamed", 1}, {"reload.record", 1}, {"reload.record", 0}, {"trend.begin", 1},
    {"commit.page", 1},   {"trend.done", 1},     {"reload.sync", 1},   {"reload.synced", 1},
};

TEST_F(KxaDbReloadCrash, EveryRestartEndsWithAllCommittedData) { run_table(kRepairPoints, false); }

// Without the log a commit writes the database pages themselves: a death
// among them leaves damage the engine cannot repair.
TEST_F(KxaDbReloadCrash, WithoutTheLogARestartReloadsOrReportsTheFailure) {
    setenv("TORVANE_ZFS_OPTIMIZATION", "1", 1);
    run_table({{"reload.dumped", 1},
               {"reload.renamed", 1},
               {"reload.record", 0},
               {"commit.page", 1},
               {"commit.page", 0},
               {"reload.sync", 1},
               {"reload.synced", 1}},
              true);
    unsetenv("TORVANE_ZFS_OPTIMIZATION");
}

// A write of the agent killed inside its commit, without the log: the next
// start repairs by a dump and a reload, with or without that write, or
// reports the failed recovery with the database closed; it never crashes.
TEST_F(KxaDbReloadCrash, AWriteKilledInsideItsCommitWithoutTheLog) {
    setenv("TORVANE_ZFS_OPTIMIZATION", "1", 1);
    make_database();
    kxa_db_state_file_close();
    saved_ = storage_.dir() + "/../saved";
    fs::copy(storage_.dir(), saved_, fs::copy_options::recursive);
    const tbs_uuid_t added = [] {
        tbs_uuid_t u{};
        tbs_str_to_uuid("00000999.00000000.0000.00:00:00:00:00:5a", &u);
        return u;
    }();
    auto write_in_child = [&](long nth, std::vector<std::string>* trace) {
        const std::string trace_file = storage_.dir() + "/../trace";
        fs::remove(trace_file);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            int created = 0;
            kesto_db_init(&created);
            setenv("ORVEL_DBE_CRASH_AT", std::to_string(nth).c_str(), 1);
            setenv("ORVEL_DBE_CRASH_TRACE", trace_file.c_str(), 1);
            dbe_crash_setup();
            uint32_t vob = 0;
            if (kxa_db_trans_start(1) == 0) {
                kxa_db_vob_create(&added, "host:/vobs/added", &vob);
                kxa_db_trans_end(1);
            }
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (trace != nullptr) {
            *trace = dbe_crash_trace(trace_file);
        }
        return status;
    };
    std::vector<std::string> trace;
    ASSERT_EQ(write_in_child(0, &trace), 0);
    auto with_added = census_;
    char text[TBS_UUID_STR_SIZE];
    with_added[DB_VOB].insert(tbs_uuid_to_str(&added, text));
    std::vector<long> pages;
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i] == "commit.page") {
            pages.push_back(long(i) + 1);
        }
    }
    ASSERT_FALSE(pages.empty());
    for (long nth : {pages.front(), pages[pages.size() / 2], pages.back()}) {
        SCOPED_TRACE("commit.page at " + std::to_string(nth));
        restore();
        const int status = write_in_child(nth, nullptr);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const int outcome = restart_child({after_reload(census_), after_reload(with_added)});
        EXPECT_TRUE(outcome == RESTORED || outcome == CLOSED) << outcome;
    }
    unsetenv("TORVANE_ZFS_OPTIMIZATION");
}

}  // namespace
