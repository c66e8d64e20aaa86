// Statuses as visitors see them (the query grid's marks, the 标准清单 with
// its 状态 column and 只列现行有效) and the 查新记录 for editors only.
#include <sqlite3.h>

#include "records/schema.h"
#include "records/store.h"
#include "tests/support/server.h"

namespace {

using namespace support;

// Holds markup and both kinds of quote, so every page and file below can show whether it escapes
// stored text; it is stored as GB <b>2</b>'s replacing standard, both in its status and in its
// review.
const std::string kHostile = "<img src=x onerror=alert(1)>\"'";

// Five standards and one account per role; 'GB <b>2</b>' puts markup into a standard number, and
// GB 4 and GB 5 have no department. The 管理员 and 资料编辑 accounts are later let into the review
// record, while 普通用户 is refused.
const std::string kDb = std::string(kSchema) +
    "INSERT INTO power VALUES ('admin', 'pw', '管理员甲', '管理员', 1024), ('ed', 'pw', '编辑乙', '资料编辑', 1024),"
    "('vi', 'pw', '访客丙', '普通用户', 1024);"
    "INSERT INTO BZ VALUES ('GB 1', '钢', '公用', 'a.pdf'), ('GB <b>2</b>', '铁', '检测部', NULL),"
    "('GB 3', '铜', '公用', NULL), ('GB 4', '铝', NULL, NULL), ('GB 5', '锌', NULL, NULL);";

// Our tables made as the server makes them, with statuses and a review; GB 3 has no stored status.
void WriteRecords(const fs::path& db_path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // Migrate must report ready before any write, so that the status and review tables exist in the
  // file the server opens later.
  ASSERT_TRUE(records::Migrate(db).ready);
  // Every write is stamped by admin at one fixed second, which the review test turns back into
  // local time to match the 查新时间 column.
  const records::Actor actor{"admin", 1700000000};
  auto status = [&](const std::string& number, const std::string& value, const std::string& by) {
    records::Status s;
    s.number = number;
    s.status = value;
    s.replaced_by = by;
    records::WriteStatus(db, s, actor);
  };
  // GB 1 and GB 2 get the only two statuses the marks endpoint reports. GB 4 is not yet in force,
  // and GB 5 counts as in force even though it names a replacement.
  status("GB 1", "废止", "");
  status("GB <b>2</b>", "被代替", kHostile);
  status("GB 4", "即将实施", "");
  status("GB 5", "现行", "GB 9");
  // Both reviews are written in one call, and the review test expects the second one (GB <b>2</b>)
  // listed first. The GB 5 note starts with '=' to test how the CSV export guards formulas, and
  // the GB 2 note holds a comma to test CSV quoting.
  records::WriteReviews(
      db, {{"GB 5", "现行有效", "", "=HYPERLINK(\"x\")"}, {"GB <b>2</b>", "被代替", kHostile, "备注, 有逗号"}}, actor);
  sqlite3_close(db);
}

// A server on kDb with our tables written first, and `more` SQL after.
struct Lab {
  Workdir dir;
  std::unique_ptr<Server> server;
  // The order matters: the schema file must exist before WriteRecords migrates it, `more` runs
  // afterwards so it can overwrite what migration set, and the server starts last so it sees the
  // finished file.
  explicit Lab(const std::string& more = "") {
    dir.MakeDb(kDb);
    WriteRecords(dir.db());
    if (!more.empty()) ExecSql(dir.db(), more);
    server = std::make_unique<Server>(dir.path());
  }
  unsigned short port() const { return server->port(); }
};

// Opens the query page, then fires the login button's click with the user and password edits
// filled in; the event's answer comes back as JSON text.
std::string Login(Client& c, const std::string& user) {
  c.Open();
  return c.Event("IWBUTTON5", "click", {{"IWEDIT3", user}, {"IWEDIT4", "pw"}}).dump();
}

// The numbers and statuses of the list page's rows, in order.
std::vector<std::string> ListedRows(const std::string& html) {
  std::vector<std::string> rows;
  // Captures the standard number, skips three cells (name, department, file) and captures the
  // status cell. Because [^<]* cannot cross a tag, a number only matches in escaped form, such as
  // 'GB &lt;b&gt;2&lt;/b&gt;'.
  const std::regex row("<tr><td class=\"list-no\">\\d+</td><td>([^<]*)</td>(?:<td>[^<]*</td>){3}<td>([^<]*)</td></tr>");
  for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it)
    rows.push_back((*it)[1].str() + "|" + (*it)[2].str());
  return rows;
}

