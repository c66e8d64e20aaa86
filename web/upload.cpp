#include "web/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "web/session.h"

namespace web {

namespace {

constexpr std::string_view kTempPrefix = ".upload-";
constexpr std::string_view kTempSuffix = ".part";

// Content is written in large pieces at aligned offsets. The disk starts on
// each piece at once, so the sync before the answer finds little left to
// do; pieces well behind are waited for and leave the page cache, so a huge
// upload neither piles up dirty pages nor stalls at its end.
constexpr std::size_t kWritePiece = 2u << 20;
constexpr std::uint64_t kWritebackLag = 32u << 20;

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
  buffered_ = 0;
  started_ = settled_ = 0;
  const std::filesystem::path temp = folder_ / (std::string(kTempPrefix) + NewToken() + std::string(kTempSuffix));
  fd_.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd_.valid()) {
    item_->CreateFailed = true;
    item_->Failure = std::strerror(errno);
    return;
  }
  item_->TempPath = temp;
  if (!buffer_) buffer_.reset(static_cast<char*>(std::aligned_alloc(4096, kWritePiece)));
  if (!buffer_) throw std::bad_alloc();
}

void UploadSpool::Append(const char* data, std::size_t size) {
  while (fd_.valid() && item_ && size > 0) {
    const std::size_t n = std::min(size, kWritePiece - buffered_);
    std::memcpy(buffer_.get() + buffered_, data, n);
    buffered_ += n;
    data += n;
    size -= n;
    if (buffered_ == kWritePiece) WriteBuffer();
  }
}

bool UploadSpool::WriteBuffer() {
  const char* data = buffer_.get();
  std::size_t size = buffered_;
  while (size > 0) {
    ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Out of space or over a limit: drop what was written, keep the old file.
      item_->Failure = std::strerror(errno);
      fd_.Reset();
      ::unlink(item_->TempPath.c_str());
      item_->TempPath.clear();
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    item_->Size += static_cast<std::size_t>(n);
  }
  buffered_ = 0;
  StartWriteback();
  return true;
}

// Only hints and waits: the fdatasync at the end is what makes the upload
// durable, and reports any error.
void UploadSpool::StartWriteback() {
  const auto end = static_cast<std::uint64_t>(item_->Size);
  ::sync_file_range(fd_.get(), static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                    SYNC_FILE_RANGE_WRITE);
  started_ = end;
  if (started_ - settled_ < kWritebackLag) return;
  const std::uint64_t upto = started_ - kWritebackLag / 2;
  const auto from = static_cast<off_t>(settled_), length = static_cast<off_t>(upto - settled_);
  ::sync_file_range(fd_.get(), from, length,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  ::posix_fadvise(fd_.get(), from, length, POSIX_FADV_DONTNEED);
  settled_ = upto;
}

void UploadSpool::CloseItem() {
  if (!fd_.valid() || (buffered_ > 0 && !WriteBuffer())) return;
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
