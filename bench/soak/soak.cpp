// Load and soak client of bench/soak.sh: many sessions doing what visitors,
// users and editors do, all at once, for a bounded time; then a check that
// what the server acknowledged is in the database and the upload folder.
// Talks to 127.0.0.1 only; every loop ends on a count or a deadline, every
// read on a socket time-out, and a watchdog ends the process if all else
// fails.
//
//   soak prepare --db DB --keys FILE [--editors N] [--users N]
//   soak run     --port P --keys FILE --ledger FILE [--pid PID] [--sessions N] [--threads N]
//                [--seconds S] [--warmup S] [--idle S] [--editors N] [--users N] [--editor-share PCT]
//                [--user-share PCT]
//   soak verify  --db DB --files DIR --ledger FILE
//
// prepare runs before the server starts and verify after it stopped: the
// server holds the database file locked while it runs.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/args.h"
#include "common/watchdog.h"
#include "soak/database.h"
#include "soak/ledger.h"
#include "soak/report.h"
#include "soak/verify.h"
#include "soak/visitor.h"

namespace {

using namespace soak;

std::vector<std::string> ReadKeys(const std::string& path) {
  std::vector<std::string> keys;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) keys.push_back(line);
  if (keys.empty()) bench::Fail("no keys in " + path);
  return keys;
}

// Roles spread evenly over the slots; each editor slot gets numbers of its
// own to change, so that no two slots save the same record.
std::vector<std::unique_ptr<Visitor>> MakeVisitors(const Shared& shared, int sessions, int editor_share,
                                                   int user_share) {
  const int editor_slots = sessions * editor_share / 100, user_slots = sessions * user_share / 100;
  std::vector<std::unique_ptr<Visitor>> visitors;
  int editor_index = 0;
  for (int i = 0; i < sessions; ++i) {
    const int a = i * editor_slots / sessions, b = (i + 1) * editor_slots / sessions;
    const int c = i * user_slots / sessions, d = (i + 1) * user_slots / sessions;
    const Role role = b > a ? Role::kEditor : (d > c ? Role::kUser : Role::kAnonymous);
    std::vector<std::string> own;
    if (role == Role::kEditor) {
      for (std::size_t k = static_cast<std::size_t>(editor_index); k < shared.keys.size();
           k += static_cast<std::size_t>(std::max(editor_slots, 1)))
        own.push_back(shared.keys[k]);
      ++editor_index;
    }
    visitors.push_back(std::make_unique<Visitor>(shared, i, role, std::move(own)));
  }
  return visitors;
}

// Each thread steps through its share of the visitors until the deadline;
// returns when the last one ended.
Clock::time_point RunVisitors(const std::vector<std::unique_ptr<Visitor>>& visitors, int threads,
                              const Shared& shared, Stats& all) {
  const int sessions = static_cast<int>(visitors.size());
  std::vector<Stats> stats(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  std::mutex finish_mutex;
  Clock::time_point last_finish = shared.start;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<Visitor*> mine;
      for (int i = t; i < sessions; i += threads) mine.push_back(visitors[static_cast<std::size_t>(i)].get());
      if (mine.empty()) return;
      Stats& own = stats[static_cast<std::size_t>(t)];
      for (std::size_t i = 0; Clock::now() < shared.deadline; i = (i + 1) % mine.size()) {
        try {
          mine[i]->Act(own);
        } catch (const std::exception& e) {
          own.Unexpected("harness: exception", e.what());
        }
      }
      std::lock_guard guard(finish_mutex);
      last_finish = std::max(last_finish, Clock::now());
    });
  for (auto& worker : workers) worker.join();
  for (const auto& s : stats) all.Merge(s);
  return last_finish;
}

int Run(const bench::Args& options) {
  Shared shared;
  shared.port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long pid = static_cast<long>(options.Number("pid", 0, 0, 1L << 30));
  const int sessions = static_cast<int>(options.Number("sessions", 200, 1, 2000));
  const int threads = static_cast<int>(options.Number("threads", 24, 1, 256));
  const long seconds = static_cast<long>(options.Number("seconds", 60, 1, 3600));
  const long warmup = static_cast<long>(options.Number("warmup", std::min(10L, seconds / 2), 0, seconds));
  const int editor_share = static_cast<int>(options.Number("editor-share", 25, 0, 100));
  const int user_share = static_cast<int>(options.Number("user-share", 25, 0, 100 - editor_share));
  shared.editors = static_cast<int>(options.Number("editors", 8, 1, 1000));
  shared.users = static_cast<int>(options.Number("users", 4, 1, 1000));
  const long idle = static_cast<long>(options.Number("idle", 0, 0, 600));
  bench::StartWatchdog(static_cast<double>(seconds + idle + options.Number("limit", 180, 10, 3600)));
  shared.keys = ReadKeys(options.Need("keys"));
  Ledger ledger(options.Need("ledger"));
  shared.ledger = &ledger;
  const auto visitors = MakeVisitors(shared, sessions, editor_share, user_share);

  shared.start = Clock::now();
  shared.warm = shared.start + std::chrono::seconds(warmup);
  shared.deadline = shared.start + std::chrono::seconds(seconds);
  Usage usage(pid, shared.warm);
  Stats all;
  const Clock::time_point last_finish = RunVisitors(visitors, threads, shared, all);
  usage.Stop();
  ledger.Flush();

  const RunShape shape{sessions, threads, warmup, std::chrono::duration<double>(last_finish - shared.start).count(),
                       std::chrono::duration<double>(last_finish - shared.warm).count()};
  return PrintReport(all, shape, usage, idle) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunCommand("soak", argc, argv, {{"prepare", Prepare}, {"run", Run}, {"verify", Verify}});
}
