// The transaction journal and its file list.
//
// Entries collect in the entry buffer and reach the journal when the buffer
// is full, at an abort and at a commit (forced to disk). The journal grows by
// whole blocks; its header's length marks the end of the entries. The file
// list names each file a transaction changed once; a files entry maps the
// transaction's file indexes to slots of the list, so that the roll-forward
// finds the files whatever the file table looks like when it runs.
#include "lib/dbengine/dbe_tjf.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dio.h"

namespace {

constexpr uint32_t kVersion = 2;
constexpr uint32_t kTjfHdrV1 = 9;  // magic, version 1, one byte
constexpr uint32_t kTcfHdrV1 = 13;
// The twelve bytes are the number (4), the length (2), the type (2), the body's checksum (2) and
// the header's checksum (2), in that order.
constexpr uint32_t kEntryHdr = 12;
constexpr uint32_t kChangeHdr = 8;  // offset, file index, kind
constexpr int kLockTries = 61;
constexpr uint32_t kBodySumBase = TJF_MAGIC;
constexpr uint32_t kHdrSumBase = 7855;
constexpr uint32_t kNameSumBase = 48879;
constexpr size_t kMinBuffer = 4096;
constexpr uint32_t kMaxEntry = 0xFFFE;     // largest even entry length
constexpr int64_t kMaxLength = INT32_MAX;  // the journal's lengths are 32-bit
constexpr int kTjfKindPageZero = 39;       // change kind of a page-zero image

bool journal_on(const db_task_ctx* ctx) { return (ctx->options & DB_OPT_JOURNAL) != 0; }

// An internal contradiction of the transaction flow: the journal no longer
// describes the transaction, so nothing may go on writing.
[[noreturn]] void journal_contradiction(const char* what) {
    std::fprintf(stderr, "*** recdb journal inconsistency: %s, exiting\n", what);
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

// Entries take an even number of bytes, but their length field keeps the true length. An entry of
// 13 bytes stores 13 and occupies 14, so a reader has to round up again to find the next one.
uint32_t padded(uint32_t length) { return (length + 1) & ~1u; }

uint16_t body_sum(const uint8_t* body, size_t n) {
    uint32_t sum = kBodySumBase;
    for (size_t i = 0; i < n; ++i) {
        sum += body[i];
    }
    return uint16_t(sum);
}

// The base keeps zeros from passing as an entry: a header of zero bytes stores the sum 0, while
// the sum worked out for it is 7855. Of the number, the low 16 bits take part.
uint16_t hdr_sum(uint32_t number, uint16_t length, uint16_t type, uint16_t bsum) {
    return uint16_t((number & 0xFFFF) + length + type + bsum + kHdrSumBase);
}

// Bytes are added as unsigned values, so the sum does not depend on whether char is signed. The
// name "a" gives 48879 + 97 = 48976. The callers leave the closing NUL out of n.
uint16_t name_sum(const char* name, size_t n) {
    uint32_t sum = kNameSumBase;
    for (size_t i = 0; i < n; ++i) {
        sum += uint8_t(name[i]);
    }
    return uint16_t(sum);
}

std::string now_text() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%a %b %d %H:%M:%S %Y", &tm);
    return b;
}

// --- Writing -------------------------------------------------------------------

// Writes all n bytes at offset: -900 (207) for a short write or a full disk,
// -919 (208) for another failure, -912 at seek_loc for an offset the file
// cannot take; an interrupted write is retried.
int write_all(int fd, const void* p, size_t n, int64_t offset, int seek_loc, const std::string& path) {
    dbe_io* io = dbe_io_current();
    for (;;) {
        const ssize_t w = io->pwrite(fd, p, n, offset);
        if (w == ssize_t(n)) {
            return DB_OKAY;
        }
        // A short write is not continued from where it stopped; it counts as a full disk. The loop
        // therefore repeats only interrupted calls, with the same bytes at the same offset.
        if (w >= 0) {
            return db_err(DB_E_NO_SPACE, 207, "%s @ %lld: short write", path.c_str(), static_cast<long long>(offset));
        }
        if (errno == EINTR) {
            continue;
        }
        const int e = errno;
        if (e == ENOSPC || e == EDQUOT || e == EFBIG) {
            return db_err(DB_E_NO_SPACE, 207, "%s @ %lld: %s", path.c_str(), static_cast<long long>(offset),
                          std::strerror(e));
        }
        // A caller that passes 0 as seek_loc gets these errors as an ordinary failed write (208)
        // instead.
        if (seek_loc != 0 && (e == EINVAL || e == EOVERFLOW || e == ESPIPE)) {
            return db_err(DB_E_SEEK, seek_loc, "%s @ %lld: %s", path.c_str(), static_cast<long long>(offset),
                          std::strerror(e));
        }
        return db_err(DB_E_WRITE, 208, "%s @ %lld: %s", path.c_str(), static_cast<long long>(offset), std::strerror(e));
    }
}

// Writes all n bytes at offset without a report: 0, or the errno (ENOSPC
// for a short write).
int put_quiet(int fd, const void* p, size_t n, int64_t offset) {
    for (;;) {
        const ssize_t w = dbe_io_current()->pwrite(fd, p, n, offset);
        if (w == ssize_t(n)) {
            return 0;
        }
        if (w >= 0) {
            return ENOSPC;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// Grows a journal file by whole blocks until it holds want bytes. A size
// that is neither a whole number of blocks nor the bare header means that
// something else wrote the file. Reaching the checkpoint limit asks for a
// checkpoint.
int extend(db_task_ctx* ctx, int fd, const std::string& path, uint32_t hdr_size, int64_t want, bool journal,
           int seek_loc) {
    int64_t size = 0;
    if (dbe_io_current()->fsize(fd, &size) != 0) {
        return db_err(DB_E_TAF_LOG, journal ? 243 : 220, "%s: %s", path.c_str(), std::strerror(errno));
    }
    // The bare header is accepted because put_forced leaves a new or emptied file at that size;
    // the first growth then brings it to a block boundary.
    if (size % DBE_BLOCK_SIZE != 0 && size != int64_t(hdr_size)) {
        return db_err(DB_E_JOURNAL, 210, "The transaction journal file has a suspicious length (%d)", int(size));
    }
    while (size < want) {
        // The mask works because the block size is a power of two. Were it 512, a file of 28 bytes
        // would get one zero byte at 28 | 511 = 511 and become 512 bytes long, and the next round
        // would write at 1023. The bytes skipped over read as zeros.
        const int64_t at = size | (DBE_BLOCK_SIZE - 1);
        const uint8_t zero = 0;
        if (int rc = write_all(fd, &zero, 1, at, seek_loc, path); rc != DB_OKAY) {
            return rc;
        }
        size = at + 1;
    }
    // This sets a flag and goes no further, because the caller holds the header lock and may be
    // inside a transaction, where tjf_checkpoint would end the process. The test runs even when
    // the file did not have to grow.
    if (journal && size >= int64_t(ctx->tjf_limit)) {
        ctx->checkpoint_pending = true;
    }
    return DB_OKAY;
}

// --- The journal header and its lock ---------------------------------------------

struct tjf_hdr {
    uint32_t version = kVersion;
    uint32_t length = TJF_HDR_SIZE;
    uint32_t committed = 0;
    uint32_t last = 0;   // last number given out
    uint32_t trunc = 0;  // number at the last truncation
    uint32_t last_committed = 0;
    uint32_t data_at = TJF_HDR_SIZE;
};

// The version written is kVersion whatever h.version says, so a header read as version 1 must not
// be written back through here in front of its old entries.
void encode_hdr(const tjf_hdr& h, uint8_t* b) {
    dbe_put_u32(b, TJF_MAGIC);
    dbe_put_u32(b + 4, kVersion);
    dbe_put_u32(b + 8, h.length);
    dbe_put_u32(b + 12, h.committed);
    dbe_put_u32(b + 16, h.last);
    dbe_put_u32(b + 20, h.trunc);
    dbe_put_u32(b + 24, h.last_committed);
}

// The journal header's byte-range lock, released on every path that took
// it (on whichever descriptor the journal has then: a truncation reopens it,
// and closing the old one already dropped the lock).
class hdr_lock {
public:
    explicit hdr_lock(dbe_tjf_state& s) : s_(s) {}
    hdr_lock(const hdr_lock&) = delete;
    hdr_lock& operator=(const hdr_lock&) = delete;
    ~hdr_lock() { release(); }

    // Non-blocking tries, a pause apart: -906 (216) after the last.
    int take() {
        dbe_io* io = dbe_io_current();
        // Only a lock held elsewhere or an interrupted call is tried again; another error ends the
        // loop at once. With 61 tries there are 60 pauses, since none follows the last try.
        for (int i = 0; i < kLockTries; ++i) {
            if (io->lock(s_.tjf_fd, 0, TJF_HDR_SIZE, true) == 0) {
                held_ = true;
                return DB_OKAY;
            }
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                break;
            }
            if (i + 1 < kLockTries && s_.lock_pause_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s_.lock_pause_ms));
            }
        }
        return db_err(DB_E_TAF_ACCESS, 216, "tjf lock failed");
    }

    // A second call does nothing, so the destructor may run after write_hdr_unlock has already
    // released the lock. A negative descriptor means that the journal was closed meanwhile, and
    // the lock went with it.
    void release() {
        if (held_) {
            held_ = false;
            if (s_.tjf_fd >= 0) {
                dbe_io_current()->lock(s_.tjf_fd, 0, TJF_HDR_SIZE, false);
            }
        }
    }

private:
    dbe_tjf_state& s_;
    bool held_ = false;
};

// Takes the lock and reads the (version 2) header that appends rewrite.
int lock_read_hdr(db_task_ctx* ctx, hdr_lock& lk, tjf_hdr* h) {
    if (int rc = lk.take(); rc != DB_OKAY) {
        return rc;
    }
    uint8_t b[TJF_HDR_SIZE];
    const ssize_t n = dbe_io_current()->pread(ctx->tjf.tjf_fd, b, sizeof b, 0);
    int rc = DB_OKAY;
    if (n < 0) {
        rc = db_err(DB_E_READ, 217, "%s: %s", ctx->tjf.tjf_path.c_str(), std::strerror(errno));
    } else if (n < ssize_t(sizeof b)) {
        rc = db_err(DB_E_JOURNAL, 218, "%s: short header", ctx->tjf.tjf_path.c_str());
    } else if (dbe_get_u32(b) != TJF_MAGIC || dbe_get_u32(b + 4) != kVersion || dbe_get_u32(b + 8) < TJF_HDR_SIZE) {
        rc = db_err(DB_E_JOURNAL, 219, "Invalid TJF file hdr");
    }
    if (rc != DB_OKAY) {
        lk.release();
        return rc;
    }
    h->length = dbe_get_u32(b + 8);
    h->committed = dbe_get_u32(b + 12);
    h->last = dbe_get_u32(b + 16);
    h->trunc = dbe_get_u32(b + 20);
    h->last_committed = dbe_get_u32(b + 24);
    return DB_OKAY;
}

// The lock is released even when the write fails. Nothing is forced to disk here: tjf_commit does
// that after its flush, and the other callers do without it.
int write_hdr_unlock(db_task_ctx* ctx, hdr_lock& lk, const tjf_hdr& h) {
    uint8_t b[TJF_HDR_SIZE];
    encode_hdr(h, b);
    const int rc = write_all(ctx->tjf.tjf_fd, b, sizeof b, 0, 0, ctx->tjf.tjf_path);
    lk.release();
    return rc;
}

// The header as the roll-forward and the status query read it (version 1
// too); a length beyond the file is reported and kept.
int read_journal_hdr(db_task_ctx* ctx, tjf_hdr* h) {
    dbe_io* io = dbe_io_current();
    const int fd = ctx->tjf.tjf_fd;
    int64_t size = 0;
    if (io->fsize(fd, &size) != 0) {
        return db_err(DB_E_TAF_LOG, 243, "%s: %s", ctx->tjf.tjf_path.c_str(), std::strerror(errno));
    }
    // What is read next decides what the roll-forward writes and whether a
    // listed log counts as committed: it must be what a power cut leaves.
    if (io->fsync(fd) != 0) {
        return dio_writes_lost(DB_E_WRITE, 243, ctx->tjf.tjf_path.c_str(), errno);
    }
    uint8_t b[TJF_HDR_SIZE];
    const ssize_t n = io->pread(fd, b, sizeof b, 0);
    if (n < 0) {
        return db_err(DB_E_READ, 245, "TJF file hdr read error");
    }
    *h = tjf_hdr{};
    // A version 1 header holds no length, so the file's size stands in for it, capped at what the
    // 32-bit lengths allow. Entries then start right behind its nine bytes.
    if (n >= ssize_t(kTjfHdrV1) && dbe_get_u32(b) == TJF_MAGIC && dbe_get_u32(b + 4) == 1) {
        h->version = 1;
        h->length = uint32_t(std::min<int64_t>(size, kMaxLength));
        h->data_at = kTjfHdrV1;
        return DB_OKAY;
    }
    if (n < ssize_t(sizeof b) || dbe_get_u32(b) != TJF_MAGIC || dbe_get_u32(b + 4) != kVersion ||
        dbe_get_u32(b + 8) < TJF_HDR_SIZE) {
        return db_err(DB_E_JOURNAL, 247, "Invalid TJF file hdr");
    }
    h->length = dbe_get_u32(b + 8);
    h->committed = dbe_get_u32(b + 12);
    h->last = dbe_get_u32(b + 16);
    h->trunc = dbe_get_u32(b + 20);
    h->last_committed = dbe_get_u32(b + 24);
    // The overlong length is kept on purpose. A lenient entry_reader then runs into the end of the
    // file and reports a defect, which makes the roll-forward keep the old journal aside instead
    // of overwriting it.
    if (int64_t(h->length) > size) {
        db_err(DB_E_JOURNAL, 531, "TJF length %lu beyond the file's size %lld", static_cast<unsigned long>(h->length),
               static_cast<long long>(size));
    }
    return DB_OKAY;
}

// --- Reading journal entries ---------------------------------------------------------

struct tjf_entry {
    uint32_t offset = 0;
    uint32_t number = 0;
    uint16_t length = 0;
    uint16_t type = 0;
    std::vector<uint8_t> body;
};

// Walks the entries between two offsets. A lenient reader ends at a cut or
// damaged entry (defect() then tells) instead of failing; it prints the
// count of bytes it leaves unless asked to keep quiet.
class entry_reader {
public:
    entry_reader(int fd, uint32_t from, uint32_t to, size_t cap, bool lenient, bool announce)
        : fd_(fd), pos_(from), end_(to), cap_(cap), lenient_(lenient), announce_(announce) {}

