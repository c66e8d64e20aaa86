/*
 * Runs the web server process from start to stop. Run blocks the stop signals before any thread
 * exists. Start then loads TLS and libsodium, builds the controller, the session store, the
 * dispatcher and the REST routes, and starts the sweeper, the control socket and the optional
 * daily backup thread. Listen opens the port, with Route and RouteUpload as handlers. The signal
 * thread, the console and the constructor-less paths all end in RequestStop, which wakes every
 * wait on stop_cv_; Run then calls Stop, which tears down in a fixed order. Console, control
 * socket and daily loop all back up through RunBackup, one at a time.
 */
#include "web/server_process.h"

#include <malloc.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "http/static_files.h"
#include "http/util.h"
#include "data/connection.h"
#include "web/app_routes.h"
#include "web/request_guard.h"
#include "web/escape.h"
#include "web/port_ini.h"
#include "web/rest.h"
#include "web/upload.h"

namespace web {
namespace bhttp = http::bhttp;
namespace fs = std::filesystem;

namespace {

// Where to point a browser: this machine's name and its IPv4 addresses.
std::string BrowserAddresses(unsigned short port, bool secure) {
  const char* scheme = secure ? "https" : "http";
  std::vector<std::string> hosts;
  char name[256] = {};
  // One byte less than the buffer is passed, so the zeroed last byte stays a terminator even if
  // the name is cut short; an empty name is skipped.
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) hosts.push_back(name);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // Only interfaces that have an IPv4 address and are not loopback are listed.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      hosts.push_back(text);
    }
    freeifaddrs(list);
  }
  std::string out = "Open ";
  for (std::size_t i = 0; i < hosts.size(); ++i)
    out += fmt::format("{}{}://{}:{}/", i == 0 ? "" : " or ", scheme, hosts[i], port);
  // The space before "in" is left out when no host was found, so the text reads "Open in a browser
  // (...)".
  out += fmt::format("{}in a browser ({}://localhost:{}/ on this machine)", hosts.empty() ? "" : " ", scheme, port);
  return out;
}

// The host of a Host header without its port: a name, an IPv4 address or a
// bracketed IPv6 one; nothing for anything else, which must not reach a
// Location header.
std::optional<std::string> HostName(std::string_view host) {
  std::string_view name = host;
  // A bracketed IPv6 host keeps its brackets: "[::1]:8443" gives name "[::1]" and leaves ":8443"
  // in host; a missing closing bracket is refused.
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    name = host.substr(0, end + 1);
    host.remove_prefix(end + 1);
  } else {
    // Otherwise the name runs to the first colon: "example.org:80" gives "example.org" and leaves
    // ":80".
    name = host.substr(0, host.find(':'));
    host.remove_prefix(name.size());
  }
  // Whatever follows the name must be nothing or a colon followed only by digits, so
  // "example.org:80x" or "a b" is refused.
  if (!host.empty() && (host[0] != ':' || host.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return std::nullopt;
  const bool bracketed = name.starts_with('[');
  // The brackets are stripped only for checking; "[]" leaves an empty inner part, which is refused
  // below, as is an empty Host header.
  const std::string_view inner = bracketed ? name.substr(1, name.size() - 2) : name;
  // Inside brackets only hex digits, colons and dots pass; a plain name allows ASCII letters,
  // digits, dots and hyphens.
  const char* allowed = bracketed ? "0123456789abcdefABCDEF:." : nullptr;
  if (inner.empty()) return std::nullopt;
  for (char c : inner) {
    const bool ok = allowed ? std::strchr(allowed, c) != nullptr
                            : (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    if (!ok) return std::nullopt;
  }
  return std::string(name);
}

// 308 keeps the method and body; the same host, the HTTPS port, the same target.
http::StringResponse RedirectToHttps(const http::Request& request, unsigned short tls_port) {
  const auto host = HostName(request[bhttp::field::host]);
  if (!host) return http::PlainText(request, bhttp::status::bad_request, "Bad request: no usable Host header");
  const std::string_view target = request.target();
  std::string location = "https://" + *host + (tls_port == 443 ? "" : ":" + std::to_string(tls_port));
  // A target that does not start with a slash, such as an absolute-form URL or "*", is replaced by
  // "/" so that nothing from it reaches the Location header.
  location += target.starts_with('/') ? std::string(target) : "/";
  auto response = http::PlainText(request, bhttp::status::permanent_redirect, "This server answers over HTTPS: " +
                                                                                  location);
  response.set(bhttp::field::location, location);
  // The body stays unread.
  response.keep_alive(false);
  return response;
}

// A missing or unreadable port.ini gives nothing, and Listen keeps the port it had; the whole file
// is read and handed to PortFromIni.
std::optional<unsigned short> PortFromIniFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return PortFromIni(text.str());
}

// Signals go to one thread that turns them into an orderly stop; a broken
// pipe or a file over its size limit is answered as an error instead.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask is set on the calling thread, and threads created later inherit it, so SIGINT and
  // SIGTERM stay pending for the sigwait in Run; this is why Run calls it before Start creates any
  // thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return signals;
}

}  // namespace

