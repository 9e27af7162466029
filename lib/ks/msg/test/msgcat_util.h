// Test helper: writes message catalog files in the "*riviro*" format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace msgcat_testing {

struct catalog_msg {
    int32_t number;
    std::string text;
    bool deleted = false;
};

struct catalog_set {
    int32_t number;
    std::vector<catalog_msg> msgs;
    bool deleted = false;
};

// Where build_catalog put each set's parts, for tests that damage them.
struct catalog_layout {
    std::vector<int64_t> set_record;   // offset of each set's 48-byte record
    std::vector<int64_t> msg_records;  // offset of each set's first message record
    std::vector<int64_t> text_area;    // offset of each set's text area
};

// The header (version 1 unless told, live set count), the set records chained
// in the order given, then each set's message records and text area.
std::string build_catalog(const std::vector<catalog_set>& sets, catalog_layout* layout = nullptr, int32_t version = 1);

void put_le32(std::string& bytes, int64_t offset, int32_t value);
void put_le64(std::string& bytes, int64_t offset, int64_t value);
void write_file(const std::string& path, const std::string& bytes);

using temp_dir = orvel_testing::TempDir;

}  // namespace msgcat_testing
