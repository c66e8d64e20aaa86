/*
 * Tests the web escaping helpers: marker replacement through a resolver callback, writing a text
 * as a script string literal, and HTML escaping of markup characters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/escape.h"

namespace {

// The resolver knows only the htmlname marker: it returns id for that name and nullopt for any
// other, so other markers stay as written.
web::MarkerResolver Htmlname(const std::string& id) {
  return [id](std::string_view name) -> std::optional<std::string> {
    if (name == "htmlname") return id;
    return std::nullopt;
  };
}

TEST(Markers, NameComparedWithoutRegardToCaseOthersKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"$(\"#{%htmlname%}\")", "$(\"#BZTABLE\")"},
      {"{%HtmlName%}-{%HTMLNAME%}", "BZTABLE-BZTABLE"},
      {"{%other%} {%htmlname", "{%other%} {%htmlname"},
      {"{%{%htmlname%}", "{%BZTABLE"},
      {"", ""},
  };
  // In the fourth case an unclosed "{%" before a complete marker is kept as text, and the marker
  // after it is still replaced.
  for (const auto& [in, out] : cases) EXPECT_EQ(web::ReplaceMarkers(in, Htmlname("BZTABLE")), out) << in;
}

TEST(ScriptString, ReadsBackAsTheSameText) {
  const std::string values[] = {"", "plain 中文", "\"q\" \\ /", "a\nb\rc\td", std::string("nul\0x", 5),
                                "</script>", "{%htmlname%}", "\xe2\x80\xa8\xe2\x80\xa9", "100%", "<!--"};
  for (const auto& v : values) {
    std::string literal;
    web::AppendScriptString(literal, v);
    // The literal may contain neither "</" nor "{%", so it cannot close a script element or be
    // read as a marker, yet parsing it as JSON must give back the exact input, including the
    // embedded NUL.
    EXPECT_EQ(literal.find("</"), std::string::npos);
    EXPECT_EQ(literal.find("{%"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), v);
  }
}

TEST(HtmlEscape, MarkupCharacters) {
  EXPECT_EQ(web::HtmlEscape("<b a=\"1\" b='2'>&</b>"), "&lt;b a=&quot;1&quot; b=&#39;2&#39;&gt;&amp;&lt;/b&gt;");
}

}  // namespace
