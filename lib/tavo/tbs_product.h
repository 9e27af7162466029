// The product as the repository-type library sees it: its directories, name
// and version, installed components and test fixes, the internal-error and
// access-failure logs, and the version lines of this library and of the
// view-protocol XDR library.
//
// Directory functions write into a caller buffer of KS_PATH_BUF_SIZE (1024)
// bytes and return it; a leaf, when given, is appended after "/". Home is the
// product's installation directory, host data its host-data directory
// (lib/ks/sys/ks_product.h; a missing host-data directory ends the process with
// status 2).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "lib/ks/thread/imsg_table.h"
#include "lib/tbs/tbs_status.h"

char* tbs_product_dir(char* buf, const char* name, const char* name2 = nullptr);  // home[/a[/b]]
// Below the monitoring product's directory; null (buffer untouched) when
// that product is not installed.
char* tbs_qel_product_dir(char* buf, const char* leaf);
char* tbs_product_host_priv_dir(char* buf, const char* leaf);    // host data
char* tbs_product_script_dir(char* buf, const char* leaf);       // home/bin
char* tbs_product_tool_dir(char* buf, const char* leaf);         // home/bin
char* tbs_product_server_dir(char* buf, const char* leaf);       // home/bin
char* tbs_product_etc_dir(char* buf, const char* leaf);          // home/etc
char* tbs_product_utils_dir(char* buf, const char* leaf);        // home/etc/utils
char* tbs_product_library_dir(char* buf, const char* leaf);      // home/lib
char* tbs_product_config_dir(char* buf, const char* leaf);       // home/config
char* tbs_product_ui_config_dir(char* buf, const char* leaf);    // home/config/ui
char* tbs_product_ui_uid_dir(char* buf, const char* leaf);       // home/lib/X11/uid
char* tbs_product_mgrs_dir(char* buf, const char* leaf);         // home/lib/mgrs
char* tbs_product_common_dir(char* buf, const char* leaf);       // parent of home (else ".")/common
char* tbs_product_rgy_dir(char* buf, const char* leaf);          // host data/rgy
char* tbs_product_log_dir(char* buf, const char* leaf);          // host data/log
char* tbs_product_cache_dir(char* buf, const char* leaf);        // host data/cache
char* tbs_product_host_config_dir(char* buf, const char* leaf);  // host data/config
// As the unquoted forms, in double quotes when the path is not a plain name.
char* tbs_product_tool_dir_quoted(char* buf, const char* leaf);
char* tbs_product_server_dir_quoted(char* buf, const char* leaf);
// host data/log/error_log.
char* tbs_product_logfile_pn(char* buf);

const char* tbs_product_name();     // "Torvane"
const char* tbs_product_version();  // "8.0.1.8"

// 1 when the current user's "ViewInterop" is nonzero; 0 when it is 0 or
// cannot be read.
int tbs_product_view_interop();
// Writes 1 (value nonzero) or 0; the registry status.
long tbs_product_set_view_interop(int value);

// Components by bit, and the programs each needs in home/bin:
//   0x1 "orvel_base_server"; 0x2, 0x4, 0x8, 0x10 that and "orvel_vob_server",
//   "orvel_view_server", "orvel_lock_server", "orvel_export_server" in turn;
//   0x20 the base server and those four; 0x40 no file, but a control device
//   of the driver opens; 0x80 "orvel_cred_server"; 0x200 "orvel_web_server";
//   0x100 the tool "orvel_cmd"; 0x400 the tool "orvel_admin"; 0x800, 0x1000
//   no file.
// The subset of bits whose component is installed: its programs exist and the
// "InstallConfiguration" value allows it (an unreadable value allows all).
uint32_t tbs_product_comp_test(uint32_t bits);
// Prints "Testfixes detected:" and the entries of home/doc/testfix, if any.
void tbs_product_list_hotfixes();
// Prints PLOMAR6/gminfo.txt below the monitoring product's directory, if any.
void tbs_product_list_monitor();

// Prints that an internal error was logged, then, with the message layer's
// output sent to the event log (imsg_start_log), "Internal Error detected in
// <file> line <line>" and the caller's message (table, index, arguments),
// raises deferred. A non-null log_stream receives the log's stream and the
// caller ends the log (imsg_end_log); otherwise it is ended here. Where an
// output procedure is installed, it receives both texts instead.
void tbs_log_int_error(const char* subsys, const imsg_msg_table_t* table, int index, const char* file, int line,
                       FILE** log_stream, ...);
// Writes the caller's message to the event log (category "access") as an
// error.
void tbs_log_access_failure(const char* subsys, const imsg_msg_table_t* table, int index, ...);

// Version lines "%-*s %s (%s)\n", width 33: this library ("vuvuzovirid") and
// the view-protocol XDR library ("libkestoxdr"). Buffers of 80 bytes hold them.
void tbs_version_banner();
void tbs_version_string(char* buf);
void kesto_xdr_version_banner();
void kesto_xdr_version_string(char* buf);
