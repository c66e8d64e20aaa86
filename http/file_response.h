// Answers for a file on disk, as browsers and PDF viewers expect them: a
// validator (ETag, Last-Modified) and 304 when the copy they hold is still
// good, and 206 for a single byte range (a viewer fetches the pages it
// shows). The bytes go out by sendfile.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/server.h"
#include "util/unique_fd.h"

namespace http {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
struct WholeFile {};      // no Range, one we do not serve (several ranges), or not bytes
struct Unsatisfiable {};  // 416

// A Range header against a file of `size` bytes (RFC 9110 14.1.2).
std::variant<WholeFile, ByteRange, Unsatisfiable> ParseRange(std::string_view header, std::uint64_t size);

// RFC 9110 date ("Sun, 06 Nov 1994 08:49:37 GMT") and back; nothing for
// text that is not one.
std::string HttpDate(std::time_t time);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// Whether an If-None-Match list names the tag (weak comparison) or is "*".
bool EntityTagListed(std::string_view list, std::string_view tag);

// GET or HEAD of an open regular file.
Response ServeOpenFile(const Request& request, util::UniqueFd file, std::string_view content_type,
                       std::string_view cache_control);

}  // namespace http
