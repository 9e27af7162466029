// The dictionary: the writer's layout, reading it back through d_open, the
// joined tables of several databases, names and paths, and bad dictionaries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::image_of;
using dbe_testing::MemEngine;
using dbe_testing::sample_schema;
using dbe_testing::StderrCapture;

// The caller's structures of the sample schema's records.
struct person_rec {
    // With the usual alignment age ends at 34, so two bytes of padding put id at 36; nick follows
    // at 40, addr at 56, and weight, aligned to eight, at 64. The whole structure is 72 bytes. The
    // writer has to arrive at the same numbers without seeing this type.
    char name[32];
    int16_t age;
    int32_t id;
    char nick[16];
    uint32_t addr;
    double weight;
};

// A group inside a record: dims starts at 44, right after descr, and is aligned as a structure of
// its own, so width is at 44, height at 48 and price at 52, in 56 bytes. The tests reach width and
// height as fields of ITEM, not of dims.
struct item_rec {
    int32_t code;
    char descr[40];
    struct {
        int16_t width;
        int32_t height;
    } dims;
    float price;
};

// Builds the dictionary or records a failure with the writer's reason. EXPECT is used because an
// ASSERT cannot return from a function with a value, so after a failure the caller goes on with
// whatever was filled in.
dbe_dictionary built(const dbd_schema& s) {
    dbe_dictionary d;
    std::string why;
    EXPECT_EQ(dbd_build(s, &d, &why), 0) << why;
    return d;
}

// Compares the offsets the writer computes from the schema with those the compiler gives the
// structures above. A mismatch would mean that records are copied to and from the wrong bytes of a
// caller's buffer.
TEST(DbeDictWriter, FieldsLieWhereTheCallersStructurePutsThem) {
    const dbd_schema s = sample_schema();
    const dbe_dictionary d = built(s);
    struct field_case {
        const char* record;
        const char* field;
        size_t offset;
    };
    const field_case cases[] = {
        {"PERSON", "name", offsetof(person_rec, name)},      {"PERSON", "age", offsetof(person_rec, age)},
        {"PERSON", "id", offsetof(person_rec, id)},          {"PERSON", "nick", offsetof(person_rec, nick)},
        {"PERSON", "addr", offsetof(person_rec, addr)},      {"PERSON", "weight", offsetof(person_rec, weight)},
        {"ITEM", "code", offsetof(item_rec, code)},          {"ITEM", "descr", offsetof(item_rec, descr)},
        {"ITEM", "dims", offsetof(item_rec, dims)},          {"ITEM", "width", offsetof(item_rec, dims.width)},
        {"ITEM", "height", offsetof(item_rec, dims.height)}, {"ITEM", "price", offsetof(item_rec, price)},
    };
    for (const field_case& c : cases) {
        EXPECT_EQ(dbd_field_offset(s, d, c.record, c.field), int(c.offset)) << c.record << "." << c.field;
    }
    // Index 0 is the system record, so PERSON and ITEM are 1 and 2.
    const dbe_record_entry& person = d.records[1];
    const dbe_record_entry& item = d.records[2];
    // len covers the whole slot and data is where the caller's bytes begin in it, so the
    // difference must equal sizeof, padding at the end included. For PERSON that is a slot of 43 +
    // 72 = 115 bytes.
    EXPECT_EQ(person.len - person.data, int(sizeof(person_rec)));
    EXPECT_EQ(item.len - item.data, int(sizeof(item_rec)));
}

