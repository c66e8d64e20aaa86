#include "web/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web/session.h"

namespace web {

namespace {

constexpr std::string_view kTempPrefix = ".upload-";
constexpr std::string_view kTempSuffix = ".part";

bool IsOurTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view token = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::size_t RemoveStaleUploads(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!IsOurTempName(it->path().filename().string()) || !it->is_regular_file(kind_ec)) continue;
    if (std::filesystem::remove(it->path(), kind_ec)) ++removed;
  }
  return removed;
}

UploadSpool::UploadSpool(std::filesystem::path folder, std::optional<std::string> boundary, std::string whole_name,
                       Finisher finish)
    : folder_(std::move(folder)), finish_(std::move(finish)) {
  if (!boundary) {
    if (whole_name.empty()) whole_name = "upload-" + NewToken() + ".tmp";
    OpenItem(whole_name);
    return;
  }
  http::MultipartReader::Callbacks callbacks;
  callbacks.on_headers = [this](const std::map<std::string, std::string>& headers) {
    auto it = headers.find("content-disposition");
    auto name = it == headers.end() ? std::nullopt : http::DispositionFileName(it->second);
    if (!name) throw std::runtime_error("The upload carries no file name");
    OpenItem(*name);
  };
  callbacks.on_data = [this](const char* data, std::size_t size) { Append(data, size); };
  callbacks.on_end = [this] { CloseItem(); };
  reader_.emplace(*boundary, std::move(callbacks));
}

UploadSpool::~UploadSpool() { Abort(); }

void UploadSpool::OpenItem(const std::string& name) {
  if (!http::SafeUploadName(name)) {
    refusal_ = "File name not allowed: " + name;
    return;
  }
  item_ = std::make_unique<TIWFileItem>();
  item_->FileName = name;
  const std::filesystem::path temp = folder_ / (std::string(kTempPrefix) + NewToken() + std::string(kTempSuffix));
  fd_.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd_.valid()) {
    item_->CreateFailed = true;
    item_->Failure = std::strerror(errno);
    return;
  }
  item_->TempPath = temp;
}

void UploadSpool::Append(const char* data, std::size_t size) {
  if (!fd_.valid() || !item_) return;
  while (size > 0) {
    ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Out of space or over a limit: drop what was written, keep the old file.
      item_->Failure = std::strerror(errno);
      fd_.Reset();
      ::unlink(item_->TempPath.c_str());
      item_->TempPath.clear();
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    item_->Size += static_cast<std::size_t>(n);
  }
}

void UploadSpool::CloseItem() {
  if (!fd_.valid()) return;
  // On disk before it replaces anything, so an acknowledged upload survives a crash.
  if (::fdatasync(fd_.get()) != 0 && item_ && item_->Failure.empty()) item_->Failure = std::strerror(errno);
  fd_.Reset();
}

void UploadSpool::Write(const char* data, std::size_t size) {
  if (!refusal_.empty()) return;  // read on to the end, then refuse
  try {
    if (reader_)
      reader_->Feed(data, size);
    else
      Append(data, size);
  } catch (const std::exception& e) {
    refusal_ = e.what();
  }
}

http::Response UploadSpool::Finish(const http::Request& header) {
  if (refusal_.empty()) {
    try {
      if (reader_)
        reader_->Finish();
      else
        CloseItem();
    } catch (const std::exception& e) {
      refusal_ = e.what();
    }
  }
  http::Response response;
  if (!refusal_.empty()) {
    response = http::PlainText(header, http::bhttp::status::bad_request, refusal_);
  } else {
    TIWRestRequest request;
    if (item_) request.Files.push_back(item_.get());
    response = finish_(header, request);
  }
  Abort();
  return response;
}

void UploadSpool::Abort() noexcept {
  fd_.Reset();
  item_.reset();  // removes a temporary file nobody took
}

}  // namespace web
