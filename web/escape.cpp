#include "web/escape.h"

#include <cstring>

namespace web {

// start marks the first byte not yet copied. For "a<b" the run "a" is copied, then "&lt;", and the
// final append copies "b".
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
      default: continue;
    }
    out.append(text.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

namespace {

// The escape of one byte inside a script or JSON string literal.
void AppendEscapedByte(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
  }
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above pass through unchanged, so UTF-8 text is kept as it is. Only control
    // bytes, the quote and the backslash are escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    AppendEscapedByte(out, c);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

void AppendScriptString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(text.data() + start, i - start); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '%' &&
        c != 0x7f && c != 0xe2)
      continue;
    if (c == '%' && (i == 0 || text[i - 1] != '{')) continue;
    if (c == 0xe2) {
      // U+2028 and U+2029 end a line in older script parsers.
      if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
           static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
        flush(i);
        out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        start = i + 3;
        i += 2;
      }
      // A 0xe2 that does not begin one of the two separators is copied as it is.
      continue;
    }
    flush(i);
    AppendEscapedByte(out, c);
    start = i + 1;
  }
  flush(text.size());
  out += '"';
}

std::string ReplaceMarkers(std::string_view script, const MarkerResolver& resolve) {
  std::string out;
  out.reserve(script.size() + 64);
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = script.find("{%", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = script.find("%}", open + 2);
    // Without a closing "%}", the rest from pos on is copied unchanged.
    if (close == std::string_view::npos) break;
    std::string_view name = script.substr(open + 2, close - open - 2);
    std::optional<std::string> value;
    // A name holding '{' is not resolved. For "{%x{%y%}" only the first "{%" is kept, and the
    // search resumes right after it, so the inner "{%y%}" is still found.
    if (name.find('{') == std::string_view::npos) value = resolve(ToLowerAscii(name));
    if (!value) {
      out.append(script.data() + pos, open + 2 - pos);
      pos = open + 2;
      continue;
    }
    out.append(script.data() + pos, open - pos);
    out += *value;
    pos = close + 2;
  }
  out.append(script.data() + pos, script.size() - pos);
  return out;
}

}  // namespace web