    bool defect() const { return defect_; }

    // 1 with an entry, 0 at the end, or a negative status.
    int next(tjf_entry* e) {
        if (pos_ >= end_) {
            return 0;
        }
        dbe_io* io = dbe_io_current();
        const unsigned long at = pos_;
        if (end_ - pos_ < kEntryHdr) {
            return cut(248, "Unable to read tjf entry (0x%08lX), junk on end");
        }
        uint8_t h[kEntryHdr];
        const ssize_t n = io->pread(fd_, h, sizeof h, pos_);
        if (n < 0) {
            return db_err(DB_E_READ, 249, "TJF entry (0x%08lX) hdr: errno = %d", at, errno);
        }
        if (n < ssize_t(sizeof h)) {
            return cut(248, "Unable to read tjf entry (0x%08lX), junk on end");
        }
        e->offset = pos_;
        e->number = dbe_get_u32(h);
        e->length = dbe_get_u16(h + 4);
        e->type = dbe_get_u16(h + 6);
        const uint16_t bsum = dbe_get_u16(h + 8);
        if (dbe_get_u16(h + 10) != hdr_sum(e->number, e->length, e->type, bsum)) {
            return cut(250, "tjf hdr checksum error (0x%08lX)\n");
        }
        // These values come with a matching checksum, so they are not taken for a torn write: even
        // a lenient reader fails here instead of ending quietly. The bound by cap_ also limits the
        // memory that a single entry can ask for.
        if (e->number == 0 || e->length < kEntryHdr || padded(e->length) > cap_) {
            return db_err(DB_E_JOURNAL, 251, "Suspicious tjf entry looking for changes (0x%08lX)", at);
        }
        if (uint64_t(pos_) + e->length > end_) {
            return cut(252, "Unable to read tjf entry (0x%08lX), junk on end");
        }
        const size_t body = e->length - kEntryHdr;
        e->body.resize(body);
        if (body > 0) {
            const ssize_t m = io->pread(fd_, e->body.data(), body, int64_t(pos_) + kEntryHdr);
            if (m < 0) {
                return db_err(DB_E_READ, 253, "Unable to read tjf entry (0x%08lX): error = %d", at, errno);
            }
            if (size_t(m) < body) {
                return cut(252, "Unable to read tjf entry (0x%08lX), junk on end");
            }
        }
        if (body_sum(e->body.data(), body) != bsum) {
            return cut(254, "tjf entry checksum error (0x%08lX)\n");
        }
        // The addition is done in 64 bits and held to end_. An entry of odd length that ends
        // exactly at end_ would otherwise push the position one byte past it.
        pos_ = uint32_t(std::min<uint64_t>(uint64_t(pos_) + padded(e->length), end_));
        return 1;
    }

private:
    // Moving the position to the end makes each later call return 0. A lenient caller therefore
    // can't tell damage from a normal end by the result, and has to ask defect() after its loop.
    int cut(int location, const char* fmt) {
        if (!lenient_) {
            return db_err(DB_E_JOURNAL, location, fmt, static_cast<unsigned long>(pos_));
        }
        defect_ = true;
        if (announce_) {
            std::fprintf(stderr, "Ignoring remaining bytes (0x%08lX) of TJF\n",
                         static_cast<unsigned long>(end_ - pos_));
        }
        pos_ = end_;
        return 0;
    }

