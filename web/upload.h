// The body of an upload request, spooled to a temporary file in the upload
// folder while it arrives, then handed to the REST event as a file item.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/multipart.h"
#include "util/unique_fd.h"
#include "http/server.h"
#include "web/rest.h"

namespace web {

class UploadSpool : public http::UploadSink {
 public:
  using Finisher = std::function<http::Response(const http::Request& header, TIWRestRequest& request)>;

  // With a boundary the first part of a multipart body is the file;
  // without, the whole body is, named whole_name.
  UploadSpool(std::filesystem::path folder, std::optional<std::string> boundary, std::string whole_name,
             Finisher finish);
  ~UploadSpool() override;

  void Write(const char* data, std::size_t size) override;
  http::Response Finish(const http::Request& header) override;
  void Abort() noexcept override;

 private:
  void OpenItem(const std::string& name);
  void Append(const char* data, std::size_t size);
  bool WriteBuffer();
  void StartWriteback();
  void CloseItem();

  std::filesystem::path folder_;
  std::optional<http::MultipartReader> reader_;
  std::unique_ptr<TIWFileItem> item_;
  util::UniqueFd fd_;
  // Content waits here until a whole piece can be written.
  std::unique_ptr<char, void (*)(void*)> buffer_{nullptr, std::free};
  std::size_t buffered_ = 0;
  std::uint64_t started_ = 0;  // written and handed to the disk up to here
  std::uint64_t settled_ = 0;  // on disk and out of the page cache up to here
  std::string refusal_;  // what was wrong with the request itself
  Finisher finish_;
};

// Removes the temporary files of uploads that never finished (the server
// stopped under them); only names of exactly our own pattern. Returns how
// many went.
std::size_t RemoveStaleUploads(const std::filesystem::path& folder);

}  // namespace web
