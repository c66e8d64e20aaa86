/*
 * Percent-encodes and decodes URL text, splits query strings and Cookie headers into values, picks
 * a content type by file extension and splits a request target at its '?'. ParseQuery decodes each
 * key and value through UrlDecode. The other functions stand alone and share no state, and each
 * returned string_view points into the caller's input or into static text.
 */
#include "http/util.h"

#include "util/ascii.h"

#include <algorithm>
#include <cctype>

namespace http {
namespace {

// Returns -1 for any character that is not a hex digit, so callers can reject both digits of a
// percent escape with one test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each byte is tested on its own, so a multi-byte UTF-8 character becomes several escapes. For
// example, '/' (0x2F) becomes "%2F" and a space becomes "%20" unless plain contains it.
std::string UrlEncode(std::string_view text, std::string_view plain) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps c >> 4 and c & 15 in 0..15, the valid range of indices into
  // hex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        plain.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A '%' not followed by two hex digits is copied as it is, so "%zz" stays "%zz". With
// plus_is_space, "a%2Bb+c" becomes "a+b c", because the '+' produced by %2B is never tested again.
std::string UrlDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plus_is_space) ? ' ' : c;
  }
  return out;
}

// The string is split on '&' and '=' before anything is decoded, so an escaped %26 or %3D stays
// inside its key or value. Order and duplicate keys are kept, empty items such as the middle of
// "a=1&&b" are skipped, and a key with no '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(UrlDecode(item), std::string{});
    else
      pairs.emplace_back(UrlDecode(item.substr(0, eq)), UrlDecode(item.substr(eq + 1)));
  }
  return pairs;
}

// Returns the first cookie whose key matches name exactly, case included. Leading blanks of each
// item, trailing blanks of the key and of the value, and one pair of enclosing double quotes are
// removed. The value is not percent-decoded. An absent cookie and an empty one both return an
// empty string.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    // An item with no '=' cannot name a cookie and is skipped.
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key == name) {
      std::string_view value = item.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

// The extension is whatever follows the last '.' in the path, so "a.tar.gz" gives "gz" and
// "dir.d/file" gives "d/file". Both of those fall through to application/octet-stream.
std::string_view MimeType(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"htm", "text/html; charset=UTF-8"},
      {"html", "text/html; charset=UTF-8"},
      {"css", "text/css; charset=UTF-8"},
      {"js", "application/javascript; charset=UTF-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=UTF-8"},
      {"xml", "application/xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : types)
    if (util::EqualsIgnoringAsciiCase(e, ext)) return type;
  return "application/octet-stream";
}

// Splits at the first '?', so "/a?b?c" gives "/a" and "b?c". Both views point into target and must
// not outlive it.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace http