    int fd_;
    uint32_t pos_;
    uint32_t end_;
    size_t cap_;
    bool lenient_;
    bool announce_;
    bool defect_ = false;
};

// --- The file list -------------------------------------------------------------------

struct tcf_list {
    uint32_t version = kVersion;
    uint32_t length = TCF_HDR_SIZE;
    std::vector<std::string> names;  // by slot
};

// Reads the header and the names. The lenient reading (roll-forward and
// checkpoint) ends the list at a damaged entry instead of failing.
int read_tcf(db_task_ctx* ctx, bool lenient, tcf_list* out) {
    dbe_io* io = dbe_io_current();
    const int fd = ctx->tjf.tcf_fd;
    int64_t size = 0;
    if (io->fsize(fd, &size) != 0) {
        return db_err(DB_E_TAF_LOG, 220, "%s: %s", ctx->tjf.tcf_path.c_str(), std::strerror(errno));
    }
    uint8_t b[kTcfHdrV1];
    const ssize_t n = io->pread(fd, b, sizeof b, 0);
    if (n < 0) {
        return db_err(DB_E_READ, 222, "Unable to read the tcf header");
    }
    uint32_t pos = 0;
    if (n >= ssize_t(TCF_HDR_SIZE) && dbe_get_u32(b) == TCF_MAGIC && dbe_get_u32(b + 4) == kVersion &&
        dbe_get_u32(b + 8) >= TCF_HDR_SIZE) {
        out->version = kVersion;
        out->length = dbe_get_u32(b + 8);
        // The mismatch is reported but reading goes on with the part that exists. The size fits 32
        // bits here because it is smaller than the stored length.
        if (int64_t(out->length) > size) {
            db_err(DB_E_JOURNAL, 521, "TCF length %lu beyond the file's size %lld",
                   static_cast<unsigned long>(out->length), static_cast<long long>(size));
            out->length = uint32_t(size);
        }
        pos = TCF_HDR_SIZE;
    } else if (n >= ssize_t(kTcfHdrV1) && dbe_get_u32(b) == TCF_MAGIC && dbe_get_u32(b + 4) == 1) {
        out->version = 1;
        out->length = uint32_t(std::min<int64_t>(size, kMaxLength));
        pos = kTcfHdrV1;
    } else {
        return db_err(DB_E_JOURNAL, 224, "Invalid TCF file hdr");
    }
    out->names.clear();
    std::vector<char> name;
    // In the lenient reading a defect returns DB_OKAY and leaves the names read so far in the
    // list. A slot beyond them is caught later by the range check in roll_forward::entry.
    auto defect = [&](int location, const char* fmt) {
        return lenient ? DB_OKAY : db_err(DB_E_JOURNAL, location, fmt, static_cast<unsigned long>(pos));
    };
    while (pos < out->length) {
        if (out->length - pos < 4) {
            return defect(225, "TCF entry (0x%08lX), premature EOF");
        }
        uint8_t h[4];
        const ssize_t m = io->pread(fd, h, sizeof h, pos);
        if (m < 0) {
            return db_err(DB_E_READ, 226, "TCF entry (0x%08lX) hdr: errno = %d", static_cast<unsigned long>(pos),
                          errno);
        }
        if (m < ssize_t(sizeof h)) {
            return defect(225, "TCF entry (0x%08lX), premature EOF");
        }
        const uint16_t len = dbe_get_u16(h);
        // The stored length counts the closing NUL, so even an empty name has length 1. A zero
        // length is what the padding of a block looks like and cannot be an entry.
        if (len == 0 || len > TCF_NAME_MAX) {
            return defect(229, "TCF entry (0x%08lX) checksum");
        }
        if (uint64_t(pos) + 4 + len > out->length) {
            return defect(227, "TCF entry (0x%08lX), premature EOF");
        }
        name.resize(len);
        const ssize_t k = io->pread(fd, name.data(), len, int64_t(pos) + 4);
        if (k < 0) {
            return db_err(DB_E_READ, 228, "TCF entry (0x%08lX) name read failed: error = %d",
                          static_cast<unsigned long>(pos), errno);
        }
        if (k < ssize_t(len)) {
            return defect(227, "TCF entry (0x%08lX), premature EOF");
        }
        // The name ends at its only NUL.
        if (std::memchr(name.data(), 0, len) != name.data() + len - 1 ||
            name_sum(name.data(), len - 1u) != dbe_get_u16(h + 2)) {
            return defect(229, "TCF entry (0x%08lX) checksum");
        }
        try {
            out->names.emplace_back(name.data(), len - 1u);
        } catch (const std::bad_alloc&) {
            return db_err(DB_E_NO_MEMORY, 270);
        }
        // This is the four-byte head plus the name, rounded up to even. A stored length of 5 takes
        // (5 + 5) & ~1 = 10 bytes, and so does a length of 6. tcf_entry_bytes rounds the same way,
        // and the two must stay in step.
        pos += (uint32_t(len) + 5) & ~1u;
    }
    return DB_OKAY;
}

// Whether a listed name would reach outside the working directory once it
// is prefixed to it. An absolute name stays inside (the prefix comes first);
// a ".." component does not.
bool leaves_wdir(const db_task_ctx* ctx, std::string_view name) {
    if (ctx->dbwdir.empty()) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) {
            slash = name.size();
        }
        if (name.substr(start, slash - start) == "..") {
            return true;
        }
        start = slash + 1;
    }
    return false;
}

// --- The entry buffer ----------------------------------------------------------------

// Writes the buffered entries behind the journal's length; a commit flush
// also records the committed length and number.
int write_buffer(db_task_ctx* ctx, bool commit, uint32_t number) {
    dbe_tjf_state& s = ctx->tjf;
    // A commit goes on with an empty buffer, because the header's committed length and number
    // still have to be recorded.
    if (s.buf.empty() && !commit) {
        return DB_OKAY;
    }
    hdr_lock lk(s);
    tjf_hdr h;
    if (int rc = lock_read_hdr(ctx, lk, &h); rc != DB_OKAY) {
        return rc;
    }
    const int64_t end = int64_t(h.length) + int64_t(s.buf.size());
    if (end > kMaxLength) {
        return db_err(DB_E_NO_SPACE, 207, "%s: the journal is full", ctx->tjf.tjf_path.c_str());
    }
    if (int rc = extend(ctx, s.tjf_fd, ctx->tjf.tjf_path, TJF_HDR_SIZE, end, true, 211); rc != DB_OKAY) {
        return rc;
    }
    if (!s.buf.empty()) {
        if (int rc = write_all(s.tjf_fd, s.buf.data(), s.buf.size(), h.length, 230, ctx->tjf.tjf_path); rc != DB_OKAY) {
            return rc;
        }
    }
    h.length = uint32_t(end);
    if (commit) {
        h.committed = h.length;
        h.last_committed = number;
    }
    if (int rc = write_hdr_unlock(ctx, lk, h); rc != DB_OKAY) {
        return rc;
    }
    s.buf.clear();
    return DB_OKAY;
}

// Appends one entry (header, then the two parts of its body), writing the
// buffer out first when the entry does not fit behind it.
int append(db_task_ctx* ctx, uint32_t number, uint16_t type, const uint8_t* a, size_t na, const uint8_t* b = nullptr,
           size_t nb = 0) {
    dbe_tjf_state& s = ctx->tjf;
    const uint32_t length = uint32_t(kEntryHdr + na + nb);
    const uint32_t size = padded(length);
    // With a cap of 4096 and 4090 bytes buffered, an entry of 13 bytes counts as 14 and would
    // reach 4104, so the buffer is written out first and the entry starts at 0. If that write
    // fails, the new entry is not in the buffer.
    if (s.buf.size() + size > s.cap) {
        if (int rc = write_buffer(ctx, false, 0); rc != DB_OKAY) {
            return rc;
        }
    }
    const size_t at = s.buf.size();
    try {
        s.buf.resize(at + size, 0);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 213);
    }
    uint8_t* p = s.buf.data() + at;
    if (na > 0) {
        std::memcpy(p + kEntryHdr, a, na);
    }
    if (nb > 0) {
        std::memcpy(p + kEntryHdr + na, b, nb);
    }
    // The sum covers the body without the padding byte, in agreement with what entry_reader reads
    // back.
    const uint16_t bsum = body_sum(p + kEntryHdr, na + nb);
    dbe_put_u32(p, number);
    dbe_put_u16(p + 4, uint16_t(length));
    dbe_put_u16(p + 6, type);
    dbe_put_u16(p + 8, bsum);
    dbe_put_u16(p + 10, hdr_sum(number, uint16_t(length), type, bsum));
    return DB_OKAY;
}

// The two files' paths: DBTAF's directory under the working directory.
int resolve_paths(db_task_ctx* ctx) {
    dbe_tjf_state& s = ctx->tjf;
    s.tjf_path = ctx->tjf_name;
    s.tcf_path = ctx->tcf_name;
    if (dbe_apply_wdir(ctx, &s.tjf_path) != DB_OKAY || dbe_apply_wdir(ctx, &s.tcf_path) != DB_OKAY) {
        return db_err(DB_E_NAME_TOO_LONG, 214, "%s", s.tjf_path.c_str());
    }
    return DB_OKAY;
}

