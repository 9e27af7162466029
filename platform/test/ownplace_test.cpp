// The one check of a place another local user could make first: its kind,
// its owner, its permission bits and whether it is a link, each with the
// words a refusal gives.
#include "platform/ownplace.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Builds files, directories, links and FIFOs in a temporary directory and checks which of them
// each place_rule accepts, with the error and the exact words of a refusal. The table test drives
// place_check on paths, the next one drives place_open and looks at the descriptor it returns, and
// the last one checks the peer of a socket. Cases that need a file of another user run only as
// root, since giving a file away takes that right.
class OwnPlace : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ownplace-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed removal cannot end the test
        // run.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

// One row of the table: make builds the place and returns its path; error and why are what
// place_check must then give, 0 and "" when the rule accepts it.
struct PlaceCase {
    const char* name;
    bool needs_root;
    std::function<std::string(const std::string&)> make;  // the place's path, made in the directory given
    place_rule rule;
    int error;
    const char* why;  // what the refusal says, "" for none
};

// The mode is set by chmod because mkdir's own is cut by the umask: under 022 a wanted 0770 would
// come out as 0750 and the group's write bit would be gone.
std::string make_dir(const std::string& in, mode_t mode) {
    const std::string path = in + "/d";
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
    return path;
}

// The text is written and the stream closed before chmod, so a read-only mode such as 0400 does
// not get in the way of making the file.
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
             // The target alone would pass the rule, so the link is the only reason left for a
             // refusal.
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
        // The makers use the fixed names d and f, so each row needs an empty directory; a "d" left
        // by an earlier row would stand where the next one is made.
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
    // For root the directory "/" is its own and this rule has no owner to object to, so the
    // refusal can be seen only as another user.
    if (geteuid() != 0) {
        EXPECT_EQ(place_check("/", k_place_own_dir, &why), EACCES);
        EXPECT_EQ(why, "it belongs to user id 0, not to user id " + me);
    }
}

// The open checks what it opened: a link is not followed (nor made through,
// when the open creates), a FIFO does not hold it, and the rule decides the
// rest; a file it makes is the user's own and passes.
TEST_F(OwnPlace, AnOpenTakesOnlyWhatTheRuleAllows) {
    std::string why;
    const std::string made = dir_ + "/made";
    int fd = place_open(made, O_WRONLY | O_CREAT | O_APPEND, 0600, k_place_own_file, &why);
    ASSERT_GE(fd, 0) << why;
    // Opening a FIFO without waiting takes O_NONBLOCK; the caller must still get a descriptor
    // whose later reads and writes block as usual.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "left in blocking mode";
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);

    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
    // This rule accepts any owner and mode, so the refusal can come only from the link.
    EXPECT_EQ(place_open(link, O_WRONLY | O_APPEND, 0, k_place_shared_file, &why), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(why, "it is a symbolic link");
    const std::string dangling = dir_ + "/dangling";
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(place_open(dangling, O_WRONLY | O_CREAT, 0600, k_place_shared_file, &why), -1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere")) << "made through the link";

    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An ordinary open for reading would wait here for a writer that never comes, and the test
    // would hang.
    EXPECT_EQ(place_open(fifo, O_RDONLY, 0, k_place_shared_file, &why), -1);
    EXPECT_EQ(why, "it is not a regular file");

    // Shared by design: any owner and mode; the user's own: nobody else writes.
    ASSERT_EQ(chmod(made.c_str(), 0666), 0);
    fd = place_open(made, O_WRONLY | O_APPEND, 0, k_place_shared_file, &why);
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0) close(fd);
    EXPECT_EQ(place_open(made, O_RDONLY, 0, k_place_own_file, &why), -1);
    EXPECT_EQ(why, "others may write it (mode 0666)");
    if (geteuid() == 0) {
        // The mode left at 0666 would be a reason of its own to refuse; with 0644 only the owner
        // is left to object to.
        ASSERT_EQ(chmod(made.c_str(), 0644), 0);
        ASSERT_EQ(chown(made.c_str(), 65534, 65534), 0);
        EXPECT_EQ(place_open(made, O_RDONLY, 0, k_place_trusted_file, &why), -1);
        EXPECT_EQ(why, "it belongs to user id 65534, not to user id 0");
        fd = place_open(made, O_RDONLY, 0, k_place_shared_file, &why);
        EXPECT_GE(fd, 0) << why;
        if (fd >= 0) close(fd);
    }
}

// Both ends of the pair belong to this process, so the peer is the user itself and the result is
// 0. A pipe is no socket and has no peer to ask about, so the check must fail there and say why.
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
