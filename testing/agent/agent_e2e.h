// What the end-to-end tests of kesto_agent share: the names they use from the
// harness and the driver's, what the fake server's request log shows of the
// calls they count, and a small VOB. A test file takes them all with
// "using namespace orvel_testing::agent_e2e;".
#pragma once

#include "testing/agent/agent_harness.h"
#include "testing/pipe_client.h"

namespace orvel_testing::agent_e2e {

using orvel_testing::Agent_Harness;
using orvel_testing::Agent_Process;
using orvel_testing::child_of;
using orvel_testing::PipeClient;
using orvel_testing::run_agent;
using orvel_testing::status_of;
using tavod_harness::lines;
using tavod_harness::slurp;

// The request log's lines of a login, a logout, an update stream's call and
// a cleartext fetch.
inline constexpr char k_login[] = "call=Kesto_Torv::login_rpc";
inline constexpr char k_logout[] = " /kesto/logout ";
inline constexpr char k_fetch[] = "call=Kesto_Torv::syncfetch_rpc";
inline constexpr char k_cltxt[] = "GET /kesto/cltxt/";

// A directory with a file and a file at the root, which the default scope
// streams whole.
inline constexpr char k_streamed_vob[] =
    "vob /proj\n"
    "dir /proj src\n"
    "file /proj src/a.c int a;\\n\n"
    "file /proj top.c int top;\\n\n"
    "elemrules element * /main/LATEST\n"
    "scope Automatic /proj\n";

}  // namespace orvel_testing::agent_e2e
