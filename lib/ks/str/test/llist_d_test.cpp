// Intrusive doubly linked lists.
#include "lib/ks/str/llist_d.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The links live inside the element, so the list allocates nothing. The data pointer of the node
// leads back to the item that contains it.
struct item {
    int value;
    llist_d_node node;
};

// An empty list has two forms: a zero-filled head with null links, or a head that points to
// itself. The null check covers the first, and the loop condition ends at once for the second.
std::vector<int> forward(llist_d_node* head) {
    std::vector<int> out;
    if (!head->next) return out;
    for (llist_d_node* n = head->next; n != head; n = n->next) out.push_back(static_cast<item*>(n->data)->value);
    return out;
}

// Follows the prev links but builds the result from its front, so a sound list gives the same
// vector as forward. A difference between the two shows a link repaired in one direction only.
std::vector<int> backward(llist_d_node* head) {
    std::vector<int> out;
    if (!head->prev) return out;
    for (llist_d_node* n = head->prev; n != head; n = n->prev)
        out.insert(out.begin(), static_cast<item*>(n->data)->value);
    return out;
}

// The new element comes first. A negative result places it before the element it is compared with.
// The values used here are small, so the subtraction cannot overflow.
int by_value(void* new_data, void* elem_data) {
    return static_cast<item*>(new_data)->value - static_cast<item*>(elem_data)->value;
}

// The last argument selects the place: 0 appends, 1 puts the element in front, and a function
// keeps the list sorted. A head needs no setup beyond zeros, because the first insert links it.
TEST(LlistD, ZeroFilledHeadIsEmptyAndInsertsBothEnds) {
    llist_d_node head = {};
    item a{1, {}}, b{2, {}}, c{3, {}};
    EXPECT_FALSE(llist_d_threaded(&a.node));
    EXPECT_EQ(llist_d_insert(&head, &b, &b.node, 0), &b.node);
    llist_d_insert(&head, &c, &c.node, 0);  // end
    llist_d_insert(&head, &a, &a.node, 1);  // front
    EXPECT_EQ(forward(&head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(backward(&head), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(llist_d_threaded(&a.node));
    EXPECT_EQ(b.node.data, &b);
}

// Removal needs only the node, not the head, and clears its links and data. The cleared links are
// what llist_d_threaded goes by, and they let the node be inserted again.
TEST(LlistD, RemoveUnlinksClearsAndReturnsTheData) {
    llist_d_node head = {};
    item a{1, {}}, b{2, {}}, c{3, {}};
    for (item* i : {&a, &b, &c}) llist_d_insert(&head, i, &i->node, 0);
    EXPECT_EQ(llist_d_remove(&b.node), &b);
    EXPECT_FALSE(llist_d_threaded(&b.node));
    EXPECT_EQ(b.node.data, nullptr);
    EXPECT_EQ(forward(&head), (std::vector<int>{1, 3}));
    EXPECT_EQ(backward(&head), (std::vector<int>{1, 3}));
    llist_d_remove(&a.node);
    llist_d_remove(&c.node);
    // Once used, a head does not go back to null links when the list empties. Code that tests for
    // an empty list has to accept both forms.
    EXPECT_EQ(head.next, &head);  // empty, pointing to itself
    EXPECT_EQ(head.prev, &head);
    llist_d_insert(&head, &b, &b.node, 1);  // a removed node can be linked again
    EXPECT_EQ(forward(&head), (std::vector<int>{2}));
}

TEST(LlistD, ComparisonPutsANewEqualElementFirst) {
    llist_d_node head = {};
    item a{1, {}}, b{5, {}}, c{9, {}}, equal{5, {}}, big{20, {}}, small{0, {}};
    for (item* i : {&a, &b, &c}) llist_d_insert(&head, i, &i->node, by_value);
    llist_d_insert(&head, &equal, &equal.node, by_value);
    llist_d_insert(&head, &big, &big.node, by_value);
    llist_d_insert(&head, &small, &small.node, by_value);
    // Collects the nodes themselves, since the values alone cannot tell the two fives apart.
    std::vector<llist_d_node*> order;
    for (llist_d_node* n = head.next; n != &head; n = n->next) order.push_back(n);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(forward(&head), (std::vector<int>{0, 1, 5, 5, 9, 20}));
    EXPECT_EQ(order[2], &equal.node);  // in front of the element it equals
    EXPECT_EQ(order[3], &b.node);
}

// c goes in first, then a and b each go directly in front of it, which leaves a, b, c.
TEST(LlistD, InsertBeforeAndRemoveList) {
    llist_d_node head = {};
    item a{1, {}}, b{2, {}}, c{3, {}};
    llist_d_insert(&head, &c, &c.node, 0);
    llist_d_insert_before(&head, &a, &a.node, &c.node);
    llist_d_insert_before(&head, &b, &b.node, &c.node);
    EXPECT_EQ(forward(&head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(backward(&head), (std::vector<int>{1, 2, 3}));
    // Clearing the head alone would leave the elements looking linked, so each node is checked as
    // well.
    llist_d_remove_list(&head);
    EXPECT_EQ(forward(&head), std::vector<int>{});
    for (item* i : {&a, &b, &c}) {
        EXPECT_FALSE(llist_d_threaded(&i->node));
        EXPECT_EQ(i->node.data, nullptr);
    }
    llist_d_node never = {};
    llist_d_remove_list(&never);  // a head never used stays zero
    EXPECT_EQ(never.next, nullptr);
}

TEST(LlistDDeathTest, RemovingAnUnlinkedNodeIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Its null links mark the node as belonging to no list. The expected message is the text of
    // the asserted condition, so a change to that condition must be made here too.
    llist_d_node loose = {};
    EXPECT_DEATH(llist_d_remove(&loose), "elem->next != NULL && elem->prev != NULL");
}

}  // namespace
