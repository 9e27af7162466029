// View-private directories and their names.
#include "lib/kxadb/kxa_db_dirent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "testing/message_capture.h"

using kxadb_testing::count_of;
using kxadb_testing::engine_damage;
using kxadb_testing::test_fstat;
using kxadb_testing::test_oid;

namespace {

// Names in view-private directories are created, looked up, listed, unlinked and deleted here, and
// the results checked both through the calls and by counting or reading database records. The
// fixture gives each test one VOB and one directory. Buffers filled by kxa_db_readdir and
// kxa_db_inventory are unpacked by parse_readdir and parse_inventory, and read_all joins
// successive reads through the last cookie. Expected state words follow one pattern: 0x1000 is in
// all of them, 0x400 is added when a name has no object, and 0x800, 0x20 and 0x200000 are kept as
// given. Captured messages tell logged refusals from silent ones.
struct Entry {
    uint32_t dbid;
    uint32_t mtype;
    uint32_t cookie;
    uint32_t state;
    std::string name;
};

// The records of a readdir buffer.
std::vector<Entry> parse_readdir(const std::vector<char>& buf, size_t used) {
    std::vector<Entry> out;
    for (size_t at = 0; at < used;) {
        view_db_readdir_entry head{};
        // Copies the fixed head only, because the name begins directly after it and records are
        // packed at offsets that need not suit the struct's alignment.
        std::memcpy(&head, buf.data() + at, KXA_READDIR_ENTRY_HEAD);
        const char* name = buf.data() + at + KXA_READDIR_ENTRY_HEAD;
        EXPECT_EQ(name[head.name_len], '\0');
        out.push_back({head.dbid, head.mtype, head.cookie, head.state, std::string(name, head.name_len)});
        // The step must be the same size function the writer's records follow: the head, the name,
        // its null byte, then padding. A three-byte name takes 18 + 3 + 1 = 22 bytes, padded to
        // 24, so stepping by the unpadded length would land inside the padding.
        at += kxa_db_entry_size(KXA_READDIR_ENTRY_HEAD, head.name_len);
    }
    return out;
}

// The head is kept whole, so that tests can compare its uuid, oids, state and cursor; the name
// follows it in the buffer and is copied out separately.
struct InvEntry {
    view_inv_entry head;
    std::string name;
};

// Unpacks an inventory buffer as parse_readdir does a readdir one, but with its own head size.
// Only the first used bytes hold records; with used 0 the result is empty, which is what a refused
// or fruitless call gives.
std::vector<InvEntry> parse_inventory(const std::vector<char>& buf, size_t used) {
    std::vector<InvEntry> out;
    for (size_t at = 0; at < used;) {
        InvEntry e{};
        std::memcpy(&e.head, buf.data() + at, KXA_INV_ENTRY_HEAD);
        e.name.assign(buf.data() + at + KXA_INV_ENTRY_HEAD, e.head.name_len);
        EXPECT_EQ(buf[at + KXA_INV_ENTRY_HEAD + e.head.name_len], '\0');
        out.push_back(e);
        at += kxa_db_entry_size(KXA_INV_ENTRY_HEAD, e.head.name_len);
    }
    return out;
}

// RecordTest supplies the database and the make_vob and make_inode helpers; this class adds the
// directory the names go into and the reading helpers.
class KxaDbDirent : public kxadb_testing::RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        vob_ = make_vob(1);
        // Object number 1 gives the directory the oid test_oid(1), which the inventory test
        // searches for. Further objects in the tests take numbers from 2 up, so that they don't
        // collide with it.
        dir_ = make_inode(vob_, 1, TBS_FTYPE_DIR);
    }

    tbs_fstat_db_s fstat_of(uint32_t dbid) {
        tbs_fstat_db_s f{};
        // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and can't
        // be used in a function that returns one. After a failure the caller goes on with whatever
        // is in f, which starts as zeros.
        EXPECT_EQ(kxa_db_inode_read(dbid, nullptr, nullptr, &f, nullptr, nullptr), 0);
        return f;
    }

    // Every name of dir read in buffers of size bytes, each read resuming
    // after the last cookie of the one before.
    std::vector<Entry> read_all(uint32_t dir, size_t size, int* reads = nullptr) {
        std::vector<Entry> all;
        uint32_t cookie = 0;
        // The limit keeps a readdir that never reports its end from hanging the test. It is far
        // above need: the largest directory here has eight names.
        for (int n = 0; n < 1000; ++n) {
            std::vector<char> buf(size);
            size_t used = 0;
            int end = 0;
            EXPECT_EQ(kxa_db_readdir(dir, cookie, buf.data(), size, &used, &end), 0);
            for (const Entry& e : parse_readdir(buf, used)) {
                all.push_back(e);
                // Cookies mean "after this name", so the last one parsed is where the next read
                // resumes.
                cookie = e.cookie;
            }
            if (end) {
                if (reads != nullptr) {
                    *reads = n + 1;
                }
                return all;
            }
            // A read that isn't the last must return at least one record; otherwise the cookie
            // would stay the same and the next read would repeat this one.
            EXPECT_NE(used, 0u);
        }
        ADD_FAILURE() << "no end";
        return all;
    }

    // Both members are dbids, not addresses from kxa_addr_of. gtest builds a new fixture object
    // for each test, and SetUp fills them in again.
    uint32_t vob_ = 0;
    uint32_t dir_ = 0;
};

