// The view database's kind of work on the record engine and on SQLite, in one
// run: populating directories, keyed name look-ups with the database in and
// far beyond the cache, walking a directory's names, and small write
// transactions. The writing workloads run at two matched durabilities (the
// reading ones at o3):
//   o3  engine option word 3 (reuse, transaction log)   beside WAL, synchronous=OFF
//   o19 option word 3|16 (every sync forced to disk)    beside WAL, synchronous=FULL
// After each workload both stores are written out in one canonical text; a
// difference ends the run. Both stores reach their files through a counting
// layer (the engine's I/O interface, a VFS in front of SQLite's): for each
// writing workload the run prints the file-system calls and the forced writes
// per commit of either store, then, last, one line per workload:
// "RATIO <workload> <engine per second / SQLite per second>". The stores live
// in a fresh directory under $TMPDIR (or /tmp), removed at the end.
#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/dbengine/dbd_writer.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbengine.h"

namespace {

namespace fs = std::filesystem;

// ---- the schema ----

constexpr int kPageSize = 1024;  // the dictionary writer's default page size
// The length includes the terminating NUL. Names from make_dirs have at most 15 letters, a dot and
// 3 digits, 19 characters in all, so the snprintf calls that fill the field never cut one; a cut
// name would differ from SQLite's, which stores the whole string.
constexpr int kNameLen = 44;
constexpr int kLabelLen = 24;
constexpr int kKeyPages = 4;     // the overflow index pages, as the view database sets them
constexpr int kHotPages = 8192;  // 8 MiB: every page of the look-up store fits
// Base name of the dictionary: a fresh engine_store writes vdb.dbd into its directory, and d_open
// then finds it under this name.
constexpr const char* kDbName = "vdb";

// Buffer for whole DIR records, passed to d_fillnew and d_recread. Field order and sizes have to
// follow the DIR definition in view_schema; check_layout compares the offsets before the first
// store is opened.
struct dir_rec {
    int32_t id;
    int32_t attr;
    char label[kLabelLen];
};

// Buffer for whole NAME records, bound to view_schema in the same way as dir_rec. With a 44-byte
// name after a 4-byte dir, obj lies at offset 48 and attr at 52, with no padding between them.
struct name_rec {
    int32_t dir;
    char name[kNameLen];
    int32_t obj;  // its optional key is stored only when the name has an object
    int32_t attr;
};

// The compound key's value: its components, plain.
struct name_key {
    int32_t dir;
    char name[kNameLen];
};

// The numbers follow the positions in view_schema: NAME is the second record and obj its third
// field, hence 1002, while dir_name as the fifth gives 1004. Inserting or moving a field or record
// there means renumbering here.
enum : int {
    R_DIR = 10000,
    R_NAME = 10001,
    F_DIR_ID = 0,
    F_NAME_OBJ = 1002,
    F_NAME_ATTR = 1003,
    F_NAME_KEY = 1004,
    S_DIR_NAMES = 20000,
};

// The one description of the engine's database: engine_store writes it out as the dictionary and
// check_layout builds it in memory, so the layout that is checked is the layout that is used.
dbd_schema view_schema() {
    dbd_schema s;
    s.page_size = kPageSize;
    // Each record type has a data file of its own. The two single-field keys share vdb.k01 and the
    // compound key has vdb.k02. engine_file_bytes lists the same four names and must change with
    // them.
    s.files = {{"vdb.d01", 'd'}, {"vdb.d02", 'd'}, {"vdb.k01", 'k'}, {"vdb.k02", 'k'}};
    dbd_record_def dir;
    dir.name = "DIR";
    dir.file = "vdb.d01";
    dir.fields = {
        {"id", 'l', {}, 'u', false, false, "vdb.k01", 0, {}},
        {"attr", 'l', {}, 'n', false, false, "", 0, {}},
        {"label", 'c', {kLabelLen, 0, 0}, 'n', false, false, "", 0, {}},
    };
    dbd_record_def name;
    name.name = "NAME";
    name.file = "vdb.d02";
    // Only obj has the optional flag set, so its key entry is not made by d_fillnew; add_name
    // stores it with d_keystore. The last entry, dir_name, is no data of its own but a key over
    // dir and name, which is why name_rec has no member for it.
    name.fields = {
        {"dir", 'l', {}, 'n', false, false, "", 0, {}},
        {"name", 'c', {kNameLen, 0, 0}, 'n', false, false, "", 0, {}},
        {"obj", 'l', {}, 'u', true, false, "vdb.k01", 0, {}},
        {"attr", 'l', {}, 'n', false, false, "", 0, {}},
        {"dir_name", 'k', {}, 'u', false, false, "vdb.k02", 0, {{"dir", false}, {"name", false}}},
    };
    s.records = {dir, name};
    // DIR owns the set and NAME is its member. The canonical text lists members in set order and
    // SQLite's by ascending id, so the comparison holds only while a new member goes to the end of
    // its set.
    s.sets = {{"DIR_NAMES", 'l', "DIR", {{"NAME", {}}}, false}};
    return s;
}

// The counterpart of view_schema. name.id is left to SQLite, which gives a new row one more than
// the largest id present; as rows are never deleted here, ordering by id is the order of
// insertion. Entries of name_owner with equal dir are kept in id order, so a walk can use the
// index without sorting. The partial index on obj mirrors the engine's optional key.
const char* const kSqliteSchema =
    "CREATE TABLE dir(id INTEGER PRIMARY KEY, attr INTEGER NOT NULL, label TEXT NOT NULL);"
    "CREATE TABLE name(id INTEGER PRIMARY KEY, dir INTEGER NOT NULL, name TEXT NOT NULL,"
    "                  obj INTEGER, attr INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX name_dir_name ON name(dir, name);"
    "CREATE UNIQUE INDEX name_obj ON name(obj) WHERE obj IS NOT NULL;"
    // The set: members of one owner in the order they joined.
    "CREATE INDEX name_owner ON name(dir);";

// ---- the run's directory and fatal exits ----

fs::path g_root;

// Does nothing while g_root is empty, that is before main has made the directory or after an
// earlier call. Errors are dropped, because the function also runs on the way out of fatal, where
// calling fatal again would recurse.
void remove_root() {
    if (!g_root.empty()) {
        std::error_code ec;
        fs::remove_all(g_root, ec);
        g_root.clear();
    }
}

// Ends the process through exit, not an exception, so it can be called from the stores'
// destructors. exit does not unwind the stack: stores still open in a benchmark are not closed,
// and the directory has to be removed here because main's own call is not reached. stdout is
// flushed first so that results already printed come before the message.
[[noreturn]] void fatal(const char* fmt, ...) {
    std::fflush(stdout);
    std::fputs("engine_vs_sqlite: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    remove_root();
    std::exit(1);
}

// The running number keeps directories apart when a tag repeats, as it does for each iteration of
// bm_populate: "3-engine-populate" is followed by "4-engine-populate".
fs::path fresh_dir(const std::string& tag) {
    static int counter = 0;
    fs::path p = g_root / (std::to_string(++counter) + "-" + tag);
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) {
        fatal("cannot create %s: %s", p.c_str(), ec.message().c_str());
    }
    return p;
}

// ---- counting what reaches the file system ----

enum class side { engine, sqlite };

// These words are part of the benchmark names and of the keys in g_per_commit. main looks results
// up as "engine/" or "sqlite/" plus the workload, so a change here must be made there too.
const char* side_name(side s) { return s == side::engine ? "engine" : "sqlite"; }

// Calls that reach the file system (each one system call), the forced
// writes among them, and commits.
struct io_tally {
    long calls = 0;
    long forced = 0;
    long commits = 0;
};

// Running totals for the whole process. Nothing sets them back; io_window takes the difference
// between two moments instead, so setup work done outside a window does not show in its sums.
io_tally g_tally[2];

io_tally& tally(side s) { return g_tally[s == side::engine ? 0 : 1]; }

// The engine's files through its I/O interface, counted.
class counting_io final : public dbe_io {
public:
    // The comma operator runs count() first and then yields the result of the forwarded call, so
    // the engine sees the return value unchanged and a failing call is counted as well. The other
    // methods follow the same form.
    int open(const char* path, int flags, int mode) override { return count(), base()->open(path, flags, mode); }
    int close(int fd) override { return count(), base()->close(fd); }
    ssize_t pread(int fd, void* buf, size_t size, int64_t offset) override {
        return count(), base()->pread(fd, buf, size, offset);
    }
    ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) override {
        return count(), base()->pwrite(fd, buf, size, offset);
    }
    ssize_t pwritev(int fd, const struct iovec* iov, int n, int64_t offset) override {
        return count(), base()->pwritev(fd, iov, n, offset);
    }
    // A forced write enters both tallies: forced here and calls through count(), so forced is a
    // part of calls and not an addition to it.
    int fsync(int fd) override {
        ++tally(side::engine).forced;
        return count(), base()->fsync(fd);
    }
    int fsize(int fd, int64_t* size) override { return count(), base()->fsize(fd, size); }
    int ftruncate(int fd, int64_t length) override { return count(), base()->ftruncate(fd, length); }
    int allocate(int fd, int64_t offset, int64_t length) override {
        return count(), base()->allocate(fd, offset, length);
    }
    int unlink(const char* path) override { return count(), base()->unlink(path); }
    int rename(const char* from, const char* to) override { return count(), base()->rename(from, to); }
    int exists(const char* path) override { return count(), base()->exists(path); }
    int lock(int fd, int64_t offset, int64_t length, bool on) override {
        return count(), base()->lock(fd, offset, length, on);
    }

private:
    // Asks for the POSIX layer by name. After main's dbe_io_install the installed layer is this
    // very object, and forwarding to that one would recurse without end.
    static dbe_io* base() { return dbe_io_posix(); }
    static void count() { ++tally(side::engine).calls; }
};

