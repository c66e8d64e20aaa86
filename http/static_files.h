// Files from a content folder, by request path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "http/server.h"

namespace http {

// The canonical path under root that a decoded request path names (it may
// not exist), or nothing when the path would lead outside root.
std::optional<std::filesystem::path> ResolveUnder(const std::filesystem::path& root,
                                                  std::string_view decoded_path);

// The same path relative to the canonical root: what the request really
// names once ".", "//" and symbolic links have been seen through.
std::optional<std::filesystem::path> RelativeUnder(const std::filesystem::path& root,
                                                   std::string_view decoded_path);

// Answers GET and HEAD with the file, 404 when there is none, 403 for a
// path that leads outside root.
Response ServeFile(const std::filesystem::path& root, const Request& request,
                   std::string_view decoded_path);

// Headers for a file that someone uploaded: never sniffed, never run in our
// origin, and saved rather than shown unless browsers show its type safely
// (PDF, plain text, raster images).
void GuardUntrustedFile(Response& response, std::string_view file_name);

// RFC 6266 Content-Disposition with the name as UTF-8 (RFC 8187).
std::string ContentDisposition(std::string_view disposition, std::string_view file_name);

}  // namespace http
