// Text escaping for the places where values meet markup or script, and the
// script markers that name a control's element.
#pragma once

#include "util/ascii.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// For element content and attribute values.
std::string HtmlEscape(std::string_view text);
void AppendHtmlEscaped(std::string& out, std::string_view text);

// Appends text as a double-quoted script string literal that a browser
// reads back as exactly text. Safe inside a <script> element and never
// taken for a marker: '<', '{%' and line separators are escaped.
void AppendScriptString(std::string& out, std::string_view text);

// Escapes text for the inside of a JSON string (no quotes added).
void AppendJsonEscaped(std::string& out, std::string_view text);

// Replaces each "{%name%}" whose name the resolver knows (it receives the
// name in lower case); other text stays as it is.
using MarkerResolver = std::function<std::optional<std::string>(std::string_view)>;
std::string ReplaceMarkers(std::string_view script, const MarkerResolver& resolve);

using util::ToLowerAscii;
using util::ToUpperAscii;

}  // namespace web
