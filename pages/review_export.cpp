/*
 * Serves the review records (查新记录) to editors as a printable page and as CSV or XLSX downloads.
 * Each route checks EditorSession before reading anything and answers 403 with a notice page
 * otherwise. It then reads the list through ReadReviewList. The page is rendered by ReviewPage,
 * and the files are written by WriteReviewCsv or WriteReviewXlsx inside SendExport. kHeader and
 * ForEachCell fix one column order for all three outputs: a running number, then seven fields of a
 * record.
 */
#include "pages/review_export.h"

#include <charconv>

#include "http/util.h"
#include "pages/export_files.h"
#include "pages/printable_list.h"
#include "records/schema.h"
#include "web/app_routes.h"
#include "web/escape.h"
#include "web/notice_page.h"

namespace {

namespace fs = std::filesystem;
namespace bhttp = http::bhttp;

// The eight titles are 序号 followed by the seven fields in ForEachCell's order. The page's head row
// and the CSV header both use them.
const std::initializer_list<std::string_view> kHeader = {"序号", "标准号", "标准名称", "查新时间", "查新人",
                                                         "结果", "代替标准", "备注"};

template <typename F>
void ForEachCell(const records::ReviewRecord& r, F&& cell) {
  // This order must match kHeader after 序号 and the column list in WriteReviewXlsx, or titles and
  // values would not line up.
  for (const std::string* text : {&r.number, &r.name, &r.at, &r.user, &r.result, &r.replaced_by, &r.note})
    cell(*text);
}

std::string TableRows(const std::vector<records::ReviewRecord>& rows) {
  std::string out;
  long long count = 0;
  for (const auto& row : rows) {
    // Numbering starts at 1 and follows the list's order.
    out += "<tr><td class=\"list-no\">" + std::to_string(++count) + "</td>";
    ForEachCell(row, [&](const std::string& text) {
      out += "<td>";
      web::AppendHtmlEscaped(out, text);
      out += "</td>";
    });
    out += "</tr>\n";
  }
  return out;
}

http::Response Refusal(const http::Request& request) {
  auto response = web::HtmlAnswer(request, bhttp::status::forbidden,
                                  web::NoticePage("查新记录", "无法打开查新记录",
                                                  "只有管理员和资料编辑可以查看查新记录。请在查询页登录后再打开。"));
  response.set(bhttp::field::cache_control, "no-store");
  return response;
}

bool PrintAsked(const http::Request& request) {
  for (const auto& [key, value] : http::ParseQuery(http::SplitTarget(request.target()).second))
    if (key == "print") return value == "1";
  return false;
}

http::Response ServeReviewPage(const http::Request& request, std::string_view, web::Session* session) {
  if (!EditorSession(session)) return Refusal(request);
  std::string page;
  try {
    // Errors from reading or rendering give a 500 notice page. A list that is not ready still
    // renders, with its note.
    page = ReviewPage(ReadReviewList("SQLite"), PrintAsked(request), Today());
  } catch (const std::exception& e) {
    return web::HtmlAnswer(request, bhttp::status::internal_server_error,
                           web::NoticePage("查新记录", "无法生成查新记录", e.what()));
  }
  return PrintablePageAnswer(request, std::move(page));
}

using RowsWriter = void (*)(const fs::path& file, const fs::path& dir, const std::vector<records::ReviewRecord>&);

http::Response ServeReviewFile(const http::Request& request, web::Session* session, const std::string& extension,
                               RowsWriter write) {
  if (!EditorSession(session)) return Refusal(request);
  ReviewList list;
  try {
    // The list is read before any folder is made. A failed read gives a 500, and unusable tables
    // give a 503, with no file.
    list = ReadReviewList("SQLite");
  } catch (const std::exception& e) {
    return http::PlainText(request, bhttp::status::internal_server_error, std::string("导出失败：") + e.what());
  }
  if (!list.ready)
    return http::PlainText(request, bhttp::status::service_unavailable, "查新记录暂不可用：" + list.reason);
  return SendExport(request, "查新记录", extension,
                    [&](const fs::path& file, const fs::path& dir) { write(file, dir, list.rows); });
}

}  // namespace

ReviewList ReadReviewList(const std::string& connection_name) {
  return records::WithDatabase(connection_name, [](sqlite3* db) {
    ReviewList list;
    // Read after the opening, whose migration decides whether the tables are there.
    const records::Availability availability = records::Current();
    // The reason is copied even when the tables are ready.
    list.reason = availability.reason;
    if (!availability.ready) return list;
    list.rows = records::ReadReviews(db);
    list.ready = true;
    return list;
  });
}

