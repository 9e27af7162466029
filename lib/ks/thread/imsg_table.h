// Message tables: every module names its user-visible texts through one
// constant table; a message is (table, 0-based index).
#pragma once

#include <cstdint>

struct imsg_msg_table_t {
    const char* catalog;       // catalog holding the module's set, e.g. "ks_lib"
    const char* module;        // subsystem shown in prefixes, e.g. "ks/imsg"
    int16_t set;               // the module's set in the catalog
    int16_t count;             // entries in texts and numbers
    const char* const* texts;  // built-in texts (formats)
    const int16_t* numbers;    // catalog message number of each index, ascending
};

// Defines the accessor `_<module>_<catalog>_msg_table_adr` for a table built
// from two parallel arrays of equal length.
#define IMSG_DEFINE_TABLE(accessor, catalog_name, module_name, set_no, texts_arr, numbers_arr)                   \
    static_assert(sizeof(texts_arr) / sizeof((texts_arr)[0]) == sizeof(numbers_arr) / sizeof((numbers_arr)[0]),  \
                  "message table arrays differ");                                                                \
    const imsg_msg_table_t* accessor() {                                                                         \
        static const imsg_msg_table_t table = {                                                                  \
            catalog_name, module_name, set_no, static_cast<int16_t>(sizeof(texts_arr) / sizeof((texts_arr)[0])), \
            texts_arr,    numbers_arr};                                                                          \
        return &table;                                                                                           \
    }

// The general table of the base library (catalog "ks_lib", module "ks", set 9).
const imsg_msg_table_t* _ks_ks_msg_table_adr();
// The message layer's own table (catalog "ks_lib", module "ks/imsg", set 10).
const imsg_msg_table_t* _imsg_ks_msg_table_adr();
