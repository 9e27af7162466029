// Wire forms of the base-library and credential types: golden bytes, round
// trips and refused encodings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/xdr.h"
#include "lib/rpc/xdr_ks.h"
#include "lib/rpc/xdrstg.h"

namespace {

using ks_bytes = std::vector<uint8_t>;

// Encodes into a growing storage stream and returns the bytes written. A refusal is recorded as a
// test failure and gives an empty vector.
template <class T, class Fn>
ks_bytes encode(Fn fn, T* obj) {
    xdr_stream x;
    EXPECT_EQ(xdrstg_create(&x, 0, XDR_OP_ENCODE), 0);
    bool ok = fn(&x, obj) != 0;
    // The bytes are copied out before the stream is destroyed, because x.base belongs to the
    // stream.
    ks_bytes out = ok ? ks_bytes(x.base, x.base + xdrs_getpos(&x)) : ks_bytes{};
    xdrstg_destroy(&x);
    EXPECT_TRUE(ok);
    return out;
}

// True when the routine refuses the object. Whatever was written before the refusal is dropped
// with the stream.
template <class T, class Fn>
bool encode_fails(Fn fn, T* obj) {
    xdr_stream x;
    EXPECT_EQ(xdrstg_create(&x, 0, XDR_OP_ENCODE), 0);
    bool ok = fn(&x, obj) != 0;
    xdrstg_destroy(&x);
    return !ok;
}

// Decodes in and says whether the whole input was used.
template <class T, class Fn>
bool decode(Fn fn, const ks_bytes& in, T* obj) {
    // The memory stream takes a writable buffer, so the constant input is copied. The copy ends
    // with this call, so decoded objects must not point into it.
    std::vector<char> buf(in.begin(), in.end());
    xdr_stream x;
    xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), XDR_OP_DECODE);
    if (!fn(&x, obj)) return false;
    // Input left over is recorded as a test failure, but the result still tells only whether the
    // routine succeeded. Inputs that should decode must therefore have no spare bytes.
    EXPECT_EQ(xdrs_getpos(&x), in.size());
    return true;
}

// Writes each value as a 4-byte big-endian unit: 0x102 becomes 00 00 01 02.
ks_bytes ks_units(std::initializer_list<uint32_t> values) {
    ks_bytes out;
    for (uint32_t v : values) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    }
    return out;
}

