// Stacks on the heap and in areas.
#include "lib/ks/str/stack.h"

#include <gtest/gtest.h>

namespace {

class StackTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) area_ = stg_create_area(64);
    }
    void TearDown() override {
        if (area_ != STG_AREA_HEAP) stg_delete_area(&area_);
    }
    stg_area_t area_ = STG_AREA_HEAP;
};

TEST_P(StackTest, PopOfAnEmptyStack) {
    stack* s = stack_create(area_, 4);
    ASSERT_NE(s, nullptr);
    void* data = &data;
    size_t len = 99;
    EXPECT_EQ(stack_pop(s, &data, &len), 1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(stack_depth(s), 0);
    stack_destroy(&s);
    EXPECT_EQ(s, nullptr);
    stack_destroy(&s);  // null: nothing
}

TEST_P(StackTest, LastInFirstOutWithLengths) {
    stack* s = stack_create(area_, 4);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(stack_push(s, &a), 0);
    EXPECT_EQ(stack_varlen_push(s, &b, 17), 0);
    void* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(stack_pop(s, &data, &len), 0);
    EXPECT_EQ(data, &b);
    EXPECT_EQ(len, 17u);
    EXPECT_EQ(stack_depth(s), 2);  // counts pushes, not what is left
    // A push after a pop sits on the element below the popped one.
    EXPECT_EQ(stack_push(s, &c), 0);
    EXPECT_EQ(stack_pop(s, &data, &len), 0);
    EXPECT_EQ(data, &c);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(stack_pop(s, &data, nullptr), 0);
    EXPECT_EQ(data, &a);
    EXPECT_EQ(stack_pop(s, nullptr, nullptr), 1);
    EXPECT_EQ(stack_depth(s), 3);
    stack_destroy(&s);
}

TEST_P(StackTest, DestroyWithElementsLeft) {
    // On the heap, what is still pushed is freed with the stack (the leak
    // checker watches).
    stack* s = stack_create(area_, 0);
    int v[10];
    for (int& x : v) ASSERT_EQ(stack_push(s, &x), 0);
    void* data = nullptr;
    stack_pop(s, &data, nullptr);
    EXPECT_EQ(data, &v[9]);
    stack_destroy(&s);
}

INSTANTIATE_TEST_SUITE_P(HeapAndArea, StackTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Area" : "Heap"; });

}  // namespace