// tjf_add_change sets the mark and tjf_files clears it once the file is in a files entry. A mark
// found when a transaction begins or commits therefore means that this sequence was broken.
bool any_marked(const db_task_ctx* ctx) {
    return std::any_of(ctx->files.begin(), ctx->files.end(),
                       [](const dbe_file_entry& f) { return (f.flags & DBF_TXCHANGED) != 0; });
}

// Writes a fresh file's header and forces it and its name: a failed sync
// loses the task's writes (dio_writes_lost).
int put_forced(int fd, const std::string& path, const std::vector<uint8_t>& hdr, int loc, const char* msg) {
    if (put_quiet(fd, hdr.data(), hdr.size(), 0) != 0) {
        return db_err(DB_E_JOURNAL, loc, "%s", msg);
    }
    if (dbe_io_current()->fsync(fd) != 0) {
        return dio_writes_lost(DB_E_JOURNAL, loc, path.c_str(), errno);
    }
    return dio_sync_directory_of(path.c_str(), DB_E_JOURNAL, loc);
}

// Opens a journal file, creating it with its header (forced to disk) when
// it does not exist.
int open_or_create(db_task_ctx* ctx, const std::string& path, const std::vector<uint8_t>& hdr, int init_loc,
                   const char* init_msg, int* fd, bool* made) {
    dbe_io* io = dbe_io_current();
    const bool ro = ctx->read_only();
    *fd = io->open(path.c_str(), ro ? O_RDONLY : O_RDWR, 0);
    if (*fd >= 0) {
        return DB_OKAY;
    }
    // In read-only mode a missing journal file is an error, as it may not be created.
    if (errno != ENOENT || ro) {
        return db_err(DB_E_FILE_OPEN, 214, "%s: %s", path.c_str(), std::strerror(errno));
    }
    *fd = io->open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (*fd < 0 && errno == EEXIST) {
        // Another process made it meanwhile.
        *fd = io->open(path.c_str(), O_RDWR, 0);
        if (*fd >= 0) {
            return DB_OKAY;
        }
    }
    if (*fd < 0) {
        return db_err(DB_E_FILE_OPEN, 214, "%s: %s", path.c_str(), std::strerror(errno));
    }
    *made = true;
    // *made is already true at this point, so when the header cannot be written or forced,
    // tjf_open removes the file again. It is never set to false here, and the caller must start it
    // that way.
    return put_forced(*fd, path, hdr, init_loc, init_msg);
}

// --- Renaming aside ----------------------------------------------------------------------

// Moves a file to "<path>.<hex time>" (or ".0" to ".9" behind it); *moved
// stays false when every name is taken.
int rename_aside(const std::string& path, bool* moved) {
    dbe_io* io = dbe_io_current();
    *moved = false;
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%x", static_cast<unsigned>(std::time(nullptr)));
    const std::string base = path + "." + stamp;
    // The plain name with the time stamp is tried first, then ten numbered ones. For a stamp of 5f
    // these are "x.5f", "x.5f.0" and so on up to "x.5f.9", so that several truncations within one
    // second can each keep their file.
    for (int i = -1; i < 10; ++i) {
        const std::string to = i < 0 ? base : base + "." + std::to_string(i);
        if (io->exists(to.c_str()) == 0) {
            continue;
        }
        // errno still comes from the exists call here: ENOENT means that the name is free. Another
        // error leaves that open, and renaming could then replace a file that was kept earlier.
        if (errno != ENOENT || io->rename(path.c_str(), to.c_str()) != 0) {
            return db_err(DB_E_TAF_LOG, 235, "TJF rename of \"%s\" to \"%s\" failed: errno = %d", path.c_str(),
                          to.c_str(), errno);
        }
        *moved = true;
        return DB_OKAY;
    }
    return DB_OKAY;
}

struct truncate_msgs {
    int pre_loc, close_loc, init_loc, open_loc;
    const char *pre, *close, *init, *open;
};

// Empties one of the two files: the fresh header over the old one first
// (unless it is kept aside), then a new or truncated file with that header.
int truncate_one(int* fd, const std::string& path, const std::vector<uint8_t>& hdr, bool keep_old,
                 const truncate_msgs& m) {
    dbe_io* io = dbe_io_current();
    if (*fd >= 0) {
        // Once the fresh header is in place, the file reads as empty even if the steps below fail.
        // A file to be kept aside must not get it, or its entries could no longer be found.
        if (!keep_old) {
            if (int e = put_quiet(*fd, hdr.data(), hdr.size(), 0); e != 0) {
                return db_err(DB_E_JOURNAL, m.pre_loc, m.pre, e);
            }
        }
        const int rc = io->close(*fd);
        *fd = -1;
        if (rc != 0) {
            // The header written over the old one may be lost.
            dio_writes_lost(DB_E_JOURNAL, m.close_loc, path.c_str(), errno);
        }
    }
    if (keep_old) {
        bool moved = false;
        if (int rc = rename_aside(path, &moved); rc != DB_OKAY) {
            return rc;
        }
    }
    *fd = io->open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (*fd < 0) {
        return db_err(DB_E_JOURNAL, m.open_loc, m.open, errno);
    }
    // The emptied file must be what a crash leaves, or an old journal could
    // be replayed over later changes.
    // The directory holds the old file's name aside and the new file's.
    return put_forced(*fd, path, hdr, m.init_loc, m.init);
}

// --- Roll-forward ----------------------------------------------------------------------------

struct rf_file {
    std::string name;
    int fd = -1;
};

// The changes themselves are not held in memory. The start offset lets replay read them from the
// journal again once the commit entry has been found.
struct rf_txn {
    uint32_t start = 0;  // offset of its start entry
    uint32_t number = 0;
    std::vector<std::pair<uint16_t, uint16_t>> pairs;  // file index, slot
};

// run walks the journal once and hands each entry to entry(), which tracks the open transactions.
// A commit entry makes replay read that transaction's stretch a second time and write its changes.
// Transactions thus reach the files in the order of their commits, and one that was aborted or has
// no end entry writes nothing. After the walk the files are forced to disk, and the journal is
// emptied.
class roll_forward {
public:
    roll_forward(db_task_ctx* ctx, bool write) : ctx_(ctx), write_(write) {}
    // This covers the early returns of run. After a complete run the files are already closed and
    // nothing is left to do.
    ~roll_forward() { close_all(); }

    int run();

private:
    int load_names(const tcf_list& list);
    int entry(const tjf_entry& e);
    int replay(const rf_txn& t, uint32_t commit_at);
    int file_fd(uint16_t slot, int* fd);
    int close_all();

    db_task_ctx* ctx_;
    bool write_;
    std::vector<rf_file> files_;
    size_t hand_ = 0;
    std::vector<rf_txn> txns_;
    std::unordered_map<uint32_t, size_t> by_number_;
    tjf_hdr hdr_;
};

// The order of the list is kept, because a slot number in the journal is used directly as an index
// into files_.
int roll_forward::load_names(const tcf_list& list) {
    try {
        for (const std::string& n : list.names) {
            if (files_.size() == files_.capacity()) {
                files_.reserve(files_.size() + 20);
            }
            files_.push_back({n, -1});
        }
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 270);
    }
    return DB_OKAY;
}