TEST(DbeDictWriter, SlotHeadersKeysAndSets) {
    const dbe_dictionary d = built(sample_schema());
    ASSERT_EQ(d.records.size(), 3u);
    // System record: the header and the set pointer of ALL.
    EXPECT_EQ(d.records[0].fields, -1);
    // Six bytes of plain header and twelve for a set pointer without a time stamp, 18 in all.
    EXPECT_EQ(d.records[0].data, 6 + 12);
    // PERSON: header with stamps, one byte of optional-key bits, the set
    // pointer of ITEMS (time-stamped) and the member pointer of ALL.
    EXPECT_EQ(d.records[1].flags, DBR_TIMESTAMPED);
    // The stamps make the header 14 bytes instead of 6 and the set pointer 16 instead of 12. One
    // byte of key bits is added because PERSON has an optional key. The caller's data therefore
    // starts at 43.
    EXPECT_EQ(d.records[1].data, 14 + 1 + 16 + 12);
    // The pointers follow the key bits in order: the owner's pointer at 14 + 1 = 15, then the
    // member's pointer at 15 + 16 = 31, which ends at 43 where the data starts.
    EXPECT_EQ(d.sets[1].own_ptr, 15);
    EXPECT_EQ(d.members[0].mem_ptr, 31);
    // ITEM: the compound key.
    EXPECT_EQ(d.records[2].flags, DBR_COMPOUND);
    const dbe_field_entry& ck = d.fields.back();
    EXPECT_EQ(ck.type, 'k');
    // The compound key has no bytes of its own in the caller's record. Its length is the sum of
    // its parts, 4 for code and 40 for descr, and the parts lie in the key at 0 and 4.
    EXPECT_EQ(ck.len, 44);
    ASSERT_EQ(d.keycomps.size(), 2u);
    EXPECT_EQ(d.keycomps[0].ptr, 0);
    EXPECT_EQ(d.keycomps[1].ptr, 4);
    EXPECT_EQ(d.keycomps[1].order, DBK_DESCENDING);
    // Keys are numbered in field order; the optional key has bit 0.
    std::vector<int> keynos;
    // keyno has a meaning only for fields that are keys, so fields of kind 'n' are passed over.
    for (const dbe_field_entry& f : d.fields) {
        if (f.key != 'n') {
            keynos.push_back(f.keyno);
        }
    }
    EXPECT_EQ(keynos, (std::vector<int>{0, 1, 2, 3, 4}));
    // Fields of all records share one table: PERSON takes 0 to 5, so 3 is nick, and ITEM starts at
    // 6 with code. Index 9 is width, the first element of the group dims.
    EXPECT_EQ(d.fields[3].flags, DBFLD_OPTIONAL_UNIT);
    EXPECT_TRUE(d.fields[6].flags & DBFLD_SORT);  // ITEM.code sorts ITEMS
    EXPECT_TRUE(d.fields[6].flags & DBFLD_UNSIGNED);
    EXPECT_TRUE(d.fields[6].flags & DBFLD_COMPOUND_PART);
    EXPECT_TRUE(d.fields[9].flags & DBFLD_GROUP_ELEMENT);
    // Slots and nodes fill their 512-byte pages.
    EXPECT_EQ(d.files[0].slot_size, d.records[1].len);
    // Whole slots only, after four bytes of page header: 508 / 115 gives 4, and the remaining 48
    // bytes of the page stay empty.
    EXPECT_EQ(d.files[0].slots, (512 - 4) / d.records[1].len);
    // A key file has one slot size for all its keys, set by the longest, here the compound key of
    // 44 bytes, plus ten bytes for each entry. A node then holds 502 / 54 = 9 keys.
    EXPECT_EQ(d.files[2].slot_size, 10 + 44);
    EXPECT_EQ(d.files[2].slots, (512 - 10) / 54);
}

