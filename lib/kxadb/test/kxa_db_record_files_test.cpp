// The view database's files that a later start reads back: the state file's
// letter, the marker of forgets owed, and every counted text field of every
// record kind of the dump file, given each value of testing/record_values.h.
// The loader loads a text as the dump holds it, byte for byte, or leaves its
// record out and says why; it never loads another text in its place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dump.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_vns.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "lib/kxadb/test/kxa_dump_test_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "testing/message_capture.h"
#include "testing/record_values.h"

namespace fs = std::filesystem;
using kxadb_testing::read_file;
using kxadb_testing::ViewStorage;
using kxadb_testing::write_file;
using orvel_testing::k_record_values;
using orvel_testing::Record_Value;

namespace {

class KxaDbRecordFiles : public ::testing::Test {
protected:
    ViewStorage storage_;
};

TEST_F(KxaDbRecordFiles, TheStateLetterIsReadBackAsWritten) {
    kxadb_testing::start_db();
    ASSERT_EQ(kxa_db_close_db(), 0);
    for (const int letter :
         {KXA_DB_STATE_NEW, KXA_DB_STATE_CLEAN, KXA_DB_STATE_MODIFIED, KXA_DB_STATE_RECOVER, KXA_DB_STATE_DUMPED}) {
        SCOPED_TRACE(static_cast<char>(letter));
        ASSERT_EQ(kxa_db_state_file_open(), 0);
        ASSERT_EQ(kxa_db_state_change(letter), 0);
        ASSERT_EQ(kxa_db_state_file_close(), 0);
        EXPECT_EQ(ViewStorage::state_bytes(), std::string(1, static_cast<char>(letter)) + "\n");
        ASSERT_EQ(kxa_db_state_file_open(), 0);
        EXPECT_EQ(kxa_db_state(), letter);
        ASSERT_EQ(kxa_db_state_file_close(), 0);
    }
}

// The marker holds nothing: that it is there is what the next start reads.
TEST_F(KxaDbRecordFiles, TheForgetsOwedAreReadBackAsWritten) {
    kxadb_testing::start_db();
    ASSERT_EQ(kesto_db_owe_forgets(), 0);
    EXPECT_EQ(read_file(KXA_DB_FORGETS_OWED_FILE), "");
    ASSERT_EQ(kesto_db_settle_forgets_owed(), 0);
    EXPECT_FALSE(fs::exists(KXA_DB_FORGETS_OWED_FILE));
    ASSERT_EQ(kxa_db_close_db(), 0);
}

// A counted text of a dump: where its bytes start, how many, in which line
// (its keyword) and which of the line's counted texts it is.
struct Counted {
    size_t at;
    size_t size;
    std::string keyword;
    int index;
};

// Every counted text of a dump: a field " <decimal>:" whose bytes follow.
std::vector<Counted> counted_texts(const std::string& dump) {
    std::vector<Counted> out;
    size_t line_start = 0;
    std::string keyword;
    int index = 0;
    size_t i = 0;
    while (i < dump.size()) {
        if (dump[i] == '\n') {
            line_start = ++i;
            keyword.clear();
            index = 0;
            continue;
        }
        if (i == line_start) {
            const size_t end = dump.find_first_of(" \n", i);
            keyword = dump.substr(i, end - i);
            i = end;
            continue;
        }
        if (dump[i] == ' ' && i + 1 < dump.size() && std::isdigit(static_cast<unsigned char>(dump[i + 1]))) {
            size_t j = i + 1;
            while (j < dump.size() && std::isdigit(static_cast<unsigned char>(dump[j]))) ++j;
            if (j < dump.size() && dump[j] == ':') {
                const size_t size = std::stoul(dump.substr(i + 1, j - i - 1));
                out.push_back({j + 1, size, keyword, index++});
                i = j + 1 + size;
                continue;
            }
        }
        ++i;
    }
    return out;
}

// The lines of a dump that begin with keyword.
size_t lines_of(const std::string& dump, const std::string& keyword) {
    size_t n = 0;
    for (const Counted& c : counted_texts(dump)) n += c.keyword == keyword && c.index == 0;
    return n;
}

TEST_F(KxaDbRecordFiles, EveryTextOfTheDumpIsLoadedAsItIsOrLeftOutSayingWhy) {
    kxadb_testing::start_db();
    kxa_dump_testing::make_every_record();
    ASSERT_EQ(kxa_db_close_db(), 0);
    ASSERT_EQ(kxa_db_state_file_open(), 0);
    char dumped[1024] = {};
    ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
    fs::remove_all("db.dumped");
    const std::string good = read_file(KXA_DUMP_FILE);

    // The first counted text of each kind of record, by its place in the line.
    std::vector<Counted> fields;
    std::set<std::pair<std::string, int>> seen;
    for (const Counted& c : counted_texts(good)) {
        // A configuration record's bytes are an image, not a text.
        if (c.keyword == "Cr") continue;
        if (seen.insert({c.keyword, c.index}).second) fields.push_back(c);
    }
    ASSERT_GE(fields.size(), 6u);

    for (const Counted& field : fields) {
        const std::string usual = good.substr(field.at, field.size);
        for (const Record_Value& value : k_record_values) {
            const std::string text = value.make(usual.substr(0, usual.size() / 2), usual.substr(usual.size() / 2));
            SCOPED_TRACE(field.keyword + " text " + std::to_string(field.index) + " (" + usual + "), " + value.label +
                         ": " + testing::PrintToString(text));
            const size_t count_at = good.rfind(' ', field.at) + 1;
            const std::string dump = good.substr(0, count_at) + std::to_string(text.size()) + ":" + text +
                                     good.substr(field.at + field.size);
            write_file(KXA_DUMP_FILE, dump);
            orvel_testing::MessageCapture capture;
            const tbs_status_t loaded = kxa_db_load_db();
            if (loaded != 0) {
                // Refused whole, saying why: the dump stays for a later load.
                EXPECT_NE(value.label, std::string("as usual"));
                EXPECT_FALSE(capture.text().empty());
                EXPECT_EQ(read_file(KXA_DUMP_FILE), dump);
                kxa_db_close_db();
                ASSERT_EQ(kxa_db_state_file_open(), 0);
                continue;
            }
            ASSERT_EQ(kxa_db_dump_db(dumped, sizeof dumped), 0);
            fs::remove_all("db.dumped");
            const std::string again = read_file(KXA_DUMP_FILE);
            bool kept = false;
            for (const Counted& c : counted_texts(again))
                kept = kept || (c.keyword == field.keyword && c.index == field.index && c.size == text.size() &&
                                again.compare(c.at, c.size, text) == 0);
            if (kept) continue;
            // Left out, saying why; never loaded with another text.
            EXPECT_NE(value.label, std::string("as usual"));
            EXPECT_FALSE(capture.text().empty()) << "not loaded, and no word of why";
            EXPECT_LT(lines_of(again, field.keyword), lines_of(good, field.keyword));
        }
    }
}

}  // namespace
