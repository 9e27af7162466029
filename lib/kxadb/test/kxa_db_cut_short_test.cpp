// A start, a repair (its dump and its load) and a view-private removal, each
// cut short in a child process at a crash point it passes
// (lib/dbengine/dbe_crash.h): killed there, or, in the sweep over every
// point, the storage copied there as a kill leaves it. The next start, with
// the state letter as the cut left it, emptied or removed, must have every
// record, and the bytes of the view-private file whose removal did not
// commit (or, recovered, in lost+found where it did), and must leave none of
// the files those steps make for their own use.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/dbengine/dbe_crash.h"
#include "lib/dbengine/testing/dbe_crash_env.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_dump_file.h"
#include "lib/kxadb/test/kxa_dump_test_util.h"
#include "lib/kxadb/test/kxa_ns_recording_util.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "platform/filereplace.h"
#include "platform/testing/platform_testing.h"
#include "testing/message_capture.h"
#include "testing/product_dirs.h"

namespace fs = std::filesystem;
using kxa_dump_testing::after_reload;
using kxa_dump_testing::census_by_oid;
using kxadb_testing::as_obj;
using kxadb_testing::test_oid;
using kxadb_testing::test_uuid;

namespace {

using CensusById = std::map<int, std::multiset<std::string>>;

constexpr char kCutLeaf[] = "kept.txt";
constexpr uint32_t kCutFileOid = 40;
constexpr uint32_t kCutRootOid = 1;
const std::string kUserBytes = "the user's bytes, which only the container holds\n";

// What runs in the child with the crash points armed.
enum class CutStep {
    start,    // kesto_db_init
    unlink,   // the file's last name taken away (after a start)
    recover,  // the file taken out of its directory into lost+found (after a start)
};

// The letter as the next start finds it.
enum class FoundLetter { left, emptied, removed };
const char* found_letter_name(FoundLetter l) {
    switch (l) {
    case FoundLetter::left: return "the letter as left";
    case FoundLetter::emptied: return "the letter emptied";
    case FoundLetter::removed: return "the state file removed";
    }
    return "?";
}

// The files of the storage that a start, a repair or a removal makes for its
// own use: none may outlive a start.
std::vector<std::string> own_files_left(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().string().substr(root.size() + 1);
        const std::string name = it->path().filename().string();
        const std::string parent = it->path().parent_path().filename().string();
        const bool dir = it->is_directory(ec);
        // Also an earlier format's: "<name>.tmp.<pid>.<n>", "<name>.<pid>.new".
        static const std::regex earlier_temporary(R"(.+\.tmp\.[0-9]+\.[0-9]+|.+\.[0-9]+\.new)");
        const bool temporary = (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) ||
                               std::regex_match(name, earlier_temporary);
        if ((!dir && name.rfind(".removing", 0) == 0) || parent == ".removing" || temporary ||
            rel.rfind("db.dumped", 0) == 0 || rel.rfind("kesto_db.dump_file", 0) == 0) {
            found.push_back(rel);
            it.disable_recursion_pending();
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A text that tells storages apart: names, kinds and a hash of the bytes.
std::string storage_digest(const std::string& root) {
    std::string text;
    std::error_code ec;
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        text += p.string().substr(root.size());
        if (fs::is_regular_file(p, ec)) {
            std::ifstream in(p, std::ios::binary);
            uint64_t h = 1469598103934665603ull;
            for (char c; in.get(c);) {
                h = (h ^ uint8_t(c)) * 1099511628211ull;
            }
            text += ":" + std::to_string(h);
        }
        text += '\n';
    }
    return text;
}

// The storage in to made what from holds, with the names that share a file
// still sharing one (a removal keeps a container under a second name); to
// itself stays (the storage is the working directory).
void copy_storage(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (const auto& e : fs::directory_iterator(to)) {
        fs::remove_all(e.path());
    }
    std::map<std::pair<dev_t, ino_t>, fs::path> copied;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path at = to / fs::relative(it->path(), from);
        struct stat st {};
        ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
        if (S_ISDIR(st.st_mode)) {
            fs::create_directory(at);
            fs::permissions(at, fs::perms(st.st_mode & 07777));
        } else if (auto [same, added] = copied.insert({{st.st_dev, st.st_ino}, at}); !added) {
            fs::create_hard_link(same->second, at);
        } else {
            fs::copy_file(it->path(), at);
            fs::permissions(at, fs::perms(st.st_mode & 07777));
        }
    }
}

class KxaDbCutShort : public ::testing::Test {
protected:
    void SetUp() override {
        // The dump tool's test variant, which a test can hold or end at a
        // step of its own; without its settings it is the shipped tool.
        ASSERT_TRUE(product_dirs_.set_home(kxa_dump_testing::test_dumper_home()));
        kxadb_testing::start_db();
        kxa_dump_testing::make_every_record();
        vob_.uuid = test_uuid(7);
        root_ = as_obj(ns_.vob_object(&vob_, 1, test_oid(kCutRootOid), 2));
        view_set_attr attr{};
        attr.ftype = TBS_FTYPE_REG;
        const tbs_oid_t oid = test_oid(kCutFileOid);
        tbs_status_t st = -1;
        obj_entry* file = kesto_db_create(nullptr, root_, kCutLeaf, &oid, &attr, 0, 0, nullptr, &st);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(st, 0);
        char path[1024];
        ASSERT_EQ(kesto_db_cltxt_name(file, sizeof path, path), 0);
        container_ = path;
        kxadb_testing::write_file(container_, kUserBytes);
        kept_ = census_by_oid();
        ASSERT_EQ(kxa_db_close_db(), 0);
        ASSERT_EQ(kxa_db_state_file_close(), 0);
        base_ = storage_.dir() + "/../base";
        copy_storage(storage_.dir(), base_);
        // The records once the file is gone: the removal run once, on a copy.
        int created = 0;
        ASSERT_EQ(kesto_db_init(&created), 0);
        ASSERT_EQ(kesto_db_unlink(nullptr, root_, kCutLeaf, KXA_NAME_STATE_BASE), 0);
        removed_ = census_by_oid();
        ASSERT_EQ(kxa_db_close_db(), 0);
        ASSERT_EQ(kxa_db_state_file_close(), 0);
        restore(base_);
    }

