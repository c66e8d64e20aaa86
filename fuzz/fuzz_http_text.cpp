// Request text handling: decoding must round-trip, splitting must keep
// every byte, and no request path may resolve outside the content folder.
//
// Input: byte 0 gives the length of a cookie name (0..15) that follows it;
// the rest is the text under test.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/file_response.h"
#include "http/static_files.h"
#include "http/util.h"
#include "check.h"

namespace fs = std::filesystem;

namespace {

// A content folder with files, a link that stays inside and links that
// lead out, as a deployed wwwroot may have.
struct Root {
  // canonical is the root with its own links resolved, since /tmp itself may be a link; results
  // are compared against it, not against path.
  fs::path path, canonical;
  Root() {
    // mkdtemp replaces the X's in place and creates the folder, so the name must be a writable
    // array, not a literal.
    char name[] = "/tmp/norvaly-fuzz-root-XXXXXX";
    Check(mkdtemp(name) != nullptr, "temporary root created");
    path = name;
    fs::create_directories(path / "sub" / "deeper");
    std::ofstream(path / "index.html") << "<p>x</p>";
    std::ofstream(path / "sub" / "a.css") << "p{}";
    std::ofstream(path / "sub" / "deeper" / "b.js") << "1";
    // "in" stays inside; "out" leads to the file system root, "sub/up" climbs from sub to above
    // the root, and "sub/passwd" is a file outside it.
    fs::create_directory_symlink("sub", path / "in");
    fs::create_directory_symlink("/", path / "out");
    fs::create_directory_symlink("../..", path / "sub" / "up");
    fs::create_symlink("/etc/passwd", path / "sub" / "passwd");
    canonical = fs::canonical(path);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Compares whole components, not characters: base /a/b holds /a/b/c, because mismatch reaches
// base.end(), but not /a/bc, where "b" and "bc" differ.
bool Under(const fs::path& base, const fs::path& p) {
  auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

// Every byte is encoded, not just reserved ones, and the caller picks the hex case so the decoder
// must take both: "A/" gives "%41%2F" or "%41%2f".
std::string PercentEncodeAll(std::string_view text, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void CheckCookies(std::string_view name, std::string_view text) {
  const std::string value = http::CookieValue(text, name);
  Check(value.empty() || text.find(value) != std::string_view::npos, "a cookie value is a stretch of the header");

  std::string clean_name, clean_value;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') clean_name += c;
  for (char c : text)
    if (c != ';' && c != ' ' && c != '"') clean_value += c;
  // Filtering can leave no name at all, for example from punctuation only, and then no cookie can
  // be built.
  if (clean_name.empty()) return;
  const std::string header = clean_name + "=" + clean_value + "; " + std::string(text);
  Check(http::CookieValue(header, clean_name) == clean_value, "the first cookie of a name is found whole");
}

void CheckDecoding(std::string_view text) {
  const std::string plain = http::UrlDecode(text, false);
  const std::string form = http::UrlDecode(text, true);
  Check(plain.size() <= text.size() && form.size() == plain.size(), "decoding never grows");
  if (text.find('%') == std::string_view::npos) {
    Check(plain == text, "nothing to decode, nothing changed");
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    Check(form == spaced, "'+' is a blank in form data");
  }
  // The hex case follows the parity of the length, so both cases get used; form mode also shows
  // that a '+' arriving as %2B is not turned into a blank.
  Check(http::UrlDecode(PercentEncodeAll(text, text.size() % 2 == 0), true) == text, "percent-encoding round-trips");
}

void CheckQuery(std::string_view text) {
  const auto raw = http::ParseQuery(text);
  // Each pair needs an item of its own between '&' signs, so n of them allow at most n+1 pairs.
  Check(raw.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1, "one pair per item");

  // Lines are pairs, a tab splits name from value.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query;
  std::size_t pos = 0;
  // A line without a tab is a name with an empty value: "a\tb\nc" gives (a,b) and (c,""), query
  // "%61=%62&%63=". A trailing '\n' adds no empty pair, and empty text gives none.
  while (pos < text.size()) {
    // find gives npos after the last '\n'; min clamps it so the last line runs to the end.
    std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    std::size_t tab = line.find('\t');
    std::string_view k = line.substr(0, tab);
    std::string_view v = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
    pairs.emplace_back(k, v);
    if (!query.empty()) query += '&';
    // Encoding every byte of names and values means only the inserted '=' and '&' can split them.
    query += PercentEncodeAll(k, true) + "=" + PercentEncodeAll(v, false);
    pos = end + 1;
  }
  Check(http::ParseQuery(query) == pairs, "an encoded query reads back as its pairs");
}

void CheckSplit(std::string_view text) {
  auto [path, query] = http::SplitTarget(text);
  Check(path.data() == text.data() && path.find('?') == std::string_view::npos, "the path is the start, up to any '?'");
  if (text.find('?') == std::string_view::npos) {
    Check(path.size() == text.size() && query.empty(), "without '?' all is path");
  } else {
    // The first '?' belongs to neither part: "a?b?c" gives path "a" and query "b?c".
    Check(path.size() + 1 + query.size() == text.size() && query.data() == text.data() + path.size() + 1,
          "the query is all after the first '?'");
  }
}

void CheckResolve(const Root& root, std::string_view text) {
  // Besides the raw target, the decoded path is tried, so an encoded "%2e%2e" reaches the resolver
  // as "..".
  for (const std::string& candidate : {std::string(text), http::UrlDecode(http::SplitTarget(text).first, false)}) {
    auto resolved = http::ResolveUnder(root.path, candidate);
    if (!resolved) continue;
    Check(resolved->is_absolute(), "an absolute path");
    Check(Under(root.canonical, *resolved), "resolved under the root");
    for (const auto& part : *resolved) Check(part != "..", "no parent segment left");
    std::error_code ec;
    const fs::path real = fs::canonical(*resolved, ec);
    // canonical fails on paths that do not exist, so only existing ones are followed through the
    // links.
    if (!ec) Check(Under(root.canonical, real), "links followed stay under the root");
  }
}

// Range, date and tag headers come from anyone: a range found lies inside
// the file, a date read back prints as a date.
void CheckFileHeaders(std::string_view text) {
  // Size 0 allows no range at all; 2^40 tests large offsets. The check uses size - first, which
  // cannot wrap once first < size.
  for (std::uint64_t size : {0ull, 1ull, 1000ull, 1ull << 40}) {
    const auto range = http::ParseRange(text, size);
    if (const auto* r = std::get_if<http::ByteRange>(&range))
      Check(r->length > 0 && r->first < size && r->length <= size - r->first, "a range lies inside the file");
  }
  const auto date = http::ParseHttpDate(text);
  // Only dates inside the bounds this check admits are printed and read back.
  if (date && *date >= 0 && *date < 253402300800)
    Check(http::ParseHttpDate(http::HttpDate(*date)) == date, "dates round-trip");
  // Whatever comes before it, a tag appended after a comma must be found.
  Check(http::EntityTagListed(std::string(text) + ", \"t\"", "\"t\""), "a listed tag is found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Being static, the folder is built once per process and removed when the process exits.
  static const Root root;
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Example: bytes 0x13 'a' 'b' give 19 % 16 = 3, clamped to the 2 bytes left, so the name is "ab"
  // and the text is empty.
  const std::size_t name_length = std::min<std::size_t>(data[0] % 16, input.size());
  const std::string_view name = input.substr(0, name_length);
  const std::string_view text = input.substr(name_length);

  CheckCookies(name, text);
  CheckDecoding(text);
  CheckQuery(text);
  CheckSplit(text);
  CheckResolve(root, text);
  CheckFileHeaders(text);
  return 0;
}
