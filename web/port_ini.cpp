#include "web/port_ini.h"

#include <sstream>

#include "web/escape.h"

namespace web {

std::optional<unsigned short> PortFromIni(const std::string& text) {
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    if (line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      section = ToUpperAscii(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos || section != "PORTS") continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (ToUpperAscii(key) != "PORT") continue;
    std::string value = line.substr(eq + 1);
    std::size_t vs = value.find_first_not_of(" \t");
    if (vs == std::string::npos) return std::nullopt;
    value.erase(0, vs);
    if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned long port = std::stoul(value);
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<unsigned short>(port);
  }
  return std::nullopt;
}

}  // namespace web
