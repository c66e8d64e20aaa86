// Backups of the database and the upload folder into dated folders, their
// check, rotation, and putting one back.
//
// DEST/norvaly-YYYYMMDD-HHMMSS/ holds the database copy, files/ and
// manifest.json. While it is written it is DEST/.partial-norvaly-..., which
// nothing takes for a finished backup. A file unchanged since the previous
// backup in DEST is a hard link to that backup's copy, so every dated folder
// is whole and any of them may be deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace data {
class TFDConnection;
}

namespace web {

inline constexpr const char kBackupPrefix[] = "norvaly-";
inline constexpr const char kPartialPrefix[] = ".partial-";
inline constexpr const char kManifestName[] = "manifest.json";

struct BackupSource {
  // The shared connection while the server runs; else the file is opened itself.
  data::TFDConnection* connection = nullptr;
  std::filesystem::path database;  // the file (its name is the copy's)
  std::filesystem::path files;     // the upload folder
};

struct BackupResult {
  bool ok = false;
  std::filesystem::path folder;  // the finished backup when ok
  std::string summary;           // one line: what was copied, the check's result
};

// Makes and checks one backup under `dest_root`, then keeps the newest
// `keep` finished ones there (0: keeps all). Never throws.
BackupResult MakeBackup(const BackupSource& source, const std::filesystem::path& dest_root, int keep = 0);

// Finished backups under root, oldest first.
std::vector<std::filesystem::path> FinishedBackups(const std::filesystem::path& root);
// Removes all but the newest `keep`; returns how many went.
std::size_t RotateBackups(const std::filesystem::path& root, int keep);

// What is wrong with a backup folder (manifest, integrity check, files and
// sizes); empty when it is sound.
std::vector<std::string> VerifyBackup(const std::filesystem::path& folder);

struct RestoreOptions {
  std::filesystem::path source;    // a backup folder, or a folder of them (the newest is taken)
  std::filesystem::path database;  // the live database file
  std::filesystem::path files;     // the live upload folder
  bool force = false;              // overwrite a database changed after the backup
  // Whether a server answers on the control socket.
  std::function<bool()> server_running;
};
// Puts a backup back; prints what it did or why not. The exit status.
int RestoreBackup(const RestoreOptions& options, const std::function<void(const std::string&)>& say);

// When a backup's database copy was completed, nanoseconds since the epoch.
std::optional<std::int64_t> BackupFinishedNs(const std::filesystem::path& folder);

}  // namespace web
