/*
 * Small string helpers for the benchmark clients: JSON string quoting for event bodies, and
 * plain-text lookups in the server's HTML. These find a tag by id or the body element and read one
 * attribute, unescaping its entities. Nothing parses the HTML, and each lookup takes the first
 * match.
 */
#include "page_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace bench {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Only the six listed entities are replaced, in a single pass: "&amp;lt;" becomes "&lt;", and any
// other '&' is copied as it is.
std::string HtmlUnescape(const std::string& text) {
  static const std::pair<const char*, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == '&')
      for (const auto& [name, c] : entities)
        if (text.compare(i, std::strlen(name), name) == 0) {
          out += c;
          i += std::strlen(name);
          done = true;
          break;
        }
    if (!done) out += text[i++];
  }
  return out;
}

std::string Attribute(const std::string& tag, const std::string& name) {
  // The leading space keeps a lookup of x from matching data-x; the value ends at the next quote.
  const std::string marker = " " + name + "=\"";
  const auto at = tag.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  const auto end = tag.find('"', start);
  return end == std::string::npos ? "" : HtmlUnescape(tag.substr(start, end - start));
}

std::string TagOf(const std::string& html, const std::string& id) {
  const auto at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  // The tag is bounded by the nearest '<' before the id and the first '>' after it.
  const auto open = html.rfind('<', at);
  const auto close = html.find('>', at);
  if (open == std::string::npos || close == std::string::npos) return "";
  return html.substr(open, close - open + 1);
}

std::string BodyTag(const std::string& html) {
  const auto at = html.find("<body");
  return at == std::string::npos ? "" : html.substr(at, html.find('>', at) - at + 1);
}

}  // namespace bench
