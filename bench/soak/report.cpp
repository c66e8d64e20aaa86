/*
 * Gathers and prints the soak's measurements. Each worker fills its own Stats; these are merged
 * into one and printed as a table by kind, with totals, unexpected outcomes, CPU and memory. Usage
 * reads CPU time when built and again in Stop, while a background thread samples the server's
 * resident size until Stop. Stop must come before the print calls, which read what it and the
 * sampler left.
 */
#include "soak/report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/proc.h"

namespace soak {

// In the order of Kind; these are the table's row labels.
const char* const kKindNames[kKinds] = {"first page", "page", "search", "login ok", "login failed", "link",
                                        "move", "find", "grid pager", "edit", "save", "add",
                                        "add post", "delete", "upload", "other event"};

void Stats::Unexpected(const std::string& what, const std::string& example) {
  auto& entry = unexpected[what];
  // Counts every occurrence but keeps only the first example, cut to 240 characters.
  if (entry.first++ == 0) entry.second = example.substr(0, 240);
}

void Stats::Merge(const Stats& other) {
  for (int k = 0; k < kKinds; ++k) {
    ms[k].insert(ms[k].end(), other.ms[k].begin(), other.ms[k].end());
    after_warmup[k] += other.after_warmup[k];
    server_errors[k] += other.server_errors[k];
  }
  for (const auto& [what, entry] : other.unexpected) {
    auto& mine = unexpected[what];
    // An example already held is kept; other's is taken only for a new entry.
    if (mine.first == 0) mine.second = entry.second;
    mine.first += entry.first;
  }
  new_sessions += other.new_sessions;
  expired += other.expired;
}

Usage::Usage(long pid, Clock::time_point warm) : pid_(pid), warm_(warm) {
  // Starting CPU totals; Stop replaces them with the time used since.
  server_cpu_ = pid_ > 0 ? bench::CpuSeconds(pid_) : 0;
  own_cpu_ = bench::CpuSeconds(::getpid());
  if (pid_ <= 0) return;
  sampler_ = std::thread([this] {
    // At 250 ms per tick, every 20th tick lands on the 5 s timeline; the warm size is the first
    // sample taken at or after the warm-up end.
    for (long tick = 0; sampling_; ++tick) {
      const long now = bench::RssKib(pid_);
      rss_peak_ = std::max(rss_peak_.load(), now);
      if (rss_warm_ < 0 && Clock::now() >= warm_) rss_warm_ = now;
      if (tick % 20 == 0) timeline_.push_back(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
}

void Usage::Stop() {
  // A second call, such as from the destructor, returns at once.
  if (!sampling_) return;
  // End values are read before the sampler is told to stop; joining it makes timeline_ safe to
  // read afterwards.
  rss_end_ = pid_ > 0 ? bench::RssKib(pid_) : -1;
  server_cpu_ = pid_ > 0 ? bench::CpuSeconds(pid_) - server_cpu_ : 0;
  own_cpu_ = bench::CpuSeconds(::getpid()) - own_cpu_;
  sampling_ = false;
  if (sampler_.joinable()) sampler_.join();
}

void Usage::PrintCpu(double elapsed) const {
  std::printf("cpu_seconds: server=%.1f harness=%.1f (over %.1f s on %u cores)\n", server_cpu_, own_cpu_, elapsed,
              std::thread::hardware_concurrency());
}

void Usage::PrintRss(long idle) const {
  if (pid_ <= 0) return;
  std::printf("rss_warm_kib=%ld rss_end_kib=%ld rss_peak_kib=%ld rss_ratio=%.3f (target <= 1.10)\n",
              rss_warm_.load(), rss_end_, rss_peak_.load(),
              rss_warm_ > 0 ? static_cast<double>(rss_end_) / static_cast<double>(rss_warm_) : 0.0);
  std::string line;
  for (long kib : timeline_) {
    if (!line.empty()) line += ',';
    // Timeline values are in whole MiB, rounded down.
    line += std::to_string(kib / 1024);
  }
  std::printf("rss_every_5s_mib=%s\n", line.c_str());
  if (idle > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    std::printf("rss_after_%lds_idle_kib=%ld\n", idle, bench::RssKib(pid_));
  }
}

namespace {

double Percentile(const std::vector<float>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank: 200 samples at p = 0.99 give rank 198, the value at index 197.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void PrintRow(const char* kind, std::vector<float>& ms, double elapsed, long server_errors) {
  // Sorts in place, which both percentiles and the maximum (the last element) rely on.
  std::sort(ms.begin(), ms.end());
  std::printf("%-13s %9zu %8.1f %9.2f %9.2f %9.1f %5ld\n", kind, ms.size(), static_cast<double>(ms.size()) / elapsed,
              Percentile(ms, 0.5), Percentile(ms, 0.99), ms.empty() ? 0.0 : ms.back(), server_errors);
}

void PrintUnexpected(const Stats& all) {
  long unexpected = 0;
  for (const auto& [what, entry] : all.unexpected) unexpected += entry.first;
  std::printf("unexpected=%ld\n", unexpected);
  for (const auto& [what, entry] : all.unexpected)
    std::printf("  %6ld  %s  e.g. %s\n", entry.first, what.c_str(), entry.second.c_str());
}

}  // namespace

long PrintReport(Stats& all, const RunShape& shape, const Usage& usage, long idle) {
  long requests = 0, requests_after = 0, server_errors = 0;
  std::vector<float> everything;
  std::printf("\n%-13s %9s %8s %9s %9s %9s %5s\n", "kind", "requests", "req/s", "p50 ms", "p99 ms", "max ms", "5xx");
  for (int k = 0; k < kKinds; ++k) {
    auto& v = all.ms[k];
    requests += static_cast<long>(v.size());
    // The request total includes the warm-up; only after_warmup counts are divided by the measured
    // seconds.
    requests_after += all.after_warmup[k];
    server_errors += all.server_errors[k];
    everything.insert(everything.end(), v.begin(), v.end());
    if (!v.empty()) PrintRow(kKindNames[k], v, shape.elapsed, all.server_errors[k]);
  }
  PrintRow("all", everything, shape.elapsed, server_errors);
  std::printf("\nsessions=%d threads=%d seconds=%.1f warmup=%ld requests=%ld rps=%.1f rps_after_warmup=%.1f "
              "new_sessions=%ld expired=%ld server_errors=%ld\n",
              shape.sessions, shape.threads, shape.elapsed, shape.warmup, requests, requests / shape.elapsed,
              shape.measured > 0 ? requests_after / shape.measured : 0.0, all.new_sessions, all.expired,
              server_errors);
  usage.PrintCpu(shape.elapsed);
  PrintUnexpected(all);
  usage.PrintRss(idle);
  return requests;
}

}  // namespace soak
