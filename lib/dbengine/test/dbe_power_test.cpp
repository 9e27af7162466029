// Power loss: the workload runs on in-memory files that record every write and
// sync in order. From that record the test builds the images a power cut
// could leave at many moments: what the syncs made durable, plus any subset of
// the later writes (a seeded sample), some of them torn at 4 KiB boundaries.
// Each image is opened (automatic recovery runs), checked and compared with
// the model: the content after the last acknowledged transaction, or after the
// one being committed. With option word 3|16 every image must be sound. Option
// word 3 forces nothing to disk, so a power cut may lose or tear anything
// written since the files were last made durable: what happens then is
// printed, not asserted; only the images that keep every write (what a crash
// of the process leaves) must be sound. Last, power cuts during the recovery
// of a listed log.
//
// Where only what POSIX promises is durable, a file created, renamed or
// removed keeps its old name (or lack of one) after a power cut until its
// directory is synced: the images of that kind lose or keep each such change
// made since its directory's last sync (every file's contents as above),
// also while directories cannot be opened to be synced.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/test/dbe_test_util.h"
#include "lib/dbengine/test/dbe_workload_util.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace {

using namespace dbe_workload;
using event = dbe_mem_io::event;

constexpr int64_t kBlock = 4096;

config power_workload() {
    config c;
    c.seed = 43;
    c.transactions = 6;
    c.min_ops = 2;
    c.max_ops = 5;
    c.big_txn = 2;
    c.big_ops = 30;
    c.rewrite_txn = 4;
    return c;
}

// The files as a power cut at one moment finds them: per file what is
// durable and the writes and truncations since its last sync. With
// names_need_dir_sync, the names are those of the last sync of each
// directory, plus the changes since that the image keeps.
class disk_state {
public:
    explicit disk_state(const std::map<std::string, std::vector<uint8_t>>& start, bool names_need_dir_sync = false)
        : names_need_dir_sync_(names_need_dir_sync) {
        for (const auto& [path, bytes] : start) {
            const int id = int(files_.size());
            files_.push_back({bytes, bytes, {}});
            paths_[path] = id;
        }
        durable_paths_ = paths_;
    }

    void apply(const event& e) {
        switch (e.kind) {
        case event::create:
            paths_[e.path] = int(files_.size());
            pending_names_.push_back({e.kind, e.path, {}, int(files_.size())});
            files_.push_back({});
            break;
        case event::write:
            if (file* f = find(e.path)) {
                put(&f->cur, e.offset, e.bytes.data(), e.bytes.size());
                f->pending.push_back(&e);
            }
            break;
        case event::truncate:
            if (file* f = find(e.path)) {
                f->cur.resize(size_t(e.offset));
                f->pending.push_back(&e);
            }
            break;
        case event::sync:
            if (file* f = find(e.path)) {
                f->dur = f->cur;
                f->pending.clear();
            }
            break;
        case event::remove:
            paths_.erase(e.path);
            pending_names_.push_back({e.kind, e.path, {}, -1});
            break;
        case event::rename:
            if (auto it = paths_.find(e.path); it != paths_.end()) {
                const int id = it->second;
                paths_.erase(it);
                paths_[e.to] = id;
                pending_names_.push_back({e.kind, e.path, e.to, id});
            }
            break;
        case event::dir_sync:
            std::erase_if(pending_names_, [&](const name_change& c) {
                if (directory_of(c.path) != e.path && directory_of(c.to) != e.path) {
                    return false;
                }
                c.apply(&durable_paths_);
                return true;
            });
            break;
        }
    }

    size_t pending() const {
        size_t n = 0;
        for (const auto& [path, id] : paths_) {
            n += files_[size_t(id)].pending.size();
        }
        return n;
    }

    size_t pending_names() const { return names_need_dir_sync_ ? pending_names_.size() : 0; }

