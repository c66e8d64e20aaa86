/*
 * Runs the web application. Run sets up signals and libsodium, creates the server controller,
 * starts a sweeper thread and the HTTP server, then waits until a signal, a console command or the
 * destructor asks it to stop, and ends every session before stopping. Sessions live in a map by id
 * guarded by sessions_mutex_ and are counted per first address; once ended after being confirmed,
 * their ids are remembered so the browser is told they expired. Handle routes each request by its
 * decoded path, while RouteUpload decides streamed uploads earlier, from the header alone. A
 * request working on a session holds that session's lock, and the sweeper only try-locks.
 */
#include "web/application.h"

#include <malloc.h>

#include <csignal>
#include <ctime>
#include <iostream>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>
#include <sodium.h>

#include "http/static_files.h"
#include "http/util.h"
#include "web/escape.h"
#include "web/event.h"
#include "web/pieces.h"
#include "web/upload.h"
#include "http/multipart.h"

namespace web {
namespace bhttp = http::bhttp;
namespace fs = std::filesystem;

namespace {

// Set by SetServerControllerClass and SetMainFormClass before Run; Run logs an error and returns 1
// when either is missing.
TIWServerControllerClass controller_class = nullptr;
TIWAppFormClass main_form_class = nullptr;

// How long the id of an ended session is remembered, so that its browser
// is told that the session expired instead of silently starting anew.
constexpr auto kExpiredMemory = std::chrono::hours(24);
// Caps expired_. At this many ids, entries older than kExpiredMemory are dropped, and if the map
// is still full it is cleared, so it stays bounded under a flood of short confirmed sessions.
constexpr std::size_t kExpiredMemoryMax = 100000;

// Local time as year-month-day hours:minutes:seconds. With milliseconds, the epoch count modulo
// 1000 is appended, so a count ending in 123 adds ".123".
std::string Timestamp(bool milliseconds) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (milliseconds) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    out += fmt::format(".{:03}", ms % 1000);
  }
  return out;
}

// Tabs and line breaks would split a log record.
std::string LogField(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  // An empty field is written as "-" so that no column of a record is blank.
  return out.empty() ? "-" : out;
}

// A user agent is a few hundred bytes at most in a real browser; more is
// only a way to fill the log. Cut on a character boundary.
std::string_view Shortened(std::string_view text, std::size_t limit = 256) {
  if (text.size() <= limit) return text;
  // If the byte at the limit continues a multi-byte character, end steps back to that character's
  // lead byte, which is left out. With limit 256 and a three-byte character at 255 to 257, end
  // becomes 255 and bytes 0 to 254 are kept.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string BrowserName(std::string_view agent) {
  // Order matters: Edge and Opera agents also name Chrome and Safari, Chrome's names Safari, and
  // HeadlessChrome contains "Chrome/", so the more specific names are tested first.
  if (agent.find("Edg/") != std::string_view::npos) return "Edge";
  if (agent.find("OPR/") != std::string_view::npos) return "Opera";
  if (agent.find("Firefox/") != std::string_view::npos) return "Firefox";
  if (agent.find("HeadlessChrome/") != std::string_view::npos) return "HeadlessChrome";
  if (agent.find("Chrome/") != std::string_view::npos) return "Chrome";
  if (agent.find("Safari/") != std::string_view::npos) return "Safari";
  return "Unknown";
}

// Where to point a browser: this machine's name and its IPv4 addresses.
std::string BrowserAddresses(unsigned short port) {
  std::vector<std::string> hosts;
  char name[256] = {};
  // The zeroed buffer and the byte held back keep the name terminated even when gethostname
  // truncates it.
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) hosts.push_back(name);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // Interfaces without an address, non-IPv4 ones and loopback are skipped.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      hosts.push_back(text);
    }
    freeifaddrs(list);
  }
  std::string out = "Open ";
  for (std::size_t i = 0; i < hosts.size(); ++i)
    out += fmt::format("{}http://{}:{}/", i == 0 ? "" : " or ", hosts[i], port);
  out += fmt::format("{}in a browser (http://localhost:{}/ on this machine)", hosts.empty() ? "" : " ", port);
  return out;
}

// Title, heading and text are all HTML-escaped, and the page's one button starts again at "/".
std::string SimplePage(const std::string& title, const std::string& heading, const std::string& text) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  AppendHtmlEscaped(out, title);
  out += "</title><link rel=\"stylesheet\" href=\"/iwbs/bootstrap-3.3.7/css/bootstrap.min.css\">"
         "</head><body><div class=\"container\"><div class=\"alert alert-danger\" id=\"IW_MESSAGE\" "
         "style=\"margin-top:20px\"><h4>";
  AppendHtmlEscaped(out, heading);
  out += "</h4><p>";
  AppendHtmlEscaped(out, text);
  out += "</p><p><a class=\"btn btn-default\" href=\"/\">重新开始</a></p></div></div></body></html>\n";
  return out;
}

