/*
 * Builds dictionaries for the engine's tests and runs the engine on them without touching a real
 * disk. A schema becomes a dictionary image through image_of, goes into mem_ as a .dbd file and is
 * then opened by d_open through io_, which SetUp has installed. SetUp and TearDown bracket the
 * process-wide task state, so a test has to open its database between the two. The r0_ helpers and
 * expect_clean act on the current database and need one open; the former also need the record type
 * R0 of many_files_schema.
 */
#include "lib/dbengine/test/dbe_test_util.h"

#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/dio.h"

namespace dbe_testing {

dbd_schema sample_schema() {
    dbd_schema s;
    s.page_size = 512;
    s.files = {{"t.d01", 'd'}, {"t.d02", 'd'}, {"t.k01", 'k'}};
    dbd_record_def sys;
    sys.name = "SYSREC";
    sys.file = "t.d01";
    sys.system = true;
    dbd_record_def person;
    person.name = "PERSON";
    person.file = "t.d01";
    person.timestamped = true;
    person.fields = {
        {"name", 'c', {32, 0, 0}, 'u', false, false, "t.k01", 0, {}},
        {"age", 's', {}, 'n', false, false, "", 0, {}},
        {"id", 'l', {}, 'd', false, false, "t.k01", 0, {}},
        {"nick", 'c', {16, 0, 0}, 'd', true, false, "t.k01", 0, {}},
        {"addr", 'd', {}, 'n', false, false, "", 0, {}},
        {"weight", 'F', {}, 'n', false, false, "", 0, {}},
    };
    dbd_record_def item;
    item.name = "ITEM";
    item.file = "t.d02";
    item.fields = {
        {"code", 'i', {}, 'u', false, true, "t.k01", 0, {}},
        {"descr", 'c', {40, 0, 0}, 'n', false, false, "", 0, {}},
        {"dims", 'g', {}, 'n', false, false, "", 2, {}},
        {"width", 's', {}, 'n', false, false, "", 0, {}},
        {"height", 'l', {}, 'n', false, false, "", 0, {}},
        {"price", 'f', {}, 'n', false, false, "", 0, {}},
        {"code_descr", 'k', {}, 'd', false, false, "t.k01", 0, {{"code", false}, {"descr", true}}},
    };
    s.records = {sys, person, item};
    dbd_set_def all{"ALL", 'l', "SYSREC", {{"PERSON", {}}}, false};
    dbd_set_def items{"ITEMS", 'a', "PERSON", {{"ITEM", {"code"}}}, true};
    s.sets = {all, items};
    return s;
}

dbd_schema many_files_schema(int n, int page_size) {
    dbd_schema s;
    s.page_size = page_size;
    // Runs n - 1 times because the key file counts as one of the n: n = 2 gives m0.dat and m.key.
    // Only R0's field is a key; the other records have no key file.
    for (int i = 0; i < n - 1; ++i) {
        const std::string file = "m" + std::to_string(i) + ".dat";
        s.files.push_back({file, 'd'});
        dbd_record_def r;
        r.name = "R" + std::to_string(i);
        r.file = file;
        r.fields = {{"v", 'l', {}, i == 0 ? 'd' : 'n', false, false, i == 0 ? "m.key" : "", 0, {}}};
        s.records.push_back(r);
    }
    s.files.push_back({"m.key", 'k'});
    return s;
}

std::vector<uint8_t> image_of(const dbd_schema& schema) {
    dbe_dictionary d;
    std::string why;
    // A failed build is recorded but does not stop the function, so the caller still gets an image
    // of whatever the dictionary holds.
    EXPECT_EQ(dbd_build(schema, &d, &why), 0) << why;
    return dbd_image(d);
}

void MemEngine::SetUp() {
    saved_options_ = dbe_task()->options;
    saved_wdir_ = dbe_task()->dbwdir;
    dbe_io_install(&io_);
    dbe_layers_install(nullptr);
}

void MemEngine::TearDown() {
    // Closing comes first, while the files in memory are still installed. Options are then all
    // cleared before the saved ones are set, since d_on_opt alone would leave a test's additions
    // on.
    d_close(nullptr);
    d_off_opt(~0, nullptr);
    d_on_opt(saved_options_, nullptr);
    d_dbwdir(saved_wdir_.c_str(), nullptr);
    dbe_io_install(nullptr);
}

void MemEngine::put_dictionary(const std::string& name, const dbd_schema& schema, const std::string& dir) {
    mem_.put(dir + name + ".dbd", image_of(schema));
}

void MemEngine::open_sample(const std::string& name, const dbd_schema& schema) {
    put_dictionary(name, schema);
    ASSERT_EQ(d_open(name.c_str(), "o", nullptr), DB_OKAY);
}

StderrCapture::StderrCapture() { ::testing::internal::CaptureStderr(); }

// Ends the capture even when the test never asked for the text; gtest allows one capture per
// stream at a time.
StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    // Fetching the text ends gtest's capture, so it is kept for later calls. Output after the
    // first call is not in it.
    if (!done_) {
        text_ = ::testing::internal::GetCapturedStderr();
        done_ = true;
    }
    return text_;
}

StdoutCapture::StdoutCapture() { ::testing::internal::CaptureStdout(); }

StdoutCapture::~StdoutCapture() { text(); }

std::string StdoutCapture::text() {
    if (!done_) {
        text_ = ::testing::internal::GetCapturedStdout();
        done_ = true;
    }
    return text_;
}

int r0_create(int32_t v) { return d_fillnew(R0, &v, nullptr, CURR_DB); }

bool r0_has(int32_t v) { return d_keyfind(R0_V, &v, nullptr, CURR_DB) == DB_OKAY; }

int r0_remove(int32_t v) {
    // The find makes the record current, and d_delete, which is given no record, deletes the
    // current one.
    if (int rc = d_keyfind(R0_V, &v, nullptr, CURR_DB); rc != DB_OKAY) {
        return rc;
    }
    return d_delete(nullptr, CURR_DB);
}

void expect_clean() {
    std::vector<dbe_check_problem> problems;
    ASSERT_EQ(dbe_check(nullptr, CURR_DB, &problems), DB_OKAY);
    for (const dbe_check_problem& p : problems) {
        ADD_FAILURE() << p.text;
    }
}

int32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // Bytes are joined unsigned and converted last, so FF FF FF FF gives -1. A read past the end
    // throws through at().
    return int32_t(uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
                   uint32_t(b.at(at + 3)) << 24);
}

int16_t le16(const std::vector<uint8_t>& b, size_t at) { return int16_t(uint16_t(b.at(at) | b.at(at + 1) << 8)); }

}  // namespace dbe_testing
