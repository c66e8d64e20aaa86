/*
 * Builds the printable 标准清单 and feeds its exports. Rows come from the same statement as the search
 * page, and each gets a status from the review records. With 只列现行有效, only rows whose status is 现行
 * are kept. Statuses are read once per page; when the tables are not ready or reading fails, every
 * standard is listed with an empty status under a note giving the reason. The rows are built
 * before the head because the count line above the table needs their number.
 */
#include "pages/standards_list.h"

#include "data/error.h"
#include "data/query.h"
#include "http/util.h"
#include "pages/printable_list.h"
#include "pages/search.h"
#include "records/schema.h"
#include "records/store.h"
#include "web/escape.h"

namespace {

constexpr char kInForce[] = "现行";

const data::TField* OptionalField(data::TFDQuery& query, const std::string& name) {
  try {
    return &query.FieldByName(name);
  } catch (const data::Error&) {
    // A table without the department column still lists its standards.
    return nullptr;
  }
}

// Escapes the text so a stored value cannot add markup to the list.
void AppendCell(std::string& out, std::string_view text) {
  out += "<td>";
  web::AppendHtmlEscaped(out, text);
  out += "</td>";
}

std::string TableRows(const ListSelection& selection, const ListStatuses& statuses, long long& count) {
  std::string rows;
  // Counts only rows that pass the filter, numbered from 1 in the order the statement returns
  // them.
  count = 0;
  ForEachListRow(selection, statuses, [&](const ListRow& row) {
    rows += "<tr><td class=\"list-no\">";
    rows += std::to_string(++count);
    rows += "</td>";
    for (std::string_view cell : {row.number, row.name, row.department, row.file, row.status}) AppendCell(rows, cell);
    rows += "</tr>\n";
  });
  return rows;
}

void AppendKeyword(std::string& out, const char* label, const std::string& keyword) {
  out += "<span class=\"list-keyword\">";
  out += label;
  out += "：“";
  web::AppendHtmlEscaped(out, keyword);
  out += "”</span>";
}

void AppendTools(std::string& out, const ListSelection& selection) {
  const std::string query = ListQuery(selection);
  // list.js reloads the page with the box's state; printing again is asked by the button.
  std::string box = " <label class=\"checkbox-inline list-current\"><input type=\"checkbox\" id=\"LIST_CURRENT\"";
  if (selection.current_only) box += " checked";
  box += "> 只列现行有效</label>";
  // The export links carry the same query as the page, so a file holds the same rows as the list.
  AppendPrintTools(out, "/$/list.xlsx" + query, "/$/list.csv" + query, box);
}

// The line under the title: date, count, keywords, and what the statuses make of the list.
void AppendMeta(std::string& out, const ListSelection& selection, const ListStatuses& statuses, long long count,
                const std::string& date) {
  out += "<p class=\"list-meta\"><span id=\"LIST_DATE\">";
  web::AppendHtmlEscaped(out, date);
  out += "</span><span id=\"LIST_COUNT\">共 " + std::to_string(count) + " 条</span>";
  if (selection.number.empty() && selection.name.empty()) out += "<span class=\"list-keyword\">全部标准</span>";
  if (!selection.number.empty()) AppendKeyword(out, "标准号含", selection.number);
  if (!selection.name.empty()) AppendKeyword(out, "标准名称含", selection.name);
  // Shown only when the filter applies; with statuses unavailable, every row is listed.
  if (statuses.ready() && selection.current_only)
    out += "<span id=\"LIST_FILTER\">仅列现行有效的标准（不含即将实施、废止、被代替和待确认的）</span>";
  out += "</p>\n";
  if (!statuses.ready()) {
    out += "<p class=\"list-status-note\" id=\"LIST_STATUS_NOTE\">标准状态暂不可用，清单列出全部标准：";
    web::AppendHtmlEscaped(out, statuses.reason());
    out += "</p>\n";
  }
}

}  // namespace

