// Product directories, behaviour switches from the environment, and the
// start-up of the base libraries that every program runs first.
//
// Directory builders write a NUL-terminated path into the caller's buffer of
// KS_PATH_BUF_SIZE bytes and return that buffer. The product home and the
// host-data directory are read once per process and kept (threads that ask
// at the same time all get the first value); a registry change during the
// life of a process is not seen. No lock is held while they are read.
#pragma once

#include <cstddef>

enum { KS_PATH_BUF_SIZE = 1024 };

// Product home: the registry's `ProductHome`, else the parent of the running
// program's directory; then "/name" and "/name2" when given.
char* ks_product_dir(char* buf, const char* name, const char* name2 = nullptr);
// Product home + "/bin", then "/name" when given.
char* ks_product_tool_dir(char* buf, const char* name);
// As ks_product_tool_dir; a path that is not a plain name (it holds blanks,
// for instance) is put between double quotes.
char* ks_product_tool_dir_quoted(char* buf, const char* name);
// Host-data directory (`HostData`, else the product home, followed by
// "/var"), then "/name1" and "/name2" when given. When the directory does not
// exist the process prints why and exits with status 2: it never returns then.
char* ks_hostdata_dir(char* buf, const char* name1, const char* name2);
// ks_hostdata_dir(buf, "config", name).
char* ks_host_config_dir(char* buf, const char* name);
// The monitoring product's directory then "/name"; null (buffer untouched)
// when that product is not installed.
char* ks_qel_product_dir(char* buf, const char* name);

// Environment switches "ORVEL_<suffix>", each read once per process: on when
// set to a non-empty value that does not begin with a digit or whose number
// is non-zero (ks_no_bold: also when set but empty). A setter writes "1" or
// removes the variable for child processes; it does not change the answer of
// a getter already called. Setters: 0, or 1 on failure.
int ks_force_gui();
int ks_set_force_gui(int on);
int ks_web_gui();
int ks_set_web_gui(int on);
int ks_cte_dynamic();
int ks_set_cte_dynamic(int on);
int ks_web_torvprompt();
int ks_set_web_torvprompt(int on);
int ks_no_bold();

// 1 when the `Connected` parameter cannot be read or is 1, else 0.
int ks_connected();
// Writes 1 (flag non-zero) or 0 to `Connected`; the registry status (0 success).
long ks_set_connected(int flag);
// Switches long-path support off for the rest of the process.
void ks_disable_long_path();

// Start-up of the base libraries; call first, before any thread exists. Starts
// the signal thread (SIGINT, SIGTERM, SIGHUP and SIGQUIT are taken there;
// SIGPIPE is ignored), the thread library, records the file-creation mask,
// starts the account caches and the process framework, switches to the user's
// locale, checks the product group and makes the caller the main thread.
// 1 when this call did it, 0 when it had been done before.
int ks_system_init();

// {function, user datum}: ks_invoke_callback calls function(second, datum,
// first) and returns its result; with a null record or function it calls
// nothing and returns the record pointer.
typedef void* (*ks_callback_fn_t)(void* second, void* datum, void* first);
struct ks_callback_t {
    ks_callback_fn_t function;
    void* datum;
};
void* ks_invoke_callback(ks_callback_t* record, void* first, void* second);
