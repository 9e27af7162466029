// Test set-up of the view database: a view storage of the test's own (with
// its registry and host data, and a group of the test user as the product
// group) made the working directory, a clock for the event loop that the
// test moves, and readings of the database from outside.
#pragma once

#include <sys/time.h>

#include <map>
#include <memory>
#include <string>

#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/ks/sec/test/server_id_nt_util.h"
#include "lib/kxadb/kxa_db.h"

namespace kxadb_testing {

using kxagent_testing::exists;
using kxagent_testing::read_file;
using kxagent_testing::write_file;

// The name of the test user's primary group.
std::string my_group();

class ViewStorage {
public:
    ViewStorage();
    ~ViewStorage();
    ViewStorage(const ViewStorage&) = delete;
    ViewStorage& operator=(const ViewStorage&) = delete;

    const std::string& dir() const { return env_.dir(); }
    // The bytes of kesto_db.state; "<none>" when it does not exist.
    static std::string state_bytes();

private:
    storage_testing::StorageEnv env_;
    std::string saved_cwd_;
};

// kesto_storage_init and kesto_db_init on the storage; asserts both succeed.
void start_db(int* created = nullptr);
// Closes the open database and opens it again with a cache of that many
// pages as a start does, the state file first, so that its next reads reach
// the files and its writes can commit; asserts each step succeeds.
void reopen_db(int pages = KXA_DB_PAGES);
// Records of each type in the open database (a read transaction of its own).
std::map<int, long> census();

// While it lives, the next commit of the view database fails: its first
// write to the overflow log fails with ENOSPC (a full disk), once.
class FailingCommit {
public:
    FailingCommit();
    ~FailingCommit();
    FailingCommit(const FailingCommit&) = delete;
    FailingCommit& operator=(const FailingCommit&) = delete;
    // 1 once the commit failed.
    int fired() const { return faults_.fired(); }

private:
    dbe_fault_io faults_;
};

// The event loop's clock, set and moved by the test for as long as it lives.
class TestClock {
public:
    explicit TestClock(long start);
    ~TestClock();
    // Runs the event loop until every timer due at or before t has fired.
    void run_until(long t);
    long now() const;
};

}  // namespace kxadb_testing
