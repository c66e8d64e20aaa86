#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pages/standards_snapshot.h"

namespace {

// Shared results stay bounded whatever the keywords: by entries and bytes,
// least recently used first, long keywords not kept at all.
TEST(SharedResults, BoundedByEntriesAndBytesLeastRecentlyUsedFirst) {
  SharedResults results;
  std::vector<std::shared_ptr<const std::string>> shown;  // pages still showing them
  auto keep = [&](const std::string& a, std::size_t size) {
    shown.push_back(std::make_shared<const std::string>(size, 's'));
    results.Keep({a, ""}, shown.back());
  };
  keep("first", 10);
  keep("second", 10);
  ASSERT_NE(results.Find({"first", ""}), nullptr);  // now the most recent
  for (std::size_t i = 0; i < SharedResults::kMaxEntries - 1; ++i) keep("k" + std::to_string(i), 10);
  EXPECT_NE(results.Find({"first", ""}), nullptr);
  EXPECT_EQ(results.Find({"second", ""}), nullptr);  // the least recently used went
  EXPECT_EQ(results.Find({"k0", ""}), shown[2]);

  // Bytes: a few large scripts push the rest out.
  const std::size_t large = SharedResults::kMaxBytes / 4;
  for (int i = 0; i < 5; ++i) keep("large" + std::to_string(i), large);
  EXPECT_EQ(results.Find({"large0", ""}), nullptr);
  EXPECT_NE(results.Find({"large4", ""}), nullptr);
  EXPECT_EQ(results.Find({"first", ""}), nullptr);

  // Long keywords are answered but never kept.
  keep(std::string(SharedResults::kMaxKeywordBytes + 1, 'x'), 10);
  EXPECT_EQ(results.Find({std::string(SharedResults::kMaxKeywordBytes + 1, 'x'), ""}), nullptr);
  // A script no page shows any more is not handed out.
  keep("gone", 10);
  shown.pop_back();
  EXPECT_EQ(results.Find({"gone", ""}), nullptr);
}

}  // namespace
