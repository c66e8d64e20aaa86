/*
 * Holds what the printable list pages and their exports share: the HTML head and tool bar, the
 * session checks, the date stamp and an answer with a strict content policy. SendExport makes a
 * private ExportDir and lets the caller's writer fill "export.<extension>" in it. It then opens
 * that file and returns it as an attachment. The folder is removed when SendExport returns, and
 * the open descriptor keeps the file readable while the body is sent.
 */
#include "pages/printable_list.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <system_error>

#include "http/static_files.h"
#include "http/util.h"
#include "server/UserSessionUnit.h"
#include "web/escape.h"
#include "web/notice_page.h"

namespace {

namespace fs = std::filesystem;
namespace bhttp = http::bhttp;

// A private folder for one export; gone, with what it holds, when this is.
class ExportDir {
 public:
  ExportDir() {
    // mkdtemp replaces the trailing six X in place and creates the folder with owner-only
    // permissions. On failure errno explains why.
    std::string pattern = (fs::temp_directory_path() / "norvaly-export-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "export folder");
    path_ = pattern;
  }
  ~ExportDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left alone.
    fs::remove_all(path_, ec);
  }
  ExportDir(const ExportDir&) = delete;
  ExportDir& operator=(const ExportDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The open file is sent after its folder is removed, so nothing is left
// behind if the client goes away, and no copy is held in memory.
http::Response SendFile(const http::Request& request, const fs::path& file, const std::string& type,
                        const std::string& name) {
  // Shared ownership lets the response body keep the descriptor open after this function returns
  // and after the folder is removed. On POSIX an unlinked open file stays readable.
  auto fd = std::make_shared<util::UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd->valid() || ::fstat(fd->get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "export file");
  // The size comes from fstat on the same descriptor, so Content-Length matches the bytes sent.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  http::FileResponse response{bhttp::status::ok, request.version()};
  // The body is the descriptor, offset 0 and the whole length.
  response.body() = {std::move(fd), 0, size};
  response.set(bhttp::field::content_type, type);
  response.set(bhttp::field::content_disposition, http::ContentDisposition("attachment", name));
  response.set(bhttp::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.content_length(size);
  // The connection stays open only if the request asked for that.
  response.keep_alive(request.keep_alive());
  return response;
}

}  // namespace

void AppendPrintableHead(std::string& out, std::string_view title, bool print) {
  out += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  web::AppendHtmlEscaped(out, title);
  out += "</title>\n"
         "<link rel=\"stylesheet\" href=\"/iwbs/bootstrap-3.3.7/css/bootstrap.min.css\">\n"
         "<link rel=\"stylesheet\" href=\"/iwbs/list.css\">\n<script src=\"/iwbs/list.js\"></script>\n</head>\n"
         "<body";
  // list.js reads data-print="1" to open the print dialog once the page has loaded.
  if (print) out += " data-print=\"1\"";
  out += ">\n<main class=\"container list-page\">\n";
}

void AppendPrintTools(std::string& out, const std::string& xlsx_link, const std::string& csv_link,
                      const std::string& more) {
  out += "<div class=\"list-tools hidden-print\">"
         "<button type=\"button\" class=\"btn btn-primary\" id=\"LIST_PRINT\">打印</button> "
         "<a class=\"btn btn-default\" id=\"LIST_XLSX\" href=\"" + web::HtmlEscape(xlsx_link) + "\">导出 Excel</a> "
         "<a class=\"btn btn-default\" id=\"LIST_CSV\" href=\"" + web::HtmlEscape(csv_link) + "\">导出 CSV</a>";
  out += more;
  out += "</div>\n";
}

bool LiveSession(web::Session* session) {
  if (!session) return false;
  // The lock guards the read of Ended.
  std::lock_guard guard(session->Lock());
  return !session->Ended();
}

bool EditorSession(web::Session* session) {
  if (!session) return false;
  std::lock_guard guard(session->Lock());
  // dynamic_cast yields null for session data that is not a TIWUserSession. Such a session is
  // refused like a missing user.
  const auto* user = dynamic_cast<const TIWUserSession*>(session->Data());
  // Only these two power names may edit, compared as exact strings.
  return !session->Ended() && user && (user->UserPower == "管理员" || user->UserPower == "资料编辑");
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct instead of shared static storage. It uses the server's
  // local time zone.
  localtime_r(&now, &local);
  char text[16];
  // "YYYY-MM-DD" is 10 characters plus the terminator, which fits the 16-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

http::Response PrintablePageAnswer(const http::Request& request, std::string html) {
  auto response = web::HtmlAnswer(request, bhttp::status::ok, std::move(html));
  response.set(bhttp::field::cache_control, "no-store");
  // Only same-origin scripts, styles, fonts and images load, and inline script does not run. Forms
  // cannot submit and the page cannot be framed.
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
               "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  return response;
}

http::Response SendExport(const http::Request& request, const std::string& name, const std::string& extension,
                          const ExportWriter& write) {
  // Any extension other than "csv" gets the XLSX type.
  const std::string type = extension == "csv" ? "text/csv; charset=UTF-8"
                                              : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  try {
    ExportDir dir;
    // The file inside the folder has a fixed name. The user-facing name appears only in the
    // Content-Disposition header.
    const fs::path file = dir.path() / ("export." + extension);
    write(file, dir.path());
    // SendFile opens the file while dir still exists; dir's destructor then removes the folder as
    // the function returns.
    return SendFile(request, file, type, name + "-" + Today() + "." + extension);
  } catch (const std::exception& e) {
    // A std::exception from making the folder, from the writer or from opening the file becomes a
    // 500 plain-text answer.
    return http::PlainText(request, bhttp::status::internal_server_error, std::string("导出失败：") + e.what());
  }
}