// Adds no padding. Callers write the zero bytes that fill up a 4-byte unit themselves, as in 'a',
// 0, 0, 0.
ks_bytes ks_cat(ks_bytes a, const ks_bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The data bytes spell S-1-5-32-544: revision 1, two sub-authorities, the six-byte authority 5,
// then 0x20 = 32 and 0x220 = 544, each as four big-endian bytes.
credutl_sid_t nt_544() {
    return credutl_sid_t{18, CREDUTL_SID_TYPE_NT, {1, 2, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0x20, 0, 0, 2, 0x20}};
}

// ---- Identities ----

TEST(XdrKsSid, GoldenBytes) {
    struct row {
        const char* what;
        credutl_sid_t sid;
        ks_bytes wire;
    };
    const row rows[] = {
        {"no identifier", credutl_sid_t{}, ks_units({0})},
        {"nobody", credutl_sid_t{2, 0, {}}, ks_units({2, 0})},
        // Kind 2 with 4 data bytes takes three units.
        {"four data bytes", credutl_sid_t{6, 2, {0, 0, 0, 12}}, ks_units({6, 2, 12})},
        {"unix gid 12", credutl_sid_t{7, 2, {0, 0, 0, 12, 2}}, ks_cat(ks_units({7, 2, 12}), {2, 0, 0, 0})},
        {"S-1-5-32-544", nt_544(), ks_cat(ks_units({18, 3}), {1, 2, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0x20, 0, 0, 2, 0x20})},
    };
    for (const row& r : rows) {
        // The encoder takes a pointer to a non-constant record, so the row is copied.
        credutl_sid_t in = r.sid;
        EXPECT_EQ(encode(xdr_credutl_sid_t, &in), r.wire) << r.what;
        credutl_sid_t out;
        // The expected records are zero past their data. With the output filled with 0x5A first,
        // the comparison of the whole record passes only if the decoder clears the unused data
        // bytes too.
        memset(&out, 0x5A, sizeof(out));
        ASSERT_TRUE(decode(xdr_credutl_sid_t, r.wire, &out)) << r.what;
        EXPECT_EQ(memcmp(&out, &r.sid, sizeof(out)), 0) << r.what;
    }
}

TEST(XdrKsSid, BadLengthsAreRefused) {
    // A length of 1 or above 34 fails once the kind unit is read; the length
    // unit counts only by its low byte.
    for (uint32_t len : {1u, 35u, 200u, 0xFFFFFF01u}) {
        credutl_sid_t out;
        // Eight data units follow the kind, so the shorter lengths are not refused for lack of
        // input. 0xFFFFFF01 counts as 1 through its low byte.
        EXPECT_FALSE(decode(xdr_credutl_sid_t, ks_units({len, 3, 0, 0, 0, 0, 0, 0, 0, 0}), &out)) << len;
    }
    credutl_sid_t out;
    // The low byte of 0x102 is 2, so no data follows the kind unit. Kind 9 is stored as it came:
    // the decoder does not limit kinds to the known ones.
    EXPECT_TRUE(decode(xdr_credutl_sid_t, ks_cat(ks_units({0x102, 9}), {}), &out));
    EXPECT_EQ(out.length, 2);
    EXPECT_EQ(out.type, 9);
    // Data the input does not hold.
    EXPECT_FALSE(decode(xdr_credutl_sid_t, ks_units({34, 3, 1, 2}), &out));
    // A record whose length byte is out of range does not encode.
    credutl_sid_t bad{40, 3, {}};
    EXPECT_TRUE(encode_fails(xdr_credutl_sid_t, &bad));
}

TEST(XdrKsCredentials, SidCredentialsRoundTrip) {
    credutl_sid_credentials_t in{};
    in.user = nt_544();
    in.group = credutl_sid_t{7, 2, {0, 0, 3, 0xE8, 2}};
    // 32 fills the group array completely, the largest count that is accepted.
    in.ngroups = 32;
    for (int i = 0; i < 32; ++i) in.groups[i] = credutl_sid_t{7, 2, {0, 0, 0, static_cast<uint8_t>(i), 2}};
    ks_bytes wire = encode(xdr_credutl_sid_credentials_t, &in);
    credutl_sid_credentials_t out;
    // Stale bytes in the output show that the decoder sets each sid in full, including the bytes
    // past its data.
    memset(&out, 0x77, sizeof(out));
    ASSERT_TRUE(decode(xdr_credutl_sid_credentials_t, wire, &out));
    EXPECT_EQ(memcmp(&out, &in, sizeof(out)), 0);

    // 33 groups, or a negative count, neither encode nor decode.
    in.ngroups = 33;
    EXPECT_TRUE(encode_fails(xdr_credutl_sid_credentials_t, &in));
    for (uint32_t count : {33u, 0xFFFFFFFFu}) {
        // Two sids without data, 2 and 0 each, stand for user and group, so that decoding gets as
        // far as the count.
        ks_bytes bad = ks_cat(ks_units({2, 0, 2, 0}), ks_units({count}));
        EXPECT_FALSE(decode(xdr_credutl_sid_credentials_t, bad, &out)) << count;
    }
}

TEST(XdrKsCredentials, NumericCredentialsAlwaysCarry32Groups) {
    credutl_credentials_t in{};
    in.uid = 1000;
    in.gid = -2;
    in.ngroups = 2;
    in.groups[0] = 27;
    in.groups[1] = 44;
    in.groups[31] = 5;  // past the count, still on the wire
    ks_bytes wire = encode(xdr_credutl_credentials_t, &in);
    // User id, group id and count take one unit each and the group slots 32 more: 35 units, 140
    // bytes.
    ASSERT_EQ(wire.size(), 35u * 4);
    EXPECT_EQ(ks_bytes(wire.begin(), wire.begin() + 16), ks_units({1000, 0xFFFFFFFE, 2, 27}));
    credutl_credentials_t out{};
    ASSERT_TRUE(decode(xdr_credutl_credentials_t, wire, &out));
    EXPECT_EQ(memcmp(&out, &in, sizeof(out)), 0);
    // Byte 11 is the low byte of the third unit, the count, which goes from 2 to 33. The length of
    // the input stays right, so only the count can be refused.
    wire[11] = 33;
    EXPECT_FALSE(decode(xdr_credutl_credentials_t, wire, &out));
}

TEST(XdrKsCredentials, StringCredentials) {
    credutl_string_credentials_t in{};
    in.user = nullptr;  // sent as the empty name
    in.group = const_cast<char*>("HOST\\staff");
    in.ngroups = 1;
    in.groups[0] = const_cast<char*>("HOST\\dev");
    ks_bytes wire = encode(xdr_credutl_string_credentials_t, &in);
    // The null user goes out as length 0, the same bytes as an empty name, so it comes back as ""
    // and not as null.
    EXPECT_EQ(ks_bytes(wire.begin(), wire.begin() + 4), ks_units({0}));
    credutl_string_credentials_t out{};
    ASSERT_TRUE(decode(xdr_credutl_string_credentials_t, wire, &out));
    EXPECT_STREQ(out.user, "");
    EXPECT_STREQ(out.group, "HOST\\staff");
    ASSERT_EQ(out.ngroups, 1);
    EXPECT_STREQ(out.groups[0], "HOST\\dev");
    // The free pass releases the decoded strings and sets their pointers to null, which makes a
    // second pass harmless for them.
    xdr_free(xdr_proc<xdr_credutl_string_credentials_t>, &out);
    EXPECT_EQ(out.user, nullptr);

    in.ngroups = 33;
    EXPECT_TRUE(encode_fails(xdr_credutl_string_credentials_t, &in));
    // A name past 1023 bytes is refused.
    std::string long_name(1024, 'n');
    // The count is made valid again, so that only the 1024-byte name can cause the refusal.
    in.ngroups = 0;
    in.user = long_name.data();
    EXPECT_TRUE(encode_fails(xdr_credutl_string_credentials_t, &in));
}

TEST(XdrKsCredentials, StringCredentialsWithBadCountFreeCleanly) {
    // Two names, then a count of 40: the decode fails and the free pass must
    // not walk 40 group slots.
    ks_bytes wire = ks_cat(ks_cat(ks_units({1}), {'a', 0, 0, 0}), ks_cat(ks_units({1}), {'b', 0, 0, 0}));
    wire = ks_cat(wire, ks_units({40}));
    // The record must start zeroed: the free pass looks at its pointers, and the failed decode
    // does not reach all of them.
    credutl_string_credentials_t out{};
    EXPECT_FALSE(decode(xdr_credutl_string_credentials_t, wire, &out));
    xdr_free(xdr_proc<xdr_credutl_string_credentials_t>, &out);
    EXPECT_EQ(out.user, nullptr);
}

TEST(XdrKsCredentials, PasswdEntryRoundTrip) {
    credutl_passwd_sid_t in{};
    in.user = credutl_user_sid_t{const_cast<char*>("HOST\\alice"), 1000, nt_544()};
    // The null group name and the null home directory below check that absent strings are sent as
    // empty ones inside nested records too.
    in.group = credutl_group_sid_t{nullptr, static_cast<int32_t>(-2), credutl_sid_t{2, 0, {}}};
    in.gecos = const_cast<char*>("Alice");
    in.home = nullptr;
    ks_bytes wire = encode(xdr_credutl_passwd_sid_t, &in);
    credutl_passwd_sid_t out{};
    ASSERT_TRUE(decode(xdr_credutl_passwd_sid_t, wire, &out));
    EXPECT_STREQ(out.user.name, "HOST\\alice");
    EXPECT_EQ(out.user.id, 1000);
    // The sid is compared as raw memory, which covers its length, kind and data bytes at once.
    EXPECT_EQ(memcmp(&out.user.sid, &in.user.sid, sizeof(credutl_sid_t)), 0);
    EXPECT_STREQ(out.group.name, "");
    EXPECT_EQ(out.group.id, -2);
    EXPECT_STREQ(out.gecos, "Alice");
    EXPECT_STREQ(out.home, "");
    xdr_free(xdr_proc<xdr_credutl_passwd_sid_t>, &out);
}

TEST(XdrKsClient, CallerDescriptionRoundTrip) {
    credutl_auth_torvane_t auth{};
    auth.kind = CREDUTL_AUTH_TORVANE_CREDS;
    strcpy(auth.domain, "HOST");
    strcpy(auth.host, "host1");
    auth.credentials.user = const_cast<char*>("HOST\\alice");
    auth.credentials.group = const_cast<char*>("HOST\\staff");
    credutl_client_t in{CREDUTL_AUTH_FAMILY_TORVANE, &auth};
    ks_bytes wire = encode(xdr_credutl_client_t, &in);
    // The encoding opens with family 1, kind 1 and the domain length 4 for "HOST".
    EXPECT_EQ(ks_bytes(wire.begin(), wire.begin() + 12), ks_units({1, 1, 4}));

    credutl_client_t out{};
    ASSERT_TRUE(decode(xdr_credutl_client_t, wire, &out));
    // The decoder allocates the record behind auth_data, and the free pass below releases it
    // together with its strings.
    auto* got = static_cast<credutl_auth_torvane_t*>(out.auth_data);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->kind, 1u);
    EXPECT_STREQ(got->domain, "HOST");
    EXPECT_STREQ(got->host, "host1");
    EXPECT_STREQ(got->credentials.user, "HOST\\alice");
    xdr_free(xdr_proc<xdr_credutl_client_t>, &out);
    EXPECT_EQ(out.auth_data, nullptr);

    // Names only: the record ends after the host.
    auth.kind = CREDUTL_AUTH_TORVANE_NAMES;
    // The credentials are still filled in, so the expected bytes also show that this kind leaves
    // them out. "host1" has 5 bytes and gets 3 bytes of padding.
    ks_bytes names = encode(xdr_credutl_auth_torvane_t, &auth);
    EXPECT_EQ(names, ks_cat(ks_cat(ks_units({0, 4}), {'H', 'O', 'S', 'T'}),
                            ks_cat(ks_units({5}), {'h', 'o', 's', 't', '1', 0, 0, 0})));

    // Family 2 and kind 2 are refused.
    credutl_client_t onc{CREDUTL_AUTH_FAMILY_ONC, &auth};
    EXPECT_TRUE(encode_fails(xdr_credutl_client_t, &onc));
    credutl_auth_torvane_t decoded{};
    // Kind 2 comes with two empty names, so a decoder that took the kind would find a complete
    // record.
    EXPECT_FALSE(decode(xdr_credutl_auth_torvane_t, ks_cat(ks_units({2, 0, 0}), {}), &decoded));
}

