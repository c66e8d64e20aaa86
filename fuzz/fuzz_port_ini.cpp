// A port read from port.ini must be one the server can listen on, must be
// written in the file, and a well-formed [PORTS] section must be read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/port_ini.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto port = web::PortFromIni(text)) {
    Check(*port >= 1 && *port <= 65535, "a port from 1 to 65535");
    Check(text.find(std::to_string(*port)) != std::string::npos, "the port is written in the file");
  }

  // The first Port line of [PORTS] decides, whatever follows it.
  const auto first = web::PortFromIni(text);
  const auto appended = web::PortFromIni(text + "\n[PORTS]\nPort=4321\n");
  if (first) Check(appended == first, "a later Port line changes nothing");
  else Check(!appended || *appended == 4321, "only the appended Port line can be read");

  if (size >= 2) {
    const unsigned wanted = 1 + ((data[0] << 8) | data[1]) % 65535;
    const std::string ini = "[ports]\r\n  port \t= " + std::to_string(wanted) + " \r\n" + text;
    auto port = web::PortFromIni(ini);
    Check(port && *port == wanted, "the first [PORTS] Port is read");
  }
  return 0;
}
