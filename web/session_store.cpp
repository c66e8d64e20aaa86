/*
 * Keeps the live sessions by id under one mutex, with a count per first client address for the
 * limits. Create refuses past the limits, End removes and ends a session, Sweep ends idle ones,
 * EndAll ends all at stop, and Renew moves a session to a new id. Ids of ended confirmed sessions
 * are kept for a while, so that TakeExpired can tell a returning browser its session ended.
 * Session locks are taken only after the store mutex is released.
 */
#include "web/session_store.h"

#include <algorithm>
#include <utility>

namespace web {
namespace {

// How long the id of an ended session is remembered, and how many at most.
constexpr auto kExpiredMemory = std::chrono::hours(24);
// Past this many remembered ids, old ones are dropped.
constexpr std::size_t kExpiredMemoryMax = 100000;

}  // namespace

SessionStore::SessionStore(SessionLimits limits, Hooks hooks) : limits_(limits), hooks_(std::move(hooks)) {}

std::size_t SessionStore::size() const {
  std::lock_guard guard(mutex_);
  return sessions_.size();
}

std::shared_ptr<Session> SessionStore::Find(const std::string& id) const {
  // An empty id is never stored, so no lock is needed to refuse it.
  if (id.empty()) return nullptr;
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> SessionStore::Create(const std::string& address) {
  // The session is built before locking; when a limit is reached it is simply discarded.
  auto session = std::make_shared<Session>(NewToken());
  session->first_address = address;
  session->last_address = address;
  std::lock_guard guard(mutex_);
  // count first, so that asking never adds a zero entry for the address.
  const std::size_t from_address = per_address_.count(address) ? per_address_[address] : 0;
  if (sessions_.size() >= limits_.max_sessions || from_address >= limits_.max_per_address) {
    // Reported once; End clears the flag, so the next refusal after a session ends is reported
    // again.
    if (!std::exchange(limit_reported_, true) && hooks_.limit_reached)
      hooks_.limit_reached(sessions_.size(), from_address, address);
    return nullptr;
  }
  ++per_address_[address];
  sessions_[session->Id()] = session;
  return session;
}

void SessionStore::End(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard guard(mutex_);
    sessions_.erase(session->Id());
    if (auto it = per_address_.find(session->first_address); it != per_address_.end())
      if (--it->second == 0) per_address_.erase(it);
    limit_reported_ = false;
    // Only a browser that showed the page is told later that its session
    // ended; a bare request that never came back leaves nothing behind.
    if (session->Confirmed()) Remember(session->Id());
  }
  session->End();
  if (hooks_.ended) hooks_.ended(*session);
}

void SessionStore::Remember(const std::string& id) {
  // When full, ids older than 24 hours go; if it is still full, all are forgotten.
  if (expired_.size() >= kExpiredMemoryMax) {
    const auto limit = Clock::now() - kExpiredMemory;
    std::erase_if(expired_, [&](const auto& item) { return item.second < limit; });
    if (expired_.size() >= kExpiredMemoryMax) expired_.clear();
  }
  expired_[id] = Clock::now();
}

void SessionStore::EndAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard guard(mutex_);
    for (auto& [id, session] : sessions_) all.push_back(session);
  }
  for (auto& session : all) {
    std::lock_guard lock(session->Lock());
    if (!session->Ended()) End(session);
  }
}

std::chrono::milliseconds SessionStore::TimeoutOf(const Session& session) const {
  // An unconfirmed session gets the shorter of the two: with 20 and 3 minutes, 3.
  return session.Confirmed() ? limits_.timeout : std::min(limits_.timeout, limits_.unconfirmed_timeout);
}

void SessionStore::Sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard guard(mutex_);
    for (auto& [id, session] : sessions_)
      if (now - session->LastAccess() >= TimeoutOf(*session)) idle.push_back(session);
  }
  for (auto& session : idle) {
    // try_to_lock skips a session that is busy with a request.
    std::unique_lock lock(session->Lock(), std::try_to_lock);
    if (!lock.owns_lock()) continue;  // busy: a later sweep takes it
    // A request may have come in since the list was made.
    if (now - session->LastAccess() < TimeoutOf(*session) || session->Ended()) continue;
    End(session);
  }
}

bool SessionStore::TakeExpired(const std::string& id) {
  std::lock_guard guard(mutex_);
  // Erasing answers the question and makes it true only once per id.
  return expired_.erase(id) > 0;
}

std::optional<std::string> SessionStore::Renew(Session& session) {
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(session.Id());
  if (it == sessions_.end()) return std::nullopt;
  // The pointer is kept while the old key is erased, so the session lives on under its new id.
  std::shared_ptr<Session> keep = std::move(it->second);
  sessions_.erase(it);
  session.SetId(NewToken());
  sessions_[session.Id()] = std::move(keep);
  return session.Id();
}

}  // namespace web
