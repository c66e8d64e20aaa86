#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "server/Startup.h"
#include "web/application.h"
#include "web/clock.h"

int main(int argc, char** argv) {
  RegisterApplication();

  CLI::App app{"Norvaly: the standards lookup server"};
  web::Options options;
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
  app.add_flag("!--no-console", options.console, "Do not read commands from standard input");
  CLI11_PARSE(app, argc, argv);

  if (*port_option) options.port = port;
  if (*timeout_option)
    options.session_timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  if (sweep_seconds > 0)
    options.sweep_interval = std::chrono::milliseconds(static_cast<long long>(sweep_seconds * 1000));
  web::SetWallClockOffset(std::chrono::seconds(clock_offset));
  return web::TIWStart::Execute(true, options);
}
