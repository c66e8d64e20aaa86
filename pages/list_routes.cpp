/*
 * Registers the standards-list page and its CSV and XLSX exports as app routes, together with the
 * status-mark, password and review-export routes. Each of the three list routes first refuses a
 * request without a live session. It then reads the number and name keywords and the print and
 * current flags from the query string. The page renders the resulting selection through ListPage.
 * The exports pass it through SendExport to the writers of list_export.
 */
#include "pages/list_routes.h"

#include "http/util.h"
#include "pages/list_export.h"
#include "pages/password_page.h"
#include "pages/printable_list.h"
#include "pages/review_export.h"
#include "pages/standards_list.h"
#include "pages/status_marks.h"
#include "web/app_routes.h"
#include "web/notice_page.h"

namespace {

namespace fs = std::filesystem;
namespace bhttp = http::bhttp;

struct ListRequest {
  ListSelection selection;
  bool print = false;
};

// Keywords exactly as typed: nothing trimmed, a missing one is empty. A
// list opened for printing holds only the standards in force unless told
// otherwise: that printout is the one auditors ask for.
ListRequest ReadListRequest(const http::Request& request) {
  ListRequest out;
  std::string current;
  for (const auto& [key, value] : http::ParseQuery(http::SplitTarget(request.target()).second)) {
    if (key == "number") out.selection.number = value;
    if (key == "name") out.selection.name = value;
    if (key == "print") out.print = value == "1";
    if (key == "current") current = value;
  }
  // With no current key the print flag decides: print=1 alone lists only standards in force, and a
  // plain view lists all of them. current=1 forces the filter on, and any other non-empty value,
  // such as 0, turns it off.
  out.selection.current_only = current.empty() ? out.print : current == "1";
  return out;
}

// Without a live session this answers 403 as plain text, not a page. Otherwise the selection is
// read once, and SendExport hands write an output file and a directory; the lambda captures the
// selection by reference.
http::Response Export(const http::Request& request, web::Session* session, const std::string& extension,
                      const std::function<void(const ListSelection&, const fs::path&, const fs::path&)>& write) {
  if (!LiveSession(session))
    return http::PlainText(request, bhttp::status::forbidden, "会话不存在或已经结束：请从查询页重新打开标准清单。");
  const ListSelection selection = ReadListRequest(request).selection;
  return SendExport(request, "标准清单", extension,
                    [&](const fs::path& file, const fs::path& dir) { write(selection, file, dir); });
}

void WriteCsv(const ListSelection& selection, const fs::path& file, const fs::path&) {
  WriteNewFile(file.string(), [&](int fd) { WriteListCsv(fd, selection); });
}

http::Response ServeListPage(const http::Request& request, std::string_view, web::Session* session) {
  if (!LiveSession(session))
    return web::HtmlAnswer(request, bhttp::status::forbidden,
                           web::NoticePage("标准清单", "无法打开标准清单",
                                           "您的会话不存在或已经结束。请回到查询页，再点击“标准清单预览”。"));
  const ListRequest list = ReadListRequest(request);
  std::string page;
  try {
    // Any exception from building the page becomes a 500 notice page that shows its message.
    page = ListPage(list.selection, list.print, Today());
  } catch (const std::exception& e) {
    return web::HtmlAnswer(request, bhttp::status::internal_server_error,
                           web::NoticePage("标准清单", "无法生成标准清单", e.what()));
  }
  return PrintablePageAnswer(request, std::move(page));
}

}  // namespace

void RegisterListUnit() {
  web::RegisterAppRoute("/$/list", ServeListPage);
  web::RegisterAppRoute("/$/list.csv", [](const http::Request& request, std::string_view, web::Session* session) {
    return Export(request, session, "csv", WriteCsv);
  });
  web::RegisterAppRoute("/$/list.xlsx", [](const http::Request& request, std::string_view, web::Session* session) {
    return Export(request, session, "xlsx", [](const ListSelection& selection, const fs::path& file,
                                                const fs::path& dir) {
      WriteListXlsx(file.string(), dir.string(), selection);
    });
  });
  RegisterStatusMarks();
  RegisterPasswordRoute();
  RegisterReviewExports();
}
