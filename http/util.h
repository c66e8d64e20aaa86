// Small pieces of HTTP text handling shared by the layers above.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Percent-decoding; '+' becomes a blank only when plus_is_space.
std::string UrlDecode(std::string_view text, bool plus_is_space = true);

// Percent-encoding of every byte except ASCII letters, digits and the
// characters of `plain`; the default keeps what a query value may hold as
// it is (as encodeURIComponent, less its few extra marks).
std::string UrlEncode(std::string_view text, std::string_view plain = "-._~");

// "a=1&b=2" into ordered pairs, decoded.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The value of one cookie in a Cookie header, or empty.
std::string CookieValue(std::string_view header, std::string_view name);

// Content type by file extension, compared without regard to case.
std::string_view MimeType(std::string_view path);

// Splits a request target into path and query (without '?').
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);

}  // namespace http
