// What many threads share: the agent's credentials, fetched once, and
// ns_lock around the resizing and the statistics.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/ns/cache/ns_acl.h"
#include "lib/ns/cache/ns_obj.h"

namespace {

// Compares addresses, not contents: all eight threads must be given the same credentials object.
// Each thread writes its own slot of a vector sized beforehand, so the slots need no lock, and
// they are read only after the joins.
TEST(NsThreads, EveryThreadGetsTheSameCredentials) {
    credutl_sid_credentials_t expected{};
    ASSERT_EQ(credutl_get_sid_credentials(&expected), 0);
    std::vector<const credutl_sid_credentials_t*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = kxagent_my_creds(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const credutl_sid_credentials_t* creds : seen) {
        ASSERT_EQ(creds, seen[0]);
    }
    EXPECT_TRUE(credutl_sid_eq(&seen[0]->user, &expected.user));
    EXPECT_TRUE(credutl_sid_eq(&seen[0]->group, &expected.group));
}

// Four threads resize and read statistics at once, 200 rounds each. The sizes run from the minimum
// to 4096 * (3 + 199) = 827392 above it, and each read must return the full set of statistics
// whatever size another thread has just set.
TEST(NsThreads, ResizingAndStatisticsTakeTheLock) {
    ASSERT_EQ(cache_init(), 0);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < 4; ++i) {
        threads.emplace_back([i] {
            for (uint32_t n = 0; n < 200; ++n) {
                EXPECT_EQ(ns_cache_set_size(NS_CACHE_MIN_SIZE + 4096 * (i + n), 0), 0);
                std::vector<ns_cache_stat_t> pairs;
                EXPECT_EQ(ns_cache_get_stats(&pairs), 0);
                EXPECT_EQ(pairs.size(), size_t(VIEW_STATS_TYPE_COUNT));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace
