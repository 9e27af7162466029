/*
 * Supplies two tables of printf-style message texts, one for the database utilities and one for
 * the engine, and passes each to IMSG_DEFINE_TABLE with a matching array of message numbers. A
 * text's position is its index, and its number is that index plus one. The numbers are generated
 * at compile time from the length of the text array, so a text appended at the end gets its number
 * without further edits. The texts and numbers are private to this file; only the two macro calls
 * at the end stand outside the unnamed namespace.
 */
#include "lib/kxadb/kxa_db_msg.h"

#include <cstddef>
#include <cstdint>

namespace {

// The texts by index; an index no operation prints is empty.
const char* const utls_texts[] = {
    "Unable to malloc storage.\n",  // 0
    "",  // 1
    "Unexpected file type(%ld) on %s\n",  // 2
    "",  // 3
    "",  // 4
    "",  // 5
    "",  // 6
    "",  // 7
    "",  // 8
    "",  // 9
    "",  // 10
    "",  // 11
    "",  // 12
    "",  // 13
    "",  // 14
    "",  // 15
    "",  // 16
    "",  // 17
    "",  // 18
    "",  // 19
    "",  // 20
    "",  // 21
    "",  // 22
    "",  // 23
    "",  // 24
    "",  // 25
    "",  // 26
    "",  // 27
    "",  // 28
    "Unexpected DB state '%c'\n",  // 29
    "Recovery needed for DB %s, auto recovery in progress\n",  // 30
    "Recovery failed for DB %s\n",  // 31
    "Recovery succeeded for DB %s\n",  // 32
    "",  // 33
    "",  // 34
    "",  // 35
    "Reformatting view DB %s to current version\n",  // 36
    "Reformat failed for view DB %s\n",  // 37
    "Stranded container lookup failed.\n",  // 38
    "Dumping DB %s\n",  // 39
    "Dump succeeded for DB %s, DB renamed to %s\n",  // 40
    "Loading DB %s\n",  // 41
    "Load succeeded for DB %s\n",  // 42
    "",  // 43
    "",  // 44
    "",  // 45
    "",  // 46
    "",  // 47
    "",  // 48
    "",  // 49
    "",  // 50
    "usage:%s <view directory>\n",  // 51
};

// Position is what identifies a text: the one at index 14 gets number 15. Inserting or removing a
// line renumbers each text after it, so the empty entries have to stay as placeholders, and the
// trailing index comments are not checked by the compiler. Equal texts are still separate
// messages, as with indexes 35 and 39, which get numbers 36 and 40. The conversions fix what a
// caller passes: index 0 takes a string, an unsigned long and a string, in that order. Each
// non-empty text brings its own newline.
const char* const engine_texts[] = {
    "Link of %s in dbid 0x%lx failed: %s\n",  // 0
    "",  // 1
    "db_vob_delete of %s, failed: %s\n",  // 2
    "db_vob_create of %s at %s, failed: %s\n",  // 3
    "db_vob_read of %s, failed: %s\n",  // 4
    "db_vob_update of dbid 0x%lx with %s, failed: %s\n",  // 5
    "Inode_write_text of 0x%lx failed: %s\n",  // 6
    "Dir_create of dbid 0x%lx failed: %s\n",  // 7
    "Dir_delete dbid 0x%lx failed: %s\n",  // 8
    "Wrong DB schema version %d, should be %d\n",  // 9
    "",  // 10
    "Dir_entry_state_set of %s from dbid 0x%lx failed: %s\n",  // 11
    "Inode_set_oid of dbid 0x%lx failed: %s\n",  // 12
    "Inode_find_parent of dbid 0x%lx failed: %s\n",  // 13
    "Dir_lookup of dbid 0x%lx failed: %s\n",  // 14
    "Dir_entry_lookup of %s in dbid 0x%lx failed: %s\n",  // 15
    "Readdir from dbid 0x%lx failed: %s\n",  // 16
    "Dir empty check of dbid 0x%lx failed: %s\n",  // 17
    "Find parent from dbid 0x%lx failed: %s\n",  // 18
    "Dir_entry_create of %s in dbid 0x%lx failed: %s\n",  // 19
    "Dir_entry_delete failed: %s\n",  // 20
    "Inode_lookup_oid of %s failed: %s\n",  // 21
    "Inode_read_text of 0x%lx failed: %s\n",  // 22
    "Inode_delete of dbid 0x%lx failed: %s\n",  // 23
    "Inode_rewrite of dbid 0x%lx failed: %s\n",  // 24
    "Inode_create of %s failed: %s\n",  // 25
    "Internal VIEW DB error, operation '%s' on object '%s' failed: %d (errno=%s)\n",  // 26
    "Unable to load cr %s\n",  // 27
    "db_cr_get read from %s at 0x%lx for %ld failed:%s\n",  // 28
    "db_cr_create write into %s at 0x%lx for %ld failed:%s\n",  // 29
    "",  // 30
    "",  // 31
    "",  // 32
    "Unable to decode record at line %d\n",  // 33
    "Unable to load vob record %s:%s\n",  // 34
    "Invalid mode %ld\n",  // 35
    "",  // 36
    "",  // 37
    "Invalid ftype %d\n",  // 38
    "Invalid mode %ld\n",  // 39
    "",  // 40
    "Unable to find vob %s\n",  // 41
    "Unable to load inode %s\n",  // 42
    "Dir not found %s\n",  // 43
    "Object not found %s\n",  // 44
    "Unable to load name %s->%s\n",  // 45
    "",  // 46
    "",  // 47
    "%s exited with status %d\n",  // 48
    "Not enough space %ld for cr %ld\n",  // 49
    "",  // 50
    "db_cr_create of %s failed: %s\n",  // 51
    "db_bytes_read failed: %s\n",  // 52
    "db_bytes_cmp failed: %s\n",  // 53
    "db_bytes_delete failed: %s\n",  // 54
    "db_bytes_create failed: %s\n",  // 55
    "db dir_string_read failed: %s\n",  // 56
    "",  // 57
    "",  // 58
    "Duplicate DB_INODE for %s\n",  // 59
    "Unexpected record type(%d) for view dbid 0x%lx\n",  // 60
    "db_inventory at offset 0x%lx failed: %s\n",  // 61
    "db_cr_get of %s failed: %s\n",  // 62
    "db_cr_rm_vob_ref from %s failed: %s\n",  // 63
    "db_cr_discon of dba 0x%lx failed: %s\n",  // 64
    "db_bytes came up short for dba 0x%lx\n",  // 65
    "db_bytes came up with extra for dba 0x%lx\n",  // 66
    "db_bytes_inconsistent_owner (0x%lx) for dba 0x%lx\n",  // 67
    "db_cr_add_ref to %s failed: %s\n",  // 68
    "db_vob_add_ref to vob_dba 0x%lx, failed: %s\n",  // 69
    "db_vob_rm_ref to vob_dba 0x%lx, failed: %s\n",  // 70
    "db_vob_get_uuid to vob_dba 0x%lx, failed: %s\n",  // 71
    "db_vob_find of %s, failed: %s\n",  // 72
    "db_cr_add_vob_ref to %s failed: %s\n",  // 73
    "db_cr_rm_ref from %s failed: %s\n",  // 74
    "db_cr_get of dba 0x%lx failed: CRC error 0x%lx was 0x%lx\n",  // 75
    "db_cr_read of dba 0x%lx failed: %s\n",  // 76
    "db_fsck_crs failed: %s\n",  // 77
    "db_change_vob_oid failed: %s\n",  // 78
    "db_vob_set_setwork_flags failed: %s\n",  // 79
    "Unable to load setwork\n",  // 80
    "db_cr_rm_build_session of %x failed: %s\n",  // 81
    "db_vob_set_hlink_flags failed: %s\n",  // 82
    "",  // 83
    "",  // 84
    "could not locate view database component (op '%s')\n",  // 85
    "could not locate view database component '%s' (op '%s')\n",  // 86
    "Load file number mismatch, expecting %d:%xl, got %d:%xl\n",  // 87
    "",  // 88
    "db_mark_inode_stranded marking failed.\n",  // 89
    "db_get_dos at offset 0x%lx failed: %s.\n",  // 90
    "db_dos_found failed for do with OID = %s: %s.\n",  // 91
    "Dir_entry_hijack of %s from dbid 0x%lx failed: %s\n",  // 92
    "Dir_entry_hijack_get of %s from dbid 0x%lx failed: %s\n",  // 93
    "db_find_checkouts failed: %s\n",  // 94
};

// Holds the numbers 1 to N, worked out by the constructor so that no hand-written list has to be
// kept in step with the texts. N must be at least 1, since a zero-length array is not allowed, and
// at most 32767, the largest value an int16_t can hold.
template <size_t N>
struct numbers {
    int16_t v[N];
    // The v() initialiser zeroes the array before the loop fills it; before C++20 a constexpr
    // constructor may not leave a member uninitialised.
    constexpr numbers() : v()
    {
        for (size_t i = 0; i < N; ++i) {
            // The loop index is zero-based and the numbers start at 1, so v[0] is 1 and v[N - 1]
            // is N.
            v[i] = int16_t(i + 1);
        }
    }
};

// The sizeof division counts the entries, which works only because the text arrays are declared as
// arrays in this file and not as pointers. It gives 52 here, so the numbers run from 1 to 52, and
// 95 for the engine table. Being constexpr, both objects are filled before any run-time
// initialiser could read them.
constexpr numbers<sizeof(utls_texts) / sizeof(utls_texts[0])> utls_numbers_init;
constexpr numbers<sizeof(engine_texts) / sizeof(engine_texts[0])> engine_numbers_init;
// These references name the bare arrays inside the two objects. A reference keeps the array type
// and with it the length, whereas plain auto would decay to a pointer and lose it.
const auto& utls_numbers = utls_numbers_init.v;
const auto& engine_numbers = engine_numbers_init.v;

}  // namespace

// Each call has to pair a text array with the numbers made from that same array; utls_texts with
// engine_numbers would put 52 texts beside 95 numbers.
IMSG_DEFINE_TABLE(_kxagent_db_utls_kxadb_msg_table_adr, "kxadb_lib", "kxagent_db_utls", 1, utls_texts, utls_numbers)
IMSG_DEFINE_TABLE(_kxagent_engine_db_kxadb_msg_table_adr, "kxadb_lib", "kxagent_engine_db", 2, engine_texts,
                  engine_numbers)
