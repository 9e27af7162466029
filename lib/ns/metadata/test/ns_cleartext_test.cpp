// The cleartext cache without the server: the layout of the cache, adopting
// view-private files, and finalize meeting a file already cached. The checks
// of permission bits run in a child process that, when the tests run as
// root, first becomes an unprivileged user: root passes every permission
// check and would hide the cases where a rename is refused.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/ks/str/strutl.h"
#include "lib/ns/metadata/ns_cleartext.h"

namespace {

using kxagent_testing::exists;
using kxagent_testing::file_mode;
using kxagent_testing::files_below;
using kxagent_testing::read_file;
using kxagent_testing::TempDir;
using kxagent_testing::write_file;

constexpr uid_t k_nobody = 65534;

// Runs body in a child process, unprivileged when this process is root (dir,
// empty, is then given to that user); the child's failures fail the test.
void run_unprivileged(const std::string& dir, const std::function<void()>& body) {
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(dir.c_str(), k_nobody, k_nobody));
    }
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(k_nobody) != 0 || setuid(k_nobody) != 0) {
                perror("dropping privileges");
                _exit(3);
            }
        }
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the unprivileged checks failed (exit status 3: privileges not dropped)";
}

tbs_uuid_t replica() {
    tbs_uuid_t uuid{};
    tbs_dstr_to_uuid("00112233445566778899aabbccddeeff", &uuid);
    return uuid;
}

tbs_oid_t oid_of(const char* text) {
    tbs_oid_t oid{};
    tbs_dstr_to_oid(text, &oid);
    return oid;
}

constexpr const char k_oid_text[] = "0123456789abcdef0123456789abcdef";

// A view with its cache below a directory of the test's own, installed for
// the test; offline unless a test says otherwise.
class CleartextCache : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path() + "/cache";
        view_.reset(KXAgent_View::new_from_fields(dir_.path(), root_, "", "", "unix", "", false));
        ASSERT_NE(view_, nullptr);
        KXAgent_View_Handler::set_view(view_.get());
        KXAgent_Server::set_online(false);
    }
    void TearDown() override { KXAgent_View_Handler::set_view(nullptr); }

    // A view-private file holding text.
    std::string private_file(const std::string& text) {
        std::string path = dir_.path() + "/private" + std::to_string(++files_);
        write_file(path, text);
        return path;
    }

    TempDir dir_;
    std::string root_;
    std::unique_ptr<KXAgent_View> view_;
    int files_ = 0;
};

// What a power cut keeps of a file renamed into the cache. The kernel may
// commit a rename to the journal before the renamed file's bytes, which ext4
// allocates only at write-back: after the cut the name is there and the file
// is empty, unless the bytes were synced before the rename. Recorded for the
// whole program: the files synced and, per rename, whether its source was.
struct SyncRecord {
    std::mutex mu;
    std::set<std::string> synced;
    std::vector<std::pair<std::string, bool>> renames;  // target, source synced first

    static SyncRecord& get() {
        static SyncRecord* record = new SyncRecord;
        return *record;
    }
};

template <typename F>
F libc_call(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto fn = libc_call<int (*)(int)>("fsync");
    const int rc = fn(fd);
    char path[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (rc == 0 && n > 0) {
        SyncRecord& r = SyncRecord::get();
        std::lock_guard<std::mutex> hold(r.mu);
        r.synced.insert(std::string(path, size_t(n)));
    }
    return rc;
}

int rename(const char* from, const char* to) noexcept {
    static const auto fn = libc_call<int (*)(const char*, const char*)>("rename");
    std::error_code ignored;
    const std::string source = std::filesystem::weakly_canonical(from, ignored).string();
    const int rc = fn(from, to);
    if (rc == 0) {
        SyncRecord& r = SyncRecord::get();
        std::lock_guard<std::mutex> hold(r.mu);
        r.renames.emplace_back(to, r.synced.count(source) != 0);
    }
    return rc;
}

}  // extern "C"