    void restore(const std::string& from) { copy_storage(from, storage_.dir()); }

    std::string aside(const char* what) const { return storage_.dir() + "/../" + what; }

    // In a child on the storage as it is: a removal's start first, then
    // arm() (the crash points' hook), then step; the child's wait status.
    template <typename Arm>
    int in_child(CutStep step, Arm arm) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            orvel_testing::MessageCapture quiet;
            int created = 0;
            if (step != CutStep::start && kesto_db_init(&created) != 0) {
                _exit(3);
            }
            arm();
            char out[1024];
            switch (step) {
            case CutStep::start: kesto_db_init(&created); break;
            case CutStep::unlink: kesto_db_unlink(nullptr, root_, kCutLeaf, KXA_NAME_STATE_BASE); break;
            case CutStep::recover:
                kesto_db_recover_object(&vob_.uuid, &vob_root_oid_, kCutLeaf, sizeof out, out);
                break;
            }
            dbe_crash_install(nullptr);
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }

    // Runs step in a child on the storage as it is, killed at the nth crash
    // point the step reaches (0: none; then the points reached go into
    // *trace). The child's wait status.
    int run(CutStep step, long nth, std::vector<std::string>* trace) {
        const std::string trace_file = aside("trace");
        fs::remove(trace_file);
        const int status = in_child(step, [&] {
            setenv("ORVEL_DBE_CRASH_AT", std::to_string(nth).c_str(), 1);
            if (trace != nullptr) {
                setenv("ORVEL_DBE_CRASH_TRACE", trace_file.c_str(), 1);
            }
            dbe_crash_setup();
        });
        if (trace != nullptr) {
            *trace = dbe_crash_trace(trace_file);
        }
        return status;
    }

    // The storage after a kill at the nth point of step, from the storage
    // in from, copied to to.
    void kill_at(const std::string& from, CutStep step, long nth, const std::string& to) {
        restore(from);
        const int status = run(step, nth, nullptr);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
        copy_storage(storage_.dir(), to);
    }

