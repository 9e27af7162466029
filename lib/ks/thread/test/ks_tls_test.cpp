// The per-thread result block: one per thread, made on first use, freed with
// everything its modules hung on it when the thread ends.
#include "lib/ks/thread/ks_tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/msg/imsg.h"

namespace {

// Areas in the registry of areas, counted from a dump.
int count_areas() {
    struct Sink {
        std::mutex mu;
        std::string text;
        static void append(void* user, const char* t) {
            auto* s = static_cast<Sink*>(user);
            std::lock_guard<std::mutex> g(s->mu);
            s->text += t;
        }
    } sink;
    imsg_output_proc_t saved[IMSG_KIND_COUNT];
    void* saved_user = nullptr;
    imsg_get_redirect_procs(IMSG_KIND_COUNT, saved, &saved_user);
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    for (auto& p : procs) p = &Sink::append;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, &sink);
    stg_dump();
    imsg_set_redirect_procs(saved, IMSG_KIND_COUNT, saved_user);
    int n = 0;
    for (size_t pos = 0; (pos = sink.text.find("(stg) area ", pos)) != std::string::npos; ++pos) ++n;
    return n;
}

// Fills every kind of field a module may use: owned copies and buffers
// carved from the block's area.
void use_every_field(ks_tls_block* b) {
    b->imsg_catalog_text = stg_strdup("catalog text");
    b->imsg_app_name = stg_strdup("app");
    b->date_token_date_time = stg_strdup("t1");
    b->date_token_date = stg_strdup("t2");
    b->date_token_date_time_pname = stg_strdup("t3");
    b->date_token_utc = stg_strdup("t4");
    b->date_token_short_date_time = stg_strdup("t5");
    b->fileutl_sd = stg_malloc(100);
    b->fileutl_sd_size = 100;
    b->sysutl_full_name_login = stg_strdup("login");
    b->sysutl_full_name = stg_strdup("Full Name");
    b->sysutl_group_name = stg_strdup("group");
    b->sysutl_login_name = stg_strdup("login");
    b->date_long_date_time = static_cast<char*>(stg_alloc(b->area, 128));
    b->strutl_flags_str = static_cast<char*>(stg_alloc(b->area, 1024));
    std::strcpy(b->imsg_prefix, "prefix");
}

// The first use is once per process: the checks run in a fresh one, which
// reports a failed expectation on its standard error.
void first_use_checks() {
    EXPECT_EQ(ks_tls_in_use(), 0);
    std::thread idle([] {});  // a thread that never asks gets no block
    idle.join();
    EXPECT_EQ(ks_tls_in_use(), 0);

    ks_tls_block* b = ks_tls_get();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ks_tls_in_use(), 1);
    EXPECT_EQ(ks_tls_get(), b);
    EXPECT_NE(b->area, STG_AREA_NULL);
    EXPECT_EQ(b->imsg_catalog_text, nullptr);
    EXPECT_EQ(b->imsg_app_name, nullptr);
    EXPECT_EQ(b->imsg_prefix[0], '\0');
    EXPECT_EQ(b->imsg_type_prefix[sizeof b->imsg_type_prefix - 1], '\0');
    EXPECT_EQ(b->clp_cmd_stack[4], 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(ks_tls_block), 0u);
    // Buffers from the block's area are zeroed too.
    auto* buf = static_cast<unsigned char*>(stg_alloc(b->area, 256));
    ASSERT_NE(buf, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(buf[i], 0) << i;
}

TEST(KsTls, MadeOnFirstUseZeroedAndStable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            first_use_checks();
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KsTls, TwoThreadsGetTheirOwnBlocks) {
    std::atomic<int> ready{0};
    ks_tls_block* blocks[2] = {};
    std::string texts[2];
    auto body = [&](int i) {
        ks_tls_block* b = ks_tls_get();
        blocks[i] = b;
        std::snprintf(b->imsg_prefix, sizeof b->imsg_prefix, "thread %d", i);
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();  // both blocks alive at once
        EXPECT_EQ(ks_tls_get(), b);
        texts[i] = b->imsg_prefix;
    };
    std::thread t0(body, 0), t1(body, 1);
    t0.join();
    t1.join();
    EXPECT_NE(blocks[0], blocks[1]);
    EXPECT_EQ(texts[0], "thread 0");
    EXPECT_EQ(texts[1], "thread 1");
}

TEST(KsTls, ManyShortThreadsLeakNothing) {
    // Whatever the threads hang on their blocks goes with them: the areas
    // leave the registry here, and the leak checker sees the owned copies.
    ks_tls_get();
    int before = count_areas();
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 20; ++i) threads.emplace_back([] { use_every_field(ks_tls_get()); });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(count_areas(), before);
}

int g_cleanup_calls = 0;
std::vector<int> g_cleanup_order;

TEST(KsTls, RegisteredCleanupsRunInOrder) {
    ks_tls_set_cleanup(KS_TLS_CLEANUP_SYSUTL, [](ks_tls_block* b) {
        g_cleanup_order.push_back(KS_TLS_CLEANUP_SYSUTL);
        stg_free(b->sysutl_login_name);
        b->sysutl_login_name = nullptr;
        ++g_cleanup_calls;
    });
    ks_tls_set_cleanup(KS_TLS_CLEANUP_DATE, [](ks_tls_block* b) {
        g_cleanup_order.push_back(KS_TLS_CLEANUP_DATE);
        stg_free(b->date_token_utc);
        b->date_token_utc = nullptr;
    });
    ks_tls_set_cleanup(99, nullptr);  // out of range: ignored
    std::thread t([] {
        ks_tls_block* b = ks_tls_get();
        b->sysutl_login_name = stg_strdup("someone");
        b->date_token_utc = stg_strdup("utc");
    });
    t.join();
    EXPECT_EQ(g_cleanup_calls, 1);
    EXPECT_EQ(g_cleanup_order, (std::vector<int>{KS_TLS_CLEANUP_DATE, KS_TLS_CLEANUP_SYSUTL}));
    ks_tls_set_cleanup(KS_TLS_CLEANUP_SYSUTL, nullptr);
    ks_tls_set_cleanup(KS_TLS_CLEANUP_DATE, nullptr);
}

TEST(KsTls, DestroyIgnoresNull) { ks_tls_destroy(nullptr); }

TEST(KsTls, CleanupThatTracesDoesNotMakeANewBlock) {
    // A clean-up may print; the print path asks for the thread's block,
    // which must still be the one being destroyed.
    ks_tls_set_cleanup(KS_TLS_CLEANUP_IMSG_APP, [](ks_tls_block* b) {
        EXPECT_EQ(ks_tls_get(), b);
        stg_free(b->imsg_app_name);
        b->imsg_app_name = nullptr;
    });
    ks_tls_get();
    int before = count_areas();
    std::thread t([] { ks_tls_get()->imsg_app_name = stg_strdup("x"); });
    t.join();
    EXPECT_EQ(count_areas(), before);
    ks_tls_set_cleanup(KS_TLS_CLEANUP_IMSG_APP, nullptr);
}

}  // namespace
