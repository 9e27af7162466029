// The consistency checker of a database: page zero against the files, the
// delete chains, every key file's B-tree, the keys against their records, and
// the sets' chains. It reads the database as the task sees it (pages and
// page zeros the cache holds, pages the overflow log holds), changes nothing,
// and takes every byte it reads as outside input: damage is reported, never
// followed outside a file, table or page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/dbengine/dbengine.h"

enum class dbe_damage {
    page_zero,     // a page-zero word out of range, or the version text
    file_size,     // page zero counts slots or nodes the file does not hold
    delete_chain,  // a chain link out of range or looping, a chained slot or node still in use
    lost_slot,     // a deleted slot or free node that no chain holds, or a node both free and in the tree
    slot,          // a live slot of another file's type or holding another address; the system record
    tree_node,     // a node's key count, child pointers or key numbers; a node reached twice
    tree_order,    // keys out of order in a node or against their parent's separators
    tree_depth,    // leaves at different depths, or a tree deeper than a search follows
    key_record,    // a key naming no live record of its field's type, or named twice
    key_value,     // a key whose record's field holds another value
    key_missing,   // a record's stored key that its key file lacks
    optional_key,  // an optional key present while its bit is clear
    unique_key,    // two keys of one value in a unique key
    set_owner,     // a member pointer naming a record that does not chain it, or of a type the set refuses
    set_links,     // previous, next, first or last links that disagree
    set_count,     // a member count that differs from the chain
    set_order,     // a sorted set out of order
};

struct dbe_check_problem {
    dbe_damage kind;
    std::string file;   // the file's path
    int64_t where = 0;  // slot or node page (0 for the file as a whole)
    std::string text;
};

// The name of a kind of damage ("page_zero" ...).
const char* dbe_damage_name(dbe_damage kind);

// Checks one open database of the task (database number as for every call;
// -1 the current one) and appends what it finds to *problems: at most 1000
// entries, the last of them, when more were found, telling how many (with the
// kind of the first one left out). 0 when the check ran, whatever it found;
// the status of db_check, or DB_E_NO_MEMORY, when it could not.
int dbe_check(DB_TASK_S* task, int dbn, std::vector<dbe_check_problem>* problems);

// The program "recdb_check <dictionary> <database directory>": opens the
// database read-only without recovery, checks it and prints one line per
// problem. Exit status 0 consistent, 1 damaged, 2 usage or open failure.
int dbe_check_main(int argc, char** argv);
