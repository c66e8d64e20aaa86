#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "pages/list_export.h"
#include "tests/support/db.h"

namespace {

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
  EXPECT_EQ(CutToCell(emoji).size(), 16383u * 4);
}

const std::string kLongName(40000, 'N');

class ListExportDb : public support::DbTest {
 protected:
  ListExportDb() : DbTest({.schema = support::kBzTable}) {}
  void SetUp() override {
    DbTest::SetUp();
    Exec("INSERT INTO BZ VALUES ('GB/T 1.1-2020', '标准化工作导则, 第1部分', '公用', 'a \"b\".pdf'),"
         "('001', '=cmd|'' /C calc''!A0', NULL, '-1'), ('2020-01-01', '<script>x</script>', '检测部', NULL),"
         "('1e5', '" + kLongName + "', '@x', '+y')");
  }
  std::string Csv(const std::string& a, const std::string& b) {
    const auto path = dir_.path() / "out.csv";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    WriteListCsv(fd, a, b);
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ListExportDb, CsvHasBomHeaderCrlfQuotingAndGuard) {
  const std::string expected =
      "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称\r\n"
      "1,GB/T 1.1-2020,\"标准化工作导则, 第1部分\",公用,\"a \"\"b\"\".pdf\"\r\n"
      "2,001,'=cmd|' /C calc'!A0,,'-1\r\n"
      "3,2020-01-01,<script>x</script>,检测部,\r\n"
      "4,1e5," + kLongName + ",'@x,'+y\r\n";
  EXPECT_EQ(Csv("", ""), expected);
}

TEST_F(ListExportDb, CsvHoldsTheSearchRowsOnly) {
  EXPECT_EQ(Csv("0", "<"), "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称\r\n"
                           "1,2020-01-01,<script>x</script>,检测部,\r\n");
  EXPECT_EQ(Csv("no such", ""), "\xEF\xBB\xBF序号,标准号,标准名称,使用部门,文件名称\r\n");
}

// Read back by openpyxl: every cell's value and type, and the sheet's settings.
constexpr const char kReadBack[] = R"(
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps({
  "title": ws.title,
  "rows": [[[c.value, c.data_type] for c in row] for row in ws.iter_rows()],
  "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref, "bold": bool(ws["A1"].font.b),
  "widths": [ws.column_dimensions[k].width for k in "ABCDE"],
}))
)";

bool HaveOpenpyxl() { return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0; }

TEST_F(ListExportDb, XlsxReadBackHoldsTheSameTextsAsText) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "/usr/bin/python3 has no openpyxl (scripts/install-deps.sh installs it)";
  const auto book = dir_.path() / "out.xlsx", script = dir_.path() / "read.py", out = dir_.path() / "out.json";
  std::filesystem::create_directories(dir_.path() / "tmp");
  EXPECT_EQ(WriteListXlsx(book.string(), (dir_.path() / "tmp").string(), "", ""), 4);
  std::ofstream(script) << kReadBack;
  const std::string command = "/usr/bin/python3 " + script.string() + " " + book.string() + " > " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto sheet = nlohmann::json::parse(std::ifstream(out));
  EXPECT_EQ(sheet["title"], "标准清单");
  EXPECT_EQ(sheet["freeze"], "A2");
  EXPECT_EQ(sheet["filter"], "A1:E5");
  EXPECT_TRUE(sheet["bold"]);
  for (const auto& width : sheet["widths"]) EXPECT_GT(width.get<double>(), 8.0);
  const nlohmann::json null, n = "n", s = "s";
  using Row = std::vector<std::pair<nlohmann::json, nlohmann::json>>;
  const std::vector<Row> expected = {
      {{"序号", s}, {"标准号", s}, {"标准名称", s}, {"使用部门", s}, {"文件名称", s}},
      {{1, n}, {"GB/T 1.1-2020", s}, {"标准化工作导则, 第1部分", s}, {"公用", s}, {"a \"b\".pdf", s}},
      {{2, n}, {"001", s}, {"=cmd|' /C calc'!A0", s}, {null, n}, {"-1", s}},
      {{3, n}, {"2020-01-01", s}, {"<script>x</script>", s}, {"检测部", s}, {null, n}},
      {{4, n}, {"1e5", s}, {kLongName.substr(0, 32767), s}, {"@x", s}, {"+y", s}},
  };
  ASSERT_EQ(sheet["rows"].size(), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (std::size_t c = 0; c < expected[r].size(); ++c) {
      EXPECT_EQ(sheet["rows"][r][c][0], expected[r][c].first) << "row " << r << " column " << c;
      EXPECT_EQ(sheet["rows"][r][c][1], expected[r][c].second) << "row " << r << " column " << c;
    }
}

}  // namespace