// Has static storage because main hands its address to dbe_io_install, and stores are opened and
// closed through it for the rest of the run.
counting_io g_counting_io;

// SQLite's files through a VFS in front of the default one, counted: the
// methods that make a system call (reads, writes, syncs, sizes, truncation,
// locks, opening, closing, removing and probing files).
namespace sqlite_count {

// The VFS that was the default before install(); the forwarding functions that work on names go to
// it.
sqlite3_vfs* g_real = nullptr;
// SQLite keeps the pointer it is given at registration, not a copy, so this object has to live as
// long as the process uses SQLite.
sqlite3_vfs g_vfs;
// One method table serves all files opened through g_vfs. It is filled by install(), and x_open
// then sets its version.
sqlite3_io_methods g_methods;

// SQLite only knows the sqlite3_file at the front, so base must stay the first member: the casts
// in real() and x_open rely on both having the same address.
struct file {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, right behind this one
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<file*>(f)->real; }

void count() { ++tally(side::sqlite).calls; }

int x_close(sqlite3_file* f) {
    count();
    return real(f)->pMethods->xClose(real(f));
}
// The result goes back untouched. This matters for a short read, which SQLite tells apart from
// other errors by its own result code.
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
    count();
    return real(f)->pMethods->xRead(real(f), b, n, at);
}
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
    count();
    return real(f)->pMethods->xWrite(real(f), b, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    count();
    return real(f)->pMethods->xTruncate(real(f), size);
}
// Counted in both tallies, like the engine's fsync. With synchronous=OFF SQLite does not ask for
// syncs, so the forced count shows whether the durability setting took effect.
int x_sync(sqlite3_file* f, int flags) {
    count();
    ++tally(side::sqlite).forced;
    return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    count();
    return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) {
    count();
    return real(f)->pMethods->xLock(real(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
    count();
    return real(f)->pMethods->xUnlock(real(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
    count();
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
// This and the following file methods are passed on without being counted; the tally covers only
// the kinds of calls named above.
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
// The shared-memory methods belong to version 2 of the method table and xFetch and xUnfetch to
// version 3. SQLite checks iVersion before using them, so these forwards are not reached when the
// default VFS offers an older version.
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

// SQLite allocates szOsFile bytes for f, which install() has set to this wrapper's size plus the
// default VFS's. The first part becomes the wrapper and the rest, from cf + 1 on, the real file,
// so there is nothing to allocate or free here. name may be null for a temporary file and is
// passed on as it is.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    count();
    file* cf = reinterpret_cast<file*>(f);
    cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
    // The code is kept and returned only after pMethods has been set, because SQLite calls xClose
    // after a failed open too if pMethods is not null. Copying the real file's state, null or not,
    // keeps that rule.
    const int rc = g_real->xOpen(g_real, name, cf->real, flags, out_flags);
    // The default VFS's methods decide which of ours exist.
    cf->base.pMethods = cf->real->pMethods != nullptr ? &g_methods : nullptr;
    // install() announces version 3; the real file may offer less. Taking over its version keeps
    // SQLite from calling methods that the real table does not have.
    if (cf->real->pMethods != nullptr) {
        g_methods.iVersion = cf->real->pMethods->iVersion;
    }
    return rc;
}
// g_real is passed on in place of the first argument, which is g_vfs, so that the default VFS
// works with its own object.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    count();
    return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    count();
    return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}

// Makes the counting VFS the default one.
void install() {
    // Has to happen before the registration below. Afterwards sqlite3_vfs_find(nullptr) would
    // return g_vfs, and the forwards would call themselves.
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr) {
        fatal("sqlite: no default VFS");
    }
    // The entries are positional and must keep the order of the members of sqlite3_io_methods: the
    // version first, then the version 1 methods up to x_device, then the shared-memory methods,
    // then the fetch pair.
    g_methods = sqlite3_io_methods{3,           x_close,   x_read,     x_write,          x_truncate,     x_sync,
                                   x_file_size, x_lock,    x_unlock,   x_check_reserved, x_file_control, x_sector_size,
                                   x_device,    x_shm_map, x_shm_lock, x_shm_barrier,    x_shm_unmap,    x_fetch,
                                   x_unfetch};
    // Starting from a copy keeps everything that is not replaced below, such as randomness,
    // sleeping and the clock, on the default VFS's functions.
    g_vfs = *g_real;
    g_vfs.zName = "counting";
    // Room for both file objects in one allocation; x_open puts the real one right behind the
    // wrapper. With a smaller value the default VFS would write past the end of the block.
    g_vfs.szOsFile = int(sizeof(file)) + g_real->szOsFile;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.pNext = nullptr;
    // The 1 makes it the default, which is what lets sqlite_store open its database without naming
    // a VFS. It must therefore be done before the first sqlite_store is made.
    if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) {
        fatal("sqlite: cannot register the counting VFS");
    }
}

}  // namespace sqlite_count

// The calls and commits of one side between begin() and end(), summed over
// the timed parts of a benchmark.
class io_window {
public:
    // Watches one side only. begin() and end() come in pairs, and several pairs may follow each
    // other; bm_populate uses one per iteration.
    explicit io_window(side s) : s_(s) {}
    void begin() { start_ = tally(s_); }
    // Adds the growth since the last begin(): with 100 calls at begin() and 150 at end(),
    // sum_.calls rises by 50.
    void end() {
        const io_tally& now = tally(s_);
        sum_.calls += now.calls - start_.calls;
        sum_.forced += now.forced - start_.forced;
        sum_.commits += now.commits - start_.commits;
    }
    const io_tally& sum() const { return sum_; }

private:
    side s_;
    io_tally start_, sum_;
};

// Per workload and side: the calls and forced writes per commit.
struct per_commit {
    double calls = 0, forced = 0;
};
std::map<std::string, per_commit> g_per_commit;  // "<side>/<workload>"

