// Login throttling as sequences of attempts on a clock the test moves:
// what each attempt must wait for, after the failures before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/login_throttle.h"

namespace {

using namespace std::chrono_literals;
using web::LoginThrottle;

// One attempt in a scripted sequence: at time at, the wait is read and compared with wait, and
// only then is the attempt recorded according to what.
struct Step {
  int at;               // seconds since the start
  char what;            // 'F' failed attempt, 'S' success, '?' only ask
  std::string name, address;
  int wait;             // what the attempt must wait first, asked before it counts
};

struct Case {
  const char* title;
  std::vector<Step> steps;
};

// Five failures of admin from one address, one a second: all free.
std::vector<Step> FiveFailures(const char* name = "admin", const char* address = "10.0.0.9") {
  std::vector<Step> steps;
  for (int i = 0; i < 5; ++i) steps.push_back({i, 'F', name, address, 0});
  return steps;
}

// Twenty-one names failing once each from one address, one a second.
std::vector<Step> SpreadOverNames() {
  std::vector<Step> steps;
  for (int i = 0; i <= 20; ++i) steps.push_back({i, 'F', "user" + std::to_string(i), "10.0.0.9", 0});
  steps.push_back({20, '?', "g", "10.0.0.9", 1});
  steps.push_back({20, '?', "g", "10.0.0.8", 0});
  return steps;
}

// Appends more to a copy of steps; used to continue a sequence after FiveFailures.
std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

TEST(LoginThrottle, AttemptSequences) {
  // In the first case the sixth failure at 5 gives a 1-second wait, the next at 6 gives 2, and the
  // one at 8 gives 4. At 11 only 1 of those 4 seconds is left, so the wait is counted from the
  // last failure. In the capped case each failure arrives exactly when the previous wait ends (1,
  // 2, 4, ... 256), so the next wait would be 512 but is held at 300.
  const std::vector<Case> cases = {
      {"the first five failures are free, then each wait doubles",
       Then(FiveFailures(), {{5, 'F', "admin", "10.0.0.9", 0},
                             {5, '?', "admin", "10.0.0.9", 1},
                             {6, 'F', "admin", "10.0.0.9", 0},
                             {6, '?', "admin", "10.0.0.9", 2},
                             {8, 'F', "admin", "10.0.0.9", 0},
                             {8, '?', "admin", "10.0.0.9", 4},
                             {11, '?', "admin", "10.0.0.9", 1},
                             {12, 'F', "admin", "10.0.0.9", 0},
                             {12, '?', "admin", "10.0.0.9", 8}})},
      {"another user from another address is not slowed",
       Then(FiveFailures(), {{5, 'F', "admin", "10.0.0.9", 0},
                             {5, '?', "li", "10.0.0.7", 0},
                             {5, 'F', "li", "10.0.0.7", 0},
                             {5, '?', "li", "10.0.0.7", 0}})},
      {"the same name from another address still waits",
       Then(FiveFailures(), {{5, 'F', "admin", "10.0.0.9", 0}, {5, '?', "admin", "10.0.0.1", 1}})},
      {"another name from the same address is not slowed by one name's failures",
       Then(FiveFailures(), {{5, 'F', "admin", "10.0.0.9", 0}, {5, '?', "li", "10.0.0.9", 0}})},
      {"failures spread over many names add up for their address", SpreadOverNames()},
      {"a success clears the name and the address",
       Then(FiveFailures(), {{5, 'F', "admin", "10.0.0.9", 0},
                             {6, 'S', "admin", "10.0.0.9", 0},
                             {6, 'F', "admin", "10.0.0.9", 0},
                             {6, '?', "admin", "10.0.0.9", 0}})},
      {"the wait is capped",
       Then(FiveFailures(), {{5, 'F', "admin", "10.0.0.9", 0}, {6, 'F', "admin", "10.0.0.9", 0},
                             {8, 'F', "admin", "10.0.0.9", 0}, {12, 'F', "admin", "10.0.0.9", 0},
                             {20, 'F', "admin", "10.0.0.9", 0}, {36, 'F', "admin", "10.0.0.9", 0},
                             {68, 'F', "admin", "10.0.0.9", 0}, {132, 'F', "admin", "10.0.0.9", 0},
                             {260, 'F', "admin", "10.0.0.9", 0}, {516, 'F', "admin", "10.0.0.9", 0},
                             {516, '?', "admin", "10.0.0.9", 300}})},
      {"the window ends it: no wait reaches past the window's end, then all is forgotten",
       Then(FiveFailures(), {{5, 'F', "admin", "10.0.0.9", 0},
                             {898, 'F', "admin", "10.0.0.9", 0},
                             {898, '?', "admin", "10.0.0.9", 2},
                             {900, '?', "admin", "10.0.0.9", 0},
                             {900, 'F', "admin", "10.0.0.9", 0},
                             {900, '?', "admin", "10.0.0.9", 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Passing {} gives the default Settings. The lambda reads now by reference, so setting now at
    // each step moves the throttle's clock.
    LoginThrottle::Clock::time_point now{};
    LoginThrottle throttle({}, [&] { return now; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      now = LoginThrottle::Clock::time_point{} + std::chrono::seconds(s.at);
      // WaitSeconds is asked before the attempt is recorded, so it reports the wait this attempt
      // faced; '?' steps only ask.
      EXPECT_EQ(throttle.WaitSeconds(s.name, s.address), s.wait);
      if (s.what == 'F') throttle.Failed(s.name, s.address);
      if (s.what == 'S') throttle.Succeeded(s.name, s.address);
    }
  }
}

TEST(LoginThrottle, MemoryStaysBoundedAndAFloodOfNamesEvictsOnlyOldCounters) {
  LoginThrottle::Clock::time_point now{};
  LoginThrottle::Settings settings;
  // Every one of the 5000 failures below uses a new name and a new address, 1 ms apart. With
  // max_entries at 50, Entries must stay at or below 100, twice that limit.
  settings.max_entries = 50;
  LoginThrottle throttle(settings, [&] { return now; });
  for (int i = 0; i < 5000; ++i) {
    now += 1ms;
    throttle.Failed("user" + std::to_string(i), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  EXPECT_LE(throttle.Entries(), 100u);
  // The newest counters are still there.
  for (int i = 0; i < 5; ++i) throttle.Failed("user4999", "10.1.19.249");
  EXPECT_GT(throttle.WaitSeconds("user4999", "10.9.9.9"), 0);
}

TEST(LoginThrottle, TheMessageSaysHowLong) {
  // TooManyAttemptsText puts the seconds into a fixed message, with a space on each side.
  EXPECT_EQ(web::TooManyAttemptsText(8), "登录尝试过多，请 8 秒后再试。");
}

}  // namespace
