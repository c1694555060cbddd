#include <gtest/gtest.h>
TEST(Walk, Placeholder) {}