    // An image: each pending write or truncation is kept with probability
    // keep_pct (0: only what is durable, 100: everything); a kept write that
    // spans 4 KiB blocks is torn (only some of its blocks reach the disk)
    // with probability torn_pct. Each name change not yet durable is kept
    // with probability name_pct.
    std::map<std::string, std::vector<uint8_t>> image(std::mt19937* rng, int keep_pct, int torn_pct, int* torn,
                                                      int name_pct = 100) const {
        std::map<std::string, int> names = paths_;
        if (names_need_dir_sync_) {
            names = durable_paths_;
            for (const name_change& c : pending_names_) {
                if (int(rng->operator()() % 100) < name_pct) {
                    c.apply(&names);
                }
            }
        }
        std::map<std::string, std::vector<uint8_t>> out;
        for (const auto& [path, id] : names) {
            const file& f = files_[size_t(id)];
            std::vector<uint8_t> b = f.dur;
            for (const event* e : f.pending) {
                if (int(rng->operator()() % 100) >= keep_pct) {
                    continue;
                }
                if (e->kind == event::truncate) {
                    b.resize(size_t(e->offset));
                    continue;
                }
                const int64_t end = e->offset + int64_t(e->bytes.size());
                const bool spans = e->offset / kBlock != (end - 1) / kBlock;
                if (!spans || int(rng->operator()() % 100) >= torn_pct) {
                    put(&b, e->offset, e->bytes.data(), e->bytes.size());
                    continue;
                }
                ++*torn;
                for (int64_t at = e->offset; at < end;) {
                    const int64_t stop = std::min(end, (at / kBlock + 1) * kBlock);
                    if (rng->operator()() % 2 == 0) {
                        put(&b, at, e->bytes.data() + (at - e->offset), size_t(stop - at));
                    }
                    at = stop;
                }
            }
            out[path] = std::move(b);
        }
        return out;
    }

private:
    struct file {
        std::vector<uint8_t> dur, cur;
        std::vector<const event*> pending;
    };
    // A create, remove or rename of a file (id) not yet durable.
    struct name_change {
        event::kind_t kind;
        std::string path, to;
        int id;

        void apply(std::map<std::string, int>* names) const {
            if (kind == event::create) {
                (*names)[path] = id;
            } else if (kind == event::remove) {
                names->erase(path);
            } else if (auto it = names->find(path); it != names->end() && it->second == id) {
                names->erase(it);
                (*names)[to] = id;
            }
        }
    };

    static std::string directory_of(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }

    file* find(const std::string& path) {
        auto it = paths_.find(path);
        return it == paths_.end() ? nullptr : &files_[size_t(it->second)];
    }

    static void put(std::vector<uint8_t>* b, int64_t offset, const uint8_t* bytes, size_t size) {
        if (b->size() < size_t(offset) + size) {
            b->resize(size_t(offset) + size, 0);
        }
        std::copy(bytes, bytes + size, b->begin() + offset);
    }

    const bool names_need_dir_sync_;
    std::vector<file> files_;
    std::map<std::string, int> paths_, durable_paths_;
    std::vector<name_change> pending_names_;
};

// What one image gave.
enum class verdict { sound, open_failed, damaged, lost_acknowledged, foreign_content };

const char* verdict_name(verdict v) {
    switch (v) {
    case verdict::sound: return "sound";
    case verdict::open_failed: return "open failed";
    case verdict::damaged: return "checker finds damage";
    case verdict::lost_acknowledged: return "an acknowledged transaction is lost";
    case verdict::foreign_content: return "content matches no model";
    }
    return "?";
}

