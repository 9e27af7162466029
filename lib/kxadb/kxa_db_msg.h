// The view database's two message tables (catalog "kxadb_lib"): the
// utilities table "kxagent_db_utls" and the engine table "kxagent_engine_db",
// and the indexes the modules print.
#pragma once

#include "lib/ks/thread/imsg_table.h"

const imsg_msg_table_t* _kxagent_db_utls_kxadb_msg_table_adr();
const imsg_msg_table_t* _kxagent_engine_db_kxadb_msg_table_adr();

// Utilities table.
enum {
    KXA_UTL_MALLOC = 0,            // "Unable to malloc storage.\n"
    KXA_UTL_FILE_TYPE = 2,         // "Unexpected file type(%ld) on %s\n"
    KXA_UTL_BAD_STATE = 29,        // "Unexpected DB state '%c'\n"
    KXA_UTL_RECOVERY_NEEDED = 30,
    KXA_UTL_RECOVERY_FAILED = 31,
    KXA_UTL_RECOVERY_DONE = 32,
    KXA_UTL_REFORMATTING = 36,
    KXA_UTL_REFORMAT_FAILED = 37,
    KXA_UTL_STRANDED_FAILED = 38,
    KXA_UTL_DUMPING = 39,
    KXA_UTL_DUMP_DONE = 40,
    KXA_UTL_LOADING = 41,
    KXA_UTL_LOAD_DONE = 42,
    KXA_UTL_USAGE = 51,
};

// Engine table.
enum {
    KXA_ENG_WRONG_SCHEMA = 9,      // "Wrong DB schema version %d, should be %d\n"
    KXA_ENG_INTERNAL = 26,         // "Internal VIEW DB error, operation ..."
    KXA_ENG_CR_READ_IO = 28,       // "db_cr_get read from %s at 0x%lx for %ld failed:%s\n"
    KXA_ENG_BYTES_READ = 52,
    KXA_ENG_BYTES_CMP = 53,
    KXA_ENG_BYTES_DELETE = 54,
    KXA_ENG_BYTES_CREATE = 55,
    KXA_ENG_RECORD_TYPE = 60,      // "Unexpected record type(%d) for view dbid 0x%lx\n"
    KXA_ENG_BYTES_SHORT = 65,
    KXA_ENG_BYTES_EXTRA = 66,
    KXA_ENG_BYTES_OWNER = 67,
    KXA_ENG_CR_CRC = 75,           // "db_cr_get of dba 0x%lx failed: CRC error 0x%lx was 0x%lx\n"
    KXA_ENG_CR_READ = 76,          // "db_cr_read of dba 0x%lx failed: %s\n"
    KXA_ENG_NO_DATABASE = 85,      // "could not locate view database component (op '%s')\n"
    KXA_ENG_NO_COMPONENT = 86,     // "could not locate view database component '%s' (op '%s')\n"
};
