// A fresh directory below /tmp for one test, removed with everything in it
// when it goes. Tests of every library link it: it uses the C++ and POSIX
// libraries only.
#pragma once

#include <string>

namespace orvel_testing {

class TempDir {
public:
    // Throws std::runtime_error when the directory cannot be made.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Removes a tree without following links; directories a test made
// unreadable, unwritable or immutable, and files it made immutable, go too.
void remove_tree(const std::string& path);

}  // namespace orvel_testing
