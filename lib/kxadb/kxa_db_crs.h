// The config-record file .s/kesto_db.crs_file: the compressed configuration
// records, each one run of bytes at the offset its DB_CR record names, with
// the length, format word and checksum of those bytes. Its free space is
// kept in DB_CR_FREE records (a new database holds one extent
// {0xFFFFFFFF, 0}: the whole file). The file is opened with the database
// (kxa_db_open_db) and emptied when the database is initialised.
#pragma once

#include "lib/tbs/tbs_cr.h"
#include "lib/tbs/tbs_status.h"

// Reads the bytes of the current DB_CR record from the file into a new
// compressed record (*out; free with kxa_db_cr_free). A short read or a
// checksum that does not match gives TBS_ST_VIEW_UNKNOWN_ERR after a report.
// Reader.
tbs_status_t kxa_db_cr_read(tbs_cr_compressed_t** out);
// Frees what kxa_db_cr_read returned (the bytes, then the record); null
// does nothing.
void kxa_db_cr_free(tbs_cr_compressed_t* ccr);
