// Glob over a small tree: expansion, quoting, "..." levels, statuses, and a
// loop of links that "..." must not follow.
#include "lib/ks/sys/wild_glob.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/ks/sys/sysutl.h"
#include "lib/ks/thread/stg.h"

namespace fs = std::filesystem;

namespace {

class GlobTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wild_glob_XXXXXX";
        // mkdtemp fills in the X characters of the array. A failed assertion here makes the
        // framework skip the test body.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Missing parents are created too, so t and t/sub need no entries of their own.
        for (const char* d : {"t/sub/deep", "t/empty"}) fs::create_directories(root_ / d);
        for (const char* f :
             {"t/a.txt", "t/b.txt", "t/c d.txt", "t/q\"uote.txt", "t/sub/x.txt", "t/sub/deep/x.txt", "t/.hidden"})
            std::ofstream(root_ / f) << "x";
        // The target is relative to the link's own directory, t/sub, so the link leads back to t.
        fs::create_directory_symlink("..", root_ / "t/sub/loop");
        dir_ = (root_ / "t").string();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw, and links are removed without being followed, so the
        // loop is harmless here.
        fs::remove_all(root_, ec);
    }
    // The status, and the result with the tree's path shown as "T".
    std::pair<int, std::string> glob(const std::string& text, bool single = false) {
        char* out = nullptr;
        int status =
            single ? wild_glob_single(text.c_str(), dir_.c_str(), &out) : wild_glob(text.c_str(), dir_.c_str(), &out);
        // Copied before the release, since the caller owns the returned text. Null stands for no
        // result and is shown as "<null>".
        std::string result = out != nullptr ? out : "<null>";
        stg_free(out);
        for (size_t at; (at = result.find(dir_)) != std::string::npos;) result.replace(at, dir_.size(), "T");
        return {status, result};
    }
    fs::path root_;
    std::string dir_;
};

TEST_F(GlobTest, Expansions) {
    // A name with a blank comes back in double quotes, while a quote inside a name is left as it
    // is. One wildcard word without a match fails the whole call. "..." stands for zero or more
    // levels, so sub/.../x.txt finds sub/x.txt as well as sub/deep/x.txt. In "?.txt b.txt" the
    // second word has no wildcard and is kept as typed, so b.txt appears twice.
    const struct {
        const char* text;
        int status;
        const char* result;
    } cases[] = {
        {"*.txt", 0, "T/a.txt T/b.txt \"T/c d.txt\" T/q\"uote.txt"},
        {"[ab].txt", 0, "T/a.txt T/b.txt"},
        {"c*", 0, "\"T/c d.txt\""},
        {"missing.c", 0, "missing.c"},  // no wildcards: unchanged
        {"'a b' \"c*\"", 0, "'a b' \"c*\""},
        {"*.none", WILD_GLOB_NO_MATCH, "<null>"},
        {"a.txt *.none", WILD_GLOB_NO_MATCH, "<null>"},
        {"[a", WILD_GLOB_SYNTAX, "<null>"},
        {"*/x.txt", 0, "T/sub/x.txt"},
        {".../x.txt", 0, "T/sub/x.txt T/sub/deep/x.txt"},
        {"sub/.../x.txt", 0, "T/sub/x.txt T/sub/deep/x.txt"},
        {"sub//d*", 0, "T/sub/deep"},
        {"?.txt b.txt", 0, "T/a.txt T/b.txt b.txt"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        auto [status, result] = glob(c.text);
        EXPECT_EQ(status, c.status) << c.text;
        EXPECT_EQ(result, c.result) << c.text;
    }
}

TEST_F(GlobTest, SingleWordKeepsBlanks) {
    // Split at the blank this would be the two words c and d*; taken as one it matches the file "c
    // d.txt".
    EXPECT_EQ(glob("c d*", true), std::make_pair(0, std::string("\"T/c d.txt\"")));
}

TEST_F(GlobTest, AbsoluteWordsAndUnreadableStart) {
    std::string word = dir_ + "/*.txt";
    char* out = nullptr;
    // An absolute word does not use the start directory, so a missing one does no harm. The
    // relative "*" below needs it and fails.
    ASSERT_EQ(wild_glob(word.c_str(), "/nonexistent", &out), 0);
    EXPECT_EQ(std::string(out), dir_ + "/a.txt " + dir_ + "/b.txt \"" + dir_ + "/c d.txt\" " + dir_ + "/q\"uote.txt");
    stg_free(out);
    EXPECT_EQ(wild_glob("*", "/nonexistent", &out), WILD_GLOB_NO_START);
    // The variable still held the released text, so the failing call must have set it to null.
    EXPECT_EQ(out, nullptr);
}

TEST_F(GlobTest, HomeDirectories) {
    char home[1024];
    const char* me = sysutl_myloginname();
    ASSERT_NE(me, nullptr);
    ASSERT_TRUE(sysutl_get_homedir(me, sizeof(home), home));
    char* out = nullptr;
    // No start directory is needed for a home path, and the file need not exist because the word
    // has no wildcards.
    ASSERT_EQ(wild_glob("~/nothing.here", nullptr, &out), 0);
    EXPECT_EQ(std::string(out), std::string(home) + "/nothing.here");
    stg_free(out);
    EXPECT_EQ(wild_glob("~no_such_user_qq/x", nullptr, &out), WILD_GLOB_NO_HOME);
}

// Following the link would add names such as T/sub/loop/a.txt, then T/sub/loop/sub/loop/a.txt,
// with each round opening another.
TEST_F(GlobTest, LinkLoopEnds) {
    // sub/loop points back at the tree: "..." does not descend through it.
    auto [status, result] = glob(".../*.txt");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result, "T/a.txt T/b.txt \"T/c d.txt\" T/q\"uote.txt T/sub/x.txt T/sub/deep/x.txt");
}

}  // namespace
