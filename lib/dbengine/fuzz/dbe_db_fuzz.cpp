// Fuzzes what reads a database's files: any bytes as the data file and the
// key file of a small fixed schema (a little-endian u32 length of the data
// file, its bytes, then the key file's). The checker runs on them, then the
// engine reads and changes records, keys and sets there. Damage must give
// statuses and problem reports, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dbengine/dbd_writer.h"
#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace {

void quiet(int, const char*) {}

// Owners with a unique and an optional key, members in a sorted set under
// them, owners in a set under the system record; 128-byte key nodes.
dbd_schema schema() {
    dbd_schema s;
    s.page_size = 512;
    s.files = {{"f.d01", 'd'}, {"f.k01", 'k', 128}};
    dbd_record_def sys{"SYS", "f.d01", false, false, true, {}};
    dbd_record_def o{"OWNER",
                     "f.d01",
                     true,
                     false,
                     false,
                     {
                         {"oid", 'l', {}, 'u', false, false, "f.k01", 0, {}},
                         {"tag", 'c', {8, 0, 0}, 'd', true, false, "f.k01", 0, {}},
                     }};
    dbd_record_def m{"MEMBER",
                     "f.d01",
                     false,
                     false,
                     false,
                     {
                         {"k", 'l', {}, 'n', false, false, "", 0, {}},
                         {"mid", 'l', {}, 'u', false, false, "f.k01", 0, {}},
                     }};
    s.records = {sys, o, m};
    s.sets = {{"SA", 'a', "OWNER", {{"MEMBER", {"k"}}}, true}, {"SL", 'l', "SYS", {{"OWNER", {}}}, false}};
    return s;
}

const std::vector<uint8_t>& dictionary() {
    static const std::vector<uint8_t> image = [] {
        dbe_dictionary d;
        std::string why;
        dbd_build(schema(), &d, &why);
        return dbd_image(d);
    }();
    return image;
}

// A damaged page zero may count far more slots than the file holds; reading
// or making one of them would grow the in-memory file by gigabytes, which
// says nothing about the readers. Page zero is kept within the file.
void bound_page_zero(std::vector<uint8_t>* f, int page_size, int slots) {
    if (f->size() < 20) {
        return;
    }
    const int64_t pages = int64_t(f->size()) / page_size + 4;
    const int32_t next = dbe_get_i32(f->data() + 4);
    if (next < 0 || int64_t(next) > pages * slots) {
        dbe_put_i32(f->data() + 4, int32_t(pages * slots));
    }
}

void exercise() {
    std::vector<dbe_check_problem> problems;
    dbe_check(nullptr, CURR_DB, &problems);
    // Keys in both directions, from a found place and from the ends.
    for (int field : {1000, 1001, 2001}) {
        const int32_t probe = 3;
        d_keyfind(field, &probe, nullptr, CURR_DB);
        for (int i = 0; i < 200 && d_keynext(field, nullptr, CURR_DB) == DB_OKAY; ++i) {}
        for (int i = 0; i < 200 && d_keyprev(field, nullptr, CURR_DB) == DB_OKAY; ++i) {}
        char value[16];
        d_keyread(value, nullptr);
    }
    // Records in slot order, each read whole and walked as an owner.
    int seen = 0;
    for (int rc = d_recfrst(10001, nullptr, CURR_DB); rc == DB_OKAY && seen < 100;
         rc = d_recnext(nullptr, CURR_DB), ++seen) {
        char rec[64];
        d_recread(rec, nullptr, CURR_DB);
        d_setor(20000, nullptr, CURR_DB);
        for (int i = 0, rc2 = d_findfm(20000, nullptr, CURR_DB); rc2 == DB_OKAY && i < 100;
             rc2 = d_findnm(20000, nullptr, CURR_DB), ++i) {
            d_crread(2000, rec, nullptr, CURR_DB);
        }
        long count = 0;
        d_members(20000, &count, nullptr, CURR_DB);
    }
    // Changes on the damaged files.
    const struct {
        int32_t oid;
        char tag[8];
    } owner{7, "x"};
    if (d_fillnew(10001, &owner, nullptr, CURR_DB) == DB_OKAY) {
        d_keystore(1001, nullptr, CURR_DB);
        d_setor(20000, nullptr, CURR_DB);
        const int32_t member[2] = {5, 11};
        if (d_fillnew(10002, member, nullptr, CURR_DB) == DB_OKAY) {
            d_connect(20000, nullptr, CURR_DB);
            const int32_t k = 9;
            d_crwrite(2000, &k, nullptr, CURR_DB);
        }
    }
    const int32_t victim = 4;
    if (d_keyfind(2001, &victim, nullptr, CURR_DB) == DB_OKAY) {
        d_disdel(nullptr, CURR_DB);
    }
    if (d_keyfind(1000, &victim, nullptr, CURR_DB) == DB_OKAY) {
        d_disdel(nullptr, CURR_DB);
    }
    problems.clear();
    dbe_check(nullptr, CURR_DB, &problems);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const size_t n = std::min<size_t>(dbe_get_u32(data), size - 4);
    std::vector<uint8_t> d01(data + 4, data + 4 + n);
    std::vector<uint8_t> k01(data + 4 + n, data + size);
    // Slots per data page and keys per node of this schema's files.
    dbe_dictionary dict;
    std::string why;
    dbd_build(schema(), &dict, &why);
    bound_page_zero(&d01, 512, dict.files[0].slots);
    bound_page_zero(&k01, 128, 1);

    dbe_mem_io mem;
    dbe_io_install(&mem);
    d_errhook(quiet, nullptr);
    mem.put("f.dbd", dictionary());
    mem.put("f.d01", d01);
    mem.put("f.k01", k01);
    if (d_open("f", "o", nullptr) == DB_OKAY) {
        exercise();
        d_close(nullptr);
    }
    dbe_io_install(nullptr);
    return 0;
}