// Turns the window's sums into averages, shows them in the benchmark's own output and keeps them
// for main's COMMIT lines. 8000 calls with 1000 forced writes over 500 commits give 16.0 and 2.0.
// Without commits there is nothing to divide by, so no entry is made and main leaves the workload
// out.
void report_io(benchmark::State& state, side s, const std::string& workload, const io_window& w) {
    const io_tally& t = w.sum();
    if (t.commits == 0) {
        return;
    }
    per_commit p{double(t.calls) / double(t.commits), double(t.forced) / double(t.commits)};
    state.counters["calls/commit"] = p.calls;
    state.counters["forced/commit"] = p.forced;
    g_per_commit[std::string(side_name(s)) + "/" + workload] = p;
}

// ---- the data both stores receive ----

struct name_item {
    std::string name;
    int32_t obj = 0;  // 0: no object
    int32_t attr = 0;
};

struct dir_item {
    int32_t id = 0;
    int32_t attr = 0;
    std::string label;
    std::vector<name_item> names;
};

// Directories with ids from first_id on; names in no particular order, unique
// within their directory; about one name in three has an object id.
std::vector<dir_item> make_dirs(int32_t first_id, int dirs, int per_dir, uint32_t seed) {
    // The same arguments give the same data, which is what makes the two stores comparable.
    // Numbers are taken from the generator with % rather than through the library's distributions,
    // whose results may differ between implementations.
    std::mt19937 rng(seed);
    // Object ids begin at 10001 for first_id 1 and run on through all directories, so none occurs
    // twice and none is 0, the mark for no object.
    int32_t next_obj = first_id * 10000 + 1;
    std::vector<dir_item> out(static_cast<size_t>(dirs));
    for (int d = 0; d < dirs; ++d) {
        dir_item& di = out[static_cast<size_t>(d)];
        di.id = first_id + d;
        di.attr = static_cast<int32_t>(rng() % 100000);
        di.label = "dir" + std::to_string(di.id);
        di.names.resize(static_cast<size_t>(per_dir));
        for (int n = 0; n < per_dir; ++n) {
            name_item& ni = di.names[static_cast<size_t>(n)];
            // A length from 4 to 15; the loop below then overwrites each 'a' with a random letter.
            std::string stem(4 + rng() % 12, 'a');
            for (char& c : stem) c = static_cast<char>('a' + rng() % 26);
            // The position in the directory makes the name unique even when two stems are equal:
            // the stem holds only letters, so names with different numbers after the dot differ.
            ni.name = stem + "." + std::to_string(n);
            // next_obj moves on only when a name gets an object, so the ids have no gaps.
            ni.obj = rng() % 3 == 0 ? next_obj++ : 0;
            ni.attr = static_cast<int32_t>(rng() % 1000000);
        }
    }
    return out;
}

// ---- the two stores behind one interface ----

class store {
public:
    // store_in_dir owns its store through a pointer to this base class, so closing either database
    // depends on the destructor being virtual.
    virtual ~store() = default;
    // Writes go between begin() and commit(). Transactions are not nested, and there is no call to
    // abandon one: a failure ends the run.
    virtual void begin() = 0;
    virtual void commit() = 0;
    // Creates the directory; it becomes the owner that add_name joins.
    virtual void add_dir(const dir_item& d) = 0;
    // The directory must exist already. Adding to another directory than the last one is allowed,
    // but costs the engine an extra look-up to change the owner.
    virtual void add_name(int32_t dir, const name_item& n) = 0;
    // The name's object id and attribute; false when there is no such name.
    virtual bool lookup(int32_t dir, const std::string& name, int32_t* obj, int32_t* attr) = 0;
    // Reads every name of the directory in set order; returns their count and
    // adds their attributes to *sum.
    virtual long walk(int32_t dir, int64_t* sum) = 0;
    // Unlike lookup, this and rename treat a missing name as fatal, because the plan they are
    // called from holds only names that exist.
    virtual void set_attr(int32_t dir, const std::string& name, int32_t attr) = 0;
    virtual void rename(int32_t dir, const std::string& from, const std::string& to) = 0;
    // The canonical text: directories in key order each with its names in
    // set order, then the object keys, then the compound keys in order.
    virtual std::string dump() = 0;
    // Pages read from outside the store's cache since the last reset.
    virtual void reset_misses() = 0;
    virtual long misses() = 0;
};

// Text beyond 255 characters would be cut off. The lines written by dump() stay well below that,
// with at most 44 characters of name or 24 of label beside a few numbers.
void append(std::string* out, const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    *out += line;
}

// The engine stores 0 for a name without an object and SQLite stores NULL, which
// sqlite3_column_int64 reads as 0. Both come out as "-", so this difference between the stores
// does not reach the comparison.
std::string obj_text(int64_t obj) { return obj != 0 ? std::to_string(obj) : "-"; }

// -- the engine --

class engine_store final : public store {
public:
    // Opens (creating when fresh) the view schema in dir in mode "o" with
    // pages database pages and the given durability.
    engine_store(const fs::path& dir, bool force_sync, int pages, bool fresh) : dir_(dir) {
        // The dictionary has to be in place before d_open below. reopen passes fresh = false and
        // finds the one written the first time.
        if (fresh) {
            std::string why;
            if (dbd_write(view_schema(), (dir / (std::string(kDbName) + ".dbd")).string(), &why) != 0) {
                fatal("cannot write the dictionary: %s", why.c_str());
            }
        }
        check(d_opentask(&task_), "d_opentask");
        // Points the task at the store's own directory, where the dictionary has just been
        // written; main has cleared the environment variables that could lead elsewhere. It must
        // come before d_open, which is given only the bare name.
        check(d_dbwdir(dir.c_str(), &task_), "d_dbwdir");
        check(d_setpages(pages, kKeyPages), "d_setpages");
        check(d_open(kDbName, "o", &task_), "d_open");
        // The option word is the task's: 3 unless asked for 3|16.
        check(force_sync ? d_on_opt(DB_OPT_FORCE_SYNC, &task_) : d_off_opt(DB_OPT_FORCE_SYNC, &task_), "d_on_opt");
        if (fresh) {
            // Sets up empty database files, so it is done for a new store only; on a reopen it
            // would discard the records that were loaded.
            check(d_init(&task_, CURR_DB), "d_init");
        }
    }

    // The database is closed before the task it was opened under. A failure here still ends the
    // run through fatal, as closing is when remaining data is written out.
    ~engine_store() override {
        check(d_close(&task_), "d_close");
        check(d_closetask(&task_), "d_closetask");
    }

    void begin() override { check(d_trbegin("tid", &task_), "d_trbegin"); }
    // Counted only once d_trend has succeeded, so the per-commit averages divide by transactions
    // that really ended.
    void commit() override {
        check(d_trend(&task_), "d_trend");
        ++tally(side::engine).commits;
    }

    void add_dir(const dir_item& d) override {
        // The braces zero the whole buffer, so the bytes behind a short label reach the file as
        // zeros and not as whatever lay on the stack.
        dir_rec r{};
        r.id = d.id;
        r.attr = d.attr;
        std::snprintf(r.label, sizeof r.label, "%s", d.label.c_str());
        check(d_fillnew(R_DIR, &r, &task_, CURR_DB), "d_fillnew DIR");
        // The record just created is the current one and becomes the owner of the set. owner_
        // notes this, so names added next to the same directory need no look-up.
        check(d_setor(S_DIR_NAMES, &task_, CURR_DB), "d_setor");
        owner_ = d.id;
    }

    void add_name(int32_t dir, const name_item& n) override {
        // Changing the owner moves the current record to the directory, so it has to be finished
        // before d_fillnew below makes the new name current. After add_dir for the same directory
        // the branch is skipped.
        if (owner_ != dir) {
            find_dir(dir);
            check(d_setor(S_DIR_NAMES, &task_, CURR_DB), "d_setor");
            owner_ = dir;
        }
        name_rec r{};
        r.dir = dir;
        std::snprintf(r.name, sizeof r.name, "%s", n.name.c_str());
        r.obj = n.obj;
        r.attr = n.attr;
        check(d_fillnew(R_NAME, &r, &task_, CURR_DB), "d_fillnew NAME");
        // Names without an object get no entry in this key. Storing their 0 would put the same
        // value into a unique key again and again.
        if (n.obj != 0) {
            check(d_keystore(F_NAME_OBJ, &task_, CURR_DB), "d_keystore");
        }
        // Joins the current record, the NAME just filled, to the set's current owner.
        check(d_connect(S_DIR_NAMES, &task_, CURR_DB), "d_connect");
    }

