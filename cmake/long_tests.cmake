# The programs (or, split, the cases) that take longest in one of the three
# configurations: CTest starts them first, so that no long one begins while
# the rest of the run is nearly done and keeps one core busy to its end.
set(ORVEL_LONG_TESTS
  # lib/dbengine: the sync-failure sweep, the power-cut images, the differential run.
  dbe_sync_failure_test dbe_power_test dbe_diff_test
  # lib/kxadb: the starts after every step of a start, a repair and a removal cut short; every
  # text of the dump loaded and dumped again; a repair failing at each step.
  kxa_db_cut_short_test kxa_db_record_files_test kxa_db_repair_fault_test
  # lib/ks, lib/nt, platform, lib/rpc, lib/xml: threads, the process framework,
  # dumps, the registry's writers, the RPC servers, the parser's large documents.
  tvthread_test pfm_test ntdump_test registry_test svc_vc_test svc_tirpc_test tv_xml_parser_test
  # lib/tavo, lib/qclient, lib/agentcore: the driver calls and the remote client on loopback.
  tavo_ioctl_test qclient_transport_test qclient_update_test qclient_metadata_test qclient_cltxt_test
  qclient_bounds_test
  kxagent_view_test kxagent_request_handler_test
  # agent, tools, testing: programs started as a client or the driver would.
  kesto_agent_update_e2e_test kesto_agent_e2e_test kesto_agent_checkout_e2e_test kxagent_mountvob_test
  kxagent_restore_test kxagent_set_config_spec_test kxagent_server_faults_test kxagent_client_names_test
  tavod_test tavod_app_test tavo_agent_test
  fake_server_test system_clients_test system_readers_test system_stalls_test system_roads_test
  system_forgets_test system_hostile_test system_lifecycle_test system_lost_writes_test
)