// program_dir_ and logs_ are built from options_, which works because options_ is declared before
// them; the logs live next to the executable and take its name without extension.
ServerProcess::ServerProcess(ServerOptions options)
    : options_(std::move(options)),
      program_dir_(options_.program_path.parent_path()),
      logs_(program_dir_, options_.program_path.stem().string()) {}

// When Stop has not run, the sweeper is still joinable; RequestStop wakes it and the daily backup
// loop, both waiting on stop_cv_, before they are joined.
ServerProcess::~ServerProcess() {
  if (sweeper_.joinable()) {
    RequestStop();
    sweeper_.join();
  }
  if (daily_backup_.joinable()) daily_backup_.join();
}

// std::endl flushes, so each line shows at once, even when output goes to a pipe.
void ServerProcess::Console(const std::string& line) { std::cout << line << std::endl; }

// The controller (which opens the database), the sessions and the routes.
// A certificate that cannot serve ends the start: quietly falling back to
// plain HTTP would send passwords in clear.
bool ServerProcess::LoadTls() {
  // Neither a certificate nor a key set means plain HTTP and counts as success.
  if (options_.tls_cert.empty() && options_.tls_key.empty()) return true;
  try {
    // MakeTlsContext reports an unusable certificate or key by throwing; Start then returns false.
    tls_ = http::MakeTlsContext(options_.tls_cert, options_.tls_key);
    return true;
  } catch (const std::exception& e) {
    logs_.Error(e.what());
    Console(fmt::format("HTTPS cannot start: {}", e.what()));
    return false;
  }
}

