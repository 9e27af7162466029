// Fuzzes the journal's readers: any bytes as the file list "recdb.tcf" and the
// journal "recdb.tjf", then the transaction-status query and the roll-forward
// over them, with or without a working directory and the write flag. Input:
// a flags byte (1 write, 2 working directory "w/"), a little-endian u32
// transaction number, a u16 length of the file list, its bytes, the journal.
//
// Damage must give statuses, never a crash; and the roll-forward may write
// only the journal's own two files (and their copies kept aside) and, with
// the write flag only, files that a whole entry of the list names, inside the
// working directory when there is one.
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace {

void quiet(int, const char*) {}

// Keeps files small whatever offsets the journal names.
class bounded_io final : public dbe_io {
public:
    explicit bounded_io(dbe_io* base) : base_(base) {}
    int open(const char* path, int flags, int mode) override { return base_->open(path, flags, mode); }
    int close(int fd) override { return base_->close(fd); }
    ssize_t pread(int fd, void* buf, size_t size, int64_t offset) override {
        return base_->pread(fd, buf, size, offset);
    }
    ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) override {
        if (offset < 0 || size > kMax || uint64_t(offset) + size > kMax) {
            errno = EFBIG;
            return -1;
        }
        return base_->pwrite(fd, buf, size, offset);
    }
    int fsync(int fd) override { return base_->fsync(fd); }
    int fsize(int fd, int64_t* size) override { return base_->fsize(fd, size); }
    int ftruncate(int fd, int64_t length) override { return base_->ftruncate(fd, length); }
    int unlink(const char* path) override { return base_->unlink(path); }
    int rename(const char* from, const char* to) override { return base_->rename(from, to); }
    int exists(const char* path) override { return base_->exists(path); }
    int lock(int fd, int64_t offset, int64_t length, bool on) override { return base_->lock(fd, offset, length, on); }

private:
    static constexpr uint64_t kMax = 1u << 20;
    dbe_io* base_;
};

// Every name that a whole entry of the list holds (checksums not looked at:
// a superset of what the roll-forward accepts).
std::set<std::string> listed_names(const std::vector<uint8_t>& tcf) {
    std::set<std::string> names;
    if (tcf.size() < 12 || dbe_get_u32(tcf.data()) != TCF_MAGIC) {
        return names;
    }
    size_t pos = 12;
    size_t end = tcf.size();
    if (dbe_get_u32(tcf.data() + 4) == 1) {
        pos = 13;
    } else {
        end = std::min<size_t>(end, dbe_get_u32(tcf.data() + 8));
    }
    while (pos + 4 <= end) {
        const size_t n = dbe_get_u16(tcf.data() + pos);
        if (n == 0 || n > TCF_NAME_MAX || pos + 4 + n > end || tcf[pos + 4 + n - 1] != 0) {
            break;
        }
        names.emplace(reinterpret_cast<const char*>(tcf.data() + pos + 4));
        pos += (n + 5) & ~size_t(1);
    }
    return names;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool leaves(const std::string& name) {
    return name == ".." || starts_with(name, "../") || name.find("/../") != std::string::npos ||
           (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) {
        return 0;
    }
    const bool write = (data[0] & 1) != 0;
    const std::string wdir = (data[0] & 2) != 0 ? "w/" : "";
    const uint32_t number = dbe_get_u32(data + 1);
    const size_t tcf_len = std::min<size_t>(dbe_get_u16(data + 5), size - 7);
    const std::vector<uint8_t> tcf(data + 7, data + 7 + tcf_len);
    const std::vector<uint8_t> tjf(data + 7 + tcf_len, data + size);

    dbe_mem_io mem;
    bounded_io io(&mem);
    dbe_io_install(&io);
    db_task_ctx* ctx = dbe_task();
    ctx->errhook = quiet;
    ctx->options = DB_OPT_REUSE | DB_OPT_TXLOG;
    ctx->dbwdir = wdir;
    ctx->tjf_name = "recdb.tjf";
    ctx->tcf_name = "recdb.tcf";
    ctx->largest_page = 512;
    ctx->tjf.lock_pause_ms = 0;

    const std::string tjf_path = wdir + "recdb.tjf";
    const std::string tcf_path = wdir + "recdb.tcf";
    mem.put(tjf_path, tjf);
    mem.put(tcf_path, tcf);
    const std::vector<uint8_t> zeros(4096, 0);
    for (const char* f : {"a.dat", "b.dat", "w/a.dat", "w/b.dat", "x.dat", "w/../x.dat", "/abs.dat", "w//abs.dat"}) {
        mem.put(f, zeros);
    }
    mem.clear_events();

    tjf_txn_status(number);
    tjf_rollforward(write);
    tjf_close();
    dbe_io_install(nullptr);

    const std::set<std::string> names = listed_names(tcf);
    auto journal_file = [&](const std::string& p) {
        return p == tjf_path || p == tcf_path || starts_with(p, tjf_path + ".") || starts_with(p, tcf_path + ".");
    };
    auto replay_target = [&](const std::string& p) {
        if (!write || !starts_with(p, wdir)) {
            return false;
        }
        const std::string name = p.substr(wdir.size());
        return names.count(name) != 0 && (wdir.empty() || !leaves(name));
    };
    for (const dbe_mem_io::event& e : mem.events()) {
        if (e.kind == dbe_mem_io::event::sync || e.kind == dbe_mem_io::event::dir_sync) {
            continue;
        }
        if (journal_file(e.path) && (e.kind != dbe_mem_io::event::rename || journal_file(e.to))) {
            continue;
        }
        if (e.kind == dbe_mem_io::event::write && replay_target(e.path)) {
            continue;
        }
        std::abort();  // a write the journal had no business doing
    }
    return 0;
}
