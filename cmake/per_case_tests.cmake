# The test files (without ".cpp") whose cases each need a process of their own:
# they test what happens once per process (first use, catalogs and tables
# loaded once, identities and settings read once, start-up and shutdown of the
# process framework), so a case must not see what an earlier one left. CTest
# runs each of their cases alone; every other test program runs whole, once,
# which spares a sanitized process start and leak scan per case. Run whole by
# hand, these programs run each case in a process of their own too
# (testing/test_main.cpp).
set(ORVEL_PER_CASE_TESTS
  # platform-facing identities, registry, shared memory and events (lib/nt).
  ntacct_test ntcreds_test ntfile_test ntident_test ntlookup_test ntpriv_test ntregy_test
  ntsysutl_event_test ntsysutl_test nttoken_test ntx_test phash_test shmem_test
  # lib/ks: the thread library and process framework, messages and catalogs,
  # dates, product directories, system names, files and command lines.
  tvthread_test rt_test date_test imsg_err_test imsg_format_test imsg_list_test imsg_log_test
  imsg_print_test imsg_prompt_test imsg_trace_test msgcat_test ks_product_test clp_test
  fileutl_test fileutl_host_test fileutl_resolve_test sysutl_test sysutl_names_test
  sysutl_proc_test
  # lib/rpc: the server runtime's process-wide tables.
  svc_core_test svc_create_test svc_dg_test svc_mt_test
  # lib/tbs and lib/tavo: status texts and product settings.
  tbs_status_test tbs_product_test tbs_viewroot_test
  # lib/dbengine: process-wide options, dictionaries and locks.
  dbe_check_test dbe_dict_test dbe_lock_test dbe_options_test dbe_trans_test dio_test
  # lib/agentcore: configuration, log, trace, server settings and threads of the agent.
  kxagent_config_test kxagent_conn_handler_test kxagent_log_test kxagent_request_handler_test
  kxagent_server_test kxagent_tavo_cmd_test kxagent_thread_mgr_test kxagent_trace_test
  kxagent_util_test
  # lib/qclient: the session's login state.
  qclient_login_test
  # lib/kxadb: the product home, read once, where the reload finds its tool.
  kxa_db_reload_test kxa_db_power_test kxa_db_cut_short_test
  # lib/ns: the one driver request handler of the process and its threads.
  ns_tavo_request_handler_test
  # agent: the thread manager's pool size, read once, for client requests.
  kxagent_cmapi_pipe_test
  # agent: updates of a live view on the update thread, the pool fetching
  # their cleartext from the fake remote server.
  kxagent_update_live_test
  # agent: name-space changes on a live view, whose thread manager and driver
  # threads start once per process.
  kxagent_element_ops_live_test
  # testing: the main that runs such cases each in a process of its own.
  each_case_alone_test
  # agent: the thread manager of a live view, which starts once per process.
  kxagent_checkout_ops_test kxagent_hijack_ops_test kxagent_view_ops_live_test
  # agent: the end of the agent, which makes the thread manager once per process.
  kxagent_end_test
)
