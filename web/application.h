// The web layer's process: the server controller, the sessions, the
// listener, the expiry sweeper, the logs, the console and the stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/server.h"
#include "web/form.h"
#include "web/rest.h"
#include "web/session.h"

namespace web {

class TIWServerControllerBase {
 public:
  virtual ~TIWServerControllerBase() = default;

  std::string AppName = "IWApp";
  std::string Description;
  std::string DisplayName;
  int Port = 8888;
  int SessionTimeout = 10;  // minutes
  bool AllowMultipleSessionsPerUser = false;
  bool LogSessionEvents = false;
  bool ShowLoadingAnimation = true;
  std::string DocType = "<!DOCTYPE html>";

  // OnCreate: runs once, after the controller is fully built.
  virtual void IWServerControllerBaseCreate() {}
  // OnNewSession: runs once per session, before any of its pages exists.
  virtual void IWServerControllerBaseNewSession(Session& /*session*/) {}
};

using TIWServerControllerClass = std::unique_ptr<TIWServerControllerBase> (*)();

// Registrations made before the entry runs.
void SetServerControllerClass(TIWServerControllerClass controller_class);
void SetMainFormClass(TIWAppFormClass form_class);

struct Options {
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

// "[PORTS] Port=" of a port.ini text, if it holds a valid port.
std::optional<unsigned short> PortFromIni(const std::string& text);

class Application {
 public:
  explicit Application(Options options);
  ~Application();

  // Creates the controller, starts sweeper and listener, serves until a
  // stop is asked for, then stops in order. Returns the exit code.
  int Run();
  void RequestStop();

  http::Response Handle(http::Request& request, const http::Peer& peer);

 private:
  using Clock = Session::Clock;

  http::Response ServeStatic(const http::Request& request, const std::string& path);
  http::Response HandleStart(http::Request& request, const http::Peer& peer);
  http::Response HandleEvent(http::Request& request, const http::Peer& peer);
  http::Response HandleRest(const http::Request& request);
  std::optional<http::UploadDecision> RouteUpload(const http::Request& header, const http::Peer& peer);
  // Runs the REST event named by rest in the session, under its lock.
  http::Response RunRestEvent(const http::Request& request, const std::shared_ptr<Session>& session,
                              const std::string& rest, TIWRestRequest& files);
  std::shared_ptr<Session> SessionOf(const http::Request& request);
  http::StringResponse PageResponse(const http::Request& request, http::bhttp::status status,
                              std::string html);
  std::string ExpiredPage() const;
  std::string ErrorPage(const std::string& message) const;

  std::shared_ptr<Session> FindSession(const std::string& id);
  // Nothing when a limit on live sessions is reached.
  std::shared_ptr<Session> NewSession(const http::Request& request, const http::Peer& peer);
  http::StringResponse TooManySessions(const http::Request& request);
  // Gives the session a fresh id when its request asked for one; the cookie
  // to set, or nothing.
  std::optional<std::string> RenewIdIfAsked(Session& session);
  std::string SessionCookie(const std::string& id) const;
  http::Response HandleConfirm(const http::Request& request);
  http::Response HandleExpired(const http::Request& request);
  bool WasExpired(const std::string& id);
  void EndSession(const std::shared_ptr<Session>& session);
  void EndAllSessions();
  void Sweep();
  void SweeperLoop();

  void LogSession(const std::string& kind, const Session& session, const std::string& extra);
  void LogError(const std::string& message);
  void Console(const std::string& line);
  std::string CookieName() const;
  std::chrono::milliseconds SessionTimeout() const;

  Options options_;
  std::filesystem::path program_dir_;
  std::string program_stem_;
  std::unique_ptr<TIWServerControllerBase> controller_;
  std::unique_ptr<http::Server> server_;

  std::mutex sessions_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::unordered_map<std::string, Clock::time_point> expired_;
  std::unordered_map<std::string, std::size_t> sessions_per_address_;
  bool limit_reported_ = false;  // one console line until sessions drop again

  std::mutex log_mutex_;
  std::ofstream session_log_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::atomic<bool> stopping_{false};
  std::thread sweeper_;
};

// Starts the web layer in standalone mode with its console surface.
class TIWStart {
 public:
  static int Execute(bool force_ui, Options options);
};

}  // namespace web
