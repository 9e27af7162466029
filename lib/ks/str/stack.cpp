// Stacks on lists.
#include "lib/ks/str/stack.h"

#include "lib/ks/str/list.h"

namespace {

// Builds a stack on a list that only grows: each push appends a cell whose record holds the
// previous top cell, and pops follow those links back without removing cells. Heap stacks free
// their records one by one, on pop or on destroy; for other areas only the list is handed back
// here.
struct stack_elem {
    list_cell* prev_top;
    size_t length;
    void* data;
};

bool on_heap(const stack* s) { return s->area == STG_AREA_HEAP; }

}  // namespace

stack* stack_create(stg_area_t area, size_t elem_len) {
    auto* s = static_cast<stack*>(stg_alloc(area, sizeof(stack)));
    if (!s) return nullptr;
    s->elements = list_try_create(area, 0);
    if (!s->elements) {
        if (area == STG_AREA_HEAP) stg_free(s);
        return nullptr;
    }
    s->area = area;
    s->top = nullptr;
    s->elem_len = elem_len;
    return s;
}

int stack_push(stack* s, void* data) { return stack_varlen_push(s, data, s->elem_len); }

int stack_varlen_push(stack* s, void* data, size_t length) {
    auto* e = static_cast<stack_elem*>(stg_alloc(s->area, sizeof(stack_elem)));
    if (!e) return 1;
    *e = stack_elem{s->top, length, data};
    // s->top moves only after both the record and its cell exist, so a failed push leaves the top
    // as it was.
    list_cell* cell = list_try_append(s->elements, e);
    if (!cell) {
        if (on_heap(s)) stg_free(e);
        return 1;
    }
    s->top = cell;
    return 0;
}

int stack_pop(stack* s, void** data, size_t* length) {
    if (!s || !s->top) {
        if (data) *data = nullptr;
        if (length) *length = 0;
        return 1;
    }
    list_cell* popped = s->top;
    auto* e = static_cast<stack_elem*>(list_get_data(s->elements, popped));
    if (data) *data = e->data;
    if (length) *length = e->length;
    // Push A, push B, pop, push C: C links straight to A's cell, although B's cell still lies
    // between them in the list.
    s->top = e->prev_top;
    if (on_heap(s)) {
        stg_free(e);
        // The list keeps the popped cell (it counts pushes); its record is gone.
        list_set_data(s->elements, popped, nullptr);
    }
    return 0;
}

int stack_depth(const stack* s) { return s ? list_length(s->elements) : 0; }

void stack_destroy(stack** sp) {
    if (!sp || !*sp) return;
    stack* s = *sp;
    if (on_heap(s)) {
        // Elements still pushed are heap records of their own.
        for (list_cell* c = s->top; c;) {
            auto* e = static_cast<stack_elem*>(list_get_data(s->elements, c));
            // The link is read before the record holding it is freed.
            c = e->prev_top;
            stg_free(e);
        }
    }
    list_destroy(s->elements);
    if (on_heap(s)) stg_free(s);
    *sp = nullptr;
}
