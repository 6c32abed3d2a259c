#include <gtest/gtest.h>
#include "driver/text_records.h"
TEST(Placeholder, Builds) { SUCCEED(); }
