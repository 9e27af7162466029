// kesto_dumper_1: writes the view database of the view storage directory
// given as its one operand into the dump file kesto_db.dump_file (and its
// continuation parts), from which the agent rebuilds the database.
//
// The dump is written for the process that holds the storage's dump lock
// (kesto_db.dump_lock, lib/kxadb/kxa_dump_lock.h) when that is the tool's
// parent, as the agent runs it, and the tool then ends with its parent; or
// for the tool itself when no process holds it. Another process's dump is
// left alone.
//
// Exit status: 0 when the dump is complete; 2 for every failure, a usage
// error, a directory that cannot be entered and a dump another process holds
// included.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <string>

#include "lib/dbengine/dbe_crash.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/tbs/tbs_status.h"
#include "tools/dumper/dump_getopt.h"
#include "tools/dumper/kesto_dump.h"

namespace {

constexpr int kFailed = 2;

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    pfm_exit(status);
    __builtin_unreachable();
}

void kesto_dumper_print_banner() { imsg_print_version_line("kesto_dumper_1", "8.0.1.8", "Fri Oct 13 22:36:30 2017"); }

[[noreturn]] void usage(const char* argv0) {
    imsg_print(IMSG_KIND_ERROR, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_USAGE, argv0);
    finish(kFailed);
}

}  // namespace

int main(int argc, char** argv) {
    dump_run run;
    dump_settings(&run.ctx);
    ks_system_init();
    std::setlocale(LC_ALL, "");
    const std::string app =
        std::string(argc > 0 && argv[0] != nullptr ? argv[0] : "kesto_dumper_1") + "(" + std::to_string(getpid()) + ")";
    std::string app_buf = app;
    imsg_set_app_name(app_buf.data());

    if (argc > 1) {
        const char* first = argv[1];
        if (strutl_stricoll(first, "-Ver") == 0 || strutl_stricoll(first, "-Version") == 0 ||
            strutl_stricoll(first, "-VerAll") == 0) {
            kesto_dumper_print_banner();
            finish(0);
        }
    }
    const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "kesto_dumper_1";
    if (dump_opt::getopt(argc, argv, "") != -1 || dump_opt::optind >= argc) {
        usage(argv0);
    }
    const char* dir = argv[dump_opt::optind];
    if (chdir(dir) != 0) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OPEN_FILE, dir, imsg_strerror(errno));
        finish(kFailed);
    }
    if (dump_opt::optind + 1 < argc) {
        usage(argv0);
    }
    dbe_crash_point("dump.started");
    if (imsg_should_trace("kxagent_db_utls", 1) != 0) {
        imsg_print(IMSG_KIND_INFO, _kxagent_db_utls_kxadb_msg_table_adr(), KXA_UTL_DUMPING, ".");
    }
    char cwd[1024];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_ACCESS, dir, imsg_strerror(errno));
        finish(kFailed);
    }
    kxa_db_set_view_home(cwd);

    if (dump_lock() != 0) {
        finish(kFailed);
    }
    dbe_crash_point("dump.locked");
    if (kxa_db_state_file_open() != 0 || kxa_db_open_db(0, KXA_DB_PAGES) != 0) {
        finish(kFailed);
    }
    finish(dump_db(&run) == 0 ? 0 : kFailed);
}
