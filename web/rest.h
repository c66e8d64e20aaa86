// REST events of controls, reached at "/$iwbs/<name>", and the files an
// upload request carries to them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>


namespace web {

class Session;
class TStringList;

// A received file: its name as the client sent it (made safe) and its
// bytes, waiting in a temporary file inside the upload folder.
class TIWFileItem {
 public:
  TIWFileItem() = default;
  ~TIWFileItem();
  TIWFileItem(const TIWFileItem&) = delete;
  TIWFileItem& operator=(const TIWFileItem&) = delete;

  std::string FileName;
  std::uint64_t Size = 0;
  // Why the bytes could not be kept ("No space left on device"); empty when whole.
  std::string Failure;
  bool CreateFailed = false;
  std::filesystem::path TempPath;

  // Puts the bytes at path, replacing a file of that name whole and at
  // once. Throws "Cannot create file "<path>". <reason>" when it cannot.
  void SaveToFile(const std::filesystem::path& path);
};

struct TIWRestRequest {
  std::vector<TIWFileItem*> Files;
};

class TIWRestReply {
 public:
  void WriteString(const std::string& text) { body += text; }
  std::string content_type = "text/html; charset=UTF-8";
  std::string body;
};

using TIWBSRestEvent =
    std::function<void(Session* aApplication, TIWRestRequest& aRequest, TIWRestReply& aReply, const TStringList& aParams)>;

struct TIWBSCustomRestEvent {
  std::string EventName;
  bool ParseFileUpload = false;
  TIWBSRestEvent OnRestEvent;
};

// Once per process: "/$iwbs/" goes to the REST dispatcher, which spools
// uploaded bodies in spool_folder (the folder they are saved to, so that
// saving is a rename), and bodies of the given type are taken as uploads.
void RegisterRestServer(const std::filesystem::path& spool_folder);
void RegisterUploadContentType(const std::string& media_type);
bool RestServerRegistered();
std::filesystem::path RestSpoolFolder();
bool IsUploadContentType(const std::string& media_type);

}  // namespace web
