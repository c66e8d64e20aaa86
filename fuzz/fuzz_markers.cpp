// Script text built from outside values: a string literal must read back as
// the value and never close the script element or look like a marker, and
// marker replacement must leave everything but known markers alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/utf8.h"
#include "web/escape.h"
#include "check.h"

namespace {

void CheckScriptString(std::string_view text) {
  const std::string prefix = "x={";
  std::string out = prefix;
  web::AppendScriptString(out, text);
  Check(out.compare(0, prefix.size(), prefix) == 0, "appends, keeping what was there");
  const std::string literal = out.substr(prefix.size());
  Check(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"', "a double-quoted literal");
  Check(out.find("{%") == std::string::npos, "never taken for a marker");
  Check(literal.find("</") == std::string::npos, "cannot close the script element");
  Check(literal.find("<!--") == std::string::npos, "cannot open a script comment");
  Check(literal.find("\xe2\x80\xa8") == std::string::npos && literal.find("\xe2\x80\xa9") == std::string::npos,
        "no line separators");
  for (unsigned char c : literal) Check(c >= 0x20 && c != 0x7f, "no control characters");

  const nlohmann::json back = nlohmann::json::parse(literal, nullptr, false);
  if (util::ValidUtf8(text)) {
    Check(back.is_string(), "valid text gives a valid literal");
    Check(back.get<std::string>() == text, "the literal reads back as the text");
  }
}

void CheckMarkers(std::string_view script) {
  int calls = 0;
  std::size_t marker_bytes = 0;
  const std::string unchanged = web::ReplaceMarkers(script, [&](std::string_view name) -> std::optional<std::string> {
    ++calls;
    marker_bytes += name.size() + 4;
    for (char c : name) Check(c < 'A' || c > 'Z', "names arrive in lower case");
    Check(name.find('{') == std::string_view::npos && name.find("%}") == std::string_view::npos,
          "a name lies inside one marker");
    return std::nullopt;
  });
  Check(unchanged == script, "unknown markers stay as they are");

  // Putting each marker back in lower case gives the script in lower case.
  const std::string lower = web::ToLowerAscii(script);
  const std::string same = web::ReplaceMarkers(lower, [](std::string_view name) -> std::optional<std::string> {
    return "{%" + std::string(name) + "%}";
  });
  Check(same == lower, "a marker replaced by itself changes nothing");

  // Replacements are not read again for markers.
  int second = 0;
  web::ReplaceMarkers(lower, [&](std::string_view) -> std::optional<std::string> {
    ++second;
    return std::string("{%a%}");
  });
  Check(second == calls, "each marker of the script resolved once");
  const std::string removed = web::ReplaceMarkers(script, [](std::string_view) { return std::optional<std::string>(""); });
  Check(removed.size() == script.size() - marker_bytes, "only the markers are replaced");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckScriptString(text);
  CheckMarkers(text);
  return 0;
}