TEST(XdrKsClient, HostNamesAreBoundedByTheRecord) {
    // 256 bytes do not fit the 256-byte array with its terminator.
    ks_bytes wire = ks_cat(ks_units({0, 256}), ks_bytes(256, 'h'));
    wire = ks_cat(wire, ks_units({0}));
    credutl_auth_torvane_t out{};
    EXPECT_FALSE(decode(xdr_credutl_auth_torvane_t, wire, &out));
    // An unterminated array is not sent.
    credutl_auth_torvane_t in{};
    // All bytes of the array are set, leaving no terminator. The encoder has to notice this within
    // the array instead of reading on into the next field.
    memset(in.domain, 'd', sizeof(in.domain));
    EXPECT_TRUE(encode_fails(xdr_credutl_auth_torvane_t, &in));
}

TEST(XdrKsClient, OptionalCallerDescription) {
    credutl_auth_torvane_t* none = nullptr;
    EXPECT_EQ(encode(xdr_credutl_auth_torvane_p_t, &none), ks_units({0}));
    // A pointer that is not null shows that the decoder stores null itself for an absent record.
    // It must not be followed or freed.
    credutl_auth_torvane_t* out = reinterpret_cast<credutl_auth_torvane_t*>(0x1);
    ASSERT_TRUE(decode(xdr_credutl_auth_torvane_p_t, ks_units({0}), &out));
    EXPECT_EQ(out, nullptr);
    // The units are 1 for present, 0 for the kind and 1 for the domain length. 'D' with its
    // padding follows, and the last four zero bytes are an empty host name. The decoder allocates
    // the record because out is null by now.
    ASSERT_TRUE(decode(xdr_credutl_auth_torvane_p_t, ks_cat(ks_units({1, 0, 1}), {'D', 0, 0, 0, 0, 0, 0, 0}), &out));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->domain, "D");
    xdr_free(xdr_proc<xdr_credutl_auth_torvane_p_t>, &out);
    EXPECT_EQ(out, nullptr);
}

