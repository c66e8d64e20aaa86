// The optional port.ini beside the program.
#pragma once

#include <optional>
#include <string>

namespace web {

// "[PORTS] Port=" of a port.ini text, if it holds a valid port.
std::optional<unsigned short> PortFromIni(const std::string& text);

}  // namespace web