// Without a session the endpoint answers 403 with JSON. With a session it lists only 废止 and 被代替,
// keyed by number, and gives the replacing standard raw inside the JSON. GB 4 (即将实施) and GB 5 (现行)
// are left out.
TEST(StatusMarks, OnlyWithdrawnAndReplacedAsJsonForALiveSession) {
  Lab lab;
  Client c(lab.port());
  auto refused = c.Get("/$/status-marks");
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_TRUE(nlohmann::json::parse(refused.body()).contains("error"));
  c.Open();
  auto answer = c.Get("/$/status-marks");
  ASSERT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[bhttp::field::content_type], "application/json; charset=UTF-8");
  EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(answer[bhttp::field::cache_control], "no-store");
  EXPECT_EQ(nlohmann::json::parse(answer.body()),
            (nlohmann::json{{"marks", {{"GB 1", {"废止", ""}}, {"GB <b>2</b>", {"被代替", kHostile}}}}}));
}

TEST(StatusMarks, TablesOfANewerProgramGiveNoMarksAndSayWhy) {
  // Raising schema_version to 99 after migration makes the tables look as if a newer program wrote
  // them. The server must then stop using statuses but keep serving pages.
  Lab lab("UPDATE norvaly_meta SET value = 99 WHERE key = 'schema_version';");
  Client c(lab.port());
  c.Open();
  const auto answer = nlohmann::json::parse(c.Get("/$/status-marks").body());
  EXPECT_EQ(answer["marks"], nlohmann::json::object());
  EXPECT_NE(answer["reason"].get<std::string>().find("较新版本"), std::string::npos);
  // The list goes on without statuses, also when printing.
  const std::string page = c.Get("/$/list?number=&name=&print=1").body();
  // All five rows are listed even with print=1, because without statuses nothing can be filtered
  // as in force.
  EXPECT_EQ(ListedRows(page).size(), 5u);
  EXPECT_NE(page.find("标准状态暂不可用"), std::string::npos);
  // After logging in as admin, the review record also refuses: the CSV answers 503, and the review
  // page shows the message.
  Login(c, "admin");
  auto csv = c.Get("/$/review.csv");
  EXPECT_EQ(csv.result_int(), 503);
  EXPECT_NE(csv.body().find("查新记录暂不可用：数据库由较新版本"), std::string::npos);
  EXPECT_NE(c.Get("/$/review-list").body().find("查新记录暂不可用：数据库由较新版本"), std::string::npos);
}

TEST(StatusList, OnlyThoseInForceWhenPrintingUnlessToldOtherwise) {
  Lab lab;
  Client c(lab.port());
  c.Open();
  // GB 3 has no stored status and is listed as 现行, so a missing status counts as in force.
  const std::vector<std::string> all = {"GB 1|废止", "GB &lt;b&gt;2&lt;/b&gt;|被代替", "GB 3|现行", "GB 4|即将实施",
                                        "GB 5|现行"};
  const std::vector<std::string> in_force = {"GB 3|现行", "GB 5|现行"};
  // print=1 on its own turns on the in-force filter, an explicit current overrides print either
  // way, and with neither set every row is shown.
  const std::pair<const char*, const std::vector<std::string>*> cases[] = {
      {"/$/list?number=GB&name=", &all},          {"/$/list?number=GB&name=&print=1", &in_force},
      {"/$/list?print=1&current=0", &all},        {"/$/list?current=1", &in_force},
      {"/$/list?current=0&number=GB", &all},      {"/$/list?print=0&current=1", &in_force},
  };
  for (const auto& [target, expected] : cases) {
    const std::string page = c.Get(target).body();
    EXPECT_EQ(ListedRows(page), *expected) << target;
    // The notice appears exactly when the list is filtered, and the CSV export link carries the
    // same current value, so the export matches the page.
    EXPECT_EQ(page.find("仅列现行有效的标准") != std::string::npos, expected == &in_force) << target;
    const std::string current = expected == &in_force ? "1" : "0";
    EXPECT_NE(page.find("&amp;current=" + current + "\">导出 CSV"), std::string::npos) << target;
  }
  const std::string csv = c.Get("/$/list.csv?number=&name=&current=1").body();
  // The file begins with a UTF-8 byte-order mark and uses CRLF line ends. Rows are numbered from 1
  // after filtering, and a missing department or file name gives an empty field.
  EXPECT_EQ(csv, "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称,状态\r\n1,GB 3,铜,公用,,现行\r\n2,GB 5,锌,,,现行\r\n");
  const std::string every = c.Get("/$/list.csv?number=&name=").body();
  // In CSV the number is written raw, not escaped as in the page.
  EXPECT_NE(every.find("\r\n2,GB <b>2</b>,铁,检测部,,被代替\r\n"), std::string::npos) << every;
  EXPECT_EQ(c.Get("/$/list.xlsx?current=1").result_int(), 200);
}

