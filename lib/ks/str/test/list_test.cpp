// Singly linked lists on the heap and in areas.
#include "lib/ks/str/list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests compare the addresses of these arrays, not their text. They are writable because the
// list takes plain void pointers.
char A[] = "a", B[] = "b", C[] = "c", D[] = "d";

// Passing a null cell to list_next asks for the first one; passing a cell asks for the one after
// it. The loop ends on a null cell and not on null data, so stored null pointers would not cut the
// walk short.
std::vector<void*> contents(const list* l) {
    std::vector<void*> out;
    void* data = nullptr;
    for (list_cell* c = list_next(l, nullptr, &data); c; c = list_next(l, c, &data)) out.push_back(data);
    return out;
}

// Every case runs on a heap list and on an area list.
class ListTest : public ::testing::TestWithParam<bool> {
protected:
    // The parameter selects the storage: true makes an area, false leaves area_ at the heap value.
    void SetUp() override {
        if (GetParam()) area_ = stg_create_area(128);
    }
    // The heap value is not an area that can be deleted, so it is skipped. The tests destroy their
    // lists before this runs.
    void TearDown() override {
        if (area_ != STG_AREA_HEAP) stg_delete_area(&area_);
    }
    list* make(unsigned attrs = 0) { return list_create(area_, attrs); }
    stg_area_t area_ = STG_AREA_HEAP;
};

TEST_P(ListTest, EmptyAndNullLists) {
    list* l = make();
    // Starts non-null so that the check below proves list_next clears it on an empty list.
    void* data = A;
    EXPECT_EQ(list_next(l, nullptr, &data), nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(list_is_empty(l));
    EXPECT_TRUE(list_is_empty(nullptr));
    EXPECT_EQ(list_length(l), 0);
    EXPECT_EQ(list_length(nullptr), 0);
    EXPECT_EQ(list_final(l), nullptr);
    EXPECT_EQ(list_final(nullptr), nullptr);
    list_destroy(l);
}

// Insert puts the new cell after the given one, and a null cell means the front. The list goes
// from B to A B, then A B D, and C after b gives A B C D.
TEST_P(ListTest, AppendInsertAndWalk) {
    list* l = make();
    list_cell* b = list_append(l, B);
    list_insert(l, nullptr, A);  // front
    list_cell* d = list_append(l, D);
    list_insert(l, b, C);
    EXPECT_EQ(contents(l), (std::vector<void*>{A, B, C, D}));
    EXPECT_EQ(list_length(l), 4);
    EXPECT_EQ(list_final(l), D);
    list_insert(l, d, A);  // after the last: becomes the last
    EXPECT_EQ(list_final(l), A);
    EXPECT_EQ(list_get_data(l, b), B);
    list_set_data(l, b, D);
    EXPECT_EQ(list_get_data(l, b), D);
    void* data = nullptr;
    // d was the last cell until the insert above, so its link and the list's last pointer must
    // both lead to the new cell.
    EXPECT_EQ(list_next(l, d, &data), l->last);
    EXPECT_EQ(data, A);
    list_destroy(l);
}

// Removes a middle, a last and a first cell in turn, because each needs different links repaired.
TEST_P(ListTest, RemoveKeepsEndsRight) {
    list* l = make();
    list_cell* a = list_append(l, A);
    list_cell* b = list_append(l, B);
    list_cell* c = list_append(l, C);
    list_remove(l, b);
    EXPECT_EQ(contents(l), (std::vector<void*>{A, C}));
    list_remove(l, c);
    EXPECT_EQ(list_final(l), A);
    // An append goes through the last pointer. Had it stayed on the removed cell c, D would be
    // linked to a cell outside the list and be lost.
    list_append(l, D);
    EXPECT_EQ(contents(l), (std::vector<void*>{A, D}));
    list_remove(l, a);
    EXPECT_EQ(contents(l), (std::vector<void*>{D}));
    EXPECT_EQ(l->first, l->last);

    list* other = make();
    list_cell* foreign = list_append(other, A);
    list_remove(l, foreign);  // not in l: both lists unchanged
    EXPECT_EQ(contents(l), (std::vector<void*>{D}));
    EXPECT_EQ(contents(other), (std::vector<void*>{A}));
    list_destroy(other);
    list_destroy(l);
}

TEST_P(ListTest, AttributeBytes) {
    list* l = make(6);
    list_cell* c = list_append(l, A);
    unsigned n = 0;
    // The pointer refers to the bytes inside the cell, not to a copy: the store made after this
    // call is visible through it.
    unsigned char* attrs = list_get_attrs(l, c, &n);
    EXPECT_EQ(n, 6u);
    list_set_attrs(l, c, 6, "abcdef");
    EXPECT_EQ(std::memcmp(attrs, "abcdef", 6), 0);
    // A shorter store replaces only the leading bytes, so "abcdef" becomes "XYcdef".
    list_set_attrs(l, c, 2, "XY");
    EXPECT_EQ(std::memcmp(list_get_attrs(l, c, &n), "XYcdef", 6), 0);
    // The next cell's bytes are its own.
    list_cell* d = list_append(l, B);
    list_set_attrs(l, d, 6, "ghijkl");
    EXPECT_EQ(std::memcmp(list_get_attrs(l, c, &n), "XYcdef", 6), 0);
    list_destroy(l);
}

// The lists offer 4 and 2 attribute bytes, so 2 are copied for each cell and the other 2 stay
// zero. The source keeps its own cells.
TEST_P(ListTest, ConcatCopiesTheCommonAttributeBytes) {
    list* dst = make(4);
    list* src = make(2);
    list_append(dst, A);
    list_set_attrs(src, list_append(src, B), 2, "bb");
    list_set_attrs(src, list_append(src, C), 2, "cc");
    list_concat(dst, src);
    EXPECT_EQ(contents(dst), (std::vector<void*>{A, B, C}));
    EXPECT_EQ(contents(src), (std::vector<void*>{B, C}));
    unsigned n = 0;
    EXPECT_EQ(std::memcmp(list_get_attrs(dst, dst->last, &n), "cc\0\0", 4), 0);

    // The walk must stop at the cell that was last when the call began. Otherwise it would follow
    // its own new cells without end.
    list_concat(dst, dst);  // with itself: copied once
    EXPECT_EQ(contents(dst), (std::vector<void*>{A, B, C, A, B, C}));
    list_destroy(src);
    list_destroy(dst);
}

INSTANTIATE_TEST_SUITE_P(HeapAndArea, ListTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Area" : "Heap"; });

TEST(ListDeathTest, TooManyAttributeBytesStopsTheProcess) {
    // The threadsafe style runs the binary again for the child process, so the death check does
    // not depend on the state of a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    list* l = list_create(STG_AREA_HEAP, 4);
    list_cell* c = list_append(l, A);
    EXPECT_DEATH(list_set_attrs(l, c, 5, "12345"), "Attempt to store 5 attribute bytes in list providing 4 bytes");
    list_destroy(l);
}

// The list is not destroyed on its own here, since its storage comes from the area and goes with
// it.
TEST(ListTest, TryFormsOnAnArea) {
    stg_area_t area = stg_create_area(64);
    list* l = list_try_create(area, 0);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(list_try_append(l, A), nullptr);
    ASSERT_NE(list_try_append(l, B), nullptr);
    EXPECT_EQ(contents(l), (std::vector<void*>{A, B}));
    stg_delete_area(&area);
}

}  // namespace
