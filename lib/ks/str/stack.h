// Stacks of data pointers with a length each, built on a list in a memory
// area (handle 1: the heap). Running out of memory is reported, not fatal.
#pragma once

#include <cstddef>

#include "lib/ks/thread/stg.h"

struct list;
struct list_cell;

struct stack {
    stg_area_t area;
    list* elements;   // one cell per push
    list_cell* top;   // cell of the top element; null when empty
    size_t elem_len;  // length of stack_push elements
};

// Null when the area cannot supply the stack.
stack* stack_create(stg_area_t area, size_t elem_len);
// Push with the stack's element length, or an explicit one: 0, or 1 when
// memory ran out.
int stack_push(stack* s, void* data);
int stack_varlen_push(stack* s, void* data, size_t length);
// 0 with the top element's data and length, which leaves the stack; 1 with
// null and 0 when the stack is empty. Outs may be null.
int stack_pop(stack* s, void** data, size_t* length);
// Pushes since the stack was created (pops do not lower it).
int stack_depth(const stack* s);
// Frees what a heap stack holds, and sets *s to null.
void stack_destroy(stack** s);