    // find_name leaves the record current, and d_recread then reads all of it, not only the two
    // fields asked for. When the name is missing, *obj and *attr stay as they were.
    bool lookup(int32_t dir, const std::string& name, int32_t* obj, int32_t* attr) override {
        if (!find_name(dir, name)) {
            return false;
        }
        name_rec r;
        check(d_recread(&r, &task_, CURR_DB), "d_recread");
        *obj = r.obj;
        *attr = r.attr;
        return true;
    }

    long walk(int32_t dir, int64_t* sum) override {
        find_dir(dir);
        check(d_setor(S_DIR_NAMES, &task_, CURR_DB), "d_setor");
        // The set's owner has changed, so owner_ must follow; otherwise a later add_name could
        // skip its look-up and join a name to the wrong directory.
        owner_ = dir;
        long n = 0;
        // An empty directory gives DB_END_OF_SET at once and a count of 0. Any other status except
        // DB_OKAY is fatal in the check below, so an error cannot keep the loop going.
        for (int rc = d_findfm(S_DIR_NAMES, &task_, CURR_DB); rc != DB_END_OF_SET;
             rc = d_findnm(S_DIR_NAMES, &task_, CURR_DB)) {
            check(rc, "d_findfm/d_findnm");
            name_rec r;
            check(d_recread(&r, &task_, CURR_DB), "d_recread");
            *sum += r.attr;
            ++n;
        }
        return n;
    }

    void set_attr(int32_t dir, const std::string& name, int32_t attr) override {
        if (!find_name(dir, name)) {
            fatal("engine: name %d/%s missing", dir, name.c_str());
        }
        // Writes a single field of the record that find_name made current; no key contains attr,
        // so no index changes.
        check(d_crwrite(F_NAME_ATTR, &attr, &task_, CURR_DB), "d_crwrite attr");
    }

    void rename(int32_t dir, const std::string& from, const std::string& to) override {
        if (!find_name(dir, from)) {
            fatal("engine: name %d/%s missing", dir, from.c_str());
        }
        // A component of a compound key is written with the whole record
        // (d_crwrite refuses it: -39).
        name_rec r;
        check(d_recread(&r, &task_, CURR_DB), "d_recread");
        // Clears the old name first, as snprintf stops after the new NUL. Writing "renamed.1" over
        // "abcdefghijk.12" would otherwise leave "k.12" in the rest of the fixed-length field.
        std::memset(r.name, 0, sizeof r.name);
        std::snprintf(r.name, sizeof r.name, "%s", to.c_str());
        check(d_recwrite(&r, &task_, CURR_DB), "d_recwrite");
    }

    // Walks all three keys and the set, so the comparison covers the indexes as well as the
    // records. Each key scan has the same form: position with d_keyfind, then d_keynext until
    // DB_NOT_FOUND, with any other failure fatal.
    std::string dump() override {
        std::string out;
        // The scan below makes each directory in turn the set's owner. No directory has the id 0,
        // so the next add_name is sure to look its owner up again.
        owner_ = 0;
        check(d_keyfind(F_DIR_ID, nullptr, &task_, CURR_DB), "d_keyfind reset");
        for (int rc = d_keynext(F_DIR_ID, &task_, CURR_DB); rc != DB_NOT_FOUND;
             rc = d_keynext(F_DIR_ID, &task_, CURR_DB)) {
            check(rc, "d_keynext DIR");
            dir_rec d;
            check(d_recread(&d, &task_, CURR_DB), "d_recread DIR");
            check(d_setor(S_DIR_NAMES, &task_, CURR_DB), "d_setor");
            // The count is asked of the set and not taken from the loop below. As the members are
            // listed too, a count that did not match them would show as a difference from SQLite's
            // text.
            long members = 0;
            check(d_members(S_DIR_NAMES, &members, &task_, CURR_DB), "d_members");
            // The precision in %.*s stops the output at the field's size even if no NUL lies
            // within it.
            append(&out, "dir %d attr %d label %.*s members %ld\n", d.id, d.attr, kLabelLen, d.label, members);
            for (int m = d_findfm(S_DIR_NAMES, &task_, CURR_DB); m != DB_END_OF_SET;
                 m = d_findnm(S_DIR_NAMES, &task_, CURR_DB)) {
                check(m, "d_findfm/d_findnm");
                name_rec r;
                check(d_recread(&r, &task_, CURR_DB), "d_recread NAME");
                append(&out, "  name %d/%.*s obj %s attr %d\n", r.dir, kNameLen, r.name, obj_text(r.obj).c_str(),
                       r.attr);
            }
        }
        // Only names whose optional key was stored appear in this scan, which corresponds to
        // SQLite's WHERE obj IS NOT NULL.
        check(d_keyfind(F_NAME_OBJ, nullptr, &task_, CURR_DB), "d_keyfind reset");
        for (int rc = d_keynext(F_NAME_OBJ, &task_, CURR_DB); rc != DB_NOT_FOUND;
             rc = d_keynext(F_NAME_OBJ, &task_, CURR_DB)) {
            check(rc, "d_keynext obj");
            name_rec r;
            check(d_recread(&r, &task_, CURR_DB), "d_recread NAME");
            append(&out, "obj %d name %d/%.*s\n", r.obj, r.dir, kNameLen, r.name);
        }
        check(d_keyfind(F_NAME_KEY, nullptr, &task_, CURR_DB), "d_keyfind reset");
        for (int rc = d_keynext(F_NAME_KEY, &task_, CURR_DB); rc != DB_NOT_FOUND;
             rc = d_keynext(F_NAME_KEY, &task_, CURR_DB)) {
            check(rc, "d_keynext dir_name");
            name_key k;
            // Reads the key's value from the index itself, so that it can be held against the
            // record it leads to; a rename that changed only one of the two would be found here.
            check(d_keyread(&k, &task_), "d_keyread");
            name_rec r;
            check(d_recread(&r, &task_, CURR_DB), "d_recread NAME");
            if (k.dir != r.dir || std::strncmp(k.name, r.name, kNameLen) != 0) {
                fatal("engine: key %d/%.*s names the record %d/%.*s", k.dir, kNameLen, k.name, r.dir, kNameLen, r.name);
            }
            append(&out, "key %d/%.*s\n", k.dir, kNameLen, k.name);
        }
        return out;
    }

    void reset_misses() override { check(d_cachestats_reset(&task_), "d_cachestats_reset"); }

    long misses() override {
        long n = 0;
        check(d_cachestats(nullptr, nullptr, &n, &task_), "d_cachestats");
        return n;
    }

private:
    // Accepts DB_OKAY alone. Where DB_NOT_FOUND or DB_END_OF_SET is an expected answer, the caller
    // tests for it before coming here.
    void check(int rc, const char* what) {
        if (rc != DB_OKAY) {
            fatal("engine: %s gave %d (store %s)", what, rc, dir_.c_str());
        }
    }

    // Leaves the directory as the current record, which is what the d_setor calls after it build
    // on.
    void find_dir(int32_t dir) {
        const int rc = d_keyfind(F_DIR_ID, &dir, &task_, CURR_DB);
        if (rc == DB_NOT_FOUND) {
            fatal("engine: directory %d missing", dir);
        }
        check(rc, "d_keyfind DIR");
    }

