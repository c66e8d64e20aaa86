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

// Answers GET and HEAD with the file, 404 when there is none, 403 for a
// path that leads outside root.
Response ServeFile(const std::filesystem::path& root, const Request& request,
                   std::string_view decoded_path);

}  // namespace http
