/*
 * Runs patterns through the compiler and then the matcher, and pins down the byte code, the error
 * codes and the match results. One helper returns the compiled bytes as a string; the other
 * compiles and matches in one go, so a table row needs just a pattern, a name and a mode. Checks
 * on syntax and buffer room call the compiler directly, because they need its return value.
 * Matching depends on compiling first: wild_match takes the compiled bytes, not the pattern text.
 */
#include "lib/ks/str/wild.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The returned length counts the NUL, so n - 1 bytes make the string. An error code gives an empty
// string, and length still receives the code itself.
std::string compile(const char* pattern, int* wild = nullptr, int* length = nullptr) {
    char buf[512];
    int n = wild_compile_pattern(pattern, sizeof(buf), buf, wild);
    if (length != nullptr) *length = n;
    return n > 0 ? std::string(buf, n - 1) : std::string();
}

bool matches(const char* pattern, const char* name, int path_mode) {
    char buf[512];
    EXPECT_GT(wild_compile_pattern(pattern, sizeof(buf), buf, nullptr), 0) << pattern;
    return wild_match(buf, name, path_mode) == 1;
}

}  // namespace

TEST(WildCompile, OperatorsAndTheWildFlag) {
    int wild = -1;
    int length = 0;
    // The literals are split because a hex escape swallows the hex digits after it: "\x02b" would
    // be one escape. Six code bytes and the NUL make the length 7.
    EXPECT_EQ(compile("a*b?", &wild, &length), std::string("a\x01\x02"
                                                           "b\x01\x03"));
    EXPECT_EQ(length, 7);
    EXPECT_EQ(wild, 1);
    EXPECT_EQ(compile("abc", &wild), "abc");
    EXPECT_EQ(wild, 0);
    EXPECT_EQ(compile("a^*", &wild), "a*");  // a literal star
    EXPECT_EQ(wild, 0);
    EXPECT_EQ(compile("x^"), "x^");  // a caret at the end is itself
    EXPECT_EQ(compile("[a-c]"), std::string("\x01\x04"
                                            "a-c\x01"));
    EXPECT_EQ(compile("...\\x"), std::string("\x01\x05\\x"));
    // Three dots become an operator only as a whole component; with "x" right behind them they
    // stay plain text.
    EXPECT_EQ(compile("...x"), "...x");
    EXPECT_EQ(compile("d/.../e"), std::string("d/\x01\x05/e"));
}

TEST(WildCompile, SyntaxErrorsAndRoom) {
    char buf[64];
    EXPECT_EQ(wild_compile_pattern("[a-", sizeof(buf), buf, nullptr), -1);
    EXPECT_EQ(wild_compile_pattern("]", sizeof(buf), buf, nullptr), -1);
    EXPECT_EQ(wild_compile_pattern("[a[b]", sizeof(buf), buf, nullptr), -1);
    EXPECT_EQ(wild_compile_pattern("abc", 7, buf, nullptr), -3);  // 4 bytes do not fit within 7 - 4
    EXPECT_EQ(wild_compile_pattern("abc", 8, buf, nullptr), 4);
    // The limit is 5 - 4 = 1 byte, and the two-byte star operator does not fit.
    EXPECT_EQ(wild_compile_pattern("*", 5, buf, nullptr), -3);
}

TEST(WildMatch, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        int path_mode;
        bool want;
    };
    const Case cases[] = {
        {"a\\*", "a\\b", 1, true},
        {"a\\*", "a\\b\\c", 1, false},
        {"a\\*", "a\\", 1, false},
        {"a\\*", "a\\b\\", 1, true},  // trailing separators of the name do not count
        {"*", "abc", 1, true},
        {"*", "", 0, true},
        {"a/b", "a\\\\b", 1, true},
        {"a/b", "a\\b", 0, false},  // outside path mode separators are plain characters
        {"a*c", "ab/xc", 0, true},  // and "*" crosses them
        {"a*c", "ab/xc", 1, false},
        {"...\\x", "x", 1, true},
        {"...\\x", "d\\x", 1, true},
        {"...\\x", "d\\e\\x", 1, true},
        {"...\\x", "d\\y", 1, false},
        {"d\\...", "d", 1, true},
        {"[a-c]x", "bx", 0, true},
        {"[a-c]x", "dx", 0, false},
        {"[-a]", "-", 0, true},
        {"[a-]", "-", 0, true},
        {"a", "A", 0, false},
        {"?", "\\", 1, true},
        {"a?c", "ac", 0, false},
        {"*.txt", "notes.txt", 0, true},
        {"*.txt", "notes.txt.bak", 0, false},
        {"*a*b*", "xxaxxbxx", 0, true},
        {"abc", "abcd", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matches(c.pattern, c.name, c.path_mode), c.want)
            << c.pattern << " ~ " << c.name << " (path mode " << c.path_mode << ")";
}

TEST(Wild, StarsDoNotRetryTheSameTails) {
    // The name holds no "b", so each way to split the "a"s among the stars has to fail before the
    // answer is known.
    std::string as(100, 'a');
    // Same results as before, without exponentially many tries.
    EXPECT_FALSE(matches("*a*a*a*a*a*a*a*b", as.c_str(), 0));
    EXPECT_TRUE(matches("*a*a*a*a*a*a*a*b", (as + "b").c_str(), 0));
    EXPECT_TRUE(matches("*a*a*a*a*a*a*a*a", as.c_str(), 1));
    EXPECT_FALSE(matches(".../*a*a*a*a*a*b", ("d/e/" + as).c_str(), 1));
}

TEST(Wild, AnyPatternAndWildcardSymbols) {
    char compiled[64];
    wild_compile_pattern("*", sizeof(compiled), compiled, nullptr);
    EXPECT_TRUE(wild_is_any_pat(compiled));
    // Two stars compile to two operators, so the code is no longer the single one the check looks
    // for.
    wild_compile_pattern("**", sizeof(compiled), compiled, nullptr);
    EXPECT_FALSE(wild_is_any_pat(compiled));
    const struct {
        const char* text;
        int want;
    } cases[] = {{"a[b", 1}, {"a?", 1}, {"*", 1}, {"~x", 1}, {"a...b", 1}, {"a..b", 0}, {"plain", 0}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(wild_contains_wildcard_symbols(c.text) != 0, c.want != 0) << c.text;
    EXPECT_EQ(wild_contains_wildcard_symbols(nullptr), 0);
}
