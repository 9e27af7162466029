# The longest test programs: CTest runs their cases one by one as well, so that
# they spread over the cores instead of keeping one busy to the end of the run.
set(ORVEL_SPLIT_TESTS
  # lib/dbengine: a failure at every write, sync and recovery step.
  dbe_fault_test dbe_crash_test dbe_sync_failure_test dbe_power_test
  # testing/e2e: stories that start the agent, the driver and the server.
  system_lifecycle_test system_hostile_test system_forgets_test system_lost_writes_test
  # agent: the server refusing each call of each request, a request a case.
  kxagent_server_faults_test
)
