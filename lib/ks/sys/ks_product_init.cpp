// The start-up of the base libraries that every program runs first.
#include <atomic>
#include <clocale>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntacct.h"

namespace {
// Set and read inside the thread library's critical section.
std::atomic<bool> g_system_inited{false};
}  // namespace

int ks_system_init() {
    // Before any thread exists, so that every thread inherits the blocked
    // termination signals and only the signal thread takes them.
    pfm_signal_thread_start();
    tvthread_init();

    int result = 0;
    tvthread_enter_critical_section();
    sysutl_record_umask();
    if (!g_system_inited.load(std::memory_order_acquire)) {
        nt_init_account_caches();
        pfm_init();
        const char* locale = setlocale(LC_ALL, nullptr);
        if (locale != nullptr && strcmp(locale, "C") == 0) setlocale(LC_ALL, "");
        if (nt_get_product_group_sid() == nullptr)
            imsg_print(IMSG_KIND_WARNING, _ks_ks_msg_table_adr(), 31, nt_get_product_group_name());
        sysutl_get_max_fds();
        g_system_inited.store(true, std::memory_order_release);
        result = 1;
    }
    tvthread_leave_critical_section();
    if (tvthread_try_attach_lib() != 0) pfm_assert_fail("tvthread_try_attach_lib() == 0", __FILE__, __LINE__);
    return result;
}