    // A start in a child on the storage as it is, and what it must have: ""
    // when all is well, else what is wrong.
    std::string start_and_check() {
        const std::string report = aside("report");
        fs::remove(report);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            std::string wrong;
            {
                orvel_testing::MessageCapture capture;
                int created = 0;
                const tbs_status_t st = kesto_db_init(&created);
                wrong = st != 0 ? "the start failed with " + std::to_string(st) + ":\n" + capture.text() : check();
            }
            std::ofstream(report) << wrong;
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return "the start ended with wait status " + std::to_string(status);
        }
        std::ifstream in(report);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // In the child after a start that succeeded.
    std::string check() {
        std::string wrong;
        const CensusById now = census_by_oid();
        if (now != kept_ && now != after_reload(kept_) && now != removed_ && now != after_reload(removed_)) {
            wrong += "records lost or added\n";
        }
        uint32_t vob = 0, inode = 0, dir = 0, named = 0;
        const tbs_oid_t file_oid = test_oid(kCutFileOid);
        char text[1024] = "";
        EXPECT_EQ(kxa_db_trans_start(0), 0);
        const bool has_vob = kxa_db_vob_lookup(&vob_.uuid, &vob) == 0;
        const bool has_record = has_vob && kxa_db_inode_lookup(vob, &file_oid, &inode) == 0 &&
                                kxa_db_inode_read_text(inode, text, sizeof text) == 0;
        const bool has_name = has_vob && kxa_db_inode_lookup(vob, &vob_root_oid_, &dir) == 0 &&
                              kxa_db_dir_entry_lookup(dir, kCutLeaf, &named, nullptr) == 0 && named != 0;
        kxa_db_trans_end(0);
        if (has_record != has_name) {
            wrong += has_record ? "the record is there without its name\n" : "the name is there without its record\n";
        }
        const std::string at = std::string(KXA_STORAGE_ROOT) + "/" + text;
        if (has_record && (!kxadb_testing::exists(at) || kxadb_testing::read_file(at) != kUserBytes)) {
            wrong += "the record names " + at + ", which does not hold the file's bytes\n";
        }
        if (!has_record && kxadb_testing::exists(container_)) {
            wrong += "the container of the removed file is left: " + container_ + "\n";
        }
        // The bytes in lost+found: once when a recovery committed, else never.
        int copies = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(".s/lost+found", ec)) {
            copies += kxadb_testing::read_file(e.path().string()) == kUserBytes ? 1 : 0;
        }
        if (copies != (has_record ? 0 : recovered_ ? 1 : 0)) {
            wrong += std::to_string(copies) + " copies of the file in lost+found\n";
        }
        for (const std::string& bytes : kept_aside_) {
            int kept = 0;
            for (const auto& e : fs::directory_iterator(".s/lost+found", ec)) {
                kept += kxadb_testing::read_file(e.path().string()) == bytes ? 1 : 0;
            }
            if (kept != 1) {
                wrong += std::to_string(kept) + " copies in lost+found of: " + bytes + "\n";
            }
        }
        for (const std::string& left : own_files_left(storage_.dir())) {
            wrong += "left behind: " + left + "\n";
        }
        return wrong;
    }

    // Sets the letter of the storage as the next start is to find it.
    static void set_letter(FoundLetter letter) {
        if (letter == FoundLetter::emptied) {
            kxadb_testing::write_file(KXA_DB_STATE_FILE, "");
        } else if (letter == FoundLetter::removed) {
            fs::remove(KXA_DB_STATE_FILE);
        }
    }

    // Starts the storage left in crashed with each letter; a failure names
    // the row.
    void start_each_letter(const std::string& crashed, const std::string& row,
                           const std::vector<FoundLetter>& letters = {FoundLetter::left, FoundLetter::emptied,
                                                                      FoundLetter::removed}) {
        for (FoundLetter letter : letters) {
            restore(crashed);
            set_letter(letter);
            if (!seen_.insert(storage_digest(storage_.dir())).second) {
                continue;
            }
            const std::string wrong = start_and_check();
            EXPECT_EQ(wrong, "") << row << ", " << found_letter_name(letter);
        }
    }

    // The nth (from 1) of the trace's points that is the occurrence of name
    // (from 1; 0: the last).
    static long nth_of(const std::vector<std::string>& trace, const std::string& name, int occurrence) {
        long last = 0;
        int seen = 0;
        for (size_t i = 0; i < trace.size(); ++i) {
            if (trace[i] == name) {
                last = long(i) + 1;
                if (++seen == occurrence) {
                    return last;
                }
            }
        }
        return occurrence == 0 ? last : 0;
    }

    kxadb_testing::ViewStorage storage_;
    orvel_testing::ProductDirs product_dirs_;
    kxadb_testing::RecordingNs ns_;
    kxadb_testing::FakeVob vob_;
    obj_entry* root_ = nullptr;
    const tbs_oid_t vob_root_oid_ = test_oid(kCutRootOid);
    std::string container_;
    CensusById kept_, removed_;
    std::string base_;
    bool recovered_ = false;               // the step run takes the file into lost+found
    std::vector<std::string> kept_aside_;  // bytes that a start must keep in lost+found, once each
    std::set<std::string> seen_;           // the storages started
};