// The slot is not checked against the size here: entry() has already refused slots outside the
// list when it collected the pairs.
int roll_forward::file_fd(uint16_t slot, int* fd) {
    rf_file& f = files_[slot];
    if (f.fd >= 0) {
        *fd = f.fd;
        return DB_OKAY;
    }
    auto refuse = [&](int err) {
        return db_err(DB_E_JOURNAL, 240, "Roll_forward: TCF entry(%d) file \"%s\": error = %d", int(slot),
                      f.name.c_str(), err);
    };
    // A list that sends a replay outside the working directory is not
    // followed: the journal would otherwise write wherever it names.
    if (leaves_wdir(ctx_, f.name)) {
        return refuse(EACCES);
    }
    std::string path = f.name;
    if (dbe_apply_wdir(ctx_, &path) != DB_OKAY) {
        return refuse(ENAMETOOLONG);
    }
    dbe_io* io = dbe_io_current();
    f.fd = io->open(path.c_str(), O_RDWR, 0);
    if (f.fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors: give back one of ours (its changes forced to
        // disk first, the final sync no longer sees it) and try again.
        for (size_t i = 0; i < files_.size(); ++i) {
            rf_file& other = files_[(hand_ + i) % files_.size()];
            if (other.fd < 0) {
                continue;
            }
            // The search starts where the last one ended, so the files take turns at being closed.
            // With five files and hand_ at 3 the order is 3, 4, 0, 1, 2. If file 4 is closed,
            // hand_ becomes 0.
            hand_ = (hand_ + i + 1) % files_.size();
            const bool ok = io->fsync(other.fd) == 0;
            const bool closed = io->close(other.fd) == 0;
            other.fd = -1;
            if (!ok || !closed) {
                return dio_writes_lost(DB_E_WRITE, 241, other.name.c_str(), errno);
            }
            f.fd = io->open(path.c_str(), O_RDWR, 0);
            if (f.fd < 0) {
                return db_err(DB_E_FILE_OPEN, 242, "%s: %s", path.c_str(), std::strerror(errno));
            }
            break;
        }
    }
    if (f.fd < 0) {
        return refuse(errno);
    }
    *fd = f.fd;
    return DB_OKAY;
}

// Each open file is synced and closed even after one has failed, so no descriptor is left behind.
// The first failure is the status returned.
int roll_forward::close_all() {
    dbe_io* io = dbe_io_current();
    int first = DB_OKAY;
    for (rf_file& f : files_) {
        if (f.fd < 0) {
            continue;
        }
        const bool ok = io->fsync(f.fd) == 0;
        const bool closed = io->close(f.fd) == 0;
        f.fd = -1;
        if ((!ok || !closed) && first == DB_OKAY) {
            first = dio_writes_lost(DB_E_WRITE, 269, f.name.c_str(), errno);
        }
    }
    return first;
}

// Writes the changes of a committed transaction: its change entries lie
// between its start entry and its commit entry.
int roll_forward::replay(const rf_txn& t, uint32_t commit_at) {
    // The range stops before the commit entry. The outer pass has already read all of it without a
    // defect, so this reader works silently and a defect found now is an error (256) instead of an
    // end.
    entry_reader r(ctx_->tjf.tjf_fd, t.start, commit_at, ctx_->tjf.cap, true, false);
    tjf_entry e;
    int rc = 0;
    while ((rc = r.next(&e)) > 0) {
        if (e.type < TJF_START || e.type > TJF_ENTRY_ABORT) {
            return db_err(DB_E_JOURNAL, 259, "Unknown tjf entry looking for changes (0x%08X)", e.offset);
        }
        // Entries of transactions that ran at the same time lie in between and are passed over by
        // their number.
        if (e.type != TJF_ENTRY_CHANGE || e.number != t.number) {
            continue;
        }
        if (e.body.size() < kChangeHdr) {
            return db_err(DB_E_JOURNAL, 251, "Suspicious tjf entry looking for changes (0x%08lX)",
                          static_cast<unsigned long>(e.offset));
        }
        const uint32_t offset = dbe_get_u32(e.body.data());
        const uint16_t file = dbe_get_u16(e.body.data() + 4);
        // The files entries follow the changes in the journal, so a change could not be matched to
        // a slot when it was first met. By the commit entry, entry() has gathered all the pairs.
        const auto pair =
            std::find_if(t.pairs.begin(), t.pairs.end(), [file](const auto& p) { return p.first == file; });
        if (pair == t.pairs.end()) {
            return db_err(DB_E_JOURNAL, 257, "Invalid file_no in tjf change entry (0x%08X)", e.offset);
        }
        // Without writing, the walk still checks the form of the entries and the file indexes, but
        // opens no database file.
        if (!write_) {
            continue;
        }
        int fd = -1;
        if (int frc = file_fd(pair->second, &fd); frc != DB_OKAY) {
            return frc;
        }
        const size_t n = e.body.size() - kChangeHdr;
        // The bytes go to the absolute offset stored with the change, so replaying the same
        // transaction again after an interrupted recovery gives the same contents.
        if (n > 0) {
            if (int wrc = write_all(fd, e.body.data() + kChangeHdr, n, offset, 258, files_[pair->second].name);
                wrc != DB_OKAY) {
                return wrc;
            }
        }
    }
    if (rc < 0) {
        return rc;
    }
    if (r.defect()) {
        return db_err(DB_E_JOURNAL, 256, "tjf entry (0x%08X) unreadable looking for changes", t.start);
    }
    return DB_OKAY;
}

int roll_forward::entry(const tjf_entry& e) {
    const auto it = by_number_.find(e.number);
    switch (e.type) {
    case TJF_START:
        // Only transactions still open count as duplicates. A number that turns up again after its
        // commit or abort is accepted, because its record has been removed by then.
        if (it != by_number_.end()) {
            return db_err(DB_E_JOURNAL, 261, "Duplicate TJF_START found (0x%08X) for 0x%08X", e.offset, e.number);
        }
        try {
            by_number_.emplace(e.number, txns_.size());
            txns_.push_back({e.offset, e.number, {}});
        } catch (const std::bad_alloc&) {
            return db_err(DB_E_NO_MEMORY, 270);
        }
        return DB_OKAY;
    case TJF_ENTRY_CHANGE:
        if (it == by_number_.end()) {
            return db_err(DB_E_JOURNAL, 262, "TJF_START missing for TJF_ENTRY_CHANGE (0x%08X)", e.offset);
        }
        if (e.body.size() < kChangeHdr) {
            return db_err(DB_E_JOURNAL, 251, "Suspicious tjf entry looking for changes (0x%08lX)",
                          static_cast<unsigned long>(e.offset));
        }
        return DB_OKAY;
    case TJF_ENTRY_FILES: {
        if (it == by_number_.end()) {
            return db_err(DB_E_JOURNAL, 263, "TJF_START missing for TJF_ENTRY_FILES (0x%08X)\n", e.offset);
        }
        rf_txn& t = txns_[it->second];
        const uint16_t k = e.body.size() >= 2 ? dbe_get_u16(e.body.data()) : 0;
        if (k > TJF_FILES_PER_ENTRY) {
            return db_err(DB_E_JOURNAL, 265, "Too many files in TJF_ENTRY_FILES found (0x%08X)", e.offset);
        }
        // The body is a count followed by four bytes for each file: three files need 2 + 12 = 14
        // bytes. A body too short even for the count is taken as a count of 0.
        if (e.body.size() < 2 + 4u * k) {
            return db_err(DB_E_JOURNAL, 251, "Suspicious tjf entry looking for changes (0x%08lX)",
                          static_cast<unsigned long>(e.offset));
        }
        // A transaction of more than 20 files has several files entries;
        // a file listed twice for one transaction is a duplicate.
        for (uint16_t i = 0; i < k; ++i) {
            const uint16_t file = dbe_get_u16(e.body.data() + 2 + 4 * i);
            const uint16_t slot = dbe_get_u16(e.body.data() + 4 + 4 * i);
            if (std::any_of(t.pairs.begin(), t.pairs.end(), [file](const auto& p) { return p.first == file; })) {
                return db_err(DB_E_JOURNAL, 264, "Duplicate TJF_ENTRY_FILES found (0x%08X) for 0x%08X", e.offset,
                              e.number);
            }
            if (slot >= files_.size()) {
                return db_err(DB_E_JOURNAL, 266, "tjf files tcf_slot %d out of range (0x%08X)", int(slot), e.offset);
            }
            try {
                t.pairs.emplace_back(file, slot);
            } catch (const std::bad_alloc&) {
                return db_err(DB_E_NO_MEMORY, 270);
            }
        }
        return DB_OKAY;
    }
    case TJF_ENTRY_COMMIT:
    case TJF_ENTRY_ABORT: {
        if (it == by_number_.end()) {
            return db_err(DB_E_JOURNAL, 267, "TJF_START missing for TJF_ENTRY_COMMIT/ABORT (0x%08X)", e.offset);
        }
        const size_t idx = it->second;
        if (e.type == TJF_ENTRY_COMMIT) {
            if (int rc = replay(txns_[idx], e.offset); rc != DB_OKAY) {
                return rc;
            }
        }
        // The record is removed by moving the last one into its place. With records A, B and C,
        // ending A puts C at index 0, and the number map must then be changed to point there. When
        // the record is itself the last one, the move is skipped, as its number has just been
        // erased from the map.
        by_number_.erase(it);
        if (idx + 1 != txns_.size()) {
            txns_[idx] = std::move(txns_.back());
            by_number_[txns_[idx].number] = idx;
        }
        txns_.pop_back();
        return DB_OKAY;
    }
    default:
        std::fprintf(stderr, "Unknown tjf entry type (0x%08X)\n", unsigned(e.type));
        return db_err(DB_E_JOURNAL, 268);
    }
}

int roll_forward::run() {
    if (int rc = tjf_open(); rc != DB_OKAY) {
        return rc;
    }
    dbe_tjf_state& s = ctx_->tjf;
    // The lock is held from here to the end, so that no other process appends while the entries
    // are read or between the last one read and the truncation.
    hdr_lock lk(s);
    if (int rc = lk.take(); rc != DB_OKAY) {
        return rc;
    }
    tcf_list list;
    // The names must be loaded before the first journal entry is looked at, since entry() checks
    // slots against their count.
    if (int rc = read_tcf(ctx_, true, &list); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = load_names(list); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = read_journal_hdr(ctx_, &hdr_); rc != DB_OKAY) {
        return rc;
    }
    entry_reader r(s.tjf_fd, hdr_.data_at, hdr_.length, s.cap, true, true);
    tjf_entry e;
    int rc = 0;
    while ((rc = r.next(&e)) > 0) {
        if (int erc = entry(e); erc != DB_OKAY) {
            return erc;
        }
    }
    if (rc < 0) {
        return rc;
    }
    // The database files have to be on disk before the journal is emptied. In the other order a
    // power cut could lose the replayed changes together with the entries that could restore them.
    if (int crc = close_all(); crc != DB_OKAY) {
        return crc;
    }
    // Without write nothing was replayed, so the journal must stay.
    if (write_) {
        // When the walk stopped at a damaged entry, the old files are kept under another name
        // instead of being overwritten. Handing on the last number makes later transactions
        // continue the numbering.
        if (int trc = Tjf_truncate(r.defect(), hdr_.last); trc != DB_OKAY) {
            return trc;
        }
    }
    return DB_OKAY;
}

}  // namespace