// ---- Path names ----

TEST(XdrKsPname, GoldenBytes) {
    char text[] = "a\\b";
    char* path = text;
    // The backslash 0x5C goes out as 0x2F, "/". Three bytes of text need one byte of padding.
    EXPECT_EQ(encode(xdr_ks_canon_pname_p_t, &path), ks_bytes({0, 0, 0, 3, 0x61, 0x2F, 0x62, 0}));
    EXPECT_STREQ(text, "a\\b") << "the caller's text is not changed";

    // "/" is the separator on both sides: a received a/b stays a/b.
    char* out = nullptr;
    ASSERT_TRUE(decode(xdr_ks_canon_pname_p_t, ks_bytes({0, 0, 0, 3, 0x61, 0x2F, 0x62, 0}), &out));
    EXPECT_STREQ(out, "a/b");
    xdr_free(xdr_proc<xdr_ks_canon_pname_p_t>, &out);
    EXPECT_EQ(out, nullptr);

    char* null_path = nullptr;
    // A null path is sent as length -1, which keeps it apart from the empty path with length 0.
    EXPECT_EQ(encode(xdr_ks_canon_pname_p_t, &null_path), ks_units({0xFFFFFFFF}));
    // A stale pointer value, to show that the decoder stores null rather than leaving the pointer
    // alone.
    out = reinterpret_cast<char*>(0x1);
    ASSERT_TRUE(decode(xdr_ks_canon_pname_p_t, ks_units({0xFFFFFFFF}), &out));
    EXPECT_EQ(out, nullptr);

    char empty_text[] = "";
    char* empty = empty_text;
    EXPECT_EQ(encode(xdr_ks_canon_pname_p_t, &empty), ks_units({0}));
    ASSERT_TRUE(decode(xdr_ks_canon_pname_p_t, ks_units({0}), &out));
    // An empty path is an allocated string holding only the terminator, so it needs the free pass
    // like a longer one.
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    xdr_free(xdr_proc<xdr_ks_canon_pname_p_t>, &out);

    const char* constant = "x\\y";
    EXPECT_EQ(encode(xdr_ks_canon_pname_c_p_t, &constant), ks_bytes({0, 0, 0, 3, 'x', '/', 'y', 0}));
}

