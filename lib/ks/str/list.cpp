// Singly linked lists over memory areas.
#include "lib/ks/str/list.h"

#include <cstdint>
#include <cstring>

#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"

namespace {

// The module builds singly linked lists whose cells and headers all come from one memory area,
// with optional attribute bytes placed directly behind each cell. Insertion goes through one
// allocator and one relinking step, so the first and last pointers stay consistent wherever a cell
// enters. The try variants return null when memory runs out, while the others print a shared
// message and stop the process. Removal and destruction give memory back only for heap lists.
const char* const kListTexts[] = {
    "Storage allocation returned null pointer, file %s, line %d.\n",
    "Attempt to store %d attribute bytes in list providing %d bytes.\n",
    "Unable to allocate storage\n",
};
const int16_t kListNumbers[] = {2, 3, 4};

}  // namespace

IMSG_DEFINE_TABLE(_list_ks_msg_table_adr, "ks_lib", "ks/list", 7, kListTexts, kListNumbers)

namespace {

// Positions of the texts in kListTexts; the two int arguments passed with MSG_ATTR_TOO_LONG fit
// the two %d of the text at position 1.
enum { MSG_NULL_STORAGE = 0, MSG_ATTR_TOO_LONG = 1, MSG_NO_STORAGE = 2 };

// Must not return: new_cell and list_create hand out their pointer right after this check, so
// callers never test it for null.
[[noreturn]] void no_storage(int line) {
    imsg_print_shared(IMSG_KIND_ERROR, "ks/list", _list_ks_msg_table_adr(), MSG_NO_STORAGE);
    pfm_panic(__FILE__, line);
}

bool on_heap(const list* l) { return l->area == STG_AREA_HEAP; }

unsigned char* attrs_of(list_cell* cell) { return reinterpret_cast<unsigned char*>(cell + 1); }

// Cell and attributes are one block, so a single stg_free releases both. The attributes are zeroed
// here, which list_concat relies on when the source has fewer of them.
list_cell* try_new_cell(list* l, void* data) {
    auto* cell = static_cast<list_cell*>(stg_alloc(l->area, sizeof(list_cell) + l->attr_bytes));
    if (!cell) return nullptr;
    cell->next = nullptr;
    cell->data = data;
    if (l->attr_bytes) std::memset(attrs_of(cell), 0, l->attr_bytes);
    return cell;
}

list_cell* new_cell(list* l, void* data) {
    list_cell* cell = try_new_cell(l, data);
    if (!cell) no_storage(__LINE__);
    return cell;
}

}  // namespace

list* list_try_create(stg_area_t area, unsigned attr_bytes) {
    auto* l = static_cast<list*>(stg_alloc(area, sizeof(list)));
    if (!l) return nullptr;
    l->first = nullptr;
    l->last = nullptr;
    l->area = area;
    l->attr_bytes = attr_bytes;
    return l;
}

list* list_create(stg_area_t area, unsigned attr_bytes) {
    list* l = list_try_create(area, attr_bytes);
    if (!l) no_storage(__LINE__);
    return l;
}

namespace {

// Raises are deferred while cells are relinked, so that a raise on this
// thread never sees a half-linked list.
void link_after(list* l, list_cell* after, list_cell* cell) {
    pfm_inhibit();
    if (after) {
        cell->next = after->next;
        after->next = cell;
    } else {
        cell->next = l->first;
        l->first = cell;
    }
    // Also covers the empty list, where last and after are both null. A front insertion into a
    // filled list leaves last alone, since last is then not null.
    if (l->last == after) l->last = cell;
    pfm_enable();
}

}  // namespace

list_cell* list_append(list* l, void* data) { return list_insert(l, l->last, data); }

list_cell* list_insert(list* l, list_cell* after, void* data) {
    // The cell is allocated before any link changes, so a failure cannot leave the list half
    // altered.
    list_cell* cell = new_cell(l, data);
    link_after(l, after, cell);
    return cell;
}

list_cell* list_try_append(list* l, void* data) {
    list_cell* cell = try_new_cell(l, data);
    if (cell) link_after(l, l->last, cell);
    return cell;
}

// Cells have no back link, so the predecessor is found by a walk from the front; the cost grows
// with the position.
void list_remove(list* l, list_cell* cell) {
    if (!l || !cell) return;
    list_cell* prev = nullptr;
    list_cell* c = l->first;
    while (c && c != cell) {
        prev = c;
        c = c->next;
    }
    if (!c) return;
    pfm_inhibit();
    if (prev)
        prev->next = cell->next;
    else
        l->first = cell->next;
    // Removing the only cell sets last back to null, the state link_after expects of an empty
    // list.
    if (l->last == cell) l->last = prev;
    cell->next = nullptr;
    pfm_enable();
    if (on_heap(l)) stg_free(cell);
}

list_cell* list_next(const list* l, const list_cell* cell, void** data) {
    list_cell* next = cell ? cell->next : (l ? l->first : nullptr);
    if (data) *data = next ? next->data : nullptr;
    return next;
}

void* list_final(const list* l) { return l && l->last ? l->last->data : nullptr; }

int list_is_empty(const list* l) { return !l || !l->first; }

int list_length(const list* l) {
    int n = 0;
    if (l)
        for (const list_cell* c = l->first; c; c = c->next) ++n;
    return n;
}

void* list_get_data(const list*, const list_cell* cell) { return cell->data; }

void list_set_data(list*, list_cell* cell, void* data) { cell->data = data; }

unsigned char* list_get_attrs(const list* l, list_cell* cell, unsigned* length) {
    if (length) *length = l->attr_bytes;
    return attrs_of(cell);
}

// A length below attr_bytes leaves the remaining attribute bytes as they were; with length 0 the
// source is not read and may be null.
void list_set_attrs(list* l, list_cell* cell, unsigned length, const void* source) {
    if (length > l->attr_bytes) {
        imsg_print_shared(IMSG_KIND_ERROR, "ks/list", _list_ks_msg_table_adr(), MSG_ATTR_TOO_LONG,
                          static_cast<int>(length), static_cast<int>(l->attr_bytes));
        pfm_panic(__FILE__, __LINE__);
    }
    if (length) std::memcpy(attrs_of(cell), source, length);
}

void list_concat(list* dst, const list* src) {
    if (!dst || !src) return;
    // With 12 attribute bytes in dst and 8 in src, 8 are copied and the last 4 stay zero.
    unsigned n = dst->attr_bytes < src->attr_bytes ? dst->attr_bytes : src->attr_bytes;
    // The source's last cell is fixed first, so a list concatenated with
    // itself is copied once instead of forever.
    const list_cell* end = src->last;
    for (list_cell* c = src->first; c; c = c->next) {
        list_cell* copy = list_append(dst, c->data);
        if (n) std::memcpy(attrs_of(copy), attrs_of(c), n);
        if (c == end) break;
    }
}

void list_destroy(list* l) {
    if (!l || !on_heap(l)) return;
    list_cell* c = l->first;
    while (c) {
        // The link is read before the cell that holds it is freed.
        list_cell* next = c->next;
        stg_free(c);
        c = next;
    }
    stg_free(l);
}