// --- Formats ---------------------------------------------------------------------------------------

std::vector<uint8_t> tjf_entry_bytes(uint32_t number, uint16_t type, const uint8_t* body, size_t n) {
    // The entry's length is a 16-bit word: a longer body cannot be one entry.
    n = std::min(n, size_t(UINT16_MAX - kEntryHdr));
    // The layout is the one that append builds in the buffer, so a change to either has to be made
    // in both, and in entry_reader as well.
    const uint32_t length = uint32_t(kEntryHdr + n);
    std::vector<uint8_t> b(padded(length), 0);
    if (n > 0) {
        std::memcpy(b.data() + kEntryHdr, body, n);
    }
    const uint16_t bsum = body_sum(b.data() + kEntryHdr, n);
    dbe_put_u32(b.data(), number);
    dbe_put_u16(b.data() + 4, uint16_t(length));
    dbe_put_u16(b.data() + 6, type);
    dbe_put_u16(b.data() + 8, bsum);
    dbe_put_u16(b.data() + 10, hdr_sum(number, uint16_t(length), type, bsum));
    return b;
}

// The vector starts out as zeros, which supplies the closing NUL and any padding. The name "ab"
// stores the length 3 and takes (3 + 5) & ~1 = 8 bytes. The length has 16 bits, so the caller must
// check the name against TCF_NAME_MAX first, as tjf_files does.
std::vector<uint8_t> tcf_entry_bytes(std::string_view name) {
    const size_t n = name.size() + 1;
    std::vector<uint8_t> b((n + 5) & ~size_t(1), 0);
    dbe_put_u16(b.data(), uint16_t(n));
    dbe_put_u16(b.data() + 2, name_sum(name.data(), name.size()));
    std::memcpy(b.data() + 4, name.data(), name.size());
    return b;
}

std::vector<uint8_t> tjf_header_bytes(uint32_t length, uint32_t committed, uint32_t last, uint32_t trunc,
                                      uint32_t last_committed) {
    tjf_hdr h;
    h.length = length;
    h.committed = committed;
    h.last = last;
    h.trunc = trunc;
    h.last_committed = last_committed;
    std::vector<uint8_t> b(TJF_HDR_SIZE);
    encode_hdr(h, b.data());
    return b;
}

std::vector<uint8_t> tcf_header_bytes(uint32_t length) {
    std::vector<uint8_t> b(TCF_HDR_SIZE);
    dbe_put_u32(b.data(), TCF_MAGIC);
    dbe_put_u32(b.data() + 4, kVersion);
    dbe_put_u32(b.data() + 8, length);
    return b;
}

// --- Operations ------------------------------------------------------------------------------------

int tjf_open() {
    db_task_ctx* ctx = dbe_task();
    dbe_tjf_state& s = ctx->tjf;
    bool made_tcf = false;
    bool made_tjf = false;
    int rc = resolve_paths(ctx);
    if (rc == DB_OKAY && s.tcf_fd < 0) {
        rc = open_or_create(ctx, ctx->tjf.tcf_path, tcf_header_bytes(TCF_HDR_SIZE), 519, "TCF init hdr failed",
                            &s.tcf_fd, &made_tcf);
    }
    if (rc == DB_OKAY && s.tjf_fd < 0) {
        rc = open_or_create(ctx, ctx->tjf.tjf_path, tjf_header_bytes(TJF_HDR_SIZE, 0, 0, 0, 0), 520,
                            "TJF init hdr failed", &s.tjf_fd, &made_tjf);
    }
    if (rc == DB_OKAY) {
        // The cap is four of the largest pages, but at least 4096 bytes: pages of 512 give 2048
        // and so 4096, pages of 8192 give 32768. The same figure bounds the buffer and the largest
        // entry that the readers accept.
        s.cap = std::max(size_t(4) * size_t(std::max(ctx->largest_page, 0)), kMinBuffer);
        try {
            s.buf.reserve(s.cap);
        } catch (const std::bad_alloc&) {
            rc = db_err(DB_E_NO_MEMORY, 213);
        }
    }
    if (rc == DB_OKAY) {
        return DB_OKAY;
    }
    dbe_io* io = dbe_io_current();
    for (int* fd : {&s.tcf_fd, &s.tjf_fd}) {
        if (*fd >= 0) {
            io->close(*fd);
            *fd = -1;
        }
    }
    // Files that hold only their header: one that comes back is empty.
    if (made_tcf) {
        io->unlink(ctx->tjf.tcf_path.c_str());
    }
    if (made_tjf) {
        io->unlink(ctx->tjf.tjf_path.c_str());
    }
    return db_err(DB_E_JOURNAL, 214);
}

// Entries still in the buffer are dropped, not written, so a transaction has to be committed or
// aborted before this.
int tjf_close() {
    db_task_ctx* ctx = dbe_task();
    dbe_tjf_state& s = ctx->tjf;
    dbe_io* io = dbe_io_current();
    int first = DB_OKAY;
    for (auto [fd, name] : {std::pair{&s.tjf_fd, &ctx->tjf.tjf_path}, std::pair{&s.tcf_fd, &ctx->tjf.tcf_path}}) {
        if (*fd < 0) {
            continue;
        }
        if (io->close(*fd) != 0 && first == DB_OKAY) {
            first = dio_writes_lost(DB_E_WRITE, 208, ("close of " + *name).c_str(), errno);
        }
        *fd = -1;
    }
    // The swap gives the memory back, where clear() would keep it. A cap of 0 then tells
    // tjf_add_change that the journal must be opened again.
    std::vector<uint8_t>().swap(s.buf);
    s.cap = 0;
    s.number = 0;
    s.committed = false;
    return first;
}

// Without this, marks left by a transaction that broke off would make the next tjf_begin end the
// process. It also clears the committed flag, which otherwise makes tjf_add_change ignore changes.
int tjf_reset() {
    db_task_ctx* ctx = dbe_task();
    for (dbe_file_entry& f : ctx->files) {
        f.flags &= ~DBF_TXCHANGED;
    }
    ctx->tjf.number = 0;
    ctx->tjf.committed = false;
    return DB_OKAY;
}

int tjf_begin() {
    db_task_ctx* ctx = dbe_task();
    if (!journal_on(ctx)) {
        return DB_OKAY;
    }
    if (any_marked(ctx)) {
        journal_contradiction("a file is still marked at the start of a transaction");
    }
    if (int rc = tjf_open(); rc != DB_OKAY) {
        return rc;
    }
    dbe_tjf_state& s = ctx->tjf;
    hdr_lock lk(s);
    tjf_hdr h;
    if (int rc = lock_read_hdr(ctx, lk, &h); rc != DB_OKAY) {
        return rc;
    }
    // The number is taken and written back under the header lock, so processes that share the
    // journal get different ones. After 0xFFFFFFFF the sum wraps to 0, which stands for no
    // transaction and which entry_reader refuses, so 1 is used instead.
    uint32_t number = h.last + 1;
    if (number == 0) {
        number = 1;
    }
    h.last = number;
    if (int rc = write_hdr_unlock(ctx, lk, h); rc != DB_OKAY) {
        return rc;
    }
    uint8_t body[4];
    dbe_put_u32(body, uint32_t(std::time(nullptr)));
    if (int rc = append(ctx, number, TJF_START, body, sizeof body); rc != DB_OKAY) {
        return rc;
    }
    // The number is stored only once the start entry is in the buffer. If appending fails, the
    // number stays used up in the header and the next transaction takes the following one.
    s.number = number;
    return DB_OKAY;
}

