/*
 * Reads settings from an INI-style text, line by line. IniValue tracks the current section header,
 * skips blank and comment lines, and returns the trimmed value of the first matching key.
 * PortFromIni builds on IniValue, and IniFlag turns the usual yes/no words into a bool.
 */
#include "web/port_ini.h"

#include <sstream>

#include "web/escape.h"

namespace web {

namespace {

std::string Trimmed(std::string text) {
  // Carriage returns are trimmed too, so the lines of a CRLF file compare like any others.
  const std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  const std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

}  // namespace

std::optional<std::string> IniValue(const std::string& text, std::string_view section, std::string_view key) {
  const std::string wanted_section = ToUpperAscii(std::string(section)), wanted_key = ToUpperAscii(std::string(key));
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    line = Trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      // A header without ']' takes the rest of the line as its name. Keys above any header fall in
      // the empty section.
      current = ToUpperAscii(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos || current != wanted_section) continue;
    if (ToUpperAscii(Trimmed(line.substr(0, eq))) == wanted_key) return Trimmed(line.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<unsigned short> PortFromIni(const std::string& text) {
  const auto value = IniValue(text, "PORTS", "Port");
  // Allowing at most five digits keeps stoul from overflowing and rejects signs and blanks. For
  // example, "08080" passes as 8080, "65536" fails the range check below, and 0 is refused.
  if (!value || value->empty() || value->size() > 5 || value->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long port = std::stoul(*value);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<unsigned short>(port);
}

std::optional<bool> IniFlag(std::string_view value) {
  const std::string v = ToUpperAscii(std::string(value));
  if (v == "1" || v == "TRUE" || v == "YES" || v == "ON") return true;
  if (v == "0" || v == "FALSE" || v == "NO" || v == "OFF") return false;
  return std::nullopt;
}

}  // namespace web
