/*
 * Builds the 查新 page, where the due standards appear as a checkbox table and the browser script
 * packs the checked row indexes into one hidden input, which ReceiveValue parses into Checked().
 * Marking passes those indexes, the chosen result, the replacing standard and the note through
 * ReviewsOf. It writes the reviews with the current actor, then reloads the list. Indexes only
 * mean something against the rows last given to SetRows, which is why SetRows forgets every check.
 */
#include "pages/review_page.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "data/error.h"
#include "pages/actor.h"
#include "web/escape.h"

using namespace web;

namespace {

// Keeps the hidden input and 全选 in step with the row checkboxes; the
// boxes themselves are no inputs of the page, so that thousands of rows
// still make one value of an event.
constexpr const char kDueTableScript[] =
    "(function ($) {\n"
    "  var box = $(\"#{%htmlname%}\"), kept = $(\"#{%htmlname%}_CHECKED\"), all = $(\"#{%htmlname%}_ALL\");\n"
    "  function sync() {\n"
    "    var rows = box.find(\"input.iw-row-check\"), checked = rows.filter(\":checked\");\n"
    "    kept.val(checked.map(function () { return this.value; }).get().join(\",\"));\n"
    "    all.prop(\"checked\", rows.length > 0 && checked.length === rows.length);\n"
    "  }\n"
    "  box.on(\"change\", \"input.iw-row-check\", sync);\n"
    "  all.on(\"change\", function () { box.find(\"input.iw-row-check\").prop(\"checked\", this.checked); sync(); });\n"
    "  sync();\n"
    "})(jQuery);";

// Links to the review record's printable page and its two spreadsheet exports, each in a new tab
// so this page keeps its state.
constexpr const char kRecordLinks[] =
    "<div class=\"iw-review-record\" role=\"group\" aria-label=\"查新记录\">"
    "<a class=\"btn btn-default\" href=\"/$/review-list?print=1\" target=\"_blank\" rel=\"noopener\">"
    "<span class=\"glyphicon glyphicon-print\" aria-hidden=\"true\"></span> 打印查新记录</a> "
    "<a class=\"btn btn-default\" href=\"/$/review.xlsx\" target=\"_blank\" rel=\"noopener\">导出 Excel</a> "
    "<a class=\"btn btn-default\" href=\"/$/review.csv\" target=\"_blank\" rel=\"noopener\">导出 CSV</a></div>";

// Strips spaces, tabs and line breaks at both ends only, so "  GB 1 " becomes "GB 1". A value of
// nothing but whitespace becomes empty, which ReviewsOf treats as a missing replacing standard.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string DueTableHtml(const std::string& id, const std::vector<records::DueStandard>& rows) {
  std::string out;
  out.reserve(256 + rows.size() * 320);
  // Starts empty. The table script writes the checked indexes into it, and ReceiveValue accepts a
  // value only for this id.
  out += "<input type=\"hidden\" data-iw-input id=\"" + id + "_CHECKED\" value=\"\">";
  out += "<div class=\"table-responsive\"><table class=\"table table-condensed table-hover iw-due-table\">"
         "<caption class=\"sr-only\">到期需要查新的标准</caption><thead><tr>"
         "<th scope=\"col\"><label class=\"iw-check-all\"><input type=\"checkbox\" id=\"" + id +
         "_ALL\" aria-label=\"全选\"> 全选</label></th>"
         "<th scope=\"col\">标准号</th><th scope=\"col\">标准名称</th><th scope=\"col\">使用部门</th>"
         "<th scope=\"col\">状态</th><th scope=\"col\">上次查新</th></tr></thead><tbody>";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const records::DueStandard& row = rows[i];
    // Each checkbox carries its row's position in rows as its value, not the standard number, so a
    // check is only meaningful while the same rows stay in the table.
    const std::string box = fmt::format("{}_R{}", id, i);
    out += "<tr><td><input type=\"checkbox\" class=\"iw-row-check\" id=\"" + box + "\" value=\"" +
           std::to_string(i) + "\" aria-label=\"选择 ";
    AppendHtmlEscaped(out, row.number);
    out += "\"></td>";
    AppendCell(out, row.number);
    AppendCell(out, row.name);
    AppendCell(out, row.department);
    AppendCell(out, row.status);
    // A standard never reviewed has an empty last_reviewed and shows 从未查新 instead of a blank cell.
    AppendCell(out, row.last_reviewed.empty() ? "从未查新" : row.last_reviewed);
    out += "</tr>";
  }
  return out + "</tbody></table></div>";
}

// Walks the text one comma-separated item at a time. An item is kept only when it is a whole
// unsigned number below count that has not been seen before. For "0,4,4,x,9" with count 5, 0 and 4
// are kept, the second 4 is a repeat, x fails to parse and 9 is out of range, giving {0, 4}. Empty
// items from ",," or a trailing comma are skipped.
std::vector<std::size_t> ParseCheckedRows(std::string_view text, std::size_t count) {
  std::vector<std::size_t> rows;
  std::vector<bool> seen(count, false);
  while (!text.empty()) {
    // find gives npos when no comma is left, and clamping it to the size makes the last item the
    // rest of the text.
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::string_view item = text.substr(0, comma);
    std::size_t row = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), row);
    if (error == std::errc() && end == item.data() + item.size() && !item.empty() && row < count && !seen[row]) {
      seen[row] = true;
      rows.push_back(row);
    }
    // Steps past the item and its comma; at the last item this empties the text and ends the loop.
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return rows;
}

