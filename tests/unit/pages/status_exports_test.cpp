/*
 * Tests the status marks answer and the review workbook on a bz table of five standards, with the
 * records tables migrated in SetUp. Writes go through records::WithDatabase with a fixed actor.
 * StatusMarksAnswer returns JSON text that is parsed with nlohmann. The workbook is read back by a
 * Python openpyxl script, and the test is skipped when openpyxl is absent. TearDown puts the
 * shared current state back to not ready, with its reason.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "pages/review_export.h"
#include "pages/status_marks.h"
#include "records/schema.h"
#include "records/store.h"
#include "tests/support/db.h"

namespace {

class StatusExportsDb : public support::DbTest {
 protected:
  StatusExportsDb() : DbTest({.schema = support::kBzTable}) {}
  void SetUp() override {
    DbTest::SetUp();
    Exec("INSERT INTO BZ VALUES ('GB 1', '钢', '公用', NULL), ('GB 2', '铁', NULL, NULL), ('GB 3', '铜', NULL, NULL),"
         "('GB 4', '铝', NULL, NULL), ('GB 5', '锌', NULL, NULL)");
    // Migration must succeed; without it the status and review tables the writes need are absent.
    records::WithDatabase("SQLite", [](sqlite3* db) { ASSERT_TRUE(records::Migrate(db).ready); });
  }
  void TearDown() override {
    records::SetCurrent({false, "数据库尚未打开。"});
    DbTest::TearDown();
  }
  void Write(const std::function<void(sqlite3*, const records::Actor&)>& write) {
    // Every write is by "ed" at 1700000000, which the workbook test expects back as local time.
    records::WithDatabase("SQLite", [&](sqlite3* db) { write(db, {"ed", 1700000000}); });
  }
  static records::Status Status(const std::string& number, const std::string& status, const std::string& by = "") {
    records::Status s;
    s.number = number;
    s.status = status;
    s.replaced_by = by;
    return s;
  }
};

// Only 废止 and 被代替 are marked; whatever 代替标准 holds stays valid JSON text.
TEST_F(StatusExportsDb, MarksWithdrawnAndReplacedOnly) {
  // Of these five, only 废止 and 被代替 appear in marks, each as [status, replaced_by]. 待确认 is left out
  // even with a replacing standard. The 0xff byte comes back as the three bytes of the Unicode
  // replacement character.
  Write([](sqlite3* db, const records::Actor& actor) {
    for (const auto& s : {Status("GB 1", "废止"), Status("GB 2", "被代替", "<b>GB 9</b> \"x\" \xff"),
                          Status("GB 3", "即将实施"), Status("GB 4", "待确认", "GB 8"), Status("GB 5", "现行")})
      records::WriteStatus(db, s, actor);
  });
  EXPECT_EQ(nlohmann::json::parse(StatusMarksAnswer("SQLite")),
            (nlohmann::json{{"marks", {{"GB 1", {"废止", ""}}, {"GB 2", {"被代替", "<b>GB 9</b> \"x\" \xef\xbf\xbd"}}}}}));

  // When the current state is not ready, the answer carries empty marks plus the reason, and
  // ReadReviewList reports not ready.
  records::SetCurrent({false, "数据库文件只能读取"});
  EXPECT_EQ(nlohmann::json::parse(StatusMarksAnswer("SQLite")),
            (nlohmann::json{{"marks", nlohmann::json::object()}, {"reason", "数据库文件只能读取"}}));
  EXPECT_FALSE(ReadReviewList("SQLite").ready);
}

// Prints the sheet title, the autofilter range, and each cell's value with its openpyxl data type.
constexpr const char kReadBack[] = R"(
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps({"title": ws.title, "filter": ws.auto_filter.ref,
                  "rows": [[[c.value, c.data_type] for c in row] for row in ws.iter_rows()]}))
)";

// The review record's workbook holds each value as text, formulas too.
TEST_F(StatusExportsDb, ReviewWorkbookHoldsTextsAsText) {
  // std::system returns nonzero when the import fails.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 has no openpyxl (scripts/install-deps.sh installs it)";
  Write([](sqlite3* db, const records::Actor& actor) {
    // Values starting with = or @, and markup, must come back as string cells of type s, not as
    // formulas.
    records::WriteReviews(db, {{"GB 1", "已废止", "", "=1+1"}, {"GB 2", "被代替", "@GB 9", "<i>note</i>"}}, actor);
  });
  const ReviewList list = ReadReviewList("SQLite");
  ASSERT_TRUE(list.ready);
  // All paths lie in the fixture's temporary directory, and the tmp subdirectory is passed to
  // WriteReviewXlsx as its work directory.
  const auto book = dir_.path() / "r.xlsx", script = dir_.path() / "read.py", out = dir_.path() / "r.json";
  std::filesystem::create_directories(dir_.path() / "tmp");
  WriteReviewXlsx(book.string(), (dir_.path() / "tmp").string(), list.rows);
  std::ofstream(script) << kReadBack;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + book.string() + " > " + out.string()).c_str()), 0);
  const auto sheet = nlohmann::json::parse(std::ifstream(out));
  const std::string at = records::LocalTime(1700000000);
  const nlohmann::json null, n = "n", s = "s";
  EXPECT_EQ(sheet["title"], "查新记录");
  // A1:H3 covers the eight header columns plus two review rows.
  EXPECT_EQ(sheet["filter"], "A1:H3");
  nlohmann::json header = nlohmann::json::array();
  for (const char* title : {"序号", "标准号", "标准名称", "查新时间", "查新人", "结果", "代替标准", "备注"})
    header.push_back(nlohmann::json::array({title, s}));
  ASSERT_EQ(sheet["rows"].size(), 3u);
  EXPECT_EQ(sheet["rows"][0], header);
  // GB 2, the later of the two reviews in the written list, comes first. 序号 is a numeric cell, and
  // an empty 代替标准 is an empty cell of type n.
  EXPECT_EQ(sheet["rows"][1], (nlohmann::json{{1, n}, {"GB 2", s}, {"铁", s}, {at, s}, {"ed", s}, {"被代替", s},
                                              {"@GB 9", s}, {"<i>note</i>", s}}));
  EXPECT_EQ(sheet["rows"][2], (nlohmann::json{{2, n}, {"GB 1", s}, {"钢", s}, {at, s}, {"ed", s}, {"已废止", s},
                                              {null, n}, {"=1+1", s}}));
}

}  // namespace
