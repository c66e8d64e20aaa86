#include "pages/standards_list.h"

#include "data/error.h"
#include "data/query.h"
#include "http/util.h"
#include "pages/search.h"
#include "web/escape.h"

namespace {

const data::TField* OptionalField(data::TFDQuery& query, const std::string& name) {
  try {
    return &query.FieldByName(name);
  } catch (const data::Error&) {
    // A table without the department column still lists its standards.
    return nullptr;
  }
}

void AppendCell(std::string& out, std::string_view text) {
  out += "<td>";
  web::AppendHtmlEscaped(out, text);
  out += "</td>";
}

std::string TableRows(const std::string& a, const std::string& b, long long& count) {
  std::string rows;
  count = 0;
  ForEachListRow(a, b, [&](const ListRow& row) {
    rows += "<tr><td class=\"list-no\">";
    rows += std::to_string(++count);
    rows += "</td>";
    AppendCell(rows, row.number);
    AppendCell(rows, row.name);
    AppendCell(rows, row.department);
    AppendCell(rows, row.file);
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

void AppendHead(std::string& out, bool print) {
  out +=
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>标准清单</title>\n"
      "<link rel=\"stylesheet\" href=\"/iwbs/bootstrap-3.3.7/css/bootstrap.min.css\">\n"
      "<link rel=\"stylesheet\" href=\"/iwbs/list.css\">\n<script src=\"/iwbs/list.js\"></script>\n</head>\n"
      "<body";
  if (print) out += " data-print=\"1\"";
  out += ">\n<main class=\"container list-page\">\n";
}

void AppendTools(std::string& out, const std::string& a, const std::string& b) {
  const std::string query = web::HtmlEscape(ListQuery(a, b));
  out += "<div class=\"list-tools hidden-print\">"
         "<button type=\"button\" class=\"btn btn-primary\" id=\"LIST_PRINT\">打印</button> "
         "<a class=\"btn btn-default\" id=\"LIST_XLSX\" href=\"/$/list.xlsx" + query + "\">导出 Excel</a> "
         "<a class=\"btn btn-default\" id=\"LIST_CSV\" href=\"/$/list.csv" + query + "\">导出 CSV</a></div>\n";
}

}  // namespace

void ForEachListRow(const std::string& a, const std::string& b, const std::function<void(const ListRow&)>& visit) {
  data::TFDQuery query("qryList");
  PrepareSearch(query, a, b);
  query.Open();
  const data::TField& number = query.FieldByName("标准号");
  const data::TField& name = query.FieldByName("标准名称");
  const data::TField& file = query.FieldByName("文件名称");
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

std::string ListQuery(const std::string& a, const std::string& b) {
  return "?number=" + http::UrlEncode(a) + "&name=" + http::UrlEncode(b);
}

std::string ListPage(const std::string& a, const std::string& b, bool print, const std::string& date) {
  long long count = 0;
  const std::string rows = TableRows(a, b, count);
  std::string out;
  out.reserve(rows.size() + 4096);
  AppendHead(out, print);
  AppendTools(out, a, b);
  out += "<h1 class=\"list-title\">标准清单</h1>\n<p class=\"list-meta\"><span id=\"LIST_DATE\">";
  web::AppendHtmlEscaped(out, date);
  out += "</span><span id=\"LIST_COUNT\">共 " + std::to_string(count) + " 条</span>";
  if (a.empty() && b.empty()) out += "<span class=\"list-keyword\">全部标准</span>";
  if (!a.empty()) AppendKeyword(out, "标准号含", a);
  if (!b.empty()) AppendKeyword(out, "标准名称含", b);
  out += "</p>\n<table class=\"table table-bordered table-condensed list-table\" id=\"LIST_TABLE\">\n"
         "<colgroup><col class=\"c-no\"><col class=\"c-number\"><col class=\"c-name\"><col class=\"c-dept\">"
         "<col class=\"c-file\"></colgroup>\n"
         "<thead><tr><th>序号</th><th>标准号</th><th>标准名称</th><th>使用部门</th><th>文件名称</th></tr></thead>\n"
         "<tbody>\n";
  out += rows;
  out += "</tbody>\n</table>\n</main>\n</body>\n</html>\n";
  return out;
}
