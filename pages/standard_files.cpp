/*
 * Serves files from the upload folder under "/$/file/<name>" and lists that folder for the edit
 * page. Every name passes SafeUploadName and ResolveUnder before the folder is touched. Each
 * request checks files_need_login, which SetFilesNeedLogin may change at any time.
 * FilesNoRecordNames compares the folder listing with the 文件名称 values in BZ.
 */
#include "pages/standard_files.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "data/query.h"
#include "http/file_response.h"
#include "http/multipart.h"
#include "http/static_files.h"
#include "http/util.h"
#include "server/UserSessionUnit.h"
#include "web/app_routes.h"
#include "web/notice_page.h"
#include "web/rest.h"

namespace fs = std::filesystem;
namespace bhttp = http::bhttp;

namespace {

// Atomic so the setter and running requests share it without a lock. It starts false, so anyone
// may open files.
std::atomic<bool> files_need_login{false};

bool LoggedIn(web::Session* session) {
  if (!session) return false;
  std::lock_guard lock(session->Lock());
  const auto* user = dynamic_cast<const TIWUserSession*>(session->Data());
  // An ended session never counts; otherwise a login name or a power is enough.
  return !session->Ended() && user && (!user->UserLoginName.empty() || !user->UserPower.empty());
}

// Where a file a record may name lies; nothing for a name the upload rule
// refuses or one that leads out of the folder.
std::optional<fs::path> UploadedPath(const std::string& name) {
  if (!http::SafeUploadName(name)) return std::nullopt;
  return http::ResolveUnder(web::RestSpoolFolder(), name);
}

util::UniqueFd OpenUploaded(const std::string& name) {
  const auto path = UploadedPath(name);
  // An unusable name and a failed open both give an invalid descriptor, so the caller treats them
  // as one case.
  return path ? util::UniqueFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) : util::UniqueFd();
}

// Said on a page of its own, for a link opened outside the query page; the
// query page asks first and says it in place.
http::Response Refusal(const http::Request& request, bhttp::status status, const std::string& text) {
  auto response = web::HtmlAnswer(request, status, web::NoticePage("Norvaly", "无法打开文件", text));
  response.set(bhttp::field::cache_control, "no-store");
  return response;
}

http::Response ServeStandardFile(const http::Request& request, std::string_view rest, web::Session* session) {
  const std::string name(rest);
  // Checked before the file is opened, so a refused visitor learns nothing about which names
  // exist.
  if (files_need_login && !LoggedIn(session))
    return Refusal(request, bhttp::status::forbidden, "请先登录，再打开文件：" + name);
  util::UniqueFd file = OpenUploaded(name);
  // A name the upload rule refuses and an absent file both answer 404.
  if (!file.valid()) return Refusal(request, bhttp::status::not_found, "文件不存在：" + name);
  // The same name may be uploaded again: browsers check back every time.
  http::Response response = http::ServeOpenFile(request, std::move(file), http::MimeType(name), "no-cache");
  http::GuardUntrustedFile(response, name);
  return response;
}

}  // namespace

void RegisterStandardFiles() { web::RegisterAppRoute("/$/file/", ServeStandardFile); }

void SetFilesNeedLogin(bool need_login) { files_need_login = need_login; }
bool FilesNeedLogin() { return files_need_login; }

bool StandardFilePresent(const std::string& name) {
  std::error_code ec;
  const auto path = UploadedPath(name);
  // With the error_code overload, a failing check gives false instead of throwing.
  return path && fs::is_regular_file(*path, ec);
}

std::vector<std::string> UploadedFileNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // Stops at the first error and keeps the names read so far; a missing folder gives an empty
  // list.
  for (fs::directory_iterator it(web::RestSpoolFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    const std::string name = it->path().filename().string();
    if (http::SafeUploadName(name) && it->is_regular_file(kind_ec)) names.push_back(name);
  }
  // Sorted because directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> FilesNoRecordNames(const std::vector<std::string>& uploaded) {
  data::TFDQuery query("files");
  query.SQL.Add("select distinct 文件名称 from BZ where 文件名称 is not null and 文件名称 <> ''");
  query.Open();
  std::unordered_set<std::string> named;
  for (; !query.Eof(); query.Next()) named.insert(query.FieldByName("文件名称").AsString());
  query.Close();
  std::vector<std::string> orphans;
  // Exact, case-sensitive comparison; the result keeps the order of uploaded.
  for (const auto& name : uploaded)
    if (!named.count(name)) orphans.push_back(name);
  return orphans;
}
