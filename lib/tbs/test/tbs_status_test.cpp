// Status texts, the conversions between statuses and error numbers, and the
// message tables of the library.
#include "lib/tbs/tbs_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/msg/imsg_err.h"

// The base library's writer of catalog files, for the translated-text case.
#include "lib/ks/msg/test/msgcat_util.cpp"

namespace {

// Pairs a status with the exact text expected for it. The table below is written out by hand
// instead of being read from the library, so that a changed, lost or shifted text shows up as a
// difference. The tests further down use it for the built-in texts, while gaps, mirrored error
// numbers and translated texts are checked separately.
struct status_text {
    tbs_status_t status;
    const char* text;
};

// Every status of the status table with its exact text.
const status_text kStatusTable[] = {
    {1001, "error detected by Torvane subsystem"},
    {1002, "Torvane object not found"},
    {1003, "not a Torvane object"},
    {1004, "timed out trying to communicate with Torvane remote server"},
    {1005, "reference to non-existent Torvane object"},
    {1007, "incompatible versions of Torvane software and/or databases"},
    {1008, "unknown error in lens_server"},
    {1009, "unknown error in VOB"},
    {1010, "unknown error in VOB database"},
    {1011, "unknown error in TAVO file system"},
    {1012, "no configuration specification set"},
    {1013, "directory not selected in configuration specification"},
    {1014, "no version selected in configuration specification"},
    {1015, "view cleartext fetch failure"},
    {1016, "VOB unknown to lens_server"},
    {1017, "VOB has been renamed or recreated"},
    {1018, "view has been renamed or recreated"},
    {1019, "VOB database needs recovery"},
    {1020, "VOB database is locked"},
    {1022, "view database needs recovery"},
    {1023, "view database needs reformatting"},
    {1024, "VOB database needs reformatting"},
    {1025, "error in configuration specification"},
    {1026, "registry has been modified"},
    {1027, "replay of VOB operation already done"},
    {1028, "unable to replay VOB operation because of missing input"},
    {1029, "specified host is not a registry server"},
    {1031, "database timed out"},
    {1032, "operation requires a view"},
    {1033, "success, with exception"},
    {1034, "error detected by Torvane subsystem (container modified by another process)"},
    {1035, "error detected by Torvane subsystem (retryable during Polyhold replay)"},
    {1036,
     "view storage directory or control files unavailable --\nadditional information may be present in the view server "
     "host's view log"},
    {1037, "view contact error - view unavailable"},
    {1038, "checkouts prevent the operation completing"},
    {1039, "the requested operation is denied"},
    {1040, "object locks prevent the operation completing"},
    {1041, "not the master of the object"},
    {1043, "The feature level of the VOB family is not high enough to permit this operation.\n"},
    {1044, "The replica that you are trying to connect to has been marked as not having IP connectivity."},
    {1045, "object is a TESK object"},
    {1046, "the operation was canceled while in progress"},
    {1047, "object mastership has transferred to the requesting replica"},
    {1048, "object is not the last version on the branch"},
    {1049, "RPC XID stale - older than last seen on transport address"},
    {1050, "database updated but a file system operation failed"},
    {1101, "error detected by synchronization management server"},
    {1102, "synchronization management server memory exhausted"},
    {1103, "internal error in synchronization management server"},
    {1104, "internal error in synchronization management server due to an invalid function argument"},
    {1105, "error detected by synchronization management server's database subsystem"},
    {1106, "could not find a required object in the synchronization management server's database"},
    {1107,
     "error in synchronization management server database: no more space in the filesystem holding its syncmgrdb "
     "directory"},
    {1108, "synchronization management server is not active"},
    {1109, "synchronization management server is shutting down"},
    {1110, "synchronization management server has reached the limit of export jobs that it can activate"},
    {1111, "RPC reply too big for UDP transport"},
    {1112,
     "Access control list too long, storage pool file system misconfigured for ACLs, or unknown user/group in ACL"},
    {1113, "Access control list too long to send in RPC over UDP transport"},
    {100001, "cannot login to the server"},
    {100002, "unable to process request: session expired"},
    {100003, "config spec needs to be synchronized with the stream"},
    {100004, "activity already exists"},
    {100005, "stream already exists"},
    {100006, "must merge the latest version into the checkout before checking it in"},
    {100007, "client is too old for this server. Please upgrade client software"},
    {100008, "client is too new for this server. Please revert client software"},
    {100009, "checkout version is not LATEST on the branch"},
    {100010, "version discordance detected"},
    {100011, "VOB was reformatted. Client version tree data is invalid"},
    {100012, "unable to start deliver - the list of activities to deliver is invalid"},
    {100013, "the proposed configuration change to the stream is invalid"},
    {100014, "Deliver in progress"},
    {100015, "Deliver from project integration stream not allowed"},
    {100022, "server too busy to perform the operation"},
    {100023, "unable to encode character"},
};

TEST(TbsStrerror, EveryStatusOfTheTableGivesItsText) {
    for (const status_text& s : kStatusTable) {
        // The status is added to the failure output because a wrong text alone would not tell
        // which entry of the table broke.
        EXPECT_STREQ(s.text, tbs_strerror(s.status)) << s.status;
    }
}

// Statuses 1051 to 1089 have no text of their own: the status is turned into an error number and
// the system text of that number is used. So 1052 becomes ENOENT and gives its text.
TEST(TbsStrerror, MirrorStatusesGiveTheSystemTextOfTheirNumber) {
    for (tbs_status_t st = 1051; st <= 1089; ++st) {
        // Copied into a string first, so the comparison does not depend on how long the buffer
        // behind the system text stays valid.
        const std::string expected = imsg_strerror(tbs_status2errno(st));
        EXPECT_EQ(expected, tbs_strerror(st)) << st;
    }
    EXPECT_EQ(std::string(imsg_strerror(ENOENT)), tbs_strerror(1052));
    // A mirror no error number produces reads as EIO.
    EXPECT_EQ(std::string(imsg_strerror(EIO)), tbs_strerror(1053));
}

// Values below 1000 are taken as error numbers. -1 is the special case and reads as EIO, while -7
// goes to the system text unchanged.
TEST(TbsStrerror, StatusesBelow1000AreErrorNumbers) {
    EXPECT_EQ(std::string(imsg_strerror(EINVAL)), tbs_strerror(EINVAL));
    EXPECT_EQ(std::string(imsg_strerror(ENOENT)), tbs_strerror(ENOENT));
    EXPECT_EQ(std::string(imsg_strerror(EIO)), tbs_strerror(-1));
    // Other negative values are passed through as they are.
    EXPECT_EQ(std::string(imsg_strerror(-7)), tbs_strerror(-7));
}

TEST(TbsStrerror, UnknownStatusesOfEveryRangeAreNamed) {
    // The values sit on the edges and in the gaps of the known ranges: 1000 is the first that is
    // not an error number, 1006 and 1021 are holes, 1090 follows the last mirror, 1114 and 100024
    // follow the last entries of their blocks.
    const tbs_status_t unknown[] = {1000, 1006, 1021,   1030,   1042,   1090,   1100,
                                    1114, 5000, 100000, 100016, 100021, 100024, 2000000000};
    for (tbs_status_t st : unknown) {
        const std::string expected = "Unrecognized status \"" + std::to_string(st) + "\" (from a newer server?)";
        EXPECT_EQ(expected, tbs_strerror(st)) << st;
    }
}

// Both calls return the same address, so the first pointer reads the second text afterwards. A
// caller that needs two texts at once, for example in one message, must copy the first.
TEST(TbsStrerror, TheThreadKeepsOneBufferThatTheNextCallOverwrites) {
    const char* first = tbs_strerror(1001);
    const char* second = tbs_strerror(1002);
    EXPECT_EQ(first, second);
    EXPECT_STREQ("Torvane object not found", first);
}

TEST(TbsStrerror, ThreadsNeverShareABuffer) {
    // Fetched before the other thread starts, so the check after the join shows that the other
    // thread's call left this text alone.
    const char* mine = tbs_strerror(1001);
    const char* theirs = nullptr;
    std::string their_text;
    std::thread t([&] {
        theirs = tbs_strerror(1002);
        // The text is copied inside the thread, because its buffer may be gone once the thread
        // ends. After the join the pointer is compared as an address and not read.
        their_text = theirs;
    });
    t.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ("error detected by Torvane subsystem", mine);
    EXPECT_EQ("Torvane object not found", their_text);
}

// Clears NLSPATH before and after each test: a value from the environment could bring in foreign
// translations, and one left behind would affect the tests that expect built-in texts.
class TbsStrerrorCatalog : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("NLSPATH"); }
    void TearDown() override { ::unsetenv("NLSPATH"); }
    msgcat_testing::temp_dir dir_;
};

