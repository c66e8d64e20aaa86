// The 标准清单 and its exports: the rows of the search, shown and written
// only as text, and only for a visitor with a live session.
#include <cstdlib>

#include "tests/support/server.h"

namespace {

using namespace support;

// This is spliced three times into kRows, giving one row whose number, name and file name each run
// past 5000 bytes. The {"L", "长"} search matches it, so both the list and the search must carry it
// whole.
const std::string kLong(5000, 'L');

// Doubled '' in a literal stores one quote. The rows carry markup, a leading = or @ or -, NULL
// cells, the long row, a line break and an ampersand. Four numbers contain GB, as the CSV below
// expects, and all seven give "共 7 条".
const std::string kRows =
    "INSERT INTO BZ VALUES ('GB 1', '钢 \"引号\" 与 ''单引号''', '公用', 'a.pdf'),"
    "('GB <b>2</b>', '<script>window.__x=1</script>', '检测部', '<img src=x onerror=alert(1)>.pdf'),"
    "('=cmd|'' /C calc''!A0', '=cmd|'' /C calc''!A0', '@dept', '-1'),"
    "(NULL, '空号', NULL, NULL), ('GB 3', NULL, '公用', 'c.pdf'),"
    "('JB/T " + kLong + "', '长" + kLong + "', '公用', '" + kLong + ".pdf'),"
    "('GB 4', 'two\nlines & more', '化学室', 'd&e.pdf');";

// This undoes one level of escaping. &amp; goes last, and each search resumes one past the
// replacement, so "&amp;lt;" becomes "&lt;" and not "<".
std::string Unescape(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities)
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), plain);
  return text;
}

// The list page's rows: number, name and file of each, in order, and the count it states.
std::vector<std::vector<std::string>> PageRows(const std::string& html, int& stated_count) {
  std::smatch m;
  // -1 when the page states no count, so the comparison with the parsed rows fails instead of
  // passing on zero.
  stated_count = std::regex_search(html, m, std::regex("共 (\\d+) 条")) ? std::stoi(m[1]) : -1;
  std::vector<std::vector<std::string>> rows;
  // [^<]* admits no raw '<' in a cell, so a row whose markup reached the page unescaped does not
  // match and drops out of the result. The last cell must read 现行.
  const std::regex row("<tr><td class=\"list-no\">(\\d+)</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>"
                       "<td>([^<]*)</td><td>(现行)</td></tr>");
  for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) {
    EXPECT_EQ(std::stoul((*it)[1]), rows.size() + 1);
    // The department (group 4) is left out, keeping the three fields that SearchRows takes from
    // the grid.
    rows.push_back({Unescape((*it)[2]), Unescape((*it)[3]), Unescape((*it)[5])});
  }
  return rows;
}

// The rows of the search for the same keywords, from the grid script of 查询's reply.
std::vector<std::vector<std::string>> SearchRows(Client& c, const std::string& a, const std::string& b) {
  auto reply = c.Event("IWBUTTON1", "click", {{"IWEDIT1", a}, {"IWEDIT2", b}});
  std::string script = reply["ops"][0]["html"];
  // 14 is the length of "var mydata = [", so begin lands on the first row object and end on the
  // array's close.
  const auto begin = script.find("var mydata = [") + 14, end = script.find(" ];");
  std::string body = script.substr(begin, end - begin);
  // The grid script writes its keys unquoted. Quoting no, and each column key after a closing
  // string value, yields JSON. A parse failure throws and fails the test.
  body = std::regex_replace(body, std::regex(R"(\{no:)"), "{\"no\":");
  for (const char* key : {"标准号", "标准名称", "文件名称"})
    body = std::regex_replace(body, std::regex(std::string("\",") + key + ":"), std::string("\",\"") + key + "\":");
  // A trailing comma after the last row would make the wrapped array invalid JSON.
  if (!body.empty() && body.back() == ',') body.pop_back();
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : nlohmann::json::parse("[" + body + "]")) rows.push_back({r["标准号"], r["标准名称"], r["文件名称"]});
  return rows;
}

// Every byte that is not an ASCII letter or digit becomes %XX in uppercase hex. For example, "GB
// 1" gives "GB%201", and each byte of a multi-byte character gets its own %XX. hex holds the three
// characters and the terminator.
std::string Encode(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    out += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(hex);
  }
  return out;
}

std::string ListTarget(const std::string& route, const std::string& a, const std::string& b) {
  return route + "?number=" + Encode(a) + "&name=" + Encode(b);
}

