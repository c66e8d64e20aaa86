// A browser logged in as the editor "ed" (password "pw"), on the edit page.
#pragma once

#include "tests/support/server.h"

namespace support {

inline constexpr const char kEditorUser[] = "INSERT INTO power VALUES ('ed', 'pw', 'Ed', '资料编辑', 1);";
// The editor and one standard.
inline const std::string kEditorDb =
    std::string(kSchema) + kEditorUser + "INSERT INTO BZ VALUES ('GB 1', '钢', '公用', 'a.pdf');";

inline Client Editor(unsigned short port) {
  Client c(port);
  c.Open();
  c.Event("IWBUTTON5", "click", {{"IWEDIT3", "ed"}, {"IWEDIT4", "pw"}});
  EXPECT_EQ(c.Event("IWLINK2"), (nlohmann::json{{"reload", true}}));
  auto page = c.Open();
  EXPECT_NE(page.body().find("data-iw-form=\"EditForm\""), std::string::npos);
  return c;
}

}  // namespace support