TEST(DbeDictWriter, RefusesSchemasTheEngineCannotHold) {
    struct bad_case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; each receives
        // the schema it changes.
        void (*spoil)(dbd_schema*);
    };
    // Each case breaks one rule in a schema that is otherwise good. The sizes lie beyond the
    // limits: a key of 251 bytes where 250 is the most, and a descr of 600 bytes where a page has
    // 512.
    const bad_case cases[] = {
        {"key above 250 bytes", [](dbd_schema* s) { s->records[1].fields[0].dims[0] = 251; }},
        {"unknown key file", [](dbd_schema* s) { s->records[1].fields[2].key_file = "nope"; }},
        {"record in a key file", [](dbd_schema* s) { s->records[1].file = "t.k01"; }},
        {"plain field after compound key",
         [](dbd_schema* s) {
             // The compound key is the last field of ITEM, so appending this field places it after
             // the key. It has no key of its own, and its position is what gets the schema
             // refused.
             dbd_field_def late;
             late.name = "late";
             late.type = 's';
             s->records[2].fields.push_back(late);
         }},
        {"sort field of another record", [](dbd_schema* s) { s->sets[1].members[0].sort_fields = {"age"}; }},
        {"slot larger than a page", [](dbd_schema* s) { s->records[2].fields[1].dims[0] = 600; }},
        {"two system records",
         [](dbd_schema* s) {
             s->records[1].system = true;
             // A system record has no fields, so PERSON is emptied too. What remains to refuse is
             // that there are two of them.
             s->records[1].fields.clear();
         }},
        {"optional non-key", [](dbd_schema* s) { s->records[1].fields[1].optional = true; }},
    };
    for (const bad_case& c : cases) {
        // A fresh schema for each case, so that one spoiled rule cannot make the next case fail
        // for the wrong reason.
        dbd_schema s = sample_schema();
        c.spoil(&s);
        dbe_dictionary d;
        std::string why;
        EXPECT_NE(dbd_build(s, &d, &why), 0) << c.what;
        // A refusal must also come with a text, since the status alone does not tell which rule
        // was broken.
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(DbeDictImage, ReadsBackWhatWasWritten) {
    const dbe_dictionary d = built(sample_schema());
    const std::vector<uint8_t> image = dbd_image(d);
    // The header of 22 bytes, then the tables with their entry sizes: files 1038, records 12,
    // fields 20, sets 12, members 8, sorts 4, key components 8. The field table starts at 22 +
    // 3114 + 36 = 3172, the position the tests of bad dictionaries build on.
    EXPECT_EQ(image.size(), 22u + 3 * 1038 + 3 * 12 + d.fields.size() * 20 + 2 * 12 + 2 * 8 + 1 * 4 + 2 * 8);
    // The six-byte signature is compared by length, not as a string, since the image has no
    // terminator there.
    EXPECT_EQ(std::memcmp(image.data(), "V3.00\x1a", 6), 0);
    dbe_dictionary back;
    std::string why;
    // A failed read ends the test here, as comparing half-filled tables would only add noise.
    ASSERT_EQ(dbd_read_image(image.data(), image.size(), &back, &why), DB_OKAY) << why;
    EXPECT_EQ(back.files, d.files);
    EXPECT_EQ(back.records, d.records);
    EXPECT_EQ(back.fields, d.fields);
    EXPECT_EQ(back.sets, d.sets);
    EXPECT_EQ(back.members, d.members);
    EXPECT_EQ(back.sorts, d.sorts);
    EXPECT_EQ(back.keycomps, d.keycomps);
    // Writing the tables again must give the same bytes. This also shows up a value that was read
    // wrongly but that a table's comparison does not look at.
    EXPECT_EQ(dbd_image(back), image);
}

// Adds nothing to the fixture; it gives these tests their own suite name.
class DbeDictionary : public MemEngine {};

TEST_F(DbeDictionary, OpenedTablesEqualTheSource) {
    const dbd_schema s = sample_schema();
    const dbe_dictionary d = built(s);
    open_sample("tdb", s);
    db_task_ctx* ctx = dbe_task();
    EXPECT_EQ(ctx->open_state, 2);
    ASSERT_EQ(ctx->dbs.size(), 1u);
    // The database files, then the overflow log.
    ASSERT_EQ(ctx->files.size(), d.files.size() + 1);
    for (size_t i = 0; i < d.files.size(); ++i) {
        dbe_file_entry f = ctx->files[i];
        EXPECT_EQ(f.status, 'c');
        EXPECT_EQ(f, d.files[i]);
    }
    EXPECT_EQ(ctx->files.back().type, 'o');
    EXPECT_EQ(ctx->files.back().name, "recdb.log");
    EXPECT_EQ(ctx->files.back().page_size, 1024);
    EXPECT_EQ(ctx->ov_file, 3);
    EXPECT_EQ(ctx->records, d.records);
    EXPECT_EQ(ctx->fields, d.fields);
    EXPECT_EQ(ctx->sets, d.sets);
    EXPECT_EQ(ctx->members, d.members);
    EXPECT_EQ(ctx->sorts, d.sorts);
    EXPECT_EQ(ctx->keycomps, d.keycomps);
    EXPECT_EQ(ctx->keys, 5);
    // One time-stamped record type, PERSON, and one time-stamped set, ITEMS, are enough to raise
    // these flags for the whole task.
    EXPECT_TRUE(ctx->rec_stamps);
    EXPECT_TRUE(ctx->set_stamps);
    // The system record is current and owns ALL.
    EXPECT_EQ(ctx->curr_rec, db_addr_make(0, 1));
    EXPECT_EQ(ctx->seldb().sysdba, db_addr_make(0, 1));
    // One entry for each set, in dictionary order: ALL is owned by the system record from the
    // start, while ITEMS has no current owner until a PERSON is chosen.
    EXPECT_EQ(ctx->curr_own, (std::vector<DB_ADDR>{db_addr_make(0, 1), 0}));
    EXPECT_EQ(ctx->curr_mem, (std::vector<DB_ADDR>{0, 0}));
    EXPECT_EQ(d_close(nullptr), DB_OKAY);
    // The task context outlives the close, so the same pointer can be read to see that its tables
    // were emptied.
    EXPECT_EQ(ctx->open_state, 0);
    EXPECT_TRUE(ctx->files.empty());
    EXPECT_FALSE(dio_g.db);
}

TEST_F(DbeDictionary, TwoDatabasesJoinTheirTablesWithRaisedIndexes) {
    const dbd_schema a = sample_schema();
    dbd_schema b = dbe_testing::many_files_schema(3);
    const dbe_dictionary da = built(a), dbb = built(b);
    put_dictionary("adb", a);
    put_dictionary("bdb", b);
    // The order of the names decides the numbers: adb becomes database 0 and bdb database 1.
    ASSERT_EQ(d_open("adb;bdb", "o", nullptr), DB_OKAY);
    db_task_ctx* ctx = dbe_task();
    ASSERT_EQ(ctx->dbs.size(), 2u);
    const dbe_db_entry& second = ctx->dbs[1];
    EXPECT_EQ(second.name, "bdb");
    // The bases are the sizes of the first database's tables: 3 files, 3 record types, its fields
    // and 5 keys. The log is not counted, because it is placed after the files of both databases.
    EXPECT_EQ(second.file_base, 3);
    EXPECT_EQ(second.rec_base, 3);
    EXPECT_EQ(second.fld_base, int(da.fields.size()));
    EXPECT_EQ(second.key_base, 5);
    for (size_t r = 0; r < dbb.records.size(); ++r) {
        // The expected entry is the one from bdb's own dictionary with its indexes raised. Leaving
        // out one of these additions in the engine would point a record of bdb at a file or field
        // of adb.
        dbe_record_entry want = dbb.records[r];
        want.file += 3;
        want.first_fld += int(da.fields.size());
        EXPECT_EQ(ctx->records[3 + r], want);
    }
    const dbe_field_entry& key = ctx->fields[da.fields.size()];
    // The key file is number 2 within bdb, hence 5 in the joined table. Its key number is 5
    // because adb's keys have 0 to 4.
    EXPECT_EQ(key.keyfile, 3 + 2);
    EXPECT_EQ(key.keyno, 5);
    EXPECT_EQ(key.rec, 3);
    EXPECT_EQ(ctx->files.size(), 3u + 3u + 1u);
    EXPECT_EQ(ctx->set_db, 0);
    // Database 1 is the second; its record types count from 10000 again and
    // its addresses name its own files.
    ASSERT_EQ(db_check(1, nullptr), DB_OKAY);
    EXPECT_EQ(ctx->set_db, 1);
    EXPECT_EQ(ctx->curr_rec, 0u);
    // An address holds a file number within its own database. While database 1 is in use, file 1
    // is turned into 1 + 3 = 4.
    EXPECT_EQ(dio_addr_file(db_addr_make(1, 1)), 4);
    // The earlier check chose database 1 for that call only: CURR_DB leads back to database 0, and
    // its current record returns with it.
    ASSERT_EQ(db_check(CURR_DB, nullptr), DB_OKAY);
    EXPECT_EQ(ctx->set_db, 0);
    EXPECT_EQ(ctx->curr_rec, db_addr_make(0, 1));
}

TEST_F(DbeDictionary, OpenAddJoinsAndAFailedAddKeepsTheOpenOnes) {
    put_dictionary("adb", sample_schema());
    put_dictionary("bdb", dbe_testing::many_files_schema(2));
    StderrCapture err;
    EXPECT_EQ(d_openadd("bdb", nullptr), DB_E_NOT_OPEN);
    ASSERT_EQ(d_open("adb", "o", nullptr), DB_OKAY);
    db_task_ctx* ctx = dbe_task();
    EXPECT_EQ(d_openadd("missing", nullptr), DB_E_INVALID_DB);
    // The failed add must take back all it did. The count of 4 is the three files and the log, and
    // the log must be the last entry again.
    EXPECT_EQ(ctx->dbs.size(), 1u);
    EXPECT_EQ(ctx->files.size(), 4u);
    EXPECT_EQ(ctx->files.back().type, 'o');
    EXPECT_EQ(ctx->open_state, 2);
    // A mark to follow: when the add makes bdb the current database, this address has to be put
    // away in adb's entry instead of being lost.
    ctx->curr_rec = db_addr_make(1, 7);
    ASSERT_EQ(d_openadd("bdb", nullptr), DB_OKAY);
    EXPECT_EQ(ctx->dbs.size(), 2u);
    EXPECT_EQ(ctx->dbs[0].curr_rec, db_addr_make(1, 7));
    EXPECT_EQ(ctx->files.size(), 3u + 2u + 1u);
    // The log moves from 3 to 5, behind the two new files, so its number must not be remembered
    // across an add.
    EXPECT_EQ(ctx->ov_file, 5);
    EXPECT_EQ(ctx->files.back().type, 'o');
    EXPECT_EQ(ctx->set_db, 1);
    // A transaction counts as active while its name is not empty. The test writes the name
    // directly, without beginning one, and empties it again at the end.
    std::strcpy(ctx->trans_id, "tid");
    EXPECT_EQ(d_openadd("bdb", nullptr), DB_E_TRANS_ACTIVE);
    ctx->trans_id[0] = '\0';
}

// A dictionary image with one change made to it.
std::vector<uint8_t> spoiled(void (*spoil)(std::vector<uint8_t>*)) {
    std::vector<uint8_t> image = image_of(sample_schema());
    spoil(&image);
    return image;
}

TEST_F(DbeDictionary, BadDictionariesGiveTheirStatusAndLocation) {
    struct bad_case {
        const char* what;
        std::vector<uint8_t> image;  // empty: none written
        const char* names;
        const char* mode;
        int status;
        // The exact text expected on stderr, or null where only the status number in it is
        // checked.
        const char* line;
    };
    // Bytes 4 and 5 belong to the signature, and 8 and 10 to the counts of files and record types
    // in the header. Cutting 3 bytes hits the last table, while cutting to 10 leaves less than the
    // header of 22.
    const bad_case cases[] = {
        {"version byte", spoiled([](std::vector<uint8_t>* b) { (*b)[4] = '1'; }), "tdb", "o", -21,
         "TKNEV0457E *** recdb database error -21 - incompatible dictionary file: tdb.dbd\n"},
        {"last version byte", spoiled([](std::vector<uint8_t>* b) { (*b)[5] = 0; }), "tdb", "o", -21,
         "TKNEV0457E *** recdb database error -21 - incompatible dictionary file: tdb.dbd\n"},
        {"truncated table", spoiled([](std::vector<uint8_t>* b) { b->resize(b->size() - 3); }), "tdb", "o", -914,
         "TKNEV0461E *** recdb database error -914 - error reading from a database/overflow file: tdb.dbd: tables "
         "shorter than their counts\n"},
        {"truncated header", spoiled([](std::vector<uint8_t>* b) { b->resize(10); }), "tdb", "o", -914,
         "TKNEV0461E *** recdb database error -914 - error reading from a database/overflow file: tdb.dbd\n"},
        {"no files", spoiled([](std::vector<uint8_t>* b) { (*b)[8] = 0; }), "tdb", "o", -914, nullptr},
        {"no record types", spoiled([](std::vector<uint8_t>* b) { (*b)[10] = 0; }), "tdb", "o", -914, nullptr},
        {"key above 250 bytes", spoiled([](std::vector<uint8_t>* b) {
             // PERSON.name, the first field: length 251.
             const size_t field = 22 + 3 * 1038 + 3 * 12;
             (*b)[field + 2] = 251;
         }),
         "tdb", "o", -21, nullptr},
        {"field beyond its slot", spoiled([](std::vector<uint8_t>* b) {
             // The field table starts at 3172 and an entry has 20 bytes, so PERSON.age is at 3192.
             // The change sends its offset past the end of PERSON's slot of 115 bytes.
             const size_t field = 22 + 3 * 1038 + 3 * 12 + 20;  // PERSON.age
             (*b)[field + 14] = 0xF0;
         }),
         "tdb", "o", -21, nullptr},
        {"file page above the database's", spoiled([](std::vector<uint8_t>* b) { (*b)[22 + 1035] = 0x10; }), "tdb", "o",
         -21, nullptr},
        {"long name",
         {},
         "toolongname1",
         "o",
         -35,
         "TKNEV0095E *** recdb database error -35 - database, path or file name too long: \"toolongname1\"\n"},
        {"long name after a directory", {}, "dir/toolongname1", "o", -35, nullptr},
        {"missing dictionary",
         {},
         "nothere",
         "o",
         -4,
         "TKNEV0456E *** recdb database error -4 - invalid database: nothere.dbd: No such file or directory\n"},
        {"bad mode", image_of(sample_schema()), "tdb", "z", -11,
         "TKNEV0093E *** recdb database error -11 - invalid lock value: open mode \"z\"\n"},
    };
    for (const bad_case& c : cases) {
        // An image written by an earlier case stays in place, which does no harm: the cases
        // without one ask for other names.
        if (!c.image.empty()) {
            mem_.put("tdb.dbd", c.image);
        }
        StderrCapture err;
        EXPECT_EQ(d_open(c.names, c.mode, nullptr), c.status) << c.what;
        const std::string text = err.text();
        if (c.line != nullptr) {
            EXPECT_EQ(text, c.line) << c.what;
        } else {
            EXPECT_NE(text.find("recdb database error " + std::to_string(c.status)), std::string::npos)
                << c.what << ": " << text;
        }
        // Whatever step failed, the task must be as it was before the open: no tables, no page
        // cache and no open file.
        EXPECT_EQ(dbe_task()->open_state, 0) << c.what;
        EXPECT_TRUE(dbe_task()->files.empty()) << c.what;
        EXPECT_FALSE(dio_g.db) << c.what;
        EXPECT_EQ(io_.open_now(), 0) << c.what;
    }
}

TEST_F(DbeDictionary, WorkingDirectoryPrefixesDictionaryAndFiles) {
    put_dictionary("kesto_db", sample_schema(), "db/");
    // The directory is given without a slash and one is added. It applies to the dictionary, the
    // data and key files and the log alike.
    ASSERT_EQ(d_dbwdir("db", nullptr), DB_OKAY);
    ASSERT_EQ(d_open("kesto_db", "o", nullptr), DB_OKAY);
    const db_task_ctx* ctx = dbe_task();
    EXPECT_EQ(ctx->files[0].name, "db/t.d01");
    EXPECT_EQ(ctx->files[2].name, "db/t.k01");
    EXPECT_EQ(ctx->files[3].name, "db/recdb.log");
    StderrCapture err;
    // The three directories can be set only while nothing is open. Each call reports the same
    // status, but with its own location number.
    EXPECT_EQ(d_dbwdir("elsewhere", nullptr), DB_E_NOT_OPEN);
    EXPECT_EQ(d_dictdir("x", nullptr), DB_E_NOT_OPEN);
    EXPECT_EQ(d_countrydir("x", nullptr), DB_E_NOT_OPEN);
    EXPECT_EQ(err.text(),
              "TKNEV0165E *** recdb database error -1 - database not opened\n"
              "TKNEV0163E *** recdb database error -1 - database not opened\n"
              "TKNEV0352E *** recdb database error -1 - database not opened\n");
}

TEST_F(DbeDictionary, DirectoryListsAndTheNamesDirectory) {
    struct path_case {
        const char* dictdir;  // d_dictdir, or null
        const char* dbfpath;  // DBFPATH, or null
        const char* names;
        const char* dict_at;
        const char* file0;
    };
    // The dictionary directories affect only where the .dbd is sought, and DBFPATH only where the
    // files are. A directory in the database name is kept under DBFPATH, giving data/sub/t.d01,
    // and an absolute name overrides both.
    const path_case cases[] = {
        {"dicts", nullptr, "tdb", "dicts/tdb.dbd", "t.d01"},
        {"x;dicts/", nullptr, "zdb;tdb", "dicts/tdb.dbd", "t.d01"},
        {nullptr, "data", "tdb", "tdb.dbd", "data/t.d01"},
        {nullptr, "data", "sub/tdb", "sub/tdb.dbd", "data/sub/t.d01"},
        {nullptr, "data", "/abs/tdb", "/abs/tdb.dbd", "/abs/t.d01"},
        {"dicts", nullptr, "/abs/tdb", "/abs/tdb.dbd", "/abs/t.d01"},
    };
    for (const path_case& c : cases) {
        mem_.put("zdb.dbd", image_of(dbe_testing::many_files_schema(2)));
        mem_.put("x/zdb.dbd", image_of(dbe_testing::many_files_schema(2)));
        // The last four characters, ".dbd", are cut off because they are added again when the
        // dictionary is stored.
        put_dictionary("", sample_schema(), std::string(c.dict_at, std::strlen(c.dict_at) - 4));
        ASSERT_EQ(d_dictdir(c.dictdir != nullptr ? c.dictdir : "", nullptr), DB_OKAY);
        if (c.dbfpath != nullptr) {
            setenv("DBFPATH", c.dbfpath, 1);
        } else {
            unsetenv("DBFPATH");
        }
        // The task keeps the path it once read, so it must be cleared for the new value of DBFPATH
        // to be looked at.
        dbe_task()->dbfpath.clear();
        StderrCapture err;
        ASSERT_EQ(d_open(c.names, "o", nullptr), DB_OKAY) << c.names << err.text();
        const db_task_ctx* ctx = dbe_task();
        // The last database is the one under test. In the case with two names its files do not
        // start at 0, hence the use of file_base.
        const dbe_db_entry& db = ctx->dbs.back();
        EXPECT_EQ(ctx->files[size_t(db.file_base)].name, c.file0) << c.names;
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
    }
    unsetenv("DBFPATH");
}

TEST_F(DbeDictionary, RenamedFilesOpenUnderTheirNewNames) {
    put_dictionary("tdb", sample_schema());
    ASSERT_EQ(d_dbwdir("w", nullptr), DB_OKAY);
    mem_.put("w/tdb.dbd", image_of(sample_schema()));
    ASSERT_EQ(d_renamefile("tdb", 1, "first.dat", nullptr), DB_OKAY);
    ASSERT_EQ(d_renamefile("tdb", 1, "second.dat", nullptr), DB_OKAY);
    ASSERT_EQ(d_renamefile("other", 0, "x.dat", nullptr), DB_OKAY);
    // The second rename of file 1 replaces the first, so two entries remain: one for tdb and one
    // for a database that is not opened here.
    EXPECT_EQ(dbe_task()->renames.size(), 2u);
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->files[1].name, "w/second.dat");
    EXPECT_EQ(dbe_task()->files[0].name, "w/t.d01");
    // Renames apply to databases not yet open.
    EXPECT_EQ(d_renamefile("tdb", 0, "y.dat", nullptr), DB_E_NOT_OPEN);
    ASSERT_EQ(d_close(nullptr), DB_OKAY);

    // The files are numbered 0 to 2. The call accepts 3 because the dictionary has not been read
    // yet; the open finds the mistake.
    ASSERT_EQ(d_renamefile("tdb", 3, "z.dat", nullptr), DB_OKAY);
    {
        StderrCapture err;
        EXPECT_EQ(d_open("tdb", "o", nullptr), DB_E_BAD_FILE_NUMBER);
        EXPECT_EQ(err.text(),
                  "TKNEV0317E *** recdb database error -36 - invalid file number was passed to d_renfile\n");
    }
    ASSERT_EQ(d_renameclear(nullptr), DB_OKAY);
    EXPECT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->files[1].name, "w/t.d02");
}

