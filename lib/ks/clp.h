// Command-line handles: argument vectors, flag parsing, the per-thread command
// stack and the command-history log.
#pragma once

// Records the command (name and arguments) in the command-history log when
// the log is wanted; failures are silent.
void clp_log_cl_args(const char* name, int argc, char** argv);
