/*
 * Renders the records deleted from BZ as an HTML table with one 恢复 button per row not yet
 * restored, and handles that button's restore event. Load reads the archive into shown_ and
 * renders from it. The row index a button sends is an index into shown_, so the list and the
 * browser's table must come from the same Load.
 */
#include "pages/archive_page.h"

#include <charconv>

#include <fmt/format.h>

#include "data/error.h"
#include "pages/actor.h"
#include "web/escape.h"

using namespace web;

namespace {

// The click handler is attached to the block and catches any button with data-iw-row inside it, so
// buttons in a table set later by SetHtml are still handled. It sends the row attribute as the
// restore event's row parameter.
constexpr const char kRestoreScript[] =
    "$(\"#{%htmlname%}\").on(\"click\", \"button[data-iw-row]\", function () {\n"
    "  iwbs.sendEvent(\"{%htmlname%}\", \"restore\", { row: this.getAttribute(\"data-iw-row\") });\n"
    "});";

// A restored record shows when and by whom it was restored instead of a button. The button's id is
// the block id plus "_R" and the row index, and its aria-label carries the escaped 标准号.
void AppendRestoreCell(std::string& out, const std::string& id, std::size_t row,
                       const records::ArchivedRecord& record) {
  out += "<td>";
  if (!record.restored_at.empty()) {
    out += "<span class=\"text-muted\">已恢复 ";
    AppendHtmlEscaped(out, record.restored_at + " " + record.restored_by);
    out += "</span>";
  } else {
    out += fmt::format("<button type=\"button\" class=\"btn btn-default btn-xs\" id=\"{}_R{}\" data-iw-row=\"{}\" "
                       "aria-label=\"恢复 ", id, row, row);
    AppendHtmlEscaped(out, record.number);
    out += "\"><span class=\"glyphicon glyphicon-repeat\" aria-hidden=\"true\"></span> 恢复</button>";
  }
  out += "</td>";
}

}  // namespace

// The first value with that column name wins, and a null value gives an empty string, the same as
// an absent column.
std::string ArchivedValue(const records::ArchivedRecord& record, const std::string& column) {
  for (const auto& [name, value] : record.values)
    if (name == column) return value.value_or("");
  return "";
}

std::string ArchiveTableHtml(const std::string& id, const std::vector<records::ArchivedRecord>& records) {
  std::string out =
      "<div class=\"table-responsive\"><table class=\"table table-condensed table-hover iw-archive-table\">"
      "<caption class=\"sr-only\">已删除记录的归档</caption><thead><tr>"
      "<th scope=\"col\">删除时间</th><th scope=\"col\">删除人</th><th scope=\"col\">标准号</th>"
      "<th scope=\"col\">标准名称</th><th scope=\"col\">使用部门</th><th scope=\"col\">文件名称</th>"
      "<th scope=\"col\">恢复</th></tr></thead><tbody>";
  // The loop index i is the number the row's button sends, so rows keep the order of records.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const records::ArchivedRecord& record = records[i];
    out += "<tr>";
    AppendCell(out, record.deleted_at);
    AppendCell(out, record.deleted_by);
    AppendCell(out, record.number);
    AppendCell(out, ArchivedValue(record, "标准名称"));
    AppendCell(out, ArchivedValue(record, "使用部门"));
    AppendCell(out, ArchivedValue(record, "文件名称"));
    AppendRestoreCell(out, id, i, record);
    out += "</tr>";
  }
  return out + "</tbody></table></div>";
}

ArchivePage::ArchivePage() : RegisterPage("ArchivePage", "归档", RegisterRole::kAdministrator) {
  CountLine = Content->Add<MarkupBlock>("CountLine");
  ArchiveTable = Content->Add<MarkupBlock>("ArchiveTable");
  ArchiveTable->LockOnEvents = true;
  ArchiveTable->SetScript(kRestoreScript);
  ArchiveTable->CustomAsyncEvents.push_back(
      {"restore", "", false, [this](Control* s, const TEventParams& p) { ArchiveTableRestore(s, p); }});
}

std::unique_ptr<TIWAppForm> ArchivePage::New() { return std::make_unique<ArchivePage>(); }

void ArchivePage::Load() {
  // shown_ is replaced each time, and later restore events resolve their row against this list.
  shown_ = records::WithDatabase("SQLite", [](sqlite3* db) { return records::ReadArchive(db); });
  std::string line = shown_.empty() ? "归档中没有已删除的记录。"
                                    : fmt::format("归档中共 {} 条已删除的记录，最近删除的在前。", shown_.size());
  line += "删除记录时其文件仍留在上传文件夹中，恢复后记录重新引用它。";
  CountLine->SetHtml("<p class=\"iw-archive-count\">" + HtmlEscape(line) + "</p>");
  ArchiveTable->SetHtml(ArchiveTableHtml(ArchiveTable->HTMLName(), shown_));
}

// The row must parse in full as an unsigned number below shown_.size(). For example, "3x" fails
// the end check and "5" fails when only five records are shown, and either raises the same
// message.
void ArchivePage::ArchiveTableRestore(Control*, const TEventParams& EventParams) {
  const std::string text = EventParams.Values("row");
  std::size_t row = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), row);
  if (error != std::errc() || end != text.data() + text.size() || row >= shown_.size())
    throw data::Error("找不到要恢复的记录，请刷新页面后再试。");
  // The record is copied because Load replaces shown_ before the success message uses the number.
  const records::ArchivedRecord record = shown_[row];
  const records::Actor actor = CurrentActor();
  try {
    records::WithDatabase("SQLite", [&](sqlite3* db) { records::RestoreArchived(db, record.id, actor); });
  } catch (const std::exception&) {
    // The failure is rethrown only after the archive has been reread.
    Load();  // someone else may have restored it: show the archive as it is
    throw;
  }
  Load();
  TIWBSAlert::Create("已恢复标准号“" + record.number + "”的记录。", bsasSuccess);
}