ListStatuses ListStatuses::Read() {
  ListStatuses out;
  try {
    // Opening the connection runs the migration, which decides whether the tables are ready.
    records::WithDatabase("SQLite", [&](sqlite3* db) {
      const records::Availability availability = records::Current();
      out.reason_ = availability.reason;
      if (!availability.ready) return;
      // Only the status text is kept, keyed by standard number.
      for (auto& [number, status] : records::ReadStatuses(db)) out.stored_.emplace(number, std::move(status.status));
      // Set last, after every status has been stored.
      out.ready_ = true;
    });
  } catch (const std::exception& e) {
    out.stored_.clear();
    // The stored map is emptied and the reason becomes the error text that the note shows.
    out.reason_ = std::string("无法读取标准状态：") + e.what();
  }
  return out;
}

std::string_view ListStatuses::Of(std::string_view number) const {
  if (!ready_) return {};
  const auto found = stored_.find(number);
  // A number with no stored status counts as 现行, so a standard never reviewed stays in a
  // current-only list.
  return found == stored_.end() ? std::string_view(kInForce) : std::string_view(found->second);
}

void ForEachListRow(const std::string& a, const std::string& b, const std::function<void(const ListRow&)>& visit) {
  data::TFDQuery query("qryList");
  PrepareSearch(query, a, b);
  query.Open();
  // Fields are looked up once; the loop only reads their values for each record.
  const data::TField& number = query.FieldByName("标准号");
  const data::TField& name = query.FieldByName("标准名称");
  const data::TField& file = query.FieldByName("文件名称");
  // Null when the table has no 使用部门 column; the department cell then stays empty.
  const data::TField* department = OptionalField(query, "使用部门");
  ListRow row;
  while (!query.Eof()) {
    row.number = number.AsString();
    row.name = name.AsString();
    row.department = department ? std::string_view(department->AsString()) : std::string_view();
    row.file = file.AsString();
    visit(row);
    query.Next();
  }
  query.Close();
}

void ForEachListRow(const ListSelection& selection, const ListStatuses& statuses,
                    const std::function<void(const ListRow&)>& visit) {
  // current_only has no effect while statuses are unavailable, since every status is then empty
  // and no row would pass.
  const bool filter = selection.current_only && statuses.ready();
  ForEachListRow(selection.number, selection.name, [&](const ListRow& row) {
    // A copy, because the inner row is passed as const.
    ListRow with_status = row;
    with_status.status = statuses.Of(row.number);
    if (!filter || with_status.status == kInForce) visit(with_status);
  });
}

std::string ListQuery(const ListSelection& selection) {
  // All three parameters are always present, with the keywords URL-encoded and current as 1 or 0.
  return "?number=" + http::UrlEncode(selection.number) + "&name=" + http::UrlEncode(selection.name) +
         "&current=" + (selection.current_only ? "1" : "0");
}

std::string ListPage(const ListSelection& selection, bool print, const std::string& date) {
  const ListStatuses statuses = ListStatuses::Read();
  long long count = 0;
  const std::string rows = TableRows(selection, statuses, count);
  std::string out;
  // Room for the rows plus the head, tools and meta, so appending rarely reallocates.
  out.reserve(rows.size() + 4096);
  AppendPrintableHead(out, "标准清单", print);
  AppendTools(out, selection);
  out += "<h1 class=\"list-title\">标准清单</h1>\n";
  AppendMeta(out, selection, statuses, count, date);
  out += "<table class=\"table table-bordered table-condensed list-table\" id=\"LIST_TABLE\">\n"
         "<colgroup><col class=\"c-no\"><col class=\"c-number\"><col class=\"c-name\"><col class=\"c-dept\">"
         "<col class=\"c-file\"><col class=\"c-status\"></colgroup>\n"
         "<thead><tr><th>序号</th><th>标准号</th><th>标准名称</th><th>使用部门</th><th>文件名称</th><th>状态</th></tr>"
         "</thead>\n<tbody>\n";
  out += rows;
  out += "</tbody>\n</table>\n</main>\n</body>\n</html>\n";
  return out;
}
