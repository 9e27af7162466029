// Starting the view database from each state the storage can be in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_storage.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/kxadb/testing/kxadb_testing.h"
#include "testing/message_capture.h"

using kxadb_testing::ViewStorage;

namespace {

// What the repair by dump and reload does in a row.
enum class Rebuild {
    fails,      // the repair cannot run (no dump tool)
    loads,      // the reload leaves a clean database
    reformats,  // the reload leaves a clean database of schema 1
};

std::vector<int> rebuild_calls;

tbs_status_t rebuild_loads(int reformat) {
    rebuild_calls.push_back(reformat);
    return kxa_db_state_change(KXA_DB_STATE_CLEAN);
}

tbs_status_t rebuild_reformats(int reformat) {
    rebuild_calls.push_back(reformat);
    kxadb_testing::write_file("db/kesto_db_schema_version", "1\n");
    return kxa_db_state_change(KXA_DB_STATE_CLEAN);
}

// As the rebuild answers while the dump tool and the loader are missing.
tbs_status_t rebuild_fails(int reformat) {
    rebuild_calls.push_back(reformat);
    return 1008;
}

struct Row {
    const char* name;
    bool database;       // a database was made before
    const char* state;   // kesto_db.state's bytes; null: no file
    bool marker;         // .new_db present
    const char* schema;  // db/kesto_db_schema_version; null: as made
    Rebuild rebuild;
    // kesto_db_init: the start steps, then a read transaction whose start's
    // status it gives (a start that leaves the database closed fails there).
    tbs_status_t status;
    const char* state_after;  // "<none>": no file
    bool open;
    int created;
    std::vector<int> rebuilds;
    std::vector<std::string> messages;
    tbs_status_t read_trans;  // a read transaction afterwards
};

class KxaDbStart : public ::testing::Test {
protected:
    ViewStorage storage_;
};

// A start that opens the database lets go of what unfinished builds held,
// in a write transaction: it is modified afterwards.
TEST_F(KxaDbStart, StateTable) {
    const std::string home = storage_.dir();
    const Row rows[] = {
        {"new storage", false, nullptr, false, nullptr, Rebuild::fails, 0, "m\n", true, 1, {}, {"Db initialized"}, 0},
        {"empty state", false, "", false, nullptr, Rebuild::fails, 1008, "", false, 0, {}, {}, 1008},
        {"empty state, marker", false, "", true, nullptr, Rebuild::fails, 0, "m\n", true, 1, {}, {"Db initialized"}, 0},
        {"crash while creating", true, "n\n", false, nullptr, Rebuild::fails, 0, "m\n", true, 1, {}, {}, 0},
        {"clean", true, "i\n", false, nullptr, Rebuild::fails, 0, "m\n", true, 0, {}, {"Db initialized"}, 0},
        {"modified, repair fails",
         true,
         "m\n",
         false,
         nullptr,
         Rebuild::fails,
         1008,
         "r\n",
         false,
         0,
         {0},
         {"Recovery needed for DB " + home, "Recovery failed for DB " + home},
         1008},
        {"modified, repaired",
         true,
         "m\n",
         false,
         nullptr,
         Rebuild::loads,
         0,
         "m\n",
         true,
         0,
         {0},
         {"Recovery needed for DB", "Recovery succeeded for DB " + home, "Db initialized"},
         0},
        {"recovery needed, fails",
         true,
         "r\n",
         false,
         nullptr,
         Rebuild::fails,
         1008,
         "r\n",
         false,
         0,
         {0},
         {"Recovery failed"},
         1008},
        // A dump that was not loaded is loaded at start.
        {"dumped, load fails",
         true,
         "d\n",
         false,
         nullptr,
         Rebuild::fails,
         1023,
         "d\n",
         false,
         0,
         {0},
         {"Recovery failed"},
         1023},
        {"dumped, loaded",
         true,
         "d\n",
         false,
         nullptr,
         Rebuild::loads,
         0,
         "m\n",
         true,
         0,
         {0},
         {"Recovery succeeded"},
         0},
        {"schema 2, reformat fails",
         true,
         "i\n",
         false,
         "2\n",
         Rebuild::fails,
         1023,
         "i\n",
         false,
         0,
         {1},
         {"Wrong DB schema version 2, should be 1", "Reformatting view DB " + home,
          "Reformat failed for view DB " + home},
         1023},
        {"schema 2, reformatted",
         true,
         "i\n",
         false,
         "2\n",
         Rebuild::reformats,
         0,
         "m\n",
         true,
         0,
         {1},
         {"Reformatting view DB", "Db initialized"},
         0},
        // The schema does not change by a repair: no second rebuild.
        {"modified, schema 2",
         true,
         "m\n",
         false,
         "2\n",
         Rebuild::loads,
         1023,
         "i\n",
         false,
         0,
         {0},
         {"Recovery succeeded", "Wrong DB schema version 2", "Db initialized"},
         1023},
        {"unknown letter",
         true,
         "x\n",
         false,
         nullptr,
         Rebuild::fails,
         1008,
         "x\n",
         false,
         0,
         {},
         {"Unexpected DB state 'x'"},
         1008},
        {"letter above 127", true, "\xe9\n", false, nullptr, Rebuild::fails, 1008, "\xe9\n", false, 0, {}, {}, 1008},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = home + "/row" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        kxa_db_set_view_home(home.c_str());
        ASSERT_EQ(kesto_storage_init(), 0);
        if (row.database) {
            int created = 0;
            ASSERT_EQ(kesto_db_init(&created), 0);
            ASSERT_EQ(created, 1);
            ASSERT_EQ(kxa_db_close_db(), 0);
        }
        if (row.state != nullptr) {
            kxadb_testing::write_file("kesto_db.state", row.state);
        }
        if (row.marker) {
            kxadb_testing::write_file(".new_db", "");
        }
        if (row.schema != nullptr) {
            kxadb_testing::write_file("db/kesto_db_schema_version", row.schema);
        }
        rebuild_calls.clear();
        kesto_db_set_rebuild_for_test(row.rebuild == Rebuild::loads       ? rebuild_loads
                                      : row.rebuild == Rebuild::reformats ? rebuild_reformats
                                                                          : rebuild_fails);

        orvel_testing::MessageCapture capture;
        int created = -1;
        EXPECT_EQ(kesto_db_init(&created), row.status);
        EXPECT_EQ(created, row.created);
        EXPECT_EQ(ViewStorage::state_bytes(), row.state_after);
        EXPECT_EQ(kxa_db_is_open(), row.open);
        EXPECT_EQ(rebuild_calls, row.rebuilds);
        EXPECT_FALSE(kxadb_testing::exists(".new_db"));
        const std::string text = capture.text();
        size_t at = 0;
        for (const std::string& m : row.messages) {
            const size_t found = text.find(m, at);
            EXPECT_NE(found, std::string::npos) << "\"" << m << "\" in order in:\n" << text;
            at = found == std::string::npos ? at : found;
        }
        const tbs_status_t read = kxa_db_trans_start(0);
        EXPECT_EQ(read, row.read_trans);
        if (read == 0) {
            kxa_db_trans_end(0);
        }
        kxa_db_close_db();
        kxa_db_state_file_close();
    }
    kesto_db_set_rebuild_for_test(nullptr);
}

// A database that needs recovery: a repair and a reformat both begin with
// the dump, whose tool the test's product home does not have. The rebuild
// goes by the letter its start read, set here: without one it would be what
// an earlier test of the process left.
TEST_F(KxaDbStart, RebuildWithoutTheDumpToolFails) {
    kxadb_testing::start_db();
    ASSERT_EQ(kxa_db_state_change(KXA_DB_STATE_RECOVER), 0);
    for (int reformat : {0, 1}) {
        SCOPED_TRACE(reformat);
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kesto_db_rebuild(reformat), 1008);
        EXPECT_NE(capture.text().find("kesto_dumper_1 exited with status"), std::string::npos) << capture.text();
        EXPECT_EQ(ViewStorage::state_bytes(), "r\n");
    }
}

