// The dump tool's option parser, in the BSD manner: options end at the first
// operand (no permutation of the arguments), at a lone "-", or after "--";
// errors are worded "%s: illegal option -- %c" and "%s: option requires an
// argument -- %c", with the program name after its last "/".
//
// Its state is the process's, as the C library's parser keeps it; a caller
// that parses a second vector sets optind back to 1 and optreset to 1 first.
#pragma once

namespace dump_opt {

extern int optind;    // the next argument to examine; starts at 1
extern int opterr;    // 0: no message on standard error
extern int optopt;    // the option character of the last error
extern char* optarg;  // the argument of the last option that takes one
extern int optreset;  // 1: forget the option group being read

// The next option character of argv; -1 when the options end; '?' for an
// unknown option or a missing option argument. A character followed by ':'
// in options takes an argument, in the same argument or the next one.
int getopt(int argc, char* const argv[], const char* options);

}  // namespace dump_opt
