// The dictionary: its file format (little-endian, 16-bit counts and numbers)
// and the tables the engine keeps from it. On disk every entry has the fixed
// width given below; in memory the numbers are native ints, so that the
// joined tables of several databases cannot overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Sizes of the dictionary file's parts.
enum : int {
    DBD_HEADER_SIZE = 22,
    DBD_FILE_ENTRY_SIZE = 1038,
    DBD_RECORD_ENTRY_SIZE = 12,
    DBD_FIELD_ENTRY_SIZE = 20,
    DBD_SET_ENTRY_SIZE = 12,
    DBD_MEMBER_ENTRY_SIZE = 8,
    DBD_SORT_ENTRY_SIZE = 4,
    DBD_KEYCOMP_ENTRY_SIZE = 8,
    DBD_FILE_NAME_SIZE = 1026,  // name with its NUL
    DBD_MAX_KEY_LENGTH = 250,   // key values the key files hold
    DBD_MAX_KEY_SLOT = 260,     // a key slot: child pointer, key number, value, address
    DBD_MIN_PAGE_SIZE = 64,     // page zero and its version text must fit
};

// Sizes in the data and key files' slots and nodes, from which the
// dictionary's record and page sizes follow.
inline constexpr int DBE_SLOT_HEADER = 6;   // identifier and own address
inline constexpr int DBE_STAMP_BYTES = 8;   // creation and update stamps
inline constexpr int DBE_SET_POINTER = 12;  // count, first, last
inline constexpr int DBE_SET_STAMP = 4;
inline constexpr int DBE_MEMBER_POINTER = 12;     // owner, previous, next
inline constexpr int DBE_NODE_HEADER = 6;         // stamp and key count
inline constexpr int DBE_KEY_SLOT_OVERHEAD = 10;  // child pointer, key number, address

// "V3.00" followed by 0x1A.
extern const char dbd_version[6];

// File flags.
enum : int {
    DBF_WRITTEN = 0x1,    // run-time: written since the last synchronisation
    DBF_STATIC = 0x2,     // never locked for writing
    DBF_TXCHANGED = 0x8,  // run-time: changed in the current transaction (journal)
};

// Record flags.
enum : int {
    DBR_TIMESTAMPED = 0x1,
    DBR_STATIC = 0x2,
    DBR_COMPOUND = 0x10,
};

// Field flags; values of 1024 and more make the key optional, with
// flags / 1024 - 1 its bit in the record's optional-key bitmap.
enum : int {
    DBFLD_SORT = 0x1,
    DBFLD_GROUP_ELEMENT = 0x2,
    DBFLD_UNSIGNED = 0x4,
    DBFLD_COMPOUND_PART = 0x10,
    DBFLD_OPTIONAL_UNIT = 1024,
};

// Set flags.
enum : int {
    DBS_TIMESTAMPED = 0x1,
};

// Key-component order value of a descending component.
enum : int { DBK_DESCENDING = 100 };

struct dbe_file_entry {
    std::string name;   // dictionary name; at open the resolved path
    int fd = -1;        // run-time
    char status = 'c';  // run-time: 'o' open, anything else closed
    char type = 'd';    // 'd' data file, 'k' key file, 'o' the overflow log
    int slots = 0;      // slots per page or keys per node
    int slot_size = 0;  // record slot, or one key slot of a node
    int page_size = 0;
    int flags = 0;
    // run-time: the file's length while the page cache's descriptor is open
    // and the task has seen it, -1 when not known; and bytes known to hold
    // zeros (the rest of a block that allocating a page added), zeros_from
    // up to zeros_to.
    int64_t end = -1;
    int64_t zeros_from = 0, zeros_to = 0;
    // run-time: the length that pages allocated inside a transaction gave the
    // file beyond end (0: none); its last byte is written when the file is
    // next read there, synchronised, closed, or the transaction ends.
    int64_t grow_to = 0;
    // run-time: room is allocated up to here past end by the task's growth
    // of the file (0: none known).
    int64_t held_to = 0;
};

struct dbe_record_entry {
    int file = 0;       // data file index
    int len = 0;        // slot length, header included
    int data = 0;       // offset of the first data byte in the slot
    int first_fld = 0;  // index of the first field
    int fields = 0;     // -1 marks the system record
    int flags = 0;
    bool operator==(const dbe_record_entry&) const = default;
};