// The body is built in place from the pieces, the answer is marked no-store, and the connection is
// kept only if the request asked for it.
http::PiecesResponse PiecesAnswer(const http::Request& request, bhttp::status status, const std::string& type,
                                  Pieces pieces) {
  http::PiecesResponse response{std::piecewise_construct, std::make_tuple(std::move(pieces)),
                                std::make_tuple(status, request.version())};
  response.set(bhttp::field::content_type, type);
  response.set(bhttp::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  return response;
}

}  // namespace

void SetServerControllerClass(TIWServerControllerClass c) { controller_class = c; }
void SetMainFormClass(TIWAppFormClass c) { main_form_class = c; }

// Lines are trimmed, and blank, ";" and "#" lines are skipped. A "[...]" line sets the current
// section, upper-cased and running to the end of the line when "]" is missing. The first Port key
// under PORTS decides, in any case: " port = 9001 \r" trims to key "port", compared as "PORT",
// with value "9001".
std::optional<unsigned short> PortFromIni(const std::string& text) {
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    if (line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      section = ToUpperAscii(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos || section != "PORTS") continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (ToUpperAscii(key) != "PORT") continue;
    std::string value = line.substr(eq + 1);
    std::size_t vs = value.find_first_not_of(" \t");
    // An empty value ends the search with no port rather than looking at later lines.
    if (vs == std::string::npos) return std::nullopt;
    value.erase(0, vs);
    // At most five digits keeps stoul from overflowing. "70000" passes here and is refused below,
    // as is 0.
    if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned long port = std::stoul(value);
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<unsigned short>(port);
  }
  return std::nullopt;
}

Application::Application(Options options) : options_(std::move(options)) {
  // These name the log files and locate port.ini and wwwroot beside the program.
  program_dir_ = options_.program_path.parent_path();
  program_stem_ = options_.program_path.stem().string();
}

Application::~Application() {
  // Destroying a joinable std::thread ends the program, so a sweeper that Run did not join is
  // stopped and joined here.
  if (sweeper_.joinable()) {
    RequestStop();
    sweeper_.join();
  }
}

// Before the controller exists, the cookie name falls back to "IWApp".
std::string Application::CookieName() const { return controller_ ? controller_->AppName : "IWApp"; }

std::chrono::milliseconds Application::SessionTimeout() const {
  // A time-out in the options wins over the controller's minutes; without either, it is 10
  // minutes.
  if (options_.session_timeout) return *options_.session_timeout;
  return std::chrono::minutes(controller_ ? controller_->SessionTimeout : 10);
}

void Application::Console(const std::string& line) { std::cout << line << std::endl; }

void Application::LogError(const std::string& message) {
  // One mutex serializes both logs; the error log is reopened in append mode for each message.
  std::lock_guard guard(log_mutex_);
  std::ofstream log(program_dir_ / (program_stem_ + ".log"), std::ios::app);
  log << Timestamp(false) << " Error: " << message << '\n';
}

void Application::LogSession(const std::string& kind, const Session& session, const std::string& extra) {
  // Nothing is written unless the controller asks for session events; the log is opened on first
  // use, kept open, and flushed after each record.
  if (!controller_ || !controller_->LogSessionEvents) return;
  std::lock_guard guard(log_mutex_);
  if (!session_log_.is_open())
    session_log_.open(program_dir_ / (program_stem_ + "_session.log"), std::ios::app);
  // Address, path and query come from requests, so they pass through LogField, and path and query
  // are cut at 1024 bytes.
  session_log_ << Timestamp(true) << '\t' << kind << '\t' << session.Id() << '\t' << extra << '\t'
               << LogField(session.last_address) << '\t' << LogField(Shortened(session.last_path, 1024)) << '\t'
               << LogField(Shortened(session.last_query, 1024)) << '\n';
  session_log_.flush();
}

