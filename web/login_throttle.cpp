/*
 * Counts failed logins per name and per address, in two maps guarded by one mutex. Failed adds to
 * both counters and sets a block time. WaitSeconds reports the longer of the two remaining blocks,
 * and Succeeded drops both entries. An entry whose window has ended is removed when it is next
 * looked up, or when its map fills.
 */
#include "web/login_throttle.h"

#include <algorithm>

namespace web {

LoginThrottle::LoginThrottle(Settings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {}

LoginThrottle::Clock::duration LoginThrottle::Remaining(Counters& counters, const std::string& key,
                                                        Clock::time_point now) {
  auto it = counters.find(key);
  if (it == counters.end()) return Clock::duration::zero();
  // A lookup after the window has ended also removes the entry, so stale counters do not linger.
  if (now - it->second.window_start >= settings_.window) {
    counters.erase(it);
    return Clock::duration::zero();
  }
  return std::max(Clock::duration::zero(), it->second.blocked_until - now);
}

int LoginThrottle::WaitSeconds(const std::string& name, const std::string& address) {
  std::lock_guard guard(mutex_);
  const Clock::time_point now = now_();
  const Clock::duration wait = std::max(Remaining(names_, name, now), Remaining(addresses_, address, now));
  if (wait <= Clock::duration::zero()) return 0;
  // The wait is rounded up, so 1.2 s left gives 2, and a positive wait never reports 0.
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(wait).count());
}

void LoginThrottle::Count(Counters& counters, const std::string& key, Clock::time_point now, int free_failures) {
  auto it = counters.find(key);
  if (it != counters.end() && now - it->second.window_start >= settings_.window) {
    counters.erase(it);
    it = counters.end();
  }
  if (it == counters.end()) {
    MakeRoom(counters, now);
    it = counters.emplace(key, Counter{0, now, now}).first;
  }
  Counter& c = it->second;
  ++c.failures;
  // With 5 free failures and a 1 s first delay, the 6th failure blocks for 1 s, the 7th for 2 s
  // and the 14th for 256 s. The 15th would be 512 s, but the 300 s cap applies.
  const int over = c.failures - free_failures;
  if (over <= 0) return;
  // 1 s, 2 s, 4 s, ... up to the cap, and never past the window's end.
  Clock::duration delay = settings_.max_delay;
  // Past 20 the cap is used directly, which keeps the shift at 19 bits or fewer.
  if (over <= 20) delay = std::min<Clock::duration>(settings_.first_delay * (1LL << (over - 1)), settings_.max_delay);
  c.blocked_until = std::min(now + delay, c.window_start + settings_.window);
}

// Forgets windows that have ended; when every entry is still live, the one
// whose window started first goes, so memory stays bounded under a flood.
void LoginThrottle::MakeRoom(Counters& counters, Clock::time_point now) {
  // Only a full map is pruned. The new entry is added after this, so the size stays at most
  // max_entries.
  if (counters.size() < settings_.max_entries) return;
  for (auto it = counters.begin(); it != counters.end();)
    it = now - it->second.window_start >= settings_.window ? counters.erase(it) : std::next(it);
  // Each eviction scans the whole map for the oldest window start.
  while (!counters.empty() && counters.size() >= settings_.max_entries)
    counters.erase(std::min_element(counters.begin(), counters.end(), [](const auto& a, const auto& b) {
      return a.second.window_start < b.second.window_start;
    }));
}

void LoginThrottle::Failed(const std::string& name, const std::string& address) {
  std::lock_guard guard(mutex_);
  const Clock::time_point now = now_();
  Count(names_, name, now, settings_.free_failures_per_name);
  Count(addresses_, address, now, settings_.free_failures_per_address);
}

void LoginThrottle::Succeeded(const std::string& name, const std::string& address) {
  std::lock_guard guard(mutex_);
  names_.erase(name);
  addresses_.erase(address);
}

void LoginThrottle::Clear() {
  std::lock_guard guard(mutex_);
  names_.clear();
  addresses_.clear();
}

std::size_t LoginThrottle::Entries() const {
  std::lock_guard guard(mutex_);
  return names_.size() + addresses_.size();
}

std::string TooManyAttemptsText(int seconds) {
  return "登录尝试过多，请 " + std::to_string(seconds) + " 秒后再试。";
}

}  // namespace web