struct dbe_field_entry {
    char key = 'n';   // 'n' not a key, 'd' duplicates, 'u' unique
    char type = 'c';  // c s i l f F d g k
    int len = 0;
    int dims[3] = {0, 0, 0};
    int keyfile = 0;  // key file index
    int keyno = 0;    // key number among the key fields
    int ptr = 0;      // offset in the slot; for 'k' the first key-component index
    int rec = 0;      // record index
    int flags = 0;
    bool operator==(const dbe_field_entry&) const = default;
};

struct dbe_set_entry {
    int order = 'l';  // 'f', 'l', 'n', 'a', 'd'
    int own_rt = 0;
    int own_ptr = 0;  // offset of the set pointer in the owner's slot
    int members = 0;  // first member entry
    int memtot = 0;   // number of member entries
    int flags = 0;
    bool operator==(const dbe_set_entry&) const = default;
};

struct dbe_member_entry {
    int rt = 0;
    int mem_ptr = 0;   // offset of the member pointer in the member's slot
    int sort_fld = 0;  // first sort entry
    int totsf = 0;     // number of sort entries
    bool operator==(const dbe_member_entry&) const = default;
};

struct dbe_sort_entry {
    int fld = 0;
    int set = 0;
    bool operator==(const dbe_sort_entry&) const = default;
};

struct dbe_keycomp_entry {
    int key_fld = 0;  // the compound key field
    int fld = 0;      // the component field
    int ptr = 0;      // offset of the component in the key value
    int order = 'a';  // 100 descending, anything else ascending
    bool operator==(const dbe_keycomp_entry&) const = default;
};

inline bool operator==(const dbe_file_entry& a, const dbe_file_entry& b) {
    return a.name == b.name && a.type == b.type && a.slots == b.slots && a.slot_size == b.slot_size &&
           a.page_size == b.page_size && a.flags == b.flags;
}

// The counts of the header.
struct dbd_header {
    int page_size = 0;
    int files = 0, records = 0, fields = 0, sets = 0, members = 0, sorts = 0, keycomps = 0;
};

// One dictionary's tables; every index counts from 0 within it.
struct dbe_dictionary {
    int page_size = 0;
    std::vector<dbe_file_entry> files;
    std::vector<dbe_record_entry> records;
    std::vector<dbe_field_entry> fields;
    std::vector<dbe_set_entry> sets;
    std::vector<dbe_member_entry> members;
    std::vector<dbe_sort_entry> sorts;
    std::vector<dbe_keycomp_entry> keycomps;
};

// Parses the 22-byte header: 0, or DB_E_INCOMPATIBLE_DICT for other version
// bytes. The size must be at least DBD_HEADER_SIZE.
int dbd_parse_header(const uint8_t* bytes, dbd_header* header);
// Byte count of the tables that follow the header.
size_t dbd_tables_size(const dbd_header& header);
// Parses the tables (the bytes that follow the header, at least
// dbd_tables_size long) into dict. 0.
void dbd_parse_tables(const uint8_t* bytes, const dbd_header& header, dbe_dictionary* dict);
// Checks every count, size, offset and index of a dictionary against the
// others, so that no later use reads or writes outside a page, slot or table.
// 0, or DB_E_INCOMPATIBLE_DICT with the reason in *why.
int dbd_check(const dbe_dictionary& dict, std::string* why);
// Reads a whole dictionary image: 0; DB_E_INCOMPATIBLE_DICT (version or
// consistency, reason in *why); DB_E_READ when the image is shorter than its
// counts say or declares no file or no record type.
int dbd_read_image(const uint8_t* bytes, size_t size, dbe_dictionary* dict, std::string* why);
// The file image of a dictionary. Numbers must fit 16 bits and names 1025
// bytes (dbd_check holds).
std::vector<uint8_t> dbd_image(const dbe_dictionary& dict);

// Sizes of the field types ('c' 1, 's' 2, 'i' 'l' 'f' 'd' 4, 'F' 8), 0 for
// 'g' and 'k'.
int dbd_type_size(char type);
// The number of array elements of a field (product of the nonzero dimensions,
// 1 without any); for 'c' strings the first dimension is the length.
int dbd_element_count(const dbe_field_entry& f);
