// What the soak measures: time and outcome of every request by kind, what
// went unexpectedly, and the server's memory and CPU over the run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

enum Kind {
  kFirstPage, kPage, kSearch, kLoginOk, kLoginFail, kLink, kMove, kFind, kGrid,
  kEdit, kSave, kAdd, kAddPost, kDelete, kUpload, kOther, kKinds
};
extern const char* const kKindNames[kKinds];

// One per worker thread, merged at the end.
struct Stats {
  std::array<std::vector<float>, kKinds> ms;
  std::array<long, kKinds> after_warmup{};
  std::array<long, kKinds> server_errors{};  // 5xx
  std::map<std::string, std::pair<long, std::string>> unexpected;  // what -> count, first example
  long new_sessions = 0, expired = 0;

  void Unexpected(const std::string& what, const std::string& example);
  void Merge(const Stats& other);
};

// The server's resident size (at the end of the warm-up, at the end, the
// peak, and every 5 s to tell a plateau from a steady climb) and the CPU
// both sides used. Without a pid only this process's CPU.
class Usage {
 public:
  Usage(long pid, Clock::time_point warm);
  ~Usage() { Stop(); }
  Usage(const Usage&) = delete;
  Usage& operator=(const Usage&) = delete;
  void Stop();
  void PrintCpu(double elapsed) const;
  // With idle > 0, waits that long first and tells what stays once every
  // session ended (with a short session time-out).
  void PrintRss(long idle) const;

 private:
  long pid_;
  Clock::time_point warm_;
  double server_cpu_ = 0, own_cpu_ = 0;
  long rss_end_ = -1;
  std::atomic<bool> sampling_{true};
  std::atomic<long> rss_warm_{-1}, rss_peak_{-1};
  std::vector<long> timeline_;
  std::thread sampler_;
};

struct RunShape {
  int sessions, threads;
  long warmup;
  double elapsed, measured;  // seconds, the second after the warm-up
};

// The table by kind, then the totals; returns the count of requests.
long PrintReport(Stats& all, const RunShape& shape, const Usage& usage, long idle);

}  // namespace soak