int tjf_add_change(int file, int64_t offset, const void* bytes, int length, int kind) {
    db_task_ctx* ctx = dbe_task();
    dbe_tjf_state& s = ctx->tjf;
    if (!journal_on(ctx) || !ctx->in_transaction()) {
        return DB_OKAY;
    }
    // The commit's last flush writes page zeros after the commit entry: they
    // cannot belong to the committed transaction any more.
    if (s.committed && s.number == 0) {
        return DB_OKAY;
    }
    // The end of the change has to fit 32 bits, because a change entry stores its offset in four
    // bytes. The sum is formed in 64 bits and cannot wrap for such values.
    if (file < 0 || file >= ctx->file_count() || length < 0 || offset < 0 || offset + length > int64_t(UINT32_MAX) ||
        (length > 0 && bytes == nullptr)) {
        return db_err(DB_E_SYSTEM, 231, "journal change of file %d @ %lld (%d bytes)", file,
                      static_cast<long long>(offset), length);
    }
    if (length == 0) {
        return DB_OKAY;
    }
    // A transaction gets its number and start entry with its first change, so one that changes
    // nothing leaves no trace in the journal.
    if (s.number == 0) {
        if (int rc = tjf_begin(); rc != DB_OKAY) {
            return rc;
        }
    } else if (s.tjf_fd < 0 || s.cap == 0) {
        if (int rc = tjf_open(); rc != DB_OKAY) {
            return rc;
        }
    }
    if (s.number == 0) {
        journal_contradiction("a change without a transaction number");
    }
    ctx->files[size_t(file)].flags |= DBF_TXCHANGED;
    const auto* p = static_cast<const uint8_t*>(bytes);
    // A long change is split so that each part fits into one entry. With a cap of 4096 a part
    // holds 4096 - 12 - 8 = 4076 bytes, and a change of 10000 bytes becomes parts of 4076, 4076
    // and 1848. The stored offset moves along with them. tjf_open keeps the cap at 4096 or more,
    // so the subtraction cannot go below zero.
    const size_t piece = std::min<size_t>(s.cap, kMaxEntry) - kEntryHdr - kChangeHdr;
    for (int done = 0; done < length;) {
        const int n = int(std::min<size_t>(piece, size_t(length - done)));
        uint8_t head[kChangeHdr];
        dbe_put_u32(head, uint32_t(offset + done));
        dbe_put_u16(head + 4, uint16_t(file));
        dbe_put_u16(head + 6, uint16_t(kind));
        if (int rc = append(ctx, s.number, TJF_ENTRY_CHANGE, head, sizeof head, p + done, size_t(n)); rc != DB_OKAY) {
            return rc;
        }
        done += n;
    }
    return DB_OKAY;
}

// This must run after the last change and before tjf_commit, which ends the process if a file is
// still marked. It adds the page-zero images, gives each marked file a slot in the list, and then
// appends the files entries that join the two.
int tjf_files() {
    db_task_ctx* ctx = dbe_task();
    dbe_tjf_state& s = ctx->tjf;
    if (!journal_on(ctx) || s.number == 0) {
        return DB_OKAY;
    }
    // A logged transaction sends its page zeros to the overflow log, where
    // no change record sees them; without their final images a replay would
    // leave the new slots and nodes beyond the files' next free ones.
    for (int f = 0; f < ctx->file_count() && size_t(f) < ctx->pz.size(); ++f) {
        const dbe_pz_entry& pz = ctx->pz[size_t(f)];
        if (!pz.modified || ctx->files[size_t(f)].type == 'o') {
            continue;
        }
        uint8_t b[PZ_SIZE];
        dbe_put_i32(b + PZ_DCHAIN, pz.dchain);
        dbe_put_i32(b + PZ_NEXT, pz.next);
        dbe_put_i32(b + PZ_STAMP, pz.stamp);
        dbe_put_u32(b + PZ_ID_HI, pz.id_hi);
        dbe_put_u32(b + PZ_ID_LO, pz.id_lo);
        // tjf_add_change also marks the file, so the images have to be added before the marked
        // files are collected below.
        if (int rc = tjf_add_change(f, 0, b, PZ_SIZE, kTjfKindPageZero); rc != DB_OKAY) {
            return rc;
        }
    }
    // The marked files with their names as the list keeps them.
    std::vector<std::pair<int, std::string>> marked;
    try {
        for (int f = 0; f < ctx->file_count(); ++f) {
            if (!(ctx->files[size_t(f)].flags & DBF_TXCHANGED)) {
                continue;
            }
            std::string name;
            if (int rc = dbe_strip_wdir(ctx, ctx->files[size_t(f)].name, &name); rc != DB_OKAY) {
                return rc;
            }
            if (name.size() + 1 > TCF_NAME_MAX || f > 0xFFFF) {
                return db_err(DB_E_NAME_TOO_LONG, 233, "%s", name.c_str());
            }
            // The roll-forward refuses such a name: journalling the
            // transaction would only defer the failure to the recovery.
            if (leaves_wdir(ctx, name)) {
                return db_err(DB_E_JOURNAL, 233, "%s lies outside the working directory", name.c_str());
            }
            marked.emplace_back(f, std::move(name));
        }
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 213);
    }
    if (marked.empty()) {
        return DB_OKAY;
    }
    if (int rc = tjf_open(); rc != DB_OKAY) {
        return rc;
    }
    // The file list has no lock of its own: the journal header's lock also keeps two processes
    // from adding names at the same place.
    hdr_lock lk(s);
    tjf_hdr h;
    if (int rc = lock_read_hdr(ctx, lk, &h); rc != DB_OKAY) {
        return rc;
    }
    tcf_list list;
    // The reading is strict here. Ending quietly at a damaged entry would give new names slot
    // numbers that do not match their place in the file.
    if (int rc = read_tcf(ctx, false, &list); rc != DB_OKAY) {
        return rc;
    }
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    std::vector<uint8_t> added;
    try {
        // The keys are views into list.names and marked, so neither may be changed while the map
        // is in use.
        std::unordered_map<std::string_view, size_t> slot_of;
        for (size_t i = list.names.size(); i-- > 0;) {
            slot_of[list.names[i]] = i;  // the first entry of a name wins
        }
        // New names continue the numbering in the order in which they are appended: with three
        // names listed, the next two get slots 3 and 4.
        size_t next = list.names.size();
        for (const auto& [file, name] : marked) {
            auto it = slot_of.find(name);
            if (it == slot_of.end()) {
                if (next > 0xFFFF) {
                    return db_err(DB_E_JOURNAL, 233, "%s: the file list is full", ctx->tjf.tcf_path.c_str());
                }
                const std::vector<uint8_t> b = tcf_entry_bytes(name);
                added.insert(added.end(), b.begin(), b.end());
                it = slot_of.emplace(name, next++).first;
            }
            pairs.emplace_back(uint16_t(file), uint16_t(it->second));
        }
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 213);
    }
    if (!added.empty()) {
        // A version-1 list keeps no length: its entries cannot be followed
        // by the zeros a block-wise extension leaves.
        if (list.version != kVersion) {
            return db_err(DB_E_JOURNAL, 224, "Invalid TCF file hdr");
        }
        const int64_t end = int64_t(list.length) + int64_t(added.size());
        if (end > kMaxLength) {
            return db_err(DB_E_NO_SPACE, 207, "%s: the file list is full", ctx->tjf.tcf_path.c_str());
        }
        if (int rc = extend(ctx, s.tcf_fd, ctx->tjf.tcf_path, TCF_HDR_SIZE, end, false, 233); rc != DB_OKAY) {
            return rc;
        }
        // The names are written behind the old length before the header counts them, so a failure
        // in between leaves the list as it was.
        if (int rc = write_all(s.tcf_fd, added.data(), added.size(), list.length, 233, ctx->tjf.tcf_path);
            rc != DB_OKAY) {
            return rc;
        }
        const std::vector<uint8_t> hdr = tcf_header_bytes(uint32_t(end));
        if (int rc = write_all(s.tcf_fd, hdr.data(), hdr.size(), 0, 234, ctx->tjf.tcf_path); rc != DB_OKAY) {
            return rc;
        }
        // The names are forced before the files entries that use their slots are even buffered. A
        // committed transaction on disk therefore cannot refer to a slot that a power cut took
        // away.
        if (dbe_io_current()->fsync(s.tcf_fd) != 0) {
            return dio_writes_lost(DB_E_WRITE, 234, ctx->tjf.tcf_path.c_str(), errno);
        }
    }
    // append may write out a full buffer, and write_buffer takes and releases this same lock by
    // itself.
    lk.release();
    for (size_t at = 0; at < pairs.size(); at += TJF_FILES_PER_ENTRY) {
        // With 20 files to an entry, 45 files make entries of 20, 20 and 5.
        const size_t k = std::min<size_t>(TJF_FILES_PER_ENTRY, pairs.size() - at);
        uint8_t body[2 + 4 * TJF_FILES_PER_ENTRY];
        dbe_put_u16(body, uint16_t(k));
        for (size_t i = 0; i < k; ++i) {
            dbe_put_u16(body + 2 + 4 * i, pairs[at + i].first);
            dbe_put_u16(body + 4 + 4 * i, pairs[at + i].second);
        }
        if (int rc = append(ctx, s.number, TJF_ENTRY_FILES, body, 2 + 4 * k); rc != DB_OKAY) {
            return rc;
        }
    }
    // The marks go last. If a step above failed they are still set, and tjf_commit would stop
    // rather than commit a transaction whose files are not all named.
    for (const auto& [file, name] : marked) {
        ctx->files[size_t(file)].flags &= ~DBF_TXCHANGED;
    }
    return DB_OKAY;
}