namespace {

struct HashCase {
    const char* text;
    uint32_t hash;
    const char* level1;
    const char* level2;
};

TEST(CleartextLevels, TheRotateFiveHashOfTheOidTextGivesTheLevels) {
    const HashCase cases[] = {
        {"00000000000000000000000000000000", 4294967295u, "20", "37"},
        {k_oid_text, 4121687467u, "1a", "1c"},
    };
    for (const HashCase& c : cases) {
        const uint32_t h = strutl_str_to_hash32(0, c.text);
        EXPECT_EQ(c.hash, h) << c.text;
        EXPECT_EQ(c.level1, KXAgent_Cleartext::level1(h)) << c.text;
        EXPECT_EQ(c.level2, KXAgent_Cleartext::level2(h)) << c.text;
    }
    EXPECT_EQ("21", KXAgent_Cleartext::level1(100));
    EXPECT_EQ("1", KXAgent_Cleartext::level2(100));
}

TEST_F(CleartextCache, AnAdoptedFileLandsAtItsPathReadOnlyAndThePrivateFileStays) {
    run_unprivileged(dir_.path(), [&] {
        const std::string source = private_file("contents of the version\n");
        chmod(source.c_str(), 0666);
        KXAgent_Cleartext fetcher(replica(), oid_of(k_oid_text), root_, nullptr);
        ASSERT_EQ(0, fetcher.adopt(source)) << fetcher.get_error_text();
        const std::string relative = ".c/00112233445566778899aabbccddeeff/1a/1c/0123456789abcdef0123456789abcdef-unix";
        EXPECT_EQ(relative, fetcher.get_relative_path());
        EXPECT_EQ(root_ + "/" + relative, fetcher.get_cache_path());
        EXPECT_EQ("contents of the version\n", read_file(root_ + "/" + relative));
        // No write bit for anyone, nothing for group and other.
        EXPECT_EQ(0, file_mode(root_ + "/" + relative) & 0277);
        EXPECT_EQ(0700, file_mode(root_ + "/.c") & 0777);
        EXPECT_TRUE(exists(source));
        // The temporary file went with the rename.
        EXPECT_EQ(1u, files_below(root_).size());
        EXPECT_EQ("/cltxt/00112233445566778899aabbccddeeff/0123456789abcdef0123456789abcdef/unix",
                  fetcher.gen_cleartext_url());

        // Adopting a version already cached removes the view-private file.
        const std::string again = private_file("other bytes");
        KXAgent_Cleartext second(replica(), oid_of(k_oid_text), root_, nullptr);
        ASSERT_EQ(0, second.adopt(again));
        EXPECT_FALSE(exists(again));
        EXPECT_EQ("contents of the version\n", read_file(root_ + "/" + relative));
    });
}

// As a fetch lands the server's bytes: written into the temporary file,
// unsynced, then finalized.
TEST_F(CleartextCache, AVersionsBytesAreOnDiskBeforeItsNameIs) {
    KXAgent_Server::set_online(true);  // a fetch's road: nothing asks the server here
    KXAgent_Cleartext fetcher(replica(), oid_of(k_oid_text), root_, nullptr);
    int in_cache = 1;
    ASSERT_EQ(0, fetcher.check_cache(&in_cache));
    ASSERT_EQ(0, in_cache);
    ASSERT_EQ(0, fetcher.make_cltxt_parent());
    ASSERT_EQ(0, fetcher.gen_tmp_path());
    write_file(fetcher.get_tmp_path(), "contents of the version\n");
    ASSERT_EQ(0, fetcher.finalize_cltxt()) << fetcher.get_error_text();
    EXPECT_EQ("contents of the version\n", read_file(fetcher.get_cache_path()));
    SyncRecord& r = SyncRecord::get();
    std::lock_guard<std::mutex> hold(r.mu);
    int into_cache = 0;
    for (const auto& [target, synced] : r.renames) {
        if (target == fetcher.get_cache_path()) {
            ++into_cache;
            EXPECT_TRUE(synced) << "renamed into the cache unsynced: " << target;
        }
    }
    EXPECT_EQ(1, into_cache);
}

// A rename refused while the version's file exists: the same size with
// read-only bits counts as the same cleartext; another size is an error.
TEST_F(CleartextCache, FinalizeMeetsACachedFileOfTheSameOrAnotherSize) {
    run_unprivileged(dir_.path(), [&] {
        struct Case {
            const char* cached;
            int cached_mode;
            tbs_status_t status;
        };
        const Case cases[] = {
            {"12345", 0400, 0},
            {"1234", 0400, KXA_ST_FAILURE},
            {"12345", 0600, KXA_ST_FAILURE},
        };
        for (const Case& c : cases) {
            KXAgent_Cleartext fetcher(replica(), oid_of(k_oid_text), root_, nullptr);
            fetcher.get_view_textmode();
            fetcher.gen_cache_pathname();
            unlink(fetcher.get_cache_path().c_str());
            int in_cache = -1;
            ASSERT_EQ(KXA_ST_OFFLINE, fetcher.check_cache(&in_cache));
            ASSERT_EQ(0, fetcher.make_cltxt_parent());
            ASSERT_EQ(0, fetcher.gen_tmp_path());
            write_file(fetcher.get_tmp_path(), "12345");
            write_file(fetcher.get_cache_path(), c.cached);
            chmod(fetcher.get_cache_path().c_str(), c.cached_mode);
            // The directory refuses the rename.
            chmod(fetcher.get_cache_dir().c_str(), 0500);
            EXPECT_EQ(c.status, fetcher.finalize_cltxt()) << c.cached << " " << c.cached_mode;
            chmod(fetcher.get_cache_dir().c_str(), 0700);
            const std::string text = fetcher.get_error_text();
            if (c.status == 0) {
                // Only what the offline look at the cache said.
                EXPECT_EQ("Client is disconnected from the server.\n", text);
            } else {
                EXPECT_NE(std::string::npos, text.find("Unable to rename temporary file")) << text;
                EXPECT_NE(std::string::npos, text.find("already exists")) << text;
            }
            EXPECT_EQ(c.cached, read_file(fetcher.get_cache_path()));
            unlink(fetcher.get_tmp_path().c_str());
        }
    });
}

TEST_F(CleartextCache, ARenameThatReplacesNothingNeedsNoCheck) {
    run_unprivileged(dir_.path(), [&] {
        KXAgent_Cleartext fetcher(replica(), oid_of(k_oid_text), root_, nullptr);
        int in_cache = -1;
        ASSERT_EQ(KXA_ST_OFFLINE, fetcher.check_cache(&in_cache));
        ASSERT_EQ(0, fetcher.make_cltxt_parent());
        ASSERT_EQ(0, fetcher.gen_tmp_path());
        write_file(fetcher.get_tmp_path(), "bytes");
        chmod(fetcher.get_tmp_path().c_str(), 0777);
        ASSERT_EQ(0, fetcher.finalize_cltxt());
        EXPECT_EQ(0500, file_mode(fetcher.get_cache_path()) & 0777);
        EXPECT_FALSE(exists(fetcher.get_tmp_path()));
        // A temporary file that vanished: 20001 and a message.
        KXAgent_Cleartext gone(replica(), oid_of("ffffffffffffffffffffffffffffffff"), root_, nullptr);
        ASSERT_EQ(KXA_ST_OFFLINE, gone.check_cache(&in_cache));
        ASSERT_EQ(0, gone.make_cltxt_parent());
        ASSERT_EQ(0, gone.gen_tmp_path());
        unlink(gone.get_tmp_path().c_str());
        EXPECT_EQ(KXA_ST_FAILURE, gone.finalize_cltxt());
        EXPECT_NE(std::string::npos, gone.get_error_text().find("fileutl_stat")) << gone.get_error_text();
    });
}

TEST_F(CleartextCache, OfflineACachedVersionIsFoundAndAnotherIs20033) {
    KXAgent_Cleartext first(replica(), oid_of(k_oid_text), root_, nullptr);
    ASSERT_EQ(0, first.adopt(private_file("x")));

    KXAgent_Cleartext cached(replica(), oid_of(k_oid_text), root_, nullptr);
    int in_cache = 0;
    EXPECT_EQ(0, cached.getcleartext(&in_cache));
    EXPECT_EQ(1, in_cache);

    KXAgent_Cleartext missing(replica(), oid_of("ffffffffffffffffffffffffffffffff"), root_, nullptr);
    in_cache = -1;
    EXPECT_EQ(KXA_ST_OFFLINE, missing.getcleartext(&in_cache));
    EXPECT_EQ(0, in_cache);
    EXPECT_EQ("Client is disconnected from the server.\n", missing.get_error_text());
}

// Fetches of several versions at once make their cache directories below
// the same missing parents at the same moment: each lands at its path, none
// stops at a parent another one made (20001, its temporary file elsewhere).
TEST_F(CleartextCache, VersionsAdoptedAtOnceIntoAnEmptyCacheAllLand) {
    constexpr int k_threads = 8;
    constexpr int k_rounds = 10;
    for (int round = 0; round < k_rounds; ++round) {
        std::filesystem::remove_all(root_);
        std::vector<std::string> sources;
        for (int t = 0; t < k_threads; ++t) {
            sources.push_back(private_file("version " + std::to_string(t)));
        }
        std::vector<std::string> failures(k_threads);
        std::vector<std::string> landed(k_threads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                char text[33];
                std::snprintf(text, sizeof text, "0123456789abcdef0123456789ab%04x", round * k_threads + t);
                KXAgent_Cleartext fetcher(replica(), oid_of(text), root_, nullptr);
                ++ready;
                while (ready.load() < k_threads) {
                    std::this_thread::yield();
                }
                if (fetcher.adopt(sources[t]) != 0) {
                    failures[t] = fetcher.get_error_text();
                }
                landed[t] = fetcher.get_cache_path();
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (int t = 0; t < k_threads; ++t) {
            EXPECT_EQ("", failures[t]) << "round " << round;
            EXPECT_EQ("version " + std::to_string(t), read_file(landed[t])) << "round " << round;
        }
    }
}

// The ways a place of the cache may be another's to change: another owner
// (only root can make one), write bits for the group or others, a link.
struct ForeignForm {
    const char* name;
    bool needs_root;
    std::function<void(const std::string&)> make;
};

const ForeignForm k_foreign_forms[] = {
    {"another user's", true, [](const std::string& p) { ASSERT_EQ(0, lchown(p.c_str(), k_nobody, k_nobody)); }},
    {"writable by the group", false, [](const std::string& p) { ASSERT_EQ(0, chmod(p.c_str(), 0770)); }},
    {"writable by others", false, [](const std::string& p) { ASSERT_EQ(0, chmod(p.c_str(), 0757)); }},
    {"a link to the user's own", false,
     [](const std::string& p) {
         std::filesystem::rename(p, p + ".real");
         std::filesystem::create_symlink(p + ".real", p);
     }},
};

// Every directory the cache enters, from its root down to the version's:
// one another user could change is refused before anything goes into it,
// with a message that names it.
TEST_F(CleartextCache, ADirectoryOfTheCacheOthersCouldChangeIsRefused) {
    const std::string uuid_dir = root_ + "/.c/00112233445566778899aabbccddeeff";
    const std::string chain[] = {root_, root_ + "/.c", uuid_dir, uuid_dir + "/1a", uuid_dir + "/1a/1c"};
    const std::string source = private_file("the user's version");
    for (const ForeignForm& form : k_foreign_forms) {
        if (form.needs_root && geteuid() != 0) continue;
        for (const std::string& place : chain) {
            SCOPED_TRACE(place + " " + form.name);
            std::filesystem::remove_all(dir_.path() + "/cache");
            std::filesystem::remove_all(dir_.path() + "/cache.real");
            std::filesystem::create_directories(chain[4]);
            for (const std::string& d : chain) chmod(d.c_str(), 0700);
            form.make(place);
            const std::vector<std::string> before = files_below(dir_.path());
            KXAgent_Cleartext fetcher(replica(), oid_of(k_oid_text), root_, nullptr);
            EXPECT_EQ(KXA_ST_FAILURE, fetcher.adopt(source));
            EXPECT_NE(std::string::npos, fetcher.get_error_text().find(place)) << fetcher.get_error_text();
            EXPECT_EQ(before, files_below(dir_.path())) << "something went into the cache";
        }
    }
    std::filesystem::remove_all(dir_.path() + "/cache");
    std::filesystem::remove_all(dir_.path() + "/cache.real");
}

// A cached file another user could have put there or could change is not
// served: the version is cached anew over it, as the user's own.
TEST_F(CleartextCache, ACachedFileOthersCouldChangeIsNotServed) {
    for (const ForeignForm& form : k_foreign_forms) {
        if (form.needs_root && geteuid() != 0) continue;
        SCOPED_TRACE(form.name);
        std::filesystem::remove_all(root_);
        KXAgent_Cleartext first(replica(), oid_of(k_oid_text), root_, nullptr);
        ASSERT_EQ(0, first.adopt(private_file("a stranger's bytes")));
        const std::string cached = first.get_cache_path();
        ASSERT_EQ(0, chmod(cached.c_str(), 0600));
        write_file(cached, "a stranger's bytes");
        ASSERT_EQ(0, chmod(cached.c_str(), 0400));
        form.make(cached);

        KXAgent_Cleartext looked(replica(), oid_of(k_oid_text), root_, nullptr);
        int in_cache = -1;
        EXPECT_EQ(KXA_ST_OFFLINE, looked.check_cache(&in_cache));
        EXPECT_EQ(0, in_cache);

        const std::string mine = private_file("the user's version");
        KXAgent_Cleartext again(replica(), oid_of(k_oid_text), root_, nullptr);
        ASSERT_EQ(0, again.adopt(mine)) << again.get_error_text();
        EXPECT_EQ("the user's version", read_file(cached));
        struct stat st {};
        ASSERT_EQ(0, lstat(cached.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(0, st.st_mode & 0277);
        std::filesystem::remove(cached + ".real");
    }
}

// A version known only by a dbid the view database cannot resolve: 20021
// and the cache is not touched.
TEST_F(CleartextCache, AnUnresolvableDbidGives20021) {
    KXAgent_Server::set_online(true);
    KXAgent_Cleartext by_dbid(replica(), 4711u, root_);
    int in_cache = -1;
    EXPECT_EQ(KXA_ST_BAD_REQUEST, by_dbid.getcleartext(&in_cache));
    EXPECT_EQ(KXA_ST_BAD_REQUEST, by_dbid.adopt(private_file("x")));
    EXPECT_FALSE(exists(root_));
    KXAgent_Server::set_online(false);
}

}  // namespace
