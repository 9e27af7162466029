// The stand-in driver's state without its sockets: control calls from images
// the agent side builds, malformed images, and control-socket commands.
#include "tools/tavod/tavod_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/tavo/tavo_wire.h"
#include "lib/nt/ntsysutl.h"
#include "platform/tavod_text.h"

namespace {

using bytes = std::vector<uint8_t>;

// The descriptor borrows the string's buffer, so the string must outlive it and keep its size. The
// length leaves out the closing NUL and the capacity counts it: "vw" gives 2 and 3.
tavo_pname_desc_t desc(std::string& s) {
    return {s.data(), static_cast<uint32_t>(s.size()), static_cast<uint32_t>(s.size() + 1)};
}

// Googletest builds a new fixture for each test, so views, mounts, faults and log entries do not
// carry over from one test to the next.
class State : public ::testing::Test {
protected:
    tavod_state state{tavod_state::hooks{}};

    // Sends a block as the agent side would; the system error of the reply.
    uint32_t call(int32_t vrtype, tavo_mcb_t* block) {
        bytes image;
        EXPECT_EQ(tavo_wire_encode(*block, &image), 0);
        bytes datagram(4);
        // The first word has two uses: it carries the control code on the way in and the system
        // error on the way out, because control() writes its reply over the request.
        tavo_wire_put_u32(datagram.data(), static_cast<uint32_t>(nt_get_driver_control_code()));
        datagram.insert(datagram.end(), image.begin(), image.end());
        state.control(vrtype, &datagram);
        uint32_t error = tavo_wire_get_u32(datagram.data());
        // On a system error the block is not decoded and keeps its former contents, so its status
        // means something only when this function returns 0.
        if (error == 0) {
            EXPECT_EQ(tavo_wire_decode_reply(datagram.data() + 4, datagram.size() - 4, block), 0);
        }
        return error;
    }
    // Skips the encoder, so a test can send bytes that no valid block would produce. The datagram
    // is taken by value because control() overwrites it, and even an empty one must come back with
    // an error word to read.
    uint32_t raw(bytes datagram) {
        state.control(1, &datagram);
        return tavo_wire_get_u32(datagram.data());
    }
    // Checks the outcome against expect_ok and returns the reply text in either case.
    std::string cmd(std::vector<std::string> words, bool expect_ok = true) {
        std::string out;
        EXPECT_EQ(state.command(words, &out), expect_ok) << out;
        return out;
    }
    // Returns the status from the reply block. A refused registration is still a call without a
    // system error, hence the separate check for 0. The seed fills only time_low, so equal seeds
    // give equal uuids and seed 0 gives the nil one.
    tbs_status_t mkview(const std::string& tag_text, uint8_t seed) {
        std::string tag = tag_text, path = "/stg/" + tag_text, host = "host";
        tavo_mkviewtag_t rec{};
        rec.view_tag = desc(tag);
        rec.host_path[0] = desc(path);
        rec.host_path[1] = desc(path);
        rec.host_name = desc(host);
        rec.path = desc(path);
        rec.view_uuid.time_low = seed;
        rec.flags = 1;
        tavo_mcb_t block{TAVO_CMD_MKVIEWTAG, 0, {}, {}, TAVO_MKVIEWTAG_SIZE, &rec, 0};
        EXPECT_EQ(call(1, &block), 0u);
        return block.status;
    }
};

TEST_F(State, ViewsRegisterOncePerTagAndUuid) {
    EXPECT_EQ(mkview("a", 1), 0);
    EXPECT_EQ(mkview("a", 2), 1067);
    // The tag is new here and the uuid is taken; the line before has it the other way round. Each
    // must be unique by itself.
    EXPECT_EQ(mkview("b", 1), 1067);
    EXPECT_EQ(mkview("", 3), 1072);
    EXPECT_EQ(mkview("c", 0), 1072);  // the nil uuid
    std::string dump = cmd({"dump", "view"});
    // The blank after the tag keeps a longer tag that starts with "a" from matching.
    EXPECT_NE(dump.find("view tag=a "), std::string::npos) << dump;
    EXPECT_EQ(dump.find("tag=b"), std::string::npos);
}

TEST_F(State, MountChecksItsFixedWordsAndTheView) {
    ASSERT_EQ(mkview("vw", 1), 0);
    std::string view = "vw", vob = "/v", empty;
    tavo_mount_t rec{};
    rec.word0 = TAVO_MOUNT_WORD0;
    rec.word4 = TAVO_MOUNT_WORD4;
    rec.word88 = TAVO_MOUNT_WORD88;
    rec.word92 = TAVO_MOUNT_WORD92;
    rec.vob_tag = desc(vob);
    tavo_mcb_t block{TAVO_CMD_MOUNT, 0, desc(view), desc(view), TAVO_MOUNT_SIZE, &rec, 0};
    EXPECT_EQ(call(1, &block), 0u);
    EXPECT_EQ(block.status, 0);
    // The same block again is a duplicate mount.
    EXPECT_EQ(call(1, &block), 0u);
    EXPECT_EQ(block.status, 1067);
    // One wrong fixed word gives 1072 even though this mount already exists, so the words are
    // checked before the search for a duplicate.
    rec.word88 = 3001;
    EXPECT_EQ(call(1, &block), 0u);
    EXPECT_EQ(block.status, 1072);
    // Put back so that the unknown view is the only thing wrong with the next call.
    rec.word88 = TAVO_MOUNT_WORD88;
    std::string other = "nope";
    tavo_mcb_t unknown_view{TAVO_CMD_MOUNT, 0, desc(other), desc(other), TAVO_MOUNT_SIZE, &rec, 0};
    EXPECT_EQ(call(1, &unknown_view), 0u);
    EXPECT_EQ(unknown_view.status, 1072);
}

TEST_F(State, MalformedImagesGetAnErrorAndAreLogged) {
    EXPECT_EQ(raw({}), static_cast<uint32_t>(ENOTTY));
    // The four leading bytes pass as the control code, or the error would be ENOTTY; the two bytes
    // after them are what is too short.
    EXPECT_EQ(raw({0xE0, 0x6E, 0x09, 0x00, 1, 2}), static_cast<uint32_t>(EINVAL));  // shorter than a block
    // Long enough for a block, so only the zero control code can be at fault.
    bytes wrong_code(4 + TAVO_MCB_SIZE, 0);
    EXPECT_EQ(raw(wrong_code), static_cast<uint32_t>(ENOTTY));

    // A MKVIEWTAG whose texts point outside the image: status 1072.
    bytes img(4 + TAVO_MCB_SIZE + TAVO_MKVIEWTAG_SIZE, 0);
    tavo_wire_put_u32(img.data(), static_cast<uint32_t>(nt_get_driver_control_code()));
    uint8_t* block = img.data() + 4;
    tavo_wire_put_u32(block, TAVO_CMD_MKVIEWTAG);
    tavo_wire_put_u32(block + 32, TAVO_MKVIEWTAG_SIZE);
    // The first word of the record, just behind the block's status at 40, and then its length. The
    // text would end at 0x7FFFFFF0 + 100 = 0x80000054, far beyond the image.
    tavo_wire_put_u32(block + 44, 0x7FFFFFF0u);
    tavo_wire_put_u32(block + 48, 100);
    state.control(1, &img);
    // The call itself succeeds; the refusal is in the block's status.
    EXPECT_EQ(tavo_wire_get_u32(img.data()), 0u);
    EXPECT_EQ(static_cast<tbs_status_t>(tavo_wire_get_u32(block + 40)), 1072);

    // An unknown command.
    tavo_mcb_t unknown{41, 0, {}, {}, 0, nullptr, 0};
    EXPECT_EQ(call(0, &unknown), 0u);
    EXPECT_EQ(unknown.status, 1072);
    std::string log = cmd({"dump", "log"});
    EXPECT_NE(log.find("op=MKVIEWTAG"), std::string::npos);
    EXPECT_NE(log.find("op=VDM"), std::string::npos);
    // Images turned away for their control code are logged too, with their system error.
    EXPECT_NE(log.find("syserr=" + std::to_string(ENOTTY)), std::string::npos);
}

TEST_F(State, FaultsHitTheirCommandForTheirCount) {
    // An errno fault fails the whole call, here twice. The status fault below names its command by
    // number and has no count, so it strikes once and arrives in the reply block.
    cmd({"fault", "GET_VXSUFFIX", "errno", "EINTR", "2"});
    cmd({"fault", "11", "status", "1002"});
    char buf[16] = {};
    // An output descriptor: length 0 going in, with the capacity telling how much may be written.
    tavo_vxsuffix_t rec{{buf, 0, sizeof(buf)}};
    tavo_mcb_t block{TAVO_CMD_GET_VXSUFFIX, 0, {}, {}, TAVO_VXSUFFIX_SIZE, &rec, 0};
    EXPECT_EQ(call(0, &block), static_cast<uint32_t>(EINTR));
    EXPECT_EQ(call(0, &block), static_cast<uint32_t>(EINTR));
    EXPECT_EQ(call(0, &block), 0u);
    EXPECT_STREQ(buf, "@@");
    char dir[64] = {};
    tavo_viewtag_dir_t q{{dir, 0, sizeof(dir)}, {nullptr, 0, 0}};
    tavo_mcb_t dir_block{TAVO_CMD_GET_VIEWTAG_DIR, 0, {}, {}, TAVO_VIEWTAG_DIR_SIZE, &q, 0};
    EXPECT_EQ(call(1, &dir_block), 0u);
    EXPECT_EQ(dir_block.status, 1002);
    EXPECT_EQ(call(1, &dir_block), 0u);
    EXPECT_EQ(dir_block.status, 0);
    EXPECT_STREQ(dir, "/view/auto");
    // A fault whose count is used up leaves the list.
    EXPECT_EQ(cmd({"dump", "fault"}), "");

    cmd({"fault", "*", "errno", "13", "5"});
    EXPECT_NE(cmd({"dump", "fault"}).find("fault op=* errno=13 remaining=5"), std::string::npos);
    cmd({"fault-clear"});
    // Four or more hits would still be due, so success here shows that the clearing worked.
    EXPECT_EQ(call(1, &dir_block), 0u);
}

TEST_F(State, CommandsCheckTheirWordsAndSayWhy) {
    // Some rows have two faults and so fix the order of checks: no view "v" exists, yet "maybe" is
    // what gets reported. The large numbers lie just past their fields: 4294967297 is 2^32 + 1 and
    // would pass as 1 if cut to 32 bits, and 2147483648 is one above the largest signed 32-bit
    // value.
    const struct {
        std::vector<std::string> words;
        const char* why;  // found in the reply
    } bad[] = {
        {{}, "no command"},
        {{"nonsense"}, "unknown command \"nonsense\""},
        {{"dump", "roots"}, "dump: unknown target \"roots\""},
        {{"dump", "root", "view"}, "usage: dump"},
        {{"set-dir", "2", "/x"}, "set-dir: root type \"2\" is not 0 or 1"},
        {{"set-dir", "0"}, "usage: set-dir <root type> <directory>"},
        {{"set-dir", "0", "view"}, "set-dir: the directory \"view\" is not absolute"},
        {{"set-suffix", "x", "@@"}, "set-suffix: root type \"x\""},
        {{"device", "1", "maybe"}, "device: \"maybe\" is not on or off"},
        {{"device", "1"}, "usage: device"},
        {{"fault", "NOT_A_COMMAND", "errno", "EINTR"}, "usage: fault"},
        {{"fault", "*", "errno", "EWHAT"}, "usage: fault"},
        {{"fault", "*", "status", "x"}, "usage: fault"},
        {{"fault", "*", "status", "1", "0"}, "usage: fault"},
        {{"fault-clear", "now"}, "usage: fault-clear"},
        {{"xstat-seed"}, "usage: xstat-seed"},
        {{"xstat-seed", "/p", "size=big"}, "xstat-seed: bad value \"big\" for size"},
        {{"xstat-seed", "/p", "obj=zz"}, "xstat-seed: bad value \"zz\" for obj"},
        {{"xstat-seed", "/p", "sise=5"}, "xstat-seed: unknown field \"sise\""},
        {{"xstat-seed", "/p", "size"}, "xstat-seed: \"size\" is not key=value"},
        {{"xstat-live", "noview", "on"}, "no view noview"},
        {{"xstat-live", "v", "maybe"}, "xstat-live: \"maybe\" is not on or off"},
        {{"call", "not-a-uuid", "0", "-"}, "usage: call"},
        {{"call", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9", "1", "abc"}, "usage: call"},
        {{"call", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9", "1", "-"}, "no channel"},
        {{"call", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9", "1", "-", "timout=5"}, "call: unknown field"},
        {{"stop", "now"}, "usage: stop"},
        // Numbers beyond their fields are refused, not cut to fit.
        {{"fault", "*", "status", "4294967297"}, "usage: fault"},
        {{"xstat-seed", "/p", "nlink=4294967296"}, "xstat-seed: bad value \"4294967296\" for nlink"},
        {{"xstat-seed", "/p", "status=2147483648"}, "xstat-seed: bad value \"2147483648\" for status"},
        {{"xstat-seed", "/p", "mode=-1"}, "xstat-seed: bad value \"-1\" for mode"},
        {{"call", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9", "4294967297", "-"}, "usage: call"},
        {{"call", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9", "1", "-", "capacity=4294967296"}, "usage: call"},
        {{"call", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9", "1", "-", "timeout=4294967297"}, "usage: call"},
    };
    for (const auto& c : bad) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(tavod_text::join(c.words));
        std::string out;
        EXPECT_FALSE(state.command(c.words, &out));
        EXPECT_NE(out.find(c.why), std::string::npos) << out;
    }
    // Nothing refused was applied.
    EXPECT_EQ(cmd({"dump", "root"}),
              "root 0 device=on dir=/view suffix=@@\nroot 1 device=on dir=/view/auto suffix=@@\n");
    // The refused xstat-seed rows named "/p", and none may leave a partly filled entry behind.
    EXPECT_EQ(cmd({"dump", "xstat"}), "");
    // A blank inside a value is dumped as %20, so a dump line can still be split at its blanks.
    cmd({"set-dir", "1", "/a b"});
    EXPECT_NE(cmd({"dump", "root"}).find("dir=/a%20b"), std::string::npos);
    cmd({"set-dir", "0", ""});  // no root
    // An empty value is written as a lone %, which keeps the word from looking cut off.
    EXPECT_NE(cmd({"dump", "root"}).find("root 0 device=on dir=% "), std::string::npos);
    cmd({"xstat-seed", "/p", "size=7", "mode=0755"});
    // Fields not given are 0, and the mode is accepted although the dump does not print it.
    EXPECT_EQ(cmd({"dump", "xstat"}), "xstat path=/p status=0 mtype=0 size=7\n");
}

TEST(TavodText, WordsSurviveQuoting) {
    // Each word is a hard case for the quoting: a separator inside, nothing at all, the escape
    // character itself, control characters and bytes above 127.
    std::vector<std::string> words = {"plain", "two words", "", "50%", "tab\there", "new\nline", "\xc3\xa9"};
    std::vector<std::string> back;
    ASSERT_TRUE(tavod_text::split(tavod_text::join(words), &back));
    EXPECT_EQ(back, words);
    // An escape needs two hex digits: the first text has two characters that are not hex, the
    // second ends after one digit.
    EXPECT_FALSE(tavod_text::split("bad%zz", &back));
    EXPECT_FALSE(tavod_text::split("bad%4", &back));
    std::vector<uint8_t> data;
    EXPECT_TRUE(tavod_text::unhex("00ff7A", &data));
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 255, 0x7a}));
    // An odd number of digits does not make whole bytes.
    EXPECT_FALSE(tavod_text::unhex("abc", &data));
    EXPECT_FALSE(tavod_text::unhex("zz", &data));
    // The key must match whole: "b" finds its own empty value, not the 3 that belongs to "bb".
    EXPECT_EQ(tavod_text::field({"a=1", "b=", "bb=3"}, "b"), "");
    EXPECT_EQ(tavod_text::field({"a=1", "b=", "bb=3"}, "bb"), "3");
}

}  // namespace