int Application::Run() {
  // Signals go to one thread that turns them into an orderly stop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask, and only the sigwait
  // below receives SIGINT and SIGTERM.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, a write to a closed socket fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Over a file size limit a write fails with EFBIG and is answered; the
  // signal would end the process instead.
  std::signal(SIGXFSZ, SIG_IGN);

  // Failure is logged, and Run returns 1 before any thread is started.
  if (sodium_init() < 0) {
    LogError("libsodium could not be initialised");
    return 1;
  }
  if (!controller_class || !main_form_class) {
    LogError("no server controller or start page registered");
    return 1;
  }
  // From here on, CookieName and SessionTimeout use the controller's settings.
  controller_ = controller_class();
  const std::string title = controller_->DisplayName.empty() ? controller_->AppName : controller_->DisplayName;
  Console(title);
  try {
    controller_->IWServerControllerBaseCreate();
  } catch (const std::exception& e) {
    // Start goes on; every data access retries the open.
    Console(title + ": Error: " + e.what());
  }

  // The sweeper starts before the server; the stop path below joins it.
  sweeper_ = std::thread([this] { SweeperLoop(); });
  if (RestServerRegistered()) {
    // Uploads cut off by a crash left their temporary files behind.
    const std::size_t removed = RemoveStaleUploads(RestSpoolFolder());
    if (removed > 0) Console(fmt::format("Removed {} unfinished upload file(s) from {}", removed,
                                         RestSpoolFolder().string()));
  }

  // The port comes from the controller, then from port.ini in the program folder, then from the
  // options. Controller 8888 and Port=9000 in port.ini give 9000 unless an option overrides it.
  unsigned short port = static_cast<unsigned short>(controller_->Port);
  if (auto ini = [&]() -> std::optional<unsigned short> {
        std::ifstream in(program_dir_ / "port.ini");
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return PortFromIni(text.str());
      }())
    port = *ini;
  if (options_.port) port = *options_.port;

  // RouteUpload is asked first, on the header alone, whether a body streams into a sink; Handle
  // answers requests whose body was read whole.
  server_ = std::make_unique<http::Server>(
      [this](http::Request& request, const http::Peer& peer) { return Handle(request, peer); }, options_.limits,
      [this](const http::Request& header, const http::Peer& peer) { return RouteUpload(header, peer); });
  try {
    server_->Listen("0.0.0.0", port);
    Console(fmt::format("HTTP server listening on port {}", server_->port()));
    Console(BrowserAddresses(server_->port()));
  } catch (const std::exception& e) {
    // A failed Listen is written to the error log, and the console points to that log.
    const fs::path log = program_dir_ / (program_stem_ + ".log");
    LogError(fmt::format("Could not open HTTP port {}: {}", port, e.what()));
    Console(fmt::format("HTTP server failed to open port {}. See the error log {}", port, log.string()));
  }
  server_->Start(options_.threads);

  // Detached: it waits for the first SIGINT or SIGTERM and requests the stop.
  std::thread([this, signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    RequestStop();
  }).detach();
  if (options_.console) {
    // "quit" or "exit" stops the program, any other non-empty line prints the commands, and the
    // end of input ends this thread without stopping.
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "quit" || line == "exit") {
          RequestStop();
          return;
        }
        if (!line.empty()) Console("Commands: quit");
      }
    }).detach();
  }

  {
    std::unique_lock lock(stop_mutex_);
    // The predicate also catches a stop requested before the wait began, and spurious wake-ups.
    stop_cv_.wait(lock, [this] { return stop_requested_; });
  }

  Console("Stopping");
  // From here on, Handle and RouteUpload answer 503. Sessions end while the controller still
  // exists, and the controller is dropped only after the sweeper has joined.
  stopping_ = true;
  EndAllSessions();
  sweeper_.join();
  controller_.reset();
  server_->Stop();
  Console("Stopped");
  return 0;
}

void Application::RequestStop() {
  // Setting the flag under stop_mutex_ keeps a waiter from missing it between its check and its
  // wait; a second call changes nothing.
  std::lock_guard lock(stop_mutex_);
  stop_requested_ = true;
  stop_cv_.notify_all();
}

void Application::SweeperLoop() {
  // Below normal priority, as sweeping is never urgent.
  nice(5);
  // The mutex is held only while waiting and released during a sweep, so RequestStop never waits
  // for a sweep to finish. The loop wakes every sweep_interval, or at once on a stop.
  std::unique_lock lock(stop_mutex_);
  while (!stop_requested_) {
    stop_cv_.wait_for(lock, options_.sweep_interval, [this] { return stop_requested_; });
    if (stop_requested_) break;
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

void Application::Sweep() {
  // Freed pages and replies stay with the allocator's per-thread pools;
  // hand what is free back, so that memory follows the live sessions.
  malloc_trim(0);
  const auto now = Clock::now();
  const auto timeout = SessionTimeout();
  // With a 10-minute time-out and 3 minutes for unconfirmed sessions, a page never confirmed ends
  // after 3 minutes; a 2-minute time-out would apply to both kinds.
  const auto unconfirmed = std::min(timeout, options_.unconfirmed_timeout);
  auto limit = [&](const Session& session) { return session.Confirmed() ? timeout : unconfirmed; };
  // Idle sessions are gathered under sessions_mutex_ and ended only after it is released, since
  // EndSession takes that mutex itself.
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard guard(sessions_mutex_);
    for (auto& [id, session] : sessions_)
      if (now - session->LastAccess() >= limit(*session)) idle.push_back(session);
  }
  for (auto& session : idle) {
    // A held lock means a request of the session is running, so it is skipped rather than waited
    // for.
    std::unique_lock lock(session->Lock(), std::try_to_lock);
    if (!lock.owns_lock()) continue;  // busy: a later sweep takes it
    // Checked again under the lock, because a request may have touched the session after it was
    // gathered.
    if (Clock::now() - session->LastAccess() < limit(*session)) continue;
    EndSession(session);
  }
}

// The caller holds the session's lock, as Sweep and EndAllSessions do. Once the live count falls
// below the maximum, the limit report is rearmed, so the next refusal is reported again.
void Application::EndSession(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard guard(sessions_mutex_);
    sessions_.erase(session->Id());
    // The count for the first address is dropped at zero, so the map holds only addresses with
    // live sessions.
    if (auto it = sessions_per_address_.find(session->first_address); it != sessions_per_address_.end())
      if (--it->second == 0) sessions_per_address_.erase(it);
    if (sessions_.size() < options_.max_sessions) limit_reported_ = false;
  }
  // Only a browser that showed the page is told later that its session
  // ended; a bare request that never came back leaves nothing behind.
  if (session->Confirmed()) {
    std::lock_guard guard(sessions_mutex_);
    if (expired_.size() >= kExpiredMemoryMax) {
      const auto limit = Clock::now() - kExpiredMemory;
      std::erase_if(expired_, [&](const auto& item) { return item.second < limit; });
      if (expired_.size() >= kExpiredMemoryMax) expired_.clear();
    }
    // A repeated id only overwrites its time.
    expired_[session->Id()] = Clock::now();
  }
  // The session has already left the map, so no new request finds it; a request that found it
  // earlier sees Ended once it gets the lock.
  session->End();
  LogSession("ended", *session, "-\t-");
}

