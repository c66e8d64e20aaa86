// Slows down guessing of passwords. Failed logins are counted per login name
// and per client address within a window; past a few, further attempts for
// that name or from that address are refused, without looking at the
// password, for a delay that doubles with each failure. No delay reaches
// past the end of the window, and a window starts at its first failure, so
// nobody can keep a name locked for longer than the window. Counters live
// in memory only, bounded in number.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace web {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    int free_failures_per_name = 5;  // failures before any delay
    // Higher: a laboratory's machines may all reach us through one address.
    int free_failures_per_address = 20;
    std::chrono::seconds first_delay{1};  // after the next failure; doubles from there
    std::chrono::seconds max_delay{300};
    std::chrono::seconds window{15 * 60};
    std::size_t max_entries = 10000;  // per kind (names, addresses)
  };

  explicit LoginThrottle(Settings settings, std::function<Clock::time_point()> now = Clock::now);

  // Seconds still to wait before an attempt for this name from this address
  // is looked at (rounded up), or 0 when it may go ahead.
  int WaitSeconds(const std::string& name, const std::string& address);
  void Failed(const std::string& name, const std::string& address);
  // Clears the name's and the address's counters.
  void Succeeded(const std::string& name, const std::string& address);
  // Forgets every counter.
  void Clear();

  std::size_t Entries() const;

 private:
  struct Counter {
    int failures = 0;
    Clock::time_point window_start, blocked_until;
  };
  using Counters = std::unordered_map<std::string, Counter>;

  Clock::duration Remaining(Counters& counters, const std::string& key, Clock::time_point now);
  void Count(Counters& counters, const std::string& key, Clock::time_point now, int free_failures);
  void MakeRoom(Counters& counters, Clock::time_point now);

  const Settings settings_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  Counters names_, addresses_;
};

// "登录尝试过多，请 N 秒后再试。"
std::string TooManyAttemptsText(int seconds);

}  // namespace web
