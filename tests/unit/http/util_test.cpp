/*
 * Checks the HTTP text helpers: cookie lookup by exact name, percent-decoding, query splitting,
 * and percent-encoding that the query parser turns back into the original bytes.
 */
#include <gtest/gtest.h>

#include "http/util.h"

namespace {

TEST(HttpText, CookiesQueriesAndDecoding) {
  EXPECT_EQ(http::CookieValue("a=1; velmish=abc; b=2", "velmish"), "abc");
  EXPECT_EQ(http::CookieValue("xvelmish=1;velmish=\"q\"", "velmish"), "q");
  EXPECT_EQ(http::CookieValue("velmish", "velmish"), "");
  // Malformed escapes such as %zz and a trailing %4 are kept as they are, and + decodes to a space
  // unless the second argument is false.
  EXPECT_EQ(http::UrlDecode("a%20b+c%zz%4"), "a b c%zz%4");
  EXPECT_EQ(http::UrlDecode("a+b", false), "a+b");
  // The empty pair between && is dropped, so three pairs remain.
  auto q = http::ParseQuery("IWFileUploader=true&x=%E4%B8%AD&&y");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].second, "中");
  EXPECT_EQ(q[2].first, "y");
}

TEST(HttpText, EncodingRoundTripsThroughTheQueryParser) {
  EXPECT_EQ(http::UrlEncode("GB/T 1-2 a+b&c=d%_~."), "GB%2FT%201-2%20a%2Bb%26c%3Dd%25_~.");
  EXPECT_EQ(http::UrlEncode("中"), "%E4%B8%AD");
  EXPECT_EQ(http::UrlEncode("a b!", " !"), "a b!");
  const std::string hostile = " '\"<script>&=+%\x01\xF0\x9F\x98\x80 ";
  auto q = http::ParseQuery("k=" + http::UrlEncode(hostile));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].second, hostile);
}

}  // namespace
