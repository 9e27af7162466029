// Power cuts during the making of a view database and its first start. The
// start of a new view (the storage made, the database created, the default
// scope stored), a first write (a VOB and a configuration record, whose bytes
// go to the config-record file) and the close run on real files while this
// program records, through the libc calls it takes over below, every name
// made, removed or renamed in the view storage, every sync of a file (with
// the bytes it forced) and every sync of a directory. From that record the
// test builds the storages a power cut could leave after each call, where
// only what POSIX promises is durable: a file's bytes once it is synced, a
// name once its directory is synced. Each is started again, in a child, as
// the agent starts a view.
//
// A start must give an open database wherever the letter says the storage
// holds a whole database or none yet: without a letter, or with 'n' (a view
// being made, made again), and with 'i' (after the first write, with what it
// wrote). With 'm', 'r' or 'd' the start repairs the database by a dump and
// a reload: what a crash of the process leaves (every write and every name
// kept) must open, once the view's generation record, where a dump starts,
// exists. Images with those letters that lost writes made since the last
// sync are counted, not started: a view promises nothing for those.
//
// A repair is recorded too, from a database whose files are all synced: its
// own steps keep a whole copy of the records on disk at every cut.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_cr.h"
#include "lib/kxadb/kxa_db_crs.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/tbs/tbs_cr.h"
#include "testing/message_capture.h"
#include "platform/filereplace.h"

namespace fs = std::filesystem;
using kxadb_testing::ViewStorage;

namespace {

// --- The record ----------------------------------------------------------------------------

struct fs_event {
    // mark: no call, a moment the test names (what the storage holds then).
    enum kind_t { make_dir, create, remove, rename, sync, dir_sync, mark } kind;
    std::string path, to;  // relative to the storage; "." the storage itself
};

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int real_open(const char* path, int flags, mode_t mode) {
    static const auto fn = real<int (*)(const char*, int, ...)>("open");
    return fn(path, flags, mode);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    const int fd = real_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return bytes;
    }
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return bytes;
}

// The view storage's names and contents at one moment, as the record says.
struct moment {
    std::map<std::string, bool> names;  // path: is a directory
    std::map<std::string, std::vector<uint8_t>> bytes;
};

// Records what happens in the storage while it lives (one at a time).
class recorder {
public:
    explicit recorder(std::string root) : root_(std::move(root)) {
        start_ = take();
        active_ = this;
    }
    ~recorder() { active_ = nullptr; }

    // The storage's path of an absolute path, or of one relative to the
    // working directory (the storage while a recorder lives); false outside.
    bool inside(const char* path, std::string* rel) const {
        std::string p = path;
        if (p.empty()) {
            return false;
        }
        if (p[0] == '/') {
            if (p == root_) {
                *rel = ".";
                return true;
            }
            if (p.compare(0, root_.size() + 1, root_ + "/") != 0) {
                return false;
            }
            p = p.substr(root_.size() + 1);
        }
        while (p.compare(0, 2, "./") == 0) {
            p = p.substr(2);
        }
        *rel = p.empty() ? "." : p;
        return true;
    }

    void note(fs_event::kind_t kind, const std::string& path, const std::string& to = "") {
        events_.push_back({kind, path, to});
        after_.push_back(take());
    }

    const moment& start() const { return start_; }
    // What the storage held at the start, the events, and what it held
    // after each.
    void take_record(moment* start, std::vector<fs_event>* events, std::vector<moment>* after) const {
        *start = start_;
        *events = events_;
        *after = after_;
    }
    const std::vector<fs_event>& events() const { return events_; }
    // What the storage held after event i.
    const moment& after(size_t i) const { return after_[i]; }

    static recorder* active() { return active_; }

private:
    moment take() const {
        moment m;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string rel = it->path().string().substr(root_.size() + 1);
            const bool dir = it->is_directory(ec);
            m.names[rel] = dir;
            if (!dir) {
                m.bytes[rel] = read_bytes(it->path().string());
            }
        }
        return m;
    }

    std::string root_;
    moment start_;
    std::vector<fs_event> events_;
    std::vector<moment> after_;
    static recorder* active_;
};

recorder* recorder::active_ = nullptr;

