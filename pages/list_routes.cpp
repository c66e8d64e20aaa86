#include "pages/list_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <system_error>

#include "http/static_files.h"
#include "http/util.h"
#include "pages/list_export.h"
#include "pages/standards_list.h"
#include "web/app_routes.h"
#include "web/notice_page.h"

namespace {

namespace fs = std::filesystem;
namespace bhttp = http::bhttp;

struct ListRequest {
  std::string number, name;
  bool print = false;
};

// Keywords exactly as typed: nothing trimmed, a missing one is empty.
ListRequest ReadListRequest(const http::Request& request) {
  ListRequest out;
  for (const auto& [key, value] : http::ParseQuery(http::SplitTarget(request.target()).second)) {
    if (key == "number") out.number = value;
    if (key == "name") out.name = value;
    if (key == "print") out.print = value == "1";
  }
  return out;
}

bool Live(web::Session* session) {
  if (!session) return false;
  std::lock_guard guard(session->Lock());
  return !session->Ended();
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// A private folder for one export; gone, with what it holds, when this is.
class ExportDir {
 public:
  ExportDir() {
    std::string pattern = (fs::temp_directory_path() / "norvaly-export-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "export folder");
    path_ = pattern;
  }
  ~ExportDir() {
    std::error_code ec;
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
http::Response SendExport(const http::Request& request, const fs::path& file, const std::string& type,
                          const std::string& name) {
  auto fd = std::make_shared<util::UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd->valid() || ::fstat(fd->get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "export file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  http::FileResponse response{bhttp::status::ok, request.version()};
  response.body() = {std::move(fd), 0, size};
  response.set(bhttp::field::content_type, type);
  response.set(bhttp::field::content_disposition, http::ContentDisposition("attachment", name));
  response.set(bhttp::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.content_length(size);
  response.keep_alive(request.keep_alive());
  return response;
}

// Written whole into a private folder, then sent from there.
using ExportWriter = std::function<void(const ListRequest& list, const fs::path& file, const fs::path& dir)>;

http::Response Export(const http::Request& request, web::Session* session, const std::string& extension,
                      const std::string& type, const ExportWriter& write) {
  if (!Live(session))
    return http::PlainText(request, bhttp::status::forbidden, "会话不存在或已经结束：请从查询页重新打开标准清单。");
  try {
    ExportDir dir;
    const fs::path file = dir.path() / ("list." + extension);
    write(ReadListRequest(request), file, dir.path());
    return SendExport(request, file, type, "标准清单-" + Today() + "." + extension);
  } catch (const std::exception& e) {
    return http::PlainText(request, bhttp::status::internal_server_error, std::string("导出失败：") + e.what());
  }
}

void WriteCsvFile(const ListRequest& list, const fs::path& file, const fs::path&) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "CSV export");
  try {
    WriteListCsv(fd, list.number, list.name);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "CSV export");
}

void WriteXlsxFile(const ListRequest& list, const fs::path& file, const fs::path& dir) {
  WriteListXlsx(file.string(), dir.string(), list.number, list.name);
}

http::Response ServeListPage(const http::Request& request, std::string_view, web::Session* session) {
  if (!Live(session))
    return web::HtmlAnswer(request, bhttp::status::forbidden,
                           web::NoticePage("标准清单", "无法打开标准清单",
                                           "您的会话不存在或已经结束。请回到查询页，再点击“标准清单预览”。"));
  const ListRequest list = ReadListRequest(request);
  std::string page;
  try {
    page = ListPage(list.number, list.name, list.print, Today());
  } catch (const std::exception& e) {
    return web::HtmlAnswer(request, bhttp::status::internal_server_error,
                           web::NoticePage("标准清单", "无法生成标准清单", e.what()));
  }
  auto response = web::HtmlAnswer(request, bhttp::status::ok, std::move(page));
  response.set(bhttp::field::cache_control, "no-store");
  // Only our own files: a value in the list can never run as script.
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
               "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  return response;
}

}  // namespace

void RegisterListUnit() {
  web::RegisterAppRoute("/$/list", ServeListPage);
  web::RegisterAppRoute("/$/list.csv", [](const http::Request& request, std::string_view, web::Session* session) {
    return Export(request, session, "csv", "text/csv; charset=UTF-8", WriteCsvFile);
  });
  web::RegisterAppRoute("/$/list.xlsx", [](const http::Request& request, std::string_view, web::Session* session) {
    return Export(request, session, "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                  WriteXlsxFile);
  });
}
