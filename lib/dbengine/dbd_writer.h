// The dictionary writer: a schema described in code becomes a dictionary
// file that d_open reads. The writer lays out every record slot (header,
// optional-key bitmap, set and member pointers, then the data fields in the
// order and alignment of the caller's C structure), numbers the keys, sizes
// data slots and key nodes to their files' pages, and checks the result as
// the reader will.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_dict.h"

struct dbd_component_def {
    std::string field;  // a plain field of the same record
    bool descending = false;
};

struct dbd_field_def {
    std::string name;
    char type = 'c';            // c s i l f F d g k
    std::array<int, 3> dims{};  // 'c': the string length first; arrays
    char key = 'n';             // 'n' no key, 'd' duplicates allowed, 'u' unique
    bool optional = false;      // an optional key, stored only by d_keystore
    bool is_unsigned = false;
    std::string key_file;                       // the key file of a key
    int group_elements = 0;                     // 'g': the next fields that make up the group
    std::vector<dbd_component_def> components;  // 'k'
};

struct dbd_record_def {
    std::string name;
    std::string file;  // its data file
    bool timestamped = false;
    bool is_static = false;
    bool system = false;                // the system record: no fields, owner of sets
    std::vector<dbd_field_def> fields;  // compound keys ('k') after the others
};

struct dbd_member_def {
    std::string record;
    std::vector<std::string> sort_fields;  // for orders 'a' and 'd'
};

struct dbd_set_def {
    std::string name;
    char order = 'l';  // 'f' first, 'l' last, 'n' next, 'a' ascending, 'd' descending
    std::string owner;
    std::vector<dbd_member_def> members;
    bool timestamped = false;
};

struct dbd_file_def {
    std::string name;   // the file's name as d_open resolves it
    char kind = 'd';    // 'd' data file, 'k' key file
    int page_size = 0;  // 0: the schema's page size
    bool is_static = false;
};

struct dbd_schema {
    int page_size = 1024;
    std::vector<dbd_file_def> files;
    std::vector<dbd_record_def> records;
    std::vector<dbd_set_def> sets;
};

// Builds the dictionary of a schema: 0, or -1 with the reason in *why.
int dbd_build(const dbd_schema& schema, dbe_dictionary* dict, std::string* why);
// The offset of a field within the caller's record buffer (record name,
// field name), or -1 when unknown.
int dbd_field_offset(const dbd_schema& schema, const dbe_dictionary& dict, const std::string& record,
                     const std::string& field);
// Builds the dictionary and replaces path by it durably through the engine's
// I/O layer (platform/filereplace.h: a temporary of the process's own, forced,
// renamed, the directory forced): 0, or -1 with the reason ("<path>: <the
// error>"). A failure leaves the old dictionary, or from the directory's sync
// on, the new one.
int dbd_write(const dbd_schema& schema, const std::string& path, std::string* why);
