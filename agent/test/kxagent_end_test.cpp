// The end of the agent after a write of its view database did not reach the
// disk, when it comes before the start has made the thread manager: the
// fact is kept, and the manager, once made, is already shutting down.
#include <gtest/gtest.h>

#include "agent/kxagent_startup.h"
#include "lib/agentcore/kxagent_thread_mgr.h"

namespace {

TEST(EndAfterLostWrites, AWriteLostBeforeTheThreadManagerExistsEndsItOnceMade) {
    ASSERT_EQ(nullptr, KXAgent_Thread_Manager_Base::peek_instance());
    kxa_end_after_lost_writes();
    EXPECT_EQ(TBS_ST_VIEWDB_NEEDS_RECOVERY, kxa_lost_writes_status());
    EXPECT_TRUE(KXAgent_Thread_Manager_Base::get_instance()->should_exit());
}

}  // namespace