    // Looks the compound key up and leaves the record current for the read or write that follows.
    // The key is zeroed first so the bytes after the name's end are defined. A missing name gives
    // false; other failures are fatal.
    bool find_name(int32_t dir, const std::string& name) {
        name_key k{};
        k.dir = dir;
        std::snprintf(k.name, sizeof k.name, "%s", name.c_str());
        const int rc = d_keyfind(F_NAME_KEY, &k, &task_, CURR_DB);
        if (rc == DB_NOT_FOUND) {
            return false;
        }
        check(rc, "d_keyfind dir_name");
        return true;
    }

    fs::path dir_;
    DB_TASK_S task_{};
    // Id of the directory that now owns the set, or 0 when none is known.
    int32_t owner_ = 0;
};

// -- SQLite --

class sqlite_store final : public store {
public:
    sqlite_store(const fs::path& dir, bool full_sync, long cache_bytes, bool fresh) : dir_(dir) {
        const std::string path = (dir / "vdb.sqlite").string();
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            fatal("sqlite: cannot open %s: %s", path.c_str(), db_ ? sqlite3_errmsg(db_) : "out of memory");
        }
        // Set before WAL is first used: SQLite then keeps the WAL index in ordinary memory and
        // needs no shared-memory file.
        exec("PRAGMA locking_mode=EXCLUSIVE");
        exec("PRAGMA journal_mode=WAL");
        exec(full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
        // A negative cache_size is a size in KiB, a positive one a number of pages. 8192 pages of
        // 1024 bytes become -8192; the lower bound of 1 avoids a size of 0 for less than 1024
        // bytes.
        exec(("PRAGMA cache_size=-" + std::to_string(std::max(1L, cache_bytes / 1024))).c_str());
        if (fresh) {
            // The tables must exist before the statements below are prepared, since preparing
            // checks the names in them.
            exec(kSqliteSchema);
        }
        // Prepared once and reused, so the timed calls only bind, step and reset and do not parse
        // SQL again.
        begin_ = prepare("BEGIN");
        commit_ = prepare("COMMIT");
        add_dir_ = prepare("INSERT INTO dir(id, attr, label) VALUES(?1, ?2, ?3)");
        add_name_ = prepare("INSERT INTO name(dir, name, obj, attr) VALUES(?1, ?2, ?3, ?4)");
        lookup_ = prepare("SELECT obj, attr FROM name WHERE dir = ?1 AND name = ?2");
        walk_ = prepare("SELECT name, obj, attr FROM name WHERE dir = ?1 ORDER BY id");
        set_attr_ = prepare("UPDATE name SET attr = ?3 WHERE dir = ?1 AND name = ?2");
        rename_ = prepare("UPDATE name SET name = ?3 WHERE dir = ?1 AND name = ?2");
    }

    ~sqlite_store() override {
        // All statements, those prepared by dump() included, have to be finalized first:
        // sqlite3_close refuses with SQLITE_BUSY while one is left.
        for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
        if (sqlite3_close(db_) != SQLITE_OK) {
            fatal("sqlite: close: %s", sqlite3_errmsg(db_));
        }
    }

    void begin() override { run(begin_); }
    void commit() override {
        run(commit_);
        ++tally(side::sqlite).commits;
    }

    void add_dir(const dir_item& d) override {
        sqlite3_bind_int(add_dir_, 1, d.id);
        sqlite3_bind_int(add_dir_, 2, d.attr);
        // SQLITE_STATIC makes SQLite use the caller's bytes without copying them. They need to
        // live until the statement has run, which happens before this method returns.
        sqlite3_bind_text(add_dir_, 3, d.label.c_str(), int(d.label.size()), SQLITE_STATIC);
        run(add_dir_);
    }

    void add_name(int32_t dir, const name_item& n) override {
        sqlite3_bind_int(add_name_, 1, dir);
        sqlite3_bind_text(add_name_, 2, n.name.c_str(), int(n.name.size()), SQLITE_STATIC);
        if (n.obj != 0) {
            sqlite3_bind_int(add_name_, 3, n.obj);
        } else {
            // Bindings outlive sqlite3_reset, so NULL must be bound explicitly; without it the
            // name would take the object id of the one added before.
            sqlite3_bind_null(add_name_, 3);
        }
        sqlite3_bind_int(add_name_, 4, n.attr);
        run(add_name_);
    }

    bool lookup(int32_t dir, const std::string& name, int32_t* obj, int32_t* attr) override {
        sqlite3_bind_int(lookup_, 1, dir);
        sqlite3_bind_text(lookup_, 2, name.c_str(), int(name.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(lookup_);
        bool found = false;
        // The columns are valid only until the statement is reset, so they are copied out first.
        // The unique index on dir and name allows one row at most, so a single step is enough.
        if (rc == SQLITE_ROW) {
            *obj = sqlite3_column_int(lookup_, 0);
            *attr = sqlite3_column_int(lookup_, 1);
            found = true;
        } else if (rc != SQLITE_DONE) {
            fail("lookup");
        }
        sqlite3_reset(lookup_);
        return found;
    }

    long walk(int32_t dir, int64_t* sum) override {
        sqlite3_bind_int(walk_, 1, dir);
        long n = 0;
        int rc;
        while ((rc = sqlite3_step(walk_)) == SQLITE_ROW) {
            // The name and object id are fetched though the sum does not need them, as the
            // engine's walk reads whole records too; DoNotOptimize keeps the compiler from
            // dropping the calls.
            benchmark::DoNotOptimize(sqlite3_column_text(walk_, 0));
            benchmark::DoNotOptimize(sqlite3_column_int(walk_, 1));
            *sum += sqlite3_column_int(walk_, 2);
            ++n;
        }
        if (rc != SQLITE_DONE) {
            fail("walk");
        }
        sqlite3_reset(walk_);
        return n;
    }

    void set_attr(int32_t dir, const std::string& name, int32_t attr) override {
        sqlite3_bind_int(set_attr_, 1, dir);
        sqlite3_bind_text(set_attr_, 2, name.c_str(), int(name.size()), SQLITE_STATIC);
        sqlite3_bind_int(set_attr_, 3, attr);
        run(set_attr_);
        // An UPDATE that matches no row still succeeds, so a missing name shows only in the number
        // of changed rows.
        if (sqlite3_changes(db_) != 1) {
            fatal("sqlite: name %d/%s missing", dir, name.c_str());
        }
    }

    void rename(int32_t dir, const std::string& from, const std::string& to) override {
        sqlite3_bind_int(rename_, 1, dir);
        sqlite3_bind_text(rename_, 2, from.c_str(), int(from.size()), SQLITE_STATIC);
        sqlite3_bind_text(rename_, 3, to.c_str(), int(to.size()), SQLITE_STATIC);
        run(rename_);
        if (sqlite3_changes(db_) != 1) {
            fatal("sqlite: name %d/%s missing", dir, from.c_str());
        }
    }

    std::string dump() override {
        std::string out;
        // Builds the same lines from SQL. The statements are added to stmts_ by prepare() and
        // finalized when the store closes.
        sqlite3_stmt* dirs =
            prepare("SELECT id, attr, label, (SELECT count(*) FROM name WHERE name.dir = dir.id) FROM dir ORDER BY id");
        sqlite3_stmt* names = prepare("SELECT dir, name, obj, attr FROM name WHERE dir = ?1 ORDER BY id");
        while (step(dirs)) {
            const int32_t id = sqlite3_column_int(dirs, 0);
            append(&out, "dir %d attr %d label %s members %ld\n", id, sqlite3_column_int(dirs, 1),
                   reinterpret_cast<const char*>(sqlite3_column_text(dirs, 2)),
                   static_cast<long>(sqlite3_column_int64(dirs, 3)));
            // names is reset at the end of each round, which SQLite requires before a new
            // directory can be bound.
            sqlite3_bind_int(names, 1, id);
            while (step(names)) {
                append(&out, "  name %d/%s obj %s attr %d\n", sqlite3_column_int(names, 0),
                       reinterpret_cast<const char*>(sqlite3_column_text(names, 1)),
                       obj_text(sqlite3_column_int64(names, 2)).c_str(), sqlite3_column_int(names, 3));
            }
            sqlite3_reset(names);
        }
        sqlite3_stmt* objs = prepare("SELECT obj, dir, name FROM name WHERE obj IS NOT NULL ORDER BY obj");
        while (step(objs)) {
            append(&out, "obj %d name %d/%s\n", sqlite3_column_int(objs, 0), sqlite3_column_int(objs, 1),
                   reinterpret_cast<const char*>(sqlite3_column_text(objs, 2)));
        }
        // SQLite compares the text byte by byte by default, and the names are plain ASCII, so this
        // order can be set beside the engine's key order.
        sqlite3_stmt* keys = prepare("SELECT dir, name FROM name ORDER BY dir, name");
        while (step(keys)) {
            append(&out, "key %d/%s\n", sqlite3_column_int(keys, 0),
                   reinterpret_cast<const char*>(sqlite3_column_text(keys, 1)));
        }
        return out;
    }

    void reset_misses() override {
        misses_ = 0;
        // Called for its side effect: it empties SQLite's own counter, and the total it has
        // gathered is then thrown away.
        misses();
        misses_ = 0;
    }

    long misses() override {
        int now = 0, high = 0;
        // The last argument resets SQLite's counter after reading, so each call gets only the
        // misses since the previous one and misses_ holds the total: readings of 30 and then 12
        // give 42.
        sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 1);
        return misses_ += now;
    }

private:
    [[noreturn]] void fail(const char* what) { fatal("sqlite: %s: %s", what, sqlite3_errmsg(db_)); }

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            fatal("sqlite: %s: %s", sql, err ? err : "?");
        }
    }

    // Records the statement in stmts_, which makes the destructor responsible for finalizing it.
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
            fail(sql);
        }
        stmts_.push_back(s);
        return s;
    }

    // Runs a statement that returns no rows.
    void run(sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_DONE) {
            fail(sqlite3_sql(s));
        }
        // The reset lets the statement be bound and run again; an active statement would reject
        // new bindings.
        sqlite3_reset(s);
    }

    // For use as a loop condition in dump(): true for a row, false at the end, and fatal for an
    // error, so a broken read cannot pass for a short table.
    bool step(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            fail(sqlite3_sql(s));
        }
        return false;
    }

    fs::path dir_;
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> stmts_;
    long misses_ = 0;
    sqlite3_stmt *begin_, *commit_, *add_dir_, *add_name_, *lookup_, *walk_, *set_attr_, *rename_;
};

