// The optional port.ini beside the program: "[PORTS] Port=" and the
// server's other settings in sections of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// "[PORTS] Port=" of a port.ini text, if it holds a valid port.
std::optional<unsigned short> PortFromIni(const std::string& text);

// The value of `key` in `section` (both compared without regard to ASCII
// case), blanks around it removed; the first occurrence wins.
std::optional<std::string> IniValue(const std::string& text, std::string_view section, std::string_view key);

// "1", "true", "yes", "on" and their opposites, in any case.
std::optional<bool> IniFlag(std::string_view value);

}  // namespace web
