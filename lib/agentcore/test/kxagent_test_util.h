// Test helpers of the agent core: a temporary directory removed with what
// it holds, a home directory for the test, and small file helpers.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kxagent_testing {

using orvel_testing::TempDir;

// Points HOME at a fresh directory for as long as it lives.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string saved_;
    bool had_ = false;
};

// While it lives, no file of the process may grow past size bytes: a write
// across that size is cut short there and the next one fails with EFBIG (the
// signal the kernel sends for it is ignored meanwhile), as on a full disk.
// The test's own output is such a file too: check after it is gone.
class FileSizeLimit {
public:
    explicit FileSizeLimit(size_t size);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_ {};
    void (*handler_)(int) = nullptr;
};

void write_file(const std::string& path, const std::string& data);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Permission bits of the object (lstat); -1 when missing.
int file_mode(const std::string& path);
// Every regular file below root.
std::vector<std::string> files_below(const std::string& root);
// The text split at "\n" (a final empty part dropped).
std::vector<std::string> split_lines(const std::string& text);
// The text split at every "::".
std::vector<std::string> split_fields(const std::string& line);
// Fixes the names in the directory dir, so that nothing in it can be removed
// (as a disk that refuses it): immutable for root, else mode 0500. False
// when root cannot (a file system without the flag). TempDir undoes either.
bool freeze_names(const std::string& dir);

}  // namespace kxagent_testing
