/*
 * Checks charset lookup and text conversion between charsets. Charsets come from a shared cache,
 * so opening one again yields the same pointer, and the tests never release them. The conversion
 * calls take two such charsets and either fill a buffer of the caller or allocate one, which must
 * go back through i18n_iconv_free. The easy form reports failure just as null, while the ex form
 * adds a status and the input position where it stopped. Further tests cover converter objects and
 * the version line, and the last one runs conversions on shared charsets from 16 threads.
 */
#include "lib/ks/msg/i18n.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/message_capture.h"

using ::testing::MatchesRegex;

namespace {

// Converts through i18n_iconv_easy_ex into a new buffer.
struct ExResult {
    int status;
    // Byte offset into the input, not a count of characters.
    size_t position;
    std::string bytes;
};

// A null out asks the conversion to allocate the buffer. Output is collected whatever the status
// is, because a conversion that stops early can still deliver the part before the stop.
ExResult convert_ex(i18n_charset_t* from, const std::string& in, i18n_charset_t* to) {
    ExResult r{};
    char* out = nullptr;
    size_t len = 0;
    // An unlikely starting value, so a test that expects a position also notices when none was
    // written.
    r.position = 12345;
    r.status = i18n_iconv_easy_ex(from, in.data(), in.size(), &r.position, to, &out, &len);
    if (out != nullptr) r.bytes.assign(out, len);
    i18n_iconv_free(out);
    return r;
}

// Three bytes long, so taking the first two gives a character that is cut short, and Latin-1 has
// no code for it.
const char kEuro[] = "\xe2\x82\xac";  // U+20AC in UTF-8

}  // namespace

TEST(I18nCharset, SpecialCharsetsAreOpenedOnce) {
    i18n_charset_t* utf8 = i18n_charset_open_special(I18N_CHARSET_UTF8);
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(i18n_charset_open_special(I18N_CHARSET_UTF8), utf8);
    // Opening by name and opening by kind lead to the same cache entry.
    EXPECT_EQ(i18n_charset_open("UTF-8"), utf8);  // the same cached charset
    EXPECT_STREQ(i18n_charset_get_name(utf8), "UTF-8");
    for (int kind : {0, 2, 3}) EXPECT_NE(i18n_charset_open_special(kind), nullptr) << kind;
    EXPECT_EQ(i18n_charset_open_special(4), nullptr);
    EXPECT_EQ(i18n_charset_open_special(-1), nullptr);
}

TEST(I18nCharset, NamesAndUnknownCharsets) {
    EXPECT_EQ(i18n_charset_open("no-such-charset"), nullptr);
    EXPECT_EQ(i18n_charset_open("no-such-charset"), nullptr);  // not cached: asked again
    EXPECT_EQ(i18n_charset_open(nullptr), nullptr);
    // The name given need not outlive the call: the cache keeps its own copy.
    std::string name = "latin1";
    i18n_charset_t* latin1 = i18n_charset_open(name.c_str());
    ASSERT_NE(latin1, nullptr);
    // Overwrites the characters the cache was given. A cache that had kept the pointer would no
    // longer find "latin1" on the next line.
    name.assign("xxxxxx");
    EXPECT_EQ(i18n_charset_open("latin1"), latin1);
    // The name reported is the standard one, not the alias used to open the charset.
    EXPECT_STREQ(i18n_charset_get_name(latin1), "ISO-8859-1");
}

TEST(I18nCharset, AllCharsets) {
    i18n_charset_t** all = i18n_charset_open_all();
    ASSERT_NE(all, nullptr);
    // The same array comes back the second time, so it is shared and not the caller's to free.
    EXPECT_EQ(i18n_charset_open_all(), all);
    size_t n = 0;
    bool utf8 = false;
    // The list ends with a null entry; there is no separate count.
    for (; all[n] != nullptr; ++n) utf8 = utf8 || std::strcmp(i18n_charset_get_name(all[n]), "UTF-8") == 0;
    EXPECT_GT(n, 20u);
    EXPECT_TRUE(utf8);
}

TEST(I18nIconvEasy, AsciiFromTheDefaultCharset) {
    i18n_charset_t* def = i18n_charset_open_special(I18N_CHARSET_DEFAULT);
    i18n_charset_t* utf8 = i18n_charset_open_special(I18N_CHARSET_UTF8);
    const char text[] = "plain ASCII text";
    size_t len = 0;
    // Plain ASCII keeps the expected bytes the same under any default charset that extends ASCII.
    // The input length leaves out the terminator, yet the output gets one.
    char* out = i18n_iconv_easy(def, text, sizeof(text) - 1, utf8, nullptr, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, sizeof(text) - 1);
    EXPECT_STREQ(out, text);  // terminated
    i18n_iconv_free(out);
}

