// Intrusive doubly linked lists: each element embeds a node, and the list
// head is a node of the same shape. A zero-filled head is an empty list; it
// points to itself from the first insertion on. A node whose next or prev is
// null is not linked.
#pragma once

struct llist_d_node {
    llist_d_node* next;
    llist_d_node* prev;
    void* data;
};

// Orders elements: negative, 0 or positive as new_data sorts before, with or
// after elem_data.
typedef int (*llist_d_cmp_t)(void* new_data, void* elem_data);

// Stores data in the node and links it: `where` 0 appends at the end, 1
// inserts at the front. Returns the node.
llist_d_node* llist_d_insert(llist_d_node* head, void* data, llist_d_node* node, int where);
// As above, ordered: the node goes before the first element for which cmp
// gives 0 or less, else at the end (a null cmp appends).
llist_d_node* llist_d_insert(llist_d_node* head, void* data, llist_d_node* node, llist_d_cmp_t cmp);
// Links the node in front of the linked element `before`.
llist_d_node* llist_d_insert_before(llist_d_node* head, void* data, llist_d_node* node, llist_d_node* before);
// Unlinks the node, clears its links and data and returns the data; the
// node must be linked (assertion).
void* llist_d_remove(llist_d_node* node);
// Unlinks and clears every element; the head stays an empty list.
void llist_d_remove_list(llist_d_node* head);
// True when the node is linked (both links set).
bool llist_d_threaded(const llist_d_node* node);
