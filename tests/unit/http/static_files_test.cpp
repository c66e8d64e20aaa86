/*
 * Checks that ResolveUnder accepts a request path only when it resolves to a place inside a
 * temporary root. Dot-dot segments, backslashes, control bytes and a symlink leading out of the
 * root are all refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http/static_files.h"

namespace {

TEST(HttpText, PathsLeadingOutsideAreRefused) {
  // The process id in the name keeps test runs that happen at the same time apart.
  auto root = std::filesystem::temp_directory_path() / ("norvaly-root-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "iwbs");
  EXPECT_TRUE(http::ResolveUnder(root, "/iwbs/x.js").has_value());
  for (const char* bad : {"/../etc/passwd", "/iwbs/../../x", "/iwbs/..", "/a\\..\\b", "/x\x01"})
    EXPECT_FALSE(http::ResolveUnder(root, bad).has_value()) << bad;
  // The link sits inside the root, so refusing it shows that resolution follows links rather than
  // only checking the path text.
  std::filesystem::create_symlink("/etc", root / "iwbs" / "out");
  EXPECT_FALSE(http::ResolveUnder(root, "/iwbs/out/passwd").has_value());
  std::filesystem::remove_all(root);
}

}  // namespace
