#include "http/static_files.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include "http/file_response.h"
#include "http/util.h"

namespace http {
namespace fs = std::filesystem;

namespace {

// Refuses what could climb out or confuse the file system before any
// look-up happens: parent segments, backslashes, NUL and other controls.
bool SafeSegments(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") return false;
    start = end + 1;
  }
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

}  // namespace

std::optional<fs::path> ResolveUnder(const fs::path& root, std::string_view decoded_path) {
  if (!SafeSegments(decoded_path)) return std::nullopt;
  while (!decoded_path.empty() && decoded_path.front() == '/') decoded_path.remove_prefix(1);
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::weakly_canonical(base / fs::path(std::string(decoded_path)), ec);
  if (ec) return std::nullopt;
  // A symbolic link may still point elsewhere; the canonical form tells.
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end()) return std::nullopt;
  return full;
}

std::optional<fs::path> RelativeUnder(const fs::path& root, std::string_view decoded_path) {
  auto full = ResolveUnder(root, decoded_path);
  if (!full) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  return full->lexically_relative(base);
}

std::string ContentDisposition(std::string_view disposition, std::string_view file_name) {
  // RFC 8187 attr-char: what stays as it is in filename*.
  return std::string(disposition) + "; filename*=UTF-8''" + UrlEncode(file_name, "!#$&+-.^_`|~");
}

void GuardUntrustedFile(Response& response, std::string_view file_name) {
  std::visit(
      [&](auto& r) {
        const std::string type(r[bhttp::field::content_type]);
        const bool shown = type.rfind("application/pdf", 0) == 0 || type.rfind("text/plain", 0) == 0 ||
                           type == "image/png" || type == "image/jpeg" || type == "image/gif";
        r.set("X-Content-Type-Options", "nosniff");
        r.set("Content-Security-Policy",
              "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'");
        if (r.result() == bhttp::status::ok || r.result() == bhttp::status::partial_content)
          r.set(bhttp::field::content_disposition, ContentDisposition(shown ? "inline" : "attachment", file_name));
      },
      response);
}

Response ServeFile(const fs::path& root, const Request& request, std::string_view decoded_path) {
  if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
    auto r = PlainText(request, bhttp::status::method_not_allowed, "Method not allowed");
    r.set(bhttp::field::allow, "GET, HEAD");
    return r;
  }
  if (!SafeSegments(decoded_path))
    return PlainText(request, bhttp::status::forbidden, "Forbidden");
  auto path = ResolveUnder(root, decoded_path);
  if (!path)
    return PlainText(request, bhttp::status::forbidden, "Forbidden");
  // Not blocking on a FIFO; whatever is not a regular file is answered 404 there.
  util::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return PlainText(request, bhttp::status::not_found, "Not found");
  // For HEAD the connection sends the header alone and never reads the file.
  return ServeOpenFile(request, std::move(file), MimeType(path->native()), "max-age=3600");
}

}  // namespace http
