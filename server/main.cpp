/*
 * Parses the command line and then does one of two things: it runs a one-shot subcommand (passwd,
 * hash-passwords, backup, restore) and exits, or it folds the options and port.ini settings into
 * web::ServerOptions and starts the server. Each Add* helper binds CLI11 options to fields of
 * ServerOptions or to local holders. After parsing, the matching Apply* helper turns those holders
 * into final settings, and an option given on the command line wins over the same key in the
 * port.ini beside the executable. Subcommands are checked before any Apply* runs, so they never
 * read port.ini or start the server. Exit status 2 marks settings that do not fit together.
 */
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pages/standard_files.h"
#include "records/store.h"
#include "server/Passwords.h"
#include "server/Startup.h"
#include "web/backup.h"
#include "web/clock.h"
#include "web/control_socket.h"
#include "web/logs.h"
#include "web/port_ini.h"
#include "web/server_process.h"

namespace {

// Options given in seconds on the command line; zero means not given.
struct TimeOptions {
  // Kept in fractional seconds so a value such as 0.5 can be given; Milliseconds turns them into
  // durations.
  double session_timeout = 0, sweep_interval = 0, unconfirmed_timeout = 0;
  // Whole seconds. clock_offset is the only one that may be zero or negative, since it skips the
  // positive-number check.
  long long clock_offset = 0, read_timeout = 0, idle_timeout = 0, upload_rate_window = 0;
};

// Truncates toward zero: 1.5 gives 1500 ms, and 0.0004 gives 0 ms.
std::chrono::milliseconds Milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

void AddServerOptions(CLI::App& app, web::ServerOptions& options, TimeOptions& times) {
  app.add_option("--threads", options.threads, "HTTP worker threads")->check(CLI::Range(1, 256));
  // The "!" prefix makes --no-console store false into options.console; without the flag the field
  // keeps its default.
  app.add_flag("!--no-console", options.console, "Do not read commands from standard input");
  app.add_option("--max-sessions", options.max_sessions, "Live sessions at most (default 4096)")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--max-sessions-per-address", options.max_sessions_per_address,
                 "Live sessions at most from one client address (default 256)")
      ->check(CLI::Range(1, 1000000));
  // Registers an option that must be above zero, under the "Testing" help heading; value is auto&
  // so one lambda serves the double, long long and limit fields alike.
  auto testing = [&](const char* name, auto& value, const char* text) {
    app.add_option(name, value, text)->check(CLI::PositiveNumber)->group("Testing");
  };
  testing("--session-timeout", times.session_timeout, "Session time-out in seconds (default 30 minutes)");
  testing("--sweep-interval", times.sweep_interval, "Seconds between expiry sweeps (default 60)");
  testing("--unconfirmed-timeout", times.unconfirmed_timeout,
          "Seconds a session whose page never loaded in a browser is kept (default 180)");
  // Registered directly rather than through testing, because PositiveNumber would reject a zero or
  // negative offset.
  app.add_option("--clock-offset", times.clock_offset, "Seconds added to the wall clock for greetings")
      ->group("Testing");
  testing("--read-timeout", times.read_timeout, "Seconds a request may take to arrive (default 30)");
  testing("--idle-timeout", times.idle_timeout, "Seconds an idle connection is kept (default 60)");
  testing("--max-connections", options.limits.max_connections,
          "Connections open at once (default from the descriptor limit)");
  testing("--upload-min-rate", options.limits.upload_min_rate, "Bytes per second an upload must bring (default 1024)");
  testing("--upload-rate-window", times.upload_rate_window, "Seconds an upload's rate is judged over (default 30)");
}

