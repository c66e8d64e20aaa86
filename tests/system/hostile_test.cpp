// Hostile input at every door: each is answered clearly or taken literally,
// and nothing changes that should not.
#include "tests/support/server.h"

namespace {

using namespace support;

const std::vector<std::string> kHostile = {
    "'; DROP TABLE BZ; --",
    "\" OR 1=1 --",
    "%",
    "_",
    "\\",
    "') OR ('1'='1",
    "<script>window.__x=1</script>",
    "<img src=x onerror=alert(1)>",
    "{%htmlname%}",
    "</script><b>",
    "\xF0\x9F\x98\x80 outside the BMP",
    std::string(5000, 'L'),
};

const std::string kDb = std::string(kSchema) +
                        "INSERT INTO power VALUES ('ed', 'pw', '<b>Ed</b>', '资料编辑', 1);"
                        "INSERT INTO BZ VALUES ('GB 1', '钢', '公用', 'a.pdf'), ('GB 2', '铁', '检测部', 'b.pdf');";

// "missing" once the table is gone.
std::string Count(const fs::path& db, const std::string& table) {
  auto rows = support::TrySelect(db, "SELECT count(*) FROM " + table);
  return rows && !rows->empty() ? rows->front()[0].value_or("") : "missing";
}

void ExpectNothingDroppedOrAdded(const fs::path& db) {
  EXPECT_EQ(Count(db, "BZ"), "2");
  EXPECT_EQ(Count(db, "power"), "1");
}

// No element or script the page did not write itself.
void ExpectNoInjectedMarkup(const std::string& text) {
  for (const char* bad : {"<script>window.__x", "<img src=x", "</script><b>", "<b>Ed</b>"})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad;
}

TEST(Hostile, SearchLoginAndCellClicksTakeValuesOnlyAsText) {
  Workdir dir;
  dir.MakeDb(kDb);
  {
    Server server(dir.path());
    Client c(server.port());
    c.Open();
    for (const auto& value : kHostile) {
      SCOPED_TRACE(value.substr(0, 40));
      // Search keywords: no error, no row (none holds these texts), markup stays text.
      for (const char* field : {"IWEDIT1", "IWEDIT2"}) {
        nlohmann::json values = {{"IWEDIT1", ""}, {"IWEDIT2", ""}};
        values[field] = value;
        auto reply = c.Event("IWBUTTON1", "click", values);
        ASSERT_TRUE(reply.contains("ops")) << reply.dump().substr(0, 200);
        EXPECT_FALSE(reply.contains("error"));
        EXPECT_EQ(reply["ops"][0]["html"].get<std::string>().find("{no:"), std::string::npos);
      }
      // Login with it as name or password: refused with the toast, nothing else.
      auto login = c.Event("IWBUTTON5", "click", {{"IWEDIT3", value}, {"IWEDIT4", value}});
      EXPECT_NE(login.dump().find("用户名和密码错误!"), std::string::npos);
      // Cell clicks: the alert shows the text, escaped.
      auto alert = c.Event("BZTABLE", "click-cell.bs.table", nlohmann::json::object(), {{"field", value}, {"row", value}});
      ASSERT_TRUE(alert.contains("ops"));
      ExpectNoInjectedMarkup(alert.dump());
    }
    ExpectNoInjectedMarkup(c.Open().body());
  }
  ExpectNothingDroppedOrAdded(dir.db());
}

TEST(Hostile, EditorSavesValuesOnlyAsTextAndTheQueryPageShowsThemLiterally) {
  Workdir dir;
  dir.MakeDb(kDb);
  {
    Server server(dir.path());
    // The editor: bound inputs and the find take the same values.
    Client e(server.port());
    e.Open();
    auto greeted = e.Event("IWBUTTON5", "click", {{"IWEDIT3", "ed"}, {"IWEDIT4", "pw"}});
    EXPECT_NE(greeted.dump().find("<b>Ed</b>"), std::string::npos);  // as text in a text operation
    EXPECT_EQ(greeted["ops"][0]["op"], "text");
    e.Event("IWLINK2");
    e.Open();
    for (const auto& value : kHostile) {
      SCOPED_TRACE(value.substr(0, 40));
      e.Event("IWBUTTON2", "click", {{"TIWADVEDIT1", value}});
      e.Event("BTNEDIT");
      auto saved = e.Event("BTNPOST", "click", {{"IWDBEDIT2", value}, {"IWDBEDIT3", value}});
      EXPECT_FALSE(saved.contains("error")) << saved.dump().substr(0, 200);
      auto page = e.Open().body();
      ExpectNoInjectedMarkup(page);
    }
    // What was saved last is shown literally on the query page.
    Client c(server.port());
    c.Open();
    auto reply = c.Event("IWBUTTON1", "click", {{"IWEDIT1", "GB 1"}, {"IWEDIT2", ""}});
    EXPECT_NE(reply["ops"][0]["html"].get<std::string>().find(std::string(5000, 'L')), std::string::npos);
  }
  ExpectNothingDroppedOrAdded(dir.db());
}

TEST(Hostile, ForgedCookiesAndStrangeHeaders) {
  Workdir dir;
  dir.MakeDb(kDb);
  Server server(dir.path());
  const std::vector<std::string> cookies = {
      "", "x", std::string(8000, 'a'), "../../etc/passwd", "00000000000000000000000000000000",
      "\"quoted\"", "a;b=c",
  };
  for (const auto& cookie : cookies) {
    Client c(server.port());
    c.set_cookie(cookie);
    auto page = c.Open();
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_NE(c.cookie(), cookie);  // a new id of the server's own
    EXPECT_EQ(c.cookie().size(), 32u);
    c.set_cookie(cookie);
    EXPECT_EQ(c.Event("IWBUTTON1"), (nlohmann::json{{"expired", true}}));
  }
  // Control characters in a header are not HTTP.
  Client c(server.port());
  c.set_cookie(std::string("\x7f\x01", 2));
  EXPECT_EQ(c.Get("/").result_int(), 400);
  c.set_cookie("");
  // Paths and methods the server has no use for.
  for (const char* target : {"/%00", "/iwbs/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "//etc/passwd", "/$iwbs/..%2f..%2fx",
                             "/iwbs/../../../../etc/shadow", "/?a=%ff%fe"}) {
    auto r = c.Get(target);
    EXPECT_TRUE(r.result_int() == 404 || r.result_int() == 403 || r.result_int() == 200) << target;
    EXPECT_EQ(r.body().find("root:"), std::string::npos) << target;
  }
  EXPECT_EQ(c.Request(bhttp::verb::delete_, "/").result_int(), 405);
  EXPECT_EQ(c.Request(bhttp::verb::put, "/iwbs/iwbs.js", "x").result_int(), 405);
}

}  // namespace