// Set while a call of the program's own runs inside one it took over.
thread_local bool g_inside = false;
// Set in the children that start images: what they write is thrown away, and
// forcing it to disk would only make the test slow.
bool g_no_syncs = false;

// The recorder, when the call is to be recorded.
recorder* recording() { return g_inside ? nullptr : recorder::active(); }

class inside_guard {
public:
    inside_guard() : was_(g_inside) { g_inside = true; }
    ~inside_guard() { g_inside = was_; }
    inside_guard(const inside_guard&) = delete;
    inside_guard& operator=(const inside_guard&) = delete;

private:
    bool was_;
};

// Records a call on one path that worked (rc 0); returns rc.
int noted(int rc, fs_event::kind_t kind, const char* path) {
    std::string rel;
    if (recorder* r = recording(); r != nullptr && rc == 0 && r->inside(path, &rel)) {
        inside_guard guard;
        r->note(kind, rel);
    }
    return rc;
}

}  // namespace

// The calls that make, remove and rename names or force bytes, taken over
// from libc for the whole program: each goes on to libc's own and, while a
// recorder lives, is recorded when it worked.
extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    recorder* r = recording();
    std::string rel;
    struct stat st {};
    const bool made = r != nullptr && (flags & O_CREAT) && r->inside(path, &rel) && ::lstat(path, &st) != 0;
    const int fd = real_open(path, flags, mode);
    if (made && fd >= 0) {
        inside_guard guard;
        r->note(fs_event::create, rel);
    }
    return fd;
}

int mkdir(const char* path, mode_t mode) noexcept {
    static const auto fn = real<int (*)(const char*, mode_t)>("mkdir");
    return noted(fn(path, mode), fs_event::make_dir, path);
}

int rmdir(const char* path) noexcept {
    static const auto fn = real<int (*)(const char*)>("rmdir");
    return noted(fn(path), fs_event::remove, path);
}

int unlink(const char* path) noexcept {
    static const auto fn = real<int (*)(const char*)>("unlink");
    return noted(fn(path), fs_event::remove, path);
}

int rename(const char* from, const char* to) noexcept {
    static const auto fn = real<int (*)(const char*, const char*)>("rename");
    const int rc = fn(from, to);
    std::string a, b;
    if (recorder* r = recording(); r != nullptr && rc == 0 && r->inside(from, &a) && r->inside(to, &b)) {
        inside_guard guard;
        r->note(fs_event::rename, a, b);
    }
    return rc;
}

int fsync(int fd) {
    static const auto fn = real<int (*)(int)>("fsync");
    if (g_no_syncs) {
        return 0;
    }
    const int rc = fn(fd);
    recorder* r = recording();
    if (r == nullptr || rc != 0) {
        return rc;
    }
    inside_guard guard;
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    struct stat st {};
    std::string rel;
    if (n > 0 && ::fstat(fd, &st) == 0) {
        path[n] = '\0';
        if (r->inside(path, &rel)) {
            r->note(S_ISDIR(st.st_mode) ? fs_event::dir_sync : fs_event::sync, rel);
        }
    }
    return rc;
}

}  // extern "C"

namespace {

// --- What a power cut leaves ---------------------------------------------------------------

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The durable state at one moment: names as their directories' last syncs
// left them, with the changes since pending; each file's bytes as its last
// sync left them. Files are told apart by an identity that a rename keeps.
class disk_model {
public:
    explicit disk_model(const moment& start) {
        for (const auto& [path, dir] : start.names) {
            const int id = next_++;
            cur_[path] = {dir, id};
            if (!dir) {
                synced_[id] = start.bytes.at(path);
            }
        }
        durable_ = cur_;
    }