TEST_F(TbsStrerrorCatalog, TranslatedTextsAreUsedAndCutToTheBuffer) {
    // Message number 12 (status 1002) longer than the per-thread buffer, and
    // number 110 (the unknown-status text) translated with its insert.
    const std::string long_text(3000, 'x');
    // The file carries the catalog name of the message table, tbs_lib, which replaces %N in
    // NLSPATH, and the messages go into set 1 like that table. The catalog is in place before
    // NLSPATH points to it and before the first text is asked for.
    msgcat_testing::write_file(
        dir_ / "tbs_lib.cat",
        msgcat_testing::build_catalog(
            {{1, {{11, "erreur du sous-systeme"}, {12, long_text}, {110, "statut %d inconnu"}}}}));
    ::setenv("NLSPATH", (dir_.path() + "/%N.cat").c_str(), 1);

    EXPECT_STREQ("erreur du sous-systeme", tbs_strerror(1001));
    // The 3000 characters are cut to one less than the buffer size, which leaves room for the
    // terminator; a long translation is shortened, not refused.
    const char* cut = tbs_strerror(1002);
    EXPECT_EQ(std::string(TBS_STRERROR_BUF_SIZE - 1, 'x'), cut);
    // 1090 is an unknown status, so it takes message 110, and the translated text still gets the
    // number through its %d.
    EXPECT_STREQ("statut 1090 inconnu", tbs_strerror(1090));
    // Messages the catalog lacks keep their built-in texts.
    EXPECT_STREQ("not a Torvane object", tbs_strerror(1003));
}