// ---- stores by side and durability ----

// A store in its own directory, removed with it.
struct store_in_dir {
    fs::path dir;
    std::unique_ptr<store> db;

    ~store_in_dir() {
        // Closes the store while its files are still there. Left to the member's own destruction,
        // the close would come after remove_all.
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// pages: the engine's page cache in pages of kPageSize; SQLite gets as many
// bytes.
std::unique_ptr<store_in_dir> open_store(side s, bool durable, int pages, const std::string& tag) {
    // Makes a new, empty store. For SQLite the cache is given in bytes: 8192 pages become 8388608.
    auto out = std::make_unique<store_in_dir>();
    out->dir = fresh_dir(std::string(side_name(s)) + "-" + tag);
    if (s == side::engine) {
        out->db = std::make_unique<engine_store>(out->dir, durable, pages, true);
    } else {
        out->db = std::make_unique<sqlite_store>(out->dir, durable, long(pages) * kPageSize, true);
    }
    return out;
}

// Opens the store again with another cache; its caches start empty.
void reopen(side s, store_in_dir* st, bool durable, int pages) {
    // The old store must be closed before the new one is made. Assigning directly would build the
    // new one first, with two stores open on the same files, and SQLite's exclusive lock would
    // refuse the second.
    st->db.reset();
    if (s == side::engine) {
        st->db = std::make_unique<engine_store>(st->dir, durable, pages, false);
    } else {
        st->db = std::make_unique<sqlite_store>(st->dir, durable, long(pages) * kPageSize, false);
    }
}

// How much one transaction covers when populating: a single name, a directory with its names, or
// the whole load.
enum class tx_size { name, dir, all };

const char* tx_name(tx_size t) { return t == tx_size::name ? "name" : t == tx_size::dir ? "dir" : "all"; }

// Adds the names of each directory from the first-th on, the directory
// itself too when first is 0.
void populate(store& db, const std::vector<dir_item>& dirs, tx_size tx, size_t first = 0) {
    if (tx == tx_size::all) db.begin();
    for (const dir_item& d : dirs) {
        // With a transaction per name, a new directory goes with its first name.
        if (tx != tx_size::all) db.begin();
        // With first above 0 the directory was already created by preload and only gets more
        // names.
        if (first == 0) db.add_dir(d);
        for (size_t i = first; i < d.names.size(); ++i) {
            // The first name uses the transaction opened above, the others open their own. Three
            // names with first 0 give: begin, add_dir, name, commit, then twice begin, name,
            // commit.
            if (tx == tx_size::name && i > first) db.begin();
            db.add_name(d.id, d.names[i]);
            if (tx == tx_size::name) db.commit();
        }
        // With a transaction per name, the one opened above is closed by the first name. If there
        // is no name to add it is still open, and it is committed here.
        if (tx == tx_size::dir || (tx == tx_size::name && first >= d.names.size())) db.commit();
    }
    if (tx == tx_size::all) db.commit();
}

// The directories with only their first count names, in one transaction.
void preload(store& db, const std::vector<dir_item>& dirs, size_t count) {
    // Run before the timing and counting start. With 800 of 1000 names loaded here, populate is
    // then called with first = 800 and adds the other 200.
    db.begin();
    for (const dir_item& d : dirs) {
        db.add_dir(d);
        for (size_t i = 0; i < count && i < d.names.size(); ++i) db.add_name(d.id, d.names[i]);
    }
    db.commit();
}

// ---- the comparison after each workload ----

std::map<std::string, std::string> g_engine_text;  // workload -> engine's canonical text
// main prints its COMMIT and RATIO lines in this order.
std::vector<std::string> g_workloads;              // in registration order
int g_compared = 0;

// Counts an equal pair, or ends the run showing the first line that differs instead of both whole
// texts.
void compare_or_die(const std::string& workload, const std::string& engine, const std::string& sqlite) {
    if (engine == sqlite) {
        ++g_compared;
        return;
    }
    size_t line = 1, at = 0;
    const size_t n = std::min(engine.size(), sqlite.size());
    size_t start = 0;
    // Moves to the first differing byte, noting the line number and where that line begins. If one
    // text is the beginning of the other, the loop stops at the shorter one's end.
    while (at < n && engine[at] == sqlite[at]) {
        if (engine[at] == '\n') {
            ++line;
            start = at + 1;
        }
        ++at;
    }
    // Up to start the texts are identical, so the same offset is the beginning of the line in
    // both. A text that ends there is shown as "(end)".
    auto line_of = [start](const std::string& t) {
        const size_t end = t.find('\n', start);
        return start < t.size() ? t.substr(start, end == std::string::npos ? std::string::npos : end - start)
                                : std::string("(end)");
    };
    fatal(
        "%s: the stores differ at line %zu of their canonical text:\n  engine: %s\n  sqlite: %s\n"
        "(engine %zu bytes, sqlite %zu bytes)",
        workload.c_str(), line, line_of(engine).c_str(), line_of(sqlite).c_str(), engine.size(), sqlite.size());
}

// Writes out the store after a workload. The engine's text waits for
// SQLite's, which is compared with it.
void settle(side s, const std::string& workload, store& db, const std::string& extra) {
    // Relies on the engine's benchmark having run before SQLite's, which register_pair arranges.
    // If a filter leaves the engine's out, there is no text to compare with and the workload is
    // not counted as compared.
    std::string text = db.dump() + extra;
    if (s == side::engine) {
        g_engine_text[workload] = std::move(text);
        return;
    }
    const auto it = g_engine_text.find(workload);
    if (it != g_engine_text.end()) {
        compare_or_die(workload, it->second, text);
    }
}

// ---- workloads ----

const char* dur_tag(bool durable) { return durable ? "o19" : "o3"; }

// Populating directories of per_dir names into a fresh store: 1000 names in
// all. A commit per name forced to disk is slow on some disks: there 200
// names are timed (20 directories of 10, 2 of 100, and the last 200 names
// of a directory of 1000 whose first 800 were loaded beforehand).
void bm_populate(benchmark::State& state, side s, int per_dir, tx_size tx, bool durable, std::string workload) {
    // The three values below for per_dir 10, 100 and 1000 with 200 timed names: 20, 2 and 1
    // directories, the last because 200 / 1000 is 0 and is raised to 1; first is 0, 0 and 800.
    // With 1000 timed names first is 0 throughout.
    const int timed = durable && tx == tx_size::name ? 200 : 1000;
    const std::vector<dir_item> dirs = make_dirs(1, std::max(1, timed / per_dir), per_dir, 7u + unsigned(per_dir));
    const size_t first = size_t(std::max(0, per_dir - timed));
    long names = 0;
    // Counts only the names added in the timed part: for the directory of 1000 with first = 800
    // that is 200.
    for (const dir_item& d : dirs) names += long(d.names.size() - first);
    std::unique_ptr<store_in_dir> st;
    io_window io(s);
    for (auto _ : state) {
        // Closing and removing the previous store, opening the new one and preloading happen with
        // the clock stopped and outside the io window. The rate and the averages thus cover the
        // transactions alone, not what a store writes on closing.
        state.PauseTiming();
        st.reset();
        st = open_store(s, durable, kHotPages, "populate");
        if (first > 0) preload(*st->db, dirs, first);
        state.ResumeTiming();
        io.begin();
        populate(*st->db, dirs, tx, first);
        io.end();
    }
    state.SetItemsProcessed(state.iterations() * names);
    report_io(state, s, workload, io);
    // Compares the store of the last iteration; the earlier ones were removed. Each was filled
    // from the same data.
    settle(s, workload, *st->db, "");
}

// The look-up and walk store: 50 directories of 100 names.
constexpr int kReadDirs = 50;
constexpr int kReadPerDir = 100;

const std::vector<dir_item>& read_data() {
    // Built on first use and shared by the read workloads, so both sides search the same names.
    static const std::vector<dir_item> d = make_dirs(1, kReadDirs, kReadPerDir, 1234);
    return d;
}

std::unique_ptr<store_in_dir> read_store(side s, int pages) {
    // Loaded with the large cache and then reopened with the wanted one: the reopen empties the
    // caches, so pages left over from loading cannot count as hits.
    auto st = open_store(s, false, kHotPages, "read");
    populate(*st->db, read_data(), tx_size::all);
    reopen(s, st.get(), false, pages);
    return st;
}

// Adds up the data and key files only; the dictionary and the log are not pages that go through
// the cache.
uintmax_t engine_file_bytes(const fs::path& dir) {
    uintmax_t total = 0;
    for (const char* f : {"vdb.d01", "vdb.d02", "vdb.k01", "vdb.k02"}) {
        std::error_code ec;
        const uintmax_t n = fs::file_size(dir / f, ec);
        if (ec) fatal("%s: %s", (dir / f).c_str(), ec.message().c_str());
        total += n;
    }
    return total;
}

// The cold cache: a tenth of the engine's database, in pages.
int cold_pages() {
    // Worked out once and then used for both sides, so they get the same cache size. It builds an
    // engine store of its own for the measurement, even when only SQLite's benchmark was selected.
    static const int pages = [] {
        auto st = read_store(side::engine, kHotPages);
        st->db.reset();  // written out
        const uintmax_t bytes = engine_file_bytes(st->dir);
        // The hot workload assumes that after the warm-up no page has to be read again, which
        // holds only if all of the database fits: at most 8388608 bytes.
        if (bytes > uintmax_t(kHotPages) * kPageSize) {
            fatal("the look-up store (%ju bytes) does not fit the hot cache", bytes);
        }
        // A database of 1000000 bytes gives 100000 / 1024, or 97 pages. The floor of 8 keeps the
        // cache usable if the data is made much smaller.
        const int p = std::max(8, int(bytes / 10 / kPageSize));
        std::printf("look-up store: engine database %ju bytes; cold cache %d pages of %d bytes\n", bytes, p, kPageSize);
        return p;
    }();
    return pages;
}

struct key_ref {
    int32_t dir;
    std::string name;
};

// Picks existing names at random, with repeats possible, so a failed look-up is an error and not
// part of the workload.
std::vector<key_ref> lookup_keys(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const auto& data = read_data();
    std::vector<key_ref> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const dir_item& d = data[rng() % data.size()];
        keys.push_back({d.id, d.names[rng() % d.names.size()].name});
    }
    return keys;
}

void bm_lookup(benchmark::State& state, side s, bool cold, std::string workload) {
    const int pages = cold ? cold_pages() : kHotPages;
    auto st = read_store(s, pages);
    const std::vector<key_ref> keys = lookup_keys(4000, cold ? 99 : 98);
    int64_t sum = 0;
    auto one_pass = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            int32_t obj = 0, attr = 0;
            if (!st->db->lookup(keys[i].dir, keys[i].name, &obj, &attr)) {
                fatal("%s: %s: name %d/%s missing", side_name(s), workload.c_str(), keys[i].dir, keys[i].name.c_str());
            }
            sum += obj + attr;
        }
    };
    // In the hot case the warm-up runs through all keys that will be timed, so their pages are in
    // the cache. In the cold case 1000 look-ups replace the empty cache by one in its usual state
    // of turnover.
    one_pass(cold ? 1000 : keys.size());  // warm up
    // Drops the warm-up's share. The iteration count is fixed at registration, so both sides add
    // up the same look-ups, and the sum can go into the compared text.
    sum = 0;
    st->db->reset_misses();
    for (auto _ : state) one_pass(keys.size());
    state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
    state.counters["misses/lookup"] = double(st->db->misses()) / double(state.iterations() * int64_t(keys.size()));
    settle(s, workload, *st->db, "result " + std::to_string(sum) + "\n");
}

