/*
 * Checks how the INI readers pick settings. PortFromIni takes Port from the PORTS section,
 * matching section and key without regard to case and ignoring spaces and CR line ends. It gives
 * no port for another section, a number past 65535, letters or empty text. IniValue reads any
 * section's key, and IniFlag turns a fixed set of words into true or false.
 */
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

TEST(PortIni, SettingsOfOtherSections) {
  const std::string text = "[PORTS]\nPort=9000\nNeedLogin=0\n; [FILES] in a comment\n[Files]\n needlogin = Yes \n"
                           "NeedLogin=no\n";
  // Both spellings of NeedLogin sit under Files, and the expected "Yes" shows the first one wins;
  // the comment line naming FILES starts no section.
  EXPECT_EQ(web::IniValue(text, "FILES", "NeedLogin"), "Yes");
  EXPECT_EQ(web::IniValue(text, "PORTS", "NeedLogin"), "0");
  EXPECT_EQ(web::IniValue(text, "FILES", "Port"), std::nullopt);
  // A key above every section header belongs to no section.
  EXPECT_EQ(web::IniValue("NeedLogin=1\n", "FILES", "NeedLogin"), std::nullopt);

  const std::pair<const char*, std::optional<bool>> flags[] = {
      {"1", true}, {"Yes", true}, {"on", true}, {"TRUE", true}, {"0", false}, {"no", false},
      {"Off", false}, {"false", false}, {"", std::nullopt}, {"2", std::nullopt}, {"y", std::nullopt},
  };
  for (const auto& [value, flag] : flags) EXPECT_EQ(web::IniFlag(value), flag) << value;
}

}  // namespace