void Application::EndAllSessions() {
  // A snapshot is taken under sessions_mutex_, then each session is ended under its own lock; the
  // Ended check skips one that a sweep ended in between.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard guard(sessions_mutex_);
    for (auto& [id, session] : sessions_) all.push_back(session);
  }
  for (auto& session : all) {
    std::lock_guard lock(session->Lock());
    if (!session->Ended()) EndSession(session);
  }
}

std::shared_ptr<Session> Application::FindSession(const std::string& id) {
  // A missing cookie gives an empty id, which is answered without taking the mutex.
  if (id.empty()) return nullptr;
  std::lock_guard guard(sessions_mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Application::WasExpired(const std::string& id) {
  std::lock_guard guard(sessions_mutex_);
  auto it = expired_.find(id);
  if (it == expired_.end()) return false;
  expired_.erase(it);  // told once; the next visit starts anew
  return true;
}

// The session is built before the limits are checked and is dropped if refused. operator[] creates
// a zero count for a new address, and a refusal erases it again, so refused addresses leave
// nothing behind.
std::shared_ptr<Session> Application::NewSession(const http::Request& request, const http::Peer& peer) {
  auto session = std::make_shared<Session>(NewToken());
  session->first_address = peer.address;
  session->last_address = peer.address;
  auto [path, query] = http::SplitTarget(request.target());
  session->last_path = std::string(path);
  session->last_query = std::string(query);
  {
    std::lock_guard guard(sessions_mutex_);
    std::size_t& from_address = sessions_per_address_[peer.address];
    if (sessions_.size() >= options_.max_sessions || from_address >= options_.max_sessions_per_address) {
      if (from_address == 0) sessions_per_address_.erase(peer.address);
      // exchange sets the flag and returns its old value, so only the first refusal since the last
      // rearm reaches the console.
      const bool report = !std::exchange(limit_reported_, true);
      if (report)
        Console(fmt::format("Too many sessions ({} live, {} from {}): new visitors are asked to come back later",
                            sessions_.size(), from_address, peer.address));
      return nullptr;
    }
    ++from_address;
    sessions_[session->Id()] = session;
  }
  {
    // Nobody knows the id yet, so no request of the session can run here.
    CurrentSessionScope scope(session.get());
    // The controller's new-session hook runs with this session as the current one, outside
    // sessions_mutex_.
    controller_->IWServerControllerBaseNewSession(*session);
  }
  // The browser's name and its agent, cut to 256 bytes, go into the created record.
  const std::string agent(request[bhttp::field::user_agent]);
  LogSession("created", *session, LogField(BrowserName(agent)) + '\t' + LogField(Shortened(agent)));
  return session;
}

std::string Application::ExpiredPage() const {
  // A time-out under a minute, such as 30 seconds, counts as 0 and is shown as 1.
  const int minutes = static_cast<int>(
      std::chrono::duration_cast<std::chrono::minutes>(SessionTimeout()).count());
  return SimplePage(CookieName(), "会话已过期",
                    fmt::format("由于超过 {} 分钟没有操作，您的会话已经结束。请点击下面的按钮重新开始。",
                                minutes > 0 ? minutes : 1));
}

std::string Application::ErrorPage(const std::string& message) const {
  return SimplePage(CookieName(), "错误", message);
}

// Pages may not be framed, and browsers are told not to sniff their type.
http::StringResponse Application::PageResponse(const http::Request& request, bhttp::status status,
                                         std::string html) {
  auto response = http::MakeResponse(request, status, "text/html; charset=UTF-8", std::move(html));
  response.set(bhttp::field::x_frame_options, "DENY");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

http::Response Application::Handle(http::Request& request, const http::Peer& peer) {
  // During the stop, every request is answered with 503 at once.
  if (stopping_)
    return http::MakeResponse(request, bhttp::status::service_unavailable, "text/plain; charset=UTF-8",
                              "Server is stopping");
  auto [raw_path, query] = http::SplitTarget(request.target());
  // The path is decoded with "+" kept before it is compared, so an escaped spelling of a fixed
  // path reaches the same handler.
  const std::string path = http::UrlDecode(raw_path, false);
  if (path == "/") return HandleStart(request, peer);
  if (path == "/$/event" || path == "/$/submit") return HandleEvent(request, peer);
  if (path == "/$/expired") return HandleExpired(request);
  if (path == "/$/confirm") return HandleConfirm(request);
  // REST paths are served only when a REST server is registered. Otherwise they fall to the next
  // line, where every "/$" path is not found instead of being looked up as a file.
  if (path.rfind("/$iwbs/", 0) == 0 && RestServerRegistered()) return HandleRest(request);
  if (path.rfind("/$", 0) == 0)
    return http::MakeResponse(request, bhttp::status::not_found, "text/plain; charset=UTF-8", "Not found");
  return ServeStatic(request, path);
}

http::Response Application::ServeStatic(const http::Request& request, const std::string& path) {
  const fs::path root = program_dir_ / "wwwroot";
  // Decided on what the path resolves to, never on its text: "/./DB",
  // "//DB" and links all land here.
  const auto relative = http::RelativeUnder(root, path);
  if (relative && !relative->empty()) {
    // A first segment "db" in any case, or any segment starting with ".", is answered as not
    // found.
    bool hidden = ToLowerAscii(relative->begin()->string()) == "db";
    for (const auto& segment : *relative) hidden = hidden || segment.string().starts_with(".");
    if (hidden)
      return http::MakeResponse(request, bhttp::status::not_found, "text/plain; charset=UTF-8", "Not found");
  }
  http::Response response = http::ServeFile(root, request, path);
  // Started from its own folder, the upload folder lies under the root too.
  if (relative && !relative->empty() && relative->begin()->string() == "files")
    http::GuardUntrustedFile(response, relative->filename().string());
  return response;
}

namespace {

bool CrossSite(const http::Request& request) {
  const auto origin = request[bhttp::field::origin];
  const std::string host(request[bhttp::field::host]);
  if (!origin.empty() && origin != "http://" + host && origin != "https://" + host) return true;
  return request["Sec-Fetch-Site"] == "cross-site";
}

}  // namespace

http::Response Application::HandleStart(http::Request& request, const http::Peer& peer) {
  if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head)
    return http::MakeResponse(request, bhttp::status::method_not_allowed, "text/plain; charset=UTF-8",
                              "Method not allowed");
  const std::string id = http::CookieValue(request[bhttp::field::cookie], CookieName());
  std::shared_ptr<Session> session = FindSession(id);
  bool is_new = false;
  if (!session) {
    // An unknown id that is remembered as expired gets the expired page, once. Any other unknown
    // or missing id starts a new session, refused with 503 at the limits.
    if (!id.empty() && WasExpired(id)) return HandleExpired(request);
    session = NewSession(request, peer);
    if (!session) return TooManySessions(request);
    is_new = true;
  }
  std::lock_guard lock(session->Lock());
  // The session may have ended between being found and being locked.
  if (session->Ended()) return PageResponse(request, bhttp::status::ok, ExpiredPage());
  // Touched before the work and again after it, so idle time counts from the end of the request.
  session->Touch();
  CurrentSessionScope scope(session.get());
  session->last_address = peer.address;

  Pieces page;
  bhttp::status status = bhttp::status::ok;
  try {
    TIWAppForm* form = session->ActiveForm();
    // The first visit creates and shows the main form; later visits render the active form again.
    if (!form) {
      form = session->CreateForm(main_form_class);
      form->Show();
    }
    page = form->RenderPagePieces();
  } catch (const std::exception& e) {
    // A failed render answers with an error page and status 500 instead of the form.
    page = {std::make_shared<const std::string>(ErrorPage(e.what()))};
    status = bhttp::status::internal_server_error;
  }
  // Forms released during the request are destroyed after rendering, still under the session's
  // lock.
  session->DestroyReleasedForms();
  session->Touch();
  auto response = PiecesAnswer(request, status, "text/html; charset=UTF-8", std::move(page));
  response.set(bhttp::field::x_frame_options, "DENY");
  response.set("X-Content-Type-Options", "nosniff");
  // Only a new session sets the cookie; an existing one keeps its id.
  if (is_new) response.set(bhttp::field::set_cookie, SessionCookie(session->Id()));
  return response;
}

// Lax, not Strict: a link from a mail or the intranet portal must arrive
// with the cookie, or the user would find himself logged out. Events,
// submits and uploads carry the page's token and are checked for origin.
std::string Application::SessionCookie(const std::string& id) const {
  // An empty id gives a cookie with Max-Age=0, which the browser drops at once.
  if (id.empty()) return CookieName() + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  return CookieName() + "=" + id + "; Path=/; HttpOnly; SameSite=Lax";
}

http::StringResponse Application::TooManySessions(const http::Request& request) {
  auto response = PageResponse(request, bhttp::status::service_unavailable,
                               SimplePage(CookieName(), "服务器繁忙", "当前访问人数过多，请稍后再试。"));
  // Asks the browser to wait 60 seconds.
  response.set(bhttp::field::retry_after, "60");
  return response;
}

// The page that says the session ended. Its id is forgotten and its cookie
// dropped here, so that "重新开始" starts a new session at once.
http::Response Application::HandleExpired(const http::Request& request) {
  const std::string id = http::CookieValue(request[bhttp::field::cookie], CookieName());
  auto response = PageResponse(request, bhttp::status::ok, ExpiredPage());
  // Only an id that is no longer live is forgotten and its cookie cleared; a live session keeps
  // both.
  if (!id.empty() && !FindSession(id)) {
    WasExpired(id);
    response.set(bhttp::field::set_cookie, SessionCookie(""));
  }
  return response;
}

// Sent by the page runtime once a page has loaded: the session belongs to
// a real browser and is kept for the full time-out.
http::Response Application::HandleConfirm(const http::Request& request) {
  if (request.method() != bhttp::verb::post)
    return http::MakeResponse(request, bhttp::status::method_not_allowed, "text/plain; charset=UTF-8",
                              "Method not allowed");
  if (CrossSite(request))
    return http::MakeResponse(request, bhttp::status::forbidden, "text/plain; charset=UTF-8",
                              "Cross-site request refused");
  std::shared_ptr<Session> session = SessionOf(request);
  if (!session) return http::MakeResponse(request, bhttp::status::not_found, "text/plain; charset=UTF-8", "Not found");
  {
    std::lock_guard lock(session->Lock());
    TIWAppForm* form = session->ActiveForm();
    // An ended session, a missing form or a token from another page all get the same not-found
    // answer as a missing session.
    if (session->Ended() || !form || form->Token() != request.body())
      return http::MakeResponse(request, bhttp::status::not_found, "text/plain; charset=UTF-8", "Not found");
    session->Confirm();
    session->Touch();
  }
  return http::MakeResponse(request, bhttp::status::no_content, "text/plain; charset=UTF-8", "");
}

// The renew request is consumed whether or not it succeeds. The map's shared_ptr is held while the
// entry is erased and put back under the new id, so the object lives through the re-keying. A
// session no longer in the map gets no new id. The per-address count needs no change, since it is
// keyed by address.
std::optional<std::string> Application::RenewIdIfAsked(Session& session) {
  if (!session.TakeRenewRequest()) return std::nullopt;
  std::lock_guard guard(sessions_mutex_);
  auto it = sessions_.find(session.Id());
  if (it == sessions_.end()) return std::nullopt;
  std::shared_ptr<Session> keep = it->second;
  sessions_.erase(it);
  session.SetId(NewToken());
  sessions_[session.Id()] = std::move(keep);
  return SessionCookie(session.Id());
}


// An event posts its JSON directly and gets a JSON reply. A submit posts a form whose "event"
// field holds the JSON, the last such field winning, and is redirected to "/". After the origin
// check and parsing, the session is found and locked, the token checked and the handler chosen.
// Then values are received and submitted and the handler runs. The reply carries the page's
// changes, a reload, an expiry note or an error.
http::Response Application::HandleEvent(http::Request& request, const http::Peer& peer) {
  const bool submit = http::SplitTarget(request.target()).first == "/$/submit";
  auto plain = [&](bhttp::status status, const std::string& text) {
    return http::MakeResponse(request, status, "text/plain; charset=UTF-8", text);
  };
  auto json_reply = [&](const nlohmann::json& body) {
    return http::MakeResponse(request, bhttp::status::ok, "application/json; charset=UTF-8",
                              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  // A whole-page submit ends with the browser loading the page anew.
  std::optional<std::string> new_cookie;
  // new_cookie is read when to_page runs, so only the final redirect can carry a renewed id.
  auto to_page = [&](const std::string& target) {
    auto response = http::MakeResponse(request, bhttp::status::see_other, "text/plain; charset=UTF-8", "");
    response.set(bhttp::field::location, target);
    if (new_cookie) response.set(bhttp::field::set_cookie, *new_cookie);
    return response;
  };
  if (request.method() != bhttp::verb::post) return plain(bhttp::status::method_not_allowed, "Method not allowed");
  // Events come from our own pages only.
  if (CrossSite(request)) return plain(bhttp::status::forbidden, "Cross-site request refused");

  std::string event_text = request.body();
  if (submit) {
    event_text.clear();
    for (auto& [name, value] : http::ParseQuery(request.body()))
      if (name == "event") event_text = value;
  }
  auto parsed = ParseEvent(event_text);
  if (auto* error = std::get_if<std::string>(&parsed)) return plain(bhttp::status::bad_request, *error);
  EventRequest& event = std::get<EventRequest>(parsed);

  const std::string id = http::CookieValue(request[bhttp::field::cookie], CookieName());
  std::shared_ptr<Session> session = FindSession(id);
  // A missing or ended session sends a submit to the expired page and tells an event's page in
  // JSON.
  if (!session) return submit ? to_page("/$/expired") : json_reply({{"expired", true}});
  std::lock_guard lock(session->Lock());
  if (session->Ended()) return submit ? to_page("/$/expired") : json_reply({{"expired", true}});
  session->Touch();
  CurrentSessionScope scope(session.get());
  session->last_address = peer.address;

  TIWAppForm* form = session->ActiveForm();
  // A token from a page other than the active one means the browser holds an old page: a submit
  // goes to "/", and an event asks for a reload. A matching token confirms the session.
  if (!form || form->Token() != event.token) return submit ? to_page("/") : json_reply({{"reload", true}});
  session->Confirm();
  Control* control = form->FindControl(event.control);
  if (!control) return plain(bhttp::status::bad_request, "Bad request: no control " + event.control);
  TAsyncEvent handler;
  // "click" takes OnAsyncClick. Any other name is looked up in the custom events, the last with
  // that name winning; finding no handler is a bad request.
  if (event.event == "click") {
    handler = control->OnAsyncClick;
  } else {
    for (const auto& custom : control->CustomAsyncEvents)
      if (custom.EventName == event.event) handler = custom.OnAsyncEvent;
  }
  if (!handler) return plain(bhttp::status::bad_request, "Bad request: no event " + event.event + " on " + event.control);

  PieceCollector collector;  // the reply may refer to large shared scripts
  nlohmann::json reply = nlohmann::json::object();
  try {
    form->ReceiveValues(event.values);
    // Typed values reach their data first; if that fails the handler does not run.
    form->SubmitValues();
    handler(control, event.params);
  } catch (const std::exception& e) {
    // The handler stops; what it did before stays done and is shown. A
    // page switch that failed half-way leaves the user where he was, so
    // that he can read the error.
    session->KeepForm(form);
    // A submit shows the error as a message on the page it reloads; an event returns it in
    // "error".
    if (submit)
      session->ShowMessage(e.what());
    else
      reply["error"] = e.what();
  }
  // A new page that cannot even be drawn is a switch that failed too.
  if (session->ActiveForm() != form && !reply.contains("error") && session->ActiveForm()) {
    try {
      session->ActiveForm()->PrepareRender();
    } catch (const std::exception& e) {
      session->KeepForm(form);
      if (submit)
        session->ShowMessage(e.what());
      else
        reply["error"] = e.what();
    }
  }
  // Renewed after the handler, so that a handler asking for it gets the new id on this same
  // answer.
  new_cookie = RenewIdIfAsked(*session);
  const bool same_page = session->ActiveForm() == form;
  // An event that stays on its page gets the changes as operations, collected even when
  // PrepareRender failed; that error is added only if no earlier one is there. A page switch makes
  // an event reload.
  if (same_page && !submit) {
    nlohmann::json ops = nlohmann::json::array();
    try {
      form->PrepareRender();
    } catch (const std::exception& e) {
      if (!reply.contains("error")) reply["error"] = e.what();
    }
    form->CollectChanges(ops);
    reply["ops"] = std::move(ops);
  } else if (!submit) {
    reply["reload"] = true;
  }
  if (!submit) {
    // Messages ride on event replies; a submit leaves them in the session.
    auto messages = session->TakeMessages();
    if (!messages.empty()) reply["messages"] = messages;
  }
  session->DestroyReleasedForms();
  session->Touch();
  // A submit always ends with a redirect to "/".
  if (submit) return to_page("/");
  // Invalid UTF-8 is replaced rather than throwing, and the collector splits the text into pieces.
  auto answer = PiecesAnswer(request, bhttp::status::ok, "application/json; charset=UTF-8",
                             collector.Split(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true));
  if (new_cookie) answer.set(bhttp::field::set_cookie, *new_cookie);
  return answer;
}

namespace {

http::StringResponse NotFound(const http::Request& request) {
  auto response = http::MakeResponse(request, bhttp::status::not_found, "text/plain; charset=UTF-8", "Not found");
  // The reason phrase is set as well as the status.
  response.reason("Not found");
  return response;
}

std::string RestName(const http::Request& request) {
  // Callers check the "/$iwbs/" prefix first; "/$iwbs/import%20x" gives "import x".
  return http::UrlDecode(http::SplitTarget(request.target()).first, false).substr(std::string("/$iwbs/").size());
}

}  // namespace

std::shared_ptr<Session> Application::SessionOf(const http::Request& request) {
  return FindSession(http::CookieValue(request[bhttp::field::cookie], CookieName()));
}

http::Response Application::HandleRest(const http::Request& request) {
  const std::string rest = RestName(request);
  std::shared_ptr<Session> session = SessionOf(request);
  // A REST request never starts a session.
  if (rest.empty() || !session) return NotFound(request);
  // Without a streamed body, the handler gets an empty file set.
  TIWRestRequest files;
  return RunRestEvent(request, session, rest, files);
}

// Returns nullopt, so the body is read whole and reaches Handle, unless a REST server is
// registered, the method is POST, the path is under "/$iwbs/" and the content type is an upload's.
// Otherwise the decision holds either an answer at once or a sink for the body.
std::optional<http::UploadDecision> Application::RouteUpload(const http::Request& header, const http::Peer&) {
  if (!RestServerRegistered() || header.method() != bhttp::verb::post) return std::nullopt;
  auto [raw_path, query] = http::SplitTarget(header.target());
  if (http::UrlDecode(raw_path, false).rfind("/$iwbs/", 0) != 0) return std::nullopt;
  const std::string content_type(header[bhttp::field::content_type]);
  if (!IsUploadContentType(http::MediaType(content_type))) return std::nullopt;
  if (stopping_)
    return http::UploadDecision{http::MakeResponse(header, bhttp::status::service_unavailable,
                                                   "text/plain; charset=UTF-8", "Server is stopping"),
                                nullptr};

  // Refused before a byte of the body is stored. Like events, uploads come
  // from our own pages only, and carry the page's token.
  if (CrossSite(header))
    return http::UploadDecision{http::MakeResponse(header, bhttp::status::forbidden, "text/plain; charset=UTF-8",
                                                   "Cross-site request refused"),
                                nullptr};
  const std::string rest = RestName(header);
  std::shared_ptr<Session> session = SessionOf(header);
  if (rest.empty() || !session) return http::UploadDecision{NotFound(header), nullptr};
  {
    std::lock_guard lock(session->Lock());
    if (session->Ended() || !session->FindRestEvent(rest).first) return http::UploadDecision{NotFound(header), nullptr};
    const TIWAppForm* form = session->ActiveForm();
    // The X-IW-Token header must carry the active page's token.
    if (!form || header["X-IW-Token"] != form->Token())
      return http::UploadDecision{http::MakeResponse(header, bhttp::status::forbidden, "text/plain; charset=UTF-8",
                                                     "The upload does not come from this session's page"),
                                  nullptr};
    session->Touch();
  }
  // With IWFileUploader=true in the query, the body is multipart and needs a boundary. Otherwise
  // the whole body is one file, named by the decoded X-File-Name header.
  bool file_uploader = false;
  for (const auto& [name, value] : http::ParseQuery(query))
    if (name == "IWFileUploader" && value == "true") file_uploader = true;
  std::optional<std::string> boundary;
  if (file_uploader) {
    boundary = http::MultipartBoundary(content_type);
    if (!boundary)
      return http::UploadDecision{http::MakeResponse(header, bhttp::status::bad_request, "text/plain; charset=UTF-8",
                                                     "Bad request: the multipart body has no boundary"),
                                  nullptr};
  }
  const std::string whole_name = http::UrlDecode(header["X-File-Name"], false);
  // finish holds the session through its shared_ptr while the body streams; RunRestEvent checks
  // Ended again under the lock, since the session may end before the body is done.
  auto finish = [this, session, rest](const http::Request& request, TIWRestRequest& files) {
    return RunRestEvent(request, session, rest, files);
  };
  return http::UploadDecision{std::nullopt,
                              std::make_unique<UploadSink>(RestSpoolFolder(), boundary, whole_name, finish)};
}

http::Response Application::RunRestEvent(const http::Request& request, const std::shared_ptr<Session>& session,
                                         const std::string& rest, TIWRestRequest& files) {
  std::lock_guard lock(session->Lock());
  if (session->Ended()) return NotFound(request);
  session->Touch();
  CurrentSessionScope scope(session.get());
  auto [control, event] = session->FindRestEvent(rest);
  if (!control || !event->OnRestEvent) return NotFound(request);
  TIWRestReply reply;
  TStringList params;
  // Query parameters are passed on in the order given.
  for (auto& [name, value] : http::ParseQuery(http::SplitTarget(request.target()).second)) params.Add(name, value);
  try {
    event->OnRestEvent(session.get(), files, reply, params);
  } catch (const std::exception& e) {
    // What the handler wrote is discarded; the error is the answer.
    return http::MakeResponse(request, bhttp::status::internal_server_error, "text/plain", e.what());
  }
  session->Touch();
  // Answers with the content type and body the handler set.
  return http::MakeResponse(request, bhttp::status::ok, reply.content_type, std::move(reply.body));
}

// The flag is ignored; the exit code is Run's.
int TIWStart::Execute(bool /*force_ui*/, Options options) {
  Application application(std::move(options));
  return application.Run();
}

}  // namespace web
