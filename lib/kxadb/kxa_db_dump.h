// Dump and reload: a view database that may be inconsistent (a crash left
// it modified) or is of another schema is written as text by the dump tool
// of its schema ("kesto_dumper_" and the schema number, in the product's
// server directory), its directory is renamed aside, and a fresh database is
// loaded from the dump file (lib/kxadb/kxa_dump_file.h).
//
// State letters: a complete dump writes 'd'; the letter stays 'd', and the dump
// files stay, until a load has committed and the database files are on disk;
// the load then writes 'i' and deletes the dump files unless it skipped a
// record. So a start that finds 'd' loads again from a complete dump.
//
// All of these run with no transaction open, on the thread that starts the
// view, before requests are served.
#pragma once

#include <cstddef>

#include "lib/tbs/tbs_status.h"

// Runs the dump tool on the view storage and waits; then closes the database,
// opens the state file again, writes 'd' and renames "db" to "db.dumped" (or
// "db.dumped.<n>"; the new name into buf, size bytes). TBS_ST_VIEW_UNKNOWN_ERR
// when the tool cannot start or exits with another status than 0 (the database
// stays as it was), or when the rename keeps failing (after 'd').
tbs_status_t kxa_db_dump_db(char* buf, size_t size);
// Builds a fresh database from the dump file in one write transaction, then
// writes the view's record in a second one once the first is on disk: 0,
// TBS_ST_ENOENT when there is no dump file, TBS_ST_VIEW_UNKNOWN_ERR when the
// load stopped (what was loaded is committed, the letter and the dump files
// stay) or its commit failed.
tbs_status_t kxa_db_load_db();

// Stand-alone forms, which nothing in the agent calls. kesto_db_dump:
// TBS_ST_EEXIST when already dumped; without force TBS_ST_DIR_NOT_SELECTED for
// a database of the current schema. kesto_db_load: without force TBS_ST_ENOENT
// unless the letter is 'd'. kesto_db_reformat: kesto_db_rebuild after the state
// file is read.
tbs_status_t kesto_db_dump(int force);
tbs_status_t kesto_db_load(int force);
tbs_status_t kesto_db_reformat(int reformat);

// The rebuild by the state letter that kesto_db_rebuild runs (kxa_db.h).
tbs_status_t kxa_db_rebuild_by_state(int reformat);