void ApplyTimes(const TimeOptions& times, web::ServerOptions& options) {
  // Each value is copied only when above zero, so an option that was not given leaves the default
  // already in options untouched.
  if (times.session_timeout > 0) options.session_timeout = Milliseconds(times.session_timeout);
  if (times.sweep_interval > 0) options.sweep_interval = Milliseconds(times.sweep_interval);
  if (times.unconfirmed_timeout > 0) options.unconfirmed_timeout = Milliseconds(times.unconfirmed_timeout);
  if (times.read_timeout > 0) options.limits.read_timeout = std::chrono::seconds(times.read_timeout);
  if (times.idle_timeout > 0) options.limits.idle_timeout = std::chrono::seconds(times.idle_timeout);
  if (times.upload_rate_window > 0) options.limits.upload_rate_window = std::chrono::seconds(times.upload_rate_window);
  // Applied on every run: without --clock-offset the offset is set to zero seconds.
  web::SetWallClockOffset(std::chrono::seconds(times.clock_offset));
}

int SetPassword(const std::string& db_path, const std::string& user) {
  std::string password;
  // Only the first line of standard input is read; no line at all gives status 2.
  if (!std::getline(std::cin, password)) {
    std::cerr << "passwd: no password on standard input" << std::endl;
    return 2;
  }
  // Drops the carriage return left by Windows line endings, so "secret\r\n" stores "secret".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // A zero result means no row with that login name was changed, which gives status 1.
  if (SetUserPassword(db_path, user, password) == 0) {
    std::cerr << "passwd: no user named " << user << std::endl;
    return 1;
  }
  std::cout << "Password set for " << user << std::endl;
  return 0;
}

