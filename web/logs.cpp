/*
 * Writes three logs beside the program: a session log with one tab-separated line per session
 * creation or end, an error log and a backup log. All three are appended to under one mutex. Free
 * text from the browser is cut to a limit, and its tabs and line breaks are replaced, so each
 * record stays on one line with its columns in place.
 */
#include "web/logs.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace web {
namespace {

std::string Timestamp(bool milliseconds) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The milliseconds come from the same clock reading as the seconds, for example ".045".
  if (milliseconds) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    out += fmt::format(".{:03}", ms % 1000);
  }
  return out;
}

// A user agent is a few hundred bytes at most in a real browser; more is
// only a way to fill the log. Cut on a character boundary.
std::string_view Shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Tabs and line breaks would split a log record.
std::string LogField(std::string_view text, std::size_t limit = 1024) {
  std::string out;
  for (char c : Shortened(text, limit)) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  // An empty field becomes "-" so the columns do not shift.
  return out.empty() ? "-" : out;
}

std::string BrowserName(std::string_view agent) {
  // Order matters. Edge and Opera agents also carry "Chrome/" and "Safari/", and "HeadlessChrome/"
  // contains "Chrome/", so the more specific names are tested first.
  if (agent.find("Edg/") != std::string_view::npos) return "Edge";
  if (agent.find("OPR/") != std::string_view::npos) return "Opera";
  if (agent.find("Firefox/") != std::string_view::npos) return "Firefox";
  if (agent.find("HeadlessChrome/") != std::string_view::npos) return "HeadlessChrome";
  if (agent.find("Chrome/") != std::string_view::npos) return "Chrome";
  if (agent.find("Safari/") != std::string_view::npos) return "Safari";
  return "Unknown";
}

}  // namespace

ServerLogs::ServerLogs(const std::filesystem::path& program_dir, const std::string& program_stem)
    : session_path_(program_dir / (program_stem + "_session.log")),
      error_path_(program_dir / (program_stem + ".log")),
      backup_path_(program_dir / (program_stem + "_backup.log")) {}

void ServerLogs::SessionCreated(const Session& session, std::string_view user_agent) {
  SessionLine("created", session, BrowserName(user_agent) + '\t' + LogField(user_agent, 256));
}

// "-\t-" fills the browser and agent columns, so end lines have as many fields as creation lines.
void ServerLogs::SessionEnded(const Session& session) { SessionLine("ended", session, "-\t-"); }

void ServerLogs::SessionLine(std::string_view kind, const Session& session, const std::string& extra) {
  if (!session_events_) return;
  std::lock_guard guard(mutex_);
  // The session log is opened on first use and then kept open, and each line is flushed at once.
  if (!session_log_.is_open()) session_log_.open(session_path_, std::ios::app);
  session_log_ << Timestamp(true) << '\t' << kind << '\t' << session.Id() << '\t' << extra << '\t'
               << LogField(session.last_address) << '\t' << LogField(session.last_path) << '\t'
               << LogField(session.last_query) << '\n';
  session_log_.flush();
}

void ServerLogs::Error(const std::string& message) {
  std::lock_guard guard(mutex_);
  // The error file is opened and closed again on each call.
  std::ofstream log(error_path_, std::ios::app);
  log << Timestamp(false) << " Error: " << message << '\n';
}

}  // namespace web

namespace web {

void ServerLogs::Backup(const std::string& message) {
  std::lock_guard guard(mutex_);
  std::ofstream log(backup_path_, std::ios::app);
  log << Timestamp(false) << ' ' << LogField(message, 4096) << '\n';
}

}  // namespace web
