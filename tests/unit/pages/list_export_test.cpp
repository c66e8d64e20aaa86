/*
 * Checks the standards-list export in three forms: single CSV fields (quoting and the formula
 * guard), text cut to a spreadsheet cell's limit, and whole exports built from a seeded BZ table.
 * The ListExportDb fixture inserts four awkward rows and migrates the status tables. SetStatus
 * stores a status per standard number. Csv writes through WriteListCsv to a file and reads the
 * bytes back. The page test goes through ListPage, and the XLSX test reads the workbook back with
 * openpyxl through Python.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "pages/list_export.h"
#include "records/schema.h"
#include "records/store.h"
#include "tests/support/db.h"

namespace {

// A field is quoted when it holds a comma, quote, CR or LF, with inner quotes doubled. A leading
// =, +, -, @, tab or CR first gets an apostrophe, and quoting is then applied to the guarded text:
// "\rx" becomes "'\rx", then is quoted because of the CR. A leading space or a later = is left
// alone.
TEST(CsvField, QuotesWhereNeededAndGuardsFormulas) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"GB/T 1.1-2020", "GB/T 1.1-2020"},
      {"001", "001"},
      {"钢筋, 混凝土", "\"钢筋, 混凝土\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=A1,\"B\"", "\"'=A1,\"\"B\"\"\""},
      {"a=b", "a=b"},
      {" =1", " =1"},
      {"<script>x</script>", "<script>x</script>"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    AppendCsvField(out, value);
    EXPECT_EQ(out, expected) << value;
  }
}

// The limit is 32767 UTF-16 units. An ASCII or CJK character is one unit, so 40000 'x' keep 32767
// bytes and 40000 "钢" keep 32767 × 3 bytes.
TEST(CellText, CutAtTheCellLimitNeverInsideACharacter) {
  EXPECT_EQ(CutToCell("GB 1"), "GB 1");
  EXPECT_EQ(CutToCell(std::string(32767, 'x')).size(), 32767u);
  EXPECT_EQ(CutToCell(std::string(40000, 'x')).size(), 32767u);
  std::string cjk;
  for (int i = 0; i < 40000; ++i) cjk += "钢";
  EXPECT_EQ(CutToCell(cjk).size(), 32767u * 3);
  // Outside the BMP each character takes two UTF-16 units.
  std::string emoji;
  for (int i = 0; i < 20000; ++i) emoji += "\xF0\x9F\x98\x80";
  // 16383 emoji use 32766 units, and one more would make 32768, so 16383 × 4 bytes remain.
  EXPECT_EQ(CutToCell(emoji).size(), 16383u * 4);
}

// Longer than one cell: the CSV keeps it whole, while the XLSX read-back expects only its first
// 32767 characters.
const std::string kLongName(40000, 'N');

class ListExportDb : public support::DbTest {
 protected:
  ListExportDb() : DbTest({.schema = support::kBzTable}) {}
  void SetUp() override {
    DbTest::SetUp();
    // The rows mix a comma and quotes, leading formula characters, NULL columns and numbers that
    // look like numbers or dates ('001', '1e5', '2020-01-01'), to show each stays text.
    Exec("INSERT INTO BZ VALUES ('GB/T 1.1-2020', '标准化工作导则, 第1部分', '公用', 'a \"b\".pdf'),"
         "('001', '=cmd|'' /C calc''!A0', NULL, '-1'), ('2020-01-01', '<script>x</script>', '检测部', NULL),"
         "('1e5', '" + kLongName + "', '@x', '+y')");
    // Our tables, as the server's opening of the file makes them.
    records::WithDatabase("SQLite", [](sqlite3* db) { ASSERT_TRUE(records::Migrate(db).ready); });
  }
  void TearDown() override {
    // Leaves the records state closed, so no later test inherits this one's database.
    records::SetCurrent({false, "数据库尚未打开。"});
    DbTest::TearDown();
  }
  void SetStatus(const std::string& number, const std::string& status, const std::string& replaced_by = "") {
    records::Status s;
    s.number = number;
    s.status = status;
    s.replaced_by = replaced_by;
    records::WithDatabase("SQLite", [&](sqlite3* db) { records::WriteStatus(db, s, {"tester", 1700000000}); });
  }
  std::string Csv(const std::string& a, const std::string& b, bool current_only = false) {
    const auto path = dir_.path() / "out.csv";
    // O_TRUNC makes each call replace the previous out.csv.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    WriteListCsv(fd, {a, b, current_only});
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ListExportDb, CsvHasBomHeaderCrlfQuotingAndGuard) {
  const std::string expected =
      "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称,状态\r\n"
      "1,GB/T 1.1-2020,\"标准化工作导则, 第1部分\",公用,\"a \"\"b\"\".pdf\",现行\r\n"
      "2,001,'=cmd|' /C calc'!A0,,'-1,现行\r\n"
      "3,2020-01-01,<script>x</script>,检测部,,现行\r\n"
      "4,1e5," + kLongName + ",'@x,'+y,现行\r\n";
  // A UTF-8 BOM comes first and every line ends in CRLF. Rows are numbered from 1, a NULL column
  // gives an empty field, a standard without a stored status reads 现行, and the long name is not
  // cut.
  EXPECT_EQ(Csv("", ""), expected);
}

TEST_F(ListExportDb, CsvHoldsTheSearchRowsOnly) {
  // Both keywords must match: only row 3 has "<" in its name, and its number holds "0", so it is
  // renumbered 1.
  EXPECT_EQ(Csv("0", "<"), "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称,状态\r\n"
                           "1,2020-01-01,<script>x</script>,检测部,,现行\r\n");
  // With no match, only the header line remains.
  EXPECT_EQ(Csv("no such", ""), "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称,状态\r\n");
}

// Each standard's stored status, 现行 for one without; 只列现行有效 keeps
// those in force only, numbered anew, on the page as in the file.
TEST_F(ListExportDb, StatusColumnAndOnlyThoseInForce) {
  SetStatus("001", "废止");
  SetStatus("2020-01-01", "被代替", "<b>GB 2</b>\"'");
  SetStatus("1e5", "即将实施");
  SetStatus("GB/T 1.1-2020", "现行");
  const std::string all = Csv("", "");
  EXPECT_NE(all.find("\r\n2,001,'=cmd|' /C calc'!A0,,'-1,废止\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n3,2020-01-01,<script>x</script>,检测部,,被代替\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find(",'@x,'+y,即将实施\r\n"), std::string::npos);
  // current_only drops the 废止, 被代替 and 即将实施 rows and renumbers the one left.
  EXPECT_EQ(Csv("", "", true), "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称,状态\r\n"
                               "1,GB/T 1.1-2020,\"标准化工作导则, 第1部分\",公用,\"a \"\"b\"\".pdf\",现行\r\n");

  const std::string page = ListPage({"", "", true}, false, "2024-01-31");
  EXPECT_NE(page.find("共 1 条"), std::string::npos);
  EXPECT_NE(page.find("仅列现行有效的标准"), std::string::npos);
  EXPECT_NE(page.find("<th>状态</th>"), std::string::npos);
  EXPECT_NE(page.find("<td>a &quot;b&quot;.pdf</td><td>现行</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("id=\"LIST_CURRENT\" checked"), std::string::npos);
  // The CSV link repeats the page's filters, with & escaped as &amp;.
  EXPECT_NE(page.find("href=\"/$/list.csv?number=&amp;name=&amp;current=1\""), std::string::npos);
  const std::string every = ListPage({"", "", false}, false, "2024-01-31");
  EXPECT_NE(every.find("共 4 条"), std::string::npos);
  EXPECT_NE(every.find("<td>废止</td></tr>"), std::string::npos);
  EXPECT_EQ(every.find("仅列现行有效的标准"), std::string::npos);
  EXPECT_EQ(every.find("GB 2"), std::string::npos);  // the list shows the status, not what replaces it
  EXPECT_NE(every.find("id=\"LIST_CURRENT\">"), std::string::npos);
}

// Without our tables no status is known: the column stays empty, nothing
// is left out, and the page says why in one line.
TEST_F(ListExportDb, StatusesUnavailableListEverythingAndSayWhy) {
  SetStatus("001", "废止");
  // With statuses marked unavailable, current_only no longer filters: row 3 survives with an empty
  // status. The reason is escaped on the page (&lt;只读&gt;).
  records::SetCurrent({false, "数据库文件只能读取 <只读>"});
  EXPECT_EQ(Csv("0", "<", true), "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称,状态\r\n"
                                 "1,2020-01-01,<script>x</script>,检测部,,\r\n");
  const std::string page = ListPage({"", "", true}, true, "2024-01-31");
  EXPECT_NE(page.find("共 4 条"), std::string::npos);
  EXPECT_NE(page.find("标准状态暂不可用，清单列出全部标准：数据库文件只能读取 &lt;只读&gt;"), std::string::npos);
  EXPECT_EQ(page.find("仅列现行有效的标准"), std::string::npos);
  EXPECT_EQ(page.find("<td>废止</td>"), std::string::npos);
  // Passing true as ListPage's second argument is the case here where the page carries
  // data-print="1".
  EXPECT_NE(page.find("data-print=\"1\""), std::string::npos);
}

// Read back by openpyxl: every cell's value and type, and the sheet's settings.
constexpr const char kReadBack[] = R"(
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps({
  "title": ws.title,
  "rows": [[[c.value, c.data_type] for c in row] for row in ws.iter_rows()],
  "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref, "bold": bool(ws["A1"].font.b),
  "widths": [ws.column_dimensions[k].width for k in "ABCDEF"],
}))
)";

// The test skips rather than fails when this import does not succeed.
bool HaveOpenpyxl() { return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0; }

TEST_F(ListExportDb, XlsxReadBackHoldsTheSameTextsAsText) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "/usr/bin/python3 has no openpyxl (scripts/install-deps.sh installs it)";
  const auto book = dir_.path() / "out.xlsx", script = dir_.path() / "read.py", out = dir_.path() / "out.json";
  std::filesystem::create_directories(dir_.path() / "tmp");
  SetStatus("2020-01-01", "被代替", "GB 2");
  // The returned count is the four data rows; the header is not counted.
  EXPECT_EQ(WriteListXlsx(book.string(), (dir_.path() / "tmp").string(), {"", "", false}), 4);
  std::ofstream(script) << kReadBack;
  const std::string command = "/usr/bin/python3 " + script.string() + " " + book.string() + " > " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto sheet = nlohmann::json::parse(std::ifstream(out));
  EXPECT_EQ(sheet["title"], "标准清单");
  EXPECT_EQ(sheet["freeze"], "A2");
  // The header plus four rows across six columns gives A1:F5.
  EXPECT_EQ(sheet["filter"], "A1:F5");
  EXPECT_TRUE(sheet["bold"]);
  for (const auto& width : sheet["widths"]) EXPECT_GT(width.get<double>(), 8.0);
  // Type "n" marks numbers and empty cells. Only the row number is numeric; '001', '1e5' and the
  // date stay strings. Formula-like text is stored without the CSV apostrophe, and NULL cells read
  // back as null.
  const nlohmann::json null, n = "n", s = "s";
  using Row = std::vector<std::pair<nlohmann::json, nlohmann::json>>;
  const std::vector<Row> expected = {
      {{"序号", s}, {"标准号", s}, {"标准名称", s}, {"使用部门", s}, {"文件名称", s}, {"状态", s}},
      {{1, n}, {"GB/T 1.1-2020", s}, {"标准化工作导则, 第1部分", s}, {"公用", s}, {"a \"b\".pdf", s}, {"现行", s}},
      {{2, n}, {"001", s}, {"=cmd|' /C calc'!A0", s}, {null, n}, {"-1", s}, {"现行", s}},
      {{3, n}, {"2020-01-01", s}, {"<script>x</script>", s}, {"检测部", s}, {null, n}, {"被代替", s}},
      {{4, n}, {"1e5", s}, {kLongName.substr(0, 32767), s}, {"@x", s}, {"+y", s}, {"现行", s}},
  };
  ASSERT_EQ(sheet["rows"].size(), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (std::size_t c = 0; c < expected[r].size(); ++c) {
      EXPECT_EQ(sheet["rows"][r][c][0], expected[r][c].first) << "row " << r << " column " << c;
      EXPECT_EQ(sheet["rows"][r][c][1], expected[r][c].second) << "row " << r << " column " << c;
    }
}

}  // namespace
