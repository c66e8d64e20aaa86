/*
 * Tests the streaming multipart reader and the helpers that read header parameters. Parse feeds a
 * body to a MultipartReader in pieces split at given offsets, collects what three callbacks
 * report, then calls Finish. The main test requires the first part's content to come out byte for
 * byte the same however the body is cut, including single cuts around its closing delimiter. Other
 * tests require malformed bodies to throw runtime_error, and check boundary, file-name and
 * upload-name parsing on tables of cases.
 */
#include <gtest/gtest.h>

#include <random>

#include "http/multipart.h"

namespace {

// Filled by the reader's callbacks. headers is replaced at each header callback, content is
// appended at each data callback, and ended records the end callback.
struct Parsed {
  std::map<std::string, std::string> headers;
  std::string content;
  bool ended = false;
};

Parsed Parse(const std::string& boundary, const std::string& body, const std::vector<std::size_t>& cuts) {
  Parsed out;
  http::MultipartReader reader(boundary, {[&](const auto& h) { out.headers = h; },
                                          [&](const char* d, std::size_t n) { out.content.append(d, n); },
                                          [&] { out.ended = true; }});
  // at is how much of the body has been fed so far.
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // A cut not past the previous one, or beyond the body, is skipped, so duplicate random offsets
    // do no harm. The rest of the body is fed after the loop, so an empty cut list feeds the whole
    // body in one call.
    if (cut <= at || cut > body.size()) continue;
    reader.Feed(body.data() + at, cut - at);
    at = cut;
  }
  reader.Feed(body.data() + at, body.size() - at);
  reader.Finish();
  return out;
}

TEST(Multipart, FirstPartWholeWhereverTheBodyIsCut) {
  const std::string boundary = "----b0undary";
  // Content that holds near-misses of the delimiter, and every byte value.
  std::string content = "start\r\n--\r\n------b0undar\r\n----b0undarz";
  for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
  // The 70000 x bytes make the content longer than the 65536-byte feed step. The trailing text is
  // the delimiter one character short, which the reader must pass on as content once it sees it is
  // not a real delimiter.
  content += std::string(70000, 'x') + "\r\n----b0undar" + "end";
  const std::string body = "preamble\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           content + "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nsecond\r\n--" +
                           boundary + "--\r\n";
  // The fixed seed makes the random cut sets the same on every run, so a failure can be
  // reproduced.
  std::mt19937 random(7);
  std::vector<std::vector<std::size_t>> cut_sets = {{}};
  // Evenly spaced cuts. Step 1 feeds one byte per call, and step 65536 splits the body about once.
  for (std::size_t step : {1u, 2u, 13u, 17u, 4096u, 65536u}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < body.size(); at += step) cuts.push_back(at);
    cut_sets.push_back(cuts);
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 30; ++i) cuts.push_back(random() % body.size());
    // Sorted because Parse skips any cut not past the one before it.
    std::sort(cuts.begin(), cuts.end());
    cut_sets.push_back(cuts);
  }
  // Cuts right around the closing delimiter of the first part.
  const std::size_t close = body.find("\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"g\"");
  for (std::size_t k = 0; k < 20; ++k) cut_sets.push_back({close - 10 + k});
  for (const auto& cuts : cut_sets) {
    Parsed p = Parse(boundary, body, cuts);
    ASSERT_TRUE(p.ended);
    // The size is compared first so that a mismatch in the content of more than 70000 bytes
    // reports briefly, with the number of cuts naming the set.
    ASSERT_EQ(p.content.size(), content.size()) << cuts.size();
    ASSERT_EQ(p.content, content);
    // The header was sent as Content-Type but is looked up in lower case.
    EXPECT_EQ(p.headers["content-type"], "application/octet-stream");
  }
}

TEST(Multipart, MalformedBodiesAreRefused) {
  const std::string boundary = "bb";
  // Refused in order: no delimiter at all, a closing delimiter with no part, a part never closed,
  // a header line without a colon, and a 20000-byte header block that never ends.
  const std::string cases[] = {
      "no delimiter at all",
      "--bb--\r\n",
      "--bb\r\nContent-Disposition: form-data\r\n\r\nnever closed",
      "--bb\r\nNoColonHere\r\n\r\nx\r\n--bb--",
      "--bb\r\n" + std::string(20000, 'h'),
  };
  for (const auto& body : cases) EXPECT_THROW(Parse(boundary, body, {}), std::runtime_error) << body.substr(0, 30);
  // A part without headers is still a part.
  EXPECT_EQ(Parse(boundary, "--bb\r\n\r\nplain\r\n--bb--\r\n", {}).content, "plain");
}

TEST(Multipart, HeaderParameters) {
  // The media type matches regardless of case, and a quoted boundary may hold blanks and a
  // semicolon. Another media type, or an empty or missing boundary, gives nullopt.
  const std::pair<std::string, std::optional<std::string>> boundaries[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
  };
  for (const auto& [type, boundary] : boundaries) EXPECT_EQ(http::MultipartBoundary(type), boundary) << type;

  // Any path before the last backslash or drive colon is dropped, and a quoted semicolon stays in
  // the name. "../up.txt" is returned as it is, and SafeUploadName refuses such names.
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"form-data; name=\"f\"; filename=\"报告.pdf\"", "报告.pdf"},
      {"form-data; filename=\"C:\\docs\\a.txt\"", "a.txt"},
      {"form-data; filename=\"d:x.txt\"", "x.txt"},
      {"form-data; filename=plain.txt", "plain.txt"},
      {"form-data; filename=\"a;b.txt\"; name=\"f\"", "a;b.txt"},
      {"form-data; filename=\"../up.txt\"", "../up.txt"},
      {"form-data; name=\"f\"", std::nullopt},
  };
  for (const auto& [header, name] : names) EXPECT_EQ(http::DispositionFileName(header), name) << header;

  // Non-ASCII names and inner dots or blanks pass. Empty names, names starting with a dot,
  // separators, control characters and the two byte-escape names are refused.
  const std::pair<std::string, bool> safe[] = {
      {"报告.pdf", true}, {"a b.txt", true}, {".hidden", false}, {".upload-0123456789abcdef0123456789abcdef.part", false}, {"a.b.pdf", true}, {"", false}, {".", false}, {"..", false},
      {"../x", false}, {"a/b", false}, {"a\\b", false}, {"a\tb", false}, {"\xff.txt", false}, {"\xc0\xaf", false},
  };
  for (const auto& [name, ok] : safe) EXPECT_EQ(http::SafeUploadName(name), ok) << name;
}

}  // namespace