// A removal that takes a file's last name, killed before its commit: the
// next start has the file with its bytes, under its own name, and nothing
// of the removal is left; killed after the commit, the file is gone (or, by
// a recovery, in lost+found) and nothing is left either.
TEST_F(KxaDbCutShort, ARemovalKilledAroundItsCommitKeepsTheFileOrTakesItWhole) {
    for (CutStep step : {CutStep::unlink, CutStep::recover}) {
        recovered_ = step == CutStep::recover;
        const char* road = recovered_ ? "recover" : "unlink";
        restore(base_);
        std::vector<std::string> trace;
        ASSERT_EQ(run(step, 0, &trace), 0);
        for (const auto& [point, occurrence] : {std::pair<const char*, int>{"trend.begin", 1}, {"trend.done", 0}}) {
            const long nth = nth_of(trace, point, occurrence);
            ASSERT_GT(nth, 0) << road << " passes no " << point;
            kill_at(base_, step, nth, aside("crashed"));
            start_each_letter(aside("crashed"), std::string(road) + " killed at " + point, {FoundLetter::left});
        }
    }
}

// A repair killed inside its load leaves a complete dump beside a database
// the load made but did not fill. With the letter then lost, the next start
// must load the dump, not dump that database over it.
TEST_F(KxaDbCutShort, ALoadKilledWhoseLetterIsLostKeepsTheRecords) {
    kxadb_testing::write_file(base_ + "/" + KXA_DB_STATE_FILE, "m\n");
    restore(base_);
    std::vector<std::string> trace;
    ASSERT_EQ(run(CutStep::start, 0, &trace), 0);
    const long nth = nth_of(trace, "reload.record", 1);
    ASSERT_GT(nth, 0);
    kill_at(base_, CutStep::start, nth, aside("crashed"));
    start_each_letter(aside("crashed"), "a repair killed in its load", {FoundLetter::removed, FoundLetter::emptied});
}

// A start killed while it makes the state file anew, its temporary written
// and not yet renamed: the next start leaves no temporary behind.
int kill_before_the_state_files_rename(const file_replace_t* r, file_replace_step step, size_t*) {
    if (step == file_replace_step::rename && std::string(r->path) == KXA_DB_STATE_FILE) {
        ::kill(::getpid(), SIGKILL);
    }
    return 0;
}

TEST_F(KxaDbCutShort, AStartKilledInsideAReplacementLeavesNoTemporary) {
    kxadb_testing::write_file(base_ + "/" + KXA_DB_STATE_FILE, "m\n");
    restore(base_);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        orvel_testing::MessageCapture quiet;
        file_replace_set_fault_hook_for_test(kill_before_the_state_files_rename);
        int created = 0;
        kesto_db_init(&created);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    copy_storage(storage_.dir(), aside("crashed"));
    start_each_letter(aside("crashed"), "a start killed inside the state file's making");
}