TEST(I18nIconvEasy, CallersBufferAndFailures) {
    i18n_charset_t* utf8 = i18n_charset_open("UTF-8");
    i18n_charset_t* latin1 = i18n_charset_open("ISO-8859-1");
    i18n_charset_t* utf16 = i18n_charset_open_special(I18N_CHARSET_UTF16);
    std::string in = "caf\xc3\xa9";
    char buf[16];
    // The length works both ways: capacity on entry, bytes written on return. Here 16 goes in and
    // 4 comes out, as the two UTF-8 bytes of the last letter become one.
    size_t len = sizeof(buf);
    ASSERT_EQ(i18n_iconv_easy(utf8, in.data(), in.size(), latin1, buf, &len), buf);
    EXPECT_EQ(len, 4u);
    EXPECT_STREQ(buf, "caf\xe9");
    len = 2;
    EXPECT_EQ(i18n_iconv_easy(utf8, in.data(), in.size(), latin1, buf, &len), nullptr);  // too small
    // A caller's buffer without a length is refused, since its size would be unknown. With an
    // allocated buffer the length pointer is optional.
    EXPECT_EQ(i18n_iconv_easy(utf8, in.data(), in.size(), latin1, buf, nullptr), nullptr);
    std::string euro = std::string("a") + kEuro;
    EXPECT_EQ(i18n_iconv_easy(utf8, euro.data(), euro.size(), latin1, nullptr, nullptr), nullptr);  // no substitute
    // Through UTF-16 and back.
    size_t wide_len = 0;
    char* wide = i18n_iconv_easy(utf8, euro.data(), euro.size(), utf16, nullptr, &wide_len);
    ASSERT_NE(wide, nullptr);
    // Two characters of two bytes each, so no byte order mark is added.
    EXPECT_EQ(wide_len, 4u);
    size_t back_len = 0;
    char* back = i18n_iconv_easy(utf16, wide, wide_len, utf8, nullptr, &back_len);
    ASSERT_NE(back, nullptr);
    // Built with an explicit length, so stray zero bytes or missing ones would show up in the
    // comparison.
    EXPECT_EQ(std::string(back, back_len), euro);
    i18n_iconv_free(wide);
    i18n_iconv_free(back);
}

TEST(I18nIconvEasyEx, ErrorPositions) {
    i18n_charset_t* utf8 = i18n_charset_open("UTF-8");
    i18n_charset_t* latin1 = i18n_charset_open("ISO-8859-1");

    ExResult ok = convert_ex(utf8, "caf\xc3\xa9", latin1);
    EXPECT_EQ(ok.status, I18N_ICONV_OK);
    EXPECT_EQ(ok.bytes, "caf\xe9");

    // The last character is cut: its first byte is where it stopped.
    ExResult cut = convert_ex(utf8, std::string("ab") + std::string(kEuro, 2), latin1);
    EXPECT_EQ(cut.status, I18N_ICONV_TRUNCATED);
    EXPECT_EQ(cut.position, 2u);

    // A character the target cannot represent, after a two-byte one.
    ExResult unmappable = convert_ex(utf8, std::string("a\xc3\xa9") + kEuro + "b", latin1);
    EXPECT_EQ(unmappable.status, I18N_ICONV_UNMAPPABLE);
    // One byte for "a" and two for the accented letter put the euro sign at offset 3.
    EXPECT_EQ(unmappable.position, 3u);
    // What was converted before the stop is still handed out.
    EXPECT_EQ(unmappable.bytes, "a\xe9");
    ExResult first = convert_ex(utf8, kEuro, latin1);
    EXPECT_EQ(first.status, I18N_ICONV_UNMAPPABLE);
    EXPECT_EQ(first.position, 0u);

    // The literal is split because a hex escape takes in every hex digit that follows: "\xffb"
    // would be read as one escape.
    ExResult illegal = convert_ex(utf8,
                                  "a\xff"
                                  "b",
                                  latin1);
    EXPECT_EQ(illegal.status, I18N_ICONV_BAD_INPUT);
    EXPECT_EQ(illegal.position, 1u);

    // Empty input has a status of its own and does not count as OK.
    EXPECT_EQ(convert_ex(utf8, "", latin1).status, I18N_ICONV_EMPTY);
}