// Names of every length class, a pair sharing their hash, a subdirectory and
// a white-out, entered with kxa_db_link and read back.
TEST_F(KxaDbDirent, DirectoryScenarioTable) {
    // The precondition for the "ab" and "bB" rows: with equal hashes, a look-up can tell the two
    // apart only by comparing the names themselves. If the hash function changes, another
    // colliding pair is needed here.
    ASSERT_EQ(kxa_db_hash_name("ab"), kxa_db_hash_name("bB"));
    struct Name {
        std::string name;
        tbs_ftype_t type;  // 0: a white-out, no object
        uint32_t state;
    };
    const std::vector<Name> names = {
        {"a", TBS_FTYPE_REG, 0},
        {std::string(25, 'q'), TBS_FTYPE_REG, 0x800},
        {std::string(26, 'q'), TBS_FTYPE_REG, 0x20},
        {std::string(255, 'L'), TBS_FTYPE_REG, 0},
        {"ab", TBS_FTYPE_REG, 0},
        {"bB", TBS_FTYPE_REG, 0x200000},
        {"sub", TBS_FTYPE_DIR, 0},
        {"gone", 0, 0x800},
    };
    std::map<std::string, uint32_t> objects;
    // The size expected of the directory, which is 89 before it has names. Every name, white-outs
    // included, adds its length plus 43: after "a" the size is 89 + 1 + 43 = 133.
    int64_t size = 89;
    uint32_t n = 10;
    for (const Name& e : names) {
        SCOPED_TRACE(e.name.size());
        // A white-out passes object 0. Only real objects use up a number, and starting at 10 stays
        // clear of the directory's own number 1.
        const uint32_t obj = e.type == 0 ? 0 : make_inode(vob_, n++, e.type);
        objects[e.name] = obj;
        tbs_fstat_db_s dir_f{};
        tbs_fstat_db_s obj_f{};
        uint32_t cookie = 0;
        ASSERT_EQ(kxa_db_link(dir_, e.name.c_str(), obj, e.state, &dir_f, &obj_f, 0, nullptr, &cookie), 0);
        size += int64_t(e.name.size()) + 43;
        EXPECT_EQ(dir_f.size, size);
        // Cookies run on from 0x40000002 in the order of linking, and a white-out takes one like
        // any other name. The pointer difference is the row's index, so the eighth name, "gone",
        // gets 0x40000009.
        EXPECT_EQ(cookie, 0x40000002u + uint32_t(&e - names.data()));
        if (obj != 0) {
            // Linking adds one to the object's count, so a directory goes from 1 to 2, while a
            // file has 1 after its first name. The count is checked both in the returned fstat and
            // in the record read back.
            const uint32_t links = e.type == TBS_FTYPE_DIR ? 2 : 1;  // a new directory has 1
            EXPECT_EQ(obj_f.nlink, links);
            EXPECT_EQ(fstat_of(obj).nlink, links);
        }
    }
    // Reads the directory afresh, to check that the attributes handed back by the last link were
    // also stored.
    const tbs_fstat_db_s dir_f = fstat_of(dir_);
    EXPECT_EQ(dir_f.size, size);
    EXPECT_EQ(dir_f.nlink, 2u);  // one more for the subdirectory
    EXPECT_EQ(dir_f.ctime.tv_sec, dir_f.mtime.tv_sec);
    EXPECT_EQ(dir_f.ctime.tv_usec, dir_f.mtime.tv_usec);
    EXPECT_GT(dir_f.mtime.tv_sec, 1000);

    // Names of 25 bytes and fewer need no chain; 26 and more have one each.
    EXPECT_EQ(count_of(DB_BYTES), 2);

    orvel_testing::MessageCapture messages;
    // 255 bytes is the longest name accepted, as the table's 'L' row shows; 256 is refused. The
    // empty name is refused with a different status, and the refusals are logged.
    EXPECT_EQ(kxa_db_link(dir_, std::string(256, 'x').c_str(), 0, 0, nullptr, nullptr, 0, nullptr, nullptr),
              TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(kxa_db_link(dir_, "", 0, 0, nullptr, nullptr, 0, nullptr, nullptr), TBS_ST_EINVAL);
    EXPECT_NE(messages.text().find("Link of "), std::string::npos);

    // Look-ups find each name whole, with its object and state word.
    for (const Name& e : names) {
        // Starts at a value no white-out may return, so the check of obj proves that the look-up
        // wrote the 0.
        uint32_t obj = 7;
        uint32_t state = 0;
        ASSERT_EQ(kxa_db_dir_entry_lookup(dir_, e.name.c_str(), &obj, &state), 0) << e.name;
        EXPECT_EQ(obj, objects[e.name]);
        // The expected word goes through the same two steps as a real one: stored form, then
        // rebuilt. For "gone", 0x800 is stored as 1 and comes back as 0x1C00, since it has no
        // object; the 25-byte name with the same state comes back as 0x1800.
        EXPECT_EQ(state, kxa_name_state_word(kxa_name_state_store(e.state), obj != 0));
    }
    messages.clear();
    uint32_t obj = 0;
    // Shares its first 25 bytes with two linked names, so a match on the part of the name kept
    // outside the chain must not be enough. Below, "bb" differs from "bB" in case only. Neither
    // miss is logged, unlike the refused links above.
    std::string near = std::string(25, 'q') + "r";  // differs in its 26th byte only
    EXPECT_EQ(kxa_db_dir_entry_lookup(dir_, near.c_str(), &obj, nullptr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(kxa_db_dir_entry_lookup(dir_, "bb", &obj, nullptr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(messages.text(), "");

    // Read back in small buffers: every name once, in the order made.
    for (size_t size_of_buf : {size_t(277), size_t(600), size_t(4096)}) {
        SCOPED_TRACE(size_of_buf);
        int reads = 0;
        const std::vector<Entry> all = read_all(dir_, size_of_buf, &reads);
        ASSERT_EQ(all.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(all[i].name, names[i].name);
            EXPECT_EQ(all[i].cookie, 0x40000002u + uint32_t(i));
            EXPECT_EQ(all[i].dbid, objects[names[i].name]);
            // mtype depends here on whether there is an object, not on its type: the subdirectory
            // gives the same 19 as the files.
            EXPECT_EQ(all[i].mtype, all[i].dbid != 0 ? 19u : 0u);
            EXPECT_EQ(all[i].state, kxa_name_state_word(kxa_name_state_store(names[i].state), all[i].dbid != 0));
        }
        // The eight records add up to 484 bytes, so one read holds them all. It must report the
        // end in that same read, not leave it to a second, empty one.
        if (size_of_buf == 4096) {
            EXPECT_EQ(reads, 1);
        }
    }
    EXPECT_EQ(engine_damage(), "");
}

// A record is taken only if at least one byte of the buffer would remain after it, so a buffer of
// exactly the record's size is too small.
TEST_F(KxaDbDirent, ReaddirFitsRecordsWithAByteToSpare) {
    std::vector<size_t> sizes;
    for (const char* name : {"one", "two2", "three", "four4444"}) {
        ASSERT_EQ(kxa_db_link(dir_, name, 0, 0, nullptr, nullptr, 1, nullptr, nullptr), 0);
        sizes.push_back(kxa_db_entry_size(KXA_READDIR_ENTRY_HEAD, std::strlen(name)));
    }
    EXPECT_EQ(sizes[0], 24u);  // 18 + 3 + 1, rounded to 4
    const size_t two = sizes[0] + sizes[1];
    // With the first two records 24 bytes each, 24 bytes are refused, 25 give one record, 48 still
    // give one and 49 give two. A buffer that can't take even the first record is an error,
    // whereas one that fills up later is a normal partial read.
    struct {
        size_t size;
        size_t records;
        tbs_status_t st;
    } cases[] = {
        {sizes[0], 0, TBS_ST_ENAMETOOLONG},
        {sizes[0] + 1, 1, 0},
        {two, 1, 0},
        {two + 1, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buf(c.size);
        size_t used = 0;
        // Starts at 1 so that the check for 0 proves the call wrote it, in the refused case too.
        // Two or more of the four names remain after each of these reads.
        int end = 1;
        orvel_testing::MessageCapture messages;
        EXPECT_EQ(kxa_db_readdir(dir_, 0, buf.data(), c.size, &used, &end), c.st);
        EXPECT_EQ(parse_readdir(buf, used).size(), c.records);
        EXPECT_EQ(end, 0);
        EXPECT_EQ(messages.text().find("Readdir from dbid") != std::string::npos, c.st != 0);
    }

    // The rest after the last cookie given; cookies before the first name's,
    // and those at or past 0x80000000, read from the start.
    std::vector<char> buf(256);
    size_t used = 0;
    int end = 0;
    // This is the cookie of "two2", the second name, so the read goes on with "three" (0x40000004)
    // and "four4444" (0x40000005).
    ASSERT_EQ(kxa_db_readdir(dir_, 0x40000003u, buf.data(), buf.size(), &used, &end), 0);
    std::vector<Entry> rest = parse_readdir(buf, used);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].name, "three");
    EXPECT_EQ(end, 1);
    for (uint32_t cookie : {0u, 0x3FFFFFFFu, 0x40000001u, 0x80000000u, 0xFFFFFFFFu}) {
        ASSERT_EQ(kxa_db_readdir(dir_, cookie, buf.data(), buf.size(), &used, &end), 0);
        EXPECT_EQ(parse_readdir(buf, used).size(), 4u) << std::hex << cookie;
    }
    // The last name's own cookie leaves nothing to return. That is a successful read with no bytes
    // and the end set, not an error.
    ASSERT_EQ(kxa_db_readdir(dir_, 0x40000005u, buf.data(), buf.size(), &used, &end), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(end, 1);
}

// Just three bits of a given state word survive: 0x800 is stored as 1, 0x20 as 2 and 0x200000 as
// 4. The rest of the word is rebuilt on reading, with 0x1000 added in each case and 0x400 only for
// a name without an object.
TEST_F(KxaDbDirent, NameStateWordsStoredAndRebuilt) {
    const uint32_t file = make_inode(vob_, 2, TBS_FTYPE_REG);
    ASSERT_EQ(kxa_db_link(dir_, "f", file, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(dir_, "w", 0, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    // For example, 0x200820 is stored as 1 + 2 + 4 = 7 and read back as 0x201820 for "f", and as
    // 0x201C20 for "w". Setting replaces the old state, as the row after it shows: a word with
    // none of the three bits brings the stored value from 7 back to 0.
    struct {
        uint32_t given;
        uint16_t stored;
        uint32_t with_object;
    } cases[] = {
        {0, 0, 0x1000},
        {0x800, 1, 0x1800},
        {0x20, 2, 0x1020},
        {0x200000, 4, 0x201000},
        {0x200820, 7, 0x201820},
        {0x1400 | 0x1 | 0x100000, 0, 0x1000},  // bits not kept
        {0xFFFFFFFF, 7, 0x201820},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        for (const char* name : {"f", "w"}) {
            ASSERT_EQ(kxa_db_dir_entry_state_set(dir_, name, c.given), 0);
            uint32_t obj = 0;
            uint32_t state = 0;
            // Must come right before the d_crread below, which reads a field of the current
            // record: the look-up is what makes this name's entry current.
            ASSERT_EQ(kxa_db_dir_entry_lookup(dir_, name, &obj, &state), 0);
            uint16_t stored = 0xFFFF;
            ASSERT_EQ(d_crread(DIR_ENT_NAME_STATE, &stored, &view_db_task, CURR_DB), DB_OKAY);
            EXPECT_EQ(stored, c.stored);
            EXPECT_EQ(state, obj != 0 ? c.with_object : c.with_object | 0x400);
        }
        // readdir must build the same words as the look-up. The entries come in the order linked,
        // "f" and then "w".
        const std::vector<Entry> all = read_all(dir_, 512);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].state, c.with_object);
        EXPECT_EQ(all[1].state, c.with_object | 0x400);
    }
}

// Unlinking only the object of a name that has none (a white-out made a
// white-out again) leaves it as it is.
TEST_F(KxaDbDirent, UnlinkOnlyKeepsTheNameAndTakesAnyObject) {
    const uint32_t file = make_inode(vob_, 2, TBS_FTYPE_REG);
    uint32_t cookie_w = 0;
    uint32_t cookie_f = 0;
    ASSERT_EQ(kxa_db_dir_entry_create(vob_, dir_, "white", 0, 0x800, &cookie_w), 0);
    ASSERT_EQ(kxa_db_dir_entry_create(vob_, dir_, std::string(40, 'f').c_str(), file, 0, &cookie_f), 0);
    // Taken while the 40-byte name still has its chain, so that deleting the name later must lower
    // the count by exactly one.
    const long chains = count_of(DB_BYTES);

    uint32_t obj = 1;
    orvel_testing::MessageCapture messages;
    // With 1 as third argument the entry stays and loses only its object, which is handed back
    // through obj; with 0, as further down, the entry itself goes. Here there is no object to
    // take, so the call succeeds and returns 0.
    EXPECT_EQ(kxa_db_dir_entry_delete(dir_, "white", 1, &obj), 0);
    EXPECT_EQ(obj, 0u);
    EXPECT_EQ(messages.text(), "");
    uint32_t state = 0;
    ASSERT_EQ(kxa_db_dir_entry_lookup(dir_, "white", &obj, &state), 0);
    // 0x1000, the 0x800 it was created with, and 0x400 for having no object: the unlink changed
    // none of them.
    EXPECT_EQ(state, 0x1C00u);

    const std::string f(40, 'f');
    EXPECT_EQ(kxa_db_dir_entry_delete(dir_, f.c_str(), 1, &obj), 0);
    EXPECT_EQ(obj, file);
    ASSERT_EQ(kxa_db_dir_entry_lookup(dir_, f.c_str(), &obj, &state), 0);
    EXPECT_EQ(obj, 0u);
    EXPECT_EQ(state, 0x1400u);
    // Repeating the unlink on a name that has already lost its object succeeds as well.
    EXPECT_EQ(kxa_db_dir_entry_delete(dir_, f.c_str(), 1, &obj), 0);

    // The name receives an object again in its old place (and cookie); a
    // name that has one refuses another.
    uint32_t cookie = 0;
    ASSERT_EQ(kxa_db_dir_entry_create(vob_, dir_, f.c_str(), file, 0, &cookie), 0);
    EXPECT_EQ(cookie, cookie_f);
    // Still the two entries made at the start: giving the name its object back reused the entry
    // instead of adding one.
    EXPECT_EQ(count_of(DB_DIR_ENT), 2);
    // Refused even though it is the very file the name already has. A white-out entered over a
    // white-out, as with "white" next, is accepted and keeps its cookie.
    EXPECT_EQ(kxa_db_dir_entry_create(vob_, dir_, f.c_str(), file, 0, &cookie), TBS_ST_EEXIST);
    EXPECT_EQ(kxa_db_dir_entry_create(vob_, dir_, "white", 0, 0, &cookie), 0);
    EXPECT_EQ(cookie, cookie_w);

    // Deleting the name deletes its chain.
    EXPECT_EQ(kxa_db_dir_entry_delete(dir_, f.c_str(), 0, &obj), 0);
    EXPECT_EQ(obj, file);
    EXPECT_EQ(count_of(DB_BYTES), chains - 1);
    EXPECT_EQ(kxa_db_dir_entry_delete(dir_, f.c_str(), 0, &obj), TBS_ST_NOT_FOUND);
    EXPECT_EQ(count_of(DB_DIR_ENT), 1);

    messages.clear();
    // This call takes dbids. The kxa_addr_of form, which kxa_db_inode_get_dir_name expects, is
    // refused for the VOB and for the directory alike, without a message.
    EXPECT_EQ(kxa_db_dir_entry_create(kxa_addr_of(vob_), dir_, "x", 0, 0, &cookie), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_EQ(kxa_db_dir_entry_create(vob_, kxa_addr_of(dir_), "x", 0, 0, &cookie), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_EQ(messages.text(), "");
    EXPECT_EQ(engine_damage(), "");
}

// A new name is numbered one past the last name still present. Deleting the last name therefore
// frees its number, while deleting an earlier one leaves a gap that isn't filled.
TEST_F(KxaDbDirent, SequenceNumbersFollowTheLastName) {
    uint32_t cookies[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kxa_db_dir_entry_create(vob_, dir_, std::string(1, char('a' + i)).c_str(), 0, 0, &cookies[i]), 0);
    }
    uint32_t obj = 0;
    uint32_t cookie = 0;
    ASSERT_EQ(kxa_db_dir_entry_delete(dir_, "c", 0, &obj), 0);
    ASSERT_EQ(kxa_db_dir_entry_create(vob_, dir_, "d", 0, 0, &cookie), 0);
    EXPECT_EQ(cookie, cookies[2]);  // the last name's number is free again
    ASSERT_EQ(kxa_db_dir_entry_delete(dir_, "a", 0, &obj), 0);
    ASSERT_EQ(kxa_db_dir_entry_create(vob_, dir_, "e", 0, 0, &cookie), 0);
    // "d" holds the number that was c's and is now last, so "e" comes one after it. The number "a"
    // gave up stays unused.
    EXPECT_EQ(cookie, cookies[2] + 1);
    const std::vector<Entry> all = read_all(dir_, 512);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "b");
    // The deletions around it did not renumber "b". A reader's saved cookie depends on this to
    // keep its place.
    EXPECT_EQ(all[0].cookie, cookies[1]);

    // A directory whose names are all gone reads as empty and complete.
    for (const char* name : {"b", "d", "e"}) {
        ASSERT_EQ(kxa_db_dir_entry_delete(dir_, name, 0, &obj), 0);
    }
    // read_all returns nothing only if the first read sets the end; an empty read without it would
    // fail the check on used bytes.
    EXPECT_TRUE(read_all(dir_, 512).empty());
    EXPECT_EQ(kxa_db_dir_empty(dir_), 0);
}

TEST_F(KxaDbDirent, DeletingADirectoryLeavesItsOtherNamesWithoutAnObject) {
    const uint32_t sub = make_inode(vob_, 2, TBS_FTYPE_DIR);
    const uint32_t file = make_inode(vob_, 3, TBS_FTYPE_REG);
    ASSERT_EQ(kxa_db_link(dir_, "sub", sub, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    // The 30-byte name is long enough to need a chain, which must go with the directory. It also
    // gives the file a first name in sub, so that the file has names in two directories.
    ASSERT_EQ(kxa_db_link(sub, std::string(30, 'f').c_str(), file, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(sub, "w", 0, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(dir_, "f2", file, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(fstat_of(file).nlink, 2u);
    orvel_testing::MessageCapture messages;
    EXPECT_EQ(kxa_db_dir_empty(sub), TBS_ST_ENOTEMPTY);
    EXPECT_EQ(messages.text(), "");

    // The delete goes through although kxa_db_dir_empty has just refused the directory: it does
    // not check for names itself, so a caller that wants only empty directories removed has to ask
    // first.
    ASSERT_EQ(kxa_db_inode_delete(sub, 0), 0);
    EXPECT_EQ(count_of(DB_DIR), 1);
    // What is left is "sub" and "f2" in dir_. The two names inside the deleted directory are gone,
    // and the long one's chain with them.
    EXPECT_EQ(count_of(DB_DIR_ENT), 2);
    EXPECT_EQ(count_of(DB_BYTES), 0);
    uint32_t obj = 7;
    uint32_t state = 0;
    ASSERT_EQ(kxa_db_dir_entry_lookup(dir_, "sub", &obj, &state), 0);
    EXPECT_EQ(obj, 0u);
    // The name of the deleted directory stays in its parent as a white-out: 0x1000 plus 0x400.
    EXPECT_EQ(state, 0x1400u);
    char name[KXA_DB_PARENT_NAME_SIZE];
    uint32_t parent = 0;
    ASSERT_EQ(kxa_db_find_parent(file, name, &parent), 0);  // its name in the deleted directory went
    EXPECT_EQ(parent, dir_);
    EXPECT_STREQ(name, "f2");
    EXPECT_EQ(engine_damage(), "");
}

TEST_F(KxaDbDirent, HijackMarksAndOids) {
    ASSERT_EQ(kxa_db_link(dir_, "h", 0, 0x200000, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(dir_, "plain", 0, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    // Starts as true so that the false proves the call wrote it. The 0x200000 state alone does not
    // count as a hijack; oids must have been set.
    bool any = true;
    ASSERT_EQ(kxa_db_has_hijacks(&any), 0);
    EXPECT_FALSE(any);

    const tbs_oid_t ver = test_oid(50);
    const tbs_oid_t elem = test_oid(51);
    orvel_testing::MessageCapture messages;
    // Only a name whose state has 0x200000 can be given hijack oids. The refusal is logged here,
    // whereas the failed kxa_db_hijack_get calls below are silent.
    EXPECT_EQ(kxa_db_hijack(dir_, "plain", &ver, &elem), TBS_ST_EINVAL);
    EXPECT_NE(messages.text().find("Dir_entry_hijack of plain"), std::string::npos);
    ASSERT_EQ(kxa_db_hijack(dir_, "h", &ver, &elem), 0);
    tbs_oid_t v{};
    tbs_oid_t e{};
    ASSERT_EQ(kxa_db_hijack_get(dir_, "h", &v, &e), 0);
    EXPECT_EQ(std::memcmp(&v, &ver, sizeof v), 0);
    EXPECT_EQ(std::memcmp(&e, &elem, sizeof e), 0);
    ASSERT_EQ(kxa_db_has_hijacks(&any), 0);
    EXPECT_TRUE(any);
    messages.clear();
    EXPECT_EQ(kxa_db_hijack_get(dir_, "plain", &v, &e), TBS_ST_EINVAL);
    EXPECT_EQ(kxa_db_hijack_get(dir_, "none", &v, &e), TBS_ST_NOT_FOUND);
    EXPECT_EQ(messages.text(), "");

    // Hijacking again moves the key; clearing keeps it, with null oids,
    // which no longer count.
    const tbs_oid_t ver2 = test_oid(60);
    ASSERT_EQ(kxa_db_hijack(dir_, "h", &ver2, &elem), 0);
    // The key is the version oid followed by the element oid, in that order, and d_keyfind needs
    // both to match.
    struct {
        tbs_oid_t v;
        tbs_oid_t e;
    } key{ver2, elem};
    EXPECT_EQ(d_keyfind(DIR_ENT_HIJACK_VER, &key, &view_db_task, CURR_DB), DB_OKAY);
    // The old version's key must be gone; otherwise a search by version would still lead to a name
    // that has moved on.
    key.v = ver;
    EXPECT_EQ(d_keyfind(DIR_ENT_HIJACK_VER, &key, &view_db_task, CURR_DB), DB_NOT_FOUND);
    // Null oids are accepted even for a name without the 0x200000 state, which was refused real
    // ones above.
    ASSERT_EQ(kxa_db_hijack(dir_, "plain", &TBS_OID_NULL, &TBS_OID_NULL), 0);
    ASSERT_EQ(kxa_db_hijack(dir_, "h", &TBS_OID_NULL, &TBS_OID_NULL), 0);
    ASSERT_EQ(kxa_db_has_hijacks(&any), 0);
    EXPECT_FALSE(any);
    key = {TBS_OID_NULL, TBS_OID_NULL};
    EXPECT_EQ(d_keyfind(DIR_ENT_HIJACK_VER, &key, &view_db_task, CURR_DB), DB_OKAY);
    EXPECT_EQ(engine_damage(), "");
}

TEST_F(KxaDbDirent, ParentsAndPaths) {
    // A VOB directory's cover (kind 2) holds a view-private directory p that
    // holds the file f.
    const uint32_t cover = make_inode(vob_, 2, TBS_FTYPE_DIR, 2);
    const uint32_t p = make_inode(vob_, 3, TBS_FTYPE_DIR);
    const uint32_t f = make_inode(vob_, 4, TBS_FTYPE_REG);
    ASSERT_EQ(kxa_db_link(cover, "p", p, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(p, "f", f, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    // The file's second name. kxa_db_find_parent gives a single answer, here the name linked
    // first, "f" in p.
    ASSERT_EQ(kxa_db_link(dir_, "second", f, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);

    char name[KXA_DB_PARENT_NAME_SIZE];
    uint32_t parent = 0;
    ASSERT_EQ(kxa_db_find_parent(f, name, &parent), 0);
    EXPECT_EQ(parent, p);
    EXPECT_STREQ(name, "f");
    orvel_testing::MessageCapture messages;
    // dir_ was never linked into another directory, so it has no parent. Unlike a missed name
    // look-up, this is logged.
    EXPECT_EQ(kxa_db_find_parent(dir_, name, &parent), TBS_ST_NOT_FOUND);
    EXPECT_NE(messages.text().find("Find parent from dbid"), std::string::npos);

    // The path is both input and output: it holds the part below the directory on entry, and the
    // directory names are put in front of it. The climb from p adds "p/" and stops at the cover,
    // whose oid is returned.
    char path[KXA_DB_DIR_PATH_SIZE] = "f";
    tbs_oid_t oid{};
    ASSERT_EQ(kxa_db_inode_get_dir_name(kxa_addr_of(p), path, &oid), 0);
    EXPECT_STREQ(path, "p/f");
    const tbs_oid_t cover_oid = test_oid(2);
    EXPECT_EQ(std::memcmp(&oid, &cover_oid, sizeof oid), 0);
    std::strcpy(path, "x");
    // Starting at the cover itself there is nothing to add, so the path comes back unchanged. From
    // dir_, which has no cover above it, the call fails.
    ASSERT_EQ(kxa_db_inode_get_dir_name(kxa_addr_of(cover), path, &oid), 0);
    EXPECT_STREQ(path, "x");
    EXPECT_EQ(kxa_db_inode_get_dir_name(kxa_addr_of(dir_), path, &oid), TBS_ST_NOT_FOUND);
    std::memset(path, 'y', 1021);  // "p/" makes 1023 bytes: the last that fit
    path[1021] = '\0';
    EXPECT_EQ(kxa_db_inode_get_dir_name(kxa_addr_of(p), path, &oid), 0);
    // The call before has put "p/" in front, so byte 1021 is set again and the end moved to 1022.
    // The path is now one byte longer than the last that fit, and another "p/" would make 1024
    // bytes.
    path[1021] = 'y';
    path[1022] = '\0';
    EXPECT_EQ(kxa_db_inode_get_dir_name(kxa_addr_of(p), path, &oid), TBS_ST_ENAMETOOLONG);
}

TEST_F(KxaDbDirent, InventoryByVobDirectoryAndClass) {
    const uint32_t vob2 = make_vob(2);
    const uint32_t dir2 = make_inode(vob2, 2, TBS_FTYPE_DIR);
    const uint32_t plain = make_inode(vob_, 3, TBS_FTYPE_REG);
    const uint32_t unshared = make_inode(vob_, 4, TBS_FTYPE_REG, 22);
    // One name for each class. "hj" names the same object as "plain" and is told from it by its
    // 0x200000 state alone; "unshared" is told by its object's kind, 22; "co" by its 0x20 state.
    ASSERT_EQ(kxa_db_link(dir_, "plain", plain, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(dir_, "unshared", unshared, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(dir_, "co", 0, 0x20, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(dir_, "hj", plain, 0x200000, nullptr, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(kxa_db_link(dir2, std::string(100, 'o').c_str(), 0, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);

    const tbs_uuid_t u1 = kxadb_testing::test_uuid(1);
    const tbs_uuid_t u2 = kxadb_testing::test_uuid(2);
    const tbs_oid_t d1 = test_oid(1);
    const tbs_oid_t d2 = test_oid(2);
    auto names = [&](uint32_t cursor, const tbs_uuid_t& u, const tbs_oid_t& d, uint32_t mask, size_t size,
                     std::vector<InvEntry>* got, uint32_t* next, int* end) {
        std::vector<char> buf(size);
        size_t used = 0;
        // A null uuid stands for all VOBs and a null oid for all directories; mask 0 takes names
        // of every class.
        const tbs_status_t st = kxa_db_inventory(cursor, &u, &d, mask, size, buf.data(), next, &used, end);
        *got = parse_inventory(buf, used);
        return st;
    };
    std::vector<InvEntry> got;
    uint32_t next = 0;
    int end = 0;
    struct {
        const tbs_uuid_t* u;
        const tbs_oid_t* d;
        uint32_t mask;
        std::vector<std::string> want;
    } cases[] = {
        {&TBS_UUID_NULL, &TBS_OID_NULL, 0, {"plain", "unshared", "co", "hj", std::string(100, 'o')}},
        {&u1, &TBS_OID_NULL, 0, {"plain", "unshared", "co", "hj"}},
        {&TBS_UUID_NULL, &d2, 0, {std::string(100, 'o')}},
        {&u1, &TBS_OID_NULL, KXA_INV_CLASS_STATE_20, {"co"}},
        {&u1, &TBS_OID_NULL, KXA_INV_CLASS_UNSHARED, {"unshared"}},
        {&u1, &TBS_OID_NULL, KXA_INV_CLASS_OTHER, {"plain"}},
        {&u1, &TBS_OID_NULL, KXA_INV_CLASS_HIJACKED, {"hj"}},
        {&u2, &d2, 0, {std::string(100, 'o')}},
        {&u2, &d1, 0, {}},  // no such directory in that VOB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        ASSERT_EQ(names(0, *c.u, *c.d, c.mask, 4096, &got, &next, &end), 0);
        EXPECT_EQ(end, 1);
        std::vector<std::string> seen;
        for (const InvEntry& e : got) {
            seen.push_back(e.name);
        }
        // Compares addresses, since the rows point at d1 and d2 themselves. Searches over whole
        // VOBs aren't sorted, so there the order is checked too: names come as linked, the first
        // VOB's before the second's.
        if (c.d == &d1 || c.d == &d2) {
            std::sort(seen.begin(), seen.end());  // one directory: hash order
        }
        std::vector<std::string> want = c.want;
        if (c.d == &d1 || c.d == &d2) {
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(seen, want);
    }

    // The records say where each name is and what it names.
    ASSERT_EQ(names(0, u1, TBS_OID_NULL, 0, 4096, &got, &next, &end), 0);
    // Must stop the test on a mismatch, because fixed positions are read next: 0 is "plain" and 2
    // is "co".
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(tbs_uuid_eq(&got[0].head.vob_uuid, &u1));
    EXPECT_EQ(std::memcmp(&got[0].head.dir_oid, &d1, sizeof d1), 0);
    const tbs_oid_t plain_oid = test_oid(3);
    EXPECT_EQ(std::memcmp(&got[0].head.obj_oid, &plain_oid, sizeof plain_oid), 0);
    EXPECT_EQ(got[0].head.state, 0x1000u);
    EXPECT_EQ(std::memcmp(&got[2].head.obj_oid, &TBS_OID_NULL, sizeof plain_oid), 0);
    // 0x1000, the 0x20 given, and 0x400 because "co" has no object, which is also why its object
    // oid is null.
    EXPECT_EQ(got[2].head.state, 0x1420u);
    ASSERT_EQ(names(0, TBS_UUID_NULL, TBS_OID_NULL, 0, 4096, &got, &next, &end), 0);
    EXPECT_TRUE(tbs_uuid_eq(&got[4].head.vob_uuid, &u2));
    EXPECT_EQ(std::memcmp(&got[4].head.dir_oid, &d2, sizeof d2), 0);

    // Paged through small buffers (room for two short names, or the long
    // one), each name comes once, and the cursors grow; a buffer too small
    // for the first record is refused.
    for (const tbs_oid_t* d : {&TBS_OID_NULL, &d1}) {
        std::vector<std::string> seen;
        uint32_t cursor = 0;
        uint32_t last = 0;
        // Twenty reads are far more than four names need. The limit ends the test if the cursor
        // stops advancing.
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(names(cursor, u1, *d, 0, 170, &got, &cursor, &end), 0);
            EXPECT_LE(got.size(), 2u);
            for (const InvEntry& e : got) {
                seen.push_back(e.name);
                EXPECT_GT(e.head.cursor, last);
                last = e.head.cursor;
            }
            if (end) {
                break;
            }
        }
        EXPECT_EQ(seen.size(), 4u);
    }
    orvel_testing::MessageCapture messages;
    EXPECT_EQ(names(0, u1, TBS_OID_NULL, 0, 64, &got, &next, &end), TBS_ST_ENAMETOOLONG);
    EXPECT_NE(messages.text().find("db_inventory at offset"), std::string::npos);
    // A VOB the database doesn't know gives an empty, complete inventory, not an error.
    const tbs_uuid_t unknown = kxadb_testing::test_uuid(9);
    ASSERT_EQ(names(0, unknown, TBS_OID_NULL, 0, 4096, &got, &next, &end), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(end, 1);
}

}  // namespace
