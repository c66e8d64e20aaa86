/*
 * Turns an open descriptor into the answer for one file. ServeOpenFile stats it and derives an
 * entity tag and a modification second from that. It answers 304 when the conditional headers say
 * the client's copy still matches. Otherwise If-Range decides whether the Range header is looked
 * at at all, and ParseRange picks the whole file, one byte range or 416. The descriptor, offset
 * and length are then handed over in the response body for the connection to send.
 */
#include "http/file_response.h"

#include <sys/stat.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>

namespace http {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Only plain digits pass, so signs, spaces and "0x" are refused. from_chars then reports a value
// above 2^64-1 as out of range, which also gives nothing.
std::optional<std::uint64_t> Number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Inode, size and modification time in nanoseconds, each in hex. Replacing the file, changing its
// length or touching it within the same second all change the tag.
std::string EntityTag(const struct stat& info) {
  const auto mtime_ns = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                        static_cast<unsigned long long>(info.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<unsigned long long>(info.st_ino),
                     static_cast<unsigned long long>(info.st_size), mtime_ns);
}

// If-None-Match rules; If-Modified-Since counts only without it.
bool NotModified(const Request& request, const std::string& tag, std::time_t modified) {
  const auto none_match = request[bhttp::field::if_none_match];
  if (!none_match.empty()) return EntityTagListed(none_match, tag);
  // A missing or unparsable date gives nothing, and the file then counts as modified. Times
  // compare in whole seconds, the resolution of the header.
  const auto since = ParseHttpDate(request[bhttp::field::if_modified_since]);
  return since && modified <= *since;
}

// A range counts only while the client's copy is the current one.
bool RangeApplies(const Request& request, const std::string& tag, std::time_t modified) {
  const auto if_range = Trim(request[bhttp::field::if_range]);
  if (if_range.empty()) return true;
  // A quoted value is an entity tag and must match exactly. A weak tag begins with W/, fails as a
  // date below, and so gets the whole file.
  if (if_range.front() == '"') return if_range == tag;
  const auto date = ParseHttpDate(if_range);
  // A date counts only when it equals the modification second exactly, not when it is later.
  return date && *date == modified;
}

}  // namespace

std::variant<WholeFile, ByteRange, Unsatisfiable> ParseRange(std::string_view header, std::uint64_t size) {
  header = Trim(header);
  // Any other unit, or none, leaves the Range header ignored.
  if (!header.starts_with("bytes=")) return WholeFile{};
  const std::string_view ranges = Trim(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return WholeFile{};
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  const auto first_text = Trim(ranges.substr(0, dash)), last_text = Trim(ranges.substr(dash + 1));
  if (first_text.empty()) {
    // A suffix: the last n bytes.
    const auto n = Number(last_text);
    if (!n) return WholeFile{};
    // Example: size 1000 and "bytes=-300" give {700, 300}, and "bytes=-5000" is cut to the whole
    // file, {0, 1000}. A suffix of zero bytes, or any suffix of an empty file, cannot be served.
    if (*n == 0 || size == 0) return Unsatisfiable{};
    const std::uint64_t length = std::min(*n, size);
    return ByteRange{size - length, length};
  }
  const auto first = Number(first_text);
  // An open end ("bytes=900-") reads as the largest number, so the min below cuts it to the last
  // byte. With size 1000 that gives {900, 100}.
  const auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : Number(last_text);
  // A malformed or reversed range is ignored rather than refused, so the whole file goes out with
  // 200.
  if (!first || !last || *last < *first) return WholeFile{};
  // A start at or past the end cannot be served, which includes any start in an empty file.
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, std::min(*last, size - 1) - *first + 1};
}

std::string HttpDate(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // strptime needs a terminated string, and the whole text must be used up, so trailing words make
  // it no date. timegm reads the parts as UTC.
  const std::string copy(Trim(text));
  std::tm parts{};
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&parts);
}

bool EntityTagListed(std::string_view list, std::string_view tag) {
  // W/ is dropped on both sides, so a weak and a strong tag with the same quoted text match. An
  // empty item, as from ",,", never matches.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = Trim(list.substr(0, comma));
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (!item.empty() && item == tag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Response ServeOpenFile(const Request& request, util::UniqueFd file, std::string_view content_type,
                       std::string_view cache_control) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return PlainText(request, bhttp::status::not_found, "Not found");
  const std::string tag = EntityTag(info);
  const std::time_t modified = info.st_mtim.tv_sec;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The headers shared by every answer for the file, the 304 and the 200/206 alike.
  auto head = [&](bhttp::status status) {
    FileResponse response{status, request.version()};
    response.set(bhttp::field::content_type, content_type);
    response.set(bhttp::field::cache_control, cache_control);
    response.set(bhttp::field::etag, tag);
    response.set(bhttp::field::last_modified, HttpDate(modified));
    response.set(bhttp::field::accept_ranges, "bytes");
    response.keep_alive(request.keep_alive());
    return response;
  };
  if (NotModified(request, tag, modified)) {
    auto response = head(bhttp::status::not_modified);
    // A 304 carries no body, so the content type is taken off while the validators stay.
    response.erase(bhttp::field::content_type);
    return response;
  }
  // When If-Range does not match, the Range header is ignored and the full file is sent. decltype
  // names the variant that ParseRange returns.
  auto range = RangeApplies(request, tag, modified) ? ParseRange(request[bhttp::field::range], size)
                                                      : decltype(ParseRange("", 0))(WholeFile{});
  if (std::holds_alternative<Unsatisfiable>(range)) {
    auto response = PlainText(request, bhttp::status::range_not_satisfiable, "Range not satisfiable");
    response.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
    return response;
  }
  const auto* part = std::get_if<ByteRange>(&range);
  auto response = head(part ? bhttp::status::partial_content : bhttp::status::ok);
  // The response body takes the descriptor over, and it stays open as long as that body is held.
  response.body().file = std::make_shared<util::UniqueFd>(std::move(file));
  response.body().offset = part ? part->first : 0;
  response.body().length = part ? part->length : size;
  // Example: first 0 and length 100 of a 1000-byte file give "bytes 0-99/1000".
  if (part)
    response.set(bhttp::field::content_range,
                 fmt::format("bytes {}-{}/{}", part->first, part->first + part->length - 1, size));
  // Set here so the connection's Write, which prepares a payload only when no length is set, keeps
  // it. A HEAD answer then reports the same length.
  response.content_length(response.body().length);
  return response;
}

}  // namespace http
