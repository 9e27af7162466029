// Linked into the programs of cmake/per_case_tests.cmake: their main runs each
// case in a process of its own (testing/test_main.cpp).
extern "C" const int orvel_test_each_case_alone = 1;