    // Applies event e; now is what the storage held after it.
    void apply(const fs_event& e, const moment& now) {
        switch (e.kind) {
        case fs_event::make_dir:
        case fs_event::create: {
            const node n{e.kind == fs_event::make_dir, next_++};
            cur_[e.path] = n;
            pending_.push_back({e.kind, e.path, "", n});
            break;
        }
        case fs_event::remove:
            if (auto it = cur_.find(e.path); it != cur_.end()) {
                pending_.push_back({e.kind, e.path, "", it->second});
                cur_.erase(it);
            }
            break;
        case fs_event::rename:
            if (auto it = cur_.find(e.path); it != cur_.end()) {
                const node n = it->second;
                cur_.erase(it);
                cur_[e.to] = n;
                pending_.push_back({e.kind, e.path, e.to, n});
            }
            break;
        case fs_event::sync:
            if (auto it = cur_.find(e.path); it != cur_.end() && now.bytes.count(e.path) != 0) {
                synced_[it->second.id] = now.bytes.at(e.path);
            }
            break;
        case fs_event::mark: break;
        case fs_event::dir_sync:
            std::erase_if(pending_, [&](const change& c) {
                if (parent_of(c.path) != e.path && (c.to.empty() || parent_of(c.to) != e.path)) {
                    return false;
                }
                c.apply(&durable_);
                return true;
            });
            break;
        }
        now_ = &now;
    }

    size_t pending_names() const { return pending_.size(); }

    // An image: each pending name change kept with probability names_pct;
    // each file's bytes those of its last sync, or (with probability
    // bytes_pct) all that was written.
    moment image(std::mt19937* rng, int names_pct, int bytes_pct) const {
        std::map<std::string, node> names = durable_;
        for (const change& c : pending_) {
            if (int((*rng)() % 100) < names_pct) {
                c.apply(&names);
            }
        }
        // A name whose directory is not there is gone with it.
        std::map<std::string, bool> present;
        for (const auto& [path, n] : names) {
            bool reached = true;
            for (std::string p = parent_of(path); p != "."; p = parent_of(p)) {
                auto it = names.find(p);
                reached = reached && it != names.end() && it->second.dir;
            }
            if (reached) {
                present[path] = n.dir;
            }
        }
        // Where each file is now, to find the bytes written to it.
        std::map<int, std::string> now_path;
        for (const auto& [path, n] : cur_) {
            now_path[n.id] = path;
        }
        moment m;
        m.names = present;
        for (const auto& [path, dir] : present) {
            if (dir) {
                continue;
            }
            const int id = names.at(path).id;
            std::vector<uint8_t> bytes;
            if (auto it = synced_.find(id); it != synced_.end()) {
                bytes = it->second;
            }
            if (int((*rng)() % 100) < bytes_pct && now_ != nullptr) {
                if (auto p = now_path.find(id); p != now_path.end() && now_->bytes.count(p->second) != 0) {
                    bytes = now_->bytes.at(p->second);
                }
            }
            m.bytes[path] = std::move(bytes);
        }
        return m;
    }

private:
    struct node {
        bool dir = false;
        int id = 0;
    };
    struct change {
        fs_event::kind_t kind;
        std::string path, to;
        node n;

        void apply(std::map<std::string, node>* names) const {
            if (kind == fs_event::make_dir || kind == fs_event::create) {
                (*names)[path] = n;
            } else if (kind == fs_event::remove) {
                names->erase(path);
            } else if (auto it = names->find(path); it != names->end() && it->second.id == n.id) {
                names->erase(it);
                (*names)[to] = n;
            }
        }
    };