class Power : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { dbe_io_install(nullptr); }

    void TearDown() override {
        d_close(nullptr);
        dbe_io_install(nullptr);
    }

    // Runs the workload with the parameter's option word on files in memory:
    // the durable files it starts from, the record of its calls, and per
    // transaction the record's length when d_trend was called and when it
    // returned. The first refused_dir_opens opens of a directory after the
    // database is made fail with EMFILE; a transaction that fails is aborted
    // and run again (refused_ counts them), so only the run whose d_trend
    // returned 0 is acknowledged.
    void record(const config& workload = power_workload(), int refused_dir_opens = 0) {
        txns_ = generate(workload);
        dumps_ = model_dumps(txns_);
        start_.clear();
        commit_at_.clear();
        ack_at_.clear();
        refused_ = 0;
        dbe_mem_io mem;
        dbe_fault_io faults(&mem);
        dbe_io_install(&mem);
        std::string why;
        ASSERT_EQ(d_setpages(8, 2), DB_OKAY);
        d_off_opt(DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC, nullptr);
        d_on_opt(GetParam(), nullptr);
        ASSERT_EQ(create_db("", &why), DB_OKAY) << why;
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        // The new database as a clean shutdown leaves it: all of it durable.
        for (const std::string& p : mem.paths()) {
            start_[p] = mem.bytes(p);
        }
        mem.clear_events();
        for (int i = 0; i < refused_dir_opens; ++i) {
            faults.fail(dbe_fault_io::OPENDIR, EMFILE);
        }
        dbe_io_install(&faults);
        ASSERT_EQ(d_open(kDbName, "o", nullptr), DB_OKAY);
        for (const txn& t : txns_) {
            for (int attempt = 0;; ++attempt) {
                ASSERT_LE(attempt, refused_dir_opens) << "a transaction is refused more often than directories";
                if (d_trbegin("tid", nullptr) != DB_OKAY) {
                    ++refused_;
                    continue;
                }
                for (const op& o : t) {
                    ASSERT_EQ(run_op(o, &why), DB_OKAY) << why;
                }
                const size_t at = mem.events().size();
                if (d_trend(nullptr) != DB_OKAY) {
                    ++refused_;
                    ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
                    continue;
                }
                commit_at_.push_back(at);
                ack_at_.push_back(mem.events().size());
                break;
            }
        }
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        events_ = mem.events();
        dbe_io_install(nullptr);
    }

    // Opens an image in a fresh set of in-memory files.
    verdict open_image(const std::map<std::string, std::vector<uint8_t>>& files, int lo, int hi, std::string* detail) {
        dbe_mem_io mem;
        for (const auto& [path, bytes] : files) {
            mem.put(path, bytes);
        }
        dbe_io_install(&mem);
        d_off_opt(DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC, nullptr);
        d_on_opt(GetParam(), nullptr);
        verdict v = verdict::sound;
        if (int rc = d_open(kDbName, "o", nullptr); rc != DB_OKAY) {
            *detail = "d_open gave " + std::to_string(rc);
            v = verdict::open_failed;
        } else {
            const std::string problems = check_db();
            std::string content;
            dump_db(&content);
            d_close(nullptr);
            const int got = match(dumps_, content, lo, hi);
            if (!problems.empty()) {
                *detail = problems;
                v = verdict::damaged;
            } else if (got < 0) {
                *detail = first_difference(dumps_[size_t(hi)], content);
                v = verdict::foreign_content;
            } else if (got < lo || got > hi) {
                *detail = "model " + std::to_string(got) + ", wanted " + std::to_string(lo) + ".." + std::to_string(hi);
                v = got < lo ? verdict::lost_acknowledged : verdict::foreign_content;
            }
        }
        dbe_io_install(nullptr);
        return v;
    }

    // A power cut at every moment of three seeded workloads, run with the
    // first refused_dir_opens directory opens failing; names are durable on
    // a directory sync. With option 16 every image must be sound, and a
    // refused directory must have refused a transaction.
    void cut_names_durable_everywhere(int refused_dir_opens, const std::string& what) {
        const bool forced = (GetParam() & DB_OPT_FORCE_SYNC) != 0;
        int images = 0, torn = 0, failures = 0, refused = 0;
        std::map<verdict, int> counts;
        for (const unsigned seed : {43u, 1009u, 50021u}) {
            config workload = power_workload();
            workload.seed = seed;
            record(workload, refused_dir_opens);
            if (HasFatalFailure()) {
                return;
            }
            refused += refused_;
            ASSERT_FALSE(events_.empty());
            std::mt19937 rng(seed * 7919u + unsigned(GetParam()));
            disk_state disk(start_, true);
            size_t acked = 0;
            for (size_t cut = 0; cut <= events_.size(); ++cut) {
                if (cut > 0) {
                    disk.apply(events_[cut - 1]);
                }
                while (acked < ack_at_.size() && ack_at_[acked] <= cut) {
                    ++acked;
                }
                const bool committing = acked < commit_at_.size() && commit_at_[acked] < cut;
                const int lo = int(acked), hi = committing ? lo + 1 : lo;
                // Every name change lost, with none or all of the unsynced writes;
                // half of the name changes kept, half of the writes (some torn).
                for (const auto& [keep, tear, names] : {std::tuple{0, 0, 0}, {100, 0, 0}, {50, 30, 50}}) {
                    std::string detail;
                    const verdict v = open_image(disk.image(&rng, keep, tear, &torn, names), lo, hi, &detail);
                    ++images;
                    ++counts[v];
                    if (forced && v != verdict::sound && ++failures <= 5) {
                        ADD_FAILURE() << "workload seed " << seed << ", cut at event " << cut << " of "
                                      << events_.size() << " (after transaction " << lo
                                      << (committing ? ", committing the next" : "") << "), " << disk.pending_names()
                                      << " name changes not durable, " << names << "% of them and " << keep
                                      << "% of the unsynced writes kept: " << verdict_name(v) << ": "
                                      << detail.substr(0, detail.find('\n'));
                    }
                }
            }
        }
        std::printf("option word %d, %s: %d images (%d torn writes), %d transactions refused:\n", GetParam(),
                    what.c_str(), images, torn, refused);
        for (const auto& [v, n] : counts) {
            std::printf("  %5d %s\n", n, verdict_name(v));
        }
        if (forced) {
            EXPECT_EQ(counts[verdict::sound], images) << "with option 16 every image must open sound";
            if (refused_dir_opens > 0) {
                EXPECT_GT(refused, 0) << "a directory that could not be opened refused no transaction";
            }
        }
    }

    std::vector<txn> txns_;
    std::vector<std::string> dumps_;
    std::map<std::string, std::vector<uint8_t>> start_;
    std::vector<event> events_;
    std::vector<size_t> commit_at_, ack_at_;
    int refused_ = 0;
};

