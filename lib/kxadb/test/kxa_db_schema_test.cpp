/*
 * Tests that the database schema agrees with the dictionary, with the record structs and with the
 * order in which keys are scanned. The first tests need no database: they check numbering, name
 * hashing, state words and the replacement of the two files that kxa_db_schema_write makes. The
 * KxaDbDictionary tests run on a started database, inside a transaction at level 1, storing
 * records with d_fillnew and reading them back as the current record. Expected keys are built as
 * raw bytes by key() and compared with what keys_of() collects from a scan.
 */
#include "lib/kxadb/kxa_db_schema.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_dict.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "platform/testing/platform_testing.h"
#include "testing/temp_dir.h"

using kxadb_testing::ViewStorage;

namespace {

TEST(KxaDbSchema, RecordBuffersMatchTheDictionary) {
    std::string why;
    EXPECT_EQ(kxa_db_schema_check(&why), 0) << why;
    // Every record of schema 1, numbered by its place.
    const dbd_schema& s = kxa_db_schema();
    ASSERT_EQ(s.records.size(), size_t(KXA_DB_RECORD_TYPES));
    // A record constant is DB_RECMARK plus the record's place, so subtracting the mark gives the
    // index. Reordering records in the schema without the constants breaks these lines.
    EXPECT_EQ(s.records[DB_INODE - DB_RECMARK].name, "DB_INODE");
    EXPECT_EQ(s.records[VNS_VIEW - DB_RECMARK].name, "VNS_VIEW");
    // A field constant is the record's place times DB_FLDMARK plus the field's place, so the
    // remainder is the index within the record.
    EXPECT_EQ(s.records[DB_INODE - DB_RECMARK].fields[INODE_KEY % DB_FLDMARK].name, "INODE_KEY");
    EXPECT_EQ(s.records[DIR_VER_ENT - DB_RECMARK].fields[DIR_VER_ENT_NAME_KEY % DB_FLDMARK].name,
              "DIR_VER_ENT_NAME_KEY");
    EXPECT_EQ(s.sets[SCOPE_NAME_SET - DB_SETMARK].name, "SCOPE_NAME_SET");
    EXPECT_LE(s.files.size(), 8u);
}

TEST(KxaDbSchema, NameHashAndStateWords) {
    // 'a' is 97 and 'b' is 98, and 97 * 32 + 98 = 3202, so the order of the bytes matters.
    EXPECT_EQ(kxa_db_hash_name("ab"), 3202u);
    EXPECT_EQ(kxa_db_hash_name(""), 0u);
    // Bytes above 127 count as negative characters.
    EXPECT_EQ(kxa_db_hash_name("\xff"), 0xFFFFFFFFu);

    // The stored word is smaller than the state: 0x800 becomes 1, and 0x20 with 0x200000 becomes
    // 6. Neither 0x1000 nor 0x400 is stored. Rebuilding puts 0x1000 into all four words and 0x400
    // into the one without an object, so the last row gets 0x201C20 back from 7.
    struct {
        uint32_t state;
        uint16_t stored;
        bool has_object;
        uint32_t rebuilt;
    } cases[] = {
        {0, 0, true, 0x1000},
        {0x800, 1, true, 0x1800},
        {0x20 | 0x200000, 6, true, 0x201020},
        {0x1800 | 0x20 | 0x200000 | 0x400, 7, false, 0x201C20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kxa_name_state_store(c.state), c.stored) << std::hex << c.state;
        // Rebuilding starts from the table's stored value and not from the result above, so an
        // error in one direction does not hide one in the other.
        EXPECT_EQ(kxa_name_state_word(c.stored, c.has_object), c.rebuilt) << std::hex << c.state;
    }
}

// Each step of the replacement of the schema file and of the dictionary
// failing in turn: the write fails with the reason, and the old file or the
// new one is there whole.
TEST(KxaDbSchema, EveryFailedStepOfTheSchemaFilesWriteIsReported) {
    orvel_testing::TempDir dir;
    dbe_dictionary dict;
    std::string why;
    ASSERT_EQ(dbd_build(kxa_db_schema(), &dict, &why), 0) << why;
    // The expected dictionary bytes come from building the same schema here, so the test needs no
    // copy of the image.
    const std::vector<uint8_t> image = dbd_image(dict);
    const struct {
        const char* leaf;
        std::string old_text, new_text;
    } files[] = {
        {KXA_DB_SCHEMA_FILE, "0\n", std::to_string(KXA_DB_SCHEMA_VERSION) + "\n"},
        {KXA_DB_DICTIONARY, "an older dictionary", std::string(image.begin(), image.end())},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.leaf);
        const std::string path = dir / f.leaf;
        replace_sweep_writer writer{
            path,
            [&] {
                // The temporary stream closes at the end of the statement, so the old text is in
                // the file before the write starts. Clearing the reason keeps one from an earlier
                // run out of the final check.
                std::ofstream(path) << f.old_text;
                why.clear();
            },
            [&] { return kxa_db_schema_write(dir.path(), &why) == 0; },
            [&](const std::string& text) { return text == f.old_text; },
            [&](const std::string& text) { return text == f.new_text; },
        };
        const std::vector<std::string> problems = file_replace_sweep_for_test(writer);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        // One call writes both files, so the reason has to carry the path of the file being swept.
        EXPECT_EQ(path + ": " + std::strerror(EIO), why) << "the last run's reason";
    }
}

