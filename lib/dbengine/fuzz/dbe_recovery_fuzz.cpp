// Fuzzes the automatic recovery at open: any bytes as the activity file and
// as the log it lists, over a small initialised database in memory. Input:
// a flags byte; with bit 0 a little-endian u32 length and that many bytes of
// activity file, else a sound activity file that lists "recdb.log"; the
// rest is the log. The open must end with a status, never a crash, and
// nothing may be written outside the database's files, the activity file
// and the journal.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/dbengine/dbd_writer.h"
#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace {

void quiet(int, const char*) {}

constexpr int64_t kLargestFile = 1 << 20;

dbd_schema schema() {
    dbd_schema s;
    s.page_size = 512;
    s.files = {{"f.d01", 'd'}, {"f.k01", 'k'}};
    dbd_record_def r;
    r.name = "R";
    r.file = "f.d01";
    r.fields = {{"v", 'l', {}, 'd', false, false, "f.k01", 0, {}}};
    s.records = {r};
    return s;
}

bool may_write(const std::string& path) {
    auto under = [&path](const std::string& name) { return path == name || path.rfind(name + ".", 0) == 0; };
    return path == "f.d01" || path == "f.k01" || under("recdb.taf") || under("recdb.tjf") || under("recdb.tcf");
}

[[noreturn]] void outside(const char* what, const std::string& path) {
    std::fprintf(stderr, "%s outside the database's files: %s\n", what, path.c_str());
    std::abort();
}

// Lets through only what the database's files, the activity file and the
// journal may see, and keeps every file small.
class guard_io : public dbe_io {
public:
    explicit guard_io(dbe_io* base) : base_(base) {}

    int open(const char* path, int flags, int mode) override {
        const bool writes = (flags & O_ACCMODE) != O_RDONLY;
        if (writes && (flags & (O_CREAT | O_TRUNC)) && !may_write(path)) {
            outside("create", path);
        }
        const int fd = base_->open(path, flags, mode);
        if (fd >= 0) {
            paths_[fd] = path;
        }
        return fd;
    }
    int close(int fd) override {
        paths_.erase(fd);
        return base_->close(fd);
    }
    ssize_t pread(int fd, void* buf, size_t size, int64_t offset) override {
        return base_->pread(fd, buf, size, offset);
    }
    ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) override {
        const std::string& path = paths_[fd];
        if (!may_write(path)) {
            outside("write", path);
        }
        if (offset < 0 || offset + int64_t(size) > kLargestFile) {
            errno = EFBIG;
            return -1;
        }
        return base_->pwrite(fd, buf, size, offset);
    }
    int fsync(int fd) override { return base_->fsync(fd); }
    int fsize(int fd, int64_t* size) override { return base_->fsize(fd, size); }
    int ftruncate(int fd, int64_t length) override {
        if (!may_write(paths_[fd])) {
            outside("truncate", paths_[fd]);
        }
        if (length > kLargestFile) {
            errno = EFBIG;
            return -1;
        }
        return base_->ftruncate(fd, length);
    }
    int unlink(const char* path) override {
        if (!may_write(path)) {
            outside("unlink", path);
        }
        return base_->unlink(path);
    }
    int rename(const char* from, const char* to) override {
        if (!may_write(from) || !may_write(to)) {
            outside("rename", to);
        }
        return base_->rename(from, to);
    }
    int exists(const char* path) override { return base_->exists(path); }
    int lock(int fd, int64_t offset, int64_t length, bool on) override { return base_->lock(fd, offset, length, on); }

private:
    dbe_io* base_;
    std::map<int, std::string> paths_;
};

struct pristine {
    std::vector<uint8_t> dictionary, d01, k01;
};

// The files of a database made once and closed again.
const pristine& files() {
    static const pristine p = [] {
        pristine out;
        dbe_dictionary d;
        std::string why;
        dbd_build(schema(), &d, &why);
        out.dictionary = dbd_image(d);
        dbe_mem_io mem;
        dbe_io_install(&mem);
        d_errhook(quiet, nullptr);
        mem.put("f.dbd", out.dictionary);
        if (d_open("f", "o", nullptr) == DB_OKAY) {
            d_init(nullptr, CURR_DB);
            d_close(nullptr);
        }
        dbe_io_install(nullptr);
        out.d01 = mem.bytes("f.d01");
        out.k01 = mem.bytes("f.k01");
        return out;
    }();
    return p;
}

std::vector<uint8_t> listing_the_log() {
    std::vector<uint8_t> b(14 + 5 * 1028, 0);
    dbe_put_u16(b.data(), 16047);
    const std::string name = "recdb.log";
    for (int i = 0; i < 5; ++i) {
        uint8_t* e = b.data() + 14 + 1028 * i;
        uint32_t sum = 48879;
        if (i == 0) {
            for (unsigned char c : name) {
                sum += c;
            }
            std::copy(name.begin(), name.end(), e + 2);
        }
        dbe_put_u16(e, uint16_t(sum));
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const pristine& p = files();
    const uint8_t flags = data[0];
    ++data;
    --size;
    std::vector<uint8_t> taf;
    if (flags & 1) {
        if (size < 4) {
            return 0;
        }
        const size_t n = std::min<size_t>(dbe_get_u32(data), size - 4);
        taf.assign(data + 4, data + 4 + n);
        data += 4 + n;
        size -= 4 + n;
    } else {
        taf = listing_the_log();
    }

    dbe_mem_io mem;
    guard_io guard(&mem);
    mem.put("f.dbd", p.dictionary);
    mem.put("f.d01", p.d01);
    mem.put("f.k01", p.k01);
    mem.put("recdb.taf", taf);
    mem.put("recdb.log", std::vector<uint8_t>(data, data + size));
    dbe_io_install(&guard);
    d_errhook(quiet, nullptr);
    if (d_open("f", "o", nullptr) == DB_OKAY) {
        d_close(nullptr);
    }
    dbe_io_install(nullptr);
    return 0;
}