bool ServerProcess::Start() {
  if (!LoadTls()) return false;
  // libsodium must be ready before NewToken draws random bytes for session ids.
  if (sodium_init() < 0) {
    logs_.Error("libsodium could not be initialised");
    return false;
  }
  // Both registered factories must exist; the controller factory is called on the next line.
  if (!ServerControllerClass() || !MainFormClass()) {
    logs_.Error("no server controller or start page registered");
    return false;
  }
  controller_ = ServerControllerClass()();
  const std::string title = controller_->DisplayName.empty() ? controller_->AppName : controller_->DisplayName;
  Console(title);
  try {
    controller_->IWServerControllerBaseCreate();
  } catch (const std::exception& e) {
    // Start goes on; every data access retries the open.
    Console(title + ": Error: " + e.what());
  }
  logs_.SetSessionEvents(controller_->LogSessionEvents);

  SessionLimits limits;
  limits.max_sessions = options_.max_sessions;
  limits.max_per_address = options_.max_sessions_per_address;
  // A time-out given in the options wins over the controller's SessionTimeout, which is taken as
  // minutes.
  limits.timeout = options_.session_timeout.value_or(std::chrono::minutes(controller_->SessionTimeout));
  limits.unconfirmed_timeout = options_.unconfirmed_timeout;
  SessionStore::Hooks hooks;
  hooks.ended = [this](const Session& session) { logs_.SessionEnded(session); };
  // The store calls this once until a session ends again, so a flood of refused visitors prints
  // one line.
  hooks.limit_reached = [this](std::size_t live, std::size_t from_address, const std::string& address) {
    Console(fmt::format("Too many sessions ({} live, {} from {}): new visitors are asked to come back later", live,
                        from_address, address));
  };
  store_ = std::make_unique<SessionStore>(limits, std::move(hooks));
  Dispatcher::Settings settings;
  // The session cookie is named after the application; Route and RouteUpload read the id back
  // under the same name.
  settings.cookie_name = controller_->AppName;
  settings.start_page = MainFormClass();
  settings.new_session = [this](Session& session) { controller_->IWServerControllerBaseNewSession(session); };
  settings.before_request = [this](Session& session) { controller_->BeforeSessionRequest(session); };
  dispatcher_ = std::make_unique<Dispatcher>(*store_, logs_, std::move(settings));
  rest_ = std::make_unique<RestRoutes>(*store_, controller_->AppName, stopping_);

  // Started only after store_ exists, as the loop sweeps it.
  sweeper_ = std::thread([this] { SweeperLoop(); });
  StartControlSocket();
  if (!options_.backup_folder.empty()) {
    const long at = static_cast<long>(options_.backup_time.count());
    // backup_time counts seconds after midnight: 7200 prints "02:00", 45000 prints "12:30".
    Console(fmt::format("Daily backup at {:02}:{:02} into {}, keeping {}", at / 3600, at / 60 % 60,
                        options_.backup_folder.string(),
                        options_.backup_keep > 0 ? fmt::format("the newest {}", options_.backup_keep) : "all"));
    daily_backup_ = std::thread([this] { DailyBackupLoop(); });
  }
  if (RestServerRegistered()) {
    // Uploads cut off by a crash left their temporary files behind.
    const std::size_t removed = RemoveStaleUploads(RestSpoolFolder());
    if (removed > 0)
      Console(fmt::format("Removed {} unfinished upload file(s) from {}", removed, RestSpoolFolder().string()));
  }
  return true;
}

void ServerProcess::Listen() {
  unsigned short port = static_cast<unsigned short>(controller_->Port);
  // Later sources win: the controller's Port, then port.ini next to the executable, then the port
  // option.
  if (auto ini = PortFromIniFile(program_dir_ / "port.ini")) port = *ini;
  if (options_.port) port = *options_.port;
  // Route gets whole requests; RouteUpload is asked on the headers alone whether a body should be
  // streamed.
  server_ = std::make_unique<http::Server>(
      [this](http::Request& request, const http::Peer& peer) { return Route(request, peer); }, options_.limits,
      [this](const http::Request& header, const http::Peer&) { return RouteUpload(header); });
  if (tls_) server_->UseTls(tls_);
  try {
    // Listens on every IPv4 interface.
    server_->Listen("0.0.0.0", port);
    Console(fmt::format("{} server listening on port {}", tls_ ? "HTTPS" : "HTTP", server_->port()));
    Console(BrowserAddresses(server_->port(), tls_ != nullptr));
    // The redirect port is only opened when the main port serves HTTPS.
    if (tls_) ListenRedirect(server_->port());
  } catch (const std::exception& e) {
    logs_.Error(fmt::format("Could not open HTTP port {}: {}", port, e.what()));
    Console(fmt::format("HTTP server failed to open port {}. See the error log {}", port,
                        logs_.ErrorLogPath().string()));
  }
  server_->Start(options_.threads);
}