std::vector<records::Review> ReviewsOf(const std::vector<records::DueStandard>& rows,
                                       const std::vector<std::size_t>& checked, const std::string& result,
                                       const std::string& replaced_by, const std::string& note) {
  // The checks throw before any review is built, so the caller reaches no database write on bad
  // input.
  if (checked.empty()) throw data::Error("请先勾选要标记为已查新的标准。");
  const auto& results = records::kReviewResults;
  if (std::find(results.begin(), results.end(), result) == results.end())
    throw data::Error("请选择查新结果：现行有效、已废止或被代替。");
  // A replacing standard is kept only for 被代替. With any other result a typed value is dropped.
  const std::string replacing = result == "被代替" ? Trimmed(replaced_by) : "";
  if (result == "被代替" && replacing.empty()) throw data::Error("结果为“被代替”时，请填写代替标准。");
  std::vector<records::Review> reviews;
  // rows.at stays in range because the indexes were parsed against the row count of the same
  // table.
  for (std::size_t row : checked) reviews.push_back({rows.at(row).number, result, replacing, Trimmed(note)});
  return reviews;
}

// With months 12, total 1500 and shown 1000, the text ends with the note that only the first 1000
// are listed. When everything fits, no note is added.
std::string DueCountText(int months, std::size_t total, std::size_t shown) {
  std::string text = fmt::format("超过 {} 个月未查新或从未查新的标准：共 {} 条", months, total);
  if (shown < total) text += fmt::format("（下表列出前 {} 条，标记后其余的依次列出）", shown);
  return text;
}

DueTable::DueTable(Control* parent, std::string name) : MarkupBlock(parent, std::move(name)) {
  SetScript(kDueTableScript);
}

void DueTable::SetRows(std::vector<records::DueStandard> rows) {
  // Truncates before storing, so Rows() and the indexes in the markup cover the same entries.
  if (rows.size() > kShownRows) rows.resize(kShownRows);
  rows_ = std::move(rows);
  // Old indexes would point at different standards in the new rows.
  checked_.clear();
  SetHtml(DueTableHtml(HTMLName(), rows_));
  Invalidate();  // the same rows again still clear the browser's checks
}

bool DueTable::ReceiveValue(const std::string& element_id, const std::string& value) {
  if (element_id != HTMLName() + "_CHECKED") return false;
  checked_ = ParseCheckedRows(value, rows_.size());
  return true;
}

ReviewPage::ReviewPage() : RegisterPage("ReviewPage", "查新", RegisterRole::kEditor) {
  CountLine = Content->Add<MarkupBlock>("CountLine");
  Table = Content->Add<DueTable>("DueTable");
  // What marking writes, set apart from the list it applies to.
  auto* marking = Content->Add<TIWBSRegion>("MarkRegion");
  marking->BSRegionType = bsrtWellSmall;
  ResultSelect = marking->Add<TIWBSSelect>("ResultSelect");
  ResultSelect->SetCaption("结果");
  ResultSelect->Items = records::kReviewResults;
  // Preselects the first listed result, so ReviewsOf gets a known result unless the user picks
  // another.
  ResultSelect->SetText(records::kReviewResults.front());
  ReplacedByInput = marking->Add<TIWBSInput>("ReplacedByInput");
  ReplacedByInput->SetCaption("代替标准");
  ReplacedByInput->SetHint("结果为“被代替”时必填：代替它的标准号");
  NoteInput = marking->Add<TIWBSInput>("NoteInput");
  NoteInput->SetCaption("备注");
  MarkButton = marking->Add<TIWBSButton>("MarkButton");
  MarkButton->SetCaption("标记为已查新");
  MarkButton->BSButtonStyle = bsbsPrimary;
  MarkButton->BSGlyphicon = "ok";
  MarkButton->LockOnAsyncEvents = true;
  MarkButton->OnAsyncClick = [this](Control* s, const TEventParams& p) { MarkButtonAsyncClick(s, p); };
  RecordLinks = Content->Add<MarkupBlock>("RecordLinks");
  RecordLinks->SetHtml(kRecordLinks);
}

std::unique_ptr<TIWAppForm> ReviewPage::New() { return std::make_unique<ReviewPage>(); }

void ReviewPage::Load() {
  const int months = records::ReviewMonths();
  auto due = records::WithDatabase(
      "SQLite", [&](sqlite3* db) { return records::DueForReview(db, months, CurrentActor().at); });
  // Counted before SetRows cuts the list to kShownRows, so the line reports every due standard
  // and, separately, how many the table shows.
  const std::size_t total = due.size();
  Table->SetRows(std::move(due));
  CountLine->SetHtml("<p class=\"iw-due-count\" role=\"status\">" +
                     HtmlEscape(DueCountText(months, total, Table->Rows().size())) + "</p>");
}

void ReviewPage::MarkButtonAsyncClick(Control*, const TEventParams&) {
  // If ReviewsOf throws, nothing is written and no reload happens, so the checks stay as they
  // were.
  const auto reviews =
      ReviewsOf(Table->Rows(), Table->Checked(), ResultSelect->Text(), ReplacedByInput->Text(), NoteInput->Text());
  const records::Actor actor = CurrentActor();
  records::WithDatabase("SQLite", [&](sqlite3* db) { records::WriteReviews(db, reviews, actor); });
  // Re-reads the due list and resets the table, which clears every check.
  Load();
  TIWBSAlert::Create(fmt::format("已记录 {} 条查新。", reviews.size()), bsasSuccess);
}
