/*
 * Reads the header parameters an upload needs and streams the first part's content through
 * callbacks. MultipartReader moves through preamble, part headers, body and done. Feed either
 * passes a large body piece to FeedBody, which emits it without copying, or appends the piece to
 * pending_ and lets Run work through as many states as the held bytes allow. pending_ holds only
 * bytes not yet handled, and in the body state it holds fewer bytes than a delimiter. Callbacks
 * come in order: on_headers once, on_data any number of times, then on_end; Finish follows the
 * last Feed.
 */
#include "http/multipart.h"

#include "util/ascii.h"
#include "util/utf8.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace http {
namespace {

// Limits on the first part's header block, on the bytes before the first delimiter, and on the
// rest of the delimiter line.
constexpr std::size_t kMaxPartHeaders = 16 * 1024;
constexpr std::size_t kMaxPreamble = 64 * 1024;
constexpr std::size_t kMaxBoundaryLine = 256;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of a "name=value" parameter in a header value; quotes kept.
std::optional<std::string> Parameter(std::string_view header, std::string_view name) {
  // Walks the segments between semicolons. In each, the text before '=' is the key, and a segment
  // without '=' is skipped.
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t semi = header.find(';', pos);
    // A quoted value may hold a semicolon.
    std::size_t eq = header.find('=', pos);
    std::string_view key = Trim(header.substr(pos, (eq == std::string_view::npos ? header.size() : eq) - pos));
    if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi)) {
      std::size_t vstart = eq + 1;
      while (vstart < header.size() && header[vstart] == ' ') ++vstart;
      std::size_t vend;
      // A quoted value runs to the next unescaped quote, with a backslash skipping the byte after
      // it. The separator is searched for only after that quote, so "a;b.txt" stays one value.
      if (vstart < header.size() && header[vstart] == '"') {
        vend = vstart + 1;
        while (vend < header.size() && header[vend] != '"') vend += header[vend] == '\\' ? 2 : 1;
        // vend takes in the closing quote, or stops at the end of the text when the quote never
        // closes.
        vend = std::min(vend + 1, header.size());
        semi = header.find(';', vend);
      } else {
        vend = semi == std::string_view::npos ? header.size() : semi;
      }
      // Keys compare in lower case, so the name asked for must be lower case; the first matching
      // segment wins.
      if (util::ToLowerAscii(key) == name) return std::string(Trim(header.substr(vstart, vend - vstart)));
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string MediaType(std::string_view content_type) {
  // Example: "Multipart/Form-Data; boundary=x" gives "multipart/form-data".
  return util::ToLowerAscii(Trim(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  if (MediaType(content_type).rfind("multipart/", 0) != 0) return std::nullopt;
  // Parameters are looked for only from the first semicolon on. With no semicolon, the search text
  // is empty and there is no boundary.
  auto value = Parameter(content_type.substr(std::min(content_type.find(';'), content_type.size())), "boundary");
  if (!value) return std::nullopt;
  std::string b = *value;
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  // An empty boundary, or one over 70 characters, gives nothing, so no delimiter is built from it.
  if (b.empty() || b.size() > 70) return std::nullopt;
  return b;
}

std::optional<std::string> DispositionFileName(std::string_view disposition) {
  auto value = Parameter(disposition.substr(std::min(disposition.find(';'), disposition.size())), "filename");
  if (!value) return std::nullopt;
  std::string name = *value;
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  // Drops a client's folder path, so C:\Users\me\a.txt becomes a.txt. A forward slash is not cut
  // here, and SafeUploadName refuses a name that keeps one.
  auto cut = name.find_last_of("\\:");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  return name;
}

bool SafeUploadName(std::string_view name) {
  // Dot-files are never served, and ".upload-*.part" is how unfinished
  // uploads are named (and removed at start).
  if (name.empty() || name.front() == '.') return false;
  // Bytes below 0x20 and DEL are control characters. Both slashes are refused so the name stays a
  // single segment.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return util::ValidUtf8(name);
}

MultipartReader::MultipartReader(std::string boundary, Callbacks callbacks)
    : delimiter_("\r\n--" + std::move(boundary)), callbacks_(std::move(callbacks)) {
  // The first delimiter may open the body without the line break before it.
  pending_ = "\r\n";
}

void MultipartReader::Feed(const char* data, std::size_t size) {
  // After the first part nothing more is read, and later pieces are dropped.
  if (state_ == State::kDone) return;
  // The fast path needs a piece at least a delimiter long, so FeedBody can always join d-1 of its
  // bytes to the held tail. Smaller pieces are gathered in pending_ instead.
  if (state_ == State::kBody && pending_.size() < delimiter_.size() && size >= delimiter_.size())
    return FeedBody(data, size);
  pending_.append(data, size);
  Run();
}

// Content passes straight through; only what may begin a delimiter waits.
void MultipartReader::FeedBody(const char* data, std::size_t size) {
  const std::size_t d = delimiter_.size();
  auto emit = [this](const char* p, std::size_t n) {
    if (n > 0 && callbacks_.on_data) callbacks_.on_data(p, n);
  };
  auto end = [this] {
    pending_.clear();
    state_ = State::kDone;
    if (callbacks_.on_end) callbacks_.on_end();
  };
  // A delimiter that began in the bytes kept from the last piece.
  if (!pending_.empty()) {
    // Only a match that starts inside the held tail is taken here, since memmem below finds one
    // that starts in data. Example: with a 12-byte delimiter and 5 bytes held, the joint is 16
    // bytes, and a match at 3 emits the first 3 held bytes.
    const std::string joint = pending_ + std::string(data, d - 1);
    const std::size_t at = joint.find(delimiter_);
    if (at != std::string::npos && at < pending_.size()) {
      emit(pending_.data(), at);
      return end();
    }
    emit(pending_.data(), pending_.size());
    pending_.clear();
  }
  // Bytes after the delimiter, including the close marker and any later part, are never passed on.
  if (const void* hit = memmem(data, size, delimiter_.data(), d)) {
    emit(data, static_cast<std::size_t>(static_cast<const char*>(hit) - data));
    return end();
  }
  // With no delimiter, all but the last d-1 bytes are content, since those could begin one.
  // Example: d=12 and a 100-byte piece emit 89 and keep 11.
  const std::size_t keep = d - 1;
  emit(data, size - keep);
  pending_.assign(data + size - keep, keep);
}

void MultipartReader::Run() {
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        // Each limit is checked the same way whether the body came whole or
        // in pieces, so how it was cut never decides the outcome.
        auto at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could be the start of a delimiter.
          if (pending_.size() >= delimiter_.size()) {
            // The dropped bytes count toward the preamble limit. d-1 bytes stay so that a
            // delimiter cut between pieces is still found.
            const std::size_t drop = pending_.size() - delimiter_.size() + 1;
            preamble_seen_ += drop;
            pending_.erase(0, drop);
          }
          if (preamble_seen_ > kMaxPreamble) throw std::runtime_error("Malformed multipart body: no boundary");
          return;
        }
        // preamble_seen_ plus the offset is the whole preamble length, the same count a body fed
        // whole would give.
        if (preamble_seen_ + at > kMaxPreamble) throw std::runtime_error("Malformed multipart body: no boundary");
        std::size_t after = at + delimiter_.size();
        // Two more bytes are needed to tell a close delimiter "--" from a part; a body whose first
        // delimiter closes it holds no part.
        if (pending_.size() < after + 2) return;
        if (pending_.compare(after, 2, "--") == 0) throw std::runtime_error("Malformed multipart body: no part");
        std::size_t eol = pending_.find("\r\n", after);
        // Until a line break arrives, the line is at least all bytes after the delimiter but the
        // last, which may be its '\r'. So the limit fires no sooner than it would on the whole
        // line.
        if ((eol == std::string::npos ? pending_.size() - after - 1 : eol - after) > kMaxBoundaryLine)
          throw std::runtime_error("Malformed multipart body: bad boundary line");
        if (eol == std::string::npos) return;
        // Drops the rest of the delimiter line together with its line break.
        pending_.erase(0, eol + 2);
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        auto end = pending_.find("\r\n\r\n");
        if (pending_.rfind("\r\n", 0) == 0) end = 0;  // a part without headers
        // The block ends where "\r\n\r\n" starts; while it has not come, the
        // last three bytes may be its beginning.
        if ((end == std::string::npos ? pending_.size() - std::min<std::size_t>(pending_.size(), 3) : end) >
            kMaxPartHeaders)
          throw std::runtime_error("Malformed multipart body: part header too large");
        if (end == std::string::npos) return;
        // A header name seen twice keeps its last value; names are lowercased and values trimmed.
        std::map<std::string, std::string> headers;
        std::string_view block(pending_.data(), end);
        while (!block.empty()) {
          auto eol = block.find("\r\n");
          std::string_view line = block.substr(0, eol);
          block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
          auto colon = line.find(':');
          // A line without a colon makes the body malformed.
          if (colon == std::string_view::npos) throw std::runtime_error("Malformed multipart body: bad part header");
          headers[util::ToLowerAscii(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
        }
        // Removes the block with its blank line; a part without headers has only that one line
        // break to remove.
        pending_.erase(0, end == 0 ? 2 : end + 4);
        // The state moves to the body before on_headers runs, so the loop goes on with the content
        // already held.
        state_ = State::kBody;
        if (callbacks_.on_headers) callbacks_.on_headers(headers);
        break;
      }
      case State::kBody: {
        auto at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Everything but a possible partial delimiter at the end is content.
          if (pending_.size() >= delimiter_.size()) {
            // Same rule as FeedBody: d-1 bytes stay held in case they begin a delimiter.
            std::size_t safe = pending_.size() - delimiter_.size() + 1;
            if (callbacks_.on_data) callbacks_.on_data(pending_.data(), safe);
            pending_.erase(0, safe);
          }
          return;
        }
        if (at > 0 && callbacks_.on_data) callbacks_.on_data(pending_.data(), at);
        // Whatever follows the delimiter is dropped with the rest of pending_.
        pending_.clear();
        state_ = State::kDone;
        if (callbacks_.on_end) callbacks_.on_end();
        return;
      }
      case State::kDone:
        return;
    }
  }
}

void MultipartReader::Finish() {
  // A body that ends before the first part's closing delimiter, or before any part, is malformed,
  // even when on_data has already received some content.
  if (state_ != State::kDone) throw std::runtime_error("Malformed multipart body: the body ended inside a part");
}

}  // namespace http
