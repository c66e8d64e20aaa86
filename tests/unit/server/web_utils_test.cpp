/*
 * Checks GreetingForHour at both ends of each greeting's hour range across 0 to 23, so a boundary
 * moved by one hour fails at that named hour.
 */
#include <gtest/gtest.h>

#include "server/WebUtils.h"

namespace {

TEST(Greeting, HourBoundaries) {
  const std::pair<int, const char*> cases[] = {
      {0, "午夜"},  {4, "午夜"},  {5, "早上"},  {7, "早上"},  {8, "上午"},  {10, "上午"},
      {11, "中午"}, {13, "中午"}, {14, "下午"}, {18, "下午"}, {19, "晚上"}, {23, "晚上"},
  };
  for (auto [hour, word] : cases) EXPECT_EQ(GreetingForHour(hour), word) << hour;
}

}  // namespace