TEST_P(Power, ImagesOfAPowerCut) {
    record();
    ASSERT_FALSE(events_.empty());
    const bool forced = (GetParam() & DB_OPT_FORCE_SYNC) != 0;
    size_t syncs = 0;
    for (const event& e : events_) {
        syncs += e.kind == event::sync ? 1 : 0;
    }
    if (forced) {
        EXPECT_GT(syncs, 0u) << "option 16 forces nothing";
    }

    // The moments: before each sync, at each d_trend call and return, at the
    // end, and a seeded sample of the others.
    std::mt19937 rng(GetParam() * 7919u + 17u);
    std::vector<size_t> cuts = {events_.size()};
    for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].kind == event::sync) {
            cuts.push_back(i);
        }
    }
    cuts.insert(cuts.end(), commit_at_.begin(), commit_at_.end());
    cuts.insert(cuts.end(), ack_at_.begin(), ack_at_.end());
    for (int i = 0; i < 150; ++i) {
        cuts.push_back(rng() % events_.size());
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::map<verdict, int> counts;
    std::map<verdict, std::string> first_of;
    int whole_failures = 0;
    int images = 0, torn = 0;
    disk_state disk(start_);
    size_t applied = 0;
    for (size_t cut : cuts) {
        while (applied < cut) {
            disk.apply(events_[applied++]);
        }
        // Acknowledged before the cut, and the transaction whose d_trend had begun.
        int acked = 0;
        while (acked < int(ack_at_.size()) && ack_at_[size_t(acked)] <= cut) {
            ++acked;
        }
        const bool committing = acked < int(commit_at_.size()) && commit_at_[size_t(acked)] < cut;
        const int lo = acked, hi = committing ? acked + 1 : acked;

        std::vector<std::pair<int, int>> shapes = {{0, 0}, {100, 0}};
        if (disk.pending() > 0) {
            shapes.insert(shapes.end(), {{50, 30}, {50, 30}, {80, 50}, {20, 50}});
        }
        for (const auto& [keep, tear] : shapes) {
            const auto files = disk.image(&rng, keep, tear, &torn);
            std::string detail;
            const verdict v = open_image(files, lo, hi, &detail);
            detail = detail.substr(0, detail.find('\n'));
            ++images;
            ++counts[v];
            // Every write kept whole is what a crash of the process leaves: sound
            // whatever the option word.
            if (keep == 100 && v != verdict::sound && ++whole_failures <= 5) {
                ADD_FAILURE() << "cut at event " << cut << " with every write kept: " << verdict_name(v) << ": "
                              << detail;
            }
            if (v != verdict::sound && first_of.count(v) == 0) {
                first_of[v] = "cut at event " + std::to_string(cut) + " of " + std::to_string(events_.size()) +
                              " (after transaction " + std::to_string(acked) +
                              (committing ? ", committing the next" : "") + "), " + std::to_string(keep) +
                              "% of the unsynced writes kept: " + detail;
            }
        }
    }

    std::printf("option word %d: %zu events (%zu syncs), %zu moments, %d images (%d torn writes):\n", GetParam(),
                events_.size(), syncs, cuts.size(), images, torn);
    for (const auto& [v, n] : counts) {
        std::printf("  %5d %s\n", n, verdict_name(v));
        if (v != verdict::sound) {
            std::printf("        first: %s\n", first_of[v].c_str());
        }
    }
    if (forced) {
        EXPECT_EQ(counts[verdict::sound], images) << "with option 16 every image must open sound";
        for (const auto& [v, text] : first_of) {
            ADD_FAILURE() << verdict_name(v) << ": " << text;
        }
    }
}