// Serves tables read in both directions, so the order of the two members says nothing about which
// value goes in. The mirror table must hold both ways; the table in the later test is checked from
// status to error number alone.
struct errno_status {
    int error_number;
    tbs_status_t status;
};

// The mirror table with Linux numbering: the socket layer's "too many levels of
// symbolic links", "stale handle" and "protocol family not supported" are
// ELOOP, ESTALE and EPFNOSUPPORT here.
const errno_status kMirrors[] = {
    {EPERM, 1051},     {ENOENT, 1052}, {EIO, 1055},    {ENXIO, 1056},        {ENOMEM, 1062},    {EACCES, 1063},
    {EEXIST, 1067},    {EXDEV, 1068},  {ENODEV, 1069}, {ENOTDIR, 1070},      {EISDIR, 1071},    {EINVAL, 1072},
    {EFBIG, 1077},     {ENOSPC, 1078}, {EROFS, 1080},  {EMLINK, 1081},       {ELOOP, 1083},     {ENAMETOOLONG, 1084},
    {ENOTEMPTY, 1085}, {ESTALE, 1087}, {EBUSY, 1088},  {EPFNOSUPPORT, 1089}, {ECANCELED, 1046},
};

// The round trip has to return the starting number. EPERM, for example, becomes 1051 and then
// EPERM again. ECANCELED is the pair outside the block 1051 to 1089: it shares 1046 with the text
// about a canceled operation.
TEST(TbsErrnoStatus, EveryMirroredNumberMapsAndComesBack) {
    for (const errno_status& m : kMirrors) {
        EXPECT_EQ(m.status, tbs_errno2status(m.error_number)) << m.error_number;
        EXPECT_EQ(m.error_number, tbs_status2errno(tbs_errno2status(m.error_number))) << m.error_number;
    }
}

TEST(TbsErrnoStatus, NumbersWithoutMirrorGiveTheGenericStatus) {
    // Even 0 gives 1001, so a caller has to test for success before converting. The way back is
    // not exact for these numbers: EAGAIN becomes 1001, and 1001 becomes EIO.
    for (int e : {0, EAGAIN, EINTR, ENOTSUP, ETIMEDOUT, ECONNREFUSED, -1, 100000}) {
        EXPECT_EQ(1001, tbs_errno2status(e)) << e;
    }
}

