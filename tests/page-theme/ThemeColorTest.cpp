#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

TEST(ThemeColor, Placeholder) { EXPECT_EQ(ThemeColor("#FCFBFA").cssValue(), "#fcfbfa"); }

}  // namespace
}  // namespace lirvex