TEST(XdrKsPname, NegativeLengthsOtherThanNullFail) {
    char* out = nullptr;
    // As signed numbers the two lengths are -2 and the lowest 32-bit value. Only -1 has a meaning,
    // that of a null path.
    EXPECT_FALSE(decode(xdr_ks_canon_pname_p_t, ks_units({0xFFFFFFFE}), &out));
    EXPECT_FALSE(decode(xdr_ks_canon_pname_p_t, ks_units({0x80000000}), &out));
    // A length the input cannot hold is refused before anything is allocated.
    EXPECT_FALSE(decode(xdr_ks_canon_pname_p_t, ks_units({0x7FFFFFFF, 0}), &out));
    // Refused lengths leave the pointer null, so there is nothing to free.
    EXPECT_EQ(out, nullptr);
}

TEST(XdrKsPname, CallerBufferIsBounded) {
    ks_bytes wire = ks_cat(ks_units({8}), {'d', 'i', 'r', '/', 'f', 'i', 'l', 'e'});
    // Nine bytes are exactly enough for the 8 characters of "dir/file" and the terminator.
    char buf[9];
    memset(buf, '#', sizeof(buf));
    xdr_stream x;
    std::vector<char> in(wire.begin(), wire.end());
    xdrmem_create(&x, in.data(), static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    ASSERT_TRUE(xdr_ks_canon_pname_t(&x, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "dir/file");

    // One byte short: refused, nothing written past the buffer.
    char small[9];
    // The array has 9 bytes but the call is told 8, so the last one serves as a guard that must
    // keep its '#'.
    memset(small, '#', sizeof(small));
    xdrmem_create(&x, in.data(), static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    EXPECT_FALSE(xdr_ks_canon_pname_t(&x, small, 8));
    EXPECT_EQ(small[8], '#');

    // A null name cannot be put into a buffer.
    std::vector<char> null_wire = {'\xFF', '\xFF', '\xFF', '\xFF'};
    xdrmem_create(&x, null_wire.data(), 4, XDR_OP_DECODE);
    EXPECT_FALSE(xdr_ks_canon_pname_t(&x, buf, sizeof(buf)));

    // Free mode does nothing.
    xdr_stream f{};
    // Only the operation is set, as there is no data to work on. The buffer belongs to the caller,
    // so freeing must leave its text alone.
    f.op = XDR_OP_FREE;
    EXPECT_TRUE(xdr_ks_canon_pname_t(&f, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "dir/file");
}

// A double-byte code page where "\" (0x5C) can be the second byte of a
// character: GBK. The locale is built for the test.
class XdrKsPnameDoubleByte : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        dir_ = testing::TempDir() + "xdr_ks_locale_" + std::to_string(getpid());
        std::string cmd = "localedef -f GBK -i zh_CN " + dir_ + "/zh_CN.GBK >/dev/null 2>&1";
        if (system(("mkdir -p " + dir_).c_str()) != 0 || system(cmd.c_str()) != 0) GTEST_SKIP() << "no localedef";
        // LOCPATH has to be set before setlocale, which searches that directory for the locale
        // just built.
        setenv("LOCPATH", dir_.c_str(), 1);
        if (setlocale(LC_CTYPE, "zh_CN.GBK") == nullptr) GTEST_SKIP() << "GBK locale not usable";
    }
    // Runs after a skipped SetUp too. The locale and the variable are shared by the whole process,
    // so both are put back for the tests that follow.
    void TearDown() override {
        setlocale(LC_CTYPE, "C");
        unsetenv("LOCPATH");
        // The check keeps the command from running without a directory name. The negation and the
        // cast drop the result without a compiler warning.
        if (!dir_.empty()) (void)!system(("rm -rf " + dir_).c_str());
    }
    std::string dir_;
};

TEST_F(XdrKsPnameDoubleByte, TrailingBackslashByteStays) {
    // Makes sure the multi-byte locale is active, as a single-byte one would treat both 0x5C bytes
    // as separators. The literal below is split because "b" would otherwise be read as another
    // digit of the hex escape.
    ASSERT_GT(MB_CUR_MAX, 1u);
    // 0x81 0x5C is one character; the lone 0x5C after it is a separator.
    char text[] =
        "\x81\x5C\x5C"
        "b";
    char* path = text;
    // Only the third byte changes: 81 5C 5C 62 becomes 81 5C 2F 62. Four bytes need no padding.
    EXPECT_EQ(encode(xdr_ks_canon_pname_p_t, &path), ks_bytes({0, 0, 0, 4, 0x81, 0x5C, 0x2F, 'b'}));
}

// ---- Scalars ----

TEST(XdrKsScalars, GoldenBytes) {
    int64_t v = -2;
    // The high unit goes first.
    EXPECT_EQ(encode(xdr_ks_int64_t, &v), ks_units({0xFFFFFFFF, 0xFFFFFFFE}));
    // Same bytes as the primitive 64-bit routine.
    for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{1} << 40, INT64_MIN, INT64_MAX}) {
        int64_t a = n, b = n;
        EXPECT_EQ(encode(xdr_ks_int64_t, &a), encode(xdr_int64_t, &b)) << n;
        int64_t back = 0;
        // Encoded with one routine and decoded with the other, which shows that both types share
        // one wire form.
        ASSERT_TRUE(decode(xdr_ks_off64_t, encode(xdr_ks_int64_t, &a), &back));
        EXPECT_EQ(back, n);
    }
    uint64_t u = 0x0102030405060708ull;
    EXPECT_EQ(encode(xdr_ks_uint64_t, &u), ks_units({0x01020304, 0x05060708}));
    uint64_t u_back = 0;
    ASSERT_TRUE(decode(xdr_ks_uint64_t, ks_units({0x01020304, 0x05060708}), &u_back));
    EXPECT_EQ(u_back, u);

    char c = '\xE9';
    // The char is widened with its sign where char is signed, so 0xE9 fills the upper bytes with
    // FF.
    EXPECT_EQ(encode(xdr_ks_char_t, &c), ks_units({0xFFFFFFE9}));
    char c_back = 0;
    // Only the low byte of the unit is taken; the 0x123456 above it is dropped without an error.
    ASSERT_TRUE(decode(xdr_ks_char_t, ks_units({0x123456E9}), &c_back));
    EXPECT_EQ(c_back, '\xE9');

    int32_t off = -7;
    EXPECT_EQ(encode(xdr_ks_off32_t, &off), ks_units({0xFFFFFFF9}));
    unsigned char byte = 0xAB;
    // Unlike the char above, an unsigned byte is widened with zeros.
    EXPECT_EQ(encode(xdr_ks_byte_t, &byte), ks_units({0xAB}));
    credutl_uid_t uid = -2;
    EXPECT_EQ(encode(xdr_credutl_uid_t, &uid), ks_units({0xFFFFFFFE}));
}

