// The program the crash-dump tests start (its file is named "worker"): it
// starts as a daemon of the product does, then does what argv[1] says.
//   segv                  the filter installed, then a write to a page it may not touch
//   daemon                the same after entering the message layer's daemon mode
//   abort                 the filter installed, then the fatal exception
//   gendump FILE COMMENT  a dump on request into FILE
//   minidump COMMENT      a dump of the present state into the default file
#include <signal.h>
#include <sys/mman.h>

#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/thread/pfm.h"
#include "lib/nt/ntsysutl.h"

namespace {

[[noreturn]] void fault() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
    _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    // A sanitizer's own fault handler ends the process with an exit status
    // of its own; a daemon of the product has none, and ends by its signal.
    signal(SIGSEGV, SIG_DFL);
    ks_system_init();
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (strcmp(mode, "segv") == 0) {
        nt_daemon_init(1);
        fault();
    }
    if (strcmp(mode, "daemon") == 0) {
        if (imsg_init_daemon() != 0) return 4;
        fault();
    }
    if (strcmp(mode, "abort") == 0) {
        nt_daemon_init(1);
        pfm_abort("worker gives up", __FILE__, __LINE__);
    }
    if (strcmp(mode, "gendump") == 0 && argc == 4) {
        nt_gendump(argv[3], nullptr, argv[2]);
        return 0;
    }
    if (strcmp(mode, "minidump") == 0 && argc == 3) {
        return nt_write_minidump(nullptr, argv[2]) == nullptr ? 0 : 5;
    }
    return 2;
}