TEST(TbsErrnoStatus, StatusesMapBackAsTheTableSays) {
    // Several statuses share one error number, so this direction loses detail. 1012 and 1014 both
    // become ENOENT, and converting ENOENT again gives 1052, neither of the two. Code that needs
    // the exact cause must keep the status itself.
    const errno_status back[] = {
        {0, 0},        {ENOENT, 1012}, {ENOENT, 1014}, {ESTALE, 1013}, {ESTALE, 1016},       {ESTALE, 1017},
        {EROFS, 1020}, {EROFS, 1022},  {EIO, -1},      {EIO, 1023},    {EIO, 1024},          {EIO, 1025},
        {EIO, 1031},   {ENOMEM, 1102}, {EINVAL, 1104}, {ENOSPC, 1107}, {EPFNOSUPPORT, 1089}, {ELOOP, 1083},
    };
    for (const errno_status& b : back) {
        EXPECT_EQ(b.error_number, tbs_status2errno(b.status)) << b.status;
    }
    // Other values below 1000 are themselves; anything else is EIO.
    EXPECT_EQ(EACCES, tbs_status2errno(EACCES));
    // Negative values other than -1 pass through, so -5 stays -5 while -1 in the table above
    // becomes EIO.
    EXPECT_EQ(-5, tbs_status2errno(-5));
    // These cover generic statuses, a mirror without an error number, a gap, and values from
    // higher ranges; EIO is the common fallback, so it does not prove that an input or output
    // error took place.
    for (tbs_status_t st : {1001, 1002, 1053, 1090, 1101, 20001, 100001}) {
        EXPECT_EQ(EIO, tbs_status2errno(st)) << st;
    }
}

// Pins the sizes, numbers and some texts of both tables. Message numbers tie a text to its
// translation in a catalog, while other modules pick texts by index, so inserting or removing an
// entry can break either link.
TEST(TbsMessageTables, TablesHaveTheirSizesAndAscendingNumbers) {
    const imsg_msg_table_t* cmsg = _tbs_cmsg_tbs_msg_table_adr();
    const imsg_msg_table_t* tbs = _tbs_tbs_msg_table_adr();
    EXPECT_STREQ("tbs_lib", cmsg->catalog);
    EXPECT_STREQ("tbs", cmsg->module);
    EXPECT_EQ(1, cmsg->set);
    EXPECT_EQ(178, cmsg->count);
    EXPECT_EQ(3, tbs->set);
    EXPECT_EQ(36, tbs->count);
    for (const imsg_msg_table_t* t : {cmsg, tbs}) {
        // The comparison is strict, so a number used twice fails as well as one out of order. The
        // loop starts at 1 because each entry is compared with the one before it.
        for (int i = 1; i < t->count; ++i) EXPECT_LT(t->numbers[i - 1], t->numbers[i]) << t->set << ":" << i;
    }
    // Texts other modules print by index, with their message numbers.
    EXPECT_STREQ("Unable to access \"%s\": %s.\n", cmsg->texts[25]);
    EXPECT_EQ(26, cmsg->numbers[25]);
    EXPECT_STREQ("Operation \"%s\" failed: %s.\n", cmsg->texts[46]);
    EXPECT_EQ(47, cmsg->numbers[46]);
    // Numbers have gaps, so an index cannot be turned into a number by adding 1 throughout: index
    // 46 has number 47, but index 116 has 121, and the last index, 177, has 189.
    EXPECT_STREQ("Unable to replace \"%s\" with \"%s\": %s.\n", cmsg->texts[116]);
    EXPECT_EQ(121, cmsg->numbers[116]);
    // The literal is split after the control bytes because a hexadecimal escape takes in as many
    // hex digits as follow. Written in one piece, \x01 followed by 1B would be read as the single
    // escape \x011B.
    EXPECT_STREQ(
        "\x01\x01"
        "1BINTERNAL ERROR\x01\x01"
        "0B detected and logged in \"%s\".\n",
        cmsg->texts[33]);
    EXPECT_EQ(189, cmsg->numbers[177]);
    EXPECT_STREQ("Can't generate a UUID (possible network/adapter configuration problem) - UuidCreate error %d\n",
                 tbs->texts[24]);
    EXPECT_EQ(25, tbs->numbers[24]);
    // Index 35 is the last of the 36 entries, and its number is 39, so the second table has gaps
    // in its numbering too.
    EXPECT_STREQ("Testfixes detected:\n", tbs->texts[35]);
    EXPECT_EQ(39, tbs->numbers[35]);
}

}  // namespace