TEST_F(KxaDbStart, StateFileThatCannotBeOpened) {
    ASSERT_EQ(mkdir("kesto_db.state", 0700), 0);
    orvel_testing::MessageCapture capture;
    int created = 0;
    EXPECT_EQ(kesto_db_init(&created), 1008);
    EXPECT_NE(capture.text().find("Unable to open file \"kesto_db.state\""), std::string::npos) << capture.text();
    EXPECT_EQ(kxa_db_trans_start(0), 1008);
}

TEST_F(KxaDbStart, ResetClosesAndStartsAgain) {
    kxadb_testing::start_db();
    EXPECT_EQ(kesto_db_reset(), 0);
    // The close synced the new database; the start let go of what
    // unfinished builds held, a write.
    EXPECT_EQ(ViewStorage::state_bytes(), "m\n");
    EXPECT_TRUE(kxa_db_is_open());
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_close(), 0);
    EXPECT_NE(capture.text().find("Db closed"), std::string::npos);
    EXPECT_FALSE(kxa_db_is_open());
    // Closed: the state file stays open and transactions fail.
    EXPECT_EQ(kxa_db_trans_start(1), 1008);
    int64_t mtime = 0;
    EXPECT_EQ(kxa_db_get_mtime(&mtime), 0);
    EXPECT_GT(mtime, 1000000000);
}

