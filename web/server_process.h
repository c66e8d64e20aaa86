// The server process from start to stop: creates the controller (which
// opens the database), the session store and its sweeper, the listener and
// the console; routes each request; and stops in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/server.h"
#include "web/backup.h"
#include "web/control_socket.h"
#include "web/dispatch.h"
#include "web/logs.h"
#include "web/rest_routes.h"
#include "web/server_controller.h"
#include "web/session_store.h"

namespace web {

struct ServerOptions {
  std::optional<unsigned short> port;         // overrides the controller and port.ini
  std::optional<std::chrono::milliseconds> session_timeout;
  std::chrono::milliseconds sweep_interval{60000};
  int threads = 8;
  http::Limits limits;                        // request sizes and time-outs
  std::filesystem::path program_path;         // the executable; its folder holds wwwroot
  bool console = true;                        // read commands from standard input
  // Live sessions at most, and at most from one client address; past them a
  // new visitor is asked to come back later (503).
  std::size_t max_sessions = 4096;
  std::size_t max_sessions_per_address = 256;
  // A session whose page never loaded in a browser ends after this.
  std::chrono::milliseconds unconfirmed_timeout{std::chrono::minutes(3)};
  // Both set: the port serves HTTPS only; a redirect port, if given, sends
  // plain HTTP visitors there.
  std::string tls_cert, tls_key;
  std::optional<unsigned short> http_redirect_port;
  // Daily backups into this folder (none when empty) at this local time,
  // keeping the newest backup_keep there (0: all).
  std::filesystem::path backup_folder;
  std::chrono::seconds backup_time{2 * 3600};
  int backup_keep = 7;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options);
  ~ServerProcess();

  // Serves until a stop is asked for, then stops in order. The exit code.
  int Run();
  void RequestStop();

 private:
  bool Start();
  bool LoadTls();
  void Listen();
  void ListenRedirect(unsigned short tls_port);
  void StartConsole();
  void Stop();
  http::Response Route(http::Request& request, const http::Peer& peer);
  http::Response ServeStatic(const http::Request& request, const std::string& path);
  std::optional<http::UploadDecision> RouteUpload(const http::Request& header);
  void SweeperLoop();
  void Console(const std::string& line);
  void StartControlSocket();
  bool ControlRequest(const std::string& request, std::string& answer);
  BackupResult RunBackup(const std::filesystem::path& dest, int keep);
  void DailyBackupLoop();

  ServerOptions options_;
  std::filesystem::path program_dir_;
  ServerLogs logs_;
  std::unique_ptr<TIWServerControllerBase> controller_;
  std::unique_ptr<SessionStore> store_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<RestRoutes> rest_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<http::Server> redirect_;  // plain HTTP to HTTPS, when asked for

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::atomic<bool> stopping_{false};
  std::thread sweeper_;
  std::thread daily_backup_;
  // One backup at a time; Stop takes it so that none outlives the connection.
  std::mutex backup_mutex_;
  std::unique_ptr<ControlSocket> control_;
};

// Starts the web layer in standalone mode with its console surface.
class TIWStart {
 public:
  static int Execute(bool force_ui, ServerOptions options);
};

}  // namespace web
