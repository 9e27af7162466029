// tavoctl: the command-line client of the stand-in driver. It sends its
// arguments as one command to the tavod serving $TAVO_DEVICE_DIR and prints
// the reply: exit 0 with the reply on standard output, 1 with the error on
// standard error, 2 for a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/tavod/tavod_client.h"

namespace {

const char k_usage[] =
    "usage: tavoctl <command> [arguments]\n"
    "  dump [root|view|mount|inval|xstat|fault|log|channel]\n"
    "  set-dir <root type> <directory>     set-suffix <root type> <suffix>\n"
    "  device <root type> on|off\n"
    "  fault <command|*> errno <name|number> [count]\n"
    "  fault <command|*> status <number> [count]      fault-clear\n"
    "  xstat-seed <path> [status=] [type=] [mode=] [nlink=] [size=] [ino=] [mtype=] [obj=] [elem=] [replica=]\n"
    "  xstat-live <view tag> on|off\n"
    "  call <view uuid> <procedure> <hex payload|-> [capacity=] [timeout=]\n"
    "  stop\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(k_usage, stderr);
        return 2;
    }
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string reply;
    if (!tavod_client::request(tavo_device_dir(), words, &reply)) {
        fprintf(stderr, "tavoctl: %s\n", reply.c_str());
        return 1;
    }
    fputs(reply.c_str(), stdout);
    return 0;
}
