/*
 * Keeps the process-wide REST registry under one mutex: whether a REST server is registered, its
 * spool folder, and the accepted upload media types. It also moves received upload files into
 * place. A TIWFileItem owns its temporary file: the destructor deletes it unless SaveToFile has
 * already renamed it away.
 */
#include "web/rest.h"

#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace web {
namespace {

std::mutex registry_mutex;
bool rest_server_registered = false;
std::filesystem::path spool;
std::vector<std::string> upload_types;

// A renamed file is only durable once its folder entry is on disk too.
void SyncFolder(const std::filesystem::path& folder) {
  // An empty parent path means the current folder; if the folder cannot be opened, the sync is
  // skipped.
  util::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

TIWFileItem::~TIWFileItem() {
  if (!TempPath.empty()) ::unlink(TempPath.c_str());
}

void TIWFileItem::SaveToFile(const std::filesystem::path& path) {
  // The checks run in order: creation failed, write failed, no temporary file, then the rename,
  // which on POSIX replaces an existing target in one step.
  if (CreateFailed)
    throw std::runtime_error(fmt::format("Cannot create file \"{}\". {}", path.string(), Failure));
  if (!Failure.empty())
    throw std::runtime_error(fmt::format("Cannot write file \"{}\". {}", path.string(), Failure));
  if (TempPath.empty()) throw std::runtime_error(fmt::format("Cannot create file \"{}\".", path.string()));
  if (::rename(TempPath.c_str(), path.c_str()) != 0)
    throw std::runtime_error(fmt::format("Cannot create file \"{}\". {}", path.string(), std::strerror(errno)));
  // Cleared so that the destructor does not unlink the saved file.
  TempPath.clear();
  SyncFolder(path.parent_path());
}

void RegisterRestServer(const std::filesystem::path& spool_folder) {
  std::lock_guard guard(registry_mutex);
  // Only the first call records the spool folder; later calls change nothing.
  if (rest_server_registered) return;
  rest_server_registered = true;
  spool = spool_folder;
}

std::filesystem::path RestSpoolFolder() {
  std::lock_guard guard(registry_mutex);
  return spool;
}

void RegisterUploadContentType(const std::string& media_type) {
  std::lock_guard guard(registry_mutex);
  // Types are compared as exact strings, so each type is stored once and matched case-sensitively.
  for (const auto& t : upload_types)
    if (t == media_type) return;
  upload_types.push_back(media_type);
}

bool RestServerRegistered() {
  std::lock_guard guard(registry_mutex);
  return rest_server_registered;
}

bool IsUploadContentType(const std::string& media_type) {
  std::lock_guard guard(registry_mutex);
  for (const auto& t : upload_types)
    if (t == media_type) return true;
  return false;
}

}  // namespace web
