#include <gtest/gtest.h>

#include <optional>

#include "web/port_ini.h"

namespace {

TEST(PortIni, SectionAndKey) {
  const std::pair<const char*, std::optional<unsigned short>> cases[] = {
      {"[PORTS]\nPort=9000\n", 9000},
      {"[ports]\r\n port = 9001 \r\nSSLPort=0\r\n", 9001},
      {"[OTHER]\nPort=9000\n", std::nullopt},
      {"[PORTS]\nPort=70000\n", std::nullopt},
      {"[PORTS]\nPort=abc\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(web::PortFromIni(text), port) << text;
}

}  // namespace