// Only redirects: a page served here would set a cookie without Secure.
void ServerProcess::ListenRedirect(unsigned short tls_port) {
  // No redirect port in the options means plain HTTP visitors get nothing here.
  if (!options_.http_redirect_port) return;
  const unsigned short port = *options_.http_redirect_port;
  redirect_ = std::make_unique<http::Server>(
      [tls_port](http::Request& request, const http::Peer&) -> http::Response {
        return RedirectToHttps(request, tls_port);
      },
      options_.limits);
  try {
    redirect_->Listen("0.0.0.0", port);
    Console(fmt::format("HTTP port {} redirects to https://...:{}/", redirect_->port(), tls_port));
    // Redirects are cheap, so one thread serves them.
    redirect_->Start(1);
  } catch (const std::exception& e) {
    logs_.Error(fmt::format("Could not open HTTP redirect port {}: {}", port, e.what()));
    Console(fmt::format("HTTP redirect port {} failed to open. See the error log {}", port,
                        logs_.ErrorLogPath().string()));
    // Dropped on failure, so Stop finds no redirect server to stop.
    redirect_.reset();
  }
}

void ServerProcess::StartConsole() {
  if (!options_.console) return;
  // The thread is detached: at end of input getline fails and the thread ends without asking for a
  // stop.
  std::thread([this] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit" || line == "exit") {
        RequestStop();
        return;
      }
      if (line == "backup" || line.starts_with("backup ")) {
        // "backup" alone or "backup " uses the configured folder; "backup /srv/b" uses "/srv/b".
        const std::string folder = line.size() > 7 ? line.substr(7) : options_.backup_folder.string();
        if (folder.empty())
          Console("backup: no folder given and none set ([BACKUP] Folder= in port.ini or --backup-folder)");
        else
          RunBackup(folder, folder == options_.backup_folder.string() ? options_.backup_keep : 0);
        continue;
      }
      if (!line.empty()) Console("Commands: backup [FOLDER], quit");
    }
  }).detach();
}

// Sessions first, so that every page is gone before the database closes;
// the controller goes last, once no request can be running.
void ServerProcess::Stop() {
  Console("Stopping");
  // Set first, so that from now on Route and RouteUpload answer 503 and RunBackup refuses.
  stopping_ = true;
  store_->EndAll();
  // Run has already requested the stop, so the sweeper loop is leaving and the join returns.
  sweeper_.join();
  if (redirect_) redirect_->Stop();
  if (daily_backup_.joinable()) daily_backup_.join();
  // The control socket goes before the main server, so no backup request arrives while it stops.
  control_.reset();
  server_->Stop();
  store_->EndAll();  // any a request made while the first round ran
  std::lock_guard no_backup(backup_mutex_);  // one the console started finishes first
  controller_.reset();
  Console("Stopped");
}

int ServerProcess::Run() {
  // Must come before Start, which creates the first threads.
  const sigset_t signals = BlockStopSignals();
  if (!Start()) return 1;
  Listen();
  // Detached; it waits for SIGINT or SIGTERM and turns the first one into a stop request.
  std::thread([this, signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    RequestStop();
  }).detach();
  StartConsole();
  {
    std::unique_lock lock(stop_mutex_);
    // The predicate covers a stop requested before the wait began and spurious wake-ups.
    stop_cv_.wait(lock, [this] { return stop_requested_; });
  }
  Stop();
  return 0;
}

void ServerProcess::RequestStop() {
  // Setting the flag under the mutex means no waiter can check it and then miss the notify; all of
  // Run, the sweeper and the daily backup wake.
  std::lock_guard lock(stop_mutex_);
  stop_requested_ = true;
  stop_cv_.notify_all();
}

void ServerProcess::SweeperLoop() {
  // Below normal priority, as sweeping is never urgent.
  nice(5);
  // The mutex is only held while waiting; wait_for returns on time-out or on a stop.
  std::unique_lock lock(stop_mutex_);
  while (!stop_requested_) {
    stop_cv_.wait_for(lock, options_.sweep_interval, [this] { return stop_requested_; });
    if (stop_requested_) break;
    // Unlocked while sweeping, so that RequestStop is never held up by a sweep.
    lock.unlock();
    // Freed pages and replies stay with the allocator's per-thread pools;
    // hand what is free back, so that memory follows the live sessions.
    malloc_trim(0);
    store_->Sweep(SessionStore::Clock::now());
    lock.lock();
  }
}

