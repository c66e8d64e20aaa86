#include <gtest/gtest.h>

#include "http/util.h"

namespace {

TEST(HttpText, CookiesQueriesAndDecoding) {
  EXPECT_EQ(http::CookieValue("a=1; velmish=abc; b=2", "velmish"), "abc");
  EXPECT_EQ(http::CookieValue("xvelmish=1;velmish=\"q\"", "velmish"), "q");
  EXPECT_EQ(http::CookieValue("velmish", "velmish"), "");
  EXPECT_EQ(http::UrlDecode("a%20b+c%zz%4"), "a b c%zz%4");
  EXPECT_EQ(http::UrlDecode("a+b", false), "a+b");
  auto q = http::ParseQuery("IWFileUploader=true&x=%E4%B8%AD&&y");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].second, "中");
  EXPECT_EQ(q[2].first, "y");
}

}  // namespace