std::string ReviewPage(const ReviewList& list, bool print, const std::string& date) {
  const std::string rows = TableRows(list.rows);
  std::string out;
  // 4096 bytes are reserved on top of the rows for the page's frame.
  out.reserve(rows.size() + 4096);
  AppendPrintableHead(out, "查新记录", print);
  AppendPrintTools(out, "/$/review.xlsx", "/$/review.csv");
  out += "<h1 class=\"list-title\">查新记录</h1>\n<p class=\"list-meta\"><span id=\"LIST_DATE\">";
  web::AppendHtmlEscaped(out, date);
  out += "</span><span id=\"LIST_COUNT\">共 " + std::to_string(list.rows.size()) + " 条</span></p>\n";
  // When not ready, the note is added and the table is still drawn with no rows, showing 共 0 条.
  if (!list.ready) {
    out += "<p class=\"list-status-note\" id=\"LIST_STATUS_NOTE\">查新记录暂不可用：";
    web::AppendHtmlEscaped(out, list.reason);
    out += "</p>\n";
  }
  out += "<table class=\"table table-bordered table-condensed list-table review-table\" id=\"LIST_TABLE\">\n"
         "<colgroup><col class=\"c-no\"><col class=\"c-number\"><col class=\"c-name\"><col class=\"c-at\">"
         "<col class=\"c-user\"><col class=\"c-result\"><col class=\"c-replaced\"><col class=\"c-note\"></colgroup>\n"
         "<thead><tr>";
  // The titles are fixed text and are appended without escaping.
  for (std::string_view title : kHeader) out += "<th>" + std::string(title) + "</th>";
  out += "</tr></thead>\n<tbody>\n" + rows + "</tbody>\n</table>\n</main>\n</body>\n</html>\n";
  return out;
}

void WriteReviewCsv(int fd, const std::vector<records::ReviewRecord>& rows) {
  CsvOut out(fd, kHeader);
  long long count = 0;
  for (const auto& r : rows) {
    char no[24];
    // A long long has at most 19 digits, so the 24-byte buffer always fits the number.
    const auto end = std::to_chars(no, no + sizeof no, ++count).ptr;
    out.Row({std::string_view(no, end - no), r.number, r.name, r.at, r.user, r.result, r.replaced_by, r.note});
  }
  out.Finish();
}

void WriteReviewXlsx(const std::string& path, const std::string& tmpdir,
                     const std::vector<records::ReviewRecord>& rows) {
  XlsxSheet sheet(path, tmpdir, "查新记录",
                  {{"序号", 8}, {"标准号", 24}, {"标准名称", 50}, {"查新时间", 20}, {"查新人", 12}, {"结果", 10},
                   {"代替标准", 24}, {"备注", 40}});
  long long count = 0;
  for (const auto& r : rows) {
    sheet.NextRow();
    // 序号 goes in column 0 as a number cell. The text cells fill columns 1 to 7 in ForEachCell's
    // order.
    sheet.Number(0, static_cast<double>(++count));
    int column = 1;
    ForEachCell(r, [&](const std::string& text) { sheet.Text(column++, text); });
  }
  sheet.Finish();
}

using Rows = std::vector<records::ReviewRecord>;

void RegisterReviewExports() {
  web::RegisterAppRoute("/$/review-list", ServeReviewPage);
  web::RegisterAppRoute("/$/review.csv", [](const http::Request& request, std::string_view, web::Session* session) {
    return ServeReviewFile(request, session, "csv", [](const fs::path& file, const fs::path&, const Rows& rows) {
      // WriteNewFile hands over a descriptor of the new file, and the CSV is written through it.
      WriteNewFile(file.string(), [&](int fd) { WriteReviewCsv(fd, rows); });
    });
  });
  web::RegisterAppRoute("/$/review.xlsx", [](const http::Request& request, std::string_view, web::Session* session) {
    return ServeReviewFile(request, session, "xlsx", [](const fs::path& file, const fs::path& dir, const Rows& rows) {
      // The XLSX writer gets the private export folder as its working folder. Both the folder and
      // what it holds are removed once the file has been opened for sending.
      WriteReviewXlsx(file.string(), dir.string(), rows);
    });
  });
}