void ServerProcess::StartControlSocket() {
  try {
    // Looking up the connection may throw; any error lands in the catch below.
    const auto& params = data::FindConnection("SQLite").Params;
    const auto database = params.find("Database");
    // A connection without a Database parameter gets no control socket.
    if (database == params.end()) return;
    control_ = std::make_unique<ControlSocket>(
        ControlSocketPath(database->second),
        [this](const std::string& request, const ControlSocket::Say&, std::string& answer) {
          return ControlRequest(request, answer);
        });
  } catch (const std::exception& e) {
    // The server serves without it; "norvaly backup" then finds the database locked and says so.
    Console(std::string("No control socket: ") + e.what());
  }
}

// "ping", or "backup FOLDER" (an absolute path, from the command's own folder).
bool ServerProcess::ControlRequest(const std::string& request, std::string& answer) {
  if (request == "ping") {
    answer = "pong";
    return true;
  }
  if (request.starts_with("backup ")) {
    int keep = 0;
    // "backup keep=3 /srv/b" gives keep 3 and folder "/srv/b"; "backup /srv/b" keeps 0.
    std::string folder = request.substr(7);
    if (folder.starts_with("keep=")) {
      const auto blank = folder.find(' ');
      // atoi reads only the leading digits and gives 0 for none, so the rest of the text after the
      // number does not matter.
      keep = std::atoi(folder.substr(5, blank).c_str());
      // "keep=3" with no folder leaves it empty, and the request falls through to the unknown
      // answer.
      folder = blank == std::string::npos ? "" : folder.substr(blank + 1);
    }
    if (!folder.empty()) {
      const BackupResult result = RunBackup(folder, keep);
      answer = result.summary;
      return result.ok;
    }
  }
  answer = "unknown request; known: ping, backup [keep=N] FOLDER";
  return false;
}

BackupResult ServerProcess::RunBackup(const fs::path& dest, int keep) {
  // try_to_lock refuses a second backup instead of queueing it behind the first.
  std::unique_lock guard(backup_mutex_, std::try_to_lock);
  BackupResult result;
  if (!guard.owns_lock()) {
    result.summary = "Backup to " + dest.string() + " refused: another backup is running";
  } else if (stopping_) {
    result.summary = "Backup to " + dest.string() + " refused: the server is stopping";
  } else {
    BackupSource source;
    source.connection = &data::FindConnection("SQLite");
    source.database = source.connection->Params.at("Database");
    // Uploaded files come from the REST spool folder when a REST server is registered, else from
    // "wwwroot/files" relative to the working directory.
    source.files = RestServerRegistered() ? RestSpoolFolder() : fs::path("wwwroot/files");
    result = MakeBackup(source, dest, keep);
  }
  // Every outcome, refusals included, is logged and printed.
  logs_.Backup(result.summary);
  Console(result.summary);
  return result;
}

// Once a day at the set local time; a day whose time passed while the
// server was down is not made up for.
void ServerProcess::DailyBackupLoop() {
  std::unique_lock lock(stop_mutex_);
  while (!stop_requested_) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const long seconds = static_cast<long>(options_.backup_time.count());
    // Today's date with the configured time of day; mktime turns it into a time and normalises the
    // fields.
    tm.tm_hour = static_cast<int>(seconds / 3600);
    tm.tm_min = static_cast<int>(seconds / 60 % 60);
    tm.tm_sec = static_cast<int>(seconds % 60);
    std::time_t next = std::mktime(&tm);
    // At 03:00 with a 02:00 backup time, today's slot has passed, so the next is tomorrow at
    // 02:00.
    if (next <= now) {
      ++tm.tm_mday;
      // -1 lets mktime work out daylight saving for the new day instead of keeping today's.
      tm.tm_isdst = -1;
      next = std::mktime(&tm);
    }
    const auto at = std::chrono::system_clock::from_time_t(next);
    // wait_until returns the predicate, so true means a stop was requested.
    if (stop_cv_.wait_until(lock, at, [this] { return stop_requested_; })) break;
    // The backup runs without stop_mutex_, so a stop request is not blocked by it.
    lock.unlock();
    RunBackup(options_.backup_folder, options_.backup_keep);
    lock.lock();
  }
}