class KxaDbDictionary : public ::testing::Test {
protected:
    void SetUp() override { kxadb_testing::start_db(); }
    ViewStorage storage_;
};

// Each record type stored with every byte set, then read back whole and
// field by field at the places the dictionary gives.
TEST_F(KxaDbDictionary, EveryRecordTypeRoundTrips) {
    const dbd_schema& s = kxa_db_schema();
    dbe_dictionary dict;
    std::string why;
    ASSERT_EQ(dbd_build(s, &dict, &why), 0) << why;
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);

    ASSERT_EQ(kxa_db_trans_start(1), 0);
    for (size_t r = 0; r < s.records.size(); ++r) {
        const int type = DB_RECMARK + int(r);
        const dbe_record_entry& re = dict.records[r];
        // The dictionary's record length counts from the start of the stored record, while the
        // caller's buffer starts at the data offset; the difference is the buffer's size.
        std::vector<uint8_t> rec(size_t(re.len - re.data));
        for (uint8_t& b : rec) {
            b = static_cast<uint8_t>(random() | 1);  // no zero byte: texts must not be cut
        }
        ASSERT_EQ(d_fillnew(type, rec.data(), &view_db_task, CURR_DB), DB_OKAY) << s.records[r].name;
        std::vector<uint8_t> back(rec.size());
        // No look-up is needed: d_fillnew has left the new record current, and d_crread below
        // relies on that too.
        ASSERT_EQ(d_recread(back.data(), &view_db_task, CURR_DB), DB_OKAY);
        EXPECT_EQ(back, rec) << s.records[r].name;

        for (int f = 0; f < re.fields; ++f) {
            // The fields of all records lie in one array, and first_fld is where this record's run
            // begins.
            const dbe_field_entry& fe = dict.fields[size_t(re.first_fld + f)];
            if (fe.type == 'k') {
                continue;
            }
            // Field offsets also count from the start of the stored record, so the data offset is
            // taken off to index into rec.
            const int at = fe.ptr - re.data;
            std::vector<uint8_t> value(size_t(fe.len));
            ASSERT_EQ(d_crread(int(r) * DB_FLDMARK + f, value.data(), &view_db_task, CURR_DB), DB_OKAY);
            EXPECT_EQ(0, std::memcmp(value.data(), rec.data() + at, value.size()))
                << s.records[r].name << "." << s.records[r].fields[size_t(f)].name;
        }
    }
    // Texts with zero bytes (identities) are kept whole too.
    db_inode inode{};
    // Bytes 1 to 26 stay zero between the 3 and the 9, so a copy that stopped at the first zero
    // byte would lose the 9.
    inode.inode_fstat.usid_len = 28;
    inode.inode_fstat.usid[0] = 3;
    inode.inode_fstat.usid[27] = 9;
    ASSERT_EQ(d_fillnew(DB_INODE, &inode, &view_db_task, CURR_DB), DB_OKAY);
    db_inode back{};
    ASSERT_EQ(d_recread(&back, &view_db_task, CURR_DB), DB_OKAY);
    EXPECT_EQ(0, std::memcmp(&back, &inode, sizeof inode));
    EXPECT_EQ(kxa_db_trans_end(1), 0);
}

// The key values of a field in scan order.
std::vector<std::vector<uint8_t>> keys_of(int field, size_t len) {
    std::vector<std::vector<uint8_t>> keys;
    // Called for the scan position it leaves, from which d_keynext has to yield the smallest key
    // first; its return code is not used.
    d_keyfind(field, nullptr, &view_db_task, CURR_DB);
    // Any code but DB_OKAY ends the scan, so an engine error shows up as a list that is too short
    // in the caller's comparison.
    for (int rc = d_keynext(field, &view_db_task, CURR_DB); rc == DB_OKAY;
         rc = d_keynext(field, &view_db_task, CURR_DB)) {
        std::vector<uint8_t> v(len);
        EXPECT_EQ(d_keyread(v.data(), &view_db_task), DB_OKAY);
        keys.push_back(v);
    }
    return keys;
}

// Joins the parts' bytes as they lie in memory, in argument order. Each part must have the width
// of its key component: key(one, a) is 4 + 16 = 20 bytes, the length passed for INODE_KEY.
template <typename... Parts>
std::vector<uint8_t> key(const Parts&... parts) {
    std::vector<uint8_t> out;
    (out.insert(out.end(), reinterpret_cast<const uint8_t*>(&parts),
                reinterpret_cast<const uint8_t*>(&parts) + sizeof(parts)),
     ...);
    return out;
}

