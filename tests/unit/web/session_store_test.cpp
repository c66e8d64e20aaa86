// The session store alone: limits, expiry by the clock the caller gives,
// what is remembered of ended sessions, and renewed ids.
#include <gtest/gtest.h>

#include <sodium.h>

#include <thread>

#include "web/session_store.h"

namespace {

using namespace std::chrono_literals;
using web::SessionStore;

// Records the id of each ended session and the number of limit reports, through the store's two
// callbacks, so a test can see what the store did.
struct Fixture {
  std::vector<std::string> ended;
  int limit_reports = 0;
  SessionStore store;

  // The lambdas hold this fixture's address, so the fixture is used only where it was built.
  explicit Fixture(web::SessionLimits limits)
      : store(limits, {[this](const web::Session& s) { ended.push_back(s.Id()); },
                       [this](std::size_t, std::size_t, const std::string&) { ++limit_reports; }}) {
    // Runs after the store is built but before any session is created; sodium_init returns 0 or 1
    // on success and -1 on failure.
    EXPECT_GE(sodium_init(), 0);
  }
};

// Confirmed sessions last 30 idle minutes and unconfirmed ones 3, which is why the sweeps below at
// 2, 4 and 31 minutes end what they do.
web::SessionLimits Limits(std::size_t max, std::size_t per_address) {
  web::SessionLimits limits;
  limits.max_sessions = max;
  limits.max_per_address = per_address;
  limits.timeout = 30min;
  limits.unconfirmed_timeout = 3min;
  return limits;
}

TEST(SessionStore, LimitsPerAddressAndOverallReportedOnceUntilSessionsDrop) {
  Fixture f(Limits(4, 2));
  auto a1 = f.store.Create("10.0.0.1"), a2 = f.store.Create("10.0.0.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(f.store.Create("10.0.0.1"), nullptr);
  EXPECT_EQ(f.store.Create("10.0.0.1"), nullptr);
  EXPECT_EQ(f.limit_reports, 1);
  auto b1 = f.store.Create("10.0.0.2"), b2 = f.store.Create("10.0.0.2");
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(f.store.Create("10.0.0.3"), nullptr);  // overall
  EXPECT_EQ(f.store.size(), 4u);
  {
    // End is called with the session's lock held, here as in every call to End below.
    std::lock_guard lock(a1->Lock());
    f.store.End(a1);
  }
  EXPECT_EQ(f.store.Find(a1->Id()), nullptr);
  auto a3 = f.store.Create("10.0.0.1");
  ASSERT_NE(a3, nullptr);
  EXPECT_EQ(f.store.Create("10.0.0.3"), nullptr);
  EXPECT_EQ(f.limit_reports, 2);  // told again after sessions had dropped
}

TEST(SessionStore, SweepEndsIdleSessionsByTheirTimeOutAndSkipsBusyOnes) {
  Fixture f(Limits(100, 100));
  auto bare = f.store.Create("a"), shown = f.store.Create("a"), busy = f.store.Create("a");
  shown->Confirm();
  busy->Confirm();
  const auto now = SessionStore::Clock::now();
  // At 2 minutes even the unconfirmed session is within its 3; at 4 minutes only it has passed its
  // limit.
  f.store.Sweep(now + 2min);
  EXPECT_TRUE(f.ended.empty());
  f.store.Sweep(now + 4min);
  EXPECT_EQ(f.ended, std::vector<std::string>{bare->Id()});
  EXPECT_TRUE(bare->Ended());
  {
    std::lock_guard lock(busy->Lock());  // a request of it is running
    // At 31 minutes both confirmed sessions are past 30, yet busy's lock cannot be taken, so only
    // shown ends; the next sweep ends busy.
    f.store.Sweep(now + 31min);
  }
  EXPECT_EQ(f.ended, (std::vector<std::string>{bare->Id(), shown->Id()}));
  EXPECT_NE(f.store.Find(busy->Id()), nullptr);
  f.store.Sweep(now + 31min);
  EXPECT_EQ(f.ended.size(), 3u);
}

TEST(SessionStore, OnlyShownSessionsAreRememberedOnceAfterTheyEnd) {
  Fixture f(Limits(100, 100));
  auto bare = f.store.Create("a"), shown = f.store.Create("a");
  shown->Confirm();
  // Both sessions end, but only the confirmed one's id is remembered, and TakeExpired answers true
  // for it just once.
  f.store.EndAll();
  EXPECT_FALSE(f.store.TakeExpired(bare->Id()));
  EXPECT_TRUE(f.store.TakeExpired(shown->Id()));
  EXPECT_FALSE(f.store.TakeExpired(shown->Id()));
  EXPECT_FALSE(f.store.TakeExpired("never issued"));
}

TEST(SessionStore, RenewedIdReplacesTheOld) {
  Fixture f(Limits(100, 100));
  auto session = f.store.Create("a");
  const std::string old = session->Id();
  // The new id is set on the same object: it is found under the new id and nothing is found under
  // the old one; an ended session gets no new id.
  auto renewed = f.store.Renew(*session);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, old);
  EXPECT_EQ(session->Id(), *renewed);
  EXPECT_EQ(f.store.Find(old), nullptr);
  EXPECT_EQ(f.store.Find(*renewed), session);
  {
    std::lock_guard lock(session->Lock());
    f.store.End(session);
  }
  EXPECT_FALSE(f.store.Renew(*session));
}

}  // namespace