TEST(XdrKsScalars, AreaHandleNeverCrosses) {
    stg_area_t area = STG_AREA_HEAP;
    // An area handle means something only inside its own process, so a 0 is sent in its place.
    EXPECT_EQ(encode(xdr_stg_area_rpc_ptr_t, &area), ks_units({0}));
    // The received unit is read, to keep the stream in step, but its value is not used: the result
    // is the null area.
    ASSERT_TRUE(decode(xdr_stg_area_rpc_ptr_t, ks_units({0x12345678}), &area));
    EXPECT_EQ(area, STG_AREA_NULL);
}

TEST(XdrKsScalars, StringPointerAndFlagItem) {
    char* absent = nullptr;
    // The lambda supplies the limit of 8, since encode calls its routine with only the stream and
    // the object. A null string is the single unit 0.
    EXPECT_EQ(encode([](xdr_stream* x, char** s) { return xdr_string_pointer(x, s, 8); }, &absent), ks_units({0}));
    char* out = reinterpret_cast<char*>(0x1);
    auto dec8 = [](xdr_stream* x, char** s) { return xdr_string_pointer(x, s, 8); };
    ASSERT_TRUE(decode(dec8, ks_units({0}), &out));
    EXPECT_EQ(out, nullptr);
    // Units 1 and 2 say that a string is present and 2 bytes long. Two padding bytes complete its
    // unit.
    ASSERT_TRUE(decode(dec8, ks_cat(ks_units({1, 2}), {'o', 'k', 0, 0}), &out));
    EXPECT_STREQ(out, "ok");
    free(out);
    out = nullptr;
    // Length 9 is one past the limit. The input holds all 12 padded bytes, so the limit alone
    // causes the refusal.
    EXPECT_FALSE(decode(dec8, ks_cat(ks_units({1, 9}), ks_bytes(12, 'z')), &out));

    strutl_flag_item_t item{"FLAG", 0x40};
    ks_bytes wire = encode(xdr_strutl_flag_item_t, &item);
    // The name goes first as a counted string, four bytes without padding, then the flag as one
    // unit.
    EXPECT_EQ(wire, ks_cat(ks_cat(ks_units({4}), {'F', 'L', 'A', 'G'}), ks_units({0x40})));
    strutl_flag_item_t back{};
    ASSERT_TRUE(decode(xdr_strutl_flag_item_t, wire, &back));
    EXPECT_STREQ(back.name, "FLAG");
    EXPECT_EQ(back.flag, 0x40u);
    xdr_free(xdr_proc<xdr_strutl_flag_item_t>, &back);
}