TEST(StandardsList, HoldsExactlyTheRowsOfTheSearchAsText) {
  Workdir dir;
  dir.MakeDb(std::string(kSchema) + kRows);
  Server server(dir.path());
  Client c(server.port());
  c.Open();
  // The pairs are empty, markup, quotes, percent, a lone space and a pair matching nothing. Each
  // must give the same rows, in the same order, on the list page as in the search.
  const std::pair<std::string, std::string> keywords[] = {
      {"", ""}, {"GB", ""}, {"", "钢"}, {"GB", "<"}, {"=cmd", "'"}, {"L", "长"}, {" ", ""}, {"none", "none"},
      {"%", ""}, {"", "\""}};
  for (const auto& [a, b] : keywords) {
    SCOPED_TRACE(a + " / " + b);
    auto page = c.Get(ListTarget("/$/list", a, b));
    ASSERT_EQ(page.result_int(), 200);
    int count = -1;
    const auto rows = PageRows(page.body(), count);
    EXPECT_EQ(rows, SearchRows(c, a, b));
    EXPECT_EQ(count, static_cast<int>(rows.size()));
    EXPECT_EQ(page.body().find("<script>window"), std::string::npos);
    EXPECT_EQ(page.body().find("<img src=x"), std::string::npos);
    EXPECT_NE(std::string(page["Content-Security-Policy"]).find("script-src 'self'"), std::string::npos);
  }
  // The whole table: seven rows, departments too, NULL as empty.
  const std::string all = c.Get("/$/list").body();
  EXPECT_NE(all.find("<td>@dept</td>"), std::string::npos);
  EXPECT_NE(all.find("<td>空号</td><td></td><td></td><td>现行</td>"), std::string::npos);
  EXPECT_NE(all.find("共 7 条"), std::string::npos);
  // The export link repeats the page's keywords, with & escaped as &amp; inside the attribute.
  EXPECT_NE(all.find("href=\"/$/list.xlsx?number=&amp;name=&amp;current=0\""), std::string::npos);
  EXPECT_NE(c.Get("/$/list?number=GB&name=&print=1").body().find("data-print=\"1\""), std::string::npos);
}

TEST(StandardsList, ExportsAreAttachmentsOfTheSameRowsAndLeaveNoFileBehind) {
  Workdir dir;
  dir.MakeDb(std::string(kSchema) + kRows);
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  // TMPDIR points at an empty folder only while the server starts, and the test's own environment
  // is restored at once. The final is_empty check then shows the exports left no temporary file
  // there.
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);  // the child inherits it
  Server server(dir.path());
  if (old_tmp) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  Client c(server.port());
  c.Open();
  auto csv = c.Get(ListTarget("/$/list.csv", "GB", ""));
  ASSERT_EQ(csv.result_int(), 200);
  EXPECT_EQ(csv[bhttp::field::content_type], "text/csv; charset=UTF-8");
  EXPECT_TRUE(std::regex_search(std::string(csv[bhttp::field::content_disposition]),
                                std::regex("^attachment; .*filename\\*=UTF-8''%E6%A0%87%E5%87%86%E6%B8%85%E5%8D%95-"
                                           "\\d{4}-\\d{2}-\\d{2}\\.csv$")));
  // Only the four GB rows appear. A quote inside a field is doubled and the field quoted, a line
  // break stays inside quotes, lines end in CRLF, a NULL name is an empty field, and markup is
  // written as is.
  EXPECT_EQ(csv.body(), "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称,状态\r\n"
                        "1,GB 1,\"钢 \"\"引号\"\" 与 '单引号'\",公用,a.pdf,现行\r\n"
                        "2,GB <b>2</b>,<script>window.__x=1</script>,检测部,<img src=x onerror=alert(1)>.pdf,现行\r\n"
                        "3,GB 3,,公用,c.pdf,现行\r\n"
                        "4,GB 4,\"two\nlines & more\",化学室,d&e.pdf,现行\r\n");
  auto xlsx = c.Get(ListTarget("/$/list.xlsx", "", ""));
  ASSERT_EQ(xlsx.result_int(), 200);
  EXPECT_EQ(xlsx[bhttp::field::content_type], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_NE(std::string(xlsx[bhttp::field::content_disposition]).find(".xlsx"), std::string::npos);
  EXPECT_EQ(xlsx.body().substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(StandardsList, RefusedWithoutALiveSession) {
  Workdir dir;
  dir.MakeDb(std::string(kSchema) + kRows);
  Server server(dir.path());
  Client c(server.port());
  // There was no Open first, so this client has no session cookie.
  auto page = c.Get("/$/list?number=&name=");
  EXPECT_EQ(page.result_int(), 403);
  EXPECT_NE(page.body().find("无法打开标准清单"), std::string::npos);
  EXPECT_NE(page.body().find("href=\"/\""), std::string::npos);
  EXPECT_EQ(page.body().find("GB 1"), std::string::npos);
  for (const char* route : {"/$/list.csv", "/$/list.xlsx"}) EXPECT_EQ(c.Get(route).result_int(), 403) << route;
  // A cookie the server never issued is no session either.
  c.set_cookie("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c.Get("/$/list.csv").result_int(), 403);
  EXPECT_EQ(c.Request(bhttp::verb::post, "/$/list").result_int(), 405);
}

TEST(StandardsList, ADatabaseErrorIsSaidOnThePageAndInTheExports) {
  Workdir dir;
  // BZ lacks the 文件名称 column, so the list's query fails. The page names that column, and both
  // exports answer 500 with 导出失败.
  dir.MakeDb(std::string(kPowerTable) + "CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT);");
  Server server(dir.path());
  Client c(server.port());
  c.Open();
  auto page = c.Get("/$/list");
  EXPECT_EQ(page.result_int(), 500);
  EXPECT_NE(page.body().find("无法生成标准清单"), std::string::npos);
  EXPECT_NE(page.body().find("文件名称"), std::string::npos);
  for (const char* route : {"/$/list.csv", "/$/list.xlsx"}) {
    auto r = c.Get(route);
    EXPECT_EQ(r.result_int(), 500) << route;
    EXPECT_NE(r.body().find("导出失败"), std::string::npos) << route;
  }
}

}  // namespace
