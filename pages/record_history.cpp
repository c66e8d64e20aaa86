#include "pages/record_history.h"

#include <fmt/format.h>

#include "records/schema.h"
#include "data/statement.h"
#include "records/store.h"
#include "web/escape.h"

using namespace web;

namespace {

constexpr int kLinesShown = 100;

void AppendValue(std::string& out, const std::optional<std::string>& value) {
  if (!value || value->empty()) {
    out += "<span class=\"iw-history-empty\">（空）</span>";
    return;
  }
  AppendHtmlEscaped(out, *value);
}

void AppendContent(std::string& out, const records::HistoryLine& line) {
  if (line.action == "上传") {
    out += "文件“";
    AppendHtmlEscaped(out, line.file);
    out += fmt::format("”，{} 字节，SHA-256 ", line.size);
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

// The record as the file holds it now, when exactly one row has the 标准号.
std::optional<std::vector<std::optional<std::string>>> StoredRow(sqlite3* db, const std::string& number,
                                                                 std::vector<std::string>& columns) {
  data::Statement q(db, "SELECT * FROM BZ WHERE 标准号 = ? LIMIT 2");
  q.Bind(1, number);
  if (!q.Step()) return std::nullopt;
  std::vector<std::optional<std::string>> values;
  for (int i = 0; i < q.ColumnCount(); ++i) {
    columns.push_back(q.ColumnName(i));
    values.push_back(q.NullableText(i));
  }
  if (q.Step()) return std::nullopt;
  return values;
}

std::string HistoryRows(const std::string& number, const std::string& file) {
  const records::Availability availability = records::Current();
  if (!availability.ready) return "<p class=\"iw-history-note\">" + HtmlEscape(availability.reason) + "</p>";
  if (number.empty() && file.empty()) return "<p class=\"iw-history-note\">没有标准号的记录没有修改记录。</p>";
  const auto lines = records::WithDatabase("SQLite", [&](sqlite3* db) {
    std::vector<std::string> columns;
    const auto row = number.empty() ? std::nullopt : StoredRow(db, number, columns);
    return records::ReadHistory(db, number, file, columns, row ? &*row : nullptr, kLinesShown);
  });
  if (lines.empty()) return "<p class=\"iw-history-note\">暂无修改记录。</p>";
  std::string out =
      "<table class=\"table table-condensed\"><thead><tr><th scope=\"col\">时间</th><th scope=\"col\">用户</th>"
      "<th scope=\"col\">操作</th><th scope=\"col\">内容</th></tr></thead><tbody>";
  for (const auto& line : lines) AppendRow(out, line);
  out += "</tbody></table>";
  if (lines.size() >= static_cast<std::size_t>(kLinesShown))
    out += fmt::format("<p class=\"iw-history-note\">只显示最近的 {} 条。</p>", kLinesShown);
  return out;
}

}  // namespace

void RecordHistory::RenderSelf(std::string& out) const {
  out += "<section class=\"panel panel-default iw-history\"";
  RenderCommonAttributes(out, HTMLName());
  out += " aria-labelledby=\"" + HTMLName() + "_TITLE\"><div class=\"panel-heading\"><h2 class=\"panel-title\" id=\"";
  out += HTMLName() + "_TITLE\">修改记录</h2></div><div class=\"iw-history-body\" tabindex=\"0\">";
  out += body_;
  out += "</div></section>";
}

// Read again before each answer: saves, uploads and other editors add lines.
void RecordHistory::RefreshFromData() {
  data::TFDTable* table = OpenTable();
  std::string number, file;
  if (table && table->RecNo() >= 0) {
    number = table->FieldByName("标准号").AsString();
    file = table->FieldByName("文件名称").AsString();
  }
  std::string body = HistoryRows(number, file);
  if (body == body_) return;
  body_ = std::move(body);
  Invalidate();
}