http::Response ServerProcess::Route(http::Request& request, const http::Peer& peer) {
  if (stopping_) return http::PlainText(request, bhttp::status::service_unavailable, "Server is stopping");
  auto [raw_path, query] = http::SplitTarget(request.target());
  // Routing compares the decoded path, so "/%24/event" reaches the same handler as "/$/event".
  const std::string path = http::UrlDecode(raw_path, false);
  if (path == "/") return dispatcher_->StartPage(request, peer);
  if (path == "/$/event") return dispatcher_->Event(request, peer);
  if (path == "/$/submit") return dispatcher_->Submit(request, peer);
  if (path == "/$/expired") return dispatcher_->Expired(request);
  if (path == "/$/confirm") return dispatcher_->Confirm(request);
  if (RestRoutes::Handles(path)) return rest_->Handle(request);
  std::string_view rest;
  if (const AppRoute* route = FindAppRoute(path, rest)) {
    // App routes answer only GET and HEAD; any other method gets 405 with an Allow header.
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
      auto r = http::PlainText(request, bhttp::status::method_not_allowed, "Method not allowed");
      r.set(bhttp::field::allow, "GET, HEAD");
      return r;
    }
    // The session is null when the request has no cookie or its id is not live; the route must
    // handle that.
    std::shared_ptr<Session> session = store_->Find(SessionIdOf(request, controller_->AppName));
    return (*route)(request, rest, session.get());
  }
  // Any other "/$" path is refused rather than looked up as a file.
  if (path.rfind("/$", 0) == 0) return http::PlainText(request, bhttp::status::not_found, "Not found");
  return ServeStatic(request, path);
}

// The application's own streamed routes first, then uploads to a page's control.
std::optional<http::UploadDecision> ServerProcess::RouteUpload(const http::Request& header) {
  const std::string path = http::UrlDecode(http::SplitTarget(header.target()).first, false);
  // Only a POST can match an app upload route; everything else goes to the REST routes.
  const AppUploadRoute* route = header.method() == bhttp::verb::post ? FindAppUploadRoute(path) : nullptr;
  if (!route) return rest_->RouteUpload(header);
  // Such a decision carries only a ready response and no target for the body.
  const auto answer = [](http::Response response) { return http::UploadDecision{std::move(response), nullptr}; };
  if (stopping_) return answer(http::PlainText(header, bhttp::status::service_unavailable, "Server is stopping"));
  if (CrossSite(header)) return answer(http::PlainText(header, bhttp::status::forbidden, "Cross-site request refused"));
  return (*route)(header, store_->Find(SessionIdOf(header, controller_->AppName)));
}

http::Response ServerProcess::ServeStatic(const http::Request& request, const std::string& path) {
  const fs::path root = program_dir_ / "wwwroot";
  // Decided on what the path resolves to, never on its text: "/./DB",
  // "//DB" and links all land here.
  const auto relative = http::RelativeUnder(root, path);
  // A path that resolves to nothing under the root, or to the root itself, skips these checks.
  if (relative && !relative->empty()) {
    // The first segment "db" in any case is hidden, so "/DB/data.sqlite" and "/Db" both get 404.
    bool hidden = ToLowerAscii(relative->begin()->string()) == "db";
    // Any segment starting with a dot hides the whole path, as in "/css/.git/config".
    for (const auto& segment : *relative) hidden = hidden || segment.string().starts_with(".");
    if (hidden) return http::PlainText(request, bhttp::status::not_found, "Not found");
  }
  http::Response response = http::ServeFile(root, request, path);
  // Started from its own folder, the upload folder lies under the root too.
  if (relative && !relative->empty() && relative->begin()->string() == "files")
    http::GuardUntrustedFile(response, relative->filename().string());
  return response;
}

// force_ui is ignored; the process runs until stopped and its exit code is returned.
int TIWStart::Execute(bool /*force_ui*/, ServerOptions options) {
  ServerProcess process(std::move(options));
  return process.Run();
}

}  // namespace web
