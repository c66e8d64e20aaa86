/*
 * Draws the edit page's history panel. RefreshFromData reads the table's current record. Rows then
 * fetches up to kLinesShown history lines for its number and file and builds an HTML table, and
 * RenderSelf wraps the last result in a panel. BeforeTableRead stores the last line id before the
 * table reads, so that a differing record can be told apart as an unlogged change. rows_ keeps
 * each stored line's rendered row by id across refreshes.
 */
#include "pages/record_history.h"

#include <fmt/format.h>

#include "records/schema.h"
#include "records/store.h"
#include "web/escape.h"

using namespace web;

namespace {

constexpr int kLinesShown = 20;

// A missing value and an empty one both show as (空).
void AppendValue(std::string& out, const std::optional<std::string>& value) {
  if (!value || value->empty()) {
    out += "<span class=\"iw-history-empty\">（空）</span>";
    return;
  }
  AppendHtmlEscaped(out, *value);
}

void AppendContent(std::string& out, const records::HistoryLine& line) {
  // Upload lines show the file, its size and its hash. Other actions list each field change as
  // before → after.
  if (line.action == "上传") {
    out += "文件“";
    AppendHtmlEscaped(out, line.file);
    out += fmt::format("”，{} 字节，SHA-256 ", line.size);
    // An empty hash means it is still being computed.
    if (line.sha256.empty())
      out += "计算中";
    else
      out += "<code>" + line.sha256 + "</code>";  // hex digits only, written by us
    return;
  }
  for (const auto& change : line.changes) {
    out += "<div>";
    AppendHtmlEscaped(out, change.field);
    out += "：";
    AppendValue(out, change.before);
    out += " → ";
    AppendValue(out, change.after);
    out += "</div>";
  }
}

void AppendRow(std::string& out, const records::HistoryLine& line) {
  // An unrecorded line has no time, so its first cell is fixed text and the row gets its own
  // class. A recorded line puts its escaped time in that cell.
  out += line.unrecorded ? "<tr class=\"iw-history-other\"><td>（时间不详）</td><td>" : "<tr><td>";
  if (!line.unrecorded) AppendHtmlEscaped(out, line.at);
  if (!line.unrecorded) out += "</td><td>";
  AppendHtmlEscaped(out, line.user);
  out += "</td><td>";
  AppendHtmlEscaped(out, line.action);
  out += "</td><td>";
  AppendContent(out, line);
  out += "</td></tr>";
}

std::string Note(std::string_view text) { return "<p class=\"iw-history-note\">" + HtmlEscape(text) + "</p>"; }

}  // namespace

// A stored line never changes, so its row is made once per page.
std::string RecordHistory::Rows(const std::string& number, const std::string& file,
                                const std::optional<records::ReadRecord>& read) {
  const records::Availability availability = records::Current();
  // When the tables are not ready, a note with the reason is shown and nothing is queried.
  if (!availability.ready) return Note(availability.reason);
  // With neither a number nor a file there is nothing to look up.
  if (number.empty() && file.empty()) return Note("没有标准号的记录没有修改记录。");
  const auto lines = records::WithDatabase("SQLite", [&](sqlite3* db) {
    return records::ReadHistory(db, number, file, read, kLinesShown,
                                [this](std::int64_t id) { return rows_.count(id) > 0; });
  });
  if (lines.empty()) return Note("暂无修改记录。");
  // This bounds the cache: past 80 entries (4 × 20) it is emptied and refilled from this page's
  // lines.
  if (rows_.size() > 4 * kLinesShown) rows_.clear();
  std::string out =
      "<table class=\"table table-condensed\"><thead><tr><th scope=\"col\">时间</th><th scope=\"col\">用户</th>"
      "<th scope=\"col\">操作</th><th scope=\"col\">内容</th></tr></thead><tbody>";
  for (const auto& line : lines) {
    // Unrecorded lines are built anew each time and never cached.
    if (line.unrecorded) {
      AppendRow(out, line);
      continue;
    }
    auto row = rows_.find(line.id);
    if (row == rows_.end()) {
      std::string text;
      AppendRow(text, line);
      row = rows_.emplace(line.id, std::move(text)).first;
    }
    out += row->second;
  }
  out += "</tbody></table>";
  // Reaching the limit means older lines may exist; for example, 20 lines shown adds "只显示最近的 20
  // 条".
  if (lines.size() >= static_cast<std::size_t>(kLinesShown))
    out += Note(fmt::format("只显示最近的 {} 条。", kLinesShown));
  return out;
}

void RecordHistory::RenderSelf(std::string& out) const {
  out += "<section class=\"panel panel-default iw-history\"";
  RenderCommonAttributes(out, HTMLName());
  out += " aria-labelledby=\"" + HTMLName() + "_TITLE\"><div class=\"panel-heading\"><h2 class=\"panel-title\" id=\"";
  // tabindex makes the scrolling body reachable by keyboard.
  out += HTMLName() + "_TITLE\">修改记录</h2></div><div class=\"iw-history-body\" tabindex=\"0\">";
  out += body_;
  out += "</div></section>";
}

void RecordHistory::BeforeTableRead() {
  // Set to unknown first, so tables that are not ready or a failed read leave it at -1.
  read_after_ = -1;
  if (!records::Current().ready) return;
  try {
    read_after_ = records::WithDatabase("SQLite", [](sqlite3* db) { return records::LastLineId(db); });
  } catch (const std::exception&) {
    // Unknown: no line is taken for another program's change.
  }
}

// Read again before each answer: saves, uploads and other editors add lines.
void RecordHistory::RefreshFromData() {
  data::TFDTable* table = OpenTable();
  std::string number, file;
  std::vector<std::optional<std::string>> values;
  // A negative RecNo means no current record. number and file then stay empty and Rows gives its
  // "no number" note.
  if (table && table->RecNo() >= 0) {
    number = table->FieldByName("标准号").AsString();
    file = table->FieldByName("文件名称").AsString();
    for (int i = 0; i < static_cast<int>(table->FieldNames().size()); ++i)
      values.push_back(table->ValueAt(table->RecNo(), i));
  }
  std::optional<records::ReadRecord> read;
  // A comparison record is built only outside an edit, with values read and a known baseline.
  // Values in the middle of an edit are never compared.
  if (table && !table->Editing() && !values.empty() && read_after_ >= 0)
    read.emplace(records::ReadRecord{table->FieldNames(), values, read_after_});
  std::string body = Rows(number, file, read);
  // An unchanged body causes no Invalidate and so no redraw.
  if (body == body_) return;
  body_ = std::move(body);
  Invalidate();
}
