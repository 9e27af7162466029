/*
 * Returns one option character per call and keeps its position between calls in optind and place.
 * While a group such as -abc is being read, place points at its next character and optind stays on
 * that argument; optind moves on once the last character is used. Callers repeat the call until it
 * gives -1, and optind is then the first operand.
 */
#include "tools/dumper/dump_getopt.h"

#include <cstdio>
#include <cstring>

namespace dump_opt {

int optind = 1;
int opterr = 1;
int optopt = 0;
char* optarg = nullptr;
int optreset = 0;

namespace {

// The place within the current option group; empty between groups.
const char* place = "";

const char* program_name(const char* argv0) {
    if (argv0 == nullptr) {
        return "";
    }
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

}  // namespace

int getopt(int argc, char* const argv[], const char* options) {
    optarg = nullptr;
    if (optreset != 0) {
        optreset = 0;
        place = "";
    }
    if (*place == '\0') {
        if (optind >= argc || argv[optind] == nullptr || argv[optind][0] != '-' || argv[optind][1] == '\0') {
            place = "";
            return -1;
        }
        if (std::strcmp(argv[optind], "--") == 0) {
            ++optind;
            place = "";
            return -1;
        }
        place = argv[optind] + 1;
    }
    const char c = *place++;
    // A ':' must not be looked up: strchr would find the mark of an option argument and take it
    // for an option.
    const char* spec = c != ':' ? std::strchr(options, c) : nullptr;
    if (spec == nullptr) {
        optopt = static_cast<unsigned char>(c);
        if (*place == '\0') {
            ++optind;
        }
        if (opterr != 0) {
            std::fprintf(stderr, "%s: illegal option -- %c\n", program_name(argv[0]), c);
        }
        return '?';
    }
    if (spec[1] != ':') {
        if (*place == '\0') {
            ++optind;
        }
        return static_cast<unsigned char>(c);
    }
    // With "o:" in options, -ofile gives "file" from the same argument and -o file gives the next
    // one.
    if (*place != '\0') {
        optarg = const_cast<char*>(place);
    } else if (++optind < argc) {
        optarg = argv[optind];
    } else {
        place = "";
        optopt = static_cast<unsigned char>(c);
        if (opterr != 0) {
            std::fprintf(stderr, "%s: option requires an argument -- %c\n", program_name(argv[0]), c);
        }
        return '?';
    }
    place = "";
    ++optind;
    return static_cast<unsigned char>(c);
}

}  // namespace dump_opt