// Bytes not given stay zero. The list must not be longer than the 16 bytes of an oid, as the copy
// has no check.
tbs_oid_t oid_of(std::initializer_list<uint8_t> bytes) {
    tbs_oid_t oid{};
    std::memcpy(&oid, std::data(bytes), bytes.size());
    return oid;
}

// Oids and uuids compare over all 16 bytes as unsigned bytes, the null oid
// first; 32-bit components compare unsigned.
TEST_F(KxaDbDictionary, KeysOrderOidsWholeAndNumbersUnsigned) {
    const tbs_oid_t null_oid{};
    const tbs_oid_t a = oid_of({1, 0, 0, 0, 0, 0, 0, 5});
    const tbs_oid_t b = oid_of({1, 0, 0, 0, 0, 0, 0, 6});  // differs from a after a zero byte
    // As a signed byte 0xFF would be -1 and sort before the null oid.
    const tbs_oid_t high = oid_of({0xFF});
    ASSERT_EQ(kxa_db_trans_start(1), 0);

    // Stored out of order, so that the sorted list below can come from the key and not from the
    // order of insertion.
    for (const tbs_oid_t* o : {&high, &b, &null_oid, &a}) {
        db_vob vob{};
        std::memcpy(&vob.replica_uuid, o, sizeof *o);
        EXPECT_EQ(d_fillnew(DB_VOB, &vob, &view_db_task, CURR_DB), DB_OKAY);
    }
    // REPLICA_UUID is unique: the second b is refused, and the scan below still finds b once.
    db_vob again{};
    std::memcpy(&again.replica_uuid, &b, sizeof b);
    EXPECT_EQ(d_fillnew(DB_VOB, &again, &view_db_task, CURR_DB), DB_DUPLICATE);
    EXPECT_EQ(keys_of(REPLICA_UUID, 16), (std::vector<std::vector<uint8_t>>{key(null_oid), key(a), key(b), key(high)}));

    // Signed comparison would give 0x80000000, 0xFFFFFFFF, 1, 0x7FFFFFFF instead of the order
    // expected below.
    const uint32_t addrs[] = {0xFFFFFFFFu, 1, 0x80000000u, 0x7FFFFFFFu};
    for (uint32_t addr : addrs) {
        db_inode inode{};
        inode.inode_vob_dba = addr;
        inode.inode_oid = a;
        EXPECT_EQ(d_fillnew(DB_INODE, &inode, &view_db_task, CURR_DB), DB_OKAY);
    }
    // With address 1 in common, the oid decides the order of these two and of the record with a.
    for (const tbs_oid_t* o : {&b, &null_oid}) {
        db_inode inode{};
        inode.inode_vob_dba = 1;
        inode.inode_oid = *o;
        EXPECT_EQ(d_fillnew(DB_INODE, &inode, &view_db_task, CURR_DB), DB_OKAY);
    }
    const uint32_t one = 1, max_signed = 0x7FFFFFFF, min_signed = 0x80000000u, all = 0xFFFFFFFFu;
    EXPECT_EQ(keys_of(INODE_KEY, 20),
              (std::vector<std::vector<uint8_t>>{key(one, null_oid), key(one, a), key(one, b), key(max_signed, a),
                                                 key(min_signed, a), key(all, a)}));

    // The length key of the free extents, duplicates allowed: the extent of a
    // new database (0xFFFFFFFF) is the largest.
    uint32_t next_offset = 0;
    // The offsets 100, 101 and 102 keep the extents distinct although two share the length 5. The
    // scan finds four keys, as the new database already holds one extent.
    for (uint32_t len : {0x80000000u, 5u, 5u}) {
        db_cr_free extent{len, 100 + next_offset++};
        EXPECT_EQ(d_fillnew(DB_CR_FREE, &extent, &view_db_task, CURR_DB), DB_OKAY);
    }
    const uint32_t five = 5;
    EXPECT_EQ(keys_of(CR_FREE_LEN, 4),
              (std::vector<std::vector<uint8_t>>{key(five), key(five), key(min_signed), key(all)}));

    // Address and hash are equal in both entries, so the parent decides; as a signed number
    // 0x90000000 would come first.
    const uint32_t parents[] = {0x90000000u, 2};
    for (uint32_t parent : parents) {
        dir_ver_ent ent{};
        ent.dir_ver_ent_vob_dba = 3;
        ent.dir_ver_ent_parent = parent;
        ent.dir_ver_ent_hash = 0xF0000000u;
        EXPECT_EQ(d_fillnew(DIR_VER_ENT, &ent, &view_db_task, CURR_DB), DB_OKAY);
    }
    const uint32_t vob = 3, two = 2, big = 0x90000000u, hash = 0xF0000000u;
    EXPECT_EQ(keys_of(DIR_VER_ENT_NAME_KEY, 12),
              (std::vector<std::vector<uint8_t>>{key(vob, two, hash), key(vob, big, hash)}));
    kxa_db_trans_abort(1);
}

}  // namespace