void bm_walk(benchmark::State& state, side s, std::string workload) {
    auto st = read_store(s, kHotPages);
    int64_t sum = 0;
    long walked = 0;
    for (const dir_item& d : read_data()) st->db->walk(d.id, &sum);  // warm up
    sum = 0;
    for (auto _ : state) {
        for (const dir_item& d : read_data()) walked += st->db->walk(d.id, &sum);
    }
    // The rate counts names, not directories: one iteration walks 50 directories of 100 names,
    // 5000 items.
    state.SetItemsProcessed(walked);
    settle(s, workload, *st->db, "result " + std::to_string(walked) + " " + std::to_string(sum) + "\n");
}

// Small write transactions on 20 directories of 100 names: three attribute
// updates and one rename each.
struct update_op {
    int32_t dir;
    std::string name;
    bool rename;
    int32_t attr;
    std::string to;
};

// Draws all operations beforehand, so that neither random numbers nor string building fall into
// the timed loop and both sides carry out the same ones.
std::vector<std::vector<update_op>> update_plan(const std::vector<dir_item>& data, size_t txs, uint32_t seed) {
    std::mt19937 rng(seed);
    // The names as they stand at each point of the plan. An operation after a rename must use the
    // new name, as the store no longer knows the old one.
    std::vector<std::vector<std::string>> names(data.size());
    for (size_t d = 0; d < data.size(); ++d)
        for (const name_item& n : data[d].names) names[d].push_back(n.name);
    std::vector<std::vector<update_op>> plan(txs);
    int renamed = 0;
    for (auto& tx : plan) {
        for (int k = 0; k < 4; ++k) {
            const size_t d = rng() % data.size();
            // A reference into the table: op takes a copy of the old name before the assignment
            // below replaces it.
            std::string& name = names[d][rng() % names[d].size()];
            update_op op{data[d].id, name, k == 3, static_cast<int32_t>(rng() % 1000000), ""};
            if (op.rename) {
                // The counter runs through the whole plan, so two renames never produce the same
                // name and cannot collide in the unique key.
                op.to = "renamed." + std::to_string(++renamed);
                name = op.to;
            }
            tx.push_back(op);
        }
    }
    return plan;
}