TEST_F(DbeDictionary, NamesAndDirectoriesHaveLimits) {
    StderrCapture err;
    EXPECT_EQ(d_dbwdir(std::string(1024, 'd').c_str(), nullptr), DB_E_NAME_TOO_LONG);
    // A name of 1023 characters just fits, because the added slash brings it to 1024.
    EXPECT_EQ(d_dbwdir(std::string(1023, 'd').c_str(), nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->dbwdir.size(), 1024u);
    EXPECT_EQ(d_dictdir(std::string(1021, 'd').c_str(), nullptr), DB_E_NAME_TOO_LONG);
    // The working directory set above still applies, so these 1014 characters come on top of 1024.
    EXPECT_EQ(d_open((std::string(1010, 'd') + "/tdb").c_str(), "o", nullptr), DB_E_NAME_TOO_LONG);
    EXPECT_NE(err.text().find("TKNEV0096E"), std::string::npos);
}

TEST_F(DbeDictionary, EnvironmentIsReadOnceByTheFirstOpen) {
    mem_.put("env1/tdb.dbd", image_of(sample_schema()));
    setenv("DBWDIR", "env1", 1);
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->dbwdir, "env1/");
    ASSERT_EQ(d_close(nullptr), DB_OKAY);
    // There is no dictionary in env2, so the second open can succeed only with the directory kept
    // from the first.
    setenv("DBWDIR", "env2", 1);
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->dbwdir, "env1/");
    EXPECT_EQ(dbe_task()->files[0].name, "env1/t.d01");
    unsetenv("DBWDIR");
}

