/*
 * Opens images of database files in memory and rates what the engine makes of them. The costly
 * part, open, check and dump, runs once per key hashed from the image and the option word, and its
 * result stays in seen_. The comparison with the models runs on each call, so one cached image can
 * get different verdicts for different ranges.
 */
#include "lib/dbengine/test/dbe_power_util.h"

#include <functional>
#include <string_view>

#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbengine.h"
#include "lib/dbengine/testing/dbe_test_io.h"

namespace dbe_power {

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
}

// The map iterates in path order, so equal images give equal keys whatever order they were filled
// in.
uint64_t key_of(const files& image, int option_word) {
    std::hash<std::string_view> hash;
    uint64_t h = mix(0, uint64_t(option_word));
    for (const auto& [path, bytes] : image) {
        h = mix(h, hash(path));
        h = mix(h, bytes.size());
        h = mix(h, hash(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    return h;
}

}  // namespace

dbe_workload::config workload() {
    dbe_workload::config c;
    c.seed = 43;
    c.transactions = 6;
    c.min_ops = 2;
    c.max_ops = 5;
    c.big_txn = 2;
    c.big_ops = 30;
    c.rewrite_txn = 4;
    return c;
}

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

verdict image_judge::judge(const files& image, int option_word, const std::vector<std::string>& dumps, int lo, int hi,
                           std::string* detail) {
    ++judged_;
    const uint64_t key = key_of(image, option_word);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
        found f;
        dbe_mem_io mem;
        for (const auto& [path, bytes] : image) {
            mem.put(path, bytes);
        }
        // The in-memory files are local to this block, so the former io must be back in place
        // before they go.
        dbe_io* was = dbe_io_install(&mem);
        // Clearing these options first keeps those set for an earlier image from leaking into this
        // one.
        d_off_opt(DB_OPT_REUSE | DB_OPT_TXLOG | DB_OPT_FORCE_SYNC, nullptr);
        d_on_opt(option_word, nullptr);
        f.open_rc = d_open(dbe_workload::kDbName, "o", nullptr);
        if (f.open_rc == DB_OKAY) {
            f.problems = dbe_workload::check_db();
            dbe_workload::dump_db(&f.content);
            d_close(nullptr);
        }
        dbe_io_install(was);
        it = seen_.emplace(key, std::move(f)).first;
    }
    const found& f = it->second;
    if (f.open_rc != DB_OKAY) {
        *detail = "d_open gave " + std::to_string(f.open_rc);
        return verdict::open_failed;
    }
    const int got = dbe_workload::match(dumps, f.content, lo, hi);
    if (!f.problems.empty()) {
        *detail = f.problems;
        return verdict::damaged;
    }
    if (got < 0) {
        *detail = dbe_workload::first_difference(dumps[size_t(hi)], f.content);
        return verdict::foreign_content;
    }
    if (got < lo || got > hi) {
        *detail = "model " + std::to_string(got) + ", wanted " + std::to_string(lo) + ".." + std::to_string(hi);
        // With lo 3 and hi 4, model 2 means an acknowledged transaction is gone, while model 5 is
        // content nobody should see yet.
        return got < lo ? verdict::lost_acknowledged : verdict::foreign_content;
    }
    return verdict::sound;
}

}  // namespace dbe_power