    int next_ = 0;
    std::map<std::string, node> cur_, durable_;
    std::vector<change> pending_;
    std::map<int, std::vector<uint8_t>> synced_;
    const moment* now_ = nullptr;
};

// --- The view -------------------------------------------------------------------------------

tbs_uuid_t uuid_of(const char* text) {
    tbs_uuid_t u{};
    tbs_str_to_uuid(text, &u);
    return u;
}

const tbs_uuid_t kVob = uuid_of("00000777.00000000.0000.00:00:00:00:00:5a");
const tbs_oid_t kDerived = [] {
    tbs_oid_t o{};
    const tbs_uuid_t u = uuid_of("00000778.00000000.0000.00:00:00:00:00:5b");
    std::memcpy(&o, &u, sizeof o);
    return o;
}();
const tbs_uuid_t kView = uuid_of("00000779.00000000.0000.00:00:00:00:00:5c");
const std::string kCrBytes("a configuration record\0with its bytes", 37);

// The first write of the view: a VOB and a configuration record, whose bytes
// the config-record file holds (forced as the agent forces them).
tbs_status_t first_write() {
    if (tbs_status_t st = kxa_db_trans_start(1); st != 0) {
        return st;
    }
    uint32_t vob = 0;
    tbs_cr_compressed_t ccr{TBS_CR_COMPRESSED_CURR_FORMAT, uint32_t(kCrBytes.size()),
                            const_cast<char*>(kCrBytes.data())};
    tbs_status_t st = kxa_db_vob_create(&kVob, "host:/vobs/first", &vob);
    if (st == 0) {
        st = kxa_db_cr_create(&kDerived, &kVob, 1, nullptr, 0, &ccr, 1, 1);
    }
    if (st != 0) {
        kxa_db_trans_abort(1);
        return st;
    }
    return kxa_db_trans_end(1);
}

// What a start in a child found.
enum outcome : int {
    START_FAILED = 10,  // the start gave a status
    CLOSED,             // it left the database closed
    WITHOUT_WRITE,      // open, without the first write
    WITH_WRITE,         // open, with it
    HALF_WRITE,         // open, with a part of it or bytes that differ
};

const char* outcome_name(int o) {
    switch (o) {
    case START_FAILED: return "the start failed";
    case CLOSED: return "the database stayed closed";
    case WITHOUT_WRITE: return "open, without the first write";
    case WITH_WRITE: return "open, with the first write";
    case HALF_WRITE: return "open, with a part of the first write";
    }
    return "the child ended otherwise";
}

// Puts the image in dir (made anew) and starts it there as the agent starts
// a view; the outcome is the exit status.
[[noreturn]] void start_child(const std::string& dir, const moment& image) {
    // The messages of a start and of the dump tool it may run are not this
    // test's: hundreds of starts run.
    const int null = real_open("/dev/null", O_WRONLY, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    g_no_syncs = true;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    for (const auto& [path, is_dir] : image.names) {
        const std::string at = dir + "/" + path;
        fs::create_directories(is_dir ? fs::path(at) : fs::path(at).parent_path(), ec);
        if (is_dir) {
            continue;
        }
        const std::vector<uint8_t>& bytes = image.bytes.at(path);
        FILE* f = std::fopen(at.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            ::_exit(1);
        }
    }
    orvel_testing::MessageCapture quiet;
    KXAgent_View_db view(dir);
    if (view.start_db() != 0) {
        ::_exit(START_FAILED);
    }
    if (kxa_db_trans_start(0) != 0) {
        ::_exit(CLOSED);
    }
    uint32_t vob = 0;
    const bool has_vob = kxa_db_vob_lookup(&kVob, &vob) == 0;
    tbs_cr_compressed_t* ccr = nullptr;
    const bool has_cr = kxa_db_cr_get(&kDerived, 1, &ccr) == 0;
    const bool same =
        has_cr && ccr->length == kCrBytes.size() && std::memcmp(ccr->bytes, kCrBytes.data(), kCrBytes.size()) == 0;
    kxa_db_cr_free(ccr);
    kxa_db_trans_end(0);
    kxa_db_close_db();
    ::_exit(has_vob && same ? WITH_WRITE : !has_vob && !has_cr ? WITHOUT_WRITE : HALF_WRITE);
}

// Starts the images, a few at a time, each in a child and a directory of its
// own beside the storage; their outcomes in order.
std::vector<int> start_images(const std::string& root, const std::vector<moment>& images) {
    constexpr size_t kAtOnce = 4;
    std::vector<int> outcomes(images.size(), -1);
    std::map<pid_t, size_t> running;  // child: the image it starts
    std::vector<size_t> free_slots;
    std::map<pid_t, size_t> slot_of;
    for (size_t i = 0; i < kAtOnce; ++i) {
        free_slots.push_back(i);
    }
    size_t next = 0;
    while (next < images.size() || !running.empty()) {
        while (next < images.size() && !free_slots.empty()) {
            const size_t slot = free_slots.back();
            free_slots.pop_back();
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                start_child(root + ".image" + std::to_string(slot), images[next]);
            }
            running[pid] = next++;
            slot_of[pid] = slot;
        }
        int status = 0;
        const pid_t pid = ::wait(&status);
        if (pid < 0) {
            break;
        }
        outcomes[running[pid]] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        free_slots.push_back(slot_of[pid]);
        running.erase(pid);
    }
    for (size_t i = 0; i < kAtOnce; ++i) {
        std::error_code ec;
        fs::remove_all(root + ".image" + std::to_string(i), ec);
    }
    return outcomes;
}

// A text that tells images apart: names, kinds and a hash of the bytes.
std::string digest(const moment& m) {
    std::string text;
    for (const auto& [path, dir] : m.names) {
        uint64_t h = 1469598103934665603ull;
        if (!dir) {
            for (const uint8_t b : m.bytes.at(path)) {
                h = (h ^ b) * 1099511628211ull;
            }
        }
        text += path + (dir ? "/" : ":" + std::to_string(h)) + '\n';
    }
    return text;
}

char letter_of(const moment& image) {
    auto it = image.bytes.find(KXA_DB_STATE_FILE);
    if (it == image.bytes.end()) {
        return '-';
    }
    return it->second.empty() ? '0' : char(it->second[0]);
}

class KxaDbPower : public ::testing::TestWithParam<bool> {
protected:
    // With the marker: an empty state file and ".new_db", as a view to be
    // made anew; without: a storage that holds nothing yet.
    bool marker() const { return GetParam(); }