void bm_small_writes(benchmark::State& state, side s, bool durable, std::string workload) {
    static const std::vector<dir_item> data = make_dirs(1, 20, 100, 4321);
    // One transaction for each iteration. max_iterations is the fixed count from the registration,
    // so plan[next] stays within the plan.
    const auto plan = update_plan(data, size_t(state.max_iterations), durable ? 77 : 76);
    auto st = open_store(s, durable, kHotPages, "writes");
    // The load is committed before io.begin(), so its calls and its commit are not part of the
    // averages.
    populate(*st->db, data, tx_size::all);
    size_t next = 0;
    io_window io(s);
    io.begin();
    for (auto _ : state) {
        store& db = *st->db;
        db.begin();
        for (const update_op& op : plan[next]) {
            if (op.rename) {
                db.rename(op.dir, op.name, op.to);
            } else {
                db.set_attr(op.dir, op.name, op.attr);
            }
        }
        db.commit();
        ++next;
    }
    io.end();
    // An item is a whole transaction of four operations, so the RATIO line compares transactions
    // per second.
    state.SetItemsProcessed(state.iterations());
    report_io(state, s, workload, io);
    settle(s, workload, *st->db, "");
}

// ---- registration and the closing lines ----

template <class Fn>
void register_pair(const std::string& workload, int64_t iterations, Fn fn) {
    // Registers the engine first, as benchmarks run in the order of registration and settle needs
    // the engine's text when SQLite's run ends. The fixed iteration count gives both sides the
    // same work, without which their texts could differ. Real time is used because waiting for the
    // disk takes no processor time and would otherwise be missing from the rate.
    g_workloads.push_back(workload);
    for (side s : {side::engine, side::sqlite}) {
        benchmark::RegisterBenchmark((std::string(side_name(s)) + "/" + workload).c_str(),
                                     [s, fn, workload](benchmark::State& st) { fn(st, s, workload); })
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void register_all() {
    for (bool durable : {false, true}) {
        for (int per_dir : {10, 100, 1000}) {
            for (tx_size tx : {tx_size::name, tx_size::dir, tx_size::all}) {
                const std::string w =
                    "populate_" + std::to_string(per_dir) + "_per_dir/tx_" + tx_name(tx) + "/" + dur_tag(durable);
                // Fewer rounds where commits are forced to disk: 2 with a commit per name, 5 with
                // larger transactions, and 20 without forced writes.
                register_pair(w, durable ? (tx == tx_size::name ? 2 : 5) : 20,
                              [per_dir, tx, durable](benchmark::State& st, side s, const std::string& name) {
                                  bm_populate(st, s, per_dir, tx, durable, name);
                              });
            }
        }
    }
    register_pair("lookup_hot/o3", 20,
                  [](benchmark::State& st, side s, const std::string& name) { bm_lookup(st, s, false, name); });
    register_pair("lookup_cold/o3", 10,
                  [](benchmark::State& st, side s, const std::string& name) { bm_lookup(st, s, true, name); });
    register_pair("walk_dir_100/o3", 50,
                  [](benchmark::State& st, side s, const std::string& name) { bm_walk(st, s, name); });
    for (bool durable : {false, true}) {
        // Iterations are transactions here: 400 when each is forced to disk, otherwise 3000.
        register_pair(std::string("small_writes/") + dur_tag(durable), durable ? 400 : 3000,
                      [durable](benchmark::State& st, side s, const std::string& name) {
                          bm_small_writes(st, s, durable, name);
                      });
    }
}

// The record buffers must match the dictionary's layout of their fields.
void check_layout() {
    // Builds the dictionary in memory and compares each field's offset with the compiler's. A
    // mismatch, for example from a field added on one side only, ends the run before a store could
    // exchange shifted data with these buffers.
    const dbd_schema schema = view_schema();
    dbe_dictionary dict;
    std::string why;
    if (dbd_build(schema, &dict, &why) != 0) fatal("the schema: %s", why.c_str());
    const struct {
        const char* record;
        const char* field;
        size_t offset;
    } fields[] = {
        {"DIR", "id", offsetof(dir_rec, id)},       {"DIR", "attr", offsetof(dir_rec, attr)},
        {"DIR", "label", offsetof(dir_rec, label)}, {"NAME", "dir", offsetof(name_rec, dir)},
        {"NAME", "name", offsetof(name_rec, name)}, {"NAME", "obj", offsetof(name_rec, obj)},
        {"NAME", "attr", offsetof(name_rec, attr)},
    };
    for (const auto& f : fields) {
        const int at = dbd_field_offset(schema, dict, f.record, f.field);
        if (at != int(f.offset))
            fatal("%s.%s lies at %d in the dictionary, %zu in the buffer", f.record, f.field, at, f.offset);
    }
}

// Prints the usual table and keeps each benchmark's rate for main's closing lines. Colour is used
// only when stdout is a terminal.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            // function_name is the name given at registration, such as "engine/lookup_hot/o3",
            // without the suffixes for iterations and real time that the table shows; main builds
            // the same text to find the rate. A run that failed leaves no entry.
            if (it != run.counters.end() && !run.error_occurred) rate[run.run_name.function_name] = it->second;
        }
    }
};

}  // namespace

// The order matters: the layout is checked and both counting layers are installed before the
// benchmarks open any store, and the closing lines come last, when all rates are known.
int main(int argc, char** argv) {
    // Every file of a store lies in its own directory: the activity file, the
    // log and the dictionary follow the working directory.
    for (const char* v : {"DBDPATH", "DBFPATH", "DBWDIR", "CTBPATH", "DBLOG", "DBTAF", "DBUSERID"}) unsetenv(v);
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "engine_vs_sqlite.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it is given the string's own buffer and tmpl
    // holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("engine_vs_sqlite: mkdtemp");
        return 1;
    }
    // Set only after the directory exists. From here on fatal and remove_root have something to
    // remove.
    g_root = tmpl;

    check_layout();
    dbe_io_install(&g_counting_io);
    sqlite_count::install();
    register_all();
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    remove_root();

    // Falls short of the total when a filter skipped one or both sides of a workload; a difference
    // would have ended the run earlier.
    std::printf("stores equal after %d of %zu workloads\n", g_compared, g_workloads.size());
    std::printf("per commit: file-system calls and forced writes, engine | sqlite\n");
    for (const std::string& w : g_workloads) {
        const auto ours = g_per_commit.find("engine/" + w);
        const auto theirs = g_per_commit.find("sqlite/" + w);
        // Skips the reading workloads, which report no commits, and those where only one side ran.
        if (ours == g_per_commit.end() || theirs == g_per_commit.end()) continue;
        std::printf("COMMIT %s calls %.1f forced %.2f | calls %.1f forced %.2f\n", w.c_str(), ours->second.calls,
                    ours->second.forced, theirs->second.calls, theirs->second.forced);
    }
    for (const std::string& w : g_workloads) {
        const auto ours = reporter.rate.find("engine/" + w);
        const auto theirs = reporter.rate.find("sqlite/" + w);
        if (ours == reporter.rate.end() || theirs == reporter.rate.end() || theirs->second <= 0) continue;
        // Above 1 the engine is faster: 3000 against 2000 items per second prints 1.500. A missing
        // or zero SQLite rate was skipped above, so the division is defined.
        std::printf("RATIO %s %.3f\n", w.c_str(), ours->second / theirs->second);
    }
    return 0;
}
