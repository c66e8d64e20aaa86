/*
 * Checks the register page helpers with literal inputs: parsing the checked-row list a browser
 * sends back, turning checked due standards into reviews, and rendering the due, archive and
 * summary tables and the chart script. Each test calls one helper and compares its string or list
 * output, or catches data::Error and compares the message.
 */
#include <gtest/gtest.h>

#include "data/error.h"
#include "pages/archive_page.h"
#include "pages/review_page.h"
#include "pages/summary_page.h"

namespace {

// ParseCheckedRows takes the comma-separated text and the count of rows shown. Any index at or
// past that count is dropped, and so is any signed, padded or non-digit token or a number too
// large for size_t. A repeated index is kept once, so "1,1,1" gives {1}.
TEST(ParseCheckedRows, KeepsEachShownRowOnceAndDropsTheRest) {
  const std::pair<std::string, std::vector<std::size_t>> cases[] = {
      {"", {}},
      {"0", {0}},
      {"4,0,2", {4, 0, 2}},
      {"1,1,1", {1}},
      {"5,6,100", {}},  // beyond the 5 rows shown
      {"-1,+2,x,2x, 3,,0", {0}},
      {"18446744073709551616,3", {3}},
  };
  // The text is streamed so a failing comparison names its case.
  for (const auto& [text, rows] : cases) EXPECT_EQ(ParseCheckedRows(text, 5), rows) << text;
}

// Two due standards for ReviewsOf. GB 1 has an empty last field, which DueTableHtml shows as never
// reviewed.
std::vector<records::DueStandard> Due() {
  return {{"GB 1", "甲", "检测部", "现行", ""}, {"GB 2", "乙", "公用", "现行", "2020-01-02"}};
}

TEST(ReviewsOf, RefusesWhatCannotBeWrittenAndTakesTheCheckedRows) {
  struct Case {
    std::vector<std::size_t> checked;
    std::string result, replaced_by, error;
  };
  // Each refused case must throw data::Error with exactly this message. The three cases are no
  // checked rows, a result outside the three offered, and 被代替 with a replacing standard that is
  // blank once whitespace is trimmed.
  const Case refused[] = {
      {{}, "现行有效", "", "请先勾选要标记为已查新的标准。"},
      {{0}, "作废", "", "请选择查新结果：现行有效、已废止或被代替。"},
      {{0}, "被代替", "  \t", "结果为“被代替”时，请填写代替标准。"},
  };
  for (const auto& c : refused) {
    try {
      ReviewsOf(Due(), c.checked, c.result, c.replaced_by, "");
      // Reached only when ReviewsOf returned instead of throwing.
      ADD_FAILURE() << c.error;
    } catch (const data::Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Reviews follow the checked order, so {1, 0} gives GB 2 then GB 1, and replaced_by and note
  // lose their surrounding blanks.
  const auto reviews = ReviewsOf(Due(), {1, 0}, "被代替", " GB 9-2024 ", " 年度 ");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0].number, "GB 2");
  EXPECT_EQ(reviews[1].number, "GB 1");
  EXPECT_EQ(reviews[0].replaced_by, "GB 9-2024");
  EXPECT_EQ(reviews[0].note, "年度");
  // A replacing standard means nothing for another result.
  EXPECT_EQ(ReviewsOf(Due(), {0}, "现行有效", "GB 9", "")[0].replaced_by, "");
}

// A checkbox id is the table prefix plus _R and the row index, and its value is the index that
// ParseCheckedRows later reads back. No markup from the values may survive.
TEST(DueTableHtml, NamesBoxesByIndexAndEscapesValues) {
  std::vector<records::DueStandard> rows = {{"\"><script>x</script>", "<b>", "公用", "现行", ""}};
  const std::string html = DueTableHtml("T", rows);
  EXPECT_NE(html.find("id=\"T_R0\" value=\"0\""), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("从未查新"), std::string::npos);
  EXPECT_NE(html.find("id=\"T_CHECKED\""), std::string::npos);
}

// The third argument is the number of rows listed. When it is below the total, the text adds that
// the rest follow once these are marked.
TEST(DueCountText, SaysThePeriodAndWhenTheTableIsCut) {
  EXPECT_EQ(DueCountText(12, 4, 4), "超过 12 个月未查新或从未查新的标准：共 4 条");
  EXPECT_EQ(DueCountText(6, 3000, 1000), "超过 6 个月未查新或从未查新的标准：共 3000 条（下表列出前 1000 条，标记后其余的依次列出）");
}

// A record with restored_at set gets no _R id, so it offers no restore box, and shows its restore
// time and user instead. ArchivedValue gives "" both for a null value and for a column missing
// from values.
TEST(ArchiveTableHtml, OffersRestoreOnlyForRecordsNotRestored) {
  records::ArchivedRecord open;
  open.number = "<i>GB 1";
  open.values = {{"标准名称", "甲&乙"}, {"使用部门", std::nullopt}};
  records::ArchivedRecord done = open;
  done.restored_at = "2026-01-02 03:04:05";
  done.restored_by = "admin";
  const std::string html = ArchiveTableHtml("A", {open, done});
  EXPECT_NE(html.find("id=\"A_R0\" data-iw-row=\"0\""), std::string::npos);
  EXPECT_EQ(html.find("A_R1"), std::string::npos);
  EXPECT_NE(html.find("已恢复 2026-01-02 03:04:05 admin"), std::string::npos);
  EXPECT_NE(html.find("甲&amp;乙"), std::string::npos);
  EXPECT_EQ(html.find("<i>"), std::string::npos);
  EXPECT_EQ(ArchivedValue(open, "使用部门"), "");
  EXPECT_EQ(ArchivedValue(open, "文件名称"), "");
}

// A department label must neither close the script element nor leave a quoted {%htmlname%} marker.
// Counts appear as plain arrays in the order of the summary lists.
TEST(SummaryChartScript, LabelsCannotLeaveTheScriptOrBecomeMarkers) {
  records::Summary summary;
  summary.by_status = {{"现行", 3}};
  summary.by_department = {{"</script><script>alert(1)</script>", 2}, {"{%htmlname%}", 1}};
  const std::string script = SummaryChartScript(summary);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("{%htmlname%}\""), std::string::npos);
  EXPECT_NE(script.find("[3]"), std::string::npos);
  EXPECT_NE(script.find("[2,1]"), std::string::npos);
  // The second argument is the review period in months and appears as 超过 12 个月.
  const std::string tables = SummaryTablesHtml(summary, 12);
  EXPECT_EQ(tables.find("<script>"), std::string::npos);
  EXPECT_NE(tables.find("超过 12 个月"), std::string::npos);
}

}  // namespace