TEST_F(KxaDbStart, OpenAgainOnlyOpensTheConfigRecordFile) {
    kxadb_testing::start_db();
    EXPECT_EQ(kxa_db_open_db(0, KXA_DB_PAGES), 0);
    int version = 0;
    EXPECT_EQ(kxa_db_read_schema(&version), 0);
    EXPECT_EQ(version, 1);
    // Quiet: a wrong schema gives 1023 without its message.
    ASSERT_EQ(kxa_db_close_db(), 0);
    kxadb_testing::write_file("db/kesto_db_schema_version", "7\n");
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kxa_db_open_db(1, KXA_DB_PAGES), 1023);
    EXPECT_EQ(capture.text().find("Wrong DB schema"), std::string::npos);
    kxadb_testing::write_file("db/kesto_db_schema_version", "junk\n");
    EXPECT_EQ(kxa_db_read_schema(&version), 1001);
    // Version 1 once cut to 32 bits: no version at all.
    kxadb_testing::write_file("db/kesto_db_schema_version", "4294967297\n");
    EXPECT_EQ(kxa_db_read_schema(&version), 1001);
    unlink("db/kesto_db_schema_version");
    EXPECT_EQ(kxa_db_read_schema(&version), 1052);
}

// The making of an empty database closes the engine and opens it again: a
// reopen that fails leaves the database closed, its task too, and the next
// open starts afresh.
TEST_F(KxaDbStart, AFailedReopenInTheMakingLeavesTheDatabaseClosed) {
    ASSERT_EQ(kesto_storage_init(), 0);
    ASSERT_EQ(kxa_db_state_file_open(), 0);
    ASSERT_EQ(kxa_db_state_change(KXA_DB_STATE_MODIFIED), 0);
    ASSERT_EQ(kxa_db_init_schema(), 0);
    ASSERT_EQ(kxa_db_open_db(0, KXA_DB_PAGES), 0);
    dbe_fault_io faults(dbe_io_posix());
    dbe_io_install(&faults);
    faults.fail(dbe_fault_io::OPEN, EMFILE, 1, "kesto_db.dbd");
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kxa_db_init_db(), 1008);
    dbe_io_install(nullptr);
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_NE(capture.text().find("D_OPEN"), std::string::npos) << capture.text();
    ASSERT_FALSE(kxa_db_is_open());
    EXPECT_EQ(kxa_db_trans_start(0), 1008);
    ASSERT_EQ(kxa_db_open_db(0, KXA_DB_PAGES), 0);
    EXPECT_EQ(kxa_db_init_db(), 0);
    EXPECT_EQ(kxa_db_trans_start(1), 0);
    EXPECT_EQ(kxa_db_trans_end(1), 0);
}

// Page counts from the environment: what the engine is given is not
// visible, but every value opens.
TEST_F(KxaDbStart, CacheSizeFromTheEnvironment) {
    kxadb_testing::start_db();
    for (const char* value : {"10", "40000", "abc", "4294967297"}) {
        ASSERT_EQ(kxa_db_close_db(), 0);
        setenv("TORV_VIEW_CACHE_SIZE_EV", value, 1);
        EXPECT_EQ(kxa_db_open_db(0, KXA_DB_PAGES), 0) << value;
    }
    unsetenv("TORV_VIEW_CACHE_SIZE_EV");
}

}  // namespace
