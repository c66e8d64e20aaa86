/*
 * Tests the range, date and entity-tag helpers used for file responses, mostly as tables of input
 * and expected output. Range results are turned into short strings so that each table row compares
 * a single piece of text. Every range case assumes a 1000-byte file, except two at the end that
 * use an empty file.
 */
#include <gtest/gtest.h>

#include "http/file_response.h"

namespace {

using Range = std::variant<http::WholeFile, http::ByteRange, http::Unsatisfiable>;

// Turns the three range outcomes into text. "whole" means the header is ignored and the whole file
// is served, and "416" means the range is unsatisfiable. A byte range shows as first+length, so
// bytes=10- on 1000 bytes shows as 10+990.
std::string Show(const Range& r) {
  if (std::holds_alternative<http::WholeFile>(r)) return "whole";
  if (std::holds_alternative<http::Unsatisfiable>(r)) return "416";
  const auto& b = std::get<http::ByteRange>(r);
  return std::to_string(b.first) + "+" + std::to_string(b.length);
}

TEST(FileResponse, RangeHeaders) {
  // A suffix such as bytes=-1 counts back from the end, giving start 1000-1=999. A suffix longer
  // than the file is clamped to 0+1000. Malformed, reversed, multi-range or overflowing headers
  // fall back to "whole" rather than 416. Only a start at or past the end, or a zero suffix, is
  // unsatisfiable.
  const std::pair<const char*, const char*> cases[] = {
      {"", "whole"},
      {"bytes=0-0", "0+1"},
      {"bytes=0-99", "0+100"},
      {"bytes=10-", "10+990"},
      {"bytes=990-5000", "990+10"},  // the end is cut at the file's
      {"bytes=-1", "999+1"},
      {"bytes=-5000", "0+1000"},
      {" bytes = 5-6 ", "whole"},  // no blank inside "bytes="
      {"bytes= 5 - 6 ", "5+2"},
      {"bytes=1000-", "416"},
      {"bytes=-0", "416"},
      {"bytes=6-5", "whole"},
      {"bytes=0-1,3-4", "whole"},
      {"bytes=a-b", "whole"},
      {"bytes=-", "whole"},
      {"bytes=5", "whole"},
      {"items=0-1", "whole"},
      {"bytes=99999999999999999999-", "whole"},  // too large to be a number
      {"bytes=0-99999999999999999999", "whole"},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(Show(http::ParseRange(header, 1000)), expected) << header;
  // With a zero-length file there is no byte to serve, so an open range from 0 and a suffix both
  // give 416.
  EXPECT_EQ(Show(http::ParseRange("bytes=0-", 0)), "416");
  EXPECT_EQ(Show(http::ParseRange("bytes=-3", 0)), "416");
}

TEST(FileResponse, DatesAndEntityTags) {
  // The round trip through HttpDate and ParseHttpDate checks that formatting and parsing agree on
  // the same instant. The next check adds that blanks around the text are trimmed.
  EXPECT_EQ(http::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http::ParseHttpDate(" Sun, 06 Nov 1994 08:49:37 GMT "), 784111777);
  // A missing GMT zone or trailing text makes the whole parse fail, with no partial result.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x"})
    EXPECT_EQ(http::ParseHttpDate(bad), std::nullopt) << bad;

  // A weak W/ tag still matches, "*" matches any tag, and an empty list matches nothing. The tag
  // must keep its quotes: a bare a-1 or one with an unclosed quote does not match.
  const std::pair<const char*, bool> lists[] = {
      {"\"a-1\"", true}, {"W/\"a-1\"", true}, {"\"b\", \"a-1\"", true}, {"*", true},
      {"\"a-2\"", false}, {"a-1", false},     {"", false},               {"\"a-1", false},
  };
  for (const auto& [list, listed] : lists) EXPECT_EQ(http::EntityTagListed(list, "\"a-1\""), listed) << list;
}

}  // namespace
