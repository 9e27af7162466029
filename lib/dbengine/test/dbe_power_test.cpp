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
#include "lib/dbengine/test/dbe_power_util.h"
#include "lib/dbengine/test/dbe_test_util.h"
#include "lib/dbengine/test/dbe_workload_util.h"
#include "lib/dbengine/testing/dbe_power_cut.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace {

using namespace dbe_workload;
using namespace dbe_power;
using event = dbe_mem_io::event;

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
    void record(const config& workload = dbe_power::workload(), int refused_dir_opens = 0) {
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

    // Opens an image (or recalls what its first open found).
    verdict open_image(const files& image, int lo, int hi, std::string* detail) {
        return judge().judge(image, GetParam(), dumps_, lo, hi, detail);
    }

    // One judge for the program: the cases meet many of the same images.
    static image_judge& judge() {
        static image_judge j;
        return j;
    }

    // A power cut at every moment of three seeded workloads, run with the
    // first refused_dir_opens directory opens failing; names are durable on
    // a directory sync. With option 16 every image must be sound, and a
    // refused directory must have refused a transaction.
    void cut_names_durable_everywhere(int refused_dir_opens, const std::string& what) {
        const bool forced = (GetParam() & DB_OPT_FORCE_SYNC) != 0;
        const long opened = judge().opened();
        int images = 0, torn = 0, failures = 0, refused = 0;
        std::map<verdict, int> counts;
        for (const unsigned seed : {43u, 1009u, 50021u}) {
            config workload = dbe_power::workload();
            workload.seed = seed;
            record(workload, refused_dir_opens);
            if (HasFatalFailure()) {
                return;
            }
            refused += refused_;
            ASSERT_FALSE(events_.empty());
            std::mt19937 rng(seed * 7919u + unsigned(GetParam()));
            dbe_power_cut disk(start_, true);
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
        std::printf("option word %d, %s: %d images (%d torn writes; %ld new ones opened), %d transactions refused:\n",
                    GetParam(), what.c_str(), images, torn, judge().opened() - opened, refused);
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
    files start_;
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

    const long opened = judge().opened();
    std::map<verdict, int> counts;
    std::map<verdict, std::string> first_of;
    int whole_failures = 0;
    int images = 0, torn = 0;
    dbe_power_cut disk(start_);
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
            const files image = disk.image(&rng, keep, tear, &torn);
            std::string detail;
            const verdict v = open_image(image, lo, hi, &detail);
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

    std::printf(
        "option word %d: %zu events (%zu syncs), %zu moments, %d images (%d torn writes; %ld new ones opened):\n",
        GetParam(), events_.size(), syncs, cuts.size(), images, torn, judge().opened() - opened);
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
    const int k = dbe_power::workload().rewrite_txn;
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
    dbe_power_cut crashed(start_);
    const size_t cut = (listed_at + 1 + unlisted_at) / 2;
    for (size_t i = 0; i < cut; ++i) {
        crashed.apply(events_[i]);
    }
    std::mt19937 rng(GetParam() * 31u + 7u);
    int torn = 0;
    const files image = crashed.image(&rng, 100, 0, &torn);

    // The recovery's own record.
    std::vector<event> recovery;
    {
        dbe_mem_io mem;
        for (const auto& [path, bytes] : image) {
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
    dbe_power_cut disk(image);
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
