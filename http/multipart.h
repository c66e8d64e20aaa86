// Streaming reader of a multipart/form-data body, and the rules that turn
// the file name a client sent into a name to save under.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The boundary parameter of a multipart content type, if any.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// The media type alone, lower case, without parameters.
std::string MediaType(std::string_view content_type);

// The "filename" parameter of a Content-Disposition header value: one pair
// of enclosing quotes removed, then everything up to and including the
// last backslash or colon. Nothing when the parameter is missing.
std::optional<std::string> DispositionFileName(std::string_view disposition);

// Whether a received name may be saved inside the upload folder as it is:
// not empty, no path separator, no leading dot (so no parent or current
// segment, no dot-file, no temporary upload name), no control characters,
// valid UTF-8. Names are served by the same rule.
bool SafeUploadName(std::string_view name);

// Feeds the body in pieces; calls back for the first part only and ignores
// the rest. Throws std::runtime_error for a malformed body.
class MultipartReader {
 public:
  struct Callbacks {
    // Headers of the first part, names in lower case.
    std::function<void(const std::map<std::string, std::string>& headers)> on_headers;
    std::function<void(const char* data, std::size_t size)> on_data;
    std::function<void()> on_end;
  };

  MultipartReader(std::string boundary, Callbacks callbacks);
  void Feed(const char* data, std::size_t size);
  // The body ended; throws unless the first part was complete.
  void Finish();
  bool PartComplete() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kHeaders, kBody, kDone };
  void Run();
  void FeedBody(const char* data, std::size_t size);

  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks callbacks_;
  State state_ = State::kPreamble;
  std::string pending_;
  std::size_t preamble_seen_ = 0;
};

}  // namespace http
