// What /proc tells of a process (the server, or this one).
#pragma once

#include <atomic>
#include <thread>

namespace bench {

// Resident size in KiB; -1 when the process is gone.
long RssKib(long pid);

// User plus system CPU seconds; -1 when the process is gone.
double CpuSeconds(long pid);

// Samples a process's resident size every 100 ms until Stop; does nothing
// for pid 0.
class RssSampler {
 public:
  explicit RssSampler(long pid);
  ~RssSampler() { Stop(); }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  void Stop();
  long before() const { return before_; }
  long max() const { return max_; }
  long after() const { return after_; }

 private:
  long pid_;
  long before_ = -1, after_ = -1;
  std::atomic<long> max_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