// A load from 'd' sets aside the database that stood where it makes its
// own; killed once it has written 'i', before it removed that one: the next
// start opens the new database and leaves nothing aside.
TEST_F(KxaDbCutShort, ALoadKilledAfterItsLetterLeavesNothingAside) {
    kxadb_testing::write_file(base_ + "/" + KXA_DB_STATE_FILE, "m\n");
    restore(base_);
    std::vector<std::string> trace;
    ASSERT_EQ(run(CutStep::start, 0, &trace), 0);
    // 'd' written, the dump complete, the old database still in db.
    kill_at(base_, CutStep::start, nth_of(trace, "state.d", 1), aside("dumped"));
    restore(aside("dumped"));
    ASSERT_EQ(run(CutStep::start, 0, &trace), 0);
    const long nth = nth_of(trace, "state.i", 1);
    ASSERT_GT(nth, 0);
    kill_at(aside("dumped"), CutStep::start, nth, aside("crashed"));
    start_each_letter(aside("crashed"), "a load killed once its letter is written");
}

// Where a start's child waits at a crash point of its own until the test
// lets it go on: it writes a byte into reached, then reads one from go.
struct HeldAt {
    const char* point;
    int reached;
    int go;
};
HeldAt g_held_at{};

void hold_at_point(const char* name) {
    if (g_held_at.point != nullptr && std::string(name) == g_held_at.point) {
        g_held_at.point = nullptr;
        char c = 0;
        if (::write(g_held_at.reached, &c, 1) != 1 || ::read(g_held_at.go, &c, 1) != 1) {
            _exit(5);
        }
    }
}

