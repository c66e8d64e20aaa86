// The logs beside the program: "<stem>_session.log", a line per session
// created or ended, "<stem>.log", a line per error that stopped a start,
// and "<stem>_backup.log", a line per backup.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "web/session.h"

namespace web {

class ServerLogs {
 public:
  ServerLogs(const std::filesystem::path& program_dir, const std::string& program_stem);

  // Session records are written only when this is on.
  void SetSessionEvents(bool on) { session_events_ = on; }

  void SessionCreated(const Session& session, std::string_view user_agent);
  void SessionEnded(const Session& session);
  void Error(const std::string& message);
  // "<stem>_backup.log": a line per backup, made or failed.
  void Backup(const std::string& message);
  const std::filesystem::path& ErrorLogPath() const { return error_path_; }

 private:
  void SessionLine(std::string_view kind, const Session& session, const std::string& extra);

  std::filesystem::path session_path_, error_path_, backup_path_;
  bool session_events_ = false;
  std::mutex mutex_;
  std::ofstream session_log_;
};

}  // namespace web