// Six letters need 12 bytes in UTF-16 and the buffer has 5. The caller's buffer must stay in use
// on overflow and not be swapped for an allocated one.
TEST(I18nIconvEasyEx, SmallCallerBuffer) {
    i18n_charset_t* utf8 = i18n_charset_open("UTF-8");
    i18n_charset_t* utf16 = i18n_charset_open_special(I18N_CHARSET_UTF16);
    char buf[5];
    char* out = buf;
    size_t len = sizeof(buf);
    size_t position = 0;
    EXPECT_EQ(i18n_iconv_easy_ex(utf8, "abcdef", 6, &position, utf16, &out, &len), I18N_ICONV_OVERFLOW);
    EXPECT_EQ(out, buf);  // still the caller's
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(position, 3u);  // "a" and "b" were written whole, "c" in part
    // The failed call left the number of bytes written in len, so the capacity has to be set again
    // before each reuse.
    len = sizeof(buf);
    EXPECT_EQ(i18n_iconv_easy_ex(utf8, "ab", 2, &position, utf16, &out, &len), I18N_ICONV_OK);
    EXPECT_EQ(len, 4u);
}

TEST(I18nIconvObject, OpenResetClose) {
    i18n_charset_t* utf8 = i18n_charset_open("UTF-8");
    i18n_charset_t* latin1 = i18n_charset_open("ISO-8859-1");
    i18n_iconv_t* c = i18n_iconv_open(utf8, latin1);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->from, nullptr);
    EXPECT_NE(c->to, nullptr);
    // Converters keep state between calls, so each object needs its own pair. Sharing the cached
    // one would mix the state of separate conversions.
    EXPECT_NE(c->from, latin1->converter);  // clones, not the cached converters
    i18n_iconv_reset(c);
    EXPECT_EQ(i18n_iconv(c, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(i18n_iconv_detect_codeset("x", 1), nullptr);
    i18n_iconv_close(c);
    // Closing null is allowed, so cleanup code needs no check of its own.
    i18n_iconv_close(nullptr);
    EXPECT_EQ(i18n_iconv_open(utf8, nullptr), nullptr);
}

TEST(I18nVersion, Line) {
    char buf[256];
    i18n_version_string(buf);
    // The pattern must match the whole line, including the newline at its end. The part in
    // parentheses may be any text that is not empty.
    EXPECT_THAT(std::string(buf), MatchesRegex("vevaruzid18a {21} 8\\.0\\.1\\.8 \\(.+\\)\n"));
    // The banner callers print is the same line.
    orvel_testing::MessageCapture capture;
    i18n_version_banner();
    EXPECT_EQ(capture.text(), buf);
}

// Charsets shared by many threads: the cache is filled concurrently and every
// conversion runs at the same time as others on the same charsets.
TEST(I18nThreads, SharedCharsetsFrom16Threads) {
    // Threads count problems here instead of using test macros, and the total is checked once
    // after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const char* names[] = {"UTF-8", "ISO-8859-1", "windows-1252", "UTF-16LE"};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&failures, &names, t] {
            i18n_charset_t* utf8 = i18n_charset_open_special(I18N_CHARSET_UTF8);
            // With 16 threads and four names, four threads share each charset.
            i18n_charset_t* other = i18n_charset_open(names[t % 4]);
            i18n_charset_t* utf16 = i18n_charset_open_special(I18N_CHARSET_UTF16);
            if (utf8 == nullptr || other == nullptr || utf16 == nullptr) {
                failures++;
                return;
            }
            std::string text = "thread " + std::to_string(t) + " caf\xc3\xa9";
            for (int i = 0; i < 200; ++i) {
                size_t len = 0;
                char* mid = i18n_iconv_easy(utf8, text.data(), text.size(), other, nullptr, &len);
                // The old len goes in by value as the size of mid, and the same variable then
                // receives the length of back. Each of the four charsets can hold the accented
                // letter, so the text must return unchanged.
                char* back = mid != nullptr ? i18n_iconv_easy(other, mid, len, utf8, nullptr, &len) : nullptr;
                if (back == nullptr || std::string(back, len) != text) failures++;
                i18n_iconv_free(mid);
                i18n_iconv_free(back);
                ExResult cut = convert_ex(utf8, text + std::string(kEuro, 2), utf16);
                // The two stray bytes start right after the text, so the stop must be reported at
                // exactly its length. A position mixed up with another thread's would differ.
                if (cut.status != I18N_ICONV_TRUNCATED || cut.position != text.size()) failures++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
