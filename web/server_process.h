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
  void Listen();
  void StartConsole();
  void Stop();
  http::Response Route(http::Request& request, const http::Peer& peer);
  http::Response ServeStatic(const http::Request& request, const std::string& path);
  std::optional<http::UploadDecision> RouteUpload(const http::Request& header);
  void SweeperLoop();
  void Console(const std::string& line);

  ServerOptions options_;
  std::filesystem::path program_dir_;
  ServerLogs logs_;
  std::unique_ptr<TIWServerControllerBase> controller_;
  std::unique_ptr<SessionStore> store_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<RestRoutes> rest_;
  std::unique_ptr<http::Server> server_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::atomic<bool> stopping_{false};
  std::thread sweeper_;
};

// Starts the web layer in standalone mode with its console surface.
class TIWStart {
 public:
  static int Execute(bool force_ui, ServerOptions options);
};

}  // namespace web
