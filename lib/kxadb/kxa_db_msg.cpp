/*
 * Holds the message texts of the view database in two tables and gives each text a number one
 * above its index. Callers such as utl and open_engine in kxa_db_lifecycle.cpp fetch a table
 * through its address function and pass an index with the arguments for that text. The number
 * arrays are sized from the text arrays and filled at compile time, so the two stay the same
 * length without a count kept by hand. Position is the only link between a caller's index and its
 * text, so new texts go at the end and existing ones keep their places.
 */
#include "lib/kxadb/kxa_db_msg.h"

#include <cstddef>
#include <cstdint>

namespace {

// The texts by index; an index no operation prints is empty.
const char* const utls_texts[] = {
    "Unable to malloc storage.\n",                                       // 0
    "",                                                                  // 1
    "Unexpected file type(%ld) on %s\n",                                 // 2
    "View_db_cover_obj of %s: %s\n",                                     // 3
    "View_db_create of %s in %s: %s\n",                                  // 4
    "View_db_link of %s in %s to %s: %s\n",                              // 5
    "View_db_unlink of %s in %s: %s\n",                                  // 6
    "View_db_delete of %s: %s\n",                                        // 7
    "View_db_recover_object of %s->%s: %s\n",                            // 8
    "View_db_unhijack of %s in %s: %s\n",                                // 9
    "View_db_adopt of %s:%s: %s\n",                                      // 10
    "View_db_setattr of %s: %s\n",                                       // 11
    "View_db_set_oid of %s: %s\n",                                       // 12
    "view_db_dos_to_unshareable failed for dbid=0x%x: %s.\n",            // 13
    "View_db_readlink of %s: %s\n",                                      // 14
    "View_db_cltxt of %s: %s\n",                                         // 15
    "view_db_readdir of %s failed: %s\n",                                // 16
    "Unexpected mtype(%ld) for object %s\n",                             // 17
    "View_db_lookup of %s in %s: %s\n",                                  // 18
    "View_db_oid2dbid of %s, failed: %s\n",                              // 19
    "View_db_vob_create of %s:%s: %s\n",                                 // 20
    "View_db_vob_update of %s:%s: %s\n",                                 // 21
    "View_db_vob_read of %s: %s\n",                                      // 22
    "Bad host:pathname '%s'\n",                                          // 23
    "View_db_vob_set_setwork failed of %s:%s: %s\n",                     // 24
    "View_db_vob_set_hlink failed of %s:%s: %s\n",                       // 25
    "View_db_vob_delete of %s: %s\n",                                    // 26
    "view_cr_save of %s failed: %s\n",                                   // 27
    "view_cr_get of %s failed: %s\n",                                    // 28
    "Unexpected DB state '%c'\n",                                        // 29
    "Recovery needed for DB %s, auto recovery in progress\n",            // 30
    "Recovery failed for DB %s\n",                                       // 31
    "Recovery succeeded for DB %s\n",                                    // 32
    "view_cr_rm_vob_ref of %s failed: %s\n",                             // 33
    "view_cr_add_vob_ref of %s failed: %s\n",                            // 34
    "view_db_cr_rm_build_session of %x failed: %s\n",                    // 35
    "Reformatting view DB %s to current version\n",                      // 36
    "Reformat failed for view DB %s\n",                                  // 37
    "Stranded container lookup failed.\n",                               // 38
    "Dumping DB %s\n",                                                   // 39
    "Dump succeeded for DB %s, DB renamed to %s\n",                      // 40
    "Loading DB %s\n",                                                   // 41
    "Load succeeded for DB %s\n",                                        // 42
    "view_db_get_dos failed for replica_uuid=%s at the 0x%x offset.\n",  // 43
    "view_db_inventory failed: %s\n",                                    // 44
    "View_db_dbid2oid of dbid 0x%lx, failed: %s\n",                      // 45
    "View_db_hijack of %s in %s: %s\n",                                  // 46
    "View_db_get_hijack of %s in %s: %s\n",                              // 47
    "View_db_rmhijack of %s in %s: %s\n",                                // 48
    "View_db_state_set %s in %s: %s\n",                                  // 49
    "View_db_find_hijacks: %s\n",                                        // 50
    "usage:%s <view directory>\n",                                       // 51
    "View_db_find_checkouts: %s\n",                                      // 52
    "View_db_find_privates: %s\n",                                       // 53
    // 54
    "No state file and no database for DB %s, but one set aside in \"%s\": not started, as it may not be whole\n",
    // 55
    "No state letter for DB %s, and the database in \"db\" is not whole: the dump beside it is loaded\n",
    // 56
    "The dump of DB %s is gone, and the database its load made is whole and on disk: the load had ended\n",
    // 57
    "Waiting for process %ld, which holds the dump of DB %s\n",
    // 58
    "The dump of DB %s is held by process %ld: not dumped\n",
    // 59
    "\"%s\", left by a removal cut short, holds the file of DB %s whose container \"%s\" was gone: put back\n",
    // 60
    "\"%s\", left by a removal cut short, cannot be tied to one file of DB %s: kept as \"%s\"\n",
};

// Removing or inserting an entry, even one without text, shifts every later index: with index 1
// gone, the "db_vob_delete" text would answer to 1 and not 2. For the same reason the equal texts
// at 35 and 39 stay two entries. The compiler cannot check a caller's arguments against a text
// picked by index, so their order and width must be kept by hand: a uint32_t dbid has to be
// widened to long for "0x%lx". Index 95 takes its two error strings before the operation and
// object, while 26 takes operation and object first. Its two literals join into one entry; a comma
// between them would make an index 96.
const char* const engine_texts[] = {
    "Link of %s in dbid 0x%lx failed: %s\n",                                          // 0
    "",                                                                               // 1
    "db_vob_delete of %s, failed: %s\n",                                              // 2
    "db_vob_create of %s at %s, failed: %s\n",                                        // 3
    "db_vob_read of %s, failed: %s\n",                                                // 4
    "db_vob_update of dbid 0x%lx with %s, failed: %s\n",                              // 5
    "Inode_write_text of 0x%lx failed: %s\n",                                         // 6
    "Dir_create of dbid 0x%lx failed: %s\n",                                          // 7
    "Dir_delete dbid 0x%lx failed: %s\n",                                             // 8
    "Wrong DB schema version %d, should be %d\n",                                     // 9
    "",                                                                               // 10
    "Dir_entry_state_set of %s from dbid 0x%lx failed: %s\n",                         // 11
    "Inode_set_oid of dbid 0x%lx failed: %s\n",                                       // 12
    "Inode_find_parent of dbid 0x%lx failed: %s\n",                                   // 13
    "Dir_lookup of dbid 0x%lx failed: %s\n",                                          // 14
    "Dir_entry_lookup of %s in dbid 0x%lx failed: %s\n",                              // 15
    "Readdir from dbid 0x%lx failed: %s\n",                                           // 16
    "Dir empty check of dbid 0x%lx failed: %s\n",                                     // 17
    "Find parent from dbid 0x%lx failed: %s\n",                                       // 18
    "Dir_entry_create of %s in dbid 0x%lx failed: %s\n",                              // 19
    "Dir_entry_delete failed: %s\n",                                                  // 20
    "Inode_lookup_oid of %s failed: %s\n",                                            // 21
    "Inode_read_text of 0x%lx failed: %s\n",                                          // 22
    "Inode_delete of dbid 0x%lx failed: %s\n",                                        // 23
    "Inode_rewrite of dbid 0x%lx failed: %s\n",                                       // 24
    "Inode_create of %s failed: %s\n",                                                // 25
    "Internal VIEW DB error, operation '%s' on object '%s' failed: %d (errno=%s)\n",  // 26
    "Unable to load cr %s\n",                                                         // 27
    "db_cr_get read from %s at 0x%lx for %ld failed:%s\n",                            // 28
    "db_cr_create write into %s at 0x%lx for %ld failed:%s\n",                        // 29
    "",                                                                               // 30
    "",                                                                               // 31
    "",                                                                               // 32
    "Unable to decode record at line %d\n",                                           // 33
    "Unable to load vob record %s:%s\n",                                              // 34
    "Invalid mode %ld\n",                                                             // 35
    "",                                                                               // 36
    "",                                                                               // 37
    "Invalid ftype %d\n",                                                             // 38
    "Invalid mode %ld\n",                                                             // 39
    "Invalid mtype %ld\n",                                                            // 40
    "Unable to find vob %s\n",                                                        // 41
    "Unable to load inode %s\n",                                                      // 42
    "Dir not found %s\n",                                                             // 43
    "Object not found %s\n",                                                          // 44
    "Unable to load name %s->%s\n",                                                   // 45
    "",                                                                               // 46
    "",                                                                               // 47
    "%s exited with status %d\n",                                                     // 48
    "Not enough space %ld for cr %ld\n",                                              // 49
    "",                                                                               // 50
    "db_cr_create of %s failed: %s\n",                                                // 51
    "db_bytes_read failed: %s\n",                                                     // 52
    "db_bytes_cmp failed: %s\n",                                                      // 53
    "db_bytes_delete failed: %s\n",                                                   // 54
    "db_bytes_create failed: %s\n",                                                   // 55
    "db dir_string_read failed: %s\n",                                                // 56
    "",                                                                               // 57
    "",                                                                               // 58
    "Duplicate DB_INODE for %s\n",                                                    // 59
    "Unexpected record type(%d) for view dbid 0x%lx\n",                               // 60
    "db_inventory at offset 0x%lx failed: %s\n",                                      // 61
    "db_cr_get of %s failed: %s\n",                                                   // 62
    "db_cr_rm_vob_ref from %s failed: %s\n",                                          // 63
    "db_cr_discon of dba 0x%lx failed: %s\n",                                         // 64
    "db_bytes came up short for dba 0x%lx\n",                                         // 65
    "db_bytes came up with extra for dba 0x%lx\n",                                    // 66
    "db_bytes_inconsistent_owner (0x%lx) for dba 0x%lx\n",                            // 67
    "db_cr_add_ref to %s failed: %s\n",                                               // 68
    "db_vob_add_ref to vob_dba 0x%lx, failed: %s\n",                                  // 69
    "db_vob_rm_ref to vob_dba 0x%lx, failed: %s\n",                                   // 70
    "db_vob_get_uuid to vob_dba 0x%lx, failed: %s\n",                                 // 71
    "db_vob_find of %s, failed: %s\n",                                                // 72
    "db_cr_add_vob_ref to %s failed: %s\n",                                           // 73
    "db_cr_rm_ref from %s failed: %s\n",                                              // 74
    "db_cr_get of dba 0x%lx failed: CRC error 0x%lx was 0x%lx\n",                     // 75
    "db_cr_read of dba 0x%lx failed: %s\n",                                           // 76
    "db_fsck_crs failed: %s\n",                                                       // 77
    "db_change_vob_oid failed: %s\n",                                                 // 78
    "db_vob_set_setwork_flags failed: %s\n",                                          // 79
    "Unable to load setwork\n",                                                       // 80
    "db_cr_rm_build_session of %x failed: %s\n",                                      // 81
    "db_vob_set_hlink_flags failed: %s\n",                                            // 82
    "",                                                                               // 83
    "",                                                                               // 84
    "could not locate view database component (op '%s')\n",                           // 85
    "could not locate view database component '%s' (op '%s')\n",                      // 86
    "Load file number mismatch, expecting %d:%xl, got %d:%xl\n",                      // 87
    "",                                                                               // 88
    "db_mark_inode_stranded marking failed.\n",                                       // 89
    "db_get_dos at offset 0x%lx failed: %s.\n",                                       // 90
    "db_dos_found failed for do with OID = %s: %s.\n",                                // 91
    "Dir_entry_hijack of %s from dbid 0x%lx failed: %s\n",                            // 92
    "Dir_entry_hijack_get of %s from dbid 0x%lx failed: %s\n",                        // 93
    "db_find_checkouts failed: %s\n",                                                 // 94
    // 95
    ("A write of the view database did not reach the disk (%s: %s): nothing more is written to it, and it is "
     "repaired at the next start of the view (operation '%s' on object '%s').\n"),
};

// A wrapper around an array, because a plain array can get computed constant contents only by
// having them all written out, whereas a constexpr constructor can fill a member in a loop. N is
// the number of texts in the table served, so each table length gives a type of its own:
// numbers<61> for the first table and numbers<96> for the second.
template <size_t N>
struct numbers {
    // Signed 16 bits bound the size of a table: the highest number equals N, so N may be at most
    // 32767. One entry more and the last number would no longer fit, turning into -32768 with the
    // usual two's complement conversion. The member is public so that the references below can
    // bind straight to the array.
    int16_t v[N];
    // Before C++20 a constexpr constructor must initialize every member, so v() zeroes the array
    // first and the loop then overwrites each element. Being user-provided, this constructor also
    // lets the constexpr objects below be declared without an initializer.
    constexpr numbers() : v() {
        // Runs from 0 to N - 1, so each element is written exactly once and none keeps the zero
        // from v(). For the first table the last pass has i = 60.
        for (size_t i = 0; i < N; ++i) {
            // Numbers start at 1 while indices start at 0: the state letter text at index 29 gets
            // 30, the schema version text at index 9 of the engine table gets 10, and the last
            // engine text, at 95, gets 96. The result depends on position alone, so reordering the
            // texts also changes the numbers that belong to them. The cast spells out the
            // narrowing from size_t.
            v[i] = int16_t(i + 1);
        }
    }
};

// The length is the size of the whole array divided by that of one pointer, for instance 488 / 8 =
// 61 where pointers take 8 bytes. This works only while utls_texts is an array whose bound comes
// from its initializer; declared as a pointer, it would give a wrong count. Adding a text
// lengthens the numbers at the next build with no other edit here.
constexpr numbers<sizeof(utls_texts) / sizeof(utls_texts[0])> utls_numbers_init;
// Must come after engine_texts, as sizeof needs the finished array type. Being constexpr, both
// number objects are complete before any run-time initialization starts, so there is no moment at
// which code running in another file's static constructor could see them half filled.
constexpr numbers<sizeof(engine_texts) / sizeof(engine_texts[0])> engine_numbers_init;
// The reference keeps the array type, const int16_t[61], so the length is still part of what is
// handed to the table definition. A plain "const auto" copy would decay to a pointer and lose it.
// Nothing is copied, and the object referred to has static storage, so the reference stays valid
// for the whole run.
const auto& utls_numbers = utls_numbers_init.v;
// Has a type of its own, const int16_t[96], and belongs with engine_texts only. Paired with the
// shorter utls_numbers, the engine texts from index 61 to 95 would have no number to go with them.
const auto& engine_numbers = engine_numbers_init.v;

}  // namespace

// These definitions stand after the unnamed namespace has closed because other files call the
// address functions by name, while the texts and numbers stay private to this file. Each
// definition must name the texts and the numbers of the same table, as the two arrays are matched
// element by element. An index has meaning only together with its table: 30 is the "Recovery
// needed" text in the first and an entry without text in the second, so a caller has to pair each
// index constant with the right address function, as utl does for the recovery and reformat
// messages.
IMSG_DEFINE_TABLE(_kxagent_db_utls_kxadb_msg_table_adr, "kxadb_lib", "kxagent_db_utls", 1, utls_texts, utls_numbers)
IMSG_DEFINE_TABLE(_kxagent_engine_db_kxadb_msg_table_adr, "kxadb_lib", "kxagent_engine_db", 2, engine_texts,
                  engine_numbers)
