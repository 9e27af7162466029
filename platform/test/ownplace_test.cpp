// The one check of a place another local user could make first: its kind,
// its owner, its permission bits and whether it is a link, each with the
// words a refusal gives.
#include "platform/ownplace.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

class OwnPlace : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ownplace-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

struct PlaceCase {
    const char* name;
    bool needs_root;
    std::function<std::string(const std::string&)> make;  // the place's path, made in the directory given
    place_rule rule;
    int error;
    const char* why;  // what the refusal says, "" for none
};

std::string make_dir(const std::string& in, mode_t mode) {
    const std::string path = in + "/d";
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
    return path;
}

std::string make_file(const std::string& in, mode_t mode) {
    const std::string path = in + "/f";
    std::ofstream(path) << "x";
    chmod(path.c_str(), mode);
    return path;
}

TEST_F(OwnPlace, EachRuleTakesTheUsersOwnAndRefusesWhatOthersCouldChange) {
    const std::string me = std::to_string(geteuid());
    const PlaceCase cases[] = {
        {"a private directory", false, [](const std::string& d) { return make_dir(d, 0700); }, k_place_private_dir, 0,
         ""},
        {"a directory others may enter", false, [](const std::string& d) { return make_dir(d, 0711); },
         k_place_private_dir, EACCES, "others may enter it (mode 0711)"},
        {"a directory others may read, for a rule that allows it", false,
         [](const std::string& d) { return make_dir(d, 0755); }, k_place_own_dir, 0, ""},
        {"a directory the group may write", false, [](const std::string& d) { return make_dir(d, 0770); },
         k_place_own_dir, EACCES, "others may write it (mode 0770)"},
        {"a sticky directory everyone may write", false, [](const std::string& d) { return make_dir(d, 01777); },
         k_place_trusted_dir, EACCES, "others may write it (mode 1777)"},
        {"a link to a directory of the user's", false,
         [](const std::string& d) {
             const std::string target = make_dir(d, 0700);
             symlink(target.c_str(), (d + "/link").c_str());
             return d + "/link";
         },
         k_place_own_dir, EACCES, "it is a symbolic link"},
        {"a file where a directory belongs", false, [](const std::string& d) { return make_file(d, 0600); },
         k_place_own_dir, EACCES, "it is not a directory"},
        {"a directory where a file belongs", false, [](const std::string& d) { return make_dir(d, 0700); },
         k_place_own_file, EACCES, "it is not a regular file"},
        {"a read-only file of the user's", false, [](const std::string& d) { return make_file(d, 0400); },
         k_place_own_file, 0, ""},
        {"a file others may write", false, [](const std::string& d) { return make_file(d, 0602); }, k_place_own_file,
         EACCES, "others may write it (mode 0602)"},
        {"nothing", false, [](const std::string& d) { return d + "/none"; }, k_place_own_dir, ENOENT,
         "No such file or directory"},
        {"another user's directory", true,
         [](const std::string& d) {
             const std::string path = make_dir(d, 0700);
             chown(path.c_str(), 65534, 65534);
             return path;
         },
         k_place_trusted_dir, EACCES, "it belongs to user id 65534, not to user id 0"},
    };
    for (const PlaceCase& c : cases) {
        if (c.needs_root && geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        const std::string path = c.make(dir_);
        std::string why;
        EXPECT_EQ(place_check(path, c.rule, &why), c.error);
        EXPECT_EQ(why, c.why);
    }
    // Root's own directory counts where the rule allows it, and only there.
    std::string why;
    EXPECT_EQ(place_check("/", k_place_trusted_dir, &why), 0) << why;
    if (geteuid() != 0) {
        EXPECT_EQ(place_check("/", k_place_own_dir, &why), EACCES);
        EXPECT_EQ(why, "it belongs to user id 0, not to user id " + me);
    }
}

TEST(OwnPlacePeer, APeerOfTheUsersOwnIsTaken) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(place_check_peer(pair[0]), 0);
    close(pair[0]);
    close(pair[1]);
    int not_a_socket[2];
    ASSERT_EQ(pipe(not_a_socket), 0);
    std::string why;
    EXPECT_NE(place_check_peer(not_a_socket[0], &why), 0);
    EXPECT_NE(why, "");
    close(not_a_socket[0]);
    close(not_a_socket[1]);
}

}  // namespace