// Three kinds of caller are refused: no session, a session that never logged in, and a logged-in
// 普通用户. Each of the four routes answers 403 with the message and leaks no review content;
// HYPERLINK occurs only in a note.
TEST(ReviewRecord, ForAdministratorsAndEditorsOnly) {
  Lab lab;
  const char* routes[] = {"/$/review-list", "/$/review-list?print=1", "/$/review.csv", "/$/review.xlsx"};
  Client nobody(lab.port()), visitor(lab.port()), user(lab.port());
  visitor.Open();
  Login(user, "vi");
  for (Client* c : {&nobody, &visitor, &user})
    for (const char* route : routes) {
      auto r = c->Get(route);
      EXPECT_EQ(r.result_int(), 403) << route;
      EXPECT_NE(r.body().find("只有管理员和资料编辑可以查看查新记录"), std::string::npos) << route;
      EXPECT_EQ(r.body().find("HYPERLINK"), std::string::npos) << route;
    }
  for (const char* name : {"admin", "ed"}) {
    Client editor(lab.port());
    Login(editor, name);
    for (const char* route : routes) EXPECT_EQ(editor.Get(route).result_int(), 200) << name << " " << route;
  }
}

TEST(ReviewRecord, PageAndFilesHoldEachReviewAsText) {
  Lab lab;
  Client c(lab.port());
  Login(c, "admin");
  // Turns the fixed stamp into the server's local time text, so the expected value follows the
  // time zone of the machine running the test.
  const std::string at = records::LocalTime(1700000000);
  const std::string page = c.Get("/$/review-list?print=1").body();
  EXPECT_NE(page.find("<title>查新记录</title>"), std::string::npos);
  EXPECT_NE(page.find("data-print=\"1\""), std::string::npos);
  EXPECT_NE(page.find("<th>序号</th><th>标准号</th><th>标准名称</th><th>查新时间</th><th>查新人</th><th>结果</th>"
                      "<th>代替标准</th><th>备注</th>"), std::string::npos);
  // Newest first: both were made in one go, the later one stands above.
  EXPECT_NE(page.find("<tr><td class=\"list-no\">1</td><td>GB &lt;b&gt;2&lt;/b&gt;</td><td>铁</td><td>" + at +
                      "</td><td>admin</td><td>被代替</td><td>&lt;img src=x onerror=alert(1)&gt;&quot;&#39;</td>"
                      "<td>备注, 有逗号</td></tr>"), std::string::npos) << page;
  // The stored <img> markup never appears unescaped anywhere in the page.
  EXPECT_EQ(page.find("<img"), std::string::npos);
  auto csv = c.Get("/$/review.csv");
  ASSERT_EQ(csv.result_int(), 200);
  // The file name is percent-encoded UTF-8 in the filename* form, followed by a date and the .csv
  // extension.
  EXPECT_TRUE(std::regex_search(std::string(csv[bhttp::field::content_disposition]),
                                std::regex("^attachment; .*filename\\*=UTF-8''%E6%9F%A5%E6%96%B0%E8%AE%B0%E5%BD%95-"
                                           "\\d{4}-\\d{2}-\\d{2}\\.csv$")));
  // Inner quotes are doubled and the note with a comma is quoted. The =HYPERLINK note gets a
  // leading apostrophe so spreadsheets read it as text, and GB 5's empty 代替标准 stays an empty
  // field.
  EXPECT_EQ(csv.body(), "\xEF\xBB\xBF序号,标准号,标准名称,查新时间,查新人,结果,代替标准,备注\r\n"
                        "1,GB <b>2</b>,铁," + at + ",admin,被代替,\"<img src=x onerror=alert(1)>\"\"'\",\"备注, 有逗号\"\r\n"
                        "2,GB 5,锌," + at + ",admin,现行有效,,\"'=HYPERLINK(\"\"x\"\")\"\r\n");
  auto xlsx = c.Get("/$/review.xlsx");
  ASSERT_EQ(xlsx.result_int(), 200);
  // An XLSX file is a zip archive, so its body starts with the zip local-header signature.
  EXPECT_EQ(xlsx.body().substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_NE(std::string(xlsx[bhttp::field::content_disposition]).find(".xlsx"), std::string::npos);
}

}  // namespace