TEST_F(DbeDictionary, UserIdentityFromTheEnvironment) {
    put_dictionary("tdb", sample_schema());
    struct user_case {
        const char* value;
        int status;
        int location;
    };
    // A hyphen and a letter outside ASCII are refused at different locations; letters, digits and
    // the underscore are accepted.
    const user_case cases[] = {
        {"bad-id", -42, 477},
        {"caf\xc3\xa9", -42, 478},
        {"Good_1d", 0, 0},
    };
    for (const user_case& c : cases) {
        setenv("DBUSERID", c.value, 1);
        dbe_task()->dbuserid.clear();
        dbe_task()->dblog.clear();
        StderrCapture err;
        EXPECT_EQ(d_open("tdb", "o", nullptr), c.status) << c.value;
        if (c.status != 0) {
            char loc[16];
            std::snprintf(loc, sizeof loc, "TKNEV%04dE", c.location);
            // Finding the text at position 0 means that the message starts with it.
            EXPECT_EQ(err.text().rfind(loc, 0), 0u) << err.text();
        } else {
            EXPECT_EQ(dbe_task()->dbuserid, "Good_1d");
            EXPECT_EQ(dbe_task()->files.back().name, "Good_1d.log");
        }
        d_close(nullptr);
    }
    unsetenv("DBUSERID");
    // DBLOG naming a directory takes the identity and ".log".
    setenv("DBLOG", "logs/", 1);
    dbe_task()->dbuserid.clear();
    dbe_task()->dblog.clear();
    ASSERT_EQ(d_open("tdb", "o", nullptr), DB_OKAY);
    EXPECT_EQ(dbe_task()->files.back().name, "logs/recdb.log");
    unsetenv("DBLOG");
}

TEST_F(DbeDictionary, SharedAndExclusiveModesNeedTheLockManager) {
    put_dictionary("tdb", sample_schema());
    // An identity is given so that the open gets as far as asking for the lock manager.
    setenv("DBUSERID", "u1", 1);
    for (const char* mode : {"s", "x"}) {
        StderrCapture err;
        EXPECT_EQ(d_open("tdb", mode, nullptr), DB_E_NO_LOCKMGR) << mode;
        EXPECT_EQ(err.text(), "TKNEV0504E *** recdb database error -920 - no lock manager is installed\n");
        EXPECT_EQ(dbe_task()->open_state, 0);
    }
    unsetenv("DBUSERID");
    // Without an identity a lock manager cannot be used.
    dbe_task()->dbuserid.clear();
    StderrCapture err;
    // A null mode is not the same as "o": it requires an identity, which "o" does without.
    EXPECT_EQ(d_open("tdb", nullptr, nullptr), DB_E_USER_ID);
}

}  // namespace
