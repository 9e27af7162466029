// The view database's two message tables (catalog "kxadb_lib"): the
// utilities table "kxagent_db_utls" and the engine table "kxagent_engine_db",
// and the indexes the modules print.
#pragma once

#include "lib/ks/thread/imsg_table.h"

const imsg_msg_table_t* _kxagent_db_utls_kxadb_msg_table_adr();
const imsg_msg_table_t* _kxagent_engine_db_kxadb_msg_table_adr();

// Utilities table.
enum {
    KXA_UTL_MALLOC = 0,     // "Unable to malloc storage.\n"
    KXA_UTL_FILE_TYPE = 2,  // "Unexpected file type(%ld) on %s\n"
    KXA_UTL_COVER_OBJ = 3,  // the failures of the view-private object operations
    KXA_UTL_CREATE = 4,
    KXA_UTL_LINK = 5,
    KXA_UTL_UNLINK = 6,
    KXA_UTL_DELETE = 7,
    KXA_UTL_RECOVER_OBJECT = 8,
    KXA_UTL_UNHIJACK = 9,
    KXA_UTL_ADOPT = 10,
    KXA_UTL_SETATTR = 11,
    KXA_UTL_SET_OID = 12,
    KXA_UTL_DOS_TO_UNSHAREABLE = 13,
    KXA_UTL_READLINK = 14,
    KXA_UTL_CLTXT = 15,
    KXA_UTL_READDIR = 16,
    KXA_UTL_UNEXPECTED_MTYPE = 17,  // "Unexpected mtype(%ld) for object %s\n"
    KXA_UTL_LOOKUP = 18,
    KXA_UTL_OID2DBID = 19,
    KXA_UTL_VOB_CREATE = 20,  // the failures of the VOB record operations
    KXA_UTL_VOB_UPDATE = 21,
    KXA_UTL_VOB_READ = 22,
    KXA_UTL_BAD_HOST_PATH = 23,  // "Bad host:pathname '%s'\n"
    KXA_UTL_VOB_SET_SETWORK = 24,
    KXA_UTL_VOB_SET_HLINK = 25,
    KXA_UTL_VOB_DELETE = 26,
    KXA_UTL_CR_SAVE = 27,  // the failures of the configuration-record operations
    KXA_UTL_CR_GET = 28,
    KXA_UTL_BAD_STATE = 29,  // "Unexpected DB state '%c'\n"
    KXA_UTL_RECOVERY_NEEDED = 30,
    KXA_UTL_RECOVERY_FAILED = 31,
    KXA_UTL_RECOVERY_DONE = 32,
    KXA_UTL_CR_RM_VOB_REF = 33,
    KXA_UTL_CR_ADD_VOB_REF = 34,
    KXA_UTL_RM_BUILD_SESSION = 35,
    KXA_UTL_REFORMATTING = 36,
    KXA_UTL_REFORMAT_FAILED = 37,
    KXA_UTL_STRANDED_FAILED = 38,
    KXA_UTL_DUMPING = 39,
    KXA_UTL_DUMP_DONE = 40,
    KXA_UTL_LOADING = 41,
    KXA_UTL_LOAD_DONE = 42,
    KXA_UTL_GET_DOS = 43,
    KXA_UTL_INVENTORY = 44,
    KXA_UTL_DBID2OID = 45,
    KXA_UTL_HIJACK = 46,
    KXA_UTL_GET_HIJACK = 47,
    KXA_UTL_RMHIJACK = 48,
    KXA_UTL_STATE_SET = 49,
    KXA_UTL_FIND_HIJACKS = 50,
    KXA_UTL_USAGE = 51,
    KXA_UTL_FIND_CHECKOUTS = 52,
    KXA_UTL_FIND_PRIVATES = 53,
    KXA_UTL_ONLY_SET_ASIDE = 54,     // "No state file and no database for DB %s, but one set aside in \"%s\"..."
    KXA_UTL_DUMP_OVER_PART_DB = 55,  // "No state letter for DB %s, and the database in \"db\" is not whole: ..."
    KXA_UTL_LOAD_HAD_ENDED = 56,     // "The dump of DB %s is gone, and the database its load made is whole..."
    KXA_UTL_DUMP_WAIT = 57,          // "Waiting for process %ld, which holds the dump of DB %s\n"
    KXA_UTL_DUMP_NOT_OURS = 58,      // "The dump of DB %s is held by process %ld: not dumped\n"
    KXA_UTL_EARLIER_PUT_BACK = 59,   // "\"%s\", left by a removal cut short, holds the file of DB %s ...: put back"
    KXA_UTL_EARLIER_KEPT = 60,       // "\"%s\", left by a removal cut short, cannot be tied to one file of DB %s..."
};

// Engine table.
enum {
    KXA_ENG_WRONG_SCHEMA = 9,  // "Wrong DB schema version %d, should be %d\n"
    KXA_ENG_INTERNAL = 26,     // "Internal VIEW DB error, operation ..."
    KXA_ENG_CR_READ_IO = 28,   // "db_cr_get read from %s at 0x%lx for %ld failed:%s\n"
    KXA_ENG_BYTES_READ = 52,
    KXA_ENG_BYTES_CMP = 53,
    KXA_ENG_BYTES_DELETE = 54,
    KXA_ENG_BYTES_CREATE = 55,
    KXA_ENG_RECORD_TYPE = 60,  // "Unexpected record type(%d) for view dbid 0x%lx\n"
    KXA_ENG_BYTES_SHORT = 65,
    KXA_ENG_BYTES_EXTRA = 66,
    KXA_ENG_BYTES_OWNER = 67,
    KXA_ENG_CR_CRC = 75,        // "db_cr_get of dba 0x%lx failed: CRC error 0x%lx was 0x%lx\n"
    KXA_ENG_CR_READ = 76,       // "db_cr_read of dba 0x%lx failed: %s\n"
    KXA_ENG_NO_DATABASE = 85,   // "could not locate view database component (op '%s')\n"
    KXA_ENG_NO_COMPONENT = 86,  // "could not locate view database component '%s' (op '%s')\n"
    KXA_ENG_WRITES_LOST = 95,   // "A write of the view database did not reach the disk (%s: %s): ..."
};