// Reads port.ini from the executable's folder, not the working folder; a file that cannot be
// opened gives empty text.
std::string PortIniText(const std::filesystem::path& program_path) {
  std::ifstream in(program_path.parent_path() / "port.ini");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command line wins over "[REVIEW] Months=" of port.ini; 12 without either.
void ApplyReviewSetting(const CLI::Option& option, int months, const std::filesystem::path& program_path) {
  // count() is nonzero only when the option appeared on the command line; otherwise the bound
  // value is replaced by port.ini's value or by 12.
  if (option.count() == 0) {
    months = 12;
    if (const auto value = web::IniValue(PortIniText(program_path), "REVIEW", "Months")) {
      try {
        // Text that std::stoi cannot read makes it throw, and 0 then fails the range check below,
        // so "abc" warns and uses 12 while "24" gives 24.
        months = std::stoi(*value);
      } catch (const std::exception&) {
        months = 0;
      }
      if (months < 1 || months > 1200) {
        std::cerr << "port.ini: [REVIEW] Months=" << *value << " is not a number of months from 1 to 1200; 12 is used"
                  << std::endl;
        months = 12;
      }
    }
  }
  // Reached on every path, so the review period is set even when neither source gives one.
  records::SetReviewMonths(months);
}

// The command line wins over "[FILES] NeedLogin=" of port.ini.
void ApplyFilesSetting(const CLI::Option& flag, bool need_login, const std::filesystem::path& program_path) {
  if (flag.count() == 0) {
    const auto value = web::IniValue(PortIniText(program_path), "FILES", "NeedLogin");
    // A missing key, or a value IniFlag cannot read, leaves files open without a login.
    need_login = value && web::IniFlag(*value).value_or(false);
    // The warning appears only when the key is present but unreadable, not when it is absent.
    if (value && !web::IniFlag(*value))
      std::cerr << "port.ini: [FILES] NeedLogin=" << *value << " is neither 1 nor 0; files open without a login"
                << std::endl;
  }
  SetFilesNeedLogin(need_login);
}

// Set on the command line or as [TLS] Cert=, Key=, RedirectPort= in port.ini
// (files there relative to the program's folder); the command line wins.
struct TlsOptions {
  // Command-line paths are used as given; port.ini paths are joined to the program's folder.
  std::string cert, key;
  // 0 means no plain HTTP redirect listener.
  int redirect_port = 0;
};

void AddTlsOptions(CLI::App& app, TlsOptions& tls) {
  app.add_option("--tls-cert", tls.cert, "PEM certificate (chain) file: serve HTTPS (or [TLS] Cert= in port.ini)");
  app.add_option("--tls-key", tls.key, "PEM private key of the certificate (or [TLS] Key= in port.ini)");
  app.add_option("--http-redirect-port", tls.redirect_port,
                 "With HTTPS: a plain HTTP port that redirects to it (or [TLS] RedirectPort=; default none)")
      ->check(CLI::Range(1, 65535));
}

// False, with the reason on standard error, when the settings do not fit together.
bool ApplyTlsSettings(const CLI::App& app, TlsOptions tls, web::ServerOptions& options) {
  // Read once and shared by every lookup below.
  const std::string ini = PortIniText(options.program_path);
  const auto from_ini = [&](const char* key, const char* option, std::string& value) {
    // A value given on the command line is kept as is; an empty ini value also leaves the field
    // alone.
    if (app.count(option) > 0) return;
    if (auto v = web::IniValue(ini, "TLS", key); v && !v->empty())
      value = (options.program_path.parent_path() / *v).string();
  };
  from_ini("Cert", "--tls-cert", tls.cert);
  from_ini("Key", "--tls-key", tls.key);
  // RedirectPort is looked up only when --http-redirect-port was not given, since CLI11 has
  // already range-checked that option.
  if (app.count("--http-redirect-port") == 0)
    if (auto v = web::IniValue(ini, "TLS", "RedirectPort"); v && !v->empty()) {
      try {
        tls.redirect_port = std::stoi(*v);
      } catch (const std::exception&) {
        // -1 makes unreadable text fail the range check and stop startup, whereas an unreadable
        // review period falls back to 12.
        tls.redirect_port = -1;
      }
      if (tls.redirect_port < 1 || tls.redirect_port > 65535) {
        std::cerr << "port.ini: [TLS] RedirectPort=" << *v << " is not a port from 1 to 65535" << std::endl;
        return false;
      }
    }
  // Exactly one of the two set is an error; both empty means the server runs plain HTTP.
  if (tls.cert.empty() != tls.key.empty()) {
    std::cerr << "HTTPS needs both a certificate and its key (--tls-cert and --tls-key, or [TLS] Cert= and Key=)"
              << std::endl;
    return false;
  }
  if (tls.redirect_port > 0 && tls.cert.empty()) {
    std::cerr << "A redirect port (--http-redirect-port or [TLS] RedirectPort=) needs HTTPS to be set up" << std::endl;
    return false;
  }
  options.tls_cert = tls.cert;
  options.tls_key = tls.key;
  // Without a redirect port, options keeps its own http_redirect_port value.
  if (tls.redirect_port > 0) options.http_redirect_port = static_cast<unsigned short>(tls.redirect_port);
  return true;
}

// The command line wins over "[BACKUP] Folder=, Time=HH:MM, Keep=N" of port.ini.
bool ApplyBackupSettings(const CLI::App& app, web::ServerOptions& options, const std::string& time_text) {
  const std::string ini = PortIniText(options.program_path);
  // Returns nullopt when the command-line option was given, so the value CLI11 already bound into
  // options stays.
  auto setting = [&](const char* option, const char* key) -> std::optional<std::string> {
    if (app.get_option(option)->count() > 0) return std::nullopt;
    return web::IniValue(ini, "BACKUP", key);
  };
  if (auto folder = setting("--backup-folder", "Folder")) options.backup_folder = *folder;
  // time_text is --backup-time's value; port.ini's Time replaces it only when that option was not
  // given.
  std::string time = time_text;
  if (auto value = setting("--backup-time", "Time")) time = *value;
  // An empty time leaves options.backup_time at its default.
  if (!time.empty()) {
    // HH:MM; seconds may follow (the tests use them).
    int hours = -1, minutes = -1, seconds = 0;
    char colon = 0, second_colon = ':';
    std::istringstream in(time);
    // Reads "HH:MM" and then ":SS" only if text remains. "02:00" gives 7200 s, "23:59:30" gives
    // 86370 s, "2-00" fails on colon, and "02:00x" fails while reading seconds.
    const bool read = static_cast<bool>(in >> hours >> colon >> minutes) &&
                      (in.eof() || static_cast<bool>(in >> second_colon >> seconds));
    // The final eof test rejects any text left after the seconds.
    if (!read || colon != ':' || second_colon != ':' || !in.eof() || hours < 0 || hours > 23 || minutes < 0 ||
        minutes > 59 || seconds < 0 || seconds > 59) {
      std::cerr << "Backup time " << time << " is not HH:MM" << std::endl;
      return false;
    }
    options.backup_time = std::chrono::seconds(hours * 3600 + minutes * 60 + seconds);
  }
  // Keep comes from port.ini only without --backup-keep; negative or unreadable text stops startup
  // with status 2.
  if (auto keep = setting("--backup-keep", "Keep")) {
    try {
      options.backup_keep = std::stoi(*keep);
    } catch (const std::exception&) {
      options.backup_keep = -1;
    }
    if (options.backup_keep < 0) {
      std::cerr << "port.ini: [BACKUP] Keep=" << *keep << " is not a number of backups" << std::endl;
      return false;
    }
  }
  return true;
}

struct BackupCommand {
  std::string dest;
  int keep = 0;
  // Relative to the working folder, like the database path.
  std::string files = "wwwroot/files";
};

// Asks the running server first: the database is locked to everyone else
// while it runs. Without one, the command copies the file itself.
int RunBackupCommand(const BackupCommand& command, const std::string& db_path,
                     const std::filesystem::path& program_path) {
  // Made absolute so the same folder is meant whichever process, the running server or this one,
  // does the copying.
  const std::filesystem::path dest = std::filesystem::absolute(command.dest);
  bool ok = false;
  // Strips the "OK " or "ERROR " prefix from each reply line before printing it.
  const auto print = [](const std::string& line) {
    std::cout << (line.starts_with("OK ") ? line.substr(3) : line.starts_with("ERROR ") ? line.substr(6) : line)
              << std::endl;
  };
  // Keep 3 and dest /srv/b give "backup keep=3 /srv/b"; keep 0 leaves out the keep= part.
  const std::string request = "backup " + (command.keep > 0 ? "keep=" + std::to_string(command.keep) + " " : "") +
                              dest.string();
  // When a running server answered, its outcome in ok decides the status and no local copy is
  // made.
  if (web::AskControlSocket(web::ControlSocketPath(db_path), request, print, ok)) return ok ? 0 : 1;
  web::BackupSource source;
  source.database = db_path;
  source.files = command.files;
  const web::BackupResult result = web::MakeBackup(source, dest, command.keep);
  // A local copy is logged through ServerLogs, built from the program's folder and executable
  // stem, as well as printed.
  web::ServerLogs(program_path.parent_path(), program_path.stem().string()).Backup(result.summary);
  std::cout << result.summary << std::endl;
  return result.ok ? 0 : 1;
}

struct BackupCommands {
  std::string daily_time;
  BackupCommand backup;
  web::RestoreOptions restore;
  // Kept apart from restore.files and copied in by main after parsing.
  std::string restore_files = "wwwroot/files";
  // Filled in by AddBackupOptions; main tests them after parsing to learn which subcommand was
  // chosen.
  CLI::App* backup_app = nullptr;
  CLI::App* restore_app = nullptr;
};

void AddBackupOptions(CLI::App& app, web::ServerOptions& options, BackupCommands& commands, std::string& db_path) {
  app.add_option("--backup-folder", options.backup_folder,
                 "Make a backup there once a day (or [BACKUP] Folder= in port.ini; none without either)");
  app.add_option("--backup-time", commands.daily_time, "Local time of the daily backup, HH:MM (default 02:00)");
  app.add_option("--backup-keep", options.backup_keep, "Daily backups kept (default 7, 0 keeps all)")
      ->check(CLI::NonNegativeNumber);
  auto* backup = app.add_subcommand("backup", "Back up the database and the uploaded files into a dated folder");
  backup->add_option("dest", commands.backup.dest, "Folder that receives the dated backup folder")->required();
  backup->add_option("--keep", commands.backup.keep, "Keep only the newest N backups in DEST (default all)")
      ->check(CLI::NonNegativeNumber);
  // Bound to the same db_path as the other subcommands and the server.
  backup->add_option("--db", db_path, "Database file")->capture_default_str();
  backup->add_option("--files", commands.backup.files, "Upload folder")->capture_default_str();
  auto* restore = app.add_subcommand("restore", "Put a backup back (with the server stopped)");
  restore->add_option("src", commands.restore.source, "A backup folder, or a folder of them (the newest is taken)")
      ->required();
  restore->add_flag("--force", commands.restore.force, "Overwrite a database changed after the backup was taken");
  restore->add_option("--db", db_path, "Database file")->capture_default_str();
  restore->add_option("--files", commands.restore_files, "Upload folder")->capture_default_str();
  commands.backup_app = backup;
  commands.restore_app = restore;
}

int RunRestoreCommand(web::RestoreOptions options) {
  const std::filesystem::path socket = web::ControlSocketPath(options.database);
  // RestoreBackup calls this to learn whether a server still answers "ping" on the database's
  // control socket.
  options.server_running = [socket] {
    bool ok = false;
    return web::AskControlSocket(socket, "ping", [](const std::string&) {}, ok);
  };
  return web::RestoreBackup(options, [](const std::string& line) { std::cout << line << std::endl; });
}

}  // namespace