// ---- Socket addresses ----

TEST(XdrKsSockaddr, Ipv4) {
    ks_sockaddr_storage_t in{};
    in.ks_ss_sin.sin_family = AF_INET;
    in.ks_ss_sin.sin_port = htons(2049);
    in.ks_ss_sin.sin_addr.s_addr = htonl(0xC0A80001);
    ks_bytes wire = encode(xdr_ks_sockaddr_storage_t, &in);
    // The wire has its own family number, 1 for IPv4, followed by the address and the port as
    // plain numbers in one unit each.
    EXPECT_EQ(wire, ks_units({1, 0xC0A80001, 2049}));
    ks_sockaddr_storage_t out;
    // The comparison below covers the whole sockaddr_in, so the decoder must also clear the
    // structure's padding bytes.
    memset(&out, 0x33, sizeof(out));
    ASSERT_TRUE(decode(xdr_ks_sockaddr_storage_t, wire, &out));
    EXPECT_EQ(memcmp(&out.ks_ss_sin, &in.ks_ss_sin, sizeof(sockaddr_in)), 0);
}

TEST(XdrKsSockaddr, Ipv6) {
    ks_sockaddr_storage_t in{};
    in.ks_ss_sin6.sin6_family = AF_INET6;
    in.ks_ss_sin6.sin6_port = htons(443);
    in.ks_ss_sin6.sin6_flowinfo = 77;  // not carried
    for (int i = 0; i < 16; ++i) in.ks_ss_sin6.sin6_addr.s6_addr[i] = static_cast<uint8_t>(0xF0 + i);
    ks_bytes wire = encode(xdr_ks_sockaddr_storage_t, &in);
    // One unit for the family, 16 for the address, as each of its bytes takes a whole unit, and
    // one for the port: 72 bytes.
    ASSERT_EQ(wire.size(), 4u + 64 + 4);
    EXPECT_EQ(ks_bytes(wire.begin(), wire.begin() + 12), ks_units({2, 0xF0, 0xF1}));
    EXPECT_EQ(ks_bytes(wire.end() - 4, wire.end()), ks_units({443}));
    ks_sockaddr_storage_t out;
    memset(&out, 0x33, sizeof(out));
    ASSERT_TRUE(decode(xdr_ks_sockaddr_storage_t, wire, &out));
    EXPECT_EQ(out.ks_ss_sin6.sin6_family, AF_INET6);
    EXPECT_EQ(out.ks_ss_sin6.sin6_port, htons(443));
    // The output was filled with 0x33, so a zero here means the decoder sets the field even though
    // the wire does not carry it.
    EXPECT_EQ(out.ks_ss_sin6.sin6_flowinfo, 0u);
    EXPECT_EQ(memcmp(&out.ks_ss_sin6.sin6_addr, &in.ks_ss_sin6.sin6_addr, 16), 0);
}

TEST(XdrKsSockaddr, OtherFamiliesFail) {
    ks_sockaddr_storage_t in{};
    in.ks_ss_s.sa_family = AF_UNIX;
    EXPECT_TRUE(encode_fails(xdr_ks_sockaddr_storage_t, &in));
    ks_sockaddr_storage_t out{};
    // Family numbers other than 1 and 2 are refused, and 0 is not taken as an empty address.
    EXPECT_FALSE(decode(xdr_ks_sockaddr_storage_t, ks_units({3, 0, 0}), &out));
    EXPECT_FALSE(decode(xdr_ks_sockaddr_storage_t, ks_units({0, 0, 0}), &out));
}

// ---- Cursor handles ----

struct CursorTable {
    // Holds the state that the cursor routine shares between calls: the slot array, its size and
    // the mutex passed with them. The routine allocates and grows the array through the pointers
    // it is given; this struct frees it at the end.
    void** table = nullptr;
    uint32_t count = 0;
    tvthread_mutex_t mutex;
    CursorTable() { tvthread_mutex_init(&mutex); }
    ~CursorTable() {
        stg_free(table);
        tvthread_mutex_destroy(&mutex);
    }
    // Encodes one cursor and returns its bytes. A cursor with handle 0 gets a slot; a null cursor
    // with a handle gives that slot back. The cursor is taken by value, so the caller's own
    // variable does not change.
    ks_bytes send(void* cursor, uint32_t* handle) {
        xdr_stream x;
        xdrstg_create(&x, 0, XDR_OP_ENCODE);
        EXPECT_TRUE(xdr_ks_generic_cursor_t(&x, &cursor, handle, &table, &count, &mutex));
        ks_bytes out(x.base, x.base + xdrs_getpos(&x));
        xdrstg_destroy(&x);
        return out;
    }
    // Looks up the handle in the input and says whether it was accepted. The slot stays taken
    // until a null cursor is sent under the handle.
    bool receive(const ks_bytes& in, void** cursor, uint32_t* handle) {
        std::vector<char> buf(in.begin(), in.end());
        xdr_stream x;
        xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), XDR_OP_DECODE);
        return xdr_ks_generic_cursor_t(&x, cursor, handle, &table, &count, &mutex) != 0;
    }
};

