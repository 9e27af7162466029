# The test files (without ".cpp") whose programs start threads, themselves or in
# a program they start: their tests are labelled "threads" and also run under
# ThreadSanitizer (scripts/test.sh --tsan). Under CTest every other test program
# fails a case that starts a thread, naming the file to add here.
set(ORVEL_THREADED_TESTS
  # platform: the per-thread last error and token, events and select woken from
  # another thread, named mutexes, device and pipe servers, concurrent registry
  # writers, the ids of threads, concurrent replacements of a file.
  winerror_test token_test event_test sockset_test filemap_test device_test
  namedpipe_test registry_test process_test filereplace_test
  # tools/tavod: the stand-in driver's server threads.
  tavod_test
  # tools/tavod: the scripted agent that answers the driver's channel.
  tavod_app_test
  # lib/ks: the thread library, the process framework and rt, shared areas,
  # per-thread texts and buffers, first use from many threads.
  tvthread_test pfm_test rt_test stg_test ks_tls_test ks_product_test
  server_id_nt_test clp_test date_test i18n_test imsg_err_test imsg_format_test
  imsg_print_test imsg_log_test imsg_trace_test msgcat_test pathname_test strutl_test
  strutl_cvt_test sysutl_test sysutl_names_test sysutl_proc_test imsg_prompt_test fileutl_test
  fileutl_crc_test fileutl_walk_test
  # lib/nt: shared memory and its mutex, per-thread identities, shared tables.
  shmem_test ntacct_test ntcreds_test ntfile_test ntident_test nttoken_test
  ntutil_test phash_test
  # lib/nt: the crash-dump worker starts as a daemon does, with its signal thread.
  ntdump_test
  # lib/rpc, lib/tbs: tables and buffers shared or kept per thread.
  compress_test xdr_ks_test tbs_status_test
  # lib/rpc: the server loop, its worker pool and thread primitives; clients
  # against servers and an rpcbind on threads of the test.
  rpc_thread_test svc_core_test svc_mt_test svc_dg_test svc_vc_test
  svc_tirpc_test svc_credutl_test svc_create_test clnt_test rpcb_test
  # lib/tbs: ACL checks for the callers of our RPC server.
  tbs_acl_rpc_test
  # lib/tavo, tools/drvquery: clients of the threaded driver, and at once.
  tbs_viewroot_test tavo_ioctl_test tavo_agent_test
  # lib/dbengine: the lock manager and its clients, the activity file's waits.
  dbe_lm_test dbe_lock_test dbe_taf_test
  # lib/kxadb: transactions from many threads, the state file's sync timer.
  kxa_db_trans_test kxa_db_named_test kxa_view_db_test
  # lib/ns: the agent's credentials and the name-space lock on many threads.
  ns_cache_thread_test
  # lib/qclient, testing/fake_server: the fake remote server answers from its
  # own threads; a large cleartext fetch syncs its file on a thread of its own.
  qclient_bounds_test qclient_cltxt_test qclient_cltxt_writeback_test qclient_configspec_test qclient_login_test
  qclient_metadata_test qclient_optional_calls_test qclient_request_test qclient_secrets_test
  qclient_session_test qclient_tls_test qclient_transport_test
  qclient_update_test fake_server_test
  # lib/xml: parsers and builders on many threads.
  tv_xml_thread_test
  # agent: the thread manager, client pipes and request handlers, concurrent
  # log and trace lines, the driver command object against the driver, the
  # view's tag read while another thread ends the view.
  kxagent_thread_mgr_test kxagent_conn_handler_test kxagent_request_handler_test
  kxagent_server_test kxagent_config_test kxagent_log_test kxagent_trace_test
  kxagent_util_test kxagent_tavo_cmd_test kxagent_view_test
  # lib/ns: driver threads on the view's channel against the stand-in driver.
  ns_tavo_request_handler_test
  # lib/ns: askers of one piece of work on many threads, the thread manager's
  # pool running background requests, fetches from the fake remote server.
  ns_scoreboard_test
  # agent: client requests read from the pipes, run by the pool and answered
  # at shutdown by the drain.
  kxagent_cmapi_pipe_test
  # agent: the fake remote server's threads and the driver's channel.
  kxagent_mountvob_test
  # lib/ns: the metadata layer's directory reads on many threads, the pool
  # running background reads, against the fake remote server.
  ns_metadata_test
  # lib/ns: driver requests on concurrent threads, cleartext fetched from the
  # fake remote server.
  ns_tavo_dir_ops_test
  # lib/ns: versions adopted into the cleartext cache on many threads at once.
  ns_cleartext_test
  # lib/ns: tavod walks a path live over the channel the driver threads serve.
  ns_tavo_xstat_test
  # lib/ns: tavoctl stats, lists, reads and writes files through tavod and the
  # driver threads, cleartext fetched from the fake remote server.
  ns_tavo_app_test
  # lib/ns: renames of hijacked files told to the stand-in driver.
  ns_rpc_hijack_test
  # platform, agent: the hidden window pumped on its own thread; kesto_agent,
  # tavod and the fake remote server run end to end as child processes.
  hidden_window_test kesto_agent_e2e_test kxagent_view_ops_test
  # agent: checkouts, checkins, hijacks and name-space changes sent to
  # kesto_agent as a child process, with tavod and the fake remote server.
  kesto_agent_checkout_e2e_test
  # agent: updates, queries, config specs and a restore end to end.
  kesto_agent_update_e2e_test
  # testing/e2e: the whole system's roads, and a server that stalls during an
  # update, kesto_agent, tavod and the fake remote server as child processes.
  system_roads_test system_stalls_test
  # agent: config-spec changes and restores against the fake remote server,
  # the driver and the pool's background reads.
  kxagent_set_config_spec_test kxagent_restore_test
  # agent: the server's bad names given to every door, with the pool's
  # background reads and updates on the update thread.
  kxagent_server_names_test
  # agent: the clients' bad names given to every door of a request and of the
  # files read back at start, with the pool's background reads.
  kxagent_client_names_test
  # agent: every field of the files read back at start given every value
  # through its door, against the fake remote server and the driver.
  kxagent_record_files_test
  # agent: the server refusing or failing each call of every request that
  # stores something, with the pool's background reads and the update thread.
  kxagent_server_faults_test
  # agent: updates of a live view on the update thread, the pool fetching
  # their cleartext from the fake remote server.
  kxagent_update_live_test
  # agent: an update's background fetches waited for on another thread.
  kxagent_update_test
  # agent: name-space changes told by clients, on a view the driver threads
  # serve to the stand-in driver, with the fake remote server.
  kxagent_element_ops_live_test
  # agent: the query operations against a live view (tavod and the driver
  # threads).
  kxagent_query_ops_test
  # agent: reads of the view database failing one at a time, cleartext fetched
  # from the fake remote server.
  kxagent_read_fault_test
  # agent: checkouts and hijacks write files through tavod and the driver
  # threads, cleartext fetched from the fake remote server.
  kxagent_checkout_ops_test kxagent_hijack_ops_test
  # agent: Disconnect and Connect while the stand-in driver lists the view
  # through the driver threads.
  kxagent_view_ops_live_test
  # testing/e2e: a view's life end to end (ended and started again, offline,
  # disconnected, its agent killed during an update) with kesto_agent, tavod
  # and the fake remote server as child processes.
  system_lifecycle_test
  # testing/e2e: hostile clients on many threads and a scripted fake remote
  # server against kesto_agent and tavod as child processes.
  system_hostile_test
  # testing/e2e: a client flooding the agent's pipes from a sending and a
  # reading thread while another client asks.
  system_clients_test
  # testing/e2e: readers listing and stat-ing through the driver on many
  # threads while whole-view updates run.
  system_readers_test
  # testing/e2e: readers on threads while updates that broke and updates
  # after them run.
  system_forgets_test
)
