// Shared pieces of the engine's tests: a sample schema, a fixture that keeps
// the engine's files in memory (with a counting, fault-injecting layer in
// front), and capture of the engine's error and note lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbd_writer.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbengine.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace dbe_testing {

// A schema with the system record, time stamps, a unique, a duplicate, an
// optional and a compound key, a group and two sets, in two data files and
// one key file.
dbd_schema sample_schema();

// A schema of n data files, one record type in each, and one key file (the
// last file).
dbd_schema many_files_schema(int n, int page_size = 512);

// The image of a schema's dictionary (the test fails when it cannot be built).
std::vector<uint8_t> image_of(const dbd_schema& schema);

// Fixture: the engine's files in memory, the fault layer in front, and a
// fresh task state for each test.
class MemEngine : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the schema's dictionary as <dir><name>.dbd.
    void put_dictionary(const std::string& name, const dbd_schema& schema, const std::string& dir = "");
    // Writes the dictionary and opens it in mode "o"; asserts success.
    void open_sample(const std::string& name = "tdb", const dbd_schema& schema = sample_schema());

    dbe_mem_io mem_;
    dbe_fault_io io_{&mem_};

private:
    // The task's options and working directory outlive a case: each case
    // finds them as the one before it found them.
    int saved_options_ = 0;
    std::string saved_wdir_;
};

// Everything the engine writes to standard error (or output) while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    bool done_ = false;
    std::string text_;
};

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text();

private:
    bool done_ = false;
    std::string text_;
};

// The first record type of many_files_schema: R0 in m0.dat with the keyed
// long field R0_V. Create, find by key and delete one of its records.
enum : int { R0 = 10000, R0_V = 0 };
int r0_create(int32_t v);
bool r0_has(int32_t v);
int r0_remove(int32_t v);

// Fails the test for each problem the checker finds in the current database.
void expect_clean();

// Little-endian reads for checking file images.
int32_t le32(const std::vector<uint8_t>& b, size_t at);
int16_t le16(const std::vector<uint8_t>& b, size_t at);

}  // namespace dbe_testing
