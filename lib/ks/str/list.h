// Singly linked lists of data pointers with optional attribute bytes per
// cell, allocated from a memory area (handle 1: the heap). Running out of
// memory is fatal: the message is printed and the process stops.
#pragma once

#include <cstddef>

#include "lib/ks/thread/imsg_table.h"
#include "lib/ks/thread/stg.h"

// A cell is followed by the list's attribute bytes.
struct list_cell {
    list_cell* next;
    void* data;
};

struct list {
    list_cell* first;
    list_cell* last;
    stg_area_t area;
    unsigned attr_bytes;
};

// Message table of the module (catalog "ks_lib", module "ks/list", set 7).
const imsg_msg_table_t* _list_ks_msg_table_adr();

list* list_create(stg_area_t area, unsigned attr_bytes);
// As list_create and list_append, but null instead of stopping the process
// when no memory is left (for containers that report exhaustion).
list* list_try_create(stg_area_t area, unsigned attr_bytes);
list_cell* list_try_append(list* l, void* data);
// Both return the new cell; `after` null inserts at the front.
list_cell* list_append(list* l, void* data);
list_cell* list_insert(list* l, list_cell* after, void* data);
// Unlinks the cell, and frees it when the list lives on the heap; a cell
// that is not in the list is left alone.
void list_remove(list* l, list_cell* cell);
// The cell after `cell` (the first when null) and its data; null (and null
// data) at the end.
list_cell* list_next(const list* l, const list_cell* cell, void** data);
// Data of the last cell; null for an empty or null list.
void* list_final(const list* l);
int list_is_empty(const list* l);  // true for null or empty
int list_length(const list* l);    // 0 for null
void* list_get_data(const list* l, const list_cell* cell);
void list_set_data(list* l, list_cell* cell, void* data);
// Address of the cell's attribute bytes; *length gets their count.
unsigned char* list_get_attrs(const list* l, list_cell* cell, unsigned* length);
// Copies length bytes into the cell's attribute bytes; more than the list
// provides is fatal.
void list_set_attrs(list* l, list_cell* cell, unsigned length, const void* source);
// Appends a copy of every cell of src (data and the common attribute bytes);
// src is unchanged.
void list_concat(list* dst, const list* src);
// Frees the cells and the list of a heap list; an area list is left to its area.
void list_destroy(list* l);
