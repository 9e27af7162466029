// A view database holding every kind of record the dump file carries, for
// the dump tool's and the reload's tests, and readings that compare two
// databases.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kxa_dump_testing {

// On a started database (kxadb_testing::start_db): two VOBs (one with a text
// longer than its record holds, with its set-work flag); view-private
// directories nested three deep, a file of more than 4 GiB with long
// identities, a long container name and a long name, a hijacked file, a
// white-out, a link inode of mode 0xFFFFFFFF, a file of mode 04755; a chain of
// three configuration records and two that name each other; the view record
// and a load-rule scope with a long name; elements, a checked-out one among
// them, and a version tree with directory versions two deep (the deeper one
// stale), versions of
// kinds 6 and 8, a symbolic link, a long name, a stale version, a directory
// read completely and a name not validated.
void make_every_record();

// Record type -> the identifiers (oid or uuid text) of its records, for the
// types that carry one, and the count of the others under "#<count>".
std::map<int, std::multiset<std::string>> census_by_oid();

// The census of make_every_record's database after a reload: of its two
// configuration records that name each other, the one loaded first names the
// other before it exists, and that name is dropped (one list record fewer).
std::map<int, std::multiset<std::string>> after_reload(std::map<int, std::multiset<std::string>> census);

// The lines of a dump, its parts read in order (a counted field's bytes
// stay inside their line).
std::vector<std::string> dump_lines(const std::string& dir);

// Damage made to the first record of type for which change (given the
// record's image, to alter in place) says true, written back in a write
// transaction of its own; the test fails when no record is changed.
void damage(int type, const std::function<bool(void*)>& change);
// The version-tree entry of that name made to enter node, which holds no
// version: the entry can no longer be read.
void damage_version_entry(const std::string& name, uint32_t node);

// The directory of the build tree's programs (<build>/bin).
std::string build_bin_dir();
// The product home of the dump tool's test variant (<build>/tests/dumper_home):
// its bin/ holds the variant as kesto_dumper_1, which takes the settings
// ORVEL_TEST_DUMP_START_TIME and ORVEL_TEST_DUMP_PART_BOUND from its
// environment, and the dictionary. A test names it as the product home to
// have the agent start the variant.
std::string test_dumper_home();

}  // namespace kxa_dump_testing
