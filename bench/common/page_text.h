// Reading the server's pages and writing what the page's script sends,
// as far as the benchmark clients need.
#pragma once

#include <string>

namespace bench {

// A JSON string literal, quotes included.
std::string JsonString(const std::string& text);

std::string HtmlUnescape(const std::string& text);

// The value of name="..." in one tag, unescaped; empty when absent.
std::string Attribute(const std::string& tag, const std::string& name);

// The opening tag of the element with this id; empty when absent.
std::string TagOf(const std::string& html, const std::string& id);

// The <body ...> tag, which carries the page's form and token.
std::string BodyTag(const std::string& html);

}  // namespace bench
