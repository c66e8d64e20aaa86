#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pages/standard_files.h"
#include "records/store.h"
#include "server/Passwords.h"
#include "server/Startup.h"
#include "web/clock.h"
#include "web/port_ini.h"
#include "web/server_process.h"

namespace {

// Options given in seconds on the command line; zero means not given.
struct TimeOptions {
  double session_timeout = 0, sweep_interval = 0, unconfirmed_timeout = 0;
  long long clock_offset = 0, read_timeout = 0, idle_timeout = 0, upload_rate_window = 0;
};

std::chrono::milliseconds Milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

void AddServerOptions(CLI::App& app, web::ServerOptions& options, TimeOptions& times) {
  app.add_option("--threads", options.threads, "HTTP worker threads")->check(CLI::Range(1, 256));
  app.add_flag("!--no-console", options.console, "Do not read commands from standard input");
  app.add_option("--max-sessions", options.max_sessions, "Live sessions at most (default 4096)")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--max-sessions-per-address", options.max_sessions_per_address,
                 "Live sessions at most from one client address (default 256)")
      ->check(CLI::Range(1, 1000000));
  auto testing = [&](const char* name, auto& value, const char* text) {
    app.add_option(name, value, text)->check(CLI::PositiveNumber)->group("Testing");
  };
  testing("--session-timeout", times.session_timeout, "Session time-out in seconds (default 30 minutes)");
  testing("--sweep-interval", times.sweep_interval, "Seconds between expiry sweeps (default 60)");
  testing("--unconfirmed-timeout", times.unconfirmed_timeout,
          "Seconds a session whose page never loaded in a browser is kept (default 180)");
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
  if (times.session_timeout > 0) options.session_timeout = Milliseconds(times.session_timeout);
  if (times.sweep_interval > 0) options.sweep_interval = Milliseconds(times.sweep_interval);
  if (times.unconfirmed_timeout > 0) options.unconfirmed_timeout = Milliseconds(times.unconfirmed_timeout);
  if (times.read_timeout > 0) options.limits.read_timeout = std::chrono::seconds(times.read_timeout);
  if (times.idle_timeout > 0) options.limits.idle_timeout = std::chrono::seconds(times.idle_timeout);
  if (times.upload_rate_window > 0) options.limits.upload_rate_window = std::chrono::seconds(times.upload_rate_window);
  web::SetWallClockOffset(std::chrono::seconds(times.clock_offset));
}

int SetPassword(const std::string& db_path, const std::string& user) {
  std::string password;
  if (!std::getline(std::cin, password)) {
    std::cerr << "passwd: no password on standard input" << std::endl;
    return 2;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (SetUserPassword(db_path, user, password) == 0) {
    std::cerr << "passwd: no user named " << user << std::endl;
    return 1;
  }
  std::cout << "Password set for " << user << std::endl;
  return 0;
}

std::string PortIniText(const std::filesystem::path& program_path) {
  std::ifstream in(program_path.parent_path() / "port.ini");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command line wins over "[REVIEW] Months=" of port.ini; 12 without either.
void ApplyReviewSetting(const CLI::Option& option, int months, const std::filesystem::path& program_path) {
  if (option.count() == 0) {
    months = 12;
    if (const auto value = web::IniValue(PortIniText(program_path), "REVIEW", "Months")) {
      try {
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
  records::SetReviewMonths(months);
}

// The command line wins over "[FILES] NeedLogin=" of port.ini.
void ApplyFilesSetting(const CLI::Option& flag, bool need_login, const std::filesystem::path& program_path) {
  if (flag.count() == 0) {
    const auto value = web::IniValue(PortIniText(program_path), "FILES", "NeedLogin");
    need_login = value && web::IniFlag(*value).value_or(false);
    if (value && !web::IniFlag(*value))
      std::cerr << "port.ini: [FILES] NeedLogin=" << *value << " is neither 1 nor 0; files open without a login"
                << std::endl;
  }
  SetFilesNeedLogin(need_login);
}

// Set on the command line or as [TLS] Cert=, Key=, RedirectPort= in port.ini
// (files there relative to the program's folder); the command line wins.
struct TlsOptions {
  std::string cert, key;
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
  const std::string ini = PortIniText(options.program_path);
  const auto from_ini = [&](const char* key, const char* option, std::string& value) {
    if (app.count(option) > 0) return;
    if (auto v = web::IniValue(ini, "TLS", key); v && !v->empty())
      value = (options.program_path.parent_path() / *v).string();
  };
  from_ini("Cert", "--tls-cert", tls.cert);
  from_ini("Key", "--tls-key", tls.key);
  if (app.count("--http-redirect-port") == 0)
    if (auto v = web::IniValue(ini, "TLS", "RedirectPort"); v && !v->empty()) {
      try {
        tls.redirect_port = std::stoi(*v);
      } catch (const std::exception&) {
        tls.redirect_port = -1;
      }
      if (tls.redirect_port < 1 || tls.redirect_port > 65535) {
        std::cerr << "port.ini: [TLS] RedirectPort=" << *v << " is not a port from 1 to 65535" << std::endl;
        return false;
      }
    }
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
  if (tls.redirect_port > 0) options.http_redirect_port = static_cast<unsigned short>(tls.redirect_port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  RegisterApplication();

  CLI::App app{"Norvaly: the standards lookup server"};
  web::ServerOptions options;
  std::error_code ec;
  options.program_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) options.program_path = std::filesystem::absolute(argv[0]);
  unsigned short port = 0;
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

  std::string db_path = "wwwroot/DB/BZ.DB";
  std::string user;
  auto* passwd = app.add_subcommand("passwd", "Set a user's password (read from standard input) as a hash");
  passwd->add_option("name", user, "Login name in table power")->required();
  passwd->add_option("--db", db_path, "Database file")->capture_default_str();
  auto* hash_all = app.add_subcommand("hash-passwords", "Replace every plain-text password by its hash");
  hash_all->add_option("--db", db_path, "Database file")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  try {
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
  if (!ApplyTlsSettings(app, tls, options)) return 2;
  return web::TIWStart::Execute(true, options);
}