int main(int argc, char** argv) {
  RegisterApplication();

  CLI::App app{"Norvaly: the standards lookup server"};
  web::ServerOptions options;
  std::error_code ec;
  // Gives the real executable even when it was started through a symlink or a relative path; on
  // failure, argv[0] is made absolute against the current folder.
  options.program_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) options.program_path = std::filesystem::absolute(argv[0]);
  unsigned short port = 0;
  // port_option tells whether --port was given; port is copied into options only then.
  auto* port_option = app.add_option("--port", port, "TCP port of the HTTP listener (default 8888, or port.ini)")
                          ->check(CLI::Range(0, 65535));
  TimeOptions times;
  AddServerOptions(app, options, times);
  TlsOptions tls;
  AddTlsOptions(app, tls);
  bool files_need_login = false;
  auto* files_flag = app.add_flag("--files-need-login", files_need_login,
                                  "Opening a standard's file needs a login (or [FILES] NeedLogin=1 in port.ini)");

  int review_months = 12;
  auto* review_option =
      app.add_option("--review-months", review_months,
                     "Months after which a standard is due for review again (default 12, or [REVIEW] Months= in port.ini)")
          ->check(CLI::Range(1, 1200));

  // Relative to the working folder; each subcommand's --db rebinds it.
  std::string db_path = "wwwroot/DB/BZ.DB";
  std::string user;
  auto* passwd = app.add_subcommand("passwd", "Set a user's password (read from standard input) as a hash");
  passwd->add_option("name", user, "Login name in table power")->required();
  passwd->add_option("--db", db_path, "Database file")->capture_default_str();
  auto* hash_all = app.add_subcommand("hash-passwords", "Replace every plain-text password by its hash");
  hash_all->add_option("--db", db_path, "Database file")->capture_default_str();

  BackupCommands backup_commands;
  AddBackupOptions(app, options, backup_commands, db_path);
  // On a parse error or --help, the macro returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  // Only the subcommands run inside the try; an exception prints "Error:" and gives status 1.
  try {
    if (*backup_commands.backup_app) return RunBackupCommand(backup_commands.backup, db_path, options.program_path);
    if (*backup_commands.restore_app) {
      backup_commands.restore.database = db_path;
      backup_commands.restore.files = backup_commands.restore_files;
      return RunRestoreCommand(backup_commands.restore);
    }
    if (*passwd) return SetPassword(db_path, user);
    if (*hash_all) {
      std::cout << "Hashed " << HashPlainPasswords(db_path) << " plain-text passwords" << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }

  if (*port_option) options.port = port;
  ApplyTimes(times, options);
  ApplyFilesSetting(*files_flag, files_need_login, options.program_path);
  ApplyReviewSetting(*review_option, review_months, options.program_path);
  // Both checks print their reason themselves; main only turns a failure into status 2.
  if (!ApplyTlsSettings(app, tls, options)) return 2;
  if (!ApplyBackupSettings(app, options, backup_commands.daily_time)) return 2;
  // The settings are all applied by this point; the server's result becomes the exit status.
  return web::TIWStart::Execute(true, options);
}
