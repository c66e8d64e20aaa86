// The live sessions by id: created within limits, ended when idle past their
// time-out, and remembered for a day after they ended so that a returning
// browser is told instead of silently starting anew. Needs its limits and
// time-outs, nothing else; the caller says what time it is when sweeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/session.h"

namespace web {

struct SessionLimits {
  std::size_t max_sessions = 4096;
  std::size_t max_per_address = 256;
  std::chrono::milliseconds timeout{std::chrono::minutes(30)};
  // A session whose page never loaded in a browser ends after this (or the
  // time-out, whichever is shorter).
  std::chrono::milliseconds unconfirmed_timeout{std::chrono::minutes(3)};
};

class SessionStore {
 public:
  using Clock = Session::Clock;
  struct Hooks {
    std::function<void(const Session&)> ended;  // after the session's pages are gone
    // A limit turned a visitor away; called once until sessions drop again.
    std::function<void(std::size_t live, std::size_t from_address, const std::string& address)> limit_reached;
  };

  SessionStore(SessionLimits limits, Hooks hooks);

  const SessionLimits& limits() const { return limits_; }
  std::size_t size() const;

  std::shared_ptr<Session> Find(const std::string& id) const;
  // A new session for a visitor at this address, or nothing past a limit.
  std::shared_ptr<Session> Create(const std::string& address);
  // Ends a session; the caller holds its lock.
  void End(const std::shared_ptr<Session>& session);
  // Ends every session, each under its lock.
  void EndAll();
  // Ends the sessions idle past their time-out at `now`; a session busy with
  // a request is left for a later sweep.
  void Sweep(Clock::time_point now);
  // True, once, for the id of a session that ended after its page had
  // loaded in a browser: that browser is to be told.
  bool TakeExpired(const std::string& id);
  // Gives a live session a new id; its old id is worth nothing from then on.
  // Nothing when the session is no longer live.
  std::optional<std::string> Renew(Session& session);

 private:
  std::chrono::milliseconds TimeoutOf(const Session& session) const;
  void Remember(const std::string& id);

  const SessionLimits limits_;
  const Hooks hooks_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::unordered_map<std::string, Clock::time_point> expired_;
  bool limit_reported_ = false;
};

}  // namespace web