TEST(XdrKsCursor, HandlesStartAtOneAndReuseFreeSlots) {
    CursorTable t;
    int a = 0, b = 0, c = 0;
    uint32_t h = 0;
    EXPECT_EQ(t.send(&a, &h), ks_units({1}));
    EXPECT_EQ(h, 0u) << "the handle word is reset after sending";
    EXPECT_EQ(t.send(&b, &h), ks_units({2}));

    void* cursor = nullptr;
    uint32_t got = 0;
    // Receiving handle 2 yields the pointer stored by the second send, and got keeps the handle
    // for a later release.
    ASSERT_TRUE(t.receive(ks_units({2}), &cursor, &got));
    EXPECT_EQ(cursor, &b);
    EXPECT_EQ(got, 2u);

    // Sending a null cursor under handle 1 frees slot 1 and sends 0.
    uint32_t one = 1;
    EXPECT_EQ(t.send(nullptr, &one), ks_units({0}));
    EXPECT_FALSE(t.receive(ks_units({1}), &cursor, &got)) << "an empty slot";
    EXPECT_EQ(t.send(&c, &h), ks_units({1})) << "the lowest free slot";

    ASSERT_TRUE(t.receive(ks_units({0}), &cursor, &got));
    // Handle 0 stands for the null cursor and needs no slot, so it decodes even though slot 1
    // belongs to another cursor.
    EXPECT_EQ(cursor, nullptr);
    // Two slots were ever used, so 3 lies beyond the table, and the all-ones handle must not wrap
    // around to a valid slot.
    EXPECT_FALSE(t.receive(ks_units({3}), &cursor, &got)) << "past the count";
    EXPECT_FALSE(t.receive(ks_units({0xFFFFFFFF}), &cursor, &got));
}

TEST(XdrKsCursor, TableGrowsPastItsFirstRoom) {
    CursorTable t;
    std::vector<int> cursors(40);
    for (size_t i = 0; i < cursors.size(); ++i) {
        uint32_t h = 0;
        // No slot is released in between, so the handles follow one another: the cursor at index 0
        // gets 1, the last one gets 40.
        EXPECT_EQ(t.send(&cursors[i], &h), ks_units({static_cast<uint32_t>(i + 1)}));
    }
    // The lookups start only after the last send, which shows that entries stored early survive
    // each growth of the table.
    for (size_t i = 0; i < cursors.size(); ++i) {
        void* cursor = nullptr;
        uint32_t h = 0;
        ASSERT_TRUE(t.receive(ks_units({static_cast<uint32_t>(i + 1)}), &cursor, &h));
        EXPECT_EQ(cursor, &cursors[i]);
    }
}

TEST(XdrKsCursor, ThreadsShareTheTable) {
    CursorTable t;
    // The elements serve only as distinct addresses. The vector has its full size before the
    // threads start, so those addresses do not move.
    std::vector<int> cursors(4 * 200);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 200; ++i) {
                void* mine = &cursors[static_cast<size_t>(k * 200 + i)];
                // Starts at 0 so that the send takes a new slot.
                uint32_t h = 0;
                ks_bytes wire = t.send(mine, &h);
                void* back = nullptr;
                uint32_t got = 0;
                // Other threads may add, release or grow in between, yet the handle must still
                // lead to this thread's pointer until it is released below.
                EXPECT_TRUE(t.receive(wire, &back, &got));
                EXPECT_EQ(back, mine);
                // The release uses got because the first send has reset h to 0.
                EXPECT_EQ(t.send(nullptr, &got), ks_units({0}));  // release the slot
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each of the 4 threads holds at most one slot at a time, so the table stays tiny after 800
    // sends. The count is read without the mutex because the threads have ended.
    EXPECT_LE(t.count, 5u) << "released slots are reused";
}

TEST(XdrKsStrcpy, CopiesAndReturnsTheDestination) {
    char buf[8];
    // Compares the pointers, not the text: the result must be the destination itself.
    EXPECT_EQ(xdr_ks_strcpy(buf, "abc"), buf);
    EXPECT_STREQ(buf, "abc");
}

}  // namespace
