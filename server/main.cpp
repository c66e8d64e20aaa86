#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "server/Passwords.h"
#include "server/Startup.h"
#include "web/server_process.h"
#include "web/clock.h"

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
  double timeout_seconds = 0, sweep_seconds = 0;
  long long clock_offset = 0;
  auto* timeout_option = app.add_option("--session-timeout", timeout_seconds,
                                        "Session time-out in seconds (default 30 minutes)")
                             ->check(CLI::PositiveNumber)
                             ->group("Testing");
  app.add_option("--sweep-interval", sweep_seconds, "Seconds between expiry sweeps (default 60)")
      ->check(CLI::PositiveNumber)
      ->group("Testing");
  app.add_option("--clock-offset", clock_offset, "Seconds added to the wall clock for greetings")
      ->group("Testing");
  app.add_option("--threads", options.threads, "HTTP worker threads")->check(CLI::Range(1, 256));
  long long read_timeout = 0, idle_timeout = 0;
  app.add_option("--read-timeout", read_timeout, "Seconds a request may take to arrive (default 30)")
      ->check(CLI::PositiveNumber)
      ->group("Testing");
  app.add_option("--idle-timeout", idle_timeout, "Seconds an idle connection is kept (default 60)")
      ->check(CLI::PositiveNumber)
      ->group("Testing");
  std::size_t max_connections = 0, upload_min_rate = 0;
  long long upload_rate_window = 0;
  app.add_option("--max-connections", max_connections, "Connections open at once (default from the descriptor limit)")
      ->check(CLI::PositiveNumber)
      ->group("Testing");
  app.add_option("--upload-min-rate", upload_min_rate, "Bytes per second an upload must bring (default 1024)")
      ->check(CLI::PositiveNumber)
      ->group("Testing");
  app.add_option("--upload-rate-window", upload_rate_window, "Seconds an upload's rate is judged over (default 30)")
      ->check(CLI::PositiveNumber)
      ->group("Testing");
  app.add_flag("!--no-console", options.console, "Do not read commands from standard input");
  app.add_option("--max-sessions", options.max_sessions, "Live sessions at most (default 4096)")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--max-sessions-per-address", options.max_sessions_per_address,
                 "Live sessions at most from one client address (default 256)")
      ->check(CLI::Range(1, 1000000));
  double unconfirmed_seconds = 0;
  app.add_option("--unconfirmed-timeout", unconfirmed_seconds,
                 "Seconds a session whose page never loaded in a browser is kept (default 180)")
      ->check(CLI::PositiveNumber)
      ->group("Testing");

  std::string db_path = "wwwroot/DB/BZ.DB";
  std::string user;
  auto* passwd = app.add_subcommand("passwd", "Set a user's password (read from standard input) as a hash");
  passwd->add_option("name", user, "Login name in table power")->required();
  passwd->add_option("--db", db_path, "Database file")->capture_default_str();
  auto* hash_all = app.add_subcommand("hash-passwords", "Replace every plain-text password by its hash");
  hash_all->add_option("--db", db_path, "Database file")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  try {
    if (*passwd) {
      std::string password;
      if (!std::getline(std::cin, password)) {
        std::cerr << "passwd: no password on standard input" << std::endl;
        return 2;
      }
      if (!password.empty() && password.back() == '\r') password.pop_back();
      const int changed = SetUserPassword(db_path, user, password);
      if (changed == 0) {
        std::cerr << "passwd: no user named " << user << std::endl;
        return 1;
      }
      std::cout << "Password set for " << user << std::endl;
      return 0;
    }
    if (*hash_all) {
      std::cout << "Hashed " << HashPlainPasswords(db_path) << " plain-text passwords" << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }

  if (*port_option) options.port = port;
  if (*timeout_option)
    options.session_timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  if (sweep_seconds > 0)
    options.sweep_interval = std::chrono::milliseconds(static_cast<long long>(sweep_seconds * 1000));
  if (unconfirmed_seconds > 0)
    options.unconfirmed_timeout = std::chrono::milliseconds(static_cast<long long>(unconfirmed_seconds * 1000));
  web::SetWallClockOffset(std::chrono::seconds(clock_offset));
  if (read_timeout > 0) options.limits.read_timeout = std::chrono::seconds(read_timeout);
  if (idle_timeout > 0) options.limits.idle_timeout = std::chrono::seconds(idle_timeout);
  if (max_connections > 0) options.limits.max_connections = max_connections;
  if (upload_min_rate > 0) options.limits.upload_min_rate = upload_min_rate;
  if (upload_rate_window > 0) options.limits.upload_rate_window = std::chrono::seconds(upload_rate_window);
  return web::TIWStart::Execute(true, options);
}
