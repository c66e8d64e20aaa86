/*
 * Tests the spreadsheet import. ReadSpreadsheet turns CSV or XLSX bytes into a sheet, and MakePlan
 * compares it with the BZ register, marking each row new, changed, unchanged or refused. WritePlan
 * then writes the accepted rows together with history and status lines. A table of cases checks
 * reading and refusal without writing; later tests check write order, rollback after a midway
 * failure, and that ConfirmOn writes nothing when the register changed since PreviewOn. XLSX
 * inputs are built with libzip in the fixture's temporary directory.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <sqlite3.h>
#include <zip.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/error.h"
#include "pages/import_file.h"
#include "pages/import_plan.h"
#include "records/schema.h"
#include "records/store.h"
#include "tests/support/db.h"
#include "tests/support/history.h"

namespace {

constexpr const char* kConnection = "ImportTest";
// A fixed time handed to WritePlan. The tests check only that each history row gets a time and the
// given user.
constexpr std::time_t kNow = 1797000000;

// A register before the import: one record to change, one to keep, one
// held twice (BZ has no key), and a stored status.
const char* const kRegister =
    "CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT);"
    "CREATE TABLE power (name TEXT, password TEXT, dispname TEXT, Power TEXT, Filesize INTEGER);"
    "INSERT INTO BZ VALUES ('GB 2-2001', '二号', '检测部', NULL);"
    "INSERT INTO BZ VALUES ('GB 3-2003', '三号', '检验部', '3.pdf');"
    "INSERT INTO BZ VALUES ('GB 9-2009', '九号', '检验部', '');"
    "INSERT INTO BZ VALUES ('GB 9-2009', '九号（重录）', '检验部', '');";

// A zip of the given parts, written with libzip.
std::string Zip(const std::map<std::string, std::string>& parts, const support::TempDir& dir) {
  // Every call writes the same path, so the old file is removed first.
  const std::string path = (dir.path() / "made.zip").string();
  std::filesystem::remove(path);
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(zip, nullptr);
  for (const auto& [name, content] : parts) {
    // With freep 0, libzip does not free the buffer and reads content at zip_close. This works
    // because parts outlives that call.
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(zip), 0);
  std::ifstream in(path, std::ios::binary);
  // The finished archive is read back whole as the file's bytes.
  return {std::istreambuf_iterator<char>(in), {}};
}

// The parts of a workbook whose first sheet (listed first, related second)
// has the given rows, with shared strings when given.
std::map<std::string, std::string> XlsxParts(const std::string& sheet_rows, const std::string& shared = "") {
  const std::string office = "http://schemas.openxmlformats.org/";
  const std::string relation = office + "officeDocument/2006/relationships/";
  const auto rel = [&](const char* id, const char* type, const char* target) {
    return fmt::format("<Relationship Id=\"{}\" Type=\"{}{}\" Target=\"{}\"/>", id, relation, type, target);
  };
  // The relationships list rId8 before rId7, and the first sheet uses an x: prefix. The reader
  // must therefore follow the workbook's r:id and namespaces, not file order. The second sheet
  // holds a header and a row that would appear if it were read instead.
  std::map<std::string, std::string> parts = {
      {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"" + office + "package/2006/content-types\"/>"},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\"?><workbook xmlns=\"" + office + "spreadsheetml/2006/main\" xmlns:r=\"" + office +
           "officeDocument/2006/relationships\"><sheets><sheet name=\"清单\" sheetId=\"1\" r:id=\"rId7\"/>"
           "<sheet name=\"其他\" sheetId=\"2\" r:id=\"rId8\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\"?><Relationships xmlns=\"" + office + "package/2006/relationships\">" +
           rel("rId8", "worksheet", "worksheets/sheet2.xml") + rel("rId7", "worksheet", "worksheets/sheet1.xml") +
           rel("rId9", "sharedStrings", "sharedStrings.xml") + "</Relationships>"},
      {"xl/worksheets/sheet1.xml", "<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"" + office +
                                       "spreadsheetml/2006/main\"><x:sheetData>" + sheet_rows +
                                       "</x:sheetData></x:worksheet>"},
      {"xl/worksheets/sheet2.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>标准号</t></is></c></row>"
       "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>第二张表</t></is></c></row></sheetData></worksheet>"}};
  // Shared strings are added only when given, since cells can hold their text inline.
  if (!shared.empty()) parts["xl/sharedStrings.xml"] = "<?xml version=\"1.0\"?><sst xmlns=\"x\">" + shared + "</sst>";
  return parts;
}

// The zip with the uncompressed size of one entry stated as `size` in its
// local and central headers: what a zip bomb does to pass a check of sizes.
std::string DeclaredSizeOf(std::string zip, const std::string& name, std::uint32_t size) {
  // patch walks every occurrence of a header signature and reads the two-byte little-endian name
  // length at its offset. On a name match it overwrites the four-byte little-endian uncompressed
  // size; for 4096 the bytes written are 00 10 00 00.
  const auto patch = [&](const char* signature, std::size_t name_length_at, std::size_t size_at, std::size_t name_at) {
    for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      // Bytes go through unsigned char first, so values of 0x80 and above do not sign-extend into
      // the length.
      const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(zip[i])); };
      const std::size_t length = byte(at + name_length_at) | byte(at + name_length_at + 1) << 8;
      if (zip.compare(at + name_at, length, name) != 0) continue;
      for (int i = 0; i < 4; ++i) zip[at + size_at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
  };
  // The offsets follow the zip format. In a local header the name length is at 26, the size at 22
  // and the name at 30; in a central entry they are at 28, 24 and 46.
  patch("PK\x03\x04", 26, 22, 30);  // local header
  patch("PK\x01\x02", 28, 24, 46);  // central directory
  // The reader now sees the small size: only counting while inflating can stop it.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  // Opening with consistency checks confirms that libzip accepts the patched archive and reports
  // the small size. The case therefore cannot pass just because the archive is unreadable.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_stat_t stat;
  EXPECT_TRUE(archive && zip_stat(archive, name.c_str(), 0, &stat) == 0 && stat.size == size);
  if (archive) zip_discard(archive);
  zip_error_fini(&error);
  return zip;
}

std::string Inline(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

std::string Gb18030(const std::string& utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  // The buffer is trimmed to the bytes iconv wrote. For example, 中 takes three UTF-8 bytes but two
  // in GB18030.
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* to = out.data();
  std::size_t in_left = utf8.size(), out_left = out.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &to, &out_left), static_cast<std::size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// The four columns BZ holds, in its order.
const std::string kHeader = "标准号,标准名称,使用部门,文件名称\n";

struct Case {
  const char* name;
  std::string file_name;
  std::function<std::string(const support::TempDir&)> bytes;
  std::string refused;  // part of the file's refusal; empty when it is read
  // Otherwise the outcome: counts, and "line:number:outcome:reason or changes" per row.
  std::size_t added = 0, changed = 0, unchanged = 0, rejected = 0;
  // rows holds the expected Described lines in file order; unknown holds the expected unknown
  // column names.
  std::vector<std::string> rows = {};
  std::vector<std::string> unknown = {};
};

const char* OutcomeName(imports::Outcome outcome) {
  switch (outcome) {
    case imports::Outcome::kNew: return "新增";
    case imports::Outcome::kChanged: return "修改";
    case imports::Outcome::kUnchanged: return "无变化";
    case imports::Outcome::kRefused: return "拒绝";
  }
  return "?";
}

// Produces line:number:outcome:, followed by the reason for a refused row, or by
// field=before>after; for each change, with ~ for a missing value. An example is 2:GB
// 3-2003:修改:状态=现行>废止;.
std::string Described(const imports::RowPlan& row) {
  std::string text = std::to_string(row.line) + ":" + row.number + ":" + OutcomeName(row.outcome) + ":";
  if (row.outcome == imports::Outcome::kRefused) return text + row.reason;
  for (const auto& c : row.changes) text += c.field + "=" + c.before.value_or("~") + ">" + c.after.value_or("~") + ";";
  return text;
}

class Import : public support::DbTest {
 protected:
  // The fixture database starts from kRegister under the connection name kConnection.
  Import() : DbTest({.schema = kRegister, .connection_name = kConnection}) {}
  void SetUp() override {
    DbTest::SetUp();
    // AfterConnect runs records::Migrate on every new handle, so the tables the import writes
    // beside BZ exist before any plan is made.
    connection_.AfterConnect = [](sqlite3* db) { records::Migrate(db); };
  }
  imports::Plan PlanOf(const std::string& file_name, const std::string& bytes) {
    const imports::Sheet sheet = imports::ReadSpreadsheet(file_name, bytes);
    // Reading needs no database; only planning runs inside WithDatabase.
    return records::WithDatabase(kConnection, [&](sqlite3* db) { return imports::MakePlan(db, sheet); });
  }
  std::vector<std::string> History(const std::string& number) { return support::HistoryLines(kConnection, number); }
};

}  // namespace

namespace {

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<Case> Cases() {
  const std::string status_header = "标准号,状态,发布日期,实施日期\n";
  return {
      {"csv_utf8_bom_blank_headers_unknown_column", "清单.CSV",
       [](auto&) { return "\xEF\xBB\xBF 标准号 ,\xE3\x80\x80标准名称,使用部门,文件名称,颜色\n"
                          "GB 10-2010,十号,检测部,10.pdf,红\nGB 11-2011,十一号,检测部,,蓝\n"; },
       "", 2, 0, 0, 0,
       {"2:GB 10-2010:新增:标准号=~>GB 10-2010;标准名称=~>十号;使用部门=~>检测部;文件名称=~>10.pdf;",
        "3:GB 11-2011:新增:标准号=~>GB 11-2011;标准名称=~>十一号;使用部门=~>检测部;"},
       {"颜色"}},
      {"csv_utf8_crlf_quotes_changed_unchanged", "a.csv",
       [](auto&) { return std::string("标准号,标准名称,使用部门\r\n\"GB 2-2001\",\"二号, \"\"新\"\"\n版\",检测部\r\n"
                                          "GB 3-2003,三号,\r\n\r\n,,\r\n"); },
       "", 0, 1, 1, 0,
       {"2:GB 2-2001:修改:标准名称=二号>二号, \"新\"\n版;", "4:GB 3-2003:无变化:"}},
      {"csv_gb18030", "old.csv",
       [](auto&) { return Gb18030(kHeader + "GB 12-2012,电磁兼容　试验,检测部,12.pdf\n"); },
       "", 1, 0, 0, 0,
       {"2:GB 12-2012:新增:标准号=~>GB 12-2012;标准名称=~>电磁兼容　试验;使用部门=~>检测部;文件名称=~>12.pdf;"}},
      {"csv_neither_utf8_nor_gb18030", "x.csv", [](auto&) { return kHeader + "GB 1,\xFF\xFF\xFF,a,b\n"; },
       "既不是 UTF-8 也不是 GB18030"},
      {"csv_unterminated_quote", "x.csv", [](auto&) { return kHeader + "\"GB 1,a,b,c\n"; }, "引号没有结束"},
      {"duplicate_keys_and_missing_number", "d.csv",
       [](auto&) { return kHeader + "GB 20-2020,甲,检测部,\n,无号,检测部,\nGB 20-2020,乙,检测部,\nGB 9-2009,九,检验部,\n"; },
       "", 0, 0, 0, 4,
       {"2:GB 20-2020:拒绝:文件中重复：与第 4 行的标准号相同", "3::拒绝:缺少标准号",
        "4:GB 20-2020:拒绝:文件中重复：与第 2 行的标准号相同",
        "5:GB 9-2009:拒绝:标准清单中已有 2 条标准号为“GB 9-2009”的记录，无法确定修改哪一条，请先在资料编辑中处理"}},
      {"dates_and_statuses", "s.csv",
       [status_header](auto&) {
         return status_header + "GB 3-2003,废止,2003/1/5,2003年2月1日\nGB 30-2020,现行,2024-02-30,\n"
                                "GB 31-2021,作废,,\nGB 32-2022,,,2022.3.1\n";
       },
       "", 1, 1, 0, 2,
       {"2:GB 3-2003:修改:状态=现行>废止;发布日期=~>2003-01-05;实施日期=~>2003-02-01;",
        "3:GB 30-2020:拒绝:日期无效：发布日期“2024-02-30”不是日期，请写成 2024-01-31",
        "4:GB 31-2021:拒绝:状态“作废”不是可选的状态（现行、即将实施、废止、被代替、待确认）",
        "5:GB 32-2022:新增:标准号=~>GB 32-2022;实施日期=~>2022-03-01;"}},
      {"cell_too_long", "l.csv",
       [](auto&) { return kHeader + "GB 40,"+ Repeat("长", 500) + ",a,\nGB 41," + Repeat("长", 501) + ",a,\n"; },
       "", 1, 0, 0, 1,
       {"2:GB 40:新增:标准号=~>GB 40;标准名称=~>" + Repeat("长", 500) + ";使用部门=~>a;",
        "3:GB 41:拒绝:内容过长：“标准名称”有 501 个字，最多 500 个字"}},
      {"title_rows_above_the_header", "t.csv",
       [](auto&) { return "标准清单（2026 年）,,\n编制：质量部,,\n\n" + kHeader + "GB 3-2003,三号,检验部,3.pdf\n"; }, "", 0, 0, 1, 0,
       {"5:GB 3-2003:无变化:"}},
      {"missing_number_header", "h.csv", [](auto&) { return std::string("编号,标准名称\nGB 1,一\n"); },
       "没有“标准号”列"},
      {"header_twice", "h.csv", [](auto&) { return std::string("标准号,标准名称, 标准名称\nGB 1,一,二\n"); },
       "“标准名称”列出现了两次"},
      {"wrong_extension", "list.xls", [](auto&) { return std::string("anything"); }, "只能导入 .xlsx 或 .csv"},
      {"xlsx_good", "清单.xlsx",
       [](auto& dir) {
         // Headers come from shared strings 0 to 2. Entry 1 joins two rich-text runs, drops the
         // leading blank and ignores the phonetic run. Row 2 is absent, yet rows keep their sheet
         // numbers. A plain number under 标准名称 is read as the text 123, while the number under 实施日期
         // is taken as a spreadsheet date serial.
         return Zip(XlsxParts("<x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c>"
                              "<x:c r=\"B1\" t=\"s\"><x:v>1</x:v></x:c><x:c r=\"D1\" t=\"s\"><x:v>2</x:v></x:c></x:row>"
                              "<x:row r=\"3\">" + Inline("A3", "GB 50-2024") + "<x:c r=\"B3\"><x:v>123</x:v></x:c>"
                              "<x:c r=\"D3\"><x:v>45292</x:v></x:c></x:row>"
                              "<x:row r=\"4\"><x:c r=\"A4\" t=\"s\"><x:v>3</x:v></x:c>" + Inline("D4", "2024/3/1") +
                              "</x:row>",
                              "<si><t>标准号</t></si><si><t> 标准</t><r><t>名称</t></r><rPh><t>ヨミ</t></rPh></si>"
                              "<si><t>实施日期</t></si><si><t>GB 2-2001</t></si>"),
                    dir);
       },
       "", 1, 1, 0, 0,
       {"3:GB 50-2024:新增:标准号=~>GB 50-2024;标准名称=~>123;实施日期=~>2024-01-01;",
        "4:GB 2-2001:修改:实施日期=~>2024-03-01;"}},
      {"xlsx_formula", "f.xlsx",
       [](auto& dir) {
         // A formula cell is refused even though it has a cached value, and the message names its
         // row.
         return Zip(XlsxParts("<x:row r=\"1\">" + Inline("A1", "标准号") +
                              "</x:row><x:row r=\"2\"><x:c r=\"A2\" t=\"str\">"
                              "<x:f>HYPERLINK(\"http://evil/\"&amp;A1)</x:f><x:v>GB 1</x:v></x:c></x:row>"),
                    dir);
       },
       "第 2 行有公式单元格"},
      {"xlsx_zip_bomb", "bomb.xlsx",
       [](auto& dir) {
         auto parts = XlsxParts("<x:row r=\"1\">" + Inline("A1", "标准号") + "</x:row>");
         // 70u << 20 is 73,400,320 spaces. These compress to very little, so only the inflated
         // size triggers the refusal.
         parts["xl/worksheets/sheet1.xml"] += std::string(70u << 20, ' ');
         return Zip(parts, dir);
       },
       "可能是压缩炸弹"},
      {"xlsx_zip_bomb_declaring_small_sizes", "bomb.xlsx",
       [](auto& dir) {
         auto parts = XlsxParts("<x:row r=\"1\">" + Inline("A1", "标准号") + "</x:row>");
         parts["xl/worksheets/sheet1.xml"] += std::string(70u << 20, ' ');
         // This is the same sheet, but both headers claim 4096 bytes, so only a count kept while
         // inflating can refuse it.
         return DeclaredSizeOf(Zip(parts, dir), "xl/worksheets/sheet1.xml", 4096);
       },
       "可能是压缩炸弹"},
      {"xlsx_doctype_xxe", "xxe.xlsx",
       [](auto& dir) {
         auto parts = XlsxParts("");
         // A DOCTYPE in a sheet is refused, and the message names it.
         parts["xl/worksheets/sheet1.xml"] =
             "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
             "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&x;</t></is></c></row>"
             "</sheetData></worksheet>";
         return Zip(parts, dir);
       },
       "DOCTYPE"},
      {"xlsx_huge_shared_strings", "sst.xlsx",
       [](auto& dir) {
         // One entry past kMaxSharedStrings, for a message that states the limit as 200000.
         return Zip(XlsxParts("<x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c></x:row>",
                              Repeat("<si><t>a</t></si>", imports::kMaxSharedStrings + 1)),
                    dir);
       },
       "共享字符串表超过 200000 条"},
      {"xlsx_column_beyond_limit", "wide.xlsx",
       [](auto& dir) {
         // XFD is the last spreadsheet column, number 16384, far beyond the 64-column limit in the
         // message.
         return Zip(XlsxParts("<x:row r=\"1\">" + Inline("A1", "标准号") + Inline("XFD1", "远") + "</x:row>"), dir);
       },
       "超过 64 列"},
      {"xlsx_not_a_zip", "broken.xlsx", [](auto&) { return std::string("PK\x03\x04 not really"); }, "不是有效的 XLSX"},
  };
}

TEST_F(Import, EachFileIsReadOrRefusedAsExpected) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // dir_ is the fixture's temporary directory, where the XLSX cases build their archives.
    const std::string bytes = c.bytes(dir_);
    // A case with refused text must throw imports::Refused with that text in its message. The
    // other cases compare counts, row lines and unknown columns.
    if (!c.refused.empty()) {
      try {
        PlanOf(c.file_name, bytes);
        ADD_FAILURE() << "read, but should be refused";
      } catch (const imports::Refused& e) {
        EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
      }
      continue;
    }
    const imports::Plan plan = PlanOf(c.file_name, bytes);
    EXPECT_EQ(plan.added, c.added);
    EXPECT_EQ(plan.changed, c.changed);
    EXPECT_EQ(plan.unchanged, c.unchanged);
    EXPECT_EQ(plan.refused, c.rejected);
    std::vector<std::string> rows;
    for (const auto& row : plan.rows) rows.push_back(Described(row));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(plan.unknown_columns, c.unknown);
  }
  // kRegister's four BZ rows are still the only ones, so planning wrote nothing.
  EXPECT_EQ(Select("SELECT count(*) FROM BZ"), std::vector<std::string>{"4"}) << "a preview writes nothing";
}

TEST_F(Import, WritesAcceptedRowsWithAHistoryLineEachAndLeavesRefusedOnes) {
  // GB 2-2001 changes its name and status and gains a withdrawal date. GB 3-2003 is unchanged, GB
  // 60-2026 is new with a status, and GB 61-2026 has a status that is not allowed.
  const imports::Plan plan = PlanOf("s.csv", "标准号,标准名称,使用部门,状态,废止日期\n"
                                             "GB 2-2001,二号（2024版）,,废止,2024-05-01\n"
                                             "GB 3-2003,三号,检验部,,\n"
                                             "GB 60-2026,六十号,检测部,即将实施,\n"
                                             "GB 61-2026,,检测部,过期,\n");
  ASSERT_EQ(plan.refused, 1u);
  const std::size_t written =
      records::WithDatabase(kConnection, [&](sqlite3* db) { return imports::WritePlan(db, plan, {"li", kNow}); });
  // written counts the new and changed rows: 2 here, leaving out the unchanged row and the refused
  // one.
  EXPECT_EQ(written, 2u);
  // An empty cell keeps a stored value, as 使用部门 of GB 2-2001 shows. A stored NULL file name stays
  // NULL, shown as ~, while the new record gets empty strings.
  EXPECT_EQ(Select("SELECT * FROM BZ WHERE 标准号 IN ('GB 2-2001', 'GB 60-2026', 'GB 61-2026') ORDER BY rowid"),
            (std::vector<std::string>{"GB 2-2001|二号（2024版）|检测部|~", "GB 60-2026|六十号|检测部|"}));
  EXPECT_EQ(Select("SELECT number, status, withdrawn FROM norvaly_status ORDER BY number"),
            (std::vector<std::string>{"GB 2-2001|废止|2024-05-01", "GB 60-2026|即将实施|~"}));
  // A field change and a status change give separate history lines, with the status line after the
  // record's line.
  EXPECT_EQ(History("GB 2-2001"), (std::vector<std::string>{"修改 li 标准名称:二号>二号（2024版）",
                                                            "状态 li 状态:现行>废止 废止日期:~>2024-05-01"}));
  EXPECT_EQ(History("GB 60-2026"),
            (std::vector<std::string>{"新增 li 标准号:~>GB 60-2026 标准名称:~>六十号 使用部门:~>检测部 文件名称:~>",
                                      "状态 li 状态:现行>即将实施"}));
  EXPECT_EQ(History("GB 3-2003"), std::vector<std::string>{}) << "an unchanged row writes no line";
  EXPECT_EQ(History("GB 61-2026"), std::vector<std::string>{});
}

// Hundreds of rows are written many to a statement: BZ and history still
// follow the file, row by row, with each row's status line after its 新增.
TEST_F(Import, AFileOfHundredsOfRowsIsWrittenInItsOrder) {
  std::string file = "标准号,标准名称,状态\n";
  std::vector<std::string> added, lines;
  // Runs of over a hundred new rows between the rows written one by one.
  for (int i = 1; i <= 300; ++i) {
    const std::string number = "T " + std::to_string(1000 + i);
    // Row 250 also adds a change to GB 2-2001 before T 1250, and row 150 is refused and skipped.
    // This leaves 299 new rows and one change.
    if (i == 250) {
      file += "GB 2-2001,二号（新）,\n";
      lines.push_back("GB 2-2001 修改");
    } else if (i == 150) {
      file += number + ",,过期\n";  // refused
      continue;
    }
    // Every 140th row (rows 140 and 280) also sets a status, which adds a 状态 line right after its
    // 新增 line.
    const bool with_status = i % 140 == 0;
    file += number + ",名称 " + std::to_string(i) + "," + (with_status ? "待确认" : "") + "\n";
    // Each 新增 history entry records every BZ field as name, null old value and new value, with
    // empty strings for the columns the file lacks.
    added.push_back(number + "|[[\"标准号\",null,\"" + number + "\"],[\"标准名称\",null,\"名称 " + std::to_string(i) +
                    "\"],[\"使用部门\",null,\"\"],[\"文件名称\",null,\"\"]]");
    lines.push_back(number + " 新增");
    if (with_status) lines.push_back(number + " 状态");
  }
  const imports::Plan plan = PlanOf("many.csv", file);
  ASSERT_EQ(plan.refused, 1u);
  const std::size_t written =
      records::WithDatabase(kConnection, [&](sqlite3* db) { return imports::WritePlan(db, plan, {"li", kNow}); });
  // 299 new rows plus the one change make 300.
  EXPECT_EQ(written, added.size() + 1);
  std::vector<std::string> numbers;
  for (const auto& a : added) numbers.push_back(a.substr(0, a.find('|')));
  // rowid order must follow file order even though many rows go into one statement.
  EXPECT_EQ(Select("SELECT 标准号 FROM BZ WHERE 标准号 LIKE 'T %' ORDER BY rowid"), numbers);
  EXPECT_EQ(Select("SELECT number, changes FROM norvaly_history WHERE action = '新增' ORDER BY id"), added);
  EXPECT_EQ(Select("SELECT number || ' ' || action FROM norvaly_history ORDER BY id"), lines);
  // Every history row must carry the given user and a time.
  EXPECT_EQ(Select("SELECT count(*) FROM norvaly_history WHERE user <> 'li' OR at IS NULL"),
            std::vector<std::string>{"0"});
}

// The plan is written whole or not at all: a record gone between the plan
// and the writing stops it after earlier rows were written, and they go too.
TEST_F(Import, AFailureMidwayLeavesNothingWritten) {
  const imports::Plan plan =
      PlanOf("a.csv", "标准号,标准名称,状态\nGB 70-2026,七十号,待确认\nGB 2-2001,二号（新）,\nGB 71-2026,七十一号,\n");
  // The plan holds GB 70-2026 as new with a status, then the change to GB 2-2001, then GB 71-2026
  // as new.
  ASSERT_EQ(plan.added + plan.changed, 3u);
  // Deleting GB 2-2001 after planning makes its change fail after GB 70-2026 has already been
  // written.
  ExecConnected("DELETE FROM BZ WHERE 标准号 = 'GB 2-2001'");
  const auto before = Select("SELECT count(*) FROM norvaly_history");
  EXPECT_THROW(
      records::WithDatabase(kConnection, [&](sqlite3* db) { return imports::WritePlan(db, plan, {"li", kNow}); }),
      data::Error);
  // Neither new record, nor GB 70-2026's status, nor any history line survives.
  EXPECT_EQ(Select("SELECT count(*) FROM BZ WHERE 标准号 LIKE 'GB 7%'"), std::vector<std::string>{"0"});
  EXPECT_EQ(Select("SELECT count(*) FROM norvaly_status"), std::vector<std::string>{"0"});
  EXPECT_EQ(Select("SELECT count(*) FROM norvaly_history"), before);
}

// What the user saw is written, or nothing: a record changed by someone
// else after the preview makes the confirmation give back a new plan.
TEST_F(Import, ConfirmingWritesNothingWhenTheRegisterChangedSinceThePreview) {
  const imports::Sheet sheet = imports::ReadCsv("标准号,标准名称\nGB 2-2001,二号（新）\nGB 80-2026,八十号\n");
  // The preview runs on the fixture's connection. The update after it changes the very record the
  // plan changes.
  const imports::Plan previewed = imports::PreviewOn(connection_, sheet);
  ExecConnected("UPDATE BZ SET 标准名称 = '二号（别人改的）' WHERE 标准号 = 'GB 2-2001'");
  // ConfirmOn plans the sheet again and finds a different plan. It writes nothing and returns the
  // new plan in changed_since, whose before value is the other writer's name.
  const imports::Confirmed stale = imports::ConfirmOn(connection_, sheet, previewed, {"li", kNow});
  EXPECT_EQ(stale.written, 0u);
  ASSERT_TRUE(stale.changed_since);
  EXPECT_EQ(Described(stale.changed_since->rows[0]), "2:GB 2-2001:修改:标准名称=二号（别人改的）>二号（新）;");
  // GB 80-2026 is untouched by the other change but is not written either, since confirmation
  // writes the whole plan or nothing.
  EXPECT_EQ(Select("SELECT count(*) FROM BZ WHERE 标准号 = 'GB 80-2026'"), std::vector<std::string>{"0"});

  // A change that leaves the plan as it was (another record) is no reason to refuse.
  ExecConnected("UPDATE BZ SET 使用部门 = '公用' WHERE 标准号 = 'GB 3-2003'");
  // Confirming against the returned plan succeeds, because the change to GB 3-2003, a record the
  // sheet lacks, leaves the plan the same.
  const imports::Confirmed fresh = imports::ConfirmOn(connection_, sheet, *stale.changed_since, {"li", kNow});
  EXPECT_EQ(fresh.written, 2u);
  EXPECT_FALSE(fresh.changed_since);
  EXPECT_EQ(Select("SELECT 标准名称 FROM BZ WHERE 标准号 IN ('GB 2-2001', 'GB 80-2026') ORDER BY rowid"),
            (std::vector<std::string>{"二号（新）", "八十号"}));
}

}  // namespace
