/*
 * Holds one test that checks nothing and passes whenever it runs.
 */
#include <gtest/gtest.h>
TEST(placeholder, builds) { SUCCEED(); }
