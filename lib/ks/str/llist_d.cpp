// Intrusive doubly linked lists.
#include "lib/ks/str/llist_d.h"

#include "lib/ks/thread/pfm.h"

namespace {

// These functions keep a circular list through a head node, so linking and unlinking need no
// special case for either end. Each insertion first turns a zero-filled head into a ring of one,
// then stores the data and links the caller's node in front of a chosen position. Nothing is
// allocated or freed here; the caller owns the nodes.
void make_ready(llist_d_node* head) {
    if (!head->next || !head->prev) {
        head->next = head;
        head->prev = head;
    }
}

// Links node in front of pos (pos may be the head: then at the end).
void link_before(llist_d_node* node, llist_d_node* pos) {
    node->next = pos;
    // pos->prev must be read here and used on the next line before the last line overwrites it.
    node->prev = pos->prev;
    pos->prev->next = node;
    pos->prev = node;
}

}  // namespace

llist_d_node* llist_d_insert(llist_d_node* head, void* data, llist_d_node* node, int where) {
    make_ready(head);
    node->data = data;
    link_before(node, where == 1 ? head->next : head);
    return node;
}

llist_d_node* llist_d_insert(llist_d_node* head, void* data, llist_d_node* node, llist_d_cmp_t cmp) {
    make_ready(head);
    node->data = data;
    llist_d_node* pos = head;
    if (cmp) {
        for (llist_d_node* e = head->next; e != head; e = e->next) {
            // Stopping at 0 puts a new element ahead of its equals: a new 5 entering 3, 5, 7 lands
            // before the old 5.
            if (cmp(data, e->data) <= 0) {
                pos = e;
                break;
            }
        }
    }
    link_before(node, pos);
    return node;
}

llist_d_node* llist_d_insert_before(llist_d_node* head, void* data, llist_d_node* node, llist_d_node* before) {
    make_ready(head);
    node->data = data;
    link_before(node, before);
    return node;
}

void* llist_d_remove(llist_d_node* elem) {
    if (!(elem->next != nullptr && elem->prev != nullptr))
        pfm_assert_fail("elem->next != NULL && elem->prev != NULL", __FILE__, __LINE__);
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
    void* data = elem->data;
    elem->next = nullptr;
    elem->prev = nullptr;
    elem->data = nullptr;
    return data;
}

void llist_d_remove_list(llist_d_node* head) {
    if (!head->next || !head->prev) return;
    llist_d_node* e = head->next;
    while (e != head) {
        // Saved first, because clearing the node destroys the way onward.
        llist_d_node* next = e->next;
        e->next = nullptr;
        e->prev = nullptr;
        e->data = nullptr;
        e = next;
    }
    head->next = head;
    head->prev = head;
}

bool llist_d_threaded(const llist_d_node* node) { return node->next != nullptr && node->prev != nullptr; }