    ViewStorage storage_;
};

TEST_P(KxaDbPower, ImagesOfAPowerCutWhileAViewIsMadeAndFirstWritten) {
    const std::string root = storage_.dir();
    if (marker()) {
        kxadb_testing::write_file(KXA_DB_STATE_FILE, "");
        kxadb_testing::write_file(KXA_DB_NEW_MARKER, "");
    }
    // The record: the first start as a new view makes it (the database, then
    // the view's generation record), a first write, the close.
    std::vector<fs_event> events;
    std::vector<moment> after;
    moment start;
    size_t made_at = 0, written_at = 0;
    {
        recorder r(root);
        KXAgent_View_db view(root);
        ASSERT_EQ(view.start_db(), 0);
        ASSERT_EQ(kesto_db_create_vns_view(&kView, 1), 0);
        r.note(fs_event::mark, "made");
        made_at = r.events().size();
        ASSERT_EQ(first_write(), 0);
        r.note(fs_event::mark, "written");
        written_at = r.events().size();
        ASSERT_EQ(kxa_db_close_db(), 0);
        ASSERT_EQ(kxa_db_state_file_close(), 0);
        r.take_record(&start, &events, &after);
    }
    ASSERT_GT(events.size(), 10u);
    EXPECT_EQ(kxadb_testing::read_file(KXA_DB_STATE_FILE), "i\n");
    EXPECT_FALSE(kxadb_testing::exists(KXA_DB_NEW_MARKER));

    // The name changes not yet durable lost or kept, the bytes since each
    // file's last sync lost or kept; and three draws (one per seed) that keep
    // each name change and each file's bytes with even odds. Keeping all of
    // both is what a crash of the process leaves.
    struct shape {
        int names, bytes;
        std::mt19937* rng;
    };
    std::mt19937 fixed(1), seeds[] = {std::mt19937(43), std::mt19937(1009), std::mt19937(50021)};
    const shape shapes[] = {{0, 0, &fixed},      {100, 0, &fixed},    {100, 100, &fixed}, {0, 100, &fixed},
                            {50, 50, &seeds[0]}, {50, 50, &seeds[1]}, {50, 50, &seeds[2]}};
    disk_model disk(start);
    struct trial {
        size_t cut;
        shape s;
        size_t pending;
    };
    std::vector<trial> trials;
    std::vector<moment> images;
    for (size_t cut = 0; cut <= events.size(); ++cut) {
        if (cut > 0) {
            disk.apply(events[cut - 1], after[cut - 1]);
        }
        // A run of directories made one after another: one cut for the run.
        if (cut > 0 && cut < events.size() && events[cut - 1].kind == fs_event::make_dir &&
            events[cut].kind == fs_event::make_dir) {
            continue;
        }
        for (const shape& s : shapes) {
            trials.push_back({cut, s, disk.pending_names()});
            images.push_back(disk.image(s.rng, s.names, s.bytes));
        }
    }
    // While the letter is 'm' (or 'r', 'd') the files are suspect and a start
    // repairs them by a dump and a reload. A crash of the process leaves it
    // the files for that once the view's generation record, where a dump
    // starts, exists; a power cut that lost writes made since the last sync
    // need not: such images are counted, not started.
    auto promised = [&](const trial& t, char letter) {
        const bool repairing = letter == 'm' || letter == 'r' || letter == 'd';
        return !repairing || (t.s.names == 100 && t.s.bytes == 100 && t.cut >= made_at);
    };
    // Many cuts leave the same storage: each is started once.
    std::map<std::string, size_t> first_of;
    std::vector<moment> distinct;
    std::vector<long> which;  // -1: not started
    for (size_t i = 0; i < images.size(); ++i) {
        if (!promised(trials[i], letter_of(images[i]))) {
            which.push_back(-1);
            continue;
        }
        const auto [it, added] = first_of.emplace(digest(images[i]), distinct.size());
        if (added) {
            distinct.push_back(images[i]);
        }
        which.push_back(long(it->second));
    }
    const std::vector<int> started = start_images(root, distinct);

    std::map<std::string, int> counts;
    int failures = 0;
    for (size_t i = 0; i < trials.size(); ++i) {
        const trial& t = trials[i];
        const char letter = letter_of(images[i]);
        if (which[i] < 0) {
            ++counts[std::string(1, letter) + ": not started, writes since the last sync lost"];
            continue;
        }
        const int got = started[size_t(which[i])];
        ++counts[std::string(1, letter) + ": " + outcome_name(got)];
        const bool crash = t.s.names == 100 && t.s.bytes == 100;
        std::string wrong;
        if (got != WITHOUT_WRITE && got != WITH_WRITE) {
            wrong = outcome_name(got);
        } else if (t.cut >= written_at && got != WITH_WRITE && (letter == 'i' || crash)) {
            wrong = std::string(outcome_name(got)) + " though the write was acknowledged";
        }
        if (!wrong.empty() && ++failures <= 8) {
            const fs_event& e = t.cut > 0 ? events[t.cut - 1] : fs_event{fs_event::sync, "(start)", ""};
            static const char* const kinds[] = {"made dir", "created",    "removed", "renamed",
                                                "synced",   "synced dir", "at"};
            ADD_FAILURE() << "cut after call " << t.cut << " of " << events.size() << " (" << kinds[e.kind] << " "
                          << e.path << (e.to.empty() ? "" : " to " + e.to) << "), " << t.pending
                          << " name changes not durable, " << t.s.names << "% of them and " << t.s.bytes
                          << "% of the files' unsynced bytes kept, letter '" << letter << "': " << wrong;
        }
    }
    std::printf("%s: %zu calls, %zu images (%zu distinct ones started):\n",
                marker() ? "a view made anew (marker)" : "a new storage", events.size(), images.size(),
                distinct.size());
    for (const auto& [what, n] : counts) {
        std::printf("  %5d  letter %s\n", n, what.c_str());
    }
    EXPECT_EQ(failures, 0) << "of " << images.size() << " images";
}

// --- A repair -------------------------------------------------------------------------------

// The dump tool writes the dump in a process of its own, which this program
// does not record: when it has ended, each part it made is recorded as made
// and synced (the tool syncs each part before it ends).
void note_dump_parts(const char* point) {
    recorder* r = recorder::active();
    if (r == nullptr || std::string(point) != "reload.dumped") {
        return;
    }
    inside_guard guard;
    for (int part = 0; fs::exists(kxa_dump_part_name(part)); ++part) {
        r->note(fs_event::create, kxa_dump_part_name(part));
        r->note(fs_event::sync, kxa_dump_part_name(part));
    }
}

// A view whose database holds the first write, every file synced, started
// with 'm' as a crash leaves it: the start repairs it by a dump and a load,
// then the view writes again and is closed. Wherever the power is cut, the
// letter says what is whole on disk: while the repair runs ('m', 'r', 'd',
// and 'i' once its load is on disk) every image must start with the first
// write. The dump the load removes is never on disk beside 'i' or 'm': a
// start without a letter would otherwise take it for the newer copy.
TEST(KxaDbPowerRepair, ImagesOfAPowerCutWhileAViewIsRepaired) {
    ViewStorage storage;
    const std::string root = storage.dir();
    {
        KXAgent_View_db view(root);
        ASSERT_EQ(view.start_db(), 0);
        ASSERT_EQ(kesto_db_create_vns_view(&kView, 1), 0);
        ASSERT_EQ(first_write(), 0);
        ASSERT_EQ(kxa_db_close_db(), 0);
        ASSERT_EQ(kxa_db_state_file_close(), 0);
    }
    ASSERT_EQ(file_replace(KXA_DB_STATE_FILE, "m\n", 2, 0600, 0), 0);
    std::vector<fs_event> events;
    std::vector<moment> after;
    moment start;
    size_t repaired_at = 0;
    {
        recorder r(root);
        dbe_crash_install(note_dump_parts);
        KXAgent_View_db view(root);
        const tbs_status_t st = view.start_db();
        dbe_crash_install(nullptr);
        ASSERT_EQ(st, 0);
        r.note(fs_event::mark, "repaired");
        repaired_at = r.events().size();
        const tbs_uuid_t again = uuid_of("0000077a.00000000.0000.00:00:00:00:00:5d");
        uint32_t vob = 0;
        ASSERT_EQ(kxa_db_trans_start(1), 0);
        ASSERT_EQ(kxa_db_vob_create(&again, "host:/vobs/again", &vob), 0);
        ASSERT_EQ(kxa_db_trans_end(1), 0);
        ASSERT_EQ(kxa_db_close_db(), 0);
        ASSERT_EQ(kxa_db_state_file_close(), 0);
        r.take_record(&start, &events, &after);
    }
    ASSERT_EQ(kxadb_testing::read_file(KXA_DB_STATE_FILE), "i\n");

    struct shape {
        int names, bytes;
        std::mt19937* rng;
    };
    std::mt19937 fixed(1), seeded(43);
    const shape shapes[] = {{0, 0, &fixed}, {100, 0, &fixed}, {0, 100, &fixed}, {100, 100, &fixed}, {50, 50, &seeded}};
    disk_model disk(start);
    std::map<std::string, size_t> first_of;
    std::vector<moment> distinct;
    std::vector<std::string> first_cut;  // of each distinct image started
    int stale_dumps = 0;
    for (size_t cut = 0; cut <= events.size(); ++cut) {
        if (cut > 0) {
            disk.apply(events[cut - 1], after[cut - 1]);
        }
        for (const shape& sh : shapes) {
            const moment image = disk.image(sh.rng, sh.names, sh.bytes);
            const char letter = letter_of(image);
            bool dump = false;
            for (const auto& [path, dir] : image.names) {
                dump = dump || path.rfind(KXA_DUMP_FILE, 0) == 0;
            }
            if (dump && (letter == 'i' || letter == 'm') && ++stale_dumps <= 4) {
                ADD_FAILURE() << "cut after call " << cut << " of " << events.size() << ", " << sh.names << "% of the "
                              << "name changes kept: the dump is on disk beside '" << letter << "'";
            }
            // After the repair the second write's pages may be lost with 'm',
            // which promises nothing of them.
            if (cut >= repaired_at && (sh.names != 100 || sh.bytes != 100) && letter == 'm') {
                continue;
            }
            if (first_of.emplace(digest(image), distinct.size()).second) {
                distinct.push_back(image);
                first_cut.push_back("cut after call " + std::to_string(cut) + ", " + std::to_string(sh.names) +
                                    "% of the name changes and " + std::to_string(sh.bytes) +
                                    "% of the unsynced bytes kept, letter '" + std::string(1, letter) + "'");
            }
        }
    }
    const std::vector<int> started = start_images(root, distinct);
    int failures = 0;
    for (size_t i = 0; i < started.size(); ++i) {
        if (started[i] != WITH_WRITE && ++failures <= 8) {
            ADD_FAILURE() << first_cut[i] << ": " << outcome_name(started[i]);
        }
    }
    std::printf("a view repaired: %zu calls, %zu distinct images started\n", events.size(), distinct.size());
    EXPECT_EQ(stale_dumps, 0);
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Storages, KxaDbPower, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("MarkerAndEmptyState") : std::string("NewStorage");
                         });

}  // namespace