int tjf_commit() {
    db_task_ctx* ctx = dbe_task();
    dbe_tjf_state& s = ctx->tjf;
    if (!journal_on(ctx) || s.number == 0) {
        return DB_OKAY;
    }
    if (any_marked(ctx)) {
        journal_contradiction("a file changed by the transaction is missing from its files entry");
    }
    // The number is cleared before the commit entry is written, and together with the committed
    // flag this makes tjf_add_change ignore the changes of the final flush. It also means that a
    // failure below cannot be followed by another commit or by an abort entry for this
    // transaction.
    const uint32_t number = s.number;
    s.number = 0;
    s.committed = true;
    if (int rc = append(ctx, number, TJF_ENTRY_COMMIT, nullptr, 0); rc != DB_OKAY) {
        return rc;
    }
    if (int rc = write_buffer(ctx, true, number); rc != DB_OKAY) {
        return rc;
    }
    // One sync covers the entries and the header written by write_buffer. Until it succeeds the
    // commit is not certain to outlive a power cut.
    if (dbe_io_current()->fsync(s.tjf_fd) != 0) {
        return dio_writes_lost(DB_E_WRITE, 384, ctx->tjf.tjf_path.c_str(), errno);
    }
    return DB_OKAY;
}

// The journal is not forced here. Should the abort entry be lost, the transaction has no commit
// entry either, so the roll-forward writes nothing for it and tjf_txn_status gives the same
// answer.
int tjf_abort() {
    db_task_ctx* ctx = dbe_task();
    dbe_tjf_state& s = ctx->tjf;
    if (!journal_on(ctx) || s.number == 0) {
        return DB_OKAY;
    }
    const uint32_t number = s.number;
    s.number = 0;
    if (int rc = append(ctx, number, TJF_ENTRY_ABORT, nullptr, 0); rc != DB_OKAY) {
        return rc;
    }
    return write_buffer(ctx, false, 0);
}

// Emptying the journal gives up the means to repeat its transactions, so every listed file is
// forced to disk first. A file that cannot be opened or synced stops the checkpoint and leaves the
// journal as it is. The list may name files of other processes, which is why they are opened by
// name here and not looked up in the file table.
int tjf_checkpoint() {
    db_task_ctx* ctx = dbe_task();
    dbe_tjf_state& s = ctx->tjf;
    if (s.number != 0) {
        journal_contradiction("a checkpoint inside a journalled transaction");
    }
    if (int rc = tjf_open(); rc != DB_OKAY) {
        return rc;
    }
    tcf_list list;
    if (int rc = read_tcf(ctx, true, &list); rc != DB_OKAY) {
        return rc;
    }
    dbe_io* io = dbe_io_current();
    for (size_t i = 0; i < list.names.size(); ++i) {
        const std::string& name = list.names[i];
        std::string path = name;
        int fd = -1;
        if (!leaves_wdir(ctx, name) && dbe_apply_wdir(ctx, &path) == DB_OKAY) {
            fd = io->open(path.c_str(), O_RDWR, 0);
        } else {
            // The message below prints errno, which neither check is sure to have set.
            errno = EACCES;
        }
        if (fd < 0) {
            return db_err(DB_E_JOURNAL, 238, "TCF entry(%d) open of %s failed, errno=%d", int(i), name.c_str(), errno);
        }
        if (io->fsync(fd) != 0) {
            // close may change errno, so the value from the failed sync is saved first.
            const int e = errno;
            io->close(fd);
            return dio_writes_lost(DB_E_JOURNAL, 530, name.c_str(), e);
        }
        if (io->close(fd) != 0) {
            return dio_writes_lost(DB_E_JOURNAL, 239, name.c_str(), errno);
        }
    }
    // The lock stays until both files are emptied, so that no process
    // appends between the look at the header and the truncation.
    hdr_lock lk(s);
    tjf_hdr h;
    if (int rc = lock_read_hdr(ctx, lk, &h); rc != DB_OKAY) {
        return rc;
    }
    // Both files hold nothing but their headers, so rewriting and syncing them would gain nothing.
    if (list.names.empty() && h.length == TJF_HDR_SIZE) {
        return DB_OKAY;
    }
    return Tjf_truncate(false, h.last);
}

// Without write the journal is checked and left in place, and no notes are printed.
int tjf_rollforward(bool write) {
    db_task_ctx* ctx = dbe_task();
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 260);
    }
    if (int rc = resolve_paths(ctx); rc != DB_OKAY) {
        return rc;
    }
    if (write) {
        db_note(532, 2, "Rollforward recovery using \"%s\" started %s", ctx->tjf.tjf_path.c_str(), now_text().c_str());
    }
    int rc = DB_OKAY;
    {
        // The inner block ends the object's life before dio_forget_ends runs, so its descriptors
        // are closed by then even when run failed early.
        roll_forward rf(ctx, write);
        rc = rf.run();
    }
    // The replay wrote through descriptors of its own.
    dio_forget_ends();
    if (write) {
        if (rc == DB_OKAY) {
            db_note(605, 2, "Rollforward recovery using \"%s\" finished %s", ctx->tjf.tjf_path.c_str(),
                    now_text().c_str());
        } else {
            db_note(533, 0, "Rollforward recovery using \"%s\" failed %s: status %d", ctx->tjf.tjf_path.c_str(),
                    now_text().c_str(), rc);
        }
    }
    return rc;
}

// The first commit or abort entry found for the number decides. A transaction without one, or one
// whose end lies behind a damaged entry, counts as not committed and gives DB_NOT_FOUND. Number 0
// gives DB_OKAY without opening the journal.
int tjf_txn_status(uint32_t number) {
    if (number == 0) {
        return DB_OKAY;
    }
    db_task_ctx* ctx = dbe_task();
    if (int rc = tjf_open(); rc != DB_OKAY) {
        return rc;
    }
    dbe_tjf_state& s = ctx->tjf;
    hdr_lock lk(s);
    if (int rc = lk.take(); rc != DB_OKAY) {
        return rc;
    }
    tjf_hdr h;
    if (int rc = read_journal_hdr(ctx, &h); rc != DB_OKAY) {
        return rc;
    }
    entry_reader r(s.tjf_fd, h.data_at, h.length, s.cap, true, true);
    tjf_entry e;
    int rc = 0;
    while ((rc = r.next(&e)) > 0) {
        if (e.type < TJF_START || e.type > TJF_ENTRY_ABORT) {
            return db_err(DB_E_JOURNAL, 271, "Unknown tjf entry type (0x%08lX)", static_cast<unsigned long>(e.type));
        }
        if (e.number == number && e.type == TJF_ENTRY_COMMIT) {
            return DB_OKAY;
        }
        if (e.number == number && e.type == TJF_ENTRY_ABORT) {
            return DB_NOT_FOUND;
        }
    }
    return rc < 0 ? rc : DB_NOT_FOUND;
}

// The callers hold the header lock, and closing the old journal descriptor gives it up on the way.
// The number goes into the new header as both the last one given out and the one at this
// truncation, so the next tjf_begin continues with number + 1.
int Tjf_truncate(bool keep_old, uint32_t number) {
    db_task_ctx* ctx = dbe_task();
    dbe_tjf_state& s = ctx->tjf;
    static const truncate_msgs tjf_msgs{522,
                                        524,
                                        525,
                                        236,
                                        "TJF pre truncate write failed: errno = %d",
                                        "Tjf_truncate: close of tjf failed, errno=%d",
                                        "TJF init hdr failed",
                                        "TJF open failed: errno = %d"};
    static const truncate_msgs tcf_msgs{526,
                                        528,
                                        529,
                                        237,
                                        "TCF pre truncate write failed: errno = %d",
                                        "Tjf_truncate close of tcf failed, errno=%d",
                                        "TCF init hdr failed",
                                        "TCF open failed: errno = %d"};
    if (int rc = resolve_paths(ctx); rc != DB_OKAY) {
        return rc;
    }
    // The journal is emptied before the list. Stopping in between leaves names that no entry uses,
    // while the other order would leave entries whose slots no longer lead to a file.
    if (int rc = truncate_one(&s.tjf_fd, ctx->tjf.tjf_path, tjf_header_bytes(TJF_HDR_SIZE, 0, number, number, 0),
                              keep_old, tjf_msgs);
        rc != DB_OKAY) {
        return rc;
    }
    return truncate_one(&s.tcf_fd, ctx->tjf.tcf_path, tcf_header_bytes(TCF_HDR_SIZE), keep_old, tcf_msgs);
}

uint32_t tjf_number() { return dbe_task()->tjf.number; }

int d_tjflimit(long limit, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->open_state == 0) {
        return db_err(DB_E_NOT_OPEN, 158);
    }
    if (limit < 0) {
        return db_err(DB_E_JOURNAL, 206, "Invalid TJF checkpoint limit %ld", limit);
    }
    // Zero selects 256 MiB, and other values are held between 1 MiB and 1 GiB: 5000 becomes
    // 1048576. The upper bound lies below the largest length a journal can have, so extend asks
    // for a checkpoint before write_buffer has to refuse entries. A new limit takes effect the
    // next time a buffer is written.
    if (limit == 0) {
        ctx->tjf_limit = 0x10000000;
    } else if (limit < 0x100000) {
        ctx->tjf_limit = 0x100000;
    } else if (limit <= 0x40000000) {
        ctx->tjf_limit = uint32_t(limit);
    } else {
        ctx->tjf_limit = 0x40000000;
    }
    return db_status = DB_OKAY;
}