// Names durable only once their directory is synced: a power cut at every
// moment of a few seeded workloads, each image losing every name change not
// yet durable or keeping a part of them. With option 16 every image must be
// sound: a file that a commit point names (the log listed in the activity
// file) must be where the recovery looks for it.
TEST_P(Power, ImagesOfAPowerCutWithNamesDurableOnDirectorySync) {
    cut_names_durable_everywhere(0, "names durable on a directory sync");
}

// As above while the first directories cannot be opened (descriptors ran
// out): a step that cannot sync the directory that a commit relies on fails
// the transaction, which is acknowledged only when it runs again. With option
// 16 every image must be sound.
TEST_P(Power, ImagesOfAPowerCutWhileDirectoriesCannotBeOpened) {
    for (const int refused : {1, 2}) {
        SCOPED_TRACE(std::to_string(refused) + " directory opens refused");
        cut_names_durable_everywhere(refused, "the first " + std::to_string(refused) + " directory opens refused");
    }
}

// A power cut while the recovery at open replays a listed log: the
// recovery forces what it wrote before it unlists the log, whatever the option
// word, so every image opens to the committed content.
TEST_P(Power, ImagesOfAPowerCutDuringRecovery) {
    record();
    const int k = power_workload().rewrite_txn;
    // A process crash halfway through the copy of the rewriting transaction:
    // its log is listed, some of its pages are in the database files.
    size_t listed_at = 0, unlisted_at = 0;
    for (size_t i = commit_at_[size_t(k - 1)]; i < ack_at_[size_t(k - 1)]; ++i) {
        if (events_[i].kind == event::write && events_[i].path.find("recdb.taf") != std::string::npos) {
            (listed_at == 0 ? listed_at : unlisted_at) = i;
        }
    }
    ASSERT_GT(listed_at, 0u) << "the commit never listed its log";
    ASSERT_GT(unlisted_at, listed_at);
    disk_state crashed(start_);
    const size_t cut = (listed_at + 1 + unlisted_at) / 2;
    for (size_t i = 0; i < cut; ++i) {
        crashed.apply(events_[i]);
    }
    std::mt19937 rng(GetParam() * 31u + 7u);
    int torn = 0;
    const std::map<std::string, std::vector<uint8_t>> files = crashed.image(&rng, 100, 0, &torn);

    // The recovery's own record.
    std::vector<event> recovery;
    {
        dbe_mem_io mem;
        for (const auto& [path, bytes] : files) {
            mem.put(path, bytes);
        }
        dbe_io_install(&mem);
        ASSERT_EQ(d_open(kDbName, "o", nullptr), DB_OKAY);
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        recovery = mem.events();
        dbe_io_install(nullptr);
    }
    size_t writes = 0;
    for (const event& e : recovery) {
        writes += e.kind == event::write ? 1 : 0;
    }
    ASSERT_GT(writes, 1u) << "the open replayed nothing";

    std::map<verdict, int> counts;
    int images = 0, failures = 0;
    disk_state disk(files);
    for (size_t at = 0; at <= recovery.size(); ++at) {
        for (const auto& [keep, tear] : std::vector<std::pair<int, int>>{{0, 0}, {100, 0}, {50, 30}, {50, 30}}) {
            std::string detail;
            const verdict v = open_image(disk.image(&rng, keep, tear, &torn), k, k, &detail);
            ++images;
            ++counts[v];
            if (v != verdict::sound && ++failures <= 5) {
                ADD_FAILURE() << "cut at event " << at << " of the recovery's " << recovery.size() << ", " << keep
                              << "% of the unsynced writes kept: " << verdict_name(v) << ": "
                              << detail.substr(0, detail.find('\n'));
            }
        }
        if (at < recovery.size()) {
            disk.apply(recovery[at]);
        }
    }
    EXPECT_EQ(failures, 0) << "of " << images << " images";
    std::printf("option word %d: a recovery of %zu events (%zu writes), %d images, %d sound\n", GetParam(),
                recovery.size(), writes, images, counts[verdict::sound]);
}

INSTANTIATE_TEST_SUITE_P(OptionWords, Power,
                         ::testing::Values(DB_OPT_REUSE | DB_OPT_TXLOG,
                                           DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC),
                         [](const ::testing::TestParamInfo<int>& i) { return "Word" + std::to_string(i.param); });

}  // namespace