// The two FIFOs through which a test holds the dump tool's test variant at
// a crash point of its own (ORVEL_TEST_DUMP_HOLD). This end holds each open
// for reading and writing, so that neither side ever waits for the other to
// open one, whether the tool is there or has ended.
class ToolHold {
public:
    explicit ToolHold(std::string dir) : dir_(std::move(dir)) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* leaf : {"/held", "/go"}) {
            EXPECT_EQ(::mkfifo((dir_ + leaf).c_str(), 0600), 0);
        }
        held_ = ::open((dir_ + "/held").c_str(), O_RDWR | O_CLOEXEC);
        go_ = ::open((dir_ + "/go").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_TRUE(held_ >= 0 && go_ >= 0);
    }
    ~ToolHold() {
        ::close(held_);
        ::close(go_);
    }
    ToolHold(const ToolHold&) = delete;
    ToolHold& operator=(const ToolHold&) = delete;

    // The tool's setting: held at point.
    std::string at(const char* point) const { return std::string(point) + ":" + dir_; }
    // Waits until the tool is held: its process id.
    pid_t held() const {
        std::string line;
        char c = 0;
        while (::read(held_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return pid_t(std::atol(line.c_str()));
    }
    // The tool goes on.
    void release() const {
        const char c = 'g';
        EXPECT_EQ(::write(go_, &c, 1), 1);
    }

private:
    std::string dir_;
    int held_ = -1;
    int go_ = -1;
};

// The tool of a killed start, held at a step of its own as the start is
// killed, let go later, and ended at the first part it opens. A later start
// repairs the same storage with a tool of its own, on the same dump parts:
// the tool left behind must never write them under that start's feet.
TEST_F(KxaDbCutShort, AToolLeftByAKilledStartNeverWritesALaterStartsDump) {
    const struct {
        const char* held_at;
        bool ends_with_its_start;
    } rows[] = {
        // As it enters the storage, before its lock: it goes on alone, and
        // is let go once the next start has its complete dump, 'd' written
        // and the old database still in place; that start then goes on.
        {"dump.started", false},
        // Locked as the start's helper: it ends with the start, and opens
        // no part when let go.
        {"dump.locked", true},
    };
    kxadb_testing::write_file(base_ + "/" + KXA_DB_STATE_FILE, "m\n");
    // The tool left behind becomes this process's child: it is waited for,
    // and nothing of it outlives the test.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.held_at);
        restore(base_);
        const ToolHold hold(aside("fifos"));
        std::fflush(nullptr);
        const pid_t first = fork();
        if (first == 0) {
            orvel_testing::MessageCapture quiet;
            setenv("ORVEL_TEST_DUMP_HOLD", hold.at(row.held_at).c_str(), 1);
            setenv("ORVEL_TEST_DUMP_KILL", "dump.part_opened", 1);
            int created = 0;
            kesto_db_init(&created);
            _exit(0);
        }
        const pid_t tool = hold.held();
        ASSERT_GT(tool, 0);
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(first, &status, 0), first);
        if (row.ends_with_its_start) {
            hold.release();
            ASSERT_EQ(waitpid(tool, &status, 0), tool);
            EXPECT_FALSE(fs::exists(KXA_DUMP_FILE)) << "the tool went on once its start was killed";
            EXPECT_EQ(start_and_check(), "");
            continue;
        }
        // The next start, held once it has written 'd'.
        int reached[2];
        int go[2];
        ASSERT_EQ(::pipe(reached), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t second = fork();
        if (second == 0) {
            orvel_testing::MessageCapture quiet;
            g_held_at = {"state.d", reached[1], go[0]};
            dbe_crash_install(hold_at_point);
            int created = 0;
            kesto_db_init(&created);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(::read(reached[0], &c, 1), 1) << "the next start never wrote 'd'";
        // The tool left behind goes on, and ends.
        hold.release();
        ASSERT_EQ(waitpid(tool, &status, 0), tool);
        // The next start goes on: it loads, and so does every start after it.
        ASSERT_EQ(::write(go[1], &c, 1), 1);
        ASSERT_EQ(waitpid(second, &status, 0), second);
        for (int fd : {reached[0], reached[1], go[0], go[1]}) {
            ::close(fd);
        }
        EXPECT_EQ(start_and_check(), "");
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// --- The sweep -----------------------------------------------------------------------

// A step cut short at each of its points: what runs, on the base storage
// with the letter given, or on what a removal of that road left when it was
// killed at a point of its commit (the first trend.begin: before it; the last
// trend.done: after it).
struct CutWorkload {
    const char* name;
    CutStep step;
    char letter;
    CutStep removal;           // start: none
    const char* removal_kill;  // null: none
    // Without the engine's log (TORVANE_ZFS_OPTIMIZATION), where a commit
    // writes the database's pages in place: the load is cut at every page
    // its commits write, and only there (the repair's row walks the rest).
    bool no_log = false;
    // At the dump tool's points, each the first time: the tool killed there
    // for real, the step going on without it.
    bool tool = false;
    // On what removals of an earlier format, whose second names say not
    // whose they were, left when cut short (earlier_format_removals).
    bool earlier_format = false;
};

const CutWorkload kCutWorkloads[] = {
    {"a repair from 'm'", CutStep::start, 'm', CutStep::start, nullptr},
    {"an unlink", CutStep::unlink, 'i', CutStep::start, nullptr},
    {"a recovery into lost+found", CutStep::recover, 'i', CutStep::start, nullptr},
    {"a start after an unlink killed before its commit", CutStep::start, 'i', CutStep::unlink, "trend.begin"},
    {"a start after an unlink killed after its commit", CutStep::start, 'i', CutStep::unlink, "trend.done"},
    {"a start after a recovery killed before its commit", CutStep::start, 'i', CutStep::recover, "trend.begin"},
    {"a repair from 'm' without the log", CutStep::start, 'm', CutStep::start, nullptr, true},
    {"a repair from 'm' whose dump tool is killed", CutStep::start, 'm', CutStep::start, nullptr, false, true},
    {"a start after removals of an earlier format cut short", CutStep::start, 'i', CutStep::start, nullptr, false,
     false, true},
};

// The engine's own crash tests walk the steps inside its commit and its
// recovery; here a commit is one step, cut before it begins (trend.begin),
// in the middle of its pages (commit.page) and once it is done (trend.done).
const std::set<std::string> kOfTheCommit = {"trend.begin", "commit.page", "trend.done"};
const std::set<std::string> kEngineInside = {"log.page", "log.flush", "update.page", "recovery.page"};

// Where the step's child copies the storage, at which points (counted from
// 1 as the crash points are) and under which names.
struct SnapshotPlan {
    std::string storage;
    std::map<long, std::string> at;
    long reached = 0;
};
SnapshotPlan g_snapshot_plan;

void take_snapshot(const char*) {
    if (auto it = g_snapshot_plan.at.find(++g_snapshot_plan.reached); it != g_snapshot_plan.at.end()) {
        copy_storage(g_snapshot_plan.storage, it->second);
    }
}

class KxaDbCutShortSweep : public KxaDbCutShort, public ::testing::WithParamInterface<int> {
protected:
    // The base storage copied to to, as removals of an earlier format cut
    // short leave it: each kept the container it took away under
    // ".removing.<pid>.<n>" in the container's own directory. The file's
    // unlink was killed before its commit, two that committed left their
    // second names in another directory, and one was killed before it took
    // its container away: the file is put back, the two's bytes go into
    // lost+found, and the last name goes. Replacements of that time, cut
    // short, left their temporaries too.
    void earlier_format_removals(const std::string& to) {
        copy_storage(base_, to);
        kxadb_testing::write_file(to + "/kesto_db.state.tmp", "m\n");
        kxadb_testing::write_file(to + "/.kesto.tmp.41.3", "a metadata file half written");
        kxadb_testing::write_file(to + "/recdb.taf.41.new", "an activity file half written");
        const std::string dir = container_.substr(0, container_.rfind('/'));
        fs::rename(to + "/" + container_, to + "/" + dir + "/.removing.41.0");
        const std::string other = to + "/" + (dir == ".s/00000" ? ".s/00001" : ".s/00000");
        kept_aside_ = {"the bytes of a file removed", "the bytes of another file removed"};
        kxadb_testing::write_file(other + "/.removing.41.1", kept_aside_[0]);
        kxadb_testing::write_file(other + "/.removing.41.2", kept_aside_[1]);
        kxadb_testing::write_file(other + "/0000002a000001still", "a container still there");
        fs::create_hard_link(other + "/0000002a000001still", other + "/.removing.41.3");
    }

    // The storage as a kill at each of the points leaves it, from one run of
    // the step in a child (the same run as the one that gave trace): the
    // child copies the storage at the point and goes on. A kill takes
    // nothing but what the process holds outside the files (the engine's
    // page cache, the streams' buffers), which the copy does not see either.
    void snapshots(CutStep step, const std::map<long, std::string>& at) {
        const int status = in_child(step, [&] {
            g_snapshot_plan = {storage_.dir(), at, 0};
            dbe_crash_install(take_snapshot);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
};

// The pages the load's commits write without the log: from its first
// record until its database is on disk. Each one's number (from 1).
std::vector<std::pair<std::string, long>> load_pages_of(const std::vector<std::string>& trace) {
    std::vector<std::pair<std::string, long>> points;
    bool loading = false;
    for (size_t i = 0; i < trace.size(); ++i) {
        loading = (loading || trace[i] == "reload.record") && trace[i] != "reload.loaded";
        if (loading && trace[i] == "commit.page") {
            points.push_back({"commit.page #" + std::to_string(points.size() + 1) + " of the load", long(i) + 1});
        }
    }
    return points;
}

// The points to cut the step at: each one it passes, the first time, and
// the load's last record too; leaving out those in skip. Each point's name
// and number (from 1, in the order the step reaches the points).
std::vector<std::pair<std::string, long>> points_of(const std::vector<std::string>& trace,
                                                    const std::set<std::string>& skip) {
    std::vector<std::pair<std::string, long>> points;
    std::set<std::string> named;
    long last_record = 0;
    bool committing = false;
    for (size_t i = 0; i < trace.size(); ++i) {
        const std::string& name = trace[i];
        committing = (committing || name == "trend.begin") && name != "trend.done";
        const bool engine_step = kEngineInside.count(name) != 0 || (committing && kOfTheCommit.count(name) == 0);
        if (!engine_step && skip.count(name) == 0 && named.insert(name).second) {
            points.push_back({name, long(i) + 1});
        }
        if (name == "reload.record" && skip.count(name) == 0) {
            last_record = long(i) + 1;
        }
    }
    if (last_record != 0 && last_record != points.back().second) {
        points.push_back({"reload.record (the last)", last_record});
    }
    return points;
}

TEST_P(KxaDbCutShortSweep, EveryPointOfTheStepCutAndStartedWithEachLetter) {
    const CutWorkload& w = kCutWorkloads[GetParam()];
    recovered_ = w.step == CutStep::recover || w.removal == CutStep::recover;
    // The children (the step's and the starts') inherit it.
    struct LogMode {
        explicit LogMode(bool no_log) {
            if (no_log) setenv("TORVANE_ZFS_OPTIMIZATION", "1", 1);
        }
        ~LogMode() { unsetenv("TORVANE_ZFS_OPTIMIZATION"); }
    } log_mode(w.no_log);
    std::string from = base_;
    if (w.letter != 'i') {
        kxadb_testing::write_file(base_ + "/" + KXA_DB_STATE_FILE, std::string(1, w.letter) + "\n");
    }
    std::vector<std::string> trace;
    // A start after a removal cut short repairs the database as any start
    // from 'm' does, whose points the repair's row walks: its own are those
    // that settle what the removal left.
    std::set<std::string> skip;
    if (w.removal_kill != nullptr) {
        kxadb_testing::write_file(base_ + "/" + KXA_DB_STATE_FILE, "m\n");
        restore(base_);
        ASSERT_EQ(run(CutStep::start, 0, &trace), 0);
        skip.insert(trace.begin(), trace.end());
        kxadb_testing::write_file(base_ + "/" + KXA_DB_STATE_FILE, "i\n");
        restore(base_);
        ASSERT_EQ(run(w.removal, 0, &trace), 0);
        const long nth = nth_of(trace, w.removal_kill, std::string(w.removal_kill) == "trend.begin" ? 1 : 0);
        ASSERT_GT(nth, 0);
        from = aside("from");
        kill_at(base_, w.removal, nth, from);
    }
    if (w.earlier_format) {
        restore(base_);
        ASSERT_EQ(run(CutStep::start, 0, &trace), 0);
        skip.insert(trace.begin(), trace.end());
        from = aside("from");
        earlier_format_removals(from);
    }
    if (w.tool) {
        const std::string tool_trace = aside("tool.trace");
        fs::remove(tool_trace);
        restore(from);
        ASSERT_EQ(in_child(w.step, [&] { setenv("ORVEL_TEST_DUMP_TRACE", tool_trace.c_str(), 1); }), 0);
        std::set<std::string> named;
        std::string walked;
        for (const std::string& point : dbe_crash_trace(tool_trace)) {
            if (named.insert(point).second) {
                walked += " " + point;
                restore(from);
                in_child(w.step, [&] { setenv("ORVEL_TEST_DUMP_KILL", point.c_str(), 1); });
                copy_storage(storage_.dir(), aside("cut"));
                start_each_letter(aside("cut"), std::string(w.name) + " at " + point);
            }
        }
        ASSERT_FALSE(named.empty()) << "the tool passes no point";
        std::printf("%s: %zu points (%s), %zu storages started\n", w.name, named.size(), walked.c_str() + 1,
                    seen_.size());
        return;
    }
    restore(from);
    ASSERT_EQ(run(w.step, 0, &trace), 0);
    const auto points = w.no_log ? load_pages_of(trace) : points_of(trace, skip);
    ASSERT_FALSE(points.empty()) << "no point of its own";
    std::map<long, std::string> at;
    for (const auto& [point, nth] : points) {
        at[nth] = aside("cut.") + std::to_string(nth);
    }
    restore(from);
    snapshots(w.step, at);
    std::string walked;
    for (const auto& [point, nth] : points) {
        start_each_letter(at[nth], std::string(w.name) + " cut at " + point);
        walked += " " + point;
    }
    std::printf("%s: %zu points (%s), %zu storages started\n", w.name, points.size(), walked.c_str() + 1, seen_.size());
}

std::string cut_workload_name(const ::testing::TestParamInfo<int>& i) {
    static const char* const kNames[] = {"Repair",
                                         "Unlink",
                                         "Recover",
                                         "StartAfterAnUncommittedUnlink",
                                         "StartAfterACommittedUnlink",
                                         "StartAfterAnUncommittedRecovery",
                                         "RepairWithoutTheLog",
                                         "RepairWhoseToolIsKilled",
                                         "StartAfterRemovalsOfAnEarlierFormat"};
    return kNames[i.param];
}

INSTANTIATE_TEST_SUITE_P(Steps, KxaDbCutShortSweep, ::testing::Range(0, int(std::size(kCutWorkloads))),
                         cut_workload_name);

}  // namespace
